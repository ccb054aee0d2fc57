// The TLS certificate holder: loading a matching pair, refusing a missing file or a key of
// another certificate with a message naming it, and a reload that fails keeping the context in
// use. Certificates are made with the openssl command line in a temporary folder.
#include "server/tls_context.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace morvo::svc {
namespace {

namespace fs = std::filesystem;

class TlsCertificateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("morvo-tls-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A self-signed certificate and its key for common name `cn`.
  std::pair<std::string, std::string> make(const std::string& cn) {
    const std::string cert = (dir_ / (cn + ".pem")).string();
    const std::string key = (dir_ / (cn + ".key")).string();
    const std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=" +
        cn + " -keyout '" + key + "' -out '" + cert + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return {cert, key};
  }

  static std::string commonName(const std::shared_ptr<boost::asio::ssl::context>& ctx) {
    if (!ctx) return "";
    X509* x = SSL_CTX_get0_certificate(ctx->native_handle());
    if (!x) return "";
    char buf[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, buf, sizeof buf);
    return buf;
  }

  fs::path dir_;
};

TEST_F(TlsCertificateTest, LoadsAMatchingPairAndRefusesBadFiles) {
  const auto one = make("one");
  const auto two = make("two");
  TlsCertificate good(one.first, one.second);
  ASSERT_TRUE(good.load());
  EXPECT_EQ(commonName(good.current()), "one");

  const struct {
    const char* name;
    std::string cert, key;
    const char* mentions;
  } cases[] = {
      {"missing certificate", (dir_ / "none.pem").string(), one.second, "--tls-cert"},
      {"missing key", one.first, (dir_ / "none.key").string(), "--tls-key"},
      {"key of another certificate", one.first, two.second, "does not match"},
      {"key file given as certificate", one.second, one.second, "--tls-cert"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsCertificate t(c.cert, c.key);
    const auto r = t.load();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.mentions), std::string::npos) << r.error();
    EXPECT_EQ(r.error().find('\n'), std::string::npos) << r.error();
    EXPECT_EQ(t.current(), nullptr);
  }
}

TEST_F(TlsCertificateTest, ReloadSwapsOnlyWhenTheNewPairLoads) {
  const auto one = make("one");
  const auto two = make("two");
  const std::string cert = (dir_ / "live.pem").string();
  const std::string key = (dir_ / "live.key").string();
  auto install = [&](const std::pair<std::string, std::string>& p) {
    fs::copy_file(p.first, cert, fs::copy_options::overwrite_existing);
    fs::copy_file(p.second, key, fs::copy_options::overwrite_existing);
  };
  install(one);
  TlsCertificate t(cert, key);
  ASSERT_TRUE(t.load());
  const auto before = t.current();
  EXPECT_EQ(commonName(before), "one");

  install(two);
  ASSERT_TRUE(t.reload());
  EXPECT_EQ(commonName(t.current()), "two");
  // A connection that began before keeps its context alive and unchanged.
  EXPECT_EQ(commonName(before), "one");

  // Half a renewal: the new certificate with the old key.
  fs::copy_file(one.first, cert, fs::copy_options::overwrite_existing);
  const auto r = t.reload();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("does not match"), std::string::npos) << r.error();
  EXPECT_EQ(commonName(t.current()), "two");
}

}  // namespace
}  // namespace morvo::svc

// The control plane's TLS certificate: a PEM certificate file (the server's certificate first,
// then its chain) and a PEM private key, loaded into an OpenSSL server context. reload() reads
// both files again and swaps the context only when the new pair loads and matches, so a bad
// renewal keeps the service on its old certificate.
// Thread-safe: current() and reload() may be called from any thread; a connection keeps the
// context it started with for its whole life.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/ssl/context.hpp>

namespace morvo::svc {

class TlsCertificate {
 public:
  TlsCertificate(std::string certFile, std::string keyFile)
      : certFile_(std::move(certFile)), keyFile_(std::move(keyFile)) {}

  // Loads both files; the error names the file and what is wrong with it.
  std::expected<void, std::string> load();
  // Loads both files again; on failure the current context stays.
  std::expected<void, std::string> reload() { return load(); }

  std::shared_ptr<boost::asio::ssl::context> current() const;
  const std::string& certFile() const { return certFile_; }

 private:
  std::string certFile_, keyFile_;
  mutable std::mutex mu_;
  std::shared_ptr<boost::asio::ssl::context> ctx_;  // guarded by mu_
};

}  // namespace morvo::svc

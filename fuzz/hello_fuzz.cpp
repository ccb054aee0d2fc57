// The data plane's hello-line reader. Input: the bytes a new connection has sent so far.
//
// Properties: "incomplete" exactly while no line end has come and fewer than kHelloMaxBytes
// bytes are in; "tooLong" exactly when the line (its "\n" included) cannot fit; an accepted line
// is "RYMORVO1 " id " " token, an optional "\r", "\n", with id and token non-empty printable
// ASCII without blanks, and viewing the received bytes; once decided, more bytes change nothing,
// and every prefix of an undecided input is undecided too.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "server/hello.h"

namespace {

using morvo::svc::HelloStatus;
using morvo::svc::kHelloMaxBytes;

bool fieldOk(std::string_view f) {
  if (f.empty()) return false;
  for (const char ch : f) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F) return false;  // printable ASCII only
  }
  return true;
}

bool within(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = morvo::fuzz::asText(data, size);
  const auto h = morvo::svc::parseHello(in);
  const size_t nl = in.find('\n');

  if (nl == std::string_view::npos) {
    FUZZ_CHECK(h.status ==
               (in.size() >= kHelloMaxBytes ? HelloStatus::tooLong : HelloStatus::incomplete));
  } else if (nl + 1 > kHelloMaxBytes) {
    FUZZ_CHECK(h.status == HelloStatus::tooLong);
  } else {
    FUZZ_CHECK(h.status == HelloStatus::ok || h.status == HelloStatus::malformed);
  }

  if (h.status == HelloStatus::ok) {
    FUZZ_CHECK(fieldOk(h.sessionId) && fieldOk(h.token));
    FUZZ_CHECK(within(h.sessionId, in) && within(h.token, in));
    const std::string line = "RYMORVO1 " + std::string(h.sessionId) + " " + std::string(h.token);
    const std::string_view got = in.substr(0, nl + 1);
    FUZZ_CHECK(got == line + "\n" || got == line + "\r\n");
  } else if (h.status == HelloStatus::malformed) {
    // A line of the right form would have been accepted.
    std::string_view line = in.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("RYMORVO1 ")) {
      line.remove_prefix(9);
      const size_t sp = line.find(' ');
      FUZZ_CHECK(sp == std::string_view::npos || !fieldOk(line.substr(0, sp)) ||
                 !fieldOk(line.substr(sp + 1)));
    }
  }

  if (h.status != HelloStatus::incomplete) {
    const std::string more = std::string(in) + "RYMORVO1 x y\n";
    const auto h2 = morvo::svc::parseHello(more);
    FUZZ_CHECK(h2.status == h.status);
    if (h.status == HelloStatus::ok) FUZZ_CHECK(h2.sessionId == h.sessionId && h2.token == h.token);
  } else {
    for (size_t n = 0; n < in.size(); n += 1 + n / 8) {
      FUZZ_CHECK(morvo::svc::parseHello(in.substr(0, n)).status == HelloStatus::incomplete);
    }
  }
  return 0;
}

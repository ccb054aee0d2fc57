/*
 * Splits a hello line into session id and token after checking the magic word, the line length,
 * and that each field is non-empty text with no spaces or control bytes. The returned views point
 * into `received`, so the caller must keep those bytes until it has used them.
 */
#include "server/hello.h"

namespace morvo::svc {
namespace {

constexpr std::string_view kMagic = "RYMORVO1 ";

bool fieldOk(std::string_view f) {
  if (f.empty()) return false;
  for (char c : f) {
    if (c <= ' ' || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

HelloParse parseHello(std::string_view received) {
  const auto nl = received.find('\n');
  if (nl == std::string_view::npos) {
    return {received.size() >= kHelloMaxBytes ? HelloStatus::tooLong : HelloStatus::incomplete,
            {}, {}};
  }
  // nl + 1 counts the '\n' itself, so a newline at index 255 makes a 256-byte line that still
  // fits.
  if (nl + 1 > kHelloMaxBytes) return {HelloStatus::tooLong, {}, {}};
  std::string_view line = received.substr(0, nl);
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (!line.starts_with(kMagic)) return {HelloStatus::malformed, {}, {}};
  line.remove_prefix(kMagic.size());
  const auto sp = line.find(' ');
  if (sp == std::string_view::npos) return {HelloStatus::malformed, {}, {}};
  const std::string_view id = line.substr(0, sp);
  const std::string_view token = line.substr(sp + 1);
  if (!fieldOk(id) || !fieldOk(token)) return {HelloStatus::malformed, {}, {}};
  return {HelloStatus::ok, id, token};
}

}  // namespace morvo::svc

// The pure half of the session start: the refusal test, the filling of the session record from
// an answer, and the port-range check. No I/O; thread-safe.
#include "service/session.h"

#include <cstdint>
#include <limits>

#include "base/checked.h"
#include "base/text.h"
#include "base/utf8.h"

namespace morvo {
namespace {

// The code point at s[i], moving i past it; U+FFFD for a byte that begins no well-formed
// sequence (the text came from a JSON reader, so there is none).
char32_t nextCodePoint(std::string_view s, size_t& i) {
  const UTF8Rune r = decodeUTF8(s.substr(i));
  i += r.len != 0 ? r.len : 1;
  return r.len != 0 ? r.cp : U'\uFFFD';
}

enum class Kind { text, integer };
struct Field {
  const char* key;
  Kind kind;
  std::string startResp::*text;
  int64_t startResp::*integer;
};

const Field kFields[] = {
    {"sessionId", Kind::text, &startResp::sessionId, nullptr},
    {"token", Kind::text, &startResp::token, nullptr},
    {"tier", Kind::integer, nullptr, &startResp::tier},
    {"holdSec", Kind::integer, nullptr, &startResp::holdSec},
    {"portBase", Kind::integer, nullptr, &startResp::portBase},
    {"portCount", Kind::integer, nullptr, &startResp::portCount},
    {"host", Kind::text, &startResp::host, nullptr},
    {"error", Kind::text, &startResp::error, nullptr},
};

}  // namespace

std::optional<std::string> refusalReason(const Answer& a) {
  const auto err = a.find("error");
  if (err == a.end() || !err->second.is_string()) return std::nullopt;
  const std::string& e = err->second.get_ref<const std::string&>();
  if (e.empty()) return std::nullopt;
  const auto msg = a.find("message");
  if (msg != a.end() && msg->second.is_string() &&
      !msg->second.get_ref<const std::string&>().empty()) {
    return msg->second.get<std::string>();
  }
  return e;
}

bool keyMatchesField(std::string_view key, std::string_view field) {
  size_t i = 0;
  for (const char f : field) {
    if (i >= key.size()) return false;
    const char32_t cp = nextCodePoint(key, i);
    const char lf = asciiLower(f);
    // Simple case folding: ASCII letters, plus the long s (U+017F) with "s" and the Kelvin sign
    // (U+212A) with "k", the only non-ASCII characters whose fold orbit holds an ASCII letter.
    const bool same = (cp < 0x80 && asciiLower(static_cast<char>(cp)) == lf) ||
                      (cp == 0x017F && lf == 's') || (cp == 0x212A && lf == 'k');
    if (!same) return false;
  }
  return i == key.size();
}

startResp fillSession(const Answer& a) {
  startResp s;
  // The answer is written again and read back, so every number reaches the record in the form
  // the writer gives it: whole numbers without fraction, large ones with an exponent.
  const nlohmann::json doc = nlohmann::json::parse(writeAnswer(a), nullptr, false);
  if (!doc.is_object()) return s;
  for (const auto& [key, v] : doc.items()) {  // ascending byte order: later members win
    for (const Field& f : kFields) {
      if (!keyMatchesField(key, f.key)) continue;
      if (f.kind == Kind::text) {
        if (v.is_string()) s.*f.text = v.get<std::string>();
      } else if (v.is_number_unsigned()) {  // checked first: it counts as "integer" too
        if (v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          s.*f.integer = static_cast<int64_t>(v.get<uint64_t>());
        }
      } else if (v.is_number_integer()) {
        s.*f.integer = v.get<int64_t>();
      }
      break;
    }
  }
  return s;
}

std::optional<std::string> portRangeProblem(const startResp& s) {
  if (s.portCount < 1) {
    return strprintf(" ✗ 服务器下发的端口范围无效：端口数为 %lld，至少需要 1 个端口\n",
                     static_cast<long long>(s.portCount));
  }
  const int64_t last = satAdd(s.portBase, s.portCount - 1);
  if (s.portBase < 1 || last > 65535) {
    return strprintf(" ✗ 服务器下发的端口范围无效：%lld..%lld 超出 1..65535\n",
                     static_cast<long long>(s.portBase), static_cast<long long>(last));
  }
  return std::nullopt;
}

}  // namespace morvo

// The answer reader, the refusal test and the filling of the session record. Input: an answer
// body as the service might send it.
//
// Properties: the reader accepts exactly the JSON objects and null (within its depth limit; a
// leading byte-order mark is refused; see below for texts that are not well-formed) and
// gives their members with every number as a double; writing an answer and reading it back
// gives the same members; the refusal test fires only for a non-empty "error" text and shows
// "message" when that is a non-empty text; the record takes, for each field, the last member in
// byte order whose key folds to the field's name and whose value fits (texts for texts, whole
// numbers within int64 for integers), and nothing throws. Whole numbers up to 2^53 in magnitude
// reach the record unchanged.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "service/json.h"
#include "service/session.h"

namespace {

using morvo::Answer;
using nlohmann::json;

int depthOf(const json& v) {
  if (!v.is_structured()) return 0;
  int d = 0;
  for (const auto& e : v) d = std::max(d, depthOf(e));
  return d + 1;
}

// Equal as the answer model sees them: numbers compare as doubles.
bool sameValue(const json& a, const json& b) {
  if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia.key() != ib.key() || !sameValue(ia.value(), ib.value())) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!sameValue(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

bool sameAnswer(const Answer& a, const json& obj) {
  if (!obj.is_object() || a.size() != obj.size()) return false;
  auto it = obj.begin();
  for (const auto& [k, v] : a) {
    if (k != it.key() || !sameValue(v, it.value())) return false;
    ++it;
  }
  return true;
}

// Key matching by simple case folding, decoded independently (keys here are valid UTF-8).
bool foldsTo(std::string_view key, std::string_view field) {
  std::string folded;
  for (size_t i = 0; i < key.size();) {
    const unsigned char c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      folded += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      ++i;
    } else if (key.substr(i, 2) == "\xC5\xBF") {  // U+017F LATIN SMALL LETTER LONG S
      folded += 's';
      i += 2;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A KELVIN SIGN
      folded += 'k';
      i += 3;
    } else {
      return false;
    }
  }
  std::string want;
  for (const char f : field) want += static_cast<char>(f >= 'A' && f <= 'Z' ? f - 'A' + 'a' : f);
  return folded == want;
}

// What the record must hold for one field, from the answer's members in byte order.
template <typename T>
T expectedField(const Answer& a, std::string_view field) {
  T out{};
  for (const auto& [k, v] : a) {
    if (!foldsTo(k, field)) continue;
    if constexpr (std::is_same_v<T, std::string>) {
      if (v.is_string()) out = v.get<std::string>();
    } else {
      if (!v.is_number()) continue;
      const double d = v.get<double>();
      // Whole and within int64: -2^63 <= d < 2^63.
      if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
        out = static_cast<int64_t>(d);
      }
    }
  }
  return out;
}

void checkSession(const Answer& a) {
  const morvo::startResp s = morvo::fillSession(a);
  FUZZ_CHECK(s.sessionId == expectedField<std::string>(a, "sessionId"));
  FUZZ_CHECK(s.token == expectedField<std::string>(a, "token"));
  FUZZ_CHECK(s.host == expectedField<std::string>(a, "host"));
  FUZZ_CHECK(s.error == expectedField<std::string>(a, "error"));
  FUZZ_CHECK(s.tier == expectedField<int64_t>(a, "tier"));
  FUZZ_CHECK(s.holdSec == expectedField<int64_t>(a, "holdSec"));
  FUZZ_CHECK(s.portBase == expectedField<int64_t>(a, "portBase"));
  FUZZ_CHECK(s.portCount == expectedField<int64_t>(a, "portCount"));

  const auto problem = morvo::portRangeProblem(s);
  const bool dialable = s.portCount >= 1 && s.portBase >= 1 && s.portBase <= 65535 &&
                        s.portCount <= 65536 - s.portBase;
  FUZZ_CHECK(problem.has_value() == !dialable);
}

void checkRefusal(const Answer& a) {
  const auto reason = morvo::refusalReason(a);
  const auto err = a.find("error");
  const bool refused = err != a.end() && err->second.is_string() &&
                       !err->second.get_ref<const std::string&>().empty();
  FUZZ_CHECK(reason.has_value() == refused);
  if (!refused) return;
  const auto msg = a.find("message");
  const bool useMessage = msg != a.end() && msg->second.is_string() &&
                          !msg->second.get_ref<const std::string&>().empty();
  FUZZ_CHECK(*reason ==
             (useMessage ? msg->second.get<std::string>() : err->second.get<std::string>()));
}

// A whole number of at most 2^53 in magnitude, under a key spelled in another case, arrives as is.
void checkIntegerRoundTrip(const uint8_t* data, size_t size) {
  if (size < 8) return;
  uint64_t raw = 0;
  std::memcpy(&raw, data, 8);
  constexpr int64_t kLimit = int64_t{1} << 53;
  const int64_t n = static_cast<int64_t>(raw % (2 * static_cast<uint64_t>(kLimit) + 1)) - kLimit;
  const auto a = morvo::readAnswer("{\"PORTBASE\":" + std::to_string(n) +
                                   ",\"portCount\":" + std::to_string(-n) + ".0}");
  FUZZ_CHECK(a.has_value());
  const morvo::startResp s = morvo::fillSession(*a);
  FUZZ_CHECK(s.portBase == n && s.portCount == -n);
}

// Strictly well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool wellFormedUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 2;
      cp = c & 0x1Fu;
    } else if ((c & 0xF0) == 0xE0) {
      n = 3;
      cp = c & 0x0Fu;
    } else if ((c & 0xF8) == 0xF0) {
      n = 4;
      cp = c & 0x07u;
    } else {
      return false;
    }
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = cp << 6 | (b & 0x3Fu);
    }
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

// Any "\u" escape of a surrogate (paired or not), wherever it stands.
bool hasSurrogateEscape(std::string_view s) {
  for (size_t i = 0; i + 3 < s.size(); ++i) {
    if (s[i] == '\\' && s[i + 1] == 'u' && (s[i + 2] == 'd' || s[i + 2] == 'D') &&
        std::strchr("89abcdefABCDEF", s[i + 3]) != nullptr && s[i + 3] != '\0') {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body = morvo::fuzz::asText(data, size);
  checkIntegerRoundTrip(data, size);

  const auto answer = morvo::readAnswer(body);
  // A leading byte-order mark is not JSON to the answer's model.
  if (body.starts_with("\xEF\xBB\xBF")) {
    FUZZ_CHECK(!answer.has_value());
    return 0;
  }
  // Bad bytes and lone surrogates inside texts are read as U+FFFD, where the library used as
  // the reference here refuses the whole body; such bodies are checked only for what holds
  // whatever their texts: a good answer writes and reads back the same.
  if (!wellFormedUtf8(body) || hasSurrogateEscape(body)) {
    if (answer) {
      // One round may still normalise a number (-0.0 is written -0, which reads back as the
      // integer 0); from then on writing and reading must not change the answer.
      const auto first = morvo::readAnswer(morvo::writeAnswer(*answer));
      FUZZ_CHECK(first.has_value());
      const std::string written = morvo::writeAnswer(*first);
      const auto reread = morvo::readAnswer(written);
      FUZZ_CHECK(reread && morvo::writeAnswer(*reread) == written);
      checkRefusal(*answer);
      checkSession(*answer);
    } else {
      FUZZ_CHECK(!answer.error().empty());
    }
    return 0;
  }
  const json doc = json::parse(body.begin(), body.end(), nullptr, false);
  const bool readable = !doc.is_discarded() && (doc.is_object() || doc.is_null());
  // The depth limit counts an empty innermost container one level less than a scalar: the
  // answers that nest 1001 deep may go either way.
  const int depth = readable ? depthOf(doc) : 0;
  FUZZ_CHECK(answer.has_value() == (readable && depth <= 1000) || depth == 1001);
  if (!answer) {
    FUZZ_CHECK(!answer.error().empty());
    return 0;
  }
  for (const auto& [k, v] : *answer) {
    (void)k;
    FUZZ_CHECK(!v.is_number() || v.is_number_float());  // every number held as a double
  }
  FUZZ_CHECK(doc.is_null() ? answer->empty() : sameAnswer(*answer, doc));

  const std::string written = morvo::writeAnswer(*answer);
  const json back = json::parse(written, nullptr, false);
  FUZZ_CHECK(!back.is_discarded() && sameAnswer(*answer, back));
  const auto reread = morvo::readAnswer(written);
  // Read again it is the same answer (-0 may come back as 0: equal as doubles).
  FUZZ_CHECK(reread && sameAnswer(*reread, back));

  checkRefusal(*answer);
  checkSession(*answer);
  return 0;
}

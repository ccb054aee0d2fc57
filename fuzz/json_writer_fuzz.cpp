// The request-body writer. Input: NUL-separated words taken as key, value, key, value, ...; a
// value word that begins with byte 0x01 and holds 8 more bytes is a signed integer, any other
// value word a text.
//
// Properties: the output parses (nlohmann) to an object whose members are the input's, texts
// and keys with every byte of invalid UTF-8 replaced by U+FFFD, integers exactly; members come
// in ascending byte order of the input keys; the output has no whitespace outside texts, no raw
// control character, no raw "<", ">", "&", U+2028 or U+2029. A single text literal reads back
// to the input text after the same replacement.
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "service/json.h"

namespace {

using morvo::JSONObject;
using morvo::JSONScalar;
using nlohmann::ordered_json;

void checkCharacters(std::string_view out) {
  FUZZ_CHECK(out.find_first_of("<>&") == std::string_view::npos);
  FUZZ_CHECK(out.find("\xE2\x80\xA8") == std::string_view::npos);
  FUZZ_CHECK(out.find("\xE2\x80\xA9") == std::string_view::npos);
  bool inText = false;
  bool escaped = false;
  for (const char ch : out) {
    const unsigned char c = static_cast<unsigned char>(ch);
    FUZZ_CHECK(c >= 0x20);
    if (!inText) {
      FUZZ_CHECK(c != ' ');
      inText = c == '"';
    } else if (escaped) {
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '"') {
      inText = false;
    }
  }
  FUZZ_CHECK(!inText);
}

void checkLiteral(std::string_view s) {
  std::string lit;
  morvo::appendJSONString(lit, s);
  checkCharacters(lit);
  const ordered_json back = ordered_json::parse(lit, nullptr, false);
  FUZZ_CHECK(back.is_string() && back.get<std::string>() == morvo::fuzz::replaceInvalidUtf8(s));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = morvo::fuzz::asText(data, size);
  checkLiteral(text);

  const auto words = morvo::fuzz::splitWords(text);
  JSONObject obj;
  for (size_t i = 0; i + 1 < words.size(); i += 2) {
    const std::string& v = words[i + 1];
    if (v.size() == 9 && v[0] == '\x01') {
      int64_t n = 0;
      std::memcpy(&n, v.data() + 1, 8);
      obj[words[i]] = n;
    } else {
      obj[words[i]] = v;
    }
  }

  const std::string out = morvo::writeJSON(obj);
  FUZZ_CHECK(out == morvo::writeJSON(obj));
  checkCharacters(out);
  const ordered_json back = ordered_json::parse(out, nullptr, false);
  FUZZ_CHECK(back.is_object());

  // Keys that differ only in invalid bytes meet after the replacement; the later one wins, at
  // the place of the first.
  ordered_json want = ordered_json::object();
  for (const auto& [k, v] : obj) {
    const std::string key = morvo::fuzz::replaceInvalidUtf8(k);
    if (const auto* s = std::get_if<std::string>(&v)) {
      want[key] = morvo::fuzz::replaceInvalidUtf8(*s);
    } else {
      want[key] = std::get<int64_t>(v);
    }
  }
  FUZZ_CHECK(back.size() == want.size());
  auto it = back.begin();
  for (const auto& [k, v] : want.items()) {
    FUZZ_CHECK(it.key() == k);
    if (v.is_string()) {
      FUZZ_CHECK(it.value().is_string() && it.value() == v);
    } else {
      FUZZ_CHECK(it.value().is_number_integer() && it.value().get<int64_t>() == v.get<int64_t>());
    }
    ++it;
  }
  return 0;
}

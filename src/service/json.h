// JSON as the service sees it. Request bodies are written by hand, because their form is fixed
// byte for byte (compact, keys in byte order, integers in decimal, fixed escaping, invalid UTF-8
// as U+FFFD); answers are read with nlohmann-json into a map of the top-level object's members,
// after their texts were mended the way the answer's model reads them (below).
// All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

namespace morvo {

// A request value of this program: texts and signed integers.
using JSONScalar = std::variant<std::string, int64_t>;
using JSONObject = std::map<std::string, JSONScalar>;

// The answer of a service call: the members of the top-level object, each with its JSON kind;
// every number is held as a double (exact for integers up to 2^53).
using Answer = std::map<std::string, nlohmann::json>;

// Compact JSON of a request value, keys in ascending byte order, no trailing line end.
std::string writeJSON(const JSONObject& v);

// Compact JSON of an answer with the same rules; numbers as the shortest text that reads back
// to the same double (no fraction or exponent for whole numbers below 1e21).
std::string writeAnswer(const Answer& a);

// Appends one JSON text literal (quotes included) with this program's escaping.
void appendJSONString(std::string& out, std::string_view s);

// Reads an answer body: an object gives its members, null an empty answer; anything else
// (empty body, not JSON, array, text, number, boolean) is an error with a text for the console.
// Inside texts, each byte that does not begin well-formed UTF-8 and each \u escape of an
// unpaired surrogate is read as U+FFFD, and the answer stays good; a leading byte-order mark
// makes the body not JSON.
std::expected<Answer, std::string> readAnswer(std::string_view body);

}  // namespace morvo

#include "service/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>

#include "base/utf8.h"

namespace morvo {
namespace {

// Answers nested deeper than this are refused, so that writing one again cannot exhaust the stack.
constexpr int kMaxAnswerDepth = 1000;

// Length of the well-formed UTF-8 sequence at s[i], or 0 when the bytes there are not one.
size_t utf8SeqLen(std::string_view s, size_t i) { return decodeUTF8(s.substr(i)).len; }

void appendInt(std::string& out, int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void appendDouble(std::string& out, double d) {
  char buf[64];
  const double a = std::fabs(d);
  const auto fmt = (a != 0 && (a < 1e-6 || a >= 1e21)) ? std::chars_format::scientific
                                                       : std::chars_format::fixed;
  const auto r = std::to_chars(buf, buf + sizeof buf, d, fmt);
  std::string_view t(buf, static_cast<size_t>(r.ptr - buf));
  // "e-07" is written "e-7"; positive exponents keep their two digits ("e+21").
  if (fmt == std::chars_format::scientific && t.size() >= 4 && t[t.size() - 4] == 'e' &&
      t[t.size() - 3] == '-' && t[t.size() - 2] == '0') {
    out.append(t.substr(0, t.size() - 2));
    out.push_back(t.back());
    return;
  }
  out.append(t);
}

void appendValue(std::string& out, const nlohmann::json& v);

void appendObject(std::string& out, const nlohmann::json& obj) {
  // nlohmann keeps object members in a std::map, i.e. ascending byte order of the keys.
  out.push_back('{');
  bool first = true;
  for (const auto& [k, val] : obj.items()) {
    if (!first) out.push_back(',');
    first = false;
    appendJSONString(out, k);
    out.push_back(':');
    appendValue(out, val);
  }
  out.push_back('}');
}

void appendValue(std::string& out, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      out.append("null");
      return;
    case T::boolean:
      out.append(v.get<bool>() ? "true" : "false");
      return;
    case T::string:
      appendJSONString(out, v.get_ref<const std::string&>());
      return;
    case T::number_integer:
      appendInt(out, v.get<int64_t>());
      return;
    case T::number_unsigned: {
      char buf[24];
      const auto r = std::to_chars(buf, buf + sizeof buf, v.get<uint64_t>());
      out.append(buf, r.ptr);
      return;
    }
    case T::number_float:
      appendDouble(out, v.get<double>());
      return;
    case T::object:
      appendObject(out, v);
      return;
    case T::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        appendValue(out, e);
      }
      out.push_back(']');
      return;
    }
    case T::binary:
      out.append("null");
      return;
  }
}

const char* kindName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::array:
      return "an array";
    case nlohmann::json::value_t::string:
      return "a text";
    case nlohmann::json::value_t::boolean:
      return "a boolean";
    default:
      return "a number";
  }
}

int hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    const char c = s[k];
    const int d = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The body with every text literal made well-formed the way the answer's model reads texts: a
// byte that does not begin a well-formed UTF-8 sequence becomes U+FFFD, and so does a \u escape
// of a surrogate that is not the first half of a pair directly followed by its second half.
// Outside texts nothing changes, so bad bytes there stay a syntax error.
std::string mendTexts(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  bool inText = false;
  size_t i = 0;
  while (i < body.size()) {
    const char c = body[i];
    if (!inText) {
      if (c == '"') inText = true;
      out.push_back(c);
      ++i;
      continue;
    }
    if (c == '"') {
      inText = false;
      out.push_back(c);
      ++i;
      continue;
    }
    if (c == '\\') {
      if (i + 1 < body.size() && body[i + 1] == 'u') {
        const int u = hex4(body, i + 2);
        if (u >= 0xD800 && u <= 0xDFFF) {
          const bool high = u <= 0xDBFF;
          const int next = i + 7 < body.size() && body[i + 6] == '\\' && body[i + 7] == 'u'
                               ? hex4(body, i + 8)
                               : -1;
          if (high && next >= 0xDC00 && next <= 0xDFFF) {
            out.append(body.substr(i, 12));  // a proper pair
            i += 12;
          } else {
            out.append("\\ufffd");
            i += 6;
          }
          continue;
        }
      }
      // Any other escape is copied whole (the parser judges it); its second byte cannot end
      // the text.
      out.append(body.substr(i, std::min<size_t>(2, body.size() - i)));
      i += 2;
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    }
    const size_t n = utf8SeqLen(body, i);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(body.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace

void appendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '<':
          out.append("\\u003c");
          break;
        case '>':
          out.append("\\u003e");
          break;
        case '&':
          out.append("\\u0026");
          break;
        default:
          if (c < 0x20) {
            out.append("\\u00");
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const size_t n = utf8SeqLen(s, i);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");  // U+FFFD for each byte that is not part of valid UTF-8
      ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8 / E2 80 A9) break JavaScript string literals.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

std::string writeJSON(const JSONObject& v) {
  std::string out;
  out.push_back('{');
  bool first = true;
  for (const auto& [k, val] : v) {  // std::map<std::string> orders keys by unsigned bytes
    if (!first) out.push_back(',');
    first = false;
    appendJSONString(out, k);
    out.push_back(':');
    if (const auto* s = std::get_if<std::string>(&val)) {
      appendJSONString(out, *s);
    } else {
      appendInt(out, std::get<int64_t>(val));
    }
  }
  out.push_back('}');
  return out;
}

std::string writeAnswer(const Answer& a) {
  std::string out;
  out.push_back('{');
  bool first = true;
  for (const auto& [k, val] : a) {
    if (!first) out.push_back(',');
    first = false;
    appendJSONString(out, k);
    out.push_back(':');
    appendValue(out, val);
  }
  out.push_back('}');
  return out;
}

std::expected<Answer, std::string> readAnswer(std::string_view body) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return std::unexpected(std::string("empty answer body"));
  }
  // A byte-order mark is not JSON (the parser would skip it).
  if (body.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(std::string("answer is not JSON: it begins with a byte-order mark"));
  }
  const std::string text = mendTexts(body);
  bool tooDeep = false;
  bool badNumber = false;
  // Every number is held as a double, as the answer's model says; a number that does not fit a
  // double makes the answer unreadable.
  const auto cb = [&](int depth, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
    if (depth > kMaxAnswerDepth) tooDeep = true;
    if (ev == nlohmann::json::parse_event_t::value && parsed.is_number()) {
      const double d = parsed.get<double>();
      if (!std::isfinite(d)) badNumber = true;
      parsed = d;
    }
    return true;
  };
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text.begin(), text.end(), cb);
  } catch (const std::exception& e) {
    std::string msg = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag; the rest reads well.
    if (!msg.empty() && msg.front() == '[') {
      const auto close = msg.find("] ");
      if (close != std::string::npos) msg.erase(0, close + 2);
    }
    return std::unexpected("answer is not JSON: " + msg);
  }
  if (tooDeep) return std::unexpected(std::string("answer is nested too deeply"));
  if (badNumber) return std::unexpected(std::string("answer holds a number out of range"));
  if (doc.is_null()) return Answer{};
  if (!doc.is_object()) {
    return std::unexpected(std::string("answer is ") + kindName(doc) + ", not a JSON object");
  }
  Answer a;
  for (auto& [k, v] : doc.items()) a.emplace(k, std::move(v));
  return a;
}

}  // namespace morvo

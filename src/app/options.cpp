/*
 * Parses the command line against the kOptions table, where each name points at an int64, string
 * or bool member of Options. parseCommandLine() reads flags word by word until the first word that
 * is not a flag. The literal parsers and quoteText() supply its values and its error messages.
 * usageText() renders the same table with the defaults from defaultOptions(), and clampOptions()
 * corrects out-of-range numbers after parsing.
 */
#include "app/options.h"

#include <algorithm>
#include <array>
#include <limits>
#include <variant>

#include "base/text.h"
#include "base/utf8.h"

namespace morvo {
namespace {

struct RuneRange {
  char32_t lo;
  char32_t hi;
};

// The ranges must stay sorted by lo and must not overlap, because isPrintableRune() searches them
// by binary search.
constexpr RuneRange kPrintable[] = {
#include "app/printable_ranges.inc"
};

using Field = std::variant<int64_t Options::*, std::string Options::*, bool Options::*>;

struct OptionDef {
  std::string_view name;
  Field field;
  std::string_view help;
};

// Alphabetical by name: the usage text lists them in this order.
constexpr std::array<OptionDef, 13> kOptions{{
    {"api", &Options::api, "接口前缀（一般不用填，会自动识别）"},
    {"cap", &Options::cap, "软件上限：最多建立多少条连接"},
    {"datahost", &Options::datahost, "数据端口所在主机（默认由服务端下发）"},
    {"dropn", &Options::dropn, "判定「成批异常」的最少条数"},
    {"dropwin", &Options::dropwin, "成批异常的统计窗口（秒）"},
    {"hold", &Options::hold, "达到上限后额外保持的秒数（看是否有连接被掐断）"},
    {"miss", &Options::miss, "连续多少秒收不到心跳就判定连接被掐断"},
    {"no-pause", &Options::noPause, "结束时不等按键（自动化用）"},
    {"rate0", &Options::rate0, "起始加压速率（条/秒）"},
    {"rateinc", &Options::rateinc, "每秒提升的加压速率（条/秒）"},
    {"server", &Options::server, "测试服务器域名"},
    {"tier", &Options::tier, "（已废弃）旧版档位参数，仅为兼容旧命令而保留"},
    {"window", &Options::window, "并发建连窗口上限"},
}};

// Linear search that matches names exactly, with no abbreviations.
const OptionDef* findOption(std::string_view name) {
  for (const OptionDef& d : kOptions) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

constexpr char kHex[] = "0123456789abcdef";

// Writes the low digits*4 bits, most significant digit first. appendHex(out, 0xAB, 2) adds "ab",
// and a wider call pads with zeros.
void appendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

// "_" may stand only between digits, or between a base prefix and a digit.
bool underscoresOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  size_t i = 0;
  bool hex = false;
  // A 0b, 0o or 0x prefix counts as a digit, so "0x_1f" passes. Only after x do a to f count as
  // digits. "1__2" fails at the second underscore, "_1" at the first, and "1_" at the end.
  if (s.size() >= 2 && s[0] == '0') {
    const char p = asciiLower(s[1]);
    if (p == 'b' || p == 'o' || p == 'x') {
      i = 2;
      saw = '0';
      hex = p == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    const char lc = asciiLower(c);
    if ((c >= '0' && c <= '9') || (hex && lc >= 'a' && lc <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Magnitude of an unsigned literal (no sign). Digits are checked left to right and an overflow
// is reported at the digit where it happens, so "99999999999999999999x" is out of range.
std::expected<uint64_t, IntError> parseMagnitude(std::string_view s) {
  if (s.empty()) return std::unexpected(IntError::parse);
  const std::string_view whole = s;
  unsigned base = 10;
  // A leading 0 picks the base. "0b", "0o" and "0x" need at least one character after them;
  // otherwise, and after any other leading 0, the rest is read as octal. So "017" is 15 and "0" is
  // 0, while "0x" alone reads "x" as an octal digit and fails.
  if (s[0] == '0') {
    const char p = s.size() >= 3 ? asciiLower(s[1]) : '\0';
    if (p == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (p == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (p == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // cutoff is the smallest n whose product with base no longer fits. In base 10, an n of
  // 1844674407370955162 or more is a range error before multiplying, and the n1 < n test then
  // catches a carry from adding d.
  const uint64_t cutoff = kMax / base + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (const char c : s) {
    unsigned d = 0;
    const char lc = asciiLower(c);
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lc >= 'a' && lc <= 'z') {
      d = static_cast<unsigned>(lc - 'a') + 10;
    } else {
      return std::unexpected(IntError::parse);
    }
    if (d >= base) return std::unexpected(IntError::parse);
    if (n >= cutoff) return std::unexpected(IntError::range);
    n *= base;
    const uint64_t n1 = n + d;
    if (n1 < n) return std::unexpected(IntError::range);
    n = n1;
  }
  // Underscores are skipped while reading, and their placement is checked once on the whole
  // literal, prefix included.
  if (underscores && !underscoresOK(whole)) return std::unexpected(IntError::parse);
  return n;
}

const char* reasonText(IntError e) {
  return e == IntError::range ? "value out of range" : "parse error";
}

// Zero, empty and false defaults print nothing, so only options with a set default show one.
std::string defaultText(const OptionDef& d, const Options& defaults) {
  if (const auto* p = std::get_if<int64_t Options::*>(&d.field)) {
    const int64_t v = defaults.*(*p);
    return v == 0 ? std::string() : strprintf(" (default %lld)", static_cast<long long>(v));
  }
  if (const auto* p = std::get_if<std::string Options::*>(&d.field)) {
    const std::string& v = defaults.*(*p);
    return v.empty() ? std::string() : " (default " + quoteText(v) + ")";
  }
  const bool v = defaults.*std::get<bool Options::*>(d.field);
  return v ? std::string(" (default true)") : std::string();
}

}  // namespace

bool isPrintableRune(char32_t r) {
  // Space is accepted outright. Otherwise the search finds the last range whose lo is at most r,
  // and r is then checked against that range's hi.
  if (r == U' ') return true;
  const auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), r,
                                   [](char32_t v, const RuneRange& g) { return v < g.lo; });
  return it != std::begin(kPrintable) && r <= std::prev(it)->hi;
}

std::string quoteText(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    const auto [r, len] = decodeUTF8(s);
    // A length of 0 marks a byte that starts no valid sequence. Only that byte is skipped, and it
    // is written as \x with two hex digits, so a lone 0xFF byte becomes \xff.
    if (len == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    s.remove_prefix(len);
    if (r == U'"' || r == U'\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (isPrintableRune(r)) {
      appendUTF8(out, r);
    } else {
      switch (r) {
        // clang-format off
        case U'\a': out += "\\a"; break;
        case U'\b': out += "\\b"; break;
        case U'\f': out += "\\f"; break;
        case U'\n': out += "\\n"; break;
        case U'\r': out += "\\r"; break;
        case U'\t': out += "\\t"; break;
        case U'\v': out += "\\v"; break;
        // clang-format on
        default:
          if (r < 0x80) {
            out += "\\x";
            appendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            appendHex(out, r, 4);
          } else {
            out += "\\U";
            appendHex(out, r, 8);
          }
      }
    }
  }
  out += '"';
  return out;
}

std::expected<int64_t, IntError> parseIntLiteral(std::string_view s) {
  if (s.empty()) return std::unexpected(IntError::parse);
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  const auto mag = parseMagnitude(s);
  if (!mag) return std::unexpected(mag.error());
  // 2^63 fits only when negated. "-9223372036854775808" returns the minimum directly, since
  // negating the magnitude as int64 would overflow, while "9223372036854775808" is out of range.
  constexpr uint64_t kCutoff = uint64_t{1} << 63;
  if (!neg && *mag >= kCutoff) return std::unexpected(IntError::range);
  if (neg && *mag > kCutoff) return std::unexpected(IntError::range);
  if (neg)
    return *mag == kCutoff ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(*mag);
  return static_cast<int64_t>(*mag);
}

std::expected<bool, IntError> parseBoolLiteral(std::string_view s) {
  // Only these exact spellings are accepted; "yes" or "TRue" is a parse error.
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), s) != std::end(kTrue)) return true;
  if (std::find(std::begin(kFalse), std::end(kFalse), s) != std::end(kFalse)) return false;
  return std::unexpected(IntError::parse);
}

Options defaultOptions(std::string_view defaultServer) {
  Options o;
  o.server = std::string(defaultServer);
  return o;
}

std::string usageText(std::string_view program, std::string_view defaultServer) {
  const Options defaults = defaultOptions(defaultServer);
  std::string out = "Usage of " + std::string(program) + ":\n";
  for (const OptionDef& d : kOptions) {
    out += "  -";
    out += d.name;
    if (std::holds_alternative<int64_t Options::*>(d.field)) out += " int";
    if (std::holds_alternative<std::string Options::*>(d.field)) out += " string";
    out += "\n    \t";
    out += d.help;
    out += defaultText(d, defaults);
    out += '\n';
  }
  return out;
}

std::expected<Options, ParseExit> parseCommandLine(const std::vector<std::string>& args,
                                                   std::string_view defaultServer) {
  const std::string program = args.empty() ? std::string() : args[0];
  const auto fail = [&](const std::string& message) {
    // Every error returns status 2 with its message followed by the full usage text, while help
    // returns status 0 with the usage alone.
    return std::unexpected(ParseExit{2, message + "\n" + usageText(program, defaultServer)});
  };
  Options o = defaultOptions(defaultServer);
  for (size_t i = 1; i < args.size();) {
    const std::string_view word = args[i];
    // A word that is not a flag stops parsing, and so does a lone "-"; the words after it are not
    // read.
    if (word.size() < 2 || word[0] != '-') break;
    size_t dashes = 1;
    if (word[1] == '-') {
      dashes = 2;
      if (word.size() == 2) break;  // "--" ends the options
    }
    std::string_view name = word.substr(dashes);
    // Both "-name" and "--name" are accepted, while "---x" and "-=x" are refused here.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + std::string(word));
    }
    ++i;
    bool hasValue = false;
    std::string_view value;
    // The search for = starts at 1 because a leading = was refused above. "-cap=5000" gives the
    // name "cap" and the value "5000", and "-server=" gives an empty value.
    if (const size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const OptionDef* def = findOption(name);
    if (def == nullptr) {
      // -h and -help give the usage with status 0 only because no entry in kOptions has those
      // names.
      if (name == "h" || name == "help")
        return std::unexpected(ParseExit{0, usageText(program, defaultServer)});
      return fail("flag provided but not defined: -" + std::string(name));
    }
    if (const auto* flag = std::get_if<bool Options::*>(&def->field)) {
      // The switch never takes the next word: "-no-pause false" stops reading at "false".
      if (!hasValue) {
        o.*(*flag) = true;
        continue;
      }
      const auto b = parseBoolLiteral(value);
      if (!b) {
        return fail("invalid boolean value " + quoteText(value) + " for -" + std::string(name) +
                    ": " + reasonText(b.error()));
      }
      o.*(*flag) = *b;
      continue;
    }
    if (!hasValue) {
      // Int and string options without = take the next word as their value whatever it looks like,
      // so "-server -cap" sets server to "-cap".
      if (i >= args.size()) return fail("flag needs an argument: -" + std::string(name));
      value = args[i++];
    }
    if (const auto* text = std::get_if<std::string Options::*>(&def->field)) {
      o.*(*text) = std::string(value);
      continue;
    }
    const auto n = parseIntLiteral(value);
    if (!n) {
      return fail("invalid value " + quoteText(value) + " for flag -" + std::string(name) + ": " +
                  reasonText(n.error()));
    }
    // A flag given twice keeps its last value.
    o.*std::get<int64_t Options::*>(def->field) = *n;
  }
  return o;
}

Options clampOptions(Options o) {
  // A cap outside 100 to 20000 is reset to 4000 rather than moved to the nearer bound, so both 50
  // and 30000 become 4000. rate0 is raised to at least 10, and rateinc and hold to at least 0.
  if (o.cap < 100 || o.cap > 20000) o.cap = 4000;
  if (o.rate0 < 10) o.rate0 = 10;
  if (o.rateinc < 0) o.rateinc = 0;
  if (o.hold < 0) o.hold = 0;
  return o;
}

}  // namespace morvo

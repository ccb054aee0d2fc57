// The command line: parser, usage text and clamps. Input: the words of a command line separated
// by NUL bytes, the first being the program name.
//
// Properties: the parse is deterministic; it either gives options, or exit status 0 with exactly
// the usage text (a help word was read), or exit status 2 with exactly one of the five messages,
// naming a word that really was on the line, followed by the usage text; parsed options written
// back as a command line parse to the same options; the clamps put -cap, -rate0, -rateinc and
// -hold in their ranges, keep in-range values and touch nothing else. The integer reader agrees
// with std::from_chars on plain decimal and hexadecimal text and ignores well-placed "_".
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "app/options.h"
#include "fuzz/fuzz_check.h"

namespace {

using morvo::IntError;
using morvo::Options;
using morvo::ParseExit;

// The default server is passed both to the parser and to usageText, so the usage text that
// checkError expects is the same text the parser printed.
constexpr std::string_view kDefaultServer = "cgnat-test.example.net";
// These options take an integer value. checkError uses this list to decide which names may appear
// in "needs an argument" and "invalid value" messages, and which names must never be reported as
// undefined.
constexpr std::string_view kIntOptions[] = {"cap",   "dropn",   "dropwin", "hold",  "miss",
                                            "rate0", "rateinc", "tier",    "window"};
// These options take a text value. Together with kIntOptions they make up all options that take a
// value, while h, help and no-pause are checked on their own.
constexpr std::string_view kTextOptions[] = {"api", "datahost", "server"};

bool contains(const auto& list, std::string_view v) {
  for (std::string_view e : list) {
    if (e == v) return true;
  }
  return false;
}

// Fields are compared one by one, so a field not listed here is invisible to the determinism,
// round-trip and clamp checks.
bool sameOptions(const Options& a, const Options& b) {
  return a.server == b.server && a.cap == b.cap && a.rate0 == b.rate0 && a.rateinc == b.rateinc &&
         a.hold == b.hold && a.miss == b.miss && a.dropn == b.dropn && a.dropwin == b.dropwin &&
         a.window == b.window && a.datahost == b.datahost && a.api == b.api &&
         a.noPause == b.noPause && a.tier == b.tier;
}

// Two results match when both succeeded with equal options, or both failed with the same status
// and the exact same stderr text.
bool sameResult(const std::expected<Options, ParseExit>& a,
                const std::expected<Options, ParseExit>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (a) return sameOptions(*a, *b);
  return a.error().status == b.error().status && a.error().stderrText == b.error().stderrText;
}

// The name of an option word ("-x", "--x", "-x=v"), empty when the word is no option word.
std::string_view nameOf(std::string_view w) {
  // For example, "--cap=5" loses two dashes to give "cap=5", and the search for '=' starts at
  // index 1, so the name is "cap". Because of that start, "-=x" yields "=x". A lone "-", or a word
  // not starting with '-', yields an empty name.
  if (w.size() < 2 || w[0] != '-') return {};
  w.remove_prefix(w[1] == '-' ? 2 : 1);
  return w.substr(0, w.find('=', 1));
}

// The values given for option `name` anywhere on the line, in both spellings.
std::vector<std::string_view> valuesOf(const std::vector<std::string>& args,
                                       std::string_view name) {
  std::vector<std::string_view> out;
  // The scan starts at 1 to skip the program name. A bare "-name" takes the next word even if that
  // word looks like an option, so the list may hold more candidates than the parser read.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string_view w = args[i];
    for (const std::string_view dashes : {"-", "--"}) {
      const std::string plain = std::string(dashes) + std::string(name);
      if (w == plain && i + 1 < args.size()) out.push_back(args[i + 1]);
      if (w.starts_with(plain + "=")) out.push_back(w.substr(plain.size() + 1));
    }
  }
  return out;
}

bool anyWord(const std::vector<std::string>& args, auto pred) {
  for (size_t i = 1; i < args.size(); ++i) {
    if (pred(std::string_view(args[i]))) return true;
  }
  return false;
}

// Reproduces the parser's wording for each IntError, so that a failing candidate value can be
// matched against the reason in the message.
const char* reasonOf(IntError e) {
  return e == IntError::range ? "value out of range" : "parse error";
}

void checkError(const std::vector<std::string>& args, const ParseExit& e) {
  const std::string usage = morvo::usageText(args[0], kDefaultServer);
  // Status 0 means help: stderr is exactly the usage text, and some word must be named h or help.
  if (e.status == 0) {
    FUZZ_CHECK(e.stderrText == usage);
    FUZZ_CHECK(
        anyWord(args, [](std::string_view w) { return nameOf(w) == "h" || nameOf(w) == "help"; }));
    return;
  }
  FUZZ_CHECK(e.status == 2);
  // Each status-2 message is one line, then "\n", then the usage text. The strict size check rules
  // out an empty message.
  const std::string tail = "\n" + usage;
  FUZZ_CHECK(e.stderrText.size() > tail.size() && e.stderrText.ends_with(tail));
  const std::string_view msg =
      std::string_view(e.stderrText).substr(0, e.stderrText.size() - tail.size());

  const auto after = [&](std::string_view prefix) { return msg.substr(prefix.size()); };
  if (constexpr std::string_view p = "flag provided but not defined: -"; msg.starts_with(p)) {
    const std::string_view name = after(p);
    // An undefined flag must be a name the parser knows nothing about. It cannot be empty, a flag
    // without a value, or any option that takes a value.
    FUZZ_CHECK(!name.empty() && name != "h" && name != "help" && name != "no-pause");
    FUZZ_CHECK(!contains(kIntOptions, name) && !contains(kTextOptions, name));
    FUZZ_CHECK(anyWord(args, [&](std::string_view w) { return nameOf(w) == name; }));
  } else if (constexpr std::string_view p = "flag needs an argument: -"; msg.starts_with(p)) {
    const std::string_view name = after(p);
    FUZZ_CHECK(contains(kIntOptions, name) || contains(kTextOptions, name));
    // A missing argument can only happen on the last word, and that word must be the bare option
    // in one of its two spellings.
    const std::string_view last = args.back();
    FUZZ_CHECK(last == "-" + std::string(name) || last == "--" + std::string(name));
  } else if (constexpr std::string_view p = "invalid value "; msg.starts_with(p)) {
    constexpr std::string_view mid = "\" for flag -";
    // rfind is used because the quoted value may itself contain the separator. For example, from
    // `invalid value "12" for flag -cap: parse error`, quoted is `"12"` (both quotes included) and
    // rest is `cap: parse error`.
    const size_t forAt = msg.rfind(mid);
    FUZZ_CHECK(forAt != std::string_view::npos && forAt >= p.size());
    const std::string_view quoted = msg.substr(p.size(), forAt + 1 - p.size());
    const std::string_view rest = msg.substr(forAt + mid.size());
    const size_t colon = rest.find(": ");
    FUZZ_CHECK(colon != std::string_view::npos);
    const std::string_view name = rest.substr(0, colon);
    const std::string_view reason = rest.substr(colon + 2);
    FUZZ_CHECK(contains(kIntOptions, name));
    FUZZ_CHECK(reason == "parse error" || reason == "value out of range");
    bool found = false;
    // The message passes if any value given for that option fails to parse with the same quoted
    // form and reason. It need not be the value the parser read last.
    for (const std::string_view v : valuesOf(args, name)) {
      const auto n = morvo::parseIntLiteral(v);
      if (!n && morvo::quoteText(v) == quoted && reasonOf(n.error()) == reason) found = true;
    }
    FUZZ_CHECK(found);
  } else if (constexpr std::string_view q = "invalid boolean value "; msg.starts_with(q)) {
    constexpr std::string_view end = " for -no-pause: parse error";
    // The "+ 2" requires room for at least the two quote characters between the prefix and the
    // suffix.
    FUZZ_CHECK(msg.ends_with(end) && msg.size() >= q.size() + end.size() + 2);
    const std::string_view quoted = msg.substr(q.size(), msg.size() - q.size() - end.size());
    bool found = false;
    for (const std::string_view v : valuesOf(args, "no-pause")) {
      if (!morvo::parseBoolLiteral(v) && morvo::quoteText(v) == quoted) found = true;
    }
    FUZZ_CHECK(found);
  } else {
    // Any message not matched above must be a syntax error about a word that is really on the
    // line.
    constexpr std::string_view bad = "bad flag syntax: ";
    FUZZ_CHECK(msg.starts_with(bad));
    const std::string_view word = after(bad);
    FUZZ_CHECK(anyWord(args, [&](std::string_view w) { return w == word; }));
    FUZZ_CHECK(word.size() >= 2 && word[0] == '-' && word != "--");
    // After one or two dashes are stripped, the rest must be empty or start with '-' or '='. For
    // example, "---x" gives "-x" and "-=v" gives "=v". The word "--" itself is excluded above.
    const std::string_view name = word.substr(word[1] == '-' ? 2 : 1);
    FUZZ_CHECK(name.empty() || name[0] == '-' || name[0] == '=');
  }
}

// Signed hexadecimal, the other literal form the parser must read, in either letter case.
std::string hexLiteral(int64_t v, bool upper = false) {
  // The magnitude is taken in unsigned arithmetic so that the most negative int64 works: 0 minus
  // its bit pattern is 2^63, which has no int64 negation.
  const uint64_t mag = v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  // At most 16 hex digits are written, so 24 bytes is enough.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, mag, 16);
  std::string digits(buf, r.ptr);
  if (upper) {
    for (char& ch : digits) ch = (ch >= 'a' && ch <= 'f') ? static_cast<char>(ch - 'a' + 'A') : ch;
  }
  // For example, -255 gives "-0xff", or "-0XFF" with upper set.
  return (v < 0 ? "-" : "") + std::string(upper ? "0X" : "0x") + digits;
}

void checkRoundTrip(const std::vector<std::string>& args, const Options& o) {
  // The options are rebuilt as a line that mixes one- and two-dash spellings, separate and "="
  // values, and decimal, lowercase hex and uppercase hex. This way each form must parse back to
  // the same options. -no-pause is written either bare or as "=false".
  const std::vector<std::string> again = {
      args[0],
      "-api=" + o.api,
      "--cap",
      std::to_string(o.cap),
      "-datahost",
      o.datahost,
      "-dropn=" + hexLiteral(o.dropn),
      "--dropwin=" + std::to_string(o.dropwin),
      "-hold",
      hexLiteral(o.hold),
      "-miss=" + std::to_string(o.miss),
      o.noPause ? "-no-pause" : "-no-pause=false",
      "-rate0=" + std::to_string(o.rate0),
      "-rateinc",
      hexLiteral(o.rateinc, true),
      "--server",
      o.server,
      "-tier=" + std::to_string(o.tier),
      "-window",
      std::to_string(o.window),
  };
  const auto r = morvo::parseCommandLine(again, kDefaultServer);
  FUZZ_CHECK(r.has_value());
  FUZZ_CHECK(sameOptions(*r, o));
}

void checkClamps(const Options& o) {
  const Options c = morvo::clampOptions(o);
  // A cap outside 100..20000 is reset to 4000, not to the nearest bound. For example, 50 and 30000
  // both become 4000. rate0 below 10 becomes 10, and a negative rateinc or hold becomes 0.
  FUZZ_CHECK(c.cap >= 100 && c.cap <= 20000);
  FUZZ_CHECK(c.cap == ((o.cap >= 100 && o.cap <= 20000) ? o.cap : 4000));
  FUZZ_CHECK(c.rate0 == (o.rate0 < 10 ? 10 : o.rate0));
  FUZZ_CHECK(c.rateinc == (o.rateinc < 0 ? 0 : o.rateinc));
  FUZZ_CHECK(c.hold == (o.hold < 0 ? 0 : o.hold));
  // The four clamped fields are put back to their original values. Equality then proves the clamp
  // changed nothing else.
  Options rest = c;
  rest.cap = o.cap, rest.rate0 = o.rate0, rest.rateinc = o.rateinc, rest.hold = o.hold;
  FUZZ_CHECK(sameOptions(rest, o));
  // Clamping an already clamped result must change nothing.
  FUZZ_CHECK(sameOptions(morvo::clampOptions(c), c));
}

// Oracle for the integer reader on the forms std::from_chars also reads.
void checkIntLiteral(std::string_view s) {
  const auto got = morvo::parseIntLiteral(s);
  // Any value that parses must read back from its decimal form and from both hex forms.
  if (got) {
    FUZZ_CHECK(morvo::parseIntLiteral(std::to_string(*got)) == *got);
    FUZZ_CHECK(morvo::parseIntLiteral(hexLiteral(*got)) == *got);
    FUZZ_CHECK(morvo::parseIntLiteral(hexLiteral(*got, true)) == *got);
  }
  std::string_view digits = s;
  const bool neg = !digits.empty() && digits[0] == '-';
  // One sign is stripped. A "+" is accepted, but only "-" negates, and the "+" is never passed to
  // from_chars.
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
  int base = 10;
  // The "> 2" check keeps "0x" alone out of the hex branch, so it falls into the leading-zero
  // return below.
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.remove_prefix(2);
  } else if (digits.empty() || (digits[0] == '0' && digits.size() > 1)) {
    return;  // octal and the empty text: no oracle
  }
  if (digits.empty()) return;
  for (const char ch : digits) {
    const bool ok = (ch >= '0' && ch <= '9') ||
                    (base == 16 && ((ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F')));
    if (!ok) return;  // other characters and "_": no oracle here
  }
  // The "-" is put back because from_chars accepts a leading minus for signed types.
  const std::string text = (neg ? "-" : "") + std::string(digits);
  int64_t want = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), want, base);
  // Text beyond int64, such as "9223372036854775808", must be refused by the parser with
  // IntError::range.
  if (r.ec == std::errc::result_out_of_range) {
    FUZZ_CHECK(!got && got.error() == IntError::range);
  } else {
    // Otherwise from_chars must consume the whole text, and the parser must give exactly the same
    // value.
    FUZZ_CHECK(r.ec == std::errc() && r.ptr == text.data() + text.size());
    FUZZ_CHECK(got && *got == want);
  }
}

// "_" between digits does not change the value.
void checkUnderscores(std::string_view s) {
  const auto got = morvo::parseIntLiteral(s);
  // Only texts that parse and contain "_" are checked. Removing every underscore must leave a text
  // with the same value.
  if (!got || s.find('_') == std::string_view::npos) return;
  std::string plain;
  for (const char ch : s) {
    if (ch != '_') plain += ch;
  }
  FUZZ_CHECK(morvo::parseIntLiteral(plain) == *got);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = morvo::fuzz::asText(data, size);
  // The integer checks run on the whole input as one text, independent of how it splits into
  // words.
  checkIntLiteral(text);
  checkUnderscores(text);

  const std::vector<std::string> args = morvo::fuzz::splitWords(text);
  const auto first = morvo::parseCommandLine(args, kDefaultServer);
  // Parsing the same words twice must give identical results, errors included.
  FUZZ_CHECK(sameResult(first, morvo::parseCommandLine(args, kDefaultServer)));
  // On failure only the error checks apply. The round-trip and clamp checks need parsed options.
  if (!first) {
    checkError(args, first.error());
    return 0;
  }
  checkRoundTrip(args, *first);
  checkClamps(*first);
  return 0;
}

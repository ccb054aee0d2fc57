// The command line of the client: the thirteen options, their parser, the usage text and the
// settling of the parsed values (clamps). Everything here is pure: the parser maps the word list
// to either the parsed options or the exit status with the text for standard error, so callers
// decide how to end the process. Thread-safe: no shared state.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace morvo {

struct Options {
  std::string server;
  int64_t cap = 4000;
  int64_t rate0 = 100;
  int64_t rateinc = 40;
  int64_t hold = 8;
  int64_t miss = 3;
  int64_t dropn = 25;
  int64_t dropwin = 3;
  int64_t window = 200;
  std::string datahost;
  std::string api;
  bool noPause = false;
  int64_t tier = 0;
};

// The defaults, with `defaultServer` as the -server value.
Options defaultOptions(std::string_view defaultServer);

// How the command line ends the process instead of giving options: status 0 for a help request,
// 2 for an error, and what goes to standard error.
struct ParseExit {
  int status = 0;
  std::string stderrText;
};

// args[0] is the program name as started (it appears in the usage text); the options follow.
// Reading stops at the first word that is no option, at "-" and after "--".
std::expected<Options, ParseExit> parseCommandLine(const std::vector<std::string>& args,
                                                   std::string_view defaultServer);

// "Usage of <program>:" and two lines per option, alphabetically.
std::string usageText(std::string_view program, std::string_view defaultServer);

// Integer literal with optional sign: decimal, 0x, 0o, 0b, leading-0 octal, "_" between digits.
enum class IntError { parse, range };
std::expected<int64_t, IntError> parseIntLiteral(std::string_view s);

// The switch literals: 1 t T TRUE true True, 0 f F FALSE false False.
std::expected<bool, IntError> parseBoolLiteral(std::string_view s);

// A value in double quotes as error messages show it: printable characters (Unicode included)
// as they are, \" and \\, the C escapes for controls, \xNN for bytes that are no valid UTF-8 and
// for other ASCII controls, else \uNNNN or \UNNNNNNNN.
std::string quoteText(std::string_view s);

// True for the code points that quoteText() shows as they are.
bool isPrintableRune(char32_t r);

// The clamps: -cap outside 100..20000 becomes 4000, -rate0 at least 10, -rateinc and -hold at
// least 0. Other values stay as given.
Options clampOptions(Options o);

}  // namespace morvo

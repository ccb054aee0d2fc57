// The command line as UTF-8 words. On Windows the C runtime's argv is converted to the ANSI
// code page, which turns Chinese (and any other text outside that page) into "?"; the words are
// therefore taken from the process's UTF-16 command line there. On POSIX argv is used as is.
// Thread-safe; call it from main with main's own arguments.
#pragma once

#include <string>
#include <vector>

namespace morvo::platform {

std::vector<std::string> commandLineArgs(int argc, char** argv);

}  // namespace morvo::platform

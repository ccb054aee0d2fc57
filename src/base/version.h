// The client's version and User-Agent text, fixed at compile time for the build target.
#pragma once

#include <string>
#include <string_view>

namespace morvo {

inline constexpr std::string_view kClientVersion = "1.2.0";

// "ry-morvo/1.2.0 <os>/<arch>", the same text in the header and inside request bodies.
const std::string& userAgent();

// Default of the -server option (a build setting).
std::string_view defaultServer();

}  // namespace morvo

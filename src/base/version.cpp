/*
 * Builds the User-Agent once, on first call, from the version and the build's OS and architecture.
 */
#include "base/version.h"

namespace morvo {

const std::string& userAgent() {
  static const std::string ua =
      std::string("ry-morvo/") + std::string(kClientVersion) + " " + MORVO_OS + "/" + MORVO_ARCH;
  return ua;
}

std::string_view defaultServer() { return MORVO_DEFAULT_SERVER; }

}  // namespace morvo

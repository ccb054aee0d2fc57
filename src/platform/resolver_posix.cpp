/*
 * POSIX resolver pieces: nothing to start, and a failure's text from gai_strerror, or from errno
 * when the code is EAI_SYSTEM.
 */
#include <netdb.h>

#include <cerrno>
#include <cstring>

#include "platform/resolver.h"

namespace morvo::platform {

void startResolver() {}

std::string resolverErrorText(int rc) {
  if (rc == EAI_SYSTEM) return std::string(std::strerror(errno));
  return std::string(gai_strerror(rc));
}

}  // namespace morvo::platform

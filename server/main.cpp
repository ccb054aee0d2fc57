// ry-morvo-service: parse the options, start the service, wait for SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/process.h"
#include "server/options.h"
#include "server/service.h"

int main(int argc, char** argv) {
  using namespace morvo::svc;
  const std::string program = argc > 0 ? argv[0] : "ry-morvo-service";
  auto parsed = parseArgs(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (!parsed) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", program.c_str(), parsed.error().c_str(),
                 program.c_str());
    return 2;
  }
  if (parsed->help) {
    std::fputs(usage(program).c_str(), stdout);
    return 0;
  }

  // One connection per descriptor: take all the process may have.
  morvo::platform::raiseDescriptorLimit();
  // Block the stop signals in every thread; the main thread takes them with sigwait.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Service service(parsed->options);
  if (auto r = service.start(); !r) {
    std::fprintf(stderr, "%s: %s\n", program.c_str(), r.error().c_str());
    return 1;
  }
  std::printf("%s\n", service.readyLine().c_str());
  std::fflush(stdout);

  int sig = 0;
  while (sigwait(&stopSignals, &sig) != 0) {
  }
  EventLog(stderr).line(sig == SIGINT ? "SIGINT: shutting down" : "SIGTERM: shutting down");
  service.stop();
  std::fflush(nullptr);
  return 0;
}

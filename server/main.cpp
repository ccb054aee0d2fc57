// ry-morvo-service: parse the options, start the service, then wait for signals: SIGHUP reloads
// the certificate; the first SIGINT or SIGTERM refuses new sessions and waits (at most
// --drain-sec) for the running ones; a second one, or the last session's end, stops it.
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/text.h"
#include "platform/process.h"
#include "server/options.h"
#include "server/service.h"

namespace {

// How often a draining service looks whether its last session has ended.
constexpr long kDrainPollNs = 200'000'000;

const char* signalName(int sig) {
  switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "signal";
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace morvo::svc;
  using morvo::strprintf;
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
  // Block the signals handled here in every thread; the main thread takes them synchronously.
  sigset_t handled;
  sigemptyset(&handled);
  sigaddset(&handled, SIGINT);
  sigaddset(&handled, SIGTERM);
  sigaddset(&handled, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &handled, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Service service(parsed->options);
  if (auto r = service.start(); !r) {
    std::fprintf(stderr, "%s: %s\n", program.c_str(), r.error().c_str());
    return 1;
  }
  std::printf("%s\n", service.readyLine().c_str());
  std::fflush(stdout);

  EventLog log(stderr);
  bool draining = false;
  auto drainEnd = std::chrono::steady_clock::now();
  for (;;) {
    int sig = 0;
    if (!draining) {
      if (sigwait(&handled, &sig) != 0) continue;
    } else {
      if (service.sessionsRunning() == 0) {
        log.line("drain: no session left, stopping");
        break;
      }
      if (std::chrono::steady_clock::now() >= drainEnd) {
        log.line(strprintf("drain: %zu sessions still running after %lld s, stopping",
                           service.sessionsRunning(),
                           static_cast<long long>(parsed->options.drainTime.count())));
        break;
      }
      const timespec poll{0, kDrainPollNs};
      sig = sigtimedwait(&handled, nullptr, &poll);
      if (sig < 0) continue;
    }
    if (sig == SIGHUP) {
      if (auto r = service.reloadTls(); r) {
        log.line("SIGHUP: certificate reloaded from " + parsed->options.tlsCert);
      } else {
        log.line("SIGHUP: reload failed, keeping the current certificate: " + r.error());
      }
      continue;
    }
    if (draining) {
      log.line(std::string(signalName(sig)) + " again: stopping now");
      break;
    }
    log.line(std::string(signalName(sig)) + ": shutting down");
    draining = true;
    drainEnd = std::chrono::steady_clock::now() + parsed->options.drainTime;
    const std::size_t running = service.beginDrain();
    log.line(strprintf("drain: new sessions refused; waiting up to %lld s for %zu running",
                       static_cast<long long>(parsed->options.drainTime.count()), running));
  }
  service.stop();
  std::fflush(nullptr);
  return 0;
}

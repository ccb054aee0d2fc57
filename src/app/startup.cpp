/*
 * Runs start-up in a fixed order. First come run-state init and the descriptor limit. Next,
 * parsing ends the process on a help request or an error. The clamped options are then written
 * into the run state and the banner is printed. Last, -server becomes the base URL and host.
 * settleOptions and bannerText take the terminal flag, the time and the options as parameters, so
 * tests need no console.
 */
#include "app/startup.h"

#include "app/exit.h"
#include "app/server_address.h"
#include "base/checked.h"
#include "base/text.h"
#include "base/version.h"
#include "platform/console.h"
#include "platform/process.h"
#include "run/console.h"

namespace morvo {

// satMul keeps an absurd -dropwin from wrapping; -dropwin 3 gives 3,000,000,000 ns.
int64_t dropWindowNs(int64_t dropwinSec) { return satMul(dropwinSec, 1'000'000'000); }

Options settleOptions(RunState& rs, const Options& parsed, bool stdoutIsTerminal, TimePoint now) {
  // Pausing at exit needs a terminal on stdout; -noPause turns it off even there.
  rs.pauseOnExit = stdoutIsTerminal && !parsed.noPause;
  const Options o = clampOptions(parsed);
  rs.settings = Settings{o.cap, o.miss, o.dropn, o.dropwin};
  // Both counters get the same window, built from the clamped -dropwin.
  rs.brokenWin = std::make_unique<winCounter>(dropWindowNs(o.dropwin));
  rs.failWin = std::make_unique<winCounter>(dropWindowNs(o.dropwin));
  rs.startedAt = now;
  return o;
}

std::string bannerText(const Options& o) {
  const std::string equals(46, '=');
  const std::string dashes(46, '-');
  std::string b;
  b += equals + "\n";
  b += strprintf(" CGNAT 会话数在线测试 · 客户端 v%s\n", std::string(kClientVersion).c_str());
  b += equals + "\n";
  b += " 服务器    " + o.server + "\n";
  b += strprintf(" 加压方式  自动提速：%lld 条/秒 起步，每秒 +%lld，最高到 %lld 条\n",
                 static_cast<long long>(o.rate0), static_cast<long long>(o.rateinc),
                 static_cast<long long>(o.cap));
  b += " 停止条件  一旦发现「已建立的连接被成批掐断」就立即停止（这就是上限）\n";
  b += " 提示      随时按 Ctrl+C 可立即中止并释放全部连接\n";
  b += dashes + "\n";
  return b;
}

Options startUp(RunState& rs, const std::vector<std::string>& args) {
  init(rs);
  platform::raiseDescriptorLimit();

  auto parsed = parseCommandLine(args, defaultServer());
  if (!parsed) {
    platform::writeStderr(parsed.error().stderrText);
    exitProcess(parsed.error().status);
  }
  const Options o = settleOptions(rs, *parsed, isTerminal(), timeNow());

  // Printed before the -server check below, so a malformed address is reported after the banner.
  out(bannerText(o));

  const auto addr = normalizeServer(o.server);
  if (!addr) fatalExit(rs, " ✗ --server 格式不正确\n", 2);
  rs.baseURL = addr->baseURL;
  rs.serverHost = addr->host;
  return o;
}

}  // namespace morvo

#include "service/session.h"

#include "base/clock.h"
#include "base/text.h"
#include "base/version.h"
#include "run/console.h"
#include "service/api.h"

namespace morvo {

JSONObject sessionRequest(const RunState& rs) {
  return JSONObject{{"browserUa", userAgent()}, {"tier", rs.settings.cap}};
}

std::expected<startResp, std::string> obtainSession(const RunState& rs) {
  const JSONObject req = sessionRequest(rs);
  auto answer = api(rs, "/start", &req);
  if (!answer) return std::unexpected(" ✗ 无法申请测试会话： " + answer.error() + "\n");
  if (auto reason = refusalReason(*answer)) {
    return std::unexpected(" ✗ 服务器拒绝： " + *reason + "\n");
  }
  startResp s = fillSession(*answer);
  // Without at least one port in 1..65535 every dial would fail and the run would report a
  // carrier limit that does not exist.
  if (auto problem = portRangeProblem(s)) return std::unexpected(std::move(*problem));
  return s;
}

StepResult startSession(RunState& rs) {
  auto s = obtainSession(rs);
  if (!s) return std::unexpected(std::move(s.error()));
  rs.session = std::move(*s);
  rs.lastServerOK.store(wallNowSec());
  return {};
}

}  // namespace morvo

#include "control/run_sequence.h"

#include <string>

#include "engine/data_address.h"
#include "platform/process.h"
#include "service/api.h"
#include "service/session.h"

namespace morvo {

void runProgram(RunState& rs, const std::vector<std::string>& args) {
  (void)args;
  // Options, banner and server address (startUp) come first: they fill baseURL, serverHost and
  // settings, and give the -api and -datahost texts used below.
  const std::string apiOption;
  const std::string datahostOption;

  discoverAPI(rs, apiOption);
  startSession(rs);
  resolveDataPlane(rs, datahostOption);

  // The connection engine continues from here; until then the run ends after the data-plane line.
  platform::exitNow(0);
}

}  // namespace morvo

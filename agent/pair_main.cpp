// lumora-pair: pairs the local agent with a broker from the command line.
//
//   echo "$PAIRING_KEY" | lumora-pair --broker URL [--label TEXT]
//
// The pairing key is read from standard input so it never appears on a
// command line. Settings (state directory, agent id, admin credentials,
// keychain service) come from the same environment variables as the
// agent's. When the agent is running, the pairing goes through its pairing
// endpoint, so the agent takes it up at once and nothing it holds in memory
// overwrites it; when it is not, the tool claims the key itself and stores
// the pairing for the agent's next start (pair_tool.h).
#include <iostream>
#include <string>

#include "agent/cloud/agent_identity.h"
#include "agent/cloud/pair_tool.h"
#include "agent/base/fs.h"
#include "agent/base/settings.h"
#include "agent/base/state_dir.h"

namespace lumora {
namespace {

int pair(int argc, char** argv) {
  PairToolRequest request;
  for (int i = 1; i < argc; i += 2) {
    std::string name = argv[i];
    if (i + 1 >= argc || (name != "--broker" && name != "--label")) {
      std::cerr << "lumora-pair: unknown option " << name << "\n";
      return 2;
    }
    (name == "--broker" ? request.broker_url : request.label) = argv[i + 1];
  }
  Settings settings = load_settings(process_env(), program_dir(), host_name(), home_dir());
  ensure_state_dirs(settings.STATE_DIR);
  settings.LOCAL_AGENT_INSTANCE_ID = load_or_create_agent_instance_id(settings);
  std::getline(std::cin, request.key);
  return run_pair_tool(settings, request, make_http_sender(), std::cout, std::cerr);
}

}  // namespace
}  // namespace lumora

int main(int argc, char** argv) {
  try {
    return lumora::pair(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "lumora-pair: " << e.what() << "\n";
    return 1;
  }
}

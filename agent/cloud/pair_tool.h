// What lumora-pair does, as a function that tests call with a scripted
// network.
//
// The running agent keeps the pairing in memory and writes it back at its
// next session refresh, so a pairing file written beside it would be
// undone. The tool therefore pairs through the agent's own pairing
// endpoint (POST /api/agent/pair on 127.0.0.1) whenever the agent answers
// there, with the agent's credentials from the environment they share
// (ADMIN_USER and ADMIN_PASSWORD in basic mode; in firebase mode the
// endpoint is open to loopback callers). Only when nothing listens on the
// agent's port does it claim the key with the broker itself and store the
// pairing, with the same steps as the endpoint. Any other failure to reach
// the agent (a time-out, an error answer) stores nothing.
#pragma once

#include <ostream>
#include <string>

#include "agent/cloud/http_client.h"
#include "agent/base/settings.h"

namespace lumora {

inline constexpr int kAgentApiPort = 8787;

struct PairToolRequest {
  std::string key;         // the pairing key, "id.token"
  std::string broker_url;  // --broker; "" uses PAIRING_BROKER_BASE_URL
  std::string label;       // --label; may be ""
  int agent_port = kAgentApiPort;
};

// Exit status: 0 paired, 1 refused or failed, 2 bad input. Messages go to
// `out` and `err`; the key and tokens never do.
int run_pair_tool(const Settings& settings, const PairToolRequest& request, const HttpSender& sender,
                  std::ostream& out, std::ostream& err);

}  // namespace lumora

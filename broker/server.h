// The reference broker's HTTP side: the pairing claim, the device session
// and the device endpoints the agent uses, with error answers of the form
// {"detail": "..."}.
//
// Authentication: "Device <device token>" or "DeviceSession <session
// token>"; a revoked device, an unknown token, an expired session and a
// request whose X-Agent-Instance-Id differs from the paired installation
// are refused with 401/403 and the texts the agent recognises.
#pragma once

#include <string>

#include "broker/json_limits.h"
#include "broker/store.h"

namespace lumora::broker {

class Router;

struct BrokerOptions {
  double session_ttl_seconds = 900;
  // The address handed to agents in the claim answer ("" leaves it out, so
  // the agent keeps the address it claimed with).
  std::string public_base_url;
  // Uploaded catalogs inflating beyond this are refused (413).
  size_t max_inflated_catalog_bytes = kMaxInflatedCatalogBytes;
};

// Registers every route on `server`, and a pre-routing handler that refuses
// compressed and chunked request bodies from their headers (a handler set
// later replaces it). Handlers authenticate before they read a body; JSON
// bodies are read up to kMaxJsonBodyBytes, catalogs as they arrive up to
// kMaxBodyBytes. `store` must outlive the server.
void register_broker_routes(Router& server, BrokerStore& store, BrokerOptions options);

}  // namespace lumora::broker

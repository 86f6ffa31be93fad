// The service's ApiBackend: forwards each handler operation to the one
// CatalogAgent, its remote sync facade, the identity functions and the
// broker credential store.
#pragma once

#include <memory>

#include "agent/http/api_backend.h"

namespace lumora {
class CatalogAgent;
struct Settings;
}  // namespace lumora

namespace lumora::http {

// `settings` and `agent` must outlive the backend.
std::unique_ptr<ApiBackend> make_agent_backend(const Settings& settings, CatalogAgent& agent);

}  // namespace lumora::http

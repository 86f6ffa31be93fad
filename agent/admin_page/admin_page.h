// The admin web page served at "/".
//
// One self-contained HTML document (style sheet and script inline), embedded
// into the program at build time from agent/admin_page/admin_page.html and
// sent unchanged on every request. The document never varies with settings:
// the deployment's addresses reach the page through /auth-config instead
// (see add_admin_page_addresses).
#pragma once

#include <string>
#include <string_view>

#include "agent/base/json.h"

namespace lumora {

struct Settings;

// The document, byte for byte as in admin_page.html. Valid for the life of
// the process.
std::string_view admin_page_html();

// The connectivity-check address the page probes when CONNECTIVITY_CHECK_URL
// is not set: a public endpoint answering 204 with an empty body.
inline constexpr const char* kDefaultInternetWatchUrl = "https://www.gstatic.com/generate_204";

// Adds the members the page reads from the /auth-config answer:
//   "onlineAdminUrl"   the hosted admin page (ONLINE_ADMIN_URL, with "/")
//   "internetWatchUrl" the connectivity check (CONNECTIVITY_CHECK_URL, or
//                      kDefaultInternetWatchUrl when unset)
// Members already present are overwritten; nothing else is touched.
void add_admin_page_addresses(Json& auth_config, const Settings& settings);

}  // namespace lumora

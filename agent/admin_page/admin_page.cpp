/*
 * Exposes the embedded page as a view over a byte array defined elsewhere, so nothing is copied,
 * and writes the deployment's two addresses into the auth configuration.
 */
#include "agent/admin_page/admin_page.h"

#include <cstddef>

#include "agent/base/settings.h"

namespace lumora {

namespace detail {
extern const char kAdminPageBytes[];
extern const std::size_t kAdminPageSize;
}  // namespace detail

std::string_view admin_page_html() {
  return std::string_view(detail::kAdminPageBytes, detail::kAdminPageSize);
}

void add_admin_page_addresses(Json& auth_config, const Settings& settings) {
  std::string admin = settings.ONLINE_ADMIN_URL;
  if (!admin.empty() && admin.back() != '/') admin += '/';
  auth_config["onlineAdminUrl"] = admin;
  auth_config["internetWatchUrl"] =
      settings.CONNECTIVITY_CHECK_URL.empty() ? std::string(kDefaultInternetWatchUrl)
                                              : settings.CONNECTIVITY_CHECK_URL;
}

}  // namespace lumora

/*
 * Compares the embedded page with its source on disk, then runs two settings combinations through
 * add_admin_page_addresses. The first test finds the source through LUMORA_SOURCE_DIR or, without
 * it, from a working directory at the source root.
 */
#include "agent/admin_page/admin_page.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "agent/base/settings.h"

namespace lumora {
namespace {

std::string read_source_page() {
  const char* root = std::getenv("LUMORA_SOURCE_DIR");
  std::string dir = root ? root : ".";
  std::ifstream in(dir + "/agent/admin_page/admin_page.html", std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(AdminPage, EmbedsTheDocumentByteForByte) {
  std::string source = read_source_page();
  // A page that cannot be opened reads as an empty string, so a wrong directory stops the test
  // here.
  ASSERT_FALSE(source.empty());
  EXPECT_EQ(admin_page_html(), source);
  // The terminating zero of the array is not part of the document.
  EXPECT_EQ(admin_page_html().find('\0'), std::string_view::npos);
}

TEST(AdminPage, AddressesComeFromSettings) {
  struct Case {
    std::string online_admin;
    std::string connectivity;
    std::string want_admin;
    std::string want_watch;
  };
  // The first row covers the added slash and the fallback address, the second a slash already
  // present and an explicit address.
  const Case cases[] = {
      {"https://admin.example.test", "", "https://admin.example.test/", kDefaultInternetWatchUrl},
      {"https://admin.example.test/", "http://127.0.0.1:9/ping", "https://admin.example.test/",
       "http://127.0.0.1:9/ping"},
  };
  for (const Case& c : cases) {
    Settings settings;
    settings.ONLINE_ADMIN_URL = c.online_admin;
    settings.CONNECTIVITY_CHECK_URL = c.connectivity;
    Json config = Json::object();
    // Set beforehand to show that unrelated members survive the call.
    config["mode"] = "basic";
    add_admin_page_addresses(config, settings);
    EXPECT_EQ(config["mode"], "basic");
    EXPECT_EQ(config["onlineAdminUrl"], c.want_admin);
    EXPECT_EQ(config["internetWatchUrl"], c.want_watch);
  }
}

}  // namespace
}  // namespace lumora

// Search and folder browsing of the local API against the real agent
// process, with drives scanned from real tmpfs volumes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "agent/base/json.h"
#include "tests/agent/agent_process.h"
#include "tests/http/broker_process.h"
#include "tests/http/http_support.h"
#include "tests/support/volumes.h"

namespace lumora::testing {
namespace {

const std::string kPassword = "search-pw";

HeaderList admin() { return {{"Authorization", basic_auth("admin", kPassword)}}; }

std::string url_encode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

Answer search(const std::string& query, const std::string& more = "") {
  return call("GET", "/api/search?q=" + url_encode(query) + more, admin());
}

// Waits until a search answers with `count` results (the index follows the
// store on its own thread).
Json search_until(const std::string& query, size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  Answer a;
  while (std::chrono::steady_clock::now() < deadline) {
    a = search(query);
    if (a.status == 200 && a.json()["results"].size() == count && !a.json()["indexing"].get<bool>()) {
      return a.json();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << "no " << count << " results for " << query << " within 60 s: " << a.status << " " << a.body;
  return Json::object();
}

class CatalogApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!VolumeSandbox::unavailable_reason().empty()) GTEST_SKIP() << VolumeSandbox::unavailable_reason();
    start_agent();
  }
  void start_agent() {
    agent_ = std::make_unique<AgentProcess>(std::map<std::string, std::string>{
        {"CATALOG_AGENT_DATA_DIR", state_.path},
        {"CATALOG_ADMIN_PASSWORD", kPassword},
        {"SCAN_ON_SHUTDOWN", "0"},
    });
    ASSERT_TRUE(agent_->start()) << agent_->log();
  }

  TempDir state_;
  std::unique_ptr<AgentProcess> agent_;
};

TEST_F(CatalogApiTest, SearchAndBrowseScannedDrivesMountedOrNot) {
  TempDir pki;
  BrokerProcess broker(pki);
  VolumeSandbox volumes;
  const std::string volume = volumes.mount_volume("Shoot A");
  write_test_file(volume + "/A003/A003C012_220815_R1AB.mov", 5000);
  write_test_file(volume + "/A003/A003C013_220815_R1AB.mov", 3000);
  write_test_file(volume + "/Été/ÉTÉ <b>plage<i>.mxf", 100);
  Json pair = {{"pairingKey", broker.mint("owner-1")}, {"brokerBaseUrl", broker.url()}};
  ASSERT_EQ(call("POST", "/api/agent/pair", admin(), pair.dump()).status, 200) << agent_->log();
  Answer created = call("POST", "/api/drives", admin(), Json{{"projectName", "Feature"}, {"volumePath", volume}}.dump());
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string slug = created.json()["drive"]["slug"];

  Json found = search_until("c012", 1);
  ASSERT_EQ(found["results"].size(), 1u);
  const Json& hit = found["results"][0];
  EXPECT_EQ(hit["slug"], slug);
  EXPECT_EQ(hit["projectName"], "Feature");
  EXPECT_EQ(hit["volumeName"], "Shoot A");
  EXPECT_EQ(hit["volumePath"], volume);
  EXPECT_EQ(hit["isMounted"], true);
  EXPECT_EQ(hit["path"], "/A003/A003C012_220815_R1AB.mov");
  EXPECT_EQ(hit["kind"], "file");
  EXPECT_EQ(hit["sizeBytes"], 5000);
  EXPECT_EQ(found["total"], 1);
  EXPECT_EQ(found["totalCapped"], false);
  EXPECT_TRUE(found["tookMs"].is_number());
  EXPECT_EQ(search("été <B>").json()["results"][0]["name"], "ÉTÉ <b>plage<i>.mxf");
  EXPECT_EQ(search("220815", "&kind=folder").json()["results"].size(), 0u);
  EXPECT_EQ(search("220815", "&limit=1").json()["results"].size(), 1u);
  EXPECT_EQ(search("220815", "&limit=1").json()["total"], 2);
  EXPECT_EQ(search("A0", "&drive=" + slug).json()["results"].size(), 3u);

  struct Refusal {
    std::string target;
    int status;
    std::string detail;  // part of the answer's text
  };
  const std::vector<Refusal> refusals = {
      {"/api/search?q=", 422, "Enter the text to search for"},
      {"/api/search?q=%20%20", 422, "Enter the text to search for"},
      {"/api/search?q=" + std::string(201, 'x'), 422, "at most 200 characters"},
      {"/api/search?q=abc%00def", 422, "may not contain a NUL"},
      {"/api/search?q=a%00", 422, "may not contain a NUL"},
      {"/api/search?q=abc&limit=0", 422, "from 1 to 200"},
      {"/api/search?q=abc&kind=link", 422, "'file', 'folder' or 'clip'"},
      {"/api/search?q=abc&drive=no-such-drive", 404, "Drive not found"},
      {"/api/drives/no-such-drive/tree", 404, "Drive not found"},
      {"/api/drives/" + slug + "/tree?path=/A004", 404, "holds no folder /A004"},
      {"/api/drives/" + slug + "/tree?path=/A003/A003C013_220815_R1AB.mov", 404, "is a file"},
      {"/api/drives/" + slug + "/tree?sort=date", 422, "'catalog', 'name' or 'size'"},
  };
  for (const Refusal& r : refusals) {
    Answer a = call("GET", r.target, admin());
    EXPECT_EQ(a.status, r.status) << r.target << " " << a.body;
    EXPECT_NE(a.body.find(r.detail), std::string::npos) << r.target << " " << a.body;
  }
  EXPECT_EQ(call("GET", "/api/search?q=abc").status, 401);
  EXPECT_EQ(call("GET", "/api/drives/" + slug + "/tree").status, 401);

  volumes.eject_volume("Shoot A");
  EXPECT_EQ(search("C012").json()["results"][0]["isMounted"], false);
  Answer tree = call("GET", "/api/drives/" + slug + "/tree?path=" + url_encode("/A003") + "&sort=size", admin());
  ASSERT_EQ(tree.status, 200) << tree.body;
  Json t = tree.json();
  EXPECT_EQ(t["isMounted"], false);
  EXPECT_EQ(t["path"], "/A003");
  EXPECT_EQ(t["sizeBytes"], 8000);
  EXPECT_EQ(t["fileCount"], 2);
  EXPECT_EQ(t["childCount"], 2);
  EXPECT_EQ(t["children"][0]["name"], "A003C012_220815_R1AB.mov");
  EXPECT_EQ(t["children"][1]["sizeBytes"], 3000);
  Json root = call("GET", "/api/drives/" + slug + "/tree", admin()).json();
  EXPECT_EQ(root["path"], "/");
  EXPECT_EQ(root["fileCount"], 3);
  EXPECT_EQ(root["folderCount"], 2);
  EXPECT_EQ(root["children"][0]["fileCount"], 2);

  // The terminal's way: the same results, read from the index directly.
  std::string out;
  const std::string find = std::string(std::getenv("LUMORA_BINARY_DIR")) + "/agent/lumora-find";
  ASSERT_EQ(shell("CATALOG_AGENT_DATA_DIR=" + state_.path + " " + find + " --json C012", &out), 0) << out;
  EXPECT_EQ(parse_json(out)["results"], search("C012").json()["results"]);
  ASSERT_EQ(shell("CATALOG_AGENT_DATA_DIR=" + state_.path + " " + find + " 'a003c013 '", &out), 0) << out;
  EXPECT_NE(out.find("Feature \xe2\x80\x94 Shoot A (" + slug + ", offline)\n  /A003/A003C013_220815_R1AB.mov  3.00 KB\n"),
            std::string::npos) << out;
  EXPECT_EQ(shell("CATALOG_AGENT_DATA_DIR=" + state_.path + " " + find + " zzzz", &out), 1) << out;

  // Lost while the agent is stopped: rebuilt at start, same answers.
  const Json before = search("220815").json()["results"];
  ASSERT_EQ(agent_->stop(SIGTERM), 0);
  std::filesystem::remove(state_.file("catalog_index.sqlite3"));
  start_agent();
  EXPECT_EQ(search_until("220815", 2)["results"], before);

  ASSERT_EQ(call("DELETE", "/api/drives/" + slug, admin()).status, 200);
  search_until("220815", 0);
}

}  // namespace
}  // namespace lumora::testing

// The local API in basic mode, against the real agent process: the
// authentication layer, CORS, the request guards, pairing with the reference
// broker over HTTPS, and the drive endpoints on a real tmpfs volume.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "agent/base/fs.h"
#include "agent/base/json.h"
#include "agent/base/text.h"
#include "tests/agent/agent_process.h"
#include "tests/http/broker_process.h"
#include "tests/http/http_support.h"
#include "tests/support/volumes.h"

namespace lumora::testing {
namespace {

// The colon matters: Basic credentials split at the first colon, so "admin:pw:with-colon" has to
// be read as user admin with the password pw:with-colon.
const std::string kPassword = "pw:with-colon";
const std::string kSignInText =
    "This local agent is not paired for cloud sync. Reconnect this device from Settings.";

HeaderList admin() { return {{"Authorization", basic_auth("admin", kPassword)}}; }

// Gives each test a new agent process on an empty data directory, so no pairing, setting or cached
// volume carries over from one test to the next.
class BasicModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a failed ASSERT in SetUp also keeps the test body from running, so the tests can
    // rely on a started agent.
    if (!VolumeSandbox::unavailable_reason().empty()) GTEST_SKIP() << VolumeSandbox::unavailable_reason();
    agent_ = std::make_unique<AgentProcess>(std::map<std::string, std::string>{
        {"CATALOG_AGENT_DATA_DIR", state_.path},
        {"CATALOG_ADMIN_PASSWORD", kPassword},
        {"CATALOG_AGENT_ID", "studio-mac"},
        {"ADMIN_ALLOWED_ORIGINS", "https://admin.example.test, http://127.0.0.1:8787,http://localhost:8787"},
        {"SCAN_ON_SHUTDOWN", "0"},
    });
    ASSERT_TRUE(agent_->start()) << agent_->log();
  }

  // Declared before agent_, and so destroyed after it: the data directory outlives the process
  // that uses it.
  TempDir state_;
  std::unique_ptr<AgentProcess> agent_;
};

// Walks the order in which a request is judged. The table covers simple requests; the cases after
// it need a special peer address, a preflight or a body of a certain type or size.
TEST_F(BasicModeTest, DecisionTableAndGuards) {
  struct Case {
    std::string method, path;
    HeaderList headers;
    std::string body;
    int status;
    std::string detail;
  };
  // An empty detail means that the answer carries none. The row with the "BASIC" scheme cuts the
  // six characters of "Basic " off the valid header and puts capitals in their place, so it shows
  // that the scheme's case does not matter. The rows for /healthz and cache-sync carry no
  // credentials, yet a foreign Host or Origin still gets them a 403.
  std::vector<Case> cases = {
      {"GET", "/healthz", {}, "", 200, ""},
      {"GET", "/", {}, "", 401, "Authentication required"},
      {"GET", "/auth-config", {}, "", 401, "Authentication required"},
      {"GET", "/api/session", {}, "", 401, "Authentication required"},
      {"GET", "/api/drives", {{"Authorization", basic_auth("admin", "wrong")}}, "", 401, "Authentication required"},
      {"GET", "/api/drives", {{"Authorization", "Basic %%%"}}, "", 401, "Authentication required"},
      {"GET", "/api/drives", {{"Authorization", "BASIC " + basic_auth("admin", kPassword).substr(6)}}, "", 200, ""},
      {"GET", "/nowhere", admin(), "", 404, "Not Found"},
      {"POST", "/api/mounted-volumes/cache-sync", {}, "{}", 200, ""},
      {"POST", "/api/mounted-volumes/cache-sync", {{"Origin", "https://evil.example"}}, "{}", 403,
       "Requests from this web origin are not accepted on this path."},
      {"GET", "/healthz", {{"Host", "evil.example:8787"}}, "", 403,
       "Host header must name this agent's loopback address."},
      {"GET", "/healthz", {{"Host", "localhost:8787"}}, "", 200, ""},
  };
  for (const auto& c : cases) {
    Answer a = call(c.method, c.path, c.headers, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(a.detail(), c.detail) << c.method << " " << c.path;
    // The challenge is what makes a browser ask for a user name and password, so it has to come
    // with the refusals for wrong and malformed credentials too.
    if (c.status == 401) {
      EXPECT_EQ(a.header("www-authenticate"), "Basic realm=\"Lumora Admin\"");
    }
  }
  // The page and auth-config with credentials; no session cookie in basic
  // mode.
  Answer page = call("GET", "/", admin());
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.header("content-type").find("text/html"), std::string::npos);
  EXPECT_EQ(page.header("set-cookie"), "");
  Answer config = call("GET", "/auth-config", admin());
  EXPECT_EQ(config.json()["mode"], "basic");
  EXPECT_FALSE(config.json().contains("firebaseWebConfig"));
  EXPECT_EQ(config.header("cache-control"), "no-store");

  // Private-network preflight without credentials.
  Answer pre = call("OPTIONS", "/api/drives",
                    {{"Origin", "https://admin.example.test"}, {"Access-Control-Request-Method", "GET"},
                     {"Access-Control-Request-Private-Network", "true"}});
  // Browsers send a preflight without credentials, so a 401 here would block the real request
  // before it could be made.
  EXPECT_EQ(pre.status, 200);
  EXPECT_EQ(pre.header("access-control-allow-private-network"), "true");
  EXPECT_EQ(pre.header("access-control-allow-origin"), "https://admin.example.test");

  // A peer that is not loopback.
  ASSERT_EQ(shell("ip addr add 10.77.0.1/32 dev lo"), 0);
  Answer remote = raw_request("POST", "/api/mounted-volumes/cache-sync",
                              {{"Host", "127.0.0.1:8787"}, {"Content-Type", "application/json"}}, "{}",
                              "10.77.0.1");
  // The Host header names loopback, so the Host guard is satisfied; the detail below shows that
  // the peer's address caused the refusal.
  EXPECT_EQ(remote.status, 403);
  EXPECT_EQ(remote.detail(), "Loopback access required.");

  // JSON bodies only as application/json; oversized bodies refused.
  Answer form = call("POST", "/api/mounted-volumes/cache-sync", {}, "volumes=", "application/x-www-form-urlencoded");
  EXPECT_EQ(form.status, 422);
  Answer text = call("PATCH", "/api/settings", admin(), R"({"scanIntervalMinutes": 30})", "text/plain");
  EXPECT_EQ(text.status, 422);
  // Still 20, the value before the refused PATCH: the 30 in the text/plain body was not stored.
  EXPECT_EQ(call("GET", "/api/settings", admin()).json()["scanIntervalMinutes"], 20);
  // 129 MiB of blanks. They are no valid JSON either, so a 413 instead of a 422 shows that the
  // size was judged first. The import below takes a body of the same size and fails later, at the
  // parsing.
  Answer big = call("PATCH", "/api/settings", admin(), std::string(129u << 20, ' '));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.detail(), "Request body is too large.");
  // A backup import may be larger (1 GiB), and no more: decided from the
  // stated length, before any of the body is sent.
  const std::string import_head = "POST /api/drives/import HTTP/1.1\r\nHost: 127.0.0.1:8787\r\n"
                                  "Authorization: " + basic_auth("admin", kPassword) +
                                  "\r\nContent-Type: application/json\r\nContent-Length: ";
  // One byte over the limit: 1,073,741,825 is stated, and nothing follows the headers.
  Answer too_big = parse_answer(exchange(import_head + std::to_string((1u << 30) + 1) + "\r\n\r\n"));
  EXPECT_EQ(too_big.status, 413);
  Answer within = call("POST", "/api/drives/import", admin(), std::string(129u << 20, ' '));
  EXPECT_EQ(within.status, 422) << within.body;  // read, and refused as no JSON
}

// Sends each origin through a request with credentials, one without and a preflight, since the
// CORS headers have to be right on refusals as well as on successes.
TEST_F(BasicModeTest, Cors) {
  struct Case {
    std::string origin;
    bool allowed;
  } cases[] = {{"https://admin.example.test", true},
               {"http://localhost:8787", true},
               {"https://other.example", false},  // no pattern in basic mode
               {"http://localhost:5173", false}};
  for (const auto& c : cases) {
    // An origin that is not allowed still gets its 200 here. The server merely leaves the
    // allow-origin header out, and the browser then keeps the answer from the page.
    Answer a = call("GET", "/api/drives", {{"Origin", c.origin}, admin()[0]});
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header("access-control-allow-origin"), c.allowed ? c.origin : "") << c.origin;
    EXPECT_EQ(a.header("access-control-allow-credentials"), "");
    Answer refused = call("GET", "/api/drives", {{"Origin", c.origin}});
    EXPECT_EQ(refused.status, 401);
    // Without this header on the 401, a page of an allowed origin could not read the status and
    // would see a bare network error.
    EXPECT_EQ(refused.header("access-control-allow-origin"), c.allowed ? c.origin : "") << c.origin;
    Answer pre = call("OPTIONS", "/api/drives/x", {{"Origin", c.origin}, {"Access-Control-Request-Method", "DELETE"},
                                                   {"Access-Control-Request-Headers", "authorization"}});
    // The preflight is where a foreign origin gets an error status, unlike the plain GET above.
    EXPECT_EQ(pre.status, c.allowed ? 200 : 400) << c.origin;
    if (c.allowed) {
      EXPECT_EQ(pre.header("access-control-allow-headers"), "authorization");
    }
  }
}

// Before pairing, creating, scanning and deleting a drive are refused, while reads and the local
// settings go on working.
TEST_F(BasicModeTest, NotPairedRefusesChangesOnly) {
  Answer create = call("POST", "/api/drives", admin(), R"({"projectName":"A","volumePath":"/Volumes/X"})");
  EXPECT_EQ(create.status, 409);
  EXPECT_EQ(create.detail(), kSignInText);
  // No drive "abc" exists, yet the answer is about pairing: that check comes before the lookup.
  // The backup read of the same slug below gets as far as the lookup and answers "Drive not
  // found".
  EXPECT_EQ(call("POST", "/api/drives/abc/scan", admin()).detail(), kSignInText);
  EXPECT_EQ(call("DELETE", "/api/drives/abc", admin()).status, 409);
  EXPECT_EQ(call("GET", "/api/drives", admin()).json(), Json({{"drives", Json::array()}}));
  EXPECT_EQ(call("GET", "/api/drives/abc/backup", admin()).detail(), "Drive not found");
  // Settings stay available, with their bounds.
  EXPECT_EQ(call("PATCH", "/api/settings", admin(), R"({"scanIntervalMinutes": 4})").status, 422);
  // The accepted range is 5 to 1440 minutes: 4 and 1441 lie just outside it, and the two calls
  // below use its ends.
  EXPECT_EQ(call("PATCH", "/api/settings", admin(), R"({"scanIntervalMinutes": 1441})").status, 422);
  Answer five = call("PATCH", "/api/settings", admin(), R"({"scanIntervalMinutes": 5})");
  EXPECT_EQ(five.status, 200);
  EXPECT_EQ(five.json()["scanIntervalMinutes"], 5);
  EXPECT_EQ(call("PATCH", "/api/settings", admin(), R"({"scanIntervalMinutes": 1440})").status, 200);
  // Validation comes before the ready check.
  Answer bad = call("POST", "/api/drives", admin(), R"({"projectName":"A","volumePath":"/"})");
  // The agent is unpaired here too, so a 409 would mean that the pairing check had run before the
  // path was validated.
  EXPECT_EQ(bad.status, 422);
  ASSERT_TRUE(bad.json()["detail"].is_array());
  EXPECT_EQ(bad.json()["detail"][0]["loc"], Json::array({"body", "volumePath"}));
}

// One long run, because each stage needs the one before: refused keys while the agent has no
// owner, a real pairing, link requests that contradict it, then the life of one drive from
// creation to deletion.
TEST_F(BasicModeTest, PairThenManageDrives) {
  TempDir pki;
  // The broker keeps a reference to the directory, so pki has to be declared first and outlive it.
  BrokerProcess broker(pki);
  VolumeSandbox volumes;
  std::string volume = volumes.mount_volume("Shoot A");
  make_test_dirs(volume + "/dailies");
  write_test_file(volume + "/dailies/clip.bin", 5000);
  // The accented letter and the quotes need correct encoding and escaping in JSON, which the
  // export and import further down put to the test.
  write_test_file(volume + "/dailies/Plan \xC3\xA9 \"2\".mov", 7000);

  // Pairing refusals first.
  Answer no_url = call("POST", "/api/agent/pair", admin(), R"({"pairingKey":"abcdef.123456"})");
  EXPECT_EQ(no_url.status, 400);
  EXPECT_EQ(no_url.detail(), "Pairing broker URL is not configured.");
  Json body = {{"pairingKey", "no-dot-in-this-key"}, {"brokerBaseUrl", broker.url()}};
  Answer invalid = call("POST", "/api/agent/pair", admin(), body.dump());
  EXPECT_EQ(invalid.status, 400);
  EXPECT_EQ(invalid.detail(), "Pairing key is invalid. Generate a new key and try again.");
  // This key has its dot but just nine characters, and it ends in a 422, whereas the longer key
  // without a dot got a 400.
  body["pairingKey"] = "short.key";
  EXPECT_EQ(call("POST", "/api/agent/pair", admin(), body.dump()).status, 422);
  // Well formed but never minted, so the refusal comes out of the exchange with the broker, and
  // the agent reports it as a 502.
  body["pairingKey"] = "unknownpairing.token-token";
  Answer unknown = call("POST", "/api/agent/pair", admin(), body.dump());
  EXPECT_EQ(unknown.status, 502) << unknown.body;
  // A failed pairing must leave no owner behind; otherwise the agent would count as claimed.
  EXPECT_FALSE(path_exists(state_.file("agent_owner.json")));

  // Minted straight into the broker's database. The body keeps the broker URL set above, which the
  // agent needs as it has none configured.
  body["pairingKey"] = broker.mint("owner-42");
  body["agentLabel"] = "Edit Bay";
  Answer paired = call("POST", "/api/agent/pair", admin(), body.dump());
  ASSERT_EQ(paired.status, 200) << paired.body << agent_->log();
  Json p = paired.json();
  EXPECT_EQ(p["paired"], true);
  EXPECT_EQ(p["ownerUid"], "owner-42");
  // True for a first pairing as well: the check above showed that no owner was stored before.
  EXPECT_EQ(p["ownerReassigned"], true);
  EXPECT_EQ(p["brokerDeviceTokenStored"], true);
  EXPECT_EQ(p["brokerBaseUrl"], broker.url());
  EXPECT_EQ(p["agentId"], "studio-mac");
  struct stat st{};
  ASSERT_EQ(stat(state_.file("broker_auth.json").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions, here read and write for the
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(read_file(state_.file("agent_owner.json")).value_or("").find("owner-42"), std::string::npos);
  // No secret in the log.
  EXPECT_EQ(agent_->log().find(body["pairingKey"].get<std::string>()), std::string::npos);

  Answer session = call("GET", "/api/session", admin());
  ASSERT_EQ(session.status, 200);
  EXPECT_EQ(session.json()["ownerUid"], "owner-42");
  EXPECT_EQ(session.json()["claimed"], true);
  // The owner comes from the pairing, while the caller stays empty, as Basic credentials name no
  // cloud account.
  EXPECT_EQ(session.json()["callerUid"], "");
  EXPECT_EQ(session.json()["remoteSync"]["enabled"], true) << session.body;
  EXPECT_TRUE(session.json()["cloudPublish"].contains("lastRetry"));

  // Linking refusals.
  Json link = {{"deviceToken", "        "}, {"brokerBaseUrl", broker.url()}};
  EXPECT_EQ(call("POST", "/api/agent/link", admin(), link.dump()).detail(), "Device token is required.");
  // The next two bodies each contradict one known value: the agent id studio-mac set in SetUp,
  // then the owner owner-42 taken over at pairing.
  link = {{"deviceToken", "device-token-1"}, {"agentId", "other-mac"}};
  EXPECT_EQ(call("POST", "/api/agent/link", admin(), link.dump()).detail(),
            "Provided agentId does not match this local agent.");
  link = {{"deviceToken", "device-token-1"}, {"ownerUid", "someone-else"}};
  EXPECT_EQ(call("POST", "/api/agent/link", admin(), link.dump()).detail(),
            "Cannot link this local agent to a different signed-in account.");

  // Drives: create, list, rename, scan, export, import, delete.
  Json create = {{"projectName", "Feature Film"}, {"volumePath", volume}};
  Answer created = call("POST", "/api/drives", admin(), create.dump());
  ASSERT_EQ(created.status, 200) << created.body;
  std::string slug = created.json()["drive"]["slug"];
  EXPECT_EQ(created.json()["drive"]["ownerUid"], "owner-42");
  // Blanks get past the body validation, which would answer 422, and are refused with a 400 as an
  // empty name.
  Answer blank = call("POST", "/api/drives", admin(), R"({"projectName":"   ","volumePath":"/Volumes/Shoot A"})");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.detail(), "Project name is required.");
  Answer missing = call("POST", "/api/drives", admin(), R"({"projectName":"X","volumePath":"/Volumes/Nope"})");
  EXPECT_EQ(missing.detail(), "Selected path is not an available directory.");

  Answer listed = call("GET", "/api/drives", admin());
  ASSERT_EQ(listed.json()["drives"].size(), 1u);
  EXPECT_EQ(listed.json()["drives"][0]["isOnline"], true);

  // The slug stays the same through a rename: the scan, export, import and delete below go on
  // using the one from the creation.
  Answer renamed = call("PATCH", "/api/drives/" + slug, admin(), R"({"projectName":"Renamed"})");
  EXPECT_EQ(renamed.status, 200);
  EXPECT_EQ(renamed.json()["drive"]["projectName"], "Renamed");
  EXPECT_EQ(call("PATCH", "/api/drives/nope", admin(), R"({"projectName":"R"})").detail(), "Drive not found");

  // A word that is no boolean is refused instead of being taken as false; the call below shows
  // that "YES" in capitals is accepted.
  EXPECT_EQ(call("POST", "/api/drives/" + slug + "/scan?forcePublish=maybe", admin()).status, 422);
  Answer scanned = call("POST", "/api/drives/" + slug + "/scan?forcePublish=YES", admin());
  EXPECT_EQ(scanned.status, 200) << scanned.body;
  EXPECT_EQ(scanned.json()["status"], "online");

  Answer exported = call("GET", "/api/drives/" + slug + "/backup", admin());
  ASSERT_EQ(exported.status, 200);
  EXPECT_EQ(exported.header("content-disposition"), "attachment; filename=\"" + slug + "-catalog-backup.json\"");
  Json import = {{"backup", exported.json()["backup"]}};
  // The drive still exists, so importing its own backup collides with it. The detail has to name
  // the slug, and the same body goes through once overwriteExisting is set.
  Answer conflict = call("POST", "/api/drives/import", admin(), import.dump());
  EXPECT_EQ(conflict.status, 409);
  EXPECT_NE(conflict.detail().find("\"" + slug + "\""), std::string::npos) << conflict.body;
  import["overwriteExisting"] = true;
  EXPECT_EQ(call("POST", "/api/drives/import", admin(), import.dump()).status, 200);
  // The catalog (streamed out, its tree taken back as text) is restored as
  // it was exported, also from a pretty-printed backup.
  const Json catalog = exported.json()["backup"]["catalog"];
  // The first child is the dailies folder with the two files written above. Checking this first
  // keeps the comparisons below from passing on two empty catalogs.
  ASSERT_EQ(catalog["tree"]["children"][0]["children"].size(), 2u) << catalog.dump();
  EXPECT_EQ(call("GET", "/api/drives/" + slug + "/backup", admin()).json()["backup"]["catalog"], catalog);
  // The indent of 2 adds line breaks and spaces between the values, so the text of the tree
  // differs while its content does not.
  Answer pretty = call("POST", "/api/drives/import", admin(), import.dump(2));
  EXPECT_EQ(pretty.status, 200) << pretty.body;
  EXPECT_EQ(call("GET", "/api/drives/" + slug + "/backup", admin()).json()["backup"]["catalog"], catalog);

  Answer deleted = call("DELETE", "/api/drives/" + slug, admin());
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.json()["deleted"], true);
  // Deleting twice is an error, not a silent success: the record is gone after the first call.
  EXPECT_EQ(call("DELETE", "/api/drives/" + slug, admin()).status, 404);
}

// HTTP framing and connection handling of the real server: nothing of a
// body is read before the request is admitted, bodies are capped whatever
// their framing, headers are bounded, and each connection ends cleanly
// after one answer.
TEST_F(BasicModeTest, FramingAndConnections) {
  // These tests write their requests byte by byte where the framing itself is under test. Header
  // lines carry their own line end, so a further "\r\n" closes the head.
  const std::string host = "Host: 127.0.0.1:8787\r\n";
  const std::string auth = "Authorization: " + basic_auth("admin", kPassword) + "\r\n";

  // A POST without Content-Length or Transfer-Encoding has an empty body.
  Answer scan = parse_answer(exchange("POST /api/drives/abc/scan HTTP/1.1\r\n" + host + auth + "\r\n"));
  // The 409 for an unpaired agent shows that the request got through framing and body handling; a
  // missing length is no error in itself.
  EXPECT_EQ(scan.status, 409) << scan.body;
  EXPECT_EQ(scan.detail(), kSignInText);

  // A chunked body without credentials: refused from the headers alone,
  // before any of the body has been sent.
  const std::string chunked_head = "POST /api/drives/import HTTP/1.1\r\n" + host +
                                   "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n";
  int fd = connect_agent();
  ASSERT_GE(fd, 0);
  std::string head = chunked_head + "\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  Answer unauthenticated = parse_answer(read_to_end(fd));
  ::close(fd);
  EXPECT_EQ(unauthenticated.status, 401);

  // A chunked body over the limit: 413 once the limit is passed. Sends stop
  // as soon as the answer is there.
  fd = connect_agent();
  ASSERT_GE(fd, 0);
  head = "PATCH /api/settings HTTP/1.1\r\n" + host +
         "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n" + auth + "\r\n";
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  // The size line is hexadecimal: 100000 is 1,048,576, the same as 1u << 20. The two have to
  // change together, or the server would read the chunk boundaries wrongly.
  const std::string chunk = "100000\r\n" + std::string(1u << 20, ' ') + "\r\n";
  // Up to 140 MiB, more than the 129 MiB refused above, so the limit is passed before the chunks
  // run out.
  for (int i = 0; i < 140; ++i) {
    pollfd p{fd, POLLIN, 0};
    // A timeout of 0 only looks without waiting. Once something can be read, the answer has
    // arrived or the connection has ended.
    if (::poll(&p, 1, 0) > 0) break;
    // The server may close while chunks are still going out. MSG_NOSIGNAL turns that into a failed
    // send, where SIGPIPE would end the whole test program.
    if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(chunk.size())) break;
  }
  ::send(fd, "0\r\n\r\n", 5, MSG_NOSIGNAL);
  Answer oversized = parse_answer(read_to_end(fd));
  ::close(fd);
  EXPECT_EQ(oversized.status, 413);
  EXPECT_EQ(oversized.detail(), "Request body is too large.");

  // Header count and Host header.
  std::string many = "GET /healthz HTTP/1.1\r\n" + host;
  for (int i = 0; i < 1000; ++i) many += "X-Filler-" + std::to_string(i) + ": 1\r\n";
  EXPECT_EQ(parse_answer(exchange(many + "\r\n")).status, 431);
  // No Host, an empty one, two that differ and two that are equal. The last case shows that a
  // repeat is refused even when both values are acceptable.
  for (const std::string& hosts : {std::string(), std::string("Host:\r\n"),
                                   host + "Host: evil.example\r\n", host + host}) {
    Answer bad = parse_answer(exchange("GET /healthz HTTP/1.1\r\n" + hosts + "\r\n"));
    EXPECT_EQ(bad.status, 400) << hosts;
    EXPECT_EQ(bad.detail(), "Request must carry exactly one non-empty Host header.") << hosts;
  }

  // Pipelined requests: one answer that says the connection closes, then a
  // clean end of the stream.
  std::string three;
  for (int i = 0; i < 3; ++i) three += "GET /healthz HTTP/1.1\r\n" + host + "\r\n";
  std::string raw = exchange(three);
  size_t consumed = 0;
  Answer first = parse_answer(raw, &consumed);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(ascii_lower(first.header("connection")), "close");
  // The first answer ends exactly where the stream does, so the second and third requests got no
  // answer and no stray bytes followed.
  EXPECT_EQ(consumed, raw.size()) << raw;

  // JSON nested far too deep: refused, and the agent lives on. At the
  // bound it is read and handled.
  const std::string deep(100000, '[');
  Answer nested = call("POST", "/api/mounted-volumes/cache-sync", {}, R"({"volumes":)" + deep + std::string(100000, ']') + "}");
  EXPECT_EQ(nested.status, 422);
  EXPECT_EQ(nested.json()["detail"][0]["msg"], "JSON is nested deeper than 2048 levels.");
  Answer import = call("POST", "/api/drives/import", admin(),
                       R"({"backup":{"catalog":)" + deep + std::string(100000, ']') + "}}");
  EXPECT_EQ(import.status, 422);
  // The 2047 arrays and the object around them make 2048 levels, exactly the bound.
  Answer at_bound = call("POST", "/api/mounted-volumes/cache-sync", {},
                         R"({"volumes":)" + std::string(2047, '[') + std::string(2047, ']') + "}");
  EXPECT_EQ(at_bound.status, 422);
  // An error about the type of an entry, not about depth: the text was parsed and reached
  // validation, which wants objects in the list.
  EXPECT_EQ(at_bound.json()["detail"][0]["type"], "dict_type") << at_bound.body;
  EXPECT_EQ(call("GET", "/healthz").status, 200);

  // Peers that never finish their headers do not keep /healthz from being
  // answered while they are still connected.
  std::vector<int> slow;
  // The blank line that would end the headers is never sent, so the server cannot answer these 300
  // requests. The sockets stay open while /healthz is asked.
  for (int i = 0; i < 300; ++i) {
    int s = connect_agent();
    ASSERT_GE(s, 0);
    std::string partial = "GET /healthz HTTP/1.1\r\n" + host;
    ::send(s, partial.data(), partial.size(), MSG_NOSIGNAL);
    slow.push_back(s);
  }
  EXPECT_EQ(call("GET", "/healthz").status, 200);
  int still_open = 0;
  for (int s : slow) {
    pollfd p{s, POLLIN, 0};
    // Zero means that neither data nor an end of stream has arrived, so the server still holds
    // this connection.
    if (::poll(&p, 1, 0) == 0) ++still_open;
    ::close(s);
  }
  // The server may have dropped some of them, but at least one has to be left; otherwise the
  // answer above would prove nothing about stalled peers.
  EXPECT_GT(still_open, 0);
}

TEST_F(BasicModeTest, MountedVolumeCache) {
  // Six entries, four of which survive. "/Volumes/B Roll/clips" is cut back to its volume,
  // "/Volumes/b roll" then counts as the same volume in another case, and the relative path is
  // dropped. "Gone" is kept although it is marked as not mounted. Name and path are accepted under
  // either pair of keys.
  Json post = {{"volumes", {{{"name", "B Roll"}, {"path", "/Volumes/B Roll/clips"}},
                            {{"volumeName", "a cam"}, {"volumePath", "/Volumes/A Cam"}},
                            {{"name", "dupe"}, {"path", "/volumes/../x"}},
                            {{"name", "Upper"}, {"path", "/Volumes/b roll"}},
                            {{"name", "Gone"}, {"path", "/Volumes/Gone"}, {"isMounted", false}},
                            {{"name", "rel"}, {"path", "relative/path"}}}},
               {"source", "menu-app"},
               {"event", "didMount"}};
  Answer first = call("POST", "/api/mounted-volumes/cache-sync", {}, post.dump());
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json()["changed"], true);
  Answer again = call("POST", "/api/mounted-volumes/cache-sync", {}, Json(post).dump());
  // Sending the same volumes again is no change.
  EXPECT_EQ(again.json()["changed"], false);
  post["source"] = "other-tool";
  EXPECT_EQ(call("POST", "/api/mounted-volumes/cache-sync", {}, post.dump()).json()["source"], "other-tool");

  Answer snap = call("GET", "/api/mounted-volumes", admin());
  ASSERT_EQ(snap.status, 200);
  Json snapshot = snap.json();
  Json names = Json::array();
  for (const auto& v : snapshot["volumes"]) names.push_back(v["name"]);
  // Sorted without regard to case: by plain byte order, "a cam" would come last.
  EXPECT_EQ(names, Json::array({"a cam", "B Roll", "dupe", "Gone"})) << snap.body;
  EXPECT_EQ(snap.json()["volumes"][1], Json({{"name", "B Roll"}, {"path", "/Volumes/B Roll"}}));
  EXPECT_EQ(snap.json()["source"], "other-tool");
  // The count is that of the volumes kept, not of the six that were sent.
  EXPECT_NE(agent_->log().find("Mounted volume cache updated: count=4 source=menu-app reason=didMount."),
            std::string::npos);

  Answer wrong = call("POST", "/api/mounted-volumes/cache-sync", {}, R"({"volumes":[1]})");
  EXPECT_EQ(wrong.status, 422);
  // The refused body left the cache as it was, with its four volumes.
  EXPECT_EQ(call("GET", "/api/mounted-volumes", admin()).json()["volumes"].size(), 4u);
  EXPECT_EQ(call("GET", "/api/mounted-volumes?refresh=nah", admin()).status, 422);
  Answer refreshed = call("GET", "/api/mounted-volumes?refresh=true", admin());
  // A refresh replaces what the menu app reported with the agent's own view, and the source says
  // so.
  EXPECT_EQ(refreshed.json()["source"], "system");
  Answer empty = call("POST", "/api/mounted-volumes/cache-sync", {}, "{}");
  // A body without volumes is valid and empties the cache; the source falls back to "menu-app".
  EXPECT_EQ(empty.json()["count"], 0);
  EXPECT_EQ(empty.json()["source"], "menu-app");
}

}  // namespace
}  // namespace lumora::testing

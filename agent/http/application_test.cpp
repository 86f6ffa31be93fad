// The whole request path (Host check, authentication, CORS, body reading,
// routes) over a fake backend, without a socket.
#include "agent/http/application.h"

#include "agent/http/app.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/base/own_limits.h"
#include "agent/base/settings.h"
#include "agent/base/json.h"
#include "agent/base/text.h"

namespace lumora::http {
namespace {

// Records what the handlers asked for; answers with plain values.
class FakeBackend : public ApiBackend {
 public:
  // Not a full trace: creating, importing, scanning, changing the scan interval, cache-sync and
  // storing broker auth append here, while the other overrides stay silent. An empty list
  // therefore means that none of those six ran.
  std::vector<std::string> calls;
  // The broker address that reached claim_pairing, after the route had chosen between the body and
  // the setting.
  std::string claimed_base;

  // Stands for an owner file that is either readable or not: with owner_failure set it throws, and
  // the tests expect that to become a 503.
  std::string current_owner_uid() override {
    if (!owner_failure.empty()) throw ServiceUnavailableError(owner_failure);
    return owner;
  }
  // Accepts whichever uid comes and stores it, so it never produces a refused outcome. `changed`
  // is true when the uid differs from the stored one: a first call with "u1" on an empty owner
  // reports a change, a second call with "u1" does not.
  OwnerOutcome ensure_owner(const std::string& uid, bool) override {
    if (!owner_failure.empty()) throw ServiceUnavailableError(owner_failure);
    OwnerOutcome out;
    out.changed = owner != uid;
    owner = uid;
    return out;
  }
  std::string normalize_owner_uid(const std::string& v) override { return v.empty() ? "local-admin" : v; }
  int claim_legacy_drives(const std::string&) override { return 0; }
  std::string host_name() override { return "host"; }
  // Enough of the real rule for these tests: http(s) or nothing.
  std::string normalize_base_url(const std::string& value) override {
    std::string v = trim(value);
    return v.rfind("http://", 0) == 0 || v.rfind("https://", 0) == 0 ? v : "";
  }
  std::string normalize_agent_instance_id(const std::string& v) override { return v; }
  std::pair<std::string, std::string> parse_pairing_key(const std::string& key) override {
    // Splits at the first dot: "pairing-id.pairing-token" gives "pairing-id" and "pairing-token".
    // The keys in these tests all contain a dot.
    auto dot = key.find('.');
    return {key.substr(0, dot), key.substr(dot + 1)};
  }
  Json claim_pairing(const std::string& base, const std::string&, const std::string&, const std::string&) override {
    claimed_base = base;
    return Json{{"status", "claimed"}, {"ownerUid", "owner-1"}};
  }
  void clear_broker_auth() override {}
  void write_broker_auth(const Json&) override { calls.push_back("write_broker_auth"); }
  void reload_remote_sync() override {}
  void probe_broker_pairing_now() override {}
  Json remote_sync_status() override { return sync_status; }
  Json retry_pending_cloud_publishes() override { return Json::object(); }
  Json pending_publish_summary() override { return Json::object(); }
  void note_interactive_event(const std::string&, double) override {}
  Json list_drives(const Scope&) override { return Json::array(); }
  Json add_drive(const std::string&, const std::string&, bool, const std::string&) override { return Json::object(); }
  CreatedDrive create_drive(const std::string&, const std::string&, bool, const std::string&) override {
    calls.push_back("create");
    // The second member is the text about the first scan; an empty one means that the scan was
    // stored.
    return {Json{{"slug", "new-1"}, {"lastScanAt", nullptr}}, first_scan_error};
  }
  Json export_drive_backup(const std::string&, const Scope&) override { return Json::object(); }
  Json import_drive_backup(const Json& backup, bool, const std::string&) override {
    calls.push_back("import");
    // Kept whole so that BackupImport can compare member order as well as values.
    imported = backup;
    return Json::object();
  }
  Json scan_drive(const std::string&, bool, const Scope&) override {
    calls.push_back("scan");
    return Json{{"status", "online"}};
  }
  Json rename_drive(const std::string&, const std::string&, const Scope&) override { return Json::object(); }
  Json delete_drive(const std::string&, const Scope&) override { return Json::object(); }
  Json list_scans(const Scope&) override { return Json{{"scans", Json::array()}}; }
  std::string cancel_scan(const std::string&, const Scope&) override { return "notRunning"; }
  size_t running_scan_count() override { return 0; }
  Json get_scan_settings() override { return Json::object(); }
  Json update_scan_interval_minutes(long long minutes, const Scope&) override {
    // The number is part of the entry, so a test can tell that the value in the body arrived and
    // not merely that the route ran: 30 is logged as "settings 30".
    calls.push_back("settings " + std::to_string(minutes));
    return Json::object();
  }
  Json update_mounted_volume_cache(const Json&, const std::string&, const std::string&) override {
    calls.push_back("cache-sync");
    return Json::object();
  }
  Json refresh_mounted_volume_cache_from_system(const std::string&, bool) override { return Json::object(); }
  Json mounted_volumes_snapshot() override { return Json::object(); }
  Json search_catalogs(const CatalogSearchRequest&, const Scope&) override { return Json::object(); }
  Json drive_tree(const CatalogTreeRequest&, const Scope&) override { return Json::object(); }
  Json drive_clips(const std::string&, const std::string&, size_t, size_t, const Scope&) override { return Json::object(); }
  Json drive_clip_summary(const std::string&, const std::string&, const Scope&) override { return Json::object(); }
  Json search_clips(const ClipSearchRequest&, const Scope&) override { return Json::object(); }

  // Empty until ensure_owner stores a uid, which stands for an agent nobody has claimed.
  std::string owner;
  std::string owner_failure;  // when set, the owner cannot be read
  std::string first_scan_error;  // what create_drive says of its first scan
  Json imported;  // the last backup given to import_drive_backup
  // An empty object by default; the tests that import a backup or create a drive set `enabled` to
  // true before they post.
  Json sync_status = Json::object();
};

// One complete application over its own settings and fake backend. The application keeps
// references to both, so they are declared before it and destroyed after it. A test may change
// them after construction and the next request sees the change.
struct App {
  Settings settings;
  FakeBackend backend;
  std::unique_ptr<Application> app;

  explicit App(const std::string& mode = "basic") {
    settings.ADMIN_AUTH_MODE = mode;
    settings.ADMIN_USER = "admin";
    settings.ADMIN_PASSWORD = "pw";
    settings.ADMIN_ALLOWED_ORIGINS = {"http://127.0.0.1:8787"};
    settings.PAIRING_BROKER_BASE_URL = "https://broker.example.test";
    // This decoder rejects every token, so no request here can be admitted by a bearer header; the
    // tests sign in with basic credentials or use a path that needs none.
    app = std::make_unique<Application>(settings, backend, [](const std::string&) { return std::nullopt; },
                                        "<html></html>", 8787);
  }

  // Takes the request by value, so filling in the peer address leaves the caller's request
  // untouched and it can be sent again.
  Response run(Request req, const Application::BodySource& body = {}) {
    // A socket would supply the peer address. Without one, loopback is assumed, which cache-sync
    // requires before it looks at anything else.
    if (req.remote_addr.empty()) req.remote_addr = "127.0.0.1";
    return app->handle(req, body);
  }
};

// Builds a request that passes the Host check and, unless `credentials` is false, basic
// authentication. No Origin header is set, so the origin checks let it through as they do for a
// client that is not a browser.
Request post(const std::string& path, const std::string& body, bool credentials = true) {
  Request r;
  r.method = "POST";
  r.path = path;
  // The port has to match the 8787 given to the Application, or the Host check answers before the
  // route under test is reached.
  r.headers.emplace("Host", "127.0.0.1:8787");
  r.headers.emplace("Content-Type", "application/json");
  if (credentials) r.headers.emplace("Authorization", "Basic YWRtaW46cHc=");  // admin:pw
  r.body = body;
  return r;
}

// Gives well-formed JSON, so depth is the one thing a parser can object to: a depth of 2 yields
// "[[]]".
std::string nested_arrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Uses /healthz because it needs no credentials, which leaves the Host check to decide the status.
// A malformed header gives 400, while a single well-formed header naming a foreign host gives 403.
// Two identical values are still a repeat and give 400, and only HTTP/1.0 may leave the header
// out.
TEST(HostHeader, MissingEmptyOrRepeatedIsBadRequest) {
  App a;
  struct Case {
    std::string version;
    std::vector<std::string> hosts;
    int status;
  } cases[] = {
      {"HTTP/1.1", {}, 400},
      {"HTTP/1.1", {""}, 400},
      {"HTTP/1.1", {"  "}, 400},
      {"HTTP/1.1", {"127.0.0.1:8787", "evil.example"}, 400},
      {"HTTP/1.1", {"127.0.0.1:8787", "127.0.0.1:8787"}, 400},
      {"HTTP/1.1", {"evil.example"}, 403},
      {"HTTP/1.1", {"127.0.0.1:8787"}, 200},
      {"HTTP/1.0", {}, 200},
      {"HTTP/1.0", {"localhost:8787"}, 200},
  };
  for (const auto& c : cases) {
    Request r;
    r.method = "GET";
    r.path = "/healthz";
    r.version = c.version;
    // The headers are a multimap, so a second emplace adds another Host instead of replacing the
    // first; the repeated cases depend on that.
    for (const auto& h : c.hosts) r.headers.emplace("Host", h);
    Response res = a.run(r);
    EXPECT_EQ(res.status, c.status) << c.version << " " << c.hosts.size();
    // The detail text is compared for 400 only; the 403 row checks just the status.
    if (c.status == 400) {
      EXPECT_EQ(Json::parse(res.body)["detail"], kBadHostText);
    }
  }
}

// Sends the same PATCH three times with a counting reader, to show that authentication comes
// before the body is read and that the reader comes before the handler.
TEST(RequestBody, ReadOnlyAfterAdmission) {
  App a;
  int reads = 0;
  // Returning nullopt means that the body was read; a Response would be a refusal and become the
  // answer.
  auto source = [&reads](std::string& body) -> std::optional<Response> {
    ++reads;
    body = R"({"scanIntervalMinutes": 30})";
    return std::nullopt;
  };
  Request patch = post("/api/settings", "", /*credentials=*/false);
  // post() sets POST, so the method is replaced here. Its body is left empty because the reader
  // supplies one.
  patch.method = "PATCH";
  // Refused by authentication: the body is never read.
  EXPECT_EQ(a.run(patch, source).status, 401);
  // Still zero after the 401: an unauthenticated client cannot make the service take in a large
  // body.
  EXPECT_EQ(reads, 0);
  // Admitted: read once, then routed.
  patch.headers.emplace("Authorization", "Basic YWRtaW46cHc=");
  EXPECT_EQ(a.run(patch, source).status, 200);
  // Exactly one read for the admitted request, since a body coming from a socket could not be read
  // a second time.
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(a.backend.calls, std::vector<std::string>{"settings 30"});
  // A refusal of the reader is the answer.
  auto too_large = [](std::string&) -> std::optional<Response> { return detail_response(413, "big"); };
  EXPECT_EQ(a.run(patch, too_large).status, 413);
  // Still the single entry from the admitted request, so the handler did not run after the reader
  // refused with 413.
  EXPECT_EQ(a.backend.calls.size(), 1u);
}

// Runs body_framing alone, without an App, under a limit of 100 bytes. The limit is inclusive: 100
// is a valid length and 101 is too large. A run of digits that no 64-bit integer can hold counts
// as too large, not invalid, whereas a sign, an exponent or an empty value is invalid.
TEST(RequestBody, FramingFromHeaders) {
  using Kind = BodyFraming::Kind;
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    Kind kind;
    // Nonzero only for kLength; the other kinds must report 0, even when a Content-Length of 5
    // stands beside a chunked encoding, because chunked wins.
    size_t length;
  } cases[] = {
      {{}, Kind::kNone, 0},
      {{{"Content-Length", "0"}}, Kind::kNone, 0},
      {{{"Content-Length", " 12 "}}, Kind::kLength, 12},
      {{{"Content-Length", "100"}}, Kind::kLength, 100},
      {{{"Content-Length", "101"}}, Kind::kTooLarge, 0},
      {{{"Content-Length", "99999999999999999999999"}}, Kind::kTooLarge, 0},
      {{{"Content-Length", "-1"}}, Kind::kInvalid, 0},
      {{{"Content-Length", "1e3"}}, Kind::kInvalid, 0},
      {{{"Content-Length", ""}}, Kind::kInvalid, 0},
      {{{"Content-Length", "5"}, {"Content-Length", "6"}}, Kind::kInvalid, 0},
      {{{"Transfer-Encoding", "chunked"}}, Kind::kChunked, 0},
      {{{"Transfer-Encoding", "Chunked"}, {"Content-Length", "5"}}, Kind::kChunked, 0},
      {{{"Transfer-Encoding", "gzip, chunked"}}, Kind::kInvalid, 0},
      {{{"Transfer-Encoding", "identity"}}, Kind::kInvalid, 0},
  };
  for (const auto& c : cases) {
    Request r;
    // Emplacing keeps both values of a repeated Content-Length, so the row with 5 and 6 really
    // presents a conflict.
    for (const auto& [k, v] : c.headers) r.headers.emplace(k, v);
    BodyFraming f = body_framing(r, 100);
    // The first row has no headers, so the message must not index headers[0] there.
    EXPECT_EQ(f.kind, c.kind) << (c.headers.empty() ? "" : c.headers[0].second);
    EXPECT_EQ(f.length, c.length);
  }
}

// Bodies nested past the bound, or with numbers beyond a double's range, are
// refused as the body's fault before any handler sees them.
TEST(RequestBody, UnreadableBodiesRefusedWith422) {
  App a;
  // Far beyond the bound of 2048 levels. The brackets are balanced, so the refusal can only come
  // from the depth and not from a syntax error.
  const std::string deep = nested_arrays(100000);
  // An integer of 400 digits, while the largest double is about 1.8e308 and has 309. It shows that
  // plain digits are caught as well as exponents such as 1e999.
  const std::string digits(400, '9');
  const std::string too_deep = "JSON is nested deeper than 2048 levels.";
  const std::string too_large = "A number in the JSON body is too large to be read.";
  struct Case {
    std::string path;
    std::string body;
    std::string type;
    std::string msg;
  } cases[] = {
      {"/api/mounted-volumes/cache-sync", R"({"volumes":)" + deep + "}", "json_too_deep", too_deep},
      {"/api/mounted-volumes/cache-sync", deep, "json_too_deep", too_deep},
      {"/api/drives/import", R"({"backup":{"catalog":)" + deep + "}}", "json_too_deep", too_deep},
      {"/api/drives", R"({"projectName":)" + deep + "}", "json_too_deep", too_deep},
      {"/api/mounted-volumes/cache-sync", R"({"volumes":[1e999]})", "number_out_of_range", too_large},
      {"/api/mounted-volumes/cache-sync", R"({"volumes":[-1E+400]})", "number_out_of_range", too_large},
      {"/api/drives", R"({"projectName":"p","volumePath":"/Volumes/A","x":)" + digits + "}",
       "number_out_of_range", too_large},
      {"/api/drives/import", R"({"backup":{"drive":{"lastKnownProjectTotalBytes":-)" + digits + "}}}",
       "number_out_of_range", too_large},
      {"/api/drives/import", R"({"backup":{"catalog":{"tree":{"size":1e999}}}})", "number_out_of_range",
       too_large},
  };
  // The rows place the bad value at the top level, inside a known member and in the unknown member
  // "x", because a body has to be refused wherever the value sits.
  for (const auto& c : cases) {
    Response res = a.run(post(c.path, c.body));
    // Some bodies exceed 200000 characters, so a failure prints only their beginning. The status
    // is asserted, since the lines below rely on the shape of a 422 answer.
    ASSERT_EQ(res.status, 422) << c.body.substr(0, 80);
    Json detail = Json::parse(res.body)["detail"];
    // Here `detail` is a list of error objects, unlike the plain string that the refusals in the
    // other tests carry.
    ASSERT_TRUE(detail.is_array());
    EXPECT_EQ(detail[0]["type"], c.type);
    EXPECT_EQ(detail[0]["msg"], c.msg);
  }
  // One App serves all the rows, so this covers every body above: no import, creation or
  // cache-sync was recorded.
  EXPECT_TRUE(a.backend.calls.empty());
}

// The catalog of an imported backup keeps its members in their order while
// its tree is passed on as text; a "tree" member elsewhere is kept as it is.
TEST(BackupImport, CatalogMembersKeepTheirOrder) {
  App a;
  a.backend.sync_status = Json{{"enabled", true}};
  // The members are deliberately out of alphabetical order, with the tree in the middle. Sorting
  // the keys would move "codec" to the front, and appending the tree last would move it behind
  // "codec"; either would change the dump.
  const std::string catalog = R"({"slug":"s","tree":{"name":"A","children":[{"name":"b"}]},"updatedAt":"t","codec":"c"})";
  // The catalog comes last in one body and first in the other, so its position must not matter.
  // The second also has a "tree" of 1 inside the drive, which must not be mistaken for the
  // catalog's tree.
  for (const std::string& body :
       {R"({"backup":{"drive":{"projectName":"P"},"catalog":)" + catalog + "}}",
        R"({"backup":{"catalog":)" + catalog + R"(,"drive":{"projectName":"P","tree":1}}})"}) {
    Response res = a.run(post("/api/drives/import", body));
    ASSERT_EQ(res.status, 200) << res.body;
    // Comparing the dumped text checks the order of the members and not only their values.
    EXPECT_EQ(a.backend.imported["catalog"].dump(), catalog) << body;
    // Covers the rest of the backup too, including the drive and its own "tree" member.
    EXPECT_EQ(a.backend.imported, Json::parse(body)["backup"]) << body;
  }
}

// An empty or non-http(s) broker address in the body counts as absent.
// The create's answer says when the first scan stored nothing, beside the
// record, and only then.
TEST(CreateDrive, FirstScanErrorBesideTheRecord) {
  // A fresh App for each text, once with a stored first scan and once with a failed one. Both must
  // answer 200, because the drive was created either way.
  for (const std::string error : {"", "The first scan could not be stored: disk full."}) {
    App a;
    a.backend.sync_status = Json{{"enabled", true}};
    a.backend.first_scan_error = error;
    Response res = a.run(post("/api/drives", R"({"projectName":"Film","volumePath":"/Volumes/Film"})"));
    ASSERT_EQ(res.status, 200) << res.body;
    Json body = Json::parse(res.body);
    EXPECT_EQ(body["drive"]["slug"], "new-1");
    // The error belongs beside `drive` in the answer and must not leak into the record itself.
    EXPECT_FALSE(body["drive"].contains("firstScanError"));
    // After a good scan the member is left out altogether, not sent as an empty string.
    if (error.empty()) EXPECT_FALSE(body.contains("firstScanError"));
    else EXPECT_EQ(body["firstScanError"], error);
  }
}

// An owner the agent cannot read (out of descriptors, say) refuses what
// needed it with 503 and the cause; nothing is claimed or stored.
TEST(OwnerUnavailable, RefusedWith503AndTheCause) {
  const std::string cause = "The agent's owner could not be read (cannot open agent_owner.json: Too many open files)";
  // Built by hand because post() makes POST requests with a JSON body, and this one is a plain
  // GET.
  Request session;
  session.method = "GET";
  session.path = "/api/session";
  session.headers.emplace("Host", "127.0.0.1:8787");
  session.headers.emplace("Authorization", "Basic YWRtaW46cHc=");
  for (const Request& req : {session, post("/api/agent/pair", R"({"pairingKey":"pairing-id.pairing-token"})")}) {
    SCOPED_TRACE(req.path);
    // Each request gets its own App, so the check for empty calls speaks for that request alone.
    App a;
    a.backend.owner_failure = cause;
    Response res = a.run(req);
    EXPECT_EQ(res.status, 503) << res.body;
    // The cause must arrive word for word, so that whoever reads the answer learns why the owner
    // could not be read.
    EXPECT_EQ(Json::parse(res.body)["detail"], cause);
    // Storing the broker auth would have been recorded, so an empty list shows that the pairing
    // stopped before that step.
    EXPECT_TRUE(a.backend.calls.empty());
  }
}

// Sends each address to both the pair and the link route, which must pick the broker by the same
// rule: a usable http(s) address in the body wins, anything else falls back to the configured one.
TEST(Pairing, BodyBrokerAddressFallsBackToTheSetting) {
  struct Case {
    Json broker;  // null: member left out
    std::string used;
  } cases[] = {
      {nullptr, "https://broker.example.test"},
      {"", "https://broker.example.test"},
      {"   ", "https://broker.example.test"},
      {"ftp://broker.example.test", "https://broker.example.test"},
      {"https://other.example.test", "https://other.example.test"},
  };
  for (const auto& c : cases) {
    App a;
    Json body = {{"pairingKey", "pairing-id.pairing-token"}};
    // A null leaves the member out of the body entirely, which is a different request from one
    // that sends an empty string.
    if (!c.broker.is_null()) body["brokerBaseUrl"] = c.broker;
    Response res = a.run(post("/api/agent/pair", body.dump()));
    EXPECT_EQ(res.status, 200) << res.body;
    // Checks the address the claim was made against; the next check is on the address reported to
    // the client. The two have to agree.
    EXPECT_EQ(a.backend.claimed_base, c.used) << c.broker;
    EXPECT_EQ(Json::parse(res.body)["brokerBaseUrl"], c.used);

    // Linking sends a device token in place of a pairing key, and only the address in its answer
    // is checked.
    Json link = {{"deviceToken", "device-token-1"}};
    if (!c.broker.is_null()) link["brokerBaseUrl"] = c.broker;
    res = a.run(post("/api/agent/link", link.dump()));
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(Json::parse(res.body)["brokerBaseUrl"], c.used);
  }
  // Neither: refused.
  App none;
  none.settings.PAIRING_BROKER_BASE_URL = "";
  Response res = none.run(post("/api/agent/pair", R"({"pairingKey":"pairing-id.token","brokerBaseUrl":"ftp://x"})"));
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(Json::parse(res.body)["detail"], "Pairing broker URL is not configured.");
}

// Calls startup_warnings directly, first in basic and then in firebase mode, comparing whole lists
// where the wording is fixed so that an extra warning fails too.
TEST(StartupWarnings, NameWhatIsMissingOrUnsafe) {
  Settings basic;
  basic.ADMIN_AUTH_MODE = "basic";
  // No password at all is what triggers the warning about the default value; any set password
  // silences it.
  basic.ADMIN_PASSWORD = std::nullopt;
  EXPECT_EQ(startup_warnings(basic, ""),
            std::vector<std::string>{"CATALOG_ADMIN_PASSWORD is using the default value. Set a secure "
                                     "password before production use."});
  basic.ADMIN_PASSWORD = "pw";
  // An emulator address has no effect in basic mode, where no tokens are decoded, so it brings no
  // warning.
  EXPECT_TRUE(startup_warnings(basic, "127.0.0.1:9099").empty());

  Settings fb;
  fb.ADMIN_AUTH_MODE = "firebase";
  fb.FIREBASE_WEB_API_KEY = "key";
  fb.FIREBASE_WEB_PROJECT_ID = "project";
  // A blank value counts as missing, which is why storageBucket is in the expected list although
  // it is set here. The key and the project are filled in and so are not listed.
  fb.FIREBASE_WEB_STORAGE_BUCKET = " ";
  EXPECT_EQ(startup_warnings(fb, ""),
            std::vector<std::string>{
                "ADMIN_AUTH_MODE=firebase but required FIREBASE_WEB_* values are missing: "
                "authDomain, appId, storageBucket, messagingSenderId"});
  // Fills the four values named in the warning above, so that what follows can only come from the
  // emulator address.
  fb.FIREBASE_WEB_AUTH_DOMAIN = fb.FIREBASE_WEB_APP_ID = fb.FIREBASE_WEB_STORAGE_BUCKET =
      fb.FIREBASE_WEB_MESSAGING_SENDER_ID = "x";
  EXPECT_TRUE(startup_warnings(fb, "").empty());
  std::vector<std::string> emulator = startup_warnings(fb, "127.0.0.1:9099");
  // Asserted before indexing, since emulator[0] on an empty vector would be undefined.
  ASSERT_EQ(emulator.size(), 1u);
  EXPECT_NE(emulator[0].find("signatures are not checked"), std::string::npos) << emulator[0];
  std::vector<std::string> remote = startup_warnings(fb, "emulator.example:9099");
  // The same variable with a host that is not loopback still gives one warning, but a different
  // one: the emulator is ignored, not used.
  ASSERT_EQ(remote.size(), 1u);
  EXPECT_NE(remote[0].find("is not a loopback address; it is ignored"), std::string::npos) << remote[0];
}

}  // namespace
}  // namespace lumora::http

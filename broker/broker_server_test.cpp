// The reference broker's input bounds, pairing, device checks and store
// transactions, against its routes served over loopback in this process.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sqlite3.h>
#include <unistd.h>

#include <httplib.h>

#include <gtest/gtest.h>

#include <thread>

#include "agent/catalog/document.h"
#include "agent/base/base64.h"
#include "agent/base/json.h"
#include "agent/base/log.h"
#include "agent/base/text.h"
#include "broker/json_limits.h"
#include "broker/http_route.h"
#include "broker/server.h"
#include "broker/store.h"
#include "tests/support/scratch_dir.h"

namespace lumora::broker {
namespace {

using lumora::testing::ScratchDir;
using lumora::base64_encode;

// The brackets close in the same string, so the text is valid JSON: depth 3 gives `[[[]]]`. Depth
// 0 gives an empty text, which is not JSON.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// `depth` levels in all: objects around one array.
std::string nested_object(int depth) {
  std::string text;
  // Both loops start at 1 because the inner array is itself one level: depth 3 gives two objects
  // around `[]`. Depth 1 gives a bare array, so the result is an object from depth 2 on.
  for (int i = 1; i < depth; ++i) text += "{\"a\":";
  text += "[]";
  for (int i = 1; i < depth; ++i) text += "}";
  return text;
}

// The bound is inclusive: exactly kMaxJsonDepth levels pass and one more is TooDeep. Arrays at the
// bound get NotObject, but a million of them get TooDeep, so passing the bound outranks the wrong
// top-level type.
TEST(BrokerJsonLimits, DepthIsCheckedWithoutBuildingAValue) {
  const struct {
    std::string text;
    JsonCheck want;
  } cases[] = {
      {"{}", JsonCheck::Object},
      {nested_object(kMaxJsonDepth), JsonCheck::Object},
      {nested_object(kMaxJsonDepth + 1), JsonCheck::TooDeep},
      {nested_arrays(kMaxJsonDepth), JsonCheck::NotObject},
      {nested_arrays(1'000'000), JsonCheck::TooDeep},
      {"[1, 2", JsonCheck::Invalid},
      {"\"text\"", JsonCheck::NotObject},
      {"", JsonCheck::Invalid},
  };
  for (const auto& c : cases) {
    // The text in the message is cut to 40 characters, as one of the cases is two million brackets
    // long.
    EXPECT_EQ(check_json(c.text), c.want) << c.text.substr(0, 40);
  }
  // The reason comes back through the pointer, while the return value tells whether there is a
  // parsed value. After the good parse below, just the return value is tested.
  JsonCheck why;
  EXPECT_FALSE(parse_json_bounded(nested_arrays(5000), &why));
  EXPECT_EQ(why, JsonCheck::TooDeep);
  ASSERT_TRUE(parse_json_bounded(R"({"a":[1]})", &why));
}

TEST(BrokerJsonLimits, CompressedJsonIsCheckedAsItInflates) {
  // The text inflates to 4 MiB and 8 bytes of wrapping. The same compressed bytes are therefore
  // TooLarge under a 1 MiB bound and a plain Object under 5 MiB.
  const std::string big = gzip_compress("{\"a\":\"" + std::string(4u << 20, 'x') + "\"}");
  EXPECT_EQ(check_compressed_json(big, 1u << 20), JsonCheck::TooLarge);
  EXPECT_EQ(check_compressed_json(big, 5u << 20), JsonCheck::Object);
  // 100,000 nested arrays inflate to 200,000 bytes, well inside the 1 MiB bound, so depth has to
  // be what refuses them.
  EXPECT_EQ(check_compressed_json(gzip_compress(nested_arrays(100'000)), 1u << 20), JsonCheck::TooDeep);
  EXPECT_EQ(check_compressed_json(gzip_compress("[1]"), 100), JsonCheck::NotObject);
  EXPECT_EQ(check_compressed_json(gzip_compress("{\"a\":"), 100), JsonCheck::Invalid);
  EXPECT_EQ(check_compressed_json("not gzip", 100), JsonCheck::Invalid);
  // Proper gzip around nothing is Invalid, just as an empty text is for check_json.
  EXPECT_EQ(check_compressed_json(gzip_compress(""), 100), JsonCheck::Invalid);
}

// The broker's routes on a loopback port, over a store in a scratch folder.
class BrokerServerTest : public ::testing::Test {
 protected:
  // The initializer of `store` calls db_path(), which reads `dir`; this works because `dir` is
  // declared before `store`. The routes and the tests then work on one store, so a test can
  // prepare state directly and look at what a request left behind.
  BrokerServerTest() : store(db_path()) {
    BrokerOptions options;
    // This is the 1048576 bytes named in the expected answer to an oversized catalog; change the
    // two together.
    options.max_inflated_catalog_bytes = 1u << 20;
    auto router = std::make_shared<Router>();
    register_broker_routes(*router, store, options);
    std::string error;
    server_ = serve_routes(router, broker_server_options(0), error);
    // A fatal assertion cannot be used in a constructor, so a failed start is recorded here and
    // the test body still runs. The port is then 0 and requests get no answer.
    EXPECT_TRUE(server_) << error;
    port_ = server_ ? server_->port() : 0;
  }
  // The server stops in the destructor body, before members are destroyed, so the store is still
  // open while last requests finish. The pointer is null if the start failed.
  ~BrokerServerTest() override {
    if (server_) server_->stop(std::chrono::seconds(5));
  }
  std::string db_path() const { return dir.file("broker.db"); }
  // Tests that build their own client need the port, and `port_` is private to the fixture.
  int port() const { return port_; }

  // What a device must present after pairing: the token it was given and the installation id it
  // claimed with. device_headers turns the two into request headers.
  struct Paired {
    std::string token;
    std::string instance;
  };
  // Mints the pairing key directly in the store, then claims it over HTTP as an agent would.
  // Callers that leave out `agent` share the id "mac", so their devices differ by instance alone.
  // A fatal assertion is not possible in a function that returns a value; with no answer the token
  // is empty and later requests show the failure.
  Paired pair(const std::string& owner, const std::string& instance, const std::string& agent = "mac") {
    MintedPairing key = store.mint_pairing(owner, 600);
    httplib::Result r = post("/api/pairings/claim",
                             Json{{"pairingId", key.pairing_id},
                                  {"pairingToken", key.pairing_token},
                                  {"agentId", agent},
                                  {"agentInstanceId", instance}}
                                 .dump(),
                             {});
    EXPECT_TRUE(r && r->status == 200);
    return {r ? text_field(Json::parse(r->body), "deviceToken") : "", instance};
  }
  static httplib::Headers device_headers(const Paired& p) {
    return {{"Authorization", "Device " + p.token}, {"X-Agent-Instance-Id", p.instance}};
  }
  // Each call makes its own client, so no connection state passes from one request to the next.
  // The result is empty when no answer arrived, which is why tests assert on it before reading the
  // status. The read timeout leaves room for bodies of many megabytes.
  httplib::Result post(const std::string& path, const std::string& body, const httplib::Headers& headers) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(60);
    return client.Post(path.c_str(), headers, body, "application/json");
  }
  httplib::Result get(const std::string& path, const httplib::Headers& headers) {
    httplib::Client client("127.0.0.1", port_);
    return client.Get(path.c_str(), headers);
  }
  // Gives a readable text instead of dereferencing an empty result. An answer that did arrive must
  // have a JSON body, or the parse throws.
  static std::string detail(const httplib::Result& r) {
    return r ? text_field(Json::parse(r->body), "detail") : "(no answer)";
  }

  // Declaration order matters: the folder must exist before the store opens its file there, and it
  // is destroyed after the store.
  ScratchDir dir;
  BrokerStore store;

 private:
  std::unique_ptr<httpd::Server> server_;
  int port_ = 0;
};

// Deep nesting, with and without credentials, and a compressed catalog far
// larger inflated than the bound: refused, and the broker serves on.
TEST_F(BrokerServerTest, HostileBodiesAreRefusedAndTheBrokerServesOn) {
  // 100,001 levels in about 200 KB: small as a body, far too deep as JSON.
  const std::string deep = "{\"a\":" + nested_arrays(100'000) + "}";
  httplib::Result r = post("/api/pairings/claim", deep, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(detail(r), "Request body is nested deeper than 2048 levels.");

  Paired device = pair("alice", "inst-1");
  // The credentials are good here, so the 400 comes from the body and not from the device check.
  r = post("/api/device/drives/upsert", deep, device_headers(device));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);

  const Json record{{"slug", "d1"}, {"ownerUid", "alice"}};
  // Wraps a catalog text as an agent sends it: compressed, then Base64, inside a small and shallow
  // request. The bounds tested through it are thus those on the inflated catalog, not on the
  // request itself.
  auto upload = [&](const std::string& catalog_text) {
    return post("/api/device/catalogs/upsert",
                Json{{"drive", record}, {"catalogGzipBase64", base64_encode(gzip_compress(catalog_text))}}.dump(),
                device_headers(device));
  };
  // 64 MB of blanks compress to about 64 KB.
  r = upload("{" + std::string(64u << 20, ' ') + "}");
  // The text is valid JSON, an object holding blanks, so size is the sole ground for refusal.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(detail(r), "The catalog inflates to more than 1048576 bytes.");
  // 50,000 arrays inflate to about 100 KB, below the 1 MiB bound, so this upload reaches the depth
  // check.
  r = upload("{\"tree\":" + nested_arrays(50'000) + "}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(detail(r), "The catalog is nested deeper than 2048 levels.");
  // The drive record travels in the same request as the catalog, so a refused catalog must not
  // leave the record behind either.
  EXPECT_FALSE(store.drive("alice", "d1"));

  // The same device and route as the refused uploads: a good catalog is still taken after them.
  r = upload(R"({"tree":{"children":[]}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(store.catalog_gzip("alice", "d1"));
}

// Bodies the server library would read without bound (chunked) or inflate
// without bound (compressed) are refused from their headers alone.
TEST_F(BrokerServerTest, CompressedAndChunkedBodiesAreRefused) {
  // Compression of the whole body is refused with 415. That differs from catalogGzipBase64, where
  // the compressed data sits inside a plain JSON body and is inflated under a bound.
  const std::string bomb = gzip_compress(std::string(8u << 20, ' '));
  httplib::Result r = post("/api/pairings/claim", bomb, {{"Content-Encoding", "gzip"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 415);
  // The broker answers from the headers and closes while the client may
  // still be sending its chunks; the reset can then cost the client the
  // answer. Every answer that does arrive must be the refusal.
  bool answered = false;
  // A lost answer leads to another attempt, up to five; the first answer that arrives ends the
  // loop.
  for (int attempt = 0; attempt < 5 && !answered; ++attempt) {
    httplib::Client client("127.0.0.1", port());
    // A content provider given without a length makes the client send the body chunked, with no
    // Content-Length. 411 is the status for a missing length.
    r = client.Post("/api/pairings/claim", [](size_t, httplib::DataSink& sink) {
      sink.write("{}", 2);
      sink.done();
      return true;
    }, "application/json");
    if (!r) continue;
    answered = true;
    EXPECT_EQ(r->status, 411);
  }
  EXPECT_TRUE(answered) << "no answer to a chunked post in 5 attempts";
}

// All three devices pair with agent id "mac". Claiming inst-1 for bob retires alice's inst-1
// device although the account differs, while alice's inst-2 stays live: the installation decides,
// not the owner or the agent id alone.
TEST_F(BrokerServerTest, RepairingRetiresTheAgentsEarlierDevice) {
  Paired first = pair("alice", "inst-1");
  Paired other_agent = pair("alice", "inst-2");
  Paired second = pair("bob", "inst-1");  // the same installation, re-paired
  httplib::Result r = get("/api/device/session", device_headers(first));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(detail(r), "This device is no longer paired.");
  // Both the new pairing and the unrelated one must work, so a claim that retired too much would
  // fail here.
  for (const Paired& live : {second, other_agent}) {
    r = get("/api/device/session", device_headers(live));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << live.instance;
  }
}

// The token is valid in both cases, so the answer is 403 and not the 401 given for a token that is
// unknown or retired.
TEST_F(BrokerServerTest, MissingInstanceHeaderIsRefusedLikeAWrongOne) {
  Paired device = pair("alice", "inst-1");
  const httplib::Headers without{{"Authorization", "Device " + device.token}};
  const httplib::Headers wrong{{"Authorization", "Device " + device.token}, {"X-Agent-Instance-Id", "inst-9"}};
  for (const auto& headers : {without, wrong}) {
    httplib::Result r = get("/api/device/settings", headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    EXPECT_EQ(detail(r), "Device installation id does not match this pairing.");
  }
}

// A drive the account does not hold: "not found", nothing an agent would
// take for a broken pairing, and nothing is stored.
TEST_F(BrokerServerTest, TouchOfADriveNotHeldIsNotFound) {
  Paired alice = pair("alice", "inst-1");
  // Bob's drive is put straight into the store; no device of his is needed.
  store.upsert_drive("bob", Json{{"slug", "bobs-drive"}});
  // One slug exists under another account and one does not exist at all. Both get the same answer,
  // so a device cannot learn from it which slugs others use.
  for (const char* slug : {"bobs-drive", "no-such-drive"}) {
    httplib::Result r = post(std::string("/api/device/drives/") + slug + "/touch",
                             R"({"catalog":{"updatedAt":"2030-01-01T00:00:00+00:00"}})", device_headers(alice));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << slug;
    EXPECT_EQ(detail(r), "Drive not found.");
  }
  EXPECT_FALSE(store.drive("bob", "bobs-drive")->contains("lastScanTouchedAt"));
  // A touch must not create a record under the caller's account for a slug it does not hold.
  EXPECT_EQ(store.list_drives("alice"), Json::array());
}

// A touch reads the catalog's own time and passes over the rest of it
// (the tree above all) without building it.
TEST_F(BrokerServerTest, TouchTakesTheCatalogsTimeOnly) {
  Paired alice = pair("alice", "inst-1");
  store.upsert_drive("alice", Json{{"slug", "d1"}});
  // The bodies carry decoy times in the tree, at the top level and in other members; the one
  // directly inside `catalog` counts. Of two such members the last wins, so 2033 is kept over
  // 2032. A `catalog` that is an array has no such member, and the broker uses its own time.
  struct Case {
    const char* body;
    const char* want;  // nullptr: the time of the touch
  } cases[] = {
      {R"({"catalog":{"slug":"d1","tree":{"updatedAt":"deep","children":[{"updatedAt":"x"}]},)"
       R"("updatedAt":"2030-01-02T00:00:00+00:00"}})",
       "2030-01-02T00:00:00+00:00"},
      {R"({"updatedAt":"top","other":{"updatedAt":"x"},"catalog":{"updatedAt":"2031-01-01T00:00:00+00:00"}})",
       "2031-01-01T00:00:00+00:00"},
      {R"({"catalog":{"updatedAt":"2032-01-01T00:00:00+00:00","updatedAt":"2033-01-01T00:00:00+00:00"}})",
       "2033-01-01T00:00:00+00:00"},
      {R"({"catalog":[{"updatedAt":"x"}]})", nullptr},
      {R"({"catalog":{"updatedAt":5}})", "5"},  // as the member's text, as before
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    httplib::Result r = post("/api/device/drives/d1/touch", c.body, device_headers(alice));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    const std::string at = text_field(*store.drive("alice", "d1"), "lastScanTouchedAt");
    if (c.want) {
      EXPECT_EQ(at, c.want);
    } else {
      // A search from position 0 tests the start of the text: the decoy "x" would fail, a time
      // such as 20xx passes.
      EXPECT_EQ(at.rfind("20", 0), 0u) << at;  // a time, not one of the body's values
    }
  }
  // The skipped tree is still checked as JSON: its array is closed by a brace, so the body gets
  // 400.
  httplib::Result bad = post("/api/device/drives/d1/touch", R"({"catalog":{"tree":[}})", device_headers(alice));
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  // The nesting bound holds in the skipped tree: 2048 levels in all are
  // read, one more is refused.
  for (int arrays : {2046, 2047}) {
    // The body object and the catalog object add two levels: 2046 arrays make 2048 and pass, 2047
    // make 2049 and are refused.
    httplib::Result r = post("/api/device/drives/d1/touch",
                             R"({"catalog":{"tree":)" + nested_arrays(arrays) + "}}", device_headers(alice));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, arrays == 2046 ? 200 : 400) << arrays;
  }
}

// A catalog upload is read as it arrives: members in any order, escapes in
// the Base64 text, unknown members of any size; the answers to bad bodies
// come in the same order of checks as ever.
TEST_F(BrokerServerTest, CatalogUploadsAreReadAsTheyArrive) {
  Paired alice = pair("alice", "inst-1");
  const std::string catalog = gzip_compress(R"({"tree":{"name":"root","children":[]}})");
  std::string b64 = base64_encode(catalog);
  std::string escaped;
  // JSON allows a slash to be written as `\/`. The reader must undo this before decoding Base64,
  // or the stored bytes would differ from `catalog`.
  for (char c : b64) escaped += c == '/' ? std::string("\\/") : std::string(1, c);
  const std::string drive = R"({"slug":"d1","ownerUid":"alice","projectName":"Night"})";
  const std::string meta = R"({"codec":"ProRes","projectTotalBytes":42})";
  // A member without outer braces, to be spliced into a body. Its 3 MiB exceed the fixture's bound
  // on inflated catalogs, which does not apply to skipped members. The nested string "drive" must
  // not be taken for the member of that name.
  const std::string noise = R"("noise":{"a":[)" + std::string(3u << 20, ' ') + R"("drive"]})";
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string detail;  // "" for a stored catalog
  };
  // Cases named "x before y" hold two faults, and the expected detail shows which check comes
  // first: JSON syntax, then the drive member, then Base64. In the last case the value of `x`
  // alone fills kMaxKeptMemberBytes, so the record around it goes over.
  const Case cases[] = {
      {"reversed", R"({"catalogMeta":)" + meta + R"(,"catalogGzipBase64":")" + escaped + R"(","drive":)" + drive + "}",
       200, ""},
      {"unknown members", "{" + noise + R"(,"drive":)" + drive + R"(,"catalogGzipBase64":")" + b64 + "\"," + noise +
                              R"(,"catalogMeta":)" + meta + "}",
       200, ""},
      {"not JSON before bad Base64", R"({"catalogGzipBase64":"$$$$","drive":)" + drive + ",}", 400,
       "Request body must be JSON."},
      {"no drive before bad Base64", R"({"catalogGzipBase64":"$$$$"})", 400, "drive must be an object."},
      {"another account's drive", R"({"catalogGzipBase64":")" + b64 + R"(","drive":{"slug":"d1","ownerUid":"bob"}})",
       403, "Drive belongs to another account."},
      {"bad Base64", R"({"catalogGzipBase64":"YWJ","drive":)" + drive + "}", 400,
       "catalogGzipBase64 is not valid Base64."},
      {"no catalog", R"({"drive":)" + drive + "}", 400, "catalogGzipBase64 is not a compressed catalog document."},
      {"not gzip", R"({"drive":)" + drive + R"(,"catalogGzipBase64":")" + base64_encode("{}") + "\"}", 400,
       "catalogGzipBase64 is not a compressed catalog document."},
      {"an array", "[" + drive + "]", 400, "Request body must be a JSON object."},
      {"a drive record too large to keep",
       R"({"drive":{"slug":"d1","x":")" + std::string(kMaxKeptMemberBytes, 'x') + "\"}}", 413,
       strfmt("A member of the request body is larger than %zu bytes.", kMaxKeptMemberBytes)},
  };
  // Counts accepted uploads. All go to the same slug, so the record's dataVersion must be 1 after
  // the first and 2 after the second.
  int stored = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Result r = post("/api/device/catalogs/upsert", c.body, device_headers(alice));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    if (c.status != 200) {
      EXPECT_EQ(detail(r), c.detail);
      continue;
    }
    ++stored;
    // The store holds the very gzip bytes that were sent; comparing compressed data would fail if
    // the broker packed it again.
    EXPECT_EQ(store.catalog_gzip("alice", "d1"), catalog);
    std::optional<Json> record = store.drive("alice", "d1");
    ASSERT_TRUE(record);
    EXPECT_EQ(text_field(*record, "projectName"), "Night");
    EXPECT_EQ((*record)["dataVersion"], stored);
    const Json listed = store.list_drives("alice");
    // The second upload replaces the drive's entry instead of adding another.
    ASSERT_EQ(listed.size(), 1u);
    // This value was sent in catalogMeta, not in the drive record; the listing brings the two
    // together.
    EXPECT_EQ(listed[0]["projectTotalBytes"], 42);
  }
  // Wrong credentials are answered as before, after the whole body.
  httplib::Result r = post("/api/device/catalogs/upsert", "{" + noise + "}",
                           {{"Authorization", "Device nope"}, {"X-Agent-Instance-Id", "inst-1"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(detail(r), "Device token is invalid.");
}

// The raw answer to `head` and `sent` written to a new connection, which
// is then left open (a body shorter than its Content-Length is answered
// when the server stops waiting for the rest).
std::string raw_answer(int port, const std::string& head, const std::string& sent) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Ends a read after 30 seconds without data, so a server that does not answer fails the test
  // instead of hanging it.
  timeval bound{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = head + sent;
    (void)!write(fd, request.data(), request.size());
    char buf[4096];
    // One answer, up to its body (a short JSON detail).
    for (ssize_t n; answer.find('}') == std::string::npos && (n = read(fd, buf, sizeof buf)) > 0;) {
      answer.append(buf, static_cast<size_t>(n));
    }
  }
  // Closed after the answer has been read. Closing earlier would show the server an ended
  // connection, not a body that stalls.
  close(fd);
  return answer;
}

// A body cut short, in the Base64 text or in the tree: refused, and
// nothing is stored or touched; the same body whole is taken.
TEST_F(BrokerServerTest, BodiesCutShortChangeNothing) {
  Paired alice = pair("alice", "inst-1");
  // The same routes, waiting a second for a body's next bytes.
  auto routes = std::make_shared<Router>();
  register_broker_routes(*routes, store, BrokerOptions{});
  httpd::Options options = broker_server_options(0);
  // The server waits this long for missing bytes before it answers 400, so each of the four cut
  // bodies costs the test about a second.
  options.limits.body_grace = std::chrono::seconds(1);
  std::string error;
  std::unique_ptr<httpd::Server> impatient = serve_routes(routes, options, error);
  ASSERT_TRUE(impatient) << error;
  const int impatient_port = impatient->port();
  // The touch case needs a drive that exists: the route would answer 404 without it, and its
  // `done` dereferences the record.
  store.upsert_drive("alice", Json{{"slug", "d1"}});
  const std::string b64 = base64_encode(gzip_compress(R"({"tree":{}})"));
  // `done` must be false after each cut body and true after the whole one. The touch case runs on
  // the drive the upload case has just stored to, so it also relies on an upload not setting
  // lastScanTouchedAt.
  const struct {
    std::string path;
    std::string body;
    std::function<bool()> done;  // what the whole body does
  } cases[] = {
      {"/api/device/catalogs/upsert", R"({"drive":{"slug":"d1"},"catalogGzipBase64":")" + b64 + "\"}",
       [&] { return store.catalog_gzip("alice", "d1").has_value(); }},
      {"/api/device/drives/d1/touch", R"({"catalog":{"updatedAt":"2030-01-01T00:00:00+00:00","tree":{}}})",
       [&] { return store.drive("alice", "d1")->contains("lastScanTouchedAt"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The length is that of the whole body for the cut requests too; this makes the server wait
    // for more.
    const std::string head = "POST " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Device " +
                             alice.token + "\r\nX-Agent-Instance-Id: " + alice.instance +
                             "\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n\r\n";
    // Eight bytes before the end falls inside the Base64 text of the upload. In the touch it falls
    // inside the key `tree`, after updatedAt was read in full, so a time already seen must not be
    // written until the body is complete.
    for (size_t cut : {c.body.size() / 2, c.body.size() - 8}) {
      const std::string answer = raw_answer(impatient_port, head, c.body.substr(0, cut));
      EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer;
      EXPECT_FALSE(c.done()) << cut;
    }
    const std::string answer = raw_answer(impatient_port, head, c.body);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    EXPECT_TRUE(c.done());
  }
  // Stopped while the store and the local routes still exist.
  impatient->stop(std::chrono::seconds(5));
}

// The first half claims through the store, the second through the route. Each time the queued and
// the requested type differ in case, once with mixed case on both sides.
TEST_F(BrokerServerTest, CommandTypesMatchInAnyLetterCase) {
  Paired device = pair("alice", "inst-1");
  store.queue_command("alice", Json{{"commandType", "Scan_Catalog"}, {"slug", "d1"}});
  Device d = store.device_for_token(device.token);
  std::optional<Json> claimed = store.claim_next_command(d, "SCAN_catalog");
  ASSERT_TRUE(claimed);
  EXPECT_EQ(text_field(*claimed, "slug"), "d1");
  // A command of another type, so the claim over HTTP cannot be met by the one already claimed.
  store.queue_command("alice", Json{{"commandType", "CREATE_CATALOG"}});
  httplib::Result r = post("/api/device/commands/claim-next", R"({"commandType":"create_catalog"})",
                           device_headers(device));
  ASSERT_TRUE(r);
  EXPECT_TRUE(Json::parse(r->body)["command"].is_object()) << r->body;
}

// Two connections to one database (the server and the operator's command
// line) patch settings at once: no patch is lost.
TEST_F(BrokerServerTest, SettingsPatchesFromTwoConnectionsAreAllKept) {
  // A second store on the same file has its own connection, so an in-process lock in one store
  // would not protect against the other.
  BrokerStore operator_side(db_path());
  constexpr int kPatches = 60;
  // Each patch adds one key of its own. If a patch read the settings, merged and wrote back
  // outside one transaction, it could overwrite the other side's key, and that key would be
  // missing from the 120 expected.
  auto patch_all = [](BrokerStore& s, const std::string& prefix) {
    for (int i = 0; i < kPatches; ++i) s.patch_settings("alice", Json{{prefix + std::to_string(i), i}});
  };
  std::thread a([&] { patch_all(store, "server-"); });
  std::thread b([&] { patch_all(operator_side, "operator-"); });
  // Both threads use locals by reference and must end before the settings are read.
  a.join();
  b.join();
  Json settings = store.settings("alice");
  for (int i = 0; i < kPatches; ++i) {
    EXPECT_TRUE(settings.contains("server-" + std::to_string(i))) << i;
    EXPECT_TRUE(settings.contains("operator-" + std::to_string(i))) << i;
  }
}

// A database from before the catalog came last in its row is rewritten
// once, keeping every catalog, and serves on as before.
TEST(BrokerStoreLayout, CatalogsOfAnOlderLayoutAreKeptAndMovedLast) {
  ScratchDir dir;
  const std::string path = dir.file("broker.db");
  const std::string gzip = gzip_compress(R"({"tree":{}})");
  {
    // Builds the older table through SQLite itself, with `gzip` ahead of `meta`. The scope closes
    // this connection before a BrokerStore opens the file.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, R"(
        CREATE TABLE drives (owner_uid TEXT NOT NULL, slug TEXT NOT NULL, record TEXT NOT NULL,
          updated_at TEXT NOT NULL, scanned_at TEXT, PRIMARY KEY (owner_uid, slug));
        CREATE TABLE catalogs (owner_uid TEXT NOT NULL, slug TEXT NOT NULL, gzip BLOB NOT NULL,
          meta TEXT NOT NULL, data_version INTEGER NOT NULL, updated_at TEXT NOT NULL,
          PRIMARY KEY (owner_uid, slug));
        INSERT INTO drives VALUES ('alice', 'd1', '{"slug":"d1"}', 't0', NULL);)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_stmt* put = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO catalogs VALUES ('alice', 'd1', ?, '{\"codec\":\"x\"}', 7, 't1')", -1,
                                 &put, nullptr),
              SQLITE_OK);
    // SQLITE_TRANSIENT has SQLite take its own copy of the bytes.
    sqlite3_bind_blob(put, 1, gzip.data(), static_cast<int>(gzip.size()), SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(put), SQLITE_DONE);
    sqlite3_finalize(put);
    sqlite3_close(db);
  }
  // Reads the layout over a separate connection, so it sees what is really in the file. The
  // highest `cid` is the last column.
  auto last_column = [&] {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(db, "SELECT name FROM pragma_table_info('catalogs') ORDER BY cid DESC LIMIT 1", -1, &q,
                       nullptr);
    // The text belongs to the statement, so it is copied into a string before finalize frees it.
    std::string name = sqlite3_step(q) == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(q, 0)) : "";
    sqlite3_finalize(q);
    sqlite3_close(db);
    return name;
  };
  ASSERT_EQ(last_column(), "updated_at");  // the older layout
  // The first opening rewrites the table; the second finds `gzip` already last and must leave the
  // data as it is. The store closes at the end of each pass.
  for (int opening = 0; opening < 2; ++opening) {
    BrokerStore store(path);
    EXPECT_EQ(last_column(), "gzip");
    EXPECT_EQ(store.catalog_gzip("alice", "d1"), gzip);
    std::optional<Json> drive = store.drive("alice", "d1");
    ASSERT_TRUE(drive);
    // Version 7 and time t1 stand in the catalogs row, while the drive's own record holds just a
    // slug. Seeing them here shows the other columns moved along with the blob.
    EXPECT_EQ((*drive)["dataVersion"], 7);
    EXPECT_EQ((*drive)["catalogUpdatedAt"], "t1");
  }
  BrokerStore store(path);
  store.store_catalog("alice", Json{{"slug", "d1"}}, gzip, Json::object());
  // Numbering goes on from the kept row, 7 to 8, and does not start again at 1.
  EXPECT_EQ((*store.drive("alice", "d1"))["dataVersion"], 8);
  EXPECT_EQ(store.catalog_gzip("alice", "d1"), gzip);
}

// A catalog whose drive folder holds `files` files named f0000.mov on.
std::string flat_catalog(int files) {
  Json children = Json::array();
  for (int i = 0; i < files; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%04d.mov", i);
    children.push_back(Json{{"type", "file"}, {"name", name}, {"sizeBytes", i}});
  }
  return compress_catalog_document(Json{
      {"slug", "flat-a1b2c3"},
      {"tree", Json{{"type", "folder"}, {"name", "Flat"}, {"sizeBytes", 0}, {"children", std::move(children)}}}});
}

// The public folder endpoint answers a stored catalog's folder a page at a
// time, read from the store as a stream.
TEST_F(BrokerServerTest, PublicFoldersAreAnsweredAPageAtATime) {
  store.store_catalog("alice", Json{{"slug", "flat-a1b2c3"}}, flat_catalog(1234), Json::object());
  // `query` follows an empty `path=`, which names the top folder, so each non-empty one starts
  // with an ampersand.
  struct Page {
    std::string query;
    int64_t offset, limit;
    size_t count;
    std::string first, last;
  };
  // The default limit is 500 and the largest is 5000. The third page asks for 500 from 1000 and
  // gets the remaining 234. An offset at or past the end is an empty page, not an error, even one
  // too large for 32 bits.
  const Page pages[] = {
      {"", 0, 500, 500, "f0000.mov", "f0499.mov"},  // without paging: the first page
      {"&offset=500", 500, 500, 500, "f0500.mov", "f0999.mov"},
      {"&offset=1000&limit=500", 1000, 500, 234, "f1000.mov", "f1233.mov"},
      {"&offset=617&limit=1", 617, 1, 1, "f0617.mov", "f0617.mov"},
      {"&limit=5000", 0, 5000, 1234, "f0000.mov", "f1233.mov"},
      {"&offset=1234", 1234, 500, 0, "", ""},
      {"&offset=900000000000", 900000000000, 500, 0, "", ""},
  };
  for (const Page& p : pages) {
    SCOPED_TRACE(p.query);
    httplib::Result r = get("/d/flat-a1b2c3/folder?path=" + p.query, {});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    Json folder = Json::parse(r->body);
    // The total is that of the whole folder on every page, the empty ones included.
    EXPECT_EQ(folder["total"], 1234);
    EXPECT_EQ(folder["offset"], p.offset);
    EXPECT_EQ(folder["limit"], p.limit);
    EXPECT_EQ(folder["name"], "Flat");
    ASSERT_EQ(folder["entries"].size(), p.count);
    // An empty array has no front or back to compare.
    if (p.count == 0) continue;
    EXPECT_EQ(folder["entries"].front()["name"], p.first);
    EXPECT_EQ(folder["entries"].back()["name"], p.last);
  }
  // A parameter that is present but empty is refused, not given its default. `%2B5` arrives as
  // "+5", so a sign is refused too, and the twenty-digit offset does not fit in 64 bits. Bad
  // values get 400 and are not clamped.
  const std::pair<const char*, const char*> bad[] = {
      {"offset=-1", "The offset must be a whole number, 0 or more."},
      {"offset=ten", "The offset must be a whole number, 0 or more."},
      {"offset=", "The offset must be a whole number, 0 or more."},
      {"offset=1e3", "The offset must be a whole number, 0 or more."},
      {"offset=99999999999999999999", "The offset must be a whole number, 0 or more."},
      {"limit=0", "The limit must be a whole number from 1 to 5000."},
      {"limit=5001", "The limit must be a whole number from 1 to 5000."},
      {"limit=%2B5", "The limit must be a whole number from 1 to 5000."},
      {"offset=0&limit=2.5", "The limit must be a whole number from 1 to 5000."},
  };
  for (const auto& [query, text] : bad) {
    SCOPED_TRACE(query);
    httplib::Result r = get(std::string("/d/flat-a1b2c3/folder?") + query, {});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(detail(r), text);
  }
}

// A stored catalog read as a stream keeps the snapshot it began with while
// a new upload replaces it.
TEST_F(BrokerServerTest, AStoredCatalogIsReadFromOneSnapshot) {
  // A slug with nothing stored gives a null pointer, not an empty reader.
  EXPECT_EQ(store.open_catalog("alice", "flat-a1b2c3"), nullptr);
  const std::string before = flat_catalog(3000);
  store.store_catalog("alice", Json{{"slug", "flat-a1b2c3"}}, before, Json::object());
  std::unique_ptr<StoredCatalog> reading = store.open_catalog("", "flat-a1b2c3");
  ASSERT_NE(reading, nullptr);
  EXPECT_EQ(reading->size(), before.size());
  // Reads the first 100 bytes before the replacement, so the reading is under way when the row
  // changes. The resize cuts the buffer to what was really read.
  std::string got(100, '\0');
  got.resize(reading->read(got.data(), got.size()));
  store.store_catalog("alice", Json{{"slug", "flat-a1b2c3"}}, flat_catalog(2), Json::object());
  // Smaller than the buffer a whole catalog might need, so the rest comes in pieces until a read
  // returns 0.
  char piece[4096];
  while (size_t n = reading->read(piece, sizeof piece)) got.append(piece, n);
  EXPECT_EQ(got, before);
  // The new catalog is visible to other reads while `reading` still holds the old one. The
  // comparison relies on flat_catalog giving the same bytes for the same count.
  EXPECT_EQ(store.catalog_gzip("alice", "flat-a1b2c3"), flat_catalog(2));
}

}  // namespace
}  // namespace lumora::broker

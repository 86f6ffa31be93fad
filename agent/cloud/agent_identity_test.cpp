/*
 * Checks how the agent establishes who it is and whom it serves: parsing pairing keys, normalising
 * broker URLs and ids, keeping the instance id and owner on disk, and claiming a pairing over
 * HTTP. The file-backed tests each run in their own ScratchDir, with settings built on its path,
 * and compare what a call returns with what it left in the JSON file. The claim tests send through
 * a ScriptedSender, so an answer or failure must be queued before each claim, and the recorded
 * requests can be inspected afterwards. Tests that watch the log install a sink and remove it
 * before their assertions.
 */
#include "agent/cloud/agent_identity.h"

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <system_error>

#include "agent/cloud/broker_test_support.h"
#include "agent/base/fs.h"
#include "agent/base/log.h"
#include "agent/base/own_limits.h"

namespace lumora {
namespace {

using testing::ScratchDir;
using testing::ScriptedSender;

// While it lives, this process may open no further file: the soft limit on
// open files is the lowest free descriptor number. Exceptions are thrown
// and read once first, because the sanitizers' first look at a type needs
// a descriptor of its own.
class OpenFilesExhausted {
 public:
  // dup returns the lowest unused descriptor number and the limit is set to just that number. With
  // 0 to 6 open, dup gives 7 and a soft limit of 7 allows only 0 to 6, so the next open fails with
  // EMFILE. Descriptors already open keep working.
  OpenFilesExhausted() {
    for (int i = 0; i < 2; ++i) {
      try {
        if (i == 0) throw ServiceUnavailableError("warm-up");
        throw std::system_error(EMFILE, std::generic_category(), "warm-up");
      } catch (const std::exception& e) {
        EXPECT_NE(*e.what(), 0);
      }
    }
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    // Starting from the saved values keeps the hard limit as it was, which is what lets the
    // destructor raise the soft limit again without privileges.
    struct rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(lowest_free);
    ::setrlimit(RLIMIT_NOFILE, &low);
  }
  ~OpenFilesExhausted() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  // A copy would restore the limit when it was destroyed, while the original was still meant to
  // hold it down.
  OpenFilesExhausted(const OpenFilesExhausted&) = delete;
  OpenFilesExhausted& operator=(const OpenFilesExhausted&) = delete;

 private:
  struct rlimit saved_ {};
};

// Only the first dot separates, so the token may contain dots itself. The halves are trimmed
// separately: "pair-1 " loses the space before the dot.
TEST(ParsePairingKey, SplitsAtFirstDotAndTrims) {
  EXPECT_EQ(parse_pairing_key("  pair-1 . tok.en.x  "), std::make_pair(std::string("pair-1"),
                                                                        std::string("tok.en.x")));
  // Each input lacks the dot or has a half that is empty, either as written or after trimming, as
  // in "id.   ".
  for (const char* bad : {"", "nodot", ".token", "id.", "  . ", "id.   "}) {
    try {
      parse_pairing_key(bad);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const std::invalid_argument& e) {
      // The text is the same for every bad key, so it does not repeat what was entered.
      EXPECT_STREQ(e.what(), "Pairing key is invalid. Generate a new key and try again.");
    }
  }
}

TEST(NormalizeBaseUrl, Cases) {
  // Plain http becomes https except for the loopback hosts, which keep their scheme and port. The
  // scheme is lower-cased but the host keeps its case; trailing slashes, parameters, query and
  // fragment go. A missing scheme, another scheme or an empty host gives "".
  const std::pair<const char*, const char*> cases[] = {
      {"http://broker.example.com/", "https://broker.example.com"},
      {"  HTTPS://Broker.example.com/api///  ", "https://Broker.example.com/api"},
      {"http://127.0.0.1:8443/base/?q=1#frag", "http://127.0.0.1:8443/base"},
      {"http://localhost:9000", "http://localhost:9000"},
      {"http://[::1]:9000/x", "http://[::1]:9000/x"},
      {"https://user:pw@host.example:444/p;params?x", "https://user:pw@host.example:444/p"},
      {"ftp://broker.example.com", ""},
      {"https://", ""},
      {"broker.example.com", ""},
      {"", ""},
      {"   ", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_base_url(in), out) << in;
}

TEST(NormalizeAgentInstanceId, CollapsesAndCuts) {
  // Each run of characters outside the kept set becomes one dash, so the four characters between
  // "Mac" and "Instance" yield a single "-". Underscores survive, even doubled.
  EXPECT_EQ(normalize_agent_instance_id("  My Mac!!  Instance__1 "), "my-mac-instance__1");
  EXPECT_EQ(normalize_agent_instance_id("--x--"), "x");
  EXPECT_EQ(normalize_agent_instance_id(std::string(200, 'a')).size(), 160u);
  EXPECT_EQ(normalize_agent_instance_id("@@@"), "");
  // U+212A is the Kelvin sign, whose Unicode lower case is a plain "k"; lowering ASCII letters
  // alone would not turn it into one.
  EXPECT_EQ(normalize_agent_instance_id("\u212Aiosk.1"), "kiosk.1");  // full lower-casing
}

// The order is the uid given, then DEFAULT_OWNER_UID, then "local-admin". The first two are
// trimmed, and a blank one counts as absent.
TEST(NormalizeOwnerUid, FallsBackToPinnedThenLocalAdmin) {
  Settings s;
  EXPECT_EQ(normalize_owner_uid("  uid-1 ", s), "uid-1");
  EXPECT_EQ(normalize_owner_uid("  ", s), "local-admin");
  s.DEFAULT_OWNER_UID = " pinned ";
  EXPECT_EQ(normalize_owner_uid("", s), "pinned");
}

TEST(AgentInstanceId, CreatedOnceThenKept) {
  ScratchDir dir;
  Settings s = testing::broker_test_settings(dir.path());
  std::string id = load_or_create_agent_instance_id(s);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(id.rfind("studio-mac-", 0), 0u) << id;
  // 24 random characters, fewer when normalising joins a run of '-' and '_'
  // or drops one at the end.
  EXPECT_GT(id.size(), std::string("studio-mac-").size() + 12) << id;
  // The prefix has 11 characters, so the two bounds together accept lengths from 24 to 35.
  EXPECT_LE(id.size(), std::string("studio-mac-").size() + 24) << id;
  // Loading normalises the stored value, so a new id must already be in normal form or the next
  // load would return a different one.
  EXPECT_EQ(normalize_agent_instance_id(id), id);
  EXPECT_EQ(load_or_create_agent_instance_id(s), id);
  Json stored = Json::parse(*read_file(dir.file("agent_instance.json")));
  EXPECT_EQ(stored["agentInstanceId"], id);
}

TEST(AgentInstanceId, StoredValueNormalisedWithoutRewrite) {
  ScratchDir dir;
  Settings s = testing::broker_test_settings(dir.path());
  std::string text = "{\"agentInstanceId\": \"  Mixed Case ID \"}";
  write_file_atomic(dir.file("agent_instance.json"), text);
  EXPECT_EQ(load_or_create_agent_instance_id(s), "mixed-case-id");
  // Normalising happens on the way out only; the stored text stays byte for byte as it was.
  EXPECT_EQ(*read_file(dir.file("agent_instance.json")), text);
}

TEST(AgentInstanceId, UnreadableFileRegenerated) {
  ScratchDir dir;
  Settings s = testing::broker_test_settings(dir.path());
  write_file_atomic(dir.file("agent_instance.json"), "{not json");
  std::vector<std::string> lines;
  set_log_sink([&](LogLevel, const std::string& m) { lines.push_back(m); });
  std::string id = load_or_create_agent_instance_id(s);
  // The sink refers to the local vector, so it is removed before the ASSERT below, which can leave
  // the test early.
  set_log_sink(nullptr);
  EXPECT_FALSE(id.empty());
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("Regenerating agent instance id."), std::string::npos);
  // The same id on a second call shows that the new one replaced the broken file rather than being
  // made up for one call.
  EXPECT_EQ(load_or_create_agent_instance_id(s), id);
}

TEST(AgentOwner, ClaimKeepReassign) {
  ScratchDir dir;
  Settings s = testing::broker_test_settings(dir.path());
  EXPECT_EQ(current_agent_owner_uid(s), "");
  // The second member of the pair says whether this call changed the stored owner: true for a
  // first claim or a reassignment, false when the owner already matches.
  EXPECT_EQ(ensure_agent_owner_for_uid(s, " alice "), std::make_pair(std::string("alice"), true));
  std::string written = *read_file(dir.file("agent_owner.json"));
  EXPECT_EQ(ensure_agent_owner_for_uid(s, "alice"), std::make_pair(std::string("alice"), false));
  EXPECT_EQ(*read_file(dir.file("agent_owner.json")), written) << "same owner rewrote the file";
  try {
    ensure_agent_owner_for_uid(s, "bob");
    ADD_FAILURE();
  } catch (const OwnerPermissionError& e) {
    EXPECT_STREQ(e.what(), "This local agent belongs to a different account.");
  }
  EXPECT_EQ(current_agent_owner_uid(s), "alice");
  // The third argument permits replacing another owner; without it the same call was refused
  // above.
  EXPECT_EQ(ensure_agent_owner_for_uid(s, "bob", true), std::make_pair(std::string("bob"), true));
  EXPECT_EQ(current_agent_owner_uid(s), "bob");
  // A blank uid is an error here and does not fall back to "local-admin" as it does in
  // normalize_owner_uid.
  EXPECT_THROW(ensure_agent_owner_for_uid(s, "  "), std::invalid_argument);
}

// Only a missing owner file means unclaimed. One that is there but cannot
// be read (no descriptor left, a folder in its place, not JSON) leaves the
// owner unknown: asking for it is refused, and no claim goes through.
TEST(AgentOwner, UnreadableOwnerFileRefusesInsteadOfUnclaimed) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make;
    // When set, the file itself is valid and only the lowered descriptor limit makes it
    // unreadable.
    bool no_descriptors;
  } cases[] = {
      {"no descriptor left", [](const std::string& path) { write_file_atomic(path, "{\"ownerUid\": \"alice\"}"); }, true},
      {"folder in its place", [](const std::string& path) { make_dirs(path); }, false},
      {"not JSON", [](const std::string& path) { write_file_atomic(path, "{\"ownerUid\": \"ali"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    Settings s = testing::broker_test_settings(dir.path());
    const std::string path = dir.file("agent_owner.json");
    c.make(path);
    std::vector<std::string> lines;
    set_log_sink([&](LogLevel, const std::string& m) { lines.push_back(m); });
    std::string current, claim;
    // Turns a refusal into its text so that the two calls can be compared. Any other exception
    // type passes through and fails the test.
    auto refusal = [](const std::function<void()>& fn) {
      try {
        fn();
      } catch (const ServiceUnavailableError& e) {
        return std::string(e.what());
      }
      return std::string("(not refused)");
    };
    {
      // The optional applies the limit to one case only, and the inner scope lifts it before the
      // checks below, which read the owner file again.
      std::optional<OpenFilesExhausted> exhausted;
      if (c.no_descriptors) exhausted.emplace();
      current = refusal([&] { current_agent_owner_uid(s); });
      claim = refusal([&] { ensure_agent_owner_for_uid(s, "mallory"); });
    }
    set_log_sink(nullptr);
    EXPECT_EQ(current.rfind("The agent's owner could not be read (", 0), 0u) << current;
    // A claim is stopped by the same failed read as a plain query, hence the identical text.
    EXPECT_EQ(claim, current);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find("Failed reading " + path + "."), std::string::npos) << lines[0];
    if (c.no_descriptors) {
      EXPECT_NE(current.find("Too many open files"), std::string::npos) << current;
      EXPECT_EQ(current_agent_owner_uid(s), "alice");  // the file itself is unchanged
    }
  }
}

// A pinned owner comes from the settings, so even the reassign flag cannot override it and no
// owner file is created. Claiming as the pinned uid succeeds with false, since nothing changes.
TEST(AgentOwner, PinnedOwnerCannotBeReassigned) {
  ScratchDir dir;
  Settings s = testing::broker_test_settings(dir.path());
  s.DEFAULT_OWNER_UID = "pinned";
  try {
    ensure_agent_owner_for_uid(s, "other", true);
    ADD_FAILURE();
  } catch (const OwnerPermissionError& e) {
    EXPECT_STREQ(e.what(), "This local agent is pinned to a different account.");
  }
  EXPECT_EQ(ensure_agent_owner_for_uid(s, "pinned"), std::make_pair(std::string("pinned"), false));
  EXPECT_FALSE(path_exists(dir.file("agent_owner.json")));
  EXPECT_EQ(current_agent_owner_uid(s), "pinned");
}

TEST(ExtractBrokerDeviceToken, Candidates) {
  // Earlier names win and a blank value is passed over: an empty deviceToken gives way to
  // brokerDeviceToken, and device_token beats deviceAuthToken. A nested holder that is not an
  // object, or an answer that is an array, gives "" and no error.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"deviceToken":" a "})", "a"},
      {R"({"deviceToken":"","brokerDeviceToken":"b"})", "b"},
      {R"({"device_token":"c","deviceAuthToken":"d"})", "c"},
      {R"({"deviceAuthToken":"d"})", "d"},
      {R"({"device":{"token":"e"}})", "e"},
      {R"({"device":{"deviceToken":"f"}})", "f"},
      {R"({"agent":{"deviceToken":"g"}})", "g"},
      {R"({"pairing":{"deviceToken":"h"}})", "h"},
      {R"({"device":"not-an-object"})", ""},
      {R"([1])", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(extract_broker_device_token(Json::parse(in)), out) << in;
}

// Gives each claim test fresh settings and an empty script; claim_error runs one claim and so uses
// up one scripted answer.
class ClaimPairing : public ::testing::Test {
 protected:
  // The text of the error the claim raises for the scripted answer.
  std::string claim_error() {
    try {
      claim_pairing_with_broker(settings, "https://broker.example", "pid", "secret-token", "Mac",
                                script.sender());
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "(no error)";
  }
  // Must stay above settings, whose initialiser calls dir.path(): members are initialised in
  // declaration order.
  ScratchDir dir;
  Settings settings = testing::broker_test_settings(dir.path());
  ScriptedSender script;
};

TEST_F(ClaimPairing, SendsTheClaimWithoutDeviceHeaders) {
  script.then_answer(200, R"({"paired":true,"deviceToken":"dt"})");
  Json answer = claim_pairing_with_broker(settings, "https://broker.example", "pid", "tok", "Edit Bay",
                                          script.sender());
  EXPECT_EQ(answer["deviceToken"], "dt");
  // An ASSERT, because the next line indexes the first request and would be out of bounds without
  // one.
  ASSERT_EQ(script.sent.size(), 1u);
  const HttpRequest& r = script.sent[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.url, "https://broker.example/api/pairings/claim");
  // Both sides are parsed, so member order and white space in the body do not matter.
  EXPECT_EQ(Json::parse(*r.body),
            Json::parse(R"({"pairingId":"pid","pairingToken":"tok","agentId":"studio-mac",
              "agentInstanceId":"studio-mac-abc123","agentLabel":"Edit Bay","platform":"macos",
              "version":"1.4.0"})"));
  EXPECT_EQ(testing::request_header(r, "User-Agent"), "catalog-agent/1.4.0");
  EXPECT_EQ(testing::request_header(r, "X-Agent-Version"), "1.4.0");
  EXPECT_EQ(testing::request_header(r, "Content-Type"), "application/json");
  // The device token only arrives in the answer to this request, so there is none to send yet; the
  // pairing token in the body identifies the claim.
  EXPECT_EQ(testing::request_header(r, "Authorization"), "");
  EXPECT_EQ(testing::request_header(r, "X-Agent-Instance-Id"), "");
  EXPECT_EQ(script.timeouts[0], settings.PAIRING_REQUEST_TIMEOUT_SECONDS);
}

TEST_F(ClaimPairing, EmptyBodyGivesEmptyObject) {
  script.then_answer(200, "");
  EXPECT_EQ(claim_pairing_with_broker(settings, "https://b", "p", "t", "", script.sender()),
            Json::object());
}

TEST_F(ClaimPairing, FailureTexts) {
  // Redirects are reported and not followed; the Location is quoted when the answer has one, and
  // the 308 below shows the text without it.
  script.then_answer(302, "", {{"Location", "https://evil.example/"}});
  EXPECT_EQ(claim_error(),
            "Pairing service redirected the request (302). Verify broker URL uses HTTPS. Location: "
            "https://evil.example/");
  script.then_answer(308, "");
  EXPECT_EQ(claim_error(), "Pairing service redirected the request (308). Verify broker URL uses HTTPS.");
  // A detail sent by the broker replaces the generic text, while the body "oops" below is not JSON
  // and leaves just the status code.
  script.then_answer(410, R"({"detail":"Pairing key expired."})");
  EXPECT_EQ(claim_error(), "Pairing key expired.");
  script.then_answer(500, "oops");
  EXPECT_EQ(claim_error(), "Pairing service rejected the request (500).");
  script.then_fail(TransportFailure::Timeout, "Operation timed out");
  EXPECT_EQ(claim_error(), "Timed out while contacting pairing service.");
  script.then_fail(TransportFailure::Resolve, "Could not resolve host: broker.example");
  EXPECT_EQ(claim_error(),
            "Could not reach pairing service. Verify broker URL and network access. (Could not "
            "resolve host: broker.example) Check DNS/network egress from this machine.");
  script.then_fail(TransportFailure::Tls, "certificate verify failed (SSL certificate problem)");
  std::string tls = claim_error();
  // Only the start is compared, up to the word "Install", so the rest of the advice may change
  // freely.
  EXPECT_EQ(tls.rfind("Could not reach pairing service. Verify broker URL and network access. "
                      "(certificate verify failed (SSL certificate problem)) Install",
                      0),
            0u)
      << tls;
  // With no transport text, the parenthesised part is left out altogether.
  script.then_fail(TransportFailure::Connect, "");
  EXPECT_EQ(claim_error(), "Could not reach pairing service. Verify broker URL and network access.");
  script.then_answer(200, "not json");
  EXPECT_EQ(claim_error(), "Pairing service returned an invalid response.");
  script.then_answer(200, "[1]");
  EXPECT_EQ(claim_error(), "Pairing service returned an unexpected response.");
  // Covers all the requests recorded in this test: the pairing token may travel in the body but
  // must not appear in a URL.
  for (const auto& r : script.sent) EXPECT_EQ(r.url.find("secret-token"), std::string::npos);
}

}  // namespace
}  // namespace lumora

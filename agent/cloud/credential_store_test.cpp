#include "agent/cloud/credential_store.h"

#include <gtest/gtest.h>

#include "agent/cloud/broker_test_support.h"
#include "agent/base/fs.h"

namespace lumora {
namespace {

using testing::ScratchDir;

TEST(KeychainAccountName, KnownDigestsAndCaseFolding) {
  // Fixed digests pin the exact hashed text, here "owner:agent:device-token" after the empty parts
  // are replaced. A change to the separator, the defaults or the cut at 16 digits fails here.
  EXPECT_EQ(_keychain_account_name("", "", "device-token"), "catalog-device-token-e58b204fa6a20542");
  EXPECT_EQ(_keychain_account_name("", "", "device-session"),
            "catalog-device-session-4d79cc2ae2e1f94b");
  EXPECT_EQ(_keychain_account_name("UID-Abc", "Mac", "device-token"),
            _keychain_account_name("uid-abc", "mac", "device-token"));
  // The owners differ in one letter, which must be enough to separate their items.
  EXPECT_NE(_keychain_account_name("uid-abc", "mac", "device-token"),
            _keychain_account_name("uid-abd", "mac", "device-token"));
}

TEST(KeychainReference, Parsing) {
  EXPECT_EQ(_parse_keychain_reference(" KEYCHAIN: Catalog-Device-Token-ABC "),
            "catalog-device-token-abc");
  // A prefix with no account behind it yields "", the same answer as for a value that is no
  // reference.
  EXPECT_EQ(_parse_keychain_reference("keychain:"), "");
  EXPECT_EQ(_parse_keychain_reference("plain-token"), "");
  // Exactly as long as the prefix, so it passes the size test and is rejected by the comparison.
  EXPECT_EQ(_parse_keychain_reference("key:chain"), "");
}

class CredentialStoreTest : public ::testing::Test {
 protected:
  // The body runs after the member initialisers, so this sets the name on the finished settings.
  CredentialStoreTest() { settings.KEYCHAIN_SERVICE_NAME = "com.keldra.agent"; }

  CredentialStore store_with_tool() {
    // Each call points the process environment at this test's keychain file. Stores made in one
    // test therefore share their items.
    return CredentialStore(settings, testing::fake_security_tool(keychain_file));
  }
  // Call it only when the file exists, since the optional is dereferenced directly.
  Json file_json() { return Json::parse(*read_file(dir.file("broker_auth.json"))); }
  Json pairing(const std::string& session = "session-secret") {
    // Deliberately untidy values: spaces around the owner, capitals and a space in the instance
    // id, and an http address with a trailing slash. The write test checks the tidied forms.
    return Json{{"ownerUid", " Alice "},
                {"agentId", "Mac"},
                {"agentInstanceId", "Mac Instance"},
                {"brokerBaseUrl", "http://broker.example/"},
                {"deviceToken", "device-secret"},
                {"deviceSessionToken", session},
                {"deviceSessionExpiresAt", "2030-01-01T00:00:00+00:00"}};
  }

  // Declaration order matters: keychain_file is built from keychain_dir, and settings from dir, so
  // both directories must come first.
  ScratchDir dir;
  ScratchDir keychain_dir;
  std::string keychain_file = keychain_dir.file("items.json");
  Settings settings = testing::broker_test_settings(dir.path());
};

TEST_F(CredentialStoreTest, WriteKeepsSecretsInKeychainOnly) {
  CredentialStore store = store_with_tool();
  store.write_persisted_broker_auth(pairing());
  EXPECT_EQ(testing::file_mode(store.path()), 0600u);
  Json file = file_json();
  std::vector<std::string> keys;
  for (auto& [k, v] : file.items()) keys.push_back(k);
  // Compares the order as well as the names, so moving an assignment in write_locked changes the
  // outcome.
  EXPECT_EQ(keys, (std::vector<std::string>{"ownerUid", "agentId", "agentInstanceId", "brokerBaseUrl",
                                            "deviceToken", "deviceSessionToken",
                                            "deviceSessionExpiresAt", "updatedAt"}));
  EXPECT_EQ(file["ownerUid"], "Alice");
  EXPECT_EQ(file["agentInstanceId"], "mac-instance");
  EXPECT_EQ(file["brokerBaseUrl"], "https://broker.example");
  // The plain names give the same account as the untidy input, because the name is built from
  // normalised parts.
  EXPECT_EQ(file["deviceToken"], "keychain:" + _keychain_account_name("Alice", "Mac", "device-token"));
  std::string raw = *read_file(store.path());
  EXPECT_EQ(raw.find("device-secret"), std::string::npos);
  EXPECT_EQ(raw.find("session-secret"), std::string::npos);
  // The secrets never reached the tool's command line.
  std::string argv_log = *read_file(keychain_file + ".argv");
  // Both token values from pairing() contain "secret", so one search covers the two.
  EXPECT_EQ(argv_log.find("secret"), std::string::npos) << argv_log;

  Json read = store.read_persisted_broker_auth();
  EXPECT_EQ(read["deviceToken"], "device-secret");
  EXPECT_EQ(read["deviceSessionToken"], "session-secret");
  EXPECT_EQ(read["ownerUid"], "Alice");
}

TEST_F(CredentialStoreTest, EmptySessionDeletesItsItem) {
  CredentialStore store = store_with_tool();
  store.write_persisted_broker_auth(pairing());
  std::string account = _keychain_account_name("Alice", "Mac", "device-session");
  EXPECT_EQ(store.keychain().get_secret(account), "session-secret");
  // Same owner and agent as before, so the empty session addresses the item just stored. The
  // device token must survive, which the last check confirms.
  store.write_persisted_broker_auth(pairing(""));
  EXPECT_EQ(file_json()["deviceSessionToken"], "");
  EXPECT_EQ(store.keychain().get_secret(account), "");
  EXPECT_EQ(store.read_persisted_broker_auth()["deviceToken"], "device-secret");
}

TEST_F(CredentialStoreTest, PlainTokensMigrateIntoKeychain) {
  Json plain = {{"ownerUid", "alice"}, {"agentId", "mac"}, {"deviceToken", "plain-device"},
                {"deviceSessionToken", "plain-session"}, {"brokerBaseUrl", "https://b"}};
  // Written directly rather than through the store, which would have moved the tokens at once.
  write_file_atomic(dir.file("broker_auth.json"), plain.dump(), 0600);
  CredentialStore store = store_with_tool();
  // This read does the move, yet already returns the plain values.
  Json read = store.read_persisted_broker_auth();
  EXPECT_EQ(read["deviceToken"], "plain-device");
  EXPECT_EQ(read["deviceSessionToken"], "plain-session");
  Json file = file_json();
  EXPECT_EQ(file["deviceToken"], "keychain:" + _keychain_account_name("alice", "mac", "device-token"));
  EXPECT_EQ(file["deviceSessionToken"],
            "keychain:" + _keychain_account_name("alice", "mac", "device-session"));
  // Moving the tokens rewrites the file from its own data, so the other fields keep their values.
  EXPECT_EQ(file["brokerBaseUrl"], "https://b");
  // The second read goes through the references and must give the same token.
  EXPECT_EQ(store.read_persisted_broker_auth()["deviceToken"], "plain-device");
}

TEST_F(CredentialStoreTest, WithoutToolTokensStayInTheFile) {
  // No tool exists at this path, so storing fails and the tokens are written as plain text.
  CredentialStore store(settings, dir.file("no-such-tool"));
  store.write_persisted_broker_auth(pairing());
  EXPECT_EQ(file_json()["deviceToken"], "device-secret");
  EXPECT_EQ(testing::file_mode(store.path()), 0600u);
  EXPECT_EQ(store.read_persisted_broker_auth()["deviceSessionToken"], "session-secret");
  // A later read with a working keychain moves them there.
  CredentialStore with_tool = store_with_tool();
  EXPECT_EQ(with_tool.read_persisted_broker_auth()["deviceToken"], "device-secret");
  EXPECT_FALSE(_parse_keychain_reference(file_json()["deviceToken"]).empty());
}

TEST_F(CredentialStoreTest, UpperCaseReferenceResolves) {
  CredentialStore store = store_with_tool();
  std::string account = _keychain_account_name("alice", "mac", "device-token");
  ASSERT_TRUE(store.keychain().set_secret(account, "tok"));
  std::string upper = "KEYCHAIN:" + account;
  // Upper-cases the account as well as the prefix, so the lookup works only if both are folded
  // back to lower case.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(store._resolve_secret_reference(upper), "tok");
  // A missing item gives "", not the reference text, so a caller can't mistake the reference for a
  // token.
  EXPECT_EQ(store._resolve_secret_reference("keychain:missing-account"), "");
  EXPECT_EQ(store._resolve_secret_reference("  plain "), "plain");
}

TEST_F(CredentialStoreTest, ClearRemovesFileAndItems) {
  CredentialStore store = store_with_tool();
  store.write_persisted_broker_auth(pairing());
  store.clear_persisted_broker_auth();
  EXPECT_FALSE(path_exists(store.path()));
  // The items are looked up directly, since a read after the file is gone would be empty even if
  // they had been left behind.
  EXPECT_EQ(store.keychain().get_secret(_keychain_account_name("Alice", "Mac", "device-token")), "");
  EXPECT_EQ(store.keychain().get_secret(_keychain_account_name("Alice", "Mac", "device-session")), "");
  EXPECT_EQ(store.read_persisted_broker_auth(), Json::object());
  store.clear_persisted_broker_auth();  // nothing there: no error
}

TEST_F(CredentialStoreTest, UnreadableFileReadsEmpty) {
  // This text fails in the parser and takes the exception path; "[1]" below parses but is refused
  // because it is not an object.
  write_file_atomic(dir.file("broker_auth.json"), "{broken", 0600);
  EXPECT_EQ(store_with_tool().read_persisted_broker_auth(), Json::object());
  write_file_atomic(dir.file("broker_auth.json"), "[1]", 0600);
  EXPECT_EQ(store_with_tool().read_persisted_broker_auth(), Json::object());
}

TEST_F(CredentialStoreTest, BlankServiceNameUsesDefault) {
  // Replaces the fixture's name before the store is built, because the constructor copies the
  // settings. The three spaces trim to nothing, which selects the default.
  settings.KEYCHAIN_SERVICE_NAME = "   ";
  EXPECT_EQ(CredentialStore(settings).keychain().service(), "com.keldra.agent");
}

}  // namespace
}  // namespace lumora

/*
 * Checks how load_settings turns environment variables into a Settings value: defaults, refused
 * input, values moved into range, trimming and list splitting. Tests go through load(), which
 * wraps a map as the environment lookup, so a name missing from the map counts as unset. The
 * install folder and home folder are fixed there, which is why expected paths can be written out
 * in full. The last test needs no settings and checks make_session_token alone.
 */
#include "agent/base/settings.h"

#include <gtest/gtest.h>

#include <map>

namespace lumora {
namespace {

Settings load(const std::map<std::string, std::string>& vars, const std::string& host = "mac") {
  // An absent name gives nullopt while a name mapped to "" gives an empty string. The tests depend
  // on that difference, for example for the admin password.
  EnvLookup env = [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  return load_settings(env, "/opt/lumora", host, "/home/u");
}

TEST(Settings, Defaults) {
  Settings s = load({});
  EXPECT_EQ(s.STATE_DIR, "/opt/lumora/state");
  EXPECT_EQ(s.SCAN_INTERVAL_SECONDS, 1200);
  EXPECT_TRUE(s.SCAN_ON_SHUTDOWN);
  EXPECT_EQ(s.ADMIN_AUTH_MODE, "basic");
  EXPECT_FALSE(s.ADMIN_PASSWORD.has_value());
  EXPECT_EQ(s.ADMIN_ALLOWED_ORIGIN_REGEX, "");
  // ASSERT rather than EXPECT, because indexing element 1 of a shorter list would be undefined.
  ASSERT_EQ(s.ADMIN_ALLOWED_ORIGINS.size(), 4u);
  EXPECT_EQ(s.ADMIN_ALLOWED_ORIGINS[1], "http://127.0.0.1:8787");
  EXPECT_EQ(s.KEYCHAIN_SERVICE_NAME, "com.keldra.agent");
  EXPECT_EQ(s.CATALOG_AGENT_VERSION, "dev");
}

TEST(Settings, MalformedNumbersStopStartUpNamingTheVariable) {
  // Empty text is malformed for SCAN_INTERVAL_SECONDS but means automatic for
  // CATALOG_WALK_THREADS, so only the former is listed with "". The thread counts 0 and 257 lie
  // just outside the accepted 1 to 256.
  const std::pair<const char*, const char*> cases[] = {
      {"SCAN_INTERVAL_SECONDS", "abc"},     {"SCAN_INTERVAL_SECONDS", ""},
      {"SCAN_INTERVAL_SECONDS", "12.5"},    {"BROKER_POLL_MIN_SECONDS", "fast"},
      {"BROKER_POLL_MIN_SECONDS", "0x10"},  {"DRIVE_UPSERT_STAGGER_MIN_SECONDS", "nan"},
      {"LOCAL_SESSION_COOKIE_TTL_SECONDS", " "}, {"CATALOG_WALK_THREADS", "0"},
      {"CATALOG_WALK_THREADS", "257"},      {"CATALOG_WALK_THREADS", "four"},
      {"CATALOG_WALK_THREADS", "-2"},
  };
  for (auto [name, value] : cases) {
    try {
      load({{name, value}});
      ADD_FAILURE() << name << "=" << value << " was accepted";
    } catch (const SettingsError& e) {
      EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
    }
  }
}

TEST(Settings, BoundsUseFinalValuesOfEarlierSettings) {
  // A well-formed number out of range is moved to the bound instead of stopping start-up: 60
  // becomes 300.
  EXPECT_EQ(load({{"MIN_SCAN_INTERVAL_SECONDS", "60"}}).MIN_SCAN_INTERVAL_SECONDS, 300);
  EXPECT_EQ(load({{"MAX_SCAN_INTERVAL_SECONDS", "100"}}).MAX_SCAN_INTERVAL_SECONDS, 300);
  // With the other settings at their defaults the decay is held between 60 and 120, so 300 comes
  // down and 10 goes up.
  EXPECT_EQ(load({{"BROKER_ACTIVE_POLL_DECAY_SECONDS", "300"}}).BROKER_ACTIVE_POLL_DECAY_SECONDS, 120);
  EXPECT_EQ(load({{"BROKER_ACTIVE_POLL_DECAY_SECONDS", "10"}}).BROKER_ACTIVE_POLL_DECAY_SECONDS, 60);
  // Only the global minimum is given, yet all three poll settings end at 5, since their bounds use
  // its final value.
  Settings g = load({{"BROKER_GLOBAL_MIN_POLL_INTERVAL_SECONDS", "5"}});
  EXPECT_EQ(g.BROKER_POLL_MIN_SECONDS, 5);
  EXPECT_EQ(g.BROKER_ACTIVE_POLL_MIN_SECONDS, 5);
  EXPECT_EQ(g.BROKER_ACTIVE_POLL_MAX_SECONDS, 5);
  EXPECT_EQ(load({{"DRIVE_MOUNT_SYNC_SECONDS", "90"}}).DRIVE_MOUNT_HEARTBEAT_SECONDS, 90);
  // The blanks are trimmed before parsing, then the valid number -4 is raised to 15.
  EXPECT_EQ(load({{"SCAN_ON_SHUTDOWN_MAX_SECONDS", " -4 "}}).SCAN_ON_SHUTDOWN_MAX_SECONDS, 15);
  EXPECT_DOUBLE_EQ(load({{"BROKER_LOOP_MAX_WAIT_SECONDS", "1e3"}}).BROKER_LOOP_MAX_WAIT_SECONDS, 1000);
}

TEST(Settings, AgentIdentifier) {
  EXPECT_EQ(load({}, "Studio Mac_2.local").LOCAL_AGENT_ID, "studio-mac-2-local");
  // Nothing is left of "---" once the outer dashes are removed, so the fixed fallback name is
  // used, as it is for a blank host.
  EXPECT_EQ(load({{"CATALOG_AGENT_ID", "---"}}).LOCAL_AGENT_ID, "local-agent");
  EXPECT_EQ(load({}, "  ").LOCAL_AGENT_ID, "local-agent");
  EXPECT_EQ(load({{"CATALOG_AGENT_ID", " Edit Bay #3 "}}).LOCAL_AGENT_ID, "edit-bay-3");
  // Lower-cased with the full rule: KELVIN SIGN becomes "k".
  EXPECT_EQ(load({{"CATALOG_AGENT_ID", "\u212Aiosk"}}).LOCAL_AGENT_ID, "kiosk");
}

TEST(Settings, AuthModeAndOrigins) {
  Settings f = load({{"ADMIN_AUTH_MODE", "  Firebase "}});
  EXPECT_EQ(f.ADMIN_AUTH_MODE, "firebase");
  EXPECT_EQ(f.ADMIN_ALLOWED_ORIGIN_REGEX, kDefaultFirebaseOriginRegex);
  // An unknown mode falls back to "basic" without an error, unlike a malformed number.
  EXPECT_EQ(load({{"ADMIN_AUTH_MODE", "firebase2"}}).ADMIN_AUTH_MODE, "basic");
  Settings o = load({{"ADMIN_ALLOWED_ORIGINS", " https://a.example , ,https://b.example "}});
  EXPECT_EQ(o.ADMIN_ALLOWED_ORIGINS,
            (std::vector<std::string>{"https://a.example", "https://b.example"}));
}

TEST(Settings, VolumeRootsAreACommaList) {
  EXPECT_TRUE(load({}).VOLUME_ROOTS.empty());
  // Only commas separate entries: outer blanks and the empty middle piece go, but the blank inside
  // "/srv/media drives" stays.
  EXPECT_EQ(load({{"CATALOG_VOLUME_ROOTS", " /mnt/usb , ,/srv/media drives "}}).VOLUME_ROOTS,
            (std::vector<std::string>{"/mnt/usb", "/srv/media drives"}));
}

TEST(Settings, WalkThreadsAreAutoOrACount) {
  // The result 0 means automatic. It comes from an unset, empty or "auto" value, never from the
  // text "0", which is refused.
  const std::pair<std::optional<std::string>, unsigned> cases[] = {
      {std::nullopt, 0}, {"auto", 0}, {" Auto ", 0}, {"", 0}, {"1", 1}, {" 8 ", 8}, {"256", 256},
  };
  for (const auto& [value, expected] : cases) {
    std::map<std::string, std::string> vars;
    if (value) vars["CATALOG_WALK_THREADS"] = *value;
    EXPECT_EQ(load(vars).WALK_THREADS, expected) << value.value_or("(unset)");
  }
}

TEST(Settings, TextRules) {
  // A blank first variable counts as unset, so the second one supplies the URL.
  EXPECT_EQ(load({{"PAIRING_BROKER_BASE_URL", "  "}, {"BROKER_BASE_URL", " https://b.example "}})
                .PAIRING_BROKER_BASE_URL,
            "https://b.example");
  EXPECT_EQ(load({{"CATALOG_AGENT_VERSION", "   "}}).CATALOG_AGENT_VERSION, "dev");
  EXPECT_EQ(load({{"CATALOG_AGENT_KEYCHAIN_SERVICE", " "}}).KEYCHAIN_SERVICE_NAME, "com.keldra.agent");
  EXPECT_EQ(load({{"CATALOG_AGENT_DATA_DIR", " ~/Lumora "}}).STATE_DIR, "/home/u/Lumora");
  // An empty password is kept as a present value, distinct from the unset one in Defaults.
  EXPECT_EQ(load({{"CATALOG_ADMIN_PASSWORD", ""}}).ADMIN_PASSWORD, std::optional<std::string>(""));
  EXPECT_FALSE(load({{"SCAN_ON_SHUTDOWN", "0"}}).SCAN_ON_SHUTDOWN);
}

TEST(Settings, SessionTokenIsUrlSafeAndFresh) {
  const std::string a = make_session_token(), b = make_session_token();
  EXPECT_EQ(a.size(), 43u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
}

}  // namespace
}  // namespace lumora

/*
 * Turns environment variables into a filled Settings value and makes the identifiers and tokens
 * that go with it. load_settings wraps the lookup in a Reader, whose methods differ in how they
 * treat unset, blank and malformed values. Numbers below their floor are raised to it, while
 * malformed ones throw SettingsError. Many floors are fields read a few lines earlier, so the
 * order of the assignments matters.
 */
#include "agent/base/settings.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "agent/base/fs.h"
#include "agent/base/json.h"
#include "agent/base/text.h"

namespace lumora {

EnvLookup process_env() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    // Unset and set-but-empty stay distinct here; Reader::text and the allowed-origins list depend
    // on the difference.
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

std::string env_at_use(const char* name) {
  const char* v = std::getenv(name);
  return v ? trim(v) : std::string();
}

namespace {

// The trimmed, non-empty entries of a comma-separated list.
std::vector<std::string> comma_list(std::string_view text) {
  std::vector<std::string> entries;
  size_t start = 0;
  // For "a,,b" start goes 0, 2, 3 and then 5, past the size of 4, which ends the loop with "a" and
  // "b" kept. A trailing comma only yields one more empty entry, which is dropped.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string entry = trim(text.substr(start, comma - start));
    if (!entry.empty()) entries.push_back(std::move(entry));
    start = comma + 1;
  }
  return entries;
}

// Holds the lookup by reference, so the EnvLookup must outlive the Reader. Nothing is cached: each
// call asks the lookup again.
class Reader {
 public:
  explicit Reader(const EnvLookup& env) : env_(env) {}

  std::optional<std::string> raw(const std::string& name) const { return env_(name); }

  // Text used unchanged; a set-but-empty value counts as set.
  std::string text(const std::string& name, const std::string& def) const {
    auto v = env_(name);
    return v ? *v : def;
  }
  // Trimmed text; `empty_means_default` for "also when empty".
  std::string trimmed(const std::string& name, const std::string& def,
                      bool empty_means_default = false) const {
    auto v = env_(name);
    if (!v) return def;
    std::string t = trim(*v);
    if (t.empty() && empty_means_default) return def;
    return t;
  }

  // Accepts an optional sign followed by digits, after trimming. The floor applies to the default
  // too, because it may come from another setting: a minimum scan interval of 100000 lifts the
  // default maximum of 86400 to 100000.
  long long integer(const std::string& name, long long def, long long at_least) const {
    auto v = env_(name);
    if (!v) return std::max(def, at_least);
    std::string t = trim(*v);
    size_t start = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
    bool ok = t.size() > start;
    for (size_t i = start; ok && i < t.size(); ++i) ok = t[i] >= '0' && t[i] <= '9';
    if (!ok) throw SettingsError(name + " must be an integer, got '" + *v + "'");
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // reject a good value.
    errno = 0;
    long long out = std::strtoll(t.c_str(), nullptr, 10);
    if (errno == ERANGE) throw SettingsError(name + " is out of range: '" + *v + "'");
    return std::max(out, at_least);
  }

  // Like integer(), raises both the default and a parsed value to the floor, but throws on text
  // that is not a finite decimal number.
  double number(const std::string& name, double def, double at_least) const {
    auto v = env_(name);
    if (!v) return std::max(def, at_least);
    std::string t = trim(*v);
    char* end = nullptr;
    errno = 0;
    double out = t.empty() ? 0 : std::strtod(t.c_str(), &end);
    // strtod also takes hexadecimal floats and "inf"/"nan"; a setting is a
    // plain decimal number.
    bool decimal = !t.empty() && t.find_first_not_of("+-.0123456789eE") == std::string::npos;
    // The end check catches text made of allowed characters that is still not one number: "1-2"
    // stops after the "1". "1e400" parses to infinity and fails the finite check.
    if (t.empty() || !decimal || end != t.c_str() + t.size() || !std::isfinite(out)) {
      throw SettingsError(name + " must be a number, got '" + *v + "'");
    }
    return std::max(out, at_least);
  }

 private:
  const EnvLookup& env_;
};

// CATALOG_WALK_THREADS: "auto" is 0, else a whole number from 1 to 256.
unsigned walk_threads_setting(const std::string& value) {
  if (ascii_lower(value) == "auto") return 0;
  // The three-digit limit keeps atoi from overflowing. Anything that is not all digits leaves n at
  // 0, so "+4", "1000" and an empty string fail the same range test as "0" and "300".
  const bool digits = !value.empty() && value.size() <= 3 &&
                      value.find_first_not_of("0123456789") == std::string::npos;
  const int n = digits ? std::atoi(value.c_str()) : 0;
  if (n < 1 || n > 256)
    throw SettingsError("CATALOG_WALK_THREADS must be auto or a whole number from 1 to 256, got '" +
                        value + "'");
  return static_cast<unsigned>(n);
}

}  // namespace

// Tries the configured value, then the host name, then a fixed name. The last line repeats the
// fallback for a source that identifier_form reduces to nothing, so the result is never empty.
std::string derive_agent_id(const std::string& configured, const std::string& host_name) {
  std::string source = trim(configured);
  if (source.empty()) source = trim(host_name);
  if (source.empty()) source = "local-agent";
  std::string out = identifier_form(source, "-");
  return out.empty() ? "local-agent" : out;
}

std::string make_session_token() {
  unsigned char bytes[32];
  // RAND_bytes reports success only with 1. Throwing here keeps a token from being built out of
  // unfilled bytes.
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("secure random source failed");
  // 32 bytes encode to 44 characters plus a terminating NUL, so 45 of the 64 bytes are used. The
  // returned length leaves out the NUL.
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, bytes, sizeof bytes);
  std::string out(reinterpret_cast<char*>(b64), static_cast<size_t>(n));
  // Standard Base64 uses "+" and "/", which have meanings of their own in URLs; the URL-safe
  // alphabet puts "-" and "_" in their place.
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

std::string program_version(const EnvLookup& env) {
  return Reader(env).trimmed("CATALOG_AGENT_VERSION", "dev", true);
}

// Fills the fields from top to bottom. A field that serves as another's floor, or is read by
// firebase_mode(), has to be assigned before its first use.
Settings load_settings(const EnvLookup& env, const std::string& program_dir,
                       const std::string& host_name, const std::string& home_dir) {
  Reader r(env);
  Settings s;

  // Table A.
  s.LEGACY_STATE_DIR = program_dir + "/state";
  std::string data_dir = expand_home(r.trimmed("CATALOG_AGENT_DATA_DIR", ""), home_dir);
  // An unset or blank variable selects the legacy folder.
  s.STATE_DIR = data_dir.empty() ? s.LEGACY_STATE_DIR : data_dir;
  s.LOCAL_AGENT_ID = derive_agent_id(r.text("CATALOG_AGENT_ID", ""), host_name);
  s.DEFAULT_OWNER_UID = r.trimmed("CATALOG_OWNER_UID", "");
  s.CATALOG_AGENT_VERSION = program_version(env);

  // Table B.
  s.SCAN_INTERVAL_SECONDS = r.integer("SCAN_INTERVAL_SECONDS", 1200, LLONG_MIN);
  s.MIN_SCAN_INTERVAL_SECONDS = r.integer("MIN_SCAN_INTERVAL_SECONDS", 300, 300);
  s.MAX_SCAN_INTERVAL_SECONDS =
      r.integer("MAX_SCAN_INTERVAL_SECONDS", 86400, s.MIN_SCAN_INTERVAL_SECONDS);
  s.SCAN_ON_SHUTDOWN = is_truthy(r.text("SCAN_ON_SHUTDOWN", "1"));
  s.SCAN_ON_SHUTDOWN_MAX_SECONDS = r.integer("SCAN_ON_SHUTDOWN_MAX_SECONDS", 120, 15);
  s.PENDING_PUBLISH_RETRY_SECONDS = r.integer("PENDING_PUBLISH_RETRY_SECONDS", 30, 10);
  s.DRIVE_MOUNT_SYNC_SECONDS = r.integer("DRIVE_MOUNT_SYNC_SECONDS", 8, 5);
  // The heartbeat can't be more frequent than the sync: with a sync of 90 seconds, the default of
  // 60 becomes 90.
  s.DRIVE_MOUNT_HEARTBEAT_SECONDS =
      r.integer("DRIVE_MOUNT_HEARTBEAT_SECONDS", 60, s.DRIVE_MOUNT_SYNC_SECONDS);
  s.WALK_THREADS = walk_threads_setting(r.trimmed("CATALOG_WALK_THREADS", "auto", true));

  s.CHANGE_HISTORY_RECORDS = r.integer("CHANGE_HISTORY_RECORDS", 100, 1);
  s.COPY_MIN_BYTES = r.integer("COPY_MIN_BYTES", 1 << 20, 1);
  s.REMOUNT_SCAN = is_truthy(r.text("REMOUNT_SCAN", "1"));
  s.REMOUNT_SCAN_SETTLE_SECONDS = r.integer("REMOUNT_SCAN_SETTLE_SECONDS", 10, 1);

  // Table C.
  s.BROKER_GLOBAL_MIN_POLL_INTERVAL_SECONDS =
      r.number("BROKER_GLOBAL_MIN_POLL_INTERVAL_SECONDS", 2, 2);
  // Floors chain from here: global minimum, poll minimum, each mode's minimum, then its maximum.
  // With BROKER_POLL_MIN_SECONDS at 50 and the rest unset, the idle range becomes 50 to 75, while
  // the active and scan ranges both become 50 to 50.
  const double global_min = s.BROKER_GLOBAL_MIN_POLL_INTERVAL_SECONDS;
  s.BROKER_POLL_MIN_SECONDS = r.number("BROKER_POLL_MIN_SECONDS", 2, global_min);
  s.BROKER_IDLE_POLL_MIN_SECONDS =
      r.number("BROKER_IDLE_POLL_MIN_SECONDS", 45, s.BROKER_POLL_MIN_SECONDS);
  s.BROKER_IDLE_POLL_MAX_SECONDS =
      r.number("BROKER_IDLE_POLL_MAX_SECONDS", 75, s.BROKER_IDLE_POLL_MIN_SECONDS);
  s.BROKER_ACTIVE_POLL_MIN_SECONDS =
      r.number("BROKER_ACTIVE_POLL_MIN_SECONDS", 2, s.BROKER_POLL_MIN_SECONDS);
  s.BROKER_ACTIVE_POLL_MAX_SECONDS =
      r.number("BROKER_ACTIVE_POLL_MAX_SECONDS", 5, s.BROKER_ACTIVE_POLL_MIN_SECONDS);
  s.BROKER_SCAN_POLL_MIN_SECONDS =
      r.number("BROKER_SCAN_POLL_MIN_SECONDS", 15, s.BROKER_POLL_MIN_SECONDS);
  s.BROKER_SCAN_POLL_MAX_SECONDS =
      r.number("BROKER_SCAN_POLL_MAX_SECONDS", 20, s.BROKER_SCAN_POLL_MIN_SECONDS);
  // Bounded on both sides: "10" becomes 60 and "300" becomes 120.
  s.BROKER_ACTIVE_POLL_DECAY_SECONDS =
      std::min(r.number("BROKER_ACTIVE_POLL_DECAY_SECONDS", 90, 60), 120.0);
  // The bump and loop waits start from the global minimum, so raising BROKER_POLL_MIN_SECONDS does
  // not move them.
  s.BROKER_SCAN_POLL_BUMP_MIN_SECONDS =
      r.number("BROKER_SCAN_POLL_BUMP_MIN_SECONDS", 10, global_min);
  s.BROKER_SCAN_POLL_BUMP_MAX_SECONDS =
      r.number("BROKER_SCAN_POLL_BUMP_MAX_SECONDS", 20, s.BROKER_SCAN_POLL_BUMP_MIN_SECONDS);
  s.BROKER_LOOP_MIN_WAIT_SECONDS = r.number("BROKER_LOOP_MIN_WAIT_SECONDS", 2, global_min);
  s.BROKER_LOOP_MAX_WAIT_SECONDS =
      r.number("BROKER_LOOP_MAX_WAIT_SECONDS", 30, s.BROKER_LOOP_MIN_WAIT_SECONDS);

  // Table D.
  s.BROKER_SESSION_REFRESH_THRESHOLD_SECONDS =
      r.number("BROKER_SESSION_REFRESH_THRESHOLD_SECONDS", 120, 30);
  s.BROKER_SESSION_REFRESH_MIN_INTERVAL_SECONDS =
      r.number("BROKER_SESSION_REFRESH_MIN_INTERVAL_SECONDS", 45, 15);
  s.BROKER_SESSION_FORCE_REFRESH_COOLDOWN_SECONDS =
      r.number("BROKER_SESSION_FORCE_REFRESH_COOLDOWN_SECONDS", 15, 5);
  // A floor of 0 lets the stagger be switched off. Setting only the minimum, say to 3, lifts the
  // maximum from 1.2 to 3, so the range never inverts.
  s.DRIVE_UPSERT_STAGGER_MIN_SECONDS = r.number("DRIVE_UPSERT_STAGGER_MIN_SECONDS", 0.6, 0);
  s.DRIVE_UPSERT_STAGGER_MAX_SECONDS =
      r.number("DRIVE_UPSERT_STAGGER_MAX_SECONDS", 1.2, s.DRIVE_UPSERT_STAGGER_MIN_SECONDS);
  s.DRIVE_UPSERT_MAX_PER_CYCLE = r.integer("DRIVE_UPSERT_MAX_PER_CYCLE", 3, 1);
  s.DRIVE_UPSERT_MIN_INTERVAL_SECONDS =
      r.number("DRIVE_UPSERT_MIN_INTERVAL_SECONDS", 45, global_min);
  s.DRIVE_UPSERT_PRIORITY_MIN_INTERVAL_SECONDS =
      r.number("DRIVE_UPSERT_PRIORITY_MIN_INTERVAL_SECONDS", 8, global_min);
  s.PAIRING_BROKER_BASE_URL = r.trimmed("PAIRING_BROKER_BASE_URL", "");
  // A blank PAIRING_BROKER_BASE_URL also falls through to the second variable.
  if (s.PAIRING_BROKER_BASE_URL.empty()) s.PAIRING_BROKER_BASE_URL = r.trimmed("BROKER_BASE_URL", "");
  s.PAIRING_REQUEST_TIMEOUT_SECONDS = r.integer("PAIRING_REQUEST_TIMEOUT_SECONDS", 15, 5);
  s.BROKER_SYNC_REQUEST_TIMEOUT_SECONDS = r.integer("BROKER_SYNC_REQUEST_TIMEOUT_SECONDS", 45, 10);
  s.REMOTE_COMMAND_MAX_PER_POLL = r.integer("REMOTE_COMMAND_MAX_PER_POLL", 2, 1);

  // Table E.
  s.PUBLIC_CATALOG_BASE_URL = r.text("PUBLIC_CATALOG_BASE_URL", kDefaultPublicCatalogBaseUrl);
  s.FIRESTORE_COLLECTION = r.text("FIRESTORE_COLLECTION", "drive_catalogs");
  s.FIRESTORE_USERS_COLLECTION = r.text("FIRESTORE_USERS_COLLECTION", "users");
  s.FIRESTORE_USER_CATALOGS_SUBCOLLECTION = r.text("FIRESTORE_USER_CATALOGS_SUBCOLLECTION", "catalogs");
  s.FIRESTORE_USER_SETTINGS_SUBCOLLECTION =
      r.text("FIRESTORE_USER_SETTINGS_SUBCOLLECTION", "preferences");
  s.FIRESTORE_USER_SETTINGS_DOCUMENT = r.text("FIRESTORE_USER_SETTINGS_DOCUMENT", "admin");
  s.FIRESTORE_USER_AGENTS_SUBCOLLECTION = r.text("FIRESTORE_USER_AGENTS_SUBCOLLECTION", "agents");
  s.FIRESTORE_USER_AGENT_MOUNTED_VOLUMES_SUBCOLLECTION =
      r.text("FIRESTORE_USER_AGENT_MOUNTED_VOLUMES_SUBCOLLECTION", "mountedVolumes");
  s.STORAGE_PREFIX = r.text("STORAGE_PREFIX", "catalogs");

  // Table F.
  s.ADMIN_AUTH_MODE = ascii_lower(r.trimmed("ADMIN_AUTH_MODE", "basic")) == "firebase" ? "firebase" : "basic";
  s.ADMIN_USER = r.text("CATALOG_ADMIN_USER", "admin");
  // Kept raw so that no password (nullopt) differs from an empty one, and so that spaces in it
  // survive.
  s.ADMIN_PASSWORD = r.raw("CATALOG_ADMIN_PASSWORD");
  // Trailing slashes are removed because the value also joins the allowed origins below, and a
  // browser's Origin header has no trailing slash.
  s.ONLINE_ADMIN_URL = r.trimmed("ONLINE_ADMIN_URL", kDefaultOnlineAdminOrigin, true);
  while (!s.ONLINE_ADMIN_URL.empty() && s.ONLINE_ADMIN_URL.back() == '/') s.ONLINE_ADMIN_URL.pop_back();
  // A set variable replaces the whole default list, the online admin address included; set but
  // empty, it leaves no listed origins.
  if (auto origins = r.raw("ADMIN_ALLOWED_ORIGINS")) {
    s.ADMIN_ALLOWED_ORIGINS = comma_list(*origins);
  } else {
    s.ADMIN_ALLOWED_ORIGINS = {s.ONLINE_ADMIN_URL, "http://127.0.0.1:8787",
                               "http://localhost:8787", "http://localhost:5173"};
  }
  s.ADMIN_ALLOWED_ORIGIN_REGEX = r.trimmed("ADMIN_ALLOWED_ORIGIN_REGEX", "");
  // Depends on ADMIN_AUTH_MODE assigned above. In basic mode the pattern stays empty unless
  // configured.
  if (s.ADMIN_ALLOWED_ORIGIN_REGEX.empty() && s.firebase_mode()) {
    s.ADMIN_ALLOWED_ORIGIN_REGEX = kDefaultFirebaseOriginRegex;
  }
  // Twelve hours by default, and no less than 30 minutes.
  s.LOCAL_SESSION_COOKIE_TTL_SECONDS = r.integer("LOCAL_SESSION_COOKIE_TTL_SECONDS", 43200, 1800);
  s.KEYCHAIN_SERVICE_NAME =
      r.trimmed("CATALOG_AGENT_KEYCHAIN_SERVICE", "com.keldra.agent", /*empty_means_default=*/true);
  s.VOLUME_ROOTS = comma_list(r.raw("CATALOG_VOLUME_ROOTS").value_or(""));

  // Table G.
  s.FIREBASE_WEB_API_KEY = r.trimmed("FIREBASE_WEB_API_KEY", "");
  s.FIREBASE_WEB_AUTH_DOMAIN = r.trimmed("FIREBASE_WEB_AUTH_DOMAIN", "");
  s.FIREBASE_WEB_PROJECT_ID = r.trimmed("FIREBASE_WEB_PROJECT_ID", "");
  s.FIREBASE_WEB_APP_ID = r.trimmed("FIREBASE_WEB_APP_ID", "");
  s.FIREBASE_WEB_STORAGE_BUCKET = r.trimmed("FIREBASE_WEB_STORAGE_BUCKET", "");
  s.FIREBASE_WEB_MESSAGING_SENDER_ID = r.trimmed("FIREBASE_WEB_MESSAGING_SENDER_ID", "");

  s.CONNECTIVITY_CHECK_URL = r.trimmed("CONNECTIVITY_CHECK_URL", "");
  return s;
}

}  // namespace lumora

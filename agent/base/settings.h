// The service's settings, read once from the environment at start-up.
//
// Every field is final after load_settings() returns; the values are read
// from any thread without locking. The three "read at use" settings
// (FFPROBE_PATH, FIREBASE_SERVICE_ACCOUNT_JSON, FIREBASE_STORAGE_BUCKET) are
// not kept here: read them with env_at_use() each time they are needed.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace lumora {

// Looks an environment variable up; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
EnvLookup process_env();

// CATALOG_AGENT_VERSION, trimmed, or "dev" when unset or blank: the version
// /healthz reports and every program's "--version" prints.
std::string program_version(const EnvLookup& env);

// A malformed integer or number setting. The message names the variable.
struct SettingsError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline constexpr const char* kDefaultPublicCatalogBaseUrl = "https://catalogs.lumora.app/d";
inline constexpr const char* kDefaultOnlineAdminOrigin = "https://admin.lumora.app";
inline constexpr const char* kDefaultFirebaseOriginRegex =
    R"(^https://.+$|^http://localhost(:\d+)?$|^http://127\.0\.0\.1(:\d+)?$)";

// Back-off steps after consecutive broker failures (polls and session
// refreshes); fixed, not a setting. Streaks beyond four use the last step.
inline constexpr double kBrokerErrorBackoffSeconds[] = {5, 10, 30, 60};

struct Settings {
  // Table A: state and identity.
  std::string STATE_DIR;         // resolved; the legacy folder when unset
  std::string LEGACY_STATE_DIR;  // "state" beside the program
  std::string LOCAL_AGENT_ID;
  std::string DEFAULT_OWNER_UID;
  std::string CATALOG_AGENT_VERSION = "dev";

  // Table B: scanning and local maintenance.
  long long SCAN_INTERVAL_SECONDS = 1200;
  long long MIN_SCAN_INTERVAL_SECONDS = 300;
  long long MAX_SCAN_INTERVAL_SECONDS = 86400;
  bool SCAN_ON_SHUTDOWN = true;
  long long SCAN_ON_SHUTDOWN_MAX_SECONDS = 120;
  long long PENDING_PUBLISH_RETRY_SECONDS = 30;
  long long DRIVE_MOUNT_SYNC_SECONDS = 8;
  long long DRIVE_MOUNT_HEARTBEAT_SECONDS = 60;
  // CATALOG_WALK_THREADS: "auto" (or unset, 0 here) sizes the walk from the
  // CPUs and the disk (walk_threads_for()); a whole number 1..256 is the
  // number of threads every walk uses.
  unsigned WALK_THREADS = 0;

  // Change records kept per drive; files of at least this size count as
  // copies across drives.
  long long CHANGE_HISTORY_RECORDS = 100;
  long long COPY_MIN_BYTES = 1 << 20;
  // A registered drive whose volume comes back is rescanned once it has been
  // there this long (at most one such scan per drive a minute).
  bool REMOUNT_SCAN = true;
  long long REMOUNT_SCAN_SETTLE_SECONDS = 10;

  // Table C: poll scheduling (seconds).
  double BROKER_GLOBAL_MIN_POLL_INTERVAL_SECONDS = 2;
  double BROKER_POLL_MIN_SECONDS = 2;
  double BROKER_IDLE_POLL_MIN_SECONDS = 45;
  double BROKER_IDLE_POLL_MAX_SECONDS = 75;
  double BROKER_ACTIVE_POLL_MIN_SECONDS = 2;
  double BROKER_ACTIVE_POLL_MAX_SECONDS = 5;
  double BROKER_SCAN_POLL_MIN_SECONDS = 15;
  double BROKER_SCAN_POLL_MAX_SECONDS = 20;
  double BROKER_ACTIVE_POLL_DECAY_SECONDS = 90;
  double BROKER_SCAN_POLL_BUMP_MIN_SECONDS = 10;
  double BROKER_SCAN_POLL_BUMP_MAX_SECONDS = 20;
  double BROKER_LOOP_MIN_WAIT_SECONDS = 2;
  double BROKER_LOOP_MAX_WAIT_SECONDS = 30;

  // Table D: cloud follow-up, broker and remote commands.
  double BROKER_SESSION_REFRESH_THRESHOLD_SECONDS = 120;
  double BROKER_SESSION_REFRESH_MIN_INTERVAL_SECONDS = 45;
  double BROKER_SESSION_FORCE_REFRESH_COOLDOWN_SECONDS = 15;
  double DRIVE_UPSERT_STAGGER_MIN_SECONDS = 0.6;
  double DRIVE_UPSERT_STAGGER_MAX_SECONDS = 1.2;
  long long DRIVE_UPSERT_MAX_PER_CYCLE = 3;
  double DRIVE_UPSERT_MIN_INTERVAL_SECONDS = 45;
  double DRIVE_UPSERT_PRIORITY_MIN_INTERVAL_SECONDS = 8;
  std::string PAIRING_BROKER_BASE_URL;
  long long PAIRING_REQUEST_TIMEOUT_SECONDS = 15;
  long long BROKER_SYNC_REQUEST_TIMEOUT_SECONDS = 45;
  long long REMOTE_COMMAND_MAX_PER_POLL = 2;

  // Table E: cloud layout and publishing.
  std::string PUBLIC_CATALOG_BASE_URL = kDefaultPublicCatalogBaseUrl;
  std::string FIRESTORE_COLLECTION = "drive_catalogs";
  std::string FIRESTORE_USERS_COLLECTION = "users";
  std::string FIRESTORE_USER_CATALOGS_SUBCOLLECTION = "catalogs";
  std::string FIRESTORE_USER_SETTINGS_SUBCOLLECTION = "preferences";
  std::string FIRESTORE_USER_SETTINGS_DOCUMENT = "admin";
  std::string FIRESTORE_USER_AGENTS_SUBCOLLECTION = "agents";
  std::string FIRESTORE_USER_AGENT_MOUNTED_VOLUMES_SUBCOLLECTION = "mountedVolumes";
  std::string STORAGE_PREFIX = "catalogs";

  // Table F: admin access.
  std::string ADMIN_AUTH_MODE = "basic";  // normalised: "basic" or "firebase"
  std::string ADMIN_USER = "admin";
  std::optional<std::string> ADMIN_PASSWORD;  // no built-in value
  std::vector<std::string> ADMIN_ALLOWED_ORIGINS;
  std::string ADMIN_ALLOWED_ORIGIN_REGEX;  // the firebase default filled in
  long long LOCAL_SESSION_COOKIE_TTL_SECONDS = 43200;
  std::string KEYCHAIN_SERVICE_NAME = "com.keldra.agent";

  // The folders whose direct children are volumes (CATALOG_VOLUME_ROOTS,
  // comma-separated absolute paths); empty: /Volumes where it exists, else
  // /media/<user> and /run/media/<user>.
  std::vector<std::string> VOLUME_ROOTS;

  // Table G: Firebase web configuration, in key order.
  std::string FIREBASE_WEB_API_KEY;
  std::string FIREBASE_WEB_AUTH_DOMAIN;
  std::string FIREBASE_WEB_PROJECT_ID;
  std::string FIREBASE_WEB_APP_ID;
  std::string FIREBASE_WEB_STORAGE_BUCKET;
  std::string FIREBASE_WEB_MESSAGING_SENDER_ID;

  // Deployment values for the admin page (see README).
  std::string ONLINE_ADMIN_URL = kDefaultOnlineAdminOrigin;
  std::string CONNECTIVITY_CHECK_URL;

  // Derived at start-up, fixed for the life of the process.
  std::string LOCAL_SESSION_TOKEN;
  // Loaded or created once from agent_instance.json before the cloud
  // backends are made (agent/cloud/agent_identity.h).
  std::string LOCAL_AGENT_INSTANCE_ID;

  bool firebase_mode() const { return ADMIN_AUTH_MODE == "firebase"; }
  std::string drives_file() const { return STATE_DIR + "/drives.json"; }
  std::string catalog_dir() const { return STATE_DIR + "/catalogs"; }
};

// Reads every setting in table order. `program_dir` is the folder holding the
// service's own program (the legacy state folder is "state" inside it);
// `host_name` feeds LOCAL_AGENT_ID. Throws SettingsError for a malformed
// integer or number. Does not touch the file system and does not make
// LOCAL_SESSION_TOKEN.
Settings load_settings(const EnvLookup& env, const std::string& program_dir,
                       const std::string& host_name, const std::string& home_dir);

// LOCAL_AGENT_ID from CATALOG_AGENT_ID (trimmed) or the host name.
std::string derive_agent_id(const std::string& configured, const std::string& host_name);

// A fresh LOCAL_SESSION_TOKEN: 32 secure random bytes as unpadded URL-safe
// Base64 (43 characters).
std::string make_session_token();

// Reads a "read at use" setting afresh, trimmed; "" when unset.
std::string env_at_use(const char* name);

}  // namespace lumora

// The reference broker's data, kept in one SQLite database: pairings,
// paired devices, device sessions with expiry, drive records, catalogs,
// per-account settings, mounted-volume inventories and a command queue.
//
// Secrets (pairing tokens, device tokens, session tokens) are stored only
// as SHA-256 digests; the clear values exist only in the answers that hand
// them out. Every statement binds its values (no SQL is built from input).
// Thread-safe: one connection, every call under one mutex; every
// read-modify-write runs in one transaction, so other connections to the
// same file (the operator's command line) never interleave with it. A
// stored catalog is also read as a stream (StoredCatalog), on a read-only
// connection of its own that takes neither the mutex nor a write lock.
#pragma once

#include <sqlite3.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/base/json.h"

namespace lumora::broker {

class StatementCache;

// A refused request: HTTP status and the operator's text for `detail`.
struct BrokerFault : std::runtime_error {
  BrokerFault(int status, const std::string& detail) : std::runtime_error(detail), status(status) {}
  int status;
};

struct Device {
  std::string device_id;
  std::string owner_uid;
  std::string agent_id;
  std::string agent_instance_id;
  std::string agent_label;
};

struct MintedPairing {
  std::string pairing_id;
  std::string pairing_token;  // secret; shown once to the operator
  std::string key() const { return pairing_id + "." + pairing_token; }
};

struct IssuedSession {
  std::string token;  // secret
  double expires_at = 0;
};

// A stored compressed catalog read a piece at a time from one snapshot of
// the database: uploads and deletes go on meanwhile and do not change what
// it reads. Holds a read-only connection and at most a few hundred KiB,
// whatever the catalog's size. Used by one thread at a time.
class StoredCatalog {
 public:
  ~StoredCatalog();
  StoredCatalog(const StoredCatalog&) = delete;
  StoredCatalog& operator=(const StoredCatalog&) = delete;

  // Copies up to `size` bytes of the catalog into `out` from where the last
  // read ended; 0 at its end. Throws std::runtime_error when the database
  // cannot be read.
  size_t read(char* out, size_t size);
  size_t size() const { return size_; }

 private:
  friend class BrokerStore;
  explicit StoredCatalog(sqlite3* db) : db_(db) {}
  sqlite3* db_;
  sqlite3_blob* blob_ = nullptr;
  size_t size_ = 0;
  size_t at_ = 0;
};

class BrokerStore {
 public:
  // Opens (creating when needed) the database at `path`; throws
  // std::runtime_error when it cannot.
  explicit BrokerStore(const std::string& path);
  ~BrokerStore();
  BrokerStore(const BrokerStore&) = delete;
  BrokerStore& operator=(const BrokerStore&) = delete;

  // Operator: a new single-use pairing key for `owner_uid`, valid
  // `ttl_seconds`.
  MintedPairing mint_pairing(const std::string& owner_uid, double ttl_seconds);

  // The pairing claim: checks the key and makes a device with a fresh
  // device token; the agent's earlier device (same installation id, or same
  // agent id when there is none) is revoked. Throws BrokerFault (404
  // unknown, 401 wrong token, 410 expired, 409 already used).
  std::pair<Device, std::string> claim_pairing(const std::string& pairing_id,
                                               const std::string& pairing_token,
                                               const std::string& agent_id,
                                               const std::string& agent_instance_id,
                                               const std::string& agent_label);

  // The device of a device token / session token, or a BrokerFault 401
  // with the text the agent recognises.
  Device device_for_token(const std::string& device_token);
  Device device_for_session(const std::string& session_token);
  IssuedSession issue_session(const Device& device, double ttl_seconds);
  // Operator and tests: end every session now / revoke a device's pairing.
  void expire_all_sessions();
  int revoke_devices(const std::string& owner_uid);

  Json settings(const std::string& owner_uid);
  Json patch_settings(const std::string& owner_uid, const Json& patch);
  void store_mounted_volumes(const Device& device, const std::string& synced_at, const Json& rows);
  Json mounted_volumes(const std::string& owner_uid);

  std::optional<Json> drive(const std::string& owner_uid, const std::string& slug);
  void upsert_drive(const std::string& owner_uid, const Json& record);
  void store_catalog(const std::string& owner_uid, const Json& record, const std::string& gzip,
                     const Json& meta);
  // The same with the compressed catalog read from the file `gzip_fd`
  // (from its start), a piece at a time.
  void store_catalog_file(const std::string& owner_uid, const Json& record, int gzip_fd, const Json& meta);
  // The folder that holds the database (uploads are staged there).
  const std::string& folder() const { return folder_; }
  // False when the owner holds no drive of that slug (nothing changed).
  bool touch_drive(const std::string& owner_uid, const std::string& slug, const Json& catalog);
  bool delete_drive(const std::string& owner_uid, const std::string& slug);
  // Rows of {ownerUid, slug, projectName, hasCatalog, catalogUpdatedAt}.
  Json list_drives(const std::string& owner_uid_or_empty);
  // The drive record of `slug` in any account (the first by account when
  // several hold it), with "ownerUid" set; nullopt when none does.
  std::optional<Json> public_drive(const std::string& slug);
  // The stored compressed catalog, or nullopt.
  std::optional<std::string> catalog_gzip(const std::string& owner_uid_or_empty, const std::string& slug);
  // The same catalog to read as a stream, or nullptr when none is stored.
  // Throws std::runtime_error when the database cannot be opened.
  std::unique_ptr<StoredCatalog> open_catalog(const std::string& owner_uid_or_empty, const std::string& slug);

  // Queue: returns the new command id.
  std::string queue_command(const std::string& owner_uid, const Json& command);
  // Oldest queued command of the owner (of `type`, in any letter case,
  // when non-empty), now claimed by `device`; nullopt when none.
  std::optional<Json> claim_next_command(const Device& device, const std::string& type);
  void complete_command(const Device& device, const std::string& command_id, bool success,
                        const std::string& message, const std::optional<Json>& result);
  Json list_commands(const std::string& owner_uid_or_empty);

  // Operator and tests: while a refusal is set for the owner, catalog
  // uploads are answered 503 with `detail`; nullopt lifts it.
  void set_upload_refusal(const std::string& owner_uid, const std::optional<std::string>& detail);
  std::optional<std::string> upload_refusal(const std::string& owner_uid);

 private:
  void exec(const char* sql);
  void move_catalogs_last();
  // Runs `body` in one write transaction (rolled back when it throws);
  // the caller holds mu_.
  void transaction(const std::function<void()>& body);
  void upsert_drive_locked(const std::string& owner_uid, const Json& record);
  // Stores the record and a catalog of `size` bytes that `write_blob` fills
  // in (an open blob handle), in one transaction.
  void store_catalog_with(const std::string& owner_uid, const Json& record, size_t size, const Json& meta,
                          const std::function<void(sqlite3_blob*)>& write_blob);
  std::string path_;
  std::string folder_;
  std::mutex mu_;
  sqlite3* db_ = nullptr;  // guarded by mu_
  std::unique_ptr<StatementCache> statements_;  // of db_; guarded by mu_
};

}  // namespace lumora::broker

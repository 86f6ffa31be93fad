/*
 * Keeps pairings, devices, sessions, drives, catalogs, settings and a command queue in SQLite and
 * turns stored rows back into structs or Json. A typical call takes mu_, gets a statement through
 * Stmt from the shared StatementCache, binds, steps and copies columns out before the statement
 * goes back at scope exit. Multi-step changes such as a claim run inside transaction(), where a
 * thrown error, BrokerFault included, undoes them. Catalog bytes go in through a blob handle and
 * come out whole, or in pieces through open_catalog() on its own connection. mu_ is not recursive,
 * so code holding it must not call a method that takes it.
 */
#include "broker/store.h"

#include <openssl/crypto.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <unordered_map>

#include "agent/base/base64.h"
#include "agent/base/digest.h"
#include "agent/base/json.h"
#include "agent/base/text.h"
#include "agent/base/time.h"

namespace lumora::broker {
namespace {

// Wall-clock seconds since the epoch, not a steady clock: the values are stored as expiry times
// and must still compare correctly after a restart or in another process on the same file.
double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Prepared statements kept for reuse, one per SQL text: every request would
// otherwise parse and plan the same few statements again. The texts are
// string literals, so their addresses name them. Used under the store's
// mutex.
class StatementCache {
 public:
  explicit StatementCache(sqlite3* db) : db_(db) {}
  // Must run before the connection closes and after the last Stmt that borrowed from the cache is
  // gone, since such a Stmt would otherwise hand back a finalised statement.
  ~StatementCache() {
    for (auto& [sql, entry] : entries_) sqlite3_finalize(entry.stmt);
  }
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  sqlite3* db() const { return db_; }
  // The kept statement for `sql`, marked in use; nullptr while it is in use
  // already (a statement run inside another's loop) or cannot be prepared.
  sqlite3_stmt* take(const char* sql) {
    // The lookup inserts an empty entry for a new text, which is why a failed prepare erases it
    // again. The reference stays good because an unordered_map does not move its elements when it
    // grows.
    Entry& entry = entries_[sql];
    if (!entry.stmt &&
        sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &entry.stmt, nullptr) != SQLITE_OK) {
      sqlite3_finalize(entry.stmt);
      entries_.erase(sql);
      return nullptr;
    }
    // A statement has one cursor and one set of bindings, so sharing it with a nested user would
    // reset the outer loop. The nested user gets nullptr and prepares its own.
    if (entry.in_use) return nullptr;
    entry.in_use = true;
    return entry.stmt;
  }
  // Resets a statement from take() for its next use.
  void give_back(const char* sql, sqlite3_stmt* stmt) {
    // An unreset SELECT would keep its read transaction open on the shared connection. The return
    // code is ignored because it only repeats the error of the last step, which Stmt::step() has
    // already thrown.
    sqlite3_reset(stmt);
    // Bound values survive a reset. Clearing them frees the copies SQLite made and turns a
    // parameter that the next user forgets to bind into NULL instead of the previous caller's
    // value.
    sqlite3_clear_bindings(stmt);
    entries_[sql].in_use = false;
  }

 private:
  struct Entry {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };
  sqlite3* const db_;
  // Keyed by pointer, not by content: a text built at run time must not be used here, as its
  // address could later belong to another text. Equal literals at two places may get one entry or
  // two, and both work.
  std::unordered_map<const char*, Entry> entries_;
};

namespace {

// One prepared statement with bound values: the kept one for its text, or
// one of its own (finalised on scope exit) while that is in use.
class Stmt {
 public:
  // Tries the cache first. A null from take() means either busy or not preparable; the second
  // prepare below tells them apart, since it succeeds in the first case and yields the error
  // message in the second.
  Stmt(StatementCache& cache, const char* sql) : db_(cache.db()), cache_(&cache), sql_(sql) {
    stmt_ = cache.take(sql);
    if (stmt_) return;
    // Marks the statement as this object's own, so the destructor finalises it and does not give
    // it to the cache.
    cache_ = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
      // A constructor that throws gets no destructor call, so the clean-up has to happen here.
      sqlite3_finalize(stmt_);
      throw std::runtime_error(std::string("broker database: ") + sqlite3_errmsg(db_));
    }
  }
  // Runs at the end of the full expression for the unnamed `Stmt(...).bind(...).step()` form, so
  // such a statement is already reset when the next line starts. A named Stmt stays in use until
  // its scope ends.
  ~Stmt() {
    if (cache_) {
      cache_->give_back(sql_, stmt_);
    } else {
      sqlite3_finalize(stmt_);
    }
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt& bind(int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the text at once. Callers bind temporaries such as
    // now_iso() on named statements, and those are gone before step() runs.
    sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& bind(int i, double v) {
    sqlite3_bind_double(stmt_, i, v);
    return *this;
  }
  Stmt& bind_int(int i, long long v) {
    sqlite3_bind_int64(stmt_, i, v);
    return *this;
  }
  // Reserves `size` zero bytes in the row without building them in memory; store_catalog_with()
  // then overwrites them through a blob handle, which can change bytes but not the length.
  Stmt& bind_zeroblob(int i, size_t size) {
    sqlite3_bind_zeroblob64(stmt_, i, size);
    return *this;
  }
  Stmt& bind_null(int i) {
    sqlite3_bind_null(stmt_, i);
    return *this;
  }
  // True while a row is available.
  bool step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw std::runtime_error(std::string("broker database: ") + sqlite3_errmsg(db_));
  }
  // A NULL column reads as an empty string, so callers that must tell the two apart ask is_null().
  // The text pointer is fetched before the byte count, because the count refers to the converted
  // value.
  std::string text(int col) const {
    const unsigned char* t = sqlite3_column_text(stmt_, col);
    return t ? std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(stmt_, col)))
             : std::string();
  }
  // SQLite returns a null pointer for a zero-length blob as well as for NULL, and both become an
  // empty string.
  std::string blob(int col) const {
    const void* b = sqlite3_column_blob(stmt_, col);
    return b ? std::string(static_cast<const char*>(b), static_cast<size_t>(sqlite3_column_bytes(stmt_, col)))
             : std::string();
  }
  double number(int col) const { return sqlite3_column_double(stmt_, col); }
  long long integer(int col) const { return sqlite3_column_int64(stmt_, col); }
  bool is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

 private:
  sqlite3* db_;
  StatementCache* cache_;  // nullptr: the statement is this object's own
  const char* sql_;
  sqlite3_stmt* stmt_ = nullptr;
};

// CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not show
// how much of a digest matched. It needs equal lengths, hence the size test first.
bool same_digest(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Keeps one empty or malformed stored text from failing a whole call: a listing still returns its
// other rows. The fallback covers parse errors only, so valid JSON of another type is returned as
// it is and callers that need an object check for it.
Json parse_or(const std::string& text, Json fallback) {
  try {
    return text.empty() ? fallback : parse_json(text);
  } catch (const std::exception&) {
    return fallback;
  }
}

// Relies on column order: a query used with it must select device_id, owner_uid, agent_id,
// agent_instance_id and agent_label as columns 0 to 4. Extra columns such as `revoked` go after
// them.
Device read_device(Stmt& s) {
  return Device{s.text(0), s.text(1), s.text(2), s.text(3), s.text(4)};
}

// The catalogs table's columns, the compressed catalog last (see below).
constexpr const char* kCatalogsColumns = R"((
    owner_uid TEXT NOT NULL, slug TEXT NOT NULL, meta TEXT NOT NULL, data_version INTEGER NOT NULL,
    updated_at TEXT NOT NULL, gzip BLOB NOT NULL, PRIMARY KEY (owner_uid, slug)))";

}  // namespace

// Opens the connection, then brings the schema up to date. The tables use IF NOT EXISTS, so an
// existing file keeps its rows, but a changed column list has no effect on it without a step like
// move_catalogs_last().
BrokerStore::BrokerStore(const std::string& path)
    : path_(path), folder_(std::filesystem::absolute(path).parent_path().string()) {
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    // SQLite usually hands back a connection even when opening fails. It carries the message and
    // still has to be closed; the destructor does not run for a constructor that throws.
    std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    throw std::runtime_error("cannot open broker database " + path + ": " + why);
  }
  // Comes before the schema work because move_catalogs_last() already uses Stmt, which needs the
  // cache.
  statements_ = std::make_unique<StatementCache>(db_);
  sqlite3_busy_timeout(db_, 5000);
  // With a write-ahead log, readers keep their snapshot while a writer commits. The streams of
  // open_catalog() depend on this to run alongside uploads.
  exec("PRAGMA journal_mode=WAL");
  exec("PRAGMA foreign_keys=ON");
  exec(R"(CREATE TABLE IF NOT EXISTS pairings (
      pairing_id TEXT PRIMARY KEY, token_hash TEXT NOT NULL, owner_uid TEXT NOT NULL,
      created_at REAL NOT NULL, expires_at REAL NOT NULL, claimed_at REAL, device_id TEXT))");
  exec(R"(CREATE TABLE IF NOT EXISTS devices (
      device_id TEXT PRIMARY KEY, owner_uid TEXT NOT NULL, agent_id TEXT NOT NULL,
      agent_instance_id TEXT NOT NULL, agent_label TEXT NOT NULL, token_hash TEXT NOT NULL UNIQUE,
      revoked INTEGER NOT NULL DEFAULT 0, created_at REAL NOT NULL))");
  exec(R"(CREATE TABLE IF NOT EXISTS sessions (
      token_hash TEXT PRIMARY KEY, device_id TEXT NOT NULL, expires_at REAL NOT NULL))");
  exec(R"(CREATE TABLE IF NOT EXISTS drives (
      owner_uid TEXT NOT NULL, slug TEXT NOT NULL, record TEXT NOT NULL, updated_at TEXT NOT NULL,
      scanned_at TEXT, PRIMARY KEY (owner_uid, slug)))");
  // The catalog comes last in its row: SQLite reaches a column stored after
  // a large value only by walking that value's overflow pages (about 6 ms
  // for a million-file catalog, under the store's lock), and every drive
  // lookup reads the catalog's version and time.
  exec((std::string("CREATE TABLE IF NOT EXISTS catalogs ") + kCatalogsColumns).c_str());
  move_catalogs_last();
  exec(R"(CREATE TABLE IF NOT EXISTS settings (
      owner_uid TEXT PRIMARY KEY, settings TEXT NOT NULL))");
  exec(R"(CREATE TABLE IF NOT EXISTS mounted_volumes (
      device_id TEXT PRIMARY KEY, owner_uid TEXT NOT NULL, synced_at TEXT NOT NULL, rows TEXT NOT NULL))");
  exec(R"(CREATE TABLE IF NOT EXISTS commands (
      command_id TEXT PRIMARY KEY, owner_uid TEXT NOT NULL, command_type TEXT NOT NULL,
      payload TEXT NOT NULL, status TEXT NOT NULL, device_id TEXT, created_at TEXT NOT NULL,
      claimed_at TEXT, completed_at TEXT, message TEXT, result TEXT, seq INTEGER NOT NULL))");
  exec(R"(CREATE TABLE IF NOT EXISTS upload_refusals (
      owner_uid TEXT PRIMARY KEY, detail TEXT NOT NULL))");
}

// Databases made before the catalog came last in its row are rewritten once.
void BrokerStore::move_catalogs_last() {
  // The Stmt lives only inside this lambda, so it is reset before the table is dropped below;
  // SQLite refuses DROP TABLE while a SELECT is still active on the connection.
  auto catalog_is_last = [&] {
    Stmt last(*statements_, "SELECT name FROM pragma_table_info('catalogs') ORDER BY cid DESC LIMIT 1");
    return !last.step() || last.text(0) == "gzip";
  };
  // Checked first without a transaction, so an ordinary start does not take the write lock. The
  // same check is repeated under the lock, where the answer can no longer change.
  if (catalog_is_last()) return;
  transaction([&] {
    if (catalog_is_last()) return;  // another process moved it meanwhile
    exec((std::string("CREATE TABLE catalogs_moved ") + kCatalogsColumns).c_str());
    // Names the columns on both sides because the old table holds them in a different order; a
    // plain `SELECT *` would put values into the wrong columns.
    exec(R"(INSERT INTO catalogs_moved (owner_uid, slug, meta, data_version, updated_at, gzip)
        SELECT owner_uid, slug, meta, data_version, updated_at, gzip FROM catalogs)");
    exec("DROP TABLE catalogs");
    exec("ALTER TABLE catalogs_moved RENAME TO catalogs");
  });
}

BrokerStore::~BrokerStore() {
  // sqlite3_close() refuses to close a connection that still has unfinalised statements. Left to
  // normal member destruction, the cache would go only after this body, too late for the close.
  statements_.reset();  // its statements go before the connection
  sqlite3_close(db_);
}

void BrokerStore::exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    // The message belongs to SQLite and must be released with sqlite3_free(), so it is copied
    // before the throw.
    std::string why = err ? err : "unknown error";
    sqlite3_free(err);
    throw std::runtime_error("broker database: " + why);
  }
}

// Does not nest: a BEGIN inside an open transaction is an error, so a body must not call a method
// that starts its own. A body that returns early still commits whatever it did up to then.
void BrokerStore::transaction(const std::function<void()>& body) {
  // IMMEDIATE takes the write lock before the body reads. With a plain BEGIN, another connection
  // could write between the body's read and its own write.
  exec("BEGIN IMMEDIATE");
  try {
    body();
    exec("COMMIT");
  } catch (...) {
    exec("ROLLBACK");
    throw;
  }
}

// The clear token leaves only in the returned value; the row holds its digest. With a
// `ttl_seconds` of 600, a key made at time 1000 gets expires_at 1600, and claimed_at stays NULL
// until the claim.
MintedPairing BrokerStore::mint_pairing(const std::string& owner_uid, double ttl_seconds) {
  MintedPairing p{"pr_" + random_urlsafe_text(9), random_urlsafe_text(24)};
  // The key splits at its first "."; URL-safe Base64 has none.
  std::lock_guard<std::mutex> hold(mu_);
  double now = now_seconds();
  Stmt(*statements_, "INSERT INTO pairings (pairing_id, token_hash, owner_uid, created_at, expires_at) VALUES (?,?,?,?,?)")
      .bind(1, p.pairing_id)
      .bind(2, sha256_hex(p.pairing_token))
      .bind(3, owner_uid)
      .bind(4, now)
      .bind(5, now + ttl_seconds)
      .step();
  return p;
}

// Checks the key, retires the earlier device, adds the new one and marks the key used in one
// transaction. If a step throws, nothing is kept and the key can still be claimed. Because the
// write lock is held from the start, the second of two simultaneous claims sees claimed_at set and
// gets 409.
std::pair<Device, std::string> BrokerStore::claim_pairing(const std::string& pairing_id,
                                                          const std::string& pairing_token,
                                                          const std::string& agent_id,
                                                          const std::string& agent_instance_id,
                                                          const std::string& agent_label) {
  std::lock_guard<std::mutex> hold(mu_);
  Device device;
  std::string device_token = random_urlsafe_text(32);
  transaction([&] {
    std::string owner_uid;
    {
      // The inner scope gives this statement back before the writes start, so the owner is copied
      // out of the row first.
      Stmt find(*statements_, "SELECT token_hash, owner_uid, expires_at, claimed_at FROM pairings WHERE pairing_id = ?");
      find.bind(1, pairing_id);
      if (!find.step()) throw BrokerFault(404, "Pairing key was not found. Generate a new key.");
      // Tested before the used and expired states, so a caller who knows only the pairing id gets
      // 401 and does not learn which state the key is in.
      if (!same_digest(find.text(0), sha256_hex(pairing_token))) {
        throw BrokerFault(401, "Pairing key is invalid. Generate a new key.");
      }
      // A key that is both used and expired answers 409, because this test comes first.
      if (!find.is_null(3)) throw BrokerFault(409, "Pairing key was already used. Generate a new key.");
      // The comparison is strict: a key with expires_at 1600 is still accepted at exactly 1600.
      if (find.number(2) < now_seconds()) throw BrokerFault(410, "Pairing key has expired. Generate a new key.");
      owner_uid = find.text(1);
    }
    device = Device{"dev_" + random_urlsafe_text(12), owner_uid, agent_id, agent_instance_id, agent_label};
    // The agent's earlier device (same installation, or the same agent id
    // when no installation id is known) is retired: one agent, one device.
    Stmt(*statements_, R"(UPDATE devices SET revoked = 1 WHERE revoked = 0 AND
                 CASE WHEN ? <> '' THEN agent_instance_id = ? ELSE agent_instance_id = '' AND agent_id = ? END)")
        .bind(1, agent_instance_id)
        .bind(2, agent_instance_id)
        .bind(3, agent_id)
        .step();
    // The clear device token is returned once and only its digest is stored, so a lost token
    // cannot be read back; the agent has to pair again.
    Stmt(*statements_, "INSERT INTO devices (device_id, owner_uid, agent_id, agent_instance_id, agent_label, token_hash, created_at) VALUES (?,?,?,?,?,?,?)")
        .bind(1, device.device_id)
        .bind(2, device.owner_uid)
        .bind(3, agent_id)
        .bind(4, agent_instance_id)
        .bind(5, agent_label)
        .bind(6, sha256_hex(device_token))
        .bind(7, now_seconds())
        .step();
    // Setting claimed_at is what makes the key single-use; the claim above tests that column for
    // NULL.
    Stmt(*statements_, "UPDATE pairings SET claimed_at = ?, device_id = ? WHERE pairing_id = ?")
        .bind(1, now_seconds())
        .bind(2, device.device_id)
        .bind(3, pairing_id)
        .step();
  });
  return {device, device_token};
}

// Finds the device by the token's digest, which is UNIQUE in the table, so at most one row
// matches. A revoked device keeps its row and therefore gets its own message instead of "invalid".
Device BrokerStore::device_for_token(const std::string& device_token) {
  std::lock_guard<std::mutex> hold(mu_);
  Stmt s(*statements_, "SELECT device_id, owner_uid, agent_id, agent_instance_id, agent_label, revoked FROM devices WHERE token_hash = ?");
  s.bind(1, sha256_hex(device_token));
  if (!s.step()) throw BrokerFault(401, "Device token is invalid.");
  if (s.integer(5) != 0) throw BrokerFault(401, "This device is no longer paired.");
  return read_device(s);
}

// Reads `revoked` from the joined device on each call, so revoking a device stops its sessions at
// once although their rows remain.
Device BrokerStore::device_for_session(const std::string& session_token) {
  std::lock_guard<std::mutex> hold(mu_);
  Stmt s(*statements_, R"(SELECT d.device_id, d.owner_uid, d.agent_id, d.agent_instance_id, d.agent_label,
                        d.revoked, s.expires_at
                 FROM sessions s JOIN devices d ON d.device_id = s.device_id WHERE s.token_hash = ?)");
  s.bind(1, sha256_hex(session_token));
  if (!s.step()) throw BrokerFault(401, "Device session token is invalid.");
  if (s.integer(5) != 0) throw BrokerFault(401, "This device is no longer paired.");
  // Unlike the pairing check, the end time itself is already too late: a session with expires_at
  // 1600 is refused at exactly 1600.
  if (s.number(6) <= now_seconds()) throw BrokerFault(401, "Device session token has expired.");
  return read_device(s);
}

IssuedSession BrokerStore::issue_session(const Device& device, double ttl_seconds) {
  IssuedSession session{random_urlsafe_text(32), now_seconds() + ttl_seconds};
  std::lock_guard<std::mutex> hold(mu_);
  // New sessions are the occasion for clearing out expired ones, which keeps the table from
  // growing without a separate clean-up job.
  Stmt(*statements_, "DELETE FROM sessions WHERE expires_at <= ?").bind(1, now_seconds()).step();
  Stmt(*statements_, "INSERT INTO sessions (token_hash, device_id, expires_at) VALUES (?,?,?)")
      .bind(1, sha256_hex(session.token))
      .bind(2, device.device_id)
      .bind(3, session.expires_at)
      .step();
  return session;
}

// Keeps the rows and moves their end to 0, so a held token is answered "expired". Once the next
// issue_session() has deleted the row, the same token is answered "invalid".
void BrokerStore::expire_all_sessions() {
  std::lock_guard<std::mutex> hold(mu_);
  Stmt(*statements_, "UPDATE sessions SET expires_at = 0").step();
}

int BrokerStore::revoke_devices(const std::string& owner_uid) {
  std::lock_guard<std::mutex> hold(mu_);
  Stmt(*statements_, "UPDATE devices SET revoked = 1 WHERE owner_uid = ?").bind(1, owner_uid).step();
  // Counts the rows the UPDATE matched, not those it altered: an owner with three devices, one
  // already revoked, gives 3. Must be read under mu_, before another statement changes the
  // connection's count.
  return sqlite3_changes(db_);
}

Json BrokerStore::settings(const std::string& owner_uid) {
  std::lock_guard<std::mutex> hold(mu_);
  Stmt s(*statements_, "SELECT settings FROM settings WHERE owner_uid = ?");
  s.bind(1, owner_uid);
  return s.step() ? parse_or(s.text(0), Json::object()) : Json::object();
}

// Merges top-level keys only. Stored {"a":{"x":1,"y":2}} patched with {"a":{"x":3}} becomes
// {"a":{"x":3}}, without y. A null in the patch is stored as null and does not remove the key.
Json BrokerStore::patch_settings(const std::string& owner_uid, const Json& patch) {
  std::lock_guard<std::mutex> hold(mu_);
  Json merged;
  // Read, merge and write in one transaction: a patch from another
  // connection (the operator's command line) is never lost.
  transaction([&] {
    Stmt s(*statements_, "SELECT settings FROM settings WHERE owner_uid = ?");
    s.bind(1, owner_uid);
    merged = s.step() ? parse_or(s.text(0), Json::object()) : Json::object();
    // Stored text that parses to something other than an object cannot take keys, so it is
    // replaced by an empty object.
    if (!merged.is_object()) merged = Json::object();
    for (auto& [k, v] : patch.items()) merged[k] = v;
    // Set after the merge, so an "updatedAt" sent in the patch is overwritten.
    merged["updatedAt"] = now_iso();
    Stmt(*statements_, "INSERT INTO settings (owner_uid, settings) VALUES (?,?) ON CONFLICT(owner_uid) DO UPDATE SET settings = excluded.settings")
        .bind(1, owner_uid)
        .bind(2, merged.dump())
        .step();
  });
  return merged;
}

// Keeps one row per device, each sync replacing the last. The conflict branch leaves owner_uid
// alone, as a device's owner is fixed when it is claimed.
void BrokerStore::store_mounted_volumes(const Device& device, const std::string& synced_at, const Json& rows) {
  std::lock_guard<std::mutex> hold(mu_);
  Stmt(*statements_, R"(INSERT INTO mounted_volumes (device_id, owner_uid, synced_at, rows) VALUES (?,?,?,?)
               ON CONFLICT(device_id) DO UPDATE SET synced_at = excluded.synced_at, rows = excluded.rows)")
      .bind(1, device.device_id)
      .bind(2, device.owner_uid)
      .bind(3, synced_at)
      .bind(4, rows.dump())
      .step();
}

// The join supplies the agent id and does not look at `revoked`, so the last inventory of a
// retired device is still listed.
Json BrokerStore::mounted_volumes(const std::string& owner_uid) {
  std::lock_guard<std::mutex> hold(mu_);
  Stmt s(*statements_, R"(SELECT m.device_id, d.agent_id, m.synced_at, m.rows FROM mounted_volumes m
                 JOIN devices d ON d.device_id = m.device_id WHERE m.owner_uid = ? ORDER BY m.device_id)");
  s.bind(1, owner_uid);
  Json out = Json::array();
  while (s.step()) {
    out.push_back(Json{{"deviceId", s.text(0)}, {"agentId", s.text(1)}, {"syncedAt", s.text(2)},
                       {"mountedVolumes", parse_or(s.text(3), Json::array())}});
  }
  return out;
}

// Returns the stored record with values from the tables laid over it, so fields of the same name
// in the record are replaced. For slug "tower" with a catalog, catalogPath becomes
// "catalogs/tower.json.gz".
std::optional<Json> BrokerStore::drive(const std::string& owner_uid, const std::string& slug) {
  std::lock_guard<std::mutex> hold(mu_);
  Stmt s(*statements_, R"(SELECT d.record, c.data_version, c.updated_at, d.scanned_at FROM drives d
                 LEFT JOIN catalogs c ON c.owner_uid = d.owner_uid AND c.slug = d.slug
                 WHERE d.owner_uid = ? AND d.slug = ?)");
  s.bind(1, owner_uid).bind(2, slug);
  if (!s.step()) return std::nullopt;
  Json record = parse_or(s.text(0), Json::object());
  // data_version is NOT NULL in its table, so a NULL here can only come from the LEFT JOIN finding
  // no catalog. The three catalog fields are then left as the record has them.
  if (!s.is_null(1)) {
    record["dataVersion"] = s.integer(1);
    record["catalogPath"] = "catalogs/" + slug + ".json.gz";
    record["catalogUpdatedAt"] = s.text(2);
  }
  if (!s.is_null(3)) record["lastScanTouchedAt"] = s.text(3);
  return record;
}

void BrokerStore::upsert_drive(const std::string& owner_uid, const Json& record) {
  std::lock_guard<std::mutex> hold(mu_);
  upsert_drive_locked(owner_uid, record);
}

// The caller holds mu_. Split from upsert_drive() so that store_catalog_with() can run it inside
// its own lock and transaction. On conflict scanned_at is not touched, so a new record keeps the
// time set by touch_drive().
void BrokerStore::upsert_drive_locked(const std::string& owner_uid, const Json& record) {
  Stmt(*statements_, R"(INSERT INTO drives (owner_uid, slug, record, updated_at) VALUES (?,?,?,?)
               ON CONFLICT(owner_uid, slug) DO UPDATE SET record = excluded.record, updated_at = excluded.updated_at)")
      .bind(1, owner_uid)
      .bind(2, text_field(record, "slug"))
      .bind(3, record.dump())
      .bind(4, now_iso())
      .step();
}

void BrokerStore::store_catalog(const std::string& owner_uid, const Json& record, const std::string& gzip,
                                const Json& meta) {
  store_catalog_with(owner_uid, record, gzip.size(), meta, [&](sqlite3_blob* blob) {
    if (!gzip.empty() && sqlite3_blob_write(blob, gzip.data(), static_cast<int>(gzip.size()), 0) != SQLITE_OK) {
      throw std::runtime_error(std::string("broker database: ") + sqlite3_errmsg(db_));
    }
  });
}

void BrokerStore::store_catalog_file(const std::string& owner_uid, const Json& record, int gzip_fd,
                                     const Json& meta) {
  // Only measures the file: the size fixes the room reserved in the row. The moved file position
  // does no harm, because pread() below names its own offsets.
  const off_t size = lseek(gzip_fd, 0, SEEK_END);
  if (size < 0) throw std::runtime_error(std::string("cannot read the upload file: ") + std::strerror(errno));
  store_catalog_with(owner_uid, record, static_cast<size_t>(size), meta, [&](sqlite3_blob* blob) {
    std::string buf(1u << 20, '\0');
    // Goes on by the bytes actually read, so short reads are fine. A file of 2.5 MiB read in full
    // pieces is written at offsets 0, 1 MiB and 2 MiB, the last piece being 0.5 MiB.
    for (off_t at = 0; at < size;) {
      const ssize_t n = pread(gzip_fd, buf.data(), buf.size(), at);
      if (n < 0 && errno == EINTR) continue;
      // A zero return before `size` means the file became shorter after it was measured. Throwing
      // rolls back the transaction, so no catalog with a tail of zeros is kept.
      if (n <= 0) throw std::runtime_error(std::string("cannot read the upload file: ") + std::strerror(errno));
      if (sqlite3_blob_write(blob, buf.data(), static_cast<int>(n), static_cast<int>(at)) != SQLITE_OK) {
        throw std::runtime_error(std::string("broker database: ") + sqlite3_errmsg(db_));
      }
      at += n;
    }
  });
}

// Shared by both store methods, which differ only in how `write_blob` fills the reserved bytes.
// The callback runs with mu_ held and the transaction open, so it must not call the store's public
// methods, and a slow source delays other callers.
void BrokerStore::store_catalog_with(const std::string& owner_uid, const Json& record, size_t size,
                                     const Json& meta, const std::function<void(sqlite3_blob*)>& write_blob) {
  std::string slug = text_field(record, "slug");
  std::lock_guard<std::mutex> hold(mu_);
  // The record and its catalog (with the version counted up from the
  // stored one) change together or not at all. The catalog's room is made
  // first and filled in place, so it is never held whole in memory.
  transaction([&] {
    upsert_drive_locked(owner_uid, record);
    // A first catalog gets version 1 and each replacement adds one: 1, 2, 3. delete_drive()
    // removes the row, so a catalog stored after that starts at 1 again.
    Stmt(*statements_, R"(INSERT INTO catalogs (owner_uid, slug, gzip, meta, data_version, updated_at) VALUES (?,?,?,?,1,?)
                 ON CONFLICT(owner_uid, slug) DO UPDATE SET gzip = excluded.gzip, meta = excluded.meta,
                   data_version = catalogs.data_version + 1, updated_at = excluded.updated_at)")
        .bind(1, owner_uid)
        .bind(2, slug)
        .bind_zeroblob(3, size)
        .bind(4, meta.dump())
        .bind(5, now_iso())
        .step();
    // The blob handle is opened by rowid, which the upsert does not return. The table has one
    // because its primary key is a pair of text columns and it is not declared WITHOUT ROWID.
    Stmt row(*statements_, "SELECT rowid FROM catalogs WHERE owner_uid = ? AND slug = ?");
    row.bind(1, owner_uid).bind(2, slug);
    if (!row.step()) throw std::runtime_error("broker database: the stored catalog vanished");
    sqlite3_blob* blob = nullptr;
    if (sqlite3_blob_open(db_, "main", "catalogs", "gzip", row.integer(0), 1, &blob) != SQLITE_OK) {
      sqlite3_blob_close(blob);
      throw std::runtime_error(std::string("broker database: ") + sqlite3_errmsg(db_));
    }
    // The handle has to be closed on the error path too, before transaction() issues its ROLLBACK.
    try {
      write_blob(blob);
    } catch (...) {
      sqlite3_blob_close(blob);
      throw;
    }
    // Closing can still report a failed write, so the result decides whether the transaction
    // commits. The handle is released even when an error comes back.
    if (sqlite3_blob_close(blob) != SQLITE_OK) {
      throw std::runtime_error(std::string("broker database: ") + sqlite3_errmsg(db_));
    }
  });
}

// Records a scan that brought no new catalog: only scanned_at changes, not the record or the data
// version. The catalog's own "updatedAt" is preferred, with the current time when it is empty.
bool BrokerStore::touch_drive(const std::string& owner_uid, const std::string& slug, const Json& catalog) {
  std::string at = text_field(catalog, "updatedAt");
  std::lock_guard<std::mutex> hold(mu_);
  Stmt(*statements_, "UPDATE drives SET scanned_at = ? WHERE owner_uid = ? AND slug = ?")
      .bind(1, at.empty() ? now_iso() : at)
      .bind(2, owner_uid)
      .bind(3, slug)
      .step();
  return sqlite3_changes(db_) > 0;
}

bool BrokerStore::delete_drive(const std::string& owner_uid, const std::string& slug) {
  std::lock_guard<std::mutex> hold(mu_);
  Stmt(*statements_, "DELETE FROM catalogs WHERE owner_uid = ? AND slug = ?").bind(1, owner_uid).bind(2, slug).step();
  Stmt(*statements_, "DELETE FROM drives WHERE owner_uid = ? AND slug = ?").bind(1, owner_uid).bind(2, slug).step();
  // Reports on the second DELETE alone, so the result says whether a drive row existed; the order
  // of the two statements matters for that.
  return sqlite3_changes(db_) > 0;
}

// An empty `owner_uid` lists the drives of all accounts, which is why it is bound twice: once for
// the test against '' and once for the match.
Json BrokerStore::list_drives(const std::string& owner_uid) {
  std::lock_guard<std::mutex> hold(mu_);
  Stmt s(*statements_, R"(SELECT d.owner_uid, d.slug, d.record, c.updated_at, c.meta FROM drives d
                 LEFT JOIN catalogs c ON c.owner_uid = d.owner_uid AND c.slug = d.slug
                 WHERE ? = '' OR d.owner_uid = ? ORDER BY d.owner_uid, d.slug)");
  s.bind(1, owner_uid).bind(2, owner_uid);
  Json out = Json::array();
  while (s.step()) {
    Json record = parse_or(s.text(2), Json::object());
    // Without a catalog the joined meta is NULL and reads as "", so this becomes an empty object
    // and projectTotalBytes falls back to 0.
    Json meta = parse_or(s.text(4), Json::object());
    out.push_back(Json{{"ownerUid", s.text(0)},
                       {"slug", s.text(1)},
                       {"projectName", text_field(record, "projectName")},
                       {"isMounted", record.value("isMounted", Json())},
                       {"hasCatalog", !s.is_null(3)},
                       {"catalogUpdatedAt", s.text(3)},
                       {"codec", text_field(meta, "codec")},
                       {"projectTotalBytes", meta.value("projectTotalBytes", Json(0))}});
  }
  return out;
}

std::optional<Json> BrokerStore::public_drive(const std::string& slug) {
  std::string owner;
  {
    // The lock is confined to this block because drive() takes mu_ itself and would otherwise
    // deadlock.
    std::lock_guard<std::mutex> hold(mu_);
    Stmt s(*statements_, "SELECT owner_uid FROM drives WHERE slug = ? ORDER BY owner_uid LIMIT 1");
    s.bind(1, slug);
    if (!s.step()) return std::nullopt;
    owner = s.text(0);
  }
  std::optional<Json> record = drive(owner, slug);
  // Between the two locks the drive can be deleted, so the record may be missing although an owner
  // was found.
  if (record) (*record)["ownerUid"] = owner;
  return record;
}

// Copies the whole catalog into memory under mu_. A stored catalog of zero bytes gives an empty
// string, while no row gives nullopt.
std::optional<std::string> BrokerStore::catalog_gzip(const std::string& owner_uid, const std::string& slug) {
  std::lock_guard<std::mutex> hold(mu_);
  Stmt s(*statements_, "SELECT gzip FROM catalogs WHERE (? = '' OR owner_uid = ?) AND slug = ? ORDER BY owner_uid LIMIT 1");
  s.bind(1, owner_uid).bind(2, owner_uid).bind(3, slug);
  if (!s.step()) return std::nullopt;
  return s.blob(0);
}

// Picks the row by the same rule as catalog_gzip(): an empty owner matches any account, and the
// first by owner_uid wins. Keep the two alike, so that both ways of reading serve the same
// catalog.
constexpr const char* kCatalogOfSlug =
    "SELECT rowid FROM catalogs WHERE (? = '' OR owner_uid = ?) AND slug = ? ORDER BY owner_uid LIMIT 1";

// The blob handle goes first, as a connection with an open handle does not close. Both calls
// accept null, which covers an open_catalog() that failed part-way.
StoredCatalog::~StoredCatalog() {
  sqlite3_blob_close(blob_);
  sqlite3_close(db_);  // ends the read transaction
}

size_t StoredCatalog::read(char* out, size_t size) {
  // The cap of 1 GiB keeps the length within the int that SQLite takes. A catalog of 2500 bytes
  // read with a 1000-byte buffer gives 1000, 1000, 500 and then 0.
  const size_t n = std::min({size, size_ - at_, size_t{1} << 30});
  if (n == 0) return 0;
  if (sqlite3_blob_read(blob_, out, static_cast<int>(n), static_cast<int>(at_)) != SQLITE_OK) {
    throw std::runtime_error(std::string("broker database: cannot read a catalog: ") + sqlite3_errmsg(db_));
  }
  at_ += n;
  return n;
}

// Takes no mutex: apart from its arguments it uses only path_, which does not change after
// construction. A null result means no catalog is stored, while failures throw.
std::unique_ptr<StoredCatalog> BrokerStore::open_catalog(const std::string& owner_uid, const std::string& slug) {
  sqlite3* db = nullptr;
  // NOMUTEX drops SQLite's own locking on this connection, which is why a StoredCatalog may be
  // used by only one thread at a time.
  const int opened = sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  std::unique_ptr<StoredCatalog> catalog(new StoredCatalog(db));  // closes the connection in any case
  // Reads the message from `db` while `catalog` still keeps the connection open; the connection
  // closes as the exception leaves the function.
  auto fail = [&](const char* what) {
    throw std::runtime_error(std::string("broker database: ") + what + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
  };
  if (opened != SQLITE_OK) fail("cannot open it to read a catalog");
  sqlite3_busy_timeout(db, 5000);
  // A small page cache: the catalog is read once, front to back.
  if (sqlite3_exec(db, "PRAGMA cache_size=16; BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) fail("cannot begin a read");
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, kCatalogOfSlug, -1, &stmt, nullptr) != SQLITE_OK) fail("cannot look up a catalog");
  sqlite3_bind_text(stmt, 1, owner_uid.data(), static_cast<int>(owner_uid.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt, 2, owner_uid.data(), static_cast<int>(owner_uid.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt, 3, slug.data(), static_cast<int>(slug.size()), SQLITE_TRANSIENT);
  // BEGIN alone fixes nothing: the snapshot starts with this first read. The open transaction then
  // holds it, so the rowid found here still names the same catalog when the blob is opened, even
  // if an upload commits in between.
  const int rc = sqlite3_step(stmt);
  const sqlite3_int64 rowid = rc == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : 0;
  // Finalised before any of the exits below, because a remaining statement would keep the
  // connection from closing.
  sqlite3_finalize(stmt);
  if (rc == SQLITE_DONE) return nullptr;
  if (rc != SQLITE_ROW) fail("cannot look up a catalog");
  if (sqlite3_blob_open(db, "main", "catalogs", "gzip", rowid, 0, &catalog->blob_) != SQLITE_OK) {
    fail("cannot open a catalog");
  }
  catalog->size_ = static_cast<size_t>(sqlite3_blob_bytes(catalog->blob_));
  return catalog;
}

// The new seq comes from a subquery inside the INSERT, so number and row are made in one step: an
// empty table gives 0 + 1 = 1. A command without a type is stored as "scan_catalog", while the
// payload is kept as sent.
std::string BrokerStore::queue_command(const std::string& owner_uid, const Json& command) {
  std::string id = "cmd_" + random_urlsafe_text(12);
  std::string type = text_field(command, "commandType");
  std::lock_guard<std::mutex> hold(mu_);
  Stmt(*statements_, R"(INSERT INTO commands (command_id, owner_uid, command_type, payload, status, created_at, seq)
               VALUES (?,?,?,?,'queued',?, (SELECT COALESCE(MAX(seq), 0) + 1 FROM commands)))")
      .bind(1, id)
      .bind(2, owner_uid)
      .bind(3, type.empty() ? "scan_catalog" : type)
      .bind(4, command.dump())
      .bind(5, now_iso())
      .step();
  return id;
}

// Serves the commands of the device's owner, so any device of that account may take the next one.
// Select and update share a write transaction, so two devices polling together cannot get the same
// command.
std::optional<Json> BrokerStore::claim_next_command(const Device& device, const std::string& type_in) {
  const std::string type = ascii_lower(trim(type_in));
  std::lock_guard<std::mutex> hold(mu_);
  std::optional<Json> command;
  transaction([&] {
    Stmt s(*statements_, R"(SELECT command_id, command_type, payload, created_at FROM commands
                   WHERE owner_uid = ? AND status = 'queued' AND (? = '' OR lower(command_type) = ?)
                   ORDER BY seq LIMIT 1)");
    s.bind(1, device.owner_uid).bind(2, type).bind(3, type);
    // Leaves `command` empty, which becomes the nullopt result; the transaction commits without a
    // change.
    if (!s.step()) return;
    command = parse_or(s.text(2), Json::object());
    // The fields below need an object to be set on. They come from the row and replace fields of
    // the same name in the payload, so a defaulted command type reaches the agent too.
    if (!command->is_object()) command = Json::object();
    (*command)["commandId"] = s.text(0);
    (*command)["commandType"] = s.text(1);
    (*command)["ownerUid"] = device.owner_uid;
    (*command)["createdAt"] = s.text(3);
    // Leaving 'queued' is what takes the command out of later claims. `s` still stands on its row
    // here, so its id can be read again.
    Stmt(*statements_, "UPDATE commands SET status = 'claimed', device_id = ?, claimed_at = ? WHERE command_id = ?")
        .bind(1, device.device_id)
        .bind(2, now_iso())
        .bind(3, s.text(0))
        .step();
  });
  return command;
}

void BrokerStore::complete_command(const Device& device, const std::string& command_id, bool success,
                                   const std::string& message, const std::optional<Json>& result) {
  std::lock_guard<std::mutex> hold(mu_);
  transaction([&] {
    Stmt s(*statements_, "SELECT owner_uid, device_id FROM commands WHERE command_id = ?");
    s.bind(1, command_id);
    // A command of another account gets the same answer as an unknown one, so the reply does not
    // reveal that the id exists.
    if (!s.step() || s.text(0) != device.owner_uid) throw BrokerFault(404, "Command not found.");
    Stmt update(*statements_, R"(UPDATE commands SET status = ?, completed_at = ?, message = ?, result = ?
                        WHERE command_id = ?)");
    update.bind(1, success ? "done" : "failed").bind(2, now_iso()).bind(3, message);
    // A missing result is stored as SQL NULL, which stays distinct from a result that is the JSON
    // value null and is stored as text.
    if (result) {
      update.bind(4, result->dump());
    } else {
      update.bind_null(4);
    }
    update.bind(5, command_id).step();
  });
}

// Lists in queue order, for all accounts when `owner_uid` is empty. The message and completedAt of
// an unfinished command are NULL in the table and appear as empty strings.
Json BrokerStore::list_commands(const std::string& owner_uid) {
  std::lock_guard<std::mutex> hold(mu_);
  Stmt s(*statements_, R"(SELECT command_id, owner_uid, command_type, status, payload, message, created_at, completed_at
                 FROM commands WHERE ? = '' OR owner_uid = ? ORDER BY seq)");
  s.bind(1, owner_uid).bind(2, owner_uid);
  Json out = Json::array();
  while (s.step()) {
    out.push_back(Json{{"commandId", s.text(0)}, {"ownerUid", s.text(1)}, {"commandType", s.text(2)},
                       {"status", s.text(3)}, {"payload", parse_or(s.text(4), Json::object())},
                       {"message", s.text(5)}, {"createdAt", s.text(6)}, {"completedAt", s.text(7)}});
  }
  return out;
}

// The presence of a row is the refusal itself, so lifting it deletes the row. Lifting one that is
// not set changes nothing, and setting it again replaces the text.
void BrokerStore::set_upload_refusal(const std::string& owner_uid, const std::optional<std::string>& detail) {
  std::lock_guard<std::mutex> hold(mu_);
  if (!detail) {
    Stmt(*statements_, "DELETE FROM upload_refusals WHERE owner_uid = ?").bind(1, owner_uid).step();
    return;
  }
  Stmt(*statements_, R"(INSERT INTO upload_refusals (owner_uid, detail) VALUES (?,?)
               ON CONFLICT(owner_uid) DO UPDATE SET detail = excluded.detail)")
      .bind(1, owner_uid)
      .bind(2, *detail)
      .step();
}

// A refusal with an empty text is still a refusal, so callers must test whether there is a value,
// not whether it is empty.
std::optional<std::string> BrokerStore::upload_refusal(const std::string& owner_uid) {
  std::lock_guard<std::mutex> hold(mu_);
  Stmt s(*statements_, "SELECT detail FROM upload_refusals WHERE owner_uid = ?");
  s.bind(1, owner_uid);
  if (!s.step()) return std::nullopt;
  return s.text(0);
}

}  // namespace lumora::broker

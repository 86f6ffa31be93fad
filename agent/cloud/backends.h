// The two cloud backends behind the remote sync facade (remote_sync.h).
//
// BrokerBackend is the client of the paired broker service; FirebaseBackend
// writes Firestore and Cloud Storage directly. The facade tries the broker
// first and falls back to Firebase; these interfaces hold exactly the calls
// it forwards and the state it reads for its status object, so tests can
// put fakes in place of either backend.
//
// Conventions shared by both:
//  - cloud calls never throw (the one exception is FirebaseBackend::
//    upsert_drive, below); failure is reported by the result;
//  - owner uids are passed as the caller gave them; each backend normalises
//    and gates them itself;
//  - every method may be called from several threads at once; a backend
//    protects its own members;
//  - a catalog is passed as a CatalogPayload (the scan's typed document or a
//    JSON document read back from disk); a backend reads only its summary,
//    compressed form or compact text, never a JSON value of its tree.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "agent/catalog/catalog_payload.h"
#include "agent/base/json.h"

namespace lumora {

// The (asked, document) pair of the fetch operations:
//   ok false            the cloud could not be asked, or the call failed;
//   ok true, no doc     the cloud answered that the document does not exist;
//   ok true, doc        the document (an empty object when the answer held no
//                       usable object).
struct CloudFetch {
  bool ok = false;
  std::optional<Json> doc;

  static CloudFetch failed() { return {}; }
  static CloudFetch missing() { return {true, std::nullopt}; }
  static CloudFetch found(Json doc) { return {true, std::move(doc)}; }
};

class BrokerBackend {
 public:
  virtual ~BrokerBackend() = default;

  // State read by the facade for routing and for its status object.
  // enabled: paired (owner, agent id, base URL and device token all known)
  // and not revoked.
  virtual bool enabled() const = 0;
  // The broker declared the pairing void during this run; sticky until reload.
  virtual bool revoked() const = 0;
  virtual std::string owner_uid() const = 0;
  virtual std::string agent_id() const = 0;           // LOCAL_AGENT_ID when none
  virtual std::string agent_instance_id() const = 0;  // local instance id when none
  virtual std::string base_url() const = 0;           // normalised; "" when none
  // Whether a device session token is held (its value never leaves the
  // backend), and its expiry in wall-clock seconds since the epoch (0: unknown).
  virtual bool has_device_session_token() const = 0;
  virtual double device_session_expires_at() const = 0;
  // Text of the last failed request; "" after a success or before any.
  virtual std::string last_error() const = 0;

  // Re-reads the persisted pairing and clears the revoked state.
  virtual void reload() = 0;
  // Asks the broker whether the pairing still stands; unforced, only when the
  // backend's own timer says so. May mark the pairing revoked.
  virtual void probe_pairing_status(bool force) = 0;

  virtual CloudFetch fetch_user_settings(const std::string& owner_uid) = 0;
  virtual bool upsert_user_settings(const std::string& owner_uid, const Json& settings) = 0;
  // rows: array of mounted-volume inventory rows; synced_at: ISO-8601 UTC.
  virtual bool sync_mounted_volumes(const std::string& owner_uid, const Json& rows,
                                    const std::string& synced_at) = 0;
  virtual CloudFetch fetch_private_drive(const std::string& owner_uid, const std::string& slug) = 0;
  virtual bool upsert_drive(const Json& record) = 0;
  virtual bool publish_catalog(const Json& record, const CatalogPayload& catalog) = 0;
  virtual bool touch_scan_metadata(const std::string& slug, const std::string& owner_uid,
                                   const CatalogPayload& catalog) = 0;
  virtual bool delete_drive(const std::string& slug, const std::optional<std::string>& owner_uid) = 0;
  // The next queued remote command, or nullopt (empty queue or failure; the
  // failure leaves last_error set).
  virtual std::optional<Json> claim_next_command(const std::optional<std::string>& command_type) = 0;
  // result, when given, is an object.
  virtual bool complete_command(const std::string& command_id, bool success,
                                const std::string& message, const std::optional<Json>& result) = 0;
};

class FirebaseBackend {
 public:
  virtual ~FirebaseBackend() = default;

  // Firestore and Cloud Storage are usable. Every operation does nothing (and
  // returns its failure value) while this is false.
  virtual bool enabled() const = 0;

  virtual CloudFetch fetch_user_settings(const std::string& owner_uid) = 0;
  virtual void upsert_user_settings(const std::string& owner_uid, const Json& settings) = 0;
  virtual bool sync_mounted_volumes(const std::string& owner_uid, const std::string& agent_id,
                                    const std::string& agent_label,
                                    const std::string& agent_instance_id, const Json& rows,
                                    const std::string& synced_at) = 0;
  virtual CloudFetch fetch_private_drive(const std::string& owner_uid, const std::string& slug) = 0;
  // Throws std::exception when the record lacks a field the cloud layout
  // requires; logs and swallows cloud failures.
  virtual void upsert_drive(const Json& record) = 0;
  // Logs its own failures. False when the catalog object or one of its
  // documents was not written; last_publish_error() then says why.
  virtual bool publish_catalog(const Json& record, const CatalogPayload& catalog) = 0;
  // Why the last publish_catalog failed; "" when it succeeded.
  virtual std::string last_publish_error() const = 0;
  virtual void touch_scan_metadata(const std::string& slug, const std::string& owner_uid,
                                   const CatalogPayload& catalog) = 0;
  virtual void delete_drive(const std::string& slug, const std::optional<std::string>& owner_uid) = 0;
};

}  // namespace lumora

// FirebaseSync: the backend that writes catalogs and drive metadata straight
// into Firestore and Cloud Storage with the service-account credentials.
//
// Layout (collection names are settings; defaults shown):
//   drive_catalogs/<slug>                                public catalog summary
//   users/<owner>/catalogs/<slug>                        private catalog record
//   users/<owner>/preferences/admin                      user settings
//   users/<owner>/agents/<agent id>                      agent document
//   users/<owner>/agents/<agent id>/mountedVolumes/<id>  one per volume
//   Storage object "<STORAGE_PREFIX>/<slug>.json"        gzip-encoded catalog
//
// Every write is a merge. Owner uids are normalised here; settings, mounted
// volumes and scan metadata are skipped for the unowned owners ("" and
// "local-admin"). The backend decides once, in its constructor, whether it
// is enabled; while it is not, every operation returns its failure value.
//
// Thread-safe: after construction the object holds only immutable state
// (the clients are themselves thread-safe) and the last publish error under
// its own lock, so operations may run concurrently from the scanner thread
// and request threads. Cloud failures
// are logged with details and reported only by the result; upsert_drive
// alone throws, for a record lacking a required field.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/cloud/backends.h"
#include "agent/cloud/firestore_client.h"
#include "agent/cloud/storage_client.h"
#include "agent/base/json.h"
#include "agent/base/settings.h"

namespace lumora {

// The Firebase web configuration for browser sign-in: apiKey, authDomain,
// projectId, appId, storageBucket, messagingSenderId (trimmed settings; ""
// when unset).
Json firebase_web_config(const Settings& settings);

// Mounted-volume document id: the volume name lower-cased, runs outside
// [a-z0-9._-] made "-", outer "-" stripped ("volume" when empty), cut to 60
// characters; "-"; the first 20 hex digits of SHA-1 of the lower-cased path.
std::string mounted_volume_document_id(const std::string& volume_name, const std::string& volume_path);

// Storage object name of a drive's catalog: STORAGE_PREFIX without trailing
// "/", then "/<slug>.json".
std::string catalog_object_path(const std::string& storage_prefix, const std::string& slug);

class FirebaseSync : public FirebaseBackend {
 public:
  // Microseconds since the Unix epoch; the time of publishing and "now".
  using Clock = std::function<int64_t()>;

  // Reads FIREBASE_STORAGE_BUCKET, initialises the Admin app and creates the
  // clients; logs why remote sync stays disabled when it does.
  explicit FirebaseSync(const Settings& settings, Clock clock = {});

  bool enabled() const override { return enabled_; }
  const std::string& storage_bucket_name() const { return storage_bucket_name_; }

  CloudFetch fetch_user_settings(const std::string& owner_uid) override;
  void upsert_user_settings(const std::string& owner_uid, const Json& settings) override;
  bool sync_mounted_volumes(const std::string& owner_uid, const std::string& agent_id,
                            const std::string& agent_label, const std::string& agent_instance_id,
                            const Json& rows, const std::string& synced_at) override;
  CloudFetch fetch_private_drive(const std::string& owner_uid, const std::string& slug) override;
  void upsert_drive(const Json& record) override;
  bool publish_catalog(const Json& record, const CatalogPayload& catalog) override;
  std::string last_publish_error() const override;
  void touch_scan_metadata(const std::string& slug, const std::string& owner_uid,
                           const CatalogPayload& catalog) override;
  void delete_drive(const std::string& slug, const std::optional<std::string>& owner_uid) override;

  // Document paths of the layout above.
  DocumentPath public_doc(const std::string& slug) const;
  DocumentPath private_doc(const std::string& owner, const std::string& slug) const;
  DocumentPath settings_doc(const std::string& owner) const;
  DocumentPath agent_doc(const std::string& owner, const std::string& agent_id) const;
  DocumentPath mounted_volumes_collection(const std::string& owner, const std::string& agent_id) const;

 private:
  std::string now_iso_text() const;
  std::string owner(const std::string& owner_uid) const;

  const Settings settings_;
  const Clock clock_;
  const std::string storage_bucket_name_;
  bool enabled_ = false;  // set once by the constructor
  std::optional<FirestoreClient> db_;
  std::optional<StorageClient> bucket_;
  mutable std::mutex error_mu_;
  std::string last_publish_error_;  // guarded by error_mu_
};

}  // namespace lumora

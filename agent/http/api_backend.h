// What the HTTP handlers ask of the rest of the agent, one interface per
// concern:
//   OwnerBackend      who the agent belongs to: the authentication layer and
//                     the session and linking routes (routes_session.cpp);
//   CloudLinkBackend  pairing, linking and the cloud's state: the session
//                     routes, and the drive routes' readiness check;
//   DriveBackend      drives, backups, scans and the scan interval
//                     (routes_drives.cpp) and the health answer's scan count;
//   VolumeBackend     the mounted-volume cache (routes_volumes.cpp);
//   CatalogBackend    the catalog index (routes_catalog.cpp);
//   VerifyBackend     the media hash lists of drives (routes_verify.cpp).
//   ChangeBackend     change records and copies across drives
//                     (routes_changes.cpp).
// Each route table sees only the interfaces it uses (ApiContext, routes.h).
// ApiBackend is all of them, for the implementations: the service's
// (agent_backend.cpp) forwards to CatalogAgent, the remote sync facade, the
// identity functions and the credential store; make_unavailable_backend
// (application.h) serves a process without a CatalogAgent.
// application_test.cpp drives the request path over its own recording
// FakeBackend.
//
// Every operation runs on the HTTP worker thread of its request and may
// block on what it forwards to (a scan, a cloud call), never on another
// request.
//
// Drive operations refuse by throwing AgentError (catalog_agent.h); the
// ownership and pairing operations by the exceptions documented below.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/base/json.h"
#include "agent/catalog/text_stream.h"
#include "agent/core/agent_error.h"
#include "agent/core/catalog_export.h"
#include "agent/core/catalog_search.h"
#include "agent/core/clip_search.h"
#include "agent/http/auth.h"

namespace lumora::http {

using Scope = std::optional<std::string>;

class OwnerBackend {
 public:
  virtual ~OwnerBackend() = default;
  virtual std::string current_owner_uid() = 0;
  // Throws std::exception when the owner file cannot be written.
  virtual OwnerOutcome ensure_owner(const std::string& uid, bool allow_reassign) = 0;
  virtual std::string normalize_owner_uid(const std::string& value) = 0;
  virtual int claim_legacy_drives(const std::string& owner) = 0;
  virtual std::string host_name() = 0;
};

class CloudLinkBackend {
 public:
  virtual ~CloudLinkBackend() = default;
  // ---- Pairing and linking ----
  virtual std::string normalize_base_url(const std::string& value) = 0;
  virtual std::string normalize_agent_instance_id(const std::string& value) = 0;
  // Throws std::invalid_argument with the operator's text.
  virtual std::pair<std::string, std::string> parse_pairing_key(const std::string& key) = 0;
  // Throws std::runtime_error with the operator's text.
  virtual Json claim_pairing(const std::string& base_url, const std::string& pairing_id,
                             const std::string& pairing_token, const std::string& label) = 0;
  virtual void clear_broker_auth() = 0;
  // Fields: ownerUid, agentId, agentInstanceId, brokerBaseUrl, deviceToken,
  // deviceSessionToken, deviceSessionExpiresAt.
  virtual void write_broker_auth(const Json& fields) = 0;

  // ---- Remote sync ----
  virtual void reload_remote_sync() = 0;
  virtual void probe_broker_pairing_now() = 0;
  virtual Json remote_sync_status() = 0;
  virtual Json retry_pending_cloud_publishes() = 0;
  virtual Json pending_publish_summary() = 0;
};

class DriveBackend {
 public:
  virtual ~DriveBackend() = default;
  virtual void note_interactive_event(const std::string& reason, double ttl_seconds) = 0;
  virtual Json list_drives(const Scope& scope) = 0;  // array of records
  virtual Json add_drive(const std::string& project_name, const std::string& volume_path,
                         bool include_hidden, const std::string& owner) = 0;
  // add_drive, and why its first scan stored nothing ("" when it stored
  // its catalog).
  struct CreatedDrive {
    Json drive;
    std::string first_scan_error;
  };
  virtual CreatedDrive create_drive(const std::string& project_name, const std::string& volume_path,
                                    bool include_hidden, const std::string& owner) {
    return {add_drive(project_name, volume_path, include_hidden, owner), ""};
  }
  virtual Json scan_drive(const std::string& slug, bool force_publish, const Scope& scope) = 0;
  virtual Json rename_drive(const std::string& slug, const std::string& name, const Scope& scope) = 0;
  virtual Json delete_drive(const std::string& slug, const Scope& scope) = 0;

  // ---- Backups ----
  virtual Json export_drive_backup(const std::string& slug, const Scope& scope) = 0;
  // The same document as JSON text, streamed (by default the value's text).
  virtual TextStream export_drive_backup_text(const std::string& slug, const Scope& scope) {
    return string_stream(export_drive_backup(slug, scope).dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  virtual Json import_drive_backup(const Json& backup, bool overwrite, const std::string& owner) = 0;
  // The same for a backup read without its catalog's tree, which comes as
  // checked JSON text (by default it is read into the backup here).
  virtual Json import_drive_backup(const Json& backup, bool overwrite, const std::string& owner,
                                   std::string_view tree_text) {
    Json whole = backup;
    whole["catalog"]["tree"] = parse_json(tree_text);
    return import_drive_backup(whole, overwrite, owner);
  }

  // ---- Running scans ----
  // {"scans": [...]}: the running scans the scope may see.
  virtual Json list_scans(const Scope& scope) = 0;
  // Asks the running scans of a drive to stop: "cancelled", "notRunning" or
  // "storing" (too late: the scan is storing its catalog).
  virtual std::string cancel_scan(const std::string& slug, const Scope& scope) = 0;
  // All running scans, whoever owns them (the health answer's count).
  virtual size_t running_scan_count() = 0;

  // ---- Scan interval ----
  virtual Json get_scan_settings() = 0;
  virtual Json update_scan_interval_minutes(long long minutes, const Scope& scope) = 0;
};

class VolumeBackend {
 public:
  virtual ~VolumeBackend() = default;
  // Replaces the cache with a reported list; runs the mount-status pass when
  // it changed. Returns the cache summary.
  virtual Json update_mounted_volume_cache(const Json& volumes, const std::string& source,
                                           const std::string& reason) = 0;
  virtual Json refresh_mounted_volume_cache_from_system(const std::string& reason,
                                                        bool sync_after_refresh) = 0;
  virtual Json mounted_volumes_snapshot() = 0;
};

// The catalog index (catalog_search.h). Both throw AgentError for an
// unknown or foreign drive, CatalogLookupError when the index cannot answer.
class CatalogBackend {
 public:
  virtual ~CatalogBackend() = default;
  virtual Json search_catalogs(const CatalogSearchRequest& request, const Scope& scope) = 0;
  virtual Json drive_tree(const CatalogTreeRequest& request, const Scope& scope) = 0;

  // ---- Exports (catalog_export.h) ----
  // Throw as the searches do; by default there is nothing to export from.
  virtual ExportText export_drive_files_csv(const std::string& slug, const Scope& scope) {
    (void)slug, (void)scope;
    throw CatalogLookupError(503, "Exports are not available.");
  }
  virtual ExportText export_search_csv(const CatalogSearchRequest& request, const Scope& scope) {
    (void)request, (void)scope;
    throw CatalogLookupError(503, "Exports are not available.");
  }
  virtual DriveReportData drive_report(const std::string& slug, const Scope& scope, int depth) {
    (void)slug, (void)scope, (void)depth;
    throw CatalogLookupError(503, "Exports are not available.");
  }
};

// Change records and copies (change_queries.h): AgentError for an unknown
// or foreign drive, CatalogLookupError for an unknown record or project or
// an index not ready. A backend without them answers 503.
class ChangeBackend {
 public:
  virtual ~ChangeBackend() = default;
  virtual Json drive_changes(const std::string& slug, size_t offset, size_t limit, const Scope& scope) {
    (void)slug, (void)offset, (void)limit, (void)scope;
    throw CatalogLookupError(503, "Change records are not available.");
  }
  virtual Json drive_change_entries(const std::string& slug, const std::string& id, size_t offset, size_t limit,
                                    const std::optional<std::string>& kind, const Scope& scope) {
    (void)slug, (void)id, (void)offset, (void)limit, (void)kind, (void)scope;
    throw CatalogLookupError(503, "Change records are not available.");
  }
  virtual Json drive_copies(const std::string& slug, bool only_single, size_t offset, size_t limit,
                            const Scope& scope) {
    (void)slug, (void)only_single, (void)offset, (void)limit, (void)scope;
    throw CatalogLookupError(503, "Copies are not available.");
  }
  virtual Json copies_summary(const std::optional<std::string>& project, const Scope& scope) {
    (void)project, (void)scope;
    throw CatalogLookupError(503, "Copies are not available.");
  }
  virtual Json latest_changes(const Scope& scope) {
    (void)scope;
    throw CatalogLookupError(503, "Change records are not available.");
  }
  virtual Json acknowledge_change(const std::string& slug, const std::string& id, const Scope& scope) {
    (void)slug, (void)id, (void)scope;
    throw CatalogLookupError(503, "Change records are not available.");
  }
};

// Verifying a drive's media hash lists (drive_verifier.h). Each throws
// AgentError for an unknown or foreign drive and the refusals of its
// operation; without a verifier (the defaults) every one refuses.
class VerifyBackend {
 public:
  virtual ~VerifyBackend() = default;
  struct VerifyOptions {
    std::string path;  // one managed folder; "" for all (for a seal: the drive's root)
    bool seal = false;
    bool write_to_drive = false;
    std::vector<std::string> hash_formats;  // for a seal; empty: xxh64
  };
  // Starts the verify and returns once it runs.
  virtual void start_verify(const std::string&, const VerifyOptions&, const Scope&) { refuse(); }
  // Whether a running verify was asked to stop.
  virtual bool cancel_verify(const std::string&, const Scope&) { refuse(); }
  // {"folders": [...], "verifying"}.
  virtual Json drive_verification(const std::string&, const Scope&) { refuse(); }

 private:
  [[noreturn]] static void refuse() {
    throw AgentError(AgentErrorKind::OperationFailed, "Verifying drives is not available in this process.");
  }
};

// The drives' clips (clip_search.h). Each throws AgentError for an unknown
// or foreign drive.
class ClipBackend {
 public:
  virtual ~ClipBackend() = default;
  virtual Json drive_clips(const std::string& slug, const std::string& folder, size_t offset, size_t limit,
                           const Scope& scope) = 0;
  virtual Json drive_clip_summary(const std::string& slug, const std::string& folder, const Scope& scope) = 0;
  virtual Json search_clips(const ClipSearchRequest& request, const Scope& scope) = 0;
};

class ApiBackend : public OwnerBackend,
                   public CloudLinkBackend,
                   public DriveBackend,
                   public VolumeBackend,
                   public CatalogBackend,
                   public ClipBackend,

                   public VerifyBackend,
                   public ChangeBackend {};

}  // namespace lumora::http

/*
 * Connects the HTTP layer's ApiBackend interface to the running agent. A request enters through a
 * virtual method, which passes it to the agent, its sync, the credential store or a free query
 * function, and the result goes back the same way. The work done here is translation: argument
 * order, optional values, enum outcomes turned into words, and an ownership refusal turned into a
 * result. Other exceptions pass through to the caller. The adapter takes no lock of its own, so
 * concurrent requests depend on the objects behind it.
 */
#include "agent/http/agent_backend.h"

#include "agent/cloud/agent_identity.h"
#include "agent/cloud/credential_store.h"
#include "agent/core/catalog_agent.h"
#include "agent/core/change_queries.h"
#include "agent/base/fs.h"
#include "agent/base/process.h"
#include "agent/base/settings.h"

namespace lumora::http {

namespace {

// Folders a drive report lists at most (about forty pages).
constexpr size_t kReportMaxFolders = 2000;

class AgentBackend : public ApiBackend {
 public:
  AgentBackend(const Settings& settings, CatalogAgent& agent)
      : settings_(settings), agent_(agent), credentials_(settings) {}

  std::string current_owner_uid() override { return current_agent_owner_uid(settings_); }

  // A refused owner is an ordinary answer here, not an error: the exception's text is carried in
  // the outcome. The throw happens before `changed` is assigned, so that field keeps its default
  // on a refusal. Any other exception still leaves the method.
  OwnerOutcome ensure_owner(const std::string& uid, bool allow_reassign) override {
    OwnerOutcome outcome;
    try {
      outcome.changed = ensure_agent_owner_for_uid(settings_, uid, allow_reassign).second;
    } catch (const OwnerPermissionError& e) {
      outcome.refused = true;
      outcome.refusal_text = e.what();
    }
    return outcome;
  }

  std::string normalize_owner_uid(const std::string& value) override {
    return lumora::normalize_owner_uid(value, settings_);
  }
  int claim_legacy_drives(const std::string& owner) override { return agent_.claim_legacy_drives(owner); }
  // The `lumora::` is needed: inside the class the plain name finds this member, which would call
  // itself without end. The other forwarders that share a name with a free function qualify it for
  // the same reason.
  std::string host_name() override { return lumora::host_name(); }

  std::string normalize_base_url(const std::string& value) override { return lumora::normalize_base_url(value); }
  std::string normalize_agent_instance_id(const std::string& value) override {
    return lumora::normalize_agent_instance_id(value);
  }
  std::pair<std::string, std::string> parse_pairing_key(const std::string& key) override {
    return lumora::parse_pairing_key(key);
  }
  Json claim_pairing(const std::string& base_url, const std::string& pairing_id,
                     const std::string& pairing_token, const std::string& label) override {
    return claim_pairing_with_broker(settings_, base_url, pairing_id, pairing_token, label);
  }
  void clear_broker_auth() override { credentials_.clear_persisted_broker_auth(); }
  // Writes through the credential store only. Neither this nor clear_broker_auth touches the
  // agent's sync; reload_remote_sync is a separate call.
  void write_broker_auth(const Json& fields) override { credentials_.write_persisted_broker_auth(fields); }

  void reload_remote_sync() override { agent_.sync().reload(); }
  void probe_broker_pairing_now() override { agent_.sync().probe_broker_pairing(true); }
  Json remote_sync_status() override { return agent_.sync().status(); }
  Json retry_pending_cloud_publishes() override { return agent_.retry_pending_cloud_publishes(false); }
  Json pending_publish_summary() override { return agent_.pending_publish_summary(); }

  void note_interactive_event(const std::string& reason, double ttl_seconds) override {
    agent_.note_interactive_event(reason, ttl_seconds);
  }
  // Starts from an array so that no drives gives [] and not null. The records are moved out, which
  // relies on the agent's list belonging to this call.
  Json list_drives(const Scope& scope) override {
    Json drives = Json::array();
    for (Json& record : agent_.list_drives(scope)) drives.push_back(std::move(record));
    return drives;
  }
  Json add_drive(const std::string& project_name, const std::string& volume_path, bool include_hidden,
                 const std::string& owner) override {
    return agent_.add_drive(project_name, volume_path, include_hidden, owner);
  }
  // Differs from add_drive in passing the address of `first_scan_error`, which lets the agent
  // report on the first scan beside the drive record it returns.
  CreatedDrive create_drive(const std::string& project_name, const std::string& volume_path,
                            bool include_hidden, const std::string& owner) override {
    CreatedDrive created;
    created.drive = agent_.add_drive(project_name, volume_path, include_hidden, owner,
                                     &created.first_scan_error);
    return created;
  }
  Json export_drive_backup(const std::string& slug, const Scope& scope) override {
    return agent_.export_drive_backup(slug, scope);
  }
  TextStream export_drive_backup_text(const std::string& slug, const Scope& scope) override {
    // The destructor runs on a return and on a throw alike. It runs after the agent's call has
    // released its own locals and after the returned stream is built, so the memory used on the
    // way is already free by then.
    struct ReturnMemory {  // the stored catalog read to check it
      ~ReturnMemory() { return_free_memory(); }
    } return_memory;
    return agent_.export_drive_backup_text(slug, scope);
  }
  Json import_drive_backup(const Json& backup, bool overwrite, const std::string& owner) override {
    struct ReturnMemory {  // the backup's values
      ~ReturnMemory() { return_free_memory(); }
    } return_memory;
    return agent_.import_drive_backup(backup, overwrite, owner);
  }
  // `tree_text` is a view: the caller must keep its characters alive until the call returns.
  Json import_drive_backup(const Json& backup, bool overwrite, const std::string& owner,
                           std::string_view tree_text) override {
    struct ReturnMemory {  // the compressed catalog
      ~ReturnMemory() { return_free_memory(); }
    } return_memory;
    return agent_.import_drive_backup(backup, overwrite, owner, tree_text);
  }
  // The agent takes two flags, with the scope between them: the fixed `silent_offline` comes first
  // and `force_publish` last. Both are bool, so exchanging them would still compile.
  Json scan_drive(const std::string& slug, bool force_publish, const Scope& scope) override {
    return agent_.scan_drive(slug, /*silent_offline=*/true, scope, force_publish);
  }
  Json rename_drive(const std::string& slug, const std::string& name, const Scope& scope) override {
    return agent_.update_drive_project_name(slug, name, scope);
  }
  Json delete_drive(const std::string& slug, const Scope& scope) override {
    return agent_.delete_drive(slug, scope);
  }
  Json list_scans(const Scope& scope) override { return agent_.list_scans(scope); }
  std::string cancel_scan(const std::string& slug, const Scope& scope) override {
    // There is no default label, so a compiler that checks enum switches can point out an outcome
    // added later. Until it gets a case, such an outcome would be answered as "notRunning".
    switch (agent_.cancel_scan(slug, scope)) {
      case ScanRegistry::CancelOutcome::Cancelled: return "cancelled";
      case ScanRegistry::CancelOutcome::Storing: return "storing";
      case ScanRegistry::CancelOutcome::NotRunning: break;
    }
    return "notRunning";
  }
  size_t running_scan_count() override { return agent_.running_scan_count(); }

  // Nothing is returned, so a request the agent refuses can reach the caller only as an exception.
  void start_verify(const std::string& slug, const VerifyOptions& options, const Scope& scope) override {
    VerifyRequest request;
    request.only = options.path;
    request.seal = options.seal;
    request.write_to_drive = options.write_to_drive;
    // An empty list keeps the formats a new VerifyRequest starts with. A list with names replaces
    // them: the set is cleared first, so two known names give exactly those two and not the
    // defaults plus two. A name that does not parse adds nothing.
    if (!options.hash_formats.empty()) {
      request.formats = {};
      for (const auto& name : options.hash_formats)
        if (auto format = mhl::parse_hash_format(name)) request.formats.add(*format);
    }
    agent_.start_verify(slug, request, scope);
  }
  bool cancel_verify(const std::string& slug, const Scope& scope) override { return agent_.cancel_verify(slug, scope); }
  Json drive_verification(const std::string& slug, const Scope& scope) override {
    return agent_.drive_verification(slug, scope);
  }
  Json get_scan_settings() override { return agent_.get_scan_settings(); }
  // The agent's method takes a JSON value, so the number is wrapped; no range is applied here.
  Json update_scan_interval_minutes(long long minutes, const Scope& scope) override {
    return agent_.update_scan_interval_minutes(Json(minutes), scope);
  }

  Json update_mounted_volume_cache(const Json& volumes, const std::string& source,
                                   const std::string& reason) override {
    return agent_.update_mounted_volume_cache(volumes, source, reason);
  }
  Json refresh_mounted_volume_cache_from_system(const std::string& reason, bool sync_after_refresh) override {
    return agent_.refresh_mounted_volume_cache_from_system(reason, sync_after_refresh);
  }
  Json mounted_volumes_snapshot() override {
    return agent_.mounted_volumes_snapshot();
  }

  Json search_catalogs(const CatalogSearchRequest& request, const Scope& scope) override {
    return search_drive_catalogs(agent_, request, scope);
  }
  Json drive_tree(const CatalogTreeRequest& request, const Scope& scope) override {
    // The tree must be complete first, because add_clip_media changes it in place. If browsing
    // throws, the clip step does not run.
    Json tree = browse_drive_catalog(agent_, request, scope);
    add_clip_media(agent_, tree);
    return tree;
  }
  Json drive_clips(const std::string& slug, const std::string& folder, size_t offset, size_t limit,
                   const Scope& scope) override {
    return list_drive_clips(agent_, slug, folder, offset, limit, scope);
  }
  Json drive_clip_summary(const std::string& slug, const std::string& folder, const Scope& scope) override {
    return summarize_drive_clips(agent_, slug, folder, scope);
  }
  Json search_clips(const ClipSearchRequest& request, const Scope& scope) override {
    return search_drive_clips(agent_, request, scope);
  }
  // The scope moves ahead of the paging values. `offset` and `limit` have the same type, so the
  // compiler would not notice them swapped; keep their order when changing either signature.
  Json drive_changes(const std::string& slug, size_t offset, size_t limit, const Scope& scope) override {
    return drive_changes_json(agent_, slug, scope, offset, limit);
  }
  Json drive_change_entries(const std::string& slug, const std::string& id, size_t offset, size_t limit,
                            const std::optional<std::string>& kind, const Scope& scope) override {
    // An absent kind and one that parse_change_kind answers with nullopt look the same from here
    // on. A caller that wants to refuse an unknown kind has to do so before this call.
    return drive_change_entries_json(agent_, slug, id, scope, offset, limit,
                                     kind ? parse_change_kind(*kind) : std::nullopt);
  }
  // The flag and the two sizes convert to one another silently, so a wrong order in this call
  // would compile and page wrongly.
  Json drive_copies(const std::string& slug, bool only_single, size_t offset, size_t limit,
                    const Scope& scope) override {
    return drive_copies_json(agent_, slug, scope, only_single, offset, limit);
  }
  Json copies_summary(const std::optional<std::string>& project, const Scope& scope) override {
    return project_copies_summary_json(agent_, project, scope);
  }
  Json latest_changes(const Scope& scope) override { return latest_changes_json(agent_, scope); }
  Json acknowledge_change(const std::string& slug, const std::string& id, const Scope& scope) override {
    return acknowledge_change_json(agent_, slug, id, scope);
  }
  ExportText export_drive_files_csv(const std::string& slug, const Scope& scope) override {
    return drive_files_csv(agent_, slug, scope);
  }
  ExportText export_search_csv(const CatalogSearchRequest& request, const Scope& scope) override {
    return search_matches_csv(agent_, request, scope);
  }
  // The folder limit is fixed here and is not a parameter of the interface, so a request can
  // choose the depth but cannot raise the limit.
  DriveReportData drive_report(const std::string& slug, const Scope& scope, int depth) override {
    return drive_report_data(agent_, slug, scope, depth, kReportMaxFolders);
  }

 private:
  // Both are borrowed, not owned: the settings and the agent must outlive this backend.
  const Settings& settings_;
  CatalogAgent& agent_;
  CredentialStore credentials_;
};

}  // namespace

// The class is local to this file, so this is the way to get one. The caller owns the result and
// must destroy it before the agent and the settings it was given.
std::unique_ptr<ApiBackend> make_agent_backend(const Settings& settings, CatalogAgent& agent) {
  return std::make_unique<AgentBackend>(settings, agent);
}

}  // namespace lumora::http

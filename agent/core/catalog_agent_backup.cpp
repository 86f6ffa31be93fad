// CatalogAgent: drive backup export and import over the registry, the local
// store and the cloud (the document rules live in drive_backup.h).
#include "agent/catalog/catalog_payload.h"
#include "agent/catalog/document.h"
#include "agent/catalog/local_store.h"
#include "agent/catalog/text_stream.h"
#include "agent/core/catalog_agent.h"
#include "agent/core/drive_backup.h"
#include "agent/core/verification_store.h"
#include "agent/base/json.h"
#include "agent/base/log.h"
#include "agent/base/text.h"
#include "agent/base/time.h"

namespace lumora {

namespace {

// The drive's verification document as a backup carries it.
std::optional<Json> backup_verification(const std::string& catalog_dir, const std::string& slug) {
  std::optional<DriveVerification> doc = read_verification_document(catalog_dir, slug);
  // A drive without a verification document stays nullopt here, which keeps "none stored" distinct
  // from an empty document when the backup is put together.
  if (!doc) return std::nullopt;
  return verification_document_to_json(*doc);
}

}  // namespace

// The agent's side of an import; every registry step takes _lock for
// itself, cloud and file work runs without it.
class CatalogAgent::BackupHost final : public DriveBackupHost {
 public:
  explicit BackupHost(CatalogAgent& agent) : a_(agent) {}

  bool cloud_enabled() override { return a_.sync().enabled(); }
  std::optional<Json> find_drive(const std::string& slug) override { return a_.get_drive(slug); }
  CloudFetch fetch_private_drive(const std::string& owner_uid, const std::string& slug) override {
    return a_.sync().fetch_private_drive(owner_uid, slug);
  }
  bool remove_drive_if_owned_by(const std::string& slug, const std::string& owner_uid) override {
    return a_.registry_._remove_drive_record(slug, owner_uid);
  }
  // The file goes first and the agent is told afterwards, so whatever reacts to the change finds
  // the catalog already gone.
  void delete_local_catalog(const std::string& slug) override {
    delete_local_catalog_payload(a_.settings().catalog_dir(), slug);
    a_._stored_catalog_changed(slug);
  }
  void store_drive_checked(
      const std::string& slug, const Json& record,
      const std::function<void(const std::optional<Json>& existing)>& check) override {
    a_.registry_._store_drive_checked(slug, record, check);
  }
  bool drive_is_accessible(const Json& record, const std::string& owner_uid) override {
    return a_.registry_._drive_is_accessible(record, owner_uid);
  }
  void write_local_catalog(const std::string& slug, const CatalogPayload& catalog) override {
    // The catalog must hold its compressed form, since the result is dereferenced unchecked. The
    // same bytes feed both the fingerprint and the file, so the change entry describes exactly
    // what is written.
    const std::string& bytes = *catalog.compressed_bytes();
    // This has to come before the write, which replaces the catalog it is meant to keep. When it
    // returns false there is no pending change entry, so both abandon and record are skipped
    // below.
    const bool kept = a_.changes_->keep_previous(slug, kChangeKindImport, stored_catalog_fingerprint(bytes), now_iso());
    try {
      write_local_catalog_compressed(a_.settings().catalog_dir(), slug, bytes);
    } catch (...) {
      // The new catalog did not get stored, so the entry opened by keep_previous is dropped. The
      // rethrow hands the original error to the import.
      if (kept) a_.changes_->abandon(slug);
      throw;
    }
    // Reached only after a successful write. The agent learns of the new file before the change is
    // recorded.
    a_._stored_catalog_changed(slug);
    if (kept) a_.changes_->record(slug);
  }
  bool publish_catalog(const Json& record, const CatalogPayload& catalog) override {
    return a_.sync().publish_catalog(record, catalog);
  }
  std::string publish_error_detail() override { return a_.sync().publish_error_detail(); }
  void set_publish_state(const std::string& slug, bool pending, const std::string& publish_time,
                         const std::string& error) override {
    a_._set_drive_publish_state(slug, pending, publish_time, error);
  }
  void upsert_drive(const Json& record) override { a_.sync().upsert_drive(record); }

 private:
  // Not owned. import_drive_backup builds the host on its stack from its own agent, so the agent
  // outlives it.
  CatalogAgent& a_;
};

Json CatalogAgent::export_drive_backup(const std::string& slug, const OwnerScope& owner_scope) {
  std::optional<Json> record = get_drive(slug);
  // The lookup comes before the access check: an unknown slug gives NotFound, a known drive
  // outside the caller's scope gives Forbidden.
  if (!record) throw AgentError(AgentErrorKind::NotFound, slug);
  if (!registry_._drive_is_accessible(*record, owner_scope)) throw AgentError(AgentErrorKind::Forbidden, slug);
  // The catalog, clips and verification files are looked up by the slug inside the record, not by
  // the one the caller passed.
  const std::string stored_slug = text_field(*record, "slug");
  return make_drive_backup(*record, read_local_catalog_payload(settings_.catalog_dir(), stored_slug),
                           now_iso(), clips_for_backup(settings_.catalog_dir(), stored_slug),
                           backup_verification(settings_.catalog_dir(), stored_slug));
}

// Gives the same document as export_drive_backup, but as text, with the stored catalog streamed in
// rather than built as one Json value. It falls back to the value route when the compressed
// catalog is absent, unreadable or not an object.
TextStream CatalogAgent::export_drive_backup_text(const std::string& slug,
                                                  const OwnerScope& owner_scope) {
  std::optional<Json> record = get_drive(slug);
  if (!record) throw AgentError(AgentErrorKind::NotFound, slug);
  if (!registry_._drive_is_accessible(*record, owner_scope)) throw AgentError(AgentErrorKind::Forbidden, slug);
  // Indent -1 dumps without whitespace, which the "null}" check below relies on. The replace
  // handler turns invalid UTF-8 into U+FFFD where the default would throw.
  const auto text = [](const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); };
  const std::string stored_slug = text_field(*record, "slug");
  std::optional<TextStream> catalog;
  if (std::optional<std::string> gz = read_local_catalog_compressed(settings_.catalog_dir(), stored_slug)) {
    try {
      const CatalogPayload stored = CatalogPayload::from_compressed(std::move(*gz));
      if (stored.summary().is_object()) catalog = stored.compact_json_stream();
    } catch (const std::exception&) {
      // Unreadable: the value route below logs it and tries the legacy file.
    }
  }
  // The fallback repeats the lookup and the access check, so a drive removed in between still ends
  // in NotFound.
  if (!catalog) return string_stream(text(export_drive_backup(slug, owner_scope)));
  // The catalog is the document's last member: its text goes where the
  // head's null stands.
  std::string head = text(make_drive_backup(*record, std::nullopt, now_iso(),
                                            clips_for_backup(settings_.catalog_dir(), stored_slug),
                                            backup_verification(settings_.catalog_dir(), stored_slug)));
  const std::string null_end = "null}";
  // The size test comes first because the subtraction is unsigned and would wrap on a shorter
  // head. The comparison catches a change in member order, which would otherwise splice the
  // catalog into the wrong place.
  if (head.size() < null_end.size() || head.compare(head.size() - null_end.size(), null_end.size(), null_end) != 0)
    throw std::logic_error("backup document does not end with its catalog");
  // Cuts the five characters of "null}". A head ending in "catalog":null} then ends in "catalog":
  // and is followed by the catalog text and the closing brace.
  head.resize(head.size() - null_end.size());
  return framed_stream(std::move(head), std::move(*catalog), "}");
}

Json CatalogAgent::import_drive_backup(const Json& backup, bool overwrite_existing,
                                       const OwnerScope& owner,
                                       std::optional<std::string_view> tree_text) {
  // The time is taken once, so the whole import works with a single timestamp.
  BackupRestoreContext ctx{settings_, now_iso(), owner,
                           [this](const std::string& p) { return registry_._drive_path_is_mounted(p); }};
  BackupHost host(*this);
  std::optional<ClipsDocument> clips = clips_from_backup(backup);  // refused before anything changes
  // If this throws, neither the verification document nor the clips are written. Both need the
  // slug of the record it returns.
  Json stored = run_drive_backup_import(backup, overwrite_existing, ctx, host, tree_text);
  // The verification document comes along when the backup holds one.
  if (auto it = backup.find("verification"); it != backup.end() && it->is_object())
    write_verification_document(settings_.catalog_dir(), text_field(stored, "slug"),
                                verification_document_from_json(*it));
  if (clips) {
    // The clips go under the slug the drive was stored with, whatever slug the backup's clips
    // carried.
    clips->slug = text_field(stored, "slug");
    try {
      write_clips_document(settings_.catalog_dir(), *clips);
    } catch (const std::exception& e) {
      log_error_details(strfmt("Failed writing the imported clips of %s; the next scan makes them again.",
                               clips->slug.c_str()), e);
    }
  }
  // A failed clips write does not reach the caller: the drive is already imported by then, so its
  // record is still returned.
  return stored;
}

}  // namespace lumora

// The change history of each drive: one record per scan that changed the
// drive's content, made by comparing the previous stored catalog with the
// new one (catalog_diff.h).
//
// Files, in "changes/<slug>/" of the state directory (change_history_dir()),
// each replaced atomically and apart from everything else the agent keeps,
// so a lost or damaged history loses nothing but itself:
//
//   history.json       {"records": [...]}, newest first, at most
//                      `max_records` (older records and their entries are
//                      dropped)
//   <id>.entries.gz    the entries of record <id>: gzip of one JSON object
//                      per line, {"path","change","type","sizeBefore",
//                      "sizeAfter"} (sizes null where absent), in the walk's
//                      order
//   previous.json.gz   the drive's previous stored catalog, kept (a hard
//                      link when the folders share a file system) from
//                      before the new catalog is put in place until its
//                      record is made
//   pending.json       the marker of a record still to be made:
//                      {"kind","scannedAt","newFingerprint",
//                      "previousFingerprint"} (fingerprints of the stored
//                      bytes, stored_catalog_fingerprint(); the previous one
//                      null when the drive had no catalog)
//
// A record: {"id","scannedAt","kind","added","removed","changed",
// "totalsBefore","totalsAfter"}, each count {"files","folders","bytes"}
// (catalog_diff.h), kind "scan", "firstCatalogue", "import" or
// "legacyConversion". A record without a previous catalog (a first
// catalogue, an import of a drive that had none) has its totals as "added"
// and no entries: the catalog itself lists them. A record
// that could not be made says "missing": true, with counts of 0.
//
// The scan's side, in this order: keep_previous() before the new catalog is
// renamed into place, then make_record() (off the scan's answer path), or
// abandon() when the catalog did not go in place. After a process died
// between the two, recover() at the next start makes the record when the
// stored catalog is the one the marker names, drops the marker when the
// catalog was never replaced, and records the change as missing otherwise:
// a record never compares the wrong catalogs.
//
// Threads: any. Calls for one drive that write are serialised by a lock of
// that drive (held across a comparison, never across anything else);
// readers take no lock and see the last complete files.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/base/json.h"
#include "agent/catalog/catalog_diff.h"

namespace lumora {

inline constexpr size_t kDefaultChangeHistoryRecords = 100;

// "changes" in the state directory.
std::string change_history_dir(const std::string& state_dir);

// The record kinds.
inline constexpr std::string_view kChangeKindScan = "scan";
inline constexpr std::string_view kChangeKindFirstCatalogue = "firstCatalogue";
inline constexpr std::string_view kChangeKindImport = "import";
inline constexpr std::string_view kChangeKindLegacyConversion = "legacyConversion";
bool is_change_record_kind(std::string_view kind);

class ChangeHistory {
 public:
  // `dir`: change_history_dir(); `catalog_dir`: the local catalog store.
  ChangeHistory(std::string dir, std::string catalog_dir,
                size_t max_records = kDefaultChangeHistoryRecords);

  // Before the new catalog of `slug` (whose stored bytes have the
  // fingerprint `new_fingerprint`) is put in place: keeps the current
  // stored catalog aside and writes the marker. A marker left by an earlier
  // scan is resolved first (its record made when its catalog is in place).
  // `kind` is "scan", "import" or "legacyConversion" (a scan without a
  // previous catalog is recorded as "firstCatalogue"). Throws
  // std::system_error when the marker or the kept copy cannot be written
  // (nothing is left behind; the scan may go on without a record) and
  // std::invalid_argument for an unknown kind or unsafe slug.
  void keep_previous(const std::string& slug, std::string_view kind,
                     const std::string& new_fingerprint, const std::string& scanned_at);

  // After the new catalog is in place: makes the record, stores it, and
  // drops the kept catalog and the marker. Returns the record; nullopt when
  // there was no marker or nothing changed (no record then). A comparison
  // that fails is logged and stored as a missing record. Cancelled, the
  // marker stays for recover(). Never throws but CatalogDiffCancelled.
  std::optional<Json> make_record(const std::string& slug, const std::atomic<bool>* cancel = nullptr);

  // The new catalog did not go in place: drops the kept catalog and marker.
  void abandon(const std::string& slug);

  // At start: resolves the marker of every drive (see above). Returns the
  // records made (missing ones included). Never throws.
  std::vector<Json> recover();

  struct RecordPage {
    std::vector<Json> records;  // newest first
    size_t total = 0;
  };
  RecordPage records(const std::string& slug, size_t offset, size_t limit) const;
  std::optional<Json> record(const std::string& slug, const std::string& id) const;

  struct EntryPage {
    std::vector<Json> entries;
    int64_t total = 0;  // of the kind asked for, or all
  };
  // nullopt for an unknown record. Reads the entries file as a stream up to
  // the page's end. Throws std::runtime_error when the record's entries are
  // unavailable (file lost or damaged).
  std::optional<EntryPage> entries(const std::string& slug, const std::string& id, size_t offset,
                                   size_t limit, std::optional<ChangeKind> kind = std::nullopt) const;

  // Removes the drive's history. Never throws.
  void remove_drive(const std::string& slug);

 private:
  std::shared_ptr<std::mutex> lock_of(const std::string& slug);
  std::string drive_dir(const std::string& slug) const;
  // Lock of the drive held.
  std::optional<Json> resolve_marker(const std::string& slug, bool at_start,
                                     const std::atomic<bool>* cancel);
  Json build_record(const std::string& slug, const Json& marker, const std::string& id,
                    const std::atomic<bool>* cancel, bool& empty);
  void store_record(const std::string& slug, const Json& record);
  void drop_pending(const std::string& slug);
  std::vector<Json> load_records(const std::string& slug) const;

  std::string dir_;
  std::string catalog_dir_;
  size_t max_records_;
  std::mutex locks_mu_;
  std::map<std::string, std::shared_ptr<std::mutex>> locks_;  // guarded by locks_mu_
};

}  // namespace lumora

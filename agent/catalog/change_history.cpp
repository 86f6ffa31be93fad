/*
 * Records, drive by drive, what a newly stored catalog changed against the one before it. The work
 * has two halves around the replacement of the catalog: keep_previous saves the old catalog and a
 * marker holding both fingerprints, then make_record compares the two catalogs, stores the result
 * and drops the marker. A marker left behind by a stopped process is settled by recover or by the
 * next keep_previous, through the same resolve_marker. Public methods that change a drive's files
 * hold that drive's mutex, which the private helpers count on, while the paging methods read
 * without it.
 */
#include "agent/catalog/change_history.h"

#include <dirent.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <istream>
#include <random>
#include <set>
#include <system_error>

#include "agent/base/fs.h"
#include "agent/base/log.h"
#include "agent/base/text.h"
#include "agent/base/time.h"
#include "agent/catalog/document.h"
#include "agent/base/gzip_stream.h"
#include "agent/catalog/json_stream.h"
#include "agent/catalog/local_store.h"

namespace lumora {

namespace {

constexpr const char* kHistoryFile = "history.json";
constexpr const char* kPendingFile = "pending.json";
constexpr const char* kPreviousFile = "previous.json.gz";
// Follows a record's id to make a file name, such as 0123456789abcdef.entries.gz; store_record
// cuts it off again to find the id.
constexpr std::string_view kEntriesSuffix = ".entries.gz";

// The generator is shared by all threads, hence the mutex. The zero-padded format gives exactly
// the 16 lowercase hex digits that is_record_id demands, and the buffer has one more byte for the
// terminator.
std::string new_record_id() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mu);
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(rng()));
  return buf;
}

// Ids become parts of file names, so this strict form also keeps slashes and dots out of the paths
// built from them.
bool is_record_id(std::string_view id) {
  return id.size() == 16 && id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

Json counts_json(int64_t files, int64_t folders, int64_t bytes) {
  Json j = Json::object();
  j["files"] = files;
  j["folders"] = folders;
  j["bytes"] = bytes;
  return j;
}
Json counts_json(const ChangeCounts& c) { return counts_json(c.files, c.folders, c.bytes); }
Json counts_json(const CatalogTotals& t) { return counts_json(t.files, t.folders, t.bytes); }

Json record_json(const std::string& id, const std::string& scanned_at, std::string_view kind,
                 const CatalogDiff& diff, bool missing) {
  Json r = Json::object();
  r["id"] = id;
  r["scannedAt"] = scanned_at;
  r["kind"] = kind;
  // Written only when true; has_stored_entries reads an absent member as false.
  if (missing) r["missing"] = true;
  r["added"] = counts_json(diff.added);
  r["removed"] = counts_json(diff.removed);
  r["changed"] = counts_json(diff.changed);
  r["totalsBefore"] = counts_json(diff.before);
  r["totalsAfter"] = counts_json(diff.after);
  return r;
}

// write() may take fewer bytes than it was given, so the loop moves on by what was taken. A call
// interrupted by a signal before writing anything is repeated.
void write_fully(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "cannot write change entries");
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// gzip (deflate level 6) into an open file, a piece at a time.
class GzipFileSink final : public ByteSink {
 public:
  explicit GzipFileSink(int fd) : fd_(fd), out_(1 << 16) {
    // 15 is the largest deflate window, and adding 16 makes zlib write a gzip header and trailer
    // instead of its own.
    if (deflateInit2(&z_, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw std::runtime_error("cannot start compressing change entries");
    }
  }
  ~GzipFileSink() override { deflateEnd(&z_); }
  GzipFileSink(const GzipFileSink&) = delete;
  GzipFileSink& operator=(const GzipFileSink&) = delete;

  void write(const char* data, size_t size) override { run(data, size, Z_NO_FLUSH); }
  // Must be called after the last write: the destructor only frees zlib's state, so without this
  // call the file lacks its last data and the gzip trailer.
  void finish() { run(nullptr, 0, Z_FINISH); }

 private:
  void run(const char* data, size_t size, int flush) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z_.avail_in = static_cast<uInt>(size);
    for (;;) {
      z_.next_out = reinterpret_cast<Bytef*>(out_.data());
      z_.avail_out = static_cast<uInt>(out_.size());
      const int rc = deflate(&z_, flush);
      // Z_BUF_ERROR is let through because it only says that no progress was possible. That
      // happens when the previous round used up the input and exactly filled the buffer.
      if (rc == Z_STREAM_ERROR) throw std::runtime_error("cannot compress change entries");
      write_fully(fd_, out_.data(), out_.size() - z_.avail_out);
      // A full output buffer may mean that zlib holds more, so an ordinary write ends only once
      // the input is used up and room is left over. Finishing goes on until zlib reports the end
      // of the stream.
      if (flush == Z_FINISH ? rc == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0)) return;
    }
  }

  int fd_;
  z_stream z_{};
  std::vector<char> out_;
};

// Writes one JSON object per line, which lets entries() page through the file line by line. The
// place of "change" straight after "path" matters, as line_change searches for exactly that text.
// An unknown size becomes null, distinct from a size of 0.
void write_entry_line(JsonOut& out, const ChangeEntry& e) {
  out.raw(R"({"path":)");
  out.string(e.path);
  out.raw(R"(,"change":")");
  out.raw(change_kind_name(e.change));
  out.raw(R"(","type":")");
  out.raw(entry_kind_name(e.type));
  out.raw(R"(","sizeBefore":)");
  if (e.size_before) {
    out.integer(*e.size_before);
  } else {
    out.raw("null");
  }
  out.raw(R"(,"sizeAfter":)");
  if (e.size_after) {
    out.integer(*e.size_after);
  } else {
    out.raw("null");
  }
  out.raw("}\n");
}

// The change of an entries line, read without parsing it: the path before
// it is a JSON string, in which `,"change":"` cannot occur unescaped.
std::string_view line_change(std::string_view line) {
  constexpr std::string_view mark = R"(,"change":")";
  const size_t at = line.find(mark);
  if (at == std::string_view::npos) return {};
  // From `{"path":"/a","change":"added","type":...` the rest starts at `added"` and is cut at the
  // next quote, giving `added`.
  const std::string_view rest = line.substr(at + mark.size());
  return rest.substr(0, rest.find('"'));
}

// Counts lines of the entries file, so files and folders add up and bytes are ignored: 3 files and
// 1 folder give 4. An absent or malformed member counts as 0.
int64_t entries_of(const Json& record, const char* member) {
  const Json& c = record.contains(member) ? record[member] : Json();
  if (!c.is_object()) return 0;
  return to_int(c.value("files", Json(0))) + to_int(c.value("folders", Json(0)));
}

// Records compared with a previous catalog (whose totals count its root
// folder) have their entries stored.
bool has_stored_entries(const Json& record) {
  if (record.value("missing", false)) return false;
  const Json& before = record.contains("totalsBefore") ? record["totalsBefore"] : Json();
  if (!before.is_object() || to_int(before.value("folders", Json(0))) == 0) return false;
  return entries_of(record, "added") + entries_of(record, "removed") + entries_of(record, "changed") > 0;
}

// Has three outcomes that callers tell apart: nullopt when there is no file, a null Json when it
// cannot be read or parsed, and otherwise the parsed value. An unreadable marker can thus still
// lead to a record, where an absent one leads to none.
std::optional<Json> read_json_file(const std::string& path, const std::string& what) {
  try {
    std::optional<std::string> text = read_file(path);
    if (!text) return std::nullopt;
    return parse_json(*text);
  } catch (const std::exception& e) {
    log_error_details(strfmt("Failed reading %s at %s.", what.c_str(), path.c_str()), e);
    return Json();  // present but unreadable
  }
}

}  // namespace

std::string change_history_dir(const std::string& state_dir) { return state_dir + "/changes"; }

bool is_change_record_kind(std::string_view kind) {
  return kind == kChangeKindScan || kind == kChangeKindFirstCatalogue || kind == kChangeKindImport ||
         kind == kChangeKindLegacyConversion;
}

// At least one record is kept, since with a limit of 0 store_record would discard the very record
// it was given.
ChangeHistory::ChangeHistory(std::string dir, std::string catalog_dir, size_t max_records)
    : dir_(std::move(dir)), catalog_dir_(std::move(catalog_dir)), max_records_(std::max<size_t>(1, max_records)) {}

// The map's mutex is held just for the lookup, so a long comparison of one drive does not hold up
// another. Calls for the same slug get the same mutex.
std::shared_ptr<std::mutex> ChangeHistory::lock_of(const std::string& slug) {
  std::lock_guard<std::mutex> lock(locks_mu_);
  auto& m = locks_[slug];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

// The slug becomes a folder name under dir_, so an unacceptable one throws here. Methods that
// prefer an empty answer test the slug before calling.
std::string ChangeHistory::drive_dir(const std::string& slug) const {
  if (!is_safe_catalog_slug(slug)) throw std::invalid_argument("unsafe drive slug: " + slug);
  return dir_ + "/" + slug;
}

// Must run before the new catalog goes in place, while the stored one is still the previous. The
// first-catalogue kind is refused because resolve_marker assigns it itself when a scan finds
// nothing to compare with.
void ChangeHistory::keep_previous(const std::string& slug, std::string_view kind,
                                  const std::string& new_fingerprint, const std::string& scanned_at) {
  if (!is_change_record_kind(kind) || kind == kChangeKindFirstCatalogue) {
    throw std::invalid_argument("unknown change record kind: " + std::string(kind));
  }
  const std::string dir = drive_dir(slug);
  auto mu = lock_of(slug);
  std::lock_guard<std::mutex> lock(*mu);
  make_dirs(dir);
  // An earlier marker is settled first, because its kept catalog is about to be replaced. A record
  // made here goes into the history but is not returned to the caller.
  if (path_exists(dir + "/" + kPendingFile)) resolve_marker(slug, false, nullptr);

  const std::string current = local_catalog_gzip_path(catalog_dir_, slug);
  // A leftover has to go first, as link() fails when the new name already exists.
  const std::string kept = dir + "/" + kPreviousFile;
  ::unlink(kept.c_str());
  Json marker = Json::object();
  marker["id"] = new_record_id();
  marker["kind"] = kind;
  marker["scannedAt"] = scanned_at;
  marker["newFingerprint"] = new_fingerprint;
  marker["previousFingerprint"] = nullptr;
  try {
    // A hard link keeps the old data without copying it, and still leads to that data once the
    // catalog's own name is given to a new file.
    bool have_previous = ::link(current.c_str(), kept.c_str()) == 0;
    // ENOENT means that there is no stored catalog yet, so previousFingerprint stays null.
    if (!have_previous && errno != ENOENT) {
      // Another file system (or no hard links): a copy.
      if (std::optional<std::string> bytes = read_file(current)) {
        write_file_atomic(kept, *bytes);
        have_previous = true;
      }
    }
    if (have_previous) {
      OwnedFd fd = open_for_reading(kept);
      if (!fd) throw std::system_error(ENOENT, std::generic_category(), "cannot keep " + current);
      // Taken from the kept file, not from the current one, so that the marker describes the very
      // bytes later compared.
      marker["previousFingerprint"] = stored_catalog_fingerprint(fd.get());
    }
    // The marker comes last because it is what gives the kept catalog its meaning; a failure up to
    // here removes the kept file and reaches the caller.
    write_file_atomic(dir + "/" + kPendingFile, dump_ascii(marker));
  } catch (...) {
    ::unlink(kept.c_str());
    throw;
  }
}

// Gives nullopt when there is no marker, when nothing changed and when storing failed, the last
// being logged. Only a cancelled comparison is thrown on to the caller.
std::optional<Json> ChangeHistory::make_record(const std::string& slug, const std::atomic<bool>* cancel) {
  if (!is_safe_catalog_slug(slug)) return std::nullopt;
  auto mu = lock_of(slug);
  std::lock_guard<std::mutex> lock(*mu);
  try {
    if (!path_exists(drive_dir(slug) + "/" + kPendingFile)) return std::nullopt;
    return resolve_marker(slug, false, cancel);
  } catch (const CatalogDiffCancelled&) {
    throw;
  } catch (const std::exception& e) {
    log_error_details(strfmt("Failed storing the change history of %s.", slug.c_str()), e);
    return std::nullopt;
  }
}

// Gives up a prepared change without comparing anything or adding a record.
void ChangeHistory::abandon(const std::string& slug) {
  if (!is_safe_catalog_slug(slug)) return;
  auto mu = lock_of(slug);
  std::lock_guard<std::mutex> lock(*mu);
  drop_pending(slug);
}

void ChangeHistory::drop_pending(const std::string& slug) {
  const std::string dir = drive_dir(slug);
  // The marker first: a kept catalog without a marker is only a leftover.
  ::unlink((dir + "/" + kPendingFile).c_str());
  ::unlink((dir + "/" + kPreviousFile).c_str());
}

// Turns the marker into a stored record, or drops it when there is nothing to record; the caller
// holds the drive's mutex. at_start affects only logging. A problem on the way gives a record
// flagged missing, so the gap shows in the history.
std::optional<Json> ChangeHistory::resolve_marker(const std::string& slug, bool at_start,
                                                  const std::atomic<bool>* cancel) {
  const std::string dir = drive_dir(slug);
  const std::optional<Json> marker = read_json_file(dir + "/" + kPendingFile, "change record marker");
  if (!marker) return std::nullopt;
  const bool readable = marker->is_object() && is_record_id(text_field(*marker, "id")) &&
                        is_change_record_kind(text_field(*marker, "kind")) &&
                        !text_field(*marker, "newFingerprint").empty();
  // An unreadable marker gets a fresh id, the scan kind and the present time, which is enough to
  // record the gap.
  std::string id = readable ? text_field(*marker, "id") : new_record_id();
  std::string kind = readable ? text_field(*marker, "kind") : std::string(kChangeKindScan);
  std::string scanned_at = readable ? text_field(*marker, "scannedAt") : now_iso();

  auto missing = [&](const std::string& why) {
    log_warning(strfmt("Change record of %s for the scan at %s is missing: %s", slug.c_str(),
                       scanned_at.c_str(), why.c_str()));
    Json record = record_json(id, scanned_at, kind, CatalogDiff{}, true);
    // The record is stored before the marker is dropped. If the process stops in between, the next
    // run finds the id in the history and just drops the marker.
    store_record(slug, record);
    drop_pending(slug);
    return record;
  };
  if (!readable) return missing("its marker is unreadable");
  // Made before the process stopped, marker not yet dropped.
  for (const Json& r : load_records(slug)) {
    if (text_field(r, "id") == id) {
      drop_pending(slug);
      return std::nullopt;
    }
  }

  const std::string new_fp = text_field(*marker, "newFingerprint");
  const std::string previous_fp = text_field(*marker, "previousFingerprint");
  try {
    OwnedFd current = open_for_reading(local_catalog_gzip_path(catalog_dir_, slug));
    if (!current) return missing("the drive has no stored catalog");
    const std::string current_fp = stored_catalog_fingerprint(current.get());
    // With previous A and new B in the marker, a stored B goes on to the comparison, a stored A
    // means the replacement did not happen, and a stored C gives a missing record. Testing the new
    // one first lets a rescan with equal fingerprints reach the comparison.
    if (current_fp != new_fp) {
      if (current_fp == previous_fp) {
        // The new catalog never went in place: nothing changed.
        if (at_start) log_info(strfmt("Dropped the change record marker of %s: its catalog was never stored.", slug.c_str()));
        drop_pending(slug);
        return std::nullopt;
      }
      return missing("the stored catalog is not the one the scan wrote");
    }
    OwnedFd previous;
    if (!previous_fp.empty()) {
      previous = open_for_reading(dir + "/" + kPreviousFile);
      if (!previous || stored_catalog_fingerprint(previous.get()) != previous_fp) {
        return missing("the previous catalog was not kept");
      }
    } else if (kind == kChangeKindScan) {
      kind = std::string(kChangeKindFirstCatalogue);
    }

    CatalogDiff diff;
    // Declared outside the branch so that the staged file can be committed later, once the
    // comparison is known to have found something.
    std::optional<StagedFile> entries;
    if (!previous) {
      // With -1 in place of a previous catalog the totals are still counted, but the entries are
      // discarded: they would merely list the whole catalog.
      diff = diff_stored_catalogs(-1, current.get(), [](const ChangeEntry&) {}, cancel);
    } else {
      entries.emplace(dir + "/" + id + std::string(kEntriesSuffix), [&](int fd) {
        GzipFileSink gz(fd);
        JsonOut out(gz);
        diff = diff_stored_catalogs(previous.get(), current.get(),
                                    [&](const ChangeEntry& e) { write_entry_line(out, e); }, cancel);
        // Text still buffered in the JSON writer must reach the sink before the gzip stream is
        // ended.
        out.flush();
        gz.finish();
      });
    }
    // An unchanged rescan leaves no record, whereas a first catalogue is recorded even when it is
    // empty.
    if (previous && diff.empty()) {
      drop_pending(slug);
      return std::nullopt;
    }
    Json record = record_json(id, scanned_at, kind, diff, false);
    // Entries go in place before the record that refers to them, so a stop between the two steps
    // cannot leave a record without its file.
    if (entries) entries->commit();
    store_record(slug, record);
    drop_pending(slug);
    return record;
  } catch (const CatalogDiffCancelled&) {
    // The marker and the kept catalog stay, so the comparison can be made again later.
    throw;
  } catch (const std::exception& e) {
    log_error_details(strfmt("Failed making the change record of %s.", slug.c_str()), e);
    try {
      return missing(e.what());
    } catch (const std::exception& again) {
      log_error_details(strfmt("Failed storing the change history of %s.", slug.c_str()), again);
      // If storing the missing record failed as well, the marker has not been dropped and a later
      // call can try again.
      return std::nullopt;
    }
  }
}

std::vector<Json> ChangeHistory::load_records(const std::string& slug) const {
  const std::string path = drive_dir(slug) + "/" + kHistoryFile;
  std::optional<Json> doc = read_json_file(path, "change history");
  if (!doc) return {};
  // The non-const [] adds a null member when "records" is absent, so that case fails the array
  // test too. Testing for an object first keeps [] away from other values.
  if (!doc->is_object() || !(*doc)["records"].is_array()) {
    log_warning(strfmt("Change history of %s is unreadable; it starts afresh.", slug.c_str()));
    return {};
  }
  std::vector<Json> records;
  for (Json& r : (*doc)["records"]) {
    if (r.is_object() && is_record_id(text_field(r, "id"))) records.push_back(std::move(r));
  }
  return records;
}

void ChangeHistory::store_record(const std::string& slug, const Json& record) {
  const std::string dir = drive_dir(slug);
  make_dirs(dir);
  std::vector<Json> records = load_records(slug);
  // Newest first, so the resize drops the oldest: with a limit of 2, adding c to [b, a] leaves [c,
  // b], and the entries file of a is deleted below.
  records.insert(records.begin(), record);
  if (records.size() > max_records_) records.resize(max_records_);
  Json doc = Json::object();
  doc["records"] = Json::array();
  std::set<std::string> kept;
  for (Json& r : records) {
    kept.insert(text_field(r, "id"));
    doc["records"].push_back(std::move(r));
  }
  // Written before old entries files are deleted; a stop in between leaves a surplus file for the
  // next call to clear, not a record whose entries are gone.
  write_file_atomic(dir + "/" + kHistoryFile, dump_ascii(doc));
  // Entries of records no longer kept (and of none at all).
  std::error_code ec;
  for (const auto& item : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = item.path().filename().string();
    if (name.size() <= kEntriesSuffix.size() || !name.ends_with(kEntriesSuffix)) continue;
    if (!kept.contains(name.substr(0, name.size() - kEntriesSuffix.size()))) {
      std::filesystem::remove(item.path(), ec);
    }
  }
  remove_stale_temporary_files(dir);
}

// Settles the markers of all drives and returns the records this made. A missing history folder
// gives an empty list, and sorting makes the order independent of the file system's.
std::vector<Json> ChangeHistory::recover() {
  std::vector<Json> made;
  std::error_code ec;
  std::vector<std::string> slugs;
  for (const auto& item : std::filesystem::directory_iterator(dir_, ec)) {
    const std::string slug = item.path().filename().string();
    if (is_safe_catalog_slug(slug) && item.is_directory(ec)) slugs.push_back(slug);
  }
  std::sort(slugs.begin(), slugs.end());
  for (const std::string& slug : slugs) {
    // Caught drive by drive, so that a failure in one does not keep the others from being
    // recovered.
    try {
      auto mu = lock_of(slug);
      std::lock_guard<std::mutex> lock(*mu);
      remove_stale_temporary_files(drive_dir(slug));
      if (!path_exists(drive_dir(slug) + "/" + kPendingFile)) {
        // Left by a process that stopped while dropping its marker.
        ::unlink((drive_dir(slug) + "/" + kPreviousFile).c_str());
        continue;
      }
      if (std::optional<Json> r = resolve_marker(slug, true, nullptr)) made.push_back(std::move(*r));
    } catch (const std::exception& e) {
      log_error_details(strfmt("Failed recovering the change history of %s.", slug.c_str()), e);
    }
  }
  return made;
}

// total counts the whole history whatever the page: of 5 records, offset 3 with limit 10 gives the
// last 2 and a total of 5. An offset past the end gives no records.
ChangeHistory::RecordPage ChangeHistory::records(const std::string& slug, size_t offset,
                                                 size_t limit) const {
  RecordPage page;
  if (!is_safe_catalog_slug(slug)) return page;
  std::vector<Json> all = load_records(slug);
  page.total = all.size();
  for (size_t i = offset; i < all.size() && page.records.size() < limit; ++i) {
    page.records.push_back(std::move(all[i]));
  }
  return page;
}

std::optional<Json> ChangeHistory::record(const std::string& slug, const std::string& id) const {
  if (!is_safe_catalog_slug(slug) || !is_record_id(id)) return std::nullopt;
  for (Json& r : load_records(slug)) {
    if (text_field(r, "id") == id) return std::move(r);
  }
  return std::nullopt;
}

// nullopt means there is no such record, while an empty page with total 0 means the record has no
// stored entries.
std::optional<ChangeHistory::EntryPage> ChangeHistory::entries(const std::string& slug,
                                                               const std::string& id, size_t offset,
                                                               size_t limit,
                                                               std::optional<ChangeKind> kind) const {
  std::optional<Json> rec = record(slug, id);
  if (!rec) return std::nullopt;
  EntryPage page;
  if (!has_stored_entries(*rec)) return page;
  // Taken from the record's counts, so the total is known without reading the file through.
  page.total = kind ? entries_of(*rec, std::string(change_kind_name(*kind)).c_str())
                    : entries_of(*rec, "added") + entries_of(*rec, "removed") + entries_of(*rec, "changed");
  if (limit == 0 || offset >= static_cast<size_t>(page.total)) return page;
  const std::string path = drive_dir(slug) + "/" + id + std::string(kEntriesSuffix);
  try {
    OwnedFd fd = open_for_reading(path);
    if (!fd) throw std::runtime_error("the file is missing");
    GzipTextBuffer text(fd.get());
    std::istream in(&text);
    // Without this, a failure while inflating would look like the end of the file, and a shortened
    // page would pass for a complete one.
    in.exceptions(std::istream::badbit);
    std::string line;
    size_t seen = 0;
    while (page.entries.size() < limit && std::getline(in, line)) {
      if (kind && line_change(line) != change_kind_name(*kind)) continue;
      // Counted after the kind filter, so offset refers to matching lines: offset 2 with limit 2
      // gives the third and fourth match. Skipped lines are not parsed.
      if (seen++ < offset) continue;
      page.entries.push_back(parse_json(line));
    }
  } catch (const std::exception& e) {
    log_error_details(strfmt("Failed reading the entries of change record %s of %s.", id.c_str(), slug.c_str()), e);
    // The cause goes to the log, while the caller gets a general message without the path.
    throw std::runtime_error("The entries of this change record are unavailable.");
  }
  return page;
}

// Taking the drive's mutex keeps the folder from being deleted in the middle of a record being
// made. A folder that does not exist is no error.
void ChangeHistory::remove_drive(const std::string& slug) {
  if (!is_safe_catalog_slug(slug)) return;
  auto mu = lock_of(slug);
  std::lock_guard<std::mutex> lock(*mu);
  std::error_code ec;
  std::filesystem::remove_all(drive_dir(slug), ec);
  if (ec) log_warning(strfmt("Failed removing the change history of %s: %s", slug.c_str(), ec.message().c_str()));
}

}  // namespace lumora

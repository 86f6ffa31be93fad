/*
 * Finds which files of one drive also lie on others by sorting all of them by size and name
 * digest, so that possible copies stand side by side as one run. Each drive is added before its
 * files, then finish() sorts once and fills the per-file counts and per-drive totals. files_of()
 * goes back to the sorted runs to list where the copies are. The functions at the end fill a
 * finder from the catalog index and turn its answers into JSON, with the index row id as the link
 * back to a path.
 */
#include "agent/catalog/copies.h"

#include <algorithm>
#include <functional>
#include <stdexcept>

#include "agent/catalog/catalog_index.h"

namespace lumora {

namespace {

// std::hash promises equal results only within one run of the program, so a digest must not be
// stored and compared later.
uint64_t digest(std::string_view text) {
  const uint64_t h = std::hash<std::string_view>{}(text);
  return h == 0 ? 1 : h;  // 0 stands for "no hash"
}

}  // namespace

// The number returned indexes both slugs_ and totals_, which grow together. A slug added twice
// gets two numbers and counts as two drives.
uint32_t CopyFinder::add_drive(std::string slug) {
  slugs_.push_back(std::move(slug));
  totals_.emplace_back();
  return static_cast<uint32_t>(slugs_.size() - 1);
}

void CopyFinder::add_file(uint32_t drive, std::string_view name, int64_t size_bytes,
                          std::string_view content_hash, int64_t ref) {
  if (finished_) throw std::logic_error("CopyFinder: file added after finish()");
  if (drive >= slugs_.size()) throw std::out_of_range("CopyFinder: unknown drive");
  // A file of exactly min_size_ is kept. The seq given below counts kept files only, across all
  // drives.
  if (size_bytes < min_size_) return;
  items_.push_back(Item{size_bytes, digest(name), content_hash.empty() ? 0 : digest(content_hash), ref, drive,
                        static_cast<uint32_t>(items_.size())});
}

// Widens from `at` in both directions, so it finds the whole run only once finish() has sorted the
// items.
std::pair<size_t, size_t> CopyFinder::run_of(size_t at) const {
  size_t begin = at, end = at + 1;
  while (begin > 0 && items_[begin - 1].size == items_[at].size && items_[begin - 1].name == items_[at].name) --begin;
  while (end < items_.size() && items_[end].size == items_[at].size && items_[end].name == items_[at].name) ++end;
  return {begin, end};
}

void CopyFinder::finish() {
  if (finished_) return;
  finished_ = true;
  // Within a run the members of one drive must be adjacent, as the drive count below compares
  // neighbours only. The unique seq settles the remaining ties, so the order does not depend on
  // the sort being stable.
  std::sort(items_.begin(), items_.end(), [](const Item& a, const Item& b) {
    if (a.size != b.size) return a.size < b.size;
    if (a.name != b.name) return a.name < b.name;
    if (a.drive != b.drive) return a.drive < b.drive;
    return a.seq < b.seq;
  });
  copy_count_.assign(items_.size(), 0);
  std::vector<uint32_t> seen_at(slugs_.size(), UINT32_MAX);  // per drive: the last member counted
  for (size_t begin = 0; begin < items_.size();) {
    size_t end = begin + 1;
    bool hashed = items_[begin].content != 0;
    while (end < items_.size() && items_[end].size == items_[begin].size && items_[end].name == items_[begin].name) {
      hashed |= items_[end].content != 0;
      ++end;
    }
    if (!hashed) {
      // Every member on another drive is a copy: the run's drives, less one.
      int drives = 0;
      // With dup.mov twice on drive 0 and once on drive 1, the drive changes once, giving 2 drives
      // and a count of 1 for all three files.
      for (size_t i = begin; i < end; ++i) drives += i == begin || items_[i].drive != items_[i - 1].drive;
      for (size_t i = begin; i < end; ++i) copy_count_[i] = static_cast<uint16_t>(drives - 1);
    } else {
      // Members are compared pair by pair because matching does not carry over: a file without a
      // hash matches both h1 and h2, which do not match each other. The cost is the square of the
      // run's length.
      for (size_t i = begin; i < end; ++i) {
        int count = 0;
        for (size_t j = begin; j < end; ++j) {
          // seen_at holds the member i for which a drive was last counted, so two copies on one
          // drive add 1, and nothing needs clearing between members.
          if (!compatible(items_[i], items_[j]) || seen_at[items_[j].drive] == i) continue;
          seen_at[items_[j].drive] = static_cast<uint32_t>(i);
          ++count;
        }
        copy_count_[i] = static_cast<uint16_t>(count);
      }
      for (size_t j = begin; j < end; ++j) seen_at[items_[j].drive] = UINT32_MAX;
    }
    begin = end;
  }
  for (size_t i = 0; i < items_.size(); ++i) {
    DriveCopyTotals& t = totals_[items_[i].drive];
    ++t.files;
    t.bytes += items_[i].size;
    if (copy_count_[i] == 0) {
      ++t.single_copy_files;
      t.single_copy_bytes += items_[i].size;
    }
  }
}

CopyFinder::Page CopyFinder::files_of(uint32_t drive, bool only_single, size_t offset, size_t limit) const {
  if (!finished_) throw std::logic_error("CopyFinder: files_of() before finish()");
  std::vector<size_t> mine;
  for (size_t i = 0; i < items_.size(); ++i) {
    if (items_[i].drive == drive && (!only_single || copy_count_[i] == 0)) mine.push_back(i);
  }
  // items_ is in size and name order by now; seq brings back the order of adding, which keeps
  // pages stable.
  std::sort(mine.begin(), mine.end(), [this](size_t a, size_t b) { return items_[a].seq < items_[b].seq; });
  Page page;
  // The total is taken before paging, so a limit of 0 or an offset past the end still reports it.
  page.total = mine.size();
  for (size_t k = offset; k < mine.size() && page.files.size() < limit; ++k) {
    const size_t i = mine[k];
    FileCopies& f = page.files.emplace_back();
    f.ref = items_[i].ref;
    f.size_bytes = items_[i].size;
    f.copy_count = copy_count_[i];
    const auto [begin, end] = run_of(i);
    for (size_t j = begin; j < end; ++j) {
      if (compatible(items_[i], items_[j])) f.copies.push_back(Copy{items_[j].drive, items_[j].ref});
    }
  }
  return page;
}

CopyFinder find_copies_in_index(CatalogIndex& index, const std::vector<std::string>& slugs, int64_t min_size) {
  CopyFinder finder(min_size);
  for (const std::string& slug : slugs) {
    const uint32_t drive = finder.add_drive(slug);
    // The index rows are added without a hash, so name and size alone decide here. The name is
    // digested inside the callback and need not outlive it.
    index.files_at_least(slug, min_size, [&](int64_t id, int64_t size, std::string_view name) {
      finder.add_file(drive, name, size, "", id);
    });
  }
  finder.finish();
  return finder;
}

Json copies_summary_json(const CopyFinder& finder) {
  Json drives = Json::array();
  for (uint32_t d = 0; d < finder.drive_count(); ++d) {
    const DriveCopyTotals& t = finder.totals()[d];
    Json row = Json::object();
    row["slug"] = finder.slug(d);
    row["files"] = t.files;
    row["bytes"] = t.bytes;
    row["singleCopyFiles"] = t.single_copy_files;
    row["singleCopyBytes"] = t.single_copy_bytes;
    drives.push_back(std::move(row));
  }
  Json out = Json::object();
  out["drives"] = std::move(drives);
  return out;
}

Json copies_page_json(const CopyFinder& finder, CatalogIndex& index, uint32_t drive, bool only_single,
                      size_t offset, size_t limit) {
  const CopyFinder::Page page = finder.files_of(drive, only_single, offset, limit);
  Json files = Json::array();
  for (const CopyFinder::FileCopies& f : page.files) {
    Json copies = Json::array();
    for (const CopyFinder::Copy& c : f.copies) {
      Json copy = Json::object();
      copy["slug"] = finder.slug(c.drive);
      // A row id is looked up under the slug of its own drive; when no path is found the copy
      // stays listed with an empty one.
      copy["path"] = index.entry_path(finder.slug(c.drive), c.ref).value_or("");
      copies.push_back(std::move(copy));
    }
    Json file = Json::object();
    file["path"] = index.entry_path(finder.slug(drive), f.ref).value_or("");
    file["sizeBytes"] = f.size_bytes;
    file["copyCount"] = f.copy_count;
    file["copies"] = std::move(copies);
    files.push_back(std::move(file));
  }
  Json out = Json::object();
  out["files"] = std::move(files);
  out["total"] = page.total;
  return out;
}

}  // namespace lumora

/*
 * Builds a CatalogSummary in one pass over the events of a catalog tree walk. Totals grow as files
 * and folders are met, while a stack of open folders gathers the counts each listed row needs. A
 * row is placed when its folder begins, which keeps tree order, and completed when the folder ends
 * and its counts are known.
 */
#include "agent/catalog/catalog_summary.h"

#include "agent/catalog/catalog_files.h"

namespace lumora {

namespace {

class Summarizer final : public CatalogTreeEvents {
 public:
  Summarizer(int max_depth, size_t max_rows) : max_depth_(max_depth), max_rows_(max_rows) {}

  CatalogSummary summary;

  void file(const CatalogFile& f) override {
    ++summary.file_count;
    summary.total_bytes += f.size_bytes;
    if (!open_.empty()) ++open_.back().files;
  }
  void folder_begin(std::string_view path, int depth) override {
    ++summary.folder_count;
    Open& o = open_.emplace_back();
    // The folder is pushed before this test, so folder_end has one to pop even for an unlisted
    // folder, and counts from below max_depth still reach the listed parents.
    if (depth > max_depth_) return;
    if (summary.folders.size() >= max_rows_) {
      ++summary.folders_left_out;
      return;
    }
    o.row = static_cast<int64_t>(summary.folders.size());
    summary.folders.push_back(FolderSummaryRow{std::string(path), depth, 0, 0, 0});
  }
  void folder_end(int64_t size_bytes) override {
    const Open o = open_.back();
    open_.pop_back();
    if (o.row >= 0) {
      FolderSummaryRow& row = summary.folders[static_cast<size_t>(o.row)];
      row.size_bytes = size_bytes;
      row.file_count = o.files;
      row.folder_count = o.folders;
    }
    if (!open_.empty()) {
      // A closing folder hands its counts to its parent: one with 2 files and no subfolders adds 2
      // files and 1 folder, the 1 being itself.
      open_.back().files += o.files;
      open_.back().folders += 1 + o.folders;
    }
  }
  void document_text(std::string_view key, const std::string& value) override {
    if (key == "updatedAt") summary.updated_at = value;
    else if (key == "codec") summary.codec = value;
  }
  void document_number(std::string_view key, int64_t value) override {
    if (key == "drive.totalBytes") summary.volume_total_bytes = value;
    else if (key == "drive.usedBytes") summary.volume_used_bytes = value;
    else if (key == "drive.freeBytes") summary.volume_free_bytes = value;
  }

 private:
  struct Open {
    int64_t row = -1;  // its row in summary.folders, when listed
    int64_t files = 0;
    int64_t folders = 0;
  };
  int max_depth_;
  size_t max_rows_;
  std::vector<Open> open_;
};

}  // namespace

CatalogSummary read_catalog_summary(std::istream& text, int max_depth, size_t max_rows) {
  Summarizer summarizer(max_depth, max_rows);
  read_catalog_tree(text, summarizer);
  return std::move(summarizer.summary);
}

}  // namespace lumora

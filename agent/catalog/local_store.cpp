/*
 * Stores, reads, counts, migrates and deletes the gzip catalogs of drives, with the folder on disk
 * as the only shared state. Paths are made by joining the slug into a file name, so reading,
 * staging and deleting check the slug before they touch the disk. New bytes first become a
 * StagedFile; committing it puts the compressed file in place and only then removes the legacy
 * one. Statistics, cleanup and the slug list walk the folder and let classify_catalog_file_name
 * decide which names belong to the store.
 */
#include "agent/catalog/local_store.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <set>
#include <stdexcept>
#include <system_error>

#include "agent/base/fs.h"
#include "agent/base/log.h"
#include "agent/base/json.h"
#include "agent/base/text.h"

namespace lumora {

namespace {

constexpr std::string_view kGzipSuffix = ".json.gz";
constexpr std::string_view kJsonSuffix = ".json";
// system_error's what() puts the given text before the system's message, as in "/c/d1.json:
// Permission denied".
std::string errno_text(int error, const std::string& what) {
  return std::system_error(error, std::generic_category(), what).what();
}

// Parses catalog text; a JSON object or nothing. Throws on text that is not
// JSON (or not UTF-8).
std::optional<Json> parse_catalog_text(const std::string& text) {
  Json value = parse_json(text);
  // Valid JSON of another type, such as [1], gives nullopt and not an exception. The reader below
  // therefore returns at once, without logging and without trying the legacy file.
  if (!value.is_object()) return std::nullopt;
  return value;
}

// Having no legacy file is the normal case, so ENOENT is not logged. Other failures are logged and
// not thrown, because the new catalog is already in place when this runs.
void remove_legacy(const std::string& catalog_dir, const std::string& slug) {
  const std::string legacy = local_catalog_json_path(catalog_dir, slug);
  if (::unlink(legacy.c_str()) != 0 && errno != ENOENT)
    log_error_details(strfmt("Failed removing legacy local catalog file for %s.", slug.c_str()),
                      errno_text(errno, legacy));
}

}  // namespace

// Only a whole "." or ".." names a directory, so a slug such as "a..b" passes. A NUL is refused
// because it would cut the path short once it is handed over as a C string.
bool is_safe_catalog_slug(std::string_view slug) {
  if (slug.empty() || slug == "." || slug == "..") return false;
  return slug.find('/') == std::string_view::npos && slug.find('\0') == std::string_view::npos;
}

// Checks neither slug nor kind, so callers do that first. "/c", "d1" and "clips" give
// "/c/d1.clips.json.gz".
std::string drive_document_path(const std::string& catalog_dir, const std::string& slug,
                                std::string_view kind) {
  return catalog_dir + "/" + slug + "." + std::string(kind) + std::string(kGzipSuffix);
}

// Documents and catalogs both end in ".json.gz", so the document kinds are tried first. Otherwise
// "d1.clips.json.gz" would count as the catalog of a drive "d1.clips" and not as the clips
// document of "d1".
std::optional<CatalogFileName> classify_catalog_file_name(std::string_view name) {
  if (name.ends_with(kGzipSuffix)) {
    name.remove_suffix(kGzipSuffix.size());
    for (std::string_view kind : kDriveDocumentKinds) {
      // The size test keeps the index of the dot in range and leaves at least one character for
      // the slug. "a.clips" has 7 characters, more than 5 + 1, and its dot is at 7 - 5 - 1 = 1.
      // "clips" alone fails the test and goes on to be taken as a catalog's slug.
      if (name.size() > kind.size() + 1 && name.ends_with(kind) &&
          name[name.size() - kind.size() - 1] == '.') {
        std::string_view slug = name.substr(0, name.size() - kind.size() - 1);
        if (!is_safe_catalog_slug(slug)) return std::nullopt;
        return CatalogFileName{CatalogFileName::Kind::Document, std::string(slug), std::string(kind)};
      }
    }
    if (!is_safe_catalog_slug(name)) return std::nullopt;
    return CatalogFileName{CatalogFileName::Kind::Compressed, std::string(name), ""};
  }
  if (name.ends_with(kJsonSuffix)) {
    name.remove_suffix(kJsonSuffix.size());
    if (!is_safe_catalog_slug(name)) return std::nullopt;
    return CatalogFileName{CatalogFileName::Kind::Legacy, std::string(name), ""};
  }
  // Entries such as "." and ".." end here too, so the folder walks need no test of their own for
  // them.
  return std::nullopt;
}

std::string local_catalog_gzip_path(const std::string& catalog_dir, const std::string& slug) {
  return catalog_dir + "/" + slug + std::string(kGzipSuffix);
}

std::string local_catalog_json_path(const std::string& catalog_dir, const std::string& slug) {
  return catalog_dir + "/" + slug + std::string(kJsonSuffix);
}

bool local_catalog_exists(const std::string& catalog_dir, const std::string& slug) {
  if (!is_safe_catalog_slug(slug)) return false;
  return path_exists(local_catalog_gzip_path(catalog_dir, slug)) ||
         path_exists(local_catalog_json_path(catalog_dir, slug));
}

std::optional<int64_t> read_local_catalog_file_count(const std::string& catalog_dir,
                                                     const std::string& slug) {
  // Names and paths before the count are bounded by the API; 64 KiB of text
  // holds them many times over.
  constexpr size_t kHeadBytes = 64 << 10;
  // The number must follow the colon directly: from_chars skips no white space, so a blank there
  // makes the result nullopt.
  constexpr std::string_view kKey = "\"fileCount\":";
  if (!is_safe_catalog_slug(slug)) return std::nullopt;
  gzFile in = ::gzopen(local_catalog_gzip_path(catalog_dir, slug).c_str(), "rb");
  if (!in) return std::nullopt;
  std::string head(kHeadBytes, '\0');
  // Inflates no more than the buffer holds. A shorter document gives fewer bytes, an empty one 0
  // and a read error -1; the test on `got` must come before the resize and before head.front().
  const int got = ::gzread(in, head.data(), static_cast<unsigned>(head.size()));
  ::gzclose(in);
  if (got <= 0) return std::nullopt;
  head.resize(static_cast<size_t>(got));
  // Inside a JSON string a quote is escaped, so the key with its quotes and
  // colon only matches a key; the document's own key comes before the tree.
  const size_t at = head.find(kKey);
  // The text must open an object, so an array whose elements carry a "fileCount" gives no count.
  if (head.front() != '{' || at == std::string::npos) return std::nullopt;
  int64_t count = 0;
  const char* first = head.data() + at + kKey.size();
  // Parsing stops at the first character that is not a digit: "fileCount":42,"x" gives 42. Missing
  // digits and a value beyond int64_t set `error`, and a negative count is refused as well.
  auto [end, error] = std::from_chars(first, head.data() + head.size(), count);
  if (error != std::errc() || end == first || count < 0) return std::nullopt;
  return count;
}

std::optional<Json> read_local_catalog_payload(const std::string& catalog_dir,
                                               const std::string& slug) {
  if (!is_safe_catalog_slug(slug)) return std::nullopt;
  const std::string gz = local_catalog_gzip_path(catalog_dir, slug);
  if (path_exists(gz)) {
    try {
      auto bytes = read_file(gz);
      // The file can be deleted between the existence check and the read. Throwing sends that case
      // down the same way as a corrupt file: it is logged, then the legacy file is tried.
      if (!bytes) throw std::runtime_error("file vanished: " + gz);
      return parse_catalog_text(gzip_decompress(*bytes));
    } catch (const std::exception& e) {
      log_error_details(strfmt("Failed reading compressed local catalog for %s.", slug.c_str()),
                        e);
    }
  }
  const std::string legacy = local_catalog_json_path(catalog_dir, slug);
  if (path_exists(legacy)) {
    try {
      auto text = read_file(legacy);
      if (!text) throw std::runtime_error("file vanished: " + legacy);
      return parse_catalog_text(*text);
    } catch (const std::exception& e) {
      log_error_details(strfmt("Failed reading local catalog for %s.", slug.c_str()), e);
    }
  }
  return std::nullopt;
}

std::optional<std::string> read_local_catalog_compressed(const std::string& catalog_dir,
                                                         const std::string& slug) {
  if (!is_safe_catalog_slug(slug)) return std::nullopt;
  try {
    // The bytes are not inflated or parsed here, so a corrupt file is returned as it is. There is
    // no fallback to the legacy file, which holds plain text and not gzip.
    return read_file(local_catalog_gzip_path(catalog_dir, slug));
  } catch (const std::exception& e) {
    log_error_details(strfmt("Failed reading compressed local catalog for %s.", slug.c_str()), e);
    return std::nullopt;
  }
}

OwnedFd open_local_catalog_compressed(const std::string& catalog_dir, const std::string& slug) {
  if (!is_safe_catalog_slug(slug)) return OwnedFd();
  try {
    // The caller owns the descriptor. A later commit renames a new file over the path, but this
    // descriptor goes on reading the catalog it opened.
    return open_for_reading(local_catalog_gzip_path(catalog_dir, slug));
  } catch (const std::exception& e) {
    log_error_details(strfmt("Failed reading compressed local catalog for %s.", slug.c_str()), e);
    return OwnedFd();
  }
}

void write_local_catalog_compressed(const std::string& catalog_dir, const std::string& slug,
                                    std::string_view compressed) {
  if (!is_safe_catalog_slug(slug)) throw std::invalid_argument("invalid catalog slug");
  StagedFile staged(local_catalog_gzip_path(catalog_dir, slug), compressed);
  commit_local_catalog_payload(catalog_dir, slug, staged);
}

StagedFile stage_local_catalog_payload(const std::string& catalog_dir, const std::string& slug,
                                       const CatalogDocument& doc) {
  // The next call checks the slug as well, but testing it here refuses a bad one before the whole
  // document is compressed.
  if (!is_safe_catalog_slug(slug)) throw std::invalid_argument("invalid catalog slug");
  return stage_local_catalog_compressed(catalog_dir, slug, compress_catalog_document(doc));
}

StagedFile stage_local_catalog_compressed(const std::string& catalog_dir, const std::string& slug,
                                          std::string_view compressed) {
  if (!is_safe_catalog_slug(slug)) throw std::invalid_argument("invalid catalog slug");
  return StagedFile(local_catalog_gzip_path(catalog_dir, slug), compressed);
}

// `slug` must be the one `staged` was made for. Nothing here compares them or checks the slug,
// which serves only to find the legacy file.
void commit_local_catalog_payload(const std::string& catalog_dir, const std::string& slug,
                                  StagedFile& staged) {
  // The commit comes first: if it throws, the legacy file is still there for
  // read_local_catalog_payload to fall back on.
  staged.commit();
  remove_legacy(catalog_dir, slug);
}

void write_local_catalog_payload(const std::string& catalog_dir, const std::string& slug,
                                 const CatalogDocument& doc) {
  if (!is_safe_catalog_slug(slug)) throw std::invalid_argument("invalid catalog slug");
  write_local_catalog_compressed(catalog_dir, slug, compress_catalog_document(doc));
}

void write_local_catalog_payload(const std::string& catalog_dir, const std::string& slug,
                                 const Json& doc) {
  if (!is_safe_catalog_slug(slug)) throw std::invalid_argument("invalid catalog slug");
  write_local_catalog_compressed(catalog_dir, slug, compress_catalog_document(doc));
}

void delete_local_catalog_payload(const std::string& catalog_dir, const std::string& slug) {
  if (!is_safe_catalog_slug(slug)) return;
  std::vector<std::string> paths = {local_catalog_gzip_path(catalog_dir, slug),
                                    local_catalog_json_path(catalog_dir, slug)};
  // Taking the kinds from kDriveDocumentKinds means that a kind added there is deleted here and
  // recognised by classify_catalog_file_name without further changes.
  for (std::string_view kind : kDriveDocumentKinds)
    paths.push_back(drive_document_path(catalog_dir, slug, kind));
  for (const auto& path : paths) {
    // A drive seldom has every one of these files, so ENOENT is no failure. After any other error
    // the loop still goes on to the remaining paths.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      log_error_details(strfmt("Failed deleting local catalog file for %s at %s.", slug.c_str(),
                               path.c_str()),
                        errno_text(errno, path));
  }
}

// A folder with d1.json.gz, d1.json and d1.clips.json.gz gives catalogCount 1, fileCount 2,
// compressedFileCount 1, legacyFileCount 1 and documentFileCount 1, while totalBytes adds up all
// three.
Json local_catalog_storage_stats(const std::string& catalog_dir) {
  std::set<std::string> slugs;
  int64_t files = 0, compressed = 0, legacy = 0, documents = 0, total = 0;
  if (DIR* dir = ::opendir(catalog_dir.c_str())) {
    while (dirent* d = ::readdir(dir)) {
      std::string_view name = d->d_name;
      const std::string path = catalog_dir + "/" + std::string(name);
      struct stat st;
      // Regular files only (a link counts as what it points to).
      if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      const auto file = classify_catalog_file_name(name);
      if (!file) continue;
      total += st.st_size;
      if (file->kind == CatalogFileName::Kind::Document) {
        ++documents;
        continue;
      }
      // The conditional yields the counter itself and not a copy, so the increment lands in
      // `compressed` or `legacy`.
      ++(file->kind == CatalogFileName::Kind::Compressed ? compressed : legacy);
      ++files;
      slugs.emplace(file->slug);
    }
    ::closedir(dir);
  } else {
    // An unreadable folder is logged, and the statistics are still returned, with all counts at
    // zero.
    log_error_details(
        strfmt("Failed listing local catalog directory at %s.", catalog_dir.c_str()),
        errno_text(errno, catalog_dir));
  }
  Json stats = Json::object();
  stats["catalogCount"] = static_cast<int64_t>(slugs.size());
  stats["fileCount"] = files;
  stats["compressedFileCount"] = compressed;
  stats["legacyFileCount"] = legacy;
  stats["totalBytes"] = total;
  stats["totalFormatted"] = format_bytes(total);
  stats["documentFileCount"] = documents;
  return stats;
}

std::vector<std::string> remove_unregistered_local_catalog_files(
    const std::string& catalog_dir, const std::function<bool(const std::string& slug)>& is_registered) {
  std::vector<std::string> removed = remove_stale_temporary_files(catalog_dir);
  for (const std::string& path : removed) {
    log_info(strfmt("Removed leftover temporary file %s.", path.c_str()));
  }
  // The names are collected before anything is deleted, since POSIX leaves open what readdir()
  // reports for entries removed during the walk. It also means that `is_registered` runs with the
  // folder already closed.
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(catalog_dir.c_str())) {
    while (dirent* d = ::readdir(dir)) names.emplace_back(d->d_name);
    ::closedir(dir);
  }
  for (const std::string& name : names) {
    const auto file = classify_catalog_file_name(name);
    // A name that is not one of the store's is left alone, whatever it is. Documents are judged by
    // their drive's slug, so d1.clips.json.gz stays as long as "d1" is registered.
    if (!file || is_registered(file->slug)) continue;
    const std::string& slug = file->slug;
    const std::string path = catalog_dir + "/" + name;
    struct stat st;
    // lstat() does not follow links, so a symbolic link is kept here, although the statistics
    // above count it as the file it points to.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(path.c_str()) == 0) {
      log_info(strfmt("Removed local catalog file %s: no drive is registered as %s.", path.c_str(),
                      slug.c_str()));
      // Only files that were really deleted join the result, after the temporary files it started
      // with.
      removed.push_back(path);
    } else {
      log_error_details(strfmt("Failed deleting local catalog file for %s at %s.",
                               slug.c_str(), path.c_str()),
                        errno_text(errno, path));
    }
  }
  return removed;
}

int migrate_legacy_local_catalog_files(
    const std::string& catalog_dir,
    const std::function<void(const std::string& slug, std::string_view compressed)>& before_place) {
  // Collected first because the loop below creates and removes files in this same folder.
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(catalog_dir.c_str())) {
    while (dirent* d = ::readdir(dir)) {
      std::string_view name = d->d_name;
      if (name.ends_with(kJsonSuffix) && !name.ends_with(kGzipSuffix)) names.emplace_back(name);
    }
    ::closedir(dir);
  }
  int converted = 0;
  for (const auto& name : names) {
    const std::string slug = name.substr(0, name.size() - kJsonSuffix.size());
    const std::string path = catalog_dir + "/" + name;
    // An existing compressed catalog wins: the legacy text is not converted over it, and the
    // legacy file stays where it is.
    if (path_exists(local_catalog_gzip_path(catalog_dir, slug))) continue;
    try {
      // Thrown inside the try so that a name such as ".json", whose slug is empty, is logged and
      // the other files are still converted.
      if (!is_safe_catalog_slug(slug)) throw std::runtime_error("unusable catalog file name");
      auto text = read_file(path);
      if (!text) throw std::runtime_error("file vanished: " + path);
      Json value = parse_json(*text);
      // An object is written anew by compress_catalog_document. Any other JSON value is compressed
      // as the text stands, and text that does not parse has already thrown, leaving its file
      // untouched.
      std::string compressed = value.is_object() ? compress_catalog_document(value)
                                                 : gzip_compress(*text);
      // An exception from `before_place` stops this file before anything is written, so it stays
      // in its legacy form and the loop moves on.
      if (before_place) before_place(slug, compressed);
      write_file_atomic(local_catalog_gzip_path(catalog_dir, slug), compressed);
      // The legacy file goes only once the compressed one is in place, so a failure on the way
      // never leaves the drive without a catalog. If this unlink fails, the file is logged and not
      // counted as converted.
      if (::unlink(path.c_str()) != 0) throw std::system_error(errno, std::generic_category(), path);
      ++converted;
    } catch (const std::exception& e) {
      log_error_details(strfmt("Failed migrating legacy local catalog file %s.", path.c_str()), e);
    }
  }
  if (converted > 0)
    log_info(strfmt("Migrated %d local catalog file(s) to compressed format.", converted));
  return converted;
}

std::vector<std::string> stored_catalog_slugs(const std::string& catalog_dir) {
  std::vector<std::string> slugs;
  if (DIR* dir = ::opendir(catalog_dir.c_str())) {
    while (dirent* d = ::readdir(dir)) {
      const auto file = classify_catalog_file_name(d->d_name);
      // Drives that have only a legacy file or documents are left out. Each slug appears once,
      // because a folder holds one file of a given name.
      if (file && file->kind == CatalogFileName::Kind::Compressed) slugs.push_back(file->slug);
    }
    ::closedir(dir);
  }
  // readdir() gives names in no fixed order. When the folder does not open, the list is simply
  // empty and nothing is logged.
  std::sort(slugs.begin(), slugs.end());
  return slugs;
}

}  // namespace lumora

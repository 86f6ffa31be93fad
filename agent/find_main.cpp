// lumora-find: the agent's file search from a terminal.
//
//   lumora-find [--json | --csv] [--limit N] [--drive SLUG] [--kind file|folder] TEXT
//
// Reads the agent's catalog index directly and read-only (the agent need
// not run), so it finds files on drives that are not mounted. The state
// directory is the agent's: CATALOG_AGENT_DATA_DIR when set, else the first
// of the agent's default folder, the run command's and the menu-bar app's
// that holds an index (agent_state_dir_candidates). A drive counts as online
// by the agent's own test, with the agent's volume roots. Exit status: 0
// with matches, 1 without, 2 on a usage or index error.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <string>
#include <string_view>

#include "agent/base/command_line.h"
#include "agent/base/fs.h"
#include "agent/base/json.h"
#include "agent/base/settings.h"
#include "agent/base/state_dir.h"
#include "agent/base/text.h"
#include "agent/catalog/catalog_index.h"
#include "agent/catalog/file_csv.h"
#include "agent/catalog/volumes.h"

namespace lumora {
namespace {

constexpr const char* kUsage =
    "usage: lumora-find [--json | --csv] [--limit N] [--drive SLUG] [--kind file|folder] TEXT\n"
    "       lumora-find --help | --version\n"
    "Finds files and folders whose name contains TEXT on every catalogued drive,\n"
    "online or offline, from the agent's catalog index. --csv writes every match\n"
    "(no limit) as CSV with a header row.\n";

// How a drive's state reads in the text output; the admin page's words.
constexpr const char* kOnlineWord = "online";
constexpr const char* kOfflineWord = "offline";

int usage_error(const std::string& message) { return lumora::usage_error("lumora-find", message, kUsage, stderr); }

// Every match as CSV on standard output (file_csv.h), written as the index
// gives them: drive by drive, each in tree order.
int write_csv(const std::string& path, const SearchOptions& options) {
  size_t matches = 0;
  try {
    CatalogIndex index(path, CatalogIndex::Mode::ReadOnly);
    std::map<std::string, IndexedCatalog> catalogs;
    for (IndexedCatalog& c : index.catalogs()) catalogs.emplace(c.slug, std::move(c));
    std::string out;
    append_file_csv_header(out);
    FileCsvRow row;
    index.for_each_match(options, [&](const SearchHit& hit) {
      const IndexedCatalog& c = catalogs[hit.slug];
      set_file_csv_match(row, hit, c.project_name, c.volume_name);
      append_file_csv_row(out, row);
      ++matches;
      if (out.size() >= (64 << 10)) {
        std::fwrite(out.data(), 1, out.size(), stdout);
        out.clear();
      }
    });
    std::fwrite(out.data(), 1, out.size(), stdout);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lumora-find: cannot read the catalog index %s: %s\n", path.c_str(), e.what());
    return 2;
  }
  return matches > 0 ? 0 : 1;
}

int find_main(int argc, char** argv) {
  if (auto request = info_request(argc, argv)) {
    return answer_info_request(*request, "lumora-find", kUsage, program_version(process_env()), stdout);
  }
  bool json = false;
  bool csv = false;
  SearchOptions options;
  std::string text;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--json") {
      json = true;
    } else if (arg == "--csv") {
      csv = true;
    } else if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--limit" && has_value) {
      char* end = nullptr;
      const long v = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || v < 1 || v > 10000) return usage_error("--limit takes a number from 1 to 10000");
      options.limit = static_cast<size_t>(v);
    } else if (arg == "--drive" && has_value) {
      options.slugs = std::set<std::string>{argv[++i]};
    } else if (arg == "--kind" && has_value) {
      options.kind = parse_entry_kind(argv[++i]);
      if (!options.kind) return usage_error("--kind takes 'file' or 'folder'");
    } else if (arg.starts_with("-") && arg != "-") {
      return usage_error("unknown option " + std::string(arg));
    } else if (text.empty()) {
      text = trim(arg);
    } else {
      text += " " + std::string(arg);
    }
  }
  if (text.empty()) return usage_error("no text to search for");

  Settings settings;
  try {
    settings = load_settings(process_env(), program_dir(), host_name(), home_dir());
  } catch (const std::exception& e) {
    return usage_error(std::string("invalid setting: ") + e.what());
  }
  set_volume_roots(settings.VOLUME_ROOTS);
  std::string path;
  std::string looked_in;
  for (const std::string& dir : agent_state_dir_candidates(process_env(), settings.STATE_DIR, home_dir())) {
    const std::string candidate = catalog_index_path(dir);
    if (path_exists(candidate)) {
      path = candidate;
      break;
    }
    looked_in += (looked_in.empty() ? "" : ", ") + candidate;
  }
  if (path.empty()) {
    std::fprintf(stderr, "lumora-find: no catalog index at %s (start the agent once to build it)\n", looked_in.c_str());
    return 2;
  }
  options.text = text;
  if (csv) return write_csv(path, options);
  const auto started = std::chrono::steady_clock::now();
  SearchResult result;
  std::map<std::string, IndexedCatalog> catalogs;
  try {
    CatalogIndex index(path, CatalogIndex::Mode::ReadOnly);
    for (IndexedCatalog& c : index.catalogs()) catalogs.emplace(c.slug, std::move(c));
    result = index.search(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lumora-find: cannot read the catalog index %s: %s\n", path.c_str(), e.what());
    return 2;
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();

  std::map<std::string, bool> mounted;
  Json results = Json::array();
  for (const SearchHit& hit : result.hits) {
    const IndexedCatalog& c = catalogs[hit.slug];
    if (!mounted.count(hit.slug)) mounted[hit.slug] = volume_path_is_available(c.volume_path);
    results.push_back(search_hit_json(hit, c.project_name, c.volume_name, c.volume_path, mounted[hit.slug]));
  }
  if (json) {
    Json body = Json::object();
    body["query"] = text;
    body["results"] = std::move(results);
    body["total"] = result.total;
    body["totalCapped"] = result.capped;
    body["tookMs"] = static_cast<double>(static_cast<int64_t>(ms * 100)) / 100;
    std::printf("%s\n", body.dump(2, ' ', false, Json::error_handler_t::replace).c_str());
  } else {
    std::string drive;
    for (const Json& r : results) {
      if (r["slug"] != drive) {
        drive = r["slug"];
        std::printf("%s%s \xe2\x80\x94 %s (%s, %s)\n", drive == results[0]["slug"] ? "" : "\n",
                    r["projectName"].get<std::string>().c_str(), r["volumeName"].get<std::string>().c_str(),
                    drive.c_str(), r["isMounted"].get<bool>() ? kOnlineWord : kOfflineWord);
      }
      std::printf("  %s%s  %s\n", r["path"].get<std::string>().c_str(), r["kind"] == "folder" ? "/" : "",
                  format_bytes(r["sizeBytes"].get<int64_t>()).c_str());
    }
    std::printf("%s%zu%s match%s (%.1f ms)\n", results.empty() ? "" : "\n", result.total,
                result.capped ? "+" : "", result.total == 1 ? "" : "es", ms);
  }
  return result.total > 0 ? 0 : 1;
}

}  // namespace
}  // namespace lumora

int main(int argc, char** argv) { return lumora::find_main(argc, argv); }

/*
 * Answers search and browse requests by joining index rows with the agent's drive records. Both
 * functions take the drives from visible_drives() for the caller's scope and query the index for
 * those slugs only, then build the JSON body. Each holds its own reference to the index for the
 * whole request, so a reopening by the worker does not pull it away. Lookups that cannot be
 * answered leave as CatalogLookupError with an HTTP status.
 */
#include "agent/core/catalog_search.h"

#include <chrono>
#include <map>
#include <set>

#include "agent/base/text.h"
#include "agent/catalog/local_store.h"
#include "agent/core/catalog_indexer.h"

namespace lumora {

namespace {

constexpr const char* kIndexUnavailable = "The catalog index is not available; see the agent's log.";

// The registry record of a drive the caller may see, with "isOnline";
// AgentError otherwise.
Json accessible_record(CatalogAgent& agent, const std::string& slug, const OwnerScope& scope) {
  // front() needs a non-empty list, so this relies on visible_drives() throwing for a slug it
  // cannot give to the caller.
  return agent.visible_drives(scope, slug).front();
}

double milliseconds_since(std::chrono::steady_clock::time_point start) {
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  // Cuts to two decimals without rounding: 12.3456 becomes 1234.56, then 1234, then 12.34.
  return static_cast<double>(static_cast<int64_t>(ms * 100)) / 100;
}

std::shared_ptr<CatalogIndex> open_index(CatalogAgent& agent) {
  std::shared_ptr<CatalogIndex> index = agent.catalog_indexer().index();
  // The index is null before the first opening, during a reopening and after a failed one, so this
  // can be a passing state.
  if (!index) throw CatalogLookupError(503, kIndexUnavailable);
  return index;
}

}  // namespace

Json search_drive_catalogs(CatalogAgent& agent, const CatalogSearchRequest& request,
                           const OwnerScope& owner_scope) {
  const auto started = std::chrono::steady_clock::now();
  std::map<std::string, Json> drives;  // slug -> record
  if (request.drive) {
    // Done before the index is asked for, so a drive the caller may not see gives the access error
    // even while the index is unavailable.
    drives.emplace(*request.drive, accessible_record(agent, *request.drive, owner_scope));
  }
  std::shared_ptr<CatalogIndex> index = open_index(agent);
  bool indexing = false;
  SearchOptions options;
  options.text = request.text;
  options.limit = request.limit;
  options.kind = request.kind;
  // The set exists from here on even if nothing is added, so a caller without visible drives
  // passes an empty set and not an absent one.
  options.slugs.emplace();
  if (request.drive) {
    options.slugs->insert(*request.drive);
    // Asked before the search runs. If indexing finishes in between, the answer is only marked as
    // incomplete when it is not; asking afterwards could hide that rows were missing.
    indexing = agent.catalog_indexer().behind(*request.drive);
  } else {
    std::set<std::string> indexed;
    for (const IndexedCatalog& c : index->catalogs()) indexed.insert(c.slug);
    for (Json& record : agent.visible_drives(owner_scope)) {
      std::string slug = text_field(record, "slug");
      // A visible drive without rows in the index cannot give a hit, so it is left out of both the
      // filter and the record map.
      if (!indexed.count(slug)) continue;
      options.slugs->insert(slug);
      drives.emplace(std::move(slug), std::move(record));
    }
    // With zero seconds this only looks and does not wait. It covers the whole worker, so indexing
    // of a drive outside the caller's view also sets the flag.
    indexing = !agent.catalog_indexer().wait_idle(0);
  }
  SearchResult found = index->search(options);

  Json results = Json::array();
  for (const SearchHit& hit : found.hits) {
    // at() throws for an unknown slug, so drives must hold a record for every slug put into
    // options.slugs; both branches above fill the two together.
    const Json& record = drives.at(hit.slug);
    Json r = search_hit_json(hit, text_field(record, "projectName"), text_field(record, "volumeName"),
                             text_field(record, "volumePath"), flag_field(record, "isOnline"));
    results.push_back(std::move(r));
  }
  Json body = Json::object();
  body["query"] = request.text;
  body["results"] = std::move(results);
  body["total"] = found.total;
  body["totalCapped"] = found.capped;
  body["indexing"] = indexing;
  body["tookMs"] = milliseconds_since(started);
  return body;
}

Json browse_drive_catalog(CatalogAgent& agent, const CatalogTreeRequest& request,
                          const OwnerScope& owner_scope) {
  const auto started = std::chrono::steady_clock::now();
  const Json record = accessible_record(agent, request.slug, owner_scope);
  std::shared_ptr<CatalogIndex> index = open_index(agent);
  FolderListing listing;
  switch (index->folder(request.slug, request.path, request.sort, request.offset, request.limit, listing)) {
    case FolderLookup::Found:
      break;
    case FolderLookup::NoCatalog:
      // Answers 503 only if a stored file exists and the worker has yet to deal with it. A stored
      // catalog that does not read has its rows dropped and is no longer behind, so it ends in the
      // 404 below.
      if (local_catalog_exists(agent.settings().catalog_dir(), request.slug) &&
          agent.catalog_indexer().behind(request.slug)) {
        throw CatalogLookupError(503, "This drive's catalog is still being indexed; try again shortly.");
      }
      throw CatalogLookupError(404, "No catalog is stored for this drive yet; scan it first.");
    case FolderLookup::NoSuchPath:
      throw CatalogLookupError(404, "The drive's catalog holds no folder " + request.path + ".");
    case FolderLookup::NotAFolder:
      throw CatalogLookupError(404, request.path + " is a file in the drive's catalog, not a folder.");
  }
  Json children = Json::array();
  for (const FolderEntry& e : listing.children) {
    Json c = Json::object();
    c["name"] = e.name;
    c["kind"] = entry_kind_name(e.kind);
    c["sizeBytes"] = e.size_bytes;
    // Files carry no count keys at all, so readers of the JSON must not expect them on every
    // child.
    if (e.kind == EntryKind::Folder) {
      c["fileCount"] = e.file_count;
      c["folderCount"] = e.folder_count;
    }
    children.push_back(std::move(c));
  }
  Json body = Json::object();
  body["slug"] = request.slug;
  body["projectName"] = text_field(record, "projectName");
  body["volumeName"] = text_field(record, "volumeName");
  body["isMounted"] = flag_field(record, "isOnline");
  // Path and name come from the index's listing, not from the request, while offset below repeats
  // what was asked for.
  body["path"] = listing.path;
  body["name"] = listing.name;
  body["sizeBytes"] = listing.size_bytes;
  body["fileCount"] = listing.file_count;
  body["folderCount"] = listing.folder_count;
  body["childCount"] = listing.child_count;
  body["offset"] = request.offset;
  body["children"] = std::move(children);
  body["tookMs"] = milliseconds_since(started);
  return body;
}

}  // namespace lumora

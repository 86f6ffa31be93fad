/*
 * Builds the JSON answers about changes and copies. Functions for a single drive first pass its
 * slug to visible_drives(), which throws for a drive the caller may not see; the others work
 * through the list it returns. Change records come from the recorder's history, copies from a
 * search of the open index over a chosen list of slugs. Whatever cannot be found, or an index that
 * is not open, ends in a CatalogLookupError with its HTTP status.
 */
#include "agent/core/change_queries.h"

#include "agent/base/text.h"
#include "agent/catalog/copies.h"
#include "agent/core/catalog_indexer.h"
#include "agent/core/catalog_search.h"

namespace lumora {

namespace {

// The caller holds the returned pointer for the whole query, so the indexer may replace its index
// meanwhile without ending this one.
std::shared_ptr<CatalogIndex> ready_index(CatalogAgent& agent) {
  std::shared_ptr<CatalogIndex> index = agent.catalog_indexer().index();
  if (!index) throw CatalogLookupError(503, "The catalog index is not available; see the agent's log.");
  return index;
}

std::vector<std::string> slugs_of(const std::vector<Json>& drives) {
  std::vector<std::string> slugs;
  for (const Json& d : drives) slugs.push_back(text_field(d, "slug"));
  return slugs;
}

}  // namespace

Json latest_changes_json(CatalogAgent& agent, const OwnerScope& scope) {
  const ChangeRecorder& changes = agent.change_recorder();
  Json drives = Json::array();
  for (const Json& d : agent.visible_drives(scope)) {
    const std::string slug = text_field(d, "slug");
    // Records come newest first, so a page of one from offset 0 is the latest.
    ChangeHistory::RecordPage page = changes.history().records(slug, 0, 1);
    Json row = Json::object();
    row["slug"] = slug;
    row["lastChange"] = page.records.empty() ? Json(nullptr) : page.records[0];
    // The stored id is compared with the newest record only, so a later scan that makes a new
    // record turns this false again. A drive with no record is false, too.
    row["acknowledged"] = !page.records.empty() && changes.acknowledged(slug) == text_field(page.records[0], "id");
    drives.push_back(std::move(row));
  }
  return Json{{"drives", std::move(drives)}};
}

Json acknowledge_change_json(CatalogAgent& agent, const std::string& slug, const std::string& id,
                             const OwnerScope& scope) {
  // Called for its exception alone; the list is not needed.
  agent.visible_drives(scope, slug);
  // acknowledge() stores whatever id it is given, so the record must be looked up before.
  if (!agent.change_recorder().history().record(slug, id))
    throw CatalogLookupError(404, "Drive " + slug + " has no change record " + id + ".");
  agent.change_recorder().acknowledge(slug, id);
  return Json{{"slug", slug}, {"acknowledged", id}};
}

Json drive_changes_json(CatalogAgent& agent, const std::string& slug, const OwnerScope& scope, size_t offset,
                        size_t limit) {
  agent.visible_drives(scope, slug);
  ChangeHistory::RecordPage page = agent.change_recorder().history().records(slug, offset, limit);
  Json body = Json::object();
  body["changes"] = Json::array();
  for (Json& r : page.records) body["changes"].push_back(std::move(r));
  body["total"] = page.total;
  return body;
}

Json drive_change_entries_json(CatalogAgent& agent, const std::string& slug, const std::string& id,
                               const OwnerScope& scope, size_t offset, size_t limit,
                               std::optional<ChangeKind> kind) {
  agent.visible_drives(scope, slug);
  std::optional<ChangeHistory::EntryPage> page;
  try {
    page = agent.change_recorder().history().entries(slug, id, offset, limit, kind);
  } catch (const std::runtime_error&) {
    // Two cases are told apart: an exception here means the entries could not be read, while an
    // empty page below means there is no such record.
    throw CatalogLookupError(404, "The entries of change record " + id + " of " + slug +
                                      " are no longer available.");
  }
  if (!page) throw CatalogLookupError(404, "Drive " + slug + " has no change record " + id + ".");
  Json body = Json::object();
  body["entries"] = Json::array();
  for (Json& e : page->entries) body["entries"].push_back(std::move(e));
  body["total"] = page->total;
  return body;
}

Json drive_copies_json(CatalogAgent& agent, const std::string& slug, const OwnerScope& scope, bool only_single,
                       size_t offset, size_t limit) {
  // front() needs at least one drive; this relies on visible_drives() throwing for an unknown slug
  // instead of returning an empty list.
  const std::string owner = text_field(agent.visible_drives(scope, slug).front(), "ownerUid");
  // The drive first (number 0), then the other drives of its owner.
  std::vector<std::string> slugs{slug};
  // A scope may cover drives of several owners. Those of other owners are left out, so a copy
  // there does not count as a copy of this drive's file.
  for (const Json& d : agent.visible_drives(scope))
    if (text_field(d, "slug") != slug && text_field(d, "ownerUid") == owner) slugs.push_back(text_field(d, "slug"));
  std::shared_ptr<CatalogIndex> index = ready_index(agent);
  CopyFinder finder = find_copies_in_index(*index, slugs, agent.settings().COPY_MIN_BYTES);
  return copies_page_json(finder, *index, 0, only_single, offset, limit);
}

Json project_copies_summary_json(CatalogAgent& agent, const std::optional<std::string>& project,
                                 const OwnerScope& scope) {
  std::vector<Json> drives;
  for (Json& d : agent.visible_drives(scope))
    if (!project || text_field(d, "projectName") == *project) drives.push_back(std::move(d));
  // A project whose drives are all outside the scope gets the same answer as one that does not
  // exist. Without a project, an empty list is no error.
  if (project && drives.empty()) throw CatalogLookupError(404, "No drive belongs to the project " + *project + ".");
  std::shared_ptr<CatalogIndex> index = ready_index(agent);
  // Copies are looked for among these drives only: a file whose second copy lies on a drive
  // outside the project still counts as a single copy.
  return copies_summary_json(find_copies_in_index(*index, slugs_of(drives), agent.settings().COPY_MIN_BYTES));
}

}  // namespace lumora

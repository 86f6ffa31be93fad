/*
 * Turns a raw volume list into clean rows and keeps the agent's cached copy in step with them.
 * set_mounted_volume_cache() normalises the list first, then applies it under the agent's lock,
 * where a signature of the rows decides whether the cache is rewritten. Because the rows are
 * sorted, listing the same volumes in another order does not count as a change.
 */
#include "agent/http/mounted_volumes.h"

#include <algorithm>
#include <set>

#include "agent/catalog/volumes.h"
#include "agent/core/log.h"
#include "agent/core/util.h"

namespace lumora::http {

namespace {

// Text of a member read "by truthiness": false, 0, "", null are false.
bool truthy_member(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0;
  if (value.is_string()) return !value.get<std::string>().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  return true;
}

}  // namespace

Json normalize_mounted_volume_rows(const Json& volumes) {
  Json rows = Json::array();
  if (!volumes.is_array()) return rows;
  std::set<std::string> seen;
  std::vector<Json> collected;
  for (const Json& item : volumes) {
    if (!item.is_object()) continue;
    // Presence decides, not content: a "path" that is null still hides "volumePath".
    const Json& raw_path = item.contains("path") ? item["path"] : item.value("volumePath", Json());
    std::string key = normalize_mounted_volume_key(volume_value_text(raw_path));
    if (key.empty()) continue;
    // Compared in lower case, while the row keeps the key's own case.
    if (!seen.insert(ascii_lower(key)).second) continue;
    const Json& raw_name = item.contains("name") ? item["name"] : item.value("volumeName", Json());
    Json row = Json::object();
    row["name"] = normalize_volume_name(volume_value_text(raw_name), key);
    row["path"] = key;
    // A missing flag means mounted, but an explicit null means not mounted.
    row["isMounted"] = item.contains("isMounted") ? truthy_member(item["isMounted"]) : true;
    collected.push_back(std::move(row));
  }
  // Lower-cased paths are unique by now, so no two rows tie.
  std::stable_sort(collected.begin(), collected.end(), [](const Json& a, const Json& b) {
    std::string an = ascii_lower(a["name"].get<std::string>());
    std::string bn = ascii_lower(b["name"].get<std::string>());
    if (an != bn) return an < bn;
    return ascii_lower(a["path"].get<std::string>()) < ascii_lower(b["path"].get<std::string>());
  });
  for (auto& row : collected) rows.push_back(std::move(row));
  return rows;
}

std::string mounted_volume_signature(const Json& rows) {
  Json reduced = Json::array();
  for (const Json& row : rows) {
    // Other members are left out, so a difference in them is not a change.
    Json r = Json::object();
    r["name"] = trim(row.value("name", ""));
    r["path"] = trim(row.value("path", ""));
    r["isMounted"] = row.value("isMounted", true);
    reduced.push_back(std::move(r));
  }
  return reduced.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json apply_mounted_volume_rows(CatalogAgent::MountedVolumeCache& cache, const Json& rows,
                               const std::string& source, const std::string& now, bool& changed) {
  // An empty list signs as "[]", which still differs from a cache whose signature is an empty
  // string.
  std::string signature = mounted_volume_signature(rows);
  changed = signature != cache.signature;
  if (changed) {
    cache.rows = rows;
    cache.signature = signature;
    // Moves only with the rows; the source below is recorded even when they stay the same.
    cache.updated_at = now;
  }
  if (!source.empty()) cache.source = source;
  Json summary = Json::object();
  summary["changed"] = changed;
  summary["count"] = cache.rows.size();
  // A cache that has no time yet reports `now` without storing it.
  summary["updatedAt"] = cache.updated_at.empty() ? now : cache.updated_at;
  summary["source"] = cache.source;
  return summary;
}

Json mounted_volume_snapshot(const CatalogAgent::MountedVolumeCache& cache) {
  Json volumes = Json::array();
  for (const Json& row : cache.rows) {
    // The snapshot leaves out isMounted.
    volumes.push_back(Json{{"name", row.value("name", "")}, {"path", row.value("path", "")}});
  }
  Json snapshot = Json::object();
  snapshot["volumes"] = volumes;
  snapshot["updatedAt"] = cache.updated_at;
  snapshot["source"] = cache.source;
  return snapshot;
}

Json set_mounted_volume_cache(CatalogAgent& agent, const Json& volumes, const std::string& source_in,
                              const std::string& reason_in, bool& changed) {
  Json rows = normalize_mounted_volume_rows(volumes);
  // Cut before trimming, so a text opening with 80 spaces becomes empty and the cached source
  // stays.
  std::string source = trim(utf8_prefix(source_in, 80));
  std::string reason = trim(utf8_prefix(reason_in, 120));
  std::string now = now_iso();
  // Rows and time are prepared beforehand to keep the locked section short.
  Json summary = agent.with_mounted_volume_cache([&](CatalogAgent::MountedVolumeCache& cache) {
    return apply_mounted_volume_rows(cache, rows, source, now, changed);
  });
  if (changed) {
    // Logged after the lock is released, from the local rows; the reason is not cached.
    log_info(strfmt("Mounted volume cache updated: count=%zu source=%s reason=%s.", rows.size(),
                    source.empty() ? "unknown" : source.c_str(), reason.empty() ? "n/a" : reason.c_str()));
  }
  return summary;
}

}  // namespace lumora::http

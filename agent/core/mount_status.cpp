/*
 * Finds drives whose mount state changed and brings volume lists into a comparable form. Raw lists
 * become cleaned, sorted rows, and inventory rows are filtered from rows of that shape; each kind
 * has a signature function that turns it into text for comparison. collect_mount_status_updates()
 * works on drive records instead, returning payloads for changed states and, when due, heartbeats.
 * Nothing is kept between calls: a changed state is written into the caller's records.
 */
#include "agent/core/mount_status.h"

#include <algorithm>
#include <set>

#include "agent/catalog/tree.h"  // unicode_lower
#include "agent/catalog/volumes.h"
#include "agent/core/catalog_agent.h"
#include "agent/base/json.h"
#include "agent/base/text.h"

namespace lumora {

namespace {

// A member read by truthiness: false, 0, "", null and empty containers are
// false.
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
    // The key's presence decides, not its value, so a null path is not replaced by volumePath.
    const Json& raw_path = item.contains("path") ? item["path"] : item.value("volumePath", Json());
    std::string key = normalize_mounted_volume_key(volume_value_text(raw_path));
    if (key.empty()) continue;
    // Keys that differ only in case are one volume; the first row wins and keeps its spelling.
    if (!seen.insert(unicode_lower(key)).second) continue;
    const Json& raw_name = item.contains("name") ? item["name"] : item.value("volumeName", Json());
    Json row = Json::object();
    row["name"] = normalize_volume_name(volume_value_text(raw_name), key);
    row["path"] = key;
    row["isMounted"] = item.contains("isMounted") ? truthy_member(item["isMounted"]) : true;
    collected.push_back(std::move(row));
  }
  // The signature depends on row order, so sorting keeps the same volumes listed in another order
  // from looking changed.
  std::stable_sort(collected.begin(), collected.end(), [](const Json& a, const Json& b) {
    std::string an = unicode_lower(a["name"].get<std::string>());
    std::string bn = unicode_lower(b["name"].get<std::string>());
    if (an != bn) return an < bn;
    return unicode_lower(a["path"].get<std::string>()) < unicode_lower(b["path"].get<std::string>());
  });
  for (auto& row : collected) rows.push_back(std::move(row));
  return rows;
}

// Rows must be objects, or value() throws. Members are rebuilt in a fixed order, so their input
// order has no effect.
std::string mounted_volume_signature(const Json& rows) {
  Json reduced = Json::array();
  for (const Json& row : rows) {
    Json r = Json::object();
    r["name"] = trim(row.value("name", ""));
    r["path"] = trim(row.value("path", ""));
    r["isMounted"] = row.value("isMounted", true);
    reduced.push_back(std::move(r));
  }
  return reduced.dump(-1, ' ', false, Json::error_handler_t::replace);
}

MountStatusCollection collect_mount_status_updates(
    Json& drives, const std::function<bool(const std::string& path)>& is_mounted,
    bool heartbeat_due, const std::string& sync_time) {
  MountStatusCollection out;
  for (auto& [slug, record] : drives.items()) {
    // Every slug is listed, changed or not, trimmed and lower-cased like the keys of
    // DriveUpsertQueue.
    out.slugs.push_back(ascii_lower(trim(slug)));
    const bool mounted = is_mounted(text_field(record, "volumePath"));
    auto stored = record.find("isMounted");
    // A missing or non-boolean value counts as a change: the text "true" on a mounted drive is
    // replaced by the boolean, and the next call finds no change.
    const bool changed = stored == record.end() || !stored->is_boolean() || stored->get<bool>() != mounted;
    if (changed) {
      record["isMounted"] = mounted;
      record["mountStatusUpdatedAt"] = sync_time;
      out.updates.push_back({record, true, "state-change"});
      ++out.state_changes;
    } else if (heartbeat_due) {
      // A heartbeat stamps a copy, so the stored record keeps its own stamp and changes only with
      // the mount state.
      Json copy = record;
      copy["isMounted"] = mounted;
      copy["mountStatusUpdatedAt"] = sync_time;
      out.updates.push_back({std::move(copy), false, "heartbeat"});
    }
  }
  return out;
}

Json mounted_volume_inventory_rows(const Json& cache_rows) {
  Json rows = Json::array();
  if (!cache_rows.is_array()) return rows;
  for (const Json& row : cache_rows) {
    if (!row.is_object() || !flag_field(row, "isMounted", true)) continue;
    const std::string path = normalize_volume_path(text_field(row, "path"));
    if (!path.starts_with('/') || volume_mount_root(path).empty()) continue;
    rows.push_back(Json{{"volumePath", path},
                        {"volumeName", normalize_volume_name(text_field(row, "name"), path)},
                        {"isMounted", true}});
  }
  return rows;
}

std::string mounted_volume_inventory_signature(const Json& rows) {
  return rows.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Candidates are tried in a fixed order, so a drive's owner matters only when the broker's and the
// persisted one both count as unowned. An empty result means that no candidate was left.
std::string resolve_inventory_owner(const std::string& broker_owner, const std::string& persisted_owner,
                                    const std::vector<std::string>& drive_owners) {
  if (!is_unowned_owner_uid(broker_owner)) return broker_owner;
  if (!is_unowned_owner_uid(persisted_owner)) return persisted_owner;
  for (const std::string& owner : drive_owners) {
    if (!is_unowned_owner_uid(owner)) return owner;
  }
  return "";
}

}  // namespace lumora

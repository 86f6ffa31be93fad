#include "agent/catalog/catalog_payload.h"

namespace lumora {

std::string CatalogPayload::compressed() const {
  return typed_ ? compress_catalog_document(*typed_) : compress_catalog_document(*json_);
}

void CatalogPayload::append_compact_json(std::string& out, size_t room_after) const {
  if (typed_) append_catalog_document_compact_json(*typed_, out, room_after);
  else append_catalog_document_compact_json(*json_, out, room_after);
}

Json CatalogPayload::summary() const {
  Json head = Json::object();
  if (typed_) {
    const CatalogDocument& d = *typed_;
    head["updatedAt"] = d.updatedAt;
    head["codec"] = d.codec;
    head["projectTotalBytes"] = d.projectTotalBytes;
    // As the compact form writes them: an unknown size has an integer 0.
    head["drive"] = Json{{"freeBytes", d.drive.free},
                         {"usedPercentage", d.drive.total == 0 ? Json(0) : Json(used_percentage(d.drive))}};
    return head;
  }
  const Json& doc = *json_;
  if (!doc.is_object()) return nullptr;
  for (const char* key : {"updatedAt", "codec", "projectTotalBytes"}) {
    auto it = doc.find(key);
    if (it != doc.end()) head[key] = *it;
  }
  auto drive = doc.find("drive");
  if (drive != doc.end()) {
    if (!drive->is_object()) {
      head["drive"] = *drive;
    } else {
      Json kept = Json::object();
      for (const char* key : {"freeBytes", "usedPercentage"}) {
        auto it = drive->find(key);
        if (it != drive->end()) kept[key] = *it;
      }
      head["drive"] = std::move(kept);
    }
  }
  return head;
}

}  // namespace lumora

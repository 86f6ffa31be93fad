// CatalogPayload: a catalog as the cloud calls take it.
//
// A scan hands over its typed CatalogDocument; a retried publish or a backup
// import hands over the JSON document read back from disk. The payload
// refers to either without converting one into the other, so a scan never
// builds a JSON value of its tree. It is a view: the document it was made
// from must outlive it.
//
// Both forms give the same compact text and compressed form (document.h).
#pragma once

#include <string>

#include "agent/catalog/document.h"
#include "agent/core/json.h"

namespace lumora {

class CatalogPayload {
 public:
  // Implicit on purpose: callers pass whichever form they hold.
  CatalogPayload(const CatalogDocument& doc) : typed_(&doc) {}  // NOLINT(google-explicit-constructor)
  CatalogPayload(const Json& doc) : json_(&doc) {}              // NOLINT(google-explicit-constructor)

  // The compressed form (gzip of the compact text).
  std::string compressed() const;
  // Appends the compact JSON text of the whole document, tree included,
  // with `room_after` more bytes reserved (document.h).
  void append_compact_json(std::string& out, size_t room_after = 0) const;

  // The members the cloud records beside the catalog: updatedAt, codec,
  // projectTotalBytes and drive {freeBytes, usedPercentage}, in a small
  // object. Each is present when the document has it, with the document's
  // value; a typed document gives the values of its JSON form. A JSON
  // document that is not an object gives null. The tree is never copied.
  Json summary() const;

 private:
  const CatalogDocument* typed_ = nullptr;  // exactly one of the two is set
  const Json* json_ = nullptr;
};

}  // namespace lumora

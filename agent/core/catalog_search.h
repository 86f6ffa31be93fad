// Search and folder browsing over the catalog index for request handlers:
// the index's answers joined with the drive registry (names, whether the
// drive is mounted now) and limited to the drives the caller may see.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>

#include "agent/base/json.h"
#include "agent/catalog/catalog_index.h"
#include "agent/core/catalog_agent.h"

namespace lumora {

// A search or browse the index cannot answer: `status` is the HTTP status
// (404 for a path or catalog it does not hold, 503 while it is not ready),
// what() the text for the caller.
class CatalogLookupError : public std::runtime_error {
 public:
  CatalogLookupError(int status, const std::string& detail) : std::runtime_error(detail), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

struct CatalogSearchRequest {
  std::string text;
  size_t limit = 50;
  std::optional<std::string> drive;  // one drive's slug
  std::optional<EntryKind> kind;
};

// {"query","results":[{slug,projectName,volumeName,volumePath,isMounted,
//  path,name,kind,sizeBytes}],"total","totalCapped","indexing","tookMs"}.
// `indexing` tells that some catalog may not be searchable yet. An unknown
// drive throws AgentError NotFound, a foreign one Forbidden.
Json search_drive_catalogs(CatalogAgent& agent, const CatalogSearchRequest& request,
                           const OwnerScope& owner_scope);

struct CatalogTreeRequest {
  std::string slug;
  std::string path = "/";
  FolderSort sort = FolderSort::Catalog;
  size_t offset = 0;
  size_t limit = 500;
};

// {"slug","projectName","volumeName","isMounted","path","name","sizeBytes",
//  "fileCount","folderCount","childCount","offset","children":[{name,kind,
//  sizeBytes[,fileCount,folderCount]}],"tookMs"}. Throws AgentError for an
// unknown or foreign drive and CatalogLookupError otherwise.
Json browse_drive_catalog(CatalogAgent& agent, const CatalogTreeRequest& request,
                          const OwnerScope& owner_scope);

}  // namespace lumora

// The clips of the drives for request handlers: the media facts of a
// folder's children, the clips below a folder with their summary, and the
// clip search ("which clip holds 14:23:10:05 on reel A003?"). Each reads the
// drives' clips documents (clips_document.h) from the catalogs folder, never
// a drive, so it answers for drives that are not mounted; drive checks and
// owner scope are those of the drive routes (AgentError NotFound or
// Forbidden). Any thread; no lock of its own.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "agent/base/json.h"
#include "agent/core/catalog_agent.h"

namespace lumora {

// Gives each child of a browse answer (browse_drive_catalog()) that is a
// clip its "media" object.
void add_clip_media(CatalogAgent& agent, Json& tree_answer);

// list_clips() / summarize_clips() of the drive's clips document below
// `folder`.
Json list_drive_clips(CatalogAgent& agent, const std::string& slug, const std::string& folder,
                      size_t offset, size_t limit, const OwnerScope& owner_scope);
Json summarize_drive_clips(CatalogAgent& agent, const std::string& slug, const std::string& folder,
                           const OwnerScope& owner_scope);

struct ClipSearchRequest {
  std::string text;                  // part of the clip's name, any case; "" for any
  std::optional<std::string> drive;  // one drive's slug
  std::string codec;                 // part of the video codec's name, any case
  std::string fps;                   // "23.976" or "24000/1001"
  std::optional<int64_t> width, height;
  std::string reel, camera;          // equal, any case
  std::string timecode;              // "HH:MM:SS:FF": the clips whose range holds it
  size_t limit = 50;
};
// {"query","results":[{slug,projectName,volumeName,volumePath,isMounted,
//  path,name,kind:"clip",sizeBytes,media}],"total","totalCapped":false,
//  "indexing":false,"tookMs"}, results by drive, then path.
Json search_drive_clips(CatalogAgent& agent, const ClipSearchRequest& request,
                        const OwnerScope& owner_scope);

}  // namespace lumora

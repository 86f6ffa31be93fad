// The clips document as an optional member of a drive backup.
#include <stdexcept>

#include "agent/base/fs.h"
#include "agent/base/json.h"
#include "agent/base/log.h"
#include "agent/base/text.h"
#include "agent/core/agent_error.h"
#include "agent/core/drive_backup.h"
#include "agent/media/clips_document.h"

namespace lumora {

std::optional<Json> clips_for_backup(const std::string& catalog_dir, const std::string& slug) {
  try {
    std::optional<std::string> compressed = read_file(clips_document_path(catalog_dir, slug));
    if (!compressed) return std::nullopt;
    parse_clips_document(*compressed);  // bounds and form
    return parse_json(gzip_decompress(*compressed));
  } catch (const std::exception& e) {
    log_error_details(strfmt("The clips of %s are left out of the backup.", slug.c_str()), e);
    return std::nullopt;
  }
}

std::optional<ClipsDocument> clips_from_backup(const Json& backup) {
  const auto it = backup.is_object() ? backup.find("clips") : backup.end();
  if (it == backup.end() || it->is_null()) return std::nullopt;
  if (!it->is_object()) throw AgentError(AgentErrorKind::InvalidInput, kBackupBadClips);
  const std::string compressed = gzip_compress(it->dump(-1, ' ', false, Json::error_handler_t::replace));
  try {
    return parse_clips_document(compressed);
  } catch (const std::exception& e) {
    throw AgentError(AgentErrorKind::InvalidInput, std::string(kBackupBadClips) + " (" + e.what() + ")");
  }
}

}  // namespace lumora

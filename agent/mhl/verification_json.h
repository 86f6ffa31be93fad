// The JSON forms of media hash list results: a history as the agent keeps
// it with a drive's documents, and a managed folder's verification as the
// API answers it, with the one-line summary the pages show.
//
// Pure functions; any thread. Lists are arrays (never objects keyed by path),
// so reading stays linear in the size of the document.
#pragma once

#include <string>
#include <string_view>

#include "agent/base/json.h"
#include "agent/mhl/completeness.h"
#include "agent/mhl/drive_verify.h"
#include "agent/mhl/manifest.h"

namespace lumora::mhl {

// {"path","signature","hashFormats","problems","nested","chain","generations","files"}.
Json history_to_json(const History& history);
// Reads history_to_json()'s form back; lenient: missing keys read as empty,
// unknown hash formats and malformed values are dropped.
History history_from_json(const Json& json);

struct LastVerify {
  std::string finished_at;  // ISO time of the service
  FolderVerify result;
};

// {"path", "generations": [{"number","createdAt","tool","toolVersion","host",
// "authors","process"}], "lastSealedAt", "tool", "hashFormats",
// "listedFiles", "missing", "sizeMismatch", "unlisted", "manifestError",
// "lastVerify": {"finishedAt","verified","failed","missing","failedPaths",
// "missingPaths"}}; "lastVerify" only when `last` is given, "manifestError"
// null when the history has no problem (else its problems joined by "; ").
Json folder_verification_json(const History& history, const Completeness& completeness,
                              const LastVerify* last = nullptr);

// {"finishedAt","verified","failed","missing","failedPaths","missingPaths"},
// and back (lenient, as history_from_json; `path` names the folder).
Json last_verify_to_json(const LastVerify& last);
LastVerify last_verify_from_json(const Json& json, const std::string& path);

// {"listed","unchecked","missing","sizeMismatch": [{"path","expected","found"}],
// "unlisted"}: a completeness check as the agent keeps it, and back.
Json completeness_to_json(const Completeness& completeness);
Completeness completeness_from_json(const Json& json);

// "A002R2EC: 412 files sealed 2026-12-01 by OffloadTool; all present", or
// "...; 3 missing, 1 of another size", with "; changed manifest" (the kind
// of the first problem) after either when the history has problems; "...:
// not sealed" without generations, "...: unreadable manifest" when the
// history has problems and no generation could be read. `name` names the folder (its last path
// component, or the volume's name for the drive's root).
std::string seal_summary(std::string_view name, const History& history, const Completeness& completeness);

}  // namespace lumora::mhl

// The verification document of a drive: what its managed folders' media
// hash lists say, what the last scan found of their files, and the last
// verify of each. Kept beside the drive's catalog as
// "<slug>.verification.json.gz" in the catalogs folder.
//
// Plain data and functions, any thread; reading and writing block on the
// file. Writes are atomic (write_file_atomic). Callers serialise the
// writers of one drive: the manifest step of a scan and a verify request
// never run together for a drive (ScanRegistry refuses it).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent/base/json.h"
#include "agent/mhl/completeness.h"
#include "agent/mhl/manifest.h"
#include "agent/mhl/verification_json.h"

namespace lumora {

struct VerifiedFolder {
  mhl::History history;
  mhl::Completeness completeness;
  std::optional<mhl::LastVerify> last_verify;
  // Sealed by the agent without writing to the drive: the history exists
  // in this document only, and scans keep it.
  bool agent_only = false;
};

struct DriveVerification {
  std::vector<VerifiedFolder> folders;  // in path order
};

std::string verification_document_path(const std::string& catalog_dir, const std::string& slug);

// {"folders": [{"history", "completeness", "lastVerify", "agentOnly"}]}, and back
// (lenient: what does not read is left out).
Json verification_document_to_json(const DriveVerification& doc);
DriveVerification verification_document_from_json(const Json& json);

// nullopt when the drive has no document or it does not read (logged).
// Never throws.
std::optional<DriveVerification> read_verification_document(const std::string& catalog_dir,
                                                             const std::string& slug);
// Throws std::system_error when it cannot be written; the previous file
// is then unchanged.
void write_verification_document(const std::string& catalog_dir, const std::string& slug,
                                 const DriveVerification& doc);
void delete_verification_document(const std::string& catalog_dir, const std::string& slug);

// The API's answer: {"folders": [folder_verification_json, with "summary"
// (seal_summary(); the drive's root is named `root_name`) and "sealedBy":
// "agent" for the agent's own seals]}.
Json verification_answer(const DriveVerification& doc, const std::string& root_name);
// {"folders","listedFiles","missing","sizeMismatch","unlisted","manifestErrors"}:
// the counts of a scan's answer.
Json verification_counts(const DriveVerification& doc);

}  // namespace lumora

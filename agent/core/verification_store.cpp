/*
 * Turns a drive's verification document into gzip-compressed JSON on disk and back, and builds
 * from the same structure the detailed API answer and the totals of a scan's answer. Writing goes
 * from the structs through JSON text and gzip to an atomic file write, and reading runs that path
 * in reverse. The two directions treat failure differently: a read logs it and answers nullopt,
 * while a write lets the exception reach its caller. No state is kept between calls.
 */
#include "agent/core/verification_store.h"

#include "agent/catalog/local_store.h"

#include <unistd.h>

#include <cerrno>

#include "agent/base/fs.h"
#include "agent/base/gzip_stream.h"
#include "agent/base/log.h"
#include "agent/base/text.h"

namespace lumora {

namespace {

// Never throws for a missing key or a non-object, so lenient reading needs no checks before each
// lookup. The result refers into `j` or to the shared null, so `j` must outlive it.
const Json& member(const Json& j, const char* key) {
  static const Json kNull;
  if (!j.is_object()) return kNull;
  const auto it = j.find(key);
  return it == j.end() ? kNull : *it;
}

}  // namespace

std::string verification_document_path(const std::string& catalog_dir, const std::string& slug) {
  return drive_document_path(catalog_dir, slug, "verification");
}

Json verification_document_to_json(const DriveVerification& doc) {
  Json folders = Json::array();
  for (const auto& f : doc.folders) {
    Json one = {{"history", mhl::history_to_json(f.history)}, {"completeness", mhl::completeness_to_json(f.completeness)}};
    // Written only when set; the reader turns an absent key back into nullopt here and into false
    // for "agentOnly".
    if (f.last_verify) one["lastVerify"] = mhl::last_verify_to_json(*f.last_verify);
    if (f.agent_only) one["agentOnly"] = true;
    folders.push_back(std::move(one));
  }
  return {{"version", 1}, {"folders", std::move(folders)}};
}

DriveVerification verification_document_from_json(const Json& json) {
  DriveVerification doc;
  // Gives an empty document, not a failure: read_verification_document then returns a value with
  // no folders instead of nullopt.
  if (!member(json, "folders").is_array()) return doc;
  for (const auto& f : member(json, "folders")) {
    if (!member(f, "history").is_object()) continue;
    VerifiedFolder folder;
    folder.history = mhl::history_from_json(member(f, "history"));
    folder.completeness = mhl::completeness_from_json(member(f, "completeness"));
    // Needs the history read first, since its path is handed on to the last verify.
    if (member(f, "lastVerify").is_object())
      folder.last_verify = mhl::last_verify_from_json(member(f, "lastVerify"), folder.history.path);
    folder.agent_only = flag_field(f, "agentOnly");
    doc.folders.push_back(std::move(folder));
  }
  return doc;
}

std::optional<DriveVerification> read_verification_document(const std::string& catalog_dir,
                                                             const std::string& slug) {
  const std::string path = verification_document_path(catalog_dir, slug);
  try {
    auto bytes = read_file(path);
    if (!bytes) return std::nullopt;
    return verification_document_from_json(parse_json(gzip_decompress(*bytes)));
  } catch (const std::exception& e) {
    log_error_details(strfmt("The verification document %s does not read; it is made again.", path.c_str()), e);
    return std::nullopt;
  }
}

void write_verification_document(const std::string& catalog_dir, const std::string& slug,
                                 const DriveVerification& doc) {
  // File names need not be valid UTF-8, and a strict dump would throw on one and lose the whole
  // document. With `replace` the bad bytes become U+FFFD, so such a name reads back changed.
  write_file_atomic(verification_document_path(catalog_dir, slug),
                    gzip_compress(verification_document_to_json(doc).dump(-1, ' ', false, Json::error_handler_t::replace)));
}

void delete_verification_document(const std::string& catalog_dir, const std::string& slug) {
  const std::string path = verification_document_path(catalog_dir, slug);
  // A drive without a document is no error. Other failures are only logged; the caller is not
  // told.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    log_error(strfmt("Failed deleting the verification document %s.", path.c_str()));
}

Json verification_answer(const DriveVerification& doc, const std::string& root_name) {
  Json folders = Json::array();
  for (const auto& f : doc.folders) {
    folders.push_back(mhl::folder_verification_json(f.history, f.completeness, f.last_verify ? &*f.last_verify : nullptr));
    const std::string& path = f.history.path;
    // "Day1/A001" has its last slash at 4, so the name starts at 5: "A001". Without a slash, npos
    // + 1 wraps to 0 and the whole path is the name.
    const std::string name = path.empty() ? root_name : path.substr(path.rfind('/') + 1);
    folders.back()["summary"] = mhl::seal_summary(name, f.history, f.completeness);
    if (f.agent_only) folders.back()["sealedBy"] = "agent";
  }
  return {{"folders", std::move(folders)}};
}

Json verification_counts(const DriveVerification& doc) {
  int64_t listed = 0, missing = 0, sizes = 0, unlisted = 0, errors = 0;
  for (const auto& f : doc.folders) {
    listed += f.completeness.listed;
    missing += static_cast<int64_t>(f.completeness.missing.size());
    sizes += static_cast<int64_t>(f.completeness.size_mismatch.size());
    unlisted += static_cast<int64_t>(f.completeness.unlisted.size());
    // Counts folders, not problems: one folder with three problems adds 1.
    if (!f.history.problems.empty()) ++errors;
  }
  return {{"folders", doc.folders.size()}, {"listedFiles", listed}, {"missing", missing},
          {"sizeMismatch", sizes},         {"unlisted", unlisted},   {"manifestErrors", errors}};
}

}  // namespace lumora

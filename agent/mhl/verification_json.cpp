/*
 * Turns media hash list histories, completeness checks and verify results into JSON and back, and
 * boils a sealed folder's state down to one line of text. Writers build arrays of small objects
 * field by field; readers go through member(), text() and texts_from(), which turn an absent key
 * or a wrong type into an empty value. The two directions share key names only by spelling, so a
 * key renamed in a writer must be renamed in its reader too. The folder answer and the summary
 * line drop detail and are not read back here.
 */
#include "agent/mhl/verification_json.h"

namespace lumora::mhl {

namespace {

// Starts from Json::array() because a default Json is null: an empty list must come out as [], not
// null.
Json texts(const std::vector<std::string>& list) {
  Json out = Json::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

// Skips entries that are not strings, so the result can be shorter than the array: ["a", 5, "b"]
// gives a and b. Anything but an array gives an empty list.
std::vector<std::string> texts_from(const Json& j) {
  std::vector<std::string> out;
  if (!j.is_array()) return out;
  for (const auto& v : j)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

Json format_names(HashFormats formats) {
  Json out = Json::array();
  for (auto f : formats.list()) out.push_back(std::string(hash_format_name(f)));
  return out;
}

HashFormats formats_from(const Json& j) {
  HashFormats out;
  for (const auto& name : texts_from(j))
    if (auto f = parse_hash_format(name)) out.add(*f);
  return out;
}

// Looks up without inserting, and answers a shared null for an absent key or a non-object, so
// lookups can be chained. Otherwise the result is a reference into `j`, which must outlive it.
const Json& member(const Json& j, const char* key) {
  static const Json kNull;
  if (!j.is_object()) return kNull;
  const auto it = j.find(key);
  return it == j.end() ? kNull : *it;
}

std::string text(const Json& j, const char* key) {
  const Json& v = member(j, key);
  return v.is_string() ? v.get<std::string>() : "";
}

}  // namespace

Json history_to_json(const History& h) {
  Json chain = Json::array();
  for (const auto& c : h.chain) chain.push_back({{"sequence", c.sequence}, {"path", c.path}, {"c4", c.c4}});
  Json generations = Json::array();
  for (const auto& g : h.generations) {
    Json authors = Json::array();
    for (const auto& a : g.authors)
      authors.push_back({{"name", a.name}, {"email", a.email}, {"phone", a.phone}, {"role", a.role}});
    Json references = Json::array();
    for (const auto& r : g.references) references.push_back({{"path", r.path}, {"c4", r.c4}});
    generations.push_back({{"number", g.number},
                           {"fileName", g.file_name},
                           {"createdAt", g.creation_date},
                           {"tool", g.tool},
                           {"toolVersion", g.tool_version},
                           {"host", g.host},
                           {"authors", std::move(authors)},
                           {"process", g.process},
                           {"location", g.location},
                           {"comment", g.comment},
                           {"ignore", texts(g.ignore_patterns)},
                           {"references", std::move(references)},
                           {"c4", g.c4}});
  }
  Json files = Json::array();
  for (const auto& [path, known] : h.files) {
    Json hashes = Json::object();
    // Only formats with a value are written, so a file with just an md5 gets a one-key object.
    // history_from_json() leaves an absent format at its default.
    for (auto f : kAllHashFormats)
      if (!known.hashes.get(f).empty()) hashes[std::string(hash_format_name(f))] = std::string(known.hashes.get(f));
    files.push_back({{"path", path},
                     {"size", known.size},
                     {"generation", known.generation},
                     {"lastFailed", known.last_failed},
                     {"hashes", std::move(hashes)}});
  }
  return {{"path", h.path},         {"signature", h.signature},       {"hashFormats", format_names(h.hash_formats)},
          {"problems", texts(h.problems)}, {"nested", texts(h.nested)}, {"chain", std::move(chain)},
          {"generations", std::move(generations)}, {"files", std::move(files)}};
}

History history_from_json(const Json& j) {
  History h;
  h.path = text(j, "path");
  h.signature = text(j, "signature");
  h.hash_formats = formats_from(member(j, "hashFormats"));
  h.problems = texts_from(member(j, "problems"));
  h.nested = texts_from(member(j, "nested"));
  if (member(j, "chain").is_array())
    for (const auto& c : member(j, "chain"))
      h.chain.push_back({static_cast<int>(to_int(member(c, "sequence"))), text(c, "path"), text(c, "c4")});
  if (member(j, "generations").is_array())
    for (const auto& gj : member(j, "generations")) {
      Generation g;
      g.number = static_cast<int>(to_int(member(gj, "number")));
      g.file_name = text(gj, "fileName");
      g.creation_date = text(gj, "createdAt");
      g.tool = text(gj, "tool");
      g.tool_version = text(gj, "toolVersion");
      g.host = text(gj, "host");
      if (member(gj, "authors").is_array())
        for (const auto& a : member(gj, "authors"))
          g.authors.push_back({text(a, "name"), text(a, "email"), text(a, "phone"), text(a, "role")});
      g.process = text(gj, "process");
      g.location = text(gj, "location");
      g.comment = text(gj, "comment");
      g.ignore_patterns = texts_from(member(gj, "ignore"));
      if (member(gj, "references").is_array())
        for (const auto& r : member(gj, "references")) g.references.push_back({text(r, "path"), text(r, "c4")});
      g.c4 = text(gj, "c4");
      h.generations.push_back(std::move(g));
    }
  if (member(j, "files").is_array())
    for (const auto& fj : member(j, "files")) {
      const std::string path = text(fj, "path");
      if (path.empty()) continue;
      KnownFile known;
      // -1 stands for an unknown size, which run_hash_job() does not compare; a default of 0 would
      // fail each file that has content.
      known.size = to_int(member(fj, "size"), -1);
      known.generation = static_cast<int>(to_int(member(fj, "generation")));
      // The type is tested first because get<bool>() throws on a value that is not a boolean.
      known.last_failed = member(fj, "lastFailed").is_boolean() && member(fj, "lastFailed").get<bool>();
      HashValues values;
      const Json& hashes = member(fj, "hashes");
      if (hashes.is_object())
        for (const auto& [name, value] : hashes.items()) {
          const auto f = parse_hash_format(name);
          if (!f || !value.is_string()) continue;
          // The value is normalized before it is checked, so the check sees the form that is
          // stored. With "xxh64": "zz" the format is known but the value is malformed, and the
          // slot stays empty.
          const std::string v = normalize_hash(*f, value.get<std::string>());
          if (is_well_formed_hash(*f, v)) values[static_cast<size_t>(*f)] = v;
        }
      known.hashes = CompactHashes(values);
      // history_to_json() writes files in map order, so each path belongs at the end and the hint
      // spares a search. Input in another order still lands correctly, only slower; a repeated
      // path keeps its first entry.
      h.files.emplace_hint(h.files.end(), path, std::move(known));
    }
  return h;
}

// Shorter than the kept forms: authors shrink to their names and size mismatches to their paths,
// without contact details or the expected and found sizes.
Json folder_verification_json(const History& h, const Completeness& c, const LastVerify* last) {
  Json generations = Json::array();
  for (const auto& g : h.generations) {
    Json authors = Json::array();
    for (const auto& a : g.authors) authors.push_back(a.name);
    generations.push_back({{"number", g.number},
                           {"createdAt", g.creation_date},
                           {"tool", g.tool},
                           {"toolVersion", g.tool_version},
                           {"host", g.host},
                           {"authors", std::move(authors)},
                           {"process", g.process}});
  }
  Json size_mismatch = Json::array();
  for (const auto& m : c.size_mismatch) size_mismatch.push_back(m.path);
  std::string problems;
  for (const auto& p : h.problems) problems += (problems.empty() ? "" : "; ") + p;
  // Null when there are no generations; lastSealedAt and tool are then empty strings rather than
  // absent keys.
  const Generation* newest = h.newest();
  Json out = {{"path", h.path},
              {"generations", std::move(generations)},
              {"lastSealedAt", newest ? newest->creation_date : ""},
              {"tool", newest ? newest->tool : ""},
              {"hashFormats", format_names(h.hash_formats)},
              {"listedFiles", c.listed},
              {"missing", texts(c.missing)},
              {"sizeMismatch", std::move(size_mismatch)},
              {"unlisted", texts(c.unlisted)},
              {"manifestError", problems.empty() ? Json() : Json(problems)}};
  if (last) out["lastVerify"] = last_verify_to_json(*last);
  return out;
}

// Leaves out `result.path`; last_verify_from_json() takes the path from its caller instead.
Json last_verify_to_json(const LastVerify& v) {
  return {{"finishedAt", v.finished_at},
          {"verified", v.result.verified},
          {"failed", v.result.failed},
          {"missing", v.result.missing},
          {"failedPaths", texts(v.result.failed_paths)},
          {"missingPaths", texts(v.result.missing_paths)}};
}

LastVerify last_verify_from_json(const Json& j, const std::string& path) {
  LastVerify v;
  v.finished_at = text(j, "finishedAt");
  v.result.path = path;
  v.result.verified = to_int(member(j, "verified"));
  v.result.failed = to_int(member(j, "failed"));
  v.result.missing = to_int(member(j, "missing"));
  v.result.failed_paths = texts_from(member(j, "failedPaths"));
  v.result.missing_paths = texts_from(member(j, "missingPaths"));
  return v;
}

Json completeness_to_json(const Completeness& c) {
  Json sizes = Json::array();
  for (const auto& m : c.size_mismatch) sizes.push_back({{"path", m.path}, {"expected", m.expected}, {"found", m.found}});
  return {{"listed", c.listed},
          {"unchecked", c.unchecked},
          {"missing", texts(c.missing)},
          {"sizeMismatch", std::move(sizes)},
          {"unlisted", texts(c.unlisted)}};
}

Completeness completeness_from_json(const Json& j) {
  Completeness c;
  c.listed = to_int(member(j, "listed"));
  c.unchecked = to_int(member(j, "unchecked"));
  c.missing = texts_from(member(j, "missing"));
  c.unlisted = texts_from(member(j, "unlisted"));
  if (member(j, "sizeMismatch").is_array())
    for (const auto& m : member(j, "sizeMismatch"))
      c.size_mismatch.push_back({text(m, "path"), to_int(member(m, "expected")), to_int(member(m, "found"))});
  return c;
}

// Builds the line in parts: name, file count, date and tool, then presence, then the first
// problem. Only the text before that problem's first colon is shown, so "changed manifest:
// 0001_A..." adds "; changed manifest"; without a colon find() gives npos and the whole text is
// used. Unlisted files get no count of their own.
std::string seal_summary(std::string_view name, const History& h, const Completeness& c) {
  std::string out = std::string(name) + ": ";
  const Generation* newest = h.newest();
  if (!newest) return out + (h.problems.empty() ? "not sealed" : "unreadable manifest");
  // The first ten characters of an ISO time are its date: 2026-12-01T10:15:00+00:00 gives
  // 2026-12-01. A shorter or empty text is used whole, since substr() clamps the length.
  out += std::to_string(c.listed) + (c.listed == 1 ? " file" : " files") + " sealed " +
         newest->creation_date.substr(0, 10) + (newest->tool.empty() ? "" : " by " + newest->tool);
  if (c.all_present()) {
    out += "; all present";
  } else {
    out += "; ";
    if (!c.missing.empty()) out += std::to_string(c.missing.size()) + " missing";
    // The comma is needed only after a missing count: "3 missing, 1 of another size", but "1 of
    // another size" alone.
    if (!c.size_mismatch.empty())
      out += std::string(c.missing.empty() ? "" : ", ") + std::to_string(c.size_mismatch.size()) + " of another size";
  }
  // The kind of the first problem: "changed manifest", "unreadable manifest", ...
  if (!h.problems.empty()) out += "; " + h.problems.front().substr(0, h.problems.front().find(':'));
  return out;
}

}  // namespace lumora::mhl

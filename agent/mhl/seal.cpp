/*
 * Turns the result of hashing a folder into a new manifest and a chain file that lists it.
 * plan_seal() merges the walked files with the recorded ones into a hash job, sealed_files_from()
 * maps the outcomes to actions or refuses, and write_generation() numbers, renders and stores the
 * result. Writer renders both XML texts in memory, so a name that cannot be recorded is refused
 * before the drive is touched. The chain entry holds the C4 id of the rendered manifest, which is
 * why the manifest is rendered first.
 */
#include "agent/mhl/seal.h"

#include <libxml/xmlwriter.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <set>
#include <system_error>
#include <utility>

#include "agent/base/fs.h"

namespace lumora::mhl {

namespace {

// Division truncates toward zero, so a negative time with a fraction is moved down one second: -1
// gives second -1 (23:59:59 on 1969-12-31), not 0. An exact -1000000 has no remainder and stays at
// -1.
std::tm utc(int64_t micros) {
  const std::time_t seconds = static_cast<std::time_t>(micros / 1000000 - (micros % 1000000 < 0 ? 1 : 0));
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  return tm;
}

// A document built with libxml2's writer; every call is checked.
class Writer {
 public:
  Writer() : buffer_(xmlBufferCreate()) {
    if (!buffer_) throw std::bad_alloc();
    writer_ = xmlNewTextWriterMemory(buffer_, 0);
    // A constructor that throws does not run its destructor, so the buffer is freed by hand here.
    if (!writer_) {
      xmlBufferFree(buffer_);
      throw std::bad_alloc();
    }
    check(xmlTextWriterSetIndent(writer_, 1));
    check(xmlTextWriterSetIndentString(writer_, x("  ")));
    check(xmlTextWriterStartDocument(writer_, nullptr, "UTF-8", nullptr));
  }
  // The writer goes first: freeing it can still push pending output into the buffer.
  ~Writer() {
    xmlFreeTextWriter(writer_);
    xmlBufferFree(buffer_);
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void start(const char* name) { check(xmlTextWriterStartElement(writer_, x(name))); }
  // Valid only between start() and the first text or child, while the start tag is still open;
  // libxml2 reports an error otherwise.
  void attribute(const char* name, const std::string& value) {
    check(xmlTextWriterWriteAttribute(writer_, x(name), x(value.c_str())));
  }
  void end() { check(xmlTextWriterEndElement(writer_)); }
  // Attributes are written before the text because the first content closes the start tag. Text
  // and values are escaped by libxml2, so callers pass them raw.
  void element(const char* name, const std::string& text,
               std::initializer_list<std::pair<const char*, std::string>> attributes = {}) {
    start(name);
    for (const auto& [key, value] : attributes) attribute(key, value);
    check(xmlTextWriterWriteString(writer_, x(text.c_str())));
    end();
  }
  // The string is copied out of buffer_, so what the writer still holds must be flushed there
  // first.
  std::string finish() {
    check(xmlTextWriterEndDocument(writer_));
    check(xmlTextWriterFlush(writer_));
    return std::string(reinterpret_cast<const char*>(xmlBufferContent(buffer_)),
                       static_cast<size_t>(xmlBufferLength(buffer_)));
  }

 private:
  static const xmlChar* x(const char* s) { return reinterpret_cast<const xmlChar*>(s); }
  // Writer calls return a byte count, which may be 0, or -1 on error; only negative values are
  // failures.
  static void check(int rc) {
    if (rc < 0) throw SealError("cannot render the manifest");
  }
  xmlBufferPtr buffer_;
  xmlTextWriterPtr writer_ = nullptr;
};

}  // namespace

// Fractions of a second are dropped. The fixed "+00:00" holds because utc() breaks the time down
// in UTC.
std::string manifest_time(int64_t micros) {
  const std::tm tm = utc(micros);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d+00:00", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// The number is padded to four digits and simply grows beyond them: 12345 gives "12345_". The
// folder name is joined as a string, so its length is not bound by the buffers.
std::string generation_file_name(int number, std::string_view folder_name, int64_t micros) {
  const std::tm tm = utc(micros);
  char buf[96];
  std::snprintf(buf, sizeof buf, "_%04d-%02d-%02d_%02d%02d%02dZ.mhl", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  char num[16];
  std::snprintf(num, sizeof num, "%04d_", number);
  return std::string(num) + std::string(folder_name) + buf;
}

std::string render_generation(const SealInfo& info, const std::vector<SealedFile>& files) {
  // XML cannot carry control characters, and readers trim white space
  // around a path: such a name would not read back as written.
  for (const auto& f : files) {
    // char may be signed: without the cast a UTF-8 byte such as 0xC3 would be -61 and count as a
    // control character.
    const bool control = std::any_of(f.path.begin(), f.path.end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    });
    // The empty test stands before front() and back(), which are undefined on an empty string.
    if (control || f.path.empty() || f.path.front() == ' ' || f.path.back() == ' ')
      throw SealError("cannot record " + f.path + ": its name holds control characters or outer spaces");
  }
  const std::string when = manifest_time(info.time_micros);
  Writer w;
  w.start("hashlist");
  w.attribute("version", "2.0");
  w.attribute("xmlns", std::string(kManifestNamespace));
  w.start("creatorinfo");
  w.element("creationdate", when);
  w.element("hostname", info.host);
  w.element("tool", info.tool, {{"version", info.tool_version}});
  w.end();
  w.start("processinfo");
  w.element("process", info.process);
  if (!info.ignore_patterns.empty()) {
    w.start("ignore");
    for (const auto& p : info.ignore_patterns) w.element("pattern", p);
    w.end();
  }
  w.end();
  w.start("hashes");
  for (const auto& f : files) {
    w.start("hash");
    w.element("path", f.path, {{"size", std::to_string(f.size)}});
    // Elements follow the order of kAllHashFormats, and a format without a value is left out: a
    // file hashed as MD5 and C4 gets two elements.
    for (auto format : kAllHashFormats) {
      const std::string& v = value_of(f.hashes, format);
      if (v.empty()) continue;
      w.element(std::string(hash_format_name(format)).c_str(), v, {{"action", f.action}, {"hashdate", when}});
    }
    w.end();
  }
  w.end();
  if (!info.references.empty()) {
    w.start("references");
    for (const auto& r : info.references) {
      w.start("hashlistreference");
      w.element("path", r.path);
      w.element("c4", r.c4);
      w.end();
    }
    w.end();
  }
  w.end();
  return w.finish();
}

std::string render_chain(const std::vector<ChainEntry>& chain) {
  Writer w;
  w.start("ascmhldirectory");
  w.attribute("xmlns", std::string(kChainNamespace));
  for (const auto& c : chain) {
    w.start("hashlist");
    w.attribute("sequencenr", std::to_string(c.sequence));
    w.element("path", c.path);
    w.element("c4", c.c4);
    w.end();
  }
  w.end();
  return w.finish();
}

std::vector<HashJobFile> plan_seal(const History& history, const std::vector<TreeFile>& own, HashFormats formats) {
  std::vector<HashJobFile> out;
  out.reserve(own.size());
  // The views point into the paths of `own`, which stays unchanged for the whole call, not into
  // the entries moved to `out`.
  std::set<std::string_view> seen;
  for (const auto& file : own) {
    HashJobFile f;
    f.path = file.path;
    f.size = file.size;  // as walked: the file may have grown since
    f.size_is_estimate = true;
    f.formats = formats;
    // A file the history does not know keeps no expected value, so there is nothing to check it
    // against.
    if (auto known = history.files.find(file.path); known != history.files.end()) f.expected = known->second.hashes.expand();
    seen.insert(file.path);
    out.push_back(std::move(f));
  }
  // Second pass, for recorded files the walk did not find: with a and b recorded and a and c on
  // the drive, the job lists a, c, b.
  for (const auto& [path, known] : history.files) {
    if (seen.count(path)) continue;
    HashJobFile f;
    f.path = path;
    f.size = known.size;
    f.size_is_estimate = true;
    f.formats = formats;
    f.expected = known.hashes.expand();
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<SealedFile> sealed_files_from(const HashJobResult& job) {
  if (job.cancelled) throw SealError("the hashing was cancelled");
  std::vector<SealedFile> out;
  out.reserve(job.files.size());
  int64_t missing = 0;
  std::string first_missing;
  for (const auto& r : job.files) {
    const char* action = nullptr;
    switch (r.outcome) {
      case FileOutcome::Verified: action = "verified"; break;
      case FileOutcome::Hashed: action = "original"; break;
      case FileOutcome::Failed:
        // Failed covers two cases, told apart by the start of the reason text, so this prefix must
        // match the wording of the hash job. A differing hash is recorded; an unreadable file ends
        // the sealing.
        if (r.reason.starts_with("unreadable")) throw SealError("cannot hash " + r.path + ": " + r.reason);
        action = "failed";
        break;
      case FileOutcome::Missing:
        // Counting goes on after the first missing file so that the message can give the total;
        // only the first path is kept.
        if (missing++ == 0) first_missing = r.path;
        continue;
    }
    out.push_back({r.path, r.bytes, r.computed, action});
  }
  // One missing file gives "1 recorded file is missing (b.mov)", three give "3 recorded files are
  // missing (b.mov, ...)".
  if (missing > 0)
    throw SealError(std::to_string(missing) + " recorded file" + (missing == 1 ? " is" : "s are") +
                    " missing (" + first_missing + (missing > 1 ? ", ..." : "") + ")");
  return out;
}

SealResult write_generation(const std::string& folder, const History& history, const SealInfo& info,
                            const std::vector<SealedFile>& files) {
  if (!history.problems.empty()) throw SealError("the history cannot be extended: " + history.problems.front());
  // Takes the highest number in either list, so neither a manifest nor a chain entry has its
  // number reused: manifests up to 2 and a chain up to 3 give 4. An empty history gives 1.
  int number = 0;
  for (const auto& g : history.generations) number = std::max(number, g.number);
  for (const auto& c : history.chain) number = std::max(number, c.sequence);
  ++number;
  std::string name(last_path_component(folder));
  if (name.empty()) throw SealError("the folder has no name");

  SealResult result;
  result.number = number;
  result.file_name = generation_file_name(number, name, info.time_micros);
  const std::string dir = folder + "/" + std::string(kHistoryFolderName);
  const std::string target = dir + "/" + result.file_name;
  if (path_exists(target)) throw SealError(result.file_name + " exists already");

  const std::string generation = render_generation(info, files);
  // Taken from the very string that is staged below, so the id in the chain matches the bytes on
  // the drive.
  result.c4 = c4_id(generation);
  std::vector<ChainEntry> chain = history.chain;
  chain.push_back({number, result.file_name, result.c4});
  const std::string chain_text = render_chain(chain);

  // From the second generation on the folder is normally there already, so EEXIST is no error.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
    throw std::system_error(errno, std::generic_category(), "cannot create " + dir);
  // Both files are staged before either is committed, so trouble in preparing the chain shows up
  // while the manifest has no final name yet.
  StagedFile staged_generation(target, generation);
  StagedFile staged_chain(dir + "/" + std::string(kChainFileName), chain_text);
  staged_generation.commit();
  // The manifest is in place by now. If the chain cannot follow, it is removed again, as the old
  // chain would not list it, and the first error is passed on.
  try {
    staged_chain.commit();
  } catch (...) {
    ::unlink(target.c_str());
    throw;
  }
  return result;
}

}  // namespace lumora::mhl

/*
 * Reads the sealed history of a folder from its XML manifests and reports what does not fit
 * together. Walker streams a document through libxml2 and calls back per element;
 * parse_generation() and parse_chain() build records from those calls. read_history() lists the
 * generation files, checks each against the chain, folds their file lists in ascending order into
 * one newest state, then checks references to nested histories. Damage found there is added to
 * History::problems instead of thrown, so the readable rest remains usable. read_histories()
 * repeats this for a whole drive and reuses earlier results whose signature has not changed.
 */
#include "agent/mhl/manifest.h"

#include <dirent.h>
#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/xmlreader.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <system_error>

#include "agent/base/fs.h"

namespace lumora::mhl {

namespace {

// libxml2 wants its global setup done before several threads parse at once; call_once makes the
// first Walker do it and the others wait.
void init_libxml() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

// Returns a view into `s`, so the result lives only as long as the characters behind it.
std::string_view trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}
std::string trim(std::string_view s) { return std::string(trimmed(s)); }

// Refuses what no manifest holds and what would let the parser do more
// than read the bytes: a document type (entities come with it) and any
// encoding but UTF-8 (which would hide such a declaration from this scan).
void screen(std::string_view xml) {
  // These are the UTF-16 byte order marks. UTF-16 without a mark is caught by the next check,
  // because its ASCII characters contain zero bytes.
  if (xml.size() >= 2 && ((xml[0] == '\xFE' && xml[1] == '\xFF') || (xml[0] == '\xFF' && xml[1] == '\xFE')))
    throw ManifestError("not UTF-8");
  if (std::memchr(xml.data(), '\0', xml.size())) throw ManifestError("not UTF-8");
  // "<!" starts only comments, CDATA sections and declarations; '!' is rare
  // in manifests, so this costs a fast scan for it.
  for (size_t at = xml.find('!'); at != std::string_view::npos; at = xml.find('!', at + 1)) {
    // A match at position 0 has no character before it to look at. Other exclamation marks, as in
    // a file name or comment, are passed over.
    if (at == 0 || xml[at - 1] != '<') continue;
    const auto rest = xml.substr(at + 1);
    if (rest.starts_with("DOCTYPE") || rest.starts_with("ENTITY"))
      throw ManifestError("document type declarations are not allowed");
  }
}

struct ReaderDeleter {
  void operator()(xmlTextReader* r) const { xmlFreeTextReader(r); }
};

// Walks a document element by element: on_start(path, reader) for each
// element (attributes readable then), on_end(path, text) with the element's
// own text. `path` holds the local names from the root; elements outside
// `ns` (and everything inside them) are passed over.
class Walker {
 public:
  Walker(std::string_view xml, const ReadLimits& limits) : limits_(limits) {
    init_libxml();
    screen(xml);
    // The reader takes the length as an int, so a larger size would not survive the cast below.
    if (xml.size() > static_cast<size_t>(std::numeric_limits<int>::max())) throw ManifestError("too large");
    // No XML_PARSE_NOENT (entities stay unexpanded), no DTD loading,
    // attribute defaults or validation, no network; the encoding is UTF-8
    // whatever the declaration says.
    reader_.reset(xmlReaderForMemory(xml.data(), static_cast<int>(xml.size()), nullptr, "UTF-8",
                                     XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING |
                                         XML_PARSE_IGNORE_ENC));
    if (!reader_) throw ManifestError("cannot start the XML reader");
    // The reader keeps `this` for its error calls, so a Walker must not move to another address
    // once constructed.
    xmlTextReaderSetStructuredErrorHandler(reader_.get(), &Walker::on_error, this);
  }

  template <typename Start, typename End>
  void run(std::string_view ns, Start on_start, End on_end) {
    // path_, text_ and foreign_ hold, per open element by depth, its local
    // name, its text and whether it lies outside `ns`; entries are reused,
    // not freed, as elements close.
    size_t depth = 0;
    int rc;
    // 1 means a node was read, 0 the regular end and a negative value an error; the check after
    // the loop tells the last two apart.
    while ((rc = xmlTextReaderRead(reader_.get())) == 1) {
      const int type = xmlTextReaderNodeType(reader_.get());
      if (xmlTextReaderDepth(reader_.get()) > limits_.max_depth)
        throw ManifestError("nested deeper than " + std::to_string(limits_.max_depth));
      switch (type) {
        case XML_READER_TYPE_ELEMENT: {
          // Being outside is inherited from the parent, so an element of `ns` inside a foreign one
          // is passed over too. The parent's entry is at depth - 1, as depth is raised only below.
          const bool outside = (depth > 0 && foreign_[depth - 1]) || ns_of() != ns;
          if (depth == 0 && outside) throw ManifestError("the root element is not in " + std::string(ns));
          if (path_.size() <= depth) path_.resize(depth + 1), text_.resize(depth + 1), foreign_.resize(depth + 1);
          path_[depth] = local_name();
          text_[depth].clear();
          foreign_[depth] = outside;
          ++depth;
          // depth already counts this element, so the path ends with its own name. The span points
          // into path_ and is valid only during the call.
          if (!outside) on_start(std::span<const std::string>(path_.data(), depth), reader_.get());
          // An empty element such as <a/> gets no end event, so it is closed here. The test works
          // only while the reader stands on the element, which is why attribute() moves back to
          // it.
          if (xmlTextReaderIsEmptyElement(reader_.get())) close(depth, on_end);
          break;
        }
        case XML_READER_TYPE_END_ELEMENT: close(depth, on_end); break;
        // White space between elements is passed over: values are trimmed.
        case XML_READER_TYPE_TEXT:
        case XML_READER_TYPE_CDATA:
          if (depth > 0) {
            // Text may arrive in pieces, for example around a comment or CDATA section, so it is
            // appended. It goes to the innermost open element; text of a foreign child therefore
            // does not leak into its parent.
            if (const xmlChar* v = xmlTextReaderConstValue(reader_.get())) text_[depth - 1] += reinterpret_cast<const char*>(v);
          }
          break;
        case XML_READER_TYPE_DOCUMENT_TYPE:
        case XML_READER_TYPE_ENTITY_REFERENCE:
        case XML_READER_TYPE_ENTITY:
          throw ManifestError("entities are not allowed");
        default: break;
      }
    }
    // An error recorded by on_error() rejects the document even if the reader reached the end,
    // since the parser can carry on after some errors.
    if (rc != 0 || !error_.empty()) throw ManifestError(error_.empty() ? "not well-formed XML" : error_);
  }

 private:
  template <typename End>
  void close(size_t& depth, End on_end) {
    if (depth == 0) return;
    // The callback runs before depth drops, so it still sees the full path. The text is a view
    // into text_, which the next element at this depth clears.
    if (!foreign_[depth - 1]) on_end(std::span<const std::string>(path_.data(), depth), trimmed(text_[depth - 1]));
    --depth;
  }
  std::string_view ns_of() {
    const xmlChar* u = xmlTextReaderConstNamespaceUri(reader_.get());
    return u ? std::string_view(reinterpret_cast<const char*>(u)) : std::string_view();
  }
  std::string_view local_name() {
    const xmlChar* n = xmlTextReaderConstLocalName(reader_.get());
    return n ? std::string_view(reinterpret_cast<const char*>(n)) : std::string_view();
  }
  static void on_error(void* self, xmlErrorPtr error) {
    auto* w = static_cast<Walker*>(self);
    // Keeps the first error, as later ones are often its consequences, and ignores warnings. The
    // message is stored instead of thrown because an exception must not travel through the C
    // library; run() throws it afterwards.
    if (!w->error_.empty() || !error || error->level < XML_ERR_ERROR) return;
    std::string message = error->message ? trim(error->message) : "not well-formed XML";
    w->error_ = "line " + std::to_string(error->line) + ": " + message;
  }

  ReadLimits limits_;
  std::unique_ptr<xmlTextReader, ReaderDeleter> reader_;
  std::string error_;
  std::vector<std::string> path_, text_;
  std::vector<char> foreign_;
};

// The attribute's value, trimmed ("" when absent), read in place.
std::string attribute(xmlTextReader* r, const char* name) {
  if (xmlTextReaderMoveToAttribute(r, reinterpret_cast<const xmlChar*>(name)) != 1) return "";
  const xmlChar* v = xmlTextReaderConstValue(r);
  std::string out = v ? trim(reinterpret_cast<const char*>(v)) : "";
  // Back to the element, so that further attributes and the empty-element test in run() see the
  // right node.
  xmlTextReaderMoveToElement(r);
  return out;
}

int64_t parse_size(const std::string& text, const std::string& path) {
  int64_t v = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be a number: "12 kB", "-5", an empty text and a value beyond 64 bits are
  // all refused.
  if (ec != std::errc() || end != text.data() + text.size() || v < 0)
    throw ManifestError("the size of " + path + " is not a byte count");
  return v;
}

using Path = std::span<const std::string>;

bool is(Path path, std::initializer_list<std::string_view> expected) {
  // The full path has to match, not just its beginning, so an element deeper down does not pass
  // for its parent.
  if (path.size() != expected.size()) return false;
  size_t i = 0;
  for (auto e : expected)
    if (path[i++] != e) return false;
  return true;
}

// A relative path that stays inside its folder: no empty, "." or ".."
// component, not absolute.
bool is_safe_relative(std::string_view p) {
  if (p.empty() || p.front() == '/') return false;
  size_t start = 0;
  // The bound includes p.size(), so a trailing slash leaves an empty last part to refuse: for "a/"
  // the second round starts at 2 and finds "".
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    const auto part = p.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// Reads at most `limit` bytes of `path`; more is an error. Errors say why
// in the words of a ManifestError; nullopt when the file does not exist.
// Only a regular file is read, never through a symbolic link (which could
// lead off the drive) and never a pipe or device (which could block).
std::optional<std::string> read_bounded(const std::string& path, int64_t limit) {
  // O_NOFOLLOW covers only the last part of the path; links among the folders before it are
  // followed. O_NONBLOCK lets the open of a pipe return at once, so that the check below can
  // refuse it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw ManifestError(errno == ELOOP ? "a symbolic link" : std::strerror(errno));
  }
  std::string out;
  struct stat st;
  // Asks the open descriptor and not the path, so the answer concerns the very file that is read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw ManifestError("not a regular file");
  }
  // This size is only a hint for the allocation. The limit is enforced on the bytes read, as the
  // file may grow meanwhile.
  if (st.st_size <= limit) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close() may overwrite errno, so the cause is saved first.
      const int saved = errno;
      ::close(fd);
      throw ManifestError(std::strerror(saved));
    }
    if (n == 0) break;
    // Tested before appending, so `out` stays within the limit; a file of exactly `limit` bytes is
    // accepted.
    if (static_cast<int64_t>(out.size()) + n > limit) {
      ::close(fd);
      throw ManifestError("larger than " + std::to_string(limit) + " bytes");
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The real path of `path` (symbolic links resolved), "" when it has none.
std::string real_path(const std::string& path) {
  // With a null buffer realpath() allocates the result, which has to be released with free().
  char* r = ::realpath(path.c_str(), nullptr);
  if (!r) return "";
  std::string out = r;
  std::free(r);
  return out;
}

// Whether `path` resolves to `base_real` or below it.
bool resolves_inside(const std::string& base_real, const std::string& path) {
  const std::string r = real_path(path);
  if (r.empty() || base_real.empty()) return false;
  // Below the root the character after the base is no slash, so the comparison that follows would
  // refuse every path but "/" itself.
  if (base_real == "/") return true;
  // The slash test keeps siblings apart: for the base /m/A002, /m/A002/Sub is inside, while
  // /m/A0022 shares the beginning but goes on with a 2.
  return r == base_real || (r.size() > base_real.size() && r.compare(0, base_real.size(), base_real) == 0 &&
                            r[base_real.size()] == '/');
}

std::string unreadable(std::string_view file, std::string_view why) {
  return "unreadable manifest: " + std::string(file) + ": " + std::string(why);
}

}  // namespace

std::string join_relative(std::string_view base, std::string_view rest) {
  if (base.empty()) return std::string(rest);
  if (rest.empty()) return std::string(base);
  return std::string(base) + "/" + std::string(rest);
}

Generation parse_generation(std::string_view xml, const ReadLimits& limits) {
  // The locals below collect one entry at a time: the start of an element resets them and reads
  // attributes, the end events of its children fill them, and its own end moves the entry into g.
  Generation g;
  RecordedFile file;
  Author author;
  Reference reference;
  RecordedHash hash;
  bool in_hash = false;
  Walker walker(xml, limits);
  walker.run(
      kManifestNamespace,
      [&](Path p, xmlTextReader* r) {
        if (p.size() == 1 && p[0] != "hashlist") throw ManifestError("the root element is not hashlist");
        if (is(p, {"hashlist", "creatorinfo", "tool"})) g.tool_version = attribute(r, "version");
        else if (is(p, {"hashlist", "creatorinfo", "author"})) {
          // The name comes first and stays empty here, because it is the element's text and known
          // only at its end.
          author = {"", attribute(r, "email"), attribute(r, "phone"), attribute(r, "role")};
        } else if (is(p, {"hashlist", "hashes", "hash"})) {
          file = {};
          // Set only by an entry directly below "hashes", so the four-level tests below cannot
          // take a "hash" element from another part of the document.
          in_hash = true;
        } else if (in_hash && is(p, {"hashlist", "hashes", "hash", "path"})) {
          const std::string size = attribute(r, "size");
          // -1 stands for no recorded size; fold() then keeps the size an earlier generation gave.
          file.size = size.empty() ? -1 : parse_size(size, "a file");
          file.last_modified = attribute(r, "lastmodificationdate");
        } else if (in_hash && p.size() == 4 && p[2] == "hash" && parse_hash_format(p[3])) {
          // Child elements whose names are no known format do not get this far and are ignored,
          // not refused.
          hash = {*parse_hash_format(p[3]), "", attribute(r, "action"), attribute(r, "hashdate")};
        } else if (is(p, {"hashlist", "references", "hashlistreference"})) {
          reference = {};
        }
      },
      [&](Path p, std::string_view text) {
        if (p.size() == 3 && p[1] == "creatorinfo") {
          if (p[2] == "creationdate") g.creation_date = text;
          else if (p[2] == "hostname") g.host = text;
          else if (p[2] == "tool") g.tool = text;
          else if (p[2] == "location") g.location = text;
          else if (p[2] == "comment") g.comment = text;
          else if (p[2] == "author") {
            author.name = text;
            g.authors.push_back(std::move(author));
          }
        } else if (is(p, {"hashlist", "processinfo", "process"})) {
          g.process = text;
        } else if (is(p, {"hashlist", "processinfo", "ignore", "pattern"})) {
          if (!text.empty()) g.ignore_patterns.emplace_back(text);
        } else if (in_hash && p.size() == 4 && p[2] == "hash") {
          if (p[3] == "path") {
            file.path = text;
          } else if (p[3] == "previousPath") {
            file.previous_path = text;
          } else if (auto f = parse_hash_format(p[3])) {
            // Normalized before the shape is tested, so white space and upper-case hex in a
            // manifest do no harm. The result is also what later comparisons use.
            hash.value = normalize_hash(*f, text);
            if (!is_well_formed_hash(*f, hash.value))
              throw ManifestError("the " + p[3] + " hash of " + (file.path.empty() ? "a file" : file.path) +
                                  " is malformed");
            file.hashes.push_back(std::move(hash));
          }
        } else if (in_hash && is(p, {"hashlist", "hashes", "hash"})) {
          in_hash = false;
          // Checked at the end of the entry, when all its children have been seen in whatever
          // order they came. The path is later joined to folder names, so one that is absolute or
          // contains ".." rejects the manifest.
          if (!is_safe_relative(file.path)) throw ManifestError("a hash entry has no usable path");
          if (file.hashes.empty()) throw ManifestError("the hash entry of " + file.path + " has no hash");
          g.files.push_back(std::move(file));
        } else if (p.size() == 4 && p[2] == "hashlistreference") {
          if (p[3] == "path") reference.path = text;
          else if (p[3] == "c4") reference.c4 = normalize_hash(HashFormat::C4, text);
        } else if (is(p, {"hashlist", "references", "hashlistreference"})) {
          g.references.push_back(std::move(reference));
        }
      });
  return g;
}

std::vector<ChainEntry> parse_chain(std::string_view xml, const ReadLimits& limits) {
  std::vector<ChainEntry> out;
  ChainEntry entry;
  Walker walker(xml, limits);
  walker.run(
      kChainNamespace,
      [&](Path p, xmlTextReader* r) {
        if (p.size() == 1 && p[0] != "ascmhldirectory") throw ManifestError("the root element is not ascmhldirectory");
        if (is(p, {"ascmhldirectory", "hashlist"})) {
          entry = {};
          const std::string n = attribute(r, "sequencenr");
          auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), entry.sequence);
          // An absent attribute arrives as an empty text and fails here as well. Numbers start at
          // 1.
          if (ec != std::errc() || end != n.data() + n.size() || entry.sequence < 1)
            throw ManifestError("a chain entry has no sequence number");
        }
      },
      [&](Path p, std::string_view text) {
        if (is(p, {"ascmhldirectory", "hashlist", "path"})) entry.path = text;
        else if (is(p, {"ascmhldirectory", "hashlist", "c4"})) entry.c4 = normalize_hash(HashFormat::C4, text);
        else if (is(p, {"ascmhldirectory", "hashlist"})) out.push_back(std::move(entry));
      });
  return out;
}

// Splits at the first underscore and at the last two, so the folder name keeps its own:
// 0001_Day_2_2026-12-01_101500Z.mhl gives number 1, folder "Day_2", date "2026-12-01" and time
// "101500". A name of another shape returns number 0, which callers take as the sign of failure.
// Date and time are tested for digits and separators only, not for being a real day or hour.
GenerationName parse_generation_name(std::string_view name) {
  // NNNN_<FOLDER>_<YYYY-MM-DD>_<HHMMSS>[Z].mhl; the folder name may hold "_".
  GenerationName out;
  if (name.size() < 4 || name.substr(name.size() - 4) != ".mhl") return out;
  std::string_view s = name.substr(0, name.size() - 4);
  if (!s.empty() && s.back() == 'Z') s.remove_suffix(1);
  const auto digits = [](std::string_view t) {
    return !t.empty() && t.find_first_not_of("0123456789") == std::string_view::npos;
  };
  const auto last = s.rfind('_');
  if (last == std::string_view::npos) return out;
  const auto time = s.substr(last + 1);
  const auto before = s.substr(0, last);
  const auto second = before.rfind('_');
  const auto first = s.find('_');
  // The first underscore must lie before the one ahead of the date, otherwise there is no folder
  // part between number and date.
  if (second == std::string_view::npos || first >= second) return out;
  const auto date = before.substr(second + 1);
  const auto number = s.substr(0, first);
  if (time.size() != 6 || !digits(time) || date.size() != 10 || date[4] != '-' || date[7] != '-' ||
      !digits(date.substr(0, 4)) || !digits(date.substr(5, 2)) || !digits(date.substr(8, 2)) ||
      number.size() < 4 || number.size() > 6 || !digits(number))
    return out;
  int n = 0;
  std::from_chars(number.data(), number.data() + number.size(), n);
  // 0000 passes the digit test but would look like a failure to the callers.
  if (n < 1) return out;
  out.number = n;
  out.folder = std::string(before.substr(first + 1, second - first - 1));
  out.date = std::string(date);
  out.time = std::string(time);
  return out;
}

namespace {

// Folds one generation's file list into the newest known state.
void fold(History& h, Generation& g) {
  for (auto& f : g.files) {
    // A renamed file leaves the state under its old path. The new path starts from its own entry;
    // values recorded under the old one are not carried over.
    if (!f.previous_path.empty() && f.previous_path != f.path) h.files.erase(f.previous_path);
    KnownFile& known = h.files[f.path];
    if (f.size >= 0) known.size = f.size;
    known.generation = g.number;
    known.last_failed = false;
    // Starts from the values known so far, so a format this generation did not record keeps its
    // older value: md5 from generation 1 and xxh64 from generation 2 end up side by side.
    HashValues values = known.hashes.expand();
    for (auto& hash : f.hashes) {
      h.hash_formats.add(hash.format);
      // A failed hash describes content that did not match, so its value must not replace the
      // recorded one. The mark lasts until a later generation lists the file without a failure.
      if (hash.action == "failed") {
        known.last_failed = true;
        continue;
      }
      values[static_cast<size_t>(hash.format)] = std::move(hash.value);
    }
    known.hashes = CompactHashes(values);
  }
  // The file lists now live on in h.files, so the memory is given back; a generation keeps only
  // its other details.
  g.files.clear();
  g.files.shrink_to_fit();
}

}  // namespace

History read_history(const std::string& folder, std::string relative_path, const ReadLimits& limits) {
  History h;
  h.path = std::move(relative_path);
  const std::string dir = folder + "/" + std::string(kHistoryFolderName);
  std::vector<std::pair<int, std::string>> names;
  struct stat st;
  // lstat() does not follow links, so a symbolic link under this name is refused even if it leads
  // to a folder.
  if (::lstat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    h.problems.push_back(unreadable(std::string(kHistoryFolderName) + "/", "not a folder"));
    return h;
  }
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name.size() < 4 || name.substr(name.size() - 4) != ".mhl") continue;
      const GenerationName parsed = parse_generation_name(name);
      if (parsed.number == 0) {
        h.problems.push_back(unreadable(name, "not a generation file name"));
        continue;
      }
      names.emplace_back(parsed.number, std::string(name));
    }
    ::closedir(d);
  } else {
    // No "ascmhl" folder: an unsealed folder, no problem.
    if (errno != ENOENT) h.problems.push_back(unreadable(std::string(kHistoryFolderName) + "/", std::strerror(errno)));
    // The signature stays empty, which is also what history_signature() returns while the folder
    // does not exist, so read_histories() can reuse this result.
    return h;
  }
  // Sorted by number and then by name: fold() needs the ascending order, and files with the same
  // number become neighbours for the duplicate check.
  std::sort(names.begin(), names.end());
  if (static_cast<int>(names.size()) > limits.max_generations) {
    h.problems.push_back(unreadable(std::string(kHistoryFolderName) + "/",
                                    "more than " + std::to_string(limits.max_generations) + " generations"));
    names.resize(static_cast<size_t>(limits.max_generations));
  }

  bool chain_read = false;
  try {
    auto bytes = read_bounded(dir + "/" + std::string(kChainFileName), limits.max_manifest_bytes);
    // chain_read is set only when parsing has succeeded. After a failure h.chain is empty and the
    // one problem reported here takes the place of a "not in" message for each generation.
    if (bytes) h.chain = parse_chain(*bytes, limits), chain_read = true;
    else if (!names.empty())
      h.problems.push_back("missing manifest: " + std::string(kChainFileName) + " is missing");
  } catch (const ManifestError& e) {
    h.problems.push_back(unreadable(kChainFileName, e.what()));
  }

  std::set<std::string> in_folder;
  for (size_t i = 0; i < names.size(); ++i) {
    const int number = names[i].first;
    const std::string& name = names[i].second;
    // Noted before any check, so a file that turns out duplicate or unreadable is not reported as
    // missing too.
    in_folder.insert(name);
    // Compared with the preceding name even if that one was skipped, so of several files with one
    // number only the first by name is used.
    if (i > 0 && names[i - 1].first == number) {
      h.problems.push_back(unreadable(name, "another generation has number " + std::to_string(number)));
      continue;
    }
    try {
      auto bytes = read_bounded(dir + "/" + name, limits.max_manifest_bytes);
      if (!bytes) throw ManifestError("vanished while read");
      // The id covers the raw bytes, so any edit of the file shows, even one that changes only
      // white space.
      const std::string c4 = c4_id(*bytes);
      const auto link = std::find_if(h.chain.begin(), h.chain.end(), [&](const ChainEntry& c) { return c.path == name; });
      if (link == h.chain.end()) {
        if (chain_read) h.problems.push_back("changed manifest: " + name + " is not in " + std::string(kChainFileName));
      } else if (link->c4 != c4) {
        // A mismatch is only reported. The generation is still parsed and folded below, so callers
        // must look at h.problems before relying on the state.
        h.problems.push_back("changed manifest: " + name + " does not match its C4 id in " +
                             std::string(kChainFileName));
      } else if (link->sequence != number) {
        h.problems.push_back("changed manifest: " + name + " has sequence number " + std::to_string(link->sequence) +
                             " in " + std::string(kChainFileName));
      }
      // Parsing comes before folding, so a malformed manifest throws without having changed
      // h.files.
      Generation g = parse_generation(*bytes, limits);
      g.number = number;
      g.file_name = name;
      g.c4 = c4;
      fold(h, g);
      h.generations.push_back(std::move(g));
    } catch (const ManifestError& e) {
      h.problems.push_back(unreadable(name, e.what()));
    }
  }
  for (const auto& c : h.chain)
    if (!in_folder.count(c.path))
      h.problems.push_back("missing manifest: " + c.path + " of " + std::string(kChainFileName) + " is missing");

  // Nested histories: each referenced generation file must match its C4.
  std::set<std::string> nested;
  const std::string folder_real = real_path(folder);
  for (const auto& g : h.generations) {
    for (const auto& ref : g.references) {
      const std::string marker = "/" + std::string(kHistoryFolderName) + "/";
      // Looks for the last history folder in the path: Sub/ascmhl/0001_x.mhl gives 3 and the
      // nested folder "Sub". Position 0 would leave no folder name, and a further slash after the
      // marker would mean the file is not directly in it.
      const auto at = ref.path.rfind(marker);
      if (!is_safe_relative(ref.path) || at == std::string::npos || at == 0 ||
          ref.path.find('/', at + marker.size()) != std::string::npos) {
        h.problems.push_back(unreadable(g.file_name, "the reference " + ref.path + " is not a nested generation file"));
        continue;
      }
      const std::string nested_folder = folder + "/" + ref.path.substr(0, at);
      // The path text alone cannot tell that a link leads elsewhere, so the real paths are
      // compared. A folder that does not exist goes on and is reported as a missing manifest.
      if (path_exists(nested_folder) && !resolves_inside(folder_real, nested_folder)) {
        h.problems.push_back(unreadable(g.file_name, "the reference " + ref.path + " leads outside the folder"));
        continue;
      }
      // Recorded even if the referenced file proves missing or changed, so read_histories() still
      // visits the folder. The set keeps the list sorted and free of repeats.
      nested.insert(ref.path.substr(0, at));
      try {
        auto bytes = read_bounded(folder + "/" + ref.path, limits.max_manifest_bytes);
        if (!bytes)
          h.problems.push_back("missing manifest: " + ref.path + " referenced by " + g.file_name + " is missing");
        else if (c4_id(*bytes) != ref.c4)
          h.problems.push_back("changed manifest: " + ref.path + " does not match its C4 id in " + g.file_name);
      } catch (const ManifestError& e) {
        h.problems.push_back(unreadable(ref.path, e.what()));
      }
    }
  }
  h.nested.assign(nested.begin(), nested.end());
  h.signature = history_signature(folder, h.generations);
  return h;
}

// Describes the history folder and the referenced files by name, size, times and inode, without
// reading contents. Equal text is taken to mean that nothing changed. The generations are passed
// in so that the references of an earlier result can be checked without parsing anything.
std::string history_signature(const std::string& folder, const std::vector<Generation>& generations) {
  std::vector<std::string> parts;
  auto add = [&](const std::string& name, const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      // An absent file has an entry of its own, so its later appearance changes the signature.
      parts.push_back(name + ":-");
      return;
    }
    // The change time moves with every write, even one that restores the
    // modification time.
    parts.push_back(name + ":" + std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
                    std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string(st.st_ctim.tv_sec) + "." +
                    std::to_string(st.st_ctim.tv_nsec) + ":" + std::to_string(st.st_ino));
  };
  const std::string dir = folder + "/" + std::string(kHistoryFolderName);
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") add(name, dir + "/" + name);
    }
    ::closedir(d);
  }
  for (const auto& g : generations)
    for (const auto& ref : g.references)
      if (is_safe_relative(ref.path)) add("ref/" + ref.path, folder + "/" + ref.path);
  // readdir() returns names in no fixed order, so without sorting the same folder could give
  // different texts.
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (const auto& p : parts) out += p + "\n";
  return out;
}

std::vector<History> read_histories(const std::string& drive_root, std::vector<std::string> relative_folders,
                                    const ReadLimits& limits, std::vector<History>* previous) {
  std::map<std::string, History*> before;
  if (previous)
    for (auto& h : *previous) before.emplace(h.path, &h);
  std::set<std::string> done;
  std::vector<History> out;
  // relative_folders serves as the list of open work: nested folders found on the way are added to
  // it, which reaches histories at any depth.
  while (!relative_folders.empty()) {
    std::string rel = std::move(relative_folders.back());
    relative_folders.pop_back();
    // A folder can be both given and referenced, or referenced by several generations; it is read
    // once.
    if (!done.insert(rel).second) continue;
    const std::string folder = rel.empty() ? drive_root : drive_root + "/" + rel;
    const auto last = before.find(rel);
    // A reused history is moved out of `previous`, so the caller must not go on using the entries
    // of that vector.
    History h = last != before.end() && last->second->signature == history_signature(folder, last->second->generations)
                    ? std::move(*last->second)
                    : read_history(folder, rel, limits);
    // Nested paths are relative to their history, so they are joined to it: "Sub" below A002
    // becomes A002/Sub. This has to happen before h is moved away.
    for (const auto& n : h.nested) relative_folders.push_back(join_relative(rel, n));
    out.push_back(std::move(h));
  }
  // The work list is taken from its end, so the order found is arbitrary; sorting by the unique
  // paths makes the result stable.
  std::sort(out.begin(), out.end(), [](const History& a, const History& b) { return a.path < b.path; });
  return out;
}

}  // namespace lumora::mhl

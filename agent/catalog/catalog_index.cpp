#include "agent/catalog/catalog_index.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <istream>
#include <map>
#include <unordered_map>
#include <utility>

#include "agent/base/json.h"
#include "agent/catalog/catalog_sax.h"
#include "agent/base/log.h"
#include "agent/base/text.h"
#include "agent/base/time.h"
#include "agent/base/gzip_stream.h"
#include "agent/catalog/catalog_sax.h"

namespace lumora {

namespace {

// Raised whenever the tables change shape; an index of another layout is
// rebuilt.
constexpr int kLayout = 3;
std::string searchable_name_text(const std::string& name);
// Page cache of the writing connection (KiB, as SQLite's negative
// cache_size): large enough to keep the B-tree edges being appended to.
constexpr int kWriterCacheKiB = 16 * 1024;
// Terms the names table gathers before writing them out as a segment (the
// default, 1 MiB, makes about a hundred segments for a million names).
constexpr int kNamesBufferBytes = 8 * 1024 * 1024;
// Nodes read between checks of the cancel flag.
constexpr int64_t kCancelCheckEvery = 4096;
// Folder levels a path may climb (more: the rows are damaged).
constexpr size_t kMaxTreeDepthRows = 1024;

[[noreturn]] void fail(sqlite3* db, const std::string& what, int rc) {
  // The low byte is the primary code. With extended codes on, damage found by a virtual table
  // arrives as 267, and 267 & 0xff is 11, SQLITE_CORRUPT, so it is still recognised.
  const int primary = rc & 0xff;
  const bool corrupt = primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
  std::string message = what + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  throw CatalogIndexError(message, corrupt);
}

void exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  // The connection holds the message as well, and fail reads it from there, so this copy can go at
  // once; sqlite3_free accepts null.
  sqlite3_free(err);
  if (rc != SQLITE_OK) fail(db, "catalog index", rc);
}

// A prepared statement; throws CatalogIndexError on any failure.
class Stmt {
 public:
  Stmt(sqlite3* db, const std::string& sql) : db_(db) {
    const int rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &s_, nullptr);
    if (rc != SQLITE_OK) fail(db, "catalog index query", rc);
  }
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& bind(int i, int64_t v) {
    check(sqlite3_bind_int64(s_, i, v));
    return *this;
  }
  Stmt& bind(int i, std::string_view v) {
    check(sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
    return *this;
  }
  Stmt& bind_null(int i) {
    check(sqlite3_bind_null(s_, i));
    return *this;
  }
  // True while there is a row.
  bool step() {
    const int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(db_, "catalog index", rc);
  }
  void run() {
    step();
    reset();
  }
  void reset() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  int64_t i64(int col) const { return sqlite3_column_int64(s_, col); }
  // Valid until the next step() or reset().
  std::string_view text_view(int col) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
    return p ? std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(s_, col))) : std::string_view();
  }
  std::string text(int col) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s_, col))) : std::string();
  }

 private:
  void check(int rc) {
    if (rc != SQLITE_OK) fail(db_, "catalog index bind", rc);
  }
  sqlite3* db_;
  sqlite3_stmt* s_ = nullptr;
};

sqlite3* open_db(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = "cannot open the catalog index " + path + ": " +
                          (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    // SQLite usually hands out a handle even when opening fails. The message is read from it
    // first, then it has to be closed.
    sqlite3_close(db);
    throw CatalogIndexError(message, (rc & 0xff) == SQLITE_NOTADB || (rc & 0xff) == SQLITE_CORRUPT);
  }
  sqlite3_extended_result_codes(db, 1);
  // Waits up to 5000 ms for another connection's lock before a statement fails as busy.
  sqlite3_busy_timeout(db, 5000);
  return db;
}

// The tables of one catalog's rows.
std::string names_table(int64_t n) { return "names_" + std::to_string(n); }
std::string entries_table(int64_t n) { return "entries_" + std::to_string(n); }

// What `catalogs` holds beside the public fields.
struct CatalogRow {
  IndexedCatalog info;
  int64_t tables = 0;  // the number in its tables' names
  int64_t first_id = 0;
  int64_t last_id = 0;
  int64_t root_id = 0;
};

// The order is a contract: catalog_row reads these columns as 0 to 10, and replace_catalog_text
// binds them as ?1 to ?11.
constexpr const char* kCatalogColumns =
    "slug, fingerprint, project_name, volume_name, volume_path, entry_count, indexed_at, "
    "tables, first_id, last_id, root_id";

CatalogRow catalog_row(const Stmt& s) {
  CatalogRow r;
  r.info.slug = s.text(0);
  r.info.fingerprint = s.text(1);
  r.info.project_name = s.text(2);
  r.info.volume_name = s.text(3);
  r.info.volume_path = s.text(4);
  r.info.entry_count = s.i64(5);
  r.info.indexed_at = s.text(6);
  r.tables = s.i64(7);
  r.first_id = s.i64(8);
  r.last_id = s.i64(9);
  r.root_id = s.i64(10);
  return r;
}

// Without a slug it returns all catalogs. The rows are copied and the statement is finalized
// before the return, so callers can drop tables while walking the result; a SELECT still on a row
// would make DROP TABLE fail as locked.
std::vector<CatalogRow> catalog_rows(sqlite3* db, const std::string* slug = nullptr) {
  Stmt s(db, std::string("SELECT ") + kCatalogColumns + " FROM catalogs" +
                 (slug ? " WHERE slug = ?1" : "") + " ORDER BY slug");
  if (slug) s.bind(1, *slug);
  std::vector<CatalogRow> rows;
  while (s.step()) rows.push_back(catalog_row(s));
  return rows;
}

// Reads a stored catalog document as a stream and writes its rows. The
// document is an object whose "tree" member is the root node; a node is an
// object with "type", "name", "sizeBytes" and, for folders, "children" (in
// any order; other members are read past). A node whose type is not "file"
// is a folder, as when the tree is read back elsewhere.
class IndexingSax final : public CatalogSax {
 public:
  IndexingSax(Stmt& insert_entry, Stmt& insert_name, int64_t first_id, const std::atomic<bool>* cancel)
      : insert_entry_(insert_entry),
        insert_name_(insert_name),
        next_id_(first_id),
        next_name_id_(first_id),
        cancel_(cancel) {}

  std::string project_name, volume_name, volume_path;
  int64_t root_id = 0;
  // One less than the first id as long as no node has been opened.
  int64_t last_id() const { return next_id_ - 1; }
  int64_t next_id() const { return next_id_; }

  bool string(string_t& v) override {
    if (stack_.empty()) return true;
    Frame& f = stack_.back();
    if (f.role == Role::Document) {
      if (f.key == "projectName") project_name = v;
      else if (f.key == "volumeName") volume_name = v;
      else if (f.key == "volumePath") volume_path = v;
    } else if (f.role == Role::Node) {
      if (f.key == "name") f.name = std::move(v);
      else if (f.key == "type") f.file = v == "file";
    }
    return true;
  }
  bool key(string_t& k) override {
    Frame& f = stack_.back();
    if (f.role != Role::Skip) f.key = std::move(k);
    return true;
  }
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool end_object() override {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    if (f.role == Role::Node) close_node(f);
    return true;
  }

 private:
  // Document is the outermost object, Node a file or folder, Children the array of a node's
  // members. The rest is Skip. No branch in open leads out of Skip, so a "name" deep inside some
  // other member cannot reach a node.
  enum class Role : uint8_t { Document, Node, Children, Skip };
  struct Frame {
    Role role = Role::Skip;
    std::string key;
    // Nodes only.
    int64_t id = 0;
    int64_t parent = 0;
    std::string name;
    bool file = false;
    int64_t size = 0;
    // Both totals cover all descendants, not just direct children.
    int64_t files = 0;
    int64_t folders = 0;
    bool name_taken = false;
  };

  bool number(int64_t v) override {
    if (!stack_.empty() && stack_.back().role == Role::Node && stack_.back().key == "sizeBytes") {
      stack_.back().size = v;
    }
    return true;
  }

  bool open(bool object) {
    // There is one frame for each open object or array, so the stack size is the nesting depth.
    // kMaxJsonDepth levels are accepted and the next one is refused.
    if (stack_.size() >= static_cast<size_t>(kMaxJsonDepth)) throw JsonTooDeep();
    Role role = Role::Skip;
    int64_t parent = 0;
    if (stack_.empty()) {
      if (object) role = Role::Document;
    } else {
      const Frame& top = stack_.back();
      // root_id is set by the first tree, so a repeated "tree" member is skipped and a catalog
      // keeps a single root.
      if (top.role == Role::Document && object && top.key == "tree" && root_id == 0) {
        role = Role::Node;
      } else if (top.role == Role::Node && !object && top.key == "children") {
        role = Role::Children;
        if (!top.name.empty()) take_name(stack_.back());
      } else if (top.role == Role::Children && object) {
        role = Role::Node;
        // Right below the children array sits the folder that owns it.
        parent = stack_[stack_.size() - 2].id;
      }
    }
    Frame& f = stack_.emplace_back();
    f.role = role;
    if (role == Role::Node) {
      // Ids are given out as nodes open: a folder's id is below those of its descendants, and
      // siblings keep document order. Sorting by id in folder relies on this.
      f.id = next_id_++;
      f.parent = parent;
      if (parent == 0) root_id = f.id;
      // It is the id that is tested, not a count of nodes: when ids start at 5000, the first check
      // comes at 8192.
      if (cancel_ && f.id % kCancelCheckEvery == 0 && cancel_->load()) throw CatalogIndexCancelled();
    }
    return true;
  }

  // Writes the node's row and adds its totals to the folder around it. Children close before their
  // folder, so f.files and f.folders are final here. A folder holding two files and a subfolder
  // with three files ends with 5 files and 1 folder.
  void close_node(Frame& f) {
    insert_entry_.bind(1, f.id).bind(2, f.parent).bind(3, f.file ? 1 : 0).bind(4, f.size);
    if (f.file) {
      insert_entry_.bind_null(5).bind_null(6);
    } else {
      insert_entry_.bind(5, f.files).bind(6, f.folders);
    }
    insert_entry_.bind(7, f.name).run();
    take_name(f);
    // Above the root there is just the document frame, so the lookup below would reach outside the
    // stack.
    if (f.parent == 0) return;
    // The enclosing node sits below its children array.
    Frame& up = stack_[stack_.size() - 2];
    if (f.file) {
      up.files += 1;
    } else {
      up.files += f.files;
      up.folders += 1 + f.folders;
    }
  }

  // Names go to the names table in id order: FTS5 writes out the terms it
  // holds as a new segment whenever a rowid is not above the last one, and
  // a folder closes after its descendants. So a folder's name is taken when
  // its children begin (or when it closes, if no name came before them);
  // names that arrive ahead of a lower id wait for it.
  void take_name(Frame& f) {
    if (f.name_taken) return;
    f.name_taken = true;
    std::string name = f.parent == 0 ? std::string() : f.name;  // the root is not searched
    if (f.id != next_name_id_) {
      waiting_names_.emplace(f.id, std::move(name));
      return;
    }
    write_name(f.id, name);
    while (!waiting_names_.empty() && waiting_names_.begin()->first == next_name_id_) {
      auto it = waiting_names_.begin();
      write_name(it->first, it->second);
      waiting_names_.erase(it);
    }
  }
  void write_name(int64_t id, const std::string& name) {
    if (!name.empty()) insert_name_.bind(1, id).bind(2, searchable_name_text(name)).run();
    next_name_id_ = id + 1;
  }

  Stmt& insert_entry_;
  Stmt& insert_name_;
  int64_t next_id_;
  int64_t next_name_id_;
  std::map<int64_t, std::string> waiting_names_;
  const std::atomic<bool>* cancel_;
  std::vector<Frame> stack_;
};

// The rank of a name for a query, both lower-cased: 0 the whole name, 1 its
// beginning, 2 the beginning of a word in it, 3 elsewhere.
int match_rank(std::string_view name, std::string_view query) {
  if (name == query) return 0;
  const size_t at = name.find(query);
  if (at == 0) return 1;
  // Later occurrences count too: for "ab" in "xab ab" the first follows a letter and the second a
  // blank, which gives 2. Any ASCII byte but a letter or digit starts a new word, "_" included.
  // The match is past position 0 here, so pos - 1 is in range.
  for (size_t pos = at; pos != std::string_view::npos; pos = name.find(query, pos + 1)) {
    const unsigned char before = static_cast<unsigned char>(name[pos - 1]);
    if (before < 0x80 && !std::isalnum(before)) return 2;
  }
  return 3;
}

size_t utf8_length(std::string_view s) {
  size_t n = 0;
  // Bytes of the form 10xxxxxx continue a character and are not counted: "é" is c3 a9 and counts
  // as 1.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Escapes the LIKE wildcards so that they match themselves: "50%_a" becomes "50\%\_a%". The query
// has to name the backslash as its ESCAPE character.
std::string like_prefix_pattern(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

// The name as the names table holds it: the name, and when it has
// separators, a line with it written without them, so that "A001C003"
// finds "A001_C003" (a query never holds a line break, so no match spans
// the two).
std::string searchable_name_text(const std::string& name) {
  std::string compact = without_name_separators(name);
  if (compact.size() == name.size()) return name;
  return name + "\n" + compact;
}

// Inside double quotes FTS5 reads words such as AND and signs such as * as plain text. A quote in
// the text is doubled, so a"b becomes "a""b".
std::string fts_phrase(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// The matches of a search in one catalog's tables, a row at a time, each
// with its path (a folder's path is looked up once).
class MatchQuery {
 public:
  MatchQuery(sqlite3* db, int64_t tables, const SearchOptions& o, bool in_tree_order)
      : s_(db, sql(tables, o, in_tree_order)), up_(db, "SELECT parent, name FROM " + entries_table(tables) + " WHERE id = ?1") {
    // Substring queries match the names with the separators left out on both
    // sides; a query that is too short without them matches as typed.
    const std::string compact_query = without_name_separators(o.text);
    const bool compact = utf8_length(compact_query) >= kSearchSubstringMinChars;
    s_.bind(1, is_substring(o) ? fts_phrase(compact ? compact_query : o.text) : like_prefix_pattern(o.text));
    if (o.kind) s_.bind(2, *o.kind == EntryKind::File ? 1 : 0);
    s_.bind(3, int64_t{-1});
  }
  void limit(size_t n) { s_.bind(3, static_cast<int64_t>(n)); }
  bool step() {
    if (!s_.step()) return false;
    name_ = s_.text(4);
    path_ = folder_path(s_.i64(1)) + "/" + name_;
    return true;
  }
  EntryKind kind() const { return s_.i64(2) == 1 ? EntryKind::File : EntryKind::Folder; }
  int64_t size() const { return s_.i64(3); }
  const std::string& name() const { return name_; }
  const std::string& path() const { return path_; }

 private:
  // Whether the query goes through the trigram index (else a name prefix).
  static bool is_substring(const SearchOptions& o) {
    return utf8_length(without_name_separators(o.text)) >= kSearchSubstringMinChars ||
           utf8_length(o.text) >= kSearchSubstringMinChars;
  }

  static std::string sql(int64_t tables, const SearchOptions& o, bool in_tree_order) {
    const std::string entries = entries_table(tables);
    const std::string kind_clause = o.kind ? " AND e.kind = ?2" : "";
    if (is_substring(o)) {
      const std::string t = names_table(tables);
      return "SELECT e.id, e.parent, e.kind, e.size, e.name FROM " + t + " CROSS JOIN " + entries +
             " AS e ON e.id = " + t + ".rowid WHERE " + t + " MATCH ?1" + kind_clause +
             (in_tree_order ? " ORDER BY " + t + ".rowid" : std::string()) + " LIMIT ?3";
    }
    return "SELECT e.id, e.parent, e.kind, e.size, e.name FROM " + entries +
           " AS e WHERE e.parent != 0 AND e.name LIKE ?1 ESCAPE '\\'" + kind_clause +
           (in_tree_order ? " ORDER BY e.id" : "") + " LIMIT ?3";
  }

  const std::string& folder_path(int64_t id) {
    auto it = folder_paths_.find(id);
    if (it != folder_paths_.end()) return it->second;
    up_.bind(1, id);
    std::string p;
    if (up_.step() && up_.i64(0) != 0) {
      const int64_t parent = up_.i64(0);
      std::string name = up_.text(1);
      up_.reset();
      p = folder_path(parent) + "/" + name;
    } else {
      up_.reset();
    }
    return folder_paths_.emplace(id, std::move(p)).first->second;
  }

  Stmt s_;
  Stmt up_;
  std::unordered_map<int64_t, std::string> folder_paths_;
  std::string name_;
  std::string path_;
};

}  // namespace

std::string without_name_separators(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '_' && c != '-' && c != '.' && c != ' ') out += c;
  }
  return out;
}

std::string catalog_index_path(const std::string& state_dir) {
  return state_dir + "/catalog_index.sqlite3";
}

std::string_view entry_kind_name(EntryKind kind) {
  return kind == EntryKind::Folder ? "folder" : "file";
}

// The match is exact; other case or blanks around the word give nullopt.
std::optional<EntryKind> parse_entry_kind(std::string_view text) {
  if (text == "folder") return EntryKind::Folder;
  if (text == "file") return EntryKind::File;
  return std::nullopt;
}

Json search_hit_json(const SearchHit& hit, const std::string& project_name,
                     const std::string& volume_name, const std::string& volume_path, bool mounted) {
  Json r = Json::object();
  r["slug"] = hit.slug;
  r["projectName"] = project_name;
  r["volumeName"] = volume_name;
  r["volumePath"] = volume_path;
  r["isMounted"] = mounted;
  r["path"] = hit.path;
  r["name"] = hit.name;
  r["kind"] = entry_kind_name(hit.kind);
  r["sizeBytes"] = hit.size_bytes;
  return r;
}

// Empty pieces vanish, so "", "/" and "//" all give an empty list, which folder takes as the root.
// A "." or ".." piece refuses the whole path and is not resolved.
std::optional<std::vector<std::string>> split_drive_path(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part == "." || part == "..") return std::nullopt;
    if (!part.empty()) parts.emplace_back(part);
    start = end + 1;
  }
  return parts;
}

// One read-only connection, opened without SQLite's own mutex, so one thread at a time may use it.
// take_reader keeps to this by removing it from the pool while it is lent out.
class CatalogIndex::Reader {
 public:
  explicit Reader(const std::string& path)
      : db(open_db(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX)) {}
  ~Reader() { sqlite3_close(db); }
  sqlite3* db;
};

CatalogIndex::CatalogIndex(std::string path, Mode mode) : path_(std::move(path)), mode_(mode) {
  if (mode_ == Mode::ReadWrite) {
    open_writer();
    return;
  }
  // Reading mode neither creates nor rebuilds the file. Opening a reader here makes a missing file
  // or another layout fail at construction and not at the first request; the reader then goes into
  // the pool.
  auto reader = take_reader();
  Stmt version(reader->db, "PRAGMA user_version");
  if (!version.step() || version.i64(0) != kLayout) {
    throw CatalogIndexError("the catalog index " + path_ + " has another layout", false);
  }
  // Done before the COMMIT in give_back, since a statement still on a row keeps the read
  // transaction open.
  version.reset();
  give_back(std::move(reader));
}

CatalogIndex::~CatalogIndex() {
  // Idle readers close before the writer. SQLite folds the log into the database when the last
  // connection closes, which a read-only one cannot do.
  pool_.clear();
  sqlite3_close(db_);
}

void CatalogIndex::open_writer() {
  // Two passes at most. A CatalogIndexError in the first, including those thrown below, removes
  // the files and starts over with an empty one; in the second it goes to the caller.
  for (int attempt = 0;; ++attempt) {
    // The file is made 0600 before SQLite opens it; its journal files take
    // the same mode.
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::fchmod(fd, 0600);
      ::close(fd);
    }
    try {
      db_ = open_db(path_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
      Stmt version(db_, "PRAGMA user_version");
      version.step();
      const int64_t layout = version.i64(0);
      version.reset();
      // 0 is what SQLite reports when no version was ever set. Such a file counts as new if it
      // holds no tables, and otherwise takes the rebuild path.
      if (layout == 0) {
        Stmt tables(db_, "SELECT count(*) FROM sqlite_schema");
        tables.step();
        if (tables.i64(0) != 0) throw CatalogIndexError("unknown tables", true);
        tables.reset();
        create_schema();
      } else if (layout != kLayout) {
        throw CatalogIndexError("layout " + std::to_string(layout), true);
      }
      // With WAL, readers keep the old state while a replacement is written. With synchronous at
      // NORMAL a power cut may lose the latest commits but leaves the database consistent.
      exec(db_, "PRAGMA journal_mode=WAL");
      exec(db_, "PRAGMA synchronous=NORMAL");
      // The limit is in bytes, 64 MiB, so the log of one large catalog does not keep its full size
      // on disk.
      exec(db_, "PRAGMA journal_size_limit=67108864");
      exec(db_, "PRAGMA cache_size=-" + std::to_string(kWriterCacheKiB));
      // A replaced catalog's tables are dropped whole; zeroing each freed
      // page (this SQLite build's default) would write them all once more.
      // FAST still clears what is rewritten anyway, and the rows are copies
      // of the stored catalogs, which are unlinked without being overwritten.
      exec(db_, "PRAGMA secure_delete=FAST");
      // Reads the tables' edges, so a damaged file shows here.
      for (const CatalogRow& r : catalog_rows(db_)) {
        exec(db_, "SELECT max(id) FROM " + names_table(r.tables) + "_data");
        exec(db_, "SELECT max(id) FROM " + entries_table(r.tables));
      }
      return;
    } catch (const CatalogIndexError& e) {
      sqlite3_close(db_);
      db_ = nullptr;
      if (attempt > 0) throw;
      log_warning(strfmt("Catalog index %s is not usable (%s); rebuilding it from the stored catalogs.",
                         path_.c_str(), e.what()));
      // The side files go too, as an old log does not belong to the new database file.
      for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((path_ + suffix).c_str());
      rebuilt_ = true;
    }
  }
}

void CatalogIndex::create_schema() {
  // Stands outside the transaction because SQLite cannot switch to WAL within one. The table and
  // the version are committed together, so an interruption leaves version 0 and no tables, which
  // open_writer treats as a new file.
  exec(db_, "PRAGMA journal_mode=WAL");
  exec(db_,
       "BEGIN;"
       "CREATE TABLE catalogs(slug TEXT PRIMARY KEY, fingerprint TEXT NOT NULL,"
       " project_name TEXT NOT NULL, volume_name TEXT NOT NULL, volume_path TEXT NOT NULL,"
       " entry_count INTEGER NOT NULL, indexed_at TEXT NOT NULL, tables INTEGER NOT NULL,"
       " first_id INTEGER NOT NULL, last_id INTEGER NOT NULL, root_id INTEGER NOT NULL);"
       "PRAGMA user_version=" + std::to_string(kLayout) + ";"
       "COMMIT;");
  // Set for a first creation as well as after a rebuild: in both cases the index holds no catalogs
  // yet.
  rebuilt_ = true;
}

// A reader is taken for one request and reads in one transaction: all its
// statements see the same committed state (a catalog replaced meanwhile
// keeps its old tables for it), and its pages stay cached between them.
std::unique_ptr<CatalogIndex::Reader> CatalogIndex::take_reader() {
  std::unique_ptr<Reader> reader;
  {
    std::lock_guard<std::mutex> g(pool_mu_);
    if (!pool_.empty()) {
      reader = std::move(pool_.back());
      pool_.pop_back();
    }
  }
  // Opened outside the lock, so a slow open does not hold up other requests.
  if (!reader) reader = std::make_unique<Reader>(path_);
  // BEGIN alone fixes nothing; the first read after it decides which committed state this reader
  // sees.
  exec(reader->db, "BEGIN");
  return reader;
}

void CatalogIndex::give_back(std::unique_ptr<Reader> reader) {
  // Calls sqlite3_exec directly because the answer is already complete and a failing COMMIT is not
  // to replace it with an exception. Such a connection is closed and not pooled.
  if (sqlite3_exec(reader->db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return;
  std::lock_guard<std::mutex> g(pool_mu_);
  // At most 8 idle connections are kept; a further one is closed.
  if (pool_.size() < 8) pool_.push_back(std::move(reader));
}

std::vector<IndexedCatalog> CatalogIndex::catalogs() {
  auto reader = take_reader();
  std::vector<IndexedCatalog> out;
  for (CatalogRow& r : catalog_rows(reader->db)) out.push_back(std::move(r.info));
  give_back(std::move(reader));
  return out;
}

std::optional<IndexedCatalog> CatalogIndex::catalog(const std::string& slug) {
  auto reader = take_reader();
  auto rows = catalog_rows(reader->db, &slug);
  give_back(std::move(reader));
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front().info);
}

int64_t CatalogIndex::replace_catalog(const std::string& slug, std::string_view compressed,
                                      const std::string& fingerprint,
                                      const std::atomic<bool>* cancel) {
  GzipTextBuffer text(compressed);
  std::istream in(&text);
  return replace_catalog_text(slug, in, fingerprint, cancel);
}

int64_t CatalogIndex::replace_catalog(const std::string& slug, int compressed_fd,
                                      const std::string& fingerprint,
                                      const std::atomic<bool>* cancel) {
  GzipTextBuffer text(compressed_fd);
  std::istream in(&text);
  return replace_catalog_text(slug, in, fingerprint, cancel);
}

int64_t CatalogIndex::replace_catalog_text(const std::string& slug, std::istream& text,
                                           const std::string& fingerprint,
                                           const std::atomic<bool>* cancel) {
  // Takes the write lock at once, so the maxima read below hold until the commit. It stands before
  // the try because a failed BEGIN leaves nothing to roll back. Nothing here locks db_, so calls
  // that use it on one object must not overlap.
  exec(db_, "BEGIN IMMEDIATE");
  try {
    auto old = catalog_rows(db_, &slug);
    // Numbering goes on above the highest in use, the catalog being replaced included, so new
    // tables cannot share a name with old ones and id ranges stay apart. With a highest last_id of
    // 150 and tables number of 3 the new values are 151 and 4; an empty index gives 1 and 1.
    Stmt ids(db_, "SELECT coalesce(max(last_id), 0), coalesce(max(tables), 0) FROM catalogs");
    ids.step();
    const int64_t first_id = ids.i64(0) + 1;
    const int64_t table = ids.i64(1) + 1;
    // DROP TABLE is refused while a SELECT of this connection is still on a row.
    ids.reset();
    const std::string names = names_table(table);
    const std::string entries = entries_table(table);
    exec(db_, "DROP TABLE IF EXISTS " + names);
    exec(db_, "DROP TABLE IF EXISTS " + entries);
    exec(db_, "CREATE TABLE " + entries +
                  "(id INTEGER PRIMARY KEY, parent INTEGER NOT NULL, kind INTEGER NOT NULL,"
                  " size INTEGER NOT NULL, files INTEGER, folders INTEGER, name TEXT NOT NULL)");
    // With content='' the table stores the terms but not the names. Its rowid is the entry id,
    // through which search fetches the name from the entries table.
    exec(db_, "CREATE VIRTUAL TABLE " + names +
                  " USING fts5(name, content='', columnsize=0, tokenize='trigram')");
    // The table is written once, in one go: its terms gather in a larger
    // buffer than the default, and the segments written out are merged once,
    // by the optimize below, instead of level by level while rows arrive.
    exec(db_, "INSERT INTO " + names + "(" + names + ", rank) VALUES('hashsize', " +
                  std::to_string(kNamesBufferBytes) + ")");
    exec(db_, "INSERT INTO " + names + "(" + names + ", rank) VALUES('automerge', 0)");
    Stmt insert_entry(db_, "INSERT INTO " + entries + "(id, parent, kind, size, files, folders, name)"
                           " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    Stmt insert_name(db_, "INSERT INTO " + names + "(rowid, name) VALUES(?1, ?2)");
    IndexingSax sax(insert_entry, insert_name, first_id, cancel);
    // The last argument makes text after the end of the document an error.
    Json::sax_parse(text, &sax, nlohmann::detail::input_format_t::json, true);
    if (sax.root_id == 0) {
      // No tree: an empty root, so the drive still browses.
      insert_entry.bind(1, sax.next_id()).bind(2, 0).bind(3, 0).bind(4, 0).bind(5, 0).bind(6, 0);
      insert_entry.bind(7, sax.volume_name).run();
      sax.root_id = sax.next_id();
    }
    // The empty root takes next_id without moving the counter. With first_id 151 and no tree,
    // sax.last_id() is 150 and root_id 151, so the maximum gives 151 and a count of 1.
    const int64_t last_id = std::max(sax.last_id(), sax.root_id);
    exec(db_, "INSERT INTO " + names + "(" + names + ") VALUES('optimize')");
    // Made once the rows are in: one sort instead of a B-tree insert per row.
    exec(db_, "CREATE INDEX " + entries + "_parent ON " + entries + "(parent)");
    // The old tables go in the same transaction that brings the new ones, so a failure at any step
    // leaves the old catalog in place.
    for (const CatalogRow& r : old) drop_tables(r.tables);
    Stmt put(db_, std::string("INSERT OR REPLACE INTO catalogs(") + kCatalogColumns +
                      ") VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
    // The entry count includes the root.
    put.bind(1, slug).bind(2, fingerprint).bind(3, sax.project_name).bind(4, sax.volume_name);
    put.bind(5, sax.volume_path).bind(6, last_id - first_id + 1).bind(7, now_iso());
    put.bind(8, table).bind(9, first_id).bind(10, last_id).bind(11, sax.root_id).run();
    exec(db_, "COMMIT");
    return last_id - first_id + 1;
  } catch (...) {
    // The statements are finalized by the time this runs. A failing ROLLBACK is ignored so that
    // the first exception reaches the caller.
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

// Frees cached pages of the writer and of idle readers; a reader lent to a request is not in the
// pool and keeps its pages.
void CatalogIndex::release_memory() {
  if (db_) sqlite3_db_release_memory(db_);
  std::lock_guard<std::mutex> g(pool_mu_);
  for (const auto& reader : pool_) sqlite3_db_release_memory(reader->db);
}

void CatalogIndex::remove_catalog(const std::string& slug) {
  exec(db_, "BEGIN IMMEDIATE");
  try {
    // An unknown slug gives no rows, and the transaction commits without a change.
    for (const CatalogRow& r : catalog_rows(db_, &slug)) {
      drop_tables(r.tables);
      Stmt gone(db_, "DELETE FROM catalogs WHERE slug = ?1");
      gone.bind(1, slug).run();
    }
    exec(db_, "COMMIT");
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

void CatalogIndex::drop_tables(int64_t tables) {
  exec(db_, "DROP TABLE IF EXISTS " + names_table(tables));
  exec(db_, "DROP TABLE IF EXISTS " + entries_table(tables));
}

SearchResult CatalogIndex::search(const SearchOptions& o) {
  struct Candidate {
    size_t catalog = 0;
    EntryKind kind = EntryKind::File;
    int64_t size = 0;
    std::string name;
    int rank = 3;
    std::string path;
  };
  auto reader = take_reader();
  sqlite3* db = reader->db;
  std::vector<CatalogRow> rows;
  for (CatalogRow& r : catalog_rows(db)) {
    if (!o.slugs || o.slugs->count(r.info.slug)) rows.push_back(std::move(r));
  }
  // Substring queries match the names with the separators left out on both
  // sides (MatchQuery); the ranking compares them the same way.
  const std::string compact_query = without_name_separators(o.text);
  const bool compact = utf8_length(compact_query) >= kSearchSubstringMinChars;
  std::vector<Candidate> found;
  for (size_t c = 0; c < rows.size() && found.size() <= kSearchMatchCap; ++c) {
    MatchQuery q(db, rows[c].tables, o, /*in_tree_order=*/false);
    q.limit(kSearchMatchCap + 1 - found.size());
    while (q.step()) {
      Candidate& f = found.emplace_back();
      f.catalog = c;
      f.kind = q.kind();
      f.size = q.size();
      f.name = q.name();
      f.path = q.path();
    }
  }
  SearchResult result;
  result.capped = found.size() > kSearchMatchCap;
  if (result.capped) found.resize(kSearchMatchCap);
  result.total = found.size();

  const std::string query = unicode_lower(compact ? compact_query : o.text);
  for (Candidate& f : found) {
    f.rank = match_rank(unicode_lower(compact ? without_name_separators(f.name) : f.name), query);
  }
  std::sort(found.begin(), found.end(), [&](const Candidate& a, const Candidate& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.path != b.path) return a.path < b.path;
    return rows[a.catalog].info.slug < rows[b.catalog].info.slug;
  });
  if (found.size() > o.limit) found.resize(o.limit);
  for (Candidate& f : found) {
    result.hits.push_back(SearchHit{rows[f.catalog].info.slug, std::move(f.path), std::move(f.name),
                                    f.kind, f.size});
  }
  give_back(std::move(reader));
  return result;
}

void CatalogIndex::for_each_match(const SearchOptions& o, const std::function<void(const SearchHit&)>& visit) {
  auto reader = take_reader();
  try {
    for (const CatalogRow& r : catalog_rows(reader->db)) {
      if (o.slugs && !o.slugs->count(r.info.slug)) continue;
      MatchQuery q(reader->db, r.tables, o, /*in_tree_order=*/true);
      while (q.step()) visit(SearchHit{r.info.slug, q.path(), q.name(), q.kind(), q.size()});
    }
  } catch (...) {
    give_back(std::move(reader));
    throw;
  }
  give_back(std::move(reader));
}

bool CatalogIndex::files_at_least(const std::string& slug, int64_t min_size,
                                  const std::function<void(int64_t, int64_t, std::string_view)>& each) {
  auto reader = take_reader();
  auto rows = catalog_rows(reader->db, &slug);
  if (rows.empty()) {
    give_back(std::move(reader));
    return false;
  }
  {
    // Finalised before the connection goes back to the pool.
    Stmt files(reader->db, "SELECT id, size, name FROM " + entries_table(rows.front().tables) +
                               " WHERE kind = 1 AND size >= ?1 ORDER BY id");
    files.bind(1, min_size);
    while (files.step()) each(files.i64(0), files.i64(1), files.text_view(2));
    files.reset();
  }
  give_back(std::move(reader));
  return true;
}

std::optional<std::string> CatalogIndex::entry_path(const std::string& slug, int64_t id) {
  auto reader = take_reader();
  auto rows = catalog_rows(reader->db, &slug);
  std::optional<std::string> path;
  if (!rows.empty() && id >= rows.front().first_id && id <= rows.front().last_id) {
    Stmt up(reader->db, "SELECT parent, name FROM " + entries_table(rows.front().tables) + " WHERE id = ?1");
    std::vector<std::string> names;  // from the entry up
    bool found = true;
    for (int64_t at = id; found && at != rows.front().root_id;) {
      up.bind(1, at);
      found = up.step() && names.size() < kMaxTreeDepthRows;
      if (found) {
        names.push_back(up.text(1));
        at = up.i64(0);
      }
      up.reset();
    }
    if (found) {
      path.emplace(names.empty() ? "/" : "");
      for (auto it = names.rbegin(); it != names.rend(); ++it) *path += "/" + *it;
    }
  }
  give_back(std::move(reader));
  return path;
}

namespace {

// The folder lookup on one reader's connection; its statements are
// finalised when it returns, before the connection goes back to the pool
// (another thread may take it at once).
FolderLookup read_folder(sqlite3* db, const std::string& slug, std::string_view path, FolderSort sort,
                         size_t offset, size_t limit, FolderListing& out) {
  auto rows = catalog_rows(db, &slug);
  if (rows.empty()) {
    return FolderLookup::NoCatalog;
  }
  auto parts = split_drive_path(path);
  if (!parts) {
    return FolderLookup::NoSuchPath;
  }
  int64_t id = rows.front().root_id;
  const std::string entries = entries_table(rows.front().tables);
  Stmt child(db, "SELECT id, kind FROM " + entries + " WHERE parent = ?1 AND name = ?2 ORDER BY id LIMIT 1");
  for (size_t i = 0; i < parts->size(); ++i) {
    child.bind(1, id).bind(2, (*parts)[i]);
    if (!child.step()) {
        return FolderLookup::NoSuchPath;
    }
    id = child.i64(0);
    const bool file = child.i64(1) == 1;
    child.reset();
    if (file) {
        return i + 1 == parts->size() ? FolderLookup::NotAFolder : FolderLookup::NoSuchPath;
    }
  }
  out = FolderListing{};
  out.path = "/";
  for (size_t i = 0; i < parts->size(); ++i) out.path += (i ? "/" : "") + (*parts)[i];
  Stmt self(db, "SELECT name, size, files, folders, (SELECT count(*) FROM " + entries +
                " WHERE parent = ?1) FROM " + entries + " WHERE id = ?1");
  self.bind(1, id).step();
  out.name = self.text(0);
  out.size_bytes = self.i64(1);
  out.file_count = self.i64(2);
  out.folder_count = self.i64(3);
  out.child_count = self.i64(4);
  self.reset();
  const char* order = sort == FolderSort::Name   ? "name COLLATE NOCASE, id"
                      : sort == FolderSort::Size ? "size DESC, id"
                                                 : "id";
  Stmt kids(db, "SELECT name, kind, size, files, folders FROM " + entries + " WHERE parent = ?1 ORDER BY " +
                order + " LIMIT ?2 OFFSET ?3");
  kids.bind(1, id).bind(2, static_cast<int64_t>(limit)).bind(3, static_cast<int64_t>(offset));
  while (kids.step()) {
    const bool file = kids.i64(1) == 1;
    out.children.push_back(FolderEntry{kids.text(0), file ? EntryKind::File : EntryKind::Folder,
                                       kids.i64(2), file ? 0 : kids.i64(3), file ? 0 : kids.i64(4)});
  }
  kids.reset();
  return FolderLookup::Found;
}

}  // namespace

FolderLookup CatalogIndex::folder(const std::string& slug, std::string_view path, FolderSort sort,
                                  size_t offset, size_t limit, FolderListing& out) {
  auto reader = take_reader();
  const FolderLookup found = read_folder(reader->db, slug, path, sort, offset, limit, out);
  give_back(std::move(reader));
  return found;
}

}  // namespace lumora

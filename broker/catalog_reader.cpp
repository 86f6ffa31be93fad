#include "broker/catalog_reader.h"

#include <array>
#include <charconv>
#include <deque>
#include <memory>
#include <stdexcept>

#include "agent/base/text.h"
#include "agent/base/gzip_stream.h"
#include "broker/json_limits.h"

namespace lumora::broker {
namespace {

// Ends a pass that has its answer; not an error.
struct Stop {};
// The inflated text passed kMaxInflatedCatalogBytes.
struct TooLarge {};

[[noreturn]] void unreadable() { throw std::runtime_error("The stored catalog is not readable."); }

// A pull reader of the inflated catalog text. It decodes only what a pass
// keeps (keys, the scalars of nodes and of the summary) and steps over
// everything else by counting brackets outside strings, so a subtree that
// is not wanted costs a byte loop and builds nothing.
//
// A stored catalog was checked whole (JSON, depth) when it was stored; the
// parts read here are checked again as they are read, the parts stepped
// over only for their brackets and strings. Nesting is bounded by
// kMaxJsonDepth and the text by kMaxInflatedCatalogBytes whatever the data.
class Scanner {
 public:
  explicit Scanner(const CatalogSource& gzip)
      : reader_(gzip.pull() ? GzipReader(gzip.pull()) : GzipReader(gzip.bytes())) {}

  // The next byte that is not white space, not consumed; -1 at the end.
  int peek() {
    for (;;) {
      while (p_ != end_) {
        const char c = *p_;
        if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return static_cast<unsigned char>(c);
        ++p_;
      }
      if (!refill()) return -1;
    }
  }
  void take(char c) {
    if (peek() != static_cast<unsigned char>(c)) unreadable();
    ++p_;
  }
  bool take_if(char c) {
    if (peek() != static_cast<unsigned char>(c)) return false;
    ++p_;
    return true;
  }

  // A string token's value into `out`. Text without escapes is copied as
  // it stands (its UTF-8 checked); a string with escapes is decoded by the
  // JSON library.
  void string(std::string& out) {
    take('"');
    out.clear();
    bool plain = true;   // no escapes nor control characters
    bool ascii = true;
    for (;;) {
      if (p_ == end_ && !refill()) unreadable();
      const char* start = p_;
      while (p_ != end_) {
        const unsigned char c = static_cast<unsigned char>(*p_);
        if (c == '"') break;
        if (c == '\\') {
          plain = false;
          if (++p_ == end_) {
            out.append(start, p_);
            if (!refill()) unreadable();
            start = p_;
          }
        } else if (c < 0x20) {
          plain = false;
        } else if (c >= 0x80) {
          ascii = false;
        }
        ++p_;
      }
      out.append(start, p_);
      if (p_ != end_) break;
    }
    ++p_;  // the closing quote
    if (plain) {
      if (!ascii && !is_valid_utf8(out)) unreadable();
      return;
    }
    try {
      out = Json::parse("\"" + out + "\"").get<std::string>();
    } catch (const Json::exception&) {
      unreadable();
    }
  }

  // A number or literal token as it stands (at most kMaxScalar bytes).
  std::string_view scalar() {
    scalar_.clear();
    if (peek() < 0) unreadable();
    for (;;) {
      if (p_ == end_ && !refill()) break;
      const char c = *p_;
      if (c == ',' || c == '}' || c == ']' || c == ' ' || c == '\n' || c == '\r' || c == '\t') break;
      if (c == '"' || c == '{' || c == '[' || c == ':' || scalar_.size() == kMaxScalar) unreadable();
      scalar_.push_back(c);
      ++p_;
    }
    return scalar_;
  }

  // Any value at nesting `depth` (of the container holding it), kept only
  // as the JSON value it is: scalars and strings are read, containers are
  // stepped over and give null.
  Json value(int depth) {
    const int c = peek();
    if (c == '"') {
      std::string s;
      string(s);
      return Json(std::move(s));
    }
    if (c == '{' || c == '[') {
      skip(depth);
      return Json();
    }
    try {
      return Json::parse(scalar());
    } catch (const Json::exception&) {
      unreadable();
    }
  }

  // An integer token; 0 for a value of another kind.
  int64_t integer(int depth) {
    const int c = peek();
    if (c != '-' && (c < '0' || c > '9')) {
      skip(depth);
      return 0;
    }
    std::string_view token = scalar();
    int64_t n = 0;
    auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), n);
    if (ec == std::errc() && end == token.data() + token.size()) return n;
    Json j = value_of(token);
    return j.is_number_integer() ? j.get<int64_t>() : 0;
  }

  // Steps over one value at nesting `depth`; returns how many objects the
  // value (an array) holds directly.
  int64_t skip(int depth) {
    const int first = peek();
    if (first == '"') {
      ++p_;
      skip_string_body();
      return 0;
    }
    if (first != '{' && first != '[') {
      value_of(scalar());
      return 0;
    }
    int64_t objects = 0;
    int open = 0;
    for (;;) {
      if (p_ == end_ && !refill()) unreadable();
      const char* p = p_;
      const char* const e = end_;
      // The bytes that matter here are rare: a tight loop over the others.
      while (p != e && !kStructural[static_cast<unsigned char>(*p)]) ++p;
      p_ = p;
      if (p == e) continue;
      const char c = *p_++;
      if (c == '"') {
        skip_string_body();
      } else if (c == '{' || c == '[') {
        if (c == '{' && open == 1 && first == '[') ++objects;
        if (++open + depth > kMaxJsonDepth) unreadable();
      } else if (--open == 0) {
        return objects;
      }
    }
  }

  // Calls `element` for each element of an array at nesting `depth` (the
  // reader is at each element's first byte).
  template <class F>
  void each_element(int depth, F&& element) {
    if (depth + 1 > kMaxJsonDepth) unreadable();
    take('[');
    if (take_if(']')) return;
    do element(); while (take_if(','));
    take(']');
  }

  // Calls `member` with each key of an object at nesting `depth` (the
  // reader is at the member's value); the key's buffer is reused.
  template <class F>
  void each_member(int depth, F&& member) {
    if (depth + 1 > kMaxJsonDepth) unreadable();
    take('{');
    if (take_if('}')) return;
    std::string key;
    do {
      string(key);
      take(':');
      member(key);
    } while (take_if(','));
    take('}');
  }

  // After the top-level value: nothing but white space up to the checked
  // end of the compressed data.
  void finish() {
    if (peek() != -1) unreadable();
  }

 private:
  static constexpr size_t kMaxScalar = 1024;
  static constexpr auto kStructural = [] {
    std::array<bool, 256> t{};
    for (unsigned char c : {'"', '{', '}', '[', ']'}) t[c] = true;
    return t;
  }();

  static Json value_of(std::string_view token) {
    try {
      return Json::parse(token);
    } catch (const Json::exception&) {
      unreadable();
    }
  }

  // Past the closing quote of a string whose opening quote was read.
  void skip_string_body() {
    for (;;) {
      if (p_ == end_ && !refill()) unreadable();
      const char c = *p_++;
      if (c == '"') return;
      if (c == '\\') {
        if (p_ == end_ && !refill()) unreadable();
        ++p_;
      }
    }
  }

  bool refill() {
    const size_t n = reader_.read(buf_.data(), buf_.size());
    if (n > kMaxInflatedCatalogBytes - total_) throw TooLarge{};
    total_ += n;
    p_ = buf_.data();
    end_ = p_ + n;
    return n != 0;
  }

  GzipReader reader_;
  std::array<char, kCatalogReadPiece> buf_;
  const char* p_ = nullptr;
  const char* end_ = nullptr;
  size_t total_ = 0;
  std::string scalar_;
};

// Runs a pass over the catalog; a pass that stopped with its answer is not
// a failure, corrupt or oversized data is.
template <class F>
void pass(const CatalogSource& gzip, F&& body) {
  try {
    auto scanner = std::make_unique<Scanner>(gzip);
    body(*scanner);
  } catch (const Stop&) {
  } catch (const TooLarge&) {
    throw std::runtime_error("The stored catalog is too large to read.");
  } catch (const std::runtime_error&) {
    unreadable();
  }
}

// The catalog's top-level members; `tree` is called at the "tree" member
// with the reader at its value. The JSON depth of the tree node is 2.
template <class Member, class Tree>
void read_document(Scanner& in, Member&& member, Tree&& tree) {
  in.each_member(0, [&](const std::string& key) {
    if (key == "tree") tree();
    else member(key);
  });
  in.finish();
}

// What a node says about itself: entries are read in the agent's key order
// (type, name, sizeBytes, children), so a folder's name is known when its
// children begin; one whose name comes later is taken as off any path.
struct Node {
  std::string type;
  std::string name;
  int64_t size = 0;
  int64_t items = 0;  // direct children, when counted
  bool has_children = false;
};

// Reads the node at JSON nesting `depth` into `n`; `children(n)` is called
// with the reader at its "children" array and must read past it. Returns
// false for an element that is not an object (stepped over: not a node).
template <class Children>
bool read_node(Scanner& in, int depth, Node& n, Children&& children) {
  n.type.clear();
  n.name.clear();
  n.size = 0;
  n.items = 0;
  n.has_children = false;
  if (in.peek() != '{') {
    in.skip(depth - 1);
    return false;
  }
  in.each_member(depth - 1, [&](const std::string& key) {
    if ((key == "type" || key == "name") && in.peek() == '"') {
      in.string(key == "type" ? n.type : n.name);
    } else if (key == "sizeBytes") {
      n.size = in.integer(depth);
    } else if (key == "children" && in.peek() == '[') {
      n.has_children = true;
      children(n);
    } else {
      in.skip(depth);
    }
  });
  return true;
}

Json node_json(const Node& n) {
  Json j = Json{{"type", n.type == "file" ? "file" : "folder"}, {"name", n.name}, {"sizeBytes", n.size}};
  if (n.type != "file") j["items"] = n.items;
  return j;
}

// One folder's entries: only the nodes whose ancestors all lie on the path
// are read; every other subtree is stepped over.
class FolderPass {
 public:
  FolderPass(Scanner& in, const std::vector<std::string>& path, FolderWindow window)
      : in_(in), path_(path), window_(window), nodes_(path.size() + 2) {}

  std::optional<Json> found;

  // The node at `level` (JSON nesting 2 + 2 * level), its ancestors on the path.
  void visit(size_t level) {
    const int depth = 2 + 2 * static_cast<int>(level);
    if (depth + 2 > kMaxJsonDepth) unreadable();
    Node& n = nodes_[level];
    const bool node = read_node(in_, depth, n, [&](Node& self) {
      const bool on_path = level == 0 || self.name == path_[level - 1];
      if (!on_path) {
        in_.skip(depth);
      } else if (level < path_.size()) {
        in_.each_element(depth, [&] { visit(level + 1); });
      } else {
        list(level, self);
      }
    });
    if (!node || (n.type == "file" && !n.has_children)) return;
    if (level == path_.size() && (level == 0 || n.name == path_[level - 1])) {
      // The folder itself ends: its size may follow its children.
      Json out = node_json(n);
      out["path"] = path_;
      out["entries"] = std::move(entries_);
      out["offset"] = window_.offset;
      out["limit"] = window_.limit;
      out["total"] = n.items;
      found = std::move(out);
      throw Stop{};
    }
  }

 private:
  void list(size_t level, Node& folder) {
    const int depth = 2 + 2 * static_cast<int>(level);
    Node& child = nodes_[level + 1];
    in_.each_element(depth, [&] {
      if (!read_node(in_, depth + 2, child, [&](Node& c) { c.items = in_.skip(depth + 2); })) return;
      // Entries before the page and after it are only counted.
      const int64_t index = folder.items++;
      if (index >= window_.offset && index - window_.offset < window_.limit) entries_.push_back(node_json(child));
    });
  }

  Scanner& in_;
  const std::vector<std::string>& path_;
  const FolderWindow window_;
  std::vector<Node> nodes_;
  Json entries_ = Json::array();
};

// Every node in catalog order, each folder after what it holds, with the
// names of the folders holding it (below the drive folder).
class FindPass {
 public:
  FindPass(Scanner& in, std::string needle, size_t limit) : in_(in), needle_(std::move(needle)), limit_(limit) {}

  Json matches = Json::array();
  bool truncated = false;

  void visit(size_t level) {
    const int depth = 2 + 2 * static_cast<int>(level);
    if (depth + 2 > kMaxJsonDepth) unreadable();
    if (nodes_.size() <= level + 1) {  // a deque: the nodes above stay put
      nodes_.resize(level + 2);
      seen_.resize(level + 2);
    }
    const bool node = read_node(in_, depth, nodes_[level], [&](Node& self) {
      if (level > 0) folders_.push_back(self.name);
      seen_[level + 1] = 0;
      in_.each_element(depth, [&] { visit(level + 1); });
      if (level > 0) folders_.pop_back();
    });
    if (!node || level == 0) return;
    // Its place in its folder, counted as the folder's listing counts.
    const int64_t index = seen_[level]++;
    const Node& n = nodes_[level];
    if (unicode_lower(n.name).find(needle_) == std::string::npos) return;
    if (matches.size() == limit_) {
      truncated = true;
      throw Stop{};
    }
    Json m = node_json(n);
    m["path"] = folders_;
    m["index"] = index;
    matches.push_back(std::move(m));
  }

 private:
  Scanner& in_;
  std::string needle_;
  size_t limit_;
  std::deque<Node> nodes_;
  std::vector<int64_t> seen_;  // of each level: the nodes read so far in the folder being read
  std::vector<std::string> folders_;
};

}  // namespace

std::vector<std::string> split_catalog_path(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view piece : path_pieces(text)) out.emplace_back(piece);
  return out;
}

Json read_catalog_summary(const CatalogSource& gzip) {
  Json out = Json::object();
  // Top-level scalars and those of the "drive" object; other containers
  // are stepped over, and so are members past kMaxSummaryMembers (each
  // member kept looks up those before it).
  auto scalar_into = [](Scanner& in, Json& object, const std::string& key, int depth) {
    if (in.peek() == '{' || in.peek() == '[' || object.size() >= kMaxSummaryMembers) in.skip(depth);
    else object[key] = in.value(depth);
  };
  pass(gzip, [&](Scanner& in) {
    read_document(
        in,
        [&](const std::string& key) {
          if (key != "drive" || in.peek() != '{') return scalar_into(in, out, key, 1);
          Json& drive = out["drive"];
          if (!drive.is_object()) drive = Json::object();
          in.each_member(1, [&](const std::string& k) { scalar_into(in, drive, k, 2); });
        },
        [] { throw Stop{}; });
  });
  return out;
}

std::optional<Json> read_catalog_folder(const CatalogSource& gzip, const std::vector<std::string>& path,
                                        FolderWindow window) {
  std::optional<Json> found;
  pass(gzip, [&](Scanner& in) {
    FolderPass folder(in, path, window);
    try {
      read_document(in, [&](const std::string&) { in.skip(1); }, [&] { folder.visit(0); });
    } catch (const Stop&) {
      found = std::move(folder.found);
    }
  });
  return found;
}

Json find_in_catalog(const CatalogSource& gzip, std::string_view query, size_t limit) {
  const std::string needle = unicode_lower(trim(std::string(query)));
  Json matches = Json::array();
  bool truncated = false;
  if (!needle.empty()) {
    pass(gzip, [&](Scanner& in) {
      FindPass find(in, needle, limit);
      try {
        read_document(in, [&](const std::string&) { in.skip(1); }, [&] { find.visit(0); });
      } catch (const Stop&) {
      }
      matches = std::move(find.matches);
      truncated = find.truncated;
    });
  }
  return Json{{"matches", std::move(matches)}, {"truncated", truncated}};
}

}  // namespace lumora::broker

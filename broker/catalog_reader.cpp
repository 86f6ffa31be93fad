#include "broker/catalog_reader.h"

#include <istream>
#include <stdexcept>

#include "agent/base/text.h"
#include "broker/inflating_input.h"
#include "broker/json_limits.h"

namespace lumora::broker {
namespace {

// Walks the catalog as a stream of events and tells a visitor about the top
// keys before the tree and about every tree node. Each container on the way
// down is one frame; nodes keep their name, type, size and count of direct
// children.
class CatalogWalk {
 public:
  struct Node {
    std::string type;
    std::string name;
    int64_t size = 0;
    int64_t items = 0;   // direct children seen so far
    size_t level = 0;    // 0 for the drive folder
    bool in_tree = false;
  };

  // Called for each top-level scalar (and the members of the "drive"
  // object) before the tree; for each node when its children begin (folders
  // whose name was read first) and when it ends. A visitor returns false to
  // stop the walk.
  struct Visitor {
    virtual ~Visitor() = default;
    virtual bool summary_value(const std::string& /*object*/, const std::string& /*key*/, Json /*value*/) {
      return true;
    }
    virtual bool tree_begins() { return true; }
    virtual bool children_begin(const std::vector<Node>& /*nodes*/) { return true; }
    virtual bool node_ends(const std::vector<Node>& /*nodes*/) { return true; }
  };

  explicit CatalogWalk(Visitor& visitor) : v_(visitor) {}

  // nlohmann's SAX interface.
  bool null() { return scalar(Json(nullptr)); }
  bool boolean(bool b) { return scalar(Json(b)); }
  bool number_integer(Json::number_integer_t n) { return scalar(Json(n)); }
  bool number_unsigned(Json::number_unsigned_t n) { return scalar(Json(n)); }
  bool number_float(Json::number_float_t n, const Json::string_t&) { return scalar(Json(n)); }
  bool string(Json::string_t& s) {
    Frame& f = frames_.back();
    if (f.kind == Kind::Node) {
      Node& n = nodes_.back();
      if (f.key == "name") n.name = std::move(s);
      else if (f.key == "type") n.type = std::move(s);
      return true;
    }
    return scalar(Json(std::move(s)));
  }
  bool binary(Json::binary_t&) { return true; }
  bool key(Json::string_t& k) {
    frames_.back().key = std::move(k);
    if (frames_.back().kind == Kind::Top && frames_.back().key == "tree") return v_.tree_begins();
    return true;
  }
  bool start_object(std::size_t) {
    if (frames_.size() > static_cast<size_t>(kMaxJsonDepth)) return false;
    Kind kind = Kind::Other;
    if (frames_.empty()) {
      kind = Kind::Top;
    } else if ((frames_.back().kind == Kind::Top && frames_.back().key == "tree") ||
               frames_.back().kind == Kind::Children) {
      kind = Kind::Node;
      const bool root = frames_.back().kind == Kind::Top;
      if (!root) ++nodes_.back().items;
      Node n;
      n.level = root ? 0 : nodes_.back().level + 1;
      n.in_tree = true;
      nodes_.push_back(std::move(n));
    } else if (frames_.back().kind == Kind::Top && frames_.back().key == "drive") {
      kind = Kind::Drive;
    }
    frames_.push_back({kind, {}});
    return true;
  }
  bool end_object() {
    Kind kind = frames_.back().kind;
    frames_.pop_back();
    if (kind == Kind::Node) {
      bool go_on = v_.node_ends(nodes_);
      nodes_.pop_back();
      return go_on;
    }
    return true;
  }
  bool start_array(std::size_t) {
    if (frames_.size() > static_cast<size_t>(kMaxJsonDepth)) return false;
    const bool children = frames_.back().kind == Kind::Node && frames_.back().key == "children";
    frames_.push_back({children ? Kind::Children : Kind::Other, {}});
    return children ? v_.children_begin(nodes_) : true;
  }
  bool end_array() {
    frames_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    failed = true;
    return false;
  }

  bool failed = false;

 private:
  enum class Kind { Top, Drive, Node, Children, Other };
  struct Frame {
    Kind kind;
    std::string key;
  };

  bool scalar(Json value) {
    Frame& f = frames_.back();
    switch (f.kind) {
      case Kind::Top: return v_.summary_value("", f.key, std::move(value));
      case Kind::Drive: return v_.summary_value("drive", f.key, std::move(value));
      case Kind::Node:
        if (f.key == "sizeBytes" && value.is_number_integer()) nodes_.back().size = value.get<int64_t>();
        return true;
      default: return true;
    }
  }

  Visitor& v_;
  std::vector<Frame> frames_;
  std::vector<Node> nodes_;
};

// Runs `visitor` over the inflated catalog. A visitor that stopped the walk
// is not a failure; corrupt data is.
void walk(std::string_view gzip, CatalogWalk::Visitor& visitor) {
  CatalogWalk handler(visitor);
  try {
    InflatingBuffer inflated(gzip, kMaxInflatedCatalogBytes);
    std::istream in(&inflated);
    in.exceptions(std::ios::badbit);
    Json::sax_parse(in, &handler);
  } catch (const InflatedTooLarge&) {
    throw std::runtime_error("The stored catalog is too large to read.");
  }
  if (handler.failed) throw std::runtime_error("The stored catalog is not readable.");
}

Json node_json(const CatalogWalk::Node& n) {
  Json j = Json{{"type", n.type == "file" ? "file" : "folder"}, {"name", n.name}, {"sizeBytes", n.size}};
  if (n.type != "file") j["items"] = n.items;
  return j;
}

}  // namespace

std::vector<std::string> split_catalog_path(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view piece : path_pieces(text)) out.emplace_back(piece);
  return out;
}

Json read_catalog_summary(std::string_view gzip) {
  struct Summary : CatalogWalk::Visitor {
    Json out = Json::object();
    bool summary_value(const std::string& object, const std::string& key, Json value) override {
      if (object.empty()) out[key] = std::move(value);
      else out[object][key] = std::move(value);
      return true;
    }
    bool tree_begins() override { return false; }
  } summary;
  walk(gzip, summary);
  return summary.out;
}

std::optional<Json> read_catalog_folder(std::string_view gzip, const std::vector<std::string>& path) {
  // matched[k]: the open node at level k lies on the path. The folder is
  // found when a node at the path's depth whose ancestors match begins its
  // children; its entries are its children as they end.
  struct Folder : CatalogWalk::Visitor {
    const std::vector<std::string>& path;
    std::vector<bool> matched;
    bool found = false;
    Json entries = Json::array();
    Json folder;
    explicit Folder(const std::vector<std::string>& p) : path(p) {}

    bool on_path(const std::vector<CatalogWalk::Node>& nodes) {
      const CatalogWalk::Node& n = nodes.back();
      if (n.level > path.size()) return false;
      matched.resize(n.level + 1);
      matched[n.level] = (n.level == 0 || (matched[n.level - 1] && n.name == path[n.level - 1]));
      return matched[n.level];
    }
    bool children_begin(const std::vector<CatalogWalk::Node>& nodes) override {
      if (on_path(nodes) && nodes.back().level == path.size()) found = true;
      return true;
    }
    bool node_ends(const std::vector<CatalogWalk::Node>& nodes) override {
      const CatalogWalk::Node& n = nodes.back();
      if (!found) {
        // An empty folder written without "children" still counts.
        if (n.type != "file" && n.level == path.size() && on_path(nodes)) {
          folder = node_json(n);
          return false;
        }
        return true;
      }
      if (n.level == path.size() + 1) {
        entries.push_back(node_json(n));
        return true;
      }
      if (n.level == path.size()) {
        folder = node_json(n);
        return false;
      }
      return true;
    }
  } visitor(path);
  walk(gzip, visitor);
  if (visitor.folder.is_null()) return std::nullopt;
  Json out = std::move(visitor.folder);
  out["path"] = path;
  out["entries"] = std::move(visitor.entries);
  return out;
}

Json find_in_catalog(std::string_view gzip, std::string_view query, size_t limit) {
  struct Find : CatalogWalk::Visitor {
    std::string needle;
    size_t limit = 0;
    Json matches = Json::array();
    bool truncated = false;
    std::vector<std::string> folders;  // names of the open folders below the drive folder

    bool children_begin(const std::vector<CatalogWalk::Node>& nodes) override {
      if (nodes.back().level > 0) folders.push_back(nodes.back().name);
      return true;
    }
    bool node_ends(const std::vector<CatalogWalk::Node>& nodes) override {
      const CatalogWalk::Node& n = nodes.back();
      if (n.level == 0) return true;
      if (folders.size() == n.level) folders.pop_back();  // its children were read
      if (unicode_lower(n.name).find(needle) == std::string::npos) return true;
      if (matches.size() == limit) {
        truncated = true;
        return false;
      }
      Json m = node_json(n);
      m["path"] = folders;
      matches.push_back(std::move(m));
      return true;
    }
  } visitor;
  visitor.needle = unicode_lower(trim(std::string(query)));
  visitor.limit = limit;
  if (!visitor.needle.empty()) walk(gzip, visitor);
  return Json{{"matches", std::move(visitor.matches)}, {"truncated", visitor.truncated}};
}

}  // namespace lumora::broker

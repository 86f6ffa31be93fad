#include "agent/catalog/catalog_files.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "agent/base/json.h"
#include "agent/catalog/catalog_sax.h"

namespace lumora {

namespace {

class FileSax final : public CatalogSax {
 public:
  explicit FileSax(const std::function<void(const CatalogFile&)>& visit) : visit_(visit) {}

  bool string(string_t& v) override {
    if (stack_.empty()) return true;
    Frame& f = stack_.back();
    if (f.role == Role::Node) {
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
    if (stack_.back().role == Role::Children) {
      // Back out of the folder's path.
      path_.resize(path_lengths_.back());
      path_lengths_.pop_back();
    }
    stack_.pop_back();
    return true;
  }
  bool end_object() override {
    Frame& f = stack_.back();
    if (f.role == Role::Node && f.file && !f.root) {
      const size_t base = path_.size();
      path_ += '/';
      path_ += f.name;
      visit_(CatalogFile{path_, f.name, f.size});
      path_.resize(base);
    }
    stack_.pop_back();
    return true;
  }

 private:
  enum class Role : uint8_t { Document, Node, Children, Skip };
  struct Frame {
    Role role = Role::Skip;
    std::string key;
    std::string name;  // nodes only
    bool file = false;
    bool root = false;
    int64_t size = 0;
  };

  bool number(int64_t v) override {
    if (!stack_.empty() && stack_.back().role == Role::Node && stack_.back().key == "sizeBytes") {
      stack_.back().size = v;
    }
    return true;
  }

  bool open(bool object) {
    if (stack_.size() >= static_cast<size_t>(kMaxJsonDepth)) throw JsonTooDeep();
    Role role = Role::Skip;
    bool root = false;
    if (stack_.empty()) {
      if (object) role = Role::Document;
    } else {
      Frame& top = stack_.back();
      if (top.role == Role::Document && object && top.key == "tree" && !seen_tree_) {
        role = Role::Node;
        root = seen_tree_ = true;
      } else if (top.role == Role::Node && !object && top.key == "children") {
        role = Role::Children;
        path_lengths_.push_back(path_.size());
        if (!top.root) {
          path_ += '/';
          path_ += top.name;
        }
      } else if (top.role == Role::Children && object) {
        role = Role::Node;
      }
    }
    Frame& f = stack_.emplace_back();
    f.role = role;
    f.root = root;
    return true;
  }

  const std::function<void(const CatalogFile&)>& visit_;
  std::vector<Frame> stack_;
  std::string path_;  // of the folder whose children are being read
  std::vector<size_t> path_lengths_;
  bool seen_tree_ = false;
};

}  // namespace

void for_each_catalog_file(std::istream& text, const std::function<void(const CatalogFile&)>& visit) {
  FileSax sax(visit);
  Json::sax_parse(text, &sax, nlohmann::detail::input_format_t::json, true);
}

}  // namespace lumora

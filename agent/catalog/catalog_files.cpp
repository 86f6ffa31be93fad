/*
 * Turns the JSON text of a catalog document into events while it is being parsed. FileSax keeps
 * one frame per open object or array, and the role that open() gives a frame, judged from the
 * frame above it, decides how later keys and values are read. Files are told when their object
 * closes, with a path built in one shared string that grows and shrinks as children arrays open
 * and close.
 */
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
  explicit FileSax(CatalogTreeEvents& events) : events_(events) {}

  bool string(string_t& v) override {
    if (stack_.empty()) return true;
    Frame& f = stack_.back();
    if (f.role == Role::Node) {
      if (f.key == "name") f.name = std::move(v);
      else if (f.key == "type") f.file = v == "file";
    } else if (f.role == Role::Document || f.role == Role::Drive) {
      events_.document_text(member_key(f), v);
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
    if (f.role == Role::Node && !f.root) {
      if (f.file) {
        const size_t base = path_.size();
        path_ += '/';
        path_ += f.name;
        // Both views point into path_ and the frame, which change right after the call, so a
        // receiver copies what it keeps.
        events_.file(CatalogFile{path_, f.name, f.size});
        path_.resize(base);
      } else {
        // Does nothing if the children array already began the folder; without one, this gives
        // folder_end its matching folder_begin.
        begin_folder(f);
        events_.folder_end(f.size);
      }
    }
    stack_.pop_back();
    return true;
  }

 private:
  enum class Role : uint8_t { Document, Drive, Node, Children, Skip };
  struct Frame {
    Role role = Role::Skip;
    std::string key;
    // Nodes only.
    std::string name;
    // Stays false when a node has no "type", so such a node counts as a folder.
    bool file = false;
    bool root = false;
    bool begun = false;  // folder_begin told
    int depth = 0;
    int64_t size = 0;
  };

  bool number(int64_t v) override {
    if (stack_.empty()) return true;
    Frame& f = stack_.back();
    if (f.role == Role::Node && f.key == "sizeBytes") {
      f.size = v;
    } else if (f.role == Role::Document || f.role == Role::Drive) {
      events_.document_number(member_key(f), v);
    }
    return true;
  }

  std::string member_key(const Frame& f) const { return f.role == Role::Drive ? "drive." + f.key : f.key; }

  // `f` is a folder's frame; `path_` is the path of the folder above it.
  void begin_folder(Frame& f) {
    if (f.begun) return;
    f.begun = true;
    events_.folder_begin(path_ + "/" + f.name, f.depth);
  }

  bool open(bool object) {
    if (stack_.size() >= static_cast<size_t>(kMaxJsonDepth)) throw JsonTooDeep();
    Role role = Role::Skip;
    bool root = false;
    int depth = 0;
    if (stack_.empty()) {
      if (object) role = Role::Document;
    } else {
      Frame& top = stack_.back();
      // Only the first "tree" object is read; a later one gets the Skip role, as does everything
      // inside it.
      if (top.role == Role::Document && object && top.key == "tree" && !seen_tree_) {
        role = Role::Node;
        root = seen_tree_ = true;
      } else if (top.role == Role::Document && object && top.key == "drive") {
        role = Role::Drive;
      } else if (top.role == Role::Node && !object && top.key == "children") {
        role = Role::Children;
        // Must run before path_ grows, because begin_folder adds the folder's name itself.
        if (!top.root && !top.file) begin_folder(top);
        // Saved for the root too, so that each end_array has a length to pop. With path_ "/A001"
        // and folder "day1", 5 is saved, path_ becomes "/A001/day1", and end_array cuts it back to
        // 5.
        path_lengths_.push_back(path_.size());
        if (!top.root) {
          path_ += '/';
          path_ += top.name;
        }
      } else if (top.role == Role::Children && object) {
        role = Role::Node;
        // The top frame is the children array, so the owning node lies one below it: the root has
        // depth 0, its entries 1.
        depth = stack_[stack_.size() - 2].depth + 1;
      }
    }
    Frame& f = stack_.emplace_back();
    f.role = role;
    f.root = root;
    f.depth = depth;
    return true;
  }

  CatalogTreeEvents& events_;
  std::vector<Frame> stack_;
  std::string path_;  // of the folder whose children are being read
  std::vector<size_t> path_lengths_;
  bool seen_tree_ = false;
};

}  // namespace

void read_catalog_tree(std::istream& text, CatalogTreeEvents& events) {
  FileSax sax(events);
  // The final true makes anything but whitespace after the document a parse error.
  Json::sax_parse(text, &sax, nlohmann::detail::input_format_t::json, true);
}

void for_each_catalog_file(std::istream& text, const std::function<void(const CatalogFile&)>& visit) {
  struct Files final : CatalogTreeEvents {
    explicit Files(const std::function<void(const CatalogFile&)>& v) : visit(v) {}
    void file(const CatalogFile& f) override { visit(f); }
    const std::function<void(const CatalogFile&)>& visit;
  } files(visit);
  read_catalog_tree(text, files);
}

}  // namespace lumora

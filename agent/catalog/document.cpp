/*
 * Turns a catalog document, either typed or as parsed JSON, into the texts and digests the agent
 * works with. The compact text is what gets compressed or sent; the canonical text has sorted
 * keys, leaves out the update time and the disk usage, and is hashed as the content fingerprint.
 * Both are written piece by piece through a JsonOut into a sink that counts, hashes, compresses or
 * appends, so large trees need no full JSON copy in between. Each writer must be flushed before
 * its sink's result is read.
 */
#include "agent/catalog/document.h"

#include <openssl/evp.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "agent/base/gzip_stream.h"
#include "agent/catalog/json_stream.h"
#include "agent/base/digest.h"
#include "agent/base/json.h"
#include "agent/base/text.h"

namespace lumora {

namespace {

// Hashes what is written to it, so a text can be fingerprinted without being held in memory. It
// owns the OpenSSL context from constructor to destructor.
class Sha256Sink final : public ByteSink {
 public:
  Sha256Sink() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1)
      throw std::runtime_error("cannot start SHA-256");
  }
  ~Sha256Sink() override { EVP_MD_CTX_free(ctx_); }
  void write(const char* data, size_t size) override { EVP_DigestUpdate(ctx_, data, size); }
  // Ends the digest, so it may be called once only and nothing may be written afterwards.
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, digest, &n);
    return hex_lower({reinterpret_cast<const char*>(digest), n});
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Writes a typed tree. Compact order (agent/base/catalog_format.h, which
// its readers rely on): type, name, sizeBytes, children;
// canonical order: children, name, sizeBytes, type.
void write_tree(JsonOut& out, const std::shared_ptr<const CatalogTree>& tree, bool canonical) {
  // A missing tree and an empty one give the same text, and so the same fingerprint.
  if (!tree || tree->empty()) {
    out.raw("{}");
    return;
  }
  // An open folder and the index of its next child. The explicit stack replaces recursion, so
  // folder depth is limited by the heap and not by the thread's call stack.
  struct Frame {
    const CatalogTree::Node* node;
    uint32_t next;
  };
  std::vector<Frame> stack;
  // Writes what comes before the children, or the whole node for a file. In canonical order
  // "children" sorts first, so a folder's name and size have to wait for tail(). The result tells
  // the caller whether the node needs a frame of its own.
  auto head = [&](const CatalogTree::Node& n) {
    const bool folder = n.kind == CatalogTree::Kind::Folder;
    if (canonical) {
      out.raw(folder ? "{\"children\":[" : "{\"name\":");
      if (!folder) {
        out.string(tree->name(n));
        out.raw(",\"sizeBytes\":");
        out.integer(n.size_bytes);
        out.raw(",\"type\":\"file\"}");
      }
    } else {
      out.raw(folder ? "{\"type\":\"folder\",\"name\":" : "{\"type\":\"file\",\"name\":");
      out.string(tree->name(n));
      out.raw(",\"sizeBytes\":");
      out.integer(n.size_bytes);
      out.raw(folder ? ",\"children\":[" : "}");
    }
    return folder;
  };
  // Closes a folder after its last child. In compact order only the brackets are left to write.
  auto tail = [&](const CatalogTree::Node& n) {
    if (canonical) {
      out.raw("],\"name\":");
      out.string(tree->name(n));
      out.raw(",\"sizeBytes\":");
      out.integer(n.size_bytes);
      out.raw(",\"type\":\"folder\"}");
    } else {
      out.raw("]}");
    }
  };
  // The root gets a frame whatever its kind, so it has to be a folder for the brackets to match.
  head(tree->root());
  stack.push_back({&tree->root(), 0});
  while (!stack.empty()) {
    Frame& f = stack.back();
    const auto& n = *f.node;
    if (f.next == n.child_count) {
      tail(n);
      stack.pop_back();
      continue;
    }
    if (f.next) out.raw(',');
    // f.next moves on before the push below, because push_back may move the frames and leave `f`
    // dangling. The child's address stays usable since it points into the tree, not into the
    // stack.
    const CatalogTree::Node& child = tree->children(n)[f.next++];
    if (head(child)) stack.push_back({&child, 0});
  }
}

// The key order is fixed by hand and has to agree with catalog_document_to_json(), so that both
// forms of a document read the same.
void write_compact(JsonOut& out, const CatalogDocument& d) {
  out.raw("{\"slug\":");
  out.string(d.slug);
  out.raw(",\"projectName\":");
  out.string(d.projectName);
  out.raw(",\"volumeName\":");
  out.string(d.volumeName);
  out.raw(",\"volumePath\":");
  out.string(d.volumePath);
  out.raw(",\"includeHidden\":");
  out.boolean(d.includeHidden);
  out.raw(",\"updatedAt\":");
  out.string(d.updatedAt);
  out.raw(",\"codec\":");
  out.string(d.codec);
  out.raw(",\"drive\":{\"totalBytes\":");
  out.integer(d.drive.total);
  out.raw(",\"usedBytes\":");
  out.integer(d.drive.used);
  out.raw(",\"freeBytes\":");
  out.integer(d.drive.free);
  out.raw(",\"usedPercentage\":");
  // An unknown disk size is written as the integer 0, as in catalog_document_to_json(), and not as
  // a floating value.
  if (d.drive.total == 0) out.integer(0);
  else out.floating(used_percentage(d.drive));
  out.raw("},\"projectTotalBytes\":");
  out.integer(d.projectTotalBytes);
  out.raw(",\"fileCount\":");
  out.integer(d.fileCount);
  out.raw(",\"folderCount\":");
  out.integer(d.folderCount);
  out.raw(",\"tree\":");
  write_tree(out, d.tree, false);
  out.raw('}');
}

// updatedAt and drive are absent on purpose of the digest: scanning an unchanged project again on
// a fuller disk gives the same fingerprint. Keys are in alphabetical order and must stay in step
// with the Json overload below, or the two forms of one document would hash differently.
void write_canonical(JsonOut& out, const CatalogDocument& d) {
  out.raw("{\"codec\":");
  out.string(d.codec);
  out.raw(",\"fileCount\":");
  out.integer(d.fileCount);
  out.raw(",\"folderCount\":");
  out.integer(d.folderCount);
  out.raw(",\"includeHidden\":");
  out.boolean(d.includeHidden);
  out.raw(",\"projectName\":");
  out.string(d.projectName);
  out.raw(",\"projectTotalBytes\":");
  out.integer(d.projectTotalBytes);
  out.raw(",\"slug\":");
  out.string(d.slug);
  out.raw(",\"tree\":");
  write_tree(out, d.tree, true);
  out.raw(",\"volumeName\":");
  out.string(d.volumeName);
  out.raw(",\"volumePath\":");
  out.string(d.volumePath);
  out.raw('}');
}

// A document field read as text for the fingerprint: absent or null is "".
std::string field_text(const Json& doc, const char* key, const char* absent = "") {
  auto it = doc.find(key);
  // The fallback is for a missing key only. A codec that is missing becomes "Unknown", while one
  // that is null becomes the empty string.
  if (it == doc.end()) return absent;
  if (it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_boolean()) return it->get<bool>() ? "True" : "False";
  // Numbers, arrays and objects become their JSON text, so 5 reads "5". Invalid UTF-8 is replaced,
  // where the default handler would throw.
  return it->dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Reads any JSON value as a flag: zero, null and empty values are false, the rest true. A string
// counts by its length, so even "false" is true.
bool field_flag(const Json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  if (it->is_string() || it->is_array() || it->is_object()) return !it->empty();
  return false;
}

// Builds the same text as the typed overload from a document whose fields may be missing or of
// another type. Anything but an object is treated as a document without fields.
void write_canonical(JsonOut& out, const Json& doc) {
  // Static, since get() returns a reference to it for missing keys.
  static const Json kNull;
  const Json& d = doc.is_object() ? doc : kNull;
  auto get = [&](const char* key) -> const Json& {
    if (!d.is_object()) return kNull;
    auto it = d.find(key);
    return it == d.end() ? kNull : *it;
  };
  const bool obj = d.is_object();
  auto text = [&](const char* key, const char* absent = "") {
    return obj ? field_text(d, key, absent) : std::string(absent);
  };
  out.raw("{\"codec\":");
  out.string(text("codec", "Unknown"));
  out.raw(",\"fileCount\":");
  out.integer(to_int(get("fileCount"), 0));
  out.raw(",\"folderCount\":");
  out.integer(to_int(get("folderCount"), 0));
  out.raw(",\"includeHidden\":");
  out.boolean(obj && field_flag(d, "includeHidden"));
  out.raw(",\"projectName\":");
  out.string(text("projectName"));
  out.raw(",\"projectTotalBytes\":");
  out.integer(to_int(get("projectTotalBytes"), 0));
  out.raw(",\"slug\":");
  out.string(text("slug"));
  out.raw(",\"tree\":");
  const Json& tree = get("tree");
  // A tree that is missing becomes "{}", as in write_tree(), while one that is present but null is
  // written as it stands.
  if (obj && d.contains("tree")) out.value(tree, true);
  else out.raw("{}");
  out.raw(",\"volumeName\":");
  out.string(text("volumeName"));
  out.raw(",\"volumePath\":");
  out.string(text("volumePath"));
  out.raw('}');
}

}  // namespace

double used_percentage(const DiskUsage& usage) {
  if (usage.total == 0) return 0;
  const double v = static_cast<double>(usage.used) / static_cast<double>(usage.total) * 100.0;
  // printf rounds the exact binary value correctly (exact halves to even),
  // which is what rounding to two decimals means here.
  char text[64];
  // For 1 of 3 bytes used, 33.333... becomes the text "33.33", which is read back as the double
  // nearest to it.
  std::snprintf(text, sizeof text, "%.2f", v);
  return std::strtod(text, nullptr);
}

CatalogDocument make_catalog_document(std::string slug, std::string project_name,
                                      std::string volume_name, std::string volume_path,
                                      bool include_hidden, std::string updated_at,
                                      std::string codec, const DiskUsage& usage,
                                      const BuildResult& built) {
  CatalogDocument d;
  d.slug = std::move(slug);
  d.projectName = std::move(project_name);
  d.volumeName = std::move(volume_name);
  d.volumePath = std::move(volume_path);
  d.includeHidden = include_hidden;
  d.updatedAt = std::move(updated_at);
  d.codec = std::move(codec);
  d.drive = usage;
  // The project's size is that of the root node, or 0 when nothing was built.
  d.projectTotalBytes = built.tree && !built.tree->empty() ? built.tree->root().size_bytes : 0;
  d.fileCount = built.file_count;
  d.folderCount = built.folder_count;
  d.tree = built.tree;
  return d;
}

// Builds the whole tree as JSON values, which costs far more memory than the writers above that go
// straight to a sink.
Json catalog_document_to_json(const CatalogDocument& d) {
  Json j = Json::object();
  j["slug"] = d.slug;
  j["projectName"] = d.projectName;
  j["volumeName"] = d.volumeName;
  j["volumePath"] = d.volumePath;
  j["includeHidden"] = d.includeHidden;
  j["updatedAt"] = d.updatedAt;
  j["codec"] = d.codec;
  Json drive = Json::object();
  drive["totalBytes"] = d.drive.total;
  drive["usedBytes"] = d.drive.used;
  drive["freeBytes"] = d.drive.free;
  if (d.drive.total == 0) drive["usedPercentage"] = 0;
  else drive["usedPercentage"] = used_percentage(d.drive);
  j["drive"] = std::move(drive);
  j["projectTotalBytes"] = d.projectTotalBytes;
  j["fileCount"] = d.fileCount;
  j["folderCount"] = d.folderCount;
  j["tree"] = d.tree ? tree_to_json(*d.tree) : Json::object();
  return j;
}

namespace {

// Writes the document twice: once to measure it, once into `out`.
template <typename Doc, typename Write>
void append_measured(const Doc& doc, std::string& out, size_t room_after, Write write) {
  // The first pass only counts bytes, so the string can grow once to its final size. Both passes
  // must write the same text for the count to hold.
  CountingSink counter;
  {
    JsonOut out_counted(counter);
    write(out_counted, doc);
    out_counted.flush();
  }
  // room_after is spare capacity for what the caller appends next, so that this does not move a
  // large text again.
  out.reserve(out.size() + counter.count + room_after);
  StringSink sink(out);
  JsonOut json(sink);
  write(json, doc);
  json.flush();
}

}  // namespace

void append_catalog_document_compact_json(const CatalogDocument& doc, std::string& out,
                                          size_t room_after) {
  append_measured(doc, out, room_after,
                  [](JsonOut& json, const CatalogDocument& d) { write_compact(json, d); });
}

void append_catalog_document_compact_json(const Json& doc, std::string& out, size_t room_after) {
  append_measured(doc, out, room_after,
                  [](JsonOut& json, const Json& d) { json.value(d, false); });
}

// Streams in a single pass: the sink takes the bytes as they come, so no size is needed
// beforehand.
void write_catalog_document_compact_json(const CatalogDocument& doc, ByteSink& sink) {
  JsonOut json(sink);
  write_compact(json, doc);
  json.flush();
}

void write_catalog_document_compact_json(const Json& doc, ByteSink& sink) {
  JsonOut json(sink);
  json.value(doc, false);
  json.flush();
}

std::string catalog_document_compact_json(const CatalogDocument& doc) {
  std::string text;
  append_catalog_document_compact_json(doc, text);
  return text;
}

std::string catalog_document_compact_json(const Json& doc) {
  std::string text;
  append_catalog_document_compact_json(doc, text);
  return text;
}

// The first reservation is 8 bytes per entry plus 4096, so 1000 files and folders start with 12096
// bytes. It is a guess to save regrowth, not a limit.
std::string compress_catalog_document(const CatalogDocument& doc) {
  std::string compressed;
  // Catalog JSON compresses roughly tenfold; start with room for that.
  compressed.reserve(static_cast<size_t>(doc.fileCount + doc.folderCount) * 8 + 4096);
  GzipStream gz(compressed);
  JsonOut out(gz);
  write_compact(out, doc);
  // The order matters: flush() hands the last JSON text to the compressor, and only then may
  // finish() end the gzip stream.
  out.flush();
  gz.finish();
  return compressed;
}

std::string compress_catalog_document(const Json& doc) {
  std::string compressed;
  GzipStream gz(compressed);
  JsonOut out(gz);
  out.value(doc, false);
  out.flush();
  gz.finish();
  return compressed;
}

std::string catalog_content_fingerprint(const CatalogDocument& doc) {
  return catalog_content_fingerprint_and_size(doc).fingerprint;
}

// Gets the fingerprint and the size of the compact text while writing the tree only once. The
// tree's keys come in another order in the two texts, but the same keys and values make the same
// length.
FingerprintAndSize catalog_content_fingerprint_and_size(const CatalogDocument& doc) {
  class CountedSha final : public ByteSink {
   public:
    void write(const char* data, size_t size) override {
      count += size;
      sha.write(data, size);
    }
    Sha256Sink sha;
    uint64_t count = 0;
  } counted;
  JsonOut out(counted);
  write_canonical(out, doc);
  out.flush();
  // Both texts of the document without its tree: what is left of each
  // once the tree (the same bytes in both) is taken out.
  CatalogDocument head = doc;
  // Copying the document above shares the tree, and dropping it here leaves "{}" in both heads, so
  // those two bytes cancel out.
  head.tree = nullptr;
  CountingSink canonical_head, compact_head;
  JsonOut canonical(canonical_head), compact(compact_head);
  write_canonical(canonical, head);
  write_compact(compact, head);
  canonical.flush();
  compact.flush();
  // With 1000 canonical bytes, 200 of them outside the tree, and a compact head of 350, the
  // compact text has 1000 - 200 + 350 = 1150 bytes.
  return {counted.sha.hex(), counted.count - canonical_head.count + compact_head.count};
}

std::string catalog_content_fingerprint(const Json& doc) {
  Sha256Sink sha;
  JsonOut out(sha);
  write_canonical(out, doc);
  out.flush();
  return sha.hex();
}

// Returns the exact text that the content fingerprint hashes, which helps to see why two
// fingerprints differ.
std::string catalog_fingerprint_text(const CatalogDocument& doc) {
  std::string text;
  StringSink sink(text);
  JsonOut out(sink);
  write_canonical(out, doc);
  out.flush();
  return text;
}

std::string catalog_fingerprint_text(const Json& doc) {
  std::string text;
  StringSink sink(text);
  JsonOut out(sink);
  write_canonical(out, doc);
  out.flush();
  return text;
}

// Hashes the compressed bytes, not the content, so a new update time changes this fingerprint
// while the content fingerprint stays the same.
std::string stored_catalog_fingerprint(std::string_view compressed) { return sha256_hex(compressed); }

// Reads through a fixed buffer, so memory use does not grow with the file. pread takes its own
// offset: reading starts at the beginning wherever the descriptor stands, and its position is left
// alone.
std::string stored_catalog_fingerprint(int fd) {
  Sha256Sink sha;
  std::vector<char> buf(256 * 1024);
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
    if (n < 0) {
      // A read broken off by a signal is repeated at the same offset, as `at` has not moved.
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "cannot read the stored catalog");
    }
    if (n == 0) return sha.hex();
    sha.write(buf.data(), static_cast<size_t>(n));
    // Advances by what was really read, so a short read is simply continued; only a read of 0
    // bytes ends the loop.
    at += n;
  }
}

}  // namespace lumora

// CatalogPayload: a catalog as the cloud calls take it.
//
// A scan hands over its typed CatalogDocument; a retried publish hands over
// the compressed bytes of the local store as they are; a backup import, or a
// retry of a catalog kept only as legacy JSON, hands over a JSON document.
// The payload refers to any of them without converting one into another, so
// neither a scan nor a retry of a stored catalog builds a JSON value of the
// tree.
//
// The typed and JSON forms are views: the document they were made from must
// outlive the payload. The stored form owns its bytes (copies of the payload
// share them).
//
// Every form gives the same compact text and the same summary for the same
// document (document.h); the typed and JSON forms also give the same
// compressed bytes, the stored form the bytes it was made from.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <string>

#include "agent/catalog/document.h"
#include "agent/catalog/text_stream.h"
#include "agent/base/json.h"

namespace lumora {

class CatalogPayload {
 public:
  // Implicit on purpose: callers pass whichever form they hold.
  CatalogPayload(const CatalogDocument& doc) : typed_(&doc) {}  // NOLINT(google-explicit-constructor)
  // The typed form with its compressed form already made (by
  // compress_catalog_document), so the document is compressed once for the
  // local file and the cloud alike.
  CatalogPayload(const CatalogDocument& doc, std::shared_ptr<const std::string> compressed)
      : typed_(&doc), compressed_(std::move(compressed)) {}
  CatalogPayload(const Json& doc) : json_(&doc) {}              // NOLINT(google-explicit-constructor)

  // The stored form: the gzip of one JSON text (what compress_catalog_document
  // writes, or any gzip of the same text). The text is inflated and read
  // once, here, a piece at a time, keeping only the members of the summary;
  // the tree and every other value are read past without being built.
  // Throws std::runtime_error when the bytes are not the gzip of exactly one
  // JSON text (corrupt or truncated data, invalid UTF-8): a payload never
  // stands for bytes that would not read back.
  static CatalogPayload from_compressed(std::string compressed);

  // A JSON document whose tree is kept as text (a backup being imported):
  // `doc` has every member but the tree's value (its "tree" member, of any
  // value, marks the tree's place; without one the tree goes last);
  // `tree_text` is the tree's JSON text, checked by the caller, written
  // (less its white space) in that place. Both must outlive the payload.
  static CatalogPayload with_tree_text(const Json& doc, std::string_view tree_text);
  // Any form with its compressed form already made.
  CatalogPayload with_compressed(std::shared_ptr<const std::string> compressed) const;
  // The typed form with the length of its compact text already measured
  // (catalog_content_fingerprint_and_size), so its stream is not measured
  // again.
  CatalogPayload with_compact_text_bytes(uint64_t bytes) const;

  // The compressed form (gzip of the compact text); for the stored form the
  // stored bytes unchanged.
  std::string compressed() const;
  // The same bytes, shared rather than copied (made here when the payload
  // holds none).
  std::shared_ptr<const std::string> compressed_bytes() const;
  // Appends the compact JSON text of the whole document, tree included,
  // with `room_after` more bytes reserved (document.h). The stored form
  // appends its inflated text, which is that text when the bytes were
  // written by compress_catalog_document.
  void append_compact_json(std::string& out, size_t room_after = 0) const;
  // The same text as a stream, never held whole: the typed and JSON forms
  // are written on a thread of their own into a small buffer the reader
  // drains; the stored form is inflated as it is read. Measuring the size
  // costs one pass of its own, unless it was measured before.
  TextStream compact_json_stream() const;

  // The members the cloud records beside the catalog: updatedAt, codec,
  // projectTotalBytes and drive {freeBytes, usedPercentage}, in a small
  // object, in that order. Each is present when the document has it, with
  // the document's value (the last one when a key repeats); a typed
  // document gives the values of its JSON form. A document that is not an
  // object gives null. The tree is never copied.
  Json summary() const;

 private:
  struct Stored {
    std::string compressed;
    Json summary;
  };
  CatalogPayload() = default;

  // Exactly one of the three is set.
  const CatalogDocument* typed_ = nullptr;
  std::optional<std::string_view> tree_text_;      // with json_: its tree
  std::shared_ptr<const std::string> compressed_;  // of typed_ or json_, when made before
  std::optional<uint64_t> compact_text_bytes_;     // of typed_, when measured before
  const Json* json_ = nullptr;
  std::shared_ptr<const Stored> stored_;
};

}  // namespace lumora

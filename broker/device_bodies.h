// The two large request bodies an agent sends, read as they arrive: a
// touch carries a whole catalog of which only its time is kept, and a
// publish carries the compressed catalog as Base64, which is decoded a
// piece at a time into a file beside the broker's database and checked as
// it comes. Members may come in any order; when one comes twice the last
// one counts, as when the body is parsed whole.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/base/json.h"
#include "broker/json_feed.h"

namespace lumora::broker {

// Base64 text decoded as it arrives: line breaks and spaces are passed
// over; padding may end the text only.
class Base64Feed {
 public:
  // Appends what `text` decodes to; false from the first character that
  // cannot stand where it does.
  bool feed(std::string_view text, std::string& out);
  // True when the text ended on a whole group.
  bool finish() const { return !bad_ && count_ == 0; }

 private:
  uint32_t bits_ = 0;
  int count_ = 0;  // characters of the group so far
  int pad_ = 0;
  bool ended_ = false;  // a padded group ended the text
  bool bad_ = false;
};

// POST .../touch: {"catalog": {..., "updatedAt": ...}}.
class TouchBody final : public JsonFeed::Events {
 public:
  TouchBody() : json_(this, kMaxKeptMemberBytes) {}
  void feed(std::string_view data) { json_.feed(data); }
  // The body's check; a body of blanks alone counts as an empty object.
  JsonCheck finish();
  // {"updatedAt": the catalog's time} when the body's catalog is an object
  // that has one, {} otherwise.
  Json catalog() const;

  JsonFeed::Take value(int depth, std::string_view key, char first) override;
  void captured(std::string&& text) override { updated_at_ = std::move(text); }

 private:
  JsonFeed json_;
  std::optional<std::string> updated_at_;
};

// POST /api/device/catalogs/upsert: {"drive": {...}, "catalogGzipBase64":
// "...", "catalogMeta": {...}}.
class PublishBody final : public JsonFeed::Events {
 public:
  // The decoded catalog goes to an unnamed file in `folder`; inflating it
  // beyond `max_inflated_bytes` is refused.
  PublishBody(const std::string& folder, size_t max_inflated_bytes);
  ~PublishBody() override;
  PublishBody(const PublishBody&) = delete;
  PublishBody& operator=(const PublishBody&) = delete;

  void feed(std::string_view data) { json_.feed(data); }
  // The body's check, as TouchBody's; throws std::runtime_error when the
  // decoded catalog could not be written.
  JsonCheck finish();

  // After finish(): the members (nullopt / {} when missing).
  const std::optional<Json>& drive() const { return drive_; }
  Json meta() const;
  // False when catalogGzipBase64 is a string that is not Base64.
  bool base64_valid() const { return base64_valid_; }
  // The decoded catalog's check (Invalid when the member is missing or not
  // a string), and the file that holds it.
  JsonCheck catalog_check() const { return catalog_check_; }
  int catalog_fd() const { return fd_; }

  JsonFeed::Take value(int depth, std::string_view key, char first) override;
  void captured(std::string&& text) override;
  void piece(std::string_view chars) override;
  void string_end() override;

 private:
  void restart_catalog();
  void flush();

  JsonFeed json_;
  const size_t max_inflated_bytes_;
  enum class Member { None, Drive, Meta } capturing_ = Member::None;
  std::optional<Json> drive_;
  std::optional<Json> meta_;

  int fd_ = -1;
  std::string write_error_;
  Base64Feed base64_;
  bool base64_valid_ = true;
  std::unique_ptr<CompressedJsonCheck> check_;
  JsonCheck catalog_check_ = JsonCheck::Invalid;
  std::string decoded_;  // decoded bytes not yet written
};

}  // namespace lumora::broker

/*
 * Decodes Base64 text and takes the wanted members out of the touch and publish bodies while they
 * arrive. For each value, JsonFeed asks value() whether to enter, skip, capture or stream it; a
 * captured value's text comes back through captured(), a streamed string through piece() and
 * string_end(). PublishBody decodes each piece into decoded_, passes the new bytes to check_, and
 * flush() moves them to the file behind fd_. A failed write is remembered in write_error_ and
 * thrown by finish(), so results are to be read only after finish() has returned.
 */
#include "broker/device_bodies.h"

#include "agent/base/platform/spawn.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace lumora::broker {
namespace {

// The value of each Base64 character; 0xFF for every other byte.
struct Base64Values {
  unsigned char of[256];
  constexpr Base64Values() : of() {
    for (unsigned char& v : of) v = 0xFF;
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (unsigned char i = 0; i < 64; ++i) of[static_cast<unsigned char>(alphabet[i])] = i;
  }
};
constexpr Base64Values kBase64;

// Gives -1 for '=' and blanks too, so feed() deals with those before asking.
int base64_value(char c) {
  const unsigned char v = kBase64.of[static_cast<unsigned char>(c)];
  return v == 0xFF ? -1 : v;
}

// Decoded bytes are written in pieces of about this size.
constexpr size_t kWriteBytes = 256u << 10;

}  // namespace

bool Base64Feed::feed(std::string_view text, std::string& out) {
  // Three bytes for each four characters, and three more for a group begun in an earlier piece.
  out.reserve(out.size() + text.size() / 4 * 3 + 3);
  size_t i = 0;
  // Whole groups of four plain characters between groups: decoded at once.
  // Anything else (blanks, padding, a bad character, a group cut by the
  // piece's end) goes the careful way below.
  if (!bad_ && !ended_ && count_ == 0) {
    // The size is a multiple of three, so `made` meets it exactly and no group is written past the
    // end.
    char bytes[3 * 1024];
    size_t made = 0;
    for (; i + 4 <= text.size(); i += 4) {
      const auto* p = reinterpret_cast<const unsigned char*>(text.data() + i);
      const unsigned a = kBase64.of[p[0]], b = kBase64.of[p[1]], c = kBase64.of[p[2]],
                     d = kBase64.of[p[3]];
      // Alphabet values fit in six bits and 0xFF does not, so one test covers all four characters.
      if ((a | b | c | d) > 63) break;
      // "YWJj" has the values 24, 22, 9 and 35, which make 0x616263, the bytes "abc".
      const uint32_t v = a << 18 | b << 12 | c << 6 | d;
      bytes[made] = static_cast<char>(v >> 16);
      bytes[made + 1] = static_cast<char>(v >> 8);
      bytes[made + 2] = static_cast<char>(v);
      if ((made += 3) == sizeof bytes) {
        out.append(bytes, made);
        made = 0;
      }
    }
    out.append(bytes, made);
  }
  for (char c : text.substr(i)) {
    if (bad_) return false;
    if (c == '\n' || c == '\r' || c == ' ') continue;
    // After a padded group only blanks may follow: "YQ==YQ==" fails at its second 'Y'.
    if (ended_) {
      bad_ = true;
    } else if (c == '=') {
      // "xx==" or "xxx=".
      bad_ = count_ < 2;
      ++pad_;
    } else {
      const int v = base64_value(c);
      bad_ = v < 0 || pad_ > 0;
      bits_ = (bits_ << 6) | static_cast<uint32_t>(v < 0 ? 0 : v);
    }
    if (bad_ || ++count_ < 4) continue;
    // Padding stands for missing low bits: "YQ==" gathers 0x610, shifted by 12 to 0x610000, of
    // which one byte, 'a', is kept.
    bits_ <<= 6 * pad_;
    const char bytes[3] = {static_cast<char>(bits_ >> 16), static_cast<char>(bits_ >> 8), static_cast<char>(bits_)};
    out.append(bytes, static_cast<size_t>(3 - pad_));
    ended_ = pad_ > 0;
    bits_ = 0;
    count_ = 0;
  }
  return !bad_;
}

JsonCheck TouchBody::finish() { return json_.blank() ? JsonCheck::Object : json_.finish(); }

// Only "catalog" is entered at depth 1, so a deeper key belongs to it; an "updatedAt" inside its
// tree is skipped along with the tree.
JsonFeed::Take TouchBody::value(int depth, std::string_view key, char first) {
  using Take = JsonFeed::Take;
  if (depth == 0) return Take::Enter;
  if (depth == 1) {
    if (key != "catalog") return Take::Skip;
    updated_at_.reset();  // a later "catalog" replaces an earlier one
    return first == '{' ? Take::Enter : Take::Skip;
  }
  return key == "updatedAt" ? Take::Capture : Take::Skip;
}

// What was captured is JSON text, quotes and escapes included, hence the parse.
Json TouchBody::catalog() const {
  if (!updated_at_) return Json::object();
  return Json{{"updatedAt", parse_json(*updated_at_)}};
}

PublishBody::PublishBody(const std::string& folder, size_t max_inflated_bytes)
    : json_(this, kMaxKeptMemberBytes), max_inflated_bytes_(max_inflated_bytes) {
  std::string pattern = folder + "/.upload-XXXXXX";
  fd_ = open_cloexec_temp_file(pattern);
  if (fd_ < 0) throw std::runtime_error("cannot make an upload file in " + folder + ": " + std::strerror(errno));
  // Unnamed from the start: nothing is left behind, whatever happens.
  unlink(pattern.c_str());
}

// The file has no name, so its data goes with its last descriptor; catalog_fd() must be used while
// this object lives.
PublishBody::~PublishBody() { close(fd_); }

JsonCheck PublishBody::finish() {
  const JsonCheck check = json_.blank() ? JsonCheck::Object : json_.finish();
  // Comes before the error test so that a failure on the last bytes is thrown too.
  flush();
  if (!write_error_.empty()) throw std::runtime_error(write_error_);
  return check;
}

Json PublishBody::meta() const { return meta_ && meta_->is_object() ? *meta_ : Json::object(); }

JsonFeed::Take PublishBody::value(int depth, std::string_view key, char first) {
  using Take = JsonFeed::Take;
  if (depth == 0) return Take::Enter;
  if (depth > 1) return Take::Skip;
  if (key == "drive" || key == "catalogMeta") {
    // captured() is not told the key, so the member is noted here.
    capturing_ = key == "drive" ? Member::Drive : Member::Meta;
    return Take::Capture;
  }
  if (key != "catalogGzipBase64") return Take::Skip;
  // Done for a value of any type: a later member that is not a string also cancels an earlier good
  // catalog.
  restart_catalog();
  return first == '"' ? Take::Stream : Take::Skip;
}

void PublishBody::captured(std::string&& text) {
  (capturing_ == Member::Drive ? drive_ : meta_) = parse_json(text);
}

void PublishBody::restart_catalog() {
  decoded_.clear();
  base64_ = Base64Feed();
  base64_valid_ = true;
  check_ = std::make_unique<CompressedJsonCheck>(max_inflated_bytes_);
  catalog_check_ = JsonCheck::Invalid;
  // Truncating does not move the file offset; without the seek the next write would leave a gap of
  // zeros at the start.
  if (write_error_.empty() && (ftruncate(fd_, 0) != 0 || lseek(fd_, 0, SEEK_SET) != 0)) {
    write_error_ = std::string("cannot reuse the upload file: ") + std::strerror(errno);
  }
}

void PublishBody::piece(std::string_view chars) {
  if (!base64_valid_) return;
  const size_t before = decoded_.size();
  base64_valid_ = base64_.feed(chars, decoded_);
  if (!base64_valid_) return;
  // decoded_ may still hold earlier bytes that check_ has seen, so only those after `before` are
  // passed on.
  check_->feed(std::string_view(decoded_).substr(before));
  if (decoded_.size() >= kWriteBytes) flush();
}

void PublishBody::string_end() {
  // Catches a group left open at the closing quote, such as "YWJ"; catalog_check_ then stays
  // Invalid.
  base64_valid_ = base64_valid_ && base64_.finish();
  if (base64_valid_) catalog_check_ = check_->finish();
  check_.reset();
  flush();
}

void PublishBody::flush() {
  std::string_view rest = decoded_;
  // write() may take only part of the bytes, so the loop goes on with the rest. After an error the
  // bytes are dropped, which keeps decoded_ from growing.
  while (!rest.empty() && write_error_.empty()) {
    const ssize_t n = write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      write_error_ = std::string("cannot write the upload file: ") + std::strerror(errno);
    } else {
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }
  decoded_.clear();
}

}  // namespace lumora::broker

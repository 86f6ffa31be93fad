#include "agent/base/gzip_stream.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include "agent/base/fs.h"
#include "agent/catalog/document.h"

namespace lumora {
namespace {

// Inflates exactly one gzip member that must fill `gz` completely.
std::string inflate_one_member(const std::string& gz) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  std::string out(64u << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&z, Z_FINISH);
  EXPECT_EQ(rc, Z_STREAM_END);
  EXPECT_EQ(z.avail_in, 0u) << "bytes after the first member";
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

// One-shot zlib gzip at level 6.
std::string zlib_gzip(const std::string& text) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, text.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Text like a catalog: repetitive, with some variety.
std::string catalog_like(size_t size) {
  std::string s;
  uint64_t x = 7;
  while (s.size() < size) {
    x = x * 6364136223846793005ull + 1;
    s += R"({"type":"file","name":"A)" + std::to_string(x >> 50) + R"(C003.mov","sizeBytes":)" +
         std::to_string(x >> 20) + "},";
  }
  s.resize(size);
  return s;
}

TEST(GzipStreamTest, BlockBoundaries) {
  const size_t B = GzipStream::kBlockSize;
  for (size_t size : {size_t{0}, size_t{1}, B - 1, B, B + 1, 3 * B + 12345}) {
    SCOPED_TRACE(size);
    const std::string text = catalog_like(size);
    for (unsigned workers : {1u, 3u}) {
      std::string gz;
      GzipStream stream(gz, workers);
      // Uneven writes, as the JSON writer's buffer hands them over.
      for (size_t at = 0; at < text.size();) {
        size_t n = std::min<size_t>(text.size() - at, 70000 + at % 1000);
        stream.write(text.data() + at, n);
        at += n;
      }
      stream.finish();
      EXPECT_EQ(inflate_one_member(gz), text);
      if (size < B) {  // one block: the plain zlib bytes
        EXPECT_EQ(gz, zlib_gzip(text));
      }
      if (size > B) {
        EXPECT_LT(gz.size(), text.size() / 3);
      }
    }
  }
}

// The reader hands out the text in whatever pieces it is asked for, across
// blocks and members, and reports the end only once everything is checked;
// read from a file, the same holds across the pieces the file is read in.
TEST(GzipReaderTest, PiecesAcrossMembers) {
  const std::string a = catalog_like(3 * GzipStream::kBlockSize + 777), b = catalog_like(5000);
  const std::string gz = gzip_compress(a) + zlib_gzip(b);
  ASSERT_GT(gz.size(), 512u * 1024) << "the file is read in pieces of 256 KiB: cross some";
  const std::string whole = testing::TempDir() + "/gzip-reader-whole.gz";
  const std::string cut_short = testing::TempDir() + "/gzip-reader-cut.gz";
  write_file_atomic(whole, gz);
  write_file_atomic(cut_short, gz.substr(0, gz.size() - 1));
  for (bool from_file : {false, true}) {
    for (size_t piece : {size_t{1} << 16, size_t{8} << 20, size_t{7}, size_t{1}}) {
      if (piece < 8 && from_file) continue;  // the pieces asked for are the memory case's concern
      SCOPED_TRACE(testing::Message() << "piece " << piece << (from_file ? ", from a file" : ""));
      OwnedFd file = from_file ? open_for_reading(whole) : OwnedFd();
      GzipReader in = from_file ? GzipReader(file.get()) : GzipReader(gz);
      std::string text, buf(piece, '\0');
      while (size_t n = in.read(buf.data(), piece)) {
        ASSERT_LE(n, piece);
        text.append(buf, 0, n);
      }
      EXPECT_TRUE(text == a + b) << text.size() << " of " << (a + b).size();
      EXPECT_EQ(in.read(buf.data(), piece), 0u);
    }
  }
  char buf[1 << 16];
  GzipReader cut(std::string_view(gz).substr(0, gz.size() - 1));
  EXPECT_THROW({ while (cut.read(buf, sizeof buf)) {} }, std::runtime_error);
  OwnedFd cut_file = open_for_reading(cut_short);
  GzipReader cut_from_file(cut_file.get());
  EXPECT_THROW({ while (cut_from_file.read(buf, sizeof buf)) {} }, std::runtime_error);
}

}  // namespace
}  // namespace lumora

// Test helpers: cards with hand-written manifests, in the layout and
// elements of media hash lists, built as text here (not with the code
// under test, apart from the C4 ids of the chain).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/mhl/hash.h"

namespace lumora::mhl::testing {

// mkdtemp() overwrites the X's in place, so the template is a writable local array. The returned
// pointer points into that array; converting it to std::string copies the name before the array
// goes away.
inline std::string make_temp_dir() {
  char tmpl[] = "/tmp/mhl-test-XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  if (!dir) throw std::runtime_error("mkdtemp failed");
  return dir;
}

// The directory lives exactly as long as the object, so a test declares it before whatever uses
// its files.
class TempDir {
 public:
  TempDir() : path_(make_temp_dir()) {}
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Missing parent folders are made first, and an existing file is replaced. Binary mode keeps the
// bytes as given, which sizes and hashes depend on. The temporary stream closes at the end of its
// statement, so the file can be read back at once.
inline void write_text(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string, not as an error.
inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Nothing compares these values with a real file, so a test can list a wrong size or hash on
// purpose.
struct ListedFile {
  std::string path;
  int64_t size;
  std::string format;  // element name, e.g. "xxh64"
  std::string value;
  std::string action = "original";
};

struct ListedReference {
  std::string path, c4;
};

// Arguments are pasted in without escaping: a name with & or < must arrive already escaped. The
// one `created` text serves as creation date, modification date and hash date.
inline std::string generation_xml(const std::string& created, const std::string& tool, const std::string& version,
                                  const std::string& host, const std::vector<ListedFile>& files,
                                  const std::vector<ListedReference>& references = {},
                                  const std::string& process = "transfer") {
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<hashlist version=\"2.0\" xmlns=\"urn:ASC:MHL:v2.0\">\n";
  x += "  <creatorinfo>\n    <creationdate>" + created + "</creationdate>\n    <hostname>" + host +
       "</hostname>\n    <tool version=\"" + version + "\">" + tool + "</tool>\n" +
       "    <author email=\"dit@example.com\" role=\"DIT\">Dana Imager</author>\n  </creatorinfo>\n";
  x += "  <processinfo>\n    <process>" + process +
       "</process>\n    <roothash>\n      <content><xxh64>0123456789abcdef</xxh64></content>\n"
       "      <structure><xxh64>fedcba9876543210</xxh64></structure>\n    </roothash>\n"
       "    <ignore><pattern>.DS_Store</pattern><pattern>ascmhl</pattern><pattern>ascmhl/</pattern></ignore>\n"
       "  </processinfo>\n  <hashes>\n";
  for (const auto& f : files) {
    x += "    <hash>\n      <path size=\"" + std::to_string(f.size) + "\" lastmodificationdate=\"" + created + "\">" +
         f.path + "</path>\n      <" + f.format + " action=\"" + f.action + "\" hashdate=\"" + created + "\">" +
         f.value + "</" + f.format + ">\n    </hash>\n";
  }
  // The directory hash here and the metadata below go into each manifest, whatever `files` holds.
  // render_generation() writes neither, so a reader meets them only through this text.
  x += "    <directoryhash>\n      <path>Clips</path>\n      <content><xxh64>0123456789abcdef</xxh64></content>\n"
       "      <structure><xxh64>0123456789abcdef</xxh64></structure>\n    </directoryhash>\n";
  x += "  </hashes>\n  <metadata><anything><deeper>kept out</deeper></anything></metadata>\n";
  if (!references.empty()) {
    x += "  <references>\n";
    for (const auto& r : references)
      x += "    <hashlistreference>\n      <path>" + r.path + "</path>\n      <c4>" + r.c4 +
           "</c4>\n    </hashlistreference>\n";
    x += "  </references>\n";
  }
  return x + "</hashlist>\n";
}

// Writes the chain file of `ascmhl_dir` for the named generation files
// there (sequence numbers 1, 2, ...), with the C4 ids of their bytes.
inline void write_chain(const std::string& ascmhl_dir, const std::vector<std::string>& names) {
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ascmhldirectory xmlns=\"urn:ASC:MHL:DIRECTORY:v2.0\">\n";
  int n = 0;
  // The generation files must be on disk before this runs: a missing one reads as empty, and the
  // chain would then carry the C4 id of no bytes.
  for (const auto& name : names)
    x += "  <hashlist sequencenr=\"" + std::to_string(++n) + "\">\n    <path>" + name + "</path>\n    <c4>" +
         c4_id(read_text(ascmhl_dir + "/" + name)) + "</c4>\n  </hashlist>\n";
  write_text(ascmhl_dir + "/ascmhl_chain.xml", x + "</ascmhldirectory>\n");
}

// Uses the project's own hashing, so a match shows agreement with it, not an independent check.
inline std::string xxh64_of(const std::string& bytes) {
  return value_of(hash_bytes(bytes, {HashFormat::Xxh64}), HashFormat::Xxh64);
}

}  // namespace lumora::mhl::testing

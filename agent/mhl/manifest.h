// Reading media hash lists: the generation manifests and the chain file of
// a folder's "ascmhl" folder, and the histories of nested folders.
//
// A managed folder (a camera card's folder, say) holds "ascmhl/" with one
// generation file per sealing, "NNNN_<FOLDER>_<YYYY-MM-DD>_<HHMMSS>Z.mhl"
// (the "Z" may be missing), and "ascmhl_chain.xml", which records the C4 id
// of every generation file. Reading checks every generation against the
// chain and folds the generations, oldest first, into the newest known size
// and hashes of each file.
//
// Manifests are untrusted: each file is read up to a size limit, parsed
// with libxml2's streaming reader with network access and DTD loading off
// and entities left unexpanded; a document type declaration, an entity
// reference, UTF-16 or nesting deeper than the limit makes the manifest
// unreadable. A bad manifest never throws out of read_history(): it is
// recorded as a problem ("unreadable manifest: ...") and reading goes on.
//
// Plain functions, callable from any thread; they block on file reads only.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "agent/mhl/hash.h"

namespace lumora::mhl {

inline constexpr std::string_view kHistoryFolderName = "ascmhl";
inline constexpr std::string_view kChainFileName = "ascmhl_chain.xml";
inline constexpr std::string_view kManifestNamespace = "urn:ASC:MHL:v2.0";
inline constexpr std::string_view kChainNamespace = "urn:ASC:MHL:DIRECTORY:v2.0";

struct ReadLimits {
  int64_t max_manifest_bytes = 256ll << 20;  // one generation or chain file
  int max_depth = 32;                         // element nesting
  int max_generations = 10000;                // per managed folder
};

// Why a manifest could not be read; what() is the reason without prefix.
class ManifestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Author {
  std::string name, email, phone, role;
};

struct RecordedHash {
  HashFormat format = HashFormat::Xxh64;
  std::string value;   // normalized (see normalize_hash)
  std::string action;  // "original", "verified", "failed" or empty
  std::string hash_date;
};

struct RecordedFile {
  std::string path;  // relative to the managed folder, "/"-separated
  int64_t size = -1;
  std::string last_modified;
  std::string previous_path;
  std::vector<RecordedHash> hashes;
};

struct Reference {
  std::string path;  // of a nested generation file, relative to the managed folder
  std::string c4;
};

struct Generation {
  int number = 0;          // NNNN of the file name
  std::string file_name;   // in ascmhl/
  std::string creation_date, host, tool, tool_version, location, comment;
  std::vector<Author> authors;
  std::string process;     // "in-place", "transfer" or "flatten"
  std::vector<std::string> ignore_patterns;
  std::vector<RecordedFile> files;  // emptied once folded into a History
  std::vector<Reference> references;
  std::string c4;          // of the file's bytes, as read
};

struct ChainEntry {
  int sequence = 0;
  std::string path;  // the generation's file name
  std::string c4;
};

// Parses one generation file's bytes (no C4, number or name set). Throws
// ManifestError.
Generation parse_generation(std::string_view xml, const ReadLimits& limits = {});
// Parses a chain file's bytes. Throws ManifestError.
std::vector<ChainEntry> parse_chain(std::string_view xml, const ReadLimits& limits = {});

// The parts of a generation file name, or number 0 when `name` is none.
struct GenerationName {
  int number = 0;
  std::string folder, date, time;  // "YYYY-MM-DD", "HHMMSS"
};
GenerationName parse_generation_name(std::string_view name);

// The newest known state of one file of a managed folder.
struct KnownFile {
  int64_t size = -1;
  CompactHashes hashes;  // newest value per format; "failed" values are not taken
  int generation = 0;   // the newest generation that lists the file
  bool last_failed = false;  // that generation recorded a failed hash
};

struct History {
  std::string path;  // of the managed folder, relative to the drive root ("" for the root)
  std::vector<Generation> generations;  // oldest first, without their file lists
  std::vector<ChainEntry> chain;
  HashFormats hash_formats;             // every format any generation used
  std::map<std::string, KnownFile> files;
  std::vector<std::string> nested;      // managed folders referenced, relative to this one
  // "unreadable manifest: <file>: <reason>", "changed manifest: <file> ...",
  // "missing manifest: <file> ...": each one a reason not to trust the history.
  std::vector<std::string> problems;
  // What the history was read from: name, size, modification and change
  // time and file number of every file in "ascmhl/" and of the nested generation files
  // referenced. Equal signatures: nothing to read again.
  std::string signature;

  const Generation* newest() const { return generations.empty() ? nullptr : &generations.back(); }
};

// Reads "<folder>/ascmhl/"; `relative_path` is stored as the History's
// path. Never throws for the drive's content; a folder without "ascmhl"
// (never sealed) has a history without generations or problems.
History read_history(const std::string& folder, std::string relative_path, const ReadLimits& limits = {});

// Reads the managed folders at `relative_folders` below `drive_root`, and
// the nested ones their generations reference (once each, never outside
// the drive); ordered by path. A history of `previous` (the last scan's)
// whose folder's signature is unchanged is moved over instead of read: a
// scan of an unchanged drive stats a few files per managed folder and parses
// nothing. `previous` is spent afterwards.
std::vector<History> read_histories(const std::string& drive_root, std::vector<std::string> relative_folders,
                                    const ReadLimits& limits = {}, std::vector<History>* previous = nullptr);

// The signature read_history() would give `folder` now, the files of the
// references of `generations` included.
std::string history_signature(const std::string& folder, const std::vector<Generation>& generations);

// Joins relative paths ("" is the root): "a" + "b/c" = "a/b/c".
std::string join_relative(std::string_view base, std::string_view rest);

}  // namespace lumora::mhl

// Reading JSON: parse_json (the service's reader, linear in the text's size)
// next to the JSON library's own Json::parse, on a catalog-shaped document
// (nested folders of small file objects, the common case) and on single
// objects of many members (an untrusted body, where Json::parse's
// insertion costs the square of the member count).
//
//   json_bench [--files 1000000] [--members 80000,300000] [--runs 3]
//
// Prints one line per text and reader: the text's size and the best of the
// runs in milliseconds. Json::parse is skipped for objects past 100000
// members (minutes).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "agent/base/json.h"

using namespace lumora;

namespace {

double best_ms(int runs, const std::function<void()>& op) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    op();
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

// Folders of 100 files each, ten folders a level, as a scan writes them.
std::string catalog_text(size_t files) {
  std::string out = R"({"slug":"bench","updatedAt":"2027-01-01T00:00:00+00:00","tree":{"name":"/","type":"folder","children":[)";
  size_t written = 0;
  for (size_t folder = 0; written < files; ++folder) {
    if (folder) out += ',';
    out += R"({"name":"F)" + std::to_string(folder) + R"(","type":"folder","sizeBytes":1,"children":[)";
    for (int i = 0; i < 100 && written < files; ++i, ++written) {
      if (i) out += ',';
      out += R"({"name":"A001C)" + std::to_string(written) + R"(_220815.mov","type":"file","sizeBytes":123456789})";
    }
    out += "]}";
  }
  return out + "]}}";
}

std::string wide_object(size_t members) {
  std::string out = "{";
  for (size_t i = 0; i < members; ++i) out += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  return out + "}";
}

}  // namespace

int main(int argc, char** argv) {
  size_t files = 1000000;
  std::vector<size_t> members = {80000, 300000};
  int runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--files")) files = std::strtoull(argv[i + 1], nullptr, 10);
    if (!std::strcmp(argv[i], "--runs")) runs = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--members")) {
      members.clear();
      std::stringstream list(argv[i + 1]);
      for (std::string n; std::getline(list, n, ',');) members.push_back(std::stoull(n));
    }
  }
  struct Text {
    std::string label;
    std::string text;
    bool library_too;
  };
  std::vector<Text> texts = {{"catalog of " + std::to_string(files) + " files", catalog_text(files), true}};
  for (size_t n : members) texts.push_back({"object of " + std::to_string(n) + " members", wide_object(n), n <= 100000});
  for (const Text& t : texts) {
    std::printf("%s (%.1f MB)\n", t.label.c_str(), t.text.size() / 1e6);
    size_t size = 0;  // kept, so the reads are not left out
    std::printf("  parse_json      %10.1f ms\n", best_ms(runs, [&] { size += parse_json(t.text).size(); }));
    if (t.library_too) {
      std::printf("  Json::parse     %10.1f ms\n", best_ms(runs, [&] { size += Json::parse(t.text).size(); }));
    }
    if (size == 0) std::printf("  (empty)\n");
    std::fflush(stdout);
  }
}

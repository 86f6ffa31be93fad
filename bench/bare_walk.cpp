// The bare metadata walk: what reading a tree's folders and its files'
// sizes costs with nothing else done (no names kept, no order, no tree), on
// N threads, as a floor for the catalog walk at the same thread count.
//
//   bare_walk DIR [--threads N] [--repeat R]
//
// Each thread takes a folder from a shared stack, lists it (the walker's
// listing reader), reads the size of each regular file (fstatat relative to
// the folder, d_type deciding as the walker does) and pushes its subfolders,
// each reached by openat from its open parent. Prints the best and median
// wall time of R runs (default 5), the files and bytes seen.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/base/platform/directory_entries.h"

namespace {

struct Folder {
  explicit Folder(int f) : fd(f) {}
  ~Folder() { ::close(fd); }
  int fd;
};

struct Task {
  std::shared_ptr<Folder> parent;  // null for the root
  std::string name;                // the path for the root
};

struct Walk {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Task> tasks;
  int busy = 0;
  std::atomic<long long> files{0}, bytes{0};

  void work() {
    std::vector<char> buffer;
    std::vector<Task> found;
    long long my_files = 0, my_bytes = 0;
    for (;;) {
      Task task;
      {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return !tasks.empty() || busy == 0; });
        if (tasks.empty()) break;
        task = std::move(tasks.back());
        tasks.pop_back();
        ++busy;
      }
      const int at = task.parent ? task.parent->fd : AT_FDCWD;
      const int fd = ::openat(at, task.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      task = Task{};
      if (fd >= 0) {
        auto self = std::make_shared<Folder>(fd);
        lumora::DirectoryEntries listing(fd, buffer);
        std::string_view name;
        unsigned char type;
        while (listing.next(name, type)) {
          if (type == DT_DIR) {
            found.push_back({self, std::string(name)});
          } else if (type == DT_REG || type == DT_UNKNOWN) {
            struct stat st;
            if (::fstatat(fd, name.data(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISREG(st.st_mode)) {
              ++my_files;
              my_bytes += st.st_size;
            } else if (S_ISDIR(st.st_mode)) {
              found.push_back({self, std::string(name)});
            }
          }
        }
      }
      {
        std::lock_guard<std::mutex> lock(mu);
        for (auto it = found.rbegin(); it != found.rend(); ++it) tasks.push_back(std::move(*it));
        --busy;
      }
      found.clear();
      cv.notify_all();
    }
    files += my_files;
    bytes += my_bytes;
    cv.notify_all();
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR [--threads N] [--repeat R]\n", argv[0]);
    return 2;
  }
  const std::string root = argv[1];
  unsigned threads = 1;
  int repeat = 5;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--threads") threads = static_cast<unsigned>(std::max(1, std::atoi(argv[i + 1])));
    else if (a == "--repeat") repeat = std::max(1, std::atoi(argv[i + 1]));
  }
  std::vector<double> times;
  long long files = 0, bytes = 0;
  for (int r = 0; r < repeat; ++r) {
    Walk walk;
    walk.tasks.push_back({nullptr, root});
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back([&walk] { walk.work(); });
    walk.work();
    for (auto& t : pool) t.join();
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    files = walk.files;
    bytes = walk.bytes;
  }
  std::sort(times.begin(), times.end());
  std::printf("bare walk   %8.3f s best, %.3f s median of %d (%u threads; %lld files, %lld bytes)\n",
              times.front(), times[times.size() / 2], repeat, threads, files, bytes);
  return 0;
}

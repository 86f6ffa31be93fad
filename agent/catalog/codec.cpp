#include "agent/catalog/codec.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "agent/base/text.h"
#include "agent/catalog/tree.h"
#include "agent/base/fs.h"
#include "agent/base/json.h"
#include "agent/base/log.h"
#include "agent/base/own_limits.h"
#include "agent/base/platform/open_files.h"
#include "agent/base/settings.h"


namespace lumora {

namespace {

// Extension as os-style splitext sees it: from the last "." of the last
// component, leading dots of the name not counting. "" when there is none.
std::string_view extension_of(std::string_view path) {
  std::string_view base = last_path_component(path);
  size_t start = 0;
  while (start < base.size() && base[start] == '.') ++start;
  auto dot = base.rfind('.');
  if (dot == std::string_view::npos || dot < start) return {};
  return base.substr(dot);
}

bool is_video_file(std::string_view name) {
  std::string ext = unicode_lower(extension_of(name));
  for (auto v : kVideoExtensions)
    if (ext == v) return true;
  return false;
}

// One folder seen by the walk: its path, its name and its files and
// subfolders in listing order.
struct Listing {
  std::vector<std::string> folders;  // entered (links to folders are not)
  std::vector<std::string> files;    // everything else, links included
};

[[noreturn]] void throw_own_limit(const std::string& path, int error) {
  throw ServiceUnavailableError("The search for the dailies codec stopped at " + path + ": " +
                                std::strerror(error) +
                                ". This is a limit of the agent, not a fault of the drive.");
}

// Lists the folder `fd` (taken: closed here) into `out`; false when it
// cannot be read. A failure of the agent's own is thrown (see below).
bool list_folder(int fd, const std::string& path, Listing& out) {
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    const int error = errno;
    ::close(fd);
    if (is_own_limit_errno(error)) throw_own_limit(path, error);
    return false;
  }
  for (;;) {
    errno = 0;
    dirent* d = ::readdir(dir);
    if (!d) {
      const int error = errno;
      ::closedir(dir);
      if (is_own_limit_errno(error)) throw_own_limit(path, error);
      return error == 0;
    }
    std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = d->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode)) type = DT_DIR;
        else if (S_ISLNK(st.st_mode)) type = DT_LNK;
      }
    }
    if (type == DT_DIR) {
      out.folders.emplace_back(name);
    } else if (type == DT_LNK) {
      // A link to a folder is listed as a folder but never entered.
      struct stat st;
      if (::fstatat(::dirfd(dir), d->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode)) continue;
      out.files.emplace_back(name);
    } else {
      out.files.emplace_back(name);
    }
  }
}

// Folders deeper than this (a quarter of the open-file limit, at most 32)
// are not kept open while their subfolders are walked; those are opened by
// path instead, so the walk holds few descriptors however deep the drive.
size_t open_frames_kept() { return static_cast<size_t>(std::clamp<uint64_t>(open_file_soft_limit() / 4, 2, 32)); }

// Walks `top` top-down (each folder before its subfolders, subfolders in
// listing order, depth first). `visit(path, name, files)` returns true to
// stop the walk; `descend(name)` says whether a subfolder is entered.
// Folders that cannot be listed are passed over; a failure of the agent's
// own (is_own_limit_errno, still there when repeated) throws
// ServiceUnavailableError instead, so no folder is passed over for it.
void walk_top_down(const std::string& top,
                   const std::function<bool(const std::string& path, std::string_view name,
                                            const std::vector<std::string>& files)>& visit,
                   const std::function<bool(std::string_view name)>& descend) {
  struct Frame {
    int fd;  // -1: not kept open
    std::string path;
    std::vector<std::string> folders;
    size_t next = 0;
  };
  std::vector<Frame> stack;
  const size_t frames_kept = open_frames_kept();
  auto close_all = [&] {
    for (auto& f : stack)
      if (f.fd >= 0) ::close(f.fd);
    stack.clear();
  };
  auto enter = [&](int fd, std::string path, std::string_view name) -> bool {
    int keep = -1;
    if (stack.size() < frames_kept) {
      keep = repeat_own_limits([&] { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); });
      if (keep < 0) {
        const int error = errno;
        ::close(fd);
        if (is_own_limit_errno(error)) throw_own_limit(path, error);
        return false;
      }
    }
    Listing listing;
    if (!list_folder(fd, path, listing)) {
      if (keep >= 0) ::close(keep);
      return false;
    }
    bool stop = false;
    try {
      stop = visit(path, name, listing.files);
    } catch (...) {
      if (keep >= 0) ::close(keep);
      throw;
    }
    if (stop) {
      if (keep >= 0) ::close(keep);
      return true;
    }
    Frame f{keep, std::move(path), {}, 0};
    for (auto& sub : listing.folders)
      if (descend(sub)) f.folders.push_back(std::move(sub));
    stack.push_back(std::move(f));
    return false;
  };
  int fd = repeat_own_limits([&] { return ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) {
    if (is_own_limit_errno(errno)) throw_own_limit(top, errno);
    return;
  }
  std::string_view p = top;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  std::string_view root_name = last_path_component(p);
  try {
    if (enter(fd, std::string(p), root_name)) return close_all();
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.next == f.folders.size() || static_cast<int>(stack.size()) > kMaxTreeDepth) {
        if (f.fd >= 0) ::close(f.fd);
        stack.pop_back();
        continue;
      }
      const std::string& name = f.folders[f.next++];
      std::string path = f.path == "/" ? "/" + name : f.path + "/" + name;
      const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
      const int child = repeat_own_limits(
          [&] { return f.fd >= 0 ? ::openat(f.fd, name.c_str(), flags) : ::open(path.c_str(), flags); });
      if (child < 0) {
        if (is_own_limit_errno(errno)) throw_own_limit(path, errno);
        continue;
      }
      if (enter(child, std::move(path), name)) return close_all();
    }
  } catch (...) {
    close_all();
    throw;
  }
}

CommandRunner default_runner() {
  return [](const std::vector<std::string>& argv) { return run_command(argv, kProbeTimeLimit); };
}

// ffprobe reads "proto:..." names as protocols and "-..." as options; the
// "file:" form of an absolute path is always read as a local file.
std::string probe_argument(const std::string& file) {
  std::string path = file;
  if (path.empty() || path[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd)) path = std::string(cwd) + "/" + path;
  }
  return "file:" + path;
}

struct Probe {
  std::string codec;
  bool definite = false;  // the program ran to its end
};
Probe probe_video(const std::string& file, const CommandRunner& run) {
  auto result = run({get_ffprobe_binary(), "-v", "error", "-print_format", "json", "-show_streams",
                     "-select_streams", "v:0", probe_argument(file)});
  if (!result || result->timed_out) return {kUnknownCodec, false};
  if (result->exit_status != 0) return {kUnknownCodec, true};
  return {codec_from_ffprobe_output(file, result->out), true};
}

// What a program name runs: itself when it holds a slash, else the first
// executable of that name on PATH ("" when there is none).
std::string resolve_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (true) {
    const size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (colon == std::string_view::npos) return "";
    dirs.remove_prefix(colon + 1);
  }
}

// Text that changes whenever the file at `path` may have other content:
// "" when it cannot be read.
std::string file_identity(const std::string& path) {
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return "";
  return strfmt("%llu:%llu:%lld:%lld.%09ld:%lld.%09ld", static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino), static_cast<long long>(st.st_size),
                static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec,
                static_cast<long long>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec);
}

}  // namespace

std::string get_ffprobe_binary() {
  std::string configured = env_at_use("FFPROBE_PATH");
  if (!configured.empty()) return configured;
  if (path_exists("/usr/local/bin/ffprobe")) return "/usr/local/bin/ffprobe";
  return "ffprobe";
}

std::string codec_from_ffprobe_output(std::string_view file, std::string_view json_text) {
  Json data;
  if (trim(json_text).empty()) {
    data = Json::object();
  } else {
    data = parse_json_or_discarded(json_text);
    if (data.is_discarded()) return kUnknownCodec;
  }
  if (!data.is_object()) return kUnknownCodec;
  auto streams = data.find("streams");
  if (streams == data.end() || !streams->is_array() || streams->empty()) return kUnknownCodec;
  const Json& first = (*streams)[0];
  if (!first.is_object()) return kUnknownCodec;
  std::string encoder;
  bool encoder_is_text = true;
  if (auto tags = first.find("tags"); tags != first.end()) {
    if (!tags->is_object()) return kUnknownCodec;
    if (auto enc = tags->find("encoder"); enc != tags->end()) {
      if (enc->is_string()) encoder = enc->get<std::string>();
      else encoder_is_text = false;
    }
  }
  if (ascii_lower(extension_of(file)) == ".mxf") return "DNX MXF";
  if (!encoder_is_text) return kUnknownCodec;
  if (ascii_lower(std::string_view(encoder).substr(0, 6)) == "apple ") encoder.erase(0, 6);
  if (encoder.find("ProRes") != std::string::npos && encoder.find("422 ") != std::string::npos) {
    std::string mended;
    for (size_t i = 0; i < encoder.size(); ++i) {
      mended += encoder[i];
      if (encoder.compare(i, 4, "422 ") == 0) {
        mended += "22";
        i += 3;  // skip "22" and the blank
      }
    }
    encoder = std::move(mended);
  }
  return encoder.empty() ? std::string(kUnknownCodec) : encoder;
}

std::string get_video_codec(const std::string& file, const CommandRunner& run) {
  return probe_video(file, run).codec;
}

std::string get_video_codec(const std::string& file) {
  return get_video_codec(file, default_runner());
}

std::string find_first_dailies_video(const std::string& drive_path, bool include_hidden) {
  std::string video;
  auto visible = [&](std::string_view name) { return should_include(name, include_hidden); };
  walk_top_down(
      drive_path,
      [&](const std::string& path, std::string_view name, const std::vector<std::string>&) {
        if (unicode_lower(name) != "dailies") return false;
        // The first dailies folder decides, video or not.
        walk_top_down(
            path,
            [&](const std::string& folder, std::string_view, const std::vector<std::string>& files) {
              for (const auto& f : files) {
                if (!visible(f) || !is_video_file(f)) continue;
                video = folder + "/" + f;
                return true;
              }
              return false;
            },
            visible);
        return true;
      },
      visible);
  return video;
}

std::string find_first_dailies_codec(const std::string& drive_path, bool include_hidden,
                                     const CommandRunner& run) {
  const std::string video = find_first_dailies_video(drive_path, include_hidden);
  return video.empty() ? std::string(kUnknownCodec) : get_video_codec(video, run);
}

std::string find_first_dailies_codec(const std::string& drive_path, bool include_hidden) {
  return find_first_dailies_codec(drive_path, include_hidden, default_runner());
}

std::string CodecCache::codec_of(const std::string& file) { return codec_of(file, default_runner()); }

std::string CodecCache::codec_of(const std::string& file, const CommandRunner& run) {
  const std::string before = file_identity(file);
  const std::string program = file_identity(resolve_program(get_ffprobe_binary()));
  const std::string identity = before.empty() || program.empty() ? "" : before + "|" + program;
  if (!identity.empty()) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = known_.find(file);
    if (it != known_.end() && it->second.identity == identity) return it->second.codec;
  }
  Probe probe = probe_video(file, run);
  // A file changed while it was probed may have been read half old, half new.
  if (probe.definite && !identity.empty() && file_identity(file) == before) {
    std::lock_guard<std::mutex> g(mu_);
    if (known_.size() >= kMaxFiles) known_.clear();
    known_[file] = Known{identity, probe.codec};
  }
  return probe.codec;
}

}  // namespace lumora

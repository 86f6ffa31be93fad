/*
 * Reads the mount table through getmntinfo on macOS and from /proc/self/mountinfo on Linux. There
 * the whole text is read first, then split into lines, and the mount point of each is unescaped.
 */
#include "agent/base/platform/mounts.h"

#include <fstream>
#include <sstream>

#if defined(__APPLE__)
#include <sys/mount.h>
#include <sys/param.h>
#include <sys/ucred.h>
#endif

namespace lumora {

namespace {

std::string unescape_octal(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // A backslash starts an escape only when three octal digits follow, the first at most 3 so
    // that the value fits a byte; otherwise it is copied as it stands.
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> mountinfo_mount_points(std::string_view mountinfo) {
  std::vector<std::string> points;
  std::istringstream in{std::string(mountinfo)};
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    // Split before unescaping: a blank inside a path is still "\040" here and cannot end the
    // field. Lines with fewer than five fields are skipped.
    if (fields >> id >> parent >> device >> root >> point) points.push_back(unescape_octal(point));
  }
  return points;
}

bool volumes_folder_lists_volumes() {
#if defined(__APPLE__)
  return true;
#elif defined(__linux__)
  return false;
#else
#error "no volume folder rule for this system"
#endif
}

std::vector<std::string> mount_points() {
#if defined(__APPLE__)
  std::vector<std::string> points;
  struct statfs* table = nullptr;
  // Returns 0 on failure, so the loop then adds nothing.
  const int n = getmntinfo(&table, MNT_NOWAIT);  // the table belongs to the system
  for (int i = 0; i < n; ++i) points.emplace_back(table[i].f_mntonname);
  return points;
#elif defined(__linux__)
  std::ifstream in("/proc/self/mountinfo");
  std::stringstream text;
  text << in.rdbuf();
  return mountinfo_mount_points(text.str());
#else
#error "no mount table for this system"
#endif
}

}  // namespace lumora

// Sealing a folder the way a verify request does it: read its history,
// walk the drive, hash the folder's own files, write the next generation.
#pragma once

#include <string>

#include "agent/catalog/tree.h"
#include "agent/mhl/drive_verify.h"

namespace lumora::mhl::testing {

inline SealResult seal_folder(const std::string& drive, const std::string& relative, HashFormats formats,
                              int64_t time_micros) {
  const History history = read_history(drive + "/" + relative, relative);
  SealInfo info;
  info.tool_version = "9.9";
  info.host = "sealing-host";
  info.time_micros = time_micros;
  return mhl::seal_folder(drive, history, *build_tree(drive).tree, formats, info, true).written;
}

}  // namespace lumora::mhl::testing

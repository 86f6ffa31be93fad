// Sealing a folder the way the agent does it: read its history, hash its
// own files, write the next generation.
#pragma once

#include <string>

#include "agent/catalog/tree.h"
#include "agent/mhl/completeness.h"
#include "agent/mhl/seal.h"
#include "agent/mhl/verify.h"

namespace lumora::mhl::testing {

inline SealResult seal_folder(const std::string& drive, const std::string& relative, HashFormats formats,
                              int64_t time_micros) {
  const std::string folder = drive + "/" + relative;
  const History history = read_history(folder, relative);
  const auto tree = build_tree(drive).tree;
  const HashJobResult job = run_hash_job(folder, plan_seal(history, own_files(*tree, history), formats));
  SealInfo info;
  info.tool_version = "9.9";
  info.host = "sealing-host";
  info.time_micros = time_micros;
  return write_generation(folder, history, info, sealed_files_from(job));
}

}  // namespace lumora::mhl::testing

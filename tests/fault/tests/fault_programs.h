// The programs the fault lab runs: those of its build, or, when QN_FAULT_BIN
// names a folder, the copies there of the same file names (a long run keeps
// going on a saved set while the tree is rebuilt, or a lab is pointed at a
// changed daemon). The harness's fixtures take them by these names.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace qn_fault_test {

inline std::string program(const char* built) {
  const char* bin = std::getenv("QN_FAULT_BIN");
  if (bin == nullptr || *bin == '\0') return built;
  return (std::filesystem::path(bin) / std::filesystem::path(built).filename()).string();
}

}  // namespace qn_fault_test

#define MOXA_PROGRAM (::qn_fault_test::program(QN_FAULT_BUILT_MOXA))
#define MOXAD_PROGRAM (::qn_fault_test::program(QN_FAULT_BUILT_MOXAD))
#define PIMDALD_PROGRAM (::qn_fault_test::program(QN_FAULT_BUILT_PIMDALD))
#define MORVANE_PROGRAM (::qn_fault_test::program(QN_FAULT_BUILT_MORVANE))
#define TESSALYD_PROGRAM (::qn_fault_test::program(QN_FAULT_BUILT_TESSALYD))

// The node's list of subsystems: the resource managers moxad starts and
// controls. One text file under the node's root, kSubsystemListPath, one
// subsystem a line (docs/formats/subsystems.md):
//
//   # name        start   [NAME=VALUE ...]  program                       [argument ...]
//   Quor.Pimdal   auto    LANG=C            /usr/sbin/moxa/bin/Quor.Pimdald
//
// The file comes from outside the process: every field is checked, and a
// file that breaks the format is refused whole (with the line and the
// reason), so that a typing error never starts half a list.
//
// Thread safety: the functions have no shared state.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "qn/paths.h"

namespace moxad {

inline constexpr const auto& kSubsystemListPath = qn::paths::kSubsystems;
inline constexpr char kStartAuto[] = "auto";
inline constexpr char kStartManual[] = "manual";
inline constexpr std::size_t kSubsystemListMaxSize = 1024 * 1024;
inline constexpr std::size_t kSubsystemListMaxLine = 4096;
inline constexpr std::size_t kSubsystemMaxName = 255;

struct SubsystemDefinition {
  std::string name;
  bool autoStart = false;                // "auto": started when moxad starts
  std::vector<std::string> environment;  // "NAME=VALUE", in file order
  std::string program;                   // absolute path, as written (not under the root)
  std::vector<std::string> arguments;    // after the program
};

struct SubsystemListResult {
  bool ok = false;
  bool found = false;  // the file exists (a missing file is an empty list)
  std::vector<SubsystemDefinition> subsystems;
  std::string error;  // when !ok: "<path>: line N: reason"
};

SubsystemListResult parseSubsystemList(std::string_view text);
// Reads the file at `path` (already resolved under the root).
SubsystemListResult readSubsystemList(const std::string& path);

// Whether `name` may name a subsystem: 1 .. kSubsystemMaxName bytes of
// letters, digits, '.', '_' and '-', not starting with '.' or '-' (it names
// folders and files under the root).
bool isValidSubsystemName(std::string_view name);

}  // namespace moxad

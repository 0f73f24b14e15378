// The nodes a node's moxad has authenticated as its domain's (itself and
// every node whose moxad it reached over the peer links with the domain's
// certificates, within the membership view), as it hands them to the
// group-services clients on its node: their processes alone are admitted
// into the groups that this node's processes lead (GSController).
//
// The ids are corosync node ids, which are the domain's node numbers.
//
// The file ("/var/qn/run/moxad/admitted-nodes" under the node root) is
// replaced atomically by moxad (written beside it, then renamed) and read
// by every group-services controller on the node. Its text:
//
//   "admitted-nodes 1\n"             the form
//   "nodes" (" " ID)* "\n"           ascending, no repeats, 1 .. 4294967295
//
// and nothing more. The file is moxad's: one that is not a regular file,
// is owned by another user than root or this process's, or is writable by
// group or others is not used.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace moxa_gscl {

inline constexpr char kGSAdmittedNodesPath[] = "/var/qn/run/moxad/admitted-nodes";
inline constexpr char kGSAdmittedNodesForm[] = "admitted-nodes 1";
// More nodes than any domain has; a longer list is refused.
inline constexpr std::size_t kGSAdmittedNodesMax = 4096;
inline constexpr std::size_t kGSAdmittedNodesMaxBytes = 64 * 1024;

// Parses the file's text. False with `*why` for anything but the form above
// (`*out` untouched then).
bool parseAdmittedNodes(std::string_view text, std::vector<std::uint32_t>* out, std::string* why);
// The text of `ids` (sorted, repeats dropped, zeros dropped).
std::string formatAdmittedNodes(std::vector<std::uint32_t> ids);

enum class AdmittedNodesStatus {
  Absent,    // no file: no moxad hands this node's processes a set
  Read,      // `nodes` holds the set
  Unusable,  // a file that cannot be read, is not moxad's or does not parse (`why`)
};
struct AdmittedNodesFile {
  AdmittedNodesStatus status = AdmittedNodesStatus::Absent;
  std::vector<std::uint32_t> nodes;
  std::string why;
};
AdmittedNodesFile readAdmittedNodesFile(const std::string& path);

// Replaces the file at `path` with the text of `ids` (mode 0644, written to
// "<path>.new", synced, renamed). False with `*why`.
bool writeAdmittedNodesFile(const std::string& path, const std::vector<std::uint32_t>& ids, std::string* why);

}  // namespace moxa_gscl

// Critical resources: a resource of a global class whose protection mode is
// 1 is critical on its own node; while it is online there (online, pending
// online, pending offline or stuck online) the node must not go on running
// it once its side of the domain has lost quorum, or once the node daemon
// that could still stop it ends. The node daemon (moxad) protects such a
// node; it learns which critical resources are online from each resource
// manager's report file, one per manager process, under its run folder
// (docs/formats/critical-resources.md):
//
//     qn-critical 1
//     writer <pid> <process start time, clock ticks after boot>
//     resource <class name> <handle, five-word text>
//     ...
//
// The framework keeps one report per control point (RMRmcp): the resource
// control points enter and leave it (RMAgRcp::setOpState,
// setProtectionMode, destruction), and every change goes to the report's
// sink; a resource manager that runs under moxad (RMRmcpGbl's
// connectSubsystems) writes it to its file, whole, through a temporary file
// and a rename, so moxad reads the old list or the new one, never a part.
// A manager that ends leaves its file: what it ran may still run (a service
// address stays on its interface), so moxad goes on counting it until the
// manager starts again and writes its own; moxad drops, at its own start,
// the files of writers that no longer exist (the machine was reset).
//
// Thread safety: every member may be called from any thread; the sink is
// called with the report's publishing lock held, one call at a time, in the
// order of the changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <cu_handle.h>
#include <qn/mutex.h>

namespace moxa_rmf2v {

// The folder of the report files (under the node's root).
inline constexpr char kRMCriticalDir[] = "/var/qn/run/moxad/critical";
// Limits of a report file.
inline constexpr std::size_t kRMCriticalMaxFile = 1024 * 1024;
inline constexpr std::size_t kRMCriticalMaxLine = 512;
inline constexpr std::size_t kRMCriticalMaxEntries = 20000;

struct RMCriticalEntry {
  std::string className;
  std::string handle;  // the five-word text of the handle
  bool operator==(const RMCriticalEntry&) const = default;
};

struct RMCriticalFile {
  std::uint32_t pid = 0;
  std::uint64_t startTime = 0;  // field 22 of /proc/<pid>/stat; 0 unknown
  std::vector<RMCriticalEntry> entries;
};

// The file text of a report.
std::string RMFormatCriticalFile(const RMCriticalFile& file);
// Parses a report file's text; false with `*error` (line and reason).
bool RMParseCriticalFile(std::string_view text, RMCriticalFile* out, std::string* error);
// Writes the report as `path` (a real path), whole: a temporary file
// beside it, then a rename.
bool RMWriteCriticalFile(const std::string& path, const RMCriticalFile& file, std::string* error);
// The start time of a process (field 22 of /proc/<pid>/stat), 0 when it
// does not exist.
std::uint64_t RMProcessStartTime(std::uint32_t pid);

class RMCriticalReport {
 public:
  using Sink = std::function<void(const RMCriticalFile& file)>;
  RMCriticalReport() = default;
  RMCriticalReport(const RMCriticalReport&) = delete;
  RMCriticalReport& operator=(const RMCriticalReport&) = delete;

  // Installs the sink and hands it the current list at once.
  void setSink(Sink sink);
  // Enters (online) or takes out a critical resource; true when the list
  // changed (the sink then has the new list).
  bool set(const qn_resource_handle& handle, const char* className, bool online);
  std::size_t count() const;
  std::vector<RMCriticalEntry> entries() const;
  // Hands the current list to the sink again.
  void publish();

 private:
  struct HandleLess {
    bool operator()(const qn_resource_handle& a, const qn_resource_handle& b) const {
      return cu_rsrcs_compare_1(&a, &b) < 0;
    }
  };
  RMCriticalFile snapshot() const;

  mutable qn::Mutex mu_;
  std::map<qn_resource_handle, std::string, HandleLess> online_ QN_GUARDED_BY(mu_);
  // Serialises the sink's calls so that they follow the changes' order.
  qn::Mutex publishMu_;
  Sink sink_ QN_GUARDED_BY(publishMu_);
};

// Whether an OpState counts as online for the protection: the resource may
// be running (online, pending online, pending offline, stuck online; the
// manual-mode bit is not looked at).
bool RMIsCriticalOnlineState(std::uint32_t opState);

}  // namespace moxa_rmf2v

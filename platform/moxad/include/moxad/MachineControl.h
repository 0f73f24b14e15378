// The one seam between the critical-resource protection and the machine a
// node runs on: sync its file systems, reset it, halt it.
//
// A real machine (moxad.conf "machine real", honoured only on a node whose
// root is "/") is reset and halted by the kernel at once, reboot(2) with
// RB_AUTOBOOT or RB_HALT_SYSTEM: no orderly shutdown, no stop commands, as
// pulling the power would, so that nothing of the node goes on running
// once its side has lost quorum. sync(2) first for the _WITH_SYNC methods.
// A call that fails (no CAP_SYS_BOOT, a container) is logged and the node is
// ended as a simulated machine is, so that its resources end all the same.
//
// A simulated machine (every other node: the test harness, the demo,
// several nodes on one host) is "reset" by ending every process of the
// node: moxad's descendants and every process whose QN_ROOT is the node's
// root (never moxad's own ancestors, never process 1), then removing its
// service addresses (the IPv4 aliases, "<interface>:<n>", and the global
// IPv6 addresses other than the node's own address) when moxad runs in a
// network namespace of its own (one its starter, the harness, is not in;
// never the host's, which a moxad started by systemd or a shell shares),
// and last moxad itself (SIGKILL, as a reset would end it). A halt of a
// simulated machine is the same. Its sync is syncfs(2) of the node's root.
//
// Thread safety: reset() and halt() end the process; call them from one
// thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace moxad {

using MachineLog = std::function<void(int priority, const std::string& line)>;

class MachineControl {
 public:
  virtual ~MachineControl() = default;
  virtual bool isReal() const = 0;
  virtual void syncFileSystems() = 0;
  // Do not return when they succeed.
  virtual void reset() = 0;
  virtual void halt() = 0;
};

// The real machine (the kernel's reset and halt). `fallback` ends the node
// when the kernel refuses.
std::unique_ptr<MachineControl> makeRealMachine(MachineLog log, std::unique_ptr<MachineControl> fallback);
// The simulated machine of the node under `root` whose own address (the
// domain definition's) is `nodeAddress` ("" : none).
std::unique_ptr<MachineControl> makeSimulatedMachine(std::string root, std::string nodeAddress,
                                                     MachineLog log);

// The processes a simulated reset ends, read from /proc: the descendants of
// `self` and the processes whose environment holds QN_ROOT=`root`, without
// `self`, its ancestors and process 1. Ascending.
std::vector<int> nodeProcesses(int self, const std::string& root);

// Ends every descendant of this process (SIGKILL) and runs moxad again as
// it was started (`argv`), its descriptors above 2 closed: the restart of
// moxad with its managers. Returns only when the new run cannot be started.
void restartMoxadProcess(const std::vector<std::string>& argv, const MachineLog& log);

}  // namespace moxad

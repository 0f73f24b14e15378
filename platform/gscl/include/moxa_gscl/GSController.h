// GSController: a process's connection to group services.
//
// The controller holds the process's providers and subscribers, runs their
// call-backs on the threads that call dispatch(), and owns the timers the
// group leader uses (phase time limits, responsiveness checks). Each group a
// provider joins is one GSBus (moxa_gscl/GSBus.h) made by the bus factory the
// controller is initialised with, so the same code runs on the in-process
// bus (GSLocalBus.h) and on corosync.
//
// Call-backs: at most one call-back per provider runs at a time, in the
// order group services produced them, whatever number of threads dispatch;
// call-backs of different providers may run at once on different threads.
//
// Threads: every member may be called from any thread. dispatch() may run on
// several threads at once. Destroy the controller only after its providers
// and subscribers and after every dispatch() has returned.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "moxa_gscl/GSBus.h"
#include "moxa_gscl/GSTypes.h"

namespace moxa_gscl {
// Makes the bus of one group for this process; null when the transport is
// not available.
using GSBusFactory = std::function<std::unique_ptr<GSBus>(const std::string& groupName)>;
// Runs the deactivate script `path` with the one argument `flag`. Answers
// the process's start result (0 = started); must not wait for the script.
using GSDeactivateRunner = std::function<int(const std::string& path, const std::string& flag)>;

// The factory used by controllers initialised without one (the program
// installs the corosync bus here at start-up). Not thread safe against
// concurrent initialise(); set it before.
void setDefaultBusFactory(GSBusFactory factory);
// Starts `path flag` detached (fork, exec, no shell, nothing waited for).
int runDeactivateScript(const std::string& path, const std::string& flag);
}  // namespace moxa_gscl

namespace moxa_gscl_V1 {

class GSProvider;
class GSSubscriber;
struct GSControllerImpl;

struct GSControllerConfig {
  // This node's number: the provider id of its providers unless they give
  // another, and its entry in "HostMembership".
  std::uint32_t nodeNumber = 0;
  // Null: the default factory (moxa_gscl::setDefaultBusFactory).
  moxa_gscl::GSBusFactory busFactory;
  // Null: moxa_gscl::runDeactivateScript.
  moxa_gscl::GSDeactivateRunner deactivate;
  std::uint32_t activeVersion = kGSDefaultActiveVersion;
  // Where this node's moxad hands over the nodes it authenticated as the
  // domain's (moxa_gscl/GSAdmittedNodes.h); none: its place under the node
  // root; "": not read (the set comes from setAdmittedNodes, or none is in
  // force). Read at initialise and watched from then on: no file means no
  // set (a process moxad did not start: every node is admitted); a file
  // that cannot be used admits this node alone (and is logged).
  std::optional<std::string> admittedNodesFile;
};

class GSController {
 public:
  // `clientValue` is the client's own set-up word; kept, not interpreted.
  explicit GSController(std::uint32_t clientValue = 0);
  virtual ~GSController();
  GSController(const GSController&) = delete;
  GSController& operator=(const GSController&) = delete;

  // Connects. HA_GS_EXISTS when already initialised, HA_GS_CONNECT_FAILED
  // when no bus factory is known, HA_GS_BAD_PARAMETER for a node number at
  // or above kGSServicesProviderId.
  int initialise(const GSControllerConfig& config);
  // Runs call-backs. flag 1: blocks until at least one call-back ran (or
  // quit()), then runs those ready; flag 0: runs those ready and returns.
  // HA_GS_OK while connected; HA_GS_QUIT after quit(); HA_GS_NO_INIT before
  // initialise(); HA_GS_NOT_OK when a bus failed.
  int dispatch(int flag = 1);
  // Ends every dispatch() (now and later); call-backs not yet run are
  // dropped. Providers stay members until they leave or say goodbye.
  void quit();

  // The script an expelled provider's process runs (empty: none).
  int setDeactivatePath(const char* path);
  int setResponsiveness(const GSResponsiveness& responsiveness);
  std::uint32_t get_moxa_active_version() const;
  int getLimits(int* maxMessage, int* maxState, int* maxGroupName) const;
  std::uint32_t getNodeNumber() const;

  // The transport node ids (GSBusAddress::nodeId) whose processes may join
  // the groups this node's processes lead: the nodes this node's daemon
  // authenticated as the domain's. None: every node on the bus. The
  // group's leader gives its set to the group in the agreed sequence and
  // every member checks a join against the last set given there, so all
  // decide a join alike. A join the group does not admit is held: its
  // provider hears nothing and the join is proposed again once the group's
  // set admits its node (said once in the log on both sides). Given here,
  // the set replaces the file's (GSControllerConfig::admittedNodesFile),
  // which is no longer read.
  void setAdmittedNodes(std::optional<std::vector<std::uint32_t>> nodeIds);
  std::uint32_t getClientValue() const { return clientValue_; }

  GSControllerImpl& impl() { return *impl_; }

 private:
  const std::uint32_t clientValue_;
  std::unique_ptr<GSControllerImpl> impl_;
};

}  // namespace moxa_gscl_V1

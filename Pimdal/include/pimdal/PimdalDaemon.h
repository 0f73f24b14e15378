// PimdalDaemon: the test resource manager's daemon object, and the program
// entry that wires it to its control point.
//
// The init thread (mainInitThread): a node outside any peer domain ("IW")
// ends the daemon at once with exit code 255 (not restarted). Otherwise it
// connects the control point, makes the class's group view and waits (once
// a second, on qn::clock()) until it is ready or the daemon is stopping,
// makes the class control point and starts command delivery.
#pragma once

#include <memory>
#include <string>

#include <moxa_rmf2v/RMDaemonGbl.h>
#include <qn/mutex.h>

#include "pimdal/PimdalSeams.h"

namespace pimdal {

class PimdalRmcp;

inline constexpr char kDefaultTraceSpec[] = "*:Errors=255,_RMF:Info=2,_PXD:Info=1";
inline constexpr char kMaxTraceSpec[] = "*:*=255";
inline constexpr unsigned kTraceFileSize = 0x40000;
inline constexpr unsigned kTraceSpace = 0x500000;
inline constexpr char kStartFailedText[] =
    "Cannot start resource manager %s due to exception %s, see trace file";
inline constexpr char kStartFailedMessageText[] = " Message=%s\n";

// The services of the class that other rooms provide (one seam each).
// The group view: the class's replicated update group on corosync
// (PimdalReplicatedGroup); when corosync cannot be reached, said once in the
// trace and on standard error, PimdalLocalGroup on the node's domain
// definition. The event registrar: the control point's Tarn session (the
// registrations are served by the node's Tarn server).
std::unique_ptr<PimdalGroupView> makeGroupView(PimdalRmcp* rmcp);
std::unique_ptr<PimdalEventRegistrar> makeEventRegistrar(PimdalRmcp* rmcp);
// Connects the control point to its node's Tarn server for the class
// "Quor.Test"; null with `*error` when that cannot be done.
std::unique_ptr<PimdalLink> makeTarnLink(PimdalRmcp* rmcp, std::string* error);
// Keeps the class's resources in the node's registry (which answers
// selection strings): opens the domain's registry tree and gives the
// control point a store over it, which owns the tree. False (the resources
// stay in memory) when the tree cannot be opened.
bool keepResourcesInRegistry(PimdalRmcp* rmcp);

class PimdalDaemon : public moxa_rmf2v::RMDaemonGbl {
 public:
  PimdalDaemon(const char* name, unsigned traceSize, unsigned traceSpace, const char* defaultTraceSpec,
               const char* maxTraceSpec, int clusterPath);
  ~PimdalDaemon() override;
  // `token` is the PimdalRmcp.
  void mainInitThread(void* token) override;
  // The framework's status, then whether the class's group serves.
  int getStatus() override;

 private:
  qn::Mutex statusMu_;
  // The group view once made (for the status); owned by group_.
  PimdalGroupView* statusGroup_ QN_GUARDED_BY(statusMu_) = nullptr;
  // Owned here so that they outlive the class control point, which the
  // control point's destructor removes.
  std::unique_ptr<PimdalGroupView> group_;
  std::unique_ptr<PimdalEventRegistrar> events_;
};

// The program: builds the trace component, the daemon and the control point,
// starts the init thread and runs the controller loop; its result is the
// exit code. Start-up failures are written to standard error and end the
// program with exit code 1.
int pimdalMain();

}  // namespace pimdal

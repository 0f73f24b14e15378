// TessalyDaemon: the global resource manager's daemon object, and the
// program entry that wires it to its control point.
//
// The init thread (mainInitThread): a node outside any peer domain ("IW")
// ends the daemon at once with exit code 255 (not restarted). Otherwise it
// connects the control point, makes the version-update objects of the
// application and service address classes, waits (once a second, on
// qn::clock()) until both are ready or the daemon is stopping, starts the
// active-version watch, makes the two class control points, starts the one callback thread and links the
// control point to the node's Tarn server. A failure after the
// version-update objects were made destroys them and passes on.
//
// Control requests: 776 dumps the application resources
// (TessalyRmcp::dumpApplications), 777 does nothing; both answer 0. Any
// other request is the framework's.
#pragma once

#include <memory>
#include <string>

#include <moxa_rmf2v/RMDaemonGbl.h>

#include "tessaly/TessalyVerUpd.h"

namespace tessaly {

class TessalyRmcp;

inline constexpr char kDefaultTraceSpec[] = "*:Errors=255,_GSA:Info=2,_RMF:Info=1,_TYD:Info=1,_TYD:Audit=255";
inline constexpr char kMaxTraceSpec[] = "*:*=255";
inline constexpr unsigned kTraceFileSize = 0x600000;
inline constexpr unsigned kTraceSpace = 0xd00000;
inline constexpr unsigned kSummaryFileSize = 0x200000;
inline constexpr char kSummaryFileFormat[] = "/var/qn/%s/log/tn/Quor.Tessaly/trace_summary";
inline constexpr char kStartFailedText[] =
    "Cannot start resource manager %s due to exception %s, see trace file";
inline constexpr char kStartFailedMessageText[] = " Message=%s\n";
inline constexpr char kRequestText[] = "KDR request %d - Tessaly compile date %s\n";
inline constexpr short kRequestDump = 776;
inline constexpr short kRequestNothing = 777;
inline constexpr char kApplicationGroupSuffix[] = "-Appl";
inline constexpr char kServiceIPGroupSuffix[] = "-IP";
inline constexpr int numberOfTarnThreads = 1;

class TessalyDaemon : public moxa_rmf2v::RMDaemonGbl {
 public:
  TessalyDaemon(const char* name, unsigned traceSize, unsigned traceSpace, const char* defaultTraceSpec,
                const char* maxTraceSpec, int clusterPath);
  ~TessalyDaemon() override;

  int otherRequest(short dae_request, short dae_parm1, short dae_parm2, const void* dae_parm3,
                   int dae_parm3_size) override;
  // `token` is the TessalyRmcp.
  void mainInitThread(void* token) override;

  // How the version-update objects are made (before startInitThread; the
  // default: the class's group on the node's corosync, else the stand-in on
  // the node's domain definition).
  void setVerUpdFactory(TessalyVerUpdFactory factory) { factory_ = std::move(factory); }
  // Whether the init thread keeps the class's rows in the node's registry
  // (on by default; tests without a registry turn it off).
  void setKeepsRowsInRegistry(bool on) { keepsRowsInRegistry_ = on; }
  // Whether the init thread has made the class control points and started
  // command delivery (tests).
  bool classesStarted() const { return classesStarted_.load(); }
  // Whether mainInitThread has returned (or thrown). The daemon object may
  // be destroyed once the controller loop returned (it waits for the init
  // thread) or, without the loop, once this answers true: the init thread
  // uses the members of this class.
  bool initThreadDone() const { return initDone_.load(); }

 private:
  TessalyVerUpdFactory factory_;
  bool keepsRowsInRegistry_ = true;
  std::unique_ptr<TessalyVerUpd> applVerUpd_;
  std::unique_ptr<TessalyVerUpd> ipVerUpd_;
  std::atomic<bool> classesStarted_{false};
  std::atomic<bool> initDone_{false};
};

// The program: builds the trace component, the daemon and the control
// point, starts the init thread and runs the controller loop; its result
// is the exit code. An exception that reaches it is written to standard
// error and the process aborts.
int tessalyMain();

}  // namespace tessaly

// RMDaemon: the framework's base of a resource manager's daemon object. It
// adds to moxa_base::CDaemon the daemon's trace set-up, its cluster name, the
// init thread, the status text, and the controller loop handleKDR() that
// serves the node's subsystem controller (moxad) over its control channel
// (ctlchan/ControlChannel.h, docs/formats/control-channel.md).
//
// A resource manager's main() builds one daemon object, starts the init
// thread with its control point (startInitThread, returns at once) and gives
// the main thread to handleKDR(0), whose result is the exit code:
//
//   MyDaemon d("Quor.Pimdal", 0x40000, 0x500000, defaultSpec, "*:*=255", 1);
//   d.startInitThread(rmcp);
//   return d.handleKDR(0);
//
// Virtual operations, in this order: handleKDR, stopNormal, stopForce,
// stopCancel, traceOn, traceOff, refresh, getStatus, otherRequest,
// traceDetail, debugControl (the request handlers of CDaemon, three of them
// overridden here), then mainInitThread.
//
// Trace set-up (constructor): the main trace file is
// "/var/qn/<cluster>/log/tn/<name>/trace" (kTracePathFormat), with
// `traceSize` as its size limit and the default trace setting applied.
// `secondSize` is the trace disk space of the daemon: the trace library keeps
// a file and its wrapped predecessor, so the main file's limit is held to
// half of it. `clusterPath` non-zero puts the files under the cluster's
// folder; 0 under the node's own folder "IW" (as a node without a domain).
//
// Cluster name: from the node's domain definition (DomainDefinition.h), read
// once by the constructor; "IW" when the node belongs to no domain. A
// definition file that cannot be read or is not valid makes the constructor
// throw moxa_base::CException (EINVAL or EIO) with the reason.
//
// Controller loop (handleKDR): connects to the control socket under the root
// (retrying each kConnectRetry for at most kConnectLimit, on qn::clock()),
// says hello, then handles one request at a time through
// CDaemon::dispatchRequest: the handlers' dae_inform_printf texts go back to
// the requester, then the handler's result. A handler's exception is
// answered to the requester (and traced); the loop goes on. The loop ends
// once the daemon is exiting (stopExecution, e.g. from stopNormal) and
// returns the exit code. When the controller goes away (the connection
// closes or carries a malformed frame) the loop calls stopNormal() and ends,
// as the daemon can no longer be controlled. When no controller can be
// reached, or it refuses the daemon, the loop returns kExitNoController.
// Before it returns, the loop waits (at most kInitThreadJoinLimit) for the
// init thread to end, so that the caller may destroy the daemon object: a
// mainInitThread that waits for something must also watch isExiting().
//
// Thread safety: handleKDR runs on one thread (the main thread). The
// accessors, setStatusString, exitNoRestart and stopExecution may be called
// from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "moxa_base/CDaemon.h"
#include "qn/clock.h"
#include "qn/paths.h"

namespace moxad::ctl {
class FrameDecoder;
}

namespace moxa_rmf2v {

class RMDaemon : public moxa_base::CDaemon {
 public:
  static constexpr const auto& kTracePathFormat = qn::paths::kTraceFileFormat;
  static constexpr char kMainTraceFile[] = "trace";
  static constexpr std::size_t kPathBufferSize = 4096;

  // Exit codes the framework itself chooses.
  static constexpr int kExitInitThreadFailed = 1;  // mainInitThread ended by an exception
  static constexpr int kExitNoController = 2;      // no controller reached, or it refused
  static constexpr int kExitNoRestartCode = 255;   // the controller never restarts this code

  static constexpr qn::Duration kConnectLimit = std::chrono::seconds(30);
  static constexpr qn::Duration kConnectRetry = std::chrono::seconds(1);
  // How long exitNoRestart waits for the loop's connection to deliver its
  // notice (codes other than 255 only: 255 needs no notice).
  static constexpr qn::Duration kNoRestartNoticeWait = std::chrono::seconds(5);
  // How long the loop's end and the destructor wait for the init thread.
  static constexpr qn::Duration kInitThreadJoinLimit = std::chrono::seconds(30);

  // Reply texts.
  static constexpr char kDebugTraceLevels[] = "trace-levels";
  static constexpr char kDebugUnknownText[] =
      "Debug control \"%s\" is not known to %s; known: trace-levels.\n";
  static constexpr char kDebugMissingText[] = "No debug control command was given.\n";
  static constexpr char kRequestExceptionText[] = "Request %d failed in %s: %s\n";

  RMDaemon(const char* name, unsigned traceSize, unsigned secondSize, const char* defaultTraceSpec,
           const char* maxTraceSpec, int clusterPath);
  // Waits (at most kInitThreadJoinLimit) for the init thread to end.
  ~RMDaemon() override;

  int handleKDR(int arg) override;
  // CDaemon's line, then the status text (setStatusString) exactly as set.
  int getStatus() override;
  // "trace-levels": replies the current trace levels of every component.
  int debugControl(char* command) override;
  // The daemon's start-up, on the init thread. The default does nothing.
  virtual void mainInitThread(void* token);

  // Runs mainInitThread(token) on a new thread and returns at once. An
  // exception that leaves mainInitThread is traced and written to standard
  // error, and the daemon ends with kExitInitThreadFailed (stopExecution).
  // Throws moxa_base::CException (EBUSY) when the init thread was started
  // before, or the thread creation's error.
  void startInitThread(void* token);

  // Ends the process with `code` and tells the controller not to restart it
  // (exit code 255 means that by itself). Does not return.
  [[noreturn]] void exitNoRestart(int code);

  // The status text that getStatus shows, verbatim (no format processing: a
  // '%' stays a '%'). Null clears it.
  void setStatusString(const char* text);
  std::string getStatusString() const;

  // The cluster name, or "IW"; valid for the life of the object.
  const char* getClusterName() const { return clusterName_.c_str(); }
  // The system path (before the root) of the main trace file.
  const std::string& getTraceFileName() const { return traceFile_; }
  unsigned getTraceSize() const { return traceSize_; }
  unsigned getTraceSpace() const { return traceSpace_; }

 private:
  class InitThread;
  class ReplySink;
  struct Channel;

  // The loop's steps (RMDaemon.cpp).
  int connectController();
  bool serveController(int fd, moxad::ctl::FrameDecoder& decoder);
  bool handleFrames(int fd, moxad::ctl::FrameDecoder& decoder);
  void waitForInitThread();
  void answerRequest(int fd, std::uint32_t id, const moxa_base::DaeRequest& request);

  std::string clusterName_;
  std::string traceFile_;
  unsigned traceSize_;
  unsigned traceSpace_;
  const std::unique_ptr<Channel> channel_;
  std::unique_ptr<InitThread> initThread_;
};

}  // namespace moxa_rmf2v

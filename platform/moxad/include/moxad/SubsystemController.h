// The subsystem controller of moxad: it starts the node's resource managers
// (SubsystemList.h) as child processes, serves the control channel
// (ControlChannel.h) to them and to administrators' commands, and restarts
// a subsystem that ended, unless it ended with exit code 255 (or said
// before that it must not be restarted), with a growing back-off and a
// burst limit:
//
//   - each end of a run shorter than `stableRun` counts as a failure (a
//     longer run first clears the count);
//   - after failure n the subsystem is started again after
//     min(backoffInitial * 2^(n-1), backoffMax);
//   - once the count passes `burstLimit` the subsystem is "inoperative": it
//     is logged and not restarted until an explicit start.
// A subsystem stopped by a stop command is not restarted either.
//
// A subsystem that ends with kSubsystemExitRejoin (75) ended to join its
// group again (group services died under it, or its side lost the merge
// after a partition healed): that is no failure. It is started again after
// the same growing back-off (the rejoins in a row of runs shorter than
// `stableRun` count), never made inoperative by it, so that a node whose
// group services come back runs the subsystem again without an operator.
//
// Children: each is started with posix_spawn in a session of its own, its
// standard input on /dev/null and its standard output and error appended to
// "/var/qn/log/moxad/<name>.log", its working folder "/var/qn/run/<name>"
// (both under the root), and exactly this environment: PATH (a fixed
// system path), QN_ROOT (the node's root), LANG, LC_ALL and TZ when moxad
// has them, then the list's NAME=VALUE entries (which override).
//
// Peers: every connection's identity comes from SO_PEERCRED. Only root (and
// the user moxad runs as, when that is not root) may connect at all; a
// daemon's hello is accepted only from the process moxad started for a
// subsystem. A malformed frame ends only the connection that sent it, after
// an Error frame that says why; so does a frame begun and not whole within
// `frameDeadline`, and a connection whose first frame has not come within
// it. A user holds at most `connectionsPerUid` connections (root:
// `connectionsRoot`) and a process at most `connectionsPerProcess`; more
// are closed at once. Every connection
// dropped is logged with its reason (one that ends inside a frame too), and
// running out of descriptors sheds new connections with a reason instead of
// spinning (one line when it starts, one when it ends).
//
// Time: every deadline is on qn::clock(); a timer thread waits on it and
// wakes the loop, so tests move a virtual clock instead of sleeping.
//
// Thread safety: the controller's state belongs to its loop thread. start()
// and shutdown() are for the owner's thread; the log function is called on
// the loop thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "qn/clock.h"

namespace moxad {

// The exit code of a subsystem that ends to rejoin its group (see above).
inline constexpr int kSubsystemExitRejoin = 75;

struct ControllerOptions {
  std::string socketPath;         // empty: the control socket under the root
  std::string subsystemListPath;  // empty: kSubsystemListPath under the root
  std::string root;               // QN_ROOT of the subsystems; empty: the controller's root
  qn::Duration backoffInitial = std::chrono::seconds(1);
  qn::Duration backoffMax = std::chrono::seconds(60);
  qn::Duration stableRun = std::chrono::seconds(60);
  unsigned burstLimit = 5;
  // How long a start command waits for the daemon to connect before it
  // answers "started, not connected yet".
  qn::Duration startWait = std::chrono::seconds(30);
  // How long a stopping daemon may take before it is killed (SIGKILL).
  qn::Duration stopLimit = std::chrono::seconds(60);
  bool autoStart = true;  // start the "auto" subsystems in start()
  // A frame whose first byte came this long ago and that is not whole yet
  // ends its connection.
  qn::Duration frameDeadline = std::chrono::seconds(10);
  // Connections one user may hold at once (0: no limit); root's own limit.
  // Users other than root and moxad's own are refused in any case; the
  // limit keeps their refusals from filling the table.
  std::size_t connectionsPerUid = 64;
  std::size_t connectionsRoot = 0;
  // Connections one process may hold at once, whoever runs it (0: no
  // limit): a root client holding connections open leaves room for root's
  // next command.
  std::size_t connectionsPerProcess = 16;
  // Receives every log line (priority as syslog's). Null: standard error
  // and the node log (qn/node_log.h: syslog(3) and moxad's own file).
  std::function<void(int priority, const std::string& line)> log;
};

class SubsystemController {
 public:
  explicit SubsystemController(ControllerOptions options = {});
  // Shuts down when still running.
  ~SubsystemController();
  SubsystemController(const SubsystemController&) = delete;
  SubsystemController& operator=(const SubsystemController&) = delete;

  // Creates the control socket (mode 0660), reads the subsystem list,
  // starts the loop and the "auto" subsystems. Throws moxa_base::CException
  // when the socket cannot be created or another controller serves it
  // (EADDRINUSE). A list that cannot be read is logged; the controller then
  // serves with no subsystems until a start command finds a valid list.
  void start();
  // Stops every running subsystem as a stop command does (killing those
  // that outlive the stop limit), waits for their ends, closes every
  // connection and removes the socket. Safe to call twice.
  void shutdown();
  // From now on no subsystem is started or restarted, by a command or after
  // its end (the node is being reset, halted or moxad restarted: what ends
  // now must stay ended). Any thread; it returns at once.
  void holdStarts();

  const std::string& socketPath() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace moxad

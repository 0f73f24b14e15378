// GSCorosyncBus: a GSBus on corosync's closed process groups (cpg), for
// processes on one host or on several machines.
//
// Messages go out with agreed ordering (CPG_TYPE_AGREED), so every member
// sees one order; cpg's configuration changes arrive in the same sequence
// and become busConfiguration() calls: a member that called leave() (cpg
// reason "leave") is GSBusLeaveReason::Left, any other end (process down,
// node down) is Failed. A member's address is its corosync node id and its
// process id. corosync admits one member of a group per process, so several
// members of one group are several processes (a second join of the same
// group from one process answers GS_BUS_ALREADY).
//
// Transport failure: when corosync goes away (stopped, crashed, restarted)
// dispatch() answers GS_BUS_UNAVAILABLE and the membership is over; join()
// may then be called again (a new connection and a new membership, as a
// new member). While corosync asks to try again (it synchronises a new
// membership, or its queue is full) multicast() retries for about a second
// (pauses through qn::clock(), so it needs the system clock) and only then
// answers GS_BUS_AGAIN.
//
// Threads: as GSBus. Calls into the corosync library are serialised by the
// bus; listener calls run on the dispatch() thread outside any lock of the
// bus, so a listener may call multicast(), leave() and quit(). Destroy the
// bus only after dispatch() returned; the destructor closes the connection
// (the other members see a Failed leave unless leave() was called).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "moxa_gscl/GSBus.h"
#include "qn/mutex.h"
#include "qn/thread_annotations.h"

namespace moxa_gscl {

// Largest group name corosync takes (its limit is 128 bytes with the end).
inline constexpr std::size_t kGSCorosyncMaxGroupName = 127;

class GSCorosyncBus final : public GSBus {
 public:
  GSCorosyncBus();
  ~GSCorosyncBus() override;
  GSCorosyncBus(const GSCorosyncBus&) = delete;
  GSCorosyncBus& operator=(const GSCorosyncBus&) = delete;

  // Connects to corosync without joining a group: GS_BUS_OK, or
  // GS_BUS_UNAVAILABLE when corosync is not running. join() connects when
  // this was not called.
  int connect();
  // As GSBus::join; a group name outside 1..kGSCorosyncMaxGroupName bytes
  // answers GS_BUS_TOO_LARGE.
  int join(const std::string& groupName, GSBusListener* listener) override;
  int leave() override;
  int multicast(const void* data, std::size_t length) override;
  GSBusAddress self() const override;
  int dispatch() override;
  void quit() override;
  // corosync's descriptor (-1 when not connected).
  int pollFd() const override;
  int dispatchPending() override;

  // A factory for group-services controllers: a connected bus per group, or
  // null when corosync is not running.
  static std::function<std::unique_ptr<GSBus>(const std::string& groupName)> factory();

  struct Event;

 private:
  int connectLocked() QN_REQUIRES(mu_);
  void closeLocked() QN_REQUIRES(mu_);
  // Called from corosync's call-backs inside cpg_dispatch, which runs with
  // mu_ held by the dispatch thread.
  void collect(Event&& e) QN_NO_THREAD_SAFETY_ANALYSIS;

  friend struct GSCorosyncBusCallbacks;

  mutable qn::Mutex mu_;
  std::uint64_t handle_ QN_GUARDED_BY(mu_) = 0;
  bool connected_ QN_GUARDED_BY(mu_) = false;
  bool joined_ QN_GUARDED_BY(mu_) = false;
  int fd_ QN_GUARDED_BY(mu_) = -1;
  std::string group_ QN_GUARDED_BY(mu_);
  GSBusListener* listener_ QN_GUARDED_BY(mu_) = nullptr;
  GSBusAddress self_ QN_GUARDED_BY(mu_);
  std::vector<Event> pending_ QN_GUARDED_BY(mu_);
  const int wakeFd_;
  std::atomic<bool> quit_{false};
};

}  // namespace moxa_gscl

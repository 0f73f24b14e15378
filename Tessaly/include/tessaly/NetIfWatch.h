// The interface watch of the service address class: while at least one
// local address is monitored, the operation "NetIfCheck" runs every 5
// seconds on a scheduler, re-reads the interface list and, when the list
// changed since the last check (or the check is forced), hands the new list
// to the visitor, which sets the state of every local resource.
//
// One chain only: scheduling the next check first removes a pending one,
// so a forced check and a started watch never run two chains side by side.
// The force flag is atomic and taken by exchange, so a set made while a
// check runs applies to the next one and is never lost.
//
// Ownership: the visitor and the list reader are the owner's; the watch
// keeps the previous list. The scheduler must outlive the watch.
// Thread safety: every member may be called from any thread; the visitor
// runs under the watch's lock (it must not call back into the watch). The
// destructor removes the pending check and waits for a running one.
#pragma once

#include <atomic>
#include <functional>

#include <moxa_rmf/RMSchedule.h>
#include <qn/mutex.h>
#include <qn/thread_annotations.h>

#include "tessaly/AddressValues.h"

namespace tessaly {

class NetIfWatch {
 public:
  // Called with each changed (or forced) list; may throw, which keeps the
  // previous list for the next comparison.
  using Visit = std::function<void(const ifs_info_array* list)>;
  // Reads the node's list; null when it cannot be read.
  using ReadList = std::function<IfsList()>;

  static constexpr std::uint32_t kPeriodSeconds = 5;
  static constexpr char kOperationName[] = "NetIfCheck";

  // `read` defaults to the node's list with the class's options.
  NetIfWatch(moxa_rmf2v::RMSchedule* scheduler, Visit visit, ReadList read = {});
  ~NetIfWatch();
  NetIfWatch(const NetIfWatch&) = delete;
  NetIfWatch& operator=(const NetIfWatch&) = delete;

  // One more monitored address; the first schedules a check 5 s away.
  void startMonitoringNetIf();
  // One less (never below 0); at 0 the pending check is removed and the
  // previous list forgotten.
  void stopMonitoringNetIf();
  // A check at once, when anything is monitored.
  void refreshMonitoring(bool force);
  // One check; without `force` and with nothing monitored it does nothing.
  void doNetIfCheck(bool force);

  void setForceOpStateUpdate(bool on) { force_.store(on); }
  bool getForceOpStateUpdate() const { return force_.load(); }
  int monCount() const;

 private:
  static void stubDoNetIfCheck(void* arg);
  void checkLocked(bool force) QN_REQUIRES(mu_);
  void scheduleNextLocked() QN_REQUIRES(mu_);

  moxa_rmf2v::RMSchedule* const scheduler_;
  const Visit visit_;
  const ReadList read_;
  mutable qn::Mutex mu_;
  int itsMonCount QN_GUARDED_BY(mu_) = 0;
  moxa_rmf2v::RMOperationHandle pItsMonitorOp QN_GUARDED_BY(mu_) = nullptr;
  IfsList pItsPrevNetIf QN_GUARDED_BY(mu_);
  bool stopped_ QN_GUARDED_BY(mu_) = false;
  std::atomic<bool> force_{false};
};

}  // namespace tessaly

#include "tessaly/NetIfWatch.h"

#include <ctime>
#include <exception>

namespace tessaly {

namespace net_if_watch_detail {

IfsList readNodeList() {
  ifs_info_array* raw = nullptr;
  (void)cu_ifs_getaddrs_2(&raw, kServiceIpIfsOptions);  // a list with an error code is used
  return IfsList(raw);
}

}  // namespace net_if_watch_detail

NetIfWatch::NetIfWatch(moxa_rmf2v::RMSchedule* scheduler, Visit visit, ReadList read)
    : scheduler_(scheduler),
      visit_(std::move(visit)),
      read_(read ? std::move(read) : ReadList(net_if_watch_detail::readNodeList)) {}

NetIfWatch::~NetIfWatch() {
  moxa_rmf2v::RMOperationHandle op = nullptr;
  {
    qn::MutexLock hold(mu_);
    stopped_ = true;
    op = pItsMonitorOp;
    pItsMonitorOp = nullptr;
  }
  // Not under the lock: a running check needs it to end.
  if (op != nullptr) (void)scheduler_->removeOperationWait(op);
}

void NetIfWatch::startMonitoringNetIf() {
  qn::MutexLock hold(mu_);
  if (++itsMonCount == 1) scheduleNextLocked();
}

void NetIfWatch::stopMonitoringNetIf() {
  qn::MutexLock hold(mu_);
  if (--itsMonCount < 0) itsMonCount = 0;
  if (itsMonCount == 0) {
    if (pItsMonitorOp != nullptr) (void)scheduler_->removeOperation(pItsMonitorOp);
    pItsMonitorOp = nullptr;
    pItsPrevNetIf.reset();
  }
}

void NetIfWatch::refreshMonitoring(bool force) {
  qn::MutexLock hold(mu_);
  if (itsMonCount <= 0) return;
  checkLocked(force);
}

void NetIfWatch::doNetIfCheck(bool force) {
  qn::MutexLock hold(mu_);
  checkLocked(force);
}

int NetIfWatch::monCount() const {
  qn::MutexLock hold(mu_);
  return itsMonCount;
}

void NetIfWatch::stubDoNetIfCheck(void* arg) {
  auto* self = static_cast<NetIfWatch*>(arg);
  self->doNetIfCheck(self->force_.exchange(false));
}

void NetIfWatch::checkLocked(bool force) {
  if (!force && itsMonCount == 0) return;
  IfsList list = read_();
  if (list) {
    bool changed = force || !pItsPrevNetIf || cu_ifs_compare_2(list.get(), pItsPrevNetIf.get(), 0) != 0;
    if (changed) {
      try {
        visit_(list.get());
        pItsPrevNetIf = std::move(list);
      } catch (const std::exception&) {
        // A removal failed: this list is dropped, the next check compares
        // with the previous one and visits again.
      }
    }
  }
  scheduleNextLocked();
}

void NetIfWatch::scheduleNextLocked() {
  if (stopped_) return;
  // One chain: a pending check is replaced, never doubled.
  if (pItsMonitorOp != nullptr) (void)scheduler_->removeOperation(pItsMonitorOp);
  timespec due{};
  ::RMGetFutureTime(&due, kPeriodSeconds, 0);
  pItsMonitorOp = scheduler_->addOperation(kOperationName, &NetIfWatch::stubDoNetIfCheck, this, due);
}

}  // namespace tessaly

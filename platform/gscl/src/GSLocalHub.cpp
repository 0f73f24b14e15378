/*
 * Implements a message bus inside one process, with groups, membership changes, and simulated
 * process deaths and network splits. Joining, leaving, sending and the kill, cut and heal calls
 * all push events into the inboxes of the buses concerned. One hub mutex covers those pushes, so
 * members on the same side queue the same messages in the same order. Each bus then delivers its
 * inbox to its listener from dispatch(), which blocks, or from dispatchPending(), which is driven
 * by a poll descriptor.
 */
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <set>

#include "moxa_gscl/GSLocalBus.h"
#include "qn/mutex.h"

namespace moxa_gscl {

namespace {

struct Event {
  bool config = false;
  GSBusAddress from;
  std::vector<std::uint8_t> data;
  std::vector<GSBusAddress> members, joined;
  std::vector<GSBusLeaver> left;
};

}  // namespace

class LocalBus;

// Each bus holds a shared pointer to this state, so it can outlive the GSLocalHub. m guards the
// buses' own changing fields too, such as inbox_ and dead_, not just the maps here.
struct GSLocalHub::Impl {
  qn::Mutex m;
  std::atomic<bool> polled{false};
  std::map<std::string, std::vector<LocalBus*>> groups QN_GUARDED_BY(m);
  std::set<GSBusAddress> killed QN_GUARDED_BY(m);
  // Nodes cut off from the others: each is a side of its own.
  std::set<std::uint32_t> cut QN_GUARDED_BY(m);

  // Buses hear each other only when their sides are equal. With nodes 1, 2 and 3 and only 2 cut,
  // node 2 is on side 2 while 1 and 3 share side 0.
  std::uint32_t sideOf(const GSBusAddress& a) QN_REQUIRES(m) { return cut.count(a.nodeId) ? a.nodeId : 0; }
  // A configuration for the members of `group` on `side`.
  void configChange(const std::string& group, std::uint32_t side, const std::vector<GSBusAddress>& joined,
                    const std::vector<GSBusLeaver>& left) QN_REQUIRES(m);
  void removeMember(LocalBus* b, GSBusLeaveReason why) QN_REQUIRES(m);
};

class LocalBus final : public GSBus {
 public:
  LocalBus(std::shared_ptr<GSLocalHub::Impl> hub, GSBusAddress self, bool polled)
      : hub_(std::move(hub)), self_(self), efd_(polled ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1) {}
  // The hub's groups hold raw pointers, so the bus has to leave its group before it goes.
  ~LocalBus() override {
    leave();
    if (efd_ >= 0) ::close(efd_);
  }

  int join(const std::string& groupName, GSBusListener* listener) override {
    if (groupName.empty() || groupName.size() > 127 || !listener) return GS_BUS_UNAVAILABLE;
    qn::MutexLock lk(hub_->m);
    if (dead_ || hub_->killed.count(self_)) return GS_BUS_UNAVAILABLE;
    if (joined_) return GS_BUS_ALREADY;
    for (auto* b : hub_->groups[groupName])
      if (b->self_ == self_) return GS_BUS_ALREADY;
    group_ = groupName;
    listener_ = listener;
    joined_ = true;
    hub_->groups[group_].push_back(this);
    // The joiner is already in the list, so its own inbox gets this configuration too.
    hub_->configChange(group_, hub_->sideOf(self_), {self_}, {});
    return GS_BUS_OK;
  }

  int leave() override {
    qn::MutexLock lk(hub_->m);
    if (!joined_) return GS_BUS_NOT_JOINED;
    hub_->removeMember(this, GSBusLeaveReason::Left);
    return GS_BUS_OK;
  }

  int multicast(const void* data, std::size_t length) override {
    if (length > kGSBusMaxMessage) return GS_BUS_TOO_LARGE;
    qn::MutexLock lk(hub_->m);
    if (dead_) return GS_BUS_UNAVAILABLE;
    if (!joined_) return GS_BUS_NOT_JOINED;
    const auto* p = static_cast<const std::uint8_t*>(data);
    const std::uint32_t side = hub_->sideOf(self_);
    // The sender is in this list as well and receives its own message in sequence with everybody
    // else's.
    for (auto* b : hub_->groups[group_]) {
      if (hub_->sideOf(b->self_) != side) continue;
      Event e;
      e.from = self_;
      e.data.assign(p, p + length);
      b->push(std::move(e));
    }
    return GS_BUS_OK;
  }

  GSBusAddress self() const override { return self_; }

  int dispatch() override {
    qn::MutexLock lk(hub_->m);
    for (;;) {
      // Checked before the inbox, so events still queued at quit() are not delivered by
      // dispatch(). quit_ is not reset, so a later call returns at once.
      if (quit_) return GS_BUS_QUIT;
      if (dead_) return GS_BUS_UNAVAILABLE;
      if (inbox_.empty()) {
        lk.wait(cv_);
        continue;
      }
      deliverFront();
    }
  }

  void quit() override {
    qn::MutexLock lk(hub_->m);
    quit_ = true;
    cv_.notify_all();
  }

  int pollFd() const override { return efd_; }

  int dispatchPending() override {
    if (efd_ < 0) return GS_BUS_UNAVAILABLE;
    // The counter is reset before the inbox is drained. An event pushed after the read makes the
    // descriptor readable again; in the other order its signal could be wiped while the event
    // stayed queued. A wakeup that finds an empty inbox just returns GS_BUS_OK.
    std::uint64_t v = 0;
    (void)!::read(efd_, &v, sizeof v);
    qn::MutexLock lk(hub_->m);
    for (;;) {
      if (dead_) return GS_BUS_UNAVAILABLE;
      if (inbox_.empty()) return GS_BUS_OK;
      deliverFront();
    }
  }

  // Takes the first event of the inbox to the listener, without the hub's
  // lock (held before and after).
  void deliverFront() QN_REQUIRES(hub_->m) {
    // The event and the listener are taken out under the lock, because other threads may push to
    // or clear the inbox during the callback. Unlocked, the listener can call multicast() or
    // leave() on this bus.
    Event e = std::move(inbox_.front());
    inbox_.pop_front();
    GSBusListener* l = listener_;
    hub_->m.unlock();
    if (e.config)
      l->busConfiguration(e.members, e.joined, e.left);
    else
      l->busDeliver(e.from, e.data.data(), e.data.size());
    hub_->m.lock();
  }

  // Both with the hub's lock held.
  void push(Event e) {
    inbox_.push_back(std::move(e));
    signal();
  }
  void kill() {
    dead_ = true;
    inbox_.clear();
    signal();
  }
  void signal() {
    cv_.notify_all();
    if (efd_ >= 0) {
      const std::uint64_t one = 1;
      (void)!::write(efd_, &one, sizeof one);
    }
  }

  std::shared_ptr<GSLocalHub::Impl> hub_;
  const GSBusAddress self_;
  std::string group_;
  GSBusListener* listener_ = nullptr;
  bool joined_ = false;
  bool quit_ = false;
  bool dead_ = false;
  std::deque<Event> inbox_;
  std::condition_variable cv_;
  // Polled buses: readable while the inbox holds events (or the bus died).
  const int efd_;
};

void GSLocalHub::Impl::configChange(const std::string& group, std::uint32_t side,
                                    const std::vector<GSBusAddress>& joined,
                                    const std::vector<GSBusLeaver>& left) {
  auto& list = groups[group];
  std::vector<GSBusAddress> members;
  for (auto* b : list)
    if (sideOf(b->self_) == side) members.push_back(b->self_);
  for (auto* b : list) {
    if (sideOf(b->self_) != side) continue;
    Event e;
    e.config = true;
    e.members = members;
    e.joined = joined;
    e.left = left;
    b->push(std::move(e));
  }
}

// The bus is erased before configChange(), so the remaining members see a list without it and it
// gets no event about its own departure.
void GSLocalHub::Impl::removeMember(LocalBus* b, GSBusLeaveReason why) {
  auto& list = groups[b->group_];
  list.erase(std::remove(list.begin(), list.end(), b), list.end());
  b->joined_ = false;
  configChange(b->group_, sideOf(b->self_), {}, {GSBusLeaver{b->self_, why}});
}

GSLocalHub::GSLocalHub() : impl_(std::make_shared<Impl>()) {}
GSLocalHub::~GSLocalHub() = default;

std::unique_ptr<GSBus> GSLocalHub::createBus(std::uint32_t nodeId, std::uint32_t pid) {
  return std::make_unique<LocalBus>(impl_, GSBusAddress{nodeId, pid}, impl_->polled.load());
}

void GSLocalHub::setPolled(bool polled) { impl_->polled.store(polled); }

GSBusFactory GSLocalHub::factory(std::uint32_t nodeId, std::uint32_t pid) {
  // The factory does not keep the hub alive: once the hub and its buses are gone it returns null.
  std::weak_ptr<Impl> weak = impl_;
  return [weak, nodeId, pid](const std::string&) -> std::unique_ptr<GSBus> {
    auto hub = weak.lock();
    if (!hub) return nullptr;
    return std::make_unique<LocalBus>(hub, GSBusAddress{nodeId, pid}, hub->polled.load());
  };
}

void GSLocalHub::kill(std::uint32_t nodeId, std::uint32_t pid) {
  GSBusAddress a{nodeId, pid};
  qn::MutexLock lk(impl_->m);
  impl_->killed.insert(a);
  for (auto& [name, list] : impl_->groups) {
    // Collected first because removeMember() erases from the list being walked.
    std::vector<LocalBus*> victims;
    for (auto* b : list)
      if (b->self_ == a) victims.push_back(b);
    for (auto* b : victims) {
      b->kill();
      impl_->removeMember(b, GSBusLeaveReason::Failed);
    }
  }
}

void GSLocalHub::cut(std::uint32_t nodeId) {
  qn::MutexLock lk(impl_->m);
  // The node enters cut before configChange(), which sorts members by sideOf(). With nodes 1, 2
  // and 3, cutting 2 tells 1 and 3 that 2 failed, and tells 2 that 1 and 3 failed. A group with
  // members on one side only sees no change and gets no event.
  if (!impl_->cut.insert(nodeId).second) return;
  for (auto& [name, list] : impl_->groups) {
    std::vector<GSBusLeaver> away, rest;
    for (auto* b : list)
      (b->self_.nodeId == nodeId ? away : rest).push_back(GSBusLeaver{b->self_, GSBusLeaveReason::Failed});
    if (away.empty() || rest.empty()) continue;
    impl_->configChange(name, 0, {}, away);
    impl_->configChange(name, nodeId, {}, rest);
  }
}

void GSLocalHub::heal(std::uint32_t nodeId) {
  qn::MutexLock lk(impl_->m);
  if (!impl_->cut.count(nodeId)) return;
  for (auto& [name, list] : impl_->groups) {
    std::vector<GSBusAddress> away, rest, all;
    for (auto* b : list) {
      (b->self_.nodeId == nodeId ? away : rest).push_back(b->self_);
      all.push_back(b->self_);
    }
    for (auto* b : list) {
      Event e;
      e.config = true;
      e.members = all;
      // Each side is told that the other joined: with nodes 1 and 2 and 2 cut, node 1 sees 2 join
      // and node 2 sees 1 join.
      e.joined = b->self_.nodeId == nodeId ? rest : away;
      if (!e.joined.empty()) b->push(std::move(e));
    }
  }
  impl_->cut.erase(nodeId);
}

// Only lets the address join again. A bus that was killed while joined keeps dead_ set, so the
// process needs a new one.
void GSLocalHub::revive(std::uint32_t nodeId, std::uint32_t pid) {
  qn::MutexLock lk(impl_->m);
  impl_->killed.erase(GSBusAddress{nodeId, pid});
}

}  // namespace moxa_gscl

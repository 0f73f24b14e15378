/*
 * Tracks which nodes are present on the host membership bus group and reports changes to the
 * subscribers. One thread runs dispatch(), whose callbacks bring configurations (the addresses on
 * the bus) and hellos (the node number behind an address). recompute() combines the two into
 * nodes_ and hands a whole view, or the differences, to the controller's post(), which runs the
 * subscriber callbacks. When the bus fails the view is dropped and the same thread builds a new
 * bus. m_ is shared by the bus callbacks, the hello timer and the public calls.
 */
#include "GSHostMembership.h"

#include <algorithm>
#include <chrono>

#include "GSControllerImpl.h"
#include "GSWire.h"
#include "qn/clock.h"

namespace moxa_gscl_V1 {

namespace {
// The subscriber engine whose callback this thread is running, if any.
thread_local const GSSubscriberEngine* inCallback = nullptr;
}  // namespace

void GSSubscriberEngine::post(GSControllerImpl* c, std::uint32_t type, std::vector<std::uint32_t> members) {
  std::weak_ptr<GSSubscriberEngine> weak = weak_from_this();
  c->post(this, [weak, type, members = std::move(members)] {
    auto self = weak.lock();
    if (!self) return;
    GSSubscriber* s = nullptr;
    {
      // sub_ is read and the callback counted under one lock, so detach() either finds running_
      // raised or has already cleared sub_ and the callback is skipped. The lock is released
      // before subscribeCb(), which may unsubscribe and so lock m_ again.
      qn::MutexLock lk(self->m_);
      s = self->sub_;
      if (s == nullptr) return;
      ++self->running_;
    }
    inCallback = self.get();
    s->subscribeCb(type, members);
    inCallback = nullptr;
    // self still holds the engine here, even if the callback unsubscribed and the subscriber
    // dropped its own pointer.
    qn::MutexLock lk(self->m_);
    if (--self->running_ == 0) self->idle_.notify_all();
  });
}

void GSSubscriberEngine::detach() {
  qn::MutexLock lk(m_);
  sub_ = nullptr;
  // A subscriber that unsubscribes from its own callback waits for the others only.
  const int own = inCallback == this ? 1 : 0;
  lk.wait(idle_, [&]() QN_NO_THREAD_SAFETY_ANALYSIS { return running_ <= own; });
}

GSHostMembership::GSHostMembership(GSControllerImpl* controller, std::uint32_t nodeNumber)
    : controller_(controller), nodeNumber_(nodeNumber) {}

GSHostMembership::~GSHostMembership() { stop(); }

namespace {
// How often a follower whose bus failed tries to make a new one, and how
// soon a refused hello goes out again.
constexpr auto kHostsReconnectPause = std::chrono::seconds(1);
constexpr auto kHostsHelloResend = std::chrono::seconds(1);
}  // namespace

bool GSHostMembership::start(std::unique_ptr<moxa_gscl::GSBus> bus) {
  if (!bus) return false;
  // Configurations wait for dispatch(), so joining before the thread starts loses none. A failed
  // join leaves bus_ null, and stop() then returns at once.
  if (bus->join(kGSHostMembershipGroup, this) != moxa_gscl::GS_BUS_OK) return false;
  {
    qn::MutexLock lk(m_);
    bus_ = std::move(bus);
  }
  thread_ = std::thread([this] { loop(); });
  return true;
}

void GSHostMembership::loop() {
  for (;;) {
    moxa_gscl::GSBus* bus = nullptr;
    {
      qn::MutexLock lk(m_);
      // The raw pointer outlives the lock because, once started, only this thread replaces bus_.
      // dispatch() has to run unlocked: its callbacks take m_, and so does stop() to quit the bus.
      bus = bus_.get();
    }
    if (bus->dispatch() == moxa_gscl::GS_BUS_QUIT) return;
    {
      qn::MutexLock lk(m_);
      if (stopping_) return;
      // What the lost bus showed is gone with it.
      config_.clear();
      known_.clear();
      complete_ = false;
      nodes_.clear();
      if (helloTimer_ != 0) controller_->cancelTimer(helloTimer_);
      // hello() returns at once while helloTimer_ is set, so a stale id would keep this node
      // silent on the new bus.
      helloTimer_ = 0;
      postAll(HA_GS_SUBSCRIPTION_GS_HAS_DIED, {});
    }
    std::unique_ptr<moxa_gscl::GSBus> fresh;
    for (;;) {
      {
        qn::MutexLock lk(m_);
        lk.waitUntil(wake_, qn::clock().now() + kHostsReconnectPause,
                     [&]() QN_NO_THREAD_SAFETY_ANALYSIS { return stopping_; });
        if (stopping_) return;
      }
      // Made without the lock: connecting may take a while, and its first
      // configuration comes only from dispatch() on this thread.
      fresh = controller_->makeBus(kGSHostMembershipGroup);
      if (fresh && fresh->join(kGSHostMembershipGroup, this) == moxa_gscl::GS_BUS_OK) break;
      fresh.reset();
    }
    // Declared before lk, so the old bus is destroyed after m_ is released.
    std::unique_ptr<moxa_gscl::GSBus> old;
    qn::MutexLock lk(m_);
    // stop() sets stopping_ and quits bus_ under this same lock. It therefore either quits the new
    // bus or is noticed here, and no unquit bus is left for thread_.join() to wait on.
    if (stopping_) return;  // `fresh` goes; nobody else saw it
    old = std::move(bus_);
    bus_ = std::move(fresh);
  }
}

void GSHostMembership::stop() {
  {
    qn::MutexLock lk(m_);
    if (!bus_) return;
    stopping_ = true;
    bus_->quit();
    if (helloTimer_ != 0) controller_->cancelTimer(helloTimer_);
    helloTimer_ = 0;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void GSHostMembership::hello() {
  if (helloTimer_ != 0 || !bus_) return;
  auto b = moxa_gscl::wire::encode(moxa_gscl::wire::Hello{nodeNumber_});
  if (bus_->multicast(b.data(), b.size()) != moxa_gscl::GS_BUS_AGAIN) return;
  // Unheard, the others would never hold a whole view again.
  std::weak_ptr<GSHostMembership> weak = weak_from_this();
  helloTimer_ = controller_->addTimer(qn::clock().now() + kHostsHelloResend, [weak] {
    if (auto self = weak.lock()) self->helloDue();
  });
}

void GSHostMembership::helloDue() {
  qn::MutexLock lk(m_);
  helloTimer_ = 0;
  if (!stopping_) hello();
}

void GSHostMembership::add(const std::shared_ptr<GSSubscriberEngine>& s) {
  qn::MutexLock lk(m_);
  subs_.push_back(s);
  // Registering and sending the current view share one lock, so no delta falls between them.
  // Before the view is complete nothing is sent; the subscriber gets it from recompute() with the
  // others.
  if (complete_)
    s->post(controller_, HA_GS_SUBSCRIPTION_MEMBERSHIP,
            std::vector<std::uint32_t>(nodes_.begin(), nodes_.end()));
}

void GSHostMembership::remove(const GSSubscriberEngine* s) {
  qn::MutexLock lk(m_);
  subs_.erase(std::remove_if(subs_.begin(), subs_.end(),
                             [&](const std::weak_ptr<GSSubscriberEngine>& w) {
                               auto p = w.lock();
                               return !p || p.get() == s;
                             }),
              subs_.end());
}

void GSHostMembership::busConfiguration(const std::vector<moxa_gscl::GSBusAddress>& members,
                                        const std::vector<moxa_gscl::GSBusAddress>& joined,
                                        const std::vector<moxa_gscl::GSBusLeaver>& left) {
  qn::MutexLock lk(m_);
  config_ = members;
  for (const auto& l : left) known_.erase(l.address);
  // Newcomers have not heard earlier hellos, so a join makes this node announce itself again.
  if (!joined.empty()) hello();
  recompute();
}

void GSHostMembership::busDeliver(const moxa_gscl::GSBusAddress& from, const void* data, std::size_t length) {
  moxa_gscl::wire::Hello h;
  if (!moxa_gscl::wire::decode(data, length, &h) || h.nodeNumber >= kGSServicesProviderId) return;
  qn::MutexLock lk(m_);
  if (std::find(config_.begin(), config_.end(), from) == config_.end()) return;
  known_[from] = h.nodeNumber;
  recompute();
}

void GSHostMembership::admissionChanged() {
  qn::MutexLock lk(m_);
  recompute();
}

// Until complete_ is set, one address without a known number holds back the view; afterwards such
// an address is merely absent until its hello. Numbers form a set, so a node with two processes
// stays present when one leaves. Example: nodes_ {1,3} and now {1,2} post a leave of 3, then a
// join of 2.
void GSHostMembership::recompute() {
  std::set<std::uint32_t> now;
  bool all = true;
  // A node this node's moxad has not authenticated as the domain's is not
  // present for the domain, whatever its processes announce.
  const auto admitted = controller_->admitted();
  for (const auto& a : config_) {
    auto it = known_.find(a);
    if (it == known_.end())
      all = false;
    else if (!admitted || std::binary_search(admitted->begin(), admitted->end(), a.nodeId))
      now.insert(it->second);
  }
  if (!complete_) {
    if (!all) return;
    complete_ = true;
    nodes_ = now;
    postAll(HA_GS_SUBSCRIPTION_MEMBERSHIP, std::vector<std::uint32_t>(now.begin(), now.end()));
    return;
  }
  std::vector<std::uint32_t> joins, leaves;
  for (auto n : now)
    if (!nodes_.count(n)) joins.push_back(n);
  for (auto n : nodes_)
    if (!now.count(n)) leaves.push_back(n);
  nodes_ = now;
  if (!leaves.empty()) postAll(HA_GS_SUBSCRIPTION_DELTA_LEAVE, leaves);
  if (!joins.empty()) postAll(HA_GS_SUBSCRIPTION_DELTA_JOIN, joins);
}

void GSHostMembership::postAll(std::uint32_t type, const std::vector<std::uint32_t>& nodes) {
  for (const auto& w : subs_)
    if (auto s = w.lock()) s->post(controller_, type, nodes);
}

}  // namespace moxa_gscl_V1

#include "GSHostMembership.h"

#include <algorithm>

#include "GSControllerImpl.h"
#include "GSWire.h"

namespace moxa_gscl_V1 {

void GSSubscriberEngine::post(GSControllerImpl* c, std::uint32_t type, std::vector<std::uint32_t> members) {
  std::weak_ptr<GSSubscriberEngine> weak = weak_from_this();
  c->post(this, [weak, type, members = std::move(members)] {
    auto self = weak.lock();
    if (!self) return;
    GSSubscriber* s = nullptr;
    {
      qn::MutexLock lk(self->m_);
      s = self->sub_;
    }
    if (s) s->subscribeCb(type, members);
  });
}

GSHostMembership::GSHostMembership(GSControllerImpl* controller, std::uint32_t nodeNumber)
    : controller_(controller), nodeNumber_(nodeNumber) {}

GSHostMembership::~GSHostMembership() { stop(); }

bool GSHostMembership::start(std::unique_ptr<moxa_gscl::GSBus> bus) {
  if (!bus) return false;
  bus_ = std::move(bus);
  if (bus_->join(kGSHostMembershipGroup, this) != moxa_gscl::GS_BUS_OK) {
    bus_.reset();
    return false;
  }
  thread_ = std::thread([this] {
    int rc = bus_->dispatch();
    if (rc != moxa_gscl::GS_BUS_QUIT) {
      qn::MutexLock lk(m_);
      postAll(HA_GS_SUBSCRIPTION_GS_HAS_DIED, {});
    }
  });
  return true;
}

void GSHostMembership::stop() {
  if (!bus_) return;
  bus_->quit();
  if (thread_.joinable()) thread_.join();
}

void GSHostMembership::add(const std::shared_ptr<GSSubscriberEngine>& s) {
  qn::MutexLock lk(m_);
  subs_.push_back(s);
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
  if (!joined.empty()) {
    auto b = moxa_gscl::wire::encode(moxa_gscl::wire::Hello{nodeNumber_});
    bus_->multicast(b.data(), b.size());
  }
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

void GSHostMembership::recompute() {
  std::set<std::uint32_t> now;
  bool all = true;
  for (const auto& a : config_) {
    auto it = known_.find(a);
    if (it == known_.end())
      all = false;
    else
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

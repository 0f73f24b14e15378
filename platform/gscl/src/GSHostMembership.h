// "HostMembership": every initialised controller is on the bus group of that
// name and announces its node number (wire::Hello) whenever members join, so
// every member learns the node number of every other. A node is present
// while any process announcing its number is on the bus.
//
// Transport loss: when the bus fails (corosync stopped or restarted) the
// subscribers hear HA_GS_SUBSCRIPTION_GS_HAS_DIED, the view is dropped, and
// the follower's thread makes a new bus every kHostsReconnectPause (qn::clock())
// until one joins; the subscribers then get a whole view again
// (HA_GS_SUBSCRIPTION_MEMBERSHIP) once every member announced itself, as
// at the start. A hello the bus refuses for a moment is sent again.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "moxa_gscl/GSBus.h"
#include "moxa_gscl/GSSubscriber.h"
#include "qn/mutex.h"

namespace moxa_gscl_V1 {

struct GSControllerImpl;

class GSSubscriberEngine : public std::enable_shared_from_this<GSSubscriberEngine> {
 public:
  explicit GSSubscriberEngine(GSSubscriber* s) : sub_(s) {}
  void post(GSControllerImpl* c, std::uint32_t type, std::vector<std::uint32_t> members);
  // After detach() returns no callback reaches the subscriber and none is
  // still running in it, so its owner may destroy it; called from inside a
  // callback it does not wait for that callback itself.
  void detach();

 private:
  qn::Mutex m_;
  std::condition_variable idle_;
  GSSubscriber* sub_ QN_GUARDED_BY(m_);
  int running_ QN_GUARDED_BY(m_) = 0;
};

class GSHostMembership : public moxa_gscl::GSBusListener,
                         public std::enable_shared_from_this<GSHostMembership> {
 public:
  GSHostMembership(GSControllerImpl* controller, std::uint32_t nodeNumber);
  ~GSHostMembership() override;
  // Joins the bus; false when it cannot. Made by std::make_shared.
  bool start(std::unique_ptr<moxa_gscl::GSBus> bus);
  void stop();
  void add(const std::shared_ptr<GSSubscriberEngine>& s);
  void remove(const GSSubscriberEngine* s);

  void busDeliver(const moxa_gscl::GSBusAddress& from, const void* data, std::size_t length) override;
  void busConfiguration(const std::vector<moxa_gscl::GSBusAddress>& members,
                        const std::vector<moxa_gscl::GSBusAddress>& joined,
                        const std::vector<moxa_gscl::GSBusLeaver>& left) override;
  // The controller's admitted nodes changed: a node they leave out is not
  // present (its processes are no members of the domain's groups either).
  void admissionChanged();

 private:
  void loop();
  // Announces this node; refused for a moment, again on a timer.
  void hello() QN_REQUIRES(m_);
  void helloDue();
  void recompute() QN_REQUIRES(m_);
  void postAll(std::uint32_t type, const std::vector<std::uint32_t>& nodes) QN_REQUIRES(m_);

  GSControllerImpl* const controller_;
  const std::uint32_t nodeNumber_;
  qn::Mutex m_;
  // Replaced (under m_) only by the follower's thread, after a failure.
  std::unique_ptr<moxa_gscl::GSBus> bus_ QN_GUARDED_BY(m_);
  std::thread thread_;
  bool stopping_ QN_GUARDED_BY(m_) = false;
  std::condition_variable wake_;
  std::uint64_t helloTimer_ QN_GUARDED_BY(m_) = 0;
  std::vector<moxa_gscl::GSBusAddress> config_ QN_GUARDED_BY(m_);
  std::map<moxa_gscl::GSBusAddress, std::uint32_t> known_ QN_GUARDED_BY(m_);
  bool complete_ QN_GUARDED_BY(m_) = false;
  std::set<std::uint32_t> nodes_ QN_GUARDED_BY(m_);
  std::vector<std::weak_ptr<GSSubscriberEngine>> subs_ QN_GUARDED_BY(m_);
};

}  // namespace moxa_gscl_V1

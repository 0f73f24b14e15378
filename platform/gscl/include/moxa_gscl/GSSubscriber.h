// GSSubscriber: follows the membership of a group without being a member.
//
// The group "HostMembership" (kGSHostMembershipGroup) is the nodes whose
// controllers are connected: every initialised controller is in it with its
// node number; a node is present while any process of it is.
//
// subscribeCb gets HA_GS_SUBSCRIPTION_MEMBERSHIP with every member once the
// subscription is complete, then HA_GS_SUBSCRIPTION_DELTA_JOIN and
// HA_GS_SUBSCRIPTION_DELTA_LEAVE with the members that changed;
// `members` lists provider ids (node numbers for "HostMembership").
// HA_GS_SUBSCRIPTION_GS_HAS_DIED when the controller's transport failed.
//
// Threads: as GSProvider; call-backs run on the controller's dispatch
// threads, one at a time for this subscriber.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "moxa_gscl/GSTypes.h"

namespace moxa_gscl_V1 {

inline constexpr const char* kGSHostMembershipGroup = "HostMembership";

class GSController;
class GSSubscriberEngine;

class GSSubscriber {
 public:
  GSSubscriber(GSController* controller, const char* groupName);
  virtual ~GSSubscriber();
  GSSubscriber(const GSSubscriber&) = delete;
  GSSubscriber& operator=(const GSSubscriber&) = delete;

  // HA_GS_NO_INIT before the controller is initialised; HA_GS_EXISTS when
  // subscribed; HA_GS_NOT_SUPPORTED for a group other than "HostMembership".
  int subscribe();
  // Returns once no callback runs in this subscriber and none will. The base
  // destructor calls it too late for a derived class whose callbacks use its
  // own members: such a class calls it in its own destructor.
  int unsubscribe();

  virtual void delayedErrorCb(const GSNotification& n);
  // `type`: ha_gs_subscription_type_t bits.
  virtual void subscribeCb(std::uint32_t type, const std::vector<std::uint32_t>& members);

  const std::string& groupName() const { return groupName_; }
  GSController* getController() const { return controller_; }

 private:
  friend class GSSubscriberEngine;
  GSController* controller_;
  std::string groupName_;
  std::shared_ptr<GSSubscriberEngine> engine_;
};

}  // namespace moxa_gscl_V1

/*
 * Connects a subscriber to the controller's host membership, the one group accepted here.
 * subscribe() creates an engine and registers it; unsubscribe(), also run by the destructor,
 * undoes both and succeeds when nothing is subscribed.
 */
#include "moxa_gscl/GSSubscriber.h"

#include "GSControllerImpl.h"
#include "GSHostMembership.h"

namespace moxa_gscl_V1 {

GSSubscriber::GSSubscriber(GSController* controller, const char* groupName)
    : controller_(controller), groupName_(groupName ? groupName : "") {}

GSSubscriber::~GSSubscriber() { unsubscribe(); }

int GSSubscriber::subscribe() {
  if (!controller_ || !controller_->impl().initialised) return HA_GS_NO_INIT;
  if (groupName_ != kGSHostMembershipGroup) return HA_GS_NOT_SUPPORTED;
  if (engine_) return HA_GS_EXISTS;
  engine_ = std::make_shared<GSSubscriberEngine>(this);
  controller_->impl().hosts->add(engine_);
  return HA_GS_OK;
}

int GSSubscriber::unsubscribe() {
  if (!engine_) return HA_GS_OK;
  // Callbacks are stopped first; engine_ is reset last because remove() finds the entry by its
  // address.
  engine_->detach();
  if (controller_ && controller_->impl().hosts) controller_->impl().hosts->remove(engine_.get());
  engine_.reset();
  return HA_GS_OK;
}

void GSSubscriber::delayedErrorCb(const GSNotification&) {}
void GSSubscriber::subscribeCb(std::uint32_t, const std::vector<std::uint32_t>&) {}

}  // namespace moxa_gscl_V1

/*
 * Sets up this node's connection to group services and takes it down again. The constructor
 * initialises the controller, reads the size limits, starts the dispatch threads and then
 * subscribes to host membership, ending the daemon's run if a needed step fails. Quit undoes this
 * once, however often it is called, and the destructor relies on that.
 */
#include "morvane/peer/GSGroup.h"

#include "morvane/peer/GroupProvider.h"

#include "morvane/peer/PeerFatal.h"
#include "morvane/peer/ZENORSubscriber.h"
#include "morvane/shell/DaemonTrace.h"
#include "moxa_base/CTraceManager.h"
#include "qn/clock.h"

using namespace moxa_gscl_V1;

namespace {
constexpr std::uint32_t kTpConnect = 1720;
}

int GSGroup::Dispatch::dispatch(int flag) {
  const int rc = g_->controller_.dispatch(flag);
  // After Quit the threads are being stopped: no failure.
  if (rc == HA_GS_QUIT && g_->quitting_.load()) return 0;
  return rc;
}

const char* GSGroup::Dispatch::rcName(int rc) const { return moxa_gscl::gscl_rc_name(rc); }

GSGroup::GSGroup(const GroupConfig& config) : controller_(kGSClientValue) {
  controller_.setDeactivatePath(kDeactivateScript);
  GSResponsiveness resp;
  resp.kind = 1;
  resp.interval = 300;
  resp.responseTimeLimit = 180;
  controller_.setResponsiveness(resp);
  GSControllerConfig cc;
  cc.nodeNumber = config.nodeNumber;
  cc.busFactory = config.busFactory;
  cc.deactivate = config.deactivate;
  const int rc = controller_.initialise(cc);
  if (pTrace != nullptr)
    pTrace->recordString(kCatInfo, 1, kTpConnect, "group services initialise: %s",
                         moxa_gscl::gscl_rc_name(rc));
  if (rc != HA_GS_OK) {
    // Not reachable yet (corosync not running, or restarting): the daemon
    // ends to rejoin and moxad starts it again until they are back.
    if (judgeGsRc(rc) == GsRcAction::Rejoin)
      peerExitToRejoin(__LINE__, __FILE__, "group services cannot be reached");
    else
      peerExitNoRestart(__LINE__, __FILE__, "group services could not be initialised");
    // connected_ stays false here and no threads or subscriber are made, which is why later
    // methods test both for null.
    return;
  }
  connected_ = true;
  if (controller_.getLimits(&maxMsg_, &maxState_, &maxName_) != HA_GS_OK) {
    // Fallback limits for when the controller cannot report its own.
    maxMsg_ = 2048;
    maxState_ = 256;
    maxName_ = 32;
  }
  for (auto& t : threads_) t = std::make_unique<GsWKThread>(&dispatch_);
  subscriber_ = std::make_unique<ZENORSubscriber>(&controller_);
  // The first attempt is immediate and the pause falls between attempts, so there is none after
  // the last failure.
  for (int attempt = 1;; ++attempt) {
    if (subscriber_->subscribe() == HA_GS_OK) break;
    if (attempt >= kSubscribeAttempts) {
      peerFatal(11, __LINE__, __FILE__, "HostMembership subscription failed");
      break;
    }
    qn::clock().sleepFor(kSubscribePause);
  }
}

GSGroup::~GSGroup() { Quit(); }

void GSGroup::Quit() {
  // The flag is set before the controller quits, so that a dispatch thread that gets HA_GS_QUIT
  // reports 0. The exchange lets one caller through.
  if (quitting_.exchange(true)) return;
  controller_.quit();
  // Threads stop before the subscription ends, so none is dispatching into the subscriber by then.
  for (auto& t : threads_)
    if (t != nullptr) t->syncStop();
  if (subscriber_ != nullptr) subscriber_->unsubscribe();
}

void GSGroup::forgetNode(std::uint32_t nodeNum, const void* object) {
  if (subscriber_ != nullptr) subscriber_->forgetObject(nodeNum, object);
}

int GSGroup::registerNode(Node* node, std::uint32_t nodeNum) {
  auto* group = dynamic_cast<GSGroup*>(gpGroup);
  if (group == nullptr || group->subscriber_ == nullptr) return 0;
  const int state = group->subscriber_->nodeRegister(node, nodeNum, NO_STATE);
  // Reduces the subscriber's state to 1 for joined, 2 for left and 0 for unknown, the same 0 as
  // when there is no group yet.
  return state == JOIN_STATE ? 1 : state == LEAVE_STATE ? 2 : 0;
}

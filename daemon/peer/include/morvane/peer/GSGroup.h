// The daemon's connection to group services: the controller (with the
// deactivate script and the responsiveness check), its limits, the two
// dispatch threads and the subscriber of "HostMembership".
//
// Failures while connecting end the daemon: a controller that cannot be
// initialised without restart; a subscription that fails five times, five
// seconds apart, with exit code 1.
//
// Thread safety: every member may be called from any thread. Quit() (or
// the destructor) ends both dispatch threads and waits for them; destroy
// providers and the subscriber's users before.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "morvane/shell/Group.h"
#include "morvane/shell/MorvanePaths.h"
#include "morvane/shell/Threads.h"
#include "moxa_gscl/GSController.h"

class ZENORSubscriber;
class Node;

inline constexpr std::uint32_t kGSClientValue = 0x30018;
inline constexpr int kSubscribeAttempts = 5;
inline constexpr std::chrono::seconds kSubscribePause{5};

struct GroupConfig {
  std::uint32_t nodeNumber = 0;
  // Null: group services' default bus.
  moxa_gscl::GSBusFactory busFactory;
  moxa_gscl::GSDeactivateRunner deactivate;
};

class GSGroup : public Group {
 public:
  explicit GSGroup(const GroupConfig& config);
  ~GSGroup() override;

  int getMaxGSMsgSize() const override { return maxMsg_; }
  int getMaxGSStateSize() const override { return maxState_; }
  int getMaxGSGroupNameSize() const override { return maxName_; }
  void Quit() override;
  void forgetNode(std::uint32_t nodeNum, const void* object) override;

  // A node object stands for `nodeNum`: it takes that number's record in
  // the node membership of the process's group (gpGroup), which tells it
  // of later joins and leaves. The membership so far: 1 joined, 2 left,
  // 0 not known (the object-model's lookup, setNodeMembershipLookup).
  static int registerNode(Node* node, std::uint32_t nodeNum);

  moxa_gscl_V1::GSController& controller() { return controller_; }
  ZENORSubscriber* subscriber() { return subscriber_.get(); }
  bool connected() const { return connected_; }

 private:
  class Dispatch : public GsControllerDispatch {
   public:
    explicit Dispatch(GSGroup* g) : g_(g) {}
    int dispatch(int flag) override;
    const char* rcName(int rc) const override;

   private:
    GSGroup* g_;
  };

  int maxMsg_ = 2048;
  int maxState_ = 256;
  int maxName_ = 32;
  bool connected_ = false;
  std::atomic<bool> quitting_{false};
  moxa_gscl_V1::GSController controller_;
  Dispatch dispatch_{this};
  std::unique_ptr<GsWKThread> threads_[2];
  std::unique_ptr<ZENORSubscriber> subscriber_;
};

// The control class "Quor.ZENORControl" as the daemon serves it: the frame's
// class control point (reads, notification, monitoring) over the class's
// logic of the control room: its settings (changes through the update
// controller, the commit call-back every node runs, the start-up read),
// its actions, its replicated cleanup list and its cluster-state word.
//
// It is also the class's port to the rooms below (ControlClassPort): while
// it lives, a managed resource entered in the core takes its cleanup-list
// row, the timer worker writes cleanup lists the engine's drains prepared,
// the start-up load applies the stored settings, and the engine bridge and
// the peer protocol write the cluster-state word ("Automating").
//
// Ownership: one instance per process (pZENORControlRccp), owned by the
// framework's control point like every class control point. The core the
// logic runs on is the daemon's (ZenorControlCore) unless one is given.
// Thread safety: the framework's command threads, the commit thread, the
// engine queue thread (engineRows) and the timer worker call it
// concurrently; the logic guards its own state.
#pragma once

#include <memory>
#include <vector>

#include "morvane/control/ControlActions.h"
#include "morvane/control/ControlCleanupList.h"
#include "morvane/control/ControlCore.h"
#include "morvane/control/ControlResponse.h"
#include "morvane/control/ControlSettings.h"
#include "morvane/core/ControlClassPort.h"
#include "morvane/rsrc/RsrcRccp.h"

namespace morvane_rsrc {

class ZENORControlRccp : public RsrcRccp, public ControlClassPort {
 public:
  // `controlCore` null: the daemon's; `ctl` empty: the daemon's update
  // controller once it is made. Reads the stored OperationalFlags into the
  // core object, installs the port and, in the daemon, the engine
  // bridge's replication sink.
  ZENORControlRccp(moxa_rmf2v::RMRmcp* rmcp, RsrcCore* core, ControlCore* controlCore = nullptr,
                   UpdControllerSource ctl = {});
  ~ZENORControlRccp() override;

  // ---- overrides of the frame ----
  void setClassAttributeValues(moxa_rmf2v::RMAttributeIdResponse* response, const rm_attribute_value* values,
                               std::uint32_t count) override;
  void invokeClassAction(moxa_rmf2v::RMActionResponse* response, std::int32_t actionId,
                         const qn_structured_data* input) override;
  void reportDynAttributeValues(const rm_attribute_id_t* ids, std::uint32_t count,
                                moxa_rmf2v::RMAttributeValueResponse* response) override;
  void chgClassCommitted(const rm_attribute_value* values, std::uint32_t count,
                         const qn_structured_data* data) override;

  // ---- ControlClassPort ----
  void updateResourceReplicationState(ResBase* res) override;
  void saveStateReplication(void* array) override;
  void readClassAttr() override;
  void setClusterState(std::uint32_t value, int mode) override { settings_.setClusterState(value, mode); }
  void updateClusterStateBits(std::uint32_t mask, std::uint32_t bits) override {
    settings_.updateClusterStateBits(mask, bits);
  }
  std::uint32_t getClusterState() override { return settings_.getClusterState(); }

  // The replication rows of one engine drain (engine queue thread): merged
  // into the cleanup list; a changed list is written on the timer worker.
  void engineRows(const std::vector<StateReplication>& rows);

  ControlCleanupList& cleanupList() { return cleanup_; }
  ControlSettings& settings() { return settings_; }

 private:
  class Notifier : public ControlNotifier {
   public:
    explicit Notifier(ZENORControlRccp& rccp) : rccp_(rccp) {}
    bool notifying(std::uint32_t id) override;
    void notifyPersistent(const std::vector<std::uint32_t>& ids) override;
    bool monitoring(std::uint32_t id) override;
    void reportDynamic(const rm_attribute_value& value) override;

   private:
    ZENORControlRccp& rccp_;
  };

  std::unique_ptr<ControlCore> ownCore_;
  ControlCore& core_;
  Notifier notifier_;
  ControlCleanupList cleanup_;
  ControlSettings settings_;
  ControlActions actions_;
};

}  // namespace morvane_rsrc

// The settings of the control class "Quor.ZENORControl": the checks of a
// change of its persistent class attributes, the change as one command
// update of the update controller, the values applied to the core object
// once the change committed, the commit call-back every node runs, the
// start-up read, and the cluster-state word its Automating attribute
// reports.
//
// A change (setClassAttributeValues), on a command thread:
//   1. the core's command gate, with the quorum exceptions of a single
//      attribute (ExcludedNodes needs operational quorum, else 2621-032;
//      EnablePublisher, Automation and OperationalFlags pass);
//   2. redirected to the master on any other node;
//   3. per value: id, duplicate, read-only row, type, ExcludedNodes' nodes;
//      the first failure ends the command before anything is staged;
//   4. begin, range and rule checks (2621-302), stage, end;
//   5. after the commit on every node, the master applies the values to the
//      core (OperationalFlags once, here, never while checking), answers,
//      and when the logic-deck bits changed ends the daemon with code 4.
// Invalid input changes nothing.
//
// Thread safety: all calls from any thread; the cluster-state word is
// atomic. The core, controller, cleanup list and notifier must outlive it.
#pragma once

#include <atomic>
#include <cstdint>

#include "moxa_rmf/qn_value.h"
#include "morvane/control/ControlCleanupList.h"

class ControlCleanupList;
class ControlCore;
class ControlNotifier;
class ControlResponse;
class UpdController;
namespace moxa_rmf {
class RMCachedTable;
}

// The dynamic class attributes of the control class (id = row).
enum ControlDynAttr : std::uint32_t {
  kCtlDynResourceDefined = 0,
  kCtlDynResourceUndefined = 1,
  kCtlDynConfigChanged = 2,
  kCtlDynNodeExclusionCompleted = 3,
  kCtlDynAutomating = 4,
  kControlDynAttrCount = 5,
};

// Limits of the settings.
inline constexpr std::uint32_t MinTimeOut = 1, MaxTimeOut = 360;
inline constexpr std::uint32_t MinRetryCount = 1, MaxRetryCount = 20;
inline constexpr std::uint32_t MinResourceRestartTimeOut = 2, MaxResourceRestartTimeOut = 360;
// Code levels some attributes need.
inline constexpr std::uint32_t kVersionActivePolicy = 0x02030000;
inline constexpr std::uint32_t kVersionCleanupList = 0x03010000;
// Operational flags: the logic deck (exactly one), and the bit that stays.
inline constexpr std::uint32_t kOpFlagDeckA = 0x4, kOpFlagDeckB = 0x8, kOpFlagSticky = 0x10;

class ControlSettings {
 public:
  // `opFlagsInRegistry` is the node's copy of the stored OperationalFlags
  // (the daemon's gOpFlagsInRegistry); `notifier` may be null.
  ControlSettings(ControlCore& core, UpdController* ctl, ControlCleanupList& cleanup,
                  ControlNotifier* notifier, std::atomic<std::uint32_t>* opFlagsInRegistry);
  ControlSettings(ControlCore& core, UpdControllerSource ctl, ControlCleanupList& cleanup,
                  ControlNotifier* notifier, std::atomic<std::uint32_t>* opFlagsInRegistry);

  // The monitored dynamic class attributes among `ids` (each once): their
  // values to `r` (the caller completes it), or without one to the
  // notifier.
  void reportDynAttributeValues(const rm_attribute_id_t* ids, std::uint32_t count, ControlResponse* r);
  // The frame's set request of class attributes; answers through `r`.
  void setClassAttributeValues(ControlResponse& r, const rm_attribute_value* values, std::uint32_t count);
  // The commit call-back of a class change, on every node.
  void chgClassCommitted(const rm_attribute_value* values, std::uint32_t count);
  // Start-up: applies every stored setting to the core.
  void readClassAttr(moxa_rmf::RMCachedTable* table);

  // mode 0 replaces the word; 1 takes the bits above the low four; 2 takes
  // the low four. A change reports Automating.
  void setClusterState(std::uint32_t value, int mode);
  // Only the bits of `mask` take those of `bits` (one atomic step).
  void updateClusterStateBits(std::uint32_t mask, std::uint32_t bits);
  std::uint32_t getClusterState() const { return its_ClusterState.load(); }

 private:
  UpdController* ctl() const { return ctl_ ? ctl_() : nullptr; }

  ControlCore& core_;
  UpdControllerSource ctl_;
  ControlCleanupList& cleanup_;
  ControlNotifier* notifier_;
  std::atomic<std::uint32_t>* opFlagsInRegistry_;
  std::atomic<std::uint32_t> its_ClusterState{0};
};

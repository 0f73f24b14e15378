// ApplicationRcp: the resource control point of one application. On the
// node that owns the resource it keeps copies of the attributes the command
// runner needs (commands, users, periods, RunCommandsSync, the node lists,
// the command environment) and the move state; the commit step of a change
// keeps those copies current.
//
// Locks: every field below is written and read under the resource's lock
// (lockRcp, recursive); the accessors take it themselves and hand out
// copies, so a caller never holds a reference into the control point.
// Lifetime: made by ApplicationRccp::createRCP, destroyed by the framework.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <moxa_rmf/RMRcp.h>
#include <moxa_rmf/RMRcpList_MT.h>

#include "tessaly/ExecEnv.h"

namespace tessaly {

class ApplicationRccp;

// Move states (the low ten bits of the packed word) and the flag bits.
enum : std::uint32_t {
  kMoveNone = 0,
  kMovePreparing = 1,
  kMoveFailed = 3,
  kMoveStateKeep = 1000,  // setMoveState with force: keep the state, re-pack the flags
  kMoveStateMask = 0x3ff,
  kMoveHasPrepare = 0x400,
  kMoveHasComplete = 0x800,
  kMoveHasCancel = 0x1000,
  kMoveHasCleanup = 0x2000,
  kMoveIneligible = 0x4000,
  kMoveDirty = 0x8000,
};

// The values a control point is built from (createRCP picks them).
struct ApplicationRcpValues {
  std::uint64_t nodeId = 0;
  qn_resource_handle aggregate{};
  std::uint32_t resourceType = 0;
  std::uint32_t variety = 0;
  std::string name;
  std::string monitorCommand, userName, monitorUserName, healthCommand;
  std::string instanceName, instanceLocation;
  std::string movePrepareCommand, moveCompleteCommand, moveCancelCommand, cleanupCommand;
  std::string processCommandString;
  std::uint32_t monitorPeriod = 5, monitorTimeout = 5, healthPeriod = 10, healthTimeout = 5;
  std::uint32_t cleanupTimeout = 10, runSync = 1, protectionMode = 0, reregistrationPeriod = 0;
  std::vector<std::uint64_t> nodeIds;
  std::vector<std::string> cleanupNodeList;
  bool initializing = false;
};

// What the command runner and the checks read of a resource, copied.
struct ApplicationRcpSnapshot {
  std::string name;
  std::string monitorCommand, userName, monitorUserName, healthCommand, processCommandString;
  std::string movePrepareCommand, moveCompleteCommand, moveCancelCommand, cleanupCommand;
  std::uint16_t monitorPeriod = 0, monitorTimeout = 0, healthPeriod = 0, healthTimeout = 0;
  std::uint16_t reregistrationPeriod = 0;
  std::uint32_t runSync = 0;
  std::vector<std::uint64_t> nodeIds;
  std::vector<std::string> cleanupNodeList;
  ExecEnv env;
  std::uint32_t moveState = 0;
  std::uint32_t healthState = 0;
  std::uint8_t monitorMode = 0;
  bool isIneligible = false;
};

class ApplicationRcp : public moxa_rmf2v::RMAgRcp {
 public:
  ApplicationRcp(const qn_resource_handle* handle, ApplicationRccp* rccp, const ApplicationRcpValues& values);
  ~ApplicationRcp() override;

  // The change check: per value, null or the refusal (ResetState and
  // MonitorCommand are only checked here; they take effect at commit).
  void validateSetResourceParms(const rm_attribute_value* values, cu_error_t** errors,
                                std::uint32_t count) override;
  // The user and command checks of a change, where the resource is local.
  void chgResourceApplied(const rm_attribute_value* values, std::uint32_t count,
                          const qn_structured_data* options) override;
  // Takes the committed values into the control point, under its lock.
  void chgResourceCommitted(const rm_attribute_value* values, std::uint32_t count,
                            const qn_structured_data* options) override;
  void reportDynAttributeValues(const rm_attribute_id_t* ids, std::uint32_t count,
                                moxa_rmf2v::RMAttributeValueResponse* response) override;

  ApplicationRcpSnapshot snapshot();
  std::string getName();
  std::uint32_t getMoveState();
  std::uint32_t getRunSync();
  std::uint32_t getHealthState();
  // Stores the packed move state and reports MoveState. With `force` and
  // kMoveStateKeep the current state is kept and only the flags re-packed;
  // without `force` an unchanged word is not reported again.
  void setMoveState(std::uint32_t state, const qn_resource_handle* target, bool force);
  void setHealthState(std::uint32_t state);
  ApplicationRccp* getApplicationRccp() const { return rccp_; }

 private:
  // The acts of ResetState (commit step only).
  void applyResetState(std::uint32_t value);
  std::uint32_t packMoveState(std::uint32_t state) const;
  void reportMoveState();

  ApplicationRccp* const rccp_;
  const std::shared_ptr<moxa_rmf2v::RMRcpList_MT> localTable_;
  // Guarded by lockRcp().
  std::string pItsName;
  std::string pItsMonitorCommand, pItsUserName, pItsMonitorUserName, pItsHealthCommand;
  std::string pItsProcessCommandString;
  std::string pItsMovePrepareCommand, pItsMoveCompleteCommand, pItsMoveCancelCommand, pItsCleanupCommand;
  std::uint16_t itsMonitorPeriod = 0, itsMonitorTimeout = 0, itsHealthPeriod = 0, itsHealthTimeout = 0;
  std::uint16_t itsReregistrationPeriod = 0;
  std::uint32_t itsRunSync = 0;
  std::vector<std::uint64_t> pItsNodeIds;
  std::vector<std::string> pItsCleanupNodeList;
  ExecEnv pItsExecEnv;
  std::uint32_t itsMoveState = 0;
  std::vector<std::uint64_t> pMoveFromNodeArray;
  qn_resource_handle itsMoveTarget{};
  std::uint32_t itsHealthState = 0;
  std::string itsHealthMessage;
  std::uint8_t itsMonitorMode = 0;
  std::uint32_t itsCurrentPID = 0;
  bool isIneligible = false;
  bool isDirty = true;
  bool initializing = false;
};

}  // namespace tessaly

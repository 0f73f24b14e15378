// The class definition of "Quor.Application" that the framework publishes:
// the persistent and dynamic attributes and the actions. An attribute or
// action identifier is its row in these tables.
#pragma once

#include <cstdint>

#include <moxa_rmf/RMClassDef.h>

namespace tessaly {

enum ApplicationAttr : std::uint32_t {
  kAttrResourceHandle = 0,
  kAttrName = 1,
  kAttrVariety = 2,
  kAttrNodeIDs = 3,
  kAttrResourceType = 4,
  kAttrAggregateResource = 5,
  kAttrStartCommand = 6,
  kAttrStopCommand = 7,
  kAttrMonitorCommand = 8,
  kAttrMonitorCommandPeriod = 9,
  kAttrMonitorCommandTimeout = 10,
  kAttrStartCommandTimeout = 11,
  kAttrStopCommandTimeout = 12,
  kAttrUserName = 13,
  kAttrRunCommandsSync = 14,
  kAttrProtectionMode = 15,
  kAttrHealthCommand = 16,
  kAttrHealthCommandPeriod = 17,
  kAttrHealthCommandTimeout = 18,
  kAttrInstanceName = 19,
  kAttrInstanceLocation = 20,
  kAttrSetHealthState = 21,
  kAttrMovePrepareCommand = 22,
  kAttrMoveCompleteCommand = 23,
  kAttrMoveCancelCommand = 24,
  kAttrCleanupList = 25,
  kAttrCleanupCommand = 26,
  kAttrCleanupCommandTimeout = 27,
  kAttrProcessCommandString = 28,
  kAttrResetState = 29,
  kAttrReregistrationPeriod = 30,
  kAttrCleanupNodeList = 31,
  kAttrMonitorUserName = 32,
  kApplicationPersResAttrCount = 33,
};

enum ApplicationDynAttr : std::uint32_t {
  kDynOpState = 0,
  kDynConfigChanged = 1,
  kDynChangedAttributes = 2,
  kDynHealthState = 3,
  kDynHealthMessage = 4,
  kDynMoveState = 5,
  kDynRegisteredPID = 6,
  kApplicationDynResAttrCount = 7,
};
// Resource actions (rows of the class's resource action table) and the
// class action.
enum ApplicationAction : std::int32_t {
  kActRefreshOpState = 0,
  kActSendOQAevent = 1,
  kActMovePrepare = 2,
  kActMoveComplete = 3,
  kActMoveCancel = 4,
  kActCleanup = 5,
  kActRegisterPID = 6,
};
inline constexpr std::int32_t kClassActConfigCoordinationAll = 0;
inline constexpr std::uint32_t kApplicationDynClassAttrCount = 3;
inline constexpr std::uint32_t kApplicationClassActionCount = 1;
inline constexpr std::uint32_t kApplicationResActionCount = 7;

// RunCommandsSync: the highest value the checks accept, the value above
// which the newer level is needed, and the pid-probing bit.
inline constexpr std::uint32_t kRunSyncLimit = 512;
inline constexpr std::uint32_t kRunSyncOldMax = 3;
inline constexpr std::uint32_t kRunSyncPidProbing = 0x40;
inline constexpr std::uint32_t kSetHealthStateMax = 33;

// Defaults of the attributes that have one.
inline constexpr std::uint32_t DefMonitorPeriod = 5;
inline constexpr std::uint32_t DefMonitorTimeout = 5;
inline constexpr std::uint32_t DefHealthPeriod = 10;
inline constexpr std::uint32_t DefHealthTimeout = 5;
inline constexpr std::uint32_t DefCleanupTimeout = 10;
inline constexpr std::uint32_t DefRunCmdsSync = 1;
inline constexpr std::uint32_t DefProtectMode = 0;

extern const moxa_rmf::RMClassDef ApplicationClassDef;

}  // namespace tessaly

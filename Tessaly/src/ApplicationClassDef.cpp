/*
 * Describes the application resource class to the resource framework as constant data: its stored
 * and dynamic attributes, its actions with their structured arguments, and the bit masks that
 * classify the stored attributes. Smaller tables are built first, and later ones point at them,
 * ending in ApplicationClassDef, which ties everything together. Nothing runs here; the links are
 * plain addresses of objects that live as long as the process. Names, types and defaults have to
 * agree with the code that reads the attributes, such as readText, readU32 and checkSharedRule.
 */
#include "tessaly/ApplicationClassDef.h"

#include <qn/attr_names.h>

#include "tessaly/TessalyMessages.h"

namespace tessaly {

namespace {

// Pasted as nested braces into each table entry that uses it. The #undef after the last table ends
// its life, so a new table that needs it must stand before that point.
#define TYD_VARIETY \
  { 2, 0, 0, 0, 0, 0, 0, 0 }

const std::uint32_t DefResourceType = 1;
// Limits the start command and also the three move commands, for which runCommand reads the same
// attribute. If that read fails, runCommand uses 0, not this 5.
const std::uint32_t DefStartTimeout = 5;
// A reset runs under this limit too, and its stuck timer is the larger of this and the monitor
// period, plus 10: with 5 and a period of 5 it is 15.
const std::uint32_t DefStopTimeout = 5;
const std::uint32_t DefSetHealthState = 0;
const std::uint32_t DefResetState = 0;
const std::uint32_t DefReregistrationPeriod = 0;
// The attribute table stores addresses, so this copy gives it an object to point at.
// checkSharedRule refuses a period of 0, so a default of 0 would be a value nobody could set
// explicitly.
const std::uint32_t kDefMonitorPeriod = DefMonitorPeriod;
const std::uint32_t kDefMonitorTimeout = DefMonitorTimeout;
// A set of bits: 0x1 lets runCommand return while the command runs, 0x4 makes a successful start
// report online at once, and 0x8 sends SIGTERM before the kill in a run that is not waited for. So
// 9 (0x8 + 0x1) means such a run with SIGTERM first.
const std::uint32_t kDefRunCmdsSync = DefRunCmdsSync;
const std::uint32_t kDefProtectMode = DefProtectMode;
const std::uint32_t kDefHealthPeriod = DefHealthPeriod;
const std::uint32_t kDefHealthTimeout = DefHealthTimeout;
// When this limit expires the cleanup command is killed without a SIGTERM first, since runCommand
// leaves the run bits at 0 for a cleanup.
const std::uint32_t kDefCleanupTimeout = DefCleanupTimeout;

// Bit i stands for persistent resource attribute i (least significant bit
// first).
// Name, NodeIDs, StartCommand, StopCommand, MonitorCommand, UserName.
const std::uint8_t ApplicationReqdAttrList[5] = {0xca, 0x21, 0x00, 0x00, 0x00};
// ResourceHandle, AggregateResource.
const std::uint8_t ApplicationInvAttrList[5] = {0x21, 0x00, 0x00, 0x00, 0x00};
// What a resource control point is built from. Beside the published list
// this names MoveCancelCommand, CleanupCommandTimeout and
// ReregistrationPeriod, which the control point keeps too (with the list
// as published they would never reach it, and the move state would never
// show a cancel command).
const std::uint8_t ApplicationReqdRcpAttrList[5] = {0x3f, 0xe7, 0xdf, 0xff, 0x01};

// The size comes from the entries, but ApplicationClassDef passes a literal 1 as the count; a
// second entry needs that number changed too.
const moxa_rmf::RMPersAttrDefs persClassAttrs[] = {
    {"Variety", QN_UINT32, nullptr, nullptr, 0, 0x20, TYD_VARIETY},
};

// Position is the attribute's number in the masks above, so append new entries at the end: one put
// in the middle shifts the meaning of every later bit. UserName, at position 13, is bit 5 of byte
// 1 (13 = 8 + 5); MonitorUserName, at 32, is bit 0 of byte 4. Types matter as well: readText
// yields an empty string for anything but QN_CHAR_PTR, and runCommand takes an empty command as
// nothing to run.
const moxa_rmf::RMPersAttrDefs persResAttrs[kApplicationPersResAttrCount] = {
    {"ResourceHandle", QN_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32, TYD_VARIETY},
    {"Name", QN_CHAR_PTR, nullptr, nullptr, 0, 0x7, TYD_VARIETY},
    {"Variety", QN_UINT32, nullptr, nullptr, 0, 0x2a, TYD_VARIETY},
    {"NodeIDs", QN_UINT64_ARRAY, nullptr, nullptr, 0, 0xb, TYD_VARIETY},
    {"ResourceType", QN_UINT32, nullptr, &DefResourceType, 1, 0x2b, TYD_VARIETY},
    {"AggregateResource", QN_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x33, TYD_VARIETY},
    {"StartCommand", QN_CHAR_PTR, nullptr, nullptr, 0, 0x7, TYD_VARIETY},
    {"StopCommand", QN_CHAR_PTR, nullptr, nullptr, 0, 0x7, TYD_VARIETY},
    {"MonitorCommand", QN_CHAR_PTR, nullptr, nullptr, 0, 0x7, TYD_VARIETY},
    {"MonitorCommandPeriod", QN_UINT32, nullptr, &kDefMonitorPeriod, 0, 0xb, TYD_VARIETY},
    {"MonitorCommandTimeout", QN_UINT32, nullptr, &kDefMonitorTimeout, 0, 0xb, TYD_VARIETY},
    {"StartCommandTimeout", QN_UINT32, nullptr, &DefStartTimeout, 0, 0xb, TYD_VARIETY},
    {"StopCommandTimeout", QN_UINT32, nullptr, &DefStopTimeout, 0, 0xb, TYD_VARIETY},
    {"UserName", QN_CHAR_PTR, nullptr, nullptr, 0, 0xb, TYD_VARIETY},
    {"RunCommandsSync", QN_UINT32, nullptr, &kDefRunCmdsSync, 0, 0xb, TYD_VARIETY},
    {"ProtectionMode", QN_UINT32, nullptr, &kDefProtectMode, 0, 0xb, TYD_VARIETY},
    {"HealthCommand", QN_CHAR_PTR, nullptr, nullptr, 0, 0xb, TYD_VARIETY},
    {"HealthCommandPeriod", QN_UINT32, nullptr, &kDefHealthPeriod, 0, 0xb, TYD_VARIETY},
    {"HealthCommandTimeout", QN_UINT32, nullptr, &kDefHealthTimeout, 0, 0xb, TYD_VARIETY},
    {"InstanceName", QN_CHAR_PTR, nullptr, nullptr, 0, 0xb, TYD_VARIETY},
    {"InstanceLocation", QN_CHAR_PTR, nullptr, nullptr, 0, 0xb, TYD_VARIETY},
    {"SetHealthState", QN_UINT32, nullptr, &DefSetHealthState, 1, 0xb, TYD_VARIETY},
    {"MovePrepareCommand", QN_CHAR_PTR, nullptr, nullptr, 0, 0xb, TYD_VARIETY},
    {"MoveCompleteCommand", QN_CHAR_PTR, nullptr, nullptr, 0, 0xb, TYD_VARIETY},
    {"MoveCancelCommand", QN_CHAR_PTR, nullptr, nullptr, 0, 0xb, TYD_VARIETY},
    {"CleanupList", QN_RSRC_HANDLE_PTR_ARRAY, nullptr, nullptr, 0, 0xb, TYD_VARIETY},
    {"CleanupCommand", QN_CHAR_PTR, nullptr, nullptr, 0, 0xb, TYD_VARIETY},
    {"CleanupCommandTimeout", QN_UINT32, nullptr, &kDefCleanupTimeout, 0, 0xb, TYD_VARIETY},
    {"ProcessCommandString", QN_CHAR_PTR, nullptr, nullptr, 0, 0xb, TYD_VARIETY},
    {"ResetState", QN_UINT32, nullptr, &DefResetState, 0, 0xb, TYD_VARIETY},
    {"ReregistrationPeriod", QN_UINT32, nullptr, &DefReregistrationPeriod, 0, 0xb, TYD_VARIETY},
    {"CleanupNodeList", QN_CHAR_PTR_ARRAY, nullptr, nullptr, 0, 0xb, TYD_VARIETY},
    {"MonitorUserName", QN_CHAR_PTR, nullptr, nullptr, 0, 0xb, TYD_VARIETY},
};

// Sized by the shared count: an extra entry does not compile, but a missing one leaves a
// zero-filled entry that is still counted.
const moxa_rmf::RMDynAttrDefs dynClassAttrs[kApplicationDynClassAttrCount] = {
    {"ResourceDefined", QN_NONE, nullptr, TARN_QUANTUM, 0x1, TYD_VARIETY},
    {"ResourceUndefined", QN_NONE, nullptr, TARN_QUANTUM, 0x1, TYD_VARIETY},
    {"ConfigChanged", QN_NONE, nullptr, TARN_QUANTUM, 0x1, TYD_VARIETY},
};

const moxa_rmf::RMSdElementDef moveStateElements[] = {
    {"MoveState", QN_UINT32},
    {"MoveFromNodes", QN_UINT64_ARRAY},
    {"MoveTarget", QN_RSRC_HANDLE_PTR},
};
// The 3 is not checked against the array: too small hides the last elements, too large lets a
// reader run past the end.
const moxa_rmf::RMSdDef moveStateSd = {3, moveStateElements};

const moxa_rmf::RMDynAttrDefs dynResAttrs[kApplicationDynResAttrCount] = {
    {qn::attr::kOpState, QN_UINT32, nullptr, TARN_STATE, 0x1, TYD_VARIETY},
    {"ConfigChanged", QN_UINT32, nullptr, TARN_STATE, 0x1, TYD_VARIETY},
    {"ChangedAttributes", QN_CHAR_PTR_ARRAY, nullptr, TARN_STATE, 0x1, TYD_VARIETY},
    {"HealthState", QN_UINT32, nullptr, TARN_STATE, 0x1, TYD_VARIETY},
    {"HealthMessage", QN_CHAR_PTR, nullptr, TARN_STATE, 0x1, TYD_VARIETY},
    {"MoveState", QN_SD_PTR, &moveStateSd, TARN_STATE, 0x1, TYD_VARIETY},
    {"RegisteredPID", QN_UINT32, nullptr, TARN_STATE, 0x1, TYD_VARIETY},
};

const moxa_rmf::RMSdElementDef coordinationInElements[] = {
    {"Operation", QN_UINT32}, {"DomainName", QN_CHAR_PTR}, {"NodeName", QN_CHAR_PTR}, {"NodeId", QN_UINT64}};
const moxa_rmf::RMSdDef coordinationIn = {4, coordinationInElements};
const moxa_rmf::RMSdElementDef coordinationOutElements[] = {{"Status", QN_UINT32}};
const moxa_rmf::RMSdDef coordinationOut = {1, coordinationOutElements};

// Unlike the resource actions below, this one is marked as only reading and has a structured
// answer.
const moxa_rmf::RMActionDefs classActions[kApplicationClassActionCount] = {
    {"configCoordinationAll", &coordinationIn, &coordinationOut, 0x1, TYD_VARIETY,
     moxa_rmf::RM_ACTION_READS_ONLY},
};

const moxa_rmf::RMSdElementDef eventInElements[] = {{"OQAevent", QN_CHAR_PTR}};
const moxa_rmf::RMSdDef eventIn = {1, eventInElements};
const moxa_rmf::RMSdElementDef cleanupInElements[] = {{"RH", QN_RSRC_HANDLE_PTR}};
const moxa_rmf::RMSdDef cleanupIn = {1, cleanupInElements};
// The token is five 32-bit words, as many as a resource handle's header and four ids, so it can
// travel in a handle. generateNewKey draws a new one for each start, and the command gets it as
// text in AX_REGISTRATION_KEY.
const moxa_rmf::RMSdElementDef registerInElements[] = {{"SecurityToken", QN_RSRC_HANDLE_PTR},
                                                       {"PID", QN_UINT32},
                                                       {"OpState", QN_UINT32},
                                                       {"MoveState", QN_UINT32},
                                                       {"OpQuorumState", QN_UINT32},
                                                       {"HealthState", QN_UINT32}};
const moxa_rmf::RMSdDef registerIn = {6, registerInElements};

// None of these returns data. For a cleanup or move command the outcome shows up later in the move
// state, which cleanupComplete or commandComplete sets when the command ends.
const moxa_rmf::RMActionDefs resourceActions[kApplicationResActionCount] = {
    {"refreshOpState", nullptr, nullptr, 0x1, TYD_VARIETY, moxa_rmf::RM_ACTION_CHANGES_STATE},
    {"SendOQAevent", &eventIn, nullptr, 0x1, TYD_VARIETY, moxa_rmf::RM_ACTION_CHANGES_STATE},
    {"MovePrepare", nullptr, nullptr, 0x1, TYD_VARIETY, moxa_rmf::RM_ACTION_CHANGES_STATE},
    {"MoveComplete", nullptr, nullptr, 0x1, TYD_VARIETY, moxa_rmf::RM_ACTION_CHANGES_STATE},
    {"MoveCancel", nullptr, nullptr, 0x1, TYD_VARIETY, moxa_rmf::RM_ACTION_CHANGES_STATE},
    {"Cleanup", &cleanupIn, nullptr, 0x1, TYD_VARIETY, moxa_rmf::RM_ACTION_CHANGES_STATE},
    {"RegisterPID", &registerIn, nullptr, 0x1, TYD_VARIETY, moxa_rmf::RM_ACTION_CHANGES_STATE},
};

#undef TYD_VARIETY

}  // namespace

// Fields are matched by position. The three masks have the same type, and the invalid list comes
// before the required one here, the reverse of their definitions above, so swapping them would
// still compile.
const moxa_rmf::RMClassDef ApplicationClassDef = {
    kApplicationClassName,
    0x3d,
    ApplicationInvAttrList,
    ApplicationReqdAttrList,
    ApplicationReqdRcpAttrList,
    persClassAttrs,
    1,
    persResAttrs,
    kApplicationPersResAttrCount,
    dynClassAttrs,
    kApplicationDynClassAttrCount,
    dynResAttrs,
    kApplicationDynResAttrCount,
    classActions,
    kApplicationClassActionCount,
    resourceActions,
    kApplicationResActionCount,
};

}  // namespace tessaly

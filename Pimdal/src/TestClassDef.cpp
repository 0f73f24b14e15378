/*
 * Describes two classes to the resource manager framework in constant tables: the Test class with
 * its attributes, defaults and actions, and a small state table that pairs a handle with an
 * OpState. initTest hands TestClassDef to the class object, and the definitions reach the other
 * tables by pointer. The counts that size the tables also bound the attribute and action ids in
 * TestRcp, so rows and id constants have to change together.
 */
#include "pimdal/TestClassDef.h"

#include "pimdal/PimdalMessages.h"

namespace pimdal {

namespace {

// A macro because each row needs the brace list itself; it is undefined again after the last table
// that uses it.
#define PIMDAL_VARIETY \
  { 2, 0, 0, 0, 0, 0, 0, 0 }

// The attribute rows take the addresses of these values, so they have to be objects with static
// lifetime, not literals. With the zero times a scheduled step is due at once, and with zero in
// WriteToSyslog no entry is logged.
const std::uint32_t DefResourceType = 0;
const std::uint32_t DefForceOpState = 0;
const std::uint32_t DefTimeToStart = 0;
const std::uint32_t DefTimeToStop = 0;
const std::uint32_t DefWriteToSyslog = 0;
const std::uint32_t DefMoveTime = 0;
const std::uint32_t DefMoveFail = 0;
const std::uint32_t DefForceMoveState = 0;

const std::uint8_t TestInvAttrList[] = {0x21, 0x00};
const std::uint8_t TestReqdAttrList[] = {0x02, 0x00};
const std::uint8_t TestReqdRcpAttrList[] = {0xbd, 0x0f};

const moxa_rmf::RMPersAttrDefs persClassAttrs[] = {
    {"Variety", QN_UINT32, nullptr, nullptr, 0, 0x20, PIMDAL_VARIETY},
};

// A row with a default pairs its address with 1, and a row without one pairs nullptr with 0;
// change the two columns together.
const moxa_rmf::RMPersAttrDefs persResAttrs[kPersResAttrCount] = {
    {"ResourceHandle", QN_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32, PIMDAL_VARIETY},
    {"Name", QN_CHAR_PTR, nullptr, nullptr, 0, 0x07, PIMDAL_VARIETY},
    {"Variety", QN_UINT32, nullptr, nullptr, 0, 0x2a, PIMDAL_VARIETY},
    {"NodeIDs", QN_UINT64_ARRAY, nullptr, nullptr, 0, 0x0b, PIMDAL_VARIETY},
    {"ResourceType", QN_UINT32, nullptr, &DefResourceType, 1, 0x2b, PIMDAL_VARIETY},
    {kAttrNameAggregateResource, QN_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x33, PIMDAL_VARIETY},
    {"ForceOpState", QN_UINT32, nullptr, &DefForceOpState, 1, 0x0b, PIMDAL_VARIETY},
    {"TimeToStart", QN_UINT32, nullptr, &DefTimeToStart, 1, 0x0b, PIMDAL_VARIETY},
    {"TimeToStop", QN_UINT32, nullptr, &DefTimeToStop, 1, 0x0b, PIMDAL_VARIETY},
    {"WriteToSyslog", QN_UINT32, nullptr, &DefWriteToSyslog, 1, 0x0b, PIMDAL_VARIETY},
    {"MoveTime", QN_UINT32, nullptr, &DefMoveTime, 1, 0x0b, PIMDAL_VARIETY},
    {"MoveFail", QN_UINT32, nullptr, &DefMoveFail, 1, 0x0b, PIMDAL_VARIETY},
    {"ForceMoveState", QN_UINT32, nullptr, &DefForceMoveState, 1, 0x0b, PIMDAL_VARIETY},
};

// Their type is QN_NONE, so these attributes carry no value and can only signal that something
// happened.
const moxa_rmf::RMDynAttrDefs dynClassAttrs[kDynClassAttrCount] = {
    {"ResourceDefined", QN_NONE, nullptr, TARN_QUANTUM, 0x1, PIMDAL_VARIETY},
    {"ResourceUndefined", QN_NONE, nullptr, TARN_QUANTUM, 0x1, PIMDAL_VARIETY},
    {"ConfigChanged", QN_NONE, nullptr, TARN_QUANTUM, 0x1, PIMDAL_VARIETY},
};

// MoveState: the packed move state and the nodes a READY move lists.
const moxa_rmf::RMSdElementDef moveStateElements[] = {
    {"MoveState", QN_UINT32},
    {"NodeIDs", QN_UINT64_ARRAY},
};
// The 2 has to match the number of elements above. TestRcp::makeDynValue builds the value with the
// same two fields in the same order, first the 32-bit state and then the node array.
const moxa_rmf::RMSdDef moveStateSd = {2, moveStateElements};

// Each row needs a case in TestRcp::makeDynValue; an id without one is left out of reports and
// notifications.
const moxa_rmf::RMDynAttrDefs dynResAttrs[kDynResAttrCount] = {
    {qn::attr::kOpState, QN_UINT32, nullptr, TARN_STATE, 0x1, PIMDAL_VARIETY},
    {"ConfigChanged", QN_UINT32, nullptr, TARN_STATE, 0x1, PIMDAL_VARIETY},
    {"ChangedAttributes", QN_CHAR_PTR_ARRAY, nullptr, TARN_STATE, 0x1, PIMDAL_VARIETY},
    {"MoveState", QN_SD_PTR, &moveStateSd, TARN_STATE, 0x1, PIMDAL_VARIETY},
    {"OpQuorumState", QN_UINT32, nullptr, TARN_STATE, 0x1, PIMDAL_VARIETY},
};

const moxa_rmf::RMSdElementDef opquorumElements[] = {{"OpQuorum", QN_UINT32}};
// A single 32-bit element, which is exactly the input shape that TestRcp::invokeAction accepts for
// SetOpQuorumState.
const moxa_rmf::RMSdDef opquorum_in_ca = {1, opquorumElements};
const moxa_rmf::RMSdElementDef cleanupElements[] = {{"RH", QN_RSRC_HANDLE_PTR}};
const moxa_rmf::RMSdDef Cleanup_in_ca = {1, cleanupElements};

// invokeAction checks an action id against the size of this table and adds it to a base trace
// point, so the ids have to stay consecutive from 0.
const moxa_rmf::RMActionDefs resourceActions[kResActionCount] = {
    {"MovePrepare", nullptr, nullptr, 0x1, PIMDAL_VARIETY, moxa_rmf::RM_ACTION_CHANGES_STATE},
    {"MoveComplete", nullptr, nullptr, 0x1, PIMDAL_VARIETY, moxa_rmf::RM_ACTION_CHANGES_STATE},
    {"MoveCancel", nullptr, nullptr, 0x1, PIMDAL_VARIETY, moxa_rmf::RM_ACTION_CHANGES_STATE},
    {"SetOpQuorumState", &opquorum_in_ca, nullptr, 0x1, PIMDAL_VARIETY, moxa_rmf::RM_ACTION_CHANGES_STATE},
    {"Cleanup", &Cleanup_in_ca, nullptr, 0x1, PIMDAL_VARIETY, moxa_rmf::RM_ACTION_CHANGES_STATE},
};

#undef PIMDAL_VARIETY

}  // namespace

namespace {
// The brace lists are written out because PIMDAL_VARIETY is no longer defined here.
const moxa_rmf::RMPersAttrDefs stateResAttrs[kStateAttrCount] = {
    {"ResourceHandle", QN_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32, {2, 0, 0, 0, 0, 0, 0, 0}},
    {"OpState", QN_UINT32, nullptr, nullptr, 0, 0x0b, {2, 0, 0, 0, 0, 0, 0, 0}},
};
}  // namespace

// The fields are filled by position. Only the persistent resource attributes are given; each pair
// of nullptr and 0 after them stands for an empty table.
const moxa_rmf::RMClassDef AggregateStateDef = {
    kAggregateStateTable,
    0x15,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    0,
    stateResAttrs,
    kStateAttrCount,
    nullptr,
    0,
    nullptr,
    0,
    nullptr,
    0,
    nullptr,
    0,
};

// Filled by position, each table followed by its count. The literal 1 belongs to persClassAttrs
// and has to grow with it; the pair nullptr and 0 before the actions is an empty table.
const moxa_rmf::RMClassDef TestClassDef = {
    kTestClassName,
    0x3d,
    TestInvAttrList,
    TestReqdAttrList,
    TestReqdRcpAttrList,
    persClassAttrs,
    1,
    persResAttrs,
    kPersResAttrCount,
    dynClassAttrs,
    kDynClassAttrCount,
    dynResAttrs,
    kDynResAttrCount,
    nullptr,
    0,
    resourceActions,
    kResActionCount,
};

}  // namespace pimdal

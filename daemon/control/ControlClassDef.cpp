/*
 * Describes the control class to the moxa_rmf layer in a single RMClassDef. The dynamic attributes
 * come from a table kept here, while the persistent attributes and the actions come from
 * controlClassRows() and controlClassActions(). ZENORControlClassDef() has make() join them on its
 * first call and returns the same object from then on. The help texts form a separate table,
 * looked up by action id.
 */
#include "morvane/control/ControlClassDef.h"

#include "morvane/classes/ClassNames.h"
#include "morvane/config/ControlClassSettings.h"
#include "morvane/control/ControlActions.h"
#include "morvane/control/ControlSettings.h"

namespace {

// A row's position is its attribute id, so rows cannot be moved on their own: ConfigChanged is row
// 2, and ControlCleanupList.cpp reports it as id 2.
const moxa_rmf::RMDynAttrDefs kDynClassAttrs[kControlDynAttrCount] = {
    {"ResourceDefined", QN_NONE, nullptr, TARN_QUANTUM, 0x1, {0x02}},
    {"ResourceUndefined", QN_NONE, nullptr, TARN_QUANTUM, 0x1, {0x02}},
    {"ConfigChanged", QN_NONE, nullptr, TARN_QUANTUM, 0x1, {0x02}},
    {"NodeExclusionCompleted", QN_UINT32_ARRAY, nullptr, TARN_STATE, 0x1, {0x02}},
    {"Automating", QN_UINT32, nullptr, TARN_STATE, 0x1, {0x02}},
};

// The definition holds bare pointers and counts, not copies, so the row and action tables must
// keep their storage and size for as long as it is used.
moxa_rmf::RMClassDef make() {
  moxa_rmf::RMClassDef d{};
  d.pClassName = kClassZENORControl;
  d.properties = kControlClassProperties;
  d.pPersClassAttrs = controlClassRows().data();
  d.persClassAttrCount = static_cast<std::uint32_t>(controlClassRows().size());
  d.pDynClassAttrs = kDynClassAttrs;
  d.dynClassAttrCount = kControlDynAttrCount;
  d.pClassActions = controlClassActions().data();
  d.classActionCount = static_cast<std::uint32_t>(controlClassActions().size());
  return d;
}

// Indexed by action id. The two empty texts hold places 6 and 7 so that zalsimul stays at 8.
// Adjacent literals join, so a lost comma would merge two entries and shift all the later ones; an
// entry left out at the end would be a null pointer.
const char* const kActionHelp[kControlActionCount] = {
    "configCoordination {Operation uint32, Cluster Name text, Node Name text}: 1 excludes the named node "
    "from automation, 0 and 2 every node of the named cluster, one after the other; answers {Result, "
    "Message}: 1 when every node was excluded, else 0 and the node that could not be.",
    "zaldiag {Resource Name text}: the engine's diagnosis of \"Cluster\", \"ALL\", a name with listings "
    "after \"/\", or a resource handle written as six hexadecimal numbers.",
    "ZalReplaceConfig: not served (answered as not supported).",
    "zalQXT {QXTInput binary}: runs an engine command buffer, given as a binary (not as text), on the "
    "master; only a whole buffer runs: its head, declared length and check sum (the XOR of its 32-bit "
    "words is 0) must be good, else the input is refused and the engine never sees it. Changes state: "
    "administrators only. Answers {QXTOutput binary}.",
    "CompleteMigration {Options uint32 (1 forces), NewActiveVersion text, TimeOutValue uint32}: moves the "
    "domain to the new code level; answers {Result 0}.",
    "ReplaceConfigClient: not served (answered as not supported).",
    "",
    "",
    "zalsimul {Name text[], Step uint32[], Prio uint32[], Action uint32[], Source text[], Node text[]}: "
    "simulates the steps against the engine's current state without carrying anything out; answers "
    "{ResultName text[], ResultStep uint32[], ResultAction uint32[]} (\"-\" when nothing would happen).",
    "handleDirtyBit {Resource handle, OpCode uint32}: 0 answers the resource's cleanup flag, other codes "
    "change it through the engine (administrators only).",
    "controlAutomationEngine {StartOrStop uint32}: sets the engine queue's state on the master "
    "(administrators only).",
    "submitSubscription {RHList handle[], Consumer text, EventFamily uint32, EventFilter uint64 "
    "(optional)}: subscribes the consumer, one of the enabled publishers, to the events of the groups, "
    "equivalencies and managed resources named; EventFamily 0 withdraws every subscription of the consumer "
    "there. The subscription is kept by the master that accepted it and is not replicated: it lasts until "
    "the master changes. Administrators only.",
    "listSubscription {Resource handle}: answers the subscriptions the master keeps for it as {Consumer "
    "text[], EventFamily uint32[], EventFilter uint64[]}.",
    "zaldiag {Resource handle}: the engine's diagnosis of the object with that handle.",
};

}  // namespace

// An id past the table gives the same empty text as an action without help. The text is static, so
// the caller must not free it.
const char* controlActionHelp(std::uint32_t actionId) {
  return actionId < kControlActionCount ? kActionHelp[actionId] : "";
}

// The local static is built once, at the first call, even when several threads arrive together.
const moxa_rmf::RMClassDef& ZENORControlClassDef() {
  static const moxa_rmf::RMClassDef def = make();
  return def;
}

// Cleanup flags, dirty bits, automation resets and node suspension into
// the engine.
#include "morvane/wexa/WexaResets.h"

#include <cstdio>
#include <string>

#include "morvane/objects/Node.h"
#include "morvane/objects/ObjectCore.h"
#include "morvane/objects/ResBase.h"
#include "morvane/wexa/EngineNames.h"
#include "morvane/wexa/WexaBridge.h"

namespace reset_detail {

constexpr Ixo_Int kAutomationProblem = 64;
constexpr Ixo_Int kAutomationIdle = 4;
// Bits 31, 30 and 0. A written value with one of them set gets an extra log line, and nothing else
// depends on the mask.
constexpr std::uint32_t kTracedCleanupBits = 0xC0000001u;

std::string resetNameOf(ResBase* obj) {
  IString n;
  engineName(obj, n, nullptr, false, false, false);
  return n.c_str();
}

std::string handleText(const qn_resource_handle& h) {
  // With 32-bit ids the longest text takes 47 bytes, terminator included.
  char text[64];
  std::snprintf(text, sizeof text, "RH=0x%x 0x%x 0x%x 0x%x", h.id1, h.id2, h.id3, h.id4);
  return text;
}

// The history is recorded after the write so that it covers the new value. Change the flag through
// here, or the history misses it.
void setCleanup(IxoResource* r, Ixo_Int value) {
  IXOResourceSetVarInt(r, "flag/cleanup", value);
  IXOResourceRecordVariableHistory(r, "flag/cleanup");
}

// On false the code is already set, so the caller has just to return bridge.rc().
bool engineReady(WexaBridge& bridge, const char* operation) {
  if (bridge.engine() != nullptr && bridge.engineLock() != nullptr) return true;
  bridge.log(operation, ": MY_WEXAE pointer not set");
  bridge.setRc(RC_OH_NO, "10762");
  return false;
}

}  // namespace reset_detail

// Queues rows for the next triggerCleanupFlags pass. A row whose handle is already listed is
// replaced whole, so of two commits before a pass the later one counts.
void CleanupList::commit(const std::vector<StateReplication>& rows) {
  qn::MutexLock g(lock_);
  for (StateReplication row : rows) {
    // The row is a copy, so the mark does not reach the caller's vector.
    row.flag |= kCleanupFlagPending;
    auto it = rows_.findRH(row.rsrcHndl);
    if (it != rows_.end())
      *it = row;
    else
      rows_.push_back(row);
  }
}

std::vector<StateReplication> CleanupList::rows() {
  qn::MutexLock g(lock_);
  // A copy, which the caller can walk without the lock while other threads commit.
  return std::vector<StateReplication>(rows_.begin(), rows_.end());
}

CleanupList& cleanupList() {
  static CleanupList list;
  return list;
}

ResBase* managedResourceOf(const qn_resource_handle& handle) {
  ObjectCore* core = objectCore();
  // Without an object core the answer is null, which triggerCleanupFlags logs as a resource it
  // could not find.
  return core != nullptr ? core->findRsrcByRH(LISTMGDRSRC, &handle, false) : nullptr;
}

// Writes the pending rows to the engine. After a commit of 1 the pass writes 1 and keeps the row
// without its mark, so later passes skip it. A commit of 0 for the same handle marks it again; the
// next pass writes 0 and drops the row.
WEXA_RC triggerCleanupFlags(WexaBridge& bridge, CleanupList& list, const HandleLookup& lookup) {
  bridge.resetRc();
  if (!reset_detail::engineReady(bridge, "ZENOR_WEXA::triggerCleanupFlags()")) return bridge.rc();
  bridge.Sync_Config();
  // Leaves before any row is touched, so what was pending is still pending for a later pass.
  if (bridge.rc() != RC_OK) {
    bridge.log("ZENOR_WEXA::triggerCleanupFlags() Bad RC from Sync_Config", static_cast<long>(bridge.rc()));
    bridge.setRc(RC_OH_NO, "10048");
    return bridge.rc();
  }
  // Held for the whole pass, lookup and engine calls included. Commits wait meanwhile, and lookup
  // must not change this list, as the loop holds an iterator into it.
  qn::MutexLock g(list.lock_);
  for (auto it = list.rows_.begin(); it != list.rows_.end();) {
    if ((it->flag & kCleanupFlagPending) == 0) {
      ++it;
      continue;
    }
    // The mark is the list's own bookkeeping, so it comes off before the value is read for the
    // engine.
    it->flag &= ~kCleanupFlagPending;
    const std::uint32_t value = it->flag;
    ResBase* res = lookup(it->rsrcHndl);
    const std::string handle = reset_detail::handleText(it->rsrcHndl);
    if (res != nullptr) {
      const std::string name = reset_detail::resetNameOf(res);
      if (IxoResource* r = IXOfindResource(bridge.engine(), name.c_str())) {
        bridge.log("ZENOR_WEXA::triggerCleanupFlags() old flag/cleanup",
                   static_cast<long>(IXOResourceGetVarInt(r, "flag/cleanup")));
        reset_detail::setCleanup(r, static_cast<Ixo_Int>(value));
        res->setSrFlag(value);
        if ((value & reset_detail::kTracedCleanupBits) != 0)
          bridge.log("ZENOR_WEXA::triggerCleanupFlags() cleanup flag set", static_cast<long>(value));
      } else {
        bridge.log("ZENOR_WEXA::triggerCleanupFlags() Unable to find WEXA resource for ZENOR resource ",
                   name.c_str());
      }
    } else {
      bridge.log("ZENOR_WEXA::triggerCleanupFlags() Unable to find ZENOR Resource for ", handle.c_str());
    }
    if (value == 0) {
      bridge.log("ZENOR_WEXA::triggerCleanupFlags() Removing srList entry for ", handle.c_str());
      // erase hands back the row after the removed one; the old iterator is no longer valid.
      it = list.rows_.erase(it);
    } else {
      ++it;
    }
  }
  return bridge.rc();
}

// Changes flag/cleanup by operation code. Codes 1 and 4 set it, 3 clears it, and 2 and 5 toggle on
// bit 0: from 0x20000001 both give 0, from 0 they give 0x20000001 and 1. Code 0 writes the old
// value back, which still adds a history record. When res is given, resName is ignored.
WEXA_RC flipDirtyBit(WexaBridge& bridge, ResBase* res, const char* resName, unsigned flag, unsigned* result) {
  bridge.resetRc();
  const std::string name =
      res != nullptr ? reset_detail::resetNameOf(res) : (resName != nullptr ? resName : "");
  IxoResource* r = IXOfindResource(bridge.engine(), name.c_str());
  if (r == nullptr) {
    bridge.setRc(RC_NOGO, "15746", "FlipDirtyBit: resource does not exist", name.c_str());
    bridge.log("FlipDirtyBit, processing", name.c_str());
    bridge.log("Unable to find WEXA resource for ZENOR resource");
    return bridge.rc();
  }
  const auto d = static_cast<std::uint32_t>(IXOResourceGetVarInt(r, "flag/cleanup"));
  bridge.log("FlipDirtyBit: Processing", (name + "  OpCode=" + std::to_string(flag)).c_str());
  // The caller gets the value from before the change, even for a code the switch turns away.
  if (result != nullptr) *result = d;
  const bool bit0 = (d & 1u) != 0;
  std::uint32_t next = 0;
  switch (flag) {
    case 0:
      next = d;
      break;
    case 1:
      next = 0x20000001u;
      break;
    case 2:
      next = bit0 ? 0 : 0x20000001u;
      break;
    case 3:
      next = 0;
      break;
    case 4:
      next = 1;
      break;
    case 5:
      next = bit0 ? 0 : 1;
      break;
    default:
      return bridge.rc();
  }
  reset_detail::setCleanup(r, static_cast<Ixo_Int>(next));
  return bridge.rc();
}

// With flag 1 the state is reset whatever it is; with flag 0 a reset happens from state 64 and
// otherwise the call just reports. Other flags return before result is written.
WEXA_RC resetAutomationState(WexaBridge& bridge, ResBase* res, unsigned flag, unsigned* result) {
  bridge.resetRc();
  if (flag != 0 && flag != 1) return bridge.rc();
  const std::string name = reset_detail::resetNameOf(res);
  IxoResource* r = IXOfindResource(bridge.engine(), name.c_str());
  if (r == nullptr) {
    bridge.setRc(RC_NOGO, "15816", "ResetAutomationState: resource does not exist", name.c_str());
    return bridge.rc();
  }
  const Ixo_Int a = IXOResourceGetVarInt(r, "status/automation");
  char hex[16];
  std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(a));
  bridge.log("ResetAutomationState: Processing", (name + "  automationState=" + hex).c_str());
  if (result != nullptr) *result = static_cast<unsigned>(a);
  if (flag != 1 && a != reset_detail::kAutomationProblem) return bridge.rc();
  IXOResourceSetVarInt(r, "status/automation", reset_detail::kAutomationIdle);
  // The order variables still describe the earlier order, so they are reset together with the
  // state: outstanding goes to 1, progress and its reasons to 0.
  IXOResourceSetVarInt(r, "order/automation/outstanding", 1);
  for (const char* v : {"order/automation/progress", "moveorder/automation/progress",
                        "order/automation/progress/reason", "moveorder/automation/progress/reason"})
    IXOResourceSetVarInt(r, v, 0);
  IXOResourceRecordVariableHistory(r, "status/automation");
  return bridge.rc();
}

// Sets or clears flag/suspended on the node's engine resource with a matching reason text. The old
// value is not looked at, so repeating a call writes the same value again.
WEXA_RC setSuspended(WexaBridge& bridge, Node* node, bool suspended) {
  bridge.resetRc();
  if (!reset_detail::engineReady(bridge, "SetSuspended")) return bridge.rc();
  const std::string name = reset_detail::resetNameOf(node);
  IxoResource* r = IXOfindResource(bridge.engine(), name.c_str());
  if (r == nullptr) {
    bridge.setRc(RC_NOGO, "8492", "SetSuspended: resource does not exist", name.c_str());
    bridge.log("SetSuspended: Unable to find WEXA resource for ZENOR resource", name.c_str());
    return bridge.rc();
  }
  if (suspended) {
    IXOResourceSetVar(r, "flag/suspended", 1, "Recovery suspended");
    bridge.log("Resource recovery suspended", name.c_str());
  } else {
    IXOResourceSetVar(r, "flag/suspended", 0, "Recovery resumed");
    bridge.log("Resource recovery resumed", name.c_str());
  }
  return bridge.rc();
}

// The supporters an action carries, found over the relationships of the
// object's engine resource and mapped back through "config/pointer".
#include <cstdio>
#include <cstring>
#include <iterator>
#include <list>
#include <string>

#include "morvane/objects/ResBase.h"
#include "morvane/wexa/EngineNames.h"
#include "morvane/wexa/WexaBridge.h"
#include "morvane/wexa/WexaOrders.h"
#include "morvane/wexa/WexaSupporters.h"

namespace supporters {
namespace {

// A partner or supporter the engine's picture cannot give: logged with its
// place, and the collection goes on without it.
void skipped(WexaBridge& bridge, const char* place, const char* message, const char* name) {
  const std::string line = std::string(place) + " " + message + " (skipped)";
  // Nothing but a log entry is written. The bridge's return code stays as it was, which matters
  // because the loop in gatherSupporters stops on that code.
  bridge.log(line.c_str(), name != nullptr ? name : "");
}

bool startsWith(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// Maps the mode to the relationships it follows. These are prefix tests, so SUPPORTERS_CLEANUP
// also takes "CleanUp/Constituent", while SUPPORTERS_CONSTITUENT takes nothing wider than that. An
// unknown mode selects nothing.
bool selectedBy(int mode, const char* relName) {
  switch (mode) {
    case SUPPORTERS_ONLINE:
      return startsWith(relName, "StartsAfter") || startsWith(relName, "DependsOn");
    case SUPPORTERS_CLEANUP:
      return startsWith(relName, "CleanUp");
    case SUPPORTERS_CONSTITUENT:
      return startsWith(relName, "CleanUp/Constituent");
    case SUPPORTERS_RECOVERY_POLICY:
    case SUPPORTERS_CLEANUP_CANDIDATES:
    case SUPPORTERS_ONGOING_CLEANUP:
    case SUPPORTERS_FAILED_MEMBERS:
      return startsWith(relName, "HasMember");
    default:
      return false;
  }
}

// A fixed member marked for cleanup by the replicated list, idle, and in a
// state from which a cleanup can start.
bool cleanupCandidate(IxoResource* p) {
  const Ixo_Int nature = IXOResourceGetVarInt(p, "resource/nature");
  const Ixo_Int cleanup = IXOResourceGetVarInt(p, "flag/cleanup");
  const Ixo_Int automation = IXOResourceGetVarInt(p, "status/automation");
  const Ixo_Int observed = IXOResourceGetVarInt(p, "status/observed");
  // All the tests must hold, and both cleanup bits are needed. Nature 1, cleanup 0x40000001,
  // automation 0 and observed 0x2 pass; automation 8 fails, and so does observed 0x10, which
  // shares no bit with 0xE00F.
  return (nature & 1) != 0 && (cleanup & 1) != 0 && (cleanup & 0x40000000) != 0 &&
         (automation & (8 | 16)) == 0 && (observed & 0xE00F) != 0;
}

}  // namespace

// Forward callback of gatherSupporters. It appends engine resources, not objects, to the list in
// the parameter block; the mapping to objects comes later. It returns 1 on each path, so a partner
// that cannot be found costs just that one entry.
int checkForwardRelationship(const char* relName, const char* supName, void* parm) {
  auto* block = static_cast<RelCallBackParmBlock*>(parm);
  if (!selectedBy(block->mode, relName)) return 1;
  WexaBridge& bridge = *block->bridge;
  IxoResource* p = IXOfindResource(bridge.engine(), supName);
  if (p == nullptr) {
    skipped(bridge, "3910", "CheckForwardRelationship:   Unable to find supporting resource!", supName);
    return 1;
  }
  switch (block->mode) {
    case SUPPORTERS_ONGOING_CLEANUP: {
      // A member without bit 2 in status/move, or without a cleanup target, has no cleanup under
      // way and is passed over without an audit entry.
      if ((IXOResourceGetVarInt(p, "status/move") & 2) == 0 || IXOResourceGetVarInt(p, "cleanup/target") == 0)
        break;
      const char* target = IXOResourceGetVarStr(p, "cleanup/target");
      // What is collected here is the target the member names, not the member itself. A target the
      // engine cannot find is audited and adds nothing.
      IxoResource* t = target != nullptr ? IXOfindResource(bridge.engine(), target) : nullptr;
      if (t != nullptr) {
        block->supporters->push_back(t);
        const std::string audit = std::string(supName) + " selected to proceed cleanup target " + target;
        bridge.auditlog("Cleanup", audit.c_str());
      } else {
        bridge.auditlog("Could not find WEXA resource for ongoing cleanup!", supName,
                        target != nullptr ? target : "");
      }
      break;
    }
    case SUPPORTERS_CLEANUP_CANDIDATES:
      if (cleanupCandidate(p)) {
        block->supporters->push_back(p);
      } else {
        const std::string trace =
            std::string("CheckForwardRelationship: Rejected resource ") + supName +
            " ObservedState: " + std::to_string(IXOResourceGetVarInt(p, "status/observed")) +
            " cleanupFlag: " + std::to_string(IXOResourceGetVarInt(p, "flag/cleanup"));
        bridge.log(trace.c_str());
      }
      break;
    default:
      block->supporters->push_back(p);
      break;
  }
  return 1;
}

// Runs over relationships pointing at the object, so a "HasMember" partner is something that
// contains it. The mode is not looked at; gatherSupporters starts this walk for SUPPORTERS_ONLINE
// alone.
int checkBackwardRelationship(const char* relName, const char* supName, void* parm) {
  auto* block = static_cast<RelCallBackParmBlock*>(parm);
  WexaBridge& bridge = *block->bridge;
  bridge.log("Entering zenor_wexa.checkBackwardRelationship");
  if (startsWith(relName, "HasMember")) {
    IxoResource* p = IXOfindResource(bridge.engine(), supName);
    if (p == nullptr) {
      skipped(bridge, "3992", "CheckBackwardRelationship: Unable to find supporting resource!", supName);
    } else {
      block->supporters->push_back(p);
    }
  }
  bridge.log("Leaving zenor_wexa.checkBackwardRelationship");
  return 1;
}

namespace {

// Sets the move phase of each member to 1. It leaves the supporter list in the block alone, and a
// partner the engine does not hold is passed over without a message.
int resetMovePhaseAlongRelationship(const char* relName, const char* supName, void* parm) {
  auto* block = static_cast<RelCallBackParmBlock*>(parm);
  WexaBridge& bridge = *block->bridge;
  bridge.log("Entering zenor_wexa.resetMovePhaseForwardRelationship");
  if (startsWith(relName, "HasMember")) {
    if (IxoResource* p = IXOfindResource(bridge.engine(), supName))
      IXOResourceSetVarInt(p, "order/move/phase", 1);
  }
  bridge.log("Leaving zenor_wexa.resetMovePhaseForwardRelationship");
  return 1;
}

// Null means either that no engine name could be made or that the engine holds no resource of that
// name; callers treat both alike. cleanupForm picks which name form of the object is asked for.
IxoResource* engineResourceOf(WexaBridge& bridge, ResBase* res, bool cleanupForm) {
  IString name;
  if (engineName(res, name, nullptr, false, false, cleanupForm) != 0) return nullptr;
  bridge.log("Gathering supporters for", name.c_str());
  return IXOfindResource(bridge.engine(), name.c_str());
}

// Building a std::string from a null pointer is undefined, so a missing name becomes an empty one.
std::string ownName(ResBase* obj) {
  const char* n = obj->getNameConst();
  return n != nullptr ? n : "";
}

}  // namespace
}  // namespace supporters

// The callbacks first collect engine resources in found, then each is mapped to an object and
// appended to action->supporters, and at the end the list is trimmed by mode. The list is not
// cleared on entry: the nested call for cleanup candidates relies on adding to what is already
// there.
void OrderDrain::gatherSupporters(Action* action, ResBase* res, int mode) {
  bridge_.log("Entering zenor_wexa.gatherSupporters() - collect ", static_cast<long>(mode));
  if (res == nullptr) {
    bridge_.log("GatherSupporters: Called with null res!");
    bridge_.setRc(RC_OH_NO, "4052");
    return;
  }
  // Concurrent resources are looked up in their cleanup form, except for candidates, whose
  // "HasMember" relationships are read from the plain form, as in the move phase reset further
  // down.
  const bool concurrent = whatIs(res) == CONCURRENT_RESOURCE;
  IxoResource* r =
      supporters::engineResourceOf(bridge_, res, concurrent && mode != SUPPORTERS_CLEANUP_CANDIDATES);
  if (r == nullptr) {
    // The object is not (or no longer) in the engine's picture: bad data,
    // not a failed engine call.
    bridge_.setRc(RC_SNO, "4074", "GatherSupporters: Unable to find WEXA resource for",
                  supporters::ownName(res).c_str());
    return;
  }
  std::list<IxoResource*> found;
  supporters::RelCallBackParmBlock block{&bridge_, mode, &found};
  bridge_.log("GatherSupporters: Making callbacks");
  IXOResourceForEachRelationshipPartner(r, 0, supporters::checkForwardRelationship, &block);
  // The backward walk comes second on purpose. Online mode keeps just the first supporter in the
  // end, so one found through "StartsAfter" or "DependsOn" wins over a containing group.
  if (mode == SUPPORTERS_ONLINE)
    IXOResourceForEachRelationshipPartner(r, 1, supporters::checkBackwardRelationship, &block);
  bridge_.log("GatherSupporters: Back from callbacks");

  // A return code of RC_OH_NO or above, also one set by the nested call, ends the loop and drops
  // what is left in found.
  while (!found.empty() && bridge_.rc() < RC_OH_NO) {
    IxoResource* e = found.front();
    found.pop_front();
    const char* pointer = IXOResourceGetVarStr(e, "config/pointer");
    if (pointer == nullptr) {
      supporters::skipped(bridge_, "4115", "Supporter has no config/pointer variable!",
                          IxoResourceGetName(e));
      continue;
    }
    bridge_.log("GatherSupporters: Supporting Resources pointer is", pointer);
    void* address = nullptr;
    // This only checks that the text reads as a pointer. The address is not used afterwards; the
    // object comes from resolveConfigPointer.
    if (std::sscanf(pointer, "%p", &address) != 1) {
      supporters::skipped(bridge_, "4128", "GatherSupporters: Unable to recreate resource pointer!", pointer);
      continue;
    }
    bool isCluster = false;
    ResBase* s = WexaBridge::resolveConfigPointer(pointer, &isCluster);
    // Null has two meanings here: with isCluster set it stands for the cluster and is a valid
    // supporter, without it the object no longer exists.
    if (s == nullptr && !isCluster) {
      // A supporter deleted since the engine last saw it supports nothing.
      bridge_.log("GatherSupporters: Supporter is gone; skipped", pointer);
      continue;
    }
    bridge_.log("GatherSupporters: Resolved resource", pointer);
    bool known = false;
    // The same supporter can be reached through several relationships, but is entered once. The
    // cluster's null entry is compared in the same way.
    for (ResBase* have : action->supporters) known = known || have == s;
    if (known) continue;
    bridge_.log("GatherSupporters: Found supporter", pointer);
    if (mode == SUPPORTERS_CLEANUP) {
      // A null supporter (the cluster) has no members to expand.
      if (s != nullptr) {
        // The supporter itself is not added, just those of its members that pass cleanupCandidate.
        // The nested mode does not recurse again.
        gatherSupporters(action, s, SUPPORTERS_CLEANUP_CANDIDATES);
      } else {
        action->supporters.push_back(nullptr);
      }
    } else {
      action->supporters.push_back(s);
    }
  }

  if (mode == SUPPORTERS_CLEANUP && !action->supporters.empty()) {
    // When the cluster was entered last, the action ends up with no supporters, and for a
    // concurrent resource the members' move phase is reset through its plain name. Otherwise the
    // last two entries stay: a, b, c becomes b, c.
    if (action->supporters.back() == nullptr) {
      action->supporters.clear();
      if (concurrent) {
        IxoResource* plain = supporters::engineResourceOf(bridge_, res, false);
        if (plain == nullptr) {
          bridge_.setRc(RC_SNO, "4201", "GatherSupporters: Unable to find WEXA resource for",
                        supporters::ownName(res).c_str());
          return;
        }
        IXOResourceForEachRelationshipPartner(plain, 0, supporters::resetMovePhaseAlongRelationship, &block);
      }
    } else {
      while (action->supporters.size() > 2) action->supporters.pop_front();
    }
  }
  // Keeps the first supporter found, so the order of the two walks above decides which one it is.
  if (mode == SUPPORTERS_ONLINE && action->supporters.size() > 1) {
    action->supporters.resize(1);
  }
  bridge_.log("Leaving zenor_wexa.gatherSupporters()");
}

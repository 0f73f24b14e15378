// The engine mirror of one daemon object: its engine resource or group, its
// variables, agent roles and triggers, its current states, its members and
// (WexaRelationships.cpp) its managed relationships.
//
// Everything here runs inside an open configuration update, on the thread
// that holds the engine lock. Objects are read through their own accessors
// (each under the object's lock, or on a copy of a list), never while an
// object lock is held by this thread.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <string>
#include <vector>

#include "morvane/classes/ClassInfo.h"
#include "morvane/classes/MoveState.h"
#include "morvane/objects/Equivalency.h"
#include "morvane/objects/ManagedRelationship.h"
#include "morvane/objects/Node.h"
#include "morvane/objects/RG.h"
#include "morvane/objects/ResBase.h"
#include "morvane/objects/Resource.h"
#include "morvane/wexa/EngineNames.h"
#include "morvane/wexa/WexaAttrChanges.h"
#include "morvane/wexa/WexaBridge.h"
#include "morvane/wexa/WexaRequests.h"

namespace {

// Entry i names the engine variable that holds word i of a NodeMask; the loops over five words
// below rely on this order.
constexpr const char* kMaskNames[5] = {"node/mask_0", "node/mask_1", "node/mask_2", "node/mask_3",
                                       "node/mask_4"};
// Linked together to each made resource. The count given to the engine in makeResource is a
// literal 3, so a trigger added here needs that number raised too.
constexpr const char* kTriggers[] = {"ZenorBase", "ZenorPublish", "ZenorAutoLock"};
constexpr unsigned kServerGroup = 16;
// Replication bits the engine must not see in a replicated flag word.
constexpr std::uint32_t kReplicatedFlagMask = 0xDEFFFFFF;
// The move state of objects that have none.
constexpr unsigned kNoMoveState = 999;

// What each mirrored kind is in the engine.
struct MirrorKind {
  // One row steers makeResource for its kind. managed becomes "flag/isManagedResource",
  // hasNodeList decides whether a mask is worked out from nodes, inCluster adds the tie to the
  // cluster, isAgg goes on to makeRelationship, and roles are linked to the daemon's agent.
  ResKind kind;
  bool managed;
  bool hasNodeList;
  bool inCluster;
  bool isAgg;
  std::vector<const char*> roles;
};

// The rows are static, so the pointer stays valid after the call. A kind without a row answers
// null, and makeResource then refuses the object with RC_SNO.
const MirrorKind* mirrorOf(ResKind kind) {
  static const MirrorKind kRows[] = {
      {RESGROUP, true, true, true, false, {"BasicAgent", "CMObserver"}},
      {EQUIVALENCY, true, false, true, true, {"BasicAgent", "ClusterManager"}},
      {FLOATING_RESOURCE, true, true, true, true, {"BasicAgent", "ClusterManager"}},
      {CONCURRENT_RESOURCE, true, true, true, true, {"BasicAgent", "ClusterManager"}},
      {FIXED_RESOURCE, false, true, false, true, {"BasicAgent", "ClusterManager", "CMObserver"}},
      {NODE, false, false, true, false, {"BasicAgent", "ClusterManager", "CMObserver"}},
      {CONCURRENT_AGGREGATOR, true, true, true, true, {"BasicAgent", "CMObserver"}},
  };
  for (const MirrorKind& k : kRows)
    if (k.kind == kind) return &k;
  return nullptr;
}

// A nonzero answer stands for an object whose name cannot be built completely. makeResource uses
// it to pass over such members; callers that give no answer pointer take the name as it is.
std::string engineNameOf(ResBase* obj, bool cleanup, int* answer = nullptr) {
  IString n;
  int rc = engineName(obj, n, nullptr, false, false, cleanup);
  if (answer != nullptr) *answer = rc;
  return n.c_str();
}

std::string ownNameOf(ResBase* obj) {
  const char* n = obj->getNameConst();
  return n != nullptr ? n : "(null)";
}

// The list from getPtr belongs to the caller and is deleted here once its pointers are copied. A
// missing list gives an empty vector, so callers can loop without a null check.
std::vector<ResBase*> listCopy(ResBase* obj, ObjChg_t type) {
  std::vector<ResBase*> out;
  if (ResBasePtrList* l = obj->getPtr(type, false, false)) {
    out.assign(l->begin(), l->end());
    delete l;
  }
  return out;
}

// The nodes an object may run on, in list order: a group's allowed nodes
// (an equivalency among them stands for its nodes), a floating or
// concurrent resource's node list, a fixed resource's one node.
std::list<Node*> nodeListOf(ResBase* res, ResKind kind) {
  std::list<Node*> nodes;
  // Null entries and entries that are not nodes are dropped here, so the cast holds for whatever a
  // list contains. Equivalencies are opened one level deep: one nested in another is dropped as
  // well.
  auto add = [&nodes](ResBase* n) {
    if (n != nullptr && n->getKind() == NODE) nodes.push_back(static_cast<Node*>(n));
  };
  if (kind == FIXED_RESOURCE) {
    add(static_cast<Resource*>(res)->getNode());
    return nodes;
  }
  const ObjChg_t list = kind == RESGROUP || kind == CONCURRENT_AGGREGATOR ? ALLOWEDNODES : NODELIST;
  for (ResBase* e : listCopy(res, list)) {
    if (e->getKind() == EQUIVALENCY)
      for (ResBase* m : listCopy(e, MBRS)) add(m);
    else
      add(e);
  }
  // An aggregate that names no nodes of its own (its manager leaves its
  // node ids empty) may run where its constituents are, in node order.
  if (nodes.empty() && (kind == FLOATING_RESOURCE || kind == CONCURRENT_RESOURCE)) {
    for (ResBase* c : listCopy(res, MBRS)) {
      // Constituents without a node add nothing, and two on the same node add it once.
      // Constituents on nodes 3, 1 and 3 give the list 1, 3.
      if (c->getKind(true) != RESOURCE) continue;
      Node* on = static_cast<Resource*>(c)->getNode();
      if (on != nullptr && std::find(nodes.begin(), nodes.end(), on) == nodes.end()) nodes.push_back(on);
    }
    nodes.sort([](Node* a, Node* b) { return a->getNodeNum() < b->getNodeNum(); });
  }
  return nodes;
}

// A parallel-resource group's members in the order they are offered in:
// ascending by their Ordering attribute, members of equal order in list
// order.
std::vector<ResBase*> membersInOrder(ResBase* group) {
  std::vector<ResBase*> members;
  if (ResBasePtrList* l = group->getMembers(false)) {
    for (ResBase* m : *l)
      if (m != nullptr) members.push_back(m);
    delete l;
  }
  // The sort must be stable to keep list order among equals: members a, b, c with Ordering 2, 1, 2
  // come out as b, a, c.
  std::stable_sort(members.begin(), members.end(),
                   [](ResBase* a, ResBase* b) { return a->getOrdering() < b->getOrdering(); });
  return members;
}

// The daemon's default group counts as storage whatever its kind. For the rest, the kind is tested
// before the cast because class information exists on resources alone.
bool isStorage(ResBase* res, const ResBase* defaultGroup) {
  if (res == defaultGroup) return true;
  if (res->getKind(true) != RESOURCE) return false;
  return ClassInfo::isStorageResource(static_cast<Resource*>(res)->getClassInfo());
}

std::string hex(long value) {
  char text[32];
  std::snprintf(text, sizeof text, "%lx", value);
  return text;
}

// Values above 2 get a text of their own here, while the callers store 0 as the number; the text
// is then the one place where the odd value shows.
const char* recoveryText(std::uint32_t policy, bool aggregate) {
  switch (policy) {
    case 0:
      return aggregate ? "Aggregate: AutomaticRecovery" : "AutomaticRecovery";
    case 1:
      return aggregate ? "Aggregate: LockOnResFailure" : "LockOnResFailure";
    case 2:
      return aggregate ? "Aggregate: LockOnAnyFailure" : "LockOnAnyFailure";
    default:
      return aggregate ? "Aggregate: Unrecognized!" : "Unrecognized!";
  }
}

}  // namespace

// The name is not used: the three-argument form derives it again from the object.
void WexaBridge::makeResource(ResBase* obj, const NodeMask& mask, const std::string& /*name*/) {
  makeResource(obj, mask, false);
}

// Callers depend on the selection being exactly these names, since the link, relationship and
// request calls that follow take no source resource. The engine reads the two pointers during the
// call, so the strings need to live no longer than that.
bool WexaBridge::selectResource(const std::string& first, const std::string& second) {
  int rc = IXOinsClearResourceSelection(my_wexae);
  if (rc != 0 && rc != 4) {
    setRc(RC_OH_NO, "4611");
    log("SelectResource: Clear_Resource_Selection failed", static_cast<long>(rc));
    return false;
  }
  const char* list[2] = {first.c_str(), second.c_str()};
  // With an empty second name the count is 1 and the engine does not look at the second pointer.
  Ixo_String_Array_Structure sel{second.empty() ? 1 : 2, list};
  if (first.empty() || IXOinsAddByName(my_wexae, &sel) != 0) {
    setRc(RC_NOGO, "4625", "SelectResource: Add_By_Name failed", first.c_str());
    return false;
  }
  return true;
}

// Creates or refreshes one object's engine resource and then makes its members through
// makeResourceMember, which calls back here. nodes limits where the object may run, as passed down
// from its container. With cleanup true the object's cleanup shadow is made under its own name.
// Failures are left in my_rc; RC_OH_NO and above stop the remaining work.
void WexaBridge::makeResource(ResBase* res, const NodeMask& nodes, bool cleanup) {
  if (res == nullptr || res->isDeleted()) return;
  // An object reached again through another container is skipped. A cleanup shadow shares the
  // object with the normal resource, which is already on the list, so it has to pass this test.
  if (visited_.count(res) != 0 && !cleanup) return;
  // Entered before any work is done, so a chain of members or relationships that leads back here
  // finds the object visited and ends.
  addToVisitedList(res);
  // What a tree's push makes is recorded with its own entry, also when
  // another tree's relationship or membership makes it.
  struct Restore {
    std::vector<std::string>*& slot;
    std::vector<std::string>* outer;
    ~Restore() { slot = outer; }
  } restore{made_names_, made_names_};
  // An object with an entry of its own collects names there from now on. The old names are saved
  // to rewritten_ before they are cleared, since afterwards nothing else here holds them. Other
  // objects keep adding to the outer list.
  if (auto entry = chainIndex_.find(res); entry != chainIndex_.end() && !cleanup) {
    made_names_ = &entry->second->madeNames;
    if (rewritten_ != nullptr) rewritten_->emplace_back(&*entry->second, *made_names_);
    made_names_->clear();
  }

  const std::string name = engineNameOf(res, cleanup);
  const std::string cleanupName = engineNameOf(res, true);
  int rc = IXOinsClearResourceSelection(my_wexae);
  if (rc != 0 && rc != 4) {
    setRc(RC_OH_NO, "2491");
    log("MakeResource, Processing", name.c_str());
    log("Clear_Resource_Selection failed", static_cast<long>(rc));
    return;
  }

  const ResKind kind = whatIs(res);
  const MirrorKind* mk = mirrorOf(kind);
  const std::uint32_t recovery = res->getRecoveryPolicy();
  const ResAttr attr{res->getMandatory() != 0, (res->getRsrcPolicy() & SELPOL_UNCONTROLLABLE) == 0,
                     res->getOrdering()};
  auto* resource = res->getKind(true) == RESOURCE ? static_cast<Resource*>(res) : nullptr;
  auto* group = kind == RESGROUP || kind == CONCURRENT_AGGREGATOR ? static_cast<RG*>(res) : nullptr;
  // Checked before anything is created: the node is needed further down for the RunsOn
  // relationship, and a refusal here leaves no half-made resource in the engine.
  if (kind == FIXED_RESOURCE && (resource == nullptr || resource->getNode() == nullptr)) {
    setRc(RC_NOGO, "2623", "MakeResource - Fixed Resource without a node", name.c_str());
    return;
  }
  if (mk == nullptr) {
    setRc(RC_SNO, "2803", "MakeResource - Unknown resource type", name.c_str());
    return;
  }
  IxoResource* R = IXOfindResource(my_wexae, name.c_str());
  if (ResBase* other = otherOwner(R, res)) {
    // Two daemon objects would share one engine resource: the later one is
    // refused and the first keeps it.
    const std::string detail = name + ": " + ownNameOf(res) + " refused, " + ownNameOf(other) + " has it";
    setRc(RC_NOGO, "11795", "MakeResource: Engine name already in use", detail.c_str());
    return;
  }
  // The engine does not hold the object's requests yet: its resource is
  // new here (a takeover's rebuild, or the object left the engine), or the
  // object is not touched for this mastership (the engine outlived an
  // earlier one). A cleanup shadow made first in the same push touches the
  // object already, so its touch alone does not say.
  const bool firstInThisEngine = R == nullptr || !res->isTouched();
  res->inUse(true);
  const bool isNew = R == nullptr;
  // An equal token means this resource was already written in the current configuration update, so
  // this is a second visit, for example from another container. It decides below whether the mask
  // is replaced or narrowed.
  const bool madeBefore = R != nullptr && IXOResourceGetVarInt(R, "config/token") == config_token;

  // ---- the node mask ----
  NodeMask mask{};
  bool disallowed = false, maskChanged = false, narrower = false;
  if (kind == EQUIVALENCY) {
    mask = NodeMask::all();
  } else if (mk->hasNodeList) {
    std::list<Node*> list = nodeListOf(res, kind);
    if (list.empty()) {
      log("MakeResource, Processing", name.c_str());
      log("WARNING: Resource has no node list defined", name.c_str());
    } else {
      calculateNodeMask(list, mask);
      // The container's nodes cut the object's own: with 0111 from the list and 0011 from the
      // container, 0011 remains.
      for (int i = 0; i < 5; ++i) mask.words[i] &= nodes.words[i];
      if (R != nullptr && !madeBefore) {
        for (int i = 0; i < 5; ++i)
          if (IXOResourceGetVarInt(R, kMaskNames[i]) != mask.words[i]) maskChanged = true;
        if (maskChanged) log("MakeResource: Node mask changed!");
      } else if (R != nullptr) {
        for (int i = 0; i < 5; ++i) {
          const Ixo_Int stored = IXOResourceGetVarInt(R, kMaskNames[i]);
          // On a second visit the nodes are the intersection of both visits. Stored 0110 and a new
          // 0011 give 0010; as that is less than was stored, the resource must be written again. A
          // new 1110 leaves 0110 and changes nothing.
          if ((mask.words[i] & stored) != stored) narrower = true;
          mask.words[i] &= stored;
        }
        log("MakeResource - reprocessing:", name.c_str());
        log(narrower ? "MakeResource: Node mask changed!" : "MakeResource: Node mask unchanged.");
      }
      disallowed = mask == NodeMask{};
    }
  }

  // ---- the engine object ----
  const char* place = nullptr;
  // Runs for existing resources too. Floating resources become "Move" groups and concurrent ones
  // "Server" groups; fixed resources, equivalencies and nodes are plain resources. place is set
  // beside each call so that a failure names the call that caused it.
  switch (kind) {
    case RESGROUP:
      rc = IXOinsCreateGroup(my_wexae, group->getMbrLoc() == kServerGroup ? "Server" : "Zenor", name.c_str());
      place = "2967";
      break;
    case FLOATING_RESOURCE:
      rc = IXOinsCreateGroup(my_wexae, "Move", name.c_str());
      place = "2979";
      break;
    case CONCURRENT_RESOURCE:
      rc = IXOinsCreateGroup(my_wexae, "Server", name.c_str());
      place = "2991";
      if (rc == 0 && !cleanup) {
        // The anchor stays selected after its creation: "CleanUp" runs from
        // it to the concurrent group.
        rc = IXOinsCreateGroup(my_wexae, "Move", cleanupName.c_str());
        place = "3003";
        if (rc == 0) rc = IXOinsAddRelationship(my_wexae, "CleanUp", name.c_str());
      }
      break;
    case CONCURRENT_AGGREGATOR:
      rc = IXOinsCreateGroup(my_wexae, "Server", name.c_str());
      place = "3019";
      break;
    default:
      rc = IXOinsCreateResource(my_wexae, name.c_str());
      place = "3032";
      break;
  }
  if (rc != 0) {
    setRc(RC_OH_NO, place);
    log("MakeResource, Processing", name.c_str());
    log("Unable to (re)create WEXA resource for ZENOR resource", static_cast<long>(rc));
    return;
  }

  IxoResource* A = nullptr;
  const bool withAnchor = kind == CONCURRENT_RESOURCE && !cleanup;
  // Names are noted once the engine has accepted them, so the list holds nothing that failed to be
  // created. The anchor is a second engine object of the same tree and has to be listed with it.
  if (made_names_ != nullptr) {
    made_names_->push_back(name);
    if (withAnchor) made_names_->push_back(cleanupName);
  }
  if (isNew) {
    R = IXOfindResource(my_wexae, name.c_str());
    if (R == nullptr) {
      setRc(RC_OH_NO, "3048", "Still unable to find WEXA resource for ZENOR resource", name.c_str());
      return;
    }
    if (withAnchor) {
      A = IXOfindResource(my_wexae, cleanupName.c_str());
      if (A == nullptr) {
        setRc(RC_OH_NO, "3061", "Still unable to find WEXA resource for ZENOR concurrent shadow resource",
              cleanupName.c_str());
        return;
      }
      // The anchor gets fixed starting states instead of the unknown ones of its group, and it is
      // not disallowed even when the group's mask is empty.
      IXOResourceSetVarInt(A, "status/reported", 1);
      IXOResourceSetVarInt(A, "status/observed", 1);
      IXOResourceSetVarInt(A, "status/automation", 4);
      IXOResourceSetVarInt(A, "resource/disallowed", 0);
      IXOResourceSetVarInt(A, "status/desired", 2);
    }
    // Starting values for a new resource. A refresh takes the other branch and leaves these three
    // states alone, so it does not wipe what the engine has learned since.
    IXOResourceSetVar(R, "status/reported", 1, "Unknown at Config load");
    IXOResourceSetVar(R, "status/observed", 1, "Unknown at Config load");
    IXOResourceSetVar(R, "status/automation", 4, "Unknown at Config load");
    IXOResourceSetVar(R, "resource/disallowed", disallowed ? 1 : 0,
                      disallowed ? "Disallowed at Config load" : "Allowed at Config load");
  } else {
    if (disallowed) IXOResourceSetVar(R, "resource/disallowed", 1, "Disallowed at Refresh");
    // A second visit that removed no node has nothing to rewrite. Relationships that point at the
    // object are still checked before the early return.
    if (!narrower && madeBefore) {
      log("MakeResource, Reprocessing", name.c_str());
      log("Previously processed on this pass");
      checkForTargetRelationships(name, res);
      return;
    }
    if (!disallowed) IXOResourceSetVar(R, "resource/disallowed", 0, "Allowed at Refresh");
  }

  // Creating the resource or the anchor may have moved the selection. With an anchor both are
  // selected, so the agent, trigger and cluster links below reach the group and its anchor in one
  // call each.
  if (!selectResource(name, withAnchor ? cleanupName : std::string())) {
    log("MakeResource, Reprocessing", name.c_str());
    log("SelectResource failed");
    return;
  }
  if (withAnchor && A == nullptr) A = IXOfindResource(my_wexae, cleanupName.c_str());

  // ---- identity, mask, nature ----
  const EngineNature nature = engineNature(kind, cleanup);
  const std::string token = hex(config_token);
  const std::string pointer = configPointerText(res);
  const bool storage = isStorage(res, host_.defaultGroup());
  // Both engine objects carry the same token, pointer, mask and colour. They differ in nature and
  // in "flag/publish", which is 1 for the resource and 0 for its anchor.
  for (IxoResource* r : {R, A}) {
    if (r == nullptr) continue;
    IXOResourceSetVar(r, "config/token", config_token, token.c_str());
    IXOResourceSetVarInt(r, "flag/publish", r == R ? 1 : 0);
    IXOResourceSetVar(r, "config/pointer", 0, pointer.c_str());
    for (int i = 0; i < 5; ++i) IXOResourceSetVarInt(r, kMaskNames[i], mask.words[i]);
    if (r == R) {
      // Just a group whose nodes differ from those of the last update has its binding reset; an
      // unchanged mask keeps the binding the engine has chosen.
      if (kind == RESGROUP && maskChanged) IXOResourceSetVarInt(r, "status/binding", 128);
      IXOResourceSetVar(r, "resource/nature", nature.number, nature.text);
    } else {
      IXOResourceSetVar(r, "resource/nature", 2, "Concurrent cleanup anchor");
    }
    IXOResourceSetVarInt(r, "flag/isManagedResource", mk->managed ? 1 : 0);
    IXOResourceSetVarInt(r, "flag/color", res->getColor());
  }
  if (storage)
    IXOResourceSetVar(R, "resource/storage", 1, "Storage resource");
  else
    IXOResourceSetVarInt(R, "resource/storage", 0);

  // ---- agent, roles, triggers, cluster ----
  rc = IXOinsClearAgentSelection(my_wexae);
  if (rc != 0 && rc != 4) {
    setRc(RC_OH_NO, "3216");
    log("MakeResource, Processing", name.c_str());
    log("Clear_Agent_Selection for ZENOR Agent failed", static_cast<long>(rc));
    return;
  }
  struct Step {
    const char* place;
    const char* text;
  };
  // Answers true when the step failed, after recording it, so each engine call below can end the
  // method in one line.
  auto failed = [&](int answer, const Step& s) {
    if (answer == 0) return false;
    setRc(RC_OH_NO, s.place);
    log("MakeResource, Processing", name.c_str());
    log(s.text, static_cast<long>(answer));
    return true;
  };
  if (failed(IXOinsSelectAgent(my_wexae, kAgentName), {"3227", "Select_Agent for ZENOR Agent failed"}))
    return;
  Ixo_String_Array_Structure roles{static_cast<Ixo_Int>(mk->roles.size()), mk->roles.data()};
  if (failed(IXOinsLinkToAgent(my_wexae, &roles), {"3240", "Link_To_Agent failed"})) return;
  Ixo_String_Array_Structure triggers{3, kTriggers};
  if (failed(IXOinsLinkToTrigger(my_wexae, &triggers), {"3263", "Link_To_Trigger failed"})) return;
  if (mk->inCluster &&
      failed(IXOinsAddRelationship(my_wexae, "InCluster", kClusterName), {"3285", "Add_Relationship failed"}))
    return;

  // ---- current states ----
  zenor_movestate_t move(kNoMoveState);
  std::uint32_t quorum = 0, health = 0;
  if (kind == FLOATING_RESOURCE || kind == CONCURRENT_RESOURCE) {
    move = zenor_movestate_t(resource->getMoveState());
    quorum = resource->getOpQuorumState();
    health = resource->getHealthState();
  } else if (kind == FIXED_RESOURCE) {
    move = resource->getFullMoveState();
    health = resource->getHealthState();
  }
  writeQuorum(res, quorum);
  writeHealth(res, health);
  writeMoveState(res, move);

  const bool valid = res->isValid();
  auto writeCleanupFlag = [&]() {
    // The object's row of the replicated cleanup list, without its pending
    // marks: a re-make keeps what the engine was told of its cleanup.
    const Ixo_Int flag = static_cast<Ixo_Int>(res->getSrData().flag & kReplicatedFlagMask);
    IXOResourceSetVar(R, "flag/cleanup", flag, "Replicated");
    IXOResourceSetVar(R, "old/flag/cleanup", flag, "Replicated");
    if (isNew) {
      IXOResourceRecordVariableHistory(R, "flag/cleanup");
      IXOResourceRecordVariableHistory(R, "old/flag/cleanup");
    }
  };
  // The node's name is taken without the cleanup form, also for a cleanup shadow: both run on the
  // same node.
  if (kind == FIXED_RESOURCE) {
    const std::string nodeName = engineNameOf(resource->getNode(), false);
    if (failed(IXOinsAddRelationship(my_wexae, "RunsOn", nodeName.c_str()),
               {"3316", "Add_Relationship failed"}))
      return;
    // What the engine now has is what the next report compares with.
    const tarn_opstate_t state = resource->getState(true);
    writeState(res, state);
    resource->reportedToEngine(state);
    if (valid) writeCleanupFlag();
  }
  if ((kind == FLOATING_RESOURCE || kind == CONCURRENT_RESOURCE)) {
    if (valid) {
      writeCleanupFlag();
      IXOResourceSetVar(R, "member/count", static_cast<Ixo_Int>(res->getInitialMemberCount()),
                        "Initial member count");
      IXOResourceSetVar(R, "instance/count", static_cast<Ixo_Int>(resource->getInstances()),
                        "Instances count");
    }
    // A true aggregate reports a state of its own, which is recorded as told to the engine.
    // Otherwise the state is worked out from the constituents.
    if ((res->getRsrcPolicy() & SELPOL_TRUE_AGGREGATE) != 0) {
      const tarn_opstate_t state = resource->getState(true);
      writeState(res, state);
      resource->reportedToEngine(state);
    } else {
      // Its constituents may have been made before it.
      writeAggregateState(resource);
    }
  }

  // Where the selection policy comes from depends on the kind; plain groups, fixed resources and
  // nodes keep 0.
  unsigned selPol = 0;
  if (kind == EQUIVALENCY)
    selPol = static_cast<Equivalency*>(res)->getPolicy();
  else if (kind == FLOATING_RESOURCE || kind == CONCURRENT_RESOURCE)
    selPol = res->getRsrcPolicy();
  else if (kind == CONCURRENT_AGGREGATOR)
    selPol = ORDERED;
  updateResAttr(kind, R, attr, selPol, recovery);
  if (A != nullptr) updateResAttr(kind, A, attr, selPol, recovery);

  // updateRGAttr selects the group alone. Nothing after it counts on the earlier selection, since
  // makeResourceMember selects the container again before it links a member.
  if (group != nullptr) {
    if (updateRGAttr(R, group, name) != RC_OK) {
      setRc(RC_OH_NO, "3441");
      log("MakeResource, Processing", name.c_str());
      log("UpdateRGAttr failed");
      return;
    }
    if (valid) writeCleanupFlag();
  }

  if (kind == NODE) {
    auto* node = static_cast<Node*>(res);
    const node_state_t state = node->getState();
    writeNodeState(node, state);
    writeNodeUsability(node, node->getOpUsabilityState());
    IXOResourceSetVar(R, "status/binding", 2, "Nodes are always bound");
    // Written after writeNodeState so that these values stand for an unknown or a gone node. For
    // other states, what writeNodeState left is kept.
    if (state == NODE_UNKNOWN) {
      IXOResourceSetVar(R, "status/observed", 1, "Unknown at Config load");
      IXOResourceSetVar(R, "status/automation", 4, "Unknown at Config load");
    } else if (state == NODE_GONE) {
      IXOResourceSetVar(R, "status/observed", 2, "Gone at Config load");
      IXOResourceSetVar(R, "status/automation", 2, "Gone at Config load");
    }
    const bool excluded = node->checkExcluded(false);
    IXOResourceSetVar(R, "node/excluded", excluded ? 1 : 0,
                      excluded ? "Excluded at config refresh" : "Included at config refresh");
    IXOResourceSetVar(R, "status/desired/default", 1, "Node Nominal State: Online");
    log("MakeResource: Node nominal state: Online");
  }

  // ---- members ----
  int seqNo = 0;
  if (kind == RESGROUP || kind == EQUIVALENCY) {
    IXOResourceSetVarInt(R, "flag/isManagedResource", 1);
    // The list is this method's to delete, on the early return as well as at the end. A break
    // leaves the loop and still reaches the delete.
    ResBasePtrList* members = res->getMembers(false);
    int count = 0;
    if (members != nullptr) {
      for (ResBase* m : *members) {
        // A member refused for its own data leaves its siblings to be made.
        if (my_rc >= RC_OH_NO) break;
        int answer = 0;
        engineNameOf(m, false, &answer);
        if (answer != 0) {
          log("MakeResource: ignore incomplete resource");
          continue;
        }
        // makeResource would refuse such a resource and record RC_NOGO; leaving it out here keeps
        // the equivalency's own make clean of that code.
        if (kind == EQUIVALENCY && m->getKind(true) == RESOURCE &&
            static_cast<Resource*>(m)->getNode() == nullptr && whatIs(m) == FIXED_RESOURCE) {
          log("MakeResource: equ ignore incomplete resource");
          continue;
        }
        if (!makeResourceMember(res, R, mask, m, name, kind == RESGROUP, false, false, ++seqNo, -1)) {
          delete members;
          return;
        }
        ++count;
      }
      delete members;
    }
    if (group != nullptr && (group->getMbrLoc() & kServerGroup) != 0) {
      log("MakeResourceMember: Set Server Group Preference to", static_cast<long>(count));
      IXOsetGroupPolicy(R, 1, count);
    }
  } else if (kind == FLOATING_RESOURCE || kind == CONCURRENT_RESOURCE) {
    // Nodes are the outer loop, so the numbers follow the node list and not the constituent list.
    // With nodes B, A and constituents x on A, y on B, y gets 1 and x gets 2. A constituent on a
    // node outside the list is not linked.
    const std::vector<ResBase*> constituents = listCopy(res, MBRS);
    for (Node* node : nodeListOf(res, kind)) {
      if (my_rc >= RC_OH_NO) break;
      for (ResBase* c : constituents) {
        if (my_rc >= RC_OH_NO) break;
        if (c->getKind(true) != RESOURCE || static_cast<Resource*>(c)->getNode() != node) continue;
        const bool binding = res->isBindingStateInitial();
        if (!makeResourceMember(res, R, mask, c, name, false, binding, false, ++seqNo,
                                static_cast<int>(recovery))) {
          res->setBindingStateInitial(false);
          return;
        }
        // The anchor takes the cleanup shadow of the same constituent under the same number, so
        // group and anchor list their members in the same order.
        if (withAnchor && !makeResourceMember(res, A, mask, c, cleanupName, false, binding, true, seqNo,
                                              static_cast<int>(recovery)))
          return;
      }
      // Only the constituents on the first node of the list are bound at
      // first.
      res->setBindingStateInitial(false);
    }
  } else if (kind == CONCURRENT_AGGREGATOR) {
    IXOResourceSetVarInt(R, "flag/isManagedResource", 1);
    // Members are numbered in Ordering order, and that number becomes their "Selects/"
    // relationship. The aggregator's recovery policy is handed on to each of them.
    for (ResBase* m : membersInOrder(res)) {
      if (my_rc >= RC_OH_NO) break;
      log("makeResource: Checking concurrent aggregator member");
      if (!makeResourceMember(res, R, mask, m, name, false, res->isBindingStateInitial(), false, ++seqNo,
                              static_cast<int>(recovery))) {
        res->setBindingStateInitial(false);
        return;
      }
    }
  }

  // ---- relationships ----
  std::vector<ResBase*> rels;
  // A group may have a companion resource that carries relationships of its own; these are made
  // from the group, together with the group's.
  if (group != nullptr) {
    rels = listCopy(res, SRC_OF);
    if (Resource* companion = group->getRGToRsrc(false))
      for (ResBase* r : listCopy(companion, SRC_OF)) rels.push_back(r);
    checkForTargetRelationships(name, res);
  } else if (resource != nullptr) {
    rels = listCopy(res, SRC_OF);
    checkForTargetRelationships(name, res);
  } else {
    log("MakeResource: Non-relationship entity");
  }
  const NodeMask all = NodeMask::all();
  for (ResBase* o : rels) {
    if (my_rc >= RC_OH_NO) break;
    if (o->getKind() != RELATIONSHIP) continue;
    auto* rel = static_cast<ManagedRelationship*>(o);
    // The code is compared with the one from before the call, because an earlier refusal may still
    // be recorded. A failure below RC_OH_NO is logged and the next relationship is tried.
    const WEXA_RC before = my_rc;
    makeRelationship(rel, res, name, mk->isAgg, rel->getRelType().Rel, all);
    if (my_rc != before) {
      log("MakeResource: Processing", name.c_str());
      log("MakeResource: MakeRelationship failed, rc", static_cast<long>(my_rc));
    }
  }
  // A valid object's subscriptions (only added: this is a push) and a
  // valid group's excluded nodes.
  if (valid && !cleanup && my_rc < RC_OH_NO && (kind == RESGROUP || kind == CONCURRENT_AGGREGATOR))
    WexaAttrChanges::modifyAttrRGExcludeList(*this, res);
  if (valid && !cleanup && my_rc < RC_OH_NO &&
      (kind == RESGROUP || kind == CONCURRENT_AGGREGATOR || kind == EQUIVALENCY ||
       kind == FLOATING_RESOURCE || kind == CONCURRENT_RESOURCE || kind == FIXED_RESOURCE))
    WexaAttrChanges::modifyAttrSubscriptionList(*this, res, false);
  // Requests that came while the object was not in the engine yet. An
  // engine that takes the object in for the first time gets every stored
  // request: the waiting list of a node that was not master holds only its
  // latest commit's changes, and one that was master before forgot none of
  // that time's requests in its engine.
  if ((group != nullptr || resource != nullptr) && !cleanup && my_rc < RC_OH_NO) {
    RequestList waiting = firstInThisEngine ? res->requestsForNewEngine() : res->takeNewRequests();
    // Only a resource that was in the engine before can hold requests that are no longer stored; a
    // new one has none to withdraw.
    if (firstInThisEngine && !isNew) withdrawUnstoredRequests(*this, res, waiting);
    if (!waiting.empty()) {
      // The list goes back to the object first, because modifyAttrRequests is called with the
      // object and not with the list.
      res->keepNewRequests(std::move(waiting));
      modifyAttrRequests(*this, res, nullptr);
    }
  }
}

// Makes the member first and then ties it to the container, since the tie needs an engine resource
// to point at. True also covers a member that was left out, so the container goes on with the next
// one; false means an engine call failed and the container's make ends.
bool WexaBridge::makeResourceMember(ResBase* res, IxoResource* container, const NodeMask& rn, ResBase* member,
                                    const std::string& resName, bool isManagedResource, bool initBinding,
                                    bool isCleanupShadow, int seqNo, int recoveryPolicy) {
  const std::string memberName = engineNameOf(member, isCleanupShadow);
  makeResource(member, rn, isCleanupShadow);
  IxoResource* M = IXOfindResource(my_wexae, memberName.c_str());
  if (otherOwner(M, member) != nullptr) {
    // Refused for its name: the container does not take another object's
    // engine resource as this member.
    log("MakeResourceMember: member refused for its engine name", memberName.c_str());
    return true;
  }
  if (M == nullptr) {
    log("MakeResourceMember, Processing", resName.c_str());
    log("Unable to find WEXA resource for ZENOR member resource", memberName.c_str());
    log("Assuming skipped due to node constraints");
    return true;
  }
  if (IXOResourceGetVarInt(M, "config/token") != config_token)
    log("MakeResourceMember, suppressing ghost ", memberName.c_str());
  const ResKind containerKind = whatIs(res);
  // These values are written after makeResource has set the member's own, so they take precedence
  // over them. A changed order would lose the binding, the nature and the policy of the container.
  if (initBinding) IXOResourceSetVarInt(M, "status/binding", 1);
  if (isManagedResource && !isCleanupShadow) IXOResourceSetVarInt(M, "flag/isManagedResource", 1);
  if (containerKind == CONCURRENT_AGGREGATOR && !isCleanupShadow)
    IXOResourceSetVar(M, "resource/nature", 2049, "Member of ParallelResource");
  // Groups and equivalencies pass -1 and leave the member's own policy alone. An aggregate's
  // policy replaces it: 1 is stored as 1, while 5 is stored as 0 with the text "Aggregate:
  // Unrecognized!".
  if (recoveryPolicy >= 0)
    IXOResourceSetVar(M, "recovery/policy", recoveryPolicy <= 2 ? recoveryPolicy : 0,
                      recoveryText(static_cast<std::uint32_t>(recoveryPolicy), true));

  // True means that the engine refused and the failure is recorded. Callers then return false,
  // which stops the container.
  auto fail = [&](int answer, const char* place, const char* text) {
    if (answer == 0) return false;
    setRc(RC_OH_NO, place);
    log("MakeResourceMember, Processing", resName.c_str());
    log(text, static_cast<long>(answer));
    return true;
  };
  // A group takes its members in two ways. Resources, equivalencies and aggregators are tied by
  // relationships from the selected group; other kinds, such as nested groups, are added with the
  // group selected as the agent.
  if (containerKind == RESGROUP) {
    const ResKind mkind = whatIs(member);
    const bool linked = mkind == EQUIVALENCY || mkind == FLOATING_RESOURCE || mkind == CONCURRENT_RESOURCE ||
                        mkind == FIXED_RESOURCE || mkind == CONCURRENT_AGGREGATOR;
    if (!linked) {
      int rc = IXOinsClearAgentSelection(my_wexae);
      if (rc != 0 && rc != 4) return !fail(rc, "2157", "Clear_Agent_Selection for Group Agent failed");
      if (fail(IXOinsSelectAgent(my_wexae, resName.c_str()), "2169", "Select_Agent for Group Agent failed"))
        return false;
      if (fail(IXOinsAddGroupMember(my_wexae, memberName.c_str()), "2185", "Add_Group_Member failed"))
        return false;
    } else {
      // Making the member changed the engine's resource selection, so the group must be selected
      // again. Otherwise the relationships would start from the wrong resource.
      if (!selectResource(resName, std::string())) return false;
      const qn_resource_handle* h = res->getRsrcHndl();
      // "MovePropagator" is added just for a group with a handle in which at least one field is
      // set. "HasMember" follows in both cases, and its failure is the one that counts.
      const bool nullHandle = h->header == 0 && h->id1 == 0 && h->id2 == 0 && h->id3 == 0 && h->id4 == 0;
      if (!nullHandle) IXOinsAddRelationship(my_wexae, "MovePropagator", memberName.c_str());
      if (fail(IXOinsAddRelationship(my_wexae, "HasMember", memberName.c_str()), "2135",
               "Add_Relationship failed"))
        return false;
    }
    if ((static_cast<RG*>(res)->getMbrLoc() & kServerGroup) != 0) {
      log("MakeResourceMember: Added as Server Group Member");
      IXOsetGroupMemberPolicy(my_wexae, container, memberName.c_str(), 3200, 500);
    }
    return true;
  }
  // A node equivalency hands its colour on to its members.
  if (containerKind == EQUIVALENCY && res->getColor() > 0)
    IXOResourceSetVarInt(M, "flag/color", res->getColor());
  // Selected again for the same reason as for groups: the member's make left another selection
  // behind.
  if (!selectResource(resName, std::string())) return false;
  const bool aggregate = containerKind == FLOATING_RESOURCE || containerKind == CONCURRENT_RESOURCE ||
                         containerKind == CONCURRENT_AGGREGATOR;
  if (fail(IXOinsAddRelationship(my_wexae, aggregate ? "HasMember" : "Selectable", memberName.c_str()),
           "2244", "Add_Relationship failed"))
    return false;
  // The sequence number is part of the relationship's name, as in "Selects/3", so each member of a
  // container gets a relationship of its own and the order can be read from it.
  const std::string selects = "Selects/" + std::to_string(seqNo);
  if (fail(IXOinsAddRelationship(my_wexae, selects.c_str(), memberName.c_str()), "2262",
           "Add_Relationship failed"))
    return false;
  return true;
}

// Called once for the resource and, for a concurrent resource, once more for its anchor. It writes
// variables through the given pointer, so it neither needs nor changes the selection.
void WexaBridge::updateResAttr(ResKind kind, IxoResource* r, const ResAttr& attr, unsigned selPol,
                               std::uint32_t recovery) {
  if (kind == NODE) {
    IXOResourceSetVar(r, "resource/mandatory", 1, "Nodes are always mandatory");
    IXOResourceSetVar(r, "resource/controllable", 1, "Nodes are never controllable");
  } else {
    IXOResourceSetVar(r, "resource/mandatory", attr.Mandatory ? 1 : 0,
                      attr.Mandatory ? "Mandatory" : "Non-mandatory");
    // The number is inverted against the attribute: a controllable object gets 0 and one that is
    // not gets 1, which agrees with the 1 written for nodes above.
    IXOResourceSetVar(r, "resource/controllable", attr.Controllable ? 0 : 1,
                      attr.Controllable ? "Controllable" : "Not controllable");
  }
  IXOResourceSetVarInt(r, "resource/order", static_cast<Ixo_Int>(attr.Ordering));
  IXOResourceSetVar(r, "policy/selection", static_cast<Ixo_Int>(selPol), "Selection policy set");
  IXOResourceSetVar(r, "recovery/policy", recovery <= 2 ? static_cast<Ixo_Int>(recovery) : 0,
                    recoveryText(recovery, false));
}

// Writes the group's constraint, priority and nominal state, then places a "desiredStatus" request
// that matches the nominal state. Any answer but RC_OK makes makeResource stop before the group's
// members are made.
WEXA_RC WexaBridge::updateRGAttr(IxoResource* r, RG* group, const std::string& name) {
  struct Constraint {
    unsigned location;
    Ixo_Int value;
    const char* text;
  };
  static constexpr Constraint kConstraints[] = {{1, 1, "Collocated"},
                                                {2, 2, "Affinity"},
                                                {4, 4, "Anti-affinity"},
                                                {8, 8, "Anti-Collocated"},
                                                {16, 16, "ServerGROUP"}};
  // Stays in force when no row equals the group's location; a location of 4 gives 4 with
  // "Anti-affinity".
  Constraint c{0, 0, "No constraint"};
  for (const Constraint& k : kConstraints)
    if (k.location == group->getMbrLoc()) c = k;
  IXOResourceSetVar(r, "group/constraint", c.value, c.text);
  IXOResourceSetVar(r, "group/priority", static_cast<Ixo_Int>(group->getPriority()), "Priority");

  const tarn_opstate_t nominal = group->getNominalState();
  // Without a clear nominal state the default is offline and the method returns before a request
  // is placed, still with RC_OK, so the group's members are made as usual.
  if (nominal != TARN_OPSTATE_ONLINE && nominal != TARN_OPSTATE_OFFLINE) {
    log("Unexpected NominalState value", static_cast<long>(nominal));
    IXOResourceSetVar(r, "status/desired/default", 2, "Nominal State: Offline");
    log("UpdateRGAttr: Defaulted to nominal state: Offline");
    return RC_OK;
  }
  const bool online = nominal == TARN_OPSTATE_ONLINE;
  struct Places {
    const char* clear;
    const char* select;
    const char* request;
  };
  // The online and offline paths run through the same calls below. The places are chosen here so
  // that a recorded failure still tells which of the two it was.
  const Places p = online ? Places{"1882", "1897", "1913"} : Places{"1938", "1953", "1969"};
  const char* text = online ? "Nominal State: Online" : "Nominal State: Offline";
  IXOResourceSetVar(r, "status/desired/default", online ? 1 : 2, text);
  int rc = IXOinsClearResourceSelection(my_wexae);
  if (rc != 0 && rc != 4) {
    setRc(RC_OH_NO, p.clear);
    log("UpdateRGAttr, Processing", name.c_str());
    log("Clear_Resource_Selection failed", static_cast<long>(rc));
    return RC_OH_NO;
  }
  const char* one[1] = {name.c_str()};
  Ixo_String_Array_Structure sel{1, one};
  if (IXOinsAddByName(my_wexae, &sel) != 0) {
    setRc(RC_OH_NO, p.select);
    log("UpdateRGAttr, Processing", name.c_str());
    log("Add_By_Name failed");
    return RC_OH_NO;
  }
  // The request applies to the group selected just above. Its action is 8 for online and 4 for
  // offline, the same codes engineMadeRequest reads, and online carries the higher priority
  // number.
  if (IXOinsAddRequest(my_wexae, "desiredStatus", "zenor", text, online ? 8 : 4, online ? 0x740000 : 0x720000,
                       0x100, 0, 0, nullptr) != 0) {
    setRc(RC_OH_NO, p.request);
    log("UpdateRGAttr, Processing", name.c_str());
    log(online ? "Add_Request for Nominal State: Online failed"
               : "Add_Request for Nominal State: Offline failed");
    return RC_OH_NO;
  }
  if (online) IXOResourceSetVar(r, "group/request/changed", 1, "Nominal State Online");
  return RC_OK;
}

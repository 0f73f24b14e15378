// Attribute changes that reach the engine as relationships and variables of
// more than the object's own engine resource: event subscriptions (the
// agent's "SubscribeEvent" relationships), a group's excluded nodes and the
// move eligibility of an aggregate's members from its cleanup list.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "IString.h"
#include "morvane/objects/Node.h"
#include "morvane/objects/ObjectCore.h"
#include "morvane/objects/RG.h"
#include "morvane/objects/ResBase.h"
#include "morvane/objects/Resource.h"
#include "morvane/wexa/EngineNames.h"
#include "morvane/wexa/WexaAttrChanges.h"
#include "morvane/wexa/WexaBridge.h"
#include "morvane/wexa/WexaRelWalk.h"
#include "morvane/wexa/WexaSimulation.h"

namespace relwalk {

namespace {
// The relationship prefix the parser looks for. subscriptionRel and both removals in
// modifyAttrSubscriptionList spell out the same text, so a change here has to be made there too.
constexpr char kSubscribe[] = "SubscribeEvent";
// Plain prefix test; strncmp reads both strings, so neither may be null. parseSubscription checks
// for null before it calls this.
bool begins(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}
}  // namespace

// Takes a name such as "SubscribeEvent/ops/12" apart into Consumer "ops" and EventFamily 12. It is
// the reverse of subscriptionRel. On false, *out has not been touched, because nothing is written
// until the last check has passed. The name carries no event filter, so none is set from it.
bool parseSubscription(const char* relName, subscription* out) {
  if (relName == nullptr || !begins(relName, kSubscribe)) return false;
  const char* first = std::strchr(relName, '/');
  if (first == nullptr) return false;
  const char* second = std::strchr(first + 1, '/');
  // Rejects an empty consumer: in "SubscribeEvent//12" the second slash directly follows the
  // first.
  if (second == nullptr || second == first + 1) return false;
  const char* family = second + 1;
  if (*family == '\0' || *family == '/') return false;
  char* end = nullptr;
  // strtoul sets errno on overflow but never clears it, so a value left by an earlier call would
  // make a good number look bad.
  errno = 0;
  const unsigned long value = std::strtoul(family, &end, 10);
  // The number must run to the end of the name and fit 32 bits: "12x" stops at the x, and
  // 4294967296 is one above the limit. Where unsigned long itself has 32 bits, errno catches the
  // overflow instead.
  if (end == family || *end != '\0' || errno != 0 || value > 0xFFFFFFFFul) return false;
  out->clear();
  // A longer consumer is cut to kConsumerLength - 1 bytes, which leaves one byte for the
  // terminator.
  const std::size_t n =
      std::min<std::size_t>(static_cast<std::size_t>(second - first - 1), kConsumerLength - 1);
  // memcpy adds no terminator, so the end of the string depends on what clear() left in Consumer.
  // Keep clear() ahead of this copy.
  std::memcpy(out->Consumer, first + 1, n);
  out->EventFamily = static_cast<std::uint32_t>(value);
  return true;
}

// Callback for IXOResourceForEachRelationshipPartner. The context must be a RelWalkContext, whose
// op decides what is done with each partner. It returns 1 in every case; the result of an add or
// remove goes into c->rc instead.
int handleRelationships(const char* relName, const char* partner, void* context) {
  auto* c = static_cast<RelWalkContext*>(context);
  switch (c->op) {
    case COLLECT_SUBSCRIPTIONS: {
      subscription s;
      // A name that does not parse as a subscription is passed over, so the walk may cover
      // relationships of other kinds.
      if (c->subList != nullptr && parseSubscription(relName, &s)) c->subList->push_back(s);
      break;
    }
    case REMOVE_ALONG_MEMBERS:
      // Two relationships are in play: "Selects" is the one being walked and finds the member,
      // while c->relName is the one changed on that member.
      if (begins(relName, "Selects"))
        c->rc = IXOinsRemoveRelationship(c->engine, c->relName.c_str(), partner, 1);
      break;
    case ADD_ALONG_MEMBERS:
      if (begins(relName, "Selects")) c->rc = IXOinsAddRelationship(c->engine, c->relName.c_str(), partner);
      break;
    default:
      break;
  }
  return 1;
}

}  // namespace relwalk

namespace {

// Asks for the engine name with the current simulation state passed along. The lookups, selections
// and name lists in these methods all go through here, so an object is spelled the same way in
// each of them.
std::string subNameOf(ResBase* obj) {
  IString n;
  engineName(obj, n, nullptr, false, WexaSimulation::simulating(), false);
  return n.c_str();
}

// Return codes 0 and 4 both count as success for clearing the selection and for evaluating. The
// Add_By_Name calls are held to 0 alone.
bool selectionOk(int rc) { return rc == 0 || rc == 4; }

// The kinds whose "Selects" partners get the subscriptions as well as the object itself.
bool reachesMembers(ResBase* res) {
  const ResKind k = whatIs(res);
  return k == EQUIVALENCY || k == FLOATING_RESOURCE || k == CONCURRENT_RESOURCE;
}

// Builds the name that parseSubscription reads back: consumer "ops" with family 12 gives
// "SubscribeEvent/ops/12". EventFilter is not part of it.
std::string subscriptionRel(const subscription& s) {
  return std::string("SubscribeEvent/") + s.Consumer + "/" + std::to_string(s.EventFamily);
}

// Makes the agent the sole selected resource. The relationship calls that follow name just the
// relationship and the partner, so the selection supplies the side the relationship starts from.
// Clearing must come first, or resources selected earlier would be subscribed too.
bool selectAgent(WexaBridge& b) {
  if (!selectionOk(IXOinsClearResourceSelection(b.engine()))) {
    b.setRc(RC_OH_NO, "8151");
    b.log("SelectResource: Clear_Resource_Selection failed");
    return false;
  }
  const char* one[1] = {WexaBridge::kAgentName};
  Ixo_String_Array_Structure sel{1, one};
  return IXOinsAddByName(b.engine(), &sel) == 0;
}

}  // namespace

// Reads the subscriptions the engine holds, marks them against the wanted list, then removes the
// old relationships and makes the wanted ones again. With updateConfig false it opens no
// configuration update, removes nothing, leaves the members alone and does not evaluate; it just
// adds the wanted relationships to the object itself.
void WexaAttrChanges::modifyAttrSubscriptionList(WexaBridge& b, ResBase* res, bool updateConfig) {
  Ixo_WEXAE* engine = b.engine();
  const std::string name = subNameOf(res);
  b.log("ModifyAttrSubscriptionList: start", name.c_str());
  // A constituent takes its aggregate's subscriptions.
  ResBase* owner = res;
  // The RESOURCE test guards the cast to Resource. Only the list is taken from the aggregate: the
  // engine resource, the relationships and the messages stay with res.
  if (whatIs(res) == FIXED_RESOURCE && res->getKind(true) == RESOURCE) {
    if (Resource* aggregate = static_cast<Resource*>(res)->getAggregate()) {
      owner = aggregate;
      b.log("ModifyAttrSubscriptionList: inherit list from", aggregate->getNameConst());
    }
  }
  IxoResource* R = IXOfindResource(engine, name.c_str());
  if (R == nullptr) {
    b.setRc(RC_NOGO, "8041", "ModifySubscription: resource does not exist", name.c_str());
    b.log("ModifySubscription: Unable to find WEXA resource for", res->getNameConst());
    return;
  }
  // An empty list alone is not enough to stop. If the flag is still 1, the object was subscribed
  // before, and the method has to go on so that the old relationships are removed.
  if (res->noSubscriptions() && IXOResourceGetVarInt(R, "flag/is/subscribed") == 0) {
    b.log("ModifySubscription: no changes to the list - 1");
    return;
  }
  // What the engine holds, against the owner's list.
  std::vector<subscription> inEngine;
  relwalk::RelWalkContext collect{engine, std::string(), 0, relwalk::COLLECT_SUBSCRIPTIONS, &inEngine};
  // Direction 1 walks the relationships that point at the object, since subscriptions run from the
  // agent to it. The member walks further down use direction 0.
  IXOResourceForEachRelationshipPartner(R, 1, relwalk::handleRelationships, &collect);
  std::vector<subscription> wanted = owner->getSubscriptions();
  // InternalOperation ends as 1 for wanted but not held, 2 for held but not wanted, and 0 for
  // both. If the engine holds A and B while B and C are wanted, A gets 2, B gets 0 on both sides
  // and C gets 1.
  for (subscription& w : wanted) w.InternalOperation = 1;
  for (subscription& e : inEngine) {
    e.InternalOperation = 2;
    for (subscription& w : wanted) {
      if (w == e) {
        w.InternalOperation = 0;
        e.InternalOperation = 0;
      }
    }
  }
  std::vector<subscription> compared = inEngine;
  for (const subscription& w : wanted)
    if (w.InternalOperation == 1) compared.push_back(w);
  if (compared.empty()) {
    b.log("ModifySubscription: no changes to the list");
    return;
  }
  const bool subscribed = !wanted.empty();
  // Remembered on the engine resource for the next call, whose early return above reads it.
  IXOResourceSetVarInt(R, "flag/is/subscribed", subscribed ? 1 : 0);
  // If the update cannot be opened, the method leaves before any relationship is touched, and
  // there is nothing to complete.
  if (updateConfig && IXOinsUpdateConfiguration(engine, WexaBridge::kResourcesName, IXO_CONFIG_UPDATE) != 0) {
    b.setRc(RC_NOGO, "8142", "ModifySubscription: Update_Configuration failed for resource", name.c_str());
    b.log("ModifySubscription: Update_Configuration failed");
    return;
  }
  // From here an opened update is completed on every way out.
  auto complete = [&]() {
    if (updateConfig && IXOinsCompleteConfiguration(engine) != 0) {
      b.setRc(RC_OH_NO, "8350");
      b.log("ModifySubscription: Complete_Configuration failed");
    }
  };
  if (!selectAgent(b)) {
    complete();
    return;
  }
  for (const subscription& s : compared) {
    char line[96];
    std::snprintf(line, sizeof line, "Subscription %s/%d/%d %s", s.Consumer, static_cast<int>(s.EventFamily),
                  static_cast<int>(s.EventFilter), s.InternalOperation == 1 ? "added" : "deleted");
    b.log(line);
  }
  if (updateConfig) {
    // Every subscription of the object goes, the members' too; the wanted
    // ones are made again below.
    if (reachesMembers(res)) {
      // The walk starts at the object's engine resource, but the relationships removed belong to
      // the agent, so selectAgent must have succeeded before this.
      relwalk::RelWalkContext remove{engine, "SubscribeEvent", 0, relwalk::REMOVE_ALONG_MEMBERS, nullptr};
      IXOResourceForEachRelationshipPartner(R, 0, relwalk::handleRelationships, &remove);
    }
    IXOinsRemoveRelationship(engine, "SubscribeEvent", name.c_str(), 1);
    b.log("ModifySubscription: Remove pending subscriptions for ", name.c_str());
  }
  // The initial-event subscriptions first, then the others.
  bool initial = false;
  // Pass 0 takes the subscriptions with bit 0 of EventFilter set, pass 1 the rest. With filters 1,
  // 0 and 3, the first and third are made in pass 0 and the second in pass 1.
  for (int pass = 0; pass < 2; ++pass) {
    // The agent is selected afresh so that pass 1 does not depend on what the evaluation at the
    // end of pass 0 left selected.
    if (pass == 1 && !selectAgent(b)) {
      b.setRc(RC_OH_NO, "8296");
      b.log("ModifySubscription: Unable to locate Zenor agent");
      complete();
      return;
    }
    for (const subscription& s : wanted) {
      const bool marked = (s.EventFilter & 1u) != 0;
      if (marked != (pass == 0)) continue;
      const std::string rel = subscriptionRel(s);
      if (updateConfig && reachesMembers(res)) {
        relwalk::RelWalkContext add{engine, rel, 0, relwalk::ADD_ALONG_MEMBERS, nullptr};
        IXOResourceForEachRelationshipPartner(R, 0, relwalk::handleRelationships, &add);
      }
      b.log(marked ? "ModifySubscription: Establish initial event subscription "
                   : "ModifySubscription: Establish subscription ",
            rel.c_str());
      if (IXOinsAddRelationship(engine, rel.c_str(), name.c_str()) != 0) {
        b.setRc(RC_NOGO, marked ? "8258" : "8333",
                "ModifySubscription: Unable to establish subscription for resource", name.c_str());
        b.log("ModifySubscription: Unable to establish subscription ", rel.c_str());
        complete();
        return;
      }
      // Set after the add has succeeded, so the initial event is asked for only when at least one
      // marked subscription was made.
      initial = initial || marked;
    }
    if (pass == 0 && initial) {
      IXOResourceSetVar(R, "resource/initial/event", 1, "Deliver Initial Event");
      // With updateConfig the old subscriptions are gone and the unmarked ones are not back yet,
      // so this evaluation runs with just the marked ones renewed. Moving it after pass 1 would
      // lose that separation.
      if (updateConfig && !selectionOk(IXOinsEvaluate(engine))) {
        b.setRc(RC_OH_NO, "8282");
        b.log("Deliver Event Processing", name.c_str());
        b.log("Evaluate failed");
        complete();
        return;
      }
    }
  }
  complete();
}

// Rebuilds the whole exclude list from the group's excluded nodes and writes it over the old one.
// Nothing is merged with what the engine held, and no evaluation is run here.
void WexaAttrChanges::modifyAttrRGExcludeList(WexaBridge& b, ResBase* res) {
  const ResKind kind = whatIs(res);
  const std::string name = subNameOf(res);
  if (kind != RESGROUP && kind != CONCURRENT_AGGREGATOR) {
    b.setRc(RC_NOGO, "7763", "ModifyAttrRGExcludeList: called for non RG resource", name.c_str());
    return;
  }
  IxoResource* R = IXOfindResource(b.engine(), name.c_str());
  if (R == nullptr) {
    b.setRc(RC_NOGO, "7777", "ModifyAttrRGExcludeList: resource does not exist", name.c_str());
    b.log("ModifyAttrRGExcludeList: Unable to find WEXA resource for", res->getNameConst());
    return;
  }
  std::string text;
  Ixo_Int count = 0;
  // The returned list is deleted below and so belongs to this method; the nodes in it do not. A
  // null list leaves count at 0.
  if (ResBasePtrList* excluded = res->getPtr(RG_EXCLUDEDNODES, false, false)) {
    for (ResBase* n : *excluded) {
      // Skipped entries must not raise count, because it is stored as the number of names in text.
      if (n == nullptr || n->getKind() != NODE) continue;
      // The separator goes before each name but the first: nodes n1 and n2 give "n1 n2" with count
      // 2.
      if (count++ > 0) text += ' ';
      text += subNameOf(n);
    }
    delete excluded;
  }
  if (!selectionOk(IXOinsClearResourceSelection(b.engine()))) {
    b.setRc(RC_OH_NO, "7828");
    b.log("ModifyAttrRGExcludeList, Processing", name.c_str());
    b.log("Clear_Resource_Selection failed");
    return;
  }
  const char* one[1] = {name.c_str()};
  Ixo_String_Array_Structure sel{1, one};
  if (IXOinsAddByName(b.engine(), &sel) != 0) {
    b.setRc(RC_OH_NO, "7844");
    b.log("ModifyAttrRGExcludeList, Processing", name.c_str());
    b.log("Add_By_Name failed");
    return;
  }
  // With no nodes left, 0 and a null text are written, so an emptied list replaces the earlier
  // one.
  IXOResourceSetVar(R, "resource/exclude/list", count, count > 0 ? text.c_str() : nullptr);
  b.log("ModifyAttrRGExcludeList: Set the exclude list to", text.c_str());
}

namespace {

// Bit 0x4000 set means not eligible. It is cleared first and set again if needed, and the other
// bits are kept: 0x4002 becomes 0x0002 for an eligible member, and 0x0002 becomes 0x4002 for one
// that is not.
int markMoveEligible(IxoResource* r, void* context) {
  const bool eligible = *static_cast<bool*>(context);
  Ixo_Int move = IXOResourceGetVarInt(r, "status/move") & ~static_cast<Ixo_Int>(0x4000);
  if (!eligible) move |= 0x4000;
  IXOResourceSetVarInt(r, "status/move", move);
  return 1;
}

}  // namespace

// Works in two rounds: first all members get a default, then the listed ones are corrected. With
// members a, b and c and a list naming b, all three are made ineligible and then b is made
// eligible. The names are collected before the selection is touched.
void WexaAttrChanges::modifyAttrCleanup(WexaBridge& b, ResBase* res) {
  Ixo_WEXAE* engine = b.engine();
  const std::string name = subNameOf(res);
  // The members the cleanup list names (handles of vanished resources
  // leave the list on the way); an empty list makes every member eligible.
  std::vector<std::string> listed;
  if (res->getKind(true) == RESOURCE) {
    auto* r = static_cast<Resource*>(res);
    const std::vector<qn_resource_handle> handles = r->getCleanupList();
    std::vector<qn_resource_handle> kept;
    ObjectCore* core = objectCore();
    for (const qn_resource_handle& h : handles) {
      ResBase* m = core != nullptr ? core->findRsrcByRH(LISTMGDRSRC, &h, false) : nullptr;
      if (m == nullptr) continue;
      kept.push_back(h);
      listed.push_back(subNameOf(m));
    }
    // kept holds a subset of handles in the same order, so a difference in size is enough to show
    // that an entry was dropped.
    if (kept.size() != handles.size()) r->setCleanupList(kept);
  }
  if (!selectionOk(IXOinsClearResourceSelection(engine))) {
    b.setRc(RC_OH_NO, "6945");
    b.log("modifyAttrCleanup, Processing", name.c_str());
    b.log("Clear_Resource_Selection failed");
    return;
  }
  const char* one[1] = {name.c_str()};
  Ixo_String_Array_Structure self{1, one};
  if (IXOinsAddByName(engine, &self) != 0) {
    b.setRc(RC_NOGO, "6962", "ModifyAttrMgd: resource does not exist", name.c_str());
    b.log("ModifyAttrMgd, Processing", name.c_str());
    b.log("Add_By_Name failed");
    return;
  }
  static const char* const kMembers[] = {"HasMember", nullptr};
  // Widens the selection from the object to its members, which is why the object had to be
  // selected alone first.
  if (IXOinsAddByRelationship(engine, 1, 0, kMembers) != 0) {
    b.setRc(RC_NOGO, "6977", "ModifyAttrMgd: add by relationship failed");
    b.log("Add_By_Relationship failed");
    return;
  }
  // The object was just the starting point. Left selected, it would have its own status/move
  // changed by the walk below.
  if (IXOinsRemoveByName(engine, &self) != 0) {
    b.setRc(RC_NOGO, "6986", "ModifyAttrMgd: resource does not exist", name.c_str());
    return;
  }
  bool eligible = listed.empty();
  IXOforEachSelectedResource(engine, markMoveEligible, &eligible);
  // With an empty list the first round already made all members eligible, so there is nothing to
  // correct.
  if (listed.empty()) return;
  if (!selectionOk(IXOinsClearResourceSelection(engine))) {
    b.setRc(RC_OH_NO, "7008");
    return;
  }
  std::vector<const char*> names;
  // The pointers are borrowed from the strings in listed, which must not change until the engine
  // call has returned.
  for (const std::string& n : listed) names.push_back(n.c_str());
  Ixo_String_Array_Structure sel{static_cast<Ixo_Int>(names.size()), names.data()};
  if (IXOinsAddByName(engine, &sel) != 0) {
    b.setRc(RC_NOGO, "7027", "ModifyAttrCleanup, resource does not exist", name.c_str());
    b.log("ModifyAttrMgd, Processing", name.c_str());
    b.log("Add_By_Name failed");
    return;
  }
  eligible = true;
  IXOforEachSelectedResource(engine, markMoveEligible, &eligible);
}

/*
 * Turns the events of a selection into changes of its container's members. The five handleEvent
 * methods differ only in the Family they pass to runFamilyEvent, which sorts out errors, flattens
 * the attributes into SlctAttrs and looks up the member by handle. The event flags then decide: an
 * unassign schedules the member's removal, other flags make a missing member through makeResource,
 * and no flags mean a plain change. SlctCourse::update finally applies the family's values to the
 * member. The code relies on deliverEvent having set and referenced the event's container
 * beforehand, and a member found or made is held by a reference until the event is done.
 */
#include "morvane/tarnapi/SlctCallbacks.h"

#include <cstring>
#include <exception>
#include <vector>

#include "morvane/classes/ClassInfo.h"
#include "morvane/tarnapi/ManagedResourceLink.h"
#include "morvane/objects/Node.h"
#include "morvane/objects/Resource.h"
#include "morvane/tarnapi/RsrcCallbacks.h"
#include "morvane/tarnapi/SlctModel.h"
#include "morvane/tarnapi/TarnCore.h"
#include "morvane/classes/TarnMessages.h"
#include "morvane/tarnapi/TarnResource.h"
#include "morvane/tarnapi/TnAttributeAccess.h"
#include "morvane/shell/ZENORError.h"

namespace {

constexpr std::uint32_t kUnassignFlags = TN_EVENT_UNASSIGN | TN_EVENT_UNASSIGN_UNDEF;
constexpr std::uint32_t kOpStateFailedOffline = 3;
constexpr std::uint32_t kOpStateIneligible = 8;

constexpr char kConfigChgName[] = "SlctConfigChgCbk::handleCallback()";
constexpr char kOpStateName[] = "SlctOpStateCbk::handleCallback()";
constexpr char kMoveStateName[] = "SlctMoveStateCbk::handleCallback()";
constexpr char kOpQuorumName[] = "SlctOpQuorumStateCbk::handleCallback()";
constexpr char kHealthName[] = "SlctHealthStateCbk::handleCallback()";

// Local to this file, so it crosses the runFamilyEvent interface as an int and is cast back there.
enum class Family { ConfigChg, OpState, MoveState, OpQuorum, Health };

const char* nameOf(Family f) {
  switch (f) {
    case Family::ConfigChg:
      return kConfigChgName;
    case Family::OpState:
      return kOpStateName;
    case Family::MoveState:
      return kMoveStateName;
    case Family::OpQuorum:
      return kOpQuorumName;
    case Family::Health:
      return kHealthName;
  }
  return "";
}

// Configuration change has no state attribute and gets null, which readAttrs passes to named() as
// it is.
const char* stateAttrOf(Family f) {
  switch (f) {
    case Family::OpState:
      return kEvAttrOpState;
    case Family::MoveState:
      return kEvAttrMoveState;
    case Family::OpQuorum:
      return kEvAttrOpQuorumState;
    case Family::Health:
      return kEvAttrHealthState;
    case Family::ConfigChg:
      break;
  }
  return nullptr;
}

using tnattr::array;
using tnattr::handleOf;
using tnattr::named;
using tnattr::number;
using tnattr::text;

// A missing pointer and an all-zero handle both mean that no resource is named.
bool isNullHandle(const qn_resource_handle* h) {
  static const qn_resource_handle kNone = {0, 0, 0, 0, 0};
  return h == nullptr || cu_rsrcs_are_same(h, &kNone);
}

// What one event gives the selection callbacks.
struct SlctAttrs {
  const char* name = nullptr;
  std::uint32_t ipVersion = 0;
  const qn_array_t* nodeIds = nullptr;
  const qn_array_t* cleanupList = nullptr;
  // This value stands for a type the event did not give; 0 is a real type, so it cannot serve as
  // the default.
  std::uint32_t type = kClsTypeUnknown;
  TimeoutInputs timeouts;
  const qn_resource_handle* container = nullptr;
  const char* containerId = nullptr;
  // Needed beside the pointer: an aggregate attribute with a null handle means the member has left
  // its aggregate, while no attribute at all means no change.
  bool hasAggregate = false;
  const qn_resource_handle* aggregate = nullptr;
  bool hasState = false;
  std::uint32_t state = 0;
  // The move state: element 0 the state, element 1 the move-from nodes,
  // element 2 the move target.
  bool hasMove = false;
  std::uint32_t moveState = 0;
  const qn_array_t* moveFrom = nullptr;
  qn_resource_handle moveTarget = {0, 0, 0, 0, 0};
};

// Element 0 must be a 32-bit integer, or the whole attribute is ignored and hasMove stays false.
// The other two elements are optional: with one element only the state is set, the move-from list
// stays null and the target stays all zero.
void readMove(const tn_attribute_t& a, SlctAttrs& m) {
  const qn_structured_data* sd = a.tn_at_dtype == QN_SD_PTR ? a.tn_at_value.sd : nullptr;
  if (sd == nullptr || sd->element_count == 0) return;
  const qn_sd_element& e0 = sd->elements[0];
  if (e0.data_type != QN_UINT32 && e0.data_type != QN_INT32) return;
  m.hasMove = true;
  m.moveState = e0.value.u32;
  if (sd->element_count > 1 && sd->elements[1].data_type == QN_UINT64_ARRAY) {
    const qn_array_t* from = sd->elements[1].value.array;
    if (from != nullptr && from->element_count > 0) m.moveFrom = from;
  }
  if (sd->element_count > 2 && sd->elements[2].data_type == QN_RSRC_HANDLE_PTR &&
      sd->elements[2].value.rh != nullptr) {
    // The target is copied into SlctAttrs, while the move-from list remains a pointer into the
    // event's data.
    m.moveTarget = *sd->elements[2].value.rh;
  }
}

SlctAttrs readAttrs(const tn_event_2_t* ev, Family f) {
  SlctAttrs m;
  // Only these two families take timeouts and the container from an event.
  const bool settings = f == Family::ConfigChg || f == Family::OpState;
  const char* stateAttr = stateAttrOf(f);
  for (std::uint32_t i = 0; i < ev->tn_attr_count && ev->tn_attrs != nullptr; ++i) {
    const tn_attribute_t& a = ev->tn_attrs[i];
    std::uint32_t v = 0;
    if (named(a, stateAttr)) {
      if (f == Family::MoveState) {
        readMove(a, m);
      } else if (number(a, &v)) {
        m.hasState = true;
        m.state = v;
      }
    } else if (named(a, kEvAttrName)) {
      m.name = text(a);
    } else if (named(a, kEvAttrIPVersion)) {
      if (number(a, &v)) m.ipVersion = v;
    } else if (named(a, kEvAttrNodeIDs)) {
      m.nodeIds = array(a, QN_UINT64_ARRAY);
      if (m.nodeIds != nullptr) {
        // The lookup serves the trace only; an id without a known node is still kept in the list.
        SlctModel* model = slctModel();
        for (std::uint32_t k = 0; k < m.nodeIds->element_count; ++k) {
          Node* n = model != nullptr ? model->findNodeById(m.nodeIds->elements[k].u64) : nullptr;
          const char* nn = n != nullptr ? n->getNameConst() : nullptr;
          tarnTrace(3, "selection event: node id %#llx (%s)",
                    static_cast<unsigned long long>(m.nodeIds->elements[k].u64),
                    nn != nullptr ? nn : "unknown");
        }
      }
    } else if (named(a, kEvAttrCleanupList)) {
      m.cleanupList = array(a, QN_RSRC_HANDLE_PTR_ARRAY);
    } else if (named(a, kEvAttrResourceType)) {
      if (number(a, &v)) m.type = v;
    } else if (f == Family::ConfigChg && named(a, kEvAttrAggregate)) {
      m.hasAggregate = true;
      m.aggregate = handleOf(a);
    } else if (!settings) {
      // Ends the chain for move state, quorum and health, so the settings below are not read for
      // them.
      continue;
    } else if (named(a, kEvAttrStartTO)) {
      if (number(a, &v)) m.timeouts.start = v;
    } else if (named(a, kEvAttrStopTO)) {
      if (number(a, &v)) m.timeouts.stop = v;
    } else if (named(a, kEvAttrMonPeriod)) {
      if (number(a, &v)) m.timeouts.monitorPeriod = v;
    } else if (named(a, kEvAttrMonTO)) {
      if (number(a, &v)) m.timeouts.monitorTimeout = v;
    } else if (named(a, kEvAttrCleanupTO)) {
      if (number(a, &v)) m.timeouts.cleanup = v;
    } else if (named(a, kEvAttrRunSync)) {
      if (number(a, &v)) m.timeouts.runSync = v;
    } else if (named(a, kEvAttrContainer)) {
      m.container = handleOf(a);
    } else if (named(a, kEvAttrContainerId)) {
      m.containerId = text(a);
    }
  }
  return m;
}

// The caller owns the result; runFamilyEvent hands it straight to keepError.
cu_error_t* eventError(const tn_event_2_t* ev) {
  const char* msg = ev->tn_error.tn_error_msg != nullptr ? ev->tn_error.tn_error_msg : "";
  return pkgError(kErrEventReg, kRowEventReg, __func__, __LINE__, __FILE__, nullptr, msg);
}

bool isPeerNodeClass(const ClassInfo* info) {
  return info != nullptr && info->getClsName() != nullptr &&
         std::strcmp(info->getClsName(), kClassPeerNodeName) == 0;
}

// The operational-state callback's drop rule: a FAILED_OFFLINE resource
// whose node is unknown or going away makes no member and no update.
bool dropFailedOffline(const SlctAttrs& m) {
  if (!m.hasState || m.state != kOpStateFailedOffline) return false;
  // No node list, or an empty one, counts as an unknown node, so the resource is dropped.
  if (m.nodeIds == nullptr || m.nodeIds->element_count == 0) return true;
  SlctModel* model = slctModel();
  // The last id decides: with three ids it is elements[2]. Without a model the node stays null and
  // the resource is dropped too.
  Node* n =
      model != nullptr ? model->findNodeById(m.nodeIds->elements[m.nodeIds->element_count - 1].u64) : nullptr;
  return n == nullptr || n->getNodeDeletion();
}

}  // namespace

// ---------------------------------------------------------------- the common course

namespace {

// Made anew for each use and keeps nothing between events. The model must not be null, as
// plainConfigChange uses it unchecked; runFamilyEvent makes sure of that.
class SlctCourse {
 public:
  SlctCourse(Family f, SlctModel* model) : f_(f), m_(model) {}

  // The configuration-change callback on a plain change of a member: its
  // aggregate and its name follow the event.
  void plainConfigChange(ResBase* member, const SlctAttrs& a, bool peerNodes) {
    Resource* r = dynamic_cast<Resource*>(member);
    if (r != nullptr && a.hasAggregate) {
      // Compares the current aggregate with the event's. None now and a managed one given is an
      // add, one now and a null handle is a delete, and two different ones are a replace. A handle
      // that names no managed resource changes nothing, since named is then null while given is
      // true.
      Resource* now = r->getAggregate();
      const bool given = !isNullHandle(a.aggregate);
      Resource* named = given ? m_->findManaged(a.aggregate) : nullptr;
      if (now == nullptr && named != nullptr) {
        m_->scheduleResourceUpd(r, CHG_ADD, named);
      } else if (now != nullptr && !given) {
        m_->scheduleResourceUpd(r, CHG_DELETE, now);
      } else if (now != nullptr && named != nullptr && named != now) {
        m_->scheduleResourceUpd(r, CHG_REPLACE, named);
      }
    }
    if (a.name == nullptr) return;
    const char* current = member->getNameConst();
    // A member that has no name yet is not renamed here, nor is one whose name already matches.
    if (current == nullptr || std::strcmp(current, a.name) == 0) return;
    auto* node = dynamic_cast<Node*>(member);
    // Nodes and resources have separate rename jobs, so the member must be sorted first. A
    // resource lands in the second branch because the cast to Node fails.
    if (node != nullptr && (peerNodes || member->getKind() == NODE)) {
      m_->scheduleNodeRename(node, a.name);
    } else if (r != nullptr) {
      m_->scheduleResourceRename(r, a.name);
    }
  }

  // The family's updates of a member (step 5 of the common course).
  void update(ResBase* member, const SlctAttrs& a, bool tolerated) {
    if (member == nullptr) return;
    const bool isResource = member->getKind(true) == RESOURCE;
    Resource* r = isResource ? dynamic_cast<Resource*>(member) : nullptr;
    TarnResource* view = r != nullptr ? tarnLinkOf(r) : nullptr;
    // An operational-state event without a state updates nothing, not even the IP version. An
    // unassign event without an error ends here too, as runFamilyEvent has cleared hasState by
    // then.
    if (f_ == Family::OpState && !a.hasState && !tolerated) return;

    // Only resources keep an IP version; the two callbacks that take the
    // settings take it only from an event without a tolerated error.
    const bool settings = f_ == Family::ConfigChg || f_ == Family::OpState;
    if (a.ipVersion != 0 && r != nullptr && !(settings && tolerated)) r->setIPVersion(a.ipVersion);
    // Everything below goes to the TarnResource linked to the member, so nodes and resources
    // without such a link stop here.
    if (view == nullptr) return;
    // Type 0, the fixed type, and a type not given both leave timeouts and container as they are.
    if (settings && !tolerated && a.type != kClsTypeUnknown && a.type != 0) {
      view->initTimeoutValues(a.timeouts);
      view->setContainerResource(a.container, a.containerId);
    }
    // Null means the event brought no list, and the member's list is then left alone instead of
    // being emptied.
    if (a.cleanupList != nullptr && !(f_ == Family::OpState && tolerated)) {
      view->setCleanupList(a.cleanupList);
    }
    switch (f_) {
      case Family::ConfigChg:
        break;
      case Family::OpState:
        if (!a.hasState) break;
        // A storage resource does not take state 8, and a tolerated event gives no state. In both
        // cases the state still stops counting as initial below.
        if (!tolerated &&
            !(a.state == kOpStateIneligible && ClassInfo::isStorageResource(r->getClassInfo()))) {
          view->setState(a.state);
        }
        view->setOpStateIsInitial(false);
        tarnTrace(2, "%s: OpState %u", nameOf(f_), a.state);
        break;
      case Family::MoveState:
        if (!a.hasMove) break;
        // Taken from tolerated events as well, unlike the move state itself.
        view->setMoveFromNodes(a.moveFrom);
        if (!tolerated) view->setMoveState(a.moveState, &a.moveTarget);
        tarnTrace(2, "%s: MoveState %#x", nameOf(f_), a.moveState);
        break;
      case Family::OpQuorum:
        if (a.hasState && !tolerated) view->setOpQuorumState(a.state);
        break;
      case Family::Health:
        if (a.hasState && !tolerated) view->setHealthState(a.state);
        break;
    }
  }

 private:
  const Family f_;
  SlctModel* const m_;
};

}  // namespace

void SlctQUIVEventCallback::_deleteMbr(ResBase* member) {
  // The event's container is referenced by deliverEvent for the length of the event, so it can be
  // locked here even if the callback is detached meanwhile.
  ResBase* c = eventContainer();
  if (c == nullptr || member == nullptr) return;
  ResBase::lockMbr(c);
  // noContainer clears the pointer under this same member lock, so the answer cannot change while
  // it is read. A detached callback removes nothing.
  const bool attached = container() != nullptr;
  ResBase::unlockMbr(c);
  if (!attached) return;
  SlctModel* m = slctModel();
  if (m == nullptr) return;
  // The removal is only scheduled, not carried out here. An equivalency may hold nodes or
  // resources, a resource container only resources, and other kinds are left alone.
  switch (c->getKind(true)) {
    case EQUIVALENCY:
      if (auto* node = dynamic_cast<Node*>(member); node != nullptr && member->getKind() == NODE) {
        m->scheduleNodeUpd(node, CHG_DELETE, c);
      } else if (auto* r = dynamic_cast<Resource*>(member)) {
        m->scheduleResourceUpd(r, CHG_DELETE, c);
      }
      break;
    case RESOURCE:
      if (auto* r = dynamic_cast<Resource*>(member)) m->scheduleResourceUpd(r, CHG_DELETE, c);
      break;
    default:
      break;
  }
}

namespace {

// The member of the container with the handle, else its invalid member
// with that handle, with a reference taken (null for none). An object
// leaves both lists before it may be destroyed, so one found under the
// member lock (or the invalid-member links' lock) is there to be referenced.
ResBase* findMember(ResBase* container, const qn_resource_handle* h) {
  if (container == nullptr) return nullptr;
  ResBase::lockMbr(container);
  ResBase* m = container->findMbrByRH(h, false);
  // An object that refuses the reference is treated as not found, and the search goes on among the
  // invalid members.
  if (m != nullptr && !m->upRef(false, true)) m = nullptr;
  ResBase::unlockMbr(container);
  if (m != nullptr) return m;
  return ResBase::findInvalidMbrByRH(container, h);
}

}  // namespace

// ---------------------------------------------------------------- makeResource

void makeResource(const qn_resource_handle* rsrcHndl, ClassInfo* pInfo, const char* rsrcName,
                  ResBase* pItsContainer, std::uint32_t type, const qn_array_t* nodeIdAry, ResBase*& pRsrc,
                  cu_error_t*& pError) {
  // On return pRsrc is null or carries a reference that the caller must give back. It may be set
  // although the selection did not accept the object as a member, and pError may be set together
  // with it.
  pRsrc = nullptr;
  SlctModel* m = slctModel();
  if (rsrcHndl == nullptr || pItsContainer == nullptr || m == nullptr) return;
  const ResKind kind = pItsContainer->getKind(true);
  const bool peerNodes = kind == EQUIVALENCY && isPeerNodeClass(pInfo);
  tarnTrace(2, "makeResource: %s into %s", rsrcName != nullptr ? rsrcName : "(no name)",
            pItsContainer->getNameConst() != nullptr ? pItsContainer->getNameConst() : "(container)");
  bool isNew = false;
  Node* node = nullptr;
  if (peerNodes) {
    // Nodes are not created here: a peer node must already be known to the model, else the call
    // ends with an error and no object.
    Node* n = m->findNode(rsrcHndl);
    if (n == nullptr) {
      pError = pkgError(kErrFixedNoNode, kRowFixedNoNode, __func__, __LINE__, __FILE__, nullptr);
      return;
    }
    if (!n->upRef(false, true)) {
      tarnTrace(2, "makeResource: the node is going, not taken");
      return;
    }
    pRsrc = n;
    m->addAllowedNode(pItsContainer, n);
  } else {
    // The object found is held from here on: a removal carried out on the
    // timer worker meanwhile cannot free it under this thread. One whose
    // removal is already under way is not taken; the match gets an object
    // of its own.
    Resource* r = m->findManaged(rsrcHndl);
    if (r != nullptr && !r->upRef(false, true)) {
      tarnTrace(2, "makeResource: the object of the handle is going, a new one is made");
      r = nullptr;
    }
    if (r == nullptr) {
      if (nodeIdAry != nullptr && nodeIdAry->element_count > 0) {
        // Only the first id is used to find the node, and a node being deleted counts as none.
        node = m->findNodeById(nodeIdAry->elements[0].u64);
        if (node != nullptr && node->getNodeDeletion()) node = nullptr;
        if (node != nullptr) {
          tarnTrace(2, "makeResource: on node %s",
                    node->getNameConst() != nullptr ? node->getNameConst() : "(no name)");
        }
      }
      r = m->newResource(rsrcHndl, pInfo);
      if (r == nullptr) return;
      // Gives a new object the same caller's reference that a found one received above, so both
      // are released in the same way.
      r->upRef(false, false);
      isNew = true;
      if (rsrcName != nullptr) {
        // A name that cannot be set does not stop the making; the resource goes on without it.
        try {
          r->setName(rsrcName);
        } catch (const std::exception& e) {
          tarnTrace(1, "makeResource: name not kept: %s", e.what());
        }
      }
      // setType runs further down, so the type tested here is the one the object got from
      // newResource, not the event's.
      if (node != nullptr && r->getType() == RSRC_FIXED) {
        r->setNode(node);
        m->linkRsrcWithNode(r);
      }
    }
    pRsrc = r;
  }

  // The trees concerned are collected before the membership changes, so
  // the engine hears of every tree the new member now belongs to.
  TreeList trees;
  pItsContainer->getTrees(trees, nullptr);

  bool take = false;
  if (kind == RESOURCE) {
    // A resource container takes every match, while an equivalency asks the model first. With any
    // other kind nothing is added.
    take = true;
  } else if (kind == EQUIVALENCY) {
    take = m->verifyDynamicSelectRes(pRsrc, pItsContainer);
  }
  if (take) {
    pItsContainer->addMember(pRsrc);
    if (kind == RESOURCE) {
      pRsrc->setAggregate(dynamic_cast<Resource*>(pItsContainer));
    } else {
      pRsrc->addContainer(EQUIVALENCY, pItsContainer);
      m->notifyResourceMembership(pItsContainer);
    }
    if (!peerNodes) {
      // The cast is sound because without peer nodes pRsrc was assigned from a Resource above.
      auto* r = static_cast<Resource*>(pRsrc);
      // Node list and type come from the event only for a new object; one that was already managed
      // keeps its own.
      if (isNew) {
        if (nodeIdAry != nullptr) {
          std::vector<std::uint64_t> ids;
          for (std::uint32_t i = 0; i < nodeIdAry->element_count; ++i)
            ids.push_back(nodeIdAry->elements[i].u64);
          r->setNodeList(ids);
        }
        if (type != kClsTypeUnknown) {
          // A type of 1 marks the resource as registered and is then stored; a type of 0 is stored
          // without the mark.
          if (type != 0) r->setRegistered(true);
          r->setType(type);
        }
      }
      if (pInfo != nullptr && pInfo->stateQueried(2) && !pInfo->getOpQuorumState())
        r->setOpQuorumState(RBOQ_NOT_SUPPORTED, true);
      const std::uint32_t now = r->getType();
      // Read back from the object, so one that existed before is checked too. A type of 3 gives
      // the error, but the object has already been added and stays a member.
      if (now > 2) {
        pError = pkgError(kErrInvalidRsrcType, kRowInvalidRsrcType, __func__, __LINE__, __FILE__, nullptr,
                          static_cast<int>(type));
      } else if (now == RSRC_FIXED) {
        // node is set only for a new object, so a fixed resource that existed before takes neither
        // branch and its node's list is not touched again.
        if (node != nullptr) {
          node->chgResinList(CHG_ADD, RESOURCES, r, false, false);
        } else if (isNew) {
          r->setOpStateIsInitial(true);
          pError = pkgError(kErrFixedNoNode, kRowFixedNoNode, __func__, __LINE__, __FILE__, nullptr);
        }
      }
    }
  }
  // Done even if the object was not taken, with the list collected before the change.
  m->reportTrees(trees);
  tarnTrace(2, "makeResource: done");
}

// ---------------------------------------------------------------- the five

int SlctQUIVEventCallback::runFamilyEvent(tn_event_2_t* ev, int family) {
  const Family f = static_cast<Family>(family);
  const char* name = nameOf(f);
  tarnTrace(3, "%s: entry %p", name, static_cast<void*>(this));
  if (isInvalid()) {
    tarnTrace(3, "%s: invalid, event ignored", name);
    return 0;
  }
  if (ev == nullptr) return 0;
  const std::uint32_t errnum = ev->tn_error.tn_errnum;
  const bool tolerated = isToleratedErrnum(errnum);
  const qn_resource_handle handle = ev->tn_rsrc_hndl;
  // A node that left, or a manager that went away with it, tells each
  // registration once, in an event that names no resource: traced, nothing
  // to make or update, and no error of the selection (the node's leave is
  // the membership's to handle).
  const bool partGone =
      errnum != 0 && isNullHandle(&handle) && (tolerated || errnum == TN_E_NODE_UNREACHABLE);
  if (errnum != 0) {
    tarnTrace(1, "%s: event error %#x: %s", name, errnum,
              ev->tn_error.tn_error_msg != nullptr ? ev->tn_error.tn_error_msg : "");
    // A tolerated error is traced but not kept, so it does not show up as an error of the
    // selection.
    if (!tolerated && !partGone) keepError(eventError(ev));
  }
  if (partGone) {
    // Even an event that changes nothing counts as the first one; otherwise whoever waits on the
    // bundle would go on waiting.
    firstTimeCheck(name, true);
    return 0;
  }
  if (tolerated) ZENOR_setImmediateEvent(ev);
  if (errnum != 0 && !tolerated) {
    firstTimeCheck(name, true);
    return 0;
  }

  // Read after the immediate flag was set, so a tolerated event has flags: it can lead to a new
  // member but does not run as a plain change.
  const std::uint32_t flags = ev->tn_event_flags;
  SlctAttrs a = readAttrs(ev, f);
  tarnTrace(3, "%s: %u attributes, flags %#x", name, ev->tn_attr_count, flags);

  TarnCore* core = pItsZENOR != nullptr ? pItsZENOR : tarnCore();
  // Only the low 16 bits count as the class id: 0x1002A would give 0x002A, which is 42.
  const auto classId = static_cast<std::uint16_t>(cu_get_resource_class_id(&handle) & 0xFFFFu);
  ClassInfo* info = core != nullptr ? core->getClsInfo(classId) : nullptr;
  // Without class information no member can be made, so the event ends with an error, still
  // counting as the first.
  if (info == nullptr) {
    keepError(pkgError(kErrUnknownClassId, kRowUnknownClassId, __func__, __LINE__, __FILE__, nullptr,
                       static_cast<int>(classId)));
    firstTimeCheck(name, true);
    return 0;
  }
  SlctModel* model = slctModel();
  ResBase* c = eventContainer();
  const bool peerNodes = c != nullptr && c->getKind(true) == EQUIVALENCY && isPeerNodeClass(info);
  ResBase* member = findMember(c, &handle);
  // The member is held until the event is done.
  ResBase* held = member;

  if ((flags & kUnassignFlags) != 0) {
    // The resource no longer matches or no longer exists: what the event
    // says of its state no longer counts.
    a.hasState = false;
    a.hasMove = false;
    a.cleanupList = nullptr;
    // Tested before the other flags, so an unassign wins over them. The reference in held keeps
    // the member usable for the update below, and a null member is ignored.
    _deleteMbr(member);
  } else if (flags != 0) {
    if (f == Family::OpState && dropFailedOffline(a)) {
      if ((flags & TN_EVENT_REFRESH) == 0) tarnTrace(1, "%s: failed offline on no node, dropped", name);
      // The early return must give back the reference that findMember took.
      if (held != nullptr) held->decRef(false);
      return 0;
    }
    if (member == nullptr && c != nullptr && model != nullptr) {
      // A container detached before this event, or while the member is
      // being made, takes no new member: the detach waits for the make.
      cu_error_t* err = nullptr;
      // If the container is no longer attached, the making is skipped: member and err stay null,
      // and keepError ignores the null.
      whileAttached([&] { makeResource(&handle, info, a.name, c, a.type, a.nodeIds, member, err); });
      keepError(err);
      held = member;  // made or found with a reference
    }
  } else if (f == Family::ConfigChg && member != nullptr && model != nullptr) {
    SlctCourse(f, model).plainConfigChange(member, a, peerNodes);
  }
  // After an unassign, a make or a plain change alike, the event's remaining values go to the
  // member; a null member is skipped.
  if (model != nullptr) SlctCourse(f, model).update(member, a, tolerated);
  if (held != nullptr) held->decRef(false);

  // Comes after the update, so a thread woken by the first event finds the member made and its
  // state set.
  firstTimeCheck(name, true);
  tarnTrace(3, "%s: exit", name);
  return 0;
}

// This and the four methods below share one course; a change of common behaviour belongs in
// runFamilyEvent.
int SlctConfigChgCbk::handleEvent(tn_event_2_t* ev) {
  return runFamilyEvent(ev, static_cast<int>(Family::ConfigChg));
}
int SlctOpStateCbk::handleEvent(tn_event_2_t* ev) {
  return runFamilyEvent(ev, static_cast<int>(Family::OpState));
}
int SlctMoveStateCbk::handleEvent(tn_event_2_t* ev) {
  return runFamilyEvent(ev, static_cast<int>(Family::MoveState));
}
int SlctOpQuorumStateCbk::handleEvent(tn_event_2_t* ev) {
  return runFamilyEvent(ev, static_cast<int>(Family::OpQuorum));
}
int SlctHealthStateCbk::handleEvent(tn_event_2_t* ev) {
  return runFamilyEvent(ev, static_cast<int>(Family::Health));
}

// ---------------------------------------------------------------- the maker

SlctQUIVEventCallback* makeSlctCallback(RegEvent_t slot, ResBase* container, TarnCore* core,
                                        ConditionBundle* cond, bool secondary) {
  // The caller receives a new object, or null for a slot that has no selection callback. A
  // secondary callback starts invalid and without the bundle, so it ignores events and signals
  // nobody.
  switch (slot) {
    case CONFIGCHG_EVENT:
      return new SlctConfigChgCbk(container, core, cond, secondary);
    case OPSTATE_EVENT:
      return new SlctOpStateCbk(container, core, cond, secondary);
    case MOVESTATE_EVENT:
      return new SlctMoveStateCbk(container, core, cond, secondary);
    case RBOQ_EVENT:
      return new SlctOpQuorumStateCbk(container, core, cond, secondary);
    case HEALTHSTATE_EVENT:
      return new SlctHealthStateCbk(container, core, cond, secondary);
    default:
      return nullptr;
  }
}

// Registers the maker through a function pointer, so the code that creates callbacks by slot need
// not name the five classes.
void installSlctCallbacks() { setSlctCallbackMaker(&makeSlctCallback); }

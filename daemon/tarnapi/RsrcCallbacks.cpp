/*
 * Applies the events of one monitored resource to its TarnResource. deliverEvent takes a hold on
 * the resource and calls the subclass's handleEvent, which sorts the error number into none,
 * tolerated or fatal, walks the attributes and sets state, name, timeouts and container. Errors
 * are packed into the callback's own pError and then handed to the resource. firstTimeCheck comes
 * last, where it wakes whoever waits on the ConditionBundle for the first event and may lower the
 * core's verify count. signalingLock guards firstTime and pCond, errorLock_ guards pError, and
 * eventLock_ covers only the taking of the hold.
 */
#include "morvane/tarnapi/RsrcCallbacks.h"

#include <cstring>

#include "morvane/classes/ClassInfo.h"
#include "morvane/classes/ResEnums.h"
#include "morvane/tarnapi/TarnCore.h"
#include "morvane/classes/TarnMessages.h"
#include "morvane/tarnapi/TarnResource.h"
#include "morvane/tarnapi/TnAttributeAccess.h"
#include "morvane/shell/ZENORError.h"
#include "morvane/tarnapi/TarnObjectRegistrations.h"

// With one of these numbers a handler still reads the event's attributes, but does not apply the
// state value it carries.
bool isToleratedErrnum(std::uint32_t e) {
  return e == kTnRmUnavailable || e == kTnValueNotAvailable || e == kTnRmRestarting;
}

// The flag is ORed into the event itself, so its other flags stay. Handlers that test the flags
// for zero after this call therefore see a tolerated event as one with flags.
void ZENOR_setImmediateEvent(tn_event_2_t* event) {
  if (event != nullptr) event->tn_event_flags |= TN_EVENT_IMMED_EVAL;
}

namespace {

constexpr std::uint32_t kUnassignFlags = TN_EVENT_UNASSIGN | TN_EVENT_UNASSIGN_UNDEF;
constexpr char kOpStateName[] = "RsrcOpStateCbk::handleCallback()";
constexpr char kMoveStateName[] = "RsrcMoveStateCbk::handleCallback()";
constexpr char kConfigChgName[] = "RsrcConfigChgCbk::handleCallback()";
constexpr char kOpQuorumName[] = "RsrcOpQuorumStateCbk::handleCallback()";
constexpr char kHealthName[] = "RsrcHealthStateCbk::handleCallback()";

using tnattr::array;
using tnattr::named;
using tnattr::number;
using tnattr::text;

// The attributes the operational-state and configuration-change callbacks
// remember from one event.
struct Remembered {
  const qn_array_t* nodeIds = nullptr;
  const qn_array_t* cleanupList = nullptr;
  std::uint32_t type = kClsTypeUnknown;
  // Tells an event without a type from one that gives a type; fixedResourceCheck stores the type
  // only in the second case.
  bool typeGiven = false;
  TimeoutInputs timeouts;
  const qn_resource_handle* container = nullptr;
  const char* containerId = nullptr;

  // True when the attribute is one of those remembered.
  bool take(const tn_attribute_t& a) {
    // When number() fails the field keeps its earlier value, yet the attribute still counts as
    // taken and the result is true.
    std::uint32_t v = 0;
    if (named(a, kEvAttrNodeIDs)) {
      nodeIds = array(a, QN_UINT64_ARRAY);
    } else if (named(a, kEvAttrCleanupList)) {
      cleanupList = array(a, QN_RSRC_HANDLE_PTR_ARRAY);
    } else if (named(a, kEvAttrResourceType)) {
      if (number(a, &v)) {
        type = v;
        typeGiven = true;
      }
    } else if (named(a, kEvAttrStartTO)) {
      if (number(a, &v)) timeouts.start = v;
    } else if (named(a, kEvAttrStopTO)) {
      if (number(a, &v)) timeouts.stop = v;
    } else if (named(a, kEvAttrMonPeriod)) {
      if (number(a, &v)) timeouts.monitorPeriod = v;
    } else if (named(a, kEvAttrMonTO)) {
      if (number(a, &v)) timeouts.monitorTimeout = v;
    } else if (named(a, kEvAttrCleanupTO)) {
      if (number(a, &v)) timeouts.cleanup = v;
    } else if (named(a, kEvAttrRunSync)) {
      if (number(a, &v)) timeouts.runSync = v;
    } else if (named(a, kEvAttrContainer)) {
      container = tnattr::handleOf(a);
    } else if (named(a, kEvAttrContainerId)) {
      containerId = text(a);
    } else {
      return false;
    }
    return true;
  }
};

// Both callers decide under signalingLock but call this after leaving it, so the core is not
// entered with that lock held.
void decVerify(bool verify) {
  if (!verify) return;
  if (TarnCore* core = tarnCore()) core->decVerifyCnt();
}

}  // namespace

// ---------------------------------------------------------------- base

RsrcQUIVEventCallback::RsrcQUIVEventCallback(TarnResource* rsrc, ConditionBundle* cond)
    : pRsrc(rsrc),
      firstTime(cond != nullptr ? FIRST_TIME : FIRST_TIME_NO_SIGNAL),
      pCond(cond),
      hadBundle(cond != nullptr) {
  // This reference is given back by whichever comes first of firstTimeCheck, doNotSignal and the
  // destructor. Each sets pCond to null under signalingLock, so the same reference is not given
  // back twice.
  if (cond != nullptr) cond->upRef();
  tarnTrace(3, "callback %p made", static_cast<void*>(this));
}

RsrcQUIVEventCallback::~RsrcQUIVEventCallback() {
  tarnTrace(3, "callback %p deleted", static_cast<void*>(this));
  {
    qn::MutexLock lk(signalingLock);
    ConditionBundle::release(pCond);
    pCond = nullptr;
  }
  qn::MutexLock lk(errorLock_);
  // keepError took ownership of the error, so the last one kept is freed here.
  if (pError != nullptr) cu_rel_error_1(pError);
}

void RsrcQUIVEventCallback::handleCallback(QUIVResponseBaseV1* response) {
  auto* er = dynamic_cast<QUIVEventResponseV1*>(response);
  // A response of another kind carries no event and is dropped without touching the resource.
  if (er == nullptr) return;
  deliverEvent(er->getEvent());
}

int RsrcQUIVEventCallback::deliverEvent(tn_event_2_t* event) {
  bool held = false;
  {
    // The validity check and the hold form one step under eventLock_, while the handler runs
    // outside it. If the hold is refused the event is dropped: handleEvent does not run and the
    // first event is still to come.
    qn::MutexLock lk(eventLock_);
    if (!_isInvalid.load()) held = pRsrc->holdForEvent();
  }
  if (!held) return 0;
  const int rc = handleEvent(event);
  // The last touch of the resource: its release may destroy it (the
  // callback itself outlives that, its registration's end frees it).
  pRsrc->releaseFromEvent();
  return rc;
}

// Acts on the first call only. A callback made without a bundle has nothing to signal but still
// counts down if verify is true. One that had a bundle and then went through doNotSignal does not
// count here, because doNotSignal was given its own verify argument for that.
void RsrcQUIVEventCallback::firstTimeCheck(const char* cbname, bool verify) {
  ConditionBundle* done = nullptr;
  bool countDown = false;
  {
    qn::MutexLock lk(signalingLock);
    if (firstTime == NOT_FIRST_TIME) return;
    if (firstTime == FIRST_TIME) {
      {
        // Lock order is signalingLock, then the bundle's aMutex. The inner scope ends before the
        // bundle is released, since the mutex lives inside the bundle.
        qn::MutexLock b(pCond->aMutex);
        pCond->lowerAndSignal(0, 1);
      }
      countDown = verify;
      tarnTrace(2, "%s: first event signalled bundle %p", cbname, static_cast<void*>(pCond));
    } else {
      countDown = verify && !hadBundle;
      tarnTrace(2, "%s: first event signalled 99999999", cbname);
    }
    firstTime = NOT_FIRST_TIME;
    // The pointer is moved out here and released after the lock is left, so the bundle's release
    // does not run under signalingLock.
    done = pCond;
    pCond = nullptr;
  }
  ConditionBundle::release(done);
  decVerify(countDown);
}

void RsrcQUIVEventCallback::doNotSignal(bool verify) {
  ConditionBundle* done = nullptr;
  {
    qn::MutexLock lk(signalingLock);
    // A first event already seen stays seen; otherwise the coming first event will pass without a
    // signal.
    if (firstTime != NOT_FIRST_TIME) firstTime = FIRST_TIME_NO_SIGNAL;
    done = pCond;
    pCond = nullptr;
  }
  ConditionBundle::release(done);
  decVerify(verify);
}

RsrcQUIVEventCallback::FirstTime RsrcQUIVEventCallback::firstTimeState() {
  qn::MutexLock lk(signalingLock);
  return firstTime;
}

const cu_error_t* RsrcQUIVEventCallback::getError() {
  qn::MutexLock lk(errorLock_);
  return pError;
}

bool RsrcQUIVEventCallback::hasError() {
  qn::MutexLock lk(errorLock_);
  return pError != nullptr;
}

// Takes ownership of the error and frees the one kept before, so the latest wins. Null changes
// nothing, which lets callers pass on a result without testing it.
void RsrcQUIVEventCallback::keepError(cu_error_t* error) {
  if (error == nullptr) return;
  qn::MutexLock lk(errorLock_);
  if (pError != nullptr) cu_rel_error_1(pError);
  pError = error;
}

void RsrcQUIVEventCallback::keepEventError(const tn_event_2_t* ev) {
  const char* msg = ev->tn_error.tn_error_msg != nullptr ? ev->tn_error.tn_error_msg : "";
  keepError(pkgError(kErrEventReg, kRowEventReg, __func__, __LINE__, __FILE__, nullptr, msg));
}

// A fixed resource must name exactly one node. A null list counts as 0 and is reported, like a
// list of 3, by the error that carries the count. An error kept earlier is not replaced by the
// ones made here.
void RsrcQUIVEventCallback::setupFixedResource(const char* cbname, const qn_array_t* ids) {
  const std::uint32_t n = ids != nullptr ? ids->element_count : 0;
  tarnTrace(2, "%s: fixed resource on %u nodes", cbname, n);
  if (n == 1) {
    // Only a positive result means the node was bound; then the resource is marked as having its
    // information.
    if (pRsrc->bindFixedNode(ids->elements[0].u64) > 0) {
      pRsrc->setHasInfo(true);
    } else if (!hasError()) {
      keepError(pkgError(kErrFixedNoNode, kRowFixedNoNode, __func__, __LINE__, __FILE__, nullptr));
    }
    return;
  }
  if (!hasError()) {
    keepError(pkgError(kErrFixedManyNodes, kRowFixedManyNodes, __func__, __LINE__, __FILE__, nullptr,
                       static_cast<int>(n)));
  }
}

// Does nothing once the resource has a node, or when its stored type is nonzero and differs from
// the event's. With stored type 0 and event type 2, the 2 is stored and nothing is bound. With
// stored type 0 and no type given, the type stays 0 and the node is bound. An event type of 5 is
// stored and then reported as invalid.
void RsrcQUIVEventCallback::fixedResourceCheck(const char* cbname, bool typeGiven, std::uint32_t eventType,
                                               const qn_array_t* nodeIds) {
  if (pRsrc->hasNode()) return;
  if (!(pRsrc->getType() == 0 || (typeGiven && pRsrc->getType() == eventType))) return;
  if (typeGiven) pRsrc->setType(eventType);
  const std::uint32_t type = pRsrc->getType();
  if (type > 2) {
    keepError(pkgError(kErrInvalidRsrcType, kRowInvalidRsrcType, __func__, __LINE__, __FILE__, nullptr,
                       static_cast<int>(eventType)));
  } else if (type == 0) {
    setupFixedResource(cbname, nodeIds);
  }
}

// ---------------------------------------------------------------- operational state

RsrcOpStateCbk::RsrcOpStateCbk(TarnResource* r, ConditionBundle* c) : RsrcQUIVEventCallback(r, c) {
  tarnTrace(3, "RsrcOpStateCbk %p", static_cast<void*>(this));
}

int RsrcOpStateCbk::handleEvent(tn_event_2_t* ev) {
  if (isInvalid() || ev == nullptr) return 0;
  const std::uint32_t errnum = ev->tn_error.tn_errnum;
  const bool tolerated = isToleratedErrnum(errnum);
  if (errnum != 0) {
    tarnTrace(1, "%s: event error %#x", kOpStateName, errnum);
    // Only an error that is not tolerated is kept, so a tolerated one does not reach setError
    // below.
    if (!tolerated) keepEventError(ev);
  }
  if (tolerated) ZENOR_setImmediateEvent(ev);
  if (errnum != 0 && !tolerated) {
    pRsrc->setValid(false);
  } else {
    const bool skip = tolerated;
    pRsrc->setValid(true);
    Remembered m;
    for (std::uint32_t i = 0; i < ev->tn_attr_count && ev->tn_attrs != nullptr; ++i) {
      const tn_attribute_t& a = ev->tn_attrs[i];
      std::uint32_t v = 0;
      if (named(a, kEvAttrOpState)) {
        // A tolerated event may still bring a name or an IP version, but its state value is left
        // out.
        if (!skip && number(a, &v)) {
          pRsrc->setOpStateIsInitial(false);
          pRsrc->setState(v);
          tarnTrace(2, "%s: OpState %u", kOpStateName, v);
        }
      } else if (named(a, kEvAttrName)) {
        if (const char* n = text(a)) pRsrc->setName(n);
      } else if (named(a, kEvAttrIPVersion)) {
        if (number(a, &v)) pRsrc->setIPVersion(v);
      } else {
        m.take(a);
      }
    }
    // Tested after the loop, so name and state are already applied, but before the timeouts and
    // the container, which a resource about to be deleted no longer needs.
    if ((ev->tn_event_flags & kUnassignFlags) != 0) {
      tarnTrace(1, "%s: resource unassigned, deletion scheduled", kOpStateName);
      pRsrc->scheduleDeletion();
      return 0;
    }
    // A plain change has no flags and skips the check. A tolerated event gets here with the
    // immediate flag set above, so it is checked too.
    if (ev->tn_event_flags != 0) fixedResourceCheck(kOpStateName, m.typeGiven, m.type, m.nodeIds);
    if (!skip) pRsrc->initTimeoutValues(m.timeouts);
    if (pRsrc->getKind() == RESOURCE) {
      pRsrc->setContainerResource(m.container, m.containerId);
      pRsrc->setCleanupList(m.cleanupList);
    }
  }
  // Placed after fixedResourceCheck so that an error found while binding the node reaches the
  // resource as well.
  if (const cu_error_t* e = getError()) pRsrc->setError(e);
  // Last on purpose: a thread woken by the bundle must find state and error already set.
  firstTimeCheck(kOpStateName, true);
  return 0;
}

// ---------------------------------------------------------------- move state

int RsrcMoveStateCbk::handleEvent(tn_event_2_t* ev) {
  if (isInvalid() || ev == nullptr) return 0;
  const std::uint32_t errnum = ev->tn_error.tn_errnum;
  const bool tolerated = isToleratedErrnum(errnum);
  if (errnum != 0) {
    // For a tolerated number this is undone a few lines below, so only a fatal error leaves the
    // resource invalid.
    pRsrc->setValid(false);
    if (!tolerated) keepEventError(ev);
  }
  if (tolerated) ZENOR_setImmediateEvent(ev);
  if (errnum == 0 || tolerated) {
    pRsrc->setValid(true);
    for (std::uint32_t i = 0; i < ev->tn_attr_count && ev->tn_attrs != nullptr; ++i) {
      const tn_attribute_t& a = ev->tn_attrs[i];
      if (!named(a, kEvAttrMoveState)) continue;
      const qn_structured_data* sd = a.tn_at_dtype == QN_SD_PTR ? a.tn_at_value.sd : nullptr;
      const qn_array_t* from = nullptr;
      // Element 1 counts only as a non-empty array of 64-bit ids; otherwise from stays null, and
      // that null is passed on as the move-from list.
      if (sd != nullptr && sd->element_count > 1 && sd->elements[1].data_type == QN_UINT64_ARRAY &&
          sd->elements[1].value.array != nullptr && sd->elements[1].value.array->element_count > 0) {
        from = sd->elements[1].value.array;
      }
      pRsrc->setMoveFromNodes(from);
      // The move-from nodes are taken even from a tolerated event, the state in element 0 only
      // from one without an error. The target passed on is an empty handle, as this callback does
      // not read one from the event.
      if (!tolerated && sd != nullptr && sd->element_count > 0 &&
          (sd->elements[0].data_type == QN_UINT32 || sd->elements[0].data_type == QN_INT32)) {
        const qn_resource_handle none = {0, 0, 0, 0, 0};
        pRsrc->setMoveState(sd->elements[0].value.u32, &none);
        tarnTrace(2, "%s: MoveState %#x", kMoveStateName, sd->elements[0].value.u32);
      }
      break;
    }
  }
  if (const cu_error_t* e = getError()) pRsrc->setError(e);
  firstTimeCheck(kMoveStateName, true);
  return 0;
}

// ---------------------------------------------------------------- configuration change

int RsrcConfigChgCbk::handleEvent(tn_event_2_t* ev) {
  if (isInvalid() || ev == nullptr) return 0;
  const std::uint32_t errnum = ev->tn_error.tn_errnum;
  const bool tolerated = isToleratedErrnum(errnum);
  if (errnum != 0) {
    const char* msg = ev->tn_error.tn_error_msg != nullptr ? ev->tn_error.tn_error_msg : "";
    // Unlike the other callbacks, this one packs the error number too and keeps tolerated errors;
    // the number is read back at the end to hold those away from the resource.
    keepError(ZENOR_pkgError(kErrEventReg, kRowEventReg, __func__, __LINE__, __FILE__, nullptr, errnum, msg));
    if (errnum != kTnRmUnavailable && errnum != kTnValueNotAvailable) {
      pRsrc->setValid(false);
      if (errnum == kTnRsrcUndefined) pRsrc->setKind(UNDEFINED);
    }
  }
  if (tolerated) ZENOR_setImmediateEvent(ev);
  if (errnum == 0 || tolerated) {
    pRsrc->setValid(true);
    // Read after the immediate flag was set, so a tolerated event does not count as a plain change
    // here and its name is set directly.
    const std::uint32_t flags = ev->tn_event_flags;
    Remembered m;
    bool nodesChanged = false;
    for (std::uint32_t i = 0; i < ev->tn_attr_count && ev->tn_attrs != nullptr; ++i) {
      const tn_attribute_t& a = ev->tn_attrs[i];
      std::uint32_t v = 0;
      if (named(a, kEvAttrConfigChanged)) {
        tarnTrace(2, "%s: ConfigChanged", kConfigChgName);
      } else if (named(a, kEvAttrName)) {
        const char* n = text(a);
        if (n == nullptr) continue;
        // On a plain change the rename is scheduled instead of done here, and only if the name
        // differs from the current one.
        if (flags == 0) {
          const char* now = pRsrc->getNameConst();
          if (now == nullptr || std::strcmp(now, n) != 0) pRsrc->scheduleRename(n);
        } else {
          pRsrc->setName(n);
        }
      } else if (named(a, kEvAttrIPVersion)) {
        if (number(a, &v) && v != 0) pRsrc->setIPVersion(v);
      } else if (named(a, kEvAttrNodeIDs)) {
        // NodeIDs is handled before take() can see it, because the result of setNodeList is
        // needed: it decides whether the trees are redefined.
        nodesChanged = pRsrc->setNodeList(array(a, QN_UINT64_ARRAY));
        m.nodeIds = array(a, QN_UINT64_ARRAY);
      } else {
        m.take(a);
      }
    }
    const bool unassigned = (flags & kUnassignFlags) != 0;
    if (flags != 0 && !unassigned) {
      pRsrc->initTimeoutValues(m.timeouts);
      fixedResourceCheck(kConfigChgName, m.typeGiven, m.type, m.nodeIds);
    }
    if (!unassigned && pRsrc->getKind() == RESOURCE) {
      pRsrc->setContainerResource(m.container, m.containerId);
      pRsrc->setCleanupList(m.cleanupList);
      // Runs after the container and cleanup list are set, so the trees are redefined with the
      // event's new values in place.
      if (nodesChanged) pRsrc->redefineTrees();
    }
  }
  const cu_error_t* e = getError();
  if (!isToleratedErrnum(ZENOR_get_error_num(e))) pRsrc->setError(e);
  firstTimeCheck(kConfigChgName, true);
  return 0;
}

// ---------------------------------------------------------------- quorum and health

int RsrcOpQuorumStateCbk::handleEvent(tn_event_2_t* ev) {
  return stateEvent(ev, kEvAttrOpQuorumState, kOpQuorumName, false);
}

int RsrcHealthStateCbk::handleEvent(tn_event_2_t* ev) {
  return stateEvent(ev, kEvAttrHealthState, kHealthName, true);
}

// Both the quorum and the health callbacks: only 0x40004 and 0x40015 escape
// the error; every tolerated number keeps the event's state from being
// applied.
int RsrcQUIVEventCallback::stateEvent(tn_event_2_t* ev, const char* attr, const char* cbname, bool health) {
  if (isInvalid() || ev == nullptr) return 0;
  const std::uint32_t errnum = ev->tn_error.tn_errnum;
  const bool tolerated = isToleratedErrnum(errnum);
  if (errnum != 0) {
    tarnTrace(1, "%s: event error %#x", cbname, errnum);
    if (errnum != kTnRmUnavailable && errnum != kTnValueNotAvailable) {
      keepEventError(ev);
      pRsrc->setValid(false);
    }
  }
  if (tolerated) ZENOR_setImmediateEvent(ev);
  if (errnum == 0 || tolerated) {
    for (std::uint32_t i = 0; i < ev->tn_attr_count && ev->tn_attrs != nullptr; ++i) {
      const tn_attribute_t& a = ev->tn_attrs[i];
      std::uint32_t v = 0;
      if (named(a, attr)) {
        // The name below is taken even from a tolerated event; the state is not.
        if (!tolerated && number(a, &v)) {
          if (health) {
            pRsrc->setHealthState(v);
          } else {
            pRsrc->setOpQuorumState(v);
          }
          tarnTrace(2, "%s: %s %u", cbname, attr, v);
        }
      } else if (named(a, kEvAttrName)) {
        if (const char* n = text(a)) pRsrc->setName(n);
      }
    }
  }
  if (const cu_error_t* e = getError()) pRsrc->setError(e);
  // With verify false these two callbacks signal the bundle but do not lower the verify count.
  firstTimeCheck(cbname, false);
  return 0;
}

namespace {
// The layer takes over the objects' registrations as soon as it is in the
// program (before main).
[[maybe_unused]] const bool kRegistrationsInstalled = (installTarnObjectRegistrations(), true);
}  // namespace

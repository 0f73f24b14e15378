// The selection callbacks: one per watched attribute of a container's
// registration by selection string (configuration change, operational
// state, move state, operational quorum state, health state). Each keeps
// the container's members in step with the resource manager: a resource
// that newly matches becomes an object and a member (makeResource), one
// that no longer matches is removed (_deleteMbr, a scheduled update), and
// the members' settings and states follow the events.
//
// Every event is handled with a reference on the container (taken by the
// base), so a container that is detached and released meanwhile stays
// alive until the event is done. A container detached before the event
// (noContainer) gets no new members.
//
// Errors: an event error keeps 2621-022 in the callback; an unknown class
// 2621-006; a member made on no node or with a bad type 2621-106/107. None
// stops later events. handleCallback always returns 0.
//
// Thread safety: the events run on the session dispatch thread; the
// callbacks hold no object lock while calling the members' setters.
#pragma once

#include <cstdint>

#include "morvane/tarnapi/SlctCallback.h"
#include "morvane/tarnapi/SlctRegistration.h"

class ClassInfo;
class ResBase;

// 2621-006 "Unrecognized resource class id: %1$d."
inline constexpr int kErrUnknownClassId = 6, kRowUnknownClassId = 6;
// The extra attribute the configuration-change callback takes.
inline constexpr char kEvAttrAggregate[] = "AggregateResource";
// The class of the peer nodes: an equivalency over it holds nodes.
inline constexpr char kClassPeerNodeName[] = "Quor.PeerNode";

class SlctConfigChgCbk final : public SlctQUIVEventCallback {
 public:
  using SlctQUIVEventCallback::SlctQUIVEventCallback;
  int handleEvent(tn_event_2_t* event) override;
};

class SlctOpStateCbk final : public SlctQUIVEventCallback {
 public:
  using SlctQUIVEventCallback::SlctQUIVEventCallback;
  int handleEvent(tn_event_2_t* event) override;
};

class SlctMoveStateCbk final : public SlctQUIVEventCallback {
 public:
  using SlctQUIVEventCallback::SlctQUIVEventCallback;
  int handleEvent(tn_event_2_t* event) override;
};

class SlctOpQuorumStateCbk final : public SlctQUIVEventCallback {
 public:
  using SlctQUIVEventCallback::SlctQUIVEventCallback;
  int handleEvent(tn_event_2_t* event) override;
};

class SlctHealthStateCbk final : public SlctQUIVEventCallback {
 public:
  using SlctQUIVEventCallback::SlctQUIVEventCallback;
  int handleEvent(tn_event_2_t* event) override;
};

// Finds or makes the object of a resource that matches a container's
// selection and makes it a member: `pRsrc` is set to the object (null when
// none) with a reference that the caller drops (decRef), and `pError` to a
// new packaged error on a configuration error (the caller owns it). An
// object whose removal is under way is not taken: a managed resource's
// handle then gets a new object, a node none. An equivalency container over
// the peer nodes (the class `pInfo` is "Quor.PeerNode") takes known nodes
// only. `type` 0x7fffffff when the event gave none. The caller holds no
// lock of the container (the member lists take their own locks).
void makeResource(const qn_resource_handle* rsrcHndl, ClassInfo* pInfo, const char* rsrcName,
                  ResBase* pItsContainer, std::uint32_t type, const qn_array_t* nodeIdAry, ResBase*& pRsrc,
                  cu_error_t*& pError);

// The maker of the five callbacks by registration slot (the registration's
// SlctCallbackMaker).
SlctQUIVEventCallback* makeSlctCallback(RegEvent_t slot, ResBase* container, TarnCore* core,
                                        ConditionBundle* cond, bool secondary);
// Installs makeSlctCallback as the registration's maker (the daemon does
// so when it starts its configuration).
void installSlctCallbacks();

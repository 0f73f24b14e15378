// The event callbacks of registrations by resource handle: the base with the
// first-event handshake, and one callback per watched attribute of a
// managed resource (operational state, move state, configuration change,
// operational quorum state, health state).
//
// Handshake: a registrar that waits for first events gives the callback its
// ConditionBundle; the callback's first valid event lowers slot 0 by one
// and signals, once. doNotSignal ends that: after it returns the callback
// never touches the bundle again. The callback holds a reference on the
// bundle until then, so a first event racing the registrar's time-out
// touches nothing that was freed.
//
// Lock order: signalingLock, then the bundle's mutex. A registrar must call
// doNotSignal while NOT holding the bundle's mutex (it releases the mutex
// around its doNotSignal calls), so a first event arriving at the moment of
// a time-out cannot deadlock with it.
//
// Life of the resource: an event holds the resource (holdForEvent) for its
// whole length, taken under eventLock_ together with the invalid check, so
// once makeInvalid has returned no event starts to use the resource, and
// one already under way keeps it alive until it is done. A resource on its
// way out refuses the hold and the event leaves it alone.
//
// Thread safety: handleCallback runs on the session dispatch thread;
// doNotSignal, makeInvalid and getError may be called from any thread
// (makeInvalid also from within an event: the event holds no lock of the
// callback while it runs).
#pragma once

#include "qn/attr_names.h"
#include <atomic>
#include <cstdint>

#include "morvane/tarnapi/ConditionBundle.h"
#include "cu_error.h"
#include "qn/mutex.h"
#include "tarn/QUIV.h"

class TarnResource;

// Error numbers that do not make an event a failure of its registration.
inline constexpr std::uint32_t kTnRmUnavailable = 0x40004;
inline constexpr std::uint32_t kTnValueNotAvailable = 0x40015;
inline constexpr std::uint32_t kTnRmRestarting = 0x40019;
inline constexpr std::uint32_t kTnRsrcUndefined = 0x40001;
bool isToleratedErrnum(std::uint32_t errnum);
// Sets TN_EVENT_IMMED_EVAL in the event's flags.
void ZENOR_setImmediateEvent(tn_event_2_t* event);

// Names of the attributes the callbacks read.
inline constexpr char kEvAttrName[] = "Name";
inline constexpr char kEvAttrIPVersion[] = "IPVersion";
inline constexpr char kEvAttrNodeIDs[] = "NodeIDs";
inline constexpr char kEvAttrCleanupList[] = "CleanupList";
inline constexpr char kEvAttrResourceType[] = "ResourceType";
inline constexpr char kEvAttrStartTO[] = "StartCommandTimeout";
inline constexpr char kEvAttrStopTO[] = "StopCommandTimeout";
inline constexpr char kEvAttrMonPeriod[] = "MonitorCommandPeriod";
inline constexpr char kEvAttrMonTO[] = "MonitorCommandTimeout";
inline constexpr char kEvAttrCleanupTO[] = "CleanupCommandTimeout";
inline constexpr char kEvAttrRunSync[] = "RunCommandsSync";
inline constexpr char kEvAttrContainer[] = "ContainerResource";
inline constexpr char kEvAttrContainerId[] = "ContainerResourceId";
inline constexpr char kEvAttrConfigChanged[] = "ConfigChanged";
inline constexpr const char* kEvAttrOpState = qn::attr::kOpState;
inline constexpr char kEvAttrMoveState[] = "MoveState";
inline constexpr char kEvAttrOpQuorumState[] = "OpQuorumState";
inline constexpr char kEvAttrHealthState[] = "HealthState";

class RsrcQUIVEventCallback : public QUIVEventCallbackV1 {
 public:
  enum FirstTime : std::int32_t { NOT_FIRST_TIME = 0, FIRST_TIME = 1, FIRST_TIME_NO_SIGNAL = 2 };

  // With a bundle the first event signals it (FIRST_TIME); without one it
  // signals nobody (FIRST_TIME_NO_SIGNAL).
  RsrcQUIVEventCallback(TarnResource* rsrc, ConditionBundle* cond);
  ~RsrcQUIVEventCallback() override;

  // Takes the event record of the response and hands it to deliverEvent.
  void handleCallback(QUIVResponseBaseV1* response) final;
  // Hands one event to handleEvent with the resource held for its length.
  // An invalid callback, or one whose resource refuses the hold, drops the
  // event without touching the resource. Always 0.
  int deliverEvent(tn_event_2_t* event);
  // One event; always 0. A null event is ignored.
  virtual int handleEvent(tn_event_2_t* event) = 0;

  void firstTimeCheck(const char* cbname, bool verify);
  void doNotSignal(bool verify);
  // From now on no event reaches the resource; waits for an event that is
  // taking its hold at this moment.
  void makeInvalid() {
    qn::MutexLock lk(eventLock_);
    _isInvalid.store(true);
  }
  bool isInvalid() const { return _isInvalid.load(); }
  // The last error the callback packaged (the callback's own), or null.
  const cu_error_t* getError();
  FirstTime firstTimeState();
  void setupFixedResource(const char* cbname, const qn_array_t* nodeIdAry);

 protected:
  void keepError(cu_error_t* error);
  bool hasError();
  void fixedResourceCheck(const char* cbname, bool typeGiven, std::uint32_t eventType,
                          const qn_array_t* nodeIds);
  // The operational quorum state (health false) or health state event.
  int stateEvent(tn_event_2_t* ev, const char* attr, const char* cbname, bool health);
  // Packages 2621-022 with the event's message.
  void keepEventError(const tn_event_2_t* ev);
  TarnResource* const pRsrc;

 private:
  qn::Mutex signalingLock;
  FirstTime firstTime QN_GUARDED_BY(signalingLock);
  ConditionBundle* pCond QN_GUARDED_BY(signalingLock);
  const bool hadBundle;
  // Taken around the invalid check with the hold of the resource, and
  // around making the callback invalid.
  qn::Mutex eventLock_;
  std::atomic<bool> _isInvalid{false};
  qn::Mutex errorLock_;
  cu_error_t* pError QN_GUARDED_BY(errorLock_) = nullptr;
};

class RsrcOpStateCbk final : public RsrcQUIVEventCallback {
 public:
  RsrcOpStateCbk(TarnResource* r, ConditionBundle* c);
  int handleEvent(tn_event_2_t* event) override;
};

class RsrcMoveStateCbk final : public RsrcQUIVEventCallback {
 public:
  using RsrcQUIVEventCallback::RsrcQUIVEventCallback;
  int handleEvent(tn_event_2_t* event) override;
};

class RsrcConfigChgCbk final : public RsrcQUIVEventCallback {
 public:
  using RsrcQUIVEventCallback::RsrcQUIVEventCallback;
  int handleEvent(tn_event_2_t* event) override;
};

class RsrcOpQuorumStateCbk final : public RsrcQUIVEventCallback {
 public:
  using RsrcQUIVEventCallback::RsrcQUIVEventCallback;
  int handleEvent(tn_event_2_t* event) override;
};

class RsrcHealthStateCbk final : public RsrcQUIVEventCallback {
 public:
  using RsrcQUIVEventCallback::RsrcQUIVEventCallback;
  int handleEvent(tn_event_2_t* event) override;
};

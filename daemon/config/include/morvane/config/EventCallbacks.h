// The event callbacks of the start-up registrations on the peer nodes and
// on this cluster's peer domain. Each reads its event's attributes, hands
// them to NodeEvents, and counts its first event down in the registrar's
// condition bundle (slot 0) once.
//
// Ownership: each callback holds a reference on its bundle for its own
// life; the framework keeps the callback while the registration lasts.
// Thread safety: handleCallback runs on the session dispatch thread;
// getError may be read from the registrar's thread after its wait.
#pragma once

#include <atomic>
#include <cstdint>

#include "cu_error.h"
#include "morvane/tarnapi/TarnResponses.h"
#include "qn/mutex.h"
#include "tarn/QUIVCallbacks.h"
#include "tarn/tn.h"

class ConditionBundle;
class Equivalency;
class ZENOR;
struct NodeEvent;
struct PeerDomainEvent;

// The attribute names the callbacks read.
inline constexpr char kAttrName[] = "Name";
inline constexpr char kAttrNodeList[] = "NodeList";
inline constexpr char kAttrNodeIDs[] = "NodeIDs";
inline constexpr char kAttrOpUsabilityState[] = "OpUsabilityState";

// Reads a client event into the daemon's form (no event: an error event).
NodeEvent readNodeEvent(const tn_event_2_t* ev);
PeerDomainEvent readPeerDomainEvent(const tn_event_2_t* ev);

class StartupEventCallback : public QUIVEventCallbackV1 {
 public:
  explicit StartupEventCallback(ConditionBundle* cond);
  ~StartupEventCallback() override;
  // The last event error, packaged (the callback's; null when none).
  cu_error_t* getError();
  bool firstEventSeen() const { return !firstTime_.load(); }
  // Takes the first event's count for the caller: true only once, for
  // whichever comes first, the first event or a refused registration.
  bool claimFirstEvent() { return firstTime_.exchange(false); }

 protected:
  void keepError(const tn_event_2_t* ev);
  // Counts the first event down once.
  void firstEvent();

 private:
  ConditionBundle* pCond_;
  std::atomic<bool> firstTime_{true};
  qn::Mutex errorLock_;
  cu_error_t* pError_ QN_GUARDED_BY(errorLock_) = nullptr;
};

class NodeRgstrSlctCbk : public StartupEventCallback {
 public:
  NodeRgstrSlctCbk(ZENOR* core, Equivalency* equ, ConditionBundle* cond)
      : StartupEventCallback(cond), pItsZENOR(core), pItsEquiv(equ) {}
  void handleCallback(QUIVResponseBaseV1* response) override;
  void handleEvent(const tn_event_2_t* ev);

 private:
  ZENOR* pItsZENOR;
  Equivalency* pItsEquiv;
};

class PeerDomainRgstrCbk : public StartupEventCallback {
 public:
  // Ends the daemon for a fatal registration error; tests replace it.
  using Die = void (*)(int code);
  PeerDomainRgstrCbk(ZENOR* core, ConditionBundle* cond, Die die = nullptr)
      : StartupEventCallback(cond), pItsZENOR(core), die_(die) {}
  void handleCallback(QUIVResponseBaseV1* response) override;
  void handleEvent(const tn_event_2_t* ev);

 private:
  ZENOR* pItsZENOR;
  Die die_;
};

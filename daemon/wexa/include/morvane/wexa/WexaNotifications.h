// Session and node changes told to the resources of the nodes concerned.
//
// A lost session to the monitoring-and-control subsystem means no answer
// will come for the requests in flight: each resource gives its pending
// actions back to the engine as LOST_SESSION_RC (never as accepted) and
// stops its maximum, online and pending time-outs. A regained session or a
// joined node makes the resources report their state to the engine again;
// a failed or undefined node stops the reporting of the fixed resources on
// it.
//
// Thread safety: runs on the engine queue thread. The node's resource list
// is walked as a copy taken under the node's lock, so a concurrent change of
// the list cannot disturb the walk; each resource's fields are read and
// written under that resource's lock, and every engine call is made with no
// object lock held.
#pragma once

#include <cstdint>

#include "moxa_rmf/rm_constants.h"

class Action;
class Node;
class Resource;

enum notify_event_t : std::int32_t {
  SESSION_FAILURE = 0,
  SESSION_GAINED = 1,
  NODE_FAILURE = 2,
  NODE_UNDEFINED = 3,
  NODE_JOINED = 4,
};

// The result an action given back on session loss carries.
inline constexpr int kLostSessionRc = 4;  // LOST_SESSION_RC

// Where a resource's actions in flight are kept (the carrying out of
// actions installs its own; without one no resource has any).
class ActionsInFlight {
 public:
  // Takes the resource's online-or-offline action and its reset action
  // away from it (each null when there is none); the caller owns them
  // afterwards.
  virtual void take(Resource* resource, Action** action, Action** reset) = 0;

 protected:
  virtual ~ActionsInFlight() = default;
};
// Null: none in flight. Installed once at start-up.
void setActionsInFlight(ActionsInFlight* keeper);

// What a notification hands to the engine. The daemon's form queues on the
// engine queue in mode 0 (joining the queue thread's open sequence); a test
// gives the bridge directly.
class NotificationEngine {
 public:
  // Gives an action back with `result`; takes the action.
  virtual void returnAction(Action* action, int result) = 0;
  virtual void reportState(Resource* resource, tarn_opstate_t state) = 0;

 protected:
  virtual ~NotificationEngine() = default;
};
// The daemon's form (gpWEXAQ, RETURN_ACTION and REPORT_STATE).
NotificationEngine& queueNotificationEngine();

// Every initialised resource of the node's list, in list order.
void notifyResources(Node* node, notify_event_t cause, NotificationEngine& engine);
void notifyResource(Resource* resource, notify_event_t cause, NotificationEngine& engine);

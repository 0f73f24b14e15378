// The engine work queue (gpWEXAQ) and its thread's body.
//
// Every thread hands engine work to the queue as work items whose reason is
// a wexa_calls_t selector; the queue thread runs them in arrival order, each
// through its owner's engine work handler, which calls invokeWEXA. After each
// drain the thread closes a sequence that the work left open (mode 2), runs
// the actions the sequence produced and deletes the objects condemned during
// it.
//
// States: 0 not activated (work dropped, calls refused), 1 enabled, 2 held
// (the sleeping thread is not woken for new work; a draining thread goes
// on), 3 failed (the daemon ends). A refused logic deck (setStarted(false))
// makes every later call answer RC_NOGO without touching the engine.
//
// invokeWEXA(WexaArgs<SELECTOR>{...}, mode): mode 0 joins the thread's open
// sequence or runs in one of its own; mode 2 joins or opens one and leaves it
// open; mode 1 runs in a sequence of its own, or, on a thread that has one
// open, joins it and closes it before answering, so that its changes are
// evaluated and no obtain of the engine lock is left without its release.
// The arguments of each selector are its WexaArgs (morvane/shell/WEXAQ.h).
// LOCK_TREES and UNLOCK_TREES on a held queue answer RC_OK untouched; a
// null tree list, RC_NOGO.
// RC_OH_NO from an operation (the deck load excepted) or from a closing
// writes system-log entry 16 and ends the daemon; RC_SNO (bad data) writes
// the entry and goes on.
//
// Thread safety: enqueue, activate and invokeWEXA may be called from any
// thread; a thread's open sequence and delete list are its own.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ixolock.h"
#include "morvane/shell/WEXAQ.h"
#include "morvane/wexa/WexaBridge.h"
#include "morvane/wexa/WexaHost.h"
#include "qn/clock.h"

class WexaQueue : public WEXAQ {
 public:
  static constexpr unsigned kHeld = 2;

  explicit WexaQueue(WexaHost& host);
  ~WexaQueue() override;

  unsigned Enabled() const { return static_cast<unsigned>(state_.load()); }
  bool queueHeld() const { return state_.load() == static_cast<int>(kHeld); }
  void setStarted(bool valid) { validDeck_.store(valid); }
  bool validDeck() const { return validDeck_.load(); }
  // 3 ends the daemon; 1 on a held queue wakes the sleeping thread.
  void activate(unsigned state);

  void enqueue(WorkBlock* work, bool locked) override;
  int invokeWEXA(const WexaCall& call, unsigned mode) override;
  // Once per object per thread; deleted after the thread's current call
  // (on the queue thread, after the drain), its queued work dropped first.
  void deleteMe(WorkOwner* obj) override;
  // Drops one queued item (and its reference). True while the queue is not
  // usable or the item is null; else whether the queue held any work.
  bool dequeue(WorkBlock* work);
  // Drops every queued item aimed at `owner`.
  void removeWorkItems(WorkOwner* owner);

  // The queue thread's body: makes the bridge, enables the queue and runs
  // the work until stopQueue(). The daemon never stops it.
  void startQueue() override;
  void stopQueue();
  // Makes the bridge (gpWEXA) without a thread, for work run on the
  // caller's thread; startQueue does it itself.
  WexaBridge* createBridge();
  WexaBridge* bridge() const { return bridge_.get(); }
  // What createBridge makes (default: a WexaBridge); set before it runs.
  using BridgeFactory = std::function<std::unique_ptr<WexaBridge>(WexaHost&)>;
  void setBridgeFactory(BridgeFactory factory) { bridgeFactory_ = std::move(factory); }

  // Waits until the queue thread sleeps with nothing queued, at most
  // `bound`; whether it does.
  bool waitIdle(qn::Duration bound);
  std::size_t queuedCount();
  bool inSequence() const;

  // The automation details the engine produced for publishing (the
  // built-in publisher's thread): each ACT_UPDATE_AUTOMATION_DETAILS action
  // names its object by handle and nature (parm.i: 1, 2, 4 a managed
  // resource, 8 a group, 16 an equivalency); an object found (with a
  // reference, dropped after) whose states are fewer than 12 goes to the
  // details sink. Every action of the list is destroyed, other kinds traced.
  void processAutomationActions(ActionList& actions);
  // Where found details go (the resource classes' control points); null:
  // they are traced and dropped.
  using AutomationDetailsSink = void (*)(ResBase* obj, const std::int32_t* states, std::int32_t length,
                                         const std::string& constituent);
  static void setAutomationDetailsSink(AutomationDetailsSink sink);

  // What carries out a valid action: until the actions' handling is built
  // the default traces and destroys each. Set before work runs.
  using ActionRunner = std::function<void(Action*)>;
  void setActionRunner(ActionRunner runner) { runner_ = std::move(runner); }

 private:
  WEXA_RC runOperation(const WexaCall& call, unsigned mode, ActionList* actions, bool& closeNow);
  void closeSequence(ActionList* actions, WEXA_RC operationRc);
  void processActions(ActionList& actions);
  void runDeleteList();
  void badAnswer(const char* detail);

  WexaHost& host_;
  std::unique_ptr<WexaBridge> bridge_;
  std::atomic<bool> validDeck_{true};
  Ixo_Synchronize its_WEXAQ_CV;
  Ixo_Condition idle_;
  std::deque<WorkBlock*> its_WEXAQ QN_GUARDED_BY(its_WEXAQ_CV);
  unsigned its_TreeDefinesOnQueue QN_GUARDED_BY(its_WEXAQ_CV) = 0;
  bool sleeping_ QN_GUARDED_BY(its_WEXAQ_CV) = false;
  bool stopping_ QN_GUARDED_BY(its_WEXAQ_CV) = false;
  ActionRunner runner_;
  BridgeFactory bridgeFactory_;
};

// Installs the real queue as what the core object makes (setWexaqFactory)
// with the core object as its host, and the engine namer.
void installWexaBridge();

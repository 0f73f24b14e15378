// Carrying out checked engine actions, and their answers.
//
// The engine queue thread hands each action of a sequence to run() (the
// queue's action runner). A refused action is gone (ActionChecks); an
// accepted online, offline, reset, move prepare or cleanup reset travels in
// a command group of its own to the resource manager that owns the resource
// (a move prepare to the constituent that drives the cleanup, a cleanup
// reset as one request per gathered constituent), through the daemon's
// TarnPort, with its completion record. The answer comes back on the
// session's dispatch thread to the ActionAnswerSink side of this class,
// which maps the answer's error number to an Action_RC and returns the
// action to the engine (RETURN_ACTION, a sequence of its own).
//
// Decisions beyond the plain mapping: an error number the table does not
// know is a resource manager error (RM_RETURNED_ERROR_RC), never a reason to
// end the daemon; a lost session settles every action in flight as
// LOST_SESSION_RC at once (sessionLost), and the late answer of such an
// action only frees it. An exception while a request is built ends the
// daemon through fatal stop code 11, whose exit status is not 0.
//
// Ownership: an action in flight is this object's until its answer has
// come; the engine gets a copy when a lost session settles it early, since
// the response object still names the original.
//
// Thread safety: run() on the engine queue thread; the answers and
// sessionLost() on any thread; expire() on the timer worker; cancel() on any
// thread, with or without the resource's lock. The tables of actions in
// flight and of time-outs are guarded by mu_, taken alone (never a resource
// lock inside it) and never while the engine or the port is called.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "morvane/objects/Resource.h"
#include "morvane/tarnapi/ActionResponses.h"
#include "morvane/wexa/ActionChecks.h"
#include "qn/clock.h"
#include "qn/mutex.h"

class CompCB;
class TarnPort;
class WEXAQ;
class WexaHost;
class WexaQueue;

class WexaActions : public ActionAnswerSink, public ResourceTimeOuts {
 public:
  // `port` null: the daemon's (tarnPort()).
  WexaActions(WEXAQ& queue, WexaHost& host, ActionChecks& checks, TarnPort* port = nullptr);

  // Checks and carries out one action; the action is not the caller's
  // afterwards.
  void run(Action* act);

  // The answer's error number as an Action_RC. `application`: the
  // resource's class is an application class; `text` the answer's text.
  static Action_RC resultOf(std::uint32_t errnum, bool application, const char* text);

  void processResponse(ResBase* target, const tn_error& answer, Action* action) override;
  void processMoveResponse(ResBase* target, const tn_error& answer, Action* action,
                           Resource* moveTarget) override;

  // Every action in flight goes back to the engine as LOST_SESSION_RC.
  void sessionLost();
  // Whether `res` has an online or offline (`reset` false) or a reset in
  // flight (ActionChecks::InProgress).
  bool inProgress(Resource* res, bool reset);
  std::size_t inFlight();

  // ---- time-outs (on qn::clock(), so a virtual clock moves them) ----
  // One running time-out per resource and kind (RESOURCE_TO), each holding
  // one reference on its resource until it fires or is cancelled; a fired
  // record is freed once its handling is done. Lengths: the resource's own
  // setting, else the daemon's TimeOut (WexaHost::actionTimeOut, read when
  // the time-out starts, so that a change holds for the actions after it);
  // the maximum of an online is RetryCount x online time-out and covers
  // every attempt, that of a move prepare or cleanup reset the cleanup
  // time-out + 5. On expiry the engine hears the matching time-out result
  // (REPORT_ACTION); the maximum says Tarn_TIMED_OUT_RC when the resource
  // manager never answered the online, MAXIMUM_TIMED_OUT_RC when it did. A failed move or cleanup that named
  // a constituent goes back to the engine only 2 seconds later (RETURN_ACTION_TO). A lost session stops every
  // time-out but those delayed returns. The daemon's timer worker calls expire(); tests call it after moving
  // the clock. The seconds of `res`'s time-out of `kind`; MAXIMUM_TO with `cleanup`: the move-prepare
  // flavour.
  std::uint32_t timeOutLength(Resource* res, RESOURCE_TO kind, bool cleanup = false);
  std::uint32_t maximumTimeOut(Resource* res) { return timeOutLength(res, MAXIMUM_TO); }
  bool timeOutRunning(Resource* res, RESOURCE_TO kind);
  // ResourceTimeOuts: stops a running time-out (the Resource's cancel*TO).
  bool cancel(Resource* res, RESOURCE_TO kind, bool locked) override;
  // ResourceTimeOuts: the running time-out of that kind is due its whole
  // length from now (a health state saying the action is in progress).
  void restart(Resource* res, RESOURCE_TO kind) override;
  // Stops every time-out, the delayed returns too (whose actions are
  // freed): for the end of a test or of the process.
  void stopAllTimeOuts();
  // Fires the time-outs that are due; how many fired.
  int expire();
  std::size_t runningTimeOuts();
  // Runs in an online's answer between its change of the action flags and
  // its arming of the online and pending time-outs: where a time-out that
  // fires on another thread meets it. For tests; null: nothing.
  void setAnswerStepHook(std::function<void(Resource*)> hook) { answerStep_ = std::move(hook); }

 private:
  struct Flight {
    Resource* res;
    bool settled;  // returned to the engine already (lost session)
  };
  struct TimeOut {
    qn::MonoTime due;
    std::uint32_t seconds = 0;  // its length, for a restart
    Action* act = nullptr;      // RETURN_ACTION_TO: the action to return
    Action_RC rc = ACCEPTED_RC;
    std::uint32_t detail = 0;
  };
  // (resource, kind, number): the number is 0 for the per-kind slots, a
  // running count for the delayed returns, of which a resource may have
  // several.
  using TimeOutKey = std::tuple<Resource*, int, std::uint64_t>;
  // The running time-outs in due order, so that each expiry finds the
  // earliest in logarithmic time.
  using DueKey = std::pair<qn::MonoTime, TimeOutKey>;

  void carryOut(Action* act, Resource* res, ResBase* constituent, const qn_resource_handle& handle);
  // Adds the move prepare's or cleanup reset's requests to `group`; false
  // when there is nothing to send.
  bool addMoveRequests(Action* act, ResBase* constituent, const qn_resource_handle& handle, TarnPort* port,
                       unsigned group, CompCB* completion);
  // Takes the action out of flight; false when it was settled already.
  bool land(Action* act);
  void arm(Resource* res, RESOURCE_TO kind, std::uint32_t seconds, const TimeOut& t);
  void arm(Resource* res, RESOURCE_TO kind, std::uint32_t seconds) { arm(res, kind, seconds, TimeOut{}); }
  void fire(Resource* res, RESOURCE_TO kind, const TimeOut& t);
  void returnToEngine(Action* act, Action_RC rc, std::uint32_t detail);
  void report(Resource* res, Action_RC rc, ActType kind = ACT_SEND_ONLINE);
  // Drops the references of time-outs cancelled under a resource lock.
  void dropDeferred();
  // The host's TimeOut and RetryCount as they are now; 60 and 3 while
  // they are not set.
  std::uint32_t defaultTimeOut();
  std::uint32_t retryCount();

  WEXAQ& queue_;
  WexaHost& host_;
  ActionChecks& checks_;
  TarnPort* port_;
  qn::Mutex mu_;
  std::map<Action*, Flight> flights_ QN_GUARDED_BY(mu_);
  std::map<TimeOutKey, TimeOut> timeOuts_ QN_GUARDED_BY(mu_);
  std::set<DueKey> byDue_ QN_GUARDED_BY(mu_);
  // Erases from both.
  std::map<TimeOutKey, TimeOut>::iterator eraseTimeOut(std::map<TimeOutKey, TimeOut>::iterator it)
      QN_REQUIRES(mu_);
  std::uint64_t delayedCount_ QN_GUARDED_BY(mu_) = 0;
  // Resources whose time-out was cancelled while their lock was held: the
  // reference is dropped later, never inside the lock.
  std::vector<Resource*> deferredDrops_ QN_GUARDED_BY(mu_);
  std::function<void(Resource*)> answerStep_;
};

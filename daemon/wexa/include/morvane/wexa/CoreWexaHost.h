// The engine bridge's host in the daemon: the core object (gpZENOR) for the
// settings and the deck, the daemon's trace, the system log and the fatal
// exit. Each call reads gpZENOR afresh and does without while it is null.
//
// Thread safety: every call may be made from any thread.
#pragma once

#include "morvane/wexa/WexaHost.h"

class CoreWexaHost : public WexaHost {
 public:
  std::string clusterName() override;
  std::uint32_t operationalFlags() override;
  bool codeEnabled(std::uint32_t version) override;
  const ResBase* defaultGroup() override;
  std::string logicDeckPath() override;
  void setLogicDeckLoaded() override;
  // The core object's TimeOut and RetryCount.
  std::uint32_t actionTimeOut() override;
  std::uint32_t actionRetryCount() override;
  // Both go into the control class's cluster-state word.
  void reportQueueState(unsigned state) override;
  void setClusterState(std::uint32_t state) override;
  void log(const char* line) override;
  void auditlog(const char* line) override;
  void badEngineAnswer(const char* detail) override;
  void systemLog(int entry) override;
  void systemLogDetail(int entry, const char* detail) override;
  void fatalStop(int code, const char* text) override;
  // Mode 0: the engine's core is not started; 1: started (the stop that
  // was running is over either way).
  void clusterIsEmpty(unsigned long mode) override;
};

// The engine follows mastership: on the master the queue thread is started
// (once per process) and the core object's START_WEXA work runs the
// start-up pass (deck, cluster, automation, flags, quorum, session, every
// node and tree in one sequence); when this node stops being master its
// STOP_WEXA work stops the engine's automation and marks it not set up; the
// queue then takes no more work, and the objects the engine knew stop
// reporting to it and their trees are undefined, so that a later
// mastership activates the queue again and its start-up pass brings
// everything in again. Mastership also starts the
// time-out pass of the carried-out actions (EngineWiring.h). Called by the peer group's
// membership processing on a dispatch thread; it only queues (and, the
// first time, waits a bounded while for the new queue thread to take work).
void engineFollowsMastership(bool master);
// The master's load of the stored configuration has ended (the core
// object's master-loaded action, which installWexaBridge sets): on the
// master the trees that the load rebuilt and that are not yet defined in
// the engine are defined, in one sequence, by START_WEXA work queued
// behind the start-up pass. Queues only; any thread.
void engineMasterLoaded();
// Whether the last call said master (tests).
bool engineOnMaster();
// Ends the queue thread that mastership started and waits for it (tests,
// before the core object and its queue go); the engine is then not set up,
// the time-out pass stopped and the queue unwired (EngineWiring.h).
void stopEngineQueueThread();

// Where the queue's state (0 to 3) goes besides the trace: the control
// class puts it into the low four bits of its cluster state, which reports
// "Automating" when it changes. Null: traced only.
using QueueStateSink = void (*)(unsigned state);
void setQueueStateSink(QueueStateSink sink);

// Whether automation is on (the control class's "Automation"); the start of
// the engine on a new master reads it. Null (the default): on.
using AutomationSetting = bool (*)();
void setAutomationSetting(AutomationSetting setting);

// The core object's engine work (queued by the core object, the control
// class and mastership): START_WEXA (parm.b initial: the whole start-up
// pass, with parm2.b the engine is set up without automating; otherwise
// automation resumes), STOP_WEXA (parm.b immediate: the engine's delayed
// shutdown; otherwise a started engine stops issuing orders), SET_QUORUM
// (only a change, after the first start), SET_SESSION,
// SET_OPERATIONAL_FLAGS (parm.ms) and TRIGGER_CLEANUP_FLAG once the engine
// is set up. The engine's start flags, as that work and the engine's
// cluster-empty observation leave them:
bool engineStarted();
bool engineStopping();
bool engineAutomating();

// What the engine bridge asks of the rest of the daemon: the cluster-wide
// settings it mirrors, the logic deck's path, the deck-loaded mark, the
// trace, the system log and the fatal stop.
//
// CoreWexaHost (CoreWexaHost.h) answers from the core object; tests give a
// recording host. Thread safety: called from the engine queue thread and
// from the threads that make direct engine calls; an implementation must
// allow calls from any thread.
#pragma once

#include <cstdint>
#include <string>

class Node;
class ResBase;

class WexaHost {
 public:
  virtual ~WexaHost() = default;
  // The peer domain's name.
  virtual std::string clusterName() = 0;
  // The operational flags word (low byte: engine code flags, second byte:
  // engine trace level).
  virtual std::uint32_t operationalFlags() = 0;
  // Whether the domain's active code version is at least `version`.
  virtual bool codeEnabled(std::uint32_t version) = 0;
  // The daemon's default resource group (null while there is none).
  virtual const ResBase* defaultGroup() = 0;
  // The logic deck's path, resolved under the path root.
  virtual std::string logicDeckPath() = 0;
  virtual void setLogicDeckLoaded() = 0;
  // The control class's settings for carrying out actions, as they are
  // now: the default time-out of an online, offline, reset or cleanup in
  // seconds, and the attempts an online, offline or reset has. 0: not set
  // (the carrying out of actions then takes 60 seconds and 3 attempts).
  virtual std::uint32_t actionTimeOut() { return 0; }
  virtual std::uint32_t actionRetryCount() { return 0; }
  // The queue's state went to `state` (0 to 3): the control class shows it
  // in the low four bits of its cluster state.
  virtual void reportQueueState(unsigned state) = 0;
  // One trace line, and one audit line.
  virtual void log(const char* line) = 0;
  virtual void auditlog(const char* line) = 0;
  // System-log entry 16 ("2621-407 ...") with its detail (null: none).
  virtual void badEngineAnswer(const char* detail) = 0;
  // System-log entry `entry` without details (28: manual mode, 29:
  // automation mode).
  virtual void systemLog(int entry) = 0;
  // System-log entry `entry` with a detail text; by default the entry and
  // the detail as a trace line.
  virtual void systemLogDetail(int entry, const char* detail) {
    systemLog(entry);
    log(detail != nullptr ? detail : "");
  }
  // Ends the daemon (code 10). The daemon's host does not return; a test's
  // host records the call and returns.
  virtual void fatalStop(int code, const char* text) = 0;

  // What the engine observed of the domain (each without effect unless the
  // daemon's host answers it): the cluster's summary state for the control
  // class (bits 0x10 empty, 0x20 invalid reference, 0x40 automating, 0x100
  // uninitialised resources); a node found empty, excluded or not, with
  // the engine's "flag/mode"; the cluster found empty (mode 0: the core had
  // not started, 1: it had).
  virtual void setClusterState(std::uint32_t /*state*/) {}
  virtual void nodeIsEmpty(Node* /*node*/, bool /*excluded*/, long /*mode*/) {}
  virtual void clusterIsEmpty(unsigned long /*mode*/) {}
};

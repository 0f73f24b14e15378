// Shared pieces of the bridge's tests: a host that records what the bridge
// tells the daemon, an owner whose engine work a test scripts, and a bridge
// that counts and steers the engine's own steps.
#pragma once

#include <atomic>
#include <functional>
#include <cctype>
#include <mutex>
#include <string>
#include <vector>

#include "morvane/shell/WorkOwner.h"
#include "morvane/wexa/WexaBridge.h"
#include "morvane/wexa/WexaHost.h"

namespace wexa_test {

// A table row's description as a test name (letters and digits kept).
std::string caseName(const char* what);

class RecordingHost : public WexaHost {
 public:
  std::string clusterName() override { return cluster; }
  std::uint32_t operationalFlags() override { return flags; }
  bool codeEnabled(std::uint32_t version) override { return version <= activeCode; }
  const ResBase* defaultGroup() override { return nullptr; }
  std::string logicDeckPath() override { return deckPath; }
  void setLogicDeckLoaded() override { deckLoaded = true; }
  void reportQueueState(unsigned state) override { lastState = state; }
  void log(const char* line) override;
  void auditlog(const char* line) override;
  void badEngineAnswer(const char* detail) override;
  void systemLog(int entry) override;
  void fatalStop(int code, const char* text) override;

  // Lines so far that begin with `prefix`.
  int count(const std::string& prefix);
  std::vector<std::string> audits();
  std::vector<std::string> badAnswers();
  std::vector<int> fatalCodes();
  std::vector<int> systemLogEntries();

  std::string cluster = "alpha-domain";
  std::uint32_t flags = 0x1F98;
  std::uint32_t activeCode = 0x3010000;
  std::string deckPath = "/nonexistent/deck";
  std::atomic<bool> deckLoaded{false};
  std::atomic<unsigned> lastState{0};

 private:
  std::mutex m_;
  std::vector<std::string> lines_, audits_, bad_;
  std::vector<int> fatal_, syslog_;
};

// An automation-object owner whose engine work is a test's function.
class ScriptedOwner : public WorkOwner {
 public:
  explicit ScriptedOwner(std::function<void(WorkBlock*)> work = nullptr,
                         std::atomic<int>* destroyed = nullptr)
      : work_(std::move(work)), destroyed_(destroyed) {}
  ~ScriptedOwner() override {
    if (destroyed_ != nullptr) destroyed_->fetch_add(1);
  }
  void doWork(WorkBlock*) override {}
  bool doWEXAWork(WorkBlock* w, bool) override {
    if (work_) work_(w);
    ran.fetch_add(1);
    return false;
  }
  void doTime(TimeBlock*) override {}
  bool upRef(bool, bool) override {
    refs.fetch_add(1);
    return true;
  }
  bool decRef(bool) override {
    refs.fetch_sub(1);
    return false;
  }
  bool isMarkedForDeletion() const override { return false; }

  std::atomic<int> ran{0};
  std::atomic<int> refs{0};

 private:
  std::function<void(WorkBlock*)> work_;
  std::atomic<int>* destroyed_;
};

// Counts the engine's ends of work items and the objects made per push, and
// answers the scripted end codes and redo requests.
class CountingBridge : public WexaBridge {
 public:
  using WexaBridge::WexaBridge;
  std::atomic<int> ends{0};
  std::vector<int> endAnswers;  // consumed front first; 0 once empty
  int redos = 0;                // redo requests still to give
  std::vector<std::string> made;

 protected:
  int endWorkitem(char** output) override;
  bool getActions(ActionList* actions) override;
  void makeResource(ResBase* obj, const NodeMask& mask, const std::string& name) override;
};

}  // namespace wexa_test

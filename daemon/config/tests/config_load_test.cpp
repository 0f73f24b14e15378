// The load of the stored configuration, with the class control points'
// builders played by a double and the load's waits recorded instead of
// waited: dependency order, the classes that are unknown or silent, the
// rounds for first states, and the load that runs once.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config_verify_support.h"
#include "morvane/config/ConfigLoad.h"
#include "morvane/objects/Resource.h"
#include "morvane/shell/DaemonTrace.h"
#include "moxa_base/CTraceManager.h"
#include "qn/root_path.h"

using namespace zenor_config;

namespace {

class Builders : public ClassBuilders {
 public:
  ClassAnswer readClass(const char* name) override {
    steps.push_back(std::string("class ") + name);
    const std::string n = name;
    if (n == unknown) return CLASS_UNKNOWN;
    if (n == silent && silentAnswers-- > 0) return CLASS_SILENT;
    return CLASS_OK;
  }
  void serveCommands() override { steps.push_back("commands"); }
  void buildEquivalencies() override { steps.push_back("equivalencies"); }
  void buildGroups() override { steps.push_back("groups"); }
  void buildParallelGroups() override { steps.push_back("parallel"); }
  void buildManagedResources() override {
    steps.push_back("managed");
    if (onManaged) onManaged();
  }
  // With `holdManaged`, the managed resources' rebuild ends only when the
  // test calls `managedDone`.
  void buildManagedResourcesThen(std::function<void()> done) override {
    if (!holdManaged) {
      ClassBuilders::buildManagedResourcesThen(std::move(done));
      return;
    }
    steps.push_back("managed started");
    managedDone = std::move(done);
  }
  void readControlSettings() override { steps.push_back("settings"); }
  void buildRelationships() override { steps.push_back("relationships"); }
  bool holdManaged = false;
  std::function<void()> managedDone;
  std::vector<std::string> steps;
  std::string unknown, silent;
  int silentAnswers = 0;
  std::function<void()> onManaged;
};

// Runs each step at once and records the waits before it.
class Recorded : public LoadScheduler {
 public:
  void next(std::function<void()> step, int seconds) override {
    if (seconds > 0) waits.push_back(seconds);
    if (onWait && seconds > 0) onWait(static_cast<int>(waits.size()));
    step();
  }
  std::vector<int> waits;
  std::function<void(int)> onWait;
};

// The daemon's trace in a file of the test's root while it lives: the
// lines the daemon recorded (the system-log texts among them, which the
// trace keeps also while the system log is off).
class RecordedTrace {
 public:
  RecordedTrace() {
    moxa_base::CTraceManager::setFileName(kPath);
    moxa_base::CTraceManager::setTraceLevels("*:Errors=255,_MVD:Info=2");
    pTrace =
        moxa_base::CTraceManager::newComponent(kTraceComponentName, traceCategories, kTraceCategoryCount);
  }
  ~RecordedTrace() {
    moxa_base::CTraceComponent* t = pTrace;
    pTrace = nullptr;
    moxa_base::CTraceManager::deleteComponent(t);
  }
  std::vector<std::string> linesWith(const std::string& text) const {
    std::vector<std::string> found;
    std::ifstream in(qn::rootPath(kPath));
    for (std::string line; std::getline(in, line);)
      if (line.find(text) != std::string::npos) found.push_back(line);
    return found;
  }

 private:
  static constexpr char kPath[] = "/trace";
};

class ConfigLoad : public cfgtest::ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    setClassBuilders(&builders_);
  }
  void TearDown() override {
    setClassBuilders(nullptr);
    ConfigFixture::TearDown();
    // The core's workers trace until the core is gone (they are joined
    // with it): the trace goes only after them.
    trace_.reset();
  }
  std::vector<std::string> buildSteps() {
    std::vector<std::string> v;
    for (const std::string& s : builders_.steps)
      if (s.rfind("class ", 0) != 0) v.push_back(s);
    return v;
  }
  Builders builders_;
  Recorded sched_;
  std::optional<RecordedTrace> trace_;
};

TEST_F(ConfigLoad, BuildsInDependencyOrderWithoutWaitingWhenNothingIsInvalid) {
  verifyConfig(*core_, &sched_);
  EXPECT_EQ(buildSteps(), (std::vector<std::string>{"commands", "equivalencies", "groups", "parallel",
                                                    "managed", "settings", "relationships"}));
  EXPECT_EQ(builders_.steps.size(), std::size(kLoadClasses) + 7);
  EXPECT_TRUE(sched_.waits.empty());
  // Once only, until the daemon enters the cluster again.
  builders_.steps.clear();
  verifyConfig(*core_, &sched_);
  EXPECT_TRUE(builders_.steps.empty());
}

TEST_F(ConfigLoad, TheLoadGoesOnOnlyOnceTheManagedResourcesRebuildHasEnded) {
  builders_.holdManaged = true;
  verifyConfig(*core_, &sched_);
  // The rebuild waits: the load's step has returned, nothing after it ran.
  EXPECT_EQ(buildSteps().back(), "managed started");
  ASSERT_TRUE(builders_.managedDone);
  builders_.managedDone();
  EXPECT_EQ(buildSteps(), (std::vector<std::string>{"commands", "equivalencies", "groups", "parallel",
                                                    "managed started", "settings", "relationships"}));
}

TEST_F(ConfigLoad, AnUnknownClassIsLeftOutAndASilentOneAskedAgainWithBackOff) {
  builders_.unknown = "Quor.AgFileSystem";
  builders_.silent = "Quor.ServiceIP";
  builders_.silentAnswers = 3;
  verifyConfig(*core_, &sched_);
  EXPECT_EQ(sched_.waits, (std::vector<int>{10, 20, 40}));
  EXPECT_EQ(std::count(builders_.steps.begin(), builders_.steps.end(), "class Quor.ServiceIP"), 4);
  EXPECT_EQ(std::count(builders_.steps.begin(), builders_.steps.end(), "class Quor.AgFileSystem"), 1);
  EXPECT_EQ(buildSteps().back(), "relationships");
}

// A class that no manager of the domain serves is a normal state: said
// once in the trace, and nothing of it reaches the system log; a class
// whose manager never answers is still logged.
TEST_F(ConfigLoad, AClassThatIsNotInstalledIsTracedOnceAndNotLogged) {
  RecordedTrace& trace = trace_.emplace();
  builders_.unknown = "Quor.VolumeGroup";
  builders_.silent = "Quor.Test";
  builders_.silentAnswers = 100;
  verifyConfig(*core_, &sched_);
  EXPECT_EQ(buildSteps().back(), "relationships");
  const auto installed = trace.linesWith("Quor.VolumeGroup");
  ASSERT_EQ(installed.size(), 1u);
  EXPECT_NE(installed.front().find("is not installed"), std::string::npos) << installed.front();
  // The silent class's query failure (2621-513, template 34), not a
  // rules-engine error (2621-407, template 16).
  const auto logged = trace.linesWith("system log ");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged.front().find("system log 34:"), std::string::npos) << logged.front();
}

TEST_F(ConfigLoad, AClassThatNeverAnswersEndsItsAttemptsNotTheDaemon) {
  builders_.silent = "Quor.Test";
  builders_.silentAnswers = 100;
  verifyConfig(*core_, &sched_);
  EXPECT_EQ(static_cast<int>(sched_.waits.size()), kClassAttempts - 1);
  EXPECT_EQ(*std::max_element(sched_.waits.begin(), sched_.waits.end()), kClassRetryCapSeconds);
  EXPECT_EQ(buildSteps().back(), "relationships");
}

TEST_F(ConfigLoad, WaitsForFirstStatesInRoundsAndTakesTheValidOnes) {
  Resource* r = nullptr;
  builders_.onManaged = [&] {
    r = resource("waiting");
    core_->removeThis(LISTMGDRSRC, r);
    core_->enqueue(LISTINVALID, r);
    r->incInvalidCnt(false, false);
  };
  // The first state comes during the second round.
  sched_.onWait = [&](int round) {
    if (round == 2) {
      r->setValid(true, false);
    }
  };
  verifyConfig(*core_, &sched_);
  EXPECT_EQ(sched_.waits, (std::vector<int>{kFirstStateSeconds, kFirstStateSeconds}));
  EXPECT_EQ(core_->getCount(LISTINVALID), 0);
  EXPECT_EQ(core_->findRsrcByRH(LISTMGDRSRC, r->getRsrcHndl(), false), r);
  EXPECT_EQ(r->getInvalidCt(), 0);
}

TEST_F(ConfigLoad, ResourcesThatStayInvalidAreLeftAfterTheLastRound) {
  builders_.onManaged = [&] {
    Resource* r = resource("never");
    core_->removeThis(LISTMGDRSRC, r);
    core_->enqueue(LISTINVALID, r);
  };
  verifyConfig(*core_, &sched_);
  EXPECT_EQ(static_cast<int>(sched_.waits.size()), kFirstStateRounds);
  EXPECT_EQ(core_->getCount(LISTINVALID), 1);
  EXPECT_EQ(buildSteps().back(), "relationships");
  for (ResBase* o = core_->getFirst(LISTINVALID, false); o != nullptr;
       o = core_->getFirst(LISTINVALID, false))
    core_->removeThis(LISTINVALID, o);
}

}  // namespace

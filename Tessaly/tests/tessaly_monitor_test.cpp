// The periodic monitor and the health loop of an application on the
// virtual clock, with real monitor and health scripts: the first result
// answers the start of monitoring, later runs follow the script, hung runs
// are killed and counted, a lost monitor is run again, and a health run
// under way never holds up a resource that comes online.
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "tessaly/LclCommand.h"
#include "tessaly_fixture.h"

extern char** environ;

namespace tessaly_test {
namespace {

using namespace std::chrono_literals;

class TessalyMonitorTest : public TessalyFixture {
 protected:
  // Starts monitoring `id`; the answer's error (null: none) and value.
  cu_error_t* startMonitoring(const qn_resource_handle& h, rm_attribute_id_t id,
                              std::uint32_t* value = nullptr) {
    rm_monitoring_data md{id, 0};
    RMAttributeValueResponse r;
    d().startMonitoringResource(&h, &md, 1, &r);
    settle(r);
    // The run that answered has scheduled its successor once it is over.
    rcp(h)->waitMonitor();
    rcp(h)->waitHealth();
    EXPECT_TRUE(vc_->waitIdle());
    auto values = r.getValues();
    if (value != nullptr && !values.empty()) *value = values[0].rm_value.u32;
    return firstError(r);
  }
  static cu_error_t* firstError(const RMAttributeValueResponse& r) {
    auto errors = r.getErrors();
    cu_error_t* first = nullptr;
    for (auto& x : errors)
      if (x.error != nullptr && first == nullptr) std::swap(first, x.error);
    RMReleaseAnswers(errors);
    return first;
  }
  void stopMonitoring(const qn_resource_handle& h, rm_attribute_id_t id) {
    RMAttributeIdResponse r;
    d().stopMonitoringResource(&h, &id, 1, &r);
    settle(r);
  }
  // Lets `d` of virtual time pass and waits until what it started is over:
  // the schedules are idle and the monitor and health runs have ended.
  void step(qn::Duration d, ApplicationRcp* app) {
    vc_->advance(d);
    ASSERT_TRUE(vc_->waitIdle());
    app->waitMonitor();
    app->waitHealth();
    ASSERT_TRUE(vc_->waitIdle());
  }
  // Waits (bounded, in real time) for what the test has made due: a
  // schedule thread that was between two waits when the time moved on
  // takes its turn a little later.
  template <class Pred>
  static bool eventually(Pred pred) {
    for (int i = 0; i < 100000; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return pred();
  }
  // A monitor that exits with the number in file "state" (created with
  // `initial`).
  std::string stateMonitor(int initial) {
    std::ofstream(root_ + "/state") << initial << "\n";
    return script("monitor", "echo run >> " + root_ + "/runs\nexit $(cat " + root_ + "/state)\n");
  }
  void setState(int v) { std::ofstream(root_ + "/state") << v << "\n"; }
  int runs() {
    const std::string s = slurp(root_ + "/runs");
    return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
  }
};

TEST_F(TessalyMonitorTest, PeriodicRunsFollowTheMonitorAndStopWithMonitoring) {
  const std::string mon = stateMonitor(2);
  qn_resource_handle h = define(fixedApp(
      "periodic", kNode1, {text(kAttrMonitorCommand, mon.c_str()), u32(kAttrMonitorCommandPeriod, 5)}));
  ApplicationRcp* app = rcp(h);
  std::uint32_t first = 99;
  EXPECT_EQ(msgOf(startMonitoring(h, kDynOpState, &first)), 0);
  EXPECT_EQ(first, 2u);
  EXPECT_EQ(app->getOpState(), TARN_OPSTATE_OFFLINE);
  EXPECT_EQ(runs(), 1);

  setState(1);
  step(5s, app);
  EXPECT_TRUE(eventually([&] { return app->getOpState() == TARN_OPSTATE_ONLINE; }));
  EXPECT_EQ(runs(), 2);
  setState(3);
  app->waitMonitor();
  step(5s, app);
  EXPECT_TRUE(eventually([&] { return app->getOpState() == TARN_OPSTATE_FAILED_OFFLINE; }));
  app->waitMonitor();
  EXPECT_EQ(app->getMonitorInstances(), 0);

  stopMonitoring(h, kDynOpState);
  EXPECT_FALSE(app->testMonitoringFlag(kDynOpState));
  step(20s, app);
  EXPECT_EQ(runs(), 3);
}

// A process of the test's own user that no other process looks like; gone
// with the object.
class Sleeper {
 public:
  Sleeper() : seconds_("700." + std::to_string(::getpid()) + std::to_string(++count_)) {
    char* argv[] = {const_cast<char*>("/bin/sleep"), seconds_.data(), nullptr};
    if (::posix_spawn(&pid_, "/bin/sleep", nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~Sleeper() { end(); }
  std::string line() const { return "/bin/sleep " + seconds_; }
  pid_t pid() const { return pid_; }
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  static inline int count_ = 0;
  std::string seconds_;
  pid_t pid_ = -1;
};

// The process check decides the OpState before (or instead of) the monitor
// command: by the ProcessCommandString, or by the registered pid.
TEST_F(TessalyMonitorTest, TheProcessCheckDecidesBeforeTheMonitorCommand) {
  const passwd* me = ::getpwuid(::getuid());
  ASSERT_NE(me, nullptr);
  const std::string mon = stateMonitor(1);
  struct Case {
    const char* name;
    std::uint32_t runSync;
    bool processRuns;
    tarn_opstate_t state;
    int monitorRuns;
  } cases[] = {
      {"found", 1, true, TARN_OPSTATE_ONLINE, 0},
      {"missing", 1, false, TARN_OPSTATE_OFFLINE, 0},
      {"found, and the monitor asked", 0x41, true, TARN_OPSTATE_ONLINE, 1},
      {"missing, the monitor not asked", 0x41, false, TARN_OPSTATE_OFFLINE, 0},
      {"nothing registered", 0x21, true, TARN_OPSTATE_OFFLINE, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sleeper proc;
    ASSERT_GT(proc.pid(), 0);
    // Until the child is the sleep.
    ASSERT_TRUE(eventually([&] {
      return slurp("/proc/" + std::to_string(proc.pid()) + "/cmdline").find("700.") != std::string::npos;
    }));
    if (!c.processRuns) proc.end();
    std::remove((root_ + "/runs").c_str());
    const std::string name = "proc" + std::to_string(n++);
    const std::string line = proc.pid() > 0 ? proc.line() : "/bin/sleep 700.gone";
    qn_resource_handle h = define(
        fixedApp(name.c_str(), kNode1,
                 {text(kAttrMonitorCommand, mon.c_str()), text(kAttrUserName, me->pw_name),
                  text(kAttrProcessCommandString, c.processRuns ? line.c_str() : "/bin/sleep 700.gone"),
                  u32(kAttrRunCommandsSync, c.runSync)}));
    std::uint32_t first = 99;
    EXPECT_EQ(msgOf(startMonitoring(h, kDynOpState, &first)), 0);
    EXPECT_EQ(first, static_cast<std::uint32_t>(c.state));
    EXPECT_EQ(rcp(h)->getOpState(), c.state);
    EXPECT_EQ(runs(), c.monitorRuns);
    stopMonitoring(h, kDynOpState);
  }
}

// A monitor command whose file was opened to others after its definition
// is not run: no result of it is taken, and its code never runs.
TEST_F(TessalyMonitorTest, AMonitorCommandOpenedToOthersIsNotRun) {
  const std::string ran = root_ + "/monitor-ran";
  const std::string monitor = script("monitor", "touch " + ran + "\nexit 1\n");
  qn_resource_handle h = define(fixedApp("watched", kNode1, {text(kAttrMonitorCommand, monitor.c_str())}));
  ApplicationRcp* app = rcp(h);
  ASSERT_EQ(::chmod(monitor.c_str(), 0777), 0);
  std::uint32_t first = 99;
  cu_rel_error_1(startMonitoring(h, kDynOpState, &first));
  EXPECT_NE(first, static_cast<std::uint32_t>(TARN_OPSTATE_ONLINE));
  step(std::chrono::seconds(6), app);
  EXPECT_FALSE(std::filesystem::exists(ran));
  EXPECT_NE(app->getOpState(), TARN_OPSTATE_ONLINE);
  stopMonitoring(h, kDynOpState);
}

TEST_F(TessalyMonitorTest, ARegisteredProcessThatEndsIsCleared) {
  const passwd* me = ::getpwuid(::getuid());
  ASSERT_NE(me, nullptr);
  Sleeper proc;
  ASSERT_GT(proc.pid(), 0);
  qn_resource_handle h =
      define(fixedApp("registered", kNode1,
                      {text(kAttrMonitorCommand, stateMonitor(1).c_str()), text(kAttrUserName, me->pw_name),
                       text(kAttrProcessCommandString, "any"), u32(kAttrRunCommandsSync, 0x21)}));
  ApplicationRcp* app = rcp(h);
  app->setMonitoringFlag(kDynRegisteredPID, true);
  app->generateNewKey();  // as a start command would
  const qn_resource_handle token = app->getSecurityToken();
  ASSERT_EQ(app->registerPID(&token, static_cast<std::uint32_t>(proc.pid()), 0xffffffffu, 0xffffffffu,
                             0xffffffffu, 0xffffffffu),
            nullptr);
  std::uint32_t first = 99;
  EXPECT_EQ(msgOf(startMonitoring(h, kDynOpState, &first)), 0);
  EXPECT_EQ(first, static_cast<std::uint32_t>(TARN_OPSTATE_ONLINE));
  proc.end();
  app->refreshOpState(0);  // the check answers at once
  EXPECT_EQ(app->getOpState(), TARN_OPSTATE_OFFLINE);
  EXPECT_EQ(app->getCurrentPID(), 0u);
  EXPECT_EQ(runs(), 0);
}

// An aggregate runs no health command: monitoring its HealthState
// registers on its constituents' health events, whose last one decides;
// stopping removes the registration, and a late event after the removal
// of the resource reaches nothing.
TEST_F(TessalyMonitorTest, AnAggregatesHealthFollowsItsConstituentsEvents) {
  const qn_resource_handle agg =
      define({text(kAttrName, "agg"), arrays_.u64s(kAttrNodeIDs, {kNode1, kNode2, kNode3}),
              u32(kAttrResourceType, 1), text(kAttrStartCommand, "/bin/true start"),
              text(kAttrStopCommand, "/bin/true stop"), text(kAttrMonitorCommand, "/bin/true"),
              text(kAttrHealthCommand, "/bin/true"), text(kAttrUserName, "root")});
  ApplicationRcp* app = rcp(agg);
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(msgOf(startMonitoring(agg, kDynHealthState)), 0);
  {
    std::lock_guard<std::mutex> lk(lookups_->mu);
    ASSERT_EQ(lookups_->registrations.size(), 1u);
    const auto& r = lookups_->registrations.begin()->second;
    EXPECT_EQ(r.className, kApplicationClassName);
    EXPECT_EQ(r.selection, "AggregateResource == " + resourceHandleText(agg));
  }
  lookups_->healthEvent(30);
  EXPECT_EQ(app->getHealthState(), 30u);
  lookups_->healthEvent(25);  // the last constituent to change decides
  EXPECT_EQ(app->getHealthState(), 25u);
  // An event without error but without the attribute changes nothing.
  tn_event_2_t bare{};
  std::uint32_t st = 0;
  EXPECT_FALSE(healthStateOfEvent(&bare, &st));
  EXPECT_FALSE(healthStateOfEvent(nullptr, &st));

  stopMonitoring(agg, kDynHealthState);
  {
    std::lock_guard<std::mutex> lk(lookups_->mu);
    EXPECT_TRUE(lookups_->registrations.empty());
  }
  // A refused registration answers the start with its error.
  lookups_->refuse = true;
  cu_error_t* e = startMonitoring(agg, kDynHealthState);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->cu_error_id, moxa_rmf::RM_E_REQUEST_FAILED);
  cu_rel_error_1(e);
  lookups_->refuse = false;

  // Registered again, then removed with the registration left behind: its
  // late event reaches nothing (ASan).
  EXPECT_EQ(msgOf(startMonitoring(agg, kDynHealthState)), 0);
  qn_structured_data* force = RMMakeSdImm(1, QN_UINT32, 1u);
  EXPECT_EQ(undefine(agg, force), nullptr);
  std::free(force);
  lookups_->healthEvent(10);
}

TEST_F(TessalyMonitorTest, FirstResultAboveEightAnswersTheStartWithTheOutput) {
  const std::string mon = script("monitor", "echo looked; echo trouble >&2; exit 12\n");
  qn_resource_handle h = define(fixedApp("odd", kNode1, {text(kAttrMonitorCommand, mon.c_str())}));
  cu_error_t* e = startMonitoring(h, kDynOpState);
  const std::string t = textOfError(e);
  EXPECT_NE(t.find("exit code is 12"), std::string::npos) << t;
  EXPECT_NE(t.find("Stdout = looked"), std::string::npos) << t;
  EXPECT_NE(t.find("Stderr = trouble"), std::string::npos) << t;
  EXPECT_EQ(msgOf(e), 21);
  EXPECT_EQ(rcp(h)->getOpState(), TARN_OPSTATE_UNKNOWN);
}

TEST_F(TessalyMonitorTest, HungRunsAreKilledCountedAndTheCountReachesTheCommand) {
  const std::string started = root_ + "/started";
  const std::string hang = root_ + "/hang";
  const std::string mon =
      script("monitor", "echo \"$AX_MONITOR_TIMEOUT_COUNT\" >> " + root_ + "/counts\n: > " + started +
                            "\n[ -e " + hang + " ] && exec /bin/sleep 600\nexit 2\n");
  qn_resource_handle h =
      define(fixedApp("hung", kNode1,
                      {text(kAttrMonitorCommand, mon.c_str()), u32(kAttrMonitorCommandPeriod, 5),
                       u32(kAttrMonitorCommandTimeout, 2)}));
  ApplicationRcp* app = rcp(h);
  EXPECT_EQ(msgOf(startMonitoring(h, kDynOpState)), 0);
  ASSERT_TRUE(vc_->waitIdle());
  std::filesystem::remove(started);
  const auto before = logErrorCount(kTmplMonitorTimeout);
  std::ofstream(hang) << "";
  for (std::uint32_t expected = 1; expected <= 3; ++expected) {
    vc_->advance(5s);  // the next run, which hangs
    ASSERT_TRUE(waitForFile(started));
    std::filesystem::remove(started);
    step(2s, app);  // its expiry: killed at once (no send-stop-first)
    EXPECT_EQ(app->getMonitorFailureCount(), expected);
    EXPECT_EQ(logErrorCount(kTmplMonitorTimeout), before + expected);
    EXPECT_EQ(app->getOpState(), TARN_OPSTATE_UNKNOWN);
  }
  std::filesystem::remove(hang);
  vc_->advance(5s);
  ASSERT_TRUE(waitForFile(started));
  app->waitMonitor();
  ASSERT_TRUE(vc_->waitIdle());
  EXPECT_EQ(slurp(root_ + "/counts"), "0\n0\n1\n2\n3\n");
  EXPECT_EQ(app->getMonitorFailureCount(), 0u);
  EXPECT_EQ(app->getOpState(), TARN_OPSTATE_OFFLINE);
}

TEST_F(TessalyMonitorTest, FirstRunTimingOutRefusesTheStartWithIneligibleUnderBit0x80) {
  const std::string started = root_ + "/started";
  const std::string mon = script("monitor", ": > " + started + "\nexec /bin/sleep 600\n");
  qn_resource_handle h =
      define(fixedApp("slow", kNode1,
                      {text(kAttrMonitorCommand, mon.c_str()), u32(kAttrMonitorCommandTimeout, 3),
                       u32(kAttrRunCommandsSync, 0x81)}));
  ApplicationRcp* app = rcp(h);
  rm_monitoring_data md{kDynOpState, 0};
  RMAttributeValueResponse r;
  d().startMonitoringResource(&h, &md, 1, &r);
  ASSERT_TRUE(waitForFile(started));
  step(3s, app);
  settle(r);
  EXPECT_EQ(msgOf(firstError(r)), 22);
  EXPECT_EQ(app->getOpState(), TARN_OPSTATE_INELIGIBLE);
  EXPECT_EQ(app->getMonitorFailureCount(), 1u);
}

TEST_F(TessalyMonitorTest, LostMonitorIsLoggedAndRunAgain) {
  const std::string mon = stateMonitor(2);
  qn_resource_handle h =
      define(fixedApp("lost", kNode1,
                      {text(kAttrMonitorCommand, mon.c_str()), u32(kAttrMonitorCommandPeriod, 5),
                       u32(kAttrMonitorCommandTimeout, 5)}));
  ApplicationRcp* app = rcp(h);
  EXPECT_EQ(msgOf(startMonitoring(h, kDynOpState)), 0);
  const auto before = logErrorCount(kTmplMonitorLost);
  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(qn::clock().wallNow().time_since_epoch()).count());
  app->refreshOpState(now + 14);  // the cycle ends at +10; 5 s grace
  EXPECT_EQ(logErrorCount(kTmplMonitorLost), before);
  setState(1);
  app->refreshOpState(now + 15);
  EXPECT_EQ(logErrorCount(kTmplMonitorLost), before + 1);
  EXPECT_TRUE(eventually([&] { return app->getOpState() == TARN_OPSTATE_ONLINE; }));
  EXPECT_EQ(runs(), 2);
}

TEST_F(TessalyMonitorTest, RefreshDuringARunMakesTheNextRunOneSecondLater) {
  const std::string started = root_ + "/started";
  const std::string release = root_ + "/release";
  const std::string mon =
      script("monitor", "echo run >> " + root_ + "/runs\n: > " + started + "\nwhile [ ! -e " + release +
                            " ]; do /bin/sleep 0.01; done\nexit 2\n");
  qn_resource_handle h =
      define(fixedApp("busy", kNode1,
                      {text(kAttrMonitorCommand, mon.c_str()), u32(kAttrMonitorCommandPeriod, 30),
                       u32(kAttrMonitorCommandTimeout, 20)}));
  ApplicationRcp* app = rcp(h);
  rm_monitoring_data md{kDynOpState, 0};
  RMAttributeValueResponse r;
  d().startMonitoringResource(&h, &md, 1, &r);
  ASSERT_TRUE(waitForFile(started));
  app->refreshOpState(0);  // a run is in flight: only flagged
  std::ofstream(release) << "";
  settle(r);
  app->waitMonitor();
  ASSERT_TRUE(vc_->waitIdle());
  EXPECT_EQ(runs(), 1);
  std::filesystem::remove(started);
  step(1s, app);
  EXPECT_TRUE(waitForFile(started));
  std::filesystem::remove(started);
  app->waitMonitor();
  EXPECT_EQ(runs(), 2);
  step(30s, app);  // back to the period
  EXPECT_TRUE(waitForFile(started));
  app->waitMonitor();
  EXPECT_EQ(runs(), 3);
}

TEST_F(TessalyMonitorTest, HealthFollowsItsCommandWhileOnline) {
  const std::string mon = stateMonitor(1);
  const std::string started = root_ + "/hstarted";
  const std::string hang = root_ + "/hhang";
  const std::string health =
      script("health", ": > " + started + "\n[ -e " + hang + " ] && exec /bin/sleep 600\nexit 3\n");
  qn_resource_handle h =
      define(fixedApp("healthy", kNode1,
                      {text(kAttrMonitorCommand, mon.c_str()), text(kAttrHealthCommand, health.c_str()),
                       u32(kAttrMonitorCommandPeriod, 5), u32(kAttrHealthCommandPeriod, 10),
                       u32(kAttrHealthCommandTimeout, 4)}));
  ApplicationRcp* app = rcp(h);
  EXPECT_EQ(msgOf(startMonitoring(h, kDynOpState)), 0);
  ASSERT_EQ(app->getOpState(), TARN_OPSTATE_ONLINE);
  std::uint32_t first = 0;
  EXPECT_EQ(msgOf(startMonitoring(h, kDynHealthState, &first)), 0);
  EXPECT_EQ(first, 3u);
  EXPECT_EQ(app->getHealthState(), 3u);

  // A hung run is killed at its time-out and gives 256.
  std::filesystem::remove(started);
  std::ofstream(hang) << "";
  const auto before = logErrorCount(kTmplHealthTimeout);
  vc_->advance(10s);
  ASSERT_TRUE(waitForFile(started));
  step(4s, app);
  EXPECT_TRUE(eventually([&] { return app->getHealthState() == 256u; })) << app->getHealthState();
  EXPECT_TRUE(eventually([&] { return logErrorCount(kTmplHealthTimeout) == before + 1; }));

  // Offline: 0, and no health run while offline.
  std::filesystem::remove(hang);
  std::filesystem::remove(started);
  setState(2);
  app->refreshOpState(0);
  step(0s, app);
  ASSERT_TRUE(eventually([&] { return app->getOpState() == TARN_OPSTATE_OFFLINE; })) << app->getOpState();
  EXPECT_TRUE(eventually([&] { return app->getHealthState() == 0u; })) << app->getHealthState();
  step(10s, app);
  EXPECT_FALSE(std::filesystem::exists(started));
  EXPECT_EQ(app->getHealthState(), 0u);

  // Back online: 256 at once, then the command's value.
  setState(1);
  app->refreshOpState(0);
  ASSERT_TRUE(vc_->waitIdle());
  app->waitMonitor();
  ASSERT_TRUE(waitForFile(started));
  app->waitHealth();
  ASSERT_TRUE(vc_->waitIdle());
  // The run's end is taken on the command's own thread, which may come
  // after the waits above return.
  EXPECT_TRUE(eventually([&] { return app->getHealthState() == 3u; })) << app->getHealthState();
  stopMonitoring(h, kDynHealthState);
  stopMonitoring(h, kDynOpState);
}

TEST_F(TessalyMonitorTest, ComingOnlineDuringAHealthRunDoesNotWaitForIt) {
  const std::string started = root_ + "/hstarted";
  const std::string release = root_ + "/release";
  const std::string health = script(
      "health", ": > " + started + "\nwhile [ ! -e " + release + " ]; do /bin/sleep 0.01; done\nexit 10\n");
  qn_resource_handle h = define(fixedApp(
      "racing", kNode1, {text(kAttrHealthCommand, health.c_str()), u32(kAttrHealthCommandTimeout, 60)}));
  ApplicationRcp* app = rcp(h);
  app->setOpState(TARN_OPSTATE_ONLINE);
  app->setMonitoringFlag(kDynOpState, true);
  rm_monitoring_data md{kDynHealthState, 0};
  RMAttributeValueResponse r;
  d().startMonitoringResource(&h, &md, 1, &r);
  ASSERT_TRUE(waitForFile(started));
  // The resource drops and comes back while the health run goes on: each
  // end of a monitor run returns at once.
  app->monitorComplete(2, nullptr);
  EXPECT_EQ(app->getHealthState(), 0u);
  app->monitorComplete(1, nullptr);
  EXPECT_EQ(app->getHealthState(), 256u);
  ASSERT_TRUE(vc_->waitIdle());
  std::ofstream(release) << "";
  settle(r);
  app->waitHealth();
  ASSERT_TRUE(vc_->waitIdle());
  // The run's end is taken on the command's own thread, which may come
  // after the waits above return.
  EXPECT_TRUE(eventually([&] { return app->getHealthState() == 10u; })) << app->getHealthState();
  app->setMonitoringFlag(kDynOpState, false);
  stopMonitoring(h, kDynHealthState);
}

}  // namespace
}  // namespace tessaly_test

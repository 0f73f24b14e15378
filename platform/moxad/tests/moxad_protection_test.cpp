// Critical-resource protection of a node: what each method does when the
// node's side loses quorum or its moxad ends while a critical resource is
// online (the machine seam is a double: no test resets anything), the
// reports it counts, and the processes a simulated reset ends.
#include <ostream>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "moxa_rmf/RMCriticalReport.h"
#include "moxad/CriticalProtection.h"
#include "qn/clock.h"
#include "qn_test/case_name.h"

namespace moxad_protection_test {

using moxad::CriticalProtection;
using moxad::CriticalResources;
using moxad::CritRsrcProtMethod;
using Action = CriticalProtection::Action;

// Records what the protection asked of the machine.
class MachineDouble : public moxad::MachineControl {
 public:
  bool isReal() const override { return false; }
  void syncFileSystems() override { add("sync"); }
  void reset() override { add("reset"); }
  void halt() override { add("halt"); }
  void add(const std::string& c) {
    std::lock_guard<std::mutex> lk(mu);
    calls.push_back(c);
    cv.notify_all();
  }
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> lk(mu);
    return calls;
  }
  bool waitFor(std::size_t n) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return calls.size() >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;
};

class Protection : public ::testing::Test {
 protected:
  std::unique_ptr<CriticalProtection> make(CritRsrcProtMethod m) {
    moxad::ProtectionOptions o;
    o.method = m;
    o.machine = &machine_;
    o.critical = [this] {
      std::lock_guard<std::mutex> lk(mu_);
      CriticalResources r;
      r.count = online_;
      for (std::size_t i = 0; i < online_; ++i)
        r.resources.push_back("Quor.ServiceIP 0x" + std::to_string(i));
      return r;
    };
    o.restartMoxad = [this] { machine_.add("restart moxad"); };
    // Nothing of the node may start again once it is being protected.
    o.holdStarts = [this] { machine_.add("hold starts"); };
    o.log = [this](int, const std::string& line) {
      std::lock_guard<std::mutex> lk(mu_);
      lines_.push_back(line);
    };
    o.recheck = std::chrono::milliseconds(1000);
    return std::make_unique<CriticalProtection>(o);
  }
  void setOnline(std::size_t n) {
    std::lock_guard<std::mutex> lk(mu_);
    online_ = n;
  }
  std::string log() {
    std::lock_guard<std::mutex> lk(mu_);
    std::string all;
    for (const std::string& l : lines_) all += l + "\n";
    return all;
  }
  MachineDouble machine_;
  std::mutex mu_;
  std::size_t online_ = 0;
  std::vector<std::string> lines_;
};

struct MethodCase {
  const char* label;
  CritRsrcProtMethod method;
  std::vector<std::string> onQuorumLoss;  // what the machine is asked
  std::vector<std::string> onMoxadEnd;
  const char* logged;  // in the line of the protection ("" : no line)
};
void PrintTo(const MethodCase& c, std::ostream* os) { *os << qn_test::caseName(c.label); }

class ProtectionMethods : public Protection, public ::testing::WithParamInterface<MethodCase> {};

TEST_P(ProtectionMethods, ActAsTheirTableSays) {
  const MethodCase& c = GetParam();
  {
    auto p = make(c.method);
    setOnline(2);
    p->quorumChanged(true, true);
    p->quorumChanged(true, false);
    EXPECT_EQ(machine_.seen(), c.onQuorumLoss) << log();
    if (*c.logged != '\0') {
      EXPECT_NE(log().find("lost quorum while 2 critical resources are online; Quor.ServiceIP 0x0"),
                std::string::npos)
          << log();
      EXPECT_NE(log().find(c.logged), std::string::npos) << log();
    }
  }
  machine_.calls.clear();
  {
    auto p = make(c.method);
    setOnline(1);
    p->moxadEnding();
    EXPECT_EQ(machine_.seen(), c.onMoxadEnd) << log();
  }
}

using V = std::vector<std::string>;
INSTANTIATE_TEST_SUITE_P(
    Methods, ProtectionMethods,
    ::testing::Values(
        MethodCase{"hardReset", CritRsrcProtMethod::HardReset, V{"hold starts", "reset"},
                   V{"hold starts", "reset"}, "the machine is reset"},
        MethodCase{"halt", CritRsrcProtMethod::Halt, V{"hold starts", "halt"}, V{"hold starts", "halt"},
                   "the machine is halted"},
        MethodCase{"hardResetWithSync", CritRsrcProtMethod::HardResetWithSync,
                   V{"hold starts", "sync", "reset"}, V{"hold starts", "sync", "reset"},
                   "file systems synced, then the machine is reset"},
        MethodCase{"haltWithSync", CritRsrcProtMethod::HaltWithSync, V{"hold starts", "sync", "halt"},
                   V{"hold starts", "sync", "halt"}, "synced, then the machine is halted"},
        MethodCase{"overrideByClass", CritRsrcProtMethod::OverrideByClass, V{"hold starts", "reset"},
                   V{"hold starts", "reset"}, "OVERRIDE_BY_CLASS_MODE, the machine is reset"},
        MethodCase{"restartMoxa", CritRsrcProtMethod::RestartMoxa, V{"hold starts", "restart moxad"}, V{},
                   "RESTART_MOXA_MODE, moxad restarts with its managers"},
        MethodCase{"noop", CritRsrcProtMethod::Noop, V{}, V{}, "NOOP_MODE, nothing is done"},
        MethodCase{"disable", CritRsrcProtMethod::Disable, V{}, V{}, ""}),
    [](const auto& info) { return std::string(info.param.label); });

// Nothing online, or no quorum ever had: nothing to protect.
TEST_F(Protection, NothingHappensWithoutAnOnlineCriticalResourceOrAQuorumToLose) {
  auto p = make(CritRsrcProtMethod::HardReset);
  setOnline(1);
  p->quorumChanged(false, false);
  p->quorumChanged(true, false);  // the first views of a start
  EXPECT_TRUE(machine_.seen().empty());
  setOnline(0);
  p->quorumChanged(true, true);
  p->quorumChanged(true, false);
  EXPECT_EQ(p->moxadEnding(), Action::None);
  EXPECT_TRUE(machine_.seen().empty()) << log();
}

// A resource that comes online while the side is without quorum (its
// start was under way at the loss) is protected at the next look.
TEST_F(Protection, AResourceOnlineAfterTheLossIsProtectedAtTheNextLook) {
  qn::ScopedVirtualClock clock;
  auto p = make(CritRsrcProtMethod::HardReset);
  p->quorumChanged(true, true);
  p->quorumChanged(true, false);
  ASSERT_TRUE(clock->waitForWaiters(1));
  setOnline(1);
  clock->advance(std::chrono::milliseconds(1000));
  ASSERT_TRUE(machine_.waitFor(2)) << log();
  EXPECT_EQ(machine_.seen(), (V{"hold starts", "reset"}));
  // Quorum back: no more looks.
  p->quorumChanged(true, true);
  ASSERT_TRUE(clock->waitIdle());
  const std::size_t before = machine_.seen().size();
  clock->advance(std::chrono::seconds(5));
  ASSERT_TRUE(clock->waitIdle());
  EXPECT_EQ(machine_.seen().size(), before);
}

TEST_F(Protection, TheStartLineSaysWhetherNodesAreProtected) {
  make(CritRsrcProtMethod::Noop)->announce();
  EXPECT_NE(log().find("critical resources are not protected (NOOP_MODE)"), std::string::npos) << log();
  make(CritRsrcProtMethod::Disable)->announce();
  EXPECT_NE(log().find("critical resources are not protected (DISABLE_MODE)"), std::string::npos) << log();
  make(CritRsrcProtMethod::HaltWithSync)->announce();
  EXPECT_NE(log().find("critical-resource protection HALT_WITH_SYNC_MODE"), std::string::npos) << log();
  EXPECT_NE(log().find("not declared a real machine"), std::string::npos) << log();
}

// The membership source hands each view to the protection before the
// server has it.
class FakeSource : public tarn::MembershipSource {
 public:
  bool start(tarn::MembershipListener* l, std::string*) override {
    listener = l;
    return true;
  }
  void stop() override {}
  tarn::MembershipView current() const override { return {}; }
  tarn::MembershipListener* listener = nullptr;
};
class ServerDouble : public tarn::MembershipListener {
 public:
  explicit ServerDouble(MachineDouble& m) : machine(m) {}
  void membershipChanged(const tarn::MembershipView& v) override {
    machine.add(v.quorate ? "server: quorate" : "server: no quorum");
  }
  MachineDouble& machine;
};

TEST_F(Protection, TheProtectionHearsTheLossBeforeTheServer) {
  auto p = make(CritRsrcProtMethod::HardReset);
  setOnline(1);
  FakeSource source;
  moxad::ProtectedMembership pm(source, *p);
  ServerDouble server(machine_);
  std::string error;
  ASSERT_TRUE(pm.start(&server, &error));
  EXPECT_TRUE(pm.started());
  tarn::MembershipView v;
  v.known = true;
  v.quorate = true;
  source.listener->membershipChanged(v);
  v.quorate = false;
  source.listener->membershipChanged(v);
  EXPECT_EQ(machine_.seen(), (V{"server: quorate", "hold starts", "reset", "server: no quorum"}));
}

class Reports : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qn_moxad_critical.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void write(const std::string& name, const moxa_rmf2v::RMCriticalFile& f) {
    std::string error;
    ASSERT_TRUE(moxa_rmf2v::RMWriteCriticalFile(dir_ + "/" + name, f, &error)) << error;
  }
  std::string dir_;
};

// Every manager's report counts; one that cannot be read counts as one
// resource online (the node cannot tell that none is).
TEST_F(Reports, EveryReportCountsAndABrokenOneCountsAsOne) {
  moxa_rmf2v::RMCriticalFile a;
  a.pid = 1;
  a.entries = {{"Quor.ServiceIP", "0x1"}, {"Quor.Application", "0x2"}};
  write("Quor.Tessaly", a);
  moxa_rmf2v::RMCriticalFile b;
  b.pid = 2;
  write("Quor.Pimdal", b);
  std::ofstream(dir_ + "/Quor.Broken") << "garbage\n";
  std::ofstream(dir_ + "/Quor.Pimdal.tmp.77") << "qn-critical 1\nwriter 3 3\nresource A 0x9\n";
  const CriticalResources r = moxad::readCriticalResources(dir_);
  EXPECT_EQ(r.count, 3u);
  std::vector<std::string> res = r.resources;
  std::sort(res.begin(), res.end());
  EXPECT_EQ(res, (V{"Quor.Application 0x2", "Quor.ServiceIP 0x1"}));
  ASSERT_EQ(r.problems.size(), 1u);
  EXPECT_NE(r.problems[0].find("Quor.Broken: line 1"), std::string::npos) << r.problems[0];
  EXPECT_EQ(moxad::readCriticalResources(dir_ + "/none").count, 0u);
}

// At moxad's start the reports of writers that no longer run go (the
// machine was reset); a running writer's report stays.
TEST_F(Reports, StaleReportsAreDroppedAtTheStart) {
  moxa_rmf2v::RMCriticalFile mine;
  mine.pid = static_cast<std::uint32_t>(::getpid());
  mine.startTime = moxa_rmf2v::RMProcessStartTime(mine.pid);
  ASSERT_NE(mine.startTime, 0u);
  mine.entries = {{"Quor.ServiceIP", "0x1"}};
  write("Quor.Tessaly", mine);
  moxa_rmf2v::RMCriticalFile reused = mine;  // this pid, another start: not the writer
  reused.startTime = mine.startTime + 1;
  write("Quor.Old", reused);
  std::vector<std::string> lines;
  moxad::dropStaleCriticalReports(dir_, [&](int, const std::string& l) { lines.push_back(l); });
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/Quor.Tessaly"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/Quor.Old"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Quor.Old is dropped"), std::string::npos) << lines[0];
}

// A simulated reset ends the node's processes: moxad's descendants and the
// processes of its root, never its own ancestors.
TEST(NodeProcesses, AreTheDescendantsAndTheRootsProcessesButNoAncestor) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A grandchild too, then wait to be ended.
    if (::fork() == 0) {
      ::pause();
      ::_exit(0);
    }
    ::close(ready[0]);
    ::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  const std::vector<int> pids = moxad::nodeProcesses(static_cast<int>(::getpid()), "/qn-no-such-root");
  EXPECT_NE(std::find(pids.begin(), pids.end(), child), pids.end());
  EXPECT_GE(pids.size(), 2u);  // the grandchild
  EXPECT_EQ(std::find(pids.begin(), pids.end(), static_cast<int>(::getppid())), pids.end());
  EXPECT_EQ(std::find(pids.begin(), pids.end(), static_cast<int>(::getpid())), pids.end());
  EXPECT_EQ(std::find(pids.begin(), pids.end(), 1), pids.end());
  for (int p : pids) ::kill(p, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

}  // namespace moxad_protection_test

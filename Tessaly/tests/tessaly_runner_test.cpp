// Online, offline and cleanup of applications through the command runner,
// with real commands: exit-code handling, captured output in the messages,
// the SIGTERM-then-kill time-out on the virtual clock, held-back work and
// the environment a command sees as an unprivileged user.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "tessaly/LclCommand.h"
#include "tessaly/ScriptChecksum.h"
#include "tessaly_fixture.h"

namespace tessaly_test {
namespace {

using namespace std::chrono_literals;

class TessalyRunnerTest : public TessalyFixture {
 protected:
  cu_error_t* online(const qn_resource_handle& h) {
    RMSimpleResponse r;
    d().online(&h, nullptr, 0, nullptr, &r);
    settle(r);
    return r.getError();
  }
  cu_error_t* offline(const qn_resource_handle& h) {
    RMSimpleResponse r;
    d().offline(&h, 0, nullptr, &r);
    settle(r);
    return r.getError();
  }
  // Bounded in real time: the virtual clock stands still.
  template <class F>
  static bool eventually(F&& done) {
    for (int i = 0; i < 200000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(50us);
    }
    return false;
  }
  // A nonblocking open for writing succeeds once a command waits at the
  // gate (a FIFO it reads), and lets it go on.
  static bool openGate(const std::string& fifo) {
    return eventually([&] {
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
      return fd >= 0;
    });
  }
  // Leaving a case lets a command still at one of its gates go on (after a
  // failure), so that none stays behind.
  struct OpenGates {
    std::string dir;
    std::vector<const char*> gates;
    ~OpenGates() {
      for (const char* gate : gates) {
        const int fd = ::open((dir + gate).c_str(), O_RDWR | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
      }
    }
  };
  // At least `n` lines in the file at `path`.
  static bool lines(const std::string& path, std::size_t n) {
    return eventually([&] {
      const std::string t = slurp(path);
      return static_cast<std::size_t>(std::count(t.begin(), t.end(), '\n')) >= n;
    });
  }
};

TEST_F(TessalyRunnerTest, StartExitCodesDecideTheOnlineRequest) {
  struct Case {
    const char* line;
    int msg;
  } cases[] = {
      {"/bin/sh -c 'exit 0'", 0},
      {"/bin/sh -c 'exit 23'", 0},   // counts as success
      {"/bin/sh -c 'exit 42'", 17},  // counts as timed out, exit code 0
      {"/bin/sh -c 'exit 1'", 6},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "runner" + std::to_string(n++);
    qn_resource_handle h = define(fixedApp(name.c_str(), kNode1, {text(kAttrStartCommand, c.line)}));
    cu_error_t* e = online(h);
    if (c.msg == 17) {
      EXPECT_NE(textOfError(e).find("exit code is 0"), std::string::npos) << textOfError(e);
    }
    EXPECT_EQ(msgOf(e), c.msg) << c.line;
    EXPECT_EQ(rcp(h)->getOpRunning(), 0);
  }
}

TEST_F(TessalyRunnerTest, FailedStartCarriesTheFirst1023BytesOfOutput) {
  qn_resource_handle h =
      define(fixedApp("chatty", kNode1,
                      {text(kAttrStartCommand,
                            "/usr/bin/head -c 5000 /dev/zero | /usr/bin/tr '\\0' x; echo err >&2; exit 1")}));
  cu_error_t* e = online(h);
  const std::string t = textOfError(e);
  EXPECT_NE(t.find(std::string(1023, 'x')), std::string::npos);
  EXPECT_EQ(t.find(std::string(1024, 'x')), std::string::npos);
  EXPECT_NE(t.find("Stderr = err"), std::string::npos) << t;
  EXPECT_EQ(msgOf(e), 6);
}

TEST_F(TessalyRunnerTest, StopThatIgnoresSigtermIsKilledAtTenSeconds) {
  const std::string ready = root_ + "/ready";
  const std::string stop = script("stop", "trap '' TERM\n: > " + ready + "\nexec /bin/sleep 600\n");
  qn_resource_handle h = define(fixedApp(
      "stubborn", kNode1,
      {text(kAttrStopCommand, stop.c_str()), u32(kAttrStopCommandTimeout, 5), u32(kAttrRunCommandsSync, 9)}));
  const auto before = logErrorCount(kTmplCommandTimeout);
  RMSimpleResponse r;
  d().offline(&h, 0, nullptr, &r);
  ASSERT_TRUE(waitForFile(ready));
  vc_->advance(5s);  // the first expiry: SIGTERM, asked again in 5 s
  ASSERT_TRUE(vc_->waitIdle());
  EXPECT_FALSE(r.waitComplete(0ns));
  EXPECT_EQ(logErrorCount(kTmplCommandTimeout), before);
  vc_->advance(5s);  // the second: killed
  settle(r);
  EXPECT_EQ(logErrorCount(kTmplCommandTimeout), before + 1);
  EXPECT_EQ(msgOf(r.getError()), 18);
  EXPECT_EQ(rcp(h)->getMonitorMode(), 2);
}

TEST_F(TessalyRunnerTest, StopEndingOnSigtermWithinGraceCountsAsInTime) {
  const std::string ready = root_ + "/ready";
  const std::string stop =
      script("stop", "trap 'exit 3' TERM\n: > " + ready + "\nwhile :; do /bin/sleep 1; done\n");
  qn_resource_handle h = define(fixedApp(
      "polite", kNode1,
      {text(kAttrStopCommand, stop.c_str()), u32(kAttrStopCommandTimeout, 5), u32(kAttrRunCommandsSync, 9)}));
  RMSimpleResponse r;
  d().offline(&h, 0, nullptr, &r);
  ASSERT_TRUE(waitForFile(ready));
  vc_->advance(5s);
  settle(r);
  EXPECT_EQ(msgOf(r.getError()), 7);  // failed, not timed out
}

TEST_F(TessalyRunnerTest, HeldBackRequestIsDisplacedByANewerOne) {
  qn_resource_handle h = define(fixedApp("held", kNode1, {u32(kAttrRunCommandsSync, 0x101)}));
  ApplicationRcp* app = rcp(h);
  app->setMonitoringFlag(kDynOpState, true);
  RMSimpleResponse r;
  d().online(&h, nullptr, 0, nullptr, &r);
  // The block reaches the worker after the request is handed over, and is
  // held back there: only then may the newer request come (it could pass
  // a block still on its way to the worker).
  ASSERT_TRUE(eventually([&] { return app->hasHeldBackWork(); }));
  // The worker counts off the block that held the work back only once its
  // work function has returned.
  rccp_->getRunCommandWorker().waitIdle();
  EXPECT_EQ(app->getQueuedWork(), 1);
  EXPECT_FALSE(r.waitComplete(0ns));  // waits for the monitor
  app->cleanup(nullptr, nullptr);     // a newer request takes its place
  settle(r);
  EXPECT_EQ(msgOf(r.getError()), 25);
  rccp_->getRunCommandWorker().waitIdle();
  EXPECT_EQ(app->getMoveState() & kMoveStateMask, kMovePreparing);
  // The monitor's next result starts the held-back cleanup (it has no
  // command, so it ends at once).
  app->monitorComplete(2, nullptr);
  rccp_->getRunCommandWorker().waitIdle();
  EXPECT_EQ(app->getCleanupOpRunning(), 0);
  EXPECT_EQ(app->getQueuedWork(), 0);
}

TEST_F(TessalyRunnerTest, HeldBackWorkRunsAtOnceWithoutMonitoring) {
  qn_resource_handle h = define(fixedApp("unwatched", kNode1, {u32(kAttrRunCommandsSync, 0x101)}));
  EXPECT_EQ(msgOf(online(h)), 0);
}

TEST_F(TessalyRunnerTest, SynchronousRunIgnoresTheExitStatus) {
  qn_resource_handle h = define(fixedApp(
      "sync", kNode1, {text(kAttrStartCommand, "/bin/sh -c 'exit 1'"), u32(kAttrRunCommandsSync, 0)}));
  EXPECT_EQ(msgOf(online(h)), 0);
  EXPECT_EQ(rcp(h)->getMonitorMode(), 1);
}

TEST_F(TessalyRunnerTest, MissingCleanupCommandRunsNothing) {
  qn_resource_handle h = define(fixedApp("noclean", kNode1));
  rcp(h)->cleanup(nullptr, nullptr);
  rccp_->getRunCommandWorker().waitIdle();
  EXPECT_EQ(rcp(h)->getCleanupOpRunning(), 0);
  EXPECT_EQ(rcp(h)->getQueuedWork(), 0);
}

TEST_F(TessalyRunnerTest, CleanupRunsAndSettlesTheMoveState) {
  const std::string mark = root_ + "/cleaned";
  const std::string line = "/bin/sh -c ': > " + mark + "'";
  qn_resource_handle h = define(fixedApp("cleaner", kNode1, {text(kAttrCleanupCommand, line.c_str())}));
  rcp(h)->cleanup(nullptr, nullptr);
  rccp_->getRunCommandWorker().waitIdle();
  // The end settles the move state last.
  for (int i = 0; i < 200000 && (rcp(h)->getMoveState() & kMoveStateMask) != kMoveNone; ++i)
    std::this_thread::sleep_for(50us);
  EXPECT_EQ(rcp(h)->getCleanupOpRunning(), 0);
  EXPECT_TRUE(std::filesystem::exists(mark));
  EXPECT_EQ(rcp(h)->getMoveState() & kMoveStateMask, kMoveNone);
}

TEST_F(TessalyRunnerTest, CommandRunsAsItsUserWithExactlyTheAxEnvironment) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change user";
  ASSERT_EQ(chmod(root_.c_str(), 0777), 0);
  const std::string out = root_ + "/env";
  const std::string line =
      "/usr/bin/tr '\\0' '\\n' < /proc/$$/environ > " + out + "; /usr/bin/id -un >> " + out;
  qn_resource_handle h = define(
      fixedApp("asnobody", kNode1, {text(kAttrStartCommand, line.c_str()), text(kAttrUserName, "nobody")}));
  ASSERT_EQ(msgOf(online(h)), 0);
  const std::string first = slurp(out);
  const std::string key1 = rcp(h)->securityTokenText();
  std::vector<std::string> lines;
  std::istringstream in(first);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"AX_NODENAME=alpha", "AX_REGISTRATION_KEY=" + key1, "AX_RESET=0",
                                             "nobody"}));
  // A new start has a new key.
  rcp(h)->setOpState(TARN_OPSTATE_OFFLINE);
  ASSERT_EQ(msgOf(online(h)), 0);
  const std::string key2 = rcp(h)->securityTokenText();
  EXPECT_NE(key1, key2);
  EXPECT_NE(slurp(out).find("AX_REGISTRATION_KEY=" + key2), std::string::npos);
}

// A move prepare asked while the start command still runs waits for it:
// the start's end decides the online request, then the prepare command
// runs and settles the move state.
TEST_F(TessalyRunnerTest, MovePrepareWaitsForTheRunningStart) {
  const std::string started = root_ + "/started", release = root_ + "/release",
                    prepared = root_ + "/prepared";
  const std::string start = script(
      "start", ": > " + started + "\nwhile [ ! -e " + release + " ]; do /bin/sleep 0.01; done\nexit 1\n");
  const std::string prepare = "/bin/sh -c ': > " + prepared + "'";
  qn_resource_handle h = define(
      fixedApp("mover", kNode1,
               {text(kAttrStartCommand, start.c_str()), text(kAttrMovePrepareCommand, prepare.c_str())}));
  RMSimpleResponse on;
  d().online(&h, nullptr, 0, nullptr, &on);
  ASSERT_TRUE(waitForFile(started));
  RMActionResponse act;
  d().invokeResourceAction(&h, kActMovePrepare, nullptr, &act);
  // Bounded in real time: the virtual clock stands still.
  bool answered = false;
  for (int i = 0; i < 200000 && !answered; ++i) {
    answered = act.waitComplete(0ns);
    if (!answered) std::this_thread::sleep_for(50us);
  }
  EXPECT_TRUE(answered) << "the action waited for the start";
  if (answered) {
    cu_rel_error_1(act.getError());
    rccp_->getRunCommandWorker().waitIdle();
    EXPECT_FALSE(std::filesystem::exists(prepared));
    EXPECT_EQ(rcp(h)->getOpRunning(), kOpStart);
    EXPECT_EQ(rcp(h)->getMoveState() & kMoveStateMask, kMovePreparing);
  }
  std::ofstream(release).close();
  settle(on);
  EXPECT_EQ(msgOf(on.getError()), 6);  // the start's own failure
  if (!answered) settle(act);
  ASSERT_TRUE(waitForFile(prepared));
  // No MoveCompleteCommand: a prepared move ends in NONE.
  for (int i = 0; i < 200000 && (rcp(h)->getMoveState() & kMoveStateMask) != kMoveNone; ++i)
    std::this_thread::sleep_for(50us);
  EXPECT_EQ(rcp(h)->getMoveState() & kMoveStateMask, kMoveNone);
  EXPECT_EQ(rcp(h)->getOpRunning(), 0);
}

// The commands of one resource never run side by side: a stop or a second
// start handed to the resource while its start command runs begins only
// after that command has ended, whether the start runs asynchronously (the
// work waits in the resource) or synchronously (it waits on the worker).
// Each command notes its begin and end in one file and waits at a FIFO
// that the test opens. The framework itself refuses a second request while
// one is pending; here the second one is handed to the resource's own
// entry, as the framework does once it lets one through.
TEST_F(TessalyRunnerTest, TheCommandsOfOneResourceNeverOverlap) {
  struct Case {
    const char* name;
    std::uint32_t runSync;
    int second;         // kOpStop or kOpStart
    const char* level;  // below 2.2 there is no pending online to refuse a second start
  } cases[] = {
      {"startstop", 1, kOpStop, "3.1.0.1"},
      {"startstopsync", 0, kOpStop, "3.1.0.1"},
      {"startstart", 1, kOpStart, "2.1.0.0"},
      {"startstartsync", 0, kOpStart, "2.1.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setLevel(c.level);
    const std::string dir = root_ + "/" + c.name, marks = dir + "/marks";
    ASSERT_TRUE(std::filesystem::create_directory(dir));
    ASSERT_EQ(mkfifo((dir + "/start").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((dir + "/stop").c_str(), 0600), 0);
    OpenGates gates{dir, {"/start", "/stop"}};
    const std::string cmd =
        script(std::string(c.name) + ".sh",
               "echo \"$1 begin\" >> " + marks + "\n: < " + dir + "/$1\necho \"$1 end\" >> " + marks + "\n");
    const std::string start = cmd + " start", stop = cmd + " stop";
    qn_resource_handle h =
        define(fixedApp(c.name, kNode1,
                        {text(kAttrStartCommand, start.c_str()), text(kAttrStopCommand, stop.c_str()),
                         u32(kAttrRunCommandsSync, c.runSync)}));
    ApplicationRcp* app = rcp(h);
    ASSERT_NE(app, nullptr);
    RMSimpleResponse on;
    d().online(&h, nullptr, 0, nullptr, &on);
    ASSERT_TRUE(lines(marks, 1));
    if (c.second == kOpStop)
      app->doOffline();
    else
      app->doOnline(nullptr, 0);
    if ((c.runSync & 0x1) != 0) {
      // The worker is done with the second request: it waits in the resource.
      EXPECT_TRUE(eventually([&] { return rccp_->getRunCommandWorker().pendingCount() == 0; }));
      EXPECT_EQ(app->getQueuedWork(), 1);
    } else {
      EXPECT_EQ(rccp_->getRunCommandWorker().pendingCount(), 2u);  // behind the running start
    }
    EXPECT_EQ(app->getOpRunning(), kOpStart);
    EXPECT_FALSE(on.waitComplete(0ns));
    ASSERT_TRUE(openGate(dir + "/start"));
    settle(on);
    EXPECT_EQ(msgOf(on.getError()), 0);
    const std::string second = c.second == kOpStop ? "stop" : "start";
    ASSERT_TRUE(lines(marks, 3));
    ASSERT_TRUE(openGate(dir + "/" + second));
    ASSERT_TRUE(lines(marks, 4));
    // The second end has reached the resource too.
    EXPECT_TRUE(eventually([&] {
      return app->getOpRunning() == 0 && app->getQueuedWork() == 0 &&
             rccp_->getRunCommandWorker().pendingCount() == 0;
    }));
    EXPECT_EQ(slurp(marks), "start begin\nstart end\n" + second + " begin\n" + second + " end\n");
  }
  setLevel("0.0.0.0");
}

// Work kept behind a running command runs one block at a time, in order,
// whatever way each block ends: here the first kept block (a move prepare
// without a MovePrepareCommand) runs no command at all, and the stop kept
// behind it must still get its turn, without another command's end.
TEST_F(TessalyRunnerTest, KeptWorkGetsItsTurnAfterWorkThatRanNoCommand) {
  const std::string dir = root_ + "/kept", marks = dir + "/marks";
  ASSERT_TRUE(std::filesystem::create_directory(dir));
  ASSERT_EQ(mkfifo((dir + "/start").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo((dir + "/stop").c_str(), 0600), 0);
  OpenGates gates{dir, {"/start", "/stop"}};
  const std::string cmd = script("kept.sh", "echo \"$1 begin\" >> " + marks + "\n: < " + dir +
                                                "/$1\necho \"$1 end\" >> " + marks + "\n");
  const std::string start = cmd + " start", stop = cmd + " stop";
  qn_resource_handle h =
      define(fixedApp("kept", kNode1,
                      {text(kAttrStartCommand, start.c_str()), text(kAttrStopCommand, stop.c_str()),
                       u32(kAttrRunCommandsSync, 1)}));
  ApplicationRcp* app = rcp(h);
  ASSERT_NE(app, nullptr);
  RMSimpleResponse on;
  d().online(&h, nullptr, 0, nullptr, &on);
  ASSERT_TRUE(lines(marks, 1));
  RMActionResponse act;
  d().invokeResourceAction(&h, kActMovePrepare, nullptr, &act);
  ASSERT_TRUE(eventually([&] { return act.waitComplete(0ns); }));
  cu_rel_error_1(act.getError());
  app->doOffline();
  // Both wait in the resource behind the running start.
  EXPECT_TRUE(eventually(
      [&] { return rccp_->getRunCommandWorker().pendingCount() == 0 && app->getQueuedWork() == 2; }));
  ASSERT_TRUE(openGate(dir + "/start"));
  settle(on);
  // The prepare ran no command; the stop begins all the same.
  ASSERT_TRUE(lines(marks, 3)) << slurp(marks);
  ASSERT_TRUE(openGate(dir + "/stop"));
  ASSERT_TRUE(lines(marks, 4));
  EXPECT_TRUE(eventually([&] {
    return app->getOpRunning() == 0 && app->getQueuedWork() == 0 &&
           rccp_->getRunCommandWorker().pendingCount() == 0;
  }));
  EXPECT_EQ(slurp(marks), "start begin\nstart end\nstop begin\nstop end\n");
}

// A start script whose checksum file holds another sum is reported in the
// system log and still runs; a matching one is not reported.
TEST_F(TessalyRunnerTest, AChangedStartScriptIsReportedAndStillRuns) {
  const std::string ran = root_ + "/ran";
  const std::string start = script("start.sh", ": > " + ran + "\n");
  const auto before = logErrorCount(kTmplCommandCrcFail);
  std::ofstream(root_ + "/start.crc") << "12345\n";
  qn_resource_handle h = define(fixedApp("sum", kNode1, {text(kAttrStartCommand, start.c_str())}));
  EXPECT_EQ(msgOf(online(h)), 0);
  EXPECT_TRUE(std::filesystem::exists(ran));
  EXPECT_EQ(logErrorCount(kTmplCommandCrcFail), before + 1);
  std::int32_t sum = 0;
  ASSERT_EQ(calcChecksumFromFile(start.c_str(), &sum), 0);
  std::ofstream(root_ + "/start.crc") << sum << "\n";
  rcp(h)->setOpState(TARN_OPSTATE_OFFLINE);
  EXPECT_EQ(msgOf(online(h)), 0);
  EXPECT_EQ(logErrorCount(kTmplCommandCrcFail), before + 1);
}

// Supporters of a start are looked up through Tarn: a resource group adds
// nothing, a resource of another class gives its handle text and Name, and
// a failed query fails the start.
TEST_F(TessalyRunnerTest, TheSupportersOfAStartAreAnyClassButGroups) {
  const std::string out = root_ + "/env";
  const std::string line = "/bin/sh -c '/usr/bin/env | /bin/grep AX_SUPPORTING > " + out + "; exit 0'";
  qn_resource_handle h = define(fixedApp("supported", kNode1, {text(kAttrStartCommand, line.c_str())}));
  const qn_resource_handle group{0x8001, 1, 2, 3, 4}, db{0x8002, 5, 6, 7, 8};
  {
    std::lock_guard<std::mutex> lk(lookups_->mu);
    lookups_->classes[FakeTarnLookups::key(group)] = "Quor.ResourceGroup";
    lookups_->classes[FakeTarnLookups::key(db)] = "Quor.Test";
    lookups_->texts[FakeTarnLookups::key(db) + "/Name"] = "db";
  }
  auto start = [&](const qn_resource_handle& supporter) {
    rcp(h)->setOpState(TARN_OPSTATE_OFFLINE);
    std::remove(out.c_str());
    RMSimpleResponse r;
    d().online(&h, &supporter, 1, nullptr, &r);
    settle(r);
    return msgOf(r.getError());
  };
  EXPECT_EQ(start(group), 0);
  EXPECT_EQ(slurp(out), "");
  EXPECT_EQ(start(db), 0);
  std::string env = slurp(out);
  EXPECT_NE(env.find("AX_SUPPORTING_RESOURCE_NAME=db\n"), std::string::npos) << env;
  EXPECT_NE(env.find("AX_SUPPORTING_RESOURCE_RH=" + resourceHandleText(db) + "\n"), std::string::npos) << env;
  // A later start without one removes both.
  rcp(h)->setOpState(TARN_OPSTATE_OFFLINE);
  EXPECT_EQ(msgOf(online(h)), 0);
  EXPECT_EQ(slurp(out), "");
  {
    std::lock_guard<std::mutex> lk(lookups_->mu);
    lookups_->answerError = 7;
  }
  EXPECT_NE(start(db), 0);
}

// The cleanup of a constituent for another constituent of its aggregate
// runs that one's CleanupCommand as that one's user; a supporter of
// another aggregate gives no command, and the resource's own runs.
TEST_F(TessalyRunnerTest, ACleanupForAConstituentRunsItsCommandAsItsUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change user";
  ASSERT_EQ(chmod(root_.c_str(), 0777), 0);
  const std::string out = root_ + "/cleaned";
  auto aggregate = [&](const char* name) {
    const std::string own = "/bin/sh -c 'echo " + std::string(name) + " $(/usr/bin/id -un) >> " + out + "'";
    return define({text(kAttrName, name), arrays_.u64s(kAttrNodeIDs, {kNode1, kNode2}),
                   u32(kAttrResourceType, 1), text(kAttrStartCommand, "/bin/true start"),
                   text(kAttrStopCommand, "/bin/true stop"), text(kAttrMonitorCommand, "/bin/true"),
                   text(kAttrCleanupCommand, own.c_str()), text(kAttrUserName, "root")});
  };
  const qn_resource_handle agg = aggregate("agg"), other = aggregate("other");
  // The constituents: one per node, each of its aggregate.
  ApplicationRcp *here = nullptr, *peer = nullptr, *stranger = nullptr;
  for (moxa_rmf2v::RMRcp* r : rccp_->getRcps()) {
    auto* a = dynamic_cast<ApplicationRcp*>(r);
    if (a == nullptr || cu_rsrc_is_fixed_1(a->getResourceHandle()) == 0) continue;
    const bool ofAgg = cu_rsrcs_are_same(a->getAggregateHandle(), &agg);
    if (ofAgg && a->isLocal()) here = a;
    if (ofAgg && !a->isLocal()) peer = a;
    if (!ofAgg && !a->isLocal() && cu_rsrcs_are_same(a->getAggregateHandle(), &other)) stranger = a;
  }
  ASSERT_TRUE(here != nullptr && peer != nullptr && stranger != nullptr);
  const std::string peerLine = "/bin/sh -c 'echo peer $(/usr/bin/id -un) >> " + out + "'";
  ASSERT_EQ(set(*peer->getResourceHandle(),
                {text(kAttrCleanupCommand, peerLine.c_str()), text(kAttrUserName, "nobody")}),
            nullptr);
  auto cleanFor = [&](const qn_resource_handle* supporter) {
    std::remove(out.c_str());
    here->cleanup(nullptr, supporter);
    rccp_->getRunCommandWorker().waitIdle();
    for (int i = 0; i < 200000 && (here->getMoveState() & kMoveStateMask) != kMoveNone; ++i)
      std::this_thread::sleep_for(50us);
    return slurp(out);
  };
  EXPECT_EQ(cleanFor(peer->getResourceHandle()), "peer nobody\n");
  EXPECT_EQ(cleanFor(stranger->getResourceHandle()), "agg root\n");
  EXPECT_EQ(cleanFor(nullptr), "agg root\n");
}

// Which release files let the kill of a hung command end the daemon
// instead (only while the setting allows it).
TEST(TessalyKillSetting, ReleaseFilesAndTheSetting) {
  char tmpl[] = "/tmp/tessaly_release.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string redhat = dir + "/redhat", suse = dir + "/suse";
  struct Case {
    const char* redhat;
    const char* suse;
    bool kill;
  } cases[] = {
      {"Red Hat Enterprise Linux AS release 4 (Nahant Update 4)", nullptr, true},
      {"Red Hat Enterprise Linux Server release 5.0 (Tikanga)", nullptr, true},
      {"Red Hat Enterprise Linux Server release 5.3 (Tikanga)", nullptr, false},
      {nullptr, "SUSE LINUX Enterprise Server 9 (i586)\nVERSION = 9\nPATCHLEVEL = 3\n", true},
      {nullptr, "SUSE Linux Enterprise Server 10 (i586)\nVERSION = 10\nPATCHLEVEL = 0\n", false},
      {nullptr, nullptr, false},
  };
  for (const auto& c : cases) {
    std::remove(redhat.c_str());
    std::remove(suse.c_str());
    if (c.redhat != nullptr) std::ofstream(redhat) << c.redhat << "\n";
    if (c.suse != nullptr) std::ofstream(suse) << c.suse;
    EXPECT_EQ(detectTessalyKill(redhat.c_str(), suse.c_str()), c.kill) << (c.redhat ? c.redhat
                                                                           : c.suse ? c.suse
                                                                                    : "none");
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  unsetenv("TESSALY_KILL_FROM_RELEASE");
  EXPECT_FALSE(killFromReleaseSetting());
  setenv("TESSALY_KILL_FROM_RELEASE", "1", 1);
  EXPECT_TRUE(killFromReleaseSetting());
  setenv("TESSALY_KILL_FROM_RELEASE", "yes", 1);
  EXPECT_FALSE(killFromReleaseSetting());
  unsetenv("TESSALY_KILL_FROM_RELEASE");
}

TEST_F(TessalyRunnerTest, OnlineWhilePendingOnlineIsRefused) {
  qn_resource_handle h = define(fixedApp("pending", kNode1));
  rcp(h)->setOpState(TARN_OPSTATE_PENDING_ONLINE);
  EXPECT_EQ(msgOf(online(h)), 29);
  rcp(h)->setOpState(TARN_OPSTATE_PENDING_OFFLINE);
  EXPECT_EQ(msgOf(offline(h)), 30);
}

}  // namespace
}  // namespace tessaly_test

namespace tessaly_test {
namespace {

// A stop command that ignores SIGTERM, started and waited for.
class TessalyGuardTest : public TessalyRunnerTest {
 protected:
  qn_resource_handle startStubbornStop(const char* name, RMSimpleResponse* r) {
    const std::string ready = root_ + "/ready-" + name;
    const std::string stop =
        script(std::string("stop-") + name, "trap '' TERM\n: > " + ready + "\nexec /bin/sleep 600\n");
    qn_resource_handle h = define(fixedApp(name, kNode1,
                                           {text(kAttrStopCommand, stop.c_str()),
                                            u32(kAttrStopCommandTimeout, 5), u32(kAttrRunCommandsSync, 9)}));
    d().offline(&h, 0, nullptr, r);
    EXPECT_TRUE(waitForFile(ready));
    return h;
  }
};

TEST_F(TessalyGuardTest, CommandThatOutlivesItsGuardIsGivenUpAndParked) {
  RMSimpleResponse r;
  qn_resource_handle h = startStubbornStop("survivor", &r);
  vc_->advance(5s);  // SIGTERM, ignored; the guard is armed
  ASSERT_TRUE(vc_->waitIdle());
  // The guard fires while the process still lives (it was never killed).
  rcp(h)->cmdKillTimedOut();
  settle(r);
  EXPECT_EQ(msgOf(r.getError()), 18);
  EXPECT_EQ(rccp_->shareBlockedCCommandTable()->size(), 1u);
  EXPECT_EQ(rcp(h)->getOpRunning(), 0);
  EXPECT_FALSE(Tessaly_kill.load());
  // The parked command's later end reaches no resource; the table ends it.
  rccp_->shareBlockedCCommandTable()->killAll();
  EXPECT_EQ(rccp_->shareBlockedCCommandTable()->size(), 0u);
}

TEST_F(TessalyGuardTest, MoreThanFiftyKilledCommandsMakeTheGuardEndTheDaemon) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        RMSimpleResponse r;
        qn_resource_handle h = startStubbornStop("last", &r);
        for (int i = 0; i < 51; ++i)
          rccp_->shareCCommandTable()->push_back(new LclCommand(0x1000, nullptr, 0));
        rcp(h)->cmdKillTimedOut();
      },
      ::testing::KilledBySignal(SIGKILL), "");
}

TEST_F(TessalyGuardTest, DeletedResourceWithAPendingGuardIsNotTouched) {
  RMSimpleResponse r;
  qn_resource_handle h = startStubbornStop("removed", &r);
  vc_->advance(5s);  // SIGTERM; guard due in 60 s
  ASSERT_TRUE(vc_->waitIdle());
  qn_structured_data* force = RMMakeSdImm(1, QN_UINT32, 1u);
  EXPECT_EQ(msgOf(undefine(h, force)), 0);
  std::free(force);
  // The removal kills the run at once; its end gives the control point back
  // and the resource goes. Only then does time move: the SIGTERM's re-check
  // (5 s) and the guard (60 s) must have gone with it.
  settle(r);
  ASSERT_TRUE(vc_->waitIdle());
  vc_->advance(5s);
  ASSERT_TRUE(vc_->waitIdle());
  vc_->advance(60s);  // the guard's time: nothing may touch the old object
  ASSERT_TRUE(vc_->waitIdle());
  EXPECT_EQ(rcp(h), nullptr);
}

TEST_F(TessalyRunnerTest, MonitorExitCodesMapToOpStates) {
  struct Case {
    int exitCode;
    tarn_opstate_t state;
  } cases[] = {
      {1, TARN_OPSTATE_ONLINE},
      {2, TARN_OPSTATE_OFFLINE},
      {3, TARN_OPSTATE_FAILED_OFFLINE},
      {4, TARN_OPSTATE_STUCK_ONLINE},
      {8, TARN_OPSTATE_INELIGIBLE},
      {7, TARN_OPSTATE_UNKNOWN},
      {12, TARN_OPSTATE_UNKNOWN},
      {128 + SIGKILL, TARN_OPSTATE_UNKNOWN},
      {128 + SIGSEGV, TARN_OPSTATE_UNKNOWN},
      {-1, TARN_OPSTATE_UNKNOWN},
  };
  qn_resource_handle h = define(fixedApp("monitored", kNode1));
  for (const auto& c : cases) {
    rcp(h)->setOpState(c.state == TARN_OPSTATE_UNKNOWN ? TARN_OPSTATE_ONLINE : TARN_OPSTATE_UNKNOWN);
    rcp(h)->monitorComplete(c.exitCode, nullptr);
    EXPECT_EQ(rcp(h)->getOpState(), c.state) << c.exitCode;
  }
}

TEST_F(TessalyRunnerTest, MonitorFilterByOperationAndMode) {
  struct Case {
    int opRunning;
    std::uint8_t mode;
    tarn_opstate_t old, result;
    bool applied;
  } cases[] = {
      {kOpStart, 0, TARN_OPSTATE_PENDING_ONLINE, TARN_OPSTATE_OFFLINE, false},
      {kOpStart, 0, TARN_OPSTATE_PENDING_ONLINE, TARN_OPSTATE_ONLINE, true},
      {kOpStart, 0, TARN_OPSTATE_PENDING_ONLINE, TARN_OPSTATE_FAILED_OFFLINE, true},
      {kOpStop, 0, TARN_OPSTATE_PENDING_OFFLINE, TARN_OPSTATE_OFFLINE, true},
      {kOpStop, 0, TARN_OPSTATE_PENDING_OFFLINE, TARN_OPSTATE_ONLINE, false},
      {0, 1, TARN_OPSTATE_PENDING_ONLINE, TARN_OPSTATE_OFFLINE, false},
      {0, 1, TARN_OPSTATE_PENDING_ONLINE, TARN_OPSTATE_ONLINE, true},
      {0, 2, TARN_OPSTATE_PENDING_OFFLINE, TARN_OPSTATE_ONLINE, false},
      {0, 2, TARN_OPSTATE_PENDING_OFFLINE, TARN_OPSTATE_OFFLINE, true},
      {0, 3, TARN_OPSTATE_ONLINE, TARN_OPSTATE_ONLINE, false},  // equal: nothing
      {0, 3, TARN_OPSTATE_PENDING_OFFLINE, TARN_OPSTATE_ONLINE, false},
      {0, 3, TARN_OPSTATE_PENDING_OFFLINE, TARN_OPSTATE_OFFLINE, true},
      {0, 0, TARN_OPSTATE_OFFLINE, TARN_OPSTATE_ONLINE, true},
  };
  qn_resource_handle h = define(fixedApp("filtered", kNode1));
  ApplicationRcp* app = rcp(h);
  for (const auto& c : cases) {
    app->setOpState(c.old);
    app->setMonitorMode(c.mode);
    app->setOpRunningForTest(c.opRunning);
    app->setMonitorOpState(c.result);
    EXPECT_EQ(app->getOpState(), c.applied ? c.result : c.old)
        << "op " << c.opRunning << " mode " << int(c.mode) << " result " << c.result;
  }
  app->setOpRunningForTest(0);
}

}  // namespace
}  // namespace tessaly_test

namespace tessaly_test {
namespace {

// Until a start command was given a token it is all zeros, which any
// client can send: no registration is taken, whatever token it carries.
TEST_F(TessalyRunnerTest, RegisterPidBeforeTheFirstStartIsRefused) {
  qn_resource_handle h = define(fixedApp("unstarted", kNode1));
  ApplicationRcp* app = rcp(h);
  const qn_resource_handle zero{};
  const qn_resource_handle current = app->getSecurityToken();
  const std::uint32_t none = 0xffffffffu;
  for (const qn_resource_handle* token : {&zero, &current}) {
    cu_error_t* e = app->registerPID(token, 4242, TARN_OPSTATE_ONLINE, 1, none, 5);
    const std::string text = textOfError(e);
    EXPECT_EQ(msgOf(e), 74);
    EXPECT_NE(text.find("2661-067"), std::string::npos) << text;
  }
  EXPECT_EQ(app->getCurrentPID(), 0u);
  EXPECT_EQ(app->getOpState(), TARN_OPSTATE_UNKNOWN);
  EXPECT_EQ(app->getHealthState(), 0u);
  EXPECT_EQ(app->getMoveState() & 0x3ffu, 0u);
  // The start's token opens registration.
  app->generateNewKey();
  const qn_resource_handle issued = app->getSecurityToken();
  EXPECT_EQ(app->registerPID(&issued, 4242, none, none, none, none), nullptr);
  EXPECT_EQ(app->getCurrentPID(), 4242u);
}

TEST_F(TessalyRunnerTest, RegisterPidNeedsTheCurrentToken) {
  qn_resource_handle h = define(fixedApp("registered", kNode1));
  ApplicationRcp* app = rcp(h);
  app->generateNewKey();
  qn_resource_handle good = app->getSecurityToken();
  qn_resource_handle bad = good;
  bad.id4 ^= 1;
  const std::uint32_t none = 0xffffffffu;
  EXPECT_EQ(msgOf(app->registerPID(&bad, 4242, TARN_OPSTATE_ONLINE, none, none, 5)), 57);
  EXPECT_EQ(app->getCurrentPID(), 0u);
  EXPECT_EQ(app->getOpState(), TARN_OPSTATE_UNKNOWN);
  EXPECT_EQ(app->getHealthState(), 0u);

  EXPECT_EQ(app->registerPID(&good, 4242, TARN_OPSTATE_ONLINE, none, none, 5), nullptr);
  EXPECT_EQ(app->getCurrentPID(), 4242u);
  EXPECT_EQ(app->getOpState(), TARN_OPSTATE_ONLINE);
  EXPECT_EQ(app->getHealthState(), 5u);
  // OpState 7 (mixed) and values not given leave the state alone.
  EXPECT_EQ(app->registerPID(&good, 4243, 7, none, none, none), nullptr);
  EXPECT_EQ(app->getOpState(), TARN_OPSTATE_ONLINE);
  EXPECT_EQ(app->getHealthState(), 5u);
  // A new start makes the old token useless.
  app->generateNewKey();
  EXPECT_EQ(msgOf(app->registerPID(&good, 1, none, none, none, none)), 57);
  EXPECT_EQ(app->getCurrentPID(), 4243u);
}

}  // namespace
}  // namespace tessaly_test

namespace tessaly_test {
namespace {

TEST_F(TessalyRunnerTest, HealthEventsNeverLowerTheState) {
  qn_resource_handle h = define(fixedApp("healthy", kNode1));
  ApplicationRcp* app = rcp(h);
  app->setHealthState(512);
  app->applyHealthEvent("QLM_Event;severity=CRITICAL;msg=disk full;end");
  EXPECT_EQ(app->getHealthState(), 4096u);
  EXPECT_EQ(app->getHealthMessage(), "disk full");
  app->applyHealthEvent("QLM_Event;severity=WARNING;msg=better;end");  // lower: nothing
  EXPECT_EQ(app->getHealthState(), 4096u);
  EXPECT_EQ(app->getHealthMessage(), "disk full");
  app->applyHealthEvent("QLM_Event;severity=CRITICAL;msg=still full;end");  // equal: new message
  EXPECT_EQ(app->getHealthMessage(), "still full");
  app->applyHealthEvent("QLM_Clearing;end");
  EXPECT_EQ(app->getHealthState(), 256u);
  EXPECT_EQ(app->getHealthMessage(), "");
  app->applyHealthEvent("QLM_Event;severity=BOGUS;end");  // unlisted counts as 256
  EXPECT_EQ(app->getHealthState(), 256u);
  // A health command's exit code and the offline value may lower it.
  app->healthComplete(3, nullptr);
  EXPECT_EQ(app->getHealthState(), 3u);
  app->setHealthMessage("x");
  app->setHealthState(0);
  EXPECT_EQ(app->getHealthMessage(), "");
}

}  // namespace
}  // namespace tessaly_test

// The Tarn client layer against the real stand-in: moxad serves a temporary
// node root and runs the test resource manager Quor.Pimdald; the daemon's
// session, port and operations query the class, validate a resource's
// handle, register it by handle and follow its operational state.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "morvane/classes/ClassInfo.h"
#include "morvane/objects/Equivalency.h"
#include "morvane/tarnapi/SlctCallbacks.h"
#include "SlctModelDouble.h"
#include "TarnDoubles.h"
#include "morvane/tarnapi/TarnOps.h"
#include "morvane/tarnapi/TarnPort.h"
#include "morvane/tarnapi/TarnResponses.h"
#include "tarn/QUIV.h"

// Each test gets a cluster of its own: a temporary root, a moxad process serving it and a session
// connected to that process. A second thread runs the session's dispatch loop while the test
// thread submits requests and then polls for what they bring about. Nothing here signals
// completion between the processes, so each wait is a loop with a deadline. Process-wide settings
// (QN_ROOT, the Tarn port and core, the selection model and callback maker) point at objects of
// the running test and must be cleared before those objects go.
extern char** environ;

using namespace tarntest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Upper bound of the polling waits. They return as soon as their condition holds, so the whole of
// it is spent only on the way to a failure.
constexpr auto kLimit = 30s;

// The attribute borrows `name`, so the string must outlive it; the callers pass literals.
// Value-initialisation leaves the remaining fields zero.
tn_attribute_t u32Attr(const char* name, std::uint32_t v) {
  tn_attribute_t a{};
  a.tn_at_name = const_cast<char*>(name);
  a.tn_at_dtype = QN_UINT32;
  a.tn_at_value.u32 = v;
  return a;
}

// Fixture that owns the moxad process, the session and the dispatch thread. The port works on a
// raw pointer to the session, so the session must be made first and freed last. The thread has to
// be joined before its member is destroyed, or std::thread ends the program.
class TarnLayerCluster : public ::testing::Test {
 protected:
  // Order matters: the configuration is written before moxad is spawned, and the session is opened
  // only once the sockets exist and the manager was started. An ASSERT failing midway skips the
  // test body, but googletest still runs TearDown, which therefore copes with members that were
  // never set.
  void SetUp() override {
    char tmpl[] = "/tmp/qn_tarnapi_cluster.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // Set before the spawns because moxad and moxa get their root through the inherited
    // environment.
    setenv("QN_ROOT", root_.c_str(), 1);
    fs::create_directories(root_ + "/var/qn/cfg");
    std::ofstream(root_ + "/var/qn/cfg/domain")
        << "version 1\ncluster tarnapi\nlocal 1\nnode 1 0x00000000000000a1 n1 127.0.0.1\n";
    std::ofstream(root_ + "/var/qn/cfg/subsystems") << "Quor.Pimdal manual " << PIMDALD_PROGRAM << "\n";
    char* argv[] = {const_cast<char*>(MOXAD_PROGRAM), nullptr};
    ASSERT_EQ(::posix_spawn(&moxad_, MOXAD_PROGRAM, nullptr, nullptr, argv, environ), 0);
    // A successful posix_spawn says only that the process was created; the appearance of its paths
    // shows how far it has come up.
    ASSERT_TRUE(waitForPath(root_ + "/var/qn/run/moxad/control"));
    // moxad always serves Tarn: a missing socket is a fault of moxad, not a
    // reason to skip the test.
    ASSERT_TRUE(waitForPath(root_ + "/var/qn/run/moxad/tarn")) << "moxad serves no Tarn socket";
    ASSERT_EQ(moxa({"ctl", "start", "Quor.Pimdal"}), 0);
    session_ = std::make_unique<QUIVSessionV1>(QUIVTrace::QUIV_TRACE_LEVEL_NONE, nullptr, 0,
                                               TN_SESSION_OPTS_SR_SCOPE);
    port_ = std::make_unique<QuivSessionPort>(session_.get());
    setTarnPort(port_.get());
    setTarnCore(&core_);
    // An exception leaving a thread's function would terminate the test program, so the loss of
    // the session is caught here and simply ends the loop.
    dispatcher_ = std::thread([this] {
      try {
        session_->dispatchAndStay();
      } catch (const QUIVNoSessionV1&) {
      }
    });
  }
  // Closing the session lets the dispatch loop end, so it comes before the join. The global
  // pointers are cleared before their targets are freed, and the port goes before the session it
  // points to.
  void TearDown() override {
    if (session_) session_->close();
    if (dispatcher_.joinable()) dispatcher_.join();
    setTarnPort(nullptr);
    setTarnCore(nullptr);
    port_.reset();
    session_.reset();
    // -1 marks a moxad that was never spawned; passing that to kill() would signal every process
    // the user may signal. The manager is stopped first, while moxad is still there to carry out
    // the command, and waitpid reaps moxad before its root is deleted.
    if (moxad_ > 0) {
      moxa({"ctl", "stop", "Quor.Pimdal"});
      ::kill(moxad_, SIGTERM);
      int status = 0;
      ::waitpid(moxad_, &status, 0);
    }
    unsetenv("QN_ROOT");
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing out of TearDown.
    fs::remove_all(root_, ec);
  }
  // Waits until the manager serves its class (just after it has started),
  // then files the domain's class definitions as the core object does.
  void fileClasses() {
    const auto served = std::chrono::steady_clock::now() + kLimit;
    for (;;) {
      // A fresh core for each round keeps the answers of early attempts out of `core_`, which is
      // filled once, after the loop. A time-out returns from this helper only, so the tests check
      // for the class themselves.
      FakeCore probe;
      QUIVQdefResClassRequestV1 classes(nullptr, 1);
      QdefClsResp defs(&probe, false);
      session_->submitRequest(&classes, &defs);
      if (probe.findClassByName("Quor.Test") != nullptr) break;
      ASSERT_LT(std::chrono::steady_clock::now(), served) << "Quor.Test is not served";
      std::this_thread::sleep_for(20ms);
    }
    QUIVQdefResClassRequestV1 classes(nullptr, 1);
    QdefClsResp defs(&core_, false);
    session_->submitRequest(&classes, &defs);
  }
  qn_resource_handle defineNamed(const char* n) {
    char name[] = "Name";
    tn_attribute_t nameAttr{};
    nameAttr.tn_at_name = name;
    nameAttr.tn_at_dtype = QN_CHAR_PTR;
    nameAttr.tn_at_value.str = const_cast<char*>(n);
    // `define` returns only after its last submission, so the local name buffer and the caller's
    // string live long enough.
    return define(
        {nameAttr, u32Attr("ResourceType", 1), u32Attr("TimeToStart", 0), u32Attr("TimeToStop", 0)});
  }
  // Waits until the member of `c` with the handle is in the state.
  static bool waitForMember(ResBase* c, const qn_resource_handle& h, std::uint32_t state) {
    // False covers both cases: the handle never became a member, or the member never reached the
    // state.
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto* r = dynamic_cast<Resource*>(c->findMbrByRH(&h, true));
      if (r != nullptr && r->getResState() == state) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Ends the session (no event after this) before the test's objects go.
  void closeSession() {
    // TearDown may follow safely, as a joined thread is no longer joinable and is not joined
    // twice.
    if (session_) session_->close();
    if (dispatcher_.joinable()) dispatcher_.join();
  }
  static bool waitForPath(const std::string& path, std::chrono::seconds limit = kLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!fs::exists(path)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  // Runs the command to its end and returns its exit status, or -1 if it could not be spawned or
  // was ended by a signal. `args` is taken by value because argv needs writable strings that stay
  // put during the spawn. Only standard output is discarded.
  int moxa(std::vector<std::string> args) {
    std::vector<char*> argv{const_cast<char*>(MOXA_PROGRAM)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    ::posix_spawn_file_actions_init(&fa);
    ::posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, MOXA_PROGRAM, &fa, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Repeats a refused definition until the deadline, since the manager may not be ready yet; a
  // missing response counts as a refusal. ASSERT cannot be used in a function that returns a
  // value, so a time-out records a failure and returns a zeroed handle.
  qn_resource_handle define(std::vector<tn_attribute_t> attrs) {
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    for (;;) {
      QUIVDefineResourceRequestV1 req("Quor.Test", attrs.data(), static_cast<unsigned>(attrs.size()));
      QUIVDefineResourceResponseV1 resp;
      session_->submitRequest(&req, &resp);
      const tn_command_resp_t* r = resp.getResponse(0);
      if (r != nullptr && r->tn_error.tn_errnum == 0) return r->tn_rsrc_hndl;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "definition refused: " << resp.getErrorMessage();
        return {};
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  // Submits one request built from the arguments and returns an empty string on success, otherwise
  // the error message, so that a failed comparison with "" prints the reason.
  template <class Request, class Response, class... A>
  std::string command(A&&... args) {
    Request req(std::forward<A>(args)...);
    Response resp;
    session_->submitRequest(&req, &resp);
    return resp.getErrorNumber() == 0 ? std::string() : std::string(resp.getErrorMessage());
  }
  // Waits until the resource's states end with `tail`.
  static bool waitForStates(RecordingResource& r, const std::vector<std::uint32_t>& tail) {
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard<std::mutex> lk(r.mu);
        // Compares from the back: states {2, 5, 1} match the tail {5, 1} through 1 with 1, then 5
        // with 5. The size test must come first, as std::equal reads as many states as the tail
        // has. The lock is dropped before the sleep so that new states can be recorded meanwhile.
        if (r.states.size() >= tail.size() && std::equal(tail.rbegin(), tail.rend(), r.states.rbegin())) {
          return true;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::string root_;
  pid_t moxad_ = -1;
  FakeCore core_;
  std::unique_ptr<QUIVSessionV1> session_;
  std::unique_ptr<QuivSessionPort> port_;
  std::thread dispatcher_;
};

TEST_F(TarnLayerCluster, ARegisteredTestResourceFollowsItsOperationalState) {
  fileClasses();
  ClassInfo* cls = core_.findClassByName("Quor.Test");
  ASSERT_NE(cls, nullptr);

  TarnOps ops;
  ClassInfo* info = nullptr;
  // False is the expected result here, although `info` is filled in: the next lines read the class
  // through it.
  EXPECT_FALSE(ops.getRsrcClsAttr(cls->getClassId(), info, true, ZenorInit::NORMAL));
  EXPECT_TRUE(info->stateQueried(kQueriedAllStates));
  EXPECT_TRUE(info->getOpState());

  char name[] = "Name";
  tn_attribute_t nameAttr{};
  nameAttr.tn_at_name = name;
  nameAttr.tn_at_dtype = QN_CHAR_PTR;
  nameAttr.tn_at_value.str = const_cast<char*>("web");
  const qn_resource_handle h =
      define({nameAttr, u32Attr("ResourceType", 1), u32Attr("TimeToStart", 0), u32Attr("TimeToStop", 0)});
  // The server may hear of a new resource just after the definition's answer.
  std::int32_t exists = 0;
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (exists != 1 && std::chrono::steady_clock::now() < deadline) {
    ops.validateRsrcRH(&h, &exists, 1, true);
    if (exists != 1) std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(exists, 1);

  RecordingResource rsrc(info);
  rsrc.handle = h;
  rsrc.node = true;
  ASSERT_TRUE(ops.regRsrcEvnt(&rsrc, ZenorInit::NORMAL));
  EXPECT_TRUE(rsrc.registered);
  EXPECT_EQ(rsrc.ids.count(OPSTATE_EVENT), 1u);
  EXPECT_EQ(rsrc.ids.count(CONFIGCHG_EVENT), 1u);

  EXPECT_EQ((command<QUIVOnlineRequestV1, QUIVOnlineResponseV1>(&h, nullptr, 0u, nullptr)), "");
  EXPECT_TRUE(waitForStates(rsrc, {5, 1})) << ::testing::PrintToString(rsrc.states);
  EXPECT_EQ((command<QUIVOfflineRequestV1, QUIVOfflineResponseV1>(&h, TN_OFFLINE_OPTS_NONE, nullptr)), "");
  // The longer tail includes the first one, so any extra state between going online and going
  // offline would fail the wait.
  EXPECT_TRUE(waitForStates(rsrc, {5, 1, 6, 2})) << ::testing::PrintToString(rsrc.states);
  // One report per change: no state is reported twice in a row.
  std::lock_guard<std::mutex> lk(rsrc.mu);
  for (std::size_t i = 1; i < rsrc.states.size(); ++i) EXPECT_NE(rsrc.states[i], rsrc.states[i - 1]);
}

// A container registered by selection over the test class: the resource
// defined before the registration becomes a member through the immediate
// evaluation, one defined afterwards through its assignment event, and the
// member follows its operational state.
TEST_F(TarnLayerCluster, ASelectionMemberFollowsItsOperationalState) {
  fileClasses();
  ASSERT_NE(core_.findClassByName("Quor.Test"), nullptr);
  const qn_resource_handle first = defineNamed("db");
  // Declared before the container, so it is destroyed after it. Model and callbacks must be in
  // place before the registration, which makes its callbacks through them.
  FakeModel model;
  setSlctModel(&model);
  installSlctCallbacks();
  Equivalency equ;
  TarnOps ops;
  // The server may hear of the new resource just after the definition.
  std::int32_t exists = 0;
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (exists != 1 && std::chrono::steady_clock::now() < deadline) {
    ops.validateRsrcRH(&first, &exists, 1, true);
    if (exists != 1) std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(exists, 1);
  ASSERT_TRUE(ops.regRsrcListBySlct("Name like '%'", "Quor.Test", &equ, false, false));
  // No polling is needed: the registration returns after the first events of its groups, which
  // bring in the resources that already match.
  EXPECT_NE(equ.findMbrByRH(&first, true), nullptr);

  EXPECT_EQ((command<QUIVOnlineRequestV1, QUIVOnlineResponseV1>(&first, nullptr, 0u, nullptr)), "");
  EXPECT_TRUE(waitForMember(&equ, first, TARN_OPSTATE_ONLINE));
  EXPECT_EQ((command<QUIVOfflineRequestV1, QUIVOfflineResponseV1>(&first, TN_OFFLINE_OPTS_NONE, nullptr)),
            "");
  EXPECT_TRUE(waitForMember(&equ, first, TARN_OPSTATE_OFFLINE));

  const qn_resource_handle later = defineNamed("cache");
  // One wait checks both that the later resource joined and that its state was reported.
  EXPECT_TRUE(waitForMember(&equ, later, TARN_OPSTATE_OFFLINE));

  // From here the container is taken apart on this thread, so the dispatch thread must be finished
  // first.
  closeSession();
  for (RegEvent_t slot : {CONFIGCHG_EVENT, OPSTATE_EVENT, MOVESTATE_EVENT, RBOQ_EVENT, HEALTHSTATE_EVENT})
    equ.noRegEvntLeft(slot, false, 0);
  // The link is removed on both sides, so that neither the container nor the resource keeps a
  // pointer to the other when they are destroyed.
  for (Resource* r : model.made) {
    equ.chgResinList(CHG_REMOVE, MBRS, r, false, true);
    r->chgResinList(CHG_REMOVE, EQUIVS, &equ, false, true);
  }
  setSlctCallbackMaker(nullptr);
  setSlctModel(nullptr);
}

}  // namespace

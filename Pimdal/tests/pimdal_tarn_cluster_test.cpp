// Quor.Pimdald under the real node daemon: moxad serves a temporary node
// root and starts the manager with `moxa ctl`; a Tarn client defines a test
// resource, watches its OpState and drives it. Start and stop times are 0,
// so nothing waits for simulated time.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <cu_error.h>
#include <tarn/QUIV.h>

// Each test builds a whole node for itself and tears it down again: a fresh root directory, a
// moxad process, the manager started through it, and a Tarn session with its own dispatching
// thread. Requests are submitted from the test's thread and their answers are checked there, while
// OpState events go to a watcher that collects the values under a mutex. The test then blocks
// until the collected values end in the expected sequence, so it follows the events and never
// sleeps for a guessed time between commands.
extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// An upper bound, not a pause: each wait ends as soon as its condition holds, so only a failing
// run spends the full 30 s.
constexpr auto kLimit = 30s;

// Records the OpState values of the events it hears.
class OpStateWatcher : public QUIVEventCallbackV1 {
 public:
  void handleCallback(QUIVResponseBaseV1* response) override {
    auto* er = dynamic_cast<QUIVEventResponseV1*>(response);
    const tn_event_2_t* ev = er != nullptr ? er->getEvent() : nullptr;
    if (ev == nullptr || ev->tn_error.tn_errnum != 0) return;
    for (std::uint32_t i = 0; i < ev->tn_attr_count; ++i) {
      if (std::string(ev->tn_attrs[i].tn_at_name) != "OpState") continue;
      std::lock_guard<std::mutex> lk(mu_);
      seen_.push_back(ev->tn_attrs[i].tn_at_value.u32);
      cv_.notify_all();
    }
  }
  // Waits until the values heard end with `tail`.
  bool waitFor(const std::vector<std::uint32_t>& tail) {
    std::unique_lock<std::mutex> lk(mu_);
    // The tail is compared from the back: {5, 1} matches 2, 5, 1 but not 5, 1, 6. The size test
    // must come first, because std::equal reads as many values from seen_ as the tail has. Values
    // that arrived before the call count too.
    return cv_.wait_for(lk, kLimit, [&] {
      return seen_.size() >= tail.size() && std::equal(tail.rbegin(), tail.rend(), seen_.rbegin());
    });
  }
  std::vector<std::uint32_t> seen() {
    std::lock_guard<std::mutex> lk(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::uint32_t> seen_;
};

// The attribute keeps the caller's name pointer, so the name must outlive it; the callers here
// pass string literals.
tn_attribute_t u32Attr(const char* name, std::uint32_t v) {
  tn_attribute_t a{};
  a.tn_at_name = const_cast<char*>(name);
  a.tn_at_dtype = QN_UINT32;
  a.tn_at_value.u32 = v;
  return a;
}

class PimdalTarnCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/qn_pimdal_cluster.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // Must precede the spawns, since moxad and moxa get their root through the environment passed
    // to them.
    setenv("QN_ROOT", root_.c_str(), 1);
    fs::create_directories(root_ + "/var/qn/cfg");
    // The temporary stream closes at the end of the statement, so the file is complete before
    // moxad starts.
    std::ofstream(root_ + "/var/qn/cfg/domain")
        << "version 1\ncluster pimdal\nlocal 1\nnode 1 0x00000000000000a1 n1 127.0.0.1\n";
    std::ofstream(root_ + "/var/qn/cfg/subsystems") << "Quor.Pimdal manual " << PIMDALD_PROGRAM << "\n";
    char* argv[] = {const_cast<char*>(MOXAD_PROGRAM), nullptr};
    ASSERT_EQ(::posix_spawn(&moxad_, MOXAD_PROGRAM, nullptr, nullptr, argv, environ), 0);
    // A successful spawn only means the process exists; the control path has to appear before moxa
    // is run against it. A failed assertion leaves SetUp, but TearDown still runs and must cope
    // with what was not yet created.
    ASSERT_TRUE(waitForPath(root_ + "/var/qn/run/moxad/control"));
    // moxad always serves Tarn: a missing socket is a fault of moxad, not a
    // reason to skip the test.
    ASSERT_TRUE(waitForPath(root_ + "/var/qn/run/moxad/tarn")) << "moxad serves no Tarn socket";
    ASSERT_EQ(moxa({"ctl", "start", "Quor.Pimdal"}), 0);
    session_ = std::make_unique<QUIVSessionV1>(QUIVTrace::QUIV_TRACE_LEVEL_NONE, nullptr, 0, 0);
    dispatcher_ = std::thread([this] {
      try {
        // The exception is caught here because one that leaves a thread's function ends the whole
        // process.
        session_->dispatchAndStay();
      } catch (const QUIVNoSessionV1&) {
      }
    });
  }
  void TearDown() override {
    // Close, join, then destroy: the thread uses session_ until dispatchAndStay returns, so the
    // object must not go away before the join.
    if (session_) session_->close();
    if (dispatcher_.joinable()) dispatcher_.join();
    session_.reset();
    // The value is still -1 when SetUp failed before the spawn, and kill with -1 would signal
    // every process the user may signal.
    if (moxad_ > 0) {
      moxa({"ctl", "stop", "Quor.Pimdal"});
      ::kill(moxad_, SIGTERM);
      int status = 0;
      ::waitpid(moxad_, &status, 0);
      // What the manager wrote to its standard error (a sanitizer's report
      // in a sanitizer build) must not be a failure report.
      std::ifstream in(root_ + "/var/qn/log/moxad/Quor.Pimdal.log");
      std::stringstream text;
      text << in.rdbuf();
      EXPECT_EQ(text.str().find("Sanitizer"), std::string::npos) << text.str();
    }
    unsetenv("QN_ROOT");
    // With an error code, a failed removal does not throw out of TearDown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  static bool waitForPath(const std::string& path, std::chrono::seconds limit = kLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!fs::exists(path)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  // Runs the moxa program to its end and returns its exit status, or -1 if it could not be spawned
  // or was ended by a signal. Only standard output is discarded. The argument pointers refer into
  // args, which lives until the child has been waited for.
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
  // Defines the resource, trying again while the manager is still starting.
  qn_resource_handle define(std::vector<tn_attribute_t> attrs) {
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    for (;;) {
      QUIVDefineResourceRequestV1 req("Quor.Test", attrs.data(), static_cast<unsigned>(attrs.size()));
      QUIVDefineResourceResponseV1 resp;
      session_->submitRequest(&req, &resp);
      const tn_command_resp_t* r = resp.getResponse(0);
      if (r != nullptr && r->tn_error.tn_errnum == 0) return r->tn_rsrc_hndl;
      if (std::chrono::steady_clock::now() > deadline) {
        // ASSERT macros cannot be used in a function that returns a value, so the failure is
        // recorded and an all-zero handle returned; the test goes on with it.
        ADD_FAILURE() << "definition refused: " << resp.getErrorMessage();
        return {};
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  template <class Request, class Response, class... A>
  std::string command(A&&... args) {
    Request req(std::forward<A>(args)...);
    Response resp;
    session_->submitRequest(&req, &resp);
    // An empty string stands for success, so a comparison with "" prints the error message when a
    // command fails.
    return resp.getErrorNumber() == 0 ? std::string() : std::string(resp.getErrorMessage());
  }

  std::string root_;
  pid_t moxad_ = -1;
  std::unique_ptr<QUIVSessionV1> session_;
  std::thread dispatcher_;
};

TEST_F(PimdalTarnCluster, AWatcherSeesEveryOpStateChangeAndAFailureRefusesOnline) {
  char name[] = "Name";
  tn_attribute_t nameAttr{};
  nameAttr.tn_at_name = name;
  nameAttr.tn_at_dtype = QN_CHAR_PTR;
  nameAttr.tn_at_value.str = const_cast<char*>("web");
  const qn_resource_handle h =
      define({nameAttr, u32Attr("ResourceType", 1), u32Attr("TimeToStart", 0), u32Attr("TimeToStop", 0)});
  OpStateWatcher watcher;
  const char* names[] = {"OpState"};
  // The server may hear of the new resource just after the definition's
  // answer: a registration that finds no resource yet is tried again.
  std::unique_ptr<QUIVEventRegHandleRequestV1> reg;
  // Declared outside the loop because the registration id is read from the last response at the
  // end of the test.
  std::unique_ptr<QUIVRegistrationResponseV1> regResp;
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  do {
    reg = std::make_unique<QUIVEventRegHandleRequestV1>(TN_REG_OPTS_NONE, h, names, 1, "OpState != OpState@P",
                                                        nullptr, &watcher);
    regResp = std::make_unique<QUIVRegistrationResponseV1>();
    session_->submitRequest(reg.get(), regResp.get());
    // Success and every other error leave the loop alike; the assertion after it tells them apart.
    if (regResp->getErrorNumber() != TN_E_NO_SUCH_RESOURCE) break;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < deadline);
  ASSERT_EQ(regResp->getErrorNumber(), 0u) << regResp->getErrorMessage();

  // The extra parentheses keep the macro from splitting its arguments at the comma between the
  // template arguments.
  EXPECT_EQ((command<QUIVOnlineRequestV1, QUIVOnlineResponseV1>(&h, nullptr, 0u, nullptr)), "");
  // Online must be reached before offline is sent: an offline during pending online leaves the
  // start in place, and 6 and 2 would not follow.
  EXPECT_TRUE(watcher.waitFor({5, 1})) << ::testing::PrintToString(watcher.seen());
  EXPECT_EQ((command<QUIVOfflineRequestV1, QUIVOfflineResponseV1>(&h, TN_OFFLINE_OPTS_NONE, nullptr)), "");
  EXPECT_TRUE(watcher.waitFor({5, 1, 6, 2})) << ::testing::PrintToString(watcher.seen());

  tn_attribute_t force = u32Attr("ForceOpState", 3);
  EXPECT_EQ((command<QUIVSetResAttrRequestV1, QUIVSetResAttrResponseV1>(h, &force, 1u)), "");
  // The forced state follows 2 directly, with no pending value in between.
  EXPECT_TRUE(watcher.waitFor({6, 2, 3})) << ::testing::PrintToString(watcher.seen());
  const std::string refused = command<QUIVOnlineRequestV1, QUIVOnlineResponseV1>(&h, nullptr, 0u, nullptr);
  EXPECT_NE(refused.find("2662-019"), std::string::npos) << refused;

  // The registration holds a pointer to the local watcher, so it is withdrawn before the watcher
  // goes out of scope.
  QUIVUnregEventRequestV1 unreg(regResp->getResponse(0)->tn_registration_id);
  QUIVUnregEventResponseV1 unregResp;
  session_->submitRequest(&unreg, &unregResp);
}

}  // namespace

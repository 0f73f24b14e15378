// moxad serving Tarn with the test manager as a real child process: the
// manager connects and serves its class; a client queries, sets, registers
// and watches; the manager killed with a request open answers it with an
// error and tells the registration; a non-root client's command carries its
// own uid.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include <qn/root_path.h>

#include "ctlchan/ControlChannel.h"
#include "moxad/ControlClient.h"
#include "tarn/QUIV.h"

namespace {

using namespace std::chrono_literals;

constexpr char kRm[] = "Fixture.EchoRM";
constexpr char kClass[] = "Fixture.TestThing";
// Upper bound for each wait: a passing run goes on as soon as its condition holds.
constexpr auto kDeadline = std::chrono::seconds(30);

// Collects events for a test to wait on. The callback runs on the thread inside dispatchAndStay
// while the test waits on its own, so the two meet through the mutex and condition variable. Only
// plain numbers are copied out, so nothing in seen points into the event.
class Events : public QUIVEventCallbackV1 {
 public:
  void handleCallback(QUIVResponseBaseV1* r) override {
    tn_event_2_t* e = static_cast<QUIVEventResponseV1*>(r)->getEvent();
    std::lock_guard<std::mutex> g(m);
    Seen s{e->tn_event_flags, e->tn_error.tn_errnum, 0, 0};
    for (std::uint32_t i = 0; i < e->tn_attr_count; ++i) {
      // Count is looked up by name; an event that does not carry it leaves count and hasCount at
      // 0.
      if (std::strcmp(e->tn_attrs[i].tn_at_name, "Count") == 0) {
        s.count = e->tn_attrs[i].tn_at_value.u32;
        s.hasCount = 1;
      }
    }
    seen.push_back(s);
    cv.notify_all();
  }
  // n is the total since the object was made, not the number of new events. waitFor(2) after
  // waitFor(1) therefore returns at once if the second event has already come.
  bool waitFor(std::size_t n) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, kDeadline, [&] { return seen.size() >= n; });
  }
  struct Seen {
    std::uint32_t flags, errnum, count, hasCount;
  };
  std::mutex m;
  std::condition_variable cv;
  std::vector<Seen> seen;
};

class RegResp : public QUIVRegistrationResponseV1 {
 public:
  int processResponse() override {
    err = getResponse(0)->tn_error.tn_errnum;
    id = getResponse(0)->tn_registration_id;
    return 0;
  }
  // Starts as a non-zero value so that a response never processed cannot pass for success.
  std::uint32_t err = 99;
  tn_registration_id_t id = 0;
};

// Runs a real moxad under a temporary root and opens a client session to it. A fatal assertion
// inside start() returns only from start(); GoogleTest then skips the test body but still calls
// TearDown, which therefore checks what was actually set up.
class MoxadTarn : public ::testing::Test {
 protected:
  void SetUp() override { start(""); }
  void start(const std::string& args) {
    char tmpl[] = "/tmp/qn_moxad_tarn.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // Must come before the first write(), which resolves its path through the root, and before
    // fork(), so that the child inherits the same root.
    setenv("QN_ROOT", root_.c_str(), 1);
    write("/var/qn/cfg/domain",
          "version 1\ncluster Alpha\nlocal 1\nnode 1 0x00000000000000a1 n1 127.0.0.1\n");
    // args is joined straight onto the program path, so a non-empty value has to begin with a
    // space.
    write("/var/qn/cfg/subsystems", std::string(kRm) + " auto " + MOXAD_ECHO_RM + args + "\n");
    pid_ = fork();
    if (pid_ == 0) {
      execl(MOXAD_PROGRAM, MOXAD_PROGRAM, static_cast<char*>(nullptr));
      // Reached only if execl fails; _exit ends the child without running the exit handlers and
      // buffers copied from the test process.
      _exit(127);
    }
    ASSERT_GT(pid_, 0);
    // Ready: the class is served.
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    // Startup has two stages. Until moxad accepts sessions the constructor throws and the loop
    // retries; after that the enumeration is repeated until the manager serves its class with both
    // resources. An exception also drops the session, so the next round opens a fresh one.
    while (std::chrono::steady_clock::now() < deadline) {
      try {
        if (!session_)
          session_ = std::make_unique<QUIVSessionV1>(QUIVTrace::QUIV_TRACE_LEVEL_FYI, nullptr, 0,
                                                     TN_SESSION_OPTS_SR_SCOPE);
        QUIVEnumerateResourcesRequestV1 req(kClass, nullptr);
        QUIVEnumerateResourcesResponseV1 resp;
        session_->submitRequest(&req, &resp);
        if (resp.getErrorNumber() == 0 && resp.getResponse(0)->tn_rsrc_handle_count == 2) {
          handle_ = resp.getResponse(0)->tn_rsrc_hndl[0];
          break;
        }
      } catch (const QUIVNoSessionV1&) {
        session_.reset();
      }
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(session_) << "moxad never served Tarn";
    // handle_ starts zeroed and is filled only by a successful enumeration, so a zero header means
    // the wait ran out.
    ASSERT_NE(handle_.header, 0u) << "the manager never served " << kClass;
    dispatcher_ = std::thread([this] {
      // An exception leaving a thread function would terminate the whole test program, so losing
      // the session just ends this thread.
      try {
        session_->dispatchAndStay();
      } catch (const QUIVNoSessionV1&) {
      }
    });
  }
  void TearDown() override {
    // The order matters: closing the session lets dispatchAndStay return, the join waits for that,
    // and only then may the session object go, because the thread uses it. moxad is reaped before
    // its root directory is removed.
    if (session_) session_->close();
    if (dispatcher_.joinable()) dispatcher_.join();
    session_.reset();
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st = 0;
      waitpid(pid_, &st, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    unsetenv("QN_ROOT");
  }
  void write(const std::string& systemPath, const std::string& text) {
    const std::string path = qn::rootPath(systemPath);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
  }
  std::uint32_t action(const char* name) {
    QUIVInvokeActionRequestV1 req(handle_, name, nullptr);
    QUIVActionResponseV1 resp;
    session_->submitRequest(&req, &resp);
    return resp.getErrorNumber();
  }
  // Asks moxad over the control channel, because the manager is not a child of this test; 0 means
  // no status came back.
  int rmPid() {
    moxad::ControlClient client;
    moxad::ctl::Command c;
    c.op = moxad::ctl::CtlOp::Status;
    c.subsystem = kRm;
    auto r = client.run(c, std::nullopt);
    return r.status ? r.status->pid : 0;
  }

  std::string root_;
  pid_t pid_ = -1;
  std::unique_ptr<QUIVSessionV1> session_;
  std::thread dispatcher_;
  qn_resource_handle handle_{};
};

TEST_F(MoxadTarn, QuerySetAndWatch) {
  const char* names[] = {"Name"};
  QUIVQueryPersistentRsrcAttrsRequestV1 q(handle_, names, 1);
  QUIVQueryResourceResponseV1 qr;
  session_->submitRequest(&q, &qr);
  ASSERT_EQ(qr.getErrorNumber(), 0u) << qr.getErrorMessage();
  EXPECT_EQ(std::string(qr.getResponse(0)->tn_attrs[0].tn_at_value.str).rfind("Thing", 0), 0u);

  tn_attribute_t a{};
  a.tn_at_name = const_cast<char*>("Start");
  a.tn_at_dtype = QN_UINT32;
  a.tn_at_value.u32 = 9;
  QUIVSetResAttrRequestV1 s(handle_, &a, 1);
  QUIVSetResAttrResponseV1 sr;
  session_->submitRequest(&s, &sr);
  EXPECT_EQ(sr.getErrorNumber(), 0u) << sr.getErrorMessage();

  Events ev;
  const char* count[] = {"Count"};
  // The expression compares Count with its previous value. Immediate evaluation delivers one event
  // at registration, which gives the baseline; after Bump the second event must carry that
  // baseline plus one.
  QUIVEventRegHandleRequestV1 reg(TN_REG_OPTS_IMMED_EVAL, handle_, count, 1, "Count!=Count@P", nullptr, &ev);
  RegResp rr;
  session_->submitRequest(&reg, &rr);
  ASSERT_EQ(rr.err, 0u);
  ASSERT_TRUE(ev.waitFor(1));
  EXPECT_NE(ev.seen[0].flags & TN_EVENT_IMMED_EVAL, 0u);
  const std::uint32_t first = ev.seen[0].count;
  ASSERT_EQ(action("Bump"), 0u);
  ASSERT_TRUE(ev.waitFor(2));
  EXPECT_EQ(ev.seen[1].count, first + 1);
}

// A manager stopped while a counter of it is sampled (a registration on
// Count) ends cleanly: its link to moxad goes after the sampling, not under
// it (under ThreadSanitizer a race would end it with another code).
TEST_F(MoxadTarn, StopWhileSamplingEndsCleanly) {
  Events ev;
  const char* count[] = {"Count"};
  QUIVEventRegHandleRequestV1 reg(TN_REG_OPTS_IMMED_EVAL, handle_, count, 1, "Count!=Count@P", nullptr, &ev);
  RegResp rr;
  session_->submitRequest(&reg, &rr);
  ASSERT_EQ(rr.err, 0u);
  ASSERT_TRUE(ev.waitFor(1));
  moxad::ControlClient client;
  moxad::ctl::Command c;
  c.op = moxad::ctl::CtlOp::Stop;
  c.subsystem = kRm;
  const auto r = client.run(c, std::nullopt);
  EXPECT_EQ(r.done.exitCode, 0);
  EXPECT_EQ(r.done.signal, 0);
  // The session-lost notice may still come: no callback after this.
  session_->close();
  // ev is a local and is destroyed before TearDown runs, so the dispatching thread has to be
  // finished here. TearDown then finds it no longer joinable and skips its own join.
  dispatcher_.join();
}

// moxad's reasons reach its own file under the root with a time stamp, not
// only the system log (a host may run no system-log daemon).
TEST_F(MoxadTarn, ReasonsGoToItsOwnLogFileWithATimeStamp) {
  for (const char* socket : {"/var/qn/run/moxad/tarn", "/var/qn/run/moxad/control"}) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, qn::rootPath(socket).c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << socket;
    // Five bytes and then a close leave each server with an incomplete frame, which is what makes
    // it log a reason. MSG_NOSIGNAL turns a closed peer into an error return instead of a signal
    // that would kill the test.
    ASSERT_EQ(::send(fd, "QNCC\x01", 5, MSG_NOSIGNAL), 5);
    ::close(fd);
  }
  // regex_match needs the whole line to fit, so the time stamp must be at its very start. The two
  // servers word the same event differently, hence two patterns.
  const std::regex tarnLine(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z warning tarn: closing the connection of pid \d+ .*ended inside a frame \(5 bytes of a frame header\))");
  const std::regex controlLine(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z warning Closed the connection of pid \d+ .*ended inside a frame \(5 bytes of it received\)\.)");
  const std::string path = qn::rootPath("/var/qn/log/moxad/moxad.log");
  bool tarnSeen = false, controlSeen = false;
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  // The lines are written by another process at its own pace, so the file is read again from the
  // start each round. A line caught half written does not match and is picked up on a later round.
  while (!(tarnSeen && controlSeen) && std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(path);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      tarnSeen = tarnSeen || std::regex_match(line, tarnLine);
      controlSeen = controlSeen || std::regex_match(line, controlLine);
    }
    if (!(tarnSeen && controlSeen)) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(tarnSeen) << text;
  EXPECT_TRUE(controlSeen) << text;
}

class MoxadTarnHang : public MoxadTarn {
 protected:
  void SetUp() override { start(" --hang-reset"); }
};

TEST_F(MoxadTarnHang, KilledManagerAnswersOpenRequestAndNotifies) {
  Events ev;
  const char* count[] = {"Count"};
  QUIVEventRegHandleRequestV1 reg(TN_REG_OPTS_IMMED_EVAL, handle_, count, 1, "Count!=Count@P", nullptr, &ev);
  RegResp rr;
  session_->submitRequest(&reg, &rr);
  ASSERT_TRUE(ev.waitFor(1));
  std::uint32_t err = 0;
  // The request stays open while the manager hangs in Reset, so it needs its own thread to leave
  // this one free to kill the manager. err is read only after the join.
  std::thread caller([&] { err = action("Reset"); });
  std::this_thread::sleep_for(300ms);  // the request reaches the manager (real process)
  const int pid = rmPid();
  // Also guards the next call: kill with pid 0 would signal the test's own process group.
  ASSERT_GT(pid, 0);
  kill(pid, SIGKILL);
  caller.join();
  EXPECT_EQ(err, TN_E_RM_UNAVAILABLE);
  // The first event was the immediate evaluation, so the second is the one that reports the lost
  // manager.
  ASSERT_TRUE(ev.waitFor(2));
  EXPECT_EQ(ev.seen[1].errnum, TN_E_RM_UNAVAILABLE);
}

}  // namespace

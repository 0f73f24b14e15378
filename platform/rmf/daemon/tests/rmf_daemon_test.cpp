/*
 * Exercises the daemon base class through a small subclass, TestDaemon, whose overrides record
 * which hooks ran. The simpler tests hand a request straight to dispatchRequest and read the text
 * and the return code. The loop tests run handleKDR on a second thread while FakeController plays
 * the other end of the control socket: it accepts, reads the hello, sends a welcome or a refusal,
 * then exchanges request, text and done frames. Each test has its own temporary root, under which
 * the domain file, the trace files and the socket path are resolved. The fake must be listening
 * before the loop starts.
 */
#include "moxa_rmf2v/RMDaemon.h"

#include <ostream>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "moxa_base/CException.h"
#include "moxa_rmf2v/RMDaemonGbl.h"
#include "ctlchan/ControlChannel.h"
#include "qn/clock.h"
#include "rmf_test_root.h"
#include "qn_test/case_name.h"

namespace moxa_rmf2v {
namespace {

using namespace std::chrono_literals;
namespace ctl = moxad::ctl;

// A one-node domain: "local 1" has to name a node entry that exists, here node 1.
constexpr char kDomain[] = "version 1\ncluster Alpha\nlocal 1\nnode 1 0x1 n1 127.0.0.1\n";

// Appends each reply, so an answer that comes in several pieces is compared as one text.
class RecordingSink : public moxa_base::DaeReplySink {
 public:
  bool reply(std::string_view text) override {
    text_.append(text);
    return true;
  }
  std::string text_;
};

class TestDaemon : public RMDaemonGbl {
 public:
  explicit TestDaemon(const char* name = "Qn.Test", unsigned traceSize = 0x40000, unsigned space = 0x500000,
                      int clusterPath = 1)
      : RMDaemonGbl(name, traceSize, space, "*:Errors=255,_RMF:Info=2", "*:*=255", clusterPath) {}

  std::function<void(void*)> init;
  // Atomic because the hook runs on the loop's thread while the test reads the count from its own.
  std::atomic<int> stopNormalCalls{0};

  // Runs on the thread made by startInitThread. A test sets init before that call, since the hook
  // reads it without a lock.
  void mainInitThread(void* token) override {
    initThread = std::this_thread::get_id();
    if (init) init(token);
  }
  void stopNormal() override {
    ++stopNormalCalls;
    RMDaemonGbl::stopNormal();
  }
  // Code 778 stands in for a handler that throws; the other codes that get here take the base
  // class's answer.
  int otherRequest(short req, short p1, short p2, const void* p3, int size) override {
    if (req == 778) throw moxa_base::CException(5, "boom");
    return RMDaemonGbl::otherRequest(req, p1, p2, p3, size);
  }

  std::atomic<std::thread::id> initThread{};

  // Dispatches in the calling thread, with no socket involved. The size is that of the text
  // without its terminating zero, and 0 when no data is given.
  std::string request(std::int16_t code, const char* data = nullptr, int* rc = nullptr) {
    RecordingSink sink;
    moxa_base::DaeRequest r;
    r.request = code;
    r.parm3 = data;
    r.parm3Size = data ? static_cast<std::int32_t>(std::strlen(data)) : 0;
    const int result = dispatchRequest(r, sink);
    if (rc) *rc = result;
    return sink.text_;
  }
};

class RMDaemonTest : public test::TempRootTest {};

struct PathCase {
  const char* label;
  bool domain;
  int clusterPath;
  const char* cluster;
  const char* traceFile;
};
// GoogleTest picks this overload when it prints a parameter. Without it the struct would be shown
// as raw bytes, pointers included, which can differ from run to run.
void PrintTo(const PathCase& c, std::ostream* os) { *os << qn_test::caseName(c.label); }

class RMDaemonPathTest : public test::TempRootTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(RMDaemonPathTest, ClusterNameAndTraceFile) {
  // Has to be written before the daemon is built, because the constructor already takes the
  // cluster name and the trace path from it.
  if (GetParam().domain) writeSystemFile("/var/qn/cfg/domain", kDomain);
  TestDaemon d("Qn.Path", 0x40000, 0x500000, GetParam().clusterPath);
  EXPECT_STREQ(d.getClusterName(), GetParam().cluster);
  EXPECT_EQ(d.getTraceFileName(), GetParam().traceFile);
  EXPECT_TRUE(std::filesystem::exists(root_ + GetParam().traceFile));
}

// The last case separates name and path: with clusterPath 0 the daemon still reports Alpha, but
// its trace goes below the IW directory.
INSTANTIATE_TEST_SUITE_P(
    Cases, RMDaemonPathTest,
    ::testing::Values(PathCase{"noDomain", false, 1, "IW", "/var/qn/IW/log/tn/Qn.Path/trace"},
                      PathCase{"domain", true, 1, "Alpha", "/var/qn/Alpha/log/tn/Qn.Path/trace"},
                      PathCase{"localPath", true, 0, "Alpha", "/var/qn/IW/log/tn/Qn.Path/trace"}),
    [](const auto& info) { return std::string(info.param.label); });

// The cluster name becomes a directory in the trace path, so one with "../" in it could lead out
// of /var/qn. The constructor throws instead of falling back to the name used without a domain.
TEST_F(RMDaemonTest, BrokenDomainDefinitionRefusesTheStart) {
  writeSystemFile("/var/qn/cfg/domain", "version 1\ncluster ../../etc\nlocal 1\n");
  try {
    TestDaemon d;
    FAIL() << "constructed";
  } catch (const moxa_base::CException& e) {
    EXPECT_EQ(e.getErrorCode(), EINVAL);
    EXPECT_NE(std::string(e.what()).find("cluster name"), std::string::npos) << e.what();
  }
}

// With 0x100000 asked for and a space of 0x100000, half the space is 0x80000 and the size is cut
// to that. With 4 MiB in 80 MiB the limit is 40 MiB, so the size stays as given.
TEST_F(RMDaemonTest, TraceSizeIsHeldToHalfTheTraceSpace) {
  TestDaemon small("Qn.Small", 0x100000, 0x100000);
  EXPECT_EQ(small.getTraceSize(), 0x80000u);
  TestDaemon morvane("Qn.Big", 4u << 20, 80u << 20);
  EXPECT_EQ(morvane.getTraceSize(), 4u << 20);
  EXPECT_EQ(morvane.getTraceSpace(), 80u << 20);
}

TEST_F(RMDaemonTest, StatusTextIsShownVerbatim) {
  TestDaemon d;
  EXPECT_EQ(d.request(moxa_base::DAE_REQ_STATUS), "Subsystem Qn.Test is active.\n");
  // The percent signs show that the text is not used as a format string: "%d" and "%s" must come
  // back unchanged.
  d.setStatusString("node n%d at 100% %s\n");
  int rc = -1;
  EXPECT_EQ(d.request(moxa_base::DAE_REQ_STATUS, nullptr, &rc),
            "Subsystem Qn.Test is active.\nnode n%d at 100% %s\n");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(d.getStatusString(), "node n%d at 100% %s\n");
  // Null clears the text, and the status shrinks to its first line again.
  d.setStatusString(nullptr);
  EXPECT_EQ(d.request(moxa_base::DAE_REQ_STATUS), "Subsystem Qn.Test is active.\n");
}

// An unknown command and a missing one both give the invalid code, but with different texts; the
// first also lists what is known.
TEST_F(RMDaemonTest, DebugControl) {
  TestDaemon d;
  int rc = -1;
  EXPECT_NE(d.request(moxa_base::DAE_REQ_DEBUG_CONTROL, "trace-levels", &rc).find("_RMF:Errors="),
            std::string::npos);
  EXPECT_EQ(rc, moxa_base::DAE_RC_OK);
  EXPECT_EQ(d.request(moxa_base::DAE_REQ_DEBUG_CONTROL, "fly", &rc),
            "Debug control \"fly\" is not known to Qn.Test; known: trace-levels.\n");
  EXPECT_EQ(rc, moxa_base::DAE_RC_INVALID);
  EXPECT_EQ(d.request(moxa_base::DAE_REQ_DEBUG_CONTROL, nullptr, &rc),
            "No debug control command was given.\n");
  EXPECT_EQ(rc, moxa_base::DAE_RC_INVALID);
}

TEST_F(RMDaemonTest, InitThreadRunsBesideTheCallerAndOnlyOnce) {
  // Declared before the daemon, whose destructor waits for the init thread
  // that still uses them.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<void*> seen{nullptr};
  TestDaemon d;
  d.init = [&](void* token) {
    seen = token;
    released.wait();
  };
  int token = 0;
  // If this call waited for mainInitThread, the test would hang: the promise that frees the thread
  // is fulfilled further down, by this same thread.
  d.startInitThread(&token);  // returns while mainInitThread still waits
  try {
    // The first init thread is still held by the promise here, so the second start meets a running
    // one and must be refused with EBUSY.
    d.startInitThread(&token);
    FAIL() << "started twice";
  } catch (const moxa_base::CException& e) {
    EXPECT_EQ(e.getErrorCode(), EBUSY);
  }
  release.set_value();
  while (seen.load() == nullptr) std::this_thread::yield();
  EXPECT_EQ(seen.load(), &token);
  while (d.initThread.load() == std::thread::id()) std::this_thread::yield();
  EXPECT_NE(d.initThread.load(), std::this_thread::get_id());
  EXPECT_FALSE(d.isExiting());
}

// An exception that left a thread's function would terminate the process. The daemon has to catch
// it on the init thread and turn it into an exit request with its own exit code, which the test
// polls for because startInitThread does not wait.
TEST_F(RMDaemonTest, InitThreadExceptionEndsTheDaemon) {
  TestDaemon d;
  d.init = [](void*) { throw moxa_base::CException(3, "no group services"); };
  d.startInitThread(nullptr);
  while (!d.isExiting()) std::this_thread::yield();
  EXPECT_EQ(d.getExitCode(), RMDaemon::kExitInitThreadFailed);
}

TEST_F(RMDaemonTest, ExitNoRestartEndsTheProcessWithTheCode) {
  // In this style the child runs the test program again up to this statement, instead of going on
  // from a forked copy of a process that may have threads. The child therefore has a temporary
  // root of its own to remove.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        TestDaemon d;
        // The child that runs this ends without the fixture's tear-down.
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
        d.exitNoRestart(255);
      },
      ::testing::ExitedWithCode(255), "");
}

// The controller's end of the channel, played by the test.
class FakeController {
 public:
  // Binds and listens in the constructor, so a daemon loop started later finds the socket even
  // before accept is called; the connection waits in the backlog.
  FakeController() {
    const std::string path = qn::rootPath(ctl::kControlSocketPath);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most one byte less than the array holds. As addr starts zeroed, the path stays
    // terminated even when it is cut.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listenFd_, 4), 0);
  }
  ~FakeController() {
    closeDaemon();
    ::close(listenFd_);
  }

  // Accepts the daemon and answers its hello with `welcome` (a whole frame).
  std::string accept(const std::string& welcome) {
    // Blocks until the daemon connects. The hello is read before the welcome goes out, and the
    // name in it is returned for the test to compare.
    fd_ = ::accept(listenFd_, nullptr, nullptr);
    conn_ = std::make_unique<ctl::FrameConnection>(fd_);
    ctl::Frame f = next();
    std::string name;
    std::string why;
    EXPECT_EQ(f.type, ctl::FrameType::DaemonHello);
    EXPECT_TRUE(ctl::decodeHello(f.payload, &name, &why)) << why;
    send(welcome);
    return name;
  }
  void send(const std::string& bytes) {
    std::string why;
    // A failed ASSERT leaves just this function, not the test that called it; the test goes on
    // with the failure recorded.
    ASSERT_TRUE(ctl::sendAll(fd_, bytes, &why)) << why;
  }
  // The id is what ties the answer to the request: answer() expects it on each frame that comes
  // back. Both short parameters are sent as 0.
  void request(std::uint32_t id, std::int16_t code, std::string data = {}) {
    send(ctl::encodeFrame(ctl::FrameType::DaemonRequest, id,
                          ctl::encodeRequest({code, 0, 0, std::move(data)})));
  }
  // Stores the outcome in got_. The frame has meaning only when that is Got::Frame, so callers
  // check it first.
  ctl::Frame next() {
    ctl::Frame f;
    std::string why;
    got_ = conn_->receive(&f, std::nullopt, &why);
    return f;
  }
  // Texts until the done of `id`; returns them and the handler's result.
  std::string answer(std::uint32_t id, std::int32_t* result) {
    std::string text;
    for (;;) {
      ctl::Frame f = next();
      if (got_ != ctl::FrameConnection::Got::Frame) {
        ADD_FAILURE() << "connection ended";
        return text;
      }
      EXPECT_EQ(f.id, id);
      if (f.type == ctl::FrameType::DaemonText) {
        text += f.payload;
      } else {
        EXPECT_EQ(f.type, ctl::FrameType::DaemonDone);
        std::string why;
        EXPECT_TRUE(ctl::decodeResult(f.payload, result, nullptr, &why));
        return text;
      }
    }
  }
  // Also proves that nothing more was sent: a further frame would be read here and give false.
  bool closedByDaemon() {
    next();
    return got_ == ctl::FrameConnection::Got::Closed;
  }
  void closeDaemon() {
    if (fd_ >= 0) ::close(fd_);
    // Marks the descriptor as closed, so the destructor does not close the same number a second
    // time after a test has done so.
    fd_ = -1;
  }

 private:
  int listenFd_ = -1;
  int fd_ = -1;
  std::unique_ptr<ctl::FrameConnection> conn_;
  ctl::FrameConnection::Got got_ = ctl::FrameConnection::Got::Frame;
};

// Result 0 accepts the daemon; RefusedByTheController sends an Error frame in its place.
std::string welcome() { return ctl::encodeFrame(ctl::FrameType::DaemonWelcome, 0, ctl::encodeResult(0)); }

TEST_F(RMDaemonTest, ControllerLoopServesRequestsUntilTheStop) {
  FakeController fake;
  TestDaemon d("Qn.Loop");
  // The future is declared after the daemon and the fake, so it is destroyed before them, and the
  // destructor of a future from std::async waits for its thread. An early return from the test
  // thus does not pull either object from under the loop.
  auto loop = std::async(std::launch::async, [&] { return d.handleKDR(0); });
  EXPECT_EQ(fake.accept(welcome()), "Qn.Loop");

  std::int32_t rc = -9;
  d.setStatusString("all 100% fine\n");
  fake.request(5, moxa_base::DAE_REQ_STATUS);
  EXPECT_EQ(fake.answer(5, &rc), "Subsystem Qn.Loop is active.\nall 100% fine\n");
  EXPECT_EQ(rc, 0);

  fake.request(6, 776, "/tmp/file");
  EXPECT_EQ(fake.answer(6, &rc), "Request 776 is not supported by Qn.Loop.\n");
  EXPECT_EQ(rc, moxa_base::DAE_RC_UNSUPPORTED);

  // A handler's exception is answered, and the loop goes on.
  fake.request(7, 778);
  EXPECT_EQ(fake.answer(7, &rc), "Request 778 failed in Qn.Loop: boom\n");
  // The result is -1 and not the exception's own code 5; its message travels in the text.
  EXPECT_EQ(rc, -1);

  fake.request(8, moxa_base::DAE_REQ_TRACE_DETAIL, "_RMF:Info=3");
  EXPECT_EQ(fake.answer(8, &rc), "Trace setting of Qn.Loop set: _RMF:Info=3\n");

  fake.request(9, moxa_base::DAE_REQ_STOP_NORMAL);
  // The stop request is answered with a done frame before the daemon closes the connection, so the
  // controller learns that it was accepted.
  EXPECT_EQ(fake.answer(9, &rc), "");
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(fake.closedByDaemon());
  EXPECT_EQ(loop.get(), 0);
  EXPECT_EQ(d.stopNormalCalls.load(), 1);
}

// The caller destroys the daemon once the loop returns: the loop first lets
// a running mainInitThread end.
TEST_F(RMDaemonTest, LoopReturnsOnlyAfterTheInitThread) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  FakeController fake;
  TestDaemon d;
  d.init = [&](void*) { released.wait(); };
  d.startInitThread(nullptr);
  auto loop = std::async(std::launch::async, [&] { return d.handleKDR(0); });
  fake.accept(welcome());
  d.stopExecution(0);
  EXPECT_TRUE(fake.closedByDaemon());
  // The connection is already closed, yet the loop must still be held by the init thread. A slow
  // host cannot make this check fail, since the promise is fulfilled only on the next line.
  EXPECT_EQ(loop.wait_for(50ms), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(loop.get(), 0);
}

// stopExecution ends the loop directly: its argument becomes the return value and stopNormal is
// not called, unlike with a stop request.
TEST_F(RMDaemonTest, StopFromAnotherThreadEndsTheLoop) {
  FakeController fake;
  TestDaemon d;
  auto loop = std::async(std::launch::async, [&] { return d.handleKDR(0); });
  fake.accept(welcome());
  d.stopExecution(4);
  EXPECT_TRUE(fake.closedByDaemon());
  EXPECT_EQ(loop.get(), 4);
  EXPECT_EQ(d.stopNormalCalls.load(), 0);
}

// Covers a closed connection, bytes that are no frame, a sound frame with a broken record, and a
// sound frame of a type the daemon does not take.
struct LostCase {
  const char* label;
  std::string bytes;  // sent after the welcome; empty: the controller closes
};
void PrintTo(const LostCase& c, std::ostream* os) { *os << qn_test::caseName(c.label); }

class RMDaemonLostTest : public test::TempRootTest, public ::testing::WithParamInterface<LostCase> {};

// Without its controller the daemon cannot be stopped or restarted: it
// stops the way a stop request would.
TEST_P(RMDaemonLostTest, LostControllerStopsTheDaemon) {
  FakeController fake;
  TestDaemon d;
  auto loop = std::async(std::launch::async, [&] { return d.handleKDR(0); });
  fake.accept(welcome());
  if (GetParam().bytes.empty()) {
    fake.closeDaemon();
  } else {
    fake.send(GetParam().bytes);
  }
  EXPECT_EQ(loop.get(), 0);
  EXPECT_EQ(d.stopNormalCalls.load(), 1);
}

std::string badRequest() {
  std::string p = ctl::encodeRequest({7, 0, 0, "abc"});
  // The record is cut by one byte before it is framed, so the frame is whole and only the decoding
  // of the request inside can fail.
  return ctl::encodeFrame(ctl::FrameType::DaemonRequest, 1, p.substr(0, p.size() - 1));
}

INSTANTIATE_TEST_SUITE_P(Cases, RMDaemonLostTest,
                         ::testing::Values(LostCase{"closed", ""}, LostCase{"badMagic", std::string(16, 'x')},
                                           LostCase{"badRecord", badRequest()},
                                           LostCase{"wrongType",
                                                    ctl::encodeFrame(ctl::FrameType::CtlText, 1, "hi")}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(RMDaemonTest, RefusedByTheController) {
  FakeController fake;
  TestDaemon d;
  auto loop = std::async(std::launch::async, [&] { return d.handleKDR(0); });
  // A refusal ends the loop with the same code as a controller that cannot be reached.
  fake.accept(ctl::encodeFrame(ctl::FrameType::Error, 0, ctl::encodeResult(2, "not ours")));
  EXPECT_EQ(loop.get(), RMDaemon::kExitNoController);
}

TEST_F(RMDaemonTest, NoControllerEndsTheLoopAfterTheConnectLimit) {
  // Put in place before the loop starts, so that its waits between tries use this clock and take
  // no real time.
  qn::ScopedVirtualClock clock;
  TestDaemon d;
  auto loop = std::async(std::launch::async, [&] { return d.handleKDR(0); });
  // Time moves a second whenever the loop waits for its next try (a real
  // time bound only: a count of steps ran out on a loaded host before the
  // loop had started, and the limit it then took lay beyond the last one).
  const auto bound = std::chrono::steady_clock::now() + 20s;
  while (loop.wait_for(0ms) != std::future_status::ready && std::chrono::steady_clock::now() < bound) {
    // Advances only while someone waits on the clock; otherwise time could run on before the loop
    // has begun its next wait.
    if (clock->waiters() == 0) {
      std::this_thread::yield();
      continue;
    }
    clock->advance(1s);
  }
  const bool ended = loop.wait_for(0ms) == std::future_status::ready;
  if (!ended) d.stopExecution(0);  // so that the loop ends and the test with it
  ASSERT_TRUE(ended);
  EXPECT_EQ(loop.get(), RMDaemon::kExitNoController);
}

TEST_F(RMDaemonTest, StopWhileWaitingForTheControllerEndsTheLoopAtOnce) {
  qn::ScopedVirtualClock clock;
  TestDaemon d;
  auto loop = std::async(std::launch::async, [&] { return d.handleKDR(0); });
  while (clock->waiters() == 0) std::this_thread::yield();
  d.stopExecution(0);
  // The five seconds are real time, as the future does not use the virtual clock. The loop returns
  // the stop's 0, not kExitNoController.
  ASSERT_EQ(loop.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(loop.get(), 0);
}

}  // namespace
}  // namespace moxa_rmf2v

/*
 * Drives an event server over loopback connections and checks what it keeps, answers, logs and
 * counts. Frame builds the wire bytes, Connect and Send carry them, and the waitFor calls let the
 * server catch up before its frames, events or store are compared. The fixture gives a test its
 * own directory and server, and closes the descriptors handed to Keep. Mode changes happen while
 * connections are open, so the order of sending, switching and checking is part of what is tested.
 * Other tests run the server program itself, or call the static functions that split and escape
 * events.
 */
#include "qn/eventd/event_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qn/clock.h"
#include "qn/testing/descriptor_exhaustion.h"
#include "qn/testing/recorded_lines.h"
#include "qn_test/case_name.h"

namespace fs = std::filesystem;
using qn::eventd::EventServer;
using qn::eventd::Mode;
using namespace std::chrono_literals;

namespace {

// The header is the tag followed by seven 32-bit words: five zeros, the payload length, and the
// length again but capped at 4. For "abcde" the last two words are 5 and 4, for "abc" they are 3
// and 3. With the 8-byte tag the header takes 8 + 7 * 4 = 36 bytes, the number behind the byte
// counts in the half-frame tests.
std::string Frame(std::string_view payload, std::string_view tag = qn::eventd::kTagData) {
  std::string f(tag);
  auto put = [&f](std::uint32_t v) {
    // The shift runs from 24 down to 0, so the most significant byte goes first: 100 becomes 00 00
    // 00 64.
    for (int s = 24; s >= 0; s -= 8) f.push_back(static_cast<char>((v >> s) & 0xff));
  };
  std::uint32_t len = static_cast<std::uint32_t>(payload.size());
  put(0), put(0), put(0), put(0), put(0), put(len), put(len < 4 ? len : 4);
  f.append(payload);
  return f;
}

// Returns a connected descriptor that the caller must close or hand to Keep, or -1 with errno
// telling why the connect failed.
int Connect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // close() may overwrite errno, and the refusal test compares it after this function returns.
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// MSG_NOSIGNAL turns a write to a closed connection into a failed check instead of a SIGPIPE that
// would end the whole test program. The assertion returns from this helper alone; the calling test
// goes on.
void Send(int fd, std::string_view bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// Waits (bounded, real time) for the connection to become readable, then
// reads what is there: the bytes, "" at end of stream, or "ERR:<errno>".
std::string ReadSome(int fd) {
  pollfd p{fd, POLLIN, 0};
  // The 10 second bound makes a server that neither answers nor closes show up as a failed
  // comparison, not as a hanging test.
  if (::poll(&p, 1, 10000) != 1) return "TIMEOUT";
  char buf[256];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n < 0) return "ERR:" + std::to_string(errno);
  return std::string(buf, static_cast<std::size_t>(n));
}

// State shared by the server tests. Descriptors in fds_ belong to the fixture once they pass
// through Keep, so a test must not close them itself.
class EventServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, not a pointer to a literal, because mkdtemp replaces the X characters in
    // place.
    char tmpl[] = "/tmp/qn_eventd_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // The server goes before the directory, because its store file lives there by default.
  void TearDown() override {
    for (int fd : fds_) ::close(fd);
    server_.reset();
    fs::remove_all(dir_);
  }
  // Fills in a store path when the test gave none, so tests do not share a store. A failed start
  // is reported with EXPECT, since ASSERT cannot be used in a function that returns a value.
  EventServer& Start(qn::eventd::Options opt = {}) {
    if (opt.storePath.empty()) opt.storePath = (dir_ / "store").string();
    server_ = std::make_unique<EventServer>(opt);
    std::string error;
    EXPECT_TRUE(server_->start(&error)) << error;
    return *server_;
  }
  // Passes the descriptor through, so it can wrap Connect in one expression. A failed connect (-1)
  // is not recorded and so is not closed later.
  int Keep(int fd) {
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }
  fs::path dir_;
  std::unique_ptr<EventServer> server_;
  std::vector<int> fds_;
};

TEST_F(EventServerTest, FramesAreKeptInArrivalOrderAcrossConnections) {
  auto& s = Start();
  int a = Keep(Connect(s.port()));
  ASSERT_GE(a, 0);
  Send(a, Frame("\x03one;END\n\x01") + Frame("\x03two;END\n\x01"));
  // Both frames must be in before the second connection sends; otherwise the two connections would
  // race and the expected order would not be fixed.
  ASSERT_TRUE(s.waitForFrames(2, 10s));
  int b = Keep(Connect(s.port()));
  Send(b, Frame("\x03three;END\n\x01"));
  ASSERT_TRUE(s.waitForFrames(3, 10s));
  // frames() gives the payloads as sent, with the \x03 marker and the \x01 delimiter, while
  // ReadStore gives the events with both removed.
  EXPECT_EQ(s.frames(),
            (std::vector<std::string>{"\x03one;END\n\x01", "\x03two;END\n\x01", "\x03three;END\n\x01"}));
  EXPECT_EQ(EventServer::ReadStore((dir_ / "store").string()),
            (std::vector<std::string>{"one;END\n", "two;END\n", "three;END\n"}));
  EXPECT_EQ(s.stats().connections, 2u);
}

// Each event of each frame (a packet holds several) is one line of the
// events file, in arrival order, and one entry of the queryable list.
TEST_F(EventServerTest, EventsAreListedAndWrittenOnePerLine) {
  qn::eventd::Options opt;
  opt.eventsPath = (dir_ / "events").string();
  auto& s = Start(opt);
  int a = Keep(Connect(s.port()));
  ASSERT_GE(a, 0);
  // Two events travel in the first frame and one in the second, hence 3 events but 2 frames in the
  // counts below.
  Send(a, Frame("\x03one;msg='a\tb';END\n\x01\x03two;END\n\x01") + Frame("\x03three;END\n\x01"));
  ASSERT_TRUE(s.waitForEvents(3, 10s));
  // The list keeps the raw tab and newline. In the file the tab is written as \t and the final
  // newline becomes the end of the line.
  EXPECT_EQ(s.events(), (std::vector<std::string>{"one;msg='a\tb';END\n", "two;END\n", "three;END\n"}));
  EXPECT_EQ(s.stats().events, 3u);
  EXPECT_EQ(s.stats().frames, 2u);
  std::ifstream in(dir_ / "events");
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "one;msg='a\\tb';END\ntwo;END\nthree;END\n");
}

TEST(EventServerLine, EscapesWhatWouldBreakALine) {
  // One trailing newline is dropped and other newlines are shown as \n, so "end\n\n" becomes
  // end\n. Backslashes are doubled to keep the escapes unambiguous, and UTF-8 bytes pass
  // unchanged. The entry with a zero byte needs its length of 8 spelled out, or the string would
  // end after "nul".
  const std::vector<std::pair<std::string, std::string>> cases{
      {"A;END\n", "A;END"},
      {"A;END", "A;END"},
      {"two\nlines\n", "two\\nlines"},
      {"end\n\n", "end\\n"},
      {"back\\slash", "back\\\\slash"},
      {std::string("nul\0cr\r\x7f", 8), "nul\\x00cr\\r\\x7f"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
      {"", ""},
  };
  for (const auto& [event, line] : cases) EXPECT_EQ(EventServer::EventLine(event), line) << event;
}

TEST_F(EventServerTest, EventsFileThatCannotBeOpenedFailsTheStart) {
  qn::eventd::Options opt;
  opt.storePath = (dir_ / "store").string();
  // The parent directory is not created, so opening the file fails whatever rights the test runs
  // with.
  opt.eventsPath = (dir_ / "missing" / "events").string();
  // Built directly because Start would report the expected failure as an error.
  EventServer s(opt);
  std::string error;
  EXPECT_FALSE(s.start(&error));
  EXPECT_NE(error.find("events file"), std::string::npos) << error;
}

TEST_F(EventServerTest, HeaderSplitAcrossWritesAndControlFramesDropped) {
  auto& s = Start();
  int fd = Keep(Connect(s.port()));
  std::string f = Frame("abcde");
  // Ten bytes cover the 8-byte tag and 2 bytes of the first header word, so the rest of the header
  // comes with the second write.
  Send(fd, f.substr(0, 10));
  Send(fd, f.substr(10));
  Send(fd, Frame("ctl", qn::eventd::kTagControl));
  Send(fd, Frame(""));
  Send(fd, Frame("z"));
  // The control frame is not among the three counted. Because "z" follows it on the same
  // connection, the arrival of "z" shows that the control frame has already been passed over, and
  // the empty payload still counts as a frame.
  ASSERT_TRUE(s.waitForFrames(3, 10s));
  EXPECT_EQ(s.frames(), (std::vector<std::string>{"abcde", "", "z"}));
}

// One malformed stream: name becomes part of the test name, and bytes are sent straight after a
// good frame.
struct BadStream {
  const char* name;
  std::string bytes;
};
// Found by GoogleTest when it prints the parameter; without it the struct would be shown as raw
// bytes, pointer value included.
void PrintTo(const BadStream& c, std::ostream* os) { *os << qn_test::caseName(c.name); }

class EventServerBadStream : public EventServerTest, public ::testing::WithParamInterface<BadStream> {};

TEST_P(EventServerBadStream, ClosesTheConnectionAndKeepsWhatCameBefore) {
  qn::eventd::Options opt;
  // Makes the 101-byte payload of the Oversize case the smallest one over the limit.
  opt.maxPayload = 100;
  auto& s = Start(opt);
  int fd = Keep(Connect(s.port()));
  Send(fd, Frame("good") + GetParam().bytes);
  std::string r = ReadSome(fd);
  // A close with input still unread can reach the client as a reset instead of an end of stream,
  // so both are accepted. Data or a timeout fails.
  EXPECT_TRUE(r.empty() || r.rfind("ERR:", 0) == 0) << r;
  EXPECT_EQ(s.frames(), (std::vector<std::string>{"good"}));
  EXPECT_EQ(s.stats().corrupt, 1u);
}

// The replaced tag is also 8 bytes long, so the rest of that frame keeps its normal layout and the
// tag's content alone is wrong.
INSTANTIATE_TEST_SUITE_P(Streams, EventServerBadStream,
                         ::testing::Values(BadStream{"BadTag", Frame("x", "<STOP>>>")},
                                           BadStream{"Oversize", Frame(std::string(101, 'x'))}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EventServerTest, ConfirmAnswersConnectedAndStallDelaysIt) {
  qn::eventd::Options opt;
  opt.confirm = true;
  auto& s = Start(opt);
  int a = Keep(Connect(s.port()));
  EXPECT_EQ(ReadSome(a), "CONNECTED");
  s.setMode(Mode::kStall);
  int b = Keep(Connect(s.port()));
  Send(b, Frame("held"));
  pollfd p{b, POLLIN, 0};
  // A zero timeout looks once without waiting: at this moment no reply has come.
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  EXPECT_TRUE(s.frames().empty());
  s.setMode(Mode::kAccept);
  // Leaving the stall releases both the delayed reply and the frame sent during it, so nothing
  // sent while stalled is lost.
  EXPECT_EQ(ReadSome(b), "CONNECTED");
  ASSERT_TRUE(s.waitForFrames(1, 10s));
  EXPECT_EQ(s.frames()[0], "held");
}

TEST_F(EventServerTest, RefuseClosesSendersAndAcceptListensOnTheSamePortAgain) {
  auto& s = Start();
  std::uint16_t port = s.port();
  int a = Keep(Connect(port));
  Send(a, Frame("before"));
  s.setMode(Mode::kRefuse);
  // Checked with no wait: the test relies on a frame sent before the switch having been kept by
  // the time setMode returns.
  EXPECT_EQ(s.frames(), (std::vector<std::string>{"before"}));
  EXPECT_EQ(ReadSome(a), "");
  EXPECT_EQ(Connect(port), -1);
  // Meaningful because Connect puts back the errno of the failed connect after closing its socket.
  EXPECT_EQ(errno, ECONNREFUSED);
  s.setMode(Mode::kAccept);
  // The server must take up its earlier port again, so that senders configured with it can
  // reconnect.
  EXPECT_EQ(s.port(), port);
  int b = Keep(Connect(port));
  ASSERT_GE(b, 0);
  Send(b, Frame("after"));
  // The count runs on across mode changes: "before" is the first frame and "after" the second.
  ASSERT_TRUE(s.waitForFrames(2, 10s));
}

TEST_F(EventServerTest, ShutdownAsksSendersToStopAndRefusesNewOnes) {
  auto& s = Start();
  int a = Keep(Connect(s.port()));
  s.setMode(Mode::kShutdown);
  EXPECT_EQ(ReadSome(a), "SHUTDOWN");
  EXPECT_EQ(Connect(s.port()), -1);
  // Unlike refusing, shutting down leaves the existing connection open, so a frame sent after the
  // request is still kept.
  Send(a, Frame("late"));
  ASSERT_TRUE(s.waitForFrames(1, 10s));
}

TEST_F(EventServerTest, VanishResetsConnections) {
  auto& s = Start();
  int a = Keep(Connect(s.port()));
  s.setMode(Mode::kVanish);
  // A reset, not the plain end of stream that kRefuse gives, is what tells the two modes apart for
  // a sender.
  EXPECT_EQ(ReadSome(a), "ERR:" + std::to_string(ECONNRESET));
  EXPECT_EQ(Connect(s.port()), -1);
  EXPECT_EQ(s.stats().open, 0u);
}

TEST_F(EventServerTest, CtsProbePortAcceptsAndCloses) {
  qn::eventd::Options opt;
  opt.ctsProbe = true;
  auto& s = Start(opt);
  ASSERT_NE(s.ctsPort(), 0);
  int p = Keep(Connect(s.ctsPort()));
  ASSERT_GE(p, 0);
  // The end of stream is read before the probe count is checked, so the connection has been dealt
  // with by then.
  EXPECT_EQ(ReadSome(p), "");
  EXPECT_EQ(s.stats().ctsProbes, 1u);
  s.setMode(Mode::kRefuse);
  // Refusing covers the probe port as well as the frame port.
  EXPECT_EQ(Connect(s.ctsPort()), -1);
}

TEST(EventServerSplit, SplitsAtDelimitersAndDropsTheMarker) {
  // The literals are split because a \x escape takes every hexadecimal digit after it: "\x03a" in
  // one piece would be the single character 0x3a.
  EXPECT_EQ(EventServer::SplitEvents("\x03"
                                     "a\x01\x03"
                                     "b\x01"),
            (std::vector<std::string>{"a", "b"}));
  // Text after the last delimiter still counts as an event, while empty input gives no events, not
  // one empty event.
  EXPECT_EQ(EventServer::SplitEvents("a\x01tail"), (std::vector<std::string>{"a", "tail"}));
  EXPECT_TRUE(EventServer::SplitEvents("").empty());
}

TEST_F(EventServerTest, ProgramServesAndObeysItsControlSocket) {
  fs::path port_file = dir_ / "port", control = dir_ / "ctl", store = dir_ / "events",
           out_file = dir_ / "out";
  fs::path lines = dir_ / "lines";
  std::vector<std::string> args{QN_EVENTD_BINARY, "--port-file",    port_file.string(),
                                "--control",      control.string(), "--store",
                                store.string(),   "--events",       lines.string()};
  std::vector<char*> argv;
  // The pointers lead into the strings of args, so args must not change until the program has been
  // spawned. The list ends with a null pointer, as posix_spawn requires.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Sends the program's standard output to a file, which is compared as a whole at the end.
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // Stopped by the test, or here when an assertion ends it early.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      // With WNOHANG, waitpid returns 0 only while the child is still running, so the kill reaches
      // a live child. A child that has already exited is collected by this same call.
      if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } reaper{pid};
  // The program starts asynchronously: look for its port file (bounded).
  std::uint16_t port = 0;
  for (int i = 0; i < 1000 && port == 0; ++i) {
    std::ifstream in(port_file);
    unsigned p = 0;
    // A missing or still empty file leaves port at 0 and the loop tries again, for about 10
    // seconds in all (1000 times 10 ms).
    if (in >> p) port = static_cast<std::uint16_t>(p);
    if (port == 0) ::usleep(10000);
  }
  ASSERT_NE(port, 0);
  // Runs the same binary as a control client through the shell and returns its exit status. The
  // unquoted path works because the temporary directory's name holds no blanks.
  auto ctl = [&](const std::string& c) {
    std::string run = std::string(QN_EVENTD_BINARY) + " ctl " + control.string() + " " + c + " > /dev/null";
    return WEXITSTATUS(std::system(run.c_str()));
  };
  int fd = Connect(port);
  ASSERT_GE(fd, 0);
  Send(fd, Frame("\x03hello\x01"));
  ::close(fd);
  EXPECT_EQ(ctl("refuse"), 0);
  EXPECT_EQ(Connect(port), -1);
  // An unknown command fails for the client but leaves the server running, as the successful stop
  // after it shows.
  EXPECT_EQ(ctl("bogus"), 1);
  EXPECT_EQ(ctl("stop"), 0);
  int status = -1;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The child has been collected, so its number may be given to another process; -1 keeps the
  // reaper away from it.
  reaper.pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(fs::exists(control));
  // The store, events and output files are read after the program has exited, when it can no
  // longer write to them.
  EXPECT_EQ(EventServer::ReadStore(store.string()), (std::vector<std::string>{"hello"}));
  std::ifstream line_in(lines);
  std::stringstream line_text;
  line_text << line_in.rdbuf();
  EXPECT_EQ(line_text.str(), "hello\n");
  std::ifstream out(out_file);
  std::stringstream ss;
  ss << out.rdbuf();
  EXPECT_EQ(ss.str(), "qn-eventd listening on 127.0.0.1 port " + std::to_string(port) + "\n");
}

}  // namespace

namespace {

TEST(EventServerProgram, TlsCertificateWithoutKeyIsAUsageError) {
  std::string run = std::string(QN_EVENTD_BINARY) + " --tls-cert /nonexistent.pem > /dev/null 2>&1";
  EXPECT_EQ(WEXITSTATUS(std::system(run.c_str())), 2);
  // Here both files are named, so the version alone has to cause the usage error.
  run = std::string(QN_EVENTD_BINARY) + " --tls-cert a --tls-key b --tls-max-version 1.1 > /dev/null 2>&1";
  EXPECT_EQ(WEXITSTATUS(std::system(run.c_str())), 2) << "TLS 1.1 is never offered";
}

}  // namespace

namespace {

using Lines = qn::testing::RecordedLines;

// One unfinished frame: how many of its bytes are sent, and the text the log line must contain.
struct HalfFrame {
  const char* name;
  std::size_t bytes;  // of a frame with a 100-byte payload
  const char* reason;
};
void PrintTo(const HalfFrame& c, std::ostream* os) { *os << qn_test::caseName(c.name); }

class EventServerHalfFrame : public EventServerTest, public ::testing::WithParamInterface<HalfFrame> {};

// A frame begun and never finished closes its connection at the deadline,
// logged; a sender beside it is served on.
TEST_P(EventServerHalfFrame, IsClosedAtTheDeadlineAndLogged) {
  // Lets the 10 second deadline pass by moving the clock instead of waiting.
  qn::ScopedVirtualClock vc;
  Lines lines;
  qn::eventd::Options opt;
  opt.log = lines.sink();
  auto& s = Start(opt);
  const int good = Keep(Connect(s.port()));
  Send(good, Frame("one"));
  // The good sender must be between frames before the clock moves, or the deadline could close it
  // too.
  ASSERT_TRUE(s.waitForFrames(1, 10s));
  const int half = Keep(Connect(s.port()));
  // 46 bytes are the 36-byte header and 10 payload bytes; 20 bytes end inside the header.
  Send(half, Frame(std::string(100, 'x')).substr(0, GetParam().bytes));
  bool closed = false;
  // The clock may move before the server has seen the half frame, and the deadline would then
  // start later. Advancing again on each step covers that, with at most 100 polls of 50 ms in real
  // time.
  for (int step = 0; step < 100 && !closed; ++step) {
    vc->advance(10s + 1ms);
    pollfd p{half, POLLIN, 0};
    closed = ::poll(&p, 1, 50) == 1;
  }
  ASSERT_TRUE(closed);
  const std::string line = lines.waitFor(GetParam().reason);
  EXPECT_NE(line.find("closed the connection from 127.0.0.1:"), std::string::npos) << line;
  EXPECT_EQ(s.stats().overdue, 1u);
  Send(good, Frame("two"));
  EXPECT_TRUE(s.waitForFrames(2, 10s));
  s.stop();  // before the virtual clock goes
}

INSTANTIATE_TEST_SUITE_P(
    Frames, EventServerHalfFrame,
    ::testing::Values(HalfFrame{"PartOfTheHeader", 20,
                                "no whole frame within 10000 ms (20 bytes of it received)"},
                      HalfFrame{"TenOfAHundredPayloadBytes", 46,
                                "no whole frame within 10000 ms (46 bytes of it received)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EventServerTest, AnEndInsideAFrameAndABadFrameAreLogged) {
  Lines lines;
  qn::eventd::Options opt;
  opt.log = lines.sink();
  opt.maxPayload = 100;
  auto& s = Start(opt);
  // Not handed to Keep, because the test closes it itself; a second close at tear-down could hit a
  // reused descriptor number.
  int fd = Connect(s.port());
  // Seven bytes do not even complete the 8-byte tag, yet they already count as a frame begun.
  Send(fd, Frame("abc").substr(0, 7));
  ::close(fd);
  EXPECT_NE(lines.waitFor("it ended inside a frame (7 bytes of it received)"), "");
  fd = Keep(Connect(s.port()));
  Send(fd, Frame(std::string(101, 'x')));
  EXPECT_NE(lines.waitFor("a frame announcing 101 bytes, more than 100"), "");
}

TEST_F(EventServerTest, SendersBeyondTheLimitAreClosedAtOnce) {
  Lines lines;
  qn::eventd::Options opt;
  opt.log = lines.sink();
  opt.maxConnections = 2;
  auto& s = Start(opt);
  Send(Keep(Connect(s.port())), Frame("a"));
  Send(Keep(Connect(s.port())), Frame("b"));
  // Both senders must be accepted before the third connects, so that the third is certain to be
  // the one over the limit.
  ASSERT_TRUE(s.waitForFrames(2, 10s));
  const int third = Keep(Connect(s.port()));
  EXPECT_EQ(ReadSome(third), "");
  EXPECT_NE(lines.waitFor("2 connections are open, at most 2"), "");
  EXPECT_EQ(s.stats().refused, 1u);
}

TEST_F(EventServerTest, OutOfDescriptorsShedsNewSendersAndRecovers) {
  Lines lines;
  qn::eventd::Options opt;
  opt.log = lines.sink();
  auto& s = Start(opt);
  const int served = Keep(Connect(s.port()));
  Send(served, Frame("first"));
  ASSERT_TRUE(s.waitForFrames(1, 10s));  // accepted before the descriptors run out
  std::vector<int> clients;
  // Created beforehand, because socket() needs a free descriptor while connect() on an existing
  // socket does not.
  for (int i = 0; i < 2; ++i) clients.push_back(Keep(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)));
  qn::testing::DescriptorExhaustion exhausted;
  ASSERT_TRUE(exhausted.ok());
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(s.port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes these connections in the listen queue, so they succeed before the server
  // has accepted them.
  for (int c : clients) EXPECT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  for (int c : clients) EXPECT_EQ(ReadSome(c), "");
  Send(served, Frame("still"));
  EXPECT_TRUE(s.waitForFrames(2, 10s)) << "what is held is still served";
  // Gives the descriptors back; the new connection below needs one on both sides.
  exhausted.end();
  EXPECT_NE(lines.waitFor("cannot accept connections (Too many open files)"), "");
  Send(Keep(Connect(s.port())), Frame("again"));
  EXPECT_TRUE(s.waitForFrames(3, 10s));
  EXPECT_NE(lines.waitFor("accepting connections again; 2 were closed meanwhile"), "");
  // Two senders were turned away but one line was logged: the shortage is reported once, with the
  // number closed added on recovery.
  EXPECT_EQ(lines.count("cannot accept connections"), 1u);
}

}  // namespace

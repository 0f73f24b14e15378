// The socket transport end to end: a delivery handle sends to the
// event-server stand-in on loopback.
#include "vek_socket_transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qn/eventd/event_server.h"
#include "socket_test_support.h"
#include "../../../util/tests/ed_test_clock.h"
#include "vek_api.h"
#include "vek_config_internal.h"
#include "vek_handle.h"
#include "qn_test/case_name.h"
#include "qn_test/case_print.h"

namespace {

namespace fs = std::filesystem;
using edtest::EdVirtualClock;
using qn::eventd::EventServer;
using qn::eventd::Mode;
using namespace std::chrono_literals;

// The running number is what lets the tests tell events apart, for example that 1, 3 and 4 reached
// the primary while 2 went to the secondary.
std::string Event(int i) { return "Cls;severity=WARNING;n=" + std::to_string(i); }
// What the server receives for Event(i), with marker and delimiter dropped.
std::string Arrived(int i) { return Event(i) + ";END\n"; }

// Oriented delivery keeps one connection open across puts, while connectionless delivery opens one
// for each event. Many expectations below depend on this, above all the connection counts and
// whether there is a connection to look at between puts.
enum class Conn { kOriented, kConnectionless };

void PrintTo(Conn c, std::ostream* os) {
  *os << (c == Conn::kOriented ? "ConnectionOriented" : "Connectionless");
}

// Keeps what one test uses and takes it down in a fixed order. The usual sequence is clock,
// servers, configuration lines, handle, since each step needs something from the one before or
// must already see the virtual clock.
class SocketTransportTest : public ::testing::Test {
 protected:
  // Handles are destroyed while their servers still run. The virtual clock is a member and goes
  // after both.
  void TearDown() override {
    for (VekHandle* h : handles_) vek_destroy_handle(h);
    servers_.clear();
  }

  // A virtual clock that outlives the handles (a buffering handle's sender
  // thread sleeps on it until the handle is destroyed in TearDown).
  EdVirtualClock& Clock(EdVirtualClock::Mode mode) {
    clock_ = std::make_unique<EdVirtualClock>(mode);
    return *clock_;
  }

  EventServer& Server(qn::eventd::Options opt = {}) {
    // Numbered like the servers themselves: the first one writes to store0, which a test reads
    // back by that name.
    opt.storePath = (root_.dir() / ("store" + std::to_string(servers_.size()))).string();
    servers_.push_back(std::make_unique<EventServer>(opt));
    std::string error;
    // A failed start is reported without ending the test, because an ASSERT cannot be used in a
    // function that returns a value.
    EXPECT_TRUE(servers_.back()->start(&error)) << error;
    return *servers_.back();
  }

  // A free loopback port with nobody listening.
  static uint16_t DeadPort() {
    EventServer s(qn::eventd::Options{});
    std::string error;
    s.start(&error);
    uint16_t p = s.port();
    s.stop();
    return p;
  }

  // Channel lines for targets on loopback ports, in priority order.
  static std::vector<std::string> Channels(const std::vector<uint16_t>& ports, Conn mode,
                                           std::vector<std::string> extra = {}) {
    // The first value of a key counts: the extra lines come first.
    std::vector<std::string> lines = extra;
    for (const char* l : {"BufferEvents=NO", "TransportList=s", "sType=SOCKET", "RetryInterval=3"})
      lines.push_back(l);
    // Channels are named by position, so ports 5001 and 5002 give ch0Port=5001, ch1Port=5002 and
    // sChannels=ch0,ch1. Tests rely on these names when they add a key such as ch0CTSPort.
    std::string names;
    for (size_t i = 0; i < ports.size(); ++i) {
      std::string ch = "ch" + std::to_string(i);
      names += (i ? "," : "") + ch;
      lines.push_back(ch + "ServerLocation=127.0.0.1");
      lines.push_back(ch + "Port=" + std::to_string(ports[i]));
    }
    lines.push_back("sChannels=" + names);
    // Connectionless is what a configuration without this key gets, so just the other mode needs a
    // line.
    if (mode == Conn::kOriented) lines.push_back("ConnectionMode=co");
    return lines;
  }

  // The file name is fixed, so a second handle in the same test would overwrite the configuration
  // of the first.
  VekHandle* Handle(const std::vector<std::string>& lines) {
    std::string conf = root_.Write("vek.conf", lines);
    VekHandle* h = vek_create_handle_c(conf.c_str(), nullptr, 0, 0, 2, VEK_DELIVERY_MODE_SEND);
    if (h) handles_.push_back(h);
    return h;
  }

  // Gives access to the transport's private state, or null when there is no handle or transport.
  // Callers that use the result directly have asserted on the handle before.
  static SocketLocal* Local(VekHandle* h) {
    return h && h->currentTransport ? static_cast<SocketLocal*>(h->currentTransport->info->localHandle)
                                    : nullptr;
  }

  // Without a buffer the result tells about delivery: the number of bytes sent, or -1. With a
  // buffer a positive result just means that the event was accepted.
  int Put(VekHandle* h, int i) { return vek_put_event(h, Event(i).c_str()); }

  // The server counts frames in its own time, so tests wait here before they compare. The
  // condition is "at least", so an unwanted extra frame has to be caught by comparing the events.
  static bool Frames(const EventServer& s, size_t n) {
    return edsock::WaitUntil([&] { return s.stats().frames >= n; });
  }

  static std::vector<std::string> Events(const EventServer& s) {
    std::vector<std::string> out;
    for (const auto& f : s.frames())
      for (auto& e : EventServer::SplitEvents(f)) out.push_back(e);
    return out;
  }

  // Waits until the server's signal (a reply or the end of the connection)
  // has reached the client's connection.
  static bool PeerSignalArrived(VekHandle* h) {
    SocketLocal* l = Local(h);
    // Needs a connection that is still open, so it is of use in connection-oriented mode; without
    // one it returns false at once.
    return l && l->ipch && edsock::WaitUntil([&] { return edsock::Readable(l->ipch->fd); });
  }

  // The first member is destroyed last, so the directory outlives the servers that store their
  // events in it.
  edsock::TempRoot root_;
  std::unique_ptr<EdVirtualClock> clock_;
  std::vector<std::unique_ptr<EventServer>> servers_;
  std::vector<VekHandle*> handles_;
};

class BothModes : public SocketTransportTest, public ::testing::WithParamInterface<Conn> {};

std::string ModeName(const ::testing::TestParamInfo<Conn>& info) {
  return info.param == Conn::kOriented ? "ConnectionOriented" : "Connectionless";
}

TEST_P(BothModes, EventsArriveOnceEachInOrder) {
  auto& s = Server();
  VekHandle* h = Handle(Channels({s.port()}, GetParam()));
  ASSERT_NE(h, nullptr);
  std::vector<std::string> want;
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(Put(h, i), static_cast<int>(Arrived(i).size()) + 2);  // marker and delimiter
    want.push_back(Arrived(i));
  }
  ASSERT_TRUE(Frames(s, 20));
  EXPECT_EQ(Events(s), want);
  // The store file is compared as well as the frames in memory, so the events must also have been
  // written out whole and in order.
  EXPECT_EQ(EventServer::ReadStore((root_.dir() / "store0").string()), want);
  // Connectionless delivery connects once per event.
  EXPECT_EQ(s.stats().connections, GetParam() == Conn::kOriented ? 1u : 20u);
  EXPECT_EQ(universal_vek_connection_status(h), 1);
}

// Event 1 goes to the primary, event 2 to the secondary while the primary refuses, and events 3
// and 4 to the primary again. The order of the ports is the order of priority.
TEST_P(BothModes, FailsOverToTheSecondaryAndBackToThePrimary) {
  Clock(EdVirtualClock::kAuto);
  auto& primary = Server();
  auto& secondary = Server();
  VekHandle* h = Handle(Channels({primary.port(), secondary.port()}, GetParam()));
  ASSERT_NE(h, nullptr);
  ASSERT_GT(Put(h, 1), 0);
  ASSERT_TRUE(Frames(primary, 1));

  primary.setMode(Mode::kRefuse);
  // With a kept connection the client learns of the outage through that connection. Without this
  // wait event 2 could be written before the end arrives and count as delivered although nobody
  // reads it. Connectionless mode has no open connection to wait on.
  if (GetParam() == Conn::kOriented) {
    ASSERT_TRUE(PeerSignalArrived(h));
  }
  ASSERT_GT(Put(h, 2), 0);
  ASSERT_TRUE(Frames(secondary, 1));
  if (GetParam() == Conn::kOriented) {
    EXPECT_EQ(Local(h)->current, 1);
  }

  primary.setMode(Mode::kAccept);
  // The very next put must return to the primary; it is enough that the primary accepts again, and
  // the secondary need not fail first.
  ASSERT_GT(Put(h, 3), 0);
  ASSERT_GT(Put(h, 4), 0);
  ASSERT_TRUE(Frames(primary, 3));
  EXPECT_EQ(Events(primary), (std::vector<std::string>{Arrived(1), Arrived(3), Arrived(4)}));
  EXPECT_EQ(Events(secondary), (std::vector<std::string>{Arrived(2)}));
  if (GetParam() == Conn::kOriented) {
    EXPECT_EQ(Local(h)->current, 0);
    // The server sees the closing a little later than the client does it, so the count of open
    // connections is waited for.
    EXPECT_TRUE(edsock::WaitUntil([&] { return secondary.stats().open == 0; }))
        << "the secondary connection is closed on the way back";
  }
}

struct Outage {
  const char* name;
  Mode mode;
};

void PrintTo(const Outage& o, std::ostream* os) { qn_test::printFields(os, "name", o.name, "mode", o.mode); }

class OutageTest : public SocketTransportTest,
                   public ::testing::WithParamInterface<std::tuple<Conn, Outage>> {};

// One event is delivered first, so in connection-oriented mode the outage hits a connection in use
// and not a first attempt.
TEST_P(OutageTest, EverySendFailsWhileTheServerIsAwayAndDeliveryResumesAfter) {
  // The virtual clock passes the retry intervals at once; three failing puts would otherwise wait
  // in real time.
  Clock(EdVirtualClock::kAuto);
  auto [conn, outage] = GetParam();
  auto& s = Server();
  VekHandle* h = Handle(Channels({s.port()}, conn));
  ASSERT_NE(h, nullptr);
  ASSERT_GT(Put(h, 0), 0);
  ASSERT_TRUE(Frames(s, 1));
  s.setMode(outage.mode);
  if (conn == Conn::kOriented) {
    ASSERT_TRUE(PeerSignalArrived(h));
  }
  // The flag is global to the process and may be left over from earlier work. Clearing it makes
  // the 1 found below a result of these three failures.
  __atomic_store_n(&VEKAD_no_connection, 0, __ATOMIC_RELAXED);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(Put(h, i), -1) << "event " << i;
  EXPECT_EQ(__atomic_load_n(&VEKAD_no_connection, __ATOMIC_RELAXED), 1);
  s.setMode(Mode::kAccept);
  ASSERT_GT(Put(h, 4), 0);
  ASSERT_TRUE(Frames(s, 2));
  // Events 1 to 3 are missing for good. Without a buffer a result of -1 leaves the event with the
  // caller, and the transport does not send it later.
  EXPECT_EQ(Events(s), (std::vector<std::string>{Arrived(0), Arrived(4)}));
}

// Two modes and two kinds of outage give four runs of each OutageTest, named CORefuse, COVanish,
// CLRefuse and CLVanish.
INSTANTIATE_TEST_SUITE_P(Outages, OutageTest,
                         ::testing::Combine(::testing::Values(Conn::kOriented, Conn::kConnectionless),
                                            ::testing::Values(Outage{"Refuse", Mode::kRefuse},
                                                              Outage{"Vanish", Mode::kVanish})),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) == Conn::kOriented ? "CO" : "CL") +
                                  std::get<1>(info.param).name;
                         });

// With the event buffer: events put while the server is away are kept in
// the buffer file and arrive once each, in order, when it is back.
TEST_P(OutageTest, BufferedEventsHeldDuringTheOutageArriveOnceInOrder) {
  Clock(EdVirtualClock::kAuto);
  auto [conn, outage] = GetParam();
  auto& s = Server();
  // The directory has to exist before the handle is created. The configuration names it as
  // /var/buf, which is looked up beneath the temporary root.
  fs::create_directories(root_.dir() / "var/buf");
  // BufferEvents=YES wins over the NO that Channels adds, because it stands earlier in the file.
  VekHandle* h = Handle(Channels({s.port()}, conn, {"BufferEvents=YES", "BufEvtPath=/var/buf/cache"}));
  ASSERT_NE(h, nullptr);
  ASSERT_NE(h->cacheController, nullptr);
  ASSERT_GT(Put(h, 0), 0);
  ASSERT_TRUE(Frames(s, 1));
  // Cleared before the outage begins: the buffer's sender works in its own thread and may fail at
  // once, and clearing later could wipe out its mark.
  __atomic_store_n(&VEKAD_no_connection, 0, __ATOMIC_RELAXED);
  s.setMode(outage.mode);
  std::vector<std::string> want{Arrived(0)};
  for (int i = 1; i <= 10; ++i) {
    EXPECT_GT(Put(h, i), 0) << "event " << i << " is taken into the buffer";
    want.push_back(Arrived(i));
  }
  // The sender has tried and failed while the server was away.
  ASSERT_TRUE(
      edsock::WaitUntil([&] { return __atomic_load_n(&VEKAD_no_connection, __ATOMIC_RELAXED) == 1; }));
  // Ten events are held at this point. The buffer is not empty and the server has still counted
  // just the frame of event 0.
  EXPECT_EQ(vek_cache_empty(h), 0);
  EXPECT_EQ(s.stats().frames, 1u);
  s.setMode(Mode::kAccept);
  // Arrival and removal are waited for separately, since an event can reach the server before the
  // buffer lets go of it. Comparing after the buffer is empty also catches an event sent twice.
  ASSERT_TRUE(edsock::WaitUntil([&] { return Events(s).size() >= want.size(); }));
  ASSERT_TRUE(edsock::WaitUntil([&] { return vek_cache_empty(h) == 1; }));
  EXPECT_EQ(Events(s), want);
}

INSTANTIATE_TEST_SUITE_P(Modes, BothModes, ::testing::Values(Conn::kOriented, Conn::kConnectionless),
                         ModeName);

TEST_F(SocketTransportTest, ShutdownReplyMovesToTheNextTarget) {
  Clock(EdVirtualClock::kAuto);
  auto& primary = Server();
  auto& secondary = Server();
  VekHandle* h = Handle(Channels({primary.port(), secondary.port()}, Conn::kOriented));
  ASSERT_NE(h, nullptr);
  ASSERT_GT(Put(h, 1), 0);
  ASSERT_TRUE(Frames(primary, 1));
  primary.setMode(Mode::kShutdown);
  // The put looks for a waiting shutdown before it sends, so the reply must already be in the
  // client's socket. Otherwise event 2 could still go to the primary.
  ASSERT_TRUE(PeerSignalArrived(h));
  ASSERT_GT(Put(h, 2), 0);
  ASSERT_TRUE(Frames(secondary, 1));
  EXPECT_EQ(Events(secondary), (std::vector<std::string>{Arrived(2)}));
  EXPECT_EQ(primary.stats().frames, 1u);
  EXPECT_EQ(Local(h)->current, 1);
}

// The counterpart to the shutdown test: the same kind of reply waits on the connection, but with
// RespectRTSS=NO the next event goes to the same server regardless.
TEST_F(SocketTransportTest, WithoutRespectRtssTheShutdownIsNotLookedFor) {
  auto& s = Server();
  VekHandle* h = Handle(Channels({s.port()}, Conn::kOriented, {"RespectRTSS=NO"}));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(Local(h)->respect_rtss, 0);
  ASSERT_GT(Put(h, 1), 0);
  ASSERT_TRUE(Frames(s, 1));
  // Sends the word alone and leaves the server accepting, so the second frame can still arrive
  // there.
  s.sendToAll("SHUTDOWN");
  ASSERT_TRUE(PeerSignalArrived(h));
  ASSERT_GT(Put(h, 2), 0);
  ASSERT_TRUE(Frames(s, 2));
}

TEST_F(SocketTransportTest, YesOrNoKeysTakeOnlyTheExactWords) {
  auto& s = Server();
  VekHandle* h =
      Handle(Channels({s.port()}, Conn::kConnectionless, {"RespectRTSS=Yes", "PORTMAPPER_REMEMBER_PORT=no"}));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(Local(h)->respect_rtss, 1);
  EXPECT_EQ(Local(h)->remember_port, 0);
}

struct CtsCase {
  const char* value;
  // In milliseconds. 0 waits without limit and -1 does not wait for a confirmation.
  int timeout;
};

void PrintTo(const CtsCase& c, std::ostream* os) {
  qn_test::printFields(os, "value", c.value, "timeout", c.timeout);
}

class TimeoutCtsTable : public SocketTransportTest, public ::testing::WithParamInterface<CtsCase> {};

TEST_P(TimeoutCtsTable, IsReadAsMilliseconds) {
  auto& s = Server();
  VekHandle* h =
      Handle(Channels({s.port()}, Conn::kConnectionless, {std::string("TimeoutCTS=") + GetParam().value}));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(Local(h)->timeout_cts, GetParam().timeout);
}

// "yes" and "YES" mean 7000 ms, but the mixed "Yes" is no known word and ends at -1 just like
// "soon". Numbers are taken as they are, so "0" stays 0 and does not turn into "no".
INSTANTIATE_TEST_SUITE_P(Values, TimeoutCtsTable,
                         ::testing::Values(CtsCase{"yes", 7000}, CtsCase{"YES", 7000}, CtsCase{"no", -1},
                                           CtsCase{"NO", -1}, CtsCase{"0", 0}, CtsCase{"2500", 2500},
                                           CtsCase{"Yes", -1}, CtsCase{"soon", -1}),
                         [](const ::testing::TestParamInfo<CtsCase>& i) {
                           return qn_test::caseName("value", i.param.value);
                         });

TEST_F(SocketTransportTest, TimeoutCtsYesGivesUpOnASilentServerAfterSevenSeconds) {
  auto& clock = Clock(EdVirtualClock::kAuto);
  // Ties waits in poll to the virtual clock, so the seven seconds pass without real waiting.
  edsock::VirtualPoll poll;
  auto& s = Server();
  VekHandle* h = Handle(Channels({s.port()}, Conn::kConnectionless, {"TimeoutCTS=yes"}));
  ASSERT_NE(h, nullptr);
  auto start = clock.elapsed();
  EXPECT_EQ(Put(h, 1), -1);
  auto waited = clock.elapsed() - start;
  EXPECT_GE(waited, 7000ms);
  // The margin allows for some steps beyond 7000 ms but not for a second full wait, which would
  // end near 14000 ms.
  EXPECT_LT(waited, 7700ms);
  EXPECT_EQ(s.stats().frames, 0u);
}

// The server does not confirm here either, yet the put succeeds: with "no" the client sends
// straight away.
TEST_F(SocketTransportTest, TimeoutCtsNoSendsWithoutConfirmation) {
  auto& s = Server();
  VekHandle* h = Handle(Channels({s.port()}, Conn::kConnectionless, {"TimeoutCTS=no"}));
  ASSERT_NE(h, nullptr);
  EXPECT_GT(Put(h, 1), 0);
  ASSERT_TRUE(Frames(s, 1));
}

TEST_F(SocketTransportTest, TimeoutCtsYesSendsOnceTheServerConfirms) {
  qn::eventd::Options opt;
  // Set before the start, so the very first connection already gets its confirmation.
  opt.confirm = true;
  auto& s = Server(opt);
  VekHandle* h = Handle(Channels({s.port()}, Conn::kConnectionless, {"TimeoutCTS=yes"}));
  ASSERT_NE(h, nullptr);
  EXPECT_GT(Put(h, 1), 0);
  ASSERT_TRUE(Frames(s, 1));
}

TEST_F(SocketTransportTest, TimeoutCtsZeroWaitsWithoutLimit) {
  auto& clock = Clock(EdVirtualClock::kAuto);
  edsock::VirtualPoll poll;
  auto& s = Server();
  VekHandle* h = Handle(Channels({s.port()}, Conn::kConnectionless, {"TimeoutCTS=0"}));
  ASSERT_NE(h, nullptr);
  // A put returns -1 or a positive count, so -2 can be told from both and means that it is still
  // running.
  std::atomic<int> result{-2};
  std::thread sender([&] { result = Put(h, 1); });
  // A virtual minute is far beyond the seven seconds of "yes", so a limit of that size would have
  // ended the put by now.
  EXPECT_TRUE(edsock::WaitUntil([&] { return clock.elapsed() > 60s; }));
  EXPECT_EQ(result.load(), -2) << "still waiting after a virtual minute";
  // Releases the waiting sender. Without the confirmation the join below would not return.
  s.setConfirm(true);
  sender.join();
  EXPECT_GT(result.load(), 0);
  ASSERT_TRUE(Frames(s, 1));
}

// Two puts must cause two probes, one before each connection. Then the probe port alone is made
// dead, and event 3 has to go to the backup although the server itself still listens.
TEST_F(SocketTransportTest, CtsProbePortMustAcceptBeforeEachConnection) {
  qn::eventd::Options opt;
  opt.ctsProbe = true;
  auto& s = Server(opt);
  auto& backup = Server();
  auto lines = Channels({s.port(), backup.port()}, Conn::kConnectionless,
                        {"ch0CTSPort=" + std::to_string(s.ctsPort())});
  VekHandle* h = Handle(lines);
  ASSERT_NE(h, nullptr);
  ASSERT_NE(Local(h)->targets[0]->cts_target, nullptr);
  ASSERT_GT(Put(h, 1), 0);
  ASSERT_GT(Put(h, 2), 0);
  ASSERT_TRUE(Frames(s, 2));
  EXPECT_TRUE(edsock::WaitUntil([&] { return s.stats().ctsProbes == 2; }));
  // A probe port that does not accept skips the target.
  Local(h)->targets[0]->cts_target->port = htons(DeadPort());
  ASSERT_GT(Put(h, 3), 0);
  ASSERT_TRUE(Frames(backup, 1));
  // Still the two connections of events 1 and 2: after the failed probe the event port was not
  // tried.
  EXPECT_EQ(s.stats().connections, 2u);
}

TEST_F(SocketTransportTest, DestroyEndsTheResendWaitWithinHalfASecond) {
  // Time moves just when the test advances it, so the moment at which the sender gives up can be
  // measured exactly.
  auto& clock = Clock(EdVirtualClock::kManual);
  // The 60 here comes before the 3 that Channels adds and therefore counts. It is long enough that
  // the end of the interval cannot be confused with the effect of the mark.
  VekHandle* h = Handle(Channels({DeadPort()}, Conn::kOriented, {"RetryInterval=60"}));
  ASSERT_NE(h, nullptr);
  std::atomic<bool> done{false};
  std::atomic<int> result{0};
  std::atomic<long long> finished_ns{0};
  std::thread sender([&] {
    result = Put(h, 1);
    // Taken by the sender and stored before done, so the value is there once the test sees done.
    finished_ns = clock.elapsed().count();
    done = true;
  });
  // A waiter on the clock means that the first attempt has failed and the sender is in its resend
  // wait. Advancing sooner would move time past it unnoticed.
  ASSERT_TRUE(edsock::WaitUntil([&] { return clock.waiters() > 0; }));
  // Longer than one step of the wait. That the put is still running afterwards shows that waking
  // up is not enough to end it without the mark.
  clock.advance(1200ms);
  ASSERT_TRUE(edsock::WaitUntil([&] { return clock.waiters() > 0; }));
  EXPECT_FALSE(done.load());
  vek_handle_set_destroying(h);
  auto marked = clock.elapsed();
  while (!done.load()) {
    // Bounds the loop in virtual time, so a wait that ignored the mark fails the test here.
    ASSERT_LT(clock.elapsed() - marked, 2s) << "the resend wait did not end";
    clock.advance(10ms);
    // The next step only once the sender has looked at the clock after
    // this one (or finished), so however slowly it is scheduled, no step
    // passes unseen and its end is read at the step it saw.
    const long sleeps = clock.sleeps();
    ASSERT_TRUE(edsock::WaitUntil([&] { return done.load() || clock.sleeps() >= sleeps + 2; }));
  }
  sender.join();
  // The wait goes in steps of at most 500 ms and looks at the mark after
  // each; one that ignored the mark would end only at the 60 s interval.
  EXPECT_LE(std::chrono::nanoseconds(finished_ns.load()) - marked, 510ms);
  EXPECT_EQ(result.load(), -1);
}

TEST_F(SocketTransportTest, ConnectionOrientedResendWaitsTheRetryInterval) {
  auto& clock = Clock(EdVirtualClock::kAuto);
  VekHandle* h = Handle(Channels({DeadPort()}, Conn::kOriented, {"RetryInterval=5"}));
  ASSERT_NE(h, nullptr);
  auto start = clock.elapsed();
  EXPECT_EQ(Put(h, 1), -1);
  // An exact comparison is possible because virtual time contains no running time. It shows one
  // wait of the full interval before the put gives up.
  EXPECT_EQ(clock.elapsed() - start, 5s);
  EXPECT_EQ(Local(h)->ipc_errno, EIPC_ERR_CONN_LOST) << "the refused connection";
}

// A configuration may leave no target at all. The handle is still created, and both the public
// call and the transport's own send have to refuse.
TEST_F(SocketTransportTest, NoTargetsRefusesEverySend) {
  VekHandle* h = Handle({"BufferEvents=NO", "TransportList=s", "sType=SOCKET", "UseDefaultLocation=NO"});
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(Local(h)->max_targets, 0);
  EXPECT_EQ(Put(h, 1), -1);
  TransportData d{};
  d.data = const_cast<char*>("x");
  d.length = 1;
  EXPECT_EQ(socket_sendOnTransport(h->currentTransport->info, &d), -1);
}

TEST_F(SocketTransportTest, TestModeWritesTheTextAndANewlineAndConnectsNothing) {
  auto& s = Server();
  VekHandle* h = Handle(Channels({s.port()}, Conn::kConnectionless));
  ASSERT_NE(h, nullptr);
  TransportInfo* info = h->currentTransport->info;
  h->testMode = 1;
  EXPECT_EQ(socket_openTransport(info), VEK_TS_ACTIVE);
  TransportData d{};
  d.data = const_cast<char*>("T;x=1");
  d.length = 5;
  EXPECT_EQ(socket_sendOnTransport(info, &d), -1) << "no test output stream";
  h->testStream = std::tmpfile();
  // Five characters and the newline give 6. The marker is written in front, as the text read back
  // shows, but is not counted.
  EXPECT_EQ(socket_sendOnTransport(info, &d), 6);
  std::rewind(h->testStream);
  char buf[32] = {};
  ASSERT_NE(std::fgets(buf, sizeof buf, h->testStream), nullptr);
  EXPECT_STREQ(buf, "\x03T;x=1\n");
  EXPECT_EQ(s.stats().connections, 0u);
  h->testMode = 0;
}

// A socket transport that belongs to no handle still sends: a send handle
// made from the process-wide configuration serves the call as the
// transport's own handle would, and is destroyed after it. That
// configuration buffers events, yet the temporary handle takes no buffer
// file, and vek_errno keeps what the application's last creation said.
TEST_F(SocketTransportTest, WithoutAClientHandleATemporaryHandleServesTheSend) {
  auto& s = Server();
  VekHandle* h = Handle(Channels({s.port()}, Conn::kConnectionless));
  ASSERT_NE(h, nullptr);
  // Drops the process-wide configuration left from before, so that the file given next is the one
  // that counts.
  vek_config_reset();
  ASSERT_EQ(
      vek_agent_init(root_.Write("global.conf", {"ServerLocation=127.0.0.1", "RetryInterval=3"}).c_str()), 0);
  // With the directory in place, a missing cache file at the end shows that none was made, and not
  // that it could not be created.
  fs::create_directories(root_.dir() / "etc/Sarvo/vek");
  Transport_t* t = h->currentTransport;
  // Opened while the handle is still attached, because a transport without a client handle cannot
  // be opened; the handle is taken away after that.
  ASSERT_EQ(socket_openTransport(t->info), VEK_TS_ACTIVE);
  t->handle = nullptr;
  // An arbitrary mark. Creating the temporary handle must not replace it.
  vek_errno = 4711;
  // The two counters together prove the life of the temporary handle: one more created but none
  // more alive means that it was destroyed again.
  long live = vek_handle_live_count(), created = vek_handle_created_count();
  TransportData d{};
  d.data = const_cast<char*>("T;x=1;END\n\x01");
  // Eleven characters and the terminating zero.
  d.length = 12;
  int rc = socket_sendOnTransport(t->info, &d);
  EXPECT_EQ(vek_handle_created_count(), created + 1);
  EXPECT_EQ(vek_handle_live_count(), live);
  // Put back so that the next send goes through the transport's own handle and TearDown finds the
  // pair as it was.
  t->handle = h;
  EXPECT_GT(rc, 0);
  EXPECT_EQ(socket_sendOnTransport(t->info, &d), rc) << "as the transport's own handle sends it";
  ASSERT_TRUE(Frames(s, 2));
  EXPECT_EQ(Events(s), (std::vector<std::string>{"T;x=1;END\n", "T;x=1;END\n"}));
  EXPECT_EQ(vek_errno, 4711);
  EXPECT_FALSE(fs::exists(root_.dir() / "etc/Sarvo/vek/cache"));
}

// Operations that return a state answer a missing record with VEK_TS_FAILED, the others with -1.
// The second half then runs the life of a transport that no handle owns.
TEST_F(SocketTransportTest, OperationsOnMissingRecordsFailCleanly) {
  EXPECT_EQ(socket_createTransport(nullptr), VEK_TS_FAILED);
  EXPECT_EQ(socket_initTransport(nullptr), VEK_TS_FAILED);
  EXPECT_EQ(socket_openTransport(nullptr), VEK_TS_FAILED);
  EXPECT_EQ(socket_closeTransport(nullptr), -1);
  EXPECT_EQ(socket_destroyTransport(nullptr), -1);
  EXPECT_EQ(socket_connectionStatus(nullptr), -1);
  EXPECT_EQ(socket_sendOnTransport(nullptr, nullptr), -1);
  Transport_t* t = newTransport();
  // Initialising needs the local handle, which creation makes.
  EXPECT_EQ(socket_initTransport(t->info), VEK_TS_FAILED) << "called before creation";
  EXPECT_EQ(socket_createTransport(t->info), VEK_TS_ACTIVE);
  // Creating again replaces the local handle.
  EXPECT_EQ(socket_createTransport(t->info), VEK_TS_ACTIVE);
  EXPECT_EQ(socket_setSSLCertValidator(t->info, nullptr), 0);
  EXPECT_EQ(socket_initTransport(t->info), VEK_TS_ACTIVE) << "no client handle: nothing configured";
  // Initialising without a client handle succeeds but configures no target, so there is nothing to
  // open.
  EXPECT_EQ(socket_openTransport(t->info), VEK_TS_FAILED);
  EXPECT_EQ(socket_destroyTransport(t->info), 0);
  // The pointer is cleared so that the destruction of the whole transport on the next line does
  // not release the local handle again.
  EXPECT_EQ(t->info->localHandle, nullptr);
  destroyTransport_t(t);
}

}  // namespace

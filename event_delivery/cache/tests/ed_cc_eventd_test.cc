// Store and forward end to end: a buffering handle with the socket
// transport against the event-server stand-in on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ed_cache_test_util.h"
#include "ed_test_clock.h"
#include "qn/eventd/event_server.h"
#include "vek_api.h"
#include "vek_config_internal.h"
#include "vek_socket_transport.h"

namespace {

using edtest::EdVirtualClock;
using qn::eventd::EventServer;
using qn::eventd::Mode;
namespace fs = std::filesystem;

// Sends events from a buffering handle over a real socket to an EventServer on loopback and checks
// what arrives. EventServerTest starts the server, writes a configuration with its port and
// destroys the handles left at the end; the server's mode makes an outage. A put goes into the
// buffer file, the handle's sender thread takes it from there, and frames() shows the result. Each
// test sets up its virtual clock before Create, since the sender waits on it, whereas WaitFor
// polls in real time and gives up after 60 seconds.
template <class Pred>
bool WaitFor(Pred pred) {
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

std::string Event(int i) { return "Cls;severity=WARNING;n=" + std::to_string(i); }
// What the server shows for Event(i): the client has added ;END and a newline, and the \x01 that
// ends an event in the buffer is not part of it.
std::string Arrived(int i) { return Event(i) + ";END\n"; }

class EventServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vek_config_reset();
    ASSERT_EQ(vek_agent_init(nullptr), 0);
    server_ = std::make_unique<EventServer>(qn::eventd::Options{});
    std::string error;
    ASSERT_TRUE(server_->start(&error)) << error;
  }
  // Handles go first, while the server and clock_ still exist for their sender threads.
  void TearDown() override {
    for (VekHandle* h : handles_) vek_destroy_handle(h);
    server_.reset();
    vek_config_reset();
  }
  VekHandle* Create(std::vector<std::string> extra = {}) {
    std::vector<std::string> lines = extra;  // the first value of a key counts
    for (std::string l : {"BufferEvents=YES", "BufEvtPath=/var/buf/cache", "TransportList=s", "sType=SOCKET",
                          "sChannels=ch", "chServerLocation=127.0.0.1", "RetryInterval=3"})
      lines.push_back(l);
    lines.push_back("chPort=" + std::to_string(server_->port()));
    fs::path p = root_.path() / "vek.conf";
    std::ofstream out(p);
    for (const auto& l : lines) out << l << "\n";
    out.close();
    VekHandle* h = vek_create_handle_c(p.c_str(), nullptr, 0, 0, 2, VEK_DELIVERY_MODE_SEND);
    if (h) handles_.push_back(h);
    return h;
  }
  // Taking h out of handles_ keeps TearDown from destroying it a second time.
  void Destroy(VekHandle* h) {
    handles_.erase(std::remove(handles_.begin(), handles_.end(), h), handles_.end());
    vek_destroy_handle(h);
  }
  std::vector<std::string> Events() {
    std::vector<std::string> out;
    for (const auto& f : server_->frames())
      for (auto& e : EventServer::SplitEvents(f)) out.push_back(e);
    return out;
  }

  // The clock outlives the handles: their sender threads wait on it until
  // TearDown destroys them.
  EdVirtualClock& Clock(EdVirtualClock::Mode mode) {
    clock_ = std::make_unique<EdVirtualClock>(mode);
    return *clock_;
  }

  edtest::TempRoot root_;
  std::unique_ptr<EdVirtualClock> clock_;
  std::unique_ptr<EventServer> server_;
  std::vector<VekHandle*> handles_;
};

TEST_F(EventServerTest, EventsBufferedBeforeARestartReachTheServerOnceInOrder) {
  Clock(EdVirtualClock::kAuto);
  server_->setMode(Mode::kRefuse);
  VekHandle* first = Create();
  ASSERT_NE(first, nullptr);
  for (int i = 1; i <= 5; i++) ASSERT_GT(vek_put_event(first, Event(i).c_str()), 0);
  ASSERT_TRUE(WaitFor([&] { return vek_flushing_cache(first) == 0; }));
  Destroy(first);  // the program ends while the server is away
  // More than the 54 header bytes: the file still holds events.
  EXPECT_GT(fs::file_size(root_.Real("/var/buf/cache")), 54u);

  server_->setMode(Mode::kAccept);
  VekHandle* second = Create();
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(WaitFor([&] { return Events().size() >= 5; }));
  // The first wait ends at five events; waiting for the empty buffer too gives a repeated event
  // time to arrive and spoil the comparison.
  ASSERT_TRUE(WaitFor([&] { return vek_cache_empty(second) == 1; }));
  EXPECT_EQ(Events(), (std::vector<std::string>{Arrived(1), Arrived(2), Arrived(3), Arrived(4), Arrived(5)}));
  ASSERT_TRUE(WaitFor([&] { return fs::file_size(root_.Real("/var/buf/cache")) == 0; }));
}

TEST_F(EventServerTest, DestroyDuringAnOutageEndsTheWaitsWithinHalfASecond) {
  EdVirtualClock& clock = Clock(EdVirtualClock::kManual);
  server_->setMode(Mode::kRefuse);
  VekHandle* h = Create({"RetryInterval=60", "sRetryInterval=120", "sRetryCount=5"});
  ASSERT_NE(h, nullptr);
  ASSERT_GT(vek_put_event(h, Event(1).c_str()), 0);
  // The sender takes the event (after an idle pause), its send fails and
  // it waits two minutes before the next attempt.
  __atomic_store_n(&VEKAD_no_connection, 0, __ATOMIC_RELAXED);
  // The flag was cleared first, so a 1 from here on comes from this failed send.
  clock.advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(WaitFor([&] { return __atomic_load_n(&VEKAD_no_connection, __ATOMIC_RELAXED) == 1; }));
  ASSERT_TRUE(WaitFor([&] { return clock.waiters() > 0; }));
  EXPECT_EQ(vek_cache_empty(h), 0);
  // From here on the destroyer thread destroys h, not TearDown.
  handles_.clear();
  std::promise<void> done;
  auto finished = done.get_future();
  std::thread destroyer([&] {
    vek_destroy_handle(h);
    done.set_value();
  });
  // Up to 50 steps of 10 ms virtual time, each with 5 ms of real time for the thread to finish,
  // tell a prompt end from one that sits out the 120-second wait.
  auto marked = clock.elapsed();
  bool in_time = finished.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready;
  while (!in_time && clock.elapsed() - marked < std::chrono::milliseconds(500)) {
    clock.advance(std::chrono::milliseconds(10));
    in_time = finished.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready;
  }
  // Even a late destroy must be brought to its end, or join would hang.
  while (finished.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
    clock.advance(std::chrono::seconds(1));
  destroyer.join();
  EXPECT_TRUE(in_time) << "destroy waited for a retry interval";
  EXPECT_TRUE(server_->frames().empty());
}

}  // namespace

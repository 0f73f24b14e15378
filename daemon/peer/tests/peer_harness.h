// Daemons' peer-group connections in one process on the in-process bus:
// each member is a GSGroup (controller, two dispatch threads, the
// HostMembership subscriber) and a provider. Fatal exits are recorded
// instead of ending the process.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "morvane/peer/GSGroup.h"
#include "morvane/peer/PeerFatal.h"
#include "morvane/shell/Threads.h"
#include "moxa_gscl/GSLocalBus.h"
#include "qn/clock.h"

namespace peertest {

// Wakes waiters whenever anything was recorded.
struct Signal {
  std::mutex m;
  std::condition_variable cv;
  std::uint64_t generation = 0;
  void notify() {
    std::lock_guard<std::mutex> lk(m);
    ++generation;
    cv.notify_all();
  }
  // Waits until pred() holds; a real-time safety bound only. `nudge`, when
  // given, runs whenever nothing changed for a while (a virtual clock
  // advance for retries that wait on time).
  bool waitFor(const std::function<bool()>& pred, const std::function<void()>& nudge = nullptr) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::unique_lock<std::mutex> lk(m);
    for (;;) {
      const std::uint64_t seen = generation;
      lk.unlock();
      if (pred()) return true;
      lk.lock();
      if (generation != seen) continue;
      if (std::chrono::steady_clock::now() >= end) return false;
      if (nudge) {
        lk.unlock();
        nudge();
        lk.lock();
      }
      // Not every change notifies (a provider's counts): look again soon.
      cv.wait_for(lk, std::chrono::milliseconds(2));
    }
  }
};

// The fatal exits of all members.
struct Exits {
  static Exits& get() {
    static Exits e;
    return e;
  }
  std::mutex m;
  std::vector<int> codes;  // 255 for an exit without restart
  Signal* signal = nullptr;
  static void fatal(int code, unsigned, const char*, const char*) { get().add(code); }
  static void noRestart(unsigned, const char*, const char*) { get().add(255); }
  void add(int code) {
    Signal* s = nullptr;
    {
      std::lock_guard<std::mutex> lk(m);
      codes.push_back(code);
      s = signal;
    }
    if (s != nullptr) s->notify();
  }
  bool has(int code) {
    std::lock_guard<std::mutex> lk(m);
    for (int c : codes)
      if (c == code) return true;
    return false;
  }
  std::vector<int> all() {
    std::lock_guard<std::mutex> lk(m);
    return codes;
  }
  void clear() {
    std::lock_guard<std::mutex> lk(m);
    codes.clear();
  }
};

// Installs the recording exits (and the virtual clock, first, so that it
// outlives every thread a test starts).
class PeerFixture : public ::testing::Test {
 protected:
  PeerFixture() {
    // As on corosync: the dispatch threads make the buses' deliveries.
    hub_.setPolled(true);
    Exits::get().clear();
    Exits::get().signal = &signal_;
    setPeerFatalExit(&Exits::fatal);
    setPeerExitNoRestart(&Exits::noRestart);
    setThreadFatalExit(&Exits::fatal);
  }
  ~PeerFixture() override {
    setPeerFatalExit(nullptr);
    setPeerExitNoRestart(nullptr);
    setThreadFatalExit(nullptr);
    Exits::get().signal = nullptr;
  }
  GroupConfig config(std::uint32_t node) {
    GroupConfig c;
    c.nodeNumber = node;
    c.busFactory = hub_.factory(node, 1000 + node);
    c.deactivate = [](const std::string&, const std::string&) { return 0; };
    return c;
  }
  // Moves virtual time by `s` once some thread waits on the clock.
  void advance(std::chrono::seconds s) {
    if (clock_->waiters() > 0) clock_->advance(s);
  }

  qn::ScopedVirtualClock clock_;
  moxa_gscl::GSLocalHub hub_;
  Signal signal_;
};

}  // namespace peertest

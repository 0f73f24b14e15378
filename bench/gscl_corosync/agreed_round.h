// The bare agreed round on corosync, the floor the protocols of group
// services (and of the peer group above them) are measured against: one
// multicast until its own delivery, which comes only once corosync has
// ordered it for the whole group. Shared by the benchmarks that compare
// with it in the same run.
//
// Thread safety: RoundMember's counts are guarded by its mutex; the bus
// calls it from its dispatch thread. Latencies belongs to one benchmark
// thread.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "moxa_gscl/GSBus.h"
#include "qn/clock.h"
#include "qn/mutex.h"

namespace bench_round {

// Times of the rounds of a run, in microseconds: median and p99 become
// counters, and, given a floor, both as a ratio to it (x_floor).
class Latencies {
 public:
  void start() { t0_ = qn::clock().now(); }
  // `per`: the things one sample stood for (its time is shared out).
  void stop(double per = 1) {
    us_.push_back(std::chrono::duration<double, std::micro>(qn::clock().now() - t0_).count() / per);
  }
  void add(double us) { us_.push_back(us); }
  double median() {
    if (us_.empty()) return 0;
    std::sort(us_.begin(), us_.end());
    return us_[us_.size() / 2];
  }
  // Returns the median.
  double report(benchmark::State& state, double floorUs = 0) {
    if (us_.empty()) return 0;
    std::sort(us_.begin(), us_.end());
    const double median = us_[us_.size() / 2];
    const double p99 = us_[us_.size() * 99 / 100];
    state.counters["median_us"] = median;
    state.counters["p99_us"] = p99;
    if (floorUs > 0) {
      state.counters["x_floor"] = median / floorUs;
      state.counters["x_floor_p99"] = p99 / floorUs;
    }
    return median;
  }

 private:
  qn::MonoTime t0_;
  std::vector<double> us_;
};

// A member of the round group: counts its own messages as they come back
// in the group's order, and the group's size. A derived member may take
// some messages (by their first byte) itself.
class RoundMember : public moxa_gscl::GSBusListener {
 public:
  void busDeliver(const moxa_gscl::GSBusAddress& from, const void* data, std::size_t length) override {
    const unsigned char first = length ? *static_cast<const unsigned char*>(data) : 0;
    if (take(first)) return;
    if (!(from == self)) return;
    qn::MutexLock l(mu);
    ++ownDelivered;
    cv.notify_all();
  }
  void busConfiguration(const std::vector<moxa_gscl::GSBusAddress>& now,
                        const std::vector<moxa_gscl::GSBusAddress>&,
                        const std::vector<moxa_gscl::GSBusLeaver>&) override {
    qn::MutexLock l(mu);
    size = static_cast<int>(now.size());
    cv.notify_all();
  }

  moxa_gscl::GSBusAddress self;
  qn::Mutex mu;
  std::condition_variable cv;
  long ownDelivered QN_GUARDED_BY(mu) = 0;
  int size QN_GUARDED_BY(mu) = 0;

 protected:
  // True when the message was this member's to handle (on the dispatch
  // thread, no lock held).
  virtual bool take(unsigned char /*first*/) { return false; }
};

// One bare round of `msg`; its time in microseconds.
inline double oneRound(moxa_gscl::GSBus& bus, RoundMember& member, const std::vector<unsigned char>& msg) {
  const qn::MonoTime t0 = qn::clock().now();
  long before;
  {
    qn::MutexLock l(member.mu);
    before = member.ownDelivered;
  }
  while (bus.multicast(msg.data(), msg.size()) == moxa_gscl::GS_BUS_AGAIN) {
  }
  qn::MutexLock l(member.mu);
  l.wait(member.cv, [&]() QN_NO_THREAD_SAFETY_ANALYSIS { return member.ownDelivered > before; });
  return std::chrono::duration<double, std::micro>(qn::clock().now() - t0).count();
}

// Runs one bare round of `length` bytes per iteration; returns the median.
inline double runAgreedRounds(benchmark::State& state, moxa_gscl::GSBus& bus, RoundMember& member,
                              std::size_t length, double floorUs = 0) {
  const std::vector<unsigned char> msg(length, 0x5a);
  Latencies lat;
  for (auto _ : state) lat.add(oneRound(bus, member, msg));
  state.SetItemsProcessed(state.iterations());
  return lat.report(state, floorUs);
}

// In another member's process, once it is a member: tells the benchmark so
// and returns when the benchmark closes this process's input.
inline void sayJoinedAndStay() {
  std::printf("joined\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
}

}  // namespace bench_round

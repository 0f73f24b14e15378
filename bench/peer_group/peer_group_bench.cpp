// Peer messages of the recovery daemons: segmenting and reassembling a
// message at the group's segment size, and a stream of hostile segments
// (first segments announcing large totals, repeats, overruns) fed to fresh
// messages, whose memory must stay flat.
//
// With a private corosync (QN_BENCH_COROSYNC, needs root for its
// namespace): the daemon's own peer-group path among three members in three
// processes (this one and this program re-run with "--member N"), each a
// GSGroup, a ZENORProvider and a ZENORPeer over a core that approves every
// configuration it is given. Measured from this process, each as a ratio
// to the bare agreed round of the same corosync in the same run (x_floor):
// 10 KB messages (ZENORPeer::sendMsg, cut into the group's segments, one
// phase a segment, every member approving), and a two-phase protocol (a
// time stamp, one segment, approved in phase 1). The floor is taken
// between the protocols (a bare round after each, outside the timing), so
// that a load that comes and goes moves both alike; cpu_us and switches
// are this process's (all threads) per protocol, floor_* per bare round.
// QN_PEER_BENCH_CONNECTION=plain puts every member on a bare controller
// with one dispatch thread and no "HostMembership" subscriber instead of
// GSGroup, to tell the daemon's connection apart from what runs above it.
//
// Runs (RelWithDebInfo, taskset -c 4-5, so corosync and the three members
// share two cores; --benchmark_min_time=2 or 3; load average 7 to 27 on 8
// cores, other developers building), the build before and after the
// dispatch threads took the buses' deliveries themselves, alternating:
//   PeerTwoPhase       3.00 to 3.97 x the interleaved floor (19 runs,
//                      median 3.56) -> 1.99 to 2.62 x (12 runs, median
//                      2.35; builds on the way, without the timer change,
//                      2.3 to 3.2 at load 12 to 20); 15 to 19.7 -> 12.4 to
//                      15.6 switches and about 20 % less CPU in this
//                      process per protocol; proposal to phase 1 1.0 to
//                      1.5 floors -> 0.4 to 1.0.
//                      A protocol is two agreed rounds (the proposal, then
//                      the members' votes, all three sent at once), and
//                      the end follows from the votes with no further
//                      message: the floor of the protocol is 2 x.
//                      Since another dispatch thread takes over the
//                      waiting for every call-back (the running
//                      provider's bus is read meanwhile; one wake-up a
//                      call-back): 2.34 to 3.24 x (6 runs, median 2.7,
//                      12.3 to 15.8 switches) against 2.02 and 2.03 x
//                      for the build before, at load 3 to 6.
//   PeerMessage10K/1   12.2 and 13.8 x -> 9.2 and 9.2 x (6 phases);
//                      58 -> 45 and 48 switches a message
//   PeerMessage10K/8   13.3 and 14.4 x -> 6.4 and 6.9 x
//   AgreedRound/64     median 270 to 480 us; the interleaved floor (after
//                      a protocol) 450 to 1130 us
//   HostileSegments    21 to 23 M refused segments/s; peak RSS the same
//                      before and after the stream (growth 0)
// Before that change, perf over the group: 54 % of the samples in
// corosync, 42 % in the kernel and libc of the members' processes (unix
// socket writes, poll, futex wake-ups), about 1 % in this program's own
// code. strace -c -f of a member that only votes, per protocol: 7.3 futex,
// 10.9 poll, 5.0 recvfrom, 1 sendto (its vote) before; 5.9 futex, 10.5
// poll, 5.0 recvfrom, 1 sendto after (the bare round's share included).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "morvane/peer/Message.h"

#ifdef QN_BENCH_COROSYNC
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "morvane/peer/GSGroup.h"
#include "morvane/peer/PeerFatal.h"
#include "morvane/peer/PeerPayloads.h"
#include "agreed_round.h"
#include "morvane/peer/ZENORPeer.h"
#include "moxa_gscl/GSCorosyncBus.h"
#include "qn/clock.h"
#include "qn/mutex.h"
#include "qn_cluster/PrivateCorosync.h"
#endif

namespace {

std::vector<std::vector<std::uint8_t>> cut(std::size_t payload, int maxSegment) {
  std::vector<std::uint8_t> data(payload, 0x5a);
  Message out(std::make_unique<MsgHdr>(SENDCONFIG_MSGID, 1, 2, false, 0x03020203, 0x03010000),
              std::move(data), maxSegment);
  std::vector<std::vector<std::uint8_t>> segs;
  for (;;) {
    std::vector<std::uint8_t> s;
    const int more = out.sendData(&s);
    if (s.empty()) break;
    segs.push_back(std::move(s));
    if (more == 0) break;
  }
  return segs;
}

void BM_SegmentAndReassemble(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    auto segs = cut(size, 2048);
    Message in;
    for (auto& s : segs) in.peerMsg(s.data(), s.size());
    benchmark::DoNotOptimize(in.getLen());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
  state.SetLabel("2048-byte segments");
}
BENCHMARK(BM_SegmentAndReassemble)->Arg(10 * 1024)->Arg(1024 * 1024);

long maxRssKb() {
  struct rusage u {};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

#ifdef QN_BENCH_COROSYNC
constexpr int kMembers = 3;
constexpr char kRoundGroup[] = "bench.peer.round";

using bench_round::Latencies;
using bench_round::RoundMember;

// What the protocol needs of a daemon, at its least: one configuration
// version everywhere (so joins transfer nothing), a configuration that
// every member approves, and nothing queued on timers.
class BenchCore : public PeerCore {
 public:
  explicit BenchCore(std::uint32_t node) : node_(node) {}
  std::uint32_t myNodeNum() override { return node_; }
  std::uint32_t installedVersion() override { return 0x03020203; }
  std::uint32_t activeVersion() override { return 0x03020203; }
  bool getCVN(std::uint64_t* cvn) override {
    *cvn = 7;
    return true;
  }
  std::uint64_t ourCVN() override { return cvn_.load(); }
  void setOurCVN(std::uint64_t cvn) override { cvn_.store(cvn); }
  bool isJoined() override { return joined_.load(); }
  void setJoined(bool v) override { joined_.store(v); }
  bool isMaster() override { return master_.load(); }
  void setMaster(bool v) override { master_.store(v); }
  std::uint32_t masterNodeNum() override { return masterNode_.load(); }
  void setMasterNode(std::uint32_t n) override { masterNode_.store(n); }
  bool isInConfig() override { return inConfig_.load(); }
  void setInConfig(bool v) override { inConfig_.store(v); }
  int applyUpd(std::uint32_t, const std::vector<std::uint8_t>& data, int vote, bool) override {
    if (vote == VOTE_NULL) appliedBytes.fetch_add(data.size());
    return VOTE_APPROVE;
  }
  bool getConfig(std::vector<std::uint8_t>* config) override {
    config->assign(64, 0xc0);
    return true;
  }
  bool applyRequest(const RequestPayload&, bool) override { return true; }
  int quorumCt() override { return 2; }
  bool inSession() override { return true; }
  bool isUnsuitableAsMaster() override { return false; }
  void setActiveVersion(std::uint32_t) override {}
  void setDisconnect() override {}
  void setInConfigQuorum(bool) override {}
  void setItsTime(const std::string&) override {}
  void setMixedEndianness() override {}
  void postStatus() override {}
  void setClusterQuorumBit(bool) override {}
  void membershipChanged(bool, bool) override {}
  void createCmdThread() override {}
  void initRccp() override {}
  void setProvider(std::uint32_t, bool) override {}
  void setJoining(bool) override {}
  void setLeaveCode(std::uint32_t, std::uint32_t, std::uint32_t) override {}
  void setSynchError(std::uint32_t, bool) override {}
  void setNodeIVN(std::uint32_t, std::uint32_t) override {}
  void queueJoin(int) override {}
  void queueLeave(std::uint32_t, int) override {}
  void queueSendAllRequests() override {}
  void logTemplate(int, std::uint32_t, std::uint32_t) override {}

  std::atomic<std::size_t> appliedBytes{0};

 private:
  const std::uint32_t node_;
  std::atomic<std::uint64_t> cvn_{0};
  std::atomic<bool> joined_{false}, master_{false}, inConfig_{false};
  std::atomic<std::uint32_t> masterNode_{0};
};

// Passes every callback to the protocol and counts the ends of this
// node's own message protocols (and wakes whoever waits on a join).
class Watch : public PeerCallbacks {
 public:
  explicit Watch(ZENORPeer* peer) : peer_(peer) {}
  void JoinCallback(std::unique_ptr<Proposal> p, int protocol) override {
    peer_->JoinCallback(std::move(p), protocol);
    wake();
  }
  void LeaveCallback(std::unique_ptr<Proposal> p, int protocol) override {
    peer_->LeaveCallback(std::move(p), protocol);
  }
  void MsgCallback(std::unique_ptr<Proposal> p, int protocol) override {
    GroupProvider* g = peer_->provider();
    const int vote = g->getVote();
    const bool own = g->getSenderID() == g->getMyId();
    const std::uint32_t phase = g->getPhase();
    const qn::MonoTime at = qn::clock().now();
    peer_->MsgCallback(std::move(p), protocol);
    if (!own) return;
    qn::MutexLock l(mu);
    if (vote != VOTE_APPROVE && vote != VOTE_REJECT) {
      if (phase == 1) firstPhaseAt = at;
      return;
    }
    ++(vote == VOTE_APPROVE ? approved : rejected);
    lastPhase = phase;
    endAt = at;
    cv.notify_all();
  }
  void StateCallback(std::unique_ptr<Proposal> p, int protocol) override {
    peer_->StateCallback(std::move(p), protocol);
  }
  void ErrorCallback(std::unique_ptr<Proposal> p, bool error, int protocol) override {
    peer_->ErrorCallback(std::move(p), error, protocol);
    wake();
  }
  void ExpelCallback(std::unique_ptr<Proposal> p, int protocol) override {
    peer_->ExpelCallback(std::move(p), protocol);
  }
  void wake() {
    qn::MutexLock l(mu);
    cv.notify_all();
  }

  qn::Mutex mu;
  std::condition_variable cv;
  long approved QN_GUARDED_BY(mu) = 0;
  long rejected QN_GUARDED_BY(mu) = 0;
  std::uint32_t lastPhase QN_GUARDED_BY(mu) = 0;
  // When the last own protocol's first phase and its end reached this
  // node's callbacks.
  qn::MonoTime firstPhaseAt QN_GUARDED_BY(mu){};
  qn::MonoTime endAt QN_GUARDED_BY(mu){};

 private:
  ZENORPeer* peer_;
};

// For telling the daemon's connection apart from what runs above it: a
// bare controller with one dispatch thread and no "HostMembership"
// subscriber, chosen for every member by QN_PEER_BENCH_CONNECTION=plain.
class PlainConnection {
 public:
  explicit PlainConnection(std::uint32_t node) {
    moxa_gscl_V1::GSControllerConfig c;
    c.nodeNumber = node;
    c.busFactory = moxa_gscl::GSCorosyncBus::factory();
    ok = controller.initialise(c) == moxa_gscl_V1::HA_GS_OK;
    if (ok)
      dispatcher = std::thread([this] {
        while (controller.dispatch(1) == moxa_gscl_V1::HA_GS_OK) {
        }
      });
  }
  ~PlainConnection() { quit(); }
  void quit() {
    controller.quit();
    if (dispatcher.joinable()) dispatcher.join();
  }
  moxa_gscl_V1::GSController controller;
  std::thread dispatcher;
  bool ok = false;
};

bool plainConnection() {
  const char* v = std::getenv("QN_PEER_BENCH_CONNECTION");
  return v != nullptr && std::string(v) == "plain";
}

// One daemon's peer group, wired as the daemon wires it (PeerInstall),
// with the bench's core in place of the daemon's.
struct Daemon {
  explicit Daemon(std::uint32_t node) : core(node), peer(&core), watch(&peer) {
    moxa_gscl_V1::GSController* controller = nullptr;
    if (plainConnection()) {
      plain = std::make_unique<PlainConnection>(node);
      controller = &plain->controller;
    } else {
      group = std::make_unique<GSGroup>(config(node));
      gpGroup = group.get();
      controller = &group->controller();
    }
    Attr a;
    a.instanceNumber = node;
    a.providerId = node;
    provider = std::make_unique<ZENORProvider>(controller, a, &watch);
    peer.setProvider(provider.get());
  }
  ~Daemon() {
    provider->goodbyeGroup();
    if (group != nullptr) group->Quit();
    if (plain != nullptr) plain->quit();
    provider.reset();
    gpGroup = nullptr;
  }
  static GroupConfig config(std::uint32_t node) {
    GroupConfig c;
    c.nodeNumber = node;
    c.busFactory = moxa_gscl::GSCorosyncBus::factory();
    c.deactivate = [](const std::string&, const std::string&) { return 0; };
    return c;
  }
  // Joins and waits (bounded) until this daemon counts `members`.
  bool join(int members) {
    peer.Join();
    const qn::MonoTime end = qn::clock().now() + std::chrono::seconds(60);
    qn::MutexLock l(watch.mu);
    // The provider's counts do not wake the watch: look again now and then.
    while (!(core.isJoined() && provider->getMemberCt() >= members && provider->inProgress() == 0)) {
      if (qn::clock().now() >= end) return false;
      l.waitUntil(watch.cv, std::min(end, qn::clock().now() + std::chrono::milliseconds(20)));
    }
    return true;
  }

  BenchCore core;
  ZENORPeer peer;
  Watch watch;
  std::unique_ptr<GSGroup> group;
  std::unique_ptr<PlainConnection> plain;
  std::unique_ptr<ZENORProvider> provider;
};

// A fatal exit of the peer group ends the bench's process with its code,
// said on standard error, rather than in the daemon's exit path.
void benchFatal(int code, unsigned line, const char* file, const char* msg) {
  std::fprintf(stderr, "peer group fatal %d at %s:%u: %s\n", code, file, line, msg);
  std::_Exit(100 + code);
}
void benchNoRestart(unsigned line, const char* file, const char* msg) { benchFatal(155, line, file, msg); }

// A process of the group: a member of the bare rounds and a daemon.
struct GroupMember {
  moxa_gscl::GSCorosyncBus bus;
  RoundMember round;
  std::thread roundDispatch;
  std::unique_ptr<Daemon> daemon;
  bool ok = false;

  // Joins the round group, then the peer group as the `position`-th member.
  GroupMember(std::uint32_t node, int position) {
    setPeerFatalExit(&benchFatal);
    setPeerExitNoRestart(&benchNoRestart);
    if (bus.join(kRoundGroup, &round) != moxa_gscl::GS_BUS_OK) return;
    round.self = bus.self();
    roundDispatch = std::thread([this] { bus.dispatch(); });
    daemon = std::make_unique<Daemon>(node);
    ok = daemon->join(position);
  }
  ~GroupMember() {
    daemon.reset();
    bus.quit();
    if (roundDispatch.joinable()) roundDispatch.join();
  }
};

struct GroupSetup {
  qn_cluster::PrivateCorosync corosync{"bpeer"};
  std::vector<qn_cluster::ChildProcess> others;
  std::unique_ptr<GroupMember> self;
  std::string error;
  bool ok = false;

  GroupSetup() {
    char exe[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0 || !corosync.start(&error)) return;
    exe[n] = '\0';
    // One at a time, so that no join collides with another.
    for (int node = 2; node <= kMembers; ++node) {
      qn_cluster::ChildProcess p;
      qn_cluster::SpawnOptions o;
      o.argv = {exe, "--member", std::to_string(node), std::to_string(node - 1)};
      std::string line;
      if (!corosync.spawn(o, &p, &error)) return;
      if (!p.readLine(&line, std::chrono::seconds(90)) || line != "joined") {
        error = "member " + std::to_string(node) + " did not join: " + line;
        return;
      }
      others.push_back(std::move(p));
    }
    if (!corosync.enterNamespace(&error)) return;
    self = std::make_unique<GroupMember>(1, kMembers);
    if (!self->ok) {
      error = "this process did not join";
      return;
    }
    qn::MutexLock l(self->round.mu);
    ok = l.waitUntil(self->round.cv, qn::clock().now() + std::chrono::seconds(30),
                     [this]() QN_NO_THREAD_SAFETY_ANALYSIS { return self->round.size == kMembers; });
    if (!ok) error = "the round group did not reach three members";
  }
  ~GroupSetup() {
    self.reset();
    for (auto& p : others) p.closeInput();
    for (auto& p : others) {
      std::string out;
      p.waitEnd(&out, std::chrono::seconds(30));
    }
    corosync.leaveNamespace();
  }
};

std::unique_ptr<GroupSetup> gGroup;
// Median of the 64-byte bare round, the floor everything is compared with.
double gFloorUs = 0;

GroupSetup* group(benchmark::State& state) {
  if (gGroup == nullptr) gGroup = std::make_unique<GroupSetup>();
  if (!gGroup->ok) {
    state.SkipWithError(("no peer group on a private corosync: " + gGroup->error).c_str());
    return nullptr;
  }
  return gGroup.get();
}

void BM_AgreedRound(benchmark::State& state) {
  GroupSetup* g = group(state);
  if (g == nullptr) return;
  const double median = bench_round::runAgreedRounds(state, g->self->bus, g->self->round,
                                                     static_cast<std::size_t>(state.range(0)),
                                                     state.range(0) == 64 ? 0 : gFloorUs);
  if (state.range(0) == 64) gFloorUs = median;
}
// The floor, and a round of one whole segment.
BENCHMARK(BM_AgreedRound)->Arg(64)->Arg(moxa_gscl_V1::kGSMaxMessageSize)->UseRealTime();

// What this process (all its threads) used: CPU time and context switches.
struct Usage {
  double cpuUs = 0;
  double switches = 0;
  static Usage now() {
    struct rusage u {};
    getrusage(RUSAGE_SELF, &u);
    auto us = [](const timeval& t) {
      return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
    };
    return {us(u.ru_utime) + us(u.ru_stime), static_cast<double>(u.ru_nvcsw + u.ru_nivcsw)};
  }
  Usage operator-(const Usage& o) const { return {cpuUs - o.cpuUs, switches - o.switches}; }
  Usage& operator+=(const Usage& o) {
    cpuUs += o.cpuUs;
    switches += o.switches;
    return *this;
  }
};

// A bare 64-byte round between two protocols, outside the benchmark's
// timing: the floor of the same moments, so that a machine whose load
// comes and goes moves both alike.
// Its usage of this process (all threads) is kept apart from the
// protocols'.
class InterleavedFloor {
 public:
  explicit InterleavedFloor(GroupSetup& g) : g_(g), msg_(64, 0x5a), start_(Usage::now()) {}
  void round(benchmark::State& state) {
    state.PauseTiming();
    const Usage before = Usage::now();
    us_.add(bench_round::oneRound(g_.self->bus, g_.self->round, msg_));
    spent_ += Usage::now() - before;
    ++rounds_;
    state.ResumeTiming();
  }
  double median() { return us_.median(); }
  // This process's CPU time and context switches per protocol and per
  // bare round, since the floor was made.
  void reportUsage(benchmark::State& state, std::int64_t protocols) {
    const Usage all = Usage::now() - start_;
    const Usage others = all - spent_;
    if (protocols > 0) {
      state.counters["cpu_us"] = others.cpuUs / static_cast<double>(protocols);
      state.counters["switches"] = others.switches / static_cast<double>(protocols);
    }
    if (rounds_ > 0) {
      state.counters["floor_cpu_us"] = spent_.cpuUs / static_cast<double>(rounds_);
      state.counters["floor_switches"] = spent_.switches / static_cast<double>(rounds_);
    }
  }

 private:
  GroupSetup& g_;
  const std::vector<unsigned char> msg_;
  Latencies us_;
  const Usage start_;
  Usage spent_;
  long rounds_ = 0;
};

// Proposes `count` messages of this daemon at once (the provider queues
// all but the first) and waits until group services ended them all.
bool sendAndWait(Daemon& d, std::uint32_t msgId, const std::vector<std::uint8_t>& payload, int count) {
  long before;
  {
    qn::MutexLock l(d.watch.mu);
    before = d.watch.approved + d.watch.rejected;
  }
  for (int i = 0; i < count; ++i) d.peer.sendMsg(d.peer.newMessage(msgId, payload));
  qn::MutexLock l(d.watch.mu);
  return l.waitUntil(
      d.watch.cv, qn::clock().now() + std::chrono::seconds(60),
      [&]() QN_NO_THREAD_SAFETY_ANALYSIS { return d.watch.approved + d.watch.rejected >= before + count; });
}

// Reports the figures against the interleaved floor, the phases the last
// protocol took, and whether any was rejected.
void finish(benchmark::State& state, Daemon& d, Latencies& lat, InterleavedFloor& floor,
            std::int64_t messages) {
  const double floorUs = floor.median();
  const double medianUs = lat.report(state, floorUs);
  state.counters["floor_us"] = floorUs;
  floor.reportUsage(state, messages);
  qn::MutexLock l(d.watch.mu);
  state.counters["phases"] = d.watch.lastPhase;
  // Each phase is one agreed round of votes after the proposal's own.
  if (floorUs > 0 && d.watch.lastPhase > 0)
    state.counters["x_rounds"] = medianUs / (floorUs * (d.watch.lastPhase + 1));
  if (d.watch.rejected) state.SkipWithError("a message protocol was rejected");
  state.SetItemsProcessed(messages);
}

// 10 KB messages, `range(0)` proposed at once; the figures are per message.
void BM_PeerMessage10K(benchmark::State& state) {
  GroupSetup* g = group(state);
  if (g == nullptr) return;
  Daemon& d = *g->self->daemon;
  const int depth = static_cast<int>(state.range(0));
  const std::vector<std::uint8_t> payload(10 * 1024, 0xa5);
  Latencies lat;
  InterleavedFloor floor(*g);
  for (auto _ : state) {
    lat.start();
    if (!sendAndWait(d, SENDCONFIG_MSGID, payload, depth)) {
      state.SkipWithError("a message protocol did not end");
      return;
    }
    lat.stop(depth);
    floor.round(state);
  }
  finish(state, d, lat, floor, state.iterations() * depth);
  state.SetBytesProcessed(state.iterations() * depth * static_cast<std::int64_t>(payload.size()));
}
BENCHMARK(BM_PeerMessage10K)->Arg(1)->Arg(8)->UseRealTime();

// One two-phase protocol: a time stamp in one segment, every member
// approving in phase 1.
void BM_PeerTwoPhase(benchmark::State& state) {
  GroupSetup* g = group(state);
  if (g == nullptr) return;
  Daemon& d = *g->self->daemon;
  const std::vector<std::uint8_t> stamp = encodeTimeStamp("Wed Dec 16 12:00:00 2026");
  Latencies lat;
  InterleavedFloor floor(*g);
  // Where the time goes: proposal to the first phase's call-back here,
  // and from that call-back (this node's vote) to the end's.
  Latencies toPhase1, phase1ToEnd;
  for (auto _ : state) {
    const qn::MonoTime t0 = qn::clock().now();
    lat.start();
    if (!sendAndWait(d, TIME_SYNCH_MSGID, stamp, 1)) {
      state.SkipWithError("the protocol did not end");
      return;
    }
    lat.stop();
    {
      qn::MutexLock l(d.watch.mu);
      toPhase1.add(std::chrono::duration<double, std::micro>(d.watch.firstPhaseAt - t0).count());
      phase1ToEnd.add(
          std::chrono::duration<double, std::micro>(d.watch.endAt - d.watch.firstPhaseAt).count());
    }
    floor.round(state);
  }
  state.counters["to_phase1_us"] = toPhase1.median();
  state.counters["phase1_to_end_us"] = phase1ToEnd.median();
  finish(state, d, lat, floor, state.iterations());
}
BENCHMARK(BM_PeerTwoPhase)->UseRealTime();

// Another process of the group: join as the `position`-th member, say so,
// and stay until the input ends.
int runMember(std::uint32_t node, int position) {
  GroupMember m(node, position);
  if (!m.ok) return 1;
  bench_round::sayJoinedAndStay();
  return 0;
}
#endif

// Last, so that the process holds all it holds (the group too, when it
// ran) before the stream: its whole peak memory before and after.
void BM_HostileSegments(benchmark::State& state) {
  auto good = cut(3 * 2048, 2048);
  // A first segment announcing 60 MB, and the second one repeated past the
  // total.
  std::vector<std::uint8_t> huge = good[0];
  qn::bytes::store<std::uint32_t>(huge.data() + 20, 60u * 1024 * 1024, qn::bytes::hostOrder());
  const long before = maxRssKb();
  std::int64_t refused = 0;
  for (auto _ : state) {
    Message in;
    in.peerMsg(huge.data(), huge.size());
    for (int i = 0; i < 8; ++i) refused += in.peerMsg(good[1].data(), good[1].size()) != PEERMSG_TAKEN;
    refused += in.peerMsg(good[0].data(), good[0].size()) != PEERMSG_TAKEN;
  }
  const long after = maxRssKb();
  state.counters["refused/s"] = benchmark::Counter(static_cast<double>(refused), benchmark::Counter::kIsRate);
  state.counters["peak_rss_before_kb"] = static_cast<double>(before);
  state.counters["peak_rss_after_kb"] = static_cast<double>(after);
  state.counters["rss_growth_kb"] = static_cast<double>(after - before);
}
BENCHMARK(BM_HostileSegments);

}  // namespace

int main(int argc, char** argv) {
#ifdef QN_BENCH_COROSYNC
  if (argc > 3 && std::string(argv[1]) == "--member")
    return runMember(static_cast<std::uint32_t>(std::stoul(argv[2])), std::stoi(argv[3]));
#endif
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
#ifdef QN_BENCH_COROSYNC
  gGroup.reset();
#endif
  return 0;
}

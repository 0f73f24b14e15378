// Failover on one host: the cluster harness's three machines apart (one
// corosync each) with the recovery daemons, a group "app" of two floating
// test resources that start and stop at once (TimeToStart=0, TimeToStop=0;
// A DependsOn B), driven only with `moxa`. Timed:
//   FailureMove: A's constituent on the hosting node forced failed
//     (ForceOpState=3) until B and A are listed online together on another
//     node; the failed constituent is forced back to offline between
//     rounds (ForceOpState=2: `rsrc reset` leaves a test resource whose
//     forced state was failed refusing online).
//   NodeFailover: the hosting node's moxad stopped (SIGTERM, its managers
//     and daemon with it) until the group is listed on a survivor; one
//     round per domain (--gtest_repeat=N for more): when a node's moxad
//     stops and starts again, the master's engine reports that node's
//     constituents of A and B online on its return while the listings show
//     them offline, and the next failure of A does not move the group (an
//     open fault).
//   MastersNodeFailover: the same with the master's node: a member takes
//     over as master and, after the start-up delay, loads the stored
//     configuration; the end of the load defines the rebuilt tree into
//     the new master's engine, which brings the group online on a
//     survivor (the floating resources' validation and registrations are
//     answered by a live node).
//
// Each round is split from the daemons' traces (wall clock stamps, all
// three nodes): left = the peer group's member-left notice; detect = until
// the master's engine sees the failure ("Resources state is Failed_Offline"
// of A, or the node "Reporting status: Offline"); order = until its first
// "Ordered Online::"; start = until A's constituent online in the engine;
// group = until "ResGroup is Online"; listed = until a `moxa` listing shows
// it (polling every 20 ms; one listing takes 20-40 ms, so this column is
// the observer's own lag). "pause" is the longest stretch without a trace
// line between detect and A online: a timer the daemon waits on would show
// there. The waits the daemon prescribes do not fall in these windows: the
// start-up delay (20 s) runs only while the daemon starts, the join retry
// (20 s) and the leave/join after a lost manager session (5 s) only for a
// daemon's own membership, and the timer worker's 2 s passes only for
// timers, of which a move and a failover start none; the quorum re-read
// after a leave is immediate work. So the waits are 0 ms and the rest is
// all of "seen -> online".
//
// Figures (RelWithDebInfo, 2026-12-17, `uptime` load 2.7 then 1.8):
//   FailureMove, 10 rounds: detect (the `moxa rsrc ch` included) p50 25
//     p90 33 max 33 ms; failure seen -> group ONLINE p50 8 p90 10 max
//     11 ms; total as listed p50 57 p90 61 max 66 ms. A later run (load
//     2.3): detect p50 31 max 36, seen -> online p50 10 p90 19 max 21,
//     total p50 69 max 91 ms.
//   NodeFailover, 8 rounds: detect (the moxad's orderly stop included)
//     p50 22 p90 26 max 39 ms; node seen gone -> group ONLINE p50 8 p90 9
//     max 10 ms; total as listed p50 78 p90 103 max 114 ms. Another 5
//     rounds (load 2.5) with the member-left notice: left 2.6-4.2 ms after
//     the stop began, detect p50 23 max 31 ms, seen -> online p50 6 max
//     10 ms.
//   Waits prescribed: 0; longest trace pause in the window <= 4.2 ms.
//   MastersNodeFailover, 1 round (load about 3; online on a survivor): the
//     member left 2.8 ms after the stop, the node seen gone 24 ms, the
//     new master's engine started 19 ms; the load begins after the
//     start-up delay, 19.7 s, and takes 4.0 s, of which the rebuild's
//     validation and subscription phases are 2.0 s each (its steps wait
//     for the timer worker's 2 s passes; the work itself takes about
//     25 ms); from the load's end to A online 19 ms.
//
// Needs root. Run: TMPDIR=<dir> build/bench/failover/bench_failover
// (QN_FAILBENCH_MOVES: failure rounds, default 10).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "machines_apart_automation.h"
#include "qn/clock.h"

namespace {

using namespace std::chrono_literals;
using namespace qn_cluster_test;

// Between two listings of a wait: the figures' granularity, beside the
// time one `moxa` listing takes.
constexpr auto kPoll = 20ms;

int rounds(const char* env, int fallback) {
  const char* v = std::getenv(env);
  char* end = nullptr;
  const long n = v != nullptr ? std::strtol(v, &end, 10) : 0;
  return n > 0 && n < 100000 && end != v && *end == '\0' ? static_cast<int>(n) : fallback;
}

double msSince(qn::MonoTime t0) {
  return std::chrono::duration<double, std::milli>(qn::clock().now() - t0).count();
}

// Microseconds since the epoch, of the wall clock the traces stamp.
long long wallUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One line of a daemon's trace: "2026-12-17T09:02:18.289416Z <tid> ...".
struct TraceLine {
  long long us = 0;
  std::string text;
};

// The decimal digits [at, at + n) of `s` as a number, or -1.
int digitsAt(const std::string& s, std::size_t at, std::size_t n) {
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// The stamp of a trace line ("2026-12-17T11:33:54.295160Z ..."), or -1.
long long stampOf(const std::string& line) {
  if (line.size() < 27 || line[10] != 'T' || line[19] != '.' || line[26] != 'Z') return -1;
  struct tm t {};
  const int fields[] = {digitsAt(line, 0, 4),  digitsAt(line, 5, 2),  digitsAt(line, 8, 2),
                        digitsAt(line, 11, 2), digitsAt(line, 14, 2), digitsAt(line, 17, 2),
                        digitsAt(line, 20, 6)};
  for (int f : fields)
    if (f < 0) return -1;
  t.tm_year = fields[0] - 1900;
  t.tm_mon = fields[1] - 1;
  t.tm_mday = fields[2];
  t.tm_hour = fields[3];
  t.tm_min = fields[4];
  t.tm_sec = fields[5];
  return static_cast<long long>(timegm(&t)) * 1000000 + fields[6];
}

// The stamped lines of a trace file: its runs of printable characters
// that start with a stamp, in the file's order (a ring may wrap: callers
// look for the earliest line after a time, not the first in the file).
std::vector<TraceLine> traceLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<TraceLine> lines;
  std::string run;
  for (const char c : bytes) {
    if (c >= 0x20 && c < 0x7f) {
      run.push_back(c);
      continue;
    }
    const long long us = stampOf(run);
    if (us >= 0) lines.push_back({us, run});
    run.clear();
  }
  return lines;
}

// The earliest line at or after `since` that holds `needle`; -1 if none.
long long firstAfter(const std::vector<TraceLine>& lines, long long since, const std::string& needle) {
  long long best = -1;
  for (const TraceLine& l : lines)
    if (l.us >= since && (best < 0 || l.us < best) && l.text.find(needle) != std::string::npos) best = l.us;
  return best;
}

// The longest stretch between `from` and `to` in which no trace line was
// written: its length in ms and the line that opened it.
std::pair<double, std::string> longestPause(std::vector<TraceLine> lines, long long from, long long to) {
  std::erase_if(lines, [&](const TraceLine& l) { return l.us < from || l.us > to; });
  std::sort(lines.begin(), lines.end(), [](const TraceLine& a, const TraceLine& b) { return a.us < b.us; });
  std::pair<double, std::string> best{0, ""};
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const double ms = static_cast<double>(lines[i].us - lines[i - 1].us) / 1000.0;
    if (ms > best.first) best = {ms, lines[i - 1].text.substr(0, 160)};
  }
  return best;
}

double msBetween(long long a, long long b) {
  return a < 0 || b < 0 ? -1 : static_cast<double>(b - a) / 1000.0;
}

// What a daemon's trace says when its peer group loses a member.
constexpr char kMemberLeft[] = "peer group: system-log template 4,";

// One round's times, wall clock microseconds; -1 where the trace did not
// show the mark.
struct Round {
  long long asked = -1;    // the failure made (moxa ch / the moxad stopped)
  long long left = -1;     // the daemons' peer group tells a member left (node rounds)
  long long seen = -1;     // the master's engine sees the failure or the node gone
  long long ordered = -1;  // the engine's first online order after it
  long long aOnline = -1;  // A's constituent online on the new node (the engine's view)
  long long groupOn = -1;  // the group reported online
  long long listed = -1;   // a `moxa` listing shows the group on the new node
  std::pair<double, std::string> pause;
};

// p50, p90 and max of a sample, in milliseconds.
std::string distribution(std::vector<double> ms) {
  if (ms.empty()) return "(none)";
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) {
    return ms[static_cast<std::size_t>(q * static_cast<double>(ms.size() - 1) + 0.5)];
  };
  char line[128];
  std::snprintf(line, sizeof line, "n=%zu p50=%.0f p90=%.0f max=%.0f", ms.size(), at(0.5), at(0.9),
                ms.back());
  return line;
}

class FailoverBench : public MachinesApartAutomationBase {
 protected:
  FailoverBench() : MachinesApartAutomationBase("qnfbench") { poll_ = kPoll; }
  // The group of A and B (start and stop at once), A DependsOn B, asked
  // online; `*host` gets the node it runs on.
  void onlineGroup(int* host) {
    std::string a, b;
    ASSERT_NO_FATAL_FAILURE(makeTestPair(0, 0, &a, &b, 0, 0));
    ASSERT_NO_FATAL_FAILURE(defineGroup(1, a, b));
    int st = 0;
    ASSERT_TRUE(submitRequest(1, 0, &st) && exitedZero(st)) << last_;
    ASSERT_NO_FATAL_FAILURE(untilGroupRunsOn(1, 0, host));
  }

  // The handle of A's constituent on node k in the last rows.
  std::string constituentOf(const std::string& name, int k) const {
    for (const TestRow& r : rows_)
      if (r.name == name && r.nodes == "{n" + std::to_string(k) + "}") return r.handle;
    return {};
  }

  // Every node's recovery daemon trace lines.
  std::vector<TraceLine> traces() {
    std::vector<TraceLine> all;
    for (int k = 1; k <= 3; ++k) {
      std::vector<TraceLine> l =
          traceLines(m_.nodes().root(k) + "/var/qn/qnfbench/log/tn/Quor.Morvane/trace");
      all.insert(all.end(), l.begin(), l.end());
    }
    return all;
  }

  // The marks of a round from the traces: `failed` is the trace text the
  // engine writes when it sees the failure, `node` the new host.
  void mark(Round* r, const std::string& failed, int node) {
    const std::vector<TraceLine> lines = traces();
    r->left = firstAfter(lines, r->asked, kMemberLeft);
    r->seen = firstAfter(lines, r->asked, failed);
    r->ordered = firstAfter(lines, r->seen, "Ordered Online::");
    r->aOnline =
        firstAfter(lines, r->seen, "Resources state is Online: A/Fixed/Quor.Test/n" + std::to_string(node));
    r->groupOn = firstAfter(lines, r->aOnline, "ResGroup is Online: app/");
    r->pause = longestPause(lines, r->seen, r->aOnline);
  }

  // Forces A's constituent on `*host` failed, waits until the group runs on
  // another node (`*host` gets it), and forces the failed constituent back
  // to offline so that a later round can fail it again. `r` (may be null)
  // gets the round's marks.
  void failAndMove(int* hostp, Round* r) {
    Round ignored;
    if (r == nullptr) r = &ignored;
    int& host = *hostp;
    const std::string failed = constituentOf("A", host);
    ASSERT_FALSE(failed.empty()) << print(rows_);
    int st = 0;
    r->asked = wallUs();
    ASSERT_TRUE(
        moxa(1, {"rsrc", "ch", "-c", kTest, "-s", "ResourceHandle==\"" + failed + "\"", "ForceOpState=3"},
             &st) &&
        exitedZero(st))
        << last_;
    int moved = 0;
    ASSERT_NO_FATAL_FAILURE(untilGroupRunsOn(1, host, &moved));
    r->listed = wallUs();
    mark(r, "Resources state is Failed_Offline: A/Fixed/Quor.Test/n" + std::to_string(host), moved);
    std::printf("move: n%d -> n%d %.0f ms\n", host, moved, msBetween(r->asked, r->listed));
    // The failed constituent forced back to offline: a reset leaves the
    // test resource refusing online until its forced state changes.
    ASSERT_TRUE(
        moxa(1, {"rsrc", "ch", "-c", kTest, "-s", "ResourceHandle==\"" + failed + "\"", "ForceOpState=2"},
             &st) &&
        exitedZero(st))
        << last_;
    const int was = host;
    ASSERT_TRUE(untilRows(1, [&](const std::vector<TestRow>& rows) {
      const std::vector<std::string> off = nodesIn(rows, "A", kOffline);
      return std::find(off.begin(), off.end(), "{n" + std::to_string(was) + "}") != off.end();
    })) << print(rows_);
    host = moved;
  }

  // The median time of one test resource listing on node k.
  double listingMs(int k) {
    std::vector<double> ms;
    for (int i = 0; i < 9; ++i) {
      std::vector<TestRow> rows;
      const auto t0 = qn::clock().now();
      testRows(k, &rows);
      ms.push_back(msSince(t0));
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
  }
};

// The table: one row per round, the split in ms.
void printTable(const char* title, const std::vector<Round>& rounds) {
  std::printf("\n%s (ms; -1: not in the trace)\n", title);
  std::printf("%5s %9s %9s %9s %9s %9s %9s %9s | %9s  %s\n", "round", "left", "detect", "order", "start",
              "group", "listed", "total", "pause", "the pause follows");
  std::vector<double> detect, engine, total;
  for (std::size_t i = 0; i < rounds.size(); ++i) {
    const Round& r = rounds[i];
    std::printf("%5zu %9.1f %9.1f %9.1f %9.1f %9.1f %9.1f %9.1f | %9.1f  %s\n", i, msBetween(r.asked, r.left),
                msBetween(r.asked, r.seen), msBetween(r.seen, r.ordered), msBetween(r.ordered, r.aOnline),
                msBetween(r.aOnline, r.groupOn), msBetween(r.groupOn < 0 ? r.aOnline : r.groupOn, r.listed),
                msBetween(r.asked, r.listed), r.pause.first, r.pause.second.c_str());
    if (r.seen >= 0) detect.push_back(msBetween(r.asked, r.seen));
    if (r.seen >= 0 && r.aOnline >= 0)
      engine.push_back(msBetween(r.seen, r.groupOn < 0 ? r.aOnline : r.groupOn));
    total.push_back(msBetween(r.asked, r.listed));
  }
  std::printf("  detection       : %s\n", distribution(detect).c_str());
  std::printf("  seen -> online  : %s\n", distribution(engine).c_str());
  std::printf("  total (listed)  : %s\n", distribution(total).c_str());
}

void printPolling(double listing) {
  std::printf(
      "\npolling every %lld ms; one listing takes %.0f ms (median): \"listed\" is that late at most\n",
      static_cast<long long>(kPoll.count()), listing);
}

TEST_F(FailoverBench, FailureMove) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  ASSERT_NO_FATAL_FAILURE(startDaemons());
  int host = 0;
  ASSERT_NO_FATAL_FAILURE(onlineGroup(&host));
  const double listing = listingMs(1);
  std::vector<Round> moves;
  for (int round = 0; round < rounds("QN_FAILBENCH_MOVES", 10); ++round) {
    Round r;
    ASSERT_NO_FATAL_FAILURE(failAndMove(&host, &r));
    moves.push_back(r);
  }
  printPolling(listing);
  printTable("failure move: ForceOpState=3 -> engine sees Failed_Offline -> online order -> A online", moves);
}

// One round per domain: a node whose moxad stopped and started again
// leaves the master's engine with its constituents' old states (A and B
// online there), so a second round in the same domain times a group the
// engine believes online and never moves. Run it again for more rounds
// (--gtest_repeat=N); the table grows with each.
TEST_F(FailoverBench, NodeFailover) {
  static std::vector<Round> failovers;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  ASSERT_NO_FATAL_FAILURE(startDaemons());
  int host = 0;
  ASSERT_NO_FATAL_FAILURE(onlineGroup(&host));
  const double listing = listingMs(1);
  // Off the master's node (node 1) first: when the master's own node
  // stops, the daemon that takes over does not bring the group online
  // elsewhere (MastersNodeFailover).
  if (host == 1) {
    ASSERT_NO_FATAL_FAILURE(failAndMove(&host, nullptr));
  }
  Round r;
  r.asked = wallUs();
  m_.nodes().stopNode(host);
  int survivor = 0;
  ASSERT_NO_FATAL_FAILURE(untilGroupRunsOn(1, host, &survivor));
  r.listed = wallUs();
  mark(&r, "Reporting status: Offline", survivor);
  failovers.push_back(r);
  std::printf("failover: n%d -> n%d %.0f ms\n", host, survivor, msBetween(r.asked, r.listed));
  printPolling(listing);
  printTable("node failover: moxad stopped -> engine reports the node Offline -> online order -> A online",
             failovers);
}

// The master's own node stopped while the group runs there: a member
// takes over as master, loads the stored configuration after the
// start-up delay and brings the group online on a survivor; the split of
// the takeover is printed even when it does not.
TEST_F(FailoverBench, MastersNodeFailover) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  ASSERT_NO_FATAL_FAILURE(startDaemons());
  int host = 0;
  ASSERT_NO_FATAL_FAILURE(onlineGroup(&host));
  for (int i = 0; i < 3 && host != 1; ++i) ASSERT_NO_FATAL_FAILURE(failAndMove(&host, nullptr));
  ASSERT_EQ(host, 1);
  Round r;
  r.asked = wallUs();
  m_.nodes().stopNode(1);
  int survivor = 0;
  bool online = false;
  [&] {
    ASSERT_NO_FATAL_FAILURE(untilGroupRunsOn(2, 1, &survivor));
    online = true;
  }();
  if (online) r.listed = wallUs();
  mark(&r, "Reporting status: Offline", survivor);
  // The takeover's own marks: the new master's engine, the stored
  // configuration's load (after the start-up delay) and the managed
  // resources' rebuild inside it.
  const std::vector<TraceLine> lines = traces();
  const long long engine = firstAfter(lines, r.asked, "engine started on the master");
  const long long load = firstAfter(lines, r.asked, "verifyConfig: loading the stored configuration");
  const long long validation = firstAfter(lines, load, "ManagedResource::createRsrc - Validation Started");
  const long long validated = firstAfter(lines, validation, "ManagedResource::createRsrc - Validation Done");
  const long long subscribed =
      firstAfter(lines, validated, "ManagedResource::createRsrc - Subscription Done");
  const long long loaded = firstAfter(lines, load, "verifyConfig: stored configuration loaded");
  std::printf(
      "\ntakeover (ms from the stop): left %.1f, new master's engine %.1f, load begins %.1f (the start-up "
      "delay), load ends %.1f; the rebuild's validation %.1f, subscription %.1f; group online %s\n",
      msBetween(r.asked, r.left), msBetween(r.asked, engine), msBetween(r.asked, load),
      msBetween(r.asked, loaded), msBetween(validation, validated), msBetween(validated, subscribed),
      online ? "yes" : "no");
  printTable("the master's node stopped", {r});
  ASSERT_TRUE(online);
}

}  // namespace

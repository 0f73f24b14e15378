// The application command runner of Quor.Tessalyd on one node's control
// point, with real commands, in real time:
//  - the cost of one online through the runner beyond the child's own
//    spawn and exit (the same /bin/true spawned and reaped directly is the
//    baseline), asynchronous and synchronous (RunCommandsSync 1 and 0);
//  - the runner's two hops apart, with a command that stamps the monotonic
//    time of its first instruction and of its exit: from the online (or
//    offline) request to the command running, and from its exit to the
//    request's answer (p50 and p99), beside the same command spawned and
//    reaped directly;
//  - 100 onlines asked at once, through the class's two command workers;
//  - the CPU and the jitter of the monitor period with 500 monitored
//    resources at a 5 s period. The CPU is counted twice apart: the
//    daemon's own threads (RUSAGE_SELF) and its reaped children
//    (RUSAGE_CHILDREN: the monitor scripts themselves, here bash, and
//    whatever they start). The goal is for the first: the second is the
//    administrator's script, which the runner does not choose;
//  - the floor under that CPU: 100 processes a second spawned and reaped
//    by one plain thread, no runner (what the kernel charges a parent for
//    making and reaping a process);
//  - the user look-up of one run: the name service asked, as every run did
//    before the runner kept the answers, beside a kept answer.
// Goals: overhead <= 2 ms per direction; monitoring <= 2% of one core.
//
// Figures (RelWithDebInfo tree, -O2; the benchmark library's DEBUG warning
// is about the system's libbenchmark build, whose timing loop is noise next
// to these milliseconds; `taskset -c 6,7`, on a shared 8-processor virtual
// machine where spawning a process is slow; load averages from uptime):
//   2026-12-17 08:14, load 29.3 -> 24.0:
//     /bin/true spawned and reaped directly         8.96 ms
//     online+offline through the runner, per request 17.9 ms async, 16.7 ms sync
//     hops (p50 / p99, us)             async (1)        sync (0)
//       bare spawn to first instr.     3595 / 19163     4154 / 14467
//       online request to first instr. 3703 / 15439     3825 / 14359
//       offline request to first instr 3384 / 11574     3472 / 13245
//       bare exit to reap              1010 / 9055      1112 / 8040
//       online exit to answer           968 / 8468      1033 / 9595
//       offline exit to answer         1007 / 7545      1031 / 7737
//       runner p50 over bare p50: request to exec -211..+108 (async),
//       -681..-329 (sync); exit to answer -42..-3 (async), -80..-79 (sync):
//       what the runner adds is inside the noise of the process's own start
//       (the runner's start clones with its kept stack, where posix_spawn
//       maps and unmaps one), well under 2 ms each way.
//     100 onlines at once               460 ms (was 546-1061 ms with a thread
//                                       made per run)
//     spawn floor, 100/s, one thread    5.9% of a core (628 us a process);
//                                       5.7-7.8% over six runs
//     500 monitored at 5 s              own 9.1% of a core (932 us a run),
//                                       children 121%, period p50 5.06 s,
//                                       p99 5.45 s, max 5.51 s
//   The same tree before the follower threads and the kept child stack,
//   back to back with the one after (08:03-08:14, load 18.7 -> 31.0):
//     own CPU 12.3%, 14.3%, 14.7% (1542-1663 us a run), period p99
//     6.36-6.94 s; after: 8.7%, 9.2%, 9.5% (915-1023 us a run), period
//     p99 5.70-6.41 s. Again at 08:34 (load 26.4 -> 29.1): floor 7.8%,
//     own 9.7% (1053 us a run), children 134%, period p50 5.11 s, p99
//     7.09 s; 100 onlines at once 539 ms.
//   So monitoring 500 resources was not within 2% of one core here: the
//   kernel's making and reaping of 100 processes a second alone costs the
//   parent 5.7-7.8%. The runner's own share above that floor was about 2
//   to 3.5 points (about 300 us a run), of which the user database lookups
//   of each run (getpwnam_r twice, getgrouplist once: files read and
//   parsed each time) were about 130 us.
//
//   2026-12-17 10:44-11:03, the runner keeping its user look-ups (60 s at
//   most, dropped when /etc/passwd or /etc/group change; the class's own
//   quick command check still asks getpwnam_r once a run), pinned as
//   above, each run of the tree before the change followed by one of the
//   tree after (floor and monitoring in the same run; load averages from
//   uptime around each pair):
//                           before                after
//     load 15.3 -> 7.6      own 9.3% (937 us)     own 6.6% (664 us)
//                           floor 3.9%            floor 5.8%
//     load 7.6 -> 8.7       own 9.0% (923 us)     own 7.0% (723 us)
//                           floor 2.8%            floor 5.7%
//     load 8.7 -> 11.0      own 8.9% (940 us)     own 8.7% (881 us)
//                           floor 5.4%            floor 4.5%
//     load 8.1 -> 13.8      own 8.9% (925 us)     own 8.6% (909 us)
//                           floor 3.8%            floor 5.1%
//     load 13.8 -> 11.6     own 8.7% (906 us)     own 7.9% (805 us)
//                           floor 6.9%            floor 5.3%
//     load 11.6 -> 16.5     own 8.6% (934 us)     own 9.1% (966 us)
//                           floor 7.2%            floor 6.4%
//   (us: the daemon's own CPU per monitor run). A run of the tree before
//   alone at 10:42 (load 17.6 -> 21.9): own 9.9% (1031 us), floor 8.1%.
//   Children 128-153% before, 84-161% after; period p50 5.02-5.17 s, p99
//   5.14-6.29 s in both.
//   The whole benchmark after, at 11:01 (load 16.5 -> 12.6): /bin/true
//   spawned and reaped directly 7.09 ms; online+offline 14.7 ms per
//   request async, 11.2 ms sync; runner p50 over bare p50, request to
//   exec +71..+149 us (async), -48..+53 us (sync), exit to answer
//   -7..+26 us (async), -5..+4 us (sync); 100 onlines at once 379 ms;
//   user look-up 29.6 us asked, 0.064 us kept; floor 5.1%; 500
//   monitored: own 8.3% (914 us a run), children 131%, period p50
//   5.03 s, p99 6.77 s.
//   The look-up's CPU timed on the starting thread itself (thread CPU
//   clock around the step, in this benchmark, 11:04-11:08, load 5.6 ->
//   17.2): 83-97 us a run before, 6.6 us after (the timing's own clock
//   reads included): the whole-run figures above move by about that, well
//   inside their spread. Timed the same way (load 9.3 -> 5.7), the
//   parent's steps of one run after the change: the clone 237 us (the
//   kernel making the task: its kernel stack allocated, zeroed and
//   mapped; perf shows the clone as a third of the daemon's CPU),
//   /dev/null and the three pipes 27 us, the rest of the start 51 us
//   (setpgid, the start status read, the pidfd), the hand-off to the
//   follower 23 us, the follower's reading and reaping 117 us, the
//   class's completion 64 us, and about 300 us outside the runner (the
//   class's monitor run: its command check, environment copy, time-out
//   scheduling, and the thread hand-offs, futex calls being a tenth of
//   the daemon's CPU).
//   So the goal of 2% of one core for the daemon's own CPU is still not
//   met here: 6.6-9.1% after the change, against a floor of 2.8-7.2% in
//   the same runs for making and reaping the processes alone, a floor that
//   on this machine is by itself above 2% in every run.
//
//   2026-12-17 15:03-15:33, after the start's system calls were cut (the
//   child opens its own /dev/null and makes its capture ends blocking, a
//   program it cannot run is reported through the memory it shares with
//   the parent instead of a status pipe, the process descriptor comes with
//   the clone, the child's end sends no SIGCHLD), the schedules woken only
//   for a new earliest operation, and one row read less per monitor run.
//   Pinned as above; each run of the tree before followed by one of the
//   tree after; the floors and the monitoring of a run in one process;
//   load averages from uptime 6.6-35.4. The daemon's own CPU of the 500
//   monitored resources, % of a core (us a run), pair by pair:
//     before  8.40 (981)  8.42 (1096) 7.55 (848)  7.81 (781)  8.01 (838)
//     after   7.35 (968)  6.90 (924)  7.11 (905)  6.62 (667)  6.30 (705)
//     before  7.14 (715)  8.06 (818)  6.79 (685)  7.87 (980)
//     after   7.06 (718)  7.51 (815)  6.71 (733)  6.74 (862)
//   Medians 7.87% (838 us) before, 6.90% (815 us) after: lower in each
//   pair, though the after runs made fewer runs in their windows
//   (2241-2977 against 2306-3000), so per run the gain is smaller. The
//   runner alone over the clone floor of the same process: median 207 us
//   a run before (169-271), 187 after (134-351). The clone floor itself:
//   245-484 us a run, 2.4-3.8% of a core at 100 runs a second. Children
//   113-192% of a core (the scripts' own CPU a run varied by 70% between
//   runs: the host's load), period p50 5.02-6.43 s, p99 5.2-7.6 s in both.
//   A profile of the daemon's process while it monitors (perf, 20 s inside
//   the window): the clone is a third of its CPU, though it copies no page
//   tables (the child shares the memory until its exec): it is the kernel
//   making a task, its kernel stack allocated and mapped (a quarter of the
//   clone), the task zeroed and filled. Then the followers' poll (a tenth)
//   and reap, the threads' hand-offs (futex waits and wakes, a tenth), the
//   pipes' closes (3%), and the class's own steps, each below 2%.
//   So the goal of 2% of one core is not met on this machine: the least a
//   process pays to start and reap a child of its own (the clone floor,
//   measured in the same runs) is already 2.4-3.8% at 100 runs a second,
//   and what the runner and the class add (one wake of the monitor's
//   schedule, one hand-off to a follower, the child's end, the reap) is
//   about as much again.
//
//   2026-12-17 17:51-18:01, after the child's signals were made sound (it
//   resets every signal 1..64 and unblocks its mask with raw calls, the
//   starting thread blocks all 64 around the start): three pairs, the tree
//   before that change then the one after, `taskset -c 4,5`, load 10.8 ->
//   25.2. % of a core (us a run):
//                  clone floor   runner alone  500 monitored, own
//     before       3.88 (389)    6.34 (633)    6.80 (691)
//     after        4.07 (407)    6.41 (641)    5.09 (510)
//     before       3.59 (388)    6.23 (624)    7.02 (740)
//     after        3.92 (431)    6.75 (823)    6.71 (702)
//     before       4.04 (424)    6.53 (652)    6.33 (673)
//     after        2.97 (297)    4.92 (492)    6.50 (670)
//   Spawn floor 5.5-7.1%; children 74-169%; period p50 5.01-5.17 s, p99
//   5.14-6.09 s. The change moves nothing outside the spread: the resets
//   run in the child, whose time is its own. The goal of 2% is not met:
//   the clone floor alone, the least a process pays to start and reap one
//   child, was 3.0-4.1% at 100 runs a second on this machine.
//
//   2026-12-18, the floor measured inside the monitoring run itself (as many
//   bare starts and reaps of the same monitor script as the window held,
//   over as long, by a clone on a kept stack from one plain thread),
//   `taskset -c 4,5`: at load 19.8 -> 44.3 the host kept only 1,232 of the
//   window's 3,000 runs (period p50 10.3 s): own 985 us a run, floor 558 us
//   a run, 427 us a run above it (1.75% of a core at the 41 runs a second
//   kept, 4.3% at 100). An earlier run of the same window at load 24 -> 16
//   (period p50 5.08 s, 2,933 runs): own 864 us a run, 8.4% of a core. The
//   goal of 1% of a core above the floor is not met.
//
//   2026-12-18 08:02-09:30, five repetitions a run (min / median / max),
//   `taskset -c 6,7 bench_tessaly_runner
//   --benchmark_filter=BM_MonitorFiveHundredResources`, load 6-34, runs
//   of the tree before and after in turn. The floor is the bare starts and
//   reaps of the same monitor script on the processor clock of the one
//   thread that makes them; "above" is the daemon's own time a run less
//   that floor. Each cell min / median / max:
//                    before 08:02  after 08:51  before 09:10  after 09:19
//     runs a second  81/85/93      49/61/65     84/91/100     87/99/100
//     own, us a run  818/830/881   816/884/974  731/835/857   545/719/850
//     floor, us      277/389/528   434/528/586  247/373/445   242/288/309
//     above, us      292/441/604   242/372/482  397/471/532   236/435/562
//     above, % of a core at the rate reached
//                    2.7/3.8/4.9   1.6/1.9/2.7  3.3/4.4/5.3   2.4/4.4/4.9
//     above, % at 100 a second
//                    2.9/4.4/6.0   2.4/3.7/4.8  4.0/4.7/5.3   2.4/4.4/5.6
//   The host kept 49-100 runs a second, the full 100 only in the lightest
//   repetitions (the period runs from a run's end, and the script took
//   longer under load); the floor itself grew with the load (242-586 us).
//   The two lighter runs side by side: own 835 -> 719 us a run in the
//   median, above the floor 471 -> 435 us, inside the spread. The daemon's
//   own time a run was system 350-640 us and user 190-360 us (the floor:
//   system 180-430 us, user 35-180 us).
//   Profile of the daemon's threads before (perf record --no-inherit, 20 s
//   of monitoring): the clone 34 % (its kernel stack mapped and zeroed:
//   a fifth of the whole), the followers' poll 10 % and the futex waits
//   11 % (mostly the switches into the woken threads), the class's steps:
//   the quick command check 5 % (five path look-ups a run), the run's end
//   8 % (its trace records 3 %, the stored-row read of RunCommandsSync
//   2 %), the same read at the start 2 %, pipes made 3 %, closes 3 %.
//   System calls of the daemon a run (strace -c over 10 s): 28.7 before
//   (futex 4.4, poll 1.6, close 5.1, stat 5.0, gettid 3.1 for the trace
//   records, read 2.0, pipe2 2, rt_sigprocmask 2, clone, wait4, geteuid),
//   27.4 after (futex 3.5, poll 1.0); switches of its threads a run (perf
//   stat over 10 s): 4.3 before, 3.6 after. The changes: a follower woken
//   after the queue's lock is let go (it blocked on that lock at once),
//   the write ends of the capture pipes kept until the child's end when it
//   has a process descriptor (the follower was woken for the streams
//   closing and again for the exit), RunCommandsSync from the resource's
//   kept value (two stored-row copies a run). What they save is inside the
//   spread of these runs. The goal, 1 % of a core above the floor at 100
//   runs a second (about 100 us a run), is not met: some 240-560 us a run
//   are left, mostly the hand-off to the follower and its wake at the
//   child's end (two switches a run the floor does not make), the pipes
//   and their closes, the path look-ups of the command check and the
//   trace records.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <cu_error.h>
#include <moxa_base/CCommand.h>
#include <moxa_base/UserCache.h>
#include <moxa_rmf/RMDispatcher.h>

#include "tessaly/ActiveZenorVersion.h"
#include "tessaly/ApplicationClassDef.h"
#include "tessaly/ApplicationRccp.h"
#include "tessaly/ApplicationRcp.h"
#include "tessaly/TessalyMessages.h"
#include "tessaly/TessalyRmcp.h"

extern char** environ;

namespace {

using namespace tessaly;
using namespace moxa_rmf2v;
using Clock = std::chrono::steady_clock;

rm_attribute_value u32(rm_attribute_id_t id, std::uint32_t v) {
  rm_attribute_value a{};
  a.rm_attribute_id = id;
  a.rm_data_type = QN_UINT32;
  a.rm_value.u32 = v;
  return a;
}
rm_attribute_value text(rm_attribute_id_t id, const char* s) {
  rm_attribute_value a{};
  a.rm_attribute_id = id;
  a.rm_data_type = QN_CHAR_PTR;
  a.rm_value.str = const_cast<char*>(s);
  return a;
}

// One node of a one-node domain with the application class.
class Node {
 public:
  Node() {
    char tmpl[] = "/tmp/bench_tessaly.XXXXXX";
    root_ = mkdtemp(tmpl);
    setenv("QN_ROOT", root_.c_str(), 1);
    makeTessalyTrace();
    RMNodeIdentity id;
    id.clusterName = "tybench";
    id.nodeName = "n1";
    id.nodeNumber = 1;
    id.nodeId = 0x2001;
    id.nodes = {{1, 0x2001, "n1"}};
    RMSetNodeIdentity(id);
    rmcp_ = std::make_unique<TessalyRmcp>(kTessalyName, 1, nullptr, 0, 2);
    rmcp_->setActiveZenorVersion(std::make_unique<ActiveZenorVersion>(nullptr));
    rccp_ = new ApplicationRccp(&ApplicationClassDef, rmcp_.get(), 0);
    rmcp_->startCallbackThread();
    qn_value_t n{};
    n.u64 = 0x2001;
    nodes_ = RMMakeArray(QN_UINT64_ARRAY, &n, 1);
  }
  ~Node() {
    rmcp_.reset();
    std::free(nodes_);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::string& root() const { return root_; }
  RMDispatcher& d() { return rmcp_->getDispatcher(); }
  ApplicationRcp* rcp(const qn_resource_handle& h) {
    return dynamic_cast<ApplicationRcp*>(rccp_->findRcpByHandle(&h));
  }

  qn_resource_handle define(const std::string& name, const std::string& start, const std::string& monitor,
                            std::uint32_t runSync) {
    rm_attribute_value nodes{};
    nodes.rm_attribute_id = kAttrNodeIDs;
    nodes.rm_data_type = QN_UINT64_ARRAY;
    nodes.rm_value.array = nodes_;
    std::vector<rm_attribute_value> v = {
        text(kAttrName, name.c_str()),       nodes,
        u32(kAttrResourceType, 0),           text(kAttrStartCommand, start.c_str()),
        text(kAttrStopCommand, "/bin/true"), text(kAttrMonitorCommand, monitor.c_str()),
        u32(kAttrMonitorCommandPeriod, 5),   u32(kAttrRunCommandsSync, runSync),
        text(kAttrUserName, "root")};
    RMDefineResourceResponse r;
    d().defineResource(kApplicationClassName, v.data(), static_cast<std::uint32_t>(v.size()), nullptr, &r);
    r.waitComplete(std::chrono::seconds(60));
    cu_rel_error_1(r.getError());
    auto a = r.getAnswers();
    qn_resource_handle h = a.empty() ? qn_resource_handle{} : a[0].handle;
    RMReleaseAnswers(a);
    return h;
  }

  // Sets one text attribute of `h` and waits for the answer.
  void setText(const qn_resource_handle& h, rm_attribute_id_t id, const std::string& value) {
    const rm_attribute_value v[] = {text(id, value.c_str())};
    RMAttributeIdResponse r;
    d().setResourceAttributes(&h, v, 1, &r);
    r.waitComplete(std::chrono::seconds(60));
    auto answers = r.getAnswers();
    RMReleaseAnswers(answers);
  }

 private:
  std::string root_;
  std::unique_ptr<TessalyRmcp> rmcp_;
  ApplicationRccp* rccp_ = nullptr;
  qn_array* nodes_ = nullptr;
};

Node& node() {
  static Node n;
  return n;
}

// The child alone: /bin/true spawned and reaped.
void BM_SpawnTrueBaseline(benchmark::State& state) {
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) break;
    int status = 0;
    waitpid(pid, &status, 0);
  }
}
BENCHMARK(BM_SpawnTrueBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

// One online and one offline of /bin/true, each through the runner; the
// time is per request (two children per iteration).
void BM_OnlineOfflineThroughRunner(benchmark::State& state) {
  const auto runSync = static_cast<std::uint32_t>(state.range(0));
  Node& n = node();
  static int count = 0;
  const qn_resource_handle h = n.define("r" + std::to_string(count++), "/bin/true", "/bin/true", runSync);
  for (auto _ : state) {
    RMSimpleResponse on;
    n.d().online(&h, nullptr, 0, nullptr, &on);
    on.waitComplete(std::chrono::seconds(60));
    cu_rel_error_1(on.getError());
    RMSimpleResponse off;
    n.d().offline(&h, 0, nullptr, &off);
    off.waitComplete(std::chrono::seconds(60));
    cu_rel_error_1(off.getError());
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_OnlineOfflineThroughRunner)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// Nanoseconds on the monotonic clock, the stamp command's clock.
long long monoNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// The two times the stamp command wrote: its first instruction and its
// exit (0, 0 when the file is missing).
std::pair<long long, long long> readStamp(const std::string& path) {
  std::ifstream in(path);
  long long first = 0, last = 0;
  in >> first >> last;
  return {first, last};
}

// The value at quantile `q` of `v` (sorted here); 0 for none.
double quantile(std::vector<double>& v, double q) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

// p50 and p99 of `v`, in microseconds from nanoseconds, as two counters.
void putPercentiles(benchmark::State& state, const std::string& name, std::vector<double>& v) {
  state.counters[name + "_p50_us"] = quantile(v, 0.5) / 1e3;
  state.counters[name + "_p99_us"] = quantile(v, 0.99) / 1e3;
}

// The stamp command spawned and reaped directly, the bare process's hops:
// the spawn call to its first instruction, and its exit to the reap.
void spawnStamp(const std::string& file, std::vector<double>& toExec, std::vector<double>& toReap) {
  char* argv[] = {const_cast<char*>(QN_STAMP_COMMAND), const_cast<char*>(file.c_str()), nullptr};
  unlink(file.c_str());
  const long long t0 = monoNs();
  pid_t pid = 0;
  if (posix_spawn(&pid, QN_STAMP_COMMAND, nullptr, nullptr, argv, environ) != 0) return;
  int status = 0;
  waitpid(pid, &status, 0);
  const long long t1 = monoNs();
  const auto [first, last] = readStamp(file);
  if (first == 0) return;
  toExec.push_back(static_cast<double>(first - t0));
  toReap.push_back(static_cast<double>(t1 - last));
}

// The runner's hops apart, with the stamp command as start and stop
// command: the online (offline) request to the command's first
// instruction, and its exit to the request's answer (the response's
// completion callback). The request side includes the framework's hand-off
// of the request to the class (the dispatcher's thread), so it bounds the
// runner's doOnline-to-exec from above. Each iteration also spawns the
// stamp command bare (spawn_to_exec, exit_to_reap), so the two are taken
// under the same load; *_over_bare_p50_us is the runner's p50 less the
// bare p50: what the runner adds to a process's own start and end.
void BM_RunnerHopsApart(benchmark::State& state) {
  const auto runSync = static_cast<std::uint32_t>(state.range(0));
  Node& n = node();
  static int count = 0;
  const std::string tag = std::to_string(count++);
  const std::string onFile = n.root() + "/stamp_on" + tag, offFile = n.root() + "/stamp_off" + tag;
  const std::string start = std::string(QN_STAMP_COMMAND) + " " + onFile;
  const qn_resource_handle h = n.define("hops" + tag, start, "/bin/true", runSync);
  const std::string stop = std::string(QN_STAMP_COMMAND) + " " + offFile;
  n.setText(h, kAttrStopCommand, stop);
  const std::string bareFile = n.root() + "/stamp_bare" + tag;
  std::vector<double> onToExec, onExitToAnswer, offToExec, offExitToAnswer, bareToExec, bareToReap;
  // One request, timed: its request-to-exec and exit-to-answer hops.
  auto timed = [&](bool online, const std::string& file, std::vector<double>& toExec,
                   std::vector<double>& exitToAnswer) {
    unlink(file.c_str());
    std::atomic<long long> answered{0};
    RMSimpleResponse r;
    r.setCompletionCallback([&answered](RMResponse&) { answered.store(monoNs()); });
    const long long asked = monoNs();
    if (online) {
      n.d().online(&h, nullptr, 0, nullptr, &r);
    } else {
      n.d().offline(&h, 0, nullptr, &r);
    }
    r.waitComplete(std::chrono::seconds(60));
    cu_rel_error_1(r.getError());
    const auto [first, last] = readStamp(file);
    if (first == 0 || answered.load() == 0) return;
    toExec.push_back(static_cast<double>(first - asked));
    exitToAnswer.push_back(static_cast<double>(answered.load() - last));
  };
  for (auto _ : state) {
    spawnStamp(bareFile, bareToExec, bareToReap);
    timed(true, onFile, onToExec, onExitToAnswer);
    timed(false, offFile, offToExec, offExitToAnswer);
  }
  putPercentiles(state, "spawn_to_exec", bareToExec);
  putPercentiles(state, "exit_to_reap", bareToReap);
  putPercentiles(state, "on_to_exec", onToExec);
  putPercentiles(state, "on_exit_to_answer", onExitToAnswer);
  putPercentiles(state, "off_to_exec", offToExec);
  putPercentiles(state, "off_exit_to_answer", offExitToAnswer);
  const double bareExec = state.counters["spawn_to_exec_p50_us"],
               bareEnd = state.counters["exit_to_reap_p50_us"];
  state.counters["on_to_exec_over_bare_p50_us"] = state.counters["on_to_exec_p50_us"] - bareExec;
  state.counters["on_exit_over_bare_p50_us"] = state.counters["on_exit_to_answer_p50_us"] - bareEnd;
  state.counters["off_to_exec_over_bare_p50_us"] = state.counters["off_to_exec_p50_us"] - bareExec;
  state.counters["off_exit_over_bare_p50_us"] = state.counters["off_exit_to_answer_p50_us"] - bareEnd;
}
BENCHMARK(BM_RunnerHopsApart)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(300);

// 100 onlines asked at once; the time until the last one is answered.
void BM_HundredOnlinesAtOnce(benchmark::State& state) {
  Node& n = node();
  static int round = 0;
  std::vector<qn_resource_handle> hs;
  for (int i = 0; i < 100; ++i)
    hs.push_back(
        n.define("many" + std::to_string(round) + "_" + std::to_string(i), "/bin/true", "/bin/true", 1));
  ++round;
  for (auto _ : state) {
    std::vector<std::unique_ptr<RMSimpleResponse>> rs;
    for (const auto& h : hs) {
      rs.push_back(std::make_unique<RMSimpleResponse>());
      n.d().online(&h, nullptr, 0, nullptr, rs.back().get());
    }
    for (auto& r : rs) {
      r->waitComplete(std::chrono::seconds(120));
      cu_rel_error_1(r->getError());
    }
    state.PauseTiming();
    for (const auto& h : hs) n.rcp(h)->setOpState(TARN_OPSTATE_OFFLINE);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_HundredOnlinesAtOnce)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The user look-up of one run as root (the user, then its group list): the
// name service asked, as each run did before the runner kept the answers
// (Arg 0), and a kept answer (Arg 1).
void BM_UserLookUp(benchmark::State& state) {
  const bool kept = state.range(0) != 0;
  moxa_base::SystemUserSource system;
  moxa_base::UserCache& cache = moxa_base::UserCache::instance();
  for (auto _ : state) {
    if (kept) {
      benchmark::DoNotOptimize(cache.find("root", true));
    } else {
      moxa_base::UserRecord user;
      bool found = false;
      system.findUser("root", user, &found);
      benchmark::DoNotOptimize(system.groupsOf("root", user.gid));
    }
  }
}
BENCHMARK(BM_UserLookUp)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

double wallSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double cpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// What `start` costs this process's CPU when called 100 times a second for
// 10 s from one plain thread; `start` begins a run of /bin/true and waits
// for its end.
template <typename Start>
void cpuAtHundredPerSecond(benchmark::State& state, Start start) {
  for (auto _ : state) {
    const double self0 = cpuSeconds(RUSAGE_SELF);
    const auto t0 = Clock::now();
    int runs = 0;
    for (auto next = t0; next < t0 + std::chrono::seconds(10); next += std::chrono::milliseconds(10)) {
      std::this_thread::sleep_until(next);
      if (!start()) break;
      ++runs;
    }
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double self = cpuSeconds(RUSAGE_SELF) - self0;
    state.counters["self_cpu_pct_of_core"] = 100.0 * self / wall;
    state.counters["self_us_per_run"] = runs == 0 ? 0.0 : 1e6 * self / runs;
  }
}

// The floor under the monitor's own CPU: the same 100 processes a second
// (/bin/true), spawned and reaped by one plain thread with no runner, for
// 10 s. What the kernel charges the parent for making and reaping a
// process (its task, stack and descriptor table) is in every design that
// starts one per run.
void BM_SpawnCpuFloor(benchmark::State& state) {
  cpuAtHundredPerSecond(state, [] {
    char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) return false;
    int status = 0;
    return waitpid(pid, &status, 0) == pid;
  });
}
BENCHMARK(BM_SpawnCpuFloor)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// The least a process pays to start and reap one child of its own: a
// clone that shares the memory until the exec (no page tables copied),
// on a stack kept for every run, then the reap. The floor under any
// runner that starts a process per run.
void BM_CloneCpuFloor(benchmark::State& state) {
  static char stack[64 * 1024];
  cpuAtHundredPerSecond(state, [] {
    const pid_t pid = clone(
        [](void*) -> int {
          static char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
          execve(argv[0], argv, environ);
          _exit(127);
        },
        stack + sizeof stack, CLONE_VM | CLONE_VFORK | SIGCHLD, nullptr);
    if (pid < 0) return false;
    int status = 0;
    return waitpid(pid, &status, 0) == pid;
  });
}
BENCHMARK(BM_CloneCpuFloor)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// The command runner alone, as the monitor uses it (an asynchronous run
// with both streams captured, followed on a kept thread), without the
// class around it.
void BM_RunnerCpuAlone(benchmark::State& state) {
  moxa_base::CCommand cmd(moxa_base::CCommand::kNewProcessGroup);
  static char* const noEnv[] = {nullptr};
  cpuAtHundredPerSecond(state, [&cmd] {
    cmd.runUserCommand("/bin/true", noEnv, nullptr,
                       moxa_base::CCommand::kCaptureStdout | moxa_base::CCommand::kCaptureStderr);
    cmd.waitCompletion();
    return true;
  });
}
BENCHMARK(BM_RunnerCpuAlone)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// Processor time of this process (RUSAGE_SELF), of this thread alone
// (RUSAGE_THREAD) or of its reaped children (RUSAGE_CHILDREN), user and
// system apart, in seconds.
struct Cpu {
  double user = 0, sys = 0;
  double total() const { return user + sys; }
  Cpu operator-(const Cpu& o) const { return {user - o.user, sys - o.sys}; }
};
Cpu cpuOf(int who) {
  rusage u{};
  getrusage(who, &u);
  return {static_cast<double>(u.ru_utime.tv_sec) + static_cast<double>(u.ru_utime.tv_usec) / 1e6,
          static_cast<double>(u.ru_stime.tv_sec) + static_cast<double>(u.ru_stime.tv_usec) / 1e6};
}

// The 500 monitored resources, defined once for every repetition.
struct MonitoredSet {
  std::string stamps, monitor;
  std::vector<qn_resource_handle> hs;
};
MonitoredSet& monitoredSet() {
  static MonitoredSet* set = [] {
    auto* m = new MonitoredSet;
    Node& n = node();
    m->stamps = n.root() + "/stamps";
    std::filesystem::create_directories(m->stamps);
    m->monitor = n.root() + "/monitor";
    std::ofstream(m->monitor) << "#!/bin/bash\nprintf '%s\\n' \"$EPOCHREALTIME\" >> " << m->stamps
                              << "/\"$AX_INSTANCE_NAME\"\nexit 2\n";
    std::filesystem::permissions(m->monitor, std::filesystem::perms::owner_all);
    for (int i = 0; i < 500; ++i) {
      const std::string name = "mon" + std::to_string(i);
      qn_resource_handle h = n.define(name, "/bin/true", m->monitor, 1);
      n.setText(h, kAttrInstanceName, name);
      m->hs.push_back(h);
    }
    return m;
  }();
  return *set;
}

// 500 resources monitored at a 5 s period for 30 s: the daemon's processor
// time (RUSAGE_SELF, user and system apart; its reaped children, the
// monitor scripts, apart again), the rate of runs reached (100 a second
// wanted) and the spread of the period (each run stamps the time; the gaps
// between one resource's runs). Then, in the same repetition, the floor
// under it: as many bare starts and reaps of the same monitor command, over
// as long, from one plain thread (its own processor time, RUSAGE_THREAD),
// each the least a process pays for one (floor_us_per_run).
// above_floor_us_per_run is the daemon's own cost a run beyond the process
// it must start; above_floor_pct_of_core that at the rate reached,
// above_floor_pct_at_100_per_s at the rate wanted (goal: 1 % of a core,
// about 100 us a run). Five repetitions: read the median and the spread
// (min, max).
void BM_MonitorFiveHundredResources(benchmark::State& state) {
  Node& n = node();
  MonitoredSet& set = monitoredSet();
  for (auto _ : state) {
    // Each repetition counts only its own stamps.
    std::filesystem::remove_all(set.stamps);
    std::filesystem::create_directories(set.stamps);
    for (const auto& h : set.hs) {
      rm_monitoring_data md{kDynOpState, 0};
      RMAttributeValueResponse r;
      n.d().startMonitoringResource(&h, &md, 1, &r);
      r.waitComplete(std::chrono::seconds(60));
    }
    // Settled: the first runs are over; measure from here.
    std::this_thread::sleep_for(std::chrono::seconds(6));
    const Cpu self0 = cpuOf(RUSAGE_SELF);
    const Cpu children0 = cpuOf(RUSAGE_CHILDREN);
    const double wall0 = wallSeconds();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(30));
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const Cpu self = cpuOf(RUSAGE_SELF) - self0;
    const Cpu children = cpuOf(RUSAGE_CHILDREN) - children0;
    const double wall1 = wallSeconds();
    for (const auto& h : set.hs) {
      rm_attribute_id_t id = kDynOpState;
      RMAttributeIdResponse r;
      n.d().stopMonitoringResource(&h, &id, 1, &r);
      r.waitComplete(std::chrono::seconds(60));
    }
    std::vector<double> gaps;
    std::size_t inWindow = 0;
    for (int i = 0; i < 500; ++i) {
      std::ifstream in(set.stamps + "/mon" + std::to_string(i));
      double prev = 0, t = 0;
      while (in >> t) {
        if (prev != 0) gaps.push_back(t - prev);
        if (t >= wall0 && t < wall1) ++inWindow;
        prev = t;
      }
    }
    // The floor of the same repetition: as many bare starts and reaps of
    // the same monitor command as the window held, spread over as long a
    // time, from one plain thread of this process (monitoring stopped),
    // each the least a process pays for one (a clone sharing the memory
    // until the exec, on a kept stack, then the reap).
    const std::size_t floorRuns = inWindow;
    static std::string floorCommand;
    floorCommand = set.monitor;
    static std::vector<char*> floorEnv;
    static std::string floorName = "AX_INSTANCE_NAME=floor";
    floorEnv.clear();
    for (char** v = environ; *v != nullptr; ++v) floorEnv.push_back(*v);
    floorEnv.push_back(floorName.data());
    floorEnv.push_back(nullptr);
    static char floorStack[64 * 1024];
    const Cpu floorSelf0 = cpuOf(RUSAGE_THREAD);
    const auto f0 = Clock::now();
    std::size_t floorDone = 0;
    for (std::size_t i = 0; i < floorRuns; ++i) {
      std::this_thread::sleep_until(f0 +
                                    std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                        wall * static_cast<double>(i) / static_cast<double>(floorRuns))));
      const pid_t pid = clone(
          [](void*) -> int {
            char* argv[] = {floorCommand.data(), nullptr};
            execve(argv[0], argv, floorEnv.data());
            _exit(127);
          },
          floorStack + sizeof floorStack, CLONE_VM | CLONE_VFORK | SIGCHLD, nullptr);
      if (pid < 0) break;
      int status = 0;
      if (waitpid(pid, &status, 0) != pid) break;
      ++floorDone;
    }
    const double floorWall = std::chrono::duration<double>(Clock::now() - f0).count();
    const Cpu floorSelf = cpuOf(RUSAGE_THREAD) - floorSelf0;
    const double runs = static_cast<double>(inWindow);
    const double perRun = runs == 0 ? 0.0 : 1e6 / runs;
    const double floorPerRun = floorDone == 0 ? 0.0 : 1e6 / static_cast<double>(floorDone);
    const double rate = runs / wall;
    state.counters["runs_in_window"] = runs;
    state.counters["runs_per_s"] = rate;
    // The daemon's own threads; its children are the scripts.
    state.counters["self_us_per_run"] = self.total() * perRun;
    state.counters["self_user_us_per_run"] = self.user * perRun;
    state.counters["self_sys_us_per_run"] = self.sys * perRun;
    state.counters["self_cpu_pct_of_core"] = 100.0 * self.total() / wall;
    state.counters["children_us_per_run"] = children.total() * perRun;
    state.counters["children_cpu_pct_of_core"] = 100.0 * children.total() / wall;
    state.counters["floor_runs"] = static_cast<double>(floorDone);
    state.counters["floor_wall_s"] = floorWall;
    state.counters["floor_us_per_run"] = floorSelf.total() * floorPerRun;
    state.counters["floor_user_us_per_run"] = floorSelf.user * floorPerRun;
    state.counters["floor_sys_us_per_run"] = floorSelf.sys * floorPerRun;
    const double above = self.total() * perRun - floorSelf.total() * floorPerRun;
    state.counters["above_floor_us_per_run"] = above;
    state.counters["above_floor_pct_of_core"] = above * rate / 1e4;
    state.counters["above_floor_pct_at_100_per_s"] = above * 100.0 / 1e4;
    state.counters["period_p50_s"] = quantile(gaps, 0.5);
    state.counters["period_p99_s"] = quantile(gaps, 0.99);
    state.counters["period_max_s"] = gaps.empty() ? 0.0 : gaps.back();
    state.counters["period_min_s"] = gaps.empty() ? 0.0 : gaps.front();
  }
}
BENCHMARK(BM_MonitorFiveHundredResources)
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->ComputeStatistics("min",
                        [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
    ->ComputeStatistics("max",
                        [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });

}  // namespace

BENCHMARK_MAIN();

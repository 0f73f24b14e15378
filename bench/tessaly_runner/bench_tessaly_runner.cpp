// The application command runner of Quor.Tessalyd on one node's control
// point, with real commands, in real time:
//  - the cost of one online through the runner beyond the child's own
//    spawn and exit (the same /bin/true spawned and reaped directly is the
//    baseline), asynchronous and synchronous (RunCommandsSync 1 and 0);
//  - 100 onlines asked at once, through the class's two command workers;
//  - the daemon's CPU (children excluded) and the jitter of the monitor
//    period with 500 monitored resources at a 5 s period.
// Goals: overhead <= 2 ms per direction; monitoring <= 2% of one core.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <cu_error.h>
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

double cpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// 500 resources monitored at a 5 s period for 30 s: the daemon's CPU
// share of one core (its children's apart) and the spread of the period
// (each run stamps the time; the gaps between one resource's runs).
void BM_MonitorFiveHundredResources(benchmark::State& state) {
  Node& n = node();
  const std::string stamps = n.root() + "/stamps";
  std::filesystem::create_directories(stamps);
  const std::string monitor = n.root() + "/monitor";
  std::ofstream(monitor) << "#!/bin/bash\nprintf '%s\\n' \"$EPOCHREALTIME\" >> " << stamps
                         << "/\"$AX_INSTANCE_NAME\"\nexit 2\n";
  std::filesystem::permissions(monitor, std::filesystem::perms::owner_all);
  std::vector<qn_resource_handle> hs;
  for (int i = 0; i < 500; ++i) {
    const std::string name = "mon" + std::to_string(i);
    qn_resource_handle h = n.define(name, "/bin/true", monitor, 1);
    const rm_attribute_value inst[] = {text(kAttrInstanceName, name.c_str())};
    RMAttributeIdResponse s;
    n.d().setResourceAttributes(&h, inst, 1, &s);
    s.waitComplete(std::chrono::seconds(60));
    auto answers = s.getAnswers();
    RMReleaseAnswers(answers);
    hs.push_back(h);
  }
  for (auto _ : state) {
    for (const auto& h : hs) {
      rm_monitoring_data md{kDynOpState, 0};
      RMAttributeValueResponse r;
      n.d().startMonitoringResource(&h, &md, 1, &r);
      r.waitComplete(std::chrono::seconds(60));
    }
    // Settled: the first runs are over; measure from here.
    std::this_thread::sleep_for(std::chrono::seconds(6));
    const double self0 = cpuSeconds(RUSAGE_SELF);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(30));
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double self = cpuSeconds(RUSAGE_SELF) - self0;
    for (const auto& h : hs) {
      rm_attribute_id_t id = kDynOpState;
      RMAttributeIdResponse r;
      n.d().stopMonitoringResource(&h, &id, 1, &r);
      r.waitComplete(std::chrono::seconds(60));
    }
    std::vector<double> gaps;
    for (int i = 0; i < 500; ++i) {
      std::ifstream in(stamps + "/mon" + std::to_string(i));
      double prev = 0, t = 0;
      while (in >> t) {
        if (prev != 0) gaps.push_back(t - prev);
        prev = t;
      }
    }
    std::sort(gaps.begin(), gaps.end());
    auto at = [&](double q) {
      return gaps.empty() ? 0.0 : gaps[static_cast<std::size_t>(q * (gaps.size() - 1))];
    };
    state.counters["cpu_pct_of_core"] = 100.0 * self / wall;
    state.counters["runs"] = static_cast<double>(gaps.size() + 500);
    state.counters["period_p50_s"] = at(0.5);
    state.counters["period_p99_s"] = at(0.99);
    state.counters["period_max_s"] = gaps.empty() ? 0.0 : gaps.back();
    state.counters["period_min_s"] = gaps.empty() ? 0.0 : gaps.front();
  }
}
BENCHMARK(BM_MonitorFiveHundredResources)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();

// The Java publishers' speed: events per second into the SQLite reporting
// database (each event committed before the broker answers, as the
// publisher's one-call-per-event acknowledgement asks) and through the
// adapter (pulled one at a time through the event function, written to a
// file listener), in this process's VM; and each program's start to its
// first useful point with its resident memory, in a child of its own.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "publisher/PubData.h"
#include "publisher/PubMQ.h"
#include "publisher/pub_msg.h"
#include "pubjdbc/PubJDBC.h"
#include "pubruk/PubRUK.h"
#include "qn/jvm.h"

namespace fs = std::filesystem;

namespace {

// One root for the whole program (the VM's properties are fixed at its
// start).
const std::string& Root() {
  static const std::string root =
      [] {
        char tmpl[] = "/tmp/bench_java_XXXXXX";
        const char* made = mkdtemp(tmpl);
        std::string r = made != nullptr ? made : "/tmp";
        setenv("QN_ROOT", r.c_str(), 1);
        setenv("QN_JAVA_CODEBASE", QN_BENCH_CODEBASE, 1);
        fs::create_directories(r + "/etc/opt/Quor/kovra/zal/cfg");
        std::ofstream(r + "/etc/opt/Quor/kovra/zal/cfg/zal.adapter.properties")
            << "listener=file:" << r << "/adapter-events.txt\n";
        std::ofstream(r + "/rpt.conf")
            << "reporting-java-home=" QN_BENCH_JAVA_HOME "\nreporting-ossa-name=bench\n"
            << "reporting-ossa-server=x\nreporting-ossa-port=0\nreporting-ossa-user=x\n"
            << "reporting-ossa-password=x\nreporting-ossa-schema=x\n";
        std::ofstream(r + "/ruk.conf") << "# the system's JDK\n";
        publisher_setStdoutTrace(false);
        return r;
      }();
  return root;
}

PubRUK* g_ruk = nullptr;
PubMQ* g_mq = nullptr;
const char* benchGetEvent() { return PubRUK::pullEvent(g_ruk, g_mq); }

// The VM with both publishers' classes and the adapter's options.
bool StartVm() {
  Root();
  if (qn_jvm_vm() != nullptr) return true;
  char cp[8192];
  if (PubJDBC::classPath(cp, sizeof cp) != 0) return false;
  const auto options = PubRUK::jvmOptions(PubRUK::kMainClass, benchGetEvent);
  if (options.empty()) return false;
  const std::string classPath =
      std::string(cp) + ":" + options[0].substr(std::string("-Djava.class.path=").size());
  std::vector<const char*> rest;
  const std::string rootOption = "-Dqn.root=" + Root();
  rest.push_back(rootOption.c_str());
  for (std::size_t i = 1; i < options.size(); i++) rest.push_back(options[i].c_str());
  char err[512];
  return qn_jvm_start(nullptr, classPath.c_str(), rest.data(), static_cast<int>(rest.size()), err,
                      sizeof err) == 0;
}

ixo_evt_table_row_t* StatusRow(int i) {
  ixo_evt_table_row_t* r = PubData::createQXTTableRow(IXO_EVT_MAX_COLUMNS);
  PubData::resetQXTTableRow(r);
  PubData::setCol(r, 4, 21, nullptr);
  PubData::setCol(r, 3, 0, "dom");
  const std::string name = "Quor.Application:app" + std::to_string(i % 500) + ":n1";
  PubData::setCol(r, 8, 0, name.c_str());
  PubData::setCol(r, 39, 0, i % 2 ? "Online" : "Offline");
  PubData::setCol(r, 40, 0, i % 2 ? "Offline" : "Online");
  PubData::setCol(r, 68, 0, "Ok");
  return r;
}

void releaseRow(void* event) { PubData::deleteQXTTableRow(static_cast<ixo_evt_table_row_t*>(event)); }

void BM_ReportingDatabaseEvents(benchmark::State& state) {
  if (!StartVm()) {
    state.SkipWithError("no Java VM");
    return;
  }
  PubJDBC pub("/rpt.conf", "RPT");
  if (pub.startJVM(PubJDBC::kBrokerClass, qn_jvm_default_library(), true) != 0) {
    state.SkipWithError("the reporting database cannot be used");
    return;
  }
  std::vector<ixo_evt_table_row_t*> rows;
  for (int i = 0; i < 1000; i++) rows.push_back(StatusRow(i));
  std::size_t n = 0;
  for (auto _ : state) {
    if (pub.sendEvent(rows[n++ % rows.size()]) != 0) state.SkipWithError("the broker refused an event");
  }
  for (auto* r : rows) PubData::deleteQXTTableRow(r);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ReportingDatabaseEvents)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

// One run of the adapter's main over `state.range(0)` queued events.
void BM_AdapterEvents(benchmark::State& state) {
  if (!StartVm()) {
    state.SkipWithError("no Java VM");
    return;
  }
  const int events = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(Root() + "/adapter-events.txt");
    PubRUK pub("/ruk.conf", "RUK");
    PubMQ mq(releaseRow);
    pub.setMQ(&mq);
    mq.initQueue(&pub);
    g_ruk = &pub;
    g_mq = &mq;
    std::thread producer([&] {
      for (int i = 0; i < events; i++) {
        while (mq.size() >= PubMQ::PUB_MQ_QUEUE_SIZE_MAX - 1) std::this_thread::yield();
        mq.enqueue(StatusRow(i));
      }
      mq.enqueue(nullptr);
    });
    state.ResumeTiming();
    const int rc = PubRUK::startJVM(PubRUK::kMainClass, "main", 0, nullptr, benchGetEvent, nullptr);
    state.PauseTiming();
    mq.termQueue(&pub);
    producer.join();
    if (rc != 0) state.SkipWithError("the adapter failed");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * events);
}
BENCHMARK(BM_AdapterEvents)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();

// A program run in a child: `args` after the program, input closed at once.
// Reports the wall time and the child's peak resident memory.
void RunProgram(benchmark::State& state, const char* program, const std::vector<std::string>& args) {
  Root();
  long peakKb = 0;
  for (auto _ : state) {
    const pid_t pid = fork();
    if (pid == 0) {
      std::vector<char*> argv{const_cast<char*>(program)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execv(program, argv.data());
      ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    peakKb = std::max(peakKb, usage.ru_maxrss);
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 127) state.SkipWithError("the program did not run");
  }
  state.counters["peak_rss_MiB"] = static_cast<double>(peakKb) / 1024.0;
}

// Pelmor in test mode: the VM's start, the broker's class and the
// database's connection check.
void BM_PelmorStartToConnectionCheck(benchmark::State& state) {
  RunProgram(state, QN_BENCH_PELMOR, {"/rpt.conf", "RPT", "true", "1"});
}
BENCHMARK(BM_PelmorStartToConnectionCheck)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// ZALAdapter with an empty stream: the VM's start, the adapter's main, its
// first pull (the program's stop) and the end.
void BM_ZalAdapterStartToFirstPull(benchmark::State& state) {
  RunProgram(state, QN_BENCH_ZALADAPTER, {"/ruk.conf", "RUK", "false", "1"});
}
BENCHMARK(BM_ZalAdapterStartToFirstPull)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();

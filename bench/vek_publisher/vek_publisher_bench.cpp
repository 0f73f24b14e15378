// The event-server publisher PubVEK to the event-server stand-in on
// loopback, whole events from the row to the server's hands:
//
// - BM_Publish/<pause ms>/<tls>/<buffered>: events per second of one publisher,
//   batches of 1,000 rows, each batch waited for at the server. With the
//   2 ms pause the program keeps after every put, the rate is capped near
//   500 per second; pause 0 is this benchmark's measurement mode only (the
//   program always pauses).
//   <buffered> 1: the client buffers (BufferEvents=YES, a 32 MB buffer
//   file, synced to disk at every put and every send); 0: it sends at the
//   put.
// - BM_Drain10k/<tls>/<packet>: 10,000 events buffered while the server
//   refused connections, then the time from the server's return until the
//   last of them arrived: events per second of the drain, one event per
//   send or packets of up to <packet> bytes (MaxPacketSize).
//
// - BM_ThroughTheProgram/<tls>: the same from the daemon's side, the path
//   an event takes in the daemon: the publisher module's publish call, the
//   plug-in library, the pipe, the program VEKPublisher (which always
//   pauses) and the client, batches of 500 rows, without buffering.
//
// The client keeps one connection (ConnectionMode=co). Certificates are
// made at start.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "ed_vtl.h"
#include "publisher/PubData.h"
#include "publisher/PubModule.h"
#include "publisher/pub_msg.h"
#include "pubvek/PubVEK.h"
#include "qn/eventd/event_server.h"
#include "vek_config_internal.h"
#include "vtl_test_pki.h"

namespace fs = std::filesystem;

namespace {

constexpr char kConfig[] = "/etc/Sarvo/vek/VEKPublisher.conf";

class Fixture {
 public:
  Fixture(bool secured, bool buffered, long packetSize = 0) {
    publisher_setStdoutTrace(false);
    char tmpl[] = "/tmp/vek_pub_bench_XXXXXX";
    root_ = mkdtemp(tmpl);
    setenv("QN_ROOT", root_.c_str(), 1);
    fs::create_directories(root_ / "etc/Sarvo/vek");
    vek_config_reset();
    qn::eventd::Options opt;
    if (secured) {
      ed_vtl_set_library_path(VTL7SSL_PATH);
      vtltest::Cert ca = vtltest::MakeAuthority("Bench Authority");
      vtltest::Cert leaf = vtltest::MakeLeaf(ca, "server", {"localhost"}, {"127.0.0.1"});
      vtltest::WriteKeystore((root_ / "etc/vek/client").string(), {&ca}, nullptr);
      opt.tlsCertFile = (root_ / "server.pem").string();
      opt.tlsKeyFile = (root_ / "server.key").string();
      vtltest::WriteFile(opt.tlsCertFile, leaf.certPem());
      vtltest::WriteFile(opt.tlsKeyFile, leaf.keyPem());
    }
    server_ = std::make_unique<qn::eventd::EventServer>(opt);
    std::string error;
    if (!server_->start(&error)) return;
    std::ofstream(root_ / std::string(kConfig).substr(1))
        << "ServerLocation=127.0.0.1\nServerPort=" << server_->port()
        << "\nBufferEvents=" << (buffered ? "YES" : "NO")
        << "\nBufEvtPath=/etc/Sarvo/vek/cache\nBufEvtMaxSize=33554432\nMaxPacketSize=" << packetSize << "\n"
        << "TransportList=s\nsType=" << (secured ? "SSL" : "SOCKET")
        << "\nsChannels=c\ncServerLocation=127.0.0.1\nConnectionMode=co\nRetryInterval=1\ncPort="
        << server_->port() << "\n"
        << (secured ? "cSSLKeystore=/etc/vek/client\n" : "");
    vek_ = std::make_unique<PubVEK>(kConfig, "VEK");
    started_ = true;
    secured_ = secured;
  }
  ~Fixture() {
    vek_.reset();
    server_.reset();
    vek_config_reset();
    unsetenv("QN_ROOT");
    fs::remove_all(root_);
  }
  bool started() const { return started_; }
  const fs::path& root() const { return root_; }
  bool secured() const { return secured_; }
  PubVEK& vek() { return *vek_; }
  qn::eventd::EventServer& server() { return *server_; }
  void publish(int n) { vek_->publish(row(n)); }
  static ixo_evt_table_row_t* row(int n) {
    ixo_evt_table_row_t* r = PubData::createQXTTableRow(IXO_EVT_MAX_COLUMNS);
    PubData::resetQXTTableRow(r);
    PubData::setCol(r, 3, -1, "prod");
    PubData::setCol(r, 4, 21, nullptr);
    PubData::setCol(r, 5, -1, "[StatusObservedChanged]");
    PubData::setCol(r, 6, 20, nullptr);
    PubData::setCol(r, 8, -1, ("Quor.Test:r" + std::to_string(n) + ":n1").c_str());
    PubData::setCol(r, 39, 1, "Online");
    return r;
  }

 private:
  fs::path root_;
  std::unique_ptr<qn::eventd::EventServer> server_;
  std::unique_ptr<PubVEK> vek_;
  bool started_ = false;
  bool secured_ = false;
};

void BM_Publish(benchmark::State& state) {
  const auto pause = std::chrono::milliseconds(state.range(0));
  Fixture f(state.range(1) != 0, state.range(2) != 0);
  if (!f.started()) {
    state.SkipWithError("no event server");
    return;
  }
  f.vek().setPutPause(pause);
  constexpr int kBatch = 1000;
  std::size_t expected = 0;
  int n = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; i++) f.publish(++n);
    expected += kBatch;
    if (!f.server().waitForEvents(expected, std::chrono::seconds(120))) {
      state.SkipWithError("events did not arrive");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(expected));
  state.counters["events_per_s"] =
      benchmark::Counter(static_cast<double>(expected), benchmark::Counter::kIsRate);
}

void BM_Drain10k(benchmark::State& state) {
  constexpr int kEvents = 10000;
  for (auto _ : state) {
    Fixture f(state.range(0) != 0, true, state.range(1));
    if (!f.started()) {
      state.SkipWithError("no event server");
      return;
    }
    f.vek().setPutPause(std::chrono::milliseconds(0));
    f.server().setMode(qn::eventd::Mode::kRefuse);
    for (int i = 1; i <= kEvents; i++) f.publish(i);
    const auto back = std::chrono::steady_clock::now();
    f.server().setMode(qn::eventd::Mode::kAccept);
    if (!f.server().waitForEvents(kEvents, std::chrono::seconds(300))) {
      state.SkipWithError("the buffered events did not all arrive");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count());
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}

void BM_ThroughTheProgram(benchmark::State& state) {
  Fixture f(state.range(0) != 0, false);
  if (!f.started()) {
    state.SkipWithError("no event server");
    return;
  }
  const fs::path& root = f.root();
  fs::create_directories(root / "usr/sbin/moxa/bin");
  fs::create_directories(root / "usr/sbin/moxa/lib");
  fs::create_directories(root / "var/qn/IW/log/tn/Quor.Morvane");
  fs::create_symlink(QN_VEK_PROGRAM, root / "usr/sbin/moxa/bin/VEKPublisher");
  fs::copy_file(QN_VEK_PLUGIN, root / "usr/sbin/moxa/lib/libVEKPublisher.so");
  if (f.secured()) fs::copy_file(VTL7SSL_PATH, root / "usr/sbin/moxa/lib/libvtl7ssl.so");
  PubModule module;
  module.setPublisherName("VEK");
  module.addParam("LIBRARYPATH", "/usr/sbin/moxa/lib/libVEKPublisher.so");
  module.addParam("CONFIGPATH", kConfig);
  module.initDLL();
  constexpr int kBatch = 500;
  std::size_t expected = 0;
  int n = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; i++) {
      ixo_evt_table_row_t* r = Fixture::row(++n);
      module.publish(r);
      PubData::deleteQXTTableRow(r);
    }
    expected += kBatch;
    if (!f.server().waitForEvents(expected, std::chrono::seconds(120))) {
      state.SkipWithError("events did not arrive");
      break;
    }
  }
  module.destroyDLL();
  state.SetItemsProcessed(static_cast<int64_t>(expected));
  state.counters["events_per_s"] =
      benchmark::Counter(static_cast<double>(expected), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_Publish)
    ->ArgNames({"pause_ms", "tls", "buffered"})
    ->Args({2, 0, 1})
    ->Args({0, 0, 1})
    ->Args({2, 0, 0})
    ->Args({0, 0, 0})
    ->Args({2, 1, 0})
    ->Args({0, 1, 0})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThroughTheProgram)
    ->ArgName("tls")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Drain10k)
    ->ArgNames({"tls", "packet"})
    ->Args({0, 0})
    ->Args({0, 65536})
    ->Args({1, 65536})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// Drain rate of a buffering handle after an outage: 10,000 events wait in
// the buffer file (16 MB, so that none is dropped) while the server stalls; the benchmark measures from the
// server's return until the last event was accepted, one event per pass or
// in packets of "MaxPacketSize" bytes. The server is the scriptable fake
// transport of the event buffer's tests, which costs next to nothing.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "ed_fake_transport.h"
#include "vek_api.h"

namespace fs = std::filesystem;

namespace {

constexpr int kEvents = 10000;

// An event text of about `size` bytes in the publisher's slot layout.
std::string EventText(int seq, size_t size) {
  std::string text = "Arvolen_Resource_Status_Change;severity=WARNING;seq=" + std::to_string(seq) + ";msg='";
  while (text.size() + 1 < size) text += 'x';
  text += "'";
  return text;
}

class Outage {
 public:
  Outage(long packet_size, size_t event_size) {
    char tmpl[] = "/tmp/edc_drain_bench_XXXXXX";
    root_ = mkdtemp(tmpl);
    setenv("QN_ROOT", root_.c_str(), 1);
    fs::create_directories(root_ / "var/ev");
    std::string config = (root_ / "vek.conf").string();
    std::ofstream out(config);
    out << "BufferEvents=YES\nBufEvtPath=/var/buf/cache\nBufEvtMaxSize=16384\nEventMaxSize=8192\n"
           "MaxPacketSize="
        << packet_size
        << "\nTransportList=f\nfType=FILE\nfChannels=c\n"
           "cFileName=/var/ev/out\n";
    out.close();
    handle_ = vek_create_handle_c(config.c_str(), nullptr, 0, 0, 2, VEK_DELIVERY_MODE_SEND);
    if (!handle_) return;
    fake_.KeepPayloads(false);
    fake_.Install(handle_);
    // The first event stalls the sender in its send; the rest wait in the file.
    fake_.SetMode(edtest::FakeTransport::kStall);
    for (int i = 0; i < kEvents; i++) {
      int rc = vek_put_event(handle_, EventText(i, event_size).c_str());
      if (rc <= 0) {
        ok_ = false;
        return;
      }
      bytes_ += rc;
    }
    while (fake_.Stalled() == 0) std::this_thread::yield();
    ok_ = true;
  }
  ~Outage() {
    fake_.Release();
    if (handle_) vek_destroy_handle(handle_);
    unsetenv("QN_ROOT");
    fs::remove_all(root_);
  }
  bool ok() const { return ok_; }
  // The server returns; waits until every event arrived.
  void Drain() {
    fake_.Release();
    fake_.WaitForBytes(bytes_);
  }
  long bytes() const { return bytes_; }

 private:
  fs::path root_;
  edtest::FakeTransport fake_;
  VekHandle* handle_ = nullptr;
  long bytes_ = 0;
  bool ok_ = false;
};

void BM_DrainAfterOutage(benchmark::State& state) {
  long bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto outage = std::make_unique<Outage>(state.range(0), static_cast<size_t>(state.range(1)));
    if (!outage->ok()) {
      state.SkipWithError("could not fill the buffer");
      break;
    }
    state.ResumeTiming();
    outage->Drain();
    state.PauseTiming();
    bytes += outage->bytes();
    outage.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
  state.SetBytesProcessed(bytes);
}

BENCHMARK(BM_DrainAfterOutage)
    ->ArgNames({"packet", "bytes"})
    ->Args({0, 200})
    ->Args({4096, 200})
    ->Args({65536, 200})
    ->Args({0, 1000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

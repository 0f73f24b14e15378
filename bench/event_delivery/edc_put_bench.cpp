// Events per second through the client's put path: submission filters, UTF-8
// conversion and normalising, into a FILE transport, for 200-byte and 4 KB
// event texts. The output file is started afresh every few thousand events
// so that the run does not fill the disk.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "vek_api.h"

namespace fs = std::filesystem;

namespace {

constexpr int kEventsPerFile = 4000;

// An event text of about `size` bytes in the publisher's slot layout.
std::string EventText(size_t size) {
  std::string text =
      "Arvolen_Resource_Status_Change;severity=WARNING;ax_event_reason=[OpState];"
      "ax_resource_name='Quor.Application:web:n1';ax_resource_type=Fixed;msg='";
  while (text.size() + 1 < size) text += 'x';
  text += "'";
  return text;
}

class PutFixture {
 public:
  explicit PutFixture(bool with_filters) {
    char tmpl[] = "/tmp/edc_bench_XXXXXX";
    root_ = mkdtemp(tmpl);
    setenv("QN_ROOT", root_.c_str(), 1);
    fs::create_directories(root_ / "var/ev");
    config_ = (root_ / "vek.conf").string();
    std::ofstream out(config_);
    out << "BufferEvents=NO\nEventMaxSize=8192\nTransportList=f\nfType=FILE\nfChannels=c\n"
           "cFileName=/var/ev/out\n";
    if (with_filters) {
      // Three filters that never match, so every event is compared and kept.
      out << "Filter:Class=Arvolen_Relationship_Change\n"
             "Filter:Class=Arvolen_Resource_Status_Change;severity=CRITICAL\n"
             "Filter:Class=re:'^Arvolen_Resource';ax_resource_name=re:'Quor\\.Test:'\n";
    }
    out.close();
    Open();
  }
  ~PutFixture() {
    vek_destroy_handle(handle_);
    unsetenv("QN_ROOT");
    fs::remove_all(root_);
  }
  void Open() {
    if (handle_) vek_destroy_handle(handle_);
    handle_ = vek_create_handle_c(config_.c_str(), nullptr, 0, 0, 2, VEK_DELIVERY_MODE_SEND);
  }
  VekHandle* handle() const { return handle_; }

 private:
  fs::path root_;
  std::string config_;
  VekHandle* handle_ = nullptr;
};

void BM_PutToFile(benchmark::State& state) {
  PutFixture fixture(state.range(1) != 0);
  if (!fixture.handle()) {
    state.SkipWithError("handle not created");
    return;
  }
  std::string text = EventText(static_cast<size_t>(state.range(0)));
  int in_file = 0;
  for (auto _ : state) {
    int rc = vek_put_event(fixture.handle(), text.c_str());
    if (rc <= 0) {
      state.SkipWithError("put failed");
      break;
    }
    if (++in_file == kEventsPerFile) {
      state.PauseTiming();
      fixture.Open();
      in_file = 0;
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

BENCHMARK(BM_PutToFile)
    ->ArgNames({"bytes", "filters"})
    ->Args({200, 0})
    ->Args({200, 1})
    ->Args({4096, 0})
    ->Args({4096, 1});

}  // namespace

BENCHMARK_MAIN();

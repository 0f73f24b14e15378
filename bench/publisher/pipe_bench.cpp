// Rows through the pipe to a publisher program, side by side with the bare
// pipe on this machine in the same run: rows per second and bytes per
// second of marker-and-row records read by the stream reader, against the
// same bytes written and read without framing (goal: at least half the
// bare bandwidth); and the cost of the reader's marker scan over a full
// stream buffer.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "publisher/PubData.h"
#include "publisher/PubExternal.h"
#include "publisher/PubStreamReader.h"
#include "publisher/pub_msg.h"

extern char** environ;

namespace {

constexpr long kRows = 2000;
constexpr std::size_t kRecord = PubStreamReader::kMarkerSize + PubStreamReader::kRecordSize;

void BM_PipeRowsToAProgram(benchmark::State& state) {
  publisher_setStdoutTrace(false);
  ixo_evt_table_row_t* row = PubData::createQXTTableRow(IXO_EVT_MAX_COLUMNS);
  PubData::setCol(row, 7, -1, "a resource went online");
  for (auto _ : state) {
    PubExternal e(QN_PUB_BENCH_READER, {"rows"});
    for (long i = 0; i < kRows; ++i)
      if (e.publish(row) != 0) state.SkipWithError("a row was not written");
    if (e.stopExternProcess(std::chrono::seconds(60)) != 0) state.SkipWithError("the reader failed");
  }
  PubData::deleteQXTTableRow(row);
  state.SetItemsProcessed(state.iterations() * kRows);
  state.SetBytesProcessed(state.iterations() * kRows * static_cast<long>(kRecord));
}
BENCHMARK(BM_PipeRowsToAProgram)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same bytes in the same chunks to a program that only reads them.
void BM_BarePipeToAProgram(benchmark::State& state) {
  std::vector<unsigned char> chunk(kRecord, 'x');
  for (auto _ : state) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) state.SkipWithError("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    char prog[] = QN_PUB_BENCH_READER;
    char mode[] = "bare";
    char* argv[] = {prog, mode, nullptr};
    pid_t pid = -1;
    ::posix_spawn(&pid, prog, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    for (long i = 0; i < kRows; ++i) {
      std::size_t at = 0;
      while (at < chunk.size()) {
        const ssize_t n = ::write(fds[1], chunk.data() + at, chunk.size() - at);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
    }
    ::close(fds[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.SetBytesProcessed(state.iterations() * kRows * static_cast<long>(kRecord));
}
BENCHMARK(BM_BarePipeToAProgram)->UseRealTime()->Unit(benchmark::kMillisecond);

// The marker scan over a stream buffer of five records: with a record at
// its start (the usual case), and with no marker at all (the worst).
void BM_MarkerScan(benchmark::State& state) {
  std::vector<unsigned char> stream(PubStreamReader::kStreamCapacity, 'x');
  if (state.range(0) == 1) {
    ixo_evt_table_row_t* row = PubData::createQXTTableRow(IXO_EVT_MAX_COLUMNS);
    std::memcpy(stream.data(), kPubMarker, PubStreamReader::kMarkerSize);
    std::memcpy(stream.data() + PubStreamReader::kMarkerSize, row, sizeof *row);
    PubData::deleteQXTTableRow(row);
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(PubStreamReader::findEvent(stream.data(), stream.size(), false));
  state.SetBytesProcessed(state.iterations() *
                          static_cast<long>(state.range(0) == 1 ? kRecord : stream.size()));
}
BENCHMARK(BM_MarkerScan)->Arg(1)->Arg(0);

}  // namespace
BENCHMARK_MAIN();

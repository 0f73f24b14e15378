// Cost of one batch of engine event data: build, preprocess, read every row
// and walk every consumer list, as the engine and the publisher do.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "ixo_evt_stream.h"

namespace {

// Serialises the given number of like events, each for the same three consumers, into one
// little-endian buffer. The build benchmark times this whole function, row and builder set-up
// included; the read benchmark calls it once before its timed loop and decodes the same bytes on
// each pass.
std::string makeBatch(int events) {
  ixo_evt_table_row_t* row = ixo_evt_createTableRow(83);
  ixo_evt_builder_t* b = ixo_evt_createBuilder();
  const char* consumers[] = {"VEK", "RUK", "Pelmor"};
  for (int i = 0; i < events; ++i) {
    ixo_evt_resetTableRow(row);
    for (int c = 0; c < 40; ++c) ixo_evt_addTableCol(row, ixo_evt_getTableAttributeName(c), c, nullptr);
    ixo_evt_setTableRowStrVal(row, 8, "apache/Fixed/Quor.Application/alpha");
    ixo_evt_builderAddEvent(b, row, consumers, 3);
  }
  void* buf = nullptr;
  size_t len = 0;
  ixo_evt_builderFinish(b, IXO_BYTE_ORDER_LITTLE, &buf, &len);
  // Copied by length, since the binary data may hold zero bytes; the library's buffer can then be
  // freed here.
  std::string out(static_cast<const char*>(buf), len);
  ixo_free(buf);
  ixo_evt_deleteBuilder(b);
  ixo_evt_deleteTableRow(row);
  return out;
}

void BM_BuildBatch(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(makeBatch(static_cast<int>(state.range(0))));
  // Counts events, not batches: 10 iterations at Arg(100) give 1000 items.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BuildBatch)->Arg(1)->Arg(100);

void BM_ReadBatch(benchmark::State& state) {
  std::string data = makeBatch(static_cast<int>(state.range(0)));
  ixo_evt_table_row_t* row = ixo_evt_createTableRow(83);
  for (auto _ : state) {
    ixo_stream_t* s = ixo_allocateStreamFromBuffer(data.data(), ixo_get_qxt_size(data.data()));
    ixo_cstream_t* cs = ixo_preprocessStream(s->start, s->maxSize, nullptr);
    int32_t rows = ixo_getTableRowNumber(cs, IXO_EVT_TABLE_EVENTS);
    ixo_cursor_t* cur = ixo_createCursor(cs);
    // The cursor walks the consumer lists while the event rows are read by index, so it must
    // advance exactly once per event to stay in step.
    ixo_getTableDesc(cur, IXO_EVT_TABLE_CONSUMERS);
    for (int32_t r = 0; r < rows; ++r) {
      ixo_evt_getEventTableRow(cs, IXO_EVT_TABLE_EVENTS, r, row);
      for (ixo_cursorFirstVarRpt(cur); ixo_cursorValidVarRpt(cur); ixo_cursorNextVarRpt(cur)) {
        ixo_dec_delete_col(ixo_dec_allocate_col(cur));
      }
      ixo_cursorNextRow(cur);
    }
    // Released in reverse order of creation, inside the loop, so teardown is part of the measured
    // cost.
    ixo_deleteCursor(cur);
    ixo_deleteCStream(cs);
    ixo_deleteStream(s);
  }
  ixo_evt_deleteTableRow(row);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadBatch)->Arg(1)->Arg(100);

}  // namespace

BENCHMARK_MAIN();

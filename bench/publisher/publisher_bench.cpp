// Events through the publishing path: the queue hand-over between a
// producer and a consumer thread (pointers only, rows never copied), the
// hand-over latency as the queue fills towards its bound and the drops
// under overload, and rows through the event filter with their event texts
// (goals: 1,000,000 hand-overs and 100,000 filtered rows per second on one
// core).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "publisher/PubData.h"
#include "publisher/PubFilter.h"
#include "publisher/PubMQ.h"
#include "publisher/PubPublisher.h"
#include "publisher/pub_msg.h"

namespace {

void noRelease(void*) {}

class Counter : public PubPublisher {
 public:
  void publish(void*) override { n.fetch_add(1, std::memory_order_relaxed); }
  std::atomic<long> n{0};
};

// Hand-over: one producer, one consumer thread; the items are one pointer.
void BM_QueueHandOver(benchmark::State& state) {
  publisher_setStdoutTrace(false);
  static int token;
  long sent = 0;
  long dropped = 0;
  for (auto _ : state) {
    PubMQ q(&noRelease);
    Counter c;
    std::thread consumer([&] { q.startQueue(&c); });
    const long n = state.range(0);
    for (long i = 0; i < n; ++i)
      if (q.enqueue(&token) == 3) ++dropped;
    q.enqueue(nullptr);
    consumer.join();
    sent += n;
  }
  state.SetItemsProcessed(sent);
  state.counters["dropped"] = static_cast<double>(dropped);
}
BENCHMARK(BM_QueueHandOver)->Arg(100000)->UseRealTime()->Unit(benchmark::kMillisecond);

// A slow consumer: the queue fills to its bound, and the producer's
// enqueue cost as it nears 1000, then the drops.
class Slow : public PubPublisher {
 public:
  void publish(void*) override {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
    while (std::chrono::steady_clock::now() < until) {
    }
  }
};

void BM_QueueOverload(benchmark::State& state) {
  publisher_setStdoutTrace(false);
  static int token;
  long dropped = 0;
  long sent = 0;
  double worstNs = 0;
  for (auto _ : state) {
    PubMQ q(&noRelease);
    Slow s;
    std::thread consumer([&] { q.startQueue(&s); });
    for (int i = 0; i < 5000; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      if (q.enqueue(&token) == 3) ++dropped;
      const double ns =
          std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
      if (q.size() > 900 && ns > worstNs) worstNs = ns;
    }
    q.enqueue(nullptr);
    consumer.join();
    sent += 5000;
  }
  state.SetItemsProcessed(sent);
  state.counters["dropped_per_5000"] = static_cast<double>(dropped) / static_cast<double>(state.iterations());
  state.counters["worst_enqueue_ns_near_bound"] = worstNs;
}
BENCHMARK(BM_QueueOverload)->UseRealTime()->Unit(benchmark::kMillisecond);

// A resource status row as the engine publishes it.
void statusRow(ixo_evt_table_row_t* row, int i) {
  PubData::resetQXTTableRow(row);
  PubData::setCol(row, 0, 2, nullptr);
  PubData::setCol(row, 1, 1, nullptr);
  PubData::setCol(row, 2, 1, "Tarn");
  PubData::setCol(row, 3, -1, "prod");
  PubData::setCol(row, 8, -1, "apache/Fixed/Quor.Application/alpha");
  PubData::setCol(row, 9, 1, nullptr);
  PubData::setCol(row, 23, -1, "0x55d0c0 4000 1 2 3 4");
  PubData::setCol(row, 24, 64, nullptr);
  PubData::setCol(row, 25, (i & 1) != 0 ? 16 : 64, nullptr);
  PubData::setCol(row, 26, 512, nullptr);
  PubData::setCol(row, 27, (i & 1) != 0 ? 4 : 512, nullptr);
  PubData::setCol(row, 28, 1, nullptr);
  PubData::setCol(row, 29, 1, nullptr);
  PubData::setCol(row, 30, 2, nullptr);
  PubData::setCol(row, 31, 2, nullptr);
  PubData::setCol(row, 32, 4, nullptr);
  PubData::setCol(row, 33, (i & 1) != 0 ? 8 : 4, nullptr);
  PubData::setCol(row, 70, 1, nullptr);
}

void BM_FilterRows(benchmark::State& state) {
  publisher_setStdoutTrace(false);
  ixo_evt_table_row_t* source = PubData::createQXTTableRow(IXO_EVT_MAX_COLUMNS);
  ixo_evt_table_row_t* row = PubData::createQXTTableRow(IXO_EVT_MAX_COLUMNS);
  PubFilter filter;
  long i = 0;
  long passed = 0;
  for (auto _ : state) {
    statusRow(source, static_cast<int>(i++));
    *row = *source;  // the agent's copy into its work row
    passed += filter.checkEventAttributes(row) == 0 ? 1 : 0;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["published"] = static_cast<double>(passed);
  PubData::deleteQXTTableRow(row);
  PubData::deleteQXTTableRow(source);
}
BENCHMARK(BM_FilterRows);

void BM_FilterAndEventText(benchmark::State& state) {
  publisher_setStdoutTrace(false);
  ixo_evt_table_row_t* row = PubData::createQXTTableRow(IXO_EVT_MAX_COLUMNS);
  PubFilter filter;
  std::vector<char> text(kPubTextSize);
  long i = 0;
  for (auto _ : state) {
    statusRow(row, static_cast<int>(i++));
    if (filter.checkEventAttributes(row) == 0) PubData::buildEventText(row, text.data(), 1);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetItemsProcessed(state.iterations());
  PubData::deleteQXTTableRow(row);
}
BENCHMARK(BM_FilterAndEventText);

}  // namespace

BENCHMARK_MAIN();

// Peer messages of the recovery daemons: segmenting and reassembling a
// message at the group's segment size, and a stream of hostile segments
// (first segments announcing large totals, repeats, overruns) fed to fresh
// messages, whose resident memory must stay flat.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "morvane/peer/Message.h"

namespace {

std::vector<std::vector<std::uint8_t>> cut(std::size_t payload, int maxSegment) {
  std::vector<std::uint8_t> data(payload, 0x5a);
  Message out(std::make_unique<MsgHdr>(SENDCONFIG_MSGID, 1, 2, false, 0x03020203, 0x03010000),
              std::move(data), maxSegment);
  std::vector<std::vector<std::uint8_t>> segs;
  for (;;) {
    std::vector<std::uint8_t> s;
    const int more = out.sendData(&s);
    if (s.empty()) break;
    segs.push_back(std::move(s));
    if (more == 0) break;
  }
  return segs;
}

void BM_SegmentAndReassemble(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    auto segs = cut(size, 2048);
    Message in;
    for (auto& s : segs) in.peerMsg(s.data(), s.size());
    benchmark::DoNotOptimize(in.getLen());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
  state.SetLabel("2048-byte segments");
}
BENCHMARK(BM_SegmentAndReassemble)->Arg(10 * 1024)->Arg(1024 * 1024);

long maxRssKb() {
  struct rusage u {};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void BM_HostileSegments(benchmark::State& state) {
  auto good = cut(3 * 2048, 2048);
  // A first segment announcing 60 MB, and the second one repeated past the
  // total.
  std::vector<std::uint8_t> huge = good[0];
  qn::bytes::store<std::uint32_t>(huge.data() + 20, 60u * 1024 * 1024, qn::bytes::hostOrder());
  const long before = maxRssKb();
  std::int64_t refused = 0;
  for (auto _ : state) {
    Message in;
    in.peerMsg(huge.data(), huge.size());
    for (int i = 0; i < 8; ++i) refused += in.peerMsg(good[1].data(), good[1].size()) != PEERMSG_TAKEN;
    refused += in.peerMsg(good[0].data(), good[0].size()) != PEERMSG_TAKEN;
  }
  state.counters["refused/s"] = benchmark::Counter(static_cast<double>(refused), benchmark::Counter::kIsRate);
  state.counters["rss_growth_kb"] = static_cast<double>(maxRssKb() - before);
}
BENCHMARK(BM_HostileSegments);

}  // namespace

BENCHMARK_MAIN();

// Service addresses on a veth pair in a private network namespace (root):
//  - the online of one IPv4 address (the alias, its mask and the two
//    gratuitous ARP requests) and its offline; goal <= 20 ms for the online;
//  - one pass of the interface watch with 100 aliases plumbed: reading the
//    interface list, comparing it with the previous one and setting the
//    state of 100 resources from it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <cu_ifs.h>

#include "ServiceIpNetns.h"
#include "tessaly/AddressValues.h"
#include "tessaly/ServiceIpOnline.h"

namespace {

using tessaly::testing::ServiceIpNetns;

tessaly::IfsList readList() {
  ifs_info_array* raw = nullptr;
  (void)cu_ifs_getaddrs_2(&raw, tessaly::kServiceIpIfsOptions);
  return tessaly::IfsList(raw);
}

void BM_Ipv4OnlineOffline(benchmark::State& state) {
  ServiceIpNetns ns;
  if (!ns.ok()) {
    state.SkipWithError(("no private network namespace: " + ns.error()).c_str());
    return;
  }
  const tessaly::ServiceIpAddress a = tessaly::makeServiceIpAddress("10.1.1.5", "255.255.255.0", 0);
  for (auto _ : state) {
    (void)tessaly::bringServiceIpOnline("", a);
    state.PauseTiming();
    (void)tessaly::takeServiceIpOffline(a);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Ipv4OnlineOffline)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Ipv4Offline(benchmark::State& state) {
  ServiceIpNetns ns;
  if (!ns.ok()) {
    state.SkipWithError(("no private network namespace: " + ns.error()).c_str());
    return;
  }
  const tessaly::ServiceIpAddress a = tessaly::makeServiceIpAddress("10.1.1.5", "255.255.255.0", 0);
  for (auto _ : state) {
    state.PauseTiming();
    (void)tessaly::bringServiceIpOnline("", a);
    state.ResumeTiming();
    (void)tessaly::takeServiceIpOffline(a);
  }
}
BENCHMARK(BM_Ipv4Offline)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NetIfCheckPassWith100Aliases(benchmark::State& state) {
  ServiceIpNetns ns;
  if (!ns.ok()) {
    state.SkipWithError(("no private network namespace: " + ns.error()).c_str());
    return;
  }
  std::vector<tessaly::ServiceIpAddress> addrs;
  for (int i = 0; i < 100; ++i) {
    const std::string text = "10.1.1." + std::to_string(100 + i);
    addrs.push_back(tessaly::makeServiceIpAddress(text.c_str(), "255.255.255.0", 0));
    (void)tessaly::bringServiceIpOnline("", addrs.back());
  }
  tessaly::IfsList previous = readList();
  std::uint32_t online = 0;
  for (auto _ : state) {
    tessaly::IfsList list = readList();
    const bool changed = cu_ifs_compare_2(list.get(), previous.get(), 0) != 0;
    benchmark::DoNotOptimize(changed);
    online = 0;
    for (const auto& a : addrs) online += tessaly::serviceIpOpState(list.get(), a, true) == 1 ? 1 : 0;
    previous = std::move(list);
  }
  state.counters["entries"] = previous ? static_cast<double>(previous->ifs_count) : 0.0;
  state.counters["online"] = online;
  for (const auto& a : addrs) (void)tessaly::takeServiceIpOffline(a);
}
BENCHMARK(BM_NetIfCheckPassWith100Aliases)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

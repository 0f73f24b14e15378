// The cost of configuration changes against the size of the model: a full
// replace push re-makes everything and grows with N; a single-resource update
// must stay flat as N grows.
//
// The model: N fixed resources in groups of 10, each running on one of 8
// nodes, each group in the cluster, the agent subscribed to every resource.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "wexae.h"

namespace {

constexpr const char* kAgent = "ZENOR_Agent/AGT";
constexpr int kNodes = 8;
constexpr int kPerGroup = 10;

// Names built by appending (gcc 12 warns falsely on "x" + std::to_string()).
std::string named(const char* head, int i, const char* tail) {
  std::string s(head);
  s.append(std::to_string(i));
  s.append(tail);
  return s;
}
std::string nodeName(int n) { return named("n", n, "/Node/Quor.PeerNode"); }
std::string resName(int i) {
  return named("app", i, "/Fixed/Quor.Application/") + named("n", i % kNodes, "");
}
std::string groupName(int g) { return named("rg", g, "/ResGroup/Quor.ResourceGroup"); }

void selectOne(Ixo_WEXAE* e, const std::string& name) {
  const char* v[] = {name.c_str()};
  Ixo_String_Array_Structure a{1, v};
  IXOinsClearResourceSelection(e);
  IXOinsAddByName(e, &a);
}

// One push of "ZENOR Resources" in the given mode, as Sync_Config makes it.
void push(Ixo_WEXAE* e, int n, int mode) {
  IXOinsUpdateConfiguration(e, "ZENOR Resources", mode);
  const char* roles[] = {"BasicAgent", "ClusterManager", "CMObserver"};
  Ixo_String_Array_Structure r{3, roles};
  for (int g = 0; g * kPerGroup < n; ++g) {
    const std::string gn = groupName(g);
    IXOinsCreateGroup(e, "Zenor", gn.c_str());
    IXOinsAddRelationship(e, "InCluster", "Cluster");
    for (int i = g * kPerGroup; i < n && i < (g + 1) * kPerGroup; ++i) {
      const std::string rn = resName(i);
      IXOinsCreateResource(e, rn.c_str());
      IxoResource* res = IXOfindResource(e, rn.c_str());
      IXOResourceSetVar(res, "resource/nature", 1, "Fixed");
      IXOResourceSetVarInt(res, "config/token", 1);
      IXOinsClearAgentSelection(e);
      IXOinsSelectAgent(e, kAgent);
      IXOinsLinkToAgent(e, &r);
      IXOinsAddRelationship(e, "RunsOn", nodeName(i % kNodes).c_str());
      selectOne(e, gn);
      IXOinsAddRelationship(e, "HasMember", rn.c_str());
    }
  }
  IXOinsCompleteConfiguration(e);
}

Ixo_WEXAE* build(int n) {
  Ixo_WEXAE* e = new_Ixo_WEXAE();
  IXOdefineSoftwareAgent(e, kAgent);
  IXOinsUpdateConfiguration(e, "ZENOR Config", 2);
  IXOinsCreateResource(e, "Cluster");
  IXOinsCompleteConfiguration(e);
  IXOinsUpdateConfiguration(e, "ZENOR Nodes", 1);
  for (int i = 0; i < kNodes; ++i) IXOinsCreateResource(e, nodeName(i).c_str());
  IXOinsCompleteConfiguration(e);
  push(e, n, 1);
  IXOinsUpdateConfiguration(e, "ZENOR Resources", 1);
  for (int i = 0; i < n; ++i) {
    selectOne(e, kAgent);
    IXOinsAddRelationship(e, "SubscribeEvent/Tarn/1", resName(i).c_str());
  }
  IXOinsCompleteConfiguration(e);
  return e;
}

void BM_FullReplacePush(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Ixo_WEXAE* e = build(n);
  AgentQueue* q = IXOgetAgentQueue(e);
  for (auto _ : state) push(e, n, 2);
  state.SetItemsProcessed(state.iterations() * n);
  delete_Ixo_WEXAE(e);
  delete_AgentQueue(q);
}
BENCHMARK(BM_FullReplacePush)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// One resource changed: its state variables written, one relationship made
// again, in an update transaction, then evaluated as a sequence's end does.
void BM_SingleResourceUpdate(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Ixo_WEXAE* e = build(n);
  AgentQueue* q = IXOgetAgentQueue(e);
  int i = 0;
  for (auto _ : state) {
    const std::string rn = resName(i);
    const std::string gn = groupName(i / kPerGroup);
    IXOinsStartWorkitem(e);
    IXOinsUpdateConfiguration(e, "ZENOR Resources", 1);
    IXOinsCreateResource(e, rn.c_str());
    IxoResource* res = IXOfindResource(e, rn.c_str());
    IXOResourceSetVar(res, "status/reported", 512, "Online");
    IXOResourceRecordVariableHistory(res, "status/reported");
    IXOinsAddRelationship(e, "RunsOn", nodeName((i + 1) % kNodes).c_str());
    selectOne(e, gn);
    IXOinsAddRelationship(e, "HasMember", rn.c_str());
    IXOinsCompleteConfiguration(e);
    IXOinsEndWorkitem(e, nullptr, nullptr);
    i = (i + 7) % n;
  }
  delete_Ixo_WEXAE(e);
  delete_AgentQueue(q);
}
BENCHMARK(BM_SingleResourceUpdate)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// Deleting one resource and making it again (a node's resource going and
// coming): costs its own relationships, not the model's.
void BM_DeleteAndRemakeOne(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Ixo_WEXAE* e = build(n);
  AgentQueue* q = IXOgetAgentQueue(e);
  int i = 0;
  for (auto _ : state) {
    const std::string rn = resName(i);
    selectOne(e, rn);
    IXOinsDeleteResource(e);
    IXOinsUpdateConfiguration(e, "ZENOR Resources", 1);
    IXOinsCreateResource(e, rn.c_str());
    IXOinsAddRelationship(e, "RunsOn", nodeName(i % kNodes).c_str());
    selectOne(e, groupName(i / kPerGroup));
    IXOinsAddRelationship(e, "HasMember", rn.c_str());
    IXOinsCompleteConfiguration(e);
    i = (i + 7) % n;
  }
  delete_Ixo_WEXAE(e);
  delete_AgentQueue(q);
}
BENCHMARK(BM_DeleteAndRemakeOne)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

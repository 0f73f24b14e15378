// A cluster of floating test resources mirrored into the rules engine the way
// the recovery daemon's bridge mirrors it, and the daemon's side of the agent
// queue: orders are drained, counted and answered with the state reports the
// daemon would write back.
//
// Shape: `resources` floating resources of the test class (a multiple of 25),
// five to a resource group whose members share one node and start one after
// another, on three nodes; the groups are chained in runs of five, each group
// of a run starting after, and collocated with, the one before it. Every
// group is nominally online. Nothing is bound beforehand (the engine places
// every resource, by the "any node" selection policy); the constituents start
// offline (nothing running), the nodes online, the cluster in session and
// quorum with automation on. bench/peer/peer_cib.awk makes the same shape
// for the peer scheduler.
//
// Thread safety: none; one thread drives a mirror and its engine (the engine
// lock is not needed while no other thread uses the instance).
#pragma once

#include <array>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "wexae.h"

namespace qnbench {

inline constexpr int kNodeCount = 3;
inline constexpr int kResourcesPerGroup = 5;
inline constexpr int kGroupsPerRun = 5;

// What one drain of the agent queue held.
struct OrderCount {
  std::size_t total = 0;
  std::size_t online = 0;        // "ClusterManager" 1
  std::size_t offline = 0;       // "ClusterManager" 2
  std::size_t reset = 0;         // "ClusterManager" 4
  std::size_t otherManager = 0;  // "ClusterManager", any other id
  std::size_t observations = 0;  // "CMObserver"
  std::size_t basic = 0;         // "BasicAgent"
  std::size_t actions() const { return online + offline + reset + otherManager; }
  OrderCount& operator+=(const OrderCount& o);
};

class ClusterMirror {
 public:
  // Builds the engine and pushes the whole configuration; nothing is
  // evaluated yet.
  explicit ClusterMirror(int resources);
  ~ClusterMirror();
  ClusterMirror(const ClusterMirror&) = delete;
  ClusterMirror& operator=(const ClusterMirror&) = delete;

  Ixo_WEXAE* engine() const { return engine_; }
  int resources() const { return resources_; }
  int groups() const { return resources_ / kResourcesPerGroup; }

  // Engine names as the bridge forms them (numbers count from 1).
  static std::string nodeName(int node);
  static std::string groupName(int group);
  static std::string floatingName(int resource);
  static std::string constituentName(int resource, int node);

  // From now on every drained order is also written to `trace`, one line
  // each (IXOwriteOrderText); null stops it. The file stays the caller's.
  void traceOrders(std::FILE* trace) { trace_ = trace; }

  // Dequeues every order, counts it and remembers what the daemon would write
  // back: the state reports for the action orders (online, offline, reset)
  // and the variable a Confirm observation names.
  OrderCount drain();
  // Writes the remembered reports into the open work item (or outside one).
  void answer();
  // True while drained orders wait for answer().
  bool hasAnswers() const { return !pending_.empty() || !confirms_.empty(); }
  // Drives the cluster to rest: evaluate, drain and answer until an
  // evaluation leaves nothing to answer, at most `maxRounds` evaluations.
  // Answers the rounds taken; *orders sums what they gave.
  int settle(int maxRounds, OrderCount* orders = nullptr);

  // The daemon's state report of a constituent (4 offline, 8 failed,
  // 512 online ...), as it writes one after a resource manager's event.
  void report(const std::string& constituent, Ixo_Int reported);
  // How many floating resources the daemon last reported online on each node.
  std::array<int, kNodeCount> placement() const;
  // The constituent of floating resource `resource` that the daemon last
  // reported online; empty when none is.
  std::string onlineConstituent(int resource) const;

  // One changed tree pushed as the daemon's bridge pushes it (Sync_Config
  // with one tree changed and the others kept): beginChange opens a replace
  // of the resources' configuration and makes group `group`'s tree again
  // with "group/priority" set to `priority`; keepOthers keeps every other
  // tree's resources by name (IXOinsKeepResource for each, as the bridge
  // does for an unchanged tree); endChange completes the replace. Nothing
  // is evaluated. The names are the bridge's: made once, kept between
  // pushes.
  void beginChange(int group, Ixo_Int priority);
  void keepOthers(int group);
  void endChange();

 private:
  void selectOnly(const std::string& name);
  void linkAgent(const char* const* roles, int count);
  void linkTriggers(const char* const* triggers, int count);
  void setPointer(IxoResource* res);
  void makeCluster();
  void makeNodes();
  void pushResources();
  void makeGroup(int group, Ixo_Int priority = 0);
  void makeFloating(int resource);
  void makeConstituent(int resource, int node);

  struct Report {
    std::string name;
    Ixo_Int reported;
    bool progress;  // an order result comes first
  };
  struct Confirm {
    std::string name;
    std::string variable;
    Ixo_Int value;
  };

  Ixo_WEXAE* engine_ = nullptr;
  AgentQueue* queue_ = nullptr;
  int resources_ = 0;
  unsigned long pointerSeq_ = 0;
  std::FILE* trace_ = nullptr;
  std::string traceLine_;
  std::vector<Report> pending_;
  std::vector<Confirm> confirms_;
  // Each group's tree as the names it makes (the group, its members, their
  // constituents), made on the first change.
  std::vector<std::vector<std::string>> treeNames_;
};

}  // namespace qnbench

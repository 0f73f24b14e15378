// A domain on three machines apart, as an administrator makes it: the
// domain made by `moxa domain create`, each machine with its moxad (on
// corosync only) and the test resource manager (Quor.Pimdald), and one
// resource fixed on each node. The fixture of the tests of partitions and
// heals; each wait is bounded.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "qn/clock.h"
#include "qn_cluster/DomainSteps.h"
#include "qn_cluster/MachinesApart.h"
#include "qn_cluster/RegistryTables.h"

namespace qn_cluster_test {

using namespace std::chrono_literals;

inline constexpr auto kBound = 60s;        // every wait; a minute of real time at most
inline constexpr auto kAnswerBound = 30s;  // what a command may take during a partition

inline bool exitedZero(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// Whether the tests of open faults were asked for (QN_RUN_FAULTS=1); they
// skip otherwise, so that a plain run stays green.
inline bool faultsAsked() {
  const char* run = std::getenv("QN_RUN_FAULTS");
  return run != nullptr && std::string(run) == "1";
}

// The first line where two texts differ, for a failure's message.
inline std::string firstDifference(const std::string& a, const std::string& b) {
  std::size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
  const std::size_t line = at == 0 ? std::string::npos : a.rfind('\n', at - 1);
  const std::size_t from = line == std::string::npos ? 0 : line + 1;
  auto lineOf = [from](const std::string& t) {
    return from >= t.size() ? std::string("(nothing more)") : t.substr(from, t.find('\n', from) - from);
  };
  return "\n  " + lineOf(a) + "\n  " + lineOf(b);
}

class MachinesApartDomain : public ::testing::Test {
 protected:
  explicit MachinesApartDomain(std::string cluster, int machines = 3)
      : cluster_(cluster), m_(std::move(cluster), machines) {}

  // Runs before the moxads start, the roots made (a test's own changes).
  virtual void beforeMoxads() {}
  // Whether SetUp runs at all (tests that skip).
  virtual bool wanted() const { return true; }

  void SetUp() override {
    if (!wanted()) return;
    std::string error;
    ASSERT_TRUE(m_.start(&error)) << error;
    ASSERT_TRUE(m_.createDomain(MOXA_PROGRAM, &error)) << error;
    for (int k = 1; k <= m_.count(); ++k) {
      const std::string cfg = m_.nodes().root(k) + "/var/qn/cfg";
      std::ofstream(cfg + "/moxad.conf") << "membership corosync\n";
      std::ofstream(cfg + "/subsystems") << "Quor.Pimdal auto " << PIMDALD_PROGRAM << "\n";
    }
    beforeMoxads();
    for (int k = 1; k <= m_.count(); ++k)
      ASSERT_TRUE(m_.nodes().startMoxad(k, MOXAD_PROGRAM, &error)) << error;
    // One resource fixed on each node, defined once the managers serve.
    for (int k = 1; k <= fixedNodes_; ++k) {
      const std::string n = "n" + std::to_string(k);
      ASSERT_TRUE(untilZero(1, {"rsrc", "mk", "-c", "Quor.Test", "Name=fixed" + std::to_string(k),
                                "ResourceType=0", "NodeIDs=" + n, "-n", n}))
          << last_;
    }
  }

  // `moxa ARGS` on node k, within `bound`: false when it did not end.
  bool moxa(int k, std::vector<std::string> args, std::chrono::milliseconds bound, int* status) {
    args.insert(args.begin(), MOXA_PROGRAM);
    std::string error;
    const bool ended = m_.nodes().runOnNode(k, args, bound, &last_, status, &error);
    if (!ended) last_ += error;
    return ended;
  }

  // Repeats `moxa ARGS` on node k until it exits 0 or kBound passes.
  bool untilZero(int k, const std::vector<std::string>& args) {
    const auto deadline = qn::clock().now() + kBound;
    while (qn::clock().now() < deadline) {
      int st = 0;
      if (moxa(k, args, kAnswerBound, &st) && exitedZero(st)) return true;
      qn::clock().sleepFor(250ms);
    }
    return false;
  }

  // Until node k's moxad shows the quorum `quorate` in `moxa domain status`
  // (its own view, which follows corosync's).
  bool untilMoxadQuorum(int k, bool quorate) {
    const std::string want = std::string("\"quorate\":") + (quorate ? "true" : "false");
    const auto deadline = qn::clock().now() + kBound;
    while (qn::clock().now() < deadline) {
      int st = 0;
      if (moxa(k, {"domain", "status", "--json"}, kAnswerBound, &st) && last_.find(want) != std::string::npos)
        return true;
      qn::clock().sleepFor(250ms);
    }
    return false;
  }

  // Until every node's stored registry holds the same tables (or kBound
  // passes); `*why` says where they differ.
  bool untilRegistriesAgree(std::string* why) {
    const auto deadline = qn::clock().now() + kBound;
    std::vector<std::string> t(static_cast<std::size_t>(m_.count()) + 1);
    auto differing = [&]() -> int {
      for (int k = 2; k <= m_.count(); ++k)
        if (t[static_cast<std::size_t>(k)] != t[1]) return k;
      return 0;
    };
    for (;;) {
      bool read = true;
      why->clear();
      for (int k = 1; k <= m_.count() && read; ++k)
        read = qn_cluster::registryTables(m_.nodes().root(k), cluster_, &t[static_cast<std::size_t>(k)], why);
      if (read && differing() == 0) return true;
      if (qn::clock().now() >= deadline) break;
      qn::clock().sleepFor(500ms);
    }
    if (why->empty()) {
      const int k = differing();
      *why = "nodes 1 and " + std::to_string(k) + ":" + firstDifference(t[1], t[static_cast<std::size_t>(k)]);
    }
    return false;
  }

  // Whether node k's stored registry holds a text cell `text` (false when
  // it cannot be read; `*why` then says why).
  bool registryHolds(int k, const std::string& text, std::string* why) {
    std::string tables;
    return qn_cluster::registryTables(m_.nodes().root(k), cluster_, &tables, why) &&
           tables.find(qn_cluster::registryText(text)) != std::string::npos;
  }

  // Until `moxa ctl status Quor.Pimdal` on node k shows `text`.
  bool untilManagerSays(int k, const std::string& text) {
    const auto deadline = qn::clock().now() + kBound;
    while (qn::clock().now() < deadline) {
      int st = 0;
      if (moxa(k, {"ctl", "status", "Quor.Pimdal"}, kAnswerBound, &st) &&
          last_.find(text) != std::string::npos)
        return true;
      qn::clock().sleepFor(250ms);
    }
    return false;
  }

  // Stops / starts node k's Quor.Pimdald through its moxad.
  void stopManager(int k) {
    int st = 0;
    ASSERT_TRUE(moxa(k, {"ctl", "stop", "Quor.Pimdal"}, kAnswerBound, &st)) << last_;
    ASSERT_TRUE(exitedZero(st)) << last_;
  }
  void startManager(int k) { ASSERT_TRUE(untilZero(k, {"ctl", "start", "Quor.Pimdal"})) << last_; }

  // Cuts machine `k` off and waits until it has lost quorum and the other
  // two hold it.
  void cutAndWait(int k = 3) {
    std::string error;
    ASSERT_TRUE(m_.cut(k, &error)) << error;
    qn_cluster::QuorumView v;
    ASSERT_TRUE(m_.waitQuorum(
        k, [](const qn_cluster::QuorumView& q) { return q.answered && !q.quorate; }, kBound, &v));
    const int other = k == 1 ? 2 : 1;
    ASSERT_TRUE(m_.waitQuorum(
        other, [](const qn_cluster::QuorumView& q) { return qn_cluster::quorateWith(q, 2); }, kBound, &v));
  }

  void healAndWait(int k = 3) {
    std::string error;
    ASSERT_TRUE(m_.heal(k, &error)) << error;
    const auto all = static_cast<std::uint32_t>(m_.count());
    for (int j = 1; j <= m_.count(); ++j) {
      ASSERT_TRUE(m_.waitQuorum(
          j, [all](const qn_cluster::QuorumView& q) { return qn_cluster::quorateWith(q, all); }, kBound));
    }
  }

  // Every machine quorate with all the domain's votes, every node's moxad
  // with quorum, every manager in its class's group of all nodes, and the
  // stored registries alike: a domain whole again after a step.
  void untilDomainSettled() {
    const auto all = static_cast<std::uint32_t>(m_.count());
    for (int k = 1; k <= m_.count(); ++k)
      ASSERT_TRUE(m_.waitQuorum(
          k, [all](const qn_cluster::QuorumView& q) { return qn_cluster::quorateWith(q, all); }, kBound))
          << "machine " << k;
    const std::string members = "with " + std::to_string(m_.count()) + " members";
    for (int k = 1; k <= m_.count(); ++k) {
      ASSERT_TRUE(untilMoxadQuorum(k, true)) << "node " << k << ": " << last_;
      ASSERT_TRUE(untilManagerSays(k, members)) << "node " << k << ": " << last_;
    }
    std::string why;
    ASSERT_TRUE(untilRegistriesAgree(&why)) << why;
  }

  // One step of a case that shares its domain (qn_cluster::runStep), after
  // `settled`.
  template <typename Settled, typename Body>
  void stepOnSettled(const char* name, Settled settled, Body body) {
    qn_cluster::runStep(name, settled, body);
  }
  // The same, with untilDomainSettled.
  template <typename Body>
  void stepOnSettled(const char* name, Body body) {
    stepOnSettled(
        name, [this] { untilDomainSettled(); }, body);
  }

  const std::string cluster_;
  qn_cluster::MachinesApart m_;
  int fixedNodes_ = 3;  // nodes 1..fixedNodes_ get a fixed resource in SetUp
  std::string last_;    // the output of the last command (its error output joined)
};

}  // namespace qn_cluster_test

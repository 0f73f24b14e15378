// Partitions and heals of a domain on three machines apart: commands answer
// within a bound with what the reachable nodes give, a side without quorum
// refuses changes to the definitions, a floating resource has one answer,
// and a node refused on the peer links is no member of the domain.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "machines_apart_domain.h"
#include "qn/clock.h"

namespace {

using namespace std::chrono_literals;
using namespace qn_cluster_test;

// The object of node `name` in `moxa domain status --json` ("" when none).
std::string nodeObject(const std::string& json, const std::string& name) {
  const std::size_t at = json.find("\"name\":\"" + name + "\"");
  if (at == std::string::npos) return "";
  const std::size_t open = json.rfind('{', at);
  const std::size_t close = json.find('}', at);
  return json.substr(open, close - open + 1);
}

class MachinesApartHeal : public MachinesApartDomain {
 protected:
  explicit MachinesApartHeal(std::string cluster = "apartheal") : MachinesApartDomain(std::move(cluster)) {}

  // `moxa ARGS` on node k ended within `bound`; its time in `*took`.
  bool timed(int k, const std::vector<std::string>& args, std::chrono::milliseconds bound, int* st,
             std::chrono::milliseconds* took) {
    const qn::MonoTime start = qn::clock().now();
    const bool ended = moxa(k, args, bound, st);
    *took = std::chrono::duration_cast<std::chrono::milliseconds>(qn::clock().now() - start);
    return ended;
  }

  // The steps below share one domain (most of a case on machines apart is
  // its set-up and tear-down): each starts from a settled domain and leaves
  // it whole again, and each makes resources of its own names.
  void commandsDuringAPartitionAnswerWithinABound();
  void theMinorityRefusesChangesAndTheMajorityMakesThem();
  void aChangeAskedBeforeTheCutIsNoticedIsOnEveryNodeOrOnNone();
  void aMemberStaleAtAnEqualVersionTakesTheGroupsConfiguration();
  void aManagerGroupWithoutAMajorityRefusesChangesAndSaysWhy();
  void theMajoritysChangesSurviveAHealWhateverGroupStays();

  // Every node's moxad with quorum, every manager in the group of three,
  // every node answering every other (each lists the three fixed resources
  // and names no node that did not answer) and the registries alike: what
  // the steps expect at their start.
  void settle() {
    for (int k = 1; k <= m_.count(); ++k) {
      ASSERT_TRUE(untilMoxadQuorum(k, true)) << "node " << k << ": " << last_;
      ASSERT_TRUE(untilManagerSays(k, "with 3 members")) << "node " << k << ": " << last_;
    }
    for (int k = 1; k <= m_.count(); ++k) {
      const auto deadline = qn::clock().now() + kBound;
      bool all = false;
      while (!all && qn::clock().now() < deadline) {
        int st = 0;
        all = moxa(k, {"rsrc", "ls", "-c", "Quor.Test", "Name"}, kAnswerBound, &st) && exitedZero(st) &&
              last_.find("did not answer") == std::string::npos;
        for (int j = 1; j <= fixedNodes_ && all; ++j)
          all = last_.find("fixed" + std::to_string(j)) != std::string::npos;
        if (!all) qn::clock().sleepFor(250ms);
      }
      ASSERT_TRUE(all) << "node " << k << ": " << last_;
    }
    std::string why;
    ASSERT_TRUE(untilRegistriesAgree(&why)) << why;
  }

  // One step, named in its failures, after the domain settled; its time goes
  // to the output.
  template <typename Body>
  void step(const char* name, Body body) {
    SCOPED_TRACE(name);
    ASSERT_NO_FATAL_FAILURE(settle());
    const qn::MonoTime start = qn::clock().now();
    body();
    std::cout << "step " << name << ": "
              << std::chrono::duration_cast<std::chrono::milliseconds>(qn::clock().now() - start).count()
              << " ms\n";
  }
};

void MachinesApartHeal::commandsDuringAPartitionAnswerWithinABound() {
  std::string error;
  // At once after the cut, before corosync has noticed: node 3 still counts
  // and is asked, and the command ends at its part's deadline.
  ASSERT_TRUE(m_.cut(3, &error)) << error;
  int st = 0;
  std::chrono::milliseconds took{};
  EXPECT_TRUE(timed(1, {"rsrc", "ls", "-c", "Quor.Test", "Name"}, kAnswerBound, &st, &took))
      << "rsrc ls at once after the cut: " << last_;
  EXPECT_TRUE(exitedZero(st)) << last_;
  // (What the managers list while their groups change membership is theirs
  // to say; seen once: node 1's own manager listed nothing at that moment.)
  std::cout << "rsrc ls on node 1 at once after the cut took " << took.count() << " ms: " << last_ << "\n";

  // Once the membership has moved on, node 3 is not asked at all.
  qn_cluster::QuorumView v;
  ASSERT_TRUE(m_.waitQuorum(
      1, [](const qn_cluster::QuorumView& q) { return qn_cluster::quorateWith(q, 2); }, kBound, &v));
  ASSERT_TRUE(untilMoxadQuorum(3, false)) << last_;
  EXPECT_TRUE(timed(1, {"rsrc", "ls", "-c", "Quor.Test", "Name"}, 5s, &st, &took)) << last_;
  EXPECT_TRUE(exitedZero(st)) << last_;
  EXPECT_NE(last_.find("fixed1"), std::string::npos) << last_;
  EXPECT_NE(last_.find("fixed2"), std::string::npos) << last_;
  EXPECT_EQ(last_.find("fixed3"), std::string::npos) << last_;
  EXPECT_NE(last_.find("node n3"), std::string::npos) << "which node did not answer: " << last_;
  EXPECT_TRUE(timed(1, {"rsrc", "online", "-c", "Quor.Test", "-s", "Name==\"fixed1\""}, 5s, &st, &took))
      << "rsrc online of a resource of node 1 asked on node 1: " << last_;
  EXPECT_TRUE(exitedZero(st)) << last_;
  // The cut-off node answers for itself as well.
  EXPECT_TRUE(timed(3, {"rsrc", "ls", "-c", "Quor.Test", "Name"}, 5s, &st, &took)) << last_;
  EXPECT_NE(last_.find("fixed3"), std::string::npos) << last_;
  healAndWait();
}

void MachinesApartHeal::theMinorityRefusesChangesAndTheMajorityMakesThem() {
  cutAndWait();
  ASSERT_TRUE(untilMoxadQuorum(3, false)) << last_;
  int st = 0;
  ASSERT_TRUE(
      moxa(3, {"rsrc", "mk", "-c", "Quor.Test", "Name=minority", "ResourceType=0", "NodeIDs=n3", "-n", "n3"},
           kAnswerBound, &st))
      << last_;
  EXPECT_FALSE(exitedZero(st)) << "node 3, without quorum, accepted rsrc mk: " << last_;
  EXPECT_NE(last_.find("quorum"), std::string::npos) << last_;
  ASSERT_TRUE(moxa(3, {"rsrc", "rm", "-c", "Quor.Test", "-s", "Name==\"fixed3\""}, kAnswerBound, &st))
      << last_;
  EXPECT_FALSE(exitedZero(st)) << "node 3, without quorum, removed a resource: " << last_;
  // Nor does it start, stop or reset its own resources: the majority might
  // run them as well.
  for (const char* verb : {"online", "offline", "reset"}) {
    ASSERT_TRUE(moxa(3, {"rsrc", verb, "-c", "Quor.Test", "-s", "Name==\"fixed3\""}, kAnswerBound, &st))
        << last_;
    EXPECT_FALSE(exitedZero(st)) << "node 3, without quorum, accepted rsrc " << verb << ": " << last_;
    EXPECT_NE(last_.find("quorum"), std::string::npos) << verb << ": " << last_;
  }
  ASSERT_TRUE(
      moxa(1, {"rsrc", "mk", "-c", "Quor.Test", "Name=majority", "ResourceType=0", "NodeIDs=n1", "-n", "n1"},
           kAnswerBound, &st))
      << last_;
  EXPECT_TRUE(exitedZero(st)) << "the majority refused rsrc mk: " << last_;
  healAndWait();
  ASSERT_TRUE(untilMoxadQuorum(3, true)) << last_;
  EXPECT_TRUE(untilZero(
      3, {"rsrc", "mk", "-c", "Quor.Test", "Name=healed", "ResourceType=0", "NodeIDs=n3", "-n", "n3"}))
      << "node 3 after the heal: " << last_;
}

// Changes asked on both sides at once after a cut, while corosync has not
// yet noticed it (about 8 s with the sample settings): whatever each
// command answers, a change that returned success is on every node after
// the heal, one that was refused is on none, and the registries agree.
void MachinesApartHeal::aChangeAskedBeforeTheCutIsNoticedIsOnEveryNodeOrOnNone() {
  std::string error;
  ASSERT_TRUE(m_.cut(3, &error)) << error;
  struct Change {
    int node;
    std::string name;
    bool ended = false;
    int status = 0;
    std::string out;
  } changes[] = {{3, "early3", false, 0, ""}, {1, "early1", false, 0, ""}};
  for (Change& c : changes) {
    const std::string n = "n" + std::to_string(c.node);
    c.ended =
        moxa(c.node,
             {"rsrc", "mk", "-c", "Quor.Test", "Name=" + c.name, "ResourceType=0", "NodeIDs=" + n, "-n", n},
             kAnswerBound, &c.status);
    c.out = last_;
    std::cout << "rsrc mk " << c.name << " on node " << c.node << " during the cut: "
              << (c.ended ? (exitedZero(c.status) ? "done" : "refused") : "no answer in time") << ": "
              << c.out << "\n";
  }
  healAndWait();
  ASSERT_TRUE(untilRegistriesAgree(&error)) << error;
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name + ": " + c.out);
    bool held[4] = {};
    for (int k = 1; k <= 3; ++k) {
      error.clear();
      held[k] = registryHolds(k, c.name, &error);
      ASSERT_TRUE(error.empty()) << "node " << k << ": " << error;
    }
    EXPECT_TRUE(held[1] == held[2] && held[1] == held[3]) << "the change is on some nodes only";
    if (c.ended && exitedZero(c.status)) {
      EXPECT_TRUE(held[1]) << "a change that returned success was lost";
    } else if (c.ended) {
      EXPECT_FALSE(held[1]) << "a refused change was made";
    }
  }
}

// On a domain of its own: right after a second heal of one domain node 3's
// moxad was seen not answering node 2 within its part's deadline, where a
// first heal had it answer at once.
TEST_F(MachinesApartHeal, AFloatingResourceHasOneAnswerAfterAHeal) {
  ASSERT_TRUE(untilZero(1, {"rsrc", "mk", "-c", "Quor.Test", "Name=float1", "ResourceType=1"})) << last_;
  cutAndWait();
  healAndWait();
  ASSERT_TRUE(untilMoxadQuorum(3, true)) << last_;
  ASSERT_TRUE(
      untilZero(1, {"rsrc", "ls", "-c", "Quor.Test", "-s", "Name==\"float1\"", "Name", "OpState", "--json"}))
      << last_;
  // The aggregate and its constituents are one object each; none may hold
  // an attribute twice (two answers for one resource).
  const std::string open = "\"attributes\":{";
  std::size_t objects = 0;
  for (std::size_t at = last_.find(open); at != std::string::npos; at = last_.find(open, at + 1)) {
    const std::string attrs = last_.substr(at, last_.find('}', at) - at);
    std::size_t states = 0;
    for (std::size_t p = attrs.find("\"OpState\""); p != std::string::npos;
         p = attrs.find("\"OpState\"", p + 1))
      ++states;
    EXPECT_EQ(states, 1u) << "resource " << objects << " answered " << states << " times: " << last_;
    ++objects;
  }
  EXPECT_GT(objects, 0u) << last_;
  // The one answer is the owner's, whichever node is asked and whichever
  // node's answer reaches it first: every node lists the same rows.
  auto rowsOf = [](const std::string& json) {
    std::vector<std::string> rows;
    const std::string begin = "{\"handle\"";
    for (std::size_t at = json.find(begin); at != std::string::npos; at = json.find(begin, at + 1))
      rows.push_back(json.substr(at, json.find("}}", at) - at));
    std::sort(rows.begin(), rows.end());
    return rows;
  };
  const std::vector<std::string> fromNode1 = rowsOf(last_);
  for (int k : {2, 3}) {
    ASSERT_TRUE(untilZero(
        k, {"rsrc", "ls", "-c", "Quor.Test", "-s", "Name==\"float1\"", "Name", "OpState", "--json"}))
        << last_;
    EXPECT_EQ(rowsOf(last_), fromNode1) << "node " << k << ": " << last_;
  }
}

// Two registries at one committed version with different contents (node 3
// committed a change the others aborted, as a member whose link broke
// between the last vote and the end may; planted here, since no side of a
// partition commits without a majority any more): when node 3's manager
// joins the others' group again, it is recognised as stale and takes their
// configuration.
void MachinesApartHeal::aMemberStaleAtAnEqualVersionTakesTheGroupsConfiguration() {
  std::string why;
  ASSERT_TRUE(untilRegistriesAgree(&why)) << "before: " << why;
  stopManager(3);
  ASSERT_TRUE(untilManagerSays(1, "with 2 members")) << last_;
  ASSERT_TRUE(untilZero(1, {"rsrc", "ch", "-c", "Quor.Test", "-s", "Name==\"fixed1\"", "TimeToStart=5"}))
      << last_;
  ASSERT_TRUE(qn_cluster::plantRegistryChange(m_.nodes().root(3), cluster_, "fixed3", "planted3", &why))
      << why;
  std::string t1, t3;
  ASSERT_TRUE(qn_cluster::registryTables(m_.nodes().root(1), cluster_, &t1, &why)) << why;
  ASSERT_TRUE(qn_cluster::registryTables(m_.nodes().root(3), cluster_, &t3, &why)) << why;
  // The first line: the committed version (the meta rows come first, by name).
  const auto version = [](const std::string& t) { return t.substr(0, t.find('\n')); };
  ASSERT_EQ(version(t1), version(t3)) << "the plant is not at the others' version";
  ASSERT_NE(t1, t3);
  startManager(3);
  EXPECT_TRUE(untilRegistriesAgree(&why)) << why;
  EXPECT_FALSE(registryHolds(3, "planted3", &why)) << why;
  EXPECT_TRUE(registryHolds(3, "fixed3", &why)) << why;
}

// Managers on two of the three nodes stopped: the domain has quorum, the
// class's group has one member. It answers what it holds but takes no
// change (one it committed alone would be dropped once the others come
// back and a group of theirs had committed too), and moxa says why.
void MachinesApartHeal::aManagerGroupWithoutAMajorityRefusesChangesAndSaysWhy() {
  stopManager(1);
  stopManager(2);
  ASSERT_TRUE(untilManagerSays(3, "changes are refused: no quorum")) << last_;
  int st = 0;
  ASSERT_TRUE(
      moxa(3, {"rsrc", "mk", "-c", "Quor.Test", "Name=alone", "ResourceType=0", "NodeIDs=n3", "-n", "n3"},
           kAnswerBound, &st))
      << last_;
  EXPECT_FALSE(exitedZero(st)) << "a group of one of three took a definition: " << last_;
  EXPECT_NE(last_.find("no quorum: 1 of the domain's 3 nodes are members of the group"), std::string::npos)
      << last_;
  ASSERT_TRUE(
      moxa(3, {"rsrc", "ch", "-c", "Quor.Test", "-s", "Name==\"fixed3\"", "TimeToStop=4"}, kAnswerBound, &st))
      << last_;
  EXPECT_FALSE(exitedZero(st)) << "a group of one of three took a change: " << last_;
  ASSERT_TRUE(moxa(3, {"rsrc", "ls", "-c", "Quor.Test", "Name"}, kAnswerBound, &st)) << last_;
  EXPECT_NE(last_.find("fixed3"), std::string::npos) << last_;
  startManager(1);
  startManager(2);
  EXPECT_TRUE(untilZero(
      3, {"rsrc", "mk", "-c", "Quor.Test", "Name=together", "ResourceType=0", "NodeIDs=n3", "-n", "n3"}))
      << last_;
  std::string why;
  EXPECT_TRUE(untilRegistriesAgree(&why)) << why;
  for (int k = 1; k <= 3; ++k) {
    EXPECT_FALSE(registryHolds(k, "alone", &why)) << "node " << k << why;
    EXPECT_TRUE(registryHolds(k, "together", &why)) << "node " << k << why;
  }
}

// The side that had quorum committed a change; by the heal its group has
// shrunk to one manager (node 3's stopped), the size of the cut-off node's
// group, whose first address is the lower, so the cut-off node's group
// stays. The manager that holds the newer configuration brings it along
// when it joins: nothing the majority committed is lost.
void MachinesApartHeal::theMajoritysChangesSurviveAHealWhateverGroupStays() {
  cutAndWait(1);
  ASSERT_TRUE(untilMoxadQuorum(1, false)) << last_;
  ASSERT_TRUE(untilZero(
      2, {"rsrc", "mk", "-c", "Quor.Test", "Name=survivor", "ResourceType=0", "NodeIDs=n2", "-n", "n2"}))
      << last_;
  std::string why;
  EXPECT_TRUE(registryHolds(3, "survivor", &why)) << why;
  stopManager(3);
  ASSERT_TRUE(untilManagerSays(2, "with 1 members")) << last_;
  healAndWait(1);
  ASSERT_TRUE(untilMoxadQuorum(1, true)) << last_;
  ASSERT_TRUE(untilManagerSays(1, "with 2 members")) << last_;
  const auto deadline = qn::clock().now() + kBound;
  while (!registryHolds(1, "survivor", &why) && qn::clock().now() < deadline) qn::clock().sleepFor(500ms);
  EXPECT_TRUE(registryHolds(1, "survivor", &why)) << "node 1 did not take the majority's change " << why;
  EXPECT_TRUE(registryHolds(2, "survivor", &why)) << "node 2 lost the majority's change " << why;
  startManager(3);
  EXPECT_TRUE(untilRegistriesAgree(&why)) << why;
  EXPECT_TRUE(registryHolds(3, "survivor", &why)) << why;
}

// Every step on one domain, in the order written; a step whose bounded wait
// failed ends the case (the domain is not known to be whole then).
TEST_F(MachinesApartHeal, PartitionsAndHealsOfOneDomain) {
  ASSERT_NO_FATAL_FAILURE(step("CommandsDuringAPartitionAnswerWithinABound",
                               [this] { commandsDuringAPartitionAnswerWithinABound(); }));
  ASSERT_NO_FATAL_FAILURE(step("TheMinorityRefusesChangesAndTheMajorityMakesThem",
                               [this] { theMinorityRefusesChangesAndTheMajorityMakesThem(); }));
  ASSERT_NO_FATAL_FAILURE(step("AChangeAskedBeforeTheCutIsNoticedIsOnEveryNodeOrOnNone",
                               [this] { aChangeAskedBeforeTheCutIsNoticedIsOnEveryNodeOrOnNone(); }));
  ASSERT_NO_FATAL_FAILURE(step("AMemberStaleAtAnEqualVersionTakesTheGroupsConfiguration",
                               [this] { aMemberStaleAtAnEqualVersionTakesTheGroupsConfiguration(); }));
  ASSERT_NO_FATAL_FAILURE(step("AManagerGroupWithoutAMajorityRefusesChangesAndSaysWhy",
                               [this] { aManagerGroupWithoutAMajorityRefusesChangesAndSaysWhy(); }));
  ASSERT_NO_FATAL_FAILURE(step("TheMajoritysChangesSurviveAHealWhateverGroupStays",
                               [this] { theMajoritysChangesSurviveAHealWhateverGroupStays(); }));
}

// Node 3 holds the certificates of another domain's authority: corosync
// (same key) admits it, the peer links refuse it.
class MachinesApartForeignNode : public MachinesApartHeal {
 protected:
  MachinesApartForeignNode() { fixedNodes_ = 2; }
  void beforeMoxads() override {
    const std::string other = m_.dir() + "/other";
    std::vector<std::string> argv = {
        "/usr/bin/env", "QN_ROOT=" + other + "/1", MOXA_PROGRAM, "domain", "create", "apartheal"};
    for (int k = 1; k <= 3; ++k)
      argv.push_back("n" + std::to_string(k) + "=" + qn_cluster::MachinesApart::address(k));
    argv.insert(argv.end(),
                {"--local", "n1", "--root-of", "n2=" + other + "/2", "--root-of", "n3=" + other + "/3"});
    std::string error;
    int st = 0;
    ASSERT_TRUE(m_.nodes().runOnNode(1, argv, kBound, &last_, &st, &error)) << error;
    ASSERT_TRUE(exitedZero(st)) << last_;
    const std::string ssl = "/var/qn/cfg/ssl";
    std::filesystem::remove_all(m_.nodes().root(3) + ssl);
    std::filesystem::copy(other + "/3" + ssl, m_.nodes().root(3) + ssl,
                          std::filesystem::copy_options::recursive);
  }
};

TEST_F(MachinesApartForeignNode, IsOfflineAndCountsForNoQuorum) {
  // Node 1 and node 2 are the domain; node 3, in corosync's membership,
  // is not a member.
  const auto deadline = qn::clock().now() + kBound;
  std::string n2, n3;
  bool seen = false;
  while (!seen && qn::clock().now() < deadline) {
    int st = 0;
    if (moxa(1, {"domain", "status", "--json"}, kAnswerBound, &st)) {
      n2 = nodeObject(last_, "n2");
      n3 = nodeObject(last_, "n3");
      seen = last_.find("\"quorate\":true") != std::string::npos &&
             n2.find("\"member\":true") != std::string::npos &&
             n3.find("\"member\":false") != std::string::npos;
    }
    if (!seen) qn::clock().sleepFor(250ms);
  }
  EXPECT_TRUE(seen) << "node 1's view: " << last_;
  // Quor.PeerNode says the same as the domain's status.
  int st = 0;
  ASSERT_TRUE(moxa(1, {"rsrc", "ls", "-c", "Quor.PeerNode", "-s", "Name==\"n3\"", "OpState", "--json"},
                   kAnswerBound, &st))
      << last_;
  EXPECT_NE(last_.find("\"OpState\":2"), std::string::npos) << last_;
  // Node 3 sees nobody of its domain and has no quorum: it takes no change.
  ASSERT_TRUE(untilMoxadQuorum(3, false)) << last_;
  ASSERT_TRUE(
      moxa(3, {"rsrc", "mk", "-c", "Quor.Test", "Name=foreign", "ResourceType=0", "NodeIDs=n3", "-n", "n3"},
           kAnswerBound, &st))
      << last_;
  EXPECT_FALSE(exitedZero(st)) << "the foreign node took a change: " << last_;
  // A definition for node 3 made on node 1 does not reach it.
  ASSERT_TRUE(
      moxa(1, {"rsrc", "mk", "-c", "Quor.Test", "Name=tofgn", "ResourceType=0", "NodeIDs=n3", "-n", "n3"},
           kAnswerBound, &st))
      << last_;
  EXPECT_FALSE(exitedZero(st)) << last_;
}

}  // namespace

// Cut one of three machines off and heal it, round after round, with changes
// asked on both sides: after each heal every node's registry holds the same
// tables (read from the stored database, not from a listing), no command
// took longer than its bound, the side without quorum refused every change,
// and the floating resource has one answer.
//
// Two rounds in every run of the cluster tests; ten (minutes) on request,
// QN_RUN_FAULTS=1, and QN_PROOF_ROUNDS=<n> asks for another number.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>

#include "machines_apart_domain.h"
#include "qn/clock.h"

namespace {

using namespace std::chrono_literals;
using namespace qn_cluster_test;

constexpr char kCluster[] = "apartproof";
constexpr char kShortForm[] = "TwoRoundsOfCutAndHeal";

int rounds() {
  const char* r = std::getenv("QN_PROOF_ROUNDS");
  const long n = r != nullptr ? std::strtol(r, nullptr, 10) : 0;
  return n > 0 && n <= 1000 ? static_cast<int>(n) : 10;
}

class MachinesApartProof : public MachinesApartDomain {
 protected:
  MachinesApartProof() : MachinesApartDomain(kCluster) {}
  bool wanted() const override {
    return faultsAsked() ||
           std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) == kShortForm;
  }

  void roundsOfCutAndHeal(int n);

  // `moxa ARGS` on node k within kAnswerBound; counts one that did not end.
  bool bounded(int k, const std::vector<std::string>& args, int* st) {
    if (moxa(k, args, kAnswerBound, st)) return true;
    ++hung_;
    ADD_FAILURE() << "moxa on node " << k << " did not end within its bound: " << last_;
    return false;
  }

  int hung_ = 0;
};

void MachinesApartProof::roundsOfCutAndHeal(int n) {
  ASSERT_TRUE(untilZero(1, {"rsrc", "mk", "-c", "Quor.Test", "Name=float1", "ResourceType=1"})) << last_;
  std::string why;
  ASSERT_TRUE(untilRegistriesAgree(&why)) << "before the first cut: " << why;
  int refused = 0;
  for (int round = 1; round <= n; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string r = std::to_string(round);
    cutAndWait();
    ASSERT_TRUE(untilMoxadQuorum(3, false)) << last_;
    int st = 0;
    // The majority's change is made; the minority's refused.
    if (bounded(
            1,
            {"rsrc", "mk", "-c", "Quor.Test", "Name=major" + r, "ResourceType=0", "NodeIDs=n2", "-n", "n2"},
            &st)) {
      EXPECT_TRUE(exitedZero(st)) << "the majority refused a change: " << last_;
    }
    if (bounded(
            3,
            {"rsrc", "mk", "-c", "Quor.Test", "Name=minor" + r, "ResourceType=0", "NodeIDs=n3", "-n", "n3"},
            &st)) {
      EXPECT_FALSE(exitedZero(st)) << "the minority took a change: " << last_;
      refused += exitedZero(st) ? 0 : 1;
    }
    if (bounded(3, {"rsrc", "ch", "-c", "Quor.Test", "-s", "Name==\"fixed3\"", "TimeToStart=" + r}, &st)) {
      EXPECT_FALSE(exitedZero(st)) << "the minority took a change: " << last_;
      refused += exitedZero(st) ? 0 : 1;
    }
    if (bounded(1, {"rsrc", "ls", "-c", "Quor.Test", "Name"}, &st)) {
      EXPECT_TRUE(exitedZero(st)) << last_;
    }
    bounded(3, {"rsrc", "ls", "-c", "Quor.Test", "Name"}, &st);
    healAndWait();
    for (int k = 1; k <= 3; ++k) ASSERT_TRUE(untilMoxadQuorum(k, true)) << "node " << k << ": " << last_;
    why.clear();
    EXPECT_TRUE(untilRegistriesAgree(&why)) << "after the heal: " << why;
    // A change from the side that was cut off, now that it is back.
    EXPECT_TRUE(untilZero(3, {"rsrc", "ch", "-c", "Quor.Test", "-s", "Name==\"fixed3\"", "TimeToStop=" + r}))
        << last_;
    why.clear();
    EXPECT_TRUE(untilRegistriesAgree(&why)) << "after a change from node 3: " << why;
    // One answer for the floating resource's aggregate.
    if (bounded(1, {"rsrc", "ls", "-c", "Quor.Test", "-s", "Name==\"float1\"", "Name", "OpState", "--json"},
                &st)) {
      for (std::size_t at = last_.find("\"attributes\":{"); at != std::string::npos;
           at = last_.find("\"attributes\":{", at + 1)) {
        const std::string attrs = last_.substr(at, last_.find('}', at) - at);
        EXPECT_EQ(attrs.find("\"OpState\""), attrs.rfind("\"OpState\"")) << "two answers: " << last_;
      }
    }
  }
  std::cout << n << " rounds: " << refused << " changes refused by the minority, " << hung_
            << " commands past their bound\n";
  EXPECT_EQ(refused, 2 * n);
  EXPECT_EQ(hung_, 0);
}

TEST_F(MachinesApartProof, TwoRoundsOfCutAndHeal) { roundsOfCutAndHeal(2); }

TEST_F(MachinesApartProof, CutAndHealRoundAfterRound) {
  if (!wanted())
    GTEST_SKIP() << "QN_RUN_FAULTS=1 not set; ten rounds of cut and heal (minutes), run on request";
  roundsOfCutAndHeal(rounds());
}

}  // namespace

// The fault lab's own parts: the schedule (replayed from its seed, every
// kind drawn, partitions of the shapes each domain size has), the scan of
// the daemons' logs, and the time summary.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "qn_fault/CrashScan.h"
#include "qn_fault/FaultSchedule.h"
#include "qn_fault/FaultTimes.h"

namespace {

using namespace qn_fault;

// Feeds fixed seeds, literal log texts and a few numbers to the schedule, the log scan and the
// time summary, and compares what comes back. The tests share no state, so each can run alone and
// in any order. Schedules are compared as the lines describe() gives, which GoogleTest can print
// on a mismatch; a field describe() leaves out is not compared. The tests of kinds, delays and
// shapes draw 1000 or more steps, so that rare draws turn up too.
std::vector<std::string> texts(const std::vector<Step>& steps) {
  std::vector<std::string> t;
  for (const Step& s : steps) t.push_back(describe(s));
  return t;
}

// The same call is made twice in one process, so state carried over from one schedule to the next
// would show as a difference.
TEST(FaultSchedule, ASeedGivesTheSameStepsAndAnotherSeedOthers) {
  EXPECT_EQ(texts(makeSchedule(55, 3, 200)), texts(makeSchedule(55, 3, 200)));
  EXPECT_NE(texts(makeSchedule(55, 3, 200)), texts(makeSchedule(56, 3, 200)));
  // A longer run begins with the shorter one's steps.
  const std::vector<std::string> longer = texts(makeSchedule(7, 5, 50));
  const std::vector<std::string> shorter = texts(makeSchedule(7, 5, 20));
  // This form of std::equal reads as many elements of longer as shorter has, so longer must not be
  // the smaller one. The step count must not influence the draws.
  EXPECT_TRUE(std::equal(shorter.begin(), shorter.end(), longer.begin()));
}

TEST(FaultSchedule, EveryKindComesAndEveryNodeIsOnTheDomain) {
  for (int machines : {3, 5}) {
    std::set<StepKind> kinds;
    for (const Step& s : makeSchedule(1, machines, 2000)) {
      kinds.insert(s.kind);
      EXPECT_GE(s.node, 0);
      // Nodes count from 1, and 0 is accepted as well: with 3 machines, 0 to 3 pass.
      EXPECT_LE(s.node, machines);
      if (s.kind == StepKind::TwoAtOnce) {
        // ASSERT rather than EXPECT, so a pair of the wrong size ends the test before its halves
        // are looked at.
        ASSERT_EQ(s.both.size(), 2u);
        for (const Step& one : s.both) {
          EXPECT_NE(one.kind, StepKind::TwoAtOnce);
          EXPECT_NE(one.kind, StepKind::Partition);
          EXPECT_NE(one.kind, StepKind::NodeRestart);
          EXPECT_NE(one.kind, StepKind::KillCorosync);
          EXPECT_NE(one.kind, StepKind::KillMoxad);
        }
      }
    }
    // Counting distinct kinds is enough as long as their values run from 0 to kStepKinds - 1,
    // which the name round trip below also relies on.
    EXPECT_EQ(kinds.size(), static_cast<std::size_t>(kStepKinds)) << machines << " machines";
  }
}

TEST(FaultSchedule, InFlightChangesComeAsDefinitionsAndChangesAtEveryDelay) {
  std::set<int> variants, delays;
  for (const Step& s : makeSchedule(4, 3, 2000)) {
    if (s.kind != StepKind::ChangeInFlight) {
      EXPECT_EQ(s.delayMs, 0) << describe(s);
      continue;
    }
    variants.insert(s.variant);
    delays.insert(s.delayMs);
    EXPECT_NE(describe(s).find(s.variant == 0 ? " define +" : " change +"), std::string::npos) << describe(s);
  }
  EXPECT_EQ(variants, (std::set<int>{0, 1}));
  std::set<int> every;
  for (int ms = 0; ms <= 75; ms += 5) every.insert(ms);
  // Equality of the sets fails both for a delay never drawn and for one off the grid, such as 3 or
  // 80; the grid has 16 values.
  EXPECT_EQ(delays, every);
}

TEST(FaultSchedule, AKindLeftOutIsNeverDrawnNorNamedWrongly) {
  const std::vector<StepKind> out = {StepKind::KillManager, StepKind::Partition};
  for (const Step& s : makeSchedule(3, 3, 2000, out)) {
    EXPECT_NE(s.kind, StepKind::KillManager);
    EXPECT_NE(s.kind, StepKind::Partition);
    // Leaving a kind out must also hold inside a pair. Partition needs no check here, since a pair
    // may not contain one anyway.
    for (const Step& one : s.both) EXPECT_NE(one.kind, StepKind::KillManager);
  }
  for (int i = 0; i < kStepKinds; ++i) {
    // Starting from TwoAtOnce exposes a lookup that returns true without writing k, for each kind
    // but TwoAtOnce itself.
    StepKind k = StepKind::TwoAtOnce;
    ASSERT_TRUE(kindNamed(kindName(static_cast<StepKind>(i)), &k)) << i;
    EXPECT_EQ(static_cast<int>(k), i);
  }
  StepKind k;
  EXPECT_FALSE(kindNamed("no-such-kind", &k));
}

TEST(FaultSchedule, PartitionsHaveTheShapesOfTheirDomain) {
  struct Case {
    int machines;
    std::set<std::string> shapes;
  };
  for (const Case& c : {Case{3, {"2|1"}}, Case{5, {"3|2", "2|2|1"}}}) {
    std::set<std::string> seen;
    for (const Step& s : makeSchedule(9, c.machines, 1000)) {
      if (s.kind != StepKind::Partition) continue;
      std::string shape;
      std::set<int> all;
      for (const auto& side : s.sides) {
        // Side sizes are joined in the order given, so sides of 2 and 1 nodes make "2|1", and
        // "1|2" would not match.
        shape += (shape.empty() ? "" : "|") + std::to_string(side.size());
        all.insert(side.begin(), side.end());
      }
      seen.insert(shape);
      // The sizes in the shape add up to the machine count, so a union of that same size means no
      // node is on two sides. With the lowest 1 and the highest c.machines, the sides hold exactly
      // the nodes 1 to c.machines.
      EXPECT_EQ(all.size(), static_cast<std::size_t>(c.machines)) << sidesText(s.sides);
      EXPECT_EQ(*all.begin(), 1);
      EXPECT_EQ(*all.rbegin(), c.machines);
    }
    EXPECT_EQ(seen, c.shapes) << c.machines << " machines";
  }
}

TEST(CrashScan, OnlyEndsNoStepCausedAreReported) {
  struct Case {
    const char* log;
    std::set<long> killed;
    std::size_t found;
  };
  // Exit code 0 and SIGTERM pass without a listed pid. SIGKILL passes only for a pid in killed,
  // while SIGSEGV counts even for a listed one. A non-zero exit is excused by a rejoin line for
  // its subsystem, which carries no pid and so belongs to the latest end before it.
  const Case cases[] = {
      {"t Subsystem Quor.Morvane (pid 10) ended: exit code 0.\n", {}, 0},
      {"t Subsystem Quor.Morvane (pid 10) ended: signal 9 (SIGKILL).\n", {10}, 0},
      {"t Subsystem Quor.Morvane (pid 10) ended: signal 9 (SIGKILL).\n", {11}, 1},
      {"t Subsystem Quor.Morvane (pid 10) ended: signal 11 (SIGSEGV).\n", {10}, 1},
      {"t Subsystem Quor.Pimdal (pid 12) ended: signal 6 (SIGABRT).\n", {}, 1},
      {"t Subsystem Quor.Pimdal (pid 12) ended: signal 15 (SIGTERM).\n", {}, 0},
      {"t Subsystem Quor.Morvane (pid 10) ended: exit code 3.\n"
       "t Subsystem Quor.Morvane ended to rejoin its group; it is started again in 0 ms.\n",
       {},
       0},
      {"t Subsystem Quor.Morvane (pid 10) ended: exit code 3.\n"
       "t Subsystem Quor.Morvane is restarted in 1000 ms (failure 1 of at most 3).\n",
       {},
       1},
      // A rejoin said of the next end does not excuse this one.
      {"t Subsystem Quor.Morvane (pid 10) ended: exit code 1.\n"
       "t Subsystem Quor.Morvane (pid 11) ended: exit code 3.\n"
       "t Subsystem Quor.Morvane ended to rejoin its group; it is started again in 0 ms.\n",
       {},
       1},
      {"t Subsystem Quor.Morvane (pid x) ended: signal 11 (SIGSEGV).\n", {}, 0},
      {"", {}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(unexpectedEnds(c.log, c.killed).size(), c.found) << c.log;
}

TEST(CrashScan, SanitizerReportsAreFoundInAnyLog) {
  EXPECT_EQ(sanitizerReports("==1==ERROR: AddressSanitizer: heap-use-after-free\nmore\n").size(), 1u);
  EXPECT_EQ(sanitizerReports("a.cpp:3:5: runtime error: signed integer overflow\n").size(), 1u);
  // The second report has no newline after it, so a log cut off in its last line must still be
  // scanned to the end.
  EXPECT_EQ(sanitizerReports("WARNING: ThreadSanitizer: data race\n==1==ERROR: LeakSanitizer: x").size(), 2u);
  EXPECT_TRUE(sanitizerReports("the daemon said: runtime is fine\n").empty());
}

TEST(FaultTimes, TheSummaryIsMinMedianMax) {
  FaultTimes t;
  for (double s : {4.0, 1.0, 3.0}) t.add("odd", s);
  // Values arrive unsorted on purpose: sorted they are 1, 2, 3, 4 with median (2 + 3) / 2 = 2.5,
  // while the middle two as added would give 2.
  for (double s : {4.0, 1.0, 3.0, 2.0}) t.add("even", s);
  const FaultTimes::Summary odd = t.summary("odd"), even = t.summary("even");
  EXPECT_EQ(odd.count, 3u);
  EXPECT_DOUBLE_EQ(odd.min, 1.0);
  EXPECT_DOUBLE_EQ(odd.median, 3.0);
  EXPECT_DOUBLE_EQ(odd.max, 4.0);
  EXPECT_DOUBLE_EQ(even.median, 2.5);
  // Asking for a name that was never added is allowed and gives a count of 0.
  EXPECT_EQ(t.summary("none").count, 0u);
  EXPECT_NE(t.table().find("even "), std::string::npos);
}

}  // namespace

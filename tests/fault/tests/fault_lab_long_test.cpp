// The fault lab's long form (`make fault-lab`): QN_FAULT_SEED (the seed),
// QN_FAULT_STEPS (50 unless set) and QN_FAULT_MACHINES (3 or 5). Without a
// seed it skips, so that a plain test run does not start an hour of faults.
#include <unistd.h>

#include <cstdlib>

#include "fault_lab.h"

namespace {

using namespace qn_fault_test;

class FaultLabLong : public FaultLab {
 protected:
  FaultLabLong() : FaultLab(machinesWanted(3)) {}
  bool wanted() const override { return ::geteuid() == 0 && std::getenv("QN_FAULT_SEED") != nullptr; }
  void SetUp() override {
    if (!wanted()) GTEST_SKIP() << "needs root and QN_FAULT_SEED (make fault-lab)";
    FaultLab::SetUp();
  }
};

TEST_F(FaultLabLong, RandomStepsKeepEveryInvariant) {
  run(static_cast<std::uint64_t>(envNumber("QN_FAULT_SEED", 1)),
      static_cast<int>(envNumber("QN_FAULT_STEPS", 50)));
  EXPECT_EQ(violations_, 0);
}

}  // namespace

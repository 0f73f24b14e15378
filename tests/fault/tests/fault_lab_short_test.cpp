// The fault lab's short run for CI: a fixed seed and a few steps on three
// machines (QN_FAULT_SEED and QN_FAULT_STEPS choose others).
#include <unistd.h>

#include "fault_lab.h"

namespace {

using namespace qn_fault_test;

class FaultLabShort : public FaultLab {
 protected:
  FaultLabShort() : FaultLab(3) {}
  bool wanted() const override { return ::geteuid() == 0; }
  void SetUp() override {
    if (!wanted()) GTEST_SKIP() << "needs root";
    FaultLab::SetUp();
  }
};

TEST_F(FaultLabShort, AFixedSeedsStepsKeepEveryInvariant) {
  run(static_cast<std::uint64_t>(envNumber("QN_FAULT_SEED", 55)),
      static_cast<int>(envNumber("QN_FAULT_STEPS", 8)));
  EXPECT_EQ(violations_, 0);
}

}  // namespace

// The core object's synchronous unregistration: the answer decides, and a
// missing answer ends the wait at its bound.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "../../tarnapi/tests/TarnDoubles.h"
#include "morvane/shell/Group.h"
#include "morvane/shell/UpdCtl.h"
#include "morvane/core/ZENOR.h"
#include "morvane/tarnapi/TarnUnregister.h"
#include "qn/clock.h"
#include "qn_test/case_print.h"

using namespace tarntest;

namespace {

class Unregister : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zenor_unreg_XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("QN_ROOT", dir_.c_str(), 1);
    gpUpdCtl = &pools_;
    ZENOR::setProviderFactory([](ZENOR*) -> Provider* { return new Provider(); });
    core_ = new ZENOR(nullptr);
    setTarnPort(&tarn_);
  }
  void TearDown() override {
    tarn_.drain();
    setTarnPort(nullptr);
    delete core_;
    ZENOR::setProviderFactory(nullptr);
    gpUpdCtl = nullptr;
    unsetenv("QN_ROOT");
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
  }
  std::string dir_;
  UpdCtl pools_;
  ZENOR* core_ = nullptr;
  FakeTarn tarn_;
};

struct AnswerCase {
  const char* name;
  std::uint32_t errnum;
  bool result;
};

void PrintTo(const AnswerCase& c, std::ostream* os) {
  qn_test::printFields(os, "name", c.name, "errnum", c.errnum, "result", c.result);
}

class UnregisterAnswer : public Unregister, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(UnregisterAnswer, GivesTheResult) {
  const std::uint32_t errnum = GetParam().errnum;
  tarn_.answerOnSend(
      [errnum](std::size_t, const FakeTarn::Entry& e) { answerRegistration(e.response, errnum, 0); });
  EXPECT_EQ(unregisterAndWait(17), GetParam().result);
  tarn_.drain();
  ASSERT_EQ(tarn_.groupCount(), 1u);
  EXPECT_EQ(tarn_.finished().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, UnregisterAnswer,
                         ::testing::Values(AnswerCase{"confirmed", 0, true}, AnswerCase{"error34", 34, false},
                                           AnswerCase{"error52", 52, false},
                                           AnswerCase{"otherError", 0x10008, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The core object's workers wait on the clock from the moment they start,
// so the virtual clock is there before the core object is made and stays
// until it is gone.
class UnregisterOnClock : public Unregister {
 protected:
  qn::ScopedVirtualClock clock;
};

TEST_F(UnregisterOnClock, NoAnswerEndsAtTheBoundAndTheLateAnswerIsHarmless) {
  bool result = true;
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    result = unregisterAndWait(18);
    done.store(true);
  });
  ASSERT_EQ(tarn_.waitSent(1).size(), 1u);
  // The core object's workers wait on the clock as well, so a waiter seen
  // on it may not be this one yet: the clock moves past the bound for as
  // long as the unregistration has not returned.
  while (!done.load()) {
    if (clock->waiters() > 0) clock->advance(std::chrono::seconds(kUnregisterWaitSeconds + 1));
    std::this_thread::yield();
  }
  waiter.join();
  EXPECT_FALSE(result);
  tarn_.complete(1, [](std::size_t, const FakeTarn::Entry& e) { answerRegistration(e.response, 0, 0); });
}

TEST_F(Unregister, ALostSessionGivesFalse) {
  tarn_.failSubmission(1);
  EXPECT_FALSE(unregisterAndWait(19));
  setTarnPort(nullptr);
  EXPECT_FALSE(unregisterAndWait(20));
}

}  // namespace

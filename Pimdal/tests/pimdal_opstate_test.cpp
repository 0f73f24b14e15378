// The operational state of a test resource over time, on the virtual
// clock: start and stop times, reset, forced states, the error log, and
// the serialisation of one resource's command, scheduler and call-back
// threads.
#include <atomic>

#include <ffdc.h>

#include "pimdal_test_fixture.h"

namespace pimdal_test {
namespace {

using S = std::vector<std::uint32_t>;

TEST_F(PimdalFixture, OnlineAndOfflineTakeTheConfiguredTimes) {
  const qn_resource_handle h = defineTest("r", 1, 5, 3);
  TestRcp* r = rcp(h);
  ASSERT_EQ(online(h), nullptr);  // answered at once
  EXPECT_EQ(r->getOpState(), TARN_OPSTATE_PENDING_ONLINE);
  advance(4s);
  EXPECT_EQ(r->getOpState(), TARN_OPSTATE_PENDING_ONLINE);
  advanceAndSettle(1s, r);
  EXPECT_EQ(r->getOpState(), TARN_OPSTATE_ONLINE);
  ASSERT_EQ(offline(h), nullptr);
  EXPECT_EQ(r->getOpState(), TARN_OPSTATE_PENDING_OFFLINE);
  advanceAndSettle(3s, r);
  EXPECT_EQ(r->getOpState(), TARN_OPSTATE_OFFLINE);
  // Every change was published in order, so each one's previous value is
  // the one before it.
  EXPECT_EQ(sink_.history(h, kDynOpState), (S{2, 5, 1, 6, 2}));
}

TEST_F(PimdalFixture, ResetCancelsAPendingStart) {
  const qn_resource_handle h = defineTest("r", 1, 5, 0);
  TestRcp* r = rcp(h);
  ASSERT_EQ(online(h), nullptr);
  ASSERT_EQ(reset(h), nullptr);
  EXPECT_EQ(r->getOpState(), TARN_OPSTATE_OFFLINE);
  EXPECT_EQ(r->pendingSteps(), 0);
  advance(60s);
  ASSERT_EQ(offline(h), nullptr);  // a command after the time the start was due
  EXPECT_EQ(r->getOpState(), TARN_OPSTATE_OFFLINE);
  EXPECT_EQ(sink_.history(h, kDynOpState), (S{2, 5, 2}));
}

// A repeated online replaces the pending start instead of adding a second
// one: the first start no longer fires, and a reset stops the resource for
// good.
TEST_F(PimdalFixture, ARepeatedOnlineReplacesThePendingStart) {
  const qn_resource_handle h = defineTest("r", 1, 5, 0);
  TestRcp* r = rcp(h);
  ASSERT_EQ(online(h), nullptr);
  advance(3s);
  ASSERT_EQ(online(h), nullptr);  // due now at 8 s
  EXPECT_EQ(r->pendingSteps(), 1);
  advance(2s);  // 5 s: the first start's time
  ASSERT_EQ(offline(h), nullptr);
  EXPECT_EQ(r->getOpState(), TARN_OPSTATE_PENDING_ONLINE);
  ASSERT_EQ(reset(h), nullptr);
  advance(30s);
  ASSERT_EQ(offline(h), nullptr);
  EXPECT_EQ(r->getOpState(), TARN_OPSTATE_OFFLINE);
}

TEST_F(PimdalFixture, OfflineDuringPendingOnlineLeavesTheStart) {
  const qn_resource_handle h = defineTest("r", 1, 5, 5);
  TestRcp* r = rcp(h);
  ASSERT_EQ(online(h), nullptr);
  ASSERT_EQ(offline(h), nullptr);
  EXPECT_EQ(r->getOpState(), TARN_OPSTATE_PENDING_ONLINE);
  advanceAndSettle(5s, r);
  EXPECT_EQ(r->getOpState(), TARN_OPSTATE_ONLINE);
}

TEST_F(PimdalFixture, ZeroStartTimeStillGoesThroughPendingOnline) {
  const qn_resource_handle h = defineTest("r", 1, 0, 0);
  ASSERT_EQ(online(h), nullptr);
  // The step stores the new state before it publishes it: the wait is for
  // the publication, not for the state.
  EXPECT_TRUE(eventually([&] { return sink_.history(h, kDynOpState).size() >= 3; }));
  EXPECT_EQ(rcp(h)->getOpState(), TARN_OPSTATE_ONLINE);
  EXPECT_EQ(sink_.history(h, kDynOpState), (S{2, 5, 1}));
}

TEST_F(PimdalFixture, AChangedStopTimeDoesNotMoveAPendingStop) {
  const qn_resource_handle h = defineTest("r", 1, 0, 4);
  TestRcp* r = rcp(h);
  ASSERT_EQ(online(h), nullptr);
  ASSERT_TRUE(eventually([&] { return r->getOpState() == TARN_OPSTATE_ONLINE; }));
  ASSERT_EQ(offline(h), nullptr);
  ASSERT_EQ(set(h, {u32(kAttrTimeToStop, 100)}), nullptr);
  advanceAndSettle(4s, r);
  EXPECT_EQ(r->getOpState(), TARN_OPSTATE_OFFLINE);
}

TEST_F(PimdalFixture, AForcedFailureRefusesOnlineAndOfflineUntilForcedElse) {
  const qn_resource_handle h = defineTest("r", 1, 0, 0);
  TestRcp* r = rcp(h);
  ASSERT_EQ(set(h, {u32(kAttrForceOpState, 3)}), nullptr);
  EXPECT_EQ(r->getOpState(), TARN_OPSTATE_FAILED_OFFLINE);
  cu_error_t* e = online(h);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->cu_error_id, kErrIdOpRefused);
  EXPECT_STREQ(e->cu_ffdc_id, "r");
  EXPECT_EQ(msgOf(e), kMsgOnlineRefused);
  EXPECT_EQ(msgOf(offline(h)), kMsgOfflineRefused);
  EXPECT_EQ(r->getOpState(), TARN_OPSTATE_FAILED_OFFLINE);
  // A reset makes it offline but keeps the mark.
  ASSERT_EQ(reset(h), nullptr);
  EXPECT_EQ(r->getOpState(), TARN_OPSTATE_OFFLINE);
  EXPECT_EQ(msgOf(online(h)), kMsgOnlineRefused);
  ASSERT_EQ(set(h, {u32(kAttrForceOpState, 2)}), nullptr);
  EXPECT_EQ(online(h), nullptr);
}

TEST_F(PimdalFixture, ForcedPendingOnlineStaysPending) {
  const qn_resource_handle h = defineTest("r", 1, 0, 0);
  ASSERT_EQ(set(h, {u32(kAttrForceOpState, 5)}), nullptr);
  advance(100s);
  EXPECT_EQ(rcp(h)->getOpState(), TARN_OPSTATE_PENDING_ONLINE);
  EXPECT_EQ(rcp(h)->pendingSteps(), 0);
}

// ---- the error log ----

struct Captured {
  std::mutex mu;
  std::vector<std::string> records;
};
Captured gLog;

class ErrorLog : public PimdalFixture {
 protected:
  void SetUp() override {
    fc_syslog_seam_t seam{[](void*) { return 1; },
                          [](void*, int, const char* rec) {
                            std::lock_guard<std::mutex> lk(gLog.mu);
                            gLog.records.emplace_back(rec);
                          },
                          nullptr};
    fc_set_syslog_seam(&seam);
    PimdalFixture::SetUp();
  }
  void TearDown() override {
    PimdalFixture::TearDown();
    fc_set_syslog_seam(nullptr);
    std::lock_guard<std::mutex> lk(gLog.mu);
    gLog.records.clear();
  }
  std::vector<std::string> records() {
    std::lock_guard<std::mutex> lk(gLog.mu);
    return gLog.records;
  }
};

TEST_F(ErrorLog, EachStepLeavesAnEntryWhileWriteToSyslogIsOne) {
  const qn_resource_handle h = defineTest("web1", 1, 2, 0, {u32(kAttrWriteToSyslog, 1)});
  ASSERT_EQ(online(h), nullptr);
  ASSERT_EQ(records().size(), 1u);
  EXPECT_NE(records()[0].find("PIMDAL_ONLINE_REQUEST_RESOURCE"), std::string::npos) << records()[0];
  EXPECT_NE(records()[0].find("web1"), std::string::npos);
  advanceAndSettle(2s, rcp(h));
  ASSERT_EQ(records().size(), 2u);
  EXPECT_NE(records()[1].find("PIMDAL_RESOURCE_ONLINE"), std::string::npos) << records()[1];
  ASSERT_EQ(set(h, {u32(kAttrForceOpState, 1)}), nullptr);
  ASSERT_EQ(records().size(), 3u);
  EXPECT_NE(records()[2].find("PIMDAL_RESOURCE_OPSTATE_FORCED"), std::string::npos);
  EXPECT_NE(records()[2].find("web1, 1"), std::string::npos) << records()[2];
  ASSERT_EQ(set(h, {u32(kAttrWriteToSyslog, 0)}), nullptr);
  ASSERT_EQ(reset(h), nullptr);
  EXPECT_EQ(records().size(), 3u);
}

// ---- one resource, three threads ----

// Commands, timed steps and constituent events on one aggregate and its
// constituent at once. Run under ThreadSanitizer this shows the resource's
// fields are only touched under its lock; everywhere it shows that no step
// outlives a reset and that the published states follow the changes.
TEST_F(PimdalFixture, CommandsStepsAndCallbacksOnOneResourceAreSerialised) {
  const qn_resource_handle agg = defineTest("agg", 1, 1, 1, {u32(kAttrMoveTime, 1)});
  rm_monitoring_data md{kDynMoveState, 0};
  RMAttributeValueResponse mr;
  d().startMonitoringResource(&agg, &md, 1, &mr);
  ASSERT_TRUE(mr.waitComplete(kWait));
  ASSERT_EQ(events_.registrationCount(), 1u);
  // A constituent on node 2 of that aggregate.
  qn_resource_handle ch = rccp_->makeResourceHandles(2, RM_HANDLE_FIXED, 1);
  rm_attribute_value cv[] = {text(kAttrName, "c"), u32(kAttrResourceType, 0), u32(kAttrTimeToStart, 1)};
  rm_attribute_value av{};
  av.rm_attribute_id = kAttrAggregateResource;
  av.rm_data_type = QN_RSRC_HANDLE_PTR;
  av.rm_value.rh = const_cast<qn_resource_handle*>(&agg);
  std::vector<rm_attribute_value> cvals(std::begin(cv), std::end(cv));
  cvals.push_back(av);
  moxa_rmf2v::RMRcp* made = rccp_->createRCP(&ch, cvals.data(), static_cast<std::uint32_t>(cvals.size()));
  ASSERT_NE(made, nullptr);
  rccp_->addRcp(made);
  events_.resourceDefined(kTestClassName, ch);  // made past the definition command

  std::atomic<bool> stop{false};
  std::thread clockThread([&] {
    while (!stop.load()) {
      vc_->advance(500ms);
      std::this_thread::sleep_for(100us);
    }
  });
  std::thread constituentThread([&] {
    for (int i = 0; i < 200; ++i) {
      cu_rel_error_1(i % 3 == 2 ? reset(ch) : (i % 3 == 0 ? online(ch) : offline(ch)));
    }
  });
  for (int i = 0; i < 200; ++i) {
    switch (i % 5) {
      case 0:
        cu_rel_error_1(online(agg));
        break;
      case 1:
        cu_rel_error_1(offline(agg));
        break;
      case 2:
        cu_rel_error_1(action(agg, kActMovePrepare).error);
        break;
      case 3:
        cu_rel_error_1(action(agg, kActMoveCancel).error);
        break;
      default:
        cu_rel_error_1(reset(agg));
        break;
    }
  }
  constituentThread.join();
  ASSERT_EQ(reset(agg), nullptr);
  ASSERT_EQ(reset(ch), nullptr);
  stop = true;
  clockThread.join();
  // After a final reset no start may fire any more: time moves past every
  // step a command could have left, and every thread of the framework has
  // taken its turn with that time.
  advance(10s);
  EXPECT_EQ(rcp(agg)->getOpState(), TARN_OPSTATE_OFFLINE);
  EXPECT_EQ(rcp(ch)->getOpState(), TARN_OPSTATE_OFFLINE);
  const S hist = sink_.history(agg, kDynOpState);
  ASSERT_FALSE(hist.empty());
  for (std::size_t i = 1; i < hist.size(); ++i) EXPECT_NE(hist[i], hist[i - 1]) << i;
  EXPECT_EQ(hist.back(), 2u);
}

}  // namespace
}  // namespace pimdal_test

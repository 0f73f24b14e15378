// Attribute reads, reports, notification and monitoring of the classes and
// their resources: each identifier is answered exactly once, and enabling
// and starting are the master's.
#include "morvane/rsrc/RsrcClassDefs.h"
#include "moxa_rmf/RMErrors.h"
#include "moxa_rmf/RMMonitor.h"
#include "morvane/rsrc/ZENORControlRccp.h"
#include "rsrc_fixture.h"

namespace {

using namespace morvane_rsrc;
using namespace rsrc_test;
using moxa_rmf2v::RMAttributeIdResponse;
using moxa_rmf2v::RMAttributeValueResponse;

// Minus one lies outside the class tables whether the id type is signed or not. If it is signed, a
// range check that tests only the upper bound would let it through.
constexpr rm_attribute_id_t kNegative = static_cast<rm_attribute_id_t>(-1);
// Stands in the code lists for an answer that carried a value, so one list can mix values and
// errors in answer order.
constexpr std::int32_t kValue = 0;
// A marker for the expectation tables only. The read table turns it into "anything but kValue" and
// never compares it with an answer's code.
constexpr std::int32_t kReadFailed = -2;  // whatever the mapped registry error is

struct ReadCase {
  const char* what;
  bool stored;            // the resource has a stored row
  std::uint32_t variety;  // of the control point
  std::vector<rm_attribute_id_t> ids;
  // Keyed by id, so the order of answers between different ids is not checked, only the order
  // among the answers to one id.
  std::map<rm_attribute_id_t, std::vector<std::int32_t>> want;  // per id, in answer order
};

// Resource reads of a group: no duplicate check, range, variety and a read
// failure, each id answered as often as it was asked for.
TEST_F(RsrcFixture, ResourceAttributeReadTable) {
  auto* rg = make<ResourceGroupRccp>();
  // Each row isolates one rule. With variety 2, id 2 is refused for its variety but id 20 for its
  // range, so the range counts first. In the last row id 20 keeps its range code between two
  // failing reads, so a failed read does not end the loop over the ids.
  const ReadCase cases[] = {
      {"a value asked twice is read twice", true, 1, {2, 2, 4}, {{2, {kValue, kValue}}, {4, {kValue}}}},
      {"range",
       true,
       1,
       {14, kNegative, 0},
       {{14, {moxa_rmf::RM_E_ATTR_ID}}, {kNegative, {moxa_rmf::RM_E_ATTR_ID}}, {0, {kValue}}}},
      {"variety", true, 2, {2, 20}, {{2, {moxa_rmf::RM_E_VARIETY}}, {20, {moxa_rmf::RM_E_ATTR_ID}}}},
      {"read failure",
       false,
       1,
       {2, 20, 3},
       {{2, {kReadFailed}}, {20, {moxa_rmf::RM_E_ATTR_ID}}, {3, {kReadFailed}}}},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.what);
    RsrcRcp* rcp = nullptr;
    if (c.stored) {
      rcp = addResource(rg, {text(2, "grp"), u32(4, 7)}, c.variety);
    } else {
      // The control point is made from a handle and a variety alone, without adding a resource as
      // the other branch does. With no row behind it, the reads of ids 2 and 3 have nothing to
      // find and must fail.
      qn_resource_handle h = rg->makeResourceHandles(1, 0, 1);
      rm_attribute_value v = u32(1, c.variety);
      rcp = static_cast<RsrcRcp*>(rg->createRcpForCommitted(&h, &v, 1));
    }
    ASSERT_NE(rcp, nullptr);
    RMAttributeValueResponse r;
    rcp->getAttributeValues(&r, c.ids.data(), static_cast<std::uint32_t>(c.ids.size()));
    ASSERT_TRUE(r.isComplete());
    Answers a;
    collect(r, a);
    std::size_t total = 0;
    for (const auto& [id, codes] : c.want) {
      // An id that got no answer yields an empty list here, so the size check reports it and also
      // keeps the indexing below in range.
      ASSERT_EQ(a.codes[id].size(), codes.size()) << "id " << id;
      for (std::size_t i = 0; i < codes.size(); ++i) {
        if (codes[i] == kReadFailed) {
          EXPECT_NE(a.codes[id][i], kValue) << "id " << id;
        } else {
          EXPECT_EQ(a.codes[id][i], codes[i]) << "id " << id;
        }
      }
      total += codes.size();
    }
    // Checks the table against itself: the expected answers of a row must add up to the ids it
    // asks for (first row: two for id 2 and one for id 4, three ids asked). A forgotten id in a
    // new row fails here.
    EXPECT_EQ(total, c.ids.size());
    // Looks only at values that arrived; that the right number arrived is settled by the codes
    // above. Id 2 asked twice is therefore compared twice.
    for (const rm_attribute_value& v : a.values) {
      if (v.rm_attribute_id == 2) {
        EXPECT_STREQ(v.rm_value.str, "grp");
      }
      if (v.rm_attribute_id == 4) {
        EXPECT_EQ(v.rm_value.u32, 7u);
      }
      if (v.rm_attribute_id == 0) {
        EXPECT_TRUE(cu_rsrcs_are_same(v.rm_value.rh, rcp->getResourceHandle()));
      }
    }
  }
}

TEST_F(RsrcFixture, ClassAttributeReadsRefuseDuplicatesAndRange) {
  auto* rg = make<ResourceGroupRccp>();
  // Id 0 is asked twice to contrast with the resource reads, where a repeated id is simply read
  // again. Ids 3 and minus one lie just beyond the two ends of the range.
  const rm_attribute_id_t ids[] = {0, 0, 3, 1, kNegative};
  RMAttributeValueResponse r;
  rg->getClassAttributeValues(&r, ids, 5);
  ASSERT_TRUE(r.isComplete());
  Answers a;
  collect(r, a);
  // The first request for id 0 keeps its value and only the repetition is refused, so a duplicate
  // does not spoil the answer already given.
  EXPECT_EQ(a.codes[0], (std::vector<std::int32_t>{kValue, moxa_rmf::RM_E_ATTR_TWICE}));
  EXPECT_EQ(a.codes[3], (std::vector<std::int32_t>{moxa_rmf::RM_E_ATTR_ID}));
  EXPECT_EQ(a.codes[kNegative], (std::vector<std::int32_t>{moxa_rmf::RM_E_ATTR_ID}));
  EXPECT_EQ(a.codes[1], (std::vector<std::int32_t>{kValue}));
  for (const rm_attribute_value& v : a.values) {
    if (v.rm_attribute_id == 0) {
      EXPECT_EQ(v.rm_value.u32, 1u);
    }
    if (v.rm_attribute_id == 1) {
      // The type and the count are asserted before the array is used, because the value is a union
      // and a wrong type would make the next lines read through a bad pointer.
      ASSERT_EQ(v.rm_data_type, QN_CHAR_PTR_ARRAY);
      ASSERT_EQ(v.rm_value.array->element_count, 1u);
      EXPECT_STREQ(v.rm_value.array->elements[0].str, "None");
    }
  }
}

// Nothing a client gives changes a class attribute of the five classes with
// resources, and nothing is reported as changed.
TEST_F(RsrcFixture, ClassAttributeChangesAreRefusedPerAttribute) {
  auto* mr = make<ManagedResourceRccp>();
  const rm_monitoring_data watch = {kDynClassConfigChanged, 0};
  RMAttributeValueResponse started;
  mr->startMonitoringClassAttrs(&started, &watch, 1);
  ASSERT_TRUE(mr->testMonitoringFlag(kDynClassConfigChanged));
  // Id 0 comes once as a number and once as a text. Both get the read-only code, so neither the
  // type of the value nor the repetition decides the refusal; id 9 fails on its range instead.
  const rm_attribute_value values[] = {u32(0, 5), text(0, "x"), u32(9, 1)};
  RMAttributeIdResponse r;
  mr->setClassAttributeValues(&r, values, 3);
  ASSERT_TRUE(r.isComplete());
  auto codes = idCodes(r);
  EXPECT_EQ(codes[0],
            (std::vector<std::int32_t>{moxa_rmf::RM_E_ATTR_READ_ONLY, moxa_rmf::RM_E_ATTR_READ_ONLY}));
  EXPECT_EQ(codes[9], (std::vector<std::int32_t>{moxa_rmf::RM_E_ATTR_ID}));
  RMAttributeValueResponse read;
  const rm_attribute_id_t variety = 0;
  mr->getClassAttributeValues(&read, &variety, 1);
  Answers a;
  collect(read, a);
  ASSERT_EQ(a.values.size(), 1u);
  // Still 1 and not the 5 that was sent, so the refusal left the stored attribute alone.
  EXPECT_EQ(a.values[0].rm_value.u32, 1u);
}

TEST_F(RsrcFixture, TheControlClassRowReadsItsDefaultsUntilItIsWritten) {
  auto* ctl = make<morvane_rsrc::ZENORControlRccp>();
  const rm_attribute_id_t ids[] = {1, 2, 7, 8};
  RMAttributeValueResponse read;
  ctl->getClassAttributeValues(&read, ids, 4);
  Answers a;
  collect(read, a);
  ASSERT_EQ(a.values.size(), 4u);
  // The values are matched by position, so this also relies on the answers coming in the order of
  // the ids: 1, 2, 7, 8.
  EXPECT_EQ(a.values[0].rm_value.u32, 60u);
  EXPECT_EQ(a.values[1].rm_value.u32, 3u);
  EXPECT_STREQ(a.values[2].rm_value.str, "Tarn");
  EXPECT_EQ(a.values[3].rm_value.u32, 0x1F98u);
}

TEST_F(RsrcFixture, EveryClassActionOfTheClassesWithResourcesIsAnsweredOnceWithNotSupported) {
  std::vector<RsrcRccp*> classes = {make<ResourceGroupRccp>(), make<ManagedResourceRccp>(),
                                    make<ManagedRelationshipRccp>(), make<EquivalencyRccp>(),
                                    make<ParallelResourceRccp>()};
  for (RsrcRccp* c : classes) {
    // 0 and 1 are real actions of a single group's control point, but the same ids sent to the
    // class must be refused like the unknown 7.
    for (std::int32_t action : {0, 1, 7}) {
      SCOPED_TRACE(std::string(c->getResourceClassName()) + " action " + std::to_string(action));
      moxa_rmf2v::RMActionResponse r;
      c->invokeClassAction(&r, action, nullptr);
      ASSERT_TRUE(r.isComplete());
      cu_error_t* e = r.getError();
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->cu_error_id, moxa_rmf::RM_E_ACTION_ID);
      // The error taken from the response is released here by the caller, after its id has been
      // read.
      cu_rel_error_1(e);
      EXPECT_EQ(r.refusedCount(), 0);
    }
  }
}

TEST_F(RsrcFixture, StartingMonitoringOfAStateReportsItAtOnceAndStopClearsIt) {
  auto* rg = make<ResourceGroupRccp>();
  RsrcRcp* g = addResource(rg, {text(2, "g")});
  const rm_monitoring_data data[] = {{1, 5}, {6, 0}, {7, 0}};  // OpState, LockState, out of range
  RMAttributeValueResponse r;
  g->startMonitoringResourceAttrs(&r, data, 3);
  ASSERT_TRUE(r.isComplete());
  Answers a;
  collect(r, a);
  EXPECT_EQ(a.codes[1], (std::vector<std::int32_t>{kValue}));
  EXPECT_EQ(a.codes[6], (std::vector<std::int32_t>{kValue}));
  EXPECT_EQ(a.codes[7], (std::vector<std::int32_t>{moxa_rmf::RM_E_ATTR_ID}));
  // Nothing has pushed a value into this control point yet, so the report shows the values its
  // fields start with: 2 for OpState and 0 for LockState.
  for (const rm_attribute_value& v : a.values) {
    if (v.rm_attribute_id == 1) {
      EXPECT_EQ(v.rm_value.u32, 2u);  // offline
    }
    if (v.rm_attribute_id == 6) {
      EXPECT_EQ(v.rm_value.u32, 0u);
    }
  }
  EXPECT_TRUE(g->testMonitoringFlag(1));
  EXPECT_TRUE(g->testMonitoringFlag(6));
  EXPECT_EQ(rg->getMonitor()->samplingCount(), 0u);  // states are pushed, never sampled

  // Id 6 is left out on purpose: its flag must survive the stop of id 1, which shows that stopping
  // works per id.
  const rm_attribute_id_t stop[] = {1, 3};
  RMAttributeIdResponse s;
  g->stopMonitoringResourceAttrs(&s, stop, 2);
  ASSERT_TRUE(s.isComplete());
  auto codes = idCodes(s);
  EXPECT_EQ(codes[1], (std::vector<std::int32_t>{0}));
  EXPECT_EQ(codes[3], (std::vector<std::int32_t>{0}));  // not monitored: answered none
  EXPECT_FALSE(g->testMonitoringFlag(1));
  EXPECT_TRUE(g->testMonitoringFlag(6));
}

TEST_F(RsrcFixture, DynamicValuesOfEveryClassAreReported) {
  auto* equ = make<EquivalencyRccp>();
  auto* mr = make<ManagedResourceRccp>();
  auto* rel = make<ManagedRelationshipRccp>();
  struct Case {
    RsrcRcp* rcp;
    std::vector<rm_attribute_id_t> ids;
  } cases[] = {{addResource(equ, {text(2, "e")}), {0, 1, 2, 3, 4}},
               {addResource(mr, {}), {0, 1, 2}},
               {addResource(rel, {}), {0, 1}}};
  // Every id of a case is started at once, and the count of values must equal the count of ids, so
  // a single refused or unanswered id fails the case.
  for (const Case& c : cases) {
    std::vector<rm_monitoring_data> data;
    for (rm_attribute_id_t id : c.ids) data.push_back({id, 0});
    RMAttributeValueResponse r;
    c.rcp->startMonitoringResourceAttrs(&r, data.data(), static_cast<std::uint32_t>(data.size()));
    Answers a;
    collect(r, a);
    ASSERT_EQ(a.values.size(), c.ids.size());
    for (const rm_attribute_value& v : a.values) {
      // The class definition is the reference for the type. The id serves directly as the index
      // into its table, so entries there must stand at the position of their id.
      EXPECT_EQ(v.rm_data_type, c.rcp->getRsrcRccp()->def().pDynResAttrs[v.rm_attribute_id].dataType);
      if (v.rm_data_type == QN_RSRC_HANDLE_PTR_ARRAY) {
        EXPECT_EQ(v.rm_value.array->element_count, 0u);
      }
      if (v.rm_data_type == QN_SD_PTR) {
        // Five ids identify the equivalency, whose structured value has 11 elements; a structured
        // value in the other cases must have 13.
        EXPECT_EQ(v.rm_value.sd->element_count, c.ids.size() == 5 ? 11u : 13u);
      }
    }
  }
}

TEST_F(RsrcFixture, NotificationIsEnabledOnceAndDisabledWithoutComplaint) {
  auto* equ = make<EquivalencyRccp>();
  RsrcRcp* e = addResource(equ, {text(2, "nodes"), u32(7, 2)});
  const rm_attribute_id_t ids[] = {0, 2, 7, 10};
  RMAttributeValueResponse first;
  e->enablePersResourceAttrsNotification(&first, ids, 4);
  ASSERT_TRUE(first.isComplete());
  Answers a;
  collect(first, a);
  EXPECT_EQ(a.codes[0], (std::vector<std::int32_t>{kValue}));
  EXPECT_EQ(a.codes[2], (std::vector<std::int32_t>{kValue}));
  EXPECT_EQ(a.codes[7], (std::vector<std::int32_t>{kValue}));
  EXPECT_EQ(a.codes[10], (std::vector<std::int32_t>{moxa_rmf::RM_E_ATTR_ID}));
  // Enabling also hands back the current value of each accepted attribute, so the client starts
  // from a known state; id 7 must show the 2 stored above.
  for (const rm_attribute_value& v : a.values) {
    if (v.rm_attribute_id == 0) {
      EXPECT_TRUE(cu_rsrcs_are_same(v.rm_value.rh, e->getResourceHandle()));
    }
    if (v.rm_attribute_id == 7) {
      EXPECT_EQ(v.rm_value.u32, 2u);
    }
  }
  // Enabled already: neither answered nor reported again.
  RMAttributeValueResponse again;
  // Passes only the second entry of the list, id 2, which the first call enabled.
  e->enablePersResourceAttrsNotification(&again, ids + 1, 1);
  ASSERT_TRUE(again.isComplete());
  EXPECT_TRUE(again.getValues().empty());
  EXPECT_TRUE(again.getErrors().empty());

  // Id 2 is enabled and id 3 never was; both are answered with 0, so a client may disable without
  // knowing the current state.
  const rm_attribute_id_t off[] = {2, 3};
  RMAttributeIdResponse d;
  e->disablePersResourceAttrsNotification(&d, off, 2);
  ASSERT_TRUE(d.isComplete());
  auto codes = idCodes(d);
  EXPECT_EQ(codes[2], (std::vector<std::int32_t>{0}));
  EXPECT_EQ(codes[3], (std::vector<std::int32_t>{0}));
  EXPECT_FALSE(e->testNotificationFlag(2));
  EXPECT_TRUE(e->testNotificationFlag(7));
}

// Off the master, enabling and starting only send the client to the master;
// disabling and stopping are answered here.
TEST_F(RsrcFixture, EnablingAndStartingAreTheMastersOnly) {
  auto* rg = make<ResourceGroupRccp>();
  RsrcRcp* g = addResource(rg, {text(2, "g")});
  // Switched only after the resource was added, so the set-up still runs as on the master.
  core_.master.store(false);
  const rm_attribute_id_t ids[] = {2};
  const rm_monitoring_data data[] = {{1, 0}};
  RMAttributeValueResponse classNotify, classStart, rcpNotify, rcpStart;
  rg->enablePersClassAttrsNotification(&classNotify, ids, 1);
  rg->startMonitoringClassAttrs(&classStart, data, 1);
  g->enablePersResourceAttrsNotification(&rcpNotify, ids, 1);
  g->startMonitoringResourceAttrs(&rcpStart, data, 1);
  for (auto* r : {&classNotify, &classStart, &rcpNotify, &rcpStart}) {
    ASSERT_TRUE(r->isComplete());
    EXPECT_TRUE(r->isRedirected());
    EXPECT_EQ(r->getRedirectNodeId(), core_.masterId.load());
    EXPECT_TRUE(r->getValues().empty());
  }
  // A redirected request must leave no flag behind, as the client is to register on the master
  // instead of here.
  EXPECT_FALSE(rg->testNotificationFlag(2));
  EXPECT_FALSE(rg->testMonitoringFlag(1));
  EXPECT_FALSE(g->testNotificationFlag(2));
  EXPECT_FALSE(g->testMonitoringFlag(1));
  // Neither was enabled or started on this node, yet both calls must answer locally with 0 instead
  // of redirecting.
  RMAttributeIdResponse off, stop;
  g->disablePersResourceAttrsNotification(&off, ids, 1);
  g->stopMonitoringResourceAttrs(&stop, ids, 1);
  EXPECT_FALSE(off.isRedirected());
  EXPECT_FALSE(stop.isRedirected());
  EXPECT_EQ(idCodes(off)[2], (std::vector<std::int32_t>{0}));
  EXPECT_EQ(idCodes(stop)[2], (std::vector<std::int32_t>{0}));
  // The same start request as before now sets the flag, so the earlier refusal came from the
  // node's role and not from the request.
  core_.master.store(true);
  RMAttributeValueResponse now;
  rg->startMonitoringClassAttrs(&now, data, 1);
  EXPECT_FALSE(now.isRedirected());
  EXPECT_TRUE(rg->testMonitoringFlag(1));
}

TEST_F(RsrcFixture, ClassReportsAreOncePerIdAndOnlyWhileWatched) {
  auto* rel = make<ManagedRelationshipRccp>();
  // Id 2 appears twice but is expected to be answered once: the second entry finds it already
  // watched and adds neither a value nor an error. Id 3 is out of range.
  const rm_monitoring_data data[] = {{0, 0}, {2, 0}, {2, 0}, {3, 0}};
  RMAttributeValueResponse r;
  rel->startMonitoringClassAttrs(&r, data, 4);
  ASSERT_TRUE(r.isComplete());
  Answers a;
  collect(r, a);
  EXPECT_EQ(a.codes[0], (std::vector<std::int32_t>{kValue}));
  EXPECT_EQ(a.codes[2], (std::vector<std::int32_t>{kValue}));
  EXPECT_EQ(a.codes[3], (std::vector<std::int32_t>{moxa_rmf::RM_E_ATTR_ID}));
  for (const rm_attribute_value& v : a.values) {
    EXPECT_EQ(v.rm_value.u32, 1u);
  }
  // Id 1 is a different id from the two started above, so asking for its report must produce no
  // value.
  const rm_attribute_id_t notWatched = 1;
  RMAttributeValueResponse report;
  rel->reportDynAttributeValues(&notWatched, 1, &report);
  EXPECT_TRUE(report.getValues().empty());
}

}  // namespace

// The attribute checks of definitions and changes, the class's creation of
// its resource control points, and the daemon's packaged messages.
#include "pimdal_test_fixture.h"

namespace pimdal_test {
namespace {

// One row of the bounds table: define a resource with attribute `id` set to `value` and expect
// message `msg`. The label also becomes the test's name suffix.
struct CheckCase {
  const char* label;
  rm_attribute_id_t id;
  std::uint32_t value;
  int msg;  // 0: accepted
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// CheckCase; without it a failing case would be printed as raw bytes.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.label; }

// Each case runs through SetUp and TearDown of its own, so a count of control points starts from
// zero every time.
class DefinitionCheck : public PimdalFixture, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(DefinitionCheck, AcceptsOrRefusesWithItsMessage) {
  const CheckCase& c = GetParam();
  cu_error_t* e = nullptr;
  // Passing `&e` makes define() hand the error over instead of expecting none; this test must then
  // release it.
  const qn_resource_handle h = define({text(kAttrName, "r"), u32(c.id, c.value)}, &e);
  if (c.msg == 0) {
    EXPECT_EQ(e, nullptr);
    EXPECT_NE(rcp(h), nullptr);
  } else {
    // Fatal on purpose, because the next lines dereference `e`.
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->cu_error_id, kErrIdInvalidValue);
    EXPECT_EQ(std::string(e->cu_msg_cat), kCatalog);
    EXPECT_EQ(rccp_->getRcpCount(), 0u);  // nothing was created
  }
  // msgOf answers 0 for a null error, so this one check covers both branches. It also releases
  // `e`, so it has to come last.
  EXPECT_EQ(msgOf(e), c.msg);
}

// The rows sit on both sides of each limit: 599 is accepted as a time and 600 refused, and
// ForceOpState 8 passes between the refused 7 and 9. The value 0xffffffff is -1 in 32 bits, which
// must not slip through as a large unsigned number where a range applies.
INSTANTIATE_TEST_SUITE_P(
    Bounds, DefinitionCheck,
    ::testing::Values(CheckCase{"TimeToStart599", kAttrTimeToStart, 599, 0},
                      CheckCase{"TimeToStart600", kAttrTimeToStart, 600, kMsgTimeRange},
                      CheckCase{"TimeToStart601", kAttrTimeToStart, 601, kMsgTimeRange},
                      CheckCase{"TimeToStartMinus1", kAttrTimeToStart, 0xffffffffu, kMsgTimeRange},
                      CheckCase{"TimeToStop600", kAttrTimeToStop, 600, kMsgTimeRange},
                      CheckCase{"MoveTime600", kAttrMoveTime, 600, kMsgTimeRange},
                      CheckCase{"ForceOpState7", kAttrForceOpState, 7, kMsgForceOpState},
                      CheckCase{"ForceOpState8", kAttrForceOpState, 8, 0},
                      CheckCase{"ForceOpState9", kAttrForceOpState, 9, kMsgForceOpState},
                      CheckCase{"ResourceType2", kAttrResourceType, 2, 0},
                      CheckCase{"ResourceType3", kAttrResourceType, 3, kMsgResourceType},
                      CheckCase{"WriteToSyslog2", kAttrWriteToSyslog, 2, kMsgZeroOrOne},
                      CheckCase{"MoveFail1", kAttrMoveFail, 1, 0},
                      CheckCase{"MoveFailMinus1", kAttrMoveFail, 0xffffffffu, kMsgZeroOrOne},
                      CheckCase{"ForceMoveStateAny", kAttrForceMoveState, 0xffffffffu, 0}),
    [](const ::testing::TestParamInfo<CheckCase>& i) { return std::string(i.param.label); });

TEST_F(PimdalFixture, OfSeveralRefusedValuesTheLastOneIsAnswered) {
  cu_error_t* e = nullptr;
  // Both values are bad, and they are passed in the reverse of attribute order: an answer that
  // followed the passing order would be kMsgTimeRange.
  define({text(kAttrName, "r"), u32(kAttrWriteToSyslog, 2), u32(kAttrTimeToStop, 700)}, &e);
  // The values are walked in attribute order: TimeToStop (8), then WriteToSyslog (9).
  EXPECT_EQ(msgOf(e), kMsgZeroOrOne);
}

TEST_F(PimdalFixture, ChangesAreCheckedValueByValue) {
  const qn_resource_handle h = defineTest("r", 1, 0, 0);
  EXPECT_EQ(msgOf(set(h, {u32(kAttrForceOpState, 7)})), kMsgForceOpState);
  EXPECT_EQ(msgOf(set(h, {u32(kAttrTimeToStart, 600)})), kMsgTimeRange);
  EXPECT_EQ(msgOf(set(h, {u32(kAttrForceMoveState, 0x12345678u)})), 0);
  // One refused value does not hold back the others.
  EXPECT_EQ(msgOf(set(h, {u32(kAttrMoveFail, 3), u32(kAttrTimeToStart, 10)})), kMsgZeroOrOne);
  // Shows that the start time of 10 was stored although MoveFail was refused beside it: after 9
  // virtual seconds the resource is still pending, and the tenth brings it online. With the
  // defined time of 0 it would not wait.
  ASSERT_EQ(online(h), nullptr);
  advance(9s);
  EXPECT_EQ(rcp(h)->getOpState(), TARN_OPSTATE_PENDING_ONLINE);
  advanceAndSettle(1s, rcp(h));
  EXPECT_EQ(rcp(h)->getOpState(), TARN_OPSTATE_ONLINE);
}

TEST_F(PimdalFixture, AForcedStateAtDefinitionTakesNoEffect) {
  // define() without an error pointer expects success, so the value 3 is accepted here and merely
  // not acted on.
  const qn_resource_handle h = defineTest("r", 1, 0, 0, {u32(kAttrForceOpState, 3)});
  EXPECT_EQ(rcp(h)->getOpState(), TARN_OPSTATE_OFFLINE);
  EXPECT_FALSE(rcp(h)->isFailed());
  EXPECT_EQ(online(h), nullptr);
}

TEST_F(PimdalFixture, AFixedResourceLivesOnItsFirstNodeAFloatingOneOnNone) {
  qn_value_t nodes[] = {{}, {}};
  nodes[0].u64 = kNode2;
  nodes[1].u64 = kNode3;
  qn_array_t* arr = RMMakeArray(QN_UINT64_ARRAY, nodes, 2);
  rm_attribute_value nv{};
  nv.rm_attribute_id = kAttrNodeIDs;
  nv.rm_data_type = QN_UINT64_ARRAY;
  nv.rm_value.array = arr;
  const qn_resource_handle fixed = define({text(kAttrName, "f"), u32(kAttrResourceType, 0), nv});
  const qn_resource_handle floating = define({text(kAttrName, "g"), u32(kAttrResourceType, 1), nv});
  // `nv` only points at the array and both definitions read it, so it is freed after the second.
  std::free(arr);
  EXPECT_EQ(rcp(fixed)->getNodeId(), kNode2);
  // The node is carried in the handle as well as in the control point, and the two must agree.
  EXPECT_EQ(cu_get_resource_node_id_1(&fixed), kNode2);
  EXPECT_EQ(rcp(floating)->getNodeId(), 0u);
  EXPECT_EQ(rcp(fixed)->getName(), "f");  // read from the stored row
}

TEST_F(PimdalFixture, TheControlPointServesOnlyQuorTest) {
  cu_error_t* e = nullptr;
  char ours[] = "Quor.Test";
  // The class control point made in SetUp is returned, not a second one.
  EXPECT_EQ(rmcp_->createRCCP(ours, &e), rccp_);
  EXPECT_EQ(e, nullptr);
  char other[] = "Quor.Application";
  EXPECT_EQ(rmcp_->createRCCP(other, &e), nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->cu_error_id, kErrIdClassUnknown);
  char* t = nullptr;
  ASSERT_EQ(cu_get_errmsg_1(e, &t), 0);
  EXPECT_NE(std::string(t).find("2662-003 Class name \"Quor.Application\""), std::string::npos) << t;
  cu_rel_errmsg_1(t);
  cu_rel_error_1(e);
}

TEST(PimdalMessages, NumbersOutsideTheSetGiveTheBadIdText) {
  // The numbers just outside the set, one on either side; 25 and 26 below still have texts of
  // their own.
  for (int n : {0, 27}) {
    cu_error_t* e = pkg_error(1, n, "test", nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->cu_msg_default, "Bad message id for message set Pimdal_set");
    cu_rel_error_1(e);
  }
  // rfind with position 0 can match only at the start, so this tests the prefix.
  EXPECT_EQ(std::string(pimdalMessageText(25)).rfind("2662-025 ", 0), 0u);
  EXPECT_EQ(std::string(pimdalMessageText(26)).rfind("2662-026 ", 0), 0u);
}

}  // namespace
}  // namespace pimdal_test

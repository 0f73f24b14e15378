// Attribute changes that reach more than the object's own engine variables:
// a group's excluded nodes, event subscriptions (the object model's list
// and the agent's relationships), the cleanup list's move eligibility and
// colours.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "mirror_fixture.h"
#include "morvane/wexa/WexaAttrChanges.h"
#include "morvane/wexa/WexaRelWalk.h"
#include "moxa_rmf/qn_value.h"
#include "queued_fixture.h"
#include "qn_test/case_name.h"
#include "qn_test/case_print.h"

namespace {

using Strings = std::vector<std::string>;

// One subscription as a test spells it; the three fields go into a structured data element in this
// order, so the filter is element 2 there.
struct Sub {
  const char* consumer;
  std::uint32_t family;
  std::uint64_t filter;
};

// A Subscription value, as the registry hands it over.
struct SubValue {
  // Builds one three-field structured data element per subscription and packs them into an array.
  // An empty consumer is passed on as it is, because skipping it is the job of the code under
  // test.
  explicit SubValue(const std::vector<Sub>& subs) {
    std::vector<qn_value_t> elems;
    for (const Sub& s : subs)
      elems.push_back(qn_value_t{
          .sd = RMMakeSdImm(3, QN_CHAR_PTR, s.consumer, QN_UINT32, s.family, QN_UINT64, s.filter)});
    v = RMMakeArray(QN_SD_PTR_ARRAY, elems.data(), static_cast<std::uint32_t>(elems.size()));
    // The elements are freed as soon as the array exists, yet tests go on reading through
    // v->elements, so the array has to hold its own copies.
    for (qn_value_t& e : elems) std::free(e.sd);
  }
  ~SubValue() { std::free(v); }
  // The destructor frees v, so a copied SubValue would free the same array twice.
  SubValue(const SubValue&) = delete;
  SubValue& operator=(const SubValue&) = delete;
  qn_array_t* v;
};

// Renders the held list as consumer/family/filter in list order, with the numbers in decimal: a
// filter of 0x11 reads as 17. Comparisons made with it therefore check the order as well as the
// content.
Strings consumers(ResBase& obj) {
  Strings out;
  for (const subscription& s : obj.getSubscriptions())
    out.push_back(std::string(s.Consumer) + "/" + std::to_string(s.EventFamily) + "/" +
                  std::to_string(s.EventFilter));
  return out;
}

// ---- the object model's subscription list ----

TEST(SubscriptionList, AnEmptyConsumerIsSkippedAndALongOneCut) {
  Resource r(RSRC_FIXED);
  SubValue v({{"pub", 7, 0}, {"", 3, 0}, {"a-consumer-of-25-letters", 4, 2}});
  EXPECT_TRUE(r.setSubscription(v.v));
  // The long name keeps its first 19 characters. The entry with the empty name is dropped without
  // failing the call or disturbing its neighbours.
  EXPECT_EQ(consumers(r), (Strings{"pub/7/0", "a-consumer-of-25-le/4/2"}));
  // Nothing given and nothing held: nothing to do.
  Resource none(RSRC_FIXED);
  EXPECT_FALSE(none.setSubscription(nullptr));
  // With two subscriptions held, a null value is a real change: it empties the list and returns
  // true, unlike the call on the empty resource above.
  EXPECT_TRUE(r.setSubscription(nullptr));
  EXPECT_TRUE(r.noSubscriptions());
}

TEST(SubscriptionList, TheInitialEventMarkStaysOutOfTheRegistryAndComesBackOnCommit) {
  Resource r(RSRC_FIXED);
  // The mark is bit 0x01 of the filter: pub has it (0x11), tec does not (0x10), so only pub's
  // value should change on the way.
  SubValue v({{"pub", 7, 0x11}, {"tec", 3, 0x10}});
  r.prepSubscription(v.v);  // before the update: the marks go aside
  // Index 2 is the filter field. The array passed in is edited in place, 0x11 becoming 0x10, while
  // the object remembers that pub had the mark.
  EXPECT_EQ(v.v->elements[0].sd->elements[2].value.u64, 0x10u);
  r.prepSubscription2(v.v, true);  // right before the write
  EXPECT_EQ(v.v->elements[0].sd->elements[2].value.u64, 0x10u);
  // With false the mark is put back into the same array, so the caller ends up with the value it
  // started from.
  r.prepSubscription2(v.v, false);  // right after it
  EXPECT_EQ(v.v->elements[0].sd->elements[2].value.u64, 0x11u);
  // The committed value comes without the mark; the object has it back.
  SubValue committed({{"pub", 7, 0x10}, {"tec", 3, 0x10}});
  ASSERT_TRUE(r.setSubscription(committed.v));
  // Decimal 17 is 0x10 with the remembered 0x01 added. tec stays at 16 because no mark was set
  // aside for it.
  EXPECT_EQ(consumers(r), (Strings{"pub/7/17", "tec/3/16"}));
  // Once the remembered marks are dropped, the same committed value is taken literally and pub
  // falls from 17 to 16. That difference is why the second setSubscription still reports a change.
  r.invalidateResetBit();
  ASSERT_TRUE(r.setSubscription(committed.v));
  EXPECT_EQ(consumers(r), (Strings{"pub/7/16", "tec/3/16"}));
}

using SubscriptionWork = wexa_test::QueuedFixture;

TEST_F(SubscriptionWork, EveryChangeOfTheListQueuesAnAttributeChangeWhileTheQueueIsEnabled) {
  Resource r(RSRC_FIXED);
  r.addSubscription("X", 5, 0);  // queue not yet enabled
  EXPECT_EQ(queue->queuedCount(), 0u);
  queue->activate(1);
  // Plants a bit that is already waiting, so that the check on getModified can tell adding a bit
  // from overwriting the mask.
  r.setModified(0x10);
  r.addSubscription("X", 6, 0);
  r.addSubscription("Y", 6, 0);
  EXPECT_EQ(consumers(r), (Strings{"X/5/0", "X/6/0", "Y/6/0"}));
  // Family 0 acts as a wildcard here: X/5 and X/6 both go, while Y/6 stays.
  r.addSubscription("X", 0, 0);  // withdraws every subscription of X
  EXPECT_EQ(consumers(r), (Strings{"Y/6/0"}));
  // The three are the additions of X/6 and Y/6 and the withdrawal of X. The withdrawal counts once
  // although it removes two entries, and the addition made before activate is not queued later.
  EXPECT_EQ(queue->queuedCount(), 3u);
  // 0x410 is the earlier 0x10 combined with 0x400, the bit that the subscription changes
  // contribute.
  EXPECT_EQ(r.getModified(), 0x410);  // added to what was still to pass on
  SubValue v({{"Z", 1, 0}});
  // Replacing the whole list queues one item, just as a single addition does.
  r.setSubscription(v.v);
  EXPECT_EQ(queue->queuedCount(), 4u);
  // The items go before the resource does.
  queue->removeWorkItems(&r);
}

// ---- the walker's names ----

struct NameCase {
  const char* name;
  bool parses;
  const char* consumer;
  // Expected results of a parse; for a name that must be rejected, consumer and family are mere
  // fillers and are not compared.
  std::uint32_t family;
};

void PrintTo(const NameCase& c, std::ostream* os) {
  qn_test::printFields(os, "name", c.name, "parses", c.parses, "consumer", c.consumer, "family", c.family);
}

class SubscriptionNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(SubscriptionNameTest, ARelationshipNameIsASubscriptionWhenBothPartsAreThere) {
  const NameCase& c = GetParam();
  subscription s;
  EXPECT_EQ(relwalk::parseSubscription(c.name, &s), c.parses) << c.name;
  // A rejected name promises nothing about the contents of s, so the check ends with the return
  // value.
  if (!c.parses) return;
  EXPECT_STREQ(s.Consumer, c.consumer);
  EXPECT_EQ(s.EventFamily, c.family);
}

// Both parts must be present and the family must be numeric: an empty consumer, an empty family, a
// doubled slash and x7 are all refused. A long consumer is still accepted and cut to 19
// characters, the same length the object model keeps, so both sides can match.
INSTANTIATE_TEST_SUITE_P(Names, SubscriptionNameTest,
                         ::testing::Values(NameCase{"SubscribeEvent/pub1/7", true, "pub1", 7},
                                           NameCase{"SubscribeEvent//7", false, "", 0},
                                           NameCase{"SubscribeEvent/pub1/", false, "", 0},
                                           NameCase{"SubscribeEvent/pub1//7", false, "", 0},
                                           NameCase{"SubscribeEvent/pub1/x7", false, "", 0},
                                           NameCase{"SubscribeEvent/a-consumer-of-25-letters/2", true,
                                                    "a-consumer-of-25-le", 2},
                                           NameCase{"HasMember", false, "", 0}),
                         qn_test::indexAndNameBy(&NameCase::name));

// ---- into the engine ----

class AttrChangeTest : public wexa_test::MirrorFixture {
 protected:
  // Engine names of the objects made in SetUp, used as lookup keys. They must follow the names and
  // kinds given there; a fixed constituent has its node appended, as in ip/Fixed/Unknown/alpha.
  static constexpr char kWeb[] = "web/ResGroup/Quor.ResourceGroup";
  static constexpr char kIp[] = "ip/Float/Unknown";
  static constexpr char kAgent[] = "ZENOR_Agent/AGT";
  void SetUp() override {
    MirrorFixture::SetUp();
    web = group("web", 0, TARN_OPSTATE_ONLINE, {alpha, beta});
    ip = aggregate("ip", RSRC_FLOATING, {alpha, beta});
    add(web, ip);
  }
  // Defines web and pushes it. Whatever a test sets on the objects beforehand travels with this
  // push; later changes need change().
  void pushWeb() {
    bridge.defineResource(web);
    push();
  }
  // Runs one attribute change inside its own engine sequence. The result of modifyAttr is returned
  // for the test to judge, while a failure to open or close the sequence is reported here. The
  // sequence is closed before the caller reads any variable.
  WEXA_RC change(ResBase* obj, long mask) {
    EXPECT_EQ(bridge.beginSequence(), RC_OK);
    const WEXA_RC rc = WexaAttrChanges::modifyAttr(bridge, obj, mask, nullptr);
    EXPECT_EQ(bridge.endSequence(nullptr, nullptr, nullptr, nullptr), RC_OK) << bridge.errorText();
    return rc;
  }
  // The agent's subscription relationships, "rel>target".
  Strings subscriptionsInEngine() {
    Strings found;
    for (const std::string& r : out(kAgent))
      if (r.rfind("SubscribeEvent", 0) == 0) found.push_back(r);
    return found;
  }

  RG* web = nullptr;
  Resource* ip = nullptr;
};

TEST_F(AttrChangeTest, AGroupsExcludedNodesAreCountedAndNamedInItsExcludeList) {
  pushWeb();
  EXPECT_EQ(var(kWeb, "resource/exclude/list"), 0);
  EXPECT_EQ(text(kWeb, "resource/exclude/list"), "");
  web->chgResinList(CHG_ADD, RG_EXCLUDEDNODES, alpha, false, true);
  web->chgResinList(CHG_ADD, RG_EXCLUDEDNODES, beta, false, true);
  EXPECT_EQ(change(web, kAttrGroupExcluded), RC_OK);
  // The variable carries two values: its number is the count of excluded nodes and its text is
  // their engine names, separated by spaces.
  EXPECT_EQ(var(kWeb, "resource/exclude/list"), 2);
  EXPECT_EQ(text(kWeb, "resource/exclude/list"), "alpha/Node/Quor.PeerNode beta/Node/Quor.PeerNode");
  EXPECT_EQ(change(ip, kAttrGroupExcluded), RC_NOGO);  // not a group
}

TEST_F(AttrChangeTest, SubscriptionsBecomeTheAgentsRelationshipsAndLeaveWithTheirWithdrawal) {
  pushWeb();
  SubValue v({{"pub1", 7, 0}, {"tec", 3, 1}});
  web->setSubscription(v.v);
  ASSERT_EQ(change(web, kAttrSubscriptions), RC_OK) << bridge.errorText();
  // The engine lists tec before pub1, the reverse of the order given, and the comparison depends
  // on that order.
  EXPECT_EQ(subscriptionsInEngine(), (Strings{std::string("SubscribeEvent/tec/3>") + kWeb,
                                              std::string("SubscribeEvent/pub1/7>") + kWeb}));
  EXPECT_EQ(var(kWeb, "flag/is/subscribed"), 1);
  // Only tec has filter bit 0x01, so one subscription asking for the initial event is enough to
  // set this on the resource.
  EXPECT_EQ(var(kWeb, "resource/initial/event"), 1);

  web->setSubscription(nullptr);
  ASSERT_EQ(change(web, kAttrSubscriptions), RC_OK) << bridge.errorText();
  EXPECT_TRUE(subscriptionsInEngine().empty());
  EXPECT_EQ(var(kWeb, "flag/is/subscribed"), 0);
}

TEST_F(AttrChangeTest, AnAggregatesSubscriptionAlsoReachesTheMembersItSelects) {
  pushWeb();
  ip->addSubscription("pub1", 7, 0);
  ASSERT_EQ(change(ip, kAttrSubscriptions), RC_OK) << bridge.errorText();
  // One subscription on the aggregate yields three relationships: one for each constituent and one
  // for the aggregate itself.
  EXPECT_EQ(subscriptionsInEngine(), (Strings{"SubscribeEvent/pub1/7>ip/Fixed/Unknown/alpha",
                                              "SubscribeEvent/pub1/7>ip/Fixed/Unknown/beta",
                                              std::string("SubscribeEvent/pub1/7>") + kIp}));
  // Family 0 withdraws pub1 from the aggregate, and the change must also take away the
  // relationships of the constituents.
  ip->addSubscription("pub1", 0, 0);
  ASSERT_EQ(change(ip, kAttrSubscriptions), RC_OK) << bridge.errorText();
  EXPECT_TRUE(subscriptionsInEngine().empty());
}

TEST_F(AttrChangeTest, APushEntersTheSubscriptionsOfAValidObject) {
  SubValue v({{"pub1", 7, 0}});
  // Set before the push and never sent through change(), so the push alone has to create the
  // relationship and the flag.
  web->setSubscription(v.v);
  pushWeb();
  EXPECT_EQ(subscriptionsInEngine(), (Strings{std::string("SubscribeEvent/pub1/7>") + kWeb}));
  EXPECT_EQ(var(kWeb, "flag/is/subscribed"), 1);
}

TEST_F(AttrChangeTest, TheCleanupListMakesItsMembersMoveEligibleAndTheOthersNot) {
  wexa_test::HandleCore core;
  std::vector<Resource*> constituents;
  std::uint32_t id = 0x700;
  for (auto& r : resources_) {
    if (r.get() == ip) continue;
    // The cleanup list names resources by handle rather than by pointer, so each constituent needs
    // a distinct one: 0x701, then 0x702.
    const qn_resource_handle h{0x3000, ++id, 0, 0, 0};
    r->setRsrcHndl(&h);
    core.add(r.get());
    constituents.push_back(r.get());
  }
  pushWeb();
  const char* kAlpha = "ip/Fixed/Unknown/alpha";
  const char* kBeta = "ip/Fixed/Unknown/beta";
  // The walk above keeps the order of resources_, so constituents[0] is the one on alpha, and only
  // that one is listed.
  ASSERT_TRUE(ip->setCleanupList({*ResBase::getRsrcHndl(constituents[0])}));
  EXPECT_EQ(change(ip, kAttrCleanup), RC_OK) << bridge.errorText();
  // Bit 0x4000 marks the constituent that is not eligible: it is clear on the listed alpha and set
  // on beta.
  EXPECT_EQ(var(kAlpha, "status/move") & 0x4000, 0);
  EXPECT_EQ(var(kBeta, "status/move") & 0x4000, 0x4000);
  // An empty list restricts nothing, so beta's bit has to be cleared again rather than set on
  // both.
  ASSERT_TRUE(ip->setCleanupList({}));
  EXPECT_EQ(change(ip, kAttrCleanup), RC_OK);
  EXPECT_EQ(var(kAlpha, "status/move") & 0x4000, 0);
  EXPECT_EQ(var(kBeta, "status/move") & 0x4000, 0);
}

TEST_F(AttrChangeTest, AnObjectsColourReachesItsEngineResourceAndANodeEquivalencysItsMembers) {
  Equivalency* nodes = equivalency("nodes", {alpha, beta});
  nodes->setColor(3);
  bridge.defineResource(nodes);
  pushWeb();
  EXPECT_EQ(var("nodes/Equivalency/Quor.Equivalency", "flag/color"), 3);
  // No colour was set on alpha itself; the 3 comes from the equivalency that holds it.
  EXPECT_EQ(var("alpha/Node/Quor.PeerNode", "flag/color"), 3);
  ip->setColor(5);
  EXPECT_EQ(change(ip, kAttrGeneral), RC_OK);
  EXPECT_EQ(var(kIp, "flag/color"), 5);
}

TEST_F(AttrChangeTest, AParallelResourceGroupsAttributeChangeKeepsItsOrderedSelection) {
  constexpr char kPar[] = "par/Concurrent/Quor.ParallelResource";
  RG* par = parallelGroup("par", {alpha, beta}, 0, {{"w1", alpha, 1}});
  bridge.defineResource(par);
  push();
  // Baseline from the push, without which the last check could pass or fail for the wrong reason.
  ASSERT_EQ(var(kPar, "policy/selection"), 1);
  // Changes an unrelated attribute, so the general update rewrites the group while its selection
  // policy has to survive.
  par->setMandatory(1);
  EXPECT_EQ(change(par, kAttrGeneral), RC_OK) << bridge.errorText();
  EXPECT_EQ(var(kPar, "resource/mandatory"), 1);
  EXPECT_EQ(var(kPar, "policy/selection"), 1);  // ORDERED, as its push said
}

}  // namespace

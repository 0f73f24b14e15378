// The group classes' class control point on a real core object, over a
// registry whose updates commit locally: definition, removal, the commit
// call-backs and the start-up rebuild.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <string>
#include <vector>

#include "qn/node_log.h"
#include "morvane/config/ControlClassSettings.h"
#include "morvane/core/ZENOR.h"
#include "morvane/objects/Equivalency.h"
#include "morvane/objects/Node.h"
#include "morvane/objects/RG.h"
#include "morvane/objects/Request.h"
#include "morvane/objects/Root.h"
#include "morvane/rsrc/RsrcResourceGroup.h"
#include "morvane/shell/WEXAQ.h"
#include "moxa_rmf/RMErrors.h"
#include "rg_class_fixture.h"

namespace {

using morvane_rsrc::ParallelResourceRccp;
using morvane_rsrc::ResourceGroupRccp;
using moxa_rmf2v::RMDefineResourceResponse;
using moxa_rmf2v::RMUndefineResourcesResponse;
using rgtest::answers;
using rgtest::handleValue;
using rgtest::text;
using rgtest::u32;

// Attribute ids as the class numbers them. Ids 0 (handle) and 1 (variety) are missing here because
// a definition may not carry them.
constexpr rm_attribute_id_t kName = 2, kMemberLocation = 3, kPriority = 4, kAllowedNode = 5,
                            kNominalState = 6, kExcludedList = 7, kSubscription = 8, kRequests = 12;

// A class whose rules engine refuses the tree locks unless forced, as it
// does while a related group is online.
class OnlineTreesRccp : public ResourceGroupRccp {
 public:
  using ResourceGroupRccp::ResourceGroupRccp;
  // The force argument of each lockTrees call, in call order.
  std::vector<bool> forces;

 protected:
  bool lockTrees(TreeList& trees, bool force) override {
    forces.push_back(force);
    // The refusal comes before the base class is asked, so an unforced undefine fails here
    // whatever state the group is in.
    if (!force) return false;
    return ResourceGroupRccp::lockTrees(trees, force);
  }
};

// The options of a forced undefine: one element, 1.
class ForceOption {
 public:
  // The buffer holds the structure's header and one element behind it. The vector starts zeroed,
  // so bytes not written below stay zero.
  ForceOption() : bytes_(sizeof(qn_structured_data) + sizeof(qn_sd_element_t)) {
    qn_sd_element_t element{};
    element.data_type = QN_UINT32;
    element.value.u32 = 1;
    auto* sd = get();
    sd->element_count = 1;
    std::memcpy(sd->elements, &element, sizeof element);
  }
  // Points into bytes_, so the option object has to live until the command that takes it has
  // returned.
  qn_structured_data* get() { return reinterpret_cast<qn_structured_data*>(bytes_.data()); }

 private:
  std::vector<unsigned char> bytes_;
};

// Base of the tests: one group class over the fixture's registry, with helpers that check a
// command's answer together with its effect on the core, the table and the control point list.
class GroupClass : public rgtest::RgClassFixture {
 protected:
  void SetUp() override {
    rgtest::RgClassFixture::SetUp();
    rccp_ = makeRccp();
  }
  // Called from SetUp and not from a constructor, so a derived fixture's override takes effect.
  virtual ResourceGroupRccp* makeRccp() { return makeClass<ResourceGroupRccp>(); }
  // An undefine of the group `name` with handle `h`: refused with 2621-014
  // (the group and its row stay), then taken by force.
  void expectRefusedThenForced(const qn_resource_handle& h, const char* name) {
    // First half, without options: the answer carries the zero handle and not the group's, and
    // group, row and control point must all still be there. The row count of 1 means the caller
    // has defined exactly one group.
    RMUndefineResourcesResponse refused;
    rccp_->undefineResources(&refused, &h, 1, nullptr);
    ASSERT_TRUE(refused.isComplete());
    auto a = answers(refused);
    ASSERT_EQ(1u, a.size());
    EXPECT_TRUE(rgtest::isZero(a[0].handle));
    EXPECT_EQ(14, a[0].code);
    EXPECT_EQ("2621-014 Command not allowed - one or more related resource groups are online.\n", a[0].text);
    EXPECT_NE(nullptr, groupNamed(name));
    EXPECT_EQ(1u, storedRows(rccp_));
    // A refused undefine has to leave the control point in the framework's list, not just the row
    // in the table.
    EXPECT_TRUE(listed(h));

    // Second half: the same handle with the force option. Code 0 alone would not prove the
    // removal, so the object and the row are checked as well.
    ForceOption force;
    RMUndefineResourcesResponse taken;
    rccp_->undefineResources(&taken, &h, 1, force.get());
    auto b = answers(taken);
    ASSERT_EQ(1u, b.size());
    EXPECT_EQ(0, b[0].code) << b[0].text;
    EXPECT_EQ(nullptr, groupNamed(name));
    EXPECT_EQ(0u, storedRows(rccp_));
  }
  // Defines a group allowed on both peer nodes; its handle (zero when
  // refused).
  qn_resource_handle defineGroup(const char* name, std::vector<rm_attribute_value> more = {}) {
    // Name and allowed node are already in the list, so `more` must not repeat them: an attribute
    // given twice is refused.
    RMDefineResourceResponse r;
    std::vector<rm_attribute_value> values = {text(kName, name),
                                              handleValue(kAllowedNode, peers_->getRsrcHndl())};
    values.insert(values.end(), more.begin(), more.end());
    define(rccp_, r, values);
    auto a = answers(r);
    // EXPECT and an early return are used because an ASSERT cannot stand in a function that
    // returns a value.
    EXPECT_EQ(1u, a.size());
    if (a.empty()) return {};
    // Demands code 0, so a definition that succeeds with a warning fails here; the test of long
    // names calls define directly for that reason.
    EXPECT_EQ(0, a[0].code) << a[0].text;
    return a[0].handle;
  }
  // True if the handle has a control point and that very object is in the global list. The list is
  // searched under its lock; the null check keeps an unknown handle from counting as listed.
  bool listed(const qn_resource_handle& h) {
    moxa_rmf2v::RMRcp* rcp = rccp_->findRcpByHandle(&h);
    rcpTable_.lock();
    const bool in = std::find(rcpTable_.begin(), rcpTable_.end(), rcp) != rcpTable_.end();
    rcpTable_.unlock();
    return rcp != nullptr && in;
  }
  ResourceGroupRccp* rccp_ = nullptr;
};

TEST_F(GroupClass, ANodeThatIsNotMasterRedirectsWithoutCheckingAnything) {
  becomeOtherNode();
  RMDefineResourceResponse r;
  qn_resource_handle h{};
  // Refused on the master (a key column given, no name): never looked at here.
  define(rccp_, r, {handleValue(0, &h)});
  // The redirect names 0x1234, the master id that becomeOtherNode set, and there is no answer per
  // handle.
  EXPECT_TRUE(r.isRedirected());
  EXPECT_EQ(0x1234u, r.getRedirectNodeId());
  EXPECT_TRUE(answers(r).empty());
  RMUndefineResourcesResponse u;
  rccp_->undefineResources(&u, &h, 1, nullptr);
  EXPECT_TRUE(u.isRedirected());
  EXPECT_EQ(0u, storedRows(rccp_));
}

// Every group is the master's: its engine gives the dynamic values, so a
// listing asked on any node keeps the master's answer.
TEST_F(GroupClass, TheMasterOwnsEveryGroupOnEveryNode) {
  // A zero handle is enough, since the owner is expected to follow mastership and not the handle:
  // this node's own number as master, then 2, the master node number set by becomeOtherNode.
  const qn_resource_handle any{};
  allowCommands();
  EXPECT_EQ(rmcp_->getNodeNumber(), rccp_->ownerNodeOf(any));
  becomeOtherNode();
  EXPECT_EQ(2u, rccp_->ownerNodeOf(any));
}

// allowCommands is left out on purpose: the core is neither joined nor master, and the command
// must be refused on the spot instead of being redirected.
TEST_F(GroupClass, BeforeInitialisationEveryNodeRefusesWith2621_009AndTheZeroHandle) {
  RMDefineResourceResponse r;
  define(rccp_, r, {text(kName, "early")});
  EXPECT_FALSE(r.isRedirected());
  auto a = answers(r);
  ASSERT_EQ(1u, a.size());
  EXPECT_TRUE(rgtest::isZero(a[0].handle));
  EXPECT_EQ(9, a[0].code);
  EXPECT_EQ("2621-009 Command not allowed - Quor.Morvane not initialized.\n", a[0].text);
  RMUndefineResourcesResponse u;
  // A handle no group has. The answer still shows the zero handle and code 9, so initialisation is
  // judged before the handle is looked up.
  const qn_resource_handle h = handle(cfgtest::kRGClass);
  rccp_->undefineResources(&u, &h, 1, nullptr);
  ASSERT_TRUE(u.isComplete());
  auto ua = answers(u);
  ASSERT_EQ(1u, ua.size());
  EXPECT_TRUE(rgtest::isZero(ua[0].handle));
  EXPECT_EQ(9, ua[0].code);
  EXPECT_EQ(nullptr, groupNamed("early"));
}

TEST_F(GroupClass, AGroupChangeOutsideTheConfigurationQuorumIsRefused) {
  allowCommands();
  // Everything else stays as allowCommands set it, so the missing quorum is the sole reason left
  // for the refusal.
  core_->setInConfigQuorum(false);
  RMDefineResourceResponse r;
  define(rccp_, r, {text(kName, "g")});
  auto a = answers(r);
  ASSERT_EQ(1u, a.size());
  EXPECT_EQ(10, a[0].code);
  EXPECT_EQ("2621-010 Command not allowed - Quor.Morvane not in configuration quorum.\n", a[0].text);
}

TEST_F(GroupClass, RefusedAttributesAreAnsweredWithTheirMessageAndNothingIsStaged) {
  allowCommands();
  qn_resource_handle h = handle(cfgtest::kRGClass);
  struct Case {
    const char* what;
    std::vector<rm_attribute_value> values;
    int code;
    std::string message;
  };
  // Priority takes a 32-bit number; a string under its id must fail on the data type.
  rm_attribute_value wrongType = text(kPriority, "1");
  // Each row breaks one rule. The cases with a 2621 message expect the exact text; the last two
  // expect the framework's own codes, and their empty message means that no text is compared.
  const Case cases[] = {
      {"handle",
       {text(kName, "a"), handleValue(0, &h)},
       0x10006,
       "2621-001 Attribute \"ResourceHandle\" cannot be specified when defining a new resource.\n"},
      {"variety",
       {u32(1, 1), text(kName, "a")},
       0x10006,
       "2621-001 Attribute \"Variety\" cannot be specified when defining a new resource.\n"},
      {"no name",
       {u32(kPriority, 3)},
       0x18006,
       "2621-005 Attribute \"Name\" must be specified when defining a new resource.\n"},
      {"twice",
       {text(kName, "a"), u32(kPriority, 1), u32(kPriority, 2)},
       0x18004,
       "2621-002 Attribute \"Priority\" appears in request more than once.\n"},
      {"id 14", {text(kName, "a"), u32(14, 1)}, moxa_rmf::RM_E_ATTR_ID, ""},
      {"type", {text(kName, "a"), wrongType}, moxa_rmf::RM_E_DATA_TYPE, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RMDefineResourceResponse r;
    define(rccp_, r, c.values);
    auto a = answers(r);
    ASSERT_EQ(1u, a.size());
    EXPECT_TRUE(rgtest::isZero(a[0].handle));
    EXPECT_EQ(c.code, a[0].code);
    if (!c.message.empty()) {
      EXPECT_EQ(c.message, a[0].text);
    }
  }
  // Checked once after the loop: a single case that had slipped through would leave a row or a
  // group "a" behind.
  EXPECT_EQ(0u, storedRows(rccp_));
  EXPECT_EQ(nullptr, groupNamed("a"));
}

TEST_F(GroupClass, ADefinedGroupIsStoredBuiltAndLinkedToItsControlPoint) {
  allowCommands();
  // Member location 0 is given explicitly and read back below. The nominal state is not given, so
  // OFFLINE is the default of a definition.
  const qn_resource_handle h = defineGroup("web", {u32(kPriority, 7), u32(kMemberLocation, 0)});
  ASSERT_FALSE(rgtest::isZero(h));
  EXPECT_EQ(1u, storedRows(rccp_));
  RG* g = groupNamed("web");
  ASSERT_NE(nullptr, g);
  EXPECT_EQ(g, groupOf(rccp_, h));
  EXPECT_EQ(7u, g->getPriority());
  EXPECT_EQ(0u, g->getMbrLoc());
  EXPECT_EQ(TARN_OPSTATE_OFFLINE, g->getNominalState());
  EXPECT_EQ(static_cast<ResBase*>(peers_), g->getAllowedNode());
  // 2 is the object type of this class's rows, the same number commitFromMaster is given; the
  // parallel class uses 6.
  EXPECT_EQ(2u, g->getObjectID());
  EXPECT_TRUE(listed(h));
}

TEST_F(GroupClass, TheNewerAttributesWaitForTheirCodeLevel) {
  allowCommands();
  // A handle of the node class that belongs to no node in the core, so a list holding it is only
  // partly valid.
  const qn_resource_handle stranger = handle(cfgtest::kNodeClass);
  cfgtest::HandleArray known({*node1_->getRsrcHndl()});
  cfgtest::HandleArray unknown({*node1_->getRsrcHndl(), stranger});
  std::vector<request> list = {request(REQ_ONLINE, 1, "Operator", true)};
  qn_array_t* requests = toRequestsValue(list);
  struct Case {
    const char* what;
    std::uint32_t level;
    rm_attribute_value value;
    int code;  // 0: defined
    const char* message;
  };
  // The level is judged before the content. ExcludedList is refused with 60 at 0x01010100; at
  // 0x01020000 it is accepted as an attribute, and then the stranger's handle gives 61 while a
  // known node is defined. Subscription is still too new at 0x01020000, and Requests at
  // 0x03010000.
  const Case cases[] = {
      {"excluded below", 0x01010100, rgtest::arrayValue(kExcludedList, QN_RSRC_HANDLE_PTR_ARRAY, known.get()),
       60,
       "2621-060 ExcludedList is not supported for Resource Group in the current active version of the "
       "cluster.\n"},
      {"excluded unknown node", 0x01020000,
       rgtest::arrayValue(kExcludedList, QN_RSRC_HANDLE_PTR_ARRAY, unknown.get()), 61,
       "2621-061 Resource group has an invalid ExcludedList as all or some of its members do not belong to "
       "the current cluster.\n"},
      {"subscription below", 0x01020000, rgtest::arrayValue(kSubscription, QN_SD_PTR_ARRAY, nullptr), 68,
       "2621-068 Subscription is not supported for Resource Group in the current active version of the "
       "cluster.\n"},
      {"requests below", 0x03010000, rgtest::arrayValue(kRequests, QN_SD_PTR_ARRAY, requests), 70,
       "2621-070 Requests are not supported for Resource Group in the current active version of the "
       "cluster.\n"},
      {"excluded known", 0x01020000, rgtest::arrayValue(kExcludedList, QN_RSRC_HANDLE_PTR_ARRAY, known.get()),
       0, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The level is stored anew for each case; TearDown puts the default back.
    gActiveZENOR_VN.store(c.level);
    // A new name for each case (lvl0 to lvl4), so a group from one case cannot hide or satisfy the
    // check of another.
    const std::string name = "lvl" + std::to_string(n++);
    RMDefineResourceResponse r;
    define(rccp_, r, {text(kName, name.c_str()), c.value});
    auto a = answers(r);
    ASSERT_EQ(1u, a.size());
    EXPECT_EQ(c.code, a[0].code) << a[0].text;
    if (c.code != 0) {
      EXPECT_EQ(c.message, a[0].text);
      EXPECT_EQ(nullptr, groupNamed(name.c_str()));
    } else {
      ASSERT_NE(nullptr, groupNamed(name.c_str()));
      EXPECT_EQ(1u, groupNamed(name.c_str())->getExcludedList().size());
    }
  }
  // Five cases, one of them accepted, hence one row.
  EXPECT_EQ(1u, storedRows(rccp_));
  // The list was allocated by toRequestsValue and belongs to the test, so it is freed here once
  // the last case has used it.
  RMFreeValue(QN_SD_PTR_ARRAY, reinterpret_cast<qn_value_t*>(&requests));
}

TEST_F(GroupClass, ARequestListRefusedAtPositionTwoShowsTwo) {
  allowCommands();
  // One above the level 0x03010000 at which Requests is refused as unsupported, so the list's
  // content is what gets checked here.
  gActiveZENOR_VN.store(0x03010001);
  // The third replaces the first (both state requests of one source).
  std::vector<request> list = {request(REQ_ONLINE, 1, "Operator", true),
                               request(REQ_LOCK, 1, "Operator", true),
                               request(REQ_OFFLINE, 1, "Operator", true)};
  qn_array_t* requests = toRequestsValue(list);
  // Fixes the position the check itself reports, so a wrong number in the answer below can be put
  // down to the command and not to the check.
  ASSERT_EQ(2, checkRequests(requests));
  RMDefineResourceResponse r;
  define(rccp_, r, {text(kName, "req"), rgtest::arrayValue(kRequests, QN_SD_PTR_ARRAY, requests)});
  auto a = answers(r);
  ASSERT_EQ(1u, a.size());
  EXPECT_EQ(71, a[0].code);
  EXPECT_EQ("2621-071 Value of attribute Requests: 2 for resource group is not valid.\n", a[0].text);
  EXPECT_EQ(0u, storedRows(rccp_));
  RMFreeValue(QN_SD_PTR_ARRAY, reinterpret_cast<qn_value_t*>(&requests));
}

TEST_F(GroupClass, ANameOverOneHundredTwentyEightBytesIsDefinedWithTheWarning) {
  allowCommands();
  const std::string longName(150, 'x');
  const std::string limit(128, 'y');
  RMDefineResourceResponse r;
  // define is called directly because the answer carries both a valid handle and a non-zero code:
  // 219 is a warning here, and the group exists all the same.
  define(rccp_, r, {text(kName, longName.c_str()), handleValue(kAllowedNode, peers_->getRsrcHndl())});
  auto a = answers(r);
  ASSERT_EQ(1u, a.size());
  EXPECT_FALSE(rgtest::isZero(a[0].handle));
  EXPECT_EQ(219, a[0].code);
  EXPECT_EQ("2621-077 Resource name \"" + longName + "\" is longer than 64 characters.\n", a[0].text);
  EXPECT_NE(nullptr, groupNamed(longName.c_str()));
  // Exactly 128 bytes is still within the limit: defineGroup demands code 0, so a warning would
  // fail the test.
  EXPECT_FALSE(rgtest::isZero(defineGroup(limit.c_str())));
  EXPECT_EQ(2u, storedRows(rccp_));
}

TEST_F(GroupClass, AnUndefineWithAnUnknownHandleAnswersItStagesNothingAndKeepsTheOther) {
  allowCommands();
  const qn_resource_handle kept = defineGroup("kept");
  const qn_resource_handle unknown = handle(cfgtest::kRGClass);
  // The good handle comes first, so the bad one is met after a group that could have been removed.
  // One unknown handle stops the whole command.
  const qn_resource_handle both[] = {kept, unknown};
  RMUndefineResourcesResponse u;
  rccp_->undefineResources(&u, both, 2, nullptr);
  ASSERT_TRUE(u.isComplete());
  auto a = answers(u);
  // One answer for two handles: the unknown one is named, and the group that was kept gets no
  // answer of its own.
  ASSERT_EQ(1u, a.size());
  EXPECT_EQ(0, std::memcmp(&unknown, &a[0].handle, sizeof unknown));
  EXPECT_EQ(moxa_rmf::RM_E_RSRC_HANDLE, a[0].code);
  EXPECT_EQ(1u, storedRows(rccp_));
  ASSERT_NE(nullptr, groupNamed("kept"));
  EXPECT_EQ(groupNamed("kept"), groupOf(rccp_, kept));
  // Back where the engine side writes into it.
  EXPECT_TRUE(listed(kept));
  // An idle controller shows that no update was left open for the handle that was valid.
  EXPECT_TRUE(ctl_->idle());
}

// The plain case: the group is at rest, so no force is needed, and row, object and control point
// must all be gone.
TEST_F(GroupClass, AnUndefinedGroupLeavesRegistryObjectsAndControlPoints) {
  allowCommands();
  const qn_resource_handle h = defineGroup("gone");
  RMUndefineResourcesResponse u;
  rccp_->undefineResources(&u, &h, 1, nullptr);
  ASSERT_TRUE(u.isComplete());
  auto a = answers(u);
  ASSERT_EQ(1u, a.size());
  EXPECT_EQ(0, a[0].code) << a[0].text;
  EXPECT_EQ(0u, storedRows(rccp_));
  EXPECT_EQ(nullptr, groupNamed("gone"));
  EXPECT_EQ(nullptr, rccp_->findRcpByHandle(&h));
}

// The engine grants the lock of a group at rest, online or not: an online
// group is refused all the same, and goes only by force. The node's log
// then says, once, that its resources were left as they are.
TEST_F(GroupClass, AnOnlineGroupWhoseTreeCanBeLockedIsStillRefusedUnlessForced) {
  allowCommands();
  const qn_resource_handle h = defineGroup("running");
  RG* g = groupNamed("running");
  ASSERT_NE(nullptr, g);
  // The state is set on the object directly; the lock of this class is the real one, so the
  // refusal has to come from the online state.
  g->setRGState(TARN_OPSTATE_ONLINE);
  std::vector<std::string> lines;
  // The sink refers to the local vector, so it is taken off again below before the vector goes.
  // The helper's ASSERTs return from the helper alone, so that line is reached even when one of
  // them fails.
  qn::setNodeLogSink([&](int, const std::string& line) { lines.push_back(line); });
  expectRefusedThenForced(h, "running");
  qn::setNodeLogSink(nullptr);
  // One line for two commands: the refused undefine writes nothing, the forced one writes the
  // entry.
  ASSERT_EQ(1u, lines.size());
  EXPECT_NE(lines[0].find("The resource group running was removed by force while online: its resources are "
                          "left as they are, no longer automated."),
            std::string::npos)
      << lines[0];
}

// Runs the same helpers on the class that refuses its locks. rccp_ and online_ point to one
// object, the second with the type that shows the recorded arguments.
class GroupClassWithOnlineTrees : public GroupClass {
 protected:
  ResourceGroupRccp* makeRccp() override { return online_ = makeClass<OnlineTreesRccp>(); }
  OnlineTreesRccp* online_ = nullptr;
};

TEST_F(GroupClassWithOnlineTrees, OnlineTreesRefuseAnUndefineUnlessForced) {
  allowCommands();
  // The group itself is never set online here, so the refusal can come from lockTrees alone.
  const qn_resource_handle h = defineGroup("busy");
  expectRefusedThenForced(h, "busy");
  // One lock attempt per command: the plain undefine asks without force and stops, the forced one
  // asks with force straight away.
  EXPECT_EQ((std::vector<bool>{false, true}), online_->forces);
}

TEST_F(GroupClass, AnotherNodeBuildsCommittedGroupsOnlyWhileFlag0x40IsStored) {
  becomeOtherNode();
  qn_resource_handle h = handle(cfgtest::kRGClass);
  std::vector<rm_attribute_value> row = {handleValue(0, &h), text(kName, "peer"),
                                         handleValue(kAllowedNode, peers_->getRsrcHndl())};
  // As the framework does: the control point first, then the call-back.
  rccp_->createRcpForCommitted(&h, row.data(), static_cast<std::uint32_t>(row.size()));
  // 0x1FB8 does not contain 0x40 (its low byte 0xB8 is 0x80 + 0x20 + 0x10 + 0x08), so the mask
  // changes nothing and just spells out which bit is missing. Many other flags are set, and the
  // group must still not be built.
  gOpFlagsInRegistry.store(0x1FB8 & ~0x40u);
  rccp_->newResourceCommitted(&h, row.data(), static_cast<std::uint32_t>(row.size()), nullptr);
  EXPECT_EQ(nullptr, groupNamed("peer"));
  gOpFlagsInRegistry.store(0x40);
  // The same row and control point as before, now with 0x40 alone: the flag is the one difference
  // between the two calls.
  rccp_->newResourceCommitted(&h, row.data(), static_cast<std::uint32_t>(row.size()), nullptr);
  RG* g = groupNamed("peer");
  ASSERT_NE(nullptr, g);
  EXPECT_EQ(static_cast<ResBase*>(peers_), g->getAllowedNode());
  EXPECT_EQ(g, groupOf(rccp_, h));
  // The removal's commit takes it again.
  rccp_->delResourceCommitted(&h, nullptr);
  EXPECT_EQ(nullptr, groupNamed("peer"));
}

TEST_F(GroupClass, AChangeFromTheMasterBuildsAndRemovesTheGroupOnAnotherNode) {
  becomeOtherNode();
  gOpFlagsInRegistry.store(0x40);
  // Unlike the test before, which calls the call-backs by hand, this goes through the versioned
  // registry, so it also proves that a commit makes the control point and reaches the class.
  const qn_resource_handle h = commitFromMaster(
      rccp_, 2,
      {text(kName, "replicated"), u32(kPriority, 4), handleValue(kAllowedNode, peers_->getRsrcHndl())});
  RG* g = groupNamed("replicated");
  ASSERT_NE(nullptr, g);
  EXPECT_EQ(g, groupOf(rccp_, h));
  EXPECT_EQ(4u, g->getPriority());
  commitRemovalFromMaster(2, h);
  EXPECT_EQ(nullptr, groupNamed("replicated"));
  // The removal has to take the control point too, not just the group object.
  EXPECT_EQ(nullptr, rccp_->findRcpByHandle(&h));
}

TEST_F(GroupClass, TheMasterLeavesTheCommitCallBacksToItsCommands) {
  allowCommands();
  // The flag that lets another node build is set, so mastership is the reason left for doing
  // nothing.
  gOpFlagsInRegistry.store(0x40);
  qn_resource_handle h = handle(cfgtest::kRGClass);
  std::vector<rm_attribute_value> row = {handleValue(0, &h), text(kName, "mine")};
  rccp_->newResourceCommitted(&h, row.data(), static_cast<std::uint32_t>(row.size()), nullptr);
  EXPECT_EQ(nullptr, groupNamed("mine"));
}

TEST_F(GroupClass, TheRebuildMakesTheObjectADefinitionMade) {
  allowCommands();
  const qn_resource_handle h = defineGroup("again", {u32(kPriority, 12), u32(kMemberLocation, 0)});
  RG* defined = groupNamed("again");
  ASSERT_NE(nullptr, defined);
  // Copied now because the object is destroyed below. The allowed node can be kept as a pointer,
  // since the equivalency stays.
  const std::uint32_t priority = defined->getPriority(), location = defined->getMbrLoc();
  const tarn_opstate_t nominal = defined->getNominalState();
  ResBase* allowedNode = defined->getAllowedNode();
  auto* rcp = dynamic_cast<morvane_rsrc::ResourceGroupRcp*>(rccp_->findRcpByHandle(&h));
  ASSERT_NE(nullptr, rcp);
  // As after a restart: the row and its control point, no object.
  rcp->setpRG(nullptr);
  // Undefining and then running the delete list takes the object out completely; the assertion
  // after it makes sure the rebuild cannot simply find the old one.
  defined->objUnDef(false);
  WEXAQ::runDeleteList();
  ASSERT_EQ(nullptr, groupNamed("again"));
  rccp_->createRsrc();
  RG* rebuilt = groupNamed("again");
  ASSERT_NE(nullptr, rebuilt);
  EXPECT_EQ(rebuilt, groupOf(rccp_, h));
  // The new object has to carry the stored handle and not a fresh one; 0 means equal.
  EXPECT_EQ(0, cu_rsrcs_compare_1(&h, rebuilt->getRsrcHndl()));
  EXPECT_EQ(priority, rebuilt->getPriority());
  EXPECT_EQ(location, rebuilt->getMbrLoc());
  EXPECT_EQ(nominal, rebuilt->getNominalState());
  EXPECT_EQ(allowedNode, rebuilt->getAllowedNode());
  EXPECT_FALSE(rebuilt->getInError());
}

TEST_F(GroupClass, TheRebuildRefreshesAnObjectThatExistsInsteadOfMakingASecond) {
  allowCommands();
  const qn_resource_handle h = defineGroup("known");
  RG* g = groupNamed("known");
  ASSERT_NE(nullptr, g);
  auto* rcp = dynamic_cast<morvane_rsrc::ResourceGroupRcp*>(rccp_->findRcpByHandle(&h));
  ASSERT_NE(nullptr, rcp);
  // Only the link is cut. The object stays in the core, so the rebuild has to find it and link it
  // again.
  rcp->setpRG(nullptr);
  // Counted before and after: a second object of the same name could otherwise go unnoticed, since
  // a search by name returns one object.
  const int groups = core_->getCount(LISTRG);
  rccp_->createRsrc();
  EXPECT_EQ(groups, core_->getCount(LISTRG));
  EXPECT_EQ(g, groupNamed("known"));
  EXPECT_EQ(g, groupOf(rccp_, h));
  EXPECT_EQ(static_cast<ResBase*>(peers_), g->getAllowedNode());
}

TEST_F(GroupClass, TheRebuildBuildsBrokenRowsMarked) {
  const qn_resource_handle zero{};
  const std::string longName(150, 'z');
  // No allowCommands here: the rebuild works from the stored rows and does not need the state a
  // command asks for.
  const qn_resource_handle reset = storeRow(rccp_, {text(kName, "reset"), handleValue(kAllowedNode, &zero)});
  // Priority 300 and no allowed node at all. The group is still built, but marked in error and
  // placed on the default equivalency, so a bad row does not make a group vanish.
  const qn_resource_handle bad = storeRow(rccp_, {text(kName, "bad"), u32(kPriority, 300)});
  const qn_resource_handle named =
      storeRow(rccp_, {text(kName, longName.c_str()), handleValue(kAllowedNode, peers_->getRsrcHndl())});
  rccp_->createRsrc();

  // The zero handle is what the registry gives back for a group defined
  // without an allowed node: rebuilt as such a group is defined, on the
  // default node equivalency (which has no nodes in this fixture, hence
  // no valid tree here), not failed.
  RG* g = groupNamed("reset");
  ASSERT_NE(nullptr, g);
  EXPECT_EQ(g, groupOf(rccp_, reset));
  EXPECT_FALSE(g->getInError());
  EXPECT_EQ(static_cast<ResBase*>(core_->getDefaultEqu()), g->getAllowedNode());

  RG* b = groupNamed("bad");
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(b, groupOf(rccp_, bad));
  EXPECT_TRUE(b->getInError());
  EXPECT_EQ(static_cast<ResBase*>(core_->getDefaultEqu()), b->getAllowedNode());

  // A name that is only too long is no reason to leave a group out.
  RG* n = groupNamed(longName.c_str());
  ASSERT_NE(nullptr, n);
  EXPECT_EQ(n, groupOf(rccp_, named));
  EXPECT_FALSE(n->getInError());
}

// The master owns the groups' dynamic values: its rebuild publishes every
// stored group to its node's event engine (a group whose control point
// came with a commit while another node was master was never published
// there); a member's rebuild publishes none.
TEST_F(GroupClass, TheMastersRebuildPublishesEveryStoredGroupToItsEventEngine) {
  // Records what the rebuild publishes. attributesChanged is empty because it has to be overridden
  // but is not what this test looks at.
  struct Published : moxa_rmf2v::RMEventSink {
    void attributesChanged(const char*, const qn_resource_handle*, bool, const rm_attribute_value*,
                           std::uint32_t) override {}
    void resourceDefined(const char* cls, const qn_resource_handle& h) override {
      classes.emplace_back(cls);
      handles.push_back(h);
    }
    std::vector<std::string> classes;
    std::vector<qn_resource_handle> handles;
  };
  const qn_resource_handle one = storeRow(rccp_, {text(kName, "one")});
  const qn_resource_handle two = storeRow(rccp_, {text(kName, "two")});
  // The member's turn comes first. It already builds both groups, so the master's turn also shows
  // that groups which exist are published, not just new ones.
  for (const bool master : {false, true}) {
    SCOPED_TRACE(master ? "master" : "member");
    Published sink;
    if (!master) becomeOtherNode();
    // In the master's turn this alone switches the role back; the other values becomeOtherNode set
    // remain.
    core_->setMaster(master);
    rmcp_->setEventSink(&sink);
    rccp_->createRsrc();
    // The sink lives for one turn of the loop, so it is detached before it goes out of scope.
    rmcp_->setEventSink(nullptr);
    if (!master) {
      EXPECT_TRUE(sink.handles.empty());
      continue;
    }
    // Exactly two entries, and both handles are found among them, so each group was published
    // once.
    ASSERT_EQ(2u, sink.handles.size());
    for (const qn_resource_handle& h : {one, two}) {
      EXPECT_TRUE(std::any_of(sink.handles.begin(), sink.handles.end(),
                              [&](const qn_resource_handle& p) { return cu_rsrcs_are_same(&p, &h) != 0; }));
    }
    for (const std::string& cls : sink.classes) EXPECT_EQ(std::string(rccp_->getResourceClassName()), cls);
  }
}

TEST_F(GroupClass, StoredRowsGetTheirControlPointsWhenTheClassIsMade) {
  storeRow(rccp_, {text(kName, "one")});
  storeRow(rccp_, {text(kName, "two")});
  // Unbound before it is deleted, so the framework control point does not keep a pointer to a
  // class that is gone and release it again in TearDown.
  rmcp_->unbindRCCP(rccp_);
  delete rccp_;
  rccp_ = makeClass<ResourceGroupRccp>();
  // createRsrc was not called: making the class is enough to give both stored rows their control
  // points.
  EXPECT_EQ(2u, rccp_->getRcpCount());
}

TEST_F(GroupClass, AParallelResourceIsAGroupOfItsOwnObjectType) {
  allowCommands();
  // Stands beside the ordinary group class in the same framework control point; the row counts
  // below show that the two keep separate tables.
  auto* parallel = makeClass<ParallelResourceRccp>();
  RMDefineResourceResponse r;
  define(parallel, r, {text(kName, "par"), handleValue(kAllowedNode, peers_->getRsrcHndl())});
  auto a = answers(r);
  ASSERT_EQ(1u, a.size());
  // Asserted, because the rest of the test works with the handle in this answer.
  ASSERT_EQ(0, a[0].code) << a[0].text;
  EXPECT_EQ(1u, storedRows(parallel));
  EXPECT_EQ(0u, storedRows(rccp_));
  RG* g = groupNamed("par");
  ASSERT_NE(nullptr, g);
  // Same object class and same list in the core as an ordinary group; the object id 6 instead of 2
  // tells them apart.
  EXPECT_EQ(6u, g->getObjectID());
  EXPECT_NE(nullptr,
            dynamic_cast<morvane_rsrc::ParallelResourceRcp*>(parallel->findRcpByHandle(&a[0].handle)));
  RMUndefineResourcesResponse u;
  parallel->undefineResources(&u, &a[0].handle, 1, nullptr);
  auto b = answers(u);
  ASSERT_EQ(1u, b.size());
  EXPECT_EQ(0, b[0].code) << b[0].text;
  EXPECT_EQ(0u, storedRows(parallel));
  // Its rebuild builds stored rows under its own object type.
  const qn_resource_handle stored =
      storeRow(parallel, {text(kName, "par2"), handleValue(kAllowedNode, peers_->getRsrcHndl())});
  // storeRow left a row and a control point but no object, so "par2" can come from this rebuild
  // alone.
  parallel->createRsrc();
  RG* rebuilt = groupNamed("par2");
  ASSERT_NE(nullptr, rebuilt);
  EXPECT_EQ(6u, rebuilt->getObjectID());
  EXPECT_EQ(rebuilt, groupOf(parallel, stored));
}

}  // namespace

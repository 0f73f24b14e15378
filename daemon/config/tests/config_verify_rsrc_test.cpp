// Managed-resource definitions: the policy, Mandatory and membership rules
// at their boundaries, the nesting limit (49 + 1 and 50 pass, 49 + 2 does
// not, in every mode), nested groups' location and priority, concurrent
// members, the member's link into its group and a fixed resource's link
// with its node.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../tarnapi/tests/TarnDoubles.h"
#include "config_verify_support.h"
#include "morvane/config/ConfigVerifyRG.h"
#include "morvane/config/ConfigVerifyRsrc.h"
#include "morvane/objects/Node.h"
#include "morvane/objects/RG.h"
#include "morvane/objects/Resource.h"
#include "morvane/objects/Root.h"
#include "morvane/tarnapi/TarnResource.h"

using namespace zenor_config;
using cfgtest::caught;
using cfgtest::Error;

namespace {

class VerifyRsrc : public cfgtest::ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    node_ = node("n1", 1);
  }
  // A fixed resource on node n1, not in any group.
  Resource* placed(const char* name) {
    Resource* r = resource(name);
    r->setNode(node_);
    return r;
  }
  Error verify(const qn_resource_handle* h, const char* rgName, std::uint32_t mandatory = 1,
               std::uint32_t policy = ANY, ObjectCore::VerifyMode mode = ObjectCore::VERIFY_NORMAL) {
    group_ = nullptr;
    member_ = nullptr;
    return caught([&] {
      return verifyRsrcObj(*core_, h, rgName, 1, mandatory, 0, 0, group_, policy, member_, false, mode);
    });
  }
  Node* node_ = nullptr;
  RG* group_ = nullptr;
  ResBase* member_ = nullptr;
};

TEST_F(VerifyRsrc, PolicyAndMandatory) {
  RG* g = group("g");
  (void)g;
  Resource* r = placed("r");
  struct Case {
    std::uint32_t policy, mandatory;
    int code;
    const char* words;
  };
  for (const Case& c :
       {Case{ORDERED | SELPOL_FAILBACK, 1, 0, nullptr}, Case{SELPOL_FAILBACK, 1, 121, "SelectFromPolicy: 2 "},
        Case{ORDERED | SELPOL_FAILBACK, 0, 121, "2621-074"}, Case{2048, 1, 121, "2048"},
        Case{SELPOL_UNCONTROLLABLE, 1, 121, "2621-121"}, Case{ORDERED | SELPOL_UNCONTROLLABLE, 1, 0, nullptr},
        Case{ANY, 2, 112, "Mandatory: 2 "}}) {
    Error e = verify(r->getRsrcHndl(), "g", c.mandatory, c.policy);
    EXPECT_EQ(cfgtest::code(e), c.code) << c.policy << "/" << c.mandatory << ": " << cfgtest::text(e);
    if (c.words != nullptr) {
      EXPECT_NE(cfgtest::text(e).find(c.words), std::string::npos) << cfgtest::text(e);
    }
  }
  EXPECT_EQ(cfgtest::code(verify(r->getRsrcHndl(), "g")), 0);
  EXPECT_EQ(group_, g);
  EXPECT_EQ(member_, r);
}

TEST_F(VerifyRsrc, OneGroupOnlyAndAGroupThatExists) {
  RG* a = group("a");
  group("b");
  Resource* r = resource("r", 0, a);
  Error e = verify(r->getRsrcHndl(), "b");
  EXPECT_EQ(cfgtest::code(e), 101);
  EXPECT_NE(cfgtest::text(e).find("already in \"a\""), std::string::npos) << cfgtest::text(e);
  Resource* free = placed("free");
  e = verify(free->getRsrcHndl(), "nowhere");
  EXPECT_EQ(cfgtest::code(e), 104);
  EXPECT_NE(cfgtest::text(e).find("\"nowhere\" does not exist"), std::string::npos);
}

TEST_F(VerifyRsrc, NestingLimitInEveryMode) {
  // outer groups g1 .. g49, each nested in the one before.
  RG* deepest = nullptr;
  for (int i = 1; i <= 49; ++i) deepest = group(("g" + std::to_string(i)).c_str(), 0, 0, deepest);
  ASSERT_EQ(levelUp(deepest), 49u);
  const std::string deepName = deepest->getName(true);
  Resource* plain = placed("plain");
  RG* flat = group("flat");
  RG* twoLevels = group("two");
  group("twoInner", 0, 0, twoLevels);
  EXPECT_EQ(cfgtest::code(verify(plain->getRsrcHndl(), deepName.c_str())), 0);  // 49 + 1
  EXPECT_EQ(cfgtest::code(verify(flat->getRsrcHndl(), deepName.c_str())), 0);   // 49 + 1 = 50
  for (auto mode : {ObjectCore::VERIFY_NORMAL, ObjectCore::VERIFY_NOWAIT}) {
    Error e = verify(twoLevels->getRsrcHndl(), deepName.c_str(), 1, ANY, mode);  // 49 + 2
    EXPECT_EQ(cfgtest::code(e), 58) << mode;
    EXPECT_NE(cfgtest::text(e).find("maximum of 50 levels"), std::string::npos);
  }
}

TEST_F(VerifyRsrc, NestedGroupsLocationAndPriority) {
  group("col", 1, 50);
  RG* loose = group("loose", 0, 10);
  Error e = verify(loose->getRsrcHndl(), "col");
  EXPECT_EQ(cfgtest::code(e), 108);
  group("low", 0, 5);
  e = verify(loose->getRsrcHndl(), "low");
  EXPECT_EQ(cfgtest::code(e), 55);
  EXPECT_NE(cfgtest::text(e).find("priority 10 exceeds"), std::string::npos) << cfgtest::text(e);
  EXPECT_EQ(cfgtest::code(verify(loose->getRsrcHndl(), "col", 1, ANY, ObjectCore::VERIFY_NOWAIT)), 108);
}

TEST_F(VerifyRsrc, AGroupHandleNamingNoGroup) {
  group("g");
  const qn_resource_handle none = handle(cfgtest::kRGClass);
  EXPECT_EQ(cfgtest::code(verify(&none, "g")), 119);  // thrown
  Error e(
      verifyRsrcObj(*core_, &none, "g", 1, 1, 0, 0, group_, ANY, member_, false, ObjectCore::VERIFY_NOWAIT));
  EXPECT_EQ(cfgtest::code(e), 119);  // returned
  EXPECT_EQ(member_, nullptr);
}

TEST_F(VerifyRsrc, ConcurrentMembers) {
  group("g");
  group("col", 1);
  Resource* conc = resource("conc", 2);
  Error e = verify(conc->getRsrcHndl(), "g", 1, ORDERED | SELPOL_FAILBACK);
  EXPECT_EQ(cfgtest::code(e), 609);
  EXPECT_NE(cfgtest::text(e).find("2621-073"), std::string::npos);
  e = verify(conc->getRsrcHndl(), "col");
  EXPECT_EQ(cfgtest::code(e), 609);
  EXPECT_NE(cfgtest::text(e).find("2621-072"), std::string::npos);
  EXPECT_EQ(cfgtest::code(verify(conc->getRsrcHndl(), "g")), 0);
}

TEST_F(VerifyRsrc, CreatedMemberJoinsItsGroup) {
  RG* g = group("g");
  Resource* r = resource("r");
  Resource* broken = resource("broken");
  const int before = g->getMemberCnt();
  Resource* companion = nullptr;
  qn_resource_handle m1 = handle(cfgtest::kMgdRsrcClass);
  qn_resource_handle m2 = handle(cfgtest::kMgdRsrcClass);
  EXPECT_EQ(createRsrcObj(&m1, 1, 1, 0, 0, g, ANY, r, companion, false), nullptr);
  EXPECT_EQ(companion, nullptr);
  EXPECT_TRUE(r->isMgdRes());
  EXPECT_EQ(r->getRG(), g);
  EXPECT_EQ(r->getRoot(), g->getRoot());
  EXPECT_EQ(g->getMemberCnt(), before + 1);
  EXPECT_EQ(createRsrcObj(&m2, 1, 1, 0, 0, g, ANY, broken, companion, true), nullptr);
  EXPECT_TRUE(broken->getInError());
  EXPECT_EQ(broken->getInvalidCt(), r->getInvalidCt() + 1);
  // Now a member: a second group is refused.
  group("other");
  EXPECT_EQ(cfgtest::code(verify(r->getRsrcHndl(), "other")), 101);

  RG* inner = group("inner");
  EXPECT_EQ(createRsrcObj(&m1, 1, 1, 0, 0, g, ANY, inner, companion, false), nullptr);
  EXPECT_EQ(companion, inner->getRGToRsrc(false));
  EXPECT_EQ(inner->getRG(), g);
  EXPECT_EQ(levelUp(inner), 2u);
  // One tree: the nested group, its companion and the outer group share
  // the outer root, and the nested group's own root is gone.
  EXPECT_EQ(inner->getRoot(), g->getRoot());
  EXPECT_EQ(companion->getRoot(), g->getRoot());
  int roots = 0;
  for (ResBase* o = core_->getFirst(LISTROOT, false); o != nullptr; o = core_->getNext(LISTROOT, false))
    if (static_cast<Root*>(o)->getBaseRG(false) == inner) ++roots;
  EXPECT_EQ(roots, 0);
}

// A member that turned invalid before it was put in its group (its
// registration answered first and took the constituents' unit) gives the
// group that unit when it joins, so that its valid edge later takes back
// only what the group holds: the group ends where one with a member valid
// throughout ends, for a plain member and a true aggregate alike.
TEST_F(VerifyRsrc, AMemberInvalidBeforeItJoinsKeepsItsGroupsCountInStep) {
  for (std::uint32_t policy :
       {static_cast<std::uint32_t>(ANY), static_cast<std::uint32_t>(SELPOL_TRUE_AGGREGATE)}) {
    SCOPED_TRACE(policy);
    const std::string suffix = std::to_string(policy);
    RG* steady = group(("steady" + suffix).c_str());
    RG* early = group(("early" + suffix).c_str());
    Resource* valid = resource(("valid" + suffix).c_str());
    Resource* invalid = resource(("invalid" + suffix).c_str());
    invalid->incInvalidCnt(false, false);
    Resource* companion = nullptr;
    qn_resource_handle m1 = handle(cfgtest::kMgdRsrcClass);
    qn_resource_handle m2 = handle(cfgtest::kMgdRsrcClass);
    ASSERT_EQ(createRsrcObj(&m1, 1, 1, 0, 0, steady, policy, valid, companion, false), nullptr);
    ASSERT_EQ(createRsrcObj(&m2, 1, 1, 0, 0, early, policy, invalid, companion, false), nullptr);
    EXPECT_EQ(early->getInvalidCt(), steady->getInvalidCt() + 1);
    EXPECT_EQ(early->getRoot()->getInvalidCt(), steady->getRoot()->getInvalidCt() + 1);
    invalid->decInvalidCnt(false);
    EXPECT_EQ(invalid->getInvalidCt(), valid->getInvalidCt());
    EXPECT_EQ(early->getInvalidCt(), steady->getInvalidCt());
    EXPECT_EQ(early->getRoot()->getInvalidCt(), steady->getRoot()->getInvalidCt());
  }
}

TEST_F(VerifyRsrc, FixedResourcesLinkWithTheirNodeOnce) {
  Node* n = node_;
  Resource* fixed = resource("fixed");
  Resource* floating = resource("floating", 1);
  floating->setNode(n);
  EXPECT_EQ(linkRsrcWithNode(*core_, floating), nullptr);
  EXPECT_EQ(n->getSize(RESOURCES, false), 0u);
  Error e(linkRsrcWithNode(*core_, fixed));
  EXPECT_EQ(cfgtest::code(e), 107);
  fixed->setNode(n);
  EXPECT_EQ(linkRsrcWithNode(*core_, fixed), nullptr);
  EXPECT_EQ(linkRsrcWithNode(*core_, fixed), nullptr);
  ResBasePtrList* on = n->getPtr(RESOURCES, false, false);
  ASSERT_NE(on, nullptr);
  EXPECT_EQ(on->size(), 1u);
  delete on;
}

// The Tarn layer's factory over the daemon's own core: what an equivalency
// or a relationship naming a resource the daemon does not know yet is made
// with.
TEST_F(VerifyRsrc, TheCoresFactoryMakesAManagedResourceOnItsList) {
  const qn_resource_handle fixed = handle(cfgtest::kAppClass);
  const qn_resource_handle floating = handle(cfgtest::kAppClass, false);
  for (const qn_resource_handle* h : {&fixed, &floating}) {
    TarnResource* made = tarnCore_->newManagedResource(h, cls(cfgtest::kAppClass));
    ASSERT_NE(made, nullptr);
    auto* r = static_cast<Resource*>(made->asObject());
    ASSERT_NE(r, nullptr);
    resources_.push_back(r);  // taken apart with the rest
    EXPECT_EQ(core_->findRsrcByRH(LISTMGDRSRC, h, false), r);
    EXPECT_EQ(r->getClassInfo(), cls(cfgtest::kAppClass));
    EXPECT_EQ(r->getType(), h == &fixed ? RSRC_FIXED : RSRC_FLOATING);
    EXPECT_EQ(made->getRsrcHndl(), r->getRsrcHndl());
  }
  const qn_resource_handle other = handle(cfgtest::kAppClass);
  EXPECT_EQ(tarnCore_->newManagedResource(&other, nullptr), nullptr);
}

// A member handle no object has yet: the resource manager is asked whether
// it exists. A new resource is made for it; one that is gone is refused
// with 2621-021, at start-up too (the membership is then made in error
// instead of the daemon ending).
class VerifyRsrcNew : public VerifyRsrc, public ::testing::WithParamInterface<ObjectCore::VerifyMode> {
 protected:
  void SetUp() override {
    VerifyRsrc::SetUp();
    setTarnPort(&tarn_);
  }
  void TearDown() override {
    tarn_.drain();
    setTarnPort(nullptr);
    VerifyRsrc::TearDown();
  }
  // Every validation is answered with `errnum` for each handle asked.
  void answerValidation(std::uint32_t errnum) {
    tarn_.answerOnSend([errnum](std::size_t, const tarntest::FakeTarn::Entry& e) {
      auto* r = dynamic_cast<ValidRHResp*>(e.response);
      if (r == nullptr) return;
      tn_validate_resp_t rec{};
      rec.tn_error.tn_errnum = errnum;
      rec.tn_rsrc_hndl = asked_;
      tarntest::answer(r, &rec);
    });
  }
  static inline qn_resource_handle asked_{};
  tarntest::FakeTarn tarn_;
};

TEST_P(VerifyRsrcNew, AResourceThatExistsIsMade) {
  group("g");
  asked_ = handle(cfgtest::kAppClass);
  answerValidation(0);
  Error e = verify(&asked_, "g", 1, ANY, GetParam());
  EXPECT_EQ(cfgtest::code(e), 0) << cfgtest::text(e);
  ASSERT_NE(member_, nullptr);
  auto* made = static_cast<Resource*>(member_);
  resources_.push_back(made);  // taken apart with the rest
  EXPECT_EQ(core_->findRsrcByRH(LISTMGDRSRC, &asked_, false), made);
  EXPECT_EQ(made->getClassInfo(), cls(cfgtest::kAppClass));
  EXPECT_EQ(made->getRGName(), "g");
}

TEST_P(VerifyRsrcNew, AResourceThatIsGoneIsRefusedInEveryMode) {
  group("g");
  asked_ = handle(cfgtest::kAppClass);
  answerValidation(0x10008);  // no such resource
  Error e = verify(&asked_, "g", 1, ANY, GetParam());
  EXPECT_EQ(cfgtest::code(e), 609);
  EXPECT_NE(cfgtest::text(e).find("2621-021"), std::string::npos) << cfgtest::text(e);
  EXPECT_EQ(member_, nullptr);
  EXPECT_EQ(core_->findRsrcByRH(LISTMGDRSRC, &asked_, false), nullptr);
}

// A floating handle of a class whose resources are concurrent: the resource
// made for it is concurrent at once, so that the rules for concurrent
// members hold for a member the daemon meets for the first time.
class VerifyRsrcNewConcurrent : public VerifyRsrcNew {};

TEST_F(VerifyRsrcNewConcurrent, AResourceMadeTakesItsClasssTypeAndTheConcurrentRules) {
  group("g");
  group("col", 1);
  cls(cfgtest::kAppClass)->setType(RSRC_CONCURRENT);
  answerValidation(0);
  struct Case {
    const char* group;
    std::uint32_t policy;
    const char* id;
  };
  for (const Case& c : {Case{"g", ORDERED | SELPOL_FAILBACK, "2621-073"}, Case{"col", ANY, "2621-072"}}) {
    SCOPED_TRACE(c.id);
    asked_ = handle(cfgtest::kAppClass, false);
    Error e = verify(&asked_, c.group, 1, c.policy);
    EXPECT_EQ(cfgtest::code(e), 609);
    EXPECT_NE(cfgtest::text(e).find(c.id), std::string::npos) << cfgtest::text(e);
    if (member_ != nullptr) resources_.push_back(static_cast<Resource*>(member_));
    EXPECT_EQ(core_->findRsrcByRH(LISTMGDRSRC, &asked_, false), nullptr);
  }
  asked_ = handle(cfgtest::kAppClass, false);
  Error e = verify(&asked_, "g");
  EXPECT_EQ(cfgtest::code(e), 0) << cfgtest::text(e);
  ASSERT_NE(member_, nullptr);
  resources_.push_back(static_cast<Resource*>(member_));
  EXPECT_EQ(static_cast<Resource*>(member_)->getType(), RSRC_CONCURRENT);
}

INSTANTIATE_TEST_SUITE_P(Modes, VerifyRsrcNew,
                         ::testing::Values(ObjectCore::VERIFY_NORMAL, ObjectCore::VERIFY_NOWAIT),
                         [](const ::testing::TestParamInfo<ObjectCore::VerifyMode>& i) {
                           return std::string(i.param == ObjectCore::VERIFY_NORMAL ? "Define" : "StartUp");
                         });

}  // namespace

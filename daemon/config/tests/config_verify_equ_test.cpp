// Equivalency definitions: each rule with its message and boundary, the
// modes that record instead of refusing, and the object made.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config_verify_support.h"
#include "morvane/config/ConfigVerifyEqu.h"
#include "morvane/objects/Equivalency.h"
#include "morvane/objects/RG.h"
#include "morvane/objects/Resource.h"

using namespace zenor_config;
using cfgtest::Error;
using cfgtest::HandleArray;

namespace {

// Runs equivalency definitions through verifyEquObj against a few fixture objects and compares the
// error code, and often the message text, with the rule under test. Resources are turned into
// handles, verify() passes them on with defaults that suit a plain new definition, and the objects
// gathered land in found_. That list is emptied at the start of each verify() call, so a test
// reads it before checking anything else. The last test leaves verification out: it hands ready
// objects to createEquObj and looks at the links made on both sides.
class VerifyEqu : public cfgtest::ConfigFixture {
 protected:
  // An empty vector goes on as a null array, which is how a definition without members is
  // expressed. For a change, `existing` and `chg` are set together, and the name may then be null.
  Error verify(const char* name, const char* cls, const std::vector<qn_resource_handle>& members,
               const char* selection = nullptr, std::uint32_t policy = ANY, std::uint32_t minimum = 1,
               ObjectCore::VerifyMode mode = ObjectCore::VERIFY_NORMAL, Equivalency* existing = nullptr,
               bool chg = false) {
    HandleArray array(members);
    found_.clear();
    return Error(verifyEquObj(*core_, name, cls, members.empty() ? nullptr : array.get(), selection, policy,
                              minimum, &found_, existing, chg, mode));
  }
  std::vector<qn_resource_handle> of(const std::vector<Resource*>& rs) {
    std::vector<qn_resource_handle> hs;
    for (Resource* r : rs) hs.push_back(*r->getRsrcHndl());
    return hs;
  }
  ResBasePtrList found_;
};

// The accepted range is 1 to 100 with both ends included; 0 and 101 give 216. The value 100 passes
// with a single member, so the minimum is not held against the number of members.
TEST_F(VerifyEqu, MinimumBounds) {
  Resource* a = resource("a");
  for (auto [minimum, code] : {std::pair<std::uint32_t, int>{0, 216}, {1, 0}, {100, 0}, {101, 216}}) {
    Error e = verify("e", "Quor.Application", of({a}), nullptr, ANY, minimum);
    EXPECT_EQ(cfgtest::code(e), code) << minimum << ": " << cfgtest::text(e);
  }
}

TEST_F(VerifyEqu, RulesOneByOne) {
  Resource* a = resource("a");
  Resource* b = resource("b");
  Resource* ip = resource("ip", 0, nullptr, cfgtest::kIpClass);
  RG* g = group("g");
  Resource* managed = resource("managed", 0, g);
  equivalency("taken", "Quor.Application", {});
  // Of the same class as an ordinary application, so that the 218 below comes from the handle
  // being floating and not from a class rule.
  const qn_resource_handle floating = handle(cfgtest::kAppClass, false);
  char floatingText[CU_RSRC_HNDL_STR_LEN];
  // The refusal quotes the handle rather than a name, so the expected words are built from its
  // text form at run time.
  cu_rsrc_hndl_to_str_1(&floating, floatingText, sizeof floatingText);
  const std::string n129(129, 'q');

  struct Case {
    const char* label;
    Error e;
    int code;
    std::string words;
  };
  // Each push_back runs its check at once, against objects that were all made above. The results
  // are compared in one loop afterwards, where a failed expectation names its label and the
  // remaining cases are still looked at.
  std::vector<Case> cases;
  cases.push_back({"accepted", verify("e", "Quor.Application", of({a, b})), 0, ""});
  cases.push_back(
      {"name taken", verify("taken", "Quor.Application", of({a})), 200, "\"taken\" already defined"});
  cases.push_back({"name 129", verify(n129.c_str(), "Quor.Application", of({a})), 219, "2621-077"});
  // A member list and a selection string exclude each other, even when either would do by itself.
  cases.push_back({"both ways", verify("e", "Quor.Application", of({a}), "Name like 'x%'"), 201, "2621-201"});
  // With no class given the members must agree among themselves, hence 207. The next case names a
  // class, and the member is held against that one instead, hence 205.
  cases.push_back({"two classes", verify("e", nullptr, of({a, ip})), 207, "(31 and 30)"});
  cases.push_back({"class differs", verify("e", "Quor.ServiceIP", of({a})), 205, "2621-205"});
  cases.push_back({"floating", verify("fl", "Quor.Application", {floating}), 218,
                   std::string("\"") + floatingText + "\" can not be a member of Equivalency \"fl\""});
  cases.push_back({"duplicate", verify("e", "Quor.Application", of({a, b, a})), 206, "duplicated"});
  // Membership in a group is what refuses this one. The same member passes in the next case, where
  // the policy includes SELPOL_UNCONTROLLABLE.
  cases.push_back({"managed", verify("e", "Quor.Application", of({managed})), 212, "\"managed\""});
  cases.push_back({"managed uncontrollable",
                   verify("e", "Quor.Application", of({managed}), nullptr, ORDERED | SELPOL_UNCONTROLLABLE),
                   0, ""});
  cases.push_back({"unknown class", verify("e", "Quor.Nothing", of({a})), 209, "\"Quor.Nothing\""});
  cases.push_back({"class not for members", verify("e", "Quor.ResourceGroup", of({a})), 210,
                   "\"Quor.ResourceGroup\" is invalid"});
  // The same selection string is refused here for its ORDERED policy, and in the next case, under
  // ANY, for the missing class.
  cases.push_back(
      {"selection ordered", verify("e", "Quor.Application", {}, "Name like 'x%'", ORDERED), 215, "2621-215"});
  cases.push_back({"selection without class", verify("e", nullptr, {}, "Name like 'x%'"), 208, "2621-208"});
  cases.push_back({"nothing", verify("e", "Quor.Application", {}), 217, "no member"});
  for (const Case& c : cases) {
    EXPECT_EQ(cfgtest::code(c.e), c.code) << c.label << ": " << cfgtest::text(c.e);
    EXPECT_NE(cfgtest::text(c.e).find(c.words), std::string::npos) << c.label << ": " << cfgtest::text(c.e);
  }
}

TEST_F(VerifyEqu, MembersFoundAndTheUncontrollableManagedOne) {
  Resource* a = resource("a");
  RG* g = group("g");
  Resource* managed = resource("managed", 0, g);
  EXPECT_EQ(cfgtest::code(
                verify("e", "Quor.Application", of({a, managed}), nullptr, ORDERED | SELPOL_UNCONTROLLABLE)),
            0);
  // The comparison is by position, so the gathered objects must also come in the order of the
  // handles given.
  EXPECT_EQ(std::vector<ResBase*>(found_.begin(), found_.end()), (std::vector<ResBase*>{a, managed}));
}

// A member that cannot be registered refuses the definition; the objects
// gathered before are the caller's all the same, to release.
TEST_F(VerifyEqu, ARefusedMemberStillHandsTheGatheredObjectsToTheCaller) {
  Resource* a = resource("a");
  // Carries the application class but belongs to no object made here, so looking it up fails with
  // 203.
  const qn_resource_handle unknown = handle(cfgtest::kAppClass);
  Error e = verify("e", "Quor.Application", {*a->getRsrcHndl(), unknown});
  EXPECT_EQ(cfgtest::code(e), 203) << cfgtest::text(e);
  EXPECT_EQ(std::vector<ResBase*>(found_.begin(), found_.end()), (std::vector<ResBase*>{a}));
}

TEST_F(VerifyEqu, ChangesKeepTheClassAndMayLeaveTheMembers) {
  Resource* a = resource("a");
  Resource* ip = resource("ip", 0, nullptr, cfgtest::kIpClass);
  // Its class, Quor.Application, is what the three changes below are measured against. They pass a
  // null name, as a change need not give one.
  Equivalency* eq = equivalency("eq", "Quor.Application", {a});
  // No members on a change: nothing to say.
  EXPECT_EQ(cfgtest::code(verify(nullptr, nullptr, {}, nullptr, ANY, 1, ObjectCore::VERIFY_INIT, eq, true)),
            0);
  // Another class, even with a whole new member list.
  EXPECT_EQ(cfgtest::code(verify(nullptr, "Quor.ServiceIP", of({ip}), nullptr, ANY, 1,
                                 ObjectCore::VERIFY_INIT, eq, true)),
            211);
  // The class it has is the reference for new members.
  EXPECT_EQ(
      cfgtest::code(verify(nullptr, nullptr, of({ip}), nullptr, ANY, 1, ObjectCore::VERIFY_INIT, eq, true)),
      205);
}

TEST_F(VerifyEqu, StartUpKeepsTheLastErrorAndGoesOn) {
  Resource* a = resource("a");
  Resource* b = resource("b");
  const qn_resource_handle floating = handle(cfgtest::kAppClass, false);
  // Minimum, then a floating member, then a duplicate: the last one; the
  // usable members are gathered all the same.
  Error e =
      verify("e", "Quor.Application", {*a->getRsrcHndl(), floating, *b->getRsrcHndl(), *b->getRsrcHndl()},
             nullptr, ANY, 0, ObjectCore::VERIFY_INIT);
  EXPECT_EQ(cfgtest::code(e), 206);
  // Four handles give three objects: a refusal in the middle neither ends the walk nor empties
  // what was gathered before it.
  EXPECT_EQ(found_.size(), 3u);
}

TEST_F(VerifyEqu, CreatedWithItsMembers) {
  Resource* a = resource("a");
  Resource* b = resource("b");
  ResBasePtrList members{a, b};
  Equivalency* plain = nullptr;
  Equivalency* broken = nullptr;
  qn_resource_handle h1 = handle(cfgtest::kEquClass);
  qn_resource_handle h2 = handle(cfgtest::kEquClass);
  Error e(createEquObj(*core_, &h1, "plain", "Quor.Application", nullptr, ANY, 2, &members, plain, false));
  ASSERT_EQ(cfgtest::code(e), 0);
  equivalencies_.push_back(plain);
  // Same class, policy, minimum and members as `plain`; apart from handle and name only the last
  // argument differs, so the differences checked below come from that flag.
  e.reset(createEquObj(*core_, &h2, "broken", "Quor.Application", nullptr, ANY, 2, &members, broken, true));
  ASSERT_EQ(cfgtest::code(e), 0);
  equivalencies_.push_back(broken);
  EXPECT_EQ(core_->findRsrcByName(LISTEQU, "plain", nullptr), plain);
  EXPECT_EQ(plain->getMbrClass(), "Quor.Application");
  EXPECT_EQ(plain->getSize(MBRS, false), 2u);
  EXPECT_EQ(plain->getMemberCnt(), 2);
  // Each of the two equivalencies has entered itself with the member, including the one created in
  // error.
  EXPECT_EQ(a->getSize(EQUIVS, false), 2u);
  EXPECT_TRUE(broken->getInError());
  // Compared with `plain` instead of a fixed number, because only the one extra count for being in
  // error matters.
  EXPECT_EQ(broken->getInvalidCt(), plain->getInvalidCt() + 1);
}

}  // namespace

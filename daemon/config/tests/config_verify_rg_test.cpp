// Resource-group definitions: each rule at its boundary, the modes that
// record instead of refusing, the collocation of a changed group's members,
// the group's object, and the nesting measures.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "config_verify_support.h"
#include "morvane/config/ConfigVerifyRG.h"
#include "morvane/objects/Equivalency.h"
#include "morvane/objects/Node.h"
#include "morvane/objects/RG.h"
#include "morvane/objects/Resource.h"
#include "qn_test/case_print.h"

using namespace zenor_config;
using cfgtest::caught;
using cfgtest::Error;

namespace {

// Exercises the rules for defining and changing resource groups, and the creation of the group
// object. verify() runs verifyRGObj inside caught(), so a thrown refusal and a returned one reach
// the test in the same form, and the allowed node it settles on stays in allowed_. That member is
// not reset between calls, so tests with several calls check it straight after the one they mean.
// The boundary rules come from a parameter table; names, start-up mode, allowed nodes, collocation
// and nesting have tests of their own.
class VerifyRG : public cfgtest::ConfigFixture {
 protected:
  Error verify(const char* name, std::uint32_t location, std::uint32_t priority, std::uint32_t state,
               ObjectCore::VerifyMode mode = ObjectCore::VERIFY_NORMAL,
               const qn_resource_handle* an = nullptr, RG* existing = nullptr, bool chg = false) {
    return caught([&] {
      return verifyRGObj(*core_, an, name, location, priority, state, allowed_, existing, chg, mode);
    });
  }
  ResBase* allowed_ = nullptr;
};

// One new definition in normal mode. The name is given by its length alone, since only the limit
// matters, and null words mean that the text is not compared.
struct RGCase {
  const char* label;
  std::size_t nameBytes;
  std::uint32_t location;
  std::uint32_t priority;
  std::uint32_t state;
  int code;           // 0: accepted
  const char* words;  // part of the message text
};

// Shows the fields by name when a case fails; GoogleTest would otherwise print the bytes of the
// struct.
void PrintTo(const RGCase& c, std::ostream* os) {
  qn_test::printFields(os, "label", c.label, "nameBytes", c.nameBytes, "location", c.location, "priority",
                       c.priority, "state", c.state, "code", c.code, "words", c.words);
}

class VerifyRGBounds : public VerifyRG, public ::testing::WithParamInterface<RGCase> {};

TEST_P(VerifyRGBounds, EachRuleAtItsBoundary) {
  const RGCase& c = GetParam();
  const std::string name(c.nameBytes, 'g');
  Error e = verify(name.c_str(), c.location, c.priority, c.state);
  EXPECT_EQ(cfgtest::code(e), c.code) << cfgtest::text(e);
  if (c.words != nullptr) {
    EXPECT_NE(cfgtest::text(e).find(c.words), std::string::npos) << cfgtest::text(e);
  }
  // A warning (or nothing) still resolves the allowed node.
  if (c.code == 0 || c.code == kNameTooLongCode) {
    EXPECT_EQ(allowed_, core_->getDefaultEqu());
  }
}

// Limits are tried in pairs: priority 200 passes and 201 gives 54, a name of 128 bytes passes and
// 129 gives the warning 219. The other fields hold accepted values, so one rule is at work in a
// row, except in the last, where the 54 must win over the warning. Labels become test names and
// must be unique.
INSTANTIATE_TEST_SUITE_P(
    Table, VerifyRGBounds,
    ::testing::Values(
        RGCase{"Priority200", 8, 0, 200, 1, 0, nullptr}, RGCase{"Priority201", 8, 0, 201, 1, 54, "2621-054"},
        RGCase{"Name128", 128, 0, 0, 1, 0, nullptr}, RGCase{"Name129", 129, 0, 0, 1, 219, "2621-077"},
        RGCase{"Location1", 8, 1, 0, 1, 0, nullptr}, RGCase{"Location16", 8, 16, 0, 1, 0, nullptr},
        RGCase{"Location32", 8, 32, 0, 1, 0, nullptr},
        RGCase{"Location2", 8, 2, 0, 1, 56, "MemberLocation: 2."},
        RGCase{"NominalState2", 8, 0, 0, 2, 57, "NominalState: 2."},
        RGCase{"NewGroupOnline", 8, 0, 0, 0, 65, "cannot be brought online"},
        // A long name is only a warning: a later refusal replaces it.
        RGCase{"LongNameAndPriority", 129, 0, 201, 1, 54, nullptr}),
    [](const ::testing::TestParamInfo<RGCase>& i) { return std::string(i.param.label); });

TEST_F(VerifyRG, ATakenNameThrowsOnDefineAndIsOnlyRecordedAtStartUp) {
  group("web");
  Error e = verify("web", 0, 0, 1);
  EXPECT_EQ(cfgtest::code(e), 50);
  EXPECT_NE(cfgtest::text(e).find("\"web\" already defined"), std::string::npos);
  EXPECT_EQ(allowed_, nullptr);  // thrown before the allowed node

  // The same taken name at start-up gives the same code, but the check goes on and the allowed
  // node is settled.
  e = verify("web", 0, 0, 1, ObjectCore::VERIFY_INIT);
  EXPECT_EQ(cfgtest::code(e), 50);
  EXPECT_EQ(allowed_, core_->getDefaultEqu());
}

TEST_F(VerifyRG, StartUpRecordsTheLastRefusalAndGoesOn) {
  // Online and new: nothing recorded at start-up.
  EXPECT_EQ(cfgtest::code(verify("a", 0, 0, 0, ObjectCore::VERIFY_INIT)), 0);
  // Priority, then location: the later one is what comes back.
  EXPECT_EQ(cfgtest::code(verify("b", 2, 201, 1, ObjectCore::VERIFY_INIT)), 56);
  EXPECT_EQ(allowed_, core_->getDefaultEqu());
  // The define throws at the first.
  EXPECT_EQ(cfgtest::code(verify("b", 2, 201, 1)), 54);
}

TEST_F(VerifyRG, AnExistingGroupMayBeOnline) {
  RG* g = group("g");
  // State 0 is what gives a new group 65; with an existing group and the change flag it passes.
  EXPECT_EQ(cfgtest::code(verify(nullptr, 0, 0, 0, ObjectCore::VERIFY_NORMAL, nullptr, g, true)), 0);
}

TEST_F(VerifyRG, AllowedNodes) {
  Node* n1 = node("n1", 1);
  Equivalency* peers = equivalency("peers", "Quor.PeerNode", {n1});
  Resource* app = resource("app");
  Equivalency* apps = equivalency("apps", "Quor.Application", {app});
  qn_resource_handle zero = {};
  qn_resource_handle missingEqu = handle(cfgtest::kEquClass);
  qn_resource_handle wrongClass = handle(cfgtest::kAppClass);

  // A handle with every field zero counts as none given, so the default equivalency is used.
  EXPECT_EQ(cfgtest::code(verify("g", 0, 0, 1, ObjectCore::VERIFY_NORMAL, &zero)), 0);
  EXPECT_EQ(allowed_, core_->getDefaultEqu());
  EXPECT_EQ(cfgtest::code(verify("g", 0, 0, 1, ObjectCore::VERIFY_NORMAL, peers->getRsrcHndl())), 0);
  EXPECT_EQ(allowed_, peers);
  EXPECT_EQ(cfgtest::code(verify("g", 0, 0, 1, ObjectCore::VERIFY_NORMAL, n1->getRsrcHndl())), 0);
  EXPECT_EQ(allowed_, n1);

  Error e = verify("g", 0, 0, 1, ObjectCore::VERIFY_NORMAL, apps->getRsrcHndl());
  EXPECT_EQ(cfgtest::code(e), 51);
  EXPECT_NE(cfgtest::text(e).find("Quor.PeerNode"), std::string::npos);
  // allowed_ still held n1 from the accepted call, so the refused check itself has set it to null.
  EXPECT_EQ(allowed_, nullptr);
  EXPECT_EQ(cfgtest::code(verify("g", 0, 0, 1, ObjectCore::VERIFY_NORMAL, &wrongClass)), 51);
  EXPECT_EQ(cfgtest::code(verify("g", 0, 0, 1, ObjectCore::VERIFY_NORMAL, &missingEqu)), 51);
  EXPECT_EQ(allowed_, nullptr);
  // At start-up an allowed node that names nothing becomes the default.
  EXPECT_EQ(cfgtest::code(verify("g", 0, 0, 1, ObjectCore::VERIFY_INIT, &missingEqu)), 0);
  EXPECT_EQ(allowed_, core_->getDefaultEqu());
  // One of members of another class is still refused, and still the default.
  EXPECT_EQ(cfgtest::code(verify("g", 0, 0, 1, ObjectCore::VERIFY_INIT, apps->getRsrcHndl())), 51);
  EXPECT_EQ(allowed_, core_->getDefaultEqu());
}

TEST_F(VerifyRG, BecomingCollocatedChecksTheMembersInOrder) {
  RG* outer = group("outer");
  Resource* plain = resource("plain", 0, outer);
  (void)plain;
  // Asks for member location 1 on an existing group. Only the code is returned, so the case below
  // that needs the message makes the call itself.
  auto change = [&](RG* g) {
    return cfgtest::code(verify(nullptr, 1, 0, 1, ObjectCore::VERIFY_NORMAL, nullptr, g, true));
  };
  EXPECT_EQ(change(outer), 0);
  // A nested group that is not collocated itself is enough to refuse the outer one, which passed a
  // moment ago with a plain resource alone.
  RG* loose = group("loose", 0, 0, outer);
  EXPECT_EQ(change(outer), 52);
  // A new definition runs no member checks.
  EXPECT_EQ(cfgtest::code(verify("fresh", 1, 0, 1)), 0);

  RG* other = group("other");
  // Here the obstacle is a concurrent member. It shares code 52 with the nested group, so the
  // message number is checked as well.
  resource("conc", 2, other);
  Error e = caught([&] {
    return verifyRGObj(*core_, nullptr, nullptr, 1, 0, 1, allowed_, other, true, ObjectCore::VERIFY_NORMAL);
  });
  EXPECT_EQ(cfgtest::code(e), 52);
  EXPECT_NE(cfgtest::text(e).find("2621-072"), std::string::npos);

  RG* third = group("third");
  Resource* src = resource("src", 0, third);
  // Belongs to no group, so an ANTICOLLOCATE from a member is refused even when its target lies
  // outside the group.
  Resource* far = resource("far");
  relate(src, {far}, ANTICOLLOCATE);
  EXPECT_EQ(change(third), 53);
  (void)loose;
}

TEST_F(VerifyRG, CreatedInErrorIsInvalidOnceMore) {
  RG* plain = nullptr;
  RG* broken = nullptr;
  qn_resource_handle h1 = handle(cfgtest::kRGClass);
  qn_resource_handle h2 = handle(cfgtest::kRGClass);
  Equivalency* def = core_->getDefaultEqu();
  EXPECT_EQ(createRGObj(&h1, "plain", 0, 5, TARN_OPSTATE_OFFLINE, def, plain, false), nullptr);
  // Differs from `plain` in handle, name and the last flag only, so the extra invalid count below
  // is due to that flag.
  EXPECT_EQ(createRGObj(&h2, "broken", 0, 5, TARN_OPSTATE_OFFLINE, def, broken, true), nullptr);
  groups_.push_back(plain);
  groups_.push_back(broken);
  EXPECT_EQ(core_->findRsrcByName(LISTRG, "plain", nullptr), plain);
  EXPECT_FALSE(plain->getInError());
  EXPECT_TRUE(broken->getInError());
  EXPECT_EQ(broken->getInvalidCt(), plain->getInvalidCt() + 1);
  EXPECT_EQ(plain->getPriority(), 5u);
  // This call hands out a list that the test owns and deletes further down.
  ResBasePtrList* users = def->getPtr(RG_ALLOWEDNODES, false, false);
  ASSERT_NE(users, nullptr);
  EXPECT_EQ(std::count(users->begin(), users->end(), plain), 1);
  delete users;
  // Creating the groups entered both of them with the default equivalency; the links are taken out
  // again so that it does not keep them after the test.
  def->chgResinList(CHG_REMOVE, RG_ALLOWEDNODES, plain, false, true);
  def->chgResinList(CHG_REMOVE, RG_ALLOWEDNODES, broken, false, true);
}

TEST_F(VerifyRG, NestingLevelsAndPriorities) {
  RG* top = group("top", 0, 5);
  Resource* leaf = resource("leaf", 0, top);
  EXPECT_EQ(levelUp(nullptr), 0u);
  EXPECT_EQ(levelUp(top), 1u);
  // The levels down to and including the group, 1 for `top`, plus those of what would be put
  // inside, 1 for a resource.
  EXPECT_EQ(nestLevel(top, leaf), 2u);
  RG* mid = group("mid", 0, 10, top);
  RG* low = group("low", 0, 3, mid);
  EXPECT_EQ(levelUp(low), 3u);
  // The deepest branch counts: top, mid, low gives 3, while the branch with the leaf is shorter.
  EXPECT_EQ(levelDown(top), 3u);
  EXPECT_EQ(levelDown(low), 1u);
  // levelUp(top) is 1 and levelDown(mid) is 2, as mid brings `low` along.
  EXPECT_EQ(nestLevel(top, mid), 3u);
  // A priority equal to the group's own is still accepted; one above it is not.
  EXPECT_TRUE(priorityOk(5, top));
  EXPECT_FALSE(priorityOk(6, top));
  // From `low` outwards: 3, 10, 5.
  EXPECT_TRUE(priorityOk(3, low));
  // 4 would fit under 10 and 5, but not under the 3 of `low` itself.
  EXPECT_FALSE(priorityOk(4, low));
}

}  // namespace

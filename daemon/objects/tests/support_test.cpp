// Support entries: a resource whose class needs a supporter of a class
// through a relationship kind is invalid while it has none.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "morvane/classes/ClassDirectory.h"
#include "morvane/classes/ClassInfo.h"
#include "morvane/objects/ManagedRelationship.h"
#include "morvane/objects/Resource.h"
#include "qn_test/case_name.h"
#include "qn_test/case_print.h"

namespace {

constexpr std::uint16_t kNeeded = 11;
constexpr std::uint16_t kOther = 12;

// The directory owns its classes through unique_ptr, so the pointers that add returns stay valid
// while the map grows. Adding a name a second time would destroy the earlier object and leave such
// a pointer dangling.
class MapDirectory : public ClassDirectory {
 public:
  ClassInfo* findClassByName(const char* name) override {
    auto it = name != nullptr ? classes.find(name) : classes.end();
    return it != classes.end() ? it->second.get() : nullptr;
  }
  ClassInfo* add(std::uint16_t id, const char* name) {
    return (classes[name] = std::make_unique<ClassInfo>(id, 0, name)).get();
  }
  std::map<std::string, std::unique_ptr<ClassInfo>> classes;
};

// A resource of class `id` whose handle carries that class.
struct Target {
  // The class information and the class id in the handle are given separately, so a case can build
  // a target whose handle names the needed class while its class information is null.
  Target(ClassInfo* cls, std::uint32_t type, std::uint16_t id) : r(type) {
    qn_resource_handle h;
    cu_mk_resource_handle_1(id, 1, type == RSRC_FIXED, 7, id, &h);
    r.setRsrcHndl(&h);
    r.setClassInfo(cls);
  }
  Resource r;
};

class Support : public ::testing::Test {
 protected:
  void SetUp() override {
    needed = dir.add(kNeeded, "Quor.Needed");
    other = dir.add(kOther, "Quor.Other");
    needy = dir.add(13, "Quor.Needy");
    setClassDirectory(&dir);
    // Quor.Needy needs a DependsOn supporter of class Quor.Needed.
    auto* sd = static_cast<qn_structured_data*>(
        std::malloc(sizeof(qn_structured_data) + 2 * sizeof(qn_sd_element_t)));
    sd->element_count = 2;
    sd->elements[0].data_type = QN_CHAR_PTR;
    sd->elements[0].value.str = const_cast<char*>("Quor.Needed");
    sd->elements[1].data_type = QN_UINT32;
    sd->elements[1].value.u32 = DEPENDSON;
    auto* a = static_cast<qn_array_t*>(std::malloc(sizeof(qn_array_t) + sizeof(qn_value_t)));
    a->element_count = 1;
    a->elements[0].sd = sd;
    qn_value_t v;
    v.array = a;
    needy->setSupportCls(&v);
    // Only the two containers are freed, as the class name is a string literal. This happens
    // before res gets its class, so the support entry must come from what needy stored and not
    // from these blocks.
    std::free(a);
    std::free(sd);
    res.setpClsInfo(needy);
  }
  // The global directory pointer is cleared because dir dies with the fixture.
  void TearDown() override { setClassDirectory(nullptr); }
  std::uint32_t count() { return res.getSupport().at(0).count; }

  // The order matters: dir is declared before res and so destroyed after it, which keeps the class
  // information alive as long as the resource that points to it.
  MapDirectory dir;
  ClassInfo* needed = nullptr;
  ClassInfo* other = nullptr;
  ClassInfo* needy = nullptr;
  Resource res{RSRC_FLOATING};
  ManagedRelationship dependsOn{DEPENDSON, NOCONDITION};
};

TEST_F(Support, LosingAndRegainingTheSupporterMovesValidityByOneUnitEachWay) {
  Target t(needed, RSRC_FLOATING, kNeeded);
  const int start = res.getInvalidCt();
  ASSERT_EQ(res.getSupport().size(), 1u);
  EXPECT_EQ(count(), 0u);

  // Gaining the first supporter takes the count from 0 to 1 but leaves the invalid count at its
  // starting value. Only the later loss adds a unit, and regaining a supporter takes that unit
  // away again.
  res.changeTarget(&dependsOn, &t.r, true);
  EXPECT_EQ(count(), 1u);
  EXPECT_TRUE(res.isSupported());
  EXPECT_EQ(res.getInvalidCt(), start);

  res.changeTarget(&dependsOn, &t.r, false);
  EXPECT_FALSE(res.isSupported());
  EXPECT_EQ(res.getInvalidCt(), start + 1);
  // A second removal neither takes the count below 0 nor counts again.
  res.changeTarget(&dependsOn, &t.r, false);
  EXPECT_EQ(count(), 0u);
  EXPECT_EQ(res.getInvalidCt(), start + 1);

  res.changeTarget(&dependsOn, &t.r, true);
  EXPECT_TRUE(res.isSupported());
  EXPECT_EQ(res.getInvalidCt(), start);
}

struct Case {
  const char* what;
  std::uint32_t type;
  std::uint16_t classId;
  bool withClassInfo;
  Relationship kind;
};

void PrintTo(const Case& c, std::ostream* os) {
  qn_test::printFields(os, "what", c.what, "type", c.type, "classId", c.classId, "withClassInfo",
                       c.withClassInfo, "kind", c.kind);
}

class NotCounted : public Support, public ::testing::WithParamInterface<Case> {};

TEST_P(NotCounted, TargetLeavesTheEntryAtZero) {
  const Case& c = GetParam();
  // Only the two known class ids are told apart here: any id other than kNeeded gets the class
  // information of Quor.Other.
  Target t(c.withClassInfo ? (c.classId == kNeeded ? needed : other) : nullptr, c.type, c.classId);
  ManagedRelationship rel{c.kind, NOCONDITION};
  res.changeTarget(&rel, &t.r, true);
  EXPECT_EQ(count(), 0u) << c.what;
}

// Each row spoils one condition of a target that would otherwise count. The last row uses a
// concurrent resource of the needed class, which does count through DEPENDSON, so the relationship
// kind alone keeps it out.
INSTANTIATE_TEST_SUITE_P(
    Cases, NotCounted,
    ::testing::Values(Case{"fixed without members", RSRC_FIXED, kNeeded, true, DEPENDSON},
                      Case{"other class", RSRC_FLOATING, kOther, true, DEPENDSON},
                      Case{"no class information", RSRC_FLOATING, kNeeded, false, DEPENDSON},
                      Case{"other relationship kind", RSRC_CONCURRENT, kNeeded, true, COLLOCATE}),
    qn_test::nameBy(&Case::what));

TEST_F(Support, WholeRelationshipCountsOnlyItsQualifyingMembers) {
  Target good(needed, RSRC_CONCURRENT, kNeeded), fixedNoMembers(needed, RSRC_FIXED, kNeeded),
      wrong(other, RSRC_FLOATING, kOther), fixedWithMember(needed, RSRC_FIXED, kNeeded);
  Resource inner;
  // The member is what makes this fixed resource count. Its twin, fixedNoMembers, differs from it
  // only in having none.
  fixedWithMember.r.chgResinList(CHG_ADD, MBRS, &inner, false, false);
  for (Target* t : {&good, &fixedNoMembers, &wrong, &fixedWithMember})
    dependsOn.chgResinList(CHG_ADD, MBRS, &t->r, false, false);
  // All four targets are judged in one call. good and fixedWithMember count, which gives 2;
  // fixedNoMembers and wrong do not. The call with false must take off the same two, or the count
  // would not return to 0.
  res.validRelationship(&dependsOn, true);
  EXPECT_EQ(count(), 2u);
  res.validRelationship(&dependsOn, false);
  EXPECT_EQ(count(), 0u);
  EXPECT_FALSE(res.isSupported());
  // The lists are emptied by hand because they would outlive what they point to: dependsOn belongs
  // to the fixture and outlasts the targets, and inner is destroyed before fixedWithMember.
  dependsOn.setPtr(MBRS, nullptr, false, false);
  fixedWithMember.r.setPtr(MBRS, nullptr, false, false);
}

TEST_F(Support, ResourceWithoutEntriesIsNeverChanged) {
  Resource plain(RSRC_FLOATING);
  Target t(needed, RSRC_FLOATING, kNeeded);
  const int start = plain.getInvalidCt();
  // This resource gets no class with support needs, so it has no entry to count in. Even the
  // surplus removal must leave the invalid count alone, and having no needs counts as supported.
  plain.changeTarget(&dependsOn, &t.r, true);
  plain.changeTarget(&dependsOn, &t.r, false);
  plain.changeTarget(&dependsOn, &t.r, false);
  EXPECT_TRUE(plain.getSupport().empty());
  EXPECT_TRUE(plain.isSupported());
  EXPECT_EQ(plain.getInvalidCt(), start);
}

}  // namespace

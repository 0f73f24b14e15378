// The list kinds no other test takes up: the nodes a move starts from, the
// members removed from an equivalency and a group's excluded nodes are kept
// only by the kind of object that owns them, change one entry at a time,
// are not counted by getSize (which counts the shared kinds) and leave no
// empty list; the kinds and verbs without a trace text answer the
// unknown text; a replace changes no list.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "morvane/objects/Equivalency.h"
#include "morvane/objects/Node.h"
#include "morvane/objects/RG.h"
#include "morvane/objects/Resource.h"
#include "qn_test/case_print.h"

namespace {

enum class Owner { kResource, kGroup, kEquivalency, kNode };

struct KindCase {
  const char* name;
  ObjChg_t kind;
  Owner owner;
  bool kept;
};

std::unique_ptr<ResBase> make(Owner o) {
  switch (o) {
    case Owner::kResource: {
      auto r = std::make_unique<Resource>();
      r->setMgdRes(true);  // managed: stays when unlinked
      return r;
    }
    case Owner::kGroup:
      return std::make_unique<RG>();
    case Owner::kEquivalency:
      return std::make_unique<Equivalency>();
    case Owner::kNode:
      return std::make_unique<Node>(7, 77);
  }
  return nullptr;
}

void PrintTo(const KindCase& c, std::ostream* os) {
  qn_test::printFields(os, "name", c.name, "kind", static_cast<int>(c.kind), "kept", c.kept);
}

class ListKinds : public ::testing::TestWithParam<KindCase> {};

TEST_P(ListKinds, OnlyTheOwningKindKeepsTheListOneEntryAtATimeAndNoEmptyListStays) {
  const KindCase& c = GetParam();
  std::unique_ptr<ResBase> holder = make(c.owner);
  Node entry(3, 33);
  EXPECT_EQ(holder->chgResinList(CHG_ADD, c.kind, &entry, false, true), c.kept ? 1 : 0);
  EXPECT_EQ(holder->chgResinList(CHG_ADD, c.kind, &entry, false, true), 0);  // there already, or not kept
  // The size counts the shared kinds only; these are seen through a copy.
  EXPECT_EQ(holder->getSize(c.kind, false), 0u);
  if (ResBasePtrList* copy = holder->getPtr(c.kind, false, false)) {
    EXPECT_TRUE(c.kept);
    EXPECT_EQ(copy->size(), 1u);
    EXPECT_EQ(copy->front(), &entry);
    delete copy;
  } else {
    EXPECT_FALSE(c.kept);
  }
  EXPECT_EQ(holder->chgResinList(CHG_REMOVE, c.kind, &entry, false, true), c.kept ? 1 : 0);
  EXPECT_EQ(holder->getPtr(c.kind, false, true), nullptr);
  EXPECT_EQ(holder->getPtr(c.kind, false, false), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ListKinds,
    ::testing::Values(KindCase{"MoveFromNodesOnAResource", MOVEFROMNODES, Owner::kResource, true},
                      KindCase{"MoveFromNodesOnAGroup", MOVEFROMNODES, Owner::kGroup, false},
                      KindCase{"MoveFromNodesOnANode", MOVEFROMNODES, Owner::kNode, false},
                      KindCase{"RemovedMembersOnAnEquivalency", EQV_RMVDMBRS, Owner::kEquivalency, true},
                      KindCase{"RemovedMembersOnAResource", EQV_RMVDMBRS, Owner::kResource, false},
                      KindCase{"RemovedMembersOnAGroup", EQV_RMVDMBRS, Owner::kGroup, false},
                      KindCase{"ExcludedNodesOfAGroup", MBR_EXCLUDEDNODES, Owner::kGroup, true},
                      KindCase{"ExcludedNodesOnAResource", MBR_EXCLUDEDNODES, Owner::kResource, false},
                      KindCase{"ExcludedNodesOnANode", MBR_EXCLUDEDNODES, Owner::kNode, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ListNames, KindsAndVerbsWithoutATraceTextAnswerTheUnknownText) {
  for (ObjChg_t k : {MOVEFROMNODES, MBR_EXCLUDEDNODES, EQV_RMVDMBRS, CHG_MAX})
    EXPECT_STREQ(getListName(k), "Unknown ObjChg_t") << static_cast<int>(k);
  for (chgd_t v : {CHG_SUBSEVENTBIT, CHG_CLEANUPLIST, CHG_SUBMITREQUEST, CHG_SUBMITMBRREQUEST})
    EXPECT_STREQ(getChgName(v), "Unknown chgd_t") << static_cast<int>(v);
  EXPECT_STREQ(getChgName(CHG_REPLACE), "Replace");
}

TEST(ListVerbs, AReplaceAndTheRegistryUpdateKindsChangeNoList) {
  Equivalency equ;
  Resource member;
  member.setMgdRes(true);
  for (chgd_t v : {CHG_REPLACE, CHG_SUBSEVENTBIT, CHG_CLEANUPLIST, CHG_SUBMITREQUEST, CHG_SUBMITMBRREQUEST}) {
    EXPECT_EQ(equ.chgResinList(v, MBRS, &member, false, true), 0) << static_cast<int>(v);
    EXPECT_EQ(equ.getSize(MBRS, false), 0u) << static_cast<int>(v);
  }
}

}  // namespace

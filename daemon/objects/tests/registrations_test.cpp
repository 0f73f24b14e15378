// Registration slots and member copies. The Tarn client's headers are kept
// apart from the work machinery's (their constants clash).
#include <gtest/gtest.h>

#include "morvane/objects/RG.h"
#include "morvane/objects/Resource.h"
#include "tarn/QUIVCallbacks.h"

namespace {

// The destructor raises an outside counter, so a test can tell that a registration's callback was
// deleted without touching the dead object.
class CountingCallback : public QUIVEventCallbackV1 {
 public:
  explicit CountingCallback(int* deleted) : deleted_(deleted) {}
  ~CountingCallback() override { ++*deleted_; }
  void handleCallback(QUIVResponseBaseV1*) override {}

 private:
  int* deleted_;
};

TEST(Registrations, TheLastDroppedCallbackLeavesNoneAndBadSlotsChangeNothing) {
  int deleted = 0;
  Resource res;
  ResBase::setRegEvntID(&res, OPSTATE_EVENT, 5, true, new CountingCallback(&deleted));
  ResBase::setRegEvntID(&res, HEALTHSTATE_EVENT, 6, false, new CountingCallback(&deleted));
  ResBase::setRegEvntID(nullptr, OPSTATE_EVENT, 7, true, nullptr);  // null object: nothing
  // Slot number 6 is refused here; the callback registered under OPSTATE_EVENT stays in place and
  // undeleted.
  EXPECT_FALSE(res.noRegEvntLeft(6, true, 0));
  EXPECT_NE(res.getRegCallback(OPSTATE_EVENT), nullptr);
  // False because the HEALTHSTATE_EVENT registration is still there; dropping that one as well
  // gives true.
  EXPECT_FALSE(res.noRegEvntLeft(OPSTATE_EVENT, true, 5));
  EXPECT_EQ(res.getRegCallback(OPSTATE_EVENT), nullptr);
  EXPECT_TRUE(res.noRegEvntLeft(HEALTHSTATE_EVENT, false, 6));
  // Read while res is still alive, so both deletions come from the two drops and not from its
  // destructor.
  EXPECT_EQ(deleted, 2);
}

TEST(Members, AGroupShowsNestedGroupsAndLeavesOutResourcesInError) {
  RG group, nested;
  Resource broken, companion, plain;
  EXPECT_EQ(group.getMembers(false), nullptr);
  broken.setInError(true);
  companion.setRsrcToRG(&nested);
  for (Resource* r : {&broken, &companion, &plain}) {
    r->setMgdRes(true);
    group.chgResinList(CHG_ADD, MBRS, r, false, false);
  }
  // Of the three resources, broken is in error and is skipped, companion is shown as &nested, and
  // plain as itself. The caller deletes the returned list.
  ResBasePtrList* members = group.getMembers(false);
  ASSERT_NE(members, nullptr);
  EXPECT_EQ(*members, (ResBasePtrList{&nested, &plain}));
  delete members;
  group.setPtr(MBRS, new ResBasePtrList{&broken}, false, false);
  members = group.getMembers(false);
  ASSERT_NE(members, nullptr);  // empty, not none
  EXPECT_TRUE(members->empty());
  delete members;
  // The list is taken out while broken still lives; broken is declared after group and is
  // therefore destroyed first.
  group.setPtr(MBRS, nullptr, false, false);
}

}  // namespace

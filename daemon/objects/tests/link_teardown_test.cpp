// Links between objects end on both sides when either side is destroyed,
// and copying a link list never takes the object table's lock under an
// object lock.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "morvane/objects/Equivalency.h"
#include "morvane/objects/Node.h"
#include "morvane/objects/RG.h"
#include "morvane/objects/ResBaseList_MT.h"
#include "object_doubles.h"

namespace {

// ---------------------------------------------------------------- lock order

std::atomic<ResBase*> gWatched{nullptr};
std::atomic<int> gOrderFaults{0};

// Sees each taking of the table's lock: the watched object's lock must not
// be held by the taking thread.
void tableLockProbe() {
  ResBase* o = gWatched.load();
  if (o != nullptr && o->getLock()->getThreadId() == pthread_self()) gOrderFaults.fetch_add(1);
}

class TableLockOrder : public ::testing::Test {
 protected:
  void watch(ResBase* o) {
    gOrderFaults.store(0);
    gWatched.store(o);
    ResBaseList_MT::setLockProbe(&tableLockProbe);
  }
  void TearDown() override {
    ResBaseList_MT::setLockProbe(nullptr);
    gWatched.store(nullptr);
  }
};

TEST_F(TableLockOrder, ListCopiesTakeNoTableLockUnderTheObjectLock) {
  ProbeResource container(nullptr, RSRC_FLOATING);
  Resource member;
  Equivalency equ;
  container.chgResinList(CHG_ADD, MBRS, &member, false, false);
  container.chgResinList(CHG_ADD, EQUIVS, &equ, false, false);
  watch(&container);
  const std::vector<std::pair<const char*, std::function<ResBasePtrList*()>>> copies = {
      {"members", [&] { return container.getPtr(MBRS, false, false); }},
      {"equivalencies", [&] { return container.getPtr(EQUIVS, false, false); }},
      {"getMembers", [&] { return container.getMembers(false); }},
      {"getContainer", [&] { return container.getContainer(EQUIVALENCY); }},
  };
  for (const auto& [label, copy] : copies) {
    std::unique_ptr<ResBasePtrList> list(copy());
    ASSERT_NE(list, nullptr) << label;
    EXPECT_EQ(list->size(), 1u) << label;
  }
  container.notReferenced(false);
  EXPECT_EQ(gOrderFaults.load(), 0);
  container.setPtr(MBRS, nullptr, false, false);
}

// ---------------------------------------------------------------- teardown

// One kind of link: `holder` lists `entry` in its list `kind`, with or
// without the link back that some kinds keep.
struct LinkCase {
  const char* label;
  std::function<ResBase*()> makeHolder;
  std::function<ResBase*()> makeEntry;
  ObjChg_t kind;
  ObjChg_t back;  // CHG_MAX: none
};

qn_resource_handle handleOf(std::uint32_t n) { return qn_resource_handle{0x77, 1, n, 2, 3}; }

ResBase* newResource(std::uint32_t n) {
  auto* r = new Resource();
  const qn_resource_handle h = handleOf(n);
  r->setRsrcHndl(&h);
  r->setMgdRes(true);  // kept when unlinked: only the teardown is looked at
  return r;
}

std::vector<LinkCase> linkCases() {
  return {
      {"groupMember", [] { return new RG(); }, [] { return newResource(1); }, MBRS, CHG_MAX},
      {"nodeResource", [] { return new Node(7, 7); }, [] { return newResource(2); }, RESOURCES, CHG_MAX},
      {"resourceNodeList", [] { return newResource(3); }, [] { return new Node(8, 8); }, NODELIST, CHG_MAX},
      {"groupAllowedNodes", [] { return new RG(); }, [] { return new Equivalency(); }, ALLOWEDNODES,
       RG_ALLOWEDNODES},
      {"equivalencyMember", [] { return new Equivalency(); }, [] { return newResource(4); }, MBRS, EQUIVS},
      {"aggregateMember", [] { return newResource(5); }, [] { return newResource(6); }, MBRS, CHG_MAX},
  };
}

void link(const LinkCase& c, ResBase* holder, ResBase* entry) {
  ASSERT_EQ(holder->chgResinList(CHG_ADD, c.kind, entry, false, true), 1) << c.label;
  if (c.back != CHG_MAX) {
    ASSERT_EQ(entry->chgResinList(CHG_ADD, c.back, holder, false, true), 1) << c.label;
  }
}

// Under AddressSanitizer a dangling entry is also a use after free here.
TEST(LinkTeardown, ADestroyedEntryLeavesItsHoldersList) {
  for (const LinkCase& c : linkCases()) {
    ResBase* holder = c.makeHolder();
    ResBase* entry = c.makeEntry();
    link(c, holder, entry);
    const qn_resource_handle h = *entry->getRsrcHndl();
    delete entry;
    EXPECT_EQ(holder->getPtr(c.kind, false, true), nullptr) << c.label;
    EXPECT_EQ(holder->getSize(c.kind, false), 0u) << c.label;
    if (c.kind == MBRS) {
      EXPECT_EQ(holder->findMbrByRH(&h, true), nullptr) << c.label;
    }
    delete holder;
  }
}

TEST(LinkTeardown, ADestroyedHolderLeavesTheListsOfItsEntries) {
  for (const LinkCase& c : linkCases()) {
    if (c.back == CHG_MAX) continue;
    ResBase* holder = c.makeHolder();
    ResBase* entry = c.makeEntry();
    link(c, holder, entry);
    delete holder;
    EXPECT_EQ(entry->getPtr(c.back, false, true), nullptr) << c.label;
    delete entry;
  }
}

// Objects that list each other go in turn from two threads; every list
// left behind is empty of the destroyed.
TEST(LinkTeardown, ConcurrentTeardownsLeaveNoDanglingEntry) {
  constexpr int kPairs = 64;
  std::vector<ResBase*> holders;
  std::vector<ResBase*> entries;
  for (int i = 0; i < kPairs; ++i) {
    holders.push_back(new RG());
    entries.push_back(newResource(100 + static_cast<std::uint32_t>(i)));
    holders.back()->chgResinList(CHG_ADD, MBRS, entries.back(), false, true);
    // Each entry is also listed by the next holder.
    if (i > 0)
      holders[static_cast<std::size_t>(i - 1)]->chgResinList(CHG_ADD, MBRS, entries.back(), false, true);
  }
  std::thread a([&] {
    for (ResBase* e : entries) delete e;
  });
  std::thread b([&] {
    for (std::size_t i = 0; i < holders.size(); i += 2) holders[i]->getSize(MBRS, false);
  });
  a.join();
  b.join();
  for (ResBase* h : holders) {
    EXPECT_EQ(h->getPtr(MBRS, false, true), nullptr);
    delete h;
  }
}

}  // namespace

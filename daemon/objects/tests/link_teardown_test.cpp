// Links between objects end on both sides when either side is destroyed,
// and copying a link list never takes the object table's lock under an
// object lock.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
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
#include "qn/clock.h"
#include "qn/mutex.h"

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

namespace {

// ---------------------------------------------------------------- holders

// Each way a list changes keeps the entry's holders: once the entry left
// every list, its destruction touches none of its former holders (under
// AddressSanitizer a stale holder would also be a use after free).
struct HolderCase {
  const char* label;
  // Links `entry` into `holder`'s lists, then undoes it in one way.
  std::function<void(ResBase* holder, ResBase* entry)> linkAndUnlink;
};

std::vector<HolderCase> holderCases() {
  return {
      {"removedByChgResinList",
       [](ResBase* h, ResBase* e) {
         h->chgResinList(CHG_ADD, MBRS, e, false, true);
         h->chgResinList(CHG_REMOVE, MBRS, e, false, true);
       }},
      {"listReplacedBySetPtr",
       [](ResBase* h, ResBase* e) {
         h->chgResinList(CHG_ADD, EQUIVS, e, false, true);
         h->setPtr(EQUIVS, new ResBasePtrList(), false, false);
       }},
      {"listClearedBySetPtr",
       [](ResBase* h, ResBase* e) {
         h->setPtr(SRC_OF, new ResBasePtrList{e}, false, false);
         h->setPtr(SRC_OF, nullptr, false, false);
       }},
      {"removedFromOneOfTwoKinds",
       [](ResBase* h, ResBase* e) {
         h->chgResinList(CHG_ADD, MBRS, e, false, true);
         h->chgResinList(CHG_ADD, TGTS_OF, e, false, true);
         h->chgResinList(CHG_REMOVE, TGTS_OF, e, false, true);
         EXPECT_EQ(e->holderCount(), 1u);  // still a member
         h->chgResinList(CHG_REMOVE, MBRS, e, false, true);
       }},
  };
}

TEST(LinkHolders, AnEntryThatLeftEveryListHasNoHolders) {
  for (const HolderCase& c : holderCases()) {
    ResBase* holder = new RG();
    ResBase* entry = newResource(200);
    c.linkAndUnlink(holder, entry);
    EXPECT_EQ(entry->holderCount(), 0u) << c.label;
    delete holder;  // first: the entry must not remember it
    delete entry;
  }
}

TEST(LinkHolders, EveryHolderIsKnownOnceWhateverItsKindsOfList) {
  Resource entry;
  RG group;
  Equivalency equ;
  Node node(9, 9);
  group.chgResinList(CHG_ADD, MBRS, &entry, false, true);
  group.chgResinList(CHG_ADD, TGTS_OF, &entry, false, true);
  equ.chgResinList(CHG_ADD, MBRS, &entry, false, true);
  node.setPtr(RESOURCES, new ResBasePtrList{&entry}, false, false);
  EXPECT_EQ(entry.holderCount(), 3u);
  group.chgResinList(CHG_REMOVE, MBRS, &entry, false, true);
  EXPECT_EQ(entry.holderCount(), 3u);  // the group's other list still holds it
  node.setPtr(RESOURCES, nullptr, false, false);
  EXPECT_EQ(entry.holderCount(), 2u);
  group.chgResinList(CHG_REMOVE, TGTS_OF, &entry, false, true);
  equ.chgResinList(CHG_REMOVE, MBRS, &entry, false, true);
  EXPECT_EQ(entry.holderCount(), 0u);
}

// A destroyed holder leaves the holders of its entries; the entries
// destroyed after it never reach it.
TEST(LinkHolders, ADestroyedHolderIsForgottenByItsEntries) {
  ResBase* group = new RG();
  std::vector<ResBase*> entries;
  for (std::uint32_t i = 0; i < 8; ++i) {
    entries.push_back(newResource(300 + i));
    group->chgResinList(CHG_ADD, MBRS, entries.back(), false, true);
  }
  delete group;
  for (ResBase* e : entries) {
    EXPECT_EQ(e->holderCount(), 0u);
    delete e;
  }
}

// A destruction visits the lists that hold the object and no other: it
// finishes while another thread holds the lock of an object that does not
// list it. (The bound only ends the other thread's hold should the
// destruction wait for it.)
TEST(LinkHolders, ADestructionTakesNoLockOfAnObjectThatDoesNotListIt) {
  RG group;
  ResBase* entry = newResource(400);
  group.chgResinList(CHG_ADD, MBRS, entry, false, true);
  Resource bystander;
  qn::Mutex mu;
  std::condition_variable cv;
  bool held = false, done = false, released = false;
  std::thread other([&] {
    bystander.lock();
    {
      qn::MutexLock lk(mu);
      held = true;
      cv.notify_all();
      lk.waitUntil(cv, qn::clock().now() + std::chrono::seconds(30), [&] { return done; });
      released = true;
    }
    bystander.unlock();
  });
  {
    qn::MutexLock lk(mu);
    lk.wait(cv, [&] { return held; });
  }
  delete entry;
  bool stillHeld = false;
  {
    qn::MutexLock lk(mu);
    stillHeld = !released;
    done = true;
    cv.notify_all();
  }
  other.join();
  EXPECT_TRUE(stillHeld);
  EXPECT_EQ(group.getSize(MBRS, false), 0u);
}

// ---------------------------------------------------------------- the table

TEST(ObjectTable, ErasingAnyEntryKeepsTheOthers) {
  ResBaseList_MT table;
  std::vector<std::unique_ptr<Resource>> objs;
  for (int i = 0; i < 4; ++i) objs.push_back(std::make_unique<Resource>());
  for (auto& o : objs) table.push_back(o.get());
  table.push_back(objs[0].get());  // at most once
  EXPECT_EQ(table.size(), 4u);
  std::vector<bool> in(objs.size(), true);
  for (std::size_t gone : {1u, 3u, 0u, 2u}) {
    EXPECT_TRUE(table.erase(objs[gone].get()));
    EXPECT_FALSE(table.erase(objs[gone].get()));
    in[gone] = false;
    for (std::size_t i = 0; i < objs.size(); ++i) EXPECT_EQ(table.contains(objs[i].get()), in[i]) << gone;
    EXPECT_TRUE(table.isDeleted(objs[gone].get()));
  }
  EXPECT_EQ(table.size(), 0u);
}

}  // namespace

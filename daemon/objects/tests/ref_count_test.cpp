/*
 * Drops the references of a resource and checks whether it is destroyed at once, handed to the
 * core for later deletion, or kept. A table case sets up the state first (links, touch, counts,
 * deletion mark), calls decRef once, then undoes whatever still holds the object so that it ends
 * destroyed exactly once. ProbeResource counts destructions in an atomic outside the object, so
 * the result can be read after the object is gone. The later tests cover refused references, the
 * lock handed to decRef, the global table, and a real worker whose queued work and timer hold
 * references.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "morvane/objects/ManagedRelationship.h"
#include "morvane/objects/ResBaseList_MT.h"
#include "morvane/shell/Worker.h"
#include "morvane/core/ZENOR.h"
#include "object_doubles.h"
#include "qn/clock.h"
#include "qn_test/case_print.h"

namespace {

// For kDestroyed and kDeferred decRef answers true; the difference is whether the destructor has
// already run or waits in the core's list. For kKept it answers false.
enum Outcome { kDestroyed, kDeferred, kKept };

struct RefCase {
  const char* name;
  bool marked;
  bool touched;
  bool referenced;  // another object's list still links to it
  int extraRefs;    // references left after the decRef under test
  bool queueOn;
  Outcome outcome;
};

void PrintTo(const RefCase& c, std::ostream* os) {
  qn_test::printFields(os, "name", c.name, "marked", c.marked, "touched", c.touched, "referenced",
                       c.referenced, "extraRefs", c.extraRefs, "queueOn", c.queueOn, "outcome", c.outcome);
}

class RefCountTable : public ::testing::TestWithParam<RefCase> {
 protected:
  // Frees an object that a failing case left deferred, while the core is still installed.
  void TearDown() override { core_.runDeletes(); }
  // queueOn sets only engineOn. hasQueue stays true, so the core would accept a deferred delete
  // even in the cases with the engine off.
  TestCore core_{GetParam().queueOn};
};

TEST_P(RefCountTable, LastReferenceDecides) {
  const RefCase& c = GetParam();
  std::atomic<int> destroyed{0};
  auto* res = new ProbeResource(&destroyed);
  res->setName("r1");
  auto* rel = new ManagedRelationship();
  if (c.referenced) res->chgResinList(CHG_ADD, SRC_OF, rel, false, false);
  if (c.touched) res->inUse(true);
  for (int i = 0; i < 1 + c.extraRefs; ++i) ASSERT_TRUE(res->upRef(false, false));
  if (c.marked) res->markDeleted();

  bool gone = res->decRef(false);

  switch (c.outcome) {
    case kDestroyed:
      EXPECT_TRUE(gone);
      EXPECT_EQ(destroyed.load(), 1);
      // The object is freed by now, so res serves only as an address to look up.
      EXPECT_FALSE(gpGlobalTable.contains(res));
      break;
    case kDeferred:
      EXPECT_TRUE(gone);
      EXPECT_EQ(destroyed.load(), 0);
      EXPECT_FALSE(gpGlobalTable.contains(res));
      // Reading the object is still valid here: it has left the table, but its memory stays until
      // runDeletes.
      EXPECT_TRUE(res->isMarkedForDeletion());
      EXPECT_EQ(core_.deferredDeletes(), 1u);
      core_.runDeletes();
      EXPECT_EQ(destroyed.load(), 1);
      break;
    case kKept:
      EXPECT_FALSE(gone);
      EXPECT_EQ(destroyed.load(), 0);
      EXPECT_TRUE(gpGlobalTable.contains(res));
      EXPECT_EQ(res->getRefCt(), static_cast<unsigned>(c.extraRefs));
      // The link must go before rel is deleted at the end of the test.
      if (c.referenced) res->setPtr(SRC_OF, nullptr, false, false);
      if (c.touched) {
        // The engine forgetting a marked object destroys it.
        res->inUse(false);
      }
      // With extraRefs 2, three references were taken and one dropped, so two are released here.
      // In the touched case with extraRefs 0 the object may already be gone, and the loop must not
      // run.
      for (int i = 0; i < c.extraRefs; ++i) res->decRef(false);
      // Without the mark, reaching zero destroys nothing, so the test deletes the object itself.
      // For a marked one, checking both counters prevents a second delete of an object already
      // freed or deferred.
      if (!c.marked) {
        EXPECT_EQ(destroyed.load(), 0);
        delete res;
      } else if (destroyed.load() == 0 && core_.deferredDeletes() == 0) {
        res->deleteMe(false);  // nothing holds it any more
      }
      core_.runDeletes();
      EXPECT_EQ(destroyed.load(), 1);
      break;
  }
  delete rel;
}

// The rows touched, referenced and stillCounted each leave a single reason to keep a marked
// object; touchedAndCounted combines two with the engine on.
INSTANTIATE_TEST_SUITE_P(Cases, RefCountTable,
                         ::testing::Values(RefCase{"marked_free", true, false, false, 0, false, kDestroyed},
                                           RefCase{"marked_free_queueOn", true, false, false, 0, true,
                                                   kDeferred},
                                           RefCase{"notMarked", false, false, false, 0, false, kKept},
                                           RefCase{"touched", true, true, false, 0, false, kKept},
                                           RefCase{"referenced", true, false, true, 0, false, kKept},
                                           RefCase{"stillCounted", true, false, false, 1, false, kKept},
                                           RefCase{"touchedAndCounted", true, true, false, 2, true, kKept}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RefCount, ForcedReferenceOnAMarkedObjectIsRefused) {
  auto* res = new Resource();
  res->markDeleted();
  EXPECT_FALSE(res->upRef(false, true));
  EXPECT_EQ(res->getRefCt(), 0u);
  // Only the forced form is refused; a plain reference is still counted after the mark.
  EXPECT_TRUE(res->upRef(false, false));
  EXPECT_EQ(res->getRefCt(), 1u);
  EXPECT_TRUE(res->decRef(false));  // marked, unused: gone
}

TEST(RefCount, CountNeverGoesBelowZero) {
  Resource res;
  // A wrapped unsigned count would look like a huge number of holders, so a decRef at zero must
  // leave it at 0.
  EXPECT_FALSE(res.decRef(false));
  EXPECT_EQ(res.getRefCt(), 0u);
}

TEST(RefCount, ForgettingAnUntouchedObjectDoesNothing) {
  std::atomic<int> destroyed{0};
  auto* res = new ProbeResource(&destroyed);
  res->markDeleted();
  res->upRef(false, false);
  res->inUse(false);
  EXPECT_EQ(destroyed.load(), 0);
  res->decRef(false);
  EXPECT_EQ(destroyed.load(), 1);
}

// Takes the object's lock for a locked decRef, which may release it.
void takeLock(ResBase* r) QN_NO_THREAD_SAFETY_ANALYSIS { r->lock(); }
// Only for use after decRef answered false; after true there is no object left to unlock.
void dropLock(ResBase* r) QN_NO_THREAD_SAFETY_ANALYSIS { r->unlock(); }

TEST(RefCount, LockedDecRefReleasesTheLockOnlyWhenTheObjectGoes) {
  std::atomic<int> destroyed{0};
  auto* res = new ProbeResource(&destroyed);
  res->upRef(false, false);
  res->upRef(false, false);
  res->markDeleted();
  takeLock(res);
  EXPECT_FALSE(res->decRef(true));  // one left: the caller keeps its lock
  dropLock(res);
  takeLock(res);
  EXPECT_TRUE(res->decRef(true));  // the lock went with the object
  EXPECT_EQ(destroyed.load(), 1);
}

TEST(GlobalTable, OnlyRealObjectsAreListed) {
  Resource real;
  EXPECT_TRUE(gpGlobalTable.contains(&real));
  auto sim = std::make_unique<ResBase>(FIXED_RESOURCE);
  EXPECT_FALSE(gpGlobalTable.contains(sim.get()));
  const ResBase* gone;
  {
    Resource temp;
    gone = &temp;
    EXPECT_TRUE(gpGlobalTable.contains(gone));
  }
  EXPECT_FALSE(gpGlobalTable.contains(gone));
  // contains is also false for an object that was never listed, such as sim; isDeleted tells that
  // this address once was.
  EXPECT_TRUE(gpGlobalTable.isDeleted(gone));
}

// An object marked while work and a timer still refer to it is destroyed
// only once both have let go (run under ASan).
TEST(RefCount, QueuedWorkAndTimersKeepTheObject) {
  qn::ScopedVirtualClock clock;
  installLiveOwnerCheck();
  Worker worker;
  while (!worker.isRunning()) std::this_thread::yield();
  std::atomic<int> destroyed{0};
  auto* res = new ProbeResource(&destroyed);
  TimeBlock timer;
  timer.init(5, res);
  worker.startTimer(&timer, false);
  std::atomic<bool> release{false};
  // Blocks the worker inside doUpd until release is set, so that item is still queued when
  // deleteSelf is called.
  class Gate : public UpdWorkOwner {
   public:
    explicit Gate(std::atomic<bool>& r) : r_(r) {}
    void doUpd(int) override {
      while (!r_.load()) std::this_thread::yield();
    }
    std::atomic<bool>& r_;
  } gate(release);
  WorkBlock hold;
  hold.init(&gate, 0);
  worker.scheduleWork(&hold, false);  // keeps the worker busy
  WorkBlock item;                     // the test's own: no pool takes it back
  item.init(res, 3);
  worker.scheduleWork(&item, false);
  res->deleteSelf();
  EXPECT_EQ(destroyed.load(), 0);  // two references: the work item and the timer
  release.store(true);
  // Reading the count is valid because the uncancelled timer still holds a reference; the wait
  // ends when the work item has dropped its own.
  for (int i = 0; i < 1000 && res->getRefCt() > 1; ++i) std::this_thread::yield();
  worker.cancelTimer(&timer, false);  // the last reference goes here
  // From here on only the local counter is read, since res may be freed at any moment.
  for (int i = 0; i < 100000 && destroyed.load() == 0; ++i) std::this_thread::yield();
  EXPECT_EQ(destroyed.load(), 1);
  // The worker is declared before the timer, gate and work blocks, so they would be destroyed
  // first; joining here ends its use of them.
  worker.stopAndJoin();
  setLiveOwnerCheck(nullptr);
}

}  // namespace

/*
 * Checks that a TSD_Bool or TSD_List object holds a separate value for each thread that uses it.
 * Threads start with false or an empty list, and what they store does not show in other threads.
 */
#include "TSD.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

TEST(TsdBool, EachThreadHasItsOwnFlag) {
  TSD_Bool inSequence;
  EXPECT_FALSE(inSequence.get());
  inSequence.set(true);
  // Both start at the opposite of the expected value, so a thread that stored nothing would fail
  // the test.
  bool otherBefore = true, otherAfter = false;
  std::thread([&] {
    otherBefore = inSequence.get();
    inSequence.set(true);
    otherAfter = inSequence.get();
    inSequence.set(false);
  }).join();
  EXPECT_FALSE(otherBefore);
  EXPECT_TRUE(otherAfter);
  EXPECT_TRUE(inSequence.get());
  inSequence.set(false);
  EXPECT_FALSE(inSequence.get());
}

TEST(TsdBool, ObjectsAreIndependent) {
  TSD_Bool a, b;
  a.set(true);
  EXPECT_TRUE(a.get());
  EXPECT_FALSE(b.get());
}

TEST(TsdList, EachThreadSeesOnlyWhatItAppended) {
  TSD_List deleteList;
  int objects[8];
  EXPECT_TRUE(deleteList.isEmpty());
  deleteList.append(&objects[0]);
  std::vector<std::thread> threads;
  // Sized before the threads start; each then fills only its own element, so no lock is needed.
  std::vector<std::vector<void*>> seen(3);
  for (int t = 0; t < 3; ++t) {
    // t is copied because the loop changes it while threads run. Thread 0 appends objects 1 and 2,
    // thread 2 objects 5 and 6.
    threads.emplace_back([&, t] {
      EXPECT_TRUE(deleteList.isEmpty());
      deleteList.append(&objects[1 + 2 * t]);
      deleteList.append(&objects[2 + 2 * t]);
      for (void* p : deleteList.list()) seen[t].push_back(p);
      // Left filled: the thread's end releases the list.
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 3; ++t) {
    EXPECT_EQ(seen[t], (std::vector<void*>{&objects[1 + 2 * t], &objects[2 + 2 * t]}));
  }
  ASSERT_FALSE(deleteList.isEmpty());
  EXPECT_EQ(deleteList.list().size(), 1u);
  EXPECT_EQ(deleteList.list().front(), &objects[0]);
  deleteList.list().clear();
  EXPECT_TRUE(deleteList.isEmpty());
}

TEST(TsdList, IsEmptyDoesNotMakeAList) {
  TSD_List trees;
  std::thread([&] { EXPECT_TRUE(trees.isEmpty()); }).join();
  EXPECT_TRUE(trees.isEmpty());
}

}  // namespace

/*
 * Exercises a growable array of flag and object pointer pairs through its create, grow and delete
 * calls. Each case builds its own array, reads length and pairs directly, and deletes the array at
 * the end. A successful grow is expected to return the pointer it was given, so holders of the
 * array need no update.
 */
#include "ixo_pairarray.h"

#include <gtest/gtest.h>

namespace {

TEST(IxoPairArray, NewPairsAreFreeAndEmpty) {
  IxoBoolVoidPairArray* a = ixo_createIxoBoolVoidPairArray(2);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->length, 2u);
  for (uint32_t i = 0; i < a->length; ++i) {
    EXPECT_EQ(a->pairs[i].inUse, 0);
    EXPECT_EQ(a->pairs[i].object, nullptr);
  }
  ixo_deleteIxoBoolVoidPairArray(a);
}

TEST(IxoPairArray, GrowKeepsEveryPairAndTheArrayItself) {
  int objects[5];
  IxoBoolVoidPairArray* a = ixo_createIxoBoolVoidPairArray(2);
  ASSERT_NE(a, nullptr);
  a->pairs[0] = {1, &objects[0]};
  a->pairs[1] = {0, &objects[1]};
  // A pool of 2 that runs dry grows by three.
  ASSERT_EQ(ixo_growIxoBoolVoidPairArray(a, a->length + 3), a);
  ASSERT_EQ(a->length, 5u);
  EXPECT_EQ(a->pairs[0].inUse, 1);
  EXPECT_EQ(a->pairs[0].object, &objects[0]);
  EXPECT_EQ(a->pairs[1].inUse, 0);
  EXPECT_EQ(a->pairs[1].object, &objects[1]);
  for (uint32_t i = 2; i < 5; ++i) {
    EXPECT_EQ(a->pairs[i].inUse, 0);
    EXPECT_EQ(a->pairs[i].object, nullptr);
    // Fills the new slots 2 to 4 with distinct values, so that the next grow has more than the
    // first two pairs to carry over.
    a->pairs[i] = {static_cast<int32_t>(i), &objects[i]};
  }
  ASSERT_EQ(ixo_growIxoBoolVoidPairArray(a, 1000), a);
  for (uint32_t i = 2; i < 5; ++i) EXPECT_EQ(a->pairs[i].object, &objects[i]);
  EXPECT_EQ(a->pairs[999].object, nullptr);
  ixo_deleteIxoBoolVoidPairArray(a);
}

TEST(IxoPairArray, ShrinkingIsRefusedAndChangesNothing) {
  IxoBoolVoidPairArray* a = ixo_createIxoBoolVoidPairArray(3);
  ASSERT_NE(a, nullptr);
  int obj;
  a->pairs[2] = {1, &obj};
  // Null here means refused, not freed: the array still belongs to the test and is deleted below.
  EXPECT_EQ(ixo_growIxoBoolVoidPairArray(a, 2), nullptr);
  EXPECT_EQ(a->length, 3u);
  EXPECT_EQ(a->pairs[2].object, &obj);
  // Asking for the present length counts as success.
  EXPECT_EQ(ixo_growIxoBoolVoidPairArray(a, 3), a);
  EXPECT_EQ(ixo_growIxoBoolVoidPairArray(nullptr, 3), nullptr);
  ixo_deleteIxoBoolVoidPairArray(a);
  ixo_deleteIxoBoolVoidPairArray(nullptr);
}

TEST(IxoPairArray, EmptyArrayGrows) {
  IxoBoolVoidPairArray* a = ixo_createIxoBoolVoidPairArray(0);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->length, 0u);
  ASSERT_EQ(ixo_growIxoBoolVoidPairArray(a, 3), a);
  EXPECT_EQ(a->length, 3u);
  EXPECT_EQ(a->pairs[2].inUse, 0);
  ixo_deleteIxoBoolVoidPairArray(a);
}

}  // namespace

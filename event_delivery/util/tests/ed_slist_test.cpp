/*
 * Exercises the pointer list and the record array through callbacks that log what they are handed.
 * SL_Walk takes no argument for its callback, so CountingWalk and Release work through globals
 * that SetUp resets before each fixture test. The list stores the addresses of the fixture's own
 * ints, whose values are 0, 10, 20, 30 and 40, so tests can tell identity from equality. The array
 * instead copies records of a fixed size, and is tested for growth, deletion and walking in one
 * sequence.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ed_slist.h"
#include "qn_test/case_name.h"
#include "qn_test/case_print.h"

namespace {

int g_calls;
// The position at which CountingWalk answers g_stop_result instead of 1; positions start at 1, so
// the -100 from SetUp never matches.
int g_stop_at;
int g_stop_result;
std::vector<int> g_positions;

int CountingWalk(void* item, int position) {
  (void)item;
  ++g_calls;
  g_positions.push_back(position);
  return position == g_stop_at ? g_stop_result : 1;
}

int MatchInt(void* item, void* key) { return *static_cast<int*>(item) == *static_cast<int*>(key) ? 1 : 0; }
int MatchTwo(void*, void*) { return 2; }

std::vector<void*> g_released;
void Release(void* item) { g_released.push_back(item); }

class SListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_calls = 0;
    g_stop_at = -100;
    g_stop_result = 1;
    g_positions.clear();
    g_released.clear();
    list_ = SL_Create();
    for (int i = 0; i < 5; ++i) values_[i] = i * 10;
  }
  // No release function is passed, as the items point into values_ and are not heap blocks.
  void TearDown() override { SL_DelAll(list_, nullptr); }
  // Starts again at values_[0] on each call, so a second Fill adds the same addresses once more; n
  // may be at most 5, the size of values_.
  void Fill(int n) {
    for (int i = 0; i < n; ++i) ASSERT_EQ(1, SL_InsLast(list_, &values_[i]));
  }
  SList* list_;
  int values_[5];
};

TEST_F(SListTest, WalkOverEmptyListCallsNothing) {
  EXPECT_EQ(0, SL_Walk(list_, CountingWalk));
  EXPECT_EQ(0, g_calls);
  EXPECT_EQ(0, SL_Walk(nullptr, CountingWalk));
  Fill(2);
  EXPECT_EQ(0, SL_Walk(list_, nullptr));
}

struct WalkCase {
  int stop_at;
  int stop_result;
  int expected_result;
  int expected_calls;
};

void PrintTo(const WalkCase& c, std::ostream* os) {
  qn_test::printFields(os, "stop_at", c.stop_at, "stop_result", c.stop_result, "expected_result",
                       c.expected_result, "expected_calls", c.expected_calls);
}

class SListWalkRule : public SListTest, public ::testing::WithParamInterface<WalkCase> {};

TEST_P(SListWalkRule, FollowsTheWalkRule) {
  Fill(5);
  g_stop_at = GetParam().stop_at;
  g_stop_result = GetParam().stop_result;
  EXPECT_EQ(GetParam().expected_result, SL_Walk(list_, CountingWalk));
  EXPECT_EQ(GetParam().expected_calls, g_calls);
}

// The last case matches on the final item: all 5 calls are made, as in a walk that runs out, and
// only the result 1 tells them apart.
INSTANTIATE_TEST_SUITE_P(Cases, SListWalkRule,
                         ::testing::Values(WalkCase{3, 0, 1, 3},   // match stops with 1
                                           WalkCase{3, -1, 0, 3},  // -1 stops with 0
                                           WalkCase{3, 7, 0, 5},   // other values go on
                                           WalkCase{1, 0, 1, 1}, WalkCase{5, 0, 1, 5}),
                         [](const auto& i) {
                           return qn_test::caseName("stopAt", i.param.stop_at, "with", i.param.stop_result);
                         });

TEST_F(SListTest, WalkPositionsCountFromOne) {
  Fill(3);
  SL_Walk(list_, CountingWalk);
  EXPECT_EQ((std::vector<int>{1, 2, 3}), g_positions);
}

int SumWalk2(void* item, void* arg) {
  *static_cast<int*>(arg) += *static_cast<int*>(item);
  return 1;
}

int VaWalk(void* item, va_list args) {
  // Read in the order and with the types of the call, an int and then an int*; a mismatch would be
  // undefined behaviour.
  int add = va_arg(args, int);
  int* sum = va_arg(args, int*);
  *sum += *static_cast<int*>(item) + add;
  return 1;
}

TEST_F(SListTest, Walk2AndWalkVaPassTheirArguments) {
  Fill(3);
  int sum = 0;
  EXPECT_EQ(0, SL_Walk2(list_, SumWalk2, &sum));
  EXPECT_EQ(30, sum);
  sum = 0;
  // Every item gets a fresh argument list: the same 1 and &sum each time.
  EXPECT_EQ(0, SL_WalkVa(list_, VaWalk, 1, &sum));
  // (0 + 1) + (10 + 1) + (20 + 1) = 33.
  EXPECT_EQ(33, sum);
}

TEST_F(SListTest, FindPosTreatsOnlyOneAsMatch) {
  Fill(3);
  int key = 20;
  // The index counts from 0, unlike the position a walk passes, so 20 is found at 2, not 3.
  EXPECT_EQ(2, SL_FindPos(list_, &key, MatchInt));
  EXPECT_EQ(&values_[2], SL_Find(list_, &key, MatchInt));
  EXPECT_EQ(-1, SL_FindPos(list_, &key, MatchTwo));
  EXPECT_EQ(-1, SL_FindPos(list_, &key, nullptr));
  EXPECT_EQ(nullptr, SL_Find(nullptr, &key, MatchInt));
}

TEST_F(SListTest, GrowsByFiveSlots) {
  EXPECT_EQ(0, list_->capacity);
  Fill(1);
  EXPECT_EQ(5, list_->capacity);
  Fill(4);
  EXPECT_EQ(5, list_->capacity);
  ASSERT_EQ(1, SL_InsLast(list_, &values_[0]));
  EXPECT_EQ(10, list_->capacity);
  EXPECT_EQ(6, list_->count);
  EXPECT_EQ(0, SL_InsLast(nullptr, &values_[0]));
}

TEST_F(SListTest, DeleteAbsentItemLeavesListAlone) {
  Fill(3);
  int other = 99;
  EXPECT_EQ(-1, SL_Delete(list_, &other, Release));
  EXPECT_EQ(3, list_->count);
  EXPECT_TRUE(g_released.empty());
}

TEST_F(SListTest, DeleteFirstKeepsOrderAndReleases) {
  Fill(3);
  EXPECT_EQ(0, SL_Delete(list_, &values_[0], Release));
  ASSERT_EQ(2, list_->count);
  EXPECT_EQ(&values_[1], list_->items[0]);
  EXPECT_EQ(&values_[2], list_->items[1]);
  EXPECT_EQ((std::vector<void*>{&values_[0]}), g_released);
}

TEST_F(SListTest, FindReplaceReleasesTheMatchedItem) {
  Fill(3);
  int replacement = 10;  // equal to values_[1]
  EXPECT_EQ(1, SL_FindReplace(list_, &replacement, MatchInt, Release));
  EXPECT_EQ(&replacement, list_->items[1]);
  // The item taken out is released, not the one put in; they are equal in value, so the addresses
  // are compared.
  EXPECT_EQ((std::vector<void*>{&values_[1]}), g_released);
  int none = 77;
  EXPECT_EQ(0, SL_FindReplace(list_, &none, MatchInt, Release));
}

TEST_F(SListTest, DelAllReleasesInOrder) {
  Fill(3);
  SL_DelAll(list_, Release);
  // TearDown would otherwise free the list a second time; with null its SL_DelAll does nothing.
  list_ = nullptr;
  EXPECT_EQ((std::vector<void*>{&values_[0], &values_[1], &values_[2]}), g_released);
  SL_DelAll(nullptr, Release);  // ignored
}

struct Rec {
  int a;
  char b[12];
};

int RecWalk(void* rec, void* arg) {
  auto* seen = static_cast<std::vector<int>*>(arg);
  seen->push_back(static_cast<Rec*>(rec)->a);
  return static_cast<Rec*>(rec)->a == 3 ? 0 : 1;
}

TEST(SArrayTest, CopiesGrowsDeletesAndWalks) {
  SArray* array = SArray_Create(sizeof(Rec));
  ASSERT_NE(nullptr, array);
  Rec r{};
  Rec* stored[6];
  for (int i = 0; i < 6; ++i) {
    r.a = i;
    // The returned pointer is checked at once, since a later insertion may grow the array and move
    // the records.
    stored[i] = static_cast<Rec*>(SArray_InsLast(array, &r));
    ASSERT_NE(nullptr, stored[i]);
    EXPECT_EQ(i, stored[i]->a);
  }
  EXPECT_EQ(10, array->capacity);
  EXPECT_EQ(6, array->count);
  Rec* base = static_cast<Rec*>(array->data);
  // Later records close the gap: 0 1 2 3 4 5 becomes 0 2 3 4 5, and base is still used afterwards,
  // so the data must stay where it is.
  SArray_Delete(array, &base[1]);
  EXPECT_EQ(5, array->count);
  EXPECT_EQ(2, base[1].a);
  Rec outside{};
  SArray_Delete(array, &outside);                               // ignored
  SArray_Delete(array, reinterpret_cast<char*>(&base[1]) + 1);  // not a record start: ignored
  EXPECT_EQ(5, array->count);
  std::vector<int> seen;
  // RecWalk returns 0 at the record with 3, which ends the walk with 1, so 4 and 5 are not seen.
  EXPECT_EQ(1, SArray_Walk2(array, RecWalk, &seen));
  EXPECT_EQ((std::vector<int>{0, 2, 3}), seen);
  SArray_Destroy(array);
  EXPECT_EQ(nullptr, SArray_Create(0));
}

}  // namespace

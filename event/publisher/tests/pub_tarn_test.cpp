// The built-in details publisher: which rows become orders and the detail
// words of each type.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "publisher/PubData.h"
#include "publisher/PubTarn.h"
#include "publisher/pub_msg.h"
#include "wexae_action.h"

namespace {

// A copy of what one order carried, needed because take deletes the order itself.
struct Taken {
  WEXAQ* queue;
  std::vector<std::int32_t> words;
  std::string constituent;
  int nature;
  ResBase* target;
  qn_resource_handle handle;
};
// The handler is a plain function without context, so it collects here; SetUp and the cases clear
// it.
std::vector<Taken> gTaken;

// The handler owns the orders it is given: it empties the list and frees each action together with
// its array of states. The values are copied into gTaken before that.
void take(WEXAQ* q, PubActionList& actions) {
  while (!actions.empty()) {
    Action* a = actions.front();
    actions.pop_front();
    gTaken.push_back(
        {q,
         std::vector<std::int32_t>(a->automation_states, a->automation_states + a->automation_state_length),
         a->actConstituent, a->parm.i, a->target, a->targetHndl});
    EXPECT_EQ(a->requestedAction, ACT_UPDATE_AUTOMATION_DETAILS);
    delete[] a->automation_states;
    delete a;
  }
}

class PubTarnTest : public testing::Test {
 protected:
  void SetUp() override {
    publisher_setStdoutTrace(false);
    gTaken.clear();
    // The handler is set for the class, not for one publisher, so TearDown has to take it back or
    // it would stay in force for later tests.
    PubTarn::setActionsHandler(&take);
    row = PubData::createQXTTableRow(IXO_EVT_MAX_COLUMNS);
  }
  void TearDown() override {
    PubTarn::setActionsHandler(nullptr);
    PubData::deleteQXTTableRow(row);
    publisher_setStdoutTrace(true);
  }
  // A resource status row with details and every state column set apart.
  void statusRow(int type, const char* constituent) {
    PubData::resetQXTTableRow(row);
    PubData::setCol(row, 0, 2, nullptr);
    PubData::setCol(row, 1, 1, nullptr);
    PubData::setCol(row, 70, 1, nullptr);
    PubData::setCol(row, 9, type, nullptr);
    // The reference is an address followed by a handle in hexadecimal: here target 0x12340, header
    // 0x4000 and the ids 1 to 4.
    PubData::setCol(row, 23, -1, "0x12340 4000 1 2 3 4");
    // Each column gets its own value, 100 to 109 in this order, so a swapped or missing column
    // shows up in the words: 24 gives 100, 28 gives 101 and 68 gives 109.
    const int cols[] = {24, 28, 26, 30, 32, 73, 39, 41, 43, 68};
    for (int i = 0; i < 10; ++i) PubData::setCol(row, cols[i], 100 + i, nullptr);
    // Replaces the 103 set by the loop. The expected word is 2, so the upper part of 0x102 must be
    // dropped.
    PubData::setCol(row, 30, 0x102, nullptr);
    if (constituent != nullptr) PubData::setCol(row, 78, -1, constituent);
  }
  ixo_evt_table_row_t* row = nullptr;
  // A made-up address, compared in the checks but not dereferenced by the test.
  WEXAQ* queue = reinterpret_cast<WEXAQ*>(0x1000);
};

TEST_F(PubTarnTest, DetailWordsPerType) {
  // Words 0 to 5 come from the first six state columns and 7 to 10 from the last four. Word 6 is 4
  // for each type and comes from none of them.
  const std::vector<std::int32_t> full = {100, 101, 102, 2, 104, 105, 4, 106, 107, 108, 109};
  // Type 16 keeps a single state column, 26 with its 102, and puts 16 in the first word.
  const std::vector<std::int32_t> equ = {16, 0, 102, 0, 0, 0, 4, 0, 0, 0, 0};
  const std::vector<std::int32_t> other = {0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0};
  struct Case {
    int type;
    const char* constituent;
    std::vector<std::int32_t> words;
    // Types 2 and 8 send "-NONE-" when the row has no constituent, while 4, 16 and 32 send an
    // empty one even though the row has it.
    const char* sent;
  } cases[] = {
      {1, "c1", full, "c1"},
      {2, nullptr, full, "-NONE-"},
      {4, "c4", full, ""},
      {8, nullptr, full, "-NONE-"},
      {8, "m/Fixed/Quor.Test/n2", full, "m/Fixed/Quor.Test/n2"},
      {16, "x", equ, ""},
      {32, "x", other, ""},
      {64, nullptr, other, ""},
  };
  PubTarn tarn(queue);
  for (const Case& c : cases) {
    gTaken.clear();
    statusRow(c.type, c.constituent);
    EXPECT_EQ(tarn.publish(row), 0);
    // Fatal, because the checks below index the first order.
    ASSERT_EQ(gTaken.size(), 1u) << c.type;
    EXPECT_EQ(gTaken[0].words, c.words) << c.type;
    EXPECT_EQ(gTaken[0].constituent, c.sent) << c.type;
    EXPECT_EQ(gTaken[0].nature, c.type);
    EXPECT_EQ(gTaken[0].queue, queue);
    EXPECT_EQ(gTaken[0].target, reinterpret_cast<ResBase*>(0x12340));
    EXPECT_EQ(gTaken[0].handle.header, 0x4000u);
    EXPECT_EQ(gTaken[0].handle.id1, 1u);
    EXPECT_EQ(gTaken[0].handle.id4, 4u);
  }
}

TEST_F(PubTarnTest, RowsWithoutDetailsMakeNoOrder) {
  PubTarn tarn(queue);
  struct Case {
    const char* what;
    int col;
    int value;
    const char* text;
  } cases[] = {
      {"domain status", 1, 3, nullptr},
      {"configuration", 0, 1, nullptr},
      {"no details flag", 70, 0, nullptr},
      {"no object reference", 23, -1, ""},
      {"reference without an address", 23, -1, "zz 1 2 3 4 5"},
      {"null address", 23, -1, "(nil) 1 2 3 4 5"},
  };
  for (const Case& c : cases) {
    // Starts from a row that does make an order and then spoils one column, so that column alone
    // explains the missing order. publish still returns 0: such a row is skipped, not an error.
    statusRow(8, nullptr);
    PubData::setCol(row, c.col, c.value, c.text);
    EXPECT_EQ(tarn.publish(row), 0);
    EXPECT_TRUE(gTaken.empty()) << c.what;
  }
}

TEST_F(PubTarnTest, WithoutABridgeTheOrderIsFreedUnsent) {
  PubTarn::setActionsHandler(nullptr);
  PubTarn tarn(queue);
  statusRow(8, nullptr);
  EXPECT_EQ(tarn.publish(row), 0);  // no leak under the sanitizer
  PubTarn::setActionsHandler(&take);
  // Here the handler is set but the queue is null. Either one missing is enough to keep the order
  // from being sent.
  PubTarn noQueue(nullptr);
  EXPECT_EQ(noQueue.publish(row), 0);
  EXPECT_TRUE(gTaken.empty());
}

}  // namespace

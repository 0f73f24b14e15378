// Event rows and engine data: the shared row layout, consumer lists and
// value names.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "ixo_qxt.h"
#include "publisher/PubData.h"
#include "publisher/pub_msg.h"

namespace {

// The one row header every program shares: these are the bytes on the
// pipe between the daemon and the publisher programs.
static_assert(sizeof(ixo_evt_table_row_t) == 96288);
// A column is 128 bytes of name, 1024 of string and two 4-byte integers, 1160 in all. The row's
// 8-byte header and 83 such columns make the 96288 above.
static_assert(sizeof(ixo_evt_table_col_t) == 1160);
static_assert(offsetof(ixo_evt_table_row_t, colNum) == 0);
static_assert(offsetof(ixo_evt_table_row_t, colUsed) == 4);
static_assert(offsetof(ixo_evt_table_row_t, colTable) == 8);
static_assert(offsetof(ixo_evt_table_col_t, name) == 0);
// The fields' places are fixed one by one because a reordering could leave the total size
// unchanged and still break every reader of the bytes.
static_assert(offsetof(ixo_evt_table_col_t, strVal) == 128);
static_assert(offsetof(ixo_evt_table_col_t, intVal) == 1152);
static_assert(offsetof(ixo_evt_table_col_t, index) == 1156);

// One batch of event data as the engine hands it over.
class Batch {
 public:
  Batch() : b_(ixo_evt_createBuilder()) {}
  ~Batch() {
    // Finished data is a separate allocation from the builder, so both have to be released.
    ixo_free(data_);
    ixo_evt_deleteBuilder(b_);
  }
  // Each call adds one event with its consumers, and the order of the calls gives the row index
  // used to read them back.
  void add(const ixo_evt_table_row_t* row, std::vector<const char*> consumers) {
    ASSERT_GE(ixo_evt_builderAddEvent(b_, row, consumers.data(), static_cast<int32_t>(consumers.size())), 0);
  }
  // Builds the data from the events added so far. The pointer stays the batch's own and is valid
  // until the next call or the batch's end, so an access made on it must be finished by then.
  const void* data() {
    ixo_free(data_);
    data_ = nullptr;
    std::size_t n = 0;
    EXPECT_EQ(ixo_evt_builderFinish(b_, IXO_BYTE_ORDER_LITTLE, &data_, &n), 0);
    return data_;
  }

 private:
  ixo_evt_builder_t* b_;
  void* data_ = nullptr;
};

class PubDataTest : public testing::Test {
 protected:
  void SetUp() override {
    // Tracing to standard output is a setting of the whole process, so TearDown turns it on again
    // for the tests that follow.
    publisher_setStdoutTrace(false);
    row = PubData::createQXTTableRow(IXO_EVT_MAX_COLUMNS);
  }
  void TearDown() override {
    PubData::deleteQXTTableRow(row);
    publisher_setStdoutTrace(true);
  }
  ixo_evt_table_row_t* row = nullptr;
};

TEST_F(PubDataTest, ARowCopiedFromEngineDataKeepsItsBytesLayout) {
  PubData::setCol(row, 0, 2, nullptr);
  PubData::setCol(row, 8, -1, "web/ResGroup/Quor.ResourceGroup");
  PubData::setCol(row, 26, 512, nullptr);
  Batch batch;
  batch.add(row, {"Tarn"});
  PubData data;
  ASSERT_EQ(data.createQXTAccess(batch.data()), 0);
  ASSERT_EQ(data.getNumberRows(IXO_EVT_TABLE_EVENTS), 1);
  // A second, new row, so that the values checked below can only have come from the engine data.
  ixo_evt_table_row_t* got = PubData::createQXTTableRow(IXO_EVT_MAX_COLUMNS);
  ASSERT_EQ(data.getQXTTableRow(got, IXO_EVT_TABLE_EVENTS, 0), 0);
  // Read through raw offsets, as a program reading the pipe does.
  const auto* bytes = reinterpret_cast<const unsigned char*>(got);
  std::int32_t colNum = 0, observed = 0;
  std::memcpy(&colNum, bytes, 4);
  // Column 26 starts at 8 + 26 * 1160 = 30168, and its number lies 1152 bytes further, at 31320.
  // The string of column 8 is found likewise at 9416.
  std::memcpy(&observed, bytes + 8 + 26 * 1160 + 1152, 4);
  EXPECT_EQ(colNum, 83);
  EXPECT_EQ(observed, 512);
  EXPECT_STREQ(reinterpret_cast<const char*>(bytes + 8 + 8 * 1160 + 128), "web/ResGroup/Quor.ResourceGroup");
  EXPECT_EQ(ixo_evt_checkTableRow(got), 0);
  PubData::deleteQXTTableRow(got);
  data.deleteQXTAccess();
}

// An event with no named consumer goes to Tarn, counted as one. Empty names among others are
// dropped from both the list and the count: {"VEK", "", "RUK", "Pel"} gives three.
TEST_F(PubDataTest, ConsumerLists) {
  // Two such names and a space need 1201 characters, more than the column's 1024 bytes. The second
  // is left out, yet the shorter B after it still fits, so the count is 2.
  const std::string longName(600, 'p');
  struct Case {
    std::vector<const char*> consumers;
    const char* list;
    int count;
  } cases[] = {
      {{}, "Tarn", 1},
      {{""}, "Tarn", 1},
      {{"VEK", "", "RUK", "Pel"}, "VEK RUK Pel", 3},
      {{"", "A"}, "A", 1},
      // A name that would not fit in the column is left out whole.
      {{longName.c_str(), longName.c_str(), "B"}, nullptr, 2},
  };
  for (const Case& c : cases) {
    // The row is used again for each case, so the last case's consumers have to be cleared first.
    PubData::resetQXTTableRow(row);
    PubData::setCol(row, 0, 2, nullptr);
    Batch batch;
    batch.add(row, c.consumers);
    // A second event with its own consumer shows that the lists are kept apart by row index.
    batch.add(row, {"Other"});
    PubData data;
    ASSERT_EQ(data.createQXTAccess(batch.data()), 0);
    data.getQXTConsumerRow(row, IXO_EVT_TABLE_CONSUMERS, 0);
    const std::string want = c.list != nullptr ? c.list : longName + " B";
    EXPECT_STREQ(PubData::getQXTTableRowStrVal(row, 2), want.c_str());
    EXPECT_EQ(PubData::getQXTTableRowIntVal(row, 2), c.count);
    // Reading into the same row must replace the earlier list, not add to it.
    data.getQXTConsumerRow(row, IXO_EVT_TABLE_CONSUMERS, 1);
    EXPECT_STREQ(PubData::getQXTTableRowStrVal(row, 2), "Other");
    data.deleteQXTAccess();
  }
}

TEST_F(PubDataTest, DataThatCannotBeReadLeavesNoAccess) {
  PubData::setCol(row, 0, 2, nullptr);
  Batch batch;
  batch.add(row, {});
  const auto* good = static_cast<const unsigned char*>(batch.data());
  // The data carries its own length, which gives the bounds for the copy. The damage is done to
  // that copy, since the original belongs to the batch.
  const std::uint32_t size = ixo_get_qxt_size(good);
  std::vector<unsigned char> torn(good, good + size);
  // The last byte and the middle one are changed while the length stays true, so the data has to
  // be refused for its content.
  torn[size - 1] ^= 0xFF;
  torn[size / 2] ^= 0x5A;
  PubData data;
  EXPECT_EQ(data.createQXTAccess(torn.data()), 1);
  EXPECT_FALSE(data.hasAccess());
  data.deleteQXTAccess();  // nothing released twice
  EXPECT_EQ(data.createQXTAccess(nullptr), 1);
  // Without an access, both the row count and the row read answer -1 rather than touch any data.
  EXPECT_EQ(data.getNumberRows(0), -1);
  EXPECT_EQ(data.getQXTTableRow(row, 0, 0), -1);
}

TEST(PubStatus, AMissingValueNamesTheFirstRow) {
  // The third argument is matched against each row's number, not used as an index.
  EXPECT_STREQ(PubData::getStatus(IXO_STATE_QUORUM, IXO_STATE_QUORUM_SIZE, 3)->string, "PendingQuorum");
  EXPECT_STREQ(PubData::getStatus(IXO_STATE_QUORUM, IXO_STATE_QUORUM_SIZE, 7)->string, "HasQuorum");
  // No observed state has the number 3, so the first row's name is given; 99 does the same for the
  // categories below.
  EXPECT_STREQ(PubData::getStatus(IXO_STATE_OBSERVED, IXO_STATE_OBSERVED_SIZE, 3)->string, "Null");
  EXPECT_STREQ(PubData::getStatus(RESOURCE_TYPE, RESOURCE_TYPE_SIZE, 32)->string, "System");
  // RESOURCE_TYPE_SYSTEM is a position in the table, while 32 is the number stored there; the two
  // must not be mixed up.
  EXPECT_EQ(RESOURCE_TYPE[RESOURCE_TYPE_SYSTEM].num, 32);
  EXPECT_STREQ(PubData::getStatus(EVENT_CATEGORY, EVENT_CATEGORY_SIZE, 99)->string, EVENT_CATEGORY[0].string);
}

}  // namespace

// The event-server publisher's event texts: one golden text per category,
// the fixed slots in their place, and the 4095-character bound.
#include "pubvek/PubVekText.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "publisher/pub_msg.h"

namespace {

// Fills event rows by hand, has PubVekText turn them into event texts, and checks those texts
// whole against a golden file or in part around the fixed slots. Origin, host and date are
// constants passed in as arguments, so the expected texts do not depend on the machine or the
// clock. The fixture keeps one row and one text buffer per test; a test that builds several
// categories resets the row in between.
constexpr const char* kOrigin = "192.0.2.7";
constexpr const char* kHost = "n1.example.org";
constexpr const char* kDate = "Thu Dec 17 23:15:55 2026";

class PubVekTextTest : public testing::Test {
 protected:
  void SetUp() override {
    publisher_setStdoutTrace(false);
    row = PubData::createQXTTableRow(IXO_EVT_MAX_COLUMNS);
  }
  void TearDown() override {
    PubData::deleteQXTTableRow(row);
    publisher_setStdoutTrace(true);
  }
  // Sets columns 3 to 9, which the categories share. A column with only a text gets -1 as its
  // number, and one with only a number gets a null text. The apostrophe in column 7 puts a quote
  // character inside a value.
  void base(int category, const char* name) {
    PubData::setCol(row, 3, -1, "prod");
    PubData::setCol(row, 4, category, nullptr);
    PubData::setCol(row, 5, -1, "[StatusObservedChanged]");
    PubData::setCol(row, 6, 20, nullptr);
    PubData::setCol(row, 7, -1, "it's a test");
    PubData::setCol(row, 8, -1, name);
    PubData::setCol(row, 9, 0, nullptr);
  }
  // One row per category, with every slot of its table set.
  void fill(int category) {
    switch (category) {
      case 21:
        base(21, "Quor.Test:app:n1");
        for (int c : {39, 41, 43, 68}) PubData::setCol(row, c, 1, "Online");
        for (int c : {28, 24, 26, 30, 32, 73, 36, 12}) PubData::setCol(row, c, 1, nullptr);
        break;
      case 12:
        base(12, "Quor.Test:a");
        PubData::setCol(row, 53, -1, "StartAfter");
        PubData::setCol(row, 54, -1, "Quor.Test:b");
        PubData::setCol(row, 56, -1, "Quor.Test:a");
        break;
      case 23:
        base(23, "");
        PubData::setCol(row, 67, -1, "prod");
        for (int c : {19, 15, 17}) PubData::setCol(row, c, 1, nullptr);
        break;
      case 13:
        base(13, "Quor.ResourceGroup:web");
        PubData::setCol(row, 61, 1, nullptr);
        PubData::setCol(row, 58, -1, "Online");
        PubData::setCol(row, 62, -1, "High");
        PubData::setCol(row, 59, -1, "Operator");
        PubData::setCol(row, 63, -1, "true");
        PubData::setCol(row, 64, -1, "maintenance 'window'");
        PubData::setCol(row, 65, -1, "root");
        PubData::setCol(row, 66, -1, "Thu Dec 17 23:00:00 2026");
        break;
      case 22:
        base(22, "Quor.Test:app:n1");
        // Resource-status columns of a configuration event add nothing.
        PubData::setCol(row, 39, 1, "Online");
        break;
    }
  }
  // Copies the result into a string, so a later call that writes into `event` again leaves earlier
  // results unchanged.
  std::string text() { return PubVekText::createEvent(row, kOrigin, kHost, kDate, event); }
  ixo_evt_table_row_t* row = nullptr;
  char event[kPubTextSize];
};

// Maps a category number to its text, split at the first space: "21 abc def" gives key "21" and
// value "abc def". Blank lines, "#" lines and lines without a space are skipped. An unreadable
// file gives an empty map, which the size check in the caller reports.
std::map<std::string, std::string> ReadGolden() {
  std::map<std::string, std::string> out;
  std::ifstream in(QN_PUB_VEK_GOLDEN);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::size_t sep = line.find(' ');
    if (sep != std::string::npos) out[line.substr(0, sep)] = line.substr(sep + 1);
  }
  return out;
}

TEST_F(PubVekTextTest, GoldenTextPerCategory) {
  const std::map<std::string, std::string> golden = ReadGolden();
  ASSERT_EQ(golden.size(), 5u) << QN_PUB_VEK_GOLDEN;
  for (int category : {21, 12, 23, 13, 22}) {
    // Without the reset, columns set for the previous category would stay on the shared row.
    PubData::resetQXTTableRow(row);
    fill(category);
    auto it = golden.find(std::to_string(category));
    ASSERT_NE(it, golden.end()) << category;
    EXPECT_EQ(text(), it->second) << "category " << category;
  }
}

// The origin, source, hosts and date follow the base slots and come before
// the category's own; a category without slots ends with the date and ";".
TEST_F(PubVekTextTest, FixedSlotsSitBetweenTheBaseAndTheCategorySlots) {
  fill(22);
  const std::string fixed = std::string(";origin=") + kOrigin + ";source=Arvolen;adapter_host=" + kHost +
                            ";hostname=" + kHost + ";date='" + kDate + "'";
  std::string t = text();
  // Guards the unsigned subtraction below, which would wrap around if the text were shorter than
  // the fixed slots plus the final ";".
  ASSERT_GE(t.size(), fixed.size() + 1);
  EXPECT_EQ(t.substr(t.size() - fixed.size() - 1), fixed + ";");
  EXPECT_NE(t.find(";ax_domain_name='prod'" + fixed + ";"), std::string::npos);

  PubData::resetQXTTableRow(row);
  fill(12);
  t = text();
  std::size_t at = t.find(fixed);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(t.substr(at + fixed.size()),
            ";ax_relationship_name=StartAfter;ax_supporting_resource_name='Quor.Test:b';"
            "ax_dependent_resource_name='Quor.Test:a';");
}

// A host name too long for what is left is left out whole; the text stays
// below 4095 characters and still ends with ";".
TEST_F(PubVekTextTest, TextStaysBelow4095Characters) {
  fill(21);
  // Two copies would take 4000 characters, leaving fewer than 95 for all other slots, so only the
  // first fits.
  const std::string host(2000, 'h');
  std::string t = PubVekText::createEvent(row, kOrigin, host.c_str(), kDate, event);
  EXPECT_LT(t.size(), 4095u);
  // The slot name ";hostname=" is still written; only its value is left out.
  EXPECT_NE(t.find(";adapter_host=" + host + ";hostname="), std::string::npos);
  EXPECT_EQ(t.find(";hostname=" + host), std::string::npos) << "the second copy does not fit";
  EXPECT_EQ(t.back(), ';');
}

TEST_F(PubVekTextTest, NullArgumentsAreEmptyTexts) {
  fill(22);
  std::string t = PubVekText::createEvent(row, nullptr, nullptr, nullptr, event);
  EXPECT_NE(t.find(";origin=;source=Arvolen;adapter_host=;hostname=;date='';"), std::string::npos);
  // A null row yields an empty text, while a null buffer yields a null pointer, as there is
  // nowhere to write.
  EXPECT_STREQ(PubVekText::createEvent(nullptr, kOrigin, kHost, kDate, event), "");
  EXPECT_EQ(PubVekText::createEvent(row, kOrigin, kHost, kDate, nullptr), nullptr);
}

TEST(PubVekDate, IsTheTwentyFourCharacterLocalTime) {
  // The date is local time, so the zone is fixed first. 1797549355 is 20804 days and 83755 seconds
  // after the epoch, and 83755 seconds are 23:15:55.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(PubVekText::dateText(1797549355), "Thu Dec 17 23:15:55 2026");
  // The epoch falls on 1 January, so this checks that a one-digit day keeps the same length.
  EXPECT_EQ(PubVekText::dateText(0).size(), 24u);
}

}  // namespace

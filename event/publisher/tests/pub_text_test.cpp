// Event texts: slots, quoting, the 4095 limit, message texts and the
// automation manager's own events.
#include <gtest/gtest.h>

#include <nl_types.h>

#include <cstring>
#include <string>

#include "publisher/PubData.h"
#include "publisher/pub_msg.h"

namespace {

// Checks how event rows turn into text: slot lists, single-quote doubling, length limits and
// finished messages. Each test fills columns of one shared row with setCol, runs a PubData
// builder, and compares either the text buffer or the column the builder wrote. Message builders
// leave their result in column 7, which col() reads back. The row is created and deleted around
// every test, so columns do not carry over from one test to the next.
class PubTextTest : public testing::Test {
 protected:
  void SetUp() override {
    publisher_setStdoutTrace(false);
    row = PubData::createQXTTableRow(IXO_EVT_MAX_COLUMNS);
    event[0] = '\0';
  }
  void TearDown() override {
    PubData::deleteQXTTableRow(row);
    publisher_setStdoutTrace(true);
  }
  std::string slots(const EventAttr* table, int size, int mode) {
    // addAttributes appends to what the buffer holds, so it is emptied here; a test can then call
    // slots() repeatedly and compare whole texts.
    event[0] = '\0';
    PubData::addAttributes(table, size, row, event, mode);
    return event;
  }
  // A column without text reads as "", so string comparisons fail with a message instead of
  // dereferencing null.
  const char* col(int c) {
    const char* s = PubData::getQXTTableRowStrVal(row, c);
    return s != nullptr ? s : "";
  }
  ixo_evt_table_row_t* row = nullptr;
  char event[kPubTextSize];
};

TEST_F(PubTextTest, QuotedSlotsDoubleEverySingleQuote) {
  PubData::setCol(row, 7, 0, "it's 'done'");
  const EventAttr msg[] = {{7, ";msg=", nullptr, ATTR_KIND_QUOTED}};
  // The three quotes at the end are the doubled quote after done plus the one that closes the
  // slot. Mode 0 neither wraps nor doubles.
  EXPECT_EQ(slots(msg, 1, 1), ";msg='it''s ''done'''");
  EXPECT_EQ(slots(msg, 1, 0), ";msg=it's 'done'");
}

TEST_F(PubTextTest, UnsetIntegersAndEmptyTextsLeaveTheirSlotOut) {
  // An entry holds the column, the slot's prefix, an optional name table, and either that table's
  // size or the kind of value.
  const EventAttr table[] = {{14, ";n=", nullptr, ATTR_KIND_INT},
                             {15, ";m=", nullptr, ATTR_KIND_INT},
                             {53, ";t=", nullptr, ATTR_KIND_TEXT},
                             {54, ";q=", nullptr, ATTR_KIND_QUOTED},
                             {26, ";o=", IXO_STATE_OBSERVED, IXO_STATE_OBSERVED_SIZE}};
  // Zero is a set value and must appear as ";m=0", while column 14, never set, gives no slot at
  // all.
  PubData::setCol(row, 15, 0, nullptr);
  PubData::setCol(row, 26, 3, nullptr);  // not in the table: its first name
  EXPECT_EQ(slots(table, 5, 1), ";m=0;o=Null");
  // Once filled, the slots appear in table order, not in the order the columns were set.
  PubData::setCol(row, 14, 7, nullptr);
  PubData::setCol(row, 53, -1, "Rel");
  PubData::setCol(row, 54, -1, "x");
  EXPECT_EQ(slots(table, 5, 1), ";n=7;m=0;t=Rel;q='x';o=Null");
}

TEST_F(PubTextTest, AppendsStayBelow4095Characters) {
  std::string big(4090, 'a');
  std::strcpy(event, big.c_str());
  PubData::strcatUnicode(event, "1234", 0);  // 4094: fits
  EXPECT_EQ(std::strlen(event), 4094u);
  PubData::strcatUnicode(event, "5", 0);  // would be 4095: left out whole
  EXPECT_EQ(std::strlen(event), 4094u);
  // Mode 1 has to respect the same limit as mode 0.
  PubData::strcatUnicode(event, "5", 1);
  EXPECT_EQ(std::strlen(event), 4094u);

  // escapeString refuses a text that cannot fit, and cuts one whose doubled
  // quotes would run past the limit.
  std::strcpy(event, big.c_str());
  // 4090 + 5 would be 4095, one above the longest allowed text of 4094, so nothing is appended.
  PubData::escapeString(event, "abcde");
  EXPECT_EQ(std::strlen(event), 4090u);
  std::strcpy(event, big.c_str());
  PubData::escapeString(event, "''''");  // 4 + 4 doubled quotes: cut at 4094
  EXPECT_EQ(std::strlen(event), 4094u);
  EXPECT_EQ(std::string(event + 4090), "''''");
  // A null target and a null source must both be tolerated; these calls have no expectation beyond
  // returning.
  PubData::strcatUnicode(nullptr, "x", 0);
  PubData::escapeString(event, nullptr);
}

TEST_F(PubTextTest, MessagesWithLongestNamesStayBounded) {
  // Names and domain of 1023 characters each: the message is cut at the
  // column's 1023 bytes, at a whole character.
  std::string name(1021, 'r');
  // The two bytes of this one character bring the name to exactly 1023 and put a multi-byte
  // character at its very end, where a cut by bytes could split it.
  name += "\xC3\xA4";
  const std::string domain(1023, 'd');
  PubData::setCol(row, 3, -1, domain.c_str());
  PubData::setCol(row, 8, -1, name.c_str());
  const std::string common(1023, 'c');
  for (int c : {39, 41, 43, 68}) PubData::setCol(row, c, 1, common.c_str());
  // Each of these message numbers must give a text that is not empty, even with every name at full
  // length.
  for (int msg : {136, 143, 156, 163, 141, 142, 190, 999}) {
    PubData::setCol(row, 4, 12, nullptr);
    PubData::createAttributeEventMessage(row, msg);
    const char* text = col(7);
    EXPECT_LE(std::strlen(text), 1023u) << msg;
    EXPECT_GT(std::strlen(text), 0u) << msg;
  }
  PubData::setCol(row, 8, -1, "rg");
  PubData::setCol(row, 3, -1, "dom");
  // With short names the wording itself can be checked. Only the start is compared, because
  // columns 39, 41, 43 and 68 still hold their 1023-character texts.
  PubData::createAttributeEventMessage(row, 143);
  EXPECT_EQ(std::string(col(7)).rfind(
                "2621-759 AX detected a status change of resource \"rg\" in domain \"dom\".", 0),
            0u);
}

// The source "a/Float/Quor.Test" is expected as "Quor.Test:a", so the last part moves to the front
// and the middle one is dropped. The target is already in that form and must come through
// unchanged.
TEST_F(PubTextTest, RelationshipDeletionNamesTypeSourceAndTarget) {
  PubData::setCol(row, 3, -1, "dom");
  PubData::setCol(row, 4, 12, nullptr);
  PubData::setCol(row, 53, -1, "StartAfter");
  PubData::setCol(row, 56, -1, "a/Float/Quor.Test");
  PubData::setCol(row, 54, -1, "Quor.Test:b");
  PubData::createAttributeEventMessage(row, 142);
  EXPECT_STREQ(
      col(7),
      "2621-758 AX detected a deleted configuration in domain \"dom\".  Relationship of type \"StartAfter\" "
      "with source resource \"Quor.Test:a\" and target resource \"Quor.Test:b\" deleted.");
}

// Second argument 0 builds the start event and 1 the stop event. An empty cluster name must show
// as "N/A" both in column 3 and inside the message.
TEST_F(PubTextTest, AutomationManagerStartWithoutClusterName) {
  PubData::setCol(row, 17, 1, nullptr);
  PubData::createAutomationManagerEventAttributes(row, 0, "");
  EXPECT_STREQ(col(3), "N/A");
  EXPECT_STREQ(col(5), "[StartedAutomationManager]");
  EXPECT_EQ(PubData::getQXTTableRowIntVal(row, 6), 20);
  EXPECT_EQ(PubData::getQXTTableRowIntVal(row, 4), 23);
  EXPECT_STREQ(col(2), "ALL RUK");
  EXPECT_STREQ(
      col(7),
      "2621-753 AX automation manager started successfully in domain \"N/A\".  Operational quorum state: "
      "\"HasQuorum\", Automation mode: \"Auto\"");

  // The row is used again for the stop event, so the columns of the start event are cleared first.
  PubData::resetQXTTableRow(row);
  PubData::createAutomationManagerEventAttributes(row, 1, "prod");
  EXPECT_STREQ(col(3), "prod");
  EXPECT_STREQ(col(5), "[StoppedAutomationManager,AutomationDisabled]");
  EXPECT_EQ(PubData::getQXTTableRowIntVal(row, 6), 30);
  // Column 8 was not set, so the expected text goes from the reason straight to ax_resource_type
  // without a resource name slot.
  PubData::buildEventText(row, event, 1);
  EXPECT_STREQ(
      event,
      "Arvolen_Domain_Status_Change;ax_event_category=DomainEvent;ax_event_subcategory=StatusChanged;"
      "severity=WARNING;msg='2621-754 AX automation manager stopped successfully in domain \"prod\".  "
      "Operational quorum state: \"HasQuorum\", Automation mode: \"Manual\"';ax_event_reason=["
      "StoppedAutomationManager,AutomationDisabled];ax_resource_type=Cluster;ax_domain_name='prod';"
      "ax_status_session=InSession;ax_status_quorum=HasQuorum;ax_automation_mode=Manual;");
}

}  // namespace

namespace {

// A catalogue of the messages locale: a text that takes the arguments as
// the default does is used; one that would read them otherwise is not.
TEST_F(PubTextTest, CatalogueTextsAreUsedOnlyWhenTheyTakeTheDefaultsArguments) {
  // cv_pub_catd is shared by the whole process, so its value is kept here and put back at the end;
  // later tests then do not read from the closed catalogue.
  nl_catd saved = cv_pub_catd;
  cv_pub_catd = catopen(QN_PUB_TEST_CATALOG, 0);
  // catopen reports failure as -1 cast to nl_catd, not as null.
  ASSERT_NE(cv_pub_catd, reinterpret_cast<nl_catd>(-1));
  PubData::setCol(row, 3, -1, "dom");
  PubData::setCol(row, 8, -1, "rg/ResGroup/Quor.ResourceGroup");
  PubData::createAttributeEventMessage(row, 143);
  EXPECT_EQ(std::string(col(7)).rfind("Ressource \"Quor.ResourceGroup:rg\" in Domaene \"dom\".", 0), 0u)
      << col(7);
  // The English default is expected here although the catalogue is open, the case where its text
  // is passed over.
  PubData::createAttributeEventMessage(row, 136);
  EXPECT_STREQ(col(7), "2621-750 AX event with unknown reason in domain \"dom\".");
  catclose(cv_pub_catd);
  cv_pub_catd = saved;
}

}  // namespace

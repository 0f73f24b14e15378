// The event filter's decision table.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>

#include "publisher/PubData.h"
#include "publisher/PubFilter.h"
#include "publisher/pub_msg.h"

namespace {

// Drives the event filter with rows built from short column lists and checks both its return value
// and the columns it rewrites in place. The fixture owns one row, allocated before each test and
// freed after it. check() resets that row, fills it and runs the filter; str() and num() then read
// the outcome from the same row, so they describe the latest check() only. In these tables 0 goes
// with a row to be published and 1 with an ignored one, and an ignored row may still have had
// columns filled in.
struct Col {
  int col;
  int value;
  const char* text;
};

class PubFilterTest : public testing::Test {
 protected:
  void SetUp() override {
    // This switch lies outside the fixture and outlives it, which is why TearDown turns tracing on
    // again for whatever runs next.
    publisher_setStdoutTrace(false);
    row = PubData::createQXTTableRow(IXO_EVT_MAX_COLUMNS);
  }
  void TearDown() override {
    PubData::deleteQXTTableRow(row);
    publisher_setStdoutTrace(true);
  }
  // Columns missing from the list keep their reset value, so a case names only what matters to it.
  // The row is left as the filter wrote it, and the next call wipes it.
  int check(std::initializer_list<Col> cols) {
    PubData::resetQXTTableRow(row);
    for (const Col& c : cols) PubData::setCol(row, c.col, c.value, c.text);
    return filter.checkEventAttributes(row);
  }
  // A column without text reads as an empty string, so comparing with "" cannot tell a missing
  // text from an empty one.
  std::string str(int c) {
    const char* s = PubData::getQXTTableRowStrVal(row, c);
    return s != nullptr ? s : "";
  }
  int num(int c) { return PubData::getQXTTableRowIntVal(row, c); }

  PubFilter filter;
  // Null until SetUp has run. The row is created and deleted through PubData, never with plain new
  // and delete.
  ixo_evt_table_row_t* row = nullptr;
};

TEST_F(PubFilterTest, CategoriesFromFamilyAndType) {
  struct Case {
    int family, type;
    int result;
    // Expected value of column 4 after the check, with -1 where the pair forms no category.
    int code;
  } cases[] = {{2, 3, 1, 23},
               {2, 1, 1, 21},
               {1, 1, 1, 22},
               {1, 2, 1, 12},
               {1, 3, 1, 13},
               {2, 2, 1, -1},
               {3, 1, 1, -1},
               {0, 0, 1, -1},
               // Values no engine writes, from a damaged row: ignored, never
               // a category formed by an overflow.
               {1332103424, 2, 1, -1},
               {-2147483647 - 1, 3, 1, -1},
               {2, 2147483647, 1, -1}};
  // Accepted pairs mostly read as family times ten plus type: 2 and 3 give 23, 1 and 2 give 12.
  // The exception is 1 and 1, which gives 22 instead of 11, while 2 and 2 gives no category
  // although the same sum would be 22. With family 1332103424 that sum would be far above the int
  // limit of 2147483647.
  for (const Case& c : cases) {
    // Without any change every accepted row has only the Unknown reason:
    // ignored, but completed with its category.
    EXPECT_EQ(check({{0, c.family, nullptr}, {1, c.type, nullptr}}), c.result) << c.family << c.type;
    // The category is checked although the row was ignored: 2 and 3 return 1, yet column 4 holds
    // 23.
    EXPECT_EQ(num(4), c.code) << c.family << c.type;
  }
  // A configuration row that was created is published under code 22.
  EXPECT_EQ(check({{0, 1, nullptr}, {1, 1, nullptr}, {14, 1, nullptr}, {8, -1, "a/Fixed/Quor.Test/n1"}}), 0);
  // Family and type are the same as in the ignored case of the table. Column 14 set to 1 supplies
  // the change that gets this row published.
  EXPECT_EQ(num(4), 22);
  EXPECT_EQ(str(5), "[ConfigurationCreated]");
  // The 1 comes from the word Fixed in the second part of the resource name. That word does not
  // appear in the translated name, so column 9 is where it survives.
  EXPECT_EQ(num(9), 1);
  EXPECT_EQ(str(8), "Quor.Test:a:n1");
}

// A category already in column 4 makes the filter leave the row alone. Family 9 would form no
// category, but the result is still 0, the name keeps its slashes and no reason list is written.
TEST_F(PubFilterTest, ARowWithItsCategorySetPassesUnchanged) {
  EXPECT_EQ(check({{4, 23, nullptr}, {0, 9, nullptr}, {8, -1, "x/Fixed/C"}}), 0);
  EXPECT_EQ(str(8), "x/Fixed/C");
  EXPECT_EQ(str(5), "");
}

// Requests are family 1 with type 3, so category 13. Column 59 names the source of the request and
// column 2 the consumers. Both the result and the consumer list can depend on the source.
TEST_F(PubFilterTest, RequestSources) {
  struct Case {
    const char* source;
    const char* consumers;
    int result;
    const char* after;
  } cases[] = {
      {"OperatorX", "ALL", 0, "ALL"}, {"ExtSched", "ALL", 0, "ALL"}, {"Automation", "ALL", 0, "ALL"},
      {"UNKNOWN", "ALL", 0, "ALL"},   {"Console", "ALL", 1, "ALL"},  {"zenor", "ALL RUK", 0, "RUK"},
      {"zenorAuto", "ALL", 1, "ALL"}, {nullptr, "ALL", 0, "ALL"},
  };
  // A null source leaves column 59 without text, and such a request is still published.
  for (const Case& c : cases) {
    EXPECT_EQ(check({{0, 1, nullptr},
                     {1, 3, nullptr},
                     {14, 1, nullptr},
                     {2, 1, c.consumers},
                     {59, -1, c.source},
                     {60, -1, "rg1/ResGroup/Quor.ResourceGroup"}}),
              c.result)
        << (c.source ? c.source : "(none)");
    // Only the zenor case changes the list: "ALL RUK" loses ALL and goes out to RUK alone. Console
    // and zenorAuto with just ALL are ignored and their text stays as it was.
    EXPECT_EQ(str(2), c.after) << (c.source ? c.source : "(none)");
  }
  // The translated request resource and its type.
  EXPECT_EQ(str(8), "Quor.ResourceGroup:rg1");
  // Reads the row left by the last pass of the loop. Neither column 8 nor column 9 was set there:
  // both were derived from column 60, whose type word ResGroup stands for 8.
  EXPECT_EQ(num(9), 8);
}

TEST_F(PubFilterTest, RequestPriorityWinningAndAction) {
  struct Case {
    int prio;
    const char* text;
  } prios[] = {{0x00000000, "Low"},   {0x01FFFFFF, "Low"},   {0x02000000, "High"},
               {0x03000000, "Force"}, {0x0F000000, "Force"}, {0x70000000, "Low"}};
  // The results follow bits 24 to 27 of the number. 0x01FFFFFF is still Low, so the lower 24 bits
  // do not count, and 0x70000000 is Low because those four bits are 0. A 2 there gives High, and 3
  // and 15 both give Force.
  for (const Case& c : prios) {
    check({{0, 1, nullptr}, {1, 3, nullptr}, {14, 1, nullptr}, {62, c.prio, nullptr}});
    EXPECT_EQ(str(62), c.text) << std::hex << c.prio;
  }
  // The last hexadecimal digit decides: 0x12 ends in 2 and 0x34 in 4, so both count like the plain
  // 2 and 4. The value 3 further down gives False, so this is no test for nonzero.
  for (int w : {2, 4, 0x12, 0x34}) {
    check({{0, 1, nullptr}, {1, 3, nullptr}, {14, 1, nullptr}, {63, w, nullptr}});
    EXPECT_EQ(str(63), "True") << w;
  }
  check({{0, 1, nullptr}, {1, 3, nullptr}, {14, 1, nullptr}, {63, 3, nullptr}, {58, -1, "lockSomething"}});
  EXPECT_EQ(str(63), "False");
  // Column 61 was not set in this row. Its text comes from column 58, whose value begins with
  // "lock".
  EXPECT_EQ(str(61), "Lock");
  check({{0, 1, nullptr}, {1, 3, nullptr}, {14, 2, nullptr}, {58, -1, "desiredMove"}, {61, 2, nullptr}});
  EXPECT_EQ(str(61), "Move");
  // Column 14 selects the configuration reason: 2 stands for deleted, where 1 stood for created.
  EXPECT_EQ(str(5), "[ConfigurationDeleted]");
}

// Relationships are family 1 with type 2, so category 12. Column 53 holds the relationship name,
// and columns 54 and 56 hold the two resources it joins.
TEST_F(PubFilterTest, RelationshipWords) {
  struct Case {
    const char* engine;
    int result;
    const char* admin;
  } cases[] = {
      {"bind/StartsAfter", 0, "StartAfter"},   {"DependsOn/IfOnline", 0, "DependsOnAny"},
      {"StopsAfter", 0, "StopAfter"},          {"ForceDown/IfOffline", 0, "ForcedDownBy"},
      {"CollocatedSite", 0, "CollocatedSite"}, {"AntiAffinity", 0, "AntiAffinity"},
      {"IsStartable", 1, "IsStartable"},       {"MakesWay", 1, "MakesWay"},
      {"HasMonitor", 1, "HasMonitor"},
  };
  // A leading "bind/" is dropped, but a part after the slash can belong to the name:
  // DependsOn/IfOnline becomes DependsOnAny.
  for (const Case& c : cases) {
    EXPECT_EQ(check({{0, 1, nullptr},
                     {1, 2, nullptr},
                     {14, 1, nullptr},
                     {53, -1, c.engine},
                     {54, -1, "b/Float/Quor.Test"},
                     {56, -1, "app?data/Fixed/Quor.Application/node01"}}),
              c.result)
        << c.engine;
    // The ignored relationships are checked too: they return 1 and keep the engine's word.
    EXPECT_EQ(str(53), c.admin) << c.engine;
  }
  check({{0, 1, nullptr},
         {1, 2, nullptr},
         {14, 1, nullptr},
         {53, -1, "StartsAfter"},
         {54, -1, "b/Float/Quor.Test"},
         {56, -1, "app?data/Fixed/Quor.Application/node01"}});
  // A name of three parts has no node, so the result ends after the resource name.
  EXPECT_EQ(str(54), "Quor.Test:b");
  // The question mark stands for a slash inside the resource name, since a real slash would
  // separate parts. It is turned back here: app?data becomes app/data.
  EXPECT_EQ(str(56), "Quor.Application:app/data:node01");
  // No relationship name: passes that step unchanged.
  EXPECT_EQ(check({{0, 1, nullptr}, {1, 2, nullptr}, {14, 1, nullptr}}), 0);
}

// The translation is static and works without a row. It returns 0 with the rearranged name and the
// type word, or 1 when the text does not have the expected parts, as with the two parts of
// ZENOR_Storage/Group or the empty first part of /x/y/z.
TEST(PubFilterNames, EngineNamesBecomeClassNameNode) {
  struct Case {
    const char* engine;
    int rc;
    const char* name;
    const char* word;
  } cases[] = {
      {"app?data/Fixed/Quor.Application/node01", 0, "Quor.Application:app/data:node01", "Fixed"},
      {"rg1/ResGroup/Quor.ResourceGroup", 0, "Quor.ResourceGroup:rg1", "ResGroup"},
      {"ZENOR_Storage/Group", 1, "", ""},
      {"/x/y/z", 1, "", ""},
      {"plain", 1, "", ""},
  };
  for (const Case& c : cases) {
    // Fresh strings for each case, so the empty values expected after a failure show that nothing
    // was written, not that old contents are cleared.
    std::string name, word;
    EXPECT_EQ(PubFilter::translateResourceName(c.engine, name, word), c.rc) << c.engine;
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(word, c.word);
  }
}

// Each known type word has a bit of its own, from 1 for Fixed to 64 for Cluster. An unknown word
// and a name that cannot be translated both give 0.
TEST_F(PubFilterTest, ConfigurationTypesFromTheTypeWord) {
  struct Case {
    const char* name;
    int type;
  } cases[] = {{"a/Fixed/C/n", 1},  {"a/Float/C", 2},        {"a/Concurrent/C", 4},
               {"a/ResGroup/C", 8}, {"a/Equivalency/C", 16}, {"n1/Node/Quor.PeerNode", 32},
               {"c/Cluster/C", 64}, {"a/Other/C", 0},        {"ZENOR_Storage/Group", 0}};
  for (const Case& c : cases) {
    check({{0, 1, nullptr}, {1, 1, nullptr}, {14, 2, nullptr}, {8, -1, c.name}});
    EXPECT_EQ(num(9), c.type) << c.name;
  }
  // The domain's own ZENOR? resources are not published.
  EXPECT_EQ(
      check({{0, 1, nullptr}, {1, 1, nullptr}, {14, 1, nullptr}, {3, -1, "ZENOR?x"}, {8, -1, "a/Fixed/C/n"}}),
      1);
}

// Engine resource status rows: the reasons, the one with the highest number
// deciding severity and message.
TEST_F(PubFilterTest, ResourceStatusReasons) {
  struct Case {
    const char* what;
    // The array behind each list lives as long as cases itself, because it is bound during the
    // initialisation of that array. Building a Case by assignment from a temporary list would
    // leave this dangling.
    std::initializer_list<Col> cols;
    int result;
    // The complete text of column 5, so the order of the reasons matters as well as their
    // presence.
    const char* reasons;
    int severity;
    // Only the beginning of column 7 is compared, which leaves the rest of the message open.
    const char* messagePrefix;
  } cases[] = {
      {"group online",
       {{9, 8, nullptr},
        {24, 64, nullptr},
        {25, 16, nullptr},
        {26, 512, nullptr},
        {27, 4, nullptr},
        {28, 1, nullptr},
        {29, 1, nullptr},
        {30, 2, nullptr},
        {31, 2, nullptr},
        {32, 4, nullptr},
        {33, 4, nullptr},
        {70, 1, nullptr}},
       0,
       "[StatusObservedChanged,StatusCompoundChanged,StatusCommonOperationalChanged,"
       "StatusCommonObservedChanged,"
       "StatusCommonCompoundChanged,FinishedAutomation]",
       20,
       "2621-771 AX completed automation operation for resource group \"Quor.ResourceGroup:rg\""},
      {"fixed online",
       {{9, 1, nullptr},
        {24, 64, nullptr},
        {25, 16, nullptr},
        {26, 512, nullptr},
        {27, 4, nullptr},
        {28, 1, nullptr},
        {29, 1, nullptr},
        {30, 2, nullptr},
        {31, 2, nullptr},
        {32, 4, nullptr},
        {33, 4, nullptr},
        {70, 1, nullptr}},
       0,
       "[StatusObservedChanged,StatusCompoundChanged,StatusCommonOperationalChanged,"
       "StatusCommonObservedChanged,"
       "StatusCommonCompoundChanged,ResourceOnline]",
       20,
       "2621-778 AX set the resource"},
      {"failed resource",
       {{9, 1, nullptr},
        {24, 1, nullptr},
        {25, 64, nullptr},
        {26, 8, nullptr},
        {27, 512, nullptr},
        {28, 1, nullptr},
        {29, 1, nullptr},
        {30, 2, nullptr},
        {31, 2, nullptr},
        {32, 4, nullptr},
        {33, 4, nullptr},
        {70, 1, nullptr}},
       0,
       "[StatusObservedChanged,StatusCompoundChanged,StatusCommonOperationalChanged,"
       "StatusCommonObservedChanged,"
       "StatusCommonCompoundChanged,ResourceBroken]",
       50,
       "2621-790 AX detected a problem in domain \"dom\". The resource"},
      {"node left, unplanned",
       {{9, 32, nullptr},
        {24, 64, nullptr},
        {25, 64, nullptr},
        {26, 2, nullptr},
        {27, 512, nullptr},
        {28, 1, nullptr},
        {29, 1, nullptr},
        {30, 2, nullptr},
        {31, 2, nullptr},
        {32, 4, nullptr},
        {33, 4, nullptr},
        {38, 1, nullptr}},
       0,
       "[StatusObservedChanged,StatusCommonOperationalChanged,StatusCommonObservedChanged,"
       "StatusCommonCompoundChanged,SystemLeftCluster]",
       50,
       "2621-781 AX detected that the system"},
      {"node left, planned",
       {{9, 32, nullptr},
        {24, 64, nullptr},
        {25, 64, nullptr},
        {26, 4, nullptr},
        {27, 512, nullptr},
        {28, 1, nullptr},
        {29, 1, nullptr},
        {30, 2, nullptr},
        {31, 2, nullptr},
        {32, 4, nullptr},
        {33, 4, nullptr}},
       0,
       "[StatusObservedChanged,StatusCommonOperationalChanged,StatusCommonObservedChanged,"
       "StatusCommonCompoundChanged,SystemLeftCluster]",
       30,
       "2621-781 AX detected that the system"},
      {"nothing changed",
       {{9, 1, nullptr},
        {24, 64, nullptr},
        {25, 64, nullptr},
        {26, 512, nullptr},
        {27, 512, nullptr},
        {28, 1, nullptr},
        {29, 1, nullptr},
        {30, 2, nullptr},
        {31, 2, nullptr},
        {32, 4, nullptr},
        {33, 4, nullptr}},
       1,
       "[Unknown]",
       0,  // Unknown (0) never rises above the starting highest reason
       "2621-750"},
      {"only no status change",
       {{9, 1, nullptr},
        {24, 64, nullptr},
        {25, 64, nullptr},
        {26, 512, nullptr},
        {27, 512, nullptr},
        {28, 1, nullptr},
        {29, 1, nullptr},
        {30, 2, nullptr},
        {31, 2, nullptr},
        {32, 4, nullptr},
        {33, 4, nullptr},
        {77, 1, nullptr}},
       0,
       "[NoStatusChange]",
       20,
       "2621-750"},
      {"sacrificed binding",
       {{9, 2, nullptr},
        {24, 64, nullptr},
        {25, 64, nullptr},
        {26, 4, nullptr},
        {27, 4, nullptr},
        {28, 1, nullptr},
        {29, 1, nullptr},
        {30, 16, nullptr},
        {31, 16, nullptr},
        {32, 4, nullptr},
        {33, 4, nullptr}},
       0,
       "[ResourceSacrificed]",
       50,
       "2621-788"},
  };
  // Columns 24 to 33 work as pairs, and a difference within a pair is a change: 24 against 25
  // holding 64 and 16 gives StatusObservedChanged. With all five pairs equal the row is ignored as
  // Unknown, unless something else gives a reason, such as column 77, or the value 16 in column 30
  // of the sacrificed binding.
  for (const Case& c : cases) {
    // Filled by hand instead of through check(), because the columns common to all cases go in
    // first and the case's own are added before the filter runs.
    PubData::resetQXTTableRow(row);
    // Family 2 with type 1, set on the next line, makes this category 21.
    PubData::setCol(row, 0, 2, nullptr);
    PubData::setCol(row, 1, 1, nullptr);
    PubData::setCol(row, 3, -1, "dom");
    // The first letter of the label picks the name, so a new label starting with g gets the
    // resource group. The node cases run with a Fixed name, and column 9 holding 32 marks them as
    // nodes.
    PubData::setCol(row, 8, -1, c.what[0] == 'g' ? "rg/ResGroup/Quor.ResourceGroup" : "r/Fixed/Quor.Test/n1");
    for (const Col& col : c.cols) PubData::setCol(row, col.col, col.value, col.text);
    EXPECT_EQ(filter.checkEventAttributes(row), c.result) << c.what;
    EXPECT_EQ(str(5), c.reasons) << c.what;
    // Leaving the cluster has two severities: 50 with column 26 at 2 and column 38 set, 30 with
    // column 26 at 4 and no column 38.
    EXPECT_EQ(num(6), c.severity) << c.what;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test. A
    // message without the prefix gives npos.
    EXPECT_EQ(str(7).rfind(c.messagePrefix, 0), 0u) << c.what << ": " << str(7);
    // Health is never the engine's here.
    EXPECT_EQ(num(36), 0);
    EXPECT_EQ(str(36), "NotApplicable");
  }
}

TEST_F(PubFilterTest, ForcedDesiredStateAndExcludedFlag) {
  struct Case {
    int type;
    const char* name;
    int desired;
  } cases[] = {{16, "e/Equivalency/Quor.Equivalency", 1},
               {32, "n1/Node/Quor.PeerNode", 1},
               {1, "en0/Fixed/Quor.NetworkInterface/n1", 1},
               {1, "a/Fixed/Quor.Test/n1", 2},
               {2, "a/Float/Quor.Test", 2}};
  for (const Case& c : cases) {
    check({{0, 2, nullptr},
           {1, 1, nullptr},
           {9, c.type, nullptr},
           {8, -1, c.name},
           {28, 2, nullptr},
           {26, 4, nullptr},
           {27, 512, nullptr}});
    // Column 28 goes in as 2 for every case. It comes back as 1 for equivalencies, for nodes and
    // for the network interface class, and stays 2 for the others. The interface has type 1 like
    // a/Fixed/Quor.Test/n1, so there the class in the name decides.
    EXPECT_EQ(num(28), c.desired) << c.name;
  }
  check({{0, 2, nullptr},
         {1, 1, nullptr},
         {9, 1, nullptr},
         {8, -1, "a/Fixed/Quor.Test/n1"},
         {71, 4096, nullptr},
         {24, 64, nullptr},
         {26, 4, nullptr},
         {27, 512, nullptr},
         {28, 2, nullptr},
         {32, 4, nullptr}});
  // Column 71 is the input and column 73 the output, which gets both the number and its word. The
  // same value also sets column 12 and the text in column 43.
  EXPECT_EQ(num(73), 4096);
  EXPECT_EQ(str(73), "ResourceSuspended");
  EXPECT_EQ(num(12), 1);
  EXPECT_EQ(str(43), "[Dormant]");
  // A control state the library does not know: Null and the failure
  // defaults.
  check({{0, 2, nullptr}, {1, 1, nullptr}, {9, 1, nullptr}, {71, 3, nullptr}, {26, 3, nullptr}});
  // The unknown number 3 is not passed through: column 73 becomes 0.
  EXPECT_EQ(num(73), 0);
  EXPECT_EQ(str(73), "Null");
  EXPECT_EQ(str(43), "[Unknown]");
  EXPECT_EQ(num(68), 1);
  EXPECT_EQ(str(68), "Warning");
}

}  // namespace

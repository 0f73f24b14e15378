/*
 * Checks parseSpec, which turns a comma-separated list of component:category entries into
 * SpecEntry values or refuses the whole list. The show helper flattens the parsed entries into one
 * string, so that their order, names and levels are compared at once.
 */
#include "tr_spec.h"

#include <ostream>
#include <gtest/gtest.h>

#include <string>
#include "qn_test/case_name.h"

namespace {

using moxa_base::tr_detail::parseSpec;

struct SpecCase {
  const char* text;
  bool valid;
  const char* entries;  // "comp:cat=level;..." as parsed
};
void PrintTo(const SpecCase& c, std::ostream* os) { *os << qn_test::caseName(c.text); }

std::string show(const std::vector<moxa_base::tr_detail::SpecEntry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    out += e.component + ":" + e.category + "=" + std::to_string(e.level) + ";";
  }
  return out;
}

class SpecParse : public ::testing::TestWithParam<SpecCase> {};

TEST_P(SpecParse, ParsesOrRejectsWhole) {
  const SpecCase& c = GetParam();
  auto parsed = parseSpec(c.text, true);
  ASSERT_EQ(parsed.has_value(), c.valid) << c.text;
  if (c.valid) {
    EXPECT_EQ(show(*parsed), c.entries);
  }
}

// Blanks around a part are trimmed and empty entries skipped, but a blank inside a name is
// refused. Levels run from 0 to 255, so 256 and -1 fail. In the last case a valid first entry does
// not save the list.
INSTANTIATE_TEST_SUITE_P(
    Cases, SpecParse,
    ::testing::Values(SpecCase{"*:Errors=255,_GSA:Info=2,_MVD:Info=2", true,
                               "*:Errors=255;_GSA:Info=2;_MVD:Info=2;"},
                      SpecCase{"*:*=255", true, "*:*=255;"}, SpecCase{"", true, ""},
                      SpecCase{" _MVD : Audit = 7 ,, ", true, "_MVD:Audit=7;"},
                      SpecCase{"_MVD:Info=0", true, "_MVD:Info=0;"}, SpecCase{"_MVD:Info=256", false, ""},
                      SpecCase{"_MVD:Info=-1", false, ""}, SpecCase{"_MVD:Info=", false, ""},
                      SpecCase{"_MVD:Info=2x", false, ""}, SpecCase{"_MVD=2", false, ""},
                      SpecCase{"_MVD:Info", false, ""}, SpecCase{":Info=2", false, ""},
                      SpecCase{"_M*D:Info=2", false, ""}, SpecCase{"_MVD:In fo=2", false, ""},
                      SpecCase{"*:Errors=255,bad", false, ""}),
    qn_test::indexAndNameBy(&SpecCase::text));

TEST(MapParse, TakesEntriesWithoutLevels) {
  // With false an entry carries no level and 0 is stored; component and category are still both
  // needed, so "_MVD" alone fails.
  auto parsed = parseSpec("_MVD:Audit, *:Publisher", false);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(show(*parsed), "_MVD:Audit=0;*:Publisher=0;");
  EXPECT_FALSE(parseSpec("_MVD", false).has_value());
}

}  // namespace

// The event text map.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "tessaly/EventMap.h"

namespace {

using tessaly::eventmap;
using Map = std::map<std::string, std::string>;

// Parses event texts and compares the resulting map with the expected one, then checks its printed
// form. The first nonempty field becomes "event", the last is a terminator that makes no entry,
// and those between split at their first equals sign. So "ClassA;severity=HARMLESS" loses the
// severity, and of "x=1;x=2" the first stays.
TEST(EventMap, CaseTable) {
  struct Case {
    const char* text;
    Map expected;
  } cases[] = {
      {"ClassA;severity=HARMLESS;msg=up;END", {{"event", "ClassA"}, {"msg", "up"}, {"severity", "HARMLESS"}}},
      {"ClassA;severity=HARMLESS", {{"event", "ClassA"}}},
      {"ClassA", {{"event", "ClassA"}}},
      {"ClassA;;x=1;;END", {{"event", "ClassA"}, {"x", "1"}}},
      {"ClassA;msg=\"a;b\";END", {{"event", "ClassA"}, {"msg", "a;b"}}},
      {"ClassA;msg=\"say \"\"hi\"\"\";END", {{"event", "ClassA"}, {"msg", "say \"hi\""}}},
      {"ClassA;x=1;x=2;END", {{"event", "ClassA"}, {"x", "1"}}},
      {"ClassA;event=Other;END", {{"event", "ClassA"}}},
      {"ClassA;flag;END", {{"event", "ClassA"}, {"flag", "flag"}}},
      {"ClassA;=v;END", {{"event", "ClassA"}, {"", "v"}}},
      {"ClassA;a=b=c;END", {{"event", "ClassA"}, {"a", "b=c"}}},
      {"ClassA;\"\";END", {{"event", "ClassA"}, {"\"", "\""}}},
      {";ClassA; x = 1 ;END;", {{"event", "ClassA"}, {" x ", " 1 "}}},
      // An unclosed quote: the rest of the text is the current field.
      {"ClassA;msg=\"a;b;END", {{"event", "ClassA"}}},
      {"ClassA;msg=\"a;b;END\";", {{"event", "ClassA"}}},
      {"ClassA;k=1;msg=\"a;b", {{"event", "ClassA"}, {"k", "1"}}},
      {"", {}},
      {";;;", {}},
  };
  for (const Case& c : cases) {
    eventmap m(c.text);
    EXPECT_EQ(Map(m.begin(), m.end()), c.expected) << c.text;
  }
  // The open quote takes in the semicolons, so "msg=a;b;END" is one field. Being the last, it
  // makes no entry in the map.
  EXPECT_EQ(eventmap::splitFields("A;msg=\"a;b;END").back(), "msg=a;b;END");
}

TEST(EventMap, WritesEveryEntryInKeyOrder) {
  std::ostringstream out;
  out << eventmap("ClassA;z=2;a=1;END");
  // z was given before a, but the output is sorted by key and "event" has no special place.
  EXPECT_EQ(out.str(), "a=1\nevent=ClassA\nz=2\n");
  std::ostringstream none;
  none << eventmap("");
  EXPECT_EQ(none.str(), "");
}

}  // namespace

// The one escape of texts from outside: the cases the administrator's
// command shows are in platform/cli's output tests; here what the logs add.
#include "qn/text_escape.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(BoundedField, ShortTextsAreKept) {
  EXPECT_EQ(qn::boundedField("web-1", 5), "web-1");
  EXPECT_EQ(qn::boundedField("", 0), "");
}

TEST(BoundedField, ALongTextIsCutAndSaysHowMuchWasLeftOut) {
  EXPECT_EQ(qn::boundedField(std::string(1 << 20, 'n')), std::string(256, 'n') + "...(1048320 bytes more)");
}

// A cut inside a UTF-8 sequence would leave a stray byte the escape then
// spells out; the cut goes before the sequence instead.
TEST(BoundedField, NeverCutsInsideASequence) {
  const std::string euros = "\xe2\x82\xac\xe2\x82\xac";
  EXPECT_EQ(qn::boundedField(euros, 4), "\xe2\x82\xac...(3 bytes more)");
  EXPECT_EQ(qn::boundedField(euros, 3), "\xe2\x82\xac...(3 bytes more)");
  EXPECT_TRUE(qn::isValidUtf8(qn::boundedField(euros, 5)));
}

TEST(EscapeText, LinesStayLines) {
  EXPECT_EQ(qn::escapeText("a\nb\\n\x1b[1m\xff"), "a\\nb\\\\n\\x1b[1m\\xff");
}

}  // namespace

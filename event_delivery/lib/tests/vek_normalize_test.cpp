/*
 * Checks the byte-level handling of event texts: closing a text with its terminator, putting the
 * 0x03 marker in front, converting between local, UTF-8 and server code sets, and cutting a buffer
 * into events at 0x01 bytes. Normalising returns a new block for the caller to free, or null when
 * the text can stay as it is. The conversion tests set LC_ALL first, then let the setup call
 * derive code sets from the settings in an AgentInfo, and release them at the end.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstring>
#include <string>

#include "kuv_codeset.h"
#include "vek_config.h"
#include "vek_config_internal.h"
#include "vek_normalize.h"
#include "qn_test/case_name.h"
#include "qn_test/case_print.h"

namespace {

const std::string kEnd(";END\n\x01", 6);

struct NormCase {
  std::string in;
  // True when null is expected because the text needs no change; out is then not looked at.
  bool unchanged;
  std::string out;
};

void PrintTo(const NormCase& c, std::ostream* os) {
  qn_test::printFields(os, "in", c.in, "unchanged", c.unchanged, "out", c.out);
}

class Normalize : public ::testing::TestWithParam<NormCase> {};

TEST_P(Normalize, EndsEveryTextWithTheTerminator) {
  const NormCase& c = GetParam();
  char* out = vek_normalize_msg(c.in.data(), c.in.size());
  if (c.unchanged) {
    EXPECT_EQ(nullptr, out);
    return;
  }
  ASSERT_NE(nullptr, out);
  EXPECT_EQ(c.out, std::string(out));
  free(out);
}

// "abc;" already has its semicolon and gets only the rest. "x;END" and "x;END\n" are completed
// rather than closed twice, and in ";ENDzz" whatever follows END is dropped. "END\n\x01" without a
// semicolon in front is no terminator here and receives a full one.
INSTANTIATE_TEST_SUITE_P(
    Cases, Normalize,
    ::testing::Values(NormCase{"", true, ""}, NormCase{"Class;a=1" + kEnd, true, ""},
                      NormCase{"Cls;a=1", false, "Cls;a=1" + kEnd},
                      NormCase{"abc;", false, std::string("abc;END\n\x01")}, NormCase{"x", false, "x" + kEnd},
                      NormCase{"x;END", false, "x" + kEnd}, NormCase{"x;END\n", false, "x" + kEnd},
                      NormCase{"Class;slot=v;ENDzz", false, "Class;slot=v" + kEnd},
                      NormCase{"Class;slot=value;", false, std::string("Class;slot=value;END\n\x01")},
                      NormCase{"Class;slot=value", false, "Class;slot=value" + kEnd},
                      NormCase{";END", false, kEnd}, NormCase{"END\n\x01", false, "END\n\x01" + kEnd}),
    qn_test::indexAndNameBy(&NormCase::in));

TEST(Normalize1, OlderFormNeverAddsASemicolon) {
  char* out = vek_normalize_msg_1("Cls;a=1", 7);
  EXPECT_EQ(std::string("Cls;a=1END\n\x01"), out);
  free(out);
  out = vek_normalize_msg_1("a;ENDxy", 7);
  EXPECT_EQ(std::string("a;END\n\x01"), out);
  free(out);
  // This form takes END without a semicolon as a finished ending, whereas vek_normalize_msg would
  // add another terminator.
  EXPECT_EQ(nullptr, vek_normalize_msg_1("aEND\n\x01", 6));
  EXPECT_EQ(nullptr, vek_normalize_msg_1("x", 0));
}

TEST(Utf8Marker, MarksOnlyUnmarkedTexts) {
  // The literal is split because a hex escape takes in every hex digit that follows, and a, b and
  // c are such digits.
  char marked[] =
      "\x03"
      "abc";
  // For a marked text this form hands back the pointer it was given and the next one null, so a
  // caller must compare before freeing.
  EXPECT_EQ(marked, vek_prepend_utf8_byte_to_msg_l(marked, 4));
  EXPECT_EQ(nullptr, vek_prepend_utf8byte_tomsg_l(marked, 4));
  char plain[] = "abc";
  char* out = vek_prepend_utf8_byte_to_msg(plain);
  EXPECT_STREQ(
      "\x03"
      "abc",
      out);
  free(out);
  out = vek_prepend_utf8byte_tomsg_l(plain, 3);
  EXPECT_STREQ(
      "\x03"
      "abc",
      out);
  free(out);
  EXPECT_EQ(nullptr, vek_prepend_utf8_byte_to_msg_l(nullptr, 3));
  EXPECT_EQ(nullptr, vek_prepend_utf8byte_tomsg_l(nullptr, 3));
}

class Utf8Conversion : public ::testing::Test {
 protected:
  void SetUp() override {
    // The local code set follows from the environment, so this has to be in place before a test
    // calls the setup.
    setenv("LC_ALL", "C.UTF-8", 1);
    unsetenv("KUVDIR");
    vek_config_reset();
    info_ = agent_info_new();
  }
  void TearDown() override {
    // Also runs after tests that never called the setup, with both code sets still null.
    vek_utf8_release_r(&local_, &server_);
    agent_info_free(info_);
    unsetenv("LC_ALL");
  }
  AgentInfo* info_;
  kuv_cs* local_ = nullptr;
  kuv_cs* server_ = nullptr;
};

TEST_F(Utf8Conversion, AbsentTextsGiveEmptyTexts) {
  // The length is ignored for a null text; the result is an empty string on the heap, not null.
  char* out = vek_to_utf8_l(nullptr, 5, nullptr);
  EXPECT_STREQ("", out);
  free(out);
  out = vek_to_server_encoding_r(nullptr, nullptr, nullptr, 5);
  EXPECT_STREQ("", out);
  free(out);
}

TEST_F(Utf8Conversion, SetupMakesUtf8TheDefaultAndConvertsLocalText) {
  vek_utf8_setup_r(info_, &local_, &server_);
  ASSERT_NE(nullptr, local_);
  EXPECT_EQ(nullptr, server_);
  EXPECT_STREQ("UTF8", kuv_get_cs_name(kuv_get_def_cs()));
  kuv_cs* latin = kuv_cs_new("ISO-8859-1");
  // The code set passed in describes the input, so the Latin-1 byte E9 becomes the two UTF-8 bytes
  // C3 A9 although the local set is UTF-8.
  char* out = vek_to_utf8("caf\xE9", latin);
  EXPECT_STREQ("caf\xC3\xA9", out);
  free(out);
  kuv_cs_free(latin);
}

TEST_F(Utf8Conversion, Pre37WithoutEncodingUsesTheLocalCodeSetAndNoMarker) {
  agent_setenv(info_, VEK_KEY_PRE37_SERVER, "yes");
  vek_utf8_setup_r(info_, &local_, &server_);
  EXPECT_EQ(nullptr, server_);
  int pre37 = agent_match(info_, VEK_KEY_PRE37_SERVER, "YES");
  char text[] = "Cls;a=1";
  char* out = vek_prep_utf8_msg_r(pre37, server_, local_, text, strlen(text));
  EXPECT_STREQ("Cls;a=1", out);
  // Even without any conversion the result is a block of its own, so it can be freed while the
  // caller keeps its text.
  EXPECT_NE(text, out);
  free(out);
  out = vek_prep_utf8_msg_r(0, server_, local_, text, strlen(text));
  EXPECT_STREQ(
      "\x03"
      "Cls;a=1",
      out);
  free(out);
}

TEST_F(Utf8Conversion, Pre37EncodingConvertsForTheServer) {
  agent_setenv(info_, VEK_KEY_PRE37_SERVER, "YES");
  agent_setenv(info_, VEK_KEY_PRE37_SERVER_ENCODING, "ISO-8859-1");
  vek_utf8_setup_r(info_, &local_, &server_);
  ASSERT_NE(nullptr, server_);
  // The five UTF-8 bytes shrink to four, as C3 A9 becomes the single byte E9.
  char* out = vek_prepare_utf8_msg_r(1, server_, local_, "caf\xC3\xA9", 5);
  EXPECT_STREQ("caf\xE9", out);
  free(out);
  // For a newer server a text that already has the marker needs nothing done, which null reports.
  EXPECT_EQ(nullptr, vek_prepare_utf8_msg_r(0, server_, local_, "\x03x", 2));
}

TEST(EventScan, FindsTheNthEvent) {
  const char buf[] =
      "a\x01"
      "bc\x01"
      "def";
  const char* start = nullptr;
  long size = -1;
  // The second event starts at offset 2, and its size of 3 counts the closing 0x01.
  EXPECT_EQ(2, ed_scan_for_n(buf, 2, 8, &start, &size));
  EXPECT_EQ(buf + 2, start);
  EXPECT_EQ(3, size);
  EXPECT_EQ(2, ed_scan_for_n(buf, 5, 8, &start, &size));  // fewer events
  // With too few events the result is the number found, here 2. The start points behind the last
  // separator and the size covers the remainder, 8 - 5 = 3.
  EXPECT_EQ(buf + 5, start);
  EXPECT_EQ(3, size);
  EXPECT_EQ(0, ed_scan_for_n("abc", 1, 3, &start, &size));
  EXPECT_EQ(0, size);
  EXPECT_EQ(0, ed_scan_for_n(buf, 0, 8, &start, &size));
  EXPECT_EQ(2, ed_scan_n(buf, 8));
  EXPECT_EQ(1, ed_scan_n("a\x01"
                         "\0\x01",
                         4));  // stops at a zero byte
  char* copy = ed_scan_get_n(buf, 2, 8, &size);
  // The copy ends before the separator, although the reported size still counts it.
  EXPECT_STREQ("bc", copy);
  EXPECT_EQ(3, size);
  free(copy);
  // "def" has no closing 0x01 and so does not count as an event.
  EXPECT_EQ(nullptr, ed_scan_get_n(buf, 3, 8, &size));
  EXPECT_EQ(0, size);
}

TEST(EventScan, ScannerWalksEveryEventOfABuffer) {
  // The final x matters: a 0x01 in the very last byte is not taken as the end of an event, so e3
  // would be missed without it.
  char buf[] =
      "e1\x01"
      "event2\x01"
      "e3\x01"
      "x";
  long len = static_cast<long>(sizeof buf - 1);
  long pos = 0;
  char* event = nullptr;
  long event_len = 0;
  std::vector<std::string> events;
  // Each result is the position for the next call, and a negative one ends the walk. Here the
  // length leaves out the separator.
  while ((pos = ed_scanner(nullptr, buf, len, pos, &event, &event_len)) >= 0)
    events.emplace_back(event, static_cast<size_t>(event_len));
  EXPECT_EQ((std::vector<std::string>{"e1", "event2", "e3"}), events);
  char none[] = "abc";
  EXPECT_EQ(-1, ed_scanner(nullptr, none, 3, 0, &event, &event_len));
  char one[] = "ab\x01";
  EXPECT_EQ(-1, ed_scan(nullptr, one, 3, 0, &event, &event_len));  // 0x01 only in the last byte
  EXPECT_EQ(-1, ed_scan(nullptr, one, 3, 2, &event, &event_len));
}

}  // namespace

#include "vek_handle.h"

namespace {

TEST(Utf8Handle, HandleFormsUseTheHandlesCodeSetsAndSettings) {
  setenv("LC_ALL", "C.UTF-8", 1);
  VekHandle handle{};
  handle.agentInfo = agent_info_new();
  agent_setenv(handle.agentInfo, VEK_KEY_PRE37_SERVER, "Yes");
  agent_setenv(handle.agentInfo, VEK_KEY_PRE37_SERVER_ENCODING, "iso8859-1");
  vek_utf8_init(&handle);
  ASSERT_NE(nullptr, handle.localCodeSet);
  ASSERT_NE(nullptr, handle.serverCodeSet);
  char text[] = "caf\xC3\xA9";
  char* out = vek_prep_utf8_msg(&handle, text);
  EXPECT_STREQ("caf\xE9", out);
  free(out);
  out = vek_prepare_utf8_msg_l(&handle, text, strlen(text));
  EXPECT_STREQ("caf\xE9", out);
  free(out);
  // The setting is looked up on each call, so removing it brings back the marker even though the
  // server code set is still attached.
  agent_setenv(handle.agentInfo, VEK_KEY_PRE37_SERVER, nullptr);
  out = vek_prep_utf8_msg(&handle, text);
  EXPECT_STREQ(
      "\x03"
      "caf\xC3\xA9",
      out);
  free(out);
  EXPECT_EQ(nullptr, vek_prepare_utf8_msg_l(&handle, "\x03x", 2));
  // Clears both pointers but leaves agentInfo alone, which the test made and frees itself.
  vek_utf8_cleanup(&handle);
  EXPECT_EQ(nullptr, handle.localCodeSet);
  EXPECT_EQ(nullptr, handle.serverCodeSet);
  agent_info_free(handle.agentInfo);
  out = vek_to_server_encoding(nullptr, "x");
  EXPECT_STREQ("", out);
  free(out);
  unsetenv("LC_ALL");
}

}  // namespace

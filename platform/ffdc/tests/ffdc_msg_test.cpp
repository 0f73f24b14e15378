/*
 * Checks the text that fc_mk_syslog_msg_1 builds from a template, its packed detail data and a
 * message catalogue. The tables below are the input: a test picks a row of kTable, passes raw
 * bytes for its details through build() and compares the whole text. Cases that look at the buffer
 * itself, such as limits and bad arguments, call the function directly. Except in the last test,
 * no catalogue is open, so the default texts in the tables are what appears.
 */
#include <nl_types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "ffdc.h"

namespace {

// The value catopen returns when it fails; with it the default texts are used.
const nl_catd kNoCatalogue = reinterpret_cast<nl_catd>(-1);

// Rows shaped like the daemons' tables.
const fc_error_detail_t kDetail2[] = {
    {10, 2, 13, "Check if this message is displayed from the log msg. ", FC_ERROR_DETAIL_DEC}};
// The second label brings its own separator, so no blank may be put before the ';'.
const fc_error_detail_t kDetail7[] = {{4, 2, 37, "My node number = ", FC_ERROR_DETAIL_DEC},
                                      {4, 2, 38, "; Master node number = ", FC_ERROR_DETAIL_DEC}};
const fc_error_detail_t kDetail11[] = {{4, 2, 55, "Error id ", FC_ERROR_DETAIL_DEC}};
// This label has no colon and the next one has: both must end up with exactly one colon and one
// blank before the value.
const fc_error_detail_t kResource[] = {{80, 4, 1, "Resource name", FC_ERROR_DETAIL_ALPHA}};
const fc_error_detail_t kForced[] = {{80, 3, 2, "Resource name, Forced OpState:", FC_ERROR_DETAIL_ALPHA}};
// Takes 3 + 2 + 8 = 13 bytes without padding, so the 2-byte number starts at offset 3, which is
// not aligned.
const fc_error_detail_t kHex[] = {{3, 2, 1, "Raw", FC_ERROR_DETAIL_HEX},
                                  {2, 2, 2, "Short = ", FC_ERROR_DETAIL_DEC},
                                  {8, 2, 3, "Long = ", FC_ERROR_DETAIL_DEC}};

// The tests refer to rows by index, so a new row belongs at the end.
const fc_error_template_t kTable[] = {
    {0, "MORVANE_INFO_0_ST", 2, 1, "Quor.Morvane daemon has started. ", 0, nullptr},
    {0, "MORVANE_INFO_2_ST", 2, 9, "Generic template msg.", 1, kDetail2},
    {0, "MORVANE_INFO_7_ST", 2, 33, "This node has joined the Quor.Morvane group.", 2, kDetail7},
    {0, "MORVANE_2621_402_ER", 2, 52,
     "2621-402 Quor.Morvane daemon stopped by KDR command or exiting due to an error condition .", 1,
     kDetail11},
    {0, "TESSALY_COMMAND_TIMEOUT", 4, 11, "Quor.Application start/stop command timed out.", 1, kResource},
    {0, "PIMDAL_RESOURCE_OPSTATE_FORCED", 3, 18, "Quor.Test Opstate has been forced.", 1, kForced},
    {0, "RAW", 2, 1, "Raw data.", 3, kHex},
};

// The buffer is filled with '#' first, so bytes the call failed to write would show in the result.
// The return code is handed out only when `rc` is given.
std::string build(const fc_error_template_t& t, const void* data, int len, nl_catd catd = kNoCatalogue,
                  int* rc = nullptr) {
  char buf[FC_MAX_SYSLOG_MSG];
  std::memset(buf, '#', sizeof buf);
  int r = fc_mk_syslog_msg_1(&t, data, len, buf, sizeof buf, catd);
  if (rc != nullptr) *rc = r;
  return buf;
}

TEST(FcMkSyslogMsg, TemplateWithoutDetails) {
  int rc = -1;
  EXPECT_EQ(build(kTable[0], nullptr, 0, kNoCatalogue, &rc),
            "MORVANE_INFO_0_ST: Quor.Morvane daemon has started. ");
  EXPECT_EQ(rc, FC_SUCCESS);
}

TEST(FcMkSyslogMsg, DecimalDetailsInOrder) {
  int32_t exitCode = 3;
  EXPECT_EQ(build(kTable[3], &exitCode, 4),
            "MORVANE_2621_402_ER: 2621-402 Quor.Morvane daemon stopped by KDR command or exiting "
            "due to an error condition . Error id 3");
  // The negative number shows that decimal details are signed.
  int32_t nodes[2] = {1, -2};
  EXPECT_EQ(build(kTable[2], nodes, sizeof nodes),
            "MORVANE_INFO_7_ST: This node has joined the Quor.Morvane group. My node number = 1; "
            "Master node number = -2");
  // Only the first detail has data: the second is left out.
  EXPECT_EQ(build(kTable[2], nodes, 4),
            "MORVANE_INFO_7_ST: This node has joined the Quor.Morvane group. My node number = 1");
  // No data at all: the description alone.
  EXPECT_EQ(build(kTable[3], nullptr, 4),
            "MORVANE_2621_402_ER: 2621-402 Quor.Morvane daemon "
            "stopped by KDR command or exiting due to an error "
            "condition .");
}

TEST(FcMkSyslogMsg, AlphaDetailStopsAtItsZeroOrItsLength) {
  // The rest of the array is zero, so the full 80 bytes are passed and the text must end at the
  // first zero.
  char name[80] = "appl_rg1";
  EXPECT_EQ(build(kTable[4], name, sizeof name),
            "TESSALY_COMMAND_TIMEOUT: Quor.Application start/stop command timed out. Resource "
            "name: appl_rg1");
  // A caller's length shorter than the detail, and a text without a zero.
  EXPECT_EQ(build(kTable[4], "appl_rg1", 4),
            "TESSALY_COMMAND_TIMEOUT: Quor.Application start/stop command timed out. Resource "
            "name: appl");
  // Six of the 80 declared bytes are there; the line break between the name and the state becomes
  // one blank.
  EXPECT_EQ(build(kTable[5], "res1\n0", 6),
            "PIMDAL_RESOURCE_OPSTATE_FORCED: Quor.Test Opstate has been forced. Resource name, "
            "Forced OpState: res1 0");
}

// A resource name from outside is escaped as in every other log: no escape
// sequence, no byte that is not UTF-8 and no direction override reaches the
// system log as it was; the line break between fields still parts them.
TEST(FcMkSyslogMsg, NamesFromOutsideAreEscaped) {
  // Holds an escape sequence, a byte that cannot occur in UTF-8 (ff) and the direction override
  // U+202E (e2 80 ae), then a line break and a second field.
  const char name[] = "r\x1b[2J\xff\xe2\x80\xae\n0";
  // The length leaves out the literal's terminating zero, so the detail ends with its data.
  EXPECT_EQ(build(kTable[5], name, sizeof name - 1),
            "PIMDAL_RESOURCE_OPSTATE_FORCED: Quor.Test Opstate has been forced. Resource name, "
            "Forced OpState: r\\x1b[2J\\xff\\u202e 0");
}

TEST(FcMkSyslogMsg, HexAndOddDecimalLengths) {
  // Splits into de ad 01, then ff ff (-1), then seven zero bytes and 80, which is the smallest
  // 64-bit number when the low byte comes first.
  unsigned char data[13] = {0xde, 0xad, 0x01, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0x80};
  EXPECT_EQ(build(kTable[6], data, sizeof data),
            "RAW: Raw data. Raw: 0xdead01 Short = -1 Long = -9223372036854775808");
  // The row declares a decimal detail of 10 bytes, which is no integer width, so the bytes appear
  // in hexadecimal.
  unsigned char ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  EXPECT_EQ(build(kTable[1], ten, sizeof ten),
            "MORVANE_INFO_2_ST: Generic template msg. Check if this message is displayed from the "
            "log msg. 0x0102030405060708090a");
  // Fewer bytes than a decimal detail declares: shown in hexadecimal.
  EXPECT_EQ(build(kTable[3], ten, 3),
            "MORVANE_2621_402_ER: 2621-402 Quor.Morvane daemon "
            "stopped by KDR command or exiting due to an error "
            "condition . Error id 0x010203");
}

TEST(FcMkSyslogMsg, LongDetailIsCutAtTheLimitOnACharacterBoundary) {
  // Declares more than the 3000 or so bytes passed, so the data length decides how much is taken,
  // and the text limit cuts the rest.
  const fc_error_detail_t longDetail[] = {{4000, 2, 1, "Text: ", FC_ERROR_DETAIL_ALPHA}};
  const fc_error_template_t t = {0, "LONG", 2, 1, "Long.", 1, longDetail};
  // The three shifts put the limit at each position within a 3-byte character. After the 18-byte
  // prefix, 927 of the 945 bytes are free: shift 0 fits 309 euros exactly (945 bytes), shift 1
  // ends at 943 and shift 2 at 944.
  for (int shift = 0; shift < 3; ++shift) {
    std::string text(static_cast<size_t>(shift), 'x');
    while (text.size() < 3000) text += "\xe2\x82\xac";  // the euro sign, 3 bytes
    // Larger than the limit on purpose, so that FC_MAX_SYSLOG_MSG and not the buffer size stops
    // the text.
    char buf[FC_MAX_SYSLOG_MSG + 100];
    std::memset(buf, '#', sizeof buf);
    ASSERT_EQ(
        fc_mk_syslog_msg_1(&t, text.c_str(), static_cast<int>(text.size()), buf, sizeof buf, kNoCatalogue),
        FC_TRUNCATED);
    const size_t n = std::strlen(buf);
    EXPECT_LE(n, FC_MAX_SYSLOG_MSG - 1u);
    EXPECT_GE(n, FC_MAX_SYSLOG_MSG - 3u);
    EXPECT_EQ(buf[FC_MAX_SYSLOG_MSG], '#') << "wrote past the 946-byte limit";
    // Whole characters only: what follows the prefix is the shift and euros.
    const std::string prefix = "LONG: Long. Text: " + std::string(static_cast<size_t>(shift), 'x');
    ASSERT_EQ(std::string(buf, prefix.size()), prefix);
    // A remainder would mean that part of a character was left at the end.
    EXPECT_EQ((n - prefix.size()) % 3, 0u) << "shift " << shift;
  }
}

TEST(FcMkSyslogMsg, SmallBufferAndBadArguments) {
  char buf[12];
  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(fc_mk_syslog_msg(&kTable[0], nullptr, 0, buf, sizeof buf, kNoCatalogue), FC_TRUNCATED);
  // Eleven characters and the terminating zero fill the 12 bytes; a cut text is still a valid
  // string.
  EXPECT_STREQ(buf, "MORVANE_INF");
  EXPECT_EQ(fc_mk_syslog_msg_1(nullptr, nullptr, 0, buf, sizeof buf, kNoCatalogue), FC_EINVAL);
  // The earlier text is gone: a null template empties the buffer although the call fails.
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(fc_mk_syslog_msg_1(&kTable[0], nullptr, 0, nullptr, 946, kNoCatalogue), FC_EINVAL);
  EXPECT_EQ(fc_mk_syslog_msg_1(&kTable[0], nullptr, 0, buf, 0, kNoCatalogue), FC_EINVAL);
  // A negative detail length counts as none; a null catalogue as no catalogue.
  int32_t v = 5;
  // FC_TRUNCATED rather than FC_EINVAL shows that both arguments were accepted; the label and
  // description alone are too long for 12 bytes.
  EXPECT_EQ(fc_mk_syslog_msg_1(&kTable[3], &v, -4, buf, sizeof buf, nullptr), FC_TRUNCATED);
}

// A real catalogue made with gencat supplies the texts it has.
TEST(FcMkSyslogMsg, CatalogueTextsReplaceDefaultsAndAreNotFormats) {
  // An array, not a pointer to a literal, because mkdtemp writes the chosen name into it.
  char dir[] = "/tmp/qn_ffdc_cat_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string src = std::string(dir) + "/t.msg";
  const std::string cat = std::string(dir) + "/t.cat";
  {
    std::ofstream m(src);
    // Messages 52 and 55 of set 2 are the description and the detail label of kTable[3]. The
    // percent signs must come out unchanged, and the blank after "Fehler" keeps a colon from being
    // added.
    m << "$set 2\n52 Gestopt %s %n.\n55 Fehler \n";
  }
  const std::string cmd = "gencat " + cat + " " + src + " 2>/dev/null";
  // gencat may not be installed; the directory is removed before the skip as well, since a skip
  // leaves the test at once.
  if (std::system(cmd.c_str()) != 0) {
    std::filesystem::remove_all(dir);
    GTEST_SKIP() << "gencat is not available";
  }
  // A name with a slash is opened as a path, without a search through NLSPATH.
  nl_catd catd = catopen(cat.c_str(), NL_CAT_LOCALE);
  ASSERT_NE(catd, kNoCatalogue);
  int32_t code = 9;
  EXPECT_EQ(build(kTable[3], &code, 4, catd), "MORVANE_2621_402_ER: Gestopt %s %n. Fehler 9");
  // A message the catalogue does not have keeps its default.
  EXPECT_EQ(build(kTable[0], nullptr, 0, catd), "MORVANE_INFO_0_ST: Quor.Morvane daemon has started. ");
  catclose(catd);
  std::filesystem::remove_all(dir);
}

}  // namespace

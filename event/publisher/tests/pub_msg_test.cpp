// The reporting toolkit: pieces of 950 characters, the system-log path and
// the catalogue texts.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "morvane/shell/SysLog.h"
#include "publisher/PubError.h"
#include "publisher/pub_format.h"
#include "publisher/pub_msg.h"

namespace {

// Checks how texts are split, looked up, packaged and filled before they are reported. Trace
// output is captured from stdout and cut into lines, while system-log entries go to
// recordSysMsg(), which collects them in gCalls for the tests to inspect. The writer and the
// logging flag are global, so the PubSysMsg fixture sets both and undoes both.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

// The length is kept beside the text because it may count the terminator.
struct SysMsgCall {
  int err_idx;
  std::string detail;
  int length;
};
// Shared by all tests here, so it has to be cleared before each measurement.
std::vector<SysMsgCall> gCalls;

// Matches the writer's signature. It copies exactly length bytes, so a terminator counted in
// length ends up inside the stored string.
void recordSysMsg(int err_idx, const char*, int, const char*, int, const void* detail, int length,
                  const char*) {
  gCalls.push_back(
      {err_idx, detail != nullptr ? std::string(static_cast<const char*>(detail), length) : "", length});
}

TEST(PubTrace, TextsOf950OrMoreGoInPiecesOf950) {
  struct Case {
    std::size_t length;
    std::vector<std::size_t> pieces;
  } cases[] = {{0, {0}}, {949, {949}}, {950, {950}}, {951, {950, 1}}, {2000, {950, 950, 100}}};
  // An empty text still gives one line, with an empty piece, and 950 characters fit into one piece
  // without an empty second one.
  for (const Case& c : cases) {
    std::string text;
    // The running alphabet makes each piece different: 950 leaves remainder 14 when divided by 26,
    // so the second piece starts with o. Lost or swapped pieces would show in the joined text.
    for (std::size_t i = 0; i < c.length; ++i) text += static_cast<char>('a' + i % 26);
    testing::internal::CaptureStdout();
    publisher_trace(text.c_str());
    const std::vector<std::string> out = lines(testing::internal::GetCapturedStdout());
    // An assertion rather than an expectation, because the loop indexes c.pieces by the number of
    // lines printed.
    ASSERT_EQ(out.size(), c.pieces.size()) << c.length;
    std::string joined;
    for (std::size_t i = 0; i < out.size(); ++i) {
      const std::string head = "Publisher trace: ";
      ASSERT_EQ(out[i].rfind(head, 0), 0u);
      EXPECT_EQ(out[i].size() - head.size(), c.pieces[i]) << c.length << " piece " << i;
      joined += out[i].substr(head.size());
    }
    EXPECT_EQ(joined, text);
  }
}

class PubSysMsg : public testing::Test {
 protected:
  void SetUp() override {
    gCalls.clear();
    publisher_setSysMsgWriter(&recordSysMsg);
    doSysMsgLogging.store(true);
  }
  void TearDown() override {
    // Logging goes off before the recorder is removed, so no entry is sent in between without it.
    doSysMsgLogging.store(false);
    publisher_setSysMsgWriter(nullptr);
  }
};

TEST_F(PubSysMsg, DetailsOf950OrMoreGoInOneEntryPerPiece) {
  for (std::size_t length : {949u, 950u, 2000u}) {
    gCalls.clear();
    std::string detail(length, 'x');
    detail[0] = 'A';
    // 4096 plays the size of a caller's buffer that is larger than the text in it.
    publisher_sysmsg(kPubTmplOneDisabled, __FILE__, __LINE__, "1.0", 1, detail.c_str(), 4096, nullptr);
    std::string joined;
    for (const SysMsgCall& c : gCalls) {
      EXPECT_EQ(c.err_idx, kPubTmplOneDisabled);
      // Going through c_str() drops a terminator that was counted in the length, so the pieces
      // join into the plain text.
      joined += c.detail.c_str();
    }
    EXPECT_EQ(joined, detail);
    if (length == 949) {
      ASSERT_EQ(gCalls.size(), 1u);
      // The text and its terminator; never the caller's whole buffer size.
      EXPECT_EQ(gCalls[0].length, 950);
    } else if (length == 950) {
      ASSERT_EQ(gCalls.size(), 1u);
      // The same length as for 949 characters, but for another reason: there it is 949 plus the
      // terminator, here it is 950 characters without one. The last of the three pieces below is
      // 100 and also has no terminator.
      EXPECT_EQ(gCalls[0].length, 950);
    } else {
      ASSERT_EQ(gCalls.size(), 3u);
      EXPECT_EQ(gCalls[0].length, 950);
      EXPECT_EQ(gCalls[1].length, 950);
      EXPECT_EQ(gCalls[2].length, 100);
    }
  }
}

TEST_F(PubSysMsg, ShortBufferLengthIsNeverReadBeyond) {
  // The caller says its buffer holds 5 bytes: no more is read.
  const char detail[] = "abcdefgh";
  publisher_sysmsg(kPubTmplConfigSyntax, __FILE__, __LINE__, "1.0", 1, detail, 5, nullptr);
  ASSERT_EQ(gCalls.size(), 1u);
  // The array holds nine bytes with its terminator, and the stated size wins over the longer text.
  EXPECT_EQ(gCalls[0].length, 5);
}

TEST(PubSysMsgOff, NullDetailPrintsAnEmptyDetailAndTracesIt) {
  doSysMsgLogging.store(false);
  testing::internal::CaptureStdout();
  publisher_sysmsg(kPubTmplAllDisabled, __FILE__, __LINE__, "1.0", 1, nullptr, 256, nullptr);
  const std::vector<std::string> out = lines(testing::internal::GetCapturedStdout());
  ASSERT_EQ(out.size(), 2u);
  // With logging off the entry is printed instead, as the message number, a blank and the empty
  // detail.
  EXPECT_EQ(out[0], "Publisher sysmsg: 26 ");
  EXPECT_EQ(out[1], "Publisher trace: ");
}

TEST(PubCatalogue, NumbersOutsideTheSetGiveTheBadIdText) {
  // Just below the set, just above it and negative: both lookups must answer with the fixed text,
  // not with null.
  for (int id : {0, 201, -1}) {
    EXPECT_STREQ(publisher_catmsg(id), "Bad message id for message set Morvane_set") << id;
    EXPECT_STREQ(publisher_msg(id), "Bad message id for message set Morvane_set") << id;
  }
  // The number printed in a message cannot be calculated from its id: 199 gives 327 and 143 gives
  // 759.
  EXPECT_STREQ(publisher_msg(199),
               "2621-327 Quor.Morvane publisher infrastructure is busy, so changes are not allowed.\n");
  // The lookup returns the raw template, with its %s still to be filled.
  EXPECT_STREQ(publisher_msg(143),
               "2621-759 AX detected a status change of resource \"%s\" in domain \"%s\".");
}

TEST(PubCatalogue, PackagedErrorFillsTheDefaultText) {
  cu_error_t* e = publisher_pkgError(kPubErrorId, 125, __func__, __LINE__, __FILE__, nullptr, "/etc/x.conf");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->cu_error_id, 0x1000f);
  EXPECT_EQ(e->cu_msg_num, 125);
  char* text = nullptr;
  // The message text is allocated for the caller and has its own release call, separate from that
  // of the error.
  ASSERT_EQ(cu_get_errmsg_1(e, &text), 0);
  EXPECT_STREQ(text, "2621-316 Quor.Morvane publisher configuration file \"/etc/x.conf\" not found.");
  cu_rel_errmsg_1(text);
  // A copied PubError carries the same packaged error, and neither owns it.
  {
    PubError a(125, "config", e);
    PubError b(a);
    // The copy holds the same pointer, not a duplicate. Both objects are gone at the end of this
    // block, before the error is read again.
    EXPECT_EQ(b.getError(), e);
    EXPECT_EQ(b.getRetCodeReason(), 125);
    EXPECT_STREQ(b.getDetails(), "config");
  }
  EXPECT_EQ(e->cu_msg_num, 125);  // still alive
  // The only release of the error, made by the code that packaged it.
  cu_rel_error_1(e);
}

TEST(PubTraceInit, PathsOf4096OrMoreAreRefused) {
  // 4096 characters without the terminator, the shortest length that must be refused.
  const std::string name(4096, 'n');
  EXPECT_EQ(publisher_trace_init(name.c_str()), -1);
  EXPECT_EQ(publisher_trace_init(nullptr), -1);
}

TEST(PubFormat, CatalogueTextsAreUsedOnlyWithTheDefaultsConversions) {
  struct Case {
    const char* text;
    const char* reference;
    bool match;
  } cases[] = {
      {"resource \"%s\" in \"%s\"", "R \"%s\" D \"%s\"", true},
      {"100%% of \"%s\"", "\"%s\"", true},
      {"\"%s\"", "\"%s\" \"%s\"", false},        // one argument left unread
      {"\"%s\" %s %s", "\"%s\" \"%s\"", false},  // reads past the arguments
      {"%n\"%s\"", "\"%s\"", false},
      {"%d", "%s", false},    // a text read as a number
      {"%1$s", "%s", false},  // positions are not filled
      {"%10s", "%s", false},  // nor widths
      {"line %i", "line %i", true},
      {"%", "", false},
  };
  // Conversions have to agree in number, order and kind. A doubled percent sign is plain text and
  // does not count, while a lone one is rejected even against a reference without conversions.
  for (const Case& c : cases) EXPECT_EQ(pubConversionsMatch(c.text, c.reference), c.match) << c.text;
}

TEST(PubFormat, FillingStaysInsideTheBufferAtAWholeCharacter) {
  const std::string longName(1023, 'n');
  const char* args[] = {longName.c_str(), longName.c_str()};
  char out[1500];
  std::size_t n = pubFormatTexts(out, sizeof out, "A \"%s\" B \"%s\" C", args, 2);
  // The first name ends after 1026 characters and the text between the names brings that to 1031,
  // so 468 of the second name's 1023 fit before the terminator.
  EXPECT_EQ(n, sizeof out - 1);
  EXPECT_EQ(std::string(out).size(), n);
  // A two-byte character at the cut is left out whole.
  const char* umlaut[] = {"\xC3\xA4\xC3\xA4"};
  char small[4];
  n = pubFormatTexts(small, sizeof small, "x%s", umlaut, 1);
  // Four bytes hold x, one two-byte character and the terminator. The second character would need
  // two more.
  EXPECT_STREQ(small, "x\xC3\xA4");
  n = pubFormatTexts(small, 3, "x%s", umlaut, 1);
  // With three bytes only one is left after x and the terminator, so the character is dropped
  // whole and not split.
  EXPECT_STREQ(small, "x");
  // Missing arguments read as empty texts, never beyond the array.
  n = pubFormatTexts(out, sizeof out, "[%s][%s]", args, 0);
  // args still has two entries, but the count of 0 decides, so neither is read.
  EXPECT_STREQ(out, "[][]");
}

}  // namespace

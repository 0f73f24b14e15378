// What moxa writes for the administrator: table cells and event lines that
// stay one line each and keep controls off the terminal, --json that every
// parser accepts, the file a dump left, and the exit codes --help promises.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "moxa_cli/CtlCommand.h"
#include "moxa_cli/TextOut.h"

namespace moxa_cli {
namespace {

// The strings are std::string rather than char pointers because one case holds a null byte, which
// would end a C string early.
struct EscapeCase {
  const char* label;
  std::string stored;
  std::string shown;
};

// Failures name the case, not the bytes of the struct.
void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.label; }

class TerminalTextTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(TerminalTextTest, ShowsEveryControlVisibly) {
  const std::string shown = terminalText(GetParam().stored);
  // The exact comparison covers the listed cases; the checks after it state the general rule, so a
  // wrong expectation in the table is caught too.
  EXPECT_EQ(shown, GetParam().shown);
  // Nothing the terminal would act on is left: no C0 byte, no DEL, and the
  // result is UTF-8.
  for (unsigned char c : shown) EXPECT_TRUE(c >= 0x20 && c != 0x7f) << static_cast<int>(c);
  EXPECT_TRUE(isValidUtf8(shown));
}

// Several rows are malformed in ways a loose decoder accepts: C0 AF is an overlong slash, ED A0 80
// a surrogate, and F4 90 80 80 lies just above U+10FFFF. Others are valid UTF-8 yet still escaped,
// such as C2 9B, which is U+009B and can start a terminal sequence. Some literals are split
// because a hex escape swallows each hex digit that follows: "\xff" directly before b would be
// read as one longer number.
INSTANTIATE_TEST_SUITE_P(
    Cases, TerminalTextTest,
    ::testing::Values(EscapeCase{"plain", "web-1", "web-1"},
                      EscapeCase{"utf8Kept", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
                                 "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
                      EscapeCase{"forgedRow", "a\nb     1 (online)", "a\\nb     1 (online)"},
                      EscapeCase{"carriageReturnAndTab", "a\rb\tc", "a\\rb\\tc"},
                      EscapeCase{"escapeSequence", "\x1b]0;owned\x07\x1b[2J", "\\x1b]0;owned\\x07\\x1b[2J"},
                      EscapeCase{"nulAndDel", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
                      EscapeCase{"backslashUnambiguous", "a\\nb", "a\\\\nb"},
                      EscapeCase{"invalidByte",
                                 "a\xff"
                                 "b",
                                 "a\\xffb"},
                      EscapeCase{"truncatedSequence", "a\xc3", "a\\xc3"},
                      EscapeCase{"overlong", "\xc0\xaf", "\\xc0\\xaf"},
                      EscapeCase{"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
                      EscapeCase{"aboveUnicode", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
                      EscapeCase{"c1Csi",
                                 "a\xc2\x9b"
                                 "2J",
                                 "a\\u009b2J"},
                      EscapeCase{"lineSeparator",
                                 "a\xe2\x80\xa8"
                                 "b",
                                 "a\\u2028b"},
                      EscapeCase{"rightToLeftOverride",
                                 "\xe2\x80\xae"
                                 "fdp.exe",
                                 "\\u202efdp.exe"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ValidUtf8Test, KeepsUtf8AndSpellsOutTheRest) {
  // The newline passes unchanged: validUtf8 only repairs the encoding and leaves control
  // characters to its callers.
  EXPECT_EQ(validUtf8("caf\xc3\xa9\n"), "caf\xc3\xa9\n");
  EXPECT_EQ(validUtf8("a\xff\xfe"
                      "b"),
            "a\\xff\\xfeb");
  // A sequence cut short is spelt out byte by byte, not dropped or replaced by a single mark.
  EXPECT_EQ(validUtf8("\xe2\x82"), "\\xe2\\x82");
  EXPECT_TRUE(isValidUtf8(""));
  EXPECT_FALSE(isValidUtf8("\x80"));
}

// A subsystem's reply keeps its lines, each made safe.
TEST(TerminalLinesTest, KeepsLineBreaksAndEscapesTheRest) {
  // Only the line feed survives as it is. The tab and the carriage return are spelt out, since a
  // return could overwrite text already shown on the line.
  EXPECT_EQ(terminalLines("Status\n\x1b[2Jname\tup\n"), "Status\n\\x1b[2Jname\\tup\n");
  EXPECT_EQ(terminalLines("no end\r"), "no end\\r");
  EXPECT_EQ(terminalLines(""), "");
}

// An invalid byte and the same four characters typed literally stay apart
// in --json: the literal's backslash is doubled.
TEST(ValidUtf8Test, AnInvalidByteIsNotItsSpellingTypedLiterally) {
  EXPECT_EQ(validUtf8("a\xff"), "a\\xff");
  EXPECT_EQ(validUtf8("a\\xff"), "a\\\\xff");
  EXPECT_NE(validUtf8("a\xff"), validUtf8("a\\xff"));
  EXPECT_EQ(validUtf8("back\\slash"), "back\\\\slash");
}

// Every string --json writes parses back, whatever bytes it came from, and
// keeps the valid part as it was.
TEST(JsonStringTest, IsAlwaysValidJson) {
  // Covers each byte value once, including null, the quote, the backslash and bytes that cannot
  // stand alone in UTF-8.
  std::string everyByte;
  for (int b = 0; b < 256; ++b) everyByte.push_back(static_cast<char>(b));
  const std::vector<std::string> texts = {everyByte,
                                          "a\xff"
                                          "b",
                                          "\xc3",
                                          "quote\" backslash\\ line\n",
                                          "caf\xc3\xa9",
                                          "\xed\xa0\x80"};
  for (const std::string& text : texts) {
    const std::string j = jsonString(text);
    nlohmann::json parsed;
    ASSERT_NO_THROW(parsed = nlohmann::json::parse(j)) << j;
    ASSERT_TRUE(parsed.is_string());
    // The text that comes back is validUtf8 of the input, not the input itself, because invalid
    // bytes have already been spelt out before quoting.
    EXPECT_EQ(parsed.get<std::string>(), validUtf8(text));
    // The unsigned type matters: where char is signed, the byte 0xC3 would be negative and fail
    // the first comparison.
    for (unsigned char c : j) EXPECT_TRUE(c >= 0x20 && c != 0x7f) << static_cast<int>(c);
  }
  // Two steps add up here: the byte 0xff first becomes the four characters \xff, then JSON doubles
  // their backslash.
  EXPECT_EQ(jsonString("a\xff"
                       "b"),
            "\"a\\\\xffb\"");
}

// Only the subsystem's answer tells whether the dump was stored: the disk
// is never asked.
std::string storedReply(const std::string& file) {
  return "Query all Morv resources and store result in file [" + file + "]\n";
}

// The bracketed text is treated as an ordinary relative name, so it is joined to the folder given
// as the second argument, spaces and dashes included.
TEST(DumpReplyTest, NoFileNameIsTheWorkingFoldersFile) {
  const DumpReply r = readDumpReply(storedReply("-no file-"), "/run/sub");
  EXPECT_TRUE(r.named);
  EXPECT_FALSE(r.refused);
  EXPECT_EQ(r.file, "-no file-");
  EXPECT_EQ(r.path, "/run/sub/-no file-");
}

TEST(DumpReplyTest, AbsoluteNameIsKept) {
  // The folder differs from the file's own on purpose: it must not appear in the path when the
  // name is already absolute.
  const DumpReply r = readDumpReply(storedReply("/tmp/out.txt"), "/elsewhere");
  EXPECT_TRUE(r.named);
  EXPECT_FALSE(r.refused);
  EXPECT_EQ(r.path, "/tmp/out.txt");
}

TEST(DumpReplyTest, RefusalsSayWhyAndWhereTheDumpWent) {
  struct Case {
    const char* label;
    std::string text;
    std::string file;
    std::string why;
    std::string where;
  };
  // The rows vary in what the reply reveals. With a bare refusal the file name comes from the
  // query line before it and the reason is a general one. In the last row the name itself holds a
  // bracket, so cutting at the first one would give /tmp/a instead of /tmp/a]b.
  const std::vector<Case> cases = {
      {"kernelFile",
       "Could not open file for writing [/proc/sys/kernel/hostname]: it is on a proc file system\n"
       "Dump written to [/qn/var/qn/log/moxad/Quor.Morvane.log] instead\n",
       "/proc/sys/kernel/hostname", "it is on a proc file system", "/qn/var/qn/log/moxad/Quor.Morvane.log"},
      {"diagnosis",
       "Query all engine resources and store result in file [/tmp/l]\n"
       "Could not open file for writing [/tmp/l]: it is a symbolic link\n",
       "/tmp/l", "it is a symbolic link", ""},
      {"bareRefusal",
       "Query all EchoRM resources and store result in file [/x/y]\nCould not open file for writing\n",
       "/x/y", "the subsystem could not open it", ""},
      {"nameWithBrackets",
       "Could not open file for writing [/tmp/a]b]: No such file or directory\n"
       "Dump written to [standard output] instead\n",
       "/tmp/a]b", "No such file or directory", "standard output"},
  };
  for (const Case& c : cases) {
    const DumpReply r = readDumpReply(c.text, "/run/sub");
    EXPECT_TRUE(r.named) << c.label;
    EXPECT_TRUE(r.refused) << c.label;
    EXPECT_EQ(r.file, c.file) << c.label;
    // The path equals the file in these rows because each name is absolute; /run/sub plays no
    // part.
    EXPECT_EQ(r.path, c.file) << c.label;
    EXPECT_EQ(r.why, c.why) << c.label;
    EXPECT_EQ(r.where, c.where) << c.label;
  }
}

// An error from the subsystem or an empty reply says nothing about a file, so it must count
// neither as stored nor as refused.
TEST(DumpReplyTest, RepliesThatNameNoFileAreLeftAlone) {
  for (const char* text : {"Daemon not ready\n", "Command can be run only on ZAL master node\n", ""}) {
    const DumpReply r = readDumpReply(text, "/run/sub");
    EXPECT_FALSE(r.named) << text;
    EXPECT_FALSE(r.refused) << text;
  }
}

// Each command's --help lists the exit codes it uses.
TEST(CtlHelpTest, ListsTheExitCodes) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  // Asking for help is a success, and its text goes to the output stream, unlike the usage text of
  // a wrong command line.
  EXPECT_EQ(runCtl({"--help"}, out, err), 0);
  std::rewind(out);
  // At most 4095 bytes of the help are read, so a phrase beyond that point would be reported as
  // missing.
  char buf[4096] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, out);
  const std::string help(buf, n);
  for (const char* text :
       {"exit codes: 0 success", "13 the", "right after its start", "14 the subsystem", "refused the file"}) {
    EXPECT_NE(help.find(text), std::string::npos) << text << " in\n" << help;
  }
  std::fclose(out);
  std::fclose(err);
}

}  // namespace
}  // namespace moxa_cli

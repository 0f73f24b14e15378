/*
 * Exercises the code-set service end to end: table images are built in memory, written to a
 * temporary folder, opened by name and used to convert short strings in both directions. The
 * fixture points the environment at that folder, so each test sees only its own tables and alias
 * files besides the code sets the C library supplies. Expected bytes follow from the few mappings
 * each table sets, with everything else left unmappable. The last tests check the character
 * classification and 16-bit string functions, which need no fixture.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "kuv_codeset.h"
#include "qn_test/case_name.h"
#include "qn_test/case_print.h"

namespace {

// Builds a code-set table image in the file format the service reads.
class TableBuilder {
 public:
  // The mapping area starts right at the minimum table size, and offsets into it count in units of
  // four bytes, hence map_units * 4.
  static constexpr size_t kMap = 1760;
  TableBuilder(const char* name, uint16_t cs_class, size_t map_units) : image_(kMap + map_units * 4, 0) {
    Put32(0, kMap);
    std::memcpy(&image_[8], "ucv", 3);
    // The name field holds 22 bytes; copying at most 21 into the zeroed image keeps it terminated.
    std::strncpy(reinterpret_cast<char*>(&image_[16]), name, 21);
    Put16(48, cs_class);
    // Start with every byte unmapped (0xFFFF) and one byte long, so a test sets only the entries
    // it is about.
    for (int b = 0; b < 256; ++b) {
      Put16(736 + 2 * b, 0xFFFF);
      image_[1248 + b] = 1;
    }
  }
  // Values go in with the host's byte order; memcpy also avoids unaligned access at odd offsets.
  void Put16(size_t off, uint16_t v) { std::memcpy(&image_[off], &v, 2); }
  void Put32(size_t off, uint32_t v) { std::memcpy(&image_[off], &v, 4); }
  void Scheme(uint16_t v) { Put16(50, v); }
  void Subst(uint16_t ch, uint8_t byte) { Put16(58, ch), image_[60] = byte; }
  void PageIndex(unsigned high, uint16_t unit) { Put16(224 + 2 * high, unit); }
  void AllPages(uint16_t unit) {
    for (unsigned h = 0; h < 256; ++h) PageIndex(h, unit);
  }
  void ByteMap(unsigned b, uint16_t v) { Put16(736 + 2 * b, v); }
  void Length(unsigned b, uint8_t n) { image_[1248 + b] = n; }
  // The index counts bytes here but 16-bit entries in Map16, while unit means four bytes in both:
  // MapByte(64, 0xE9, v) writes at 1760 + 256 + 233.
  void MapByte(uint16_t unit, size_t index, uint8_t v) { image_[kMap + unit * 4 + index] = v; }
  void Map16(uint16_t unit, size_t index, uint16_t v) { Put16(kMap + unit * 4 + 2 * index, v); }
  void FillMap16(uint16_t unit, size_t count, uint16_t v) {
    for (size_t i = 0; i < count; ++i) Map16(unit, i, v);
  }
  // The stream closes at the end of the function, so the file is complete before the service opens
  // it.
  void Write(const std::string& path) const {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(image_.data()), static_cast<std::streamsize>(image_.size()));
  }
  std::vector<uint8_t> image_;
};

// Spells bytes out so that a failed comparison stays readable. The loop variable is unsigned
// because a negative char would be widened to FFFFFFC1 and no longer fit the four-byte buffer.
std::string Hex(const std::string& s) {
  std::string out;
  char b[4];
  for (unsigned char c : s) {
    snprintf(b, sizeof b, "%02X ", c);
    out += b;
  }
  return out;
}

// Gives each test a fresh folder as KUVDIR with an empty codeset folder inside, and clears BINDIR
// and KUV_CODESET so that settings of the calling shell cannot change the result.
class CodesetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kuv_XXXXXX";
    // mkdtemp replaces the X characters in place, so the template has to be a writable array.
    dir_ = mkdtemp(tmpl);
    mkdir((dir_ + "/codeset").c_str(), 0755);
    setenv("KUVDIR", dir_.c_str(), 1);
    unsetenv("BINDIR");
    unsetenv("KUV_CODESET");
    setenv("LC_ALL", "C.UTF-8", 1);
  }
  void TearDown() override {
    // Reset the service first, so a default code set chosen under this test's environment does not
    // reach the next one.
    kuv_uninit();
    unsetenv("KUVDIR");
    unsetenv("BINDIR");
    unsetenv("LC_ALL");
    ASSERT_EQ(0, system(("rm -rf " + dir_).c_str()));
  }
  // The temporary stream is destroyed at the end of the statement, which flushes the file before
  // the next call reads it.
  void WriteText(const std::string& rel, const std::string& text) { std::ofstream(dir_ + "/" + rel) << text; }
  // Passes the exact length, so the result carries no terminator and zero bytes in the input count
  // as data. Output is limited to 256 bytes.
  std::string ToUtf8(const kuv_cs* cs, const std::string& in) {
    char out[256];
    int n = kuv_to_utf8(cs, in.data(), static_cast<int>(in.size()), out, sizeof out);
    return std::string(out, static_cast<size_t>(n));
  }
  std::string FromUtf8(const kuv_cs* cs, const std::string& in) {
    char out[256];
    int n = kuv_from_utf8(cs, in.data(), static_cast<int>(in.size()), out, sizeof out);
    return std::string(out, static_cast<size_t>(n));
  }
  // A single-byte table: 0x80 = U+20AC, 0xC0 = U+00C0, 0xE9 = U+00E9;
  // substitution byte 0x1A for the character U+00B6.
  TableBuilder Sbcs(const char* name, uint16_t cs_class) {
    // One page maps 256 characters to one byte each, which is 64 units. Page 0 serves all high
    // bytes without a page of their own, 64 serves U+00xx and 128 serves U+20xx: U+20AC is entry
    // 0xAC of page 128 and gives 0x80.
    TableBuilder t(name, cs_class, 64 * 4);
    t.AllPages(0);
    for (int i = 0; i < 256; ++i) t.MapByte(0, i, 0x1A);
    t.PageIndex(0x00, 64);
    for (int i = 0; i < 256; ++i) t.MapByte(64, i, 0x1A);
    t.MapByte(64, 0xE9, 0xE9);
    t.MapByte(64, 0xC0, 0xC0);
    t.MapByte(64, 0xB6, 0x1A);
    t.MapByte(64, 0x41, 0x99);  // ignored in EBCDIC tables: invariant
    t.PageIndex(0x20, 128);
    for (int i = 0; i < 256; ++i) t.MapByte(128, i, 0x1A);
    t.MapByte(128, 0xAC, 0x80);
    t.ByteMap(0x80, 0x20AC);
    t.ByteMap(0xC0, 0x00C0);
    t.ByteMap(0xE9, 0x00E9);
    t.ByteMap(0x41, 0x00A0);
    t.Subst(0x00B6, 0x1A);
    return t;
  }
  std::string dir_;
};

// One spelling of a code-set name, the locale it is resolved under and the table name expected for
// it.
struct NameCase {
  const char* name;
  const char* locale;
  const char* table;
};

void PrintTo(const NameCase& c, std::ostream* os) {
  qn_test::printFields(os, "name", c.name, "locale", c.locale, "table", c.table);
}

class NameNormalisation : public CodesetTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(NameNormalisation, UpperCaseLettersAndDigits) {
  // Overrides the fixture's C.UTF-8, because names such as "OS" resolve to the code set of the
  // current locale.
  setenv("LC_ALL", GetParam().locale, 1);
  char out[64];
  EXPECT_STREQ(GetParam().table, get_table_name(GetParam().name, out, sizeof out));
}

// Case and punctuation drop out and a leading "Quor" is removed, so "QuorCP-1047" gives CP1047.
// The names OS, win and dos stand for the locale's own code set: ANSI_X3.4-1968 in the C locale
// becomes ANSIX341968.
INSTANTIATE_TEST_SUITE_P(
    Names, NameNormalisation,
    ::testing::Values(NameCase{"iso-8859-1", "C", "ISO88591"}, NameCase{"ISO_8859-1", "C", "ISO88591"},
                      NameCase{"Iso8859-1", "C", "ISO88591"}, NameCase{"utf-8", "C", "UTF8"},
                      NameCase{"QuorCP-1047", "C", "CP1047"}, NameCase{"quor_x 1", "C", "X1"},
                      NameCase{"OS", "C", "ANSIX341968"}, NameCase{"win", "C", "ANSIX341968"},
                      NameCase{"dos", "C.UTF-8", "UTF8"}, NameCase{"os", "C.UTF-8", "UTF8"},
                      NameCase{"", "C", ""}),
    qn_test::nameBy(&NameCase::name));

// The first file has a comment, an indented entry with trailing text and an entry without a
// target; only the second word of a line is taken as the table name.
TEST_F(CodesetTest, AliasesComeFromTheCodeSetFolders) {
  WriteText("codeset/aliases", "# comment\n  MYALIAS   TESTSB  trailing\nLONE\n");
  WriteText("aliases", "MYALIAS OTHER\nSECOND TABLE2\n");
  char out[64];
  EXPECT_STREQ("TESTSB", get_table_name("my-alias", out, sizeof out));
  EXPECT_STREQ("SECOND", get_table_name("second", out, sizeof out));  // first file wins
  EXPECT_STREQ("LONE", get_table_name("lone", out, sizeof out));      // no second word
  // The result is cut to the buffer with its terminator included: three letters in four bytes.
  char small[4];
  EXPECT_STREQ("TES", get_table_name("myalias", small, sizeof small));
  // With the first file gone the second one answers, which also shows that the aliases are read
  // again and not kept from the earlier calls.
  unlink((dir_ + "/codeset/aliases").c_str());
  EXPECT_STREQ("TABLE2", get_table_name("second", out, sizeof out));
}

TEST_F(CodesetTest, CurrentDirectoryIsNeverSearched) {
  WriteText("aliases", "");
  // Without KUVDIR the test folder can be reached only as the current directory, so a table or
  // alias found from here on would come from there.
  unsetenv("KUVDIR");
  char cwd_buf[4096];
  std::string cwd = getcwd(cwd_buf, sizeof cwd_buf) ? cwd_buf : "/";
  ASSERT_EQ(0, chdir(dir_.c_str()));
  WriteText("aliases", "MYALIAS TESTSB\n");
  Sbcs("TESTSB", 1).Write(dir_ + "/TESTSB");
  char out[64];
  EXPECT_STREQ("MYALIAS", get_table_name("myalias", out, sizeof out));
  EXPECT_EQ(nullptr, kuv_cs_new("TESTSB"));
  EXPECT_EQ(nullptr, kuv_cs_new("./TESTSB"));
  EXPECT_EQ(nullptr, kuv_cs_new(("" + dir_ + "/TESTSB").c_str()));
  // Go back before TearDown removes the folder. The checks above are EXPECT, not ASSERT, so a
  // failing one still reaches this line.
  ASSERT_EQ(0, chdir(cwd.c_str()));
}

TEST_F(CodesetTest, TablesAreFoundInEachFolderInOrder) {
  Sbcs("TESTSB", 1).Write(dir_ + "/TESTSB");
  kuv_cs* cs = kuv_cs_new("testsb");
  ASSERT_NE(nullptr, cs);
  EXPECT_EQ(KUV_CLASS_SBCS, cs->cs_class);
  EXPECT_STREQ("TESTSB", kuv_get_cs_name(cs));
  size_t size = 0;
  EXPECT_NE(nullptr, kuv_cs_table(cs, &size));
  // The size covers the whole image: 1760 bytes of header plus 256 units of four bytes, 2784 in
  // all.
  EXPECT_EQ(TableBuilder::kMap + 64 * 4 * 4, size);
  kuv_cs_free(cs);
  unlink((dir_ + "/TESTSB").c_str());
  mkdir((dir_ + "/bin").c_str(), 0755);
  mkdir((dir_ + "/generic").c_str(), 0755);
  mkdir((dir_ + "/generic/codeset").c_str(), 0755);
  Sbcs("GENERIC", 1).Write(dir_ + "/generic/codeset/GENERIC");
  EXPECT_EQ(nullptr, kuv_cs_new("GENERIC"));
  // The last folder is derived from BINDIR as generic/codeset beside it, so the same table that
  // was not found a moment ago now opens.
  setenv("BINDIR", (dir_ + "/bin").c_str(), 1);
  cs = kuv_cs_new("GENERIC");
  ASSERT_NE(nullptr, cs);
  kuv_cs_free(cs);
  EXPECT_EQ(nullptr, kuv_cs_new("../TESTSB"));
}

TEST_F(CodesetTest, ShortFilesRedirectUpToFiveFiles) {
  Sbcs("TESTSB", 1).Write(dir_ + "/codeset/TESTSB");
  // Blanks and the line end around the target name are ignored.
  WriteText("codeset/R4", " TESTSB\n");
  WriteText("codeset/R3", "R4");
  WriteText("codeset/R2", "R3");
  WriteText("codeset/R1", "R2");
  WriteText("codeset/R0", "R1");
  WriteText("codeset/UP", "../TESTSB");
  kuv_cs* cs = kuv_cs_new("R1");  // R1 R2 R3 R4 TESTSB: five files
  ASSERT_NE(nullptr, cs);
  EXPECT_STREQ("TESTSB", kuv_get_cs_name(cs));
  kuv_cs_free(cs);
  EXPECT_EQ(nullptr, kuv_cs_new("R0"));  // the fifth file is no table
  EXPECT_EQ(nullptr, kuv_cs_new("UP"));
}

TEST_F(CodesetTest, SingleByteToUtf8CutsAtCharacterBoundaries) {
  Sbcs("TESTSB", 1).Write(dir_ + "/codeset/TESTSB");
  kuv_cs* cs = kuv_cs_new("TESTSB");
  ASSERT_NE(nullptr, cs);
  char out[8];
  // Fill with a visible value, so the expected terminator cannot be a zero that was already there.
  std::memset(out, 'z', sizeof out);
  // Length -1 takes the input up to and including its terminator. In three bytes the two-byte
  // character would leave no room for the terminator, so it is dropped whole and "A" is still
  // terminated; four bytes hold everything.
  EXPECT_EQ(2, kuv_to_utf8(cs, "A\xE9", -1, out, 3));
  EXPECT_EQ(std::string("A\0", 2), std::string(out, 2));
  EXPECT_EQ(4, kuv_to_utf8(cs, "A\xE9", -1, out, 4));
  EXPECT_EQ(std::string("A\xC3\xA9\0", 4), std::string(out, 4));
  EXPECT_EQ(0, kuv_to_utf8(cs, "A", 1, out, 0));
  // 0x81 has no entry in the byte map and becomes a question mark.
  EXPECT_EQ("\xE2\x82\xAC?", ToUtf8(cs, "\x80\x81"));
  EXPECT_EQ("A\xE9\x80", FromUtf8(cs, "A\xC3\xA9\xE2\x82\xAC"));
  // Mapped to the substitution byte: only the substitution character keeps it.
  EXPECT_EQ(Hex("\x1A?"), Hex(FromUtf8(cs, "\xC2\xB6\xC3\xA8")));
  kuv_cs_free(cs);
}

TEST_F(CodesetTest, EbcdicSingleByteUsesTheBuiltInInvariants) {
  TableBuilder t = Sbcs("TESTEB", 1);
  // This scheme value turns a class 1 table into KUV_CLASS_EBCDIC_SBCS when it is loaded.
  t.Scheme(0x1100);
  t.Write(dir_ + "/codeset/TESTEB");
  kuv_cs* cs = kuv_cs_new("TESTEB");
  ASSERT_NE(nullptr, cs);
  EXPECT_EQ(KUV_CLASS_EBCDIC_SBCS, cs->cs_class);
  // "A" gives 0xC1 although the table maps it to 0x99, because the built-in values win for
  // invariant characters.
  EXPECT_EQ(Hex("\xC1\x81\xF0\x25\x40"), Hex(FromUtf8(cs, "Aa0\n ")));
  // U+00B6 keeps 0x1A as the substitution character; U+00E8 and U+4E00 also map to 0x1A but are
  // unmappable, so they give 0x6F, the EBCDIC question mark.
  EXPECT_EQ(Hex("\x1A\x6F\xE9\x6F"), Hex(FromUtf8(cs, "\xC2\xB6\xC3\xA8\xC3\xA9\xE4\xB8\x80")));
  // Both 0x25 and 0x15 decode to a line feed, while 0x41 is not invariant and takes U+00A0 from
  // the table.
  EXPECT_EQ("Aa0\n\n \xC2\xA0", ToUtf8(cs, "\xC1\x81\xF0\x25\x15\x40\x41"));
  kuv_cs_free(cs);
}

// Mixed EBCDIC: row 0 (unit 0) single bytes, row of lead 0x4C (unit 128),
// from-Unicode pages for 0x4E (unit 256) and 0x00 (unit 384).
TableBuilder MixedEbcdic() {
  // A row or page has 256 entries of two bytes, which is 128 units, so five of them need 640. The
  // one at 512 stays empty and serves every high byte without its own page.
  TableBuilder t("TESTMIX", 4, 640);
  t.FillMap16(0, 256, 0xFFFF);
  t.FillMap16(128, 256, 0xFFFF);
  t.FillMap16(256, 256, 0xFFFF);
  t.FillMap16(384, 256, 0xFFFF);
  t.FillMap16(512, 256, 0xFFFF);
  t.AllPages(512);
  t.ByteMap(0x00, 0);
  t.ByteMap(0x4C, 128);
  t.Map16(0, 0x4A, 0x00A2);
  t.Map16(128, 0x4C, 0x4E00);
  t.PageIndex(0x4E, 256);
  t.Map16(256, 0x00, 0x4C4C);
  t.PageIndex(0x00, 384);
  t.Map16(384, 0xA2, 0x004A);
  return t;
}

TEST_F(CodesetTest, MixedEbcdicShiftsAndClosesDoubleByteMode) {
  MixedEbcdic().Write(dir_ + "/codeset/TESTMIX");
  kuv_cs* cs = kuv_cs_new("TESTMIX");
  ASSERT_NE(nullptr, cs);
  EXPECT_EQ(KUV_CLASS_EBCDIC_DBCS, cs->cs_class);
  // A double-byte character is enclosed in shift-out 0x0E and shift-in 0x0F; the closing byte is
  // written even when the input ends in double-byte mode.
  EXPECT_EQ(Hex("\xC1\x0E\x4C\x4C\x0F"), Hex(FromUtf8(cs, "A\xE4\xB8\x80")));
  EXPECT_EQ(Hex("\x0E\x4C\x4C\x0F\xC1\x4A"), Hex(FromUtf8(cs,
                                                          "\xE4\xB8\x80"
                                                          "A\xC2\xA2")));
  EXPECT_EQ(Hex("\x6F"), Hex(FromUtf8(cs, "\xC3\xA9")));
  EXPECT_EQ("A\xE4\xB8\x80\xC2\xA2", ToUtf8(cs, "\xC1\x0E\x4C\x4C\x0F\x4A"));
  // The reentrant form keeps the shift state across calls and reports a
  // pair cut by the end of the input.
  kuv_cs st = *cs;
  const char* in = "\x0E\x4C";
  size_t in_left = 2;
  char out[16];
  char* o = out;
  size_t out_left = sizeof out;
  // The shift byte is consumed and recorded in the copy st, but the lone lead byte stays in the
  // input, so a caller can add the missing byte and go on.
  EXPECT_EQ(KUV_INCOMPLETE, kuv_to_utf8_r(&st, &in, &in_left, &o, &out_left));
  EXPECT_EQ(1u, in_left);
  EXPECT_EQ(1, st.from_shift);
  kuv_cs_free(cs);
}

TEST_F(CodesetTest, DoubleByteTablesAndIncompletePairs) {
  TableBuilder t("TESTDB", 2, 640);
  for (uint16_t u : {0, 128, 256, 384, 512}) t.FillMap16(u, 256, 0xFFFF);
  t.AllPages(512);
  // Length 2 marks 0x81 as a lead byte with its row at unit 128. Bytes of length 1 look themselves
  // up in the row of byte 0, where 0xA1 gives U+FF61.
  t.Length(0x81, 2);
  t.ByteMap(0x00, 0);
  t.Map16(0, 0xA1, 0xFF61);
  t.ByteMap(0x81, 128);
  t.Map16(128, 0x40, 0x3000);
  t.PageIndex(0x30, 256);
  // The way back needs its own page: U+3000 is entry 0x00 of page 0x30. An entry below 0x100, as
  // for U+FF61, is written as a single byte.
  t.Map16(256, 0x00, 0x8140);
  t.PageIndex(0xFF, 384);
  t.Map16(384, 0x61, 0x00A1);
  t.Write(dir_ + "/codeset/TESTDB");
  kuv_cs* cs = kuv_cs_new("TESTDB");
  ASSERT_NE(nullptr, cs);
  EXPECT_EQ("a\xE3\x80\x80\xEF\xBD\xA1", ToUtf8(cs, "a\x81\x40\xA1"));
  EXPECT_EQ(Hex("a\x81\x40\xA1?"), Hex(FromUtf8(cs, "a\xE3\x80\x80\xEF\xBD\xA1\xC3\xA9")));
  kuv_cs st = *cs;
  const char* in = "a\x81";
  size_t in_left = 2;
  char out[8];
  char* o = out;
  size_t out_left = sizeof out;
  EXPECT_EQ(KUV_INCOMPLETE, kuv_to_utf8_r(&st, &in, &in_left, &o, &out_left));
  // The "a" is converted and only the lead byte is left, with the input pointer resting on it.
  EXPECT_EQ(1u, in_left);
  EXPECT_EQ('\x81', *in);
  kuv_cs_free(cs);
}

TEST_F(CodesetTest, MultiByteRowsWalkEachFollowingByte) {
  TableBuilder t("TESTMB", 3, 528);
  // Row at unit 0: count 2, lowest 0xA1, entries U+FF61 and U+FF62.
  t.Map16(0, 0, 2);
  t.Map16(0, 1, 0xA1);
  t.Map16(0, 2, 0xFF61);
  t.Map16(0, 3, 0xFF62);
  t.Length(0x8E, 2);
  t.Length(0xFF, 255);
  t.ByteMap(0x8E, 0);
  for (unsigned b = 0; b < 0x80; ++b) t.ByteMap(b, static_cast<uint16_t>(b));
  // From-Unicode pages of (prefix, last two bytes) pairs: unit 16 maps
  // nothing, unit 272 the page of 0xFF.
  t.AllPages(16);
  t.FillMap16(16, 512, 0xFFFF);
  t.PageIndex(0xFF, 272);
  t.FillMap16(272, 512, 0xFFFF);
  // Each character has a pair of entries, so U+FF62 uses 2 * 0x62 and the one after it. Its prefix
  // stays 0xFFFF and only the two bytes 0x8E 0xA2 come out. A page of pairs takes 256 units, from
  // 272 up to 528.
  t.Map16(272, 2 * 0x62 + 1, 0x8EA2);
  t.Write(dir_ + "/codeset/TESTMB");
  kuv_cs* cs = kuv_cs_new("TESTMB");
  ASSERT_NE(nullptr, cs);
  // 0xA1 and 0xA2 minus the lowest value 0xA1 select entries 0 and 1. 0xB0 gives 15, beyond the
  // count of 2, and 0xFF has the length 255; each becomes one question mark.
  EXPECT_EQ("a\xEF\xBD\xA1\xEF\xBD\xA2??", ToUtf8(cs, "a\x8E\xA1\x8E\xA2\x8E\xB0\xFF"));
  EXPECT_EQ(Hex("a\x8E\xA2?"), Hex(FromUtf8(cs, "a\xEF\xBD\xA2\xEF\xBD\xA1")));
  kuv_cs_free(cs);
}

TEST_F(CodesetTest, OffsetsOutsideTheTableAreUnmappable) {
  TableBuilder t = Sbcs("TESTBAD", 1);
  // Unit 0xFFF0 lies 262080 bytes into the mapping area, while this table has only 1024 there.
  t.PageIndex(0x00, 0xFFF0);  // far past the end
  t.Write(dir_ + "/codeset/TESTBAD");
  kuv_cs* cs = kuv_cs_new("TESTBAD");
  ASSERT_NE(nullptr, cs);
  EXPECT_EQ("A?", FromUtf8(cs, "A\xC3\xA9"));
  kuv_cs_free(cs);
  TableBuilder m = MixedEbcdic();
  // So close to the 32-bit limit that adding 16 in 32-bit arithmetic would wrap to 0, so a bounds
  // check on a wrapped sum would pass. Invariant characters convert without the area.
  m.Put32(0, 0xFFFFFFF0u);  // mapping area outside the file
  m.Write(dir_ + "/codeset/TESTBAD2");
  cs = kuv_cs_new("TESTBAD2");
  ASSERT_NE(nullptr, cs);
  EXPECT_EQ("A?", ToUtf8(cs, "\xC1\x4A"));
  EXPECT_EQ(Hex("\xC1\x6F"), Hex(FromUtf8(cs, "A\xE4\xB8\x80")));
  kuv_cs_free(cs);
  // The marker is in place, but 11 bytes are far below the minimum table size.
  std::ofstream(dir_ + "/codeset/TINY", std::ios::binary) << std::string("\0\0\0\0\0\0\0\0ucv", 11);
  EXPECT_EQ(nullptr, kuv_cs_new("TINY"));
}

TEST_F(CodesetTest, Gb18030GoesThroughTheCLibrary) {
  kuv_cs* cs = kuv_cs_new("gb-18030");
  ASSERT_NE(nullptr, cs);
  EXPECT_EQ(KUV_CLASS_ICONV, cs->cs_class);
  EXPECT_EQ("\xC2\x80", ToUtf8(cs, "\x81\x30\x81\x30"));
  kuv_wchar units[4];
  // This sequence is U+10000, which lies outside the 16-bit range and therefore takes two units, a
  // surrogate pair.
  EXPECT_EQ(2, kuv_to_ucs2(cs, "\x90\x30\x81\x30", 4, units, 4));
  EXPECT_EQ(0xD800, units[0]);
  EXPECT_EQ(0xDC00, units[1]);
  EXPECT_EQ(Hex("\x90\x30\x81\x30"), Hex(FromUtf8(cs, "\xF0\x90\x80\x80")));
  kuv_cs_free(cs);
  // A file may also name a code set that the C library converts: this image has an empty mapping
  // area, yet the text converts as before.
  TableBuilder t("GB18030", 10, 4);
  t.Write(dir_ + "/codeset/MYGB");
  cs = kuv_cs_new("MYGB");
  ASSERT_NE(nullptr, cs);
  EXPECT_EQ("\xC2\x80", ToUtf8(cs, "\x81\x30\x81\x30"));
  kuv_cs_free(cs);
}

TEST_F(CodesetTest, CLibraryCodeSetsSubstituteUnmappableCharacters) {
  kuv_cs* latin = kuv_cs_new("iso-8859-1");
  ASSERT_NE(nullptr, latin);
  EXPECT_EQ("\xC3\xA9", ToUtf8(latin, "\xE9"));
  EXPECT_EQ(Hex("\xE9?x"), Hex(FromUtf8(latin,
                                        "\xC3\xA9\xE2\x82\xAC"
                                        "x")));
  // The literal is split because "\xFFb" would be read as a single hexadecimal escape.
  EXPECT_EQ(Hex("a?b"), Hex(FromUtf8(latin,
                                     "a\xFF"
                                     "b")));  // invalid UTF-8
  kuv_cs_free(latin);
  kuv_cs* ebcdic = kuv_cs_new("CP1047");
  ASSERT_NE(nullptr, ebcdic);
  // The substitute is written in the target code set, so an EBCDIC one gets 0x6F instead of an
  // ASCII question mark.
  EXPECT_EQ(Hex("\xC1\x6F"), Hex(FromUtf8(ebcdic, "A\xE4\xB8\x80")));
  kuv_cs_free(ebcdic);
  kuv_cs* sjis = kuv_cs_new("SJIS");
  ASSERT_NE(nullptr, sjis);
  kuv_cs st = *sjis;
  const char* in = "a\x82";
  size_t in_left = 2;
  char out[8];
  char* o = out;
  size_t out_left = sizeof out;
  EXPECT_EQ(KUV_INCOMPLETE, kuv_to_utf8_r(&st, &in, &in_left, &o, &out_left));
  EXPECT_EQ(1u, in_left);
  kuv_cs_free(sjis);
}

TEST_F(CodesetTest, Utf8RecordDecodesAndEncodesSurrogates) {
  kuv_cs* cs = kuv_cs_new("utf-8");
  ASSERT_NE(nullptr, cs);
  EXPECT_EQ(KUV_CLASS_UTF8, cs->cs_class);
  kuv_wchar units[8];
  // Six bytes give four units: "a", the two surrogates of U+10000 and a question mark for the
  // invalid 0xFF.
  EXPECT_EQ(4, kuv_to_ucs2(cs, "a\xF0\x90\x80\x80\xFF", 6, units, 8));
  EXPECT_EQ((std::vector<kuv_wchar>{'a', 0xD800, 0xDC00, '?'}), std::vector<kuv_wchar>(units, units + 4));
  // 0xD83D 0xDE00 combine to U+1F600, four bytes in UTF-8. The next two are in the wrong order and
  // count as two unpaired surrogates, each replaced by a question mark.
  const kuv_wchar pair[] = {0xD83D, 0xDE00, 0xDC00, 0xD800, 'x', 0};
  char out[16];
  int n = kuv_from_ucs2(cs, pair, -1, out, sizeof out);
  EXPECT_EQ(Hex(std::string("\xF0\x9F\x98\x80??x\0", 8)), Hex(std::string(out, static_cast<size_t>(n))));
  // An encoded surrogate is invalid byte by byte.
  EXPECT_EQ("?a???", ToUtf8(cs,
                            "\xC0"
                            "a\xED\xA0\x80"));
  kuv_cs st = *cs;
  const char* in = "x\xE2\x82";
  size_t in_left = 3;
  char* o = out;
  size_t out_left = sizeof out;
  // A sequence cut by the end of the input is reported as incomplete, not replaced: "x" is written
  // and both bytes of the started character remain.
  EXPECT_EQ(KUV_INCOMPLETE, kuv_to_utf8_r(&st, &in, &in_left, &o, &out_left));
  EXPECT_EQ(2u, in_left);
  EXPECT_EQ(1u, sizeof out - out_left);
  kuv_cs_free(cs);
}

TEST_F(CodesetTest, PassThroughCopiesBytes) {
  kuv_cs* cs = cs_new("INTERNAL37");
  ASSERT_NE(nullptr, cs);
  EXPECT_EQ(KUV_CLASS_OS, cs->cs_class);
  EXPECT_STREQ("OS", kuv_get_cs_name(cs));
  EXPECT_EQ("\xE9\xFF", ToUtf8(cs, "\xE9\xFF"));
  EXPECT_EQ("\xC3", FromUtf8(cs, "\xC3"));
  kuv_wchar units[4];
  // Each byte becomes one unit without sign extension, so 0xE9 must not turn into 0xFFE9.
  EXPECT_EQ(2, kuv_to_ucs2(cs,
                           "\xE9"
                           "A",
                           2, units, 4));
  EXPECT_EQ(0xE9, units[0]);
  const kuv_wchar w[] = {0x1234, 0};
  char out[4];
  // Only the low byte of each unit is kept, and length -1 counts the terminator: 0x34 and 0x00.
  EXPECT_EQ(2, kuv_from_ucs2(cs, w, -1, out, sizeof out));
  EXPECT_EQ('\x34', out[0]);
  kuv_cs_free(cs);
}

TEST_F(CodesetTest, InitialisationFollowsTheLocale) {
  // The environment is evaluated by kuv_init, so each round resets the service, changes the
  // variables and then initialises again.
  kuv_uninit();
  setenv("LC_ALL", "C.UTF-8", 1);
  kuv_init();
  EXPECT_STREQ("UTF8", kuv_get_cs_name(kuv_get_def_cs()));
  char name[64];
  EXPECT_STREQ("UTF8", kuv_os_cs_name(name, sizeof name));
  kuv_uninit();
  setenv("LC_ALL", "C", 1);
  kuv_init();
  EXPECT_STREQ("OS", kuv_get_cs_name(kuv_get_def_cs()));
  // A null record stands for the default code set.
  EXPECT_EQ("\xE9", ToUtf8(nullptr, "\xE9"));
  kuv_uninit();
  // KUV_CODESET takes precedence over the locale, which is still C here.
  setenv("KUV_CODESET", "ISO-8859-1", 1);
  kuv_init();
  EXPECT_STREQ("ISO88591", kuv_get_cs_name(nullptr));
  EXPECT_EQ("\xC3\xA9", ToUtf8(nullptr, "\xE9"));
  kuv_cs* def = kuv_get_def_cs();
  kuv_cs_free(def);  // the default falls back to the pass-through record
  EXPECT_STREQ("OS", kuv_get_cs_name(nullptr));
  unsetenv("KUV_CODESET");
}

TEST_F(CodesetTest, AllocatingFormsAndZeroSizes) {
  kuv_cs* latin = kuv_cs_new("ISO88591");
  int n = 0;
  // The count leaves out the terminator that the allocating forms add, so n is 4 while the result
  // can still be compared as a C string.
  char* u = kuv_tou_alloc(latin, "\xE9\xE9", 2, &n);
  EXPECT_EQ(4, n);
  EXPECT_STREQ("\xC3\xA9\xC3\xA9", u);
  kuv_free(u);
  char* back = kuv_fromu_alloc(latin, "\xC3\xA9", 2, &n);
  EXPECT_EQ(1, n);
  EXPECT_STREQ("\xE9", back);
  kuv_free(back);
  char out[4];
  EXPECT_EQ(0, kuv_from_utf8(latin, "a", 1, out, 0));
  kuv_wchar w[2];
  EXPECT_EQ(0, kuv_to_ucs2(latin, "a", 1, w, 0));
  kuv_cs_free(latin);
  EXPECT_EQ(nullptr, kuv_cs_new("NO-SUCH-CODESET"));
}

TEST(KuvCtype, ClassifiesAndMapsWithinRange) {
  EXPECT_TRUE(oqa_isalpha('a'));
  EXPECT_FALSE(oqa_isdigit('a'));
  EXPECT_TRUE(oqa_isblank('\t'));
  EXPECT_TRUE(oqa_isascii(0x7F));
  EXPECT_FALSE(oqa_isascii(0x80));
  // oqa_isascii tests bits instead of the range, and -1 has bits set above the low seven.
  EXPECT_FALSE(oqa_isascii(-1));
  EXPECT_EQ('A', oqa_toupper('a'));
  EXPECT_EQ('z', oqa_tolower('Z'));
  EXPECT_EQ(300, oqa_toupper(300));
  EXPECT_EQ(-200, oqa_tolower(-200));
  EXPECT_FALSE(oqa_isalpha(1000));
}

// Widens an ASCII literal and adds the terminator the functions rely on. A temporary lives to the
// end of the full expression, so W("eh").data() is valid during the call it is passed to.
std::vector<kuv_wchar> W(const char* s) {
  std::vector<kuv_wchar> v;
  for (; *s; ++s) v.push_back(static_cast<kuv_wchar>(*s));
  v.push_back(0);
  return v;
}

TEST(KuvWcs, BehavesLikeTheWideStringFunctions) {
  auto hello = W("hello world");
  auto lo = W("lo");
  EXPECT_EQ(11u, kuv_wcslen(hello.data()));
  EXPECT_EQ(4u, kuv_wcsnlen(hello.data(), 4));
  EXPECT_EQ(hello.data() + 3, kuv_wcswcs(hello.data(), lo.data()));
  EXPECT_EQ(hello.data() + 9, kuv_wcsrchr(hello.data(), 'l'));
  EXPECT_EQ(hello.data() + 2, kuv_wcschr(hello.data(), 'l'));
  EXPECT_EQ(nullptr, kuv_wcschr(hello.data(), 'q'));
  EXPECT_EQ(2u, kuv_wcsspn(hello.data(), W("eh").data()));
  EXPECT_EQ(4u, kuv_wcscspn(hello.data(), W("o").data()));
  EXPECT_EQ(hello.data() + 4, kuv_wcspbrk(hello.data(), W("ow").data()));
  EXPECT_LT(kuv_wcsncmp(W("abc").data(), W("abd").data(), 3), 0);
  EXPECT_EQ(0, kuv_wcsncmp(W("abc").data(), W("abd").data(), 2));
  kuv_wchar buf[16] = {0};
  kuv_wcscpy(buf, W("ab").data());
  kuv_wcscat(buf, W("cd").data());
  // Only two units of "efgh" are appended, and the terminator makes the seventh unit compared
  // below.
  kuv_wcsncat(buf, W("efgh").data(), 2);
  EXPECT_EQ(W("abcdef"), std::vector<kuv_wchar>(buf, buf + 7));
  // The nines show how far kuv_wcsncpy writes: four units, padding included, with the fifth
  // untouched.
  kuv_wchar pad[5] = {9, 9, 9, 9, 9};
  kuv_wcsncpy(pad, W("x").data(), 4);
  EXPECT_EQ((std::vector<kuv_wchar>{'x', 0, 0, 0, 9}), std::vector<kuv_wchar>(pad, pad + 5));
  // The text is cut in place, so it has to be a named, writable vector that outlives the loop.
  auto text = W(" a,b ,,c");
  kuv_wchar* save = nullptr;
  auto delim = W(" ,");
  std::vector<std::vector<kuv_wchar>> tokens;
  for (kuv_wchar* t = kuv_wcstok(text.data(), delim.data(), &save); t;
       t = kuv_wcstok(nullptr, delim.data(), &save))
    tokens.emplace_back(t, t + kuv_wcslen(t) + 1);
  EXPECT_EQ((std::vector<std::vector<kuv_wchar>>{W("a"), W("b"), W("c")}), tokens);
}

}  // namespace

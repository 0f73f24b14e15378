/*
 * Tests how message catalogues are found and opened below a temporary root, how a compiled message
 * table is read, and how the table generator treats bad input. The catalogue tests install copies
 * of a test catalogue under locale folders, set LANG, and compare the path that was chosen. The
 * generator tests write a source file, run the tool through the shell and look only at its exit
 * status.
 */
#include "cu_catalog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "cu_mesgtbl_CuTest_set.h"
#include "cu_test_root.h"

namespace {

constexpr char kCat[] = "Qn.CuTest.cat";

class CatalogTest : public qn::cu::test::TempRootTest {
 protected:
  // Returns the path found, or "errno N" on failure, so that a failed lookup shows its reason in
  // the comparison of the calling test.
  std::string path(const char* name, int flag) {
    char buf[4096];
    if (cu_catalog_path_1(name, flag, buf, sizeof buf) != 0) return "errno " + std::to_string(errno);
    return buf;
  }
  std::string msgs() { return root_ + "/usr/sbin/moxa/msgs/"; }
};

TEST_F(CatalogTest, LooksUnderTheRootByLocale) {
  install(CU_TEST_CATALOG, "C", kCat);
  install(CU_TEST_CATALOG, "de", kCat);
  install(CU_TEST_CATALOG, "de_DE", kCat);
  setenv("LANG", "de_DE.UTF-8@euro", 1);
  // The codeset and modifier after de_DE do not keep the lookup from the de_DE folder. The next
  // two steps fall back: de_AT has no folder and ends at de, and fr_FR has neither and ends at C.
  EXPECT_EQ(path(kCat, 0), msgs() + "de_DE/" + kCat);
  setenv("LANG", "de_AT.UTF-8", 1);
  EXPECT_EQ(path(kCat, 0), msgs() + "de/" + kCat);
  setenv("LANG", "fr_FR", 1);
  EXPECT_EQ(path(kCat, 0), msgs() + "C/" + kCat);
  // NL_CAT_LOCALE follows LC_MESSAGES, not LANG.
  setenv("LANG", "de_DE", 1);
  EXPECT_EQ(path(kCat, NL_CAT_LOCALE), msgs() + "C/" + kCat);
}

TEST_F(CatalogTest, LocaleFromTheEnvironmentCannotLeaveTheFolder) {
  install(CU_TEST_CATALOG, "C", kCat);
  std::filesystem::create_directories(root_ + "/evil");
  std::filesystem::copy_file(CU_TEST_CATALOG, root_ + "/evil/" + kCat);
  // Four steps up from msgs lead through moxa, sbin and usr to the root, so this value would reach
  // the copy in /evil if it were used as a folder name. The copy must exist, or the test would
  // pass for lack of a file.
  setenv("LANG", "../../../../evil", 1);
  EXPECT_EQ(path(kCat, 0), msgs() + "C/" + kCat);
}

TEST_F(CatalogTest, NeverFromTheCurrentFolder) {
  auto here = std::filesystem::current_path();
  std::filesystem::copy_file(CU_TEST_CATALOG, root_ + "/" + kCat);
  ASSERT_EQ(chdir(root_.c_str()), 0);
  // In NLSPATH, %N stands for the catalogue name, so a plain catopen would find the copy in the
  // current folder.
  setenv("NLSPATH", "%N", 1);
  errno = 0;
  nl_catd c = cu_catopen_1(kCat, NL_CAT_LOCALE);
  // Saved before the cleanup calls, which may change errno. The folder and the environment are
  // restored ahead of the checks.
  int err = errno;
  unsetenv("NLSPATH");
  std::filesystem::current_path(here);
  EXPECT_EQ(c, reinterpret_cast<nl_catd>(-1));
  EXPECT_EQ(err, ENOENT);
}

TEST_F(CatalogTest, OpensAndReads) {
  install(CU_TEST_CATALOG, "C", kCat);
  nl_catd c = cu_catopen_1(kCat, NL_CAT_LOCALE);
  ASSERT_NE(c, reinterpret_cast<nl_catd>(-1));
  // catgets returns its last argument when it finds no message, so "x" here would mean that the
  // catalogue was not read.
  EXPECT_STREQ(catgets(c, 1, 1, "x"), "CUT-001 Plain text.\n");
  catclose(c);
}

TEST_F(CatalogTest, AbsoluteNameIsResolvedUnderTheRoot) {
  install(CU_TEST_CATALOG, "C", kCat);
  std::string abs = std::string("/usr/sbin/moxa/msgs/C/") + kCat;
  // The absolute name does not contain the temporary root, yet the result does.
  EXPECT_EQ(path(abs.c_str(), 0), msgs() + "C/" + kCat);
  nl_catd c = cu_catopen_1(abs.c_str(), 0);
  ASSERT_NE(c, reinterpret_cast<nl_catd>(-1));
  catclose(c);
}

class RefusedNameTest : public CatalogTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(RefusedNameTest, IsRefused) {
  errno = 0;
  EXPECT_EQ(cu_catopen_1(GetParam(), 0), reinterpret_cast<nl_catd>(-1));
  // EINVAL tells a refused name from a missing catalogue, which gives ENOENT.
  EXPECT_EQ(errno, EINVAL);
}

// A relative name with a slash is refused, while an absolute name is accepted by the test above.
INSTANTIATE_TEST_SUITE_P(Names, RefusedNameTest, ::testing::Values("", "..", ".", "msgs/Qn.CuTest.cat"));

TEST_F(CatalogTest, MissingCatalogue) {
  errno = 0;
  EXPECT_EQ(cu_catopen_1(kCat, 0), reinterpret_cast<nl_catd>(-1));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(cu_catopen_1(nullptr, 0), reinterpret_cast<nl_catd>(-1));
  char small[8];
  install(CU_TEST_CATALOG, "C", kCat);
  // Eight bytes cannot hold the path. The buffer must then be an empty string and not the start of
  // a path.
  EXPECT_EQ(cu_catalog_path_1(kCat, 0, small, sizeof small), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_STREQ(small, "");
}

TEST(MsgtblTextTest, OutsideTheTableIsTheBadIdText) {
  const char* const* t = cu_mesgtbl_CuTest_set;
  const size_t n = CU_MESGTBL_CUTEST_SET_COUNT;
  EXPECT_STREQ(cu_msgtbl_text_1(t, n, cu_badid_CuTest_set, 1), "CUT-001 Plain text.\n");
  // Number 0 gives the bad-id text although the table has an entry there. So do a negative number,
  // the count itself, and 6, a gap inside the table.
  EXPECT_STREQ(cu_msgtbl_text_1(t, n, cu_badid_CuTest_set, 0), cu_badid_CuTest_set);
  EXPECT_STREQ(cu_msgtbl_text_1(t, n, cu_badid_CuTest_set, -1), cu_badid_CuTest_set);
  EXPECT_STREQ(cu_msgtbl_text_1(t, n, cu_badid_CuTest_set, static_cast<int>(n)), cu_badid_CuTest_set);
  EXPECT_STREQ(cu_msgtbl_text_1(t, n, cu_badid_CuTest_set, 6), cu_badid_CuTest_set);
  EXPECT_STREQ(cu_msgtbl_text_1(nullptr, 0, "bad", 1), "bad");
}

TEST(CompiledCatalogueTest, CatalogueAndTableAgree) {
  // Both come from one source; gencat must read every text as the table
  // generator did.
  nl_catd c = catopen(CU_TEST_CATALOG, 0);
  ASSERT_NE(c, reinterpret_cast<nl_catd>(-1));
  // catgets hands back this very pointer for a missing message, so the checks against kMissing
  // compare addresses and not texts.
  static const char kMissing[] = "<missing>";
  for (int i = 1; i < CU_MESGTBL_CUTEST_SET_COUNT; ++i) {
    const char* fromCat = catgets(c, 1, i, kMissing);
    // A gap in the table is recognised by its pointer to the shared bad-id text; the catalogue
    // must lack the same number.
    if (cu_mesgtbl_CuTest_set[i] == cu_badid_CuTest_set) {
      EXPECT_EQ(fromCat, kMissing) << i;
    } else {
      EXPECT_STREQ(fromCat, cu_mesgtbl_CuTest_set[i]) << i;
    }
  }
  EXPECT_EQ(catgets(c, 1, 0, kMissing), kMissing);
  catclose(c);
}

// The generator refuses sources that would give a wrong catalogue or table.
class MsgSourceTest : public qn::cu::test::TempRootTest,
                      public ::testing::WithParamInterface<std::pair<const char*, const char*>> {};

TEST_P(MsgSourceTest, IsRefused) {
  std::string src = root_ + "/in.msg";
  std::ofstream(src) << GetParam().second;
  std::string cmd =
      std::string(CU_TEST_MSGTABLE) + " --source " + src + " --gencat " + root_ + "/out.msg 2>/dev/null";
  EXPECT_NE(std::system(cmd.c_str()), 0) << GetParam().first;
}

// Each pair is a case name and a whole source text. MixedConversions, for example, joins a
// numbered %1$s with an unnumbered %d, and Duplicate uses number 1 twice in one set.
INSTANTIATE_TEST_SUITE_P(
    Sources, MsgSourceTest,
    ::testing::Values(std::make_pair("NoSet", "1 \"x\"\n"),
                      std::make_pair("Duplicate", "$quote \"\n$set 1\n1 \"a\"\n1 \"b\"\n"),
                      std::make_pair("SetTwice", "$set 1\n$set 1\n"),
                      std::make_pair("Unclosed", "$quote \"\n$set 1\n1 \"a\n"),
                      std::make_pair("InnerQuote", "$quote \"\n$set 1\n1 \"a\"b\"\n"),
                      std::make_pair("Unquoted", "$quote \"\n$set 1\n1 a\n"),
                      std::make_pair("BadEscape", "$quote \"\n$set 1\n1 \"a\\q\"\n"),
                      std::make_pair("BadConversion", "$quote \"\n$set 1\n1 \"50%! sure\"\n"),
                      std::make_pair("MixedConversions", "$quote \"\n$set 1\n1 \"%1$s %d\"\n"),
                      std::make_pair("Delete", "$set 1\n1\n"), std::make_pair("Delset", "$delset 1\n"),
                      std::make_pair("EndsInContinuation", "$set 1\n1 a\\\n")),
    [](const auto& info) { return std::string(info.param.first); });

// The table's numbers are whole numbers: a value with anything else is
// refused instead of read as far as its digits go (or as 0).
class MsgTableOptionTest : public qn::cu::test::TempRootTest,
                           public ::testing::WithParamInterface<std::pair<const char*, const char*>> {
 protected:
  // The source is valid, so the outcome depends on the options. They pass through the shell, which
  // turns '' into an empty argument.
  int run(const std::string& options) {
    const std::string src = root_ + "/in.msg";
    std::ofstream(src) << "$quote \"\n$set 1\n1 \"a\"\n";
    const std::string cmd = std::string(CU_TEST_MSGTABLE) + " --source " + src + " --gencat " + root_ +
                            "/out.msg --table T_set --c " + root_ + "/t.c --h " + root_ + "/t.h " + options +
                            " 2>/dev/null";
    return std::system(cmd.c_str());
  }
};

TEST_P(MsgTableOptionTest, IsRefused) {
  // Without this run, a tool that fails for some other reason would make each refusal below look
  // right.
  ASSERT_EQ(run("--set 1 --count 4"), 0);  // the same line with numbers is taken
  EXPECT_NE(run(GetParam().second), 0) << GetParam().second;
}

INSTANTIATE_TEST_SUITE_P(Options, MsgTableOptionTest,
                         ::testing::Values(std::make_pair("SetText", "--set one"),
                                           std::make_pair("SetTrailing", "--set 1x"),
                                           std::make_pair("SetEmpty", "--set ''"),
                                           std::make_pair("CountText", "--set 1 --count many"),
                                           std::make_pair("CountTrailing", "--set 1 --count 4k")),
                         [](const auto& info) { return std::string(info.param.first); });

}  // namespace

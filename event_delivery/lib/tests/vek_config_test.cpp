/*
 * Exercises how configuration text becomes settings: which lines turn into key and value entries,
 * which feed timeouts, filters or the diagnostics path, and how values are matched, masked, listed
 * and split. The fixture makes a temporary directory, writes a configuration there and has
 * vek_agent_init load it into the process-wide record, which the assertions then query by key or
 * through gglobal_agent_info. That record and the diagnostics state outlive a test, so both are
 * reset before and after. Parameterised suites run one body over a table of cases; those for
 * secret keys and splitting work on their arguments alone and need no fixture.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ed_agent_filter.h"
#include "ed_diag.h"
#include "vek_config.h"
#include "vek_config_internal.h"
#include "qn_test/case_name.h"
#include "qn_test/case_print.h"

namespace {

// A file that cannot be opened reads as an empty string, so a check that some text is absent also
// holds when no log was written.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ConfigTest : public ::testing::Test {
 protected:
  // Runs the resets before each test, so entries read by an earlier test in the same process
  // cannot satisfy a lookup in this one.
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/vek_cfg_XXXXXX";
    dir_ = mkdtemp(tmpl);
    // The default configuration path is resolved below QN_ROOT, which lets a test plant its own
    // etc/Sarvo/vekad_oqa.conf.
    setenv("QN_ROOT", dir_.c_str(), 1);
    EdDiag_reset();
    vek_config_reset();
    file_ = dir_ + "/vek.conf";
  }
  void TearDown() override {
    vek_config_reset();
    EdDiag_reset();
    unsetenv("QN_ROOT");
    ASSERT_EQ(0, system(("rm -rf " + dir_).c_str()));
  }
  void Write(const std::string& path, const std::string& text, mode_t mode = 0600) {
    { std::ofstream(path) << text; }
    // The temporary stream is gone by now, so the text is flushed and closed. Setting the mode
    // explicitly gives exactly the bits asked for, while a mode applied at creation would be cut
    // by the umask.
    chmod(path.c_str(), mode);
  }
  // Reads `text` as the process-wide configuration; returns what it printed.
  std::string Read(const std::string& text, int expected = 0) {
    Write(file_, text);
    testing::internal::CaptureStdout();
    // A fatal ASSERT cannot stand in a function that returns a value, so a wrong result is
    // recorded and the capture is still ended below.
    EXPECT_EQ(expected, vek_agent_init(file_.c_str()));
    return testing::internal::GetCapturedStdout();
  }
  // A diagnostics configuration that routes `module` up to trace2 into diag.log.
  std::string DiagLines(const char* module = "ed_agent_util") {
    Write(dir_ + "/diag.cfg",
          "Highest_level trace2\nvek_ed " + std::string(module) + " trace2 " + dir_ + "/diag.log\n");
    // The caller puts this line into the text it reads. It counts as a line there, which shifts
    // the numbers in syntax messages.
    return "ed_diag_config_file=" + dir_ + "/diag.cfg\n";
  }
  std::string dir_;
  // Read overwrites this path on each call, so a second Read in one test replaces the text of the
  // first.
  std::string file_;
};

struct LineCase {
  const char* line;
  const char* key;
  const char* value;  // null: the key is not defined
};

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of the
// case type; without it a failing case is shown as raw bytes.
void PrintTo(const LineCase& c, std::ostream* os) {
  qn_test::printFields(os, "line", c.line, "key", c.key, "value", c.value);
}

// WithParamInterface is used because ConfigTest already derives from ::testing::Test;
// TestWithParam would bring in that base a second time and make it ambiguous.
class ConfigLines : public ConfigTest, public ::testing::WithParamInterface<LineCase> {};

// Blanks at both ends of the line go, but those around the equals sign stay. "BufEvtPath =
// /var/cache" is therefore stored under "BufEvtPath " with the value " /var/cache", and a lookup
// without the trailing blank finds nothing. Only the first equals sign splits, so "Key=a=b" yields
// "a=b".
TEST_P(ConfigLines, SplitAtTheFirstEqualsSignWithoutTrimming) {
  Read(std::string(GetParam().line) + "\n");
  const char* v = vek_agent_getenv(GetParam().key);
  if (GetParam().value == nullptr)
    EXPECT_EQ(nullptr, v) << (v ? v : "");
  else
    ASSERT_STREQ(GetParam().value, v ? v : "(none)");
}

// An empty value differs from a missing key: "Key=" gives an empty string, while "BufEvtPath"
// without an equals sign defines nothing. Two cases share the same line, so the name generator has
// to tell them apart by more than the line.
INSTANTIATE_TEST_SUITE_P(Lines, ConfigLines,
                         ::testing::Values(LineCase{"BufEvtPath=/var/cache", "BufEvtPath", "/var/cache"},
                                           LineCase{"BufEvtPath = /var/cache", "BufEvtPath", nullptr},
                                           LineCase{"BufEvtPath = /var/cache", "BufEvtPath ", " /var/cache"},
                                           LineCase{" \tBufEvtPath=/a b \r", "BufEvtPath", "/a b"},
                                           LineCase{"#BufEvtPath=/x", "BufEvtPath", nullptr},
                                           LineCase{"  # BufEvtPath=/x", "BufEvtPath", nullptr},
                                           LineCase{"BufEvtPath", "BufEvtPath", nullptr},
                                           LineCase{"Key=a=b", "Key", "a=b"}, LineCase{"Key=", "Key", ""},
                                           LineCase{"key=lower", "Key", nullptr}),
                         qn_test::indexAndNameBy(&LineCase::line));

TEST_F(ConfigTest, DuplicateKeyFindsTheFirstValue) {
  Read("Key=first\nOther=x\nKey=second\n");
  EXPECT_STREQ("first", vek_agent_getenv("Key"));
  // The text comes as one block in file order, duplicates included, and belongs to the caller.
  char* all = vek_agent_getallenv(nullptr);
  EXPECT_STREQ(" Key=first\n Other=x\n Key=second\n", all);
  free(all);
  agent_setenv(nullptr, "Key", "third");  // replaces the first, appends
  // The list now holds Other=x, Key=second, Key=third, so the search from the front meets
  // "second".
  EXPECT_STREQ("second", vek_agent_getenv("Key"));
  // A null value removes one entry per call: first "second", then "third". After that the lookup
  // fails.
  agent_setenv(nullptr, "Key", nullptr);
  agent_setenv(nullptr, "Key", nullptr);
  EXPECT_EQ(nullptr, vek_agent_getenv("Key"));
  EXPECT_EQ(nullptr, vek_agent_getenv(nullptr));
}

TEST_F(ConfigTest, EachReadReplacesTheProcessWideEntries) {
  Read("Key=one\n");
  Read("Other=two\n");
  EXPECT_EQ(nullptr, vek_agent_getenv("Key"));
  EXPECT_STREQ("two", vek_agent_getenv("Other"));
}

// Anything may follow the known beginning of such a key, as the XYZ shows. Numbers are read as far
// as they go: "  12abc" gives 12, "x" gives 0 and "-5" stays negative.
TEST_F(ConfigTest, SpecialKeysMatchByPrefixAndAreNotStored) {
  Read(
      "getport_timeout_secondsXYZ=7\ngetport_timeout_usec=  12abc\ngetport_total_timeout_seconds=x\n"
      "getport_total_timeout_usec=-5\neipc_verify_portmapper=yes\n");
  EXPECT_EQ(7, GETPORT_TIMEOUT_SECONDS);
  EXPECT_EQ(12, GETPORT_TIMEOUT_USEC);
  EXPECT_EQ(0, GETPORT_TOTAL_TIMEOUT_SECONDS);
  EXPECT_EQ(-5, GETPORT_TOTAL_TIMEOUT_USEC);
  // The value is compared with regard to case: "yes" leaves the switch at 0, and the "YES" read
  // below sets it to 1.
  EXPECT_EQ(0, EIPC_VERIFY_PORTMAPPER);
  // None of the five lines became an entry, and an empty list is returned as null rather than as
  // an empty text.
  EXPECT_EQ(nullptr, vek_agent_getallenv(nullptr));
  Read("eipc_verify_portmapper_on=YES\n");
  EXPECT_EQ(1, EIPC_VERIFY_PORTMAPPER);
}

TEST_F(ConfigTest, DiagnosticsFileComesFromTheExactKeyOnly) {
  EXPECT_EQ(-1, init_diagnostics());  // nothing known yet: no default file
  Read("ed_diag_config_fileX=/elsewhere\n");
  // One extra character makes the key an ordinary entry, unlike the timeout keys above, so the
  // diagnostics path stays empty.
  EXPECT_STREQ("", vek_diag_config_file());
  EXPECT_STREQ("/elsewhere", vek_agent_getenv("ed_diag_config_fileX"));
  std::string diag = DiagLines();
  Read("Before=1\n" + diag + "After=2\n");
  EXPECT_EQ(dir_ + "/diag.cfg", vek_diag_config_file());
  EXPECT_EQ(0, init_diagnostics());
  EXPECT_NE(std::string::npos, ReadFile(dir_ + "/diag.log").find("key [After] value [2]"));
}

TEST_F(ConfigTest, TenThousandCharacterLineIsReadWhole) {
  // "Big=" takes 4 characters, so the whole line is 10000 long. The different last character would
  // expose a value cut short at the end.
  std::string value(10000 - 4, 'v');
  value.back() = 'e';
  Read("Big=" + value + "\nNext=1");  // last line without newline
  // Fatal because the next line compares the pointer with a std::string, which must not be given
  // null.
  ASSERT_NE(nullptr, vek_agent_getenv("Big"));
  EXPECT_EQ(value, vek_agent_getenv("Big"));
  EXPECT_STREQ("1", vek_agent_getenv("Next"));
}

TEST_F(ConfigTest, SyntaxErrorsNameTheirLine) {
  std::string diag = DiagLines();
  std::string out = Read(diag +
                         "# comment\nPreFilter:Bogus=1\n\nFilter:NotClass=1\nFilterCache:Class=ok\n"
                         "Filter:Class=a;slot='b=c'\n");
  EXPECT_NE(std::string::npos, out.find("Configuration file syntax error in PreFilter:, line 3 ignored\n"))
      << out;
  EXPECT_NE(std::string::npos, out.find("Configuration file syntax error in Filter:, line 5 ignored\n"))
      << out;
  std::string log = ReadFile(dir_ + "/diag.log");
  EXPECT_NE(std::string::npos, log.find(" ERR "));
  // The log carries the same message as standard output but with a closing full stop.
  EXPECT_NE(std::string::npos, log.find("Configuration file syntax error in Filter:, line 5 ignored."));
  AgentInfo* info = gglobal_agent_info();
  // The rejected lines leave no filter behind: only FilterCache:Class=ok is counted here and only
  // the last Filter line below.
  EXPECT_EQ(1, info->vek_event_cache_filters->count);
  ASSERT_EQ(1, info->vek_event_filters->count);
  // The "=" signs of a filter stay in its value.
  auto* f = static_cast<FilterOrEvent*>(info->vek_event_filters->items[0]);
  ASSERT_GE(f->count, 2);
  EXPECT_STREQ("slot", f->attrs[1].name);
  // The value 'b=c' loses its quotes and keeps its equals sign.
  EXPECT_STREQ("b=c", f->attrs[1].value);
  EXPECT_EQ(nullptr, vek_agent_getenv("Filter:"));
}

struct ModeCase {
  const char* line;
  int filter_in;
};

void PrintTo(const ModeCase& c, std::ostream* os) {
  qn_test::printFields(os, "line", c.line, "filter_in", c.filter_in);
}

class FilterModes : public ConfigTest, public ::testing::WithParamInterface<ModeCase> {};

// The first two characters of the value decide, in either case, so "INCLUDE" selects in. "I" is
// too short and " IN" begins with a blank, so both give 0.
TEST_P(FilterModes, ValueBeginningWithInSelectsIn) {
  Read(std::string(GetParam().line) + "\n");
  EXPECT_EQ(GetParam().filter_in, gglobal_agent_info()->filter_in);
  // The mode of the pre-filters is a separate setting that FilterMode must leave alone.
  EXPECT_EQ(0, gglobal_agent_info()->pre_filter_in);
}

INSTANTIATE_TEST_SUITE_P(Modes, FilterModes,
                         ::testing::Values(ModeCase{"FilterMode=in", 1}, ModeCase{"FilterMode=IN", 1},
                                           ModeCase{"FilterMode=INCLUDE", 1}, ModeCase{"FilterMode=OUT", 0},
                                           ModeCase{"FilterMode=I", 0}, ModeCase{"FilterMode= IN", 0},
                                           ModeCase{"Other=IN", 0}),
                         qn_test::indexAndNameBy(&ModeCase::line));

// The stored value is upper-cased and compared over the length of the wanted text: "yes" matches
// "YES", while "Y" is too short. An empty wanted text matches a key that exists, even with an
// empty value, but not a missing one.
TEST_F(ConfigTest, MatchComparesAnUpperCasedPrefix) {
  Read("TestMode=yes\nEmpty=\nShort=Y\n");
  EXPECT_EQ(1, agent_match(nullptr, "TestMode", "YES"));
  EXPECT_EQ(1, agent_match(nullptr, "TestMode", ""));
  EXPECT_EQ(1, agent_match(nullptr, "Empty", ""));
  EXPECT_EQ(0, agent_match(nullptr, "Empty", "YES"));
  EXPECT_EQ(0, agent_match(nullptr, "Short", "YES"));
  EXPECT_EQ(0, agent_match(nullptr, "Missing", ""));
  EXPECT_EQ(0, agent_match(nullptr, "TestMode", nullptr));
}

TEST_F(ConfigTest, UnusableFilesFailWithTheirMessage) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(1, vek_agent_init(dir_.c_str()));
  EXPECT_EQ(dir_ + ": Not a regular file\n", testing::internal::GetCapturedStdout());
  // A missing file is reported on standard error, whereas the directory above was reported on
  // standard output.
  testing::internal::CaptureStderr();
  EXPECT_EQ(1, vek_agent_init((dir_ + "/missing").c_str()));
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find(dir_ + "/missing: "));
  // A null path is no failure: nothing is read and the recorded file name stays empty.
  EXPECT_EQ(0, vek_agent_init(nullptr));
  EXPECT_STREQ("", agent_init_cfg_file);
}

TEST_F(ConfigTest, HandleReadsTheDefaultFileOnlyWhenNoneWasRead) {
  // mkdir does not create parents, so each level is made in turn.
  ASSERT_EQ(0, mkdir((dir_ + "/etc").c_str(), 0755));
  ASSERT_EQ(0, mkdir((dir_ + "/etc/Sarvo").c_str(), 0755));
  Write(dir_ + "/etc/Sarvo/vekad_oqa.conf", "FromDefault=yes\n");
  AgentInfo* handle_info = agent_info_new();
  // No file is named and none was read process-wide, so the default below QN_ROOT is loaded into
  // this record.
  EXPECT_EQ(0, common_agent_init_info(nullptr, handle_info));
  EXPECT_STREQ("yes", agent_getenv(handle_info, "FromDefault"));
  EXPECT_EQ(nullptr, vek_agent_getenv("FromDefault"));  // process-wide record untouched
  agent_info_free(handle_info);

  // The default file still exists, but now a process-wide file has been read first, and the same
  // call with a null path leaves the default alone.
  vek_config_reset();
  Read("Own=1\n");
  EXPECT_EQ(file_, agent_init_cfg_file);
  handle_info = agent_info_new();
  EXPECT_EQ(0, common_agent_init_info(nullptr, handle_info));
  EXPECT_EQ(nullptr, agent_getenv(handle_info, "FromDefault"));
  agent_info_free(handle_info);

  // Through a handle record whose first field is its AgentInfo.
  struct {
    AgentInfo* info;
  } handle{agent_info_new()};
  Write(dir_ + "/h.conf", "H=2\n");
  // The record consists of that one pointer, so the casts hold only for calls that use no other
  // member of VekHandle.
  EXPECT_EQ(0, common_agent_init((dir_ + "/h.conf").c_str(), reinterpret_cast<VekHandle*>(&handle)));
  EXPECT_STREQ("2", vek_agent_getenv_r(reinterpret_cast<VekHandle*>(&handle), "H"));
  EXPECT_EQ(1, common_agent_match(reinterpret_cast<VekHandle*>(&handle), "H", "2"));
  EXPECT_EQ(nullptr, vek_agent_getenv("H"));
  agent_info_free(handle.info);
}

struct SecretCase {
  const char* key;
  int secret;
};

void PrintTo(const SecretCase& c, std::ostream* os) {
  qn_test::printFields(os, "key", c.key, "secret", c.secret);
}

class SecretKeys : public ::testing::TestWithParam<SecretCase> {};

// Case and the separators inside "Pass_Phrase" or "ssl pass phrase" do not matter. "PassThrough"
// shows that "pass" alone is not enough, and "PWRetry" that "pw" at the start of a key does not
// count, though it does at the end of "SSLKeystorePW".
TEST_P(SecretKeys, AreRecognisedInAnyCase) {
  EXPECT_EQ(GetParam().secret, vek_config_key_is_secret(GetParam().key));
  EXPECT_STREQ(GetParam().secret ? VEK_SECRET_MASK : "v", vek_config_display_value(GetParam().key, "v"));
}

INSTANTIATE_TEST_SUITE_P(Keys, SecretKeys,
                         ::testing::Values(SecretCase{"SSLKeyStorePassword", 1}, SecretCase{"PASSWORD", 1},
                                           SecretCase{"db_passwd", 1}, SecretCase{"Pass_Phrase", 1},
                                           SecretCase{"ssl pass phrase", 1}, SecretCase{"ClientSecret", 1},
                                           SecretCase{"SSLStashFile", 1}, SecretCase{"ServerPort", 0},
                                           SecretCase{"PassThrough", 0}, SecretCase{"BufEvtPath", 0},
                                           SecretCase{"SSLKeystorePW", 1}, SecretCase{"AdminPwd", 1},
                                           SecretCase{"PWRetry", 0}),
                         qn_test::nameBy(&SecretCase::key));

TEST_F(ConfigTest, SecretsAreMaskedWhereverValuesAreShown) {
  std::string diag = DiagLines();
  Read(diag + "SSLKeyStorePassword=hunter2\nServerPort=4000\nmy_SECRET=s3\n");
  EXPECT_STREQ("hunter2", vek_agent_getenv("SSLKeyStorePassword"));  // lookups see the value
  char* all = vek_agent_getallenv(nullptr);
  // Copied so that the block can be freed at once and the checks below search the copy.
  std::string all_text = all;
  free(all);
  EXPECT_EQ(std::string::npos, all_text.find("hunter2"));
  EXPECT_NE(std::string::npos, all_text.find(" SSLKeyStorePassword=********\n"));
  EXPECT_NE(std::string::npos, all_text.find(" ServerPort=4000\n"));
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, vek_agent_listenv_r(nullptr, "title"));
  std::string listed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(std::string::npos, listed.find("hunter2"));
  // Searched with its newline, because these two characters alone could turn up elsewhere in the
  // listing.
  EXPECT_EQ(std::string::npos, listed.find("s3\n"));
  EXPECT_NE(std::string::npos, listed.find("]  SSLKeyStorePassword=********\n"));
  std::string log = ReadFile(dir_ + "/diag.log");
  EXPECT_EQ(std::string::npos, log.find("hunter2"));
  EXPECT_NE(std::string::npos, log.find("key [SSLKeyStorePassword] value [********]"));
}

TEST_F(ConfigTest, SecretFileMustBeRootOwnedWithMode0600) {
  std::string diag = DiagLines();
  const char* warning = "holds secrets but is not owned by root with mode 0600";
  // Mode 0644 brings the warning whoever owns the file.
  Write(file_, diag + "Password=x\n", 0644);
  ASSERT_EQ(0, vek_agent_init(file_.c_str()));
  EXPECT_NE(std::string::npos, ReadFile(dir_ + "/diag.log").find(warning));
  EXPECT_STREQ("x", vek_agent_getenv("Password"));  // still used

  // The earlier warning has to go with the old log, or the search after the next read would find
  // it again.
  unlink((dir_ + "/diag.log").c_str());
  Write(file_, diag + "Password=x\n", 0600);
  ASSERT_EQ(0, chown(file_.c_str(), 0, 0));
  ASSERT_EQ(0, vek_agent_init(file_.c_str()));
  EXPECT_EQ(std::string::npos, ReadFile(dir_ + "/diag.log").find(warning));

  if (getuid() == 0) {
    // The mode stays 0600 and only the owner changes, so a warning here comes from the ownership
    // alone.
    ASSERT_EQ(0, chown(file_.c_str(), 4321, 0));
    ASSERT_EQ(0, vek_agent_init(file_.c_str()));
    EXPECT_NE(std::string::npos, ReadFile(dir_ + "/diag.log").find(warning));
  }

  unlink((dir_ + "/diag.log").c_str());
  Write(file_, diag + "ServerPort=1\n", 0644);  // no secret: no warning
  ASSERT_EQ(0, vek_agent_init(file_.c_str()));
  EXPECT_EQ(std::string::npos, ReadFile(dir_ + "/diag.log").find(warning));
}

TEST_F(ConfigTest, ListingShowsSettingsListsAndEntries) {
  Read("A=1\nB=2\nPreFilter:Source=FRS\nFilter:Class=x\n");
  testing::internal::CaptureStdout();
  // A null handle lists the process-wide record, while agent_listenv below takes an AgentInfo
  // directly and refuses null.
  EXPECT_EQ(0, vek_agent_listenv_r(nullptr, "T"));
  std::string out = testing::internal::GetCapturedStdout();
  // Position 0 means that the listing starts with the title block, before anything else is
  // printed.
  EXPECT_EQ(0u, out.find("\nT-----\nbuffer_info\nb buffer_path NULL\nb max_size        0\n")) << out;
  EXPECT_NE(std::string::npos, out.find("vek_env_list            ok\n"));
  EXPECT_NE(std::string::npos, out.find("vek_env_list            2 elements\n"));
  // Four lines were read but only two are entries; the filter lines go to lists of their own.
  EXPECT_NE(std::string::npos, out.find("2 Environment Variables\n[001]  A=1\n[002]  B=2\n"));
  EXPECT_NE(std::string::npos, out.find("FILTERS: Pre\n1 elements\n"));
  EXPECT_NE(std::string::npos, out.find("FILTERS: In\n1 elements\n"));
  EXPECT_NE(std::string::npos, out.find("FILTERS: Cache\n0 elements\n"));
  testing::internal::CaptureStdout();
  EXPECT_EQ(-1, agent_listenv(nullptr, "T"));
  EXPECT_EQ("null agent info\n", testing::internal::GetCapturedStdout());
}

struct SplitCase {
  const char* text;
  int max;  // -100: the plain form (8 untrimmed entries)
  std::vector<std::string> entries;
};

void PrintTo(const SplitCase& c, std::ostream* os) {
  qn_test::printFields(os, "text", c.text, "max", c.max, "entries", c.entries);
}

class SplitEntries : public ::testing::TestWithParam<SplitCase> {};

// The pointers and the strings share one block, so a single free releases both and the entries
// must be copied before it. A null pointer follows the last entry, which is why array[count] may
// be read, even for null or empty text.
TEST_P(SplitEntries, SplitsAtCommasIntoOneBlock) {
  int count = -1;
  char** array = GetParam().max == -100
                     ? common_split_entries_base(GetParam().text, &count)
                     : common_split_entries_base_n(GetParam().text, &count, GetParam().max);
  ASSERT_NE(nullptr, array);
  std::vector<std::string> got;
  for (int i = 0; i < count; ++i) got.emplace_back(array[i]);
  EXPECT_EQ(GetParam().entries, got);
  EXPECT_EQ(nullptr, array[count]);
  free(array);
}

// The plain form keeps blanks and stops after 8 entries. The other form trims, and a maximum of 0
// sets no limit: " a ,\tb\t, " gives "a" and "b", since the last piece is empty once trimmed.
// Empty pieces are dropped in both, and a maximum of 2 cuts "1,2,3" to two entries.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitEntries,
    ::testing::Values(SplitCase{"a,b,,c", -100, {"a", "b", "c"}}, SplitCase{"", -100, {}},
                      SplitCase{nullptr, -100, {}}, SplitCase{" a , b ", -100, {" a ", " b "}},
                      SplitCase{" a ,\tb\t, ", 0, {"a", "b"}},
                      SplitCase{"1,2,3,4,5,6,7,8,9,10", -100, {"1", "2", "3", "4", "5", "6", "7", "8"}},
                      SplitCase{
                          "1,2,3,4,5,6,7,8,9,10", 0, {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}},
                      SplitCase{"1,2,3", 2, {"1", "2"}}, SplitCase{",,,", 0, {}}),
    [](const auto& i) { return qn_test::caseName(i.param.text, "max", i.param.max); });

TEST_F(ConfigTest, SplitReadsTheKeysValue) {
  Read("ServerLocation=h1, h2,h3\n");
  int count = 0;
  char** a = agent_split_entries(nullptr, "ServerLocation", &count);
  ASSERT_EQ(3, count);
  EXPECT_STREQ(" h2", a[1]);
  free(a);
  a = agent_split_entries_n(nullptr, "ServerLocation", &count, 0);
  EXPECT_STREQ("h2", a[1]);
  free(a);
  // A missing key still returns an array, holding just the closing null, so it has to be freed as
  // well.
  a = agent_split_entries(nullptr, "Missing", &count);
  EXPECT_EQ(0, count);
  EXPECT_EQ(nullptr, a[0]);
  free(a);
}

TEST_F(ConfigTest, EntriesCopyThroughTheWalk) {
  Read("A=1\nB=2\n");
  SList* copy = SL_Create();
  // The walk calls the copy function for each entry and passes the target list along as its
  // argument.
  SL_Walk2(gglobal_agent_info()->vek_env_list, vekenv_list_walk_copy, copy);
  ASSERT_EQ(2, copy->count);
  EXPECT_STREQ("B", static_cast<VekEnvEntry*>(copy->items[1])->key);
  // Differing addresses show that the entries themselves were duplicated, so freeing the copies
  // below leaves the process-wide list intact.
  EXPECT_NE(gglobal_agent_info()->vek_env_list->items[1], copy->items[1]);
  SL_DelAll(copy, vek_env_entry_free);
}

}  // namespace

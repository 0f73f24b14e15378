/*
 * Checks which file a trace record ends up in and what that file holds after creation, wrapping,
 * reopening, mapping and refused paths. The TraceFiles fixture names a main file and then makes
 * one _MVD component; the tests record through it and read the files back from disk. A fresh
 * process is imitated with resetForTests, after which a test has to name its files and make its
 * component again. SizeLimits runs apart from that fixture, with one size and its expected return
 * code per case.
 */
#include <ostream>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>

#include "tr_test_util.h"
#include "qn_test/case_name.h"

namespace {

using moxa_base::CTraceComponent;
using moxa_base::CTraceManager;
using trtest::kAudit;
using trtest::kErrors;
using trtest::kInfo;
using trtest::kMvdRows;
using trtest::kPublisher;

// The format the daemons build their trace paths with.
std::string tracePath(const char* cluster, const char* rm, const char* file) {
  char buf[4096];
  std::snprintf(buf, sizeof buf, "/var/qn/%s/log/tn/%s/%s", cluster, rm, file);
  return buf;
}

class TraceFiles : public trtest::TraceTest {
 protected:
  void SetUp() override {
    TraceTest::SetUp();
    main_ = tracePath("IW", "Quor.Morvane", "trace");
    ASSERT_EQ(tr_set_filename(main_.c_str()), TR_OK);
    c_ = CTraceManager::newComponent("_MVD", kMvdRows, 5);
    ASSERT_NE(c_, nullptr);
  }
  std::string main_;
  // Not to be used after resetForTests, which deletes every component; tests that call it make
  // their own.
  CTraceComponent* c_ = nullptr;
};

TEST_F(TraceFiles, MainFileIsCreatedUnderTheRootWithItsFolders) {
  c_->recordString(kInfo, 1, 139, "fc_init() rc = %d doSysMsgLogging = %d", 0, 1);
  const std::string file = real(main_);
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  const std::string content = slurp(file);
  // rfind with position 0 matches only at the start, so this is a "begins with" test. The expected
  // text stops before the process id, which differs from run to run.
  EXPECT_EQ(content.rfind("# qn trace file " + file + " limit 1048576 pid ", 0), 0u) << content;
  auto lines = records(file);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(payload(lines[0]), "text fc_init() rc = 0 doSysMsgLogging = 1");
}

// The reset undoes the file naming done in SetUp, so the new component has nowhere to write. Its
// first two records are lost for good: naming a file later neither brings them back nor clears the
// count, which is why the file ends with one record and the count stays at 2.
TEST_F(TraceFiles, RecordsWithoutAnyFileAreCountedAsDropped) {
  moxa_base::tr_detail::resetForTests();
  CTraceComponent* c = CTraceManager::newComponent("_MVD", kMvdRows, 5);
  c->recordId(kErrors, 1, 1);
  c->recordId(kErrors, 1, 2);
  EXPECT_EQ(CTraceManager::droppedRecords(), 2u);
  // Naming the main file later routes the existing component to it.
  ASSERT_EQ(tr_set_filename(main_.c_str()), TR_OK);
  c->recordId(kErrors, 1, 3);
  EXPECT_EQ(records(real(main_)).size(), 1u);
  EXPECT_EQ(CTraceManager::droppedRecords(), 2u);
}

TEST_F(TraceFiles, WrapsAtItsLimitKeepingTheNewestRecordsInOrder) {
  // The file is already open with the default limit, so this also shows that a new size reaches an
  // open main file.
  ASSERT_EQ(tr_set_size(TR_MIN_FILE_SIZE), TR_OK);
  const int n = 2000;  // about 6 times the limit
  for (int i = 0; i < n; ++i) c_->recordString(kInfo, 1, 1, "seq %06d", i);

  const std::string live = real(main_);
  const std::string old = live + ".1";
  struct stat st;
  ASSERT_EQ(stat(live.c_str(), &st), 0);
  EXPECT_LE(static_cast<uint64_t>(st.st_size), TR_MIN_FILE_SIZE);
  ASSERT_EQ(stat(old.c_str(), &st), 0);
  EXPECT_LE(static_cast<uint64_t>(st.st_size), TR_MIN_FILE_SIZE);
  // A file is wrapped only when the next record would not fit, so the older half lacks less than
  // one record of its limit. These records are shorter than 100 bytes.
  EXPECT_GT(static_cast<uint64_t>(st.st_size), TR_MIN_FILE_SIZE - 100);

  // Both files begin with a note; old then live holds one unbroken run of
  // sequence numbers ending with the newest.
  EXPECT_EQ(slurp(old).rfind("# qn trace file ", 0), 0u);
  EXPECT_EQ(slurp(live).rfind("# qn trace file ", 0), 0u);
  auto lines = records(old);
  auto newer = records(live);
  lines.insert(lines.end(), newer.begin(), newer.end());
  ASSERT_GT(lines.size(), 100u);
  // Earlier wraps have discarded the oldest records, so the first number still on disk follows
  // from how many are left: with 500 lines it is 2000 - 500 = 1500, and the last line must then be
  // 1999. A gap, a repeat or a swap at the seam between the halves fails the comparison in the
  // loop.
  int expect = n - static_cast<int>(lines.size());
  for (const auto& l : lines) {
    char want[32];
    std::snprintf(want, sizeof want, "text seq %06d", expect++);
    ASSERT_EQ(payload(l), want);
  }
  EXPECT_EQ(expect, n);
}

TEST_F(TraceFiles, ReopenedFileIsContinuedAndALowerLimitWrapsAtOnce) {
  for (int i = 0; i < 400; ++i) c_->recordString(kInfo, 1, 1, "first run %d", i);
  const std::string live = real(main_);
  const std::string before = slurp(live);
  // The file has to be past the minimum size already, or lowering the limit below would not force
  // a wrap.
  ASSERT_GT(before.size(), TR_MIN_FILE_SIZE);

  // A new process (here: a fresh manager) continues the same file.
  moxa_base::tr_detail::resetForTests();
  ASSERT_EQ(tr_set_filename(main_.c_str()), TR_OK);
  const std::string reopened = slurp(live);
  EXPECT_EQ(reopened.rfind(before, 0), 0u);
  // The search starts behind the old content, so only a note added by the reopening can match.
  EXPECT_NE(reopened.find("# reopened by pid ", before.size()), std::string::npos);

  // Now the limit is lower than the file: the next record wraps it.
  EXPECT_EQ(tr_set_size(TR_MIN_FILE_SIZE), TR_OK);
  CTraceComponent* c = CTraceManager::newComponent("_MVD", kMvdRows, 5);
  c->recordString(kInfo, 1, 1, "second run");
  // The whole file is moved aside unchanged, reopening note included, although it is longer than
  // the new limit. The record that caused the wrap goes to the new file alone.
  EXPECT_EQ(slurp(live + ".1"), reopened);
  auto lines = records(live);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(payload(lines[0]), "text second run");
}

struct SizeCase {
  uint32_t size;
  int rc;
};
// GoogleTest finds this by argument-dependent lookup and prints a failing case with it instead of
// the bytes of the struct.
void PrintTo(const SizeCase& c, std::ostream* os) { *os << qn_test::caseName("size", c.size); }

class SizeLimits : public trtest::TraceTest, public ::testing::WithParamInterface<SizeCase> {};

// An out-of-range size is not an error: the call still takes effect and reports the change with
// TR_ADJUSTED. Both the main file's size and that of a file named by path follow this rule.
TEST_P(SizeLimits, OutOfRangeSizesAreMovedIntoRange) {
  EXPECT_EQ(tr_set_size(GetParam().size), GetParam().rc);
  EXPECT_EQ(CTraceManager::setFileSize("/var/qn/IW/log/tn/x/trace_summary", GetParam().size), GetParam().rc);
}

// Both ends of the range count as inside it. The test names come from the size alone and must be
// unique, so a size may be listed only once.
INSTANTIATE_TEST_SUITE_P(Cases, SizeLimits,
                         ::testing::Values(SizeCase{0x40000, TR_OK}, SizeCase{0x200000, TR_OK},
                                           SizeCase{TR_MIN_FILE_SIZE, TR_OK},
                                           SizeCase{TR_MAX_FILE_SIZE, TR_OK}, SizeCase{0, TR_ADJUSTED},
                                           SizeCase{TR_MIN_FILE_SIZE - 1, TR_ADJUSTED},
                                           SizeCase{0xFFFFFFFFu, TR_ADJUSTED}),
                         [](const auto& i) { return qn_test::caseName("size", i.param.size); });

TEST_F(TraceFiles, MappedCategoriesGoToTheirOwnFiles) {
  // As the recovery daemon's constructor sets them up.
  const std::string summary = tracePath("IW", "Quor.Morvane", "trace_summary");
  const std::string pub = tracePath("IW", "Quor.Morvane", "trace_pub");
  // The size is set before the map so that the file is created with it: 4 << 20 is the 4194304
  // looked for in the file's opening note below.
  ASSERT_EQ(CTraceManager::setFileSize(summary.c_str(), 4 << 20), TR_OK);
  ASSERT_EQ(CTraceManager::setFileMap(summary.c_str(), "_MVD:Audit"), TR_OK);
  ASSERT_EQ(CTraceManager::setFileSize(pub.c_str(), 1 << 20), TR_OK);
  ASSERT_EQ(CTraceManager::setFileMap(pub.c_str(), "_MVD:Publisher"), TR_OK);
  EXPECT_NE(slurp(real(summary)).find(" limit 4194304 "), std::string::npos);

  c_->recordString(kAudit, 2, 139, "audit");
  c_->recordString(kPublisher, 2, 139, "publisher");
  c_->recordString(kInfo, 2, 1010, "info");
  auto onlyPayloads = [&](const std::string& f) {
    std::vector<std::string> out;
    for (const auto& l : records(real(f))) out.push_back(payload(l));
    return out;
  };
  // Comparing whole lists also proves that a mapped record is moved, not copied: the main file
  // gets the info record and nothing else.
  EXPECT_EQ(onlyPayloads(summary), std::vector<std::string>{"text audit"});
  EXPECT_EQ(onlyPayloads(pub), std::vector<std::string>{"text publisher"});
  EXPECT_EQ(onlyPayloads(main_), std::vector<std::string>{"text info"});
}

TEST_F(TraceFiles, LaterMapOverridesAndMapsReachLaterComponents) {
  const std::string a = "/var/qn/IW/log/tn/Quor.Morvane/a";
  const std::string b = "/var/qn/IW/log/tn/Quor.Morvane/b";
  ASSERT_EQ(CTraceManager::setFileMap(a.c_str(), "*:Audit"), TR_OK);
  // Both maps match _TYD:Audit, and the later one wins; _MVD:Audit matches only the first. c_
  // existed before the maps and tyd is made after them, so both ways of applying a map are
  // covered.
  ASSERT_EQ(CTraceManager::setFileMap(b.c_str(), "_TYD:Audit"), TR_OK);
  CTraceComponent* tyd = CTraceManager::newComponent("_TYD", trtest::kTydRows, 3);
  ASSERT_NE(tyd, nullptr);
  c_->recordId(kAudit, 1, 1);
  tyd->recordId(2, 1, 2);
  ASSERT_EQ(records(real(a)).size(), 1u);
  EXPECT_NE(records(real(a))[0].find(" _MVD:Audit "), std::string::npos);
  ASSERT_EQ(records(real(b)).size(), 1u);
  EXPECT_NE(records(real(b))[0].find(" _TYD:Audit "), std::string::npos);
  EXPECT_TRUE(records(real(main_)).empty());
}

TEST_F(TraceFiles, BadPathsAndMapsAreRefused) {
  const std::string before = slurp(real(main_));
  EXPECT_EQ(tr_set_filename(nullptr), TR_E_ARGUMENT);
  EXPECT_EQ(tr_set_filename(""), TR_E_ARGUMENT);
  EXPECT_EQ(tr_set_filename("relative/trace"), TR_E_ARGUMENT);
  // The path is absolute and one byte longer than TR_MAX_PATH, so only its length can be the
  // reason for the refusal.
  EXPECT_EQ(tr_set_filename(("/" + std::string(TR_MAX_PATH, 'x')).c_str()), TR_E_TOO_LONG);
  // A folder where the file should be.
  ASSERT_EQ(mkdir(real("/var/qn/IW/log/tn/Quor.Morvane/dir").c_str(), 0755), 0);
  EXPECT_EQ(tr_set_filename("/var/qn/IW/log/tn/Quor.Morvane/dir"), TR_E_FILE);
  // Without a ':' the entry does not parse. The path is a good one here, while the folder case
  // below pairs a bad path with a good map.
  EXPECT_EQ(CTraceManager::setFileMap(main_.c_str(), "_MVD"), TR_E_SPEC);
  EXPECT_EQ(CTraceManager::setFileMap(main_.c_str(), nullptr), TR_E_SPEC);
  EXPECT_EQ(CTraceManager::setFileMap("/var/qn/IW/log/tn/Quor.Morvane/dir", "_MVD:Audit"), TR_E_FILE);
  // The main file is still the one named first.
  c_->recordId(kAudit, 1, 7);
  EXPECT_EQ(records(real(main_)).size(), 1u);
}

TEST_F(TraceFiles, TornLastLineOfAnOldFileDoesNotSwallowTheNextRecord) {
  moxa_base::tr_detail::resetForTests();
  {
    std::ofstream f(real(main_), std::ios::app);
    // No line end follows, as when a writer dies in the middle of a record.
    f << "2025-01-01T00:00:00.000000Z 1 _MVD:Info 1 1 text half a rec";
  }
  ASSERT_EQ(tr_set_filename(main_.c_str()), TR_OK);
  CTraceComponent* c = CTraceManager::newComponent("_MVD", kMvdRows, 5);
  c->recordString(kInfo, 1, 2, "whole");
  auto lines = records(real(main_));
  // The torn text counts as a line of its own, so the reopening must have ended it before anything
  // else was written.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(payload(lines.back()), "text whole");
}

TEST_F(TraceFiles, LinkInPlaceOfTheFileIsNotFollowed) {
  const std::string victim = real("/etc/victim");
  std::filesystem::create_directories(real("/etc"));
  { std::ofstream(victim) << "keep\n"; }
  const std::string link = "/var/qn/IW/log/tn/Quor.Morvane/linked";
  std::filesystem::create_symlink(victim, real(link));
  EXPECT_EQ(tr_set_filename(link.c_str()), TR_E_FILE);
  EXPECT_EQ(CTraceManager::setFileSize(link.c_str(), 1 << 20), TR_E_FILE);
  // Following the link would have added trace text to its target, so the refusal has to come
  // before the first write.
  EXPECT_EQ(slurp(victim), "keep\n");
}

}  // namespace

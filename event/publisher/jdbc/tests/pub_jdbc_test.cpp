// The reporting publisher with the real broker and a SQLite database in a
// scratch root, in the test process's one Java VM.
#include "pubjdbc/PubJDBC.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "morvane/shell/SysLog.h"
#include "publisher/PubData.h"
#include "publisher/PubMQ.h"
#include "publisher/pub_msg.h"
#include "qn/jvm.h"

namespace fs = std::filesystem;

namespace {

// Set while the program's globals are initialised, so the variable is in place before a test
// starts the VM. SetUp asserts the result.
const bool kCodebase = setenv("QN_JAVA_CODEBASE", QN_TEST_CODEBASE, 1) == 0;

// Global because the writer is a plain function pointer and cannot reach a fixture; SetUp empties
// it for each case.
std::vector<std::string> g_sysmsgs;

// Keeps the template number and the detail as one text, such as "24 'path' ...". The detail is
// read up to its terminator and the length is ignored.
void recordSysMsg(int err_idx, const char*, int, const char*, int, const void* detail, int, const char*) {
  g_sysmsgs.push_back(std::to_string(err_idx) + " " + static_cast<const char*>(detail));
}

// Gives the typed row deletion the void* form that the queue's constructor takes.
void releaseRow(void* event) { PubData::deleteQXTTableRow(static_cast<ixo_evt_table_row_t*>(event)); }

// Builds a row from texts and numbers. A column has both a number and a text and is set with both
// at once, so each loop reads the half it does not change and hands it back; otherwise a column
// named in both lists would lose one of them. The row belongs to the caller.
ixo_evt_table_row_t* Row(int category, std::vector<std::pair<int, std::string>> texts,
                         std::vector<std::pair<int, int>> ints = {}) {
  ixo_evt_table_row_t* row = ixo_evt_createTableRow(IXO_EVT_MAX_COLUMNS);
  ixo_evt_setTableCol(row, 4, category, nullptr);
  for (auto& [col, text] : texts)
    ixo_evt_setTableCol(row, col, ixo_evt_getTableRowIntVal(row, col), text.c_str());
  for (auto& [col, v] : ints) ixo_evt_setTableCol(row, col, v, ixo_evt_getTableRowStrVal(row, col));
  return row;
}

// A resource status row whose columns differ enough to show a wrong order. Columns 28, 29, 73 and
// 74 get numbers only, so their names in the array must come from the state tables.
ixo_evt_table_row_t* ResourceRow(const std::string& name, const std::string& observed) {
  return Row(21,
             {{8, name},
              {3, "prod"},
              {39, observed},
              {40, "Offline"},
              {41, "Online"},
              {42, "Online"},
              {43, "Online"},
              {44, "Offline"},
              {68, "Ok"},
              {69, "Warning"}},
             {{28, 1}, {29, 2}, {73, 1}, {74, 2}});
}

// Gives each case the shared VM, its own configuration file and database named after the test, and
// a recorder for system-log entries.
class PubJdbcTest : public ::testing::Test {
 protected:
  // The VM's root property is fixed when it starts: the whole program
  // shares one root, and each case has its own database in it.
  static fs::path& Root() {
    static fs::path root;
    return root;
  }
  static void SetUpTestSuite() {
    // Keeps the first root if the suite is set up again in the same process, since the running VM
    // cannot follow a new one.
    if (!Root().empty()) return;
    // A writable array, as mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/pub_jdbc_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    Root() = tmpl;
    setenv("QN_ROOT", tmpl, 1);
  }
  void SetUp() override {
    ASSERT_TRUE(kCodebase);
    ASSERT_FALSE(Root().empty());
    root_ = Root();
    g_sysmsgs.clear();
    publisher_setSysMsgWriter(recordSysMsg);
    // With logging off, system messages would go to standard output and the trace instead of the
    // recorder.
    doSysMsgLogging.store(true);
    const std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
    db_ = root_ / "var/qn/reporting" / (name + ".db");
    // A configuration path under the root, as the module gives it.
    config_ = "/" + name + ".conf";
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the Java side reads it.
    std::ofstream(root_ / (name + ".conf"))
        << "reporting-java-home=\nreporting-ossa-name=" << name << "\nreporting-ossa-password=hunter2\n";
    char cp[8192];
    ASSERT_EQ(PubJDBC::classPath(cp, sizeof cp), 0);
    char err[512];
    const std::string rootOption = "-Dqn.root=" + root_.string();
    const char* opts[] = {rootOption.c_str()};
    // Called for every case although the process has one VM: the first call starts it and the
    // later ones have to succeed with it already running.
    ASSERT_EQ(qn_jvm_start(nullptr, cp, opts, 1, err, sizeof err), 0) << err;
    env_ = qn_jvm_env();
    ASSERT_NE(env_, nullptr);
  }
  // The switch and the writer are process-wide, so each case undoes what SetUp changed.
  void TearDown() override {
    doSysMsgLogging.store(false);
    publisher_setSysMsgWriter(nullptr);
  }
  // Copies the elements out and releases the array, so a result of createEventArray can be passed
  // in directly and must not be used afterwards. No array gives an empty list.
  std::vector<std::string> Elements(jobjectArray a) {
    std::vector<std::string> out;
    if (a == nullptr) return out;
    for (jsize i = 0; i < env_->GetArrayLength(a); i++) {
      auto s = static_cast<jstring>(env_->GetObjectArrayElement(a, i));
      char* t = qn_jvm_string_text(env_, s, nullptr);
      out.push_back(t ? t : "<null>");
      std::free(t);
      if (s) env_->DeleteLocalRef(s);
    }
    env_->DeleteLocalRef(a);
    return out;
  }
  // Builds a broker answer by hand. A null item is skipped and its element stays null, as
  // NewObjectArray filled it. The reference is released by checkReturnArray.
  jobjectArray Strings(std::vector<const char*> items) {
    jclass cls = env_->FindClass("java/lang/String");
    jobjectArray a = env_->NewObjectArray(static_cast<jsize>(items.size()), cls, nullptr);
    for (std::size_t i = 0; i < items.size(); i++) {
      if (items[i] == nullptr) continue;
      jstring s = env_->NewStringUTF(items[i]);
      env_->SetObjectArrayElement(a, static_cast<jsize>(i), s);
      env_->DeleteLocalRef(s);
    }
    env_->DeleteLocalRef(cls);
    return a;
  }
  // Rows of the reporting database, "kind|resource|domain|observed|..." each.
  std::vector<std::string> DbRows(const std::string& columns) {
    std::vector<std::string> rows;
    sqlite3* db = nullptr;
    // Opened read-only, so a database that the broker did not make shows up as a failure and is
    // not created here.
    EXPECT_EQ(sqlite3_open_v2(db_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    const std::string sql = "SELECT " + columns + " FROM events ORDER BY id";
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    // The EXPECT above does not end the function, so a statement that could not be prepared is
    // still null here.
    while (st && sqlite3_step(st) == SQLITE_ROW) {
      std::string r;
      for (int i = 0; i < sqlite3_column_count(st); i++) {
        if (i) r += "|";
        // An SQL NULL becomes an empty field, which keeps the number of separators the same in
        // every row.
        const unsigned char* t = sqlite3_column_text(st, i);
        r += t ? reinterpret_cast<const char*>(t) : "";
      }
      rows.push_back(r);
    }
    // The statement goes first, since sqlite3_close refuses to close a connection that still has
    // one.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
  }
  std::string Pragma(const char* what) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(db_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db, what, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }
  fs::path root_;
  fs::path db_;
  // PubJDBC keeps the pointer from c_str(), so this text must not change while a publisher of the
  // case exists.
  std::string config_;
  JNIEnv* env_ = nullptr;
};

TEST_F(PubJdbcTest, ResourceStatusEventsGiveSixteenElements) {
  PubJDBC pub(config_.c_str(), "RPT");
  ASSERT_EQ(pub.startJVM(PubJDBC::kBrokerClass, qn_jvm_default_library(), true), 0);
  ixo_evt_table_row_t* row = ResourceRow("Quor.Test:app:n1", "Online");
  const auto e = Elements(pub.createEventArray(row, 1));
  // The row can go already: its texts were copied into Java strings and from there into e.
  PubData::deleteQXTTableRow(row);
  ASSERT_EQ(e.size(), 16u);
  EXPECT_EQ(e[0], config_);
  // Tells milliseconds from seconds: a current time in seconds has ten digits and would fail.
  EXPECT_GT(std::stoll(e[1]), 1700000000000LL);
  const std::vector<std::string> rest(e.begin() + 2, e.end());
  EXPECT_EQ(rest, (std::vector<std::string>{"Quor.Test:app:n1", "prod", "Online", "Offline", "Online",
                                            "Online", "Online", "Offline", "Ok", "Warning", "Online",
                                            "Offline", "Startable", "NotStartable"}))
      << testing::PrintToString(rest);
  // The connection check's array holds the configuration path alone.
  EXPECT_EQ(Elements(pub.createEventArray(nullptr, 0)), std::vector<std::string>{config_});
}

// One row to build and the elements expected from index 2 on; the path and the time before them
// are checked apart or left out.
struct DomainCase {
  int category;
  const char* reason;             // null: unset
  std::vector<std::string> want;  // empty: no array
};

// Covers both accepted reasons, a prefix that is too short, another reason, no reason, and
// categories that are refused even with "[Started]".
TEST_F(PubJdbcTest, DomainStatusEventsGiveFiveElementsOnlyForTheManagersStartAndStop) {
  PubJDBC pub(config_.c_str(), "RPT");
  ASSERT_EQ(pub.startJVM(PubJDBC::kBrokerClass, qn_jvm_default_library(), true), 0);
  const DomainCase cases[] = {
      {23, "[Started] the automation manager", {"Quor.AXManager:prod:prod", "prod", "Online"}},
      {23, "[Stopped]", {"Quor.AXManager:prod:prod", "prod", "Offline"}},
      {23, "[Start", {}},
      {23, "[StatusChanged]", {}},
      {23, nullptr, {}},
      {12, "[Started]", {}},
      {13, "[Started]", {}},
  };
  for (const DomainCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.category) + " " + (c.reason ? c.reason : "null"));
    std::vector<std::pair<int, std::string>> texts{{3, "prod"}};
    if (c.reason) texts.push_back({5, c.reason});
    ixo_evt_table_row_t* row = Row(c.category, texts);
    const auto e = Elements(pub.createEventArray(row, 1));
    PubData::deleteQXTTableRow(row);
    if (c.want.empty()) {
      EXPECT_TRUE(e.empty());
      continue;
    }
    ASSERT_EQ(e.size(), 5u);
    EXPECT_EQ(e[0], config_);
    EXPECT_EQ(std::vector<std::string>(e.begin() + 2, e.end()), c.want);
  }
  // Mode 1 needs a row, unlike the connection check.
  EXPECT_EQ(pub.createEventArray(nullptr, 1), nullptr);
}

TEST_F(PubJdbcTest, AnswersAreReadAsLevelAndTextPairsAndLevelTwoIsLoggedOnce) {
  PubJDBC pub(config_.c_str(), "RPT");
  ASSERT_EQ(pub.startJVM(PubJDBC::kBrokerClass, qn_jvm_default_library(), true), 0);
  // Drops whatever the start logged, so the count below belongs to the answers alone.
  g_sysmsgs.clear();
  // Without a trace component the trace goes to standard output, where the test can read it.
  testing::internal::CaptureStdout();
  EXPECT_EQ(pub.checkReturnArray(Strings({"1", "a note", "2", "the disk is full"})), 2);
  // Levels "0" and "" drop their texts without a trace, while the pair after them is still read.
  EXPECT_EQ(pub.checkReturnArray(Strings({"0", "skipped", "", "skipped too", "1", "fine"})), 0);
  EXPECT_EQ(pub.checkReturnArray(Strings({"1", ""})), 0);
  // The null level skips the first pair. The "1" at index 2 then has no partner, as 3 is not below
  // the length 3, and gives "trace obj == null".
  EXPECT_EQ(pub.checkReturnArray(Strings({nullptr, "x", "1"})), 0);
  EXPECT_EQ(pub.checkReturnArray(nullptr), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  // Of all the pairs only one has level "2", so exactly one entry is expected.
  ASSERT_EQ(g_sysmsgs.size(), 1u);
  EXPECT_EQ(g_sysmsgs[0], "24 '" + config_ + "' 'Publisher=RPT' the disk is full");
  for (const char* t : {"a note", "the disk is full", "fine", "trace str == null", "trace level obj == null",
                        "trace obj == null", "return Array == null"})
    EXPECT_NE(out.find(t), std::string::npos) << t << " in " << out;
  EXPECT_EQ(out.find("skipped"), std::string::npos) << out;
}

TEST_F(PubJdbcTest, APendingJavaExceptionIsClearedAndGivesOne) {
  PubJDBC pub(config_.c_str(), "RPT");
  ASSERT_EQ(pub.startJVM(PubJDBC::kBrokerClass, qn_jvm_default_library(), true), 0);
  jclass integer = env_->FindClass("java/lang/Integer");
  jmethodID parse = env_->GetStaticMethodID(integer, "parseInt", "(Ljava/lang/String;)I");
  jstring bad = env_->NewStringUTF("x");
  // parseInt of "x" throws, which leaves a real Java exception pending for checkReturnArray to
  // find.
  env_->CallStaticIntMethod(integer, parse, bad);
  ASSERT_TRUE(env_->ExceptionCheck());
  testing::internal::CaptureStdout();
  // With no array the exception alone decides the result.
  EXPECT_EQ(pub.checkReturnArray(nullptr), 1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(env_->ExceptionCheck());
  EXPECT_NE(out.find("Java Exception occured"), std::string::npos) << out;
  // The broker's answer after an exception still counts: 2 wins.
  env_->CallStaticIntMethod(integer, parse, bad);
  testing::internal::CaptureStdout();
  EXPECT_EQ(pub.checkReturnArray(Strings({"2", "bad"})), 2);
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(env_->ExceptionCheck());
  env_->DeleteLocalRef(bad);
  env_->DeleteLocalRef(integer);
}

// Runs the whole path from the queue through the VM to the database: four events go in, and the
// one of category 12 leaves no row.
TEST_F(PubJdbcTest, EveryQueuedStatusEventBecomesARowOfTheReportingDatabase) {
  PubJDBC pub(config_.c_str(), "RPT");
  PubMQ mq(releaseRow);
  pub.setMQ(&mq);
  mq.initQueue(&pub);
  // An accepted row is no longer the test's to free; the loop in startJVM deletes the rows it
  // takes out.
  ASSERT_EQ(mq.enqueue(ResourceRow("Quor.Test:app:n1", "Online")), 0);
  ASSERT_EQ(mq.enqueue(Row(12, {{8, "rel"}, {3, "prod"}})), 0);  // no array: not stored
  ASSERT_EQ(mq.enqueue(Row(23, {{3, "prod"}, {5, "[Stopped]"}})), 0);
  ASSERT_EQ(mq.enqueue(ResourceRow("Quor.Test:app:n1", "Offline")), 0);
  // The stop comes from a producer thread, as the program's reader sends it:
  // it returns once the consumer has ended the queue.
  int stopped = -1;
  std::thread producer([&] { stopped = mq.enqueue(nullptr); });
  // Consumes on this thread, the one whose JNI environment startJVM fetches, and returns when the
  // queue has stopped.
  EXPECT_EQ(pub.startJVM(PubJDBC::kBrokerClass, qn_jvm_default_library(), false), 0);
  // Comes before the join, because the producer may still be waiting for the consumer to end the
  // queue.
  mq.termQueue(&pub);
  producer.join();
  EXPECT_EQ(stopped, 1);
  // Ordered by id, so the rows also show that events are stored in queue order. The domain event
  // has no previous state, request or control, hence its empty fields.
  EXPECT_EQ(DbRows("kind, resource, domain, observed, previous_observed, desired_request, control"),
            (std::vector<std::string>{"resource|Quor.Test:app:n1|prod|Online|Offline|Online|Startable",
                                      "domain|Quor.AXManager:prod:prod|prod|Offline|||",
                                      "resource|Quor.Test:app:n1|prod|Offline|Offline|Online|Startable"}));
  EXPECT_EQ(Pragma("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(Pragma("SELECT name FROM sqlite_master WHERE type='index' AND tbl_name='events'"),
            "events_time_resource");
  // No event was answered with level "2", not even the one that is not stored.
  EXPECT_TRUE(g_sysmsgs.empty());
}

TEST_F(PubJdbcTest, AnUnusableDatabaseFailsTheCheckWithALoggedReason) {
  // A database below a file cannot be made.
  std::ofstream(root_ / "plain-file") << "x";
  // Replaces the file SetUp wrote. The leading slash is cut from config_, because joining an
  // absolute path would discard root_ and write outside the scratch root.
  std::ofstream(root_ / (config_.substr(1)), std::ios::trunc) << "reporting-database=/plain-file/x.db\n";
  PubJDBC pub(config_.c_str(), "RPT");
  testing::internal::CaptureStdout();
  EXPECT_EQ(pub.startJVM(PubJDBC::kBrokerClass, qn_jvm_default_library(), true), 1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("startJVM() Check JDBC connection failed"), std::string::npos) << out;
  // An ASSERT, since the next line reads the first entry.
  ASSERT_EQ(g_sysmsgs.size(), 1u);
  EXPECT_NE(g_sysmsgs[0].find("reporting database"), std::string::npos) << g_sysmsgs[0];
}

// Each call fails at a different step: the method lookup, the class lookup, and the two argument
// checks made before the VM is touched. The same object is used throughout, so a failed start must
// leave it fit for another.
TEST_F(PubJdbcTest, AClassWithoutTheBrokerMethodOrNoClassEndsTheStart) {
  PubJDBC pub(config_.c_str(), "RPT");
  testing::internal::CaptureStdout();
  EXPECT_EQ(pub.startJVM("java/lang/String", qn_jvm_default_library(), true), 1);
  EXPECT_EQ(pub.startJVM("qn/NoSuchBroker", qn_jvm_default_library(), true), 1);
  EXPECT_EQ(pub.startJVM("", qn_jvm_default_library(), true), 1);
  EXPECT_EQ(pub.startJVM(PubJDBC::kBrokerClass, "", true), 1);
  const std::string out = testing::internal::GetCapturedStdout();
  for (const char* t : {"Cannot find method sendBaseEvent() - exit", "Cannot find mainClass - exit",
                        "mainClassName empty - exit", "jvmDLLPath empty - exit"})
    EXPECT_NE(out.find(t), std::string::npos) << t;
  // The failed lookups raise Java exceptions, and startJVM must have cleared them.
  EXPECT_FALSE(env_->ExceptionCheck());
}

// Needs neither the fixture nor a VM, as both functions are static and use no Java.
TEST(PubJdbcTime, MillisecondsDropOnlyBelowOneMillisecondAndAtExactlyOne) {
  EXPECT_EQ(PubJDBC::milliseconds(12, 1000000), 12000);
  EXPECT_EQ(PubJDBC::milliseconds(12, 1500000), 12001);
  // 999999999 / 1000000 is 999 with the rest cut off, so the time is not rounded up to 13000.
  EXPECT_EQ(PubJDBC::milliseconds(12, 999999999), 12999);
  char path[512];
  ASSERT_EQ(PubJDBC::getJvmDllPath(path, sizeof path, "/usr/lib/jvm/x"), 0);
  EXPECT_STREQ(path, "/usr/lib/jvm/x/lib/server/libjvm.so");
}

}  // namespace

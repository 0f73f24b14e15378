// The reporting publisher end to end on one host: the plug-in library as
// the daemon loads it (through the calls this program exports), the
// program Pelmor it starts under the node's root, the Java broker and the
// SQLite reporting database.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "qn/testing/folder_wait.h"
#include "../../event/publisher/tests/pub_test_root.h"
#include "publisher/PubData.h"
#include "publisher/PubError.h"
#include "publisher/PubExternal.h"
#include "publisher/PubModule.h"

namespace {

using Lines = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

const bool kCodebase = setenv("QN_JAVA_CODEBASE", QN_TEST_CODEBASE, 1) == 0;

ixo_evt_table_row_t* Row(int category) {
  ixo_evt_table_row_t* r = PubData::createQXTTableRow(IXO_EVT_MAX_COLUMNS);
  PubData::resetQXTTableRow(r);
  PubData::setCol(r, 4, category, nullptr);
  PubData::setCol(r, 3, 0, "dom");
  return r;
}

// A resource status row of `name`: observed state `observed` after
// `before`, desired and control states unchanged.
ixo_evt_table_row_t* StatusRow(const char* name, const char* observed, const char* before) {
  ixo_evt_table_row_t* r = Row(21);
  PubData::setCol(r, 8, 0, name);
  PubData::setCol(r, 39, 0, observed);
  PubData::setCol(r, 40, 0, before);
  PubData::setCol(r, 41, 0, "Online");
  PubData::setCol(r, 42, 0, "Online");
  PubData::setCol(r, 28, 1, nullptr);
  PubData::setCol(r, 29, 1, nullptr);
  return r;
}

class PelmorTest : public pubtest::Root {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kCodebase);
    Root::SetUp();
    // The program and the plug-in library where the daemon side looks.
    std::filesystem::create_directories(root + "/usr/sbin/moxa/bin");
    std::filesystem::create_symlink(QN_TEST_PELMOR, root + "/usr/sbin/moxa/bin/Pelmor");
    std::filesystem::copy_file(QN_TEST_PELMOR_PLUGIN, root + "/lib/rpt.so");
    ::chmod((root + "/lib/rpt.so").c_str(), 0755);
    Config("");
  }
  void TearDown() override {
    if (module_) module_->destroyDLL();
    module_.reset();
    Root::TearDown();
  }
  void Config(const std::string& extra) {
    writeFile("/etc/plug/rpt.conf",
              "reporting-java-home=" QN_TEST_JAVA_HOME
              "\nreporting-ossa-name=automation\nreporting-ossa-server=localhost\nreporting-ossa-port=0\n"
              "reporting-ossa-user=qn\nreporting-ossa-password=unused\nreporting-ossa-schema=main\n" +
                  extra,
              0600);
  }
  PubModule& Module() {
    module_ = std::make_unique<PubModule>();
    module_->setPublisherName("RPT");
    module_->addParam("LIBRARYPATH", "/lib/rpt.so");
    module_->addParam("CONFIGPATH", "/etc/plug/rpt.conf");
    module_->addParam("CLUSTER_NAME", "dom");
    return *module_;
  }
  // The code of the PubError the module's test throws, 0 without one.
  static int TestCode(PubModule& m) {
    try {
      m.testDLL();
    } catch (const PubError& e) {
      if (e.getError() != nullptr) cu_rel_error(e.getError());
      return e.getRetCodeReason();
    }
    return 0;
  }
  PubExternal* Program() { return static_cast<PubExternal*>(module_->getPublisher()); }
  std::string Db() const { return root + "/var/qn/reporting/automation.db"; }
  // "resource observed" of every row; empty while the database is not there.
  Lines Rows() {
    Lines rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(Db().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close(db);
      return rows;
    }
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT resource, observed FROM events ORDER BY id", -1, &st, nullptr) ==
        SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        const unsigned char* a = sqlite3_column_text(st, 0);
        const unsigned char* b = sqlite3_column_text(st, 1);
        rows.push_back(std::string(a ? reinterpret_cast<const char*>(a) : "") + " " +
                       (b ? reinterpret_cast<const char*>(b) : ""));
      }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
  }
  // Waits (bounded) until the database holds `n` rows.
  Lines WaitRows(std::size_t n) {
    Lines rows;
    qn::testing::untilFolderShows(
        std::filesystem::path(Db()).parent_path().string(), [&] { return (rows = Rows()).size() >= n; },
        std::chrono::seconds(60));
    return rows;
  }
  void Publish(ixo_evt_table_row_t* row) {
    module_->publish(row);
    PubData::deleteQXTTableRow(row);
  }
  std::unique_ptr<PubModule> module_;
};

TEST_F(PelmorTest,
       StatusChangesAndTheManagersStartAndStopBecomeRowsAndUnchangedStatesAreFilteredByTheDaemon) {
  PubModule& m = Module();
  m.testDLL();  // the program in test mode: the connection check
  m.initDLL();
  ixo_evt_table_row_t* start = Row(23);
  PubData::createAutomationManagerEventAttributes(start, 0, "dom");
  Publish(start);
  Publish(StatusRow("Quor.ResourceGroup:web", "Offline", "Offline"));  // unchanged: filtered
  Publish(StatusRow("Quor.ResourceGroup:web", "Online", "Offline"));
  ixo_evt_table_row_t* relation = Row(12);
  PubData::setCol(relation, 8, 0, "rel");
  Publish(relation);  // not a status event: filtered
  Publish(StatusRow("Quor.ResourceGroup:web", "Offline", "Online"));
  const Lines rows = WaitRows(3);
  EXPECT_EQ(rows, (Lines{"Quor.AXManager:dom:dom Online", "Quor.ResourceGroup:web Online",
                         "Quor.ResourceGroup:web Offline"}));
  // The daemon's destroy sends the manager's stop; the program stores it
  // and ends.
  m.destroyDLL();
  module_.reset();
  EXPECT_EQ(WaitRows(4).back(), "Quor.AXManager:dom:dom Offline");
}

TEST_F(PelmorTest, AnAcknowledgedEventSurvivesAKillAndTheRestartedProgramLosesNothing) {
  PubModule& m = Module();
  m.initDLL();
  Publish(StatusRow("Quor.ResourceGroup:db", "Online", "Offline"));
  ASSERT_EQ(WaitRows(1).size(), 1u);
  const pid_t first = Program()->pid();
  ASSERT_GT(first, 0);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  // Until its last thread is gone its pipe may still take a write: wait
  // for its end without reaping it (the daemon side does that).
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(first), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(info.si_status, SIGKILL);
  for (const char* state : {"Offline", "Online", "Offline"}) {
    Publish(StatusRow("Quor.ResourceGroup:db", state, "x"));
  }
  EXPECT_EQ(Program()->restarts(), 1);
  EXPECT_NE(Program()->pid(), first);
  EXPECT_EQ(WaitRows(4), (Lines{"Quor.ResourceGroup:db Online", "Quor.ResourceGroup:db Offline",
                                "Quor.ResourceGroup:db Online", "Quor.ResourceGroup:db Offline"}));
}

TEST_F(PelmorTest, TestModeFailsWhenTheDatabaseCannotBeMadeOrAKeyIsMissing) {
  writeFile("/plain-file", "x");
  Config("reporting-database=/plain-file/x.db\n");
  EXPECT_EQ(TestCode(Module()), 131);
  writeFile("/etc/plug/rpt.conf", "reporting-java-home=" QN_TEST_JAVA_HOME "\n", 0600);
  EXPECT_NE(TestCode(Module()), 0);
  module_.reset();
}

}  // namespace

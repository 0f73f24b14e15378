// The Java publishers on three machines apart: the reporting publisher
// "RPT" (plug-in libPelmor.so, program Pelmor, rows in the node's SQLite
// reporting database) and the adapter "RUK" (plug-in libZALAdapter.so,
// program ZALAdapter, every event written by the Java adapter to a file
// listener), both enabled in the control class and run by the master. A
// group's online and its failover are rows in the database, after a kill
// -9 of Pelmor too (its plug-in starts it again); the adapter's listener
// gets the events the dispatch rule gives "RUK" (the automation manager's
// start among them).
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "machines_apart_automation.h"
#include "qn/clock.h"

namespace {

using namespace qn_cluster_test;
namespace fs = std::filesystem;

class MachinesApartJvmPublishers : public MachinesApartAutomationBase {
 protected:
  MachinesApartJvmPublishers() : MachinesApartAutomationBase("qnjvm") {}

  void beforeMoxads() override {
    MachinesApartAutomationBase::beforeMoxads();
    for (int k = 1; k <= m_.count(); ++k) {
      const std::string root = m_.nodes().root(k);
      for (const char* dir : {"/etc/Sarvo/vek", "/usr/lib/qn", "/usr/sbin/moxa/bin", "/usr/sbin/moxa/lib",
                              "/usr/sbin/moxa/codebase", "/etc/opt/Quor/kovra/zal/cfg", "/var/zal"})
        fs::create_directories(root + dir);
      // The programs, the plug-ins and the Java code where an installed
      // node has them.
      fs::create_symlink(QN_TEST_PELMOR, root + "/usr/sbin/moxa/bin/Pelmor");
      fs::create_symlink(QN_TEST_ZALADAPTER, root + "/usr/sbin/moxa/bin/ZALAdapter");
      copyRootOnly(QN_TEST_PELMOR_PLUGIN, root + "/usr/lib/qn/rpt.so");
      copyRootOnly(QN_TEST_ZALADAPTER_PLUGIN, root + "/usr/sbin/moxa/lib/libZALAdapter.so");
      for (const char* file :
           {"qn-reporting.jar", "qn-adapter.jar", "qn-correlator.jar", "libqn_ruk_bridge.so"})
        fs::copy_file(std::string(QN_TEST_CODEBASE) + "/" + file, root + "/usr/sbin/moxa/codebase/" + file,
                      fs::copy_options::overwrite_existing);
      std::ofstream(root + "/etc/Sarvo/vek/zalPublisher.conf")
          << "Publisher=RPT\nLibraryPath=/usr/lib/qn/rpt.so\nConfigPath=/etc/Sarvo/vek/RPT.conf\n"
          << "Publisher=RUK\nLibraryPath=/usr/sbin/moxa/lib/libZALAdapter.so\n"
          << "ConfigPath=/etc/opt/Quor/kovra/zal/cfg/RUKPublisher.conf\n";
      std::ofstream(root + "/etc/Sarvo/vek/RPT.conf")
          << "reporting-java-home=" QN_TEST_JAVA_HOME "\nreporting-ossa-name=automation\n"
          << "reporting-ossa-server=localhost\nreporting-ossa-port=0\nreporting-ossa-user=qn\n"
          << "reporting-ossa-password=unused\nreporting-ossa-schema=main\n";
      ::chmod((root + "/etc/Sarvo/vek/RPT.conf").c_str(), 0600);
      std::ofstream(root + "/etc/opt/Quor/kovra/zal/cfg/RUKPublisher.conf") << "# the system's JDK\n";
      ::chmod((root + "/etc/opt/Quor/kovra/zal/cfg/RUKPublisher.conf").c_str(), 0600);
      std::ofstream(root + "/etc/opt/Quor/kovra/zal/cfg/zal.adapter.properties")
          << "listener=file:" << listenerOf(k) << "\n";
    }
  }

  static void copyRootOnly(const std::string& from, const std::string& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    ::chmod(to.c_str(), 0755);
  }

  std::string listenerOf(int k) { return m_.nodes().root(k) + "/var/zal/events.txt"; }
  std::string dbOf(int k) { return m_.nodes().root(k) + "/var/qn/reporting/automation.db"; }

  // "resource observed" of every row of node k's database.
  std::vector<std::string> rows(int k) {
    std::vector<std::string> out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(dbOf(k).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 5000);
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT resource, observed FROM events ORDER BY id", -1, &st, nullptr) ==
          SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) {
          const unsigned char* a = sqlite3_column_text(st, 0);
          const unsigned char* b = sqlite3_column_text(st, 1);
          out.push_back(std::string(a ? reinterpret_cast<const char*>(a) : "") + " " +
                        (b ? reinterpret_cast<const char*>(b) : ""));
        }
      }
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
  }

  std::vector<std::string> listened(int k) {
    std::ifstream in(listenerOf(k));
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  // Until `lines()` holds a line after `from` that `want` accepts (bounded
  // as every wait of the harness).
  bool untilLine(const std::function<std::vector<std::string>()>& lines, std::size_t from,
                 const std::function<bool(const std::string&)>& want) {
    using namespace std::chrono_literals;
    const auto deadline = qn::clock().now() + kBound;
    while (qn::clock().now() < deadline) {
      const std::vector<std::string> got = lines();
      for (std::size_t i = from; i < got.size(); ++i)
        if (want(got[i])) return true;
      qn::clock().sleepFor(250ms);
    }
    return false;
  }

  // The pid of `program` running for node k (its environment names the
  // node's root), 0 when none runs.
  pid_t programOf(int k, const std::string& program) {
    const std::string rootVar = "QN_ROOT=" + m_.nodes().root(k);
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code ec;
      const fs::path exe = fs::read_symlink(e.path() / "exe", ec);
      if (ec || exe.filename() != program) continue;
      std::ifstream env(e.path() / "environ");
      std::string all((std::istreambuf_iterator<char>(env)), std::istreambuf_iterator<char>());
      std::stringstream vars(all);
      for (std::string v; std::getline(vars, v, '\0');)
        if (v == rootVar) return static_cast<pid_t>(std::stoi(name));
    }
    return 0;
  }

  int masterSeenBy(int k) {
    int found = 0;
    until(k, {"ctl", "status", "Quor.Morvane"}, [&](const std::string& out) {
      const std::string key = "Master Node Name     : n";
      const std::size_t at = out.find(key);
      if (at == std::string::npos) return false;
      found = static_cast<int>(std::strtol(out.c_str() + at + key.size(), nullptr, 10));
      return found > 0;
    });
    return found;
  }

  static std::string printLines(const std::vector<std::string>& lines) {
    std::string s;
    for (const std::string& l : lines) s += l + "\n";
    return s;
  }
  static bool has(const std::string& line, const std::string& what) {
    return line.find(what) != std::string::npos;
  }
};

TEST_F(MachinesApartJvmPublishers,
       TheGroupsOnlineAndFailoverAreRowsAlsoAfterAKillAndTheAdapterGetsItsEvents) {
  ASSERT_NO_FATAL_FAILURE(startDaemons());
  const int master = masterSeenBy(1);
  ASSERT_GT(master, 0) << last_;
  int st = 0;
  ASSERT_TRUE(moxa(2, {"rsrc", "ch", "-c", "Quor.ZENORControl", "EnablePublisher=Tarn RPT RUK"}, &st))
      << last_;
  ASSERT_TRUE(exitedZero(st)) << last_;

  std::string a, b;
  ASSERT_NO_FATAL_FAILURE(makeTestPair(2, 1, &a, &b));
  ASSERT_NO_FATAL_FAILURE(defineGroup(2, a, b));
  ASSERT_TRUE(submitRequest(2, 0, &st)) << last_;
  ASSERT_TRUE(exitedZero(st)) << last_;
  int host = 0;
  ASSERT_NO_FATAL_FAILURE(untilGroupRunsOn(1, 0, &host));
  ASSERT_TRUE(untilGroupState(1, "app", kOnline)) << last_;

  // The group's online: a row of the master's database, a line of its
  // adapter's listener.
  const auto db = [&] { return rows(master); };
  const auto zal = [&] { return listened(master); };
  EXPECT_TRUE(untilLine(db, 0, [](const std::string& l) { return l == "Quor.ResourceGroup:app Online"; }))
      << printLines(rows(master));
  // The adapter gets what the dispatch rule gives "RUK" without a consumer
  // list naming it: configuration changes and domain status, among them
  // the automation manager's start.
  EXPECT_TRUE(untilLine(zal, 0, [](const std::string& l) {
    return has(l, "Arvolen_Domain_Status_Change;") && has(l, "[StartedAutomationManager");
  })) << printLines(listened(master));
  std::cout << "node " << master << "'s reporting database:\n" << printLines(rows(master)) << std::flush;
  for (int k = 1; k <= 3; ++k) {
    if (k == master) continue;
    EXPECT_TRUE(rows(k).empty()) << "node " << k << " reports:\n" << printLines(rows(k));
  }
  if (HasFailure()) return;

  // Pelmor killed: the next event restarts it once, and the group's
  // failover reaches the database. (The adapter's restart is shown on one
  // host: the failover's events are not the adapter's.)
  const pid_t pelmor = programOf(master, "Pelmor");
  ASSERT_GT(pelmor, 0);
  EXPECT_GT(programOf(master, "ZALAdapter"), 0);
  ASSERT_EQ(::kill(pelmor, SIGKILL), 0);
  const std::size_t rowsBefore = rows(master).size();
  std::string failed;
  for (const TestRow& r : rows_)
    if (r.name == "A" && r.nodes == "{n" + std::to_string(host) + "}") failed = r.handle;
  ASSERT_FALSE(failed.empty()) << print(rows_);
  ASSERT_TRUE(
      moxa(1, {"rsrc", "ch", "-c", kTest, "-s", "ResourceHandle==\"" + failed + "\"", "ForceOpState=3"}, &st))
      << last_;
  ASSERT_TRUE(exitedZero(st)) << last_;
  int moved = 0;
  ASSERT_NO_FATAL_FAILURE(untilGroupRunsOn(1, host, &moved));
  ASSERT_TRUE(untilGroupState(1, "app", kOnline)) << last_;
  // A's failure and the group's move, after both restarts.
  EXPECT_TRUE(untilLine(db, rowsBefore, [](const std::string& l) { return has(l, "Quor.Test:A"); }))
      << printLines(rows(master));
  EXPECT_NE(programOf(master, "Pelmor"), 0);
  EXPECT_NE(programOf(master, "Pelmor"), pelmor);
  // The rows acknowledged before the kill are all still there.
  const std::vector<std::string> after = rows(master);
  EXPECT_GE(after.size(), rowsBefore);
  std::cout << "node " << master << "'s reporting database after the failover:\n"
            << printLines(after) << std::flush;
}

}  // namespace

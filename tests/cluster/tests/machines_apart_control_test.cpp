// The recovery daemons' control class "Quor.ZENORControl" on three machines
// apart: its settings read with `moxa rsrc ls` on every node, changed on a
// node that is not the master (the change goes to the master, commits on
// all three and is seen on all three), and read but not changed by a user
// who is only in the domain's client group.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "machines_apart_daemons.h"
#include "qn/clock.h"

namespace {

using namespace std::chrono_literals;
using qn_cluster_test::exitedZero;
using qn_cluster_test::kBound;

constexpr uid_t kNobody = 65534;
constexpr char kControl[] = "Quor.ZENORControl";

// A group of this machine that "nobody" is not a member of: it becomes
// the domain's client group, and "nobody" runs moxa with it alone.
std::optional<std::pair<gid_t, std::string>> foreignGroup() {
  const passwd* pw = ::getpwuid(kNobody);
  std::set<gid_t> own;
  if (pw != nullptr) {
    int n = 64;
    std::vector<gid_t> list(static_cast<std::size_t>(n));
    if (::getgrouplist(pw->pw_name, pw->pw_gid, list.data(), &n) >= 0)
      own.insert(list.begin(), list.begin() + n);
    own.insert(pw->pw_gid);
  }
  std::optional<std::pair<gid_t, std::string>> found;
  ::setgrent();
  while (const group* g = ::getgrent()) {
    if (g->gr_gid == 0 || g->gr_gid == kNobody || own.count(g->gr_gid) != 0) continue;
    found = std::make_pair(g->gr_gid, std::string(g->gr_name));
    break;
  }
  ::endgrent();
  return found;
}

class MachinesApartControlClass : public qn_cluster_test::MachinesApartDaemons {
 protected:
  MachinesApartControlClass() : MachinesApartDaemons("qnctl") {}
  bool wanted() const override { return ::geteuid() == 0 && client_.has_value(); }
  void SetUp() override {
    if (!wanted()) GTEST_SKIP() << "needs root and a group to lend to act as another user";
    MachinesApartDaemons::SetUp();
  }

  // The daemons, and a client group "nobody" can be put in.
  void beforeMoxads() override {
    MachinesApartDaemons::beforeMoxads();
    for (int k = 1; k <= 3; ++k) {
      const std::string root = m_.nodes().root(k);
      std::ofstream(root + "/var/qn/cfg/domain", std::ios::app) << "client_group " << client_->second << "\n";
      // Another user reaches the node's Tarn socket and reads its domain.
      for (std::filesystem::path p = root; p.has_relative_path() && p != "/tmp"; p = p.parent_path())
        ::chmod(p.c_str(), 0755);
      for (const char* dir : {"/var", "/var/qn", "/var/qn/cfg"}) ::chmod((root + dir).c_str(), 0755);
      ::chmod((root + "/var/qn/cfg/domain").c_str(), 0644);
    }
  }

  // `moxa ARGS` as "nobody" with the client group alone.
  bool moxaAsClient(int k, std::vector<std::string> args, int* status) {
    std::vector<std::string> argv = {"--reuid=65534", "--regid=" + std::to_string(client_->first),
                                     "--clear-groups", MOXA_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.begin(), "/usr/bin/setpriv");
    std::string error;
    const bool ended = m_.nodes().runOnNode(k, argv, qn_cluster_test::kAnswerBound, &last_, status, &error);
    if (!ended) last_ += error;
    return ended;
  }
  // Until node k lists the setting with that value.
  bool untilSetting(int k, const std::string& name, const std::string& value) {
    return until(k, {"rsrc", "ls", "-c", kControl, name},
                 [&](const std::string& out) { return listedValue(out, name) == value; });
  }

  // What node k's daemon traced of its classes (for a failure's message).
  std::string classTrace(int k) {
    std::ifstream in(m_.nodes().root(k) + "/var/qn/qnctl/log/tn/Quor.Morvane/trace", std::ios::binary);
    const std::string trace((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string out;
    for (const char* what : {"classes offered", "no Tarn server", "Quor.ZENORControl", "initRccp"}) {
      for (std::size_t at = trace.find(what); at != std::string::npos; at = trace.find(what, at + 1)) {
        const std::size_t from = trace.rfind('\n', at);
        out += trace.substr(from == std::string::npos ? 0 : from + 1, 160) + "\n";
      }
    }
    return out;
  }

  const std::optional<std::pair<gid_t, std::string>> client_ = foreignGroup();
};

TEST_F(MachinesApartControlClass, SettingsAreReadEverywhereChangedThroughTheMasterAndOnlyByAnAdministrator) {
  for (int k = 1; k <= 3; ++k) {
    ASSERT_TRUE(until(k, {"ctl", "start", "Quor.Morvane"}, [](const std::string&) { return true; })) << last_;
    ASSERT_TRUE(untilGroup(k, k, 1)) << "node " << k << ":\n" << last_;
  }
  // The daemons serve their classes once the master has entered its
  // configuration, which its start-up load of the stored configuration
  // does: a master that never gets there is a failure of the daemon.
  ASSERT_TRUE(until(
      1, {"ctl", "status", "Quor.Morvane"},
      [](const std::string& out) { return out.find("In Config State      : TRUE") != std::string::npos; }))
      << "the master never entered its configuration:\n"
      << last_ << classTrace(1);
  // Every node serves the class and shows the settings, the defaults first.
  for (int k = 1; k <= 3; ++k) {
    ASSERT_TRUE(until(k, {"rsrc", "ls", "-c", kControl},
                      [](const std::string& out) {
                        return out.rfind("Attribute ", 0) == 0 &&
                               out.find("\nTimeOut ") != std::string::npos &&
                               out.find("\nOperationalFlags ") != std::string::npos;
                      }))
        << "node " << k << ":\n"
        << last_ << classTrace(k);
    EXPECT_TRUE(untilSetting(k, "TimeOut", "60")) << "node " << k << ":\n" << last_;
  }
  // The cluster-state word ("Automating") says on every node that the three
  // members reach the configuration quorum (bit 0x200): the master keeps
  // it, and the others' answers come from there.
  for (int k = 1; k <= 3; ++k) EXPECT_TRUE(untilClusterStateBit(k, 0x200)) << "node " << k << ":\n" << last_;
  // Changed on node 3, a plain member: the master takes it, all three
  // commit it.
  int st = 0;
  ASSERT_TRUE(moxa(3, {"rsrc", "ch", "-c", kControl, "TimeOut=90", "RetryCount=5"}, &st)) << last_;
  ASSERT_TRUE(exitedZero(st)) << last_;
  EXPECT_EQ(last_, "Class attributes of Quor.ZENORControl changed.\n");
  for (int k = 1; k <= 3; ++k) {
    EXPECT_TRUE(untilSetting(k, "TimeOut", "90")) << "node " << k << ":\n" << last_;
    EXPECT_TRUE(untilSetting(k, "RetryCount", "5")) << "node " << k << ":\n" << last_;
  }
  // A value out of range is refused with the class's own message, and
  // nothing changes.
  ASSERT_TRUE(moxa(2, {"rsrc", "ch", "-c", kControl, "TimeOut=361"}, &st)) << last_;
  EXPECT_EQ(WEXITSTATUS(st), 3) << last_;
  EXPECT_NE(last_.find("2621-302 attribute \"TimeOut\" has an invalid or out of range value."),
            std::string::npos)
      << last_;
  // A member of the client group only reads.
  ASSERT_TRUE(moxaAsClient(2, {"rsrc", "ls", "-c", kControl, "TimeOut"}, &st)) << last_;
  EXPECT_TRUE(exitedZero(st)) << last_;
  EXPECT_EQ(listedValue(last_, "TimeOut"), "90") << last_;
  ASSERT_TRUE(moxaAsClient(2, {"rsrc", "ch", "-c", kControl, "TimeOut=120"}, &st)) << last_;
  EXPECT_EQ(WEXITSTATUS(st), 3) << last_;
  for (int k = 1; k <= 3; ++k)
    EXPECT_TRUE(untilSetting(k, "TimeOut", "90")) << "node " << k << ":\n" << last_;
  std::string why;
  EXPECT_TRUE(untilRegistriesAgree(&why)) << why;
}

}  // namespace

// The demo's scenario through the programs: a three-node domain on one host
// made by "moxa domain create" (three roots), three moxads with the test
// resource manager on each, a floating test resource and one fixed on each
// of two other nodes, driven with "moxa rsrc" and checked in the tables
// "moxa rsrc ls ... Name NodeIDs OpState" prints.
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <qn/clock.h>
#include "qn_test/free_port.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

constexpr char kClass[] = "Quor.Test";
constexpr int kNodes = 3;
// OpState values.
constexpr char kOnline[] = "1";
constexpr char kOffline[] = "2";
constexpr char kFailed[] = "3";
constexpr char kPendingOnline[] = "5";

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

std::string readAll(int fd) {
  std::string s;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return s;
    s.append(buf, static_cast<std::size_t>(n));
  }
}

using qn_test::freePort;

// Runs moxa with `args` under `root` (QN_ROOT); stdout and stderr kept.
Outcome moxa(const std::string& root, const std::vector<std::string>& args) {
  Outcome r;
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return r;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return r;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> argvText = {MOXA_PROGRAM};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envText;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string(*e).rfind("QN_ROOT=", 0) != 0) envText.emplace_back(*e);
  }
  envText.push_back("QN_ROOT=" + root);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, MOXA_PROGRAM, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (rc == 0) {
    r.out = readAll(out[0]);
    r.err = readAll(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  ::close(out[0]);
  ::close(err[0]);
  return r;
}

// A table of "moxa rsrc ls" (header first) as name -> its cells.
std::map<std::string, std::vector<std::string>> parseTable(const std::string& text) {
  std::map<std::string, std::vector<std::string>> rows;
  std::istringstream in(text);
  std::string line;
  bool header = true;
  while (std::getline(in, line)) {
    std::istringstream cells(line);
    std::vector<std::string> row;
    // A state's name in parentheses after its number is left out: the
    // numbers are what the steps compare.
    bool inName = false;
    for (std::string c; cells >> c;) {
      if (!inName && c.front() == '(') inName = true;
      if (!inName) row.push_back(c);
      if (inName && c.back() == ')') inName = false;
    }
    if (header || row.empty()) {
      header = false;
      continue;
    }
    const std::string name = row.front();
    rows[name] = std::move(row);
  }
  return rows;
}

class PimdalDemoCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qn-pimdal-demo-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    for (int i = 1; i <= kNodes; ++i) roots_.push_back(base_ + "/n" + std::to_string(i));
  }
  void TearDown() override {
    for (const std::string& root : roots_) {
      moxa(root, {"domain", "stop"});
      // What a manager wrote to its standard error (a sanitizer's report in
      // a sanitizer build) must not be a failure report.
      std::ifstream in(root + "/var/qn/log/moxad/Quor.Pimdal.log");
      std::stringstream text;
      text << in.rdbuf();
      EXPECT_EQ(text.str().find("Sanitizer"), std::string::npos) << text.str();
    }
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }
  // Polls (the programs run on their own time) until `done` or 60 s.
  template <class Pred>
  bool eventually(Pred done) {
    const qn::MonoTime deadline = qn::clock().now() + 60s;
    while (!done()) {
      if (qn::clock().now() >= deadline) return false;
      qn::clock().sleepFor(100ms);
    }
    return true;
  }
  Outcome on(int node, const std::vector<std::string>& args) { return moxa(roots_[node - 1], args); }
  std::map<std::string, std::vector<std::string>> table(int node) {
    last_ = on(node, {"rsrc", "ls", "-c", kClass, "Name", "NodeIDs", "OpState"});
    return last_.code == 0 ? parseTable(last_.out) : std::map<std::string, std::vector<std::string>>{};
  }
  // Whether every named resource shows `state` in node 1's table.
  bool statesAre(const std::vector<std::string>& names, const std::string& state) {
    auto rows = table(1);
    for (const std::string& n : names) {
      if (rows.count(n) == 0 || rows[n].size() != 3 || rows[n][2] != state) return false;
    }
    return true;
  }
  // Defines a resource from node 1, again while the managers come up.
  void define(const std::vector<std::string>& attrs) {
    std::vector<std::string> args = {"rsrc", "mk", "-c", kClass};
    args.insert(args.end(), attrs.begin(), attrs.end());
    Outcome r;
    EXPECT_TRUE(eventually([&] {
      r = on(1, args);
      return r.code == 0;
    })) << r.err;
  }
  Outcome select(const std::string& verb, const std::string& selection, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"rsrc", verb, "-c", kClass, "-s", selection};
    args.insert(args.end(), extra.begin(), extra.end());
    return on(1, args);
  }

  std::string base_;
  std::vector<std::string> roots_;
  Outcome last_;
};

TEST_F(PimdalDemoCluster, FloatingAndFixedResourcesOnlineOfflineFailureAndReset) {
  std::vector<std::string> create = {"domain", "create", "demo"};
  for (int i = 1; i <= kNodes; ++i) {
    create.push_back("n" + std::to_string(i) + "=127.0.0.1:" + std::to_string(freePort()));
  }
  for (int i = 2; i <= kNodes; ++i) {
    create.push_back("--root-of");
    create.push_back("n" + std::to_string(i) + "=" + roots_[i - 1]);
  }
  Outcome r = on(1, create);
  ASSERT_EQ(r.code, 0) << r.err;
  for (int i = 1; i <= kNodes; ++i) {
    std::ofstream(roots_[i - 1] + "/var/qn/cfg/subsystems") << "Quor.Pimdal auto " << PIMDALD_PROGRAM << "\n";
    // Membership from the peer links, whatever corosync the host runs.
    std::ofstream(roots_[i - 1] + "/var/qn/cfg/moxad.conf") << "membership peerlink\n";
    r = on(i, {"domain", "start", "--moxad", MOXAD_PROGRAM});
    ASSERT_EQ(r.code, 0) << r.err;
  }

  define({"Name=float1", "ResourceType=1", "TimeToStart=3", "TimeToStop=2"});
  define({"Name=fixed2", "ResourceType=0", "NodeIDs=n2", "TimeToStart=2", "TimeToStop=1", "-n", "n2"});
  define({"Name=fixed3", "ResourceType=0", "NodeIDs=n3", "TimeToStart=2", "TimeToStop=1", "-n", "n3"});
  // Every node lists the domain's three, with their nodes by name.
  for (int node = 1; node <= kNodes; ++node) {
    auto rows = table(node);
    ASSERT_EQ(rows.size(), 3u) << node << ": " << last_.out << last_.err;
    // Each once: a header and three rows.
    EXPECT_EQ(std::count(last_.out.begin(), last_.out.end(), '\n'), 4) << last_.out;
    EXPECT_EQ(rows["float1"], (std::vector<std::string>{"float1", "{}", kOffline}));
    EXPECT_EQ(rows["fixed2"], (std::vector<std::string>{"fixed2", "{n2}", kOffline}));
    EXPECT_EQ(rows["fixed3"], (std::vector<std::string>{"fixed3", "{n3}", kOffline}));
  }

  r = select("online", "Name like '%'");
  ASSERT_EQ(r.code, 0) << r.err;
  auto rows = table(1);
  EXPECT_EQ(rows["float1"].back(), kPendingOnline) << last_.out;
  ASSERT_TRUE(eventually([&] { return statesAre({"float1", "fixed2", "fixed3"}, kOnline); })) << last_.out;

  ASSERT_EQ(select("offline", "Name==\"float1\"").code, 0);
  ASSERT_EQ(select("offline", "Name==\"fixed2\"").code, 0);
  ASSERT_TRUE(eventually([&] { return statesAre({"float1", "fixed2"}, kOffline); })) << last_.out;
  EXPECT_TRUE(statesAre({"fixed3"}, kOnline)) << last_.out;

  // A forced failure refuses online, also after a reset, until the forced
  // state is changed again.
  r = select("ch", "Name==\"fixed3\"", {"ForceOpState=3"});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_TRUE(eventually([&] { return statesAre({"fixed3"}, kFailed); })) << last_.out;
  r = select("online", "Name==\"fixed3\"");
  EXPECT_EQ(r.code, 3);
  EXPECT_NE(r.err.find("2662-019"), std::string::npos) << r.err;
  ASSERT_EQ(select("reset", "Name==\"fixed3\"").code, 0);
  ASSERT_TRUE(eventually([&] { return statesAre({"fixed3"}, kOffline); })) << last_.out;
  EXPECT_EQ(select("online", "Name==\"fixed3\"").code, 3);
  ASSERT_EQ(select("ch", "Name==\"fixed3\"", {"ForceOpState=2"}).code, 0);
  r = select("online", "Name==\"fixed3\"");
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_TRUE(eventually([&] { return statesAre({"fixed3"}, kOnline); })) << last_.out;

  ASSERT_EQ(select("offline", "Name like '%'").code, 0);
  ASSERT_TRUE(eventually([&] { return statesAre({"float1", "fixed2", "fixed3"}, kOffline); })) << last_.out;

  for (int i = 1; i <= kNodes; ++i) {
    r = on(i, {"domain", "stop"});
    EXPECT_EQ(r.code, 0) << r.err;
  }
}

}  // namespace

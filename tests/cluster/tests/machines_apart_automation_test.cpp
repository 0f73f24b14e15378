// The recovery daemons automate on three machines apart, driven only with
// `moxa`: a group of two floating test resources, A depending on B, is
// brought online through the rules engine by a request (B first, then A,
// both on one node); a failure of A on its node moves the group to another
// node; the hosting node's moxad stopped, the group comes online on a
// survivor. Each step waits, bounded, for the states it expects.
// With the group online, all three daemons killed and started again by
// moxad: the new master rebuilds the same objects from the stored
// registry and the hosting node's resources stay online all along. The
// master's daemon killed right after a definition change is asked on
// another node: a new master takes over and the change is on every node
// or on none. What does not work yet is kept as open faults (they run
// with QN_RUN_FAULTS=1).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "machines_apart_daemons.h"
#include "qn_cluster/ChildProcess.h"
#include "qn/clock.h"

namespace {

using namespace std::chrono_literals;
using qn_cluster_test::exitedZero;
using qn_cluster_test::jsonNumber;
using qn_cluster_test::kBound;

constexpr char kTest[] = "Quor.Test";
constexpr char kGroup[] = "Quor.ResourceGroup";
constexpr std::uint32_t kOnline = 1;
constexpr std::uint32_t kOffline = 2;
constexpr std::uint32_t kFailed = 3;

// One row of `moxa rsrc ls -c Quor.Test Name NodeIDs OpState ResourceHandle`:
// a floating resource is an aggregate (NodeIDs "{}") with one constituent
// per node.
struct TestRow {
  std::string name;
  std::string nodes;
  std::uint32_t opState = 0;
  std::string handle;
};

// The rows of a listing whose columns are Name, NodeIDs, OpState and
// ResourceHandle (the handle is six words with blanks between them).
std::vector<TestRow> parseRows(const std::string& listing) {
  std::vector<TestRow> rows;
  std::istringstream in(listing);
  std::string line;
  bool header = true;
  while (std::getline(in, line)) {
    if (header) {
      header = false;
      continue;
    }
    std::istringstream words(line);
    TestRow r;
    std::string state;
    if (!(words >> r.name >> r.nodes >> state)) continue;
    r.opState = static_cast<std::uint32_t>(std::strtoul(state.c_str(), nullptr, 0));
    std::string w;
    while (words >> w) {
      if (w.front() == '(') continue;  // the state's meaning, "(online)"
      r.handle += (r.handle.empty() ? "" : " ") + w;
    }
    rows.push_back(r);
  }
  return rows;
}

std::string print(const std::vector<TestRow>& rows) {
  std::string s;
  for (const TestRow& r : rows) s += "  " + r.name + " " + r.nodes + " " + std::to_string(r.opState) + "\n";
  return s;
}

class MachinesApartAutomation : public qn_cluster_test::MachinesApartDaemons {
 protected:
  MachinesApartAutomation() : MachinesApartDaemons("qnauto") {}
  bool wanted() const override { return ::geteuid() == 0; }
  void SetUp() override {
    if (!wanted()) GTEST_SKIP() << "needs root";
    MachinesApartDaemons::SetUp();
  }

  // The test resources as node k lists them.
  bool testRows(int k, std::vector<TestRow>* rows) {
    // A node that is gone makes the listing exit 3 for its rows; the rows
    // of the others still count.
    int st = 0;
    if (!moxa(k, {"rsrc", "ls", "-c", kTest, "Name", "NodeIDs", "OpState", "ResourceHandle"}, &st))
      return false;
    const std::size_t header = last_.find("Name ");
    if (header == std::string::npos) return false;
    *rows = parseRows(last_.substr(header));
    return true;
  }

  // The handle of the aggregate of floating resource `name`.
  std::string aggregateHandle(int k, const std::string& name) {
    std::string found;
    until(k, {"rsrc", "ls", "-c", kTest, "Name", "NodeIDs", "OpState", "ResourceHandle"},
          [&](const std::string& out) {
            for (const TestRow& r : parseRows(out))
              if (r.name == name && r.nodes == "{}") found = r.handle;
            return !found.empty();
          });
    return found;
  }

  // The node numbers ("n<k>" in NodeIDs) whose constituent of `name` shows
  // `state`.
  static std::vector<std::string> nodesIn(const std::vector<TestRow>& rows, const std::string& name,
                                          std::uint32_t state) {
    std::vector<std::string> nodes;
    for (const TestRow& r : rows)
      if (r.name == name && r.nodes != "{}" && r.opState == state) nodes.push_back(r.nodes);
    return nodes;
  }

  // Until the test resources as node k lists them satisfy `want`; the last
  // rows stay in rows_.
  bool untilRows(int k, const std::function<bool(const std::vector<TestRow>&)>& want,
                 std::chrono::milliseconds bound = kBound) {
    const auto deadline = qn::clock().now() + bound;
    while (qn::clock().now() < deadline) {
      std::vector<TestRow> rows;
      if (testRows(k, &rows)) {
        rows_ = rows;
        if (want(rows)) return true;
      }
      qn::clock().sleepFor(250ms);
    }
    return false;
  }

  // The group's OpState as node k answers it, or nothing.
  std::optional<std::uint32_t> groupState(int k, const std::string& name) {
    int st = 0;
    if (!moxa(k, {"rsrc", "ls", "-c", kGroup, "-s", "Name==\"" + name + "\"", "OpState"}, &st))
      return std::nullopt;
    // The row follows the header "OpState". Today the listing also refuses
    // rows it was not asked for (the default group's), and exits 3 for
    // them: the group's own row is what counts here.
    std::istringstream in(last_);
    std::string line, value;
    while (std::getline(in, line) && line != "OpState") {
    }
    if (!(in >> value)) return std::nullopt;
    char* end = nullptr;
    const unsigned long v = std::strtoul(value.c_str(), &end, 0);
    if (end == value.c_str()) return std::nullopt;
    return static_cast<std::uint32_t>(v);
  }

  bool untilGroupState(int k, const std::string& name, std::uint32_t want) {
    const auto deadline = qn::clock().now() + kBound;
    while (qn::clock().now() < deadline) {
      if (groupState(k, name) == want) return true;
      qn::clock().sleepFor(250ms);
    }
    return false;
  }

  // Starts the recovery daemon on each node in turn (node 1 is master) and
  // waits until the master has loaded its configuration.
  void startDaemons() {
    for (int k = 1; k <= 3; ++k) {
      ASSERT_TRUE(until(k, {"ctl", "start", "Quor.Morvane"}, [](const std::string&) { return true; }))
          << last_;
      ASSERT_TRUE(untilGroup(k, k, 1)) << "node " << k << ":\n" << last_;
    }
    ASSERT_TRUE(until(1, {"ctl", "status", "Quor.Morvane"}, [](const std::string& out) {
      return out.find("In Config State      : TRUE") != std::string::npos;
    })) << last_;
  }

  // Two floating test resources A and B (defined on node 1: an aggregate
  // each, with a constituent on every node), then on node 2 the group
  // "app", both as its members and A DependsOn B ("AonB"). `*a` and `*b`
  // get the aggregates' handles.
  void defineApp(std::string* a, std::string* b) {
    ASSERT_NO_FATAL_FAILURE(
        mk(1, {"-c", kTest, "Name=B", "ResourceType=1", "TimeToStart=2", "TimeToStop=1"}));
    ASSERT_NO_FATAL_FAILURE(
        mk(1, {"-c", kTest, "Name=A", "ResourceType=1", "TimeToStart=1", "TimeToStop=1"}));
    ASSERT_TRUE(untilRows(1, [](const std::vector<TestRow>& rows) {
      return nodesIn(rows, "A", kOffline).size() == 3 && nodesIn(rows, "B", kOffline).size() == 3;
    })) << print(rows_);
    *a = aggregateHandle(1, "A");
    *b = aggregateHandle(1, "B");
    ASSERT_FALSE(a->empty()) << last_;
    ASSERT_FALSE(b->empty()) << last_;
    ASSERT_NO_FATAL_FAILURE(mk(2, {"-c", kGroup, "Name=app"}));
    ASSERT_NO_FATAL_FAILURE(mk(2, {"-c", "Quor.ManagedResource", "ManagedResource=" + *b, "MemberOf=app"}));
    ASSERT_NO_FATAL_FAILURE(mk(2, {"-c", "Quor.ManagedResource", "ManagedResource=" + *a, "MemberOf=app"}));
    ASSERT_NO_FATAL_FAILURE(mk(2, {"-c", "Quor.ManagedRelationship", "Name=AonB", "Source=" + *a,
                                   "Target={" + *b + "}", "Relationship=7"}));
  }

  // Submits request `action` (0 online, 1 offline) on the group "app" on
  // node k; it answers its token and return code 0. A refusal is tried
  // again within kBound (a new master takes a moment to serve).
  void submit(int k, std::uint32_t action, const std::string& comment) {
    const std::vector<std::string> args = {"action",
                                           "-c",
                                           kGroup,
                                           "-s",
                                           "Name==\"app\"",
                                           "SubmitRequest",
                                           "Priority:uint32=0",
                                           "Action:uint32=" + std::to_string(action),
                                           "Source:text=Operator",
                                           "Nodes:uint64[]={}",
                                           "UserID:text=root",
                                           "Comments:text=" + comment};
    ASSERT_TRUE(until(k, args, [](const std::string& out) { return out.find(", 0]") != std::string::npos; }))
        << last_;
    std::cout << "SubmitRequest on node " << k << ": " << last_ << std::endl;
    EXPECT_NE(last_.find("SubmitRequest [0x"), std::string::npos) << last_;
  }

  // Node k's daemon's master as its status names it ("n<m>"), 0 when none.
  int masterOf(int k) {
    int st = 0;
    if (!moxa(k, {"ctl", "status", "Quor.Morvane"}, &st) || !exitedZero(st)) return 0;
    const std::string name = "Master Node Name     : n";
    const std::size_t at = last_.find(name);
    return at == std::string::npos ? 0 : std::atoi(last_.c_str() + at + name.size());
  }

  // Whether an object dump holds the group "app", its two members (each
  // an aggregate and its three constituents) and the relationship "AonB".
  static bool holdsApp(const std::string& d) {
    return d.find("Name: 'app'") != std::string::npos && d.find("Name: 'AonB'") != std::string::npos &&
           d.find("Total entries in Managed Resource list 8\n") != std::string::npos;
  }

  // Whether `name` is in the listing of class `cls` on every node alike:
  // false when the nodes disagree (or a listing fails); `*everywhere` says
  // whether node 1 lists it.
  bool listedAlike(const char* cls, const std::string& name, bool* everywhere) {
    bool seen[4] = {false, false, false, false};
    for (int k = 1; k <= 3; ++k) {
      if (!until(k, {"rsrc", "ls", "-c", cls, "Name"},
                 [](const std::string& out) { return out.find("Name") != std::string::npos; })) {
        ADD_FAILURE() << "node " << k << ": " << last_;
        return false;
      }
      seen[k] = last_.find(name) != std::string::npos;
    }
    *everywhere = seen[1];
    EXPECT_EQ(seen[2], seen[1]) << name << " on nodes 1 and 2";
    EXPECT_EQ(seen[3], seen[1]) << name << " on nodes 1 and 3";
    return seen[1] == seen[2] && seen[1] == seen[3];
  }

  // `moxa rsrc mk ARGS` on node k; a refusal is tried again (the managers
  // and the daemons take a moment to serve), a usage error is not.
  void mk(int k, std::vector<std::string> args) {
    args.insert(args.begin(), {"rsrc", "mk"});
    const auto deadline = qn::clock().now() + kBound;
    int st = 0;
    while (!moxa(k, args, &st) || !exitedZero(st)) {
      ASSERT_FALSE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << last_;
      ASSERT_LT(qn::clock().now(), deadline) << last_;
      qn::clock().sleepFor(250ms);
    }
    std::cout << "moxa rsrc mk on node " << k << ": " << last_ << std::endl;
  }

  // Until B and then A are online together on one node other than `away`
  // (0: any), as node k lists them; `*node` gets that node's number. A
  // listing that shows A online where B is not fails the wait's check.
  void untilGroupRunsOn(int k, int away, int* node) {
    bool aAlone = false;
    std::string on;
    const bool ran = untilRows(k, [&](const std::vector<TestRow>& rows) {
      std::vector<std::string> aOn = nodesIn(rows, "A", kOnline), bOn = nodesIn(rows, "B", kOnline);
      const std::string awayNode = "{n" + std::to_string(away) + "}";
      std::erase(aOn, awayNode);
      std::erase(bOn, awayNode);
      for (const std::string& n : aOn)
        if (std::find(bOn.begin(), bOn.end(), n) == bOn.end()) aAlone = true;
      if (aOn.size() == 1 && bOn == aOn) on = aOn[0];
      return !on.empty();
    });
    ASSERT_TRUE(ran) << print(rows_) << diagnosis();
    EXPECT_FALSE(aAlone) << "A came online where B was not online";
    *node = std::atoi(on.c_str() + 2);
  }

  static double secondsSince(qn::MonoTime t0) {
    return std::chrono::duration<double>(qn::clock().now() - t0).count();
  }

  // What the master's engine and object lists say, for a failure's message.
  std::string diagnosis() {
    std::string text;
    int st = 0;
    for (const char* cls : {kGroup, "Quor.ManagedResource", "Quor.ManagedRelationship"}) {
      moxa(1, {"rsrc", "ls", "-c", cls, "ConfigValidity"}, &st);
      text += std::string("moxa rsrc ls -c ") + cls + " ConfigValidity on node 1:\n" + last_ + "\n";
    }
    for (const char* what : {"diag", "dump"}) {
      moxa(1, {"ctl", what, "Quor.Morvane", m_.dir() + "/automation-" + what}, &st);
      text += std::string("moxa ctl ") + what + " Quor.Morvane on node 1:\n" + last_ + "\n";
      const std::string marker = "Written to ";
      const std::size_t at = last_.find(marker);
      if (at == std::string::npos) continue;
      std::string path = last_.substr(at + marker.size());
      path = path.substr(0, path.find('\n'));
      std::ifstream in(path);
      text += std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()) + "\n";
    }
    return text;
  }

  // The group online on one node; all three daemons killed, moxad starts
  // them again. The hosting node's A and B stay online all along, the new
  // master rebuilds the same objects from the stored registry (its dump is
  // the old master's), the registries agree; with `groupOnlineAgain` the
  // wait for the daemons also waits for the group online on every node.
  void restartAllWithTheGroupOnline(bool groupOnlineAgain) {
    ASSERT_NO_FATAL_FAILURE(startDaemons());
    std::string a, b;
    ASSERT_NO_FATAL_FAILURE(defineApp(&a, &b));
    ASSERT_NO_FATAL_FAILURE(submit(2, 0, "online"));
    int host = 0;
    ASSERT_NO_FATAL_FAILURE(untilGroupRunsOn(1, 0, &host));
    for (int k = 1; k <= 3; ++k)
      ASSERT_TRUE(untilGroupState(k, "app", kOnline)) << "node " << k << ": " << last_;

    // The master holds the group, its two members (aggregate and
    // constituents) and the relationship.
    const std::string before = dumpUntil(1, holdsApp);
    std::cout << "object dump of the master before the restart:" << before << std::endl;
    ASSERT_TRUE(holdsApp(before)) << before;

    // All three killed; moxad starts each again. Meanwhile A and B stay
    // online on the hosting node: the new master's start-up pass finds them
    // online and leaves them be (a stop takes a second there, which the
    // listings between the other waits see).
    std::vector<std::string> seenDown;
    auto watchHost = [&] {
      std::vector<TestRow> rows;
      if (!testRows(host, &rows)) return;
      const std::string on = "{n" + std::to_string(host) + "}";
      for (const char* name : {"A", "B"}) {
        const std::vector<std::string> up = nodesIn(rows, name, kOnline);
        if (std::find(up.begin(), up.end(), on) == up.end()) seenDown.push_back(name + (":\n" + print(rows)));
      }
    };
    long pids[4] = {0, 0, 0, 0};
    ASSERT_NO_FATAL_FAILURE(killAllDaemons(pids));
    const auto deadline = qn::clock().now() + kBound;
    std::string waitingFor = "the daemons";
    while (!waitingFor.empty() && qn::clock().now() < deadline) {
      watchHost();
      waitingFor.clear();
      for (int k = 1; k <= 3 && waitingFor.empty(); ++k) {
        const long pid = daemonPid(k);
        if (pid <= 0 || pid == pids[k]) waitingFor = "a new daemon on node " + std::to_string(k);
        watchHost();
      }
      for (int k = 1; k <= 3 && waitingFor.empty(); ++k) {
        int st = 0;
        if (!moxa(k, {"ctl", "status", "Quor.Morvane"}, &st) || !exitedZero(st) ||
            last_.find("Joined Member Count  : 3\n") == std::string::npos ||
            last_.find("In Config State      : TRUE") == std::string::npos)
          waitingFor = "node " + std::to_string(k) + " joined and in its configuration:\n" + last_;
        watchHost();
      }
      for (int k = 1; k <= 3 && groupOnlineAgain && waitingFor.empty(); ++k) {
        if (groupState(k, "app") != kOnline)
          waitingFor = "the group online on node " + std::to_string(k) + ":\n" + last_;
        watchHost();
      }
      if (!waitingFor.empty()) qn::clock().sleepFor(250ms);
    }
    ASSERT_TRUE(waitingFor.empty()) << "still waiting for " << waitingFor << "\n" << diagnosis();

    // The new master rebuilt the same objects from the stored registry, and
    // the three registries agree.
    int master = 0;
    for (int k = 1; k <= 3 && master == 0; ++k) master = masterOf(k);
    ASSERT_NE(master, 0) << last_;
    const std::string after = dumpUntil(master, [&](const std::string& d) { return d == before; });
    EXPECT_EQ(after, before) << "master n" << master << ": "
                             << qn_cluster_test::firstDifference(before, after);
    std::string why;
    EXPECT_TRUE(untilRegistriesAgree(&why)) << why;
    watchHost();
    EXPECT_TRUE(seenDown.empty()) << "stopped on n" << host << " after the restart: " << seenDown.front();
  }

  // With the group defined, a new relationship asked on node 2 and the
  // master's daemon killed as soon as the command runs: another node takes
  // over, the change is on every node or on none (and on every node when
  // the command answered it defined). With `thenAutomate` an online
  // request on the group submitted to the new master is carried out.
  void killTheMasterDuringADefinitionChange(bool thenAutomate) {
    ASSERT_NO_FATAL_FAILURE(startDaemons());
    std::string a, b;
    ASSERT_NO_FATAL_FAILURE(defineApp(&a, &b));
    const long master = daemonPid(1);
    ASSERT_GT(master, 0) << last_;

    // A new relationship asked on node 2, the master's daemon killed as soon
    // as the command runs.
    qn_cluster::ChildProcess change;
    std::string error;
    ASSERT_TRUE(m_.nodes().spawnOnNode(
        2,
        {"/bin/sh", "-c", "exec \"$@\" 2>&1", "sh", MOXA_PROGRAM, "rsrc", "mk", "-c",
         "Quor.ManagedRelationship", "Name=AwithB", "Source=" + a, "Target={" + b + "}", "Relationship=1"},
        &change, &error))
        << error;
    change.closeInput();
    ASSERT_EQ(::kill(static_cast<pid_t>(master), SIGKILL), 0);
    std::string answer;
    ASSERT_TRUE(change.waitEnd(&answer, kBound)) << answer;
    std::cout << "rsrc mk on node 2, the master killed (status " << change.status() << "): " << answer
              << std::endl;
    const bool answeredDefined = exitedZero(change.status());

    // Another node takes over as master, the killed daemon comes back and
    // joins.
    int next = 0;
    {
      const auto deadline = qn::clock().now() + kBound;
      while (qn::clock().now() < deadline && next != 2 && next != 3) {
        next = masterOf(2);
        if (next != 2 && next != 3) qn::clock().sleepFor(250ms);
      }
    }
    ASSERT_TRUE(next == 2 || next == 3) << last_;
    ASSERT_TRUE(until(1, {"ctl", "status", "Quor.Morvane", "--json"}, [&](const std::string& out) {
      const long pid = jsonNumber(out, "pid");
      return pid > 0 && pid != master;
    })) << last_;
    for (int k = 1; k <= 3; ++k) {
      ASSERT_TRUE(untilJoinedAndInConfig(k)) << "node " << k << ": " << last_;
      EXPECT_EQ(masterOf(k), next) << "node " << k << ": " << last_;
    }

    // The relationship is on every node or on none; when the command
    // answered it defined, on every node.
    std::string why;
    EXPECT_TRUE(untilRegistriesAgree(&why)) << why;
    bool defined = false;
    ASSERT_TRUE(listedAlike("Quor.ManagedRelationship", "AwithB", &defined));
    std::cout << "the relationship is " << (defined ? "on every node" : "on none") << std::endl;
    if (answeredDefined) {
      EXPECT_TRUE(defined);
    }

    // Automation goes on: the new master holds the group as stored, and
    // the group comes online through it.
    if (!thenAutomate) return;
    const std::string dump = dumpUntil(next, holdsApp);
    ASSERT_TRUE(holdsApp(dump)) << "master n" << next << ":" << dump;
    EXPECT_EQ(dump.find("Name: 'AwithB'") != std::string::npos, defined) << "master n" << next << ":" << dump;
    ASSERT_NO_FATAL_FAILURE(submit(next, 0, "online after the takeover"));
    int host = 0;
    ASSERT_NO_FATAL_FAILURE(untilGroupRunsOn(next, 0, &host));
    for (int k = 1; k <= 3; ++k)
      EXPECT_TRUE(untilGroupState(k, "app", kOnline)) << "node " << k << ": " << last_;
  }

  std::vector<TestRow> rows_;
};

TEST_F(MachinesApartAutomation, AGroupComesOnlineMovesOnAFailureAndFailsOverThroughTheEngine) {
  ASSERT_NO_FATAL_FAILURE(startDaemons());
  std::string a, b;
  ASSERT_NO_FATAL_FAILURE(defineApp(&a, &b));
  ASSERT_NO_FATAL_FAILURE(submit(2, 0, "online"));
  int st = 0;

  // (a) B comes online on one node before A does, and A then on the same
  // node; the group is online. The group's OpState is read on every node
  // (they answer it through the master's control point today).
  auto t0 = qn::clock().now();
  int host = 0;
  ASSERT_NO_FATAL_FAILURE(untilGroupRunsOn(1, 0, &host));
  std::cout << "online on n" << host << " after " << secondsSince(t0) << " s:\n" << print(rows_) << std::endl;
  for (int k = 1; k <= 3; ++k)
    EXPECT_TRUE(untilGroupState(k, "app", kOnline)) << "node " << k << ": " << last_;
  if (HasFailure()) return;
  // The master's diagnosis (request 777) shows the group with its members;
  // another node answers that only the master gives it.
  {
    const std::string diag = m_.nodes().root(1) + "/var/qn/app-diagnosis.txt";
    ASSERT_TRUE(moxa(1, {"ctl", "diag", "Quor.Morvane", diag}, &st)) << last_;
    EXPECT_TRUE(exitedZero(st)) << last_;
    std::ifstream in(diag, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("Diagnostic: app/ResGroup/Quor.ResourceGroup\n\n      type: ZENOR Resource Group\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Diagnostic: A/"), std::string::npos) << text;
    EXPECT_NE(text.find("Diagnostic: B/"), std::string::npos) << text;
    ASSERT_TRUE(moxa(2, {"ctl", "diag", "Quor.Morvane"}, &st)) << last_;
    EXPECT_NE(last_.find("Command can be run only on ZAL master node"), std::string::npos) << last_;
  }

  // (b) A's constituent on the hosting node fails: the group moves to
  // another node, B before A again.
  std::string failed;
  for (const TestRow& r : rows_)
    if (r.name == "A" && r.nodes == "{n" + std::to_string(host) + "}") failed = r.handle;
  ASSERT_FALSE(failed.empty()) << print(rows_);
  t0 = qn::clock().now();
  ASSERT_TRUE(
      moxa(1, {"rsrc", "ch", "-c", kTest, "-s", "ResourceHandle==\"" + failed + "\"", "ForceOpState=3"}, &st))
      << last_;
  ASSERT_TRUE(exitedZero(st)) << last_;
  int moved = 0;
  ASSERT_NO_FATAL_FAILURE(untilGroupRunsOn(1, host, &moved));
  std::cout << "moved from n" << host << " to n" << moved << " after " << secondsSince(t0) << " s:\n"
            << print(rows_) << std::endl;
  EXPECT_EQ(nodesIn(rows_, "A", kFailed), std::vector<std::string>{"{n" + std::to_string(host) + "}"})
      << print(rows_);
  EXPECT_TRUE(untilGroupState(1, "app", kOnline)) << last_;
  if (HasFailure()) return;

  // (c) The hosting node's moxad stops (its managers and its daemon with
  // it): the group comes online on the survivor left (A cannot run where
  // it failed).
  const int watcher = moved == 1 ? (host == 2 ? 3 : 2) : 1;
  t0 = qn::clock().now();
  m_.nodes().stopNode(moved);
  int survivor = 0;
  ASSERT_NO_FATAL_FAILURE(untilGroupRunsOn(watcher, moved, &survivor));
  std::cout << "failed over from n" << moved << " to n" << survivor << " after " << secondsSince(t0)
            << " s:\n"
            << print(rows_) << std::endl;
  EXPECT_NE(survivor, host);
  EXPECT_TRUE(untilGroupState(watcher, "app", kOnline)) << last_;
}

TEST_F(MachinesApartAutomation,
       AfterAllDaemonsRestartTheNewMasterRebuildsTheGroupAndLeavesItsResourcesOnline) {
  restartAllWithTheGroupOnline(false);
}

// Open fault: after the restart the new master's engine runs its start-up
// pass before the stored configuration is loaded (the group is built with
// "no allowed node"), and the rebuilt group, memberships and relationship
// never reach the engine: the group stays offline. Run with
// QN_RUN_FAULTS=1.
TEST_F(MachinesApartAutomation, AfterAllDaemonsRestartTheGroupIsOnlineAgain) {
  if (!qn_cluster_test::faultsAsked()) GTEST_SKIP() << "open fault; QN_RUN_FAULTS=1 runs it";
  restartAllWithTheGroupOnline(true);
}

// Open fault: where the members build their objects from the commits
// (flag 0x40), they build the two memberships without their names or
// constituents, the group with an invalid count of 1, and no relationship
// at all, so their dumps are not the master's. Run with QN_RUN_FAULTS=1.
TEST_F(MachinesApartAutomation, MembersBuildingFromTheCommitsHoldTheMastersManagedGroup) {
  if (!qn_cluster_test::faultsAsked()) GTEST_SKIP() << "open fault; QN_RUN_FAULTS=1 runs it";
  ASSERT_NO_FATAL_FAILURE(startDaemons());
  ASSERT_NO_FATAL_FAILURE(setOperationalFlag(2, 0x40));
  std::string a, b;
  ASSERT_NO_FATAL_FAILURE(defineApp(&a, &b));
  const std::string master = dumpUntil(1, holdsApp);
  ASSERT_TRUE(holdsApp(master)) << master;
  for (int k = 2; k <= 3; ++k) {
    const std::string d = dumpUntil(k, [&](const std::string& x) { return x == master; });
    EXPECT_EQ(d, master) << "node " << k << ": " << qn_cluster_test::firstDifference(master, d);
  }
}

TEST_F(MachinesApartAutomation, AMasterKilledDuringADefinitionChangeLeavesItOnEveryNodeOrOnNone) {
  killTheMasterDuringADefinitionChange(false);
}

// Open fault: the node that takes over as master builds none of the
// stored objects (its dump lists no group, membership or relationship
// for a minute and more), so a request on the group finds no resource
// (0x10008) and the group is not brought online. Run with
// QN_RUN_FAULTS=1.
TEST_F(MachinesApartAutomation, AfterTheMasterIsKilledDuringADefinitionChangeAutomationGoesOn) {
  if (!qn_cluster_test::faultsAsked()) GTEST_SKIP() << "open fault; QN_RUN_FAULTS=1 runs it";
  killTheMasterDuringADefinitionChange(true);
}

}  // namespace

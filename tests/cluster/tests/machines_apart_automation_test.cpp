// The recovery daemons automate on three machines apart, driven only with
// `moxa`: a group of two floating test resources, A depending on B, is
// brought online through the rules engine by a request (B first, then A,
// both on one node); a failure of A on its node moves the group to another
// node; the hosting node's moxad stopped, the group comes online on a
// survivor. Each step waits, bounded, for the states it expects.
#include <gtest/gtest.h>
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
#include "qn/clock.h"

namespace {

using namespace std::chrono_literals;
using qn_cluster_test::exitedZero;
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

  std::vector<TestRow> rows_;
};

TEST_F(MachinesApartAutomation, AGroupComesOnlineMovesOnAFailureAndFailsOverThroughTheEngine) {
  ASSERT_NO_FATAL_FAILURE(startDaemons());

  // Two floating test resources: an aggregate each, with a constituent on
  // every node.
  ASSERT_NO_FATAL_FAILURE(mk(1, {"-c", kTest, "Name=B", "ResourceType=1", "TimeToStart=2", "TimeToStop=1"}));
  ASSERT_NO_FATAL_FAILURE(mk(1, {"-c", kTest, "Name=A", "ResourceType=1", "TimeToStart=1", "TimeToStop=1"}));
  ASSERT_TRUE(untilRows(1, [](const std::vector<TestRow>& rows) {
    return nodesIn(rows, "A", kOffline).size() == 3 && nodesIn(rows, "B", kOffline).size() == 3;
  })) << print(rows_);
  const std::string a = aggregateHandle(1, "A");
  const std::string b = aggregateHandle(1, "B");
  ASSERT_FALSE(a.empty()) << last_;
  ASSERT_FALSE(b.empty()) << last_;

  // The group, its two members and A DependsOn B, defined on node 2.
  ASSERT_NO_FATAL_FAILURE(mk(2, {"-c", kGroup, "Name=app"}));
  ASSERT_NO_FATAL_FAILURE(mk(2, {"-c", "Quor.ManagedResource", "ManagedResource=" + b, "MemberOf=app"}));
  ASSERT_NO_FATAL_FAILURE(mk(2, {"-c", "Quor.ManagedResource", "ManagedResource=" + a, "MemberOf=app"}));
  ASSERT_NO_FATAL_FAILURE(mk(2, {"-c", "Quor.ManagedRelationship", "Name=AonB", "Source=" + a,
                                 "Target={" + b + "}", "Relationship=7"}));

  int st = 0;
  ASSERT_TRUE(moxa(
      2,
      {"action", "-c", kGroup, "-s", "Name==\"app\"", "SubmitRequest", "Priority:uint32=0", "Action:uint32=0",
       "Source:text=Operator", "Nodes:uint64[]={}", "UserID:text=root", "Comments:text=online"},
      &st))
      << last_;
  std::cout << "SubmitRequest: " << last_ << std::endl;
  ASSERT_TRUE(exitedZero(st)) << last_;
  EXPECT_NE(last_.find("SubmitRequest [0x"), std::string::npos) << last_;
  EXPECT_NE(last_.find(", 0]"), std::string::npos) << last_;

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

}  // namespace

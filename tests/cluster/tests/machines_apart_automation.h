// The automation of a group of managed test resources on three machines
// apart, driven only with `moxa`: the listings of the test resources and
// of the group, and the bounded waits on them, shared by the automation
// test and the failover benchmark. For programs that define MOXA_PROGRAM,
// MOXAD_PROGRAM, PIMDALD_PROGRAM, MORVANE_PROGRAM and QN_BUILT_DECK_DIR.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "machines_apart_daemons.h"
#include "qn/clock.h"

namespace qn_cluster_test {

inline constexpr char kTest[] = "Quor.Test";
inline constexpr char kGroup[] = "Quor.ResourceGroup";
inline constexpr std::uint32_t kOnline = 1;
inline constexpr std::uint32_t kOffline = 2;
inline constexpr std::uint32_t kFailed = 3;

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
inline std::vector<TestRow> parseRows(const std::string& listing) {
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
    if (!(words >> r.name >> r.nodes)) continue;
    // An aggregate given its nodes lists them with blanks: "{n1, n2, n3}".
    for (std::string more; r.nodes.back() != '}' && words >> more;) r.nodes += " " + more;
    if (!(words >> state)) continue;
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

// Whether the row is an aggregate's: no nodes ("{}"), or more than one.
inline bool isAggregate(const TestRow& r) {
  return r.nodes == "{}" || r.nodes.find(',') != std::string::npos;
}

inline std::string print(const std::vector<TestRow>& rows) {
  std::string s;
  for (const TestRow& r : rows) s += "  " + r.name + " " + r.nodes + " " + std::to_string(r.opState) + "\n";
  return s;
}

// The fixture's base: a domain whose nodes run the recovery daemons, and
// the waits on the test resources and the group as `moxa` lists them.
class MachinesApartAutomationBase : public MachinesApartDaemons {
 protected:
  explicit MachinesApartAutomationBase(std::string cluster, int machines = 3)
      : MachinesApartDaemons(std::move(cluster), machines) {}

  // The machines are network and mount namespaces: only root makes them.
  bool wanted() const override { return ::geteuid() == 0; }
  void SetUp() override {
    if (!wanted()) GTEST_SKIP() << "needs root";
    MachinesApartDaemons::SetUp();
  }

  // A subsystem `name` that moxad runs from `program` on every node, beside
  // the daemon (from beforeMoxads).
  void addSubsystemEverywhere(const std::string& name, const std::string& program) {
    for (int k = 1; k <= m_.count(); ++k)
      std::ofstream(m_.nodes().root(k) + "/var/qn/cfg/subsystems", std::ios::app)
          << name << " auto " << program << "\n";
  }
  // A shell script `name` in the harness's folder `folder` (the same path on
  // every machine), made executable; its path.
  std::string script(const std::string& folder, const std::string& name, const std::string& body) {
    const std::string dir = m_.dir() + "/" + folder;
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
    return path;
  }
  // Machine k's own path of `path` under /run (each machine mounts a
  // folder of its own over /run).
  std::string runPath(int k, const char* path) { return m_.machine(k).dir() + "/run" + (path + 4); }

  // The test resources as node k lists them.
  bool testRows(int k, std::vector<TestRow>* rows) { return rowsOf(k, {kTest}, rows); }

  // The resources of each of `classes` as node k lists them, one class
  // after the other in one list; false when a listing did not answer.
  bool rowsOf(int k, const std::vector<std::string>& classes, std::vector<TestRow>* rows) {
    std::vector<TestRow> all;
    for (const std::string& cls : classes) {
      // A node that is gone makes the listing exit 3 for its rows; the
      // rows of the others still count.
      int st = 0;
      if (!moxa(k, {"rsrc", "ls", "-c", cls, "Name", "NodeIDs", "OpState", "ResourceHandle"}, &st))
        return false;
      const std::size_t header = last_.find("Name ");
      if (header == std::string::npos) return false;
      const std::vector<TestRow> some = parseRows(last_.substr(header));
      all.insert(all.end(), some.begin(), some.end());
    }
    *rows = std::move(all);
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
      if (r.name == name && !isAggregate(r) && r.opState == state) nodes.push_back(r.nodes);
    return nodes;
  }

  // Until the test resources as node k lists them satisfy `want`; the last
  // rows stay in rows_.
  bool untilRows(int k, const std::function<bool(const std::vector<TestRow>&)>& want,
                 std::chrono::milliseconds bound = kBound) {
    return untilRowsOf(k, {kTest}, want, bound);
  }
  // The same for the resources of `classes` (rowsOf).
  bool untilRowsOf(int k, const std::vector<std::string>& classes,
                   const std::function<bool(const std::vector<TestRow>&)>& want,
                   std::chrono::milliseconds bound = kBound) {
    const auto deadline = qn::clock().now() + bound;
    while (qn::clock().now() < deadline) {
      std::vector<TestRow> rows;
      if (rowsOf(k, classes, &rows)) {
        rows_ = rows;
        if (want(rows)) return true;
      }
      qn::clock().sleepFor(poll_);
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
      qn::clock().sleepFor(poll_);
    }
    return false;
  }

  // Floating test resources B and A (`bStart` and `aStart` seconds to
  // start, `bStop` and `aStop` to stop), defined on node 1, each with its
  // constituent on every node offline; their aggregates' handles in *b and
  // *a.
  void makeTestPair(int bStart, int aStart, std::string* a, std::string* b, int bStop = 1, int aStop = 1) {
    struct Times {
      const char* name;
      int start;
      int stop;
    };
    for (const Times& t : {Times{"B", bStart, bStop}, Times{"A", aStart, aStop}})
      ASSERT_NO_FATAL_FAILURE(
          mk(1, {"-c", kTest, std::string("Name=") + t.name, "ResourceType=1",
                 "TimeToStart=" + std::to_string(t.start), "TimeToStop=" + std::to_string(t.stop)}));
    ASSERT_TRUE(untilRows(1, [](const std::vector<TestRow>& rows) {
      return nodesIn(rows, "A", kOffline).size() == 3 && nodesIn(rows, "B", kOffline).size() == 3;
    })) << print(rows_);
    *a = aggregateHandle(1, "A");
    *b = aggregateHandle(1, "B");
    ASSERT_FALSE(a->empty()) << last_;
    ASSERT_FALSE(b->empty()) << last_;
  }

  // The group "app" defined on node k with the aggregates `a` and `b` (their
  // handles) as its members, and "AonB": A DependsOn B.
  void defineGroup(int k, const std::string& a, const std::string& b) {
    ASSERT_NO_FATAL_FAILURE(mk(k, {"-c", kGroup, "Name=app"}));
    ASSERT_NO_FATAL_FAILURE(mk(k, {"-c", "Quor.ManagedResource", "ManagedResource=" + b, "MemberOf=app"}));
    ASSERT_NO_FATAL_FAILURE(mk(k, {"-c", "Quor.ManagedResource", "ManagedResource=" + a, "MemberOf=app"}));
    ASSERT_NO_FATAL_FAILURE(mk(k, {"-c", "Quor.ManagedRelationship", "Name=AonB", "Source=" + a,
                                   "Target={" + b + "}", "Relationship=7"}));
  }

  // moxa's arguments for the group "app"'s SubmitRequest of `action` (0
  // online, 1 offline, 4 lock, 5 unlock) from `source`; an empty `comment`
  // names the action ("online" or "offline").
  static std::vector<std::string> submitArgs(std::uint32_t action, const std::string& source = "Operator",
                                             const std::string& comment = "") {
    return {"action",
            "-c",
            kGroup,
            "-s",
            "Name==\"app\"",
            "SubmitRequest",
            "Priority:uint32=0",
            "Action:uint32=" + std::to_string(action),
            "Source:text=" + source,
            "Nodes:uint64[]={}",
            "UserID:text=root",
            "Comments:text=" + (comment.empty() ? std::string(action == 0 ? "online" : "offline") : comment)};
  }
  // That request asked on node k; `*status` gets moxa's exit status and
  // last_ its output (the request's token and return code).
  bool submitRequest(int k, std::uint32_t action, int* status, const std::string& source = "Operator",
                     const std::string& comment = "") {
    return moxa(k, submitArgs(action, source, comment), status);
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
      qn::clock().sleepFor(poll_);
    }
    std::cout << "moxa rsrc mk on node " << k << ": " << last_ << std::endl;
  }

  // Until B and then A are online together on one node other than `away`
  // (0: any), as node k lists them; `*node` gets that node's number. A
  // listing that shows A online where B is not fails the wait's check.
  void untilGroupRunsOn(int k, int away, int* node) { untilPairRunsOn(k, {kTest}, "A", "B", away, node); }

  // The daemons started, the pair A on B made (start times in seconds),
  // "app" defined on node 2 with them and brought online through node 2;
  // `*host` gets the node it runs on.
  void startAppOnline(int bStart, int aStart, std::string* a, std::string* b, int* host) {
    ASSERT_NO_FATAL_FAILURE(startDaemons());
    ASSERT_NO_FATAL_FAILURE(makeTestPair(bStart, aStart, a, b));
    ASSERT_NO_FATAL_FAILURE(defineGroup(2, *a, *b));
    int st = 0;
    ASSERT_TRUE(submitRequest(2, 0, &st)) << last_;
    ASSERT_TRUE(exitedZero(st)) << last_;
    ASSERT_NO_FATAL_FAILURE(untilGroupRunsOn(1, 0, host));
  }

  // The same for resource `a` that depends on `b`, both listed among the
  // resources of `classes` (rowsOf).
  void untilPairRunsOn(int k, const std::vector<std::string>& classes, const std::string& a,
                       const std::string& b, int away, int* node) {
    bool aAlone = false;
    std::string on;
    const bool ran = untilRowsOf(k, classes, [&](const std::vector<TestRow>& rows) {
      std::vector<std::string> aOn = nodesIn(rows, a, kOnline), bOn = nodesIn(rows, b, kOnline);
      const std::string awayNode = "{n" + std::to_string(away) + "}";
      std::erase(aOn, awayNode);
      std::erase(bOn, awayNode);
      for (const std::string& n : aOn)
        if (std::find(bOn.begin(), bOn.end(), n) == bOn.end()) aAlone = true;
      if (aOn.size() == 1 && bOn == aOn) on = aOn[0];
      return !on.empty();
    });
    ASSERT_TRUE(ran) << print(rows_) << diagnosis(k);
    EXPECT_FALSE(aAlone) << a << " came online where " << b << " was not online";
    *node = std::atoi(on.c_str() + 2);
  }

  static double secondsSince(qn::MonoTime t0) {
    return std::chrono::duration<double>(qn::clock().now() - t0).count();
  }

  // What the master's engine and object lists say, for a failure's message:
  // the lists as node k (a live node) answers them, the diagnosis and dump
  // of the master it names (itself when it names none).
  std::string diagnosis(int k = 1) {
    std::string text;
    int st = 0;
    int master = k;
    const std::string name = "Master Node Name     : n";
    if (moxa(k, {"ctl", "status", "Quor.Morvane"}, &st) && exitedZero(st)) {
      const std::size_t at = last_.find(name);
      const long m = at != std::string::npos ? std::strtol(last_.c_str() + at + name.size(), nullptr, 10) : 0;
      if (m >= 1 && m <= m_.count()) master = static_cast<int>(m);
    }
    for (const char* cls : {kGroup, "Quor.ManagedResource", "Quor.ManagedRelationship"}) {
      moxa(k, {"rsrc", "ls", "-c", cls, "ConfigValidity"}, &st);
      text += std::string("moxa rsrc ls -c ") + cls + " ConfigValidity on node " + std::to_string(k) + ":\n" +
              last_ + "\n";
    }
    for (const char* what : {"diag", "dump"}) {
      moxa(master, {"ctl", what, "Quor.Morvane", m_.dir() + "/automation-" + what}, &st);
      text += std::string("moxa ctl ") + what + " Quor.Morvane on node " + std::to_string(master) +
              " (the master):\n" + last_ + "\n";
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
  // Between two listings of a wait.
  std::chrono::milliseconds poll_ = 250ms;
};

}  // namespace qn_cluster_test

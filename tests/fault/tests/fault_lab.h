// The fault lab: a domain of real processes on three (or five) machines
// apart (corosync, moxad, the recovery daemon, the test and the global
// resource managers on each), driven through a seeded random schedule of
// faults (qn_fault::makeSchedule). After every step the lab waits, bounded,
// until the domain is at rest by its own state (every member joined under
// one master and in its configuration, the groups where their requests put
// them, the registries alike) and then checks the invariants; a failure
// names the seed, the step and what differs. On the way it measures, per
// step kind, the time from the fault to the domain at rest.
//
// The domain: group "app" with floating test resources A and B (A depends
// on B), group "solo" with floating test resource C, anti-collocated with A;
// both brought online by operator requests; equivalency "flteq" of the peer
// nodes (by a selection), which no group uses, for the steps that change its
// members. The schedule's define steps add groups "fltgrp<step>z" each with a
// fixed test resource "fltres<step>z"; its in-flight steps groups
// "fltfly<step>z".
//
// For programs that define QN_FAULT_BUILT_MOXA, _MOXAD, _PIMDALD, _MORVANE,
// _TESSALYD (fault_programs.h) and QN_BUILT_DECK_DIR.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fault_programs.h"
#include "machines_apart_automation.h"
#include "qn/clock.h"
#include "qn_fault/CrashScan.h"
#include "qn_fault/FaultSchedule.h"
#include "qn_fault/FaultTimes.h"

namespace qn_fault_test {

using namespace std::chrono_literals;
using namespace qn_cluster_test;
using qn_fault::Step;
using qn_fault::StepKind;

// The longest the domain may take to come to rest after a fault.
inline constexpr auto kRestBound = 180s;
// SubmitRequest actions.
inline constexpr std::uint32_t kActOnline = 0, kActOffline = 1, kActMove = 2, kActLock = 4, kActUnlock = 5,
                               kActCancelMove = 6;
// Relationship types the relationship between C and A takes.
inline constexpr std::uint32_t kAntiCollocated = 2, kAntiAffinity = 4;
inline constexpr char kEquivalency[] = "Quor.Equivalency";
inline constexpr char kAllNodes[] = "Name like 'n%'";

inline long envNumber(const char* name, long fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  return end != v && *end == '\0' ? n : fallback;
}

inline int machinesWanted(int fallback) {
  const long n = envNumber("QN_FAULT_MACHINES", fallback);
  return n == 5 ? 5 : 3;
}

class FaultLab : public MachinesApartAutomationBase {
 protected:
  explicit FaultLab(int machines) : MachinesApartAutomationBase("qnfault", machines) {}

  void beforeMoxads() override {
    MachinesApartAutomationBase::beforeMoxads();
    addSubsystemEverywhere("Quor.Tessaly", TESSALYD_PROGRAM);
  }

  // ---- the lab's model of what the domain should be ----
  int n() const { return m_.count(); }
  std::vector<bool> moxadUp_, corosyncUp_;
  std::vector<std::vector<int>> sides_;  // empty: one side
  bool appOnline_ = true;                // the operator's last request on "app" that was taken
  bool appLocked_ = false;
  // Groups the schedule defined: name -> its member's test resource.
  std::map<std::string, std::string> defined_;
  // Definitions and removals answered as done, and definitions answered as
  // failed (on no member).
  std::set<std::string> removed_, refused_;
  // The schedule's test resources: the group each is a member of ("" for
  // none) and the node it is fixed on.
  std::map<std::string, std::string> memberOf_;
  std::map<std::string, int> fixedOn_;
  // Descriptions the changes gave ("" for app's until one is given), and
  // texts that a change replaced or that a refused change asked for: on no
  // member.
  std::string appDescription_;
  std::map<std::string, std::string> descriptionOf_;
  std::set<std::string> replaced_;
  // The relationship between C and A ("CoffA"): its type as the last change
  // that was taken left it.
  std::uint32_t coffA_ = kAntiCollocated;
  // The equivalency's selection and how many nodes it selects.
  std::string eqSelect_ = kAllNodes;
  int eqMembers_ = 0;
  bool noteEquivalency_ = true;  // its members listed once at the next rest
  // A definition or a change whose answer the master's death left open (or
  // answered as failed, `refused`): on every member or on none.
  struct Doubt {
    std::string text;      // the new group's name, or the new description
    std::string previous;  // a change: the description it replaces
    bool definition = true;
    bool refused = false;  // answered as failed: on none
  };
  std::vector<Doubt> doubts_;
  // The node "app" was moved away from by the step that runs (0: none).
  int movedFrom_ = 0;
  std::set<long> killedPids_;
  std::set<std::string> reported_;  // crash lines already reported
  qn_fault::FaultTimes times_;
  std::uint64_t seed_ = 0;
  int stepNo_ = 0;
  std::string stepText_;
  int violations_ = 0;
  bool concurrent_ = false;  // a step beside another (two at once)
  // The node whose constituent of A the last force-failed step failed, and
  // whether it is failed still (its repair not yet made).
  int aFailedHost_ = 0;
  bool aFailed_ = false;

  std::string where() const {
    return "seed " + std::to_string(seed_) + " step " + std::to_string(stepNo_) + " (" + stepText_ + ")";
  }
  void violation(const std::string& what) {
    ++violations_;
    ADD_FAILURE() << where() << ": " << what;
    std::cout << "VIOLATION " << where() << ": " << what << std::endl;
    keepEvidence();
  }
  // The first violation's evidence, kept past the harness's folder when
  // QN_FAULT_KEEP names a folder: every node's logs, and the diagnosis and
  // object dump of each node's daemon.
  void keepEvidence() {
    const char* keep = std::getenv("QN_FAULT_KEEP");
    if (keep == nullptr || *keep == '\0' || violations_ != 1) return;
    const std::string dir =
        std::string(keep) + "/seed-" + std::to_string(seed_) + "-step-" + std::to_string(stepNo_);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    for (int k = 1; k <= n(); ++k) {
      const std::string node = dir + "/n" + std::to_string(k);
      std::filesystem::create_directories(node, ec);
      std::filesystem::copy(m_.nodes().root(k) + "/var/qn/log", node + "/log",
                            std::filesystem::copy_options::recursive, ec);
      std::filesystem::copy(m_.nodes().root(k) + "/moxad.err", node + "/moxad.err", ec);
      std::filesystem::copy(m_.nodes().root(k) + "/var/qn/registry", node + "/registry",
                            std::filesystem::copy_options::recursive, ec);
      // The daemons' traces, for what the logs do not say.
      std::filesystem::copy(m_.nodes().root(k) + "/var/qn/apartr", node + "/traces",
                            std::filesystem::copy_options::recursive, ec);
      if (!moxadUp_[static_cast<std::size_t>(k)]) continue;
      std::ofstream(node + "/diagnosis.txt") << diagnosisOf(k);
      std::ofstream(node + "/objects.txt") << objectDump(k);
      int st = 0;
      moxa(k, {"ctl", "status", "Quor.Morvane"}, &st);
      std::ofstream(node + "/status.txt") << last_;
    }
    std::cout << "evidence kept in " << dir << std::endl;
  }

  // The machines of each side (one side of all when not split).
  std::vector<std::vector<int>> sides() const {
    if (!sides_.empty()) return sides_;
    std::vector<int> all;
    for (int k = 1; k <= n(); ++k) all.push_back(k);
    return {all};
  }
  int votesOf(const std::vector<int>& side) const {
    int v = 0;
    for (int k : side) v += corosyncUp_[static_cast<std::size_t>(k)] ? 1 : 0;
    return v;
  }
  // The side with quorum (empty when none).
  std::vector<int> quorateSide() const {
    for (const auto& side : sides())
      if (votesOf(side) * 2 > n()) return side;
    return {};
  }
  // The nodes that should be members of the quorate side's peer group.
  std::vector<int> members() const {
    std::vector<int> m;
    for (int k : quorateSide())
      if (corosyncUp_[static_cast<std::size_t>(k)] && moxadUp_[static_cast<std::size_t>(k)]) m.push_back(k);
    return m;
  }
  static bool in(const std::vector<int>& v, int k) { return std::find(v.begin(), v.end(), k) != v.end(); }
  static std::string nodeName(int k) { return "{n" + std::to_string(k) + "}"; }

  // ---- what the domain says ----
  struct Status {
    bool answered = false;
    int joined = -1;
    bool inConfig = false;
    int master = 0;
  };
  Status statusOf(int k) {
    Status s;
    int st = 0;
    if (!moxa(k, {"ctl", "status", "Quor.Morvane"}, &st) || !exitedZero(st)) return s;
    s.answered = true;
    const std::string joined = "Joined Member Count  : ";
    std::size_t at = last_.find(joined);
    if (at != std::string::npos) s.joined = std::atoi(last_.c_str() + at + joined.size());
    s.inConfig = last_.find("In Config State      : TRUE") != std::string::npos;
    const std::string name = "Master Node Name     : n";
    at = last_.find(name);
    if (at != std::string::npos) s.master = std::atoi(last_.c_str() + at + name.size());
    return s;
  }
  long subsystemPid(int k, const std::string& subsystem) {
    int st = 0;
    if (!moxa(k, {"ctl", "status", subsystem, "--json"}, &st) || !exitedZero(st)) return -1;
    return jsonNumber(last_, "pid");
  }
  std::string diagnosisOf(int k) {
    const std::string path = m_.nodes().root(k) + "/var/qn/fault-lab-diagnosis.txt";
    std::filesystem::remove(path);
    int st = 0;
    if (!moxa(k, {"ctl", "diag", "Quor.Morvane", path}, &st) || !exitedZero(st)) return "";
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  static std::string section(const std::string& diag, const std::string& name) {
    const std::size_t at = diag.find("Diagnostic: " + name);
    if (at == std::string::npos) return "";
    const std::size_t next = diag.find("Diagnostic: ", at + 1);
    return diag.substr(at, next == std::string::npos ? std::string::npos : next - at);
  }
  // Whether the group's requests in a diagnosis hold the operator's
  // request for `state` ("Online", "Offline").
  static bool holdsRequest(const std::string& diag, const std::string& group, const std::string& state) {
    const std::string s = section(diag, group + "/ResGroup/");
    const std::string request = "Type: desiredStatus\n   Source: Operator\n   Action: ";
    for (std::size_t at = s.find(request); at != std::string::npos; at = s.find(request, at + 1)) {
      const std::size_t line = at + request.size();
      const std::string action = s.substr(line, s.find('\n', line) - line);
      if (action.find("(" + state + ")") != std::string::npos) return true;
    }
    return false;
  }
  // The constituents of `name` on the nodes of `on` in `state`.
  static std::vector<int> onNodes(const std::vector<TestRow>& rows, const std::string& name,
                                  std::uint32_t state, const std::vector<int>& on) {
    std::vector<int> at;
    for (const TestRow& r : rows)
      if (r.name == name && !isAggregate(r) && r.opState == state)
        for (int k : on)
          if (r.nodes == nodeName(k)) at.push_back(k);
    std::sort(at.begin(), at.end());
    return at;
  }
  static std::string list(const std::vector<int>& v) {
    std::string t;
    for (int k : v) t += (t.empty() ? "n" : ",n") + std::to_string(k);
    return t.empty() ? "none" : t;
  }

  // Why the domain is not at rest as the model has it ("" when it is);
  // `*master` gets the quorate side's master.
  std::string unrest(int* master) {
    *master = 0;
    // Quorum as corosync sees it on every machine whose corosync runs.
    for (const auto& side : sides()) {
      const bool quorate = votesOf(side) * 2 > n();
      for (int k : side) {
        if (!corosyncUp_[static_cast<std::size_t>(k)]) continue;
        const qn_cluster::QuorumView v = m_.quorum(k);
        const bool ok = quorate ? qn_cluster::quorateWith(v, static_cast<std::uint32_t>(votesOf(side)))
                                : v.answered && !v.quorate;
        if (!ok)
          return "machine " + std::to_string(k) + " quorate " + (v.quorate ? "yes" : "no") + " with " +
                 std::to_string(v.totalVotes) + " votes, want " + (quorate ? "yes" : "no");
      }
    }
    const std::vector<int> mem = members();
    if (mem.empty()) return "";
    // Every subsystem of a member runs, none of them a process the step
    // killed (moxad has started it again).
    for (int k : mem)
      for (const char* sub : {"Quor.Morvane", "Quor.Pimdal", "Quor.Tessaly"}) {
        const long pid = subsystemPid(k, sub);
        if (pid <= 0 || killedPids_.count(pid) != 0)
          return std::string(sub) + " on n" + std::to_string(k) + " does not run again yet (pid " +
                 std::to_string(pid) + ")";
      }
    // One peer group of all members, one master among them, each in its
    // configuration.
    for (int k : mem) {
      const Status s = statusOf(k);
      if (!s.answered) return "n" + std::to_string(k) + "'s daemon does not answer: " + last_;
      if (s.joined != static_cast<int>(mem.size()))
        return "n" + std::to_string(k) + " has " + std::to_string(s.joined) + " joined members, want " +
               std::to_string(mem.size());
      if (!s.inConfig) return "n" + std::to_string(k) + " is not in its configuration";
      if (!in(mem, s.master)) return "n" + std::to_string(k) + " names master n" + std::to_string(s.master);
      if (*master == 0) *master = s.master;
      if (s.master != *master)
        return "n" + std::to_string(k) + " names master n" + std::to_string(s.master) + ", n" +
               std::to_string(mem.front()) + " names n" + std::to_string(*master);
    }
    // The groups where their requests put them, as the master lists them.
    std::vector<TestRow> rows;
    if (!rowsOf(*master, {kTest}, &rows)) return "the master's listing did not answer: " + last_;
    rows_ = rows;
    for (const TestRow& r : rows)
      if (!isAggregate(r) && (r.name == "A" || r.name == "B" || r.name == "C"))
        for (int k : mem)
          if (r.nodes == nodeName(k) && r.opState != kOnline && r.opState != kOffline && r.opState != kFailed)
            return r.name + " on n" + std::to_string(k) + " in state " + std::to_string(r.opState);
    // A forced failed stays failed until its repair, and is not failed after.
    if (aFailedHost_ != 0 && in(mem, aFailedHost_) &&
        onNodes(rows, "A", kFailed, {aFailedHost_}).empty() == aFailed_)
      return std::string("A on n") + std::to_string(aFailedHost_) + (aFailed_ ? " not" : " still") +
             " failed";
    const auto a = onNodes(rows, "A", kOnline, mem), b = onNodes(rows, "B", kOnline, mem),
               c = onNodes(rows, "C", kOnline, mem);
    // Safety first: these hold whatever the requests say.
    if (a.size() > 1) return "SAFETY: A online on " + list(a);
    if (b.size() > 1) return "SAFETY: B online on " + list(b);
    if (c.size() > 1) return "SAFETY: C online on " + list(c);
    for (int k : a)
      if (!in(b, k)) return "SAFETY: A online on n" + std::to_string(k) + " where B is not";
    if (coffA_ == kAntiCollocated)
      for (int k : c)
        if (in(a, k)) return "SAFETY: C and A (anti-collocated) both online on n" + std::to_string(k);
    if (!appLocked_) {
      if (appOnline_ && (a.size() != 1 || b != a))
        return "app desired online: A on " + list(a) + ", B on " + list(b);
      // Moved away: on another node, when a third member leaves one free of C.
      if (appOnline_ && movedFrom_ != 0 && mem.size() >= 3 && in(a, movedFrom_))
        return "app moved away from n" + std::to_string(movedFrom_) + " still runs there";
      if (!appOnline_ && (!a.empty() || !b.empty()))
        return "app desired offline: A on " + list(a) + ", B on " + list(b);
    }
    if (mem.size() >= 2 && c.size() != 1) return "solo desired online: C on " + list(c);
    // The registries of all members alike.
    std::string first;
    for (int k : mem) {
      std::string tables, why;
      if (!qn_cluster::registryTables(m_.nodes().root(k), cluster_, &tables, &why))
        return "n" + std::to_string(k) + "'s registry: " + why;
      if (k == mem.front())
        first = tables;
      else if (tables != first)
        return "registries of n" + std::to_string(mem.front()) + " and n" + std::to_string(k) +
               " differ:" + firstDifference(first, tables);
      for (const auto& [group, res] : defined_)
        if (tables.find(qn_cluster::registryText(group)) == std::string::npos)
          return "defined " + group + " missing on n" + std::to_string(k);
      for (const std::string& gone : removed_)
        if (tables.find(qn_cluster::registryText(gone)) != std::string::npos)
          return "undefined " + gone + " still on n" + std::to_string(k);
      for (const std::string& no : refused_)
        if (tables.find(qn_cluster::registryText(no)) != std::string::npos)
          return "refused " + no + " on n" + std::to_string(k);
      if (const std::string why = changesDiffer(tables); !why.empty())
        return why + " on n" + std::to_string(k);
    }
    if (const std::string why = doubtsUnsettled(mem); !why.empty()) return why;
    // The equivalency's members as its selection has them: noted, not yet
    // an invariant (after a change of its selection the master's listing
    // has shown none; see docs/fault-lab.md).
    if (noteEquivalency_) {
      noteEquivalency_ = false;
      int st = 0;
      moxa(*master, {"rsrc", "ls", "-c", kEquivalency, "Name", "ValidSelectResources"}, &st);
      const std::optional<std::string> v = listedValue(last_, "flteq");
      const int count =
          !v || v->empty() || *v == "{}" ? 0 : static_cast<int>(std::count(v->begin(), v->end(), ',')) + 1;
      if (count != eqMembers_)
        std::cout << "  NOTE flteq (" << eqSelect_ << ") lists " << count << " members, want " << eqMembers_
                  << ": " << last_ << std::endl;
    }
    // The master's engine holds every stored request.
    const std::string diag = diagnosisOf(*master);
    if (!holdsRequest(diag, "solo", "Online"))
      return "the master's engine lacks solo's online request:\n" + section(diag, "solo/ResGroup/");
    if (!holdsRequest(diag, "app", appOnline_ ? "Online" : "Offline"))
      return std::string("the master's engine lacks app's ") + (appOnline_ ? "online" : "offline") +
             " request:\n" + section(diag, "app/ResGroup/");
    // And the lock while one is stored, none after its cancel.
    const bool locked = section(diag, "app/ResGroup/").find("Resource is locked down") != std::string::npos;
    if (locked != appLocked_)
      return std::string("the master's engine ") +
             (appLocked_ ? "lacks app's lock" : "still holds app locked") + ":\n" +
             section(diag, "app/ResGroup/");
    settleDoubts(mem);
    return "";
  }

  // The rows (their cells) of the table whose columns include `columns`,
  // and in `*at` the place of `column` among them (-1 when no table has
  // them). The names of the columns are cells too (registryTables's text).
  static std::vector<std::vector<std::string>> rowsWith(const std::string& tables,
                                                        const std::vector<std::string>& columns,
                                                        const std::string& column, int* at) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(tables);
    std::string line;
    bool inside = false;
    *at = -1;
    while (std::getline(in, line)) {
      if (line.rfind("table ", 0) == 0) {
        inside = false;
        const std::size_t c = line.find(" columns ");
        if (c == std::string::npos || *at >= 0) continue;
        std::istringstream names(line.substr(c + 9));
        std::vector<std::string> have;
        for (std::string w; names >> w;) have.push_back(w);
        bool all = true;
        for (const std::string& want : columns)
          all = all && std::find(have.begin(), have.end(), qn_cluster::registryText(want)) != have.end();
        const auto where = std::find(have.begin(), have.end(), qn_cluster::registryText(column));
        if (all && where != have.end()) {
          inside = true;
          *at = static_cast<int>(where - have.begin());
        }
        continue;
      }
      if (!inside || line.rfind(" row ", 0) != 0) continue;
      std::istringstream cells(line.substr(5));
      std::vector<std::string> row;
      for (std::string w; cells >> w;) row.push_back(w);
      if (static_cast<std::size_t>(*at) < row.size()) rows.push_back(std::move(row));
    }
    return rows;
  }
  // The cell of `column` in the row of that table that holds the cell
  // `key`, "" when none.
  static std::string cellOf(const std::string& tables, const std::vector<std::string>& columns,
                            const std::string& key, const std::string& column) {
    int at = -1;
    for (const auto& row : rowsWith(tables, columns, column, &at))
      if (std::find(row.begin(), row.end(), key) != row.end()) return row[static_cast<std::size_t>(at)];
    return "";
  }
  // The tables whose columns name `column`, for a failure's message.
  static std::string blockWith(const std::string& tables, const std::string& column) {
    std::istringstream in(tables);
    std::string line, out;
    bool inside = false;
    while (std::getline(in, line)) {
      if (line.rfind("table ", 0) == 0)
        inside = line.find(" " + qn_cluster::registryText(column)) != std::string::npos;
      if (inside) out += line.substr(0, 300) + "\n";
    }
    return out;
  }
  // How many rows of the managed resources' table name `group` as theirs.
  static int membersIn(const std::string& tables, const std::string& group) {
    int at = -1, count = 0;
    const std::string want = qn_cluster::registryText(group);
    for (const auto& row : rowsWith(tables, {"ManagedResource"}, "MemberOf", &at))
      count += row[static_cast<std::size_t>(at)] == want ? 1 : 0;
    return count;
  }

  // Where a member's registry differs from what the changes taken left
  // ("" when nowhere): the member lists, the descriptions, the
  // relationship's type and the equivalency's selection.
  std::string changesDiffer(const std::string& tables) const {
    for (const auto& [group, res] : defined_) {
      if (group.rfind("fltgrp", 0) != 0) continue;
      int want = 0;
      for (const auto& [r, g] : memberOf_) want += g == group ? 1 : 0;
      const int have = membersIn(tables, group);
      if (have != want)
        return group + " has " + std::to_string(have) + " members, want " + std::to_string(want);
    }
    for (const auto& [group, text] : descriptionOf_)
      if (tables.find(qn_cluster::registryText(text)) == std::string::npos)
        return group + "'s description " + text + " missing";
    // A change of it left open may have replaced it (on every member or on
    // none, which doubtsUnsettled looks at).
    bool replacing = false;
    for (const Doubt& d : doubts_)
      replacing =
          replacing || (!d.definition && tables.find(qn_cluster::registryText(d.text)) != std::string::npos);
    if (!appDescription_.empty() && !replacing &&
        tables.find(qn_cluster::registryText(appDescription_)) == std::string::npos)
      return "app's description " + appDescription_ + " missing";
    for (const std::string& text : replaced_)
      if (tables.find(qn_cluster::registryText(text)) != std::string::npos)
        return "a replaced or refused value " + text + " still";
    const std::string type = cellOf(tables, {"Relationship", "Source", "Target"},
                                    qn_cluster::registryText("CoffA"), "Relationship");
    if (type != "i" + std::to_string(coffA_))
      return "CoffA's type is " + type + ", want " + std::to_string(coffA_) + "\n" +
             blockWith(tables, "Relationship");
    const std::string select =
        cellOf(tables, {"MemberClass", "SelectString"}, qn_cluster::registryText("flteq"), "SelectString");
    if (select != qn_cluster::registryText(eqSelect_))
      return "flteq's selection is not " + eqSelect_ + "\n" + blockWith(tables, "SelectString");
    return "";
  }

  // A change whose answer was left open is on every member or on none (one
  // answered as failed on none).
  std::string doubtsUnsettled(const std::vector<int>& mem) {
    for (const Doubt& d : doubts_) {
      const int on = holders(mem, d.text);
      if (on < 0) return "a registry could not be read";
      if (on != 0 && (d.refused || on != static_cast<int>(mem.size())))
        return std::string(d.definition ? "the definition of " : "the change to ") + d.text +
               (d.refused ? " answered as failed" : " left open by the master's death") + " is on " +
               std::to_string(on) + " of " + std::to_string(mem.size()) + " members";
    }
    return "";
  }
  // How many of `mem` hold the text cell `text` (-1: a registry unread).
  int holders(const std::vector<int>& mem, const std::string& text) {
    int on = 0;
    for (int k : mem) {
      std::string tables, why;
      if (!qn_cluster::registryTables(m_.nodes().root(k), cluster_, &tables, &why)) return -1;
      on += tables.find(qn_cluster::registryText(text)) != std::string::npos ? 1 : 0;
    }
    return on;
  }
  // At rest the open ones are decided: what every member holds is kept, what
  // none holds must never come.
  void settleDoubts(const std::vector<int>& mem) {
    for (const Doubt& d : doubts_) {
      const bool everywhere = holders(mem, d.text) == static_cast<int>(mem.size());
      std::cout << "  " << d.text << " is on " << (everywhere ? "every member" : "none") << std::endl;
      if (d.definition) {
        if (everywhere)
          defined_[d.text] = "";
        else
          refused_.insert(d.text);
      } else if (everywhere) {
        if (!d.previous.empty()) replaced_.insert(d.previous);
        appDescription_ = d.text;
      } else {
        replaced_.insert(d.text);
      }
    }
    doubts_.clear();
  }

  // Waits until the domain is at rest; the time since `t0` is recorded
  // under `kind`. A domain not at rest within the bound is a violation.
  bool untilAtRest(const std::string& kind, qn::MonoTime t0) {
    const auto deadline = t0 + kRestBound;
    std::string why;
    int master = 0;
    for (;;) {
      why = unrest(&master);
      if (why.empty()) break;
      if (qn::clock().now() >= deadline) {
        // What the master's engine holds of the test resources beside what
        // their managers list.
        std::string engine;
        if (master != 0) {
          const std::string diag = diagnosisOf(master);
          for (const char* r : {"A/", "B/", "C/"}) engine += section(diag, r).substr(0, 1500) + "\n";
        }
        violation("not at rest within " + std::to_string(kRestBound.count()) + " s: " + why + "\n" +
                  print(rows_) + "the master's engine:\n" + engine);
        return false;
      }
      qn::clock().sleepFor(poll_);
    }
    const double s = secondsSince(t0);
    times_.add(kind, s);
    // Runs of several seeds gather their times in one file (make fault-lab).
    if (const char* file = std::getenv("QN_FAULT_TIMES"); file != nullptr && *file != '\0')
      std::ofstream(file, std::ios::app) << kind << "\t" << s << "\n";
    std::cout << "  at rest after " << s << " s (" << kind << "), master n" << master << std::endl;
    return crashCheck();
  }

  // No daemon ended but those the steps ended: moxad's logs, sanitizer
  // reports in every node's logs, core files in the harness's folder.
  bool crashCheck() {
    std::vector<std::string> found;
    auto read = [](const std::string& path) {
      std::ifstream in(path, std::ios::binary);
      return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    std::error_code ec;
    for (int k = 1; k <= n(); ++k) {
      const std::string root = m_.nodes().root(k);
      for (const std::string& l :
           qn_fault::unexpectedEnds(read(root + "/var/qn/log/moxad/moxad.log"), killedPids_))
        found.push_back("n" + std::to_string(k) + " moxad.log: " + l);
      std::vector<std::string> files = {root + "/moxad.err"};
      for (auto it = std::filesystem::recursive_directory_iterator(root + "/var/qn/log", ec);
           !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file(ec)) files.push_back(it->path().string());
      for (const std::string& f : files)
        for (const std::string& l : qn_fault::sanitizerReports(read(f)))
          found.push_back("n" + std::to_string(k) + " " + f + ": " + l);
    }
    for (auto it = std::filesystem::recursive_directory_iterator(m_.dir(), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (it->is_regular_file(ec) && (name == "core" || name.rfind("core.", 0) == 0))
        found.push_back("core file " + it->path().string());
    }
    bool clean = true;
    for (const std::string& f : found) {
      if (!reported_.insert(f).second) continue;
      violation("a crash no step caused: " + f);
      clean = false;
    }
    return clean;
  }

  // ---- the steps ----
  // A node that serves now: `want` if it is a member, else the first member.
  int memberOr(int want) {
    const std::vector<int> mem = members();
    if (mem.empty()) return want;
    return in(mem, want) ? want : mem.front();
  }
  int currentMaster() {
    const std::vector<int> mem = members();
    for (int k : mem) {
      const Status s = statusOf(k);
      if (s.master != 0) return s.master;
    }
    return mem.empty() ? 1 : mem.front();
  }
  void killPid(long pid, const std::string& what) {
    if (pid <= 0) {
      std::cout << "  " << what << ": no process to kill" << std::endl;
      return;
    }
    killedPids_.insert(pid);
    std::cout << "  kill -9 " << what << " (pid " << pid << ")" << std::endl;
    ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
  void startDaemonOn(int k) {
    until(k, {"ctl", "start", "Quor.Morvane"}, [](const std::string&) { return true; });
  }
  // Moxad on node k started again, and its recovery daemon.
  void bringNodeBack(int k) {
    std::string error;
    if (!m_.nodes().startMoxad(k, MOXAD_PROGRAM, &error))
      violation("moxad on n" + std::to_string(k) + ": " + error);
    moxadUp_[static_cast<std::size_t>(k)] = true;
    startDaemonOn(k);
  }

  // A repair that a step leaves for after the domain's rest, and the name
  // its time is recorded under.
  struct Repair {
    std::string kind;
    std::function<void()> run;
  };

  // Carries out the fault of `step`; a fault that lasts puts its repair in
  // `*repairs`.
  void inject(const Step& step, std::vector<Repair>* repairs) {
    const std::string kind = qn_fault::kindName(step.kind);
    switch (step.kind) {
      case StepKind::KillMasterDaemon: {
        const int m = currentMaster();
        killPid(subsystemPid(m, "Quor.Morvane"), "the master's recovery daemon on n" + std::to_string(m));
        break;
      }
      case StepKind::KillMemberDaemon: {
        const int m = currentMaster();
        std::vector<int> others;
        for (int k : members())
          if (k != m) others.push_back(k);
        if (others.empty()) break;
        const int k = others[static_cast<std::size_t>(step.node) % others.size()];
        killPid(subsystemPid(k, "Quor.Morvane"), "the recovery daemon on n" + std::to_string(k));
        break;
      }
      case StepKind::KillManager:
      case StepKind::KillGlobalManager: {
        const int k = memberOr(step.node);
        const std::string sub = step.kind == StepKind::KillManager ? "Quor.Pimdal" : "Quor.Tessaly";
        killPid(subsystemPid(k, sub), sub + " on n" + std::to_string(k));
        break;
      }
      case StepKind::KillMoxad: {
        const int k = step.node;
        std::vector<long> children;
        for (const char* sub : {"Quor.Morvane", "Quor.Pimdal", "Quor.Tessaly"})
          children.push_back(subsystemPid(k, sub));
        const long pid = m_.nodes().moxad(k).pid();
        killedPids_.insert(pid);
        std::cout << "  kill -9 moxad on n" << k << " (pid " << pid << ")" << std::endl;
        m_.nodes().killMoxad(k);
        moxadUp_[static_cast<std::size_t>(k)] = false;
        // Its subsystems end with it (they lose their control connection).
        for (long c : children) {
          if (c <= 0) continue;
          killedPids_.insert(c);
          const auto deadline = qn::clock().now() + kBound;
          while (::kill(static_cast<pid_t>(c), 0) == 0 && qn::clock().now() < deadline)
            qn::clock().sleepFor(100ms);
          if (::kill(static_cast<pid_t>(c), 0) == 0) {
            violation("subsystem pid " + std::to_string(c) + " of the killed moxad on n" + std::to_string(k) +
                      " still runs after " + std::to_string(kBound.count()) + " s");
            ::kill(static_cast<pid_t>(c), SIGKILL);
          }
        }
        repairs->push_back({"moxad-start", [this, k] { bringNodeBack(k); }});
        break;
      }
      case StepKind::NodeRestart: {
        const int k = step.node;
        std::cout << "  n" << k << " stops" << std::endl;
        const int st = m_.nodes().stopNode(k);
        moxadUp_[static_cast<std::size_t>(k)] = false;
        if (!exitedZero(st))
          violation("moxad on n" + std::to_string(k) + " stopped with wait status " + std::to_string(st));
        repairs->push_back({"node-start", [this, k] { bringNodeBack(k); }});
        break;
      }
      case StepKind::KillCorosync: {
        const int k = step.node;
        std::cout << "  kill -9 corosync on machine " << k << std::endl;
        m_.killCorosync(k);
        corosyncUp_[static_cast<std::size_t>(k)] = false;
        repairs->push_back({"corosync-start", [this, k] {
                              std::string error;
                              if (!m_.startCorosync(k, &error))
                                violation("corosync on machine " + std::to_string(k) + ": " + error);
                              corosyncUp_[static_cast<std::size_t>(k)] = true;
                            }});
        break;
      }
      case StepKind::Partition: {
        std::string error;
        std::cout << "  split " << qn_fault::sidesText(step.sides) << std::endl;
        // What each machine runs before the split: a side without quorum
        // starts nothing new.
        std::vector<TestRow> before;
        rowsOf(currentMaster(), {kTest}, &before);
        if (!m_.split(step.sides, &error)) violation("split: " + error);
        sides_ = step.sides;
        repairs->push_back({"heal " + shape(step.sides), [this, before] {
                              noStartsWithoutQuorum(before);
                              std::string error;
                              if (!m_.join(&error)) violation("join: " + error);
                              sides_.clear();
                            }});
        break;
      }
      case StepKind::ForceFailed: {
        std::vector<TestRow> rows;
        rowsOf(currentMaster(), {kTest}, &rows);
        std::string handle;
        int host = 0;
        for (const TestRow& r : rows)
          if (r.name == "A" && !isAggregate(r) && r.opState == kOnline) {
            handle = r.handle;
            host = std::atoi(r.nodes.c_str() + 2);
          }
        if (handle.empty()) {
          std::cout << "  A runs nowhere: nothing to fail" << std::endl;
          break;
        }
        std::cout << "  A on n" << host << " forced failed" << std::endl;
        forceState(handle, kFailed);
        aFailedHost_ = host;
        aFailed_ = true;
        repairs->push_back({"force-failed-repair", [this, handle] {
                              forceState(handle, kOffline);
                              aFailed_ = false;
                            }});
        break;
      }
      case StepKind::RequestOnline:
      case StepKind::RequestOffline:
      case StepKind::RequestLock:
      case StepKind::RequestCancel: {
        const std::uint32_t action = step.kind == StepKind::RequestOnline    ? kActOnline
                                     : step.kind == StepKind::RequestOffline ? kActOffline
                                     : step.kind == StepKind::RequestLock    ? kActLock
                                                                             : kActUnlock;
        const int k = memberOr(step.node);
        if (action == kActLock && appLocked_) {
          std::cout << "  app is locked already: nothing asked" << std::endl;
          break;
        }
        if (action == kActUnlock && !appLocked_) {
          // Without a lock there is nothing to cancel: refused, and nothing
          // changes.
          int st = 0;
          const bool ended = submitRequest(k, action, &st, "Operator", kind);
          std::cout << "  " << kind << " (no lock) through n" << k << ": " << last_ << std::endl;
          if (ended && (exitedZero(st) || last_.find("2621-027") == std::string::npos))
            violation("a cancel without a lock was not refused as such: " + last_);
          break;
        }
        // As an operator does: asked again until taken (a takeover in
        // flight refuses it for a moment).
        const bool taken = until(k, submitArgs(action, "Operator", kind), [](const std::string& out) {
          return out.find(", 0]") != std::string::npos;
        });
        std::cout << "  " << kind << " through n" << k << ": " << last_ << std::endl;
        if (!taken) {
          violation("the request was not taken within " + std::to_string(kBound.count()) + " s: " + last_);
          break;
        }
        if (action == kActOnline) appOnline_ = true;
        if (action == kActOffline) appOnline_ = false;
        if (action == kActLock) appLocked_ = true;
        if (action == kActUnlock) appLocked_ = false;
        break;
      }
      case StepKind::DefineGroup:
        defineGroup(memberOr(step.node));
        break;
      case StepKind::UndefineGroup:
        undefineGroup(memberOr(step.node));
        break;
      case StepKind::RequestMove:
        requestMove(memberOr(step.node), repairs);
        break;
      case StepKind::ChangeResource:
        changeResource(memberOr(step.node));
        break;
      case StepKind::ChangeRelationship:
        changeRelationship(memberOr(step.node));
        break;
      case StepKind::ChangeEquivalency:
        changeEquivalency(memberOr(step.node), step.node);
        break;
      case StepKind::ChangeInFlight:
        changeInFlight(step);
        break;
      case StepKind::TwoAtOnce:
        concurrent_ = true;
        for (const Step& one : step.both) inject(one, repairs);
        concurrent_ = false;
        break;
    }
  }

  static std::string shape(const std::vector<std::vector<int>>& sides) {
    std::string t;
    for (const auto& s : sides) t += (t.empty() ? "" : "|") + std::to_string(s.size());
    return t;
  }

  void forceState(const std::string& handle, std::uint32_t state) {
    int st = 0;
    const int k = memberOr(1);
    if (!moxa(k,
              {"rsrc", "ch", "-c", kTest, "-s", "ResourceHandle==\"" + handle + "\"",
               "ForceOpState=" + std::to_string(state)},
              &st) ||
        !exitedZero(st))
      violation("ForceOpState=" + std::to_string(state) + " refused: " + last_);
  }

  // The nodes of the sides without quorum started nothing while split: what
  // each lists online of its own was online there before.
  void noStartsWithoutQuorum(const std::vector<TestRow>& before) {
    const std::vector<int> q = quorateSide();
    for (const auto& side : sides_) {
      if (side == q) continue;
      for (int k : side) {
        if (!moxadUp_[static_cast<std::size_t>(k)]) continue;
        std::vector<TestRow> now;
        if (!rowsOf(k, {kTest}, &now)) continue;  // no listing without quorum: nothing to compare
        for (const char* r : {"A", "B", "C"})
          if (!onNodes(now, r, kOnline, {k}).empty() && onNodes(before, r, kOnline, {k}).empty())
            violation(std::string("SAFETY: ") + r + " started on n" + std::to_string(k) +
                      ", a side without quorum");
      }
    }
  }

  // `moxa ARGS` once on node k: whether it was taken (exit 0).
  bool once(int k, const std::vector<std::string>& args) {
    int st = 0;
    const bool ok = moxa(k, args, &st) && exitedZero(st);
    std::cout << "  moxa";
    for (const std::string& a : args) std::cout << " " << a;
    std::cout << " on n" << k << ": " << (ok ? "taken" : "refused: " + last_) << std::endl;
    return ok;
  }

  // A refusal of a definition asked at rest is a violation; beside another
  // fault (two at once) it is recorded, and the definition must then be on
  // no member.
  void refusedAt(const std::string& name) {
    refused_.insert(name);
    if (!concurrent_) violation(name + " was refused at rest: " + last_);
  }

  void defineGroup(int k) {
    // Names no other name holds as a part ("fltgrp3z" is in no "fltgrp31z").
    const std::string group = "fltgrp" + std::to_string(stepNo_) + "z";
    const std::string res = "fltres" + std::to_string(stepNo_) + "z";
    if (!once(k, {"rsrc", "mk", "-c", kTest, "Name=" + res, "ResourceType=0", "NodeIDs=n" + std::to_string(k),
                  "-n", "n" + std::to_string(k)})) {
      refusedAt(res);
      return;
    }
    std::string handle;
    std::vector<TestRow> rows;
    if (rowsOf(k, {kTest}, &rows))
      for (const TestRow& r : rows)
        if (r.name == res) handle = r.handle;
    if (handle.empty()) {
      violation(res + " was taken but is not listed on n" + std::to_string(k) + "\n" + print(rows));
      return;
    }
    defined_[res] = res;
    memberOf_[res] = "";
    fixedOn_[res] = k;
    if (!once(k, {"rsrc", "mk", "-c", kGroup, "Name=" + group})) {
      refusedAt(group);
      return;
    }
    defined_[group] = res;
    defined_[res] = res;
    if (once(k,
             {"rsrc", "mk", "-c", "Quor.ManagedResource", "ManagedResource=" + handle, "MemberOf=" + group}))
      memberOf_[res] = group;
    else if (!concurrent_)
      violation("the member of " + group + " was refused at rest: " + last_);
  }

  void undefineGroup(int k) {
    std::string group;
    for (const auto& [g, r] : defined_)
      if (g.rfind("fltgrp", 0) == 0) group = g;
    if (group.empty()) {
      std::cout << "  no group of the schedule's to undefine" << std::endl;
      return;
    }
    // Its members now (a change may have moved others in or its own out).
    std::vector<std::string> members;
    for (const auto& [r, g] : memberOf_)
      if (g == group) members.push_back(r);
    if ((!members.empty() &&
         !once(k, {"rsrc", "rm", "-c", "Quor.ManagedResource", "-s", "MemberOf==\"" + group + "\""})) ||
        !once(k, {"rsrc", "rm", "-c", kGroup, "-s", "Name==\"" + group + "\""})) {
      if (!concurrent_) violation("undefining " + group + " was refused at rest: " + last_);
      return;
    }
    for (const std::string& r : members) memberOf_[r] = "";
    defined_.erase(group);
    removed_.insert(group);
    if (const auto d = descriptionOf_.find(group); d != descriptionOf_.end()) {
      replaced_.insert(d->second);
      descriptionOf_.erase(d);
    }
    for (const std::string& res : members)
      if (once(k, {"rsrc", "rm", "-c", kTest, "-s", "Name==\"" + res + "\""})) {
        defined_.erase(res);
        removed_.insert(res);
        memberOf_.erase(res);
        fixedOn_.erase(res);
      }
  }

  // The node the constituent of A that runs is on (0: none), as the master
  // lists it.
  int aHost() {
    std::vector<TestRow> rows;
    if (!rowsOf(currentMaster(), {kTest}, &rows)) return 0;
    const std::vector<int> a = onNodes(rows, "A", kOnline, members());
    return a.size() == 1 ? a.front() : 0;
  }

  // The operator's move of "app" away from the node it runs on; as the
  // operator is told, a move the Requests still hold is cancelled first.
  void requestMove(int k, std::vector<Repair>* repairs) {
    if (!appOnline_ || appLocked_) {
      std::cout << "  app is " << (appLocked_ ? "locked" : "offline") << ": nothing to move" << std::endl;
      return;
    }
    const int from = aHost();
    if (from == 0) {
      std::cout << "  app runs nowhere: nothing to move" << std::endl;
      return;
    }
    std::vector<std::string> args = submitArgs(kActMove, "Operator", "request-move");
    args[9] = "Nodes:uint64[]={n" + std::to_string(from) + "}";
    std::vector<std::string> cancel = submitArgs(kActCancelMove, "Operator", "request-move");
    bool taken = false;
    for (const auto deadline = qn::clock().now() + kBound; !taken && qn::clock().now() < deadline;) {
      int st = 0;
      taken = moxa(k, args, &st) && exitedZero(st) && last_.find(", 0]") != std::string::npos;
      if (taken) break;
      if (last_.find("2621-029") != std::string::npos) {
        const std::string refusal = last_;
        moxa(k, cancel, &st);
        std::cout << "  a move is held still (" << refusal << "): cancelled: " << last_ << std::endl;
      }
      qn::clock().sleepFor(poll_);
    }
    std::cout << "  move away from n" << from << " through n" << k << ": " << last_ << std::endl;
    if (!taken) {
      violation("the move was not taken within " + std::to_string(kBound.count()) + " s: " + last_);
      return;
    }
    if (!concurrent_) movedFrom_ = from;
    // Done, the engine drops the move from the Requests; one still held is
    // cancelled as the operator would, so that the next move is taken.
    repairs->push_back({"request-move-end", [this, k] {
                          movedFrom_ = 0;
                          const std::string diag = diagnosisOf(currentMaster());
                          if (section(diag, "app/ResGroup/").find("Type: desiredMove") == std::string::npos)
                            return;
                          int st = 0;
                          submitRequest(k, kActCancelMove, &st, "Operator", "request-move");
                          std::cout << "  the move is still held: cancelled: " << last_ << std::endl;
                        }});
  }

  // A change through `moxa rsrc ch` on node k: taken, or refused beside
  // another fault (then recorded; at rest a refusal is a violation).
  bool change(int k, const std::vector<std::string>& args, const std::string& what) {
    std::vector<std::string> all = {"rsrc", "ch"};
    all.insert(all.end(), args.begin(), args.end());
    if (once(k, all)) return true;
    if (!concurrent_) violation(what + " was refused at rest: " + last_);
    return false;
  }

  // A group's member list: the members of one of the schedule's groups
  // moved into another whose members are fixed on the same node (a group
  // keeps its members together); without such a pair, a group's
  // description changed.
  void changeResource(int k) {
    std::vector<std::string> groups;
    for (const auto& [g, r] : defined_)
      if (g.rfind("fltgrp", 0) == 0) groups.push_back(g);
    auto nodesOf = [&](const std::string& g) {
      std::set<int> on;
      for (const auto& [r, of] : memberOf_)
        if (of == g) on.insert(fixedOn_[r]);
      return on;
    };
    for (auto from = groups.rbegin(); from != groups.rend(); ++from) {
      const std::set<int> here = nodesOf(*from);
      if (here.size() != 1) continue;
      for (const std::string& to : groups) {
        const std::set<int> there = nodesOf(to);
        if (to == *from || (!there.empty() && there != here)) continue;
        if (!change(k, {"-c", "Quor.ManagedResource", "-s", "MemberOf==\"" + *from + "\"", "MemberOf=" + to},
                    "moving " + *from + "'s members to " + to))
          return;
        for (auto& [r, of] : memberOf_)
          if (of == *from) of = to;
        return;
      }
    }
    const std::string group = groups.empty() ? "app" : groups.back();
    const std::string text = "fltdesc" + std::to_string(stepNo_) + "z";
    if (!change(k, {"-c", kGroup, "-s", "Name==\"" + group + "\"", "Description=" + text},
                group + "'s description")) {
      replaced_.insert(text);
      return;
    }
    std::string& now = group == "app" ? appDescription_ : descriptionOf_[group];
    if (!now.empty()) replaced_.insert(now);
    now = text;
  }

  // The relationship between C and A from anti-collocated to anti-affinity
  // and back: the engine keeps them apart again once it is a rule.
  void changeRelationship(int k) {
    const std::uint32_t next = coffA_ == kAntiCollocated ? kAntiAffinity : kAntiCollocated;
    if (change(k,
               {"-c", "Quor.ManagedRelationship", "-s", "Name==\"CoffA\"",
                "Relationship=" + std::to_string(next)},
               "CoffA's type " + std::to_string(next)))
      coffA_ = next;
  }

  // The equivalency's members: every node but the step's, or all of them
  // again when it leaves that one out already.
  void changeEquivalency(int k, int node) {
    std::string next = "Name != 'n" + std::to_string(node) + "'";
    int count = n() - 1;
    if (next == eqSelect_) {
      next = kAllNodes;
      count = n();
    }
    if (!change(k, {"-c", kEquivalency, "-s", "Name==\"flteq\"", "SelectString=" + next},
                "flteq's selection " + next))
      return;
    eqSelect_ = next;
    eqMembers_ = count;
    noteEquivalency_ = true;
  }

  // A definition (a group) or a change (app's description) asked through a
  // node, and the master's daemon killed before its answer (or at once, or
  // after it: the delay is the schedule's). Taken, it is on every member; in
  // doubt, on every member or on none; answered as failed, on none.
  void changeInFlight(const Step& step) {
    const int k = memberOr(step.node);
    const int m = currentMaster();
    const long pid = subsystemPid(m, "Quor.Morvane");
    const std::string text = "fltfly" + std::to_string(stepNo_) + "z";
    const bool definition = step.variant == 0;
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$@\" 2>&1", "sh", MOXA_PROGRAM, "rsrc"};
    if (definition)
      argv.insert(argv.end(), {"mk", "-c", kGroup, "Name=" + text});
    else
      argv.insert(argv.end(), {"ch", "-c", kGroup, "-s", "Name==\"app\"", "Description=" + text});
    qn_cluster::ChildProcess asked;
    std::string error;
    if (!m_.nodes().spawnOnNode(k, argv, &asked, &error)) {
      violation("moxa on n" + std::to_string(k) + ": " + error);
      return;
    }
    asked.closeInput();
    if (step.delayMs > 0) qn::clock().sleepFor(std::chrono::milliseconds(step.delayMs));
    killPid(pid, "the master's recovery daemon on n" + std::to_string(m));
    std::string out;
    const bool ended = asked.waitEnd(&out, 2 * kAnswerBound);
    const int status = asked.status();
    const int code = ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::cout << "  " << (definition ? "rsrc mk " : "rsrc ch ") << text << " through n" << k << ", master n"
              << m << " killed after " << step.delayMs
              << " ms: " << (ended ? "exit " + std::to_string(code) : "no end") << ": " << out << std::endl;
    if (code == 0) {
      if (definition) {
        defined_[text] = "";
      } else {
        if (!appDescription_.empty()) replaced_.insert(appDescription_);
        appDescription_ = text;
      }
      return;
    }
    // 3 is a refusal; 6 (or 5, or no end) leaves it open.
    doubts_.push_back({text, definition ? "" : appDescription_, definition, code == 3});
  }

  // ---- the run ----
  void makeDomain() {
    moxadUp_.assign(static_cast<std::size_t>(n()) + 1, true);
    corosyncUp_.assign(static_cast<std::size_t>(n()) + 1, true);
    const auto t0 = qn::clock().now();
    ASSERT_NO_FATAL_FAILURE(startDaemons());
    for (const char* r : {"B", "A", "C"})
      ASSERT_NO_FATAL_FAILURE(
          mk(1, {"-c", kTest, std::string("Name=") + r, "ResourceType=1", "TimeToStart=1", "TimeToStop=1"}));
    std::string a, b, c;
    ASSERT_TRUE(untilRows(1, [&](const std::vector<TestRow>& rows) {
      for (const TestRow& r : rows) {
        if (!isAggregate(r)) continue;
        if (r.name == "A") a = r.handle;
        if (r.name == "B") b = r.handle;
        if (r.name == "C") c = r.handle;
      }
      return !a.empty() && !b.empty() && !c.empty() &&
             nodesIn(rows, "C", kOffline).size() == static_cast<std::size_t>(n());
    })) << print(rows_);
    ASSERT_NO_FATAL_FAILURE(MachinesApartAutomationBase::defineGroup(2, a, b));
    ASSERT_NO_FATAL_FAILURE(mk(2, {"-c", kGroup, "Name=solo"}));
    ASSERT_NO_FATAL_FAILURE(mk(2, {"-c", "Quor.ManagedResource", "ManagedResource=" + c, "MemberOf=solo"}));
    ASSERT_NO_FATAL_FAILURE(mk(2, {"-c", "Quor.ManagedRelationship", "Name=CoffA", "Source=" + c,
                                   "Target={" + a + "}", "Relationship=2"}));
    ASSERT_NO_FATAL_FAILURE(mk(3, {"-c", kEquivalency, "Name=flteq", "MemberClass=Quor.PeerNode",
                                   std::string("SelectString=") + kAllNodes}));
    eqMembers_ = n();
    for (const char* group : {"app", "solo"}) {
      std::vector<std::string> args = submitArgs(kActOnline);
      args[4] = std::string("Name==\"") + group + "\"";
      ASSERT_TRUE(until(1, args, [](const std::string& out) {
        return out.find(", 0]") != std::string::npos;
      })) << last_;
    }
    stepText_ = "the domain made";
    ASSERT_TRUE(untilAtRest("domain-start", t0));
  }

  void runStep(const Step& step) {
    stepText_ = qn_fault::describe(step);
    std::cout << "step " << stepNo_ << ": " << stepText_ << std::endl;
    std::string kind = qn_fault::kindName(step.kind);
    if (step.kind == StepKind::Partition) kind += " " + shape(step.sides);
    std::vector<Repair> repairs;
    const auto t0 = qn::clock().now();
    inject(step, &repairs);
    if (!untilAtRest(kind, t0)) return;
    for (Repair& r : repairs) {
      const auto t1 = qn::clock().now();
      r.run();
      if (step.kind == StepKind::TwoAtOnce) continue;  // the two repairs rest together
      if (!untilAtRest(r.kind, t1)) return;
    }
    if (step.kind == StepKind::TwoAtOnce && !repairs.empty()) untilAtRest("two-at-once-repair", t0);
  }

  // The whole run: `steps` steps from `seed`.
  void run(std::uint64_t seed, int steps) {
    seed_ = seed;
    // QN_FAULT_LEAVE_OUT: kinds (their names, comma-separated) not drawn.
    std::vector<StepKind> leaveOut;
    const char* out = std::getenv("QN_FAULT_LEAVE_OUT");
    for (std::string names = out != nullptr ? out : ""; !names.empty();) {
      const std::size_t comma = names.find(',');
      StepKind k;
      if (qn_fault::kindNamed(names.substr(0, comma), &k))
        leaveOut.push_back(k);
      else
        ADD_FAILURE() << "QN_FAULT_LEAVE_OUT: no kind " << names.substr(0, comma);
      names = comma == std::string::npos ? "" : names.substr(comma + 1);
    }
    const std::vector<Step> schedule = qn_fault::makeSchedule(seed, n(), steps, leaveOut);
    std::cout << "fault lab: seed " << seed << ", " << n() << " machines, " << steps << " steps"
              << (out != nullptr && *out != '\0' ? std::string(", left out: ") + out : std::string())
              << std::endl;
    for (std::size_t i = 0; i < schedule.size(); ++i)
      std::cout << "  " << i + 1 << ": " << qn_fault::describe(schedule[i]) << std::endl;
    ASSERT_NO_FATAL_FAILURE(makeDomain());
    const auto t0 = qn::clock().now();
    for (std::size_t i = 0; i < schedule.size() && violations_ == 0; ++i) {
      stepNo_ = static_cast<int>(i) + 1;
      runStep(schedule[i]);
    }
    std::cout << "fault lab: seed " << seed << ": " << (violations_ == 0 ? stepNo_ : stepNo_ - 1)
              << " steps without a violation in " << secondsSince(t0) << " s, " << violations_
              << " violation(s)\ntimes from the fault to rest:\n"
              << times_.table() << std::flush;
  }
};

}  // namespace qn_fault_test

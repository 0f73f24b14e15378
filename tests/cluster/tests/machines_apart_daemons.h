// A domain on three machines apart whose nodes run the recovery daemon
// beside the test resource manager (started by the test with `moxa ctl
// start Quor.Morvane`), with the engine's logic decks installed, and the
// waits the daemons' tests share. For test programs that define
// MORVANE_PROGRAM and QN_BUILT_DECK_DIR.
#pragma once

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "machines_apart_domain.h"
#include "qn/clock.h"

namespace qn_cluster_test {

// The value of `"key":<number>` in a JSON text, -1 when absent or null.
inline long jsonNumber(const std::string& json, const std::string& key) {
  const std::string at = "\"" + key + "\":";
  const std::size_t p = json.find(at);
  if (p == std::string::npos) return -1;
  char* end = nullptr;
  const long v = std::strtol(json.c_str() + p + at.size(), &end, 10);
  return end == json.c_str() + p + at.size() ? -1 : v;
}

class MachinesApartDaemons : public MachinesApartDomain {
 protected:
  explicit MachinesApartDaemons(std::string cluster, int machines = 3)
      : MachinesApartDomain(std::move(cluster), machines) {
    fixedNodes_ = 0;
  }

  // The daemon in each node's subsystem list, and both decks: the stored
  // operational flags choose one.
  void beforeMoxads() override {
    for (int k = 1; k <= m_.count(); ++k) {
      const std::string root = m_.nodes().root(k);
      std::ofstream(root + "/var/qn/cfg/subsystems", std::ios::app)
          << "Quor.Morvane manual " << MORVANE_PROGRAM << "\n";
      const std::filesystem::path bin = root + "/usr/sbin/moxa/bin";
      std::filesystem::create_directories(bin);
      for (const char* deck : {"ZENOR_LOGIC.QXT", "ZENOR_LOGIC_R3.QXT"})
        std::filesystem::copy_file(std::filesystem::path(QN_BUILT_DECK_DIR) / deck, bin / deck,
                                   std::filesystem::copy_options::overwrite_existing);
    }
  }

  bool moxa(int k, std::vector<std::string> args, int* status) {
    return MachinesApartDomain::moxa(k, std::move(args), kAnswerBound, status);
  }

  // Repeats `moxa ARGS` on node k until it exits 0 with an output that
  // `want` accepts, or kBound passes; last_ keeps the last output.
  bool until(int k, const std::vector<std::string>& args,
             const std::function<bool(const std::string&)>& want) {
    using namespace std::chrono_literals;
    const auto deadline = qn::clock().now() + kBound;
    while (qn::clock().now() < deadline) {
      int st = 0;
      if (moxa(k, args, &st) && exitedZero(st) && want(last_)) return true;
      qn::clock().sleepFor(250ms);
    }
    return false;
  }

  // The daemon's pid on node k as moxad reports it (-1 while none runs).
  long daemonPid(int k) {
    int st = 0;
    if (!moxa(k, {"ctl", "status", "Quor.Morvane", "--json"}, &st) || !exitedZero(st)) return -1;
    return jsonNumber(last_, "pid");
  }

  // Sets operational flag `bit` on top of the stored flags, asked on node
  // k (the logic deck's bits stay as they are). 0x40: the members build
  // their objects from the commits.
  void setOperationalFlag(int k, unsigned long bit) {
    ASSERT_TRUE(
        until(k, {"rsrc", "ls", "-c", "Quor.ZENORControl", "OperationalFlags"},
              [](const std::string& out) { return out.find("OperationalFlags") != std::string::npos; }))
        << last_;
    std::smatch m;
    const std::string listedFlags = last_;
    ASSERT_TRUE(std::regex_search(listedFlags, m, std::regex("OperationalFlags +(0x[0-9a-fA-F]+|[0-9]+)")))
        << listedFlags;
    const unsigned long flags = std::stoul(m[1].str(), nullptr, 0) | bit;
    int st = 0;
    ASSERT_TRUE(
        moxa(k, {"rsrc", "ch", "-c", "Quor.ZENORControl", "OperationalFlags=" + std::to_string(flags)}, &st))
        << last_;
    ASSERT_TRUE(exitedZero(st)) << last_;
  }

  // Node k's object dump (request 776) from its first list on: the lines
  // before it name the threads that hold the daemon's locks, which are the
  // node's own. The lists (managed resources, groups with their invalid
  // counts, equivalencies, relationships, nodes with their join state) are
  // the same on every node. "" when no dump came.
  std::string objectDump(int k) {
    const std::string file = m_.nodes().root(k) + "/var/qn/objects.dump";
    std::filesystem::remove(file);
    int st = 0;
    if (!moxa(k, {"ctl", "dump", "Quor.Morvane", file}, &st) || !exitedZero(st)) return "";
    std::ifstream in(file, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t lists = text.find("\nTotal entries in ");
    if (lists == std::string::npos) return "";
    // Each list's entries sorted: the order a node made them in is its own.
    std::istringstream in2(text.substr(lists));
    std::string out, line;
    std::vector<std::string> entries;
    auto flush = [&] {
      std::sort(entries.begin(), entries.end());
      for (const std::string& e : entries) out += e + "\n";
      entries.clear();
    };
    while (std::getline(in2, line)) {
      if (line.rfind("Total entries in ", 0) == 0 || line.empty()) {
        flush();
        out += line + "\n";
      } else {
        entries.push_back(line);
      }
    }
    flush();
    return out;
  }
  // Node k's dump once `want` takes it, or the last one after kBound.
  std::string dumpUntil(int k, const std::function<bool(const std::string&)>& want) {
    using namespace std::chrono_literals;
    const auto deadline = qn::clock().now() + kBound;
    std::string dump = objectDump(k);
    while (!want(dump) && qn::clock().now() < deadline) {
      qn::clock().sleepFor(250ms);
      dump = objectDump(k);
    }
    return dump;
  }

  // Kills the three daemons with SIGKILL; pids[k] gets node k's killed
  // daemon's pid (pids[0] is not used).
  void killAllDaemons(long (&pids)[4]) {
    for (int k = 1; k <= 3; ++k) {
      pids[k] = daemonPid(k);
      ASSERT_GT(pids[k], 0) << last_;
    }
    for (int k = 1; k <= 3; ++k) ASSERT_EQ(::kill(static_cast<pid_t>(pids[k]), SIGKILL), 0);
  }

  // Kills the three daemons with SIGKILL and waits until moxad started
  // each again and every node shows three joined members and its
  // configuration loaded.
  void killAllDaemonsAndAwaitTheirReturn() {
    long pids[4] = {0, 0, 0, 0};
    ASSERT_NO_FATAL_FAILURE(killAllDaemons(pids));
    for (int k = 1; k <= 3; ++k) {
      ASSERT_TRUE(until(k, {"ctl", "status", "Quor.Morvane", "--json"},
                        [&](const std::string& out) {
                          const long pid = jsonNumber(out, "pid");
                          return pid > 0 && pid != pids[k];
                        }))
          << "node " << k << ": " << last_;
    }
    for (int k = 1; k <= 3; ++k) ASSERT_TRUE(untilJoinedAndInConfig(k)) << "node " << k << ": " << last_;
  }

  // Until node k's daemon shows `members` joined members (three unless
  // said) and its configuration loaded.
  bool untilJoinedAndInConfig(int k, int members = 3) {
    const std::string count = "Joined Member Count  : " + std::to_string(members) + "\n";
    return until(k, {"ctl", "status", "Quor.Morvane"}, [&](const std::string& out) {
      return out.find(count) != std::string::npos &&
             out.find("In Config State      : TRUE") != std::string::npos;
    });
  }

  // The value of the row `name` in a table that `moxa rsrc ls` prints: the
  // name, the spaces that align the table's columns, and the value.
  static std::optional<std::string> listedValue(const std::string& table, const std::string& name) {
    for (std::size_t at = 0; at < table.size();) {
      const std::size_t end = std::min(table.find('\n', at), table.size());
      const std::string row = table.substr(at, end - at);
      at = end + 1;
      if (row.rfind(name + " ", 0) != 0) continue;
      const std::size_t value = row.find_first_not_of(' ', name.size());
      return value == std::string::npos ? std::string() : row.substr(value);
    }
    return std::nullopt;
  }

  // Until node k reads `bit` set in the control class's cluster-state word
  // ("Automating", a dynamic class attribute the master keeps).
  bool untilClusterStateBit(int k, unsigned long bit) {
    return until(k, {"rsrc", "ls", "-c", "Quor.ZENORControl", "Automating"}, [bit](const std::string& out) {
      const std::optional<std::string> v = listedValue(out, "Automating");
      return v && !v->empty() && (std::stoul(*v, nullptr, 0) & bit) != 0;
    });
  }

  // Until node k's daemon shows `members` joined members and node `master`
  // ("n<master>") as the master in its status text.
  bool untilGroup(int k, int members, int master) {
    const std::string count = "Joined Member Count  : " + std::to_string(members) + "\n";
    const std::string name = "Master Node Name     : n" + std::to_string(master) + " ";
    return until(k, {"ctl", "status", "Quor.Morvane"}, [&](const std::string& out) {
      return out.find(count) != std::string::npos && out.find(name) != std::string::npos;
    });
  }

  // Starts node k's daemon: done once a start answers 0, or says the daemon
  // is already active (a start that failed because the daemon ended at
  // once, e.g. at a fault marker, is followed by moxad's own restart, and
  // the next start finds that one running).
  bool untilDaemonStarted(int k) {
    using namespace std::chrono_literals;
    const auto deadline = qn::clock().now() + kBound;
    while (qn::clock().now() < deadline) {
      int st = 0;
      if (moxa(k, {"ctl", "start", "Quor.Morvane"}, &st) &&
          (exitedZero(st) || last_.find("The subsystem is already active") != std::string::npos))
        return true;
      qn::clock().sleepFor(250ms);
    }
    return false;
  }

  // Starts the daemons one after the other, until each sees the k joined
  // so far with node 1 the master.
  void startDaemonsInTurn() {
    for (int k = 1; k <= m_.count(); ++k) {
      ASSERT_TRUE(untilDaemonStarted(k)) << last_;
      ASSERT_TRUE(untilGroup(k, k, 1)) << "node " << k << ":\n" << last_;
    }
  }

  // The domain settled (untilDomainSettled) and every daemon a member of
  // one group of all nodes, in its configuration, every node naming the
  // same master; for the steps of a domain whose daemons run.
  void untilDaemonsSettled() {
    ASSERT_NO_FATAL_FAILURE(untilDomainSettled());
    const auto deadline = qn::clock().now() + kBound;
    std::string masters;
    for (;;) {
      std::string first;
      bool one = true;
      masters.clear();
      for (int k = 1; k <= m_.count(); ++k) {
        ASSERT_TRUE(untilJoinedAndInConfig(k, m_.count())) << "node " << k << ": " << last_;
        const std::string mark = "Master Node Name     : ";
        const std::size_t at = last_.find(mark);
        const std::string named =
            at == std::string::npos
                ? std::string()
                : last_.substr(at + mark.size(),
                               last_.find_first_of(" \n", at + mark.size()) - at - mark.size());
        masters += " n" + std::to_string(k) + ":" + named;
        if (k == 1) first = named;
        one = one && !named.empty() && named == first;
      }
      if (one) return;
      ASSERT_LT(qn::clock().now(), deadline) << "the nodes name different masters:" << masters;
      qn::clock().sleepFor(std::chrono::milliseconds(250));
    }
  }

  // The same, then until the master (node 1) is in its configuration.
  void startDaemons() {
    ASSERT_NO_FATAL_FAILURE(startDaemonsInTurn());
    ASSERT_TRUE(until(1, {"ctl", "status", "Quor.Morvane"}, [](const std::string& out) {
      return out.find("In Config State      : TRUE") != std::string::npos;
    })) << last_;
  }
};

}  // namespace qn_cluster_test

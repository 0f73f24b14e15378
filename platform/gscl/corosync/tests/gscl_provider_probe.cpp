// A group-services provider process for the cluster tests, on corosync,
// driven line by line.
//
//   gscl_provider_probe <node> <group>
// Commands: "join", "send <text>", "state <text>", "leave", "subscribe"
// (follows the nodes of "HostMembership"), and
// "policy approve|reject|none" (how it votes in every phase; none: it does
// not vote). Prints "rc <code>" per command and one line per notification:
//   <kind> req=<request> proto=<n> phase=<p> proposer=<id> members=1,2 msg=<text> state=<text>
// with kind nphase, approved, rejected, delayed (then err=<code>); and one
// per subscription event: "hosts <membership|join|leave|died> now=1,2,3"
// (the nodes it holds after the event).
#include <cstdio>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "moxa_gscl/GSController.h"
#include "moxa_gscl/GSCorosyncBus.h"
#include "moxa_gscl/GSProvider.h"
#include "moxa_gscl/GSSubscriber.h"

namespace {

using namespace moxa_gscl_V1;

constexpr std::uint32_t kTimeLimit = 60;

// Notifications are printed by the dispatch thread and answers by main, so lines must not mix. The
// lock gives no order between the two: an "approved" line may come before the "rc" of the call
// that caused it.
std::mutex outMu;
void out(const std::string& line) {
  std::lock_guard<std::mutex> l(outMu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string text(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

class Probe : public GSProvider {
 public:
  // The group attributes and provider id are set here so that they are in place before a "join"
  // command can call joinGroup.
  Probe(GSController* c, std::uint32_t node, const std::string& group)
      : GSProvider(c, group.c_str(), 1, "probe") {
    GSGroupAttributes a;
    a.groupName = group;
    a.timeLimit = kTimeLimit;
    setGroupAttributes(a);
    setProviderId(node);
  }
  // Prints before voting, so the phase line precedes whatever the vote sets off. The policy is
  // copied under the lock and the vote cast outside it, so setPolicy is never held up by a vote in
  // progress.
  void nPhaseCb(const GSNotification& n) override {
    print("nphase", n);
    int p;
    {
      std::lock_guard<std::mutex> l(mu_);
      p = policy_;
    }
    // Under "none" the phase is left unanswered, and nothing here votes on it later, even if the
    // policy changes.
    if (p != HA_GS_NULL_VOTE) vote(p, p);
  }
  void approvedCb(const GSNotification& n) override { print("approved", n); }
  void rejectedCb(const GSNotification& n) override { print("rejected", n); }
  void delayedErrorCb(const GSNotification& n) override {
    out("delayed err=" + std::to_string(n.errorCode) + " req=" + std::to_string(n.requestType));
  }
  // Called from the command loop while call-backs run on the dispatch thread, hence the lock. It
  // takes effect from the next phase that reads it.
  void setPolicy(int p) {
    std::lock_guard<std::mutex> l(mu_);
    policy_ = p;
  }

 private:
  // Several messages in one notification are joined with "|", members with commas. An absent state
  // and an empty one both print as a bare "state=".
  static void print(const char* kind, const GSNotification& n) {
    std::string members;
    for (auto m : n.members) members += (members.empty() ? "" : ",") + std::to_string(m);
    std::string msg;
    for (const auto& d : n.messages) msg += (msg.empty() ? "" : "|") + text(d.data);
    out(std::string(kind) + " req=" + std::to_string(n.requestType) + " proto=" + std::to_string(n.protocol) +
        " phase=" + std::to_string(n.phase) + " proposer=" + std::to_string(n.proposer) +
        " members=" + members + " msg=" + msg + " state=" + (n.hasCurrentState ? text(n.currentState) : ""));
  }
  std::mutex mu_;
  int policy_ = HA_GS_VOTE_APPROVE;
};

// Keeps a running set from the events: a membership event replaces it, joins and leaves adjust it,
// and a died event empties it. For instance, membership 1,2,3 followed by leave 3 prints
// "now=1,2". The set makes the list ascending and free of duplicates, whatever order the nodes
// arrive in.
class Hosts : public GSSubscriber {
 public:
  explicit Hosts(GSController* c) : GSSubscriber(c, kGSHostMembershipGroup) {}
  // Unsubscribes while the mutex and the set still exist, since they are destroyed right after
  // this body. On the normal path main has already done so, and this is a repeat.
  ~Hosts() override { unsubscribe(); }
  void subscribeCb(std::uint32_t type, const std::vector<std::uint32_t>& nodes) override {
    std::string kind = "other";
    // Held until the line is printed, so lines appear in the order in which the set changed.
    std::lock_guard<std::mutex> l(mu_);
    if (type == HA_GS_SUBSCRIPTION_MEMBERSHIP) {
      kind = "membership";
      now_ = {nodes.begin(), nodes.end()};
    } else if (type == HA_GS_SUBSCRIPTION_DELTA_JOIN) {
      kind = "join";
      now_.insert(nodes.begin(), nodes.end());
    } else if (type == HA_GS_SUBSCRIPTION_DELTA_LEAVE) {
      kind = "leave";
      for (auto n : nodes) now_.erase(n);
    } else if (type == HA_GS_SUBSCRIPTION_GS_HAS_DIED) {
      kind = "died";
      now_.clear();
    }
    std::string list;
    for (auto n : now_) list += (list.empty() ? "" : ",") + std::to_string(n);
    out("hosts " + kind + " now=" + list);
  }

 private:
  std::mutex mu_;
  std::set<std::uint32_t> now_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <node> <group>\n", argv[0]);
    return 2;
  }
  const auto node = static_cast<std::uint32_t>(std::stoul(argv[1]));
  GSController controller;
  GSControllerConfig c;
  c.nodeNumber = node;
  c.busFactory = moxa_gscl::GSCorosyncBus::factory();
  int rc = controller.initialise(c);
  // Returns before the dispatch thread exists, so there is nothing to join on this path.
  if (rc != HA_GS_OK) {
    out("init " + std::to_string(rc));
    return 1;
  }
  std::thread dispatcher([&] {
    int r;
    while ((r = controller.dispatch(1)) == HA_GS_OK) {
    }
    out("end " + std::to_string(r));
  });
  // Declared after the controller, as is hosts, so both are destroyed before the controller they
  // point to.
  Probe probe(&controller, node, argv[2]);
  Hosts hosts(&controller);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "join") {
      out("rc " + std::to_string(probe.joinGroup()));
    } else if (line.rfind("send ", 0) == 0) {
      std::string t = line.substr(5);
      // The printed code answers the call alone; the outcome of the proposal comes separately, as
      // an approved, rejected or delayed line.
      out("rc " + std::to_string(probe.send_message(t.data(), t.size(), HA_GS_N_PHASE, kTimeLimit)));
    } else if (line.rfind("state ", 0) == 0) {
      std::string t = line.substr(6);
      out("rc " + std::to_string(probe.changeStateValue(t.data(), t.size(), HA_GS_N_PHASE, kTimeLimit)));
    } else if (line == "subscribe") {
      out("rc " + std::to_string(hosts.subscribe()));
    } else if (line == "leave") {
      out("rc " + std::to_string(probe.leaveGroup(0, HA_GS_N_PHASE, kTimeLimit)));
    } else if (line.rfind("policy ", 0) == 0) {
      std::string p = line.substr(7);
      // Any word other than "approve" and "reject" selects not voting.
      probe.setPolicy(p == "approve"  ? HA_GS_VOTE_APPROVE
                      : p == "reject" ? HA_GS_VOTE_REJECT
                                      : HA_GS_NULL_VOTE);
      // Setting the policy makes no group-services call, so a fixed code is printed to give the
      // driver an answer to wait for. An unrecognised command prints none.
      out("rc 0");
    }
  }
  // The order matters: subscription and group are given up while the dispatch thread still runs,
  // then quit makes dispatch return, and only then can join finish. End of input is what leads
  // here.
  hosts.unsubscribe();
  probe.goodbyeGroup();
  controller.quit();
  dispatcher.join();
  return 0;
}

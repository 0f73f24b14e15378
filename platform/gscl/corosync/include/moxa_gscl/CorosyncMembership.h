// CorosyncMembership: node membership and quorum of a peer domain from
// corosync, for moxad (a tarn::MembershipSource).
//
// The moxads of a domain are members of one cpg group, "qn.<cluster>.nodes"
// (nodeGroupName()). Each member announces its node number in an ordered
// message when it joins and again whenever others join, so every member
// maps the group's members to node numbers. A node is online while one of
// its members is in the group; announcements of numbers outside the domain
// are ignored.
//
// Quorum: one vote per node of the domain. The domain is quorate when more
// than half of its nodes are online and, when corosync itself spans several
// machines (votequorum expects more than one vote), votequorum also reports
// quorum. Several simulated nodes on one host share a single-node corosync
// whose votequorum is always quorate, so there the node count alone
// decides; on several machines a partition that sees a majority of the
// domain's moxads but not of corosync's votes is not quorate.
//
// When corosync goes away the view becomes "no node online, not quorate"
// and the source reconnects every `retryInterval` (qn::clock()) until it is
// back.
//
// Threads: start() and stop() from one thread (a stopped source may start
// again); current() from any thread.
// Listener calls come from the source's threads, one at a time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "moxa_gscl/GSBus.h"
#include "qn/clock.h"
#include "qn/mutex.h"
#include "qn/thread_annotations.h"
#include "tarn/MembershipSource.h"

namespace moxa_gscl {

class NodeMembershipTable;
class GSCorosyncBus;

struct CorosyncMembershipConfig {
  std::string clusterName;
  std::uint32_t localNodeNumber = 0;
  std::vector<std::uint32_t> domainNodes;  // every node number of the domain
  qn::Duration retryInterval = std::chrono::seconds(1);
};

// "qn.<cluster>.nodes"
std::string nodeGroupName(const std::string& clusterName);

class CorosyncMembership final : public tarn::MembershipSource, private GSBusListener {
 public:
  explicit CorosyncMembership(CorosyncMembershipConfig config);
  ~CorosyncMembership() override;

  // False with `*error` for a configuration that cannot work (no cluster
  // name, local node not in the domain, a name too long for corosync) or
  // when corosync is not running at start.
  bool start(tarn::MembershipListener* listener, std::string* error) override;
  void stop() override;
  tarn::MembershipView current() const override;

 private:
  void busConfiguration(const std::vector<GSBusAddress>& members, const std::vector<GSBusAddress>& joined,
                        const std::vector<GSBusLeaver>& left) override;
  void busDeliver(const GSBusAddress& from, const void* data, std::size_t length) override;
  void announce();
  void busLoop(std::unique_ptr<GSCorosyncBus> bus);
  void quorumLoop(std::uint64_t handle);
  bool connectQuorum(std::uint64_t* handle);
  bool refreshQuorum(std::uint64_t handle);
  void publish();
  bool waitRetry();

  const CorosyncMembershipConfig config_;
  const std::string group_;
  tarn::MembershipListener* listener_ = nullptr;

  mutable qn::Mutex mu_;
  std::unique_ptr<NodeMembershipTable> table_ QN_GUARDED_BY(mu_);
  bool busUp_ QN_GUARDED_BY(mu_) = false;
  bool quorumKnown_ QN_GUARDED_BY(mu_) = false;
  bool quorumQuorate_ QN_GUARDED_BY(mu_) = false;
  std::uint32_t expectedVotes_ QN_GUARDED_BY(mu_) = 0;
  std::uint32_t corosyncNode_ QN_GUARDED_BY(mu_) = 0;
  tarn::MembershipView view_ QN_GUARDED_BY(mu_);
  GSCorosyncBus* bus_ QN_GUARDED_BY(mu_) = nullptr;
  bool stopping_ QN_GUARDED_BY(mu_) = false;
  std::condition_variable stopCv_;

  qn::Mutex notifyMu_ QN_ACQUIRED_BEFORE(mu_);
  tarn::MembershipView delivered_ QN_GUARDED_BY(notifyMu_);

  int quorumWake_ = -1;
  std::thread busThread_;
  std::thread quorumThread_;
};

}  // namespace moxa_gscl

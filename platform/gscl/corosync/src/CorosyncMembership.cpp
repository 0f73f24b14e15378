/*
 * Tells a listener which nodes of a domain are online and whether they have quorum, using a
 * corosync process group and the votequorum service. Each node announces its number in the group;
 * the bus thread turns group events into table entries, while the quorum thread follows
 * votequorum. Both change state under mu_ and then call publish(), which builds the view and
 * passes on changes. start() joins the group first, because the votequorum query needs the
 * corosync node id. When either connection fails, its thread tries again until stop().
 */
#include "moxa_gscl/CorosyncMembership.h"

#include <corosync/votequorum.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "NodeMembershipTable.h"
#include "moxa_gscl/GSCorosyncBus.h"

namespace moxa_gscl {
namespace {

constexpr char kNodeGroupPrefix[] = "qn.";
constexpr char kNodeGroupSuffix[] = ".nodes";

bool sameView(const tarn::MembershipView& a, const tarn::MembershipView& b) {
  return a.known == b.known && a.quorate == b.quorate && a.onlineNodes == b.onlineNodes;
}

void votequorumNotified(votequorum_handle_t, uint64_t, uint32_t, uint32_t, votequorum_node_t*) {}
void votequorumExpected(votequorum_handle_t, uint64_t, uint32_t) {}

}  // namespace

std::string nodeGroupName(const std::string& clusterName) {
  return kNodeGroupPrefix + clusterName + kNodeGroupSuffix;
}

CorosyncMembership::CorosyncMembership(CorosyncMembershipConfig config)
    : config_(std::move(config)),
      group_(nodeGroupName(config_.clusterName)),
      table_(std::make_unique<NodeMembershipTable>(config_.domainNodes)),
      quorumWake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CorosyncMembership::~CorosyncMembership() {
  stop();
  if (quorumWake_ >= 0) ::close(quorumWake_);
}

bool CorosyncMembership::start(tarn::MembershipListener* listener, std::string* error) {
  if (busThread_.joinable()) {
    *error = "the membership source is already running";
    return false;
  }
  // The limit applies to the finished group name, which is 9 characters longer than the cluster
  // name: cluster "dom" gives "qn.dom.nodes", 12 characters.
  if (config_.clusterName.empty() || group_.size() > kGSCorosyncMaxGroupName) {
    *error = "cluster name \"" + config_.clusterName + "\" cannot name a corosync group";
    return false;
  }
  // The table drops numbers outside the domain, so such a node would never appear online, not even
  // to itself.
  if (std::find(config_.domainNodes.begin(), config_.domainNodes.end(), config_.localNodeNumber) ==
      config_.domainNodes.end()) {
    *error = "node " + std::to_string(config_.localNodeNumber) + " is not a node of the domain";
    return false;
  }
  if (quorumWake_ < 0) {
    *error = "cannot make an event descriptor";
    return false;
  }
  listener_ = listener;
  {
    qn::MutexLock l(mu_);
    stopping_ = false;  // a source may start again after stop()
    table_->clear();
  }
  {
    // publish() compares with delivered_, so a view left from an earlier run could keep the new
    // listener from getting its first one.
    qn::MutexLock n(notifyMu_);
    delivered_ = {};
  }
  auto bus = std::make_unique<GSCorosyncBus>();
  int rc = bus->join(group_, this);
  if (rc != GS_BUS_OK) {
    *error = "cannot join corosync group " + group_ + " (corosync not running?), code " + std::to_string(rc);
    return false;
  }
  std::uint64_t vq = 0;
  {
    qn::MutexLock l(mu_);
    corosyncNode_ = bus->self().nodeId;
  }
  if (!connectQuorum(&vq)) {
    *error = "cannot connect to corosync's votequorum";
    return false;
  }
  busThread_ = std::thread(&CorosyncMembership::busLoop, this, std::move(bus));
  quorumThread_ = std::thread(&CorosyncMembership::quorumLoop, this, vq);
  return true;
}

// stopping_ is set before the wake-ups, so a thread that wakes finds it. The event descriptor
// keeps its count, so a write that comes before the quorum thread polls still ends that poll. With
// no threads running, the call only leaves a wake-up that the next run drains.
void CorosyncMembership::stop() {
  {
    qn::MutexLock l(mu_);
    stopping_ = true;
    if (bus_) bus_->quit();
  }
  stopCv_.notify_all();
  std::uint64_t one = 1;
  if (quorumWake_ >= 0) (void)!::write(quorumWake_, &one, sizeof one);
  if (busThread_.joinable()) busThread_.join();
  if (quorumThread_.joinable()) quorumThread_.join();
}

tarn::MembershipView CorosyncMembership::current() const {
  qn::MutexLock l(mu_);
  return view_;
}

bool CorosyncMembership::waitRetry() {
  qn::MutexLock l(mu_);
  const qn::MonoTime deadline = qn::clock().now() + config_.retryInterval;
  l.waitUntil(stopCv_, deadline, [&]() QN_NO_THREAD_SAFETY_ANALYSIS { return stopping_; });
  return !stopping_;
}

// bus_ points at the bus only while dispatch() may run, and it is cleared under mu_ before the bus
// is replaced or destroyed, so stop() cannot call quit() on a dead one. A stop() that comes before
// the first block is noticed there through stopping_.
void CorosyncMembership::busLoop(std::unique_ptr<GSCorosyncBus> bus) {
  for (;;) {
    {
      qn::MutexLock l(mu_);
      if (stopping_) return;
      bus_ = bus.get();
      busUp_ = true;
    }
    bus->dispatch();
    {
      qn::MutexLock l(mu_);
      bus_ = nullptr;
      busUp_ = false;
      table_->clear();
      if (stopping_) return;
    }
    // corosync went away, or an announcement could not be sent: the
    // membership is over until a new join.
    publish();
    do {
      if (!waitRetry()) return;
      bus = std::make_unique<GSCorosyncBus>();
    } while (bus->join(group_, this) != GS_BUS_OK);
  }
}

// A member that just joined has no table entry yet and shows as online only once its announcement
// is delivered. That holds for this process too, which learns of itself from its own multicast.
void CorosyncMembership::busConfiguration(const std::vector<GSBusAddress>& members,
                                          const std::vector<GSBusAddress>& joined,
                                          const std::vector<GSBusLeaver>&) {
  {
    qn::MutexLock l(mu_);
    table_->keepOnly(members);
  }
  // Newcomers learn the others' node numbers from a fresh announcement of
  // every member, ordered after the configuration that brought them.
  if (!joined.empty()) announce();
  publish();
}

void CorosyncMembership::busDeliver(const GSBusAddress& from, const void* data, std::size_t length) {
  auto node = decodeNodeAnnouncement(data, length);
  if (!node) return;
  {
    qn::MutexLock l(mu_);
    if (!table_->announced(from, *node)) return;
  }
  publish();
}

// Runs on the bus thread, which owns the bus, so the bus outlives the call.
void CorosyncMembership::announce() {
  // The pointer is copied so that mu_ is free during multicast(), which can retry for about a
  // second and would otherwise hold up current() and stop().
  GSCorosyncBus* bus;
  {
    qn::MutexLock l(mu_);
    bus = bus_;
  }
  if (!bus) return;
  const auto msg = encodeNodeAnnouncement(config_.localNodeNumber);
  // Not sent (the bus already retried): end this membership, so that the
  // bus thread joins anew rather than leave the node unseen by the others.
  if (bus->multicast(msg.data(), msg.size()) != GS_BUS_OK) bus->quit();
}

bool CorosyncMembership::connectQuorum(std::uint64_t* handle) {
  votequorum_callbacks_t cb{};
  cb.votequorum_quorum_notify_fn = votequorumNotified;
  cb.votequorum_expectedvotes_notify_fn = votequorumExpected;
  votequorum_handle_t h = 0;
  if (votequorum_initialize(&h, &cb) != CS_OK) return false;
  if (votequorum_trackstart(h, 0, CS_TRACK_CHANGES) != CS_OK) {
    votequorum_finalize(h);
    return false;
  }
  *handle = h;
  return refreshQuorum(h);
}

// Asks votequorum with no lock held, then stores the whole answer in one step. A failed query
// leaves quorum unknown, which domainQuorate() counts as not quorate.
bool CorosyncMembership::refreshQuorum(std::uint64_t handle) {
  std::uint32_t node;
  {
    qn::MutexLock l(mu_);
    node = corosyncNode_;
  }
  votequorum_info info{};
  bool ok = votequorum_getinfo(handle, node, &info) == CS_OK;
  {
    qn::MutexLock l(mu_);
    quorumKnown_ = ok;
    quorumQuorate_ = ok && (info.flags & VOTEQUORUM_INFO_QUORATE) != 0;
    // The larger of the two figures decides, so either one above 1 makes domainQuorate() treat
    // corosync as spanning several machines.
    expectedVotes_ = ok ? std::max(info.node_expected_votes, info.highest_expected) : 0;
  }
  return ok;
}

void CorosyncMembership::quorumLoop(std::uint64_t handle) {
  bool connected = true;
  for (;;) {
    if (connected) {
      int fd = -1;
      bool failed = votequorum_fd_get(handle, &fd) != CS_OK;
      while (!failed) {
        // An interrupted poll leaves both revents at 0, so the code below checks stopping_ and
        // polls again.
        pollfd p[2] = {{fd, POLLIN, 0}, {quorumWake_, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 && errno != EINTR) {
          failed = true;
          break;
        }
        {
          qn::MutexLock l(mu_);
          if (stopping_) {
            votequorum_finalize(handle);
            return;
          }
        }
        if (p[1].revents) {
          std::uint64_t count;
          (void)!::read(quorumWake_, &count, sizeof count);  // a stale wake-up of an earlier stop()
        }
        if (p[0].revents == 0) continue;
        if (votequorum_dispatch(handle, CS_DISPATCH_ALL) != CS_OK || !refreshQuorum(handle)) failed = true;
        publish();
      }
      votequorum_finalize(handle);
      {
        qn::MutexLock l(mu_);
        quorumKnown_ = false;
        quorumQuorate_ = false;
      }
      publish();
      connected = false;
    }
    if (!waitRetry()) return;
    connected = connectQuorum(&handle);
    if (connected) publish();
  }
}

// notifyMu_ is held from building the view to handing it over, so views from the two threads reach
// the listener in the order they were made. mu_ is released before the call, so the listener may
// call current(). The lock order is notifyMu_ first, then mu_.
void CorosyncMembership::publish() {
  qn::MutexLock n(notifyMu_);
  tarn::MembershipView v;
  {
    qn::MutexLock l(mu_);
    v.known = true;
    if (busUp_) {
      v.onlineNodes = table_->onlineNodes();
      v.quorate = domainQuorate(v.onlineNodes.size(), table_->domainSize(),
                                {quorumKnown_, quorumQuorate_, expectedVotes_});
    }
    view_ = v;
  }
  if (delivered_.known && sameView(v, delivered_)) return;
  delivered_ = v;
  if (listener_) listener_->membershipChanged(v);
}

}  // namespace moxa_gscl

/*
 * Carries the messages and membership changes of one corosync process group to a listener. join()
 * connects if needed and enters the group; dispatch() then waits for corosync, lets cpg_dispatch()
 * queue events in pending_, and hands them to the listener on the dispatching thread. mu_ guards
 * the connection but is free during listener calls, polls and pauses between retries, so a
 * listener may multicast and other threads may use the bus meanwhile. quit() ends dispatch() for
 * good.
 */
#include "moxa_gscl/GSCorosyncBus.h"

#include <corosync/cpg.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qn/clock.h"

namespace moxa_gscl {

// One queued callback, either a message or a configuration. Both kinds share one queue, which
// keeps the order corosync gave them.
struct GSCorosyncBus::Event {
  bool isMessage = false;
  GSBusAddress from;
  std::vector<unsigned char> data;
  std::vector<GSBusAddress> members;
  std::vector<GSBusAddress> joined;
  std::vector<GSBusLeaver> left;
};

namespace {

// How long multicast() and join() retry while corosync asks to try again
// (a join waits out a whole membership synchronisation: up to 5 s).
constexpr int kAgainTries = 500;
constexpr auto kAgainPause = std::chrono::milliseconds(2);
// 5 s divided by 2 ms gives 2500 tries; the 500 tries of multicast() come to about 1 s.
constexpr int kJoinAgainTries = static_cast<int>(std::chrono::seconds(5) / kAgainPause);

// Only a voluntary leave counts as Left; a dead process or a lost node becomes Failed.
GSBusLeaveReason leaveReason(std::uint32_t cpgReason) {
  return cpgReason == CPG_REASON_LEAVE ? GSBusLeaveReason::Left : GSBusLeaveReason::Failed;
}

int busRc(cs_error_t rc) {
  switch (rc) {
    case CS_OK:
      return GS_BUS_OK;
    case CS_ERR_TRY_AGAIN:
      return GS_BUS_AGAIN;
    case CS_ERR_EXIST:
      return GS_BUS_ALREADY;
    case CS_ERR_TOO_BIG:
      return GS_BUS_TOO_LARGE;
    default:
      return GS_BUS_UNAVAILABLE;
  }
}

GSCorosyncBus* busOf(cpg_handle_t handle) {
  void* ctx = nullptr;
  return cpg_context_get(handle, &ctx) == CS_OK ? static_cast<GSCorosyncBus*>(ctx) : nullptr;
}

cpg_name makeName(const std::string& group) {
  cpg_name n{};
  n.length = static_cast<std::uint32_t>(group.size());
  std::memcpy(n.value, group.data(), group.size());
  return n;
}

}  // namespace

struct GSCorosyncBusCallbacks {
  static void deliver(cpg_handle_t handle, const cpg_name*, std::uint32_t nodeId, std::uint32_t pid,
                      void* msg, std::size_t length) {
    GSCorosyncBus* bus = busOf(handle);
    if (!bus) return;
    GSCorosyncBus::Event e;
    e.isMessage = true;
    e.from = {nodeId, pid};
    const auto* p = static_cast<const unsigned char*>(msg);
    // The bytes are copied because the listener sees the event only after cpg_dispatch() has
    // returned.
    e.data.assign(p, p + length);
    bus->collect(std::move(e));
  }
  static void confchg(cpg_handle_t handle, const cpg_name*, const cpg_address* members, std::size_t nMembers,
                      const cpg_address* left, std::size_t nLeft, const cpg_address* joined,
                      std::size_t nJoined) {
    GSCorosyncBus* bus = busOf(handle);
    if (!bus) return;
    GSCorosyncBus::Event e;
    for (std::size_t i = 0; i < nMembers; ++i) e.members.push_back({members[i].nodeid, members[i].pid});
    for (std::size_t i = 0; i < nJoined; ++i) e.joined.push_back({joined[i].nodeid, joined[i].pid});
    for (std::size_t i = 0; i < nLeft; ++i)
      e.left.push_back({{left[i].nodeid, left[i].pid}, leaveReason(left[i].reason)});
    bus->collect(std::move(e));
  }
};

GSCorosyncBus::GSCorosyncBus() : wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

GSCorosyncBus::~GSCorosyncBus() {
  {
    qn::MutexLock l(mu_);
    closeLocked();
  }
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

// Runs inside cpg_dispatch(), with mu_ already held by dispatchPending(), so it must not take the
// lock.
void GSCorosyncBus::collect(Event&& e) { pending_.push_back(std::move(e)); }

int GSCorosyncBus::connectLocked() {
  if (connected_) return GS_BUS_OK;
  static cpg_callbacks_t callbacks = {GSCorosyncBusCallbacks::deliver, GSCorosyncBusCallbacks::confchg};
  cpg_handle_t h = 0;
  cs_error_t rc = cpg_initialize(&h, &callbacks);
  if (rc != CS_OK) return GS_BUS_UNAVAILABLE;
  int fd = -1;
  unsigned int nodeId = 0;
  // The context lets the static callbacks find this object again. The members are set only after
  // all three calls have succeeded, so a failure leaves the bus unconnected.
  if (cpg_context_set(h, this) != CS_OK || cpg_fd_get(h, &fd) != CS_OK ||
      cpg_local_get(h, &nodeId) != CS_OK) {
    cpg_finalize(h);
    return GS_BUS_UNAVAILABLE;
  }
  handle_ = h;
  fd_ = fd;
  connected_ = true;
  self_ = {nodeId, static_cast<std::uint32_t>(::getpid())};
  return GS_BUS_OK;
}

void GSCorosyncBus::closeLocked() {
  if (!connected_) return;
  cpg_finalize(handle_);
  connected_ = false;
  joined_ = false;
  handle_ = 0;
  fd_ = -1;
}

int GSCorosyncBus::connect() {
  qn::MutexLock l(mu_);
  return connectLocked();
}

int GSCorosyncBus::join(const std::string& groupName, GSBusListener* listener) {
  // makeName() copies without a check of its own, so the length has to be checked here. An empty
  // name yields the same code as one that is too long.
  if (groupName.empty() || groupName.size() > kGSCorosyncMaxGroupName) return GS_BUS_TOO_LARGE;
  // corosync refuses a join too while it synchronises a new membership,
  // which a healed partition often brings twice in a row; a join refused
  // that way would leave the caller without its group for good. Between
  // tries the lock is free, so the dispatch goes on meanwhile.
  for (int attempt = 0;; ++attempt) {
    int rc;
    {
      qn::MutexLock l(mu_);
      if (joined_) return GS_BUS_ALREADY;
      rc = connectLocked();
      if (rc != GS_BUS_OK) return rc;
      cpg_name name = makeName(groupName);
      rc = busRc(cpg_join(handle_, &name));
      if (rc == GS_BUS_OK) {
        joined_ = true;
        group_ = groupName;
        // Set under the same lock as the join, so no dispatch can take the first configuration
        // without a listener.
        listener_ = listener;
        return rc;
      }
      // Closing lets the next join() connect afresh; after GS_BUS_AGAIN the connection is kept for
      // the next try.
      if (rc == GS_BUS_UNAVAILABLE) {
        closeLocked();
        return rc;
      }
    }
    if (rc != GS_BUS_AGAIN || attempt + 1 >= kJoinAgainTries) return rc;
    qn::clock().sleepFor(kAgainPause);
  }
}

// Gives up the group but neither the connection nor the listener, so dispatch() keeps running.
int GSCorosyncBus::leave() {
  qn::MutexLock l(mu_);
  if (!joined_) return GS_BUS_NOT_JOINED;
  cpg_name name = makeName(group_);
  int rc = busRc(cpg_leave(handle_, &name));
  if (rc == GS_BUS_OK) joined_ = false;
  return rc;
}

int GSCorosyncBus::multicast(const void* data, std::size_t length) {
  if (length > kGSBusMaxMessage) return GS_BUS_TOO_LARGE;
  iovec iov{const_cast<void*>(data), length};
  for (int attempt = 0;; ++attempt) {
    int rc;
    {
      qn::MutexLock l(mu_);
      if (!joined_) return GS_BUS_NOT_JOINED;
      rc = busRc(cpg_mcast_joined(handle_, CPG_TYPE_AGREED, &iov, 1));
    }
    // corosync refuses for a moment while it synchronises a new membership
    // or while its queue is full; that passes within milliseconds.
    if (rc != GS_BUS_AGAIN || attempt + 1 >= kAgainTries) return rc;
    qn::clock().sleepFor(kAgainPause);
  }
}

GSBusAddress GSCorosyncBus::self() const {
  qn::MutexLock l(mu_);
  return self_;
}

void GSCorosyncBus::quit() {
  // The flag is set before the write so that a woken dispatch() sees it. Neither the flag nor the
  // descriptor is reset, so a quit() that comes before dispatch() counts too.
  quit_ = true;
  std::uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
}

int GSCorosyncBus::pollFd() const {
  qn::MutexLock l(mu_);
  return connected_ ? fd_ : -1;
}

// Events are moved out under the lock and delivered without it, because the listener may call
// multicast(), which takes mu_. Events collected before a failure still reach the listener before
// GS_BUS_UNAVAILABLE is returned.
int GSCorosyncBus::dispatchPending() {
  std::vector<Event> events;
  GSBusListener* listener;
  bool failed = false;
  {
    qn::MutexLock l(mu_);
    if (!connected_) return GS_BUS_NOT_JOINED;
    cs_error_t rc = cpg_dispatch(handle_, CS_DISPATCH_ALL);
    events.swap(pending_);
    listener = listener_;
    if (rc != CS_OK && rc != CS_ERR_TRY_AGAIN) {
      closeLocked();
      failed = true;
    }
  }
  if (listener) {
    for (Event& e : events) {
      if (e.isMessage)
        listener->busDeliver(e.from, e.data.data(), e.data.size());
      else
        listener->busConfiguration(e.members, e.joined, e.left);
    }
  }
  return failed ? GS_BUS_UNAVAILABLE : GS_BUS_OK;
}

int GSCorosyncBus::dispatch() {
  for (;;) {
    if (quit_) return GS_BUS_QUIT;
    int fd;
    {
      qn::MutexLock l(mu_);
      if (!connected_) return GS_BUS_NOT_JOINED;
      fd = fd_;
    }
    pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return GS_BUS_UNAVAILABLE;
    }
    if (quit_) return GS_BUS_QUIT;
    if (p[0].revents == 0) continue;
    {
      qn::MutexLock l(mu_);
      // During the poll another thread may have closed the connection or opened a new one, so the
      // result counts only for the same descriptor.
      if (!connected_ || fd_ != fd) continue;
    }
    const int rc = dispatchPending();
    if (rc != GS_BUS_OK) return rc;
  }
}

// The buses it makes are connected but not joined; a failed connection gives a null pointer.
std::function<std::unique_ptr<GSBus>(const std::string&)> GSCorosyncBus::factory() {
  return [](const std::string&) -> std::unique_ptr<GSBus> {
    auto bus = std::make_unique<GSCorosyncBus>();
    if (bus->connect() != GS_BUS_OK) return nullptr;
    return bus;
  };
}

}  // namespace moxa_gscl

// GSBus: the ordered multicast group that group services are built on.
//
// A bus is one process's membership of one named group. Every message a
// member multicasts is delivered to every member (the sender included) in
// one agreed order, and membership changes are delivered in the same
// sequence as the messages (virtual synchrony): two members that both see
// configuration C see the same messages before C and the same after it.
// Group services decide votes, leaders and time-outs from that sequence
// alone, never from a member's own clock or arrival times.
//
// Two implementations: the in-process hub (GSLocalBus.h), which runs several
// members in one process and delivers on a virtual clock for unit tests, and
// corosync's closed process groups (moxa_gscl/GSCorosyncBus.h), for
// processes on one host or on several machines.
//
// Threads: listener calls are made on the thread that runs dispatch() (or
// dispatchPending()), one at a time, in delivery order. multicast(), leave() and quit() may be
// called from any thread, also from inside a listener call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace moxa_gscl {

// A member process: the transport's node id and the process id. Several
// simulated nodes on one host share a transport node id and differ by pid.
struct GSBusAddress {
  std::uint32_t nodeId = 0;
  std::uint32_t pid = 0;
  friend bool operator==(const GSBusAddress& a, const GSBusAddress& b) {
    return a.nodeId == b.nodeId && a.pid == b.pid;
  }
  friend bool operator!=(const GSBusAddress& a, const GSBusAddress& b) { return !(a == b); }
  friend bool operator<(const GSBusAddress& a, const GSBusAddress& b) {
    return a.nodeId != b.nodeId ? a.nodeId < b.nodeId : a.pid < b.pid;
  }
};

// Why a member is no longer in the group.
enum class GSBusLeaveReason : std::uint32_t {
  Left = 1,    // it called leave()
  Failed = 2,  // its process or node went away
};

struct GSBusLeaver {
  GSBusAddress address;
  GSBusLeaveReason reason = GSBusLeaveReason::Failed;
};

// Largest message a bus carries.
inline constexpr std::size_t kGSBusMaxMessage = 1024 * 1024;

class GSBusListener {
 public:
  virtual ~GSBusListener() = default;
  // A message, in the group's agreed order. `data` is lent for the call.
  virtual void busDeliver(const GSBusAddress& from, const void* data, std::size_t length) = 0;
  // A new configuration: every current member (the transport's order, the
  // same for every member), the members that joined and those that left
  // since the previous one. The first configuration a member sees has
  // itself among `joined`.
  virtual void busConfiguration(const std::vector<GSBusAddress>& members,
                                const std::vector<GSBusAddress>& joined,
                                const std::vector<GSBusLeaver>& left) = 0;
};

// Return codes of the bus calls.
enum GSBusRc : int {
  GS_BUS_OK = 0,
  GS_BUS_NOT_JOINED = 1,   // multicast or leave before join
  GS_BUS_TOO_LARGE = 2,    // message above kGSBusMaxMessage
  GS_BUS_UNAVAILABLE = 3,  // the transport is down (corosync not running, ...)
  GS_BUS_AGAIN = 4,        // transport busy; try again
  GS_BUS_ALREADY = 5,      // join on a bus that has joined
  GS_BUS_QUIT = 6,         // dispatch ended by quit()
};

class GSBus {
 public:
  virtual ~GSBus() = default;
  // Joins `groupName` (1..127 bytes); deliveries go to `listener`, which
  // must outlive the membership.
  virtual int join(const std::string& groupName, GSBusListener* listener) = 0;
  // Leaves the group; the other members see this member leave with
  // GSBusLeaveReason::Left.
  virtual int leave() = 0;
  virtual int multicast(const void* data, std::size_t length) = 0;
  // This member's address (valid after join).
  virtual GSBusAddress self() const = 0;
  // Delivers until quit() or until the transport fails; returns GS_BUS_QUIT
  // after quit(), another code on a transport failure.
  virtual int dispatch() = 0;
  virtual void quit() = 0;

  // For a caller that waits on its own thread (the controller's dispatch
  // threads): the descriptor that becomes readable when deliveries wait
  // (-1: none, only dispatch() delivers), and a call that makes the
  // deliveries waiting now without blocking: GS_BUS_OK, or, when the
  // transport failed, the code dispatch() would end with. A bus is driven
  // either by dispatch() or by these, never by both; listener calls run on
  // the thread that calls dispatchPending(), one call at a time.
  virtual int pollFd() const { return -1; }
  virtual int dispatchPending() { return GS_BUS_UNAVAILABLE; }
};

}  // namespace moxa_gscl

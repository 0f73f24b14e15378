// GSLocalHub: the in-process bus. Several members in one process (each a
// GSBus the hub makes) share named groups; every message and membership
// change of a group goes to its members' inboxes under the hub's lock, so
// all members see one agreed order. Members can be killed (the others see a
// failure leave, the killed bus stops delivering). The hub does not keep
// time: timed behaviour runs on qn::clock(), a virtual clock in tests.
//
// Threads: all calls from any thread. The hub must outlive its buses.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "moxa_gscl/GSBus.h"
#include "moxa_gscl/GSController.h"

namespace moxa_gscl {

class GSLocalHub {
 public:
  GSLocalHub();
  ~GSLocalHub();
  GSLocalHub(const GSLocalHub&) = delete;
  GSLocalHub& operator=(const GSLocalHub&) = delete;

  // A bus for the member process {nodeId, pid}; pids must be unique.
  std::unique_ptr<GSBus> createBus(std::uint32_t nodeId, std::uint32_t pid);
  // Buses made from now on offer a descriptor (GSBus::pollFd), so that the
  // controller's dispatch threads make their deliveries, as on corosync;
  // otherwise (the default) each bus delivers on its own thread.
  void setPolled(bool polled);
  // A factory for a controller: every group's bus of member {nodeId, pid}.
  GSBusFactory factory(std::uint32_t nodeId, std::uint32_t pid);
  // Kills member process {nodeId, pid}: in every group it is in, the others
  // see it leave with GSBusLeaveReason::Failed, and its buses deliver
  // nothing more (dispatch answers GS_BUS_UNAVAILABLE). Buses it makes
  // afterwards fail to join.
  void kill(std::uint32_t nodeId, std::uint32_t pid);
  // Allows the process address to join again (a restarted process).
  void revive(std::uint32_t nodeId, std::uint32_t pid);
  // A partition: the processes of `nodeId` and the others see each other
  // fail in every group (each side goes on alone) and hear only their own
  // side; heal() puts them together again, each side seeing the other join.
  void cut(std::uint32_t nodeId);
  void heal(std::uint32_t nodeId);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace moxa_gscl

// The two services the test resource manager takes from other rooms, each
// behind one interface so that the real one replaces the local stand-in
// without touching the class code:
//
//  - PimdalGroupView: what the class's replicated registry object tells
//    (its readiness, the group leader, the members by node number);
//  - PimdalEventRegistrar: the event registrations an aggregate makes on
//    its constituents' OpState (submit waits for the answer), served by
//    the node's Tarn server through the control point's Tarn session. The
//    class publishes its changes one way only: through the control point's
//    event sink, the Tarn event path every resource manager uses.
//
// The local stand-in of the group view: PimdalLocalGroup answers from the
// node's domain definition (ready at once; every node of the domain is a
// member; the leader is the node with the lowest node number).
//
// Thread safety: every member may be called from any thread. A registrar
// calls a callback without any lock of its own held; after unregisterEvent
// returned, that registration's callback is not called again.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <moxa_rmf/qn_value.h>

namespace moxa_rmf2v {
class RMRmcp;
}

namespace pimdal {

class PimdalGroupView {
 public:
  virtual ~PimdalGroupView() = default;
  // Below 0 while the registry object cannot be used yet.
  virtual int readiness(int arg) = 0;
  virtual std::uint64_t getGroupLeaderNodeId() = 0;
  virtual bool isGroupMember(std::uint32_t nodeNumber) = 0;
  // A line for the daemon's status ("" when there is nothing to say).
  virtual std::string statusText() { return std::string(); }
  // An aggregate's operational state changed on this node. Must not block
  // (called with the resource's lock held); the view keeps the state of the
  // aggregates this node answers for where the next owner finds it.
  virtual void noteAggregateState(const qn_resource_handle& /*aggregate*/, std::uint32_t /*opState*/) {}
  // Whether this node may act for an aggregate now: it runs the class's
  // aggregates (it leads the class's group). Another member's online would
  // change a copy that nobody lists and whose state is never kept.
  virtual bool canActForAggregates() { return true; }
};

class PimdalLocalGroup : public PimdalGroupView {
 public:
  // Reads the node list of the domain once.
  explicit PimdalLocalGroup(const moxa_rmf2v::RMRmcp* rmcp);
  int readiness(int) override { return 0; }
  std::uint64_t getGroupLeaderNodeId() override { return leader_; }
  bool isGroupMember(std::uint32_t nodeNumber) override;

 private:
  const moxa_rmf2v::RMRmcp* rmcp_;
  std::uint64_t leader_;
};

// One attribute of an event.
struct PimdalEventAttr {
  std::string name;
  qn_data_type_t type = QN_UNKNOWN;
  qn_value_t value{};  // scalars only
};

// One event: its error number (0: none), the resource and its attributes.
struct PimdalEvent {
  int error = 0;
  qn_resource_handle handle{};
  std::vector<PimdalEventAttr> attributes;
};

class PimdalEventCallback {
 public:
  virtual ~PimdalEventCallback() = default;
  virtual int handleCallback(const PimdalEvent& event) = 0;
};

// The answer to a registration or an unregistration.
struct PimdalRegResult {
  int errorNumber = 0;  // 0: done
  std::string message;
  std::uint64_t registrationId = 0;
};

class PimdalEventRegistrar {
 public:
  virtual ~PimdalEventRegistrar() = default;
  // Registers `callback` for events of `className` on the resources that
  // `selection` picks, whenever `expression` holds.
  virtual PimdalRegResult registerEvent(const char* className, std::uint32_t options, const char* selection,
                                        const char* expression,
                                        std::shared_ptr<PimdalEventCallback> callback) = 0;
  virtual PimdalRegResult unregisterEvent(std::uint64_t registrationId) = 0;
};

// The text of the selection an aggregate registers with.
std::string aggregateSelection(const qn_resource_handle& aggregate);
// The expression an aggregate registers with: its constituent's OpState changed.
std::string opStateChangedExpression();
inline constexpr char kAggregateSelectionFormat[] = "AggregateResource == \"0x%x 0x%x 0x%x 0x%x 0x%x 0x%x\"";

// The connection of the control point to its node's Tarn server (commands
// in, published changes out); the connection ends when it is destroyed.
class PimdalLink {
 public:
  virtual ~PimdalLink() = default;
};

// The services a class control point works with (none owned).
struct PimdalServices {
  PimdalGroupView* group = nullptr;        // null: every action runs here
  PimdalEventRegistrar* events = nullptr;  // null: aggregates watch nothing
};

}  // namespace pimdal

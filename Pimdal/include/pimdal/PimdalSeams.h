// The two services the test resource manager takes from other rooms, each
// behind one interface so that the real one replaces the local stand-in
// without touching the class code:
//
//  - PimdalGroupView: what the class's replicated registry object tells
//    (its readiness, the group leader, the members by node number);
//  - PimdalEventRegistrar: the event registrations an aggregate makes on
//    its constituents' OpState (submit waits for the answer).
//
// The local stand-ins: PimdalLocalGroup answers from the node's domain
// definition (ready at once; every node of the domain is a member; the
// leader is the node with the lowest node number). PimdalLocalEvents serves
// the registrations inside this process: the class's resource control
// points publish their OpState changes into it.
//
// Thread safety: every member may be called from any thread. A callback is
// called without any lock of the registrar held; unregisterEvent waits for
// the deliveries of that registration under way, so it must not be called
// from inside that registration's callback.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <moxa_rmf/qn_value.h>
#include <qn/mutex.h>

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
  virtual PimdalRegResult registerEvent(const char* className, std::uint32_t options,
                                        const char* selection, const char* expression,
                                        std::shared_ptr<PimdalEventCallback> callback) = 0;
  virtual PimdalRegResult unregisterEvent(std::uint64_t registrationId) = 0;
};

// Registrations inside this process. It understands the selection
// `AggregateResource == "<handle>"` and the expression
// "OpState != OpState@P" (what the aggregates register); anything else is
// refused with error number 22.
class PimdalLocalEvents : public PimdalEventRegistrar {
 public:
  static constexpr int kErrUnsupported = 22;
  static constexpr int kErrUnknownId = 2;

  PimdalRegResult registerEvent(const char* className, std::uint32_t options, const char* selection,
                                const char* expression,
                                std::shared_ptr<PimdalEventCallback> callback) override;
  PimdalRegResult unregisterEvent(std::uint64_t registrationId) override;

  // An OpState change of a resource of `className` that belongs to
  // `aggregate`: delivered to every matching registration.
  void publishOpState(const char* className, const qn_resource_handle& handle,
                      const qn_resource_handle& aggregate, std::uint32_t previous, std::uint32_t now);
  std::size_t registrationCount() const;

 private:
  struct Registration {
    std::string className;
    qn_resource_handle aggregate{};
    std::shared_ptr<PimdalEventCallback> callback;
    int busy = 0;
  };
  mutable qn::Mutex mu_;
  std::condition_variable idle_;
  std::map<std::uint64_t, Registration> regs_ QN_GUARDED_BY(mu_);
  std::uint64_t next_ QN_GUARDED_BY(mu_) = 1;
};

// The text of the selection an aggregate registers with.
std::string aggregateSelection(const qn_resource_handle& aggregate);
inline constexpr char kOpStateChangedExpression[] = "OpState != OpState@P";
inline constexpr char kAggregateSelectionFormat[] =
    "AggregateResource == \"0x%x 0x%x 0x%x 0x%x 0x%x 0x%x\"";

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
  PimdalLocalEvents* localEvents = nullptr;  // where OpState changes are published (may be null)
};

}  // namespace pimdal

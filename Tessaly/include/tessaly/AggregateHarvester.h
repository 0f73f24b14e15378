// The aggregate harvester: makes every aggregate (ResourceType 1) of the
// harvestable classes name every node of the domain in its NodeNameList,
// once over all aggregates (Harvest, also as a scheduled operation) or for
// each new aggregate (through event registrations). The daemon's start-up
// calls neither; the operations are there for whoever calls them.
//
// HarvesterBackend is what the harvester asks of Tarn; the Tarn one works
// on the control point's session (its C handle and its event
// registrations), tests give their own.
//
// Thread safety: HarvestAggregate may run on several threads at once (the
// scheduler's and the event thread), each with its own working sets.
// regHarvester and unregHarvester are not called concurrently.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <tarn/tn.h>

namespace tessaly {

class TessalyRmcp;

inline constexpr const char* harvestableClasses[] = {"Quor.Application", "Quor.ServiceIP", "Quor.Test"};
inline constexpr int numberOfharvestableClasses = 3;
inline constexpr char kNodeNameListAttr[] = "NodeNameList";
inline constexpr char kPeerNodeClass[] = "Quor.PeerNode";
inline constexpr char kAggregateSelection[] = "ResourceType=1";
inline constexpr unsigned kHarvestDelaySeconds = 3;

struct HarvestRegistration {
  int errorNumber = 0;  // 0: registered
  std::string message;
  std::uint64_t id = 0;
};

class HarvesterBackend {
 public:
  virtual ~HarvesterBackend() = default;
  // The NodeNameList of one resource (none: empty); false with `*error`.
  virtual bool queryNodeNameList(const qn_resource_handle& handle, std::vector<std::string>* names,
                                 std::string* error) = 0;
  // The NodeNameList of every node resource of "Quor.PeerNode".
  virtual bool queryPeerNodeLists(std::vector<std::vector<std::string>>* lists, std::string* error) = 0;
  virtual bool setNodeNameList(const qn_resource_handle& handle, const std::vector<std::string>& names,
                               std::string* error) = 0;
  // The aggregates of a class (selection "ResourceType=1").
  virtual std::vector<qn_resource_handle> enumerateAggregates(const char* className) = 0;
  // Calls `onNew` with each aggregate newly defined in the class.
  virtual HarvestRegistration registerNewAggregates(const char* className,
                                                    std::function<void(const qn_resource_handle&)> onNew) = 0;
  virtual void unregister(std::uint64_t registrationId) = 0;
};

// The handles a new-resource event names (none for an event with an error
// or without TN_EVENT_ASSIGN_NEW_RESOURCE).
std::vector<qn_resource_handle> newAggregatesOf(const tn_event_2_t* event);

// On the control point's Tarn session (null when it has none).
std::unique_ptr<HarvesterBackend> makeTarnHarvesterBackend(TessalyRmcp* rmcp);

}  // namespace tessaly

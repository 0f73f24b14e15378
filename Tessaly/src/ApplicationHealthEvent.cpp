// The health update of the event action: an event raises HealthState to
// its severity's value and never lowers it; the clearing event resets it.
#include <cstring>

#include <cu_error.h>
#include <cu_handle.h>
#include <qn/mutex.h>

#include "tessaly/ApplicationClassDef.h"
#include "tessaly/ApplicationRccp.h"
#include "tessaly/ApplicationRcp.h"
#include "tessaly/EventMap.h"
#include "tessaly/TarnLookups.h"
#include "tessaly/TessalyMessages.h"

namespace tessaly {

namespace {

// The match is exact and case-sensitive, so "CRITICAL" gives 4096 while "critical" falls through
// to 256.
std::uint32_t severityValue(const std::string& s) {
  static const struct {
    const char* name;
    std::uint32_t value;
  } kTable[] = {{"HARMLESS", 512}, {"WARNING", 1024}, {"MINOR", 2048}, {"CRITICAL", 4096}, {"FATAL", 8192}};
  for (const auto& row : kTable)
    if (s == row.name) return row.value;
  return 256;  // "UNKNOWN", unlisted, missing or empty
}

}  // namespace

// Parses the text into a map and works from three keys: event, severity and msg. Null text is
// treated as empty text, and a missing key reads as an empty string.
void ApplicationRcp::applyHealthEvent(const char* eventText) {
  const eventmap map(eventText != nullptr ? eventText : "");
  auto value = [&](const char* key) -> std::string {
    auto it = map.find(key);
    return it != map.end() ? it->second : std::string();
  };
  // Tested before the severity, so whatever severity a clearing event carries is not used. This is
  // the one path here that can lower the state.
  if (value("event") == "QLM_Clearing") {
    setHealthState(256);
    setHealthMessage(nullptr);
    refreshHealthState();
    return;
  }
  const std::uint32_t next = severityValue(value("severity"));
  // Only a strictly higher current state stops the event. At 2048 a WARNING (1024) is dropped,
  // message included, while a second MINOR (2048) passes and can replace the message.
  if (getHealthState() > next) return;
  setHealthState(next);
  const std::string msg = value("msg");
  // An event without msg leaves the earlier message in place.
  if (!msg.empty()) setHealthMessage(msg.c_str());
  refreshHealthState();
}

// Finds the first attribute named HealthState and copies its value out. On false, *state is left
// untouched, so callers must test the result before using it.
bool healthStateOfEvent(const tn_event_2_t* event, std::uint32_t* state) {
  if (event == nullptr || event->tn_error.tn_errnum != 0 || event->tn_attrs == nullptr) return false;
  for (std::uint32_t i = 0; i < event->tn_attr_count; ++i) {
    const tn_attribute_t& a = event->tn_attrs[i];
    if (a.tn_at_name == nullptr || std::strcmp(a.tn_at_name, "HealthState") != 0) continue;
    // The union member u32 is valid only for this data type; an entry of another type ends the
    // search.
    if (a.tn_at_dtype != QN_UINT32) return false;
    *state = a.tn_at_value.u32;
    return true;
  }
  return false;
}

// Where the events of an aggregate's registration go: the aggregate while
// it is registered, nothing once cleared. A delivery holds the lock, so a
// clear waits for the one under way.
struct ApplicationRcp::HealthEventTarget {
  explicit HealthEventTarget(ApplicationRcp* r) : rcp(r) {}
  void deliver(const tn_event_2_t* event) {
    // Held across the whole call, not just the null test, so the resource cannot be detached
    // between the test and its use.
    qn::MutexLock lk(mu);
    if (rcp != nullptr) rcp->applyConstituentHealthEvent(event);
  }
  void clear() {
    qn::MutexLock lk(mu);
    rcp = nullptr;
  }
  qn::Mutex mu;
  ApplicationRcp* rcp QN_GUARDED_BY(mu);
};

// Takes the reported value as it is, so unlike applyHealthEvent it can lower the state as well as
// raise it.
void ApplicationRcp::applyConstituentHealthEvent(const tn_event_2_t* event) {
  std::uint32_t state = 0;
  if (healthStateOfEvent(event, &state)) setHealthState(state);
}

void ApplicationRcp::startAggregateHealth() {
  auto target = std::make_shared<HealthEventTarget>(this);
  const std::string selection = "AggregateResource == " + resourceHandleText(*getResourceHandle());
  std::uint64_t id = 0;
  std::shared_ptr<TessalyTarnLookups> lookups = rccp_->tarnLookups();
  cu_error_t* e = lookups->registerHealthEvents(
      kApplicationClassName, selection, [target](const tn_event_2_t* ev) { target->deliver(ev); }, &id);
  if (e != nullptr) {
    target->clear();
    startMonitoringComplete(kDynHealthState, e);
    cu_rel_error_1(e);
    return;
  }
  std::shared_ptr<HealthEventTarget> old;
  std::uint64_t oldId = 0;
  {
    // Target and id are swapped under one lock, so a concurrent stop never pairs one
    // registration's target with another's id.
    moxa_rmf2v::RMRcpLock lk(this);
    old = std::move(pItsEventCb);
    oldId = itsRegistrationId;
    pItsEventCb = std::move(target);
    itsRegistrationId = id;
  }
  // A second start replaces the first registration.
  if (old != nullptr) {
    // Called with the resource's lock released, because clear waits for a delivery under way and
    // that delivery calls into the resource.
    old->clear();
    cu_rel_error_1(lookups->unregisterHealthEvents(oldId));
  }
  startMonitoringComplete(kDynHealthState, nullptr);
}

void ApplicationRcp::stopAggregateHealth() {
  std::shared_ptr<HealthEventTarget> target;
  std::uint64_t id = 0;
  {
    moxa_rmf2v::RMRcpLock lk(this);
    // The move empties the member, so a repeated stop finds no target, skips the unregistering and
    // completes without an error.
    target = std::move(pItsEventCb);
    id = itsRegistrationId;
    itsRegistrationId = 0;
  }
  cu_error_t* e = nullptr;
  if (target != nullptr) {
    // Cutting the target off first means no event changes the state while the unregistering is in
    // progress.
    target->clear();
    e = rccp_->tarnLookups()->unregisterHealthEvents(id);
  }
  stopMonitoringComplete(kDynHealthState, e);
  cu_rel_error_1(e);
}

void ApplicationRcp::dropHealthEvents() {
  std::shared_ptr<HealthEventTarget> target;
  {
    moxa_rmf2v::RMRcpLock lk(this);
    target = std::move(pItsEventCb);
  }
  if (target != nullptr) target->clear();
}

}  // namespace tessaly

// The state a group publishes, from the engine's Update observation of it:
// observed, binding and desired states give the operational state; the
// lock status, busy flag and move phase follow it.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "morvane/objects/RG.h"
#include "morvane/wexa/EngineNames.h"
#include "morvane/wexa/WexaBridge.h"
#include "morvane/wexa/WexaObserver.h"

namespace group_rows {

// "status/observed"
constexpr std::int32_t kUnknown = 1, kNodeGone = 2, kOffline = 4, kFailed = 8, kPendingOnline = 0x100,
                       kOnline = 0x200, kDegraded = 0x400, kStuck = 0x800, kPendingOffline = 0x1000,
                       kWasOnline = 0x2000, kIneligible = 0x4000;
// "status/binding"
constexpr std::uint32_t kUnbound = 1, kBound = 2, kUnwanted = 4, kUnbindable = 8, kSacrificed = 0x10,
                        kSacrificial = 0x20, kCheck = 0x80, kLoop = 0x100, kNegative = 0x80000000u;

// The code goes out only in a simulation, where SetRGState records it in place of changing the
// group. The line pointer is kept, not copied here, so callers pass string literals.
GroupVerdict state(tarn_opstate_t s, int code, const char* line) {
  GroupVerdict v;
  v.valid = true;
  v.state = s;
  v.simulationCode = code;
  v.eventLine = line;
  return v;
}

// Leaves valid as GroupVerdict sets it up; SetRGState reads place, message and value only when
// valid is false.
GroupVerdict invalid(const char* place, const char* message, std::int32_t value) {
  GroupVerdict v;
  v.place = place;
  v.message = message;
  v.value = value;
  return v;
}

// Compares whole values, not bits: a binding of 0x6 equals neither kBound nor kUnwanted and so
// matches no list holding just those. groupStateOf therefore reduces combined bindings before the
// tables see them.
bool oneOf(std::uint32_t b, std::initializer_list<std::uint32_t> values) {
  for (std::uint32_t x : values)
    if (b == x) return true;
  return false;
}

// The rows both tables share: states that do not depend on the desired
// state or the binding.
GroupVerdict steadyState(std::int32_t observed, const char* invalidPlace) {
  // Reached from the default branch of either table, so invalidPlace tells which one met the
  // unexpected value: "5162" for desired online, "4976" for desired offline.
  switch (observed) {
    case kUnknown:
      return state(TARN_OPSTATE_UNKNOWN, 7, "   ResGroup is Unknown ");
    case kNodeGone:
    case kFailed:
      return state(TARN_OPSTATE_FAILED_OFFLINE, 5, "   ResGroup is Failed_Offline");
    case kStuck:
      return state(TARN_OPSTATE_STUCK_ONLINE, 6, "   ResGroup is Stuck_Online");
    case kIneligible:
      return state(TARN_OPSTATE_INELIGIBLE, 5, "   ResGroup is Ineligible");
    default:
      return invalid(invalidPlace, "SetRGState: Invalid observed status", observed);
  }
}

GroupVerdict desiredOnline(std::int32_t observed, std::uint32_t binding, std::int32_t automation) {
  // Must come before up is computed: with automation 1, kWasOnline then does not count as up and
  // ends in steadyState as Unknown, whatever the binding. With other automation values it is
  // treated like kOnline.
  if (automation == 1 && observed == kWasOnline) observed = kUnknown;
  const bool up = observed == kOnline || observed == kDegraded || observed == kWasOnline;
  // Manual automation: the engine binds nothing, so the binding does not
  // tell whether the group is where it should be.
  if (automation == 1 && (up || observed == kOffline)) binding = kBound;
  // For a group that is up, the binding decides whether it is settled. kOnline with kBound gives
  // Online, with kSacrificial Pending_Offline, and with kUnbound Pending_Online, since the wanted
  // binding is not there yet.
  if (up) {
    if (binding == kSacrificial)
      return state(TARN_OPSTATE_PENDING_OFFLINE, 6, "   ResGroup is Pending_Offline 3");
    if (binding == kBound || binding == kLoop) return state(TARN_OPSTATE_ONLINE, 6, "   ResGroup is Online");
    return state(TARN_OPSTATE_PENDING_ONLINE, 6, "   ResGroup is Pending_Online");
  }
  switch (observed) {
    // Failed bindings are tested first, then those that merely leave the group down. What remains,
    // such as kBound, means the group is on its way up. With automation 1 the binding was forced
    // to kBound above, so an offline group gets Pending_Online here.
    case kOffline:
      if (oneOf(binding, {kUnbindable, kSacrificed, kNegative}))
        return state(TARN_OPSTATE_FAILED_OFFLINE, 5, "   ResGroup is Failed_Offline");
      if (oneOf(binding, {kUnbound, kUnwanted, kCheck, kLoop}))
        return state(TARN_OPSTATE_OFFLINE, 7, "   ResGroup is Offline");
      return state(TARN_OPSTATE_PENDING_ONLINE, 7, "   ResGroup is Pending_Online");
    case kPendingOnline:
      return state(TARN_OPSTATE_PENDING_ONLINE, 6, "   ResGroup is Pending_Online");
    case kPendingOffline:
      return state(TARN_OPSTATE_PENDING_OFFLINE, 6, "   ResGroup is Pending_Offline 4");
    default:
      return steadyState(observed, "5162");
  }
}

GroupVerdict desiredOffline(std::int32_t observed, std::uint32_t binding) {
  // A group that is down while still bound counts as plain Offline; without this, kOffline with
  // kBound would fall through to Pending_Offline 1.
  if (binding == kBound) binding = kUnbound;
  switch (observed) {
    case kPendingOnline:
    case kOnline:
    case kDegraded:
    case kPendingOffline:
    case kWasOnline:
      return state(TARN_OPSTATE_PENDING_OFFLINE, 6, "   ResGroup is Pending_Offline 2");
    case kOffline:
      // kSacrificed is a normal Offline here, while desiredOnline reports the same pair as
      // Failed_Offline. Bindings in neither list, such as kSacrificial, give Pending_Offline 1.
      if (oneOf(binding, {kUnbound, kUnwanted, kSacrificed, kCheck}))
        return state(TARN_OPSTATE_OFFLINE, 7, "   ResGroup is Offline");
      if (oneOf(binding, {kUnbindable, kNegative}))
        return state(TARN_OPSTATE_FAILED_OFFLINE, 5, "   ResGroup is Failed_Offline");
      return state(TARN_OPSTATE_PENDING_OFFLINE, 7, "   ResGroup is Pending_Offline 1");
    default:
      return steadyState(observed, "4976");
  }
}

// Returns its own copy of the text, because the IString is destroyed on return.
std::string groupNameOf(ResBase* obj) {
  IString n;
  engineName(obj, n, nullptr, false, false, false);
  return n.c_str();
}

}  // namespace group_rows

// Reduces the raw observation to values the tables can compare exactly, then picks a table by
// desired state. The order of the steps matters, as later ones test what earlier ones wrote.
GroupVerdict groupStateOf(const GroupObservation& o) {
  using namespace group_rows;
  std::int32_t observed = o.observed;
  std::int32_t desired = o.desired;
  auto binding = static_cast<std::uint32_t>(o.binding);
  // kLoop wins over the other bits, because the assignment replaces the whole value: 0x80000100
  // becomes kSacrificed, not kNegative.
  if ((binding & kLoop) != 0) binding = kSacrificed;
  // Drops two bits that would defeat the exact comparisons: 0x202 becomes 2, which is kBound. A
  // remaining kNegative then absorbs whatever else is set.
  binding &= ~(0x200u | 0x10000000u);
  if ((binding & kNegative) != 0) binding = kNegative;
  // A null element that is unbound or sacrificed counts as unbound. If it is offline but desired
  // online, it is reported as Pending_Online, where kOffline with kUnbound would have given
  // Offline.
  if (o.nullElement && (binding & (kUnbound | kSacrificed)) != 0) {
    binding = kUnbound;
    if ((observed & kOffline) != 0 && desired == 1) observed = kPendingOnline;
  }
  // A sacrificed offline group whose default is online is judged by the online table, giving
  // Failed_Offline instead of Offline unless automation is 1. Null elements no longer match, since
  // their kSacrificed was rewritten above.
  if (desired == 2 && o.desiredDefault == 1 && (observed & kOffline) != 0 && binding == kSacrificed)
    desired = 1;
  if (desired == 1) return desiredOnline(observed, binding, o.automation);
  // A desired state of 0 still yields a state from the offline table; the flag only makes
  // SetRGState log it.
  if (desired == 0 || desired == 2 || desired == 4) {
    GroupVerdict v = desiredOffline(observed, binding);
    v.noValidDesired = desired == 0;
    return v;
  }
  return invalid("5169", "SetRGState: Invalid desired status", desired);
}

// Matches the phase exactly, so a value combining two phases finds no row and returns an empty
// verdict, which SetRGState reports as an error. Several phases share a status and differ only in
// the logged line: 0x40, 0x80 and 0x100 all give 64.
MoveVerdict moveStatusOf(std::int32_t phase) {
  struct Row {
    std::int32_t phase;
    std::uint32_t status;
    const char* line;
  };
  static constexpr Row kRows[] = {
      {0, 1, "ResGroup Move Status is Not Supported"},
      {1, 2, "ResGroup Move Status is None"},
      {2, 4, "ResGroup Move Status is Preparing"},
      {4, 8, "ResGroup Move Status is Execution Stop"},
      {8, 16, "ResGroup Move Status is Canceling"},
      {0x10, 32, "ResGroup Move Status is Execution Start (Online)"},
      {0x20, 32, "ResGroup Move Status is Execution Start (Skip Offline)"},
      {0x40, 64, "ResGroup Move Status is Execution Backout (Online Failed)"},
      {0x80, 64, "ResGroup Move Status is Execution Backout (Online In Place)"},
      {0x100, 64, "ResGroup Move Status is Execution Backout (Online In Place)"},
      {0x200, 128, "ResGroup Move Status is Completing"},
      {0x400, 16, "ResGroup Move Status is Cancelling"},
  };
  for (const Row& r : kRows)
    if (r.phase == phase) return MoveVerdict{true, r.status, r.line};
  return MoveVerdict{};
}

namespace {
// Atomic, so the sink can be replaced while another thread is in SetRGState.
std::atomic<WexaObserver::GroupStateSink> gGroupStateSink{nullptr};
}  // namespace

void WexaObserver::setGroupStateSink(GroupStateSink sink) { gGroupStateSink.store(sink); }

// Observed, binding and desired are required: if one is missing, the error is set and the group
// stays untouched. The other variables are optional and leave their part of the observation at its
// initial value.
void WexaObserver::SetRGState(RG* group, AgentOrder* order) {
  if (group == nullptr) {
    bridge_.setRc(RC_SNO, "4698", "SetRGState: Called with null Resource");
    return;
  }
  if (order == nullptr) {
    bridge_.setRc(RC_SNO, "4703", "SetRGState: Called with null Order");
    return;
  }
  GroupObservation o;
  const char* text = nullptr;
  if (find_inAgentOrder(order, "status/observed", &o.observed, nullptr) != 0) {
    bridge_.setRc(RC_SNO, "4710", "SetRGState: Status/observed variable not found on observation");
    return;
  }
  if (find_inAgentOrder(order, "status/binding", &o.binding, nullptr) != 0) {
    bridge_.setRc(RC_SNO, "4719", "SetRGState: Status/binding variable not found on observation");
    return;
  }
  if (find_inAgentOrder(order, "status/desired", &o.desired, nullptr) != 0) {
    bridge_.setRc(RC_SNO, "4733", "SetRGState: Status/desired variable not found on observation");
    return;
  }
  find_inAgentOrder(order, "request/busy", &o.busy, nullptr);
  // The lock value is published below as 0 for 0 or 2 and as 1 for anything else.
  if (find_inAgentOrder(order, "lock/status", &o.lock, nullptr) != 0)
    bridge_.log("SetRGState: lock/status variable not found on observation");
  // Sets the error but goes on, so the state is still published; phase 0 then gives move status 1,
  // Not Supported.
  if (find_inAgentOrder(order, "order/move/phase", &o.phase, nullptr) != 0) {
    bridge_.setRc(RC_SNO, "4775", "SetRGState: order/move/phase variable not found on observation");
    o.phase = 0;
  }
  Ixo_Int unused = 0;
  if (find_inAgentOrder(order, "request/desiredMove/token", &unused, &text) == 0 && text != nullptr) {
    // Parsed into a local array first, so that a token with fewer than four readable words leaves
    // o.token as it was. "1a 2b 3c 4d" gives 0x1a, 0x2b, 0x3c and 0x4d.
    unsigned w[4] = {0, 0, 0, 0};
    const char* at = text;
    int read = 0;
    for (; read < 4; ++read) {
      char* end = nullptr;
      // strtoul does not clear errno on success, so an old ERANGE would otherwise reject a good
      // word.
      errno = 0;
      const unsigned long v = std::strtoul(at, &end, 16);
      // end == at means no digits were read. The upper bound matters where unsigned long has 64
      // bits, as the cast would silently cut off the high part.
      if (end == at || errno != 0 || v > 0xfffffffful) break;
      w[read] = static_cast<unsigned>(v);
      at = end;
    }
    if (read == 4)
      for (int i = 0; i < 4; ++i) o.token[i] = w[i];
  } else {
    bridge_.log("SetRGState: request/desiredMove/token variable not found on observation");
  }
  find_inAgentOrder(order, "correlation/flag/automation", &o.automation, nullptr);
  Ixo_Int nullElement = 0;
  find_inAgentOrder(order, "flag/nullElement", &nullElement, nullptr);
  o.nullElement = nullElement != 0;
  find_inAgentOrder(order, "status/desired/default", &o.desiredDefault, nullptr);

  const std::string name = group_rows::groupNameOf(group);
  const GroupVerdict v = groupStateOf(o);
  if (v.noValidDesired) bridge_.log("   ResGroup has no valid desiredState !", name.c_str());
  // The lock of this same update is the group's before its state goes out:
  // the sink publishes both.
  if (!simulating_) group->setRGLockStatus(o.lock == 0 || o.lock == 2 ? 0 : 1);
  // A simulation only collects codes and logs; the group and the sink are left alone.
  if (v.valid) {
    if (simulating_)
      simCodes_.push_back(v.simulationCode);
    else {
      group->setRGState(v.state);
      // Loaded once, so the pointer tested is the one called even if the sink changes in between.
      // It runs after setRGState, so the group already holds the new state.
      if (GroupStateSink sink = gGroupStateSink.load()) sink(group, v.state);
    }
    bridge_.log(v.eventLine, name.c_str());
  } else {
    // An invalid verdict does not end the update: outside a simulation, busy flag and move status
    // are still set below.
    const std::string value = std::to_string(v.value);
    bridge_.setRc(RC_SNO, v.place, v.message, value.c_str());
  }
  if (simulating_) return;
  group->setIsBusy(o.busy != 0);
  const MoveVerdict m = moveStatusOf(o.phase);
  // An unknown phase leaves the previous move status and token on the group.
  if (!m.valid) {
    const std::string value = std::to_string(o.phase);
    bridge_.setRc(RC_SNO, "5301", "SetRGState: Unexpected group move status value", value.c_str());
    return;
  }
  bridge_.log(m.eventLine, name.c_str());
  group->setRGMoveStatus(m.status, o.token);
}

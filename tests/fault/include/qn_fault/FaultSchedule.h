// The fault lab's schedule: a seeded random list of steps against a domain
// of `machines` machines (three or five). Each step is whole in itself (a
// fault and, where the fault lasts, its repair), so the list depends on the
// seed alone and a run is replayed from its seed: the same steps in the
// same order. What a step acts on that only the running domain knows (which
// node is the master, which constituent runs) is resolved when it runs.
//
// Thread safety: a value; none needed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qn_fault {

enum class StepKind : std::uint8_t {
  KillMasterDaemon,   // kill -9 of the master's recovery daemon
  KillMemberDaemon,   // kill -9 of a recovery daemon that is not the master
  KillMoxad,          // kill -9 of a node's moxad (and so of its subsystems), then its start
  KillManager,        // kill -9 of a node's test resource manager
  KillGlobalManager,  // kill -9 of a node's global resource manager
  KillCorosync,       // kill -9 of a machine's corosync, then its start
  NodeRestart,        // a node stopped (moxad's SIGTERM), then started again
  Partition,          // the machines split into sides, then joined
  ForceFailed,        // the constituent of the group's top resource that runs, forced failed
  RequestOnline,      // operator requests on the group "app"
  RequestOffline,
  RequestLock,
  RequestCancel,       // the lock withdrawn
  DefineGroup,         // a new group with a member, defined on a node
  UndefineGroup,       // the newest such group and its members undefined
  RequestMove,         // the operator's move of "app" away from its node
  ChangeResource,      // a group's member list (or its description) changed
  ChangeRelationship,  // the type of the relationship between C and A changed
  ChangeEquivalency,   // the members of an equivalency changed (its selection)
  ChangeInFlight,      // a definition or a change asked, the master's daemon killed before its answer
  TwoAtOnce,           // two of the above, the second before the first has settled
};
inline constexpr int kStepKinds = static_cast<int>(StepKind::TwoAtOnce) + 1;

struct Step {
  StepKind kind = StepKind::KillMasterDaemon;
  // The node (1..machines) a node step acts on; 0 where the domain names it.
  int node = 0;
  // Partition: the sides (each a list of machines).
  std::vector<std::vector<int>> sides;
  // TwoAtOnce: the two steps (each of a kind that is not TwoAtOnce).
  std::vector<Step> both;
  // ChangeInFlight: a definition (0) or a change (1), and the time between
  // the request and the kill (0 to 75 ms).
  int variant = 0;
  int delayMs = 0;
};

// A step's kind as the lab's output names it ("kill-master-daemon").
const char* kindName(StepKind kind);
// The step in one line ("partition 1,2|3").
std::string describe(const Step& step);
// "1,2|3" for sides.
std::string sidesText(const std::vector<std::vector<int>>& sides);

// `count` steps from `seed` for `machines` machines (3..5); the same
// arguments give the same steps. Kinds in `leaveOut` are never drawn (a
// kind whose fault is known and open, left out of a long run so that the
// run goes on to find others).
std::vector<Step> makeSchedule(std::uint64_t seed, int machines, int count,
                               const std::vector<StepKind>& leaveOut = {});
// The kind a name gives (kindName's), false for none.
bool kindNamed(const std::string& name, StepKind* kind);

}  // namespace qn_fault

/*
 * Turns a seed into a repeatable list of fault steps and gives steps and kinds their text forms.
 * One random engine runs through the whole schedule: each step first draws a weighted kind, then
 * the details that kind needs, such as a node, a delay or the sides of a split. The number and
 * order of draws are therefore part of what a seed means, and adding, removing or reordering a
 * draw changes the steps that follow. The text side names kinds, describes steps for output and
 * maps a name back to its kind.
 */
#include "qn_fault/FaultSchedule.h"

#include <algorithm>
#include <array>
#include <random>

namespace qn_fault {

namespace {

// How often each kind comes, out of the sum. The faults that cost most
// when mishandled (the master's death, lost quorum) come most often.
struct Weight {
  StepKind kind;
  int weight;
};
// The weights add up to 108, so with nothing left out KillMasterDaemon comes 12 times in 108.
// Entry order matters as well as weight, since drawKind walks the table from the top: reordering
// it changes what an existing seed yields.
constexpr std::array<Weight, kStepKinds> kWeights = {{
    {StepKind::KillMasterDaemon, 12}, {StepKind::KillMemberDaemon, 7},  {StepKind::KillMoxad, 5},
    {StepKind::KillManager, 5},       {StepKind::KillGlobalManager, 3}, {StepKind::KillCorosync, 5},
    {StepKind::NodeRestart, 7},       {StepKind::Partition, 10},        {StepKind::ForceFailed, 7},
    {StepKind::RequestOnline, 6},     {StepKind::RequestOffline, 4},    {StepKind::RequestLock, 3},
    {StepKind::RequestCancel, 3},     {StepKind::DefineGroup, 5},       {StepKind::UndefineGroup, 3},
    {StepKind::RequestMove, 4},       {StepKind::ChangeResource, 3},    {StepKind::ChangeRelationship, 3},
    {StepKind::ChangeEquivalency, 3}, {StepKind::ChangeInFlight, 5},    {StepKind::TwoAtOnce, 5},
}};

// The engine is std::mt19937_64, whose sequence the standard fixes; the
// draws below use only its raw numbers (the distributions' algorithms are
// each library's own), so a seed gives the same list everywhere.
class Draw {
 public:
  explicit Draw(std::uint64_t seed) : engine_(seed) {}
  // 0..n-1.
  int below(int n) { return static_cast<int>(engine_() % static_cast<std::uint64_t>(n)); }

 private:
  // Each draw advances this state, so a Draw has to be passed by reference; a copy would repeat
  // the same numbers.
  std::mt19937_64 engine_;
};

// Draws a kind in proportion to its weight among those still allowed. The same filter is used for
// the sum and for the walk, which keeps the drawn number inside the walked range. Leaving a kind
// out changes the sum, so the same seed then gives a different schedule.
StepKind drawKind(Draw& d, bool single, const std::vector<StepKind>& leaveOut) {
  auto drawn = [&](StepKind k) {
    return !(single && k == StepKind::TwoAtOnce) &&
           std::find(leaveOut.begin(), leaveOut.end(), k) == leaveOut.end();
  };
  int sum = 0;
  for (const Weight& w : kWeights)
    if (drawn(w.kind)) sum += w.weight;
  // With every kind left out there is nothing to draw from, and below(0) would be a remainder by
  // zero.
  if (sum == 0) return StepKind::KillMasterDaemon;
  int at = d.below(sum);
  for (const Weight& w : kWeights) {
    if (!drawn(w.kind)) continue;
    // With the full table, at = 20 passes KillMasterDaemon (20 - 12 = 8) and KillMemberDaemon (8 -
    // 7 = 1), then stops at KillMoxad because 1 < 5.
    if (at < w.weight) return w.kind;
    at -= w.weight;
  }
  return StepKind::KillMasterDaemon;
}

// The machines 1..n in a drawn order.
std::vector<int> shuffled(Draw& d, int n) {
  std::vector<int> m(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) m[static_cast<std::size_t>(i)] = i + 1;
  // Fisher-Yates from the back: position i swaps with one of 0..i, itself included, so a machine
  // may stay where it is. It takes n - 1 draws.
  for (int i = n - 1; i > 0; --i)
    std::swap(m[static_cast<std::size_t>(i)], m[static_cast<std::size_t>(d.below(i + 1))]);
  return m;
}

// Cuts a shuffled list of the machines into consecutive runs, so each machine lands on exactly one
// side. The sizes have to add up to the machine count.
std::vector<std::vector<int>> drawSides(Draw& d, int machines) {
  const std::vector<int> m = shuffled(d, machines);
  // Three machines: 2|1. Five: 2|3 or 2|2|1.
  std::vector<std::size_t> sizes;
  if (machines == 3) {
    sizes = {2, 1};
  } else if (machines == 4) {
    sizes = d.below(2) == 0 ? std::vector<std::size_t>{3, 1} : std::vector<std::size_t>{2, 2};
  } else {
    // These sizes suit five machines. 3|2 leaves a side with a majority, while in 2|2|1 no side
    // has more than half of five.
    sizes = d.below(2) == 0 ? std::vector<std::size_t>{3, 2} : std::vector<std::size_t>{2, 2, 1};
  }
  std::vector<std::vector<int>> sides;
  std::size_t at = 0;
  for (std::size_t s : sizes) {
    std::vector<int> side(m.begin() + static_cast<std::ptrdiff_t>(at),
                          m.begin() + static_cast<std::ptrdiff_t>(at + s));
    // Sorting affects only how a side reads, not who is in it: the order 4,1,5,2,3 cut 3|2 becomes
    // 1,4,5 and 2,3.
    std::sort(side.begin(), side.end());
    sides.push_back(side);
    at += s;
  }
  return sides;
}

// Draws the kind first and then only the fields that kind uses. With single set, TwoAtOnce can't
// be drawn, which keeps the recursion below one level deep.
Step drawStep(Draw& d, int machines, bool single, const std::vector<StepKind>& leaveOut) {
  Step s;
  s.kind = drawKind(d, single, leaveOut);
  switch (s.kind) {
    case StepKind::KillMoxad:
    case StepKind::KillManager:
    case StepKind::KillGlobalManager:
    case StepKind::KillCorosync:
    case StepKind::NodeRestart:
    case StepKind::DefineGroup:
    case StepKind::RequestOnline:
    case StepKind::RequestOffline:
    case StepKind::RequestLock:
    case StepKind::RequestCancel:
    case StepKind::UndefineGroup:
    case StepKind::RequestMove:
    case StepKind::ChangeResource:
    case StepKind::ChangeRelationship:
    case StepKind::ChangeEquivalency:
      // Machines are numbered from 1, which leaves 0 to mean no node, as describe reads it.
      s.node = d.below(machines) + 1;
      break;
    case StepKind::ChangeInFlight:
      s.node = d.below(machines) + 1;
      // Variant 0 is a definition and 1 a change, as describe prints them. The delay that follows
      // runs from 0 to 75 ms in steps of 5.
      s.variant = d.below(2);
      // From at once to past a change's usual answer (moxa's start and a
      // commit take some tens of milliseconds).
      s.delayMs = d.below(16) * 5;
      break;
    case StepKind::Partition:
      s.sides = drawSides(d, machines);
      break;
    case StepKind::TwoAtOnce: {
      // Two faults that can overlap: neither a partition nor a node away
      // beside another, so that a quorate side stays (the lab checks a
      // side without quorum on its own steps).
      auto overlapping = [](StepKind k) {
        return k != StepKind::Partition && k != StepKind::NodeRestart && k != StepKind::KillCorosync &&
               k != StepKind::KillMoxad;
      };
      // A step that may not overlap is thrown away and another drawn. The discarded one has still
      // used up its random numbers, so changing the filter shifts the rest of the schedule. Both
      // halves may be of the same kind.
      while (s.both.size() < 2) {
        Step one = drawStep(d, machines, true, leaveOut);
        if (overlapping(one.kind)) s.both.push_back(one);
      }
      break;
    }
    default:
      break;
  }
  return s;
}

}  // namespace

const char* kindName(StepKind kind) {
  switch (kind) {
    case StepKind::KillMasterDaemon:
      return "kill-master-daemon";
    case StepKind::KillMemberDaemon:
      return "kill-member-daemon";
    case StepKind::KillMoxad:
      return "kill-moxad";
    case StepKind::KillManager:
      return "kill-test-manager";
    case StepKind::KillGlobalManager:
      return "kill-global-manager";
    case StepKind::KillCorosync:
      return "kill-corosync";
    case StepKind::NodeRestart:
      return "node-restart";
    case StepKind::Partition:
      return "partition";
    case StepKind::ForceFailed:
      return "force-failed";
    case StepKind::RequestOnline:
      return "request-online";
    case StepKind::RequestOffline:
      return "request-offline";
    case StepKind::RequestLock:
      return "request-lock";
    case StepKind::RequestCancel:
      return "request-cancel-lock";
    case StepKind::DefineGroup:
      return "define-group";
    case StepKind::UndefineGroup:
      return "undefine-group";
    case StepKind::RequestMove:
      return "request-move";
    case StepKind::ChangeResource:
      return "change-resource";
    case StepKind::ChangeRelationship:
      return "change-relationship";
    case StepKind::ChangeEquivalency:
      return "change-equivalency";
    case StepKind::ChangeInFlight:
      return "change-in-flight";
    case StepKind::TwoAtOnce:
      return "two-at-once";
  }
  // Reached only by a value outside the cases above. A new kind needs its own case, or kindNamed
  // can't find it by name.
  return "?";
}

// {{1,3},{2}} becomes "1,3|2".
std::string sidesText(const std::vector<std::vector<int>>& sides) {
  std::string t;
  for (std::size_t i = 0; i < sides.size(); ++i) {
    if (i != 0) t += "|";
    for (std::size_t j = 0; j < sides[i].size(); ++j) t += (j != 0 ? "," : "") + std::to_string(sides[i][j]);
  }
  return t;
}

// Builds the text from whichever fields are set, for example "change-in-flight n2 define +35ms". A
// pair is described by calling this again for each half, so a non-empty both has to hold two
// steps.
std::string describe(const Step& step) {
  std::string t = kindName(step.kind);
  if (step.node != 0) t += " n" + std::to_string(step.node);
  if (!step.sides.empty()) t += " " + sidesText(step.sides);
  if (step.kind == StepKind::ChangeInFlight)
    t += std::string(step.variant == 0 ? " define" : " change") + " +" + std::to_string(step.delayMs) + "ms";
  if (!step.both.empty()) t += " [" + describe(step.both[0]) + " + " + describe(step.both[1]) + "]";
  return t;
}

std::vector<Step> makeSchedule(std::uint64_t seed, int machines, int count,
                               const std::vector<StepKind>& leaveOut) {
  // One engine serves all steps, so a longer schedule from the same seed, machines and left-out
  // kinds begins with the shorter one.
  Draw d(seed);
  std::vector<Step> steps;
  // A negative count is raised to 0 before the cast, which would otherwise turn it into a huge
  // size; the loop then adds nothing.
  steps.reserve(static_cast<std::size_t>(std::max(count, 0)));
  for (int i = 0; i < count; ++i) steps.push_back(drawStep(d, machines, false, leaveOut));
  return steps;
}

// Tries the values 0 to kStepKinds - 1, so the kinds have to be numbered without gaps from 0. An
// unknown name leaves *kind untouched.
bool kindNamed(const std::string& name, StepKind* kind) {
  for (int i = 0; i < kStepKinds; ++i)
    if (name == kindName(static_cast<StepKind>(i))) {
      *kind = static_cast<StepKind>(i);
      return true;
    }
  return false;
}

}  // namespace qn_fault

/*
 * Builds a model of a small cluster directly in the decision engine and then plays the daemon's
 * part towards it. The constructor makes engine, agent and queue, then the cluster, the nodes and
 * the resource groups, in that order because relationships name what was made earlier. From then
 * on settle() drives rounds: answer() writes the replies to the last orders inside a work item,
 * the end of the item lets the engine decide, and drain() turns the new orders into the replies of
 * the next round, kept in pending_ and confirms_. A changed group goes through beginChange(),
 * keepOthers() and endChange(), which share one open replace transaction.
 */
#include "cluster_mirror.h"

#include <cstdio>
#include <cstdlib>

#include "wexae_dump.h"

namespace qnbench {

namespace {

constexpr const char* kAgent = "ZENOR_Agent/AGT";
constexpr const char* kClusterResource = "Cluster";
constexpr const char* kConfigCluster = "ZENOR Config";
constexpr const char* kConfigNodes = "ZENOR Nodes";
constexpr const char* kConfigResources = "ZENOR Resources";

// These strings serve both ways: linkAgent() hands them to the engine, and drain() compares the
// role of every order with them, so both sides must use the same spelling.
constexpr const char* kRoleBasic = "BasicAgent";
constexpr const char* kRoleManager = "ClusterManager";
constexpr const char* kRoleObserver = "CMObserver";
// The callers of linkAgent() pass the length of these lists by hand; a role added here needs the
// count changed at each call too.
constexpr const char* kRolesAll[] = {kRoleBasic, kRoleManager, kRoleObserver};
constexpr const char* kRolesManaged[] = {kRoleBasic, kRoleManager};
constexpr const char* kRolesObserved[] = {kRoleBasic, kRoleObserver};
constexpr const char* kTriggers[] = {"ZenorBase", "ZenorPublish", "ZenorAutoLock"};
constexpr const char* kClusterTriggers[] = {"MoveControl"};

constexpr const char* kRelInCluster = "InCluster";
constexpr const char* kRelRunsOn = "RunsOn";
constexpr const char* kRelHasMember = "HasMember";
// A prefix, not a whole name: makeFloating() appends the node number, giving "Selects/2" for the
// constituent on node 2.
constexpr const char* kRelSelects = "Selects/";
constexpr const char* kRelMovePropagator = "MovePropagator";
constexpr const char* kRelStartsAfter = "StartsAfter";
constexpr const char* kRelCollocated = "Collocated";

constexpr const char* kVarReported = "status/reported";
constexpr const char* kVarObserved = "status/observed";
constexpr const char* kVarOperational = "status/operational";
constexpr const char* kVarFailed = "flag/failed";
constexpr const char* kVarProgress = "order/automation/progress";
constexpr const char* kVarProgressReason = "order/automation/progress/reason";

// Order ids have a meaning only together with the role: the first three belong to ClusterManager
// orders, the fourth to CMObserver ones. drain() compares them for equality, not as bits.
constexpr unsigned kOrderOnline = 1;
constexpr unsigned kOrderOffline = 2;
constexpr unsigned kOrderReset = 4;
constexpr unsigned kObserveConfirm = 8;
constexpr const char* kValueConfirm = "flag/confirm";

// Numbers are matched per variable. The 8 of a failed report and the 8 of an operational error go
// to different variables and are separate constants for that reason.
constexpr Ixo_Int kReportedOnline = 512;
constexpr Ixo_Int kReportedOffline = 4;
constexpr Ixo_Int kReportedFailed = 8;
constexpr Ixo_Int kOperationalOkay = 2;
constexpr Ixo_Int kOperationalError = 8;
constexpr Ixo_Int kProgressAccepted = 2;

// Every resource is made in the same push.
constexpr Ixo_Int kConfigToken = 1;
// Slots 1 to 3 lie in the first mask word.
constexpr Ixo_Int kAllNodesMask = (1 << kNodeCount) - 1;

// Names built by appending (gcc 12 warns falsely on "x" + std::to_string()).
std::string named(const char* head, int i, const char* tail) {
  std::string s(head);
  s.append(std::to_string(i));
  s.append(tail);
  return s;
}

// Nodes count from 1, so nodes 1, 2 and 3 give 1, 2 and 4, which together make kAllNodesMask (7).
// Node 0 would shift by a negative amount, which is undefined.
Ixo_Int nodeBit(int node) { return 1 << (node - 1); }

// Gives only the text that goes with the number; a state without a case of its own still gets a
// text, never null.
const char* reportedText(Ixo_Int reported) {
  switch (reported) {
    case kReportedOnline:
      return "Online";
    case kReportedOffline:
      return "Offline";
    case kReportedFailed:
      return "Failed offline";
    default:
      return "Reported";
  }
}

void check(int rc, const char* what) {
  // A refused mirror call means the bench no longer builds the cluster it
  // claims to measure: stop rather than print figures for something else.
  if (rc != IXO_RC_OK) {
    std::fprintf(stderr, "bench_wexae_decide: %s answered %d\n", what, rc);
    std::abort();
  }
}

// Clearing an empty selection answers 4, which counts as success.
void checkClear(int rc, const char* what) {
  if (rc != IXO_RC_OK && rc != IXO_RC_NOTHING) check(rc, what);
}

}  // namespace

// The total can exceed the sum of the other fields, because drain() also counts orders there whose
// role is none of the three it knows.
OrderCount& OrderCount::operator+=(const OrderCount& o) {
  total += o.total;
  online += o.online;
  offline += o.offline;
  reset += o.reset;
  otherManager += o.otherManager;
  observations += o.observations;
  basic += o.basic;
  return *this;
}

// The four name builders are the sole link between a number and its engine resource: making,
// looking up, reporting and keeping all go through them. Resource 7 on node 2 is
// "rsc7/Fixed/Quor.Test/node2", under the floating resource "rsc7/Float/Quor.Test".
std::string ClusterMirror::nodeName(int node) { return named("node", node, "/Node/Quor.PeerNode"); }
std::string ClusterMirror::groupName(int group) {
  return named("grp", group, "/ResGroup/Quor.ResourceGroup");
}
std::string ClusterMirror::floatingName(int resource) { return named("rsc", resource, "/Float/Quor.Test"); }
std::string ClusterMirror::constituentName(int resource, int node) {
  return named("rsc", resource, "/Fixed/Quor.Test/") + named("node", node, "");
}

ClusterMirror::ClusterMirror(int resources) : resources_(resources) {
  // The last run must be full as well. With groups of 5 in runs of 3, for example, 30 resources
  // would pass and 35 would stop the bench, since 35 % 15 is 5.
  if (resources <= 0 || resources % (kResourcesPerGroup * kGroupsPerRun) != 0) {
    std::fprintf(stderr, "bench_wexae_decide: %d resources do not fill runs of %d groups of %d\n", resources,
                 kGroupsPerRun, kResourcesPerGroup);
    std::abort();
  }
  engine_ = new_Ixo_WEXAE();
  // The agent has to be defined before its queue is asked for and before any resource is linked to
  // it.
  check(IXOdefineSoftwareAgent(engine_, kAgent), "IXOdefineSoftwareAgent");
  queue_ = IXOgetAgentQueue(engine_, kAgent);
  IXOinsSetClusterName(engine_, "bench");
  makeCluster();
  makeNodes();
  pushResources();
}

// The queue is an object of its own and is deleted apart from the engine, after it.
ClusterMirror::~ClusterMirror() {
  delete_Ixo_WEXAE(engine_);
  delete_AgentQueue(queue_);
}

// Relationship and request calls take no source argument; they act on the current selection.
// Without the clear, a resource selected earlier would become a source as well. The name array
// points into the caller's string, which lives until the call returns.
void ClusterMirror::selectOnly(const std::string& name) {
  checkClear(IXOinsClearResourceSelection(engine_), "IXOinsClearResourceSelection");
  const char* names[] = {name.c_str()};
  const Ixo_String_Array_Structure list{1, names};
  check(IXOinsAddByName(engine_, &list), "IXOinsAddByName");
}

// Links the resource that is selected at the moment, so it belongs right after the create and
// before any selectOnly(). The roles chosen here are the ones drain() sorts by: floating resources
// get the manager role, groups and the cluster the observer role, nodes and constituents both.
void ClusterMirror::linkAgent(const char* const* roles, int count) {
  checkClear(IXOinsClearAgentSelection(engine_), "IXOinsClearAgentSelection");
  check(IXOinsSelectAgent(engine_, kAgent), "IXOinsSelectAgent");
  const Ixo_String_Array_Structure list{count, roles};
  check(IXOinsLinkToAgent(engine_, &list), "IXOinsLinkToAgent");
}

// Like linkAgent(), this works on the selected resource and needs the exact length of the list.
void ClusterMirror::linkTriggers(const char* const* triggers, int count) {
  const Ixo_String_Array_Structure list{count, triggers};
  check(IXOinsLinkToTrigger(engine_, &list), "IXOinsLinkToTrigger");
}

// "%p %x %x %x %x %x": the daemon object's address and its handle words. The
// bench has no daemon objects; distinct made-up values keep each order's copy
// telling which resource it came from.
void ClusterMirror::setPointer(IxoResource* res) {
  ++pointerSeq_;
  char text[96];
  // With the sequence number at 1 the text is "0x10040 1 1 0 0 0": 0x10000 plus 64, then the five
  // words. The longest possible text has 63 characters, so 96 bytes hold it.
  std::snprintf(text, sizeof text, "%#lx %x %x %x %x %x", 0x10000UL + 64UL * pointerSeq_, 1U,
                static_cast<unsigned>(pointerSeq_), 0U, 0U, 0U);
  IXOResourceSetVar(res, "config/pointer", 0, text);
  IXOResourceSetVar(res, "config/token", kConfigToken, "1");
}

// Must run before makeNodes() and pushResources(), as nodes, groups and floating resources all add
// an InCluster relationship to this resource by name.
void ClusterMirror::makeCluster() {
  check(IXOinsUpdateConfiguration(engine_, kConfigCluster, IXO_CONFIG_REPLACE), "IXOinsUpdateConfiguration");
  checkClear(IXOinsClearResourceSelection(engine_), "IXOinsClearResourceSelection");
  check(IXOinsCreateResource(engine_, kClusterResource), "IXOinsCreateResource");
  IxoResource* c = IXOfindResource(engine_, kClusterResource);
  // Keeps the six-field form that setPointer() writes, but with a null address and no sequence
  // number used up.
  IXOResourceSetVar(c, "config/pointer", 0, "(nil) 0 0 0 0 0");
  IXOResourceSetVar(c, "config/token", kConfigToken, "1");
  IXOResourceSetVar(c, "resource/nature", 192, "Cluster");
  // In session and quorum, automation on: the cluster as it stands when the
  // daemon takes over a configuration it has just pushed.
  IXOResourceSetVar(c, "flag/mode", 1, "Automation started");
  // Mind the sense of these two flags: their texts show that 0 is the good state, in session and
  // in quorum, whereas the mode above is 1 when automation is started.
  IXOResourceSetVar(c, "flag/session", 0, "In session");
  IXOResourceSetVar(c, "flag/quorum", 0, "In quorum");
  IXOResourceSetVar(c, kVarReported, kReportedOnline, "Cluster online");
  IXOResourceSetVarInt(c, "reported/unknown", 0);
  IXOResourceSetVar(c, "status/desired/default", 1, "Cluster Nominal State: Online");
  IXOResourceSetVarInt(c, "resource/mandatory", 1);
  IXOResourceSetVarInt(c, "resource/controllable", 1);
  IXOResourceSetVarInt(c, "status/binding", 2);
  IXOResourceSetVar(c, "flag/publish", 2, "NONE");
  linkAgent(kRolesObserved, 2);
  linkTriggers(kClusterTriggers, 1);
  check(IXOinsCompleteConfiguration(engine_), "IXOinsCompleteConfiguration");
}

// Each node gets a transaction of its own in update mode. Every push names a single node, so it
// has to add to the nodes before it and not stand for the whole set, as a replace would.
void ClusterMirror::makeNodes() {
  const char* const* roles = kRolesAll;
  for (int n = 1; n <= kNodeCount; ++n) {
    check(IXOinsUpdateConfiguration(engine_, kConfigNodes, IXO_CONFIG_UPDATE), "IXOinsUpdateConfiguration");
    const std::string name = nodeName(n);
    checkClear(IXOinsClearResourceSelection(engine_), "IXOinsClearResourceSelection");
    check(IXOinsCreateResource(engine_, name.c_str()), "IXOinsCreateResource");
    IxoResource* r = IXOfindResource(engine_, name.c_str());
    IXOResourceSetVar(r, "status/automation", 4, "Unknown at Config load");
    IXOResourceSetVar(r, "resource/disallowed", 0, "Allowed at Config load");
    setPointer(r);
    IXOResourceSetVarInt(r, "flag/publish", 1);
    // A node carries zeros in all five mask words; its own place is in "node/bit" below, which the
    // masks of groups and constituents refer to.
    for (int w = 0; w < 5; ++w) IXOResourceSetVarInt(r, named("node/mask_", w, "").c_str(), 0);
    IXOResourceSetVar(r, "resource/nature", 32, "Node");
    IXOResourceSetVarInt(r, "flag/isManagedResource", 0);
    IXOResourceSetVarInt(r, "flag/color", 0);
    IXOResourceSetVarInt(r, "resource/storage", 0);
    linkAgent(roles, 3);
    linkTriggers(kTriggers, 3);
    check(IXOinsAddRelationship(engine_, kRelInCluster, kClusterResource), "IXOinsAddRelationship");
    IXOResourceSetVar(r, "resource/mandatory", 1, "Nodes are always mandatory");
    // The number runs against the variable's name: 1 goes with "never controllable" here, while
    // groups and resources are written as 0, "Controllable".
    IXOResourceSetVar(r, "resource/controllable", 1, "Nodes are never controllable");
    IXOResourceSetVarInt(r, "resource/order", 0);
    IXOResourceSetVar(r, "policy/selection", 0, "Selection policy set");
    IXOResourceSetVar(r, "recovery/policy", 0, "AutomaticRecovery");
    // Nodes are online from the start, so the engine has somewhere to place resources in the first
    // round.
    IXOResourceSetVar(r, kVarReported, kReportedOnline, "Node online");
    IXOResourceSetVar(r, "flag/usable", 0, "Usable");
    IXOResourceSetVar(r, "status/binding", 2, "Nodes are always bound");
    IXOResourceSetVar(r, "node/excluded", 0, "Included at config refresh");
    IXOResourceSetVar(r, "status/desired/default", 1, "Node Nominal State: Online");
    IXOResourceSetVarInt(r, "node/block", 0);
    IXOResourceSetVarInt(r, "node/bit", nodeBit(n));
    check(IXOinsCompleteConfiguration(engine_), "IXOinsCompleteConfiguration");
  }
}

// All groups go into one replace transaction. They are made in ascending order because a group
// inside a run names the one before it.
void ClusterMirror::pushResources() {
  check(IXOinsUpdateConfiguration(engine_, kConfigResources, IXO_CONFIG_REPLACE),
        "IXOinsUpdateConfiguration");
  for (int g = 1; g <= groups(); ++g) makeGroup(g);
  check(IXOinsCompleteConfiguration(engine_), "IXOinsCompleteConfiguration");
}

// Expects an open "ZENOR Resources" transaction, opened by pushResources() or beginChange(), and
// leaves closing it to them. It makes the group first, then its members and their constituents,
// and last the relationships that need both ends to exist.
void ClusterMirror::makeGroup(int group, Ixo_Int priority) {
  const std::string name = groupName(group);
  checkClear(IXOinsClearResourceSelection(engine_), "IXOinsClearResourceSelection");
  check(IXOinsCreateGroup(engine_, "Zenor", name.c_str()), "IXOinsCreateGroup");
  IxoResource* r = IXOfindResource(engine_, name.c_str());
  IXOResourceSetVar(r, kVarReported, 1, "Unknown at Config load");
  IXOResourceSetVar(r, kVarObserved, 1, "Unknown at Config load");
  IXOResourceSetVar(r, "status/automation", 4, "Unknown at Config load");
  IXOResourceSetVar(r, "resource/disallowed", 0, "Allowed at Config load");
  setPointer(r);
  IXOResourceSetVarInt(r, "flag/publish", 1);
  IXOResourceSetVarInt(r, "node/mask_0", kAllNodesMask);
  for (int w = 1; w < 5; ++w) IXOResourceSetVarInt(r, named("node/mask_", w, "").c_str(), 0);
  IXOResourceSetVar(r, "resource/nature", 8, "Resource Group");
  IXOResourceSetVarInt(r, "flag/isManagedResource", 1);
  IXOResourceSetVarInt(r, "flag/color", 0);
  IXOResourceSetVarInt(r, "resource/storage", 0);
  linkAgent(kRolesObserved, 2);
  linkTriggers(kTriggers, 3);
  check(IXOinsAddRelationship(engine_, kRelInCluster, kClusterResource), "IXOinsAddRelationship");
  IXOResourceSetVar(r, "resource/mandatory", 1, "Mandatory");
  IXOResourceSetVar(r, "resource/controllable", 0, "Controllable");
  IXOResourceSetVarInt(r, "resource/order", 0);
  IXOResourceSetVar(r, "policy/selection", 0, "Selection policy set");
  IXOResourceSetVar(r, "recovery/policy", 0, "AutomaticRecovery");
  // Members on one node (member location 1), as the peer's groups keep
  // theirs.
  IXOResourceSetVar(r, "group/constraint", 1, "Collocated");
  IXOResourceSetVar(r, "group/priority", priority, "Priority");
  IXOResourceSetVar(r, "status/desired/default", 1, "Nominal State: Online");
  // The request below goes to whatever is selected, so the group must be the only selection.
  // Together with the default status above it states that the group is wanted online.
  selectOnly(name);
  check(IXOinsAddRequest(engine_, "desiredStatus", "zenor", "Nominal State: Online", 8, 0x740000, 0x100, 0, 0,
                         nullptr),
        "IXOinsAddRequest");
  IXOResourceSetVar(r, "group/request/changed", 1, "Nominal State Online");
  IXOResourceSetVar(r, "resource/exclude/list", 0, "");
  IXOResourceSetVar(r, "flag/cleanup", 0, "Replicated");
  IXOResourceSetVar(r, "old/flag/cleanup", 0, "Replicated");
  IXOResourceSetVarInt(r, "flag/isManagedResource", 1);

  // Resources are numbered through all groups from 1. With five to a group, group 3 gets (3 - 1) *
  // 5 + 1 = 11 up to 15.
  const int first = (group - 1) * kResourcesPerGroup + 1;
  for (int res = first; res < first + kResourcesPerGroup; ++res) {
    makeFloating(res);
    const std::string member = floatingName(res);
    IXOResourceSetVarInt(IXOfindResource(engine_, member.c_str()), "flag/isManagedResource", 1);
    // makeFloating() leaves one of its own resources selected; without selecting the group again,
    // the two relationships would start from that one.
    selectOnly(name);
    IXOinsAddRelationship(engine_, kRelMovePropagator, member.c_str());
    check(IXOinsAddRelationship(engine_, kRelHasMember, member.c_str()), "IXOinsAddRelationship");
  }
  // The members start one after another, as the peer's group members do.
  for (int res = first + 1; res < first + kResourcesPerGroup; ++res) {
    // The later member is the source and the earlier one the target. The loop begins at the second
    // member, so the first waits for no other member of its group.
    selectOnly(floatingName(res));
    check(IXOinsAddRelationship(engine_, kRelStartsAfter, floatingName(res - 1).c_str()),
          "IXOinsAddRelationship");
  }

  // The run's chain: each group but the first of a run follows the one
  // before it, on the same node.
  if ((group - 1) % kGroupsPerRun != 0) {
    // With runs of three, groups 1, 4 and 7 skip this, as (4 - 1) % 3 is 0, while group 3 points
    // to group 2. Runs are therefore independent of each other.
    const std::string previous = groupName(group - 1);
    selectOnly(name);
    check(IXOinsAddRelationship(engine_, kRelStartsAfter, previous.c_str()), "IXOinsAddRelationship");
    check(IXOinsAddRelationship(engine_, kRelCollocated, previous.c_str()), "IXOinsAddRelationship");
  }
}

// Makes the "Move" group that stands for one floating resource, then one constituent per node
// below it. The floating resource may use all nodes through its mask; each constituent is tied to
// one.
void ClusterMirror::makeFloating(int resource) {
  const std::string name = floatingName(resource);
  checkClear(IXOinsClearResourceSelection(engine_), "IXOinsClearResourceSelection");
  check(IXOinsCreateGroup(engine_, "Move", name.c_str()), "IXOinsCreateGroup");
  IxoResource* r = IXOfindResource(engine_, name.c_str());
  IXOResourceSetVar(r, kVarReported, 1, "Unknown at Config load");
  IXOResourceSetVar(r, kVarObserved, 1, "Unknown at Config load");
  IXOResourceSetVar(r, "status/automation", 4, "Unknown at Config load");
  IXOResourceSetVar(r, "resource/disallowed", 0, "Allowed at Config load");
  setPointer(r);
  IXOResourceSetVarInt(r, "flag/publish", 1);
  IXOResourceSetVarInt(r, "node/mask_0", kAllNodesMask);
  for (int w = 1; w < 5; ++w) IXOResourceSetVarInt(r, named("node/mask_", w, "").c_str(), 0);
  IXOResourceSetVar(r, "resource/nature", 2, "Floating Selector");
  IXOResourceSetVarInt(r, "flag/isManagedResource", 1);
  IXOResourceSetVarInt(r, "flag/color", 0);
  IXOResourceSetVarInt(r, "resource/storage", 0);
  linkAgent(kRolesManaged, 2);
  linkTriggers(kTriggers, 3);
  check(IXOinsAddRelationship(engine_, kRelInCluster, kClusterResource), "IXOinsAddRelationship");
  IXOResourceSetVar(r, "flag/cleanup", 0, "Replicated");
  IXOResourceSetVar(r, "old/flag/cleanup", 0, "Replicated");
  // Two different numbers: one constituent exists per node, but a single instance is wanted, so
  // the engine has to choose among them.
  IXOResourceSetVar(r, "member/count", kNodeCount, "Initial member count");
  IXOResourceSetVar(r, "instance/count", 1, "Instances count");
  IXOResourceSetVar(r, "resource/mandatory", 1, "Mandatory");
  IXOResourceSetVar(r, "resource/controllable", 0, "Controllable");
  IXOResourceSetVarInt(r, "resource/order", 0);
  IXOResourceSetVar(r, "policy/selection", 0, "Selection policy set");
  IXOResourceSetVar(r, "recovery/policy", 0, "AutomaticRecovery");

  for (int n = 1; n <= kNodeCount; ++n) {
    makeConstituent(resource, n);
    const std::string member = constituentName(resource, n);
    IxoResource* m = IXOfindResource(engine_, member.c_str());
    // Nothing is bound beforehand: the engine places every resource.
    IXOResourceSetVar(m, "recovery/policy", 0, "Aggregate: AutomaticRecovery");
    // makeConstituent() leaves the constituent selected, so the floating resource must be selected
    // again to be the source of both relationships.
    selectOnly(name);
    check(IXOinsAddRelationship(engine_, kRelHasMember, member.c_str()), "IXOinsAddRelationship");
    check(IXOinsAddRelationship(engine_, named(kRelSelects, n, "").c_str(), member.c_str()),
          "IXOinsAddRelationship");
  }
}

// Needs the node to exist already, for RunsOn. On return the new constituent is the selected
// resource, which callers have to allow for.
void ClusterMirror::makeConstituent(int resource, int node) {
  const std::string name = constituentName(resource, node);
  checkClear(IXOinsClearResourceSelection(engine_), "IXOinsClearResourceSelection");
  check(IXOinsCreateResource(engine_, name.c_str()), "IXOinsCreateResource");
  IxoResource* r = IXOfindResource(engine_, name.c_str());
  IXOResourceSetVar(r, kVarReported, 1, "Unknown at Config load");
  IXOResourceSetVar(r, kVarObserved, 1, "Unknown at Config load");
  IXOResourceSetVar(r, "status/automation", 4, "Unknown at Config load");
  IXOResourceSetVar(r, "resource/disallowed", 0, "Allowed at Config load");
  setPointer(r);
  IXOResourceSetVarInt(r, "flag/publish", 1);
  // Just the bit of its own node, 4 for node 3, in contrast to the full mask of the floating
  // resource and the group.
  IXOResourceSetVarInt(r, "node/mask_0", nodeBit(node));
  for (int w = 1; w < 5; ++w) IXOResourceSetVarInt(r, named("node/mask_", w, "").c_str(), 0);
  IXOResourceSetVar(r, "resource/nature", 1, "Fixed");
  IXOResourceSetVarInt(r, "flag/isManagedResource", 0);
  IXOResourceSetVarInt(r, "flag/color", 0);
  IXOResourceSetVarInt(r, "resource/storage", 0);
  linkAgent(kRolesAll, 3);
  linkTriggers(kTriggers, 3);
  check(IXOinsAddRelationship(engine_, kRelRunsOn, nodeName(node).c_str()), "IXOinsAddRelationship");
  // Nothing runs yet: the resource manager reports every constituent offline.
  IXOResourceSetVarInt(r, kVarFailed, 0);
  // Replaces the unknown state written above within the same push, so placement() finds nothing
  // online until a report says so.
  IXOResourceSetVar(r, kVarReported, kReportedOffline, reportedText(kReportedOffline));
  IXOResourceSetVar(r, kVarOperational, kOperationalOkay, "Okay");
  IXOResourceSetVar(r, "flag/cleanup", 0, "Replicated");
  IXOResourceSetVar(r, "old/flag/cleanup", 0, "Replicated");
  IXOResourceSetVar(r, "resource/mandatory", 1, "Mandatory");
  IXOResourceSetVar(r, "resource/controllable", 0, "Controllable");
  IXOResourceSetVarInt(r, "resource/order", 0);
  IXOResourceSetVar(r, "policy/selection", 0, "Selection policy set");
  IXOResourceSetVar(r, "recovery/policy", 0, "AutomaticRecovery");
}

// Empties the queue, counts each order by role and id, and notes the replies that are due. The
// engine's resources are not touched here: the replies wait for answer() in the next work item, so
// that the engine evaluates them together.
OrderCount ClusterMirror::drain() {
  OrderCount count;
  while (AgentQueueHasMoreOrders(queue_) != 0) {
    AgentOrder* order = AgentQueueDequeue(queue_);
    // Ends the loop even if the queue still claims to have orders, which would otherwise mean
    // using a null order.
    if (order == nullptr) break;
    ++count.total;
    if (trace_ != nullptr) {
      // The line buffer is a member, so its memory is used again for the next order; without a
      // trace stream no text is built at all.
      traceLine_.clear();
      IXOwriteOrderText(order, &traceLine_);
      std::fputs(traceLine_.c_str(), trace_);
    }
    const std::string role = getOrderRole(order);
    const unsigned id = getOrderId(order);
    if (role == kRoleManager) {
      const std::string name = getOrderName(order);
      if (id == kOrderOnline) {
        ++count.online;
        pending_.push_back({name, kReportedOnline, true});
      } else if (id == kOrderOffline) {
        ++count.offline;
        pending_.push_back({name, kReportedOffline, true});
      } else if (id == kOrderReset) {
        ++count.reset;
        // A reset is answered like an offline order: the resource is reported offline afterwards.
        pending_.push_back({name, kReportedOffline, true});
      } else {
        // Counted but not answered, so such an order alone does not cause another round.
        ++count.otherManager;
      }
    } else if (role == kRoleObserver) {
      ++count.observations;
      // A Confirm names a variable for the daemon to set on the order's
      // resource, then to evaluate again.
      Ixo_Int value = 0;
      const char* variable = nullptr;
      // The variable is checked for null and for an empty name before it is stored, since answer()
      // later sets a variable by that name. Names are kept as strings because the order is deleted
      // at the end of this pass.
      if (id == kObserveConfirm && find_inAgentOrder(order, kValueConfirm, &value, &variable) == IXO_RC_OK &&
          variable != nullptr && *variable != '\0')
        confirms_.push_back({getOrderName(order), variable, value});
    } else if (role == kRoleBasic) {
      ++count.basic;
    }
    delete_AgentOrder(order);
  }
  return count;
}

// Must run between the start and the end of a work item, as in settle(). States are written in the
// order their orders came, so the later of two reports for one constituent stands. Both lists are
// emptied, so no reply is given twice.
void ClusterMirror::answer() {
  for (const Report& r : pending_) {
    IxoResource* res = IXOfindResource(engine_, r.name.c_str());
    // A resource that no longer exists is passed over without stopping the bench.
    if (res == nullptr) continue;
    if (r.progress) {
      // The order is marked accepted before its outcome is reported, the sequence a daemon's reply
      // would have.
      IXOResourceSetVar(res, kVarProgress, kProgressAccepted, "Accepted");
      IXOResourceSetVar(res, kVarProgressReason, 0, "Accepted");
    }
    report(r.name, r.reported);
  }
  pending_.clear();
  for (const Confirm& c : confirms_) {
    IxoResource* res = IXOfindResource(engine_, c.name.c_str());
    if (res != nullptr) IXOResourceSetVarInt(res, c.variable.c_str(), c.value);
  }
  // Lets the engine evaluate again after a confirmation. The test has to come before the clear,
  // and rounds without a Confirm leave the protection as it is.
  if (!confirms_.empty()) IXOresetLoopProtection(engine_);
  confirms_.clear();
}

// Runs at least one round when maxRounds is above 0, even with no replies due, because a push or a
// report() from outside may still await evaluation. Typically round 1 yields online orders, round
// 2 reports them done, and 2 is returned if nothing new needs a reply. A result equal to maxRounds
// does not tell whether the cluster settled; hasAnswers() does. Counts are added to `orders`, so
// the caller must start it at zero.
int ClusterMirror::settle(int maxRounds, OrderCount* orders) {
  int rounds = 0;
  while (rounds < maxRounds) {
    IXOinsStartWorkitem(engine_);
    answer();
    IXOinsEndWorkitem(engine_, nullptr, nullptr);
    ++rounds;
    const OrderCount c = drain();
    if (orders != nullptr) *orders += c;
    if (!hasAnswers()) break;
  }
  return rounds;
}

// Writes the state only; the engine acts on it at the end of the next work item. An unknown
// constituent is ignored. Callers pass the constituent's name, not that of the floating resource.
void ClusterMirror::report(const std::string& constituent, Ixo_Int reported) {
  IxoResource* res = IXOfindResource(engine_, constituent.c_str());
  if (res == nullptr) return;
  // The daemon clears the failed mark before every state report.
  IXOResourceSetVarInt(res, kVarFailed, 0);
  IXOResourceSetVar(res, kVarReported, reported, reportedText(reported));
  // Reported and operational state must agree: a failed report (8) sets the error value, any other
  // the okay value 2.
  IXOResourceSetVar(res, kVarOperational, reported == kReportedFailed ? kOperationalError : kOperationalOkay,
                    reported == kReportedFailed ? "Error" : "Okay");
}

// Entry 0 belongs to node 1. A resource online on two nodes counts on both, so the entries add up
// to the number of resources only when each has exactly one online constituent. The cost is a
// look-up for every resource on every node.
std::array<int, kNodeCount> ClusterMirror::placement() const {
  std::array<int, kNodeCount> perNode{};
  for (int res = 1; res <= resources_; ++res) {
    for (int n = 1; n <= kNodeCount; ++n) {
      IxoResource* r = IXOfindResource(engine_, constituentName(res, n).c_str());
      if (r != nullptr && IXOResourceGetVarInt(r, kVarReported) == kReportedOnline) ++perNode[n - 1];
    }
  }
  return perNode;
}

// Searches from node 1 upwards, so the lowest node wins if several are online; an empty string
// means that none is.
std::string ClusterMirror::onlineConstituent(int resource) const {
  for (int n = 1; n <= kNodeCount; ++n) {
    const std::string name = constituentName(resource, n);
    IxoResource* res = IXOfindResource(engine_, name.c_str());
    if (res != nullptr && IXOResourceGetVarInt(res, kVarReported) == kReportedOnline) return name;
  }
  return {};
}

// Leaves the replace transaction open: keepOthers() has to name the untouched groups and
// endChange() has to close it. Making the group again gives its resources new pointer values and
// writes its constituents as offline, including one that was online before.
void ClusterMirror::beginChange(int group, Ixo_Int priority) {
  check(IXOinsUpdateConfiguration(engine_, kConfigResources, IXO_CONFIG_REPLACE),
        "IXOinsUpdateConfiguration");
  makeGroup(group, priority);
}

// Names every resource outside the changed group, so that the replace keeps them as they are; the
// changed group is left out because beginChange() has just made it. The names are built on the
// first call and reused, which makes that call the dearer one. With five resources per group and
// three nodes, a group has 1 + 5 * (1 + 3) = 21 names.
void ClusterMirror::keepOthers(int group) {
  if (treeNames_.empty()) {
    treeNames_.resize(static_cast<std::size_t>(groups()));
    for (int g = 1; g <= groups(); ++g) {
      std::vector<std::string>& names = treeNames_[static_cast<std::size_t>(g - 1)];
      names.push_back(groupName(g));
      const int first = (g - 1) * kResourcesPerGroup + 1;
      for (int res = first; res < first + kResourcesPerGroup; ++res) {
        names.push_back(floatingName(res));
        for (int n = 1; n <= kNodeCount; ++n) names.push_back(constituentName(res, n));
      }
    }
  }
  for (int g = 1; g <= groups(); ++g) {
    if (g == group) continue;
    for (const std::string& name : treeNames_[static_cast<std::size_t>(g - 1)])
      check(IXOinsKeepResource(engine_, name.c_str()), "IXOinsKeepResource");
  }
}

// Closes the transaction from beginChange(). Orders that follow from the change are collected by
// the next settle(), not here.
void ClusterMirror::endChange() {
  check(IXOinsCompleteConfiguration(engine_), "IXOinsCompleteConfiguration");
}

}  // namespace qnbench

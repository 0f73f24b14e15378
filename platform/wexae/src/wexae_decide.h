// The decision step: from the model (desired states, observed states, node
// usability, relationships, requests) it computes the orders for the
// daemon's agent queue and the observations it reports back.
//
// A decision is a function of the model: it reads no clock, takes objects
// in name order and writes its conclusions back into variables of the
// model ("status/observed", "status/binding", "flag/chosen", the order
// bookkeeping ...), so a snapshot carries them and the next decision starts
// from them.
//
// Cost: a decision looks at the resources changed since the last one (the
// model's changed set), takes the trees (top-level groups with everything
// below them) that hold them, and widens that to every tree tied to them by
// relationships. Only a change of the cluster's gates (automation mode,
// quorum, session), a first decision or a model brought back from a
// snapshot looks at everything.
//
// Thread safety: as the rest of the engine; the engine lock guards it.
#pragma once

#include <array>
#include <deque>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "wexae_model.h"
#include "wexae_pointer_set.h"

namespace wexae::decide {

enum class Kind : std::uint8_t {
  Ignored,      // built-ins, cleanup forms, cleanup anchors, unknown natures
  Fixed,        // a fixed resource: a constituent or a fixed group member
  Floating,     // one constituent at a time
  Concurrent,   // every bindable constituent
  Aggregator,   // a parallel-resource group (its members run everywhere they may)
  Group,        // a resource group
  Equivalency,  // a set of interchangeable resources, observed only
  Node,
  Cluster,
};

enum class RelType : std::uint8_t {
  Other,
  Collocated,
  AntiCollocated,
  Affinity,
  AntiAffinity,
  StartsAfter,
  DependsOn,
  StopsAfter,
  ForceDown,
  CollocatedSite,      // on a node of the target's site
  AntiCollocatedSite,  // on no node of the target's site
};

enum class Cond : std::uint8_t { None, IfOnline, IfOffline, IfNotOnline, IfNotOffline, IfPossible };

// Availability of an item for being online.
enum class Avail : std::uint8_t {
  Ok,
  Wait,  // a dependency is not wanted online: stay offline, waiting
  Fail,  // cannot be online: unbindable, failed, or a dependency that cannot
};

// Why an item fails.
enum class FailCause : std::uint8_t { None, Unbindable, Dependency, Loop };

// Parsed relationship name: the word and its condition.
struct RelName {
  RelType type = RelType::Other;
  Cond cond = Cond::None;
};
RelName parseRelName(const std::string& name);
// Relationships that build structure rather than automation rules.
bool structuralRel(const std::string& name);
// The same for a relationship, read once from its name.
bool structuralRel(const Relationship& rel);

Kind kindOf(const IxoResource* res);
// The top of the tree that holds `res` (itself when nothing holds it).
IxoResource* rootOf(IxoResource* res);
// The owning container of `res`, or null.
IxoResource* containerOf(IxoResource* res);
// Whether `rel` carries the name `constant`, one of the decision step's
// literals: inline, its length is known where it is asked, so names of
// another length are told apart without reading them (a comparison with
// a C string measured the literal at every call).
inline bool relIs(const Relationship& rel, std::string_view constant) {
  return std::string_view(rel.name) == constant;
}
// A variable's number (`absent` when it has none); `name` one of the
// decision step's constants, found by its address.
Ixo_Int num(const IxoResource* res, const char* name, Ixo_Int absent = 0);

struct Item;

struct Rel {
  RelType type = RelType::Other;
  Cond cond = Cond::None;
  Item* source = nullptr;
  Item* target = nullptr;
  // From the shape: between an item and its own container or member (the
  // rules leave such a relationship out), and one that has a Collocated
  // twin (the same source and target, as DependsOn has).
  bool internal = false;
  bool collocated = false;
};

struct RootState;

struct Item {
  // Within each part, the members go by size (pointers and vectors, numbers,
  // flags): a component holds an item per resource of its trees.
  IxoResource* res = nullptr;
  Item* parent = nullptr;        // the owning container in the tree
  Item* root = nullptr;          // the tree's top
  std::vector<Item*> children;   // members; an aggregate's constituents in Selects order
  std::vector<Item*> eqMembers;  // an equivalency's members
  const Item* leader = nullptr;  // a group: the member that leads its placement (from the shape)
  std::vector<Rel> out;          // user relationships starting here
  std::vector<const Rel*> in;    // user relationships ending here
  IxoResource* node = nullptr;   // a fixed resource's node
  RootState* rs = nullptr;       // on tree tops of automated trees
  int selects = 0;
  int policy = 0;
  int recovery = 0;
  int constraint = 0;
  std::uint32_t mask[5] = {0, 0, 0, 0, 0};
  Kind kind = Kind::Ignored;
  // A fixed resource's inputs, read once per decision by buildItem:
  // "flag/chosen" as the last decision left it, the failed mark (kept in
  // step with the decision's own writes) and "resource/excluded".
  bool chosenBefore = false;
  bool failedMark = false;
  bool excluded = false;
  bool mandatory = true;
  bool observer = false;     // linked to "CMObserver"
  bool manager = false;      // linked to "ClusterManager"
  bool manual = false;       // "flag/automation" 1
  bool manualChain = false;  // it or a container of it is manual (set by run())
  bool hasRecovery = false;  // "recovery/policy" is set on the item itself
  bool anyMask = false;      // a node mask is given (all zero: no node list)
  bool disallowed = false;   // "resource/disallowed" 1
  // From the shape: whether a relationship of the item or of a container
  // of it is one that hardOkAt() weighs for each node (a placement rule
  // whose target has no single place), or one that softScore() counts.
  bool nodeRulesOnChain = true;
  bool preferencesOnChain = true;

  // ---- computed
  Item* bound = nullptr;               // floating: the chosen constituent
  std::vector<Item*> boundSet;         // concurrent, aggregator: the chosen constituents
  Item* prevBound = nullptr;           // floating: as the model had it
  const std::string* cycle = nullptr;  // on or below a start-order cycle: its description
  // Component::usable's answer for `usableFor`, kept through the decision.
  mutable const Item* usableFor = nullptr;
  int desired = 2;
  int observed = 1;
  int binding = 1;
  int changes = 0;     // binding changes in this decision (loop protection)
  int ringIndex = -1;  // among the items with start-order rules (startCycles)
  // fixed: the order bookkeeping after the progress step
  int outstanding = 1;  // "None"
  int automation = 0;
  // observed groups and aggregators: what the last decision reported of
  // them (observed, binding, desired, lock, busy, move phase; -1 never)
  std::array<Ixo_Int, 6> reported{};
  bool hasReported = false;
  bool placed = false;  // fixed: may be online where it is (chosen)
  bool want = false;    // fixed: is to be online
  Avail avail = Avail::Ok;
  FailCause cause = FailCause::None;
  bool forceDown = false;
  bool loop = false;
  bool frozen = false;  // in a locked subtree
  bool visitedLeaf = false;
  bool blocked = false;         // refused, nothing changed since: no new order
  bool stoppedClean = false;    // an offline order of this item ended in this decision, offline
  bool cleanupWritten = false;  // the decision wrote its cleanup flag
  mutable bool usableKnown = false;
  mutable bool usableValue = false;
  bool busy = false;  // an order is outstanding in this subtree (for the write)

  // ---- kept from one decision to the next
  // What the last full write of this item put into the model; while the
  // resource is untouched and a decision comes to the same values, the
  // write would change nothing and is left out.
  struct Written {
    bool valid = false;
    int observed = 0, binding = 0, desired = 0, outstanding = 0, automation = 0, compound = 0;
    bool chosen = false, busy = false, forceDown = false, leafActive = false;
    const std::string* cycle = nullptr;
    bool operator==(const Written&) const = default;
  };
  Written written;
  // The resource was changed from outside since this item was last built
  // (its settings had to be read again).
  bool touched = true;
  bool invalidRefKnown = false;  // the cache counts it after "flag/ignoredRelTarget"
  bool lockSeen = true;          // it had a lock request or a lock status when last looked at

  // Back to what a decision starts from; what the tree's shape gave the
  // item (parent, children, relationships, start cycle) stays.
  void resetComputed();
};

struct RootState {
  int desired = 2;                    // from the winning request or the nominal state
  const IxoRequest* reset = nullptr;  // a reset request of this evaluation
  bool moving = false;                // a desiredMove request stands
  std::set<IxoResource*> avoid;       // nodes the move leaves
  std::string avoidText;
  const IxoRequest* move = nullptr;

  // Back to a fresh state; the set and the text keep their room.
  void setBack() {
    desired = 2;
    reset = nullptr;
    moving = false;
    avoid.clear();
    avoidText.clear();
    move = nullptr;
  }
};

// Outputs of one decision, sorted before they are handed out.
struct OutOrder {
  int rank = 0;         // orders first, then observations by kind
  std::size_t seq = 0;  // making order, for a stable sort
  std::string name;
  const char* role = nullptr;
  unsigned id = 0;
  IxoResource* res = nullptr;  // names the resource and gives its "config/pointer"
  std::map<std::string, OrderValue> values;
};

// An output naming `res` (its name, and its "config/pointer" when handed out).
inline OutOrder outOrder(int rank, IxoResource* res, const char* role, unsigned id) {
  OutOrder o;
  o.rank = rank;
  o.name = res->name;
  o.role = role;
  o.id = id;
  o.res = res;
  return o;
}

struct Notify {
  IxoResource* res = nullptr;
  unsigned priority = 0;
  unsigned action = 0;
  std::string source;
  unsigned flag = 0;
};

struct EventRow {
  IxoResource* res = nullptr;
  int type = 0;  // "resource/nature" class for the row's resource type column
  int observed = 0, prevObserved = 0;
  int desired = 0, prevDesired = 0;
  int binding = 0, prevBinding = 0;
  int automation = 0, prevAutomation = 0;
  int compound = 0, prevCompound = 0;
  // A floating resource's bound constituent, or null. The rows hold their
  // resources as they are, like `res`: they are published within the
  // evaluation that made them.
  const IxoResource* constituent = nullptr;
};

struct Gates {
  int mode = 0;
  int quorum = 1;
  int session = 1;
  bool operator==(const Gates& o) const {
    return mode == o.mode && quorum == o.quorum && session == o.session;
  }
  bool orders() const { return mode != 0 && session == 0; }
  bool onlines() const { return mode == 1 && session == 0 && quorum == 0; }
};

// Knowledge kept between decisions: counters that let the cluster and node
// summaries be told without walking the model. Rebuilt by a full decision.
// A fixed resource counts as active while it runs or is to run (an empty
// node or cluster is one where nothing runs and nothing is to start).
class Component;

class Cache {
 public:
  bool built = false;
  Gates gates{-1, -1, -1};
  // What each fixed resource counts for lives on the resource
  // (IxoResource::leaf); the sums are here.
  std::unordered_map<IxoResource*, int> activeOnNode;
  std::unordered_set<IxoResource*> invalidRefs;
  std::size_t active = 0;
  std::size_t uninitialized = 0;
  std::set<IxoResource*> nodesTouched;  // in this decision
  // This decision's stamp (DecideMemo::touchedAt). Stamps come from one
  // count for the process (stamp()), so none is met twice on a resource.
  std::uint64_t decisionNo = 0;
  static std::uint64_t stamp();
  // Counts `node` as touched in this decision.
  void touchNode(IxoResource* node) {
    if (node->memo.touchedAt == decisionNo) return;
    node->memo.touchedAt = decisionNo;
    nodesTouched.insert(node);
  }
  // Concurrent resources one of whose cleanup forms (where the daemon
  // reports their constituents' move states) changed since the last decision.
  std::unordered_set<IxoResource*> cleanupFormsChanged;
  // The components of the last decisions, kept while the model's shape
  // (Model::shapeGeneration) stays: a decision then sets their items back
  // and reads what changed, instead of building them from the whole
  // configuration again. By every tree top they hold.
  std::uint64_t shapeGeneration = 0;
  std::vector<std::unique_ptr<Component>> components;
  std::unordered_map<IxoResource*, Component*> componentOf;
  std::size_t componentsBuilt = 0;  // since the cache was made (a test's count)
  std::size_t componentsReused = 0;
  // Room for a decision's outputs, empty between decisions (decide::run).
  std::vector<OutOrder> outRoom;
  std::vector<EventRow> eventRoom;
  // Room for a decision's set of tops already decided, likewise.
  PointerSet doneRoom;

  void setLeaf(IxoResource* res, IxoResource* node, bool active, bool uninitialized);
  void forget(IxoResource* res);
};

// Everything one decision produces.
struct Decision {
  std::vector<OutOrder> out;
  std::vector<Notify> notifies;
  std::vector<EventRow> events;
  std::vector<std::string> problems;  // for the binder results: what cannot proceed and why
  std::size_t visited = 0;
  std::size_t orders = 0;
};

// Tells whether `v` is one of the active observed states (something runs).
bool activeObserved(int v);
bool onlineObserved(int v);

// A set of trees tied by relationships, decided together.
class Component {
 public:
  Component(Model& model, Cache& cache);
  ~Component();
  // Adds the tree under `seed` and every tree tied to it by relationships;
  // the tops taken go into `done`.
  void gather(IxoResource* seed, PointerSet& done);
  // One decision of the component. The first one also settles its shape
  // (name order, relationships, start cycles, binding order); later ones
  // start from that shape with every item set back.
  void run(const Gates& gates, Decision& out, std::map<std::string, Ixo_Int>& loops);
  std::size_t size() const { return items_.size(); }
  // The tree tops gather() took.
  const std::vector<IxoResource*>& tops() const { return tops_; }

 private:
  Item* itemOf(IxoResource* res) const;  // null when not in the component
  Item* addTree(IxoResource* top, std::vector<Item*>& added);
  Item* addItem(IxoResource* r, Item* parent, std::vector<Item*>& added);
  void buildItem(Item* it);
  void shape();
  void bindingOrder();
  void link();
  // Sets the items' nodeRulesOnChain and preferencesOnChain (after link()).
  void chainRules();
  void startCycles();
  void rootInputs(Item* root);
  void progress(Item* leaf);
  void failureLocks();
  void locks();
  bool pass();
  bool computeDesired();
  bool bindAll();
  bool bind(Item* agg);
  void bindConcurrent(Item* agg);
  bool usable(const Item* leaf, const Item* agg) const;
  bool usableNow(const Item* leaf, const Item* agg) const;
  // What is collocated with `target` (hard Collocated rules, also the half
  // of DependsOn) and is to run can run on `node` too.
  bool followersCan(const Item* target, IxoResource* node, int depth) const;
  bool canRunOn(const Item* it, IxoResource* node) const;
  bool hardOk(const Item* agg, IxoResource* node) const;
  // hardOk() in two steps: what the rules ask of every node alike (the one
  // node that collocations with single-placed targets and a collocated
  // group's leader leave, if any), then each node.
  struct HardRules {
    const Item* agg = nullptr;
    IxoResource* need = nullptr;  // the node asked for; null: any
    bool never = false;           // two different nodes asked for
  };
  HardRules hardRules(const Item* agg) const;
  bool hardOkAt(const HardRules& rules, IxoResource* node) const;
  int softScore(const Item* agg, IxoResource* node) const;
  bool availability();
  bool wants();
  bool observedAll();
  int observeAggregate(const Item* agg) const;
  int observeGroup(const Item* g) const;
  void movePhases();
  void orders();
  void orderLeaf(Item* leaf);
  // The cleanup of aggregates whose class cleans up (the move-state
  // reports say so): ready to start `leaf` when nothing is left to clean
  // and its own cleanup flag is replicated; else the next step is ordered.
  bool cleanupReady(Item* leaf);
  bool runCleanup(Item* agg);
  bool needsCleanup(const Item* leaf) const;
  bool cleansUp(const Item* agg) const;
  IxoResource* cleanupOwner(const Item* agg) const;
  int moveStateOf(const Item* agg, const Item* leaf) const;
  void cleanupFlags();
  void emitOn(IxoResource* res, unsigned id, std::map<std::string, OrderValue> values);
  void replicate(Item* leaf, Ixo_Int flag);
  bool startDepsOk(const Item* leaf) const;
  bool stopDepsOk(const Item* leaf) const;
  bool awayFromOthers(const Item* leaf) const;
  bool groupTogether(const Item* leaf) const;
  bool dependentsFollow(const Item* leaf) const;
  bool onlineFor(const Item* target, IxoResource* node) const;
  bool condActive(const Rel& r) const;
  std::set<IxoResource*> locations(const Item* it) const;
  bool locatedAt(const Item* it, IxoResource* node) const;
  // The same for any node of `node`'s site.
  bool locatedAtSite(const Item* it, IxoResource* node) const;
  bool sameSite(IxoResource* a, IxoResource* b) const;
  IxoResource* primary(const Item* it) const;
  bool inChain(const Item* it, const Item* leaf) const;
  void leavesOf(const Item* it, std::vector<const Item*>& out) const;
  std::uint32_t fingerprint(const Item* leaf) const;
  void write();
  void writeItem(Item* it);
  void excludeFlags(Item* root);
  int compound(const Item* it) const;
  bool markBusy(Item* it);

  // ---- node facts
  struct NodeFacts {
    bool up = false;      // reported online
    bool down = false;    // reported offline or gone
    bool usable = false;  // up, not excluded, usable
    bool suspended = false;
    int block = -1;
    std::uint32_t bit = 0;
    std::string site;  // "node/site": nodes with one text form a site (empty: a site of its own)
  };
  // Asked at every step for every fixed resource: the facts read in this
  // run are found through the node's memo.
  const NodeFacts& facts(IxoResource* node) const {
    const DecideMemo& memo = node->memo;
    if (memo.factsAt == runStamp_) return *static_cast<const NodeFacts*>(memo.facts);
    return readFacts(node);
  }
  const NodeFacts& readFacts(IxoResource* node) const;

  Model& m_;
  Cache& cache_;
  // This decision's: set by run().
  Gates gates_;
  Decision* d_ = nullptr;
  std::map<std::string, Ixo_Int>* loops_ = nullptr;
  bool shaped_ = false;
  std::vector<IxoResource*> tops_;
  std::vector<std::string> cycleProblems_;  // told again by every decision
  std::vector<Item*> items_;                // in name order after run() starts
  // What items_ points into: chunks of kItemChunk items in the model's
  // arena (all of a chunk's items made with it), the last one filled up to
  // chunkUsed_.
  static constexpr std::size_t kItemChunk = 16;
  std::vector<Item*> itemChunks_;
  std::size_t chunkUsed_ = 0;
  std::unordered_map<IxoResource*, Item*> byRes_;
  std::vector<std::unique_ptr<RootState>> roots_;  // the first rootsUsed_ are this decision's
  std::size_t rootsUsed_ = 0;
  // Room reused by the steps that collect while they decide (none of them
  // is entered again while it uses its own).
  std::vector<const Item*> scratchLeaves_;           // failureLocks
  std::vector<const Item*> scratchHit_;              // failureLocks
  std::vector<std::pair<Item*, int>> scratchCands_;  // bind
  std::vector<Item*> bindOrder_;
  std::vector<std::unique_ptr<std::string>> cycles_;  // what Item::cycle points at
  // This run's node facts (stable addresses), the first nodesUsed_ in use.
  mutable std::deque<NodeFacts> nodes_;
  mutable std::size_t nodesUsed_ = 0;
  std::uint64_t runStamp_ = 0;
};

// One evaluation: the decision, then the outputs into the first software
// agent's queue, the engine-made requests and the events to the daemon.
// Answers a one-line summary for the binder log.
std::string run(Ixo_WEXAE* engine);

// The readers and writers below take names that are the decision step's
// constants (wexae_decide_names.h): they are found by their address.
// Writes an engine variable without marking the resource changed (the
// engine's own conclusions are no input for the next decision). Answers
// whether the value changed. `absentAs` is what an absent variable counts
// as: writing that value to an absent variable writes nothing.
bool put(IxoResource* res, const char* name, Ixo_Int value, std::optional<Ixo_Int> absentAs = std::nullopt);
// The same, telling what the variable held before (-1 when absent).
bool put(IxoResource* res, const char* name, Ixo_Int value, std::optional<Ixo_Int> absentAs, Ixo_Int* before);
// The same with a text.
bool putText(IxoResource* res, const char* name, Ixo_Int value, const std::string& text);
void drop(IxoResource* res, const char* name);

}  // namespace wexae::decide

// One component of the decision: the trees tied together by relationships,
// decided together in bounded passes.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <queue>

#include "wexae_decide.h"
#include "wexae_decide_names.h"
#include "wexae_internal.h"

namespace wexae::decide {

using namespace wexae::names;

namespace {

// Passes over a component before its conclusions are taken as they are.
constexpr int kMaxPasses = 16;
// Binding changes of one aggregate within one decision before loop
// protection takes it out: one failover is one change.
constexpr int kLoopLimit = 3;

// The kinds that have interchangeable constituents. addItem() gives them Fixed children and no
// others, and one or more of these are picked by bind() or bindConcurrent().
bool isAggregate(Kind k) { return k == Kind::Floating || k == Kind::Concurrent || k == Kind::Aggregator; }
// These kinds keep their picks in boundSet, where a Floating item has the single pointer `bound`.
// Code that asks where an aggregate sits has to read the one that fits its kind.
bool isMany(Kind k) { return k == Kind::Concurrent || k == Kind::Aggregator; }

bool hasRole(const IxoResource* r, const char* role) {
  for (const auto& [agent, linked] : r->agentLinks) {
    if (linked == std::string_view(role)) return true;
  }
  return false;
}

// The number n of a "Selects/<n>" relationship from `agg` to `member`.
int selectsNumber(const IxoResource* agg, const IxoResource* member) {
  for (const Relationship& rel : agg->out) {
    if (rel.target != member) continue;
    // The prefix is eight characters, so a size above 8 means at least one character follows it.
    // "Selects/3" gives 3; a bare "Selects/" is passed over and the next relationship to the same
    // member is tried.
    if (rel.name.size() > 8 && rel.name.compare(0, 8, "Selects/") == 0) {
      // Only a whole number counts: "Selects/2x" is no selection number.
      const char* digits = rel.name.c_str() + 8;
      char* end = nullptr;
      // strtol() sets errno on overflow but does not clear it on success. Without this reset an
      // error left from an earlier call would turn a good number into 0.
      errno = 0;
      const long n = std::strtol(digits, &end, 10);
      // Text that is no whole number, or one outside the range of int, gives 0, the same as no
      // selection number. Such members then sort before those numbered from 1, by name among
      // themselves.
      return errno == 0 && end != digits && *end == '\0' && n >= INT_MIN && n <= INT_MAX ? static_cast<int>(n)
                                                                                         : 0;
    }
  }
  return 0;
}

// Compares the numeric values of the enumerators, so they must be declared from best to worst.
// availability() depends on this when it merges a Wait into a result that may already be Fail: the
// Fail has to survive.
Avail worse(Avail a, Avail b) { return static_cast<int>(a) >= static_cast<int>(b) ? a : b; }

// One FNV-1a round for each of the eight bytes of `v`, lowest byte first. Zero bytes still
// multiply, so 0 changes the hash as well, and the order in which values are fed in matters.
std::uint32_t fnv(std::uint32_t h, std::int64_t v) {
  for (int i = 0; i < 8; ++i) {
    h ^= static_cast<std::uint32_t>(v & 0xFF);
    h *= 16777619u;
    v >>= 8;
  }
  return h;
}

// The unknown flag is asked first and overrides whatever state was last reported. The result is
// kept in the resource's memo by buildItem(), which lays the state of the node over it afterwards.
int leafObservedFromReport(const IxoResource* r) {
  if (num(r, kReportedUnknown) == 1) return kObsUnknown;
  switch (num(r, kReported)) {
    case 512:
      return kObsOnline;
    case 4:
      return kObsOffline;
    case 8:
      return kObsFailed;
    case 2048:
      return kObsStuck;
    case 256:
      return kObsPendingOnline;
    case 4096:
      return kObsPendingOffline;
    case 16384:
      return kObsIneligible;
    default:
      return kObsUnknown;  // 1 at load, 32768 uninitialised
  }
}

// The winning request of `type` on `r`: highest priority, earliest placed.
const IxoRequest* winning(const IxoResource* r, const char* type) {
  const IxoRequest* best = nullptr;
  for (const auto& q : r->requests) {
    if (q->type != type) continue;
    // Priorities are compared unsigned. A stored -1 becomes 4294967295 and beats every smaller
    // value, where a signed comparison would rank it last.
    const auto p = static_cast<std::uint32_t>(q->priority);
    if (best == nullptr || p > static_cast<std::uint32_t>(best->priority) ||
        (p == static_cast<std::uint32_t>(best->priority) && q->placed < best->placed)) {
      best = q.get();
    }
  }
  return best;
}

// Returns the first variable of that name, or null. The pointer leads into the request's own list
// and holds only while the request and that list stay as they are.
const OrderValue* requestVar(const IxoRequest* q, const char* name) {
  for (const auto& [n, v] : q->variables) {
    if (n == name) return &v;
  }
  return nullptr;
}

}  // namespace

// Pending offline and stuck count as active because the resource may still hold its node. The
// ordering rules wait for this to turn false before something else starts or stops, so a state
// dropped from here would let two instances overlap.
bool activeObserved(int v) {
  return v == kObsPendingOnline || v == kObsOnline || v == kObsDegraded || v == kObsStuck ||
         v == kObsPendingOffline;
}
bool onlineObserved(int v) { return v == kObsOnline || v == kObsDegraded; }

Component::Component(Model& model, Cache& cache) : m_(model), cache_(cache) {}

// The items were built with placement new in arena blocks, so they are destroyed by hand. Every
// slot of a chunk is destroyed, the unused ones of the last chunk too, because addItem()
// constructs a chunk in full.
Component::~Component() {
  for (Item* chunk : itemChunks_) {
    for (std::size_t i = 0; i < kItemChunk; ++i) chunk[i].~Item();
    m_.arena.deallocate(chunk, kItemChunk * sizeof(Item));
  }
}

// Puts back what one decision computes and leaves the shape (children, rules, leader) alone.
// `written`, `failedMark` and `lockSeen` are not touched because they carry over: buildItem()
// rereads the failed mark only when the item was touched or has no valid `written`, so clearing it
// here would lose it.
void Item::resetComputed() {
  desired = 2;
  observed = 1;
  binding = 1;
  bound = nullptr;
  boundSet.clear();
  prevBound = nullptr;
  placed = false;
  want = false;
  avail = Avail::Ok;
  cause = FailCause::None;
  forceDown = false;
  changes = 0;
  loop = false;
  frozen = false;
  visitedLeaf = false;
  outstanding = 1;
  automation = 0;
  blocked = false;
  stoppedClean = false;
  cleanupWritten = false;
  usableKnown = false;
  busy = false;
  hasReported = false;
  reported = {};
  rs = nullptr;
}

// Answers only while the shape is being built. shape() empties byRes_ at its end, and from then on
// this returns null for every resource.
Item* Component::itemOf(IxoResource* res) const {
  auto it = byRes_.find(res);
  return it == byRes_.end() ? nullptr : it->second;
}

// `added` receives the items made by this call, so that gather() looks at the relationships of new
// items only. A top that is known already adds none.
Item* Component::addTree(IxoResource* top, std::vector<Item*>& added) {
  if (Item* known = itemOf(top)) return known;
  return addItem(top, nullptr, added);
}

// A resource has one item at most, owned by the first parent that reaches it. Null tells the
// caller that it is known already, so it is not listed as a child a second time.
Item* Component::addItem(IxoResource* r, Item* parent, std::vector<Item*>& added) {
  if (itemOf(r) != nullptr) return nullptr;
  // Items are made in chunks: one block per few items instead of one
  // each, and neighbours in the tree lie near each other.
  if (chunkUsed_ == kItemChunk || itemChunks_.empty()) {
    static_assert(kItemChunk * sizeof(Item) <= Arena::kLargest, "a chunk of items is one arena room");
    // Room in the list is made before the block is allocated. The push_back() below then cannot
    // throw and leave a block that the destructor does not know of.
    itemChunks_.reserve(itemChunks_.size() + 1);
    auto* chunk = static_cast<Item*>(m_.arena.allocate(kItemChunk * sizeof(Item)));
    for (std::size_t i = 0; i < kItemChunk; ++i) new (&chunk[i]) Item();  // Item constructs without throwing
    itemChunks_.push_back(chunk);
    chunkUsed_ = 0;
  }
  Item* it = &itemChunks_.back()[chunkUsed_++];
  it->res = r;
  it->kind = kindOf(r);
  it->parent = parent;
  it->root = parent != nullptr ? parent->root : it;
  // Registered before its children are taken. A membership ring that leads back here finds the
  // item known and stops instead of recursing without end.
  byRes_.emplace(r, it);
  items_.push_back(it);
  added.push_back(it);
  const bool agg = isAggregate(it->kind);
  std::vector<Item*> children;
  // Ignored resources, nodes and clusters never become items, and an aggregate takes nothing but
  // Fixed members. The later steps count on this when they treat the children of an aggregate as
  // leaves.
  auto take = [&](IxoResource* k) {
    const Kind kk = kindOf(k);
    if (kk == Kind::Ignored || kk == Kind::Node || kk == Kind::Cluster) return;
    if (agg && kk != Kind::Fixed) return;
    if (Item* c = addItem(k, it, added)) {
      if (agg) c->selects = selectsNumber(r, k);
      children.push_back(c);
    }
  };
  if (it->kind == Kind::Group) {
    for (const Membership& mb : r->members) take(mb.member);
  }
  // A group can name a member both by Membership and by a HasMember relationship. The second
  // mention finds the item known and is dropped, so the member is not counted twice.
  if (it->kind == Kind::Group || agg) {
    for (const Relationship& rel : r->out) {
      if (relIs(rel, kRelHasMember)) take(rel.target);
    }
  }
  if (agg) {
    // This order is what the ordered policy follows: bind() takes the first of the best-scored
    // constituents as they stand here. Numbers 2, 1 and 1 with names b, c and a come out as a, c,
    // b.
    std::sort(children.begin(), children.end(), [](const Item* a, const Item* b) {
      return a->selects != b->selects ? a->selects < b->selects : a->res->name < b->res->name;
    });
  } else {
    // Name order makes the outcome repeatable. The choice of a group's leader and the
    // anti-collocated constraint, which looks at earlier siblings, both depend on the order of the
    // children.
    std::sort(children.begin(), children.end(),
              [](const Item* a, const Item* b) { return a->res->name < b->res->name; });
  }
  it->children = std::move(children);
  return it;
}

// Grows the component from one top until no relationship leads out of it. `done` outlives the
// call, so a top that was taken into one component is not taken into another.
void Component::gather(IxoResource* seed, PointerSet& done) {
  std::vector<IxoResource*> work{seed};
  while (!work.empty()) {
    IxoResource* top = work.back();
    work.pop_back();
    // A top can be pushed several times before its turn comes, once for each relationship that
    // leads to it. Only the first insertion goes on.
    if (!done.insert(top)) continue;
    tops_.push_back(top);
    std::vector<Item*> added;
    addTree(top, added);
    for (Item* it : added) {
      auto partner = [&](IxoResource* p) {
        const Kind k = kindOf(p);
        if (k == Kind::Ignored || k == Kind::Node || k == Kind::Cluster) return;
        // The whole tree of a partner comes in, not just the partner, because desired state and
        // availability run through the tree from its top.
        IxoResource* t = rootOf(p);
        if (done.count(t) == 0) work.push_back(t);
      };
      for (const Relationship& rel : it->res->out) {
        // The selectable targets of an equivalency are followed whatever structuralRel() says of
        // them: link() makes them its eqMembers, and it finds only items of this component.
        if (it->kind == Kind::Equivalency && relNameMatches(rel.name, kRelSelectable)) {
          partner(rel.target);
        } else if (!structuralRel(rel)) {
          partner(rel.target);
        }
      }
      // Relationships are followed backwards as well. The dependents of a resource must be decided
      // with it, since stopDepsOk(), followersCan() and others read the `in` list.
      for (const Relationship* rel : it->res->in) {
        if (!structuralRel(*rel)) partner(rel->source);
      }
    }
  }
}

// Reads a node into a slot and notes the slot with the stamp of the run in the node's memo. The
// slots are used again in the next run, which is why run() takes a new stamp and sets nodesUsed_
// back together. The memo keeps an address, so nodes_ must not move its elements when it grows.
const Component::NodeFacts& Component::readFacts(IxoResource* node) const {
  DecideMemo& memo = node->memo;
  if (nodesUsed_ == nodes_.size()) nodes_.emplace_back();
  NodeFacts& f = nodes_[nodesUsed_++];
  memo.factsAt = runStamp_;
  memo.facts = &f;
  // The slot may still hold another node's values from the run before, and block, bit and site
  // below are set only when the node has them.
  f = NodeFacts{};
  const Ixo_Int reported = num(node, kReported);
  f.up = reported == 512;
  // `down` is not the opposite of `up`. A node in another state is neither: orderLeaf() sends it
  // no orders, yet its resources keep their reported state instead of turning into kObsNodeGone.
  f.down = reported == 4 || reported == 2;
  // The top bit of the exclusion value is masked off, so a value with nothing but that bit set
  // leaves the node usable.
  f.usable = f.up && (num(node, kNodeExcluded) & 0x7FFFFFFF) == 0 && num(node, kUsable) == 0;
  f.suspended = num(node, kSuspended) == 1;
  // Block and bit are taken as a pair or not at all, because usableNow() selects a mask by the
  // block and tests it with the bit.
  if (node->findVarConstant(kNodeBlock) != nullptr && node->findVarConstant(kNodeBit) != nullptr) {
    f.block = num(node, kNodeBlock);
    f.bit = static_cast<std::uint32_t>(num(node, kNodeBit));
  }
  if (const Variable* site = node->findVarConstant(kNodeSite); site != nullptr && site->hasText)
    f.site = site->text.str();
  return f;
}

// Settings are read from the resource's variables once and kept in its memo while settingsKnown
// holds. The item gets its own copy for each decision. What depends on the node is worked out anew
// here, since a node can change without its resources being touched.
void Component::buildItem(Item* it) {
  IxoResource* r = it->res;
  DecideMemo& memo = r->memo;
  // Taken before the memo is filled. For the rest of the decision it means that something may have
  // changed from outside; progress(), locks(), cleanupFlags() and writeItem() take their short
  // cuts only when it is false.
  it->touched = !memo.settingsKnown;
  if (!memo.settingsKnown) {
    static const std::array<std::string, 5> kMaskNames = [] {
      std::array<std::string, 5> n;
      for (int i = 0; i < 5; ++i) n[i] = std::string(kMaskPrefix) + char('0' + i);
      return n;
    }();
    memo.mandatory = num(r, kMandatory, 1) != 0;
    memo.observer = hasRole(r, kRoleObserver);
    memo.manager = hasRole(r, kRoleManager);
    memo.manual = num(r, kManual) == 1;
    memo.policy = num(r, kPolicy);
    memo.hasRecovery = r->findVarConstant(kRecovery) != nullptr;
    memo.recovery = num(r, kRecovery);
    memo.constraint = num(r, kConstraint);
    memo.disallowed = num(r, kDisallowed) == 1;
    memo.anyMask = false;
    for (int i = 0; i < 5; ++i) {
      memo.mask[i] = static_cast<std::uint32_t>(num(r, kMaskNames[i].c_str()));
      if (memo.mask[i] != 0) memo.anyMask = true;
    }
    memo.node = nullptr;
    // The first RunsOn relationship decides; any further one is not looked at. Without one the
    // node stays null, and usableNow() then refuses the resource.
    for (const Relationship& rel : r->out) {
      if (relIs(rel, kRelRunsOn)) {
        memo.node = rel.target;
        break;
      }
    }
    if (it->kind == Kind::Fixed) {
      memo.reportObserved = leafObservedFromReport(r);
      memo.excluded = num(r, kResExcluded) == 1;
    }
    memo.settingsKnown = true;
  }
  it->mandatory = memo.mandatory;
  it->observer = memo.observer;
  it->manager = memo.manager;
  it->manual = memo.manual;
  it->policy = memo.policy;
  it->recovery = memo.recovery;
  it->hasRecovery = memo.hasRecovery;
  it->constraint = memo.constraint;
  it->disallowed = memo.disallowed;
  std::copy(std::begin(memo.mask), std::end(memo.mask), it->mask);
  it->anyMask = memo.anyMask;
  if (it->kind == Kind::Fixed) {
    it->node = memo.node;
    it->observed = memo.reportObserved;
    // A node that is down overrides the resource's own report, which can be stale. The result goes
    // into the item and not the memo, so it ends by itself once the node is back.
    if (it->node != nullptr && facts(it->node).down) it->observed = kObsNodeGone;
    it->excluded = memo.excluded;
    // Read once: several steps ask, each pass again. What the engine wrote
    // itself and nothing changed from outside since is what the item kept
    // (its last write, its failed mark kept in step with the writes).
    if (it->touched || !it->written.valid) {
      it->chosenBefore = num(r, kChosen) == 1;
      it->failedMark = num(r, kFailedMark) == 1;
    } else {
      // The failed mark is left as the item holds it. progress() and orderLeaf() change the
      // variable and the item together, and both must go on doing so for this short cut to hold.
      it->chosenBefore = it->written.chosen;
    }
  }
}

// Turns relationships into typed rules between items, in three rounds. A rule whose target has no
// item here is dropped, and so is one of type Other.
void Component::link() {
  for (Item* item : items_) {
    Item* it = item;
    if (it->kind == Kind::Equivalency) {
      for (const Relationship& rel : it->res->out) {
        if (!relNameMatches(rel.name, kRelSelectable)) continue;
        if (Item* mbr = itemOf(rel.target)) it->eqMembers.push_back(mbr);
      }
      std::sort(it->eqMembers.begin(), it->eqMembers.end(),
                [](const Item* a, const Item* b) { return a->res->name < b->res->name; });
    }
    for (const Relationship& rel : it->res->out) {
      if (structuralRel(rel)) continue;
      const RelName rn = parseRelName(rel.name);
      if (rn.type == RelType::Other) continue;
      Item* target = itemOf(rel.target);
      if (target == nullptr || target == it) continue;
      it->out.push_back(Rel{rn.type, rn.cond, it, target});
    }
  }
  for (Item* item : items_) {
    for (Rel& r : item->out) {
      // Internal means that one side contains the other. The placement, start and stop rules skip
      // these: a group that waited for its own member, or a member for its group, would never get
      // going.
      r.internal = inChain(r.target, r.source) || inChain(r.source, r.target);
      // Marks a rule that has a Collocated rule to the same target beside it. For a DependsOn this
      // changes the question from "is the target online" to "is it online on this node".
      for (const Rel& c : item->out) {
        if (c.type == RelType::Collocated && c.target == r.target) r.collocated = true;
      }
    }
  }
  // The `in` lists point into the `out` vectors, so they are filled only when those have stopped
  // growing. One more push_back() to an `out` list after this would leave dangling pointers.
  for (Item* item : items_) {
    for (const Rel& r : item->out) r.target->in.push_back(&r);
  }
}

// Start-order rules (StartsAfter, DependsOn) that wait on one another in a
// ring can never be met: each item waits for the next to come online.
// Configuration building refuses such rings, but one may reach the engine
// (an older definition, a relationship whose check was passed); its items
// are marked, so that they show as problems with the ring named instead of
// waiting silently. An item waits on the items whose rules gate the start
// of the target's leaves: the target itself, its containers and everything
// below it.
void Component::startCycles() {
  // Conditional rules are left out, because their condition may end and so release the wait. Only
  // unconditional ones make a ring that cannot open.
  auto gating = [](const Rel& r) {
    return (r.type == RelType::StartsAfter || r.type == RelType::DependsOn) && r.cond == Cond::None;
  };
  std::vector<Item*> sources;
  for (Item* item : items_) {
    for (const Rel& r : item->out) {
      if (gating(r)) {
        // Gives each waiting item its number in the graph below. Items without such a rule are
        // recognised there by a negative ringIndex, which must therefore be its value from the
        // start.
        item->ringIndex = static_cast<int>(sources.size());
        sources.push_back(item);
        break;
      }
    }
  }
  if (sources.size() < 2) return;  // a ring needs two items: a rule never waits on its own item
  const std::size_t n = sources.size();
  std::vector<std::vector<int>> next(n), prev(n);
  std::vector<int> seen(n, -1);
  std::vector<Item*> around;
  for (std::size_t i = 0; i < n; ++i) {
    Item* x = sources[i];
    for (const Rel& r : x->out) {
      if (!gating(r) || inChain(r.target, x) || inChain(x, r.target)) continue;
      around.clear();
      // Containers first, then the target's descendants. For a target T in group G with members A
      // and B the list becomes T, G, A, B. The descent starts at A, so the other members of G are
      // not taken in.
      for (Item* up = r.target; up != nullptr; up = up->parent) around.push_back(up);
      // Everything below the target too.
      std::size_t k = around.size();
      around.insert(around.end(), r.target->children.begin(), r.target->children.end());
      // The vector grows while it is walked, so the loop goes by index and compares with the
      // current size; an iterator would not survive the insertions.
      for (; k < around.size(); ++k) {
        const Item* b = around[k];
        around.insert(around.end(), b->children.begin(), b->children.end());
      }
      for (Item* y : around) {
        const int j = y->ringIndex;
        // seen[j] holds the last source that got an edge to j. This keeps the edge lists free of
        // duplicates without clearing the array for each source.
        if (j < 0 || y == x || seen[j] == static_cast<int>(i)) continue;
        seen[j] = static_cast<int>(i);
        next[i].push_back(j);
        prev[j].push_back(static_cast<int>(i));
      }
    }
  }
  // Peel off what waits on nothing in a ring, then what nothing in a ring
  // waits on; what remains lies on a ring (or between two).
  std::vector<char> gone(n, 0);
  // Takes away the items that have no edge left in direction `fwd`, then those that lose their
  // last edge through that, until nothing more falls away. `gone` is shared by both calls, so the
  // second works on what the first left.
  auto peel = [&](const std::vector<std::vector<int>>& fwd, const std::vector<std::vector<int>>& back) {
    std::vector<int> deg(n, 0), work;
    for (std::size_t i = 0; i < n; ++i) {
      if (gone[i] != 0) continue;
      for (int j : fwd[i]) deg[i] += gone[j] == 0 ? 1 : 0;
      if (deg[i] == 0) work.push_back(static_cast<int>(i));
    }
    while (!work.empty()) {
      const int i = work.back();
      work.pop_back();
      if (gone[i] != 0) continue;
      gone[i] = 1;
      for (int p : back[i]) {
        if (gone[p] == 0 && --deg[p] == 0) work.push_back(p);
      }
    }
  };
  // Take A waiting on B, B on C and C on B. The first call removes nothing, as each waits on
  // something. In the second nothing waits on A, so A goes, and B and C remain as the ring.
  peel(next, prev);
  peel(prev, next);
  std::vector<Item*> ring;
  for (std::size_t i = 0; i < n; ++i) {
    if (gone[i] == 0) ring.push_back(sources[i]);
  }
  if (ring.empty()) return;
  // Sorted by name so that the same ring gives the same text whatever order the graph was built
  // in.
  std::sort(ring.begin(), ring.end(),
            [](const Item* a, const Item* b) { return a->res->name < b->res->name; });
  std::string text = "start cycle:";
  for (const Item* x : ring) text += " " + x->res->name;
  cycles_.push_back(std::make_unique<std::string>(text));
  // The items share one string by pointer, and Written compares that pointer. Each string is held
  // by a unique_ptr, so it keeps its address when cycles_ grows.
  const std::string* shared = cycles_.back().get();
  // The mark goes to everything below a ring item too, since the leaves that do not start are
  // found there.
  for (Item* x : ring) {
    std::vector<Item*> work{x};
    while (!work.empty()) {
      Item* y = work.back();
      work.pop_back();
      y->cycle = shared;
      work.insert(work.end(), y->children.begin(), y->children.end());
    }
  }
  // Kept in the component because the ring is searched once, with the shape, while run() has to
  // report the problem in every decision.
  cycleProblems_.push_back("problem: " + text);
}

// True when `it` is `leaf` itself or one of its containers. The walk goes upwards, so the order of
// the arguments matters: a member is not in the chain of its group.
bool Component::inChain(const Item* it, const Item* leaf) const {
  for (const Item* x = leaf; x != nullptr; x = x->parent) {
    if (x == it) return true;
  }
  return false;
}

namespace {

// True when `f` holds for a fixed resource below `it` (or `it` itself);
// walks the tree where leavesOf() would collect it, without a vector.
template <typename F>
bool anyLeaf(const Item* it, const F& f) {
  if (it->kind == Kind::Fixed) return f(it);
  for (const Item* c : it->children) {
    if (anyLeaf(c, f)) return true;
  }
  return false;
}

}  // namespace

// Constituents are collected even when their aggregate has not bound them. An equivalency adds
// nothing, since its eqMembers are not its children.
void Component::leavesOf(const Item* it, std::vector<const Item*>& out) const {
  if (it->kind == Kind::Fixed) {
    out.push_back(it);
    return;
  }
  for (const Item* c : it->children) leavesOf(c, out);
}

// Gives a top its state for this decision. A non-null `rs` on the root is also the sign that a
// tree is automated: without it nothing is placed and nothing is ordered. run() calls this for
// groups at the top only.
void Component::rootInputs(Item* root) {
  // The tops' states are kept from one decision to the next and set back,
  // rather than made anew for every tree of every decision.
  if (rootsUsed_ == roots_.size()) roots_.push_back(std::make_unique<RootState>());
  RootState& s = *roots_[rootsUsed_++];
  s.setBack();
  IxoResource* r = root->res;
  // The winning request decides, with 8 for online and any other value for offline. Without a
  // request the top's default applies. The test of the gate mode below overrides both.
  if (const IxoRequest* q = winning(r, kReqDesiredStatus)) {
    s.desired = q->value == 8 ? kDesOnline : kDesOffline;
  } else {
    s.desired = num(r, kDesiredDefault) == 1 ? kDesOnline : kDesOffline;
  }
  if (gates_.mode == 2) s.desired = kDesOffline;
  // The first reset request in the list is taken; unlike desired status and move, priority plays
  // no part.
  for (const auto& q : r->requests) {
    if (q->type == kReqReset) {
      s.reset = q.get();
      break;
    }
  }
  s.move = winning(r, kReqMove);
  s.moving = s.move != nullptr;
  if (s.moving) {
    const Variable* rec = r->findVarConstant(kMoveState);
    // The recorded nodes are used as long as the move lasts, because what they were found by goes
    // away: movePhases() clears the marks on the nodes, and the chosen constituents become those
    // on the new nodes. Working them out again would make the move flee from its own destination.
    if (rec != nullptr && rec->number != 0 && rec->hasText) {
      // The nodes recorded when the move began.
      std::size_t pos = 0;
      const std::string t = rec->text.str();
      // Splits the text at blanks: "n1 n2" gives n1 from 0 to 2 and n2 from 3 to 5. Empty pieces
      // between two blanks are passed over, and a name the model does not know is left out.
      while (pos < t.size()) {
        std::size_t end = t.find(' ', pos);
        if (end == std::string::npos) end = t.size();
        if (end > pos) {
          if (IxoResource* n = m_.find(std::string_view(t).substr(pos, end - pos))) s.avoid.insert(n);
        }
        pos = end + 1;
      }
      s.avoidText = t;
    } else {
      std::vector<const Item*> leaves;
      leavesOf(root, leaves);
      // The set sorts the names and drops duplicates, as several leaves may share a node. The
      // recorded text then does not depend on the order of the leaves.
      std::set<std::string> names;
      for (const Item* l : leaves) {
        if (l->node != nullptr && num(l->node, kMoveExcluded) == 1) {
          s.avoid.insert(l->node);
          names.insert(l->node->name);
        }
      }
      if (s.avoid.empty()) {
        // No node of the tree is marked (the daemon finds the nodes of
        // fixed members only): the move leaves where the tree runs now.
        for (const Item* l : leaves) {
          if (l->node != nullptr && l->chosenBefore) {
            s.avoid.insert(l->node);
            names.insert(l->node->name);
          }
        }
      }
      for (const std::string& n : names) s.avoidText += (s.avoidText.empty() ? "" : " ") + n;
    }
  }
  root->rs = &s;
}

// A hash over the inputs that may make a refused order worth another try: the report and settings
// of the leaf, its node, the gates, and the desired state and lock of its top. progress() compares
// it with the stored one, so a value left out here would not end a refusal when it changes.
std::uint32_t Component::fingerprint(const Item* leaf) const {
  std::uint32_t h = 2166136261u;
  const IxoResource* r = leaf->res;
  h = fnv(h, num(r, kReported));
  h = fnv(h, num(r, kReportedUnknown));
  h = fnv(h, num(r, kManual));
  h = fnv(h, num(r, kResExcluded));
  h = fnv(h, num(r, kDisallowed));
  if (leaf->node != nullptr) {
    h = fnv(h, num(leaf->node, kReported));
    h = fnv(h, num(leaf->node, kUsable));
    h = fnv(h, num(leaf->node, kNodeExcluded));
    h = fnv(h, num(leaf->node, kSuspended));
  }
  h = fnv(h, gates_.mode);
  h = fnv(h, gates_.quorum);
  h = fnv(h, gates_.session);
  if (leaf->root->rs != nullptr) h = fnv(h, leaf->root->rs->desired);
  h = fnv(h, num(leaf->root->res, kLockStatus));
  // The top bit is cleared and the lowest one set, so the result is positive and never 0. Zero
  // stays free to mean that no refusal is stored in kRefused.
  return (h & 0x7FFFFFFF) | 1;
}

// Settles the order that was outstanding on a leaf against the daemon's answer and the observed
// state, then finds out whether a refusal still blocks it. rootInputs() has to run first, because
// the fingerprint contains the top's desired state.
void Component::progress(Item* leaf) {
  IxoResource* r = leaf->res;
  Ixo_Int out = kOutNone;
  Ixo_Int aut = kAutoIdle;
  // The item's own record stands in for the variables only if nothing changed from outside. With a
  // start ring the two differ: writeItem() may have stored kAutoProblem where the record holds the
  // leaf's own automation.
  if (leaf->touched || !leaf->written.valid || leaf->written.cycle != nullptr) {
    out = num(r, kOutstanding, kOutNone);
    if (out == 0) out = kOutNone;
    aut = num(r, kAutomation, kAutoIdle);
  } else {
    out = leaf->written.outstanding;  // what the last decision wrote
    aut = leaf->written.automation;
  }
  const int obs = leaf->observed;
  if (out != kOutNone) {
    const Ixo_Int p = num(r, kProgress);
    // What counts as having arrived depends on the order. An offline order is also met by a failed
    // resource, as that no longer runs, and a reset is met by offline as well as by online.
    const bool goal = (out == kOutOnline && onlineObserved(obs)) ||
                      (out == kOutOffline && (obs == kObsOffline || obs == kObsFailed)) ||
                      (out == kOutReset && (obs == kObsOffline || onlineObserved(obs)));
    const bool ended = obs == kObsNodeGone || (out == kOutOnline && obs == kObsFailed);
    // The daemon's answer is looked at before the observed state, so a rejected or timed-out order
    // ends as a problem even if the goal was reached. The fingerprint stored here keeps the same
    // order from being sent again while nothing has changed.
    if (p == kProgRejected || p == kProgTimedOut) {
      out = kOutNone;
      aut = kAutoProblem;
      put(r, kRefused, static_cast<Ixo_Int>(fingerprint(leaf)));
    } else if (p == kProgFailed) {
      // Failed on its node: not bindable there until a state report or a
      // reset clears the mark.
      out = kOutNone;
      aut = kAutoProblem;
      put(r, kFailedMark, 1);
      leaf->failedMark = true;
      put(r, kRefused, static_cast<Ixo_Int>(fingerprint(leaf)));
    } else if (goal || ended) {
      // True only for a stop ordered by the engine that ended in plain offline. A stop that ended
      // in failure leaves the cleanup mark of the constituent standing, see cleanupFlags().
      leaf->stoppedClean = goal && out == kOutOffline && obs == kObsOffline;
      out = kOutNone;
      aut = kAutoIdle;
    } else {
      aut = p == kProgAccepted ? kAutoBusy : kAutoOrdered;
    }
  }
  bool blocked = false;
  // An order refused just above finds its own fingerprint and is blocked at once. In later
  // decisions the block lasts until one of the hashed inputs differs; then the refusal is dropped
  // and the leaf may be ordered again.
  if (out == kOutNone && aut == kAutoProblem) {
    const Ixo_Int stored = num(r, kRefused);
    if (stored != 0 && stored == static_cast<Ixo_Int>(fingerprint(leaf))) {
      blocked = true;
    } else {
      // An input changed since the refusal: try again.
      aut = kAutoIdle;
      drop(r, kRefused);
    }
  }
  leaf->outstanding = static_cast<int>(out);
  leaf->automation = static_cast<int>(aut);
  leaf->blocked = blocked;
}

// Locks a top that should be online when a leaf in use has failed and its recovery policy asks for
// that. It has to run before locks(), which turns the request into a lock status within the same
// decision.
void Component::failureLocks() {
  for (Item* item : items_) {
    Item* root = item;
    if (root->rs == nullptr || root->rs->desired != kDesOnline) continue;
    if ((num(root->res, kLockStatus) & 0x7FFFFFFF) == 1) continue;  // frozen already
    std::vector<const Item*>& leaves = scratchLeaves_;
    leaves.clear();
    leavesOf(root, leaves);
    std::vector<const Item*>& hit = scratchHit_;
    hit.clear();
    bool byNode = false;
    for (const Item* l : leaves) {
      if (!l->chosenBefore) continue;  // was not in use
      // The leaf's own policy if it has one, else that of its container, else 0. Policies 1 and 2
      // both lock on a failed resource, but only 2 locks when the node is lost as well.
      int policy = l->hasRecovery ? l->recovery : l->parent != nullptr ? l->parent->recovery : 0;
      const bool failed = l->observed == kObsFailed || l->failedMark;
      // A suspended node that is gone does not count as lost, in line with bind(), which moves
      // nothing away from such a node.
      const bool nodeLost = l->observed == kObsNodeGone && l->node != nullptr && !facts(l->node).suspended;
      if (failed && (policy == 1 || policy == 2)) {
        hit.push_back(l);
      } else if (nodeLost && policy == 2) {
        hit.push_back(l);
        byNode = true;
      }
    }
    if (hit.empty()) continue;
    for (const Item* l : hit) {
      const bool node = l->observed == kObsNodeGone;
      put(l->res, node ? kAutolockNode : kAutolockResource, 1);
    }
    (void)byNode;
    // One request from this source is enough. On a repeated failure the autolock marks above are
    // set again, but no second request is added.
    bool placed = false;
    for (const auto& q : root->res->requests) {
      if (q->type == kReqLock && q->source == kFailureLockSource) placed = true;
    }
    if (placed) continue;
    auto q = std::make_unique<IxoRequest>();
    q->resource = root->res;
    q->type = kReqLock;
    q->source = kFailureLockSource;
    q->comment = kFailureLockComment;
    q->value = 1;
    q->priority = kFailureLockPriority;
    q->placed = m_.nextPlaced();
    // The force variable makes locks() lock at once. Without it the status would stay at 2 while a
    // leaf still has an order under way.
    OrderValue force;
    force.number = 1;
    force.text = "Force";
    q->variables.emplace_back(kLockForce, force);
    root->res->requests.push_back(std::move(q));
    d_->notifies.push_back(
        Notify{root->res, static_cast<unsigned>(kFailureLockPriority), 1, kFailureLockSource, 0});
  }
}

// Works out the lock status of each item: 0 for none, 1 for locked, 2 for a lock that waits until
// no leaf below has an order outstanding. It runs after progress(), so orders that have just ended
// no longer hold the lock up.
void Component::locks() {
  for (Item* item : items_) {
    Item* it = item;
    IxoResource* r = it->res;
    // No lock request and no lock status, and nothing changed from outside.
    if (!it->touched && !it->lockSeen && r->requests.empty()) continue;
    bool has = false;
    bool forced = false;
    for (const auto& q : r->requests) {
      if (q->type != kReqLock) continue;
      has = true;
      const OrderValue* f = requestVar(q.get(), kLockForce);
      if (f != nullptr && f->number == 1) forced = true;
    }
    Variable* status = r->vars.findConstant(kLockStatus);
    const Ixo_Int cur = status != nullptr ? status->number : 0;
    Ixo_Int now = 0;
    if (has) {
      // A lock once reached stays at 1 while a request stands, even if an order is under way
      // below. Only the step from 0 or 2 to 1 waits, unless it is forced.
      if ((cur & 0x7FFFFFFF) == 1 || forced) {
        now = 1;
      } else {
        const bool busy = anyLeaf(it, [](const Item* l) { return l->outstanding != kOutNone; });
        now = busy ? 2 : 1;
      }
    }
    // The write put(r, kLockStatus, now, 0) makes, on the variable found above.
    if (status == nullptr) {
      if (now != 0) put(r, kLockStatus, now);
    } else if (status->number != now || status->hasText) {
      status->number = now;
      status->hasText = false;
      status->text.clear();
    }
    it->lockSeen = has || now != 0;
    if (now == 1) {
      // Freezes the item and everything below it. A member can therefore be frozen while its own
      // status is 0, because one of its containers is locked.
      auto freeze = [](auto& self, Item* x) -> void {
        x->frozen = true;
        for (Item* c : x->children) self(self, c);
      };
      freeze(freeze, it);
    }
  }
}

// IfOnline, IfOffline and IfPossible go by the plan (desired state and availability), IfNotOnline
// and IfNotOffline by what is observed. The plan changes from pass to pass, so a rule can switch
// on or off until the passes settle.
bool Component::condActive(const Rel& r) const {
  const Item* t = r.target;
  switch (r.cond) {
    case Cond::None:
      return true;
    case Cond::IfOnline:
      return t->desired == kDesOnline && t->avail != Avail::Fail;
    case Cond::IfOffline:
      // The exact negation of IfOnline, so that of two rules with these conditions on one target
      // exactly one applies. IfPossible is stricter than IfOnline: a target that waits is not good
      // enough.
      return !(t->desired == kDesOnline && t->avail != Avail::Fail);
    case Cond::IfNotOnline:
      return !onlineObserved(t->observed);
    case Cond::IfNotOffline:
      return activeObserved(t->observed);
    case Cond::IfPossible:
      return t->desired == kDesOnline && t->avail == Avail::Ok;
  }
  return true;
}

// For a fixed resource both plan and reality count: it is located where it is placed, is wanted or
// still runs. A floating one is located where it is bound, not on the node it is leaving.
std::set<IxoResource*> Component::locations(const Item* it) const {
  std::set<IxoResource*> out;
  switch (it->kind) {
    case Kind::Fixed:
      if (it->node != nullptr && (it->placed || it->want || activeObserved(it->observed))) {
        out.insert(it->node);
      }
      break;
    case Kind::Floating:
      if (it->bound != nullptr) out.insert(it->bound->node);
      break;
    case Kind::Concurrent:
    case Kind::Aggregator:
      for (const Item* c : it->boundSet) out.insert(c->node);
      break;
    case Kind::Group:
      for (const Item* c : it->children) {
        for (IxoResource* n : locations(c)) out.insert(n);
      }
      break;
    case Kind::Equivalency:
      for (const Item* mbr : it->eqMembers) {
        if (onlineObserved(mbr->observed) && mbr->node != nullptr) out.insert(mbr->node);
      }
      break;
    default:
      break;
  }
  out.erase(nullptr);
  return out;
}

namespace {

// Whether `it` runs, is placed or is to run on a node `here` accepts,
// without building its locations: the placement rules ask this for every
// candidate node.
template <typename Here>
bool locatedWhere(const Item* it, const Here& here) {
  switch (it->kind) {
    case Kind::Fixed:
      return it->node != nullptr && here(it->node) &&
             (it->placed || it->want || activeObserved(it->observed));
    case Kind::Floating:
      return it->bound != nullptr && it->bound->node != nullptr && here(it->bound->node);
    case Kind::Concurrent:
    case Kind::Aggregator:
      for (const Item* c : it->boundSet) {
        if (c->node != nullptr && here(c->node)) return true;
      }
      return false;
    case Kind::Group:
      for (const Item* c : it->children) {
        if (locatedWhere(c, here)) return true;
      }
      return false;
    case Kind::Equivalency:
      for (const Item* mbr : it->eqMembers) {
        if (onlineObserved(mbr->observed) && mbr->node != nullptr && here(mbr->node)) return true;
      }
      return false;
    default:
      return false;
  }
}

}  // namespace

// locations(it) holds `node` (any node when null).
bool Component::locatedAt(const Item* it, IxoResource* node) const {
  return locatedWhere(it, [node](IxoResource* n) { return node == nullptr || n == node; });
}

// An empty site means that none is known. Two nodes without a site are then not on the same site,
// while a node is on the same site as itself in any case.
bool Component::sameSite(IxoResource* a, IxoResource* b) const {
  if (a == b) return true;
  const std::string& s = facts(a).site;
  return !s.empty() && s == facts(b).site;
}

bool Component::locatedAtSite(const Item* it, IxoResource* node) const {
  return locatedWhere(it, [&](IxoResource* n) { return sameSite(n, node); });
}

// The single place of an item, or null when it has none. A group answers with its first child that
// has a place. hardRules() turns the answer into the one node a Collocated rule demands.
IxoResource* Component::primary(const Item* it) const {
  switch (it->kind) {
    case Kind::Fixed:
      return locatedAt(it, nullptr) ? it->node : nullptr;
    case Kind::Floating:
      return it->bound != nullptr ? it->bound->node : nullptr;
    case Kind::Concurrent:
    case Kind::Aggregator:
      return it->boundSet.empty() ? nullptr : it->boundSet.front()->node;
    case Kind::Group:
      for (const Item* c : it->children) {
        if (IxoResource* n = primary(c)) return n;
      }
      return nullptr;
    default: {
      auto l = locations(it);
      return l.empty() ? nullptr : *l.begin();
    }
  }
}

bool Component::usable(const Item* leaf, const Item* agg) const {
  // Asked again and again by the placement rules, and the same through the
  // passes of a decision: what it reads is settled before them.
  if (leaf->usableKnown && leaf->usableFor == agg) return leaf->usableValue;
  leaf->usableKnown = true;
  leaf->usableFor = agg;
  leaf->usableValue = usableNow(leaf, agg);
  return leaf->usableValue;
}

bool Component::usableNow(const Item* leaf, const Item* agg) const {
  if (leaf->node == nullptr) return false;
  const NodeFacts& f = facts(leaf->node);
  if (!f.usable) return false;
  const Item* root = leaf->root;
  // While a move request stands, the nodes it leaves are closed to the whole tree. This alone
  // makes the binding choose another node; no further step moves the constituents.
  if (root->rs != nullptr && root->rs->avoid.count(leaf->node) != 0) return false;
  if (leaf->disallowed || leaf->excluded) return false;
  if (leaf->observed == kObsFailed || leaf->observed == kObsIneligible) return false;
  if (leaf->failedMark) return false;
  // A constituent is judged by the masks of its aggregate, a free-standing leaf by its own. The
  // constituent's own disallowed setting was asked above, so here it is the aggregate's turn.
  const Item* masked = agg != nullptr ? agg : leaf;
  if (masked->disallowed) return false;
  // An item without masks runs anywhere. Once one mask is set, a block with mask 0 is closed
  // altogether. With masks 3, 0, 0, 0, 0 a node of block 0 and bit 2 passes (3 & 2 is 2), while
  // bit 4 fails. A node whose block is not 0 to 4 is not tested.
  if (masked->anyMask && f.block >= 0 && f.block < 5 && (masked->mask[f.block] & f.bit) == 0) {
    return false;
  }
  return true;
}

namespace {

// The first mandatory placeable member of a group (any placeable member
// when none is mandatory): it leads the placement of a collocated group.
const Item* leaderOf(const Item* g) {
  const Item* any = nullptr;
  for (const Item* c : g->children) {
    // Concurrent resources, aggregators and nested groups cannot lead, as they have no single
    // place of their own that the others could follow.
    if (c->kind != Kind::Floating && c->kind != Kind::Fixed) continue;
    if (c->mandatory) return c;
    if (any == nullptr) any = c;
  }
  return any;
}

}  // namespace

namespace {

// A hard placement rule hardOk() weighs (the condition still to be asked).
bool placingRule(const Rel& r) {
  if (r.internal || r.cond == Cond::IfPossible) return false;
  return r.type == RelType::Collocated || r.type == RelType::AntiCollocated ||
         r.type == RelType::CollocatedSite || r.type == RelType::AntiCollocatedSite;
}

// A Collocated rule whose target has one place (primary()): it names the
// node, the same for every candidate.
bool collocatedWithOne(const Rel& r) {
  return r.type == RelType::Collocated && !isMany(r.target->kind) && r.target->kind != Kind::Equivalency;
}

}  // namespace

// Collects in advance the demands that do not depend on the candidate node. One rule asking for n1
// and another for n2 set `never`, and hardOkAt() then refuses every node. A target without a place
// asks for nothing.
Component::HardRules Component::hardRules(const Item* agg) const {
  HardRules h;
  h.agg = agg;
  auto require = [&h](IxoResource* node) {
    if (node == nullptr) return;
    if (h.need == nullptr) {
      h.need = node;
    } else if (h.need != node) {
      h.never = true;  // two places asked for: no node is both
    }
  };
  // The rules of all containers apply too: a Collocated rule on a group holds for each member
  // placed within it.
  for (const Item* x = agg; x != nullptr; x = x->parent) {
    for (const Rel& r : x->out) {
      if (placingRule(r) && collocatedWithOne(r) && condActive(r)) require(primary(r.target));
    }
  }
  const Item* g = agg->parent;
  if (g != nullptr && g->kind == Kind::Group && g->constraint == kConCollocated) {
    // The members of a collocated group go where the leader is. A fixed leader names its node even
    // when it is not placed, since it could run nowhere else.
    const Item* leader = g->leader;
    if (leader != nullptr && leader != agg)
      require(leader->kind == Kind::Fixed ? leader->node : primary(leader));
  }
  return h;
}

bool Component::hardOk(const Item* agg, IxoResource* node) const { return hardOkAt(hardRules(agg), node); }

namespace {

// A relationship softScore() counts (whether it scores still depends on
// where its target is).
bool preferenceRule(const Rel& r) {
  if (r.internal) return false;
  return r.cond == Cond::IfPossible || r.type == RelType::Affinity || r.type == RelType::AntiAffinity;
}

}  // namespace

// Both flags follow from the relationships alone, so they are set once with the shape. They spare
// hardOkAt() and softScore() the walk up the containers for items without such rules. link() must
// have run, as `internal` is read.
void Component::chainRules() {
  for (Item* item : items_) {
    item->nodeRulesOnChain = false;
    item->preferencesOnChain = false;
    for (const Item* x = item; x != nullptr; x = x->parent) {
      for (const Rel& r : x->out) {
        if (placingRule(r) && !collocatedWithOne(r)) item->nodeRulesOnChain = true;
        if (preferenceRule(r)) item->preferencesOnChain = true;
      }
    }
  }
}

bool Component::hardOkAt(const HardRules& h, IxoResource* node) const {
  if (h.never || (h.need != nullptr && h.need != node)) return false;
  const Item* agg = h.agg;
  for (const Item* x = agg->nodeRulesOnChain ? agg : nullptr; x != nullptr; x = x->parent) {
    for (const Rel& r : x->out) {
      if (!placingRule(r) || collocatedWithOne(r) || !condActive(r)) continue;
      if (r.type == RelType::Collocated) {
        // A target that is nowhere yet puts no limit on the node; otherwise the source could not
        // be placed before it. Once it has a place, one of its places must be this node.
        if (locatedAt(r.target, nullptr) && !locatedAt(r.target, node)) return false;
      } else if (r.type == RelType::AntiCollocated) {
        if (locatedAt(r.target, node)) return false;
      } else if (r.type == RelType::CollocatedSite) {
        if (locatedAt(r.target, nullptr) && !locatedAtSite(r.target, node)) return false;
      } else if (r.type == RelType::AntiCollocatedSite) {
        if (locatedAtSite(r.target, node)) return false;
      }
    }
  }
  const Item* g = agg->parent;
  if (g == nullptr || g->kind != Kind::Group) return true;
  if (g->constraint == kConCollocated) {
    // The others will have to follow the leader, so it may only go where every mandatory member of
    // kind Fixed or Floating can run. Members that are not mandatory do not hold it back.
    if (g->leader == agg) {
      for (const Item* s : g->children) {
        if (s == agg || !s->mandatory) continue;
        if (s->kind == Kind::Fixed) {
          if (s->node != node) return false;
        } else if (s->kind == Kind::Floating) {
          bool can = false;
          for (Item* c : s->children) {
            if (c->node == node && usable(c, s)) can = true;
          }
          if (!can) return false;
        }
      }
    }
  } else if (g->constraint == kConAntiCollocated) {
    // Only siblings before this one are looked at. bindingOrder() places those first, so each
    // member avoids its predecessors; if both sides avoided each other, a pair on one node could
    // drive each other off in turn.
    for (const Item* s : g->children) {
      if (s == agg) break;
      if (locatedAt(s, node)) return false;
    }
  }
  return true;
}

// Counts the preferences a node meets. With Affinity to a target on n1 and an IfPossible
// AntiCollocated rule to one on n2, n1 scores 2, n3 scores 1 and n2 scores 0. The score ranks
// candidates and excludes none.
int Component::softScore(const Item* agg, IxoResource* node) const {
  int score = 0;
  for (const Item* x = agg->preferencesOnChain ? agg : nullptr; x != nullptr; x = x->parent) {
    for (const Rel& r : x->out) {
      if (!preferenceRule(r)) continue;  // a hard rule or none: no preference
      const bool possible = r.cond == Cond::IfPossible;
      // IfPossible makes a hard rule into a preference here, so its condition is not asked again.
      // The other preferences count only while their condition holds.
      if (!possible && !condActive(r)) continue;
      const bool at = locatedAt(r.target, node);
      if (r.type == RelType::Affinity && at) ++score;
      // Without a place there is nothing to keep away from, so AntiAffinity scores only once the
      // target is somewhere.
      if (r.type == RelType::AntiAffinity && !at && locatedAt(r.target, nullptr)) ++score;
      if (possible && r.type == RelType::Collocated && at) ++score;
      if (possible && r.type == RelType::AntiCollocated && !at) ++score;
      if (possible && r.type == RelType::CollocatedSite && locatedAtSite(r.target, node)) ++score;
      if (possible && r.type == RelType::AntiCollocatedSite && !locatedAtSite(r.target, node)) ++score;
    }
  }
  const Item* g = agg->parent;
  if (g != nullptr && (g->constraint == kConAffinity || g->constraint == kConAntiAffinity)) {
    bool near = false;
    bool others = false;
    for (const Item* s : g->children) {
      if (s == agg) continue;
      if (locatedAt(s, nullptr)) others = true;
      if (locatedAt(s, node)) near = true;
    }
    if (g->constraint == kConAffinity && near) ++score;
    if (g->constraint == kConAntiAffinity && others && !near) ++score;
  }
  return score;
}

// Chooses the constituent of a floating resource and reports whether binding or choice changed,
// which keeps the passes going. `bound` enters the first pass as the last decision left it, so
// staying put is the normal result and not a new choice.
bool Component::bind(Item* f) {
  Item* before = f->bound;
  const int bindingBefore = f->binding;
  const bool automated = f->root->rs != nullptr;
  if (f->frozen) {
    f->bound = f->prevBound;
  } else if (!automated || f->desired != kDesOnline) {
    f->bound = nullptr;
  } else if (f->loop) {
    f->bound = nullptr;
  } else {
    Item* cur = f->bound;
    Item* choice = nullptr;
    if (cur != nullptr && cur->node != nullptr && facts(cur->node).suspended) {
      choice = cur;  // nothing moves while its node is suspended
    } else {
      std::vector<std::pair<Item*, int>>& cands = scratchCands_;
      cands.clear();
      // What the hard rules ask of every node is read once.
      const HardRules hard = hardRules(f);
      for (Item* c : f->children) {
        // The candidates keep the order of the children, by selection number and then name. The
        // ordered policy and the ties below rely on that.
        if (usable(c, f) && hardOkAt(hard, c->node)) cands.emplace_back(c, softScore(f, c->node));
      }
      auto pick = [&]() -> Item* {
        if (cands.empty()) return nullptr;
        int best = -1;
        for (const auto& [c, s] : cands) best = std::max(best, s);
        bool curValid = false;
        for (const auto& [c, s] : cands) curValid = curValid || c == cur;
        const bool failback = (f->policy & kPolFailback) != 0;
        // Without failback a valid current choice stays even if another node scores higher.
        // Failback skips this and the two searches below, and goes by score each time.
        if (curValid && !failback) return cur;
        if (!failback) {
          // Found running where it may run (at start-up, or started by
          // hand): left there; stopping it to start it elsewhere gains
          // nothing. Only failback moves it to a better node.
          for (const auto& [c, s] : cands) {
            if (onlineObserved(c->observed) || c->observed == kObsPendingOnline) return c;
          }
          // A collocated group is placed as one, and its leader is only the
          // first member by name: a leader with no place of its own (it
          // joined a group that runs) goes where the group's other members
          // are, rather than taking the whole group where a new group
          // would start.
          const Item* g = f->parent;
          if (g != nullptr && g->kind == Kind::Group && g->constraint == kConCollocated && g->leader == f) {
            for (const auto& [c, s] : cands) {
              for (const Item* sibling : g->children) {
                if (sibling != f && locatedAt(sibling, c->node)) return c;
              }
            }
          }
        }
        // The ordered policy takes the first best node of the list; any
        // other spreads the load: the best node that runs the least.
        Item* taken = nullptr;
        std::size_t load = 0;
        for (const auto& [c, s] : cands) {
          if (s != best) continue;
          if ((f->policy & kPolOrdered) != 0) return c;
          auto n = cache_.activeOnNode.find(c->node);
          const std::size_t here = n == cache_.activeOnNode.end() ? 0 : static_cast<std::size_t>(n->second);
          // The comparison is strict, so of two equally loaded nodes the earlier candidate wins. A
          // node without an entry in activeOnNode counts as running nothing.
          if (taken == nullptr || here < load) {
            taken = c;
            load = here;
          }
        }
        return taken;
      };
      choice = pick();
      if (choice != nullptr && cands.size() > 1 && !followersCan(f, choice->node, 0)) {
        // Where what follows it can run too: a target stays where its
        // dependents cannot follow only when no node takes them all.
        auto cannot = [&](const std::pair<Item*, int>& c) { return !followersCan(f, c.first->node, 0); };
        // Keeps only the nodes the dependents can follow to and chooses again. If none is left,
        // the first choice stands.
        cands.erase(std::remove_if(cands.begin(), cands.end(), cannot), cands.end());
        if (!cands.empty()) choice = pick();
      }
    }
    // Only a change from one constituent to another counts, not a first binding or the loss of
    // one. With a limit of 3 the fourth change sets `loop` and unbinds. run() starts the count
    // from the loops map, so it also holds what was stored there before.
    if (choice != cur && cur != nullptr && choice != nullptr) {
      if (++f->changes > kLoopLimit) {
        f->loop = true;
        choice = nullptr;
      }
    }
    f->bound = choice;
  }
  if (!automated || f->desired != kDesOnline) {
    f->binding = kBindUnbound;
  } else if (f->loop) {
    f->binding = kBindLoop;
  } else {
    f->binding = f->bound != nullptr ? kBindBound : kBindUnbindable;
  }
  // `placed` on the constituents mirrors the choice. wants(), locations() and the aggregate's
  // observed state read it from there.
  for (Item* c : f->children) c->placed = c == f->bound;
  return before != f->bound || bindingBefore != f->binding;
}

// Asks whether the mandatory resources that must be collocated with `t` could run on `node`, and
// in turn those that follow them. Followers that are not wanted online or not automated have no
// say.
bool Component::followersCan(const Item* t, IxoResource* node, int depth) const {
  constexpr int kDepth = 8;  // chains are short; a ring is not followed round
  // Past the depth limit the answer is yes. The question only narrows a choice in bind(), so a
  // chain cut short leaves the node available instead of ruling it out.
  if (depth > kDepth) return true;
  for (const Item* x = t; x != nullptr; x = x->parent) {
    for (const Rel* r : x->in) {
      if (r->type != RelType::Collocated || r->cond == Cond::IfPossible || !condActive(*r)) continue;
      const Item* s = r->source;
      if (r->internal) continue;
      if (!s->mandatory || s->desired != kDesOnline || s->root->rs == nullptr) continue;
      if (!canRunOn(s, node) || !followersCan(s, node, depth + 1)) return false;
    }
  }
  return true;
}

// Looks at the resource by itself: is there an instance for this node, and is it usable. A group
// needs this of its mandatory members only; placement rules are not weighed.
bool Component::canRunOn(const Item* it, IxoResource* node) const {
  switch (it->kind) {
    case Kind::Fixed:
      return it->node == node && usable(it, nullptr);
    case Kind::Floating:
      for (const Item* c : it->children) {
        if (c->node == node && usable(c, it)) return true;
      }
      return false;
    case Kind::Group:
      for (const Item* c : it->children) {
        if (c->mandatory && !canRunOn(c, node)) return false;
      }
      return true;
    default:
      return true;  // runs on many nodes, or is no placed resource
  }
}

// Takes every constituent that may run, with no scoring and no limit on their number. A frozen
// aggregate keeps exactly those that were chosen before.
void Component::bindConcurrent(Item* agg) {
  const bool automated = agg->root->rs != nullptr;
  std::vector<Item*> set;
  if (agg->frozen) {
    for (Item* c : agg->children) {
      if (c->chosenBefore) set.push_back(c);
    }
  } else if (automated && agg->desired == kDesOnline) {
    for (Item* c : agg->children) {
      // A constituent in use on a suspended node stays in the set though its node may not be
      // usable at the moment. Dropping it would make its want false and so lead to a stop.
      const bool keep = c->chosenBefore && c->node != nullptr && facts(c->node).suspended;
      if (keep || (usable(c, agg) && hardOk(agg, c->node))) set.push_back(c);
    }
  }
  agg->boundSet = std::move(set);
  if (!automated || agg->desired != kDesOnline) {
    agg->binding = kBindUnbound;
  } else {
    agg->binding = agg->boundSet.empty() ? kBindUnbindable : kBindBound;
  }
  for (Item* c : agg->children) {
    c->placed = std::find(agg->boundSet.begin(), agg->boundSet.end(), c) != agg->boundSet.end();
  }
}

// Follows bindOrder_, so that the targets of placement rules have their place when their sources
// ask for it. The fixed items in that list are those outside an aggregate; constituents are placed
// by their aggregate.
bool Component::bindAll() {
  bool changed = false;
  for (Item* a : bindOrder_) {
    if (a->kind == Kind::Floating) {
      changed |= bind(a);
    } else if (isMany(a->kind)) {
      // Copied before the call, as bindConcurrent() builds the set anew each time and only a
      // comparison shows whether it differs.
      const auto before = a->boundSet;
      const int b = a->binding;
      bindConcurrent(a);
      changed |= before != a->boundSet || b != a->binding;
    } else if (a->kind == Kind::Fixed) {
      // A fixed group member: placed where it is when it may run there.
      const bool before = a->placed;
      const bool automated = a->root->rs != nullptr;
      if (a->frozen) {
        a->placed = a->chosenBefore;
      } else if (!automated || a->desired != kDesOnline) {
        a->placed = false;
      } else {
        const bool keep = a->chosenBefore && a->node != nullptr && facts(a->node).suspended;
        a->placed = keep || (usable(a, nullptr) && hardOk(a, a->node));
      }
      changed |= before != a->placed;
    }
  }
  return changed;
}

// Hands the desired state down from each top. ForceDown rules read the availability worked out in
// the pass before, so a target that turns out unavailable takes effect here one pass later.
bool Component::computeDesired() {
  bool changed = false;
  // Recursive lambdas take themselves: a std::function would cost a call
  // through a pointer at every item of every pass.
  auto walk = [&](auto& self, Item* it, int inherited) -> void {
    int d = inherited;
    bool force = false;
    for (const Rel& r : it->out) {
      if (r.type != RelType::ForceDown || !condActive(r)) continue;
      if (r.target->observed == kObsFailed || r.target->avail == Avail::Fail) force = true;
    }
    // The parent has been visited already, so a forced stop reaches everything below in the same
    // walk.
    if (it->parent != nullptr && it->parent->forceDown) force = true;
    if (force) d = kDesForceOffline;
    changed |= it->desired != d || it->forceDown != force;
    it->desired = d;
    it->forceDown = force;
    for (Item* c : it->children) self(self, c, d == kDesOnline ? kDesOnline : d);
  };
  for (Item* item : items_) {
    Item* it = item;
    if (it->parent != nullptr) continue;
    // A tree without a top state is treated as wanted offline. wants() and orderLeaf() ask for the
    // state separately, so this alone does not stop what runs there.
    walk(walk, it, it->rs != nullptr ? it->rs->desired : kDesOffline);
  }
  return changed;
}

// Works from the leaves upwards: can the item come online, must it wait, or can it not. The
// children come first because a group takes over the worst availability among its mandatory
// members.
bool Component::availability() {
  bool changed = false;
  auto walk = [&](auto& self, Item* it) -> void {
    for (Item* c : it->children) self(self, c);
    Avail a = Avail::Ok;
    FailCause cause = FailCause::None;
    const bool wanted = it->root->rs != nullptr && it->desired == kDesOnline;
    switch (it->kind) {
      case Kind::Fixed:
        // A constituent that is not placed is no failure, as its aggregate simply chose another.
        // Only a fixed resource that stands by itself fails for want of a place.
        if (wanted && (it->parent == nullptr || !isAggregate(it->parent->kind)) && !it->placed) {
          a = Avail::Fail;
          cause = FailCause::Unbindable;
        }
        break;
      case Kind::Floating:
        if (wanted && it->bound == nullptr) {
          a = Avail::Fail;
          cause = it->loop ? FailCause::Loop : FailCause::Unbindable;
        }
        break;
      case Kind::Concurrent:
      case Kind::Aggregator:
        if (wanted && it->boundSet.empty()) {
          a = Avail::Fail;
          cause = FailCause::Unbindable;
        }
        break;
      case Kind::Equivalency: {
        bool any = false;
        // The equivalency is passed as the aggregate, so its masks and its disallowed setting
        // count in place of the member's masks. It fails without a usable member whether or not it
        // is wanted.
        for (Item* mbr : it->eqMembers) any = any || usable(mbr, it);
        if (!any) {
          a = Avail::Fail;
          cause = FailCause::Unbindable;
        }
        break;
      }
      case Kind::Group:
        for (Item* c : it->children) {
          if (!c->mandatory) continue;
          // The cause changes only when a member is strictly worse, so among equally bad members
          // the first one explains the group.
          if (worse(a, c->avail) != a) {
            a = c->avail;
            cause = c->cause;
          }
        }
        break;
      default:
        break;
    }
    for (const Rel& r : it->out) {
      if (r.type != RelType::DependsOn) continue;
      if (r.internal) continue;
      if (!condActive(r)) continue;
      const Item* t = r.target;
      if (t->avail == Avail::Fail) {
        // An item that failed for a reason of its own keeps that cause. Dependency is named only
        // when the failed target is what made it fail.
        if (a != Avail::Fail) cause = FailCause::Dependency;
        a = Avail::Fail;
      } else if (t->desired != kDesOnline && t->kind != Kind::Equivalency) {
        a = worse(a, Avail::Wait);
      } else if (t->avail == Avail::Wait) {
        a = worse(a, Avail::Wait);
      }
    }
    if (a == Avail::Ok) cause = FailCause::None;
    changed |= it->avail != a || it->cause != cause;
    it->avail = a;
    it->cause = cause;
  };
  for (Item* item : items_) {
    if (item->parent == nullptr) walk(walk, item);
  }
  return changed;
}

// A leaf should run only if it is placed and if it and all its containers are wanted and
// available. One mandatory member that cannot run therefore holds back every leaf of its group,
// while a member that is not mandatory holds back only itself.
bool Component::wants() {
  bool changed = false;
  for (Item* item : items_) {
    Item* l = item;
    if (l->kind != Kind::Fixed) continue;
    bool want = l->root->rs != nullptr && l->placed;
    for (const Item* x = l; want && x != nullptr; x = x->parent) {
      if (x->desired != kDesOnline || x->avail != Avail::Ok) want = false;
    }
    changed |= l->want != want;
    l->want = want;
  }
  return changed;
}

// Reduces the constituents to one state by precedence: stuck, then online, pending offline,
// pending online. Only when none of these applies does the bound constituent, or the set as a
// whole, decide.
int Component::observeAggregate(const Item* agg) const {
  int stuck = 0, online = 0, pendOff = 0, pendOn = 0, failed = 0, unknown = 0, count = 0;
  int boundOnline = 0;
  for (const Item* c : agg->children) {
    ++count;
    switch (c->observed) {
      case kObsStuck:
        ++stuck;
        break;
      case kObsOnline:
      case kObsDegraded:
        ++online;
        if (c->placed) ++boundOnline;
        break;
      case kObsPendingOffline:
        ++pendOff;
        break;
      case kObsPendingOnline:
        ++pendOn;
        break;
      case kObsFailed:
        ++failed;
        break;
      case kObsUnknown:
        ++unknown;
        break;
      default:
        break;
    }
  }
  if (stuck != 0) return kObsStuck;
  if (online != 0) {
    // With three constituents bound and two of them online the result is degraded. An online
    // constituent that is not bound makes the aggregate online but does not fill a gap.
    if (isMany(agg->kind) && boundOnline < static_cast<int>(agg->boundSet.size())) return kObsDegraded;
    return kObsOnline;
  }
  if (pendOff != 0) return kObsPendingOffline;
  if (pendOn != 0) return kObsPendingOnline;
  if (agg->kind == Kind::Floating && agg->bound != nullptr) {
    // A standby that failed does not colour a floating resource that has a binding: only the bound
    // constituent's trouble is passed on. Without a binding, all constituents must have failed or
    // be unknown for that state to show.
    const int b = agg->bound->observed;
    if (b == kObsNodeGone || b == kObsFailed || b == kObsUnknown || b == kObsIneligible) return b;
    return kObsOffline;
  }
  if (count != 0 && unknown == count) return kObsUnknown;
  if (count != 0 && failed == count) return kObsFailed;
  // Wanted online, nothing could be bound and at least one constituent failed: shown as failed,
  // even though others are merely offline.
  if (agg->root->rs != nullptr && agg->desired == kDesOnline && failed != 0 && agg->bound == nullptr &&
      agg->boundSet.empty()) {
    return kObsFailed;
  }
  return kObsOffline;
}

int Component::observeGroup(const Item* g) const {
  // The mandatory members count; all of them when none is mandatory.
  bool anyMandatory = false;
  for (const Item* c : g->children) anyMandatory = anyMandatory || c->mandatory;
  int n = 0;
  int online = 0, degraded = 0, down = 0, unknown = 0, ineligible = 0, failed = 0, stuck = 0;
  for (const Item* c : g->children) {
    if (anyMandatory && !c->mandatory) continue;
    ++n;
    const int v = c->observed;
    if (v == kObsOnline) ++online;
    if (v == kObsDegraded) ++degraded;
    if (v == kObsOffline || v == kObsNodeGone) ++down;
    if (v == kObsUnknown) ++unknown;
    if (v == kObsIneligible) ++ineligible;
    if (v == kObsFailed) ++failed;
    if (v == kObsStuck) ++stuck;
  }
  if (n == 0) return kObsOffline;
  if (stuck != 0) return kObsStuck;
  if (failed != 0) return kObsFailed;
  if (online + degraded == n) return degraded != 0 ? kObsDegraded : kObsOnline;
  if (unknown == n) return kObsUnknown;
  if (ineligible == n) return kObsIneligible;
  if (down + unknown + ineligible == n) return kObsOffline;
  // What remains is a mixture or members on their way, so the direction is taken from the desired
  // state. Two members online and one offline give pending online when the group is wanted,
  // otherwise pending offline.
  return g->desired == kDesOnline ? kObsPendingOnline : kObsPendingOffline;
}

// Children before parents, so that a state rises through nested groups in one walk. Fixed items
// keep what buildItem() gave them; only the states derived from them are computed.
bool Component::observedAll() {
  bool changed = false;
  auto walk = [&](auto& self, Item* it) -> void {
    for (Item* c : it->children) self(self, c);
    int v = it->observed;
    if (isAggregate(it->kind)) v = observeAggregate(it);
    if (it->kind == Kind::Group) v = observeGroup(it);
    if (it->kind == Kind::Equivalency) {
      v = kObsOffline;
      for (const Item* mbr : it->eqMembers) {
        if (onlineObserved(mbr->observed)) v = kObsOnline;
      }
    }
    changed |= v != it->observed;
    it->observed = v;
  };
  for (Item* item : items_) {
    if (item->parent == nullptr) walk(walk, item);
  }
  return changed;
}

// The steps build on one another: desired state, binding, availability, wants, observed state.
// What a step takes from a later one is the value of the pass before, so run() repeats the whole
// until nothing changes. The |= makes sure that every step runs even after a change was seen.
bool Component::pass() {
  bool changed = computeDesired();
  changed |= bindAll();
  changed |= availability();
  changed |= wants();
  changed |= observedAll();
  return changed;
}

bool Component::onlineFor(const Item* t, IxoResource* node) const {
  switch (t->kind) {
    case Kind::Fixed:
      return onlineObserved(t->observed) && (node == nullptr || t->node == node);
    case Kind::Floating:
    case Kind::Concurrent:
    case Kind::Aggregator:
    case Kind::Equivalency: {
      // Any online constituent will do, the bound one or not. With a node given it must be the one
      // on that node.
      const auto& list = t->kind == Kind::Equivalency ? t->eqMembers : t->children;
      for (const Item* c : list) {
        if (onlineObserved(c->observed) && (node == nullptr || c->node == node)) return true;
      }
      return false;
    }
    case Kind::Group: {
      if (!onlineObserved(t->observed)) return false;
      if (node == nullptr) return true;
      // Online there means running there: a member still online on the
      // node it is leaving does not count for the node it goes to.
      bool any = false;
      for (const Item* c : t->children) {
        if (!c->mandatory) continue;
        any = true;
        if (!onlineFor(c, node)) return false;
      }
      // A group without mandatory members has nothing that must be online there, so being located
      // on the node is enough.
      return any || locatedAt(t, node);
    }
    default:
      return false;
  }
}

// Asks every collocated group around the leaf, not just the nearest. A member that is still
// stopping elsewhere counts as active, so the start waits until it is really gone.
bool Component::groupTogether(const Item* leaf) const {
  for (const Item* g = leaf->parent; g != nullptr; g = g->parent) {
    if (g->kind != Kind::Group || g->constraint != kConCollocated) continue;
    const bool split = anyLeaf(g, [leaf](const Item* o) {
      return o != leaf && o->node != leaf->node && activeObserved(o->observed);
    });
    if (split) return false;
  }
  return true;
}

// Only DependsOn rules with a Collocated rule beside them matter here. Dependents that may run
// elsewhere do not hold up the start.
bool Component::dependentsFollow(const Item* leaf) const {
  for (const Item* x = leaf; x != nullptr; x = x->parent) {
    // A resource that runs on many nodes starts on one while dependents
    // stay with its other instances.
    if (isMany(x->kind)) return true;
    for (const Rel* r : x->in) {
      if (r->type != RelType::DependsOn || !condActive(*r)) continue;
      const Item* s = r->source;
      if (r->internal) continue;
      const bool collocated = r->collocated;
      if (!collocated) continue;
      const bool elsewhere = anyLeaf(s, [leaf](const Item* d) {
        return d->node != nullptr && d->node != leaf->node && activeObserved(d->observed);
      });
      if (elsewhere) return false;
    }
  }
  return true;
}

// Checks the rules of the leaf and of all its containers. Take an application on n2 that depends
// on a collocated address still online on n1: the address is online, but not on n2, so the start
// waits.
bool Component::startDepsOk(const Item* leaf) const {
  for (const Item* x = leaf; x != nullptr; x = x->parent) {
    for (const Rel& r : x->out) {
      if (r.type != RelType::StartsAfter && r.type != RelType::DependsOn) continue;
      if (r.internal) continue;
      if (!condActive(r)) continue;
      const bool collocated = r.collocated;
      if (!onlineFor(r.target, collocated ? leaf->node : nullptr)) return false;
    }
  }
  return true;
}

// The mere plan to stop the other resource is not enough: the start is held until it is no longer
// active. Items that contain the leaf are passed over, as the leaf would otherwise wait on its own
// group.
bool Component::awayFromOthers(const Item* leaf) const {
  // Anti-collocated resources still running on the node (or, for a site
  // rule, on any node of its site) go first, in either direction of the
  // relationship.
  auto busyHere = [&](const Item* other, bool site) {
    return anyLeaf(other, [&](const Item* o) {
      return o != leaf && o->node != nullptr &&
             (site ? sameSite(o->node, leaf->node) : o->node == leaf->node) && activeObserved(o->observed);
    });
  };
  auto anti = [](RelType t) { return t == RelType::AntiCollocated || t == RelType::AntiCollocatedSite; };
  for (const Item* x = leaf; x != nullptr; x = x->parent) {
    for (const Rel& r : x->out) {
      if (anti(r.type) && r.cond != Cond::IfPossible && condActive(r) && !inChain(r.target, leaf) &&
          busyHere(r.target, r.type == RelType::AntiCollocatedSite)) {
        return false;
      }
    }
    for (const Rel* r : x->in) {
      if (anti(r->type) && r->cond != Cond::IfPossible && !inChain(r->source, leaf) &&
          busyHere(r->source, r->type == RelType::AntiCollocatedSite)) {
        return false;
      }
    }
  }
  return true;
}

bool Component::stopDepsOk(const Item* leaf) const {
  // A dependent that was told to start counts as running although it is not yet observed so.
  // Otherwise the resource could be stopped from under it while it comes up.
  auto running = [&](const Item* d) { return activeObserved(d->observed) || d->outstanding == kOutOnline; };
  for (const Item* x = leaf; x != nullptr; x = x->parent) {
    for (const Rel* r : x->in) {
      if (r->type != RelType::DependsOn) continue;
      const Item* s = r->source;
      if (r->internal) continue;
      if (!condActive(*r)) continue;
      const bool collocated = r->collocated;
      const bool dependentRuns = anyLeaf(
          s, [&](const Item* d) { return !d->want && running(d) && !(collocated && d->node != leaf->node); });
      if (dependentRuns) return false;  // its dependent stops first
    }
    for (const Rel& r : x->out) {
      if (r.type != RelType::StopsAfter) continue;
      if (r.internal) continue;
      if (anyLeaf(r.target, [&](const Item* d) { return !d->want && running(d); })) return false;
    }
  }
  return true;
}

// Follows a move through the move-state variable of the top: 0 not begun, 1 under way with the
// nodes to leave as its text, 2 finished. It runs after the passes and before orders(), so the
// phase describes the plan just made.
void Component::movePhases() {
  for (Item* item : items_) {
    Item* root = item;
    if (root->rs == nullptr) continue;
    RootState& s = *root->rs;
    const Variable* rec = root->res->findVarConstant(kMoveState);
    const Ixo_Int state = rec != nullptr ? rec->number : 0;
    Ixo_Int phase = kPhaseNone;
    // When the request is gone both variables go too, so the next move starts from 0 and records
    // its nodes afresh.
    if (!s.moving) {
      if (state != 0) drop(root->res, kMoveState);
      drop(root->res, kMoveConfirmed);
    } else if (state == 2) {
      // Done once the daemon confirmed it; the request still keeps the
      // group away.
      phase = num(root->res, kMoveConfirmed) == 1 ? kPhaseNone : kPhaseCompleting;
    } else {
      if (state == 0) putText(root->res, kMoveState, 1, s.avoidText);
      std::vector<const Item*> leaves;
      leavesOf(root, leaves);
      bool leaving = false;
      bool arrived = true;
      for (const Item* l : leaves) {
        // `leaving` looks at what still runs on a node to be left, `arrived` at what is wanted and
        // not yet online. Leaving is tested first, so the phase stays at stop until the old nodes
        // are empty.
        if (activeObserved(l->observed) && s.avoid.count(l->node) != 0) leaving = true;
        if (l->want && !onlineObserved(l->observed)) arrived = false;
      }
      if (root->frozen || !gates_.orders()) {
        phase = kPhasePreparing;
      } else if (leaving) {
        phase = kPhaseStop;
      } else if (!arrived) {
        phase = kPhaseStart;
      } else {
        phase = kPhaseCompleting;
        putText(root->res, kMoveState, 2, s.avoidText);
        // The marks have served their purpose once the tree has arrived, and leaving them at 1
        // would keep marking the nodes for a later move. The avoid list stays recorded in the
        // text.
        for (IxoResource* n : s.avoid) {
          if (num(n, kMoveExcluded) == 1) put(n, kMoveExcluded, 0);
        }
        // The daemon confirms the end of the move by setting the variable
        // and asking for another look, which settles the phase.
        drop(root->res, kMoveConfirmed);
        OutOrder o = outOrder(2, root->res, kRoleObserver, kObsConfirm);
        o.values[kConfirmVar] = OrderValue{1, std::string(kMoveConfirmed)};
        d_->out.push_back(std::move(o));
      }
    }
    auto set = [phase](auto& self, Item* it) -> void {
      if (it->kind == Kind::Group || it->kind == Kind::Aggregator) put(it->res, kMovePhase, phase);
      for (Item* c : it->children) self(self, c);
    };
    set(set, root);
  }
}

// Sends a leaf at most one order per decision and none while one is outstanding. The tests go from
// what forbids any order to what a certain order needs. Returning without an order is harmless:
// the leaf is looked at again in the next decision.
void Component::orderLeaf(Item* l) {
  if (!l->manager || l->root->rs == nullptr) return;
  if (l->outstanding != kOutNone) return;
  if (!gates_.orders()) return;
  if (l->node == nullptr || !facts(l->node).up) return;  // nothing goes to a node that is not up
  if (l->manualChain) return;
  IxoResource* r = l->res;
  const int obs = l->observed;
  // Sends an order and notes it on the leaf. Progress goes back to 0 so that the answer to the
  // order before is not read as the answer to this one, and an old refusal is forgotten.
  auto emit = [&](unsigned id, Ixo_Int outCode, Ixo_Int failed, std::map<std::string, OrderValue> extra) {
    extra[kFailedMark] = OrderValue{failed, std::nullopt};
    emitOn(r, id, std::move(extra));
    l->outstanding = static_cast<int>(outCode);
    l->automation = kAutoOrdered;
    put(r, kProgress, 0, 0);
    drop(r, kRefused);
  };
  const RootState& s = *l->root->rs;
  // A reset comes before the test for frozen and blocked, so it also reaches a locked leaf or one
  // whose last order was refused. Manual mode, tested above, does hold it back.
  if (s.reset != nullptr && (obs == kObsFailed || l->failedMark)) {
    std::map<std::string, OrderValue> extra;
    if (const OrderValue* node = requestVar(s.reset, kResetNode)) {
      extra[kResetNode] = *node;
    } else {
      extra[kResetNode] = OrderValue{0, std::nullopt};
    }
    // Variable and item are cleared together, because buildItem() keeps the item's copy when
    // nothing changed from outside.
    put(r, kFailedMark, 0, 0);
    l->failedMark = false;
    emit(kOrderReset, kOutReset, 0, std::move(extra));
    return;
  }
  if (l->frozen || l->blocked) return;
  if (l->want) {
    // Only a leaf observed offline is started. Failed, unknown and ineligible ones wait for a
    // reset or a new report.
    if (obs != kObsOffline || !gates_.onlines() || !startDepsOk(l)) return;
    if (l->parent != nullptr && l->parent->kind == Kind::Floating) {
      for (const Item* c : l->parent->children) {
        if (c == l) continue;
        if (activeObserved(c->observed) || c->outstanding == kOutOnline) {
          return;  // one constituent at a time
        }
      }
    }
    if (!awayFromOthers(l)) return;
    // The members of a collocated group leave the old node before any
    // starts on the new one: the group is never split over two nodes.
    if (!groupTogether(l)) return;
    // The same across a DependsOn chain: what depends on it, collocated,
    // stops where it runs before it starts on the new node.
    if (!dependentsFollow(l)) return;
    // Asked last because cleanupReady() does more than answer: it may send cleanup orders and set
    // the dirty mark. That should happen only when nothing else stands in the way of the start.
    if (l->parent != nullptr && isAggregate(l->parent->kind) && cleansUp(l->parent) && !cleanupReady(l))
      return;
    emit(kOrderOnline, kOutOnline, 0, {});
  } else {
    if (obs != kObsOnline && obs != kObsDegraded && obs != kObsPendingOnline && obs != kObsStuck) return;
    if (!stopDepsOk(l)) return;
    const Ixo_Int p = num(r, kProgress);
    // The stop is sent as forced when the resource is stuck, when the last order timed out or
    // failed, or when a ForceDown rule applies to the leaf or one of its containers.
    bool forced = obs == kObsStuck || p == kProgTimedOut || p == kProgFailed;
    for (const Item* x = l; x != nullptr; x = x->parent) forced = forced || x->forceDown;
    emit(kOrderOffline, kOutOffline, forced ? 1 : 0, {});
  }
}

void Component::orders() {
  for (Item* item : items_) {
    if (item->kind == Kind::Fixed) orderLeaf(item);
  }
  // Comes after all leaves, because cleanupReady() may have marked some of them during the loop
  // and those marks are handed to the daemons here.
  cleanupFlags();
}

// ---- Cleanup ---------------------------------------------------------------
//
// A constituent whose class cleans up carries a cleanup flag ("flag/cleanup",
// replicated among the daemons through the control class's cleanup list):
// dirty while it may hold what a cleanup must clear. It is made dirty before
// it starts and its start waits until the daemons have the mark; a clean stop
// clears it. A dirty constituent that is down (failed, its node gone, or
// stopped by no order of the engine) is cleaned up before its aggregate
// starts another: a move prepare, which the daemon carries out as the
// "Cleanup" action of a constituent it picks; once that is done (accepted
// and no constituent preparing any more), a cleanup reset of the
// constituents' move states and the ends of the timers; once that is done,
// the cleanup post-processing, and the flags are cleared and replicated.

bool Component::cleansUp(const Item* agg) const {
  for (const Item* c : agg->children) {
    if (num(c->res, kHasCleanup) == 1) return true;
  }
  return false;
}

// The engine resource the daemon carries an aggregate's cleanup on: a
// concurrent resource's anchor (its cleanup form), else the aggregate.
IxoResource* Component::cleanupOwner(const Item* agg) const {
  if (agg->kind == Kind::Concurrent) {
    for (const Relationship* rel : agg->res->in) {
      if (relIs(*rel, kRelCleanUp) && num(rel->source, kNature) == kNatureFloating) return rel->source;
    }
  }
  return agg->res;
}

// The move state of a constituent: on its own resource, or (a concurrent
// resource's constituent) on its cleanup form under the anchor, which the
// move-state report makes the primary.
int Component::moveStateOf(const Item* agg, const Item* leaf) const {
  // A state on the constituent's own resource comes first. Only when that is 0 is the member of
  // the anchor that runs on the same node asked.
  const int own = static_cast<int>(num(leaf->res, kMoveStatus) & kMoveStateBits);
  if (own != 0) return own;
  IxoResource* owner = cleanupOwner(agg);
  if (owner == agg->res) return 0;
  for (const Relationship& rel : owner->out) {
    if (!relIs(rel, kRelHasMember)) continue;
    for (const Relationship& on : rel.target->out) {
      if (relIs(on, kRelRunsOn) && on.target == leaf->node) {
        return static_cast<int>(num(rel.target, kMoveStatus) & kMoveStateBits);
      }
    }
  }
  return 0;
}

// Dirty and at rest: not active, no order under way, not about to run. The constituent that is to
// be started is wanted, so its own mark does not call for a cleanup.
bool Component::needsCleanup(const Item* d) const {
  return (num(d->res, kCleanupFlag) & kCleanDirty) != 0 && !activeObserved(d->observed) &&
         d->outstanding == kOutNone && !d->want;
}

// Addresses the manager role of the resource and counts the order in the decision. The messages
// for the observer role are pushed elsewhere and are not counted.
void Component::emitOn(IxoResource* res, unsigned id, std::map<std::string, OrderValue> values) {
  OutOrder o = outOrder(0, res, kRoleManager, id);
  o.values = std::move(values);
  d_->out.push_back(std::move(o));
  ++d_->orders;
}

void Component::replicate(Item* leaf, Ixo_Int flag) {
  emitOn(leaf->res, kOrderReplicate,
         {{kObserved, OrderValue{leaf->observed, std::nullopt}},
          {kDesired, OrderValue{leaf->want ? kDesOnline : kDesOffline, std::nullopt}},
          {kCleanupFlag, OrderValue{flag, std::nullopt}}});
}

// Says whether a constituent may start as far as cleanup goes, and takes the next step if not.
// First the other constituents must be clean, then this one must carry a dirty mark that is
// replicated or bears kCleanPrestart.
bool Component::cleanupReady(Item* l) {
  Item* a = l->parent;
  for (const Item* d : a->children) {
    if (d != l && needsCleanup(d)) {
      if (!runCleanup(a)) return false;
      break;
    }
  }
  const Ixo_Int f = num(l->res, kCleanupFlag);
  if ((f & kCleanDirty) != 0 && (f & (kCleanReplicated | kCleanPrestart)) != 0) return true;
  // Dirty before it starts; cleanupFlags() asks the daemons to replicate
  // the mark, and the start waits for their answer (the flag comes back
  // replicated).
  if ((f & kCleanAwaiting) == 0) {
    put(l->res, kCleanupFlag, f | kCleanAwaiting | kCleanDirty);
    l->cleanupWritten = true;
  }
  return false;
}

// One step of the cleanup of `a`; true once it is over.
bool Component::runCleanup(Item* a) {
  IxoResource* owner = cleanupOwner(a);
  Ixo_Int phase = num(owner, kCleanupPhase);
  const Ixo_Int progress = num(owner, kMoveProgress);
  constexpr Ixo_Int kRefusedPhase = 1;
  if (phase == kRefusedPhase) {
    // Tried again once a report of a constituent (its state, its move
    // state, its cleanup flag) has come in since.
    bool reported = cache_.cleanupFormsChanged.count(a->res) != 0;
    for (const Item* c : a->children) reported = reported || c->touched;
    // Without news a refused cleanup is only reported, in every decision, and the start stays held
    // back. Sending the prepare again at once would repeat the refusal endlessly.
    if (!reported) {
      d_->problems.push_back("problem: cleanup refused: " + a->res->name);
      return false;
    }
    phase = 0;
  }
  const std::map<std::string, OrderValue> notFailed{{kFailedMark, OrderValue{0, std::nullopt}}};
  if (phase == 0) {
    // The daemon takes the constituents to clean from those the mark says
    // the daemons replicated.
    for (Item* d : a->children) {
      const Ixo_Int f = num(d->res, kCleanupFlag);
      if (needsCleanup(d) && (f & kCleanReplicated) == 0) put(d->res, kCleanupFlag, f | kCleanReplicated);
    }
    emitOn(owner, kOrderMovePrepare, notFailed);
    put(owner, kCleanupPhase, kOrderMovePrepare);
    put(owner, kMoveProgress, 0, 0);
    return false;
  }
  if (progress == kProgRejected || progress == kProgTimedOut || progress == kProgFailed) {
    put(owner, kCleanupPhase, kRefusedPhase);
    d_->problems.push_back("problem: cleanup refused: " + a->res->name);
    return false;
  }
  // No answer yet. Both remaining steps need the order before to be accepted.
  if (progress != kProgAccepted) return false;
  if (phase == kOrderMovePrepare) {
    for (const Item* c : a->children) {
      // Acceptance of the prepare only means that it was taken on. The reset waits until no
      // constituent is still preparing, so that it does not clear the state of a cleanup that
      // runs.
      if (moveStateOf(a, c) == kMovePreparing) return false;  // still cleaning up
    }
    emitOn(owner, kOrderCleanupReset, notFailed);
    emitOn(owner, kOrderResetCleanupTimer, {});
    put(owner, kCleanupPhase, kOrderCleanupReset);
    put(owner, kMoveProgress, 0, 0);
    return false;
  }
  // The cleanup reset is done.
  emitOn(owner, kOrderCleanupPost, notFailed);
  drop(owner, kCleanupPhase);
  put(owner, kMoveProgress, 0, 0);
  for (Item* d : a->children) {
    put(d->res, kActiveCleanup, 0, 0);
    // The active-cleanup value is cleared on all constituents, but the dirty mark only on those
    // that were due. One that runs or is about to start keeps its mark.
    if (!needsCleanup(d)) continue;
    put(d->res, kCleanupFlag, 0);
    drop(d->res, kCleanupAsked);
    replicate(d, 0);
  }
  return true;
}

// Cleanup flags to the daemons: one that awaits replication is handed over
// once; a clean stop clears the mark.
void Component::cleanupFlags() {
  for (Item* item : items_) {
    Item* l = item;
    if (l->kind != Kind::Fixed || !l->manager) continue;
    // The flag changes from outside, or by the engine in this decision.
    if (!l->touched && !l->stoppedClean && !l->cleanupWritten) continue;
    const Variable* v = l->res->findVarConstant(kCleanupFlag);
    if (v == nullptr || v->number == 0) continue;
    const Ixo_Int f = v->number;
    // Tested before the request to replicate: after a clean stop the mark is void, and the daemons
    // are told 0 instead of a mark that no longer holds.
    if (l->stoppedClean && (f & kCleanDirty) != 0) {
      put(l->res, kCleanupFlag, 0);
      drop(l->res, kCleanupAsked);
      replicate(l, 0);
    } else if ((f & kCleanAwaiting) != 0 && num(l->res, kCleanupAsked) != f) {
      put(l->res, kCleanupAsked, f);
      replicate(l, f);
    }
  }
}

// Binding order: targets of placement rules before their sources, the
// leader of a collocated group before its other members, names last. It
// follows from the shape alone (relationships, members, a group's
// constraint, which members are mandatory).
void Component::bindingOrder() {
  bindOrder_.clear();
  {
    std::vector<Item*> nodes;
    for (Item* item : items_) {
      Item* it = item;
      // What gets a place by itself: the aggregates, and the fixed resources outside of one.
      // Groups have no place of their own, and constituents are placed with their aggregate.
      if (isAggregate(it->kind) ||
          (it->kind == Kind::Fixed && (it->parent == nullptr || !isAggregate(it->parent->kind)))) {
        nodes.push_back(it);
      }
    }
    std::unordered_map<Item*, std::vector<Item*>> after;
    std::unordered_map<Item*, int> pending;
    for (Item* a : nodes) pending[a] = 0;
    auto edge = [&](Item* first, Item* then) {
      // An edge may be entered twice when two rules name the same pair. That does no harm, since
      // `pending` counts it twice and the loop below takes it off twice.
      if (first == then || pending.count(first) == 0 || pending.count(then) == 0) return;
      after[first].push_back(then);
      ++pending[then];
    };
    for (Item* a : nodes) {
      for (const Item* x = a; x != nullptr; x = x->parent) {
        for (const Rel& r : x->out) {
          if (r.type != RelType::Collocated && r.type != RelType::AntiCollocated &&
              r.type != RelType::Affinity && r.type != RelType::AntiAffinity &&
              r.type != RelType::CollocatedSite && r.type != RelType::AntiCollocatedSite) {
            continue;
          }
          std::vector<const Item*> tl;
          // A rule that points at a group concerns what is placed inside it, so the target is
          // opened down to those items. An aggregate is taken as a whole and not opened further.
          std::function<void(const Item*)> collect = [&](const Item* t) {
            if (isAggregate(t->kind) || t->kind == Kind::Fixed) tl.push_back(t);
            if (!isAggregate(t->kind)) {
              for (const Item* c : t->children) collect(c);
            }
          };
          collect(r.target);
          for (const Item* t : tl) edge(const_cast<Item*>(t), a);
        }
      }
      const Item* g = a->parent;
      if (g != nullptr && g->kind == Kind::Group && g->constraint != 0) {
        if (g->constraint == kConCollocated) {
          const Item* leader = g->leader;
          if (leader != nullptr && leader != a) edge(const_cast<Item*>(leader), a);
        } else {
          // Under the other constraints each member looks at its siblings, so every member waits
          // for those before it. For a, b and c this gives a before b, and both before c.
          for (const Item* s : g->children) {
            if (s == a) break;
            edge(const_cast<Item*>(s), a);
          }
        }
      }
    }
    // The comparison is turned round because a priority_queue hands out its largest element. With
    // `>` that is the smallest name.
    auto byName = [](const Item* x, const Item* y) { return x->res->name > y->res->name; };
    std::priority_queue<Item*, std::vector<Item*>, decltype(byName)> ready(byName);
    for (Item* a : nodes) {
      if (pending[a] == 0) ready.push(a);
    }
    std::unordered_set<Item*> placed;
    while (!ready.empty()) {
      Item* a = ready.top();
      ready.pop();
      bindOrder_.push_back(a);
      placed.insert(a);
      for (Item* t : after[a]) {
        if (--pending[t] == 0) ready.push(t);
      }
    }
    // Items in a ring of placement rules never become ready. They are added at the end, so that
    // each is still bound; the repeated passes have to settle what they ask of each other.
    for (Item* a : nodes) {  // in cycles: name order
      if (placed.count(a) == 0) bindOrder_.push_back(a);
    }
  }
}

// Built once per component, in an order that matters: leaders need the mandatory setting from
// buildItem(), chainRules() and startCycles() need the rules of link(), and bindingOrder() needs
// both rules and leaders.
void Component::shape() {
  std::sort(items_.begin(), items_.end(),
            [](const auto& a, const auto& b) { return a->res->name < b->res->name; });
  for (Item* item : items_) buildItem(item);
  for (Item* item : items_) {
    if (item->kind == Kind::Group) item->leader = leaderOf(item);
  }
  link();
  chainRules();
  startCycles();
  bindingOrder();
  shaped_ = true;
  // clear() would keep the buckets; swapping with an empty map gives the memory back.
  std::unordered_map<IxoResource*, Item*>().swap(byRes_);  // only the shape asks for it
}

// One decision over the component. The first call builds the shape, later ones only reset and
// reread the items. Then come the inputs, the passes until nothing changes, and last the orders
// and writes, which take the outcome as settled.
void Component::run(const Gates& gates, Decision& out, std::map<std::string, Ixo_Int>& loops) {
  gates_ = gates;
  d_ = &out;
  loops_ = &loops;
  nodesUsed_ = 0;
  // The new stamp makes the node facts kept in the memos out of date, so that each node is read
  // once again in this run.
  runStamp_ = Cache::stamp();
  rootsUsed_ = 0;
  if (shaped_) {
    for (Item* item : items_) {
      item->resetComputed();
      buildItem(item);
    }
  } else {
    shape();
  }
  for (const std::string& p : cycleProblems_) d_->problems.push_back(p);
  // Whether the item or one of its containers is in manual mode, read by
  // the order and compound steps for every item.
  auto chainManual = [](auto& self, Item* it, bool inherited) -> void {
    it->manualChain = inherited || it->manual;
    for (Item* c : it->children) self(self, c, it->manualChain);
  };
  for (Item* item : items_) {
    if (item->parent == nullptr) chainManual(chainManual, item, false);
  }
  for (Item* item : items_) {
    Item* it = item;
    if (it->parent == nullptr && it->kind == Kind::Group) rootInputs(it);
  }
  // Bindings as the last decision left them.
  for (Item* item : items_) {
    Item* it = item;
    if (it->kind == Kind::Floating) {
      // The first constituent that was chosen is the binding of the last decision. It is kept in
      // prevBound too, as a frozen resource must go back to it whatever the passes do to `bound`.
      for (Item* c : it->children) {
        if (c->chosenBefore) {
          it->prevBound = c;
          break;
        }
      }
      it->bound = it->prevBound;
      auto lp = loops_->find(it->res->name);
      if (lp != loops_->end()) it->changes = lp->second;
    }
  }
  for (Item* item : items_) {
    if (item->kind == Kind::Fixed) progress(item);
  }
  for (Item* item : items_) {
    Item* it = item;
    if (!it->observer || (it->kind != Kind::Group && it->kind != Kind::Aggregator)) continue;
    auto read = [&](const char* n) {
      const Variable* v = it->res->findVarConstant(n);
      return v != nullptr ? v->number : -1;
    };
    // Read before failureLocks(), locks() and the writes change these variables, so it is what the
    // last decision left. writeItem() compares with it to see whether the daemon needs an update.
    it->hasReported = true;
    it->reported = {read(kObserved),           read(kBinding), read(kDesired),
                    num(it->res, kLockStatus), read(kBusy),    read(kMovePhase)};
  }
  failureLocks();
  locks();
  for (int i = 0; i < kMaxPasses; ++i) {
    // At least two passes are made. In the first one the steps still read values set back by
    // resetComputed(), so an unchanged result there proves nothing; from the second on a pass
    // without change ends the loop.
    if (!pass() && i > 0) break;
  }
  movePhases();
  orders();
  write();
  for (Item* item : items_) {
    if (item->kind == Kind::Floating && item->changes > 0) (*loops_)[item->res->name] = item->changes;
  }
  d_->visited += items_.size();
}

bool Component::markBusy(Item* it) {
  bool busy = it->kind == Kind::Fixed && it->outstanding != kOutNone;
  // The recursive call stands on the left of the ||. The other way round, one busy child would
  // keep its later siblings from being visited and from getting their own `busy` value.
  for (Item* c : it->children) busy = markBusy(c) || busy;
  it->busy = busy;
  return busy;
}

// The first state that applies is the answer: inhibited hides a problem, and a problem hides what
// is still on its way. `busy` must have been set by markBusy().
int Component::compound(const Item* it) const {
  if (it->frozen || it->manualChain) return kCompInhibited;
  const bool problem = it->cycle != nullptr || it->observed == kObsFailed || it->observed == kObsStuck ||
                       (it->desired == kDesOnline && it->avail == Avail::Fail) ||
                       it->automation == kAutoProblem;
  if (problem) return kCompProblem;
  // A constituent is measured by `want`, not by the desired state it inherited. A standby inherits
  // online from its aggregate but is satisfactory when it is offline.
  const bool online = it->kind == Kind::Fixed && it->parent != nullptr && isAggregate(it->parent->kind)
                          ? it->want
                          : it->desired == kDesOnline;
  const bool satisfied = online ? onlineObserved(it->observed) : !activeObserved(it->observed);
  if (satisfied) return kCompSatisfactory;
  if (it->busy) return kCompInAutomation;
  return kCompAwaiting;
}

void Component::writeItem(Item* it) {
  IxoResource* r = it->res;
  const bool automated = it->root->rs != nullptr;
  auto old = [&](const char* n) {
    const Variable* v = r->findVarConstant(n);
    return v != nullptr ? v->number : -1;
  };
  const bool leafActive = activeObserved(it->observed) || (it->want && gates_.onlines());
  // Equivalencies and trees without a top state get their observed state written and nothing else.
  // Marking `written` invalid makes the next decision read the variables again instead of trusting
  // the record.
  if (it->kind == Kind::Equivalency || !automated) {
    it->written.valid = false;
    put(r, kObserved, it->observed);
    if (it->kind == Kind::Fixed) {
      cache_.setLeaf(r, it->node, leafActive, num(r, kReported) == 32768);
      if (it->node != nullptr) cache_.touchNode(it->node);
    }
    return;
  }
  int binding = kBindUnbound;
  int desired = it->desired;
  bool chosen = false;
  const bool constituent = it->kind == Kind::Fixed && it->parent != nullptr && isAggregate(it->parent->kind);
  // Translates availability into a binding value for an item wanted online: a failed dependency
  // becomes sacrificed, a loop or no place gets its own value, and waiting shows as such. `ok` is
  // the value when nothing is wrong.
  auto byAvail = [&](int ok) {
    if (it->desired != kDesOnline) return static_cast<int>(kBindUnbound);
    if (it->avail == Avail::Fail) {
      switch (it->cause) {
        case FailCause::Dependency:
          return static_cast<int>(kBindSacrificed);
        case FailCause::Loop:
          return static_cast<int>(kBindLoop);
        default:
          return static_cast<int>(kBindUnbindable);
      }
    }
    if (it->avail == Avail::Wait) return static_cast<int>(kBindWaiting);
    return ok;
  };
  switch (it->kind) {
    case Kind::Fixed:
      chosen = it->placed;
      if (constituent) {
        binding = it->placed ? kBindBound : kBindUnbound;
        // A constituent that is not wanted is offline in what is written, although it inherits
        // online. A forced stop is kept apart from an ordinary one.
        desired = it->want ? kDesOnline : (it->desired == kDesForceOffline ? kDesForceOffline : kDesOffline);
      } else {
        binding = byAvail(it->placed ? kBindBound : kBindUnbindable);
      }
      break;
    case Kind::Floating:
    case Kind::Concurrent:
    case Kind::Aggregator:
      chosen = it->bound != nullptr || !it->boundSet.empty();
      // If the aggregate is not bound, its own binding already says why. If it is bound,
      // availability may still lower it to waiting or sacrificed.
      binding = it->binding == kBindBound ? byAvail(kBindBound) : it->binding;
      break;
    case Kind::Group:
      binding = byAvail(kBindBound);
      break;
    default:
      break;
  }
  const bool fixed = it->kind == Kind::Fixed;
  const bool busy = it->busy;
  const int comp = compound(it);
  const Item::Written now{true,
                          it->observed,
                          binding,
                          desired,
                          fixed ? it->outstanding : 0,
                          fixed ? it->automation : 0,
                          comp,
                          chosen,
                          busy,
                          it->forceDown,
                          leafActive,
                          it->cycle};
  // Skips the writes when the item would store what it stored last time. Every value written below
  // that can differ between decisions has to be part of Written, or its change would go unnoticed
  // here.
  if (!it->touched && now == it->written) {
    // Every write below would find its value in place: no event, the same
    // counts; for an observed item, no Update either when what it reports
    // is what the daemon was told last (the lock and the move phase may
    // have changed in this decision without the item's own values).
    const bool reportedSame =
        !it->hasReported ||
        std::array<Ixo_Int, 6>{it->observed,        binding,      desired,
                               num(r, kLockStatus), busy ? 1 : 0, num(r, kMovePhase)} == it->reported;
    if (reportedSame) {
      if (fixed && it->node != nullptr) cache_.touchNode(it->node);
      return;
    }
  }
  it->written = now;
  // Each write tells the value it replaces, for the event row.
  Ixo_Int oObs = -1, oDes = -1, oBind = -1, oComp = -1;
  // Read before the writes, because the writes of the automation state below do not hand back the
  // value they replace.
  const Ixo_Int oAut = old(kAutomation);
  put(r, kObserved, it->observed, std::nullopt, &oObs);
  if (constituent) {
    put(r, kBinding, binding, kBindUnbound, &oBind);
  } else {
    put(r, kBinding, binding, std::nullopt, &oBind);
  }
  put(r, kDesired, desired, std::nullopt, &oDes);
  put(r, kChosen, chosen ? 1 : 0, 0);
  if (it->kind == Kind::Fixed) {
    put(r, kOutstanding, it->outstanding, kOutNone);
    const int aut = it->automation;
    // The ring text replaces only an idle state. If an order is under way or a problem of its own
    // exists, that stays visible.
    if (it->cycle != nullptr && aut == kAutoIdle) {
      putText(r, kAutomation, kAutoProblem, *it->cycle);
    } else {
      put(r, kAutomation, aut);
    }
  } else if (it->cycle != nullptr) {
    putText(r, kAutomation, kAutoProblem, *it->cycle);
  } else if (const Variable* v = r->findVarConstant(kAutomation);
             v != nullptr && v->hasText && v->text.view().rfind("start cycle:", 0) == 0) {
    put(r, kAutomation, kAutoIdle);  // the ring is gone
  }
  if (it->kind == Kind::Group || it->kind == Kind::Aggregator) put(r, kBusy, busy ? 1 : 0);
  put(r, kForceDownFlag, it->forceDown ? 1 : 0, 0);
  put(r, kCompound, comp, std::nullopt, &oComp);

  if (it->kind == Kind::Fixed) {
    cache_.setLeaf(r, it->node, leafActive, num(r, kReported) == 32768);
    if (it->node != nullptr) cache_.touchNode(it->node);
    // Sent once, when the resource turns to kObsNodeGone. Its node cannot report that itself, and
    // the test on the old value keeps the message from being repeated.
    if (it->observer && it->observed == kObsNodeGone && oObs != kObsNodeGone) {
      OutOrder o = outOrder(1, r, kRoleObserver, kObsUpdate);
      o.values[kObserved] = OrderValue{it->observed, std::nullopt};
      o.values[kBinding] = OrderValue{binding, std::nullopt};
      o.values[kDesired] = OrderValue{desired, std::nullopt};
      d_->out.push_back(std::move(o));
    }
  }
  if (it->hasReported) {
    const std::array<Ixo_Int, 6> now{it->observed,        binding,      desired,
                                     num(r, kLockStatus), busy ? 1 : 0, num(r, kMovePhase)};
    // The six values are compared as one and sent together, in the order in which run() read them
    // into `reported`.
    if (now != it->reported) {
      OutOrder o = outOrder(2, r, kRoleObserver, kObsUpdate);
      o.values[kObserved] = OrderValue{now[0], std::nullopt};
      o.values[kBinding] = OrderValue{now[1], std::nullopt};
      o.values[kDesired] = OrderValue{now[2], std::nullopt};
      o.values[kLockStatus] = OrderValue{now[3], std::nullopt};
      o.values[kBusy] = OrderValue{now[4], std::nullopt};
      o.values[kMovePhase] = OrderValue{now[5], std::nullopt};
      o.values[kDesiredDefault] = OrderValue{num(r, kDesiredDefault), std::nullopt};
      const RootState* s = it->root->rs;
      // The token of the move request is passed along when there is one, so that the update
      // carries it back to the daemon.
      if (s != nullptr && s->move != nullptr) {
        if (const OrderValue* token = requestVar(s->move, kMoveToken)) o.values[kMoveToken] = *token;
      }
      d_->out.push_back(std::move(o));
    }
  }
  if (num(r, kPublish) == 1) {
    const Ixo_Int aut = num(r, kAutomation);
    // An event row is made only when one of the five values differs from the one it replaced, and
    // it carries both old and new.
    if (oObs != it->observed || oDes != desired || oBind != binding || oAut != aut || oComp != comp) {
      EventRow e;
      e.res = r;
      switch (it->kind) {
        case Kind::Fixed:
          e.type = 1;
          break;
        case Kind::Floating:
          e.type = 2;
          break;
        case Kind::Concurrent:
        case Kind::Aggregator:
          e.type = 4;
          break;
        case Kind::Group:
          e.type = 8;
          break;
        default:
          e.type = 0;
          break;
      }
      e.observed = it->observed;
      e.prevObserved = oObs;
      e.desired = desired;
      e.prevDesired = oDes;
      e.binding = binding;
      e.prevBinding = oBind;
      e.automation = aut;
      e.prevAutomation = oAut;
      e.compound = comp;
      e.prevCompound = oComp;
      if (it->kind == Kind::Floating && it->bound != nullptr) e.constituent = it->bound->res;
      d_->events.push_back(e);
    }
  }
}

// Joins the node lists of all exclusion requests on the top and tells the leaves when the result
// has changed. "n2 n1" and "n1 n3" become "n1 n2 n3": sorted and without duplicates, so the same
// nodes give the same text and do not count as a change.
void Component::excludeFlags(Item* root) {
  std::set<std::string> tokens;
  bool any = false;
  for (const auto& q : root->res->requests) {
    if (q->type != kReqExcluded) continue;
    any = true;
    const OrderValue* v = requestVar(q.get(), kExcludedNodelist);
    if (v == nullptr || !v->text) continue;
    const std::string& t = *v->text;
    std::size_t pos = 0;
    while (pos < t.size()) {
      std::size_t end = t.find(' ', pos);
      if (end == std::string::npos) end = t.size();
      if (end > pos) tokens.insert(t.substr(pos, end - pos));
      pos = end + 1;
    }
  }
  std::string text;
  for (const std::string& tk : tokens) text += (text.empty() ? "" : " ") + tk;
  const Variable* st = root->res->findVarConstant(kExcludeState);
  const Ixo_Int oldNum = st != nullptr ? st->number : 0;
  const std::string oldText = st != nullptr && st->hasText ? st->text.str() : std::string();
  const Ixo_Int newNum = any ? 1 : 0;
  // The number is compared along with the text: a request without a node list has an empty text
  // just as no request has, and only the number tells them apart.
  if (oldNum == newNum && oldText == text) return;
  if (any) {
    putText(root->res, kExcludeState, 1, text);
  } else {
    drop(root->res, kExcludeState);
  }
  std::vector<const Item*> leaves;
  leavesOf(root, leaves);
  for (const Item* l : leaves) {
    OutOrder o = outOrder(3, l->res, kRoleObserver, kObsExcludeFlag);
    o.values[kExcludedNodelist] = OrderValue{newNum, any ? std::optional<std::string>(text) : std::nullopt};
    d_->out.push_back(std::move(o));
  }
}

void Component::write() {
  for (Item* item : items_) {
    // Done for the whole component first, because writeItem() reads `busy` for each item and the
    // items are visited in name order, not parents after children.
    if (item->parent == nullptr) markBusy(item);
  }
  for (Item* item : items_) {
    Item* it = item;
    writeItem(it);
    if (it->touched || !it->invalidRefKnown) {  // set from outside only
      if (num(it->res, kIgnoredTarget) == 1) {
        cache_.invalidRefs.insert(it->res);
      } else {
        cache_.invalidRefs.erase(it->res);
      }
      it->invalidRefKnown = true;
    }
  }
  // Comes after the item writes and concerns tops only; the flags for the leaves are sent as
  // messages of their own.
  for (Item* item : items_) {
    if (item->rs != nullptr) excludeFlags(item);
  }
}

}  // namespace wexae::decide

// The decision step's frame: which trees a decision looks at, the cluster
// and node summaries, and handing the outputs to the daemon.
#include "wexae_decide.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "ixo_evt_row.h"
#include "ixo_evt_stream.h"
#include "wexae.h"
#include "wexae_callbacks.h"
#include "wexae_decide_names.h"
#include "wexae_internal.h"

namespace wexae::decide {

using namespace wexae::names;

// ---- Small readers and writers -------------------------------------------

Ixo_Int num(const IxoResource* res, const char* name, Ixo_Int absent) {
  const Variable* v = res->findVarConstant(name);
  return v != nullptr ? v->number : absent;
}

bool put(IxoResource* res, const char* name, Ixo_Int value, std::optional<Ixo_Int> absentAs) {
  return put(res, name, value, absentAs, nullptr);
}

bool put(IxoResource* res, const char* name, Ixo_Int value, std::optional<Ixo_Int> absentAs,
         Ixo_Int* before) {
  Variable* found = res->vars.findConstant(name);
  if (before != nullptr) *before = found != nullptr ? found->number : -1;
  if (found == nullptr) {
    if (absentAs && *absentAs == value) return false;
    Variable v;
    v.number = value;
    res->vars.insert(res->model->names, name, std::move(v));
    return true;
  }
  Variable& v = *found;
  const bool changed = v.number != value;
  if (!changed && !v.hasText) return false;
  v.number = value;
  v.hasText = false;
  v.text.clear();
  return changed;
}

bool putText(IxoResource* res, const char* name, Ixo_Int value, const std::string& text) {
  Variable& v = res->vars.slot(res->model->names, name);
  const bool changed = v.number != value || !v.hasText || !(v.text == text);
  v.number = value;
  v.hasText = true;
  v.text = text;
  return changed;
}

void drop(IxoResource* res, const char* name) { res->vars.eraseConstant(name); }

// ---- Kinds and relationship names ---------------------------------------

namespace {

Kind readKind(const IxoResource* res) {
  if (res->builtin) return Kind::Ignored;
  const Variable* v = res->findVarConstant(kNature);
  if (v == nullptr) return res->name == kClusterResource ? Kind::Cluster : Kind::Ignored;
  const Ixo_Int n = v->number;
  if ((n & kNatureCleanup) != 0) return Kind::Ignored;
  if (n == kNatureCluster) return Kind::Cluster;
  if ((n & kNatureFixed) != 0) return Kind::Fixed;  // also a parallel-group member (0x801)
  if (n == kNatureFloating) {
    for (const Relationship& rel : res->out) {
      if (relIs(rel, kRelCleanUp)) return Kind::Ignored;  // a concurrent resource's anchor
    }
    return Kind::Floating;
  }
  if (n == kNatureConcurrent) {
    for (const auto& [agent, role] : res->agentLinks) {
      if (role == std::string_view(kRoleObserver)) return Kind::Aggregator;
    }
    return Kind::Concurrent;
  }
  if (n == kNatureGroup) return Kind::Group;
  if (n == kNatureEquivalency) return Kind::Equivalency;
  if (n == kNatureNode) return Kind::Node;
  return Kind::Ignored;
}

}  // namespace

Kind kindOf(const IxoResource* res) {
  DecideMemo& memo = res->memo;
  if (!memo.kindKnown) {
    memo.kind = static_cast<std::uint8_t>(readKind(res));
    memo.kindKnown = true;
  }
  return static_cast<Kind>(memo.kind);
}

namespace {

struct Word {
  const char* text;
  RelType type;
};
constexpr Word kWords[] = {
    {"Collocated", RelType::Collocated},
    {"AntiCollocated", RelType::AntiCollocated},
    {"Affinity", RelType::Affinity},
    {"AntiAffinity", RelType::AntiAffinity},
    {"StartsAfter", RelType::StartsAfter},
    {"DependsOn", RelType::DependsOn},
    {"StopsAfter", RelType::StopsAfter},
    {"ForceDown", RelType::ForceDown},
    {"CollocatedSite", RelType::CollocatedSite},
    {"AntiCollocatedSite", RelType::AntiCollocatedSite},
};

struct Suffix {
  const char* text;
  Cond cond;
};
constexpr Suffix kSuffixes[] = {
    {"/IfOnline", Cond::IfOnline},       {"/IfOffline", Cond::IfOffline},
    {"/IfNotOnline", Cond::IfNotOnline}, {"/IfNotOffline", Cond::IfNotOffline},
    {"/IfPossible", Cond::IfPossible},
};

constexpr const char* kStructural[] = {
    "HasMember",      "Selects", "Selectable",  "RunsOn",     "InCluster", "CleanUp",  "SubscribeEvent",
    "MovePropagator", "HasRole", "IsStartable", "HasMonitor", "Shadow",    "MakesWay", "CleanupDependsOn"};

}  // namespace

RelName parseRelName(const std::string& name) {
  RelName out;
  const std::size_t slash = name.find('/');
  const std::string word = name.substr(0, slash);
  for (const Word& w : kWords) {
    if (word == w.text) out.type = w.type;
  }
  if (slash != std::string::npos) {
    const std::string rest = name.substr(slash);
    for (const Suffix& s : kSuffixes) {
      if (rest == s.text) out.cond = s.cond;
    }
  }
  return out;
}

bool structuralRel(const Relationship& rel) {
  if (rel.structural < 0) rel.structural = structuralRel(rel.name) ? 1 : 0;
  return rel.structural == 1;
}

bool structuralRel(const std::string& name) {
  // Asked for every relationship of every item a decision looks at: the
  // first letter rules out most words before any is compared.
  if (name.empty()) return false;
  for (const char* s : kStructural) {
    if (s[0] == name[0] && relNameMatches(name, s)) return true;
  }
  return false;
}

IxoResource* containerOf(IxoResource* res) {
  const Kind k = kindOf(res);
  if (k == Kind::Group && !res->memberOf.empty()) {
    IxoResource* best = nullptr;
    for (IxoResource* g : res->memberOf) {
      if (best == nullptr || g->name < best->name) best = g;
    }
    return best;
  }
  IxoResource* best = nullptr;
  for (const Relationship* rel : res->in) {
    if (!relIs(*rel, kRelHasMember)) continue;
    const Kind pk = kindOf(rel->source);
    if (pk != Kind::Group && pk != Kind::Floating && pk != Kind::Concurrent && pk != Kind::Aggregator) {
      continue;
    }
    if (best == nullptr || rel->source->name < best->name) best = rel->source;
  }
  return best;
}

IxoResource* rootOf(IxoResource* res) {
  IxoResource* r = res;
  for (int depth = 0; depth < 256; ++depth) {  // nesting is limited; a bad loop is not followed
    IxoResource* up = containerOf(r);
    if (up == nullptr) return r;
    r = up;
  }
  return r;
}

// ---- Cache ---------------------------------------------------------------

void Cache::setLeaf(IxoResource* res, IxoResource* node, bool nowActive, bool nowUninit) {
  DecideLeaf& l = res->leaf;
  l.counted = true;
  if (l.active) {
    --active;
    if (l.node != nullptr && --activeOnNode[l.node] == 0) activeOnNode.erase(l.node);
  }
  if (l.uninitialized) --uninitialized;
  if (l.node != nullptr && l.node != node) nodesTouched.insert(l.node);
  l.node = node;
  l.active = nowActive;
  l.uninitialized = nowUninit;
  if (l.active) {
    ++active;
    if (l.node != nullptr) ++activeOnNode[l.node];
  }
  if (l.uninitialized) ++uninitialized;
}

void Cache::forget(IxoResource* res) {
  DecideLeaf& l = res->leaf;
  if (l.counted) {
    if (l.active) {
      --active;
      if (l.node != nullptr) {
        nodesTouched.insert(l.node);
        if (--activeOnNode[l.node] == 0) activeOnNode.erase(l.node);
      }
    }
    if (l.uninitialized) --uninitialized;
    l = DecideLeaf{};
  }
  activeOnNode.erase(res);
  invalidRefs.erase(res);
  nodesTouched.erase(res);
}

void CacheDeleter::operator()(Cache* cache) const { delete cache; }

std::uint64_t Cache::stamp() {
  static std::atomic<std::uint64_t> next{0};
  return next.fetch_add(1, std::memory_order_relaxed) + 1;
}

void forgetResource(Cache* cache, IxoResource* res) {
  if (cache != nullptr) cache->forget(res);
}

bool isNode(const IxoResource* res) { return kindOf(res) == Kind::Node; }

void noteGone(Model& m, IxoResource* res) {
  if (res->builtin) return;
  const Kind k = kindOf(res);
  // A cleanup form or anchor stands for the same daemon object as its
  // resource, which is told of itself: one word per object.
  if (k == Kind::Ignored || k == Kind::Cluster) return;
  const Variable* ptr = res->findVarConstant(kConfigPointer);
  if (ptr == nullptr || !ptr->hasText) return;  // nothing the daemon could resolve
  bool manager = false;
  bool observer = false;
  for (const auto& [agent, role] : res->agentLinks) {
    manager = manager || role == std::string_view(kRoleManager);
    observer = observer || role == std::string_view(kRoleObserver);
  }
  if (!manager && !observer) return;
  GoneResource g;
  g.name = res->name;
  g.role = manager ? kRoleManager : kRoleObserver;
  g.id = manager ? kOrderDisconnect : kObsDisconnect;
  g.values[kConfigPointer] = OrderValue{ptr->number, ptr->text.str()};
  g.values[kNature] = OrderValue{num(res, kNature), std::nullopt};
  m.gone.push_back(std::move(g));
}

void forgetPlacement(Cache* cache, IxoResource* res) {
  if (cache == nullptr || !res->leaf.counted || res->leaf.node == nullptr) return;
  cache->setLeaf(res, nullptr, res->leaf.active, res->leaf.uninitialized);
}

// ---- One evaluation ----------------------------------------------------

namespace {

// The concurrent resource a cleanup anchor or cleanup form stands for (the
// daemon writes results and move states there), or null.
IxoResource* cleanupOwnerOf(const IxoResource* r) {
  auto anchorsFor = [](const IxoResource* a) -> IxoResource* {
    for (const Relationship& rel : a->out) {
      if (relIs(rel, kRelCleanUp)) return rel.target;
    }
    return nullptr;
  };
  if (IxoResource* owner = anchorsFor(r)) return owner;
  for (const Relationship* rel : r->in) {
    if (!relIs(*rel, kRelHasMember)) continue;
    if (IxoResource* owner = anchorsFor(rel->source)) return owner;
  }
  return nullptr;
}

Gates readGates(const IxoResource* cluster) {
  Gates g;
  if (cluster == nullptr) return g;
  g.mode = num(cluster, kMode);
  g.quorum = num(cluster, kQuorum, 1);
  g.session = num(cluster, kSession, 1);
  return g;
}

int nodeObserved(const IxoResource* node) {
  switch (num(node, kReported)) {
    case 512:
      return kObsOnline;
    case 4:
      return kObsOffline;
    case 2:
      return kObsNodeGone;
    default:
      return kObsUnknown;
  }
}

void nodeOutputs(Cache& c, const Gates& g, Decision& d) {
  for (IxoResource* node : c.nodesTouched) {
    if (kindOf(node) != Kind::Node) continue;
    put(node, kObserved, nodeObserved(node));
    const bool empty = c.activeOnNode.count(node) == 0;
    const Ixo_Int before = num(node, kNodeEmpty);
    put(node, kNodeEmpty, empty ? kBdTrue : kBdFalse);
    if (empty && before == kBdFalse) {
      OutOrder o = outOrder(4, node, kRoleObserver, kObsNodeEmpty);
      o.values[kNodeExcluded] =
          OrderValue{(num(node, kNodeExcluded) & 0x7FFFFFFF) != 0 ? 1 : 0, std::nullopt};
      o.values[kMode] = OrderValue{g.mode, std::nullopt};
      d.out.push_back(std::move(o));
    }
  }
  c.nodesTouched.clear();
}

// The cluster's summary. The "%bd:" values are those the daemon's tests of
// a Cluster Update read right: "%bd:clusterEmpty" counts when not 0,
// "%bd:hasInvalidReference" and "%bd:hasUninitializedResources" when 1,
// "%bd:isAutomatingResources" when 2.
void clusterOutputs(IxoResource* cluster, Cache& c, const Gates& g, const Gates& before, Decision& d) {
  if (cluster == nullptr) return;
  const bool empty = c.active == 0;
  const Ixo_Int emptyBefore = num(cluster, kClusterEmpty, -1);
  bool changed = false;
  changed |= put(cluster, kClusterEmpty, empty ? kBdTrue : 0) || emptyBefore == -1;
  changed |= put(cluster, kInvalidReference, c.invalidRefs.empty() ? 0 : 1);
  changed |= put(cluster, kAutomating, g.onlines() ? kBdTrue : kBdFalse);
  changed |= put(cluster, kUninitialized, c.uninitialized != 0 ? 1 : 0);
  changed |= !(g == before);
  if (changed) {
    OutOrder o = outOrder(5, cluster, kRoleObserver, kObsClusterUpdate);
    o.values[kMode] = OrderValue{g.mode, std::nullopt};
    o.values[kClusterEmpty] = OrderValue{num(cluster, kClusterEmpty), std::nullopt};
    o.values[kInvalidReference] = OrderValue{num(cluster, kInvalidReference), std::nullopt};
    o.values[kAutomating] = OrderValue{num(cluster, kAutomating), std::nullopt};
    o.values[kUninitialized] = OrderValue{num(cluster, kUninitialized), std::nullopt};
    d.out.push_back(std::move(o));
  }
  // Cluster Empty: when the last resource stopped, and when a delayed stop
  // finds the cluster empty.
  const bool becameEmpty = empty && emptyBefore == 0;
  const bool stopDone = empty && g.mode == 2 && (before.mode != 2 || becameEmpty);
  if (becameEmpty || stopDone) {
    OutOrder o = outOrder(6, cluster, kRoleObserver, kObsClusterEmpty);
    o.values[kMode] = OrderValue{g.mode, std::nullopt};
    d.out.push_back(std::move(o));
  }
}

std::vector<std::string> consumersOf(const IxoResource* r) {
  std::set<std::string> names;
  for (const Relationship* rel : r->in) {
    if (!relNameMatches(rel->name, kRelSubscribe)) continue;
    const std::size_t a = rel->name.find('/');
    const std::size_t b = rel->name.find('/', a + 1);
    if (a == std::string::npos || b == std::string::npos || b == a + 1) continue;
    names.insert(rel->name.substr(a + 1, b - a - 1));
  }
  return {names.begin(), names.end()};
}

// `done` runs once the rows are no longer read, before the daemon's callback.
template <typename Done>
void publish(const Model& m, const std::vector<EventRow>& events, Done done) {
  if (events.empty() || !IXOgetDaemonCallbacks().publish_events) {
    done();
    return;
  }
  ixo_evt_builder_t* b = ixo_evt_createBuilder();
  ixo_evt_table_row_t* row = ixo_evt_createTableRow(IXO_EVT_MAX_COLUMNS);
  if (b == nullptr || row == nullptr) {
    ixo_evt_deleteTableRow(row);
    ixo_evt_deleteBuilder(b);
    done();
    return;
  }
  auto col = [&](int c, Ixo_Int value, const char* text = nullptr) {
    ixo_evt_addTableCol(row, ixo_evt_getTableAttributeName(c), value, text);
  };
  for (const EventRow& e : events) {
    ixo_evt_resetTableRow(row);
    col(0, 2);  // status change
    col(1, 1);  // of a resource
    if (!m.clusterName.empty()) col(3, -1, m.clusterName.c_str());
    col(8, -1, e.res->name.c_str());
    col(9, e.type);
    if (const char* ptr = IXOResourceGetVarStr(e.res, kConfigPointer)) col(23, -1, ptr);
    col(24, e.compound);
    col(25, e.prevCompound);
    col(26, e.observed);
    col(27, e.prevObserved);
    col(28, e.desired);
    col(29, e.prevDesired);
    col(30, e.binding);
    col(31, e.prevBinding);
    col(32, e.automation);
    col(33, e.prevAutomation);
    col(70, 1);  // the row carries automation details
    if (e.constituent != nullptr && !e.constituent->name.empty()) col(78, -1, e.constituent->name.c_str());
    const std::vector<std::string> consumers = consumersOf(e.res);
    std::vector<const char*> ptrs;
    for (const std::string& s : consumers) ptrs.push_back(s.c_str());
    ixo_evt_builderAddEvent(b, row, ptrs.data(), static_cast<int32_t>(ptrs.size()));
  }
  done();
  void* buffer = nullptr;
  std::size_t length = 0;
  if (ixo_evt_builderFinish(b, IXO_BYTE_ORDER_LITTLE, &buffer, &length) == 0) {
    callPublish(buffer);
    ixo_free(buffer);
  }
  ixo_evt_deleteTableRow(row);
  ixo_evt_deleteBuilder(b);
}

}  // namespace

std::string run(Ixo_WEXAE* engine) {
  Model& m = *engine->model;
  if (!m.decideCache) m.decideCache.reset(new Cache());
  Cache& c = *m.decideCache;

  std::vector<IxoResource*> dirty(m.changed.begin(), m.changed.end());
  for (IxoResource* r : m.changed) r->dirtyPos.reset();
  m.changed.clear();

  IxoResource* cluster = m.find(kClusterResource);
  const Gates g = readGates(cluster);
  const Gates before = c.gates;
  const bool full = !c.built || !(g == c.gates);

  // The tops to decide, in name order once collected: a first decision
  // meets every top once per resource below it, and a sorted vector pays
  // for each name comparison once per top instead of once per resource.
  std::vector<IxoResource*> seeds;
  c.cleanupFormsChanged.clear();
  c.decisionNo = Cache::stamp();
  if (full) {
    const bool first = !c.built;
    if (first) {
      for (auto& [name, res] : m.resources) res->leaf = DecideLeaf{};
      c.activeOnNode.clear();
      c.invalidRefs.clear();
      c.active = 0;
      c.uninitialized = 0;
    }
    for (auto& [name, res] : m.resources) {
      const Kind k = kindOf(res.get());
      if (k == Kind::Node) {
        c.nodesTouched.insert(res.get());
      } else if (k != Kind::Ignored && k != Kind::Cluster) {
        seeds.push_back(rootOf(res.get()));
      }
    }
  } else {
    for (IxoResource* r : dirty) {
      const Kind k = kindOf(r);
      if (k == Kind::Node) {
        c.nodesTouched.insert(r);
        for (const Relationship* rel : r->in) {
          if (relIs(*rel, kRelRunsOn) && kindOf(rel->source) == Kind::Fixed) {
            seeds.push_back(rootOf(rel->source));
          }
        }
      } else if (k != Kind::Ignored && k != Kind::Cluster) {
        seeds.push_back(rootOf(r));
      } else if (IxoResource* owner = cleanupOwnerOf(r)) {
        seeds.push_back(rootOf(owner));  // a concurrent resource's cleanup anchor or form
        if ((num(r, kNature) & kNatureCleanup) != 0) c.cleanupFormsChanged.insert(owner);
      }
    }
  }

  // Each top once (the same top is the same name), then by name.
  std::sort(seeds.begin(), seeds.end());
  seeds.erase(std::unique(seeds.begin(), seeds.end()), seeds.end());
  std::sort(seeds.begin(), seeds.end(),
            [](const IxoResource* a, const IxoResource* b) { return a->name < b->name; });

  Decision d;
  // The output vectors keep their room from one decision to the next: a
  // decision that grows them anew asks the C library for blocks large enough
  // to make it sort every small block freed since (the cost once paid by
  // the first failure after rest, and in part by every later one). A
  // decision entered again from a callback finds them taken and grows its
  // own.
  d.out.swap(c.outRoom);
  d.events.swap(c.eventRoom);
  if (full) {
    // A decision that looks at everything reports about as many rows as
    // there are resources, and orders a good part of them: room for that
    // at once, instead of growing through every size and touching each
    // new block (the room not written to is never touched).
    d.events.reserve(m.resources.size());
    d.out.reserve(m.resources.size());
  }
  std::map<std::string, Ixo_Int> loops = m.loopProtection;
  // Taken from the cache as the output rooms are (a decision entered again
  // from a callback grows its own).
  PointerSet done;
  std::swap(done, c.doneRoom);
  done.clear();
  std::size_t components = 0;
  if (c.shapeGeneration != m.shapeGeneration) {
    c.componentOf.clear();
    c.components.clear();
    c.shapeGeneration = m.shapeGeneration;
  }
  for (IxoResource* seed : seeds) {
    if (done.count(seed) != 0) continue;
    Component* comp = nullptr;
    if (auto known = c.componentOf.find(seed); known != c.componentOf.end()) {
      comp = known->second;
      for (IxoResource* top : comp->tops()) done.insert(top);
      ++c.componentsReused;
    } else {
      c.components.push_back(std::make_unique<Component>(m, c));
      comp = c.components.back().get();
      comp->gather(seed, done);
      for (IxoResource* top : comp->tops()) c.componentOf[top] = comp;
      ++c.componentsBuilt;
    }
    comp->run(g, d, loops);
    ++components;
  }
  done.clear();
  std::swap(done, c.doneRoom);
  nodeOutputs(c, g, d);
  clusterOutputs(cluster, c, g, before, d);
  // Last: an object is let go once nothing else of this evaluation names it.
  for (GoneResource& gone : m.gone) {
    OutOrder o;
    o.rank = 7;
    o.name = std::move(gone.name);
    o.role = gone.role;
    o.id = gone.id;
    o.values = std::move(gone.values);
    d.out.push_back(std::move(o));
  }
  m.gone.clear();
  c.built = true;
  c.gates = g;
  if (m.suspendResetLoopProtection) {
    m.loopProtection = std::move(loops);
  } else {
    m.loopProtection.clear();
  }

  // In place and stable (the making order breaks ties): a stable sort
  // would take a buffer of its own.
  for (std::size_t i = 0; i < d.out.size(); ++i) d.out[i].seq = i;
  std::sort(d.out.begin(), d.out.end(), [](const OutOrder& a, const OutOrder& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.name != b.name) return a.name < b.name;
    if (a.id != b.id) return a.id < b.id;
    return a.seq < b.seq;
  });
  // The binder results name what was looked at and what was handed out.
  IxoBinderResults& br = m.binder;
  br.lines.clear();
  for (std::string& p : d.problems) br.lines.push_back({std::move(p)});
  constexpr std::size_t kListed = 20;
  // Only the first twenty in name order are listed: a first decision has
  // every resource changed, and sorting them all cost more than finding
  // those. The changed set holds each resource once.
  std::vector<IxoResource*> changedList(dirty);
  const auto listedEnd =
      changedList.begin() + static_cast<std::ptrdiff_t>(std::min(changedList.size(), kListed));
  std::partial_sort(changedList.begin(), listedEnd, changedList.end(),
                    [](const IxoResource* a, const IxoResource* b) { return a->name < b->name; });
  for (std::size_t i = 0; i < changedList.size(); ++i) {
    if (i == kListed) {
      br.lines.push_back({"... and " + std::to_string(changedList.size() - kListed) + " more changed"});
      break;
    }
    br.lines.push_back({"changed: " + changedList[i]->name});
  }
  for (std::size_t i = 0; i < d.out.size(); ++i) {
    if (i == kListed) {
      br.lines.push_back({"... and " + std::to_string(d.out.size() - kListed) + " more handed out"});
      break;
    }
    const OutOrder& o = d.out[i];
    br.lines.push_back({std::string(o.role) + " " + std::to_string(o.id) + ": " + o.name});
  }
  for (OutOrder& o : d.out) {
    if (o.res != nullptr) {
      engine->enqueueOrder(nullptr, o.role, o.id, o.res, std::move(o.values));
    } else {
      engine->enqueueOrder(nullptr, o.role, o.id, o.name, std::move(o.values));
    }
  }
  const std::size_t handedOut = d.out.size();
  // The rooms go back before any callback runs (one may evaluate again).
  d.out.clear();
  if (c.outRoom.capacity() < d.out.capacity()) c.outRoom.swap(d.out);
  std::vector<EventRow> events;
  events.swap(d.events);
  Cache* const cache = &c;
  auto eventsDone = [&] {
    // A notify callback may have replaced the model (and its cache).
    if (!engine->model || engine->model->decideCache.get() != cache) return;
    events.clear();
    if (cache->eventRoom.capacity() < events.capacity()) cache->eventRoom.swap(events);
  };
  for (const Notify& n : d.notifies) {
    callNotifyNewRequest(n.res, n.priority, n.action, n.source.c_str(), n.flag);
  }
  publish(m, events, eventsDone);

  char text[200];
  std::snprintf(text, sizeof text,
                "%zu changed resources, %zu visited in %zu components, %zu orders, %zu observations",
                dirty.size(), d.visited, components, d.orders, handedOut - d.orders);
  return text;
}

}  // namespace wexae::decide

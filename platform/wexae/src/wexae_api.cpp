// The calls of wexae.h over the model: argument checks, the freeze of a
// failed simulation snapshot, and the selection-wide forms of each change.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>

#include "wexae.h"
#include "wexae_internal.h"
#include "wexae_model.h"

using wexae::Model;

namespace {

// Neither form tests its pointer, so a call checks for null first and asks this afterwards.
bool frozen(const Ixo_WEXAE* e) { return e->frozen; }
// A resource reaches the engine's flag through its model, so calls that take no engine keep the
// same freeze.
bool frozen(const IxoResource* r) { return r->model->engine->frozen; }

bool empty(const char* s) { return s == nullptr || *s == '\0'; }

// Names of an array, or false for a null array or a null entry.
bool names(const Ixo_String_Array_Structure* a, std::vector<std::string_view>& out) {
  // A count of 0 passes even with null `values` and yields an empty list; calls that need an entry
  // test `list.empty()` themselves. A negative count must stop here, before the cast below makes
  // it huge.
  if (a == nullptr || a->number < 0 || (a->number > 0 && a->values == nullptr)) return false;
  out.reserve(out.size() + static_cast<std::size_t>(a->number));
  for (Ixo_Int i = 0; i < a->number; ++i) {
    // Entries read before the null one stay in `out`, so a caller must drop the list on false.
    if (a->values[i] == nullptr) return false;
    // Views into the caller's strings, not copies: good only while the call runs.
    out.emplace_back(a->values[i]);
  }
  return true;
}

bool isPattern(std::string_view n) { return n.find('*') != std::string_view::npos; }

// Resources named or matched by `n`, in name order for patterns.
template <class F>
bool forEachNamed(Model& m, std::string_view n, F&& f) {
  // The exact name goes first, so a plain name costs one lookup and no walk over the resources.
  if (IxoResource* r = m.find(n)) {
    f(r);
    return true;
  }
  if (!isPattern(n)) return false;
  bool any = false;
  // `f` runs inside the walk over `resources`, so it must not make or destroy any; selecting and
  // unselecting are fine.
  for (auto& [name, res] : m.resources) {
    if (n == "*" || wexae::matchPattern(n, name)) {
      f(res.get());
      any = true;
    }
  }
  // False for a pattern means no resource matched; callers turn that into IXO_RC_NOTHING, and an
  // unmatched plain name into IXO_RC_UNKNOWN_NAME.
  return any;
}

// Both tests count: the resource must be builtin and a queue must carry its name, as
// IXOdefineSoftwareAgent sets them up.
bool hasSoftwareAgent(const Ixo_WEXAE* e, const IxoResource* r) {
  return r->builtin && e->queueOf(r->name) != nullptr;
}

}  // namespace

// ---- Instance --------------------------------------------------------

Ixo_WEXAE* new_Ixo_WEXAE() { return new Ixo_WEXAE(); }

void delete_Ixo_WEXAE(Ixo_WEXAE* instance) { delete instance; }

// Puts an empty model in place of the old one and carries over only the code and trace levels.
// Resource pointers from before belong to the replaced model and must be looked up again.
int Ixo_WEXAE_reinit(Ixo_WEXAE* e) {
  if (e == nullptr) return IXO_RC_BAD_ARGUMENT;
  if (frozen(e)) return IXO_RC_NO_SNAPSHOT;
  // Read before the assignment below, which ends the old model.
  const unsigned code = e->model->codeLevel;
  const unsigned traceLevel = e->model->traceLevel;
  e->model = std::make_unique<Model>(e);
  e->model->codeLevel = code;
  e->model->traceLevel = traceLevel;
  // The queues themselves stay, since callers may hold pointers to them; only waiting orders go.
  // An order already dequeued belongs to its caller and is not touched.
  for (AgentQueue* q : e->queues) q->orders.clear();
  // Must follow the exchange of models, so that the builtins go into the new one.
  e->makeBuiltins();
  e->model->globalEvent("Engine re-initialised");
  return IXO_RC_OK;
}

int IXOinsSetClusterName(Ixo_WEXAE* e, const char* name) {
  if (e == nullptr || empty(name)) return IXO_RC_BAD_ARGUMENT;
  if (frozen(e)) return IXO_RC_NO_SNAPSHOT;
  // An unchanged name writes no event to the global history.
  if (e->model->clusterName == name) return IXO_RC_NOTHING;
  e->model->clusterName = name;
  e->model->globalEvent(std::string("Cluster name set to ") + name);
  return IXO_RC_OK;
}

int IXOsetCodeLevel(Ixo_WEXAE* e, unsigned level) {
  if (e == nullptr) return IXO_RC_BAD_ARGUMENT;
  if (frozen(e)) return IXO_RC_NO_SNAPSHOT;
  e->model->codeLevel = level;
  return IXO_RC_OK;
}

int IXOsetTraceLevel(Ixo_WEXAE* e, unsigned level) {
  if (e == nullptr) return IXO_RC_BAD_ARGUMENT;
  if (frozen(e)) return IXO_RC_NO_SNAPSHOT;
  e->model->traceLevel = level;
  return IXO_RC_OK;
}

// ---- Software agent and agent queue --------------------------------

int IXOdefineSoftwareAgent(Ixo_WEXAE* e, const char* name) {
  // A name with '*' is refused because the selection calls would read it as a pattern.
  if (e == nullptr || empty(name) || isPattern(name)) return IXO_RC_BAD_ARGUMENT;
  // The queue is looked up before the resource: a repeated definition finds both and must answer
  // IXO_RC_NOTHING, while a name taken by an ordinary resource is a bad argument.
  if (e->queueOf(name) != nullptr) return IXO_RC_NOTHING;
  if (e->model->find(name) != nullptr) return IXO_RC_BAD_ARGUMENT;
  auto* q = new AgentQueue();
  q->agent = name;
  // Appended, so the agent defined first stays at the front, where IXOgetAgentQueue looks when
  // given no name.
  e->queues.push_back(q);
  e->model->makeBuiltin(name);
  e->model->globalEvent(std::string("Software agent defined: ") + name);
  return IXO_RC_OK;
}

AgentQueue* IXOgetAgentQueue(Ixo_WEXAE* e, const char* agentName) {
  if (e == nullptr) return nullptr;
  AgentQueue* q =
      agentName != nullptr ? e->queueOf(agentName) : (e->queues.empty() ? nullptr : e->queues.front());
  // A flag, not a count: after two gets, a single delete_AgentQueue ends the caller's hold.
  if (q != nullptr) q->heldByCaller = true;
  return q;
}

// Ends the caller's hold; the queue is freed here only if the engine no longer holds it, otherwise
// it lives on with its orders.
void delete_AgentQueue(AgentQueue* q) {
  if (q == nullptr) return;
  q->heldByCaller = false;
  if (!q->heldByEngine) delete q;
}

int AgentQueueHasMoreOrders(AgentQueue* q) { return q != nullptr && !q->orders.empty() ? 1 : 0; }

AgentOrder* AgentQueueDequeue(AgentQueue* q) {
  if (q == nullptr || q->orders.empty()) return nullptr;
  // Oldest order first. Ownership passes to the caller, who ends it with delete_AgentOrder;
  // release must come before pop_front, which would otherwise destroy the order.
  AgentOrder* o = q->orders.front().release();
  q->orders.pop_front();
  return o;
}

void delete_AgentOrder(AgentOrder* order) { delete order; }

// The text lies inside the order and ends with delete_AgentOrder.
const char* getOrderRole(AgentOrder* o) { return o != nullptr ? o->role.c_str() : nullptr; }
unsigned getOrderId(AgentOrder* o) { return o != nullptr ? o->id : 0; }
const char* getOrderName(AgentOrder* o) { return o != nullptr ? o->name.c_str() : nullptr; }

// Both outputs are optional and are cleared before any check, so a failed call leaves 0 and null
// instead of old values.
int find_inAgentOrder(AgentOrder* o, const char* name, Ixo_Int* number, const char** text) {
  if (number != nullptr) *number = 0;
  if (text != nullptr) *text = nullptr;
  if (o == nullptr || name == nullptr) return IXO_RC_BAD_ARGUMENT;
  auto it = o->values.find(name);
  if (it == o->values.end()) return IXO_RC_UNKNOWN_NAME;
  if (number != nullptr) *number = it->second.number;
  // A value without text leaves `*text` null while the call still succeeds; the text belongs to
  // the order.
  if (text != nullptr && it->second.text) *text = it->second.text->c_str();
  return IXO_RC_OK;
}

// ---- Configuration transactions ----------------------------------------

int IXOinsUpdateConfiguration(Ixo_WEXAE* e, const char* name, int mode) {
  if (e == nullptr || empty(name) || (mode != IXO_CONFIG_UPDATE && mode != IXO_CONFIG_REPLACE)) {
    return IXO_RC_BAD_ARGUMENT;
  }
  if (frozen(e)) return IXO_RC_NO_SNAPSHOT;
  Model& m = *e->model;
  // The present `makeSeq` is the mark that completion compares with: only resources made or kept
  // after it survive a replace.
  wexae::Transaction tx{m.configuration(name), mode, m.makeSeq};
  if (mode == IXO_CONFIG_REPLACE) {
    // Replaces of one configuration inside each other: each one's count
    // misses what the inner one made; their completions look at every
    // resource.
    for (wexae::Transaction& open : m.transactions) {
      // An open update, or a replace of another configuration, does not disturb the count.
      if (open.config == tx.config && open.mode == IXO_CONFIG_REPLACE) {
        open.counted = false;
        tx.counted = false;
      }
    }
  }
  // Pushed after the loop, or a replace would meet itself there and always lose its count. The
  // stack lets transactions nest; each completion closes the newest.
  m.transactions.push_back(tx);
  return IXO_RC_OK;
}

// Closes the newest transaction. A replace then destroys the resources of its configuration that
// were neither made nor kept since it began; an update deletes nothing.
int IXOinsCompleteConfiguration(Ixo_WEXAE* e) {
  if (e == nullptr) return IXO_RC_BAD_ARGUMENT;
  if (frozen(e)) return IXO_RC_NO_SNAPSHOT;
  Model& m = *e->model;
  if (m.transactions.empty()) return IXO_RC_BAD_STATE;
  // A copy, because pop_back ends the stacked one and its fields are still needed below.
  const wexae::Transaction tx = m.transactions.back();
  m.transactions.pop_back();
  std::size_t deleted = 0;
  // Nothing goes when the replace made or kept every resource of its
  // configuration (the push of a few changed trees among many kept ones):
  // then its completion costs what was made, not the configuration's size.
  const bool allTouched = tx.keepRest || (tx.counted && tx.touched == tx.config->resources.size());
  if (tx.mode == IXO_CONFIG_REPLACE) {
    // Collected first and destroyed later, so that no destroy runs during the walk over the
    // configuration's resources.
    std::vector<IxoResource*> gone;
    m.settleRemade(tx.config);
    if (!allTouched) {
      for (IxoResource* r : tx.config->resources) {
        // With a mark of 40, a resource made at 35 and kept at 38 goes; one made at 41, or made at
        // 35 and kept at 42, stays.
        if (r->madeSeq <= tx.startMakeSeq && r->keptSeq <= tx.startMakeSeq) gone.push_back(r);
      }
    }
    // Name order keeps the global history the same from run to run.
    std::sort(gone.begin(), gone.end(),
              [](const IxoResource* a, const IxoResource* b) { return a->name < b->name; });
    for (IxoResource* r : gone) m.destroy(r);
    deleted = gone.size();
  }
  ++m.generation;
  m.globalEvent("Configuration " + tx.config->name +
                (tx.mode == IXO_CONFIG_REPLACE ? " replaced, " + std::to_string(deleted) + " deleted"
                                               : std::string(" updated")));
  return IXO_RC_OK;
}

// Makes the current replace delete nothing at its completion, whatever was left untouched. An
// update has nothing to spare, hence IXO_RC_BAD_STATE.
int IXOinsKeepRest(Ixo_WEXAE* e) {
  if (e == nullptr) return IXO_RC_BAD_ARGUMENT;
  if (frozen(e)) return IXO_RC_NO_SNAPSHOT;
  wexae::Transaction* tx = e->model->currentTransaction();
  if (tx == nullptr || tx->mode != IXO_CONFIG_REPLACE) return IXO_RC_BAD_STATE;
  tx->keepRest = true;
  return IXO_RC_OK;
}

int IXOgetConfigurationSize(Ixo_WEXAE* e, const char* name, Ixo_Int* count) {
  if (e == nullptr || empty(name) || count == nullptr) return IXO_RC_BAD_ARGUMENT;
  *count = 0;
  // Looked up with find, so a question about an unknown name adds no configuration. Reading is
  // allowed on a frozen snapshot too.
  const auto it = e->model->configs.find(name);
  if (it == e->model->configs.end()) return IXO_RC_UNKNOWN_NAME;
  *count = static_cast<Ixo_Int>(it->second->resources.size());
  return IXO_RC_OK;
}

// Spares an existing resource from the running replace without making it anew; a keep that the
// model refuses becomes IXO_RC_BAD_STATE.
int IXOinsKeepResource(Ixo_WEXAE* e, const char* name) {
  if (e == nullptr || empty(name)) return IXO_RC_BAD_ARGUMENT;
  if (frozen(e)) return IXO_RC_NO_SNAPSHOT;
  IxoResource* r = e->model->find(name);
  if (r == nullptr) return IXO_RC_UNKNOWN_NAME;
  return e->model->keep(r) ? IXO_RC_OK : IXO_RC_BAD_STATE;
}

// ---- Objects ---------------------------------------------------------

int IXOinsCreateResource(Ixo_WEXAE* e, const char* name) {
  if (e == nullptr || empty(name) || isPattern(name)) return IXO_RC_BAD_ARGUMENT;
  if (frozen(e)) return IXO_RC_NO_SNAPSHOT;
  // The model's own return code goes to the caller unchanged.
  return e->model->make(name, false, {});
}

int IXOinsCreateGroup(Ixo_WEXAE* e, const char* type, const char* name) {
  if (e == nullptr || empty(name) || isPattern(name) || type == nullptr) return IXO_RC_BAD_ARGUMENT;
  const std::string t = type;
  // Exact, case-sensitive words. They are tested before the freeze, so a wrong type is a bad
  // argument on a frozen snapshot as well.
  if (t != "Zenor" && t != "Server" && t != "Move") return IXO_RC_BAD_ARGUMENT;
  if (frozen(e)) return IXO_RC_NO_SNAPSHOT;
  return e->model->make(name, true, t);
}

int IXOinsDeleteResource(Ixo_WEXAE* e) {
  if (e == nullptr) return IXO_RC_BAD_ARGUMENT;
  if (frozen(e)) return IXO_RC_NO_SNAPSHOT;
  Model& m = *e->model;
  if (m.selection.empty()) return IXO_RC_NOTHING;
  // Walks the list from selected(), not the selection itself, which destroy can change.
  for (IxoResource* r : m.selected()) m.destroy(r);
  return IXO_RC_OK;
}

// Also answers on a frozen snapshot. The pointer is good until the resource is deleted or the
// engine is re-initialised.
IxoResource* IXOfindResource(Ixo_WEXAE* e, const char* name) {
  if (e == nullptr || name == nullptr) return nullptr;
  return e->model->find(name);
}

const char* IxoResourceGetName(IxoResource* r) { return r != nullptr ? r->name.c_str() : nullptr; }

int IXOsetGroupPolicy(IxoResource* g, Ixo_Int policy, Ixo_Int value) {
  if (g == nullptr) return IXO_RC_BAD_ARGUMENT;
  if (frozen(g)) return IXO_RC_NO_SNAPSHOT;
  // A resource that is no group is answered like an unknown name.
  if (!g->isGroup) return IXO_RC_UNKNOWN_NAME;
  // The flag tells a policy that was set to 0 from none set; the numbers are stored without a
  // range check.
  g->hasGroupPolicy = true;
  g->groupPolicy = policy;
  g->groupPolicyValue = value;
  // The decision step starts from the changed resources, so a change not marked could go
  // unnoticed.
  g->model->markChanged(g);
  return IXO_RC_OK;
}

int IXOsetGroupMemberPolicy(Ixo_WEXAE* e, IxoResource* g, const char* member, Ixo_Int first, Ixo_Int second) {
  if (e == nullptr || g == nullptr || member == nullptr) return IXO_RC_BAD_ARGUMENT;
  if (frozen(e)) return IXO_RC_NO_SNAPSHOT;
  // The member must exist but need not be in the group yet, so its policy can be set before it is
  // added.
  if (!g->isGroup || e->model->find(member) == nullptr) return IXO_RC_UNKNOWN_NAME;
  // A second call for the same member replaces both numbers.
  g->memberPolicies.make()[member] = wexae::MemberPolicy{first, second};
  e->model->markChanged(g);
  return IXO_RC_OK;
}

// ---- Resource selection ------------------------------------------------

int IXOinsClearResourceSelection(Ixo_WEXAE* e) {
  if (e == nullptr) return IXO_RC_BAD_ARGUMENT;
  if (frozen(e)) return IXO_RC_NO_SNAPSHOT;
  if (e->model->selection.empty()) return IXO_RC_NOTHING;
  e->model->clearSelection();
  return IXO_RC_OK;
}

// Adds to the selection what each name or pattern finds. A miss stops nothing: the other names are
// still handled, and the highest code met is returned.
int IXOinsAddByName(Ixo_WEXAE* e, const Ixo_String_Array_Structure* a) {
  std::vector<std::string_view> list;
  if (e == nullptr || !names(a, list)) return IXO_RC_BAD_ARGUMENT;
  if (frozen(e)) return IXO_RC_NO_SNAPSHOT;
  Model& m = *e->model;
  int rc = IXO_RC_OK;
  for (std::string_view n : list) {
    if (!forEachNamed(m, n, [&](IxoResource* r) { m.select(r); })) {
      rc = std::max(rc, isPattern(n) ? int(IXO_RC_NOTHING) : int(IXO_RC_UNKNOWN_NAME));
    }
  }
  return rc;
}

// Matches against all resources, not just the selected ones, so a known name that was not selected
// still counts as success.
int IXOinsRemoveByName(Ixo_WEXAE* e, const Ixo_String_Array_Structure* a) {
  std::vector<std::string_view> list;
  if (e == nullptr || !names(a, list)) return IXO_RC_BAD_ARGUMENT;
  if (frozen(e)) return IXO_RC_NO_SNAPSHOT;
  Model& m = *e->model;
  int rc = IXO_RC_OK;
  for (std::string_view n : list) {
    if (!forEachNamed(m, n, [&](IxoResource* r) { m.unselect(r); })) {
      rc = std::max(rc, isPattern(n) ? int(IXO_RC_NOTHING) : int(IXO_RC_UNKNOWN_NAME));
    }
  }
  return rc;
}

// Widens the selection level by level along relationships of the given names, starting from all
// selected resources. With A to B to C to A and A selected, one level adds B; `levels` 0 means no
// limit and adds B and C.
int IXOinsAddByRelationship(Ixo_WEXAE* e, unsigned levels, int direction, const char* const* relNames) {
  if (e == nullptr || relNames == nullptr || (direction != IXO_FORWARD && direction != IXO_BACKWARD)) {
    return IXO_RC_BAD_ARGUMENT;
  }
  if (frozen(e)) return IXO_RC_NO_SNAPSHOT;
  std::vector<std::string_view> wanted;
  // The array ends with a null entry; an empty one matches nothing and leaves the selection as it
  // is.
  for (const char* const* p = relNames; *p != nullptr; ++p) wanted.emplace_back(*p);
  auto matches = [&](const std::string& rel) {
    for (std::string_view w : wanted) {
      if (wexae::relNameMatches(rel, w)) return true;
    }
    return false;
  };
  Model& m = *e->model;
  std::vector<IxoResource*> frontier = m.selected();
  // Starting resources count as seen, so a loop back to them does not expand them again.
  std::unordered_set<IxoResource*> seen(frontier.begin(), frontier.end());
  // Ends even without a limit, because each resource enters a frontier at most once.
  for (unsigned level = 0; !frontier.empty() && (levels == 0 || level < levels); ++level) {
    std::vector<IxoResource*> next;
    for (IxoResource* r : frontier) {
      auto visit = [&](IxoResource* partner) {
        // `second` is true only at the first meeting, so a partner reached over several paths is
        // queued once.
        if (seen.insert(partner).second) next.push_back(partner);
      };
      if (direction == IXO_FORWARD) {
        for (const wexae::Relationship& rel : r->out) {
          if (matches(rel.name)) visit(rel.target);
        }
      } else {
        for (const wexae::Relationship* rel : r->in) {
          if (matches(rel->name)) visit(rel->source);
        }
      }
    }
    // Only partners new to this walk are here; they also form the next level.
    for (IxoResource* r : next) m.select(r);
    frontier = std::move(next);
  }
  return IXO_RC_OK;
}

// Keeps the selected resources whose number is in `values`. A missing variable counts as 0: with
// values 0 and 2, a resource without it stays and one holding 1 goes. A count of 0 empties the
// selection.
int IXOinsFilterByVariableValues(Ixo_WEXAE* e, const char* name, Ixo_Int count, const Ixo_Int* values) {
  if (e == nullptr || name == nullptr || count < 0 || (count > 0 && values == nullptr)) {
    return IXO_RC_BAD_ARGUMENT;
  }
  if (frozen(e)) return IXO_RC_NO_SNAPSHOT;
  Model& m = *e->model;
  // Walks the list from selected(), since unselect changes the selection.
  for (IxoResource* r : m.selected()) {
    const wexae::Variable* v = r->findVar(name);
    const Ixo_Int n = v != nullptr ? v->number : 0;
    bool keep = false;
    for (Ixo_Int i = 0; i < count && !keep; ++i) keep = values[i] == n;
    if (!keep) m.unselect(r);
  }
  return IXO_RC_OK;
}

int IXOforEachSelectedResource(Ixo_WEXAE* e, Ixo_ResourceCallback cb, void* ctx) {
  if (e == nullptr || cb == nullptr) return IXO_RC_BAD_ARGUMENT;
  // Names, not pointers: a callback may delete resources of the walk.
  std::vector<std::string> walk;
  for (IxoResource* r : e->model->selection) walk.push_back(r->name);
  for (const std::string& n : walk) {
    // The model is read again from the engine on each turn, so the walk also survives a callback
    // that re-initialises it.
    IxoResource* r = e->model->find(n);
    // Gone since the walk began; a resource deleted and made again under its name is visited.
    if (r == nullptr) continue;
    // A callback returning 0 ends the walk early, which is still a success.
    if (cb(r, ctx) == 0) break;
  }
  return IXO_RC_OK;
}

int IXOinsSetSingleNumericVariable(Ixo_WEXAE* e, const char* name, Ixo_Int value) {
  if (e == nullptr || empty(name)) return IXO_RC_BAD_ARGUMENT;
  if (frozen(e)) return IXO_RC_NO_SNAPSHOT;
  Model& m = *e->model;
  if (m.selection.empty()) return IXO_RC_NOTHING;
  // Walks the selection directly, which requires that setVar never changes it.
  for (IxoResource* r : m.selection) m.setVar(r, name, value, nullptr);
  return IXO_RC_OK;
}

// ---- Agent selection, links, members ----------------------------------

int IXOinsClearAgentSelection(Ixo_WEXAE* e) {
  if (e == nullptr) return IXO_RC_BAD_ARGUMENT;
  if (frozen(e)) return IXO_RC_NO_SNAPSHOT;
  if (e->model->agentSelection.empty()) return IXO_RC_NOTHING;
  e->model->agentSelection.clear();
  return IXO_RC_OK;
}

int IXOinsSelectAgent(Ixo_WEXAE* e, const char* name) {
  if (e == nullptr || name == nullptr) return IXO_RC_BAD_ARGUMENT;
  if (frozen(e)) return IXO_RC_NO_SNAPSHOT;
  Model& m = *e->model;
  IxoResource* r = m.find(name);
  // Only groups, which take members, and resources with an agent queue, which take links, can be
  // selected here.
  if (r == nullptr || (!r->isGroup && !hasSoftwareAgent(e, r))) return IXO_RC_UNKNOWN_NAME;
  // Each agent is kept once, in the order selected; a duplicate would make the link and member
  // calls repeat their work.
  if (std::find(m.agentSelection.begin(), m.agentSelection.end(), r) == m.agentSelection.end()) {
    m.agentSelection.push_back(r);
  }
  return IXO_RC_OK;
}

// Links each selected resource to each selected software agent under each role: 3 resources, 2
// agents and 2 roles make 12 inserts. It needs an open transaction.
int IXOinsLinkToAgent(Ixo_WEXAE* e, const Ixo_String_Array_Structure* roles) {
  std::vector<std::string_view> list;
  if (e == nullptr || !names(roles, list) || list.empty()) return IXO_RC_BAD_ARGUMENT;
  if (frozen(e)) return IXO_RC_NO_SNAPSHOT;
  Model& m = *e->model;
  if (m.currentTransaction() == nullptr || m.selection.empty()) return IXO_RC_BAD_STATE;
  std::vector<IxoResource*> agents;
  for (IxoResource* a : m.agentSelection) {
    // Selected groups are passed over; the call fails only if no software agent remains.
    if (hasSoftwareAgent(e, a)) agents.push_back(a);
  }
  if (agents.empty()) return IXO_RC_BAD_STATE;
  for (IxoResource* r : m.selection) {
    for (IxoResource* a : agents) {
      for (std::string_view role : list) r->agentLinks.insert(m.names, a->name, role);
    }
    // A change of shape, not just of content: the decision step reads a resource's kind partly
    // from the roles of its agent links.
    m.markShapeChanged(r);
  }
  return IXO_RC_OK;
}

int IXOinsLinkToTrigger(Ixo_WEXAE* e, const Ixo_String_Array_Structure* triggers) {
  std::vector<std::string_view> list;
  if (e == nullptr || !names(triggers, list) || list.empty()) return IXO_RC_BAD_ARGUMENT;
  if (frozen(e)) return IXO_RC_NO_SNAPSHOT;
  Model& m = *e->model;
  if (m.currentTransaction() == nullptr || m.selection.empty()) return IXO_RC_BAD_STATE;
  for (IxoResource* r : m.selection) {
    // Triggers add to those the resource already has.
    for (std::string_view t : list) r->triggers.insert(m.names, t);
    m.markChanged(r);
  }
  return IXO_RC_OK;
}

// Adds one named resource to every group in the agent selection; the resource selection plays no
// part.
int IXOinsAddGroupMember(Ixo_WEXAE* e, const char* memberName) {
  if (e == nullptr || memberName == nullptr) return IXO_RC_BAD_ARGUMENT;
  if (frozen(e)) return IXO_RC_NO_SNAPSHOT;
  Model& m = *e->model;
  wexae::Transaction* tx = m.currentTransaction();
  IxoResource* member = m.find(memberName);
  if (member == nullptr) return IXO_RC_UNKNOWN_NAME;
  std::vector<IxoResource*> groups;
  for (IxoResource* a : m.agentSelection) {
    if (a->isGroup) groups.push_back(a);
  }
  if (tx == nullptr || groups.empty()) return IXO_RC_BAD_STATE;
  // Every group is tested before the first is changed, so a refusal by one leaves all of them as
  // they were.
  for (IxoResource* g : groups) {
    if (m.contains(g, member)) return IXO_RC_BAD_ARGUMENT;
  }
  for (IxoResource* g : groups) m.addMember(g, member, tx->config);
  return IXO_RC_OK;
}

// ---- Relationships ---------------------------------------------------

int IXOinsAddRelationship(Ixo_WEXAE* e, const char* relName, const char* targetName) {
  if (e == nullptr || empty(relName) || targetName == nullptr) return IXO_RC_BAD_ARGUMENT;
  if (frozen(e)) return IXO_RC_NO_SNAPSHOT;
  Model& m = *e->model;
  wexae::Transaction* tx = m.currentTransaction();
  // Tested before the target is looked up: without a transaction or selection the answer is
  // IXO_RC_BAD_STATE even for an unknown target.
  if (tx == nullptr || m.selection.empty()) return IXO_RC_BAD_STATE;
  IxoResource* target = m.find(targetName);
  if (target == nullptr) return IXO_RC_UNKNOWN_NAME;
  // Adding a relationship leaves the selection as it is: no copy of it.
  const std::string name(relName);
  // The model also gets the configuration of the current transaction, which is why one must be
  // open.
  for (IxoResource* src : m.selection) m.addRelationship(src, name, target, tx->config);
  return IXO_RC_OK;
}

int IXOinsRemoveRelationship(Ixo_WEXAE* e, const char* relName, const char* targetName, int prefix) {
  if (e == nullptr || relName == nullptr || targetName == nullptr) return IXO_RC_BAD_ARGUMENT;
  if (frozen(e)) return IXO_RC_NO_SNAPSHOT;
  Model& m = *e->model;
  IxoResource* target = m.find(targetName);
  // With no such target there is no relationship to remove, so this is not an error.
  if (target == nullptr) return IXO_RC_NOTHING;
  const std::string_view wanted(relName);
  bool removed = false;
  for (IxoResource* src : m.selected()) {
    // Without `prefix` the full name must match.
    if (prefix == 0) {
      auto it = src->findOut(wanted, target);
      if (it != src->out.end()) {
        m.removeRelationship(src, it);
        removed = true;
      }
      continue;
    }
    // A prefix is plain text: "Collocated" also takes "Collocated/IfPossible" and
    // "CollocatedSite", and an empty one takes every relationship to the target.
    for (auto it = src->out.begin(); it != src->out.end();) {
      // Fetched before the removal, which ends `it`; this relies on a container whose other
      // iterators survive an erase.
      auto next = std::next(it);
      if (it->target == target && std::string_view(it->name).substr(0, wanted.size()) == wanted) {
        m.removeRelationship(src, it);
        removed = true;
      }
      it = next;
    }
  }
  return removed ? IXO_RC_OK : IXO_RC_NOTHING;
}

int IXOResourceForEachRelationshipPartner(IxoResource* r, int direction, Ixo_PartnerCallback cb, void* ctx) {
  if (r == nullptr || cb == nullptr || (direction != IXO_FORWARD && direction != IXO_BACKWARD)) {
    return IXO_RC_BAD_ARGUMENT;
  }
  // Names are copied before the first callback, so a callback may change relationships or delete
  // resources of the walk.
  std::vector<std::pair<std::string, std::string>> walk;
  if (direction == IXO_FORWARD) {
    for (const wexae::Relationship& rel : r->out) walk.emplace_back(rel.name, rel.target->name);
  } else {
    for (const wexae::Relationship* rel : r->in) walk.emplace_back(rel->name, rel->source->name);
  }
  for (const auto& [rel, partner] : walk) {
    if (cb(rel.c_str(), partner.c_str(), ctx) == 0) break;
  }
  return IXO_RC_OK;
}

// ---- Variables --------------------------------------------------------

int IXOResourceSetVar(IxoResource* r, const char* name, Ixo_Int value, const char* text) {
  if (r == nullptr || empty(name)) return IXO_RC_BAD_ARGUMENT;
  if (frozen(r)) return IXO_RC_NO_SNAPSHOT;
  r->model->setVar(r, name, value, text);
  return IXO_RC_OK;
}

int IXOResourceSetVarInt(IxoResource* r, const char* name, Ixo_Int value) {
  return IXOResourceSetVar(r, name, value, nullptr);
}

Ixo_Int IXOResourceGetVarInt(IxoResource* r, const char* name) {
  if (r == nullptr || name == nullptr) return 0;
  const wexae::Variable* v = r->findVar(name);
  // 0 stands for a missing variable as well as a stored 0; IXOResourceForEachVariable can tell
  // them apart.
  return v != nullptr ? v->number : 0;
}

const char* IXOResourceGetVarStr(IxoResource* r, const char* name) {
  if (r == nullptr || name == nullptr) return nullptr;
  const wexae::Variable* v = r->findVar(name);
  // Null for a missing variable and for one that has only a number. The text belongs to the
  // variable, so copy it before changing that.
  return v != nullptr && v->hasText ? v->text.c_str() : nullptr;
}

int IXOResourceForEachVariable(IxoResource* r, Ixo_VariableCallback cb, void* ctx) {
  if (r == nullptr || cb == nullptr) return IXO_RC_BAD_ARGUMENT;
  // A full copy, so callbacks may set variables or delete the resource; the optional keeps "no
  // text" apart from an empty text.
  std::vector<std::tuple<std::string, Ixo_Int, std::optional<std::string>>> walk;
  for (const auto& [n, v] : r->vars) {
    walk.emplace_back(*n, v.number, v.hasText ? std::optional<std::string>(v.text.str()) : std::nullopt);
  }
  for (const auto& [n, number, text] : walk) {
    if (cb(n.c_str(), number, text ? text->c_str() : nullptr, ctx) == 0) break;
  }
  return IXO_RC_OK;
}

int IXOResourceRecordVariableHistory(IxoResource* r, const char* name) {
  if (r == nullptr || name == nullptr) return IXO_RC_BAD_ARGUMENT;
  if (frozen(r)) return IXO_RC_NO_SNAPSHOT;
  const wexae::Variable* v = r->findVar(name);
  if (v == nullptr) return IXO_RC_UNKNOWN_NAME;
  // A variable "speed" holding 3 with the text "fast" is recorded as "speed = 3 (fast)".
  std::string msg = std::string(name) + " = " + std::to_string(v->number);
  if (v->hasText) msg += " (" + v->text.str() + ")";
  // The cast wraps a negative number: -1 is passed as 4294967295, while the message still shows
  // -1.
  r->model->recordHistory(r, static_cast<std::uint32_t>(v->number), std::move(msg));
  return IXO_RC_OK;
}

// ---- Loop protection -------------------------------------------------

int IXOsetSuspendResetLoopProtection(Ixo_WEXAE* e, int suspend) {
  if (e == nullptr) return IXO_RC_BAD_ARGUMENT;
  if (frozen(e)) return IXO_RC_NO_SNAPSHOT;
  // While this is on, the decision step keeps its loop counts from one run to the next; otherwise
  // it clears them at the end of each run.
  e->model->suspendResetLoopProtection = suspend != 0;
  return IXO_RC_OK;
}

int IXOresetLoopProtection(Ixo_WEXAE* e) {
  if (e == nullptr) return IXO_RC_BAD_ARGUMENT;
  if (frozen(e)) return IXO_RC_NO_SNAPSHOT;
  e->model->loopProtection.clear();
  return IXO_RC_OK;
}

// Appends one line per entry, the count, a blank and the name, in the form
// IXOrestoreBindLoopProtectionData reads. The caller owns the lines and releases them with free.
int IXOsaveBindLoopProtectionData(Ixo_WEXAE* e, std::list<char*>* saved) {
  if (e == nullptr || saved == nullptr) return IXO_RC_BAD_ARGUMENT;
  for (const auto& [name, count] : e->model->loopProtection) {
    const std::string line = std::to_string(count) + " " + name;
    char* copy = static_cast<char*>(std::malloc(line.size() + 1));
    // Lines appended so far stay in the list and remain the caller's to free.
    if (copy == nullptr) return IXO_RC_NO_MEMORY;
    std::memcpy(copy, line.c_str(), line.size() + 1);
    saved->push_back(copy);
  }
  return IXO_RC_OK;
}

int IXOrestoreBindLoopProtectionData(Ixo_WEXAE* e, const std::list<char*>* saved) {
  if (e == nullptr || saved == nullptr) return IXO_RC_BAD_ARGUMENT;
  if (frozen(e)) return IXO_RC_NO_SNAPSHOT;
  // Built aside and moved in as a whole: the restored data replaces the present counts instead of
  // joining them.
  std::map<std::string, Ixo_Int> data;
  for (const char* line : *saved) {
    if (line == nullptr) continue;
    char* end = nullptr;
    const long count = std::strtol(line, &end, 10);
    // Skips a line without a leading number, a blank right after it, or a name. "3 my res" gives 3
    // for "my res", since only the first blank divides; "3 " and "x 3" are passed over.
    if (end == line || *end != ' ' || end[1] == '\0') continue;
    // If a name comes twice, the later line wins.
    data[end + 1] = static_cast<Ixo_Int>(count);
  }
  e->model->loopProtection = std::move(data);
  return IXO_RC_OK;
}

// The instance: built-ins, agent queues, the order seam, evaluation.
#include <cstdio>

#include "wexae_callbacks.h"
#include "wexae_decide.h"
#include "wexae_internal.h"
#include "wexae_model.h"

// The built-ins are made in the body because makeBuiltins() works through `model`, which must be
// set by then.
Ixo_WEXAE::Ixo_WEXAE() : model(std::make_unique<wexae::Model>(this)) { makeBuiltins(); }

// A queue can be held by the engine and by a caller at once. The engine empties it and gives up
// its own hold, then deletes it if no caller holds it; otherwise the object lives on for the
// caller.
Ixo_WEXAE::~Ixo_WEXAE() {
  model.reset();
  loaded.reset();
  for (AgentQueue* q : queues) {
    q->orders.clear();
    q->heldByEngine = false;
    if (!q->heldByCaller) delete q;
  }
}

// May run again on the same model: makeBuiltin returns a resource that is already there.
void Ixo_WEXAE::makeBuiltins() {
  model->makeBuiltin(wexae::kGlobalsResource);
  for (AgentQueue* q : queues) model->makeBuiltin(q->agent);
}

AgentQueue* Ixo_WEXAE::queueOf(std::string_view agent) const {
  for (AgentQueue* q : queues) {
    if (q->agent == agent) return q;
  }
  return nullptr;
}

// Sends the resource's configuration pointer variable along with the order. emplace leaves a value
// that the caller already put under that name as it is.
bool Ixo_WEXAE::enqueueOrder(const char* agent, const char* role, unsigned id, IxoResource* resource,
                             std::map<std::string, wexae::OrderValue> values) {
  if (resource == nullptr) return false;
  if (const wexae::Variable* v = resource->findVar(wexae::kConfigPointerVar)) {
    wexae::OrderValue copy;
    copy.number = v->number;
    if (v->hasText) copy.text = v->text.str();
    values.emplace(wexae::kConfigPointerVar, std::move(copy));
  }
  return enqueueOrder(agent, role, id, resource->name, std::move(values));
}

// A null agent means the first queue. Returns false, with nothing queued, for an unknown agent, a
// null role or an engine without queues.
bool Ixo_WEXAE::enqueueOrder(const char* agent, const char* role, unsigned id, const std::string& name,
                             std::map<std::string, wexae::OrderValue> values) {
  AgentQueue* q = agent != nullptr ? queueOf(agent) : (queues.empty() ? nullptr : queues.front());
  if (q == nullptr || role == nullptr) return false;
  auto order = std::make_unique<AgentOrder>();
  order->role = role;
  order->id = id;
  order->name = name;
  order->values = std::move(values);
  q->orders.push_back(std::move(order));
  return true;
}

namespace wexae {

void trace(const Model& model, unsigned category, unsigned level, const std::string& text) {
  if (model.traceLevel < level) return;
  callTrace(category, level, text.c_str());
}

// With "a*c" and "abcc", the star first takes nothing, then "b"; "c" matches but the name goes on,
// so the star is widened to "bb" and then "bbc"... until the last "c" ends both.
bool matchPattern(std::string_view pattern, std::string_view name) {
  // Iterative glob with "*" only; backtracks to the last star.
  std::size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = n;
    } else if (p < pattern.size() && pattern[p] == name[n]) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// With wanted "a/b", the names "a/b" and "a/b/c" match, while "a/bc" does not: the character after
// the prefix must be a slash.
bool relNameMatches(std::string_view rel, std::string_view wanted) {
  if (rel.size() < wanted.size() || rel.compare(0, wanted.size(), wanted) != 0) return false;
  return rel.size() == wanted.size() || rel[wanted.size()] == '/';
}

void evaluate(Ixo_WEXAE* engine) {
  Model& m = *engine->model;
  ++m.evaluations;
  IxoBinderResults& b = m.binder;
  b.evaluation = m.evaluations;
  std::uint32_t micros = 0;
  wallStamp(b.seconds, micros);  // when, for the diagnosis; no input of the decision
  // Counted before the decision runs, so the figure tells what the decision was given to work on.
  b.changedResources = static_cast<std::uint32_t>(m.changed.size());
  const std::string summary = decide::run(engine);
  m.suspendResetLoopProtection = false;
  m.binderLog = "Evaluation " + std::to_string(b.evaluation) + ": " + summary;
  trace(m, kTraceWork, 2, m.binderLog);
}

}  // namespace wexae

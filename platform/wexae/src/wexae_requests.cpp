// Requests keyed by (type, source) on each resource, and the votes they
// give.
#include <algorithm>
#include <string>

#include "wexae.h"
#include "wexae_internal.h"
#include "wexae_model.h"

namespace {

bool empty(const char* s) { return s == nullptr || *s == '\0'; }

// Returns end() when no request has this exact pair, so test the result before using it. Both
// views are built from the callers' C strings, which must not be null.
std::vector<std::unique_ptr<IxoRequest>>::iterator findRequest(IxoResource* r, std::string_view type,
                                                               std::string_view source) {
  return std::find_if(r->requests.begin(), r->requests.end(),
                      [&](const auto& q) { return q->type == type && q->source == source; });
}

// The votes bearing on a resource: until the decision step propagates
// requests along groups, each request votes on its own resource.
std::vector<IxoVote> votesOn(IxoResource* r) {
  // Each vote points into r->requests, so the result holds good while those requests live. Votes
  // come in list order.
  std::vector<IxoVote> votes;
  for (const auto& q : r->requests) votes.push_back(IxoVote{q.get(), r});
  return votes;
}

}  // namespace

int IXOinsAddRequest(Ixo_WEXAE* e, const char* type, const char* source, const char* comment, Ixo_Int value,
                     Ixo_Int priority, Ixo_Int third, Ixo_Int fourth, Ixo_Int fifth,
                     const Ixo_Variable_Array_Structure* variables) {
  // An empty source is accepted and is a key of its own; an empty type is refused.
  if (e == nullptr || empty(type) || source == nullptr) return IXO_RC_BAD_ARGUMENT;
  // The variables are checked and copied before the selection is touched, so a bad one leaves
  // every resource as it was.
  std::vector<std::pair<std::string, wexae::OrderValue>> vars;
  if (variables != nullptr) {
    if (variables->number < 0 || (variables->number > 0 && variables->values == nullptr)) {
      return IXO_RC_BAD_ARGUMENT;
    }
    for (Ixo_Int i = 0; i < variables->number; ++i) {
      const Ixo_Variable_Structure& v = variables->values[i];
      if (empty(v.name)) return IXO_RC_BAD_ARGUMENT;
      wexae::OrderValue value;
      value.number = v.int_value;
      // The text stays unset for a null str_value, which keeps "no text" apart from an empty text.
      if (v.str_value != nullptr) value.text = v.str_value;
      vars.emplace_back(v.name, std::move(value));
    }
  }
  // The model is frozen after a failed snapshot and takes no changes until the run ends.
  if (e->frozen) return IXO_RC_NO_SNAPSHOT;
  wexae::Model& m = *e->model;
  if (m.selection.empty()) return IXO_RC_BAD_STATE;
  for (IxoResource* r : m.selection) {
    auto q = std::make_unique<IxoRequest>();
    q->resource = r;
    q->type = type;
    q->source = source;
    q->comment = comment != nullptr ? comment : "";
    q->value = value;
    q->priority = priority;
    q->third = third;
    q->fourth = fourth;
    q->fifth = fifth;
    // A replacing request takes a new number too, not the old one's. IXOVoteIsWinning breaks ties
    // by the lower number.
    q->placed = m.nextPlaced();
    q->variables = vars;
    auto it = findRequest(r, type, source);
    if (it != r->requests.end()) {
      *it = std::move(q);  // the new one takes the old one's place
    } else {
      r->requests.push_back(std::move(q));
    }
    m.markChanged(r);
  }
  return IXO_RC_OK;
}

int IXOinsRemoveRequest(Ixo_WEXAE* e, const char* type, const char* source) {
  if (e == nullptr || type == nullptr || source == nullptr) return IXO_RC_BAD_ARGUMENT;
  if (e->frozen) return IXO_RC_NO_SNAPSHOT;
  wexae::Model& m = *e->model;
  if (m.selection.empty()) return IXO_RC_BAD_STATE;
  // One selected resource without the request is enough for IXO_RC_NOTHING; the request is still
  // removed from the others.
  int rc = IXO_RC_OK;
  for (IxoResource* r : m.selection) {
    auto it = findRequest(r, type, source);
    if (it == r->requests.end()) {
      rc = IXO_RC_NOTHING;
      continue;
    }
    r->requests.erase(it);
    m.markChanged(r);
  }
  return rc;
}

int IXOforEachRequest(IxoResource* r, Ixo_RequestCallback cb, void* ctx) {
  if (r == nullptr || cb == nullptr) return IXO_RC_BAD_ARGUMENT;
  // The pointers are copied first, so a callback that adds a request does not upset the walk, and
  // the new one is not visited. The resource still owns the requests: one still ahead must live
  // until it is reached.
  std::vector<IxoRequest*> walk;
  for (const auto& q : r->requests) walk.push_back(q.get());
  for (IxoRequest* q : walk) {
    if (cb(q, ctx) == 0) break;
  }
  return IXO_RC_OK;
}

const char* IXORequestGetType(IxoRequest* q) { return q != nullptr ? q->type.c_str() : nullptr; }
const char* IXORequestGetSource(IxoRequest* q) { return q != nullptr ? q->source.c_str() : nullptr; }
const char* IXORequestGetComment(IxoRequest* q) { return q != nullptr ? q->comment.c_str() : nullptr; }
// A negative value wraps on the cast: -1 reads as the largest unsigned.
unsigned IXORequestGetOrderId(IxoRequest* q) { return q != nullptr ? static_cast<unsigned>(q->value) : 0; }
unsigned IXORequestGetPriority(IxoRequest* q) {
  return q != nullptr ? static_cast<unsigned>(q->priority) : 0;
}

int IXORequestIsLocked(IxoRequest* q) {
  if (q == nullptr || q->type != wexae::kLockRequestType) return 0;
  // The lock state lives in a variable of the resource, not in the request. The mask drops the top
  // bit, so 1 and 0x80000001 both count as locked, while 3 does not.
  return (IXOResourceGetVarInt(q->resource, wexae::kLockStatusVar) & 0x7FFFFFFF) == 1 ? 1 : 0;
}

int IXOforEachVote(IxoResource* r, Ixo_VoteCallback cb, void* ctx) {
  if (r == nullptr || cb == nullptr) return IXO_RC_BAD_ARGUMENT;
  // The votes are local to this call, so a callback must not keep the pointer it is given.
  std::vector<IxoVote> votes = votesOn(r);
  for (IxoVote& v : votes) {
    if (cb(&v, ctx) == 0) break;
  }
  return IXO_RC_OK;
}

const char* IXOVoteGetType(IxoVote* v) { return v != nullptr ? v->request->type.c_str() : nullptr; }
const char* IXOVoteGetSource(IxoVote* v) { return v != nullptr ? v->request->source.c_str() : nullptr; }
unsigned IXOVoteGetOrderId(IxoVote* v) { return v != nullptr ? static_cast<unsigned>(v->request->value) : 0; }
unsigned IXOVoteGetPriority(IxoVote* v) {
  return v != nullptr ? static_cast<unsigned>(v->request->priority) : 0;
}
const char* IXOVoteGetOwnerResource(IxoVote* v) {
  return v != nullptr ? v->request->resource->name.c_str() : nullptr;
}

// Finds the best request of the vote's type on r and compares it by identity, so a vote whose
// request sits on another resource gets 0. Highest priority wins, then lowest placed: of (10,
// placed 5), (20, placed 9) and (20, placed 7), the last wins.
int IXOVoteIsWinning(IxoVote* v, IxoResource* r) {
  if (v == nullptr || r == nullptr) return 0;
  const IxoRequest* best = nullptr;
  for (const IxoVote& other : votesOn(r)) {
    const IxoRequest* q = other.request;
    if (q->type != v->request->type) continue;
    // Priorities compare as unsigned, so -1 beats 100.
    const auto p = static_cast<unsigned>(q->priority);
    if (best == nullptr || p > static_cast<unsigned>(best->priority) ||
        (p == static_cast<unsigned>(best->priority) && q->placed < best->placed)) {
      best = q;
    }
  }
  return best == v->request ? 1 : 0;
}

// The optional listings of a diagnosis report (requests, votes, variables,
// history, binder results) and the analysis of why a fixed resource does
// not start. All run under the engine lock the diagnosis entry holds; the
// engine's callbacks run on the same thread and only read what they get.
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "morvane/wexa/WexaBridge.h"
#include "morvane/wexa/WexaDiagnosis.h"

namespace {

bool relStartsWith(const char* text, const char* prefix) {
  return text != nullptr && std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

void orEmpty(IString& out, const char* text) {
  if (text != nullptr) out.append(text);
}

// The note needs type and id together, since id 4 reads as Offline under desiredStatus but as Move
// under desiredMove. Other pairs, or a null type, print the bare id.
void actionLine(IString& out, const char* type, unsigned id) {
  const char* note = "";
  if (type != nullptr && std::strcmp(type, "desiredStatus") == 0 && id == 4) note = "   (Offline)";
  if (type != nullptr && std::strcmp(type, "desiredStatus") == 0 && id == 8) note = "   (Online)";
  if (type != nullptr && std::strcmp(type, "desiredMove") == 0 && id == 4) note = "   (Move)";
  out.appendf("\n   Action: %8uX%s", id, note);
}

// The context is cast straight back from void*, so a caller must pass an IString*, not a pointer
// to another type.
int appendDiagReq(IxoRequest* req, void* context) {
  auto& out = *static_cast<IString*>(context);
  out.append("     Type: ");
  orEmpty(out, IXORequestGetType(req));
  out.append("\n   Source: ");
  orEmpty(out, IXORequestGetSource(req));
  actionLine(out, IXORequestGetType(req), IXORequestGetOrderId(req));
  out.appendf("\n Priority: %8uX\n", IXORequestGetPriority(req));
  if (IXORequestIsLocked(req) != 0) out.append("     REQUEST IS LOCKED\n");
  return 1;
}

struct VoteContext {
  IString* out;
  IxoResource* res;
};

int appendDiagVote(IxoVote* vote, void* context) {
  auto* c = static_cast<VoteContext*>(context);
  IString& out = *c->out;
  out.append("     Type: ");
  orEmpty(out, IXOVoteGetType(vote));
  actionLine(out, IXOVoteGetType(vote), IXOVoteGetOrderId(vote));
  out.appendf("\n Priority: %8uX", IXOVoteGetPriority(vote));
  out.appendf("\n IsWinning: %s", IXOVoteIsWinning(vote, c->res) != 0 ? "Yes" : "No");
  out.append("\n   Source: ");
  orEmpty(out, IXOVoteGetSource(vote));
  out.append("\n Resource: ");
  orEmpty(out, IXOVoteGetOwnerResource(vote));
  out.append("\n");
  return 1;
}

int appendDiagVar(const char* name, Ixo_Int value, const char* text, void* context) {
  auto& out = *static_cast<IString*>(context);
  out.appendf(" %8uX  %s", static_cast<unsigned>(value), name != nullptr ? name : "");
  if (text != nullptr) out.appendf(" (%s)", text);
  out.append("\n");
  return 1;
}

// Remembers the stamp of the last heading written, so that messages of one event share it.
struct HistoryContext {
  IString* out;
  unsigned number = 0, seconds = 0, micros = 0;
};

// A heading is written only when number, seconds or microseconds differ from the last message's:
// three messages with the same stamp give one heading and three lines.
int appendDiagResHistoryMsg(unsigned number, unsigned seconds, unsigned micros, unsigned /*value*/,
                            unsigned /*index*/, const char* header, const char* message, void* context) {
  auto* c = static_cast<HistoryContext*>(context);
  IString& out = *c->out;
  if (number != c->number || seconds != c->seconds || micros != c->micros) {
    const std::time_t t = seconds;
    std::tm tm{};
    // UTC, converted into a local buffer. Months count from 0 and years from 1900, hence the + 1
    // and the % 100: tm_year 125 prints as 25.
    gmtime_r(&t, &tm);
    out.appendf("/n[%08uX]  %02u/%02u/%02u %02u:%02u:%02u.%06u", number, static_cast<unsigned>(tm.tm_mon + 1),
                static_cast<unsigned>(tm.tm_mday), static_cast<unsigned>(tm.tm_year % 100),
                static_cast<unsigned>(tm.tm_hour), static_cast<unsigned>(tm.tm_min),
                static_cast<unsigned>(tm.tm_sec), micros);
    orEmpty(out, header);
    out.append("\n");
    c->number = number;
    c->seconds = seconds;
    c->micros = micros;
  }
  orEmpty(out, message);
  out.append("\n");
  return 1;
}

// Exact values, not a bit test: 192 is 64 and 128 together, while 65 is no cluster.
bool isCluster(Ixo_Int nature) { return nature == 64 || nature == 128 || nature == 192; }

// The walker of the start-block analysis: op 3 collects members along
// "HasMember" relationships, op 4 supporters along start dependencies whose
// "%fc:startDependency/<rel>" (or else "%bc:...") is 1, each partner once.
struct WalkContext {
  Ixo_WEXAE* engine;
  int op;
  std::vector<IxoResource*>* list;
};

bool inList(const std::vector<IxoResource*>& list, IxoResource* r) {
  for (IxoResource* x : list)
    if (x == r) return true;
  return false;
}

// Op 3 returns before the start-dependency test and keeps duplicates; op 4 reads the variable on
// the partner, not on the resource being walked.
int handleRelationships(const char* relName, const char* partner, void* context) {
  auto* c = static_cast<WalkContext*>(context);
  IxoResource* p = IXOfindResource(c->engine, partner);
  if (p == nullptr) return 1;
  if (c->op == 3) {
    if (relStartsWith(relName, "HasMember")) c->list->push_back(p);
    return 1;
  }
  if (!relStartsWith(relName, "StartsAfter") && !relStartsWith(relName, "DependsOn") &&
      !relStartsWith(relName, "HasMember"))
    return 1;
  const std::string fc = std::string("%fc:startDependency/") + relName;
  const std::string bc = std::string("%bc:startDependency/") + relName;
  Ixo_Int dep = 0;
  // The %fc value wins as soon as it has a text or is not 0, and %bc is read only when it has
  // neither. With %fc at 2 and %bc at 1 the result is 2, so the partner is not added.
  if (IXOResourceGetVarStr(p, fc.c_str()) != nullptr || IXOResourceGetVarInt(p, fc.c_str()) != 0)
    dep = IXOResourceGetVarInt(p, fc.c_str());
  else
    dep = IXOResourceGetVarInt(p, bc.c_str());
  if (dep == 1 && !inList(*c->list, p)) c->list->push_back(p);
  return 1;
}

}  // namespace

void WexaDiagnosis::getDiagReqs(IxoResource* res, IString& out) {
  out.append("Requests:\n\n");
  IXOforEachRequest(res, appendDiagReq, &out);
  out.append("\nEnd of Requests.\n");
}

void WexaDiagnosis::getDiagVotes(IxoResource* res, IString& out) {
  out.append("Votes:\n\n");
  VoteContext c{&out, res};
  IXOforEachVote(res, appendDiagVote, &c);
  out.append("\nEnd of Votes.\n");
}

void WexaDiagnosis::getDiagVars(IxoResource* res, IString& out) {
  out.append("Variables:\n\n");
  IXOResourceForEachVariable(res, appendDiagVar, &out);
  out.append("\nEnd of Variables.\n");
}

void WexaDiagnosis::getDiagHist(IxoResource* res, IString& out) {
  out.append("History:\n\n");
  HistoryContext c{&out};
  IXOResourceForEachHistoryMsg(res, appendDiagResHistoryMsg, &c);
  out.append("\nEnd of History.\n");
  if (!isCluster(IXOResourceGetVarInt(res, "resource/nature"))) return;
  out.append("\nCluster History:\n\n");
  IXOforEachGlobalHistoryMsg(bridge_.engine(), appendDiagResHistoryMsg, &c);
  out.append("\nEnd of Cluster History.\n");
}

// Results and log belong to the engine as a whole, which is why the resource is not used.
void WexaDiagnosis::getDiagBinder(IxoResource* /*res*/, IString& out) {
  out.append("Last Binder results:\n\n");
  // Into the text that is being built, so that the dump also reaches a
  // report that goes to a file.
  dump_bp(IXOgetLastBinderResults(bridge_.engine()), out, "Last Binder Results");
  out.append("\nEnd of Binder Results.\n");
  out.append("Last Binder log:\n\n");
  orEmpty(out, IXOgetLastBinderLog(bridge_.engine()));
  out.append("\nEnd of Binder Log.\n");
}

// Tests the resource's own states first and stops at the first that explains the block; only when
// none does are its container and its start dependencies followed.
void WexaDiagnosis::getDiagBlockStart(IxoResource* res, IString& out) {
  Ixo_WEXAE* engine = bridge_.engine();
  const auto var = [](IxoResource* r, const char* name) {
    return static_cast<std::uint32_t>(IXOResourceGetVarInt(r, name));
  };
  out.append("Resource cannot start because of the following reasons:\n\n");
  // An immediately called lambda: each return ends just the analysis, and the binder results and
  // closing line below are still written.
  [&] {
    const std::uint32_t observed = var(res, "status/observed");
    const std::uint32_t automation = var(res, "status/automation");
    // Bits 0, 3 and 14, which the observed-state names list as Unknown, Failed_Offline and
    // Ineligible.
    if ((observed & 0x4009u) != 0) {
      out.append("Resource is failed offline, unknown or ineligible\n");
      return;
    }
    // Bits 8 to 13, the states from Pending_Online to Was_Online.
    if ((observed & 0x3f00u) != 0) {
      out.append("Resource is already online or still active\n");
      return;
    }
    // Offline is bit 2; automation bits 3 to 6 run from Ordered to Problem, so an offline resource
    // that is Idle goes on to the next test.
    if ((observed & 0x4u) != 0 && (automation & 0x78u) != 0) {
      out.append(
          "Resource is offline, but its automationState indicates an ongoing or failed automation order\n");
      return;
    }
    const std::uint32_t binding = var(res, "status/binding");
    const std::uint32_t desired = var(res, "status/desired");
    // Bits 5 and 6 are Sacrificial and Waiting.
    if ((binding & 0x60u) != 0) {
      out.append("Resource is waiting for some resources to be stopped first\n");
      return;
    }
    // A bound resource is judged by its own desired state; one that is not bound first has to find
    // the aggregate it belongs to, and that aggregate's state decides.
    bool followDeps = false, followConsts = false;
    if ((binding & 0x2u) != 0) {
      out.append("Resource is bound and ");
      if ((desired & 0x1u) != 0) {
        out.append("desired to be online, so look at the start dependencies\n");
        followDeps = true;
      } else {
        out.append("desired to stay offline\n");
      }
    } else {
      followConsts = true;
    }
    // Bit 0 marks the natures 1, 1025 and 2049 that getDiagStatus reports as fixed; others stop
    // here.
    if ((var(res, "resource/nature") & 0x1u) == 0) return;
    std::vector<IxoResource*> list;
    if (followConsts) {
      bridge_.log("getDiagBlockStart: followConsts");
      WalkContext c{engine, 3, &list};
      IXOResourceForEachRelationshipPartner(res, IXO_BACKWARD, handleRelationships, &c);
      if (list.empty()) {
        out.append(
            "Resource is not a constituent of an aggregate nor a group member and hence not startable\n");
        return;
      }
      // Only the first container is examined. The list is emptied so that the forward walk below
      // can use its emptiness as the sign that no constituent was found.
      IxoResource* container = list.front();
      list.clear();
      // Natures 2 and 4 are the floating and concurrent aggregates; a group (8) or an equivalency
      // (16) ends the analysis.
      if ((var(container, "resource/nature") & 0x6u) == 0) {
        out.append("Fixed resource is group or equivalency member - no further investigation\n");
        return;
      }
      if ((var(container, "status/desired") & 0x1u) != 0) {
        out.append("aggregate desired to be online, so look at the start dependencies\n");
        followDeps = true;
      }
      if ((var(container, "status/observed") & 0x3f00u) != 0) {
        out.append("aggregate is active, but the selected constituent is not\n");
        return;
      }
      IXOResourceForEachRelationshipPartner(container, IXO_FORWARD, handleRelationships, &c);
      if (list.empty()) {
        out.append("Surprise, surprise - no constituent, not even the resource we started with\n");
        return;
      }
    }
    if (!followDeps) return;
    bridge_.log("getDiagBlockStart: followDeps");
    // The resource itself is entry 0, the starting point of both walks; the report loop starts at
    // 1 to leave it out.
    std::vector<IxoResource*> supporters{res};
    WalkContext c{engine, 4, &supporters};
    // The list grows while it is walked: index, never iterators.
    for (std::size_t i = 0; i < supporters.size(); ++i) {
      bridge_.log("getDiagBlockStart: followDeps collect containers for", IxoResourceGetName(supporters[i]));
      // Containers come first, because a start dependency may hang on the container rather than on
      // the resource. If R is in G and G depends on S, the list grows from R to R, G and then to
      // R, G, S, given that each dependency variable is 1. handleRelationships adds no partner
      // twice, so a cycle ends too.
      IXOResourceForEachRelationshipPartner(supporters[i], IXO_BACKWARD, handleRelationships, &c);
    }
    for (std::size_t i = 0; i < supporters.size(); ++i) {
      bridge_.log("getDiagBlockStart: followDeps collect supporters for", IxoResourceGetName(supporters[i]));
      IXOResourceForEachRelationshipPartner(supporters[i], IXO_FORWARD, handleRelationships, &c);
    }
    for (std::size_t i = 1; i < supporters.size(); ++i) {
      IxoResource* s = supporters[i];
      // The same three bits as in the first test above; a supporter in another state is not named
      // as blocking.
      if ((var(s, "status/observed") & 0x4009u) == 0) continue;
      out.append((var(s, "policy/selection") & 0x10u) != 0 ? "Supporting uncontrollable resource "
                                                           : "Supporting resource ");
      out.append(IxoResourceGetName(s));
      out.append(
          " is failed, ineligible or unknown and blocking startup - run zaldiag against this resource\n");
    }
  }();
  dump_bp(IXOgetLastBinderResults(engine), out, "Last Binder Results");
  out.append("\nEnd of Reason List.\n");
}

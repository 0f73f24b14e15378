// Operator requests into the engine's requests.
#include "morvane/wexa/WexaRequests.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "IString.h"
#include "morvane/objects/Node.h"
#include "morvane/objects/ObjectCore.h"
#include "morvane/objects/ResBase.h"
#include "morvane/wexa/EngineNames.h"
#include "morvane/wexa/WexaBridge.h"
#include "morvane/wexa/WexaLocks.h"
#include "morvane/wexa/WexaSimulation.h"

namespace request_detail {

// Goes with each request addRequest places, offline, move and exclude included, so this text does
// not tell the actions apart; the value argument does.
constexpr char kRequestComment[] = "Request Online";
constexpr Ixo_Int kRequestThird = 0x40000100;

// Maps a source name to the bit it adds to the priority word. enginePriorityWord matches the
// spelling without regard to case and hands back this one, which withdrawUnstoredRequests then
// compares exactly.
struct SourceRow {
  const char* spelling;
  std::uint32_t bit;
};
constexpr SourceRow kSources[] = {{"ExtSched", 0x2000}, {"Automation", 0x4000}, {"Operator", 0x8000}};

// Gives the start of the variable names for an action. A lock falls to the empty prefix, so its
// operator, comment and token variables carry those bare names.
const char* prefixOf(std::uint32_t action) {
  switch (action) {
    case REQ_ONLINE:
    case REQ_OFFLINE:
    case REQ_ONLINE_OVERRIDE:
    case REQ_OFFLINE_OVERRIDE:
      return "request/desiredStatus/";
    case REQ_MOVE:
      return "request/desiredMove/";
    case REQ_EXCLUDE:
      return "request/excluded/";
    default:
      return "";
  }
}

std::string nameOf(ResBase* obj) {
  IString n;
  // The name is built with the current simulation state, so take it when it is needed and do not
  // keep it across the start or end of a run.
  engineName(obj, n, nullptr, false, WexaSimulation::simulating(), false);
  return n.c_str();
}

std::string tokenWords(const request_token& t) {
  // The token as four 32-bit words: the node id's two halves in memory
  // order, then seconds and microseconds.
  std::uint32_t w[4];
  // The copy below takes exactly the size of w, so a token of another size has to fail here at
  // compile time instead of being cut short or read past its end.
  static_assert(sizeof w == sizeof t);
  std::memcpy(w, &t, sizeof w);
  // Four words of up to eight hex digits, three spaces and the terminator take 36 bytes at most.
  char text[48];
  std::snprintf(text, sizeof text, "%x %x %x %x", w[0], w[1], w[2], w[3]);
  return text;
}

// The variables of one request; the names and texts live as long as this.
class RequestVariables {
 public:
  void add(std::string name, std::string text) { rows_.push_back({std::move(name), std::move(text)}); }
  // The returned rows point into the strings held by rows_. Add everything first: a later add can
  // move the strings when the vector grows and leave these pointers dangling.
  std::vector<Ixo_Variable_Structure> table() const {
    std::vector<Ixo_Variable_Structure> out;
    for (const Row& r : rows_) out.push_back({r.name.c_str(), 1, r.text.c_str()});
    return out;
  }

 private:
  struct Row {
    std::string name, text;
  };
  std::vector<Row> rows_;
};

// Narrows the engine's selection to one resource, because the add and remove calls name no target
// and work on what is selected. Clearing may give 0 or 4; another code, or a failed add, sets the
// code with the caller's place text and gives false, and the caller must then not touch requests.
bool reselect(WexaBridge& b, const std::string& name, const char* clearPlace, const char* addPlace,
              const char* clearLog) {
  const int rc = IXOinsClearResourceSelection(b.engine());
  if (rc != 0 && rc != 4) {
    b.setRc(RC_OH_NO, clearPlace);
    b.log(clearLog, name.c_str());
    b.log("Clear_Resource_Selection failed");
    return false;
  }
  const char* one[1] = {name.c_str()};
  Ixo_String_Array_Structure sel{1, one};
  if (IXOinsAddByName(b.engine(), &sel) != 0) {
    b.setRc(RC_NOGO, addPlace);
    b.log("ModifyAttrRequests, Processing", name.c_str());
    b.log("Add_By_Name failed");
    return false;
  }
  return true;
}

// Where the group's chosen members run now.
void nodesOfChosenMembers(WexaBridge& b, NodeCollection& nodes) {
  const char* const hasMember[] = {"HasMember", nullptr};
  const char* const runsOn[] = {"RunsOn", nullptr};
  const Ixo_Int one = 1, nodeNature = 32;
  // The selection must hold the group on entry. From there it goes to the members, keeps those
  // with flag/chosen 1, goes on to what they run on and keeps resources of nature 32. It ends up
  // holding nodes, so the caller has to reselect the group before placing a request.
  IXOinsAddByRelationship(b.engine(), 1, 0, hasMember);
  IXOinsFilterByVariableValues(b.engine(), "flag/chosen", 1, &one);
  IXOinsAddByRelationship(b.engine(), 1, 0, runsOn);
  IXOinsFilterByVariableValues(b.engine(), "resource/nature", 1, &nodeNature);
  IXOforEachSelectedResource(b.engine(), &appendStrNodes, &nodes);
}

// Works on the current selection, so reselect must have succeeded first. The engine's array
// borrows vars, which has to outlive the call. A non-zero result is logged and recorded, and the
// caller's loop goes on.
void addRequest(WexaBridge& b, const char* type, const std::string& source, Ixo_Int value, std::uint32_t word,
                const std::vector<Ixo_Variable_Structure>& vars, const char* place, const char* logText) {
  const Ixo_Variable_Array_Structure array{static_cast<Ixo_Int>(vars.size()), vars.data()};
  const int rc = IXOinsAddRequest(b.engine(), type, source.c_str(), kRequestComment, value,
                                  static_cast<Ixo_Int>(word), kRequestThird, 0, 0, &array);
  if (rc != 0) {
    b.setRc(RC_OH_NO, place);
    b.log(logText);
    b.log("Add_Request failed", static_cast<long>(rc));
  }
}

}  // namespace request_detail

using namespace request_detail;

// Priorities 0, 1 and 2 give 0x1720000, 0x2720000 and 0x3720000; anything higher stays at
// 0x720000. A source from the table adds its bit, so priority 1 from "operator" gives 0x2728000
// and the source "Operator". Other sources add nothing and come back as UNKNOWN.
EnginePriority enginePriorityWord(std::uint32_t priority, const std::string& source) {
  EnginePriority p{0x720000u, "UNKNOWN"};
  if (priority <= 2) p.word = 0x1720000u + priority * 0x1000000u;
  for (const SourceRow& row : kSources) {
    if (strcasecmp(source.c_str(), row.spelling) == 0) {
      p.word += row.bit;
      p.source = row.spelling;
      break;
    }
  }
  return p;
}

const char* requestTypeOf(std::uint32_t action) {
  switch (action) {
    case REQ_MOVE:
      return "desiredMove";
    case REQ_EXCLUDE:
      return "excluded";
    case REQ_LOCK:
      return "lock";
    default:
      return "desiredStatus";
  }
}

// Has no lock case, because modifyAttrRequests hands lock removals to unlockResource before it
// gets here; REQ_LOCK would come out as desiredStatus.
const char* removedTypeOf(std::uint32_t action) {
  return action == REQ_MOVE ? "desiredMove" : action == REQ_EXCLUDE ? "excluded" : "desiredStatus";
}

int appendStrNodes(IxoResource* resource, void* context) {
  auto* c = static_cast<NodeCollection*>(context);
  // The separator goes before a name, not after it, so nodes a and b give "a b" without a trailing
  // space.
  if (!c->text.empty()) c->text += ' ';
  const char* n = IxoResourceGetName(resource);
  c->text += n != nullptr ? n : "";
  c->resources.push_back(resource);
  return 1;
}

// Feeds requests to the engine from the front of the list and takes each off once it is dealt
// with, failed ones included. With callerList it consumes the caller's own list; without it, the
// requests kept on the resource. A failure sets the code but does not hold up the requests behind
// it, except for a move on something that is not a group, which ends the call.
void modifyAttrRequests(WexaBridge& b, ResBase* res, RequestList* callerList) {
  b.log("ModifyAttrRequests: start", res != nullptr ? res->getNameConst() : "");
  if (res == nullptr) return;
  const std::string name = nameOf(res);
  RequestList own;
  const bool withList = callerList != nullptr;
  if (!withList) own = res->takeNewRequests();
  RequestList& list = withList ? *callerList : own;
  if (IXOfindResource(b.engine(), name.c_str()) == nullptr) {
    b.log("ModifyAttrRequests, Processing", name.c_str());
    if (withList) {
      b.log("Prepared requests for resource not yet created");
      // The engine has nothing to attach these requests to yet, so they are parked on the object,
      // from where a call without a list takes its work.
      res->keepNewRequests(std::move(list));
      // A moved-from list is left in an unspecified state; clearing it gives the caller a list
      // that is surely empty.
      list.clear();
    } else if (!list.empty()) {
      b.setRc(RC_OH_NO, "7208");
      b.log("Failovered requests without its resource - die !");
    }
    return;
  }
  const bool isGroup = whatIs(res) == RESGROUP;
  while (!list.empty()) {
    // Refers into the list and dies with pop_front, so each path pops last and reads nothing from
    // r afterwards.
    request& r = list.front();
    const bool removal = (r.flag & kReqFlagWithdrawn) != 0;
    const std::string prefix = prefixOf(r.action);
    RequestVariables vars;
    if (r.action == REQ_ONLINE_OVERRIDE || r.action == REQ_OFFLINE_OVERRIDE)
      vars.add(prefix + "override", "");
    if (r.userID && !r.userID->empty()) vars.add(prefix + "operator", *r.userID);
    if (r.comments && !r.comments->empty()) vars.add(prefix + "comment", *r.comments);
    if (r.token.nodeID != 0) vars.add(prefix + "token", tokenWords(r.token));

    // The request's nodes: their engine names and resources.
    NodeCollection nodes;
    // A copy, because r.nodes is cleared below. Node ids are looked up when no node pointers came
    // with the request, and ids that match no node drop out.
    std::vector<Node*> nodeObjs = r.nodes;
    const bool hadNodes = !r.nodes.empty() || (r.nodeIDs && !r.nodeIDs->empty());
    if (nodeObjs.empty() && r.nodeIDs) {
      ObjectCore* core = objectCore();
      for (std::uint64_t id : *r.nodeIDs) {
        Node* n = core != nullptr ? core->findNodeByID(&id) : nullptr;
        if (n != nullptr) nodeObjs.push_back(n);
      }
    }
    r.nodes.clear();
    for (Node* n : nodeObjs) {
      const std::string nn = nameOf(n);
      if (!nodes.text.empty()) nodes.text += ' ';
      nodes.text += nn;
      // May be null when the engine has no such resource. The name stays in the text all the same,
      // and the move case skips the null.
      nodes.resources.push_back(IXOfindResource(b.engine(), nn.c_str()));
    }
    // Replaces the text even when no id could be resolved, which leaves it empty. A request that
    // came without nodes keeps the text it brought.
    if (hadNodes) r.Nodes = nodes.text;

    if (!reselect(b, name, "7373", "7388", "modifyAttrRequests, Processing")) {
      list.pop_front();
      continue;
    }
    EnginePriority p = enginePriorityWord(r.priority, r.source.value_or(""));
    r.priority = p.word;

    if (r.action == REQ_LOCK) {
      // The lock's own code reset must not hide what this list met so far.
      const WEXA_RC before = b.rc();
      if (removal) {
        unlockResource(b, res, true, p.source.c_str());
      } else {
        vars.add("request/lock/force", "Force");
        // A comment that starts with this prefix swaps the whole computed word, source bit
        // included, for the fixed priority; the source text passed to lockResource stays.
        if (r.comments && r.comments->rfind(kFailureLockPrefix, 0) == 0) p.word = kFailureLockPriority;
        std::vector<Ixo_Variable_Structure> table = vars.table();
        lockResource(b, res, true, p.word, p.source.c_str(), static_cast<Ixo_Int>(table.size()),
                     table.data());
      }
      // An earlier failure wins over the lock's result. With none before, the code left by the
      // lock stands.
      if (before != RC_OK) b.setRc(before, "7450");
      list.pop_front();
      continue;
    }
    // A move that names no nodes is taken as a move away from where the group's chosen members run
    // now. The lookup replaces the selection, hence the second reselect.
    if (r.action == REQ_MOVE && !removal && nodes.text.empty() && withList) {
      nodesOfChosenMembers(b, nodes);
      if (!reselect(b, name, "7518", "7527", "modifyAttrRequests, Processing")) {
        list.pop_front();
        continue;
      }
      r.Nodes = nodes.text;
    }
    if (r.action == REQ_MOVE && r.Nodes && !r.Nodes->empty()) {
      b.log("modifyAttrRequests, Move away from ", r.Nodes->c_str());
      b.auditlog("modifyAttrRequests, Move away from ", r.Nodes->c_str());
    }
    if (r.action == REQ_EXCLUDE) {
      if (r.Nodes) b.log("modifyAttrRequests, Exclude from ", r.Nodes->c_str());
      // The names travel as one space-separated string, and the variable is sent even when there
      // are none.
      vars.add(prefix + "nodelist", r.Nodes.value_or(""));
    }
    if (!removal) {
      const std::vector<Ixo_Variable_Structure> table = vars.table();
      switch (r.action) {
        case REQ_ONLINE:
        // The override forms place the same request as the plain ones; the override variable added
        // above is what sets them apart.
        case REQ_ONLINE_OVERRIDE:
          addRequest(b, "desiredStatus", p.source, 8, p.word, table, "7618",
                     "ModifyAttrRequests, Processing Nominal State Online request");
          break;
        case REQ_OFFLINE:
        case REQ_OFFLINE_OVERRIDE:
          addRequest(b, "desiredStatus", p.source, 4, p.word, table, "7642",
                     "ModifyAttrRequests, Processing Nominal State Offline request");
          break;
        case REQ_MOVE:
          if (!isGroup) {
            b.setRc(RC_NOGO, "7656", "ModifyAttrRequests: move called for non RG resource", name.c_str());
            b.log("ModifyAttrRequests: Move called for non RG resource", res->getNameConst());
            return;  // the rest of the list stays
          }
          for (IxoResource* n : nodes.resources)
            if (n != nullptr) IXOResourceSetVar(n, "node/move/excluded", 1, "Node excluded for move");
          addRequest(b, "desiredMove", p.source, 2, p.word, table, "7680",
                     "ModifyAttrRequests, Processing Move request");
          break;
        case REQ_EXCLUDE:
          addRequest(b, "excluded", p.source, 1, p.word, table, "7703",
                     "ModifyAttrRequests, Processing Exclude request");
          break;
        default:
          b.setRc(RC_NOGO, "7716");
          b.log("ModifyAttrRequests, Processing", name.c_str());
          b.log("Invalid Request action", static_cast<long>(r.action));
          break;
      }
    } else {
      // A placed request is found again by type and source alone, so priority and variables play
      // no part in a removal.
      const int rc = IXOinsRemoveRequest(b.engine(), removedTypeOf(r.action), p.source.c_str());
      if (rc != 0) {
        b.log("ModifyAttrRequests, Processing Desired State Request", name.c_str());
        b.log("Remove_Request failed", static_cast<long>(rc));
        b.setRc(RC_NOGO, "7582");
      }
    }
    list.pop_front();
  }
  // One evaluation for the whole list, not one per request. Requests taken from the resource, and
  // those placed during a simulation, get none here.
  if (withList && !WexaSimulation::simulating()) IXOinsEvaluate(b.engine());
}

// Takes out of the engine what it holds from an operator source without a stored request of the
// same type and source. It adds nothing, and a differing priority does not count as a difference.
void withdrawUnstoredRequests(WexaBridge& b, ResBase* res, const RequestList& stored) {
  if (res == nullptr) return;
  const std::string name = nameOf(res);
  IxoResource* R = IXOfindResource(b.engine(), name.c_str());
  if (R == nullptr) return;
  struct Placed {
    std::string type, source;
  };
  // Types and sources are copied out first, so that removals do not disturb the engine's walk over
  // its requests and the strings outlast the request they came from.
  std::vector<Placed> placed;
  IXOforEachRequest(
      R,
      [](IxoRequest* q, void* c) -> int {
        const char* t = IXORequestGetType(q);
        const char* s = IXORequestGetSource(q);
        static_cast<std::vector<Placed>*>(c)->push_back({t != nullptr ? t : "", s != nullptr ? s : ""});
        return 1;
      },
      &placed);
  auto operatorSource = [](const std::string& s) {
    // enginePriorityWord gives UNKNOWN to names outside the table, so it counts as an operator
    // source too. Requests from other sources are left alone.
    if (s == "UNKNOWN") return true;
    for (const SourceRow& row : kSources)
      if (s == row.spelling) return true;
    return false;
  };
  auto isStored = [&](const Placed& p) {
    // A stored online request from "operator" protects the engine's desiredStatus request from
    // Operator, and a stored offline one does the same, since both have that type.
    for (const request& r : stored)
      if (p.type == requestTypeOf(r.action) &&
          p.source == enginePriorityWord(r.priority, r.source.value_or("")).source)
        return true;
    return false;
  };
  for (const Placed& p : placed) {
    if (!operatorSource(p.source) || isStored(p)) continue;
    if (p.type != "desiredStatus" && p.type != "desiredMove" && p.type != "excluded" && p.type != "lock")
      continue;
    if (!reselect(b, name, "7373", "7388", "withdrawUnstoredRequests, Processing")) return;
    b.log("withdrawUnstoredRequests: a request no longer stored leaves the engine", p.type.c_str());
    const int rc = IXOinsRemoveRequest(b.engine(), p.type.c_str(), p.source.c_str());
    // Results below 5 pass without a record here, while modifyAttrRequests takes anything but 0 as
    // a failure.
    if (rc >= 5) {
      b.log("ModifyAttrRequests, Processing Desired State Request", name.c_str());
      b.log("Remove_Request failed", static_cast<long>(rc));
      b.setRc(RC_NOGO, "7582");
    }
  }
}

// What the daemon observed of an object, written into the variables of the
// object's engine resource: operational state, node state and usability,
// move state, health and resource-based quorum. Each value becomes the
// engine's number (as a rule one bit) and a short text; nothing evaluates
// here, the closing of the sequence does.
//
// A fixed or concurrent resource can have a second engine resource, its
// cleanup form; rows that say "both" write it too when it exists.
#include <cstdio>
#include <string>

#include "morvane/classes/MoveState.h"
#include "morvane/objects/Node.h"
#include "morvane/objects/ObjectCore.h"
#include "morvane/objects/ResBase.h"
#include "morvane/objects/Resource.h"
#include "morvane/wexa/EngineNames.h"
#include "morvane/wexa/WexaBridge.h"

namespace {

// A reported state carries two things: the low seven bits are the operational state and bit 128
// marks manual mode. A value of 130 therefore splits into state 2 with manual mode on.
constexpr unsigned kStateMask = 127;
constexpr unsigned kManualMode = 128;
constexpr int kSyslogManualMode = 28;
constexpr int kSyslogAutomationMode = 29;

// The answer of engineName is not looked at here; callers go by whether the engine finds a
// resource under the name. With cleanup true the name is that of the cleanup form.
std::string nameOf(ResBase* obj, bool cleanup) {
  IString n;
  engineName(obj, n, nullptr, false, false, cleanup);
  return n.c_str();
}

// Tells only that the kind may have a cleanup form. The callers still look it up by name, and the
// lookup can give null.
bool hasCleanupTwin(ResBase* res) {
  const ResKind k = whatIs(res);
  return k == CONCURRENT_RESOURCE || k == FIXED_RESOURCE;
}

// The primary must be checked for null before setBoth, which tests only the twin. Both pointers
// are looked up anew for each report and not kept after it.
struct Pair {
  IxoResource* primary;
  IxoResource* twin;
};

void setBoth(const Pair& p, const char* var, Ixo_Int value, const char* text) {
  IXOResourceSetVar(p.primary, var, value, text);
  if (p.twin != nullptr) IXOResourceSetVar(p.twin, var, value, text);
}

// One row turns a Tarn state into two engine variables: what was reported, and whether that counts
// as okay or as an error. Only the failed offline row has 8 in the operational column; the others
// have 2.
struct StateRow {
  unsigned state;
  Ixo_Int reported;
  const char* reportedText;
  Ixo_Int operational;
  const char* operationalText;
  const char* name;
};

// UNKNOWN is handled apart (it depends on whether the object ever had a
// state).
constexpr StateRow kResourceStates[] = {
    {TARN_OPSTATE_ONLINE, 512, "Online", 2, "Okay", "Online"},
    {TARN_OPSTATE_OFFLINE, 4, "Offline", 2, "Okay", "Offline"},
    {TARN_OPSTATE_FAILED_OFFLINE, 8, "Failed Offline", 8, "Error", "Failed_Offline"},
    {TARN_OPSTATE_STUCK_ONLINE, 2048, "Stuck Online", 2, "Okay", "Stuck_Online"},
    {TARN_OPSTATE_PENDING_ONLINE, 256, "Pending Online", 2, "Okay", "Pending_Online"},
    {TARN_OPSTATE_PENDING_OFFLINE, 4096, "Pending Offline", 2, "Okay", "Pending_Offline"},
    {TARN_OPSTATE_INELIGIBLE, 16384, "Ineligible", 2, "Okay", "Ineligible"},
};

// A constituent's reported state in the engine, strongest first: one online
// constituent makes its aggregate online, and the aggregate is failed or
// ineligible only when no constituent can say more.
struct AggregateRow {
  Ixo_Int reported;
  const char* text;
};
// The position in the array is the rank, since writeAggregateState compares row addresses, so
// moving a row changes which state wins. Each reported value of kResourceStates needs a row here,
// or a constituent in that state would not count. The uninitialized value 32768 has none and so
// adds nothing to the summary.
constexpr AggregateRow kAggregateRanks[] = {
    {512, "Online"}, {2048, "Stuck Online"}, {256, "Pending Online"}, {4096, "Pending Offline"},
    {4, "Offline"},  {8, "Failed Offline"},  {16384, "Ineligible"},
};

bool isTrueAggregate(ResBase* res) { return (res->getRsrcPolicy() & SELPOL_TRUE_AGGREGATE) != 0; }

}  // namespace

// ---- the bodies ------------------------------------------------------------

void WexaBridge::writeState(ResBase* res, unsigned state) {
  const std::string name = nameOf(res, false);
  Pair p{IXOfindResource(my_wexae, name.c_str()), nullptr};
  // The primary form must exist: without it nothing is written, not even to a cleanup form, and
  // the caller gets RC_NOGO.
  if (p.primary == nullptr) {
    setRc(RC_NOGO, "10796", "ReportState: resource does not exist", name.c_str());
    log("ReportState: Unable to find WEXA resource for ZENOR resource", name.c_str());
    return;
  }
  if (hasCleanupTwin(res)) p.twin = IXOfindResource(my_wexae, nameOf(res, true).c_str());
  // Cleared before the state is examined, so it is reset even when the value turns out to be
  // unexpected.
  setBoth(p, "flag/failed", 0, "Unknown status");
  // The manual mode bit has to come off before the comparisons below, or a resource online in
  // manual mode would match no row. The unmasked state is tested again at the end for the mode.
  const unsigned s = state & kStateMask;
  log("ReportState: Resource ", name.c_str());
  const std::string change = " reported state change: " + std::to_string(s);
  auditlog("ReportState: Resource ", name.c_str(), change.c_str());
  if (s == TARN_OPSTATE_UNKNOWN) {
    log("ReportState: State is Unknown");
    // An object that never had a state gets a reported value of its own and counts as known. One
    // that had a state keeps its last status/reported, and only reported/unknown is raised, which
    // makes writeAggregateState pass over it.
    if (res->getOpStateIsInitial()) {
      log("ReportState: State is uninitialized");
      setBoth(p, "status/reported", 32768, "Uninitialized status");
      setBoth(p, "reported/unknown", 0, "Known status");
    } else {
      setBoth(p, "reported/unknown", 1, "Unknown status");
    }
    setBoth(p, "status/operational", 1, "Unknown status");
    setBoth(p, "status/automation", 4, "Unknown status");
    log("Resources state is Unknown", name.c_str());
  } else {
    const StateRow* row = nullptr;
    for (const StateRow& r : kResourceStates)
      if (r.state == s) row = &r;
    // Returning here also skips the aggregate's summary and the manual mode step. The message
    // carries the whole value, mode bit included.
    if (row == nullptr) {
      const std::string value = std::to_string(state);
      setRc(RC_SNO, "10996", "ReportState: Unexpected state value", value.c_str());
      return;
    }
    setBoth(p, "status/reported", row->reported, row->reportedText);
    setBoth(p, "reported/unknown", 0, "Known status");
    setBoth(p, "status/operational", row->operational, row->operationalText);
    log((std::string("ReportState: State is ") + row->name).c_str());
    log((std::string("Resources state is ") + row->name).c_str(), name.c_str());
  }
  // The aggregate's own row of its manager is not watched (only a true
  // aggregate's is): what its constituents report is what it reports.
  if (Resource* aggregate = res->getAggregate())
    if (!isTrueAggregate(aggregate)) writeAggregateState(aggregate);
  // Manual mode: told to the engine, and to the system log, only when it
  // changes.
  const Ixo_Int automation = IXOResourceGetVarInt(p.primary, "flag/automation");
  // The flag is read from the primary form alone, and the twin is written along with it. With bit
  // 128 set and the flag at 0, the flag becomes 1 and one system log entry is made; the same
  // report repeated finds 1 and does nothing.
  if ((state & kManualMode) != 0 && automation == 0) {
    log("ReportState: Resource is in manual mode", static_cast<long>(state));
    host_.systemLog(kSyslogManualMode);
    setBoth(p, "flag/automation", 1, "In manual mode");
  } else if ((state & kManualMode) == 0 && automation == 1) {
    log("ReportState: Resource is not in manual mode", static_cast<long>(state));
    host_.systemLog(kSyslogAutomationMode);
    setBoth(p, "flag/automation", 0, "Not in manual mode");
  }
}

void WexaBridge::writeAggregateState(Resource* aggregate) {
  // The summary is the strongest ranked state among the constituents that count. With Offline (4),
  // Failed Offline (8) and Pending Online (256), the last wins, because its row stands before the
  // other two. It is worked out from engine variables, so a constituent's own values must be
  // written before this is called, as writeState does.
  const std::string name = nameOf(aggregate, false);
  Pair p{IXOfindResource(my_wexae, name.c_str()), nullptr};
  // Not made yet: its making writes the summary.
  if (p.primary == nullptr) return;
  if (hasCleanupTwin(aggregate)) p.twin = IXOfindResource(my_wexae, nameOf(aggregate, true).c_str());
  // The list belongs to this method and is deleted after the loop, so an early return added inside
  // the loop would leak it.
  ResBasePtrList* members = aggregate->getPtr(MBRS, false, false);
  if (members == nullptr) return;
  const AggregateRow* best = nullptr;
  for (ResBase* m : *members) {
    auto* c = m != nullptr && m->getKind(true) == RESOURCE ? dynamic_cast<Resource*>(m) : nullptr;
    if (c == nullptr) continue;
    IxoResource* r = IXOfindResource(my_wexae, nameOf(c, false).c_str());
    // Constituents that the engine does not hold, or whose state is unknown, have no say. Their
    // status/reported may still hold an older value, so the unknown flag must be tested first.
    if (r == nullptr || IXOResourceGetVarInt(r, "reported/unknown") == 1) continue;
    // What a constituent reported from a node that is down is stale.
    Node* n = c->getNode();
    IxoResource* nr = n != nullptr ? IXOfindResource(my_wexae, nameOf(n, false).c_str()) : nullptr;
    // 512 is what writeNodeState writes for NODE_UP. A constituent without a node, or whose node
    // has no engine resource, is passed over as well.
    if (nr == nullptr || IXOResourceGetVarInt(nr, "status/reported") != 512) continue;
    const Ixo_Int v = IXOResourceGetVarInt(r, "status/reported");
    for (const AggregateRow& row : kAggregateRanks) {
      if (row.reported != v) continue;
      // Both pointers point into kAggregateRanks, so the lower address is the stronger state.
      if (best == nullptr || &row < best) best = &row;
      break;
    }
  }
  delete members;
  // When no constituent counts, the aggregate keeps the values it had; it is not turned to
  // unknown.
  if (best == nullptr) return;
  log("ReportState: Aggregate from its constituents", name.c_str());
  // Only the reported state is summarised: the aggregate's status/operational and flag/failed stay
  // as they are.
  setBoth(p, "status/reported", best->reported, best->text);
  setBoth(p, "reported/unknown", 0, "Known status");
}

void WexaBridge::writeNodeState(Node* node, unsigned nodeState) {
  const std::string name = nameOf(node, false);
  IxoResource* r = IXOfindResource(my_wexae, name.c_str());
  if (r == nullptr) {
    setRc(RC_NOGO, "11080", "ReportState: resource does not exist", name.c_str());
    log("ReportState: Unable to find WEXA node for ZENOR resource", name.c_str());
    return;
  }
  IXOResourceSetVar(r, "flag/failed", 0, "Unknown status");
  log("Node", name.c_str());
  switch (nodeState) {
    case NODE_UNKNOWN:
      if (node->getOpStateIsInitial()) {
        IXOResourceSetVar(r, "status/reported", 32768, "Uninitialized status");
        IXOResourceSetVar(r, "reported/unknown", 0, "Known status");
        log("ReportState: State is uninitialized");
      } else {
        // status/reported keeps its last value here, so a node last reported Online still reads
        // 512 in writeAggregateState, and its constituents still count.
        IXOResourceSetVar(r, "reported/unknown", 1, "Unknown status");
        log("Reporting status: Unknown");
      }
      IXOResourceSetVar(r, "status/automation", 4, "Unknown status");
      log("Nodes state is Unknown", name.c_str());
      break;
    case NODE_UP:
      IXOResourceSetVar(r, "status/reported", 512, "Online");
      IXOResourceSetVar(r, "reported/unknown", 0, "Known status");
      log("Reporting status: Online");
      break;
    case NODE_DOWN:
      IXOResourceSetVar(r, "status/reported", 4, "Offline");
      IXOResourceSetVar(r, "reported/unknown", 0, "Known status");
      log("Reporting status: Offline");
      break;
    case NODE_GONE:
      // Gone has its own number, apart from the 4 of Offline. For aggregates both work alike, as
      // neither is 512.
      IXOResourceSetVar(r, "status/reported", 2, "Gone!");
      IXOResourceSetVar(r, "reported/unknown", 0, "Known status");
      log("Reporting status: Gone");
      break;
    default:
      // The node's reported state stays as it was; only flag/failed has been reset by now.
      log("Reporting status: Unexpected");
      setRc(RC_SNO, "11153", "ReportState: Unexpected Tarn state in reportState(Node)");
      break;
  }
}

void WexaBridge::writeNodeUsability(Node* node, unsigned usability) {
  const std::string name = nameOf(node, false);
  IxoResource* r = IXOfindResource(my_wexae, name.c_str());
  if (r == nullptr) {
    setRc(RC_NOGO, "11180", "ReportNodeUsabilityState: resource does not exist", name.c_str());
    log("ReportNodeUsabilityState: Unable to find WEXA node for ZENOR resource", name.c_str());
    return;
  }
  log("Node", name.c_str());
  // The numbers are not passed through: 1 becomes 0, 2 becomes 1 and 0 becomes 2, so that zero
  // means usable in the engine. These are plain values and not bits.
  switch (usability) {
    case 1:
      IXOResourceSetVar(r, "flag/usable", 0, "Usable");
      log("Reporting usability status: Usable");
      break;
    case 2:
      IXOResourceSetVar(r, "flag/usable", 1, "Pending");
      log("Reporting usability status: Pending");
      break;
    case 0:
      IXOResourceSetVar(r, "flag/usable", 2, "Failed");
      log("Reporting usability status: Failed");
      break;
    default:
      setRc(RC_SNO, "11228", "Reporting usability status: Unexpected");
      break;
  }
}

void WexaBridge::writeHealth(ResBase* res, unsigned health) {
  const std::string name = nameOf(res, false);
  Pair p{IXOfindResource(my_wexae, name.c_str()), nullptr};
  if (p.primary == nullptr) {
    setRc(RC_NOGO, "11384", "SetResHealthState: resource does not exist", name.c_str());
    log("SetResHealthState: Unable to find WEXA resource for ZENOR resource", name.c_str());
    return;
  }
  if (hasCleanupTwin(res)) p.twin = IXOfindResource(my_wexae, nameOf(res, true).c_str());
  log("SetResHealthState: Resource", name.c_str());
  struct Row {
    unsigned health;
    Ixo_Int value;
    const char* text;
  };
  // The engine has no value of its own for a major problem.
  static constexpr Row kRows[] = {{0, 4, "Unknown"},  {5, 16, "Normal"},     {10, 32, "Warning"},
                                  {15, 64, "Minor"},  {20, 128, "Critical"}, {25, 128, "Critical"},
                                  {30, 256, "Fatal"}, {31, 2, "System Gone"}};
  // The starting row is the answer for a health without a table entry: 7, for example, gives 1
  // with "Not applicable" and no error. writeQuorum, in contrast, treats an unlisted value as an
  // error.
  Row row{health, 1, "Not applicable"};
  for (const Row& r : kRows)
    if (r.health == health) row = r;
  if (health == 31) auditlog("SetHealthState: Resource caught in shutdown - Name: ", name.c_str());
  setBoth(p, "resource/health", row.value, row.text);
}

void WexaBridge::writeQuorum(ResBase* res, unsigned quorum) {
  const std::string name = nameOf(res, false);
  // Quorum goes to the plain form alone; no cleanup form is looked up.
  IxoResource* r = IXOfindResource(my_wexae, name.c_str());
  if (r == nullptr) {
    setRc(RC_NOGO, "11269", "SetResOpQuorum: resource does not exist", name.c_str());
    log("SetResOpQuorum: Unable to find WEXA resource for ZENOR resource", name.c_str());
    return;
  }
  struct Row {
    unsigned quorum;
    Ixo_Int value;
    const char* text;
  };
  static constexpr Row kRows[] = {{0, 16, "Resource has Quorum"},
                                  {1, 8, "Resource Quorum is Pending"},
                                  {2, 4, "Resource is not in Quorum"},
                                  {65534, 2, "Resource Based Quorum Not Supported"},
                                  {65535, 1, "Resource Based Quorum is Unknown"}};
  // A match writes and returns, so reaching the code after the loop means that the value is not in
  // the table. The engine variable then keeps its former value.
  for (const Row& row : kRows) {
    if (row.quorum != quorum) continue;
    IXOResourceSetVar(r, "resource/quorum", row.value, row.text);
    return;
  }
  const std::string value = std::to_string(quorum);
  setRc(RC_SNO, "11337", "SetResOpQuorum: Unexpected quorum value", value.c_str());
}

void WexaBridge::writeMoveState(ResBase* res, zenor_movestate_t& ms) {
  const std::string name = nameOf(res, false);
  // The reverse of the other reports: the cleanup form leads when it
  // exists.
  IxoResource* plain = IXOfindResource(my_wexae, name.c_str());
  IxoResource* cleanup = hasCleanupTwin(res) ? IXOfindResource(my_wexae, nameOf(res, true).c_str()) : nullptr;
  // When there is no cleanup form, the plain one leads and there is no secondary. The primary is
  // null only when neither exists.
  IxoResource* primary = cleanup != nullptr ? cleanup : plain;
  IxoResource* secondary = cleanup != nullptr ? plain : nullptr;
  if (primary == nullptr) {
    setRc(RC_NOGO, "11509", "ReportMoveState: resource does not exist", name.c_str());
    log("ReportMoveState: Unable to find WEXA resource for ZENOR resource", name.c_str());
    return;
  }
  // Taken from ms as it came in; the unknown state sets ms.hasCleanup only further down, after
  // this value has been written.
  const Ixo_Int hasCleanup = ms.hasCleanup ? 1 : 0;
  IXOResourceSetVar(primary, "status/move/hasCleanup", hasCleanup, "");
  if (secondary != nullptr) {
    IXOResourceSetVar(secondary, "status/move/hasCleanup", hasCleanup, "");
    // The secondary gets the value of getNonState() without a text, and gets it before
    // ms.moveState is replaced below.
    IXOResourceSetVarInt(secondary, "status/move", static_cast<Ixo_Int>(ms.getNonState()));
  }
  struct Row {
    unsigned state;
    unsigned value;
    const char* text;
  };
  // Most values are one bit, but the two missed forms combine the 2 of Preparing with a further
  // bit: 258 is 256 + 2 and 514 is 512 + 2.
  static constexpr Row kRows[] = {{QN_MOVESTATE_NONE, 1, "None"},
                                  {QN_MOVESTATE_PREPARING, 2, "Preparing"},
                                  {QN_MOVESTATE_READY, 4, "Ready"},
                                  {QN_MOVESTATE_ENDING, 8, "Ending"},
                                  {QN_MOVESTATE_FAILED, 32, "Failed"},
                                  {QN_MOVESTATE_NOTSUPPORTED, 64, "Not Supported"},
                                  {QN_MOVESTATE_UNKNOWN, 128, "Unknown"},
                                  {QN_MOVESTATE_WAS_PREPARING, 258, "Preparing (Missed/None)"},
                                  {QN_MOVESTATE_FAILED_IMMED, 514, "Preparing (Missed/Fail)"}};
  const Row* row = nullptr;
  for (const Row& r : kRows)
    if (r.state == static_cast<unsigned>(ms.moveState)) row = &r;
  // By now hasCleanup, and the secondary's status/move if there is one, are already written. The
  // primary's status/move, the cleanup target and ms itself stay unchanged.
  if (row == nullptr) {
    const std::string value = std::to_string(ms.toInt());
    setRc(RC_SNO, "11626", "ReportMoveState: Unexpected move state", value.c_str());
    return;
  }
  // This test must come before the next assignment, which replaces the move state with the
  // engine's number.
  if (ms.moveState == QN_MOVESTATE_UNKNOWN) ms.hasCleanup = true;
  // ms is the caller's object and is changed in place: QN_MOVESTATE_READY, for example, comes back
  // as 4. Reporting the same object again would look that number up as if it were a move state.
  ms.moveState = static_cast<qn_movestate_t>(row->value);
  IXOResourceSetVar(primary, "status/move", static_cast<Ixo_Int>(ms.toInt()), row->text);
  Resource* target = nullptr;
  const qn_resource_handle* h = ms.Target();
  // A handle of all zeros means no target, and the lookup is skipped. Target() has to return a
  // usable pointer, since it is read without a null check.
  const bool nullTarget = h->header == 0 && h->id1 == 0 && h->id2 == 0 && h->id3 == 0 && h->id4 == 0;
  ObjectCore* core = objectCore();
  if (!nullTarget && core != nullptr)
    target = dynamic_cast<Resource*>(core->findRsrcByRH(LISTMGDRSRC, h, false));
  // The target is written in either case, so that one left from an earlier move does not remain. A
  // handle that finds no resource, or a missing object core, counts as no target. Only the primary
  // form gets this variable.
  if (target != nullptr)
    IXOResourceSetVar(primary, "cleanup/target", 1, nameOf(target, false).c_str());
  else
    IXOResourceSetVar(primary, "cleanup/target", 0, "");
}

// ---- the operations ------------------------------------------------------

// The common start of a report: the code reset, the pointer checks and,
// for `pushText`, the configuration push first.
bool WexaBridge::startReport(const char* operation, const char* pushText, const char* pushPlace) {
  // Reset first, so that the code returned to the caller speaks of this report and not of an
  // earlier one.
  my_rc = RC_OK;
  if (!pointersSet(operation, "10761", "10762")) return false;
  // Reports without a push text go on here and work on the engine's configuration as it stands.
  if (pushText == nullptr) return true;
  Sync_Config();
  // Any code other than RC_OK stops the report, even a mild one. The push's own code is logged
  // before RC_OH_NO is set with the caller's place.
  if (my_rc == RC_OK) return true;
  log(pushText, static_cast<long>(my_rc));
  setRc(RC_OH_NO, pushPlace);
  return false;
}

// The write step returns nothing; its failures reach the caller through my_rc, which startReport
// has reset.
WEXA_RC WexaBridge::reportState(ResBase* res, unsigned state) {
  if (startReport("ReportState", "ReportState: Bad RC from Sync_Config", "10778")) writeState(res, state);
  return my_rc;
}

// Node reports do not push the configuration first, so a node not yet in the engine ends in
// RC_NOGO.
WEXA_RC WexaBridge::reportState(Node* node, unsigned nodeState) {
  if (startReport("ReportState", nullptr, nullptr)) writeNodeState(node, nodeState);
  return my_rc;
}

WEXA_RC WexaBridge::reportNodeUsabilityState(Node* node, unsigned usability) {
  if (startReport("ReportNodeUsabilityState", nullptr, nullptr)) writeNodeUsability(node, usability);
  return my_rc;
}

// If the start fails, ms comes back untouched; otherwise writeMoveState may have changed it.
WEXA_RC WexaBridge::reportMoveState(ResBase* res, zenor_movestate_t& ms, bool eval) {
  if (!startReport("ReportMoveState", "reportMoveState: Bad RC from Sync_Config", "11476")) return my_rc;
  log("ReportMoveState: evaluate", static_cast<long>(eval));
  writeMoveState(res, ms);
  return my_rc;
}

WEXA_RC WexaBridge::setResHealthState(ResBase* res, unsigned health) {
  if (startReport("SetResHealthState", "SetResHealthState: Bad RC from Sync_Config", "11365"))
    writeHealth(res, health);
  return my_rc;
}

WEXA_RC WexaBridge::setResOpQuorum(ResBase* res, unsigned quorum) {
  if (startReport("SetResOpQuorum", "SetResOpQuorum: Bad RC from Sync_Config", "11258"))
    writeQuorum(res, quorum);
  return my_rc;
}

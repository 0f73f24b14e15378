/*
 * Creates the engine resource that stands for the whole cluster and afterwards steers the engine
 * by writing that resource's variables. initializeCluster has to come first: it names the cluster,
 * selects the agent and builds the resource from the kSetUp table, and the later operations look
 * it up by kClusterName and report RC_SNO when it is not there. Start, stop, quorum, session and
 * operational flags share one path, clusterForFlag, which resets my_rc, pushes pending
 * configuration changes and only then hands out the resource. Results travel in my_rc, which the
 * public operations return.
 */
#include <cstdio>
#include <string>

#include "morvane/wexa/ClusterVariables.h"
#include "morvane/wexa/WexaBridge.h"

namespace {

constexpr std::uint32_t kCodeVersion3100 = 0x3010000;
// Serves both as the snprintf format and as a marker: initializeCluster recognizes the table entry
// by the address of this array.
constexpr char kNullPointers[] = "%p %p %p %p %p %p";

// Starting values, written in this order. An entry with null text is written as a number only, and
// kFromToken is replaced by the current config_token.
constexpr ClusterVariable kSetUp[] = {
    {"config/pointer", 0, kNullPointers},  // text made at run time
    {"config/token", kFromToken, nullptr},
    {"resource/nature", 192, "Cluster resource"},
    {"flag/mode", 0, "Initially offline"},
    {"flag/session", 1, "Initially out of session"},
    {"flag/quorum", 1, "Initially out of quorum"},
    {"status/reported", 512, "Online"},
    {"reported/unknown", 0, "Known status"},
    {"status/desired/default", 1, "Cluster Nominal State: Online"},
    {"resource/mandatory", 1, "Clusters are always mandatory"},
    {"resource/controllable", 1, "Clusters are never controllable"},
    {"status/binding", 2, "Clusters are always bound"},
};

// Where the C library prints a null pointer as "(nil)", as glibc does, resolveConfigPointer reads
// address 0 from this text, finds no hex words after it and so reports the cluster instead of an
// object.
std::string nullPointersText() {
  char text[96];
  void* none = nullptr;
  std::snprintf(text, sizeof text, kNullPointers, none, none, none, none, none, none);
  return text;
}

// Code 4 is accepted like 0 for setting the cluster name and for clearing a selection; selecting
// the agent and the configuration calls must give 0.
bool okOrNothing(int rc) { return rc == 0 || rc == 4; }

}  // namespace

// The span views the static table, so it stays valid, but it shows the raw entries: the kFromToken
// marker and the pointer format, not the values made at run time.
std::span<const ClusterVariable> clusterSetUpVariables() { return kSetUp; }

// Turns bit 1 on when the host has that code version enabled, and never turns it off: 0x0305
// becomes 0x0307.
unsigned WexaBridge::codeFlags(unsigned flags) {
  return host_.codeEnabled(kCodeVersion3100) ? (flags | 2u) : flags;
}

// The low byte is the code level and the next byte the trace level: 0x0307 gives level 7 and trace
// 3, and higher bits are dropped. Each value goes both to a cluster variable and to the engine
// itself. The cluster resource must already exist, which the callers here establish first.
void WexaBridge::setCodeAndTraceLevel(unsigned flags, bool withLog) {
  IxoResource* cluster = IXOfindResource(my_wexae, kClusterName);
  const unsigned code = codeFlags(flags);
  const unsigned level = code & 0xFFu;
  const unsigned trace = (code >> 8) & 0xFFu;
  IXOResourceSetVar(cluster, "attribute/code/version", static_cast<Ixo_Int>(level), "Ready to issue orders");
  IXOsetCodeLevel(my_wexae, level);
  if (withLog) log("Operational Flags set to", static_cast<long>(level));
  IXOResourceSetVar(cluster, "attribute/tracing/level", static_cast<Ixo_Int>(trace), "Ready to trace");
  IXOsetTraceLevel(my_wexae, trace);
  if (withLog) log("Trace level set to", static_cast<long>(trace));
}

// Steps up to the opening of the update return at once on failure, as nothing is open yet. Later
// steps only record their code and fall through to the completion.
WEXA_RC WexaBridge::initializeCluster() {
  my_rc = RC_OK;
  if (!pointersSet("InitializeCluster", "501", "502")) return my_rc;
  const std::string cluster = host_.clusterName();
  if (!okOrNothing(IXOinsSetClusterName(my_wexae, cluster.c_str()))) {
    setRc(RC_OH_NO, "509");
    return my_rc;
  }
  if (!okOrNothing(IXOinsClearAgentSelection(my_wexae))) {
    setRc(RC_OH_NO, "520");
    return my_rc;
  }
  if (IXOinsSelectAgent(my_wexae, kAgentName) != 0) {
    setRc(RC_OH_NO, "531");
    return my_rc;
  }
  if (!okOrNothing(IXOinsClearResourceSelection(my_wexae))) {
    setRc(RC_OH_NO, "544");
    return my_rc;
  }
  if (IXOinsUpdateConfiguration(my_wexae, kConfigName, IXO_CONFIG_REPLACE) != 0) {
    setRc(RC_OH_NO, "557");
    return my_rc;
  }
  // From here every way out completes the update, so that no transaction
  // stays open behind a failed step.
  IxoResource* r = nullptr;
  static constexpr const char* kAgents[2] = {"BasicAgent", "CMObserver"};
  static constexpr const char* kTriggers[1] = {"MoveControl"};
  const Ixo_String_Array_Structure agents{2, kAgents};
  const Ixo_String_Array_Structure triggers{1, kTriggers};
  if (IXOinsCreateResource(my_wexae, kClusterName) != 0) {
    setRc(RC_OH_NO, "570");
  } else if ((r = IXOfindResource(my_wexae, kClusterName)) == nullptr) {
    setRc(RC_OH_NO, "583");
  } else {
    for (const ClusterVariable& v : kSetUp) {
      const Ixo_Int number = v.number == kFromToken ? config_token : v.number;
      // This compares addresses, not characters, so the table entry has to use kNullPointers
      // itself; an equal literal would be written out as plain text.
      if (v.text == kNullPointers)
        IXOResourceSetVar(r, v.name, number, nullPointersText().c_str());
      else if (v.text == nullptr)
        IXOResourceSetVarInt(r, v.name, number);
      else
        IXOResourceSetVar(r, v.name, number, v.text);
    }
    // Must come after the resource was created and found, because it looks the cluster up again by
    // name.
    setCodeAndTraceLevel(host_.operationalFlags(), true);
    if (IXOinsLinkToAgent(my_wexae, &agents) != 0)
      setRc(RC_OH_NO, "677");
    else if (IXOinsLinkToTrigger(my_wexae, &triggers) != 0)
      setRc(RC_OH_NO, "692");
  }
  // setRc replaces a code only by a higher one, so if creation failed at 570 and this fails too,
  // the text still names 570.
  if (IXOinsCompleteConfiguration(my_wexae) != 0) setRc(RC_OH_NO, "705");
  return my_rc;
}

// Brings the engine up to date before a flag changes. It tests my_rc as a whole, so a code left
// from before would also count as a failed push; clusterForFlag resets it first.
bool WexaBridge::pushFirst(const char* logText, const char* place) {
  Sync_Config();
  if (my_rc == RC_OK) return true;
  log(logText, static_cast<long>(my_rc));
  setRc(RC_OH_NO, place);
  return false;
}

IxoResource* WexaBridge::clusterResource(const char* place, const char* message) {
  IxoResource* r = IXOfindResource(my_wexae, kClusterName);
  if (r == nullptr) setRc(RC_SNO, place, message);
  return r;
}

namespace {
// One flag operation of the cluster resource: its log and place texts.
struct FlagOp {
  const char* name;
  const char* pushLog;
  // Also reported when the engine or its lock is not set, so those failures share one place.
  const char* pushPlace;
  const char* missingPlace;
  const char* missing;
};
constexpr FlagOp kStart{"StartWEXA", "StartWEXA: Bad RC from Sync_Config", "10162", "10171",
                        "StartWEXA: Unable to find WEXA resource for ZENOR Cluster resource"};
constexpr FlagOp kStop{"StopWEXA", "StopWEXA: Bad RC from Sync_Config", "10200", "10209",
                       "StopWEXA: Unable to find WEXA resource for ZENOR Cluster resource"};
constexpr FlagOp kQuorum{"SetQuorum", "SetQuorum: Bad RC from Sync_Config", "9896", "9905",
                         "SetQuorum: Unable to find WEXA resource for ZENOR Cluster resource"};
constexpr FlagOp kSession{"SetSession", "SetSession: Bad RC from Sync_Config", "9946", "9955",
                          "SetSession: Unable to find WEXA resource for ZENOR Cluster resource"};
constexpr FlagOp kOpFlags{"SetOperationalFlags", "SetOperationalFlags: Bad RC from Sync_Config", "9990",
                          "9999",
                          "SetOperationalFlags: Unable to find WEXA resource for ZENOR Cluster resource"};
}  // namespace

// Takes the address of one of the FlagOp constants above, untyped because that type is local to
// this file. A null result means my_rc already holds the reason, so callers just return it.
IxoResource* WexaBridge::clusterForFlag(const void* opp) {
  const FlagOp& op = *static_cast<const FlagOp*>(opp);
  my_rc = RC_OK;
  if (!pointersSet(op.name, op.pushPlace, op.pushPlace)) return nullptr;
  if (!pushFirst(op.pushLog, op.pushPlace)) return nullptr;
  return clusterResource(op.missingPlace, op.missing);
}

WEXA_RC WexaBridge::startWEXA() {
  if (IxoResource* r = clusterForFlag(&kStart)) {
    IXOResourceSetVar(r, "flag/mode", 1, "Ready to issue orders");
    log("*** ZENOR_WEXA Started ***");
  }
  return my_rc;
}

// A delayed stop only marks mode 2; checkStopComplete later turns that into 0. An immediate stop
// writes 0 directly.
WEXA_RC WexaBridge::stopWEXA(bool delayed) {
  if (IxoResource* r = clusterForFlag(&kStop)) {
    if (delayed)
      IXOResourceSetVar(r, "flag/mode", 2, "Delayed Shutdown started");
    else
      IXOResourceSetVar(r, "flag/mode", 0, "Stopped");
  }
  return my_rc;
}

// Relies on the mode the caller passes and does not read the flag back. Modes 0 and 1 leave
// everything as it is.
void WexaBridge::checkStopComplete(long mode) {
  if (mode != 2) return;
  IxoResource* r =
      clusterResource("3817", "CheckStopComplete: Unable to find WEXA resource for ZENOR Cluster resource");
  if (r == nullptr) return;
  IXOResourceSetVar(r, "flag/mode", 0, "Delayed Stop completed");
  log("*** Cluster shutdown complete ***");
  log("*** ZENOR_WEXA Stopped ***");
}

// The flag counts the lack of quorum, so 0 means quorum is held. pending matters only when quorum
// is false: (true, true) still writes 0.
WEXA_RC WexaBridge::setQuorum(bool quorum, bool pending) {
  if (IxoResource* r = clusterForFlag(&kQuorum)) {
    if (quorum)
      IXOResourceSetVar(r, "flag/quorum", 0, "Quorum achieved");
    else if (pending)
      IXOResourceSetVar(r, "flag/quorum", 3, "Quorum lost, pending");
    else
      IXOResourceSetVar(r, "flag/quorum", 1, "Quorum lost");
  }
  return my_rc;
}

// Unlike the flag operations, this does not push pending configuration first. automationMode is
// only logged.
WEXA_RC WexaBridge::setPublishers(const char* names, bool automationMode) {
  my_rc = RC_OK;
  if (!pointersSet("SetPublisher", "15270", "15271")) return my_rc;
  IxoResource* r =
      clusterResource("15282", "SetPublisher: Unable to find WEXA resource for ZENOR Cluster resource");
  if (r == nullptr) return my_rc;
  // Null and an empty string both become "NONE", so the variable gets a readable text in either
  // case.
  const char* list = names != nullptr && *names != '\0' ? names : "NONE";
  log("SetPublisher", list);
  log("SetPublisher automationMode:", automationMode ? 1L : 0L);
  IXOResourceSetVar(r, "flag/publish", 2, list);
  log("SetPublisher:", list);
  return my_rc;
}

// As with quorum, 0 is the good state; the setup table starts the cluster at 1, out of session.
WEXA_RC WexaBridge::setSession(bool inSession) {
  if (IxoResource* r = clusterForFlag(&kSession)) {
    if (inSession)
      IXOResourceSetVar(r, "flag/session", 0, "In session with Tarn");
    else
      IXOResourceSetVar(r, "flag/session", 1, "Out of session with Tarn");
  }
  return my_rc;
}

// The pointer is used only as proof that the cluster resource exists, which setCodeAndTraceLevel
// needs.
WEXA_RC WexaBridge::setOperationalFlags(unsigned flags) {
  if (clusterForFlag(&kOpFlags) != nullptr) setCodeAndTraceLevel(flags, false);
  return my_rc;
}

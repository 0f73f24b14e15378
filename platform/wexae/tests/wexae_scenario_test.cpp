// Golden scenarios of the decision step: each file under tests/scenarios/
// builds a cluster through the calls the daemon's bridge makes, changes it
// step by step and lists, under every step that produces something, what the
// engine handed back. The runner compares the whole file with what it got
// and prints a unified diff on a mismatch; with QN_GOLDEN_UPDATE=1 in the
// environment it writes the file back with the outputs it got, for review.
//
// Scenario format (docs/formats/engine-scenario.md has the full text)
// ---------------------------------------------------------------------
// One command per line; "#" starts a comment line; blank lines are kept.
// Lines beginning with "> " are expected output: they belong to the command
// above them, and the runner rewrites them. Words in [] are optional.
//
// Set-up (each definition is one push of the bridge's mirror):
//   node N                                     a node, up and usable
//   group G [offline] [collocated] [priority P] [nodes N...] [in PARENT] [optional]
//   fixed R in G on N [optional] [recovery 0|1|2] [online] [class C]
//   floating R in G on N... [any|ordered|failback] [optional] [recovery 0|1|2] [class C] [replace]
//   concurrent R in G on N... [optional] [class C] [replace]
//        replace: R joins G as the bridge pushes a changed tree, one replace
//        that makes G's whole top-level tree again and keeps the rest
//   relation S TYPE T [IfOnline|IfOffline|IfNotOnline|IfNotOffline|IfPossible]
//        TYPE: StartAfter DependsOn DependsOnAny StopAfter Collocated
//              AntiCollocated Affinity AntiAffinity ForceDown CollocatedSite
//              AntiCollocatedSite
// Cluster:   start | stop | stop delayed | quorum achieved|lost|pending | session in|out
// Nodes:     node N down|up|gone | node N usable|pending|failed | suspend N | resume N
//            exclude N | include N | exclude-if-empty N
// States:    report R [on N] online|offline|failed|pending-online|pending-offline|stuck|unknown [manual]
// Results:   result R [on N] accepted|rejected|timed-out|failed|quorum
//            automation-reset R [on N]
// Requests:  request online|offline G [source S] [priority 0|1|2]
//            request move G [nodes N...] | request exclude G nodes N...
//            request lock G [source S] | request failure-lock G
//            withdraw online|offline|move|exclude|lock G [source S]
//            lock G [force] | unlock G | reset G on N | deactivate G | cancel G | test G
// Looking:   evaluate (the end of a sequence: end of the work item, drain of
//            the queue) | show NAME VAR... | option events
//            problems (the last binder results' "problem: " lines)
// Move states and cleanup (the daemon's move-state reports and cleanup list):
//            movestate R on N none|preparing|ready|failed|unsupported [cleanup] [target T on N]
//            move-result R accepted|ongoing|rejected|timed-out | selected R on N
//            dirty R on N CODE | replicated (the cleanup list comes back committed)
// Others:    delete G (a push that leaves G's tree out) | site N S
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ixo_evt_row.h"
#include "ixo_evt_stream.h"
#include "wexae.h"
#include "wexae_callbacks.h"
#include "wexae_model.h"

namespace {

namespace fs = std::filesystem;

// The resources sit apart from the nodes and the Cluster, so replacing or deleting a tree in
// kResources leaves the other two configurations alone.
constexpr const char* kAgent = "ZENOR_Agent/AGT";
constexpr const char* kResources = "ZENOR Resources";
constexpr const char* kNodes = "ZENOR Nodes";
constexpr const char* kConfig = "ZENOR Config";

// Splits at whitespace, so names in a scenario cannot contain blanks, and a blank line gives an
// empty list.
std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

// A negative 32-bit value has to pass through std::uint32_t before it gets here; otherwise, where
// long has 64 bits, it prints sign-extended with sixteen digits instead of eight.
std::string hex(long v) {
  char b[32];
  std::snprintf(b, sizeof b, "0x%lx", v);
  return b;
}

// The values are matched whole, not bit by bit, so a combination of two states prints as "?".
const char* observedName(int v) {
  switch (v) {
    case 0:
      return "Null";
    case 1:
      return "Unknown";
    case 2:
      return "NodeGone";
    case 4:
      return "Offline";
    case 8:
      return "Failed";
    case 0x100:
      return "PendOn";
    case 0x200:
      return "Online";
    case 0x400:
      return "Degraded";
    case 0x800:
      return "Stuck";
    case 0x1000:
      return "PendOff";
    case 0x2000:
      return "WasOnline";
    case 0x4000:
      return "Ineligible";
    default:
      return "?";
  }
}
// Gives the name of the raw value. groupState folds some bindings together before it decides, so
// an update line can show one binding here and a state that follows from another.
const char* bindingName(int v) {
  switch (v) {
    case 1:
      return "Unbound";
    case 2:
      return "Bound";
    case 4:
      return "Unwanted";
    case 8:
      return "Unbindable";
    case 0x10:
      return "Sacrificed";
    case 0x20:
      return "Sacrificial";
    case 0x40:
      return "Waiting";
    case 0x80:
      return "Check";
    case 0x100:
      return "LoopProtection";
    default:
      return "?";
  }
}
const char* desiredName(int v) {
  switch (v) {
    case 0:
      return "Null";
    case 1:
      return "Online";
    case 2:
      return "Offline";
    case 4:
      return "ForceOffline";
    default:
      return "?";
  }
}

// What the daemon publishes for a group Update (its group-state tables).
std::string groupState(int observed, int binding, int desired, bool& bad) {
  // The binding is normalised before either table is used. A value holding 0x100 counts as 0x10
  // (Sacrificed), two marker bits are dropped, and a value with the top bit set is cut down to
  // that bit alone, so 0x80000002 becomes 0x80000000.
  bad = false;
  if (binding & 0x100) binding = 0x10;
  binding &= ~(0x200 | 0x10000000);
  if (binding < 0) binding = static_cast<int>(0x80000000u);
  // Three bindings mean that the group cannot come online: 8, 0x10 and the lone top bit. With
  // desired Online and observed Offline they turn into FAILED_OFFLINE.
  const bool sacrificed = binding == 8 || binding == 0x10 || binding == static_cast<int>(0x80000000u);
  // Desired Online. An observed Online group with binding 2 gives ONLINE, with 0x20
  // PENDING_OFFLINE and with 0x40 PENDING_ONLINE, so being up is not enough until the binding
  // agrees.
  if (desired == 1) {
    switch (observed) {
      case 0x200:
      case 0x400:
      case 0x2000:
        if (binding == 0x20) return "PENDING_OFFLINE";
        if (binding == 2 || binding == 0x100) return "ONLINE";
        return "PENDING_ONLINE";
      case 4:
        if (sacrificed) return "FAILED_OFFLINE";
        if (binding == 1 || binding == 4 || binding == 0x80 || binding == 0x100) return "OFFLINE";
        return "PENDING_ONLINE";
      case 1:
        return "UNKNOWN";
      case 2:
      case 8:
        return "FAILED_OFFLINE";
      case 0x100:
        return "PENDING_ONLINE";
      case 0x800:
        return "STUCK_ONLINE";
      case 0x1000:
        return "PENDING_OFFLINE";
      case 0x4000:
        return "INELIGIBLE";
      default:
        bad = true;
        return "BAD_OBSERVED";
    }
  }
  // Null, Offline and ForceOffline share one table. Whatever is still up or on its way counts as
  // PENDING_OFFLINE, whichever binding it has.
  if (desired == 0 || desired == 2 || desired == 4) {
    // Bound counts as Unbound here, so a group that is offline as wished but still bound publishes
    // OFFLINE and not PENDING_OFFLINE.
    if (binding == 2) binding = 1;
    switch (observed) {
      case 0x100:
      case 0x200:
      case 0x400:
      case 0x1000:
      case 0x2000:
        return "PENDING_OFFLINE";
      case 0x800:
        return "STUCK_ONLINE";
      case 0x4000:
        return "INELIGIBLE";
      case 1:
        return "UNKNOWN";
      case 2:
      case 8:
        return "FAILED_OFFLINE";
      case 4:
        // 0x10 gives OFFLINE here although it gives FAILED_OFFLINE when Online is desired: a
        // sacrificed group that should be down is where it belongs. Binding 8 fails in both
        // tables.
        if (binding == 1 || binding == 4 || binding == 0x10 || binding == 0x80) return "OFFLINE";
        if (binding == 8 || binding == static_cast<int>(0x80000000u)) return "FAILED_OFFLINE";
        return "PENDING_OFFLINE";
      default:
        bad = true;
        return "BAD_OBSERVED";
    }
  }
  bad = true;
  return "BAD_DESIRED";
}

// The daemon callbacks are static functions and receive no runner, so they find it through this
// global. Only one Runner may therefore exist at a time.
class Runner;
Runner* gRunner = nullptr;

// Plays the daemon's bridge against one engine instance.
class Runner {
 public:
  // The agent is defined before its queue is asked for, and gRunner is set before the callbacks
  // are registered, so a callback during setUpCluster already finds its runner.
  Runner() {
    e_ = new_Ixo_WEXAE();
    IXOdefineSoftwareAgent(e_, kAgent);
    queue_ = IXOgetAgentQueue(e_, kAgent);
    gRunner = this;
    Ixo_DaemonCallbacks cb{};
    cb.notify_new_request = &Runner::onNotify;
    cb.publish_events = &Runner::onPublish;
    IXOregisterDaemonCallbacks(&cb);
    setUpCluster();
  }
  // Callbacks are unregistered and gRunner cleared before the engine goes, so nothing can call
  // into a runner that is half destroyed. The queue is released here as well, after the engine.
  ~Runner() {
    IXOregisterDaemonCallbacks(nullptr);
    gRunner = nullptr;
    delete_Ixo_WEXAE(e_);
    delete_AgentQueue(queue_);
  }

  // Runs one command line; answers its output lines.
  std::vector<std::string> command(const std::string& line) {
    // The returned list holds the output of this one line only. An exception from a helper becomes
    // an "error: " line and the scenario goes on; what the command had already changed in the
    // engine stays changed.
    out_.clear();
    const std::vector<std::string> w = words(line);
    if (!w.empty()) {
      try {
        dispatch(w);
      } catch (const std::exception& ex) {
        out_.push_back(std::string("error: ") + ex.what());
      }
    }
    return out_;
  }

 private:
  // What the runner remembers about a defined name. Scenarios use the short name, the engine uses
  // longer ones, and the record links the two, per node for floating and concurrent resources.
  struct Obj {
    std::string kind;  // node group fixed floating concurrent
    std::string engine;
    std::string short_;
    std::string group;  // container group (short name)
    std::vector<std::string> nodes;
    // One entry per node. A fixed resource lists itself under its single node, and only a
    // concurrent one fills the cleanups map.
    std::map<std::string, std::string> constituents;  // node -> engine name (and cleanup twin)
    std::map<std::string, std::string> cleanups;
    // Feeds the made-up handle in config/pointer; reuseIds brings it back when the object is made
    // again.
    unsigned id = 0;
    std::vector<std::string> definition;  // its line, to make it again in a replace
  };

  [[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

  static void onNotify(void* object, IxoResource* res, unsigned priority, unsigned action, const char* source,
                       unsigned flag) {
    // The check covers the time after the destructor has cleared the pointer.
    if (gRunner != nullptr) gRunner->notified(object, res, priority, action, source, flag);
  }
  static void onPublish(void* data) {
    if (gRunner != nullptr) gRunner->published(data);
  }

  // ---- the daemon's side of the engine-made requests
  void notified(void* object, IxoResource* res, unsigned priority, unsigned action, const char* source,
                unsigned flag) {
    // Undoes the coding of priorityWord: 0x1720000 falls into class 0, 0x2720000 into 1, 0x3720000
    // into 2, and anything from 0x4000000 up into 3. The action word is translated in the next
    // line, 1 to 4, 4 to 1 and 8 to 0.
    const unsigned cls = priority < 0x2000000 ? 0 : priority <= 0x2FFFFFF ? 1 : priority <= 0x3FFFFFF ? 2 : 3;
    const unsigned act = action == 1 ? 4 : action == 2 ? 2 : action == 4 ? 1 : action == 8 ? 0 : action;
    std::string line = "request " + std::string(IxoResourceGetName(res)) +
                       " priority=" + std::to_string(cls) + " action=" + std::to_string(act) +
                       " source=" + source;
    // The word MISSING makes the test fail wherever it appears in the output, so a request without
    // its object cannot pass as expected output.
    if (object == nullptr) line += " OBJECT-MISSING";
    // This is the word priorityWord gives a failure lock. Such a request carries a comment naming
    // the failed resources instead of the ordinary flag.
    if (priority == 0x3780000) {
      std::string text = "LockedByFailureOf ";
      gatherFailed(res, text);
      line += " flag=0x80000000 comment=\"" + text + "\"";
    } else {
      const unsigned f = flag == 0x20000000 ? 2 : flag == 0x40000000 ? 4 : 1;
      line += " flag=" + std::to_string(f);
    }
    out_.push_back(line);
  }
  void gatherFailed(IxoResource* top, std::string& text) {
    // The work list grows while it is walked, which visits the tree level by level without
    // recursion. The index and the copied pointer stay valid when push_back moves the storage.
    std::vector<IxoResource*> work{top};
    for (std::size_t i = 0; i < work.size(); ++i) {
      IxoResource* r = work[i];
      const Ixo_Int nature = IXOResourceGetVarInt(r, "resource/nature");
      // Natures 8, 2 and 4 are the group, the floating and the concurrent resource. They are only
      // opened up, through HasMember as well as through the member list, and everything else is
      // treated as a leaf.
      if (nature & (8 | 2 | 4)) {
        for (const auto& rel : r->out) {
          if (rel.name == "HasMember") work.push_back(rel.target);
        }
        for (const auto& mb : r->members) work.push_back(mb.member);
        continue;
      }
      // The mark is cleared once it has been read. A leaf reached by two ways is named once, and
      // the next failure lock lists only what has failed since.
      if (IXOResourceGetVarInt(r, "correlation/autolock/resfailure") == 1) {
        text += std::string(IxoResourceGetName(r)) + " ";
        IXOResourceSetVarInt(r, "correlation/autolock/resfailure", 0);
      }
      if (IXOResourceGetVarInt(r, "correlation/autolock/nodefailure") == 1) {
        text += "NodeHosting " + std::string(IxoResourceGetName(r)) + " ";
        IXOResourceSetVarInt(r, "correlation/autolock/nodefailure", 0);
      }
    }
  }

  void published(void* data) {
    // Events are left out until the scenario says "option events", so other scenarios do not have
    // to list them.
    if (!events_) return;
    // The buffer carries its own size, which is read from it before the stream is laid over it.
    ixo_stream_t* s = ixo_allocateStreamFromBuffer(data, ixo_get_qxt_size(data));
    if (s == nullptr) {
      out_.push_back("event data unreadable");
      return;
    }
    // When this step fails the stream already exists and has to be deleted before returning.
    ixo_cstream_t* cs = ixo_preprocessStream(s->start, s->maxSize, nullptr);
    if (cs == nullptr) {
      out_.push_back("event data unreadable");
      ixo_deleteStream(s);
      return;
    }
    const int32_t rows = ixo_getTableRowNumber(cs, IXO_EVT_TABLE_EVENTS);
    // One row object serves all events and is reset for each, so its strings are copied into the
    // line before the next round.
    ixo_evt_table_row_t* row = ixo_evt_createTableRow(IXO_EVT_MAX_COLUMNS);
    for (int32_t r = 0; r < rows; ++r) {
      ixo_evt_resetTableRow(row);
      if (ixo_evt_getEventTableRow(cs, IXO_EVT_TABLE_EVENTS, r, row) != 0) continue;
      auto iv = [&](int c) { return ixo_evt_getTableRowIntVal(row, c); };
      const char* name = ixo_evt_getTableRowStrVal(row, 8);
      std::string line = std::string("event ") + (name ? name : "?");
      // Prints a pair only when it changed. A previous value of -1 stands for none, so a first
      // report reads "observed=->Online". The column with the new value comes first, the previous
      // one right after it.
      auto pair = [&](const char* label, int now, int prev, const char* (*nm)(int)) {
        if (now == prev) return;
        line += std::string(" ") + label + "=" + (prev == -1 ? std::string("-") : nm(prev)) + ">" + nm(now);
      };
      pair("observed", iv(26), iv(27), observedName);
      pair("desired", iv(28), iv(29), desiredName);
      pair("binding", iv(30), iv(31), bindingName);
      if (iv(32) != iv(33)) line += " automation=" + std::to_string(iv(33)) + ">" + std::to_string(iv(32));
      if (iv(24) != iv(25)) line += " compound=" + std::to_string(iv(25)) + ">" + std::to_string(iv(24));
      if (const char* c = ixo_evt_getTableRowStrVal(row, 78)) line += std::string(" constituent=") + c;
      out_.push_back(line);
    }
    ixo_evt_deleteTableRow(row);
    ixo_deleteCStream(cs);
    ixo_deleteStream(s);
  }

  // ---- engine call helpers
  void check(int rc, const std::string& what, bool fourOk = false) {
    // Turns a bad answer into an exception that ends the command. The answer 4 passes only where
    // the caller allows it, as with clearing a selection or evaluating.
    if (rc == 0 || (fourOk && rc == 4)) return;
    fail(what + " answered " + std::to_string(rc));
  }
  IxoResource* res(const std::string& engine) {
    // Throws instead of answering null, so callers use the result directly. Where a missing
    // resource is a normal case, as in asking whether a definition is new, the code calls
    // IXOfindResource itself.
    IxoResource* r = IXOfindResource(e_, engine.c_str());
    if (r == nullptr) fail("no engine resource " + engine);
    return r;
  }
  void select(const std::string& engine) {
    // Leaves exactly one resource selected. Many engine calls work on the selection, so a
    // forgotten clear would apply them to the previous resource too.
    check(IXOinsClearResourceSelection(e_), "ClearResourceSelection", true);
    const char* names[] = {engine.c_str()};
    Ixo_String_Array_Structure a{1, names};
    check(IXOinsAddByName(e_, &a), "AddByName " + engine);
  }
  void var(IxoResource* r, const char* n, Ixo_Int v, const char* t = nullptr) {
    IXOResourceSetVar(r, n, v, t);
  }
  std::string pointer(unsigned id) {
    char b[96];
    // Builds the handle text from the id alone, so output stays the same from run to run. Id 1
    // gives 0x10000 + 0x100 = 0x10100, printed by glibc as "0x10100 0 1 0 0 0". The address is
    // only text and is not followed here.
    std::snprintf(b, sizeof b, "%p %x %x %x %x %x", reinterpret_cast<void*>(0x10000ul + 0x100ul * id), 0u, id,
                  0u, 0u, 0u);
    return b;
  }
  std::string address(unsigned id) {
    char b[32];
    // The same number as the first word of pointer for the same id, so a reset request names a
    // node the way that node's config/pointer does.
    std::snprintf(b, sizeof b, "%p", reinterpret_cast<void*>(0x10000ul + 0x100ul * id));
    return b;
  }
  void openSequence() {
    // All commands between two evaluates share one work item: the first one that changes something
    // starts it, later ones find it open, and evaluate ends it.
    if (!inSequence_) {
      IXOinsStartWorkitem(e_);
      inSequence_ = true;
    }
  }
  void link(const std::vector<const char*>& roles) {
    // defineGroup can leave a parent group selected as agent, so the selection is emptied before
    // the real agent is picked. The links then go to the currently selected resource.
    check(IXOinsClearAgentSelection(e_), "ClearAgentSelection", true);
    check(IXOinsSelectAgent(e_, kAgent), "SelectAgent");
    Ixo_String_Array_Structure a{static_cast<Ixo_Int>(roles.size()), roles.data()};
    check(IXOinsLinkToAgent(e_, &a), "LinkToAgent");
    const char* triggers[] = {"ZenorBase", "ZenorPublish", "ZenorAutoLock"};
    Ixo_String_Array_Structure t{3, triggers};
    check(IXOinsLinkToTrigger(e_, &t), "LinkToTrigger");
  }
  void relate(const std::string& rel, const std::string& target) {
    // The source is whatever is selected at the moment, so callers select or create the source
    // right before.
    check(IXOinsAddRelationship(e_, rel.c_str(), target.c_str()), "AddRelationship " + rel);
  }

  void setUpCluster() {
    check(IXOinsSetClusterName(e_, "golden"), "SetClusterName", true);
    check(IXOinsClearAgentSelection(e_), "ClearAgentSelection", true);
    check(IXOinsSelectAgent(e_, kAgent), "SelectAgent");
    check(IXOinsClearResourceSelection(e_), "ClearResourceSelection", true);
    // The Cluster has a configuration of its own, so later pushes of nodes and resources do not
    // touch it.
    check(IXOinsUpdateConfiguration(e_, kConfig, 2), "UpdateConfiguration");
    check(IXOinsCreateResource(e_, "Cluster"), "CreateResource Cluster");
    IxoResource* c = res("Cluster");
    // No daemon object stands behind the Cluster in the runner, so all six parts of the handle are
    // nil.
    var(c, "config/pointer", 0, "(nil) (nil) (nil) (nil) (nil) (nil)");
    var(c, "config/token", 1);
    var(c, "resource/nature", 192, "Cluster resource");
    // Mode, session and quorum start at the values of a cluster that is not ready. They are
    // changed only after the configuration is complete, as run-time changes would be.
    var(c, "flag/mode", 0, "Initially offline");
    var(c, "flag/session", 1, "Initially out of session");
    var(c, "flag/quorum", 1, "Initially out of quorum");
    var(c, "status/reported", 512, "Online");
    var(c, "reported/unknown", 0, "Known status");
    var(c, "status/desired/default", 1, "Cluster Nominal State: Online");
    var(c, "resource/mandatory", 1, "Clusters are always mandatory");
    var(c, "resource/controllable", 1, "Clusters are never controllable");
    var(c, "status/binding", 2, "Clusters are always bound");
    const char* roles[] = {"BasicAgent", "CMObserver"};
    Ixo_String_Array_Structure a{2, roles};
    check(IXOinsLinkToAgent(e_, &a), "LinkToAgent");
    const char* trig[] = {"MoveControl"};
    Ixo_String_Array_Structure t{1, trig};
    check(IXOinsLinkToTrigger(e_, &t), "LinkToTrigger");
    check(IXOinsCompleteConfiguration(e_), "CompleteConfiguration");
    // Started, in quorum, in session unless the scenario says otherwise.
    var(c, "flag/mode", 1, "Ready to issue orders");
    var(c, "flag/quorum", 0, "Quorum achieved");
    var(c, "flag/session", 0, "In session with Tarn");
  }

  // ---- the bridge's mirror
  // Inside a replace every definition is part of the one push already open.
  void beginPush() {
    // A push opens its own update and takes a new token. Inside replaceTree the transaction is
    // already open and the token already raised, so both steps are skipped and all definitions
    // share one token.
    openSequence();
    if (replacing_) return;
    check(IXOinsUpdateConfiguration(e_, kResources, 1), "UpdateConfiguration");
    ++token_;
  }
  void endPush() {
    // Inside a replace the completion belongs to replaceTree. Completing here would close the
    // replace after its first definition and delete everything not yet made or kept.
    if (!replacing_) check(IXOinsCompleteConfiguration(e_), "CompleteConfiguration");
  }
  // Made again, an object keeps the ids (its config/pointer) of its first
  // definition, as the daemon's objects keep their handles.
  void reuseIds(const std::string& shortName) {
    auto it = objs_.find(shortName);
    // Set to one below the old id so that the next ++ids_ gives that id back: an object with id 7
    // sets the counter to 6 and receives 7 again, and its constituents follow with 8, 9 and so on.
    // A name not yet known leaves the counter alone.
    if (replacing_ && it != objs_.end()) ids_ = it->second.id - 1;
  }

  void commonVars(IxoResource* r, const Obj& o, Ixo_Int nature, const char* natureText,
                  const std::vector<std::string>& nodes, bool newRes) {
    // Only a new resource starts as unknown. One that is pushed again keeps the state the engine
    // already has for it.
    if (newRes) {
      var(r, "status/reported", 1, "Unknown at Config load");
      var(r, "status/observed", 1, "Unknown at Config load");
      var(r, "status/automation", 4, "Unknown at Config load");
    }
    // Five words of 32 bits, one bit per node: node/block picks the word, so it must lie from 0 to
    // 4, and node/bit is the bit in it. A resource on the first and third node has bits 1 and 4,
    // so node/mask_0 becomes 5.
    std::uint32_t mask[5] = {0, 0, 0, 0, 0};
    for (const std::string& n : nodes) {
      const Obj& node = objs_.at(n);
      IxoResource* nr = res(node.engine);
      mask[IXOResourceGetVarInt(nr, "node/block")] |=
          static_cast<std::uint32_t>(IXOResourceGetVarInt(nr, "node/bit"));
    }
    // A resource is disallowed when it names nodes but none of them contributes a bit. Nodes from
    // defineNode have a nonzero bit, so resources defined on them come out as allowed.
    const bool disallowed = !nodes.empty() && (mask[0] | mask[1] | mask[2] | mask[3] | mask[4]) == 0;
    var(r, "resource/disallowed", disallowed ? 1 : 0,
        disallowed ? "Disallowed at Config load" : "Allowed at Config load");
    char tok[16];
    // The token is stored twice, as a number and as its hexadecimal text; token 10 carries the
    // text "a".
    std::snprintf(tok, sizeof tok, "%lx", static_cast<long>(token_));
    var(r, "config/token", token_, tok);
    IXOResourceSetVarInt(r, "flag/publish", 1);
    var(r, "config/pointer", 0, pointer(o.id).c_str());
    for (int i = 0; i < 5; ++i) {
      const std::string n = "node/mask_" + std::to_string(i);
      IXOResourceSetVarInt(r, n.c_str(), static_cast<Ixo_Int>(mask[i]));
    }
    var(r, "resource/nature", nature, natureText);
    IXOResourceSetVarInt(r, "flag/color", 0);
    IXOResourceSetVarInt(r, "resource/storage", 0);
  }
  // The recovery value also picks its text from a table of three, so it must be 0, 1 or 2.
  void attrs(IxoResource* r, bool mandatory, Ixo_Int policy, Ixo_Int recovery) {
    var(r, "resource/mandatory", mandatory ? 1 : 0, mandatory ? "Mandatory" : "Non-mandatory");
    // The value 0 is the controllable case; nodes and the Cluster carry 1 for never controllable.
    var(r, "resource/controllable", 0, "Controllable");
    IXOResourceSetVarInt(r, "resource/order", 0);
    var(r, "policy/selection", policy, "Selection policy set");
    static const char* texts[] = {"AutomaticRecovery", "LockOnResFailure", "LockOnAnyFailure"};
    var(r, "recovery/policy", recovery, texts[recovery]);
  }
  void reportFixed(IxoResource* r, int state) {
    var(r, "flag/failed", 0, "Unknown status");
    // The state packs two things: the low seven bits are the state code, and 128 marks manual
    // mode. "online manual" arrives as 1 + 128 = 129.
    const bool manual = (state & 128) != 0;
    switch (state & 127) {
      case 1:
        var(r, "status/reported", 512, "Online");
        break;
      case 2:
        var(r, "status/reported", 4, "Offline");
        break;
      case 3:
        var(r, "status/reported", 8, "Failed Offline");
        break;
      case 4:
        var(r, "status/reported", 2048, "Stuck Online");
        break;
      case 5:
        var(r, "status/reported", 256, "Pending Online");
        break;
      case 6:
        var(r, "status/reported", 4096, "Pending Offline");
        break;
      // An unknown report leaves status/reported at its last value and only marks it as unknown.
      // It also returns before the manual flag is looked at, so that stays as it was.
      case 0:
        var(r, "reported/unknown", 1, "Unknown status");
        var(r, "status/operational", 1, "Unknown status");
        var(r, "status/automation", 4, "Unknown status");
        return;
      default:
        fail("bad state");
    }
    var(r, "reported/unknown", 0, "Known status");
    var(r, "status/operational", (state & 127) == 3 ? 8 : 2, (state & 127) == 3 ? "Error" : "Okay");
    // The flag is written only when it changes, from 0 to 1 or back, so repeating a report does
    // not set it again.
    const Ixo_Int m = IXOResourceGetVarInt(r, "flag/automation");
    if (manual && m == 0) var(r, "flag/automation", 1, "In manual mode");
    if (!manual && m == 1) var(r, "flag/automation", 0, "Not in manual mode");
  }

  void remember(const Obj& o) {
    // A second definition replaces the record but keeps the name's first place in order_, the
    // order replaceTree uses to make a tree again.
    objs_[o.short_] = o;
    if (std::find(order_.begin(), order_.end(), o.short_) == order_.end()) order_.push_back(o.short_);
  }

  void defineNode(const std::string& n) {
    Obj o;
    o.kind = "node";
    o.short_ = n;
    o.engine = n + "/Node/Quor.PeerNode";
    o.id = ++ids_;
    openSequence();
    ++token_;
    // Nodes go into their own configuration with their own transaction. This does not use
    // beginPush, which would open kResources.
    check(IXOinsUpdateConfiguration(e_, kNodes, 1), "UpdateConfiguration");
    check(IXOinsClearResourceSelection(e_), "ClearResourceSelection", true);
    check(IXOinsCreateResource(e_, o.engine.c_str()), "CreateResource");
    IxoResource* r = res(o.engine);
    objs_[n] = o;
    var(r, "status/reported", 1, "Unknown at Config load");
    var(r, "status/observed", 1, "Unknown at Config load");
    var(r, "status/automation", 4, "Unknown at Config load");
    var(r, "resource/disallowed", 0, "Allowed at Config load");
    IXOResourceSetVarInt(r, "flag/publish", 1);
    var(r, "config/pointer", 0, pointer(o.id).c_str());
    for (int i = 0; i < 5; ++i) {
      const std::string mn = "node/mask_" + std::to_string(i);
      IXOResourceSetVarInt(r, mn.c_str(), 0);
    }
    var(r, "resource/nature", 32, "Node");
    // Links and the relationship go to the node just created, which is still selected.
    link({"BasicAgent", "ClusterManager", "CMObserver"});
    relate("InCluster", "Cluster");
    var(r, "resource/mandatory", 1, "Nodes are always mandatory");
    var(r, "resource/controllable", 1, "Nodes are never controllable");
    var(r, "flag/failed", 0, "Unknown status");
    // The unknown state written above is overwritten at once, so a node counts as up and usable
    // from its definition until a command changes it.
    var(r, "status/reported", 512, "Online");
    var(r, "reported/unknown", 0, "Known status");
    var(r, "flag/usable", 0, "Usable");
    var(r, "status/binding", 2, "Nodes are always bound");
    var(r, "node/excluded", 0, "Included at config refresh");
    var(r, "status/desired/default", 1, "Node Nominal State: Online");
    // Slots count from 1. Slot 1 gives block 0 with bit 1, slot 3 block 0 with bit 4, slot 32
    // block 1 with the top bit, and slot 33 block 1 with bit 1. commonVars has room for blocks 0
    // to 4, so the highest slot it can take is 159.
    const unsigned slot = ++slots_;
    IXOResourceSetVarInt(r, "node/block", static_cast<Ixo_Int>(slot / 32));
    IXOResourceSetVarInt(
        r, "node/bit",
        slot % 32 == 0 ? static_cast<Ixo_Int>(0x80000000u) : static_cast<Ixo_Int>(1u << (slot % 32 - 1)));
    check(IXOinsCompleteConfiguration(e_), "CompleteConfiguration");
    // Groups without a node list of their own take this list, so a node defined after a group is
    // not in it.
    nodeOrder_.push_back(n);
  }

  std::vector<std::string> groupNodes(const std::string& g) {
    // A group without a parent gets all nodes defined so far; a nested one inherits its parent's
    // list.
    if (g.empty()) return nodeOrder_;
    return objs_.at(g).nodes;
  }

  void defineGroup(const std::vector<std::string>& w) {
    Obj o;
    o.kind = "group";
    o.short_ = w.at(1);
    o.engine = w[1] + "/ResGroup/Quor.ResourceGroup";
    reuseIds(o.short_);
    o.id = ++ids_;
    o.definition = w;
    bool online = true, optional = false;
    int constraint = 0, priority = 0;
    std::string parent;
    for (std::size_t i = 2; i < w.size(); ++i) {
      if (w[i] == "offline")
        online = false;
      else if (w[i] == "collocated")
        constraint = 1;
      else if (w[i] == "optional")
        optional = true;
      else if (w[i] == "priority")
        priority = std::stoi(w.at(++i));
      else if (w[i] == "in")
        parent = w.at(++i);
      else if (w[i] == "nodes") {
        // Takes words as long as they name known nodes, so the list ends by itself at the next
        // option: in "nodes n1 n2 in g" it stops at "in". Counting first keeps the lookup from
        // adding an empty record.
        while (i + 1 < w.size() && objs_.count(w[i + 1]) && objs_[w[i + 1]].kind == "node")
          o.nodes.push_back(w[++i]);
      } else
        fail("unknown group option " + w[i]);
    }
    if (o.nodes.empty()) o.nodes = groupNodes(parent);
    o.group = parent;
    beginPush();
    check(IXOinsClearResourceSelection(e_), "ClearResourceSelection", true);
    // This has to be asked before CreateGroup, after which the resource always exists.
    const bool isNew = IXOfindResource(e_, o.engine.c_str()) == nullptr;
    check(IXOinsCreateGroup(e_, "Zenor", o.engine.c_str()), "CreateGroup");
    IxoResource* r = res(o.engine);
    remember(o);
    commonVars(r, o, 8, "Resource Group", o.nodes, isNew);
    IXOResourceSetVarInt(r, "flag/isManagedResource", 1);
    link({"BasicAgent", "CMObserver"});
    relate("InCluster", "Cluster");
    attrs(r, !optional, 0, 0);
    static const char* ct[] = {"No constraint", "Collocated"};
    var(r, "group/constraint", constraint, ct[constraint]);
    var(r, "group/priority", priority, "Priority");
    var(r, "status/desired/default", online ? 1 : 2,
        online ? "Nominal State: Online" : "Nominal State: Offline");
    // The bridge hands the nominal state over again with every push of
    // the group.
    select(o.engine);
    // The nominal state is a request under the pair desiredStatus and zenor. Pushing the group
    // again replaces the earlier one instead of adding a second. Online asks for 8 with priority
    // 0x740000, offline for 4 with the lower 0x720000.
    check(IXOinsAddRequest(e_, "desiredStatus", "zenor",
                           online ? "Nominal State: Online" : "Nominal State: Offline", online ? 8 : 4,
                           online ? 0x740000 : 0x720000, 0x100, 0, 0, nullptr),
          "AddRequest");
    if (online) var(r, "group/request/changed", 1, "Nominal State Online");
    if (!parent.empty()) {
      check(IXOinsClearAgentSelection(e_), "ClearAgentSelection", true);
      // A group is selected as an agent when it is to receive a member. It stays selected
      // afterwards, which is why link clears that selection first.
      check(IXOinsSelectAgent(e_, objs_.at(parent).engine.c_str()), "SelectAgent group");
      check(IXOinsAddGroupMember(e_, o.engine.c_str()), "AddGroupMember");
    }
    endPush();
  }

  IxoResource* makeFixed(Obj& owner, const std::string& engine, const std::string& node, bool isNew,
                         int state, bool cleanupForm) {
    check(IXOinsClearResourceSelection(e_), "ClearResourceSelection", true);
    check(IXOinsCreateResource(e_, engine.c_str()), "CreateResource");
    IxoResource* r = res(engine);
    Obj tmp = owner;
    // An ordinary form takes the next id, while a cleanup form shares its owner's. A concurrent
    // resource with id 5 on two nodes has constituents 6 and 7, and both cleanup forms point back
    // to 5.
    if (!cleanupForm) tmp.id = ++ids_;
    // 1025 is 1024 + 1: the cleanup form keeps the bit of a fixed resource, which supporterCheck
    // tests, but differs from a plain 1, which drain compares whole.
    commonVars(r, tmp, cleanupForm ? 1025 : 1, cleanupForm ? "CleanupFix" : "Fixed", {node}, isNew);
    IXOResourceSetVarInt(r, "flag/isManagedResource", 0);
    link({"BasicAgent", "ClusterManager", "CMObserver"});
    relate("RunsOn", objs_.at(node).engine);
    // The daemon writes the state it knows; the runner knows none but the
    // engine's, which a push made again leaves as it is.
    if (isNew) reportFixed(r, state);
    return r;
  }

  void member(const std::string& groupShort, const std::string& memberEngine) {
    // The group is the source of both relationships, so it is selected first. With that, whichever
    // resource the caller was working on is no longer selected.
    select(objs_.at(groupShort).engine);
    relate("MovePropagator", memberEngine);
    relate("HasMember", memberEngine);
  }

  void defineResource(const std::vector<std::string>& w) {
    Obj o;
    o.kind = w.at(0);
    o.short_ = w.at(1);
    std::string cls = "Quor.Test";
    bool optional = false;
    // Without options a floating resource uses the ordered policy and other kinds 0, and a leaf
    // starts reported as offline, which is code 2 of reportFixed.
    int recovery = 0, policy = o.kind == "floating" ? 1 : 0, state = 2;
    bool replace = false;
    for (std::size_t i = 2; i < w.size(); ++i) {
      // The word counts only at the top level. The stored definition has it removed, so making the
      // resource again inside the replace cannot start another replace.
      if (w[i] == "replace" && !replacing_)
        replace = true;
      else if (w[i] == "in")
        o.group = w.at(++i);
      else if (w[i] == "on") {
        while (i + 1 < w.size() && objs_.count(w[i + 1]) && objs_[w[i + 1]].kind == "node")
          o.nodes.push_back(w[++i]);
      } else if (w[i] == "optional")
        optional = true;
      else if (w[i] == "recovery")
        recovery = std::stoi(w.at(++i));
      else if (w[i] == "class")
        cls = w.at(++i);
      else if (w[i] == "online")
        state = 1;
      else if (w[i] == "any")
        policy = 0;
      else if (w[i] == "ordered")
        policy = 1;
      else if (w[i] == "failback")
        policy = 3;
      else
        fail("unknown option " + w[i]);
    }
    // The group and the nodes must have been defined earlier: an unknown group is refused here,
    // and an unknown word after "on" ends the node list and is then refused as an option.
    if (o.group.empty() || !objs_.count(o.group)) fail("a resource needs its group: in G");
    if (o.nodes.empty()) fail("a resource needs its nodes: on N...");
    if (replace) {
      std::vector<std::string> plain;
      for (const std::string& x : w)
        if (x != "replace") plain.push_back(x);
      // Nothing has been recorded or pushed so far. replaceTree opens the transaction and calls
      // this method again with the plain words.
      return replaceTree(o.group, plain);
    }
    o.definition = w;
    reuseIds(o.short_);
    beginPush();
    if (o.kind == "fixed") {
      o.engine = o.short_ + "/Fixed/" + cls + "/" + o.nodes.at(0);
      const bool isNew = IXOfindResource(e_, o.engine.c_str()) == nullptr;
      // makeFixed is about to take this same id with its ++ids_, so the record and the resource's
      // config/pointer agree.
      o.id = ids_ + 1;
      IxoResource* r = makeFixed(o, o.engine, o.nodes[0], isNew, state, false);
      attrs(r, !optional, 0, recovery);
      o.constituents[o.nodes[0]] = o.engine;
      remember(o);
      member(o.group, o.engine);
      // makeFixed writes 0 here, as for the constituents of a larger resource. A fixed resource
      // standing on its own is managed itself, so the flag is put back to 1.
      IXOResourceSetVarInt(r, "flag/isManagedResource", 1);
      endPush();
      return;
    }
    const bool conc = o.kind == "concurrent";
    if (!conc && o.kind != "floating") fail("unknown kind " + o.kind);
    o.engine = o.short_ + (conc ? "/Concurrent/" : "/Float/") + cls;
    o.id = ++ids_;
    check(IXOinsClearResourceSelection(e_), "ClearResourceSelection", true);
    const bool isNew = IXOfindResource(e_, o.engine.c_str()) == nullptr;
    const std::string anchor = o.short_ + "/CleanupAnchor/" + cls;
    check(IXOinsCreateGroup(e_, conc ? "Server" : "Move", o.engine.c_str()), "CreateGroup");
    if (conc) {
      // A concurrent resource gets a second group that collects its cleanup forms. It points to
      // the aggregate by CleanUp, the relationship supporterCheck follows from the anchor.
      check(IXOinsCreateGroup(e_, "Move", anchor.c_str()), "CreateGroup anchor");
      relate("CleanUp", o.engine);
    }
    IxoResource* r = res(o.engine);
    commonVars(r, o, conc ? 4 : 2, conc ? "Concurrent Selector" : "Floating Selector", o.nodes, isNew);
    IXOResourceSetVarInt(r, "flag/isManagedResource", 1);
    // For a concurrent resource the anchor was created last, so the aggregate is selected again
    // before the links and relationships meant for it.
    select(o.engine);
    link({"BasicAgent", "ClusterManager"});
    relate("InCluster", "Cluster");
    attrs(r, !optional, policy, recovery);
    var(r, "member/count", static_cast<Ixo_Int>(o.nodes.size()), "Initial member count");
    var(r, "instance/count", 1, "Instances count");
    IxoResource* a = nullptr;
    if (conc) {
      a = res(anchor);
      // The anchor is made together with its aggregate, so the aggregate being new decides for
      // both. On a later push its state is left alone.
      if (isNew) {
        IXOResourceSetVarInt(a, "status/reported", 1);
        IXOResourceSetVarInt(a, "status/observed", 1);
        IXOResourceSetVarInt(a, "status/automation", 4);
        IXOResourceSetVarInt(a, "resource/disallowed", 0);
        IXOResourceSetVarInt(a, "status/desired", 2);
      }
      IXOResourceSetVarInt(a, "flag/publish", 0);
      // The anchor carries the same handle as the aggregate, since both belong to one object.
      var(a, "config/pointer", 0, pointer(o.id).c_str());
      var(a, "resource/nature", 2, "Concurrent cleanup anchor");
    }
    static const char* agg[] = {"Aggregate: AutomaticRecovery", "Aggregate: LockOnResFailure",
                                "Aggregate: LockOnAnyFailure"};
    int seq = 0;
    for (const std::string& n : o.nodes) {
      const std::string ce = o.short_ + "/Fixed/" + cls + "/" + n;
      const bool cNew = IXOfindResource(e_, ce.c_str()) == nullptr;
      // This leaves the constituent selected, which is why the loop selects the aggregate again
      // before adding HasMember and Selects.
      IxoResource* c = makeFixed(o, ce, n, cNew, state, false);
      attrs(c, true, 0, 0);
      ++seq;
      // The first constituent starts as Unbound. This happens only when the aggregate is new, so a
      // later push does not overwrite a binding made since.
      if (isNew && seq == 1) IXOResourceSetVarInt(c, "status/binding", 1);
      // Overwrites what attrs has just written, because the recovery policy comes from the
      // aggregate and its text says so.
      var(c, "recovery/policy", recovery, agg[recovery]);
      select(o.engine);
      relate("HasMember", ce);
      // The number follows the order of the nodes in the definition: the first node gives
      // Selects/1, the second Selects/2.
      relate("Selects/" + std::to_string(seq), ce);
      o.constituents[n] = ce;
      if (conc) {
        // The cleanup form mirrors the constituent: same node, and the same number below the
        // anchor. Keeping its name by node lets report and moveState update both together.
        const std::string cl = o.short_ + "/CleanupFix/" + cls + "/" + n;
        IxoResource* cc = makeFixed(o, cl, n, IXOfindResource(e_, cl.c_str()) == nullptr, state, true);
        (void)cc;
        select(anchor);
        relate("HasMember", cl);
        relate("Selects/" + std::to_string(seq), cl);
        o.cleanups[n] = cl;
      }
    }
    remember(o);
    member(o.group, o.engine);
    endPush();
  }

  void defineRelation(const std::vector<std::string>& w) {
    if (w.size() < 4) fail("relation S TYPE T [COND]");
    // Lines are recorded only outside a replace. replaceTree walks this very list while calling
    // here, so adding to it then would repeat relations and could move the storage under the loop.
    if (!replacing_) relations_.push_back(w);
    const Obj& s = objs_.at(w[1]);
    const Obj& t = objs_.at(w[3]);
    const std::string cond = w.size() > 4 ? w[4] : "";
    static const std::set<std::string> conds{
        "", "IfOnline", "IfOffline", "IfNotOnline", "IfNotOffline", "IfPossible"};
    if (!conds.count(cond)) fail("unknown condition " + cond);
    const bool isAgg = s.kind != "group" && s.kind != "node";
    // True for a source that is neither a group nor a node, or for a concurrent target. An
    // unconditional DependsOn then becomes DependsOn/Chosen, while a condition takes that place
    // otherwise, as in DependsOn/IfOnline.
    const bool dyn = isAgg || t.kind == "concurrent";
    auto name = [&](const std::string& base, bool dependsOn) {
      if (dependsOn && dyn && cond.empty()) return base + "/Chosen";
      return cond.empty() ? base : base + "/" + cond;
    };
    std::vector<std::string> rels;
    const std::string& type = w[2];
    // DependsOn also places the two together, so it makes two relationships; DependsOnAny is the
    // same without Collocated. With IfOnline both names carry the suffix: DependsOn/IfOnline and
    // Collocated/IfOnline.
    if (type == "DependsOn") {
      rels = {name("DependsOn", true), name("Collocated", false)};
    } else if (type == "DependsOnAny") {
      rels = {name("DependsOn", true)};
    } else if (type == "StartAfter") {
      rels = {name("StartsAfter", false)};
    } else if (type == "StopAfter") {
      rels = {name("StopsAfter", false)};
    } else if (type == "Collocated" || type == "AntiCollocated" || type == "Affinity" ||
               type == "AntiAffinity" || type == "ForceDown" || type == "CollocatedSite" ||
               type == "AntiCollocatedSite") {
      rels = {name(type, false)};
    } else {
      fail("unknown relation " + type);
    }
    beginPush();
    for (const std::string& rel : rels) {
      // Both the variable and the relationship go to the selected source, so it is selected for
      // each of the relationships.
      select(s.engine);
      check(IXOinsSetSingleNumericVariable(e_, "flag/ignoredRelTarget", 0), "SetSingleNumericVariable");
      relate(rel, t.engine);
    }
    endPush();
  }

  // ---- run time
  std::string leafOf(const std::string& shortName, const std::string& node) {
    const Obj& o = objs_.at(shortName);
    // A fixed resource has one leaf, so a node given with it is not needed and not checked. The
    // other kinds must name a node that has a constituent.
    if (o.kind == "fixed") return o.engine;
    if (node.empty()) fail(shortName + " needs: on N");
    auto it = o.constituents.find(node);
    if (it == o.constituents.end()) fail(shortName + " has no constituent on " + node);
    return it->second;
  }
  // "R [on N] rest..." -> leaf engine name and the index after it.
  std::string leafArg(const std::vector<std::string>& w, std::size_t& i) {
    // Moves the index past the words it used, so the caller goes on reading right behind them,
    // with or without "on N".
    const std::string s = w.at(i++);
    std::string node;
    if (i < w.size() && w[i] == "on") {
      node = w.at(i + 1);
      i += 2;
    }
    return leafOf(s, node);
  }

  void report(const std::vector<std::string>& w) {
    std::size_t i = 1;
    const std::string s = w.at(1);
    std::string node;
    i = 2;
    if (w.at(i) == "on") {
      node = w.at(i + 1);
      i += 2;
    }
    const std::string leaf = leafOf(s, node);
    // These are the codes that reportFixed switches on, without the manual bit, which is added
    // below.
    static const std::map<std::string, int> states{
        {"unknown", 0}, {"online", 1},         {"offline", 2},        {"failed", 3},
        {"stuck", 4},   {"pending-online", 5}, {"pending-offline", 6}};
    auto st = states.find(w.at(i));
    if (st == states.end()) fail("unknown state " + w[i]);
    int state = st->second;
    if (i + 1 < w.size() && w[i + 1] == "manual") state |= 128;
    openSequence();
    reportFixed(res(leaf), state);
    const Obj& o = objs_.at(s);
    // A concurrent constituent has a cleanup form on the same node, and the same report goes to
    // both. For other kinds nothing is found here.
    auto cl = o.cleanups.find(node);
    if (cl != o.cleanups.end()) reportFixed(res(cl->second), state);
  }

  void result(const std::vector<std::string>& w) {
    std::size_t i = 1;
    const std::string leaf = leafArg(w, i);
    IxoResource* r = res(leaf);
    openSequence();
    const std::string kind = w.at(i);
    // The order still outstanding decides only the wording of the accepted text: 16 names the
    // offline action, 512 the reset, and any other value the online action.
    const Ixo_Int out = IXOResourceGetVarInt(r, "order/automation/outstanding");
    const char* act = out == 16 ? "ACT_SEND_OFFLINE" : out == 512 ? "ACT_SEND_RESET" : "ACT_SEND_ONLINE";
    auto progress = [&](Ixo_Int p, Ixo_Int reason, const std::string& text) {
      var(r, "order/automation/progress", p, text.c_str());
      var(r, "order/automation/progress/reason", reason, text.c_str());
    };
    if (kind == "accepted") {
      progress(2, 0, std::string("Return code 0x0 from action '") + act + "'");
    } else if (kind == "rejected") {
      progress(1, 4096, "RM Returned Error");
    } else if (kind == "quorum") {
      // A quorum failure is reported twice, as the result of this order and as the cluster's own
      // state, where 3 means lost and pending.
      progress(1, 8, "Lost Quorum");
      var(res("Cluster"), "flag/quorum", 3, "Quorum lost, pending");
    } else if (kind == "timed-out") {
      progress(4, 2048, "Online timed out.");
    } else if (kind == "failed") {
      progress(8, 128, "Retries Exceeded");
    } else {
      fail("unknown result " + kind);
    }
  }

  unsigned priorityWord(unsigned prio, std::string& source, const std::string& comments = "") {
    // The base word carries the priority and the source adds a small amount. Priority 1 from the
    // operator gives 0x2720000 + 0x8000 = 0x2728000. The source thus ranks requests of equal
    // priority but never lifts one into the next class.
    unsigned word = prio == 0 ? 0x1720000 : prio == 1 ? 0x2720000 : prio == 2 ? 0x3720000 : 0x720000;
    std::string low = source;
    // The source is matched without regard to case and written back in its fixed spelling through
    // the reference; any other name becomes UNKNOWN and adds nothing. Callers must therefore use
    // the source only after this call.
    std::transform(low.begin(), low.end(), low.begin(), ::tolower);
    if (low == "extsched") {
      word += 0x2000;
      source = "ExtSched";
    } else if (low == "automation") {
      word += 0x4000;
      source = "Automation";
    } else if (low == "operator") {
      word += 0x8000;
      source = "Operator";
    } else
      source = "UNKNOWN";
    // A failure lock has one fixed word, whichever priority and source were computed above.
    if (comments.rfind("LockedByFailureOf ", 0) == 0) word = 0x3780000;
    return word;
  }

  void request(const std::vector<std::string>& w) {
    const std::string what = w.at(1);
    const Obj& g = objs_.at(w.at(2));
    std::string source = "Operator";
    unsigned prio = 1;
    std::vector<std::string> nodes;
    for (std::size_t i = 3; i < w.size(); ++i) {
      if (w[i] == "source")
        source = w.at(++i);
      else if (w[i] == "priority")
        prio = static_cast<unsigned>(std::stoul(w.at(++i)));
      else if (w[i] == "nodes") {
        while (i + 1 < w.size()) nodes.push_back(w[++i]);
      } else
        fail("unknown request option " + w[i]);
    }
    openSequence();
    select(g.engine);
    std::vector<Ixo_Variable_Structure> vars;
    std::vector<std::string> keep;
    keep.reserve(8);
    auto addVar = [&](const std::string& n, const std::string& t) {
      keep.push_back(n);
      keep.push_back(t);
      // The name and text pointers stay null for now. The strings may still move when keep grows,
      // so fixVars fills the pointers in only after the last one has been added.
      vars.push_back({nullptr, 1, nullptr});
    };
    // Variable k has its name at 2k and its text at 2k + 1 in keep. The result points into vars
    // and keep, so neither may change until the request has been added.
    auto fixVars = [&]() {
      for (std::size_t k = 0; k < vars.size(); ++k) {
        vars[k].name = keep[2 * k].c_str();
        vars[k].str_value = keep[2 * k + 1].c_str();
      }
      return Ixo_Variable_Array_Structure{static_cast<Ixo_Int>(vars.size()), vars.data()};
    };
    if (what == "online" || what == "offline") {
      // Has to come before the request is added, since it also puts the source into its final
      // spelling.
      const unsigned word = priorityWord(prio, source);
      addVar("request/desiredStatus/operator", "golden");
      Ixo_Variable_Array_Structure a = fixVars();
      check(IXOinsAddRequest(e_, "desiredStatus", source.c_str(), "Request Online", what == "online" ? 8 : 4,
                             static_cast<Ixo_Int>(word), 0x40000100, 0, 0, &a),
            "AddRequest");
      IXOinsEvaluate(e_);
    } else if (what == "move") {
      const unsigned word = priorityWord(prio, source);
      std::string text;
      if (nodes.empty()) {
        // Where the group's chosen members run: HasMember, flag/chosen 1,
        // RunsOn, nature 32.
        const char* rels[] = {"HasMember", nullptr};
        // The walk replaces the selection step by step: the group's members, those chosen, what
        // they run on, and of that only the nodes.
        IXOinsAddByRelationship(e_, 1, 0, rels);
        Ixo_Int one = 1;
        IXOinsFilterByVariableValues(e_, "flag/chosen", 1, &one);
        const char* runs[] = {"RunsOn", nullptr};
        IXOinsAddByRelationship(e_, 1, 0, runs);
        Ixo_Int node = 32;
        IXOinsFilterByVariableValues(e_, "resource/nature", 1, &node);
        struct Ctx {
          std::string* text;
          Runner* self;
        } ctx{&text, this};
        IXOforEachSelectedResource(
            e_,
            [](IxoResource* r, void* c) {
              auto* x = static_cast<Ctx*>(c);
              if (!x->text->empty()) *x->text += " ";
              *x->text += IxoResourceGetName(r);
              // Each node where a chosen member runs is closed for this move, so that the members
              // have to go elsewhere.
              IXOResourceSetVar(r, "node/move/excluded", 1, "Node excluded for move");
              return 1;
            },
            &ctx);
        // The search above left the nodes selected. Without this the move request would land on
        // them instead of on the group.
        select(g.engine);
      } else {
        for (const std::string& n : nodes) {
          IXOResourceSetVar(res(objs_.at(n).engine), "node/move/excluded", 1, "Node excluded for move");
        }
      }
      Ixo_Variable_Array_Structure a = fixVars();
      check(IXOinsAddRequest(e_, "desiredMove", source.c_str(), "Request Online", 2,
                             static_cast<Ixo_Int>(word), 0x40000100, 0, 0, &a),
            "AddRequest");
      IXOinsEvaluate(e_);
    } else if (what == "exclude") {
      const unsigned word = priorityWord(prio, source);
      std::string text;
      // Full engine names with a blank between them. When the engine hands this text back, drain
      // looks for the name of a resource's node in it.
      for (const std::string& n : nodes) text += (text.empty() ? "" : " ") + objs_.at(n).engine;
      addVar("request/excluded/nodelist", text);
      Ixo_Variable_Array_Structure a = fixVars();
      check(IXOinsAddRequest(e_, "excluded", source.c_str(), "Request Online", 1, static_cast<Ixo_Int>(word),
                             0x40000100, 0, 0, &a),
            "AddRequest");
      IXOinsEvaluate(e_);
    } else if (what == "lock" || what == "failure-lock") {
      // The comment exists only to make priorityWord choose the failure lock's fixed word. Its
      // prefix is what counts, and the source is set to Automation.
      std::string comments = what == "failure-lock" ? "LockedByFailureOf x" : "";
      if (what == "failure-lock") source = "Automation";
      const unsigned word = priorityWord(prio, source, comments);
      addVar("request/lock/force", "Force");
      Ixo_Variable_Array_Structure a = fixVars();
      // Unlike the other requests this one is not evaluated here; whether it is granted shows at
      // the scenario's next evaluate.
      check(IXOinsAddRequest(e_, "lock", source.c_str(), "Test and grant order lock", 1,
                             static_cast<Ixo_Int>(word), 0, 0, 0, &a),
            "AddRequest");
    } else {
      fail("unknown request " + what);
    }
  }

  void withdraw(const std::vector<std::string>& w) {
    const std::string what = w.at(1);
    const Obj& g = objs_.at(w.at(2));
    std::string source = w.size() > 4 && w[3] == "source" ? w[4] : "Operator";
    std::string s2 = source;
    // Only the spelling is wanted. Requests are found by type and source, so the source has to be
    // written as request wrote it; the returned word is not used.
    priorityWord(1, s2);
    if (what == "lock" && source == "Automation") s2 = "Automation";
    const char* type = what == "move"      ? "desiredMove"
                       : what == "exclude" ? "excluded"
                       : what == "lock"    ? "lock"
                                           : "desiredStatus";
    openSequence();
    select(g.engine);
    const int rc = IXOinsRemoveRequest(e_, type, s2.c_str());
    // Answers below 5 pass, so withdrawing something that is not there does not end the command
    // with an error.
    if (rc >= 5) fail("RemoveRequest answered " + std::to_string(rc));
    if (what != "lock") IXOinsEvaluate(e_);
  }

  void lockTree(const std::vector<std::string>& w) {
    const Obj& g = objs_.at(w.at(1));
    const bool force = w.size() > 2 && w[2] == "force";
    openSequence();
    IxoResource* r = res(g.engine);
    // Locks are counted. Only the step from 0 to 1 asks the engine; a further lock just raises the
    // count and reports it.
    const Ixo_Int count = IXOResourceGetVarInt(r, "lock/count") + 1;
    IXOResourceSetVarInt(r, "lock/count", count);
    if (count != 1) {
      out_.push_back("lock counted (" + std::to_string(count) + ")");
      return;
    }
    select(g.engine);
    IXOsetSuspendResetLoopProtection(e_, 1);
    Ixo_Variable_Structure fv{"request/lock/force", 1, "Force"};
    Ixo_Variable_Array_Structure a{1, &fv};
    // A forced lock goes in with priority 0 and the force variable, an ordinary one with priority
    // 1 and no variables.
    check(IXOinsAddRequest(e_, "lock", "zenor", "Test and grant order lock", 1, force ? 0 : 1, 0, 0, 0,
                           force ? &a : nullptr),
          "AddRequest");
    // The answer is needed now, so the engine evaluates at once instead of at the end of the work
    // item.
    check(IXOinsEvaluate(e_), "Evaluate", true);
    // The top bit is masked out, so 0x80000001 counts as granted just like 1.
    if ((IXOResourceGetVarInt(r, "lock/status") & 0x7FFFFFFF) == 1) {
      out_.push_back("lock granted");
    } else {
      // A refused lock is undone completely: the count goes back and the request is taken out, so
      // a later lock starts from 0 again. The status in the output is read after that removal.
      IXOResourceSetVarInt(r, "lock/count", count - 1);
      select(g.engine);
      check(IXOinsRemoveRequest(e_, "lock", "zenor"), "RemoveRequest");
      out_.push_back("lock refused (lock/status " + std::to_string(IXOResourceGetVarInt(r, "lock/status")) +
                     ")");
    }
  }

  void unlockTree(const std::vector<std::string>& w) {
    const Obj& g = objs_.at(w.at(1));
    openSequence();
    IxoResource* r = res(g.engine);
    const Ixo_Int count = IXOResourceGetVarInt(r, "lock/count") - 1;
    IXOResourceSetVarInt(r, "lock/count", count);
    // The request stays until the last lock is given back: after two locks the first unlock only
    // brings the count from 2 to 1.
    if (count != 0) return;
    select(g.engine);
    const int rc = IXOinsRemoveRequest(e_, "lock", "zenor");
    if (rc >= 5) fail("RemoveRequest answered " + std::to_string(rc));
  }

  // ---- the drain of the agent queue, as the daemon reads it
  Ixo_Int orderNum(AgentOrder* o, const char* n, bool& found, const char** text = nullptr) {
    Ixo_Int v = 0;
    // A name the order does not carry gives 0 with found set to false. Callers that must tell a
    // real 0 from a missing name look at found.
    found = find_inAgentOrder(o, n, &v, text) == 0;
    return v;
  }
  // Answers an empty string when the name is present. Otherwise the text ends up in the output
  // line, where the test fails on the word MISSING.
  std::string need(AgentOrder* o, const char* n) {
    bool found = false;
    orderNum(o, n, found);
    return found ? "" : std::string(" MISSING ") + n;
  }

  bool drain() {
    bool again = false;
    bool confirmAsked = false;
    bool orderTaken = false;
    while (AgentQueueHasMoreOrders(queue_) != 0) {
      // Each order is dequeued, turned into one output line and deleted at the end of the loop.
      // Role and name are copied into strings, and texts found in the order are used only before
      // that deletion.
      AgentOrder* o = AgentQueueDequeue(queue_);
      const std::string role = getOrderRole(o);
      const unsigned id = getOrderId(o);
      const std::string name = getOrderName(o);
      bool found = false;
      const char* ptr = nullptr;
      orderNum(o, "config/pointer", found, &ptr);
      // Collects what the daemon would miss in this order, beginning with the handle that every
      // order has to carry as text.
      std::string contract = found && ptr != nullptr ? "" : " MISSING config/pointer";
      if (role == "ClusterManager") {
        std::string line;
        // The ids the daemon turns into actions need "flag/failed".
        static const std::set<unsigned> actionIds{1, 2, 4, 8, 16, 32, 128, 256, 512};
        const Ixo_Int failed = orderNum(o, "flag/failed", found);
        if (!found && actionIds.count(id) != 0) contract += " MISSING flag/failed";
        if (id == 1) {
          line = "order Online " + name;
          // Set for the ids that stand for an action in progress. It keeps a confirm in the same
          // drain from causing another round, as the answer to the action is awaited first.
          orderTaken = true;
        } else if (id == 2) {
          line = "order Offline " + name;
          orderTaken = true;
        } else if (id == 4) {
          const char* node = nullptr;
          orderNum(o, "request/reset/node", found, &node);
          if (!found) contract += " MISSING request/reset/node";
          line = "order Reset " + name + " node=" + (node != nullptr ? node : "-");
          orderTaken = true;
        } else if (id == 8 || id == 256 || id == 512) {
          line = std::string("order ") +
                 (id == 8     ? "MovePrepare"
                  : id == 256 ? "CleanupPostprocessing"
                              : "CleanupReset") +
                 " " + name;
          orderTaken = true;
          // Only a move prepare has this further condition, which depends on the state of the
          // resources and not on the contents of the order.
          if (id == 8) supporterCheck(name, contract);
        } else if (id == 1024) {
          line = "order ResetCleanupTimer " + name;
        } else if (id == 64) {
          const Ixo_Int obs = orderNum(o, "status/observed", found);
          const Ixo_Int des = orderNum(o, "status/desired", found);
          const Ixo_Int flag = orderNum(o, "flag/cleanup", found);
          line = "order Replicate " + name + " observed=" + observedName(obs) +
                 " desired=" + desiredName(des) +
                 " flag=" + hex(static_cast<long>(static_cast<std::uint32_t>(flag)));
          // Kept until the scenario says "replicated". Should the same resource be ordered again
          // before that, the later flag counts.
          replicated_[name] = static_cast<std::uint32_t>(flag);
        } else if (id == 4096) {
          line =
              "order Disconnect " + name + " nature=" + std::to_string(orderNum(o, "resource/nature", found));
        } else {
          line = "order " + std::to_string(id) + " " + name + " UNEXPECTED-ID";
        }
        if (failed == 1) line += " failed";
        out_.push_back(line + contract);
      } else if (role == "CMObserver") {
        const bool cluster = name == "Cluster";
        // A plain fixed resource has nature exactly 1 and gets a short line. Cleanup forms with
        // 1025, groups and aggregates go on to the full update below.
        if (id == 1 && !cluster &&
            IXOResourceGetVarInt(IXOfindResource(e_, name.c_str()), "resource/nature") == 1) {
          const Ixo_Int obs = orderNum(o, "status/observed", found);
          out_.push_back("update " + name + " observed=" + observedName(obs) +
                         (obs == 2 ? " -> daemon records INELIGIBLE" : "") + contract);
        } else if (id == 1) {
          // The daemon needs these four to publish a group state, so each is checked by name
          // before its value is read. request/busy and lock/status may be absent and then print as
          // 0.
          contract += need(o, "status/observed") + need(o, "status/binding") + need(o, "status/desired") +
                      need(o, "order/move/phase");
          const Ixo_Int obs = orderNum(o, "status/observed", found);
          const Ixo_Int bind = orderNum(o, "status/binding", found);
          const Ixo_Int des = orderNum(o, "status/desired", found);
          const Ixo_Int phase = orderNum(o, "order/move/phase", found);
          const Ixo_Int busy = orderNum(o, "request/busy", found);
          const Ixo_Int lock = orderNum(o, "lock/status", found);
          bool bad = false;
          const std::string st = groupState(obs, bind, des, bad);
          out_.push_back("update " + name + " observed=" + observedName(obs) +
                         " binding=" + bindingName(bind) + " desired=" + desiredName(des) +
                         " lock=" + std::to_string(lock) + " busy=" + std::to_string(busy) +
                         " phase=" + hex(phase) + " -> " + st + contract);
        } else if (id == 2) {
          contract += need(o, "node/excluded") + need(o, "flag/mode");
          out_.push_back("node-empty " + name +
                         " excluded=" + std::to_string(orderNum(o, "node/excluded", found)) +
                         " mode=" + std::to_string(orderNum(o, "flag/mode", found)) + contract);
        } else if (id == 4) {
          const Ixo_Int mode = orderNum(o, "flag/mode", found);
          if (!found) contract += " MISSING flag/mode";
          std::string line = "cluster-empty mode=" + std::to_string(mode);
          // Mode 2 is a stop that waits for the cluster to become empty. This observation says
          // that it is, so the runner finishes the stop as the daemon would and sets the mode to
          // 0.
          if (mode == 2) {
            var(res("Cluster"), "flag/mode", 0, "Delayed Stop completed");
            line += " -> flag/mode 0 (delayed stop complete)";
          }
          out_.push_back(line + contract);
        } else if (id == 0x20) {
          contract += need(o, "flag/mode");
          // Builds the state from single bits: an empty cluster that is still automating resources
          // gives 0x10 + 0x40 = 0x50. Each variable is compared with a value of its own, and a
          // missing one reads as 0 and adds nothing.
          unsigned state = 0;
          if (orderNum(o, "%bd:clusterEmpty", found) != 0) state |= 0x10;
          if (orderNum(o, "%bd:hasInvalidReference", found) == 1) state |= 0x20;
          if (orderNum(o, "%bd:isAutomatingResources", found) == 2) state |= 0x40;
          if (orderNum(o, "%bd:hasUninitializedResources", found) == 1) state |= 0x100;
          out_.push_back("cluster-update mode=" + std::to_string(orderNum(o, "flag/mode", found)) +
                         " -> state " + hex(state) + contract);
        } else if (id == 0x40) {
          const char* text = nullptr;
          orderNum(o, "request/excluded/nodelist", found, &text);
          if (!found) contract += " MISSING request/excluded/nodelist";
          IxoResource* r = IXOfindResource(e_, name.c_str());
          Ixo_Int flag = 0;
          // The flag becomes 1 when one of the nodes the resource runs on is named in the list. It
          // is written in both cases, so a resource no longer covered goes back to 0.
          if (r != nullptr && text != nullptr) {
            for (const auto& rel : r->out) {
              if (rel.name == "RunsOn" && std::strstr(text, rel.target->name.c_str()) != nullptr) flag = 1;
            }
          }
          if (r != nullptr) {
            IXOResourceSetVarInt(r, "resource/excluded", flag);
            // Only an exclusion asks for another round; clearing the flag does not.
            if (flag == 1) {
              IXOresetLoopProtection(e_);
              confirmAsked = true;
            }
          }
          out_.push_back("exclude-flag " + name + " nodelist=\"" + (text != nullptr ? text : "") +
                         "\" -> resource/excluded=" + std::to_string(flag) + contract);
        } else if (id == 8) {
          // The daemon sets the variable the text names and asks for another
          // look, unless an order was taken in the same drain.
          const char* text = nullptr;
          const Ixo_Int value = orderNum(o, "flag/confirm", found, &text);
          if (!found) contract += " MISSING flag/confirm";
          IxoResource* r = IXOfindResource(e_, name.c_str());
          // The text of flag/confirm is itself the name of the variable to set, and its number is
          // the value. With an empty name nothing is set, though another look is still asked for.
          if (r != nullptr && text != nullptr && *text != '\0') IXOResourceSetVarInt(r, text, value);
          IXOresetLoopProtection(e_);
          confirmAsked = true;
          out_.push_back("confirm " + name + " " + (text != nullptr ? text : "-") + "=" +
                         std::to_string(value) + contract);
        } else if (id == 0x1000) {
          out_.push_back("disconnect " + name +
                         " nature=" + std::to_string(orderNum(o, "resource/nature", found)) + contract);
        } else {
          out_.push_back("observation " + std::to_string(id) + " " + name + " UNEXPECTED-ID");
        }
      } else {
        out_.push_back("order role " + role + " " + std::to_string(id) + " " + name);
      }
      delete_AgentOrder(o);
    }
    // Another round is due only when a confirmation or exclusion asked for it and no action order
    // was handed out in this drain.
    return again || (confirmAsked && !orderTaken);
  }

  // A move prepare of a concurrent resource whose daemon finds no
  // constituent to clean is refused without an answer: the engine must
  // only ask when one passes the daemon's test.
  void supporterCheck(const std::string& name, std::string& contract) {
    IxoResource* owner = IXOfindResource(e_, name.c_str());
    if (owner == nullptr) return;
    IxoResource* agg = nullptr;
    for (const auto& rel : owner->out) {
      // Only a concurrent resource's anchor has a CleanUp relationship, and it leads to the
      // aggregate whose constituents are judged below.
      if (rel.name == "CleanUp") agg = rel.target;
    }
    if (agg == nullptr) return;  // floating: the daemon picks the constituent itself
    bool any = false;
    for (const auto& rel : agg->out) {
      if (rel.name != "HasMember") continue;
      IxoResource* p = rel.target;
      const Ixo_Int nature = IXOResourceGetVarInt(p, "resource/nature");
      const Ixo_Int cleanup = IXOResourceGetVarInt(p, "flag/cleanup");
      const Ixo_Int automation = IXOResourceGetVarInt(p, "status/automation");
      const Ixo_Int observed = IXOResourceGetVarInt(p, "status/observed");
      // A candidate is a fixed form with cleanup bits 1 and 0x40000000 both set, no automation bit
      // 8 or 16, and an observed state within 0xE00F. Offline (4) passes since 4 & 0xE00F is 4;
      // Online (0x200) gives 0 and does not. One such constituent is enough.
      any = any || ((nature & 1) != 0 && (cleanup & 1) != 0 && (cleanup & 0x40000000) != 0 &&
                    (automation & (8 | 16)) == 0 && (observed & 0xE00F) != 0);
    }
    if (!any) contract += " MISSING cleanup-candidate";
  }

  void evaluate() {
    openSequence();
    // Ending the work item is what makes the engine decide; its orders then wait in the queue for
    // drain. With the flag reset below, the next command starts a new work item.
    check(IXOinsEndWorkitem(e_, nullptr, nullptr), "EndWorkitem");
    inSequence_ = false;
    // A drain that asks for another look ends the work item again and reads the new orders. The
    // limit of five keeps a scenario whose confirmations never settle from running forever.
    for (int redo = 0; redo < 5; ++redo) {
      if (!drain()) break;
      out_.push_back("(evaluated again)");
      check(IXOinsEndWorkitem(e_, nullptr, nullptr), "EndWorkitem");
    }
    // A line is printed even when no order came, so the scenario file shows that the engine had
    // nothing to do.
    if (out_.empty()) out_.push_back("nothing");
  }

  void show(const std::vector<std::string>& w) {
    std::string engine = w.at(1);
    std::size_t i = 2;
    // A short name is translated, with "on N" leading to the constituent. Any other word is taken
    // as a full engine name, which is how cleanup forms, anchors and the Cluster can be shown.
    if (objs_.count(engine)) {
      std::string node;
      if (i < w.size() && w[i] == "on") {
        node = w.at(i + 1);
        i += 2;
      }
      const Obj& o = objs_.at(engine);
      engine = node.empty() ? o.engine : leafOf(engine, node);
    }
    IxoResource* r = res(engine);
    std::string line = engine;
    for (; i < w.size(); ++i) {
      const char* t = IXOResourceGetVarStr(r, w[i].c_str());
      const Ixo_Int v = IXOResourceGetVarInt(r, w[i].c_str());
      // Bit sets with the top bit (cleanup flags) read better in hexadecimal.
      line += " " + w[i] + "=" +
              (v < 0 ? hex(static_cast<long>(static_cast<std::uint32_t>(v))) : std::to_string(v));
      if (t != nullptr && *t != '\0') line += "(" + std::string(t) + ")";
    }
    out_.push_back(line);
  }

  // The daemon's move-state report of a constituent: the cleanup form is
  // the primary when there is one, the resource itself then gets only the
  // flags.
  void moveState(const std::vector<std::string>& w) {
    std::size_t i = 1;
    const std::string s = w.at(1);
    // Moves i behind the resource, so the state word comes next. In the message further down, w[i
    // - 1] is that word because the lookup has already stepped over it.
    const std::string leaf = leafArg(w, i);
    static const std::map<std::string, std::pair<Ixo_Int, const char*>> states{
        {"none", {1, "None"}},
        {"preparing", {2, "Preparing"}},
        {"ready", {4, "Ready"}},
        {"failed", {32, "Failed"}},
        {"unsupported", {64, "Not Supported"}}};
    auto st = states.find(w.at(i++));
    if (st == states.end()) fail("unknown move state " + w[i - 1]);
    Ixo_Int flags = 0;
    std::string target;
    for (; i < w.size(); ++i) {
      if (w[i] == "cleanup") {
        // The cleanup mark is a bit added to the state: "ready cleanup" is stored as 4 + 0x2000 =
        // 0x2004.
        flags |= 0x2000;
      } else if (w[i] == "target") {
        std::size_t j = i + 1;
        target = leafArg(w, j);
        // leafArg has left j behind the target's words; one is taken off because the loop adds it
        // again.
        i = j - 1;
      } else {
        fail("unknown move state option " + w[i]);
      }
    }
    openSequence();
    std::string node;
    // leafArg gives only the engine name, so the node is found by searching the constituents for
    // it. It is needed to look up the cleanup form on the same node.
    for (const auto& [n, engine] : objs_.at(s).constituents) {
      if (engine == leaf) node = n;
    }
    const auto& cleanups = objs_.at(s).cleanups;
    auto twin = cleanups.find(node);
    IxoResource* primary = res(twin != cleanups.end() ? twin->second : leaf);
    const Ixo_Int has = (flags & 0x2000) != 0 ? 1 : 0;
    IXOResourceSetVar(primary, "status/move/hasCleanup", has, "");
    if (twin != cleanups.end()) {
      IXOResourceSetVar(res(leaf), "status/move/hasCleanup", has, "");
      // The constituent itself gets the bare flags, without the state number, which goes to its
      // cleanup form below.
      IXOResourceSetVarInt(res(leaf), "status/move", flags);
    }
    var(primary, "status/move", st->second.first | flags, st->second.second);
    if (target.empty()) {
      var(primary, "cleanup/target", 0, "");
    } else {
      var(primary, "cleanup/target", 1, target.c_str());
    }
  }

  // The result of an aggregate's order, on the resource the daemon writes
  // it to: a concurrent resource's cleanup form, else the aggregate.
  void moveResult(const std::vector<std::string>& w) {
    const Obj& o = objs_.at(w.at(1));
    // The class is the part behind the last slash, so "r/Concurrent/Quor.Test" leads to
    // "r/CleanupAnchor/Quor.Test", the name defineResource gave the anchor.
    const std::string target = o.kind == "concurrent"
                                   ? o.short_ + "/CleanupAnchor/" + o.engine.substr(o.engine.rfind('/') + 1)
                                   : o.engine;
    IxoResource* r = res(target);
    openSequence();
    const std::string kind = w.at(2);
    auto progress = [&](Ixo_Int p, Ixo_Int reason, const std::string& text) {
      var(r, "moveorder/automation/progress", p, text.c_str());
      var(r, "moveorder/automation/progress/reason", reason, text.c_str());
    };
    if (kind == "accepted") {
      progress(2, 0, "Return code 0x0 from action 'ACT_SEND_PREPARE_MOVE'");
    } else if (kind == "ongoing") {
      progress(2, 0, "Ongoing cleanup reported");
    } else if (kind == "rejected") {
      progress(1, 4, "Return code 0x23 from action 'ACT_SEND_PREPARE_MOVE'");
    } else if (kind == "timed-out") {
      progress(4, 2048, "Cleanup timed out.");
    } else {
      fail("unknown move result " + kind);
    }
  }

  // The control class's dirty-bit action on a constituent.
  void dirtyBit(const std::vector<std::string>& w) {
    std::size_t i = 1;
    IxoResource* r = res(leafArg(w, i));
    const int code = std::stoi(w.at(i));
    // Handled as unsigned because the flag uses the highest bits, which would make a signed value
    // negative.
    const auto d = static_cast<std::uint32_t>(IXOResourceGetVarInt(r, "flag/cleanup"));
    std::uint32_t v = 0;
    // Codes 1 and 4 set the flag, with and without the bit that asks for replication, and 3 clears
    // it. Codes 2 and 5 switch: if bit 1 is set the result is 0, otherwise the value of 1 or 4.
    // Code 0 writes the present value back, and any other code changes nothing.
    switch (code) {
      case 0:
        v = d;
        break;
      case 1:
        v = 0x20000001u;
        break;
      case 2:
        v = (d & 1u) != 0 ? 0 : 0x20000001u;
        break;
      case 3:
        v = 0;
        break;
      case 4:
        v = 1;
        break;
      case 5:
        v = (d & 1u) != 0 ? 0 : 1;
        break;
      default:
        return;
    }
    openSequence();
    IXOResourceSetVarInt(r, "flag/cleanup", static_cast<Ixo_Int>(v));
  }

  // The daemons commit the cleanup list the Replicate orders built, and the
  // master passes each row's flag back: a row that awaited replication
  // comes back replicated before start; a row cleared leaves the list.
  void commitCleanupList() {
    openSequence();
    for (const auto& [name, flag] : replicated_) {
      // Only rows that awaited replication come back, so 0x20000001 returns as 0x80000001 while a
      // row with flag 0 is passed over.
      if ((flag & 0x20000000u) == 0) continue;
      const std::uint32_t back = 0x80000001u;
      IXOResourceSetVarInt(res(name), "flag/cleanup", static_cast<Ixo_Int>(back));
      out_.push_back("cleanup-list " + name + " flag=" + hex(static_cast<long>(back)));
    }
    // Each Replicate order is committed once; a second "replicated" without new orders reports the
    // list as unchanged.
    replicated_.clear();
    if (out_.empty()) out_.push_back("cleanup-list unchanged");
  }

  // The short names of G and everything its tree holds, in definition order.
  std::vector<std::string> treeOf(const std::string& g) {
    std::set<std::string> in{g};
    // objs_ is sorted by name, so a child can come before its parent. With resource a in group b
    // in group g, the first pass over g's tree adds only b and the second adds a. The loop ends
    // with a pass that adds nothing.
    for (bool more = true; more;) {
      more = false;
      for (const auto& [n, o] : objs_) {
        if (!o.group.empty() && in.count(o.group) != 0 && in.insert(n).second) more = true;
      }
    }
    std::vector<std::string> out;
    // Definition order puts a group before what it holds, as making the tree again requires. Names
    // deleted earlier may still be in order_, but they are no longer in the set and drop out here.
    for (const std::string& n : order_)
      if (in.count(n) != 0) out.push_back(n);
    return out;
  }

  // A definition that changes a tree, as the bridge pushes it: one replace
  // that makes the changed tree again whole, with `added` in it, and keeps
  // every other resource as it is in the engine.
  void replaceTree(const std::string& groupShort, const std::vector<std::string>& added) {
    std::string top = groupShort;
    while (!objs_.at(top).group.empty()) top = objs_.at(top).group;
    openSequence();
    // Opened as a replace, so whatever is neither made nor kept below is deleted when it
    // completes. That is why everything outside the tree has to be kept by name.
    check(IXOinsUpdateConfiguration(e_, kResources, 2), "UpdateConfiguration");
    ++token_;
    // reuseIds moves the counter back while old objects are made again, so the highest id is saved
    // to go on from afterwards.
    const unsigned ids = ids_;
    // From here on the definitions add to this transaction instead of opening their own.
    replacing_ = true;
    const std::vector<std::string> tree = treeOf(top);
    std::set<std::string> made;
    unsigned after = ids;
    try {
      for (const std::string& n : tree) {
        // A copy, because the definition methods write a new record under the same name while they
        // are still reading these words.
        const std::vector<std::string> def = objs_.at(n).definition;
        if (objs_.at(n).kind == "group") {
          defineGroup(def);
        } else {
          defineResource(def);
        }
      }
      // The old objects have their ids back; the added resource must get fresh ones, so the
      // counter returns to the value from before the replace.
      ids_ = ids;
      defineResource(added);
      after = ids_;
      std::set<std::string> inTree(tree.begin(), tree.end());
      inTree.insert(added.at(1));
      // Relations come last because both ends must exist. Those whose source lies in the tree are
      // made again, since making the source again in a replace drops them.
      for (const auto& rel : relations_)
        if (inTree.count(rel.at(1)) != 0) defineRelation(rel);
      // Gathers the engine names behind each short name: constituents, cleanup forms and, for a
      // concurrent resource, the anchor, which the record does not list.
      for (const std::string& n : inTree) {
        const Obj& o = objs_.at(n);
        made.insert(o.engine);
        for (const auto& [node, c] : o.constituents) made.insert(c);
        for (const auto& [node, c] : o.cleanups) made.insert(c);
        if (o.kind == "concurrent")
          made.insert(o.short_ + "/CleanupAnchor/" + o.engine.substr(o.engine.rfind('/') + 1));
      }
    } catch (...) {
      // The flag and the counter are put back before the exception goes on to command, so the next
      // definitions open their own pushes again.
      replacing_ = false;
      ids_ = ids;
      throw;
    }
    replacing_ = false;
    ids_ = after;
    std::vector<std::string> keep;
    for (IxoResource* r : inConfiguration(kResources)) {
      if (made.count(r->name) == 0) keep.push_back(r->name);
    }
    // The keeps have to be made before the completion, which deletes by them.
    for (const std::string& k : keep) check(IXOinsKeepResource(e_, k.c_str()), "KeepResource " + k);
    check(IXOinsCompleteConfiguration(e_), "CompleteConfiguration");
  }

  // A push that leaves a tree out: a replace of the resources that keeps
  // everything else, as the bridge's push does when a tree goes.
  void deleteTree(const std::vector<std::string>& w) {
    const Obj& g = objs_.at(w.at(1));
    if (g.kind != "group") fail("delete G: G is a group");
    std::set<std::string> goneShort{g.short_};
    for (bool more = true; more;) {
      more = false;
      for (const auto& [n, o] : objs_) {
        if (!o.group.empty() && goneShort.count(o.group) != 0 && goneShort.insert(n).second) more = true;
      }
    }
    // The set of engine names that may go. The anchor of a concurrent resource is added by hand;
    // otherwise it would be kept without its aggregate.
    std::set<std::string> gone;
    for (const std::string& n : goneShort) {
      const Obj& o = objs_.at(n);
      gone.insert(o.engine);
      for (const auto& [node, c] : o.constituents) gone.insert(c);
      for (const auto& [node, c] : o.cleanups) gone.insert(c);
      if (o.kind == "concurrent") {
        gone.insert(o.short_ + "/CleanupAnchor/" + o.engine.substr(o.engine.rfind('/') + 1));
      }
    }
    openSequence();
    check(IXOinsUpdateConfiguration(e_, kResources, 2), "UpdateConfiguration");
    std::vector<std::string> keep;
    for (IxoResource* r : inConfiguration(kResources)) {
      if (gone.count(r->name) == 0) keep.push_back(r->name);
    }
    for (const std::string& k : keep) check(IXOinsKeepResource(e_, k.c_str()), "KeepResource " + k);
    check(IXOinsCompleteConfiguration(e_), "CompleteConfiguration");
    // The records go only after the engine has completed the replace, as g and the loops above
    // still refer to them.
    for (const std::string& n : goneShort) objs_.erase(n);
  }
  std::vector<IxoResource*> inConfiguration(const char* config) {
    std::vector<IxoResource*> out;
    for (const auto& [name, r] : e_->model->resources) {
      // The pointers belong to the model and are good only until a completion deletes resources,
      // so callers copy the names they need.
      if (r->config != nullptr && r->config->name == config) out.push_back(r.get());
    }
    return out;
  }

  void dispatch(const std::vector<std::string>& w) {
    const std::string& c = w[0];
    IxoResource* cluster = res("Cluster");
    // "node N" alone defines a node, while "node N" with a further word changes one that exists.
    // The length decides, so this test has to come first.
    if (c == "node" && w.size() == 2) return defineNode(w[1]);
    if (c == "node") {
      IxoResource* n = res(objs_.at(w[1]).engine);
      openSequence();
      const std::string& s = w.at(2);
      if (s == "up" || s == "down" || s == "gone") {
        var(n, "flag/failed", 0, "Unknown status");
        var(n, "status/reported",
            s == "up"     ? 512
            : s == "down" ? 4
                          : 2,
            s == "up"     ? "Online"
            : s == "down" ? "Offline"
                          : "Gone!");
        var(n, "reported/unknown", 0, "Known status");
      } else if (s == "usable" || s == "pending" || s == "failed") {
        var(n, "flag/usable",
            s == "usable"    ? 0
            : s == "pending" ? 1
                             : 2,
            s == "usable"    ? "Usable"
            : s == "pending" ? "Pending"
                             : "Failed");
      } else {
        fail("unknown node state " + s);
      }
      return;
    }
    if (c == "group") return defineGroup(w);
    if (c == "fixed" || c == "floating" || c == "concurrent") return defineResource(w);
    if (c == "relation") return defineRelation(w);
    if (c == "option" && w.size() == 2 && w[1] == "events") {
      events_ = true;
      return;
    }
    if (c == "start") {
      openSequence();
      return var(cluster, "flag/mode", 1, "Ready to issue orders");
    }
    if (c == "stop") {
      openSequence();
      // Mode 2 lets the cluster run empty first; the cluster-empty observation in drain then sets
      // it to 0. A plain stop goes to 0 directly.
      if (w.size() > 1 && w[1] == "delayed") return var(cluster, "flag/mode", 2, "Delayed Shutdown started");
      return var(cluster, "flag/mode", 0, "Stopped");
    }
    if (c == "quorum") {
      openSequence();
      const std::string& s = w.at(1);
      if (s == "achieved") return var(cluster, "flag/quorum", 0, "Quorum achieved");
      if (s == "pending") return var(cluster, "flag/quorum", 3, "Quorum lost, pending");
      if (s == "lost") return var(cluster, "flag/quorum", 1, "Quorum lost");
      fail("quorum achieved|lost|pending");
    }
    if (c == "session") {
      openSequence();
      return w.at(1) == "in" ? var(cluster, "flag/session", 0, "In session with Tarn")
                             : var(cluster, "flag/session", 1, "Out of session with Tarn");
    }
    if (c == "suspend" || c == "resume") {
      openSequence();
      return var(res(objs_.at(w.at(1)).engine), "flag/suspended", c == "suspend" ? 1 : 0,
                 c == "suspend" ? "Recovery suspended" : "Recovery resumed");
    }
    if (c == "exclude" || c == "include") {
      openSequence();
      return var(res(objs_.at(w.at(1)).engine), "node/excluded", c == "exclude" ? 1 : 0,
                 c == "exclude" ? "Excluded" : "Included");
    }
    if (c == "exclude-if-empty") {
      openSequence();
      IxoResource* n = res(objs_.at(w.at(1)).engine);
      // Evaluated first so that the variable read below matches the changes made so far in this
      // work item.
      check(IXOinsEvaluate(e_), "Evaluate", true);
      // As used here, 1 means that something still runs on the node, so the exclusion is refused;
      // any other value lets it through.
      if (IXOResourceGetVarInt(n, "%bd:nodeEmpty") == 1) {
        out_.push_back("node not empty; cannot be excluded");
      } else {
        IXOResourceSetVar(n, "node/excluded", static_cast<Ixo_Int>(0x80000001u), "Excluded");
        out_.push_back("node empty; now excluded");
      }
      return;
    }
    if (c == "report") return report(w);
    if (c == "result") return result(w);
    if (c == "automation-reset") {
      std::size_t i = 1;
      IxoResource* r = res(leafArg(w, i));
      openSequence();
      // Only an automation state of 64 is reset, together with the progress of the ordinary and
      // the move order. In any other state the command does nothing.
      if (IXOResourceGetVarInt(r, "status/automation") == 64) {
        IXOResourceSetVarInt(r, "status/automation", 4);
        IXOResourceSetVarInt(r, "order/automation/outstanding", 1);
        IXOResourceSetVarInt(r, "order/automation/progress", 0);
        IXOResourceSetVarInt(r, "moveorder/automation/progress", 0);
        IXOResourceSetVarInt(r, "order/automation/progress/reason", 0);
        IXOResourceSetVarInt(r, "moveorder/automation/progress/reason", 0);
      }
      return;
    }
    if (c == "request") return request(w);
    if (c == "withdraw") return withdraw(w);
    if (c == "lock") return lockTree(w);
    if (c == "unlock") return unlockTree(w);
    if (c == "reset") {
      const Obj& g = objs_.at(w.at(1));
      if (w.size() < 4 || w[2] != "on") fail("reset G on N");
      openSequence();
      select(g.engine);
      Ixo_Variable_Structure v{"request/reset/node", 0, nullptr};
      const std::string addr = address(objs_.at(w[3]).id);
      // The request points into addr, so that string has to live until the request has been added.
      v.str_value = addr.c_str();
      Ixo_Variable_Array_Structure a{1, &v};
      // A reset is asked for once: the request is added, evaluated and removed again within the
      // command, so later evaluations do not repeat it. The orders it caused stay queued until the
      // next evaluate.
      check(IXOinsAddRequest(e_, "reset", "zenor", "Reset Tree", 1, 0x3720000, 256, 0, 0, &a), "AddRequest");
      check(IXOinsEvaluate(e_), "Evaluate", true);
      select(g.engine);
      check(IXOinsRemoveRequest(e_, "reset", "zenor"), "RemoveRequest");
      return;
    }
    if (c == "deactivate" || c == "cancel") {
      const Obj& g = objs_.at(w.at(1));
      openSequence();
      select(g.engine);
      if (c == "deactivate") {
        // Uses the same type and source as the group's nominal state and so takes its place, with
        // the higher priority 0x2720000. "cancel" removes that pair, and the nominal state comes
        // back only with the next push of the group.
        check(IXOinsAddRequest(e_, "desiredStatus", "zenor", "Deactivate Tree", 4, 0x2720000, 256, 0, 0,
                               nullptr),
              "AddRequest");
      } else {
        check(IXOinsRemoveRequest(e_, "desiredStatus", "zenor"), "RemoveRequest");
      }
      return;
    }
    if (c == "test") {
      const Obj& g = objs_.at(w.at(1));
      openSequence();
      check(IXOinsEvaluate(e_), "Evaluate", true);
      const Ixo_Int obs = IXOResourceGetVarInt(res(g.engine), "status/observed");
      // Everything from pending online to pending offline counts as active, including a stuck tree
      // and one that was online; offline, failed and unknown do not.
      const bool active =
          obs == 0x100 || obs == 0x200 || obs == 0x400 || obs == 0x800 || obs == 0x1000 || obs == 0x2000;
      out_.push_back(std::string(active ? "tree active" : "tree not active") + " (observed " +
                     observedName(obs) + ")");
      return;
    }
    if (c == "movestate") return moveState(w);
    if (c == "move-result") return moveResult(w);
    if (c == "selected") {
      // The constituent the daemon picked to drive a cleanup.
      std::size_t i = 1;
      openSequence();
      return var(res(leafArg(w, i)), "flag/active_cleanup", 1, "Selected");
    }
    if (c == "dirty") return dirtyBit(w);
    if (c == "replicated") return commitCleanupList();
    if (c == "delete") return deleteTree(w);
    if (c == "site") {
      openSequence();
      // The site's name is carried in the text, and the number only says that one is set.
      return var(res(objs_.at(w.at(1)).engine), "node/site", 1, w.at(2).c_str());
    }
    if (c == "evaluate") return evaluate();
    if (c == "show") return show(w);
    if (c == "problems") {
      // The binder results' lines about resources that cannot proceed, as
      // the engine's diagnosis dump shows them.
      const IxoBinderResults* b = IXOgetLastBinderResults(e_);
      bool any = false;
      for (const wexae::BinderLine& l : b->lines) {
        // Searching from position 0 only tests whether the line begins with the prefix.
        if (l.text.rfind("problem: ", 0) != 0) continue;
        out_.push_back(l.text);
        any = true;
      }
      if (!any) out_.push_back("no problems");
      return;
    }
    fail("unknown command " + c);
  }

  Ixo_WEXAE* e_ = nullptr;
  AgentQueue* queue_ = nullptr;
  std::map<std::string, Obj> objs_;
  std::vector<std::string> order_;                   // groups and resources as defined
  std::vector<std::vector<std::string>> relations_;  // relation lines as defined
  // Set only while replaceTree makes definitions again. beginPush, endPush, reuseIds and the
  // definition methods behave differently then.
  bool replacing_ = false;
  std::vector<std::string> nodeOrder_;
  std::vector<std::string> out_;
  // The last id handed out; reuseIds moves it back for a while during a replace.
  unsigned ids_ = 0;
  unsigned slots_ = 0;
  // Raised once per push and written to each resource that push makes, so resources of one push
  // share a token.
  Ixo_Int token_ = 1;
  // True from the first change after an evaluate until the next one; it prevents a second start of
  // the same work item.
  bool inSequence_ = false;
  bool events_ = false;
  std::map<std::string, std::uint32_t> replicated_;  // Replicate orders not yet committed
};

// ---- unified diff of two line lists
std::string unifiedDiff(const std::vector<std::string>& a, const std::vector<std::string>& b,
                        const std::string& name) {
  const std::size_t n = a.size(), m = b.size();
  // lcs[i][j] is the length of the longest common run of lines, gaps allowed, between a from i and
  // b from j. The extra row and column of zeros stand for an exhausted list, so the loops run from
  // the end and need no special case there.
  std::vector<std::vector<int>> lcs(n + 1, std::vector<int>(m + 1, 0));
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t j = m; j-- > 0;) {
      lcs[i][j] = a[i] == b[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
    }
  }
  struct Op {
    char c;
    std::string text;
    std::size_t ai, bi;
  };
  std::vector<Op> ops;
  std::size_t i = 0, j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && a[i] == b[j]) {
      ops.push_back({' ', a[i], i, j});
      ++i;
      // On a tie the added line comes first: with a = {x} and b = {y} both ways give 0, and the
      // result is +y followed by -x.
      ++j;
    } else if (j < m && (i == n || lcs[i][j + 1] >= lcs[i + 1][j])) {
      ops.push_back({'+', b[j], i, j});
      ++j;
    } else {
      ops.push_back({'-', a[i], i, j});
      ++i;
    }
  }
  std::string out = "--- " + name + " (expected)\n+++ " + name + " (actual)\n";
  constexpr std::size_t kContext = 3;
  std::size_t k = 0;
  while (k < ops.size()) {
    if (ops[k].c == ' ') {
      ++k;
      continue;
    }
    // Up to three unchanged lines go before the first change, fewer at the very start of the file.
    std::size_t start = k >= kContext ? k - kContext : 0;
    std::size_t end = k;
    std::size_t lastChange = k;
    // Changes with at most six unchanged lines between them share a hunk. After a change at 10,
    // one at 17 still joins it; one at 18 starts its own, and the contexts 11 to 13 and 15 to 17
    // do not overlap.
    while (end < ops.size() && (ops[end].c != ' ' || end - lastChange <= 2 * kContext)) {
      if (ops[end].c != ' ') lastChange = end;
      ++end;
    }
    end = std::min(ops.size(), lastChange + kContext + 1);
    std::size_t aStart = ops[start].ai, bStart = ops[start].bi, aLen = 0, bLen = 0;
    std::string body;
    for (std::size_t x = start; x < end; ++x) {
      body += ops[x].c + ops[x].text + "\n";
      // Unchanged lines count for both sides, removed ones only for the expected file and added
      // ones only for the actual one.
      if (ops[x].c != '+') ++aLen;
      if (ops[x].c != '-') ++bLen;
    }
    // Positions count from 0 in the lists but from 1 in the header.
    out += "@@ -" + std::to_string(aStart + 1) + "," + std::to_string(aLen) + " +" +
           std::to_string(bStart + 1) + "," + std::to_string(bLen) + " @@\n" + body;
    k = end;
  }
  return out;
}

std::vector<std::string> scenarioFiles() {
  std::vector<std::string> out;
  const fs::path dir(QN_WEXAE_SCENARIO_DIR);
  // With the error code the iterator does not throw when the directory cannot be opened; the list
  // is then simply empty.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.path().extension() == ".txt") out.push_back(entry.path().filename().string());
  }
  // A directory is read in no fixed order, so sorting keeps the order of the tests the same
  // everywhere.
  std::sort(out.begin(), out.end());
  return out;
}

class Scenario : public ::testing::TestWithParam<std::string> {};

TEST_P(Scenario, MatchesItsExpectedOutput) {
  // Commands, comments and blank lines are copied as they stand and the output lines are produced
  // anew. The result therefore has the form of the scenario file and can be compared with it or
  // written over it as a whole.
  const fs::path path = fs::path(QN_WEXAE_SCENARIO_DIR) / GetParam();
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  std::vector<std::string> expected;
  for (std::string line; std::getline(in, line);) expected.push_back(line);
  std::vector<std::string> actual;
  {
    // Each scenario gets its own engine, and the inner block destroys it before the results are
    // judged.
    Runner runner;
    for (const std::string& line : expected) {
      // The old expected output is skipped, so it neither runs as a command nor stays in the
      // result.
      if (line.rfind(">", 0) == 0) continue;
      actual.push_back(line);
      // A "#" also ends a command in the middle of a line. The line was added in full before this,
      // so the comment is not lost when the file is written back.
      const std::string trimmed = line.substr(0, line.find('#'));
      if (trimmed.find_first_not_of(" \t") == std::string::npos) continue;
      for (const std::string& o : runner.command(trimmed)) actual.push_back("> " + o);
    }
  }
  // These checks run before the comparison. Output with one of these words fails the test even
  // when the file expects it, and also in a run that rewrites the file.
  for (const std::string& l : actual) {
    EXPECT_EQ(l.find("MISSING"), std::string::npos) << "the daemon would refuse: " << l;
    EXPECT_EQ(l.find("UNEXPECTED"), std::string::npos) << l;
    EXPECT_EQ(l.find("> error:"), std::string::npos) << l;
  }
  if (actual == expected) return;
  const char* update = std::getenv("QN_GOLDEN_UPDATE");
  // Only the exact value "1" rewrites; any other setting reports the difference.
  if (update != nullptr && std::string(update) == "1") {
    std::ofstream outFile(path, std::ios::trunc);
    for (const std::string& l : actual) outFile << l << "\n";
    std::printf("rewrote %s\n", path.c_str());
    return;
  }
  ADD_FAILURE() << "scenario " << GetParam() << " differs (QN_GOLDEN_UPDATE=1 rewrites it):\n"
                << unifiedDiff(expected, actual, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Golden, Scenario, ::testing::ValuesIn(scenarioFiles()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           // googletest allows only letters, digits and underscores here, so
                           // "move-basic.txt" runs as "move_basic".
                           std::string n = info.param.substr(0, info.param.rfind('.'));
                           for (char& ch : n) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return n;
                         });

}  // namespace

#include "morvane/wexa/WexaBridge.h"
#include "morvane/wexa/WexaDiagnosis.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ixo_qxt.h"
#include "morvane/objects/Node.h"
#include "morvane/objects/RG.h"
#include "morvane/objects/ResBase.h"
#include "morvane/objects/ResBaseList_MT.h"
#include "morvane/objects/Root.h"
#include "morvane/wexa/EngineNames.h"
#include "morvane/wexa/WexaOrders.h"

namespace {

constexpr std::size_t kLineSize = 1024;
// A redo that never settles would hold the engine lock for ever.
constexpr int kMaxRedoPasses = 64;

std::string nameOf(ResBase* obj) {
  IString n;
  engineName(obj, n, nullptr, false, false, false);
  return n.c_str();
}

std::string ownName(ResBase* obj) {
  char* n = ResBase::getName(obj, false);
  std::string s = n != nullptr ? n : "(null)";
  std::free(n);
  return s;
}

Ixo_String_Array_Structure names(const char* const* values, Ixo_Int count) { return {count, values}; }

}  // namespace

// ---- construction ----------------------------------------------------------

WexaBridge::WexaBridge(WexaHost& host) : host_(host) {
  my_wexae_lock = new_Ixo_Lock();
  my_wexae = new_Ixo_WEXAE();
  if (my_wexae == nullptr) {
    setRc(RC_OH_NO, "418");
    return;
  }
  if (IXOdefineSoftwareAgent(my_wexae, kAgentName) != 0) {
    setRc(RC_OH_NO, "426");
    return;
  }
  my_queue = IXOgetAgentQueue(my_wexae, kAgentName);
  if (my_queue == nullptr) setRc(RC_OH_NO, "437");
}

WexaBridge::~WexaBridge() {
  for (Configuration& c : config_chain) {
    // An entry never pushed gives back the mark it took; an object already
    // gone is not touched.
    if (!c.committed && c.root != nullptr && gpGlobalTable.contains(c.root)) c.root->inUse(false);
  }
  config_chain.clear();
  chainIndex_.clear();
  delete_Ixo_WEXAE(my_wexae);
  delete_AgentQueue(my_queue);
  delete_Ixo_Lock(my_wexae_lock);
}

// ---- logging and codes -------------------------------------------------------

void WexaBridge::log(const char* text) { host_.log(text != nullptr ? text : "(null)"); }

void WexaBridge::log(const char* text, long value) {
  char line[kLineSize];
  std::snprintf(line, sizeof line, "%s: %ld", text != nullptr ? text : "(null)", value);
  host_.log(line);
}

void WexaBridge::log(const char* text, const char* detail) {
  char line[kLineSize];
  std::snprintf(line, sizeof line, "%s: %s", text != nullptr ? text : "(null)",
                detail != nullptr ? detail : "(null)");
  host_.log(line);
}

void WexaBridge::auditlog(const char* text, const char* detail, const char* more) {
  char line[kLineSize];
  if (more != nullptr)
    std::snprintf(line, sizeof line, "%s: %s %s", text != nullptr ? text : "(null)",
                  detail != nullptr ? detail : "(null)", more);
  else
    std::snprintf(line, sizeof line, "%s: %s", text != nullptr ? text : "(null)",
                  detail != nullptr ? detail : "(null)");
  host_.auditlog(line);
}

void WexaBridge::setRc(WEXA_RC rc, const char* place, const char* message, const char* detail) {
  if (message != nullptr) log(message, detail);
  if (my_rc == RC_OK) my_error.clear();
  if (rc <= my_rc) return;
  my_error.clear();
  my_error.append(place);
  if (message != nullptr) my_error.append(' ').append(message);
  if (detail != nullptr) my_error.append(' ').append(detail);
  my_rc = rc;
  if (rc >= RC_SNO) auditlog("Severe Engine Problem: ", my_error.c_str());
}

// A code back at RC_OK has no text, whatever an earlier call left.
char* WexaBridge::getRc() { return strdup(my_rc == RC_OK ? "" : my_error.c_str()); }

bool WexaBridge::pointersSet(const char* operation, const char* zenorPlace, const char* enginePlace) {
  (void)zenorPlace;  // the host is a reference: always set
  if (my_wexae != nullptr && my_wexae_lock != nullptr) return true;
  log(operation, ": MY_WEXAE pointer not set");
  setRc(RC_OH_NO, enginePlace);
  return false;
}

// ---- sequences ---------------------------------------------------------------

int WexaBridge::endWorkitem(char** output) { return IXOinsEndWorkitem(my_wexae, output, nullptr); }

bool WexaBridge::getActions(ActionList* actions) { return orders().getActions(actions); }

OrderDrain& WexaBridge::orders() {
  if (!orders_) {
    orders_ = std::make_unique<OrderDrain>(*this);
    // The engine's containership requests (basic order 16) name the
    // dependent; its supporters are found over its relationships.
    orders_->setContainerRequest(
        [this](const char* name) { createContainerRelationship(name != nullptr ? name : "", nullptr); });
  }
  return *orders_;
}

WEXA_RC WexaBridge::beginSequence() QN_NO_THREAD_SAFETY_ANALYSIS {
  my_rc = RC_OK;
  if (!pointersSet("BeginSequence", "6101", "6102")) return my_rc;
  int rc = IxoLockObtain(my_wexae_lock, Ixo_Lock::kModeSequence);
  if (rc != 0) {
    log("BeginSequence: Unable to obtain WEXAE lock - rc", rc);
    setRc(RC_OH_NO, "6108");
    return my_rc;
  }
  rc = IXOinsStartWorkitem(my_wexae);
  if (rc != 0) {
    log("BeginSequence: Start_Workitem gave non-zero rc", rc);
    if (rc > 4) {
      // No sequence is open: the obtain is undone here, not by an end that
      // never comes.
      IxoLockRelease(my_wexae_lock);
      setRc(RC_OH_NO, "6123");
      return my_rc;
    }
  }
  log("BeginSequence: Complete");
  return my_rc;
}

WEXA_RC WexaBridge::endSequence(ActionList* actions, char** text, char** output,
                                unsigned* /*length*/) QN_NO_THREAD_SAFETY_ANALYSIS {
  my_rc = RC_OK;
  if (!pointersSet("EndSequence", "6141", "6142")) return my_rc;
  Sync_Config();
  if (my_rc != RC_OK) {
    log("EndSequence: Bad RC from Sync_Config", static_cast<long>(my_rc));
    setRc(RC_OH_NO, "6156");
  }
  recheckSourceTargets();
  bool redo = false;
  int passes = 0;
  do {
    if (redo) {
      log("EndSequence: Redo a confirmation");
      IXOinsEvaluate(my_wexae);
    }
    int rc = endWorkitem(output);
    if (rc != 0) {
      log("EndSequence: End_Workitem gave non-zero rc", rc);
      if (rc > 4) setRc(RC_OH_NO, "6213");
    }
    redo = getActions(actions);
    if (redo && ++passes >= kMaxRedoPasses) {
      setRc(RC_SNO, "6220", "EndSequence: Confirmation does not settle; redo passes", "64");
      redo = false;
    }
  } while (redo);
  int rc = IxoLockRelease(my_wexae_lock);
  if (rc != 0) {
    log("EndSequence: Unable to release WEXAE lock - rc", rc);
    setRc(RC_OH_NO, "6230");
    return my_rc;
  }
  log("EndSequence: Complete");
  if (text != nullptr) *text = getRc();
  return my_rc;
}

// ---- work items ----------------------------------------------------------------

WEXA_RC WexaBridge::executeWorkitem(const void* buffer, long length, ActionList* actions, char** output,
                                    unsigned* outputLength) QN_NO_THREAD_SAFETY_ANALYSIS {
  my_rc = RC_OK;
  if (!pointersSet("ExecuteWorkitme", "6251", "6252")) return my_rc;
  if (buffer == nullptr || length <= 27) {
    log("ExecuteWorkitem: Invalid workitem");
    setRc(RC_NOGO, "6261");
    return my_rc;
  }
  ixo_stream_t* stream = ixo_createStreamFromBuffer(buffer, static_cast<std::size_t>(length));
  std::int32_t declared = 0;
  bool readable = stream != nullptr && ixo_decByteOrder(stream) != IXO_BYTE_ORDER_UNKNOWN &&
                  ixo_decIntA(stream, IXO_QXT_LENGTH_OFFSET, &declared) == 0;
  ixo_free(stream);
  if (!readable || declared < static_cast<std::int32_t>(IXO_QXT_HEAD_SIZE)) {
    log("ExecuteWorkitem: Invalid workitem");
    setRc(RC_NOGO, "6261");
    return my_rc;
  }
  if (length < declared) {
    log("ExecuteWorkitem: Short workitem");
    setRc(RC_NOGO, "6273");
    return my_rc;
  }
  if (ixo_qxt_xorWords(buffer, static_cast<std::size_t>(length)) != 0) {
    // Refused whole: a damaged item must not run in part.
    log("ExecuteWorkitem: Bad crc sum");
    setRc(RC_NOGO, "6288");
    return my_rc;
  }
  int rc = IxoLockObtain(my_wexae_lock, Ixo_Lock::kModeDirect);
  if (rc != 0) {
    log("ExecuteWorkitem: Unable to obtain WEXAE lock - rc", rc);
    setRc(RC_NOGO, "6299");
    return my_rc;
  }
  Sync_Config();
  if (my_rc != RC_OK) {
    log("EndSequence: Bad RC from Sync_Config", static_cast<long>(my_rc));
    IxoLockRelease(my_wexae_lock);
    setRc(RC_OH_NO, "6310");
    return my_rc;
  }
  if (actions == nullptr) IXOsetSuspendResetLoopProtection(my_wexae, 1);
  rc = IXOinsExecuteWorkitem(my_wexae, buffer, length, output, outputLength);
  if (rc != 0) {
    log("ExecuteWorkitem: ExecuteWorkitem gave non-zero rc", rc);
    if (rc > 4) {
      IxoLockRelease(my_wexae_lock);
      setRc(RC_OH_NO, "6329");
      return my_rc;
    }
  }
  getActions(actions);
  rc = IxoLockRelease(my_wexae_lock);
  if (rc != 0) {
    log("ExecuteWorkitem: Unable to release WEXAE lock - rc", rc);
    setRc(RC_OH_NO, "6344");
  }
  return my_rc;
}

int WexaBridge::getDiagnostics(const char* name, int kind, IFile* file) {
  std::free(WexaDiagnosis(*this).getDiagnostics(name, kind, file));
  return 0;
}

// ---- the configuration chain ---------------------------------------------------

WexaBridge::ConfigChange WexaBridge::pendingOf(const ResBase* obj) const {
  auto it = chainIndex_.find(obj);
  return it == chainIndex_.end() ? NoChange : it->second->pending;
}

WEXA_RC WexaBridge::Add_Configuration(ResBase* root) {
  const std::string name = nameOf(root);
  auto owner = chainNames_.find(name);
  if (owner != chainNames_.end() && owner->second != root) {
    // Two daemon objects would share one engine resource: the later one is
    // refused, the first keeps working.
    std::string detail = name + ": " + ownName(root) + " refused, " + ownName(owner->second) + " has it";
    setRc(RC_NOGO, "11790", "DefineResource: Engine name already in use", detail.c_str());
    return RC_NOGO;
  }
  auto it = chainIndex_.find(root);
  if (it != chainIndex_.end()) {
    Configuration& c = *it->second;
    c.pending = Changed;
    if (c.engineName != name) {
      chainNames_.erase(c.engineName);
      c.engineName = name;
      chainNames_[name] = root;
    }
  } else {
    config_chain.push_front(Configuration{root, false, Added, name, {}});
    chainIndex_[root] = config_chain.begin();
    chainNames_[name] = root;
    root->inUse(true);
  }
  config_sync_needed = true;
  return RC_OK;
}

WEXA_RC WexaBridge::Delete_Configuration(ResBase* root) {
  auto it = chainIndex_.find(root);
  if (it != chainIndex_.end()) {
    it->second->pending = Deleted;
    config_sync_needed = true;
  }
  return RC_OK;
}

WexaBridge::Chain::iterator WexaBridge::Erase_Configuration(Chain::iterator entry) {
  if (entry == config_chain.end()) return entry;
  chainIndex_.erase(entry->root);
  auto owner = chainNames_.find(entry->engineName);
  if (owner != chainNames_.end() && owner->second == entry->root) chainNames_.erase(owner);
  ResBase* root = entry->root;
  bool release = !entry->committed && root != nullptr;
  Chain::iterator next = config_chain.erase(entry);
  if (release) root->inUse(false);
  return next;
}

WEXA_RC WexaBridge::defineResource(ResBase* obj) {
  my_rc = RC_OK;
  if (!pointersSet("DefineResource", "11701", "11702")) return my_rc;
  if (obj == nullptr) {
    setRc(RC_NOGO, "11710", "DefineResource: No object");
    return my_rc;
  }
  Add_Configuration(obj);
  return my_rc;
}

WEXA_RC WexaBridge::deleteResource(ResBase* obj) {
  my_rc = RC_OK;
  if (!pointersSet("DeleteResource", "11721", "11722")) return my_rc;
  Delete_Configuration(obj);
  return my_rc;
}

WEXA_RC WexaBridge::defineTree(Root* root) {
  RG* base = root != nullptr ? root->getBaseRG(false) : nullptr;
  return defineResource(base);
}

WEXA_RC WexaBridge::deleteTree(Root* root) {
  RG* base = root != nullptr ? root->getBaseRG(false) : nullptr;
  return deleteResource(base);
}

void WexaBridge::Sync_Config() {
  if (!config_sync_needed) return;
  config_sync_needed = false;
  log("Sync_Config: Updating resource configuration");
  bool replace = false;
  for (const Configuration& c : config_chain)
    if (c.pending == Changed || c.pending == Deleted) replace = true;
  int rc =
      IXOinsUpdateConfiguration(my_wexae, kResourcesName, replace ? IXO_CONFIG_REPLACE : IXO_CONFIG_UPDATE);
  if (rc != 0) {
    setRc(RC_OH_NO, "11853");
    log("Sync_Config: Update_Configuration failed", rc);
    return;
  }
  // Everything "ZENOR Resources" holds is what the trees made, as far as
  // the last push knows and nobody made or deleted one since.
  const bool onlyPushed = resources_pushed_ >= 0 && resourcesInEngine() == resources_pushed_;
  log("Sync_Config: Starting loop - mode ", replace ? "replace" : "update");
  config_token += 1;
  const NodeMask all = NodeMask::all();
  // A replace for changed trees alone keeps the unchanged ones as they are
  // in the engine instead of pushing them again, unless a tree goes or a
  // changed tree no longer makes something it made: then a relationship of
  // an unchanged tree may need its target named anew, and every tree is
  // pushed as before (in chain order where that is known at the start,
  // else the unchanged ones after the changed ones).
  bool keepUnchanged = replace;
  std::vector<std::pair<Configuration*, std::vector<std::string>>> changedBefore;
  for (Configuration& c : config_chain) {
    if (c.pending == Deleted || (c.pending == NoChange && c.root != nullptr && c.madeNames.empty()))
      keepUnchanged = false;
    if (c.root != nullptr && (c.pending == Added || c.pending == Changed))
      changedBefore.emplace_back(&c, c.madeNames);
  }
  // Each entry is made with a code of its own: one tree's bad data (a node
  // the engine does not hold, an unknown relationship type) is logged and
  // leaves the other trees to be made; only a failed engine call stops the
  // walk. The caller's code is left as it was by data problems.
  const WEXA_RC outer = my_rc;
  const std::string outerText = my_error.c_str();
  WEXA_RC worst = RC_OK;
  std::string worstText;
  auto pushEntry = [&](Configuration& c) {
    my_rc = RC_OK;
    makeEntry(c, all);
    if (my_rc > worst) {
      worst = my_rc;
      worstText = my_error.c_str();
    }
  };
  std::vector<Configuration*> unchanged;
  std::vector<std::pair<Configuration*, std::vector<std::string>>> rewritten;
  if (keepUnchanged) rewritten_ = &rewritten;
  for (auto it = config_chain.begin(); it != config_chain.end() && worst < RC_OH_NO;) {
    Configuration& c = *it;
    if (c.root != nullptr && (c.pending == Added || c.pending == Changed)) {
      pushEntry(c);
    } else if (c.root != nullptr && c.pending == NoChange && replace) {
      if (keepUnchanged) {
        unchanged.push_back(&c);
      } else {
        pushEntry(c);
      }
    }
    c.committed = true;
    if (c.pending == Deleted) {
      it = Erase_Configuration(it);
    } else {
      c.pending = NoChange;
      ++it;
    }
  }
  rewritten_ = nullptr;
  const auto lostOne = [](std::vector<std::string> before, std::vector<std::string> now) {
    std::sort(before.begin(), before.end());
    std::sort(now.begin(), now.end());
    return !std::includes(now.begin(), now.end(), before.begin(), before.end());
  };
  for (auto& [c, before] : changedBefore) {
    if (!keepUnchanged) break;
    if (lostOne(before, c->madeNames)) keepUnchanged = false;
  }
  // One call keeps the unchanged trees when that keeps exactly what a keep
  // of each of their names would: nothing else is in the configuration and
  // no tree lost a name in this push.
  bool keepRest = keepUnchanged && onlyPushed;
  for (auto& [c, before] : rewritten) {
    if (!keepRest) break;
    if (lostOne(before, c->madeNames)) keepRest = false;
  }
  if (keepRest && worst < RC_OH_NO && !unchanged.empty()) {
    const int kept = IXOinsKeepRest(my_wexae);
    if (kept != 0) log("Sync_Config: Keep_Rest failed", kept);
  }
  for (Configuration* c : unchanged) {
    if (worst >= RC_OH_NO || keepRest) break;
    if (!keepUnchanged) {
      pushEntry(*c);
      continue;
    }
    for (const std::string& name : c->madeNames) {
      const int kept = IXOinsKeepResource(my_wexae, name.c_str());
      if (kept != 0) log("Sync_Config: Keep_Resource failed", kept);
    }
  }
  my_rc = outer;
  my_error.clear();
  my_error.append(outerText.c_str());
  if (worst >= RC_OH_NO && worst > my_rc) {
    my_rc = worst;
    my_error.clear();
    my_error.append(worstText.c_str());
  } else if (worst != RC_OK) {
    log("Sync_Config: Configuration pushed with errors", worstText.c_str());
    if (worst >= RC_SNO) host_.badEngineAnswer(worstText.c_str());
  }
  emptyVisitedList();
  log("Sync_Config: Completed loop");
  rc = IXOinsCompleteConfiguration(my_wexae);
  // A replace that kept by name (or pushed every tree) let go what no tree
  // made; an update or a replace keeping the rest only adds what trees made.
  resources_pushed_ = rc == 0 && ((replace && !keepRest) || onlyPushed) ? resourcesInEngine() : -1;
  if (rc != 0) {
    setRc(RC_OH_NO, "11917");
    log("Sync_Config: Complete_Configuration failed", rc);
  } else {
    log("Sync_Config: Updated complete");
  }
}

Ixo_Int WexaBridge::resourcesInEngine() const {
  Ixo_Int count = 0;
  IXOgetConfigurationSize(my_wexae, kResourcesName, &count);
  return count;
}

void WexaBridge::makeEntry(Configuration& c, const NodeMask& mask) {
  makeResource(c.root, mask, c.engineName);
  if (my_rc != RC_OK)
    auditlog("Sync_Config: Processing config with errors; resource: ", nameOf(c.root).c_str());
}

// ---- nodes -----------------------------------------------------------------

WEXA_RC WexaBridge::defineNode(Node* node) {
  my_rc = RC_OK;
  if (!pointersSet("DefineNode", "6371", "6372")) return my_rc;
  if (node == nullptr) {
    setRc(RC_NOGO, "6375", "DefineNode: No node");
    return my_rc;
  }
  const std::string name = nameOf(node);
  log("DefineNode: Processing Node", name.c_str());
  for (int s = NodeSlots::kFirstSlot; s <= NodeSlots::kLastSlot; ++s) {
    Node* other = my_nodes.at(s);
    if (other != nullptr && other != node && nameOf(other) == name) {
      std::string detail = name + ": " + ownName(node) + " refused, " + ownName(other) + " has it";
      setRc(RC_NOGO, "6380", "DefineNode: Engine name already in use", detail.c_str());
      return my_rc;
    }
  }
  config_token += 1;
  int rc = IXOinsUpdateConfiguration(my_wexae, kNodesName, IXO_CONFIG_UPDATE);
  if (rc != 0) {
    setRc(RC_OH_NO, "6387");
    log("DefineNode: Update_Configuration failed", rc);
    return my_rc;
  }
  makeResource(node, NodeMask::all());
  emptyVisitedList();
  IxoResource* r = IXOfindResource(my_wexae, name.c_str());
  int slot = 0;
  if (r == nullptr) {
    setRc(RC_OH_NO, "6408", "DefineNode: Unable to find WEXA resource for ZENOR node", name.c_str());
  } else if ((slot = my_nodes.assign(node)) == 0) {
    // A limit of the configuration, not of the engine: the node stays
    // without a slot and the daemon goes on.
    setRc(RC_SNO, "6419", "DefineNode: To many nodes defined", name.c_str());
  } else {
    IXOResourceSetVarInt(r, "node/block", NodeSlots::blockOf(slot));
    IXOResourceSetVarInt(r, "node/bit", static_cast<Ixo_Int>(NodeSlots::bitOf(slot)));
    log("DefineNode: Node Block", static_cast<long>(NodeSlots::blockOf(slot)));
    log("DefineNode: Node Bit", static_cast<long>(NodeSlots::bitOf(slot)));
  }
  // The update is completed on every path, so that no transaction stays open.
  rc = IXOinsCompleteConfiguration(my_wexae);
  if (rc != 0) {
    setRc(RC_OH_NO, "6456");
    log("DefineNode: Complete_Configuration failed", rc);
  } else {
    log("DefineNode: Complete rc", static_cast<long>(my_rc));
  }
  return my_rc;
}

WEXA_RC WexaBridge::deleteNode(Node* node) {
  my_rc = RC_OK;
  if (!pointersSet("DeleteNode", "6481", "6482")) return my_rc;
  config_token += 1;
  int rc = IXOinsUpdateConfiguration(my_wexae, kNodesName, IXO_CONFIG_UPDATE);
  if (rc != 0) {
    setRc(RC_OH_NO, "6491");
    log("DeleteNode: Update_Configuration failed", rc);
    return my_rc;
  }
  const std::string name = nameOf(node);
  rc = IXOinsClearResourceSelection(my_wexae);
  if (rc != 0 && rc != 4) {
    setRc(RC_OH_NO, "6501");
    log("DeleteNode: Clear_Resource_Selection failed", rc);
  } else {
    const char* one[1] = {name.c_str()};
    Ixo_String_Array_Structure sel = names(one, 1);
    if (IXOinsAddByName(my_wexae, &sel) != 0) {
      setRc(RC_NOGO, "6517", "DeleteNode: Add_By_Name failed", name.c_str());
    } else if (IXOinsDeleteResource(my_wexae) != 0) {
      setRc(RC_OH_NO, "6524");
      log("DeleteNode: Delete_Resource failed");
    }
    if (my_nodes.release(node) == 0) setRc(RC_SNO, "6535", "DeleteNode: Node not indexed", name.c_str());
  }
  rc = IXOinsCompleteConfiguration(my_wexae);
  if (rc != 0) {
    setRc(RC_OH_NO, "6545");
    log("DeleteNode: Complete_Configuration failed", rc);
  }
  return my_rc;
}

void WexaBridge::calculateNodeMask(std::list<Node*>& nodes, NodeMask& mask) {
  mask = NodeMask{};
  // Independent of the code of the operation in progress: an earlier
  // object's refusal must not leave this one without its nodes.
  while (!nodes.empty()) {
    Node* node = nodes.front();
    nodes.pop_front();
    const std::string name = nameOf(node);
    IxoResource* r = IXOfindResource(my_wexae, name.c_str());
    if (r == nullptr) {
      // A node the engine does not hold: refused, not fatal.
      setRc(RC_NOGO, "1245", "CalculateNodeMask: Node not defined", name.c_str());
      break;
    }
    Ixo_Int block = IXOResourceGetVarInt(r, "node/block");
    if (block < 0 || block > 4) {
      setRc(RC_NOGO, "1257", "CalculateNodeMask: Node block out of range", name.c_str());
      break;
    }
    mask.words[block] |= IXOResourceGetVarInt(r, "node/bit");
  }
}

// ---- the daemon object an engine resource names ------------------------------

std::string WexaBridge::configPointerText(const ResBase* obj) {
  char text[160];
  const qn_resource_handle* h = ResBase::getRsrcHndl(obj);
  std::snprintf(text, sizeof text, "%p %x %x %x %x %x", static_cast<const void*>(obj), h->header, h->id1,
                h->id2, h->id3, h->id4);
  return text;
}

ResBase* WexaBridge::otherOwner(IxoResource* r, const ResBase* obj) {
  if (r == nullptr) return nullptr;
  const char* text = IXOResourceGetVarStr(r, "config/pointer");
  // The usual case, the object's own resource, costs one comparison.
  if (text == nullptr || configPointerText(obj) == text) return nullptr;
  ResBase* owner = resolveConfigPointer(text);
  return owner != obj ? owner : nullptr;
}

ResBase* WexaBridge::resolveConfigPointer(const char* text, bool* isCluster) {
  if (isCluster != nullptr) *isCluster = false;
  if (text == nullptr) return nullptr;
  // Fields: the address ("(nil)" or hex) and five hex handle words.
  std::uintptr_t address = 0;
  std::uint32_t words[5] = {};
  const char* p = text;
  char* end = nullptr;
  while (*p == ' ') ++p;
  if (std::strncmp(p, "(nil)", 5) == 0) {
    p += 5;
  } else {
    address = static_cast<std::uintptr_t>(std::strtoull(p, &end, 16));
    if (end == p) return nullptr;
    p = end;
  }
  for (std::uint32_t& w : words) {
    unsigned long v = std::strtoul(p, &end, 16);
    if (end == p) break;
    w = static_cast<std::uint32_t>(v);
    p = end;
  }
  if (address == 0) {
    bool cluster = true;
    for (std::uint32_t w : words) cluster = cluster && w == 0;
    if (isCluster != nullptr) *isCluster = cluster;
    return nullptr;
  }
  // Vouched for by the table of live objects (one look-up, under its lock)
  // before any field is read; the handle words tell a new object at a
  // reused address from the one named. No reference is taken: an object the
  // engine names is touched, and a touched object is not deleted until the
  // engine let it go, which happens on the thread that holds the engine.
  auto* candidate = reinterpret_cast<ResBase*>(address);
  bool same = false;
  gpGlobalTable.visit(candidate, [&] {
    const qn_resource_handle* h = ResBase::getRsrcHndl(candidate);
    same = h->header == words[0] && h->id1 == words[1] && h->id2 == words[2] && h->id3 == words[3] &&
           h->id4 == words[4];
  });
  return same ? candidate : nullptr;
}

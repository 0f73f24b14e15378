/*
 * Builds the text name by which the engine knows a daemon object: its own name, kind word and
 * class joined by slashes, plus the node's name for a fixed resource. whatIs sorts the object into
 * a kind, the kKinds table turns that kind into a word and a nature, and engineName puts the parts
 * together. engineEquivalent compares two objects by those finished names alone. The one piece of
 * shared state is the atomic default-group source, which decides which group gets the fixed
 * default name.
 */
#include "morvane/wexa/EngineNames.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "morvane/classes/ClassNames.h"
#include "morvane/objects/Node.h"
#include "morvane/objects/ObjectCore.h"
#include "morvane/objects/RG.h"
#include "morvane/objects/ResBase.h"
#include "morvane/objects/ResBaseList_MT.h"
#include "morvane/objects/Resource.h"
#include "morvane/shell/WEXAQ.h"

namespace {

constexpr char kUnknownFull[] = "Unknown/Unknown/Unknown";
constexpr char kUnknown[] = "Unknown";
constexpr char kNoClass[] = "UNKNOWN";
constexpr char kDefaultGroupName[] = "ZENOR_Storage/Group";
// The registry's object type of a parallel-resource group's row (a plain
// resource group's is 2).
constexpr std::uint32_t kParallelResourceObject = 6;

struct KindRow {
  ResKind kind;
  const char* word;
  const char* cleanupWord;
  EngineNature nature;
  EngineNature cleanupNature;
};

// The two concurrent kinds have identical rows, so neither word nor nature tells them apart. Only
// a fixed resource changes its nature for cleanup, from 1 to 1 + 0x400 = 1025. A relationship has
// a row but a null nature text, so callers must be ready for that.
constexpr KindRow kKinds[] = {
    {RESGROUP, "ResGroup", "ResGroup", {8, "Resource Group"}, {8, "Resource Group"}},
    {EQUIVALENCY, "Equivalency", "Equivalency", {16, "Equivalency Selector"}, {16, "Equivalency Selector"}},
    {RELATIONSHIP, "Relationship", "Relationship", {0, nullptr}, {0, nullptr}},
    {FLOATING_RESOURCE, "Float", "Float", {2, "Floating Selector"}, {2, "Floating Selector"}},
    {CONCURRENT_RESOURCE,
     "Concurrent",
     "CleanupAnchor",
     {4, "Concurrent Selector"},
     {4, "Concurrent Selector"}},
    {FIXED_RESOURCE, "Fixed", "CleanupFix", {1, "Fixed"}, {1 + 0x400, "CleanupFix"}},
    {NODE, "Node", "Node", {32, "Node"}, {32, "Node"}},
    {CONCURRENT_AGGREGATOR,
     "Concurrent",
     "CleanupAnchor",
     {4, "Concurrent Selector"},
     {4, "Concurrent Selector"}},
};

// Null for a kind without a row, such as UNDEFINED; both callers replace it with a fallback value.
const KindRow* rowOf(ResKind kind) {
  for (const KindRow& r : kKinds)
    if (r.kind == kind) return &r;
  return nullptr;
}

std::atomic<DefaultGroupSource> gDefaultGroup{nullptr};

// A source that is set has the last word, even when it answers null; the core object is asked only
// when there is no source.
const ResBase* defaultGroup() {
  if (DefaultGroupSource s = gDefaultGroup.load()) return s();
  ObjectCore* core = objectCore();
  return core != nullptr ? core->getDefaultRG() : nullptr;
}

bool isGroupKind(ResKind k) { return k == RESGROUP || k == CONCURRENT_AGGREGATOR; }

const char* classNameOf(ResBase* res, ResKind kind) {
  // A group object carries no class record: it is of one of the daemon's
  // own two group classes.
  if (kind == RESGROUP) return kClassResourceGroup;
  if (kind == CONCURRENT_AGGREGATOR) return kClassParallelResource;
  const char* c = res->getClassName(true);
  // An empty class name counts as missing, so engineName writes UNKNOWN rather than leaving
  // nothing between two slashes.
  return c != nullptr && c[0] != '\0' ? c : nullptr;
}

}  // namespace

ResKind whatIs(ResBase* obj) {
  if (obj == nullptr) return UNDEFINED;
  switch (obj->getKind(true)) {
    case RESGROUP:
      // A parallel-resource group is the engine's concurrent aggregator,
      // unless a simulation made the group.
      if (obj->getSimulatedType() == UNDEFINED &&
          static_cast<RG*>(obj)->getObjectID() == kParallelResourceObject)
        return CONCURRENT_AGGREGATOR;
      return RESGROUP;
    case EQUIVALENCY:
      return EQUIVALENCY;
    case RELATIONSHIP:
      return RELATIONSHIP;
    case NODE:
      return NODE;
    case RESOURCE: {
      // A simulated type overrides the resource's real one, so it has to be looked at before the
      // cast and the type checks.
      if (obj->getSimulatedType() != UNDEFINED) return obj->getSimulatedType();
      auto* r = dynamic_cast<Resource*>(obj);
      if (r == nullptr) return UNDEFINED;
      if (r->getType() == RSRC_FLOATING) return FLOATING_RESOURCE;
      if (r->getType() == RSRC_CONCURRENT) return CONCURRENT_RESOURCE;
      // Every type other than floating and concurrent ends up here as fixed, and so gets a node
      // part in its name.
      return FIXED_RESOURCE;
    }
    default:
      return UNDEFINED;
  }
}

const char* engineKindWord(ResKind kind, bool cleanup) {
  const KindRow* r = rowOf(kind);
  if (r == nullptr) return kUnknown;
  return cleanup ? r->cleanupWord : r->word;
}

EngineNature engineNature(ResKind kind, bool cleanup) {
  const KindRow* r = rowOf(kind);
  if (r == nullptr) return {0, nullptr};
  return cleanup ? r->cleanupNature : r->nature;
}

// Returns 0 for a complete name and 1 when a part was missing; name is filled in either case. For
// example, a fixed resource "a/b" with IP version 6, class "C" and node "n1" becomes
// "a?b_6/Fixed/C/n1".
int engineName(ResBase* res, IString& name, IString* className, bool old, bool sim, bool cleanup) {
  name.clear();
  // The table lookup uses only the pointer value and comes before the first call on res, so an
  // object no longer listed is not dereferenced. Simulated naming skips the lookup. This early
  // return leaves className as it was.
  if (res == nullptr || (!sim && !gpGlobalTable.contains(res))) {
    name.append(sim ? kUnknown : kUnknownFull);
    return 1;
  }
  // The returned string belongs to this function: it is copied into text and then released with
  // free, which also accepts null.
  char* own = old ? res->getOldName(false) : ResBase::getName(res, false);
  bool complete = own != nullptr;
  std::string text = own != nullptr ? own : "";
  std::free(own);
  std::uint32_t ipVersion = res->getIPVersion();
  // Versions 0 and 4 add nothing; any other, such as 6, adds "_6", which keeps otherwise equal
  // names apart.
  if (ipVersion != 0 && ipVersion != 4) text += "_" + std::to_string(ipVersion);
  // A simulation gets the bare name: slashes stay, no kind or class follows, and className is not
  // touched.
  if (sim) {
    name.append(text.c_str());
    return complete ? 0 : 1;
  }
  // The slash separates the parts of the finished name, so one inside the object's own name would
  // shift the parts after it.
  for (char& c : text)
    if (c == '/') c = '?';

  const ResKind kind = whatIs(res);
  const char* cls = classNameOf(res, kind);
  if (className != nullptr) {
    className->clear();
    className->append(cls != nullptr ? cls : kNoClass);
  }
  // The default group's fixed name replaces the whole built name, so a missing own name does not
  // matter and the result is 0. The class was already handed out above.
  if (isGroupKind(kind) && defaultGroup() == res) {
    name.append(kDefaultGroupName);
    return 0;
  }
  name.append(text.c_str()).append('/').append(engineKindWord(kind, cleanup)).append('/');
  name.append(cls != nullptr ? cls : kNoClass);
  if (kind == FIXED_RESOURCE) {
    auto* r = dynamic_cast<Resource*>(res);
    Node* node = r != nullptr ? r->getNode() : nullptr;
    char* nodeName = node != nullptr ? ResBase::getName(node, false) : nullptr;
    if (nodeName == nullptr) {
      name.append("/UNKNOWN");
      return 1;
    }
    name.append('/').append(nodeName);
    std::free(nodeName);
  }
  return complete ? 0 : 1;
}

// kBase and kSuffix are indexed directly by the enum values, so their order must follow the enums.
// A rel out of range leaves the base empty, and a cond out of range adds no suffix.
void makeRelName(bool isAggregate, Relationship rel, Conditional cond, IString& name) {
  static constexpr const char* kBase[] = {"None",
                                          "Collocated",
                                          "AntiCollocated",
                                          "Affinity",
                                          "AntiAffinity",
                                          "IsStartable",
                                          "StartsAfter",
                                          "DependsOn",
                                          "DependsOn",
                                          "StopsAfter",
                                          "ForceDown",
                                          "DependsOn/NoLocal",
                                          "Shadow",
                                          "MakesWay",
                                          "CollocatedSite",
                                          "AntiCollocatedSite",
                                          "CleanupDependsOn",
                                          "HasMonitor",
                                          "CleanUp",
                                          "MovePropagator"};
  static constexpr const char* kSuffix[] = {
      "",        "/IfOnline",   "/IfOffline", "/IfNotOnline", "/IfNotOffline", "/IfPossible",
      "/Health", "/Redundancy", "/NoLocal"};
  name.clear();
  if (rel >= NONE && rel <= MOVEPROPAGATOR) {
    name.append(kBase[rel]);
    // "/Chosen" is added only without a condition; with one, the condition's own suffix is added
    // instead.
    if ((rel == DEPENDSON || rel == DEPENDSONANY) && isAggregate && cond == NOCONDITION)
      name.append("/Chosen");
  }
  // A collocation keeps its plain base name here, without the "/NoLocal" suffix.
  if (cond == NOLOCAL && rel == COLLOCATE) return;
  if (cond >= NOCONDITION && cond <= NOLOCAL) name.append(kSuffix[cond]);
}

bool engineEquivalent(ResBase* a, ResBase* b) {
  IString na, nb;
  engineName(a, na, nullptr, false, false, false);
  engineName(b, nb, nullptr, false, false, false);
  return std::strcmp(na.c_str(), nb.c_str()) == 0;
}

void setEngineDefaultGroupSource(DefaultGroupSource source) { gDefaultGroup.store(source); }

void installEngineNamer() { setEngineNamer(&engineName); }

// Managed relationships into the engine: one engine relationship from the
// source's engine resource to each target's, named by type and condition,
// and the marks on targets whose sources are not in the engine yet.
//
// Runs inside an open configuration update, on the thread that holds the
// engine lock.
#include <algorithm>
#include <string>
#include <vector>

#include "morvane/classes/ClassInfo.h"
#include "morvane/objects/ManagedRelationship.h"
#include "morvane/objects/RG.h"
#include "morvane/objects/ResBase.h"
#include "morvane/objects/ResBaseList_MT.h"
#include "morvane/objects/Resource.h"
#include "morvane/wexa/EngineNames.h"
#include "morvane/wexa/WexaBridge.h"

namespace {

std::string nameOf(ResBase* obj, int* answer) {
  IString n;
  *answer = engineName(obj, n, nullptr, false, false, false);
  return n.c_str();
}

bool isStorageTarget(ResBase* target) {
  return target->getKind(true) == RESOURCE &&
         ClassInfo::isStorageResource(static_cast<Resource*>(target)->getClassInfo());
}

}  // namespace

void WexaBridge::makeRelationship(ManagedRelationship* rel, ResBase* res, const std::string& resName,
                                  bool isAgg, Relationship rtype, const NodeMask& nodes) {
  if (rel == nullptr) return;
  if (rtype == DEPENDSON) {
    // Dependence with placement: the dependence as DependsOnAny gives it,
    // and collocation.
    makeRelationship(rel, res, resName, isAgg, DEPENDSONANY, nodes);
    if (my_rc < RC_OH_NO) makeRelationship(rel, res, resName, isAgg, COLLOCATE, nodes);
    return;
  }
  const Conditional cond = rel->getRelType().Cond;
  IString fixedName, dynamicName;
  makeRelName(false, rtype, cond, fixedName);
  makeRelName(true, rtype, cond, dynamicName);
  // A type outside the name table gives at most the condition's suffix.
  auto unnamed = [](const IString& n) { return n.length() == 0 || n.c_str()[0] == '/'; };
  if (unnamed(fixedName) || unnamed(dynamicName)) {
    // Bad data of this relationship alone: logged, and the others made.
    const std::string type = std::to_string(static_cast<int>(rtype));
    setRc(RC_SNO, "1482", "MakeRelName: Called for unknown rel type", type.c_str());
    log("MakeRelationship: MakeRelName failed, rc", static_cast<long>(my_rc));
    return;
  }
  if (my_rc >= RC_OH_NO) return;
  ResBasePtrList* targets = rel->getMembers(false);
  if (targets == nullptr) return;
  for (ResBase* target : *targets) {
    if (my_rc >= RC_OH_NO) break;
    int answer = 0;
    std::string targetName = nameOf(target, &answer);
    const bool ignored = answer == 1;
    if (ignored) {
      log("MakeResource: ignore incomplete resource as target", targetName.c_str());
      targetName = kClusterName;
    } else {
      makeResource(target, nodes, false);
      if (my_rc >= RC_OH_NO) break;
      if (otherOwner(IXOfindResource(my_wexae, targetName.c_str()), target) != nullptr) {
        // The target was refused for its engine name: no relationship to
        // the object that has it.
        log("MakeRelationship: target refused for its engine name", targetName.c_str());
        continue;
      }
    }
    const ResKind tkind = ignored ? UNDEFINED : whatIs(target);
    const bool dynamic =
        isAgg || tkind == CONCURRENT_RESOURCE || tkind == CONCURRENT_AGGREGATOR || tkind == EQUIVALENCY;
    const char* chosen = dynamic ? dynamicName.c_str() : fixedName.c_str();
    const bool propagator = rtype == DEPENDSONANY && isAgg && !ignored && isStorageTarget(target);
    // A replicated source's members take their roles from the target's.
    if (rtype == DEPENDSONANY && isAgg && !ignored && (res->getRsrcPolicy() & SELPOL_REPLICATION) != 0)
      createContainerRelationship(resName, targetName.c_str());
    int rc = IXOinsClearResourceSelection(my_wexae);
    if (rc != 0 && rc != 4) {
      setRc(RC_OH_NO, "1564");
      log("MakeRelationship, Processing", resName.c_str());
      log("Clear_Resource_Selection failed", static_cast<long>(rc));
      break;
    }
    const char* one[1] = {resName.c_str()};
    Ixo_String_Array_Structure sel{1, one};
    if (IXOinsAddByName(my_wexae, &sel) != 0) {
      setRc(RC_OH_NO, "1579");
      log("MakeRelationship, Processing", resName.c_str());
      log("Add_By_Name failed");
      break;
    }
    IXOinsSetSingleNumericVariable(my_wexae, "flag/ignoredRelTarget", ignored ? 1 : 0);
    rc = IXOinsAddRelationship(my_wexae, chosen, targetName.c_str());
    if (rc == 0 && propagator) rc = IXOinsAddRelationship(my_wexae, "MovePropagator", targetName.c_str());
    if (rc != 0) {
      setRc(RC_OH_NO, "1609");
      log("MakeRelationship, Processing", resName.c_str());
      log("Add_Relationship failed", static_cast<long>(rc));
      break;
    }
  }
  delete targets;
}

namespace {

// Whether the engine holds the source of a relationship: its own engine
// name, or its group's when its own cannot be made.
bool sourceInEngine(Ixo_WEXAE* engine, ResBase* source, std::string* name) {
  if (source == nullptr || !gpGlobalTable.contains(source)) return false;
  int answer = 0;
  std::string own = nameOf(source, &answer);
  if (answer != 0 && source->getKind(true) == RESOURCE) {
    RG* group = static_cast<Resource*>(source)->RsrcToRG();
    int groupAnswer = 1;
    std::string groupName = group != nullptr ? nameOf(group, &groupAnswer) : std::string();
    if (groupAnswer != 0) {
      *name = own;
      return false;
    }
    own = groupName;
  } else if (answer != 0) {
    *name = own;
    return false;
  }
  *name = own;
  return IXOfindResource(engine, own.c_str()) != nullptr;
}

// The relationships that end at `rsrc`: a group is targeted as itself or
// through the resource that stands for it in outer groups.
std::vector<ResBase*> relationshipsTo(ResBase* rsrc) {
  std::vector<ResBase*> rels;
  auto collect = [&rels](ResBase* obj) {
    if (ResBasePtrList* l = obj->getPtr(TGTS_OF, false, false)) {
      rels.insert(rels.end(), l->begin(), l->end());
      delete l;
    }
  };
  collect(rsrc);
  if (rsrc->getKind() == RESGROUP)
    if (Resource* companion = static_cast<RG*>(rsrc)->getRGToRsrc(false)) collect(companion);
  return rels;
}

// The first source of `rels` that the engine does not hold, with its engine
// name; false when it holds them all.
bool firstMissingSource(Ixo_WEXAE* engine, const std::vector<ResBase*>& rels, ResBase** source,
                        std::string* sourceName) {
  for (ResBase* o : rels) {
    if (o->getKind() != RELATIONSHIP) continue;
    ResBase* s = static_cast<ManagedRelationship*>(o)->getSource();
    if (!sourceInEngine(engine, s, sourceName)) {
      *source = s;
      return true;
    }
  }
  return false;
}

}  // namespace

void WexaBridge::checkForTargetRelationships(const std::string& resName, ResBase* rsrc) {
  if (rsrc == nullptr) return;
  const std::vector<ResBase*> rels = relationshipsTo(rsrc);
  if (rels.empty()) return;
  IxoResource* target = IXOfindResource(my_wexae, resName.c_str());
  if (target == nullptr) return;
  ResBase* source = nullptr;
  std::string sourceName;
  if (firstMissingSource(my_wexae, rels, &source, &sourceName)) {
    log("CheckForTargetRelationships: source missing", sourceName.c_str());
    IXOResourceSetVarInt(target, "flag/automation", 1);
    SourceTarget.push_back({source, rsrc, resName});
    return;
  }
  IXOResourceSetVarInt(target, "flag/automation", 0);
}

void WexaBridge::recheckSourceTargets() {
  // One verdict per target over all its sources, not only the one noted:
  // a target made early in the push is not examined again when a source it
  // waited for comes later in the push, and it may wait for another one
  // still.
  std::vector<std::pair<std::string, bool>> verdicts;  // target, a source still missing
  while (!SourceTarget.empty()) {
    const SourceTargetNote note = SourceTarget.back();
    SourceTarget.pop_back();
    std::string sourceName;
    bool missing = !sourceInEngine(my_wexae, note.source, &sourceName);
    if (!missing && note.target != nullptr && gpGlobalTable.contains(note.target)) {
      ResBase* other = nullptr;
      missing = firstMissingSource(my_wexae, relationshipsTo(note.target), &other, &sourceName);
    }
    auto seen = std::find_if(verdicts.begin(), verdicts.end(),
                             [&note](const auto& v) { return v.first == note.targetName; });
    if (seen == verdicts.end())
      verdicts.emplace_back(note.targetName, missing);
    else
      seen->second = seen->second || missing;
  }
  for (const auto& [targetName, missing] : verdicts) {
    // Found again by name: the target may have gone in this push's replace.
    if (IxoResource* target = IXOfindResource(my_wexae, targetName.c_str()))
      IXOResourceSetVarInt(target, "flag/automation", missing ? 1 : 0);
  }
}

// Container relationships of replicated resources: each member of a
// dependent that relies on a replicated supporter gets a "HasRole"
// relationship from every member of the supporter that may run where it
// may (their node masks share a bit).
//
// Runs on the thread that holds the engine lock.
#include <cstring>
#include <string>
#include <vector>

#include "morvane/classes/ResEnums.h"
#include "morvane/wexa/WexaBridge.h"

namespace containers {

// The context of one walk of findContainers.
struct FindContainersBlock {
  Ixo_WEXAE* engine;
  unsigned mode;  // 0 partners, 1 supporter members, 2 dependent members
  // Tells which end of the DependsOn relationship the named resource is: true when its partners
  // are the supporters, false when the partners depend on it, so the two member walks swap sides.
  bool forward;
  std::vector<IxoResource*> partners;
  std::vector<IxoResource*> supporters;
  std::vector<IxoResource*> dependents;
  WexaBridge* bridge;
};

namespace {
bool begins(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// Masks are compared pairwise and one common bit in one pair is enough: 6 (binary 110) and 3 (011)
// share bit 1, so the answer is yes. A bit in mask_0 is not compared with mask_1, and a resource
// whose masks are all zero shares a node with none.
bool sharesANode(IxoResource* a, IxoResource* b) {
  static constexpr const char* kMasks[] = {"node/mask_0", "node/mask_1", "node/mask_2", "node/mask_3",
                                           "node/mask_4"};
  for (const char* m : kMasks)
    if ((IXOResourceGetVarInt(a, m) & IXOResourceGetVarInt(b, m)) != 0) return true;
  return false;
}
}  // namespace

// Callback for the relationship walks; mode selects the relationship prefix and the list that
// takes the partner. It returns 1 on every path, also for a partner the engine does not know,
// which is left out.
int findContainers(const char* relName, const char* partner, void* context) {
  auto* c = static_cast<FindContainersBlock*>(context);
  IxoResource* p = IXOfindResource(c->engine, partner);
  if (p == nullptr) return 1;
  switch (c->mode) {
    case 0:
      if (!begins(relName, "DependsOn")) break;
      if (IXOResourceGetVarInt(p, "flag/initialized") == 0) break;
      // Walking backward means the named resource has no replication bit, so the partner must
      // carry it. In a forward walk the bit was already found on the resource itself.
      if (!c->forward && (IXOResourceGetVarInt(p, "policy/selection") & SELPOL_REPLICATION) == 0) break;
      c->partners.push_back(p);
      c->bridge->log("findContainers: found partner", partner);
      break;
    case 1:
      if (!begins(relName, "HasMember")) break;
      c->supporters.push_back(p);
      c->bridge->log("findContainers: found supporter", partner);
      break;
    case 2:
      if (!begins(relName, "HasMember")) break;
      c->dependents.push_back(p);
      c->bridge->log("findContainers: found dependent", partner);
      break;
    default:
      break;
  }
  return 1;
}

}  // namespace containers

bool WexaBridge::createContainerRelationship(const std::string& dependent, const char* supporter) {
  using containers::findContainers;
  using containers::FindContainersBlock;
  IxoResource* D = IXOfindResource(my_wexae, dependent.c_str());
  if (D == nullptr) return false;
  log("createContainerRelationship: found dependent ", dependent.c_str());
  IxoResource* S = supporter != nullptr ? IXOfindResource(my_wexae, supporter) : nullptr;
  if (supporter != nullptr) log("createContainerRelationship: for supporter ", supporter);
  if (IXOResourceGetVarInt(D, "flag/initialized") == 0 || IXOResourceGetVarInt(D, "resource/nature") == 0)
    return false;
  FindContainersBlock block{my_wexae, 0, true, {}, {}, {}, this};
  bool ownUpdate = false;
  if (supporter != nullptr) {
    if (S == nullptr) return false;
    // A named supporter is taken as it is: forward stays true, and no configuration update is
    // begun or completed here.
    block.partners.push_back(S);
  } else {
    block.forward = (IXOResourceGetVarInt(D, "policy/selection") & SELPOL_REPLICATION) != 0;
    IXOResourceForEachRelationshipPartner(D, block.forward ? 0 : 1, findContainers, &block);
    if (!block.partners.empty()) {
      // Begun only when there is a partner to work on; a failure returns before ownUpdate is set,
      // since then there is no update to complete.
      const int rc = IXOinsUpdateConfiguration(my_wexae, kResourcesName, IXO_CONFIG_UPDATE);
      if (rc != 0) {
        setRc(RC_NOGO, "5432", "createContainerRelationship: Update_Configuration failed for resource ",
              dependent.c_str());
        log("createContainerRelationship: Update_Configuration failed", static_cast<long>(rc));
        return false;
      }
      ownUpdate = true;
    }
  }
  bool ok = true;
  for (IxoResource* P : block.partners) {
    if (!ok) break;
    // Without clearing, members of the previous partner would be paired again with this one's.
    block.supporters.clear();
    block.dependents.clear();
    block.mode = 1;
    IXOResourceForEachRelationshipPartner(block.forward ? P : D, 0, findContainers, &block);
    block.mode = 2;
    IXOResourceForEachRelationshipPartner(block.forward ? D : P, 0, findContainers, &block);
    for (IxoResource* X : block.dependents) {
      for (IxoResource* Y : block.supporters) {
        if (!containers::sharesANode(X, Y)) continue;
        // The selection is emptied for each pair so that IXOinsAddByName leaves just this
        // supporter in it as the source of HasRole; 0 and 4 both count as success.
        const int clear = IXOinsClearResourceSelection(my_wexae);
        if (clear != 0 && clear != 4) {
          setRc(RC_OH_NO, "5493");
          log("createContainerRelationship: Clear_Resource_Selection failed", static_cast<long>(clear));
          ok = false;
          break;
        }
        const char* supName = IxoResourceGetName(Y);
        const char* depName = IxoResourceGetName(X);
        log("createContainerRelationship: Create HasRole between ", supName);
        log("createContainerRelationship: and ", depName);
        const char* one[1] = {supName};
        Ixo_String_Array_Structure sel{1, one};
        IXOinsAddByName(my_wexae, &sel);
        IXOinsAddRelationship(my_wexae, "HasRole", depName);
      }
      if (!ok) break;
    }
  }
  // Reached after a failed pair too, as ok only ends the loops, so an update begun above is still
  // completed.
  if (ownUpdate) IXOinsCompleteConfiguration(my_wexae);
  return ok;
}

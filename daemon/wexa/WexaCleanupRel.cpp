// The engine relationship that ties a floating or concurrent resource to the
// constituent its cleanup drives, and the failed members a failure lock
// names.
#include <string>
#include <unordered_set>
#include <vector>

#include "morvane/objects/ResBase.h"
#include "morvane/wexa/EngineNames.h"
#include "morvane/wexa/WexaBridge.h"
#include "morvane/wexa/WexaObserver.h"

namespace cleanup_rel {

constexpr char kConstituentRel[] = "CleanUp/Constituent";
constexpr char kDynamicConfig[] = "ZENOR Dynamic Resources";
// "resource/nature" bits that hold members: floating, concurrent, group.
constexpr Ixo_Int kHoldsMembers = 2 | 4 | 8;

// The text is copied out of the local IString before that goes out of scope. The cleanup argument
// is passed straight on as the last flag of engineName and selects which form of the name comes
// back.
std::string engineNameOf(ResBase* obj, bool cleanup) {
  IString n;
  engineName(obj, n, nullptr, false, false, cleanup);
  return n.c_str();
}

// The relationship name is only borrowed, so it must outlive the walk; the partner names are
// copies.
struct Partners {
  const char* rel;
  std::vector<std::string> names;
};

// Relationship names are compared by content, not by address. The return value is 1 whether or not
// the partner matched.
int collect(const char* relName, const char* partner, void* context) {
  auto* p = static_cast<Partners*>(context);
  if (std::string(relName) == p->rel) p->names.emplace_back(partner);
  return 1;
}

std::vector<std::string> forwardPartners(IxoResource* r, const char* rel) {
  Partners p{rel, {}};
  IXOResourceForEachRelationshipPartner(r, 0, collect, &p);
  return p.names;
}

}  // namespace cleanup_rel

// The source is the engine name of obj, in its cleanup form only for a concurrent resource. On
// create the target comes from constituent; on removal constituent is not read, and the target is
// whatever the engine currently holds.
void WexaObserver::handleCleanupConstituentRel(ResBase* obj, ResBase* constituent, bool create) {
  Ixo_WEXAE* engine = bridge_.engine();
  const std::string name = cleanup_rel::engineNameOf(obj, whatIs(obj) == CONCURRENT_RESOURCE);
  bridge_.log("handleCleanupConstituentRel: start", name.c_str());
  IxoResource* source = IXOfindResource(engine, name.c_str());
  std::string target;
  if (create) {
    target = cleanup_rel::engineNameOf(constituent, false);
  } else {
    const std::vector<std::string> now =
        source != nullptr ? cleanup_rel::forwardPartners(source, cleanup_rel::kConstituentRel)
                          : std::vector<std::string>{};
    // Reporting with RC_OK writes the message to the log without raising the current code, so
    // removing an absent relationship counts as done. A source the engine does not know ends here
    // too.
    if (now.empty()) {
      bridge_.setRc(RC_OK, "15879", "handleCleanupConstituentRel: relationship does not exist");
      return;
    }
    // One call removes one relationship: with several partners, only the first one listed.
    target = now.front();
  }
  bridge_.log("handleCleanupConstituentRel: found", target.c_str());
  // Both ends are checked before the update opens, so this return leaves no transaction behind.
  if (source == nullptr || IXOfindResource(engine, target.c_str()) == nullptr) {
    bridge_.setRc(RC_NOGO, "15894", "handleCleanupConstituentRel: resource does not exist", name.c_str());
    return;
  }
  if (IXOinsUpdateConfiguration(engine, cleanup_rel::kDynamicConfig, 1) != 0) {
    bridge_.setRc(RC_NOGO, "15902", "handleCleanupConstituentRel: Update_Configuration failed for resource",
                  name.c_str());
    return;
  }
  // From here the update is open: every path completes it.
  const int cleared = IXOinsClearResourceSelection(engine);
  if (cleared != 0 && cleared != 4) {
    bridge_.setRc(RC_OH_NO, "15910", "handleCleanupConstituentRel: Clear_Resource_Selection failed");
  } else {
    const char* names[] = {name.c_str()};
    const Ixo_String_Array_Structure selection{1, names};
    int rc = IXOinsAddByName(engine, &selection);
    // The relationship call works on the selection, so it runs only when the source was added by
    // name. A failure of either step ends in the one report below.
    if (rc == 0)
      rc = create ? IXOinsAddRelationship(engine, cleanup_rel::kConstituentRel, target.c_str())
                  : IXOinsRemoveRelationship(engine, cleanup_rel::kConstituentRel, target.c_str(), 0);
    if (rc != 0)
      bridge_.setRc(RC_NOGO, "15935",
                    "handleCleanupConstituentRel: Unable to create cleanup relatonship for resource",
                    name.c_str());
  }
  if (IXOinsCompleteConfiguration(engine) != 0)
    bridge_.setRc(RC_OH_NO, "15943", "handleCleanupConstituentRel: Complete_Configuration failed");
}

// Walks HasMember down to the resources that hold no members, then appends to text the names of
// those with a failure flag set. Earlier content of text is kept, and each reported flag is reset
// so that the next call does not name it again.
void WexaObserver::gatherFailedMembers(IxoResource* resource, std::string& text) {
  bridge_.log("Entering zenor_wexa.gatherFailedMembers()");
  if (resource == nullptr) {
    bridge_.log("GatherFailedMembers: Called with null or empty list!");
    return;
  }
  Ixo_WEXAE* engine = bridge_.engine();
  // Breadth first, each resource once: a relationship loop cannot make the
  // walk endless.
  std::vector<IxoResource*> work{resource};
  std::unordered_set<IxoResource*> seen{resource};
  std::vector<IxoResource*> constituents;
  // Indexing is needed because push_back inside the loop can reallocate work, which would
  // invalidate iterators.
  for (std::size_t i = 0; i < work.size(); ++i) {
    IxoResource* r = work[i];
    // Any one of the three bits makes a resource a holder: nature 4 gives 4 & 14 = 4 and is
    // expanded, nature 192 gives 0 and is a constituent. A start resource without these bits is
    // its own single constituent.
    if ((IXOResourceGetVarInt(r, "resource/nature") & cleanup_rel::kHoldsMembers) == 0) {
      constituents.push_back(r);
      continue;
    }
    for (const std::string& m : cleanup_rel::forwardPartners(r, "HasMember")) {
      IxoResource* member = IXOfindResource(engine, m.c_str());
      if (member == nullptr) {
        bridge_.log("GatherFailedMembers: Found empty member!");
        continue;
      }
      if (seen.insert(member).second) work.push_back(member);
    }
  }
  for (IxoResource* c : constituents) {
    const bool resFailure = IXOResourceGetVarInt(c, "correlation/autolock/resfailure") == 1;
    const bool nodeFailure = IXOResourceGetVarInt(c, "correlation/autolock/nodefailure") == 1;
    if (!resFailure && !nodeFailure) continue;
    const char* pointer = IXOResourceGetVarStr(c, "config/pointer");
    // This ends the whole gathering; names appended for earlier constituents stay in text, with
    // their flags already reset.
    if (pointer == nullptr) {
      bridge_.setRc(RC_SNO, "16103", "Supporter has no config/pointer variable!", IxoResourceGetName(c));
      return;
    }
    ResBase* obj = WexaBridge::resolveConfigPointer(pointer);
    if (obj == nullptr) {
      // Gone since the engine saw it: nothing to name.
      bridge_.log("GatherFailedMembers: Unable to recreate resource pointer!", pointer);
      // The flags of this constituent stay set, as they are reset only after its name was written.
      continue;
    }
    const std::string name = cleanup_rel::engineNameOf(obj, false);
    if (resFailure) {
      text += name + " ";
      IXOResourceSetVarInt(c, "correlation/autolock/resfailure", 0);
    }
    // Both flags can be set at once: a resource named A then adds "A NodeHosting A " to text.
    if (nodeFailure) {
      text += "NodeHosting " + name + " ";
      IXOResourceSetVarInt(c, "correlation/autolock/nodefailure", 0);
    }
  }
}

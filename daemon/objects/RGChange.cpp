// A changed group definition applied to its object.
#include "morvane/classes/TarnMessages.h"
#include "morvane/objects/ObjChg.h"
#include "morvane/objects/RG.h"

// Applies just the fields the change carries; an absent one leaves the current value alone. The
// tree is flagged as changed at the end in either case.
void RG::changeRGObj(const Change& change) {
  tarnTrace(3, "changeRGObj %s", getNameConst());
  if (change.name != nullptr) setName(change.name);
  if (change.memberLocation) its_MbrLocation.store(*change.memberLocation);
  if (change.priority) its_Priority.store(*change.priority);
  if (change.desiredState) its_Nominal.store(*change.desiredState);
  if (change.allowedNode != nullptr) {
    setAllowedNodeRH(change.allowedNode);
    setAllowedNode(change.allowedNodeObj, false);
  }
  // The excluded nodes are updated only if setExcludedList returns true for the new list.
  if (change.excludedList != nullptr && setExcludedList(change.excludedList)) updExcludedNodes();
  if (change.subscription != nullptr) setSubscription(change.subscription);
  if (change.requests != nullptr) setRequests(change.requests);
  flagTreeChanged(this);
}

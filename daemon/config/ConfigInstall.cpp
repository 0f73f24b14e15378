/*
 * Plugs the configuration code into ZENOR and Equivalency by handing them function pointers for
 * the relationship check, selection registration, the stored-configuration load and the quorum
 * read.
 */
#include "morvane/config/ConfigInstall.h"

#include "morvane/config/ConfigLoad.h"
#include "morvane/config/ConfigVerifyRel.h"
#include "morvane/config/NodeEvents.h"
#include "morvane/core/ZENOR.h"
#include "morvane/objects/Equivalency.h"
#include "morvane/tarnapi/TarnOps.h"

namespace zenor_config {

namespace {
bool registerSelection(const char* selection, const char* className, ResBase* container) {
  return tarnOps().regRsrcListBySlct(selection, className, container, false, false);
}
void loadStoredConfiguration(ZENOR* core) {
  // If the core's load has been claimed already, verifyConfig only traces and returns.
  if (core != nullptr) verifyConfig(*core);
}
}  // namespace

void installConfig() {
  ZENOR::setRelationshipCheck(&verifyRelObj);
  Equivalency::setSelectionRegistrar(&registerSelection);
  ZENOR::setConfigLoadAction(&loadStoredConfiguration);
  ZENOR::setQuorumReadAction(&readDomainQuorum);
}

}  // namespace zenor_config

/*
 * The public face of the controller: it checks arguments and state, then passes the work to the
 * implementation object it owns. initialise must succeed before dispatch or getLimits do anything
 * but return HA_GS_NO_INIT.
 */
#include "moxa_gscl/GSController.h"

#include "GSControllerImpl.h"
#include "GSHostMembership.h"
#include "moxa_gscl/GSAdmittedNodes.h"
#include "qn/root_path.h"

namespace moxa_gscl {
GSBusFactory defaultBusFactory();
}

namespace moxa_gscl_V1 {

GSController::GSController(std::uint32_t clientValue)
    : clientValue_(clientValue), impl_(std::make_unique<GSControllerImpl>(this)) {}

// Ends dispatching before stopping the host follower, while impl_, which the follower was given a
// pointer to, still exists. hosts is null when initialise never succeeded.
GSController::~GSController() {
  impl_->quit();
  if (impl_->hosts) impl_->hosts->stop();
}

int GSController::initialise(const GSControllerConfig& config) {
  if (impl_->initialised) return HA_GS_EXISTS;
  if (config.nodeNumber >= kGSServicesProviderId) return HA_GS_BAD_PARAMETER;
  GSControllerConfig c = config;
  if (!c.busFactory) c.busFactory = moxa_gscl::defaultBusFactory();
  if (!c.busFactory) return HA_GS_CONNECT_FAILED;
  impl_->config = c;
  auto hosts = std::make_shared<GSHostMembership>(impl_.get(), c.nodeNumber);
  // On failure the follower is dropped and initialised stays false, so initialise may be called
  // again.
  if (!hosts->start(c.busFactory(kGSHostMembershipGroup))) return HA_GS_CONNECT_FAILED;
  impl_->hosts = std::move(hosts);
  impl_->initialised = true;
  const std::string admitted =
      c.admittedNodesFile ? *c.admittedNodesFile : qn::rootPath(moxa_gscl::kGSAdmittedNodesPath);
  // Last, because it reads the file at once and passes the resulting set on to hosts. An unset
  // path means the default file; a path set to "" means no file is watched.
  if (!admitted.empty()) impl_->watchAdmission(admitted);
  return HA_GS_OK;
}

int GSController::dispatch(int flag) {
  if (!impl_->initialised) return HA_GS_NO_INIT;
  return impl_->dispatch(flag);
}

void GSController::quit() { impl_->quit(); }

int GSController::setDeactivatePath(const char* path) {
  if (!path) return HA_GS_BAD_PARAMETER;
  impl_->setDeactivatePath(path);
  return HA_GS_OK;
}

int GSController::setResponsiveness(const GSResponsiveness& r) {
  // With kind 0 the interval and limit may be zero.
  if (r.kind != 0 && (r.interval == 0 || r.responseTimeLimit == 0)) return HA_GS_BAD_PARAMETER;
  impl_->setResponsiveness(r);
  return HA_GS_OK;
}

std::uint32_t GSController::get_moxa_active_version() const { return impl_->config.activeVersion; }

int GSController::getLimits(int* maxMessage, int* maxState, int* maxGroupName) const {
  if (!impl_->initialised) return HA_GS_NO_INIT;
  if (maxMessage) *maxMessage = kGSMaxMessageSize;
  if (maxState) *maxState = kGSMaxStateSize;
  if (maxGroupName) *maxGroupName = kGSMaxGroupNameSize;
  return HA_GS_OK;
}

std::uint32_t GSController::getNodeNumber() const { return impl_->config.nodeNumber; }

// Also ends the polling of the file for good, even when given nullopt.
void GSController::setAdmittedNodes(std::optional<std::vector<std::uint32_t>> nodeIds) {
  impl_->setGivenAdmission(std::move(nodeIds));
}

}  // namespace moxa_gscl_V1

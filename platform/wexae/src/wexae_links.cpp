/*
 * Walks a resource's agent links and triggers for a caller's callback. Both functions copy the
 * names first and then call back from the copy, so a callback may change the resource's links or
 * triggers without disturbing the walk. A callback that returns 0 ends the walk early, which still
 * counts as success.
 */
#include "wexae_links.h"

#include <string>
#include <utility>
#include <vector>

#include "wexae_model.h"

int IXOResourceForEachAgentLink(IxoResource* resource, Ixo_AgentLinkCallback callback, void* context) {
  if (resource == nullptr || callback == nullptr) return IXO_RC_BAD_ARGUMENT;
  std::vector<std::pair<std::string, std::string>> walk;
  for (const auto& [agent, role] : resource->agentLinks) walk.emplace_back(agent, role);
  for (const auto& [agent, role] : walk) {
    if (callback(agent.c_str(), role.c_str(), context) == 0) break;
  }
  return IXO_RC_OK;
}

int IXOResourceForEachTrigger(IxoResource* resource, Ixo_TriggerCallback callback, void* context) {
  if (resource == nullptr || callback == nullptr) return IXO_RC_BAD_ARGUMENT;
  std::vector<std::string> walk;
  for (std::string_view name : resource->triggers) walk.emplace_back(name);
  for (const std::string& name : walk) {
    if (callback(name.c_str(), context) == 0) break;
  }
  return IXO_RC_OK;
}

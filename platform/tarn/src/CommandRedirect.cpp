// A client's definition, removal, online, offline, reset, change, action or
// read of dynamic class attributes that the manager asked cannot serve (an aggregate run by its
// group's leader on another node, a class whose changes and dynamic values
// only one node has): the refusal names the node
// that runs it, and the command goes there. Followed once: the command sent on is not followed again, so
// a leader that moved in between ends with that node's refusal, never a
// loop.
#include <syslog.h>

#include <algorithm>

#include <qn/node_log.h>

#include "TarnServerImpl.h"

namespace tarn {

std::shared_ptr<const Command> TarnServer::Impl::redirectableCopy(const Command& cmd, bool fromPeer) {
  // A peer's command is followed by the node its client asked.
  if (fromPeer ||
      (cmd.kind != kOnline && cmd.kind != kOffline && cmd.kind != kReset && cmd.kind != kSetRsrc &&
       cmd.kind != kAction && cmd.kind != kSetClass && cmd.kind != kClassAction && cmd.kind != kQueryDClass &&
       cmd.kind != kDefine && cmd.kind != kUndefine))
    return nullptr;
  return std::make_shared<const Command>(cmd);
}

bool TarnServer::Impl::followRedirect(std::uint64_t client, std::uint32_t clientTag,
                                      const std::shared_ptr<const Command>& cmd,
                                      const std::vector<AnswerRecord>& recs, bool refusedHere) {
  if (!cmd || recs.size() != 1 || recs.front().errnum != TN_E_RUNS_ON_NODE) return false;
  const std::uint32_t node = recs.front().id;
  const bool known = std::any_of(config.nodes.begin(), config.nodes.end(),
                                 [node](const TarnNode& n) { return n.nodeNumber == node; });
  const bool local = node == config.local.nodeNumber;
  if (node == 0 || !known || (local && refusedHere) || (!local && !peer)) return false;
  auto c = conns.find(client);
  if (c == conns.end()) return false;
  const char* what = cmd->kind == kOnline        ? "an online of a resource"
                     : cmd->kind == kOffline     ? "an offline of a resource"
                     : cmd->kind == kReset       ? "a reset of a resource"
                     : cmd->kind == kAction      ? "an action of a resource"
                     : cmd->kind == kSetClass    ? "a change of the class attributes"
                     : cmd->kind == kClassAction ? "a class action"
                     : cmd->kind == kQueryDClass ? "a read of the dynamic class attributes"
                     : cmd->kind == kDefine      ? "a definition"
                     : cmd->kind == kUndefine    ? "a removal"
                                                 : "a change of a resource";
  qn::nodeLogf(LOG_NOTICE, "tarn", "%s of %s goes to %s, whose manager runs it", what,
               cmd->className.empty() ? classOf(*cmd).c_str() : cmd->className.c_str(),
               nodeLabel(node).c_str());
  if (local) {
    startFanOut(*c->second, clientTag, *cmd, {}, true);
  } else {
    startFanOut(*c->second, clientTag, *cmd, {node}, false);
  }
  return true;
}

}  // namespace tarn

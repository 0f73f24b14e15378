/*
 * Lets the update controller ask about this node and reach the group without knowing either: role
 * and state questions go to the hooks, messages to the peer. An unset hook answers that the node
 * is not master, updates are allowed, the quorum is there and the registry is valid.
 */
#include "morvane/update/PeerUpdHost.h"

#include <utility>
#include <vector>

#include "morvane/peer/GroupProvider.h"
#include "morvane/peer/MsgHdr.h"
#include "morvane/peer/Proposal.h"
#include "morvane/peer/ZENORPeer.h"

PeerUpdHost::PeerUpdHost(ZENORPeer* peer, GroupProvider* provider, Hooks hooks)
    : peer_(peer), provider_(provider), hooks_(std::move(hooks)) {}

bool PeerUpdHost::isMaster() { return hooks_.isMaster ? hooks_.isMaster() : false; }
bool PeerUpdHost::updAllowed(bool internal) { return hooks_.updAllowed ? hooks_.updAllowed(internal) : true; }
bool PeerUpdHost::inConfigQuorum() { return hooks_.inConfigQuorum ? hooks_.inConfigQuorum() : true; }
bool PeerUpdHost::getUpdInvalid() { return hooks_.getUpdInvalid ? hooks_.getUpdInvalid() : false; }
// Without a provider this node counts as the only member, so sendUpdate may commit locally.
int PeerUpdHost::providerCount() { return provider_ != nullptr ? provider_->getMemberCt() : 1; }

bool PeerUpdHost::preventJoin() {
  // A join already under way can no longer be held off; sendUpdate then sends the deltas through
  // the group instead.
  if (provider_ != nullptr && provider_->inProgress() != 0 && provider_->getProtocol() == JOIN_PROTOCOL)
    return false;
  held_.store(true);
  return true;
}

void PeerUpdHost::allowJoin() { held_.store(false); }

void PeerUpdHost::sendState(std::uint64_t version) { peer_->sendState(version); }

bool PeerUpdHost::sendDeltas(const void* data, std::uint32_t length) {
  const auto* b = static_cast<const std::uint8_t*>(data);
  // The bytes are copied, so the registry's buffer need not outlive the call.
  peer_->sendMsg(peer_->newMessage(SENDDELTAS_MSGID, std::vector<std::uint8_t>(b, b + length)));
  return true;
}

void PeerUpdHost::scheduleWork(WorkBlock* work) {
  if (hooks_.schedule) hooks_.schedule(work);
}

std::string PeerUpdHost::savedConfigBase() { return hooks_.savedConfigBase ? hooks_.savedConfigBase() : ""; }

void PeerUpdHost::logRegistryFailure(const std::string& cause) {
  if (hooks_.log) hooks_.log(cause);
}

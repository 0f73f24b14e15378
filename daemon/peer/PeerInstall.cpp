#include "morvane/peer/PeerInstall.h"

#include <utility>

#include "morvane/core/ZENOR.h"
#include "morvane/peer/CorePeerAdapter.h"
#include "morvane/peer/GSGroup.h"
#include "morvane/peer/ZENORPeer.h"
#include "morvane/core/MorvaneRmcp.h"

namespace {
moxa_gscl::GSBusFactory gBus;

// The daemon's protocol and its adapter live as long as the process.
struct PeerParts {
  CorePeerAdapter* adapter = nullptr;
  ZENORPeer* peer = nullptr;
};
PeerParts gParts;

Group* makePeerGroup() {
  GroupConfig c;
  // The process's control point exists before the init thread makes the
  // group; the group's instance number is the node number, not the node id.
  c.nodeNumber = pRmcp != nullptr ? pRmcp->getNodeNumber() : 0;
  c.busFactory = gBus;
  return new GSGroup(c);
}

Provider* makeProvider(ZENOR* core) {
  auto* group = dynamic_cast<GSGroup*>(gpGroup);
  if (group == nullptr) return new Provider();
  const ZenorGroupAttr& za = core->getGroupAttr();
  Attr a;
  a.groupName = za.groupName.empty() ? std::string(kGroupName) : za.groupName;
  a.clientVersion = za.vn != 0 ? za.vn : 1;
  a.timeLimit = za.to != 0 ? za.to : 180;
  a.instanceNumber = za.instNO;
  a.providerId = za.myID;
  a.localName = za.localname.empty() ? std::string(kGroupName) : za.localname;
  gParts.adapter = new CorePeerAdapter(core);
  gParts.peer = new ZENORPeer(gParts.adapter);
  auto* provider = new ZENORProvider(&group->controller(), a, gParts.peer);
  gParts.peer->setProvider(provider);
  gParts.adapter->setProvider(provider);
  return provider;
}

void join(ZENOR*) {
  if (gParts.peer != nullptr) gParts.peer->Join();
}
void leave(ZENOR*, int code) {
  if (gParts.peer != nullptr) gParts.peer->Leave(static_cast<std::uint32_t>(code));
}
}  // namespace

void installPeerGroup(moxa_gscl::GSBusFactory busFactory) {
  gBus = std::move(busFactory);
  setGroupFactory(&makePeerGroup);
  ZENOR::setProviderFactory(&makeProvider);
  ZENOR::setPeerActions(&join, &leave);
}

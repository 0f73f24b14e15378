#include "morvane/peer/PeerInstall.h"

#include <utility>
#include <vector>

#include "morvane/config/NodeEvents.h"
#include "morvane/core/ZENOR.h"
#include "morvane/objects/ResBase.h"
#include "morvane/peer/CorePeerAdapter.h"
#include "morvane/peer/GSGroup.h"
#include "morvane/peer/ZENORPeer.h"
#include "morvane/core/MorvaneRmcp.h"

namespace {
moxa_gscl::GSBusFactory gBus;
PeerGroupMadeHook gMade;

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
  // A later core object (tests make one after another) replaces the
  // parts of the one before, whose provider went with it.
  delete gParts.peer;
  delete gParts.adapter;
  gParts.adapter = new CorePeerAdapter(core);
  gParts.peer = new ZENORPeer(gParts.adapter);
  auto* provider = new ZENORProvider(&group->controller(), a, gParts.peer);
  gParts.peer->setProvider(provider);
  gParts.adapter->setProvider(provider);
  if (gMade) gParts.adapter->setHooks(gMade(PeerGroupParts{core, gParts.peer, provider}));
  return provider;
}

// Work item 9 on the master once another member joined: every request the
// master holds goes to the members as a replication copy, so that the new
// member holds them too (the master itself ignores the copies).
void sendAllRequests(ZENOR* core) {
  ZENORPeer* peer = gParts.peer;
  if (peer == nullptr) return;
  std::vector<RequestPayload> copies;
  for (Lists list : {LISTRG, LISTMGDRSRC})
    for (ResBase* o = core->getFirst(list, false); o != nullptr; o = core->getNext(list, false)) {
      for (const request& r : o->copyRequests()) {
        if (!r.source || r.source->empty()) continue;
        RequestPayload p;
        p.handle = *o->getRsrcHndl();
        p.priority = r.priority;
        p.action = r.action | kReqReplicationBit;
        p.token = r.token;
        p.source = *r.source;
        if (r.nodeIDs) p.nodeIDs = *r.nodeIDs;
        p.userID = r.userID.value_or("");
        p.comments = r.comments.value_or("");
        copies.push_back(std::move(p));
      }
    }
  for (const RequestPayload& p : copies)
    peer->sendMsg(peer->newMessage(SENDREQ_MSGID, encodeRequestPayload(p, kReqMsgSpare)));
}

// The master entered configuration: the group state value, with its
// configuration flag set and no new version, goes to the members.
void enteredConfig(ZENOR* core) {
  if (gParts.peer != nullptr && core->isMaster()) gParts.peer->sendState(0);
}

void join(ZENOR*) {
  if (gParts.peer != nullptr) gParts.peer->Join();
}
void leave(ZENOR*, int code) {
  if (gParts.peer != nullptr) gParts.peer->Leave(static_cast<std::uint32_t>(code));
}
}  // namespace

void installPeerGroup(moxa_gscl::GSBusFactory busFactory, PeerGroupMadeHook made) {
  gBus = std::move(busFactory);
  gMade = std::move(made);
  setGroupFactory(&makePeerGroup);
  ZENOR::setProviderFactory(&makeProvider);
  ZENOR::setPeerActions(&join, &leave);
  // Node objects take their node's record of the node membership.
  setNodeMembershipLookup(&GSGroup::registerNode);
  ZENOR::setSendAllRequestsAction(&sendAllRequests);
  ZENOR::setEnteredConfigAction(&enteredConfig);
}

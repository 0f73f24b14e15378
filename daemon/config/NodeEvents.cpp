#include "morvane/config/NodeEvents.h"

#include <atomic>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "morvane/objects/Equivalency.h"
#include "morvane/objects/Node.h"
#include "morvane/shell/UpdCtl.h"
#include "morvane/shell/WEXAQ.h"
#include "morvane/shell/WorkBlock.h"
#include "morvane/core/ZENOR.h"
#include "cu_handle.h"
#include "morvane/classes/TarnMessages.h"
#include "morvane/tarnapi/TarnPort.h"
#include "qn/mutex.h"
#include "tarn/QUIV.h"

namespace {
std::atomic<NodeMembershipLookup> gMembership{nullptr};
std::atomic<DomainQuorumQuery> gQuorumQuery{nullptr};

// The domain's quorum state comes from its events and from the reads after
// a node left. A read answered before an event but taken after it would
// put back the state that event replaced, and nothing corrects it while the
// domain stays so: a domain that lost its quorum would show HAS_QUORUM for
// good. An event taken while a read is out is the newer word (every change
// of the state sends one), so that read's answer is dropped.
qn::Mutex gQuorumMu;
std::uint64_t gQuorumEvents QN_GUARDED_BY(gQuorumMu) = 0;

std::uint64_t quorumEventsTaken() {
  qn::MutexLock lk(gQuorumMu);
  return gQuorumEvents;
}

// The session's answer: the state, or nothing (traced).
std::optional<std::uint32_t> querySessionQuorum() {
  if (gpQUIVSession == nullptr) return std::nullopt;
  const std::string selection = peerDomainSelection(gMyClusterName);
  const char* const names[] = {"OpQuorumState"};
  try {
    QUIVQueryDynamicSelectAttrsRequestV1 req("Quor.PeerDomain", selection.c_str(), names, 1);
    QUIVQueryResourceResponseV1 resp;
    gpQUIVSession->submitRequest(&req, &resp);
    for (std::uint32_t i = 0; i < resp.getResponseCount(); ++i) {
      const tn_query_resp_t* r = resp.getResponse(i);
      if (r == nullptr || r->tn_error.tn_errnum != 0) continue;
      for (std::uint32_t a = 0; a < r->tn_attr_count; ++a) {
        const tn_attribute_t& at = r->tn_attrs[a];
        if (at.tn_at_dtype == QN_UINT32 && at.tn_at_name != nullptr &&
            std::strcmp(at.tn_at_name, "OpQuorumState") == 0)
          return at.tn_at_value.u32;
      }
    }
    tarnTrace(1, "readDomainQuorum: no quorum state answered");
  } catch (const std::exception& e) {
    tarnTrace(1, "readDomainQuorum: %s", e.what());
  }
  return std::nullopt;
}

// Tells the engine that the node is not excluded, even when its reported
// exclusion has not changed.
void queueInclude(Node* node) {
  if (gpUpdCtl == nullptr || gpWEXAQ == nullptr) return;
  WorkBlock* w = gpUpdCtl->newResWork(node, INCLUDE_NODE);
  if (w == nullptr) return;
  w->parm.b = false;
  w->parm3.b = true;
  gpWEXAQ->enqueue(w, false);
}

void addToEquivalency(Node* node, Equivalency* equ) {
  if (equ == nullptr) return;
  const bool added = equ->chgResinList(CHG_ADD, MBRS, node, false, false) != 0;
  node->chgResinList(CHG_ADD, EQUIVS, equ, false, false);
  // The groups allowed on every node now allow this one too.
  if (added) equ->reevaluateGroups();
}

Node* findByNumberOrId(ZENOR* core, const NodeEvent& ev) {
  bool haveNum = ev.nodeNum != 0xFFFFFFFFu, haveId = ev.nodeID != ~0ull;
  if (!haveNum && !haveId) return nullptr;
  for (ResBase* o = core->getFirst(LISTNODE, false); o != nullptr; o = core->getNext(LISTNODE, false)) {
    auto* n = static_cast<Node*>(o);
    if (!ResBase::isValid(n) || n->isDeleted()) continue;
    if ((haveNum && n->getNodeNum() == ev.nodeNum) || (haveId && n->getNodeID() == ev.nodeID)) return n;
  }
  return nullptr;
}
}  // namespace

void setNodeMembershipLookup(NodeMembershipLookup lookup) { gMembership.store(lookup); }

Node* applyNodeEvent(ZENOR* core, Equivalency* defaultEqu, const NodeEvent& ev) {
  if (core == nullptr || ev.error) return nullptr;
  Node* node = nullptr;
  bool created = false;

  if (ev.flags == 0) {
    node = static_cast<Node*>(core->findRsrcByRH(LISTNODE, &ev.handle, false));
    if (node != nullptr && ev.hasOpState && ev.opState == TARN_OPSTATE_OFFLINE) {
      if (!node->getExcluded()) queueInclude(node);
      node->ConfigRMHasSeenNodeDown();
    }
  }

  if ((ev.flags & kEvImmedEval) != 0) {
    node = static_cast<Node*>(core->findRsrcByRH(LISTNODE, &ev.handle, false));
    if (node == nullptr && ev.hasName) {
      node = static_cast<Node*>(core->findRsrcByName(LISTNODE, ev.name.c_str(), nullptr));
      if (node != nullptr) node->setRsrcHndl(&ev.handle);
    }
    if (node == nullptr) {
      node = findByNumberOrId(core, ev);
      if (node != nullptr) {
        node->setRsrcHndl(&ev.handle);
        node->setNodeNum(ev.nodeNum);
        node->setNodeID(ev.nodeID);
      }
    }
    if (node == nullptr) {
      node = new Node(ev.hasName ? ev.name.c_str() : nullptr, ev.nodeNum, ev.nodeID, &ev.handle,
                      ev.hasOpState && ev.opState == TARN_OPSTATE_ONLINE, 1);
      addToEquivalency(node, defaultEqu);
      created = true;
    } else if (ev.hasOpState && ev.opState == TARN_OPSTATE_OFFLINE && !node->getExcluded()) {
      queueInclude(node);
    }
    node->setValid(true, false);
    int count = core->getCount(LISTNODE);
    if (ev.hasOpState) {
      node->setOpStateIsInitial(false);
      NodeMembershipLookup lookup = gMembership.load();
      int membership = lookup != nullptr ? lookup(node, node->getNodeNum()) : 0;
      if (membership == 1) {
        // Held for the join only: nothing else keeps this reference.
        bool held = node->upRef(false, false);
        node->nodeJoin();
        if (held) node->decRef(false);
      } else if (membership == 2) {
        node->nodeLeave();
      }
      addToEquivalency(node, defaultEqu);
    }
    if (core->getTotalNodeCnt() == count) core->stopCFGSDT();
  }

  if ((ev.flags & kEvUnassignUndef) != 0) {
    Node* gone = core->nodeNum2nodeObj(ev.nodeNum);
    if (gone != nullptr && !gone->getItsRemoved()) {
      gone->setItsRemoved(true);
      core->minusTotalNodeCnt();
      postStatus();
      // Gone from the cluster: an internal update undefines the node
      // with everything on it (on the timer worker).
      gone->scheduleTarnUpd(CHG_DELETE, static_cast<Equivalency*>(nullptr));
    }
    if (node == nullptr) node = gone;
  }

  if ((ev.flags & kEvAssignNewResource) != 0 && created) {
    core->plusTotalNodeCnt();
    postStatus();
  }

  if (ev.usability != kUsabilityNotGiven && node != nullptr) node->updateOpUsabilityState(ev.usability);
  return node;
}

bool applyPeerDomainEvent(ZENOR* core, const PeerDomainEvent& ev) {
  if (ev.errnum != 0) return (ev.errnum & kPeerDomainFatalBits) != 0;
  if (core != nullptr && ev.hasQuorumState) {
    qn::MutexLock lk(gQuorumMu);
    ++gQuorumEvents;
    tarnTrace(1, "applyPeerDomainEvent: the domain's quorum state is %u", ev.quorumState);
    core->updateQuorumState(ev.quorumState);
  }
  return false;
}

void setDomainQuorumQuery(DomainQuorumQuery query) { gQuorumQuery.store(query); }

void readDomainQuorum(ZENOR* core) {
  if (core == nullptr) return;
  const std::uint64_t eventsBefore = quorumEventsTaken();
  DomainQuorumQuery query = gQuorumQuery.load();
  const std::optional<std::uint32_t> state = query != nullptr ? query() : querySessionQuorum();
  if (!state) return;
  qn::MutexLock lk(gQuorumMu);
  if (gQuorumEvents != eventsBefore) {
    tarnTrace(1,
              "readDomainQuorum: an event came while the read was out: its state %u stays (the read said %u)",
              core->getOpQuorumState(), *state);
    return;
  }
  if (!core->readQuorumState(*state)) {
    tarnTrace(
        1,
        "readDomainQuorum: the domain's quorum state is %u, read while this master's group is below its "
        "quorum count: the domain's event decides",
        *state);
    return;
  }
  tarnTrace(1, "readDomainQuorum: the domain's quorum state is %u", *state);
}

std::string peerDomainSelection(const char* clusterName) {
  std::string s = "Name==\"";
  for (const char* p = clusterName != nullptr ? clusterName : ""; *p != '\0'; ++p) {
    if (*p == '"' || *p == '\\') s += '\\';
    s += *p;
  }
  s += "\"";
  return s;
}

// What the peer-node and peer-domain registrations of the start-up
// configuration do with their events: node objects found or made, counted
// and added to the default node equivalency, the node count and the
// configuration start-up timer kept, the peer domain's quorum state passed
// to the core object.
//
// The events arrive here already read from the client's records (see
// EventCallbacks.cpp), so this part holds no client types.
//
// Thread safety: called on the session dispatch thread; every operation
// called takes the lock it needs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <cu_handle.h>

class Equivalency;
class Node;
class ZENOR;

// Event flags the callbacks look at.
inline constexpr std::uint32_t kEvImmedEval = 0x4u;
inline constexpr std::uint32_t kEvUnassignUndef = 0x40u;
inline constexpr std::uint32_t kEvAssignResource = 0x400u;
inline constexpr std::uint32_t kEvAssignNewResource = 0x800u;
// A usability state that the event did not give.
inline constexpr std::uint32_t kUsabilityNotGiven = 9999;
// Errors of the peer-domain registration that end the daemon (exit code 7).
inline constexpr std::uint32_t kPeerDomainFatalBits = 0x40004u;
inline constexpr int kPeerDomainDieCode = 7;

struct NodeEvent {
  bool error = false;
  std::uint32_t flags = 0;
  qn_resource_handle handle = {0, 0, 0, 0, 0};
  std::string name;
  bool hasName = false;
  std::uint32_t nodeNum = 0xFFFFFFFFu;
  std::uint64_t nodeID = ~0ull;
  bool hasOpState = false;
  std::uint32_t opState = 0;
  std::uint32_t usability = kUsabilityNotGiven;
};

struct PeerDomainEvent {
  std::uint32_t errnum = 0;
  bool hasQuorumState = false;
  std::uint32_t quorumState = 0;
};

// The peer group's record of a node number's membership, from before the
// node object existed: 0 none, 1 joining, 2 leaving. The peer-group code
// installs the lookup; without it every node counts as none.
using NodeMembershipLookup = int (*)(Node* node, std::uint32_t nodeNum);
void setNodeMembershipLookup(NodeMembershipLookup lookup);

// Applies a node event; the node found or made (null for none).
Node* applyNodeEvent(ZENOR* core, Equivalency* defaultEqu, const NodeEvent& ev);
// Applies a peer-domain event. True when the daemon must end (exit code 7).
bool applyPeerDomainEvent(ZENOR* core, const PeerDomainEvent& ev);

// The selection of this cluster's peer domain, the cluster name quoted and
// every quote and backslash in it escaped.
std::string peerDomainSelection(const char* clusterName);
// Reads this cluster's peer-domain OpQuorumState with a query of its own
// and hands it to the core (updateQuorumState); nothing when there is no
// session or no answer (traced). A peer-domain event applied while the
// query was out is newer than its answer, which is then dropped (traced).
// Waits for the answer: never on the session's dispatch thread. The core
// runs it after a node left.
void readDomainQuorum(ZENOR* core);
// What readDomainQuorum asks in place of the session (tests): the state,
// or nothing for no answer. Null: the session.
using DomainQuorumQuery = std::optional<std::uint32_t> (*)();
void setDomainQuorumQuery(DomainQuorumQuery query);

// Puts the peer group into the daemon: the group connection (through the
// shell's group factory), the provider (through the core object's provider
// factory) with the peer protocol on an adapter of the core object, and
// the core object's join and leave.
//
// Call once in the program, before the init thread runs.
#pragma once

#include <functional>

#include "morvane/peer/CorePeerAdapter.h"
#include "moxa_gscl/GSController.h"

class ZENOR;
class ZENORPeer;
class GroupProvider;

// The daemon's peer group as made for its core object.
struct PeerGroupParts {
  ZENOR* core = nullptr;
  ZENORPeer* peer = nullptr;
  GroupProvider* provider = nullptr;
};
// Run once the provider is made, on the thread that makes the core object,
// inside its constructor (before the core object looks for an update
// controller) and before this node joins: the rooms above the peer group
// add what they keep and answer the adapter's hooks.
using PeerGroupMadeHook = std::function<CorePeerAdapter::Hooks(const PeerGroupParts&)>;

// `busFactory`: the transport of the group (null: group services' default).
// `made`: see PeerGroupMadeHook (empty: none).
void installPeerGroup(moxa_gscl::GSBusFactory busFactory, PeerGroupMadeHook made = {});

// The requests the rules engine selects on a group or managed resource
// (a request it made itself, such as the lock after a failed member, or a
// move it has finished) brought back to the daemon's objects, and the
// active request published on the object's control point.
//
// flagResourceRequest (object model) runs on the engine queue thread, inside
// an engine call; the ways back wait for the peer group, so they run on the
// engine timer worker: with operational flag 0x10 set the object's new
// Requests value is staged in the versioned registry (every node, this one
// included, stores it at the commit, and the master's engine hears of it as
// a new request); with it clear the selection goes to the peers as a
// request message, as a submitted request does.
#pragma once

#include <cstdint>
#include <string>

#include "morvane/objects/Request.h"

class ResBase;
namespace moxa_rmf2v {
class RMRmcp;
}

namespace morvane_rsrc {

// Installs both sinks of the object model. The control points are looked up
// in `rmcp`'s classes; null: in the daemon's (pRmcp, at each call).
void installEngineRequests(moxa_rmf2v::RMRmcp* rmcp = nullptr);
// Removes both sinks again (the object model then keeps what the engine
// made on the object only).
void uninstallEngineRequests();

// The selection sink (the object model runs it on the engine timer
// worker): stages or sends `selection` for `obj` (a live group or managed
// resource the caller holds a reference on), on the calling thread. On the registry path only a
// request the engine made (flag 0x80000000) and a finished move (outgoing
// action 0xFFFFFFFF on a move) change the value; a made request the value
// holds already stages nothing. Failures are traced; nothing is retried.
void carryEngineSelection(ResBase* obj, const request& selection, std::uint32_t outAction);

// `source` as the active request of the object's control point (a group's,
// a parallel resource's or a managed resource's); an object without one
// here is passed over.
void publishActiveRequest(ResBase* obj, const std::string& source);

}  // namespace morvane_rsrc

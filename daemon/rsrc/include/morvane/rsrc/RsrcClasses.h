// The six classes' control points over the frame (RsrcRccp, RsrcRcp): what
// each class adds to it are its rows, how a new control point finds its
// name, where its dynamic attributes come from, and the class's own
// definition, removal, changes, actions and commit call-backs. A class
// that does not serve one of these yet leaves it to the frame, which
// refuses it per identifier.
//
// Ownership and threads as in RsrcRccp.h and RsrcRcp.h.
#pragma once

#include "morvane/rsrc/AutoDetails.h"
#include "morvane/rsrc/RsrcEquivalency.h"
#include "morvane/rsrc/RsrcManagedResource.h"
#include "morvane/rsrc/RsrcRelationship.h"
#include "morvane/rsrc/RsrcResourceGroup.h"

namespace morvane_rsrc {

// Makes the class control point of one of the six classes (null for
// another name). Throws what the registry throws.
RsrcRccp* makeClassRccp(const char* className, moxa_rmf2v::RMRmcp* rmcp, RsrcCore* core);

}  // namespace morvane_rsrc

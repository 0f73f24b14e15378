// What the resource classes ask of the core object: whether this node
// answers a command itself or sends the client to the master. A seam, so
// that the classes run in process against a stand-in; the daemon installs
// the core object's form (coreRsrcView).
//
// Thread safety: called from every command thread; implementations answer
// from atomics.
#pragma once

#include <cstdint>

class ZENOR;

namespace morvane_rsrc {

class RsrcCore {
 public:
  virtual ~RsrcCore() = default;
  // False on the master (the command is handled here). Elsewhere true, with
  // a node number for the trace in *nodeNumber (the master's, when known).
  virtual bool redirectRequest(std::uint32_t* nodeNumber) = 0;
  // The 64-bit node id of the current master: where redirected clients go.
  virtual std::uint64_t getMasterID() = 0;
};

// The core object's answers (the view lives as long as the core object).
RsrcCore* coreRsrcView(ZENOR* core);

}  // namespace morvane_rsrc

// Access to the classes the Tarn server serves itself ("Quor.PeerDomain",
// "Quor.PeerNode"): the same policy object and the same refusal the
// resource managers' dispatcher applies to theirs (docs/access.md), so
// these two classes are no way around the domain's groups.
//
// Thread safety: free functions over immutable inputs; the server calls
// them on its own thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "moxa_rmf/RMAccess.h"
#include "tarn/TarnWire.h"

namespace tarn {

// The access kind of a Tarn command kind (validation counts as an
// enumeration, class names and definitions as queries, every action as a
// change: these classes mark none as reading only).
moxa_rmf2v::RMCommandKind frameworkAccessKind(std::uint16_t kind);

// Null when `cmd`'s caller may run it on class `cls`; otherwise the refusal
// (RM_E_PERMISSION with its message) to answer instead, written to the
// system log with the caller's uid and gid. `selfUid` (the user the server
// runs as) and uid 0 may do everything; a null `policy` refuses nobody.
std::optional<wire::AnswerRecord> frameworkAccessRefusal(const moxa_rmf2v::RMAccessPolicy* policy,
                                                         const wire::Command& cmd, const std::string& cls,
                                                         std::uint32_t selfUid);

// The policy of the domain's groups, read the way the resource managers'
// link reads it: the domain definition's groups, or the usual ones.
std::shared_ptr<const moxa_rmf2v::RMAccessPolicy> domainAccessPolicy();

}  // namespace tarn

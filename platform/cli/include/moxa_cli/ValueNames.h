// Numbers that stand for names (states, relationship kinds, conditions)
// as a table shows them: the number first, so that scripts that read the
// first word keep working, and its name beside it. --json keeps the bare
// numbers.
//
// Thread safety: free functions without shared state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace moxa_cli {

// The value of `attribute` of a resource of `className` with its name
// beside it ("7 (DependsOn)", "1 (online)"); "" when the attribute's
// numbers have no names. A number without a name of its own is shown
// bare ("42"). OpState and OpQuorumState are named for every class; the
// automation classes' own numbers (Relationship and Conditional of
// Quor.ManagedRelationship, NominalState and LockState of a group) only
// for those classes.
std::string namedNumberText(std::string_view className, std::string_view attribute, std::uint32_t value);

}  // namespace moxa_cli

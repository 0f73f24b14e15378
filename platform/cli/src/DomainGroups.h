// The domain's two groups on this machine (docs/access.md): the client
// group, whose members may read through Tarn, and the administrators group.
// "moxa domain create" makes each one the system does not know, as a system
// group, with "groupadd --system NAME" (the program found on PATH).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace moxa_cli {

// The groups a domain has when its definition names none: the resource
// managers' defaults (kRMDefaultClientGroup, kRMDefaultAdminGroup in
// moxa_rmf/RMAccess.h, which this command does not link).
inline constexpr char kDefaultClientGroup[] = "qnclient";
inline constexpr char kDefaultAdminGroup[] = "qnadmin";

// For each of `names` in turn: says on `out` that it exists (with its gid),
// or makes it and says so. groupadd's own error output goes to `err`.
// False with `*error` at the first group that cannot be made (groupadd
// missing, refused, or the group still unknown after it); the groups before
// it stay as they are.
bool makeDomainGroups(const std::vector<std::string>& names, std::FILE* out, std::FILE* err,
                      std::string* error);

// What membership of the administrators group `adminGroup` gives, said
// where the groups are made: its members define the applications and the
// user each one runs as, root included, so the group is root on every
// node of the domain.
std::string adminGroupNotice(const std::string& adminGroup);

}  // namespace moxa_cli

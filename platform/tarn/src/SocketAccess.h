// Who may connect to moxad's Tarn socket: root, and the members of the
// domain's client and administrators groups. The file system decides at
// connect(2) (write permission on the socket file); what each caller may
// then do is decided per command by the manager's dispatcher.
//
// The socket is 0660, owned by root and by the first group; every further
// group gets an entry of its own in the socket's access list (a POSIX ACL,
// "system.posix_acl_access"), so a member of either group connects without
// being in the other, and nobody else does.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarn {

// Applies the above to the socket file at `path` (before listen(2), so
// nobody connects under another mode). No groups: root only (0660, the
// group root's). False with errno set when the owner or mode cannot be set.
// A file system without access lists keeps the first group only: true,
// with `*warning` saying which groups are left out.
bool shareSocket(const std::string& path, const std::vector<std::uint32_t>& groups, std::string* warning);

// The access list's bytes: the owner and the owning group read and write,
// each of `extraGroups` too, nobody else (the kernel's "posix_acl_xattr"
// layout, version 2, little endian, entries in tag order).
std::vector<std::uint8_t> socketAccessList(const std::vector<std::uint32_t>& extraGroups);

}  // namespace tarn

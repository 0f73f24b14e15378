/*
 * Lets several groups connect to one Unix socket file. The first group becomes the file's owning
 * group, and a POSIX access list is built and attached only when other, different groups remain.
 * Failing to set group or mode is an error, while failing to set the list only narrows who may
 * connect.
 */
#include "SocketAccess.h"

#include <errno.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <qn/bytes.h>

namespace tarn {

namespace {

// The kernel's access-list entry tags and permission bits.
constexpr std::uint32_t kAclVersion = 2;
constexpr std::uint16_t kTagUserObj = 0x01;
constexpr std::uint16_t kTagGroupObj = 0x04;
constexpr std::uint16_t kTagGroup = 0x08;
constexpr std::uint16_t kTagMask = 0x10;
constexpr std::uint16_t kTagOther = 0x20;
constexpr std::uint16_t kReadWrite = 0x06;
constexpr std::uint32_t kUndefinedId = 0xffffffffu;
constexpr char kAclName[] = "system.posix_acl_access";

}  // namespace

std::vector<std::uint8_t> socketAccessList(const std::vector<std::uint32_t>& extraGroups) {
  std::vector<std::uint32_t> groups = extraGroups;
  std::sort(groups.begin(), groups.end());
  groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
  // Groups {30, 20, 30} become 20 and 30: six entries of 8 bytes after the 4-byte version, 52
  // bytes.
  std::vector<std::uint8_t> out;
  qn::bytes::BasicByteWriter<std::vector<std::uint8_t>> w(out, qn::bytes::Order::Little);
  w.u32(kAclVersion);
  auto entry = [&w](std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
    w.u16(tag);
    w.u16(perm);
    w.u32(id);
  };
  entry(kTagUserObj, kReadWrite, kUndefinedId);
  entry(kTagGroupObj, kReadWrite, kUndefinedId);
  for (std::uint32_t g : groups) entry(kTagGroup, kReadWrite, g);
  // The kernel refuses a list that names groups but has no mask, and the mask caps what every
  // group entry grants.
  entry(kTagMask, kReadWrite, kUndefinedId);
  entry(kTagOther, 0, kUndefinedId);
  return out;
}

bool shareSocket(const std::string& path, const std::vector<std::uint32_t>& groups, std::string* warning) {
  if (!groups.empty() &&
      ::chown(path.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(groups.front())) != 0)
    return false;
  if (::chmod(path.c_str(), 0660) != 0) return false;
  std::vector<std::uint32_t> extra;
  for (std::size_t i = 1; i < groups.size(); ++i) {
    // Repeats of the owning group need no entry: {10, 10, 20} leaves {20}.
    if (groups[i] != groups.front()) extra.push_back(groups[i]);
  }
  if (extra.empty()) return true;
  const std::vector<std::uint8_t> acl = socketAccessList(extra);
  // Whatever the errno, the result stays true, since group and mode already hold; `warning` must
  // not be null.
  if (::setxattr(path.c_str(), kAclName, acl.data(), acl.size(), 0) != 0) {
    std::string left;
    for (std::uint32_t g : extra) left += (left.empty() ? "" : ", ") + std::to_string(g);
    *warning = "the socket's access list cannot be set (" + std::string(std::strerror(errno)) +
               "): only root and the members of group " + std::to_string(groups.front()) +
               " may connect, not those of group " + left;
  }
  return true;
}

}  // namespace tarn

/*
 * Turns the linked list of getifaddrs into one flat block of interface entries owned by the
 * caller, and tells whether two such blocks describe the same interfaces. cu_ifs_getaddrs_2
 * fetches the system list, ifsFromIfaddrs filters and copies it, and the system list is then
 * freed, so the result keeps no pointer into it. Sorting uses compareForSort, which compareAll
 * extends with flags, alias mark and netmask. cu_ifs_free_2 releases the block.
 */
#include "cu_ifs.h"

#include <net/if.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "cu_ifs_internal.h"

static_assert(IFF_UP == 0x1, "the up flag is bit 0x1");

namespace {

// Yields the raw address bytes and their count, 4 for IPv4 and 16 for IPv6. Another family, such
// as the zero left in a netmask that was not asked for, gives length 0 and no pointer.
const unsigned char* addrBytes(const ifs_sa_4or6& a, size_t& len) {
  if (a.ifs_family == AF_INET) {
    len = sizeof a.ifs_sin.sin_addr;
    return reinterpret_cast<const unsigned char*>(&a.ifs_sin.sin_addr);
  }
  if (a.ifs_family == AF_INET6) {
    len = sizeof a.ifs_sin6.sin6_addr;
    return reinterpret_cast<const unsigned char*>(&a.ifs_sin6.sin6_addr);
  }
  len = 0;
  return nullptr;
}

// Orders two addresses by family, then by their address bytes; the other
// bytes of the socket address (port, scope) are not part of an address here.
int compareAddr(const ifs_sa_4or6& a, const ifs_sa_4or6& b) {
  if (a.ifs_family != b.ifs_family) return a.ifs_family < b.ifs_family ? -1 : 1;
  size_t la = 0, lb = 0;
  const unsigned char* pa = addrBytes(a, la);
  const unsigned char* pb = addrBytes(b, lb);
  // The families are equal here, so la is also the length behind pb. Without address bytes both
  // pointers are null and must not reach memcmp.
  if (la == 0) return 0;
  return std::memcmp(pa, pb, la);
}

int compareForSort(const ifs_info& a, const ifs_info& b) {
  int c = std::strcmp(a.ifs_name, b.ifs_name);
  if (c != 0) return c;
  return compareAddr(a.ifs_addr, b.ifs_addr);
}

int compareAll(const ifs_info& a, const ifs_info& b) {
  int c = compareForSort(a, b);
  if (c != 0) return c;
  if (a.ifs_flags != b.ifs_flags) return a.ifs_flags < b.ifs_flags ? -1 : 1;
  if (a.ifs_is_alias != b.ifs_is_alias) return a.ifs_is_alias < b.ifs_is_alias ? -1 : 1;
  return compareAddr(a.ifs_netmask, b.ifs_netmask);
}

void copySockaddr(const struct sockaddr* from, sa_family_t family, ifs_sa_4or6& to) {
  std::memset(&to, 0, sizeof to);
  // A missing source still gets the family, so an IPv4 interface without a netmask shows 0.0.0.0.
  if (from == nullptr) {
    to.ifs_family = family;
    return;
  }
  if (family == AF_INET) {
    std::memcpy(&to.ifs_sin, from, sizeof to.ifs_sin);
  } else {
    std::memcpy(&to.ifs_sin6, from, sizeof to.ifs_sin6);
  }
  // A netmask's family is not always filled in by the kernel: it is the
  // address's.
  to.ifs_family = family;
}

}  // namespace

namespace qn::cu {

int ifsFromIfaddrs(const struct ifaddrs* addrs, int options, ifs_info_array** list) {
  if (list == nullptr) return CU_EINVAL;
  *list = nullptr;
  // Unknown option bits are refused, and at least one address family must be chosen, since
  // otherwise no entry could pass the filter below.
  if ((options & ~CU_IFS_ALL_OPTIONS) != 0 || (options & (CU_IFS_IPV4 | CU_IFS_IPV6)) == 0) {
    return CU_EINVAL;
  }
  std::vector<ifs_info> entries;
  try {
    for (const struct ifaddrs* a = addrs; a != nullptr; a = a->ifa_next) {
      if (a->ifa_addr == nullptr || a->ifa_name == nullptr) continue;
      const sa_family_t family = a->ifa_addr->sa_family;
      if (family == AF_INET) {
        if ((options & CU_IFS_IPV4) == 0) continue;
      } else if (family == AF_INET6) {
        if ((options & CU_IFS_IPV6) == 0) continue;
      } else {
        continue;
      }
      if ((a->ifa_flags & IFF_LOOPBACK) != 0 && (options & CU_IFS_LOOPBACK) == 0) continue;
      if ((a->ifa_flags & IFF_UP) == 0 && (options & CU_IFS_UP_ONLY) != 0) continue;
      const size_t nameLen = std::strlen(a->ifa_name);
      if (nameLen == 0 || nameLen > CU_IFS_NAME_MAX) continue;
      const bool alias = std::strchr(a->ifa_name, ':') != nullptr;
      if (alias && (options & CU_IFS_NO_ALIAS) != 0) continue;
      ifs_info e;
      // A netmask that was not requested stays zero from here on, so compareAll finds no
      // difference in it.
      std::memset(&e, 0, sizeof e);
      std::memcpy(e.ifs_name, a->ifa_name, nameLen + 1);
      e.ifs_flags = a->ifa_flags;
      e.ifs_is_alias = alias ? 1 : 0;
      copySockaddr(a->ifa_addr, family, e.ifs_addr);
      if ((options & CU_IFS_NETMASK) != 0) copySockaddr(a->ifa_netmask, family, e.ifs_netmask);
      entries.push_back(e);
    }
    if ((options & CU_IFS_SORTED) != 0) {
      // Entries with the same name and address keep the order of the system list.
      std::stable_sort(entries.begin(), entries.end(),
                       [](const ifs_info& x, const ifs_info& y) { return compareForSort(x, y) < 0; });
    }
  } catch (const std::bad_alloc&) {
    return CU_ENOMEM;
  }
  // One block holds the count and the entries, so a single free releases both. When nothing passed
  // the filter, the caller still gets a list, with count 0.
  auto* out =
      static_cast<ifs_info_array*>(calloc(1, sizeof(ifs_info_array) + entries.size() * sizeof(ifs_info)));
  if (out == nullptr) return CU_ENOMEM;
  out->ifs_count = static_cast<uint32_t>(entries.size());
  // data() of an empty vector may be null, which memcpy does not accept even for zero bytes.
  if (!entries.empty()) std::memcpy(out->ifs_entries, entries.data(), entries.size() * sizeof(ifs_info));
  *list = out;
  return CU_OK;
}

}  // namespace qn::cu

extern "C" int cu_ifs_getaddrs_2(ifs_info_array** list, int options) {
  if (list == nullptr) return CU_EINVAL;
  *list = nullptr;
  struct ifaddrs* addrs = nullptr;
  if (getifaddrs(&addrs) != 0) return errno == ENOMEM ? CU_ENOMEM : CU_ERESOURCE;
  int rc = qn::cu::ifsFromIfaddrs(addrs, options, list);
  freeifaddrs(addrs);
  return rc;
}

extern "C" int cu_ifs_compare_2(const ifs_info_array* a, const ifs_info_array* b, int options) {
  (void)options;
  // Two null lists are equal; a null against a list counts as a change.
  if (a == nullptr || b == nullptr) return a == b ? 0 : 1;
  if (a->ifs_count != b->ifs_count) return 1;
  try {
    // Pointers are sorted instead of entries, so the caller's lists keep their order, and a list
    // of eth0, lo equals one of lo, eth0.
    std::vector<const ifs_info*> pa, pb;
    pa.reserve(a->ifs_count);
    pb.reserve(b->ifs_count);
    for (uint32_t i = 0; i < a->ifs_count; ++i) {
      pa.push_back(&a->ifs_entries[i]);
      pb.push_back(&b->ifs_entries[i]);
    }
    auto less = [](const ifs_info* x, const ifs_info* y) { return compareAll(*x, *y) < 0; };
    std::sort(pa.begin(), pa.end(), less);
    std::sort(pb.begin(), pb.end(), less);
    for (size_t i = 0; i < pa.size(); ++i) {
      if (compareAll(*pa[i], *pb[i]) != 0) return 1;
    }
    return 0;
  } catch (const std::bad_alloc&) {
    // Without memory to compare, the lists count as changed: the caller then
    // looks at the new list, which is the safe side.
    return 1;
  }
}

extern "C" void cu_ifs_free_2(ifs_info_array* list) { free(list); }

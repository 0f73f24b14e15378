// The class definition of "Quor.ServiceIP" that the framework publishes:
// the persistent and dynamic attributes and the one class action. An
// attribute or action identifier is its row in these tables.
#pragma once

#include <cstdint>

#include <moxa_rmf/RMClassDef.h>

namespace tessaly {

enum ServiceIpAttr : std::uint32_t {
  kIpAttrResourceHandle = 0,
  kIpAttrName = 1,
  kIpAttrVariety = 2,
  kIpAttrNodeIDs = 3,
  kIpAttrResourceType = 4,
  kIpAttrAggregateResource = 5,
  kIpAttrIPAddress = 6,
  kIpAttrNetMask = 7,
  kIpAttrProtectionMode = 8,
  kIpAttrNetPrefix = 9,
  kServiceIpPersResAttrCount = 10,
};

enum ServiceIpClassAttr : std::uint32_t {
  kIpClassVariety = 0,
  kIpClassStartSequence = 1,
  kIpClassSupportingClasses = 2,
  kIpClassControlTimeout = 3,
  kIpClassControlRetryCount = 4,
  kServiceIpPersClassAttrCount = 5,
};

inline constexpr std::uint32_t kServiceIpDynClassAttrCount = 3;
inline constexpr std::uint32_t kServiceIpDynResAttrCount = 3;
inline constexpr std::uint32_t kServiceIpClassActionCount = 1;
inline constexpr char kNetworkInterfaceClassName[] = "Quor.NetworkInterface";

extern const moxa_rmf::RMClassDef ServiceIPClassDef;

// Fills the defaults of ClassStartSequence and SupportingClasses (built
// once; later calls do nothing). Called before the class control point is
// made; until then those two attributes have no default.
void initServiceIpStaticData();

}  // namespace tessaly

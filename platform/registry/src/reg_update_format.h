// The byte form of the versioned updater's buffers
// (docs/formats/registry-update.md): a 48-byte header, then items. All
// numbers little endian, fixed width; built and read field by field, never
// by copying a struct.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "moxa_rmf/qn_value.h"

namespace moxa_rmf::regdetail {

inline constexpr uint32_t kUpdMagic = 0x55524E51;  // the bytes "QNRU"
inline constexpr uint16_t kUpdFormatVersion = 1;
inline constexpr uint32_t kUpdHeaderLength = 48;
inline constexpr uint32_t kUpdItemHeaderLength = 16;
inline constexpr uint32_t kUpdHandleLength = 20;
inline constexpr size_t kUpdChecksumOffset = 44;

enum UpdKind : uint16_t { kUpdChanges = 1, kUpdWhole = 2 };
enum UpdItemType : uint16_t {
  kItemAddResource = 1,
  kItemChgResource = 2,
  kItemDelResource = 3,
  kItemChgClass = 4,
};

// The layouts, for their sizes and the document; the code reads and writes
// each field at its offset.
struct UpdHeaderLayout {
  uint32_t magic;
  uint16_t formatVersion;
  uint16_t kind;
  uint32_t headerLength;
  uint32_t totalLength;
  uint64_t baseVersion;
  uint64_t newVersion;
  uint32_t itemCount;
  uint32_t flags;
  uint32_t reserved;
  uint32_t checksum;
};
static_assert(sizeof(UpdHeaderLayout) == kUpdHeaderLength, "the buffer header is 48 bytes");

struct UpdItemLayout {
  uint16_t type;
  uint16_t reserved;
  uint32_t objectType;
  uint32_t valueCount;
  uint32_t length;  // of the whole item, this header included
};
static_assert(sizeof(UpdItemLayout) == kUpdItemHeaderLength, "an item header is 16 bytes");

struct UpdValue {
  uint32_t id = 0;
  std::string bytes;  // the value's byte form, type word first
};

struct UpdItem {
  uint16_t type = 0;
  uint32_t objectType = 0;
  qn_resource_handle handle{};  // resource items only
  std::vector<UpdValue> values;
};

struct UpdBuffer {
  uint16_t kind = kUpdChanges;
  uint64_t baseVersion = 0;
  uint64_t newVersion = 0;
  std::vector<UpdItem> items;
};

bool itemHasHandle(uint16_t type);

// CRC-32 (the reflected 0xEDB88320 polynomial, zlib's), continued from `crc`.
uint32_t crc32(const unsigned char* p, size_t n, uint32_t crc = 0);

// The buffer's bytes with its checksum. Throws RM_REG_BAD_ARGUMENT when it
// would pass 4 GiB.
std::string buildUpdBuffer(const UpdBuffer& b);

// Writes the checksum of a buffer whose other fields are in place.
void sealUpdBuffer(std::string& bytes);

// Reads and checks a buffer: length, magic, format version, header length,
// total length, checksum, kind, flags, then every item's bounds, type and
// values' byte form. Throws RMRegistryError(RM_REG_CORRUPT) saying which
// check failed; nothing is kept of a refused buffer.
UpdBuffer parseUpdBuffer(const void* data, size_t length);

}  // namespace moxa_rmf::regdetail

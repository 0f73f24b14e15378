// Debugging utilities: counted memory blocks and a hexadecimal dump of memory
// into the trace.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

// Blocks handed out by vrk_comm_malloc and not yet given back.
extern std::atomic<std::int32_t> memchunks;

// *out = a new block of `size` bytes (null for a negative size). The tag
// names the use for debugging only.
void vrk_comm_malloc(void** out, int size, const char* tag);
// Gives a block back; null is allowed (and still counted, as the count is of
// calls, not of blocks).
void vrk_comm_free(char* p);

// The dump of `len` bytes at `data`, one line per 16 bytes:
//   "AAAAAAAA  HHHHHHHH HHHHHHHH HHHHHHHH HHHHHHHH |cccccccccccccccc|\n"
// (address of the line's first byte, the bytes in hexadecimal in groups of
// four, blanks past the end, printable ASCII as itself and "." otherwise),
// cut to at most kDumpMemMaxText characters. Empty for len <= 0 or no data.
std::string formatMemDump(const char* data, int len);
// Records formatMemDump(data, len) in the trace (trace point 1024); records
// nothing for an empty dump.
void dump_mem(const char* data, int len);

inline constexpr std::size_t kDumpMemMaxText = 511;
inline constexpr std::uint32_t kTpDumpMem = 1024;

// The script checksum of an application's start command (zalscriptcrc):
// before a start command runs, its script can be compared with a checksum
// file that the installation put beside it; a difference is reported in
// the system log, and the command runs whatever was found.
//
// The checksum is the sum of the script's byte values, no integrity
// control: it tells a changed script from the installed one, it does not
// stand against a deliberate change.
//
// Thread safety: no shared state.
#pragma once

#include <cstdint>
#include <string>

namespace tessaly {

// 0 and the number on the checksum file's first line in `checksum` (read
// as atoi reads it); the open's error number; -1 when the file has no
// first line.
int getStoredChecksumFromFile(const char* path, std::int32_t* checksum);
// 0 after adding the byte sum of the file (in text lines of at most 255
// bytes, each summed up to its first zero byte; the sum wraps as a signed
// 32-bit number) to `checksum`; the open's error number otherwise.
int calcChecksumFromFile(const char* path, std::int32_t* checksum);

// The checksum file of a start command: its first word cut at the last
// "." and followed by ".crc" ("" for an empty command).
std::string checksumFileOf(const char* startCommand);

enum class ScriptCheck { kNoCommand, kNoChecksumFile, kMatch, kMismatch, kReadFailed };
// The check of a start command. On a mismatch the error-log entry
// TESSALY_COMMAND_CRCFAIL is written with `resourceName` as its detail.
ScriptCheck checkStartScript(const char* startCommand, const char* resourceName);

}  // namespace tessaly

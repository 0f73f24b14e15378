#include "tessaly/ScriptChecksum.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tessaly/TessalyMessages.h"

namespace tessaly {

namespace {

constexpr std::uint32_t kTpChecksum = kTpClassFirst + 20;
constexpr int kLineSize = 256;  // pieces of at most 255 bytes

}  // namespace

int getStoredChecksumFromFile(const char* path, std::int32_t* checksum) {
  std::FILE* f = std::fopen(path, "r");
  if (f == nullptr) return errno;
  char line[kLineSize];
  const bool got = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  if (!got) return -1;
  // Read as atoi would (blanks, sign, digits; anything else ends the
  // number, none gives 0), but with a defined result out of the int range,
  // where atoi has none: the number's low 32 bits, so the unsigned form of a
  // sum that wrapped matches it too (calcChecksumFromFile wraps the same way).
  *checksum = static_cast<std::int32_t>(std::strtoll(line, nullptr, 10));
  return 0;
}

int calcChecksumFromFile(const char* path, std::int32_t* checksum) {
  std::FILE* f = std::fopen(path, "r");
  if (f == nullptr) return errno;
  char line[kLineSize];
  std::uint32_t sum = static_cast<std::uint32_t>(*checksum);  // wraps as the signed sum would
  while (std::fgets(line, sizeof line, f) != nullptr)
    for (const char* p = line; *p != '\0'; ++p) sum += static_cast<unsigned char>(*p);
  std::fclose(f);
  *checksum = static_cast<std::int32_t>(sum);
  return 0;
}

std::string checksumFileOf(const char* startCommand) {
  if (startCommand == nullptr || *startCommand == '\0') return std::string();
  std::string script(startCommand, std::strcspn(startCommand, " "));
  const std::size_t dot = script.rfind('.');
  if (dot != std::string::npos) script.resize(dot);
  return script + ".crc";
}

ScriptCheck checkStartScript(const char* startCommand, const char* resourceName) {
  if (startCommand == nullptr || *startCommand == '\0') return ScriptCheck::kNoCommand;
  const std::string script(startCommand, std::strcspn(startCommand, " "));
  const std::string crc = checksumFileOf(startCommand);
  struct stat st {};
  if (::stat(crc.c_str(), &st) != 0) return ScriptCheck::kNoChecksumFile;
  std::int32_t expected = 0, actual = 0;
  const int rcStored = getStoredChecksumFromFile(crc.c_str(), &expected);
  const int rcScript = rcStored == 0 ? calcChecksumFromFile(script.c_str(), &actual) : 0;
  if (rcStored != 0 || rcScript != 0) {
    if (pTrace != nullptr)
      pTrace->recordString(kCatErrors, 1, kTpChecksum, "checksum not read: %s: %s",
                           rcStored != 0 ? crc.c_str() : script.c_str(),
                           std::strerror(rcStored != 0 ? (rcStored > 0 ? rcStored : EIO) : rcScript));
    return ScriptCheck::kReadFailed;
  }
  if (expected != actual) {
    if (pTrace != nullptr)
      pTrace->recordString(kCatErrors, 1, kTpChecksum, "checksum of %s does not match %s", script.c_str(),
                           crc.c_str());
    const char* name = resourceName != nullptr ? resourceName : "";
    log_error(kTmplCommandCrcFail, __FILE__, __LINE__, kLogVersion, FC_LOG_EVENT_ERROR, name,
              static_cast<int>(std::strlen(name)), nullptr);
    return ScriptCheck::kMismatch;
  }
  if (pTrace != nullptr)
    pTrace->recordString(kCatInfo, 1, kTpChecksum, "checksum of %s matches", script.c_str());
  return ScriptCheck::kMatch;
}

}  // namespace tessaly

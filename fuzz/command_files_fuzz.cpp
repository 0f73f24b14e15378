// The command texts of the application class as a client gives them: any
// bytes (a text ends at its first NUL) go through the reading of a line's
// files and the walk over each. Every file named must be an absolute path
// found in the line (or the shell), and a walk must end, whatever links and
// names the line holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tessaly/CommandFileGuard.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string line(reinterpret_cast<const char*>(data), size);
  line.resize(line.find('\0') == std::string::npos ? line.size() : line.find('\0'));
  for (const std::string& f : tessaly::commandFilesOf(line)) {
    if (f.empty()) std::abort();
    if (f != "/bin/sh" && line.find(f) == std::string::npos) std::abort();
  }
  (void)tessaly::findChangeableCommandFile(line, 0);
  (void)tessaly::findChangeableByOthers(line, 0);
  return 0;
}

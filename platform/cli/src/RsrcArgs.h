// The options shared by "moxa rsrc", "moxa action" and "moxa events".
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace moxa_cli {

struct ResourceArgs {
  std::string className;
  std::optional<std::string> selection;
  std::optional<std::string> node;
  std::optional<std::string> expression;
  std::optional<std::string> rearm;
  unsigned long count = 0;  // events: 0 = until interrupted
  bool json = false;
  bool immediate = false;
  bool classAttrs = false;  // --class-attributes: the class's own attributes
  bool force = false;       // --force: rm takes also what is in use
  std::vector<std::string> positional;
};

// Parses args[first..]; false with `*exitCode` (the usage was printed).
bool parseResourceArgs(const std::vector<std::string>& args, std::size_t first, const char* command,
                       ResourceArgs* a, std::FILE* err, int* exitCode);
// Prints `why` and the command's usage; returns the usage exit code.
int usageError(std::FILE* err, const char* command, const std::string& why);

}  // namespace moxa_cli

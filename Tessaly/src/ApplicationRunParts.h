// Pieces every run of an application command uses: the run's own copy of
// the environment, the runner options from RunCommandsSync, one-shot
// operations and the error-log entries that name the resource.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include <moxa_base/CCommand.h>
#include <moxa_rmf/RMSchedule.h>

#include "tessaly/ExecEnv.h"
#include "tessaly/TessalyMessages.h"

namespace tessaly {

// The environment of one run: its own copy of the texts.
struct EnvBlock {
  explicit EnvBlock(const ExecEnv& env) {
    for (const auto& [name, value] : env.entries()) texts.push_back(name + "=" + value);
    for (auto& t : texts) ptrs.push_back(t.data());
    ptrs.push_back(nullptr);
  }
  char* const* get() { return ptrs.data(); }
  std::vector<std::string> texts;
  std::vector<char*> ptrs;
};

inline std::uint32_t runOptions(std::uint32_t runSync, std::uint32_t base) {
  if (runSync & 0x10) return base | moxa_base::CCommand::kNoShell;
  if (runSync & 0x2) return base | moxa_base::CCommand::kHomeDirectory;
  return base;
}

// Starts `cmd` asynchronously with both output streams captured.
inline void runCaptured(moxa_base::CCommand* cmd, const std::string& line, EnvBlock& env,
                        const std::string& user, std::uint32_t runSync) {
  cmd->runUserCommand(
      line.c_str(), env.get(), user.c_str(),
      runOptions(runSync, moxa_base::CCommand::kCaptureStdout | moxa_base::CCommand::kCaptureStderr));
}

inline void logWithName(int tmpl, const std::string& name) {
  log_error(tmpl, __FILE__, __LINE__, kLogVersion, FC_LOG_EVENT_ERROR, name.c_str(),
            static_cast<int>(name.size() + 1), nullptr);
}

inline moxa_rmf2v::RMOperationHandle addOp(moxa_rmf2v::RMSchedule* s, const char* name,
                                           moxa_rmf2v::RMScheduleFunc fn, void* arg, std::uint32_t seconds,
                                           std::uint32_t ns = 0) {
  struct timespec due {};
  RMGetFutureTime(&due, seconds, ns);
  return s->addOperation(name, fn, arg, due);
}

}  // namespace tessaly

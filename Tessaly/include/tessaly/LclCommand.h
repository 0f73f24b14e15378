// LclCommand: one run of an application's command, with the first 1023
// bytes of each output stream kept and the end routed back to its resource
// by what the run is for (its use).
//
// Uses: kUseMonitor, kUseAction (start, stop, reset, move), kUseHealth,
// kUseCleanup, and kUseNone once the callback is disabled (a command given
// up by its kill guard ends without reaching any resource).
//
// Thread safety: the callbacks run on the command's own thread; use_ and the
// owner are atomics, so inactivateCallback and setRcp may be called from any
// thread (a callback already under way still reaches the old owner, which
// the run keeps reserved).
// Lifetime: the destructor takes the object out of the blocked-command
// table it may have been parked in; as for every CCommand, delete it only
// when its run is complete.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <moxa_base/CCommand.h>

namespace tessaly {

class ApplicationRcp;
class LclCommand;

// A list of command objects with its own mutex (killed and blocked
// commands).
class CCommandList_MT {
 public:
  CCommandList_MT() = default;
  // Kills and deletes what is left.
  ~CCommandList_MT();
  CCommandList_MT(const CCommandList_MT&) = delete;
  CCommandList_MT& operator=(const CCommandList_MT&) = delete;
  void push_back(LclCommand* c);
  // True when `c` was in the list.
  bool erase(LclCommand* c);
  std::size_t size();
  // Deletes (and drops) every command that reports itself complete.
  std::size_t reapComplete();
  // Kills every command still running, waits for all and deletes them.
  void killAll();

 private:
  std::mutex mu_;
  std::vector<LclCommand*> list_;
};

class LclCommand : public moxa_base::CCommand {
 public:
  enum Use : int { kUseNone = 0, kUseMonitor = 1, kUseAction = 2, kUseHealth = 3, kUseCleanup = 4 };
  static constexpr std::size_t kKeep = 1024;

  LclCommand(std::uint32_t options, ApplicationRcp* rcp, int use);
  ~LclCommand() override;

  // Copies of what was kept (the kill guard reads them while the run may
  // still write).
  std::string getStdoutText();
  std::string getStderrText();
  bool getStopFirst() const { return itsSendStopFirst.load(); }
  void setStopFirst(bool on) { itsSendStopFirst.store(on); }
  void setRcp(ApplicationRcp* rcp) { pItsRcp.store(rcp); }
  void inactivateCallback() { itsUse.store(kUseNone); }
  int getUse() const { return itsUse.load(); }
  // Where the destructor takes the object out of (the class's table).
  void setBlockedTable(const std::shared_ptr<CCommandList_MT>& t) { blocked_ = t; }

 protected:
  void outputCapture(const char* out, int outLength, const char* err, int errLength) override;
  void commandComplete(int exitStatus) override;
  void commandError(std::exception_ptr error) override;

 private:
  std::mutex bufMu_;
  int itsNextStdout = 0;
  int itsNextStderr = 0;
  char itsStdout[kKeep] = {};
  char itsStderr[kKeep] = {};
  std::atomic<ApplicationRcp*> pItsRcp;
  std::atomic<int> itsUse;
  std::atomic<bool> itsSendStopFirst{false};
  std::weak_ptr<CCommandList_MT> blocked_;
};

// The "DeleteCCommand" operation: waits for the end of the run and deletes
// the command (its argument).
void stubDelete(void* command);

}  // namespace tessaly

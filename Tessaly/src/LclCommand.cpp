/*
 * Runs commands on behalf of a resource, keeps the start of their output and reports their end.
 * When a command completes or fails, its use selects the ApplicationRcp method that gets the
 * status; with no resource set, nothing is reported. CCommandList_MT holds commands that were set
 * aside and owns them: reapComplete() deletes the finished ones, and killAll() ends the rest.
 * Deletion happens outside the list's lock, because the destructor calls back into the list.
 */
#include "tessaly/LclCommand.h"

#include <algorithm>
#include <cstring>

#include <moxa_base/CTraceManager.h>

#include "tessaly/ApplicationRcp.h"
#include "tessaly/TessalyMessages.h"

namespace tessaly {

CCommandList_MT::~CCommandList_MT() { killAll(); }

void CCommandList_MT::push_back(LclCommand* c) {
  std::lock_guard lk(mu_);
  list_.push_back(c);
}

bool CCommandList_MT::erase(LclCommand* c) {
  std::lock_guard lk(mu_);
  auto it = std::find(list_.begin(), list_.end(), c);
  // Not an error: reapComplete() and killAll() take a command out before deleting it, so the
  // destructor's own erase() finds nothing.
  if (it == list_.end()) return false;
  list_.erase(it);
  return true;
}

std::size_t CCommandList_MT::size() {
  std::lock_guard lk(mu_);
  return list_.size();
}

std::size_t CCommandList_MT::reapComplete() {
  std::vector<LclCommand*> done;
  {
    std::lock_guard lk(mu_);
    // Running commands move to the front in their old order; the finished ones from mid on are
    // taken out under the same lock, so no other thread can reap them too.
    auto mid =
        std::stable_partition(list_.begin(), list_.end(), [](LclCommand* c) { return !c->isComplete(); });
    done.assign(mid, list_.end());
    list_.erase(mid, list_.end());
  }
  // Deleted outside the lock: a command's destructor takes itself out of
  // the blocked table, which may be this one.
  for (LclCommand* c : done) delete c;
  return done.size();
}

void CCommandList_MT::killAll() {
  std::vector<LclCommand*> all;
  {
    std::lock_guard lk(mu_);
    all.swap(list_);
  }
  for (LclCommand* c : all) {
    // The callback is switched off before the kill, so that the forced end is not reported to the
    // resource. All commands are killed before the first wait, which lets them end side by side.
    c->inactivateCallback();
    c->killCommand();
  }
  for (LclCommand* c : all) {
    c->waitCompletion();
    delete c;
  }
}

LclCommand::LclCommand(std::uint32_t options, ApplicationRcp* rcp, int use)
    : CCommand(options), pItsRcp(rcp), itsUse(use) {}

LclCommand::~LclCommand() {
  // blocked_ does not keep the table alive; if the table is already gone there is nothing to
  // leave.
  if (auto table = blocked_.lock()) table->erase(this);
}

std::string LclCommand::getStdoutText() {
  std::lock_guard lk(bufMu_);
  return itsStdout;
}

std::string LclCommand::getStderrText() {
  std::lock_guard lk(bufMu_);
  return itsStderr;
}

void LclCommand::outputCapture(const char* out, int outLength, const char* err, int errLength) {
  std::lock_guard lk(bufMu_);
  auto keep = [](char* buf, int& used, const char* chunk, int len) {
    // One byte is kept for the closing null. With kKeep - 3 bytes used, a chunk of 5 adds only 2;
    // once the buffer is full, further output is dropped, so the beginning of the output is what
    // remains.
    const int n = std::min(len, static_cast<int>(kKeep - 1) - used);
    if (n <= 0) return;
    std::memcpy(buf + used, chunk, static_cast<std::size_t>(n));
    used += n;
    buf[used] = '\0';
  };
  keep(itsStdout, itsNextStdout, out, outLength);
  keep(itsStderr, itsNextStderr, err, errLength);
}

void LclCommand::commandComplete(int exitStatus) {
  ApplicationRcp* rcp = pItsRcp.load();
  if (rcp == nullptr) return;
  switch (itsUse.load()) {
    case kUseMonitor:
      rcp->monitorComplete(exitStatus, this);
      break;
    case kUseAction:
      rcp->commandComplete(exitStatus);
      break;
    case kUseHealth:
      rcp->healthComplete(exitStatus, this);
      break;
    case kUseCleanup:
      rcp->cleanupComplete(exitStatus, this);
      break;
    default:
      break;
  }
}

// A command that failed to run still has to complete for its resource, so each use is given a
// fixed status in place of an exit status: 0 for a monitor, 1 for an action or cleanup, 256 for a
// health command.
void LclCommand::commandError(std::exception_ptr error) {
  if (pTrace != nullptr) {
    // Stays "(null)" when there is no exception or it is not a std::exception.
    std::string text = "(null)";
    try {
      if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
      if (e.what() != nullptr) text = e.what();
    } catch (...) {
    }
    pTrace->recordString(kCatErrors, 1, kTpClassFirst + 60, "LclCommand::commandError %s", text.c_str());
  }
  ApplicationRcp* rcp = pItsRcp.load();
  if (rcp == nullptr) return;
  switch (itsUse.load()) {
    case kUseMonitor:
      rcp->monitorComplete(0, this);
      break;
    case kUseAction:
      rcp->commandComplete(1);
      break;
    case kUseHealth:
      rcp->healthComplete(256, this);
      break;
    case kUseCleanup:
      rcp->cleanupComplete(1, this);
      break;
    default:
      break;
  }
}

// Takes a void pointer so that it fits a generic callback. It blocks until the command has ended,
// then deletes it, so the caller must not use the pointer afterwards.
void stubDelete(void* command) {
  auto* c = static_cast<LclCommand*>(command);
  if (c == nullptr) return;
  c->waitCompletion();
  delete c;
}

}  // namespace tessaly

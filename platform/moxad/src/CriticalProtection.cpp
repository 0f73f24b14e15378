/*
 * Decides what becomes of the critical resources that run on this node when quorum is lost or
 * moxad ends, and acts through callbacks and a machine object. The running resources are read from
 * the report files of a directory. Quorum changes come in through ProtectedMembership, which tells
 * the protection first and then passes the view on. A loss is acted on at once in the caller's
 * thread, and a watcher thread repeats the check while quorum stays lost. The two threads share
 * their flags under mu_, and protect() is called without that lock.
 */
#include "moxad/CriticalProtection.h"

#include <dirent.h>
#include <syslog.h>

#include <fstream>

#include "moxa_rmf/RMCriticalReport.h"

namespace moxad {
namespace {

std::string readWhole(const std::string& path, bool* ok) {
  std::ifstream in(path, std::ios::binary);
  *ok = static_cast<bool>(in);
  std::string text;
  char buf[4096];
  // The last block is usually short: read() then fails but gcount() still tells how much arrived.
  // A file of 5000 bytes gives 4096, then 904 with the stream failed, then 0, which ends the loop.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<std::size_t>(in.gcount()));
    // Reading ends with the block that passes the limit, so memory stays bounded and the returned
    // text may be cut.
    if (text.size() > moxa_rmf2v::kRMCriticalMaxFile) break;
  }
  return text;
}

// The report files of `dir` (temporary files of a writer left out).
std::vector<std::string> reportNames(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  // A directory that cannot be opened gives the same empty list as one without reports.
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || name.find(".tmp.") != std::string::npos) continue;
    out.push_back(name);
  }
  ::closedir(d);
  return out;
}

const char* methodName(CritRsrcProtMethod m) {
  return moxa_rmf2v::critRsrcProtMethodName(static_cast<std::uint32_t>(m));
}

}  // namespace

CriticalResources readCriticalResources(const std::string& dir) {
  CriticalResources out;
  for (const std::string& name : reportNames(dir)) {
    bool ok = false;
    const std::string text = readWhole(dir + "/" + name, &ok);
    moxa_rmf2v::RMCriticalFile f;
    std::string why;
    if (!ok) continue;  // gone meanwhile: its writer replaced or removed it
    if (!moxa_rmf2v::RMParseCriticalFile(text, &f, &why)) {
      out.problems.push_back(name + ": " + why);
      // A report that cannot be parsed counts as one resource, since protect() does nothing at a
      // count of 0. One file with two entries and one that cannot be parsed give a count of 3, two
      // resources and one problem.
      ++out.count;
      continue;
    }
    out.count += f.entries.size();
    for (const auto& e : f.entries) out.resources.push_back(e.className + " " + e.handle);
  }
  return out;
}

void dropStaleCriticalReports(const std::string& dir, const MachineLog& log) {
  for (const std::string& name : reportNames(dir)) {
    const std::string path = dir + "/" + name;
    bool ok = false;
    const std::string text = readWhole(path, &ok);
    moxa_rmf2v::RMCriticalFile f;
    std::string why;
    // A report that cannot be read or parsed stays in place, so readCriticalResources() goes on
    // counting a malformed one.
    if (!ok || !moxa_rmf2v::RMParseCriticalFile(text, &f, &why)) continue;
    // The pid alone does not prove that the writer runs, because pids are used again; the start
    // time must match too. A start time of 0 never counts as a match.
    if (f.pid != 0 && moxa_rmf2v::RMProcessStartTime(f.pid) == f.startTime && f.startTime != 0) continue;
    if (::unlink(path.c_str()) == 0)
      log(LOG_NOTICE, "the critical-resource report of " + name + " is dropped: its writer (pid " +
                          std::to_string(f.pid) + ") no longer runs");
  }
}

CriticalProtection::CriticalProtection(ProtectionOptions options) : o_(std::move(options)) {
  const Action a = actionOf(o_.method);
  // Without a method that acts there is no watcher, and a loss is then only reported through
  // quorumChanged().
  if (a != Action::None && a != Action::Logged) watcher_ = std::thread([this] { watch(); });
}

CriticalProtection::~CriticalProtection() {
  {
    qn::MutexLock lk(mu_);
    // Set under the mutex, so that the watcher cannot test its condition and fall asleep between
    // the change and the notification.
    quit_ = true;
  }
  cv_.notify_all();
  if (watcher_.joinable()) watcher_.join();
}

CriticalProtection::Action CriticalProtection::actionOf(CritRsrcProtMethod method) {
  switch (method) {
    case CritRsrcProtMethod::OverrideByClass:
    case CritRsrcProtMethod::HardReset:
    case CritRsrcProtMethod::HardResetWithSync:
      return Action::Reset;
    case CritRsrcProtMethod::Halt:
    case CritRsrcProtMethod::HaltWithSync:
      return Action::Halt;
    case CritRsrcProtMethod::RestartMoxa:
      return Action::RestartMoxad;
    case CritRsrcProtMethod::Noop:
      return Action::Logged;
    case CritRsrcProtMethod::Disable:
      return Action::None;
  }
  // A value outside the enumeration ends up here and is treated as a reset.
  return Action::Reset;
}

void CriticalProtection::announce() {
  const std::string m = methodName(o_.method);
  switch (o_.method) {
    case CritRsrcProtMethod::Noop:
    case CritRsrcProtMethod::Disable:
      o_.log(LOG_WARNING, "critical resources are not protected (" + m +
                              "): a node that loses quorum, or whose moxad ends, keeps running them");
      return;
    case CritRsrcProtMethod::OverrideByClass:
      o_.log(LOG_NOTICE, "critical-resource protection " + m + ": no class names its own method, " +
                             "HARD_RESET_MODE is used");
      break;
    default:
      o_.log(LOG_NOTICE, "critical-resource protection " + m);
      break;
  }
  if (o_.machine != nullptr && !o_.machine->isReal())
    o_.log(LOG_NOTICE,
           "this node is not declared a real machine (moxad.conf \"machine real\"): a reset or halt ends "
           "the node's processes and service addresses instead of the machine");
}

// Acts on the step from quorate to not quorate. An unknown view counts as not quorate, and a node
// that never had quorum has none to lose. The views not quorate, quorate, unknown, not quorate
// lead to one call of protect(), at the third.
void CriticalProtection::quorumChanged(bool known, bool quorate) {
  bool lostNow = false;
  {
    qn::MutexLock lk(mu_);
    if (known && quorate) {
      hadQuorum_ = true;
      lost_ = false;
    } else if (hadQuorum_ && !lost_) {
      lost_ = true;
      lostNow = true;
    }
  }
  cv_.notify_all();
  if (lostNow) protect("this node's side of the domain lost quorum");
}

CriticalProtection::Action CriticalProtection::moxadEnding() {
  // moxad was asked to end: running it again would not let it, and would
  // end nothing of what runs.
  if (o_.method == CritRsrcProtMethod::RestartMoxa) {
    const CriticalResources now = o_.critical ? o_.critical() : CriticalResources{};
    if (now.count == 0) return Action::None;
    o_.log(LOG_WARNING, "moxad ends while " + std::to_string(now.count) +
                            " critical resources are online: RESTART_MOXA_MODE, nothing is done");
    return Action::Logged;
  }
  return protect("moxad ends");
}

CriticalProtection::Action CriticalProtection::protect(const std::string& reason) {
  const Action action = actionOf(o_.method);
  if (action == Action::None) return Action::None;
  // Without a callback the node counts as running no critical resources.
  const CriticalResources now = o_.critical ? o_.critical() : CriticalResources{};
  if (now.count == 0) return Action::None;
  std::string list;
  for (const std::string& r : now.resources) list += "; " + r;
  for (const std::string& p : now.problems) list += "; unreadable report " + p;
  const std::string what =
      reason + " while " + std::to_string(now.count) + " critical resources are online" + list;
  const std::string m = methodName(o_.method);
  switch (action) {
    case Action::Logged:
      o_.log(LOG_WARNING, what + ": " + m + ", nothing is done");
      return action;
    case Action::RestartMoxad:
      o_.log(LOG_CRIT, what + ": " + m + ", moxad restarts with its managers");
      // Starts are held before anything is ended; otherwise a subsystem could be started again
      // while the node is being cleared.
      if (o_.holdStarts) o_.holdStarts();
      if (o_.restartMoxad) o_.restartMoxad();
      return action;
    default:
      break;
  }
  const bool sync =
      o_.method == CritRsrcProtMethod::HardResetWithSync || o_.method == CritRsrcProtMethod::HaltWithSync;
  o_.log(LOG_CRIT, what + ": " + m + (sync ? ", file systems synced, then the machine " : ", the machine ") +
                       (action == Action::Reset ? "is reset" : "is halted"));
  if (o_.holdStarts) o_.holdStarts();
  if (o_.machine == nullptr) return action;
  if (sync) o_.machine->syncFileSystems();
  if (action == Action::Reset)
    o_.machine->reset();
  else
    o_.machine->halt();
  return action;
}

void CriticalProtection::watch() {
  for (;;) {
    {
      qn::MutexLock lk(mu_);
      // Sleeps until quorum is lost. The timed wait that follows returns true when quorum is back
      // or the object ends, and false once the recheck interval has passed without either; only
      // then is protect() called.
      lk.wait(cv_, [this]() QN_NO_THREAD_SAFETY_ANALYSIS { return quit_ || lost_; });
      if (quit_) return;
      // Without quorum: a critical resource that comes online now (it was
      // starting when the quorum went) is protected as well.
      if (lk.waitUntil(cv_, qn::clock().now() + o_.recheck,
                       [this]() QN_NO_THREAD_SAFETY_ANALYSIS { return quit_ || !lost_; })) {
        if (quit_) return;
        continue;
      }
    }
    protect("this node's side of the domain is without quorum");
  }
}

bool ProtectedMembership::start(tarn::MembershipListener* listener, std::string* error) {
  // Set before the inner membership starts, because membershipChanged() uses the pointer for the
  // first view already.
  listener_ = listener;
  started_ = inner_.start(this, error);
  return started_;
}

void ProtectedMembership::membershipChanged(const tarn::MembershipView& view) {
  // The protection comes first, so critical resources are dealt with before the listener reacts to
  // the same view.
  protection_.quorumChanged(view.known, view.quorate);
  listener_->membershipChanged(view);
}

}  // namespace moxad

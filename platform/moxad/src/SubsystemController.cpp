/*
 * Starts, watches, restarts and stops the subsystems of a list file, and serves a Unix socket for
 * client commands and for the daemons that connect back. One loop thread owns the connections and
 * the subsystem table; it sleeps in poll() on an eventfd, the listening socket, the connections
 * and a pidfd per process. Bytes go from readConn() through handleFrame() to a command or to a
 * daemon's answer. The end of a process goes through reap() to afterEnd(), which settles whether
 * it runs again. Other threads reach the running loop through atomic flags and the eventfd.
 */
#include "moxad/SubsystemController.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "moxa_base/CDaemon.h"
#include "moxa_base/CException.h"
#include "ctlchan/ControlChannel.h"
#include "moxad/SubsystemList.h"
#include "qn/accept_guard.h"
#include "qn/mutex.h"
#include "qn/node_log.h"
#include "qn/root_path.h"
#include "qn/paths.h"
#include "qn/text_escape.h"

namespace moxad {

namespace {

using Clock = std::chrono::steady_clock;
using qn::MonoTime;

// A started daemon gets this fixed search path, not the one moxad runs with.
constexpr char kChildPath[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
constexpr const auto& kLogFolder = qn::paths::kMoxadLogDir;
constexpr const auto& kRunFolder = qn::paths::kRunDir;
// The variables taken over from moxad's own environment; spawn() builds the rest itself.
constexpr const char* kPassedVariables[] = {"LANG", "LC_ALL", "TZ"};
constexpr std::size_t kMaxConnections = 256;
// Places of the table only root (and moxad's own user) may take: the
// refused connections of other users wait there for their refusal to be
// read, and must not leave root without a place.
constexpr std::size_t kRootPlaces = 64;
// The most unsent output one connection may pile up. Past it queue() gives the connection up, so a
// client that does not read cannot use up memory.
constexpr std::size_t kMaxOutput = 4 * 1024 * 1024;
// How long a refused connection is still read after its write side is shut.
constexpr qn::Duration kDrainLimit = std::chrono::seconds(5);

// Texts to the requester.
constexpr char kTextUnknown[] = "Subsystem %s is not defined in %s.\n";
constexpr char kTextAlreadyActive[] = "Subsystem %s is already active (pid %d).\n";
constexpr char kTextIsStopping[] = "Subsystem %s is stopping; start it again once it has stopped.\n";
constexpr char kTextStartFailed[] = "Cannot start subsystem %s: %s\n";
constexpr char kTextStarted[] = "Subsystem %s started (pid %d).\n";
constexpr char kTextStartedNotConnected[] =
    "Subsystem %s started (pid %d); it has not connected to the controller yet.\n";
constexpr char kTextEndedDuringStart[] = "Subsystem %s ended during its start: %s.\n";
constexpr char kTextNotActive[] = "Subsystem %s is not active.\n";
constexpr char kTextNotConnected[] = "Subsystem %s has not connected to the controller yet.\n";
constexpr char kTextStopped[] = "Subsystem %s stopped: %s.\n";
constexpr char kTextKilled[] = "Subsystem %s did not stop within %lld s; it was killed.\n";
constexpr char kTextWaitingStopped[] = "Subsystem %s was waiting to be restarted; it stays stopped.\n";
constexpr char kTextEndedDuringRequest[] = "Subsystem %s ended before it answered.\n";
constexpr char kTextStopNotRequest[] = "Use the stop command to stop a subsystem.\n";
constexpr char kTextListInvalid[] = "The subsystem list cannot be used: %s\n";
constexpr char kTextNotOurChild[] = "Process %d is not a subsystem started by this controller.\n";
constexpr char kTextShuttingDown[] = "The controller is shutting down.\n";
constexpr char kTextUnexpectedFrame[] = "unexpected frame type %u";

// Log lines.
constexpr char kLogStarted[] = "Subsystem %s started (pid %d).";
constexpr char kLogEnded[] = "Subsystem %s (pid %d) ended: %s.";
constexpr char kLogNoRestart[] = "Subsystem %s is not restarted (%s).";
constexpr char kLogRestart[] = "Subsystem %s is restarted in %lld ms (failure %u of at most %u).";
constexpr char kLogRejoin[] = "Subsystem %s ended to rejoin its group; it is started again in %lld ms.";
constexpr char kLogInoperative[] =
    "Subsystem %s ended %u times in a row within %lld s of its start; it is no longer restarted. "
    "Start it again with \"moxa ctl start %s\".";
constexpr char kLogHeld[] = "Subsystem %s is not restarted (%s): the node is being protected.";
constexpr char kLogRestartFailed[] = "Subsystem %s cannot be restarted: %s.";
constexpr char kLogRefusedPeer[] =
    "Refused a connection of uid %u (pid %d): only root may control subsystems.";
constexpr char kLogRefusedHello[] = "Refused a daemon hello from pid %d: not a subsystem started here.";
constexpr char kLogMalformed[] = "Refused a malformed frame from pid %d (uid %u): %s.";
constexpr char kLogKilled[] = "Subsystem %s (pid %d) did not stop within %lld s; killed.";
constexpr char kLogNoRestartNotice[] = "Subsystem %s asks not to be restarted (exit code %d).";
constexpr char kLogListInvalid[] = "The subsystem list cannot be used: %s";
constexpr char kLogTooMany[] = "Refused a connection: %zu connections are open.";
constexpr char kLogOutputFull[] = "Closed the connection of pid %d: it does not read its answers.";
constexpr char kLogDaemonLost[] = "Subsystem %s closed its control connection.";
constexpr char kLogUserLimit[] =
    "Refused a connection of uid %u (pid %d): the user holds %zu connections, at most %zu.";
constexpr char kLogFrameOverdue[] =
    "Closed the connection of pid %d (uid %u): no whole frame within %lld ms (%zu bytes of it received).";
constexpr char kLogNoFirstFrame[] = "Closed the connection of pid %d (uid %u): no frame within %lld ms.";
constexpr char kLogProcessLimit[] =
    "Refused a connection of uid %u (pid %d): the process holds %zu connections, at most %zu.";
constexpr char kLogEndInFrame[] =
    "Closed the connection of pid %d (uid %u): it ended inside a frame (%zu bytes of it received).";
constexpr char kLogReadFailed[] = "Closed the connection of pid %d (uid %u): %s.";
constexpr char kLogNoDescriptors[] =
    "Cannot accept control connections (%s): each new one is closed at once until descriptors are free.";
constexpr char kLogDescriptorsBack[] = "Accepting control connections again; %lu were closed meanwhile.";
constexpr char kTextNoDescriptors[] = "moxad has no descriptor left for this connection; try again later.\n";

std::string vformat(const char* fmt, va_list args) {
  va_list again;
  // The first vsnprintf() uses up args while it measures the length, so the second pass needs its
  // own copy.
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, fmt, args);
  std::string out;
  if (n > 0) {
    // One byte more for the NUL that vsnprintf() writes; the next resize cuts it off. For "abc"
    // the sizes are 4, then 3.
    out.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), fmt, again);
    out.resize(static_cast<std::size_t>(n));
  }
  va_end(again);
  return out;
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string out = vformat(fmt, args);
  va_end(args);
  return out;
}

long long toMillis(qn::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}
long long toSeconds(qn::Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// A signal takes precedence over the exit code: signal 9 gives "signal 9 (SIGKILL)", while no
// signal and code 3 give "exit code 3".
std::string describeEnd(int exitCode, int signal) {
  if (signal != 0) {
    const char* abbrev = ::sigabbrev_np(signal);
    return format("signal %d (SIG%s)", signal, abbrev != nullptr ? abbrev : "?");
  }
  return format("exit code %d", exitCode);
}

// Creates each level in turn: "/run/a" makes "/run" and then "/run/a". A level that exists is
// accepted with the mode it has. On failure errno is that of mkdir(), which bindSocket() passes
// on.
bool makeFolders(const std::string& folder, mode_t mode, std::string* why) {
  std::size_t pos = 0;
  while (pos < folder.size()) {
    std::size_t next = folder.find('/', pos + 1);
    if (next == std::string::npos) next = folder.size();
    const std::string part = folder.substr(0, next);
    if (!part.empty() && ::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) {
      *why = "cannot create " + part + ": " + std::strerror(errno);
      return false;
    }
    pos = next;
  }
  return true;
}

// Waits on qn::clock() for the loop's next deadline and wakes the loop's
// poll through an eventfd, so that the loop itself never needs a timeout.
class TimerWaker {
 public:
  explicit TimerWaker(int wakeFd) : wakeFd_(wakeFd), thread_([this] { run(); }) {}
  ~TimerWaker() {
    {
      qn::MutexLock lk(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void set(std::optional<MonoTime> deadline) {
    {
      qn::MutexLock lk(mu_);
      // The loop sets its deadline on each pass; an unchanged one need not wake the thread.
      if (deadline_ == deadline) return;
      deadline_ = deadline;
    }
    cv_.notify_all();
  }

 private:
  void run() {
    qn::MutexLock lk(mu_);
    while (!quit_) {
      if (!deadline_) {
        lk.wait(cv_, [this]() QN_NO_THREAD_SAFETY_ANALYSIS { return quit_ || deadline_.has_value(); });
        continue;
      }
      // Copied because set() may replace the deadline during the wait. A timeout counts only if
      // the deadline is still the one waited for; otherwise the loop goes round with the new one.
      const MonoTime due = *deadline_;
      if (lk.waitUntil(cv_, due) == std::cv_status::timeout && deadline_ == due) {
        // Cleared so that one deadline wakes the loop once. If set() gives the same time again, it
        // then counts as new.
        deadline_.reset();
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
      }
    }
  }

  const int wakeFd_;
  qn::Mutex mu_;
  std::condition_variable cv_;
  bool quit_ QN_GUARDED_BY(mu_) = false;
  std::optional<MonoTime> deadline_ QN_GUARDED_BY(mu_);
  // Declared last, so the mutex, the condition variable and the flags exist before run() uses
  // them.
  std::thread thread_;
};

// One accepted connection. Its first frame decides its role: a hello makes it a daemon's, a
// command makes it a client's. A refused one goes through closeAfterFlush and draining before it
// is dead.
struct Conn {
  enum class Role { Unknown, Client, Daemon };
  int fd = -1;
  ucred cred{};
  Role role = Role::Unknown;
  std::string subsystem;  // Daemon: the subsystem it belongs to
  ctl::FrameDecoder decoder;
  std::optional<MonoTime> frameSince;  // first byte of the frame not yet whole
  std::string out;
  bool closeAfterFlush = false;  // refused: send the rest, then drain and close
  bool draining = false;         // write side shut; input is read and dropped
  MonoTime drainDeadline{};
  // Marks the connection for removeDead() at the end of the loop pass. It is not erased on the
  // spot, because callers further up still hold references to it.
  bool dead = false;
};

// A request sent to a daemon and not yet answered. client is a key of conns, not a descriptor, and
// clientId is the id the client gave its command. The controller's own stop request has client 0.
struct Pending {
  enum class Kind { Forward, Status, Stop };
  std::uint64_t client = 0;
  std::uint32_t clientId = 0;
  Kind kind = Kind::Forward;
};

// A client whose start or stop command is answered later. Stop waiters leave the deadline unset,
// since the subsystem's stopDeadline covers them.
struct Waiter {
  std::uint64_t client = 0;
  std::uint32_t clientId = 0;
  MonoTime deadline{};
};

// One entry of the list with the state of its process. pid and pidfd are set together by spawn()
// and cleared together by reap(); daemonConn is 0 while no daemon connection is attached. The
// counts outlive a run, so that afterEnd() can judge runs in a row.
struct Subsystem {
  SubsystemDefinition def;
  ctl::SubsystemState state = ctl::SubsystemState::Stopped;
  pid_t pid = 0;
  int pidfd = -1;
  std::uint64_t daemonConn = 0;
  MonoTime startedAt{};
  int lastExit = -1;
  int lastSignal = 0;
  unsigned restarts = 0;
  unsigned failures = 0;
  // Ends to rejoin (kSubsystemExitRejoin) in a row of short runs.
  unsigned rejoins = 0;
  bool noRestart = false;
  bool stopRequested = false;
  bool killed = false;
  MonoTime stopDeadline{};
  MonoTime restartAt{};
  // Ids towards the daemon are the controller's own, because two clients may use the same id. The
  // pending map leads back to the client and its id.
  std::uint32_t nextRequestId = 1;
  std::map<std::uint32_t, Pending> pending;
  std::vector<Waiter> startWaiters;
  std::vector<Waiter> stopWaiters;

  bool running() const { return pid > 0; }
};

}  // namespace

struct SubsystemController::Impl {
  explicit Impl(ControllerOptions o) : opt(std::move(o)) {
    socketPath = opt.socketPath.empty() ? qn::rootPath(ctl::kControlSocketPath) : opt.socketPath;
    listPath = opt.subsystemListPath.empty() ? qn::rootPath(kSubsystemListPath) : opt.subsystemListPath;
    root = opt.root.empty() ? qn::root() : opt.root;
    // The daemons are given this in QN_ROOT, so an empty root is written out as "/".
    if (root.empty()) root = "/";
  }

  ControllerOptions opt;
  std::string socketPath;
  std::string listPath;
  std::string root;
  int listenFd = -1;
  int wakeFd = -1;
  std::unique_ptr<TimerWaker> timer;
  std::thread loopThread;
  std::atomic<bool> shutdownRequested{false};
  std::atomic<bool> startsHeld{false};
  bool running = false;

  // Loop-thread state.
  std::map<std::uint64_t, std::unique_ptr<Conn>> conns;
  // Keys start at 1 and are not used again, unlike descriptors. So 0 can mean no connection, and
  // an answer for a client that has left finds no entry instead of reaching a newer one.
  std::uint64_t nextConnKey = 1;
  std::map<uid_t, std::size_t> connsByUid;
  std::map<pid_t, std::size_t> connsByPid;
  qn::AcceptGuard acceptGuard;
  std::map<std::string, Subsystem> subs;
  bool shuttingDown = false;

  // ------------------------------------------------------------ set-up

  void log(int priority, const char* fmt, ...) __attribute__((format(printf, 3, 4))) {
    va_list args;
    va_start(args, fmt);
    const std::string line = vformat(fmt, args);
    va_end(args);
    if (opt.log) {
      opt.log(priority, line);
    } else {
      // Standard error only until the node log has its file: it is
      // moxad.out, which nothing caps.
      if (!qn::nodeLogHasFile()) std::fprintf(stderr, "moxad: %s\n", qn::escapeText(line).c_str());
      qn::nodeLog(LOG_DAEMON | priority, nullptr, line);
    }
  }

  // A line a peer's connection caused: the node log limits the lines of
  // one uid (qn/node_log.h).
  void logFrom(int priority, uid_t uid, const char* fmt, ...) __attribute__((format(printf, 4, 5))) {
    va_list args;
    va_start(args, fmt);
    const std::string line = vformat(fmt, args);
    va_end(args);
    if (opt.log) {
      opt.log(priority, line);
    } else {
      qn::nodeLogFrom(LOG_DAEMON | priority, nullptr, "uid " + std::to_string(uid), line);
    }
  }

  void bindSocket() {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string temp = socketPath + "." + std::to_string(::getpid());
    // The temporary name is the longer of the two, so if it fits into sun_path, the final one does
    // as well.
    if (temp.size() >= sizeof(addr.sun_path)) {
      throw moxa_base::CException(ENAMETOOLONG, "control socket path too long: " + socketPath);
    }
    std::string why;
    const std::size_t slash = socketPath.rfind('/');
    if (slash != std::string::npos && slash > 0 && !makeFolders(socketPath.substr(0, slash), 0755, &why)) {
      throw moxa_base::CException(errno, why);
    }
    // A socket that answers belongs to a controller that still runs; one
    // that refuses is left over from a controller that ended.
    int probe = ctl::connectControlSocket(socketPath, &why);
    // Checked before the rename, which would otherwise take the path away from a controller that
    // is still running.
    if (probe >= 0) {
      ::close(probe);
      throw moxa_base::CException(EADDRINUSE, "another controller serves " + socketPath);
    }
    listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listenFd < 0) throw moxa_base::CException(errno, std::string("socket: ") + std::strerror(errno));
    // Bound under a temporary name and renamed once its mode is set, so the
    // socket is never reachable with a wider mode.
    ::unlink(temp.c_str());
    std::memcpy(addr.sun_path, temp.c_str(), temp.size() + 1);
    if (::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::chmod(temp.c_str(), 0660) != 0 || ::listen(listenFd, 64) != 0 ||
        ::rename(temp.c_str(), socketPath.c_str()) != 0) {
      // Saved first, because unlink() and close() may change errno.
      const int err = errno;
      ::unlink(temp.c_str());
      ::close(listenFd);
      listenFd = -1;
      throw moxa_base::CException(
          err, "cannot create the control socket " + socketPath + ": " + std::strerror(err));
    }
  }

  // The socket is bound first, so that a second controller fails before it reads the list or
  // starts anything. The loop thread comes last, as it uses the eventfd, the subsystems and the
  // timer from its first pass on.
  void start() {
    if (running) return;
    bindSocket();
    wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
      const int err = errno;
      ::close(listenFd);
      ::unlink(socketPath.c_str());
      throw moxa_base::CException(err, std::string("eventfd: ") + std::strerror(err));
    }
    std::string why;
    // A list that cannot be used does not keep the controller from serving: each start command
    // reads the file again.
    if (!reloadList(&why)) log(LOG_ERR, kLogListInvalid, why.c_str());
    acceptGuard.setFarewell(ctl::encodeFrame(
        ctl::FrameType::Error, 0,
        ctl::encodeResult(static_cast<std::int32_t>(ctl::CtlResult::Unreachable), kTextNoDescriptors)));
    timer = std::make_unique<TimerWaker>(wakeFd);
    running = true;
    loopThread = std::thread([this] { loop(); });
  }

  // Asks the loop to end and waits for it, which takes until the last process is gone. Each gets
  // up to opt.stopLimit before it is killed. A second call finds running false and returns.
  void shutdown() {
    if (!running) return;
    shutdownRequested = true;
    wake();
    loopThread.join();
    // The timer's thread writes to wakeFd, so it has to be gone before that descriptor is closed.
    timer.reset();
    for (auto& [key, c] : conns) ::close(c->fd);
    conns.clear();
    if (listenFd >= 0) {
      ::close(listenFd);
      listenFd = -1;
      ::unlink(socketPath.c_str());
    }
    ::close(wakeFd);
    wakeFd = -1;
    running = false;
  }

  void wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
  }

  // ------------------------------------------------------------ the list

  // Merges the file into the subsystems: definitions of subsystems without
  // a process are replaced; running ones keep theirs until their next start.
  bool reloadList(std::string* why) {
    // The file is read whole before anything is merged, so a list with an error leaves the table
    // as it was.
    SubsystemListResult list = readSubsystemList(listPath);
    if (!list.ok) {
      *why = list.error;
      return false;
    }
    std::map<std::string, bool> inFile;
    for (SubsystemDefinition& def : list.subsystems) {
      // The name is noted before def is moved from, which leaves its strings unspecified.
      inFile[def.name] = true;
      auto it = subs.find(def.name);
      if (it == subs.end()) {
        Subsystem s;
        s.def = std::move(def);
        subs.emplace(s.def.name, std::move(s));
      } else if (!it->second.running()) {
        it->second.def = std::move(def);
      }
    }
    for (auto it = subs.begin(); it != subs.end();) {
      // A subsystem that waits for its restart has no process but is still in use, so it stays
      // even if the file no longer names it.
      const bool idle = !it->second.running() && it->second.state != ctl::SubsystemState::Waiting;
      if (!inFile.count(it->first) && idle) {
        it = subs.erase(it);
      } else {
        ++it;
      }
    }
    return true;
  }

  // ------------------------------------------------------------ the loop

  void loop() {
    if (opt.autoStart) {
      for (auto& [name, s] : subs) {
        if (!s.def.autoStart) continue;
        std::string why;
        // A failure here is only logged; the subsystem stays stopped and the others are still
        // started.
        if (!spawn(s, &why)) log(LOG_ERR, "%s", format(kTextStartFailed, name.c_str(), why.c_str()).c_str());
      }
    }
    // The three lists are filled side by side: fds[0] is the eventfd, fds[1] the listening socket,
    // fds[2 + i] belongs to connKeys[i] and fds[pidStart + i] to pidSubs[i].
    std::vector<pollfd> fds;
    std::vector<std::uint64_t> connKeys;
    std::vector<std::string> pidSubs;
    for (;;) {
      if (shutdownRequested && !shuttingDown) beginShutdown();
      // The loop goes on through a shutdown until the last process is reaped, so stop clients
      // still get their answers.
      if (shuttingDown && !anyProcess()) break;
      // What is due is handled before the timer is set, so armTimer() sees the new deadlines this
      // creates, such as the next restart.
      runDue();
      armTimer();

      fds.clear();
      connKeys.clear();
      pidSubs.clear();
      fds.push_back({wakeFd, POLLIN, 0});
      // poll() ignores an entry with descriptor -1. The slot is kept, so the offsets below hold
      // while nothing is accepted.
      fds.push_back({shuttingDown || acceptGuard.pausedUntil() ? -1 : listenFd, POLLIN, 0});
      for (auto& [key, c] : conns) {
        short events = POLLIN;
        if (!c->out.empty()) events |= POLLOUT;
        fds.push_back({c->fd, events, 0});
        connKeys.push_back(key);
      }
      const std::size_t pidStart = fds.size();
      for (auto& [name, s] : subs) {
        if (s.pidfd < 0) continue;
        fds.push_back({s.pidfd, POLLIN, 0});
        pidSubs.push_back(name);
      }
      int rc = ::poll(fds.data(), fds.size(), -1);
      if (rc < 0) {
        if (errno == EINTR) continue;
        log(LOG_ERR, "poll: %s", std::strerror(errno));
        continue;
      }
      if (fds[0].revents & POLLIN) {
        // Reading sets the eventfd back to 0; left unread, it would make each poll() return at
        // once.
        std::uint64_t count;
        [[maybe_unused]] ssize_t n = ::read(wakeFd, &count, sizeof count);
      }
      if (fds[1].revents & POLLIN) acceptAll();
      // Only connections that were in the poll set are served. Those just accepted have no slot
      // yet and wait for the next pass.
      for (std::size_t i = 0; i < connKeys.size(); ++i) {
        const short ev = fds[2 + i].revents;
        if (ev == 0) continue;
        auto it = conns.find(connKeys[i]);
        if (it == conns.end()) continue;
        Conn& c = *it->second;
        if (ev & POLLOUT) flush(c);
        if (ev & (POLLIN | POLLHUP | POLLERR)) readConn(connKeys[i], c);
      }
      // Processes come after connections, so an answer that a daemon sent just before it ended can
      // still be passed on to its client.
      for (std::size_t i = 0; i < pidSubs.size(); ++i) {
        if (fds[pidStart + i].revents == 0) continue;
        auto it = subs.find(pidSubs[i]);
        if (it != subs.end()) reap(it->second);
      }
      // The one place where a connection is erased during the loop, after the handlers have let go
      // of their references.
      removeDead();
    }
    // A last attempt for answers still queued. flush() does not wait, so what a peer's full socket
    // does not take is lost.
    for (auto& [key, c] : conns) flush(*c);
  }

  bool anyProcess() const {
    for (const auto& [name, s] : subs) {
      if (s.running()) return true;
    }
    return false;
  }

  // Waiting subsystems are simply marked stopped, as they have no process. For one that is already
  // stopping, requestStop() changes nothing and its earlier deadline stands.
  void beginShutdown() {
    shuttingDown = true;
    for (auto& [name, s] : subs) {
      if (s.state == ctl::SubsystemState::Waiting) s.state = ctl::SubsystemState::Stopped;
      if (s.running()) requestStop(s);
    }
  }

  void runDue() {
    const MonoTime now = qn::clock().now();
    for (auto& [name, s] : subs) {
      if (s.state == ctl::SubsystemState::Waiting && s.restartAt <= now && !shuttingDown && !startsHeld) {
        ++s.restarts;
        std::string why;
        if (!spawn(s, &why)) {
          log(LOG_ERR, kLogRestartFailed, name.c_str(), why.c_str());
          // A failed restart is treated as a run that began and ended now with exit code 127. It
          // counts as a short run, so afterEnd() lengthens the delay or gives up instead of trying
          // again at once.
          s.startedAt = now;
          afterEnd(s, 127, 0);
        }
      }
      if (s.running() && s.stopRequested && !s.killed && s.stopDeadline <= now) {
        ::kill(s.pid, SIGKILL);
        // Keeps the kill from being repeated and lets afterEnd() tell the stop clients how the
        // process ended. The end itself still arrives through the pidfd.
        s.killed = true;
        log(LOG_WARNING, kLogKilled, name.c_str(), static_cast<int>(s.pid), toSeconds(opt.stopLimit));
      }
      for (auto it = s.startWaiters.begin(); it != s.startWaiters.end();) {
        // Reaching the deadline is no failure: the process runs but has not connected, so the
        // client gets Ok with a text that says so.
        if (it->deadline <= now) {
          sendText(it->client, it->clientId,
                   format(kTextStartedNotConnected, name.c_str(), static_cast<int>(s.pid)));
          sendDone(it->client, it->clientId, ctl::CtlResult::Ok);
          it = s.startWaiters.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& [key, c] : conns) {
      if (c->draining && c->drainDeadline <= now) c->dead = true;
      // Applies to a connection that owes a first frame or has begun one. With a limit of 10 s, a
      // frame begun at 100 s is overdue from 110 s on. Refused connections are left to their drain
      // deadline.
      if (c->frameSince && !c->dead && !c->closeAfterFlush && *c->frameSince + opt.frameDeadline <= now) {
        // A connection that never sent a byte holds its descriptor for
        // nothing: its first frame is due as a frame begun is.
        const bool silent = c->role == Conn::Role::Unknown && c->decoder.pending() == 0;
        if (silent) {
          logFrom(LOG_WARNING, c->cred.uid, kLogNoFirstFrame, static_cast<int>(c->cred.pid),
                  static_cast<unsigned>(c->cred.uid), toMillis(opt.frameDeadline));
        } else {
          logFrom(LOG_WARNING, c->cred.uid, kLogFrameOverdue, static_cast<int>(c->cred.pid),
                  static_cast<unsigned>(c->cred.uid), toMillis(opt.frameDeadline), c->decoder.pending());
        }
        // Cleared so that the same delay is not reported again on the next pass.
        c->frameSince.reset();
        // The daemon is detached before the refusal, so clients waiting for its answers hear now
        // that none will come.
        if (c->role == Conn::Role::Daemon) detachDaemon(key, *c);
        refuse(*c, ctl::CtlResult::Protocol,
               "No whole frame within " + std::to_string(toMillis(opt.frameDeadline)) + " ms.\n");
      }
    }
  }

  // Finds the earliest time at which runDue() or the paused listening socket needs a pass. poll()
  // has no timeout of its own, so a deadline left out here would go unnoticed until something else
  // woke the loop.
  void armTimer() {
    std::optional<MonoTime> next;
    auto consider = [&](MonoTime t) {
      if (!next || t < *next) next = t;
    };
    for (auto& [name, s] : subs) {
      if (s.state == ctl::SubsystemState::Waiting) consider(s.restartAt);
      if (s.running() && s.stopRequested && !s.killed) consider(s.stopDeadline);
      for (const Waiter& w : s.startWaiters) consider(w.deadline);
    }
    for (auto& [key, c] : conns) {
      // A connection that runDue() has just marked dead is still counted, with a deadline in the
      // past. That wakes poll() at once, so removeDead() gets to close it.
      if (c->draining) consider(c->drainDeadline);
      if (c->frameSince && !c->closeAfterFlush) consider(*c->frameSince + opt.frameDeadline);
    }
    // Wakes the loop when the pause ends, so that the listening socket goes back into the poll
    // set.
    if (const auto paused = acceptGuard.pausedUntil()) consider(*paused);
    timer->set(next);
  }

  // ------------------------------------------------------------ connections

  void acceptAll() {
    // Takes connections until the guard reports that none is waiting. Each passes the limits for
    // the table, its user and its process in turn, and is closed without an answer if it exceeds
    // one.
    for (;;) {
      const qn::AcceptGuard::Result r = acceptGuard.accept(listenFd, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (r.episodeStarted) log(LOG_ERR, kLogNoDescriptors, std::strerror(r.error));
      if (r.episodeEnded) log(LOG_NOTICE, kLogDescriptorsBack, r.shed);
      if (r.again) return;
      if (r.fd < 0) continue;
      const int fd = r.fd;
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        log(LOG_WARNING, "Refused a connection: its credentials cannot be read (%s).", std::strerror(errno));
        ::close(fd);
        continue;
      }
      const bool privileged = cred.uid == 0 || cred.uid == ::geteuid();
      // With 256 places, 64 of them kept back, another user's connection is refused once 192 are
      // open. Root and moxad's own user may fill the table to 256.
      if (conns.size() >= kMaxConnections - (privileged ? 0 : kRootPlaces)) {
        logFrom(LOG_WARNING, cred.uid, kLogTooMany, conns.size());
        ::close(fd);
        continue;
      }
      // Looked up with count() first, because operator[] would leave an entry of 0 behind for a
      // user who is then refused.
      const std::size_t held = connsByUid.count(cred.uid) != 0 ? connsByUid[cred.uid] : 0;
      const std::size_t limit = cred.uid == 0 ? opt.connectionsRoot : opt.connectionsPerUid;
      // A limit of 0 means that there is none.
      if (limit != 0 && held >= limit) {
        logFrom(LOG_WARNING, cred.uid, kLogUserLimit, static_cast<unsigned>(cred.uid),
                static_cast<int>(cred.pid), held, limit);
        ::close(fd);
        continue;
      }
      // Root has no limit of its own, so one process of root's holding
      // connections open would leave none for the next command.
      const std::size_t ofProcess = connsByPid.count(cred.pid) != 0 ? connsByPid[cred.pid] : 0;
      if (opt.connectionsPerProcess != 0 && ofProcess >= opt.connectionsPerProcess) {
        logFrom(LOG_WARNING, cred.uid, kLogProcessLimit, static_cast<unsigned>(cred.uid),
                static_cast<int>(cred.pid), ofProcess, opt.connectionsPerProcess);
        ::close(fd);
        continue;
      }
      // Counted only after the last check that closes at once. removeDead() takes the counts back,
      // so every connection in the table is counted exactly once.
      ++connsByUid[cred.uid];
      ++connsByPid[cred.pid];
      auto c = std::make_unique<Conn>();
      c->fd = fd;
      c->cred = cred;
      c->frameSince = qn::clock().now();  // its first frame is due within the frame deadline
      Conn& conn = *c;
      conns.emplace(nextConnKey++, std::move(c));
      // Other users are let into the table just to be told why they are refused, and they count
      // against their limits until they are closed.
      if (cred.uid != 0 && cred.uid != ::geteuid()) {
        logFrom(LOG_WARNING, cred.uid, kLogRefusedPeer, static_cast<unsigned>(cred.uid),
                static_cast<int>(cred.pid));
        refuse(conn, ctl::CtlResult::NotPermitted, ctl::ctlResultInfo(2).text + std::string("\n"));
      }
    }
  }

  // Appends to the output and tries to send at once; poll() asks for POLLOUT as long as something
  // is left. Nothing is added once the write side is shut or the connection is dead.
  void queue(Conn& c, const std::string& bytes) {
    if (c.dead || c.draining) return;
    if (c.out.size() + bytes.size() > kMaxOutput) {
      log(LOG_WARNING, kLogOutputFull, static_cast<int>(c.cred.pid));
      c.dead = true;
      return;
    }
    c.out += bytes;
    flush(c);
  }

  void flush(Conn& c) {
    while (!c.out.empty() && !c.dead) {
      // MSG_NOSIGNAL turns a peer that has closed into an EPIPE error; without it SIGPIPE could
      // end moxad.
      ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        // A full socket buffer only ends this attempt, and the rest goes out on POLLOUT. Other
        // errors give the connection up.
        if (errno != EAGAIN && errno != EWOULDBLOCK) c.dead = true;
        break;
      }
      c.out.erase(0, static_cast<std::size_t>(n));
    }
    if (c.out.empty() && c.closeAfterFlush && !c.draining && !c.dead) {
      // The peer may still be writing; reading on until it closes lets it
      // receive the refusal (closing with unread input would reset it).
      ::shutdown(c.fd, SHUT_WR);
      c.draining = true;
      c.drainDeadline = qn::clock().now() + kDrainLimit;
    }
  }

  void refuse(Conn& c, ctl::CtlResult result, const std::string& text) {
    queue(c, ctl::encodeFrame(ctl::FrameType::Error, 0,
                              ctl::encodeResult(static_cast<std::int32_t>(result), text)));
    c.closeAfterFlush = true;
    // queue() may have sent everything while closeAfterFlush was still false. This second call
    // then finds the output empty and starts the drain.
    flush(c);
  }

  void readConn(std::uint64_t key, Conn& c) {
    char buf[65536];
    // At most four blocks of 64 KiB, 256 KiB in all, are read in one pass, so a busy peer cannot
    // keep the loop from the others. poll() reports what is left again.
    for (int round = 0; round < 4 && !c.dead; ++round) {
      ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        if (errno != ECONNRESET && !c.draining) {
          log(LOG_WARNING, kLogReadFailed, static_cast<int>(c.cred.pid), static_cast<unsigned>(c.cred.uid),
              std::strerror(errno));
        }
        c.dead = true;
        return;
      }
      if (n == 0) {
        // Between frames an end is a goodbye; inside one it is a drop.
        if (!c.draining && !c.closeAfterFlush && c.decoder.pending() > 0) {
          log(LOG_WARNING, kLogEndInFrame, static_cast<int>(c.cred.pid), static_cast<unsigned>(c.cred.uid),
              c.decoder.pending());
        }
        c.dead = true;
        return;
      }
      // Input of a refused connection is read and dropped; it is no longer decoded.
      if (c.draining || c.closeAfterFlush) continue;
      c.decoder.feed(buf, static_cast<std::size_t>(n));
      ctl::Frame frame;
      std::string why;
      // One block may hold several frames, or the end of one and the start of the next. Frames are
      // handled until the decoder needs more bytes or the connection is given up.
      for (;;) {
        const auto next = c.decoder.next(&frame, &why);
        if (next == ctl::FrameDecoder::Next::NeedMore) break;
        if (next == ctl::FrameDecoder::Next::Bad) {
          malformed(key, c, why);
          break;
        }
        handleFrame(key, c, frame);
        if (c.dead || c.closeAfterFlush) break;
      }
      if (c.decoder.pending() == 0 || c.decoder.bad()) {
        // While the role is unknown the clock keeps running from the accept, since the first frame
        // is still owed.
        if (c.role != Conn::Role::Unknown || c.decoder.bad()) c.frameSince.reset();
      } else if (!c.frameSince) {
        // Further bytes of an unfinished frame do not restart the clock, so a peer gains no time
        // by sending slowly.
        c.frameSince = qn::clock().now();
      }
      if (static_cast<std::size_t>(n) < sizeof buf) return;
    }
  }

  // Gives up a connection whose bytes or frames break the protocol. A daemon is detached first,
  // while the role still shows what it is; its process is not ended by this.
  void malformed(std::uint64_t key, Conn& c, const std::string& why) {
    log(LOG_WARNING, kLogMalformed, static_cast<int>(c.cred.pid), static_cast<unsigned>(c.cred.uid),
        why.c_str());
    if (c.role == Conn::Role::Daemon) detachDaemon(key, c);
    refuse(c, ctl::CtlResult::Protocol, "Malformed frame: " + why + "\n");
  }

  void removeDead() {
    for (auto it = conns.begin(); it != conns.end();) {
      Conn& c = *it->second;
      if (!c.dead) {
        ++it;
        continue;
      }
      // Must come before the erase, or the subsystem would keep the key of a connection that no
      // longer exists.
      if (c.role == Conn::Role::Daemon) detachDaemon(it->first, c);
      ::close(c.fd);
      auto held = connsByUid.find(c.cred.uid);
      if (held != connsByUid.end() && --held->second == 0) connsByUid.erase(held);
      auto ofProcess = connsByPid.find(c.cred.pid);
      if (ofProcess != connsByPid.end() && --ofProcess->second == 0) connsByPid.erase(ofProcess);
      it = conns.erase(it);
    }
  }

  // An answer for a client that has left is dropped without notice. That is why waiters and
  // pending requests need no clean-up when a client disconnects.
  void sendFrame(std::uint64_t client, ctl::FrameType type, std::uint32_t id, const std::string& payload) {
    auto it = conns.find(client);
    if (it == conns.end()) return;
    queue(*it->second, ctl::encodeFrame(type, id, payload));
  }

  void sendText(std::uint64_t client, std::uint32_t id, std::string_view text) {
    auto it = conns.find(client);
    if (it == conns.end()) return;
    std::string frames;
    ctl::appendTextFrames(frames, ctl::FrameType::CtlText, id, text);
    queue(*it->second, frames);
  }

  // The closing frame of a command; text and status frames with the same id are sent before it.
  // The defaults stand for a daemon result of 0 and no exit code.
  void sendDone(std::uint64_t client, std::uint32_t id, ctl::CtlResult result, int daemonResult = 0,
                int exitCode = -1, int signal = 0) {
    ctl::DoneRecord d{static_cast<std::int32_t>(result), daemonResult, exitCode, signal};
    sendFrame(client, ctl::FrameType::CtlDone, id, ctl::encodeDone(d));
  }

  void sendStatus(std::uint64_t client, std::uint32_t id, const Subsystem& s) {
    ctl::StatusRecord r{};
    r.state = static_cast<std::uint32_t>(s.state);
    r.pid = s.running() ? s.pid : 0;
    r.lastExitCode = s.lastExit;
    r.lastSignal = s.lastSignal;
    r.restarts = s.restarts;
    r.failures = s.failures;
    r.flags = s.noRestart ? ctl::kStatusFlagNoRestart : 0;
    sendFrame(client, ctl::FrameType::CtlStatus, id, ctl::encodeStatus(r));
  }

  // ------------------------------------------------------------ frames

  void handleFrame(std::uint64_t key, Conn& c, const ctl::Frame& f) {
    std::string why;
    // The first frame settles the role. A connection cannot change from client to daemon later, as
    // each role accepts its own frame types only.
    if (c.role == Conn::Role::Unknown) {
      if (f.type == ctl::FrameType::DaemonHello) {
        handleHello(key, c, f);
        return;
      }
      if (f.type != ctl::FrameType::CtlCommand) {
        malformed(key, c, format(kTextUnexpectedFrame, static_cast<unsigned>(f.type)));
        return;
      }
      c.role = Conn::Role::Client;
    }
    if (c.role == Conn::Role::Client) {
      ctl::Command cmd;
      if (f.type != ctl::FrameType::CtlCommand) {
        malformed(key, c, format(kTextUnexpectedFrame, static_cast<unsigned>(f.type)));
      } else if (!ctl::decodeCommand(f.payload, &cmd, &why)) {
        malformed(key, c, why);
      } else {
        handleCommand(key, f.id, cmd);
      }
      return;
    }
    handleDaemonFrame(key, c, f);
  }

  void handleHello(std::uint64_t key, Conn& c, const ctl::Frame& f) {
    std::string name;
    std::string why;
    if (!ctl::decodeHello(f.payload, &name, &why)) {
      malformed(key, c, why);
      return;
    }
    for (auto& [subName, s] : subs) {
      // The daemon is recognised by the pid in the kernel's credentials; the name in its hello
      // does not enter into it. A child of the daemon has another pid and is refused, and so is a
      // second connection while the first is attached.
      if (s.running() && s.pid == c.cred.pid && s.daemonConn == 0 &&
          s.state == ctl::SubsystemState::Starting) {
        c.role = Conn::Role::Daemon;
        c.subsystem = subName;
        s.daemonConn = key;
        s.state = ctl::SubsystemState::Active;
        queue(c, ctl::encodeFrame(ctl::FrameType::DaemonWelcome, 0, ctl::encodeResult(0)));
        // Start commands are answered here, once the daemon has connected, and not when its
        // process is created.
        for (const Waiter& w : s.startWaiters) {
          sendText(w.client, w.clientId, format(kTextStarted, subName.c_str(), static_cast<int>(s.pid)));
          sendDone(w.client, w.clientId, ctl::CtlResult::Ok);
        }
        s.startWaiters.clear();
        return;
      }
    }
    log(LOG_WARNING, kLogRefusedHello, static_cast<int>(c.cred.pid));
    refuse(c, ctl::CtlResult::NotPermitted, format(kTextNotOurChild, static_cast<int>(c.cred.pid)));
  }

  void handleDaemonFrame(std::uint64_t key, Conn& c, const ctl::Frame& f) {
    auto sit = subs.find(c.subsystem);
    if (sit == subs.end()) {
      c.dead = true;
      return;
    }
    Subsystem& s = sit->second;
    std::string why;
    std::int32_t result = 0;
    // A case that returns has dealt with the frame. One that breaks has put a reason into why, and
    // the connection is given up as malformed below the switch.
    switch (f.type) {
      case ctl::FrameType::DaemonText: {
        auto it = s.pending.find(f.id);
        if (it != s.pending.end() && it->second.kind != Pending::Kind::Stop) {
          sendText(it->second.client, it->second.clientId, f.payload);
        }
        return;
      }
      case ctl::FrameType::DaemonDone: {
        if (!ctl::decodeResult(f.payload, &result, nullptr, &why)) break;
        auto it = s.pending.find(f.id);
        // An id without an entry belongs to no open request, and the answer is ignored.
        if (it == s.pending.end()) return;
        // Copied, because the erase destroys the entry.
        const Pending p = it->second;
        // For the controller's own stop nothing more happens here: stop clients are answered by
        // afterEnd() when the process has really ended.
        s.pending.erase(it);
        if (p.kind == Pending::Kind::Status) {
          // The daemon's text has already been passed on; the controller adds its own record of
          // the process before the closing frame.
          sendStatus(p.client, p.clientId, s);
          sendDone(p.client, p.clientId, ctl::CtlResult::Ok, result);
        } else if (p.kind == Pending::Kind::Forward) {
          sendDone(p.client, p.clientId, result == 0 ? ctl::CtlResult::Ok : ctl::CtlResult::RequestFailed,
                   result);
        }
        return;
      }
      case ctl::FrameType::DaemonNoRestart:
        if (!ctl::decodeResult(f.payload, &result, nullptr, &why)) break;
        // Only noted here and used by afterEnd() when the process ends. The next start command
        // clears it.
        s.noRestart = true;
        log(LOG_INFO, kLogNoRestartNotice, s.def.name.c_str(), result);
        return;
      default:
        why = format(kTextUnexpectedFrame, static_cast<unsigned>(f.type));
        break;
    }
    malformed(key, c, why);
  }

  // A daemon's connection ended: its open requests get their answer now.
  void detachDaemon(std::uint64_t key, Conn& c) {
    auto sit = subs.find(c.subsystem);
    // With the role reset, removeDead() does not detach the same connection again.
    c.role = Conn::Role::Unknown;
    // If the subsystem is tied to another connection by now, it is left alone.
    if (sit == subs.end() || sit->second.daemonConn != key) return;
    Subsystem& s = sit->second;
    s.daemonConn = 0;
    // The process still runs without a connection. Starting is the state that handleHello() asks
    // for, so the daemon can connect again.
    if (s.state == ctl::SubsystemState::Active) s.state = ctl::SubsystemState::Starting;
    if (!s.stopRequested) log(LOG_INFO, kLogDaemonLost, s.def.name.c_str());
    answerPending(s, ctl::CtlResult::DaemonEnded);
  }

  void answerPending(Subsystem& s, ctl::CtlResult result) {
    for (auto& [id, p] : s.pending) {
      // The controller's own stop has no client to answer.
      if (p.kind == Pending::Kind::Stop) continue;
      sendText(p.client, p.clientId, format(kTextEndedDuringRequest, s.def.name.c_str()));
      if (p.kind == Pending::Kind::Status) sendStatus(p.client, p.clientId, s);
      sendDone(p.client, p.clientId, result);
    }
    s.pending.clear();
  }

  // ------------------------------------------------------------ commands

  Subsystem* findSubsystem(const std::string& name, std::uint64_t client, std::uint32_t id) {
    // The file is read only if the name is not in the table, so known subsystems can be stopped
    // and asked for their status even when the list has become unusable. With nullptr the client
    // has already been answered.
    auto it = subs.find(name);
    if (it != subs.end()) return &it->second;
    std::string why;
    if (!reloadList(&why)) {
      sendText(client, id, format(kTextListInvalid, why.c_str()));
      sendDone(client, id, ctl::CtlResult::Configuration);
      return nullptr;
    }
    it = subs.find(name);
    if (it != subs.end()) return &it->second;
    sendText(client, id, format(kTextUnknown, name.c_str(), listPath.c_str()));
    sendDone(client, id, ctl::CtlResult::UnknownSubsystem);
    return nullptr;
  }

  void handleCommand(std::uint64_t client, std::uint32_t id, const ctl::Command& cmd) {
    // Status still works during a shutdown; the other commands are refused.
    if (shuttingDown && cmd.op != ctl::CtlOp::Status) {
      sendText(client, id, kTextShuttingDown);
      sendDone(client, id, ctl::CtlResult::NotActive);
      return;
    }
    switch (cmd.op) {
      case ctl::CtlOp::Start:
        commandStart(client, id, cmd.subsystem);
        return;
      case ctl::CtlOp::Stop:
        commandStop(client, id, cmd.subsystem);
        return;
      case ctl::CtlOp::Status:
        commandStatus(client, id, cmd.subsystem);
        return;
      case ctl::CtlOp::Request:
        commandRequest(client, id, cmd);
        return;
    }
  }

  void commandStart(std::uint64_t client, std::uint32_t id, const std::string& name) {
    std::string why;
    // Read on each start, so that changes to the file take effect for a subsystem without a
    // process.
    if (!reloadList(&why)) {
      sendText(client, id, format(kTextListInvalid, why.c_str()));
      sendDone(client, id, ctl::CtlResult::Configuration);
      return;
    }
    auto it = subs.find(name);
    if (it == subs.end()) {
      sendText(client, id, format(kTextUnknown, name.c_str(), listPath.c_str()));
      sendDone(client, id, ctl::CtlResult::UnknownSubsystem);
      return;
    }
    Subsystem& s = it->second;
    // Comes before the test for a running process, because a stopping subsystem still has one and
    // would be called already active.
    if (s.state == ctl::SubsystemState::Stopping) {
      sendText(client, id, format(kTextIsStopping, name.c_str()));
      sendDone(client, id, ctl::CtlResult::AlreadyActive);
      return;
    }
    if (s.running()) {
      sendText(client, id, format(kTextAlreadyActive, name.c_str(), static_cast<int>(s.pid)));
      sendDone(client, id, ctl::CtlResult::AlreadyActive);
      return;
    }
    // An explicit start is a fresh beginning: counts and the no-restart
    // mark of earlier runs no longer apply.
    s.failures = 0;
    s.rejoins = 0;
    s.restarts = 0;
    s.noRestart = false;
    if (!spawn(s, &why)) {
      s.state = ctl::SubsystemState::Stopped;
      sendText(client, id, format(kTextStartFailed, name.c_str(), why.c_str()));
      sendDone(client, id, ctl::CtlResult::StartFailed);
      return;
    }
    // The closing frame is sent later: by handleHello() when the daemon connects, by afterEnd() if
    // it ends first, or by runDue() when the wait is over.
    s.startWaiters.push_back({client, id, qn::clock().now() + opt.startWait});
  }

  void requestStop(Subsystem& s) {
    // A second stop does not move the deadline, so repeated commands cannot put off the kill.
    if (s.stopRequested) return;
    s.stopRequested = true;
    s.stopDeadline = qn::clock().now() + opt.stopLimit;
    s.state = ctl::SubsystemState::Stopping;
    auto it = conns.find(s.daemonConn);
    if (s.daemonConn != 0 && it != conns.end()) {
      const std::uint32_t rid = s.nextRequestId++;
      // Client 0 is no key of conns. The entry only makes the daemon's answer to this request a
      // known one.
      s.pending[rid] = Pending{0, 0, Pending::Kind::Stop};
      ctl::Request r;
      r.request = moxa_base::DAE_REQ_STOP_NORMAL;
      queue(*it->second, ctl::encodeFrame(ctl::FrameType::DaemonRequest, rid, ctl::encodeRequest(r)));
    } else {
      // Not connected (yet, or any more): it cannot be asked.
      ::kill(s.pid, SIGTERM);
    }
  }

  void commandStop(std::uint64_t client, std::uint32_t id, const std::string& name) {
    Subsystem* s = findSubsystem(name, client, id);
    if (s == nullptr) return;
    // There is no process to end; leaving the Waiting state is enough to cancel the restart.
    if (s->state == ctl::SubsystemState::Waiting) {
      s->state = ctl::SubsystemState::Stopped;
      sendText(client, id, format(kTextWaitingStopped, name.c_str()));
      sendDone(client, id, ctl::CtlResult::Ok, 0, s->lastExit, s->lastSignal);
      return;
    }
    if (!s->running()) {
      sendText(client, id, format(kTextNotActive, name.c_str()));
      sendDone(client, id, ctl::CtlResult::NotActive);
      return;
    }
    // Added first and answered by afterEnd(). Several clients may stop the same subsystem, and all
    // of them hear how it ended.
    s->stopWaiters.push_back({client, id, {}});
    requestStop(*s);
  }

  void commandStatus(std::uint64_t client, std::uint32_t id, const std::string& name) {
    Subsystem* s = findSubsystem(name, client, id);
    if (s == nullptr) return;
    auto it = conns.find(s->daemonConn);
    // A connected daemon is asked and adds its own text; handleDaemonFrame() completes the answer.
    // Otherwise the controller answers at once from what it knows.
    if (s->state == ctl::SubsystemState::Active && s->daemonConn != 0 && it != conns.end()) {
      forward(*s, *it->second, client, id, Pending::Kind::Status,
              ctl::Request{moxa_base::DAE_REQ_STATUS, 0, 0, {}});
      return;
    }
    sendStatus(client, id, *s);
    sendDone(client, id, ctl::CtlResult::Ok);
  }

  void commandRequest(std::uint64_t client, std::uint32_t id, const ctl::Command& cmd) {
    if (cmd.request.request == moxa_base::DAE_REQ_STOP_NORMAL ||
        cmd.request.request == moxa_base::DAE_REQ_STOP_FORCE) {
      // A stop that bypassed the controller would look like a crash.
      sendText(client, id, kTextStopNotRequest);
      sendDone(client, id, ctl::CtlResult::Usage);
      return;
    }
    Subsystem* s = findSubsystem(cmd.subsystem, client, id);
    if (s == nullptr) return;
    if (!s->running() || s->state == ctl::SubsystemState::Stopping) {
      sendText(client, id, format(kTextNotActive, cmd.subsystem.c_str()));
      sendDone(client, id, ctl::CtlResult::NotActive);
      return;
    }
    auto it = conns.find(s->daemonConn);
    if (s->daemonConn == 0 || it == conns.end()) {
      sendText(client, id, format(kTextNotConnected, cmd.subsystem.c_str()));
      sendDone(client, id, ctl::CtlResult::NotConnected);
      return;
    }
    forward(*s, *it->second, client, id, Pending::Kind::Forward, cmd.request);
  }

  void forward(Subsystem& s, Conn& daemon, std::uint64_t client, std::uint32_t id, Pending::Kind kind,
               const ctl::Request& r) {
    // Noted under the controller's own id before the request is queued, so that the answer finds
    // its client.
    const std::uint32_t rid = s.nextRequestId++;
    s.pending[rid] = Pending{client, id, kind};
    queue(daemon, ctl::encodeFrame(ctl::FrameType::DaemonRequest, rid, ctl::encodeRequest(r)));
  }

  // ------------------------------------------------------------ processes

  bool spawn(Subsystem& s, std::string* why) {
    // Checked here so that it holds for automatic starts, start commands and restarts alike.
    if (startsHeld) {
      *why = "the node is being protected (reset, halt or moxad's restart): nothing is started";
      return false;
    }
    const std::string logFolder = qn::rootPath(kLogFolder);
    const std::string runFolder = qn::rootPath(std::string(kRunFolder) + "/" + s.def.name);
    if (!makeFolders(logFolder, 0750, why) || !makeFolders(runFolder, 0750, why)) return false;
    const std::string logPath = logFolder + "/" + s.def.name + ".log";
    // The daemon writes its output there itself: the file is rotated at
    // each start once it is past the node log's cap.
    qn::rotateLogFile(logPath, qn::nodeLogLimits().maxFileBytes);
    // O_APPEND puts each write at the end of the file, so standard output and standard error,
    // which share it, do not overwrite each other.
    int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (logFd < 0) {
      *why = "cannot open " + logPath + ": " + std::strerror(errno);
      return false;
    }
    int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (nullFd < 0) {
      *why = std::string("cannot open /dev/null: ") + std::strerror(errno);
      ::close(logFd);
      return false;
    }

    std::vector<std::string> env;
    env.emplace_back(kChildPath);
    env.push_back("QN_ROOT=" + root);
    for (const char* name : kPassedVariables) {
      if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    }
    for (const std::string& entry : s.def.environment) {
      // The key includes the equals sign: an entry "TZ=UTC" replaces "TZ=..." but leaves
      // "TZDIR=..." in place.
      const std::string key = entry.substr(0, entry.find('=') + 1);
      env.erase(std::remove_if(env.begin(), env.end(),
                               [&](const std::string& e) { return e.compare(0, key.size(), key) == 0; }),
                env.end());
      env.push_back(entry);
    }
    // The pointers are taken only when env is complete, as adding or removing an entry could move
    // the strings they point to.
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args;
    args.push_back(s.def.program);
    for (const std::string& a : s.def.arguments) args.push_back(a);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    ::posix_spawn_file_actions_init(&fa);
    ::posix_spawnattr_init(&attr);
    ::posix_spawn_file_actions_adddup2(&fa, nullFd, 0);
    ::posix_spawn_file_actions_adddup2(&fa, logFd, 1);
    ::posix_spawn_file_actions_adddup2(&fa, logFd, 2);
    ::posix_spawn_file_actions_addchdir_np(&fa, runFolder.c_str());
    ::posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    // Signals that moxad ignores or blocks would otherwise be passed on to the daemon. It starts
    // with an empty mask and default actions; SIGKILL and SIGSTOP are left out, as their actions
    // cannot be changed.
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    ::posix_spawnattr_setsigmask(&attr, &none);
    ::posix_spawnattr_setsigdefault(&attr, &all);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, s.def.program.c_str(), &fa, &attr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&fa);
    ::posix_spawnattr_destroy(&attr);
    ::close(logFd);
    ::close(nullFd);
    // posix_spawn() returns the error number itself, so rc is used here and not errno.
    if (rc != 0) {
      *why = s.def.program + ": " + std::strerror(rc);
      return false;
    }
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    // Without a pidfd the loop would not learn that the process ended, so the child is killed and
    // reaped here and the start counts as failed.
    if (pidfd < 0) {
      *why = std::string("pidfd_open: ") + std::strerror(errno);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return false;
    }
    ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    // Set before any frame of the new daemon can be handled, because spawn() runs in the loop
    // thread. However fast the hello comes, handleHello() finds the pid.
    s.pid = pid;
    s.pidfd = pidfd;
    s.state = ctl::SubsystemState::Starting;
    s.startedAt = qn::clock().now();
    s.stopRequested = false;
    s.killed = false;
    s.daemonConn = 0;
    log(LOG_INFO, kLogStarted, s.def.name.c_str(), static_cast<int>(pid));
    return true;
  }

  void reap(Subsystem& s) {
    int status = 0;
    const pid_t r = ::waitpid(s.pid, &status, WNOHANG);
    // The process has not ended yet; the entry stays as it is.
    if (r == 0) return;
    int exitCode = -1;
    int signal = 0;
    // If waitpid() fails, the run ends with exit code -1 and no signal.
    if (r > 0) {
      if (WIFEXITED(status)) exitCode = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) signal = WTERMSIG(status);
    }
    log(LOG_INFO, kLogEnded, s.def.name.c_str(), static_cast<int>(s.pid),
        describeEnd(exitCode, signal).c_str());
    ::close(s.pidfd);
    s.pidfd = -1;
    // Cleared before the answers below, so the status records they carry show no process.
    s.pid = 0;
    auto it = conns.find(s.daemonConn);
    if (s.daemonConn != 0 && it != conns.end()) {
      detachDaemon(s.daemonConn, *it->second);
      it->second->dead = true;
    }
    // detachDaemon() has already emptied the map if a connection was attached; for the other case
    // the open requests are answered here.
    answerPending(s, ctl::CtlResult::DaemonEnded);
    afterEnd(s, exitCode, signal);
  }

  // Decides what follows the end of a run.
  void afterEnd(Subsystem& s, int exitCode, int signal) {
    const std::string& name = s.def.name;
    const std::string end = describeEnd(exitCode, signal);
    s.lastExit = exitCode;
    s.lastSignal = signal;
    // Clients still waiting for the start get the end of the process as their answer, with its
    // exit code or signal.
    for (const Waiter& w : s.startWaiters) {
      sendText(w.client, w.clientId, format(kTextEndedDuringStart, name.c_str(), end.c_str()));
      sendDone(w.client, w.clientId, ctl::CtlResult::DaemonEnded, 0, exitCode, signal);
    }
    s.startWaiters.clear();
    // An end that was asked for is never restarted and leaves the failure counts alone, whatever
    // the exit code.
    if (s.stopRequested) {
      s.state = ctl::SubsystemState::Stopped;
      for (const Waiter& w : s.stopWaiters) {
        if (s.killed) {
          sendText(w.client, w.clientId, format(kTextKilled, name.c_str(), toSeconds(opt.stopLimit)));
        }
        sendText(w.client, w.clientId, format(kTextStopped, name.c_str(), end.c_str()));
        sendDone(w.client, w.clientId, ctl::CtlResult::Ok, 0, exitCode, signal);
      }
      s.stopWaiters.clear();
      s.stopRequested = false;
      return;
    }
    if (startsHeld) {
      s.state = ctl::SubsystemState::Stopped;
      log(LOG_NOTICE, kLogHeld, name.c_str(), end.c_str());
      return;
    }
    // Exit code 255 is a daemon's way to say that it must not be restarted. It is remembered in
    // noRestart, as an earlier notice from the daemon is, and a start command lifts it.
    if (exitCode == 255 || s.noRestart || shuttingDown) {
      s.noRestart = s.noRestart || exitCode == 255;
      s.state = ctl::SubsystemState::Stopped;
      if (!shuttingDown) log(LOG_NOTICE, kLogNoRestart, name.c_str(), end.c_str());
      return;
    }
    const MonoTime now = qn::clock().now();
    // A rejoin is not a failure: it leaves the failure count alone and cannot make the subsystem
    // inoperative. Its delay grows in the same way, by a count of its own.
    if (exitCode == kSubsystemExitRejoin && signal == 0) {
      if (now - s.startedAt >= opt.stableRun) s.rejoins = 0;
      ++s.rejoins;
      qn::Duration delay = opt.backoffInitial;
      for (unsigned i = 1; i < s.rejoins && delay < opt.backoffMax; ++i) delay *= 2;
      delay = std::min(delay, opt.backoffMax);
      s.state = ctl::SubsystemState::Waiting;
      s.restartAt = now + delay;
      log(LOG_NOTICE, kLogRejoin, name.c_str(), toMillis(delay));
      return;
    }
    // Any other end breaks the row of rejoins.
    s.rejoins = 0;
    // A run of at least stableRun clears earlier failures before this one is added, so the count
    // is that of short runs in a row.
    if (now - s.startedAt >= opt.stableRun) s.failures = 0;
    ++s.failures;
    // With a limit of 3, three failures in a row are each followed by a restart and the fourth
    // makes the subsystem inoperative.
    if (s.failures > opt.burstLimit) {
      s.state = ctl::SubsystemState::Inoperative;
      log(LOG_ERR, kLogInoperative, name.c_str(), s.failures, toSeconds(opt.stableRun), name.c_str());
      return;
    }
    qn::Duration delay = opt.backoffInitial;
    // Doubles the delay for each failure after the first, up to the maximum. With 1 s at first and
    // at most 10 s the delays are 1, 2, 4, 8 and 10 s: the fifth would be 16 s and is cut.
    for (unsigned i = 1; i < s.failures && delay < opt.backoffMax; ++i) delay *= 2;
    delay = std::min(delay, opt.backoffMax);
    s.state = ctl::SubsystemState::Waiting;
    s.restartAt = now + delay;
    log(LOG_NOTICE, kLogRestart, name.c_str(), toMillis(delay), s.failures, opt.burstLimit);
  }
};

SubsystemController::SubsystemController(ControllerOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

// Stops the loop and the daemons if shutdown() has not been called before; a repeated call does
// nothing.
SubsystemController::~SubsystemController() { impl_->shutdown(); }

void SubsystemController::start() { impl_->start(); }

void SubsystemController::shutdown() { impl_->shutdown(); }

// The loop reads the flag whenever it would start something: no need to
// wake it.
void SubsystemController::holdStarts() { impl_->startsHeld = true; }

const std::string& SubsystemController::socketPath() const { return impl_->socketPath; }

}  // namespace moxad

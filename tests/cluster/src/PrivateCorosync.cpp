/*
 * Runs a corosync for tests apart from the host's. A forked holder process keeps a network and a
 * mount namespace alive, in which /run is a folder under dir_, and spawnInto forks corosync and
 * test programs into them. launch() makes the namespaces if needed, writes the configuration from
 * the current settings and starts corosync; waitReady() then polls quorum(), which asks from
 * inside the network namespace. The namespaces outlive the corosync, so it can be stopped or
 * killed and started again on the same network until the destructor lets the holder go.
 */
#include "qn_cluster/PrivateCorosync.h"

#include <corosync/cpg.h>
#include <corosync/votequorum.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>
#include <utility>

#include "qn/clock.h"
#include "TempFolder.h"

extern char** environ;

namespace qn_cluster {
namespace {

constexpr char kCorosyncProgram[] = "/usr/sbin/corosync";
constexpr char kRunMountPoint[] = "/run";

std::string errnoText(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// Closes every descriptor from `lowest` up, with one system call where the kernel has it, else by
// trying each number below 65536.
void closeFrom(int lowest) {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, lowest, ~0U, 0) == 0) return;
#endif
  for (int fd = lowest; fd < 65536; ++fd) ::close(fd);
}

bool loopbackUp() {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  if (ok) {
    // The flags were read first so that these two are added and the others kept.
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    ok = ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  }
  ::close(s);
  return ok;
}

// The environment of a child: ours with `overrides` replacing or adding.
std::vector<std::string> childEnvironment(const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    bool replaced = false;
    // The comparison includes the equals sign: an override of QN_ROOT drops "QN_ROOT=/a" but keeps
    // "QN_ROOT_X=/b".
    for (const auto& [k, v] : overrides)
      if (entry.compare(0, k.size() + 1, k + "=") == 0) replaced = true;
    if (!replaced) env.push_back(entry);
  }
  for (const auto& [k, v] : overrides) env.push_back(k + "=" + v);
  return env;
}

// Runs on a thread of its own that enters the namespace first.
void probe(int netFd, QuorumView* out) {
  // setns moves only the calling thread, so the rest of the process stays in its own namespace.
  if (::setns(netFd, CLONE_NEWNET) != 0) return;
  cpg_handle_t h = 0;
  cpg_callbacks_t cb{};
  if (cpg_initialize(&h, &cb) != CS_OK) return;
  unsigned int nodeId = 0;
  bool haveNode = cpg_local_get(h, &nodeId) == CS_OK;
  cpg_finalize(h);
  if (!haveNode) return;
  // Set as soon as corosync has served a client and told its node id; `answered` follows only when
  // votequorum has given its counts too.
  out->connected = true;
  out->nodeId = nodeId;
  votequorum_handle_t vq = 0;
  if (votequorum_initialize(&vq, nullptr) != CS_OK) return;
  votequorum_info info{};
  if (votequorum_getinfo(vq, nodeId, &info) == CS_OK) {
    out->answered = true;
    out->quorate = (info.flags & VOTEQUORUM_INFO_QUORATE) != 0;
    out->totalVotes = info.total_votes;
    out->expectedVotes = info.node_expected_votes;
    out->quorum = info.quorum;
  }
  votequorum_finalize(vq);
}

}  // namespace

// Forks a child that enters the namespaces given (-1: stays) and execs
// argv. Everything the child needs is prepared before fork: between fork
// and exec only system calls run, as a multithreaded parent requires.
static bool spawnInto(int netFd, int mntFd, const std::vector<std::string>& argv,
                      const std::vector<std::pair<std::string, std::string>>& envOverrides,
                      const std::string& stdoutPath, const std::string& stderrPath, bool pipes,
                      ChildProcess* out, std::string* error) {
  if (argv.empty()) {
    *error = "no program to start";
    return false;
  }
  std::vector<std::string> env = childEnvironment(envOverrides);
  // These hold pointers into the strings of argv and env, so neither vector may change between
  // here and the exec.
  std::vector<char*> argvp, envp;
  for (const auto& a : argv) argvp.push_back(const_cast<char*>(a.c_str()));
  argvp.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  int outFile = -1, errFile = -1;
  auto closeAll = [&] {
    for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1], errPipe[0], errPipe[1], outFile, errFile})
      if (fd >= 0) ::close(fd);
  };
  // errPipe reports how the exec went. Its ends close on exec, so a successful start shows as end
  // of file, while a child that fails writes its errno first. The other descriptors opened here
  // close on exec too; the program keeps the copies that dup2 makes, which do not carry that flag.
  if (::pipe2(errPipe, O_CLOEXEC) != 0 ||
      (pipes && (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0))) {
    *error = errnoText("pipe", errno);
    closeAll();
    return false;
  }
  // launch() names one file for both output and errors. O_APPEND keeps the two separate
  // descriptors from writing over each other.
  if (!stdoutPath.empty() &&
      (outFile = ::open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)) < 0) {
    *error = errnoText(stdoutPath, errno);
    closeAll();
    return false;
  }
  if (!stderrPath.empty() &&
      (errFile = ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)) < 0) {
    *error = errnoText(stderrPath, errno);
    closeAll();
    return false;
  }
  int nullFd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    *error = errnoText("fork", errno);
    if (nullFd >= 0) ::close(nullFd);
    closeAll();
    return false;
  }
  if (pid == 0) {
    int err = 0;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent ended before prctl took effect, no death signal would come; the changed parent
    // pid reveals that. The signal is tied to the thread that forked, so a child started from a
    // short-lived thread ends with that thread.
    if (::getppid() != parent) ::_exit(127);
    if (netFd >= 0 && ::setns(netFd, CLONE_NEWNET) != 0) err = errno;
    // Entering a mount namespace needs a file-system context of our own; a
    // sanitizer's helper thread in the child may still share the parent's.
    if (!err && mntFd >= 0 && (::unshare(CLONE_FS) != 0 || ::setns(mntFd, CLONE_NEWNS) != 0)) err = errno;
    // Without pipes the input is /dev/null, and the output goes to the file or, if none is named,
    // to /dev/null. The error output stays the parent's unless a file is given for it.
    int in = pipes ? inPipe[0] : nullFd;
    int o = pipes ? outPipe[1] : (outFile >= 0 ? outFile : nullFd);
    if (!err && (::dup2(in, 0) < 0 || ::dup2(o, 1) < 0 || (errFile >= 0 && ::dup2(errFile, 2) < 0)))
      err = errno;
    if (!err) {
      ::execve(argvp[0], argvp.data(), envp.data());
      err = errno;
    }
    (void)!::write(errPipe[1], &err, sizeof err);
    ::_exit(127);
  }
  if (nullFd >= 0) ::close(nullFd);
  ::close(errPipe[1]);
  // The parent has to give up its own writing end, or the read below would never see end of file.
  // The -1 keeps closeAll from closing the number a second time.
  errPipe[1] = -1;
  int childErr = 0;
  ssize_t n;
  while ((n = ::read(errPipe[0], &childErr, sizeof childErr)) < 0 && errno == EINTR) {
  }
  // No ChildProcess owns this pid yet, so the failed child is reaped here. With n at 0 the exec
  // has succeeded, so true means that the program itself was started.
  if (n > 0) {
    int st;
    ::waitpid(pid, &st, 0);
    *error = errnoText("cannot start " + argv[0], childErr);
    closeAll();
    return false;
  }
  int myIn = -1, myOut = -1;
  if (pipes) {
    // Taken out of the arrays so that closeAll closes only the child's ends. A copy of the
    // output's writing end left here would keep readLine from ever seeing the end of the output.
    myIn = std::exchange(inPipe[1], -1);
    myOut = std::exchange(outPipe[0], -1);
  }
  closeAll();
  *out = ChildProcess(pid, myIn, myOut);
  return true;
}

PrivateCorosync::PrivateCorosync(std::string clusterName, std::string tempParent)
    : clusterName_(std::move(clusterName)) {
  dir_ = makeTempFolder(std::move(tempParent), "qn-corosync");
  if (!dir_.empty()) {
    // makeNamespace() mounts the first over /run, and the configuration names the second as
    // corosync's state folder.
    for (const char* sub : {"/run", "/state"}) ::mkdir((dir_ + sub).c_str(), 0700);
  }
}

PrivateCorosync::~PrivateCorosync() {
  // Returns the calling thread to its former network first, in case it is still inside this one.
  leaveNamespace();
  if (corosync_.running()) {
    pid_t pid = corosync_.pid();
    corosync_.terminate(std::chrono::seconds(10));
    cleanupSharedMemory(pid);
  }
  // Closing the pipe is what ends the holder, so it has to precede the wait below, which has no
  // time limit.
  if (holderPipe_ >= 0) ::close(holderPipe_);
  if (holder_ > 0) {
    int st;
    while (::waitpid(holder_, &st, 0) < 0 && errno == EINTR) {
    }
  }
  // An open descriptor keeps a namespace alive even without processes, so both are closed as well.
  if (netFd_ >= 0) ::close(netFd_);
  if (mntFd_ >= 0) ::close(mntFd_);
  removeTempFolder(dir_);
}

std::string PrivateCorosync::configPath() const { return dir_ + "/corosync.conf"; }
std::string PrivateCorosync::logPath() const { return dir_ + "/corosync.log"; }
// Empty until the holder exists; the path stays valid only while the holder lives.
std::string PrivateCorosync::netnsPath() const {
  return holder_ > 0 ? "/proc/" + std::to_string(holder_) + "/ns/net" : "";
}

// With a key file the traffic is encrypted and authenticated, without one both are off.
std::string PrivateCorosync::formatConfig(const CorosyncConfig& c) {
  std::ostringstream o;
  o << "totem {\n"
    << "  version: 2\n"
    << "  cluster_name: " << c.clusterName << "\n"
    << "  transport: " << c.transport << "\n"
    << (c.keyFile.empty() ? "  crypto_cipher: none\n  crypto_hash: none\n"
                          : "  crypto_cipher: aes256\n  crypto_hash: sha256\n  keyfile: " + c.keyFile + "\n")
    // A link is taken up after its pongs: with the default ping interval
    // (a quarter of the token time) a domain forms and a healed link comes
    // back only after about three seconds. Pinging more often shortens
    // that; when a link is taken down (the ping time-out, from the token
    // time) is left as it is.
    << (c.transport == "knet" ? "  interface {\n    linknumber: 0\n    knet_ping_interval: 200\n  }\n" : "")
    << "}\n"
    << "system {\n"
    << "  state_dir: " << c.stateDir << "\n"
    << "}\n"
    << "logging {\n"
    << "  to_stderr: no\n"
    << "  to_syslog: no\n"
    << "  to_logfile: yes\n"
    << "  logfile: " << c.logFile << "\n"
    << "  timestamp: on\n"
    << "}\n"
    << "quorum {\n"
    << "  provider: corosync_votequorum\n"
    << "}\n"
    << "nodelist {\n";
  std::vector<CorosyncNode> nodes = c.nodes;
  if (nodes.empty()) {
    nodes.push_back(CorosyncNode{c.nodeId, "node" + std::to_string(c.nodeId), c.address});
    for (int i = 1; i <= c.absentMachines; ++i) {
      const std::uint32_t id = c.nodeId + static_cast<std::uint32_t>(i);
      nodes.push_back(CorosyncNode{id, "node" + std::to_string(id), "127.0.0." + std::to_string(1 + i)});
    }
  }
  for (const CorosyncNode& n : nodes)
    o << "  node {\n"
      << "    name: " << n.name << "\n"
      << "    nodeid: " << n.nodeId << "\n"
      << "    ring0_addr: " << n.address << "\n"
      << "  }\n";
  o << "}\n";
  return o.str();
}

bool PrivateCorosync::makeNamespace(std::string* error) {
  if (holder_ > 0) return true;
  // Over `ready` the holder reports an errno, 0 when all is set up; `hold` carries no data, and
  // its closing tells the holder to end.
  int ready[2], hold[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    *error = errnoText("pipe", errno);
    return false;
  }
  if (::pipe2(hold, O_CLOEXEC) != 0) {
    *error = errnoText("pipe", errno);
    ::close(ready[0]);
    ::close(ready[1]);
    return false;
  }
  const std::string runDir = dir_ + "/run";
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    *error = errnoText("fork", errno);
    for (int fd : {ready[0], ready[1], hold[0], hold[1]}) ::close(fd);
    return false;
  }
  if (pid == 0) {
    // The holder: owns the namespaces until the harness closes its pipe.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    int err = 0;
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) err = errno;
    // The copied mounts may still pass changes on to the host. Making them private first keeps the
    // next mount inside this namespace.
    if (!err && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) err = errno;
    // What programs keep in /run now lands in this object's folder, apart from the host's and from
    // other instances'.
    if (!err && ::mount(runDir.c_str(), kRunMountPoint, nullptr, MS_BIND, nullptr) != 0) err = errno;
    // A failure must not be reported as 0, which the parent takes for success, hence EIO when
    // errno is not set.
    if (!err && !loopbackUp()) err = errno ? errno : EIO;
    (void)!::write(ready[1], &err, sizeof err);
    if (err) ::_exit(1);
    if (::dup2(hold[0], 3) < 0) ::_exit(1);
    // Fork also copied the writing end of `hold` and the pipes of other holders. Kept open here,
    // they would hold back the end of file by which each holder learns that it should end.
    closeFrom(4);
    char c;
    while (::read(3, &c, 1) != 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  int childErr = -1;
  ssize_t n;
  while ((n = ::read(ready[0], &childErr, sizeof childErr)) < 0 && errno == EINTR) {
  }
  ::close(ready[0]);
  // A holder that ended before it reported leaves nothing to read; n is 0 then, and the error is
  // given as EIO.
  if (n != sizeof childErr || childErr != 0) {
    ::close(hold[1]);
    int st;
    ::waitpid(pid, &st, 0);
    *error = errnoText("cannot make the network namespace", n == sizeof childErr ? childErr : EIO);
    return false;
  }
  // Recorded before the namespaces are opened, so that the destructor ends the holder even if
  // opening fails.
  holder_ = pid;
  holderPipe_ = hold[1];
  netFd_ = ::open(netnsPath().c_str(), O_RDONLY | O_CLOEXEC);
  mntFd_ = ::open(("/proc/" + std::to_string(pid) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
  if (netFd_ < 0 || mntFd_ < 0) {
    *error = errnoText("cannot open the namespaces", errno);
    return false;
  }
  return true;
}

bool PrivateCorosync::start(std::string* error, std::chrono::milliseconds guard) {
  return launch(error) && waitReady(guard, error);
}

bool PrivateCorosync::launch(std::string* error) {
  if (dir_.empty()) {
    *error = "no temp folder";
    return false;
  }
  // A corosync that is running is left as it is; changed settings wait for the next launch after
  // it has ended.
  if (corosync_.running()) return true;
  if (!makeNamespace(error)) return false;
  // The file is written anew at each launch, so it carries what setMachine and absentMachines_
  // hold at that moment.
  CorosyncConfig c;
  c.clusterName = clusterName_;
  c.stateDir = dir_ + "/state";
  c.logFile = logPath();
  c.absentMachines = absentMachines_;
  c.nodeId = localNodeId_;
  c.nodes = machineNodes_;
  c.keyFile = keyFile_;
  std::string text = formatConfig(c);
  int fd = ::open(configPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    *error = errnoText(configPath(), errno);
    if (fd >= 0) ::close(fd);
    return false;
  }
  ::close(fd);
  // With -f corosync stays in the foreground, so the pid kept in corosync_ is that of the daemon
  // itself.
  return spawnInto(netFd_, mntFd_, {kCorosyncProgram, "-f", "-c", configPath()}, {}, dir_ + "/corosync.out",
                   dir_ + "/corosync.out", false, &corosync_, error);
}

bool PrivateCorosync::waitReady(std::chrono::milliseconds guard, std::string* error) {
  const qn::MonoTime deadline = qn::clock().now() + guard;
  while (qn::clock().now() < deadline) {
    // A corosync that gives up, for instance over its configuration, ends the wait at once instead
    // of using up the guard.
    if (!corosync_.running()) {
      *error = "corosync ended during start (see " + logPath() + " and " + dir_ + "/corosync.out)";
      return false;
    }
    const QuorumView r = quorum();
    // Quorum is required only of a corosync that is alone. With absent machines it may never come,
    // and with listed ones it depends on the others, so an answer is enough.
    if (r.connected && r.answered && (r.quorate || absentMachines_ > 0 || !machineNodes_.empty()))
      return true;
    qn::clock().sleepFor(std::chrono::milliseconds(50));
  }
  *error = "corosync not ready in time (see " + logPath() + ")";
  return false;
}

bool PrivateCorosync::stop(std::string* error) {
  if (!corosync_.running()) return true;
  // Past the 30 seconds terminate() kills it; the status then shows a signal instead of an exit,
  // and the result is false.
  int st = corosync_.terminate(std::chrono::seconds(30));
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    *error = "corosync did not end cleanly (status " + std::to_string(st) + ")";
    return false;
  }
  return true;
}

bool PrivateCorosync::restart(std::string* error) { return stop(error) && start(error); }

void PrivateCorosync::kill9() {
  if (!corosync_.running()) return;
  // The pid is noted first, since the names of the files to be removed contain it.
  pid_t pid = corosync_.pid();
  corosync_.kill9();
  cleanupSharedMemory(pid);
}

bool PrivateCorosync::running() { return corosync_.running(); }

void PrivateCorosync::setMachine(std::uint32_t localNodeId, std::vector<CorosyncNode> nodes,
                                 std::string keyFile) {
  localNodeId_ = localNodeId;
  machineNodes_ = std::move(nodes);
  keyFile_ = std::move(keyFile);
}

QuorumView PrivateCorosync::quorum() const {
  QuorumView r;
  if (netFd_ < 0) return r;
  // The probe enters the namespace for good, so it gets a thread that ends with it. Joining at
  // once keeps `r` alive for as long as the thread writes to it.
  std::thread t(probe, netFd_, &r);
  t.join();
  return r;
}

void PrivateCorosync::cleanupSharedMemory(pid_t pid) {
  // A killed corosync leaves its shared-memory files (named after its pid).
  const std::string token = "-" + std::to_string(pid) + "-";
  DIR* d = ::opendir("/dev/shm");
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.rfind("qb-", 0) == 0 && name.find(token) != std::string::npos) {
      // Client connections are folders of their own; the blackbox is files.
      const std::string path = "/dev/shm/" + name;
      removeTree(path);
    }
  }
  ::closedir(d);
}

bool PrivateCorosync::spawn(const SpawnOptions& options, ChildProcess* out, std::string* error) {
  if (netFd_ < 0) {
    *error = "the namespace does not exist (start first)";
    return false;
  }
  // With -1 the program sees the host's /run instead of this object's. Its input and output are
  // piped to `out`, and without stderrPath its errors go where the harness's go.
  return spawnInto(netFd_, options.enterMountNamespace ? mntFd_ : -1, options.argv, options.env, "",
                   options.stderrPath, true, out, error);
}

bool PrivateCorosync::enterNamespace(std::string* error) {
  if (netFd_ < 0) {
    *error = "the namespace does not exist (start first)";
    return false;
  }
  // The former namespace is saved only on the first entry, so entering twice still leads back to
  // where the thread began.
  if (savedNetFd_ < 0) {
    // Read through thread-self because each thread has its own network namespace; /proc/self would
    // give that of the main thread.
    savedNetFd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (savedNetFd_ < 0) {
      *error = errnoText("cannot open the current namespace", errno);
      return false;
    }
  }
  if (::setns(netFd_, CLONE_NEWNET) != 0) {
    *error = errnoText("setns", errno);
    return false;
  }
  return true;
}

// Has to run on the thread that entered, since setns moves only its caller. Without an earlier
// entry it does nothing.
void PrivateCorosync::leaveNamespace() {
  if (savedNetFd_ < 0) return;
  ::setns(savedNetFd_, CLONE_NEWNET);
  ::close(savedNetFd_);
  savedNetFd_ = -1;
}

}  // namespace qn_cluster

/*
 * Resets or halts the node, through the kernel's reboot call or as a simulation, and can run moxad
 * again in place. The simulation kills the node's processes as found in /proc, removes service
 * addresses if moxad has a network namespace of its own, and ends moxad last. The real machine
 * holds a second MachineControl and falls back on it when the reboot call returns. Processes are
 * chosen by descent from moxad and by the QN_ROOT variable in their environment.
 */
#include "moxad/MachineControl.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/reboot.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace moxad {
namespace {

// The kernel's IPv6 address request (struct in6_ifreq of <linux/ipv6.h>,
// which does not go beside <netinet/in.h>).
struct In6IfReq {
  in6_addr addr;
  std::uint32_t prefixLength;
  int ifindex;
};
// 16 bytes of address, 4 of prefix length and 4 of index. With any padding the ioctl would read
// its fields from the wrong places.
static_assert(sizeof(In6IfReq) == 24, "the kernel's in6_ifreq");

// A file that cannot be opened gives an empty string, which the callers take as a process that is
// gone.
std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The parent of every process now (a process gone meanwhile is left out).
std::map<int, int> parents() {
  std::map<int, int> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    // Only names made wholly of digits are processes; "self" or "meminfo" are passed over.
    if (end == e->d_name || *end != '\0' || pid <= 0) continue;
    const std::string stat = readWhole("/proc/" + std::string(e->d_name) + "/stat");
    // The process name stands in parentheses and may itself hold blanks and parentheses, so the
    // last one is looked for. From "42 (a) b) S 7" the text after it gives state S and parent 7.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream f(stat.substr(close + 1));
    std::string state;
    int ppid = 0;
    if (f >> state >> ppid) out[static_cast<int>(pid)] = ppid;
  }
  ::closedir(d);
  return out;
}

// The environment is a row of entries that end in a NUL byte. A whole entry must match, so a root
// of /a does not match a process whose root is /a/b.
bool hasRoot(int pid, const std::string& root) {
  const std::string env = readWhole("/proc/" + std::to_string(pid) + "/environ");
  const std::string want = "QN_ROOT=" + root;
  std::size_t at = 0;
  while (at < env.size()) {
    std::size_t end = env.find('\0', at);
    if (end == std::string::npos) end = env.size();
    if (env.compare(at, end - at, want) == 0) return true;
    at = end + 1;
  }
  return false;
}

std::string netOf(int pid) {
  char buf[64] = {};
  const std::string link = "/proc/" + std::to_string(pid) + "/ns/net";
  // readlink() writes no terminating NUL, so the length it returns sets the string. Two processes
  // share a namespace when their link texts are equal.
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Whether this process runs in a network namespace of its own: one that an
// ancestor it can see (the harness that started it) is not in. A moxad
// that shares its starter's namespace (the host's, as systemd or a shell
// start it) leaves the addresses alone; so does one whose ancestors
// cannot be read.
bool inOwnNetwork() {
  const std::string mine = netOf(static_cast<int>(::getpid()));
  if (mine.empty()) return false;
  const std::map<int, int> parent = parents();
  for (int p = static_cast<int>(::getpid()); p > 1;) {
    const auto it = parent.find(p);
    if (it == parent.end()) break;
    p = it->second;
    const std::string theirs = netOf(p);
    // An ancestor whose link cannot be read is skipped and does not count as being in another
    // namespace.
    if (!theirs.empty() && theirs != mine) return true;
  }
  return false;
}

// Counts the set bits of the mask: eight bytes of 0xff followed by zeros give 64. Without a mask
// the address stands for itself alone, which is 128.
int prefixOf(const sockaddr_in6* mask) {
  int n = 0;
  if (mask == nullptr) return 128;
  for (std::uint8_t b : mask->sin6_addr.s6_addr)
    for (int i = 7; i >= 0; --i)
      if ((b >> i) & 1) ++n;
  return n;
}

void killAll(int self, const std::string& root, const MachineLog& log) {
  std::set<int> ended;
  // Ending a parent may let a child fork once more: scan until none is left.
  for (int round = 0; round < 20; ++round) {
    // A process that is dead but not yet reaped still accepts a signal. The limit of 20 rounds
    // with 20 ms between them, about 0.4 s, ends the loop in that case.
    const std::vector<int> pids = nodeProcesses(self, root);
    bool any = false;
    for (int pid : pids) {
      if (::kill(pid, SIGKILL) == 0) {
        any = true;
        ended.insert(pid);
      }
    }
    if (!any) break;
    ::usleep(20000);
  }
  std::string list;
  for (int pid : ended) list += " " + std::to_string(pid);
  log(LOG_CRIT, "simulated machine: ended " + std::to_string(ended.size()) + " processes of the node" + list);
}

void removeAddresses(const std::string& nodeAddress, const MachineLog& log) {
  if (!inOwnNetwork()) {
    log(LOG_CRIT,
        "simulated machine: moxad shares the network namespace of the process that started it; its "
        "addresses are left as they are (only a real machine's reset takes them)");
    return;
  }
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) {
    log(LOG_ERR, std::string("simulated machine: the addresses cannot be read: ") + std::strerror(errno));
    return;
  }
  const int fd4 = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int fd6 = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::string removed;
  for (ifaddrs* a = all; a != nullptr; a = a->ifa_next) {
    // An interface without an address is listed with a null ifa_addr.
    if (a->ifa_addr == nullptr || a->ifa_name == nullptr || (a->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      // A service address of this system is an alias, "<interface>:<n>";
      // taking the alias down removes its address.
      if (std::strchr(a->ifa_name, ':') == nullptr) continue;
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
      if (nodeAddress == text) continue;
      ifreq req{};
      std::strncpy(req.ifr_name, a->ifa_name, IFNAMSIZ - 1);
      // The present flags are read first, so that writing them back clears IFF_UP and leaves the
      // others as they were.
      if (fd4 >= 0 && ::ioctl(fd4, SIOCGIFFLAGS, &req) == 0) {
        req.ifr_flags = static_cast<short>(req.ifr_flags & ~IFF_UP);
        if (::ioctl(fd4, SIOCSIFFLAGS, &req) == 0)
          removed += std::string(" ") + text + " (" + a->ifa_name + ")";
      }
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* s6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      if (IN6_IS_ADDR_LINKLOCAL(&s6->sin6_addr) || IN6_IS_ADDR_LOOPBACK(&s6->sin6_addr)) continue;
      ::inet_ntop(AF_INET6, &s6->sin6_addr, text, sizeof text);
      // The comparison is by text, so nodeAddress has to be in the form that inet_ntop() writes.
      if (nodeAddress == text) continue;
      // IPv6 addresses have no alias interface to take down. Each is deleted by address, prefix
      // length and interface index, which leaves the interface and its other addresses up.
      In6IfReq req{};
      req.addr = s6->sin6_addr;
      req.prefixLength =
          static_cast<std::uint32_t>(prefixOf(reinterpret_cast<const sockaddr_in6*>(a->ifa_netmask)));
      req.ifindex = static_cast<int>(::if_nametoindex(a->ifa_name));
      if (fd6 >= 0 && req.ifindex > 0 && ::ioctl(fd6, SIOCDIFADDR, &req) == 0)
        removed += std::string(" ") + text + " (" + a->ifa_name + ")";
    }
  }
  if (fd4 >= 0) ::close(fd4);
  if (fd6 >= 0) ::close(fd6);
  ::freeifaddrs(all);
  log(LOG_CRIT,
      "simulated machine: service addresses removed:" + (removed.empty() ? std::string(" none") : removed));
}

class SimulatedMachine : public MachineControl {
 public:
  SimulatedMachine(std::string root, std::string nodeAddress, MachineLog log)
      : root_(std::move(root)), nodeAddress_(std::move(nodeAddress)), log_(std::move(log)) {}
  bool isReal() const override { return false; }
  void syncFileSystems() override {
    // syncfs() covers only the file system that holds root_, not the whole host as sync() does.
    const int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      ::syncfs(fd);
      ::close(fd);
    }
  }
  void reset() override { end("reset"); }
  void halt() override { end("halt"); }

 private:
  // Ends other processes first, then the addresses, and moxad last because it carries out the
  // steps. It does not return.
  [[noreturn]] void end(const char* what) {
    log_(LOG_CRIT, std::string("simulated machine: ") + what + " of the node under " + root_);
    killAll(static_cast<int>(::getpid()), root_, log_);
    removeAddresses(nodeAddress_, log_);
    log_(LOG_CRIT, std::string("simulated machine: moxad ends (") + what + ")");
    ::kill(::getpid(), SIGKILL);
    ::_exit(137);
  }
  const std::string root_;
  const std::string nodeAddress_;
  const MachineLog log_;
};

class RealMachine : public MachineControl {
 public:
  RealMachine(MachineLog log, std::unique_ptr<MachineControl> fallback)
      : log_(std::move(log)), fallback_(std::move(fallback)) {}
  bool isReal() const override { return true; }
  void syncFileSystems() override { ::sync(); }
  void reset() override { kernel(RB_AUTOBOOT, "reset"); }
  void halt() override { kernel(RB_HALT_SYSTEM, "halt"); }

 private:
  // A reboot call that succeeds does not come back, so what follows it runs only on a refusal. The
  // fallback must therefore be set.
  void kernel(int how, const char* what) {
    log_(LOG_EMERG, std::string("the machine is ") + (how == RB_AUTOBOOT ? "reset" : "halted") + " now");
    ::reboot(how);
    // Kept at once, since logging may change errno.
    const int err = errno;
    log_(LOG_EMERG, std::string("the kernel refused the ") + what + ": " + std::strerror(err) +
                        "; the node's processes and addresses are ended instead");
    if (how == RB_AUTOBOOT)
      fallback_->reset();
    else
      fallback_->halt();
  }
  const MachineLog log_;
  const std::unique_ptr<MachineControl> fallback_;
};

}  // namespace

// Collects the processes below self, then those with a matching QN_ROOT elsewhere in the tree.
// Process 1, self and the ancestors of self are taken out even if they carry the variable, so a
// harness that started moxad survives.
std::vector<int> nodeProcesses(int self, const std::string& root) {
  const std::map<int, int> parent = parents();
  std::set<int> keep = {1, self};
  for (int p = self; p > 1;) {
    const auto it = parent.find(p);
    if (it == parent.end()) break;
    p = it->second;
    keep.insert(p);
  }
  std::map<int, std::vector<int>> children;
  for (const auto& [pid, ppid] : parent) children[ppid].push_back(pid);
  std::set<int> out;
  std::vector<int> todo = {self};
  while (!todo.empty()) {
    const int p = todo.back();
    todo.pop_back();
    // A pid is put on the stack only when it is new in the set, so none is walked twice.
    for (int c : children[p])
      if (out.insert(c).second) todo.push_back(c);
  }
  // A process whose parent has ended hangs under another process and is no longer below self; its
  // environment still ties it to the node.
  for (const auto& [pid, ppid] : parent)
    if (!keep.count(pid) && !out.count(pid) && hasRoot(pid, root)) out.insert(pid);
  for (int k : keep) out.erase(k);
  return std::vector<int>(out.begin(), out.end());
}

// Returns only if the new program could not be started. Otherwise the process keeps its pid and
// runs the same executable from the beginning.
void restartMoxadProcess(const std::vector<std::string>& argv, const MachineLog& log) {
  const int self = static_cast<int>(::getpid());
  // The tree is taken before the first kill. Once a parent is dead its children get another
  // parent, and a later scan would not find them below self.
  const std::map<int, int> parent = parents();
  std::map<int, std::vector<int>> children;
  for (const auto& [pid, ppid] : parent) children[ppid].push_back(pid);
  std::vector<int> todo = {self};
  std::string list;
  while (!todo.empty()) {
    const int p = todo.back();
    todo.pop_back();
    for (int c : children[p]) {
      ::kill(c, SIGKILL);
      list += " " + std::to_string(c);
      todo.push_back(c);
    }
  }
  log(LOG_CRIT, "moxad restarts with its managers; ended:" + (list.empty() ? std::string(" none") : list));
  ::syscall(SYS_close_range, 3u, ~0u, 0u);
  // execv() wants a null-terminated array of plain char pointers. They point into argv, which
  // outlives the call.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execv("/proc/self/exe", args.data());
  log(LOG_EMERG, std::string("moxad cannot run again: ") + std::strerror(errno));
}

std::unique_ptr<MachineControl> makeRealMachine(MachineLog log, std::unique_ptr<MachineControl> fallback) {
  return std::make_unique<RealMachine>(std::move(log), std::move(fallback));
}

std::unique_ptr<MachineControl> makeSimulatedMachine(std::string root, std::string nodeAddress,
                                                     MachineLog log) {
  return std::make_unique<SimulatedMachine>(std::move(root), std::move(nodeAddress), std::move(log));
}

}  // namespace moxad

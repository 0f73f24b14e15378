/*
 * Makes a peer domain's definition, keys and certificates, and starts, stops and probes the moxad
 * of the local node. runDomain picks the subcommand by the first argument; create writes a set of
 * files for each node, and the other three begin by loading the definition found under the current
 * root. That root is held in the QN_ROOT environment variable, so create switches it node by node
 * with ScopedRoot, and start hands it on to the child it forks. start and stop share the pid file,
 * but a number read from it counts only once checkMoxad has matched the process to this root.
 */
#include "moxa_cli/DomainCommand.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "DomainGroups.h"
#include "DomainMembership.h"
#include "Json.h"
#include "moxa_cli/CtlCommand.h"
#include "moxa_cli/TextOut.h"
#include "moxa_rmf2v/DomainDefinition.h"
#include "ctlchan/ControlChannel.h"
#include "qn/clock.h"
#include "qn/root_path.h"
#include "tarn/DomainCertificates.h"
#include "tarn/PeerLink.h"

namespace moxa_cli {

namespace {

using namespace std::chrono_literals;
using moxa_rmf2v::DomainDefinition;
using moxa_rmf2v::DomainNode;
using moxa_rmf2v::DomainReadResult;
using moxa_rmf2v::DomainReadStatus;

// 7300 days are about 20 years, twice the life of the node certificates below, so the authority
// outlasts the certificates that create signs with it in the same run.
constexpr int kAuthorityDays = 7300;
constexpr int kNodeCertificateDays = 3650;
constexpr qn::Duration kStartTimeout = 30s;
// Long enough for moxad to stop its subsystems, which may end in kills.
constexpr qn::Duration kStopTimeout = 180s;
// The pause between two looks in the waiting loops of start and stop; a start that uses up its 30
// s is looked at about 1500 times.
constexpr qn::Duration kPollInterval = 20ms;
constexpr std::uint32_t kProbeTimeoutMs = 3000;
constexpr char kMoxadName[] = "moxad";
// Quor.PeerNode's OpState of a member, and Quor.PeerDomain's OpQuorumState
// of a domain that has quorum.
constexpr std::uint32_t kOnline = 1;
// The good state is 0, so a plain truth test would read it the wrong way round. status keeps the
// value in an optional, which keeps "not known" apart from "has quorum".
constexpr std::uint32_t kHasQuorum = 0;

int code(DomainExit e) { return static_cast<int>(e); }

// An empty `why` prints the usage text alone, as for a command without arguments.
int usage(std::FILE* err, const std::string& why) {
  if (!why.empty()) std::fprintf(err, "moxa domain: %s\n", why.c_str());
  std::fputs(kDomainUsage, err);
  return code(DomainExit::Usage);
}

int failWith(std::FILE* err, DomainExit e, const std::string& why) {
  std::fprintf(err, "moxa domain: %s\n", why.c_str());
  return code(e);
}

// Points QN_ROOT at `root` for its lifetime, so the path helpers resolve
// under another node's root (the command is single-threaded).
class ScopedRoot {
 public:
  explicit ScopedRoot(const std::string& root) {
    // The old value is copied before setenv runs, since the pointer from getenv may not outlive a
    // change of the variable. old_ stays empty when QN_ROOT was not set at all.
    if (const char* old = std::getenv("QN_ROOT")) old_ = old;
    ::setenv("QN_ROOT", root.empty() ? "/" : root.c_str(), 1);
  }
  // Puts back what the constructor found, and removes the variable again if there was none. Scopes
  // may nest as long as they end in the reverse order of their making.
  ~ScopedRoot() {
    if (old_) {
      ::setenv("QN_ROOT", old_->c_str(), 1);
    } else {
      ::unsetenv("QN_ROOT");
    }
  }
  // A copy would restore the variable a second time, at the end of its own life.
  ScopedRoot(const ScopedRoot&) = delete;
  ScopedRoot& operator=(const ScopedRoot&) = delete;

 private:
  std::optional<std::string> old_;
};

// Compares with ASCII ranges, so the locale plays no part. "n1" and "a.b" pass; "-n1" and ".n1"
// fail on their first character, though both characters are allowed further on.
bool isValidNodeName(const std::string& name) {
  if (name.empty() || name.size() > moxa_rmf2v::kDomainMaxNodeName) return false;
  if (name.front() == '-' || name.front() == '.') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Checks the characters only and resolves nothing. Colons pass, for IPv6; brackets do not, since
// parseNodeSpec has taken them off by now. A byte above 0x7f is refused whether char is signed (it
// is negative, so below 0x20) or unsigned.
bool isValidAddress(const std::string& address) {
  if (address.empty() || address.size() > moxa_rmf2v::kDomainMaxAddress) return false;
  for (char c : address) {
    if (c <= 0x20 || c >= 0x7f || c == '[' || c == ']' || c == '/') return false;
  }
  return true;
}

// The limit of five digits keeps the sum at 99999 or less, so it cannot overflow before the range
// test: "65536" is read in full and then refused. 0 is refused because create takes a port of 0 to
// mean that none was given. `*port` is untouched on failure.
bool parsePort(const std::string& text, unsigned* port) {
  if (text.empty() || text.size() > 5) return false;
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v == 0 || v > 65535) return false;
  *port = v;
  return true;
}

// With "/srv" as the working folder, "n1/" becomes "/srv/n1". Trailing slashes go so that create
// sees "/srv/n1/" and "/srv/n1" as the same root; the length test keeps "/" itself from becoming
// empty.
std::string absoluteFolder(const std::string& dir) {
  std::string path = dir;
  if (path.empty() || path.front() != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) != nullptr) path = std::string(cwd) + "/" + path;
  }
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Two characters of prefix and 16 digits make 18, the width of the Node ID column in the tables of
// create and status.
std::string hexId(std::uint64_t id) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(id));
  return text;
}

// Zero is never handed out as an id; it is drawn again. When getrandom fails, its errno is left
// for create to print.
bool randomId(std::uint64_t* id) {
  for (int i = 0; i < 16; ++i) {
    std::uint64_t v = 0;
    if (::getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) return false;
    if (v != 0) {
      *id = v;
      return true;
    }
  }
  return false;
}

// An empty root and "/" are the same folder; this gives both one spelling, for comparing and for
// printing.
std::string rootName(const std::string& root) { return root.empty() ? "/" : root; }

// ------------------------------------------------------------------ create

int create(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  // args[0] is the word "create" itself. All checks of names, endpoints, roots and existing
  // definitions come before the first write, so a mistake in the arguments leaves each root as it
  // was.
  if (args.size() < 2) return usage(err, "create needs a domain name and at least one node");
  const std::string clusterName = args[1];
  if (!moxa_rmf2v::isValidClusterName(clusterName)) {
    return usage(err, "\"" + clusterName +
                          "\" cannot be a domain name (1 to 64 letters, digits, '.', '_', '-'; not "
                          "\"" +
                          moxa_rmf2v::kNoDomainClusterName + "\")");
  }
  std::vector<NodeSpec> specs;
  std::map<std::string, std::string> roots;
  std::string local;
  std::string clientGroup, adminGroup;
  // Has three states: empty lets the local node's root decide further down, while a value records
  // which option was given and so also exposes a second one.
  std::optional<bool> makeGroups;
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--make-groups" || a == "--no-groups") {
      if (makeGroups) return usage(err, "--make-groups and --no-groups are given together or twice");
      makeGroups = a == "--make-groups";
      continue;
    }
    if (a == "--local" || a == "--root-of" || a == "--client-group" || a == "--admin-group") {
      if (i + 1 >= args.size()) return usage(err, a + " needs a value");
      // Moving `i` on takes the value out of the loop's sight. Whatever follows the option is its
      // value, even if it begins with '-'.
      const std::string value = args[++i];
      if (a == "--local") {
        if (!local.empty()) return usage(err, "--local is given twice");
        local = value;
        continue;
      }
      if (a == "--client-group" || a == "--admin-group") {
        std::string& group = a == "--client-group" ? clientGroup : adminGroup;
        if (!group.empty()) return usage(err, a + " is given twice");
        group = value;
        continue;
      }
      const std::size_t eq = value.find('=');
      // The first '=' splits the value: "n1=/srv/n1" gives node "n1" and folder "/srv/n1", and a
      // folder may itself contain '='. "=DIR" and "n1=" are refused, as either side would be
      // empty.
      if (eq == std::string::npos || eq == 0 || eq + 1 == value.size()) {
        return usage(err, "--root-of takes NODE=DIR, not \"" + value + "\"");
      }
      if (!roots.emplace(value.substr(0, eq), absoluteFolder(value.substr(eq + 1))).second) {
        return usage(err, "two roots for node " + value.substr(0, eq));
      }
      continue;
    }
    if (!a.empty() && a.front() == '-') return usage(err, "unknown option \"" + a + "\"");
    NodeSpec spec;
    std::string why;
    if (!parseNodeSpec(a, &spec, &why)) return usage(err, why);
    specs.push_back(std::move(spec));
  }
  if (specs.empty()) return usage(err, "the domain needs at least one node");
  if (specs.size() > moxa_rmf2v::kDomainMaxNodeNumber) return usage(err, "too many nodes");
  // Without --local the first node named is the local one. That choice decides who gets the
  // authority's private key and whose root may default to the current one.
  if (local.empty()) local = specs.front().name;

  std::set<std::string> names;
  std::set<std::string> endpoints;
  for (const NodeSpec& s : specs) {
    if (!names.insert(s.name).second) return usage(err, "node " + s.name + " is given twice");
    // The default port is filled in before the comparison, so a node without a port clashes with
    // one on the same address that spells the default out. The space in the key cannot occur in an
    // address, so two different pairs never join to the same text.
    const unsigned port = s.port != 0 ? s.port : moxa_rmf2v::kDomainDefaultPeerPort;
    if (!endpoints.insert(s.address + " " + std::to_string(port)).second) {
      return usage(err, "two nodes listen on " + s.address + " port " + std::to_string(port) +
                            ": give each node of one host its own port");
    }
  }
  if (names.count(local) == 0) return usage(err, "--local names " + local + ", which is no node");
  for (const auto& [name, dir] : roots) {
    if (names.count(name) == 0) return usage(err, "--root-of names " + name + ", which is no node");
  }
  // Only the local node has a default root, the one this command runs under; an explicit --root-of
  // for it wins. Any other node without a root is refused in the loop below.
  if (roots.count(local) == 0) roots[local] = qn::root();
  std::set<std::string> distinct;
  for (const NodeSpec& s : specs) {
    auto it = roots.find(s.name);
    if (it == roots.end()) {
      return usage(
          err, "node " + s.name + " needs --root-of " + s.name + "=DIR (a folder to copy to its machine)");
    }
    // Compared through rootName because the current root may come as "" while --root-of gives "/".
    // Two nodes under one root would overwrite each other's key, certificate and definition.
    if (!distinct.insert(rootName(it->second)).second) {
      return usage(err, "two nodes share the root " + rootName(it->second));
    }
  }

  // Nothing is written while any root already belongs to a domain.
  for (const NodeSpec& s : specs) {
    ScopedRoot scoped(roots[s.name]);
    const DomainReadResult r = moxa_rmf2v::readDomainDefinition();
    // Anything but NotFound stops the command: a definition that is there but cannot be read or
    // parsed is not overwritten either.
    if (r.status != DomainReadStatus::NotFound) {
      return failWith(err, DomainExit::Exists,
                      "node " + s.name + ": " + qn::rootPath(moxa_rmf2v::kDomainDefinitionPath) +
                          " exists already" +
                          (r.status == DomainReadStatus::Ok ? " (domain " + r.domain.clusterName + ")" : "") +
                          "; remove it to make a new domain");
    }
  }

  DomainDefinition domain;
  domain.clusterName = clusterName;
  domain.clientGroup = clientGroup;
  domain.adminGroup = adminGroup;
  std::set<std::uint64_t> ids;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    DomainNode node;
    // Numbers start at 1 and follow the order of the arguments. The id is drawn apart from the
    // number, and again if it repeats one already given out in this run.
    node.number = static_cast<std::uint32_t>(i + 1);
    do {
      if (!randomId(&node.id)) {
        return failWith(err, DomainExit::CannotWrite,
                        std::string("cannot draw a node id: ") + std::strerror(errno));
      }
    } while (!ids.insert(node.id).second);
    node.name = specs[i].name;
    node.address = specs[i].address;
    // Port 0 means that none was given, and the node then keeps the value its type starts with.
    // The cast loses nothing, since parsePort lets no value above 65535 through.
    if (specs[i].port != 0) node.peerPort = static_cast<std::uint16_t>(specs[i].port);
    if (node.name == local) domain.localNodeNumber = node.number;
    domain.nodes.push_back(std::move(node));
  }
  const std::string invalid = moxa_rmf2v::validateDomainDefinition(domain);
  if (!invalid.empty()) return usage(err, invalid);

  // The groups are the machine's: made for the node whose root is this
  // machine's own, left alone for a node kept under another root (a node
  // simulated here, or a tree to copy elsewhere) unless asked for.
  const std::vector<std::string> groups{clientGroup.empty() ? kDefaultClientGroup : clientGroup,
                                        adminGroup.empty() ? kDefaultAdminGroup : adminGroup};
  std::string error;
  if (makeGroups.value_or(rootName(roots[local]) == "/")) {
    if (!makeDomainGroups(groups, out, err, &error)) return failWith(err, DomainExit::NoGroups, error);
  } else {
    // In this branch a makeGroups that has a value can only be false, so the reason to print is
    // --no-groups; an empty one means that the root decided.
    std::fprintf(out,
                 "Groups %s and %s not made (%s): make them on each machine of the domain with "
                 "\"groupadd --system NAME\".\n",
                 groups[0].c_str(), groups[1].c_str(),
                 makeGroups ? "--no-groups" : ("the local node's root is " + rootName(roots[local])).c_str());
  }
  std::fputs(adminGroupNotice(groups[1]).c_str(), out);
  // One authority signs the certificates of all nodes, and each node gets its certificate to check
  // the others against. Its private key goes only under the local node's root.
  tarn::PemCredentials authority;
  if (!tarn::makeDomainAuthority(clusterName, kAuthorityDays, &authority, &error)) {
    return failWith(err, DomainExit::CannotWrite, error);
  }
  for (const DomainNode& node : domain.nodes) {
    tarn::PemCredentials credentials;
    if (!tarn::issueNodeCertificate(authority, clusterName, node.name, kNodeCertificateDays, &credentials,
                                    &error)) {
      return failWith(err, DomainExit::CannotWrite, error);
    }
    // Until the end of this pass rootPath resolves under this node's root, so the same path
    // constants serve each node in turn.
    ScopedRoot scoped(roots[node.name]);
    // The copies differ only in which node they call local; names, ids and ports are the same
    // under every root.
    DomainDefinition own = domain;
    own.localNodeNumber = node.number;
    // The definition comes last: a node that has one has its certificates.
    const bool ok =
        tarn::writeCredentialFile(qn::rootPath(tarn::kDomainCaCertPath), authority.certificatePem, 0644,
                                  &error) &&
        (node.name != local || tarn::writeCredentialFile(qn::rootPath(tarn::kDomainCaKeyPath),
                                                         authority.privateKeyPem, 0600, &error)) &&
        tarn::writeCredentialFile(qn::rootPath(tarn::kNodeCertPath), credentials.certificatePem, 0644,
                                  &error) &&
        tarn::writeCredentialFile(qn::rootPath(tarn::kNodeKeyPath), credentials.privateKeyPem, 0600,
                                  &error) &&
        moxa_rmf2v::writeDomainDefinition(own, &error);
    // The chain above stops at its first failure, so a credential that could not be written keeps
    // the definition from being written for this node.
    if (!ok) return failWith(err, DomainExit::CannotWrite, "node " + node.name + ": " + error);
  }

  std::fprintf(out, "Domain %s created with %zu node%s.\n", clusterName.c_str(), domain.nodes.size(),
               domain.nodes.size() == 1 ? "" : "s");
  std::fprintf(out, "%-6s %-16s %-18s %-24s %-9s %s\n", "Number", "Name", "Node ID", "Address", "Peer port",
               "Root");
  for (const DomainNode& node : domain.nodes) {
    std::fprintf(out, "%-6u %-16s %-18s %-24s %-9u %s%s\n", node.number, node.name.c_str(),
                 hexId(node.id).c_str(), node.address.c_str(), static_cast<unsigned>(node.peerPort),
                 rootName(roots[node.name]).c_str(),
                 node.name == local ? " (holds the authority's key)" : "");
  }
  return code(DomainExit::Ok);
}

// ----------------------------------------------------- the node's moxad

std::optional<pid_t> readPidFile() {
  std::ifstream in(qn::rootPath(kMoxadPidPath));
  long pid = 0;
  // 1 and below must not get through, because stop hands the number to kill: 0 would signal the
  // caller's own process group and a negative number a whole group or more, while 1 is init. A
  // missing file or one that holds no number gives nothing as well.
  if (!(in >> pid) || pid <= 1 || pid > INT_MAX) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// The root a process was started under: QN_ROOT of its environment as it
// was at exec ("" for "/"), or nothing when that cannot be read.
std::optional<std::string> rootOfProcess(pid_t pid) {
  std::ifstream environ("/proc/" + std::to_string(pid) + "/environ");
  if (!environ) return std::nullopt;
  std::string entry;
  std::string root;
  bool read = false;
  while (std::getline(environ, entry, '\0')) {
    // Tells an environment that yielded no entries, where the root is unknown, from one that
    // merely lacks QN_ROOT, where the root is "/".
    read = true;
    // A match at position 0 is a prefix test, so a variable whose name only ends in QN_ROOT is not
    // taken. 8 is the length of "QN_ROOT=".
    if (entry.rfind("QN_ROOT=", 0) == 0) root = entry.substr(8);
  }
  if (!read) return std::nullopt;
  ScopedRoot scoped(root);  // spelt as qn::root() spells it
  return qn::root();
}

// Whether `pid` is a live moxad of this node's root (not a zombie, not
// another program that reused the number, not the moxad of another root of
// this host that took over a stale pid file's number).
enum class ProcessCheck { IsMoxad, NotMoxad, NoPermission };

// The order of the tests matters. The name is checked before the environment, so NoPermission is
// said only of a live process called moxad; another user's unrelated program that got a stale
// number is plainly NotMoxad. A process whose root cannot be read for some other reason, such as
// having just ended, counts as NotMoxad too.
ProcessCheck checkMoxad(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream stat(proc + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return ProcessCheck::NotMoxad;
  // The line reads like "123 (moxad) S 1 ...", with the state letter two characters after the
  // closing parenthesis. The last ')' is searched for because the program's name may itself
  // contain one, or spaces.
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z') {
    return ProcessCheck::NotMoxad;
  }
  std::ifstream cmd(proc + "/cmdline");
  std::string argv0;
  std::getline(cmd, argv0, '\0');
  // Without a '/' rfind gives npos, and npos + 1 wraps to 0, so the whole string is taken. start
  // passes kMoxadName as argv[0] whatever the program's file is called, which is what this test
  // relies on.
  const std::string base = argv0.substr(argv0.rfind('/') + 1);
  if (base != kMoxadName) return ProcessCheck::NotMoxad;
  // Another user's environment is closed to this one: whose root the
  // process serves cannot be told then, which is not "not running".
  if (::access((proc + "/environ").c_str(), R_OK) != 0 && (errno == EACCES || errno == EPERM)) {
    return ProcessCheck::NoPermission;
  }
  const std::optional<std::string> root = rootOfProcess(pid);
  return root && *root == qn::root() ? ProcessCheck::IsMoxad : ProcessCheck::NotMoxad;
}

// Folds NoPermission into "no". A caller that acts on the "no", as stop does by removing the pid
// file, has to ask checkMoxad first.
bool isMoxad(pid_t pid) { return checkMoxad(pid) == ProcessCheck::IsMoxad; }

std::string notPermitted(const std::string& what) {
  return what + ": permission denied (" + (::geteuid() == 0 ? "" : "not root; ") + "run it as root)";
}

// Whether moxad's control socket takes a connection; `*error` (when given)
// the errno of a refusal.
bool controlSocketAnswers(int* error = nullptr) {
  const std::string path = qn::rootPath(moxad::ctl::kControlSocketPath);
  sockaddr_un addr{};
  if (error != nullptr) *error = 0;
  // Equality is refused too, as the terminating null that memcpy copies along needs a byte.
  // `*error` stays 0 here, so callers read it as no answer and not as a lack of permission.
  if (path.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // The connection is closed again without sending anything: a yes means that something listens
  // there, while a socket file left behind by an ended process gives a no.
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  // Read before close, which may change errno.
  if (!ok && error != nullptr) *error = errno;
  ::close(fd);
  return ok;
}

bool isPermissionError(int error) { return error == EACCES || error == EPERM; }

bool isExecutable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// A path given by the user is returned unchecked, as start tests it anyway. Then come the
// installed program under the current root and one beside this executable. If neither can be run,
// the installed path is returned so that the error message names it.
std::string findMoxad(const std::string& given) {
  if (!given.empty()) return given;
  const std::string installed = qn::rootPath(kMoxadInstalledPath);
  if (isExecutable(installed)) return installed;
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    // readlink does not terminate its result; the byte for this null was held back by passing the
    // size less one.
    self[n] = '\0';
    std::string dir(self);
    dir = dir.substr(0, dir.rfind('/'));
    if (isExecutable(dir + "/" + kMoxadName)) return dir + "/" + kMoxadName;
  }
  return installed;
}

// Makes each folder on the way, the file itself excepted: "/srv/n1/log/out" makes "/srv",
// "/srv/n1" and "/srv/n1/log" in turn. One that exists already is no error, so the call can be
// repeated.
bool makeFolderOf(const std::string& path, std::string* error) {
  std::size_t pos = 0;
  const std::string folder = path.substr(0, path.rfind('/'));
  while (pos < folder.size()) {
    std::size_t next = folder.find('/', pos + 1);
    if (next == std::string::npos) next = folder.size();
    const std::string part = folder.substr(0, next);
    if (!part.empty() && ::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
      *error = "cannot create folder " + part + ": " + std::strerror(errno);
      return false;
    }
    pos = next;
  }
  return true;
}

// Reads the definition of this node, or reports why there is none.
std::optional<DomainDefinition> loadDomain(std::FILE* err, int* exitCode) {
  // When nothing is returned, the message is already printed and `*exitCode` is set, so callers
  // just return it. On success `*exitCode` is left alone.
  const DomainReadResult r = moxa_rmf2v::readDomainDefinition();
  if (r.status == DomainReadStatus::Ok) return r.domain;
  if (r.status == DomainReadStatus::NotFound) {
    *exitCode = failWith(err, DomainExit::NoDomain,
                         "this node belongs to no peer domain (no " +
                             qn::rootPath(moxa_rmf2v::kDomainDefinitionPath) +
                             "; make one with \"moxa domain create\")");
  } else {
    *exitCode = failWith(err, DomainExit::BadDefinition, r.error);
  }
  return std::nullopt;
}

// Refuses if a moxad already serves this root, then forks, records the child's pid and waits until
// the control socket takes a connection, the child ends or the time is up. Success therefore means
// that moxad answers, not just that it was launched.
int start(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  std::string given;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--moxad" && i + 1 < args.size()) {
      given = args[++i];
    } else {
      return usage(err, "unexpected argument \"" + args[i] + "\"");
    }
  }
  int exitCode = 0;
  std::optional<DomainDefinition> domain = loadDomain(err, &exitCode);
  if (!domain) return exitCode;
  const std::string nodeName = domain->localNode()->name;
  if (std::optional<pid_t> pid = readPidFile(); pid && isMoxad(*pid)) {
    return failWith(
        err, DomainExit::AlreadyRunning,
        "the moxad of node " + nodeName + " is running already (pid " + std::to_string(*pid) + ")");
  }
  // Catches a moxad that the pid file does not show, such as one started by other means than this
  // command.
  if (controlSocketAnswers()) {
    return failWith(err, DomainExit::AlreadyRunning,
                    "a moxad already serves node " + nodeName + " (" +
                        qn::rootPath(moxad::ctl::kControlSocketPath) + ")");
  }
  const std::string program = findMoxad(given);
  if (!isExecutable(program)) {
    return failWith(err, DomainExit::StartFailed, "cannot run " + program + ": " + std::strerror(errno));
  }
  std::string error;
  const std::string outputPath = qn::rootPath(kMoxadOutputPath);
  const std::string pidPath = qn::rootPath(kMoxadPidPath);
  if (!makeFolderOf(outputPath, &error) || !makeFolderOf(pidPath, &error)) {
    return failWith(err, DomainExit::CannotWrite, error);
  }
  int output = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (output < 0) {
    return failWith(err, DomainExit::CannotWrite, "cannot open " + outputPath + ": " + std::strerror(errno));
  }
  int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Even "/" is passed on spelt out. checkMoxad later reads this value back from the process's
  // environment to tell which root the moxad serves.
  const std::string root = rootName(qn::root());
  std::fflush(out);
  std::fflush(err);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(output);
    return failWith(err, DomainExit::StartFailed, std::string("fork: ") + std::strerror(errno));
  }
  // The child leaves the caller's session, so signals from its terminal no longer reach it. The
  // copies made by dup2 do not inherit close-on-exec, so descriptors 0 to 2 stay open in moxad
  // while the originals close at the exec.
  if (pid == 0) {
    ::setsid();
    if (devNull >= 0) ::dup2(devNull, 0);
    ::dup2(output, 1);
    ::dup2(output, 2);
    ::setenv("QN_ROOT", root.c_str(), 1);
    ::execl(program.c_str(), kMoxadName, static_cast<char*>(nullptr));
    // Reached only when execl fails. Standard error is the output file by now, so the reason lands
    // there, and the parent sees exit code 127.
    const std::string why = "moxa domain start: cannot run " + program + ": " + std::strerror(errno) + "\n";
    [[maybe_unused]] ssize_t n = ::write(2, why.data(), why.size());
    ::_exit(127);
  }
  ::close(output);
  if (devNull >= 0) ::close(devNull);
  // Written by the parent, for stop and status to find. A failure is only reported, since the
  // child is running by now.
  if (!tarn::writeCredentialFile(pidPath, std::to_string(pid) + "\n", 0644, &error)) {
    std::fprintf(err, "moxa domain: %s\n", error.c_str());
  }
  const qn::MonoTime deadline = qn::clock().now() + kStartTimeout;
  for (;;) {
    int status = 0;
    // WNOHANG returns 0 while the child lives. Looking for its end before trying the socket lets a
    // program that dies early be reported with its exit code or signal, without waiting for the
    // deadline.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      ::unlink(pidPath.c_str());
      const std::string how = WIFEXITED(status) ? "exit code " + std::to_string(WEXITSTATUS(status))
                                                : "signal " + std::to_string(WTERMSIG(status));
      return failWith(err, DomainExit::StartFailed,
                      "the moxad of node " + nodeName + " ended at once (" + how + "); see " + outputPath);
    }
    if (controlSocketAnswers()) break;
    // On this path the child keeps running and its pid file stays, so "moxa domain stop" can still
    // end it.
    if (qn::clock().now() >= deadline) {
      return failWith(err, DomainExit::StartFailed,
                      "the moxad of node " + nodeName + " (pid " + std::to_string(pid) +
                          ") does not answer; see " + outputPath);
    }
    qn::clock().sleepFor(kPollInterval);
  }
  std::fprintf(out, "moxad of node %s started (pid %d).\n", nodeName.c_str(), static_cast<int>(pid));
  return code(DomainExit::Ok);
}

// Signals only a process that checkMoxad has tied to this root, then waits for it to go. It sends
// nothing stronger than SIGTERM; after a timeout the pid file is still there, so the command can
// be repeated.
int stop(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  if (args.size() > 1) return usage(err, "unexpected argument \"" + args[1] + "\"");
  int exitCode = 0;
  std::optional<DomainDefinition> domain = loadDomain(err, &exitCode);
  if (!domain) return exitCode;
  const std::string nodeName = domain->localNode()->name;
  const std::string pidPath = qn::rootPath(kMoxadPidPath);
  std::optional<pid_t> pid = readPidFile();
  // Must come before the isMoxad test below, which would take "cannot tell" for "not running" and
  // remove the pid file of a moxad that may well be alive.
  if (pid && checkMoxad(*pid) == ProcessCheck::NoPermission) {
    return failWith(err, DomainExit::NotPermitted,
                    notPermitted("cannot tell whether process " + std::to_string(*pid) +
                                 " is the moxad of node " + nodeName));
  }
  if (!pid) {
    // Without a pid file only the socket can speak. If this user may not connect to it, "not
    // running" would be a guess, so the lack of permission is reported instead.
    int why = 0;
    if (!controlSocketAnswers(&why) && isPermissionError(why)) {
      return failWith(err, DomainExit::NotPermitted,
                      notPermitted("cannot reach the moxad of node " + nodeName + " (" +
                                   qn::rootPath(moxad::ctl::kControlSocketPath) + ")"));
    }
  }
  if (!pid || !isMoxad(*pid)) {
    // The number belongs to no moxad of this root, so the file is a leftover.
    if (pid) ::unlink(pidPath.c_str());
    return failWith(
        err, DomainExit::NotRunning,
        "the moxad of node " + nodeName + " is not running" +
            (controlSocketAnswers() ? " from \"moxa domain start\" (another moxad serves it)" : ""));
  }
  if (::kill(*pid, SIGTERM) != 0) {
    if (isPermissionError(errno)) {
      return failWith(err, DomainExit::NotPermitted,
                      notPermitted("cannot stop the moxad of node " + nodeName));
    }
    return failWith(err, DomainExit::NotRunning,
                    "cannot stop the moxad of node " + nodeName + ": " + std::strerror(errno));
  }
  const qn::MonoTime deadline = qn::clock().now() + kStopTimeout;
  // Asks isMoxad and not merely whether the number exists, so a zombie or another program that has
  // since got the number counts as ended.
  while (isMoxad(*pid)) {
    ::waitpid(*pid, nullptr, WNOHANG);  // when it is this process's child
    if (qn::clock().now() >= deadline) {
      return failWith(
          err, DomainExit::StopTimeout,
          "the moxad of node " + nodeName + " (pid " + std::to_string(*pid) + ") did not end in time");
    }
    qn::clock().sleepFor(kPollInterval);
  }
  ::unlink(pidPath.c_str());
  std::fprintf(out, "moxad of node %s stopped.\n", nodeName.c_str());
  return code(DomainExit::Ok);
}

// One per node, at the same index as in the definition's list. With notPermitted set, `answers`
// being false says nothing about the node.
struct NodeStatus {
  bool answers = false;
  bool notPermitted = false;  // the check itself was refused to this user
  std::string reason;         // why it does not answer
  // Set for the local node only; a peer's pid is not looked up.
  std::optional<pid_t> pid;
};

// A status that could not look is not a status that saw nothing.
DomainExit statusExit(const std::vector<NodeStatus>& states) {
  // A node that does not answer leaves the exit code at Ok, so a script has to read the output to
  // learn of it.
  for (const NodeStatus& s : states) {
    if (s.notPermitted) return DomainExit::NotPermitted;
  }
  return DomainExit::Ok;
}

// Takes its rows from the definition, so a node that is down is listed too. The answers come
// first, then the membership as the local moxad sees it, and last one JSON object or the table;
// both forms end with the same exit code.
int status(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  bool json = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--json") {
      json = true;
    } else {
      return usage(err, "unexpected argument \"" + args[i] + "\"");
    }
  }
  int exitCode = 0;
  std::optional<DomainDefinition> domain = loadDomain(err, &exitCode);
  if (!domain) return exitCode;
  tarn::PeerLinkConfig self;
  self.localNodeNumber = domain->localNodeNumber;
  self.localNodeName = domain->localNode()->name;
  self.caFile = qn::rootPath(tarn::kDomainCaCertPath);
  self.certFile = qn::rootPath(tarn::kNodeCertPath);
  self.keyFile = qn::rootPath(tarn::kNodeKeyPath);
  // The peers are probed at once, each on a thread of its own: a node
  // that does not answer (cut off in a partition) costs its probe's bound
  // once, not once per node, and the nodes that answered are shown beside
  // those that did not.
  std::vector<NodeStatus> states(domain->nodes.size());
  std::vector<std::thread> probes;
  for (std::size_t i = 0; i < domain->nodes.size(); ++i) {
    const DomainNode& node = domain->nodes[i];
    NodeStatus& s = states[i];
    if (node.number == domain->localNodeNumber) {
      int why = 0;
      s.answers = controlSocketAnswers(&why);
      if (!s.answers && isPermissionError(why)) {
        s.notPermitted = true;
        s.reason = notPermitted("its control socket " + qn::rootPath(moxad::ctl::kControlSocketPath));
      } else if (!s.answers) {
        s.reason = "its control socket does not answer";
      }
      // Looked up apart from the socket, so a moxad that runs without answering still shows its
      // pid.
      if (std::optional<pid_t> pid = readPidFile(); pid && isMoxad(*pid)) s.pid = pid;
    } else if (::access(self.keyFile.c_str(), R_OK) != 0 && isPermissionError(errno)) {
      // The probe presents this node's certificate, whose key only root reads.
      s.notPermitted = true;
      s.reason = notPermitted("this node's key " + self.keyFile);
    } else {
      // `node` and `s` refer to elements of vectors that neither grow nor end before the join, so
      // capturing them by reference holds beyond this pass of the loop. Each thread writes only
      // its own element, which is why there is no lock.
      probes.emplace_back([&self, &node, &s] {
        s.answers = tarn::probePeer(self, {node.number, node.name, node.address, node.peerPort},
                                    kProbeTimeoutMs, &s.reason);
      });
    }
  }
  // Nothing may read the states of the peers before this point.
  for (std::thread& t : probes) t.join();
  // Whether a moxad answers is not whether its node is a member: the
  // membership and the quorum are moxad's own view, through Tarn.
  struct {
    bool known = false;
    std::string why;
    std::optional<std::uint32_t> quorumState;
    std::map<std::string, std::uint32_t> nodeOpState;
  } membership;
  {
    const bool localAnswers = [&] {
      for (std::size_t i = 0; i < domain->nodes.size(); ++i) {
        if (domain->nodes[i].number == domain->localNodeNumber) return states[i].answers;
      }
      return false;
    }();
    if (localAnswers) {
      DomainMembership m = readDomainMembership();
      membership.known = m.known;
      membership.why = m.why;
      membership.quorumState = m.quorumState;
      membership.nodeOpState = std::move(m.nodeOpState);
    } else {
      membership.why = "this node's moxad does not answer";
    }
  }
  auto opStateOf = [&](const DomainNode& n) -> std::optional<std::uint32_t> {
    // Matched by node name, not by number. No entry, as when the membership is unknown, becomes
    // null in JSON and "-" in the table, which keeps it apart from a node known to be offline.
    auto it = membership.nodeOpState.find(n.name);
    if (it == membership.nodeOpState.end()) return std::nullopt;
    return it->second;
  };
  if (json) {
    Json nodes = Json::array();
    for (std::size_t i = 0; i < domain->nodes.size(); ++i) {
      const DomainNode& n = domain->nodes[i];
      const NodeStatus& s = states[i];
      Json node;
      node["number"] = n.number;
      node["name"] = jsonText(n.name);
      node["nodeId"] = jsonText(hexId(n.id));
      node["address"] = jsonText(n.address);
      node["peerPort"] = n.peerPort;
      node["local"] = n.number == domain->localNodeNumber;
      node["answers"] = s.answers;
      // "pid" and "reason" appear only when there is something to say, while "opState" and
      // "member" are present for each node and null when unknown.
      if (s.pid) node["pid"] = *s.pid;
      if (!s.answers) node["reason"] = jsonText(s.reason);
      const std::optional<std::uint32_t> op = opStateOf(n);
      node["opState"] = op ? Json(*op) : Json(nullptr);
      node["member"] = op ? Json(*op == kOnline) : Json(nullptr);
      nodes.push_back(std::move(node));
    }
    Json j;
    j["cluster"] = jsonText(domain->clusterName);
    j["localNode"] = domain->localNodeNumber;
    j["nodes"] = std::move(nodes);
    j["quorumState"] = membership.quorumState ? Json(*membership.quorumState) : Json(nullptr);
    j["quorate"] = membership.quorumState ? Json(*membership.quorumState == kHasQuorum) : Json(nullptr);
    if (!membership.known) j["membershipUnknown"] = jsonText(membership.why);
    std::fputs(jsonLine(j).c_str(), out);
    return code(statusExit(states));
  }
  std::fprintf(out, "Domain:      %s\n", domain->clusterName.c_str());
  std::fprintf(out, "Local node:  %s (%u)\n", domain->localNode()->name.c_str(), domain->localNodeNumber);
  if (membership.known) {
    std::fprintf(out, "Quorum:      %s\n",
                 membership.quorumState ? quorumStateText(*membership.quorumState).c_str() : "-");
  } else {
    std::fprintf(out, "Quorum:      unknown (%s)\n", terminalText(membership.why).c_str());
  }
  std::fprintf(out, "%-6s %-16s %-18s %-24s %-9s %-18s %s\n", "Number", "Name", "Node ID", "Address",
               "Peer port", "Member (OpState)", "moxad");
  for (std::size_t i = 0; i < domain->nodes.size(); ++i) {
    const DomainNode& n = domain->nodes[i];
    const NodeStatus& s = states[i];
    std::string state = s.answers ? "answers" : s.notPermitted ? "not permitted" : "no answer";
    if (n.number == domain->localNodeNumber) {
      state += s.pid ? " (this node, pid " + std::to_string(*s.pid) + ")" : " (this node)";
    }
    const std::optional<std::uint32_t> op = opStateOf(n);
    std::fprintf(out, "%-6u %-16s %-18s %-24s %-9u %-18s %s\n", n.number, n.name.c_str(), hexId(n.id).c_str(),
                 n.address.c_str(), static_cast<unsigned>(n.peerPort), op ? opStateText(*op).c_str() : "-",
                 state.c_str());
  }
  // The table says only "not permitted", so the reason goes to the error stream, and only the
  // first one. The JSON form carries the reason with each node.
  for (const NodeStatus& s : states) {
    if (s.notPermitted) {
      std::fprintf(err, "moxa domain status: %s\n", s.reason.c_str());
      break;
    }
  }
  return code(statusExit(states));
}

}  // namespace

// Builds the result in a local, so `*out` changes only on success; `*error` is set on each
// failure. "n1=hosta:5000" gives name "n1", address "hosta" and port 5000. Without a port
// spec.port keeps its starting value.
bool parseNodeSpec(const std::string& text, NodeSpec* out, std::string* error) {
  const std::size_t eq = text.find('=');
  if (eq == std::string::npos) {
    *error = "\"" + text + "\" is not NODE=ADDRESS[:PORT]";
    return false;
  }
  NodeSpec spec;
  spec.name = text.substr(0, eq);
  if (!isValidNodeName(spec.name)) {
    *error = "\"" + spec.name + "\" cannot be a node name (1 to 255 letters, digits, '.', '_', '-')";
    return false;
  }
  std::string rest = text.substr(eq + 1);
  std::string port;
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string::npos) {
      *error = "node " + spec.name + ": \"" + rest + "\" has no closing ']'";
      return false;
    }
    spec.address = rest.substr(1, close - 1);
    const std::string after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') {
        *error = "node " + spec.name + ": \"" + rest + "\" is not [ADDRESS]:PORT";
        return false;
      }
      port = after.substr(1);
      // An empty `port` means further down that none was given. The "-" stands in for a colon with
      // nothing after it, so that parsePort refuses it and "n1=hosta:" is an error instead of a
      // node on the default port.
      if (port.empty()) port = "-";
    }
  } else {
    const std::size_t colon = rest.find(':');
    // Exactly one colon separates a port. Two or more mean a bare IPv6 address, which is kept
    // whole; to give it a port, it has to be written in brackets.
    if (colon != std::string::npos && rest.find(':', colon + 1) == std::string::npos) {
      spec.address = rest.substr(0, colon);
      port = rest.substr(colon + 1);
      if (port.empty()) port = "-";
    } else {
      spec.address = rest;  // a name, an IPv4 address, or IPv6 without a port
    }
  }
  // This also catches an address left empty, as in "n1=" or "n1=:5000".
  if (!isValidAddress(spec.address)) {
    *error = "node " + spec.name + ": \"" + spec.address + "\" is not a host name or address";
    return false;
  }
  if (!port.empty() && !parsePort(port, &spec.port)) {
    *error = "node " + spec.name + ": \"" + port + "\" is not a port from 1 to 65535";
    return false;
  }
  *out = std::move(spec);
  return true;
}

// Passes the arguments on whole, so each subcommand finds its own from index 1. Help that was
// asked for goes to `out` and succeeds; a missing or unknown command prints the same text to `err`
// and returns the usage code.
int runDomain(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  if (args.empty()) return usage(err, "");
  const std::string& sub = args[0];
  if (sub == "--help" || sub == "-h") {
    std::fputs(kDomainUsage, out);
    return code(DomainExit::Ok);
  }
  if (sub == "create") return create(args, out, err);
  if (sub == "start") return start(args, out, err);
  if (sub == "stop") return stop(args, out, err);
  if (sub == "status") return status(args, out, err);
  return usage(err, "unknown domain command \"" + sub + "\"");
}

}  // namespace moxa_cli

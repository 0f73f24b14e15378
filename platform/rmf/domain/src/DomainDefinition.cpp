/*
 * Reads, checks and writes the text file that describes a node's peer domain. Reading goes from
 * the file descriptor to a text, then through the parser line by line, and last through
 * validateDomainDefinition for the rules that span several entries. Writing runs the same
 * validation before it formats anything, so both directions hold to one set of rules. The new text
 * goes to a temporary file that is then renamed over the old one. Nothing is cached between calls:
 * each read, write or removal under the root resolves the path and goes to the file system again.
 */
#include "moxa_rmf2v/DomainDefinition.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <set>

#include "qn/root_path.h"

namespace moxa_rmf2v {

namespace {

constexpr char kVersionKeyword[] = "version";
constexpr char kClusterKeyword[] = "cluster";
constexpr char kLocalKeyword[] = "local";
constexpr char kNodeKeyword[] = "node";
constexpr char kClientGroupKeyword[] = "client_group";
constexpr char kAdminGroupKeyword[] = "admin_group";
constexpr char kProtectionKeyword[] = "protection";
// The index is the enum value: entry 4, "HALT_WITH_SYNC_MODE", is HaltWithSync = 4. The order must
// follow CritRsrcProtMethod, and since these names are written into the file, changing one makes
// existing files that use it unreadable.
constexpr const char* kProtMethodNames[] = {"OVERRIDE_BY_CLASS_MODE",    "HARD_RESET_MODE",     "HALT_MODE",
                                            "HARD_RESET_WITH_SYNC_MODE", "HALT_WITH_SYNC_MODE", "NOOP_MODE",
                                            "RESTART_MOXA_MODE",         "DISABLE_MODE"};
constexpr std::uint32_t kProtMethodCount = sizeof kProtMethodNames / sizeof kProtMethodNames[0];
constexpr std::size_t kMaxGroupName = 32;
constexpr std::uint32_t kFormatVersion = 1;

// The bounds leave out space (0x20) and DEL (0x7f). Bytes from 0x80 up fail whether char is signed
// (they are negative) or unsigned (they are above 0x7f).
bool isVisible(char c) { return c > 0x20 && c < 0x7f; }

// The fields are views into `line`, so they hold only as long as the text behind it. A run of
// blanks counts as one separator: "local \t 3" gives "local" and "3".
std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    // With trailing blanks the last round ends with i == start, and no empty field may come of it,
    // because callers look at f[0].front().
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

bool parseDecimal(std::string_view text, std::uint32_t max, std::uint32_t* out) {
  // Ten digits are enough for any 32-bit value, and even 9999999999 fits in the 64-bit sum, so it
  // cannot overflow before the comparison with max. Leading zeros are accepted: "007" gives 7.
  if (text.empty() || text.size() > 10) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > max) return false;
  *out = static_cast<std::uint32_t>(value);
  return true;
}

bool parseNodeId(std::string_view text, std::uint64_t* out) {
  // The sizes allow the prefix and 1 to 16 hexadecimal digits, which is the most 64 bits can hold.
  // The prefix is checked here and skipped below because from_chars does not accept one.
  if (text.size() < 3 || text.size() > 18 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) {
    return false;
  }
  std::uint64_t value = 0;
  const char* first = text.data() + 2;
  const char* last = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(first, last, value, 16);
  // from_chars stops at the first character that is no digit and still reports success, so "0x12g"
  // is refused only because ptr is not at the end.
  if (ec != std::errc() || ptr != last) return false;
  *out = value;
  return true;
}

bool isValidToken(std::string_view text, std::size_t max) {
  if (text.empty() || text.size() > max) return false;
  for (char c : text) {
    if (!isVisible(c)) return false;
  }
  return true;
}

std::string lineError(std::size_t line, const std::string& why) {
  return "line " + std::to_string(line) + ": " + why;
}

std::string errnoText(int err) { return std::strerror(err); }

// write may take only part of the data, so the loop goes on from `done` until everything is out. A
// call interrupted by a signal is repeated; after any other error errno is left for the caller's
// message.
bool writeAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Creates one level after the other, since mkdir does not create parents: "/a/b" gives mkdir "/a",
// then "/a/b". Searching from pos + 1 steps over the slash that ended the previous level.
bool makeFolders(const std::string& folder, std::string* error) {
  std::string path;
  std::size_t pos = 0;
  while (pos < folder.size()) {
    std::size_t next = folder.find('/', pos + 1);
    if (next == std::string::npos) next = folder.size();
    path = folder.substr(0, next);
    // EEXIST is the normal case for the upper levels, and also covers another process creating the
    // same folder at the same time.
    if (!path.empty() && ::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
      *error = "cannot create folder " + path + ": " + errnoText(errno);
      return false;
    }
    pos = next;
  }
  return true;
}

// "/a/file" gives "/a", "/file" gives "/" and "file" gives ".", so the result can always be opened
// as a folder name and is never empty.
std::string folderOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

// The pointer leads into `nodes`: it is void once the vector changes or the definition is
// destroyed.
const DomainNode* DomainDefinition::findNode(std::uint32_t number) const {
  for (const DomainNode& node : nodes) {
    if (node.number == number) return &node;
  }
  return nullptr;
}

bool isValidClusterName(std::string_view name) {
  if (name.empty() || name.size() > kDomainMaxClusterName) return false;
  if (name.front() == '.' || name.front() == '-') return false;
  // This name is what readClusterName returns for a node without a domain, so a real domain of
  // that name could not be told from none.
  if (name == kNoDomainClusterName) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Returns the first broken rule it meets. The parser relies on it for what a single line cannot
// show: at least one node, no duplicates, and a local node that exists.
std::string validateDomainDefinition(const DomainDefinition& domain) {
  if (!isValidClusterName(domain.clusterName)) {
    return "cluster name \"" + domain.clusterName + "\" is not valid";
  }
  if (domain.nodes.empty()) return "the domain has no node";
  std::set<std::uint32_t> numbers;
  std::set<std::uint64_t> ids;
  std::set<std::string> names;
  for (const DomainNode& node : domain.nodes) {
    if (node.number == 0 || node.number > kDomainMaxNodeNumber) {
      return "node number " + std::to_string(node.number) + " is out of range";
    }
    if (node.id == 0) return "node " + std::to_string(node.number) + " has node id 0";
    if (!isValidToken(node.name, kDomainMaxNodeName)) {
      return "node " + std::to_string(node.number) + " has no valid name";
    }
    if (!isValidToken(node.address, kDomainMaxAddress)) {
      return "node " + std::to_string(node.number) + " has no valid address";
    }
    // insert(...).second is false when the value was already in the set, which is how a duplicate
    // shows.
    if (!numbers.insert(node.number).second) {
      return "node number " + std::to_string(node.number) + " appears twice";
    }
    if (!ids.insert(node.id).second) return "a node id appears twice";
    if (!names.insert(node.name).second) return "node name \"" + node.name + "\" appears twice";
    if (node.peerPort == 0) return "node " + std::to_string(node.number) + " has peer port 0";
  }
  for (const std::string* group : {&domain.clientGroup, &domain.adminGroup}) {
    // An empty group name means "not set" and is valid; only a name that is given must be a token.
    if (!group->empty() && !isValidToken(*group, kMaxGroupName))
      return "the group name \"" + *group + "\" is not valid";
  }
  // The enum has a fixed underlying type, so a cast can put a number above 7 into it. Such a value
  // has no name that could be written to the file and read back.
  if (static_cast<std::uint32_t>(domain.protection) >= kProtMethodCount)
    return "the protection method " + std::to_string(static_cast<std::uint32_t>(domain.protection)) +
           " is not known";
  // localNode() depends on this check for its non-null result. A number left at 0 fails here too,
  // since no node may have number 0.
  if (domain.findNode(domain.localNodeNumber) == nullptr) {
    return "the local node " + std::to_string(domain.localNodeNumber) + " is not a node of the domain";
  }
  return "";
}

const char* critRsrcProtMethodName(std::uint32_t method) {
  return method < kProtMethodCount ? kProtMethodNames[method] : "UNKNOWN CRITICAL RESOURCE PROTECTION METHOD";
}

// Names are compared exactly, including case, before the text is tried as a number, so "HALT_MODE"
// and "2" give the same method. `*out` is untouched when neither fits.
bool parseCritRsrcProtMethod(std::string_view text, CritRsrcProtMethod* out) {
  std::uint32_t n = 0;
  for (std::uint32_t i = 0; i < kProtMethodCount; ++i)
    if (text == kProtMethodNames[i]) {
      *out = static_cast<CritRsrcProtMethod>(i);
      return true;
    }
  if (!parseDecimal(text, kProtMethodCount - 1, &n)) return false;
  *out = static_cast<CritRsrcProtMethod>(n);
  return true;
}

// The version line has to stay the first entry, because the parser refuses anything else before
// it; the comment line above it is skipped.
std::string formatDomainDefinition(const DomainDefinition& domain) {
  std::string text = "# Peer domain definition of this node (written by \"moxa domain create\").\n";
  text += std::string(kVersionKeyword) + " " + std::to_string(kFormatVersion) + "\n";
  text += std::string(kClusterKeyword) + " " + domain.clusterName + "\n";
  text += std::string(kLocalKeyword) + " " + std::to_string(domain.localNodeNumber) + "\n";
  // Only when set, so that files without them read with older readers.
  if (!domain.clientGroup.empty()) text += std::string(kClientGroupKeyword) + " " + domain.clientGroup + "\n";
  if (!domain.adminGroup.empty()) text += std::string(kAdminGroupKeyword) + " " + domain.adminGroup + "\n";
  // The default is left out and the parser fills it in from DomainDefinition, so a new value for
  // kDefaultCritRsrcProtMethod would also change what existing files without this entry mean.
  if (domain.protection != kDefaultCritRsrcProtMethod)
    text += std::string(kProtectionKeyword) + " " +
            critRsrcProtMethodName(static_cast<std::uint32_t>(domain.protection)) + "\n";
  for (const DomainNode& node : domain.nodes) {
    char id[24];
    // The id is padded to 16 digits, so 0x1f becomes 0x000000000000001f: 18 characters, exactly
    // the longest form parseNodeId takes, and with the closing null well within the buffer.
    std::snprintf(id, sizeof id, "0x%016llx", static_cast<unsigned long long>(node.id));
    text += std::string(kNodeKeyword) + " " + std::to_string(node.number) + " " + id + " " + node.name + " " +
            node.address;
    // The usual port is left out, so such a file reads with older readers.
    if (node.peerPort != kDomainDefaultPeerPort) text += " " + std::to_string(node.peerPort);
    text += "\n";
  }
  return text;
}

DomainReadResult parseDomainDefinition(std::string_view text) {
  DomainReadResult result;
  // Starting as Invalid lets each early return below set just the error. The entries are collected
  // in a separate `domain` that is moved into the result at the very end, so a refused text gives
  // no half-filled definition.
  result.status = DomainReadStatus::Invalid;
  if (text.size() > kDomainMaxFileSize) {
    result.error = "the file is larger than " + std::to_string(kDomainMaxFileSize) + " bytes";
    return result;
  }
  if (!text.empty() && text.back() != '\n') {
    // A file cut short by a crash of its writer (which replaces the file
    // whole, so this should not happen) must not pass as a shorter domain.
    result.error = "the last line has no line end";
    return result;
  }
  DomainDefinition domain;
  bool haveVersion = false;
  bool haveCluster = false;
  bool haveLocal = false;
  bool haveProtection = false;
  std::size_t lineNo = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // A non-empty text is known to end with '\n' here, so find always succeeds and pos ends
    // exactly at text.size() after the last line.
    std::size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++lineNo;
    if (line.size() > kDomainMaxLine) {
      result.error = lineError(lineNo, "the line is too long");
      return result;
    }
    // This runs before comments are skipped, so it holds for them as well. A carriage return
    // counts as a control byte, which means files with CRLF line ends are refused.
    for (char c : line) {
      if (!isVisible(c) && c != ' ' && c != '\t') {
        result.error = lineError(lineNo, "the line holds a control or non-ASCII byte");
        return result;
      }
    }
    std::vector<std::string_view> f = splitFields(line);
    // Blank and comment lines still count in lineNo and may stand before the version. A '#' opens
    // a comment only at the start of a line: "local 1 # here" has too many fields and is refused.
    if (f.empty() || f[0].front() == '#') continue;
    // Until the version is known no other entry is interpreted. A second version line matches none
    // of the branches below and ends as an unknown entry.
    if (!haveVersion) {
      std::uint32_t version = 0;
      if (f[0] != kVersionKeyword || f.size() != 2 || !parseDecimal(f[1], 1000000, &version)) {
        result.error = lineError(lineNo, "the first entry must be \"version 1\"");
        return result;
      }
      if (version != kFormatVersion) {
        result.error = lineError(lineNo, "format version " + std::to_string(version) + " is not known");
        return result;
      }
      haveVersion = true;
    } else if (f[0] == kClusterKeyword) {
      if (haveCluster || f.size() != 2 || !isValidClusterName(f[1])) {
        result.error = lineError(
            lineNo, haveCluster ? "a second cluster entry" : "the cluster name is missing or not valid");
        return result;
      }
      domain.clusterName = std::string(f[1]);
      haveCluster = true;
    } else if (f[0] == kLocalKeyword) {
      // parseDecimal checks only the upper limit, so 0 needs its own test. Whether a node with
      // this number exists is checked after the loop, because the node entries may come later.
      if (haveLocal || f.size() != 2 || !parseDecimal(f[1], kDomainMaxNodeNumber, &domain.localNodeNumber) ||
          domain.localNodeNumber == 0) {
        result.error = lineError(
            lineNo, haveLocal ? "a second local entry" : "the local node number is missing or not valid");
        return result;
      }
      haveLocal = true;
    } else if (f[0] == kClientGroupKeyword || f[0] == kAdminGroupKeyword) {
      std::string& group = f[0] == kClientGroupKeyword ? domain.clientGroup : domain.adminGroup;
      // No flag is needed to notice a second entry: a group accepted once is never empty.
      if (!group.empty() || f.size() != 2 || !isValidToken(std::string(f[1]), kMaxGroupName)) {
        result.error = lineError(lineNo, !group.empty() ? "a second " + std::string(f[0]) + " entry"
                                                        : "the group name is missing or not valid");
        return result;
      }
      group = std::string(f[1]);
    } else if (f[0] == kProtectionKeyword) {
      if (haveProtection || f.size() != 2 || !parseCritRsrcProtMethod(f[1], &domain.protection)) {
        result.error = lineError(lineNo, haveProtection ? "a second protection entry"
                                                        : "the protection method is missing or not known");
        return result;
      }
      haveProtection = true;
    } else if (f[0] == kNodeKeyword) {
      DomainNode node;
      if (f.size() != 5 && f.size() != 6) {
        result.error = lineError(lineNo,
                                 "a node entry has a number, a node id, a name, an address and "
                                 "an optional peer port");
        return result;
      }
      if (!parseDecimal(f[1], kDomainMaxNodeNumber, &node.number) || node.number == 0) {
        result.error = lineError(lineNo, "the node number is not valid");
        return result;
      }
      if (!parseNodeId(f[2], &node.id) || node.id == 0) {
        result.error = lineError(lineNo, "the node id is not a non-zero hexadecimal number (0x...)");
        return result;
      }
      // Only the lengths are left to check: splitFields gives no empty field, and the scan of the
      // line has already refused unprintable bytes.
      if (f[3].size() > kDomainMaxNodeName || f[4].size() > kDomainMaxAddress) {
        result.error = lineError(lineNo, "the node name or address is too long");
        return result;
      }
      node.name = std::string(f[3]);
      node.address = std::string(f[4]);
      // With five fields the node keeps the default port from DomainNode.
      if (f.size() == 6) {
        std::uint32_t port = 0;
        if (!parseDecimal(f[5], 65535, &port) || port == 0) {
          result.error = lineError(lineNo, "the peer port is not a number from 1 to 65535");
          return result;
        }
        node.peerPort = static_cast<std::uint16_t>(port);
      }
      domain.nodes.push_back(std::move(node));
    } else {
      result.error = lineError(lineNo, "unknown entry \"" + std::string(f[0]) + "\"");
      return result;
    }
  }
  if (!haveVersion || !haveCluster || !haveLocal) {
    result.error = !haveVersion   ? "the version entry is missing"
                   : !haveCluster ? "the cluster entry is missing"
                                  : "the local entry is missing";
    return result;
  }
  // These rules concern the definition as a whole, so their messages carry no line number.
  std::string why = validateDomainDefinition(domain);
  if (!why.empty()) {
    result.error = why;
    return result;
  }
  result.status = DomainReadStatus::Ok;
  result.domain = std::move(domain);
  return result;
}

DomainReadResult readDomainDefinitionFile(const std::string& path) {
  DomainReadResult result;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file means "no domain". Anything else, such as a denied permission, must stay
    // an error so that a node is not taken for one outside a domain.
    if (errno == ENOENT) {
      result.status = DomainReadStatus::NotFound;
      return result;
    }
    result.status = DomainReadStatus::IoError;
    result.error = "cannot open " + path + ": " + errnoText(errno);
    return result;
  }
  std::string text;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      result.status = DomainReadStatus::IoError;
      result.error = "cannot read " + path + ": " + errnoText(errno);
      ::close(fd);
      return result;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // Stops reading an oversized file at most one buffer past the limit. The text is then longer
    // than kDomainMaxFileSize, so the parser refuses it instead of accepting the part that was
    // read.
    if (text.size() > kDomainMaxFileSize) break;
  }
  ::close(fd);
  result = parseDomainDefinition(text);
  if (result.status != DomainReadStatus::Ok) result.error = path + ": " + result.error;
  return result;
}

DomainReadResult readDomainDefinition() {
  return readDomainDefinitionFile(qn::rootPath(kDomainDefinitionPath));
}

std::string readClusterName(std::string* error) {
  DomainReadResult r = readDomainDefinition();
  switch (r.status) {
    case DomainReadStatus::Ok:
      return r.domain.clusterName;
    case DomainReadStatus::NotFound:
      return kNoDomainClusterName;
    // Invalid and IoError both end here. The empty result is unmistakable, since
    // isValidClusterName accepts no empty name; `*error` is written in this case only.
    default:
      if (error != nullptr) *error = r.error;
      return "";
  }
}

bool writeDomainDefinition(const DomainDefinition& domain, std::string* error) {
  std::string scratch;
  // With a stand-by string in place of null, the steps below and makeFolders can set `*error`
  // without a test.
  if (error == nullptr) error = &scratch;
  std::string why = validateDomainDefinition(domain);
  if (!why.empty()) {
    *error = "the domain definition is not valid: " + why;
    return false;
  }
  const std::string path = qn::rootPath(kDomainDefinitionPath);
  const std::string folder = folderOf(path);
  if (!makeFolders(folder, error)) return false;
  // The temporary file lies in the target's own folder because rename replaces a file atomically
  // only within one file system. The process id keeps two writing processes from sharing it.
  const std::string temp = path + ".tmp." + std::to_string(::getpid());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = "cannot create " + temp + ": " + errnoText(errno);
    return false;
  }
  const std::string text = formatDomainDefinition(domain);
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on a file with missing content.
  if (!writeAll(fd, text) || ::fsync(fd) != 0) {
    *error = "cannot write " + temp + ": " + errnoText(errno);
    ::close(fd);
    ::unlink(temp.c_str());
    return false;
  }
  ::close(fd);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    *error = "cannot replace " + path + ": " + errnoText(errno);
    ::unlink(temp.c_str());
    return false;
  }
  // Syncing the folder makes the rename itself last through a crash. The new definition is already
  // in place for readers by then, so a folder that cannot be opened does not turn the result into
  // a failure.
  int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return true;
}

// A single unlink is enough here: a reader that opens the file earlier still reads the whole old
// definition, a later one gets NotFound. Calling it again succeeds.
bool removeDomainDefinition(std::string* error) {
  const std::string path = qn::rootPath(kDomainDefinitionPath);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    if (error != nullptr) *error = "cannot remove " + path + ": " + errnoText(errno);
    return false;
  }
  return true;
}

}  // namespace moxa_rmf2v

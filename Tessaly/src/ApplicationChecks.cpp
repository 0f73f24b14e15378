// The command and user checks of the application class, the cleanup node
// list trimming and the class tokens of commands.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <cu_handle.h>
#include <moxa_base/UserCache.h>
#include <moxa_rmf/RMErrors.h>

#include "ApplicationValues.h"
#include "tessaly/ApplicationRccp.h"
#include "tessaly/CommandFileGuard.h"
#include "tessaly/TessalyMessages.h"

namespace tessaly {

namespace {

constexpr std::size_t kMaxCleanupEntries = 160;

// The user's groups: the primary one and those the group database names.
std::vector<gid_t> groupsOf(const UserInfo& user) {
  int n = 32;
  std::vector<gid_t> groups(static_cast<std::size_t>(n));
  while (::getgrouplist(user.name.c_str(), user.gid, groups.data(), &n) < 0) {
    if (n <= static_cast<int>(groups.size())) n = static_cast<int>(groups.size()) * 2;
    groups.resize(static_cast<std::size_t>(n));
  }
  groups.resize(static_cast<std::size_t>(n));
  return groups;
}

// Read and execute permission of `st` for the user, from the mode bits.
bool modeAllows(const struct stat& st, const UserInfo& user, const std::vector<gid_t>& groups) {
  const mode_t m = st.st_mode;
  if (user.uid == 0) return (m & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
  if (st.st_uid == user.uid) return (m & S_IRUSR) != 0 && (m & S_IXUSR) != 0;
  for (gid_t g : groups)
    if (st.st_gid == g) return (m & S_IRGRP) != 0 && (m & S_IXGRP) != 0;
  return (m & S_IROTH) != 0 && (m & S_IXOTH) != 0;
}

// The system's answer for the user, asked in a child process that takes
// the user's groups and ids: the daemon's own ids (shared by all its
// threads) never change. Only async-signal-safe calls run in the child.
bool accessAsUser(const std::string& program, const UserInfo& user, const std::vector<gid_t>& groups) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0)
      ::_exit(2);
    ::_exit(::access(program.c_str(), R_OK | X_OK) == 0 ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool commandAcceptable(const char* command, const UserInfo* user, bool quickCheck) {
  if (command == nullptr || command[0] != '/') return false;
  const std::string program(command, std::strcspn(command, " \t\n\r\f\v"));
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0) return false;
  if (quickCheck) return true;
  if (!S_ISREG(st.st_mode) || user == nullptr) return false;
  const std::vector<gid_t> groups = groupsOf(*user);
  if (::geteuid() == 0) return accessAsUser(program, *user, groups);
  // Without the right to take another user's ids the answer comes from the
  // file's mode (the folders on the way are then not looked at).
  return modeAllows(st, *user, groups);
}

}  // namespace

bool checkSharedRule(const rm_attribute_value& a, bool newer, CleanupPairRule* cleanupPair, const char* fn) {
  const std::uint32_t u = a.rm_value.u32;
  int refusal = 0;
  switch (a.rm_attribute_id) {
    case kAttrMonitorCommandPeriod:
      if (u == 0) refusal = kMsgMonitorPeriod;
      break;
    case kAttrRunCommandsSync:
      if (runSyncRefused(u, newer)) refusal = kMsgRunCommandsSync;
      break;
    case kAttrProtectionMode:
      if (u > 1) refusal = kMsgProtectionMode;
      break;
    case kAttrSetHealthState:
      if (u > kSetHealthStateMax) refusal = kMsgSetHealthState;
      break;
    case kAttrCleanupCommand:
    case kAttrCleanupCommandTimeout:
      if (cleanupPair->refuses(a)) refusal = kMsgCleanupTimeout;
      break;
    default:
      return false;
  }
  if (refusal != 0) TYDException(fn, __LINE__, __FILE__, kErrIdAttribute, refusal);
  return true;
}

bool ApplicationRccp::checkCommand(const char* pCommand, const char*, const UserInfo* pUserInfo,
                                   const char* pAttrName, bool quickCheck, bool throwException) {
  const char* attr = pAttrName != nullptr ? pAttrName : "";
  bool ok = commandAcceptable(pCommand, pUserInfo, quickCheck);
  // The files it runs: both checks (at definition, and the quick one before
  // each run) refuse a command that someone else may change.
  CommandFileRefusal changeable;
  if (ok && pUserInfo != nullptr) changeable = findChangeableCommandFile(pCommand, pUserInfo->uid);
  if (changeable.refused) {
    ok = false;
    if (pTrace != nullptr) {
      pTrace->recordString(kCatErrors, 1, kTpClassFirst + 3, "%s: %s mode %04o owner %u error %d", attr,
                           changeable.path.c_str(), static_cast<unsigned>(changeable.mode),
                           static_cast<unsigned>(changeable.owner), changeable.error);
    }
  }
  if (ok || !throwException) return ok;
  if (changeable.refused && changeable.error == 0) {
    char mode[16], owner[16];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(changeable.mode));
    std::snprintf(owner, sizeof owner, "%u", static_cast<unsigned>(changeable.owner));
    TYDException("ApplicationRccp::checkCommand", __LINE__, __FILE__, kErrIdCommand, kMsgCommandWritable,
                 attr, changeable.path.c_str(), mode, owner, pUserInfo->name.c_str());
  }
  TYDException("ApplicationRccp::checkCommand", __LINE__, __FILE__, kErrIdCommand, kMsgBadCommand, attr);
}

void ApplicationRccp::getUserInfo(const char* pUserName, UserInfo* pUserInfo) {
  bool valid = false;
  if (pUserName != nullptr && *pUserName != '\0') {
    // Every monitor run checks its command's user: the process's user cache
    // answers from memory until the account files change or the answer ages.
    const moxa_base::UserCache::Answer answer = moxa_base::UserCache::instance().find(pUserName, false);
    valid = answer.error == 0 && answer.user != nullptr;
    if (valid) {
      pUserInfo->uid = answer.user->uid;
      pUserInfo->gid = answer.user->gid;
      pUserInfo->name = pUserName;
    }
  }
  if (!valid) TYDException("ApplicationRccp::getUserInfo", __LINE__, __FILE__, kErrIdCommand, kMsgBadUser);
}

bool ApplicationRccp::trimCleanupNodeList(std::vector<std::string>* list,
                                          const std::vector<std::uint64_t>& nodeIds, bool isFixed,
                                          bool doNotUpdate) {
  if (list == nullptr || (isFixed && !doNotUpdate) || nodeIds.empty() || list->empty() ||
      (list->size() == 1 && (*list)[0].empty()))
    return false;
  std::vector<std::string> names;
  for (std::uint64_t id : nodeIds) names.push_back(getRmcp()->getNodeNameOf(id));
  const std::size_t n = std::min(list->size(), kMaxCleanupEntries);
  std::vector<std::string> kept;
  bool dropped = false;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& entry = (*list)[i];
    bool keep = false;
    if (!entry.empty())
      for (const std::string& name : names)
        if (name.compare(0, entry.size(), entry) == 0) keep = true;
    if (!keep) {
      dropped = true;
      if (doNotUpdate) return true;
      continue;
    }
    kept.push_back(entry);
  }
  if (doNotUpdate) return dropped;
  // Entries past the first 160 are never looked at and stay.
  for (std::size_t i = n; i < list->size(); ++i) kept.push_back((*list)[i]);
  if (kept.empty()) kept.emplace_back();
  *list = std::move(kept);
  return dropped;
}

void ApplicationRccp::expandCmd(std::string* command, const qn_resource_handle* handles,
                                std::vector<std::string>* classNames) {
  if (command == nullptr || command->empty()) return;
  const std::string& in = *command;
  std::string out;
  out.reserve(in.size() * 2);
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    std::size_t j = i + 1;
    while (j < in.size() && in[j] != '%' && in[j] != ' ') ++j;
    const std::string token = in.substr(i + 1, j - i - 1);
    if (j < in.size() && in[j] == '%' && !token.empty() && classNames != nullptr && handles != nullptr) {
      bool replaced = false;
      for (std::size_t k = 0; k < classNames->size() && !replaced; ++k) {
        std::string& name = (*classNames)[k];
        if (name.empty() || name.compare(0, token.size(), token) != 0) continue;
        const qn_resource_handle& h = handles[k];
        char text[96];
        std::snprintf(text, sizeof text, "\"0x%x 0x%x 0x%x 0x%x 0x%x 0x%x\"", h.header & 0xffffu,
                      h.header >> 16, h.id1, h.id2, h.id3, h.id4);
        out += text;
        name.clear();  // each supporter serves one token
        replaced = true;
      }
      if (replaced) {
        i = j;
        continue;
      }
    }
    // Not a token: only the percent sign goes; the rest stays as it is.
    out.append(in, i + 1, (j < in.size() && in[j] == '%' ? j + 1 : j) - (i + 1));
    i = j < in.size() && in[j] == '%' ? j : j - 1;
  }
  *command = std::move(out);
}

std::vector<std::string> ApplicationRccp::getClassNames(const qn_resource_handle* handles,
                                                        std::uint32_t count) {
  std::vector<std::string> names;
  for (std::uint32_t i = 0; i < count; ++i) names.push_back(tarnLookups()->classNameOf(handles[i]));
  return names;
}

}  // namespace tessaly

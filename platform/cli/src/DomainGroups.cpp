/*
 * Makes sure system groups exist, running the groupadd program for the ones the group database
 * does not know. makeDomainGroups takes the names in order: it looks each one up, spawns groupadd
 * for an unknown one, then looks it up again, since the gid comes from the database and not from
 * groupadd. Failures travel upward as text, an empty string meaning success, and the first one
 * ends the loop.
 */
#include "DomainGroups.h"

#include <grp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

extern char** environ;

namespace moxa_cli {

namespace {

constexpr char kGroupAdd[] = "groupadd";

std::optional<gid_t> gidOf(const std::string& name) {
  group g{};
  group* found = nullptr;
  // Holds the strings the group record points into; only the gid is copied out, so it may go when
  // the function returns.
  std::vector<char> buf(16384);
  if (::getgrnam_r(name.c_str(), &g, buf.data(), buf.size(), &found) != 0 || found == nullptr)
    return std::nullopt;
  return found->gr_gid;
}

// Runs "groupadd --system NAME"; "" when it ended with 0, else why not.
std::string runGroupAdd(const std::string& name, std::FILE* err) {
  // Text still buffered here would otherwise appear after groupadd's own output, which bypasses
  // the stdio buffer.
  std::fflush(err);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int errFd = ::fileno(err);
  // Both of the child's output streams go to `err`: with errFd 5, descriptors 2 and 1 become
  // copies of 5; with errFd 2, only 1 is redirected.
  if (errFd >= 0 && errFd != 2) posix_spawn_file_actions_adddup2(&actions, errFd, 2);
  if (errFd >= 0 && errFd != 1) posix_spawn_file_actions_adddup2(&actions, errFd, 1);
  std::string program = kGroupAdd, option = "--system", group = name;
  char* argv[] = {program.data(), option.data(), group.data(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, kGroupAdd, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, so rc is used here and not errno.
  if (rc != 0) return std::string("cannot run ") + kGroupAdd + ": " + std::strerror(rc);
  int status = 0;
  // A signal handler may interrupt the wait; the child is then still to be reaped, so only other
  // errors give up.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::string("cannot wait for ") + kGroupAdd + ": " + std::strerror(errno);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  if (WIFEXITED(status))
    return std::string(kGroupAdd) + " ended with exit code " + std::to_string(WEXITSTATUS(status));
  return std::string(kGroupAdd) + " ended by signal " + std::to_string(WTERMSIG(status));
}

}  // namespace

bool makeDomainGroups(const std::vector<std::string>& names, std::FILE* out, std::FILE* err,
                      std::string* error) {
  for (const std::string& name : names) {
    // A name given twice, or made by an earlier run that failed later, is found here and not made
    // again.
    if (const std::optional<gid_t> gid = gidOf(name)) {
      std::fprintf(out, "Group %s exists (gid %u).\n", name.c_str(), static_cast<unsigned>(*gid));
      continue;
    }
    const std::string why = runGroupAdd(name, err);
    if (!why.empty()) {
      *error = "cannot make the group " + name + " (" + kGroupAdd + " --system " + name + "): " + why;
      return false;
    }
    const std::optional<gid_t> gid = gidOf(name);
    if (!gid) {
      *error = "the group " + name + " is still unknown after " + kGroupAdd + " --system " + name;
      return false;
    }
    std::fprintf(out, "Group %s made (%s --system %s): gid %u.\n", name.c_str(), kGroupAdd, name.c_str(),
                 static_cast<unsigned>(*gid));
  }
  return true;
}

std::string adminGroupNotice(const std::string& adminGroup) {
  return "Members of the group " + adminGroup +
         " are root on every node of the domain: the applications they define run as any user they name, "
         "root included. Grant it as you would grant root.\n";
}

}  // namespace moxa_cli

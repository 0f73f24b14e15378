/*
 * Finds out whether someone other than root or the run's user could change a file that a command
 * line runs. commandFilesOf() picks the program, the shell if one is needed, and the argument
 * files that matter. findChangeableByOthers() then walks each path from the root, following links
 * by hand, and checks owners and write bits on the way. The first refusal ends the search and
 * names the path with its mode and owner, or with an errno when the walk itself failed.
 */
#include "tessaly/CommandFileGuard.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tessaly {

namespace {

constexpr int kMaxLinks = 40;
constexpr char kShell[] = "/bin/sh";
// Bytes that make the command runner hand a line to the shell (CCommand:
// a line that begins with "/" and holds none of these runs directly).
constexpr char kShellBytes[] = "|&;<>()$`\\\"'*?[]#~={}!\n";
// What ends a word of a shell line.
constexpr char kWordEnds[] = " \t\n\r\f\v|&;<>()`\"'";

bool allowed(uid_t owner, uid_t runAs) { return owner == 0 || owner == runAs; }

CommandFileRefusal refusal(const std::string& path, const struct stat& st) {
  CommandFileRefusal r;
  r.refused = true;
  r.path = path;
  r.mode = st.st_mode & 07777;
  r.owner = st.st_uid;
  return r;
}

CommandFileRefusal failure(const std::string& path, int error) {
  CommandFileRefusal r;
  r.refused = true;
  r.path = path;
  r.error = error;
  return r;
}

// The components of `path`, last first (the walk takes them from the back).
void pushComponents(const std::string& path, std::vector<std::string>* pending) {
  // For "/usr/bin/x" the parts are usr, bin, x and are pushed as x, bin, usr, so pending->back()
  // is usr, the next one to visit. Repeated slashes leave no empty part.
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    const std::size_t b = i;
    while (i < path.size() && path[i] != '/') ++i;
    if (i > b) parts.push_back(path.substr(b, i - b));
  }
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending->push_back(*it);
}

std::string parentOf(const std::string& folder) {
  const std::size_t slash = folder.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : folder.substr(0, slash);
}

bool needsShell(const std::string& line) {
  std::size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  // A line that is blank or starts with a relative name also counts as needing the shell.
  return i >= line.size() || line[i] != '/' || line.find_first_of(kShellBytes) != std::string::npos;
}

bool regularFile(const std::string& path, bool executable) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return !executable || (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

}  // namespace

// `folder` is the resolved directory reached so far and folderSt its lstat result; the two must
// change together, because the next entry is judged by the write bits in folderSt. An empty or
// relative path fails with EINVAL, since the walk has to start at the root.
CommandFileRefusal findChangeableByOthers(const std::string& path, uid_t runAs) {
  if (path.empty() || path[0] != '/') return failure(path, EINVAL);
  std::string folder = "/";
  struct stat folderSt {};
  if (::lstat("/", &folderSt) != 0) return failure("/", errno);
  if (!allowed(folderSt.st_uid, runAs)) return refusal("/", folderSt);
  std::vector<std::string> pending;
  pushComponents(path, &pending);
  int links = 0;
  while (!pending.empty()) {
    const std::string name = pending.back();
    pending.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      // `folder` never holds a link: its parent is the real one.
      folder = parentOf(folder);
      if (::lstat(folder.c_str(), &folderSt) != 0) return failure(folder, errno);
      continue;
    }
    const std::string entry = folder == "/" ? "/" + name : folder + "/" + name;
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0) return failure(entry, errno);
    // Who may replace the entry in its folder.
    if ((folderSt.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      // Without the sticky bit, whoever may write the folder can replace the entry, whoever owns
      // it. With the bit set, as in a shared temporary folder, only the owners of the entry and
      // the folder (and root) can, and the folder's owner was checked when the walk entered it.
      if ((folderSt.st_mode & S_ISVTX) == 0) return refusal(folder, folderSt);
      if (!allowed(st.st_uid, runAs)) return refusal(entry, st);
    }
    if (S_ISLNK(st.st_mode)) {
      // The count runs over the whole walk, so two links that point at each other end in ELOOP
      // instead of looping for good.
      if (++links > kMaxLinks) return failure(entry, ELOOP);
      // The size reported for a link can be 0 or out of date, hence the 256 spare bytes. A result
      // that fills the buffer may have been cut off and is refused below.
      std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 256, '\0');
      const ssize_t n = ::readlink(entry.c_str(), target.data(), target.size());
      if (n < 0) return failure(entry, errno);
      if (static_cast<std::size_t>(n) >= target.size()) return failure(entry, ENAMETOOLONG);
      target.resize(static_cast<std::size_t>(n));
      // The target goes on top of what is left of the path. For /a/l/x with l pointing to ../b,
      // pending becomes x, b, ".." and the walk goes on from /a to / and then /b/x. An absolute
      // target restarts at the root instead.
      pushComponents(target, &pending);
      if (!target.empty() && target[0] == '/') {
        folder = "/";
        if (::lstat("/", &folderSt) != 0) return failure("/", errno);
      }
      continue;
    }
    if (!allowed(st.st_uid, runAs)) return refusal(entry, st);
    // A folder's write bits count for the entries below it (the sticky
    // bit decides there); a file's count here.
    if (!S_ISDIR(st.st_mode)) {
      if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return refusal(entry, st);
      if (!pending.empty()) return failure(entry, ENOTDIR);
    }
    folder = entry;
    folderSt = st;
  }
  return {};
}

std::vector<std::string> commandFilesOf(const std::string& commandLine) {
  std::vector<std::string> files;
  const auto add = [&](const std::string& f) {
    for (const std::string& x : files)
      if (x == f) return;
    files.push_back(f);
  };
  // The program, as the definition checks name it: up to the first blank.
  const std::size_t start = commandLine.find_first_not_of(" \t\n\r\f\v");
  if (start == std::string::npos) return files;
  const std::size_t end = commandLine.find_first_of(" \t\n\r\f\v", start);
  const std::string program = commandLine.substr(start, end == std::string::npos ? end : end - start);
  add(program);
  if (needsShell(commandLine)) add(kShell);
  std::size_t i = end;
  bool firstArgument = true;
  while (i != std::string::npos && i < commandLine.size()) {
    i = commandLine.find_first_not_of(kWordEnds, i);
    if (i == std::string::npos) break;
    const std::size_t e = commandLine.find_first_of(kWordEnds, i);
    const std::string word = commandLine.substr(i, e == std::string::npos ? e : e - i);
    // The first argument counts as any regular file, as it may be a script for an interpreter;
    // later ones count only if executable. In "/usr/bin/perl /opt/a.pl /etc/b.conf", a.pl is
    // added, while b.conf is left out unless it has an execute bit.
    if (word[0] == '/' && regularFile(word, !firstArgument)) add(word);
    firstArgument = false;
    i = e;
  }
  return files;
}

CommandFileRefusal findChangeableCommandFile(const std::string& commandLine, uid_t runAs) {
  for (const std::string& f : commandFilesOf(commandLine)) {
    CommandFileRefusal r = findChangeableByOthers(f, runAs);
    if (r.refused) return r;
  }
  return {};
}

}  // namespace tessaly

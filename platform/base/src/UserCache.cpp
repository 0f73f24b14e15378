#include "moxa_base/UserCache.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace moxa_base {

int SystemUserSource::findUser(const std::string& name, UserRecord& out, bool* found) {
  const long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
  struct passwd pw {};
  struct passwd* result = nullptr;
  int rc = 0;
  while ((rc = getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &result)) == ERANGE || rc == EINTR) {
    if (rc == ERANGE) buf.resize(buf.size() * 2);
  }
  *found = rc == 0 && result != nullptr;
  if (!*found) return rc;
  out.name = name;
  out.uid = pw.pw_uid;
  out.gid = pw.pw_gid;
  out.home = pw.pw_dir != nullptr ? pw.pw_dir : "";
  out.shell = pw.pw_shell != nullptr ? pw.pw_shell : "";
  return 0;
}

std::vector<gid_t> SystemUserSource::groupsOf(const std::string& name, gid_t gid) {
  int n = 32;
  std::vector<gid_t> groups;
  for (;;) {
    groups.resize(static_cast<std::size_t>(n));
    int got = n;
    if (getgrouplist(name.c_str(), gid, groups.data(), &got) >= 0) {
      groups.resize(static_cast<std::size_t>(got));
      return groups;
    }
    n = std::max(got, n * 2);
  }
}

UserCache::UserCache(std::unique_ptr<UserSource> source) : UserCache(std::move(source), Settings{}) {}

UserCache::UserCache(std::unique_ptr<UserSource> source, Settings settings)
    : source_(std::move(source)), settings_(std::move(settings)) {}

UserCache& UserCache::instance() {
  // Never destroyed: followers may still start commands while the process
  // ends.
  static UserCache* const cache = new UserCache();
  return *cache;
}

UserCache::FileStamp UserCache::stampOf(const std::string& path) {
  struct stat st {};
  FileStamp s;
  if (stat(path.c_str(), &st) != 0) return s;
  s.exists = true;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtimeNs = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  s.ctimeNs = static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
  return s;
}

namespace {
// Whether `since` is at most `limit` before `now`. A time after `now` (a
// test's clock taken away) counts as long ago, so nothing is kept past
// its bound when the clock steps back.
bool within(qn::MonoTime now, qn::MonoTime since, qn::Duration limit) {
  return since <= now && now - since < limit;
}
}  // namespace

void UserCache::checkFiles(qn::MonoTime now) {
  if (checkedOnce_ && within(now, lastFileCheck_, settings_.fileCheckInterval)) return;
  // A stat of a local file each: cheap enough to make under the lock once
  // a second.
  std::vector<FileStamp> seen;
  seen.reserve(settings_.watchedFiles.size());
  for (const auto& path : settings_.watchedFiles) seen.push_back(stampOf(path));
  if (checkedOnce_ && seen != stamps_) dropAll();
  stamps_ = std::move(seen);
  checkedOnce_ = true;
  lastFileCheck_ = now;
}

void UserCache::dropAll() {
  entries_.clear();
  ++generation_;
}

void UserCache::makeRoom() {
  while (!entries_.empty() && entries_.size() >= settings_.capacity) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
      return a.second.fetchedAt < b.second.fetchedAt;
    });
    entries_.erase(oldest);
  }
}

UserCache::Answer UserCache::find(const std::string& name, bool withGroups) {
  std::uint64_t generation;
  {
    qn::MutexLock lk(mu_);
    const qn::MonoTime now = qn::clock().now();
    checkFiles(now);
    auto it = entries_.find(name);
    if (it != entries_.end()) {
      const Entry& e = it->second;
      if (within(now, e.fetchedAt, settings_.maxAge) && (!withGroups || e.user->hasGroups))
        return {0, e.user};
      entries_.erase(it);
    }
    generation = generation_;
  }
  // The look-up is made before its time is taken, so an answer is never
  // older than its recorded age.
  const qn::MonoTime fetchedAt = qn::clock().now();
  auto user = std::make_shared<UserRecord>();
  bool found = false;
  const int rc = source_->findUser(name, *user, &found);
  if (rc != 0) return {rc, nullptr};
  if (!found) return {0, nullptr};
  if (withGroups) {
    user->groups = source_->groupsOf(name, user->gid);
    user->hasGroups = true;
  }
  std::shared_ptr<const UserRecord> kept = std::move(user);
  qn::MutexLock lk(mu_);
  if (generation == generation_ && settings_.capacity > 0) {
    auto it = entries_.find(name);
    // Another thread may have kept a fresher answer (or one with groups)
    // meanwhile; the later look-up wins.
    if (it == entries_.end()) {
      makeRoom();
      entries_.emplace(name, Entry{kept, fetchedAt});
    } else if (it->second.fetchedAt <= fetchedAt) {
      it->second = Entry{kept, fetchedAt};
    }
  }
  return {0, kept};
}

void UserCache::clear() {
  qn::MutexLock lk(mu_);
  dropAll();
}

std::size_t UserCache::size() const {
  qn::MutexLock lk(mu_);
  return entries_.size();
}

}  // namespace moxa_base

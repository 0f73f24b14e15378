// UserCache: the user database answers the command runner needs (name to
// uid, gid, home, shell and, when asked, the supplementary groups), kept
// between runs, so a command started every few seconds does not read and
// parse the user and group databases each time.
//
// Freshness: an answer is used for at most `maxAge` (60 s by default) after
// it was looked up, whatever the name service's sources are; and every
// answer is dropped as soon as one of the watched files (/etc/passwd and
// /etc/group by default) is seen changed (device, inode, size, modification
// or change time differ: a rewrite in place and a replacement by rename
// both show).
// The files are looked at on a look-up, at most once per
// `fileCheckInterval` (1 s), so a change made with the usual tools takes
// effect within about a second and one in another source within `maxAge`,
// without a restart.
//
// Failures: a user the name service does not know is not kept (a user
// added later is found on the next look-up) and is answered as not found
// every time; an error of the name service itself is not kept either and
// goes back to the caller with its errno.
//
// Size: at most `capacity` users are kept; making room drops the one
// looked up longest ago.
//
// Thread safety: every member may be called from any thread. The look-up
// itself (which may be slow: a name service on the network) runs without
// the cache's lock, so answers already kept are not held up by it; two
// threads missing the same user at once may both look it up. An answer
// looked up while the watched files changed (or clear() ran) is given to
// its caller but not kept.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <qn/clock.h>
#include <qn/mutex.h>
#include <qn/thread_annotations.h>

namespace moxa_base {

struct UserRecord {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
  std::string shell;
  // The user's group list as the system gives it (the primary group and
  // the supplementary ones), when `hasGroups`.
  bool hasGroups = false;
  std::vector<gid_t> groups;
};

// Where the answers come from: the system's name service by default; a test
// puts its own here to count and steer the look-ups.
class UserSource {
 public:
  virtual ~UserSource() = default;
  // 0 with `*found` set and `out` filled when the user exists; 0 with
  // `*found` false when it does not; otherwise the name service's errno.
  virtual int findUser(const std::string& name, UserRecord& out, bool* found) = 0;
  // The group list of `name` whose primary group is `gid`.
  virtual std::vector<gid_t> groupsOf(const std::string& name, gid_t gid) = 0;
};

// getpwnam_r and getgrouplist.
class SystemUserSource final : public UserSource {
 public:
  int findUser(const std::string& name, UserRecord& out, bool* found) override;
  std::vector<gid_t> groupsOf(const std::string& name, gid_t gid) override;
};

class UserCache {
 public:
  struct Settings {
    std::vector<std::string> watchedFiles{"/etc/passwd", "/etc/group"};
    qn::Duration maxAge = std::chrono::seconds(60);
    qn::Duration fileCheckInterval = std::chrono::seconds(1);
    std::size_t capacity = 1024;
  };
  struct Answer {
    // 0, or the name service's errno (then `user` is null).
    int error = 0;
    // Null when the user is unknown (or on an error).
    std::shared_ptr<const UserRecord> user;
  };

  explicit UserCache(std::unique_ptr<UserSource> source = std::make_unique<SystemUserSource>());
  UserCache(std::unique_ptr<UserSource> source, Settings settings);
  UserCache(const UserCache&) = delete;
  UserCache& operator=(const UserCache&) = delete;

  // The process's cache, on the system's name service, made at first use.
  static UserCache& instance();

  // The user `name`, with its group list filled when `withGroups`.
  Answer find(const std::string& name, bool withGroups);
  // Drops every kept answer.
  void clear();
  std::size_t size() const;

 private:
  struct FileStamp {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    long long mtimeNs = 0;
    long long ctimeNs = 0;
    bool operator==(const FileStamp&) const = default;
  };
  struct Entry {
    std::shared_ptr<const UserRecord> user;
    qn::MonoTime fetchedAt;
  };
  static FileStamp stampOf(const std::string& path);
  // Looks at the watched files when the interval has passed since the last
  // look, and drops every answer when one of them changed.
  void checkFiles(qn::MonoTime now) QN_REQUIRES(mu_);
  void dropAll() QN_REQUIRES(mu_);
  void makeRoom() QN_REQUIRES(mu_);

  const std::unique_ptr<UserSource> source_;
  const Settings settings_;
  mutable qn::Mutex mu_;
  std::unordered_map<std::string, Entry> entries_ QN_GUARDED_BY(mu_);
  std::vector<FileStamp> stamps_ QN_GUARDED_BY(mu_);
  bool checkedOnce_ QN_GUARDED_BY(mu_) = false;
  qn::MonoTime lastFileCheck_ QN_GUARDED_BY(mu_);
  // Counts the drops, so an answer looked up across one is not kept.
  std::uint64_t generation_ QN_GUARDED_BY(mu_) = 0;
};

}  // namespace moxa_base

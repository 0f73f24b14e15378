/*
 * Checks UserCache against a user source in memory that counts its look-ups, so the tests can tell
 * a kept answer from a fresh one even when both are equal. The fixture gives the cache two files
 * of its own to watch and a virtual clock. A kept answer goes when it is 60s old, when a watched
 * file is seen to have changed, when the clock steps back, when room is needed or on clear(); the
 * files are looked at again once 1s has passed. One test runs finders against a thread that keeps
 * dropping answers, and the last uses the system's own users.
 */
#include "moxa_base/UserCache.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace moxa_base {
namespace {

using namespace std::chrono_literals;

// A user database in memory that counts its look-ups.
class CountingSource : public UserSource {
 public:
  // Lives in the fixture and not in the source, because the cache takes ownership of the source.
  // The tests can still change users and read counts through it. The mutex guards users and error,
  // while the counters are atomic and need no lock.
  struct Shared {
    std::mutex mu;
    std::map<std::string, uid_t> users;
    int error = 0;
    std::atomic<int> userLookUps{0};
    std::atomic<int> groupLookUps{0};
  };
  explicit CountingSource(Shared* s) : s_(s) {}

  int findUser(const std::string& name, UserRecord& out, bool* found) override {
    // Counted before anything can fail, so unknown names and errors count as look-ups too.
    ++s_->userLookUps;
    std::lock_guard lk(s_->mu);
    *found = false;
    // An error is the return value. An unknown user is no error: the result is 0 and found stays
    // false.
    if (s_->error != 0) return s_->error;
    auto it = s_->users.find(name);
    if (it == s_->users.end()) return 0;
    *found = true;
    out.name = name;
    out.uid = it->second;
    // Derived from the uid, so each user has a group of their own: alice with uid 100 gets 1100.
    out.gid = it->second + 1000;
    out.home = "/home/" + name;
    out.shell = "/bin/sh";
    return 0;
  }
  // The user's own group comes first, then two fixed ones, so alice gets 1100, 5 and 7.
  std::vector<gid_t> groupsOf(const std::string&, gid_t gid) override {
    ++s_->groupLookUps;
    return {gid, 5, 7};
  }

 private:
  // Not owned; it has to outlive the cache that holds this source.
  Shared* s_;
};

// A cache on a counting source, watching two files of its own, on a
// virtual clock.
class UserCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/user_cache_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    passwd_ = dir_ + "/passwd";
    group_ = dir_ + "/group";
    // The source does not read these files. They exist only to be watched, so their text matters
    // for size and change, and the answers come from db_.
    write(passwd_, "alice:x:100:1100::/home/alice:/bin/sh\n");
    write(group_, "staff:x:5:alice\n");
    db_.users = {{"alice", 100}, {"bob", 200}, {"carol", 300}};
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Builds the cache on first use and again after a reset. The capacity counts only on the call
  // that builds it, so a test that wants a small cache must ask for it before its first uidOf().
  UserCache& cache(std::size_t capacity = 1024) {
    if (!cache_) {
      UserCache::Settings s;
      s.watchedFiles = {passwd_, group_};
      s.capacity = capacity;
      cache_ = std::make_unique<UserCache>(std::make_unique<CountingSource>(&db_), s);
    }
    return *cache_;
  }
  static void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
  // Gives the uid, or -1 cast to uid_t for an unknown user, and marks the test as failed on a
  // look-up error.
  uid_t uidOf(const std::string& name, bool withGroups = false) {
    UserCache::Answer a = cache().find(name, withGroups);
    EXPECT_EQ(a.error, 0);
    return a.user != nullptr ? a.user->uid : static_cast<uid_t>(-1);
  }

  // Members are destroyed in reverse order, so the cache goes first, while the clock and the data
  // its source points to still exist. Keep cache_ last.
  qn::ScopedVirtualClock clock_;
  std::string dir_, passwd_, group_;
  CountingSource::Shared db_;
  std::unique_ptr<UserCache> cache_;
};

TEST_F(UserCacheTest, AHitUsesNoLookUp) {
  UserCache::Answer a = cache().find("alice", false);
  ASSERT_NE(a.user, nullptr);
  EXPECT_EQ(a.user->uid, 100u);
  EXPECT_EQ(a.user->gid, 1100u);
  EXPECT_EQ(a.user->home, "/home/alice");
  EXPECT_EQ(a.user->shell, "/bin/sh");
  EXPECT_FALSE(a.user->hasGroups);
  // Past the 1s between two looks at the files but short of the 60s an answer may live, so the
  // five finds below are still hits.
  clock_->advance(10s);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(uidOf("alice"), 100u);
  EXPECT_EQ(db_.userLookUps, 1);
  EXPECT_EQ(db_.groupLookUps, 0);
}

TEST_F(UserCacheTest, GroupsAreLookedUpOnceWhenFirstAskedFor) {
  EXPECT_EQ(uidOf("alice"), 100u);
  UserCache::Answer a = cache().find("alice", true);
  ASSERT_NE(a.user, nullptr);
  EXPECT_TRUE(a.user->hasGroups);
  EXPECT_EQ(a.user->groups, (std::vector<gid_t>{1100, 5, 7}));
  EXPECT_EQ(uidOf("alice", true), 100u);
  EXPECT_EQ(uidOf("alice", false), 100u);
  // The first answer was kept without groups and cannot serve the second call, which looks the
  // user up again. From then on the entry with groups serves both kinds of call.
  EXPECT_EQ(db_.userLookUps, 2);
  EXPECT_EQ(db_.groupLookUps, 1);
}

TEST_F(UserCacheTest, AnAgedAnswerIsLookedUpAgain) {
  EXPECT_EQ(uidOf("alice"), 100u);
  {
    std::lock_guard lk(db_.mu);
    db_.users["alice"] = 101;  // a change in a source that is not a watched file
  }
  // At 59s the old uid is still given although the source has changed. One more second makes the
  // answer 60s old, and it is looked up again.
  clock_->advance(59s);
  EXPECT_EQ(uidOf("alice"), 100u);
  EXPECT_EQ(db_.userLookUps, 1);
  clock_->advance(1s);
  EXPECT_EQ(uidOf("alice"), 101u);
  EXPECT_EQ(db_.userLookUps, 2);
}

// Each case changes a file in a different way, so a check of the size or the content alone would
// miss some of them. The data in db_ stays the same, which leaves the number of look-ups as the
// only sign that answers were dropped.
TEST_F(UserCacheTest, AChangedWatchedFileDropsEveryAnswerWithinTheCheckInterval) {
  struct Case {
    const char* what;
    std::function<void(const std::string& passwd, const std::string& group)> change;
  };
  const Case cases[] = {
      {"passwd rewritten in place, other size",
       [](const std::string& p, const std::string&) {
         write(p, "alice:x:101:1100::/home/alice:/bin/bash\n");
       }},
      {"group file's times moved, same size and content",
       [](const std::string&, const std::string& g) {
         // Access and modification time, both set to 1000 seconds after the epoch.
         struct timespec times[2] = {{1000, 0}, {1000, 0}};
         ASSERT_EQ(utimensat(AT_FDCWD, g.c_str(), times, 0), 0);
       }},
      {"passwd replaced by rename",
       [](const std::string& p, const std::string&) {
         // The new file has the same text and size as the old one but is another file under the
         // same name.
         write(p + ".new", "alice:x:100:1100::/home/alice:/bin/sh\n");
         ASSERT_EQ(rename((p + ".new").c_str(), p.c_str()), 0);
       }},
      {"group file removed",
       [](const std::string&, const std::string& g) { ASSERT_EQ(unlink(g.c_str()), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh cache for each case, so that it first sees the files as restored below and no answer
    // is left from the case before.
    cache_.reset();
    write(passwd_, "alice:x:100:1100::/home/alice:/bin/sh\n");
    write(group_, "staff:x:5:alice\n");
    db_.userLookUps = 0;
    EXPECT_EQ(uidOf("alice"), 100u);
    EXPECT_EQ(uidOf("bob"), 200u);
    c.change(passwd_, group_);
    // Within the interval the files are not looked at again.
    clock_->advance(500ms);
    EXPECT_EQ(uidOf("alice"), 100u);
    // Still the two look-ups for alice and bob. At 1s the change is noticed and both are looked up
    // again, which makes 4, and after that they are hits once more.
    EXPECT_EQ(db_.userLookUps, 2);
    clock_->advance(500ms);
    EXPECT_EQ(uidOf("alice"), 100u);
    EXPECT_EQ(uidOf("bob"), 200u);
    EXPECT_EQ(db_.userLookUps, 4);
    EXPECT_EQ(uidOf("bob"), 200u);
    EXPECT_EQ(db_.userLookUps, 4);
  }
}

// A clock that steps back (a test's clock taken away) must not make the
// kept answers live past their bound.
TEST_F(UserCacheTest, AClockThatStepsBackAgesEveryAnswer) {
  EXPECT_EQ(uidOf("alice"), 100u);
  clock_->advance(-10s);
  EXPECT_EQ(uidOf("alice"), 100u);
  // One look-up before the step and one after it. The new answer is kept under the new time, so
  // the next find adds none.
  EXPECT_EQ(db_.userLookUps, 2);
  EXPECT_EQ(uidOf("alice"), 100u);
  EXPECT_EQ(db_.userLookUps, 2);
}

TEST_F(UserCacheTest, UnchangedFilesKeepTheAnswersPastTheCheckInterval) {
  EXPECT_EQ(uidOf("alice"), 100u);
  // Five steps of 2s give 10s, with the files due for a look in each step, yet well below the 60s
  // at which age alone would drop the answer.
  for (int i = 0; i < 5; ++i) {
    clock_->advance(2s);
    EXPECT_EQ(uidOf("alice"), 100u);
  }
  EXPECT_EQ(db_.userLookUps, 1);
}

TEST_F(UserCacheTest, AnUnknownUserIsNotKept) {
  UserCache::Answer a = cache().find("dave", true);
  EXPECT_EQ(a.error, 0);
  EXPECT_EQ(a.user, nullptr);
  EXPECT_EQ(cache().find("dave", true).user, nullptr);
  // Both finds went to the source, since an absent user leaves no entry. Groups were not asked
  // for, as there was no user to have them.
  EXPECT_EQ(db_.userLookUps, 2);
  EXPECT_EQ(db_.groupLookUps, 0);
  {
    std::lock_guard lk(db_.mu);
    db_.users["dave"] = 400;  // added: found at once, no file change needed
  }
  EXPECT_EQ(uidOf("dave"), 400u);
}

TEST_F(UserCacheTest, AUserThatIsGoneIsUnknownOnceItsFileChanged) {
  EXPECT_EQ(uidOf("bob"), 200u);
  {
    std::lock_guard lk(db_.mu);
    db_.users.erase("bob");
  }
  // Only the changed size counts here, as the source does not read the text. Without a change to
  // the file bob's kept answer would live on until it aged.
  write(passwd_, "alice:x:100:1100::/home/alice:/bin/sh\nbob gone\n");
  clock_->advance(1s);
  EXPECT_EQ(cache().find("bob", false).user, nullptr);
}

TEST_F(UserCacheTest, ANameServiceErrorIsGivenBackAndNotKept) {
  {
    std::lock_guard lk(db_.mu);
    db_.error = EIO;
  }
  UserCache::Answer a = cache().find("alice", false);
  EXPECT_EQ(a.error, EIO);
  EXPECT_EQ(a.user, nullptr);
  {
    std::lock_guard lk(db_.mu);
    db_.error = 0;
  }
  EXPECT_EQ(uidOf("alice"), 100u);
  // The failed look-up and the one after it. Had the error been kept, the second find would have
  // given EIO again.
  EXPECT_EQ(db_.userLookUps, 2);
}

TEST_F(UserCacheTest, SizeIsBoundedAndTheOldestAnswerGoesFirst) {
  cache(2);
  EXPECT_EQ(uidOf("alice"), 100u);
  // Steps the clock so that the answers have different ages and it is certain which one is oldest.
  clock_->advance(1ms);
  EXPECT_EQ(uidOf("bob"), 200u);
  clock_->advance(1ms);
  EXPECT_EQ(uidOf("carol"), 300u);
  // With room for two, carol pushed out alice. Bob and carol are therefore hits and the count
  // stays at 3, while alice needs a fourth look-up.
  EXPECT_EQ(cache().size(), 2u);
  EXPECT_EQ(db_.userLookUps, 3);
  EXPECT_EQ(uidOf("bob"), 200u);
  EXPECT_EQ(uidOf("carol"), 300u);
  EXPECT_EQ(db_.userLookUps, 3);
  EXPECT_EQ(uidOf("alice"), 100u);
  EXPECT_EQ(db_.userLookUps, 4);
}

TEST_F(UserCacheTest, ClearDropsEveryAnswer) {
  EXPECT_EQ(uidOf("alice"), 100u);
  cache().clear();
  EXPECT_EQ(cache().size(), 0u);
  EXPECT_EQ(uidOf("alice"), 100u);
  EXPECT_EQ(db_.userLookUps, 2);
}

// Threads finding users while the answers are dropped, aged and pushed out
// (capacity 2 for three users): every answer is the asked user's.
TEST_F(UserCacheTest, ConcurrentLookUpsGiveEachCallerItsOwnUser) {
  // Builds the cache before the threads start, because the fixture's cache() creates it without a
  // lock.
  cache(2);
  // A copy that the finders can read without the mutex, since nothing changes it while they run.
  const std::map<std::string, uid_t> expected = db_.users;
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> finders;
  for (int t = 0; t < 4; ++t) {
    finders.emplace_back([&, t] {
      const char* names[] = {"alice", "bob", "carol"};
      for (int i = 0; i < 2000; ++i) {
        // The offset t lets the threads ask for different names at the same step, so that with
        // room for two they keep pushing out each other's answers.
        const std::string name = names[(i + t) % 3];
        UserCache::Answer a = cache().find(name, (i & 1) != 0);
        // Groups are asked for on odd steps only, and only then must they be present. On even
        // steps an answer may carry them or not.
        if (a.error != 0 || a.user == nullptr || a.user->uid != expected.at(name) || a.user->name != name ||
            ((i & 1) != 0 && !a.user->hasGroups)) {
          ++wrong;
        }
      }
    });
  }
  std::thread changer([&] {
    for (int i = 0; !stop; ++i) {
      if (i % 2 == 0) {
        cache().clear();
      } else {
        // 61s is more than the 60s limit, so each such step ages all kept answers at once.
        clock_->advance(61s);
      }
      std::this_thread::yield();
    }
  });
  // The finders are joined first, so answers keep being dropped until the last of them is done.
  for (auto& f : finders) f.join();
  stop = true;
  changer.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_LE(cache().size(), 2u);
}

// Uses the default settings and the system's own user database. The unknown name must come back as
// a null user with error 0, not as a failure.
TEST(UserCacheSystemTest, FindsRootAndNotAnUnknownName) {
  UserCache cache;
  UserCache::Answer root = cache.find("root", true);
  ASSERT_EQ(root.error, 0);
  ASSERT_NE(root.user, nullptr);
  EXPECT_EQ(root.user->uid, 0u);
  EXPECT_TRUE(root.user->hasGroups);
  EXPECT_FALSE(root.user->groups.empty());
  UserCache::Answer none = cache.find("no-such-user-qn-test", false);
  EXPECT_EQ(none.error, 0);
  EXPECT_EQ(none.user, nullptr);
}

}  // namespace
}  // namespace moxa_base

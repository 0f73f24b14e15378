// Crash tests: a child process works on a store and is killed with SIGKILL
// at a chosen point; the store opened again must hold exactly the changes
// whose commit had returned.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "moxa_rmf/RMCachedTable.h"
#include "moxa_rmf/RMTree.h"
#include "moxa_rmf/RMVerUpd.h"
#include "reg_power_loss_vfs.h"
#include "reg_test_util.h"

namespace {

using namespace moxa_rmf;
using moxa_rmf2v::RMVerUpd;
using regtest::makeHandle;
using regtest::QuietHost;
using regtest::TempRoot;
using regtest::Val;
namespace tc = regtest::testclass;

const RMVerUpdObject kObjects[] = {{0xff, 2, &tc::kDef}};

struct Store {
  explicit Store(const std::string& file) : tree(std::make_unique<RMTree>(file)), host(tree.get()) {
    tree->mountTree();
    upd = std::make_unique<RMVerUpd>(kObjects, 1, &host, "c", nullptr);
  }
  ~Store() { tree->unmountTree(); }
  void stageAdd(uint32_t n) {
    const qn_resource_handle h = makeHandle(n);
    Val name = Val::text(("r" + std::to_string(n)).c_str());
    rm_attribute_value a = name.attr(tc::kName);
    upd->addResource(2, &h, &a, 1);
  }
  std::string updates() {
    const void* b = nullptr;
    uint32_t n = 0;
    upd->getUpdates(&b, &n);
    return std::string(static_cast<const char*>(b), n);
  }
  void apply(const std::string& b) { upd->applyUpdates(b.data(), static_cast<uint32_t>(b.size())); }
  uint32_t rows() {
    RMCachedTable* t = RMCreateResourceTable(tree.get(), "/Quor/TestThing/Resources", tc::kResRows,
                                             tc::kResCount, "ResourceHandle", nullptr, 0);
    RMRowSet* r = t->selectAll();
    const uint32_t n = r->getRowCount();
    t->freeRowSet(r);
    tree->closeTable(t);
    return n;
  }

  std::unique_ptr<RMTree> tree;
  QuietHost host;
  std::unique_ptr<RMVerUpd> upd;
};

// Runs `child` in a child process that reports through `report` (a byte or
// more per step) and then waits to be killed; returns what the parent read
// before it sent SIGKILL after `wantBytes` bytes.
template <class F>
std::string runAndKill(F child, size_t wantBytes) {
  int up[2], hold[2];
  if (::pipe(up) != 0 || ::pipe(hold) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(up[0]);
    ::close(hold[1]);
    int code = 0;
    try {
      child(up[1]);
    } catch (...) {
      code = 3;
    }
    if (code == 0) {
      char c;
      (void)!::read(hold[0], &c, 1);  // blocks until the parent kills this process
    }
    ::_exit(code);
  }
  ::close(up[1]);
  ::close(hold[0]);
  std::string got;
  char buf[64];
  while (got.size() < wantBytes) {
    const ssize_t n = ::read(up[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(up[0]);
  ::close(hold[1]);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child ended on its own: " << status;
  return got;
}

void say(int fd, char c) {
  if (::write(fd, &c, 1) != 1) std::abort();
}

// Commits one new row per change on the store at `file`, reporting each
// commit on `fd`, until the process is killed.
void commitStream(const std::string& file, int fd) {
  Store s(file);
  for (uint32_t n = 2; n < 100000; ++n) {
    s.stageAdd(n);
    s.apply(s.updates());
    s.upd->commitUpdates();
    s.upd->clearUpdates();
    say(fd, 'c');
  }
}

class RegistryCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store at version 1 with one row; the next change prepared from a twin.
    Store twin(root_.file("twin.db"));
    twin.stageAdd(1);
    const std::string first = twin.updates();
    twin.apply(first);
    twin.upd->commitUpdates();
    {
      Store s(file());
      s.apply(first);
      s.upd->commitUpdates();
    }
    twin.stageAdd(2);
    next_ = twin.updates();
  }
  std::string file() const { return root_.file("node.db"); }

  TempRoot root_;
  std::string next_;
};

TEST_F(RegistryCrash, AKillBetweenApplyAndCommitLeavesTheLastCommittedState) {
  const std::string next = next_;
  const std::string f = file();
  const std::string got = runAndKill(
      [&](int fd) {
        Store s(f);
        s.apply(next);
        say(fd, 'A');
      },
      1);
  ASSERT_EQ(got, "A");
  Store s(file());
  EXPECT_EQ(s.upd->getCommittedVersion(), 1u);
  EXPECT_EQ(s.upd->getAppliedVersion(), 1u);
  EXPECT_EQ(s.rows(), 1u);
  // The change can still be applied and committed afterwards.
  s.apply(next_);
  s.upd->commitUpdates();
  EXPECT_EQ(s.rows(), 2u);
}

TEST_F(RegistryCrash, AKillAfterCommitReturnedKeepsTheChange) {
  const std::string next = next_;
  const std::string f = file();
  const std::string got = runAndKill(
      [&](int fd) {
        Store s(f);
        s.apply(next);
        s.upd->commitUpdates();
        say(fd, 'C');
      },
      1);
  ASSERT_EQ(got, "C");
  Store s(file());
  EXPECT_EQ(s.upd->getCommittedVersion(), 2u);
  EXPECT_EQ(s.rows(), 2u);
}

TEST_F(RegistryCrash, AKillDuringAStreamOfCommitsLosesNoAcknowledgedOneAndTearsNone) {
  const std::string f = file();
  // The child commits one new row per change and reports each commit; the
  // parent kills it after a few reports while it goes on committing.
  const std::string got = runAndKill([&](int fd) { commitStream(f, fd); }, 5);
  ASSERT_GE(got.size(), 5u);
  Store s(file());
  const uint64_t v = s.upd->getCommittedVersion();
  EXPECT_GE(v, 1u + got.size());
  EXPECT_EQ(s.rows(), v) << "every committed version has exactly its rows";
}

// A power loss after the kill: the files hold only what SQLite synced
// (reg_power_loss_vfs.h). Every commit that returned is still there.
class RegistryPowerLoss : public RegistryCrash {
 protected:
  void SetUp() override {
    RegistryCrash::SetUp();
    regtest::PowerLossVfs::install(root_.dir(), root_.dir() + ".shadow");
  }
  void TearDown() override {
    regtest::PowerLossVfs::uninstall();
    std::filesystem::remove_all(root_.dir() + ".shadow");
  }
  // Commits one row per change in a child, killed after `acks` commits
  // returned; then the power goes. The commits the child reported.
  size_t commitThenCutPower(size_t acks) {
    const std::string f = file();
    const std::string got = runAndKill([&](int fd) { commitStream(f, fd); }, acks);
    regtest::PowerLossVfs::powerLoss();
    return got.size();
  }
};

TEST_F(RegistryPowerLoss, EveryCommitThatReturnedSurvives) {
  const size_t acked = commitThenCutPower(5);
  ASSERT_GE(acked, 5u);
  Store s(file());
  const uint64_t v = s.upd->getCommittedVersion();
  EXPECT_GE(v, 1u + acked) << "a commit that returned was lost";
  EXPECT_EQ(s.rows(), v) << "every committed version has exactly its rows";
}

// A store whose syncs never reach the disk loses returned commits; the
// fake shows it (the check above would fail).
TEST_F(RegistryPowerLoss, TheFakeCatchesAStoreThatNeverSyncs) {
  regtest::PowerLossVfs::setDropSyncs(true);
  const size_t acked = commitThenCutPower(5);
  ASSERT_GE(acked, 5u);
  Store s(file());
  EXPECT_LT(s.upd->getCommittedVersion(), 1u + acked) << "the fake kept writes that were never synced";
}

}  // namespace

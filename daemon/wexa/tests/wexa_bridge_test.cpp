// The bridge object: its codes, sequences, the engine lock and the
// configuration chain.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "morvane/objects/Node.h"
#include "morvane/objects/RG.h"
#include "morvane/objects/ResBaseList_MT.h"
#include "morvane/wexa/EngineNames.h"
#include "morvane/wexa/WexaBridge.h"
#include "wexa_test_support.h"
#include "wexae.h"
#include "qn_test/case_name.h"
#include "qn_test/case_print.h"

namespace {

using wexa_test::CountingBridge;
using wexa_test::RecordingHost;

// The host is declared before the bridge that is built on it. Members are destroyed in reverse
// order, so the host is still there while the bridge goes away.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override { installEngineNamer(); }
  RecordingHost host;
  CountingBridge bridge{host};
};

// The milder RC_NOGO arrives second and changes neither the code nor the text, so the text always
// belongs to the code that is reported.
TEST_F(BridgeTest, TheWorstCodeOfAnOperationKeepsItsText) {
  bridge.setRc(RC_OH_NO, "6108");
  bridge.setRc(RC_NOGO, "6261", "ExecuteWorkitem: Invalid workitem");
  EXPECT_EQ(bridge.rc(), RC_OH_NO);
  EXPECT_STREQ(bridge.errorText(), "6108");
  // This is a copy that the caller has to free, unlike the text from errorText.
  char* copy = bridge.getRc();
  EXPECT_STREQ(copy, "6108");
  std::free(copy);
}

TEST_F(BridgeTest, ASevereCodeWritesOneAuditLine) {
  ASSERT_EQ(bridge.beginSequence(), RC_OK);  // a clean code
  // The text parts are joined with one blank, and the null at the end adds nothing. The same
  // joined text appears in the audit line behind its heading.
  bridge.setRc(RC_SNO, "15282", "ReportState: Unknown id", nullptr);
  EXPECT_STREQ(bridge.errorText(), "15282 ReportState: Unknown id");
  ASSERT_EQ(host.audits().size(), 1u);
  EXPECT_EQ(host.audits()[0], "Severe Engine Problem: : 15282 ReportState: Unknown id");
  ASSERT_EQ(bridge.endSequence(nullptr, nullptr, nullptr, nullptr), RC_OK);
}

// Each redo request costs one more end: the first attempt and two repeats make three, and only the
// repeats are logged.
TEST_F(BridgeTest, TwoRedoRequestsEndTheWorkItemThreeTimes) {
  bridge.redos = 2;
  ASSERT_EQ(bridge.beginSequence(), RC_OK);
  EXPECT_EQ(bridge.endSequence(nullptr, nullptr, nullptr, nullptr), RC_OK);
  EXPECT_EQ(bridge.ends.load(), 3);
  EXPECT_EQ(host.count("EndSequence: Redo a confirmation"), 2);
}

// The engine's answer to the end of a work item and the code the bridge must make of it.
struct EndCase {
  int answer;
  WEXA_RC expected;
};

void PrintTo(const EndCase& c, std::ostream* os) {
  qn_test::printFields(os, "answer", c.answer, "expected", c.expected);
}

class EndAnswerTest : public BridgeTest, public ::testing::WithParamInterface<EndCase> {};

// Drives one sequence with a prepared answer and checks the code, the text handed back and the
// lock.
TEST_P(EndAnswerTest, AnEndAnswerAboveFourFailsTheSequence) {
  bridge.endAnswers = {GetParam().answer};
  ASSERT_EQ(bridge.beginSequence(), RC_OK);
  char* text = nullptr;
  EXPECT_EQ(bridge.endSequence(nullptr, &text, nullptr, nullptr), GetParam().expected);
  // On success the text is an empty string and not null, since this comparison tells the two
  // apart. It is freed in both cases.
  EXPECT_STREQ(text, GetParam().expected == RC_OK ? "" : "6213");
  std::free(text);
  // The depth is back at 0 after a failed end too; otherwise the next thread would wait for the
  // lock for good.
  EXPECT_EQ(bridge.engineLock()->getDepth(), 0u);
}

// The rows 4 and 5 stand on either side of the limit: 4 still passes, 5 fails the sequence.
INSTANTIATE_TEST_SUITE_P(Answers, EndAnswerTest,
                         ::testing::Values(EndCase{0, RC_OK}, EndCase{4, RC_OK}, EndCase{5, RC_OH_NO}),
                         [](const ::testing::TestParamInfo<EndCase>& i) {
                           return qn_test::caseName("answer", i.param.answer);
                         });

// Whether thread `tid` of this process sleeps (its state in /proc); false
// once it is gone.
bool threadSleeps(pid_t tid) {
  // The file disappears with the thread, in which case no line can be read and the answer is
  // false.
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The state follows the command name, which ends with the last ')'.
  const std::size_t close = line.rfind(')');
  // A command name may itself contain a bracket: in "42 (a) b) S 1" the last one is followed by a
  // blank and then the state, two places on. The length is checked before that place is read.
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

// The main thread holds the lock through its sequence, takes it a second time, and then watches
// another thread wait for it until the sequence ends.
TEST_F(BridgeTest, TheEngineLockIsReentrantForItsOwnerAndBlocksOthers) {
  std::atomic<pid_t> otherTid{0};
  std::atomic<bool> trying{false};
  std::atomic<bool> otherIn{false};
  ASSERT_EQ(bridge.beginSequence(), RC_OK);
  // The owner takes the lock again in the other mode, as a command buffer
  // inside a sequence does.
  Ixo_Lock* lock = bridge.engineLock();
  // The second obtain raises the depth to 2, and the release brings it back to 1, so the sequence
  // still holds the lock when the other thread starts.
  int again = IxoLockObtain(lock, Ixo_Lock::kModeDirect);
  EXPECT_EQ(again, 0);
  if (again == 0) {
    EXPECT_EQ(lock->getDepth(), 2u);
    EXPECT_EQ(IxoLockRelease(lock), 0);
  }

  std::thread other([&] {
    // The entry in /proc is named by the kernel's thread id, which std::thread does not give, so
    // the thread stores it itself. It does so before setting the flag, so whoever sees the flag
    // also sees a valid id.
    otherTid = static_cast<pid_t>(syscall(SYS_gettid));
    trying = true;
    // Nothing between here and the obtain sleeps: once the thread sleeps,
    // it waits inside the obtain.
    int rc = IxoLockObtain(lock, Ixo_Lock::kModeSequence);
    EXPECT_EQ(rc, 0);
    if (rc == 0) {
      otherIn = true;
      IxoLockRelease(lock);
    }
  });
  // Bounded: the other thread either sleeps in the obtain or got in.
  bool asleep = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The loop ends when the thread is in, when it sleeps, or after ten seconds. Yielding lets the
  // other thread run on a busy machine.
  while (!otherIn.load() && !asleep && std::chrono::steady_clock::now() < deadline) {
    if (trying.load()) asleep = threadSleeps(otherTid.load());
    if (!asleep) std::this_thread::yield();
  }
  // These checks must not leave the test early: destroying a thread that was not joined ends the
  // whole program.
  EXPECT_TRUE(asleep);
  EXPECT_FALSE(otherIn.load());  // it cannot be in while the owner holds the lock
  // The sequence has to end before the join. The other way round, the main thread would wait for a
  // thread that waits for its lock.
  EXPECT_EQ(bridge.endSequence(nullptr, nullptr, nullptr, nullptr), RC_OK);
  other.join();
  EXPECT_TRUE(otherIn.load());
}

// ---- the chain ----

class ChainTest : public BridgeTest {
 protected:
  // The cluster is made inside a sequence of its own, so it is in the engine before a test pushes
  // its first group.
  void SetUp() override {
    BridgeTest::SetUp();
    ASSERT_EQ(bridge.beginSequence(), RC_OK);
    ASSERT_EQ(bridge.initializeCluster(), RC_OK);  // what every group is linked to
    ASSERT_EQ(bridge.endSequence(nullptr, nullptr, nullptr, nullptr), RC_OK);
  }
  void TearDown() override {
    // The fixture owns the groups made by group(). They are deleted here while the bridge, a
    // member of the base class, still exists.
    for (RG* g : groups_) delete g;
  }
  RG* group(const char* name) {
    auto* g = new RG();
    g->setName(name);
    groups_.push_back(g);
    return g;
  }
  std::vector<RG*> groups_;
  // One empty sequence carries the pending chain entries into the engine. The list is cleared
  // first, so afterwards it names just what this push made.
  void push() {
    bridge.made.clear();
    ASSERT_EQ(bridge.beginSequence(), RC_OK);
    ASSERT_EQ(bridge.endSequence(nullptr, nullptr, nullptr, nullptr), RC_OK);
  }
  IxoResource* find(const char* n) { return IXOfindResource(bridge.engine(), n); }
};

TEST_F(ChainTest, EachEntryIsMadeOncePerPush) {
  RG* a = group("a");
  RG* b = group("b");
  bridge.defineResource(a);
  bridge.defineResource(b);
  // Defining a twice before the push leaves one entry, which is why two resources are made below
  // and not three.
  bridge.defineResource(a);  // still one entry
  EXPECT_EQ(bridge.pendingOf(a), WexaBridge::Changed);
  push();
  EXPECT_EQ(bridge.made.size(), 2u);  // both new
  bridge.defineResource(b);
  push();
  // Replace for b alone: a is kept in the engine as it is, not pushed again.
  EXPECT_EQ(bridge.made, std::vector<std::string>{"b/ResGroup/Quor.ResourceGroup"});
  EXPECT_NE(find("a/ResGroup/Quor.ResourceGroup"), nullptr);
  RG* c = group("c");
  bridge.defineResource(c);
  push();
  EXPECT_EQ(bridge.made,
            std::vector<std::string>{"c/ResGroup/Quor.ResourceGroup"});  // update: only the new one
  // The token is read just before the deletion, and the push that carries it out raises it by
  // exactly one. The other groups stay in the engine.
  const Ixo_Int token = bridge.configToken();
  bridge.deleteResource(b);
  push();
  EXPECT_EQ(bridge.configToken(), token + 1);
  EXPECT_FALSE(bridge.onChain(b));
  EXPECT_EQ(find("b/ResGroup/Quor.ResourceGroup"), nullptr);
  EXPECT_NE(find("a/ResGroup/Quor.ResourceGroup"), nullptr);
  EXPECT_NE(find("c/ResGroup/Quor.ResourceGroup"), nullptr);
}

// A slash separates the parts of an engine name, so one inside a group's name is rewritten to a
// question mark. Both groups then ask for a?b, and the second is refused before it reaches the
// chain.
TEST_F(ChainTest, ANameThatCollidesAfterTheRewriteIsRefusedAndTheFirstKeepsWorking) {
  RG* first = group("a/b");
  RG* second = group("a?b");
  EXPECT_EQ(bridge.defineResource(first), RC_OK);
  EXPECT_EQ(bridge.defineResource(second), RC_NOGO);
  const std::string text = bridge.errorText();
  EXPECT_NE(text.find("a/b"), std::string::npos) << text;
  EXPECT_NE(text.find("a?b refused"), std::string::npos) << text;
  EXPECT_FALSE(bridge.onChain(second));
  push();
  ASSERT_EQ(bridge.made, std::vector<std::string>{"a?b/ResGroup/Quor.ResourceGroup"});
  IxoResource* r = find("a?b/ResGroup/Quor.ResourceGroup");
  ASSERT_NE(r, nullptr);
  // The shared engine name leads back to the group that was defined first.
  EXPECT_EQ(WexaBridge::resolveConfigPointer(IXOResourceGetVarStr(r, "config/pointer")), first);
  EXPECT_EQ(IXOResourceGetVarInt(r, "resource/nature"), 8);
}

// The text pairs an address with the five numbers of the handle, and both must still fit a live
// object for it to resolve.
TEST_F(ChainTest, AConfigPointerNamesOnlyALiveObjectWithItsHandle) {
  RG* g = new RG();
  qn_resource_handle h{1, 2, 3, 4, 5};
  g->setRsrcHndl(&h);
  const std::string text = WexaBridge::configPointerText(g);
  EXPECT_EQ(WexaBridge::resolveConfigPointer(text.c_str()), g);
  // Only the last number differs, 6 in place of 5, and that is enough for the old text to fail at
  // an unchanged address.
  qn_resource_handle other{1, 2, 3, 4, 6};
  g->setRsrcHndl(&other);
  EXPECT_EQ(WexaBridge::resolveConfigPointer(text.c_str()), nullptr);  // another object at that address
  g->setRsrcHndl(&h);
  bool cluster = false;
  // A nil address with a handle of zeros stands for the cluster: there is no object to return, so
  // the flag tells it apart from text that cannot be read. The unreadable text below sets the flag
  // back to false.
  EXPECT_EQ(WexaBridge::resolveConfigPointer("(nil) 0 0 0 0 0", &cluster), nullptr);
  EXPECT_TRUE(cluster);
  EXPECT_EQ(WexaBridge::resolveConfigPointer("garbage", &cluster), nullptr);
  EXPECT_FALSE(cluster);
  EXPECT_EQ(WexaBridge::resolveConfigPointer(nullptr), nullptr);
  delete g;
  EXPECT_EQ(WexaBridge::resolveConfigPointer(text.c_str()), nullptr);  // gone: never touched
}

}  // namespace

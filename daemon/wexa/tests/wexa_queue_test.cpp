// The engine queue: its states, the order of work, sequences across modes,
// the delete list and what ends the daemon.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "morvane/objects/Equivalency.h"
#include "morvane/objects/RG.h"
#include "morvane/objects/Resource.h"
#include "morvane/objects/Root.h"
#include "morvane/shell/UpdCtl.h"
#include "morvane/shell/WorkBlock.h"
#include "morvane/wexa/EngineNames.h"
#include "morvane/wexa/WexaQueue.h"
#include "wexa_test_support.h"
#include "wexae.h"
#include "qn_test/case_print.h"

namespace {

using namespace std::chrono_literals;
using wexa_test::CountingBridge;
using wexa_test::RecordingHost;
using wexa_test::ScriptedOwner;

// The longest a waitIdle may take, so that work which does not finish shows as a failed assertion
// at the wait.
constexpr auto kBound = 10s;

// Records the items given back, and frees those it made.
class RecordingUpdCtl : public UpdCtl {
 public:
  // Counts the call before the base class takes the item, whether the queue or the test itself
  // gives it back.
  void deleteResWork(WorkBlock* work) override {
    returned.fetch_add(1);
    UpdCtl::deleteResWork(work);
  }
  std::atomic<int> returned{0};
};

// A test drives the queue in one of two ways. startThread runs it on a thread of its own, and the
// test then waits with waitIdle. enableHere starts no thread, so queued items stay where they are
// and invokeWEXA answers directly on the test's thread. A test that calls neither sees a queue
// that is not activated.
class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    installEngineNamer();
    gpUpdCtl = &pools;
    queue = std::make_unique<WexaQueue>(host);
    // Runs when the bridge is made, not here, so withCluster is read at that moment and counting
    // stays null until then.
    queue->setBridgeFactory([this](WexaHost& h) {
      auto b = std::make_unique<CountingBridge>(h);
      // The cluster resource every mirrored group is linked to, set up
      // before the counts a test looks at.
      if (withCluster) {
        b->beginSequence();
        b->initializeCluster();
        b->endSequence(nullptr, nullptr, nullptr, nullptr);
        b->ends.store(0);
      }
      // The host's recorded lines are not cleared, so the sequences logged by the set-up are kept
      // as a base for tests to subtract.
      setUpSequences = host.count("BeginSequence: Complete");
      // A borrowed pointer, taken before the return hands the bridge over; it is good only while
      // the queue keeps that bridge.
      counting = b.get();
      return b;
    });
    gpWEXAQ = queue.get();
  }
  void TearDown() override {
    // Stop, then join, before the queue is reset below, because the thread is still inside
    // startQueue on that object.
    if (thread.joinable()) {
      queue->stopQueue();
      thread.join();
    }
    gpWEXAQ = nullptr;
    queue.reset();
    // The groups go after the queue and after the Roots, which die with the test body, so neither
    // is left holding a deleted group.
    for (RG* g : groups) delete g;
    gpUpdCtl = nullptr;
  }
  void startThread() {
    // The wait also makes sure that the factory has run on the new thread before a test reads
    // counting and setUpSequences.
    thread = std::thread([this] { queue->startQueue(); });
    ASSERT_TRUE(queue->waitIdle(kBound));
  }
  // The queue enabled and its bridge made, all on the test's thread.
  void enableHere() {
    queue->createBridge();
    queue->activate(1);
  }
  // The item comes from pools and has to go back through deleteResWork. The queue does that for
  // items it runs, refuses or drops with their owner; the test does it for items it dequeues.
  WorkBlock* work(WorkOwner* owner, int reason) { return pools.newResWork(owner, reason); }
  std::unique_ptr<Root> tree(const char* name) {
    auto* g = new RG();
    g->setName(name);
    // The fixture owns the group until TearDown; the Root gets a plain pointer and belongs to the
    // test.
    groups.emplace_back(g);
    return std::make_unique<Root>(g);
  }

  RecordingHost host;
  bool withCluster = true;
  int setUpSequences = 0;
  RecordingUpdCtl pools;
  std::unique_ptr<WexaQueue> queue;
  CountingBridge* counting = nullptr;
  std::thread thread;
  std::vector<RG*> groups;
};

// With no bridge and no activation, the real item goes straight back to the pool and leaves no
// reference behind. The null one does not reach deleteResWork, so the count is 1 and not 2.
TEST_F(QueueTest, WorkOfflineIsGivenBackAndNeverRuns) {
  ScriptedOwner owner;
  queue->enqueue(work(&owner, REPORT_STATE), false);
  queue->enqueue(nullptr, false);
  EXPECT_EQ(pools.returned.load(), 1);
  EXPECT_EQ(owner.ran.load(), 0);
  EXPECT_EQ(owner.refs.load(), 0);
  EXPECT_EQ(queue->invokeWEXA(WexaArgs<START_WEXA>{}, 0), RC_NOGO);  // not activated
}

TEST_F(QueueTest, WorkRunsInArrivalOrderAndGivesItsReferenceBack) {
  startThread();
  std::vector<int> order;
  std::mutex m;
  std::vector<std::unique_ptr<ScriptedOwner>> owners;
  // Each function copies its own i but shares order and m by reference, so the test must see the
  // queue idle before these go out of scope.
  for (int i = 0; i < 5; ++i)
    owners.push_back(std::make_unique<ScriptedOwner>([&, i](WorkBlock*) {
      std::lock_guard<std::mutex> g(m);
      order.push_back(i);
    }));
  for (auto& o : owners) queue->enqueue(work(o.get(), REPORT_STATE), false);
  ASSERT_TRUE(queue->waitIdle(kBound));
  // Read without the mutex, since an idle queue has no function left that could append.
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  for (auto& o : owners) EXPECT_EQ(o->refs.load(), 0);
  EXPECT_EQ(pools.returned.load(), 5);
  EXPECT_TRUE(gWEXAQ.load());
  EXPECT_EQ(host.lastState.load(), 1u);
}

TEST_F(QueueTest, HeldQueueKeepsNewWorkUntilActivated) {
  startThread();
  ScriptedOwner owner;
  // State 2 holds the queue: items are accepted and counted instead of given back, and going to
  // state 1 lets them run.
  queue->activate(2);
  EXPECT_TRUE(queue->enabled());  // held counts as enabled
  queue->enqueue(work(&owner, REPORT_STATE), false);
  EXPECT_EQ(queue->queuedCount(), 1u);
  EXPECT_EQ(owner.ran.load(), 0);
  queue->activate(1);
  ASSERT_TRUE(queue->waitIdle(kBound));
  EXPECT_EQ(owner.ran.load(), 1);
}

TEST_F(QueueTest, ThreeTreesInModeTwoAndAClosingItemMakeOneSequence) {
  startThread();
  auto t1 = tree("g1"), t2 = tree("g2"), t3 = tree("g3");
  std::vector<std::unique_ptr<ScriptedOwner>> owners;
  // Mode 2 opens a sequence, or joins the one already open, and leaves it open for the next item.
  for (Root* r : {t1.get(), t2.get(), t3.get()})
    owners.push_back(std::make_unique<ScriptedOwner>(
        [r](WorkBlock*) { EXPECT_EQ(gpWEXAQ->invokeWEXA(WexaArgs<DEFINE_TREE>{r}, 2), RC_OK); }));
  // A null tree in mode 0 closes the sequence that the three items before it left open.
  owners.push_back(std::make_unique<ScriptedOwner>(
      [](WorkBlock*) { EXPECT_EQ(gpWEXAQ->invokeWEXA(WexaArgs<DEFINE_TREE>{nullptr}, 0), RC_OK); }));
  // Held while the items arrive, so that the thread takes all four in one
  // drain.
  queue->activate(2);
  for (auto& o : owners) queue->enqueue(work(o.get(), DEFINE_TREE), false);
  queue->activate(1);
  ASSERT_TRUE(queue->waitIdle(kBound));
  EXPECT_EQ(host.count("BeginSequence: Complete") - setUpSequences, 1);
  EXPECT_EQ(counting->ends.load(), 1);
  for (const char* n :
       {"g1/ResGroup/Quor.ResourceGroup", "g2/ResGroup/Quor.ResourceGroup", "g3/ResGroup/Quor.ResourceGroup"})
    EXPECT_NE(IXOfindResource(counting->engine(), n), nullptr) << n;
  EXPECT_FALSE(queue->inSequence());
}

// No closing item follows the mode 2 call, so the queue itself has to end the sequence when it
// runs out of work. A lock depth of 0 shows that the engine lock was released too, and the group's
// resource shows that the definition was kept.
TEST_F(QueueTest, ASequenceLeftOpenIsClosedAfterTheDrain) {
  startThread();
  auto t1 = tree("g1");
  ScriptedOwner owner([&](WorkBlock*) { gpWEXAQ->invokeWEXA(WexaArgs<DEFINE_TREE>{t1.get()}, 2); });
  queue->enqueue(work(&owner, DEFINE_TREE), false);
  ASSERT_TRUE(queue->waitIdle(kBound));
  EXPECT_EQ(counting->ends.load(), 1);
  EXPECT_EQ(counting->engineLock()->getDepth(), 0u);
  EXPECT_NE(IXOfindResource(counting->engine(), "g1/ResGroup/Quor.ResourceGroup"), nullptr);
}

// Mode 1 joins the open sequence as mode 2 would, but closes it before returning. Two trees with
// one counted end mean that g2 was defined in the sequence g1 opened.
TEST_F(QueueTest, ModeOneInsideAnOpenSequenceEndsItBeforeAnswering) {
  enableHere();
  auto t1 = tree("g1"), t2 = tree("g2");
  EXPECT_EQ(queue->invokeWEXA(WexaArgs<DEFINE_TREE>{t1.get()}, 2), RC_OK);
  EXPECT_TRUE(queue->inSequence());
  EXPECT_EQ(queue->invokeWEXA(WexaArgs<DEFINE_TREE>{t2.get()}, 1), RC_OK);
  EXPECT_FALSE(queue->inSequence());
  EXPECT_EQ(counting->engineLock()->getDepth(), 0u);
  EXPECT_EQ(counting->ends.load(), 1);
  EXPECT_NE(IXOfindResource(counting->engine(), "g2/ResGroup/Quor.ResourceGroup"), nullptr);
}

// The end count tells the cases apart. The first mode 0 call runs alone and brings it to 1; mode 2
// then opens a second sequence; the next mode 0 call joins that one and leaves the count at 1; the
// null DEFINE_TREE closes it and makes it 2.
TEST_F(QueueTest, ModeZeroJoinsAnOpenSequenceAndModeZeroAloneRunsOneOfItsOwn) {
  enableHere();
  auto t1 = tree("g1");
  EXPECT_EQ(queue->invokeWEXA(WexaArgs<CHANGE_TREE>{t1.get()}, 0), RC_OK);
  EXPECT_EQ(counting->ends.load(), 1);
  EXPECT_EQ(queue->invokeWEXA(WexaArgs<CHANGE_TREE>{t1.get()}, 2), RC_OK);
  EXPECT_EQ(queue->invokeWEXA(WexaArgs<CHANGE_TREE>{t1.get()}, 0), RC_OK);
  EXPECT_TRUE(queue->inSequence());
  EXPECT_EQ(counting->ends.load(), 1);
  EXPECT_EQ(queue->invokeWEXA(WexaArgs<DEFINE_TREE>{nullptr}, 0), RC_OK);
  EXPECT_EQ(counting->ends.load(), 2);
  EXPECT_EQ(host.count("BeginSequence: Complete") - setUpSequences, 2);
}

// While the queue is held, the lock and the unlock each open and end their own sequence, hence two
// ends. In state 1 the same lock call gets RC_NOGO.
TEST_F(QueueTest, TreeLocksOfAHeldQueueAnswerOkInASequenceOfTheirOwn) {
  enableHere();
  queue->activate(2);
  EXPECT_EQ(queue->invokeWEXA(WexaArgs<LOCK_TREES>{nullptr, false}, 0), RC_OK);
  EXPECT_EQ(queue->invokeWEXA(WexaArgs<UNLOCK_TREES>{nullptr}, 0), RC_OK);
  EXPECT_EQ(counting->ends.load(), 2);
  queue->activate(1);
  // Not served yet by this bridge: refused, and the daemon goes on.
  EXPECT_EQ(queue->invokeWEXA(WexaArgs<LOCK_TREES>{nullptr, false}, 0), RC_NOGO);
  EXPECT_TRUE(host.fatalCodes().empty());
}

TEST_F(QueueTest, AnObjectCondemnedTwiceIsDeletedOnceAfterItsWorkIsDropped) {
  enableHere();
  std::atomic<int> destroyed{0};
  // Not deleted by the test, since the queue frees it. Its destructor adds to destroyed, which
  // lives on the test's stack and can still be read once the object is gone.
  auto* doomed = new ScriptedOwner(nullptr, &destroyed);
  // No thread is running, so this item is still queued when its owner is condemned.
  queue->enqueue(work(doomed, REPORT_STATE), false);
  ASSERT_EQ(queue->queuedCount(), 1u);
  queue->deleteMe(doomed);
  queue->deleteMe(doomed);
  // By the time this call returns, the delete list has been worked off: the owner's queued item is
  // back in the pool and the second deleteMe has caused no second delete.
  EXPECT_EQ(queue->invokeWEXA(WexaArgs<REPORT_NODE_USABILITY_STATE>{nullptr, 0u}, 0), RC_OK);
  EXPECT_EQ(destroyed.load(), 1);
  EXPECT_EQ(queue->queuedCount(), 0u);
  EXPECT_EQ(pools.returned.load(), 1);
}

// Dequeue takes an item off the queue and gives up the reference held for it, but does not return
// it to the pool, so the caller still has to call deleteResWork. Two queued items hold two
// references, which fall to 1 and then to 0.
TEST_F(QueueTest, DequeueDropsOneQueuedItemWithItsReference) {
  ScriptedOwner owner;
  WorkBlock* idle = work(&owner, REPORT_STATE);
  EXPECT_TRUE(queue->dequeue(idle));  // not activated: nothing to do
  pools.deleteResWork(idle);
  enableHere();
  WorkBlock* first = work(&owner, REPORT_STATE);
  WorkBlock* second = work(&owner, REPORT_STATE);
  queue->enqueue(first, false);
  queue->enqueue(second, false);
  EXPECT_EQ(owner.refs.load(), 2);
  EXPECT_TRUE(queue->dequeue(first));
  EXPECT_EQ(queue->queuedCount(), 1u);
  EXPECT_EQ(owner.refs.load(), 1);
  pools.deleteResWork(first);
  EXPECT_TRUE(queue->dequeue(nullptr));  // a null item: nothing to do
  EXPECT_TRUE(queue->dequeue(second));
  EXPECT_EQ(owner.refs.load(), 0);
  pools.deleteResWork(second);
}

// What ends the daemon: an engine call that failed, never bad data.
struct FatalCase {
  const char* name;
  // Codes for successive ends of work items; an empty list or a 0 lets the bridge's own code
  // through.
  std::vector<int> endAnswers;
  WexaCall call;
  WEXA_RC expected;
  // When true, the host must be told to stop exactly once, with code 10, and the queue must no
  // longer be enabled.
  bool fatal;
};

void PrintTo(const FatalCase& c, std::ostream* os) {
  qn_test::printFields(os, "name", c.name, "endAnswers", c.endAnswers, "selector",
                       static_cast<int>(selectorOf(c.call)), "expected", c.expected, "fatal", c.fatal);
}

class QueueFatalTest : public QueueTest, public ::testing::WithParamInterface<FatalCase> {
 protected:
  void SetUp() override {
    // The bridge factory reads this, so it has to be set before enableHere makes the bridge.
    withCluster = false;  // some cases need the cluster resource missing
    QueueTest::SetUp();
  }
};

TEST_P(QueueFatalTest, OnlyAFailedEngineCallEndsTheDaemon) {
  const FatalCase& c = GetParam();
  enableHere();
  // Has to follow enableHere, because counting is null until the bridge exists.
  counting->endAnswers = c.endAnswers;
  // With no sequence open, mode 0 runs a whole one, so the scripted end answer is met inside this
  // single call.
  int rc = queue->invokeWEXA(c.call, 0);
  EXPECT_EQ(rc, c.expected);
  EXPECT_EQ(host.fatalCodes().empty(), !c.fatal);
  if (c.fatal) {
    EXPECT_EQ(host.fatalCodes(), std::vector<int>{10});
  }
  EXPECT_EQ(queue->enabled(), !c.fatal);
  EXPECT_EQ(counting->engineLock()->getDepth(), 0u);  // released on every path
  if (c.expected != RC_OK) {
    EXPECT_FALSE(host.badAnswers().empty());
  }
}

// The names are used unfiltered as test names, so they may hold no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(Answers, QueueFatalTest,
                         ::testing::Values(
                             // The cluster resource is not there yet: bad data.
                             FatalCase{"ClusterMissing", {}, WexaArgs<SET_SESSION>{true}, RC_SNO, false},
                             // A node without a slot: bad data.
                             FatalCase{"NodeNotIndexed", {}, WexaArgs<DELETE_NODE>{nullptr}, RC_SNO, false},
                             // An end of work item answering 4 is a remark.
                             FatalCase{"EndAnswersFour", {4}, WexaArgs<STOP_WEXA>{true}, RC_SNO, false},
                             // A closing whose engine call failed.
                             FatalCase{"EndFails", {24}, WexaArgs<STOP_WEXA>{true}, RC_SNO, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- automation details for the publisher ----

struct DetailsCase {
  const char* what;
  ActType kind;
  // Goes into parm.i and selects the kind of target: 2 the managed resource, 8 the group, 16 the
  // equivalency. With 32 nothing is stored.
  std::int32_t nature;
  std::int32_t states;
  bool stored;
};

void PrintTo(const DetailsCase& c, std::ostream* os) {
  qn_test::printFields(os, "what", c.what, "kind", c.kind, "nature", c.nature, "states", c.states, "stored",
                       c.stored);
}

struct Stored {
  ResBase* obj;
  std::vector<std::int32_t> states;
  std::string constituent;
};
// Global because the sink's lambda captures nothing; TearDown empties it so that rows do not see
// each other's entries.
std::vector<Stored> gStored;

class AutomationDetailsTest : public ::testing::TestWithParam<DetailsCase> {
 protected:
  void SetUp() override {
    // The sink is set on the class and not on one queue, so it would outlast this fixture if
    // TearDown did not reset it.
    WexaQueue::setAutomationDetailsSink(
        [](ResBase* obj, const std::int32_t* states, std::int32_t n, const std::string& constituent) {
          gStored.push_back(Stored{obj, std::vector<std::int32_t>(states, states + n), constituent});
        });
    // The handles differ only in their second field, which is enough for the look-up to tell the
    // three objects apart.
    const qn_resource_handle rh{0x4000, 1, 0, 0, 0}, gh{0x4000, 2, 0, 0, 0}, eh{0x4000, 3, 0, 0, 0};
    res.setRsrcHndl(&rh);
    group.setRsrcHndl(&gh);
    equ.setRsrcHndl(&eh);
    core.add(&res, LISTMGDRSRC);
    core.add(&group, LISTRG);
    core.add(&equ, LISTEQU);
  }
  void TearDown() override {
    WexaQueue::setAutomationDetailsSink(nullptr);
    gStored.clear();
  }
  RecordingHost host;
  WexaQueue queue{host};
  wexa_test::HandleCore core;
  Resource res{RSRC_FLOATING};
  RG group;
  Equivalency equ;
};

TEST_P(AutomationDetailsTest, DetailsReachTheObjectOfTheirNatureAndEveryActionIsFreed) {
  const DetailsCase& c = GetParam();
  // Natures 2 and 32 both fall through to the resource. The node row therefore carries a handle
  // that does exist, and is turned down for its nature alone.
  ResBase* target = c.nature == 8    ? static_cast<ResBase*>(&group)
                    : c.nature == 16 ? static_cast<ResBase*>(&equ)
                                     : static_cast<ResBase*>(&res);
  const unsigned refs = target->getRefCt();
  auto* a = new Action(c.kind, nullptr);
  a->targetHndl = *ResBase::getRsrcHndl(target);
  a->parm.i = c.nature;
  a->automation_state_length = c.states;
  // The values count up from 100, so 11 states hold 100 to 110 and the first one is easy to check.
  a->automation_states = new std::int32_t[static_cast<std::size_t>(c.states)];
  for (std::int32_t i = 0; i < c.states; ++i) a->automation_states[i] = 100 + i;
  a->actConstituent = "ip/Fixed/Unknown/alpha";
  ActionList list{a};
  // Takes over the actions and empties the list, also for rows that store nothing; the test
  // deletes neither the action nor its array.
  queue.processAutomationActions(list);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(target->getRefCt(), refs) << c.what;  // the look-up's reference is given back
  if (!c.stored) {
    EXPECT_TRUE(gStored.empty()) << c.what;
    return;
  }
  ASSERT_EQ(gStored.size(), 1u) << c.what;
  EXPECT_EQ(gStored[0].obj, target);
  EXPECT_EQ(gStored[0].states.size(), static_cast<std::size_t>(c.states));
  EXPECT_EQ(gStored[0].states.front(), 100);
  EXPECT_EQ(gStored[0].constituent, "ip/Fixed/Unknown/alpha");
}

// Eleven states are stored and twelve are not, so these two rows pin the limit from both sides.
INSTANTIATE_TEST_SUITE_P(
    Rows, AutomationDetailsTest,
    ::testing::Values(DetailsCase{"managed resource", ACT_UPDATE_AUTOMATION_DETAILS, 2, 11, true},
                      DetailsCase{"group", ACT_UPDATE_AUTOMATION_DETAILS, 8, 3, true},
                      DetailsCase{"equivalency", ACT_UPDATE_AUTOMATION_DETAILS, 16, 1, true},
                      DetailsCase{"twelve states", ACT_UPDATE_AUTOMATION_DETAILS, 2, 12, false},
                      DetailsCase{"a node", ACT_UPDATE_AUTOMATION_DETAILS, 32, 3, false},
                      DetailsCase{"another kind", ACT_SEND_ONLINE, 2, 3, false}),
    [](const ::testing::TestParamInfo<DetailsCase>& i) { return wexa_test::caseName(i.param.what); });

}  // namespace

// Simulation: snapshot, the run's changes, delete and re-initialise, and the
// restore, as the bridge calls them; and the snapshot's byte form under
// corruption.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "wexae_internal.h"
#include "wexae_test_util.h"

namespace wexae_test {
namespace {

// Sets up a model with two configurations, groups, a request, a variable history and a queued
// order, then plays through snapshot, run and restore. `image()` turns model and queued orders
// into bytes, so a test takes it before the run and compares it afterwards. The order is
// `snapshot()`, `runChanges()`, `endRun()`; the snapshot file lives in a temporary directory of
// the test's own. The later tests feed damaged images straight to the reader.
class SimulationTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // `mkdtemp` writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/wexae-sim-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    path = dir + "/WEXA";
    IXOinsSetClusterName(e, "cl");
    ASSERT_EQ(IXOinsUpdateConfiguration(e, kNodes, IXO_CONFIG_UPDATE), 0);
    make("alpha/Node/Quor.PeerNode");
    ASSERT_EQ(IXOinsCompleteConfiguration(e), 0);
    ASSERT_EQ(IXOinsUpdateConfiguration(e, kResources, IXO_CONFIG_REPLACE), 0);
    makeGroup("Zenor", "web");
    IXOResourceSetVar(make("app"), "config/pointer", 0, "0x1234 0 0 0 0 0");
    relate("app", "RunsOn", "alpha/Node/Quor.PeerNode");
    relate("web", "HasMember", "app");
    IXOinsSelectAgent(e, "web");
    makeGroup("Server", "inner");
    IXOinsAddGroupMember(e, "inner");
    // Creating `inner` changed the selection, so `web` is selected again before the request is
    // added.
    select({"web"});
    IXOinsAddRequest(e, "desiredStatus", "zenor", "Nominal State: Online", 8, 0x740000, 0x100, 0, 0, nullptr);
    ASSERT_EQ(IXOinsCompleteConfiguration(e), 0);
    IXOResourceRecordVariableHistory(IXOfindResource(e, "app"), "config/pointer");
    // Written straight into the model, so that saving and restoring this data has an entry to
    // carry.
    e->model->loopProtection["app"] = 2;
    IXOsetSuspendResetLoopProtection(e, 1);  // the next evaluation keeps it
    // Stays in the queue when the snapshot is taken. After the restore it must be the one order
    // there.
    e->enqueueOrder(nullptr, "CMObserver", 1, IXOfindResource(e, "web"));
    IXOinsEvaluate(e);
  }

  void TearDown() override {
    // The file goes first because `rmdir` removes only an empty directory. Tests that wrote no
    // file end here too, so the answer is ignored.
    std::remove(path.c_str());
    rmdir(dir.c_str());
    EngineTest::TearDown();
  }

  // What happens in a run: inputs and orders that must all be forgotten.
  void runChanges() {
    IXOResourceSetVar(IXOfindResource(e, "app"), "status/reported", 8, "Failed");
    select({"web"});
    IXOinsAddRequest(e, "desiredStatus", "Operator", "Request Online", 4, 0x1728000, 0x40000100, 0, 0,
                     nullptr);
    // Carries another role than the order from `SetUp`, so a test can tell which of the two came
    // back.
    e->enqueueOrder(nullptr, "ClusterManager", 2, IXOfindResource(e, "app"));
    IXOinsEvaluate(e);
  }

  // The end of a run: every resource deleted, the instance made new, the
  // snapshot brought back. Answers of InitLoad, Load, Restore.
  std::vector<int> endRun(bool withFile = true) {
    Names all{"*"};
    IXOinsClearResourceSelection(e);
    IXOinsAddByName(e, all.get());
    IXOinsDeleteResource(e);
    IXOinsEvaluate(e);
    // The instance is renewed in place: `e` stays the same pointer and, as checked below, so does
    // its agent queue.
    Ixo_WEXAE_reinit(e);
    IXOinsSetClusterName(e, "cl");
    EXPECT_EQ(IXOgetAgentQueue(e), queue);
    // With no file a null goes into all three calls. The first two then answer 4, and the restore
    // works from the copy in memory.
    IFile* f = withFile ? IFile::fopen(path.c_str(), "rb", nullptr) : nullptr;
    std::vector<int> rcs;
    const char* texts[4] = {};
    Ixo_Int count = 0;
    // The three calls share one open file and run in this order, with no rewinding between them.
    rcs.push_back(IXOsimulationInitLoad(e, f, &texts[0], &texts[1], &texts[2], &texts[3], &count));
    initTexts.clear();
    // A text may be left null, and building a string from null is undefined, hence the marker. The
    // texts are copied before the next engine call.
    for (const char* t : texts) initTexts.push_back(t != nullptr ? t : "<null>");
    initCount = count;
    rcs.push_back(IXOsimulationLoad(e, f));
    rcs.push_back(IXOsimulationRestore(e, f));
    if (f != nullptr) IFile::fclose(f);
    return rcs;
  }

  int snapshot(bool withFile = true) {
    // Drops whatever snapshot may still be held, so each one starts from the same state.
    IXOsimulationPersistencyCompletion(e);
    IFile* f = withFile ? IFile::fopen(path.c_str(), "wb", nullptr) : nullptr;
    const int rc = IXOsimulationRecordSnapshot(e, f);
    // Closed before returning, so that `endRun` reads a complete file.
    if (f != nullptr) IFile::fclose(f);
    return rc;
  }

  std::string dir;
  std::string path;
  std::vector<std::string> initTexts;
  Ixo_Int initCount = 0;
};

TEST_F(SimulationTest, RestoresAModelIdenticalToTheOneBefore) {
  const auto before = image();
  std::list<char*> saved;
  // The list receives C strings that the caller owns and must release with `free`, as done below.
  ASSERT_EQ(IXOsaveBindLoopProtectionData(e, &saved), 0);
  ASSERT_EQ(snapshot(), 0);
  runChanges();
  // Guards the test itself: had the run changed nothing, an equal image at the end would prove
  // nothing.
  ASSERT_NE(image(), before);
  EXPECT_EQ(endRun(), (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(image(), before);
  EXPECT_EQ(initTexts[0], "cl");
  EXPECT_EQ(initTexts[1], "wexae-snapshot-2");
  EXPECT_EQ(initTexts[3], "ZENOR Nodes,ZENOR Resources");
  EXPECT_EQ(initCount, 6);
  // The orders queued before the run are back, the run's are gone.
  ASSERT_EQ(queue->orders.size(), 1u);
  EXPECT_EQ(queue->orders.front()->role, "CMObserver");

  // Emptied first, so that the entry found afterwards can only have come from the saved list.
  e->model->loopProtection.clear();
  ASSERT_EQ(IXOrestoreBindLoopProtectionData(e, &saved), 0);
  EXPECT_EQ(e->model->loopProtection, (std::map<std::string, Ixo_Int>{{"app", 2}}));
  for (char* s : saved) std::free(s);
  EXPECT_EQ(IXOsimulationPersistencyCompletion(e), 0);
  EXPECT_EQ(IXOsimulationRestore(e, nullptr), IXO_RC_NO_SNAPSHOT);
}

TEST_F(SimulationTest, WithoutAFileTheMemoryCopyRestores) {
  const auto before = image();
  // The answer only says that no file was written; the memory copy is taken all the same, as the
  // restore shows.
  EXPECT_EQ(snapshot(/*withFile=*/false), IXO_RC_NOTHING);
  runChanges();
  EXPECT_EQ(endRun(/*withFile=*/false), (std::vector<int>{4, 4, 0}));
  EXPECT_EQ(image(), before);
}

TEST_F(SimulationTest, ACorruptFileIsNotBelievedAndTheMemoryCopyRestores) {
  const auto before = image();
  ASSERT_EQ(snapshot(), 0);
  {
    // Opening for reading as well keeps the content, so `put` replaces a single byte and the
    // length stays the same.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(100);
    f.put('\x5A');
  }
  runChanges();
  EXPECT_EQ(endRun(), (std::vector<int>{4, 4, 0}));
  EXPECT_EQ(image(), before);
}

TEST_F(SimulationTest, AFailedSnapshotLeavesTheLiveModelAsItWas) {
  const auto before = image();
  // Makes the next snapshot fail. From then on changes are refused until
  // `IXOsimulationPersistencyCompletion` ends the simulation.
  e->failNextSnapshot = true;
  EXPECT_EQ(snapshot(), IXO_RC_NO_SNAPSHOT);
  // This pointer is used again after `endRun`, which is possible only because the deletion there
  // is refused.
  IxoResource* app = IXOfindResource(e, "app");
  EXPECT_EQ(IXOResourceSetVar(app, "status/reported", 8, "Failed"), IXO_RC_NO_SNAPSHOT);
  runChanges();
  const std::vector<int> rcs = endRun();
  EXPECT_EQ(rcs, (std::vector<int>{IXO_RC_NO_SNAPSHOT, IXO_RC_NO_SNAPSHOT, IXO_RC_NO_SNAPSHOT}));
  EXPECT_EQ(Ixo_WEXAE_reinit(e), IXO_RC_NO_SNAPSHOT);
  // The run's own order reached the queue through the seam; the model did not move.
  e->queues.front()->orders.pop_back();
  // The image includes the queued orders, so the order from `runChanges` had to be taken out
  // before comparing.
  EXPECT_EQ(image(), before);
  ASSERT_EQ(IXOsimulationPersistencyCompletion(e), 0);
  EXPECT_EQ(IXOResourceSetVar(app, "status/reported", 8, "Failed"), 0);
}

// ---- The byte form under corruption -------------------------------------

std::uint64_t fnv1a(const std::uint8_t* p, std::size_t n) {
  // 64-bit FNV-1a: each byte is XORed in before the multiplication. It must give the same sum as
  // the reader's own check, or the repaired images would be refused for the wrong reason.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (std::size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 0x100000001b3ULL;
  }
  return h;
}

void fixChecksum(std::vector<std::uint8_t>& b) {
  // The sum covers what follows the 32-byte head and sits in bytes 16 to 23, lowest byte first:
  // 0x0102 is stored as 02 01. The buffer must hold at least 32 bytes, as the unsigned subtraction
  // would wrap.
  const std::uint64_t sum = fnv1a(b.data() + 32, b.size() - 32);
  for (int i = 0; i < 8; ++i) b[16 + i] = static_cast<std::uint8_t>(sum >> (8 * i));
}

bool loads(const std::vector<std::uint8_t>& b, Ixo_WEXAE* e) {
  std::unique_ptr<wexae::Model> m;
  wexae::LoadedOrders o;
  return wexae::deserialize(b, e, m, o);
}

TEST_F(SimulationTest, EveryTornTailIsRefused) {
  const auto good = image();
  ASSERT_TRUE(loads(good, e));
  // Tries each length short of the full one, from the empty buffer up. Once length and check sum
  // are repaired, only the reader's own bounds checks are left to refuse the image.
  for (std::size_t n = 0; n < good.size(); ++n) {
    std::vector<std::uint8_t> torn(good.begin(), good.begin() + static_cast<long>(n));
    EXPECT_FALSE(loads(torn, e)) << n;
    if (n > 32) {
      // Also with a head that claims exactly what is there.
      for (int i = 0; i < 8; ++i) torn[8 + i] = static_cast<std::uint8_t>((n - 32) >> (8 * i));
      fixChecksum(torn);
      EXPECT_FALSE(loads(torn, e)) << n;
    }
  }
}

TEST_F(SimulationTest, ChangedBytesAreRefusedOrReadSafely) {
  const auto good = image();
  auto flipped = good;
  flipped[good.size() / 2] ^= 0x01;
  EXPECT_FALSE(loads(flipped, e));  // the check sum catches it
  auto magic = good;
  magic[0] ^= 0xFF;
  EXPECT_FALSE(loads(magic, e));
  for (std::uint8_t unknown : {std::uint8_t(0), std::uint8_t(3)}) {
    auto version = good;
    // The version byte lies in the head, outside the summed range, so the refusal comes from the
    // version and not from the check sum.
    version[4] = unknown;
    EXPECT_FALSE(loads(version, e)) << int(unknown);
  }
  // With the check sum made to fit, every changed byte is either refused
  // or read into a consistent model; none makes the reader overrun or loop.
  for (std::size_t i = 32; i < good.size(); ++i) {
    for (std::uint8_t v : {std::uint8_t(0x00), std::uint8_t(0xFF)}) {
      auto b = good;
      // The byte already has this value, so the image would be unchanged and valid.
      if (b[i] == v) continue;
      b[i] = v;
      fixChecksum(b);
      std::unique_ptr<wexae::Model> m;
      wexae::LoadedOrders o;
      if (wexae::deserialize(b, e, m, o)) {
        // Writing the accepted model out again must give the same length, which shows that nothing
        // was dropped or invented while reading.
        EXPECT_EQ(wexae::serialize(*m, wexae::ordersOf(o)).size(), b.size()) << i;
      }
    }
  }
}

}  // namespace
}  // namespace wexae_test

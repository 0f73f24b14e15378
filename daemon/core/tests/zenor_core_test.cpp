// The core object: installed version, defaults, gates, names, logic deck,
// registry, verification count and status text.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "morvane/shell/Group.h"
#include "morvane/objects/Node.h"
#include "morvane/objects/RG.h"
#include "morvane/objects/ResBaseList_MT.h"
#include "morvane/objects/Resource.h"
#include "morvane/shell/TimeBlock.h"
#include "morvane/shell/UpdCtl.h"
#include "morvane/shell/WorkBlock.h"
#include "morvane/shell/WEXAQ.h"
#include "morvane/shell/Worker.h"
#include "morvane/core/ZENOR.h"
#include "morvane/shell/ZENORMigration.h"
#include "qn_test/case_print.h"

namespace {

// A temporary node root with QN_ROOT pointing at it.
class TempRoot {
 public:
  // mkdtemp replaces the six X characters in place, so the template has to be a writable array and
  // not a pointer to a literal. QN_ROOT is set for the whole process, so a second TempRoot alive
  // at the same time would take it over.
  TempRoot() {
    char tmpl[] = "/tmp/zenor_core_XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("QN_ROOT", dir_.c_str(), 1);
  }
  // A failed removal is reported with ADD_FAILURE because the fatal ASSERT macros return from the
  // function and cannot be used in a destructor.
  ~TempRoot() {
    unsetenv("QN_ROOT");
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
  }
  // Writes `content` to the installed version file under the root.
  std::string writeVersion(const std::string& content) {
    // At first the path names only the directory, so that mkdir -p creates the parents. The file
    // name is appended after that; appended earlier, "version" would itself become a directory.
    std::string path = dir_ + "/usr/sbin/moxa/share/Quor.Morvane";
    std::string cmd = "mkdir -p '" + path + "'";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
    path += "/version";
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the path is returned. Binary mode keeps a trailing newline exactly as the case gives it.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

// One content of the version file and the expected answer. The version and text fields are
// compared only when read is true; the failing rows fill them with 0 and an empty text merely as
// placeholders.
struct VersionCase {
  const char* name;
  const char* content;  // null: no file
  bool read;
  std::uint32_t version;
  const char* text;
};

// GoogleTest finds this printer by argument-dependent lookup, so it has to stay in the same
// namespace as VersionCase.
void PrintTo(const VersionCase& c, std::ostream* os) {
  qn_test::printFields(os, "name", c.name, "content", c.content, "read", c.read, "version", c.version, "text",
                       c.text);
}

class VersionFile : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionFile, IsReadWholeAsOneHexadecimalNumber) {
  const VersionCase& c = GetParam();
  TempRoot root;
  // The root is freshly made, so nothing is called "none" in it. A case with null content keeps
  // this path and so tests a file that does not exist.
  std::string path = root.dir() + "/none";
  if (c.content != nullptr) path = root.writeVersion(c.content);
  std::uint32_t v = 0;
  std::string text;
  EXPECT_EQ(ZENOR::readInstalledVersion(path.c_str(), &v, &text), c.read);
  if (c.read) {
    EXPECT_EQ(v, c.version);
    EXPECT_EQ(text, c.text);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VersionFile,
    ::testing::Values(VersionCase{"plain", "0x03020203", true, 0x03020203, "3.2.2.3"},
                      VersionCase{"withNewline", "0x03020203\n", true, 0x03020203, "3.2.2.3"},
                      VersionCase{"onlyTenBytesCount", "0x03020203garbage", true, 0x03020203, "3.2.2.3"},
                      VersionCase{"short", "0x030202", false, 0, ""},
                      VersionCase{"zero", "0x00000000", false, 0, ""},
                      VersionCase{"missing", nullptr, false, 0, ""},
                      VersionCase{"topByteAbove15", "0x10020304", true, 0x10020304, "16.2.3.4"},
                      VersionCase{"lettersAreDigits", "0x0A0B0C0D", true, 0x0A0B0C0D, "10.11.12.13"},
                      VersionCase{"notANumber", "0xZZ020203", false, 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Records the work items the core object asks for.
class RecordingUpdCtl : public UpdCtl {
 public:
  // The reason is noted and the base class still makes the item, so the work really gets queued
  // and run. Tests can therefore check both what was asked for and what it did.
  WorkBlock* newResWork(WorkOwner* owner, int reason) override {
    reasons.push_back(reason);
    return UpdCtl::newResWork(owner, reason);
  }
  // The timer is noted but not passed on to the base class, so it is not released here. A test
  // that lets the core object give a timer back still owns it and has to delete it after looking
  // at timersBack.
  void deleteResTime(TimeBlock* t) override { timersBack.push_back(t); }
  std::vector<int> reasons;
  std::vector<TimeBlock*> timersBack;
};

// A provider with a settable member count.
class CountingProvider : public Provider {
 public:
  int getMemberCt() const override { return members.load(); }
  std::atomic<int> members{0};
};

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.writeVersion("0x03020203");
    gpUpdCtl = &pools_;
    ZENOR::setProviderFactory([](ZENOR*) -> Provider* { return new CountingProvider(); });
    core_ = new ZENOR(nullptr);
    gpZENOR.store(core_);
  }
  void TearDown() override {
    // The core object goes first, while the pools and the factory are still set, so its destructor
    // can still reach them. The global pointer is cleared afterwards because pools_ is destroyed
    // together with the fixture.
    delete core_;
    ZENOR::setProviderFactory(nullptr);
    gpUpdCtl = nullptr;
    setLiveOwnerCheck(nullptr);
  }
  // The downcast is unchecked and holds only because the factory set in SetUp makes a
  // CountingProvider. A test that installs another factory must not use this helper.
  CountingProvider& provider() { return *static_cast<CountingProvider*>(core_->getProvider()); }

  TempRoot root_;
  RecordingUpdCtl pools_;
  ZENOR* core_ = nullptr;
};

// The installed version comes from the file written in SetUp, but the active version starts at its
// own default: 0x01010100, shown as 1.1.1.0. Operational flags of 4 go with the default logic
// deck, and quorum state 2 is NO_QUORUM.
TEST_F(CoreTest, ConstructionGivesTheDefaults) {
  EXPECT_TRUE(gpGlobalTable.contains(core_));
  EXPECT_EQ(core_->getKind(), ZENOROBJ);
  ASSERT_NE(gpZENORMigration, nullptr);
  EXPECT_EQ(gpZENORMigration->getZENORInstallVersionNum(), 0x03020203u);
  EXPECT_STREQ(gpZENORMigration->getZENOR_IVN_STR(), "3.2.2.3");
  EXPECT_FALSE(supportsParallelResources);
  EXPECT_EQ(core_->getOperationalFlags(), 4u);
  EXPECT_EQ(core_->getTimeout(), 60u);
  EXPECT_EQ(core_->getOpQuorumState(), 2u);
  EXPECT_EQ(core_->getCritRsrcProtMethod(), 1u);
  EXPECT_EQ(core_->getLogicDeck(), kDefaultDeck);
  EXPECT_EQ(gActiveZENOR_VN.load(), 0x01010100u);
  EXPECT_STREQ(gActiveZENOR_VN_STR, "1.1.1.0");
  EXPECT_EQ(core_->getGroupAttr().groupName, "Quor.Morvane");
  EXPECT_EQ(core_->getGroupAttr().to, 180);
  for (int i = 0; i < 3; ++i) {
    ASSERT_NE(core_->getContainerResource(i), nullptr);
    EXPECT_TRUE(core_->getContainerResource(i)->isZENORObj());
  }
  EXPECT_EQ(core_->getCount(LISTMGDRSRC), 0);
  EXPECT_TRUE(gpTimerWorkerThread->isRunning());
}

// The flags the gates read, and what each gate answers.
struct GateCase {
  // The first nine values after the name are set on the core object, and the last four are the
  // answers expected from it. cmd and cmd2 belong to cmdAllowed and cmdAllowed2; upd and
  // updValidOnly belong to updAllowed called with false and with true.
  const char* name;
  bool inConfig, master, inConfigQuorum, disconnect, updInvalid, migration, inCluster, inSession;
  std::uint64_t masterId;
  cmd_allowed_t cmd, cmd2;
  bool upd, updValidOnly;
};

void PrintTo(const GateCase& c, std::ostream* os) {
  qn_test::printFields(os, "name", c.name, "inConfig", c.inConfig, "master", c.master, "inConfigQuorum",
                       c.inConfigQuorum, "disconnect", c.disconnect, "updInvalid", c.updInvalid, "migration",
                       c.migration, "inCluster", c.inCluster, "inSession", c.inSession, "masterId",
                       c.masterId, "cmd", c.cmd, "cmd2", c.cmd2, "upd", c.upd, "updValidOnly",
                       c.updValidOnly);
}

// CoreTest already derives from ::testing::Test, so the parameter comes from WithParamInterface.
// TestWithParam would bring in a second Test base and make the fixture ambiguous.
class Gates : public CoreTest, public ::testing::WithParamInterface<GateCase> {};

TEST_P(Gates, TestsRunInTheirOrder) {
  const GateCase& c = GetParam();
  core_->setInConfig(c.inConfig);
  core_->setMaster(c.master);
  core_->setInConfigQuorum(c.inConfigQuorum);
  core_->setDisconnect(c.disconnect);
  core_->setUpdInvalid(c.updInvalid);
  core_->setInMigration(c.migration);
  core_->setInCluster(c.inCluster ? 1 : 0);
  core_->setInSession(c.inSession);
  core_->setMasterID(c.masterId);
  // The two command gates part only over the configuration quorum: without it the first answers
  // CMD_NOT_INQUORUM and the second CMD_OK. updAllowed(true) still says yes outside the
  // configuration, during a disconnect or migration and without a session, but no when the node is
  // not master or not in the cluster.
  EXPECT_EQ(core_->cmdAllowed(), c.cmd);
  EXPECT_EQ(core_->cmdAllowed2(), c.cmd2);
  EXPECT_EQ(core_->updAllowed(false), c.upd);
  EXPECT_EQ(core_->updAllowed(true), c.updValidOnly);
}

// Most rows change one flag of allGood, so the changed answer can be put down to that flag. The
// two rows with "Beats" in their name change two at once to fix which test comes first: with
// disconnect and migration both set, the answer is CMD_REPLICATE_ERR and not
// CMD_MIGRATION_INPROCESS. A new gate needs a row of each kind.
INSTANTIATE_TEST_SUITE_P(Cases, Gates,
                         ::testing::Values(
                             //        name          inCfg  master inCQ  disc   updInv migr   inCl   sess mid
                             GateCase{"allGood", true, true, true, false, false, false, true, true, 7, CMD_OK,
                                      CMD_OK, true, true},
                             GateCase{"notInConfig", false, true, true, false, false, false, true, true, 7,
                                      CMD_TOO_EARLY, CMD_TOO_EARLY, false, true},
                             GateCase{"noMasterKnownBeatsInvalid", true, true, true, false, true, false, true,
                                      true, 0, CMD_TOO_EARLY, CMD_TOO_EARLY, false, false},
                             GateCase{"noConfigQuorum", true, true, false, false, false, false, true, true, 7,
                                      CMD_NOT_INQUORUM, CMD_OK, true, true},
                             GateCase{"disconnectBeatsMigration", true, true, true, true, false, true, true,
                                      true, 7, CMD_REPLICATE_ERR, CMD_REPLICATE_ERR, false, true},
                             GateCase{"migration", true, true, true, false, false, true, true, true, 7,
                                      CMD_MIGRATION_INPROCESS, CMD_MIGRATION_INPROCESS, false, true},
                             GateCase{"notMaster", true, false, true, false, false, false, true, true, 7,
                                      CMD_OK, CMD_OK, false, false},
                             GateCase{"notInCluster", true, true, true, false, false, false, false, true, 7,
                                      CMD_OK, CMD_OK, false, false},
                             GateCase{"noSession", true, true, true, false, false, false, true, false, 7,
                                      CMD_OK, CMD_OK, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Bit 4 selects the default deck and bit 8 the R3 deck. 12 is 8 + 4, so both bits are set and the
// order in which they are tested decides. With 0 the flags are stored but the deck chosen before
// remains.
TEST_F(CoreTest, DeckFollowsTheOperationalFlags) {
  core_->setOperationalFlags(8);
  EXPECT_EQ(core_->getLogicDeck(), kR3Deck);
  core_->setOperationalFlags(0);  // neither bit: the deck stays
  EXPECT_EQ(core_->getLogicDeck(), kR3Deck);
  EXPECT_EQ(core_->getOperationalFlags(), 0u);
  core_->setOperationalFlags(12);  // mask 4 wins
  EXPECT_EQ(core_->getLogicDeck(), kDefaultDeck);
  // The path handed in may be the one the core object holds.
  std::string held = core_->getLogicDeck();
  core_->setLogicDeck(held.c_str());
  EXPECT_EQ(core_->getLogicDeck(), held);
}

// These functions are static and need no core object, which is why the test has no fixture. Each
// name table is probed at its last valid value and one past it, so an entry added to a table moves
// both numbers.
TEST(CoreNames, OutOfRangeValuesHaveTheirOwnText) {
  EXPECT_STREQ(ZENOR::getCritRsrcProtMethodStr(7), "DISABLE_MODE");
  EXPECT_STREQ(ZENOR::getCritRsrcProtMethodStr(8), "UNKNOWN CRITICAL RESOURCE PROTECTION METHOD");
  EXPECT_STREQ(ZENOR::getQuorumState(2), "NO_QUORUM");
  EXPECT_STREQ(ZENOR::getQuorumState(3), "UNKNOWN QUORUM STATE");
  EXPECT_STREQ(ZENOR::getQuorumTypeStr(2), "OLVEX_MODE");
  EXPECT_STREQ(ZENOR::getQuorumTypeStr(4), "UNKNOWN QUORUM TYPE");
  EXPECT_STREQ(printBoolean(1), "TRUE");
  EXPECT_STREQ(printBoolean(2), "FALSE");
  EXPECT_EQ(ZENOR::swap16(0x1234), 0x3412);
  EXPECT_EQ(ZENOR::swap32(0x01020304u), 0x04030201u);
  // 0x4000 lies within the low 16 bits and reads as fixed. 0x40000 has only zeros there, so it is
  // not fixed even though the same digit appears higher up.
  qn_resource_handle fixed{0x4000, 1, 2, 3, 4}, floating{0x40000, 1, 2, 3, 4};
  EXPECT_TRUE(ZENOR::isAFixedRsrc(&fixed));
  EXPECT_FALSE(ZENOR::isAFixedRsrc(&floating));  // only the low 16 bits count
  // The active version is compared as a plain number: 0x02030000 enables code that asks for
  // exactly that version, but not code asking for 0x02030001.
  gActiveZENOR_VN.store(0x02030000);
  EXPECT_TRUE(ZENOR::codeEnabled(0x02030000));
  EXPECT_FALSE(ZENOR::codeEnabled(0x02030001));
  // The active version is a process-wide global that outlives this test. Left at 0x02030000, it
  // could reach tests that run later in the same process and expect the default.
  gActiveZENOR_VN.store(kDefaultActiveVersion);
}

// A file that cannot be opened gives an empty string and no error, so a missing golden file shows
// up as a text mismatch in the comparison.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(CoreTest, StatusTextMatchesTheGoldenFile) {
  // The names hold %s and %d on purpose. They must come out unchanged, which they would not if a
  // name were ever used as part of a format string.
  core_->setMyNodeName("node%s1");
  core_->setMasterName("node%d2");
  core_->setMasterNodeNum(2);
  core_->setNodeCnt(5);
  // Two members of five nodes are below the quorum count of 3. Raising the members to 3 further
  // down reaches that count, and the jeopardy line must then say FALSE.
  provider().members.store(2);
  core_->setQuorumCt(3);
  core_->setStartupQuorumCt(2);
  core_->setOpQuorumState(HAS_QUORUM);
  core_->setInConfigQuorum(true);
  core_->setInConfig(true);
  core_->setJoined(true);
  core_->setOurCVN(0x0000000200000001ull);
  core_->setAsyncError();
  // The version in force, as a migration or the peers' configuration set it
  // after the start.
  const std::uint32_t startAVN = gActiveZENOR_VN.exchange(0x03020203u);
  std::string text = core_->statusText();
  EXPECT_EQ(text, readFile(std::string(GOLDEN_DIR) + "/status_five_nodes.txt"));
  int lines = 0;
  for (char ch : text) lines += ch == '\n';
  // The count works out as one leading line end plus the 16 between the 17 lines. A line added to
  // the status text changes this number as well as the golden file.
  EXPECT_EQ(lines, 17);  // 17 labelled lines after a leading line end, the last without one
  provider().members.store(3);
  EXPECT_NE(core_->statusText().find("In Jeopardy          : FALSE"), std::string::npos);
  gActiveZENOR_VN.store(kDefaultActiveVersion);
  EXPECT_NE(core_->statusText().find("Our AVN              : 1.1.1.0\n"), std::string::npos);
  gActiveZENOR_VN.store(startAVN);
}

// ---------------------------------------------------------------- registry

qn_resource_handle handle(std::uint32_t id) { return {0x4001, id, 0, 0, 0}; }

// In the managed resource list a handle stands for one resource: a and b share theirs, the count
// stays 1, and the lookup answers b, the later one. The group list behaves differently, as it
// keeps several objects of one handle and answers the first listed.
TEST_F(CoreTest, ManagedResourcesAreCountedByHandle) {
  Resource a, b;
  qn_resource_handle h = handle(1);
  a.setRsrcHndl(&h);
  b.setRsrcHndl(&h);
  core_->enqueue(LISTMGDRSRC, &a);
  core_->enqueue(LISTMGDRSRC, &b);
  EXPECT_EQ(core_->getCount(LISTMGDRSRC), 1);
  EXPECT_EQ(core_->findRsrcByRH(LISTMGDRSRC, &h, false), &b);
  // p starts out non-null so that the null afterwards proves dequeue wrote to it. The managed list
  // hands nothing out this way even though b is still in it; b leaves only through removeThis.
  ResBase* p = &a;
  core_->dequeue(LISTMGDRSRC, p);
  EXPECT_EQ(p, nullptr);
  core_->removeThis(LISTMGDRSRC, &b);
  EXPECT_EQ(core_->getCount(LISTMGDRSRC), 0);
  core_->dequeue(LISTRG, p);
  EXPECT_EQ(p, nullptr);
}

// With the last argument true the lookup passes over objects that are not valid or are marked for
// deletion; with false it finds them all the same. The marked object is also made valid, so only
// its mark can be what keeps it out.
TEST_F(CoreTest, LockedLookupSkipsInvalidAndMarkedObjects) {
  Resource valid, invalid, marked;
  qn_resource_handle h1 = handle(1), h2 = handle(2), h3 = handle(3);
  valid.setRsrcHndl(&h1);
  invalid.setRsrcHndl(&h2);
  marked.setRsrcHndl(&h3);
  for (Resource* r : {&valid, &invalid, &marked}) {
    r->setName("r");
    core_->enqueue(LISTMGDRSRC, r);
  }
  valid.setValid(true, false);
  marked.setValid(true, false);
  marked.setDeleteMe(true);
  EXPECT_EQ(core_->findRsrcByRH(LISTMGDRSRC, &h1, true), &valid);
  // A lookup with true also takes a reference for the caller, who has to give it back with decRef.
  // The failed lookups below return null and so leave nothing to give back.
  EXPECT_EQ(valid.getRefCt(), 1u);
  valid.decRef(false);
  EXPECT_EQ(core_->findRsrcByRH(LISTMGDRSRC, &h2, true), nullptr);
  EXPECT_EQ(core_->findRsrcByRH(LISTMGDRSRC, &h3, true), nullptr);
  EXPECT_EQ(core_->findRsrcByRH(LISTMGDRSRC, &h2, false), &invalid);
  EXPECT_EQ(core_->findRsrcByRH(LISTMGDRSRC, &h3, false), &marked);
  marked.setDeleteMe(false);
  // The resources live on the stack, so they have to be off the list before the function ends;
  // otherwise the core object would keep pointers to destroyed objects.
  for (Resource* r : {&valid, &invalid, &marked}) core_->removeThis(LISTMGDRSRC, r);
}

// A walk that has returned null is over: g3 is added at the end afterwards, yet getNext still
// answers null. Only getFirst starts a new walk. Its true argument removes the object it returns,
// which takes the count from 3 to 2.
TEST_F(CoreTest, WalksEndWithNullAndStayThere) {
  EXPECT_EQ(core_->getFirst(LISTRG, false), nullptr);
  RG g1, g2;
  core_->enqueue(LISTRG, &g1);
  core_->enqueue(LISTRG, &g2);
  EXPECT_EQ(core_->getFirst(LISTRG, false), &g1);
  EXPECT_EQ(core_->getNext(LISTRG, false), &g2);
  EXPECT_EQ(core_->getNext(LISTRG, false), nullptr);
  RG g3;
  core_->enqueue(LISTRG, &g3);
  EXPECT_EQ(core_->getNext(LISTRG, false), nullptr);  // until the next getFirst
  EXPECT_EQ(core_->getFirst(LISTRG, true), &g1);      // and taken out
  EXPECT_EQ(core_->getCount(LISTRG), 2);
  core_->removeThis(LISTRG, &g2);
  core_->removeThis(LISTRG, &g3);
}

// Without a node name the first listed match wins, here the floating resource. With "n1" it is
// passed over although its node is n1 too, because only fixed resources are matched by node. For
// the same reason the group is not found once a node is given.
TEST_F(CoreTest, NameLookupWithANodeMatchesOnlyFixedResourcesThere) {
  Node n1(1, 11);
  n1.setName("n1");
  Resource floating(RSRC_FLOATING), fixed(RSRC_FIXED);
  RG group;
  for (ResBase* o : std::vector<ResBase*>{&floating, &group, &fixed}) o->setName("web");
  floating.setNode(&n1);
  fixed.setNode(&n1);
  core_->enqueue(LISTRG, &group);
  core_->enqueue(LISTMGDREL, &floating);
  core_->enqueue(LISTMGDREL, &fixed);
  EXPECT_EQ(core_->findRsrcByName(LISTMGDREL, "web", nullptr), &floating);
  EXPECT_EQ(core_->findRsrcByName(LISTMGDREL, "web", "n1"), &fixed);
  EXPECT_EQ(core_->findRsrcByName(LISTRG, "web", "n1"), nullptr);
  EXPECT_EQ(core_->findRsrcByName(LISTMGDREL, "web", "n2"), nullptr);
  core_->removeThis(LISTRG, &group);
  core_->removeThis(LISTMGDREL, &floating);
  core_->removeThis(LISTMGDREL, &fixed);
}

// The typed lists are looked up through indexes: what an object is renamed
// or re-handled to after it was listed must be found, and what it was
// before must not.
TEST_F(CoreTest, ALookupFollowsANameOrHandleChangedAfterListing) {
  // This local function hides the namespace-level one of the same name. Its header is 0x40000,
  // whose low 16 bits are zero, so these handles do not count as fixed.
  auto handle = [](std::uint32_t n) {
    qn_resource_handle h{};
    h.header = 4u << 16;
    h.id4 = n;
    return h;
  };
  const qn_resource_handle h1 = handle(1), h2 = handle(2);
  RG g;
  g.setName("before");
  g.setRsrcHndl(&h1);
  core_->enqueue(LISTRG, &g);
  // Name and handle change while the group is already listed, with no call to the core object in
  // between. The old keys have to stop matching as well; an index that only added the new ones
  // would still answer "before" and h1.
  g.setName("after");
  g.setRsrcHndl(&h2);
  EXPECT_EQ(core_->findRsrcByName(LISTRG, "after", nullptr), &g);
  EXPECT_EQ(core_->findRsrcByName(LISTRG, "before", nullptr), nullptr);
  EXPECT_EQ(core_->findRsrcByRH(LISTRG, &h2, false), &g);
  EXPECT_EQ(core_->findRsrcByRH(LISTRG, &h1, false), nullptr);
  // Named only after it was listed.
  RG late;
  core_->enqueue(LISTRG, &late);
  EXPECT_EQ(core_->findRsrcByName(LISTRG, "late", nullptr), nullptr);
  late.setName("late");
  EXPECT_EQ(core_->findRsrcByName(LISTRG, "late", nullptr), &late);
  core_->removeThis(LISTRG, &g);
  core_->removeThis(LISTRG, &late);
  // Removal has to clear the entries under the current name and handle, not those the group had
  // when it was listed. A leftover entry would point at a stack object that is about to be
  // destroyed.
  EXPECT_EQ(core_->findRsrcByName(LISTRG, "after", nullptr), nullptr);
  EXPECT_EQ(core_->findRsrcByRH(LISTRG, &h2, false), nullptr);
}

// Among objects of one name or handle the one listed first is answered;
// every way out of a list (removal, the walk that takes out, dequeue)
// also takes the object out of the look-ups.
TEST_F(CoreTest, ALookupAnswersTheFirstListedAndForgetsWhatLeft) {
  const qn_resource_handle h{4u << 16, 0, 0, 0, 7};
  RG a, b, c;
  for (RG* g : {&a, &b, &c}) {
    g->setName("same");
    g->setRsrcHndl(&h);
  }
  // The list becomes b, a, c, a. b goes in first although a is declared first, so the answer shows
  // list order and not the order of the objects in memory.
  core_->enqueue(LISTRG, &b);
  core_->enqueue(LISTRG, &a);
  core_->enqueue(LISTRG, &c);
  core_->enqueue(LISTRG, &a);  // twice: a removal takes both entries
  EXPECT_EQ(core_->findRsrcByName(LISTRG, "same", nullptr), &b);
  EXPECT_EQ(core_->findRsrcByRH(LISTRG, &h, false), &b);
  // Taking b out leaves a, c, a, so the name now answers a. Removing a drops both of its entries
  // and leaves c alone, which is why the count is 1 and the handle answers c.
  EXPECT_EQ(core_->getFirst(LISTRG, true), &b);
  EXPECT_EQ(core_->findRsrcByName(LISTRG, "same", nullptr), &a);
  core_->removeThis(LISTRG, &a);
  EXPECT_EQ(core_->getCount(LISTRG), 1);
  EXPECT_EQ(core_->findRsrcByRH(LISTRG, &h, false), &c);
  ResBase* out = nullptr;
  core_->dequeue(LISTRG, out);
  EXPECT_EQ(out, &c);
  EXPECT_EQ(core_->findRsrcByName(LISTRG, "same", nullptr), nullptr);
  EXPECT_EQ(core_->findRsrcByRH(LISTRG, &h, false), nullptr);
}

TEST_F(CoreTest, ClassSlotsAndListNames) {
  core_->setZENORclass(LISTZENORCNTRL, 77);
  // 11 lies outside the slots: the write is ignored and the read gives 0 instead of 88.
  core_->setZENORclass(11, 88);
  EXPECT_EQ(core_->getZENORclass(LISTZENORCNTRL), 77);
  EXPECT_EQ(core_->getZENORclass(11), 0);
  // Fifteen characters are just enough for "LISTZENORCNTRL", 14 letters and the ending null. A
  // longer list name would need a larger buffer here and at any other caller that sizes it this
  // way.
  char name[15];
  ZENOR::getListName(name, LISTPARRES);
  EXPECT_STREQ(name, "Unknown list");
  ZENOR::getListName(name, LISTZENORCNTRL);
  EXPECT_STREQ(name, "LISTZENORCNTRL");
  ZENOR::getListName(name, static_cast<Lists>(12));
  EXPECT_STREQ(name, "Unknown list");
}

// Two walkers each see every object that stays in the list exactly once
// while a third thread adds and removes others.
TEST_F(CoreTest, ConcurrentWalkersDoNotDisturbEachOther) {
  constexpr int kStable = 200;
  // The vectors get their full size at once and never grow. The list holds pointers to their
  // elements, so a reallocation would leave those dangling.
  std::vector<RG> stable(kStable);
  std::vector<RG> churn(50);
  for (RG& g : stable) core_->enqueue(LISTRG, &g);
  std::atomic<bool> stop{false};
  // Each pass adds all 50 groups and then removes them, and stop is read only between passes. When
  // the thread ends, none of the churn groups is left in the list.
  std::thread mutator([&] {
    while (!stop.load()) {
      for (RG& g : churn) core_->enqueue(LISTRG, &g);
      for (RG& g : churn) core_->removeThis(LISTRG, &g);
    }
  });
  auto walk = [&](std::vector<int>* seen) {
    for (int round = 0; round < 20; ++round) {
      // A multiset keeps repeats, so a stable group that was visited twice fails the test just
      // like one that was missed. Churn groups may or may not turn up and are not counted.
      std::multiset<const ResBase*> got;
      for (ResBase* o = core_->getFirst(LISTRG, false); o != nullptr; o = core_->getNext(LISTRG, false))
        got.insert(o);
      int count = 0;
      for (RG& g : stable) count += static_cast<int>(got.count(&g)) == 1 ? 1 : 0;
      seen->push_back(count);
    }
  };
  std::vector<int> a, b;
  std::thread w1(walk, &a), w2(walk, &b);
  w1.join();
  w2.join();
  // The mutator is stopped only after both walkers have joined, so the list keeps changing during
  // all 20 rounds of each. The results are then read with no other thread writing them.
  stop.store(true);
  mutator.join();
  for (int c : a) EXPECT_EQ(c, kStable);
  for (int c : b) EXPECT_EQ(c, kStable);
  for (RG& g : stable) core_->removeThis(LISTRG, &g);
}

// ---------------------------------------------------------------- verification count

TEST_F(CoreTest, LastVerificationEndsTheTimerAndEntersTheConfigurationOnce) {
  // The count goes to 2, then to 1, where nothing happens yet, then to 0, which ends the
  // verification, cancels the timer and queues one work item. The calls before the start and after
  // the end must neither bring the count below zero nor queue a second item.
  core_->decVerifyCnt();  // not counting: nothing
  EXPECT_TRUE(pools_.reasons.empty());
  auto* timer = new TimeBlock();
  timer->init(60, core_);
  // The timer is really started, so that testTimer answering false later shows it was cancelled
  // and not that it never ran.
  gpTimerWorkerThread->startTimer(timer, false);
  core_->startVerify(timer);
  core_->incVerifyCnt();
  core_->incVerifyCnt();
  core_->decVerifyCnt();
  EXPECT_EQ(core_->getVerifyCnt(), 1u);
  EXPECT_TRUE(pools_.reasons.empty());
  core_->decVerifyCnt();
  EXPECT_FALSE(core_->isVerifying());
  EXPECT_FALSE(gpTimerWorkerThread->testTimer(timer, false));
  EXPECT_EQ(pools_.timersBack, (std::vector<TimeBlock*>{timer}));
  core_->decVerifyCnt();
  EXPECT_EQ(pools_.reasons, (std::vector<int>{1}));
  // The recording pools only noted the timer when it was given back, so the test releases it,
  // after the last comparison that uses its address.
  delete timer;
  // The queued item holds a reference on the core object until it has run.
  for (int i = 0; i < 100000 && core_->getRefCt() != 0; ++i) std::this_thread::yield();
  // The wait above is bounded, so a reference that is never dropped fails here instead of hanging.
  // TearDown deletes the core object next, and a work item must not still be using it then.
  EXPECT_EQ(core_->getRefCt(), 0u);
}

}  // namespace

#include "ZenorPublisher.h"

namespace {

// A publisher facade that records what it is asked to check.
class RecordingPublisher : public ZenorPublisher {
 public:
  RecordingPublisher() : ZenorPublisher(nullptr) {}
  cu_error_t* validateConsumerList(const char* names, const char* enabled, char** newList,
                                   bool flag) override {
    // A std::string cannot be built from a null pointer, so null is noted as "(null)". The real
    // check in the base class still runs and decides the result.
    asked.push_back(names != nullptr ? names : "(null)");
    return ZenorPublisher::validateConsumerList(names, enabled, newList, flag);
  }
  std::vector<std::string> asked;
};

class SubscriberTest : public CoreTest {
 protected:
  void SetUp() override {
    // The publisher is set before the core object is made and cleared only after it is deleted, so
    // it is there for the core object's whole life.
    gpPubM = &pub;
    CoreTest::SetUp();
  }
  void TearDown() override {
    CoreTest::TearDown();
    gpPubM = nullptr;
  }
  // An array of subscribers, each a structured value whose first field is
  // the text given.
  std::string check(std::vector<const char*> texts) {
    std::vector<qn_structured_data*> sds;
    // One block holds the array header and a value for each text. calloc zeroes it, so any field
    // not filled in below is zero.
    auto* arr =
        static_cast<qn_array_t*>(std::calloc(1, sizeof(qn_array_t) + texts.size() * sizeof(qn_value_t)));
    arr->element_count = static_cast<std::uint32_t>(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      auto* sd = static_cast<qn_structured_data*>(
          std::calloc(1, sizeof(qn_structured_data) + sizeof(qn_sd_element_t)));
      sd->element_count = 1;
      sd->elements[0].data_type = QN_CHAR_PTR;
      // The field is not const, but the texts are string literals. The code under test may read
      // them but must neither write to them nor free them.
      sd->elements[0].value.str = const_cast<char*>(texts[i]);
      arr->elements[i].sd = sd;
      sds.push_back(sd);
    }
    char* out = nullptr;
    // An empty list is passed as a null array, not as an array with a count of 0. A null return
    // value means no error, and the joined text comes back through out, which the caller has to
    // free.
    EXPECT_EQ(core_->validateSubscribers(texts.empty() ? nullptr : arr, &out), nullptr);
    std::string result = out != nullptr ? out : "(null)";
    std::free(out);
    for (auto* sd : sds) std::free(sd);
    std::free(arr);
    return result;
  }
  RecordingPublisher pub;
};

// Texts are joined with a blank. No subscriber gives an empty text and a single empty one gives a
// blank, both without asking the publisher; two empty ones also join to a blank, but that one is
// checked.
TEST_F(SubscriberTest, EmptyTextsAreValidatedOnlyWhenTheyJoinToABlank) {
  EXPECT_EQ(check({}), "");
  EXPECT_EQ(check({""}), " ");
  EXPECT_TRUE(pub.asked.empty());
  EXPECT_EQ(check({"", ""}), " ");
  EXPECT_EQ(pub.asked, (std::vector<std::string>{" "}));
  EXPECT_EQ(check({"a", "b"}), "a b");
}

TEST_F(CoreTest, ExcludedNodesAreCopied) {
  qn_resource_handle h1{1, 2, 3, 4, 5};
  auto* arr = static_cast<qn_array_t*>(std::calloc(1, sizeof(qn_array_t) + sizeof(qn_value_t)));
  arr->element_count = 1;
  arr->elements[0].rh = &h1;
  // The array is freed right after this call, so the entry read below must be a copy. The value 5
  // is the last field of h1, which shows that the whole handle was taken over. Passing null
  // empties the list.
  core_->setExcludedNodes(arr);
  std::free(arr);
  ASSERT_EQ(core_->getExcludedNodes().size(), 1u);
  EXPECT_EQ(core_->getExcludedNodes()[0].id4, 5u);
  core_->setExcludedNodes(nullptr);
  EXPECT_TRUE(core_->getExcludedNodes().empty());
}

}  // namespace

namespace {

// An engine queue that records what the core object hands it.
class HandOverQueue : public WEXAQ {
 public:
  // The values are copied because the work item goes back to the pools inside enqueue and must not
  // be looked at afterwards.
  struct Item {
    int reason;
    std::uint32_t ms;
    bool locked;
    WorkOwner* owner;
  };
  // The state decides what engineEnabled answers for this queue. No thread is started here; items
  // are recorded in the caller's own call.
  explicit HandOverQueue(bool on) { state_.store(on ? kStateActive : kStateInactive); }
  void enqueue(WorkBlock* work, bool locked) override {
    items.push_back({work->getReason(), work->parm.ms, locked, work->getResOwner()});
    if (gpUpdCtl != nullptr) gpUpdCtl->deleteResWork(work);
  }
  int invokeWEXA(const WexaCall& call, unsigned mode) override {
    calls.emplace_back(selectorOf(call), mode);
    return 0;
  }
  // The object is only noted, not deleted. The test passes a resource that lives on its stack.
  void deleteMe(WorkOwner* obj) override { deleted.push_back(obj); }
  std::vector<Item> items;
  std::vector<std::pair<int, unsigned>> calls;
  std::vector<WorkOwner*> deleted;
};

// The objects' work, engine calls and deletions reach the engine queue and
// the pools the core object has; while it has no queue they are refused
// and nothing is handed over.
TEST_F(CoreTest, TheObjectsCallsReachTheQueueAndThePoolsTheCoreHas) {
  // The fixture's own queue is kept and put back before the test ends. The replacement is a local
  // variable, and the global must not still point to it when TearDown deletes the core object.
  WEXAQ* own = gpWEXAQ;
  EXPECT_FALSE(core_->engineEnabled());  // its own least queue never runs
  HandOverQueue queue(true);
  gpWEXAQ = &queue;
  Resource r(RSRC_FIXED);
  workparm_t parm{};
  parm.ms = 7;
  EXPECT_TRUE(core_->engineEnabled());
  EXPECT_TRUE(core_->queueWork(&r, REPORT_STATE, true, parm));
  ASSERT_EQ(queue.items.size(), 1u);
  EXPECT_EQ(queue.items[0].reason, REPORT_STATE);
  EXPECT_EQ(queue.items[0].ms, 7u);
  EXPECT_TRUE(queue.items[0].locked);
  EXPECT_EQ(queue.items[0].owner, static_cast<WorkOwner*>(&r));
  ASSERT_FALSE(pools_.reasons.empty());
  EXPECT_EQ(pools_.reasons.back(), REPORT_STATE);  // the item came from the pools
  EXPECT_EQ(core_->engineCall(WexaArgs<UNLOCK_TREE>{nullptr}, 1), 0);
  EXPECT_EQ(queue.calls, (std::vector<std::pair<int, unsigned>>{{UNLOCK_TREE, 1u}}));
  EXPECT_TRUE(core_->deleteAfterEngine(&r));
  EXPECT_EQ(queue.deleted, std::vector<WorkOwner*>{&r});

  gpWEXAQ = nullptr;
  EXPECT_FALSE(core_->engineEnabled());
  EXPECT_FALSE(core_->queueWork(&r, REPORT_STATE, false, parm));
  // 1 is the refusal, against the 0 that the recording queue returned above. A caller can thus
  // tell a call that reached no queue from one that was carried out.
  EXPECT_EQ(core_->engineCall(WexaArgs<UNLOCK_TREE>{nullptr}, 1), 1);  // refused
  EXPECT_FALSE(core_->deleteAfterEngine(&r));
  gpWEXAQ = own;
  // The counts are still 1 from the first half, so the refused calls did not reach the earlier
  // queue through a pointer kept somewhere.
  EXPECT_EQ(queue.items.size(), 1u);
  EXPECT_EQ(queue.calls.size(), 1u);
}

// A resource that notes the work item it runs.
class WorkerProbe : public Resource {
 public:
  WorkerProbe() : Resource(RSRC_FIXED) {}
  // This runs on the worker's thread. The values are copied under the lock before ran is set, so a
  // waiter that sees ran also sees them, and the work item is not needed once this returns.
  void doWork(WorkBlock* work) override {
    std::lock_guard<std::mutex> lk(mu);
    reason = work->getReason();
    parm = work->parm.i;
    parm2 = work->parm2.vp;
    ran = true;
    cv.notify_all();
  }
  // The predicate covers work that ran before the wait began, as its notification would otherwise
  // be missed. After 20 seconds the result is false, so a lost item fails the test instead of
  // blocking it.
  bool waitRan() {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(20), [&] { return ran; });
  }
  std::mutex mu;
  std::condition_variable cv;
  bool ran = false;
  int reason = -1;
  std::int32_t parm = 0;
  void* parm2 = nullptr;
};

// Work for a worker runs on the core object's worker with both parameters;
// without the worker nothing is queued.
TEST_F(CoreTest, WorkForAWorkerRunsOnTheCoresWorkerWithItsParameters) {
  ASSERT_TRUE(core_->hasWorker(ObjectCore::WorkerThread::kTimer));
  ASSERT_TRUE(core_->hasWorker(ObjectCore::WorkerThread::kEngineTimer));
  WorkerProbe probe;
  int marker = 0;
  workparm_t parm{};
  parm.i = 5;
  // The two parameters use different members, a number and a pointer, so a mix-up of them would
  // show. marker only lends its address; its value is not read.
  workparm_t parm2{};
  parm2.vp = &marker;
  ASSERT_TRUE(core_->scheduleWork(ObjectCore::WorkerThread::kTimer, &probe, 42, false, parm, parm2));
  ASSERT_TRUE(probe.waitRan());
  {
    std::lock_guard<std::mutex> lk(probe.mu);
    EXPECT_EQ(probe.reason, 42);
    EXPECT_EQ(probe.parm, 5);
    EXPECT_EQ(probe.parm2, &marker);
  }
  // The item lets go of its reference once it has run.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (probe.getRefCt() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  // The probe is on the stack, so the worker must have let go of it before the function ends. The
  // loop above gives up at its deadline and leaves the failure to this line.
  EXPECT_EQ(probe.getRefCt(), 0u);

  // Only the global pointer is taken away; the worker itself keeps running. It has to be put back
  // before TearDown, so that the core object is deleted with the same worker in place as before.
  Worker* timer = gpTimerWorkerThread;
  gpTimerWorkerThread = nullptr;
  EXPECT_FALSE(core_->hasWorker(ObjectCore::WorkerThread::kTimer));
  EXPECT_FALSE(core_->scheduleWork(ObjectCore::WorkerThread::kTimer, &probe, 42, false, parm, parm2));
  gpTimerWorkerThread = timer;
}

}  // namespace

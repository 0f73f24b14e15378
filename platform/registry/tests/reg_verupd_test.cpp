/*
 * Runs the versioned updater against real store files in a temporary folder. A test stages
 * changes, takes them as a buffer, then applies and commits that buffer on one or more nodes while
 * the tree is mounted; results are compared through whole configurations, versions, digests,
 * call-back logs and single rows. Further groups damage buffers and expect the store to stay as it
 * was, move whole configurations between stores, and let two updaters share one store. The last
 * tests cover constructor arguments and the buffer checksum.
 */
#include <ostream>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "moxa_rmf/RMCachedTable.h"
#include "moxa_rmf/RMTree.h"
#include "moxa_rmf/RMVerUpd.h"
#include "reg_test_util.h"
#include "reg_update_format.h"
#include "reg_value.h"
#include "qn_test/case_name.h"

namespace {

using namespace moxa_rmf;
using moxa_rmf2v::RMVerUpd;
using regtest::makeHandle;
using regtest::TempRoot;
using regtest::Val;
namespace tc = regtest::testclass;

constexpr uint32_t kControl = 1;  // object types of the test list
constexpr uint32_t kThing = 2;

const RMVerUpdObject kObjects[] = {{0xff, kControl, &tc::kControlDef}, {0xff, kThing, &tc::kDef}};

// Turns a call into the error code it threw, or 0 when it returned. Other exception types pass
// through and fail the test.
template <class F>
int errcOf(F&& f) {
  try {
    f();
  } catch (const RMRegistryError& e) {
    return e.errc();
  }
  return 0;
}

std::string hexOf(const void* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<const unsigned char*>(p)[i];
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

// Gives " id=hex" per value in the order received, so logs compare as plain strings. Id 1 with the
// number 0x40 becomes " 1=0300000040000000".
std::string valuesText(const rm_attribute_value* v, uint32_t n) {
  std::string s;
  for (uint32_t i = 0; i < n; ++i) {
    std::string b;
    regdetail::encodeValue(v[i].rm_data_type, v[i].rm_value, b);
    s += " " + std::to_string(v[i].rm_attribute_id) + "=" + hexOf(b.data(), b.size());
  }
  return s;
}

// Records the commit call-backs as text.
class FakeHost : public RMVerUpdHost {
 public:
  explicit FakeHost(RMTree* tree) : tree_(tree) {}
  RMTree* verUpdTree(const char* cluster) override {
    // Kept so that a test can see the updater passed on its cluster name. That happens during
    // construction, as the first test reads it straight after building a node.
    cluster_ = cluster;
    return tree_;
  }
  void newResourceCommitted(const RMVerUpdObject& o, const qn_resource_handle& h, const rm_attribute_value* v,
                            uint32_t n) override {
    // The entry is written before the throw, so a failing call-back still shows in the log.
    log.push_back("new " + std::to_string(o.id) + " " + std::to_string(h.id4) + valuesText(v, n));
    if (throwOnNew) throw std::runtime_error("call-back failed");
  }
  void chgResourceCommitted(const RMVerUpdObject& o, const qn_resource_handle& h, const rm_attribute_value* v,
                            uint32_t n) override {
    log.push_back("chg " + std::to_string(o.id) + " " + std::to_string(h.id4) + valuesText(v, n));
  }
  void delResourceCommitted(const RMVerUpdObject& o, const qn_resource_handle& h) override {
    log.push_back("del " + std::to_string(o.id) + " " + std::to_string(h.id4));
  }
  void chgClassCommitted(const RMVerUpdObject& o, const rm_attribute_value* v, uint32_t n) override {
    log.push_back("class " + std::to_string(o.id) + valuesText(v, n));
  }

  std::vector<std::string> log;
  bool throwOnNew = false;
  std::string cluster_;

 private:
  RMTree* tree_;
};

// One node's store: its tree, the updater and the host.
struct Node {
  // The updater can only be built on a mounted tree; without the mount its constructor throws
  // RM_REG_STATE. The host needs the tree's address, hence the order tree, host, updater.
  Node(const std::string& file, const char* cluster = "alpha") {
    tree = std::make_unique<RMTree>(file);
    host = std::make_unique<FakeHost>(tree.get());
    tree->mountTree();
    upd = std::make_unique<RMVerUpd>(kObjects, 2, host.get(), cluster, nullptr);
    tree->unmountTree();
  }

  // One mount spans both calls. Buffers that are expected to be refused go through apply(), which
  // unmounts on failure too.
  void applyAndCommit(const std::string& buf) {
    tree->mountTree();
    upd->applyUpdates(buf.data(), static_cast<uint32_t>(buf.size()));
    upd->commitUpdates();
    tree->unmountTree();
  }
  void apply(const std::string& buf) {
    tree->mountTree();
    try {
      upd->applyUpdates(buf.data(), static_cast<uint32_t>(buf.size()));
    } catch (...) {
      // Restores the unmounted state before the error leaves, so that the test can go on using the
      // node, for example with rowName(), which mounts by itself.
      tree->unmountTree();
      throw;
    }
    tree->unmountTree();
  }
  // bldChanges() hands over a buffer the caller must release with free(), unlike getUpdates()
  // below, which only lends one.
  std::string whole() {
    void* b = nullptr;
    uint32_t n = 0;
    upd->bldChanges(&b, &n);
    std::string s(static_cast<const char*>(b), n);
    std::free(b);
    return s;
  }
  // Takes what is staged as the buffer to send; later staging goes into the next one. The lent
  // bytes are copied so that the test can keep them, and a null buffer, meaning nothing staged,
  // becomes an empty string.
  std::string updates() {
    const void* b = nullptr;
    uint32_t n = 0;
    upd->getUpdates(&b, &n);
    return b ? std::string(static_cast<const char*>(b), n) : std::string();
  }

  // Members end in reverse order, so the updater goes before the host and tree it was given.
  std::unique_ptr<RMTree> tree;
  std::unique_ptr<FakeHost> host;
  std::unique_ptr<RMVerUpd> upd;
};

class RegistryVerUpd : public ::testing::Test {
 protected:
  // Asking for the same name after the first node has gone opens the same file again, which stands
  // for a restart.
  std::unique_ptr<Node> node(const char* name) { return std::make_unique<Node>(root_.file(name)); }

  // Stages a resource with many types of value.
  static void stageRich(RMVerUpd& u, uint32_t n) {
    const qn_resource_handle h = makeHandle(n);
    // vals owns the data that the attributes below only borrow, so it has to live until
    // addResource() returns. NAN and the binary zeros are there because a text or number
    // comparison would mishandle them; n appears in several columns so that rows differ.
    Val vals[] = {
        Val::handle(h),
        Val::text(("group " + std::to_string(n)).c_str()),
        Val::u64(UINT64_MAX),
        Val::f32(NAN),
        Val::binary(std::string("\0\1\2", 3)),
        Val::array(QN_SD_PTR_ARRAY,
                   {Val::sd({Val::u32(1), Val::text("s"), Val::array(QN_UINT64_ARRAY, {Val::u64(n)})})}),
        Val::array(QN_RSRC_HANDLE_PTR_ARRAY, {Val::handle(makeHandle(n + 50, 9))}),
        Val::sd({Val::u32(0), Val::binary(std::string(16, '\0'))})};
    // Paired with vals by position; a value added above needs its column here and a new count in
    // the loop and the call.
    const uint32_t ids[] = {tc::kHandle, tc::kName,     tc::kBig,     tc::kSmall,
                            tc::kBlob,   tc::kRequests, tc::kHandles, tc::kStatus};
    std::vector<rm_attribute_value> a;
    for (size_t i = 0; i < 8; ++i) a.push_back(vals[i].attr(ids[i]));
    u.addResource(kThing, &h, a.data(), 8);
  }
  // Stages a change of the Name column alone; the call-back for it then carries just that value.
  static void stageName(RMVerUpd& u, uint32_t n, const char* name) {
    const qn_resource_handle h = makeHandle(n);
    Val v = Val::text(name);
    rm_attribute_value a = v.attr(tc::kName);
    u.chgResource(kThing, &h, &a, 1);
  }
  // The id is passed in because the flag column has another position in each class: 1 in the
  // control class, kClassFlags (2) in the other.
  static void stageClassFlags(RMVerUpd& u, uint32_t obj, uint32_t id, uint32_t flags) {
    Val v = Val::u32(flags);
    rm_attribute_value a = v.attr(id);
    u.chgClass(obj, &a, 1);
  }

  // Reads a row through a table object of its own and not through the updater, so it shows what is
  // committed. A failed lookup returns the error code in brackets; for a handle with no row that
  // is "<3>".
  std::string rowName(Node& n, uint32_t k) {
    n.tree->mountTree();
    RMCachedTable* t = RMCreateResourceTable(n.tree.get(), "/Quor/TestThing/Resources", tc::kResRows,
                                             tc::kResCount, "ResourceHandle", nullptr, 0);
    n.tree->unmountTree();
    const qn_resource_handle h = makeHandle(k);
    qn_value_t key{};
    key.rh = const_cast<qn_resource_handle*>(&h);
    const char* col = "Name";
    rm_attribute_value v;
    std::string out;
    try {
      t->getKeyedValues(QN_RSRC_HANDLE_PTR, key, &col, 1, &v);
      // The text is copied first because the next line frees the value.
      out = v.rm_value.str;
      regdetail::freeValue(v.rm_data_type, &v.rm_value);
    } catch (const RMRegistryError& e) {
      out = "<" + std::to_string(e.errc()) + ">";
    }
    n.tree->closeTable(t);
    return out;
  }

  // Outlives the nodes, which are locals of the test bodies, so the folder is removed after the
  // stores are closed.
  TempRoot root_;
};

TEST_F(RegistryVerUpd, ACommittedChangeAppliesByteIdenticallyOnAnotherStore) {
  auto a = node("a.db");
  auto b = node("b.db");
  EXPECT_EQ(a->host->cluster_, "alpha");
  stageRich(*a->upd, 1);
  stageRich(*a->upd, 2);
  stageClassFlags(*a->upd, kControl, 1, 0x40);
  stageClassFlags(*a->upd, kThing, tc::kClassFlags, 3);
  const std::string first = a->updates();
  ASSERT_FALSE(first.empty());
  // The sender applies its own buffer just as a peer does; staging alone writes nothing to its
  // store.
  a->applyAndCommit(first);
  b->applyAndCommit(first);
  EXPECT_EQ(a->whole(), b->whole());
  EXPECT_EQ(b->upd->getCommittedVersion(), 1u);

  stageName(*a->upd, 1, "renamed");
  const qn_resource_handle h2 = makeHandle(2);
  a->upd->delResource(kThing, &h2);
  const std::string second = a->updates();
  a->applyAndCommit(second);
  b->applyAndCommit(second);
  EXPECT_EQ(a->whole(), b->whole());
  EXPECT_EQ(b->upd->getCommittedVersion(), 2u);
  EXPECT_EQ(rowName(*b, 1), "renamed");
  EXPECT_EQ(rowName(*b, 2), "<3>");
  // Every node hears the same call-backs, in the order of the change.
  EXPECT_EQ(a->host->log, b->host->log);
  // Four entries from the first commit (two new rows, two class changes) and two from the second
  // (a rename and a deletion).
  ASSERT_EQ(b->host->log.size(), 6u);
  // rfind() with start 0 tests for a prefix: object 2, handle number 1, then the first value, id
  // 0.
  EXPECT_EQ(b->host->log[0].rfind("new 2 1 0=", 0), 0u) << b->host->log[0];
  // Eight bytes: the type word and the number.
  EXPECT_EQ(b->host->log[2], "class 1 1=" + hexOf(Val::u32(0x40).bytes().data(), 8));
  // Sixteen bytes: type 4, presence 1, length 4, and the 7 letters of "renamed".
  EXPECT_EQ(b->host->log[4], "chg 2 1 2=" + hexOf(Val::text("renamed").bytes().data(), 16));
  EXPECT_EQ(b->host->log[5], "del 2 2");
}

TEST_F(RegistryVerUpd, VersionsFollowApplyCommitAndAbortAndSurviveARestart) {
  auto a = node("a.db");
  EXPECT_EQ(a->upd->getCommittedVersion(), 0u);
  stageRich(*a->upd, 1);
  const std::string buf = a->updates();
  // Taking the buffer does not move the applied version; only applyUpdates() does.
  EXPECT_EQ(a->upd->getAppliedVersion(), 0u);
  a->apply(buf);
  EXPECT_EQ(a->upd->getAppliedVersion(), 1u);
  EXPECT_EQ(a->upd->getCommittedVersion(), 0u);
  EXPECT_EQ(rowName(*a, 1), "<3>");  // applied is not yet visible
  a->upd->abortUpdates();
  // An abort brings the applied version back to the committed one, so the same buffer, made for
  // version 0, fits again below.
  EXPECT_EQ(a->upd->getAppliedVersion(), 0u);
  a->upd->abortUpdates();  // nothing applied: no error
  a->applyAndCommit(buf);
  EXPECT_EQ(a->upd->getAppliedVersion(), 1u);
  EXPECT_EQ(a->upd->getCommittedVersion(), 1u);

  // The first node is closed before the file is opened again, so what the new node reports comes
  // from disk.
  a.reset();
  auto again = node("a.db");
  EXPECT_EQ(again->upd->getCommittedVersion(), 1u);
  EXPECT_EQ(rowName(*again, 1), "group 1");
}

TEST_F(RegistryVerUpd, CallsOutOfOrderAreRefused) {
  auto a = node("a.db");
  stageRich(*a->upd, 1);
  const std::string buf = a->updates();
  EXPECT_EQ(errcOf([&] { a->upd->commitUpdates(); }), RM_REG_STATE);
  // Called directly because apply() would mount the tree first.
  EXPECT_EQ(errcOf([&] { a->upd->applyUpdates(buf.data(), static_cast<uint32_t>(buf.size())); }),
            RM_REG_STATE)
      << "not mounted";
  a->apply(buf);
  // The first apply is still pending, and a second one may not be laid over it.
  EXPECT_EQ(errcOf([&] { a->apply(buf); }), RM_REG_STATE) << "second apply";
  a->tree->mountTree();
  a->upd->commitUpdates();
  a->tree->unmountTree();
  // The same buffer again is based on an old version now.
  EXPECT_EQ(errcOf([&] { a->apply(buf); }), RM_REG_STATE);
  // The new store is at version 0, while the buffer below leads from 1 to 2 and so must not be
  // applied to it.
  auto fresh = node("c.db");
  stageName(*a->upd, 1, "x");
  const std::string later = a->updates();
  EXPECT_EQ(errcOf([&] { fresh->apply(later); }), RM_REG_STATE) << "store behind the change";
  EXPECT_EQ(fresh->upd->getAppliedVersion(), 0u);
}

TEST_F(RegistryVerUpd, StagingChecksEachChangeAndKeepsWhatWasStaged) {
  auto a = node("a.db");
  // This row stays staged through all the refused calls below and must come out of them whole.
  stageRich(*a->upd, 1);
  const qn_resource_handle h1 = makeHandle(1), h9 = makeHandle(9);
  Val text = Val::text("t");
  Val num = Val::u32(1);
  Val otherKey = Val::handle(h9);
  const rm_attribute_value wrongType = text.attr(tc::kPriority);
  const rm_attribute_value twice[] = {text.attr(tc::kName), text.attr(tc::kName)};
  // kResCount is 18 and the last column id is 17, so this is one past the end.
  const rm_attribute_value past = num.attr(tc::kResCount);
  const rm_attribute_value keyCol = otherKey.attr(tc::kHandle);
  const rm_attribute_value name = text.attr(tc::kName);

  // Each call is run by errcOf() in list order. Handle 1 exists only in the staged changes, yet
  // adding it again is refused, so staging looks there as well as in the store. In the last case
  // id 3 already lies past the class's three rows, 0 to 2.
  const std::vector<std::pair<int, std::function<void()>>> cases = {
      {RM_REG_BAD_ARGUMENT, [&] { a->upd->addResource(77, &h9, &name, 1); }},
      {RM_REG_BAD_ARGUMENT, [&] { a->upd->addResource(kControl, &h9, &name, 1); }},
      {RM_REG_BAD_ARGUMENT, [&] { a->upd->chgClass(77, &name, 1); }},
      {RM_REG_BAD_ARGUMENT, [&] { a->upd->addResource(kThing, nullptr, &name, 1); }},
      {RM_REG_BAD_ARGUMENT, [&] { a->upd->addResource(kThing, &h9, &wrongType, 1); }},
      {RM_REG_BAD_ARGUMENT, [&] { a->upd->addResource(kThing, &h9, twice, 2); }},
      {RM_REG_BAD_ARGUMENT, [&] { a->upd->addResource(kThing, &h9, &past, 1); }},
      {RM_REG_EXISTS, [&] { a->upd->addResource(kThing, &h1, &name, 1); }},
      {RM_REG_NOT_FOUND, [&] { a->upd->chgResource(kThing, &h9, &name, 1); }},
      {RM_REG_NOT_FOUND, [&] { a->upd->delResource(kThing, &h9); }},
      {RM_REG_BAD_ARGUMENT, [&] { a->upd->chgResource(kThing, &h1, &keyCol, 1); }},
      {RM_REG_BAD_ARGUMENT, [&] { a->upd->chgClass(kThing, &wrongType, 1); }},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(errcOf(cases[i].second), cases[i].first) << "case " << i;
  }
  // A key column that is not the row's handle.
  rm_attribute_value mismatched = otherKey.attr(tc::kHandle);
  const qn_resource_handle h5 = makeHandle(5);
  EXPECT_EQ(errcOf([&] { a->upd->addResource(kThing, &h5, &mismatched, 1); }), RM_REG_BAD_ARGUMENT);

  a->applyAndCommit(a->updates());
  // A single call-back shows that none of the refused calls left anything in the staged change.
  ASSERT_EQ(a->host->log.size(), 1u);
  EXPECT_EQ(a->host->log[0].rfind("new 2 1 ", 0), 0u);

  // Against the stored rows now: a stored handle exists; deleted then added again is fine.
  EXPECT_EQ(errcOf([&] { a->upd->addResource(kThing, &h1, &name, 1); }), RM_REG_EXISTS);
  // The deletion is staged first, so the same handle may be added again within one update; the row
  // then holds only the new values.
  a->upd->delResource(kThing, &h1);
  a->upd->addResource(kThing, &h1, &name, 1);
  a->applyAndCommit(a->updates());
  EXPECT_EQ(rowName(*a, 1), "t");
}

TEST_F(RegistryVerUpd, AChangeStagedOutsideAnUpdateGoesWithTheNextOneOrIsCleared) {
  auto a = node("a.db");
  stageRich(*a->upd, 1);
  a->applyAndCommit(a->updates());
  a->upd->clearUpdates();
  // Both outputs start with values that cannot be the right answer, so the checks prove that
  // getUpdates() writes null and 0 when there is nothing to send.
  const void* none = reinterpret_cast<const void*>(1);
  uint32_t len = 9;
  a->upd->getUpdates(&none, &len);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(len, 0u);

  const qn_resource_handle h1 = makeHandle(1);
  a->upd->delResource(kThing, &h1);
  // With no buffer out, clearing drops the staged deletion, and the row is still there to be
  // deleted again below.
  a->upd->clearUpdates();
  EXPECT_TRUE(a->updates().empty());

  a->upd->delResource(kThing, &h1);
  stageClassFlags(*a->upd, kThing, tc::kClassFlags, 8);
  a->applyAndCommit(a->updates());
  EXPECT_EQ(rowName(*a, 1), "<3>");
  // Two commits make version 2; the cleared change used up no number.
  EXPECT_EQ(a->upd->getCommittedVersion(), 2u);
}

TEST_F(RegistryVerUpd, AnUpdateStagedWhileThePreviousIsOutSurvivesItsEnd) {
  auto a = node("a.db");
  stageRich(*a->upd, 1);
  const std::string first = a->updates();  // out with the peers now
  stageRich(*a->upd, 2);                   // the next update stages meanwhile
  a->applyAndCommit(first);
  // The buffer that was out has ended with the commit, so this call drops that buffer and leaves
  // row 2, staged after it was taken. If it dropped the staged part instead, the next assertion
  // would fail.
  a->upd->clearUpdates();  // the sender's clean-up after its protocol
  const std::string second = a->updates();
  ASSERT_FALSE(second.empty()) << "the second update's change was lost";
  a->applyAndCommit(second);
  EXPECT_EQ(rowName(*a, 2), "group 2");
  a->upd->clearUpdates();
  EXPECT_TRUE(a->updates().empty());
}

TEST_F(RegistryVerUpd, CancellingTheStagingUpdateKeepsTheBufferThatIsOut) {
  auto a = node("a.db");
  stageRich(*a->upd, 1);
  // Uses getUpdates() directly, since updates() would copy the bytes and hide whether the lent
  // memory stays valid.
  const void* out = nullptr;
  uint32_t len = 0;
  a->upd->getUpdates(&out, &len);
  const std::string copy(static_cast<const char*>(out), len);
  stageRich(*a->upd, 2);
  // The first buffer has been neither committed nor aborted, so here the clearing hits row 2 and
  // not that buffer. What clearUpdates() drops thus depends on whether the buffer out has ended.
  a->upd->clearUpdates();  // cancels the staging update only
  EXPECT_EQ(std::string(static_cast<const char*>(out), len), copy) << "the buffer out is still valid";
  a->applyAndCommit(copy);
  a->upd->clearUpdates();
  EXPECT_TRUE(a->updates().empty());
  EXPECT_EQ(rowName(*a, 1), "group 1");
  EXPECT_EQ(rowName(*a, 2), "<3>");

  // The sender's own apply failing: abort with nothing applied ends the buffer too.
  stageRich(*a->upd, 3);
  const std::string third = a->updates();
  stageRich(*a->upd, 4);
  // Ends the third buffer although it was never applied. The clearing that follows then removes
  // that buffer, and row 4, staged later, goes out in the fourth.
  a->upd->abortUpdates();
  a->upd->clearUpdates();
  const std::string fourth = a->updates();
  EXPECT_FALSE(fourth.empty());
  EXPECT_NE(fourth, third);
}

// ---- corrupt buffers ----

void put32(std::string& b, size_t at, uint32_t v) {
  std::string w;
  regdetail::putU32(w, v);
  b.replace(at, 4, w);
}
void put16(std::string& b, size_t at, uint16_t v) {
  std::string w;
  regdetail::putU16(w, v);
  b.replace(at, 2, w);
}

struct Corruption {
  const char* name;
  // Changes a copy of the good buffer; the test seals it again afterwards when reseal is set.
  std::function<void(std::string&)> damage;
  bool reseal;      // write a good checksum after the damage, so a later check must catch it
  const char* why;  // a part of the message
  int errc = RM_REG_CORRUPT;
};
void PrintTo(const Corruption& c, std::ostream* os) { *os << qn_test::caseName(c.name); }

// The buffer under test: one item, ADD of object 2, handle, values
// {2 Name "n"} then {3 Priority 5}. Offsets: header 0..47, item header
// 48..63, handle 64..83, value 0 id 84 type 88 (text: 92 flag, 93 length,
// 97 'n'), value 1 id 98 type 102 data 106..109.
constexpr size_t kItem = 48, kValue0 = 84, kValue1 = 98;

// Header fields hit here: magic at 0, format version 4, kind 6, header length 8, total length 12,
// version 24, item count 32, flags 36. Within an item the type is at +0, object type +4, value
// count +8, length +12. headerOnly and tornTail are not resealed and still report the length, so
// that check comes before the checksum.
const Corruption kCorruptions[] = {
    {"empty", [](std::string& b) { b.clear(); }, false, "truncated header"},
    {"truncatedHeader", [](std::string& b) { b.resize(47); }, false, "truncated header"},
    {"headerOnly", [](std::string& b) { b.resize(48); }, false, "length"},
    {"tornTail", [](std::string& b) { b.resize(b.size() - 1); }, false, "length"},
    {"tornTailResealed",
     [](std::string& b) {
       b.resize(b.size() - 1);
       // The total length is made to agree with the shorter buffer, which leaves the item's own
       // length as the field that no longer fits.
       put32(b, 12, static_cast<uint32_t>(b.size()));
     },
     true, "bad length"},
    {"badChecksum", [](std::string& b) { b[97] ^= 0x20; }, false, "bad checksum"},
    {"badMagic", [](std::string& b) { b[0] = 'X'; }, true, "bad magic"},
    {"unknownFormatVersion", [](std::string& b) { put16(b, 4, 2); }, true, "format version 2"},
    {"badHeaderLength", [](std::string& b) { put32(b, 8, 44); }, true, "header length"},
    {"badTotalLength", [](std::string& b) { put32(b, 12, static_cast<uint32_t>(b.size() + 4)); }, true,
     "length"},
    {"unknownKind", [](std::string& b) { put16(b, 6, 7); }, true, "unknown kind"},
    {"unknownFlags", [](std::string& b) { put32(b, 36, 1); }, true, "unknown flags"},
    {"versionsOutOfStep", [](std::string& b) { put32(b, 24, 5); }, true, "out of step"},
    {"itemCountPastEnd", [](std::string& b) { put32(b, 32, 1000); }, true, "item count"},
    {"missingItem", [](std::string& b) { put32(b, 32, 2); }, true, "item 1: truncated"},
    {"unknownItemType", [](std::string& b) { put16(b, kItem, 9); }, true, "unknown type 9"},
    {"itemLengthTooBig", [](std::string& b) { put32(b, kItem + 12, 4000); }, true, "bad length"},
    {"itemLengthTooSmall", [](std::string& b) { put32(b, kItem + 12, 20); }, true, "truncated handle"},
    {"valueCountPastEnd", [](std::string& b) { put32(b, kItem + 8, 0x00ffffff); }, true, "value count"},
    {"valueCountShort", [](std::string& b) { put32(b, kItem + 8, 1); }, true, "does not match"},
    {"unknownValueType", [](std::string& b) { put32(b, kValue0 + 4, 0x30); }, true, "unknown data type"},
    {"textLengthPastItem", [](std::string& b) { put32(b, kValue0 + 9, 200); }, true, "torn"},
    {"trailingBytes",
     [](std::string& b) {
       b += "abcd";
       // With the total corrected, the four extra bytes are found only once the last item has been
       // read.
       put32(b, 12, static_cast<uint32_t>(b.size()));
     },
     true, "after the last item"},
    {"unknownObjectType", [](std::string& b) { put32(b, kItem + 4, 77); }, true, "object type 77"},
    {"attributeIdPastClass", [](std::string& b) { put32(b, kValue0, 500); }, true, "not a column"},
    {"valueOfAnotherType", [](std::string& b) { put32(b, kValue1 + 4, QN_INT32); }, true, "QN_UINT32"},
    {"attributeTwice", [](std::string& b) { put32(b, kValue1, 2); }, true, "given twice"},
    {"keyColumnNotTheHandle",
     [](std::string& b) {
       // Replace value 0 (Name) by the key column holding another handle: same length is not
       // possible, so rewrite the value bytes and the lengths.
       std::string v;
       // The new value takes 4 + 4 + 1 + 20 = 29 bytes in place of 14, so the buffer grows from
       // 110 to 125. The item length becomes 125 - 48 = 77, counted from the item header, and the
       // total follows. With both right, the foreign handle is the one thing left to refuse.
       regdetail::putU32(v, tc::kHandle);
       regdetail::putU32(v, QN_RSRC_HANDLE_PTR);
       v.push_back('\1');
       regdetail::putHandle(v, makeHandle(42));
       b.replace(kValue0, kValue1 - kValue0, v);
       put32(b, kItem + 12, static_cast<uint32_t>(b.size() - kItem));
       put32(b, 12, static_cast<uint32_t>(b.size()));
     },
     true, "differs from its handle"},
};

// Adds the parameter to the existing fixture, so node() and the staging helpers are available here
// too.
class RegistryCorruptBuffer : public RegistryVerUpd, public ::testing::WithParamInterface<Corruption> {};

TEST_P(RegistryCorruptBuffer, IsRefusedAndLeavesTheStoreAsItWas) {
  auto a = node("a.db");
  auto b = node("b.db");
  stageClassFlags(*a->upd, kThing, tc::kClassFlags, 1);
  a->applyAndCommit(a->updates());
  // Brings b to a's content and version 1 by the whole configuration, so the next change of a fits
  // both stores and a refusal can only come from the damage.
  b->applyAndCommit(a->whole());
  const std::string before = b->whole();
  const uint64_t version = b->upd->getCommittedVersion();

  const qn_resource_handle h = makeHandle(1);
  Val name = Val::text("n");
  Val prio = Val::u32(5);
  const rm_attribute_value vals[] = {name.attr(tc::kName), prio.attr(tc::kPriority)};
  a->upd->addResource(kThing, &h, vals, 2);
  const std::string good = a->updates();
  // Header 48, item header 16, handle 20, text value 14 and number value 12 make 110. These two
  // assertions stop the test when the layout moves, before the fixed offsets would damage the
  // wrong field.
  ASSERT_EQ(good.size(), 110u);
  ASSERT_EQ(regdetail::getU32(reinterpret_cast<const unsigned char*>(good.data()) + kValue1), tc::kPriority);

  std::string bad = good;
  GetParam().damage(bad);
  // A buffer shorter than the 48-byte header is left unsealed.
  if (GetParam().reseal && bad.size() >= 48) regdetail::sealUpdBuffer(bad);
  // The tree is mounted by hand because the message is checked as well as the code; errcOf() would
  // lose the text.
  b->tree->mountTree();
  try {
    b->upd->applyUpdates(bad.data(), static_cast<uint32_t>(bad.size()));
    ADD_FAILURE() << "a damaged buffer was applied";
  } catch (const RMRegistryError& e) {
    EXPECT_EQ(e.errc(), GetParam().errc) << e.what();
    EXPECT_NE(std::string(e.what()).find(GetParam().why), std::string::npos) << e.what();
  }
  b->tree->unmountTree();
  // Content and both versions must be as before: a refused buffer may leave neither a partial
  // write nor a pending apply.
  EXPECT_EQ(b->whole(), before);
  EXPECT_EQ(b->upd->getCommittedVersion(), version);
  EXPECT_EQ(b->upd->getAppliedVersion(), version);
  EXPECT_TRUE(b->host->log.size() == 1u);  // the class change of the whole configuration only

  // The good buffer still applies afterwards.
  b->applyAndCommit(good);
  a->applyAndCommit(good);
  EXPECT_EQ(a->whole(), b->whole());
}

INSTANTIATE_TEST_SUITE_P(Table, RegistryCorruptBuffer, ::testing::ValuesIn(kCorruptions),
                         [](const ::testing::TestParamInfo<Corruption>& i) {
                           return std::string(i.param.name);
                         });

TEST_F(RegistryVerUpd, EveryByteFlipIsRefused) {
  auto a = node("a.db");
  auto b = node("b.db");
  stageRich(*a->upd, 1);
  const std::string good = a->updates();
  const std::string before = b->whole();
  // One mount covers the loop. A refused buffer must leave nothing pending, or the next one would
  // get RM_REG_STATE instead of the expected error.
  b->tree->mountTree();
  for (size_t i = 0; i < good.size(); ++i) {
    std::string bad = good;
    // One bit of one byte changes, header and checksum field included. A flip in a version field
    // must also report corruption and not a version mismatch, so the checksum has to be tested
    // before the versions.
    bad[i] ^= 0x01;
    EXPECT_EQ(errcOf([&] { b->upd->applyUpdates(bad.data(), static_cast<uint32_t>(bad.size())); }),
              RM_REG_CORRUPT)
        << "byte " << i;
  }
  EXPECT_EQ(errcOf([&] { b->upd->applyUpdates(nullptr, 100); }), RM_REG_CORRUPT);
  b->tree->unmountTree();
  EXPECT_EQ(b->whole(), before);
}

// ---- whole configurations ----

TEST_F(RegistryVerUpd, AWholeConfigurationReplacesAStoreAndReportsTheDifferences) {
  auto a = node("a.db");
  stageRich(*a->upd, 1);
  stageRich(*a->upd, 2);
  stageClassFlags(*a->upd, kControl, 1, 0x40);
  a->applyAndCommit(a->updates());
  stageName(*a->upd, 2, "two");
  a->applyAndCommit(a->updates());
  const std::string config = a->whole();
  // Byte equality of configurations is what the other tests compare stores by, so building one has
  // to be repeatable.
  EXPECT_EQ(config, a->whole()) << "built the same way each time";

  // A new node takes the configuration as it is, version included.
  auto c = node("c.db");
  c->applyAndCommit(config);
  EXPECT_EQ(c->whole(), config);
  // A change buffer moves a store one version on, but a configuration takes it from 0 to 2 at
  // once.
  EXPECT_EQ(c->upd->getCommittedVersion(), 2u);
  EXPECT_EQ(c->host->log.size(), 3u);  // class row of the control class, two new rows

  // A node with another configuration ends with A's.
  auto d = node("d.db");
  // Node d shares row 2 with the configuration, has a row 7 it lacks and is missing row 1, so a
  // deletion, an addition and a change are all needed.
  stageRich(*d->upd, 2);
  stageRich(*d->upd, 7);
  stageClassFlags(*d->upd, kThing, tc::kClassFlags, 9);
  d->applyAndCommit(d->updates());
  d->host->log.clear();
  d->applyAndCommit(config);
  EXPECT_EQ(d->whole(), config);
  EXPECT_EQ(d->upd->getCommittedVersion(), 2u);
  std::vector<std::string> kinds;
  // Cuts each entry at its second space, leaving the kind and the object id: "new 2 1 0=..."
  // becomes "new 2".
  for (const std::string& l : d->host->log) kinds.push_back(l.substr(0, l.find(' ', l.find(' ') + 1)));
  EXPECT_EQ(kinds, (std::vector<std::string>{"class 1", "class 2", "del 2", "new 2", "chg 2"}));
  // The configuration holds no Flags change for this class, so the 9 set on d goes back to 0.
  EXPECT_EQ(d->host->log[1], "class 2 2=" + hexOf(Val::u32(0).bytes().data(), 8));
  // Row 2 differs in its name alone, so only that value is reported: 4 + 1 + 4 + 3 bytes for
  // "two".
  EXPECT_EQ(d->host->log[4], "chg 2 2 2=" + hexOf(Val::text("two").bytes().data(), 12));

  // Applying a store's own configuration changes nothing and calls nobody.
  a->host->log.clear();
  // The configuration carries the version the store already has; unlike a change buffer, it is
  // accepted there.
  a->applyAndCommit(config);
  EXPECT_TRUE(a->host->log.empty());
  EXPECT_EQ(a->whole(), config);
}

// Two sides of a partition, each with a change of its own at one version:
// the digest tells them apart; equal contents give equal digests; a side
// that takes the other's configuration ends with its digest.
TEST_F(RegistryVerUpd, TheDigestTellsEqualVersionsWithOtherContentsApart) {
  auto a = node("a.db");
  auto b = node("b.db");
  stageRich(*a->upd, 1);
  const std::string first = a->updates();
  a->applyAndCommit(first);
  b->applyAndCommit(first);
  EXPECT_EQ(a->upd->getCommittedDigest(), b->upd->getCommittedDigest());

  stageName(*a->upd, 1, "left");
  a->applyAndCommit(a->updates());
  stageName(*b->upd, 1, "right");
  b->applyAndCommit(b->updates());
  // Both sides are at version 2 by now, so the version alone cannot show that their rows differ.
  ASSERT_EQ(a->upd->getCommittedVersion(), b->upd->getCommittedVersion());
  EXPECT_NE(a->upd->getCommittedDigest(), b->upd->getCommittedDigest());

  b->applyAndCommit(a->whole());
  EXPECT_EQ(a->upd->getCommittedDigest(), b->upd->getCommittedDigest());
  EXPECT_EQ(rowName(*b, 1), "left");
}

// A sender names the content of the version it announces before it
// commits: the applied digest is the one the commit then gives (a change
// and a whole configuration alike), and nothing is written to find it.
TEST_F(RegistryVerUpd, TheAppliedDigestIsTheDigestTheCommitGives) {
  auto a = node("a.db");
  auto b = node("b.db");
  stageRich(*a->upd, 1);
  const std::string first = a->updates();
  // With nothing pending the two digests describe the same content.
  EXPECT_EQ(a->upd->getAppliedDigest(), a->upd->getCommittedDigest()) << "nothing applied";
  const uint64_t before = a->upd->getCommittedDigest();
  a->apply(first);
  const uint64_t announced = a->upd->getAppliedDigest();
  EXPECT_NE(announced, before);
  EXPECT_EQ(a->upd->getCommittedDigest(), before) << "finding the applied digest wrote the change";
  // The commit is made by hand because the test has to look at the digests between apply and
  // commit.
  a->tree->mountTree();
  a->upd->commitUpdates();
  a->tree->unmountTree();
  EXPECT_EQ(a->upd->getCommittedDigest(), announced);

  stageRich(*b->upd, 2);
  b->applyAndCommit(b->updates());
  const std::string whole = a->whole();
  // Replaces content as well as adding to it: b's row 2 is not in a's configuration and must
  // already be missing from the applied digest.
  b->apply(whole);
  EXPECT_EQ(b->upd->getAppliedDigest(), a->upd->getCommittedDigest());
  b->tree->mountTree();
  b->upd->commitUpdates();
  b->tree->unmountTree();
  EXPECT_EQ(b->upd->getCommittedDigest(), a->upd->getCommittedDigest());
}

// Two managers of a node replicate their own classes on the node's one
// store. A whole configuration one of them takes from another node (its
// group caught up) must not raise the other's version: that one would then
// look equal to a node whose tables it never received.
TEST_F(RegistryVerUpd, EachClassSetKeepsItsOwnVersionOnASharedStore) {
  // Static because the member functions of the local struct below use these lists, and a local
  // class cannot use automatic variables of the function around it.
  static const RMVerUpdObject control[] = {{0xff, kControl, &tc::kControlDef}};
  static const RMVerUpdObject thing[] = {{0xff, kThing, &tc::kDef}};
  struct Managers {
    // Two updaters with one class each on the same tree and host, built under one mount. The
    // members are declared tree first, so the host gets the address of a finished tree.
    Managers(const std::string& file) : tree(file), host(&tree) {
      tree.mountTree();
      first = std::make_unique<RMVerUpd>(control, 1, &host, "alpha", nullptr);
      second = std::make_unique<RMVerUpd>(thing, 1, &host, "alpha", nullptr);
      tree.unmountTree();
    }
    void commit(RMVerUpd& u, const std::string& buf) {
      tree.mountTree();
      u.applyUpdates(buf.data(), static_cast<uint32_t>(buf.size()));
      u.commitUpdates();
      tree.unmountTree();
    }
    static std::string take(const void* b, uint32_t n) { return std::string(static_cast<const char*>(b), n); }
    std::string updates(RMVerUpd& u) {
      const void* b = nullptr;
      uint32_t n = 0;
      u.getUpdates(&b, &n);
      return take(b, n);
    }
    std::string whole(RMVerUpd& u) {
      void* b = nullptr;
      uint32_t n = 0;
      u.bldChanges(&b, &n);
      std::string s = take(b, n);
      std::free(b);
      return s;
    }
    RMTree tree;
    FakeHost host;
    std::unique_ptr<RMVerUpd> first, second;
  };
  Managers a(root_.file("a.db"));
  Managers b(root_.file("b.db"));
  // Node a alone (the other node cut off): each manager commits a change.
  stageClassFlags(*a.first, kControl, 1, 0x40);
  a.commit(*a.first, a.updates(*a.first));
  stageRich(*a.second, 1);
  a.commit(*a.second, a.updates(*a.second));
  stageName(*a.second, 1, "twice");
  a.commit(*a.second, a.updates(*a.second));
  // One commit against two on the same file: each updater counts its own.
  EXPECT_EQ(a.first->getCommittedVersion(), 1u);
  EXPECT_EQ(a.second->getCommittedVersion(), 2u);
  // After the heal node b's second manager catches up first.
  b.commit(*b.second, a.whole(*a.second));
  EXPECT_EQ(b.second->getCommittedVersion(), 2u);
  EXPECT_EQ(b.first->getCommittedVersion(), 0u) << "the first manager's tables were not taken";
  EXPECT_NE(b.first->getCommittedDigest(), a.first->getCommittedDigest());
  // A change buffer of the first manager still fits b's store once it has
  // the configuration; the other class's version stays.
  b.commit(*b.first, a.whole(*a.first));
  EXPECT_EQ(b.first->getCommittedDigest(), a.first->getCommittedDigest());
  stageClassFlags(*a.first, kControl, 1, 0x41);
  // Leads from version 1 to 2 of the first class set, which now fits on both nodes although b's
  // store has also taken commits of the second set.
  const std::string change = a.updates(*a.first);
  a.commit(*a.first, change);
  b.commit(*b.first, change);
  EXPECT_EQ(b.first->getCommittedVersion(), 2u);
  EXPECT_EQ(b.second->getCommittedVersion(), 2u);
}

// A store written when the version was one for the whole store: every class
// starts at it, and from there each goes its own way, also after a restart.
TEST_F(RegistryVerUpd, AStoreWithOneVersionForAllGivesItToEveryClass) {
  const std::string file = root_.file("old.db");
  {
    // The block closes the node before the file is opened through sqlite3 directly.
    auto n = node("old.db");
    stageRich(*n->upd, 1);
    n->applyAndCommit(n->updates());
  }
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    // Removes the versions kept per class and leaves a single one for the store, set to 5 so that
    // it cannot be mistaken for the one commit made above.
    ASSERT_EQ(
        sqlite3_exec(db,
                     "DELETE FROM qn_registry_meta WHERE name LIKE 'committed_version:%';"
                     "INSERT OR REPLACE INTO qn_registry_meta(name, value) VALUES('committed_version', 5)",
                     nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close(db);
  }
  const RMVerUpdObject thing[] = {{0xff, kThing, &tc::kDef}};
  const RMVerUpdObject control[] = {{0xff, kControl, &tc::kControlDef}};
  RMTree tree(file);
  FakeHost host(&tree);
  tree.mountTree();
  auto first = std::make_unique<RMVerUpd>(thing, 1, &host, "alpha", nullptr);
  auto second = std::make_unique<RMVerUpd>(control, 1, &host, "alpha", nullptr);
  tree.unmountTree();
  // Neither class has an entry of its own, so both take the store's number.
  EXPECT_EQ(first->getCommittedVersion(), 5u);
  EXPECT_EQ(second->getCommittedVersion(), 5u);
  // Row 1 was written before the meta table was changed, so there is something to rename.
  stageName(*first, 1, "after");
  const void* b = nullptr;
  uint32_t n = 0;
  first->getUpdates(&b, &n);
  const std::string buf(static_cast<const char*>(b), n);
  tree.mountTree();
  first->applyUpdates(buf.data(), n);
  first->commitUpdates();
  tree.unmountTree();
  // Both updaters are rebuilt on the same tree, so the versions below are read from the store and
  // not from memory.
  first.reset();
  second.reset();
  tree.mountTree();
  first = std::make_unique<RMVerUpd>(thing, 1, &host, "alpha", nullptr);
  second = std::make_unique<RMVerUpd>(control, 1, &host, "alpha", nullptr);
  tree.unmountTree();
  // The commit gave the first class its own entry, 5 + 1 = 6; the other must not follow it.
  EXPECT_EQ(first->getCommittedVersion(), 6u);
  EXPECT_EQ(second->getCommittedVersion(), 5u);
}

TEST_F(RegistryVerUpd, AFailingCallBackIsCountedAndTheCommitStands) {
  auto a = node("a.db");
  a->host->throwOnNew = true;
  stageRich(*a->upd, 1);
  stageRich(*a->upd, 2);
  // Changes a row that is itself only staged. It stays a change of its own, and its call-back
  // comes after the two that throw.
  stageName(*a->upd, 2, "after");
  a->applyAndCommit(a->updates());
  // The two additions throw and are counted; the third entry in the log shows that later
  // call-backs still run, and the version shows that the commit was not undone.
  EXPECT_EQ(a->upd->getCallbackFailures(), 2u);
  EXPECT_EQ(a->host->log.size(), 3u);
  EXPECT_EQ(a->upd->getCommittedVersion(), 1u);
  EXPECT_EQ(rowName(*a, 2), "after");
}

TEST_F(RegistryVerUpd, TheUpdaterChecksItsObjectList) {
  RMTree tree(root_.file("x.db"));
  FakeHost host(&tree);
  // Two different classes under one object id, which would leave a staged change for id 1 without
  // a definite class.
  const RMVerUpdObject twice[] = {{0xff, 1, &tc::kDef}, {0xff, 1, &tc::kControlDef}};
  const moxa_rmf::RMClassDef unnamed = {nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0,       nullptr, 0,
                                        nullptr, 0, nullptr, 0,       nullptr, 0,       nullptr, 0};
  const RMVerUpdObject noName[] = {{0xff, 1, &unnamed}};
  int reserved = 0;
  // Mounted for the argument checks, so that each refusal is due to the argument. The last call
  // has good arguments and fails because the tree is no longer mounted.
  tree.mountTree();
  EXPECT_EQ(errcOf([&] { RMVerUpd u(twice, 2, &host, "c", nullptr); }), RM_REG_BAD_ARGUMENT);
  EXPECT_EQ(errcOf([&] { RMVerUpd u(noName, 1, &host, "c", nullptr); }), RM_REG_BAD_ARGUMENT);
  EXPECT_EQ(errcOf([&] { RMVerUpd u(kObjects, 2, nullptr, "c", nullptr); }), RM_REG_BAD_ARGUMENT);
  EXPECT_EQ(errcOf([&] { RMVerUpd u(kObjects, 2, &host, "c", &reserved); }), RM_REG_BAD_ARGUMENT);
  EXPECT_EQ(errcOf([&] { RMVerUpd u(kObjects, 0, &host, "c", nullptr); }), RM_REG_BAD_ARGUMENT);
  tree.unmountTree();
  EXPECT_EQ(errcOf([&] { RMVerUpd u(kObjects, 2, &host, "c", nullptr); }), RM_REG_STATE);
}

// The update buffers' checksum against the published CRC-32 check values,
// whole and continued across a split, so that a buffer sealed by one build
// is accepted by any other.
struct CrcVector {
  const char* name;
  const char* text;
  uint32_t crc;
};
void PrintTo(const CrcVector& c, std::ostream* os) { *os << qn_test::caseName(c.name); }

class UpdBufferCrc : public ::testing::TestWithParam<CrcVector> {};

TEST_P(UpdBufferCrc, MatchesTheKnownValueWholeAndContinued) {
  const std::string text = GetParam().text;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  EXPECT_EQ(regdetail::crc32(p, text.size()), GetParam().crc);
  // Runs from an empty first part to an empty second one. For "123456789" cut at 4, the value of
  // "1234" is the start for "56789"; at cut 0 the value of no bytes has to equal the default
  // start.
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    EXPECT_EQ(regdetail::crc32(p + cut, text.size() - cut, regdetail::crc32(p, cut)), GetParam().crc)
        << "split at " << cut;
  }
}

INSTANTIATE_TEST_SUITE_P(
    KnownVectors, UpdBufferCrc,
    ::testing::Values(CrcVector{"Empty", "", 0x00000000u}, CrcVector{"OneLetter", "a", 0xE8B7BE43u},
                      CrcVector{"Abc", "abc", 0x352441C2u}, CrcVector{"CheckValue", "123456789", 0xCBF43926u},
                      CrcVector{"Pangram", "The quick brown fox jumps over the lazy dog", 0x414FA339u}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// Constituents of the aggregates of a global class: made with the aggregate,
// one per node it may run on, and removed with it.
#include <ostream>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <cu_handle.h>

#include "moxa_rmf/RMClassDef.h"
#include "moxa_rmf/RMRccp.h"
#include "moxa_rmf/RMRcp.h"
#include "moxa_rmf/RMResourceStore.h"
#include "moxa_rmf/RMRmcp.h"
#include "qn_test/case_name.h"

namespace {

using namespace moxa_rmf2v;

// SetUp makes kN1 the node the tests run as; the other two are remote members of the same domain.
constexpr std::uint64_t kN1 = 0x501, kN2 = 0x502, kN3 = 0x503;

// The ids are the positions of the rows in kRes, so both must be kept in the same order.
enum : rm_attribute_id_t {
  kHandle = 0,
  kName = 1,
  kVariety = 2,
  kNodeIDs = 3,
  kType = 4,
  kAggregate = 5,
  kSize = 6
};

const std::uint32_t kZero = 0;
// One bit per attribute id: 0x21 has bits 0 and 5 set, the values of kHandle and kAggregate.
const std::uint8_t kInvalid[] = {0x21};  // ResourceHandle, AggregateResource
const moxa_rmf::RMPersAttrDefs kRes[] = {
    {"ResourceHandle", QN_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32, {0x02}},
    {"Name", QN_CHAR_PTR, nullptr, nullptr, 0, 0x07, {0x02}},
    {"Variety", QN_UINT32, nullptr, nullptr, 0, 0x0b, {0x02}},
    {"NodeIDs", QN_UINT64_ARRAY, nullptr, nullptr, 0, 0x0b, {0x02}},
    {"ResourceType", QN_UINT32, nullptr, &kZero, 1, 0x2b, {0x02}},
    {"AggregateResource", QN_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x33, {0x02}},
    {"Size", QN_UINT32, nullptr, nullptr, 0, 0x0b, {0x02}},
};
// The 7 after kRes is its number of rows and must be raised together with the table and the enum.
const moxa_rmf::RMClassDef kDef = {"Qn.Spread", 0x15, kInvalid, nullptr, nullptr, nullptr, 0,       kRes, 7,
                                   nullptr,     0,    nullptr,  0,       nullptr, 0,       nullptr, 0};

class SpreadRccp : public RMAgRccp {
 public:
  explicit SpreadRccp(RMRmcp* rmcp) : RMAgRccp(&kDef, rmcp, 0) {}
  // Called for aggregates and constituents alike. It picks the aggregate's handle and the resource
  // type out of the attribute values; whichever is absent stays a zeroed handle or type 0. The new
  // control point is handed to the caller.
  RMRcp* createRCP(const qn_resource_handle* h, const rm_attribute_value* v, std::uint32_t n) override {
    qn_resource_handle agg{};
    std::uint32_t type = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
      if (v[i].rm_attribute_id == kAggregate && v[i].rm_value.rh != nullptr) agg = *v[i].rm_value.rh;
      if (v[i].rm_attribute_id == kType) type = v[i].rm_value.u32;
    }
    // The node comes from the handle, not from NodeIDs, which may name several nodes. The test
    // later checks isLocal() against it.
    return new RMAgRcp(h, this, cu_get_resource_node_id_1(h), &agg, type, 0, 0);
  }
};

class Spread : public RMRmcpGbl {
 public:
  Spread() : RMRmcpGbl("Qn.SpreadRM", 1, nullptr, 0, 0) {}
  // Runs cleanup() while the object is still a whole Spread, before the base destructor starts.
  ~Spread() override { cleanup(); }
};

// A stored resource flattened into plain values, so a test can keep and compare it after the list
// it was read from is gone.
struct Row {
  qn_resource_handle handle;
  std::string name;
  std::uint64_t node;  // the first of NodeIDs
  std::uint32_t type, size;
  qn_resource_handle aggregate;
};

class Aggregates : public ::testing::Test {
 protected:
  void SetUp() override {
    // The identity has to be in place before the control point is made. Its node list is also the
    // domain: a definition for no particular node spreads over these three.
    RMNodeIdentity id;
    id.clusterName = "spreaddom";
    id.nodeName = "n1";
    id.nodeNumber = 1;
    id.nodeId = kN1;
    id.nodes = {{1, kN1, "n1"}, {2, kN2, "n2"}, {3, kN3, "n3"}};
    RMSetNodeIdentity(id);
    rmcp_ = std::make_unique<Spread>();
    rccp_ = new SpreadRccp(rmcp_.get());
  }
  // The program goes first, then the identity is emptied, because it is set through a free
  // function and would otherwise carry over into the next test.
  void TearDown() override {
    rmcp_.reset();
    RMSetNodeIdentity(RMNodeIdentity{});
  }

  // Defines a resource; the handle answered, or the failure's error id.
  qn_resource_handle define(const char* name, std::uint32_t type, std::vector<std::uint64_t> nodes,
                            std::int32_t* errorId = nullptr) {
    std::vector<rm_attribute_value> v(4);
    v[0].rm_attribute_id = kName;
    v[0].rm_data_type = QN_CHAR_PTR;
    v[0].rm_value.str = const_cast<char*>(name);
    v[1].rm_attribute_id = kType;
    v[1].rm_data_type = QN_UINT32;
    v[1].rm_value.u32 = type;
    v[2].rm_attribute_id = kSize;
    v[2].rm_data_type = QN_UINT32;
    v[2].rm_value.u32 = 42;
    std::vector<qn_value_t> el(nodes.size());
    // An empty node list still sends NodeIDs, as an array of no elements, which is how the cases
    // ask for every node.
    for (std::size_t i = 0; i < nodes.size(); ++i) el[i].u64 = nodes[i];
    qn_array* arr = RMMakeArray(QN_UINT64_ARRAY, el.data(), static_cast<std::uint32_t>(el.size()));
    v[3].rm_attribute_id = kNodeIDs;
    v[3].rm_data_type = QN_UINT64_ARRAY;
    v[3].rm_value.array = arr;
    RMDefineResourceResponse r;
    rccp_->defineResource(&r, v.data(), static_cast<std::uint32_t>(v.size()), nullptr);
    // The array is the test's own and is freed as soon as the call returns. The definition is
    // expected to be complete by then: isComplete() is checked with no waiting.
    RMFreeValue(QN_UINT64_ARRAY, &v[3].rm_value);
    EXPECT_TRUE(r.isComplete());
    cu_error_t* e = r.getError();
    if (errorId != nullptr) *errorId = e != nullptr ? e->cu_error_id : 0;
    cu_rel_error_1(e);
    std::vector<RMHandleAnswer> a = r.getAnswers();
    qn_resource_handle h{};
    // A failed definition may answer nothing, so the handle is taken only from a single answer and
    // is otherwise left zeroed.
    if (a.size() == 1) h = a[0].handle;
    EXPECT_LE(a.size(), 1u);
    RMReleaseAnswers(a);
    return h;
  }
  void undefine(const qn_resource_handle& h) {
    RMUndefineResourcesResponse r;
    rccp_->undefineResources(&r, &h, 1, nullptr);
    std::vector<RMHandleAnswer> a = r.getAnswers();
    // Guards the a[0] below. A fatal failure leaves this helper only; the calling test goes on.
    ASSERT_EQ(a.size(), 1u);
    EXPECT_TRUE(cu_rsrcs_are_same(&a[0].handle, &h));
    EXPECT_EQ(a[0].error, nullptr);
    RMReleaseAnswers(a);
  }
  std::vector<Row> rows() {
    std::vector<Row> out;
    for (const RMStoredResource& s : rmcp_->getResourceStore().loadResources(kDef)) {
      // Starts from zeros and an empty name, so an attribute missing from the store shows up as a
      // default instead of stopping the test.
      Row r{s.handle, "", 0, 0, 0, {}};
      if (auto* v = s.values.find(kName)) r.name = v->rm_value.str;
      if (auto* v = s.values.find(kNodeIDs); v != nullptr && v->rm_value.array->element_count > 0)
        r.node = v->rm_value.array->elements[0].u64;
      if (auto* v = s.values.find(kType)) r.type = v->rm_value.u32;
      if (auto* v = s.values.find(kSize)) r.size = v->rm_value.u32;
      if (auto* v = s.values.find(kAggregate); v != nullptr && v->rm_value.rh != nullptr)
        r.aggregate = *v->rm_value.rh;
      out.push_back(r);
    }
    return out;
  }
  // Finds constituents by the aggregate handle stored with them and sorts by node, so expectations
  // need not depend on the store's order: given {kN3, kN1, kN3}, the expected list is {kN1, kN3}.
  std::vector<Row> constituentsOf(const qn_resource_handle& agg) {
    std::vector<Row> out;
    for (const Row& r : rows())
      if (cu_rsrcs_are_same(&r.aggregate, &agg)) out.push_back(r);
    std::sort(out.begin(), out.end(), [](const Row& a, const Row& b) { return a.node < b.node; });
    return out;
  }

  std::unique_ptr<Spread> rmcp_;
  // Made with new and registered through its constructor; the test never deletes it and must not
  // use it after rmcp_ is reset.
  SpreadRccp* rccp_ = nullptr;
};

struct NodesCase {
  const char* label;
  std::uint32_t type;
  std::vector<std::uint64_t> given;
  std::vector<std::uint64_t> expected;
};
void PrintTo(const NodesCase& c, std::ostream* os) { *os << qn_test::caseName(c.label); }

class ConstituentNodes : public Aggregates, public ::testing::WithParamInterface<NodesCase> {};

TEST_P(ConstituentNodes, OneFixedConstituentPerNodeWithTheAggregatesValues) {
  const NodesCase& c = GetParam();
  const qn_resource_handle agg = define("web", c.type, c.given);
  ASSERT_EQ(cu_rsrc_is_fixed_1(&agg), 0);
  const std::vector<Row> cs = constituentsOf(agg);
  // Has to be fatal, as the loop indexes both lists with the same i.
  ASSERT_EQ(cs.size(), c.expected.size());
  for (std::size_t i = 0; i < cs.size(); ++i) {
    EXPECT_EQ(cs[i].node, c.expected[i]);
    EXPECT_EQ(cu_rsrc_is_fixed_1(&cs[i].handle), 1);
    EXPECT_EQ(cu_get_resource_node_id_1(&cs[i].handle), c.expected[i]);
    EXPECT_EQ(cs[i].name, "web");
    // A constituent is type 0 whether its aggregate was defined with type 1 or 2, while name and
    // size are taken over unchanged.
    EXPECT_EQ(cs[i].type, 0u);
    EXPECT_EQ(cs[i].size, 42u);
    // Its control point knows the aggregate and whether it is on this node.
    auto* rcp = dynamic_cast<RMAgRcp*>(rccp_->findRcpByHandle(&cs[i].handle));
    ASSERT_NE(rcp, nullptr);
    EXPECT_TRUE(cu_rsrcs_are_same(rcp->getAggregateHandle(), &agg));
    // True for the constituent on kN1 alone, since that is the node set in SetUp.
    EXPECT_EQ(rcp->isLocal(), c.expected[i] == kN1);
  }
  // The aggregate plus its constituents: three nodes give 4 rows, ItsNodesOnceEach gives 3. This
  // also catches a stray row that names no aggregate and so escapes constituentsOf().
  EXPECT_EQ(rows().size(), 1 + c.expected.size());
}

INSTANTIATE_TEST_SUITE_P(Aggregates, ConstituentNodes,
                         ::testing::Values(NodesCase{"FloatingEveryNode", 1, {}, {kN1, kN2, kN3}},
                                           NodesCase{"ConcurrentEveryNode", 2, {}, {kN1, kN2, kN3}},
                                           NodesCase{"ItsNodesOnceEach", 1, {kN3, kN1, kN3}, {kN1, kN3}},
                                           NodesCase{"OneOtherNode", 2, {kN2}, {kN2}}),
                         [](const auto& info) { return std::string(info.param.label); });

// What a definition here publishes to the node's event engine: the
// aggregate and this node's constituent, not the constituents made for the
// other nodes (each is its own node's to publish, as the commit reaches it).
TEST_F(Aggregates, ADefinitionPublishesThisNodesResourcesOnly) {
  struct Published : RMEventSink {
    void attributesChanged(const char*, const qn_resource_handle*, bool, const rm_attribute_value*,
                           std::uint32_t) override {}
    void resourceDefined(const char*, const qn_resource_handle& h) override { handles.push_back(h); }
    std::vector<qn_resource_handle> handles;
  } sink;
  rmcp_->setEventSink(&sink);
  const qn_resource_handle agg = define("web", 1, {});
  // Fixed on kN2, so it is stored here but must not be published from this node.
  const qn_resource_handle other = define("two", 0, {kN2});
  // The sink is a local object held by pointer, so it is detached before it goes out of scope and
  // before TearDown runs.
  rmcp_->setEventSink(nullptr);
  std::vector<std::uint64_t> nodes;  // of the fixed ones published
  bool aggregate = false;
  for (const qn_resource_handle& h : sink.handles) {
    if (cu_rsrcs_are_same(&h, &agg)) aggregate = true;
    if (cu_rsrc_is_fixed_1(&h) != 0) nodes.push_back(cu_get_resource_node_id_1(&h));
    EXPECT_FALSE(cu_rsrcs_are_same(&h, &other));
  }
  EXPECT_TRUE(aggregate);
  // Comparing the whole list rejects both the constituents of kN2 and kN3 and a second publication
  // of kN1's.
  EXPECT_EQ(nodes, std::vector<std::uint64_t>{kN1});
}

TEST_F(Aggregates, NoneWhenTheClassMakesNoConstituents) {
  rccp_->setMakesConstituents(false);
  define("web", 1, {});
  EXPECT_EQ(rows().size(), 1u);
}

TEST_F(Aggregates, AFixedResourceHasNoConstituents) {
  const qn_resource_handle h = define("one", 0, {kN2});
  EXPECT_EQ(cu_get_resource_node_id_1(&h), kN2);
  EXPECT_EQ(rows().size(), 1u);
}

TEST_F(Aggregates, ANodeOutsideTheDomainLeavesNothingDefined) {
  std::int32_t err = 0;
  // kN2 is a member and 0x999 is not. One bad node must fail the whole definition, so neither the
  // aggregate nor the constituent for kN2 may remain, in the store or among the control points.
  define("web", 1, {kN2, 0x999}, &err);
  EXPECT_NE(err, 0);
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(rccp_->getRcpCount(), 0u);
}

TEST_F(Aggregates, UndefiningAnAggregateTakesItsConstituentsOnly) {
  const qn_resource_handle a = define("a", 1, {});
  const qn_resource_handle b = define("b", 2, {kN1, kN2});
  const qn_resource_handle f = define("f", 0, {kN3});
  ASSERT_EQ(rows().size(), (1u + 3u) + (1u + 2u) + 1u);
  undefine(a);
  EXPECT_TRUE(constituentsOf(a).empty());
  EXPECT_EQ(constituentsOf(b).size(), 2u);
  // Of 8 resources, a and its three constituents are gone, which leaves b with two and f. The
  // control points must fall to the same number.
  EXPECT_EQ(rows().size(), 4u);
  EXPECT_EQ(rccp_->getRcpCount(), 4u);
  undefine(b);
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_TRUE(cu_rsrcs_are_same(&rows()[0].handle, &f));
}

}  // namespace

namespace {

TEST_F(Aggregates, AnAnswerFilterKeepsListingsToTheResourcesItPasses) {
  // With its two constituents and the fixed resource below, this makes the 4 resources listed
  // without a filter.
  const qn_resource_handle agg = define("a", 1, {kN1, kN2});
  const qn_resource_handle f3 = define("f", 0, {kN3});
  auto listed = [&](bool select) {
    RMEnumResourcesResponse r;
    if (select)
      rccp_->enumerateSelectResources(&r, "");
    else
      rccp_->enumerateResources(&r);
    EXPECT_TRUE(r.isComplete());
    return r.getHandles();
  };
  EXPECT_EQ(listed(false).size(), 4u);  // no filter: every resource
  // This node answers for what is fixed on node 2 only.
  rccp_->setAnswerFilter([](const qn_resource_handle& h) {
    // Of the four, only the aggregate's constituent on kN2 passes: the other one is on kN1 and the
    // separate fixed resource is on kN3.
    return cu_rsrc_is_fixed_1(&h) != 0 && cu_get_resource_node_id_1(&h) == kN2;
  });
  // The filter has to hold on both listing calls, so each is run against the same resources.
  for (bool select : {false, true}) {
    const std::vector<qn_resource_handle> hs = listed(select);
    ASSERT_EQ(hs.size(), 1u) << select;
    EXPECT_EQ(cu_get_resource_node_id_1(&hs[0]), kN2);
  }
  (void)agg;
  (void)f3;
}

}  // namespace

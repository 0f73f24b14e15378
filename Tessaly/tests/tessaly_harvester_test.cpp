// The aggregate harvester on a backend that records its writes.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "tessaly_fixture.h"

namespace {

using namespace tessaly_test;

// Exercises the harvester through a backend kept in memory: the control point reads an aggregate's
// node names and the peers' name lists from it and writes back lists with the missing names added.
// Successful writes change the stored lists, keyed by the handle's id1, so a second harvest in a
// test sees what the first one left. Failures are scripted beforehand, and each write is recorded
// for comparison. The last test needs no backend and feeds hand-made events to newAggregatesOf.
qn_resource_handle handleOf(std::uint32_t n) { return qn_resource_handle{0x00010001, n, 0, 0, 0}; }

class FakeBackend : public HarvesterBackend {
 public:
  bool queryNodeNameList(const qn_resource_handle& h, std::vector<std::string>* names,
                         std::string* error) override {
    if (failQuery) {
      *error = "query failed";
      return false;
    }
    *names = lists[h.id1];
    return true;
  }
  bool queryPeerNodeLists(std::vector<std::vector<std::string>>* out, std::string*) override {
    *out = peers;
    return true;
  }
  bool setNodeNameList(const qn_resource_handle& h, const std::vector<std::string>& names,
                       std::string* error) override {
    // Recorded before the failure check, so a refused write still shows in the tests and the size
    // is already the 1-based number of this write. A refused write leaves the stored list as it
    // was.
    writes.push_back(names);
    if (failWrites.count(writes.size()) != 0) {
      *error = "write refused";
      return false;
    }
    lists[h.id1] = names;
    return true;
  }
  std::vector<qn_resource_handle> enumerateAggregates(const char* className) override {
    enumerated.push_back(className);
    return std::string(className) == "Quor.Application"
               ? std::vector<qn_resource_handle>{handleOf(1), handleOf(2)}
               : std::vector<qn_resource_handle>{};
  }
  HarvestRegistration registerNewAggregates(const char* className,
                                            std::function<void(const qn_resource_handle&)> onNew) override {
    registered.push_back(className);
    callbacks.push_back(std::move(onNew));
    HarvestRegistration r;
    // Ids run 1, 2, 3 in the order of registration, which the removal test relies on.
    r.id = registered.size();
    return r;
  }
  void unregister(std::uint64_t id) override { unregistered.push_back(id); }

  std::map<std::uint32_t, std::vector<std::string>> lists;
  // Only the first name of each peer list is expected in the writes: a2 never shows up and the
  // empty list adds nothing, which leaves alpha, beta and gamma.
  std::vector<std::vector<std::string>> peers{{"alpha", "a2"}, {"beta"}, {"gamma"}, {}};
  std::vector<std::vector<std::string>> writes;
  std::set<std::size_t> failWrites;  // 1-based numbers of writes that fail
  bool failQuery = false;
  std::vector<std::string> enumerated, registered;
  std::vector<std::function<void(const qn_resource_handle&)>> callbacks;
  std::vector<std::uint64_t> unregistered;
};

class TessalyHarvester : public TessalyFixture {
 protected:
  void SetUp() override {
    TessalyFixture::SetUp();
    auto b = std::make_unique<FakeBackend>();
    // Ownership moves to the control point on the next line, so a plain pointer is kept for
    // scripting and reading the backend.
    fake_ = b.get();
    rmcp_->setHarvesterBackend(std::move(b));
  }
  using Lists = std::vector<std::vector<std::string>>;
  FakeBackend* fake_ = nullptr;
};

TEST_F(TessalyHarvester, OneWritePerMissingNameEachWithTheWholeListSoFar) {
  fake_->lists[1] = {"beta"};
  rmcp_->HarvestAggregate(handleOf(1));
  EXPECT_EQ(fake_->writes, (Lists{{"alpha", "beta"}, {"alpha", "beta", "gamma"}}));
  fake_->writes.clear();
  rmcp_->HarvestAggregate(handleOf(1));  // names every node already
  EXPECT_TRUE(fake_->writes.empty());
}

TEST_F(TessalyHarvester, AFailedWriteLeavesItsNameOutOfTheLaterWrites) {
  fake_->lists[1] = {"zeta"};
  fake_->failWrites = {1};
  rmcp_->HarvestAggregate(handleOf(1));
  // The write with alpha is refused, so beta is added to the old list {zeta} and gamma to {beta,
  // zeta}; the names stay sorted.
  EXPECT_EQ(fake_->writes, (Lists{{"alpha", "zeta"}, {"beta", "zeta"}, {"beta", "gamma", "zeta"}}));
  fake_->writes.clear();
  fake_->failQuery = true;
  rmcp_->HarvestAggregate(handleOf(1));
  EXPECT_TRUE(fake_->writes.empty());
}

TEST_F(TessalyHarvester, HarvestVisitsEveryAggregateOfEveryHarvestableClass) {
  rmcp_->Harvest();
  EXPECT_EQ(fake_->enumerated, (std::vector<std::string>{"Quor.Application", "Quor.ServiceIP", "Quor.Test"}));
  EXPECT_EQ(fake_->writes.size(), 6u);  // three names for each of the two aggregates
}

TEST_F(TessalyHarvester, RegistersOnceAndRemovesWhatItRegistered) {
  rmcp_->unregHarvester();  // nothing registered: nothing to do
  EXPECT_TRUE(fake_->unregistered.empty());
  rmcp_->regHarvester();
  rmcp_->regHarvester();
  EXPECT_EQ(fake_->registered.size(), 3u);
  EXPECT_TRUE(rmcp_->isHarvesterRegistered());
  // Aggregate 7 has no list yet, so the three peer names take three writes.
  fake_->callbacks[0](handleOf(7));  // a new aggregate is harvested at once
  EXPECT_EQ(fake_->writes.size(), 3u);
  rmcp_->unregHarvester();
  EXPECT_EQ(fake_->unregistered, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_FALSE(rmcp_->isHarvesterRegistered());
}

TEST(TessalyHarvesterEvents, OnlyNewResourceEventsWithoutErrorNameAggregates) {
  qn_resource_handle h = handleOf(9);
  tn_attribute_t attrs[2]{};
  attrs[0].tn_at_name = const_cast<char*>("Other");
  attrs[0].tn_at_dtype = QN_UINT32;
  attrs[1].tn_at_name = const_cast<char*>("ResourceHandle");
  attrs[1].tn_at_dtype = QN_RSRC_HANDLE_PTR;
  attrs[1].tn_at_value.rh = &h;
  tn_event_2_t ev{};
  ev.tn_attrs = attrs;
  ev.tn_attr_count = 2;
  // The handle is present but the event lacks the new-resource flag, so nothing is found; further
  // down an error number outweighs the flag.
  EXPECT_TRUE(newAggregatesOf(&ev).empty());
  ev.tn_event_flags = TN_EVENT_ASSIGN_NEW_RESOURCE;
  ASSERT_EQ(newAggregatesOf(&ev).size(), 1u);
  EXPECT_EQ(newAggregatesOf(&ev)[0].id1, 9u);
  ev.tn_error.tn_errnum = 1;
  EXPECT_TRUE(newAggregatesOf(&ev).empty());
  EXPECT_TRUE(newAggregatesOf(nullptr).empty());
}

}  // namespace

// The start-up rebuild of managed resources: its phases with an owned
// resource that exists, one answered as not existing and one without an
// answer; the rows it may delete; the bounded wait; and work items that end
// after the rebuild.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "morvane/config/ConfigLoad.h"
#include "morvane/objects/RG.h"
#include "morvane/objects/Resource.h"
#include "morvane/rsrc/RsrcBuilders.h"
#include "morvane/rsrc/RsrcManagedResource.h"
#include "morvane/rsrc/RsrcManagedResourceRebuild.h"
#include "moxa_rmf/RMCachedTable.h"
#include "rel_fixture.h"

namespace {

using namespace morvane_rsrc;

class MRRebuild : public reltest::RelFixture {
 protected:
  void SetUp() override {
    RelFixture::SetUp();
    rccp_ = new ManagedResourceRccp(rmcp_.get(), &where_);
    g_ = group("g");
    ManagedResourceRebuildHooks h;
    h.schedule = [this](std::function<void()> task) {
      if (deferred_) {
        std::lock_guard<std::mutex> lk(mu_);
        later_.push_back(std::move(task));
      } else {
        task();
      }
    };
    h.validate = [this](const qn_resource_handle* hs, std::int32_t* states, std::uint32_t n) {
      ++validations_;
      for (std::uint32_t i = 0; i < n; ++i) {
        auto it = answers_.find(key(hs[i]));
        states[i] = it != answers_.end() ? it->second : 0;
      }
    };
    h.registerEvents = [this](Resource* r) { registered_.push_back(key(*r->getRsrcHndl())); };
    h.pause = [this](int ms) { pauses_.push_back(ms); };
    h.waitLimitMs = 1000;
    setManagedResourceRebuildHooks(h);
  }
  void TearDown() override {
    runLater();
    setManagedResourceRebuildHooks({});
    zenor_config::setClassBuilders(nullptr);
    RelFixture::TearDown();
  }
  static std::string key(const qn_resource_handle& h) {
    return std::string(reinterpret_cast<const char*>(&h), sizeof(h));
  }
  void runLater() {
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard<std::mutex> lk(mu_);
      tasks.swap(later_);
    }
    for (auto& t : tasks) t();
  }
  // A stored membership in group g of an owned application resource; the
  // owned handle.
  // The owned resource is known to the core already (as the Tarn layer
  // would have registered it).
  qn_resource_handle store(const char* name) {
    qn_resource_handle owned = *resource(name)->getRsrcHndl();
    qn_resource_handle row = rccp_->makeResourceHandles(1, 0, 1);
    storeRow(kObjManagedResource, row, {rh(2, &owned), str(4, "g")});
    rows_[name] = row;
    owned_[name] = owned;
    return owned;
  }
  bool stored(const char* name) {
    const char* column = "ManagedResource";
    rm_attribute_value v{};
    qn_value_t key{};
    key.rh = &rows_[name];
    try {
      rccp_->getTable()->getKeyedValues(QN_RSRC_HANDLE_PTR, key, &column, 1, &v);
    } catch (const std::exception&) {
      return false;
    }
    RMFreeAttributeValues(&v, 1, 0);
    return true;
  }
  Resource* built(const char* name) {
    ResBase* o = core_->findRsrcByRH(LISTMGDRSRC, &owned_[name], false);
    if (o == nullptr || o->getKind(true) != RESOURCE) return nullptr;
    auto* r = static_cast<Resource*>(o);
    return r->isMgdRes() && r->getRG() == g_ ? r : nullptr;
  }
  // The master's load of the stored configuration, through the builders.
  void load() {
    RsrcBuilders builders(rmcp_.get(), core_);
    RelFixture::load(builders);
  }

  ManagedResourceRccp* rccp_ = nullptr;
  RG* g_ = nullptr;
  std::map<std::string, std::int32_t> answers_;
  std::vector<std::string> registered_;
  std::vector<int> pauses_;
  int validations_ = 0;
  bool deferred_ = false;
  std::mutex mu_;
  std::vector<std::function<void()>> later_;
  std::map<std::string, qn_resource_handle> rows_, owned_;
};

TEST_F(MRRebuild, AnEmptyTableEndsAtOnce) {
  EXPECT_FALSE(rccp_->createRsrcDone());
  rccp_->rebuildManaged(true);
  EXPECT_TRUE(rccp_->createRsrcDone());
  EXPECT_EQ(rccp_->getNrOfResources(), 0u);
  EXPECT_EQ(validations_, 0);
  EXPECT_TRUE(pauses_.empty());
}

TEST_F(MRRebuild, OnlyADefinitiveAnswerDeletesTheRowAndOnlyInTheMastersLoad) {
  answers_[key(store("exists"))] = 1;
  answers_[key(store("gone"))] = -1;
  store("silent");  // no answer for it
  load();
  EXPECT_TRUE(rccp_->createRsrcDone());
  EXPECT_EQ(rccp_->getNrOfResources(), 3u);
  EXPECT_EQ(validations_, 1);
  EXPECT_FALSE(stored("gone"));
  EXPECT_EQ(built("gone"), nullptr);
  EXPECT_TRUE(stored("exists"));
  EXPECT_NE(built("exists"), nullptr);
  // No answer: the row stays and the membership is built.
  EXPECT_TRUE(stored("silent"));
  EXPECT_NE(built("silent"), nullptr);
  EXPECT_EQ(registered_.size(), 2u);
  EXPECT_EQ(rccp_->getNrOfRegResources(), 2u);
}

TEST_F(MRRebuild, ADefinitiveAnswerKeepsTheRowOutsideTheMastersLoad) {
  answers_[key(store("gone"))] = -1;
  rccp_->createRsrc();  // the master, but no load holds an update
  EXPECT_TRUE(stored("gone"));
  EXPECT_EQ(built("gone"), nullptr);
  core_->setMaster(false);
  rccp_->rebuildManaged(false);
  EXPECT_TRUE(stored("gone"));
  EXPECT_TRUE(registered_.empty());
}

TEST_F(MRRebuild, ASilentValidationIsWaitedForWithBackOffThenTheRebuildGoesOn) {
  store("late");
  deferred_ = true;  // neither validation nor registration runs meanwhile
  rccp_->rebuildManaged(true);
  EXPECT_TRUE(rccp_->createRsrcDone());
  // Back-off up to the limit, once for validation and once for the
  // registration that was queued.
  EXPECT_EQ(pauses_, (std::vector<int>{200, 400, 400, 200, 400, 400}));
  EXPECT_TRUE(stored("late"));
  EXPECT_NE(built("late"), nullptr);
  // The work items end after the rebuild: they write into state that
  // still lives.
  runLater();
  EXPECT_EQ(validations_, 1);
  EXPECT_EQ(registered_.size(), 1u);
}

}  // namespace

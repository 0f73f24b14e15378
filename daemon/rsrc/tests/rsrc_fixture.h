// The resource classes in process: a registry tree in a private folder, a
// framework control point over it, and a stand-in core that says whether
// this node is the master.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <map>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "morvane/rsrc/RsrcClasses.h"
#include "morvane/rsrc/RsrcCore.h"
#include "moxa_rmf/RMCachedTable.h"
#include "moxa_rmf/RMRmcp.h"
#include "moxa_rmf/RMTree.h"
#include "rmf_test_class.h"

namespace rsrc_test {

class FakeCore : public morvane_rsrc::RsrcCore {
 public:
  bool redirectRequest(std::uint32_t* nodeNumber) override {
    if (master.load()) return false;
    *nodeNumber = 2;
    return true;
  }
  std::uint64_t getMasterID() override { return masterId.load(); }
  std::atomic<bool> master{true};
  std::atomic<std::uint64_t> masterId{0x2222333344445555ull};
};

class TreeRmcp : public moxa_rmf2v::RMRmcpGbl {
 public:
  explicit TreeRmcp(moxa_rmf::RMTree* tree) : RMRmcpGbl("Quor.MorvaneTest", 1, nullptr, 0, 2), tree_(tree) {}
  ~TreeRmcp() override { cleanup(); }
  moxa_rmf::RMTree* getTree() override { return tree_; }

 private:
  moxa_rmf::RMTree* const tree_;
};

class RsrcFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/rsrc_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    tree_ = std::make_unique<moxa_rmf::RMTree>(dir_ + "/registry.db");
    rmcp_ = std::make_unique<TreeRmcp>(tree_.get());
  }
  void TearDown() override {
    rmcp_.reset();  // destroys the class control points, which close their tables
    tree_.reset();
    std::filesystem::remove_all(dir_);
  }
  // The framework control point owns what this makes.
  template <typename T>
  T* make() {
    return new T(rmcp_.get(), &core_);
  }
  // Stores a row (handle plus `values`) and makes its control point.
  morvane_rsrc::RsrcRcp* addResource(morvane_rsrc::RsrcRccp* rccp, std::vector<rm_attribute_value> values,
                                     std::uint32_t variety = 1) {
    qn_resource_handle h = rccp->makeResourceHandles(1, 0, 1);
    handles_.push_back(h);
    rm_attribute_value key{};
    key.rm_attribute_id = 0;
    key.rm_data_type = QN_RSRC_HANDLE_PTR;
    key.rm_value.rh = &handles_.back();
    values.insert(values.begin(), key);
    values.push_back(u32(1, variety));
    rccp->getTable()->addRow(values.data(), static_cast<std::uint32_t>(values.size()));
    return static_cast<morvane_rsrc::RsrcRcp*>(
        rccp->createRcpForCommitted(&h, values.data(), static_cast<std::uint32_t>(values.size())));
  }
  static rm_attribute_value u32(rm_attribute_id_t id, std::uint32_t v) { return rmf_test::u32(id, v); }
  static rm_attribute_value text(rm_attribute_id_t id, const char* s) { return rmf_test::text(id, s); }

  std::string dir_;
  std::unique_ptr<moxa_rmf::RMTree> tree_;
  std::unique_ptr<TreeRmcp> rmcp_;
  FakeCore core_;
  std::deque<qn_resource_handle> handles_;
};

// How many answers (values and errors) each id got, and the error id of
// the errors (0 for a value).
struct Answers {
  std::map<rm_attribute_id_t, int> count;
  std::map<rm_attribute_id_t, std::vector<std::int32_t>> codes;
  std::vector<rm_attribute_value> values;
  ~Answers() { RMFreeAttributeValues(values.data(), static_cast<std::uint32_t>(values.size()), 0); }
};

inline void collect(const moxa_rmf2v::RMAttributeValueResponse& r, Answers& a) {
  a.values = r.getValues();
  for (const rm_attribute_value& v : a.values) {
    ++a.count[v.rm_attribute_id];
    a.codes[v.rm_attribute_id].push_back(0);
  }
  auto errors = r.getErrors();
  for (const auto& e : errors) {
    ++a.count[static_cast<rm_attribute_id_t>(e.id)];
    a.codes[static_cast<rm_attribute_id_t>(e.id)].push_back(e.error != nullptr ? e.error->cu_error_id : -1);
  }
  moxa_rmf2v::RMReleaseAnswers(errors);
}

inline std::map<rm_attribute_id_t, std::vector<std::int32_t>> idCodes(
    const moxa_rmf2v::RMAttributeIdResponse& r) {
  std::map<rm_attribute_id_t, std::vector<std::int32_t>> out;
  auto answers = r.getAnswers();
  for (const auto& a : answers)
    out[static_cast<rm_attribute_id_t>(a.id)].push_back(a.error != nullptr ? a.error->cu_error_id : 0);
  moxa_rmf2v::RMReleaseAnswers(answers);
  return out;
}

}  // namespace rsrc_test

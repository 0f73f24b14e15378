/*
 * Carries the engine tests' common ground: an instance with its software agent and queue, and
 * short forms of the engine's C-style calls. Most helpers act through the engine's one selection,
 * so calling them changes what later calls work on. `Names` turns strings into the counted pointer
 * array that the calls expect.
 */
#include "wexae_test_util.h"

#include "wexae_internal.h"

namespace wexae_test {

Names::Names(std::initializer_list<std::string> names) : Names(std::vector<std::string>(names)) {}

Names::Names(std::vector<std::string> names) : names_(std::move(names)) {
  // The pointers lead into `names_`, and the array into `ptrs_`, so both must be complete before
  // their addresses are taken.
  for (const std::string& n : names_) ptrs_.push_back(n.c_str());
  array_.number = static_cast<Ixo_Int>(ptrs_.size());
  array_.values = ptrs_.data();
}

void EngineTest::SetUp() {
  e = new_Ixo_WEXAE();
  ASSERT_EQ(IXOdefineSoftwareAgent(e, kAgent), 0);
  queue = IXOgetAgentQueue(e);
  ASSERT_NE(queue, nullptr);
}

void EngineTest::TearDown() {
  delete_Ixo_WEXAE(e);
  // The queue is not released with the instance; the test deletes it separately, afterwards.
  delete_AgentQueue(queue);
}

int EngineTest::select(std::initializer_list<std::string> names) {
  IXOinsClearResourceSelection(e);
  Names n(names);
  return IXOinsAddByName(e, n.get());
}

IxoResource* EngineTest::make(const std::string& name) {
  EXPECT_EQ(IXOinsCreateResource(e, name.c_str()), 0) << name;
  return IXOfindResource(e, name.c_str());
}

IxoResource* EngineTest::makeGroup(const std::string& type, const std::string& name) {
  EXPECT_EQ(IXOinsCreateGroup(e, type.c_str(), name.c_str()), 0) << name;
  return IXOfindResource(e, name.c_str());
}

int EngineTest::relate(const std::string& source, const std::string& rel, const std::string& target) {
  // Replaces the selection and leaves the source selected, which some tests build on.
  select({source});
  return IXOinsAddRelationship(e, rel.c_str(), target.c_str());
}

std::vector<std::string> EngineTest::partners(const std::string& name, int direction) {
  std::vector<std::string> out;
  IxoResource* r = IXOfindResource(e, name.c_str());
  if (r == nullptr) return out;
  IXOResourceForEachRelationshipPartner(
      r, direction,
      [](const char* rel, const char* partner, void* ctx) {
        static_cast<std::vector<std::string>*>(ctx)->push_back(std::string(rel) + ">" + partner);
        return 1;
      },
      &out);
  return out;
}

std::vector<std::uint8_t> EngineTest::image() const {
  return wexae::serialize(*e->model, wexae::ordersOf(*e));
}

}  // namespace wexae_test

// Small helpers for the engine's tests: a fixture with an instance, the
// software agent and the lock, and the bridge's call shapes.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "wexae.h"
#include "wexae_model.h"

namespace wexae_test {

inline constexpr const char* kAgent = "ZENOR_Agent/AGT";
inline constexpr const char* kResources = "ZENOR Resources";
inline constexpr const char* kNodes = "ZENOR Nodes";
inline constexpr const char* kConfig = "ZENOR Config";
inline constexpr const char* kDynamic = "ZENOR Dynamic Resources";

// A name list that keeps its texts alive.
class Names {
 public:
  Names(std::initializer_list<std::string> names);
  explicit Names(std::vector<std::string> names);
  const Ixo_String_Array_Structure* get() const { return &array_; }

 private:
  std::vector<std::string> names_;
  std::vector<const char*> ptrs_;
  Ixo_String_Array_Structure array_{};
};

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  int select(std::initializer_list<std::string> names);
  // Creates (or makes again) a plain resource inside an open transaction.
  IxoResource* make(const std::string& name);
  IxoResource* makeGroup(const std::string& type, const std::string& name);
  int relate(const std::string& source, const std::string& rel, const std::string& target);
  // Relationship partners of `name` as "rel>partner" texts, in walk order.
  std::vector<std::string> partners(const std::string& name, int direction);
  // The whole model as bytes (for "identical" comparisons).
  std::vector<std::uint8_t> image() const;

  Ixo_WEXAE* e = nullptr;
  AgentQueue* queue = nullptr;
};

}  // namespace wexae_test

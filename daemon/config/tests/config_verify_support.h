// A core object with the default objects and the daemon's class slots, and
// makers of the objects the configuration checks read: groups, members,
// equivalencies, nodes and relationships. Everything made is taken apart
// again at the end of the test, links first.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cu_error.h"
#include "cu_handle.h"
#include "morvane/classes/ClassInfo.h"
#include "morvane/core/ZENOR.h"
#include "morvane/objects/ResBase.h"
#include "morvane/shell/UpdCtl.h"
#include "morvane/tarnapi/TarnCore.h"
#include "moxa_base/CException.h"
#include "moxa_rmf/qn_value.h"

class Equivalency;
class ManagedRelationship;
class Node;
class RG;
class Resource;

namespace cfgtest {

// Class ids of the daemon's own classes and of two outside classes.
inline constexpr std::uint16_t kNodeClass = 2;
inline constexpr std::uint16_t kEquClass = 3;
inline constexpr std::uint16_t kRGClass = 4;
inline constexpr std::uint16_t kMgdRsrcClass = 5;
inline constexpr std::uint16_t kRelClass = 6;
inline constexpr std::uint16_t kAppClass = 30;
inline constexpr std::uint16_t kIpClass = 31;

// A packaged error the test owns.
struct ErrorDeleter {
  void operator()(cu_error_t* e) const {
    if (e != nullptr) cu_rel_error_1(e);
  }
};
using Error = std::unique_ptr<cu_error_t, ErrorDeleter>;
inline int code(const Error& e) { return e ? static_cast<int>(e->cu_error_id) : 0; }
// The error's message text ("" without one).
std::string text(const cu_error_t* e);
inline std::string text(const Error& e) { return text(e.get()); }

// A framework array of handles (pointers into `handles`, which must live
// as long as the array).
class HandleArray {
 public:
  explicit HandleArray(const std::vector<qn_resource_handle>& handles);
  ~HandleArray();
  HandleArray(const HandleArray&) = delete;
  HandleArray& operator=(const HandleArray&) = delete;
  const qn_array_t* get() const { return array_; }

 private:
  std::vector<qn_resource_handle> handles_;
  qn_array_t* array_ = nullptr;
};

class ConfigFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A new handle of the class (a fixed resource's unless `fixed` is false).
  qn_resource_handle handle(std::uint16_t classId, bool fixed = true);
  // A group in the core's lists, nested in `outer` when given (as a
  // member, through its companion).
  RG* group(const char* name, std::uint32_t location = 0, std::uint32_t priority = 0, RG* outer = nullptr);
  // A resource of class kAppClass (type 0 fixed, 1 floating, 2
  // concurrent) in the managed-resource list; a member of `in` when given.
  Resource* resource(const char* name, std::uint32_t type = 0, RG* in = nullptr,
                     std::uint16_t classId = kAppClass);
  // Makes `r` a member of `g` (as the member factory links it).
  void join(RG* g, Resource* r);
  Equivalency* equivalency(const char* name, const char* memberClass, const std::vector<ResBase*>& members);
  Node* node(const char* name, std::uint32_t number);
  // A relationship from `source` to `targets` (linked both ends).
  ManagedRelationship* relate(Resource* source, const std::vector<ResBase*>& targets, std::uint32_t kind,
                              std::uint32_t condition = 0, const char* name = nullptr);
  ClassInfo* cls(std::uint16_t id) { return core_->getClsInfo(id); }

  std::string dir_;
  UpdCtl pools_;
  ZENOR* core_ = nullptr;
  // The Tarn layer's view of this test's core (its default form would
  // stay bound to the first core object of the process).
  std::unique_ptr<ZenorTarnCore> tarnCore_;
  std::vector<std::unique_ptr<ClassInfo>> classes_;
  std::vector<RG*> groups_;
  std::vector<Resource*> resources_;
  std::vector<Equivalency*> equivalencies_;
  std::vector<Node*> nodes_;
  std::uint32_t serial_ = 100;
};

// Gives back the references of the trees that wait on this thread's list.
// An internal update that could not be begun (the test's core is no
// master) leaves the trees it touched there for the next update that ends
// on the thread; a fixture drops them before its core and their roots go,
// so that no later test reports a tree of a core already deleted.
void dropThreadTrees();

// Runs `f`; a ZENORError it throws becomes its error (owned by the caller).
template <typename F>
Error caught(F&& f) {
  try {
    return Error(f());
  } catch (const moxa_base::CErrorException& e) {
    return Error(e.dupError());
  }
}

}  // namespace cfgtest

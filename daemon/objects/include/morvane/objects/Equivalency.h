// An equivalency: a set of interchangeable members of one class with a
// minimum number of members below which it is invalid. Its members (MBRS),
// invalid members (INVALID_RES) and removed members (EQV_RMVDMBRS). A copy of
// its members leaves out resources without class information.
//
// Validity: an equivalency starts invalid (count 1) and becomes valid at its
// minimum-th usable member. Its first member tells the relationships that
// target it (their first supporter) and the groups that use it as allowed
// nodes; its last member tells the relationships.
//
// Locks: the counters run under its_Lock and call the relationships' and
// groups' counters while holding it (equivalency before relationship or
// group).
#pragma once

#include <atomic>

#include "morvane/objects/ResBase.h"

class Equivalency : public ResBase {
 public:
  explicit Equivalency(std::uint32_t minimum = 1, ResSelPolicy policy = ANY);
  ~Equivalency() override;

  std::uint32_t getMinimum() const { return its_Minimum.load(); }
  ResSelPolicy getPolicy() const { return its_Policy.load(); }

  void incInvalidCnt(bool locked);
  void decInvalidCnt(bool locked);
  void incInvalidCnt(int n, bool locked) override;
  void decInvalidCnt(int n, bool locked) override;
  void incMembCnt(int n, bool locked) override;
  bool decMembCnt(int n, bool locked) override;

  const char* getClassName(bool) override { return kClassName; }
  static constexpr char kClassName[] = "Quor.Equivalency";

  void getTrees(TreeList& trees, ResBase* pRes) override;
  bool hasPtr(ObjChg_t type, bool locked) override;

 protected:
  bool keepsList(ObjChg_t type) const override;
  bool copyKeeps(ObjChg_t type, ResBase* element) override;

 private:
  std::atomic<std::uint32_t> its_Minimum;
  std::atomic<ResSelPolicy> its_Policy;
};

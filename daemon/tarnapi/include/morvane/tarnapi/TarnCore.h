// What the Tarn client layer needs of the core object, behind one seam: the
// class information maps and the daemon's own class slots, the node count,
// the start-up verification count, and whether a handle names one of the
// daemon's objects. The daemon's form (ZenorTarnCore) forwards to ZENOR;
// tests use a double.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <cstdint>

#include <cu_handle.h>

#include "morvane/classes/ClassDirectory.h"
#include "morvane/core/ZENOR.h"

class ClassInfo;
class TarnResource;

class TarnCore : public ClassDirectory {
 public:
  virtual ClassInfo* getClsInfo(std::uint16_t classId) = 0;
  // Files a new record by id and by name; the core keeps it.
  virtual void addClassInfo(ClassInfo* info) = 0;
  virtual void setZENORclass(int list, int classId) = 0;
  virtual int getZENORclass(int list) = 0;
  virtual void setHasClsInfo(bool v) = 0;
  virtual void setNodeCnt(int n) = 0;
  virtual void incVerifyCnt() = 0;
  virtual void decVerifyCnt() = 0;
  // Whether the handle names an object on the list.
  virtual bool hasObject(Lists which, const qn_resource_handle* handle) {
    return findObject(which, handle) != nullptr;
  }
  // The object with the handle on the list (no reference taken), or null.
  virtual ResBase* findObject(Lists which, const qn_resource_handle* handle) = 0;
  // Whether the object is a managed resource of an administrator's.
  virtual bool isManagedResource(ResBase* obj) = 0;
  // Whether a resource group has no members.
  virtual bool groupIsEmpty(ResBase* group) = 0;
  virtual bool objectValid(ResBase* obj) = 0;
  // A new managed resource for a handle of another resource manager's
  // class (it enters the managed-resource list); the layer's view of it,
  // or null when none can be made.
  virtual TarnResource* newManagedResource(const qn_resource_handle* handle, ClassInfo* cls) = 0;
};

// The core the layer uses: the one installed, else the core object's form
// (null while there is no core object).
TarnCore* tarnCore();
void setTarnCore(TarnCore* core);

class ZenorTarnCore final : public TarnCore {
 public:
  explicit ZenorTarnCore(ZENOR* core) : core_(core) {}
  ClassInfo* findClassByName(const char* name) override { return core_->findClassByName(name); }
  ClassInfo* getClsInfo(std::uint16_t id) override { return core_->getClsInfo(id); }
  void addClassInfo(ClassInfo* info) override;
  void setZENORclass(int list, int id) override { core_->setZENORclass(list, id); }
  int getZENORclass(int list) override { return core_->getZENORclass(list); }
  void setHasClsInfo(bool v) override { core_->setHasClsInfo(v); }
  void setNodeCnt(int n) override { core_->setNodeCnt(n); }
  void incVerifyCnt() override { core_->incVerifyCnt(); }
  void decVerifyCnt() override { core_->decVerifyCnt(); }
  ResBase* findObject(Lists which, const qn_resource_handle* h) override {
    return core_->findRsrcByRH(which, h, false);
  }
  bool isManagedResource(ResBase* obj) override;
  bool groupIsEmpty(ResBase* group) override;
  bool objectValid(ResBase* obj) override { return ResBase::isValid(obj); }
  // A resource of the handle's class (fixed or floating as the handle
  // says), on the core's managed-resource list.
  TarnResource* newManagedResource(const qn_resource_handle* handle, ClassInfo* cls) override;

 private:
  ZENOR* const core_;
};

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

#include "ClassDirectory.h"
#include "ZENOR.h"

class ClassInfo;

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
  virtual bool hasObject(Lists which, const qn_resource_handle* handle) = 0;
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
  bool hasObject(Lists which, const qn_resource_handle* h) override {
    return core_->findRsrcByRH(which, h, false) != nullptr;
  }

 private:
  ZENOR* const core_;
};

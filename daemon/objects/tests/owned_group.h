// A whole resource group (its root and companion resource) that a test
// makes and destroys itself, without the core object.
#pragma once

#include "morvane/objects/RG.h"
#include "morvane/objects/Resource.h"
#include "morvane/objects/Root.h"

struct OwnedGroup {
  explicit OwnedGroup(const char* name) : rg(new RG(name, nullptr, 0, 0, TARN_OPSTATE_ONLINE)) {}
  // Takes over a group the test made itself.
  explicit OwnedGroup(RG* group) : rg(group) {}
  ~OwnedGroup() {
    Root* root = rg->getRoot();
    Resource* companion = rg->getRGToRsrc(false);
    rg->setRoot(nullptr);
    delete root;
    delete companion;
    delete rg;
  }
  OwnedGroup(const OwnedGroup&) = delete;
  OwnedGroup& operator=(const OwnedGroup&) = delete;

  Root* root() { return rg->getRoot(); }
  // Whether `r` is in the group's member list.
  bool holds(ResBase* r) {
    bool found = false;
    if (ResBasePtrList* m = rg->getPtr(MBRS, false, false)) {
      for (ResBase* o : *m) found = found || o == r;
      delete m;
    }
    return found;
  }
  RG* rg;
};

// The scenes of the action tests (WebFixture, pushed into the engine with a
// sequence left open, is in mirror_fixture.h).
#pragma once

#include <vector>

#include "mirror_fixture.h"
#include "morvane/objects/Root.h"
#include "morvane/wexa/ActionResults.h"

namespace wexa_test {

// The same objects as the daemon has them once the engine knows them
// (touched, the tree defined and valid), apache offline, without a push:
// for the checks and the carrying out, which read the objects only.
class KnownWebFixture : public MirrorFixture {
 public:
  using MirrorFixture::alpha;

 protected:
  void SetUp() override {
    MirrorFixture::SetUp();
    web = group("web", 0, TARN_OPSTATE_ONLINE, {alpha});
    apache = fixed("apache", alpha);
    add(web, apache);
    apache->setRG(web);
    for (ResBase* o : std::vector<ResBase*>{alpha, beta, web, web->getRGToRsrc(false), apache})
      o->inUse(true);
    web->getRoot()->setDefined(true);
    web->getRoot()->setValid(true, false);
    apache->setState(TARN_OPSTATE_OFFLINE);
  }

 public:
  RG* web = nullptr;
  Resource* apache = nullptr;
};

}  // namespace wexa_test

/*
 * Gives the configuration load its way to the class control points: it reads a class, rebuilds a
 * class's objects, reads the control settings and starts the command thread. Each rebuild looks
 * the control point up by class name at the moment of the call, so the control points must be
 * registered first. A std::exception from these steps ends here as a trace line or a class answer,
 * and the load goes on. installRsrcBuilders makes one shared object and registers it with
 * zenor_config.
 */
#include "morvane/rsrc/RsrcBuilders.h"

#include <exception>
#include <utility>

#include "morvane/classes/TarnMessages.h"
#include "morvane/core/ControlClassPort.h"
#include "morvane/core/MorvaneRmcp.h"
#include "morvane/core/ZENOR.h"
#include "morvane/rsrc/RsrcManagedResource.h"
#include "morvane/rsrc/RsrcRccp.h"
#include "morvane/shell/ZENORError.h"
#include "morvane/tarnapi/TarnOps.h"
#include "moxa_base/CException.h"

namespace morvane_rsrc {
namespace {

// These names are the lookup keys for findRccpByName, so each must equal the name its control
// point is registered under.
constexpr char kBuildEquivalency[] = "Quor.Equivalency";
constexpr char kBuildResourceGroup[] = "Quor.ResourceGroup";
constexpr char kBuildParallelResource[] = "Quor.ParallelResource";
constexpr char kBuildManagedResource[] = "Quor.ManagedResource";
constexpr char kBuildManagedRelationship[] = "Quor.ManagedRelationship";

}  // namespace

// An object given to this instance wins over the process-wide one. The global is read again on
// each call and may still be null, which is why the callers check the result.
moxa_rmf2v::RMRmcp* RsrcBuilders::rmcp() const { return rmcp_ != nullptr ? rmcp_ : pRmcp; }
ZENOR* RsrcBuilders::core() const { return core_ != nullptr ? core_ : gpZENOR.load(); }

zenor_config::ClassBuilders::ClassAnswer RsrcBuilders::readClass(const char* className) {
  // A class that is not installed is a normal state of a domain: the load
  // says so once, without an error in the trace.
  if (!tarnOps().isServedClass(className)) return CLASS_UNKNOWN;
  try {
    ClassInfo* info = nullptr;
    // The normal mode: a class that gives no answer is asked again by the
    // load, rather than ending the daemon as the start-up mode would.
    if (tarnOps().getRsrcClsAttr(className, info, true, ZenorInit::NORMAL)) return CLASS_SILENT;
    return CLASS_OK;
  } catch (const moxa_base::CErrorException& e) {
    cu_error_t* err = e.dupError();
    // The id has to be read before the error is released on the next line. Without an error object
    // it stays 0.
    const int id = err != nullptr ? static_cast<int>(err->cu_error_id) : 0;
    if (err != nullptr) cu_rel_error_1(err);
    tarnTrace(1, "RsrcBuilders::readClass %s: error %d", className, id);
    // Only these two ids mean that the class is not there. Any other error counts as silence,
    // which lets the load ask again.
    return id == kErrInvalidClassId || id == kErrNoCtrlInterface ? CLASS_UNKNOWN : CLASS_SILENT;
  } catch (const std::exception& e) {
    tarnTrace(1, "RsrcBuilders::readClass %s: %s", className, e.what());
    return CLASS_SILENT;
  }
}

void RsrcBuilders::serveCommands() {
  ZENOR* z = core();
  if (z == nullptr) {
    tarnTrace(1, "RsrcBuilders::serveCommands: no core object");
    return;
  }
  try {
    z->createCmdThread();
  } catch (const std::exception& e) {
    tarnTrace(1, "RsrcBuilders::serveCommands: %s", e.what());
  }
}

void RsrcBuilders::build(const char* className) {
  moxa_rmf2v::RMRmcp* r = rmcp();
  moxa_rmf2v::RMRccp* found = r != nullptr ? r->findRccpByName(className) : nullptr;
  // The cast turns a null pointer into null, so a missing manager, an unknown class and a control
  // point of another type all end in the same trace.
  auto* rccp = dynamic_cast<RsrcRccp*>(found);
  if (rccp == nullptr) {
    tarnTrace(1, "RsrcBuilders: no class control point of %s: its objects are not built", className);
    return;
  }
  tarnTrace(2, "RsrcBuilders: rebuilding %s", className);
  try {
    rccp->createRsrc();
  } catch (const std::exception& e) {
    tarnTrace(1, "RsrcBuilders: rebuild of %s failed: %s", className, e.what());
  }
}

void RsrcBuilders::buildEquivalencies() { build(kBuildEquivalency); }
void RsrcBuilders::buildGroups() { build(kBuildResourceGroup); }
void RsrcBuilders::buildParallelGroups() { build(kBuildParallelResource); }
void RsrcBuilders::buildManagedResources() { build(kBuildManagedResource); }
void RsrcBuilders::buildManagedResourcesThen(std::function<void()> done) {
  moxa_rmf2v::RMRmcp* r = rmcp();
  auto* rccp =
      dynamic_cast<ManagedResourceRccp*>(r != nullptr ? r->findRccpByName(kBuildManagedResource) : nullptr);
  if (rccp == nullptr) {
    // Another control point of the class (or none): its rebuild ends on
    // return.
    build(kBuildManagedResource);
    done();
    return;
  }
  tarnTrace(2, "RsrcBuilders: rebuilding %s", kBuildManagedResource);
  // Throws nothing; calls `done` once, however it ends.
  rccp->createRsrcThen(std::move(done));
}
void RsrcBuilders::buildRelationships() { build(kBuildManagedRelationship); }

void RsrcBuilders::readControlSettings() {
  ControlClassPort* port = controlClassPort();
  if (port == nullptr) {
    tarnTrace(1, "RsrcBuilders: no control class: its settings are not read");
    return;
  }
  try {
    port->readClassAttr();
  } catch (const std::exception& e) {
    tarnTrace(1, "RsrcBuilders: control class settings not read: %s", e.what());
  }
}

void installRsrcBuilders() {
  // Made once and never deleted, so the registered pointer stays valid until the process ends.
  // Builders that are already registered are kept.
  static RsrcBuilders* builders = new RsrcBuilders();
  if (zenor_config::classBuilders() == nullptr) zenor_config::setClassBuilders(builders);
}

}  // namespace morvane_rsrc

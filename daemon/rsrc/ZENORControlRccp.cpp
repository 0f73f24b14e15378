// The control class served: the frame over the control room's logic.
#include "morvane/rsrc/ZENORControlRccp.h"

#include <exception>

#include "morvane/classes/TarnMessages.h"
#include "morvane/config/ControlClassSettings.h"
#include "morvane/control/ControlClassDef.h"
#include "morvane/control/ZenorControlCore.h"
#include "morvane/core/ZENOR.h"
#include "morvane/objects/ResBase.h"
#include "morvane/rsrc/RsrcClassDefs.h"
#include "morvane/shell/UpdCtl.h"
#include "morvane/shell/WorkBlock.h"
#include "morvane/shell/Worker.h"
#include "morvane/update/DaemonUpdates.h"
#include "morvane/update/UpdController.h"
#include "morvane/wexa/EngineWiring.h"
#include "moxa_rmf/RMResponse.h"

namespace morvane_rsrc {
namespace {

// A set request's answers: errors per attribute (a whole-command error as
// id -1), then the completion.
class SetAnswer : public ControlResponse {
 public:
  // `r` is held as a plain pointer and used without a null check, so it must be valid and outlive
  // this object.
  explicit SetAnswer(moxa_rmf2v::RMAttributeIdResponse* r) : r_(r) {}
  void redirect(std::uint64_t masterId) override { r_->redirect(masterId); }
  void error(std::uint32_t id, const cu_error_t* e) override {
    r_->addResponse(id == kWholeCommand ? -1 : static_cast<std::int32_t>(id), e);
  }
  // A set request returns neither values nor output, so both calls are dropped.
  void value(const rm_attribute_value&) override {}
  void output(const qn_structured_data*) override {}
  void complete() override { r_->complete(); }

 private:
  moxa_rmf2v::RMAttributeIdResponse* r_;
};

// An action's answers. The framework takes one error for the action as a whole, so the id that
// comes with an error is dropped; output is passed on and attribute values are ignored.
class ActionAnswer : public ControlResponse {
 public:
  explicit ActionAnswer(moxa_rmf2v::RMActionResponse* r) : r_(r) {}
  void redirect(std::uint64_t masterId) override { r_->redirect(masterId); }
  void error(std::uint32_t, const cu_error_t* e) override { r_->setActionError(e); }
  void value(const rm_attribute_value&) override {}
  void output(const qn_structured_data* out) override { r_->setOutput(out); }
  void complete() override { r_->complete(); }

 private:
  moxa_rmf2v::RMActionResponse* r_;
};

// A report's values into a response its caller completes.
class ReportAnswer : public ControlResponse {
 public:
  explicit ReportAnswer(moxa_rmf2v::RMAttributeValueResponse* r) : r_(r) {}
  // Neither a redirect nor a completion is passed on; only values and errors per attribute reach
  // the response.
  void redirect(std::uint64_t) override {}
  void error(std::uint32_t id, const cu_error_t* e) override {
    r_->addErrorResponse(static_cast<std::int32_t>(id), e);
  }
  void value(const rm_attribute_value& v) override { r_->addAttributeValues(&v, 1); }
  void output(const qn_structured_data*) override {}
  void complete() override {}

 private:
  moxa_rmf2v::RMAttributeValueResponse* r_;
};

// Returns a function, not the controller itself, so daemonUpdController() is asked at each use and
// not once at construction.
UpdControllerSource daemonController() {
  return [] { return daemonUpdController(); };
}

}  // namespace

// With a null `controlCore` the object makes and owns its core; otherwise it works on the
// caller's, which must then outlive it. Members initialise in the order the class declares them,
// so `ownCore_` has to be declared before `core_`, and `core_`, `notifier_` and `cleanup_` before
// the members built from them. An empty `ctl` falls back to the daemon's controller.
ZENORControlRccp::ZENORControlRccp(moxa_rmf2v::RMRmcp* rmcp, RsrcCore* core, ControlCore* controlCore,
                                   UpdControllerSource ctl)
    : RsrcRccp(&ZENORControlClassDef(), kObjZENORControl, rmcp, core, false),
      ownCore_(controlCore == nullptr ? std::make_unique<ZenorControlCore>() : nullptr),
      core_(controlCore != nullptr ? *controlCore : *ownCore_),
      notifier_(*this),
      cleanup_(core_, ctl ? ctl : daemonController(), &notifier_),
      settings_(core_, ctl ? ctl : daemonController(), cleanup_, &notifier_, &gOpFlagsInRegistry),
      actions_(core_, cleanup_) {
  // The core runs with the flags the registry holds (the logic deck they
  // choose included) from the moment the class exists.
  if (ZENOR* z = gpZENOR.load()) {
    // Stored flags of 0 leave the core's flags as they are. A failed read is traced and must not
    // escape, since an exception here would abort the construction.
    try {
      if (const std::uint32_t flags = readOperationalFlagsClassAttr(getClassTable()))
        z->setOperationalFlags(flags);
    } catch (const std::exception& e) {
      tarnTrace(1, "ZENORControlRccp: stored operational flags not read: %s", e.what());
    }
  }
  // Published only once the members are built, because callers can reach this object through the
  // port from here on.
  setControlClassPort(this);
  // The sink captures `this` and is installed only with an own core; the destructor removes it
  // under the same condition.
  if (ownCore_)
    setDrainReplicationSink([this](const std::vector<StateReplication>& rows) { engineRows(rows); });
}

ZENORControlRccp::~ZENORControlRccp() {
  // The port is cleared only while it still points here, so a port set later by another object is
  // kept.
  if (controlClassPort() == this) setControlClassPort(nullptr);
  if (ownCore_) setDrainReplicationSink({});
}

void ZENORControlRccp::setClassAttributeValues(moxa_rmf2v::RMAttributeIdResponse* response,
                                               const rm_attribute_value* values, std::uint32_t count) {
  // The adapter lives on this stack frame, so `settings_` may use it only until the call returns.
  SetAnswer answer(response);
  settings_.setClassAttributeValues(answer, values, count);
}

void ZENORControlRccp::invokeClassAction(moxa_rmf2v::RMActionResponse* response, std::int32_t actionId,
                                         const qn_structured_data* input) {
  ActionAnswer answer(response);
  // A negative id is no action: answered as any unknown id.
  actions_.invokeClassAction(
      answer, actionId < 0 ? kControlActionCount : static_cast<std::uint32_t>(actionId), input);
}

void ZENORControlRccp::reportDynAttributeValues(const rm_attribute_id_t* ids, std::uint32_t count,
                                                moxa_rmf2v::RMAttributeValueResponse* response) {
  // The null is passed on as it is, because a ReportAnswer around it would dereference it at the
  // first value or error.
  if (response == nullptr) return settings_.reportDynAttributeValues(ids, count, nullptr);
  ReportAnswer answer(response);
  settings_.reportDynAttributeValues(ids, count, &answer);
}

void ZENORControlRccp::chgClassCommitted(const rm_attribute_value* values, std::uint32_t count,
                                         const qn_structured_data*) {
  settings_.chgClassCommitted(values, count);
}

void ZENORControlRccp::updateResourceReplicationState(ResBase* res) {
  if (res == nullptr) return;
  // The row is looked up by the object's handle and handed back through the callback, which stores
  // it on the object.
  cleanup_.updateResourceReplicationState(*res->getRsrcHndl(),
                                          [res](const StateReplication* row) { res->setSrData(row); });
}

void ZENORControlRccp::saveStateReplication(void* array) {
  // The cast checks nothing: the caller must pass a qn_array_t, the type engineRows puts into its
  // work block.
  cleanup_.saveStateReplication(static_cast<qn_array_t*>(array));
}

void ZENORControlRccp::readClassAttr() {
  try {
    settings_.readClassAttr(getClassTable());
  } catch (const std::exception& e) {
    // The defaults stay; the start-up goes on.
    tarnTrace(1, "ZENORControlRccp::readClassAttr: %s", e.what());
  }
}

// Sink for changed replication rows: it turns them into an array and leaves the write to the timer
// worker. A null array means there is nothing to write.
void ZENORControlRccp::engineRows(const std::vector<StateReplication>& rows) {
  qn_array_t* array = cleanup_.prepareStateReplicationUpdate(rows);
  if (array == nullptr) return;
  ZENOR* z = gpZENOR.load();
  WorkBlock* w = z != nullptr && gpUpdCtl != nullptr && gpTimerWorkerThread != nullptr
                     ? gpUpdCtl->newResWork(z, ZENOR::kWorkSaveStateReplication)
                     : nullptr;
  if (w == nullptr) {
    tarnTrace(1, "cleanup list changed but not written: no timer worker");
    // No work block took the array over, so it is still owned here and has to be freed.
    ControlCleanupList::freeStateReplication(array);
    return;
  }
  // The array must be in the block before scheduling, since the worker may run it at once; from
  // then on it is no longer freed here.
  w->parm.vp = array;
  gpTimerWorkerThread->scheduleWork(w, false);
}

bool ZENORControlRccp::Notifier::notifying(std::uint32_t id) { return rccp_.testNotificationFlag(id); }

void ZENORControlRccp::Notifier::notifyPersistent(const std::vector<std::uint32_t>& ids) {
  // A failed notification is traced and goes no further, so it does not reach the code that
  // changed the settings.
  try {
    rccp_.reportPersAttributeValues(ids.data(), static_cast<std::uint32_t>(ids.size()), nullptr);
  } catch (const std::exception& e) {
    tarnTrace(1, "ZENORControlRccp: changed settings not notified: %s", e.what());
  }
}

bool ZENORControlRccp::Notifier::monitoring(std::uint32_t id) { return rccp_.testMonitoringFlag(id); }

void ZENORControlRccp::Notifier::reportDynamic(const rm_attribute_value& value) {
  rccp_.notifyDynamicClassAttrsModified(&value, 1);
}

}  // namespace morvane_rsrc

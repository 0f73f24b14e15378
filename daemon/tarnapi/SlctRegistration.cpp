#include "morvane/tarnapi/SlctRegistration.h"

#include <atomic>
#include <cerrno>
#include <new>

#include "morvane/classes/ClassInfo.h"
#include "morvane/tarnapi/CompCB.h"
#include "morvane/tarnapi/ConditionBundle.h"
#include "morvane/shell/DaemonTrace.h"
#include "moxa_base/CTraceManager.h"
#include "morvane/tarnapi/RsrcCallbacks.h"
#include "morvane/objects/ResBase.h"
#include "morvane/classes/TarnMessages.h"
#include "morvane/tarnapi/TarnOps.h"
#include "morvane/tarnapi/TarnResponses.h"
#include "morvane/shell/ZENORError.h"
#include "qn/clock.h"

namespace {

std::atomic<SlctCallbackMaker> gMaker{nullptr};

// A failure inside the registration, carried to its one place of handling.
struct SlctFailure {
  cu_error_t* error;  // owned; may be null
};

[[noreturn]] void failWith(cu_error_t* error) { throw SlctFailure{error}; }

[[noreturn]] void failStep(const char* step, int rc) {
  failWith(pkgError(kErrCallFailed, kRowCallFailed, __func__, __LINE__, __FILE__, nullptr, step, rc));
}

template <typename F>
auto step(const char* name, F f) -> decltype(f()) {
  try {
    return f();
  } catch (const SlctFailure&) {
    throw;
  } catch (const QUIVOperErrorV1& e) {
    failStep(name, static_cast<int>(e.getErrno()));
  } catch (const std::bad_alloc&) {
    failStep(name, ENOMEM);
  }
}

bool refusal(const cu_error_t* e) { return e != nullptr && !isToleratedErrnum(ZENOR_get_error_num(e)); }

// One row of the registration table.
struct SlctGroupSpec {
  RegEvent_t slot;
  const char* expression;
  const char* makeStep;
};

}  // namespace

void setSlctCallbackMaker(SlctCallbackMaker maker) { gMaker.store(maker); }
SlctCallbackMaker slctCallbackMaker() { return gMaker.load(); }

bool TarnOps::regRsrcListBySlct(const char* selection, const char* className, ResBase* rsrc, bool chkCtrl,
                                bool secondary) {
  tarnTrace(2, "regRsrcListBySlct: \"%s\" over %s", selection != nullptr ? selection : "",
            className != nullptr ? className : "(null)");
  TarnCore* c = core();
  TarnPort* p = port();
  ConditionBundle* bundle = nullptr;
  // The group in progress.
  CompCB* cb = nullptr;
  unsigned index = 0;
  bool open = false;
  bool sent = false;
  SlctQUIVEventCallback* callback = nullptr;
  EvntRgstrResp* resp = nullptr;
  RegEvent_t slot = CONFIGCHG_EVENT;

  // Told not to signal with the bundle's mutex released: a first event
  // holds the callback's signalling lock while it takes that mutex.
  auto quiet = [](SlctQUIVEventCallback* cbk) {
    if (cbk != nullptr) cbk->doNotSignal();
  };
  auto quietHeld = [&](BundleLock& lk, SlctQUIVEventCallback* cbk) {
    if (cbk != nullptr) lk.whileReleased([cbk] { cbk->doNotSignal(); });
  };
  // A callback that can never be called (never sent, or refused) goes;
  // with the bundle's mutex released.
  auto dropCallback = [&] {
    quiet(callback);
    delete callback;
    callback = nullptr;
  };
  auto closeUnsent = [&] {
    if (cb != nullptr && !sent) {
      if (open) p->finishedCommandGroup(index);
      CompCB::deleteMe(cb);  // in place of the completion that never runs
    }
    cb = nullptr;
    open = false;
    sent = false;
  };

  try {
    if (p == nullptr) failStep("new QUIVCommandGroup", ENOTCONN);
    if (c == nullptr) failWith(nullptr);
    ClassInfo* cls = c->findClassByName(className);
    if (cls == nullptr) {
      failWith(pkgError(kErrInvalidClassId, kRowInvalidClassId, __func__, __LINE__, __FILE__, nullptr, 0));
    }
    tn_reg_opts_t options = TN_REG_OPTS_IMMED_EVAL;
    if (secondary) {
      options = TN_REG_OPTS_NONE;
    } else {
      std::uint32_t matches = 0;
      if (rsrc != nullptr) rsrc->setInitialMemberCount(0);
      if (!enumRsrcBySlct(selection, className, &matches, &options)) return false;
      if (rsrc != nullptr) rsrc->setInitialMemberCount(matches);
      tarnTrace(2, "regRsrcListBySlct: %u resources match", static_cast<unsigned>(matches));
    }
    try {
      getRsrcClsAttr(cls->getClassId(), cls, chkCtrl, ZenorInit::NORMAL);
    } catch (const std::exception& e) {
      tarnTrace(1, "regRsrcListBySlct: class query of %s: %s", className, e.what());
      failWith(nullptr);
    }
    std::uint32_t nameCount = 0;
    char** names = nullptr;
    cls->getAttrName(nameCount, names);
    tarnTrace(3, "regRsrcListBySlct: %u persistent attributes", static_cast<unsigned>(nameCount));

    const SlctCallbackMaker make = slctCallbackMaker();
    const bool immediate = options == TN_REG_OPTS_IMMED_EVAL;
    const int opWait = rsrc != nullptr ? kSlctStateWait : kSlctOpStateWaitNoContainer;
    struct Row {
      SlctGroupSpec spec;
      bool made;
      int wait;
    };
    const Row rows[] = {
        {{CONFIGCHG_EVENT, kExprConfigChanged, "new SlctConfigChgCbk"}, true, kSlctConfigWait},
        {{OPSTATE_EVENT, kExprOpState, "new SlctOpStateCbk"}, true, opWait},
        {{MOVESTATE_EVENT, kExprSlctMoveState, "new SlctMoveStateCbk"},
         cls->getHasMoveState(),
         kSlctStateWait},
        {{RBOQ_EVENT, kExprOpQuorumState, "new SlctOpQuorumStateCbk"},
         cls->getOpQuorumState(),
         kSlctStateWait},
        {{HEALTHSTATE_EVENT, kExprHealthState, "new SlctHealthStateCbk"},
         cls->getHealthState(),
         kSlctStateWait},
    };
    bundle = ConditionBundle::create();
    for (const Row& row : rows) {
      if (!row.made) continue;
      const bool first = row.spec.slot == CONFIGCHG_EVENT;
      cb = pool().newCompCB();
      cb->deleteMe();
      index = step("new QUIVCommandGroup", [&] { return p->newGroup(); });
      open = true;
      cb->setGroup(index);

      BundleLock lk(bundle);
      // The response and the first event; a refusal lowers both (slot 1),
      // so the wait ends with the refusal instead of at the deadline.
      bundle->aValue[0] = immediate ? 2 : 1;
      bundle->aValue[1] = immediate ? 1 : 0;

      callback =
          make != nullptr ? make(row.spec.slot, rsrc, c, immediate ? bundle : nullptr, secondary) : nullptr;
      if (callback == nullptr) failStep(row.spec.makeStep, make != nullptr ? ENOMEM : ENOSYS);
      auto* req = step("new QUIVEventRegSelectRequest", [&] {
        return new QUIVEventRegSelectRequestV1(options, className, selection, names, nameCount,
                                               row.spec.expression, nullptr, callback);
      });
      resp = step("new EvntRgstrResp", [&] { return new EvntRgstrResp(c, bundle); });
      // A grant that comes after this call gave up is unregistered by the
      // response, which then frees the callback.
      resp->watch(callback, p, &pool());
      slot = row.spec.slot;
      cb->addRequest(req, QUIV_EVENTSCLTHANDLE_REQUEST, resp);
      step("submitRequest", [&] {
        p->submitRequest(index, req, resp);
        return 0;
      });
      if (row.spec.slot == OPSTATE_EVENT) c->incVerifyCnt();

      if (p->isGroupEmpty(index)) {
        tarnTrace(1, "regRsrcListBySlct: %s group empty, skipped", row.spec.expression);
        lk.unlock();
        dropCallback();
        closeUnsent();
        EvntRgstrResp::deleteSelf(resp);
        resp = nullptr;
        continue;
      }
      if (!immediate && row.spec.slot == OPSTATE_EVENT) c->decVerifyCnt();

      step("sendCommandGroup", [&] {
        p->sendCommandGroup(index, cb);
        return 0;
      });
      sent = true;
      const qn::MonoTime deadline = qn::clock().now() + std::chrono::seconds(row.wait);
      bool timedOut = false;
      while (bundle->aValue[0] > 0) {
        if (bundle->waitUntil(deadline) == std::cv_status::timeout) {
          if (bundle->aValue[0] <= 0) break;
          timedOut = true;
          break;
        }
      }
      if (timedOut) {
        if (first) {
          failWith(pkgError(kErrRegTimeout, kRowRegTimeout, __func__, __LINE__, __FILE__, nullptr));
        }
        const char* name = rsrc != nullptr ? rsrc->getNameConst() : nullptr;
        tarnTrace(1, "regRsrcListBySlct: %s of %s timed out", row.spec.expression,
                  name != nullptr ? name : "(no container)");
        if (pTrace != nullptr) {
          pTrace->recordString(kCatAudit, 1, kTpTarnLayer, "regRsrcListBySlct: registration of %s timed out",
                               name != nullptr ? name : "(no container)");
        }
        quietHeld(lk, callback);
      }
      if (const cu_error_t* e = callback->getError()) {
        tarnTrace(1, "regRsrcListBySlct: callback error %u", ZENOR_get_error_num(e));
      }
      switch (resp->claim()) {
        case EvntRgstrResp::Claim::Granted:
          ResBase::setRegEvntID(rsrc, row.spec.slot, resp->getRegID(), false, callback);
          if (rsrc == nullptr) quietHeld(lk, callback);  // nobody to hold it: kept alive, invalid
          if (rsrc == nullptr) callback->makeInvalid();
          callback = nullptr;
          break;
        case EvntRgstrResp::Claim::Refused:
          if (refusal(resp->getError())) failWith(cu_dup_error_1(resp->getError()));
          ResBase::setRegEvntID(rsrc, row.spec.slot, resp->getRegID(), false, callback);
          callback = nullptr;
          break;
        case EvntRgstrResp::Claim::Abandoned:
          // The grant may still come: the response then unregisters it and
          // frees the callback (invalid meanwhile), a refusal frees it.
          callback->makeInvalid();
          callback = nullptr;
          break;
      }
      lk.unlock();
      EvntRgstrResp::deleteSelf(resp);
      resp = nullptr;
      cb = nullptr;
    }
    ConditionBundle::release(bundle);
    tarnTrace(2, "regRsrcListBySlct: done");
    return true;
  } catch (SlctFailure& f) {
    if (f.error != nullptr) {
      tarnTrace(1, "regRsrcListBySlct: failed (%u)", ZENOR_get_error_num(f.error));
      cu_rel_error_1(f.error);
    }
  } catch (const std::exception& e) {
    tarnTrace(1, "regRsrcListBySlct: %s", e.what());
  }
  // The bundle's hold ended with the failure. The group in progress: a
  // callback that was never sent or was refused goes; one sent and
  // unanswered is the response's now (invalid, and unregistered should the
  // grant still come); one granted goes into the container's slot, so that
  // the undoing below unregisters it too.
  if (callback != nullptr) {
    const EvntRgstrResp::Claim claim =
        sent && resp != nullptr ? resp->claim() : EvntRgstrResp::Claim::Refused;
    if (claim == EvntRgstrResp::Claim::Refused) {
      dropCallback();
    } else {
      quiet(callback);
      callback->makeInvalid();
      if (claim == EvntRgstrResp::Claim::Granted && rsrc != nullptr)
        ResBase::setRegEvntID(rsrc, slot, resp->getRegID(), false, callback);
      callback = nullptr;
    }
  }
  EvntRgstrResp::deleteSelf(resp);
  closeUnsent();
  ConditionBundle::release(bundle);
  if (rsrc != nullptr) rsrc->unreg(false);
  return false;
}

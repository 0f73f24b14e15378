#include "morvane/wexa/WexaActions.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

#include "morvane/classes/ClassInfo.h"
#include "morvane/objects/Node.h"
#include "morvane/objects/Resource.h"
#include "morvane/shell/WEXAQ.h"
#include "morvane/tarnapi/CompCB.h"
#include "morvane/tarnapi/TarnPort.h"
#include "morvane/tarnapi/TarnResponses.h"
#include "morvane/wexa/ActionResults.h"
#include "morvane/wexa/WexaHost.h"
#include "morvane/wexa/WexaQueue.h"
#include "tarn/QUIVRequests.h"

namespace {

constexpr int kFatalRequestBuild = 11;
// The control class's defaults of TimeOut and RetryCount.
constexpr std::uint32_t kDefaultTimeOut = 60;
constexpr std::uint32_t kDefaultRetryCount = 3;

// The online request's options: a word 1, then the handles of the
// supporters (the null handle for a null supporter), in list order.
struct OnlineOptions {
  explicit OnlineOptions(const std::list<ResBase*>& supporters) {
    array = static_cast<qn_array*>(std::calloc(1, sizeof(qn_array) + supporters.size() * sizeof(qn_value_t)));
    array->element_count = static_cast<std::uint32_t>(supporters.size());
    std::uint32_t i = 0;
    for (ResBase* s : supporters) {
      array->elements[i++].rh =
          const_cast<qn_resource_handle*>(s != nullptr ? ResBase::getRsrcHndl(s) : &kNull);
    }
    data = static_cast<qn_structured_data*>(
        std::calloc(1, sizeof(qn_structured_data) + 2 * sizeof(qn_sd_element_t)));
    data->element_count = 2;
    data->elements[0].data_type = QN_UINT32;
    data->elements[0].value.u32 = 1;
    data->elements[1].data_type = QN_RSRC_HANDLE_PTR_ARRAY;
    data->elements[1].value.array = array;
  }
  ~OnlineOptions() {
    std::free(array);
    std::free(data);
  }
  OnlineOptions(const OnlineOptions&) = delete;
  OnlineOptions& operator=(const OnlineOptions&) = delete;
  static constexpr qn_resource_handle kNull{0, 0, 0, 0, 0};
  qn_array* array = nullptr;
  qn_structured_data* data = nullptr;
};

}  // namespace

WexaActions::WexaActions(WEXAQ& queue, WexaHost& host, ActionChecks& checks, TarnPort* port)
    : queue_(queue), host_(host), checks_(checks), port_(port) {
  checks_.setInProgress([this](Resource* res, bool reset) { return inProgress(res, reset); });
}

Action_RC WexaActions::resultOf(std::uint32_t errnum, bool application, const char* text) {
  if (errnum == 0) return ACCEPTED_RC;
  if (errnum <= 0xFFFF) {
    const bool stopTimedOut =
        text != nullptr && (std::strncmp(text, "2661-018", 8) == 0 || std::strncmp(text, "2661-007", 8) == 0);
    return application && stopTimedOut ? RM_RETURNED_RECOVERABLE_ERROR_RC : RM_RETURNED_ERROR_RC;
  }
  switch (errnum) {
    case 0x1802E:
      return RM_RETURNED_RECOVERABLE_ERROR_RC;
    case 0x1802D:
    case 0x40007:
    case 0x40011:
      return NODE_DOWN_RC;
    case 0x3001E:
      return ACTION_NOT_SUPPORTED_RC;
    case 0x40001:
    case 0x40002:
      return RESOURCE_GONE_RC;
    case 0x40004:
    case 0x4000A:
    case 0x4000B:
    case 0x4000C:
      return UNREACHABLE_RC;
    case TN_E_NO_SESSION:
      return LOST_SESSION_RC;
    default:
      // Whatever else a resource manager answers is its error; the engine
      // hears of it and decides again.
      return RM_RETURNED_ERROR_RC;
  }
}

bool WexaActions::inProgress(Resource* res, bool reset) {
  qn::MutexLock g(mu_);
  for (const auto& [act, f] : flights_) {
    if (f.res == res && !f.settled && (act->requestedAction == ACT_SEND_RESET) == reset) return true;
  }
  return false;
}

std::size_t WexaActions::inFlight() {
  qn::MutexLock g(mu_);
  return flights_.size();
}

std::uint32_t WexaActions::defaultTimeOut() {
  const std::uint32_t seconds = host_.actionTimeOut();
  return seconds != 0 ? seconds : kDefaultTimeOut;
}

std::uint32_t WexaActions::retryCount() {
  const std::uint32_t count = host_.actionRetryCount();
  return count != 0 ? count : kDefaultRetryCount;
}

void WexaActions::run(Action* act) {
  qn_resource_handle handle{};
  ResBase* supporter = nullptr;
  // Each action is checked against the attempts the daemon allows now.
  checks_.setRetryCount(retryCount());
  if (!checks_.validate(act, &handle, &supporter)) return;
  carryOut(act, static_cast<Resource*>(act->target), supporter, handle);
}

bool WexaActions::addMoveRequests(Action* act, ResBase* constituent, const qn_resource_handle& handle,
                                  TarnPort* port, unsigned group, CompCB* completion) {
  if (act->requestedAction == ACT_SEND_PREPARE_MOVE) {
    // The constituent's move state says whether it cleans up itself or
    // prepares the move.
    auto* c = constituent != nullptr && constituent->getKind(true) == RESOURCE
                  ? static_cast<Resource*>(constituent)
                  : nullptr;
    const bool cleanup = c != nullptr && c->getFullMoveState().hasCleanup;
    QUIVRequestRootV1* request = nullptr;
    if (cleanup) {
      static constexpr qn_resource_handle kZero{0, 0, 0, 0, 0};
      const ResBase* first = act->supporters.empty() ? nullptr : act->supporters.front();
      const qn_resource_handle* input = first != nullptr ? ResBase::getRsrcHndl(first) : &kZero;
      request = new QUIVInvokeActionRequestV1(handle, "Cleanup", 1, QN_RSRC_HANDLE_PTR, input);
    } else {
      request = new QUIVInvokeActionRequestV1(handle, "MovePrepare", nullptr);
    }
    auto* response = new RsrcActionResp(act, cleanup ? c : nullptr);
    completion->addRequest(request, QUIV_ACTION_REQUEST, response);
    port->submitRequest(group, request, response);
    return true;
  }
  // Cleanup reset: each gathered constituent's move state goes back to 2,
  // as an action where the peer group's code knows it, else as an attribute.
  const bool asAction = host_.codeEnabled(0x03020203);
  bool any = false;
  while (!act->supporters.empty()) {
    ResBase* c = act->supporters.front();
    act->supporters.pop_front();
    if (c == nullptr) continue;
    const qn_resource_handle h = *ResBase::getRsrcHndl(c);
    QUIVRequestRootV1* request = nullptr;
    QUIVResponseBaseV1* response = nullptr;
    zenor_request_object_type_t kind = QUIV_INVOKEACTION_REQUEST;
    if (asAction) {
      request = new QUIVInvokeActionRequestV1(h, "ResetState", 1, QN_UINT32, 2u);
      auto* r = new InvokeActionResp(nullptr, nullptr, act);
      InvokeActionResp::deleteSelf(r);
      response = r;
    } else {
      tn_attribute_t attr{};
      attr.tn_at_name = const_cast<char*>("ResetState");
      attr.tn_at_dtype = QN_UINT32;
      attr.tn_at_value.u32 = 2;
      request = new QUIVSetResAttrRequestV1(h, &attr, 1);
      auto* r = new SetResAttrResp(nullptr, nullptr, 1);
      r->setAction(act);
      SetResAttrResp::deleteSelf(r);
      response = r;
      kind = QUIV_SETRESATTR_REQUEST;
    }
    completion->addRequest(request, kind, response);
    port->submitRequest(group, request, response);
    any = true;
  }
  return any;
}

void WexaActions::carryOut(Action* act, Resource* res, ResBase* constituent,
                           const qn_resource_handle& handle) {
  TarnPort* port = port_ != nullptr ? port_ : tarnPort();
  if (port == nullptr) {
    // No session: the action cannot travel.
    queue_.invokeWEXA(WexaArgs<REJECT_ACTION>{LOST_SESSION_RC, act}, 0);
    return;
  }
  const ActType type = act->requestedAction;
  const bool move = type == ACT_SEND_PREPARE_MOVE || type == ACT_SEND_CLEANUP_RESET;
  try {
    QUIVRequestRootV1* request = nullptr;
    QUIVResponseBaseV1* response = nullptr;
    zenor_request_object_type_t kind = QUIV_ONLINE_REQUEST;
    const qn_resource_handle* h = ResBase::getRsrcHndl(res);
    switch (type) {
      case ACT_SEND_ONLINE: {
        OnlineOptions options(act->supporters);
        Node* node = res->getNode();
        char* nodeName = strdup(node != nullptr ? node->getNameConst() : "");
        request = new QUIVOnlineRequestV1(h, &nodeName, 1, options.data);
        std::free(nodeName);
        response = new RsrcOnlineResp(act);
        res->cancelOfflineTO();
        res->cancelResetTO();
        bool firstAttempt = false;
        res->updateActionFlags([&firstAttempt](Resource::ActionFlags& f) {
          firstAttempt = f.retries == 0;
          f.onlineSent = true;
          f.tarnResponse = false;
          ++f.retries;
        });
        if (firstAttempt) {
          // One maximum covers every attempt of this online.
          res->cancelMaxTO();
          arm(res, MAXIMUM_TO, timeOutLength(res, MAXIMUM_TO));
        }
        break;
      }
      case ACT_SEND_OFFLINE: {
        const bool failed = (act->parm.i & 1) != 0;
        qn_structured_data empty{0};
        request = new QUIVOfflineRequestV1(h, static_cast<tn_offline_opts_t>(failed ? 1 : 0), &empty);
        response = new RsrcOfflineResp(act);
        kind = QUIV_OFFLINE_REQUEST;
        res->cancelOnlineTO();
        res->cancelResetTO();
        res->updateActionFlags([failed](Resource::ActionFlags& f) {
          ++f.offlineRetries;
          f.offlineSent = true;
          f.retries = 0;
          f.maximumTO = false;
          f.failedSent = failed;
        });
        break;
      }
      case ACT_SEND_RESET: {
        request = new QUIVResetRequestV1(h, nullptr);
        response = new RsrcResetResp(act);
        kind = QUIV_RESET_REQUEST;
        res->cancelOnlineTO();
        res->cancelPendingTO();
        res->cancelOfflineTO();
        const std::uint32_t attempts = retryCount();
        res->updateActionFlags([attempts](Resource::ActionFlags& f) {
          ++f.resetRetries;
          f.resetSent = true;
          if (f.maximumTO || f.retries >= attempts) {
            f.retries = 0;
            f.maximumTO = false;
          }
        });
        break;
      }
      case ACT_SEND_PREPARE_MOVE:
      case ACT_SEND_CLEANUP_RESET:
        if (type == ACT_SEND_PREPARE_MOVE) act->numResponses = 1;
        break;
      default:
        // The checks pass no other kind; should one come, the engine hears
        // so rather than waiting for an answer.
        queue_.invokeWEXA(WexaArgs<REJECT_ACTION>{ACTION_NOT_SUPPORTED_RC, act}, 0);
        return;
    }
    // The answer holds one reference on the resource; a cleanup reset's
    // answers come from the constituents and hold none.
    if (type != ACT_SEND_CLEANUP_RESET) res->upRef(false, true);
    {
      qn::MutexLock g(mu_);
      flights_[act] = Flight{res, false};
    }
    if (move) {
      res->cancelMaxTO();
      arm(res, MAXIMUM_TO, timeOutLength(res, MAXIMUM_TO, true));
    }
    // One command group per action, sent at once with its completion.
    const unsigned group = port->newGroup();
    auto* completion = new CompCB();
    completion->setGroup(group);
    if (move) {
      addMoveRequests(act, constituent, handle, port, group, completion);
    } else {
      completion->addRequest(request, kind, response);
      port->submitRequest(group, request, response);
    }
    port->sendCommandGroup(group, completion);
    CompCB::deleteMe(completion);
  } catch (const std::exception& e) {
    host_.fatalStop(kFatalRequestBuild, e.what());
  } catch (...) {
    host_.fatalStop(kFatalRequestBuild, "unknown exception while a request was built");
  }
}

bool WexaActions::land(Action* act) {
  qn::MutexLock g(mu_);
  auto it = flights_.find(act);
  if (it == flights_.end()) return false;
  const bool settled = it->second.settled;
  flights_.erase(it);
  return !settled;
}

void WexaActions::returnToEngine(Action* act, Action_RC rc, std::uint32_t detail) {
  ResBase* target = act->target;
  auto* res =
      target != nullptr && target->getKind(true) == RESOURCE ? static_cast<Resource*>(target) : nullptr;
  if (rc != ACCEPTED_RC) {
    act->error = detail;
    // Anything but the resource manager's own error counts as a refusal
    // of the action.
    if (res != nullptr && rc != RM_RETURNED_ERROR_RC)
      res->updateActionFlags([](Resource::ActionFlags& f) { f.priorReject = true; });
  }
  // The resource manager no longer has the resource: the daemon's object
  // waits for its deletion.
  if (res != nullptr && rc == RESOURCE_GONE_RC && !res->isDeleted()) res->setDeletePending(true);
  if (target != nullptr && !target->isTouched()) {
    // The engine does not know the resource: nothing to tell it.
    freeAction(act);
    return;
  }
  queue_.invokeWEXA(WexaArgs<RETURN_ACTION>{rc, act}, 1);
}

void WexaActions::report(Resource* res, Action_RC rc, ActType kind) {
  queue_.invokeWEXA(WexaArgs<REPORT_ACTION>{rc, res, kind}, 1);
}

void WexaActions::processResponse(ResBase* target, const tn_error& answer, Action* action) {
  if (action == nullptr) return;
  auto* res = static_cast<Resource*>(target);
  if (!land(action)) {
    // Settled when the session was lost: only the record is left to free.
    freeAction(action);
    if (res != nullptr) res->decRef(false);
    return;
  }
  ClassInfo* cls = res->getClassInfo();
  const Action_RC rc =
      resultOf(answer.tn_errnum, cls != nullptr && cls->isApplication(), answer.tn_error_msg);
  const tarn_opstate_t state = static_cast<tarn_opstate_t>(res->getResState() & 0x7F);
  if (state == TARN_OPSTATE_ONLINE) res->cancelMaxTO();
  const bool alreadyOffline = state == TARN_OPSTATE_OFFLINE || state == TARN_OPSTATE_FAILED_OFFLINE;
  const bool onlineAction = action->requestedAction == ACT_SEND_ONLINE;
  // What was outstanding, and its change, in one step: a time-out firing on
  // the timer worker meanwhile changes the same flags.
  enum class Outstanding { kNone, kOnline, kOffline, kReset } outstanding = Outstanding::kNone;
  bool transitionMissed = false;
  res->updateActionFlags([&](Resource::ActionFlags& f) {
    outstanding = f.onlineSent    ? Outstanding::kOnline
                  : f.offlineSent ? Outstanding::kOffline
                  : f.resetSent   ? Outstanding::kReset
                                  : Outstanding::kNone;
    // An online that is no longer outstanding (a time-out ended it) for a
    // resource that is offline: the transition was missed.
    transitionMissed = outstanding == Outstanding::kNone && onlineAction && state == TARN_OPSTATE_OFFLINE;
    switch (outstanding) {
      case Outstanding::kOnline:
        f.tarnResponse = true;
        if (rc != ACCEPTED_RC) f.onlineSent = false;
        break;
      case Outstanding::kOffline:
        // Offline already: nothing is left to wait for.
        if (rc != ACCEPTED_RC || alreadyOffline) f.offlineSent = false;
        if (rc != ACCEPTED_RC) f.failedSent = false;
        break;
      case Outstanding::kReset:
        if (rc != ACCEPTED_RC || alreadyOffline) f.resetSent = false;
        break;
      case Outstanding::kNone:
        break;
    }
  });
  if (answerStep_) answerStep_(res);
  bool maximumCancelled = false;
  if (rc == ACCEPTED_RC) {
    if (outstanding == Outstanding::kOnline) {
      arm(res, ONLINE_TO, timeOutLength(res, ONLINE_TO));
      arm(res, PENDING_TO, timeOutLength(res, PENDING_TO));
      // The online may have ended while they were armed (the resource got
      // there, or the maximum fired): then there is nothing left for them
      // to watch. Whoever ended it cancels after its own change, so one of
      // the two always sees the other's.
      if (!res->getActionFlags().onlineSent) {
        res->cancelOnlineTO();
        res->cancelPendingTO();
      }
    } else if ((outstanding == Outstanding::kOffline || outstanding == Outstanding::kReset) &&
               !alreadyOffline) {
      const RESOURCE_TO kind = outstanding == Outstanding::kOffline ? OFFLINE_TO : RESET_TO;
      arm(res, kind, timeOutLength(res, kind));
    }
  } else {
    const bool online = outstanding == Outstanding::kOnline;
    res->cancelPendingTO();
    res->cancelOfflineTO();
    res->cancelResetTO();
    if (online) maximumCancelled = res->cancelMaxTO();
  }
  returnToEngine(action, rc, answer.tn_errnum);
  if (maximumCancelled) {
    report(res, MAXIMUM_TIMED_OUT_RC);
  } else if (transitionMissed) {
    report(res, Tarn_TIMED_OUT_RC);
  }
  res->decRef(false);
}

void WexaActions::processMoveResponse(ResBase*, const tn_error& answer, Action* action,
                                      Resource* moveTarget) {
  if (action == nullptr) return;
  const std::uint32_t errnum = answer.tn_errnum;
  const bool reset = action->requestedAction == ACT_SEND_CLEANUP_RESET;
  auto* res = static_cast<Resource*>(action->target);
  bool settled = false;
  {
    qn::MutexLock g(mu_);
    const std::uint32_t n = action->numResponses;
    if (n > 0) action->numResponses = n - 1;
    if (n > 1) {
      // More answers to come: the first error is kept, the last answer
      // decides.
      if (errnum != 0 && action->error == 0) action->error = errnum;
      return;
    }
    auto it = flights_.find(action);
    settled = it == flights_.end() || it->second.settled;
    if (it != flights_.end()) flights_.erase(it);
  }
  if (settled) {
    freeAction(action);
    if (!reset && res != nullptr) res->decRef(false);
    return;
  }
  // The answer came: the move's maximum time-out has nothing left to
  // watch.
  res->cancelMaxTO();
  Action_RC rc = ACCEPTED_RC;
  if (errnum == 0) {
    // A move still under way must end within the cleanup time-out.
    if (!reset && res->getFullMoveState().moveState != QN_MOVESTATE_NONE)
      arm(res, CLEANUP_TO, timeOutLength(res, CLEANUP_TO));
  } else {
    res->cancelCleanupTO();
    rc = MOVE_Tarn_ERROR_RC;
  }
  if (rc != ACCEPTED_RC && (moveTarget != nullptr || reset)) {
    // A constituent was driving it: the engine hears of the failure only
    // after a pause, so that the constituent's new move state is in first.
    TimeOut t;
    t.act = action;
    t.rc = rc;
    t.detail = errnum;
    arm(res, RETURN_ACTION_TO, 2, t);
  } else {
    returnToEngine(action, rc, errnum);
  }
  if (!reset) res->decRef(false);
}

void WexaActions::sessionLost() {
  std::vector<Action*> settle;
  std::vector<Resource*> drops;
  {
    qn::MutexLock g(mu_);
    for (auto it = timeOuts_.begin(); it != timeOuts_.end();) {
      if (std::get<1>(it->first) == RETURN_ACTION_TO) {
        ++it;
        continue;
      }
      drops.push_back(std::get<0>(it->first));
      it = eraseTimeOut(it);
    }
    for (auto& [act, f] : flights_) {
      if (f.settled) continue;
      f.settled = true;
      settle.push_back(act);
    }
  }
  for (Resource* r : drops) r->decRef(false);
  for (Action* act : settle) {
    // The response object still names the original: the engine gets a
    // copy, the original is freed when its answer comes.
    auto* copy = new Action(*act);
    copy->automation_states = nullptr;
    copy->automation_state_length = 0;
    copy->supporters.clear();
    auto* res = static_cast<Resource*>(act->target);
    res->updateActionFlags(
        [](Resource::ActionFlags& f) { f.onlineSent = f.offlineSent = f.resetSent = false; });
    returnToEngine(copy, LOST_SESSION_RC, TN_E_NO_SESSION);
  }
}

std::uint32_t WexaActions::timeOutLength(Resource* res, RESOURCE_TO kind, bool cleanup) {
  const Resource::TimeOuts t = res->getTimeOuts();
  const std::uint32_t dflt = defaultTimeOut();
  switch (kind) {
    case MAXIMUM_TO:
      return cleanup ? (t.hasCleanup ? t.cleanup : dflt) + 5 : retryCount() * (t.hasOnline ? t.online : dflt);
    case ONLINE_TO:
      return t.hasOnline ? t.online : dflt;
    case PENDING_TO:
      return t.hasOnline ? t.pending : dflt;
    case OFFLINE_TO:
      return t.hasOffline ? t.offline : dflt;
    case RESET_TO:
      return t.hasReset ? t.reset : dflt;
    case CLEANUP_TO:
      return t.hasCleanup ? t.cleanup : dflt;
    case RETURN_ACTION_TO:
      return 2;
    default:
      return 0;
  }
}

void WexaActions::arm(Resource* res, RESOURCE_TO kind, std::uint32_t seconds, const TimeOut& t) {
  TimeOut rec = t;
  rec.seconds = seconds;
  rec.due = qn::clock().now() + std::chrono::seconds(seconds);
  // The time-out's reference is taken before it can be seen (and
  // cancelled); a replaced one keeps its own and gives this back.
  res->upRef(false, true);
  bool replaced = false;
  {
    qn::MutexLock g(mu_);
    const std::uint64_t number = kind == RETURN_ACTION_TO ? ++delayedCount_ : 0;
    const TimeOutKey key{res, kind, number};
    auto [it, inserted] = timeOuts_.try_emplace(key, rec);
    if (!inserted) {
      byDue_.erase(DueKey{it->second.due, key});
      it->second = rec;
    }
    byDue_.insert(DueKey{rec.due, key});
    replaced = !inserted;
  }
  if (replaced) res->decRef(false);
  dropDeferred();
}

bool WexaActions::cancel(Resource* res, RESOURCE_TO kind, bool locked) {
  {
    qn::MutexLock g(mu_);
    auto it = timeOuts_.find(TimeOutKey{res, kind, 0});
    if (it == timeOuts_.end()) return false;
    eraseTimeOut(it);
    if (locked) {
      // A drop inside the lock could destroy the resource under its holder.
      deferredDrops_.push_back(res);
      return true;
    }
  }
  res->decRef(false);
  dropDeferred();
  return true;
}

void WexaActions::restart(Resource* res, RESOURCE_TO kind) {
  const qn::MonoTime now = qn::clock().now();
  qn::MutexLock g(mu_);
  auto it = timeOuts_.find(TimeOutKey{res, kind, 0});
  if (it == timeOuts_.end()) return;
  byDue_.erase(DueKey{it->second.due, it->first});
  it->second.due = now + std::chrono::seconds(it->second.seconds);
  byDue_.insert(DueKey{it->second.due, it->first});
}

void WexaActions::dropDeferred() {
  std::vector<Resource*> drops;
  {
    qn::MutexLock g(mu_);
    if (deferredDrops_.empty()) return;
    drops.swap(deferredDrops_);
  }
  for (Resource* r : drops) r->decRef(false);
}

void WexaActions::stopAllTimeOuts() {
  std::vector<std::pair<TimeOutKey, TimeOut>> all;
  {
    qn::MutexLock g(mu_);
    for (auto& e : timeOuts_) all.emplace_back(e.first, e.second);
    timeOuts_.clear();
    byDue_.clear();
  }
  for (const auto& [key, t] : all) {
    if (t.act != nullptr) freeAction(t.act);
    std::get<0>(key)->decRef(false);
  }
  dropDeferred();
}

std::map<WexaActions::TimeOutKey, WexaActions::TimeOut>::iterator WexaActions::eraseTimeOut(
    std::map<TimeOutKey, TimeOut>::iterator it) {
  byDue_.erase(DueKey{it->second.due, it->first});
  return timeOuts_.erase(it);
}

bool WexaActions::timeOutRunning(Resource* res, RESOURCE_TO kind) {
  qn::MutexLock g(mu_);
  return timeOuts_.count(TimeOutKey{res, kind, 0}) != 0;
}

std::size_t WexaActions::runningTimeOuts() {
  qn::MutexLock g(mu_);
  return timeOuts_.size();
}

void WexaActions::fire(Resource* res, RESOURCE_TO kind, const TimeOut& t) {
  if (kind == RETURN_ACTION_TO) {
    returnToEngine(t.act, t.rc, t.detail);
    return;
  }
  // A resource on its way out changes no action state.
  if (res->isMarkedForDeletion()) return;
  // Each change is one step on the flags: an answer on the session's
  // thread may be changing them at the same time.
  switch (kind) {
    case MAXIMUM_TO: {
      const Resource::ActionFlags f = res->updateActionFlags([](Resource::ActionFlags& a) {
        a.maximumTO = true;
        a.onlineSent = false;
      });
      res->cancelOnlineTO();
      res->cancelPendingTO();
      report(res, f.tarnResponse ? MAXIMUM_TIMED_OUT_RC : Tarn_TIMED_OUT_RC);
      break;
    }
    case ONLINE_TO:
      res->updateActionFlags([](Resource::ActionFlags& a) { a.onlineSent = false; });
      res->cancelPendingTO();
      report(res, ONLINE_TIMED_OUT_RC);
      break;
    case PENDING_TO:
      res->updateActionFlags([](Resource::ActionFlags& a) { a.pendingTO = true; });
      report(res, PENDING_TIMED_OUT_RC);
      break;
    case OFFLINE_TO:
      res->updateActionFlags([](Resource::ActionFlags& a) { a.offlineSent = false; });
      report(res, OFFLINE_TIMED_OUT_RC, ACT_SEND_OFFLINE);
      break;
    case RESET_TO:
      res->updateActionFlags([](Resource::ActionFlags& a) { a.resetSent = false; });
      report(res, RESET_TIMED_OUT_RC);
      break;
    case CLEANUP_TO:
      report(res, CLEANUP_TIMED_OUT_RC);
      break;
    default:
      break;
  }
}

int WexaActions::expire() {
  const qn::MonoTime now = qn::clock().now();
  int fired = 0;
  // One at a time, earliest first: a firing time-out may cancel another
  // that is also due (the maximum stops the online and pending ones), and
  // that one must not fire then.
  for (;;) {
    TimeOutKey key;
    TimeOut t;
    {
      qn::MutexLock g(mu_);
      // The earliest is first in the due order: one step per fired one.
      if (byDue_.empty() || byDue_.begin()->first > now) break;
      auto first = timeOuts_.find(byDue_.begin()->second);
      key = first->first;
      t = first->second;
      eraseTimeOut(first);
    }
    Resource* res = std::get<0>(key);
    fire(res, static_cast<RESOURCE_TO>(std::get<1>(key)), t);
    res->decRef(false);  // the fired record's; the record itself is gone
    ++fired;
  }
  dropDeferred();
  return fired;
}

/*
 * Holds a four-part version number, keeps it current from Tarn class events and answers whether it
 * has reached a wanted level. A registration, made in the constructor or later through
 * tryRegister, leads events through VersionCbk to handleClassEvent, which hands the text to
 * setActiveVersion; versionAvailable compares against the result. A retry thread can repeat the
 * caller's attempt until it succeeds. regMu_ covers the registration, mu_ the version and retryMu_
 * the retry thread's state.
 */
#include "tessaly/ActiveZenorVersion.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>

#include <moxa_rmf/RMErrors.h>

#include "tessaly/TessalyMessages.h"

namespace tessaly {

namespace {
// Traces the common error "failed in <where>" and releases it.
void traceFailure(const char* where) {
  cu_error_t* e = moxa_rmf::RMPkgCommonError(moxa_rmf::RM_E_FAILED, where);
  if (pTrace != nullptr) pTrace->recordError(kCatErrors, 1, kTpVersionCtorOut, e, where, __LINE__, __FILE__);
  cu_rel_error_1(e);
}
}  // namespace

ActiveZenorVersion::ActiveZenorVersion(QUIVSessionV1* session) : pRMSession_(session) {
  if (pTrace != nullptr) pTrace->recordId(kCatInfo, 1, kTpVersionCtorIn);
  // Made even without a session, because a later tryRegister passes this same callback to its
  // request.
  pVcbk_ = std::make_unique<VersionCbk>(this);
  if (session == nullptr) {
    if (pTrace != nullptr)
      pTrace->recordString(kCatErrors, 1, kTpVersionCtorOut, "no session: the active version is not watched");
    return;
  }
  {
    // Event handling takes mu_ and not regMu_, so an event that arrives while the registration is
    // being submitted is not held up by it.
    qn::MutexLock g(regMu_);
    registerOn(session);
  }
  if (pTrace != nullptr) pTrace->recordId(kCatInfo, 1, kTpVersionCtorOut);
}

// Expects regMu_ to be held. Either the registration is recorded as a whole or an exception leaves
// and registered_ stays false.
void ActiveZenorVersion::registerOn(QUIVSessionV1* session) {
  try {
    const char* names[] = {kActiveVersionAttr};
    request_ = std::make_unique<QUIVEventRegClassRequestV1>(TN_REG_OPTS_IMMED_EVAL, kZenorControlClass, names,
                                                            1, kConfigChangedExpr, nullptr, pVcbk_.get());
    QUIVRegistrationResponseV1 response;
    session->submitRequest(request_.get(), &response);
    const tn_registration_resp_t* rec = response.getResponse(0);
    if (response.getErrorNumber() != 0 || rec == nullptr) {
      // A watch that never hears the version would leave the classes on
      // the defaults for good: the caller is told.
      TYDException("ActiveZenorVersion", __LINE__, __FILE__,
                   moxa_rmf::RMPkgCommonError(moxa_rmf::RM_E_FAILED, "ActiveZenorVersion"));
    }
    // The id is copied out here because the record is reached through the local response. The
    // session is kept with it, since the destructor must remove the registration on the session
    // that made it.
    idVcbk_ = rec->tn_registration_id;
    pRMSession_ = session;
    registered_ = true;
  } catch (const std::exception&) {
    traceFailure("ActiveZenorVersion");
    request_.reset();
    throw;
  }
}

// Answers true at once when a registration already holds, so repeated calls never register twice.
// A failed try leaves the object ready for the next one.
bool ActiveZenorVersion::tryRegister(QUIVSessionV1* session) noexcept {
  qn::MutexLock g(regMu_);
  if (registered_) return true;
  if (session == nullptr) return false;
  try {
    registerOn(session);
  } catch (...) {
    return false;
  }
  if (pTrace != nullptr)
    pTrace->recordString(kCatInfo, 1, kTpVersionCtorOut, "the active version is watched");
  return true;
}

bool ActiveZenorVersion::watched() const {
  qn::MutexLock g(regMu_);
  return registered_;
}

std::uint64_t ActiveZenorVersion::registrationId() const {
  qn::MutexLock g(regMu_);
  return idVcbk_;
}

void ActiveZenorVersion::retryUntilWatched(qn::Duration interval, std::function<bool()> attempt) {
  std::lock_guard<std::mutex> g(retryMu_);
  // A retry thread that has finished stays joinable until stopRetrying, so a second call does
  // nothing even after the first one succeeded.
  if (retry_.joinable() || stopRetry_ || !attempt) return;
  retry_ = std::thread([this, interval, attempt = std::move(attempt)] {
    std::unique_lock<std::mutex> lk(retryMu_);
    while (!stopRetry_) {
      // The attempt runs without retryMu_, so stopRetrying can set its flag meanwhile; its join
      // still waits for the attempt to return. The attempt must therefore not call stopRetrying
      // itself.
      lk.unlock();
      const bool held = attempt();
      lk.lock();
      if (held || stopRetry_) return;
      // The deadline is fixed before the loop, so a spurious wakeup does not lengthen the pause.
      const qn::MonoTime deadline = qn::clock().now() + interval;
      while (!stopRetry_ && qn::clock().waitUntil(retryCv_, lk, deadline) != std::cv_status::timeout) {
      }
    }
  });
}

void ActiveZenorVersion::stopRetrying() {
  std::thread retry;
  {
    std::lock_guard<std::mutex> g(retryMu_);
    stopRetry_ = true;
    // The thread is moved out so that the join happens without retryMu_, which the thread needs in
    // order to end.
    retry.swap(retry_);
  }
  retryCv_.notify_all();
  if (retry.joinable()) retry.join();
}

ActiveZenorVersion::~ActiveZenorVersion() {
  // Must come before regMu_ is taken: an attempt that calls tryRegister waits for that mutex, and
  // joining it while holding the mutex would deadlock.
  stopRetrying();
  qn::MutexLock g(regMu_);
  if (!registered_ || pRMSession_ == nullptr) return;
  try {
    QUIVUnregEventRequestV1 request(idVcbk_);
    QUIVUnregEventResponseV1 response;
    pRMSession_->submitRequest(&request, &response);
  } catch (const std::exception&) {
    // The callback may still be called: it stays (leaked) rather than go
    // under a registration that could still deliver.
    traceFailure("~ActiveZenorVersion");
    (void)pVcbk_.release();
    (void)request_.release();
  }
}

void ActiveZenorVersion::setActiveVersion(const char* versionstr) {
  if (versionstr == nullptr) return;
  qn::MutexLock lk(mu_);
  Version next = version_;
  std::uint32_t parts[4] = {next.v, next.r, next.m, next.f};
  // Up to four numbers separated by points, each read as "%u" reads one
  // (blanks, sign, digits); the fields after the first part that does not
  // match keep their values. A number past 32 bits stands at the largest,
  // where a scanf conversion would have no defined result.
  const char* p = versionstr;
  for (std::uint32_t& part : parts) {
    if (&part != &parts[0]) {
      if (*p != '.') break;
      ++p;
    }
    char* end = nullptr;
    const unsigned long long n = std::strtoull(p, &end, 10);
    if (end == p) break;
    part = n > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(n);
    p = end;
  }
  next.v = parts[0];
  next.r = parts[1];
  next.m = parts[2];
  next.f = parts[3];
  version_ = next;
}

ActiveZenorVersion::Version ActiveZenorVersion::getVersion() const {
  qn::MutexLock lk(mu_);
  return version_;
}

int ActiveZenorVersion::versionAvailable(std::uint32_t v, std::uint32_t r, std::uint32_t m,
                                         std::uint32_t f) const {
  // One copy is compared throughout, so an update in between cannot mix fields of two versions.
  const Version a = getVersion();
  if (a.v == 0 && a.r == 0 && a.m == 0 && a.f == 0) {
    if (v == 2 && r == 2) return 1;
    if (v == 3 && r == 1 && m == 0 && f == 1) return 1;
  }
  const std::uint32_t have[4] = {a.v, a.r, a.m, a.f};
  const std::uint32_t want[4] = {v, r, m, f};
  for (int i = 0; i < 4; ++i) {
    if (have[i] > want[i]) return 1;
    if (have[i] < want[i]) return 0;
  }
  return 1;
}

void ActiveZenorVersion::handleClassEvent(const tn_class_event_t* event) {
  if (pTrace != nullptr) pTrace->recordId(kCatInfo, 1, kTpVersionCbIn);
  // An event that carries an error is dropped and the last known version stays.
  if (event != nullptr && event->tn_error.tn_errnum == 0) {
    for (std::uint32_t i = 0; i < event->tn_attr_count && event->tn_attrs != nullptr; ++i) {
      const tn_attribute_t& a = event->tn_attrs[i];
      const char* name = a.tn_at_name != nullptr ? a.tn_at_name : "";
      if (pTrace != nullptr) pTrace->recordString(kCatInfo, 1, kTpVersionCbAttr, "%s", name);
      if (std::strcmp(name, kActiveVersionAttr) != 0) continue;
      // The text is expected as the first element of a structured value; other shapes are traced
      // and skipped, leaving the version as it was.
      const qn_structured_data* sd = a.tn_at_dtype == QN_SD_PTR ? a.tn_at_value.sd : nullptr;
      if (sd == nullptr || sd->element_count == 0 || sd->elements[0].data_type != QN_CHAR_PTR ||
          sd->elements[0].value.str == nullptr) {
        if (pTrace != nullptr) pTrace->recordId(kCatInfo, 1, kTpVersionNoValue);
        continue;
      }
      if (pTrace != nullptr)
        pTrace->recordString(kCatInfo, 1, kTpVersionText, "%s", sd->elements[0].value.str);
      setActiveVersion(sd->elements[0].value.str);
    }
  }
  if (pTrace != nullptr) pTrace->recordId(kCatInfo, 1, kTpVersionCbOut);
}

void ActiveZenorVersion::VersionCbk::handleCallback(QUIVResponseBaseV1* pResponse) {
  // The cast gives null for other kinds of response, which are ignored.
  auto* r = dynamic_cast<QUIVClassEventResponseV1*>(pResponse);
  if (r != nullptr) pActiveZenorVersion->handleClassEvent(r->getClassEvent());
}

}  // namespace tessaly

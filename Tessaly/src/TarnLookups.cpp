/*
 * Looks up a resource's class name, queries one text attribute and registers for health events,
 * all through the session that the control point holds. No method stores that session: it is
 * fetched from rmcp_ on each use, and its absence gives an empty name, an exception, an error, or
 * on unregistering plain success. Events go from the session to the callback object and on to the
 * caller's function. That object and its request stay in regs_ from a successful registration
 * until it is removed. The holder at the end creates the lookups on first use and lets them be
 * replaced.
 */
#include "tessaly/TarnLookups.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include <cu_handle.h>
#include <moxa_rmf/RMErrors.h>
#include <moxa_rmf/RMRmcp.h>
#include <moxa_rmf/RMSession.h>
#include <tarn/QUIV.h>

namespace tessaly {

namespace tarn_lookups_detail {

// Hands each event of its registration on; lives until the registration
// is removed (or the lookups go).
class RMHealthEventCallback : public QUIVEventCallbackV1 {
 public:
  explicit RMHealthEventCallback(std::function<void(const tn_event_2_t*)> onEvent)
      : onEvent_(std::move(onEvent)) {}
  // A response that is not an event response is still passed on, as a null event, so the
  // registered function must accept null.
  void handleCallback(QUIVResponseBaseV1* response) override {
    auto* r = dynamic_cast<QUIVEventResponseV1*>(response);
    onEvent_(r != nullptr ? r->getEvent() : nullptr);
  }

 private:
  std::function<void(const tn_event_2_t*)> onEvent_;
};

// The service's own text wins; when it is null or empty the text for errnum stands in, so the
// packaged error still says what failed.
cu_error_t* requestFailed(std::uint32_t errnum, const char* text) {
  return moxa_rmf::RMPkgCommonError(moxa_rmf::RM_E_REQUEST_FAILED, static_cast<int>(errnum),
                                    text != nullptr && *text != '\0' ? text : tn_error_text(errnum));
}

class TarnLookups final : public TessalyTarnLookups {
 public:
  explicit TarnLookups(moxa_rmf2v::RMRmcp* rmcp) : rmcp_(rmcp) {}

  // The control point's own table is asked first, which needs no session. Only an id it has no
  // name for goes to the session, and an empty result means that neither knew it.
  std::string classNameOf(const qn_resource_handle& handle) override {
    const std::uint32_t id = cu_get_resource_class_id_1(&handle);
    std::string own = rmcp_->getClassNameOf(id);
    if (!own.empty()) return own;
    moxa_rmf::RMSession* session = rmcp_->getRMSession();
    if (session == nullptr) return "";
    char* name = session->getClassNameById(id);
    std::string out = name != nullptr ? name : "";
    // The session's name is a heap string that belongs to this method, so it is freed once copied;
    // free accepts null.
    std::free(name);
    return out;
  }

  // Failing to get any answer throws, while an answer that carries an error is returned as
  // kAnswerError. The output value is written only for kText and errnum only for kAnswerError, so
  // callers must check the result first.
  TextQuery queryText(const qn_resource_handle& handle, const char* attr, const char* func, const char* call,
                      std::string* value, std::uint32_t* errnum) override {
    moxa_rmf::RMSession* session = rmcp_->getRMSession();
    if (session == nullptr) throw moxa_rmf::RMOperError(func, __LINE__, __FILE__, call, -1);
    const char* names[] = {attr};
    tn_query_resp_t* resp = nullptr;
    const int rc = tn_query_p_handle_bp_1(session->getHandle(), &resp, &handle, names, 1);
    // Takes ownership before the checks below, so the response is freed on every return and throw.
    std::unique_ptr<tn_query_resp_t, void (*)(void*)> held(resp, tn_free_response_1);
    if (rc != 0 || resp == nullptr) throw moxa_rmf::RMOperError(func, __LINE__, __FILE__, call, rc);
    if (resp->tn_error.tn_errnum != 0) {
      if (errnum != nullptr) *errnum = resp->tn_error.tn_errnum;
      return TextQuery::kAnswerError;
    }
    // Exactly one attribute was asked for, so an answer with none or with two counts as kOther, as
    // does a different name, a non-string type or a null string.
    const tn_attribute_t* a = resp->tn_attr_count == 1 ? &resp->tn_attrs[0] : nullptr;
    if (a == nullptr || a->tn_at_name == nullptr || std::strcmp(a->tn_at_name, attr) != 0 ||
        a->tn_at_dtype != QN_CHAR_PTR || a->tn_at_value.str == nullptr)
      return TextQuery::kOther;
    *value = a->tn_at_value.str;
    return TextQuery::kText;
  }

  // Returns null on success, and only then sets the id. On failure the callback and request are
  // destroyed on return and regs_ is left unchanged.
  cu_error_t* registerHealthEvents(const char* className, const std::string& selection,
                                   std::function<void(const tn_event_2_t*)> onEvent,
                                   std::uint64_t* id) override {
    moxa_rmf::RMSession* session = rmcp_->getRMSession();
    if (session == nullptr) return requestFailed(TN_E_NO_SESSION, nullptr);
    auto reg = std::make_unique<Registration>();
    reg->callback = std::make_unique<RMHealthEventCallback>(std::move(onEvent));
    // The request gets a plain pointer to the callback, so the two are kept together in one
    // Registration. The caller chooses class and selection; the event expression is fixed.
    reg->request = std::make_unique<QUIVEventRegSelectRequestV1>(
        TN_REG_OPTS_IMMED_EVAL, className, selection.c_str(), nullptr, 0, "HealthState != HealthState@P",
        nullptr, reg->callback.get());
    QUIVRegistrationResponseV1 response;
    try {
      session->submitRequest(reg->request.get(), &response);
    } catch (const QUIVOperErrorV1& e) {
      return requestFailed(e.getErrno(), e.what());
    }
    const tn_registration_resp_t* rec = response.getResponse(0);
    if (response.getErrorNumber() != 0 || rec == nullptr)
      return requestFailed(response.getErrorNumber() != 0 ? response.getErrorNumber() : TN_E_NO_SESSION,
                           response.getErrorMessage());
    *id = rec->tn_registration_id;
    std::lock_guard<std::mutex> lk(mu_);
    // Moving the unique_ptr does not move the callback itself, so the pointer given to the request
    // stays valid.
    regs_[*id] = std::move(reg);
    return nullptr;
  }

  // Without a session nothing is sent and only the local entry is dropped. An id that is not in
  // regs_ makes the erase a no-op.
  cu_error_t* unregisterHealthEvents(std::uint64_t id) override {
    cu_error_t* error = nullptr;
    if (moxa_rmf::RMSession* session = rmcp_->getRMSession()) {
      QUIVUnregEventRequestV1 request(static_cast<tn_registration_id_t>(id));
      QUIVUnregEventResponseV1 response;
      try {
        session->submitRequest(&request, &response);
        if (response.getErrorNumber() != 0)
          error = requestFailed(response.getErrorNumber(), response.getErrorMessage());
      } catch (const QUIVNoSessionV1&) {
        // The session's end ended the registration.
      } catch (const QUIVOperErrorV1& e) {
        error = requestFailed(e.getErrno(), e.what());
      }
    }
    // The callback outlives its registration: it goes after the answer.
    std::lock_guard<std::mutex> lk(mu_);
    regs_.erase(id);
    return error;
  }

 private:
  // Members are destroyed in reverse order, so the request goes before the callback it points to.
  struct Registration {
    std::unique_ptr<RMHealthEventCallback> callback;
    std::unique_ptr<QUIVEventRegSelectRequestV1> request;
  };
  // Borrowed, not owned: the control point must outlive this object.
  moxa_rmf2v::RMRmcp* const rmcp_;
  // Guards regs_ alone. It is taken after submitRequest has returned, so a slow exchange does not
  // hold up other users of the map.
  std::mutex mu_;
  std::map<std::uint64_t, std::unique_ptr<Registration>> regs_;
};

}  // namespace tarn_lookups_detail

std::unique_ptr<TessalyTarnLookups> makeTarnLookups(moxa_rmf2v::RMRmcp* rmcp) {
  return std::make_unique<tarn_lookups_detail::TarnLookups>(rmcp);
}

// Creation happens under the lock, so simultaneous first callers get the same object. The returned
// shared_ptr keeps it alive even if set replaces it meanwhile.
std::shared_ptr<TessalyTarnLookups> TarnLookupsHolder::get() {
  std::lock_guard<std::mutex> hold(mu_);
  if (!lookups_) lookups_ = makeTarnLookups(rmcp_);
  return lookups_;
}

// Setting null makes the next get build a default one again.
void TarnLookupsHolder::set(std::shared_ptr<TessalyTarnLookups> lookups) {
  std::lock_guard<std::mutex> hold(mu_);
  lookups_ = std::move(lookups);
}

std::string resourceHandleText(const qn_resource_handle& h) {
  std::uint16_t half[2];
  // Copies the first four bytes of the header as two 16-bit halves in memory order; memcpy avoids
  // reading it through a pointer of another type.
  std::memcpy(half, &h.header, sizeof half);
  char buf[128];
  // The quotes are part of the text. Halves of 0x10 and 0xffff with ids 1 to 4 give "0x10 0xffff
  // 0x1 0x2 0x3 0x4".
  std::snprintf(buf, sizeof buf, "\"0x%x 0x%x 0x%x 0x%x 0x%x 0x%x\"", half[0], half[1], h.id1, h.id2, h.id3,
                h.id4);
  return buf;
}

}  // namespace tessaly

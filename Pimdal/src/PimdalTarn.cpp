// The program's services on the Tarn client: the aggregates register for
// their constituents' OpState events through the control point's Tarn
// session, and the control point is linked to its node's Tarn server.
#include <map>
#include <mutex>

#include <moxa_rmf/RMSession.h>
#include <tarn/QUIV.h>
#include <tarn/ResourceManagerLink.h>

#include "pimdal/PimdalDaemon.h"
#include "pimdal/PimdalMessages.h"
#include "pimdal/PimdalRmcp.h"

namespace pimdal {

namespace {

// One registration's callback: turns each Tarn event into a PimdalEvent.
class QuivEventAdapter : public QUIVEventCallbackV1 {
 public:
  // Shares ownership of the target, so the callback lives as long as the adapter, even if the
  // registering side has dropped its own pointer.
  explicit QuivEventAdapter(std::shared_ptr<PimdalEventCallback> target) : target_(std::move(target)) {}
  // A response that is not an event response, or that carries no event, is dropped without calling
  // the target.
  void handleCallback(QUIVResponseBaseV1* response) override {
    auto* er = dynamic_cast<QUIVEventResponseV1*>(response);
    const tn_event_2_t* ev = er != nullptr ? er->getEvent() : nullptr;
    if (ev == nullptr) return;
    PimdalEvent out;
    // An event that reports an error is still passed on, so the receiver has to test this field,
    // as TestRcp::constituentEvent does.
    out.error = static_cast<int>(ev->tn_error.tn_errnum);
    out.handle = ev->tn_rsrc_hndl;
    // The null test covers an event that states a count but brings no array; its attribute list
    // stays empty.
    for (std::uint32_t i = 0; i < ev->tn_attr_count && ev->tn_attrs != nullptr; ++i) {
      const tn_attribute_t& a = ev->tn_attrs[i];
      PimdalEventAttr attr;
      attr.name = a.tn_at_name != nullptr ? a.tn_at_name : "";
      attr.type = a.tn_at_dtype;
      // Scalars only: a pointer value is not kept beyond the event.
      if (!RMIsPointerType(a.tn_at_dtype)) attr.value = a.tn_at_value;
      out.attributes.push_back(std::move(attr));
    }
    target_->handleCallback(out);
  }

 private:
  std::shared_ptr<PimdalEventCallback> target_;
};

// The id is filled in even when the response reports an error, so callers test errorNumber before
// they use it.
PimdalRegResult resultOf(const QUIVResponseBaseV1& r, std::uint32_t fallbackId) {
  PimdalRegResult out;
  out.errorNumber = static_cast<int>(r.getErrorNumber());
  out.message = r.getErrorMessage() != nullptr ? r.getErrorMessage() : "";
  out.registrationId = fallbackId;
  return out;
}

class QuivEvents : public PimdalEventRegistrar {
 public:
  explicit QuivEvents(PimdalRmcp* rmcp) : rmcp_(rmcp) {}

  // Submits the registration and waits for its answer; the adapter and the request are kept in
  // regs_ only if it was accepted. Failures, including the client's exceptions, come back in the
  // result.
  PimdalRegResult registerEvent(const char* className, std::uint32_t options, const char* selection,
                                const char* expression,
                                std::shared_ptr<PimdalEventCallback> callback) override {
    PimdalRegResult out;
    QUIVSessionV1* session = rmcp_->getRMSession();
    if (session == nullptr) return noSession();
    // The request refers to the adapter by plain pointer, so the two are kept together, and on
    // success they stay alive until unregisterEvent removes them.
    auto reg = std::make_unique<Registration>();
    reg->adapter = std::make_unique<QuivEventAdapter>(std::move(callback));
    reg->request = std::make_unique<QUIVEventRegSelectRequestV1>(options, className, selection, nullptr, 0,
                                                                 expression, nullptr, reg->adapter.get());
    QUIVRegistrationResponseV1 response;
    try {
      session->submitRequest(reg->request.get(), &response);
    } catch (const QUIVOperErrorV1& e) {
      // The local registration is freed on this return, because nothing was filed in regs_.
      out.errorNumber = static_cast<int>(e.getErrno());
      out.message = e.what();
      return out;
    }
    const tn_registration_resp_t* rec = response.getResponse(0);
    out = resultOf(response, rec != nullptr ? rec->tn_registration_id : 0);
    // An answer without an error but also without a record brings no id to unregister with. It is
    // turned into a failure instead of being filed under id 0.
    if (out.errorNumber == 0 && rec == nullptr) {
      out.errorNumber = static_cast<int>(TN_E_PROTOCOL);
      out.message = "registration answered without a record";
    }
    // A refused registration delivers no event: its adapter goes with `reg`.
    if (out.errorNumber == 0) {
      // The mutex covers only the map and is not held while the request is submitted. An event
      // that comes before this insertion is still served, because the local reg holds the adapter.
      std::lock_guard<std::mutex> lk(mu_);
      regs_[out.registrationId] = std::move(reg);
    }
    return out;
  }

  // The entry is erased once the request has been submitted, whether the answer was good or an
  // exception came back. Without a session the function returns early and the entry stays.
  PimdalRegResult unregisterEvent(std::uint64_t id) override {
    QUIVSessionV1* session = rmcp_->getRMSession();
    if (session == nullptr) return noSession();
    QUIVUnregEventRequestV1 request(static_cast<tn_registration_id_t>(id));
    QUIVUnregEventResponseV1 response;
    PimdalRegResult out;
    try {
      session->submitRequest(&request, &response);
      out = resultOf(response, 0);
    } catch (const QUIVOperErrorV1& e) {
      out.errorNumber = static_cast<int>(e.getErrno());
      out.message = e.what();
    }
    // After the answer no event reaches the callback (also after a lost
    // session), so it may go now.
    std::lock_guard<std::mutex> lk(mu_);
    regs_.erase(id);
    return out;
  }

 private:
  // Members are destroyed in reverse order, so the request goes before the adapter it points to.
  // Keep the adapter first.
  struct Registration {
    std::unique_ptr<QuivEventAdapter> adapter;
    std::unique_ptr<QUIVEventRegSelectRequestV1> request;
  };
  static PimdalRegResult noSession() {
    PimdalRegResult out;
    out.errorNumber = static_cast<int>(TN_E_NO_SESSION);
    out.message = "no Tarn session";
    return out;
  }

  // Borrowed, so the control point has to outlive this object. The session is asked for on each
  // call and not stored, because it can be absent.
  PimdalRmcp* const rmcp_;
  std::mutex mu_;
  std::map<std::uint64_t, std::unique_ptr<Registration>> regs_;
};

// Adds no behaviour: holding this object keeps the connection, and destroying it, as
// PimdalRmcp::setLink does with the old link, ends it.
class TarnLink : public PimdalLink {
 public:
  explicit TarnLink(std::unique_ptr<tarn::ResourceManagerLink> link) : link_(std::move(link)) {}

 private:
  std::unique_ptr<tarn::ResourceManagerLink> link_;
};

}  // namespace

std::unique_ptr<PimdalEventRegistrar> makeEventRegistrar(PimdalRmcp* rmcp) {
  return std::make_unique<QuivEvents>(rmcp);
}

// Connects for the one class this program serves. Null means there is no link, and nothing is then
// handed to the control point.
std::unique_ptr<PimdalLink> makeTarnLink(PimdalRmcp* rmcp, std::string* error) {
  auto link = tarn::ResourceManagerLink::connect(rmcp, {kTestClassName}, error);
  if (link == nullptr) return nullptr;
  return std::make_unique<TarnLink>(std::move(link));
}

}  // namespace pimdal

/*
 * Turns registration events into plain records and applies them to the core object. A response
 * reaches handleCallback, which hands its event to handleEvent; there a read function picks out
 * the known attributes and an apply function from NodeEvents acts on them. Errors are kept under
 * errorLock_ for getError. The first event also lowers slot 0 of the bundle the start-up thread
 * waits on, so that step comes last.
 */
#include "morvane/config/EventCallbacks.h"

#include <cstring>

#include "morvane/tarnapi/ConditionBundle.h"
#include "morvane/config/NodeEvents.h"
#include "morvane/shell/ZENORError.h"
#include "morvane/shell/ZENOR_die.h"
#include "tarn/QUIVResponses.h"

namespace {
bool named(const tn_attribute_t& a, const char* name) {
  return a.tn_at_name != nullptr && std::strcmp(a.tn_at_name, name) == 0;
}
// The first element of an array attribute, as an unsigned number.
bool firstOf(const tn_attribute_t& a, std::uint64_t* out) {
  if (!RMIsArrayType(a.tn_at_dtype) || a.tn_at_value.array == nullptr ||
      a.tn_at_value.array->element_count == 0)
    return false;
  const qn_value_t& v = a.tn_at_value.array->elements[0];
  switch (RMArrayElementType(a.tn_at_dtype)) {
    case QN_UINT32:
      *out = v.u32;
      return true;
    // The cast through 32 bits prevents sign extension: -1 becomes 0xFFFFFFFF, which
    // findByNumberOrId takes as no node number, and not 64 one bits.
    case QN_INT32:
      *out = static_cast<std::uint32_t>(v.i32);
      return true;
    case QN_UINT64:
      *out = v.u64;
      return true;
    case QN_INT64:
      *out = static_cast<std::uint64_t>(v.i64);
      return true;
    default:
      return false;
  }
}
}  // namespace

NodeEvent readNodeEvent(const tn_event_2_t* ev) {
  NodeEvent out;
  // A missing event counts as an error too, and no attribute is read from either, so callers must
  // test error before using other fields.
  if (ev == nullptr || ev->tn_error.tn_errnum != 0) {
    out.error = true;
    return out;
  }
  out.flags = ev->tn_event_flags;
  out.handle = ev->tn_rsrc_hndl;
  for (std::uint32_t i = 0; ev->tn_attrs != nullptr && i < ev->tn_attr_count; ++i) {
    const tn_attribute_t& a = ev->tn_attrs[i];
    std::uint64_t v = 0;
    if (named(a, kAttrName) && a.tn_at_dtype == QN_CHAR_PTR && a.tn_at_value.str != nullptr) {
      out.name = a.tn_at_value.str;
      out.hasName = true;
    } else if (named(a, kAttrNodeList) && firstOf(a, &v)) {
      out.nodeNum = static_cast<std::uint32_t>(v);
    } else if (named(a, kAttrNodeIDs) && firstOf(a, &v)) {
      out.nodeID = v;
    } else if (named(a, kAttrOpState) && a.tn_at_dtype == QN_UINT32) {
      out.opState = a.tn_at_value.u32;
      out.hasOpState = true;
    } else if (named(a, kAttrOpUsabilityState) && a.tn_at_dtype == QN_UINT32) {
      out.usability = a.tn_at_value.u32;
    }
  }
  return out;
}

PeerDomainEvent readPeerDomainEvent(const tn_event_2_t* ev) {
  PeerDomainEvent out;
  if (ev == nullptr) {
    // All bits are set so that a missing event matches whatever bits applyPeerDomainEvent tests
    // for a fatal error.
    out.errnum = 0xFFFFFFFFu;
    return out;
  }
  out.errnum = ev->tn_error.tn_errnum;
  if (out.errnum != 0) return out;
  for (std::uint32_t i = 0; ev->tn_attrs != nullptr && i < ev->tn_attr_count; ++i) {
    const tn_attribute_t& a = ev->tn_attrs[i];
    if (named(a, kAttrOpQuorumState) && a.tn_at_dtype == QN_UINT32) {
      out.quorumState = a.tn_at_value.u32;
      out.hasQuorumState = true;
    }
  }
  return out;
}

StartupEventCallback::StartupEventCallback(ConditionBundle* cond) : pCond_(cond) {
  if (pCond_ != nullptr) pCond_->upRef();
}

StartupEventCallback::~StartupEventCallback() {
  ConditionBundle::release(pCond_);
  qn::MutexLock lk(errorLock_);
  if (pError_ != nullptr) cu_rel_error_1(pError_);
}

// The callback still owns the returned error: a later keepError or the destructor releases it, so
// the pointer must not be kept beyond either.
cu_error_t* StartupEventCallback::getError() {
  qn::MutexLock lk(errorLock_);
  return pError_;
}

void StartupEventCallback::keepError(const tn_event_2_t* ev) {
  const char* msg = ev != nullptr && ev->tn_error.tn_error_msg != nullptr ? ev->tn_error.tn_error_msg : "";
  cu_error_t* e = pkgError(0x10001, 22, "StartupEventCallback::handleCallback", __LINE__, __FILE__, "", msg);
  // Only the latest error is held. It is packaged before the lock is taken, so the lock covers
  // just the release and the swap.
  qn::MutexLock lk(errorLock_);
  if (pError_ != nullptr) cu_rel_error_1(pError_);
  pError_ = e;
}

void StartupEventCallback::firstEvent() {
  // The exchange lets one caller through even when events arrive together; a second lowering would
  // end the wait while another answer is still due.
  if (!firstTime_.exchange(false) || pCond_ == nullptr) return;
  pCond_->lock();
  pCond_->lowerAndSignal(0, 1);
  pCond_->unlock();
}

void NodeRgstrSlctCbk::handleCallback(QUIVResponseBaseV1* response) {
  auto* er = dynamic_cast<QUIVEventResponseV1*>(response);
  handleEvent(er != nullptr ? er->getEvent() : nullptr);
}

void NodeRgstrSlctCbk::handleEvent(const tn_event_2_t* ev) {
  NodeEvent e = readNodeEvent(ev);
  if (e.error)
    keepError(ev);
  else
    applyNodeEvent(pItsZENOR, pItsEquiv, e);
  // Runs after errors as well, since the waiter counts events and not successes; without it a
  // failed first event would hold start-up until its deadline.
  firstEvent();
}

void PeerDomainRgstrCbk::handleCallback(QUIVResponseBaseV1* response) {
  auto* er = dynamic_cast<QUIVEventResponseV1*>(response);
  handleEvent(er != nullptr ? er->getEvent() : nullptr);
}

void PeerDomainRgstrCbk::handleEvent(const tn_event_2_t* ev) {
  PeerDomainEvent e = readPeerDomainEvent(ev);
  if (e.errnum != 0) keepError(ev);
  // True means a fatal error: the die handler runs and the first event is not counted. Other
  // errors are kept and still counted below.
  if (applyPeerDomainEvent(pItsZENOR, e)) {
    if (die_ != nullptr)
      die_(kPeerDomainDieCode);
    else
      ZENOR_die(kPeerDomainDieCode, __LINE__, __FILE__, kDieNoMessage);
    return;
  }
  firstEvent();
}

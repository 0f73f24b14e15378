/*
 * Reads node states and the domain's quorum state in three queries over one session and joins them
 * into a DomainMembership. Names and states arrive in separate answers, so a temporary map from
 * resource handle to name links them. An error in any of the three answers, or a QUIVOperErrorV1,
 * leaves `known` false and puts the reason in `why`; the result is filled only after all three
 * have been checked.
 */
#include "DomainMembership.h"

#include <cstring>
#include <memory>

#include "qn/attr_names.h"
#include "tarn/QUIV.h"

namespace moxa_cli {

namespace {

constexpr char kPeerNodeClass[] = "Quor.PeerNode";
constexpr char kPeerDomainClass[] = "Quor.PeerDomain";

// Compares names exactly and passes over unnamed attributes. The pointer returned leads into the
// response, so it must not outlive it; null means the attribute is absent.
const tn_attribute_t* findAttribute(const tn_query_resp_t& r, const char* name) {
  for (std::uint32_t k = 0; k < r.tn_attr_count; ++k) {
    if (r.tn_attrs[k].tn_at_name != nullptr && std::strcmp(r.tn_attrs[k].tn_at_name, name) == 0) {
      return &r.tn_attrs[k];
    }
  }
  return nullptr;
}

// The answers' first error, or "".
std::string firstError(const QUIVQueryResourceResponseV1& response) {
  for (std::uint32_t i = 0; i < response.getResponseCount(); ++i) {
    const tn_query_resp_t* r = response.getResponse(i);
    if (r->tn_error.tn_errnum != 0) {
      // The error's own message is preferred; the general text for its number stands in when there
      // is none.
      return r->tn_error.tn_error_msg != nullptr ? r->tn_error.tn_error_msg
                                                 : tn_error_text(r->tn_error.tn_errnum);
    }
  }
  return "";
}

}  // namespace

DomainMembership readDomainMembership() {
  DomainMembership m;
  try {
    QUIVSessionV1 session(QUIVTrace::QUIV_TRACE_LEVEL_NONE, nullptr, 0, TN_SESSION_OPTS_SR_SCOPE);
    // Each node's name is persistent, its state dynamic: two queries,
    // joined by handle.
    const char* names[] = {qn::attr::kName};
    QUIVQueryPersistentSelectAttrsRequestV1 nameRequest(kPeerNodeClass, nullptr, names, 1);
    QUIVQueryResourceResponseV1 nameAnswer;
    session.submitRequest(&nameRequest, &nameAnswer);
    const char* states[] = {qn::attr::kOpState};
    QUIVQueryDynamicSelectAttrsRequestV1 stateRequest(kPeerNodeClass, nullptr, states, 1);
    QUIVQueryResourceResponseV1 stateAnswer;
    session.submitRequest(&stateRequest, &stateAnswer);
    const char* quorum[] = {qn::attr::kOpQuorumState};
    QUIVQueryDynamicSelectAttrsRequestV1 quorumRequest(kPeerDomainClass, nullptr, quorum, 1);
    QUIVQueryResourceResponseV1 quorumAnswer;
    session.submitRequest(&quorumRequest, &quorumAnswer);
    // Checked before anything is joined, so a caller never gets a partly filled result: one failed
    // row rejects the whole reading.
    for (const QUIVQueryResourceResponseV1* a : {&nameAnswer, &stateAnswer, &quorumAnswer}) {
      if (std::string why = firstError(*a); !why.empty()) {
        m.why = why;
        return m;
      }
    }
    std::map<std::string, std::string> nameOf;  // by handle bytes
    // The handle's raw bytes serve as key. The explicit length matters, as a handle may contain
    // zero bytes that would end a C string early.
    auto key = [](const qn_resource_handle& h) {
      return std::string(reinterpret_cast<const char*>(&h), sizeof h);
    };
    for (std::uint32_t i = 0; i < nameAnswer.getResponseCount(); ++i) {
      const tn_query_resp_t* r = nameAnswer.getResponse(i);
      const tn_attribute_t* name = findAttribute(*r, qn::attr::kName);
      // The type is tested before the union member is read; a row without a usable name is left
      // out, and its state is then dropped below.
      if (name != nullptr && name->tn_at_dtype == QN_CHAR_PTR && name->tn_at_value.str != nullptr) {
        nameOf.emplace(key(r->tn_rsrc_hndl), name->tn_at_value.str);
      }
    }
    // Answers merged from several nodes may repeat a node: the first counts.
    for (std::uint32_t i = 0; i < stateAnswer.getResponseCount(); ++i) {
      const tn_query_resp_t* r = stateAnswer.getResponse(i);
      const tn_attribute_t* state = findAttribute(*r, qn::attr::kOpState);
      // A name row (H, "n1") and a state row (H, 1) with the same handle H give nodeOpState["n1"]
      // = 1.
      auto name = nameOf.find(key(r->tn_rsrc_hndl));
      if (state != nullptr && state->tn_at_dtype == QN_UINT32 && name != nameOf.end()) {
        m.nodeOpState.emplace(name->second, state->tn_at_value.u32);
      }
    }
    // Stops at the first row that carries a quorum value. If none does, quorumState stays empty
    // although `known` becomes true, so callers must test both.
    for (std::uint32_t i = 0; i < quorumAnswer.getResponseCount() && !m.quorumState; ++i) {
      const tn_attribute_t* q = findAttribute(*quorumAnswer.getResponse(i), qn::attr::kOpQuorumState);
      if (q != nullptr && q->tn_at_dtype == QN_UINT32) m.quorumState = q->tn_at_value.u32;
    }
    m.known = true;
  } catch (const QUIVOperErrorV1& e) {
    m.why = e.what();
  }
  return m;
}

}  // namespace moxa_cli

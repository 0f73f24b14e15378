// What one moxad shows of its domain through Tarn: Quor.PeerDomain's
// OpQuorumState and each Quor.PeerNode's OpState, for the tests that follow
// a domain's membership. Header only: the tests that include it link the
// Tarn client (qn_tarn) and qn_cu.
//
// A session is opened under a node root (QN_ROOT is set for it, so the
// caller unsets it in its tear-down). Every wait is bounded by its `guard`
// and polls through qn::clock(). One thread at a time.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include <cu_handle.h>

#include "qn/clock.h"
#include "tarn/QUIV.h"

namespace qn_cluster {

inline constexpr std::uint32_t kViewHasQuorum = 0;
inline constexpr std::uint32_t kViewNoQuorum = 2;
inline constexpr std::uint32_t kViewOnline = 1;
inline constexpr std::uint32_t kViewOffline = 2;
inline constexpr std::uint64_t kHarnessNodeIdBase = 0x1000;  // the harness's node ids

struct DomainView {
  std::uint32_t quorum = 99;
  std::map<std::uint32_t, std::uint32_t> opState;  // node number -> OpState
  bool operator==(const DomainView&) const = default;
};

inline std::string text(const DomainView& v) {
  std::ostringstream o;
  o << "quorum=" << v.quorum;
  for (auto [n, s] : v.opState) o << " node" << n << "=" << s;
  return o.str();
}

// A session to the moxad under `root`, once it serves (null when none did
// within `guard`).
inline std::unique_ptr<QUIVSessionV1> openTarnSession(const std::string& root,
                                                      std::chrono::milliseconds guard) {
  using namespace std::chrono_literals;
  setenv("QN_ROOT", root.c_str(), 1);
  const auto deadline = qn::clock().now() + guard;
  while (qn::clock().now() < deadline) {
    try {
      return std::make_unique<QUIVSessionV1>(QUIVTrace::QUIV_TRACE_LEVEL_FYI, nullptr, 0,
                                             TN_SESSION_OPTS_SR_SCOPE);
    } catch (const QUIVNoSessionV1&) {
    }
    qn::clock().sleepFor(50ms);
  }
  return nullptr;
}

inline DomainView queryDomainView(QUIVSessionV1& s) {
  DomainView v;
  const char* q[] = {"OpQuorumState"};
  QUIVQueryDynamicSelectAttrsRequestV1 dq("Quor.PeerDomain", nullptr, q, 1);
  QUIVQueryResourceResponseV1 dr;
  s.submitRequest(&dq, &dr);
  if (dr.getResponseCount() == 1 && dr.getResponse(0)->tn_attr_count == 1) {
    v.quorum = dr.getResponse(0)->tn_attrs[0].tn_at_value.u32;
  }
  const char* o[] = {"OpState"};
  QUIVQueryDynamicSelectAttrsRequestV1 nq("Quor.PeerNode", nullptr, o, 1);
  QUIVQueryResourceResponseV1 nr;
  s.submitRequest(&nq, &nr);
  for (std::uint32_t i = 0; i < nr.getResponseCount(); ++i) {
    const tn_query_resp_t* r = nr.getResponse(i);
    if (r->tn_error.tn_errnum != 0 || r->tn_attr_count != 1) continue;
    const auto number =
        static_cast<std::uint32_t>(cu_get_resource_node_id_1(&r->tn_rsrc_hndl) - kHarnessNodeIdBase);
    v.opState[number] = r->tn_attrs[0].tn_at_value.u32;
  }
  return v;
}

// Until the moxad shows `want` (membership changes take a moment to travel
// through corosync); false with the last view in `*seen`.
inline bool waitDomainView(QUIVSessionV1& s, const DomainView& want, std::chrono::milliseconds guard,
                           DomainView* seen) {
  using namespace std::chrono_literals;
  const auto deadline = qn::clock().now() + guard;
  for (;;) {
    *seen = queryDomainView(s);
    if (*seen == want) return true;
    if (qn::clock().now() >= deadline) return false;
    qn::clock().sleepFor(50ms);
  }
}

}  // namespace qn_cluster

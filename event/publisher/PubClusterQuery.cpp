/*
 * Finds the online peer domain of the cluster and reports its name and quorum state.
 * getClusterInfo() opens a session, enumerates the peer domain resources and asks each for its
 * OpState; for an online one it calls getClusterName() and getClusterQuorum() with the same
 * session and handle. The cluster library is reached through the PubTarnCalls table passed along,
 * so another table can take the library's place. Failures are traced and not returned: the caller
 * recognises them by an empty name or an unchanged quorum.
 */
#include "publisher/PubClusterQuery.h"

#include <cstring>

#include "publisher/pub_msg.h"

namespace {
constexpr char kPeerDomainClass[] = "Quor.PeerDomain";
constexpr std::uint32_t kOpStateOnline = 1;

// The single entry of a one-attribute answer, or null.
const tn_attribute_t* onlyEntry(const tn_query_resp_t* resp) {
  // The entry lies inside the response, so it must not be used after free_response(). If there are
  // several entries, the first one counts.
  if (resp == nullptr || resp->tn_attr_count < 1 || resp->tn_attrs == nullptr) return nullptr;
  return &resp->tn_attrs[0];
}
}  // namespace

// The functions are listed in the order of the table's members, which has to be kept when either
// side changes.
const PubTarnCalls& pubRealTarnCalls() {
  static const PubTarnCalls calls{&tn_start_session,     &tn_end_session,       &tn_enumerate_resources_bp,
                                  &tn_query_d_handle_bp, &tn_query_p_handle_bp, &tn_free_response};
  return calls;
}

// name must hold kPubDomainNameSize bytes and already be a terminated string, because it is traced
// at the end even if no new name was found.
void getClusterName(tn_session_t session, const qn_resource_handle* handle, char* name,
                    const PubTarnCalls& tarn) {
  publisher_trace("getClusterName() Entry");
  const char* const names[] = {"Name"};
  tn_query_resp_t* resp = nullptr;
  const int rc = tarn.query_p_handle_bp(session, &resp, handle, names, 1);
  if (rc != 0) {
    publisher_tracef("getClusterName() Method tn_query_p_handle_bp() failed rc: %d", rc);
    return;
  }
  publisher_trace("getClusterName() Method tn_query_p_handle_bp() completed");
  char local[kPubDomainNameSize] = {};
  if (const tn_attribute_t* a = onlyEntry(resp)) {
    if (a->tn_at_dtype == QN_CHAR_PTR) {
      // The buffer starts zeroed and its last byte is never written, so a name that is too long is
      // cut but still terminated.
      if (a->tn_at_value.str != nullptr) std::strncpy(local, a->tn_at_value.str, kPubDomainNameSize - 1);
    } else {
      publisher_tracef("getClusterName() unexpected data type: %d", static_cast<int>(a->tn_at_dtype));
    }
  }
  tarn.free_response(resp);
  // An empty answer leaves the caller's name as it was.
  if (local[0] != '\0') std::memcpy(name, local, kPubDomainNameSize);
  publisher_tracef("getClusterName() Exit clusterName: %s", name);
}

int getClusterQuorum(tn_session_t session, const qn_resource_handle* handle, const PubTarnCalls& tarn) {
  publisher_trace("getClusterQuorum() Entry");
  const char* const names[] = {"OpQuorumState"};
  tn_query_resp_t* resp = nullptr;
  const int rc = tarn.query_d_handle_bp(session, &resp, handle, names, 1);
  if (rc != 0) {
    publisher_tracef("getClusterQuorum() Method tn_query_d_handle_bp() failed rc: %d", rc);
    return 0;
  }
  publisher_trace("getClusterQuorum() Method tn_query_d_handle_bp() completed");
  int result = 0;
  if (const tn_attribute_t* a = onlyEntry(resp)) {
    if (a->tn_at_dtype == QN_UINT32) {
      const std::uint32_t v = a->tn_at_value.u32;
      // The library's numbers are mapped to the ones used here: 1 becomes 3, 2 becomes 1, and
      // others such as 0 pass unchanged. A failed query also gives 0.
      result = v == 1 ? 3 : v == 2 ? 1 : static_cast<int>(v);
    } else {
      publisher_tracef("getClusterQuorum() unexpected data type: %d", static_cast<int>(a->tn_at_dtype));
    }
  }
  tarn.free_response(resp);
  publisher_tracef("getClusterQuorum() Exit result: %d", result);
  return result;
}

void getClusterInfo(char* name, int* quorum, const PubTarnCalls& tarn) {
  // The name is emptied before anything can fail, while *quorum is written only for an online
  // domain, so the caller has to preset it.
  name[0] = '\0';
  publisher_trace("getClusterInfo() Entry");
  tn_session_t session = nullptr;
  int rc = tarn.start_session(nullptr, 0, TN_SESSION_OPTS_SR_SCOPE, &session);
  if (rc != 0) {
    publisher_tracef("getClusterInfo() Method tn_start_session() failed rc: %d", rc);
    return;
  }
  publisher_trace("getClusterInfo() Method tn_start_session() completed");
  tn_enumerate_resp_t* domains = nullptr;
  std::uint32_t count = 0;
  rc = tarn.enumerate_resources_bp(session, &domains, &count, kPeerDomainClass, nullptr);
  if (rc != 0) {
    publisher_tracef("getClusterInfo() Method tn_enumerate_resources_bp() failed rc: %d", rc);
    tarn.end_session(session);
    return;
  }
  publisher_trace("getClusterInfo() Method tn_enumerate_resources_bp() completed");
  const char* const names[] = {"OpState"};
  bool stopped = false;
  // The search does not end at an online domain; if there were several, the last one would
  // determine the result.
  for (std::uint32_t r = 0; domains != nullptr && r < count && !stopped; ++r) {
    const tn_enumerate_resp_t& d = domains[r];
    for (std::uint32_t h = 0; d.tn_rsrc_hndl != nullptr && h < d.tn_rsrc_handle_count; ++h) {
      const qn_resource_handle* handle = &d.tn_rsrc_hndl[h];
      tn_query_resp_t* state = nullptr;
      rc = tarn.query_d_handle_bp(session, &state, handle, names, 1);
      if (rc != 0) {
        publisher_tracef("getClusterInfo() Method tn_query_d_handle_bp() failed rc: %d", rc);
        stopped = true;
        break;
      }
      publisher_trace("getClusterInfo() Method tn_query_d_handle_bp() completed");
      const tn_attribute_t* a = onlyEntry(state);
      // An answer without a usable OpState ends both loops through stopped, and the cleanup below
      // still runs. A domain that is merely offline is passed over.
      if (a == nullptr || a->tn_at_dtype != QN_UINT32) {
        tarn.free_response(state);
        stopped = true;
        break;
      }
      if (a->tn_at_value.u32 == kOpStateOnline) {
        publisher_trace("getClusterInfo() Cluster OpState == Online");
        getClusterName(session, handle, name, tarn);
        *quorum = getClusterQuorum(session, handle, tarn);
      } else {
        publisher_trace("getClusterInfo() Cluster OpState != Online");
      }
      // Released only now because a points into this response.
      tarn.free_response(state);
    }
  }
  tarn.free_response(domains);
  tarn.end_session(session);
  if (!stopped) publisher_trace("getClusterInfo() Exit");
}

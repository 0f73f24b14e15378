// The external publisher program's question to Tarn at its start: the name
// and quorum state of the online peer domain this node belongs to. A
// failed query is no error: the name stays empty and the program learns it
// from the stream.
//
// Quorum values are those of the event rows' quorum column: 0 has quorum,
// 1 no quorum, 3 pending quorum (Tarn's OpQuorumState 1 -> 3, 2 -> 1).
// When several peer domains are online, the last one Tarn lists wins.
//
// Thread safety: the functions keep no state; each call opens its own
// session.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tarn/tn.h"

// The Tarn calls the query makes (a seam for tests; pubRealTarnCalls: the
// real C interface).
struct PubTarnCalls {
  int (*start_session)(const tn_contact_t*, uint32_t, tn_session_opts_t, tn_session_t*);
  int (*end_session)(tn_session_t);
  int (*enumerate_resources_bp)(tn_session_t, tn_enumerate_resp_t**, uint32_t*, const char*, const char*);
  int (*query_d_handle_bp)(tn_session_t, tn_query_resp_t**, const qn_resource_handle*, const char* const*,
                           uint32_t);
  int (*query_p_handle_bp)(tn_session_t, tn_query_resp_t**, const qn_resource_handle*, const char* const*,
                           uint32_t);
  void (*free_response)(void*);
};
const PubTarnCalls& pubRealTarnCalls();

// The size of the domain-name buffer: 32 characters and the terminator.
inline constexpr std::size_t kPubDomainNameSize = 33;

// Fills `name` (kPubDomainNameSize bytes; empty when no peer domain is
// online) and `quorum` (left as it was then).
void getClusterInfo(char* name, int* quorum, const PubTarnCalls& tarn = pubRealTarnCalls());
// The persistent "Name" of one peer domain into `name` (cut to 32
// characters); `name` stays as it was when there is none.
void getClusterName(tn_session_t session, const qn_resource_handle* handle, char* name,
                    const PubTarnCalls& tarn = pubRealTarnCalls());
// The mapped "OpQuorumState" of one peer domain; 0 when it cannot be had.
int getClusterQuorum(tn_session_t session, const qn_resource_handle* handle,
                     const PubTarnCalls& tarn = pubRealTarnCalls());

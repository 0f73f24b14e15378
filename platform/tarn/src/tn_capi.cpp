// The C interface: synchronous calls on a ClientSession. Response blocks are
// the records of an Answer kept in a table until freed, so that freeing an
// unknown or already freed pointer does nothing.
#include <map>
#include <mutex>

#include "tarn/Answer.h"
#include "tarn/ClientSession.h"
#include "tarn/tn.h"

using tarn::Answer;
using tarn::ClientSession;
using tarn::wire::Command;

namespace {

// Guards the table returned by blocks(). blocks() does not lock by itself, so keep and
// tn_free_response_1 take this mutex before they look up, add or erase an entry.
std::mutex gBlocksMu;
// The map is made on first use and not deleted, so no static destructor can remove it while
// another part of the program still frees a response at exit. The key is the address returned by
// records(), the same pointer the caller holds, and the value owns the memory behind it.
std::map<const void*, std::unique_ptr<Answer>>& blocks() {
  static auto* m = new std::map<const void*, std::unique_ptr<Answer>>();
  return *m;
}

ClientSession* sessionOf(tn_session_t s) { return reinterpret_cast<ClientSession*>(s); }

// Hands an answer to the caller: the pointer goes out through out, while ownership moves into the
// table until tn_free_response_1 is called with that pointer. Only an answer of a single raw entry
// numbered 0x50000 or above becomes the return code, and then out is not written and the answer is
// destroyed here. Any other error stays inside the records and the call returns 0, so callers must
// look at the records as well.
template <typename Record>
int keep(std::unique_ptr<Answer> a, Record** out, std::uint32_t* count) {
  if (a->raw().size() == 1 && a->errnum() >= 0x50000u) {
    return static_cast<int>(a->errnum());  // the session's own failure
  }
  *out = static_cast<Record*>(const_cast<void*>(a->records()));
  if (count != nullptr) *count = a->count();
  std::lock_guard<std::mutex> g(gBlocksMu);
  // The key is still read from a live answer: std::move is only a cast, and the pointer changes
  // hands in the assignment itself, after a->records() has been evaluated.
  blocks()[a->records()] = std::move(a);
  return 0;
}

// Keeps C++ exceptions from crossing the C interface: a std::exception thrown by the call is
// reported as TN_E_NO_SESSION, the same code a null session gives. out is filled only when 0 is
// returned, so callers must return on any other value before they use it.
int callInto(tn_session_t s, const Command& c, std::unique_ptr<Answer>* out) {
  if (s == nullptr) return static_cast<int>(TN_E_NO_SESSION);
  try {
    *out = sessionOf(s)->call(c);
  } catch (const std::exception&) {
    return static_cast<int>(TN_E_NO_SESSION);
  }
  return 0;
}

// Copies the C strings, so that the command owns its names. A null array is accepted only with a
// count of 0, and a null entry ends the copy: for {"Name", nullptr} with count 2 the result holds
// "Name" but ok is false, and query refuses the request without sending it.
std::vector<std::string> names(const char* const* n, std::uint32_t count, bool* ok) {
  std::vector<std::string> out;
  *ok = n != nullptr || count == 0;
  for (std::uint32_t i = 0; *ok && i < count; ++i) {
    if (n[i] == nullptr) {
      *ok = false;
      break;
    }
    out.emplace_back(n[i]);
  }
  return out;
}

// Common path of the handle and selection queries. A null handle, cls or sel means that this form
// of query does not have it, and the field of the command keeps its default; checking what a form
// requires is therefore left to the callers. *resp is cleared before the other checks, so it is
// null after a failure, while count is written by keep on success alone.
int query(tn_session_t s, std::uint16_t kind, tn_query_resp_t** resp, std::uint32_t* count,
          const qn_resource_handle* handle, const char* cls, const char* sel, const char* const* n,
          std::uint32_t nc) {
  if (resp == nullptr) return static_cast<int>(TN_E_INVALID_ARGUMENT);
  *resp = nullptr;
  Command c;
  c.kind = kind;
  bool ok = true;
  c.names = names(n, nc, &ok);
  if (!ok) return static_cast<int>(TN_E_INVALID_ARGUMENT);
  if (handle != nullptr) c.handles.push_back(*handle);
  if (cls != nullptr) c.className = cls;
  if (sel != nullptr) c.selection = sel;
  std::unique_ptr<Answer> a;
  if (int rc = callInto(s, c, &a)) return rc;
  return keep(std::move(a), resp, count);
}

}  // namespace

extern "C" {

// A constructor that fails does so by throwing. *session is cleared first, so the caller then
// finds null there along with the error code.
int tn_start_session(const tn_contact_t*, uint32_t, tn_session_opts_t, tn_session_t* session) {
  if (session == nullptr) return static_cast<int>(TN_E_INVALID_ARGUMENT);
  *session = nullptr;
  try {
    auto* s = new ClientSession("", tarn::wire::kRoleClient, "tn");
    *session = reinterpret_cast<tn_session_t>(s);
    return 0;
  } catch (const std::exception&) {
    return static_cast<int>(TN_E_NO_SESSION);
  }
}

// The handle is the object's address, so it must not be used after this call, nor ended twice.
// Responses belong to the table and not to the session, and each still has to be freed.
int tn_end_session(tn_session_t session) {
  if (session == nullptr) return static_cast<int>(TN_E_INVALID_ARGUMENT);
  delete sessionOf(session);
  return 0;
}

// The class is required, the selection optional. Both outputs are reset before the command is
// sent, so after a failed call the caller sees a null pointer and a count of 0.
int tn_enumerate_resources_bp_1(tn_session_t s, tn_enumerate_resp_t** responses, uint32_t* count,
                                const char* class_name, const char* selection) {
  if (responses == nullptr || class_name == nullptr) return static_cast<int>(TN_E_INVALID_ARGUMENT);
  *responses = nullptr;
  if (count != nullptr) *count = 0;
  Command c;
  c.kind = tarn::wire::kEnumerate;
  c.className = class_name;
  if (selection != nullptr) c.selection = selection;
  std::unique_ptr<Answer> a;
  if (int rc = callInto(s, c, &a)) return rc;
  return keep(std::move(a), responses, count);
}
int tn_enumerate_resources_bp(tn_session_t s, tn_enumerate_resp_t** responses, uint32_t* count,
                              const char* class_name, const char* selection) {
  return tn_enumerate_resources_bp_1(s, responses, count, class_name, selection);
}

int tn_query_p_handle_bp_1(tn_session_t s, tn_query_resp_t** r, const qn_resource_handle* h,
                           const char* const* n, uint32_t nc) {
  // Checked here because query takes a null handle for the selection form and would send the
  // command without any handle.
  if (h == nullptr) return static_cast<int>(TN_E_INVALID_ARGUMENT);
  return query(s, tarn::wire::kQueryPRsrc, r, nullptr, h, nullptr, nullptr, n, nc);
}
int tn_query_p_handle_bp(tn_session_t s, tn_query_resp_t** r, const qn_resource_handle* h,
                         const char* const* n, uint32_t nc) {
  return tn_query_p_handle_bp_1(s, r, h, n, nc);
}
// Differs from tn_query_p_handle_bp_1 only in the command kind; the checks and the ownership of
// the response are the same.
int tn_query_d_handle_bp_1(tn_session_t s, tn_query_resp_t** r, const qn_resource_handle* h,
                           const char* const* n, uint32_t nc) {
  if (h == nullptr) return static_cast<int>(TN_E_INVALID_ARGUMENT);
  return query(s, tarn::wire::kQueryDRsrc, r, nullptr, h, nullptr, nullptr, n, nc);
}
int tn_query_d_handle_bp(tn_session_t s, tn_query_resp_t** r, const qn_resource_handle* h,
                         const char* const* n, uint32_t nc) {
  return tn_query_d_handle_bp_1(s, r, h, n, nc);
}
int tn_query_p_select_bp_1(tn_session_t s, tn_query_resp_t** r, uint32_t* count, const char* cls,
                           const char* sel, const char* const* n, uint32_t nc) {
  // A null class must stop here, since query would just leave className unset. A null sel may
  // pass.
  if (cls == nullptr) return static_cast<int>(TN_E_INVALID_ARGUMENT);
  return query(s, tarn::wire::kQueryPSelect, r, count, nullptr, cls, sel, n, nc);
}
int tn_query_d_select_bp_1(tn_session_t s, tn_query_resp_t** r, uint32_t* count, const char* cls,
                           const char* sel, const char* const* n, uint32_t nc) {
  if (cls == nullptr) return static_cast<int>(TN_E_INVALID_ARGUMENT);
  return query(s, tarn::wire::kQueryDSelect, r, count, nullptr, cls, sel, n, nc);
}

// Every attribute is checked and copied before the command is sent, so one bad entry, even the
// last, means that nothing is sent. A null attrs is accepted when attr_count is 0.
int tn_set_handle_bp_1(tn_session_t s, tn_command_resp_t** response, const qn_resource_handle* h,
                       const tn_attribute_t* attrs, uint32_t attr_count) {
  if (response == nullptr || h == nullptr || (attrs == nullptr && attr_count > 0)) {
    return static_cast<int>(TN_E_INVALID_ARGUMENT);
  }
  *response = nullptr;
  Command c;
  c.kind = tarn::wire::kSetRsrc;
  c.handles.push_back(*h);
  for (uint32_t i = 0; i < attr_count; ++i) {
    // Building a std::string from a null pointer is undefined, so the name is tested before it is
    // assigned.
    if (attrs[i].tn_at_name == nullptr) return static_cast<int>(TN_E_INVALID_ARGUMENT);
    tarn::wire::Attr a;
    a.name = attrs[i].tn_at_name;
    a.value = tarn::wire::OwnedValue(attrs[i].tn_at_dtype, attrs[i].tn_at_value);
    if (a.value.empty()) return static_cast<int>(TN_E_INVALID_ARGUMENT);
    c.attrs.push_back(std::move(a));
  }
  std::unique_ptr<Answer> a;
  if (int rc = callInto(s, c, &a)) return rc;
  return keep(std::move(a), response, nullptr);
}

void tn_free_response_1(void* response) {
  if (response == nullptr) return;
  // Declared before the lock so that it is destroyed after it: locals go in reverse order, so the
  // mutex is released first and the answer's memory is given back without holding up other
  // threads.
  std::unique_ptr<Answer> gone;
  std::lock_guard<std::mutex> g(gBlocksMu);
  auto it = blocks().find(response);
  if (it == blocks().end()) return;
  gone = std::move(it->second);
  blocks().erase(it);
}
void tn_free_response(void* response) { tn_free_response_1(response); }

// The texts are string literals: they stay valid for the life of the program and the caller does
// not free them. Numbers without a case of their own end in the default branch.
const char* tn_error_text(uint32_t errnum) {
  switch (errnum) {
    case TN_E_OK:
      return "";
    case TN_E_INVALID_ARGUMENT:
      return "An argument of the request is not valid.";
    case TN_E_NO_SUCH_RESOURCE:
      return "The resource handle does not name a resource.";
    case TN_E_NO_SUCH_CLASS:
      return "No resource manager serves the resource class.";
    case TN_E_NO_SUCH_ATTRIBUTE:
      return "The resource class has no attribute of that name.";
    case TN_E_NO_SUCH_ACTION:
      return "The resource class has no action of that name.";
    case TN_E_BAD_EXPRESSION:
      return "The expression or selection string is not valid.";
    case TN_E_NO_SUCH_REGISTRATION:
      return "The event registration does not exist.";
    case TN_E_NOT_AUTHORIZED:
      return "The user is not authorized for the request.";
    case TN_E_RSRC_UNDEFINED:
      return "The resource was undefined.";
    case TN_E_RSRC_GONE:
      return "The resource is gone.";
    case TN_E_RM_UNAVAILABLE:
      return "The resource manager serving the class is not available.";
    case TN_E_NODE_UNREACHABLE:
      return "The node of the resource cannot be reached.";
    case TN_E_NODE_DOWN:
      return "The node of the resource is down.";
    case TN_E_VALUE_NOT_AVAILABLE:
      return "The attribute has no value yet.";
    case TN_E_RM_RESTARTING:
      return "The resource manager is restarting.";
    case TN_E_NO_QUORUM:
      // Adjacent literals are joined into one sentence, so each piece needs its trailing space.
      return "The domain does not have quorum on this node: changes to resource definitions, online, "
             "offline, "
             "reset and actions that change state are refused.";
    case TN_E_RUNS_ON_NODE:
      return "The command runs on another node of the domain.";
    case TN_E_NO_SESSION:
      return "The session to the node daemon is not open or was lost.";
    case TN_E_PROTOCOL:
      return "The node daemon's answer does not decode.";
    case TN_E_NO_MEMORY:
      return "No storage is available.";
    default:
      return "";
  }
}

}  // extern "C"

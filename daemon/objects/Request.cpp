/*
 * Turns submitted input into requests and keeps a stored request list in step with committed
 * values and with messages. A submission passes through parseSubmitInput, makeRequest and
 * makeRequestList, and toRequestsValue gives the result its structured form. Coming back,
 * diffRequests reads such a value through requestFromValue and reports what changed. Messages take
 * another path, from encodeRequestPayload and decodeRequestPayload to applyRequestMessage. For
 * values, request::compare is the shared rule for whether one request replaces or withdraws
 * another; the message path has its own tests.
 */
#include "morvane/objects/Request.h"

#include <strings.h>

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "qn/clock.h"
#include "qn/bytes.h"

namespace {

bool isStateAction(std::uint32_t a) {
  return a == REQ_ONLINE || a == REQ_OFFLINE || a == REQ_ONLINE_OVERRIDE || a == REQ_OFFLINE_OVERRIDE;
}
bool isCancel(std::uint32_t a) { return a == REQ_CANCEL || a == REQ_UNLOCK || a == REQ_CANCEL_MOVE; }

RequestError makeError(int id, const char* msg, std::vector<std::string> args) {
  return RequestError{id, msg, std::move(args)};
}

// Case is ignored here and the known spelling is returned, because request::compare later matches
// sources exactly. All unrecognised sources become kSrcUnknown and so count as one and the same
// source.
std::string normaliseSource(const std::string& s) {
  for (const char* known : {kSrcOperator, kSrcExtSched, kSrcAutomation})
    if (strcasecmp(s.c_str(), known) == 0) return known;
  return kSrcUnknown;
}

}  // namespace

request::request(std::uint32_t a, std::uint32_t prio, const char* src, bool emptyTexts)
    : priority(prio), action(a) {
  if (src != nullptr) source = src;
  // Without emptyTexts the optional fields are left alone, which keeps "not given" apart from
  // "given but empty" in the printed forms.
  if (emptyTexts) {
    userID = "";
    comments = "";
    nodeIDs = std::vector<std::uint64_t>{};
  }
}

// The object is the stored request and newer the arriving one; the result says what becomes of the
// stored one. The order matters: a stored lock against a newer unlock gives DELETE, but the
// reverse gives DIFFERENT. Requests from different sources never affect each other, and a missing
// source makes the pair UNCOMPARABLE.
request::compValue request::compare(const request& newer) const {
  if (!source || !newer.source) return UNCOMPARABLE;
  if (*source != *newer.source) return DIFFERENT;
  if (action == newer.action && priority == newer.priority) {
    // Exclusions with the same priority may still name different nodes, so they are not EQUAL. A
    // newer one with nodes replaces the stored one, and one without nodes withdraws it.
    if (action != REQ_EXCLUDE) return EQUAL;
    return newer.nodeIDs && !newer.nodeIDs->empty() ? REPLACE : DELETE;
  }
  std::uint32_t n = newer.action, s = action;
  if (isStateAction(n) && isStateAction(s)) return REPLACE;
  if (n == REQ_CANCEL && isStateAction(s)) return DELETE;
  if (n == REQ_MOVE && s == REQ_MOVE) return REPLACE;
  if (n == REQ_CANCEL_MOVE && s == REQ_MOVE) return DELETE;
  if (n == REQ_LOCK && s == REQ_LOCK) return REPLACE;
  if (n == REQ_UNLOCK && s == REQ_LOCK) return DELETE;
  return DIFFERENT;
}

// Looser than compare's EQUAL: priority, nodes, texts and token are ignored, and two requests
// without a source are equal if their actions match.
bool request::operator==(const request& other) const {
  if (action != other.action) return false;
  if (!source && !other.source) return true;
  return source && other.source && *source == *other.source;
}

std::string request::toVarString() const {
  std::string s = "Priority: " + std::to_string(priority) + " - Action: " + std::to_string(action) +
                  " - Source: " + source.value_or(kReqNullText) +
                  " - UserID: " + userID.value_or(kReqNullText) +
                  " - Comment: " + comments.value_or(kReqNullText);
  if (nodeIDs && !nodeIDs->empty()) {
    s += " - NodeIDs: " + std::to_string(nodeIDs->size()) + " elements: ";
    // Only the low 32 bits of a node id are printed, so 4294967298 appears as 2.
    for (std::uint64_t id : *nodeIDs) s += std::to_string(static_cast<std::uint32_t>(id)) + ",";
  }
  return s;
}

// ---- SubmitRequest input ----

bool parseSubmitInput(const qn_structured_data* sd, bool isGroup, SubmitInput* out) {
  // Priority, action and source are required, while the elements after them are optional. The
  // caller's output is written only once the whole input has passed.
  if (sd == nullptr || out == nullptr || sd->element_count < 3) return false;
  const qn_sd_element_t* e = sd->elements;
  if (e[0].data_type != QN_UINT32 || e[1].data_type != QN_UINT32 || e[2].data_type != QN_CHAR_PTR)
    return false;
  SubmitInput in;
  in.priority = e[0].value.u32;
  in.action = e[1].value.u32;
  if (e[2].value.str != nullptr) in.source = e[2].value.str;
  std::uint32_t next = 3;
  // A group has its node array at index 3; otherwise the array is recognised by its type. With the
  // array form the user id is at index 4 and the comment at 5, without it they are at 3 and 4.
  bool idForm = isGroup || (sd->element_count > 3 && e[3].data_type == QN_UINT64_ARRAY);
  if (idForm) {
    if (sd->element_count > 3) {
      if (e[3].data_type != QN_UINT64_ARRAY) return false;
      // A null array leaves hasNodeIDs false, while an empty one sets it. makeRequest treats the
      // two differently for an exclusion.
      if (const qn_array_t* a = e[3].value.array) {
        in.hasNodeIDs = true;
        for (std::uint32_t i = 0; i < a->element_count; ++i) in.nodeIDs.push_back(a->elements[i].u64);
      }
    }
    next = 4;
  }
  auto text = [&](std::uint32_t i, std::optional<std::string>& dst) {
    // An index past the end means the text was not given, which is no error.
    if (i >= sd->element_count) return true;
    if (e[i].data_type != QN_CHAR_PTR) return false;
    if (e[i].value.str != nullptr) dst = e[i].value.str;
    return true;
  };
  if (!text(next, in.userID) || !text(next + 1, in.comments)) return false;
  *out = std::move(in);
  return true;
}

std::optional<request> makeRequest(const SubmitInput& in, const RequestList& stored,
                                   const RequestContext& ctx, RequestError& err, MoveRecord& move) {
  // The move result is separate from success: a refused cancel can still return Clear, so the
  // caller has to look at it even when no request comes back.
  move = MoveRecord::Keep;
  auto fail = [&](RequestError e) -> std::optional<request> {
    err = std::move(e);
    return std::nullopt;
  };
  if (in.priority > 2)
    return fail(makeError(kReqErrInput, kMsgBadValue, {std::to_string(in.priority), "Priority"}));
  if (in.action > REQ_EXCLUDE)
    return fail(makeError(kReqErrInput, kMsgBadValue, {std::to_string(in.action), "Action"}));
  if (!in.source || in.source->empty())
    return fail(makeError(kReqErrInput, kMsgBadValue, {"NULL", "Source"}));
  // An absent user id or comment counts as empty.
  if (in.userID && in.userID->size() > kReqTextMax)
    return fail(makeError(kReqErrInput, kMsgBadValue, {"String with Length > 4096", "UserID"}));
  if (in.comments && in.comments->size() > kReqTextMax)
    return fail(makeError(kReqErrInput, kMsgBadValue, {"String with Length > 4096", "Comments"}));

  // The comparison below uses the normalised source, while the error messages repeat the text as
  // it was given.
  request r(in.action, in.priority, normaliseSource(*in.source).c_str(), false);

  // A cancel is valid only if it withdraws something, so the search stops at the first stored
  // request that compare marks DELETE. The cancel is returned before the token is stamped and
  // carries no node ids.
  if (isCancel(in.action)) {
    bool deleted = false, moveMet = false;
    for (const request& s : stored) {
      if (s.action == REQ_MOVE && in.action == REQ_CANCEL_MOVE) moveMet = true;
      if (s.compare(r) == request::DELETE) {
        deleted = true;
        break;
      }
    }
    if (!deleted) {
      if (ctx.moveTracking && !moveMet) move = MoveRecord::Clear;
      return fail(makeError(kReqErrInput, kMsgNoPrevious, {*in.source}));
    }
    if (moveMet && ctx.moveTracking) move = MoveRecord::Clear;
    r.userID = in.userID.value_or("");
    r.comments = in.comments.value_or("");
    return r;
  }

  // Without a nodeKnown callback no node counts as known, so any id that gets checked is refused.
  auto known = [&](std::uint64_t id) { return ctx.nodeKnown != nullptr && ctx.nodeKnown(id); };
  if (in.action == REQ_EXCLUDE && in.hasNodeIDs) {
    for (std::uint64_t id : in.nodeIDs)
      if (!known(id)) return fail(makeError(kReqErrInput, kMsgNodeUnknown, {std::to_string(id)}));
  }
  bool groupMove = in.action == REQ_MOVE && ctx.isGroup;
  // The first failed check decides which error the caller sees, so reordering these tests changes
  // the reported reason. The state of the group is tested before the nodes that were named.
  if (groupMove) {
    if (ctx.moveInProgress && ctx.moveTracking) return fail(makeError(29, kMsgMoveExists, {}));
    if (!ctx.groupOnline || ctx.groupBusy) return fail(makeError(63, kMsgOfflineNoMove, {}));
    if (!ctx.topLevel) return fail(makeError(66, kMsgNotTopLevel, {}));
    if (ctx.hasFixedMember) return fail(makeError(67, kMsgHasFixed, {}));
    for (const request& s : stored)
      if (s.action == REQ_MOVE) return fail(makeError(29, kMsgMoveExists, {}));
    bool noIds = !in.hasNodeIDs || in.nodeIDs.empty();
    if (noIds && (ctx.memberLocation == 0 || ctx.memberLocation == 16))
      return fail(makeError(64, kMsgNoNodeList, {}));
    // With fewer than two allowed nodes there is nowhere to move to. Each named node must then be
    // both known and on the allowed list.
    if (ctx.allowedNodeIDs.size() < 2) return fail(makeError(62, kMsgSingleNode, {}));
    for (std::uint64_t id : in.nodeIDs) {
      if (!known(id)) return fail(makeError(kReqErrInput, kMsgNodeUnknown, {std::to_string(id)}));
      if (std::find(ctx.allowedNodeIDs.begin(), ctx.allowedNodeIDs.end(), id) == ctx.allowedNodeIDs.end())
        return fail(makeError(62, kMsgNotInAllowed, {}));
    }
  }

  struct timespec now = qn::clock().wallTimespec();
  // The token joins the master's node id with the wall-clock time in seconds and microseconds:
  // 1500000 nanoseconds are stored as 1500.
  r.token = {ctx.masterNodeID,
             {static_cast<std::uint32_t>(now.tv_sec), static_cast<std::uint32_t>(now.tv_nsec / 1000)}};
  r.userID = in.userID.value_or("");
  r.comments = in.comments.value_or("");
  // An exclusion keeps even an empty list, which compare reads as a withdrawal. A group move keeps
  // only a non-empty one, and ids given with other actions are dropped.
  if ((in.action == REQ_EXCLUDE && in.hasNodeIDs) || (groupMove && !in.nodeIDs.empty()))
    r.nodeIDs = in.nodeIDs;
  if (ctx.moveTracking && in.action == REQ_MOVE) move = MoveRecord::Set;
  return r;
}

// ---- the Requests value ----

bool makeRequestList(RequestList& stored, const request* newer, bool removal, std::vector<request>& value) {
  // Builds the list to commit in value. The stored list is altered only when removal is set, and
  // false is returned when newer is EQUAL to a stored request, so nothing new needs writing.
  value.clear();
  bool deleteSeen = false, matched = false, equal = false;
  for (auto it = stored.begin(); it != stored.end();) {
    request::compValue c = request::UNKNOWN;
    // Once one entry has been matched or withdrawn, the rest are copied without comparing. One new
    // request therefore acts on one stored entry at most.
    if (newer != nullptr && !deleteSeen && !matched) c = it->compare(*newer);
    if (c == request::DELETE) {
      deleteSeen = true;  // left out; stays until the value is committed
      ++it;
      continue;
    }
    if (c == request::EQUAL || c == request::REPLACE) {
      matched = true;
      equal = c == request::EQUAL;
      if (removal) {
        it = stored.erase(it);
        continue;
      }
      // The new request takes the place of the old one in the order: a stored online request with
      // priority 0 gives way, in the same position, to one from that source with priority 1.
      value.push_back(*newer);
      ++it;
      continue;
    }
    value.push_back(*it);
    ++it;
  }
  // A withdrawal has done its work by leaving an entry out, so it is not added itself.
  if (!removal && newer != nullptr && !matched && !deleteSeen) value.push_back(*newer);
  return !equal;
}

namespace {
std::string tokenText(const request_token& t) {
  char buf[64];
  // The leading 0 does no harm when requestFromValue reads the fields back in base 16: node 31 is
  // written as 01f.
  std::snprintf(buf, sizeof buf, "0%" PRIx64 " 0%x 0%x", t.nodeID, t.time[0], t.time[1]);
  return buf;
}
}  // namespace

qn_array_t* toRequestsValue(const std::vector<request>& value) {
  std::vector<qn_value_t> elems(value.size());
  bool ok = true;
  std::size_t made = 0;
  for (const request& r : value) {
    std::vector<qn_value_t> ids;
    if (r.nodeIDs && !r.nodeIDs->empty()) {
      for (std::uint64_t id : *r.nodeIDs) ids.push_back(qn_value_t{.u64 = id});
    } else {
      // No nodes are written as a single 0, which requestFromValue turns back into an absent list.
      // An empty list therefore comes back as absent.
      ids.push_back(qn_value_t{.u64 = 0});
    }
    qn_array_t* idArray = RMMakeArray(QN_UINT64_ARRAY, ids.data(), static_cast<std::uint32_t>(ids.size()));
    std::string tok = tokenText(r.token);
    const char* src = r.source ? r.source->c_str() : kReqNullText;
    const char* user = r.userID ? r.userID->c_str() : kReqNullText;
    const char* comments = r.comments ? r.comments->c_str() : kReqNullText;
    // The layout has seven elements, with the caller's uid as an eighth only when it is known. The
    // order and types must agree with kTypes in requestOf.
    qn_structured_data* sd =
        idArray == nullptr ? nullptr
        : r.callerUid
            ? RMMakeSdImm(8, QN_UINT32, r.priority, QN_UINT32, r.action, QN_CHAR_PTR, src, QN_UINT64_ARRAY,
                          idArray, QN_CHAR_PTR, user, QN_CHAR_PTR, comments, QN_CHAR_PTR, tok.c_str(),
                          QN_UINT32, *r.callerUid)
            : RMMakeSdImm(7, QN_UINT32, r.priority, QN_UINT32, r.action, QN_CHAR_PTR, src, QN_UINT64_ARRAY,
                          idArray, QN_CHAR_PTR, user, QN_CHAR_PTR, comments, QN_CHAR_PTR, tok.c_str());
    std::free(idArray);
    if (sd == nullptr) {
      ok = false;
      break;
    }
    elems[made++].sd = sd;
  }
  qn_array_t* result =
      ok ? RMMakeArray(QN_SD_PTR_ARRAY, elems.data(), static_cast<std::uint32_t>(made)) : nullptr;
  // Only the first made entries hold a structure, so a failure halfway frees exactly those that
  // were built.
  for (std::size_t i = 0; i < made; ++i) std::free(elems[i].sd);
  return result;
}

namespace {
// `withCaller`: an eighth element, the caller's uid, may follow (a value
// this daemon wrote, never a client's).
bool requestOf(const qn_value_t& v, request* out, bool withCaller = false) {
  static const qn_data_type_t kTypes[8] = {QN_UINT32,   QN_UINT32,   QN_CHAR_PTR, QN_UINT64_ARRAY,
                                           QN_CHAR_PTR, QN_CHAR_PTR, QN_CHAR_PTR, QN_UINT32};
  const qn_structured_data* sd = v.sd;
  if (sd == nullptr || (sd->element_count != 7 && !(withCaller && sd->element_count == 8))) return false;
  // The types of all elements are checked before any value is read, because the value is a union.
  // Only priority, action and source are filled here; requestFromValue adds the rest.
  for (std::uint32_t i = 0; i < sd->element_count; ++i)
    if (sd->elements[i].data_type != kTypes[i]) return false;
  out->priority = sd->elements[0].value.u32;
  out->action = sd->elements[1].value.u32;
  if (sd->elements[2].value.str != nullptr)
    out->source = sd->elements[2].value.str;
  else
    out->source.reset();
  return true;
}
}  // namespace

int checkRequests(const qn_array_t* value) {
  if (value == nullptr) return -1;
  const std::uint32_t n = value->element_count;
  std::vector<request> reqs(n);
  std::vector<bool> good(n);
  for (std::uint32_t i = 0; i < n; ++i) good[i] = requestOf(value->elements[i], &reqs[i]);
  for (std::uint32_t i = 0; i < n; ++i) {
    if (!good[i]) return 0;
    // A cancel acts on the list and cannot be an entry in it, so its index is returned. The result
    // -1 means there is no objection.
    if (isCancel(reqs[i].action)) return static_cast<int>(i);
    // Two entries where the later would replace or withdraw the earlier cannot stand together, and
    // the later index is reported. An online request at 0 and an offline one at 1 from the same
    // source return 1. Nodes are not filled in here, so two exclusions with equal source and
    // priority also conflict.
    for (std::uint32_t j = i + 1; j < n; ++j) {
      if (!good[j]) continue;
      request::compValue c = reqs[i].compare(reqs[j]);
      if (c == request::REPLACE || c == request::DELETE) return static_cast<int>(j);
    }
  }
  return -1;
}

std::string requestAuditLine(const request& r, const std::string& object) {
  return "request " + tokenText(r.token) + " on " + object + ": action " + std::to_string(r.action) +
         ", priority " + std::to_string(r.priority) + ", source " + r.source.value_or(kReqNullText) +
         ", UserID \"" + r.userID.value_or(kReqNullText) + "\", from uid " +
         (r.callerUid ? std::to_string(*r.callerUid) : std::string("(unknown)"));
}

std::string listRequestText(const RequestList& stored, bool withNodes) {
  std::string out;
  char num[64];
  for (const request& r : stored) {
    out += "priority::" + std::to_string(static_cast<int>(r.priority)) +
           "::action::" + std::to_string(static_cast<int>(r.action)) +
           "::source::" + r.source.value_or(kReqNullText) + "::";
    if (withNodes) {
      out += "nodes::{";
      if (r.nodeIDs) {
        bool first = true;
        for (std::uint64_t id : *r.nodeIDs) {
          std::snprintf(num, sizeof num, first ? "%" PRIx64 : ",%" PRIx64, id);
          out += num;
          first = false;
        }
      }
      out += "}::";
    }
    std::snprintf(num, sizeof num, "flag::%08x::token::", r.flag);
    out += num;
    const auto* b = reinterpret_cast<const unsigned char*>(&r.token);
    // The token is printed byte by byte as it lies in memory, so the text depends on the host's
    // byte order: on a little-endian host, node 1 begins with 01.
    for (std::size_t i = 0; i < sizeof r.token; ++i) {
      std::snprintf(num, sizeof num, "%02x", b[i]);
      out += num;
    }
    out += "::UserID::" + r.userID.value_or(kReqNullText) +
           "::Comments::" + r.comments.value_or(kReqNullText) +
           "::CallerUID::" + (r.callerUid ? std::to_string(*r.callerUid) : std::string(kReqNullText)) + "\n";
  }
  return out;
}

// ---- the request message ----

namespace {
constexpr bool hostLittle() { return qn::bytes::hostOrder() == qn::bytes::Order::Little; }

// Appends fields in the host's byte order without converting them, which is why the decoder has to
// be told the sender's order. The length of a text includes its terminating zero, so "ab" takes a
// length of 3 and three bytes.
class Writer {
 public:
  explicit Writer(std::vector<unsigned char>& b) : b_(b) {}
  void raw(const void* p, std::size_t n) {
    const auto* c = static_cast<const unsigned char*>(p);
    b_.insert(b_.end(), c, c + n);
  }
  void u32(std::uint32_t v) { raw(&v, 4); }
  void u64(std::uint64_t v) { raw(&v, 8); }
  void text(const std::string& s) {
    u32(static_cast<std::uint32_t>(s.size() + 1));
    raw(s.c_str(), s.size() + 1);
  }

 private:
  std::vector<unsigned char>& b_;
};

// Reads the fields in sequence with a bounds check on each and swaps numbers when the sender's
// byte order differs. The position never passes the length, so the remaining size cannot wrap
// below zero.
class Reader {
 public:
  Reader(const unsigned char* p, std::size_t len, bool swap) : p_(p), len_(len), swap_(swap) {}
  bool u32(std::uint32_t* v) {
    if (pos_ > len_ || len_ - pos_ < 4) return false;
    std::memcpy(v, p_ + pos_, 4);
    if (swap_) *v = qn::bytes::swap(*v);
    pos_ += 4;
    return true;
  }
  bool u64(std::uint64_t* v) {
    if (pos_ > len_ || len_ - pos_ < 8) return false;
    std::memcpy(v, p_ + pos_, 8);
    if (swap_) *v = qn::bytes::swap(*v);
    pos_ += 8;
    return true;
  }
  // A length-prefixed text whose last byte must be its terminating zero.
  bool text(std::string* s) {
    std::uint32_t n = 0;
    if (!u32(&n) || n == 0 || n > len_ - pos_) return false;
    const char* c = reinterpret_cast<const char*>(p_ + pos_);
    if (c[n - 1] != '\0') return false;
    // A zero inside the text ends the string early, but the position still moves by the full
    // length so that the next field is found.
    s->assign(c, std::strlen(c));
    pos_ += n;
    return true;
  }
  std::size_t remaining() const { return len_ - pos_; }

 private:
  const unsigned char* p_;
  std::size_t len_;
  std::size_t pos_ = 0;
  bool swap_;
};
}  // namespace

// The order of fields must match decodeRequestPayload exactly, since no field names or types are
// written. The spare zero bytes at the end are ignored by the decoder.
std::vector<unsigned char> encodeRequestPayload(const RequestPayload& p, std::size_t spare) {
  std::vector<unsigned char> b;
  Writer w(b);
  w.u32(p.handle.header);
  w.u32(p.handle.id1);
  w.u32(p.handle.id2);
  w.u32(p.handle.id3);
  w.u32(p.handle.id4);
  w.u32(p.priority);
  w.u32(p.action);
  w.u64(p.token.nodeID);
  w.u32(p.token.time[0]);
  w.u32(p.token.time[1]);
  w.text(p.source);
  w.u32(static_cast<std::uint32_t>(p.nodeIDs.size()));
  for (std::uint64_t id : p.nodeIDs) w.u64(id);
  w.text(p.userID);
  w.text(p.comments);
  b.insert(b.end(), spare, 0);
  return b;
}

bool decodeRequestPayload(const void* buf, std::size_t len, bool senderLittleEndian, RequestPayload* out) {
  // The output is filled only after every field has been read, so a failed decode leaves it
  // unchanged.
  if (buf == nullptr || out == nullptr || len < kReqMsgFixedPart) return false;
  Reader r(static_cast<const unsigned char*>(buf), len, senderLittleEndian != hostLittle());
  RequestPayload p;
  std::uint32_t n = 0;
  if (!r.u32(&p.handle.header) || !r.u32(&p.handle.id1) || !r.u32(&p.handle.id2) || !r.u32(&p.handle.id3) ||
      !r.u32(&p.handle.id4) || !r.u32(&p.priority) || !r.u32(&p.action) || !r.u64(&p.token.nodeID) ||
      !r.u32(&p.token.time[0]) || !r.u32(&p.token.time[1]) || !r.text(&p.source) || !r.u32(&n))
    return false;
  // The count is checked against the bytes left before the list is resized: with 20 bytes
  // remaining, at most 2 ids are accepted.
  if (n > r.remaining() / 8) return false;
  p.nodeIDs.resize(n);
  for (std::uint32_t i = 0; i < n; ++i)
    if (!r.u64(&p.nodeIDs[i])) return false;
  if (!r.text(&p.userID) || !r.text(&p.comments)) return false;
  if (p.userID.size() > kReqTextMax || p.comments.size() > kReqTextMax) return false;
  *out = std::move(p);
  return true;
}

AppliedRequest applyRequestMessage(RequestList& stored, const RequestPayload& p, bool isMaster, bool isGroup,
                                   Node* (*findNode)(std::uint64_t id)) {
  AppliedRequest res;
  // The drop-move value is compared as a whole before the replication bit is masked out of the
  // action.
  bool dropMove = p.action == kReqDropMove;
  std::uint32_t action = p.action;
  if (!dropMove) {
    res.replicationCopy = (action & kReqReplicationBit) != 0;
    action &= ~kReqReplicationBit;
  }
  // A replication copy is meant for the other nodes, so the master leaves its list as it is.
  if (isMaster && res.replicationCopy) return res;
  request r(action, p.priority, p.source.c_str(), false);
  r.token = p.token;
  r.userID = p.userID;
  r.comments = p.comments;
  if (!p.nodeIDs.empty()) r.nodeIDs = p.nodeIDs;
  const bool record = isMaster && !res.replicationCopy;

  if (dropMove || isCancel(action)) {
    // All matching entries of the source are erased, not just the first. On the master each is
    // also reported as removed, except when a move is being dropped.
    for (auto it = stored.begin(); it != stored.end();) {
      bool same = it->source && *it->source == p.source;
      std::uint32_t s = it->action;
      bool pair = (action == REQ_CANCEL && (s == REQ_ONLINE || s == REQ_OFFLINE || s >= 7)) ||
                  (s == REQ_MOVE && (action == REQ_CANCEL_MOVE || dropMove)) ||
                  (s == REQ_LOCK && action == REQ_UNLOCK);
      if (same && pair) {
        if (record && !dropMove) {
          res.changes.push_back(*it);
          res.changes.back().flag = kReqFlagRemoved;
        }
        it = stored.erase(it);
      } else {
        ++it;
      }
    }
    return res;
  }

  // A source holds at most one lock and one move through this path: a second is reported as a
  // duplicate and the older one stays.
  for (const request& s : stored) {
    if (s.source && *s.source == p.source &&
        ((s.action == REQ_LOCK && action == REQ_LOCK) || (s.action == REQ_MOVE && action == REQ_MOVE))) {
      res.duplicate = true;
      return res;
    }
  }
  bool replaced = false;
  // A new state request takes over from earlier state requests of its source. With online stored
  // and offline arriving, online is erased, offline goes to the end, and the master reports it as
  // replaced.
  if (isStateAction(action)) {
    for (auto it = stored.begin(); it != stored.end();) {
      if (it->source && *it->source == p.source && isStateAction(it->action)) {
        it = stored.erase(it);
        replaced = true;
      } else {
        ++it;
      }
    }
  }
  // Ids that findNode does not resolve are skipped, so nodes can be shorter than nodeIDs.
  if (action == REQ_MOVE && isGroup && r.nodeIDs && findNode != nullptr) {
    for (std::uint64_t id : *r.nodeIDs)
      if (Node* n = findNode(id)) r.nodes.push_back(n);
  }
  stored.push_back(r);
  if (record) {
    res.changes.push_back(r);
    res.changes.back().flag = replaced ? kReqFlagReplaced : kReqFlagNew;
  }
  return res;
}

// ---- a committed Requests value against the stored requests ----

bool requestFromValue(const qn_value_t& v, request* out) {
  if (!requestOf(v, out, true)) return false;
  const qn_structured_data* sd = v.sd;
  if (sd->element_count == 8) out->callerUid = sd->elements[7].value.u32;
  const qn_array_t* ids = sd->elements[3].value.array;
  out->nodeIDs.reset();
  if (ids != nullptr && !(ids->element_count == 1 && ids->elements[0].u64 == 0)) {
    std::vector<std::uint64_t> list;
    for (std::uint32_t i = 0; i < ids->element_count; ++i) list.push_back(ids->elements[i].u64);
    out->nodeIDs = std::move(list);
  }
  const char* user = sd->elements[4].value.str;
  const char* comments = sd->elements[5].value.str;
  // A null text leaves whatever the output already held, so the caller should pass a fresh
  // request.
  if (user != nullptr) out->userID = user;
  if (comments != nullptr) out->comments = comments;
  out->token = request_token{0, {0, 0}};
  if (const char* tok = sd->elements[6].value.str; tok != nullptr) {
    // Three hexadecimal fields apart by white space; a field that is
    // missing or too large leaves no token.
    std::uint64_t field[3] = {0, 0, 0};
    const char* at = tok;
    bool whole = true;
    for (int i = 0; i < 3 && whole; ++i) {
      char* end = nullptr;
      errno = 0;
      const unsigned long long v = std::strtoull(at, &end, 16);
      // A field fails if it has no digits or overflows, and the second and third must also fit in
      // 32 bits. The text 01f 010 020 gives node 31 and times 16 and 32, while 0100000000 as the
      // second field leaves the token zero.
      whole = end != at && errno == 0 && (i == 0 || v <= 0xffffffffull);
      field[i] = v;
      at = end;
    }
    if (whole)
      out->token =
          request_token{field[0], {static_cast<unsigned>(field[1]), static_cast<unsigned>(field[2])}};
  }
  return true;
}

namespace {
bool decides(request::compValue c) { return c != request::DIFFERENT && c != request::UNCOMPARABLE; }
}  // namespace

// Brings the stored list in line with a committed value and returns what changed. The first pass
// goes through the stored requests, the second adds elements that no stored request answers to.
// Malformed elements and those without a source are skipped, and a null value counts as empty.
RequestList diffRequests(RequestList& stored, const qn_array_t* value) {
  std::vector<request> elems;
  const std::uint32_t n = value != nullptr ? value->element_count : 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    request e;  // a clean scratch for every element
    if (requestFromValue(value->elements[i], &e) && e.source) elems.push_back(std::move(e));
  }
  RequestList changes;
  for (auto it = stored.begin(); it != stored.end();) {
    request::compValue c = request::DIFFERENT;
    const request* match = nullptr;
    for (const request& e : elems) {
      // The scratch holds just the fields that compare reads.
      request scratch(e.action, e.priority, e.source->c_str(), false);
      scratch.nodeIDs = e.nodeIDs;
      c = it->compare(scratch);
      if (decides(c)) {
        match = &e;
        break;
      }
      c = request::DIFFERENT;
    }
    if (!decides(c)) {
      it->flag |= kReqFlagWithdrawn;
      // The successor is fetched before the splice, because afterwards the iterator belongs to the
      // changes list and would lead the loop there.
      auto next = std::next(it);
      changes.splice(changes.end(), stored, it);
      it = next;
      continue;
    }
    // An EQUAL pair is passed over, so a new token or text alone is not taken up. Otherwise the
    // stored entry takes the element's values, but keeps its own nodes and texts where the element
    // has none.
    if (c == request::REPLACE || c == request::DELETE) {
      it->priority = match->priority;
      it->action = match->action;
      it->source = match->source;
      it->token = match->token;
      if (match->nodeIDs) it->nodeIDs = match->nodeIDs;
      if (match->userID) it->userID = match->userID;
      if (match->comments) it->comments = match->comments;
      it->callerUid = match->callerUid;  // the replacing request's caller, or none
      request copy = *match;
      if (c == request::DELETE) copy.flag |= kReqFlagWithdrawn;
      changes.push_back(std::move(copy));
    }
    ++it;
  }
  // Entries updated by the first pass now match their elements and are not added twice: a stored
  // online request turned into offline compares EQUAL here. Elements added in this loop are seen
  // by later ones too, so a repeated element is stored once.
  for (const request& e : elems) {
    bool known = false;
    for (const request& s : stored) {
      if (decides(s.compare(e))) {
        known = true;
        break;
      }
    }
    if (known) continue;
    stored.push_back(e);
    request copy = e;
    copy.flag = kReqFlagNew;
    changes.push_back(std::move(copy));
  }
  return changes;
}

FlaggedRequest flagRequests(RequestList& stored, const request& note) {
  FlaggedRequest out;
  for (request& s : stored) {
    // With flag 1 each entry is reset before it is compared, so after the loop only the matches
    // carry the mark.
    if (note.flag == 1) s.flag = 0;
    // The note stands on the stored side of compare here, so the result tells whether the two
    // belong together, not what happens to the entry.
    const request::compValue c = note.compare(s);
    if (c != request::EQUAL && c != request::REPLACE && c != request::DELETE) continue;
    switch (note.flag) {
      case 1:
        s.flag = 1;
        if (isStateAction(s.action)) out.activeSource = s.source.value_or("");
        break;
      case 0:
        s.flag = 0;
        break;
      case 2:
        // The first match is kept as the selection and later ones do not replace it.
        if (!out.selection) {
          out.selection = s;
          out.outAction = note.action;
        }
        break;
      case 4:
        if (!out.selection) {
          out.selection = s;
          out.outAction = kReqDropMove;
        }
        break;
      default:
        break;
    }
  }
  // With nothing selected, the note itself is handed out. The replication bit makes the master
  // ignore it in applyRequestMessage while other nodes apply it.
  if (!out.selection && (note.flag == 2 || note.flag == kReqFlagNew)) {
    out.selection = note;
    out.outAction = note.action | kReqReplicationBit;
  }
  return out;
}

// ---- the reset-init marks of a Subscription value ----

namespace {
constexpr std::uint64_t kResetInitBit = 1;

// Returns null for an element whose third field is missing or not a 64-bit number; both users then
// pass over that element.
qn_sd_element_t* filterOf(qn_array_t* value, std::uint32_t i) {
  qn_structured_data* sd = value->elements[i].sd;
  if (sd == nullptr || sd->element_count < 3 || sd->elements[2].data_type != QN_UINT64) return nullptr;
  return &sd->elements[2];
}
}  // namespace

// Remembers which filters have the reset-init bit and strips it from the value: a filter of 5 is
// recorded as marked and becomes 4. Without a usable value, aroundWrite is switched off.
void ResetInitBits::prepare(qn_array_t* value) {
  if (value == nullptr || value->element_count == 0) {
    valid = false;
    bits.clear();
    return;
  }
  valid = true;
  bits.assign(value->element_count, false);
  for (std::uint32_t i = 0; i < value->element_count; ++i) {
    qn_sd_element_t* f = filterOf(value, i);
    if (f == nullptr) continue;
    bits[i] = (f->value.u64 & kResetInitBit) != 0;
    f->value.u64 &= ~kResetInitBit;
  }
}

// Takes the remembered bit out before a write and puts it back after, so the filter 4 from above
// becomes 5 again. Marks go by position, so the elements must keep the order they had in prepare,
// and elements beyond the recorded count are left alone.
void ResetInitBits::aroundWrite(qn_array_t* value, bool beforeWrite) const {
  if (value == nullptr || !valid) return;
  for (std::uint32_t i = 0; i < value->element_count && i < bits.size(); ++i) {
    if (!bits[i]) continue;
    qn_sd_element_t* f = filterOf(value, i);
    if (f == nullptr) continue;
    if (beforeWrite)
      f->value.u64 &= ~kResetInitBit;
    else
      f->value.u64 |= kResetInitBit;
  }
}

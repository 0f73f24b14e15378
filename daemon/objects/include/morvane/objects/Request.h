// Operator requests on resource groups and managed resources: the request
// record, its comparison and merge rules, the validation of SubmitRequest
// input, the Requests attribute value, the request message of the peer
// protocol and the ListRequest text.
//
// A request list (RequestList) belongs to one object and is changed only
// under that object's its_Lock; the functions here take the list from their
// caller and take no lock themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "moxa_rmf/qn_value.h"

class Node;
class ResBase;

// Action codes.
enum RequestAction : std::uint32_t {
  REQ_ONLINE = 0,
  REQ_OFFLINE = 1,
  REQ_MOVE = 2,
  REQ_CANCEL = 3,
  REQ_LOCK = 4,
  REQ_UNLOCK = 5,
  REQ_CANCEL_MOVE = 6,
  REQ_ONLINE_OVERRIDE = 7,
  REQ_OFFLINE_OVERRIDE = 8,
  REQ_EXCLUDE = 9,
};
// Asks the receivers of a request message to drop the source's move.
inline constexpr std::uint32_t kReqDropMove = 0xFFFFFFFFu;
// Marks a replication copy in the action of a request message.
inline constexpr std::uint32_t kReqReplicationBit = 0x80000000u;
// Flags handed to the rules-engine bridge.
inline constexpr std::uint32_t kReqFlagNew = 0x80000000u;
inline constexpr std::uint32_t kReqFlagReplaced = 0xC0000000u;
inline constexpr std::uint32_t kReqFlagRemoved = 0xC0000000u | 0x20000000u;
// Longest user id and comments (characters).
inline constexpr std::size_t kReqTextMax = 4095;

inline constexpr char kSrcOperator[] = "Operator";
inline constexpr char kSrcExtSched[] = "ExtSched";
inline constexpr char kSrcAutomation[] = "Automation";
inline constexpr char kSrcUnknown[] = "UNKNOWN";
inline constexpr char kReqNullText[] = "(null)";

struct request_token {
  std::uint64_t nodeID;
  std::uint32_t time[2];  // seconds, microseconds
};
static_assert(sizeof(request_token) == 16, "a request token is 16 bytes");

class request {
 public:
  enum compValue { UNKNOWN = 0, EQUAL = 1, REPLACE = 2, DELETE = 3, DIFFERENT = 4, UNCOMPARABLE = 5 };

  request() = default;
  explicit request(std::uint32_t a) : action(a) {}
  request(std::uint32_t a, std::uint32_t prio, const char* src, bool emptyTexts);

  // This stored request against a newer one.
  compValue compare(const request& newer) const;
  bool operator==(const request& other) const;
  std::string toVarString() const;

  std::uint32_t priority = 0;
  std::uint32_t action = 0;
  std::optional<std::string> source;
  std::vector<Node*> nodes;
  std::optional<std::vector<std::uint64_t>> nodeIDs;
  std::uint32_t flag = 0;
  request_token token = {0, {0, 0}};
  std::optional<std::string> userID;
  std::optional<std::string> comments;
  // The engine names of the request's nodes, once the bridge entered it.
  std::optional<std::string> Nodes;
  // The uid of SubmitRequest's caller as moxad saw it (its peer
  // credentials), beside the UserID text the caller wrote: none for a
  // request the system made or a value written without it.
  std::optional<std::uint32_t> callerUid;
};

using RequestList = std::list<request>;

// An error of a request check: the error id, the message (its catalogue
// number first, as the framework's clients show it) and its arguments.
struct RequestError {
  int errorId = 0;
  std::string message;
  std::vector<std::string> args;
  bool isSet() const { return errorId != 0; }
};

inline constexpr int kReqErrInput = 0x1000f;
inline constexpr char kMsgBadValue[] =
    "2621-025 Value \"%1$s\" provided for input parameter \"%2$s\" in SubmitRequest action is not "
    "valid.\n";
inline constexpr char kMsgNoPrevious[] =
    "2621-027 There is no previous request from source [%1$s]. Cancellation failed.\n";
inline constexpr char kMsgMoveExists[] =
    "2621-029 Request to move can not be granted as there is already a move request on the "
    "resource.\n";
inline constexpr char kMsgNodeUnknown[] = "2621-059 Node ID %1$llu can not be found.\n";
inline constexpr char kMsgNotInAllowed[] =
    "2621-062 A node specified in move action is not in the allowed node list of resource group.\n";
inline constexpr char kMsgOfflineNoMove[] =
    "2621-063 The resource group is in offline state and can not be moved.\n";
inline constexpr char kMsgNoNodeList[] =
    "2621-064 Node name list not specified when moving a non-collocated resource group.\n";
inline constexpr char kMsgNotTopLevel[] =
    "2621-066 Resource group can not be moved as it is not a top-level resource group.\n";
inline constexpr char kMsgHasFixed[] =
    "2621-067 Resource group can not be moved as it contains at least one fixed resource.\n";
inline constexpr char kMsgSingleNode[] =
    "2621-076 The move action is rejected because the target group is only allowed to run on a "
    "single node.\n";

// SubmitRequest input, read from its structured value.
struct SubmitInput {
  std::uint32_t priority = 0;
  std::uint32_t action = 0;
  std::optional<std::string> source;
  bool hasNodeIDs = false;
  std::vector<std::uint64_t> nodeIDs;
  std::optional<std::string> userID;
  std::optional<std::string> comments;
  // The engine names of the request's nodes, once the bridge entered it.
  std::optional<std::string> Nodes;
};
// False for a value too short or with elements of the wrong types.
bool parseSubmitInput(const qn_structured_data* sd, bool isGroup, SubmitInput* out);

// What the validation needs to know of the object and the cluster.
struct RequestContext {
  bool isGroup = false;
  bool moveTracking = false;
  // Move checks of a group.
  bool moveInProgress = false;  // the core object records a move
  bool groupOnline = false;
  bool groupBusy = false;
  bool topLevel = true;
  bool hasFixedMember = false;
  std::uint32_t memberLocation = 0;
  std::vector<std::uint64_t> allowedNodeIDs;
  // Known node ids of the cluster.
  bool (*nodeKnown)(std::uint64_t id) = nullptr;
  std::uint64_t masterNodeID = 0;
};

// What validation decided about the core object's record of a move.
enum class MoveRecord { Keep, Set, Clear };

// Validates SubmitRequest input against the stored requests (the registry
// path). The new request, or none with `err` set. `move` says what becomes
// of the core object's move-in-progress record.
std::optional<request> makeRequest(const SubmitInput& in, const RequestList& stored,
                                   const RequestContext& ctx, RequestError& err, MoveRecord& move);

// Merges `newer` (may be null) into the value of the stored requests.
// Removal mode erases matched requests from `stored`. False only when the
// newer request compared EQUAL to a stored one.
bool makeRequestList(RequestList& stored, const request* newer, bool removal, std::vector<request>& value);
// The Requests attribute value (an array of structured values of seven
// elements each, and an eighth, the caller's uid, after them for a request
// that has one); the caller frees it with RMFreeValue. Null when memory
// runs out.
qn_array_t* toRequestsValue(const std::vector<request>& value);
// -1 when the value is acceptable or absent, else the offending index.
// A value a client writes has seven elements per request: the caller's uid
// is never taken from a client.
int checkRequests(const qn_array_t* value);

// The audit line of a request accepted on `object`: what was asked, the
// UserID text as the caller wrote it and the caller's uid as moxad saw it
// (the one an audit may trust).
std::string requestAuditLine(const request& r, const std::string& object);

// ListRequest format 1: one line per stored request, its last field
// "::CallerUID::<uid>" ("(null)" when unknown).
std::string listRequestText(const RequestList& stored, bool withNodes);

// ---- the request message of the peer protocol ----
inline constexpr std::uint32_t SENDREQ_MSGID = 7;
inline constexpr std::size_t kReqMsgSpare = 20;
inline constexpr std::size_t kReqMsgSpareFlagged = 6;
inline constexpr std::size_t kReqMsgFixedPart = 44;

struct RequestPayload {
  qn_resource_handle handle = {0, 0, 0, 0, 0};
  std::uint32_t priority = 0;
  std::uint32_t action = 0;
  request_token token = {0, {0, 0}};
  std::string source;
  std::vector<std::uint64_t> nodeIDs;
  std::string userID;
  std::string comments;
  // Never on the wire: the peers rejected this message, and the master
  // applies it only to wake its sender, which learns that nothing was done.
  bool rejected = false;
};

// The payload in this host's byte order, followed by `spare` zero bytes.
std::vector<unsigned char> encodeRequestPayload(const RequestPayload& p, std::size_t spare);
// Reads a payload that the sender wrote in its own byte order
// (`senderLittleEndian`). Every length is checked against the message and
// every text must end with its zero inside its length; false for anything
// malformed (nothing is read beyond `len`).
bool decodeRequestPayload(const void* buf, std::size_t len, bool senderLittleEndian, RequestPayload* out);

// Applies a received request to the stored list. `isMaster` decides the
// engine's change list (filled here) and whether a replication copy
// changes anything. `findNode` resolves the node ids of a move (may be
// null). The result says whether the message was a duplicate.
struct AppliedRequest {
  bool replicationCopy = false;
  bool duplicate = false;
  std::vector<request> changes;
};
AppliedRequest applyRequestMessage(RequestList& stored, const RequestPayload& p, bool isMaster, bool isGroup,
                                   Node* (*findNode)(std::uint64_t id));

// ---- a committed Requests value against the stored requests ----
inline constexpr std::uint32_t kReqFlagWithdrawn = 0x20000000u;

// One element of a Requests value (seven fields, an eighth with the
// caller's uid when the daemon wrote it; the token text "%llx %x
// %x"; a node-id array of one id 0 means none). False for another shape.
bool requestFromValue(const qn_value_t& v, request* out);
// Stored requests that no element of `value` matches are withdrawn (moved
// to the changes, marked 0x20000000); those an element replaces or deletes
// take over its values and a copy goes to the changes (marked 0x20000000
// for a delete); elements no stored request knows are appended and a copy
// marked 0x80000000 goes to the changes. Elements without a source, or of
// another shape, are passed over.
RequestList diffRequests(RequestList& stored, const qn_array_t* value);

// The engine's note `note` applied to the stored requests: flags set,
// the active request's source (empty: none found), and what the note
// selects with its outgoing action.
struct FlaggedRequest {
  std::optional<request> selection;
  std::uint32_t outAction = 0;
  std::optional<std::string> activeSource;
};
FlaggedRequest flagRequests(RequestList& stored, const request& note);

// ---- the reset-init marks of a Subscription value ----
// Bit 0 of an element's EventFilter (its third field) asks for the initial
// event; it is kept in memory but never written to the registry. The marks
// are taken out of the value before the update (prepare), and put back into
// the caller's value right after the registry write (afterWrite false) or
// out again right before it (afterWrite true); restore sets them on the
// committed value the object keeps.
struct ResetInitBits {
  bool valid = false;
  std::vector<bool> bits;

  void prepare(qn_array_t* value);
  void aroundWrite(qn_array_t* value, bool beforeWrite) const;
  // Whether element i carries the mark.
  bool marked(std::size_t i) const { return valid && i < bits.size() && bits[i]; }
};

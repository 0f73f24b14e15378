// The application class's actions: where a resource action or change runs
// (the owning node, or the group leader for an aggregate), the resource
// actions themselves, the moves and the class's coordination check.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include <cu_handle.h>
#include <moxa_rmf/RMErrors.h>
#include <moxa_rmf/RMResponse.h>

#include "tessaly/ApplicationClassDef.h"
#include "tessaly/ApplicationRccp.h"
#include "tessaly/ApplicationRcp.h"
#include "tessaly/TessalyMessages.h"
#include "tessaly/TessalyRmcp.h"
#include "tessaly/TessalyVerUpd.h"

#include "ApplicationValues.h"

namespace tessaly {

namespace {

constexpr int kMsgResourceOnline = 25;
constexpr int kMsgBadCoordination = 26;
constexpr int kMsgEventReceiver = 28;
constexpr int kMsgAggregateMove = 45;
constexpr int kMsgBadActionInput = 56;
constexpr int kMsgNodeDown = 58;
constexpr std::int32_t kErrIdRefused = 6;

// Takes over e and releases it, so the caller must not touch the error afterwards.
void answerError(moxa_rmf2v::RMActionResponse* response, cu_error_t* e) {
  response->setActionError(e);
  cu_rel_error_1(e);
}

// Checks for null and the element count before the type, so callers can probe an index that a
// short input lacks.
bool elementIs(const qn_structured_data* in, std::uint32_t i, qn_data_type_t type) {
  return in != nullptr && i < in->element_count && in->elements[i].data_type == type;
}

}  // namespace

// ---- routing ----

std::uint64_t ApplicationRcp::actionTarget(std::string* downNode) {
  // Returns the node that should run the action, or 0 for this one, so a node does not redirect to
  // itself. For example, if node 1 owns a fixed resource and node 2 is asked, node 2 gets the id
  // of node 1 while that is in the group; once node 1 has left, it gets 0, and downNode, if given,
  // receives the name of node 1.
  auto* rmcp = static_cast<TessalyRmcp*>(getRmcp());
  TessalyVerUpd* group = rmcp != nullptr ? rmcp->getApplicationVerUpd() : nullptr;
  if (group == nullptr) return 0;  // no group: everything runs here
  const std::uint64_t self = rmcp->getNodeId();
  const qn_resource_handle* h = getResourceHandle();
  if (cu_rsrc_is_fixed_1(h) == 0) {
    const std::uint64_t leader = group->getGroupLeaderNodeId();
    return leader == self ? 0 : leader;
  }
  const std::uint64_t node = cu_get_resource_node_id_1(h);
  if (node == self) return 0;
  if (group->isGroupMember(rmcp->getNodeNumber(node))) return node;
  // The owning node is down: the action stays here, and its refusals name
  // that node.
  if (downNode != nullptr) *downNode = rmcp->getNodeNameOf(node);
  return 0;
}

void ApplicationRcp::setAttributeValues(moxa_rmf2v::RMAttributeIdResponse* response,
                                        const rm_attribute_value* values, std::uint32_t count) {
  // The user and command checks of a change run where the resource is
  // local, so a change asked elsewhere goes to the owner.
  if (const std::uint64_t target = actionTarget(nullptr); target != 0) {
    response->redirect(target);
    return;
  }
  moxa_rmf2v::RMAgRcp::setAttributeValues(response, values, count);
}

// ---- resource actions ----

void ApplicationRcp::invokeAction(moxa_rmf2v::RMActionResponse* response, std::int32_t actionId,
                                  const qn_structured_data* input) {
  std::string downNode;
  if (const std::uint64_t target = actionTarget(&downNode); target != 0) {
    response->redirect(target);
    return;
  }
  static constexpr char kFn[] = "ApplicationRcp::invokeAction";
  // Not being redirected does not mean local: an aggregate on the group leader, or a resource
  // whose owner is down, also gets this far.
  const bool local = isLocal();
  const std::string name = getName();
  // A move or cleanup that cannot run here: the owning node is down, or
  // the resource is an aggregate.
  auto notHere = [&](const char* what) {
    // downNode is set only when the owner is outside the group, so an empty one selects the
    // aggregate message. The error returned must go to answerError, which releases it.
    if (!downNode.empty())
      return pkg_error(kErrIdRefused, kMsgNodeDown, kFn, nullptr, what, name.c_str(), downNode.c_str());
    return pkg_error(kErrIdRefused, kMsgAggregateMove, kFn, nullptr, kApplicationClassName);
  };
  switch (actionId) {
    case kActRefreshOpState:
      refreshOpState(0);
      break;
    case kActSendOQAevent:
      // The state check comes before the input check, so bad input to a resource that is not
      // online is answered with kMsgEventReceiver.
      if (!local || getOpState() != TARN_OPSTATE_ONLINE) {
        answerError(response,
                    pkg_error(kErrIdRefused, kMsgEventReceiver, kFn, nullptr, kApplicationClassName));
      } else if (input == nullptr || input->element_count != 1 || !elementIs(input, 0, QN_CHAR_PTR)) {
        answerError(response, pkg_error(kErrIdCommand, kMsgBadActionInput, kFn, nullptr, "sendOQAevent",
                                        kApplicationClassName));
      } else {
        applyHealthEvent(input->elements[0].value.str);
      }
      break;
    case kActMovePrepare:
      // The result is not used: the move's outcome shows later in MoveState.
      if (local)
        (void)movePrepare(response, true);
      else
        answerError(response, notHere("MovePrepare"));
      break;
    case kActMoveComplete:
      (void)moveComplete(response, local);
      break;
    case kActMoveCancel:
      (void)moveCancel(response, local);
      break;
    case kActCleanup:
      if (!local) {
        answerError(response, notHere("Cleanup"));
      } else if (input == nullptr || input->element_count != 1 || !elementIs(input, 0, QN_RSRC_HANDLE_PTR)) {
        answerError(response, pkg_error(kErrIdCommand, kMsgBadActionInput, kFn, nullptr, "cleanup",
                                        kApplicationClassName));
      } else {
        const qn_resource_handle* supporter = input->elements[0].value.rh;
        const qn_resource_handle zero{};
        // A null pointer and an all-zero handle both mean no supporter; cu_rsrcs_compare_1 gives 0
        // for equal handles.
        if (supporter == nullptr || cu_rsrcs_compare_1(supporter, &zero) == 0) {
          if (pTrace != nullptr) pTrace->recordString(kCatInfo, 1, kTpInitStep, "Cleanup: -empty supporter-");
          (void)cleanup(response, nullptr);
        } else {
          char text[CU_RSRC_HNDL_STR_LEN + 1] = {};
          // The header is passed as its low 16 bits and then its high 16 bits, so 0x00016001 gives
          // 0x6001 and 0x1.
          std::snprintf(text, sizeof text, CU_RSRC_HNDL_FMT, supporter->header & 0xffffu,
                        supporter->header >> 16, supporter->id1, supporter->id2, supporter->id3,
                        supporter->id4);
          if (pTrace != nullptr) pTrace->recordString(kCatInfo, 1, kTpInitStep, "Cleanup: %s", text);
          (void)cleanup(response, supporter);
        }
      }
      break;
    case kActRegisterPID: {
      bool shaped = input != nullptr && input->element_count == 6 && elementIs(input, 0, QN_RSRC_HANDLE_PTR);
      // Elements 1 to 5 must be uint32, after the handle in element 0. Testing shaped first ends
      // the loop at the first mismatch and skips it for null input.
      for (std::uint32_t i = 1; shaped && i < 6; ++i) shaped = elementIs(input, i, QN_UINT32);
      if (local && shaped) {
        const qn_sd_element_t* e = input->elements;
        if (cu_error_t* err = registerPID(e[0].value.rh, e[1].value.u32, e[2].value.u32, e[3].value.u32,
                                          e[4].value.u32, e[5].value.u32))
          answerError(response, err);
      } else if (!downNode.empty()) {
        // Chosen ahead of the bad input message, so a down owner is reported even when the input
        // is malformed too.
        answerError(response, pkg_error(kErrIdRefused, kMsgNodeDown, kFn, nullptr, "RegisterPID",
                                        name.c_str(), downNode.c_str()));
      } else {
        answerError(response, pkg_error(kErrIdCommand, kMsgBadActionInput, kFn, nullptr, "registerPID",
                                        kApplicationClassName));
      }
      break;
    }
    default:
      answerError(response, moxa_rmf::RMPkgCommonError(moxa_rmf::RM_E_ACTION_ID));
      break;
  }
  // Cases must break rather than return, or the response would not be completed.
  response->complete();
}

// ---- moves ----

bool ApplicationRcp::movePrepare(moxa_rmf2v::RMActionResponse*, bool local) {
  if (!local) return false;
  const qn_resource_handle none{};
  // Set before queueing, because the command settles MoveState when it ends and a later write here
  // could overwrite its result.
  setMoveState(kMovePreparing, &none, false);
  // The command runs asynchronously and settles MoveState when it ends. It
  // is work for the command worker like a start or a stop, so that it
  // runs only once the resource's command under way has ended.
  queueWork(kOpMovePrepare, nullptr);
  return false;
}

// Only clears the move state, wherever the resource is; moveCancel ends in the same state.
bool ApplicationRcp::moveComplete(moxa_rmf2v::RMActionResponse*, bool) {
  const qn_resource_handle none{};
  setMoveState(kMoveNone, &none, false);
  return false;
}

bool ApplicationRcp::moveCancel(moxa_rmf2v::RMActionResponse*, bool) {
  const qn_resource_handle none{};
  setMoveState(kMoveNone, &none, false);
  return false;
}

// ---- class actions ----

void ApplicationRccp::invokeClassAction(moxa_rmf2v::RMActionResponse* response, std::int32_t actionId,
                                        const qn_structured_data* input) {
  if (actionId == kClassActConfigCoordinationAll) {
    invokeCoordinationAction(response, 0, input);
  } else {
    answerError(response, moxa_rmf::RMPkgCommonError(moxa_rmf::RM_E_ACTION_ID));
  }
  // Called here for both branches, so invokeCoordinationAction only sets an error or an output and
  // returns.
  response->complete();
}

namespace {

// Carries the result out of the enumeration. A null error means no resource objected; otherwise
// the caller owns the error and passes it to answerError.
struct CoordinationWalk {
  cu_error_t* error = nullptr;
};

// Returns 1 to go on to the next resource and 0 to stop, which it does as soon as it has stored an
// error. Deleted resources and those of other nodes are passed over, so a node answers only for
// its own.
int coordinationStep(moxa_rmf2v::RMRcp* r, void* arg) {
  auto* walk = static_cast<CoordinationWalk*>(arg);
  auto* app = dynamic_cast<ApplicationRcp*>(r);
  if (app == nullptr || !app->isLocal() || app->isDeleted()) return 1;
  std::uint32_t state = static_cast<std::uint32_t>(app->getOpState());
  // Without monitoring the stored state may be out of date, so the monitor is run and waited for,
  // and can replace state.
  if (!app->testMonitoringFlag(kDynOpState)) {
    try {
      app->runMonitorWait(&state);
    } catch (const std::exception& e) {
      // Turned into an error so that the exception does not cross the enumeration; a failed
      // monitor run thus counts as an objection.
      walk->error = moxa_rmf::RMMapExceptionToError(e);
      return 0;
    }
  }
  if (state == TARN_OPSTATE_OFFLINE || state == TARN_OPSTATE_FAILED_OFFLINE ||
      state == TARN_OPSTATE_INELIGIBLE)
    return 1;
  walk->error = pkg_error(kErrIdState, kMsgResourceOnline, "ApplicationRccp::invokeCoordinationAction",
                          nullptr, kApplicationClassName);
  return 0;
}

}  // namespace

void ApplicationRccp::invokeCoordinationAction(moxa_rmf2v::RMActionResponse* response, std::int32_t,
                                               const qn_structured_data* input) {
  // Needs an operation from 0 to 2 and a string; operation 1 also needs a second string and a
  // non-zero node id. The count is tested first, so elements are read only where they exist.
  bool ok = input != nullptr && input->element_count >= 2 && elementIs(input, 0, QN_UINT32) &&
            input->elements[0].value.u32 <= 2 && elementIs(input, 1, QN_CHAR_PTR);
  const std::uint32_t operation = ok ? input->elements[0].value.u32 : 0;
  if (ok && operation == 1)
    ok = input->element_count >= 4 && elementIs(input, 2, QN_CHAR_PTR) && elementIs(input, 3, QN_UINT64) &&
         input->elements[3].value.u64 != 0;
  if (!ok) {
    answerError(response,
                pkg_error(kErrIdCommand, kMsgBadCoordination, "ApplicationRccp::invokeCoordinationAction",
                          nullptr, kApplicationClassName));
    return;
  }
  // Operation 1 asks one node; another node's question is not ours.
  const bool ours = operation != 1 || input->elements[3].value.u64 == getRmcp()->getNodeId();
  if (ours) {
    CoordinationWalk walk;
    enumerateRcps(coordinationStep, &walk);
    if (walk.error != nullptr) {
      answerError(response, walk.error);
      return;
    }
  }
  // Also reached when operation 1 names another node, so 1 means that this node has no objection.
  qn_structured_data* out = RMMakeSdImm(1, static_cast<int>(QN_UINT32), 1u);
  response->setOutput(out);
  std::free(out);
}

}  // namespace tessaly

// The group classes' resource control points: attribute changes, the
// request actions, the commit of a change and the pushed dynamic values.
#include <syslog.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "RsrcAttrFamily.h"
#include "RsrcValueText.h"
#include "morvane/classes/TarnMessages.h"
#include "morvane/config/ConfigVerifyRG.h"
#include "morvane/core/ZENOR.h"
#include "morvane/objects/Node.h"
#include "morvane/objects/ObjChg.h"
#include "morvane/objects/RG.h"
#include "morvane/objects/Request.h"
#include "morvane/objects/Resource.h"
#include "morvane/objects/Root.h"
#include "morvane/objects/TreeReports.h"
#include "morvane/rsrc/RsrcClassDefs.h"
#include "morvane/rsrc/RsrcCore.h"
#include "morvane/rsrc/RsrcResourceGroup.h"
#include "morvane/shell/MorvaneDaemon.h"
#include "morvane/shell/UpdCtl.h"
#include "morvane/shell/WEXAQ.h"
#include "morvane/shell/ZENORError.h"
#include "morvane/update/UpdCodes.h"
#include "morvane/update/UpdController.h"
#include "morvane/update/UpdObj.h"
#include "moxa_rmf/RMDispatcher.h"
#include "moxa_rmf/RMErrors.h"
#include "moxa_rmf/RMRcpList_MT.h"
#include "moxa_rmf/RMResponse.h"
#include "moxa_rmf/RMVerUpd.h"
#include "qn/node_log.h"

namespace morvane_rsrc {
namespace {

// Persistent resource attributes of the group classes.
enum RGAttr : rm_attribute_id_t {
  // These ids index the class definition's pPersResAttrs table and the seen table in
  // setAttributeValues directly, so a number here has to match the attribute's position in that
  // table.
  kAttrName = 2,
  kAttrMemberLocation = 3,
  kAttrPriority = 4,
  kAttrAllowed = 5,
  kAttrNominalState = 6,
  kAttrExcluded = 7,
  kAttrSubscription = 8,
  kAttrOwner = 9,
  kAttrDescription = 10,
  kAttrLocation = 11,
  kAttrRequests = 12,
  kAttrForce = 13,
};
// setAttributeValues refuses ids above this one and sizes its seen table from it. An attribute
// added behind kAttrForce has to move this constant too, or it is answered as an unknown id.
constexpr rm_attribute_id_t kLastAttr = kAttrForce;

// Dynamic resource attributes.
enum RGDyn : rm_attribute_id_t {
  // These numbers overlap the persistent ones: 2 is the top group here and the name above.
  // setDynAttrValue, dynValue and reportDyn take ids of this kind only.
  kDynOpState = 1,
  kDynTopGroup = 2,
  kDynAutoDetails = 3,
  kDynMoveStatus = 4,
  kDynConfigValidity = 5,
  kDynLockState = 6,
};

// Resource actions.
enum RGAction : std::int32_t { kActSubmit = 0, kActList = 1, kActSubscribe = 2, kActUnsubscribe = 3 };

// Code levels of the gated attributes and actions.
constexpr std::uint32_t kLevelExcludedList = 0x01020000;  // and ListRequest
// Each byte is one part of the level that the refusal traces spell out: 0x01020004 is
// ZENOR_1_2_0_4 and 0x03010001 is ZENOR_3_1_0_1.
constexpr std::uint32_t kLevelSubscription = 0x01020004;
constexpr std::uint32_t kLevelRequests = 0x03010001;
constexpr std::uint32_t kLevelLockState = 0x02030000;

// Operational flag bit: SubmitRequest builds the request list on the master.
constexpr std::uint32_t kOpFlagRegistryRequests = 0x10;
// Operational flag bit: the other nodes build objects from commits.
constexpr std::uint32_t kOpFlagPeerObjects = 0x40;

// Message rows (and the error ids they are answered with).
constexpr int kErrInput = 0x1000f;
// Several of these serve as message row and error id alike. The others are paired with a separate
// id at the call, such as kErrInput for bad action input or 60 for kRowExcludedLevel, so the two
// arguments of rowError are not interchangeable.
constexpr int kRowTwice = 2;
constexpr int kRowReplicationFailed = 8;
constexpr int kRowTooEarly = 9;
constexpr int kRowNotInQuorum = 10;
constexpr int kRowReplicateErr = 11;
constexpr int kRowNotCarriedOut = 12;
constexpr int kRowNoReplication = 13;
constexpr int kRowTreesLocked = 14;
constexpr int kRowNotSupported = 26;
constexpr int kRowMigration = 28;
constexpr int kRowNewConfig = 31;
constexpr int kRowExcludedLevel = 42;
constexpr int kRowExcludedNode = 43;
constexpr int kRowSubscriptionLevel = 50;
constexpr int kRowActionInput = 109;
constexpr int kRowRequestsLevel = 184;
constexpr int kRowRequestsBad = 185;
constexpr int kRowNotInOpQuorum = 189;
// This id marks a warning, not a refusal. setAttributeValues lets the change go on when its own
// length check or verifyRGObj comes back with it.
constexpr int kNameTooLongCode = 219;

constexpr std::size_t kTokenBytes = sizeof(request_token);

// Guards the two pointers below as a pair, so that sendToPeers never combines the function of one
// setRequestSender call with the context of another.
std::mutex gSenderMu;
ResBase::RequestSend gSender = nullptr;
void* gSenderCtx = nullptr;

void answerId(moxa_rmf2v::RMAttributeIdResponse* response, rm_attribute_id_t id, cu_error_t* e) {
  family::answer(response, id, e);
}

// Takes over the error: it is released here once the response is complete, so a caller must
// neither release it nor use it again. A null error completes the action without one.
void answerAction(moxa_rmf2v::RMActionResponse* response, cu_error_t* e) {
  response->setActionError(e);
  response->complete();
  if (e != nullptr) cu_rel_error_1(e);
}

// The line number recorded is the one in this helper, so the function name passed in is what tells
// the callers apart.
template <class... Args>
cu_error_t* rowError(int errorId, int row, const char* function, Args... args) {
  return pkgError(errorId, row, function, __LINE__, __FILE__, nullptr, args...);
}

// The message of a refused command (null for none).
cu_error_t* refusal(cmd_allowed_t why, const char* function) {
  // CMD_OK alone leads to null. The callers come here only after a refusal, or with a fixed code
  // such as CMD_TOO_EARLY when there is no core object yet.
  switch (why) {
    case CMD_TOO_EARLY:
      return rowError(kRowTooEarly, kRowTooEarly, function);
    case CMD_NOT_INQUORUM:
      return rowError(kRowNotInQuorum, kRowNotInQuorum, function);
    case CMD_REPLICATE_ERR:
      return rowError(kRowReplicateErr, kRowReplicateErr, function);
    case CMD_MIGRATION_INPROCESS:
      return rowError(25, kRowMigration, function);
    case CMD_NEWCONFIG_INIT_INPROCESS:
      return rowError(kRowNewConfig, kRowNewConfig, function);
    case CMD_NOT_INOPQUORUM:
      return rowError(kErrInput, kRowNotInOpQuorum, function);
    case CMD_OK:
      break;
  }
  return nullptr;
}

// A control point without a usable group is answered with the same row as a configuration still
// being initialised.
cu_error_t* noGroupError(const char* function) { return rowError(kRowNewConfig, kRowNewConfig, function); }

// A request check's error as the client reads it: the message row its
// catalogue number names, with its arguments.
cu_error_t* requestError(const RequestError& err, const char* function) {
  struct Row {
    const char* number;
    int row;
  };
  // Only the first eight characters of the message are compared. A text starting with "2621-027"
  // selects row 27, which is then filled with the first argument; a message shorter than that
  // matches nothing and leaves the row at 0.
  static const Row rows[] = {{"2621-025", 25}, {"2621-027", 27}, {"2621-029", 29}, {"2621-059", 41},
                             {"2621-062", 44}, {"2621-063", 45}, {"2621-064", 46}, {"2621-066", 48},
                             {"2621-067", 49}, {"2621-076", 198}};
  int row = 0;
  for (const Row& r : rows)
    if (err.message.compare(0, 8, r.number) == 0) row = r.row;
  // A missing argument becomes an empty text, so a row that expects one still gets a valid string.
  const auto arg = [&](std::size_t i) { return i < err.args.size() ? err.args[i].c_str() : ""; };
  switch (row) {
    case 25:
      return rowError(err.errorId, row, function, arg(0), arg(1));
    case 27:
      return rowError(err.errorId, row, function, arg(0));
    case 41:
      // This row takes a number where the others take text, so the argument is converted first; a
      // missing one gives 0.
      return rowError(err.errorId, row, function, std::strtoull(arg(0), nullptr, 10));
    case 0:
      // Not one of the table's: traced with its own text, answered as a
      // request that could not be carried out.
      tarnTrace(1, "%s: %s", function, err.message.c_str());
      return rowError(err.errorId, kRowNotCarriedOut, function);
    default:
      return rowError(err.errorId, row, function);
  }
}

// A plain function, because the request context stores its address. It reads gpZENOR at the time
// of the check and answers false while there is none.
bool nodeKnown(std::uint64_t id) {
  ZENOR* z = gpZENOR.load();
  return z != nullptr && z->findNodeByID(&id) != nullptr;
}

// What the request checks need to know of the group and the cluster.
RequestContext contextOf(RG& group, ZENOR& core) {
  RequestContext ctx;
  ctx.isGroup = true;
  ctx.moveTracking = true;
  ctx.moveInProgress = core.getMoveInProgress() != nullptr;
  ctx.groupOnline = group.getRGState() == TARN_OPSTATE_ONLINE;
  ctx.groupBusy = group.getIsBusy();
  ctx.topLevel = group.getRG() == nullptr;
  ctx.memberLocation = group.getMbrLoc();
  for (ResBase* m : takeList(group.getPtr(MBRS, false, false))) {
    // Nested groups are skipped before the cast, which holds only for members that are resources.
    // A fixed resource inside a nested group therefore does not set hasFixedMember.
    if (m->getKind() == RESGROUP) continue;
    auto* r = static_cast<Resource*>(m);
    if (r->isMgdRes() && r->getType() == RSRC_FIXED) ctx.hasFixedMember = true;
  }
  for (ResBase* n : takeList(group.getAllowedNodes()))
    if (n->getKind() == NODE) ctx.allowedNodeIDs.push_back(static_cast<Node*>(n)->getNodeID());
  ctx.nodeKnown = &nodeKnown;
  ctx.masterNodeID = core.getMasterID();
  return ctx;
}

// A request-list update's load: the row it writes and the list.
struct RequestUpd {
  // The load carries all that the update step needs, since doRequestUpd works from it without the
  // control point: the handle and object type name the row to write, and the list is owned by the
  // load.
  qn_resource_handle handle;
  std::uint32_t objectType;
  qn_array_t* list;
};

// Frees the list together with the load and accepts null. The step functions depend on that,
// because an update whose load was already used carries a null pointer.
void freeRequestUpd(RequestUpd* load) {
  if (load == nullptr) return;
  if (load->list != nullptr) {
    qn_value_t v{};
    v.array = load->list;
    RMFreeValue(QN_SD_PTR_ARRAY, &v);
  }
  delete load;
}

std::once_flag gStepInstalled;

void installRequestStep() {
  // Each constructor and each queued request update comes through here, but the step is registered
  // once for the process, whichever call is first.
  std::call_once(gStepInstalled, [] { setTarnStep(CHG_SUBMITREQUEST, &ResourceGroupRcp::requestStep); });
}

const char* actionName(const ResourceGroupRcp& rcp, std::int32_t id) {
  const moxa_rmf::RMClassDef& def = rcp.getRsrcRccp()->def();
  // The id comes from the client and is used before invokeAction has checked it, so anything
  // outside the action table yields an empty name here and is refused later.
  if (id < 0 || static_cast<std::uint32_t>(id) >= def.resActionCount) return "";
  return def.pResActions[id].pName;
}

}  // namespace

ResourceGroupRcp::ResourceGroupRcp(const qn_resource_handle* handle, ResourceGroupRccp* rccp,
                                   std::string name, std::uint32_t variety)
    : RsrcRcp(handle, rccp, std::move(name), variety) {
  installRequestStep();
  qn_value_t src{};
  // The class's default is only read; the cast is needed because qn_value_t has no const pointer.
  // The control point keeps a copy of its own, since setDynAttrValue and the destructor free the
  // move status.
  src.sd = const_cast<qn_structured_data*>(rccp->getDefaultMoveStatus());
  qn_value_t dst{};
  {
    qn::MutexLock lk(valueMu_);
    if (src.sd != nullptr && RMDupValue(QN_SD_PTR, &src, &dst) == 0) itspMoveStatus = dst.sd;
  }
  // Listed only once whole: a parallel resource adds nothing to it.
  enterGlobalList();
}

ResourceGroupRcp::~ResourceGroupRcp() {
  // Out of the list before the move status goes.
  leaveGlobalList();
  qn::MutexLock lk(valueMu_);
  free(itspMoveStatus);
  itspMoveStatus = nullptr;
}

// setAttributeValues and the request update pass this id to chgResource along with the handle, so
// the parallel resource class must answer with its own id for its rows to be addressed.
std::uint32_t ResourceGroupRcp::getMyObjectId() const { return kObjResourceGroup; }

std::uint32_t ParallelResourceRcp::getMyObjectId() const { return kObjParallelResource; }

// A group returned from here carries a reference that the caller must give back with decRef(false)
// on each way out. Null means there is no group, or that it would not take another reference.
RG* ResourceGroupRcp::takeGroup() {
  RG* g = pItsRG.load();
  if (g == nullptr || !g->upRef(false, true)) return nullptr;
  return g;
}

// ---- attribute changes ----

void ResourceGroupRcp::setAttributeValues(moxa_rmf2v::RMAttributeIdResponse* response,
                                          const rm_attribute_value* values, std::uint32_t count) {
  static const char* const kFn = "ResourceGroupRcp::setAttributeValues";
  ZENOR* core = gpZENOR.load();
  // A change of the subscription alone is a consumer's, not the
  // configuration's: it does not need the configuration quorum.
  bool subscriptionOnly = count > 0;
  // An empty list does not count as a subscription change, so it is held to the stricter
  // cmdAllowed() check.
  for (std::uint32_t i = 0; i < count; ++i)
    if (values[i].rm_attribute_id != kAttrSubscription) subscriptionOnly = false;
  const cmd_allowed_t allowed =
      core == nullptr ? CMD_TOO_EARLY : (subscriptionOnly ? core->cmdAllowed2() : core->cmdAllowed());
  if (allowed == CMD_OK) {
    std::uint32_t masterNode = 0;
    // The redirect is settled before a group reference is taken, so this way out has nothing to
    // release.
    if (getRsrcRccp()->getCore()->redirectRequest(&masterNode)) {
      tarnTrace(2, "%s: redirected to the master, node %u", kFn, masterNode);
      response->redirect(getRsrcRccp()->getCore()->getMasterID());
      return;
    }
  } else {
    answerId(response, 0, refusal(allowed, kFn));
    response->complete();
    return;
  }
  RG* group = takeGroup();
  if (group == nullptr) {
    answerId(response, 0, noGroupError(kFn));
    response->complete();
    return;
  }
  group->invalidateResetBit();

  const moxa_rmf::RMClassDef& def = getRsrcRccp()->def();
  const char* const currentName = group->getNameConst();
  // These start from the group's present values, because both the verification and the later
  // change take the full set. A request that carries only Priority 20 is thus checked as priority
  // 20 with the current member location and nominal state.
  std::uint32_t memberLocation = group->getMbrLoc();
  std::uint32_t priority = group->getPriority();
  // In the attribute 0 stands for online and 1 for offline; the value is turned back into an
  // operational state when the change is built.
  std::uint32_t nominal = group->getNominalState() == TARN_OPSTATE_ONLINE ? 0 : 1;
  const qn_resource_handle* allowedNode = nullptr;
  const char* name = nullptr;
  const qn_array_t* excluded = nullptr;
  qn_array_t* subscription = nullptr;
  // chgTree makes the change lock the group's trees and inform them afterwards, modifyTree only
  // queues engine work for the group, and verify asks for verifyRGObj. An attribute that sets none
  // of them is simply stored.
  bool chgTree = false, modifyTree = false, nameChanged = false, verify = false, force = false;
  bool failed = false;
  std::vector<rm_attribute_id_t> recorded;
  std::vector<rm_attribute_value> notified;
  std::vector<bool> seen(kLastAttr + 1, false);

  for (std::uint32_t i = 0; i < count; ++i) {
    const rm_attribute_value& v = values[i];
    const rm_attribute_id_t id = v.rm_attribute_id;
    tarnTrace(3, "%s: attribute %u", kFn, id);
    cu_error_t* e = nullptr;
    bool warning = false;
    // The order of these checks matters. The id must be within range before it indexes seen or the
    // definition table, and the data type must match before the switch reads the corresponding
    // member of the value union.
    if (id > kLastAttr) {
      e = family::commonError(moxa_rmf::RM_E_ATTR_ID, kFn, __LINE__);
    } else if (seen[id]) {
      e = rowError(moxa_rmf::RM_E_ATTR_TWICE, kRowTwice, kFn, def.pPersResAttrs[id].pName);
    } else if (!moxa_rmf::RMHasVariety(def.pPersResAttrs[id].varieties, getResourceVariety())) {
      e = family::commonError(moxa_rmf::RM_E_VARIETY, kFn, __LINE__);
    } else if ((def.pPersResAttrs[id].properties & 0x20) != 0) {
      e = family::commonError(moxa_rmf::RM_E_ATTR_READ_ONLY, kFn, __LINE__);
    } else if (v.rm_data_type != def.pPersResAttrs[id].dataType) {
      e = family::commonError(moxa_rmf::RM_E_DATA_TYPE, kFn, __LINE__);
    } else {
      // Marked only after the checks above, so an attribute refused for its type and then repeated
      // gets the type error again instead of the one for duplicates.
      seen[id] = true;
      switch (id) {
        case kAttrName:
          name = v.rm_value.str;
          // A name of 128 characters passes without remark; one of 129 is answered with the
          // warning but still goes into the change.
          if (name != nullptr && std::strlen(name) > 128) {
            e = rowError(kNameTooLongCode, 200, kFn, name);
            warning = true;
          }
          // A name equal to the current one is dropped, so neither the verification nor the change
          // receives it as a new name. The flags below are set all the same.
          if (name != nullptr && currentName != nullptr && std::strcmp(name, currentName) == 0)
            name = nullptr;
          modifyTree = nameChanged = verify = true;
          break;
        case kAttrMemberLocation:
          memberLocation = v.rm_value.u32;
          chgTree = verify = true;
          break;
        case kAttrPriority:
          priority = v.rm_value.u32;
          chgTree = verify = true;
          break;
        case kAttrAllowed:
          allowedNode = v.rm_value.rh;
          chgTree = verify = true;
          break;
        case kAttrNominalState:
          nominal = v.rm_value.u32;
          modifyTree = verify = true;
          break;
        case kAttrExcluded: {
          if (!ZENOR::codeEnabled(kLevelExcludedList)) {
            tarnTrace(1, "%s: %s needs %s", kFn, "Excluded List", "ZENOR_1_2_0_0");
            e = rowError(60, kRowExcludedLevel, kFn);
            break;
          }
          const qn_array_t* a = v.rm_value.array;
          // The loop stops at the first node that is not known, so one error at most is created
          // for the list.
          for (std::uint32_t k = 0; a != nullptr && k < a->element_count && e == nullptr; ++k)
            if (core->findRsrcByRH(LISTNODE, a->elements[k].rh, false) == nullptr)
              e = rowError(61, kRowExcludedNode, kFn);
          // A null array is a request for an empty list and is replaced by one, because a null
          // pointer in excluded means that the attribute was not part of the request.
          excluded = a != nullptr ? a : emptyHandleArray();
          chgTree = true;
          break;
        }
        case kAttrSubscription: {
          if (!ZENOR::codeEnabled(kLevelSubscription)) {
            tarnTrace(1, "%s: %s needs %s", kFn, "Subscription", "ZENOR_1_2_0_4");
            e = rowError(68, kRowSubscriptionLevel, kFn);
            break;
          }
          char* text = nullptr;
          // The text handed back by the validation is not needed here and is freed whether the
          // subscribers were accepted or not.
          e = core->validateSubscribers(v.rm_value.array, &text);
          std::free(text);
          if (e == nullptr) {
            subscription = v.rm_value.array;
            group->prepSubscription(subscription);
          }
          break;
        }
        case kAttrRequests: {
          if (!ZENOR::codeEnabled(kLevelRequests)) {
            tarnTrace(1, "%s: %s needs %s", kFn, "Request List", "ZENOR_3_1_0_1");
            e = rowError(70, kRowRequestsLevel, kFn);
            break;
          }
          // The result is the index of the first bad element, so 0 already means a refusal, of the
          // first one; a negative value means the list is accepted.
          const int bad = checkRequests(v.rm_value.array);
          if (bad >= 0) {
            tarnTrace(1, "%s: Requests refused at element %d", kFn, bad);
            e = rowError(71, kRowRequestsBad, kFn, bad);
          }
          break;
        }
        case kAttrForce:
          chgTree = verify = true;
          // Only the value 1 forces the tree lock. Any other value still marks the trees as
          // changed and has them locked in the ordinary way.
          force = v.rm_value.u32 == 1;
          break;
        default:  // Owner, Description, Location: stored as they are
          break;
      }
    }
    // An error makes the whole request fail, but the loop goes on so that the client also hears
    // about the remaining attributes. A warning is answered and the attribute still recorded. With
    // a name of 129 characters and a Priority of the wrong type, both are answered and nothing is
    // changed.
    if (e != nullptr) {
      answerId(response, id, e);
      if (!warning) failed = true;
      if (!warning) continue;
    }
    if (!failed) {
      recorded.push_back(id);
      if (testNotificationFlag(id)) notified.push_back(v);
    }
  }

  // All or nothing: one refused attribute stops the request before an update is created, and the
  // attributes that passed are not applied.
  if (failed) {
    if (subscription != nullptr) group->prepSubscription2(subscription, false);
    response->complete();
    group->decRef(false);
    return;
  }

  UpdCtl* ctl = gpUpdCtl;
  cu_error_t* error = nullptr;
  UpdObj* update = ctl != nullptr ? ctl->newUpdObj(COMMAND_UPD, nullptr) : nullptr;
  bool begun = false;
  TreeList trees;
  bool treesLocked = false;
  ResBase* allowedObj = nullptr;
  if (update == nullptr) {
    error = rowError(kRowNoReplication, kRowNoReplication, kFn);
  } else {
    const int rc = ctl->bgnUpdate(update);
    // After a failed begin the update is deleted and its pointer cleared, so the common error path
    // below neither cancels nor deletes it a second time.
    if (rc == UPD_INVALID_RC || rc == UPD_CANCEL_RC) {
      ctl->deleteUpdObj(update);
      update = nullptr;
      error = rowError(kRowNoReplication, kRowNoReplication, kFn);
    } else {
      begun = true;
    }
  }
  // The check runs inside the begun update. A refusal therefore does not return here but falls
  // through to the error path, which cancels the update.
  if (error == nullptr && verify) {
    try {
      error = zenor_config::verifyRGObj(*core, allowedNode, name, memberLocation, priority, nominal,
                                        allowedObj, group, true, ObjectCore::VERIFY_NORMAL);
    } catch (const moxa_base::CErrorException& ex) {
      error = ex.dupError();
    } catch (const std::exception& ex) {
      error = moxa_rmf::RMMapExceptionToError(ex);
    }
    // The long name was already answered as a warning in the loop, so the same finding from the
    // verification is released and does not stop the change.
    if (error != nullptr && error->cu_error_id == kNameTooLongCode) {
      cu_rel_error_1(error);
      error = nullptr;
    }
  }
  if (error == nullptr && chgTree && !recorded.empty()) {
    // The roots collected here are released with decRef at both ends of the function, whether or
    // not the lock below succeeds.
    group->getTrees(trees, nullptr);
    // Without gpWEXAQ no lock is taken and the change goes on. The informTrees calls test the
    // pointer again for that reason.
    if (gpWEXAQ != nullptr && !lockTrees(*gpWEXAQ, trees, force)) {
      tarnTrace(1, "%s: trees of %s not locked (force %d)", kFn, currentName, force ? 1 : 0);
      error = rowError(kRowTreesLocked, kRowTreesLocked, kFn);
    } else {
      treesLocked = true;
    }
  }
  if (error == nullptr && !recorded.empty()) {
    try {
      const qn_resource_handle handle = *getResourceHandle();
      if (subscription != nullptr) group->prepSubscription2(subscription, true);
      // The values can be passed on whole: had any been refused, the function would have returned
      // above, so each of them is in recorded.
      ctl->registry()->chgResource(getMyObjectId(), &handle, values, count, nullptr);
      if (subscription != nullptr) group->prepSubscription2(subscription, false);
    } catch (const std::exception& ex) {
      if (subscription != nullptr) group->prepSubscription2(subscription, false);
      error = moxa_rmf::RMMapExceptionToError(ex);
    }
  }
  if (error == nullptr) {
    const int rc = ctl->endUpdate(update);
    // Success needs both the return code and the update's own result. The update is over by now,
    // so begun is cleared and the error path deletes it without cancelling.
    if (rc == UPD_INVALID_RC || rc == UPD_CANCEL_RC || update->getRC() != UPD_SUCCESSFUL_RC) {
      begun = false;
      error = rowError(kRowReplicationFailed, kRowReplicationFailed, kFn);
    }
  }
  if (error != nullptr) {
    // One error answers each recorded attribute and is released only after the last response was
    // added. With nothing recorded it goes out under id 0, so the client still learns of the
    // failure.
    for (rm_attribute_id_t id : recorded) response->addResponse(static_cast<std::int32_t>(id), error);
    if (recorded.empty()) response->addResponse(0, error);
    cu_rel_error_1(error);
    response->complete();
    if (update != nullptr) {
      if (begun) ctl->cancelUpd(update);
      ctl->deleteUpdObj(update);
    }
    // Trees that were locked are informed after a failure too, not only after a change.
    if (treesLocked && gpWEXAQ != nullptr) informTrees(*gpWEXAQ, trees, true);
    for (Root* root : trees) root->decRef(false);
    group->decRef(false);
    return;
  }
  ctl->CMDComplete(update);
  ctl->deleteUpdObj(update);

  // From here on the registry has accepted the change, and only now is the group object touched.
  // The structure borrows its pointers from the caller's values, so it must be used up before this
  // function returns.
  RG::Change change;
  if (allowedNode != nullptr) {
    change.allowedNode = allowedNode;
    change.allowedNodeObj = allowedObj;
  }
  change.name = name;
  change.memberLocation = memberLocation;
  change.priority = priority;
  change.desiredState = nominal == 0 ? TARN_OPSTATE_ONLINE : TARN_OPSTATE_OFFLINE;
  change.excludedList = excluded;
  change.subscription = subscription;
  // The request list reaches the group through the commit call-back, on
  // this node as on every other.
  group->changeRGObj(change);
  // A change that touches the trees takes precedence. Name together with Priority sets both flags
  // and goes through informTrees alone; Name by itself queues the engine work.
  if (chgTree) {
    if (gpWEXAQ != nullptr) informTrees(*gpWEXAQ, trees, true);
  } else if (modifyTree) {
    group->setModified(nameChanged ? 5 : 4);
    queueEngineWork(group, MODIFY_ATTRIBUTES);
  }
  for (Root* root : trees) root->decRef(false);
  if (!notified.empty())
    notifyPersistentResourceAttrsModified(notified.data(), static_cast<std::uint32_t>(notified.size()));
  response->complete();
  if (!recorded.empty() && testMonitoringFlag(kDynResConfigChanged)) {
    // The state is raised only for the length of the report and then dropped again, so monitors
    // see each configuration change as a pulse.
    setConfigChangedState(1);
    reportDyn(kDynResConfigChanged);
    setConfigChangedState(0);
  }
  group->decRef(false);
}

// ---- actions ----

void ResourceGroupRcp::invokeAction(moxa_rmf2v::RMActionResponse* response, std::int32_t actionId,
                                    const qn_structured_data* input) {
  std::uint32_t masterNode = 0;
  if (getRsrcRccp()->getCore()->redirectRequest(&masterNode)) {
    tarnTrace(2, "ResourceGroupRcp::invokeAction: redirected to the master, node %u", masterNode);
    response->redirect(getRsrcRccp()->getCore()->getMasterID());
    return;
  }
  const char* name = actionName(*this, actionId);
  switch (actionId) {
    case kActSubmit:
      return submitRequest(response, actionId, input, name);
    case kActList:
      return listRequest(response, actionId, input, name);
    case kActSubscribe:
      return subscribe(response, actionId, input, name);
    case kActUnsubscribe:
      return unsubscribe(response, actionId, input, name);
    default:
      answerAction(response,
                   family::commonError(moxa_rmf::RM_E_ACTION_ID, "ResourceGroupRcp::invokeAction", __LINE__));
  }
}

void ResourceGroupRcp::submitRequest(moxa_rmf2v::RMActionResponse* response, std::int32_t actionId,
                                     const qn_structured_data* input, const char* actionName) {
  static const char* const kFn = "ResourceGroupRcp::submitRequest";
  tarnTrace(2, "%s: action %d (%s)", kFn, actionId, actionName);
  ZENOR* core = gpZENOR.load();
  RG* group = takeGroup();
  // Either of the two can be missing. A group already taken has to be given back even when it is
  // the core object that is absent.
  if (core == nullptr || group == nullptr) {
    if (group != nullptr) group->decRef(false);
    answerAction(response, core == nullptr ? refusal(CMD_TOO_EARLY, kFn) : noGroupError(kFn));
    return;
  }
  SubmitInput in;
  if (!parseSubmitInput(input, true, &in)) {
    group->decRef(false);
    answerAction(response, rowError(kErrInput, kRowActionInput, kFn, actionName));
    return;
  }
  cu_error_t* error = nullptr;
  std::vector<unsigned char> token;
  // Checked alike on both paths: the registry's and the peers'.
  RequestList stored = group->copyRequests();
  RequestError err;
  MoveRecord move = MoveRecord::Keep;
  // Besides the request itself, this call decides whether the cluster's move record is to be set,
  // cleared or kept, based on the stored requests and the context gathered from the group.
  std::optional<request> made = makeRequest(in, stored, contextOf(*group, *core), err, move);
  if (const auto caller = moxa_rmf2v::RMCurrentCaller(); made && caller) made->callerUid = caller->uid;
  // The record is set before the request is queued or sent. If that step fails it is cleared again
  // below, so a move request that went nowhere does not leave a move in progress.
  if (move == MoveRecord::Set) core->setMoveInProgress(group);
  if (move == MoveRecord::Clear) core->clearMoveInProgress(group);
  // On the registry path the new list is written as the Requests attribute, and the group takes it
  // over in chgResourceCommitted. On the other path the request itself travels to the nodes as a
  // message.
  if ((core->getOperationalFlags() & kOpFlagRegistryRequests) != 0) {
    if (!made) {
      error = requestError(err, kFn);
    } else {
      std::vector<request> value;
      if (makeRequestList(stored, &*made, false, value)) {
        qn_array_t* list = toRequestsValue(value);
        // queueRequestUpd owns the list from this call on and frees it on failure as well, so it
        // must not be freed here. True can mean merely queued: the client may get its token before
        // the list is staged.
        if (list == nullptr || !queueRequestUpd(group, *getResourceHandle(), getMyObjectId(), list)) {
          if (move == MoveRecord::Set) core->clearMoveInProgress(group);
          error = rowError(kRowNoReplication, kRowNoReplication, kFn);
        } else {
          const auto* b = reinterpret_cast<const unsigned char*>(&made->token);
          token.assign(b, b + kTokenBytes);
        }
      }
    }
  } else {
    // The peer path: the request goes to every node as a request message,
    // and this node (the master) answers once it has applied it itself.
    const PeerSend sent = made ? sendToPeers(*group, *made) : PeerSend::NotApplied;
    // Tested first, because a request that was not made also has NotApplied as its send result and
    // should be answered with the reason the checks gave.
    if (!made) {
      error = requestError(err, kFn);
    } else if (sent != PeerSend::Applied) {
      tarnTrace(1, "%s: the request of %s %s", kFn, group->getNameConst(),
                sent == PeerSend::NoSender ? "has no way to the peers" : "was not applied");
      if (move == MoveRecord::Set) core->clearMoveInProgress(group);
      error = rowError(kErrInput, kRowNotCarriedOut, kFn);
    } else {
      const auto* b = reinterpret_cast<const unsigned char*>(&made->token);
      token.assign(b, b + kTokenBytes);
    }
  }
  // Only a request that was accepted is logged. This comes before the group is released, since the
  // line contains its name.
  if (error == nullptr && made)
    qn::nodeLog(LOG_NOTICE, "Quor.Morvane", requestAuditLine(*made, group->getNameConst()));
  group->decRef(false);
  if (error != nullptr) {
    answerAction(response, error);
    return;
  }
  // The answer has two elements: the token's raw bytes and a 32-bit zero. The request is already
  // queued or applied at this point, so failing to build the answer does not undo it.
  qn_binary_t* bin = RMMakeBinary(token.data(), static_cast<std::uint32_t>(token.size()));
  qn_structured_data* out = bin != nullptr ? RMMakeSdImm(2, QN_BINARY_PTR, bin, QN_UINT32, 0u) : nullptr;
  std::free(bin);
  if (out == nullptr) {
    answerAction(response, family::commonError(moxa_rmf::RM_E_FAILED, kFn, __LINE__));
    return;
  }
  response->setOutput(out);
  response->complete();
  std::free(out);
}

bool ResourceGroupRcp::queueRequestUpd(RG* group, const qn_resource_handle& handle, std::uint32_t objectType,
                                       qn_array_t* list) {
  // The step has to be registered before the update can be queued, because a queued update reaches
  // doRequestUpd only through requestStep.
  installRequestStep();
  auto* load = new RequestUpd{handle, objectType, list};
  UpdCtl* ctl = gpUpdCtl;
  UpdObj* update = ctl != nullptr ? ctl->newUpdObj(Tarn_UPD, group) : nullptr;
  if (update == nullptr) {
    freeRequestUpd(load);
    return false;
  }
  // The load travels as the update's changed object, which is where doRequestUpd and requestStep
  // pick it up. From here on the step frees it, not this function.
  update->setTarnParms(CHG_SUBMITREQUEST, group, load, nullptr);
  const int rc = ctl->bgnUpdate(update);
  if (rc == UPD_QUEUED_RC) return true;
  // Not queued: the step runs here with the begin's result.
  const int end = doRequestUpd(rc, update);
  // A pending end is still under way, so the update is descheduled here only when the step has
  // really finished with it.
  if (end != UPD_PENDING_RC) update->descheduled();
  // The result tells whether the update was owned when it began, not how its end came out.
  return rc == UPD_OWNED_RC;
}

int ResourceGroupRcp::doRequestUpd(int rc, UpdObj* update) {
  static const char* const kFn = "ResourceGroupRcp::doRequestUpd";
  auto* load = static_cast<RequestUpd*>(update->getTarnParms().changedObject);
  tarnTrace(2, "%s: start (%d)", kFn, rc);
  UpdCtl* ctl = update->controller();
  // Without ownership of the update nothing may be staged. The load is still freed here, and the
  // begin's code is returned unchanged.
  if (load == nullptr || rc != UPD_OWNED_RC || ctl == nullptr) {
    freeRequestUpd(load);
    update->setTarnParms(CHG_SUBMITREQUEST, update->getTarnParms().resource, nullptr, nullptr);
    tarnTrace(2, "%s: end, nothing staged", kFn);
    return rc;
  }
  try {
    rm_attribute_value v{};
    v.rm_attribute_id = kAttrRequests;
    v.rm_data_type = QN_SD_PTR_ARRAY;
    // The value only borrows the list, so the load must outlive the chgResource call and is freed
    // after it, on success and failure alike.
    v.rm_value.array = load->list;
    ctl->registry()->chgResource(load->objectType, &load->handle, &v, 1, nullptr);
  } catch (const std::exception& ex) {
    // The client has its token already; the stored list stays as it was.
    cu_error_t* e = rowError(kRowReplicationFailed, kRowReplicationFailed, kFn);
    tarnTrace(1, "%s: request list not staged: %s", kFn, ex.what());
    if (e != nullptr) cu_rel_error_1(e);
  }
  freeRequestUpd(load);
  // Clearing the pointer right after the free keeps the end call in requestStep from freeing the
  // same load again.
  update->setTarnParms(CHG_SUBMITREQUEST, update->getTarnParms().resource, nullptr, nullptr);
  // The update is ended even when staging threw, so that it does not stay open.
  const int end = ctl->endUpdate(update);
  tarnTrace(2, "%s: end (%s)", kFn, updRcName(end));
  return end;
}

// The update's parameters are read and renewed only by its own work
// items, which run one after the other on the timer worker.
void ResourceGroupRcp::requestStep(UpdObj* update, int reason) {
  // The step is called for more than one reason. Once the begin is done the list is staged; any
  // other reason is treated as the end, where a load is left only if doRequestUpd did not get to
  // run.
  if (reason == BGN_DONE) {
    doRequestUpd(update->getRC(), update);
    return;
  }
  // The end: nothing waits for it; a list not yet staged is freed.
  freeRequestUpd(static_cast<RequestUpd*>(update->getTarnParms().changedObject));
  update->setTarnParms(CHG_SUBMITREQUEST, update->getTarnParms().resource, nullptr, nullptr);
  tarnTrace(2, "ResourceGroupRcp: request update ended (%s)", updRcName(update->getRC()));
}

ResourceGroupRcp::PeerSend ResourceGroupRcp::sendToPeers(ResBase& target, const request& made) {
  ResBase::RequestSend send;
  void* ctx;
  {
    // Both pointers are copied under the lock and used after it is released, because the send
    // below waits for the request to be applied, and setRequestSender should not be held up that
    // long.
    std::lock_guard<std::mutex> lk(gSenderMu);
    send = gSender;
    ctx = gSenderCtx;
  }
  if (send == nullptr) return PeerSend::NoSender;
  RequestPayload p;
  p.handle = *target.getRsrcHndl();
  p.priority = made.priority;
  p.action = made.action;
  p.token = made.token;
  // The message has no notion of an absent text, so a missing source, user or comment is sent as
  // an empty string; missing node ids leave the payload's own default.
  p.source = made.source.value_or("");
  if (made.nodeIDs) p.nodeIDs = *made.nodeIDs;
  p.userID = made.userID.value_or("");
  p.comments = made.comments.value_or("");
  return target.sendRequestAndWait(encodeRequestPayload(p, kReqMsgSpare), send, ctx,
                                   ResBase::kRequestWaitBound)
             ? PeerSend::Applied
             : PeerSend::NotApplied;
}

void ResourceGroupRcp::setRequestSender(ResBase::RequestSend send, void* ctx) {
  std::lock_guard<std::mutex> lk(gSenderMu);
  gSender = send;
  gSenderCtx = ctx;
}

void ResourceGroupRcp::listRequest(moxa_rmf2v::RMActionResponse* response, std::int32_t actionId,
                                   const qn_structured_data* input, const char* actionName) {
  static const char* const kFn = "ResourceGroupRcp::listRequest";
  tarnTrace(2, "%s: action %d", kFn, actionId);
  if (!ZENOR::codeEnabled(kLevelExcludedList)) {
    answerAction(response, rowError(kErrInput, kRowNotSupported, kFn));
    return;
  }
  std::uint32_t option = 0;
  if (input != nullptr) {
    // The element count is tested before the first element is read, so an empty structure is
    // refused and not accessed. Elements after the first are ignored. Leaving out the input
    // altogether is allowed and keeps option 0.
    const bool ok = input->element_count >= 1 && input->elements[0].data_type == QN_UINT32 &&
                    (input->elements[0].value.u32 == 1 || input->elements[0].value.u32 == 2);
    if (!ok) {
      answerAction(response, rowError(kErrInput, kRowActionInput, kFn, actionName));
      return;
    }
    option = input->elements[0].value.u32;
  }
  RG* group = takeGroup();
  if (group == nullptr) {
    answerAction(response, noGroupError(kFn));
    return;
  }
  // Option 2 lists the requests with their nodes; 0 and 1 without.
  const std::string text = group->listRequest(option == 2);
  // The text is a copy of its own, so the group can be released before the answer is built.
  group->decRef(false);
  qn_binary_t* bin = RMMakeBinary(text.data(), static_cast<std::uint32_t>(text.size()));
  qn_structured_data* out = bin != nullptr ? RMMakeSdImm(1, QN_BINARY_PTR, bin) : nullptr;
  std::free(bin);
  if (out == nullptr) {
    answerAction(response, family::commonError(moxa_rmf::RM_E_FAILED, kFn, __LINE__));
    return;
  }
  response->setOutput(out);
  response->complete();
  std::free(out);
}

void ResourceGroupRcp::subscribe(moxa_rmf2v::RMActionResponse* response, std::int32_t actionId,
                                 const qn_structured_data*, const char* actionName) {
  // Not served: a client that calls it hears so instead of waiting.
  tarnTrace(2, "ResourceGroupRcp::subscribe: action %d (%s) not served", actionId, actionName);
  answerAction(response,
               family::commonError(moxa_rmf::RM_E_ACTION_ID, "ResourceGroupRcp::subscribe", __LINE__));
}

void ResourceGroupRcp::unsubscribe(moxa_rmf2v::RMActionResponse* response, std::int32_t actionId,
                                   const qn_structured_data*, const char* actionName) {
  tarnTrace(2, "ResourceGroupRcp::unsubscribe: action %d (%s) not served", actionId, actionName);
  answerAction(response,
               family::commonError(moxa_rmf::RM_E_ACTION_ID, "ResourceGroupRcp::unsubscribe", __LINE__));
}

// ---- commit ----

void ResourceGroupRcp::chgResourceCommitted(const rm_attribute_value* values, std::uint32_t count,
                                            const qn_structured_data*) {
  ZENOR* core = gpZENOR.load();
  if (core != nullptr && !core->isMaster() && (core->getOperationalFlags() & kOpFlagPeerObjects) != 0)
    tarnTrace(2, "ResourceGroupRcp::chgResourceCommitted: %u values of %s", count, getName().c_str());
  for (std::uint32_t i = 0; i < count; ++i) {
    // Requests is the one attribute applied from the commit. The others reach the group through
    // changeRGObj in setAttributeValues.
    if (values[i].rm_attribute_id != kAttrRequests) continue;
    tarnTrace(2, "ResourceGroupRcp::chgResourceCommitted: Requests of %s", getName().c_str());
    if (RG* group = takeGroup()) {
      // A value of another data type is handed over as a null list, so the array member of the
      // union is read only when it is the one in use.
      group->setRequests(values[i].rm_data_type == QN_SD_PTR_ARRAY ? values[i].rm_value.array : nullptr);
      group->decRef(false);
    }
  }
}

// ---- values pushed in ----

void ResourceGroupRcp::reportDyn(rm_attribute_id_t id) {
  // Nothing is reported unless the attribute is being monitored. The setters store their value
  // first, so a later dynValue call finds it either way.
  if (testMonitoringFlag(id)) reportDynAttributeValues(&id, 1, nullptr);
}

void ResourceGroupRcp::setDynAttrValue(rm_attribute_id_t id, const qn_value_t& value) {
  {
    // This lock ends with the block, before reportDyn is called, because dynValue takes the same
    // lock to read the value.
    qn::MutexLock lk(valueMu_);
    switch (id) {
      case kDynOpState:
        itsOpState = value.u32;
        break;
      case kDynTopGroup:
        pItsTopGroup = value.str != nullptr ? value.str : "";
        break;
      case kDynMoveStatus: {
        qn_value_t copy{};
        // The new value is copied before the old one is freed. If it is null or the copy fails,
        // the previous move status stays and no report goes out.
        if (value.sd == nullptr || RMDupValue(QN_SD_PTR, &value, &copy) != 0) return;
        free(itspMoveStatus);
        itspMoveStatus = copy.sd;
        break;
      }
      case kDynConfigValidity:
        pItsConfigValid = value.str != nullptr ? value.str : "";
        break;
      case kDynLockState:
        // Pushed with every state the group publishes: only a change is
        // reported.
        if (!ZENOR::codeEnabled(kLevelLockState) || itsLockState == value.u32) return;
        itsLockState = value.u32;
        break;
      default:
        // Ids without a case are neither stored nor reported. The automation details are among
        // them, as they come in through setAutoDetails and setActiveRequest.
        return;
    }
  }
  reportDyn(id);
}

// Both callers hold the table's lock around this call and keep it while they use the answer, which
// would otherwise be out of date as soon as it was given.
bool ResourceGroupRcp::listedLocked() {
  return gpRcpGlobalTable != nullptr && gpRcpGlobalTable->erase(this, false, true);
}

void ResourceGroupRcp::setAutoDetails(const std::uint32_t* words, const char* constituent,
                                      std::uint32_t count) {
  tarnTrace(3, "ResourceGroupRcp::setAutoDetails %s: %u words", getName().c_str(), count);
  if (gpRcpGlobalTable == nullptr) return;
  // The table stays locked until after the report. The order is table first, then valueMu_; the
  // destructor has finished with the list before it takes valueMu_, so the two do not cross.
  gpRcpGlobalTable->lock();
  if (words == nullptr || !listedLocked() || !canPublish()) {
    gpRcpGlobalTable->unlock();
    tarnTrace(3, "ResourceGroupRcp::setAutoDetails %s: not taken", getName().c_str());
    return;
  }
  {
    qn::MutexLock lk(valueMu_);
    // Words 0 to 6 are elements 0 to 6, words 7 on elements 9 on: every
    // word given has its element.
    const std::uint32_t n = count < 11 ? count : 11;
    // With 15 words given, the first 11 are copied; with 5, words 5 to 10 keep what an earlier
    // call stored.
    for (std::uint32_t i = 0; i < n; ++i) itsAutoDetails.words[i] = words[i];
    itsAutoDetails.constituent = constituent != nullptr ? constituent : "";
  }
  reportDyn(kDynAutoDetails);
  gpRcpGlobalTable->unlock();
}

void ResourceGroupRcp::setActiveRequest(const char* text) {
  tarnTrace(3, "ResourceGroupRcp::setActiveRequest %s: %s", getName().c_str(),
            text != nullptr ? text : "(null)");
  if (gpRcpGlobalTable == nullptr) return;
  gpRcpGlobalTable->lock();
  // An empty text is accepted and replaces the stored request; only null is turned away. Unlike
  // setAutoDetails, this does not ask canPublish().
  if (text == nullptr || !listedLocked()) {
    gpRcpGlobalTable->unlock();
    tarnTrace(3, "ResourceGroupRcp::setActiveRequest %s: not taken", getName().c_str());
    return;
  }
  {
    qn::MutexLock lk(valueMu_);
    // The request text shares the automation details with the words, so it is replaced alone and
    // the report then covers the whole attribute.
    itsAutoDetails.request = text;
  }
  reportDyn(kDynAutoDetails);
  gpRcpGlobalTable->unlock();
}

bool ResourceGroupRcp::dynValue(rm_attribute_id_t id, rm_attribute_value* value) {
  qn::MutexLock lk(valueMu_);
  switch (id) {
    case kDynOpState:
      value->rm_value.u32 = itsOpState;
      return true;
    case kDynTopGroup:
      text(value, pItsTopGroup);
      return true;
    case kDynAutoDetails:
      value->rm_value.sd = itsAutoDetails.makeSd();
      return true;
    case kDynMoveStatus: {
      // The caller gets a copy, because setDynAttrValue may free the stored structure as soon as
      // the lock is released. Without a stored move status, or when copying fails, the result is
      // false.
      qn_value_t src{};
      src.sd = itspMoveStatus;
      return itspMoveStatus != nullptr && RMDupValue(QN_SD_PTR, &src, &value->rm_value) == 0;
    }
    case kDynConfigValidity:
      text(value, pItsConfigValid);
      return true;
    case kDynLockState:
      value->rm_value.u32 = itsLockState;
      return true;
    default:
      return false;
  }
}

}  // namespace morvane_rsrc

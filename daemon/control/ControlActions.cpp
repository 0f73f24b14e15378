/*
 * Describes the actions of the control class and carries them out. The tables give each action its
 * input and output layout, and invokeClassAction checks whether the command is allowed and whether
 * this node is the master before it dispatches on the action id. The handlers check their input by
 * position and type, let the shared ControlCore do the work and answer through the
 * ControlResponse, with a result or an error. Ids, layouts and handlers are tied together by
 * position alone, so the order of the tables has to be kept.
 */
#include "morvane/control/ControlActions.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "morvane/control/ControlCleanupList.h"
#include "morvane/control/ControlCore.h"
#include "morvane/control/ControlResponse.h"
#include "morvane/update/CodeMigration.h"
#include "ControlErrors.h"
#include "ixo_qxt.h"
#include "morvane/classes/StateRecords.h"

using namespace control;

namespace {

using moxa_rmf::RMActionDefs;
using moxa_rmf::RMSdDef;
using moxa_rmf::RMSdElementDef;

// The handlers read elements by index and not by these names. A change of order or type here needs
// the same change in the handler.
const RMSdElementDef kCoordIn[] = {
    {"Operation", QN_UINT32}, {"Cluster Name", QN_CHAR_PTR}, {"Node Name", QN_CHAR_PTR}};
const RMSdElementDef kCoordOut[] = {{"Result", QN_UINT32}, {"Message", QN_CHAR_PTR}};
const RMSdElementDef kDiagIn[] = {{"Resource Name", QN_CHAR_PTR}};
const RMSdElementDef kDiagOut[] = {{"Diagnosis", QN_CHAR_PTR}};
const RMSdElementDef kReplaceIn[] = {{"UserName", QN_CHAR_PTR}, {"Action", QN_UINT32}};
const RMSdElementDef kRetCode[] = {{"RetCode", QN_UINT32}};
// The engine command buffer is bytes, and declared so.
const RMSdElementDef kQxtIn[] = {{"QXTInput", QN_BINARY_PTR}};
const RMSdElementDef kQxtOut[] = {{"QXTOutput", QN_BINARY_PTR}};
// Only the first two elements are required by completeMigration. A missing or zero TimeOutValue
// leaves the core's time-out as it is.
const RMSdElementDef kMigrIn[] = {
    {"Options", QN_UINT32}, {"NewActiveVersion", QN_CHAR_PTR}, {"TimeOutValue", QN_UINT32}};
const RMSdElementDef kResult[] = {{"Result", QN_UINT32}};
const RMSdElementDef kClientIn[] = {{"Usage", QN_UINT32}, {"NodeId", QN_UINT64}};
const RMSdElementDef kSimIn[] = {{"Name", QN_CHAR_PTR_ARRAY},   {"Step", QN_UINT32_ARRAY},
                                 {"Prio", QN_UINT32_ARRAY},     {"Action", QN_UINT32_ARRAY},
                                 {"Source", QN_CHAR_PTR_ARRAY}, {"Node", QN_CHAR_PTR_ARRAY}};
// What a simulation answers: one entry per recorded order.
const RMSdElementDef kSimOut[] = {
    {"ResultName", QN_CHAR_PTR_ARRAY}, {"ResultStep", QN_UINT32_ARRAY}, {"ResultAction", QN_UINT32_ARRAY}};
const RMSdElementDef kDirtyIn[] = {{"Resource", QN_RSRC_HANDLE_PTR}, {"OpCode", QN_UINT32}};
const RMSdElementDef kDirtyOut[] = {{"ResultAction", QN_UINT32}};
const RMSdElementDef kEngineIn[] = {{"StartOrStop", QN_UINT32}};
const RMSdElementDef kSubIn[] = {{"RHList", QN_RSRC_HANDLE_PTR_ARRAY},
                                 {"Consumer", QN_CHAR_PTR},
                                 {"EventFamily", QN_UINT32},
                                 {"EventFilter", QN_UINT64}};
// The listing takes the resource and answers one entry per subscription.
const RMSdElementDef kListIn[] = {{"Resource", QN_RSRC_HANDLE_PTR}};
const RMSdElementDef kListOut[] = {
    {"Consumer", QN_CHAR_PTR_ARRAY}, {"EventFamily", QN_UINT32_ARRAY}, {"EventFilter", QN_UINT64_ARRAY}};
const RMSdElementDef kDiagRhIn[] = {{"Resource", QN_RSRC_HANDLE_PTR}};

// The count is passed by hand, so it has to be changed together with the number of elements in the
// layout.
constexpr RMSdDef sd(const RMSdElementDef* e, std::uint32_t n) { return RMSdDef{n, e}; }
// The action table points into this array by position, so a new layout belongs at the end.
// Inserting one in the middle would shift the layouts of the actions that follow. This is why
// kListIn stands last, at 19, away from kListOut at 17.
const RMSdDef kSd[] = {sd(kCoordIn, 3),   sd(kCoordOut, 2), sd(kDiagIn, 1),   sd(kDiagOut, 1),
                       sd(kReplaceIn, 2), sd(kRetCode, 1),  sd(kQxtIn, 1),    sd(kQxtOut, 1),
                       sd(kMigrIn, 3),    sd(kResult, 1),   sd(kClientIn, 2), sd(kSimIn, 6),
                       sd(kSimOut, 3),    sd(kDirtyIn, 2),  sd(kDirtyOut, 1), sd(kEngineIn, 1),
                       sd(kSubIn, 4),     sd(kListOut, 3),  sd(kDiagRhIn, 1), sd(kListIn, 1)};

constexpr auto kChanges = moxa_rmf::RM_ACTION_CHANGES_STATE;
constexpr auto kReads = moxa_rmf::RM_ACTION_READS_ONLY;
// The action id is the index into this table. The two rows without a name keep positions 6 and 7
// occupied; without them zalsimul would move from 8 to 6 and the later actions with it. The name
// zaldiag appears twice, once with a text as input and once with a resource handle, so a name
// alone does not identify an action.
const RMActionDefs kActions[kControlActionCount] = {
    {"configCoordination", &kSd[0], &kSd[1], 0x3, {0x02}, kChanges},
    {"zaldiag", &kSd[2], &kSd[3], 0x3, {0x02}, kReads},
    {"ZalReplaceConfig", &kSd[4], &kSd[5], 0x3, {0x02}, kChanges},
    {"zalQXT", &kSd[6], &kSd[7], 0x3, {0x02}, kChanges},
    {"CompleteMigration", &kSd[8], &kSd[9], 0x3, {0x02}, kChanges},
    {"ReplaceConfigClient", &kSd[10], &kSd[5], 0x3, {0x02}, kChanges},
    {"", nullptr, nullptr, 0, {0}, kChanges},
    {"", nullptr, nullptr, 0, {0}, kChanges},
    {"zalsimul", &kSd[11], &kSd[12], 0x3, {0x02}, kReads},
    {"handleDirtyBit", &kSd[13], &kSd[14], 0x3, {0x02}, kChanges},
    {"controlAutomationEngine", &kSd[15], nullptr, 0x3, {0x02}, kChanges},
    {"submitSubscription", &kSd[16], nullptr, 0x3, {0x02}, kChanges},
    {"listSubscription", &kSd[19], &kSd[17], 0x3, {0x02}, kReads},
    {"zaldiag", &kSd[18], &kSd[3], 0x3, {0x02}, kReads},
};

// A null input counts as one without elements, which lets the handlers test their input without a
// null check of their own.
std::uint32_t elements(const qn_structured_data* in) { return in != nullptr ? in->element_count : 0; }
bool isType(const qn_structured_data* in, std::uint32_t i, qn_data_type_t t) {
  // The bound is tested before the element is read, so an optional element can be probed directly.
  // A true result says nothing about the pointer inside, which the handlers test separately.
  return i < elements(in) && in->elements[i].data_type == t;
}

void answerError(ControlResponse& r, const Error& e) {
  r.error(kWholeCommand, e.get());
  r.complete();
}
void answerInput(ControlResponse& r, std::uint32_t id) {
  // The id indexes the action table, so it must be a valid action id. The handlers pass their own.
  answerError(r, rowError(kErrControl, kRowActionInput, kActions[id].pName));
}
void answerSd(ControlResponse& r, qn_structured_data* out) {
  r.output(out);
  // The output is freed here, so this function takes ownership and a caller must not touch the
  // structure afterwards.
  std::free(out);
  r.complete();
}
void answerU32(ControlResponse& r, std::uint32_t v) { answerSd(r, RMMakeSdImm(1, QN_UINT32, v)); }

// An output of arrays, one element each (the elements are copied).
struct OutArray {
  qn_data_type_t type;
  // A reference and not a copy: the vectors have to live until answerArrays returns.
  const std::vector<qn_value_t>& values;
};
// Builds one array for each entry and sends them as one output. The arrays should have equal
// lengths, as a reader matches them by index; the callers ensure this by adding one value to each
// vector per pass.
void answerArrays(ControlResponse& r, std::initializer_list<OutArray> arrays) {
  std::vector<qn_sd_element_t> elements;
  for (const OutArray& a : arrays) {
    qn_sd_element_t e{};
    e.data_type = a.type;
    e.value.array = RMMakeArray(a.type, a.values.data(), static_cast<std::uint32_t>(a.values.size()));
    elements.push_back(e);
  }
  answerSd(r, RMMakeSd(elements.data(), static_cast<std::uint32_t>(elements.size())));
  // The arrays are this function's own and are released only after the output built from them has
  // been sent.
  for (qn_sd_element_t& e : elements) std::free(e.value.array);
}

// The text of a message row with its argument, from the catalogue.
std::string rowText(int row, const char* arg) {
  // If the row gives no error or the catalogue has no text, the result is an empty string, so a
  // caller still has a valid text to send. The text is copied before it goes back to the
  // catalogue.
  Error e = rowError(kErrControl, row, arg);
  char* text = nullptr;
  std::string out;
  if (e && cu_get_errmsg_1(e.get(), &text) == 0 && text != nullptr) {
    out = text;
    cu_rel_errmsg_1(text);
  }
  return out;
}

// Whether this action, with this input, changes the domain's state.
bool changesState(std::uint32_t id, const qn_structured_data* in) {
  // The operation code decides here and not the table: 0 only reads the flag, so it stays possible
  // while changes are refused. Malformed input counts as no change too and is turned down later by
  // the handler.
  if (id == kActHandleDirtyBit) return isType(in, 1, QN_UINT32) && in->elements[1].value.u32 != 0;
  // The range test comes first because the id is the caller's and would otherwise index past the
  // table.
  return id < kControlActionCount && kActions[id].effect == kChanges;
}

}  // namespace

// The rows without a name are included, so that a position in the span is still the action id.
std::span<const moxa_rmf::RMActionDefs> controlClassActions() { return kActions; }

// Reads exactly six hexadecimal numbers separated by blanks, with or without 0x. The handle is
// written only after all six have passed, so a failure leaves it untouched.
bool parseHandleText(const char* text, qn_resource_handle* h) {
  if (text == nullptr) return false;
  unsigned long v[6];
  const char* p = text;
  for (unsigned long& x : v) {
    while (*p == ' ') ++p;
    if (*p == '\0') return false;
    char* end = nullptr;
    x = std::strtoul(p, &end, 16);
    // Rejects a piece without digits and one with a foreign character after them, such as "12g".
    if (end == p || (*end != ' ' && *end != '\0')) return false;
    p = end;
  }
  while (*p == ' ') ++p;
  // Text after the sixth number is an error. The first two numbers share one 32-bit header, so
  // each has to fit into 16 bits.
  if (*p != '\0' || v[0] > 0xffff || v[1] > 0xffff) return false;
  for (int i = 2; i < 6; ++i)
    if (v[i] > 0xffffffffUL) return false;
  // The first number becomes the upper half: "6001 ffff" at the start gives the header 0x6001ffff.
  h->header = static_cast<std::uint32_t>(v[0] << 16 | v[1]);
  h->id1 = static_cast<std::uint32_t>(v[2]);
  h->id2 = static_cast<std::uint32_t>(v[3]);
  h->id3 = static_cast<std::uint32_t>(v[4]);
  h->id4 = static_cast<std::uint32_t>(v[5]);
  return true;
}

// Tells names from handle texts: a slash anywhere, or Cluster or ALL in either case, makes it a
// name. zaldiag tries to parse whatever is left as a handle.
bool diagnosedByName(const char* name) {
  return name != nullptr && (std::strchr(name, '/') != nullptr || strcasecmp(name, "Cluster") == 0 ||
                             strcasecmp(name, "ALL") == 0);
}

ControlActions::ControlActions(ControlCore& core, ControlCleanupList& cleanup)
    : core_(core), cleanup_(cleanup) {}

void ControlActions::invokeClassAction(ControlResponse& r, std::uint32_t id, const qn_structured_data* in) {
  // Comes before the master test, so a command that is not allowed is refused on this node instead
  // of being redirected. Actions that only read skip this step.
  if (changesState(id, in)) {
    if (Error e = refusal(core_.cmdAllowed())) return answerError(r, e);
  }
  // Reading actions are redirected as well, so the handlers below run only on the master.
  if (!core_.isMaster()) return r.redirect(core_.masterId());
  switch (id) {
    case kActConfigCoordination:
      return configCoordination(r, in);
    case kActZaldiag:
    case kActZaldiagHandle:
      // The id is passed on because it alone tells zaldiag whether to expect a text or a handle.
      return zaldiag(r, id, in);
    case kActZalQXT:
      return zalQXT(r, in);
    case kActCompleteMigration:
      return completeMigration(r, in);
    case kActZalsimul:
      return zalsimul(r, in);
    case kActHandleDirtyBit:
      return handleDirtyBit(r, in);
    case kActControlAutomationEngine:
      return controlAutomationEngine(r, in);
    case kActSubmitSubscription:
      return submitSubscription(r, in);
    case kActListSubscription:
      return listSubscription(r, in);
    default:
      // ZalReplaceConfig and ReplaceConfigClient carry no behaviour, and
      // no other id is an action: the caller still gets its answer.
      return answerError(r, commonError(kErrUnsupported));
  }
}

void ControlActions::configCoordination(ControlResponse& r, const qn_structured_data* in) {
  // The cluster name must be present for all operations. The node name may be null here, since
  // only operation 1 uses it.
  if (elements(in) != 3 || !isType(in, 0, QN_UINT32) || !isType(in, 1, QN_CHAR_PTR) ||
      !isType(in, 2, QN_CHAR_PTR) || in->elements[1].value.str == nullptr ||
      *in->elements[1].value.str == '\0')
    return answerInput(r, kActConfigCoordination);
  const std::uint32_t op = in->elements[0].value.u32;
  const std::string cluster = in->elements[1].value.str;
  const char* node = in->elements[2].value.str;
  std::vector<std::string> nodes;
  // Operation 1 takes the one node named, which must exist; the cluster name is not compared.
  // Operations 0 and 2 take all nodes of the cluster, and there the name has to match.
  if (op == 1) {
    if (node == nullptr || !core_.nodeExists(node)) return answerInput(r, kActConfigCoordination);
    nodes.push_back(node);
  } else if (op == 0 || op == 2) {
    if (cluster != core_.clusterName()) return answerInput(r, kActConfigCoordination);
    nodes = core_.nodeNames();
  } else {
    return answerInput(r, kActConfigCoordination);
  }
  // Points into nodes, which is not changed any more, and stays null when no node was refused. The
  // loop ends at the first refusal, so the message names that node and later ones are not asked.
  const std::string* refused = nullptr;
  for (const std::string& n : nodes)
    if (!core_.excludeNode(n)) {
      refused = &n;
      break;
    }
  if (refused == nullptr) {
    const std::string text = rowText(kRowNodeFree, "");
    // Result 1 means that no node was refused, and 0 below that one was. Both are normal answers
    // with a message, not command errors.
    return answerSd(r, RMMakeSdImm(2, QN_UINT32, 1u, QN_CHAR_PTR, text.c_str()));
  }
  const std::string text = rowText(kRowNodeBusy, refused->empty() ? "UNKNOWN" : refused->c_str());
  answerSd(r, RMMakeSdImm(2, QN_UINT32, 0u, QN_CHAR_PTR, text.c_str()));
}

// Goes from the form of the input to the version range, the compatibility and the membership, and
// only then changes anything. The order decides which error a caller sees when several apply.
void ControlActions::completeMigration(ControlResponse& r, const qn_structured_data* in) {
  const std::uint32_t n = elements(in);
  if (n < 2 || !isType(in, 1, QN_CHAR_PTR) || in->elements[1].value.str == nullptr)
    return answerError(r, rowError(kErrControl, kRowVersionRange, ""));
  if (!isType(in, 0, QN_UINT32)) return answerInput(r, kActCompleteMigration);
  const char* text = in->elements[1].value.str;
  if (std::strlen(text) > 15) return answerInput(r, kActCompleteMigration);
  const std::uint32_t version = cvtVersionToNumeric(text);
  // A conversion result of 0 stands for a text that gives no usable version.
  if (version == 0) return answerError(r, rowError(kErrControl, kRowVersionRange, text));
  const std::uint32_t active = core_.activeVersion();
  const std::uint32_t installed = core_.installedVersion();
  if (version < active || version > installed)
    return answerError(r, rowError(kErrControl, kRowVersionOrder, text, versionText(installed).c_str(),
                                   versionText(active).c_str()));
  // Asking for the active version again succeeds without any change, whatever the options say,
  // since they are looked at later.
  if (version == active) return answerU32(r, 0);
  if (!core_.isCompatible(version)) return answerError(r, rowError(kErrControl, kRowIncompatible, text));
  if (!core_.isMOXACompatible(version))
    return answerError(r, rowError(kErrControl, kRowMoxaIncompatible, text));
  const std::uint32_t force = in->elements[0].value.u32;
  // Without force, all nodes have to be members at this moment. Force 1 skips this test, and a
  // value other than 0 or 1 is turned down right after it.
  if (force == 0 && core_.memberCount() != core_.totalNodeCount())
    return answerError(r,
                       rowError(kErrControl, kRowMemberCount, core_.memberCount(), core_.totalNodeCount()));
  if (force != 0 && force != 1) return answerInput(r, kActCompleteMigration);
  // Nothing changes before every check passed.
  if (isType(in, 2, QN_UINT32) && in->elements[2].value.u32 != 0)
    core_.setMigrationTimeOut(in->elements[2].value.u32);
  if (Error e = Error(core_.completeMigration(static_cast<int>(force), version))) return answerError(r, e);
  // Read after the migration has succeeded, so that codeEnabled below is asked about the state it
  // left behind. The bit is added to the current flags and does not replace them.
  std::uint32_t flags = core_.operationalFlags();
  if (core_.codeEnabled(0x02030000)) flags |= 0x8;
  // The engine gets the flags as queued work, so the answer 0 does not mean that it has already
  // applied them.
  core_.queueEngineWork(kEngineSetOperationalFlags, nullptr, flags);
  answerU32(r, 0);
}

void ControlActions::handleDirtyBit(ControlResponse& r, const qn_structured_data* in) {
  // Two forms of input are accepted: the handle of a managed resource, or a name that is not
  // empty. If neither is found, both variables stay unset and the input is refused.
  const qn_resource_handle* handle = nullptr;
  bool named = false;
  std::uint32_t op = 0;
  if (elements(in) >= 2 && isType(in, 1, QN_UINT32)) {
    op = in->elements[1].value.u32;
    if (isType(in, 0, QN_RSRC_HANDLE_PTR) && in->elements[0].value.rh != nullptr &&
        core_.isManagedResource(*in->elements[0].value.rh))
      handle = in->elements[0].value.rh;
    else if (isType(in, 0, QN_CHAR_PTR) && in->elements[0].value.str != nullptr && *in->elements[0].value.str)
      named = true;
  }
  if (handle == nullptr && !named) return answerInput(r, kActHandleDirtyBit);
  // Only a change needs the engine. Operation 0 reads the cleanup list and works while the engine
  // is stopped.
  if (op != 0 && !core_.engineRunning()) return answerError(r, rowError(kErrControl, kRowNoEngine));
  // A name is answered with this fixed value for any operation; nothing is queued or looked up for
  // it.
  if (named) return answerU32(r, 8);
  if (op != 0) {
    core_.queueEngineWork(kEngineFlipDirtyBit, handle, op);
    // Says that the work has been queued, not that the flag has already changed.
    return answerU32(r, 0);
  }
  // A resource without a row has no cleanup flag set.
  std::uint32_t flag = 0;
  (void)cleanup_.flagOf(*handle, &flag);
  answerU32(r, flag);
}

void ControlActions::controlAutomationEngine(ControlResponse& r, const qn_structured_data* in) {
  if (!core_.engineRunning()) return answerError(r, rowError(kErrControl, kRowNoEngine));
  // A missing element or one of another type counts as 0 and is not an input error.
  core_.activateEngine(isType(in, 0, QN_UINT32) ? in->elements[0].value.u32 : 0);
  answerU32(r, 0);
}

void ControlActions::zaldiag(ControlResponse& r, std::uint32_t id, const qn_structured_data* in) {
  const qn_resource_handle* handle = nullptr;
  const char* name = nullptr;
  if (id == kActZaldiagHandle) {
    if (isType(in, 0, QN_RSRC_HANDLE_PTR)) handle = in->elements[0].value.rh;
    // The input is judged before the engine is, so a bad request is reported as such even while
    // the engine is stopped.
    if (handle == nullptr) return answerInput(r, id);
  } else {
    if (isType(in, 0, QN_CHAR_PTR)) name = in->elements[0].value.str;
    if (name == nullptr || *name == '\0') return answerInput(r, id);
  }
  if (!core_.engineRunning()) return answerError(r, rowError(kErrControl, kRowNoEngine));
  std::string text;
  // Declared outside the branch because handle may point to it until the diagnosis is finished.
  qn_resource_handle parsed{};
  if (name != nullptr && diagnosedByName(name)) {
    text = core_.diagnoseName(name);
  } else {
    // Only reached with a handle from the input or with a text that is no known name. A text that
    // does not parse leaves handle null, which the next line turns into the fixed message.
    if (name != nullptr && parseHandleText(name, &parsed)) handle = &parsed;
    // An unknown object is not a command error: the action completes, and the message takes the
    // place of the diagnosis.
    if (handle == nullptr || !core_.diagnoseObject(*handle, &text)) text = kHandleNotRecognized;
  }
  answerSd(r, RMMakeSdImm(1, QN_CHAR_PTR, text.c_str()));
}

// Only the outcome of reading the head counts; the head itself is dropped. The length goes along
// so that the reader knows where the buffer ends.
bool goodCommandBuffer(const qn_binary_t* buffer) {
  ixo_qxt_head_t head{};
  return buffer != nullptr && ixo_qxt_readHead(buffer->data, buffer->length, &head) == IXO_QXT_OK;
}

void ControlActions::zalQXT(ControlResponse& r, const qn_structured_data* in) {
  if (elements(in) != 1 || !isType(in, 0, QN_BINARY_PTR) || in->elements[0].value.bin == nullptr)
    return answerInput(r, kActZalQXT);
  // Besides a running engine the logic deck has to be loaded. Both conditions give the same error.
  if (!core_.engineRunning() || !core_.logicDeckLoaded())
    return answerError(r, rowError(kErrControl, kRowNoEngine));
  // A damaged or altered buffer never reaches the engine, not even in part.
  const qn_binary_t* buffer = in->elements[0].value.bin;
  if (!goodCommandBuffer(buffer)) return answerInput(r, kActZalQXT);
  std::vector<std::uint8_t> output;
  if (!core_.executeWorkitem(buffer->data, buffer->length, &output)) return answerInput(r, kActZalQXT);
  qn_binary_t* bin = RMMakeBinary(output.data(), static_cast<std::uint32_t>(output.size()));
  answerSd(r, RMMakeSdImm(1, QN_BINARY_PTR, bin));
  // The binary is released after the answer, because the output was built from it.
  std::free(bin);
}

// The input is six parallel arrays, where one index across all of them describes one simulated
// order. The answer uses the same form with three arrays.
void ControlActions::zalsimul(ControlResponse& r, const qn_structured_data* in) {
  if (elements(in) == 0) return answerInput(r, kActZalsimul);
  if (!core_.engineRunning()) return answerError(r, rowError(kErrControl, kRowNoEngine));
  static constexpr qn_data_type_t kTypes[6] = {QN_CHAR_PTR_ARRAY, QN_UINT32_ARRAY,   QN_UINT32_ARRAY,
                                               QN_UINT32_ARRAY,   QN_CHAR_PTR_ARRAY, QN_CHAR_PTR_ARRAY};
  const qn_array_t* a[6] = {};
  for (std::uint32_t i = 0; i < 6; ++i) {
    if (!isType(in, i, kTypes[i]) || in->elements[i].value.array == nullptr)
      return answerInput(r, kActZalsimul);
    a[i] = in->elements[i].value.array;
  }
  // The number of names sets the number of entries. Longer arrays are allowed and their surplus is
  // ignored, but a shorter one is refused, as the loop below would read past its end: three names
  // with two steps is an input error.
  const std::uint32_t n = a[0]->element_count;
  for (const qn_array_t* x : a)
    if (x->element_count < n) return answerInput(r, kActZalsimul);
  auto text = [](const qn_array_t* x, std::uint32_t i) {
    // A null string inside an array becomes an empty one, so the entries are never built from a
    // null pointer.
    return x->elements[i].str != nullptr ? x->elements[i].str : "";
  };
  std::list<SimulationEntry> entries;
  for (std::uint32_t i = 0; i < n; ++i)
    entries.emplace_back(text(a[0], i), a[1]->elements[i].u32, a[2]->elements[i].u32, a[3]->elements[i].u32,
                         text(a[4], i), text(a[5], i));
  // The same list carries the orders in and the results out, so its length may differ afterwards
  // from the number of names.
  if (!core_.simulate(&entries)) return answerError(r, rowError(kErrControl, kRowNoEngine));
  // With no result, one entry named "-" with zeros is sent, so the three arrays hold at least one
  // element each.
  if (entries.empty()) entries.emplace_back("-", 0u, 0u);
  std::vector<qn_value_t> names, steps, actions;
  for (const SimulationEntry& e : entries) {
    qn_value_t v{};
    // Points into the entry, so entries has to stay unchanged until the answer is built. Each
    // push_back copies v, which is why it can be filled again for the next vector.
    v.str = e.name != nullptr ? e.name : const_cast<char*>("");
    names.push_back(v);
    v.u32 = e.stepnumber;
    steps.push_back(v);
    v.u32 = e.action;
    actions.push_back(v);
  }
  answerArrays(r, {{QN_CHAR_PTR_ARRAY, names}, {QN_UINT32_ARRAY, steps}, {QN_UINT32_ARRAY, actions}});
}

void ControlActions::submitSubscription(ControlResponse& r, const qn_structured_data* in) {
  // The filter is optional: three elements are enough. The subscription
  // actions answer a missing part as they answer a stopped engine (2621-303):
  // the clients of this class tell the two apart by that code alone.
  if (!core_.engineRunning() || !isType(in, 0, QN_RSRC_HANDLE_PTR_ARRAY) ||
      in->elements[0].value.array == nullptr || !isType(in, 1, QN_CHAR_PTR) ||
      in->elements[1].value.str == nullptr || !isType(in, 2, QN_UINT32))
    return answerError(r, rowError(kErrControl, kRowNoEngine));
  ControlCore::Subscription sub;
  sub.consumer = in->elements[1].value.str;
  sub.family = in->elements[2].value.u32;
  // A missing filter, or one of another type, is taken as 0 and not refused.
  sub.filter = isType(in, 3, QN_UINT64) ? in->elements[3].value.u64 : 0;
  // Done before the loop, so a consumer that is turned down leaves no subscription behind for any
  // of the handles.
  if (Error e = Error(core_.validateConsumer(sub.consumer.c_str()))) return answerError(r, e);
  const qn_array_t* handles = in->elements[0].value.array;
  // Null handles are skipped and the result of addSubscription is deliberately dropped. The answer
  // 0 means that the list was worked through, not that each handle gained a subscription.
  for (std::uint32_t i = 0; i < handles->element_count; ++i)
    if (handles->elements[i].rh != nullptr) (void)core_.addSubscription(*handles->elements[i].rh, sub);
  answerU32(r, 0);
}

void ControlActions::listSubscription(ControlResponse& r, const qn_structured_data* in) {
  if (!core_.engineRunning() || !isType(in, 0, QN_RSRC_HANDLE_PTR) || in->elements[0].value.rh == nullptr)
    return answerError(r, rowError(kErrControl, kRowNoEngine));
  std::vector<ControlCore::Subscription> subs;
  // A failed lookup gives the same error as a stopped engine, in line with submitSubscription.
  if (!core_.subscriptions(*in->elements[0].value.rh, &subs))
    return answerError(r, rowError(kErrControl, kRowNoEngine));
  std::vector<qn_value_t> consumers, families, filters;
  // The loop variable must stay a reference: v.str points into the consumer text held by subs, and
  // a copy would be gone before the answer is built.
  for (const ControlCore::Subscription& sub : subs) {
    qn_value_t v{};
    v.str = const_cast<char*>(sub.consumer.c_str());
    consumers.push_back(v);
    v.u32 = sub.family;
    families.push_back(v);
    v.u64 = sub.filter;
    filters.push_back(v);
  }
  // A resource without subscriptions gives three arrays of length zero. Unlike zalsimul, no
  // placeholder entry is added.
  answerArrays(r, {{QN_CHAR_PTR_ARRAY, consumers}, {QN_UINT32_ARRAY, families}, {QN_UINT64_ARRAY, filters}});
}

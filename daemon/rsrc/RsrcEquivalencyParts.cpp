// The shared steps of the equivalency class.
#include "RsrcEquivalencyParts.h"

#include <cstdlib>
#include <cstring>
#include <exception>

#include "morvane/objects/Equivalency.h"
#include "morvane/objects/ObjChg.h"
#include "morvane/objects/Root.h"
#include "morvane/rsrc/RsrcClassDefs.h"
#include "morvane/shell/UpdCtl.h"
#include "morvane/shell/WEXAQ.h"
#include "morvane/shell/WorkBlock.h"
#include "morvane/shell/ZENORError.h"
#include "morvane/update/UpdCodes.h"
#include "morvane/update/UpdObj.h"
#include "moxa_rmf/RMErrors.h"

namespace morvane_rsrc::equ {

// Builds packaged errors for refused commands and caught exceptions, reads the values of a
// definition into an EquDef, and handles the references, queued work and updates around
// equivalency objects. readDefinition marks every accepted identifier in `given`, and
// requiredMissing reads those marks, so it has to run second. An error is an owning pointer, with
// null meaning success. Queued work goes through the globals gpUpdCtl and gpWEXAQ, and begun
// relies on gpUpdCtl being set.
Error msgError(Msg m, const char* function, unsigned line) {
  return Error(pkgError(m.code, m.row, function, line, __FILE__, ""));
}

Error msgError(Msg m, const char* function, unsigned line, const char* arg) {
  return Error(pkgError(m.code, m.row, function, line, __FILE__, "", arg != nullptr ? arg : ""));
}

Error commonError(int code, const char* function, unsigned line) {
  return Error(pkgCommonError(code, function, line, __FILE__, ""));
}

Error refusal(cmd_allowed_t why, const char* function, unsigned line) {
  switch (why) {
    case CMD_OK:
      return nullptr;
    case CMD_NOT_INQUORUM:
      return msgError(kMsgNotInQuorum, function, line);
    case CMD_REPLICATE_ERR:
      return msgError(kMsgReplicateErr, function, line);
    case CMD_MIGRATION_INPROCESS:
      return msgError(kMsgMigration, function, line);
    case CMD_NEWCONFIG_INIT_INPROCESS:
      return msgError(kMsgNewConfig, function, line);
    // An answer without a case of its own ends here too: null would read as permission, so an
    // unknown value must give an error.
    case CMD_TOO_EARLY:
    default:
      return msgError(kMsgTooEarly, function, line);
  }
}

Error currentError() { return Error(moxa_rmf::RMMapExceptionToError(std::current_exception())); }

namespace {
// Bit `id` of one of the class's bit lists (attribute n: bit n % 8 of byte
// n / 8); a missing list has none set.
bool bitSet(const std::uint8_t* list, rm_attribute_id_t id) {
  // Identifier 9, for example, is bit 1 of byte 1, so a list covering the ten attributes needs two
  // bytes.
  return list != nullptr && ((list[id / 8] >> (id % 8)) & 1u) != 0;
}
}  // namespace

// On failure `def` keeps the values read before the bad one, so it should not be used further.
// Pass a fresh EquDef, since a mark left from an earlier read would be reported as a duplicate.
Error readDefinition(ZENOR& core, const rm_attribute_value* values, std::uint32_t count, bool defining,
                     EquDef& def) {
  const moxa_rmf::RMClassDef& cls = equivalencyClassDef;
  for (std::uint32_t i = 0; i < count; ++i) {
    const rm_attribute_value& v = values[i];
    const rm_attribute_id_t id = v.rm_attribute_id;
    // Has to come first, because `id` indexes both the class's attribute table and the ten entries
    // of `given`.
    if (id >= kAttrCount) return commonError(moxa_rmf::RM_E_ATTR_ID, __func__, __LINE__);
    const moxa_rmf::RMPersAttrDefs& row = cls.pPersResAttrs[id];
    if (def.given[id]) return msgError(kMsgTwice, __func__, __LINE__, row.pName);
    // The switch picks the member of rm_value by identifier alone, so the type tag must match
    // before any member is read.
    if (v.rm_data_type != row.dataType) return commonError(moxa_rmf::RM_E_DATA_TYPE, __func__, __LINE__);
    if (defining && bitSet(cls.pInvAttrList, id))
      return msgError(kMsgNotDefinable, __func__, __LINE__, row.pName);
    switch (id) {
      case kHandle:
        def.handle = v.rm_value.rh;
        break;
      case kVariety:
        def.variety = v.rm_value.u32;
        break;
      case kName:
        def.name = v.rm_value.str;
        break;
      case kMemberClass:
        def.memberClass = v.rm_value.str;
        break;
      case kMembership:
        def.members = v.rm_value.array;
        break;
      case kSelectString:
        def.selection = v.rm_value.str;
        break;
      case kSelectFromPolicy:
        def.policy = v.rm_value.u32;
        break;
      case kMinimumNecessary:
        def.minimum = v.rm_value.u32;
        break;
      case kSubscription: {
        char* text = nullptr;
        Error e(core.validateSubscribers(v.rm_value.array, &text));
        // The text is not needed and is freed before the error is tested, which covers both ways
        // out.
        std::free(text);
        if (e) return e;
        def.subscription = v.rm_value.array;
        break;
      }
      case kColor:
        def.color = v.rm_value.u32;
        break;
      default:
        break;
    }
    def.given[id] = true;
  }
  return nullptr;
}

Error requiredMissing(const EquDef& def) {
  const moxa_rmf::RMClassDef& cls = equivalencyClassDef;
  for (rm_attribute_id_t id = 0; id < kAttrCount; ++id)
    if (bitSet(cls.pReqdAttrList, id) && !def.given[id])
      return msgError(kMsgRequired, __func__, __LINE__, cls.pPersResAttrs[id].pName);
  return nullptr;
}

// sizeof counts the terminating zero, hence the - 1: the 13 characters of the prefix are compared,
// and longer names that begin with them match too.
bool isPeerNodeClass(const char* memberClass) {
  return memberClass != nullptr &&
         std::strncmp(memberClass, kPeerNodeClassPrefix, sizeof kPeerNodeClassPrefix - 1) == 0;
}

bool isPeerNodeClass(const std::string& memberClass) { return isPeerNodeClass(memberClass.c_str()); }

void colourMembers(Equivalency* eq, int colour, bool toEngine) {
  if (eq == nullptr) return;
  for (ResBase* m : takeList(eq->getPtr(MBRS, false, false))) {
    m->setColor(colour);
    if (toEngine) queueModify(m, kModAttributes);
  }
}

void queueModify(ResBase* obj, long mask) {
  if (obj == nullptr) return;
  // The mask is added, not assigned: a waiting kModName (1) with kModAttributes (16) gives 17. The
  // bits stay on the object even when nothing can be queued below.
  obj->setModified(obj->getModified() | mask);
  if (gpUpdCtl == nullptr || gpWEXAQ == nullptr) return;
  if (WorkBlock* w = gpUpdCtl->newResWork(obj, MODIFY_ATTRIBUTES)) gpWEXAQ->enqueue(w, false);
}

void informTrees(TreeList& trees) { reportTrees(trees); }

void dropTrees(TreeList& trees) {
  while (!trees.empty()) {
    Root* root = trees.front();
    // The pointer leaves the list before its reference is dropped, so the list never holds a tree
    // that decRef may have ended.
    trees.pop_front();
    root->decRef(false);
  }
}

// After a false answer the update has been deleted and the caller must not touch it again.
bool begun(UpdObj* update, int rc) {
  if (rc == UPD_OWNED_RC) return true;
  // A begin refused after the slot was taken (updates marked invalid)
  // leaves the slot to be given back.
  gpUpdCtl->cancelUpd(update);
  gpUpdCtl->deleteUpdObj(update);
  return false;
}

// Reads the update itself, so call it before the update is deleted.
bool committed(UpdObj* update, int rc) {
  return rc != UPD_INVALID_RC && rc != UPD_CANCEL_RC && update->getRC() == UPD_SUCCESSFUL_RC;
}

void EquRefDrop::operator()(Equivalency* eq) const {
  if (eq != nullptr) eq->decRef(false);
}

EquRef findEquivalency(ZENOR& core, const qn_resource_handle* handle) {
  if (handle == nullptr) return nullptr;
  ResBase* found = core.findRsrcByRH(LISTEQU, handle, true);
  if (found == nullptr) return nullptr;
  // The kind must be confirmed before the static_cast. The lookup's reference is given back by
  // hand on a mismatch and passes to the EquRef on a match.
  if (found->getKind() != EQUIVALENCY) {
    found->decRef(false);
    return nullptr;
  }
  return EquRef(static_cast<Equivalency*>(found));
}

}  // namespace morvane_rsrc::equ

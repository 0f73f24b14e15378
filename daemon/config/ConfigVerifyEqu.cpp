// Equivalency definitions: their rules in order, and their object.
#include "morvane/config/ConfigVerifyEqu.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "morvane/classes/ClassInfo.h"
#include "morvane/config/ConfigVerifyCommon.h"
#include "morvane/core/ZENOR.h"
#include "morvane/objects/Equivalency.h"
#include "morvane/objects/Resource.h"
#include "morvane/tarnapi/TarnOps.h"
#include "moxa_base/CException.h"
#include "moxa_base/CTraceManager.h"

namespace zenor_config {
namespace {

// In each pair the code comes first, then the message row; createEquObj passes both to pkgError
// itself.
constexpr RuleMsg kEquUnknownClassId{6, 6};     // 2621-006
constexpr RuleMsg kEquNameTaken{200, 88};       // 2621-200
constexpr RuleMsg kEquBothWays{201, 89};        // 2621-201
constexpr RuleMsg kEquBadMember{203, 91};       // 2621-203
constexpr RuleMsg kEquClassDiffers{205, 93};    // 2621-205
constexpr RuleMsg kEquDuplicate{206, 94};       // 2621-206
constexpr RuleMsg kEquTwoClassIds{207, 95};     // 2621-207
constexpr RuleMsg kEquNoClassForSel{208, 96};   // 2621-208
constexpr RuleMsg kEquNoClassInfo{209, 97};     // 2621-209
constexpr RuleMsg kEquInvalidClass{210, 98};    // 2621-210
constexpr RuleMsg kEquClassChanged{211, 99};    // 2621-211
constexpr RuleMsg kEquManagedMember{212, 100};  // 2621-212
constexpr RuleMsg kEquSelPolicy{215, 103};      // 2621-215
constexpr RuleMsg kEquMinimum{216, 104};        // 2621-216
constexpr RuleMsg kEquNoMembers{217, 105};      // 2621-217
constexpr RuleMsg kEquFloating{218, 106};       // 2621-218

constexpr char kEquFunc[] = "ZENOR::verifyEquObj";

// Gives an empty string when the conversion fails, so a message argument is never null.
std::string handleText(const qn_resource_handle* h) {
  char buf[CU_RSRC_HNDL_STR_LEN];
  return cu_rsrc_hndl_to_str_1(h, buf, sizeof buf) != nullptr ? std::string(buf) : std::string();
}

void traceEqu(const char* text, const char* detail) {
  if (pTrace != nullptr)
    pTrace->recordString(kCatInfo, 2, 1904, "%s %s", text, detail != nullptr ? detail : "");
}

// The class id of an existing equivalency's members (-1: none known).
int memberClassIdOf(ZENOR& core, Equivalency* eq) {
  const std::string name = eq->getMbrClass();
  if (name.empty()) return -1;
  // A named class without class information also yields -1, which the checks read as "nothing to
  // compare with".
  ClassInfo* info = core.findClassByName(name.c_str());
  return info != nullptr ? info->getClassId() : -1;
}

}  // namespace

// Runs the rules in order. In VERIFY_NORMAL nearly every broken rule returns at once; in the other
// modes most are only recorded and checking goes on, so that as many members as possible are still
// resolved. Null means that nothing was recorded.
cu_error_t* verifyEquObj(ZENOR& core, const char* name, const char* memberClass, const qn_array_t* members,
                         const char* selection, std::uint32_t policy, std::uint32_t minimum,
                         ResBasePtrList* memberObjects, Equivalency* existing, bool chg,
                         ObjectCore::VerifyMode mode) {
  const bool normal = mode == ObjectCore::VERIFY_NORMAL;
  // The mode's number is reused as the init value of the registration calls, so the two
  // enumerations must stay in step.
  const auto init = static_cast<ZenorInit::initializing>(mode);
  PendingError pending(kEquFunc);
  ScratchHandles unknown;
  ResBasePtrList found;
  // What was gathered goes to the caller on every way out, a refusal's too:
  // the caller releases the objects made for this definition.
  struct HandOver {
    // `found` is declared before this guard and so outlives it; the splice in the destructor moves
    // the entries to the end of the caller's list.
    ResBasePtrList& from;
    ResBasePtrList* to;
    ~HandOver() {
      if (to != nullptr) to->splice(to->end(), from);
    }
  } handOver{found, memberObjects};
  try {
    traceEqu("verifyEquObj", name);
    std::string keptClass;
    // A change to an equivalency in error that names no class is checked against its stored class.
    // keptClass lives at this level because memberClass points into it from here on.
    if (chg && existing != nullptr && existing->getInError() &&
        (memberClass == nullptr || memberClass[0] == '\0')) {
      keptClass = existing->getMbrClass();
      memberClass = keptClass.c_str();
    }
    if (name != nullptr && name[0] != '\0') {
      if (core.findRsrcByName(LISTEQU, name, nullptr) != nullptr) {
        pending.set(kEquNameTaken, __LINE__, name);
        if (normal) return pending.take();
      } else if (std::strlen(name) > kMaxNameBytes) {
        // Unlike a taken name, a long one does not end the check, even in normal mode.
        pending.set(kNameTooLong, __LINE__, name);
      }
    }
    if (minimum < kMinMinimumNecessary || minimum > kMaxMinimumNecessary) {
      pending.set(kEquMinimum, __LINE__);
      if (normal) return pending.take();
    }
    // A null array and an empty one both count as no member list.
    const std::uint32_t count = members != nullptr ? members->element_count : 0;
    const bool enumerated = count > 0;
    const bool selecting = selection != nullptr && selection[0] != '\0';

    int refClass = -1;  // the member class known so far
    if (memberClass != nullptr && memberClass[0] != '\0') {
      ClassInfo* info = core.findClassByName(memberClass);
      if (info == nullptr) {
        pending.set(kEquNoClassInfo, __LINE__, memberClass);
        if (normal) return pending.take();
      } else {
        const int id = info->getClassId();
        if (chg && existing != nullptr) {
          // Refused in every mode, since existing members belong to the old class: had 5 and id 7
          // is refused, while had -1 (old class not known) passes.
          const int had = memberClassIdOf(core, existing);
          if (had >= 0 && had != id) {
            pending.set(kEquClassChanged, __LINE__);
            return pending.take();
          }
        }
        if (!tarnOps().isValidClassforKind(static_cast<std::uint16_t>(id), EQUMBR, init)) {
          pending.set(kEquInvalidClass, __LINE__, memberClass);
          if (normal) return pending.take();
        }
        // Outside normal mode this is reached even for a class refused just above, so the listed
        // members are still compared with it.
        refClass = id;
      }
    } else if (chg && existing != nullptr) {
      // With no class named, a change keeps the old one as the reference; -1 skips the comparison
      // below.
      refClass = memberClassIdOf(core, existing);
    }

    if (enumerated) {
      if (selecting) {
        pending.set(kEquBothWays, __LINE__);
        if (normal) return pending.take();
      }
      // Element 0 exists because count is above zero. Its class is the yardstick for the rest of
      // the list: with classes 5, 5, 7 the third member is reported as 7 against 5.
      const qn_resource_handle* first = members->elements[0].rh;
      const auto firstClass = static_cast<int>(cu_get_resource_class_id(first));
      if (core.getClsInfo(static_cast<std::uint16_t>(firstClass)) == nullptr) {
        pending.set(kEquUnknownClassId, __LINE__, firstClass);
        if (normal) return pending.take();
      }
      if (refClass >= 0 && refClass != firstClass) {
        pending.set(kEquClassDiffers, __LINE__);
        if (normal) return pending.take();
      }
      for (std::uint32_t i = 0; i < count; ++i) {
        const qn_resource_handle* h = members->elements[i].rh;
        const auto cid = static_cast<int>(cu_get_resource_class_id(h));
        if (cid != firstClass) {
          pending.set(kEquTwoClassIds, __LINE__, cid, firstClass);
          if (normal) return pending.take();
        }
        if (!ZENOR::isAFixedRsrc(h)) {
          pending.set(kEquFloating, __LINE__, handleText(h).c_str(), name != nullptr ? name : "");
          if (normal) return pending.take();
          // Outside normal mode the member is dropped here and reaches neither `found` nor
          // `unknown`.
          continue;
        }
        bool twice = false;
        // j starts at 0 and skips only i itself, so the first of two equal handles already trips
        // the rule: for A, B, A it does so at i = 0, j = 2.
        for (std::uint32_t j = 0; j < count && !twice; ++j)
          twice = j != i && cu_rsrcs_are_same(h, members->elements[j].rh);
        if (twice) {
          pending.set(kEquDuplicate, __LINE__, handleText(h).c_str());
          if (normal) return pending.take();
        }
        if (ResBase* obj = core.findRsrcByRH(LISTMGDRSRC, h, false)) {
          const bool managed = obj->getKind() == RESOURCE && static_cast<Resource*>(obj)->isMgdRes();
          // A managed resource may be a member only when the policy carries SELPOL_UNCONTROLLABLE;
          // otherwise the rebuild modes leave it out of `found`.
          if (managed && (policy & SELPOL_UNCONTROLLABLE) == 0) {
            const char* mname = obj->getName(true);
            pending.set(kEquManagedMember, __LINE__, mname != nullptr ? mname : "");
            if (normal) return pending.take();
          } else {
            found.push_back(obj);
          }
        } else {
          // Handles without an object are collected and registered together after the loop.
          unknown.add(h);
        }
      }
      if (!unknown.empty()) {
        const bool registered = tarnOps().regRsrcListByRH(unknown.array(), &found, EQUMBR, init, false);
        // In normal mode each handle is by now in `found` or `unknown`. With three members, one of
        // them known, registration has to bring `found` from 1 to 3; other modes accept a
        // shortfall.
        if (normal && (!registered || found.size() != count)) {
          pending.set(kEquBadMember, __LINE__);
          return pending.take();
        }
      }
    } else if (selecting || (policy & ORDERED) != 0) {
      // ORDERED and SELPOL_FAILBACK cannot be combined with a selection string; ORDERED without
      // one passes here but still needs a class below.
      if (selecting && (policy & (ORDERED | SELPOL_FAILBACK)) != 0) {
        pending.set(kEquSelPolicy, __LINE__);
        if (normal) return pending.take();
      }
      // Returns in every mode: without a member class there is nothing to apply the selection to.
      // For a change, the class may have come from the existing equivalency.
      if (refClass < 0) {
        pending.set(kEquNoClassForSel, __LINE__);
        return pending.take();
      }
    } else if (!chg) {
      // Only a new definition must say where its members come from; a change that gives neither
      // list nor selection passes.
      pending.set(kEquNoMembers, __LINE__);
    }
    return pending.take();
  } catch (const moxa_base::CErrorException& e) {
    traceEqu("verifyEquObj:", e.what());
    // The library's own error is passed on as a duplicate, because the exception's copy goes away
    // with it.
    pending.adopt(e.dupError());
    return pending.take();
  } catch (const std::exception& e) {
    traceEqu("verifyEquObj:", e.what());
    // Other exceptions, such as the bad_alloc from ScratchHandles::array(), carry no cu_error_t
    // and are reported as a bad member.
    pending.set(kEquBadMember, __LINE__);
    return pending.take();
  }
}

// Applies no rules itself; the values are expected to have passed verifyEquObj.
cu_error_t* createEquObj(ZENOR& core, const qn_resource_handle* handle, const char* name,
                         const char* memberClass, const char* selection, ResSelPolicy policy,
                         std::uint32_t minimum, const ResBasePtrList* memberObjects, Equivalency*& made,
                         bool inError) {
  traceEqu("createEquObj", name);
  auto* eq = new Equivalency(minimum, policy);
  if (handle != nullptr) eq->setRsrcHndl(handle);
  eq->setName(name);
  eq->setMbrClass(memberClass);
  eq->setSelectStr(selection);
  core.enqueue(LISTEQU, eq);
  // Set before the selection is registered, so when an error is returned the caller still gets the
  // object, which is already in LISTEQU.
  made = eq;
  const bool listed = memberObjects != nullptr && !memberObjects->empty();
  if (listed) {
    // The equivalency receives its own copy of the list through setPtr, so it is not deleted here
    // and the caller's list stays unchanged.
    auto* mine = new ResBasePtrList(*memberObjects);
    eq->chgList(CHG_ADD, EQUIVS, mine, false);
    eq->setPtr(MBRS, mine, false, false);
    eq->incMembCnt(static_cast<int>(eq->getSize(MBRS, false)), false);
  }
  cu_error_t* error = nullptr;
  // An equivalency in error that came with members keeps those instead of registering its
  // selection; in error without members, it still registers.
  if (selection != nullptr && selection[0] != '\0' && !(inError && listed)) {
    if (!tarnOps().regRsrcListBySlct(selection, memberClass, eq, false, false))
      error =
          pkgError(kEquBadMember.code, kEquBadMember.row, "ZENOR::createEquObj", __LINE__, __FILE__, nullptr);
  }
  eq->setInError(inError);
  // The invalid count rises together with the error mark, so code that clears the mark must lower
  // the count too, as promoteValid does for resources.
  if (inError) eq->incInvalidCnt(false);
  traceEqu("createEquObj done", name);
  return error;
}

}  // namespace zenor_config

/*
 * Decides whether a client's command on one of the server's own classes may run. The command kind
 * is mapped to an access kind, that to reading or changing, and the policy is asked with the
 * caller's uid and gid; a refusal becomes a ready answer record. The policy itself is built from
 * the groups in the domain definition.
 */
#include "FrameworkAccess.h"

#include <syslog.h>

#include <cu_error.h>
#include <qn/node_log.h>

#include "moxa_rmf/RMErrors.h"
#include "moxa_rmf2v/DomainDefinition.h"

namespace tarn {

using moxa_rmf2v::RMCommandKind;

RMCommandKind frameworkAccessKind(std::uint16_t kind) {
  using namespace wire;
  switch (kind) {
    case kValidate:
    case kEnumerate:
      return RMCommandKind::Enumerate;
    case kRegHandle:
    case kRegSelect:
    case kRegClass:
    case kUnreg:
      return RMCommandKind::Register;
    case kDefine:
      return RMCommandKind::Define;
    case kUndefine:
      return RMCommandKind::Undefine;
    case kSetRsrc:
    case kSetClass:
      return RMCommandKind::Set;
    case kOnline:
      return RMCommandKind::Online;
    case kOffline:
      return RMCommandKind::Offline;
    case kReset:
      return RMCommandKind::Reset;
    case kAction:
    case kClassAction:
      return RMCommandKind::Action;
    // Kinds not listed above, unknown ones included, count as queries; a new kind that changes
    // something needs its own case.
    default:
      return RMCommandKind::Query;
  }
}

std::optional<wire::AnswerRecord> frameworkAccessRefusal(const moxa_rmf2v::RMAccessPolicy* policy,
                                                         const wire::Command& cmd, const std::string& cls,
                                                         std::uint32_t selfUid) {
  // The second test keeps an unknown uid from matching a server whose own uid is unknown too: such
  // a caller still has to pass the policy.
  if (policy == nullptr || (cmd.uid == selfUid && cmd.uid != moxa_rmf2v::kRMUnknownId)) return std::nullopt;
  const bool change = moxa_rmf2v::RMCommandChangesState(frameworkAccessKind(cmd.kind), true);
  if (policy->allows(moxa_rmf2v::RMCaller{cmd.uid, cmd.gid}, change)) return std::nullopt;
  qn::nodeLogf(LOG_NOTICE, "tarn", "refused a command that %s on class %s to uid %u (gid %u)",
               change ? "changes state" : "reads", cls.c_str(), cmd.uid, cmd.gid);
  cu_error_t* e = moxa_rmf::RMPkgPermissionDenied(cmd.uid, change, cls.c_str());
  wire::AnswerRecord r;
  r.errnum = static_cast<std::uint32_t>(moxa_rmf::RM_E_PERMISSION);
  r.message = moxa_rmf::RMErrorText(e);
  // The error is owned here and released after its text has gone into the record.
  cu_rel_error_1(e);
  return r;
}

std::shared_ptr<const moxa_rmf2v::RMAccessPolicy> domainAccessPolicy() {
  const moxa_rmf2v::DomainReadResult domain = moxa_rmf2v::readDomainDefinition();
  std::string clientGroup, adminGroup;
  if (domain.status == moxa_rmf2v::DomainReadStatus::Ok) {
    clientGroup = domain.domain.clientGroup;
    adminGroup = domain.domain.adminGroup;
  }
  return std::make_shared<const moxa_rmf2v::RMAccessPolicy>(
      moxa_rmf2v::RMAccessPolicy::byNames(clientGroup, adminGroup));
}

}  // namespace tarn

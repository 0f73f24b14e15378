// Process registration: the process the start command launched names
// itself with the token the command was given (AX_REGISTRATION_KEY).
#include <cstring>
#include <exception>

#include <ixo_process.h>

#include "tessaly/ApplicationClassDef.h"
#include "tessaly/ApplicationRccp.h"
#include "tessaly/ApplicationRcp.h"
#include "tessaly/TessalyMessages.h"

#include "ApplicationValues.h"

namespace tessaly {

namespace {
constexpr int kMsgBadToken = 57;

// Compares every byte whatever the first difference, so the time of a
// refusal tells nothing about how much of a guessed token was right.
bool sameToken(const void* a, const void* b, std::size_t n) {
  const auto* x = static_cast<const unsigned char*>(a);
  const auto* y = static_cast<const unsigned char*>(b);
  unsigned char diff = 0;
  for (std::size_t i = 0; i < n; ++i) diff = static_cast<unsigned char>(diff | (x[i] ^ y[i]));
  return diff == 0;
}
}  // namespace

cu_error_t* ApplicationRcp::registerPID(const qn_resource_handle* token, std::uint32_t pid,
                                        std::uint32_t opState, std::uint32_t moveState,
                                        std::uint32_t /*opQuorumState*/, std::uint32_t healthState) {
  bool changed;
  {
    moxa_rmf2v::RMRcpLock lk(this);
    static_assert(sizeof itsSecurityToken == sizeof(qn_resource_handle), "the token travels as a handle");
    // Before the first start the token is all zeros, which any client can
    // send: nothing was started that could register.
    if (!itsTokenIssued) {
      return pkg_error(kErrIdState, kMsgNoTokenYet, "ApplicationRcp::registerPID", nullptr, pItsName.c_str());
    }
    if (token == nullptr || !sameToken(token, itsSecurityToken, sizeof itsSecurityToken)) {
      return pkg_error(kErrIdState, kMsgBadToken, "ApplicationRcp::registerPID", nullptr, pItsName.c_str());
    }
    changed = itsCurrentPID != pid;
    itsCurrentPID = pid;
  }
  // Not given (all ones) is above every state.
  if (opState <= TARN_OPSTATE_INELIGIBLE && opState != 7) setMonitorOpState(opState);
  if (moveState != kNotGiven) setMoveState(moveState, nullptr, false);
  if (healthState != kNotGiven) setHealthState(healthState);
  if (changed) {
    const rm_attribute_id_t id = kDynRegisteredPID;
    reportDynAttributeValues(&id, 1, nullptr);
  }
  return nullptr;
}

bool ApplicationRcp::checkProcess(std::uint32_t runSync, std::uint32_t* result, bool* final) {
  std::string process, user;
  std::uint32_t pid;
  {
    moxa_rmf2v::RMRcpLock lk(this);
    if (pItsProcessCommandString.empty() || (initializing && (runSync & 0x20) != 0)) return false;
    process = pItsProcessCommandString;
    user = pItsUserName;
    pid = itsCurrentPID;
  }
  std::uint32_t r = TARN_OPSTATE_UNKNOWN;
  bool cleared = false;
  if ((runSync & 0x20) != 0 && pid == 0) {
    r = TARN_OPSTATE_OFFLINE;  // nothing registered: nothing runs
  } else {
    UserInfo who;
    bool known = true;
    try {
      ApplicationRccp::getUserInfo(user.c_str(), &who);
    } catch (const std::exception&) {
      known = false;  // no such user: the state is not known
    }
    if (known) {
      const pid_t which = (runSync & 0x20) != 0 ? static_cast<pid_t>(pid) : 0;
      r = static_cast<std::uint32_t>(ixo_checkcommand(process.c_str(), who.uid, which, 0));
      if (which != 0 && r == TARN_OPSTATE_OFFLINE) {
        moxa_rmf2v::RMRcpLock lk(this);
        if (itsCurrentPID == pid) {
          itsCurrentPID = 0;
          cleared = true;
        }
      }
    }
  }
  if (cleared) {
    const rm_attribute_id_t id = kDynRegisteredPID;
    reportDynAttributeValues(&id, 1, nullptr);
  }
  *result = r;
  *final = (runSync & 0x40) == 0 || r == TARN_OPSTATE_OFFLINE || r == TARN_OPSTATE_FAILED_OFFLINE ||
           r == TARN_OPSTATE_INELIGIBLE;
  return true;
}

std::uint32_t ApplicationRcp::getCurrentPID() {
  moxa_rmf2v::RMRcpLock lk(this);
  return itsCurrentPID;
}

qn_resource_handle ApplicationRcp::getSecurityToken() {
  moxa_rmf2v::RMRcpLock lk(this);
  qn_resource_handle h{};
  std::memcpy(&h, itsSecurityToken, sizeof h);
  return h;
}

}  // namespace tessaly

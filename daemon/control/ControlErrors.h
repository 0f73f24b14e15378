// The control class's packaged errors: message rows, error ids and the
// refusals of the command gate. Private to the room.
#pragma once

#include <memory>

#include "cu_error.h"
#include "morvane/core/ZENOR.h"
#include "morvane/shell/ZENORError.h"

namespace control {

// The kErr ids say what kind of error it is, and the kRow numbers pick the message. Most rows are
// used with kErrControl.
inline constexpr int kErrControl = 0x1000f;
inline constexpr int kErrDuplicate = 0x18004;
inline constexpr int kErrReadOnly = 0x10005;
inline constexpr int kErrAttrId = 0x10006;
inline constexpr int kErrUnsupported = 0x1000e;
inline constexpr int kErrDataType = 0x10014;

// The row number cannot be worked out from the message number, nor the other way round: row 31 is
// 2621-031, but row 189 is 2621-032 and row 108 is 2621-300.
inline constexpr int kRowDuplicate = 2;           // 2621-002
inline constexpr int kRowReplicationFailed = 8;   // 2621-008
inline constexpr int kRowTooEarly = 9;            // 2621-009
inline constexpr int kRowNotInQuorum = 10;        // 2621-010
inline constexpr int kRowReplicateErr = 11;       // 2621-011
inline constexpr int kRowNoReplication = 13;      // 2621-013
inline constexpr int kRowMigration = 28;          // 2621-028
inline constexpr int kRowNewConfig = 31;          // 2621-031
inline constexpr int kRowNotInOpQuorum = 189;     // 2621-032
inline constexpr int kRowNodeNotFound = 108;      // 2621-300
inline constexpr int kRowActionInput = 109;       // 2621-301
inline constexpr int kRowInvalidValue = 110;      // 2621-302
inline constexpr int kRowNoEngine = 111;          // 2621-303
inline constexpr int kRowIncompatible = 115;      // 2621-306
inline constexpr int kRowVersionRange = 116;      // 2621-307
inline constexpr int kRowVersionOrder = 117;      // 2621-308
inline constexpr int kRowMemberCount = 119;       // 2621-310
inline constexpr int kRowMoxaIncompatible = 123;  // 2621-314
inline constexpr int kRowNodeBusy = 164;          // 2621-793
inline constexpr int kRowNodeFree = 165;          // 2621-794

// Lets unique_ptr release the error through cu_rel_error_1; it is not called for a null pointer.
struct ErrorDeleter {
  void operator()(cu_error_t* e) const { cu_rel_error_1(e); }
};
// A packaged error released when it goes out of scope.
using Error = std::unique_ptr<cu_error_t, ErrorDeleter>;

// The extra arguments are passed on for the message, such as the attribute name given with
// kRowDuplicate and kRowInvalidValue.
template <class... Args>
Error rowError(int errorId, int row, Args... args) {
  return Error(pkgError(errorId, row, __func__, __LINE__, __FILE__, "", args...));
}
// For errors without a row here, such as an unknown attribute id, a read-only attribute or a wrong
// data type.
inline Error commonError(int errorId) {
  return Error(pkgCommonError(errorId, __func__, __LINE__, __FILE__, ""));
}

// The message of a refused command; null for CMD_OK.
inline Error refusal(cmd_allowed_t why) {
  // There is no default case, so a value not listed also ends in null, which callers take as
  // permission. A new reason in cmd_allowed_t therefore needs its own case here, or the command
  // would go through.
  switch (why) {
    case CMD_TOO_EARLY:
      return rowError(kErrControl, kRowTooEarly);
    case CMD_NOT_INQUORUM:
      return rowError(kErrControl, kRowNotInQuorum);
    case CMD_REPLICATE_ERR:
      return rowError(kErrControl, kRowReplicateErr);
    case CMD_MIGRATION_INPROCESS:
      return rowError(kErrControl, kRowMigration);
    case CMD_NEWCONFIG_INIT_INPROCESS:
      return rowError(kErrControl, kRowNewConfig);
    case CMD_NOT_INOPQUORUM:
      return rowError(kErrControl, kRowNotInOpQuorum);
    case CMD_OK:
      break;
  }
  return nullptr;
}

}  // namespace control

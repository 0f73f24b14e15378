// The update controller's return codes, update kinds and update reasons:
// the result of every controller operation and the code an update ends
// with. Shared by every room that begins updates.
#pragma once

#include "morvane/classes/ResEnums.h"
#include "morvane/shell/UpdCtl.h"

enum upd_rc_t : int {
  UPD_INVALID_RC = 0,     // refused: not master, not allowed now, registry failed, not current
  UPD_OWNED_RC = 1,       // the caller owns the current update and may stage changes
  UPD_SUCCESSFUL_RC = 2,  // all peers approved and committed
  UPD_SENT_RC = 3,        // an internal update was sent; its end comes later
  UPD_PENDING_RC = 4,     // an internal update is held until the running protocol ends
  UPD_QUEUED_RC = 5,      // a bound update waits; its object is told through a work item
  UPD_FAILED_RC = 6,      // a peer rejected, or applying failed
  UPD_CANCEL_RC = 7,      // the update was cancelled
  UPD_INCORRECT_RC = 8,   // endUpdate for an update that is not the current one
};

enum upd_type_t : int {
  COMMAND_UPD = 0,  // an administrator's command; its thread blocks for the result
  Tarn_UPD = 1,     // made inside the daemon: synchronous or bound to an object
};

enum upd_reason_t : int {
  BGN_DONE = 0,  // a bound update may stage now (its code holds the begin result)
  END_DONE = 1,  // a bound update has ended (its code holds the end result)
};

// Votes of the peer protocol as the controller casts them.
enum upd_vote_t : int { UPD_VOTE_NULL = 0, UPD_VOTE_APPROVE = 1, UPD_VOTE_CONTINUE = 2, UPD_VOTE_REJECT = 3 };

// Change kinds of bound internal updates (TarnParms): the object model's
// change verbs CHG_CLEANUPLIST, CHG_SUBMITREQUEST and CHG_SUBMITMBRREQUEST,
// or none.
inline constexpr int CHG_NONE = 0;

const char* updRcName(int rc);

// The lower rooms read these answers through the shell's seam.
static_assert(upd_seam::kInvalid == UPD_INVALID_RC && upd_seam::kOwned == UPD_OWNED_RC &&
              upd_seam::kSuccessful == UPD_SUCCESSFUL_RC && upd_seam::kSent == UPD_SENT_RC &&
              upd_seam::kPending == UPD_PENDING_RC && upd_seam::kQueued == UPD_QUEUED_RC &&
              upd_seam::kFailed == UPD_FAILED_RC && upd_seam::kCancel == UPD_CANCEL_RC &&
              upd_seam::kCommandUpd == COMMAND_UPD && upd_seam::kTarnUpd == Tarn_UPD);

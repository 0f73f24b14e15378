// The answer of every bridge operation, ordered by severity: a higher value
// is worse, so the worst code met is the largest.
#pragma once

#include <cstdint>

enum wexa_rc_t : std::int32_t {
  RC_OK = 0,     // done
  RC_NOGO = 1,   // refused or not found; the caller goes on
  RC_SNO = 2,    // unexpected data; logged and skipped, never fatal
  RC_OH_NO = 3,  // the engine's own call failed; callers of the queue end the daemon
};
typedef wexa_rc_t WEXA_RC;

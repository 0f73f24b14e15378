// Writes the domain's active code version into the control class's
// ActiveVersion attribute, {V_R_M_F, TimeStamp}, through an internal update
// of the update controller, so that every node and a new master (and the
// global resource manager, which watches the attribute) find it.
//
// Thread safety: from any thread; blocks in the update controller while
// another update runs. Never call it holding the cleanup list's lock.
#pragma once

#include <cstdint>
#include <string>

class ControlNotifier;
class UpdController;

// The stored text of a packed version: "v.r.m.f", or "1.1" for the first
// version 1.1.1.0.
std::string activeVersionText(std::uint32_t version);

// Stages {version, time} as the class change of ActiveVersion in the
// current update (an empty time when there is none); false when the registry
// refused it (message 2621-008 traced).
bool saveActiveVersion(UpdController* ctl, const char* version, const char* time, ControlNotifier* notifier);

// When `active` differs from `inRegistry`, writes it with the local time
// ("%c", converted to UTF-8) as one internal update; the update's result
// (UPD_SENT_RC, UPD_PENDING_RC, UPD_SUCCESSFUL_RC when written), or
// UPD_INVALID_RC when there was nothing to write or no controller.
int replicateAVN(UpdController* ctl, std::uint32_t active, std::uint32_t inRegistry,
                 ControlNotifier* notifier);

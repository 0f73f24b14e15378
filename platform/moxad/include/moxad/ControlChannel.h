// The control channel's codec lives in its own room (platform/ctlchan);
// this name stays for the code that includes it from moxad's headers.
#pragma once

#include "ctlchan/ControlChannel.h"

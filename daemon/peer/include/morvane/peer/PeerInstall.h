// Puts the peer group into the daemon: the group connection (through the
// shell's group factory), the provider (through the core object's provider
// factory) with the peer protocol on an adapter of the core object, and
// the core object's join and leave.
//
// Call once in the program, before the init thread runs.
#pragma once

#include "moxa_gscl/GSController.h"

// `busFactory`: the transport of the group (null: group services' default).
void installPeerGroup(moxa_gscl::GSBusFactory busFactory);

// Installs the daemon's resource classes into the core object: from then on
// ZENOR::initRccp makes their class control points (setClassRccpMaker).
// Once the core object serves commands the classes are offered to the
// node's Tarn server (tried again once a second until it can be reached).
// Call once at program start, before the core object serves commands.
#pragma once

namespace morvane_rsrc {

void installRsrcClasses();

}  // namespace morvane_rsrc

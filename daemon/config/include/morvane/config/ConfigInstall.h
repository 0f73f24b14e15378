// What the configuration room adds to the rooms below it, which reach it
// only through their hooks: the full check of relationship definitions
// behind the core object's verifyRelObj (the object model's own
// relationships go through it too), the registry updates of the monitoring
// attributes (Resource::TarnUpd), the selection callbacks' daemon model and
// the selection registration of equivalencies.
//
// Installed once by the core object's start-up configuration
// (ZENOR::initConfig) before anything is checked; tests of the rooms above
// call it themselves. A second call changes nothing.
// Thread safety: call it before other threads check or update objects.
#pragma once

namespace zenor_config {

void installConfig();

}  // namespace zenor_config

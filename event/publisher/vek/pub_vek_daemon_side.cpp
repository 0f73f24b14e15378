// The daemon's side of the event-server plug-in makes no publisher of its
// own: the program VEKPublisher does (pub_plugin_init then fails).
#include "pubvek/pub_vek_plugin.h"

PubPublisher* pubVekNewPublisher(const char* /*configPath*/, const char* /*name*/) { return nullptr; }

// The daemon's side of the event-server plug-in makes no publisher of its
// own: the program VEKPublisher does.
#include "publisher/pub_msg.h"
#include "pubvek/pub_vek_plugin.h"

PubPublisher* pubVekNewPublisher(const char* /*configPath*/, const char* name) {
  publisher_tracef(
      "pub_plugin_init() name: %s: \"EXTERNAL\" is set, but this library starts the program only",
      name != nullptr ? name : "");
  return nullptr;
}

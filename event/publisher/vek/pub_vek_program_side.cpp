// Inside VEKPublisher the plug-in makes the publisher PubVEK. The daemon's
// plug-in dropped what an earlier daemon run left in the buffer file before
// it started the program, so the program keeps the buffer at its first open:
// a program restarted after a crash sends what its predecessor buffered.
#include "pubvek/PubVEK.h"
#include "pubvek/pub_vek_plugin.h"

PubPublisher* pubVekNewPublisher(const char* configPath, const char* name) {
  return new PubVEK(configPath, name, PubOqaBuffer::kKeep);
}

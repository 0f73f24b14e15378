// VEKPublisher: the event-server publisher program. The recovery daemon's
// event-server plug-in starts it and writes every event row into its
// standard input; the program frame reads them and the publisher PubVEK
// hands each one, as its event text, to the event-delivery client, which
// sends it to the event server or buffers it until the server is back.
//
//   VEKPublisher <plug-in configuration> <publisher name> <test mode> <1|0>
//
// Started by hand without arguments it prints its usage and ends with 1.
#include "publisher/PubProgram.h"

class PubModule;

extern "C" {
int pub_plugin_init(PubModule* module);
int pub_plugin_test(PubModule* module);
int pub_plugin_publish(PubModule* module, ixo_evt_table_row_t* row);
void pub_plugin_destroy(PubModule* module);
}

int main(int argc, char** argv) {
  PubProgramOptions options;
  options.plugin = {&pub_plugin_init, &pub_plugin_test, &pub_plugin_publish, &pub_plugin_destroy};
  pub_program_main(argc, argv, options);
}

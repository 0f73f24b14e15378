// The test publisher program: the program frame with the test plug-in
// (test_external_plugin.cpp), which logs what it consumes.
#include "publisher/PubProgram.h"

extern "C" {
int pub_plugin_init(PubModule* module);
int pub_plugin_test(PubModule* module);
int pub_plugin_publish(PubModule* module, ixo_evt_table_row_t* row);
void pub_plugin_destroy(PubModule* module);
}

int main(int argc, char** argv) {
  PubProgramOptions options;
  options.plugin = {&pub_plugin_init, &pub_plugin_test, &pub_plugin_publish, &pub_plugin_destroy};
  // Its test mode runs the plug-in's test, as a program whose test is a
  // connection check does.
  options.testModeRunsTest = true;
  pub_program_main(argc, argv, options);
}

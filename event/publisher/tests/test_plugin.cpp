// A plug-in publisher for the tests: it writes one line per call into the
// file that QN_PUB_TEST_PLUGIN_LOG names, and fails its init or publish
// while a file of that name with ".fail" appended exists. Built a second
// time without pub_plugin_init.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ixo_evt_row.h"

// The module the daemon hands every entry point (never looked into here).
class PubModule;

namespace {

std::string logPath() {
  const char* p = std::getenv("QN_PUB_TEST_PLUGIN_LOG");
  return p != nullptr ? p : "";
}

void note(const std::string& line) {
  const std::string path = logPath();
  if (path.empty()) return;
  if (FILE* f = std::fopen(path.c_str(), "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

bool failing() { return ::access((logPath() + ".fail").c_str(), F_OK) == 0; }

}  // namespace

extern "C" {

int pub_plugin_test(PubModule*) {
  note("test");
  return failing() ? 1 : 0;
}

#ifndef QN_PUB_TEST_NO_INIT
int pub_plugin_init(PubModule*) {
  note("init");
  return failing() ? 1 : 0;
}
#endif

int pub_plugin_publish(PubModule*, ixo_evt_table_row_t* row) {
  note("publish " + std::to_string(row->colTable[0].intVal) + " " + std::to_string(row->colTable[1].intVal) +
       " [" + row->colTable[2].strVal + "]");
  return failing() ? 1 : 0;
}

void pub_plugin_destroy(PubModule*) { note("destroy"); }
}

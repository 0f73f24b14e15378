/* The event-delivery client's configuration file: any bytes are read as
 * one, through the reader's three passes (keys, filters and pre-filters,
 * so the filter parser too), into a record of its own that is then
 * queried and freed. The diagnostics file a line may name would be opened
 * and written to: the target renames that key, so a run touches no file
 * but its own. */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "ed_diag.h"
#include "vek_config.h"
#include "vek_config_internal.h"

static char path[64];

static void write_input(const uint8_t* data, size_t size) {
  FILE* f = fopen(path, "we");
  if (!f) abort();
  static const char key[] = VEK_KEY_DIAG_CONFIG_FILE;
  const size_t kn = sizeof key - 1;
  for (size_t i = 0; i < size; ++i) {
    char c = (char)data[i];
    /* The key's first byte wherever the key begins: the reader trims
     * blanks, so the key may start anywhere on its line. */
    if (c == key[0] && size - i >= kn && memcmp(data + i, key, kn) == 0) c = 'X';
    fputc(c, f);
  }
  if (fclose(f) != 0) abort();
}

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (path[0] == '\0') {
    snprintf(path, sizeof path, "/tmp/vek_config_fuzz.%ld", (long)getpid());
    atexit(vek_config_reset);
  }
  write_input(data, size);
  vek_config_reset();
  EdDiag_reset();
  AgentInfo* info = agent_info_new();
  if (common_agent_init_info(path, info) != 0) abort(); /* the file is there and regular */
  /* What the components ask of it. */
  (void)agent_getenv(info, VEK_KEY_FILTER_MODE);
  int count = 0;
  char** parts = agent_split_entries(info, VEK_KEY_FILTER_MODE, &count); /* one block */
  for (int i = 0; i < count; ++i)
    if (!parts[i] || !*parts[i]) abort();
  free(parts);
  char* all = agent_getallenv(info);
  free(all);
  agent_info_free(info);
  unlink(path);
  return 0;
}

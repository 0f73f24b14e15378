/* Fuzz target for the event buffer's reader: any bytes as a buffer file are
 * opened (header check, conversion of the older format, moving aside),
 * read and removed event by event, and appended to once. The buffer must
 * hand out only whole events, keep its offsets inside the area, and never
 * crash, leak or loop. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "ed_cache.h"

#define FUZZ_PATH "/buffer"
#define FUZZ_MAX_STEPS 100000

static char root[] = "/tmp/edc_cache_fuzz_XXXXXX";
static char path[sizeof root + 32];

static void remove_files(void);

static void fuzz_cleanup(void) {
  remove_files();
  rmdir(root);
}

static void fuzz_setup(void) {
  if (path[0]) return;
  if (!mkdtemp(root)) abort();
  setenv("QN_ROOT", root, 1);
  snprintf(path, sizeof path, "%s%s", root, FUZZ_PATH);
  atexit(fuzz_cleanup);
}

static void remove_files(void) {
  static const char* const suffixes[] = {"", CACHE_SUFFIX_BAK, CACHE_SUFFIX_CORRUPT, CACHE_SUFFIX_TMP};
  char name[sizeof path + 16];
  for (size_t i = 0; i < sizeof suffixes / sizeof suffixes[0]; i++) {
    snprintf(name, sizeof name, "%s%s", path, suffixes[i]);
    unlink(name);
  }
}

static void check_offsets(const EventCache* ec) {
  if (ec->maxsz < MIN_CACHE_SZ || ec->maxsz > MAX_CACHE_SZ) abort();
  if (ec->head != 0 && (ec->head < CACHE_HDR_SZ || ec->head >= ec->maxsz)) abort();
  if (ec->tail != 0 && (ec->tail < CACHE_HDR_SZ || ec->tail >= ec->maxsz)) abort();
  if (cache_free_space(ec) < 0) abort();
}

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_setup();
  remove_files();
  FILE* f = fopen(path, "wb");
  if (!f) abort();
  if (size && fwrite(data, 1, size, f) != size) abort();
  fclose(f);

  EventCache ec;
  cache_constructor(&ec);
  if (cache_open_file(&ec, FUZZ_PATH, MIN_CACHE_SZ, 1)) {
    check_offsets(&ec);
    int steps = 0;
    char* event = NULL;
    long n = 0;
    while (steps++ < FUZZ_MAX_STEPS && cache_get_curr_event_l(&ec, &event, &n)) {
      if (n < 2 || n > CACHE_MAX_EVENT_SZ || event[n - 1] != CACHE_EVENT_END) abort();
      if (memchr(event, CACHE_EVENT_END, (size_t)n) != event + n - 1) abort();
      free(event);
      event = NULL;
      if (!cache_step_file(&ec)) break;
      check_offsets(&ec);
    }
    if (steps >= FUZZ_MAX_STEPS) abort();
    free(event);
    if (cache_append_event(&ec, "fuzz;END\n\x01") && cache_sync(&ec, 0)) {
      if (!cache_get_curr_event_l(&ec, &event, &n)) abort();
      free(event);
    }
    check_offsets(&ec);
  }
  cache_destructor(&ec);
  return 0;
}

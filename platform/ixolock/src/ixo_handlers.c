/* Passes trace texts to a callback and, for fatal signals, writes a short note before handing the
   signal back to its earlier handling. Setup and restore calls nest through gCrashDepth: the first
   setup saves the earlier handlings and the last restore puts them back. The mutex orders these
   calls among threads; onCrash() does not take it, since locking is not async-signal-safe. */
#define _POSIX_C_SOURCE 200809L

#include "ixo_handlers.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

struct ixo_trace_handler {
  ixo_trace_fn callback;
  void* context;
  int level;
  int crashFd;
};

ixo_trace_handler* ixo_createTraceHandler(ixo_trace_fn callback, void* context, int level, int crashFd) {
  ixo_trace_handler* h = malloc(sizeof *h);
  if (h == NULL) return NULL;
  h->callback = callback;
  h->context = context;
  h->level = level;
  /* Descriptor 0 counts as not given, like a negative one. */
  h->crashFd = crashFd > 0 ? crashFd : STDERR_FILENO;
  return h;
}

void ixo_deleteTraceHandler(ixo_trace_handler* handler) { free(handler); }

void ixo_traceHandlerWrite(const ixo_trace_handler* handler, int level, const char* text) {
  if (handler == NULL || text == NULL || handler->callback == NULL) return;
  /* Higher numbers are more detailed: a handler of level 2 passes 1 and 2 and drops 3. */
  if (level > handler->level) return;
  handler->callback(handler->context, level, text);
}

static const int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
#define IXO_CRASH_SIGNALS ((int)(sizeof kCrashSignals / sizeof kCrashSignals[0]))

static pthread_mutex_t gCrashMutex = PTHREAD_MUTEX_INITIALIZER;
static unsigned gCrashDepth;                          /* guarded by gCrashMutex */
static struct sigaction gPrevious[IXO_CRASH_SIGNALS]; /* written under gCrashMutex */
static volatile sig_atomic_t gCrashFd = STDERR_FILENO;

/* Only async-signal-safe calls from here on: write, sigaction, raise. */
static void writeNote(int sig) {
  char note[48] = "ixo: fatal signal ";
  size_t n = strlen(note);
  char digits[12];
  int d = 0;
  unsigned v = (unsigned)sig;
  /* Digits come out lowest first and are copied in reverse. The 18 characters of text, at most 12
     digits and the newline stay within the 48 bytes; write() needs no terminator. */
  do {
    digits[d++] = (char)('0' + v % 10);
    v /= 10;
  } while (v != 0 && d < (int)sizeof digits);
  while (d > 0) note[n++] = digits[--d];
  note[n++] = '\n';
  ssize_t ignored = write(gCrashFd, note, n);
  (void)ignored;
}

static void onCrash(int sig) {
  writeNote(sig);
  for (int i = 0; i < IXO_CRASH_SIGNALS; ++i) {
    if (kCrashSignals[i] == sig) sigaction(sig, &gPrevious[i], NULL);
  }
  /* Pending until this handler returns, then delivered to the handling put
   * back above; a fault of an instruction also recurs on return. */
  raise(sig);
}

int ixo_setupCrashHandler(const ixo_trace_handler* handler) {
  int rc = 0;
  pthread_mutex_lock(&gCrashMutex);
  gCrashFd = handler ? handler->crashFd : STDERR_FILENO;
  if (gCrashDepth == 0) {
    struct sigaction sa;
    /* With the flags left 0, the signal is blocked while onCrash() runs, which is what keeps its
       raise() pending until the return. */
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = onCrash;
    sigemptyset(&sa.sa_mask);
    int i;
    for (i = 0; i < IXO_CRASH_SIGNALS; ++i) {
      if (sigaction(kCrashSignals[i], &sa, &gPrevious[i]) != 0) {
        rc = errno;
        break;
      }
    }
    /* Undoes a partial installation: if index 2 failed, the handlings of 1 and 0 are put back. */
    if (rc != 0) {
      while (i-- > 0) sigaction(kCrashSignals[i], &gPrevious[i], NULL);
    }
  }
  if (rc == 0) ++gCrashDepth;
  pthread_mutex_unlock(&gCrashMutex);
  return rc;
}

int ixo_restoreCrashHandler(void) {
  int rc = 0;
  pthread_mutex_lock(&gCrashMutex);
  if (gCrashDepth == 0) {
    rc = EINVAL;
  } else if (--gCrashDepth == 0) {
    for (int i = 0; i < IXO_CRASH_SIGNALS; ++i) sigaction(kCrashSignals[i], &gPrevious[i], NULL);
    gCrashFd = STDERR_FILENO;
  }
  pthread_mutex_unlock(&gCrashMutex);
  return rc;
}

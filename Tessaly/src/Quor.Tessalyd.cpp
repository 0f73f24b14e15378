#include "tessaly/TessalyDaemon.h"

#if defined(__SANITIZE_THREAD__)
#define TESSALY_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TESSALY_TSAN 1
#endif
#endif

#ifdef TESSALY_TSAN
// The daemon may end from one thread while others still run (exitNoRestart);
// those threads are not leaks.
extern "C" const char* __tsan_default_options() { return "report_thread_leaks=0"; }
#endif

int main() { return tessaly::tessalyMain(); }

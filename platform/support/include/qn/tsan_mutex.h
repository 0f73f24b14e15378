// Tells ThreadSanitizer that a std::mutex begins or ends. libstdc++'s
// std::mutex has a trivial destructor, so the sanitizer never learns that one
// is gone; a later mutex at the same address (an object on the stack, then
// another in the same place) inherits the dead one's lock-order history and
// shows cycles that never happened. The mutex wrappers call both: the
// constructor drops whatever a plain std::mutex left at the address, the
// destructor drops the wrapper's own. Outside TSan builds they do nothing.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define QN_TSAN_MUTEX 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QN_TSAN_MUTEX 1
#endif
#endif

#if defined(QN_TSAN_MUTEX)
#include <sanitizer/tsan_interface.h>
#endif

namespace qn {

inline void tsanMutexBegins([[maybe_unused]] void* mutex) {
#if defined(QN_TSAN_MUTEX)
  // Destroying an address the sanitizer has never seen is a no-op.
  __tsan_mutex_destroy(mutex, 0);
#endif
}

inline void tsanMutexEnds([[maybe_unused]] void* mutex) {
#if defined(QN_TSAN_MUTEX)
  __tsan_mutex_destroy(mutex, 0);
#endif
}

}  // namespace qn

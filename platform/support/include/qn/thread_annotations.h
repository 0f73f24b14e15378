// Clang thread-safety annotations. Under gcc every macro expands to nothing,
// so the annotations document lock use everywhere and are checked by the
// clang build (-Wthread-safety).
#pragma once

#if defined(__clang__)
#define QN_TSA(x) __attribute__((x))
#else
#define QN_TSA(x)
#endif

#define QN_CAPABILITY(x) QN_TSA(capability(x))
#define QN_SCOPED_CAPABILITY QN_TSA(scoped_lockable)
#define QN_GUARDED_BY(x) QN_TSA(guarded_by(x))
#define QN_PT_GUARDED_BY(x) QN_TSA(pt_guarded_by(x))
#define QN_ACQUIRED_BEFORE(...) QN_TSA(acquired_before(__VA_ARGS__))
#define QN_ACQUIRED_AFTER(...) QN_TSA(acquired_after(__VA_ARGS__))
#define QN_REQUIRES(...) QN_TSA(requires_capability(__VA_ARGS__))
#define QN_EXCLUDES(...) QN_TSA(locks_excluded(__VA_ARGS__))
#define QN_ACQUIRE(...) QN_TSA(acquire_capability(__VA_ARGS__))
#define QN_RELEASE(...) QN_TSA(release_capability(__VA_ARGS__))
#define QN_TRY_ACQUIRE(...) QN_TSA(try_acquire_capability(__VA_ARGS__))
#define QN_RETURN_CAPABILITY(x) QN_TSA(lock_returned(x))
#define QN_NO_THREAD_SAFETY_ANALYSIS QN_TSA(no_thread_safety_analysis)

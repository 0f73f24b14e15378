/* Clang thread-safety annotations for the event-delivery client, which is
 * plain C and stands alone (no header of the C++ rooms). Under gcc every
 * macro expands to nothing, so the annotations document lock use everywhere
 * and the clang build (-Wthread-safety) checks them.
 *
 * ED_GUARDED_BY and ED_ACQUIRED_AFTER are for struct fields: clang checks
 * them in C++ only (in C a member named in an attribute is not in scope), in
 * C they document which lock guards a field. ED_GUARDED_VAR is for variables
 * at file scope, which clang checks in C too.
 */
#ifndef ED_ANNOTATIONS_H
#define ED_ANNOTATIONS_H

#if defined(__clang__)
#define ED_TSA(x) __attribute__((x))
#else
#define ED_TSA(x)
#endif

#define ED_CAPABILITY(x) ED_TSA(capability(x))
#define ED_GUARDED_VAR(x) ED_TSA(guarded_by(x))
#define ED_REQUIRES(...) ED_TSA(requires_capability(__VA_ARGS__))
#define ED_ACQUIRE(...) ED_TSA(acquire_capability(__VA_ARGS__))
#define ED_RELEASE(...) ED_TSA(release_capability(__VA_ARGS__))
#define ED_NO_THREAD_SAFETY_ANALYSIS ED_TSA(no_thread_safety_analysis)

#ifdef __cplusplus
#define ED_GUARDED_BY(x) ED_TSA(guarded_by(x))
#define ED_ACQUIRED_AFTER(x) ED_TSA(acquired_after(x))
#else
#define ED_GUARDED_BY(x)
#define ED_ACQUIRED_AFTER(x)
#endif

#endif

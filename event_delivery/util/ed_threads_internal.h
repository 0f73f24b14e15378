/* Seams of the thread unit for tests. */
#ifndef ED_THREADS_INTERNAL_H
#define ED_THREADS_INTERNAL_H

#include <pthread.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int (*EdThreadCreateFn)(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                                void* argument);
/* Replaces pthread_create (null restores it). */
void ed_threads_set_create_fn(EdThreadCreateFn fn);

#ifdef __cplusplus
}
#endif

#endif

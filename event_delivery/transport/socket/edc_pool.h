/* A pool of fixed-size elements in insertion order, browsed by iterators
 * that survive removals, with an optional safety limit on which a producer
 * (the accept thread) waits until consumers have freed enough elements.
 *
 * Iterators: an iterator returns each element once, in order; removing any
 * element while iterators are open (also the one an iterator returned
 * last) neither skips nor repeats an element for them.
 *
 * Safety limit: with a limit above 0, EDC_pool_safety_wait blocks while the
 * pool holds at least `limit` elements; freeing an element wakes it once
 * the count is at or below the low-water mark, `percent` % of the limit
 * (rounded toward zero, at least 1). EDC_pool_safety_release wakes every
 * waiter for good (the pool is closing).
 *
 * Ownership: elements are allocated and freed by the pool (uninitialised
 * memory of the element size); iterators by EDC_init_pool_browse and
 * EDC_free_pool_iterator. Destroying the pool frees every element and
 * iterator still held.
 *
 * Thread safety: every operation takes the pool's own mutex, so a producer
 * may add elements and wait on the limit while a consumer browses and
 * frees; an element itself is not guarded.
 */
#ifndef EDC_POOL_H
#define EDC_POOL_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define EDC_POOL_MODULE "ed_c_pool"
#define EDC_POOL_MSG_OVERFLOW "*** OVERFLOW *** Not enough memory to create pool.\n"

typedef struct edc_pool edc_pool;
typedef struct edc_pool_iter edc_pool_iter;
/* Non-zero when `element` belongs to `key`. */
typedef int (*edc_pool_match_fn)(void* element, void* key);

/* A pool without limit; null (and the overflow text on standard error)
 * when memory runs out. */
edc_pool* EDC_init_pool(size_t element_size);
/* A pool with a safety limit (0: none) and low-water percentage (clamped
 * to 1..99). */
edc_pool* EDC_init_pool_safe(size_t element_size, int limit, int percent);
void EDC_destroy_pool(edc_pool* pool);
/* Sets the function EDC_pool_browse_next_match asks. */
void EDC_pool_set_match(edc_pool* pool, edc_pool_match_fn match);

/* Appends a new element; null when memory runs out. */
void* EDC_alloc_pool_elt(edc_pool* pool);
/* Removes and frees `element`: 0, or -1 when it is not in the pool. Wakes
 * a safety waiter when the count has come down to the low-water mark. */
int EDC_free_pool_elt(edc_pool* pool, void* element);
int EDC_get_pool_count(edc_pool* pool);
int EDC_pool_limit(const edc_pool* pool);
int EDC_pool_low_water(const edc_pool* pool);

edc_pool_iter* EDC_init_pool_browse(edc_pool* pool);
/* The next element, or null after the last. */
void* EDC_pool_browse_next(edc_pool_iter* iterator);
/* The next element the match function accepts for `key` (every element
 * when the pool has no match function). */
void* EDC_pool_browse_next_match(edc_pool_iter* iterator, void* key);
void EDC_free_pool_iterator(edc_pool_iter* iterator);

/* Blocks while the limit is reached (see above); returns at once without
 * a limit or after EDC_pool_safety_release. */
void EDC_pool_safety_wait(edc_pool* pool);
/* Wakes a waiter when the count is at or below the low-water mark. */
void EDC_pool_safety_signal(edc_pool* pool);
/* Ends every present and future safety wait (until EDC_pool_safety_rearm). */
void EDC_pool_safety_release(edc_pool* pool);
void EDC_pool_safety_rearm(edc_pool* pool);

#ifdef __cplusplus
}
#endif

#endif

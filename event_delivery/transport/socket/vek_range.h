/* Port ranges: a text of items separated by ',', each a port "n" or a pair
 * "low-high", e.g. "1024-1030,2000". Every port is a number of at most 10
 * digits, and each pair satisfies 1024 <= low <= high <= 65535; anything
 * else makes the whole text malformed.
 *
 * Ownership: vek_range_new gives an array the caller frees with free().
 * Thread safety: none needed.
 */
#ifndef VEK_RANGE_H
#define VEK_RANGE_H

#ifdef __cplusplus
extern "C" {
#endif

#define VEK_RANGE_MIN_PORT 1024
#define VEK_RANGE_MAX_PORT 65535
#define VEK_RANGE_MAX_DIGITS 10

/* One pair; the array ends with a pair of zeros. */
typedef struct vek_range {
  long low;
  long high;
} vek_range;

/* The pairs of `text` in order, or null for a malformed (or empty) text. */
vek_range* vek_range_new(const char* text);
/* 1 when the text is well-formed, else 0. */
int vek_range_valid(const char* text);
/* The first low port, 0 for a null range. */
long vek_range_first(const vek_range* range);
/* The port after `port`: the next in its pair, else the next pair's low
 * port; 0 after the last pair or for a port in no pair. */
long vek_range_next(const vek_range* range, long port);

#ifdef __cplusplus
}
#endif

#endif

/* Seams of the configuration reader for tests. */
#ifndef VEK_CONFIG_INTERNAL_H
#define VEK_CONFIG_INTERNAL_H

#ifdef __cplusplus
extern "C" {
#endif

/* Forgets that diagnostics were started, the diagnostics file, the first
 * file read and the process-wide values, and empties the process-wide record. */
void vek_config_reset(void);

#ifdef __cplusplus
}
#endif

#endif

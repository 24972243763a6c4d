/* The C probe's two functions, callable from C and C++. */
#ifndef ORVAND_TEST_C_PROBE_H
#define ORVAND_TEST_C_PROBE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Block sizes and a few offsets as C lays them out; returns their number. */
size_t OrvandCProbeSizes(size_t *sizes, size_t capacity);

/* Calls vScannerGetImage with no scan open; returns whether the host's header
 * bytes came back unchanged. */
int OrvandCProbeGetImage(uint32_t *result, int16_t *code);

#ifdef __cplusplus
}
#endif

#endif

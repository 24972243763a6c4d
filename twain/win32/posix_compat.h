// What the front-end core's sources take from POSIX and Windows lacks, for
// their build into the data source (included before each of them): the
// link a device tree would hold. Windows has no /sys, so no link is found and
// a scanner's SCSI address is unknown, as the core expects where the system
// does not say.
#pragma once

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif
ssize_t readlink(const char *path, char *target, size_t capacity);
#ifdef __cplusplus
}
#endif

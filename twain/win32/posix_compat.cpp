// See posix_compat.h.
#include "twain/win32/posix_compat.h"

#include <cerrno>

// Every path fails with ENOENT, and target is left untouched.
extern "C" ssize_t readlink(const char *, char *, size_t) {
    errno = ENOENT;
    return -1;
}

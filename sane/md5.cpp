// md5_buffer with the GNU md5 interface: the stand-alone libsane.so.1 provides
// it because Debian's scanimage imports it from the library it links (it
// prints an MD5 digest of a password for authenticated network scanning).
// The digest is nettle's.
#include <nettle/md5.h>

#include <cstddef>
#include <cstdint>

extern "C" __attribute__((visibility("default"))) void *md5_buffer(const char *buffer, size_t length,
                                                                   void *result) {
    md5_ctx context;
    md5_init(&context);
    md5_update(&context, length, reinterpret_cast<const uint8_t *>(buffer));
    md5_digest(&context, MD5_DIGEST_SIZE, static_cast<uint8_t *>(result));
    return result;
}

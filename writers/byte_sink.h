// Where a writer's bytes go: a file, standard output, a socket, a buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace orvand::writers {

class ByteSink {
  public:
    virtual ~ByteSink() = default;
    // Takes all `size` bytes or fails (false; Error() says why). Called from
    // the writer's thread only, in order.
    virtual bool Write(const void *data, size_t size) = 0;
    // Makes what was written visible downstream (a chunk sent, a file flushed).
    virtual bool Flush() { return true; }
    // Random access, for the formats that rewrite earlier bytes (TIFF). A sink
    // that returns false from Seekable is only ever written forward.
    virtual bool Seekable() const { return false; }
    virtual bool Seek(uint64_t /*offset*/) { return false; }
    virtual uint64_t Position() const { return 0; }
    virtual std::string Error() const { return "write failed"; }
};

} // namespace orvand::writers

#include "command/read_split.h"

#include <algorithm>
#include <cstddef>

#include "command/commands.h"
#include "platform/transport_limit.h"

namespace orvand {

std::uint32_t LinesPerRead(std::uint32_t lineBytes, std::uint32_t chunkBytes) {
    if (lineBytes == 0) {
        return 0;
    }
    const std::uint32_t adapter = TransportLargestTransfer();
    const std::uint32_t most = adapter != 0 ? std::min(adapter, kMaxReadLength) : kMaxReadLength;
    return std::min(std::max(chunkBytes / lineBytes, 1u), most / lineBytes);
}

ResultCode ReadWholeLines(std::uint8_t *target, std::uint32_t lines, std::uint32_t lineBytes) {
    const std::uint32_t perRead = LinesPerRead(lineBytes, kMaxReadLength);
    if (perRead == 0 && lines != 0) {
        return rc::TRANSFER_TOO_LARGE;
    }
    for (std::uint32_t done = 0; done < lines;) {
        const std::uint32_t now = std::min(perRead, lines - done);
        const ResultCode code = ReadImageData(target + std::size_t{done} * lineBytes, now * lineBytes);
        if (code != kSuccess) {
            return code;
        }
        done += now;
    }
    return kSuccess;
}

} // namespace orvand

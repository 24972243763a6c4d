#include "sg_route.h"

#include <algorithm>
#include <cstring>

namespace sgfake {

// The answer of a kernel with autosense for a command of the simulated
// scanner: its status, and for a check condition the sense fetched with a
// REQUEST SENSE at once, with the residue of a data-in phase cut short.
void RouteToScanner(pathmux::sim::Scanner &scanner, sg_io_hdr_t &io) {
    const CommandHeader header{static_cast<uint16_t>(io.timeout / 1000), io.cmd_len, io.cmdp};
    DataBuffer in{0, nullptr}, out{0, nullptr};
    if (io.dxfer_direction == SG_DXFER_FROM_DEV) {
        in = DataBuffer{io.dxfer_len, io.dxferp};
    } else if (io.dxfer_direction == SG_DXFER_TO_DEV) {
        out = DataBuffer{io.dxfer_len, io.dxferp};
    }
    uint32_t received = 0;
    const uint32_t status = scanner.Execute(header, in, out, received);
    io.status = 0;
    io.masked_status = 0;
    io.host_status = 0;
    io.driver_status = 0;
    io.resid = 0;
    io.sb_len_wr = 0;
    switch (status) {
    case PATHMUX_STATUS_GOOD:
        if (received < in.length) {
            // The device ended its data-in phase early: the kernel reports
            // the residue, and the part that did not arrive holds stale bytes.
            io.resid = static_cast<int>(in.length - received);
            std::memset(static_cast<uint8_t *>(in.data) + received, kStale, in.length - received);
        }
        break;
    case PATHMUX_STATUS_CHECK_CONDITION: {
        io.status = 0x02;
        uint8_t sense[252] = {};
        const uint8_t cdb[6] = {0x03, 0, 0, 0, static_cast<uint8_t>(sizeof sense), 0};
        const CommandHeader rs{1, 6, cdb};
        uint32_t senseReceived = 0;
        if (scanner.Execute(rs, DataBuffer{sizeof sense, sense}, DataBuffer{0, nullptr}, senseReceived) ==
            0) {
            const unsigned length = std::min<unsigned>(8u + sense[7], io.mx_sb_len);
            std::memcpy(io.sbp, sense, length);
            io.sb_len_wr = static_cast<unsigned char>(length);
            io.driver_status = 0x08; // DRIVER_SENSE
        }
        if (in.length != 0) {
            // Information (bytes 3..6) holds the residue when valid; otherwise
            // the command did not run and moved nothing.
            const uint32_t residue = (sense[0] & 0x80) != 0
                                         ? (uint32_t{sense[3]} << 24 | uint32_t{sense[4]} << 16 |
                                            uint32_t{sense[5]} << 8 | sense[6])
                                         : in.length;
            io.resid = static_cast<int>(std::min(residue, in.length));
            // What a kernel's bounce buffer may leave in the part that did
            // not arrive: stale bytes of an earlier command.
            std::memset(static_cast<uint8_t *>(in.data) + (in.length - static_cast<uint32_t>(io.resid)),
                        kStale, static_cast<size_t>(io.resid));
        }
        break;
    }
    case PATHMUX_STATUS_BUSY:
        io.status = 0x08;
        break;
    case PATHMUX_STATUS_FAILURE_24:
        io.host_status = 0x07; // DID_ERROR
        break;
    default:
        io.driver_status = 0x04; // DRIVER_ERROR
        break;
    }
    io.masked_status = static_cast<unsigned char>((io.status >> 1) & 0x7F);
}

} // namespace sgfake

#include "scripted_transport.h"

#include <cstddef>

#include "orvand/pathmux32.h"

namespace pe32 {
namespace {

// The layouts both sides of the boundary must share: natural alignment,
// 4-byte addresses, no 8-byte field (whose alignment differs between the two
// 32-bit systems).
static_assert(sizeof(CommandHeader) == 8 && offsetof(CommandHeader, cdb) == 4);
static_assert(sizeof(DataBuffer) == 8 && offsetof(DataBuffer, data) == 4);

__attribute__((stdcall, force_align_arg_pointer)) uint32_t
Execute(const CommandHeader *header, const DataBuffer *dataIn, const DataBuffer *dataOut) {
    return ExecuteCommand(header, dataIn, dataOut);
}

__attribute__((stdcall, force_align_arg_pointer)) uint32_t Open(const uint16_t *record) {
    return OpenDevice(record);
}

} // namespace

const Pe32Function kScriptedTransport[kScriptedTransportCalls] = {
    {2, nullptr, reinterpret_cast<void *>(Execute)}, {3, nullptr, reinterpret_cast<void *>(Open)}};

} // namespace pe32

// Small helpers the exports share: whole-page transfers of the vendor pages
// into and out of fixed-size buffers, and the value an export returns.
#pragma once

#include "command/commands.h"
#include "command/pages.h"
#include "base/result.h"

namespace orvand {

inline ResultCode ReadModePage(ModePageBytes &page) {
    return TransferModePage(CommandDirection::In, page.data(), static_cast<std::uint8_t>(kModePageSize));
}

inline ResultCode SendModePage(ModePageBytes &page) {
    return TransferModePage(CommandDirection::Out, page.data(), static_cast<std::uint8_t>(kModePageSize));
}

inline ResultCode ReadDeviceInfoPage(SourceCode source, DeviceInfoBytes &page) {
    return ReadDeviceInfo(source, page.data());
}

// What an export returns besides its block: the ResultCode its `result` holds.
template <class Block> int Answer(const Block *block) {
    return ResultOf(block);
}

} // namespace orvand

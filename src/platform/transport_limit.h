// The host adapter's largest transfer, as the transport reports it through its
// PathmuxLargestTransfer extension: the one figure of the connection that the
// driver sizes its commands by. The call is looked up once, when the driver
// is loaded; with a transport that lacks it the driver works as without a
// limit. Tests put a query of their own in place.
#pragma once

#include <cstdint>

namespace orvand {

using LargestTransferQuery = std::uint32_t (*)();

// Looks the transport's call up (process attach).
void LookUpLargestTransfer();

// The largest data phase of one command in bytes for the device now open;
// 0 when the transport sets none or lacks the call.
std::uint32_t TransportLargestTransfer();

// Installs `query` (null: the transport's call again) and returns the previous one.
LargestTransferQuery SetLargestTransferQuery(LargestTransferQuery query);

} // namespace orvand

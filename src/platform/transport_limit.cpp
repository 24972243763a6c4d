/*
 * Answers from an installed query, else from the transport call; until the lookup has found that
 * call, the answer is 0.
 */
#include "platform/transport_limit.h"

#include "platform/system.h"

namespace orvand {
namespace {

sys::LargestTransferCall gTransportCall = nullptr;
LargestTransferQuery gQuery = nullptr;

std::uint32_t AskTransport() {
    return gTransportCall != nullptr ? gTransportCall() : 0;
}

} // namespace

void LookUpLargestTransfer() {
    gTransportCall = sys::FindLargestTransferCall();
}

std::uint32_t TransportLargestTransfer() {
    return gQuery != nullptr ? gQuery() : AskTransport();
}

LargestTransferQuery SetLargestTransferQuery(LargestTransferQuery query) {
    const LargestTransferQuery previous = gQuery != nullptr ? gQuery : &AskTransport;
    // AskTransport is stored as null, so handing back the returned previous query restores the
    // default state.
    gQuery = query == &AskTransport ? nullptr : query;
    return previous;
}

} // namespace orvand

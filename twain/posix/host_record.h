// What the Linux build's system side records, for the tests and the fuzzer:
// the log, the deliveries asked for, the dialog shown.
#pragma once

#include "twain/host.h"

#include <string>
#include <vector>

namespace orvand::twain::host {

std::vector<std::string> &LoggedLines();
int DeliveryRequests();
// The dialog as last shown; null while none is.
const DialogModel *ShownDialog();
// The handles the source made and nobody freed, and the block headers' check.
int LiveHandles();
// The next `count` LockHandle calls fail (null), as GlobalLock may.
void FailLocks(int count);
// Forgets the records and the saved device.
void ResetRecords();

} // namespace orvand::twain::host

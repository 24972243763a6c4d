// The data source: one per process, as the driver serves one scanner. Every
// triplet a manager passes to DS_Entry lands in Entry, which answers it by the
// source's state (3 loaded, 4 open, 5 enabled, 6 transfer ready, 7
// transferring); a triplet that fails leaves the state and the settings as
// they were, with its condition code kept for DAT_STATUS.
#pragma once

#include "twain/host.h"
#include "twain/twain_defs.h"

#include <cstdint>

namespace orvand::twain {

TW_UINT16 Entry(TW_IDENTITY *origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data);

// The notice (MSG_XFERREADY or MSG_CLOSEDSREQ) waiting for the application,
// 0 when none. host::RequestDelivery leads here: a manager that offers its
// callback gets the notice now; otherwise it waits for DAT_EVENT.
TW_UINT16 PendingNotice();
void DeliverNotice();

// The dialog's buttons.
void DialogScan(const host::DialogChoice &choice);
void DialogCancel();

// The source's state (3 to 7) and the last condition code, for the tests.
int State();
TW_UINT16 LastCondition();

// Ends whatever the source holds and returns it to state 3 with its
// defaults, as when it is loaded (the process ends a manager's session the same
// way: the tests and the fuzzer start each case here).
void Unload();

} // namespace orvand::twain

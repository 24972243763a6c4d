// The data source's seam to its system: memory handles, waking the
// application, the source's dialog, its log and its saved setting. One
// implementation per system beside this file (win32/host.cpp: the DLL a
// manager loads; posix/host.cpp: the Linux build of the tests and the fuzzer).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvand::twain::host {

// A movable block the application receives or hands over (TW_HANDLE). Alloc
// returns null when the system has no memory for it. Size is the block's size
// as allocated, 0 for a null handle; the source checks a container the
// application built against it before reading it. Lock returns the block's
// address (null for a null handle), Unlock ends that; Free releases a block the
// source made and did not hand over.
void *AllocHandle(std::size_t bytes);
std::size_t HandleSize(void *handle);
void *LockHandle(void *handle);
void UnlockHandle(void *handle);
void FreeHandle(void *handle);

// Asks the system to call DeliverNotice() (source.h) soon, from the
// application's own thread, outside the triplet being answered: on Windows a
// message posted to the source's window, which the application's message loop
// dispatches or hands back through DAT_EVENT.
void RequestDelivery();

// The source's dialog: the scanner's name, its modes, resolutions and area,
// with Scan and Cancel. The dialog calls DialogScan(choice) or DialogCancel()
// (source.h) when pressed. Show returns false when it cannot be made.
struct DialogChoice {
    int mode = 0;                                    // index into DialogModel::modes
    uint32_t resolution = 0;                         // dpi
    double left = 0, top = 0, width = 0, height = 0; // inches
};
struct DialogModel {
    std::string device;
    std::vector<std::string> devices; // every scanner the dialog may switch to
    std::vector<std::string> modes;   // "Colour", "Grey", "Line art"
    uint32_t minResolution = 0, maxResolution = 0;
    double bedWidth = 0, bedHeight = 0; // inches
    DialogChoice choice;
};
bool ShowDialog(const DialogModel &model, void *parent);
void CloseDialog();
// A message of the application's loop (an MSG on Windows) that belongs to the
// dialog is handled here and true returned; false for any other.
bool DialogMessage(void *event);

// One line of the source's log ("error: ..."); kept for the tests as well.
void Log(const std::string &line);

// The scanner the source's own setting names (the dialog's last choice);
// empty when none is saved.
std::string SavedDevice();
void SaveDevice(const std::string &device);

} // namespace orvand::twain::host

// The PE32 loader against the i686 DLLs: where it maps them, what it runs at
// load and unload, the exports and imports it binds, the system calls a DLL
// makes through it, and the call check itself.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "driver_dll.h"
#include "orvand/orvand.h"
#include "pe32_loader.h"
#include "pe32_system.h"
#include "scripted_transport.h"
#include "support/fake_transport.h"

namespace pe32 {
namespace {

using orvand::test::Transport;

// The step through uintptr_t loses nothing here: in an i686 process a pointer has exactly 32 bits.
uint32_t Word(const void *p) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

// A KERNEL32 stand-in called as a DLL calls it: __stdcall, stack checked.
uint32_t Kernel32(const char *name, std::initializer_list<uint32_t> args) {
    Pe32CallCheck check{};
    // An initializer_list is a contiguous array, so its begin() serves as the argument block;
    // pe32_call pushes it from the last word to the first, leaving args[0] nearest the return
    // address.
    const uint32_t answer = pe32_call(pe32_system_function("KERNEL32.dll", name), args.begin(),
                                      static_cast<uint32_t>(args.size()), &check);
    EXPECT_EQ(check.stackDelta, 0) << name;
    // 1 means EBX, ESI and EDI still held the patterns pe32_call put in them before the call.
    EXPECT_EQ(check.registersKept, 1u) << name;
    return answer;
}

// 0 stands for "not loaded": pe32_find then gives null, which pe32_module_info rejects with -1. A
// module that has finished loading holds at least 1.
uint32_t References(const char *name) {
    Pe32ModuleInfo info{};
    return pe32_module_info(pe32_find(name), &info) == 0 ? info.references : 0;
}

class LoaderTest : public ::testing::Test {
  protected:
    // Runs even after a failed ASSERT, which just leaves the test body. The loader's module table
    // is static, so a DLL left loaded here would be found by the next test, with its old reference
    // count.
    void TearDown() override {
        UnloadDriver();
        EXPECT_EQ(pe32_find("Orvand.dll"), nullptr);
        EXPECT_EQ(pe32_find("Pathmux32.dll"), nullptr);
        EXPECT_EQ(pe32_live_allocations(), 0u) << "page ranges or global blocks left behind";
        Transport().Reset();
    }
};

TEST_F(LoaderTest, BothDllsAreRelocatedAndRunTheirTlsCallbacks) {
    std::string error;
    ASSERT_TRUE(LoadDriver(nullptr, 0, &error)) << error;
    for (const char *name : {"Orvand.dll", "Pathmux32.dll"}) {
        SCOPED_TRACE(name);
        Pe32ModuleInfo info{};
        ASSERT_EQ(pe32_module_info(pe32_find(name), &info), 0);
        // The relocation count below grows even for a delta of zero, so this comparison is what
        // shows that the addresses really moved.
        EXPECT_NE(info.base, info.preferredBase);
        EXPECT_GT(info.relocations, 1000u);
        EXPECT_GE(info.tlsCallbacks, 1u) << "the runtime's TLS callback";
        // LoadDriver holds the driver and the driver's import holds the transport. BindImports
        // keeps the provider for a whole import descriptor, so binding several functions from it
        // adds one reference, not several.
        EXPECT_EQ(info.references, 1u);
    }
}

TEST_F(LoaderTest, ExportsByOrdinalAndName) {
    std::string error;
    ASSERT_TRUE(LoadDriver(nullptr, 0, &error)) << error;
    Pe32Module *driver = Driver();
    // 1 and 19 lie just outside the exported range of 2 to 18.
    EXPECT_EQ(pe32_by_ordinal(driver, 1), nullptr);
    EXPECT_EQ(pe32_by_ordinal(driver, 19), nullptr);
    EXPECT_EQ(pe32_by_name(driver, "vScannerGetImage"), pe32_by_ordinal(driver, 7));
    EXPECT_EQ(pe32_by_name(driver, "vPaperReady"), pe32_by_ordinal(driver, 9));
    // Export names are compared with strcmp, so the small "i" is enough to miss; module names go
    // through strcasecmp, which is why "pathmux32.DLL" is found below.
    EXPECT_EQ(pe32_by_name(driver, "vScannerGetimage"), nullptr);
    EXPECT_EQ(pe32_by_name(driver, "ExecuteCommand"), nullptr);
    Pe32Module *transport = pe32_find("pathmux32.DLL");
    ASSERT_NE(transport, nullptr);
    EXPECT_EQ(pe32_by_name(transport, "OpenDevice"), pe32_by_ordinal(transport, 3));
    EXPECT_NE(pe32_by_name(transport, "PathmuxRenderReference"), nullptr);
}

TEST_F(LoaderTest, TheStandInTransportTakesTheDriversCalls) {
    std::string error;
    ASSERT_TRUE(LoadDriver(pe32::kScriptedTransport, pe32::kScriptedTransportCalls, &error)) << error;
    EXPECT_EQ(pe32_find("Pathmux32.dll"), nullptr);
    InitializeBlock init{};
    init.deviceWordA = 0x105;
    init.deviceWordB = 0xBEEF;
    vInitializeScanner(&init);
    // The record and the command header as the driver laid them out, across
    // the __stdcall boundary.
    ASSERT_EQ(Transport().Opens().size(), 1u);
    // deviceWordB comes before deviceWordA in the record. The extra parentheses keep the commas of
    // the braced list from splitting the macro's arguments.
    EXPECT_EQ(Transport().Opens()[0], (std::array<uint16_t, 4>{7, 0xBEEF, 0x105, 1}));
    ASSERT_GE(Transport().CommandCount(), 2u);
    EXPECT_EQ(Transport().Command(0).CdbHex(), "00 00 00 00 00 00") << "TEST UNIT READY first";
    EXPECT_EQ(Transport().Command(0).waitLimit, 1);
    // INQUIRY with allocation length 0x25, which is the 37 bytes expected as dataInLength.
    EXPECT_EQ(Transport().Command(1).CdbHex(), "12 00 00 00 25 00");
    EXPECT_EQ(Transport().Command(1).dataInLength, 37u);
}

TEST_F(LoaderTest, AMissingImportFailsTheLoadAndNamesIt) {
    std::string error;
    // A count of 1 cuts the table after its first entry, so the lookup of ordinal 3 finds nothing.
    // BindImports fails before any code of the DLL has run, and the module's slot is cleared
    // again.
    EXPECT_FALSE(LoadDriver(pe32::kScriptedTransport, 1, &error));
    EXPECT_EQ(error, "Orvand.dll imports Pathmux32.dll ordinal 3, which is not there");
    EXPECT_EQ(pe32_find("Orvand.dll"), nullptr);
}

TEST_F(LoaderTest, DetachReleasesTheBuffersOfAnOpenScan) {
    std::string error;
    ASSERT_TRUE(LoadDriver(nullptr, 0, &error)) << error;
    InitializeBlock init{};
    init.deviceWordA = 1; // the 600 dpi flatbed
    vInitializeScanner(&init);
    ScanSettings s{};
    s.sourceFlags = 0x80;
    vDefaultAttribute(&s);
    s.imageMode = 1;
    s.bitsPerSample = 8;
    s.resolution = 1200; // beyond the unit: the driver scales through its stores
    s.areaRight = 299;
    s.areaBottom = 299;
    ASSERT_EQ(vScannerStartScan(&s), 1);
    // Room for four lines, matching linesRequested below; lineWidth is read after
    // vScannerStartScan has succeeded.
    std::vector<uint8_t> buffer(static_cast<size_t>(s.lineWidth) * 4);
    GetImageBlock get{};
    get.buffer = buffer.data();
    get.linesRequested = 4;
    vScannerGetImage(&get);
    EXPECT_EQ(+get.result, 1u);
    // Without something live at this point, the zero check in TearDown would prove nothing about
    // detach.
    EXPECT_GT(pe32_live_allocations(), 0u) << "an open frame holds its stores";
    // TearDown unloads: DllMain's detach must give them back.
}

TEST_F(LoaderTest, LoadLibraryAGoesThroughTheSameLoader) {
    std::string error;
    ASSERT_TRUE(LoadDriver(nullptr, 0, &error)) << error;
    Pe32Module *transport = pe32_find("Pathmux32.dll");
    Pe32ModuleInfo info{};
    ASSERT_EQ(pe32_module_info(transport, &info), 0);
    // The module the driver imported, one more reference.
    const uint32_t handle = Kernel32("LoadLibraryA", {Word("Pathmux32.dll")});
    // As on Windows, a module handle is the address the image is mapped at.
    EXPECT_EQ(handle, info.base);
    EXPECT_EQ(References("Pathmux32.dll"), 2u);
    // GetProcAddress takes a value with a zero high word as an ordinal, here 2, and anything else
    // as a pointer to a name.
    EXPECT_EQ(Kernel32("GetProcAddress", {handle, 2}), Word(pe32_by_ordinal(transport, 2)));
    EXPECT_EQ(Kernel32("GetProcAddress", {handle, Word("OpenDevice")}), Word(pe32_by_ordinal(transport, 3)));
    EXPECT_EQ(Kernel32("GetProcAddress", {handle, Word("NoSuchCall")}), 0u);
    // ERROR_PROC_NOT_FOUND. It has to be read before another call can replace the last error.
    EXPECT_EQ(Kernel32("GetLastError", {}), 127u);
    EXPECT_EQ(Kernel32("GetModuleHandleA", {Word("libgcc_s_dw2-1.dll")}), 0u);
    // Takes the count from 2 back to 1, so the transport stays mapped for the driver that imports
    // it.
    EXPECT_EQ(Kernel32("FreeLibrary", {handle}), 1u);
    EXPECT_EQ(References("Pathmux32.dll"), 1u);
}

TEST_F(LoaderTest, LoadLibraryALoadsAndFreeLibraryUnloadsATransportNotYetThere) {
    std::string error;
    ASSERT_TRUE(LoadDriver(pe32::kScriptedTransport, pe32::kScriptedTransportCalls, &error)) << error;
    ASSERT_EQ(pe32_find("Pathmux32.dll"), nullptr);
    const uint32_t handle = Kernel32("LoadLibraryA", {Word("Pathmux32.dll")});
    ASSERT_NE(handle, 0u);
    EXPECT_EQ(References("Pathmux32.dll"), 1u);
    // Matches without regard to case, and with ".dll" supplied for a name that has no extension.
    EXPECT_EQ(Kernel32("GetModuleHandleA", {Word("PATHMUX32")}), handle);
    EXPECT_EQ(Kernel32("FreeLibrary", {handle}), 1u);
    EXPECT_EQ(pe32_find("Pathmux32.dll"), nullptr);
    EXPECT_EQ(Kernel32("LoadLibraryA", {Word("Missing.dll")}), 0u);
    // ERROR_MOD_NOT_FOUND, as against 127 for a missing function in a module that is there.
    EXPECT_EQ(Kernel32("GetLastError", {}), 126u);
}

// The check a 32-bit Windows host's call is made with, on callees of known convention.
__attribute__((stdcall)) uint32_t Stdcall2(uint32_t a, uint32_t b) {
    // Subtraction shows the argument order: 50 and 8 give 42, while swapped they would wrap to
    // 4294967254.
    return a - b;
}
__attribute__((cdecl)) uint32_t Cdecl2(uint32_t a, uint32_t b) {
    return a - b;
}

TEST(CallCheck, StdcallCalleesRemoveTheirArgumentsCdeclOnesDoNot) {
    const uint32_t args[2] = {50, 8};
    Pe32CallCheck check{};
    EXPECT_EQ(pe32_call(reinterpret_cast<void *>(Stdcall2), args, 2, &check), 42u);
    EXPECT_EQ(check.stackDelta, 0);
    EXPECT_EQ(check.registersKept, 1u);
    EXPECT_EQ(pe32_call(reinterpret_cast<void *>(Cdecl2), args, 2, &check), 42u);
    // The two 4-byte arguments are still on the stack, so ESP is 8 below the value saved before
    // the pushes. pe32_call restores its own frame from EBP, so the mismatch is reported without
    // harming the caller.
    EXPECT_EQ(check.stackDelta, -8);
    EXPECT_EQ(check.registersKept, 1u);
}

} // namespace
} // namespace pe32

/* Compiled as C: proves the public header is valid C and reports the layout
 * that a C host sees, for comparison with the C++ view. */
#include <orvand/orvand.h>

#include "c_probe.h"

/* The order of the entries is a contract with the C++ list in public_api_test.cpp, which is
   compared element by element. The return value is the full count, 17, even when capacity is
   smaller, so the caller can tell that its array was too short. */
size_t OrvandCProbeSizes(size_t *sizes, size_t capacity) {
    const size_t all[] = {
        sizeof(ParamBlock),
        sizeof(InitializeBlock),
        sizeof(CapabilityBlock),
        sizeof(ScanSettings),
        sizeof(FilmScanSettings),
        sizeof(GetImageBlock),
        sizeof(LampBlock),
        sizeof(SampleLinesBlock),
        sizeof(LensBlock),
        sizeof(HolderStatusBlock),
        sizeof(FilmFocusBlock),
        sizeof(FilmScrollBlock),
        offsetof(CapabilityBlock, patternList),
        offsetof(CapabilityBlock, frameCount),
        offsetof(ScanSettings, toneTable),
        offsetof(FilmScanSettings, frameList),
        offsetof(GetImageBlock, linesRemaining),
    };
    size_t count = sizeof all / sizeof all[0];
    size_t i;
    for (i = 0; i < count && i < capacity; ++i)
        sizes[i] = all[i];
    return count;
}

int OrvandCProbeGetImage(uint32_t *result, int16_t *code) {
    GetImageBlock block;
    unsigned char *bytes = (unsigned char *)&block;
    size_t i;
    /* The fill gives the header bytes a known value before the call. The final check leaves out
       bytes 2 to 5, where the call writes its result. The code is the low half of that result:
       0xFFFFFC15 gives 0xFC15, which is -1003 as a signed 16-bit value. */
    for (i = 0; i < sizeof block; ++i)
        bytes[i] = 0xC3;
    block.buffer = 0;
    block.linesRequested = 1;
    (void)vScannerGetImage(&block);
    *result = block.result;
    *code = (int16_t)(uint16_t)(block.result & 0xFFFFu);
    return bytes[0] == 0xC3 && bytes[1] == 0xC3 && bytes[6] == 0xC3 && bytes[7] == 0xC3 && bytes[8] == 0xC3 &&
           bytes[9] == 0xC3;
}

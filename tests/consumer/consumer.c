/* A program outside the project, built against an installed Orvand: it picks
 * the simulated flatbed through the transport, scans four grey lines through
 * the driver and checks that they arrived. */
#include <orvand/orvand.h>
#include <orvand/pathmux32.h>

#include <stdio.h>
#include <string.h>

enum { kPixels = 100, kLines = 4 };

/* The result goes out as eight hex digits, so a negative code shows in two's complement: -1004
   prints as FFFFFC14. The return value of 1 lets main return the call directly as its exit status. */
static int Fail(const char *what, uint32_t result) {
    fprintf(stderr, "%s: %08X %s\n", what, (unsigned)result, OrvandResultMessage((int32_t)result));
    return 1;
}

int main(void) {
    const int profile = PathmuxProfileByName("flatbed600");
    if (profile <= 0) {
        fprintf(stderr, "no simulated flatbed\n");
        return 1;
    }
    InitializeBlock init;
    memset(&init, 0, sizeof init);
    init.deviceWordA = (uint16_t)profile;
    if (vInitializeScanner(&init) != 1) {
        return Fail("vInitializeScanner", init.result);
    }

    ScanSettings s;
    memset(&s, 0, sizeof s);
    s.sourceFlags = ORVAND_SOURCE_FLAG_4; /* the flatbed */
    /* The fields below are set after this call so that they win over the defaults it fills in. */
    vDefaultAttribute(&s);
    s.imageMode = 1; /* grey */
    s.bitsPerSample = 8;
    s.resolution = 100;
    s.areaLeft = 0; /* one inch by 0.04 inch: 100 x 4 pixels */
    s.areaTop = 0;
    /* Both far edges are inclusive: 0 to 999 is 1000 thousandths of an inch, and 0 to 39 is 40,
       which makes 4 lines at 100 dpi. */
    s.areaRight = 999;
    s.areaBottom = 39;
    s.optionFlags = 0;
    s.levelPoints = NULL;
    s.toneTable = NULL;
    if (vScannerStartScan(&s) != 1) {
        return Fail("vScannerStartScan", s.result);
    }
    /* The buffer below is sized from these constants, so an image of another size has to stop
       here. */
    if (s.lineWidth != kPixels || s.lineCount != kLines) {
        fprintf(stderr, "image of %u x %u, expected %d x %d\n", s.lineWidth, s.lineCount, kPixels, kLines);
        return 1;
    }

    unsigned char image[kLines * kPixels];
    /* A filler value that shows whether anything was written. A real sample may also be A5h, so
       the check further down fails only if every byte still holds it. */
    memset(image, 0xA5, sizeof image);
    GetImageBlock get;
    memset(&get, 0, sizeof get);
    get.buffer = image;
    get.linesRequested = kLines;
    if (vScannerGetImage(&get) != 1) {
        return Fail("vScannerGetImage", get.result);
    }
    if (get.linesDelivered != kLines || get.linesRemaining != 0) {
        fprintf(stderr, "%u lines delivered, %u remaining\n", get.linesDelivered, get.linesRemaining);
        return 1;
    }
    unsigned long sum = 0;
    size_t untouched = 0;
    for (size_t i = 0; i < sizeof image; ++i) {
        sum += image[i];
        untouched += image[i] == 0xA5;
    }
    if (untouched == sizeof image) {
        fprintf(stderr, "the buffer was not written\n");
        return 1;
    }
    printf("scanned %d lines of %d pixels, mean level %lu\n", kLines, kPixels, sum / sizeof image);
    return 0;
}

/* A host built only from the installed header and library. */
#include <orvand/orvand.h>

#include <stdio.h>
#include <string.h>

int main(void) {
    GetImageBlock block;
    unsigned char image[16];
    /* The fill also covers the result, so a call that wrote nothing would leave 0x3C3C3C3C there
       and fail the first check. The two header fields must still show the fill afterwards. */
    memset(&block, 0x3C, sizeof block);
    block.buffer = image;
    block.linesRequested = 1;
    vScannerGetImage(&block);
    if (block.result != 0xFFFFFC15u) {
        fprintf(stderr, "unexpected result %08X\n", (unsigned)block.result);
        return 1;
    }
    if (block.hostField0 != 0x3C3C || block.hostField6 != 0x3C3C3C3Cu) {
        fprintf(stderr, "host header bytes changed\n");
        return 1;
    }
    printf("installed library answers: %s\n", OrvandResultMessage((int32_t)block.result));
    return 0;
}

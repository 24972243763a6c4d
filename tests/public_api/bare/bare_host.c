/* The shipped driver loaded with a transport that lacks the largest-transfer
 * extension (bare_transport.c in place of libpathmux32.so.0): it loads, opens
 * the device and sends its first command, whose failure it reports. Exit 0
 * when all holds. */
#include "orvand/orvand.h"

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

typedef unsigned (*Counter)(void);

/* A counter of the transport by name (POSIX: a function's address through a
 * data pointer). */
static Counter Find(const char *name) {
    void *address = dlsym(RTLD_DEFAULT, name);
    Counter counter = NULL;
    memcpy(&counter, &address, sizeof counter);
    return counter;
}

int main(void) {
    const Counter commands = Find("BareTransportCommands");
    const Counter opens = Find("BareTransportOpens");
    if (commands == NULL || opens == NULL || dlsym(RTLD_DEFAULT, "PathmuxLargestTransfer") != NULL) {
        fprintf(stderr, "not the bare transport\n");
        return 1;
    }
    InitializeBlock init = {0};
    init.deviceWordA = 1;
    vInitializeScanner(&init);
    const unsigned result = init.result;
    if (result != 0x0000FC14u || opens() != 1 || commands() != 1) {
        fprintf(stderr, "result 0x%08X, %u opens, %u commands\n", result, opens(), commands());
        return 1;
    }
    printf("the driver runs with a transport without PathmuxLargestTransfer\n");
    return 0;
}

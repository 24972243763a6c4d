// orvand-scan: a command-line scanning front end over the Orvand driver.
#include "orvand_scan/exit_codes.h"
#include "orvand_scan/options.h"
#include "orvand_scan/session.h"

#include <csignal>
#include <cstring>

namespace {

void OnSignal(int) {
    orvand::cli::RequestCancel();
}

void InstallSignalHandlers() {
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
}

} // namespace

int main(int argc, char **argv) {
    using namespace orvand::cli;
    Options options;
    int exitCode = kExitOk;
    if (!ParseOptions(argc, argv, options, exitCode)) {
        return exitCode;
    }
    if (options.version) {
        PrintVersion();
        return kExitOk;
    }
    if (options.exitCodes) {
        PrintExitCodes();
        return kExitOk;
    }
    if (options.listDevices) {
        return ListDevices();
    }
    InstallSignalHandlers();
    InitializeBlock init{};
    if (int rc = OpenScanner(options, init); rc != kExitOk) {
        return rc;
    }
    if (options.info) {
        return PrintInfo(options, init);
    }
    if (options.allOptions) {
        return PrintAllOptions(options, init);
    }
    if (options.HasDeviceControl()) {
        return RunDeviceControls(options);
    }
    return RunScan(options, init);
}

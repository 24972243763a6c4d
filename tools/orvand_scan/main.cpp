// orvand-scan: a command-line scanning front end over the Orvand driver,
// through the front-end core.
#include "orvand_scan/commands.h"
#include "orvand_scan/options.h"
#include "orvand_scan/report.h"
#include "orvand_scan/scan_job.h"

#include <csignal>

namespace {

// Async-signal-safe: the session only sets its cancel flag.
void OnSignal(int) {
    orvand::cli::CurrentSession().Cancel();
}

void InstallSignalHandlers() {
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    // Quit (Ctrl-\\) and a reader that went away (orvand-scan | head) end the
    // scan as Ctrl-C does: the scanner is told, the temporary file goes.
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
        sigaction(signal, &action, nullptr);
    }
}

} // namespace

int main(int argc, char **argv) {
    using namespace orvand::cli;
    Options options;
    int exitCode = kExitOk;
    if (!LoadUserDefaults(UserDefaultsPath(), options, exitCode) ||
        !ParseOptions(argc, argv, options, exitCode)) {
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
        return PrintDevices();
    }
    // The output is checked before the scanner is opened: a name that cannot
    // be written fails at once, not after the calibration.
    const bool scan = !options.info && !options.allOptions && !options.HasDeviceControl();
    if (scan) {
        if (int rc = CheckOutput(options); rc != kExitOk) {
            return rc;
        }
    }
    CurrentSession(); // made before any signal can reach the handler
    InstallSignalHandlers();
    orvand::frontend::Scanner scanner;
    if (int rc = OpenScanner(options, scanner); rc != kExitOk) {
        return rc;
    }
    if (options.info) {
        return PrintInfo(options, scanner);
    }
    if (options.allOptions) {
        return PrintAllOptions(options, scanner);
    }
    if (options.HasDeviceControl()) {
        return RunDeviceControls(options);
    }
    return RunScan(options, scanner);
}

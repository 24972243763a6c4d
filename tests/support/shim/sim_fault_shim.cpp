// Faults of the simulated scanner for whole runs of a front end (LD_PRELOAD):
// every simulated scanner the program opens afresh (OpenDevice with a
// profile's device word, PathmuxSelectSimulator) gets the faults listed in
// ORVAND_SIM_FAULTS, as a test in the same process would add them with
// PathmuxSimAddFault. The list: faults separated by ';', each eight numbers
// separated by ',' (decimal or 0x hex): kind, opcode, data type, asc, ascq,
// skip, count, lines. Everything else goes to the transport library.
#include "orvand/pathmux32.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <dlfcn.h>

namespace {

template <class F> F Next(const char *name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void AddListedFaults() {
    const char *list = std::getenv("ORVAND_SIM_FAULTS");
    if (list == nullptr) {
        return;
    }
    using AddFn = int (*)(const PathmuxFault *);
    static const AddFn add = reinterpret_cast<AddFn>(dlsym(RTLD_DEFAULT, "PathmuxSimAddFault"));
    if (add == nullptr) {
        return;
    }
    const std::string text = list;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = std::min(text.find(';', at), text.size());
        const std::string one = text.substr(at, end - at);
        unsigned long v[8] = {};
        const char *p = one.c_str();
        int n = 0;
        for (; n < 8 && *p != '\0'; ++n) {
            char *next = nullptr;
            v[n] = std::strtoul(p, &next, 0);
            p = *next == ',' ? next + 1 : next;
        }
        if (n == 8) {
            PathmuxFault f{};
            f.kind = static_cast<uint32_t>(v[0]);
            f.opcode = static_cast<uint8_t>(v[1]);
            f.dataType = static_cast<uint8_t>(v[2]);
            f.asc = static_cast<uint8_t>(v[3]);
            f.ascq = static_cast<uint8_t>(v[4]);
            f.skip = static_cast<uint32_t>(v[5]);
            f.count = static_cast<uint32_t>(v[6]);
            f.lines = static_cast<uint32_t>(v[7]);
            add(&f);
        }
        at = end + 1;
    }
}

} // namespace

extern "C" __attribute__((visibility("default"))) uint32_t OpenDevice(const uint16_t *record) {
    using OpenFn = uint32_t (*)(const uint16_t *);
    static const OpenFn real = Next<OpenFn>("OpenDevice");
    const uint32_t answer = real(record);
    // Device word A 1..7: a fresh simulated scanner of that profile.
    if (answer == PATHMUX_STATUS_GOOD && record != nullptr && record[2] >= 1 &&
        record[2] < PATHMUX_PROFILE_COUNT) {
        AddListedFaults();
    }
    return answer;
}

extern "C" __attribute__((visibility("default"))) int PathmuxSelectSimulator(int profile, uint32_t seed) {
    using SelectFn = int (*)(int, uint32_t);
    static const SelectFn real = Next<SelectFn>("PathmuxSelectSimulator");
    const int answer = real(profile, seed);
    if (answer == 0) {
        AddListedFaults();
    }
    return answer;
}

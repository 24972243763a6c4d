// orvand-scan's files: tone tables (--gamma, a value or a file of entries)
// and halftone patterns (--halftone-pattern FILE). The first byte picks the
// sample depth, the scanner's significant bits and the channels as the tool
// would; the rest is the file (or, when it reads as a number, the gamma value).
// The file is written to one temporary path per process.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "orvand_scan/tone.h"

namespace {

const std::string &FilePath() {
    static const std::string path = [] {
        char name[] = "/tmp/orvand-fuzz-tool-XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0) {
            std::abort();
        }
        close(fd);
        return std::string(name);
    }();
    return path;
}

bool WriteFile(const std::string &path, const std::uint8_t *data, std::size_t size) {
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    const bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

// The argument as the tool passes it: a gamma value when the text reads as a
// number, else the file's path.
std::string GammaArgument(const std::uint8_t *data, std::size_t size, const std::string &path) {
    if (size == 0 || size > 32) {
        return path;
    }
    const std::string text(reinterpret_cast<const char *>(data), size);
    if (text.find('\0') != std::string::npos) {
        return path;
    }
    char *end = nullptr;
    std::strtod(text.c_str(), &end);
    return *end == '\0' ? text : path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    static constexpr std::uint32_t kDepths[] = {1, 8, 16};
    static constexpr std::uint32_t kSignificant[] = {10, 12, 14};
    const std::uint8_t choice = data[0];
    const std::uint32_t depth = kDepths[choice % 3u];
    const std::uint32_t significant = kSignificant[(choice / 3u) % 3u];
    const std::uint32_t channels = (choice & 0x40u) != 0 ? 3 : 1;
    const std::string &path = FilePath();
    if (!WriteFile(path, data + 1, size - 1)) {
        std::abort();
    }

    orvand::cli::HostToneTables tables;
    std::string error;
    if (orvand::cli::BuildToneTables(GammaArgument(data + 1, size - 1, path), depth, significant, channels,
                                     tables, error)) {
        const std::size_t width = depth > 8 ? 2 : 1;
        const std::size_t entries = depth > 8 ? std::size_t{1} << significant : 256;
        if (tables.entries != entries || tables.bytes.size() != entries * width * channels) {
            __builtin_trap(); // tables of another size than the driver is told
        }
    }

    std::vector<std::uint8_t> pattern;
    std::uint32_t side = 0;
    if (orvand::cli::LoadHalftonePattern(path, pattern, side, error)) {
        if (side < 2 || side > 11 || pattern.size() != std::size_t{side} * side) {
            __builtin_trap(); // a pattern the driver would read beyond
        }
    }
    return 0;
}

/*
 * Builds one file name per film frame, either by filling in a %d field or by adding the number
 * before the extension. Both public functions rely on FindField to decide whether a name has a
 * field, so they agree on what counts as one.
 */
#include "orvand_scan/output_name.h"

#include <cctype>
#include <cstdio>

namespace orvand::cli {
namespace {

// Finds the %d field: its start and length, or npos.
size_t FindField(const std::string &name, size_t &length) {
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] != '%') {
            continue;
        }
        if (i + 1 < name.size() && name[i + 1] == '%') {
            ++i;
            continue;
        }
        size_t j = i + 1;
        while (j < name.size() && std::isdigit(static_cast<unsigned char>(name[j]))) {
            ++j;
        }
        // At most two width digits are accepted: "%03d" has two and gives length 4, while "%123d"
        // is passed over.
        if (j < name.size() && name[j] == 'd' && j - i - 1 <= 2) {
            length = j - i + 1;
            return i;
        }
    }
    return std::string::npos;
}

std::string UnescapePercent(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        out += s[i];
        if (s[i] == '%' && i + 1 < s.size() && s[i + 1] == '%') {
            ++i;
        }
    }
    return out;
}

} // namespace

bool HasFrameField(const std::string &name) {
    size_t length = 0;
    return FindField(name, length) != std::string::npos;
}

std::string FrameFileName(const std::string &name, int frame) {
    size_t length = 0;
    const size_t at = FindField(name, length);
    if (at != std::string::npos) {
        // The text used as a format holds just a percent sign, up to two digits and d, so it
        // consumes exactly the one int.
        const std::string conversion = name.substr(at, length);
        char number[32];
        std::snprintf(number, sizeof number, conversion.c_str(), frame);
        return UnescapePercent(name.substr(0, at)) + number + UnescapePercent(name.substr(at + length));
    }
    const size_t slash = name.find_last_of('/');
    size_t dot = name.find_last_of('.');
    // A dot in a directory name or at the start of the file name begins no extension: "out.d/scan"
    // becomes "out.d/scan-5" and ".scan" becomes ".scan-5".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == 0 ||
        (slash != std::string::npos && dot == slash + 1)) {
        dot = name.size();
    }
    return name.substr(0, dot) + "-" + std::to_string(frame) + name.substr(dot);
}

} // namespace orvand::cli

// The file formats orvand-scan writes, by name and by file name extension.
// Kept apart from the writers so that the command line needs none of the
// image libraries.
#include "writers/image_writer.h"

#include <algorithm>
#include <cctype>

namespace orvand::writers {
namespace {

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

} // namespace

// The formats the tool writes: one entry each, its name first, then the other
// words and file name extensions that select it. Adding a format is one entry
// here and one writer above.
struct FormatEntry {
    FileFormat format;
    const char *words[5]; // the first is the name and the extension written; null ends the list
};
constexpr FormatEntry kFormats[] = {
    {FileFormat::Pnm, {"pnm", "pbm", "pgm", "ppm", nullptr}},
    {FileFormat::Png, {"png", nullptr}},
    {FileFormat::Tiff, {"tiff", "tif", nullptr}},
    {FileFormat::Jpeg, {"jpeg", "jpg", nullptr}},
    {FileFormat::Pdf, {"pdf", nullptr}},
};

bool FormatFromWord(const std::string &word, FileFormat &format) {
    const std::string w = Lower(word);
    for (const FormatEntry &entry : kFormats) {
        for (const char *const *name = entry.words; *name; ++name) {
            if (w == *name) {
                format = entry.format;
                return true;
            }
        }
    }
    return false;
}

bool FormatFromName(const std::string &path, FileFormat &format) {
    const std::string extension = FileExtension(path);
    return !extension.empty() && FormatFromWord(extension, format);
}

std::string FileExtension(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    if (dot == std::string::npos || dot <= nameStart) {
        return std::string();
    }
    return path.substr(dot + 1);
}

const char *FormatExtension(FileFormat format) {
    for (const FormatEntry &entry : kFormats) {
        if (entry.format == format) {
            // The short extensions people expect of TIFF and JPEG files.
            return entry.format == FileFormat::Tiff || entry.format == FileFormat::Jpeg ? entry.words[1]
                                                                                        : entry.words[0];
        }
    }
    return "pnm";
}

std::string FormatList(const char *separator) {
    std::string out;
    for (const FormatEntry &entry : kFormats) {
        out += out.empty() ? "" : separator;
        out += entry.words[0];
    }
    return out;
}

std::string FormatExtensionList() {
    std::string out;
    for (const FormatEntry &entry : kFormats) {
        for (const char *const *name = entry.words; *name; ++name) {
            out += out.empty() ? "." : " .";
            out += *name;
        }
    }
    return out;
}

} // namespace orvand::writers

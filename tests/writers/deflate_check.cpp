/*
 * Checks that the deflate streams inside a PNG, TIFF or PDF image are whole. Fault picks the
 * container by its leading bytes, and that container's walker finds the streams, works out from
 * the image's dimensions how many bytes they should give, and hands them to InflateWhole. The
 * first fault ends the walk and travels back as text; an empty string means no fault was found,
 * which is also the answer for an unrecognised format. The stream count is one plain global that
 * Fault resets, so StreamsChecked must be read before the next call, and calls must not overlap on
 * several threads.
 */
#include "deflate_check.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <regex>
#include <sstream>
#include <vector>

namespace deflate_check {
namespace {

// Passed as the expected size when the container does not tell it; the stream must still end
// properly, but its length is not compared.
constexpr size_t kUnknown = std::numeric_limits<size_t>::max();
int gStreams = 0;

// Inflates one zlib stream to its end: "" or what is wrong with it.
std::string InflateWhole(const uint8_t *data, size_t size, size_t expected, const std::string &what) {
    // Counted before zlib starts, so a stream that turns out faulty is in the count too.
    ++gStreams;
    z_stream z{};
    if (inflateInit(&z) != Z_OK) {
        return what + ": zlib cannot start";
    }
    // The output is overwritten on every round: only zlib's running total matters, so a huge image
    // needs no more than these 64 KiB.
    std::vector<uint8_t> out(1 << 16);
    size_t left = size;
    const uint8_t *next = data;
    int rc = Z_OK;
    while (rc == Z_OK) {
        if (z.avail_in == 0 && left != 0) {
            // avail_in is a 32-bit type in zlib while left is a size_t, so the input goes in as
            // pieces of at most 1 GiB. A new piece is given only once the last one is used up.
            const size_t n = std::min<size_t>(left, 1u << 30);
            z.next_in = const_cast<uint8_t *>(next);
            z.avail_in = static_cast<uInt>(n);
            next += n;
            left -= n;
        }
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        // A truncated stream can leave inflate with nothing to read and nothing to write. A round
        // that moves neither total is taken as the end of the input; without this test the loop
        // could spin on Z_OK.
        const uLong inBefore = z.total_in, outBefore = z.total_out;
        rc = inflate(&z, Z_NO_FLUSH);
        if (rc == Z_BUF_ERROR || (rc == Z_OK && z.total_in == inBefore && z.total_out == outBefore)) {
            break;
        }
    }
    std::string fault;
    // The order matters: left-over input and the output size mean something only once the stream
    // has reached its end. Empty input lands here as well, since inflate answers Z_BUF_ERROR to
    // it.
    if (rc != Z_STREAM_END) {
        fault = what + ": " +
                (rc == Z_OK || rc == Z_BUF_ERROR ? std::string("the stream does not end")
                                                 : std::string(z.msg != nullptr ? z.msg : "inflate failed"));
    } else if (z.avail_in != 0 || left != 0) {
        // What zlib did not take from the current piece plus what was never handed over.
        fault = what + ": " + std::to_string(z.avail_in + left) + " bytes after the end of the stream";
    } else if (expected != kUnknown && z.total_out != expected) {
        fault =
            what + ": inflates to " + std::to_string(z.total_out) + " bytes, not " + std::to_string(expected);
    }
    inflateEnd(&z);
    return fault;
}

uint32_t Big32(const uint8_t *p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// Walks the chunks after the 8-byte signature, which the caller has already matched. IDAT bodies
// are joined first because they are pieces of a single zlib stream and may be cut anywhere.
std::string PngFault(const uint8_t *p, size_t size) {
    size_t at = 8;
    std::vector<uint8_t> idat;
    size_t expected = kUnknown;
    bool ended = false;
    while (!ended) {
        // 12 is the fixed part of a chunk: length, type and CRC, 4 bytes each. at never passes
        // size, because the next test bounds the body before at moves on, so these unsigned
        // subtractions cannot wrap.
        if (size - at < 12) {
            return "PNG: the file ends inside a chunk";
        }
        const uint32_t length = Big32(p + at);
        if (length > size - at - 12) {
            return "PNG: a chunk runs past the end of the file";
        }
        const std::string type(reinterpret_cast<const char *>(p + at + 4), 4);
        const uint8_t *body = p + at + 8;
        // The CRC covers the type and the body but not the length field, hence the start at 4 and
        // the 4 extra bytes.
        const uLong crc = crc32(crc32(0, nullptr, 0), p + at + 4, length + 4);
        if (crc != Big32(body + length)) {
            return "PNG: chunk " + type + " has a wrong CRC";
        }
        if (type == "IHDR" && length == 13) {
            const uint32_t width = Big32(body), height = Big32(body + 4), depth = body[8], colour = body[9];
            const uint32_t channels = colour == 2 ? 3 : colour == 4 ? 2 : colour == 6 ? 4 : 1;
            // Rows are padded to whole bytes and each is preceded by a filter byte. 10 pixels of
            // RGB at depth 8 give 30 + 1 = 31 bytes a row; 10 grey pixels at depth 1 give (10 + 7)
            // / 8 = 2, plus 1. An interlaced image has rows for each pass, so its size is left
            // unknown.
            const size_t rowBytes = (size_t{width} * channels * depth + 7) / 8;
            expected = body[12] == 0 ? size_t{height} * (rowBytes + 1) : kUnknown;
        } else if (type == "IDAT") {
            idat.insert(idat.end(), body, body + length);
        } else if (type == "IEND") {
            ended = true;
        }
        at += size_t{length} + 12;
    }
    if (at != size) {
        return "PNG: bytes after IEND";
    }
    return InflateWhole(idat.data(), idat.size(), expected, "PNG image data");
}

// A TIFF file's directories, classic form, either byte order.
struct TiffReader {
    const uint8_t *p;
    size_t size;
    bool little;
    // Stays false after the first read out of bounds. Callers can therefore do several reads and
    // test it once, as long as they do so before trusting the values.
    bool ok = true;

    uint32_t Read(size_t at, unsigned bytes) {
        // Compared in this order so that size - at cannot wrap. A failed read gives 0.
        if (at > size || bytes > size - at) {
            ok = false;
            return 0;
        }
        uint32_t v = 0;
        for (unsigned i = 0; i < bytes; ++i) {
            // The bytes 01 02 read as 0x0201 in a little-endian file and as 0x0102 in a big-endian
            // one.
            const unsigned shift = little ? 8 * i : 8 * (bytes - 1 - i);
            v |= uint32_t{p[at + i]} << shift;
        }
        return v;
    }

    // The values of one directory entry (SHORT or LONG).
    std::vector<uint32_t> Values(size_t entry) {
        const uint32_t type = Read(entry + 2, 2), count = Read(entry + 4, 4);
        const unsigned width = type == 3 ? 2 : type == 4 ? 4 : 0;
        std::vector<uint32_t> out;
        // Other field types give an empty list, which the caller skips. A count larger than the
        // file is refused here, before the loop could grow the list.
        if (width == 0 || count > size) {
            return out;
        }
        // Values that fit in 4 bytes sit in the entry itself, otherwise the entry holds their
        // offset: two SHORTs are inline, three take 6 bytes and lie elsewhere.
        const size_t at = size_t{width} * count <= 4 ? entry + 8 : Read(entry + 8, 4);
        for (uint32_t i = 0; i < count && ok; ++i) {
            out.push_back(Read(at + size_t{i} * width, width));
        }
        return out;
    }
};

std::string TiffFault(const uint8_t *p, size_t size) {
    TiffReader t{p, size, p[0] == 'I'};
    uint32_t ifd = t.Read(4, 4);
    // The page limit ends a chain of directories that points back to itself.
    for (int page = 0; ifd != 0 && page < 10000; ++page) {
        const uint32_t entries = t.Read(ifd, 2);
        // These values stand when a tag is absent; the largest rowsPerStrip puts the whole image
        // in one strip.
        uint32_t width = 0, height = 0, compression = 1, rowsPerStrip = 0xFFFFFFFF, spp = 1, bits = 1;
        std::vector<uint32_t> offsets, counts;
        for (uint32_t i = 0; i < entries && t.ok; ++i) {
            const size_t entry = ifd + 2 + size_t{i} * 12;
            const uint32_t tag = t.Read(entry, 2);
            const std::vector<uint32_t> v = t.Values(entry);
            if (v.empty()) {
                continue;
            }
            switch (tag) {
            case 256:
                width = v[0];
                break;
            case 257:
                height = v[0];
                break;
            case 258:
                bits = v[0];
                break;
            case 259:
                compression = v[0];
                break;
            case 273:
                offsets = v;
                break;
            case 277:
                spp = v[0];
                break;
            case 278:
                rowsPerStrip = v[0];
                break;
            case 279:
                counts = v;
                break;
            default:
                break;
            }
        }
        if (!t.ok) {
            return "TIFF: a directory runs past the end of the file";
        }
        const std::string where = "TIFF page " + std::to_string(page + 1);
        // The two TIFF codes for deflate. Pages with other compression are passed over, and their
        // strips are not counted.
        if (compression == 8 || compression == 32946) {
            if (offsets.size() != counts.size() || offsets.empty()) {
                return where + ": strip offsets and byte counts do not pair";
            }
            const size_t rowBytes = (size_t{width} * spp * bits + 7) / 8;
            const uint32_t perStrip = rowsPerStrip == 0 ? height : std::min(rowsPerStrip, height);
            for (size_t s = 0; s < offsets.size(); ++s) {
                if (offsets[s] > size || counts[s] > size - offsets[s]) {
                    return where + ": strip " + std::to_string(s) + " runs past the end of the file";
                }
                // The last strip holds only the rows that remain: with height 100 and 32 rows a
                // strip, strip 3 starts at row 96 and has 4. A strip starting beyond the height
                // must inflate to nothing. 64 bits keep the product from wrapping.
                const uint64_t first = uint64_t{perStrip} * s;
                const uint64_t rows = first >= height ? 0 : std::min<uint64_t>(perStrip, height - first);
                const std::string fault =
                    InflateWhole(p + offsets[s], counts[s], static_cast<size_t>(rows) * rowBytes,
                                 where + " strip " + std::to_string(s));
                if (!fault.empty()) {
                    return fault;
                }
            }
        }
        // The offset of the next directory follows the last 12-byte entry; 0 ends the chain.
        ifd = t.Read(ifd + 2 + size_t{entries} * 12, 4);
        if (!t.ok) {
            return "TIFF: a directory runs past the end of the file";
        }
    }
    return "";
}

// The integer value of /Key in a dictionary's text, resolving "N G R" against
// the file's objects; -1 when absent.
long long PdfNumber(const std::string &file, const std::string &dict, const std::string &key) {
    std::smatch m;
    if (!std::regex_search(dict, m, std::regex("/" + key + R"(\s+(\d+)(\s+(\d+)\s+R)?)"))) {
        return -1;
    }
    // Without the "G R" part the number is the value itself. For "/Length 12 0 R" the search below
    // looks for "12 0 obj" and reads the digits after it.
    if (!m[2].matched) {
        return std::stoll(m[1]);
    }
    const std::string head = m[1].str() + " " + m[3].str() + " obj";
    for (size_t at = file.find(head); at != std::string::npos; at = file.find(head, at + 1)) {
        // Only a match at the start of a line counts, otherwise "12 0 obj" would also be found
        // inside "112 0 obj".
        if (at == 0 || file[at - 1] == '\n' || file[at - 1] == '\r') {
            size_t v = at + head.size();
            while (v < file.size() && std::isspace(static_cast<unsigned char>(file[v]))) {
                ++v;
            }
            size_t e = v;
            while (e < file.size() && std::isdigit(static_cast<unsigned char>(file[e]))) {
                ++e;
            }
            return e > v ? std::stoll(file.substr(v, e - v)) : -1;
        }
    }
    return -1;
}

// The end of the dictionary that starts at `at` ("<<"), nested ones included;
// npos when it does not end.
size_t DictEnd(const std::string &file, size_t at) {
    int depth = 0;
    for (size_t i = at; i + 1 < file.size(); ++i) {
        if (file[i] == '<' && file[i + 1] == '<') {
            ++depth;
            // Steps over the second character of the pair, so that ">>>>" closes two levels and
            // not three.
            ++i;
        } else if (file[i] == '>' && file[i + 1] == '>') {
            ++i;
            if (--depth == 0) {
                return i + 1;
            }
        }
    }
    return std::string::npos;
}

std::string PdfFault(const std::string &file) {
    // Each stream: "N G obj", its dictionary, the keyword "stream" and one end
    // of line, then /Length bytes and "endstream". Stream data is stepped over
    // by its length, so nothing in it is taken for syntax.
    size_t at = 0;
    while ((at = file.find(" obj", at)) != std::string::npos) {
        size_t number = at;
        // Goes back over the digits and blanks before " obj" to name the object in messages, such
        // as "12 0".
        while (number > 0 &&
               (std::isdigit(static_cast<unsigned char>(file[number - 1])) || file[number - 1] == ' ')) {
            --number;
        }
        const std::string what = "PDF object " + file.substr(number, at - number);
        size_t d = at + 4;
        while (d < file.size() && std::isspace(static_cast<unsigned char>(file[d]))) {
            ++d;
        }
        // Moves past this match before any continue, so the search always advances.
        at += 4;
        if (file.compare(d, 2, "<<") != 0) {
            continue;
        }
        const size_t dictEnd = DictEnd(file, d);
        if (dictEnd == std::string::npos) {
            return what + ": its dictionary does not end";
        }
        const std::string dict = file.substr(d, dictEnd - d);
        size_t k = dictEnd;
        while (k < file.size() && std::isspace(static_cast<unsigned char>(file[k])) && file[k] != '\r' &&
               file[k] != '\n') {
            ++k;
        }
        while (k < file.size() && (file[k] == '\r' || file[k] == '\n') && file.compare(k, 6, "stream") != 0) {
            ++k;
        }
        if (file.compare(k, 6, "stream") != 0) {
            // An object without a stream: the search resumes behind its dictionary.
            at = dictEnd;
            continue;
        }
        k += 6;
        // CR LF or LF alone may follow the keyword. The first data byte is fixed by this, so
        // anything else is reported rather than guessed at.
        if (file.compare(k, 2, "\r\n") == 0) {
            k += 2;
        } else if (k < file.size() && file[k] == '\n') {
            k += 1;
        } else {
            return what + ": no end of line after the keyword stream";
        }
        const long long length = PdfNumber(file, dict, "Length");
        if (length < 0 || static_cast<size_t>(length) > file.size() - k) {
            return what + ": no usable /Length";
        }
        const size_t end = k + static_cast<size_t>(length);
        size_t e = end;
        while (e < file.size() && std::isspace(static_cast<unsigned char>(file[e]))) {
            ++e;
        }
        if (file.compare(e, 9, "endstream") != 0) {
            return what + ": the stream does not end at its /Length";
        }
        at = e + 9;
        const bool flate = std::regex_search(dict, std::regex(R"(/Filter\s*(\[\s*)?/FlateDecode\s*\]?)"));
        // A second name in the filter array means that inflating gives data still encoded by
        // another filter, or that deflate is not the whole story; such streams are stepped over
        // unchecked.
        const bool chained = std::regex_search(dict, std::regex(R"(/Filter\s*\[\s*/\w+\s*/)"));
        if (!flate || chained) {
            continue; // not deflate alone
        }
        size_t expected = kUnknown;
        if (std::regex_search(dict, std::regex(R"(/Subtype\s*/Image)"))) {
            const long long width = PdfNumber(file, dict, "Width"), height = PdfNumber(file, dict, "Height");
            const long long bits = PdfNumber(file, dict, "BitsPerComponent");
            const long long predictor = PdfNumber(file, dict, "Predictor");
            long long colours = PdfNumber(file, dict, "Colors");
            // Colors is found in a nested parameter dictionary too, as dict includes it. When
            // absent, the colour space decides.
            if (colours < 0) {
                colours = dict.find("/DeviceRGB") != std::string::npos ? 3 : 1;
            }
            if (width > 0 && height > 0 && bits > 0) {
                const size_t rowBytes = (static_cast<size_t>(width * colours * bits) + 7) / 8;
                // Predictors from 10 up are the PNG ones, with a filter byte before each row: 100
                // RGB pixels at 8 bits give 300 + 1 bytes. An absent predictor reads as -1 and
                // adds none.
                expected = static_cast<size_t>(height) * (rowBytes + (predictor >= 10 ? 1 : 0));
            }
        }
        const std::string fault = InflateWhole(reinterpret_cast<const uint8_t *>(file.data()) + k,
                                               static_cast<size_t>(length), expected, what);
        if (!fault.empty()) {
            return fault;
        }
    }
    return "";
}

} // namespace

std::string Fault(const std::string &file) {
    gStreams = 0;
    const auto *p = reinterpret_cast<const uint8_t *>(file.data());
    // The 8 bytes demanded here and for TIFF are what the walkers rely on: PngFault starts at
    // offset 8, and TiffFault reads the first directory's offset from bytes 4 to 7.
    if (file.size() >= 8 && std::memcmp(p, "\x89PNG\r\n\x1a\n", 8) == 0) {
        return PngFault(p, file.size());
    }
    if (file.size() >= 8 && (std::memcmp(p, "II*\0", 4) == 0 || std::memcmp(p, "MM\0*", 4) == 0)) {
        return TiffFault(p, file.size());
    }
    if (file.rfind("%PDF-", 0) == 0) {
        return PdfFault(file);
    }
    return "";
}

std::string FaultOfFile(const std::string &path) {
    // Binary mode, since text mode on Windows would alter line ends and shift every offset.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return "cannot read " + path;
    }
    std::stringstream bytes;
    bytes << in.rdbuf();
    return Fault(bytes.str());
}

// Lets a caller tell a checked file from one where nothing was inflated, as both can give an empty
// fault.
int StreamsChecked() {
    return gStreams;
}

} // namespace deflate_check

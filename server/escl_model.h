// What the server knows of a scanner and of a job, in eSCL's own terms: sizes
// in 1/300 inch, resolutions in dots per inch, formats as MIME types. The
// documents (escl_documents.h) and the job service (escl_service.h) see only
// these records; the scan source behind them (scan_source.h) fills the offer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvand::serve {

// The order is that of the word tables in escl_documents.cpp.
enum class ColorMode : uint8_t { BlackAndWhite1, Grayscale8, RGB24 };
enum class DocumentFormat : uint8_t { Jpeg, Png, Pdf };

inline constexpr uint32_t kUnitsPerInch = 300; // eSCL's ThreeHundredthsOfInches

// What the scanner offers for its platen.
struct ScannerOffer {
    std::string makeAndModel;
    std::string serialNumber;
    std::string uuid;     // stable per scanner and server (ServiceUuid)
    std::string identity; // the unit as the source knows it: node, model, firmware revision
    std::vector<ColorMode> colorModes;
    std::vector<DocumentFormat> formats = {DocumentFormat::Jpeg, DocumentFormat::Png, DocumentFormat::Pdf};
    std::vector<uint32_t> resolutions; // discrete, ascending, the same for X and Y
    uint32_t minWidth = 0, maxWidth = 0, minHeight = 0, maxHeight = 0; // 1/300 inch
    uint32_t opticalResolution = 0; // the sensor's own (the largest offered when 0)
    // Pages a job from the feeder can give (Adf, its caps the platen's): a
    // film unit's frame positions, one page each; 0 for no feeder.
    uint32_t feederPages = 0;
    uint32_t defaultResolution = 0;
    ColorMode defaultMode = ColorMode::RGB24;
};

// A scan area in 1/300 inch from the platen's top left corner.
struct Region {
    uint32_t x = 0, y = 0, width = 0, height = 0;
};

// One job as the client asked for it, checked against the offer.
enum class InputSource : uint8_t { Platen, Feeder };

struct JobRequest {
    ColorMode mode = ColorMode::RGB24;
    uint32_t resolution = 0; // X and Y are the same
    Region region;
    DocumentFormat format = DocumentFormat::Png;
    InputSource source = InputSource::Platen;
    uint32_t page = 0; // from the feeder: the page (film frame) to scan, from 1
};

// The pixels a client computes for an extent: round(units * resolution / 300),
// half up.
inline uint32_t UnitsToPixels(uint32_t units, uint32_t resolution) {
    return static_cast<uint32_t>((uint64_t{units} * resolution * 2 + kUnitsPerInch) / (2 * kUnitsPerInch));
}

const char *ColorModeName(ColorMode mode);
const char *FormatMime(DocumentFormat format);
bool ColorModeFromName(std::string_view name, ColorMode &mode);
bool FormatFromMime(std::string_view mime, DocumentFormat &format);

} // namespace orvand::serve

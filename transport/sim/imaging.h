// The imaging path of the simulated scanner: from a started window to the
// bytes of its transferred lines. The sensor sees the document through the
// window's geometry; the device then subtracts the dark level, applies the
// white gain, its window tone controls and its tone tables, and packs the
// samples in the delivery form of the window (pixel-interleaved or tagged
// line-sequential colour, grey, one bit per pixel, multi-sampled groups).
//
// Noise-free sensor rows are rendered once per image line and kept in a
// cache that survives from one scan to the next (and from one device to the
// next: an engine may be handed on) while the geometry and the sensor stay
// the same; noise and the per-sample corrections are applied per line.
#pragma once

#include "sim/document.h"
#include "sim/profile.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace pathmux::sim {

// A window as the device accepted it (SET WINDOW list, decoded).
struct Window {
    uint8_t list[69] = {};
    uint8_t frame = 0;
    uint16_t xResolution = 0, yResolution = 0;
    uint32_t left = 0; // base pixels, in the device's X direction
    int32_t top = 0;   // base pixels
    uint32_t width = 0, length = 0;
    uint8_t threshold = 0x80;
    uint8_t composition = 2; // 0 threshold, 1 halftone, 2 grey, 5 colour
    uint8_t bits = 8;
    uint8_t lens = 0;
    uint8_t source = 0;
    bool reference = false; // calibration window (byte 39 bit 5)
    bool darkPass = false;  // byte 39 bit 6
    uint8_t sampleLines = 1;
    // Per channel: balance (signed half-percent), brightness, contrast,
    // shadow, midtone, highlight.
    struct Tone {
        int8_t balance = 0;
        uint8_t brightness = 0x80, contrast = 0x80, shadow = 0, midtone = 0x80, highlight = 0xFF;
    };
    std::array<Tone, 3> tone{};
};

// What the device reports for a window (scan geometry page).
struct Geometry {
    uint32_t pixels = 0;       // pixels per line
    uint32_t imageLines = 0;   // lines of the image
    uint32_t bytesPerLine = 0; // bytes of one transferred line
    uint32_t totalLines = 0;   // transferred lines
    uint32_t channels = 1;
    uint32_t bytesPerSample = 1;            // 0 for one bit per pixel
    uint32_t lineOffset = 0;                // colour rows apart, in scan lines
    std::array<uint16_t, 3> planeOffsets{}; // multi-sampling: red, green, blue
};

// Everything the device fixes when a scan starts.
struct ScanSetup {
    const Profile *profile = nullptr;
    SourceProfile source{};
    Window window{};
    Geometry geometry{};
    bool lampOn = true;
    bool shadingOn = false;
    uint32_t document = 0;
    int64_t scrollOffset = 0;             // micro-inches the film has been moved
    const uint16_t *darkTable = nullptr;  // 3 planes of bedWidth native levels, or null
    const uint16_t *whiteTable = nullptr; // 3 planes of bedWidth gains, or null
    const uint16_t *toneTables = nullptr; // 3 tables of 2^nativeBits entries, or null: v -> v
    const uint8_t *halftone = nullptr;    // side, then side x side thresholds
    uint32_t seed = 1;
    uint32_t scanNumber = 0;
    uint32_t endAfterLines = UINT32_MAX; // transferred lines before the data ends
    uint64_t endAfterBytes = UINT64_MAX; // transferred bytes before the data ends (any point of a line)
    int64_t damagedSegment = -1;         // tagged colour: segment whose tag is spoiled
    uint8_t damagedTag = 0;
};

// Per-device sensor: dark offset and white response of every element.
// Build fixes the sensor; an element's values are worked out when a scan
// first covers it (Cover), so a device that scans a strip does not pay for
// the whole bed.
struct Sensor {
    uint32_t elements = 0;
    std::vector<uint16_t> dark;  // 3 planes
    std::vector<uint16_t> white; // 3 planes, response above dark for full white
    // Nothing to do when the sensor is already this one.
    void Build(const Profile &profile, uint32_t elements, uint32_t seed);
    // Makes dark and white valid for elements first..last (first <= last < elements).
    void Cover(uint32_t first, uint32_t last);

  private:
    void Work(uint32_t first, uint32_t end);

    const Profile *profile_ = nullptr;
    uint32_t seed_ = 0;
    uint32_t doneFirst_ = 0, doneEnd_ = 0; // the elements worked out: one run
};

// Computes the geometry of a window on a source.
Geometry ComputeGeometry(const Profile &profile, const SourceProfile &source, const Window &window);

class ScanEngine {
  public:
    // Prepares a scan; the tables the setup points to must stay unchanged
    // until the next Start.
    void Start(const ScanSetup &setup, Sensor &sensor);

    // Transferred lines that will still come.
    uint32_t LinesLeft() const { return deliverable_ - nextLine_; }
    uint32_t BytesLeft() const;

    // Copies up to length bytes of the stream into out; returns the count.
    uint32_t Read(uint8_t *out, uint32_t length);

  private:
    void ProduceLine(uint32_t line, uint8_t *out);
    const uint16_t *IdealRow(int32_t imageLine);
    const uint16_t *Reflectance(int32_t imageLine);
    const int16_t *Noise(uint32_t offset, uint32_t count);
    void BuildTagOrder();

    ScanSetup setup_{};
    Geometry geo_{};
    uint32_t maxLevel_ = 255;
    uint32_t gainShift_ = 0;    // bits the dark-corrected sample moves up before the gain
    uint32_t channels_ = 1;     // channels of the ideal rows and corrections
    uint32_t firstChannel_ = 0; // sensor channel of a one-channel window (green)
    uint32_t deliverable_ = 0;
    uint32_t nextLine_ = 0;
    uint32_t partialOffset_ = 0; // bytes of line nextLine_ already sent
    uint64_t bytesLeft_ = 0;     // bytes the stream may still send (endAfterBytes)
    std::vector<uint8_t> lineBuffer_;
    std::vector<uint8_t> levelBuffer_;

    // A pixel is the mean of cellsX_ x cellsY_ cells of the document (see
    // document.h); cellXs_ holds the cell centres of a row, pixel by pixel.
    std::vector<int64_t> cellXs_;
    std::vector<int64_t> cellYs_;
    uint32_t cellsX_ = 1, cellsY_ = 1;
    int64_t cellWidth_ = 1, cellHeight_ = 1;
    AreaScratch areaScratch_;
    std::vector<uint32_t> sensorColumn_;
    std::vector<int16_t> darkSub_; // native levels, below 2^14
    std::vector<uint16_t> gain_;
    std::vector<uint16_t> lut_[3];
    bool plainLut_ = false;             // every table maps v to v (16-bit) or v >> (depth - 8) (8-bit)
    std::vector<uint16_t> levels_;      // corrected native levels of one line
    std::vector<int16_t> darkPlane_;    // tagged colour: darkSub_ by colour plane
    std::vector<uint16_t> gainPlane_;   // tagged colour: gain_ by colour plane
    std::vector<uint16_t> planeBuffer_; // one colour of an ideal row
    std::vector<uint16_t> mixBuffer_;   // channels gathered from different rows
    std::vector<uint8_t> thresholds_;   // one bit per pixel: threshold rows of pixels
    std::vector<uint32_t> tagOrder_;    // tagged colour: (channel << 30) | image line, per segment

    // Noise: a seeded table of which a line reads rowSamples_ entries from
    // its own offset; filled block by block as lines reach it.
    std::vector<int16_t> noise_;
    std::vector<uint8_t> noiseFilled_; // per block of the table
    uint32_t noiseSeed_ = 0, noiseAmplitude_ = UINT32_MAX;

    // Ideal rows hold sensor levels, channels_ per pixel: sensorDark_ +
    // reflectance x sensorWhite_ / 65536 for each sample of a row. A reference
    // or dark row is the same for every line and is made once a scan.
    std::vector<uint16_t> sensorDark_, sensorWhite_;
    std::vector<uint16_t> flatRow_;
    bool flatRowMade_ = false;

    // The document's reflectance rows (the channels of the ideal rows, before
    // the sensor), direct-mapped by image line; a slot's samples are only
    // read after its tag names the line written there. They do not depend on
    // the sensor, so a device powered on with another seed keeps them.
    struct CacheKey {
        uint32_t document = 0;
        int64_t originX = 0, originY = 0, scroll = 0;
        uint32_t xResolution = 0, yResolution = 0, pixels = 0, channels = 0;
        const Profile *profile = nullptr;
        uint32_t baseResolution = 0, bedWidth = 0;
        bool mirrored = false;
        bool operator==(const CacheKey &) const = default;
    };
    CacheKey cacheKey_{};
    std::unique_ptr<uint16_t[]> cache_;
    size_t cacheCapacity_ = 0; // samples cache_ holds
    std::vector<int32_t> cacheTag_;
    uint32_t cacheSlots_ = 0;
    // Ideal rows of this scan (through this sensor), a ring as deep as the
    // rows one line reads at once, tagged like the cache.
    std::vector<uint16_t> idealRing_;
    std::vector<int32_t> idealTag_;
    uint32_t idealSlots_ = 0;
    uint32_t rowSamples_ = 0;
    std::vector<uint16_t> renderScratch_;
};

} // namespace pathmux::sim

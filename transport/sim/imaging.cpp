// Imaging path of the simulated scanner; see imaging.h.
#include "sim/imaging.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace pathmux::sim {
namespace {

constexpr uint64_t kCacheBudget = 64u << 20; // bytes of cached ideal rows
constexpr uint32_t kNoiseSpan = 65536;       // distinct noise start offsets
constexpr uint32_t kNoiseBlock = 1024;       // noise entries filled at a time

uint32_t Mix(uint32_t a, uint32_t b) {
    uint32_t h = a * 0x85EBCA6Bu ^ (b * 0xC2B2AE35u + 0x27D4EB2Fu);
    h ^= h >> 16;
    h *= 0x7FEB352Du;
    h ^= h >> 15;
    h *= 0x846CA68Bu;
    h ^= h >> 16;
    return h;
}

const uint8_t kDefaultHalftone[17] = {4,  8,   136, 40,  168, 200, 72,  232, 104,
                                      56, 184, 24,  152, 248, 120, 216, 88};

// The window's own tone controls at native depth: balance, then shadow,
// midtone and highlight levels, then brightness and contrast.
uint32_t WindowTone(uint32_t v, const Window::Tone &t, uint32_t entries) {
    const int64_t max = entries - 1;
    const int64_t half = entries / 2;
    int64_t x = static_cast<int64_t>(v) * (100 + 2 * static_cast<int64_t>(t.balance)) / 100;
    x = std::clamp<int64_t>(x, 0, max);
    const int64_t lo = static_cast<int64_t>(t.shadow) * entries / 256;
    const int64_t hi = (static_cast<int64_t>(t.highlight) + 1) * entries / 256 - 1;
    const int64_t mid = static_cast<int64_t>(t.midtone) * entries / 256;
    int64_t y;
    if (hi <= lo) {
        y = x >= hi ? max : 0;
    } else if (x <= lo) {
        y = 0;
    } else if (x >= hi) {
        y = max;
    } else if (mid > lo && mid < hi) {
        y = x < mid ? (x - lo) * half / (mid - lo) : half + (x - mid) * (max - half) / (hi - mid);
    } else {
        y = (x - lo) * max / (hi - lo);
    }
    y += (static_cast<int64_t>(t.brightness) - 128) * entries / 256;
    y = (y - half) * t.contrast / 128 + half;
    return static_cast<uint32_t>(std::clamp<int64_t>(y, 0, max));
}

// Corrected native levels of a whole line whose channels share one row; a
// plain loop over contiguous arrays that the compiler vectorises. Store
// receives the index and the level.
template <typename Store>
void CorrectRow(const uint16_t *row, const int16_t *noise, const int16_t *dark, const uint16_t *gain,
                uint32_t shift, int32_t max, uint32_t count, Store store) {
    // Every quantity fits 16 bits, so the loop runs eight samples a vector.
    const auto top = static_cast<int16_t>(max);
    for (uint32_t j = 0; j < count; ++j) {
        auto s = static_cast<int16_t>(row[j] + noise[j]);
        s = s < 0 ? int16_t{0} : (s > top ? top : s);
        s = static_cast<int16_t>(s - dark[j]);
        s = s < 0 ? int16_t{0} : s;
        const auto x = static_cast<uint16_t>(static_cast<uint16_t>(s) << shift);
        auto v = static_cast<uint16_t>((static_cast<uint32_t>(x) * gain[j]) >> 16);
        v = v > static_cast<uint16_t>(top) ? static_cast<uint16_t>(top) : v;
        store(j, v);
    }
}

// Levels to output samples: through the tone tables of the channels, or
// as they are (16-bit) or shifted to 8 bits when the tables are plain.
void StoreLevels(const uint16_t *lv, uint32_t count, uint32_t channels, const uint16_t *const *luts,
                 bool wide, uint8_t *out, bool plain, uint32_t down) {
    if (plain && wide) {
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(out, lv, 2 * static_cast<size_t>(count));
            return;
        }
        for (uint32_t j = 0; j < count; ++j) {
            out[2 * j] = static_cast<uint8_t>(lv[j]);
            out[2 * j + 1] = static_cast<uint8_t>(lv[j] >> 8);
        }
        return;
    }
    if (plain) {
        for (uint32_t j = 0; j < count; ++j) {
            out[j] = static_cast<uint8_t>(lv[j] >> down);
        }
        return;
    }
    // Channel by channel, so that no sample needs its channel computed.
    for (uint32_t c = 0; c < channels; ++c) {
        const uint16_t *lut = luts[c];
        for (uint32_t j = c; j < count; j += channels) {
            const uint16_t v = lut[lv[j]];
            if (wide) {
                out[2 * j] = static_cast<uint8_t>(v);
                out[2 * j + 1] = static_cast<uint8_t>(v >> 8);
            } else {
                out[j] = static_cast<uint8_t>(v);
            }
        }
    }
}

// Rows kept by image line modulo `slots`, each tagged with the line it holds:
// the row of `line`, and whether it holds that line already (if not, it is
// tagged for it now and the caller fills it).
struct Slot {
    uint16_t *row;
    bool held;
};
Slot RowSlot(uint16_t *rows, std::vector<int32_t> &tags, uint32_t slots, uint32_t samples, int32_t line) {
    const auto at = static_cast<uint32_t>(((static_cast<int64_t>(line) % slots) + slots) % slots);
    const bool held = tags[at] == line;
    tags[at] = line;
    return {rows + static_cast<size_t>(at) * samples, held};
}

} // namespace

void Sensor::Build(const Profile &profile, uint32_t count, uint32_t seed) {
    if (profile_ == &profile && seed_ == seed && elements == count) {
        return;
    }
    profile_ = &profile;
    seed_ = seed;
    elements = count;
    doneFirst_ = doneEnd_ = 0;
}

void Sensor::Cover(uint32_t first, uint32_t last) {
    if (doneFirst_ == doneEnd_) {
        dark.resize(3 * static_cast<size_t>(elements));
        white.resize(3 * static_cast<size_t>(elements));
        Work(first, last + 1);
        doneFirst_ = first;
        doneEnd_ = last + 1;
        return;
    }
    if (first < doneFirst_) {
        Work(first, doneFirst_);
        doneFirst_ = first;
    }
    if (last + 1 > doneEnd_) {
        Work(doneEnd_, last + 1);
        doneEnd_ = last + 1;
    }
}

void Sensor::Work(uint32_t first, uint32_t end) {
    const Profile &profile = *profile_;
    const uint32_t count = elements;
    const uint32_t darkSpan = static_cast<uint32_t>(profile.darkMax - profile.darkMin) + 1;
    const uint32_t whiteSpan = static_cast<uint32_t>(profile.whiteMax - profile.whiteMin);
    for (uint32_t c = 0; c < 3; ++c) {
        for (uint32_t e = first; e < end; ++e) {
            const uint32_t h = Mix(seed_ + c * 0x1000193u, e);
            dark[c * count + e] = static_cast<uint16_t>(profile.darkMin + h % darkSpan);
            // Lamp fall-off towards both ends (0..1024) plus element-to-element
            // response differences (0..1023).
            const int64_t pos = 2 * static_cast<int64_t>(e) - static_cast<int64_t>(count);
            const int64_t falloff = 1024 - pos * pos * 1024 / (static_cast<int64_t>(count) * count + 1);
            const uint32_t prnu = Mix(h, seed_ ^ 0xA5A5u) & 1023u;
            const uint64_t f = static_cast<uint64_t>(falloff) * 3 + prnu * 2; // 0..5118
            white[c * count + e] = static_cast<uint16_t>(profile.whiteMin + f * whiteSpan / 5118);
        }
    }
}

Geometry ComputeGeometry(const Profile &profile, const SourceProfile &source, const Window &w) {
    Geometry g;
    const uint32_t base = source.baseResolution;
    g.pixels = static_cast<uint32_t>(static_cast<uint64_t>(w.width) * w.xResolution / base);
    g.imageLines = static_cast<uint32_t>(static_cast<uint64_t>(w.length) * w.yResolution / base);
    g.channels = w.composition == 5 ? 3 : 1;
    g.bytesPerSample = w.composition <= 1 ? 0 : (w.bits > 8 ? 2 : 1);
    g.lineOffset = profile.colourSensor ? (profile.colourLineGap * w.yResolution + base / 2) / base : 0;
    if (g.bytesPerSample == 0) {
        g.bytesPerLine = (g.pixels + 7) / 8;
    } else if (g.channels == 3 && profile.colourLineFormat == 3) {
        g.bytesPerLine = 3 * (2 + g.pixels * g.bytesPerSample);
    } else {
        g.bytesPerLine = g.pixels * g.channels * g.bytesPerSample;
    }
    g.totalLines = g.imageLines;
    if (w.sampleLines > 1) {
        if (g.channels == 3) {
            g.planeOffsets = {0, static_cast<uint16_t>(g.lineOffset),
                              static_cast<uint16_t>(2 * g.lineOffset)};
        }
        const uint32_t m = *std::max_element(g.planeOffsets.begin(), g.planeOffsets.end());
        g.totalLines = (g.imageLines + m) * w.sampleLines;
    }
    return g;
}

uint32_t ScanEngine::BytesLeft() const {
    const uint32_t lines = (deliverable_ - nextLine_) * geo_.bytesPerLine - partialOffset_;
    return static_cast<uint32_t>(std::min<uint64_t>(lines, bytesLeft_));
}

void ScanEngine::Start(const ScanSetup &setup, Sensor &sensor) {
    setup_ = setup;
    geo_ = setup.geometry;
    const Profile &p = *setup.profile;
    const Window &w = setup.window;
    const uint32_t entries = 1u << p.nativeBits;
    maxLevel_ = entries - 1;
    channels_ = geo_.channels;
    firstChannel_ = channels_ == 3 ? 0 : 1;
    deliverable_ = std::min(geo_.totalLines, setup.endAfterLines);
    nextLine_ = 0;
    partialOffset_ = 0;
    bytesLeft_ = setup.endAfterBytes;
    lineBuffer_.assign(geo_.bytesPerLine, 0);
    levelBuffer_.assign(geo_.pixels, 0);

    const uint32_t base = setup.source.baseResolution;
    const uint32_t bedWidth = setup.source.bedWidth;
    const int64_t bedWidthMicro = static_cast<int64_t>(bedWidth) * kMicroInch / base;
    const uint32_t pixels = geo_.pixels;
    sensorColumn_.resize(pixels);
    const int64_t left = static_cast<int64_t>(w.left) * kMicroInch / base;
    for (uint32_t i = 0; i < pixels; ++i) {
        const int64_t element = CellCentre(left, i, w.xResolution) * base / kMicroInch;
        sensorColumn_[i] = static_cast<uint32_t>(std::clamp<int64_t>(element, 0, bedWidth - 1));
    }
    if (pixels != 0) {
        sensor.Cover(sensorColumn_.front(), sensorColumn_.back());
    }
    // The cells each pixel integrates, in document coordinates (the mirrored
    // unit's X axis runs from the far edge).
    cellsX_ = CellsPerPixel(setup.document, w.xResolution);
    cellsY_ = CellsPerPixel(setup.document, w.yResolution);
    cellWidth_ = CellSize(w.xResolution * cellsX_);
    cellHeight_ = CellSize(w.yResolution * cellsY_);
    cellXs_.resize(static_cast<size_t>(pixels) * cellsX_);
    cellYs_.resize(cellsY_);
    for (size_t k = 0; k < cellXs_.size(); ++k) {
        const int64_t along = CellCentre(left, static_cast<int64_t>(k), w.xResolution * cellsX_);
        cellXs_[k] = p.mirrored ? bedWidthMicro - along : along;
    }

    // Per-sample dark subtraction and gain. A corrected level is
    // ((sample - dark) << gainShift_) x gain / 65536: with the host's white
    // table the gain is its entry (scale 65536 at 14 and 12 bits, 4096 at
    // 10 bits, hence a shift of 4 there); without one it is exactly 1.
    const uint32_t ch = channels_;
    rowSamples_ = pixels * ch;
    darkSub_.resize(rowSamples_);
    gain_.resize(rowSamples_);
    const bool hostGains =
        !p.selfCalibrated && setup.shadingOn && setup.whiteTable != nullptr && !w.reference;
    gainShift_ = hostGains ? (p.nativeBits == 10 ? 4u : 0u) : 16u - p.nativeBits;
    const auto max = static_cast<int32_t>(maxLevel_);
    for (uint32_t i = 0; i < pixels; ++i) {
        for (uint32_t c = 0; c < ch; ++c) {
            const uint32_t sc = ch == 3 ? c : firstChannel_;
            const uint32_t e = sensorColumn_[i];
            const size_t se = static_cast<size_t>(sc) * sensor.elements + e;
            const size_t te = static_cast<size_t>(sc) * bedWidth + e;
            int32_t d = 0;
            uint32_t g = 1u << p.nativeBits;
            if (p.darkInternal) {
                d = sensor.dark[se];
            } else if (setup.shadingOn && setup.darkTable != nullptr) {
                d = setup.darkTable[te];
            }
            if (p.selfCalibrated) {
                const uint32_t white = std::max<uint32_t>(sensor.white[se], 1);
                g = ((static_cast<uint32_t>(p.selfWhite) << p.nativeBits) + white / 2) / white;
            } else if (hostGains) {
                g = setup.whiteTable[te];
            }
            darkSub_[i * ch + c] = static_cast<int16_t>(std::min<int32_t>(d, max));
            gain_[i * ch + c] = static_cast<uint16_t>(std::min<uint32_t>(g, 65535));
        }
    }

    // Line-sequential colour corrects one colour at a time: planar copies.
    darkPlane_.clear();
    gainPlane_.clear();
    if (ch == 3 && p.colourLineFormat == 3 && geo_.bytesPerSample != 0) {
        darkPlane_.resize(rowSamples_);
        gainPlane_.resize(rowSamples_);
        for (uint32_t i = 0; i < pixels; ++i) {
            for (uint32_t c = 0; c < 3; ++c) {
                darkPlane_[c * pixels + i] = darkSub_[i * 3 + c];
                gainPlane_[c * pixels + i] = gain_[i * 3 + c];
            }
        }
    }
    planeBuffer_.resize(pixels);
    thresholds_.clear();
    if (geo_.bytesPerSample == 0) {
        // Threshold rows: one for a fixed threshold, one per pattern row.
        const uint8_t *pattern = setup.halftone != nullptr ? setup.halftone : kDefaultHalftone;
        const bool halftone = w.composition == 1;
        const uint32_t side = halftone ? pattern[0] : 1;
        thresholds_.resize(static_cast<size_t>(side) * pixels);
        for (uint32_t r = 0; r < side; ++r) {
            for (uint32_t i = 0; i < pixels; ++i) {
                thresholds_[static_cast<size_t>(r) * pixels + i] =
                    halftone ? pattern[1 + r * side + i % side] : w.threshold;
            }
        }
    }

    // Tone path per channel: window controls, tone table, output depth. A
    // reference window, or neutral controls without tables, leave every
    // level as it is, and no table is needed.
    const auto neutral = [](const Window::Tone &t) {
        return t.balance == 0 && t.brightness == 0x80 && t.contrast == 0x80 && t.shadow == 0 &&
               t.midtone == 0x80 && t.highlight == 0xFF;
    };
    bool plain = w.reference || setup.toneTables == nullptr;
    for (uint32_t c = 0; c < ch && !w.reference; ++c) {
        plain = plain && neutral(w.tone[ch == 3 ? c : 0]);
    }
    for (uint32_t c = 0; c < ch && !plain; ++c) {
        lut_[c].resize(entries);
        const uint32_t tableChannel = ch == 3 ? c : firstChannel_;
        const Window::Tone &tone = w.tone[ch == 3 ? c : 0];
        const bool toneNeutral = neutral(tone);
        for (uint32_t v = 0; v < entries; ++v) {
            uint32_t t = v;
            if (!w.reference) {
                t = toneNeutral ? v : WindowTone(v, tone, entries);
                if (setup.toneTables != nullptr) {
                    t = std::min<uint32_t>(setup.toneTables[tableChannel * entries + t], maxLevel_);
                }
            }
            lut_[c][v] = static_cast<uint16_t>(geo_.bytesPerSample == 2 ? t : t >> (p.nativeBits - 8));
        }
    }
    plainLut_ = true;
    for (uint32_t c = 0; c < ch && plainLut_ && !plain; ++c) {
        for (uint32_t v = 0; v < entries; ++v) {
            if (lut_[c][v] != (geo_.bytesPerSample == 2 ? v : v >> (p.nativeBits - 8))) {
                plainLut_ = false;
                break;
            }
        }
    }
    levels_.resize(rowSamples_);
    mixBuffer_.resize(rowSamples_);

    // Noise: a seeded table, each line starting at its own offset; the
    // blocks filled stay valid while seed and amplitude do.
    const uint32_t amp = p.noise;
    const size_t noiseSize = kNoiseSpan + rowSamples_ + 8;
    if (noiseSeed_ != setup.seed || noiseAmplitude_ != amp) {
        std::fill(noiseFilled_.begin(), noiseFilled_.end(), uint8_t{0});
    }
    noiseSeed_ = setup.seed;
    noiseAmplitude_ = amp;
    if (noise_.size() < noiseSize) {
        noise_.resize((noiseSize + kNoiseBlock - 1) / kNoiseBlock * kNoiseBlock);
        noiseFilled_.resize(noise_.size() / kNoiseBlock, 0);
    }

    flatRowMade_ = false;
    flatRow_.resize(rowSamples_);
    sensorDark_.resize(rowSamples_);
    sensorWhite_.resize(rowSamples_);
    for (uint32_t i = 0; i < pixels; ++i) {
        for (uint32_t c = 0; c < ch; ++c) {
            const size_t se =
                static_cast<size_t>(ch == 3 ? c : firstChannel_) * sensor.elements + sensorColumn_[i];
            sensorDark_[i * ch + c] = sensor.dark[se];
            sensorWhite_[i * ch + c] = sensor.white[se];
        }
    }

    // The reflectance cache stays valid while the same rows would be rendered.
    CacheKey key;
    key.document = setup.document;
    key.originX = left;
    key.originY = static_cast<int64_t>(w.top) * kMicroInch / base;
    key.scroll = setup.scrollOffset;
    key.xResolution = w.xResolution;
    key.yResolution = w.yResolution;
    key.pixels = pixels;
    key.channels = ch;
    key.profile = &p;
    key.baseResolution = base;
    key.bedWidth = bedWidth;
    key.mirrored = p.mirrored;
    const uint32_t maxOffset = *std::max_element(geo_.planeOffsets.begin(), geo_.planeOffsets.end());
    const uint64_t rowBytes = static_cast<uint64_t>(std::max<uint32_t>(rowSamples_, 1)) * 2;
    // A ring holds the rows one line reads at once, with room to spare.
    const uint32_t ringSlots = 2 * maxOffset + 4;
    // Rows are kept by line number modulo the slots, so a second scan of the
    // same area finds them only when the whole image fits the budget. A larger
    // one gets just the ring its plane offsets need: rows stay warm in the
    // processor's cache and no memory is touched for nothing.
    const uint64_t wholeImage = uint64_t{geo_.imageLines} + maxOffset + 1;
    const auto slots = static_cast<uint32_t>(
        std::max<uint64_t>(ringSlots, wholeImage <= kCacheBudget / rowBytes ? wholeImage : 0));
    // Reference and dark rows are not rendered, so they leave the cache as it is.
    const bool rendered = !w.reference && setup.lampOn;
    if (rendered && (!(key == cacheKey_) || slots > cacheSlots_)) {
        cacheKey_ = key;
        cacheSlots_ = slots;
        const size_t samples = static_cast<size_t>(slots) * rowSamples_;
        if (samples > cacheCapacity_) {
            cache_ = std::make_unique_for_overwrite<uint16_t[]>(samples);
            cacheCapacity_ = samples;
        }
        cacheTag_.assign(slots, INT32_MIN);
    }
    idealSlots_ = ringSlots;
    idealRing_.resize(static_cast<size_t>(idealSlots_) * rowSamples_);
    idealTag_.assign(idealSlots_, INT32_MIN);
    renderScratch_.resize(static_cast<size_t>(pixels) * 3);

    tagOrder_.clear();
    if (ch == 3 && p.colourLineFormat == 3 && geo_.bytesPerSample != 0) {
        BuildTagOrder();
    }
}

void ScanEngine::BuildTagOrder() {
    // The sensor's red row reads image line t at step t, the green row line
    // t - gap, the blue row line t - 2 gap; segments leave in that order and
    // are shuffled within each transferred line.
    const uint32_t lines = geo_.imageLines;
    const uint32_t gap = geo_.lineOffset;
    tagOrder_.reserve(static_cast<size_t>(lines) * 3);
    for (uint32_t t = 0; t < lines + 2 * gap; ++t) {
        for (uint32_t c = 0; c < 3; ++c) {
            const int64_t k = static_cast<int64_t>(t) - static_cast<int64_t>(c * gap);
            if (k >= 0 && k < lines) {
                tagOrder_.push_back((c << 30) | static_cast<uint32_t>(k));
            }
        }
    }
    static const uint8_t kPerm[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
    for (size_t s = 0; s + 3 <= tagOrder_.size(); s += 3) {
        const uint8_t *perm = kPerm[Mix(setup_.seed ^ 0x7A6u, static_cast<uint32_t>(s / 3)) % 6];
        const uint32_t a[3] = {tagOrder_[s], tagOrder_[s + 1], tagOrder_[s + 2]};
        for (int k = 0; k < 3; ++k) {
            tagOrder_[s + k] = a[perm[k]];
        }
        // Segments of one colour keep their order: the k-th red segment
        // always belongs to image line k.
        for (int i = 0; i < 3; ++i) {
            for (int j = i + 1; j < 3; ++j) {
                if ((tagOrder_[s + i] >> 30) == (tagOrder_[s + j] >> 30) &&
                    tagOrder_[s + i] > tagOrder_[s + j]) {
                    std::swap(tagOrder_[s + i], tagOrder_[s + j]);
                }
            }
        }
    }
}

const uint16_t *ScanEngine::IdealRow(int32_t line) {
    const Window &w = setup_.window;
    const uint16_t *dark = sensorDark_.data();
    const uint16_t *white = sensorWhite_.data();
    if (w.reference || !setup_.lampOn) {
        // Reference scans look at the white strip under the lid; with the
        // lamp off the sensor sees nothing. Either way every line is the same.
        uint16_t *row = flatRow_.data();
        const uint32_t level = (w.reference && !w.darkPass && setup_.lampOn) ? 65535 : 0;
        for (uint32_t j = 0; j < rowSamples_ && !flatRowMade_; ++j) {
            row[j] = static_cast<uint16_t>(dark[j] + ((level * white[j]) >> 16));
        }
        flatRowMade_ = true;
        return row;
    }
    const auto [row, held] = RowSlot(idealRing_.data(), idealTag_, idealSlots_, rowSamples_, line);
    if (held) {
        return row;
    }
    const uint16_t *levels = Reflectance(line);
    for (uint32_t j = 0; j < rowSamples_; ++j) {
        row[j] = static_cast<uint16_t>(dark[j] + ((uint32_t{levels[j]} * white[j]) >> 16));
    }
    return row;
}

const uint16_t *ScanEngine::Reflectance(int32_t line) {
    const Window &w = setup_.window;
    const auto [levels, held] = RowSlot(cache_.get(), cacheTag_, cacheSlots_, rowSamples_, line);
    if (held) {
        return levels;
    }
    const uint32_t pixels = geo_.pixels;
    const int64_t top = static_cast<int64_t>(w.top) * kMicroInch / setup_.source.baseResolution;
    for (uint32_t k = 0; k < cellsY_; ++k) {
        cellYs_[k] = CellCentre(top, static_cast<int64_t>(line) * cellsY_ + k, w.yResolution * cellsY_) +
                     setup_.scrollOffset;
    }
    uint16_t *rgb = renderScratch_.data();
    RenderArea(setup_.document, cellYs_.data(), cellsY_, cellHeight_, cellXs_.data(), cellsX_, cellWidth_,
               pixels, rgb, areaScratch_);
    const uint32_t ch = channels_;
    for (uint32_t i = 0; i < pixels; ++i) {
        for (uint32_t c = 0; c < ch; ++c) {
            levels[static_cast<size_t>(i) * ch + c] = rgb[i * 3 + (ch == 3 ? c : firstChannel_)];
        }
    }
    return levels;
}

const int16_t *ScanEngine::Noise(uint32_t offset, uint32_t count) {
    const uint32_t amp = noiseAmplitude_;
    const uint32_t last = count == 0 ? offset : offset + count - 1;
    for (uint32_t b = offset / kNoiseBlock; b <= last / kNoiseBlock; ++b) {
        if (noiseFilled_[b] != 0) {
            continue;
        }
        noiseFilled_[b] = 1;
        if (amp == 0) {
            std::fill(noise_.begin() + b * kNoiseBlock, noise_.begin() + (b + 1) * kNoiseBlock, int16_t{0});
            continue;
        }
        // x % d for 16-bit x and d in 2..65536 (the amplitude is 16-bit) without
        // a division: with m = ceil(2^32 / d), the remainder is
        // (m x mod 2^32) d / 2^32 exactly.
        const uint32_t d = amp + 1;
        const uint32_t m = UINT32_MAX / d + 1;
        const auto mod = [m, d](uint32_t x) {
            return static_cast<uint32_t>((uint64_t{static_cast<uint32_t>(m * x)} * d) >> 32);
        };
        for (uint32_t k = b * kNoiseBlock; k < (b + 1) * kNoiseBlock; ++k) {
            const uint32_t h = Mix(noiseSeed_ ^ 0x51ED27u, k);
            noise_[k] = static_cast<int16_t>(static_cast<int32_t>(mod(h & 0xFFFFu)) +
                                             static_cast<int32_t>(mod(h >> 16)) - static_cast<int32_t>(amp));
        }
    }
    return noise_.data() + offset;
}

void ScanEngine::ProduceLine(uint32_t t, uint8_t *out) {
    const uint32_t pixels = geo_.pixels;
    const auto max = static_cast<int32_t>(maxLevel_);
    const uint32_t noiseAt = Mix(setup_.seed + setup_.scanNumber * 0x9E3779B9u, t) & (kNoiseSpan - 1);
    const uint16_t *luts[3] = {lut_[0].data(), channels_ == 3 ? lut_[1].data() : nullptr,
                               channels_ == 3 ? lut_[2].data() : nullptr};
    const bool wide = geo_.bytesPerSample == 2;

    if (!tagOrder_.empty()) {
        const uint32_t segBytes = geo_.bytesPerLine / 3;
        for (uint32_t k = 0; k < 3; ++k) {
            const size_t s = static_cast<size_t>(t) * 3 + k;
            const uint32_t c = tagOrder_[s] >> 30;
            const uint32_t line = tagOrder_[s] & 0x3FFFFFFFu;
            uint8_t *seg = out + k * segBytes;
            seg[0] = static_cast<int64_t>(s) == setup_.damagedSegment ? setup_.damagedTag
                                                                      : static_cast<uint8_t>("RGB"[c]);
            seg[1] = static_cast<uint8_t>(line);
            const uint16_t *row = IdealRow(static_cast<int32_t>(line));
            uint16_t *plane = planeBuffer_.data();
            for (uint32_t i = 0; i < pixels; ++i) {
                plane[i] = row[3 * i + c];
            }
            const int16_t *segNoise = Noise(
                Mix(setup_.seed + setup_.scanNumber, static_cast<uint32_t>(s)) & (kNoiseSpan - 1), pixels);
            uint16_t *lv = levels_.data();
            CorrectRow(plane, segNoise, darkPlane_.data() + c * pixels, gainPlane_.data() + c * pixels,
                       gainShift_, max, pixels, [lv](uint32_t j, uint16_t v) { lv[j] = v; });
            StoreLevels(lv, pixels, 1, &luts[c], wide, seg + 2, plainLut_, setup_.profile->nativeBits - 8);
        }
        return;
    }

    const uint32_t n = setup_.window.sampleLines > 1 ? setup_.window.sampleLines : 1;
    const int32_t image = static_cast<int32_t>(t / n);
    const std::array<uint16_t, 3> &offset = geo_.planeOffsets;
    const uint16_t *rows[3];
    for (uint32_t c = 0; c < 3; ++c) {
        rows[c] = c > 0 && offset[c] == offset[c - 1] ? rows[c - 1] : IdealRow(image - offset[c]);
    }

    if (geo_.bytesPerSample == 0) {
        // One bit per pixel from 8-bit levels, compared with the threshold
        // row of this line (the window's threshold, or the pattern's row).
        uint16_t *lv = levels_.data();
        CorrectRow(rows[0], Noise(noiseAt, pixels), darkSub_.data(), gain_.data(), gainShift_, max, pixels,
                   [lv](uint32_t j, uint16_t v) { lv[j] = v; });
        uint8_t *level = levelBuffer_.data();
        StoreLevels(lv, pixels, 1, luts, false, level, plainLut_, setup_.profile->nativeBits - 8);
        const uint32_t rowsOfThresholds =
            static_cast<uint32_t>(thresholds_.size() / std::max<uint32_t>(pixels, 1));
        const uint8_t *limit = thresholds_.data() +
                               static_cast<size_t>(static_cast<uint32_t>(image) % rowsOfThresholds) * pixels;
        const uint32_t whole = pixels / 8;
        for (uint32_t b = 0; b < whole; ++b) {
            uint32_t bits = 0;
            for (uint32_t k = 0; k < 8; ++k) {
                bits |= static_cast<uint32_t>(level[8 * b + k] < limit[8 * b + k]) << (7 - k);
            }
            out[b] = static_cast<uint8_t>(bits);
        }
        if (whole * 8 < pixels) {
            uint32_t bits = 0;
            for (uint32_t i = whole * 8; i < pixels; ++i) {
                bits |= static_cast<uint32_t>(level[i] < limit[i]) << (7 - (i & 7));
            }
            out[whole] = static_cast<uint8_t>(bits);
        }
        return;
    }
    // Channels from different rows (multi-sampled colour): gather them into
    // one interleaved row first.
    const uint16_t *src = rows[0];
    if (rows[1] != rows[0] || rows[2] != rows[0]) {
        uint16_t *mixed = mixBuffer_.data();
        for (uint32_t i = 0; i < pixels; ++i) {
            for (uint32_t c = 0; c < 3; ++c) {
                mixed[3 * i + c] = rows[c][3 * i + c];
            }
        }
        src = mixed;
    }
    uint16_t *lv = levels_.data();
    CorrectRow(src, Noise(noiseAt, rowSamples_), darkSub_.data(), gain_.data(), gainShift_, max, rowSamples_,
               [lv](uint32_t j, uint16_t v) { lv[j] = v; });
    StoreLevels(lv, rowSamples_, channels_, luts, wide, out, plainLut_, setup_.profile->nativeBits - 8);
}

uint32_t ScanEngine::Read(uint8_t *out, uint32_t length) {
    const uint32_t bpl = geo_.bytesPerLine;
    length = static_cast<uint32_t>(std::min<uint64_t>(length, bytesLeft_));
    uint32_t copied = 0;
    while (copied < length && nextLine_ < deliverable_ && bpl != 0) {
        if (partialOffset_ == 0 && length - copied >= bpl) {
            ProduceLine(nextLine_, out + copied);
            copied += bpl;
            ++nextLine_;
            continue;
        }
        if (partialOffset_ == 0) {
            ProduceLine(nextLine_, lineBuffer_.data());
        }
        const uint32_t n = std::min(bpl - partialOffset_, length - copied);
        std::memcpy(out + copied, lineBuffer_.data() + partialOffset_, n);
        copied += n;
        partialOffset_ += n;
        if (partialOffset_ == bpl) {
            partialOffset_ = 0;
            ++nextLine_;
        }
    }
    bytesLeft_ -= copied;
    return copied;
}

} // namespace pathmux::sim

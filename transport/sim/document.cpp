// The test page: colour patches, smooth ramps, fine line groups near the
// resolution limit, text-like strokes and a photograph-like landscape, laid
// out in horizontal bands. Film frames: a landscape per frame, with the frame
// number marked by bars in its top-left corner. Integer arithmetic only, so
// every build renders the same samples.
#include "sim/document.h"

#include <algorithm>
#include <array>

namespace pathmux::sim {
namespace {

constexpr int64_t kIn = kMicroInch;
constexpr int64_t kMil = kIn / 1000;

struct Rgb {
    uint32_t r, g, b;
};

constexpr Rgb kPaper{62000, 61500, 60500};
constexpr Rgb kInk{2500, 2600, 3200};

constexpr Rgb kPatches[12] = {{52000, 6000, 6000},   {6000, 46000, 9000},   {5000, 9000, 48000},
                              {7000, 44000, 50000},  {50000, 8000, 44000},  {60000, 56000, 6000},
                              {1500, 1500, 1500},    {16000, 16000, 16000}, {32000, 32000, 32000},
                              {48000, 48000, 48000}, {50000, 36000, 28000}, {30000, 42000, 58000}};

uint32_t Hash(uint32_t a, uint32_t b) {
    uint32_t h = a * 0x9E3779B1u ^ (b + 0x7F4A7C15u + (a << 6) + (a >> 2));
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    h *= 0x297A2D39u;
    h ^= h >> 15;
    return h;
}

void Put(uint16_t *px, Rgb c) {
    px[0] = static_cast<uint16_t>(c.r > 65535 ? 65535 : c.r);
    px[1] = static_cast<uint16_t>(c.g > 65535 ? 65535 : c.g);
    px[2] = static_cast<uint16_t>(c.b > 65535 ? 65535 : c.b);
}

// Glyph strokes on a 5 x 7 grid: bit (row * 5 + col).
constexpr uint64_t Stroke(int c0, int r0, int c1, int r1) {
    uint64_t m = 0;
    for (int r = r0; r <= r1; ++r) {
        for (int c = c0; c <= c1; ++c) {
            m |= uint64_t{1} << (r * 5 + c);
        }
    }
    return m;
}
constexpr uint64_t kStrokes[8] = {Stroke(0, 0, 0, 6), Stroke(4, 0, 4, 6), Stroke(2, 0, 2, 6),
                                  Stroke(0, 0, 4, 0), Stroke(0, 3, 4, 3), Stroke(0, 6, 4, 6),
                                  Stroke(1, 4, 3, 4), Stroke(0, 2, 1, 2)};

bool GlyphInk(uint32_t line, uint32_t cell, int col, int row) {
    const uint32_t h = Hash(line * 131u + 7u, cell);
    if (h % 7u == 0) {
        return false; // a space between words
    }
    uint64_t mask = kStrokes[h & 7u] | kStrokes[(h >> 3) & 7u];
    if ((h >> 6) & 1u) {
        mask |= kStrokes[(h >> 7) & 7u];
    }
    return (mask >> (row * 5 + col)) & 1u;
}

// Line pairs of 50 to 1200 per inch, each pair ink then paper: groups
// 0.75 inch wide every 0.8 inch from the left margin, vertical lines from
// 4.4 to 5.4 inch down, horizontal lines from there to 5.9 inch.
constexpr int64_t kGroups = 9;
constexpr int64_t kPitch[kGroups] = {kIn / 50,  kIn / 100, kIn / 150, kIn / 200, kIn / 300,
                                     kIn / 400, kIn / 600, kIn / 800, kIn / 1200};
constexpr int64_t kGroupStep = 800 * kMil;
constexpr int64_t kGroupWidth = 750 * kMil;
constexpr int64_t kLinesTop = 4400 * kMil;
constexpr int64_t kHorizontalTop = 5400 * kMil;
constexpr int64_t kLinesBottom = 5900 * kMil;

// Ink micro-inches in [0, a) of lines of pitch p starting at 0 and repeated
// both ways: a point t is ink when t mod p < p / 2.
constexpr int64_t InkBefore(int64_t a, int64_t p) {
    const int64_t periods = a >= 0 ? a / p : -((p - 1 - a) / p);
    const int64_t rest = a - periods * p;
    return periods * (p / 2) + (rest < p / 2 ? rest : p / 2);
}

// Ink of the whole groups left of group g.
constexpr auto kInkOfGroupsBefore = [] {
    std::array<int64_t, kGroups + 1> sum{};
    for (size_t g = 0; g < static_cast<size_t>(kGroups); ++g) {
        sum[g + 1] = sum[g] + InkBefore(kGroupWidth, kPitch[g]);
    }
    return sum;
}();

// Ink micro-inches of the vertical line groups left of x.
int64_t VerticalInkBefore(int64_t x) {
    const int64_t xm = x - kIn / 2;
    if (xm <= 0) {
        return 0;
    }
    const int64_t group = xm / kGroupStep;
    if (group >= kGroups) {
        return kInkOfGroupsBefore[kGroups];
    }
    const int64_t within = xm % kGroupStep;
    return kInkOfGroupsBefore[static_cast<size_t>(group)] +
           InkBefore(within < kGroupWidth ? within : kGroupWidth, kPitch[group]);
}

// a with part / whole of it replaced by b, rounded.
Rgb Blend(Rgb a, Rgb b, int64_t part, int64_t whole) {
    const auto mix = [&](uint32_t u, uint32_t v) {
        return static_cast<uint32_t>(
            (static_cast<int64_t>(u) * (whole - part) + static_cast<int64_t>(v) * part + whole / 2) / whole);
    };
    return {mix(a.r, b.r), mix(a.g, b.g), mix(a.b, b.b)};
}

// Landscape: sky, sun, hills, textured ground. u, v in mils inside a w x h
// picture; variant shifts the sun and the colours.
// The size is a template argument: its divisions become multiplications.
template <int64_t w, int64_t h> Rgb Landscape(int64_t u, int64_t v, uint32_t variant) {
    const int64_t sunX = w / 8 + (static_cast<int64_t>(variant) * 37 * w / 100) % (w * 3 / 4);
    const int64_t sunY = h / 5;
    const int64_t sunR = h / 8 + 1;
    const int64_t du = u - sunX;
    const int64_t dv = v - sunY;
    const int64_t d2 = du * du + dv * dv;
    // Horizon: a hill whose crest lies at 3/5 of the width.
    const int64_t cx = u - w * 3 / 5;
    const int64_t horizon = h / 2 + (cx * cx) / (w * 3 + 1) - h / 10;
    if (v < horizon) {
        if (d2 < sunR * sunR) {
            return {64000, 60000, 34000};
        }
        if (d2 < 4 * sunR * sunR) {
            const auto t = static_cast<uint32_t>((d2 - sunR * sunR) * 20000 / (3 * sunR * sunR));
            return {64000 - t, 58000 - t / 2, 34000 + t};
        }
        const auto t = static_cast<uint32_t>(v * 30000 / (horizon + 1));
        const uint32_t tint = (variant * 5000u) % 12000u;
        return {12000 + t + tint, 24000 + t, 52000 + t / 4};
    }
    const int64_t depth = v - horizon;
    const uint32_t tex = Hash(static_cast<uint32_t>(u / 6), static_cast<uint32_t>(v / 6)) & 0x1FFFu;
    const auto fade = static_cast<uint32_t>(depth * 12000 / (h + 1));
    const uint32_t stripe = ((u / 40 + v / 25) & 1) != 0 ? 2500u : 0u;
    return {14000 + tex + stripe + (variant * 900u) % 6000u, 30000 + tex - fade / 2,
            9000 + tex / 2 + fade / 4};
}

// The cell of w x h micro-inches centred at (x, y).
void TestPagePixel(int64_t x, int64_t y, int64_t w, int64_t h, uint16_t *px) {
    // Vertical line pairs, integrated over the cell's width.
    if (y >= kLinesTop && y < kHorizontalTop) {
        const int64_t x0 = x - w / 2;
        const int64_t ink = VerticalInkBefore(x0 + w) - VerticalInkBefore(x0);
        Put(px, Blend(kPaper, kInk, ink, w));
        return;
    }
    if (x < kIn / 2 || x >= 8 * kIn) {
        Put(px, kPaper);
        return;
    }
    const int64_t xm = x - kIn / 2; // from the left margin
    // Colour patches: 6 x 2, 1.2 x 0.7 inch with 0.05 inch gaps.
    if (y >= kIn / 2 && y < 2 * kIn) {
        const int64_t ym = y - kIn / 2;
        const int64_t col = xm / (1250 * kMil);
        const int64_t row = ym / (750 * kMil);
        if (col < 6 && row < 2 && xm % (1250 * kMil) < 1200 * kMil && ym % (750 * kMil) < 700 * kMil) {
            Put(px, kPatches[row * 6 + col]);
            return;
        }
        Put(px, kPaper);
        return;
    }
    // Ramps: grey, red, green, blue, 0.5 inch each, black at the left.
    if (y >= 2200 * kMil && y < 4200 * kMil) {
        const auto t = static_cast<uint32_t>(xm * 65535 / (7500 * kMil));
        switch ((y - 2200 * kMil) / (500 * kMil)) {
        case 0:
            Put(px, {t, t, t});
            return;
        case 1:
            Put(px, {t, 2000, 2000});
            return;
        case 2:
            Put(px, {2000, t, 2000});
            return;
        default:
            Put(px, {2000, 2000, t});
            return;
        }
    }
    // Horizontal line pairs: the cell's centre chooses the group, the lines
    // are integrated over its height.
    if (y >= kHorizontalTop && y < kLinesBottom) {
        const int64_t group = xm / kGroupStep;
        if (group >= kGroups || xm % kGroupStep >= kGroupWidth) {
            Put(px, kPaper);
            return;
        }
        const int64_t y0 = y - h / 2 - kHorizontalTop;
        const int64_t ink = InkBefore(y0 + h, kPitch[group]) - InkBefore(y0, kPitch[group]);
        Put(px, Blend(kPaper, kInk, ink, h));
        return;
    }
    // Text: lines 0.3 inch apart, glyph cells 0.12 x 0.14 inch on a 0.02 grid.
    if (y >= 6100 * kMil && y < 8000 * kMil) {
        const int64_t ym = y - 6100 * kMil;
        const int64_t line = ym / (300 * kMil);
        const int64_t inLine = ym % (300 * kMil);
        const int row = static_cast<int>(inLine / (20 * kMil));
        const int64_t cell = xm / (120 * kMil);
        const int col = static_cast<int>((xm % (120 * kMil)) / (20 * kMil));
        if (row < 7 && col < 5 &&
            GlyphInk(static_cast<uint32_t>(line), static_cast<uint32_t>(cell), col, row)) {
            Put(px, kInk);
            return;
        }
        Put(px, kPaper);
        return;
    }
    // Photograph-like area.
    if (y >= 8200 * kMil && y < 11200 * kMil) {
        Put(px, Landscape<7500, 3000>(xm / kMil, (y - 8200 * kMil) / kMil, 0));
        return;
    }
    Put(px, kPaper);
}

// Film is drawn on a grid of mils: a cell's colour depends only on the mil
// (u, v) its centre lies in.
Rgb FilmColour(uint32_t frame, int64_t u, int64_t v) {
    if (u < 0 || v < 0 || u >= 1190 || v >= 660) {
        return {3000, 2800, 2600}; // the film's unexposed border
    }
    // Frame number: frame + 1 bars near the top-left corner.
    if (v >= 30 && v < 90 && u >= 30) {
        const int64_t bar = (u - 30) / 30;
        if (bar <= frame && (u - 30) % 30 < 18) {
            return {60000, 60000, 60000};
        }
    }
    // A strip of patches along the bottom edge.
    if (v >= 580) {
        return kPatches[(u / 100 + frame) % 12];
    }
    return Landscape<1190, 580>(u, v, frame + 1);
}

// Cells of one row, each w x h micro-inches, centred at (xs[i], y).
void RenderCells(uint32_t document, int64_t y, int64_t h, const int64_t *xs, int64_t w, size_t count,
                 uint16_t *rgb) {
    if (document == kTestPage) {
        for (size_t i = 0; i < count; ++i) {
            TestPagePixel(xs[i], y, w, h, rgb + 3 * i);
        }
        return;
    }
    const uint32_t frame = document - kFilmFrame0;
    const int64_t v = y / kMil;
    // Neighbouring cells in one mil (about two at 2400 dpi) share its colour.
    int64_t lastU = 0;
    Rgb colour{};
    for (size_t i = 0; i < count; ++i) {
        const int64_t u = xs[i] / kMil;
        if (i == 0 || u != lastU) {
            colour = FilmColour(frame, u, v);
            lastU = u;
        }
        Put(rgb + 3 * i, colour);
    }
}

// Rows of cells whose centres have equal classes are equal cell for cell
// (same cell size): a class names the band and what the band's samples
// depend on down the page. kOwnRow: the row is like no other.
constexpr int64_t kOwnRow = -1;

int64_t Class(int64_t band, int64_t index) {
    return band << 40 | index;
}

int64_t TestPageRowClass(int64_t y) {
    if (y >= kLinesTop && y < kHorizontalTop) {
        return Class(1, 0); // vertical lines: across only
    }
    if (y >= kIn / 2 && y < 2 * kIn) {
        const int64_t ym = y - kIn / 2;
        if (ym % (750 * kMil) < 700 * kMil) {
            return Class(2, ym / (750 * kMil)); // a row of patches
        }
        return Class(0, 0);
    }
    if (y >= 2200 * kMil && y < 4200 * kMil) {
        return Class(3, (y - 2200 * kMil) / (500 * kMil)); // one ramp
    }
    if (y >= kHorizontalTop && y < kLinesBottom) {
        return kOwnRow; // horizontal lines integrate over the cell's height
    }
    if (y >= 6100 * kMil && y < 8000 * kMil) {
        const int64_t ym = y - 6100 * kMil;
        const int64_t row = ym % (300 * kMil) / (20 * kMil);
        return row < 7 ? Class(4, ym / (300 * kMil) * 8 + row) : Class(0, 0); // a row of glyph grid
    }
    if (y >= 8200 * kMil && y < 11200 * kMil) {
        return Class(5, (y - 8200 * kMil) / kMil); // a row of the landscape's grid
    }
    return Class(0, 0); // paper
}

int64_t FilmRowClass(int64_t y) {
    const int64_t v = y / kMil;
    return v < 0 || v >= 660 ? Class(0, 0) : Class(1, v);
}

int64_t RowClass(uint32_t document, int64_t y) {
    return document == kTestPage ? TestPageRowClass(y) : FilmRowClass(y);
}

} // namespace

uint32_t CellsPerPixel(uint32_t document, uint32_t resolution) {
    // The test page's finest detail apart from its line pairs (which cells
    // integrate exactly) is coarser than 1/600 inch; film is scanned at up
    // to 2400 dpi. 256 cells a side keep the sums of a pixel within 32 bits.
    const uint32_t grid = document == kTestPage ? 600 : 2400;
    // In 64 bits: a resolution near 2^32 rounds up to one cell, not down to none.
    const uint64_t r = std::max<uint32_t>(resolution, 1);
    return static_cast<uint32_t>(std::min<uint64_t>((grid + r - 1) / r, 256));
}

void RenderArea(uint32_t document, const int64_t *ys, uint32_t m, int64_t cellHeight, const int64_t *xs,
                uint32_t n, int64_t cellWidth, uint32_t count, uint16_t *rgb, AreaScratch &scratch) {
    if (n == 1 && m == 1) {
        RenderCells(document, ys[0], cellHeight, xs, cellWidth, count, rgb);
        return;
    }
    const size_t cells = static_cast<size_t>(count) * n;
    scratch.cells.resize(3 * cells);
    scratch.sums.assign(3 * static_cast<size_t>(count), 0);
    uint16_t *cell = scratch.cells.data();
    uint32_t *sum = scratch.sums.data();
    // A run of cell rows of one class is rendered once and counted as often.
    for (uint32_t k = 0, run = 0; k < m; k += run) {
        const int64_t rowClass = RowClass(document, ys[k]);
        run = 1;
        while (rowClass != kOwnRow && k + run < m && RowClass(document, ys[k + run]) == rowClass) {
            ++run;
        }
        RenderCells(document, ys[k], cellHeight, xs, cellWidth, cells, cell);
        for (size_t i = 0; i < count; ++i) {
            const uint16_t *c = cell + 3 * i * n;
            uint32_t r = 0, g = 0, b = 0;
            for (uint32_t s = 0; s < n; ++s) {
                r += c[3 * s];
                g += c[3 * s + 1];
                b += c[3 * s + 2];
            }
            sum[3 * i] += r * run;
            sum[3 * i + 1] += g * run;
            sum[3 * i + 2] += b * run;
        }
    }
    const uint32_t area = n * m;
    for (size_t j = 0; j < 3 * static_cast<size_t>(count); ++j) {
        rgb[j] = static_cast<uint16_t>((sum[j] + area / 2) / area);
    }
}

} // namespace pathmux::sim

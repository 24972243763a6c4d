// The documents the simulated scanner looks at, in physical units: a test
// page on the flatbed and the frames of an APS film. Positions are in
// micro-inches from the document's origin; samples are reflectance (or film
// transmittance), 0 black to 65535 white, per channel.
#pragma once

#include <cstdint>
#include <vector>

namespace pathmux::sim {

constexpr int64_t kMicroInch = 1000000; // micro-inches per inch

// Document numbers: 0 the test page; 1 + f frame f of the film.
constexpr uint32_t kTestPage = 0;
constexpr uint32_t kFilmFrame0 = 1;

// A pixel sees the mean of the document over its area, the way a sensor
// element integrates the light over its aperture. The area is divided into
// n x m cells no larger than the document's detail pitch (1/600 inch on the
// test page, 1/2400 inch on film); the line patterns of the test page are
// integrated exactly over each cell, everything else is taken at the cell's
// centre. Integer arithmetic throughout, so every build renders the same.

// Cells per pixel along one axis at resolution dots per inch (1..256).
uint32_t CellsPerPixel(uint32_t document, uint32_t resolution);

// Centre of cell k of a row of cells, cellResolution to the inch, whose
// first cell starts at origin (micro-inches).
inline int64_t CellCentre(int64_t origin, int64_t k, uint32_t cellResolution) {
    return origin + (2 * k + 1) * (kMicroInch / 2) / cellResolution;
}

// Size of a cell in micro-inches, cellResolution to the inch.
inline int64_t CellSize(uint32_t cellResolution) {
    return cellResolution >= kMicroInch ? 1 : kMicroInch / cellResolution;
}

// Buffers RenderArea reuses from one row to the next.
struct AreaScratch {
    std::vector<uint16_t> cells;
    std::vector<uint32_t> sums;
};

// Renders count pixels of one row. Pixel i is the rounded mean of the
// n x m cells centred at xs[i * n .. i * n + n - 1] across and ys[0 .. m - 1]
// down, each cellWidth x cellHeight micro-inches. rgb receives red, green,
// blue per pixel.
void RenderArea(uint32_t document, const int64_t *ys, uint32_t m, int64_t cellHeight, const int64_t *xs,
                uint32_t n, int64_t cellWidth, uint32_t count, uint16_t *rgb, AreaScratch &scratch);

} // namespace pathmux::sim

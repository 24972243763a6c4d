// The documents the simulated scanner looks at, in physical units: a test
// page on the flatbed and the frames of an APS film. Positions are in
// micro-inches from the document's origin; samples are reflectance (or film
// transmittance), 0 black to 65535 white, per channel.
#pragma once

#include <cstdint>

namespace pathmux::sim {

constexpr int64_t kMicroInch = 1000000; // micro-inches per inch

// Document numbers: 0 the test page; 1 + f frame f of the film.
constexpr uint32_t kTestPage = 0;
constexpr uint32_t kFilmFrame0 = 1;

// Renders count pixels of one row at height y: pixel i samples x = xs[i].
// rgb receives red, green, blue per pixel.
void RenderRow(uint32_t document, int64_t y, const int64_t *xs, uint32_t count, uint16_t *rgb);

} // namespace pathmux::sim

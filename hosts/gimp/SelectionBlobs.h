// Marks from ellipse selections: the user draws one around each pupil, and
// each separate piece of the selection (8-connected, any selected amount)
// gives one mark at its centre, weighted by how much each pixel is selected.
#ifndef REDEYE_HOSTS_GIMP_SELECTIONBLOBS_H
#define REDEYE_HOSTS_GIMP_SELECTIONBLOBS_H

#include <cstdint>
#include <vector>

namespace redeye::hosts {

struct BlobCentre {
  double column = 0.0;  // pixels of the mask, (0.5, 0.5) the centre of its first pixel
  double row = 0.0;
  int64_t pixels = 0;   // how many pixels the piece has
};

// The pieces of a width by height mask (one byte a pixel, rows top-down, 0
// not selected), ordered left to right (then top to bottom) by centre.
std::vector<BlobCentre> SelectionBlobCentres(const std::vector<uint8_t>& mask, int32_t width, int32_t height);

}  // namespace redeye::hosts

#endif

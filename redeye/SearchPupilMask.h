// SearchPupilMask: looks inside one eye region for a red pupil whose outline
// is close to a circle, over a fixed schedule of 20 redness thresholds.
#ifndef REDEYE_SEARCHPUPILMASK_H
#define REDEYE_SEARCHPUPILMASK_H

#include <cstdint>

#include "host/Image.h"

namespace redeye {

// Number of thresholds the search tries.
inline constexpr int kSearchAttempts = 20;

// The threshold of attempt k (0..19): 2.0, 2.2, 1.8, 2.4, 1.6, ... as 32-bit floats.
float SearchThreshold(int attempt);

// Redness ratio R^2 / (G^2 + B^2 + 1) of one pixel in double precision.
double RednessRatio(uint8_t red, uint8_t green, uint8_t blue);

// What one search found; filled when the caller asks for it.
struct SearchReport {
  bool accepted = false;
  int attempt = -1;          // index of the accepted attempt, -1 when refused
  float threshold = 0.0f;    // its threshold
  int32_t area = 0;          // pixels of the accepted pupil
  float contourLength = 0.0f;
  double circularity = 0.0;  // rA / rL of the accepted attempt
};

// Tries the thresholds in schedule order on the 24-bit `colour` region; for
// each it builds the redness mask minus the Laplacian edges, closes and opens
// it, keeps the component at the seed and accepts it when 0.8f < rA / rL < 1.2f.
// Returns true on acceptance, the mask then holding the pupil as 255 on 0;
// on false the mask holds whatever the last attempt left.
// REQUIRES: colour 24-bit and mask 8-bit of the same size, both with pixels;
// the seed inside the region.
bool SearchPupilMask(host::TImage& colour, host::TImage& mask, int32_t seedX, int32_t seedY,
                     SearchReport* report = nullptr);

} // namespace redeye

#endif

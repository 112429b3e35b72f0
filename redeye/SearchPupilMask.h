// SearchPupilMask: looks inside one eye region for a red pupil whose outline
// is close to a circle, over a fixed schedule of 20 redness thresholds.
#ifndef REDEYE_SEARCHPUPILMASK_H
#define REDEYE_SEARCHPUPILMASK_H

#include <cstddef>
#include <cstdint>

#include "host/Image.h"
#include "host/Rect.h"

namespace redeye {

// Number of thresholds the search tries.
inline constexpr int kSearchAttempts = 20;

// The threshold of attempt k (0..19): 2.0 + 0.2f m summed in double and
// rounded to a 32-bit float, with m = 0, +1, -1, +2, -2, ..., +10; so 2.0,
// 2.2, 1.8, 2.4, 1.6, ..., 0.2, 4.0. REQUIRES: 0 <= attempt < kSearchAttempts.
float SearchThreshold(int attempt);

// Redness ratio R^2 / (G^2 + B^2 + 1) of one pixel in double precision:
// exact integer numerator and denominator, never negative, always finite.
double RednessRatio(uint8_t red, uint8_t green, uint8_t blue);

// The redness mask value of one pixel at `threshold`: 255 when its ratio is
// at least the threshold (a tie is red), else 0.
uint8_t RednessMaskValue(uint8_t red, uint8_t green, uint8_t blue, float threshold);

// True when q lies strictly between the 32-bit floats 0.8f and 1.2f (widened
// to double); q exactly on either float bound is refused.
bool WithinCircularityBounds(double q);

// The circularity test of one attempt. rA = sqrt(area / 3.141592) rounded to a
// 32-bit float, rL = length / 6.283184 in double; refused when rL is not
// greater than 0 (q is then 0), else q = rA / rL and accepted by
// WithinCircularityBounds. `q` may be null.
bool IsCircular(int32_t area, float length, double* q);

// What one attempt of the search found.
struct AttemptReport {
  float threshold = 0.0f;
  int32_t area = 0;           // FindPupilComponent's result
  float contourLength = 0.0f; // MeasureContourLength's result
  double circularity = 0.0;   // q, 0 when the length was not positive
};

// What one search found; filled when the caller asks for it.
struct SearchReport {
  bool accepted = false;
  int attempt = -1;          // index of the accepted attempt, -1 when refused
  float threshold = 0.0f;    // its threshold
  int32_t area = 0;          // pixels of the accepted pupil
  float contourLength = 0.0f;
  double circularity = 0.0;  // rA / rL of the accepted attempt
  host::RECT pupilBox{};     // a box holding every pixel of the accepted pupil (picture rows, right and bottom excluded)
  int attemptsTried = 0;     // attempts made, the accepted one included
  bool workingImagesFailed = false;  // refused without looking: its working memory could not be had
  AttemptReport attempts[kSearchAttempts];  // the first attemptsTried entries are set
};

// What the mask holds when the search refuses.
enum class RefusedMask {
  kLastAttempt,  // what the last attempt leaves, as if all 20 had been worked through
  kAnything,     // any bytes: for a caller that overwrites the whole mask
};

// Tries the thresholds in schedule order on the 24-bit `colour` region. The
// integer luma of the region goes through the 3x3 Laplacian once; each attempt
// builds the redness mask, subtracts the edge image (clamped at 0), closes and
// opens it (dilate, erode, erode, dilate, 2 iterations each), keeps the
// component at the seed (FindPupilComponent), measures its outline
// (MeasureContourLength) and accepts when IsCircular says so.
// Returns true on acceptance, the mask then holding the pupil as 255 on 0;
// on false the mask holds whatever the last attempt left (with
// RefusedMask::kAnything, any bytes). Its working memory,
// three images copied from `mask` before it is written (the ranks, the edge
// response and the luma) and one block of four margined morphology planes,
// lives for the call and is released on every way out, exceptions included;
// when any of it cannot be had the search refuses at once, leaving the mask
// untouched, and says so in report->workingImagesFailed. `colour` is only read.
// Otherwise every pixel of the mask is written before any is read (its row
// padding is not touched), so what it held before does not matter.
// REQUIRES: colour 24-bit and mask 8-bit of the same size, both with pixels;
// the seed inside the region.
bool SearchPupilMask(host::TImage& colour, host::TImage& mask, int32_t seedX, int32_t seedY,
                     SearchReport* report = nullptr, RefusedMask refusedMask = RefusedMask::kLastAttempt);

// Where a colour image's rows are to come from: row i (from the top) is the
// 3 * width bytes at first + i * step.
struct ColourRows {
  const uint8_t* first;
  std::ptrdiff_t step;
};

// The same on a colour image whose pixels are not set yet (null `unfilled`:
// they are): the search copies them in from `unfilled` as its first attempt
// reads them, in the one pass over them that the attempt makes anyway, and
// reads the image only after that. Refused for want of working memory, the
// search leaves the colour image as it was. The rows must overlap neither
// image.
bool SearchPupilMask(host::TImage& colour, host::TImage& mask, int32_t seedX, int32_t seedY, SearchReport* report,
                     RefusedMask refusedMask, const ColourRows* unfilled);

} // namespace redeye

#endif

// Row loops of the pupil search that run for every pixel of every attempt:
// the redness mask and the two halves of the square maximum and minimum.
// Each is written once for SSE2, which every x86-64 processor has, and once
// in plain C++ for every other target; both give the same bytes.
#ifndef REDEYE_REGIONROWS_H
#define REDEYE_REGIONROWS_H

#include <cstdint>

namespace redeye {

// For each of `count` pixels with redness numerator R^2 and denominator
// G^2 + B^2 + 1: out = keep when R^2 >= threshold * denominator (the pixel is
// red), else 0. Returns the number of red pixels. The product is exact in
// double (a 32-bit float times a 17-bit integer), and the comparison gives
// the same answer as comparing the double quotient with the threshold.
int32_t MarkRedPixels(const int32_t* numerator, const int32_t* denominator, const uint8_t* keep, uint8_t* out,
                      long count, float threshold);

// out[x] = max(a[x], b[x]), respectively min, for `count` bytes.
// REQUIRES: out overlaps neither a nor b.
void LargerOf(uint8_t* out, const uint8_t* a, const uint8_t* b, long count);
void SmallerOf(uint8_t* out, const uint8_t* a, const uint8_t* b, long count);

} // namespace redeye

#endif

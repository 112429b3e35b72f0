// ReduceChroma: recolours one eye's region of the output image under its
// softened mask, pulling each pixel towards the grey of its own luma.
#ifndef REDEYE_REDUCECHROMA_H
#define REDEYE_REDUCECHROMA_H

#include <cstdint>

#include "host/Image.h"
#include "host/Rect.h"

namespace redeye {

// For every region pixel whose mask value m is not 0, converts the destination
// pixel to luma and colour differences, keeps the fraction 0.5 (255 - m) / 255
// of the differences and converts back (bit-exact 32-bit float arithmetic,
// halves to even). Pixels under mask 0 and outside the region are not touched.
// Mask row i is region row i from the top; byte k is region column k.
// REQUIRES: region inside the image, mask at least region-sized with pixels,
// destination at least stride * imageHeight bytes.
void ReduceChroma(int32_t imageWidth, int32_t imageHeight, uint8_t* destination,
                  host::TImage& mask, const host::RECT* region);
// The same, told that every mask pixel outside `maskBox` (mask coordinates,
// rows from the top, right and bottom exclusive) is 0, so those are not
// looked at. Null: the whole mask.
void ReduceChroma(int32_t imageWidth, int32_t imageHeight, uint8_t* destination, host::TImage& mask,
                  const host::RECT* region, const host::RECT* maskBox);

} // namespace redeye

#endif

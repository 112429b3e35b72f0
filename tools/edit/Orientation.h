// Turning a picture between the way it is stored and the way a viewer shows
// it (EXIF orientation 1..8). Every turn or mirror only moves pixels, so
// ToDisplayed followed by ToStored gives back the stored bytes exactly.
//
// The edit runs on the shown picture so that marks, parameter-text fractions
// and the printed text all refer to the picture the user (or a host) sees.
#ifndef REDEYE_TOOLS_EDIT_ORIENTATION_H
#define REDEYE_TOOLS_EDIT_ORIENTATION_H

#include <cstdint>
#include <vector>

#include "host/Rect.h"

namespace redeye::tool {

// The shown picture's dimensions: swapped for orientations 5 to 8.
void ShownSize(int orientation, int32_t storedWidth, int32_t storedHeight, int32_t* shownWidth, int32_t* shownHeight);

// Packed DIB pixels (bottom-up BGR rows padded to 4 bytes) of a stored
// picture, turned as a viewer shows it. Orientations outside 2..8 copy.
// REQUIRES: pixels holds PackedDibStride(storedWidth) * storedHeight bytes.
std::vector<uint8_t> PackedDibToShown(const uint8_t* pixels, int32_t storedWidth, int32_t storedHeight,
                                      int orientation);

// The inverse: shown Packed DIB pixels back into the stored layout.
// storedWidth and storedHeight are the stored dimensions.
std::vector<uint8_t> PackedDibToStored(const uint8_t* pixels, int32_t storedWidth, int32_t storedHeight,
                                       int orientation);

// The same two for a plane of one byte per pixel, rows top-down, unpadded
// (an alpha plane).
std::vector<uint8_t> PlaneToShown(const uint8_t* plane, int32_t storedWidth, int32_t storedHeight, int orientation);
std::vector<uint8_t> PlaneToStored(const uint8_t* plane, int32_t storedWidth, int32_t storedHeight, int orientation);

// A rectangle of the shown picture (top-left origin, right/bottom exclusive)
// as the rectangle of stored pixels it covers.
host::RECT RectToStored(const host::RECT& shown, int32_t storedWidth, int32_t storedHeight, int orientation);

}  // namespace redeye::tool

#endif

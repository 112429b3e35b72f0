// MeasureContourLength: the outline length of the foreground component that
// holds the start pixel of an 8-bit mask.
#ifndef REDEYE_MEASURECONTOURLENGTH_H
#define REDEYE_MEASURECONTOURLENGTH_H

#include "host/Image.h"
#include "host/Rect.h"

namespace redeye {

// Walks the boundary (non-zero pixels with a zero 4-neighbour) in storage-row
// order from the leftmost boundary pixel of the last storage row holding one,
// adding 1.0 per straight and 1.414f per diagonal step in single precision.
// Returns the length when the walk comes back to the start in at most 999
// steps; 0.0 when the mask is 2 pixels or less in either direction, holds no
// boundary pixel inside its one-pixel border, the walk finds no next pixel,
// reaches the image border, or takes 1000 steps. In the boundary test pixels
// outside the image count as background, so a non-zero border pixel is a
// boundary pixel and a walk that reaches one fails. Since rows are taken in
// storage order, the result may differ between the two storage orders of the
// same picture. Reads only the mask's pixels and does not modify them.
float MeasureContourLength(host::TImage& mask);

// The same on a mask whose non-zero pixels all lie inside `nonZero` (left,
// top, right, bottom, picture rows, right and bottom excluded; may reach
// beyond the mask): the same result, the start searched only in that box.
// REQUIRES: no non-zero pixel outside `nonZero`.
float MeasureContourLength(host::TImage& mask, const host::RECT& nonZero);

} // namespace redeye

#endif

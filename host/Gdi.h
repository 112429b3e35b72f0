// The drawing calls the filter uses: stock pens and brushes, selection into a
// TImage's device context, and the filled ellipse.
#ifndef REDEYE_HOST_GDI_H
#define REDEYE_HOST_GDI_H

#include "host/Image.h"

namespace host {

using BOOL = int;
struct GdiObject;
using HGDIOBJ = const GdiObject*;

// Stock object numbers, as the window system numbers them.
enum StockObject : int {
  WHITE_BRUSH = 0,
  BLACK_BRUSH = 4,
  NULL_BRUSH = 5,
  WHITE_PEN = 6,
  BLACK_PEN = 7,
  NULL_PEN = 8,
};

// The stock pen or brush of that number, never deleted; null for other numbers.
HGDIOBJ GetStockObject(int object);

// Selects a pen or brush into `dc` and returns the pen or brush it replaced;
// null (and no change) when either argument is null.
HGDIOBJ SelectObject(HDC dc, HGDIOBJ object);

// Draws the ellipse inscribed in the rectangle (right and bottom exclusive),
// filled with the selected brush and outlined with the selected pen, clipped
// to the image. Pixel (x, y) is covered when its centre lies inside or on the
// ellipse: with w = right - left and h = bottom - top,
//   (2x + 1 - left - right)^2 h^2 + (2y + 1 - top - bottom)^2 w^2 <= w^2 h^2,
// evaluated exactly (wider than 64 bits where the rectangle is huge). The
// brush fills the covered pixels; the pen (width 1) draws the covered pixels
// that have a 4-neighbour outside the covered set, judged by the same rule
// beyond the image's edge too. A null pen or brush draws nothing. White is
// 255 on an 8-bit image, black 0; a 24-bit image gets the level in all three
// channels. A rectangle given with right < left or bottom < top is taken with
// its edges swapped. Returns false, drawing nothing, for a null context, a
// context whose image has no pixels, or a rectangle of no width or height.
// Work is bounded by the part of the rectangle inside the image.
BOOL Ellipse(HDC dc, int left, int top, int right, int bottom);

// For TImage only: the context it owns. CreateDeviceContext gives a context
// with the fresh selection (black pen, white brush), or null without memory;
// DeleteDeviceContext accepts null.
HDC CreateDeviceContext(TImage* image);
void DeleteDeviceContext(HDC dc);

}  // namespace host

#endif

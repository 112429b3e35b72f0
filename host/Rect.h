// Rectangle arithmetic with the window system's semantics: four signed 32-bit
// edges, right and bottom exclusive.
#ifndef REDEYE_HOST_RECT_H
#define REDEYE_HOST_RECT_H

#include <cstdint>

namespace host {

using BOOL = int;

struct RECT {
  int32_t left;
  int32_t top;
  int32_t right;
  int32_t bottom;
};

// Moves left and top out by dx and dy, right and bottom by the same amounts
// (negative amounts shrink). An edge that would leave the 32-bit range stops
// at its limit instead of wrapping. Returns false for a null rectangle.
BOOL InflateRect(RECT* rect, int dx, int dy);

// Writes the intersection of a and b into destination (which may be a or b)
// and returns true. An empty intersection (including one with an empty
// source) gives all zeros and returns false; so does a null argument, which
// leaves the destination, if any, untouched.
BOOL IntersectRect(RECT* destination, const RECT* a, const RECT* b);

}  // namespace host

#endif

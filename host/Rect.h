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

// Moves left and top out by dx and dy, right and bottom by the same amounts.
// Returns false for a null rectangle.
BOOL InflateRect(RECT* rect, int dx, int dy);

// Writes the intersection of a and b into destination (which may be a or b).
// An empty intersection gives all zeros and returns false.
BOOL IntersectRect(RECT* destination, const RECT* a, const RECT* b);

} // namespace host

#endif

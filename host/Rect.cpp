/*
 * Grows and intersects rectangles without wrapping: InflateRect computes in 64 bits and clamps
 * through Saturate, while IntersectRect just picks among existing edges.
 */
#include "host/Rect.h"

#include <algorithm>
#include <limits>

namespace host {

namespace {

int32_t Saturate(int64_t value) {
  return static_cast<int32_t>(
      std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

}  // namespace

// A large inset can cross the edges: 0..10 with dx -6 becomes 6..4, still returning true.
BOOL InflateRect(RECT* rect, int dx, int dy) {
  if (rect == nullptr) return false;
  // In 64 bits no sum can overflow; the result is clamped back to 32 bits.
  rect->left = Saturate(int64_t{rect->left} - dx);
  rect->top = Saturate(int64_t{rect->top} - dy);
  rect->right = Saturate(int64_t{rect->right} + dx);
  rect->bottom = Saturate(int64_t{rect->bottom} + dy);
  return true;
}

BOOL IntersectRect(RECT* destination, const RECT* a, const RECT* b) {
  if (destination == nullptr || a == nullptr || b == nullptr) return false;
  // Built apart from the destination, which may be a or b.
  const RECT result{std::max(a->left, b->left), std::max(a->top, b->top), std::min(a->right, b->right),
                    std::min(a->bottom, b->bottom)};
  // Touching rectangles count as empty: 0..10 and 10..20 give left 10, right 10.
  if (result.left >= result.right || result.top >= result.bottom) {
    *destination = RECT{0, 0, 0, 0};
    return false;
  }
  *destination = result;
  return true;
}

}  // namespace host

#include "redeye/MeasureContourLength.h"

#include <cstddef>

namespace redeye {

namespace {

constexpr float kStraightStep = 1.0f;
constexpr float kDiagonalStep = 1.414f;
constexpr int kStepLimit = 1000;

// Eight steps once around a pixel; dy counts storage rows. Even directions
// are diagonal.
constexpr int kDirectionX[8] = {-1, 0, +1, +1, +1, 0, -1, -1};
constexpr int kDirectionY[8] = {+1, +1, +1, 0, -1, -1, -1, 0};

// Pixels addressed by storage row, not picture row.
class StorageView {
public:
  explicit StorageView(host::TImage& mask)
      : bits_(mask.GetBits()), width_(mask.GetWidth()), height_(mask.GetHeight()),
        widthBytes_(mask.GetWidthBytes()) {}

  long Width() const { return width_; }
  long Height() const { return height_; }

  // Pixels outside the image read as background.
  unsigned char At(long x, long r) const {
    if (x < 0 || x >= width_ || r < 0 || r >= height_) return 0;
    return bits_[static_cast<size_t>(r) * static_cast<size_t>(widthBytes_) + static_cast<size_t>(x)];
  }

  // Non-zero with a zero 4-neighbour. A candidate on the image border counts
  // its missing neighbours as zero, so a non-zero border pixel is a boundary
  // pixel: a trace that reaches one steps onto it and fails. (Counting them
  // as non-zero would let some traces pass the border by and close.)
  bool IsBoundary(long x, long r) const {
    return At(x, r) != 0 && (At(x - 1, r) == 0 || At(x + 1, r) == 0 || At(x, r - 1) == 0 || At(x, r + 1) == 0);
  }

private:
  const unsigned char* bits_;
  long width_;
  long height_;
  long widthBytes_;
};

} // namespace

float MeasureContourLength(host::TImage& mask) {
  const StorageView view(mask);
  const long width = view.Width();
  const long height = view.Height();
  if (height <= 2 || width <= 2) return 0.0f;

  // The leftmost boundary pixel of the last storage row that holds one.
  long startX = -1;
  long startR = -1;
  for (long r = 1; r <= height - 2; ++r) {
    for (long x = 1; x <= width - 2; ++x) {
      if (view.IsBoundary(x, r)) {
        startX = x;
        startR = r;
        break;
      }
    }
  }
  if (startX < 0) return 0.0f;

  long x = startX;
  long r = startR;
  int direction = 0;
  float length = 0.0f;
  for (int steps = 0;;) {
    // The first boundary pixel round from the search direction.
    int k = 0;
    while (k < 8 && !view.IsBoundary(x + kDirectionX[(direction + k) % 8], r + kDirectionY[(direction + k) % 8])) {
      ++k;
    }
    if (k == 8) return 0.0f;
    direction = (direction + k) % 8;

    // Summed in single precision, rounded at every step.
    length = length + (direction % 2 == 0 ? kDiagonalStep : kStraightStep);

    x += kDirectionX[direction];
    r += kDirectionY[direction];
    if (x == 0 || x == width - 1 || r == 0 || r == height - 1) return 0.0f;

    // The next search begins two directions back from this step.
    direction = (direction + 6) % 8;

    ++steps;
    if (x == startX && r == startR) return steps < kStepLimit ? length : 0.0f;
    if (steps >= kStepLimit) return 0.0f;
  }
}

} // namespace redeye

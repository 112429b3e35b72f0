#include "redeye/MeasureContourLength.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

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
  StorageView(const unsigned char* storageRow0, std::ptrdiff_t storageStep, long width, long height)
      : bits_(storageRow0), step_(storageStep), width_(width), height_(height) {}

  long Width() const { return width_; }
  long Height() const { return height_; }

  const unsigned char* Row(long r) const { return bits_ + static_cast<std::ptrdiff_t>(r) * step_; }

  // Pixels outside the image read as background.
  unsigned char At(long x, long r) const {
    if (x < 0 || x >= width_ || r < 0 || r >= height_) return 0;
    return Row(r)[x];
  }

  // Non-zero with a zero 4-neighbour. A candidate on the image border counts
  // its missing neighbours as zero, so a non-zero border pixel is a boundary
  // pixel: a trace that reaches one steps onto it and fails. (Counting them
  // as non-zero would let some traces pass the border by and close.)
  bool IsBoundary(long x, long r) const {
    if (x > 0 && x < width_ - 1 && r > 0 && r < height_ - 1) return IsInnerBoundary(x, r);
    return At(x, r) != 0 && (At(x - 1, r) == 0 || At(x + 1, r) == 0 || At(x, r - 1) == 0 || At(x, r + 1) == 0);
  }

  // The same test for a pixel whose four neighbours all lie inside the image.
  bool IsInnerBoundary(long x, long r) const {
    const unsigned char* row = Row(r);
    return row[x] != 0 && (row[x - 1] == 0 || row[x + 1] == 0 || row[x - step_] == 0 || row[x + step_] == 0);
  }

private:
  const unsigned char* bits_;
  std::ptrdiff_t step_;
  long width_;
  long height_;
};

// True when the eight bytes from `p` are all 0.
inline bool EightZeros(const unsigned char* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word == 0;
}

// The trace on a width by height plane whose storage row r starts at
// storageRow0 + r * storageStep; non-zero pixels lie only in storage rows
// firstRow .. lastRow and columns firstColumn .. lastColumn.
float MeasureContourLengthInPlane(const uint8_t* storageRow0, std::ptrdiff_t storageStep, long width, long height,
                                  long firstColumn, long lastColumn, long firstRow, long lastRow) {
  const StorageView view(storageRow0, storageStep, width, height);
  if (height <= 2 || width <= 2) return 0.0f;

  // The leftmost boundary pixel of the last storage row that holds one:
  // rows are searched from the last, and the first row with one decides.
  long startX = -1;
  long startR = -1;
  const long columnEnd = std::min(width - 2, lastColumn);
  for (long r = std::min(height - 2, lastRow); r >= std::max(1L, firstRow) && startX < 0; --r) {
    const unsigned char* row = view.Row(r);
    for (long x = std::max(1L, firstColumn); x <= columnEnd; ++x) {
      // A boundary pixel is non-zero: skip background eight pixels at a time.
      while (x + 8 <= columnEnd + 1 && EightZeros(row + x)) x += 8;
      if (x > columnEnd) break;
      if (view.IsInnerBoundary(x, r)) {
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
    // The first boundary pixel round from the search direction. Away from
    // the edges (every neighbour's neighbours inside) the test needs no
    // bounds; directions stay within 0..7.
    int k = 0;
    if (x >= 2 && x < width - 2 && r >= 2 && r < height - 2) {
      while (k < 8 && !view.IsInnerBoundary(x + kDirectionX[(direction + k) & 7], r + kDirectionY[(direction + k) & 7]))
        ++k;
    } else {
      while (k < 8 && !view.IsBoundary(x + kDirectionX[(direction + k) & 7], r + kDirectionY[(direction + k) & 7]))
        ++k;
    }
    if (k == 8) return 0.0f;
    direction = (direction + k) & 7;

    // Summed in single precision, rounded at every step.
    length = length + ((direction & 1) == 0 ? kDiagonalStep : kStraightStep);

    x += kDirectionX[direction];
    r += kDirectionY[direction];
    if (x == 0 || x == width - 1 || r == 0 || r == height - 1) return 0.0f;

    // The next search begins two directions back from this step.
    direction = (direction + 6) & 7;

    ++steps;
    if (x == startX && r == startR) return steps < kStepLimit ? length : 0.0f;
    if (steps >= kStepLimit) return 0.0f;
  }
}

} // namespace

float MeasureContourLength(host::TImage& mask) {
  return MeasureContourLengthInPlane(mask.GetBits(), mask.GetWidthBytes(), mask.GetWidth(), mask.GetHeight(), 0,
                                     mask.GetWidth() - 1, 0, mask.GetHeight() - 1);
}

float MeasureContourLength(host::TImage& mask, const host::RECT& nonZero) {
  const long height = mask.GetHeight();
  // Picture rows top .. bottom - 1 in storage rows.
  const bool bottomUp = mask.GetSignedHeight() > 0;
  const long first = bottomUp ? height - nonZero.bottom : nonZero.top;
  const long last = bottomUp ? height - 1 - nonZero.top : nonZero.bottom - 1;
  return MeasureContourLengthInPlane(mask.GetBits(), mask.GetWidthBytes(), mask.GetWidth(), height, nonZero.left,
                                     nonZero.right - 1, first, last);
}

} // namespace redeye

#include "tools/edit/Orientation.h"

#include <algorithm>
#include <cstring>

#include "redeye/CorrectEye.h"
#include "tools/files/Exif.h"

namespace redeye::tool {

namespace {

// How a pixel's place in memory is found: bytes per pixel, the offset of
// stored pixel (column, row) with row 0 at the top.
struct Layout {
  size_t pixelBytes;
  size_t stride;
  bool bottomUp;
  int32_t height;

  size_t Offset(int64_t column, int64_t row) const {
    int64_t memoryRow = bottomUp ? height - 1 - row : row;
    return static_cast<size_t>(memoryRow) * stride + static_cast<size_t>(column) * pixelBytes;
  }
};

// Walks the shown picture row by row; for each shown pixel, `visit` gets the
// offsets of the pixel in the stored layout and in the shown layout.
template <typename Visit>
void ForEachShownPixel(int32_t storedWidth, int32_t storedHeight, int orientation, const Layout& stored,
                       const Layout& shown, Visit visit) {
  int32_t shownWidth = 0, shownHeight = 0;
  ShownSize(orientation, storedWidth, storedHeight, &shownWidth, &shownHeight);
  for (int32_t row = 0; row < shownHeight; ++row) {
    // Along a shown row the stored place moves by a fixed step: work out the
    // first two pixels and step from there.
    int64_t column0 = 0, row0 = 0, column1 = 0, row1 = 0;
    DisplayedToStored(orientation, storedWidth, storedHeight, 0, row, &column0, &row0);
    if (shownWidth > 1) DisplayedToStored(orientation, storedWidth, storedHeight, 1, row, &column1, &row1);
    const int64_t first = static_cast<int64_t>(stored.Offset(column0, row0));
    const int64_t step = shownWidth > 1 ? static_cast<int64_t>(stored.Offset(column1, row1)) - first : 0;
    size_t target = shown.Offset(0, row);
    for (int32_t column = 0; column < shownWidth; ++column) {
      visit(static_cast<size_t>(first + step * column), target);
      target += shown.pixelBytes;
    }
  }
}

std::vector<uint8_t> Turn(const uint8_t* source, int32_t storedWidth, int32_t storedHeight, int orientation,
                          bool packedDib, bool toShown) {
  int32_t shownWidth = 0, shownHeight = 0;
  ShownSize(orientation, storedWidth, storedHeight, &shownWidth, &shownHeight);
  const size_t pixelBytes = packedDib ? 3 : 1;
  Layout stored{pixelBytes, packedDib ? static_cast<size_t>(PackedDibStride(storedWidth)) : static_cast<size_t>(storedWidth),
                packedDib, storedHeight};
  Layout shown{pixelBytes, packedDib ? static_cast<size_t>(PackedDibStride(shownWidth)) : static_cast<size_t>(shownWidth),
               packedDib, shownHeight};
  // Padding bytes stay zero, as the readers leave them.
  std::vector<uint8_t> result((toShown ? shown.stride * shownHeight : stored.stride * storedHeight), 0);
  if (orientation < 2 || orientation > 8) {
    std::memcpy(result.data(), source, result.size());
    return result;
  }
  uint8_t* target = result.data();
  if (toShown)
    ForEachShownPixel(storedWidth, storedHeight, orientation, stored, shown, [&](size_t storedAt, size_t shownAt) {
      std::memcpy(target + shownAt, source + storedAt, pixelBytes);
    });
  else
    ForEachShownPixel(storedWidth, storedHeight, orientation, stored, shown, [&](size_t storedAt, size_t shownAt) {
      std::memcpy(target + storedAt, source + shownAt, pixelBytes);
    });
  return result;
}

}  // namespace

void ShownSize(int orientation, int32_t storedWidth, int32_t storedHeight, int32_t* shownWidth, int32_t* shownHeight) {
  DisplayedSize(orientation, storedWidth, storedHeight, shownWidth, shownHeight);
}

std::vector<uint8_t> PackedDibToShown(const uint8_t* pixels, int32_t storedWidth, int32_t storedHeight,
                                      int orientation) {
  return Turn(pixels, storedWidth, storedHeight, orientation, true, true);
}

std::vector<uint8_t> PackedDibToStored(const uint8_t* pixels, int32_t storedWidth, int32_t storedHeight,
                                       int orientation) {
  return Turn(pixels, storedWidth, storedHeight, orientation, true, false);
}

std::vector<uint8_t> PlaneToShown(const uint8_t* plane, int32_t storedWidth, int32_t storedHeight, int orientation) {
  return Turn(plane, storedWidth, storedHeight, orientation, false, true);
}

std::vector<uint8_t> PlaneToStored(const uint8_t* plane, int32_t storedWidth, int32_t storedHeight, int orientation) {
  return Turn(plane, storedWidth, storedHeight, orientation, false, false);
}

host::RECT RectToStored(const host::RECT& shown, int32_t storedWidth, int32_t storedHeight, int orientation) {
  if (shown.right <= shown.left || shown.bottom <= shown.top) return host::RECT{0, 0, 0, 0};
  int64_t column0 = 0, row0 = 0, column1 = 0, row1 = 0;
  DisplayedToStored(orientation, storedWidth, storedHeight, shown.left, shown.top, &column0, &row0);
  DisplayedToStored(orientation, storedWidth, storedHeight, shown.right - 1, shown.bottom - 1, &column1, &row1);
  host::RECT stored;
  stored.left = static_cast<int32_t>(std::min(column0, column1));
  stored.top = static_cast<int32_t>(std::min(row0, row1));
  stored.right = static_cast<int32_t>(std::max(column0, column1) + 1);
  stored.bottom = static_cast<int32_t>(std::max(row0, row1) + 1);
  return stored;
}

}  // namespace redeye::tool

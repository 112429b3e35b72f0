// Turning pictures between their stored layout and the way a viewer shows
// them: every orientation maps each pixel where the EXIF mapping says, and
// turning back gives the stored bytes exactly.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "redeye/CorrectEye.h"
#include "tools/edit/Orientation.h"
#include "tools/files/Exif.h"

namespace {

using namespace redeye::tool;

// Odd sizes, so rows carry padding and width and height differ.
constexpr int32_t kWidth = 7;
constexpr int32_t kHeight = 5;

// Every stored pixel gets its own colour: blue = column, green = row, red = a tag.
std::vector<uint8_t> NumberedPicture() {
  const uint32_t stride = redeye::PackedDibStride(kWidth);
  // The padding bytes are set to 0 so that the whole buffer can be compared later, which means
  // that turning a picture back has to produce zero padding too.
  std::vector<uint8_t> pixels(stride * kHeight, 0);
  for (int32_t row = 0; row < kHeight; ++row)
    for (int32_t column = 0; column < kWidth; ++column) {
      // Row 0 is the top of the picture but the last row in memory. Column 2 of row 1 therefore
      // starts at (5 - 1 - 1) * stride + 6.
      uint8_t* pixel = pixels.data() + (kHeight - 1 - row) * stride + 3 * column;
      pixel[0] = static_cast<uint8_t>(column);
      pixel[1] = static_cast<uint8_t>(row);
      pixel[2] = 200;
    }
  return pixels;
}

// The parameter is the EXIF orientation value, 1 to 8.
class OrientationTest : public ::testing::TestWithParam<int> {};

TEST_P(OrientationTest, ShownPixelsComeFromTheMappedStoredPixelAndTurnBackExactly) {
  const int orientation = GetParam();
  std::vector<uint8_t> stored = NumberedPicture();
  int32_t shownWidth = 0, shownHeight = 0;
  ShownSize(orientation, kWidth, kHeight, &shownWidth, &shownHeight);
  // Orientations 5 to 8 exchange the sides, so the 7 by 5 picture is shown as 5 by 7.
  EXPECT_EQ(shownWidth, orientation >= 5 ? kHeight : kWidth);
  std::vector<uint8_t> shown = PackedDibToShown(stored.data(), kWidth, kHeight, orientation);
  const uint32_t shownStride = redeye::PackedDibStride(shownWidth);
  // Stops the test on a wrong size, because the loops below index the buffer by this stride and
  // height.
  ASSERT_EQ(shown.size(), shownStride * shownHeight);
  for (int32_t row = 0; row < shownHeight; ++row)
    for (int32_t column = 0; column < shownWidth; ++column) {
      int64_t storedColumn = 0, storedRow = 0;
      // DisplayedToStored names the stored pixel that belongs at this place. Since every pixel
      // carries its own column and row as colours, the two can be compared directly without
      // looking into the stored buffer.
      DisplayedToStored(orientation, kWidth, kHeight, column, row, &storedColumn, &storedRow);
      const uint8_t* pixel = shown.data() + (shownHeight - 1 - row) * shownStride + 3 * column;
      EXPECT_EQ(pixel[0], storedColumn) << "shown " << column << "," << row;
      EXPECT_EQ(pixel[1], storedRow) << "shown " << column << "," << row;
      EXPECT_EQ(pixel[2], 200);
    }
  // The sizes passed are those of the stored picture, not of the shown one, also for the
  // orientations that exchange the sides.
  EXPECT_EQ(PackedDibToStored(shown.data(), kWidth, kHeight, orientation), stored);

  // A plane has one byte per pixel, top row first and no padding. Its 35 values are all different,
  // so a misplaced pixel cannot go unnoticed when the plane is turned back.
  std::vector<uint8_t> plane(kWidth * kHeight);
  for (size_t i = 0; i < plane.size(); ++i) plane[i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> shownPlane = PlaneToShown(plane.data(), kWidth, kHeight, orientation);
  int64_t storedColumn = 0, storedRow = 0;
  DisplayedToStored(orientation, kWidth, kHeight, 1, 2, &storedColumn, &storedRow);
  // Column 1, row 2 lies inside both the 7 by 5 and the 5 by 7 picture. Its index is 15 when the
  // shown width is 7 and 11 when it is 5.
  EXPECT_EQ(shownPlane[2 * shownWidth + 1], plane[storedRow * kWidth + storedColumn]);
  EXPECT_EQ(PlaneToStored(shownPlane.data(), kWidth, kHeight, orientation), plane);
}

TEST_P(OrientationTest, RectangleCoversExactlyTheStoredPixelsOfTheShownOnes) {
  const int orientation = GetParam();
  const ::host::RECT shown{1, 2, 4, 4};  // columns 1..3, rows 2..3 of the shown picture
  ::host::RECT stored = RectToStored(shown, kWidth, kHeight, orientation);
  // The area equals the number of shown pixels, 3 * 2 = 6, and the loop finds each of their stored
  // places inside the rectangle. Together this shows that it covers those pixels and no others.
  EXPECT_EQ((stored.right - stored.left) * (stored.bottom - stored.top), 6);
  for (int32_t row = shown.top; row < shown.bottom; ++row)
    for (int32_t column = shown.left; column < shown.right; ++column) {
      int64_t storedColumn = 0, storedRow = 0;
      DisplayedToStored(orientation, kWidth, kHeight, column, row, &storedColumn, &storedRow);
      EXPECT_TRUE(storedColumn >= stored.left && storedColumn < stored.right && storedRow >= stored.top &&
                  storedRow < stored.bottom);
    }
}

// The end of Range is not included, so this gives the values 1 to 8.
INSTANTIATE_TEST_SUITE_P(EveryOrientation, OrientationTest, ::testing::Range(1, 9));

}  // namespace

// Drawing through a TImage's device context: stock objects, selection, and
// the ellipse's coverage, outline, clipping and null objects.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <vector>

#include "host/Gdi.h"
#include "host/Image.h"
#include "plain_steps.h"

namespace {

using host::TImage;

// Draws ellipses through an image's device context and compares the pixels with a coverage rule
// applied pixel by pixel. Most tests create an image, sometimes fill it with this grey, call Draw
// to select stock objects and draw, then read rows back; Covered and Outline say which pixels the
// brush and the pen should have reached. The grey differs from the 0 and 255 that the stock pens
// and brushes give, so an untouched pixel can be told from a drawn one. The closing tests look at
// the stock objects and at the selection a context keeps between calls.
constexpr unsigned char kBackground = 128;

// The coverage rule written out directly (plain_steps.h).
bool Covered(long long x, long long y, long long left, long long top, long long right, long long bottom) {
  return plain::EllipseCovers(x, y, left, top, right, bottom);
}

// An outline pixel is a covered one with at least one of its four direct neighbours uncovered;
// diagonal neighbours do not count. Neighbours are judged by the ellipse alone, even where they
// lie outside the image. In a shape one row high each covered pixel is outline, since the pixel
// above it is uncovered.
bool Outline(long long x, long long y, long long l, long long t, long long r, long long b) {
  return Covered(x, y, l, t, r, b) && (!Covered(x - 1, y, l, t, r, b) || !Covered(x + 1, y, l, t, r, b) ||
                                       !Covered(x, y - 1, l, t, r, b) || !Covered(x, y + 1, l, t, r, b));
}

void Fill(TImage& image, unsigned char level) {
  // The inner bound counts bytes, not pixels: a 24-bit row six pixels wide gets 6 * 24 / 8 = 18.
  // Padding bytes after them are left alone.
  for (long y = 0; y < image.GetHeight(); ++y)
    for (long x = 0; x < image.GetWidth() * image.GetBitsPerPixel() / 8; ++x) image.GetLine(y)[x] = level;
}

// Reads one byte per pixel, so the count is meaningful for 8-bit images. Padding is not counted.
int CountLevel(const TImage& image, unsigned char level) {
  int count = 0;
  for (long y = 0; y < image.GetHeight(); ++y)
    for (long x = 0; x < image.GetWidth(); ++x) count += image.GetLine(y)[x] == level;
  return count;
}

// Selects the pen and brush, draws, and puts the earlier objects back, as the correction pass does.
void Draw(TImage& image, int pen, int brush, int left, int top, int right, int bottom) {
  const host::HDC dc = image.GetDC();
  // The ASSERT ends this helper and not the calling test, which goes on with an undrawn image and
  // fails on its pixels.
  ASSERT_NE(dc, nullptr);
  const host::HGDIOBJ oldPen = host::SelectObject(dc, host::GetStockObject(pen));
  const host::HGDIOBJ oldBrush = host::SelectObject(dc, host::GetStockObject(brush));
  // EXPECT rather than ASSERT, so that the earlier objects are put back even when drawing fails.
  // The call must report success for an ellipse wholly outside the image too, as some cases draw
  // one.
  EXPECT_TRUE(host::Ellipse(dc, left, top, right, bottom));
  host::SelectObject(dc, oldBrush);
  host::SelectObject(dc, oldPen);
}

struct DiscCase {
  // The disc is drawn in a square of side 2 * radius with its centre on a pixel corner. Radius 1
  // gives a 2x2 square whose 4 pixels are all covered, and radius 3 a 6x6 square less its corners,
  // 32.
  int radius;
  int pixels;
};

class DiscCount : public ::testing::TestWithParam<DiscCase> {};

TEST_P(DiscCount, WhiteDiscCoversTheExpectedPixels) {
  const DiscCase& c = GetParam();
  // The sign of the height picks the storage order of the rows, and the disc must come out the
  // same in both.
  for (long signedHeight : {40L, -40L}) {
    TImage mask;
    ASSERT_NE(mask.Create(40, signedHeight, 8), nullptr);
    const int centre = 20;
    // With pen and brush both white, outline and inside read 255 alike, so the count below is that
    // of the covered pixels.
    Draw(mask, host::WHITE_PEN, host::WHITE_BRUSH, centre - c.radius, centre - c.radius, centre + c.radius,
         centre + c.radius);
    EXPECT_EQ(CountLevel(mask, 255), c.pixels) << "radius " << c.radius;
    EXPECT_EQ(CountLevel(mask, 0), 40 * 40 - c.pixels) << "everything else stays 0";
    // Inside and on the bounding box only.
    for (long y = 0; y < 40; ++y)
      for (long x = 0; x < 40; ++x)
        if (mask.GetLine(y)[x] == 255) {
          // Left and top belong to the square, right and bottom do not. For radius 3 the disc may
          // use columns 17 to 22.
          EXPECT_GE(x, centre - c.radius);
          EXPECT_LT(x, centre + c.radius);
          EXPECT_GE(y, centre - c.radius);
          EXPECT_LT(y, centre + c.radius);
        }
  }
}

// A wholly white disc must keep growing past every stop bound of the disc fallback.
INSTANTIATE_TEST_SUITE_P(Radii, DiscCount,
                         ::testing::Values(DiscCase{1, 4}, DiscCase{3, 32}, DiscCase{5, 80}, DiscCase{7, 156},
                                           DiscCase{9, 256}));

TEST(Ellipse, RadiusThreeDiscHasTheExpectedShape) {
  TImage mask;
  ASSERT_NE(mask.Create(6, -6, 8), nullptr);
  Draw(mask, host::WHITE_PEN, host::WHITE_BRUSH, 0, 0, 6, 6);
  // 32 pixels: the square less its four corners.
  const char* expected[6] = {".####.", "######", "######", "######", "######", ".####."};
  // A right pixel count could still hide a shifted or lopsided disc, so the shape is compared
  // place by place.
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 6; ++x) EXPECT_EQ(mask.GetLine(y)[x], expected[y][x] == '#' ? 255 : 0) << x << "," << y;
}

struct RectangleCase {
  int left, top, right, bottom;
  const char* about;
};

class EllipseRectangle : public ::testing::TestWithParam<RectangleCase> {};

// Black pen on white brush over a grey image: outline pixels read 0, inner
// covered ones 255, everything else keeps the grey.
TEST_P(EllipseRectangle, BrushFillsCoveredPixelsAndPenDrawsTheirOutline) {
  const RectangleCase& c = GetParam();
  // An odd number of rows and a width unlike the height make a mix-up of axes or of row order
  // visible.
  for (long signedHeight : {17L, -17L}) {
    TImage image;
    ASSERT_NE(image.Create(13, signedHeight, 8), nullptr);
    Fill(image, kBackground);
    Draw(image, host::BLACK_PEN, host::WHITE_BRUSH, c.left, c.top, c.right, c.bottom);
    for (long y = 0; y < 17; ++y)
      for (long x = 0; x < 13; ++x) {
        // Outline is asked first because outline pixels are covered as well; the other way round
        // they would be expected to hold the brush's 255.
        const int expected = Outline(x, y, c.left, c.top, c.right, c.bottom)   ? 0
                             : Covered(x, y, c.left, c.top, c.right, c.bottom) ? 255
                                                                               : kBackground;
        ASSERT_EQ(image.GetLine(y)[x], expected) << c.about << " at " << x << "," << y;
      }
  }
}

// The thin shapes have no inner pixels and so come out wholly in the pen's 0. The last rectangle
// touches no column of the image, so the grey must survive everywhere while the call still
// succeeds.
INSTANTIATE_TEST_SUITE_P(Shapes, EllipseRectangle,
                         ::testing::Values(RectangleCase{2, 2, 9, 9, "odd diameter, centred on a pixel"},
                                           RectangleCase{1, 3, 12, 8, "wide ellipse"},
                                           RectangleCase{4, 0, 8, 16, "tall ellipse"},
                                           RectangleCase{3, 3, 4, 4, "one pixel"},
                                           RectangleCase{0, 5, 13, 6, "one row high"},
                                           RectangleCase{-4, -3, 6, 7, "clipped at the top left corner"},
                                           RectangleCase{7, 9, 20, 25, "clipped at the bottom right corner"},
                                           RectangleCase{-10, -10, 23, 27, "larger than the image on every side"},
                                           RectangleCase{-8, 2, -1, 9, "wholly left of the image"}));

// Each row's run is found from the row before it; over many sizes and
// places (thin, round, clipped on any side, wider than the image) every
// pixel still follows the rule written out pixel by pixel.
TEST(Ellipse, EveryShapeFollowsTheCoverageRule) {
  // The 19 side lengths are paired both ways, 361 shapes in all, so each thin or wide shape is
  // also drawn turned on its side.
  std::vector<int> sides;
  for (int side = 1; side <= 12; ++side) sides.push_back(side);
  for (int side : {15, 16, 29, 31, 58, 59, 64}) sides.push_back(side);
  for (int width : sides)
    for (int height : sides) {
      // The place is worked out from the size, which varies the clipping without random numbers:
      // left falls between -12 and 10, top between -10 and 8. A 16 x 16 shape gets left 160 % 23 -
      // 12 = 10 and top 256 % 19 - 10 = -1, so its first row is cut off.
      const int left = (width * 7 + height * 3) % 23 - 12, top = (width * 5 + height * 11) % 19 - 10;
      TImage image;
      ASSERT_NE(image.Create(36, 28, 8), nullptr);
      Fill(image, kBackground);
      Draw(image, host::BLACK_PEN, host::WHITE_BRUSH, left, top, left + width, top + height);
      for (long y = 0; y < 28; ++y)
        for (long x = 0; x < 36; ++x) {
          // The rule gets the unclipped edges, as drawing does. Clipping them first would describe
          // a different ellipse.
          const int expected = Outline(x, y, left, top, left + width, top + height)   ? 0
                               : Covered(x, y, left, top, left + width, top + height) ? 255
                                                                                      : kBackground;
          ASSERT_EQ(image.GetLine(y)[x], expected)
              << width << " x " << height << " at " << left << "," << top << ": pixel " << x << "," << y;
        }
    }
}

TEST(Ellipse, OutlineJudgesNeighboursBeyondTheImageEdge) {
  // Only the disc's true outline is drawn at the cut, not a frame along the image edge.
  TImage image;
  ASSERT_NE(image.Create(10, -10, 8), nullptr);
  // The ellipse is centred on x = 0, so the image holds its right half and column 0 runs down the
  // middle of the shape.
  Draw(image, host::BLACK_PEN, host::WHITE_BRUSH, -10, 0, 10, 10);
  EXPECT_EQ(image.GetLine(5)[0], 255) << "column 0 has covered neighbours at column -1";
  EXPECT_EQ(image.GetLine(0)[0], 0) << "the top of the disc is outline";
}

TEST(Ellipse, LeavesRowPaddingAlone) {
  TImage image;
  ASSERT_NE(image.Create(5, 5, 8), nullptr);  // rows of 8 bytes, 3 of them padding
  // The ellipse reaches far past the image on all sides, so a run cut at the row's stored length
  // instead of its width would spill into the padding.
  Draw(image, host::WHITE_PEN, host::WHITE_BRUSH, -20, -20, 40, 40);
  EXPECT_EQ(CountLevel(image, 255), 25);
  for (long y = 0; y < 5; ++y)
    for (int x = 5; x < 8; ++x) EXPECT_EQ(image.GetLine(y)[x], 0);
}

TEST(Ellipse, RightAndBottomAreExclusive) {
  TImage image;
  ASSERT_NE(image.Create(10, 10, 8), nullptr);
  Draw(image, host::WHITE_PEN, host::WHITE_BRUSH, 0, 0, 4, 4);
  for (long i = 0; i < 10; ++i) {
    // Column 4 and row 4 are the first ones past the rectangle. An inclusive edge would put white
    // there.
    EXPECT_EQ(image.GetLine(i)[4], 0);
    EXPECT_EQ(image.GetLine(4)[i], 0);
  }
  // A 4x4 disc is its square less the four corners, 16 - 4 = 12.
  EXPECT_EQ(CountLevel(image, 255), 12);
}

struct NullObjectCase {
  int pen;
  int brush;
  // This is the level expected at outline pixels, whichever object put it there. With a null pen
  // the brush covers them, so the first case has 255 here and not -1.
  int outlineLevel;  // -1: background
  int innerLevel;
  const char* about;
};

class NullObjects : public ::testing::TestWithParam<NullObjectCase> {};

TEST_P(NullObjects, NullPenOrBrushDrawsNothing) {
  const NullObjectCase& c = GetParam();
  TImage image;
  ASSERT_NE(image.Create(12, 12, 8), nullptr);
  Fill(image, kBackground);
  Draw(image, c.pen, c.brush, 1, 1, 11, 11);
  for (long y = 0; y < 12; ++y)
    for (long x = 0; x < 12; ++x) {
      // Three outcomes, from the outside in: uncovered pixels keep the grey, outline pixels take
      // the first level and the remaining covered ones the second, with -1 standing for the grey
      // in both.
      int expected = kBackground;
      if (Outline(x, y, 1, 1, 11, 11)) expected = c.outlineLevel < 0 ? kBackground : c.outlineLevel;
      else if (Covered(x, y, 1, 1, 11, 11)) expected = c.innerLevel < 0 ? kBackground : c.innerLevel;
      ASSERT_EQ(image.GetLine(y)[x], expected) << c.about << " at " << x << "," << y;
    }
}

// The last case pairs a white pen with a black brush, so the inside must be written as 0 over the
// grey; a brush that was skipped because its level is 0 would leave 128.
INSTANTIATE_TEST_SUITE_P(
    Selections, NullObjects,
    ::testing::Values(NullObjectCase{host::NULL_PEN, host::WHITE_BRUSH, 255, 255, "brush alone fills the outline too"},
                      NullObjectCase{host::WHITE_PEN, host::NULL_BRUSH, 255, -1, "pen alone leaves the inside"},
                      NullObjectCase{host::NULL_PEN, host::NULL_BRUSH, -1, -1, "nothing at all"},
                      NullObjectCase{host::WHITE_PEN, host::BLACK_BRUSH, 255, 0, "black brush is 0"}));

TEST(Ellipse, FreshContextDrawsWithBlackPenAndWhiteBrush) {
  TImage image;
  ASSERT_NE(image.Create(8, 8, 8), nullptr);
  Fill(image, kBackground);
  // Nothing is selected first, so the result shows the objects a new context starts with.
  ASSERT_TRUE(host::Ellipse(image.GetDC(), 0, 0, 8, 8));
  EXPECT_EQ(image.GetLine(0)[3], 0);
  EXPECT_EQ(image.GetLine(4)[4], 255);
  EXPECT_EQ(image.GetLine(0)[0], kBackground);
}

TEST(Ellipse, ColourImageGetsTheLevelInEveryChannel) {
  TImage image;
  ASSERT_NE(image.Create(6, 6, 24), nullptr);
  Draw(image, host::WHITE_PEN, host::WHITE_BRUSH, 0, 0, 6, 6);
  // Row 2 is covered from side to side, so its 6 pixels of 3 bytes must all be white.
  const unsigned char* row = image.GetLine(2);
  for (int i = 0; i < 18; ++i) EXPECT_EQ(row[i], 255);
  EXPECT_EQ(image.GetLine(0)[0], 0);
  EXPECT_EQ(image.GetLine(0)[2], 0);
  // In the top row the corner pixels 0 and 5 are uncovered. The covered pixels 1 to 4 take bytes 3
  // to 14, and byte 15 begins pixel 5.
  for (int i = 3; i < 15; ++i) EXPECT_EQ(image.GetLine(0)[i], 255) << "pixels 1 to 4 of the top row";
  EXPECT_EQ(image.GetLine(0)[15], 0);
}

TEST(Ellipse, SwappedEdgesDrawTheSameEllipse) {
  TImage normal, swapped;
  ASSERT_NE(normal.Create(12, 12, 8), nullptr);
  ASSERT_NE(swapped.Create(12, 12, 8), nullptr);
  Draw(normal, host::BLACK_PEN, host::WHITE_BRUSH, 2, 1, 10, 11);
  // Right comes before left and bottom before top here. The edges have to be put in order before
  // drawing, or the rectangle would look empty.
  Draw(swapped, host::BLACK_PEN, host::WHITE_BRUSH, 10, 11, 2, 1);
  for (long y = 0; y < 12; ++y)
    for (long x = 0; x < 12; ++x) EXPECT_EQ(normal.GetLine(y)[x], swapped.GetLine(y)[x]);
}

TEST(Ellipse, RefusesEmptyRectanglesNullContextsAndImagesWithoutPixels) {
  TImage image;
  ASSERT_NE(image.Create(8, 8, 8), nullptr);
  const host::HDC dc = image.GetDC();
  // Equal edges leave no width, and in the next call no height. Both count as failures, unlike a
  // proper rectangle that merely misses the image.
  EXPECT_FALSE(host::Ellipse(dc, 3, 3, 3, 7));
  EXPECT_FALSE(host::Ellipse(dc, 3, 3, 7, 3));
  EXPECT_FALSE(host::Ellipse(nullptr, 0, 0, 8, 8));
  // None of the refused calls may have drawn. The fresh context's white brush would have left 255
  // somewhere in the image.
  EXPECT_EQ(CountLevel(image, 0), 64);
  // The context outlives a failed re-making of its image and then draws nothing.
  EXPECT_EQ(image.Create(0, 0, 8), nullptr);
  // The handle was taken before the failed Create and is used again on purpose: it must stay
  // usable, find no pixels and report failure.
  EXPECT_FALSE(host::Ellipse(dc, 0, 0, 8, 8));
}

TEST(Ellipse, HugeRectanglesAreExactAndCheap) {
  TImage image;
  ASSERT_NE(image.Create(20, 20, 8), nullptr);
  // Centre near (0, 0): the image's quarter lies deep inside.
  Draw(image, host::BLACK_PEN, host::WHITE_BRUSH, INT_MIN, INT_MIN, INT_MAX, INT_MAX);
  // The width, INT_MAX - INT_MIN, does not fit in an int, so the edges must be widened before they
  // are subtracted. About two billion rows of the ellipse lie above the image, so drawing must not
  // walk through them.
  EXPECT_EQ(CountLevel(image, 255), 400);
  // A vast flat ellipse whose outline runs through row 0: only the top row is outline.
  TImage flat;
  ASSERT_NE(flat.Create(20, 20, 8), nullptr);
  Fill(flat, kBackground);
  Draw(flat, host::BLACK_PEN, host::WHITE_BRUSH, INT_MIN, 0, INT_MAX, 40);
  // Near the middle of so wide an ellipse the top edge is flat across the image. Row 0 has nothing
  // covered above it and is outline; row 1 has covered neighbours on all four sides and takes the
  // brush.
  EXPECT_EQ(flat.GetLine(0)[10], 0);
  EXPECT_EQ(flat.GetLine(1)[10], 255);
  // Wholly beyond the image.
  TImage far;
  ASSERT_NE(far.Create(20, 20, 8), nullptr);
  Draw(far, host::WHITE_PEN, host::WHITE_BRUSH, INT_MAX - 100, INT_MAX - 100, INT_MAX, INT_MAX);
  // Together with the call before, this puts discs at both ends of the int range. Coordinates that
  // wrapped round or were cut short could land in the image and leave white.
  Draw(far, host::WHITE_PEN, host::WHITE_BRUSH, INT_MIN, INT_MIN, INT_MIN + 100, INT_MIN + 100);
  EXPECT_EQ(CountLevel(far, 0), 400);
}

TEST(StockObjects, KnownNumbersGiveDistinctLastingObjects) {
  const int numbers[] = {host::WHITE_BRUSH, host::BLACK_BRUSH, host::NULL_BRUSH,
                         host::WHITE_PEN,   host::BLACK_PEN,   host::NULL_PEN};
  std::vector<host::HGDIOBJ> seen;
  for (int number : numbers) {
    const host::HGDIOBJ object = host::GetStockObject(number);
    ASSERT_NE(object, nullptr) << number;
    // Callers compare these handles directly, as the selection tests below do, so a new object for
    // each request would break them.
    EXPECT_EQ(host::GetStockObject(number), object) << "the same stock object every time";
    for (host::HGDIOBJ other : seen) EXPECT_NE(other, object);
    seen.push_back(object);
  }
  EXPECT_EQ(host::GetStockObject(1), nullptr);  // a grey brush is not offered
  // One number below the range and one far above it must give null and not an entry read from
  // outside a table.
  EXPECT_EQ(host::GetStockObject(-1), nullptr);
  EXPECT_EQ(host::GetStockObject(100), nullptr);
}

TEST(SelectObject, ReturnsTheObjectItReplacedPerKind) {
  TImage image;
  ASSERT_NE(image.Create(4, 4, 8), nullptr);
  const host::HDC dc = image.GetDC();
  const host::HGDIOBJ whitePen = host::GetStockObject(host::WHITE_PEN);
  const host::HGDIOBJ blackPen = host::GetStockObject(host::BLACK_PEN);
  const host::HGDIOBJ whiteBrush = host::GetStockObject(host::WHITE_BRUSH);
  const host::HGDIOBJ blackBrush = host::GetStockObject(host::BLACK_BRUSH);
  // The context holds one pen and one brush, and a selection hands back the earlier object of its
  // own kind. The calls below are a chain: each expects what the ones before it left selected.
  EXPECT_EQ(host::SelectObject(dc, whitePen), blackPen) << "a fresh context holds the black pen";
  EXPECT_EQ(host::SelectObject(dc, blackBrush), whiteBrush) << "and the white brush";
  EXPECT_EQ(host::SelectObject(dc, blackPen), whitePen) << "selecting a brush left the pen alone";
  EXPECT_EQ(host::SelectObject(dc, whiteBrush), blackBrush);
  EXPECT_EQ(host::SelectObject(dc, nullptr), nullptr);
  EXPECT_EQ(host::SelectObject(nullptr, whitePen), nullptr);
  // The black pen put back above must still be there. Had selecting null emptied the pen's place,
  // this would return null.
  EXPECT_EQ(host::SelectObject(dc, whitePen), blackPen) << "null selections changed nothing";
}

TEST(SelectObject, SelectionLastsAcrossGetDCCalls) {
  TImage image;
  ASSERT_NE(image.Create(4, 4, 8), nullptr);
  host::SelectObject(image.GetDC(), host::GetStockObject(host::NULL_BRUSH));
  // The null brush was selected through a separate GetDC call. Getting it back here shows that the
  // selection belongs to the image's context and is not reset to the white brush when the context
  // is asked for again.
  EXPECT_EQ(host::SelectObject(image.GetDC(), host::GetStockObject(host::WHITE_BRUSH)),
            host::GetStockObject(host::NULL_BRUSH));
}

}  // namespace

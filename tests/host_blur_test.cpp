// TEffectImage::Blur: box mean over the window clipped to the image, rounded
// to nearest with halves up, in place.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "host/EffectImage.h"
#include "host/Image.h"
#include "host/RowSpan.h"
#include "plain_steps.h"
#include "test_support.h"

namespace {

using host::TEffectImage;
using host::TImage;
using Picture = test_support::Samples;  // rows from the top, samples across
using test_support::LoadSamples;
using test_support::ReadSamples;

// Compares what Blur leaves in an image with three kinds of answer: small pictures worked out by
// hand, a direct window mean from plain_steps.h, and the bytes of the blur's own general path. In
// most tests a Picture goes into a TImage through LoadSamples, is blurred in place and comes back
// through ReadSamples, so storage order and row padding stay out of the comparison; a few write
// rows through GetLine to place single bytes. The last test covers NonZeroSpan on plain byte rows.
// UseGeneralBlur is a switch shared by later calls, so the test that turns it on turns it off
// again.
struct BlurCase {
  Picture source;
  // At 24 bits three neighbouring samples make one pixel, so a source row of six samples is an
  // image two pixels wide, while radiusX still counts pixels.
  unsigned short bits;
  int radiusX;
  int radiusY;
  Picture expected;
  const char* about;
};

// GoogleTest finds this by argument lookup when it names a failing parameter. Without it the
// struct would be printed as raw bytes.
void PrintTo(const BlurCase& c, std::ostream* out) { *out << c.about; }

class BlurCases : public ::testing::TestWithParam<BlurCase> {};

TEST_P(BlurCases, GivesTheRoundedMeanOfTheClippedWindow) {
  const BlurCase& c = GetParam();
  // Both storage orders must give the same picture, since samples are given and compared from the
  // top row down. A vertical radius applied in the wrong direction at an edge would show in one of
  // them.
  for (const bool bottomUp : {true, false}) {
    TImage image;
    LoadSamples(image, c.source, c.bits, bottomUp);
    EXPECT_EQ(TEffectImage::Blur(image, c.radiusX, c.radiusY), 1);
    EXPECT_EQ(ReadSamples(image), c.expected) << c.about << (bottomUp ? " (bottom-up)" : " (top-down)");
  }
}

// In the {90, 0, 0} case the first window holds two pixels, 90 / 2 = 45, the second three, 90 / 3
// = 30, and the last two zeros. Reading already blurred neighbours would give 15 for the second.
// In the 3x3 case the single 200 gives 200 / 4 = 50 at corners, 200 / 6 = 33.3 at edges and 200 /
// 9 = 22.2 in the centre, rounded to 33 and 22.
INSTANTIATE_TEST_SUITE_P(
    Means, BlurCases,
    ::testing::Values(BlurCase{{{0, 0, 0}, {0, 0, 0}}, 8, 2, 2, {{0, 0, 0}, {0, 0, 0}}, "zero stays zero"},
                      BlurCase{{{0, 1}}, 8, 1, 0, {{1, 1}}, "a mean of one half rounds up"},
                      BlurCase{{{0, 5}}, 8, 1, 0, {{3, 3}}, "two and a half rounds up, not to even"},
                      BlurCase{{{0, 0, 1}}, 8, 1, 0, {{0, 0, 1}}, "a third rounds down, a half up"},
                      BlurCase{{{90, 0, 0}},
                               8,
                               1,
                               0,
                               {{45, 30, 0}},
                               "edge windows divide by the pixels inside; originals are read, not blurred ones"},
                      BlurCase{
                          {{90}, {0}, {0}}, 8, 0, 1, {{45}, {30}, {0}}, "the vertical radius works down the picture"},
                      BlurCase{{{0, 0, 0}, {0, 200, 0}, {0, 0, 0}},
                               8,
                               1,
                               1,
                               {{50, 33, 50}, {33, 22, 33}, {50, 33, 50}},
                               "corners average 4 pixels, edges 6, the centre 9"},
                      BlurCase{{{10, 20, 30}, {40, 50, 60}},
                               8,
                               100,
                               100,
                               {{35, 35, 35}, {35, 35, 35}},
                               "radii beyond the image average the whole image"},
                      BlurCase{{{10, 0, 200, 20, 100, 0}},
                               24,
                               1,
                               0,
                               {{15, 50, 100, 15, 50, 100}},
                               "colour pixels are blurred channel by channel"},
                      BlurCase{{{1, 2}, {3, 4}}, 8, 0, 0, {{1, 2}, {3, 4}}, "zero radii leave the image as it is"}));

TEST(Blur, PixelsFarFromEveryNonZeroPixelStayZero) {
  TImage mask;
  ASSERT_NE(mask.Create(9, -9, 8), nullptr);
  // The one bright pixel sits in the centre, so the pixels it reaches run from 2 to 6 on both axes
  // and their windows from 0 to 8. None of those windows is clipped, which is why one value, 10,
  // fits them all.
  mask.GetLine(4)[4] = 255;
  ASSERT_EQ(TEffectImage::Blur(mask, 2, 2), 1);
  for (long y = 0; y < 9; ++y)
    for (long x = 0; x < 9; ++x) {
      const bool near = std::abs(x - 4) <= 2 && std::abs(y - 4) <= 2;
      // Outside the reach the value must be exactly 0, which also catches a running sum that fails
      // to drop the bright pixel once the window has passed it.
      EXPECT_EQ(mask.GetLine(y)[x], near ? 10 : 0) << x << "," << y;  // 255 / 25 = 10.2
    }
}

// The window written out directly (plain_steps.h).
Picture Reference(const Picture& source, int channels, int radiusX, int radiusY) {
  // The width is counted in samples, not pixels, so a 24-bit row is three times as long as its
  // image is wide. The first row is read for this, so the source needs at least one row.
  const long height = static_cast<long>(source.size()), across = static_cast<long>(source[0].size());
  plain::Plane plane;
  // Rows are joined without padding, which is the layout that plain::Index(x, y, across) addresses
  // below.
  for (const auto& row : source) plane.insert(plane.end(), row.begin(), row.end());
  const plain::Plane out = plain::BoxMean(plane, across, height, channels, radiusX, radiusY);
  // The copy is made for its shape; the loop overwrites its samples with the means.
  Picture picture = source;
  for (long y = 0; y < height; ++y)
    for (long x = 0; x < across; ++x) picture[y][x] = out[plain::Index(x, y, across)];
  return picture;
}

// The fixed seed makes a failing picture come back on the next run, provided the order of the
// loops and of the random draws is kept.
TEST(Blur, MatchesTheWindowMeanOnRandomImages) {
  std::mt19937 random(777);
  const int sizes[][2] = {{1, 1}, {1, 9}, {9, 1}, {4, 6}, {37, 23}, {100, 100}};
  // Pairs are across, then down. {7, 7} and {8, 1} lie on either side of the largest radius the
  // 16-bit sums take for 8-bit images, and {60, 1} reaches past both sides of the narrower
  // pictures.
  const int radii[][2] = {{2, 2}, {1, 3}, {0, 2}, {5, 0}, {7, 7}, {8, 1}, {60, 1}};
  // Near-white pictures give the largest sums the quotients meet.
  for (const bool nearWhite : {false, true})
    for (const unsigned short bits : {8, 24})
      for (const auto& size : sizes)
        for (const auto& radius : radii) {
          const int channels = bits / 8;
          Picture picture(static_cast<std::size_t>(size[1]),
                          std::vector<int>(static_cast<std::size_t>(size[0] * channels)));
          // Near-white samples lie between 250 and 255. The other pictures have about a third of
          // their samples forced to 0, so that zeros and bright values meet within one window.
          for (auto& row : picture)
            for (int& value : row)
              value = nearWhite           ? 250 + static_cast<int>(random() % 6)
                      : random() % 3 == 0 ? 0
                                          : static_cast<int>(random() % 256);
          TImage image;
          LoadSamples(image, picture, bits, true);
          // The blur works in place, so the reference is computed from the untouched picture and
          // not from the image.
          ASSERT_EQ(TEffectImage::Blur(image, radius[0], radius[1]), 1);
          ASSERT_EQ(ReadSamples(image), Reference(picture, channels, radius[0], radius[1]))
              << (nearWhite ? "near white, " : "") << bits << " bits " << size[0] << "x" << size[1] << " radii "
              << radius[0] << "," << radius[1];
        }
}

TEST(Blur, LeavesRowPaddingAlone) {
  TImage image;
  ASSERT_NE(image.Create(3, 3, 8), nullptr);  // one padding byte per row
  for (long y = 0; y < 3; ++y) {
    for (int x = 0; x < 3; ++x) image.GetLine(y)[x] = 100;
    // The padding differs from the pixels on purpose. Were it taken into the windows, the last
    // pixel of a row would become 300 / 4 = 75 instead of staying 100.
    image.GetLine(y)[3] = 0;
  }
  ASSERT_EQ(TEffectImage::Blur(image, 2, 2), 1);
  for (long y = 0; y < 3; ++y) {
    EXPECT_EQ(image.GetLine(y)[2], 100);
    // A blur that wrote past the row's width would leave 100, or some mean, here.
    EXPECT_EQ(image.GetLine(y)[3], 0);
  }
}

TEST(Blur, RefusesNegativeRadiiAndImagesWithoutPixels) {
  TImage image, empty;
  LoadSamples(image, {{0, 200}, {0, 0}}, 8, true);
  EXPECT_EQ(TEffectImage::Blur(image, -1, 2), 0);
  EXPECT_EQ(TEffectImage::Blur(image, 2, -1), 0);
  // A refused call must leave the pixels as they were; the 200 beside zeros would change under
  // nearly any blur that had started.
  EXPECT_EQ(ReadSamples(image), (Picture{{0, 200}, {0, 0}}));
  // This image has had no Create call, so there are no rows to work on and the result must be 0
  // although the radii are valid.
  EXPECT_EQ(TEffectImage::Blur(empty, 2, 2), 0);
}

// 8-bit images with radii up to 7 take a path of 16-bit sums; it must give
// the general path's bytes for every radius pair (also when told a box that
// holds the non-zero pixels), on masks whose non-zero
// pixels lie anywhere (touching each edge, one pixel, the whole image),
// hard-edged 0/255 masks like the engine's and near-white ones (the largest
// sums), in both storage orders and at widths around the rounds of eight.
TEST(Blur, SmallWindowsGiveTheGeneralPathsBytes) {
  // One generator runs through all the loops, so a picture depends on the draws made before it.
  // Adding a size or a kind changes the pictures that follow.
  std::mt19937 random(2024);
  const int sizes[][2] = {{1, 1}, {2, 7}, {7, 2}, {8, 8}, {9, 17}, {17, 9}, {31, 33}, {100, 100}, {250, 40}};
  for (const auto& size : sizes)
    for (int kind = 0; kind < 4; ++kind)
      for (int radiusX = 0; radiusX <= 7; ++radiusX)
        for (int radiusY = 0; radiusY <= 7; ++radiusY) {
          const int width = size[0], height = size[1];
          Picture picture(static_cast<std::size_t>(height), std::vector<int>(static_cast<std::size_t>(width)));
          // A box of non-zero pixels, sometimes at an edge or a corner.
          const int left = random() % 3 == 0 ? 0 : static_cast<int>(random() % width);
          const int top = random() % 3 == 0 ? 0 : static_cast<int>(random() % height);
          // The far edges are inclusive and drawn from what remains beyond the near ones, so the
          // modulus is at least 1 and the box holds at least one pixel. With width 7 and left 5,
          // right is 5 or 6.
          const int right = random() % 3 == 0 ? width - 1 : left + static_cast<int>(random() % (width - left));
          const int bottom = random() % 3 == 0 ? height - 1 : top + static_cast<int>(random() % (height - top));
          for (int y = top; y <= bottom; ++y)
            for (int x = left; x <= right; ++x) {
              int& value = picture[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)];
              // Kinds 0 and 1 may put zeros inside the box too, so it bounds the non-zero pixels
              // without having to fit them tightly. Pixels outside it keep the 0 they were made
              // with.
              switch (kind) {
                case 0: value = random() % 3 == 0 ? 0 : static_cast<int>(random() % 256); break;
                case 1: value = random() % 2 == 0 ? 0 : 255; break;
                case 2: value = 250 + static_cast<int>(random() % 6); break;
                default: value = 255; break;  // a solid block: every window full
              }
            }
          for (const bool bottomUp : {true, false}) {
            TImage quick, general;
            LoadSamples(quick, picture, 8, bottomUp);
            LoadSamples(general, picture, 8, bottomUp);
            host::RECT quickBox{}, generalBox{};
            ASSERT_EQ(TEffectImage::Blur(quick, radiusX, radiusY, &quickBox), 1);
            host::testing::UseGeneralBlur(true);
            // The result is kept and checked after the switch is back off. An ASSERT returns from
            // the test at once, so checking it here could leave the general path on for the blurs
            // of later tests.
            const long blurred = TEffectImage::Blur(general, radiusX, radiusY, &generalBox);
            host::testing::UseGeneralBlur(false);
            ASSERT_EQ(blurred, 1);
            const std::string where = std::to_string(width) + "x" + std::to_string(height) + " kind " +
                                      std::to_string(kind) + " radii " + std::to_string(radiusX) + "," +
                                      std::to_string(radiusY) + (bottomUp ? " bottom-up" : " top-down");
            const Picture result = ReadSamples(quick);
            ASSERT_EQ(result, ReadSamples(general)) << where;
            // Told a box that holds every non-zero pixel (the block's, grown a
            // little, perhaps past the image), the blur gives the same bytes and box.
            TImage told;
            LoadSamples(told, picture, 8, bottomUp);
            // RECT edges are half open, hence the + 1 on the inclusive right and bottom. Each side
            // then grows by 0 to 2 pixels, so left may be as low as -2 and right as high as width
            // + 2.
            const host::RECT within{left - static_cast<int>(random() % 3), top - static_cast<int>(random() % 3),
                                    right + 1 + static_cast<int>(random() % 3),
                                    bottom + 1 + static_cast<int>(random() % 3)};
            host::RECT toldBox{};
            ASSERT_EQ(TEffectImage::Blur(told, radiusX, radiusY, &toldBox, within), 1);
            ASSERT_EQ(ReadSamples(told), result) << where << " told a box";
            // The reported box must match that of the call without a hint exactly. The general
            // path's box is not held to this; it is checked below for holding the non-zero pixels.
            ASSERT_TRUE(toldBox.left == quickBox.left && toldBox.top == quickBox.top &&
                        toldBox.right == quickBox.right && toldBox.bottom == quickBox.bottom)
                << where << " told a box";
            // The box both paths report holds every pixel left non-zero.
            for (int y = 0; y < height; ++y)
              for (int x = 0; x < width; ++x) {
                // Zeros are skipped because a box may be larger than needed. What matters is that
                // no non-zero pixel lies outside, or a caller that relies on the box would miss
                // it.
                if (result[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)] == 0) continue;
                for (const host::RECT& box : {quickBox, generalBox}) {
                  ASSERT_TRUE(x >= box.left && x < box.right && y >= box.top && y < box.bottom)
                      << where << ": pixel " << x << "," << y << " outside " << box.left << "," << box.top << " .. "
                      << box.right << "," << box.bottom;
                }
              }
          }
        }
}

// The span of a row's non-zero bytes, which the blur and the chroma
// reduction pass: every size around the sixteen-byte steps, with the
// non-zero bytes at every pair of places (one place: first = last).
TEST(NonZeroSpan, FindsTheFirstAndLastNonZeroByte) {
  // Sizes from 0 to 50 cover rows shorter than one sixteen-byte step, exact multiples, and three
  // full steps with a tail of two bytes.
  for (std::size_t size = 0; size <= 50; ++size) {
    std::vector<unsigned char> row(size, 0);
    // 99 is beyond any index of these rows, so a result that was not written cannot pass for a
    // right one.
    std::size_t first = 99, last = 99;
    EXPECT_FALSE(host::NonZeroSpan(row.data(), size, &first, &last)) << size;
    for (std::size_t a = 0; a < size; ++a)
      for (std::size_t b = a; b < size; ++b) {
        // The row is cleared for each pair, or marks left by earlier pairs would widen the span.
        std::fill(row.begin(), row.end(), 0);
        row[a] = 1;
        // When a equals b this replaces the 1, and the byte is still non-zero. The two values lie
        // on either side of 127, so a search that took bytes as signed and looked for positive
        // ones would miss the second.
        row[b] = 200;
        ASSERT_TRUE(host::NonZeroSpan(row.data(), size, &first, &last)) << size << " " << a << " " << b;
        ASSERT_EQ(first, a) << size << " " << a << " " << b;
        ASSERT_EQ(last, b) << size << " " << a << " " << b;
      }
  }
}

}  // namespace

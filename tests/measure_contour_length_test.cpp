/*
 * Checks MeasureContourLength on masks drawn as text, against exact float bit patterns and against
 * a second implementation, plain::ContourLength. Draw turns each picture into an 8-bit TImage,
 * once stored bottom-up and once top-down, and the table holds one expected pattern for each order
 * because the trace starts from a pixel found in storage order. A length is the single-precision
 * sum of 1 for a straight step and 1.414f for a diagonal one. The table expects 0 when the outline
 * runs onto the image border or has not closed by the 999th step. A separate sweep pushes blobs
 * over the edges and compares only the two implementations.
 */
#include "redeye/MeasureContourLength.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "host/Image.h"
#include "mask_picture.h"
#include "plain_steps.h"

namespace {

using host::TImage;
using redeye::MeasureContourLength;

using mask_picture::Blank;
using mask_picture::Fill;
using mask_picture::Picture;

// In the pictures '#' is foreground, '.' background.

// Foreground bytes vary, since any non-zero byte is foreground.
void Draw(TImage& mask, const Picture& picture, bool topDown) {
  const long height = static_cast<long>(picture.size());
  const long width = static_cast<long>(picture.at(0).size());
  // A negative height asks Create for a top-down mask. The picture rows are passed to GetLine
  // unchanged in both cases, so the picture stays the same and only its order in memory differs.
  // The assertion ends only Draw, not the test that called it.
  ASSERT_NE(mask.Create(width, topDown ? -height : height, 8), nullptr);
  for (long y = 0; y < height; ++y) {
    for (long x = 0; x < width; ++x) {
      // The remainder lies in 0..254, so adding 1 gives 1..255 and a foreground pixel can never
      // come out as 0. For column 4, row 4 it is 1 + (28 + 12) % 255 = 41.
      mask.GetLine(y)[x] = picture[y][x] == '#' ? static_cast<unsigned char>(1 + (x * 7 + y * 3) % 255) : 0;
    }
  }
}

// Comparing bit patterns demands the exact float, so even a sum added up in another order shows as
// a difference.
uint32_t Bits(float value) { return std::bit_cast<uint32_t>(value); }

// An n by n square with two background pixels on each side, so its outline stays clear of the
// border. Its outline has 4 * (n - 1) steps: 8 for n = 3, 996 for n = 250 and 1000 for n = 251.
Picture Square(int n) {
  Picture picture = Blank(n + 4, n + 4);
  return Fill(picture, 2, 2, n + 1, n + 1);
}

// Removing the corner replaces two straight steps by one diagonal, which shortens the walk by one
// step. For n = 251 that is 998 straight steps and one diagonal, 999 in all, with length 998 +
// 1.414 = 999.414.
Picture SquareMissingCorner(int n) {
  Picture picture = Square(n);
  picture[2][2] = '.';
  return picture;
}

// The rows from the centre outward are 7, 5, 5 and 1 pixels wide, so each quarter of the outline
// takes two diagonal and two straight steps. In all that is 8 + 8 * 1.414 = 19.312 before
// rounding.
Picture Disc3() {
  Picture picture = Blank(13, 13);
  for (int y = 0; y < 13; ++y) {
    for (int x = 0; x < 13; ++x) {
      if ((x - 6) * (x - 6) + (y - 6) * (y - 6) <= 9) picture[y][x] = '#';
    }
  }
  return picture;
}

// One picture with its expected result in both storage orders. The two patterns differ only where
// the choice of start pixel changes which outline, or how much of it, is walked.
struct ContourCase {
  const char* about;
  std::function<Picture()> picture;
  uint32_t bottomUpBits;  // result as a float bit pattern, mask stored bottom-up
  uint32_t topDownBits;   // the same picture stored top-down
};

// GoogleTest finds this overload through the namespace of ContourCase and prints the description
// in failure messages instead of the raw bytes of the struct.
void PrintTo(const ContourCase& c, std::ostream* out) { *out << c.about; }

// 1.414f = 0x3FB4FDF4. Sums are single precision, in trace order.
const ContourCase kCases[] = {
    {"an isolated pixel has no next step",
     [] {
       Picture p = Blank(9, 9);
       p[4][4] = '#';
       return p;
     },
     0x00000000, 0x00000000},
    {"two adjacent pixels: one step out and one back",
     [] {
       Picture p = Blank(9, 9);
       return Fill(p, 4, 4, 5, 4);
     },
     0x40000000, 0x40000000},  // 2.0
    {"2 by 2 square", [] { return Square(2); }, 0x40800000, 0x40800000},  // 4.0
    {"3 by 3 square", [] { return Square(3); }, 0x41000000, 0x41000000},  // 8.0
    {"5 by 5 square", [] { return Square(5); }, 0x41800000, 0x41800000},  // 16.0
    {"plus sign: four diagonal steps round the inner pixel",
     [] {
       Picture p = Blank(9, 9);
       Fill(p, 3, 4, 5, 4);
       return Fill(p, 4, 3, 4, 5);
     },
     0x40B4FDF4, 0x40B4FDF4},  // 1.414f added four times, 5.656
    {"diagonal line of four: six diagonal steps out and back",
     [] {
       Picture p = Blank(10, 10);
       // Three steps lead from one end to the other and the same three lead back, since a line one
       // pixel wide is walked on both sides: 6 * 1.414 = 8.484.
       for (int i = 0; i < 4; ++i) p[3 + i][3 + i] = '#';
       return p;
     },
     0x4107BE77, 0x4107BE77},  // 8.484
    {"disc of radius 3: 8 straight and 8 diagonal steps", Disc3, 0x419A7EF9, 0x419A7EF9},  // 19.311998
    {"L shape: 18 straight steps and one diagonal",
     [] {
       Picture p = Blank(12, 12);
       // The straight steps are 5 down the left side, 5 along the bottom, 1 up, 3 back along the
       // foot, 3 up the stem and 1 across its top. The inner corner is cut by the single diagonal
       // from column 5, row 7 to column 4, row 6.
       Fill(p, 3, 3, 4, 8);
       return Fill(p, 5, 7, 8, 8);
     },
     0x419B4FDF, 0x419B4FDF},  // 19.414
    {"staircase triangle: 10 straight steps and 5 diagonal",
     [] {
       Picture p = Blank(12, 12);
       for (int y = 3; y <= 8; ++y) Fill(p, 3, y, y, y);
       return p;
     },
     0x41888F5C, 0x41888F5C},  // 17.07
    {"two 4 by 4 squares whose corners are diagonal neighbours: one outline of 26 steps",
     [] {
       Picture p = Blank(14, 14);
       // Each square contributes its 12 straight steps, and the gap between the touching corners
       // is crossed once each way: 24 + 2 * 1.414 = 26.828.
       Fill(p, 2, 2, 5, 5);
       return Fill(p, 6, 6, 9, 9);
     },
     0x41D69FBE, 0x41D69FBE},  // 26.828
    {"two 4 by 4 squares sharing one corner pixel: 22 steps",
     [] {
       Picture p = Blank(14, 14);
       // The two outlines would have 24 steps, but on each side of the shared pixel the walk cuts
       // the inner corner, one diagonal for two straight steps. That leaves 20 straight and 2
       // diagonal steps, 22.828.
       Fill(p, 2, 2, 5, 5);
       return Fill(p, 5, 5, 8, 8);
     },
     0x41B69FBE, 0x41B69FBE},  // 22.828
    {"250 by 250 square: 996 steps", [] { return Square(250); }, 0x44790000, 0x44790000},  // 996.0
    {"251 by 251 square: back at the start on the 1000th step fails", [] { return Square(251); }, 0, 0},
    {"251 by 251 square without a corner: back on the 999th step", [] { return SquareMissingCorner(251); },
     0x4479DA7F, 0x4479DA7F},  // 999.414
    {"252 by 252 square without a corner: 1000 steps without returning",
     [] { return SquareMissingCorner(252); }, 0, 0},
    {"separate shapes: only the one holding the start pixel, which depends on the storage order",
     [] {
       // The start pixel comes from the shape that lies later in storage. Bottom-up storage ends
       // with the top picture rows, so the upper square is measured there, and top-down storage
       // picks the lower one.
       Picture p = Blank(16, 16);
       Fill(p, 3, 2, 5, 4);   // 3 by 3 above: topmost picture row, last storage row bottom-up
       return Fill(p, 4, 8, 8, 12);  // 5 by 5 below: last storage row top-down
     },
     0x41000000, 0x41800000},  // 8.0 bottom-up, 16.0 top-down
    {"a V of three pixels: bottom-up walks round all three, top-down comes back after two", [] {
       // The trace ends as soon as it is back at its start. Top-down it starts at the middle
       // pixel, the lowest in the picture, and is back after visiting one arm. Bottom-up it starts
       // at the end of an arm and passes the middle twice, which takes four diagonal steps.
       Picture p = Blank(9, 9);
       p[4][3] = '#';
       p[4][5] = '#';
       p[5][4] = '#';
       return p;
     },
     0x40B4FDF4, 0x4034FDF4},  // 5.656 bottom-up, 2.828 top-down
    {"a shape reaching column 0", [] {
       // This case and the next three put a shape against one edge each. The outline then includes
       // border pixels, and the result is 0 rather than the length of the part walked so far.
       Picture p = Blank(12, 12);
       return Fill(p, 0, 4, 4, 7);
     },
     0, 0},
    {"a shape reaching the last column", [] {
       Picture p = Blank(12, 12);
       return Fill(p, 7, 4, 11, 7);
     },
     0, 0},
    {"a shape reaching the top picture row", [] {
       Picture p = Blank(12, 12);
       return Fill(p, 4, 0, 7, 4);
     },
     0, 0},
    {"a shape reaching the bottom picture row", [] {
       Picture p = Blank(12, 12);
       return Fill(p, 4, 7, 7, 11);
     },
     0, 0},
    // Border pixels count their missing neighbours as zero, so they are
    // boundary pixels; the hole's outline passes next to one and fails.
    {"a hole next to the border: the trace steps onto a border pixel", [] {
       Picture p = Blank(12, 12);
       Fill(p, 0, 0, 11, 11);
       p[5][2] = '.';
       return p;
     },
     0, 0},
    {"a hole one pixel further in is measured", [] {
       Picture p = Blank(12, 12);
       Fill(p, 0, 0, 11, 11);
       // The outline of a one-pixel hole is its four direct neighbours, joined by four diagonal
       // steps. The leftmost of them is now in column 2, so a whole column separates it from the
       // border pixels.
       p[5][3] = '.';
       return p;
     },
     0x40B4FDF4, 0x40B4FDF4},  // 5.656
    {"all foreground: no pixel inside the border has a zero neighbour", [] {
       Picture p = Blank(8, 8);
       return Fill(p, 0, 0, 7, 7);
     },
     0, 0},
    {"an empty mask", [] { return Blank(8, 8); }, 0, 0},
    {"two rows only", [] {
       Picture p = Blank(6, 2);
       return Fill(p, 0, 0, 5, 1);
     },
     0, 0},
    {"two columns only", [] {
       Picture p = Blank(2, 6);
       return Fill(p, 0, 0, 1, 5);
     },
     0, 0},
    {"the smallest mask that can hold an outline", [] {
       // The 2 by 2 square fills everything inside the one-pixel border of a 4 by 4 mask, and none
       // of its pixels lies on the border itself.
       Picture p = Blank(4, 4);
       return Fill(p, 1, 1, 2, 2);
     },
     0x40800000, 0x40800000},  // 4.0
};

class MeasureContourLengthCase : public testing::TestWithParam<std::tuple<ContourCase, bool>> {};

TEST_P(MeasureContourLengthCase, GivesTheExactLength) {
  const auto& [c, topDown] = GetParam();
  TImage mask;
  Draw(mask, c.picture(), topDown);
  // The copy is taken over the whole buffer rather than row by row, so a write into the row
  // padding would be noticed too.
  const std::vector<unsigned char> before(mask.GetBits(), mask.GetBits() + mask.GetSize());

  const float length = MeasureContourLength(mask);
  const uint32_t expected = topDown ? c.topDownBits : c.bottomUpBits;
  EXPECT_EQ(Bits(length), expected) << c.about << ": got " << length << ", expected "
                                    << std::bit_cast<float>(expected);
  EXPECT_EQ(std::vector<unsigned char>(mask.GetBits(), mask.GetBits() + mask.GetSize()), before)
      << "the mask is read only";
  // The plain trace that the fuzz target holds the engine to gives the same.
  plain::Plane storage;
  // Copies GetWidth bytes out of each GetWidthBytes step, which drops the row padding. The rows
  // keep their storage order, because the plain trace must find the same start pixel to give the
  // same length.
  for (long r = 0; r < mask.GetHeight(); ++r)
    storage.insert(storage.end(), mask.GetBits() + r * mask.GetWidthBytes(),
                   mask.GetBits() + r * mask.GetWidthBytes() + mask.GetWidth());
  EXPECT_EQ(Bits(plain::ContourLength(storage, mask.GetWidth(), mask.GetHeight())), expected) << c.about;
}

INSTANTIATE_TEST_SUITE_P(Masks, MeasureContourLengthCase,
                         testing::Combine(testing::ValuesIn(kCases), testing::Bool()),
                         [](const auto& info) {
                           // Combine varies its last generator fastest, so the indexes 2k and 2k +
                           // 1 are the two storage orders of case k. Index 7, for instance, is
                           // named Case3TopDown, and each name stays unique as GoogleTest
                           // requires.
                           return "Case" + std::to_string(info.index / 2) +
                                  (std::get<1>(info.param) ? "TopDown" : "BottomUp");
                         });

TEST(MeasureContourLength, DiscOfRadiusThreeIsOneFloatStepBelowTheNearestTo19_312) {
  // The trace-order single-precision sum, not the float nearest to 19.312.
  TImage mask;
  Draw(mask, Disc3(), false);
  const float length = MeasureContourLength(mask);
  // Positive floats that are neighbours have neighbouring bit patterns, so adding 1 to the pattern
  // gives the next larger float.
  EXPECT_EQ(Bits(length) + 1, Bits(19.312f));
}

// Away from the edges the trace tests neighbours without bounds checks;
// a walk crosses between that and the edge rows and columns. Blobs (discs
// with a notch, of radius 1 to 4) placed at every offset of a 12 by 11
// mask, touching or crossing each edge, measure as the plain trace does.
TEST(MeasureContourLength, BlobsAtEveryPlaceNearTheEdgesGiveThePlainLength) {
  constexpr long kWidth = 12, kHeight = 11;
  // The centres run from one pixel outside the mask to one pixel outside the opposite edge, 14
  // columns by 13 rows for each radius. With radius 1 the limit of 2 on the squared distance gives
  // a full 3 by 3 block, from which the middle pixel on the right is cut.
  for (int radius = 1; radius <= 4; ++radius)
    for (long cy = -1; cy <= kHeight; ++cy)
      for (long cx = -1; cx <= kWidth; ++cx) {
        Picture picture = Blank(kWidth, kHeight);
        for (long y = 0; y < kHeight; ++y)
          for (long x = 0; x < kWidth; ++x)
            if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius + 1 && !(y == cy && x == cx + radius))
              picture[y][x] = '#';
        TImage mask;
        Draw(mask, picture, false);
        plain::Plane storage;
        for (long r = 0; r < kHeight; ++r)
          storage.insert(storage.end(), mask.GetBits() + r * mask.GetWidthBytes(),
                         mask.GetBits() + r * mask.GetWidthBytes() + kWidth);
        EXPECT_EQ(Bits(MeasureContourLength(mask)), Bits(plain::ContourLength(storage, kWidth, kHeight)))
            << "radius " << radius << " centre " << cx << ", " << cy;
      }
}

TEST(MeasureContourLength, AnImageWithoutPixelsGivesZero) {
  // Create is never called, so the function has to return before it looks for any row.
  TImage mask;
  EXPECT_EQ(MeasureContourLength(mask), 0.0f);
}

} // namespace

#include "redeye/FindPupilComponent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "golden_cases.h"
#include "host/Image.h"
#include "mask_picture.h"
#include "plain_steps.h"
#include "redeye/LabelRuns.h"
#include "redeye/MeasureContourLength.h"
#include "redeye/RegionRowsAvx2.h"
#include "row_loops.h"

namespace {

using host::TImage;
using redeye::FindPupilComponent;

using mask_picture::Blank;
using mask_picture::Fill;
using mask_picture::Picture;

// In the pictures '.' is 0, '#' is 255, 'x' is a stray byte of 100.

uint8_t ByteOf(char c) {
  switch (c) {
    case '.': return 0;
    case '#': return 255;
    case 'x': return 100;
    default: ADD_FAILURE() << "unknown mask character " << c; return 0;
  }
}

constexpr uint8_t kPadding = 0x5a;

// Builds the mask in the given storage order; row padding holds kPadding.
void Draw(TImage& mask, const Picture& picture, bool topDown) {
  const long height = static_cast<long>(picture.size());
  const long width = static_cast<long>(picture.at(0).size());
  ASSERT_NE(mask.Create(width, topDown ? -height : height, 8), nullptr);
  std::fill(mask.GetBits(), mask.GetBits() + mask.GetSize(), kPadding);
  for (long y = 0; y < height; ++y) {
    for (long x = 0; x < width; ++x) mask.GetLine(y)[x] = ByteOf(picture[y][x]);
  }
}

Picture Read(TImage& mask) {
  Picture picture;
  for (long y = 0; y < mask.GetHeight(); ++y) {
    std::string row;
    for (long x = 0; x < mask.GetWidth(); ++x) {
      const uint8_t v = mask.GetLine(y)[x];
      row += v == 0 ? '.' : v == 255 ? '#' : v == 100 ? 'x' : '?';
    }
    picture.push_back(row);
  }
  return picture;
}

std::string Show(const Picture& picture) {
  std::string text;
  for (const std::string& row : picture) text += row + "\n";
  return text;
}

struct LabelCase {
  const char* about;
  std::function<Picture()> input;
  int32_t seedX;
  int32_t seedY;
  int32_t area;
  std::function<Picture()> expected;
};

void PrintTo(const LabelCase& c, std::ostream* out) { *out << c.about; }

// 961 isolated pixels, every third column and row from 4 to 94 of 101 by 101.
Picture Grid() {
  Picture picture = Blank(101, 101);
  for (int y = 4; y <= 94; y += 3) {
    for (int x = 4; x <= 94; x += 3) picture[y][x] = '#';
  }
  return picture;
}

// The grid with only its pixels `first` to `last` (1-based, row-major) kept.
Picture GridKeeping(int first, int last) {
  Picture picture = Blank(101, 101);
  for (int n = first; n <= last; ++n) picture[4 + 3 * ((n - 1) / 31)][4 + 3 * ((n - 1) % 31)] = '#';
  return picture;
}

int GridX(int n) { return 4 + 3 * ((n - 1) % 31); }
int GridY(int n) { return 4 + 3 * ((n - 1) / 31); }

// 252 isolated pixels take labels 1 to 252. A U follows: its right arm starts
// a row higher (label 253) than its left arm (label 254); along the bar label
// 254 merges into 253. A later pixel gets label 254 again and resets its
// entry, which splits the U into the right arm and the rest.
Picture SplitU() {
  Picture picture = GridKeeping(1, 252);
  Fill(picture, 60, 40, 60, 50);
  Fill(picture, 50, 41, 50, 50);
  Fill(picture, 50, 51, 60, 51);
  picture[70][30] = '#';
  return picture;
}

Picture SplitURightArm() {
  Picture picture = Blank(101, 101);
  return Fill(picture, 60, 40, 60, 50);
}

Picture SplitURest() {
  Picture picture = Blank(101, 101);
  Fill(picture, 50, 41, 50, 50);
  Fill(picture, 50, 51, 60, 51);
  picture[70][30] = '#';
  return picture;
}

Picture Square20() {
  Picture p = Blank(20, 20);
  return Fill(p, 8, 8, 12, 12);
}

Picture Comb() {
  Picture p = Blank(14, 14);
  Fill(p, 4, 4, 4, 6);
  Fill(p, 6, 4, 6, 6);
  Fill(p, 8, 4, 8, 6);
  return Fill(p, 4, 7, 8, 7);
}

Picture CombWithoutMiddleTooth() {
  Picture p = Comb();
  return Fill(p, 6, 4, 6, 6, '.');
}

Picture TwoSquares() {
  Picture p = Blank(20, 20);
  Fill(p, 4, 4, 7, 7);
  return Fill(p, 11, 10, 15, 14);
}

Picture TwoSquaresRightOnly() {
  Picture p = Blank(20, 20);
  return Fill(p, 11, 10, 15, 14);
}

// A 2 by 2 block in the bottom-right corner inside the one-pixel border;
// at (left, top) = (W-3, H-3) it touches the frame only at that pixel.
Picture CornerBlock(int left, int top) {
  Picture p = Blank(12, 12);
  return Fill(p, left, top, left + 1, top + 1);
}

Picture SquareAbove() {
  Picture p = Blank(20, 20);
  return Fill(p, 5, 5, 9, 8);
}

Picture SquaresAboveAndBelow() {
  Picture p = SquareAbove();
  return Fill(p, 5, 10, 9, 13);
}

Picture LeftoversInLastRowAndColumn() {
  Picture p = Blank(20, 20);
  Fill(p, 5, 5, 9, 9);
  p[19][10] = '#';  // last row, below background
  p[10][19] = '#';  // last column, right of background
  p[19][19] = '#';  // bottom-right pixel
  return p;
}

Picture Square5At5() {
  Picture p = Blank(20, 20);
  return Fill(p, 5, 5, 9, 9);
}

Picture SquareWithStrayByte() {
  Picture p = Square20();
  p[10][10] = 'x';
  return p;
}

Picture RectangleOn12(int left, int top, int right, int bottom) {
  Picture p = Blank(12, 12);
  return Fill(p, left, top, right, bottom);
}

const LabelCase kCases[] = {
    {"a filled square inside the frame comes back exactly as it went in", Square20, 10, 10, 25, Square20},
    {"of two separate squares only the one holding the seed is kept", TwoSquares, 13, 12, 25,
     TwoSquaresRightOnly},
    {"a merge rewrites one entry: the comb keeps bar and outer teeth only", Comb, 4, 7, 11,
     CombWithoutMiddleTooth},
    {"two regions both reaching row 2 are both rejected and the mask cleared",
     [] {
       Picture p = Blank(20, 20);
       Fill(p, 4, 1, 5, 4);
       return Fill(p, 10, 2, 12, 7);
     },
     11, 5, 0, [] { return Blank(20, 20); }},
    {"a region within columns and rows 3 to W-4 is never rejected", [] { return RectangleOn12(3, 3, 8, 8); }, 5, 5,
     36, [] { return RectangleOn12(3, 3, 8, 8); }},
    {"a region reaching column 2 is rejected", [] { return RectangleOn12(2, 3, 8, 8); }, 5, 5, 0,
     [] { return Blank(12, 12); }},
    {"a region reaching column W-3 is rejected", [] { return RectangleOn12(3, 3, 9, 8); }, 5, 5, 0,
     [] { return Blank(12, 12); }},
    {"a region reaching row 2 is rejected", [] { return RectangleOn12(3, 2, 8, 8); }, 5, 5, 0,
     [] { return Blank(12, 12); }},
    {"a region reaching row H-3 is rejected", [] { return RectangleOn12(3, 3, 8, 9); }, 5, 5, 0,
     [] { return Blank(12, 12); }},
    {"a group touching the frame only at (W-3, H-3) is kept", [] { return CornerBlock(9, 9); }, 10, 10, 4,
     [] { return CornerBlock(9, 9); }},
    {"the same block one column left meets the row pass", [] { return CornerBlock(8, 9); }, 9, 10, 0,
     [] { return Blank(12, 12); }},
    {"the same block one row up meets the column pass", [] { return CornerBlock(9, 8); }, 10, 9, 0,
     [] { return Blank(12, 12); }},
    {"seed on background: the group above wins over the group below", SquaresAboveAndBelow, 7, 9, 20,
     SquareAbove},
    {"seedY = 0: the pixel below chooses the group",
     [] {
       Picture p = Blank(12, 12);
       return Fill(p, 4, 1, 7, 1);
     },
     5, 0, 4,
     [] {
       Picture p = Blank(12, 12);
       return Fill(p, 4, 1, 7, 1);
     }},
    {"seedY = 0: the seed row itself never counts",
     [] {
       Picture p = Blank(12, 12);
       return Fill(p, 4, 0, 7, 0);
     },
     5, 0, 0, [] { return Blank(12, 12); }},
    {"seedX = 0: the pixel to the right chooses the group",
     [] {
       Picture p = Blank(12, 12);
       return Fill(p, 1, 4, 1, 7);
     },
     0, 5, 4,
     [] {
       Picture p = Blank(12, 12);
       return Fill(p, 1, 4, 1, 7);
     }},
    {"seedX = 1: the pixel to the left, in column 0, never counts",
     [] {
       Picture p = Blank(12, 12);
       return Fill(p, 0, 4, 0, 7);
     },
     1, 5, 0, [] { return Blank(12, 12); }},
    {"a seed outside the mask chooses nothing", Square20, 40, -3, 0, [] { return Blank(20, 20); }},
    {"the 254th and every later region share label 254", Grid, GridX(300), GridY(300), 708,
     [] { return GridKeeping(254, 961); }},
    {"each of the first 253 regions has a label of its own", Grid, GridX(11), GridY(11), 1,
     [] { return GridKeeping(11, 11); }},
    {"giving out label 254 again undoes its merge: the right arm stands alone", SplitU, 60, 45, 11,
     SplitURightArm},
    {"giving out label 254 again undoes its merge: left arm, bar and the later pixel", SplitU, 50, 45, 22,
     SplitURest},
    {"255 pixels the pass never labels are cleared and not counted", LeftoversInLastRowAndColumn, 7, 7, 25,
     Square5At5},
    {"a stray byte of 100 takes its label out of every group", SquareWithStrayByte, 10, 10, 0,
     [] { return Blank(20, 20); }},
};

class FindPupilComponentCase : public testing::TestWithParam<std::tuple<LabelCase, bool>> {};

TEST_P(FindPupilComponentCase, KeepsTheSeedGroupAndCountsIt) {
  const auto& [c, topDown] = GetParam();
  TImage mask;
  Draw(mask, c.input(), topDown);

  EXPECT_EQ(FindPupilComponent(mask, c.seedX, c.seedY), c.area) << c.about;
  EXPECT_EQ(Show(Read(mask)), Show(c.expected())) << c.about;
  if (c.area == 0) {
    // Nothing kept: the whole pixel memory is cleared, row padding included.
    const unsigned char* bits = mask.GetBits();
    EXPECT_EQ(std::count(bits, bits + mask.GetSize(), 0), mask.GetSize()) << c.about;
  }
}

INSTANTIATE_TEST_SUITE_P(Masks, FindPupilComponentCase,
                         testing::Combine(testing::ValuesIn(kCases), testing::Bool()),
                         [](const auto& info) {
                           return "Case" + std::to_string(info.index / 2) +
                                  (std::get<1>(info.param) ? "TopDown" : "BottomUp");
                         });

// Masks below 6 pixels in either direction are not labelled at all.
class FindPupilComponentSmall : public testing::TestWithParam<std::tuple<std::pair<int, int>, bool>> {};

TEST_P(FindPupilComponentSmall, LeavesTheMaskExactlyAsItWas) {
  const auto& [size, topDown] = GetParam();
  const auto [width, height] = size;
  Picture picture = Blank(width, height);
  Fill(picture, 1, 1, width - 2, height - 2);
  picture[0][0] = 'x';
  TImage mask;
  Draw(mask, picture, topDown);
  const std::vector<unsigned char> before(mask.GetBits(), mask.GetBits() + mask.GetSize());

  EXPECT_EQ(FindPupilComponent(mask, width / 2, height / 2), 0);
  EXPECT_EQ(std::vector<unsigned char>(mask.GetBits(), mask.GetBits() + mask.GetSize()), before);
}

INSTANTIATE_TEST_SUITE_P(Sizes, FindPupilComponentSmall,
                         testing::Combine(testing::Values(std::pair{5, 20}, std::pair{20, 5}, std::pair{5, 5},
                                                          std::pair{3, 3}),
                                          testing::Bool()));

// Random masks of every make-up the search produces and beyond: wide runs
// of 255, scattered stray bytes (labels never given out, or given out
// later), hundreds of small regions (label 254 given out again), the seed
// anywhere; each kind of row loops against the rules as written.
TEST(FindPupilComponentRules, SameMaskAndAreaAsThePlainRulesOnRandomMasks) {
  golden::Random random(99);
  int kept = 0, cleared = 0;
  for (int trial = 0; trial < 1500; ++trial) {
    const long width = random.Between(1, 90), height = random.Between(1, 90);
    std::vector<uint8_t> plane(static_cast<std::size_t>(width * height), 0);
    const int style = trial % 6;
    // Discs and bars of 255.
    for (int shape = random.Between(0, style == 3 ? 400 : 6); shape > 0; --shape) {
      const long cx = random.Between(0, static_cast<int>(width) - 1), cy = random.Between(0, static_cast<int>(height) - 1);
      const long r = style == 3 ? random.Between(0, 1) : random.Between(0, 30);
      for (long y = std::max(0L, cy - r); y <= std::min(height - 1, cy + r); ++y)
        for (long x = std::max(0L, cx - r); x <= std::min(width - 1, cx + r); ++x)
          if (style == 1 || (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r) plane[static_cast<std::size_t>(y * width + x)] = 255;
    }
    // Lines one pixel wide, seeded on the last: a rightmost column or lowest row of their own.
    if (style == 5)
      for (int lines = random.Between(1, 4); lines > 0; --lines) {
        const bool upright = random.Between(0, 1) == 0;
        const long x0 = random.Between(0, static_cast<int>(width) - 1), y0 = random.Between(0, static_cast<int>(height) - 1);
        const long length = random.Between(1, 20);
        for (long k = 0; k < length; ++k) {
          const long x = upright ? x0 : x0 + k, y = upright ? y0 + k : y0;
          if (x < width && y < height) plane[static_cast<std::size_t>(y * width + x)] = 255;
        }
      }
    // Stray bytes inside the foreground (and a few in the background).
    const int strays = style == 2 ? random.Between(0, 300) : random.Between(0, 20);
    for (int i = 0; i < strays; ++i) {
      auto& value = plane[static_cast<std::size_t>(random.Between(0, static_cast<int>(width * height) - 1))];
      if (value != 0 || random.Between(0, 9) == 0)
        value = static_cast<uint8_t>(random.Between(0, 2) == 0 ? random.Between(1, 8) : random.Between(200, 254));
    }
    // Random noise everywhere.
    if (style == 4)
      for (auto& value : plane)
        value = random.Between(0, 2) == 0 ? 0 : random.Between(0, 3) == 0 ? static_cast<uint8_t>(random.Between(1, 254)) : 255;
    long seedX = random.Between(0, static_cast<int>(width) - 1), seedY = random.Between(0, static_cast<int>(height) - 1);
    if (random.Between(0, 3) != 0) {
      // Mostly seeded on the foreground.
      for (int tries = 0; tries < 50 && plane[static_cast<std::size_t>(seedY * width + seedX)] == 0; ++tries) {
        seedX = random.Between(0, static_cast<int>(width) - 1);
        seedY = random.Between(0, static_cast<int>(height) - 1);
      }
    }
    // The tight box of the non-zero pixels (empty when there are none).
    host::RECT nonZero{0, 0, 0, 0};
    bool any = false;
    for (long y = 0; y < height; ++y)
      for (long x = 0; x < width; ++x) {
        if (plane[static_cast<std::size_t>(y * width + x)] == 0) continue;
        if (!any) nonZero = {static_cast<int32_t>(x), static_cast<int32_t>(y), static_cast<int32_t>(x + 1), static_cast<int32_t>(y + 1)};
        any = true;
        nonZero.left = std::min(nonZero.left, static_cast<int32_t>(x));
        nonZero.right = std::max(nonZero.right, static_cast<int32_t>(x + 1));
        nonZero.bottom = static_cast<int32_t>(y + 1);
      }
    std::vector<uint8_t> expected = plane;
    const int32_t expectedArea = std::max(0, plain::Labelling(expected, width, height, seedX, seedY));
    (expectedArea > 0 ? kept : cleared) += 1;

    for (redeye::RowLoops kind : rowloops::Available()) {
      rowloops::Using use(kind);
      for (bool topDown : {false, true}) {
        TImage mask;
        mask.Create(width, topDown ? -height : height, 8);
        for (long y = 0; y < height; ++y)
          std::copy_n(plane.begin() + y * width, width, mask.GetLine(y));
        const int32_t area = FindPupilComponent(mask, static_cast<int32_t>(seedX), static_cast<int32_t>(seedY));
        std::vector<uint8_t> result;
        for (long y = 0; y < height; ++y) result.insert(result.end(), mask.GetLine(y), mask.GetLine(y) + width);
        const std::string where = "trial " + std::to_string(trial) + " " + rowloops::Name(kind) +
                                  (topDown ? " top-down" : " bottom-up");
        ASSERT_EQ(area, expectedArea) << where;
        ASSERT_EQ(result, width < 6 || height < 6 ? plane : expected) << where;

        // Told a box that holds every non-zero pixel (the tight one grown a
        // little, perhaps past the mask), the labelling and the outline's
        // length come out the same.
        const host::RECT box{static_cast<int32_t>(nonZero.left - random.Between(0, 3)),
                             static_cast<int32_t>(nonZero.top - random.Between(0, 3)),
                             static_cast<int32_t>(nonZero.right + random.Between(0, 3)),
                             static_cast<int32_t>(nonZero.bottom + random.Between(0, 3))};
        TImage boxed;
        boxed.Create(width, topDown ? -height : height, 8);
        for (long y = 0; y < height; ++y) std::copy_n(plane.begin() + y * width, width, boxed.GetLine(y));
        EXPECT_EQ(redeye::MeasureContourLength(boxed, box), redeye::MeasureContourLength(boxed)) << where;
        ASSERT_EQ(FindPupilComponent(boxed, static_cast<int32_t>(seedX), static_cast<int32_t>(seedY), box), area)
            << where;
        ASSERT_EQ(0, std::memcmp(boxed.GetBits(), mask.GetBits(), static_cast<std::size_t>(mask.GetSize()))) << where;
        EXPECT_EQ(redeye::MeasureContourLength(boxed, box), redeye::MeasureContourLength(boxed)) << where;

        // Left with its labels when nothing is kept: the same area, the
        // same mask when a group is kept, and 0 beyond the box either way.
        TImage labelled;
        labelled.Create(width, topDown ? -height : height, 8);
        for (long y = 0; y < height; ++y) std::copy_n(plane.begin() + y * width, width, labelled.GetLine(y));
        ASSERT_EQ(FindPupilComponent(labelled, static_cast<int32_t>(seedX), static_cast<int32_t>(seedY), box,
                                     redeye::NoGroup::kLeaveLabels),
                  area)
            << where;
        if (area > 0 || width < 6 || height < 6) {
          ASSERT_EQ(0, std::memcmp(labelled.GetBits(), mask.GetBits(), static_cast<std::size_t>(mask.GetSize())))
              << where;
        } else {
          for (long y = 0; y < height; ++y)
            for (long x = 0; x < width; ++x) {
              if (x >= box.left && x < box.right && y >= box.top && y < box.bottom) continue;
              ASSERT_EQ(labelled.GetLine(y)[x], 0) << where << " at " << x << "," << y;
            }
        }
      }
    }
  }
  EXPECT_GT(kept, 100);
  EXPECT_GT(cleared, 300);
}

// A group lost to a stray byte (its entry 0 copied into the label's) comes
// back only through a label given out later: masks where every entry is 0
// part way down, with a new label in the next row, the last current row or
// none at all, one in a column beyond the last current one, 255 pixels
// labelled by a left or upper neighbour instead, and a later label merging
// back into the lost group. Each kind of row loops, both storage orders,
// with and without a box, against the rules as written.
TEST(FindPupilComponentRules, GroupsLostToStrayBytesAndLaterLabels) {
  struct LostCase {
    const char* about;
    std::function<Picture()> input;
    int32_t seedX;
    int32_t seedY;
    bool kept;  // what the rules as written give: a group kept, or the mask cleared
  };
  // A 40 by 30 blob reached by a stray byte at its top: label 1's group is lost.
  auto lostBlob = [] {
    Picture picture = Blank(40, 30);
    Fill(picture, 3, 3, 30, 8);
    picture[3][3] = 'x';
    return picture;
  };
  const LostCase cases[] = {
      {"lost, nothing after", lostBlob, 10, 5, false},
      {"lost, a new region in the next row holds the seed",
       [&] {
         Picture picture = lostBlob();
         return Fill(picture, 33, 9, 36, 14);
       },
       34, 11, true},
      {"lost, a new region lower down holds the seed",
       [&] {
         Picture picture = lostBlob();
         return Fill(picture, 10, 18, 16, 24);
       },
       12, 20, true},
      {"lost, one new label in the last current row",
       [&] {
         Picture picture = lostBlob();
         picture[28][20] = '#';
         return picture;
       },
       20, 28, true},
      {"lost, 255 only in the last column and the last row (never labelled)",
       [&] {
         Picture picture = lostBlob();
         Fill(picture, 39, 12, 39, 20);
         picture[29][20] = '#';
         return picture;
       },
       20, 28, false},
      {"lost, 255 right of a stray byte at the second sixteen (labelled by it)",
       [&] {
         Picture picture = lostBlob();
         picture[15][15] = 'x';
         Fill(picture, 16, 15, 20, 17);
         return picture;
       },
       17, 16, false},
      {"lost, 255 at the second sixteen with 0 on its left (a new label)",
       [&] {
         Picture picture = lostBlob();
         Fill(picture, 16, 15, 20, 17);
         return picture;
       },
       17, 16, true},
      {"lost, 255 under the lost blob (labelled from above)",
       [&] {
         Picture picture = lostBlob();
         return Fill(picture, 5, 9, 8, 14);
       },
       6, 12, false},
      {"lost left arm of a U, its later right arm merges a group back into it",
       [] {
         Picture picture = Blank(40, 30);
         Fill(picture, 5, 4, 7, 20);
         picture[4][5] = 'x';
         Fill(picture, 20, 10, 22, 20);
         Fill(picture, 5, 21, 22, 23);
         return picture;
       },
       6, 8, true},
  };
  for (const LostCase& c : cases) {
    const Picture input = c.input();
    const long height = static_cast<long>(input.size()), width = static_cast<long>(input[0].size());
    std::vector<uint8_t> plane;
    for (const std::string& row : input)
      for (char ch : row) plane.push_back(ByteOf(ch));
    std::vector<uint8_t> expected = plane;
    const int32_t expectedArea = std::max(0, plain::Labelling(expected, width, height, c.seedX, c.seedY));
    ASSERT_EQ(expectedArea > 0, c.kept) << c.about;
    for (redeye::RowLoops kind : rowloops::Available()) {
      rowloops::Using use(kind);
      for (bool topDown : {false, true})
        for (bool boxed : {false, true}) {
          const std::string where = std::string(c.about) + " " + rowloops::Name(kind) +
                                    (topDown ? " top-down" : " bottom-up") + (boxed ? " boxed" : "");
          TImage mask;
          Draw(mask, input, topDown);
          const host::RECT box{2, 2, static_cast<int32_t>(width), static_cast<int32_t>(height)};
          const int32_t area = boxed ? FindPupilComponent(mask, c.seedX, c.seedY, box)
                                     : FindPupilComponent(mask, c.seedX, c.seedY);
          EXPECT_EQ(area, expectedArea) << where;
          std::vector<uint8_t> result;
          for (long y = 0; y < height; ++y) result.insert(result.end(), mask.GetLine(y), mask.GetLine(y) + width);
          EXPECT_EQ(result, expected) << where;
        }
    }
  }
}

// Rows where every entry is 0, worked a vector of columns at a time: the
// same bytes as the pass as written, pixel by pixel with every entry 0
// (right neighbour, then the pixel below: an unlabelled one takes the
// current label), and the same stop, before the first row that gives out
// a label (an unlabelled current pixel). Rows of every width from 1
// (single bytes, sixteens, thirty-twos, a last vector overlapping the one
// before), bytes around the worked columns and rows that must stay, both
// row orders in memory.
TEST(FindPupilComponentRules, RowsWithoutEntriesWorkedAsThePassWritesThem) {
  using Fill = std::function<long(unsigned char*, std::ptrdiff_t, long, long, long)>;
  std::vector<std::pair<std::string, Fill>> kinds = {
      {"SSE2", [](unsigned char* first, std::ptrdiff_t step, long rows, long from, long last) {
         return redeye::labelling::FillDeadRows<16>(first, step, rows, from, last);
       }}};
  for (redeye::RowLoops kind : rowloops::Available())
    if (kind == redeye::RowLoops::kAvx2) kinds.emplace_back("AVX2", redeye::avx2::FillDeadRows);
  golden::Random random(61);
  int stoppedEarly = 0, workedThrough = 0, fromTheLeft = 0;
  for (int trial = 0; trial < 3000; ++trial) {
    const long span = trial < 200 ? trial % 100 + 1 : random.Between(1, 140);
    const long from = random.Between(0, 3), stride = from + span + 1 + random.Between(0, 3);
    const long rows = random.Between(1, 12), lines = rows + 2;  // the row below the last, and one beyond
    // Mostly labels (as the search's grey rims give) and unlabelled pixels
    // under non-zero ones, which the rows above label; unlabelled pixels
    // under 0 too (in the first row: among the current columns), rare
    // (style 2, mostly taking a left neighbour's value) or many (style 1,
    // more 0 too: chains of them, and new labels), none (style 0), or bytes
    // of any kind anywhere (style 3).
    const int style = trial % 4;
    const int zeros = style == 1 ? 25 : 8, uncovered = style == 1 ? 30 : style == 2 ? 2 : 0;
    std::vector<uint8_t> plane(static_cast<std::size_t>(stride * lines));
    for (long y = 0; y < lines; ++y)
      for (long x = 0; x < stride; ++x) {
        const bool current = x >= from && x <= from + span - 1;
        const bool covered = y == 0 ? !current : plane[static_cast<std::size_t>((y - 1) * stride + x)] != 0;
        const int draw = random.Between(0, 99);
        uint8_t value = draw < zeros ? 0 : style == 1 ? static_cast<uint8_t>(random.Between(1, 8))
                                                      : static_cast<uint8_t>(random.Between(1, 254));
        if (style == 3 ? draw >= 60 : covered ? draw >= 40 : value != 0 && random.Between(0, 99) < uncovered)
          value = 255;
        plane[static_cast<std::size_t>(y * stride + x)] = value;
      }
    // The pass as written, every entry 0.
    std::vector<uint8_t> expected = plane;
    long expectedRows = 0;
    const long last = from + span - 1;
    for (long y = 0; y < rows; ++y, ++expectedRows) {
      // The row and the one below, kept only when no pixel gets a new label.
      std::vector<uint8_t> two(expected.begin() + y * stride, expected.begin() + (y + 2) * stride);
      uint8_t* row = two.data();
      uint8_t* below = row + stride;
      bool newLabel = false;
      for (long x = from; x <= last && !newLabel; ++x) {
        if (row[x] == 0) continue;
        newLabel = row[x] == 255;
        if (row[x + 1] == 255) row[x + 1] = row[x];
        if (below[x] == 255) below[x] = row[x];
      }
      if (newLabel) break;
      for (long x = from; x <= last; ++x)
        fromTheLeft += expected[static_cast<std::size_t>(y * stride + x)] == 255 ? 1 : 0;
      std::copy(two.begin(), two.end(), expected.begin() + y * stride);
    }
    (expectedRows < rows ? stoppedEarly : workedThrough) += 1;
    for (const auto& [name, fill] : kinds)
      for (bool bottomUp : {false, true}) {
        // Bottom-up: picture row y at memory row lines - 1 - y.
        std::vector<uint8_t> memory(plane.size());
        for (long y = 0; y < lines; ++y)
          std::copy_n(&plane[static_cast<std::size_t>(y * stride)], stride,
                      &memory[static_cast<std::size_t>((bottomUp ? lines - 1 - y : y) * stride)]);
        unsigned char* first = &memory[static_cast<std::size_t>(bottomUp ? (lines - 1) * stride : 0)];
        const long done = fill(first, bottomUp ? -stride : stride, rows, from, last);
        std::vector<uint8_t> result;
        for (long y = 0; y < lines; ++y) {
          const uint8_t* line = &memory[static_cast<std::size_t>((bottomUp ? lines - 1 - y : y) * stride)];
          result.insert(result.end(), line, line + stride);
        }
        const std::string where = "trial " + std::to_string(trial) + " " + name + " span " + std::to_string(span) +
                                  (bottomUp ? " bottom-up" : " top-down");
        ASSERT_EQ(done, expectedRows) << where;
        ASSERT_EQ(result, expected) << where;
      }
  }
  EXPECT_GT(stoppedEarly, 300);
  EXPECT_GT(workedThrough, 300);
  EXPECT_GT(fromTheLeft, 1000);  // unlabelled pixels that took a left neighbour's value
}

// Masks like the search's where wedges keep grey rims: every entry is 0 a
// few rows into the foreground, whose rows then carry grey labels down
// into unlabelled pixels, until new regions (some given labels that grey
// pixels above already hold, reviving them) bring groups back. The same
// mask and area as the rules as written, each kind of row loops, both
// storage orders, with and without a box.
TEST(FindPupilComponentRules, SameAsThePlainRulesOnceEveryEntryIsLost) {
  golden::Random random(62);
  int kept = 0, cleared = 0;
  for (int trial = 0; trial < 600; ++trial) {
    const long width = random.Between(6, 110), height = random.Between(6, 110);
    std::vector<uint8_t> plane(static_cast<std::size_t>(width * height), 0);
    auto at = [&](long x, long y) -> uint8_t& { return plane[static_cast<std::size_t>(y * width + x)]; };
    // A disc of 255 with grey bytes scattered through it, densest in its top rows.
    auto anywhere = [&](long side) { return static_cast<long>(random.Between(0, static_cast<int>(side) - 1)); };
    const long cx = anywhere(width), cy = anywhere(height), r = random.Between(3, 50);
    const int grey = random.Between(1, 30), small = random.Between(0, 1);
    for (long y = std::max(0L, cy - r); y <= std::min(height - 1, cy + r); ++y)
      for (long x = std::max(0L, cx - r); x <= std::min(width - 1, cx + r); ++x) {
        if ((x - cx) * (x - cx) + (y - cy) * (y - cy) > r * r) continue;
        const int density = y < cy - r + 3 ? 60 : grey;
        at(x, y) = random.Between(0, 99) >= density ? 255
                   : small != 0              ? static_cast<uint8_t>(random.Between(1, 8))
                                             : static_cast<uint8_t>(random.Between(1, 254));
      }
    // Later regions, small ones of 255 with holes of 0.
    std::pair<long, long> lastBlob{-1, -1};
    for (int blob = random.Between(0, 30); blob > 0; --blob) {
      const long bx = anywhere(width), by = anywhere(height);
      const long bw = random.Between(1, 6), bh = random.Between(1, 6);
      lastBlob = {std::min(width - 1, bx + bw / 2), std::min(height - 1, by + bh / 2)};
      for (long y = by; y < std::min(height, by + bh); ++y)
        for (long x = bx; x < std::min(width, bx + bw); ++x) at(x, y) = random.Between(0, 5) == 0 ? 0 : 255;
    }
    // Seeded on the disc, on the last later region or anywhere.
    long seedX = cx, seedY = cy;
    const int seeding = random.Between(0, 2);
    if (seeding == 1 && lastBlob.first >= 0) std::tie(seedX, seedY) = lastBlob;
    if (seeding == 2) std::tie(seedX, seedY) = std::pair{anywhere(width), anywhere(height)};
    host::RECT box{static_cast<int32_t>(width), static_cast<int32_t>(height), 0, 0};
    for (long y = 0; y < height; ++y)
      for (long x = 0; x < width; ++x)
        if (at(x, y) != 0)
          box = {std::min(box.left, static_cast<int32_t>(x)), std::min(box.top, static_cast<int32_t>(y)),
                 std::max(box.right, static_cast<int32_t>(x + 1)), std::max(box.bottom, static_cast<int32_t>(y + 1))};
    std::vector<uint8_t> expected = plane;
    const int32_t expectedArea = std::max(0, plain::Labelling(expected, width, height, seedX, seedY));
    (expectedArea > 0 ? kept : cleared) += 1;
    for (redeye::RowLoops kind : rowloops::Available()) {
      rowloops::Using use(kind);
      for (bool topDown : {false, true})
        for (bool boxed : {false, true}) {
          const std::string where = "trial " + std::to_string(trial) + " " + rowloops::Name(kind) +
                                    (topDown ? " top-down" : " bottom-up") + (boxed ? " boxed" : "");
          TImage mask;
          mask.Create(width, topDown ? -height : height, 8);
          for (long y = 0; y < height; ++y) std::copy_n(plane.begin() + y * width, width, mask.GetLine(y));
          const int32_t area =
              boxed ? FindPupilComponent(mask, static_cast<int32_t>(seedX), static_cast<int32_t>(seedY), box)
                    : FindPupilComponent(mask, static_cast<int32_t>(seedX), static_cast<int32_t>(seedY));
          ASSERT_EQ(area, expectedArea) << where;
          std::vector<uint8_t> result;
          for (long y = 0; y < height; ++y) result.insert(result.end(), mask.GetLine(y), mask.GetLine(y) + width);
          ASSERT_EQ(result, expected) << where;
        }
    }
  }
  EXPECT_GT(kept, 50);
  EXPECT_GT(cleared, 100);
}

} // namespace

namespace {

// A grey byte is a label of its own, not one class with every other grey
// byte: a current grey pixel meeting a live label takes its group, and
// every pixel holding that value follows. A blob labelled from a site with a
// grey pixel on its left, and a grey block at the seed: with two different
// grey values the seed's block stays dead (the mask is cleared), with the
// same value it joins the blob's group. So no step may write one stand-in
// byte for the grey pixels of a mask the labelling reads. Each kind of row
// loops, both storage orders, against the rules as written.
TEST(FindPupilComponentRules, GreyValuesAreNotInterchangeable) {
  constexpr long kWidth = 40, kHeight = 30;
  constexpr int32_t kSeedX = 15, kSeedY = 18;
  struct GreyCase {
    uint8_t besideBlob;
    uint8_t atSeed;
    bool kept;
  };
  const GreyCase cases[] = {{100, 50, false}, {100, 100, true}, {254, 254, true}, {240, 239, false}};
  for (const GreyCase& c : cases) {
    std::vector<uint8_t> plane(static_cast<std::size_t>(kWidth * kHeight), 0);
    auto at = [&](long x, long y) -> uint8_t& { return plane[static_cast<std::size_t>(y * kWidth + x)]; };
    for (long y = 4; y <= 10; ++y)
      for (long x = 10; x <= 30; ++x) at(x, y) = 255;
    at(9, 6) = c.besideBlob;
    for (long y = 15; y <= 22; ++y)
      for (long x = 10; x <= 20; ++x) at(x, y) = c.atSeed;
    std::vector<uint8_t> expected = plane;
    const int32_t expectedArea = std::max(0, plain::Labelling(expected, kWidth, kHeight, kSeedX, kSeedY));
    const std::string about = "grey " + std::to_string(c.besideBlob) + " beside the blob, " +
                              std::to_string(c.atSeed) + " at the seed";
    ASSERT_EQ(expectedArea > 0, c.kept) << about;
    for (redeye::RowLoops kind : rowloops::Available()) {
      rowloops::Using use(kind);
      for (bool topDown : {false, true}) {
        const std::string where = about + " " + rowloops::Name(kind) + (topDown ? " top-down" : " bottom-up");
        TImage mask;
        ASSERT_NE(mask.Create(kWidth, topDown ? -kHeight : kHeight, 8), nullptr);
        for (long y = 0; y < kHeight; ++y)
          std::memcpy(mask.GetLine(y), &plane[static_cast<std::size_t>(y * kWidth)], kWidth);
        EXPECT_EQ(FindPupilComponent(mask, kSeedX, kSeedY), expectedArea) << where;
        std::vector<uint8_t> result;
        for (long y = 0; y < kHeight; ++y) result.insert(result.end(), mask.GetLine(y), mask.GetLine(y) + kWidth);
        EXPECT_EQ(result, expected) << where;
      }
    }
  }
}

} // namespace

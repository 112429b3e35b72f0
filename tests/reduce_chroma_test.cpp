#include "redeye/ReduceChroma.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "host/Image.h"
#include "host/Rect.h"
#include "redeye/PackedDib.h"
#include "plain_steps.h"
#include "row_loops.h"
#include "test_support.h"

namespace {

using host::RECT;
using host::TImage;
using redeye::ReduceChroma;

using Colour = test_support::Bgr;

constexpr Colour kPureRed{0, 0, 255};

// A bottom-up 24-bit image in one block, rows padded to 4 bytes.
class PackedImage {
public:
  PackedImage(int32_t width, int32_t height)
      : width_(width), height_(height), stride_(static_cast<int32_t>(redeye::PackedDibStride(width))),
        bytes_(static_cast<size_t>(stride_) * height) {}

  uint8_t* Data() { return bytes_.data(); }
  const std::vector<uint8_t>& Bytes() const { return bytes_; }
  int32_t Width() const { return width_; }
  int32_t Height() const { return height_; }

  // Every byte, padding included, a distinct-looking value.
  void FillPattern() {
    for (size_t i = 0; i < bytes_.size(); ++i) bytes_[i] = static_cast<uint8_t>(i * 37 + 11);
  }

  Colour At(int32_t x, int32_t y) const {
    const uint8_t* p = &bytes_[Offset(x, y)];
    return {p[0], p[1], p[2]};
  }
  void Set(int32_t x, int32_t y, Colour c) {
    uint8_t* p = &bytes_[Offset(x, y)];
    p[0] = c.blue;
    p[1] = c.green;
    p[2] = c.red;
  }

private:
  size_t Offset(int32_t x, int32_t y) const {
    return static_cast<size_t>(height_ - 1 - y) * stride_ + 3 * static_cast<size_t>(x);
  }

  int32_t width_;
  int32_t height_;
  int32_t stride_;
  std::vector<uint8_t> bytes_;
};

// An 8-bit mask; rows are given top first, whatever the storage order.
void MakeMask(TImage& mask, const std::vector<std::vector<uint8_t>>& rows, bool topDown) {
  const long height = static_cast<long>(rows.size());
  const long width = static_cast<long>(rows.at(0).size());
  ASSERT_NE(mask.Create(width, topDown ? -height : height, 8), nullptr);
  for (long i = 0; i < height; ++i) {
    for (long k = 0; k < width; ++k) mask.GetLine(i)[k] = rows[i][k];
  }
}

Colour RecolourOne(Colour in, uint8_t maskValue) {
  PackedImage image(3, 3);
  image.Set(1, 1, in);
  TImage mask;
  MakeMask(mask, {{maskValue}}, false);
  const RECT region{1, 1, 2, 2};
  ReduceChroma(image.Width(), image.Height(), image.Data(), mask, &region);
  return image.At(1, 1);
}

struct PixelCase {
  const char* about;
  Colour in;
  uint8_t mask;
  Colour expected;
};

// Expected bytes follow the float/double steps of the recolouring, which
// differ from the rounded ideal L + s (c - L) for values close to a half.
const PixelCase kPixelCases[] = {
    {"pure red under full strength becomes its luma grey", {0, 0, 255}, 255, {76, 76, 76}},
    {"pure green under full strength becomes its luma grey", {0, 255, 0}, 255, {150, 150, 150}},
    {"pure blue under full strength becomes its luma grey", {255, 0, 0}, 255, {29, 29, 29}},
    {"pure red under half strength", {0, 0, 255}, 128, {57, 57, 121}},
    {"pure red under the faintest mask keeps about half its colour", {0, 0, 255}, 1, {38, 38, 165}},
    {"pure blue under the faintest mask stays inside the byte range", {255, 0, 0}, 1, {142, 15, 15}},
    {"white stays white under the faintest mask", {255, 255, 255}, 1, {255, 255, 255}},
    {"black stays black", {0, 0, 0}, 77, {0, 0, 0}},
    {"mask 0 leaves the pixel alone", {12, 200, 250}, 0, {12, 200, 250}},
    // Red difference kept in double: as a float it gives green 111.
    {"red difference in double precision (green 111.5 rounds to 112)", {139, 131, 1}, 7, {115, 112, 48}},
    {"red difference in double precision (red 108.5 rounds to 108)", {194, 255, 33}, 4, {188, 218, 108}},
    // Exact halves go to the even neighbour.
    {"blue of exactly 166.5 rounds to even", {242, 112, 0}, 4, {166, 103, 47}},
    {"green of exactly 82.5 rounds to even", {34, 102, 0}, 5, {49, 82, 32}},
    {"green of exactly 73.5 rounds up to the even 74", {246, 75, 0}, 6, {157, 74, 37}},
    // The ideal formula rounds these the other way.
    {"green 75.49999 stays 75 where the ideal value gives 76", {115, 87, 0}, 2, {89, 75, 32}},
    {"red 19.500015 becomes 20 where the ideal value gives 19", {127, 40, 0}, 7, {81, 39, 20}},
    // Double intermediates: all-float arithmetic gives green 198.
    {"double intermediates (green 197.49998)", {141, 240, 0}, 6, {149, 197, 80}},
};

void PrintTo(const PixelCase& c, std::ostream* out) { *out << c.about; }

class RecolourPixel : public testing::TestWithParam<PixelCase> {};

TEST_P(RecolourPixel, GivesTheExactBytes) {
  const PixelCase& c = GetParam();
  EXPECT_EQ(RecolourOne(c.in, c.mask), c.expected) << c.about;
  // So does the plain recolouring the fuzz target holds the engine to.
  uint8_t pixel[3] = {c.in.blue, c.in.green, c.in.red};
  if (c.mask != 0) plain::Recolour(pixel, c.mask);
  EXPECT_EQ((Colour{pixel[0], pixel[1], pixel[2]}), c.expected) << c.about << " (plain steps)";
}

INSTANTIATE_TEST_SUITE_P(Pixels, RecolourPixel, testing::ValuesIn(kPixelCases));

TEST(ReduceChroma, LeavesEveryGreyUnchangedUnderEveryMaskValue) {
  // Column = grey level, row = mask value 1..255.
  PackedImage image(256, 255);
  TImage mask;
  ASSERT_NE(mask.Create(256, 255, 8), nullptr);
  for (int32_t y = 0; y < 255; ++y) {
    for (int32_t x = 0; x < 256; ++x) {
      const uint8_t grey = static_cast<uint8_t>(x);
      image.Set(x, y, {grey, grey, grey});
      mask.GetLine(y)[x] = static_cast<uint8_t>(y + 1);
    }
  }
  const std::vector<uint8_t> before = image.Bytes();
  const RECT region{0, 0, 256, 255};
  ReduceChroma(image.Width(), image.Height(), image.Data(), mask, &region);
  EXPECT_EQ(image.Bytes(), before);
}

struct RegionCase {
  const char* about;
  RECT region;
  bool topDownMask;
};

// Mask values with known results on pure red; no two rows or columns alike,
// so a flipped or shifted mapping shows.
const std::vector<std::vector<uint8_t>> kRegionMask = {
    {255, 0, 128},
    {0, 1, 0},
    {128, 255, 255},
};

Colour PureRedUnder(uint8_t m) {
  switch (m) {
    case 0: return kPureRed;
    case 1: return {38, 38, 165};
    case 128: return {57, 57, 121};
    default: return {76, 76, 76};
  }
}

void PrintTo(const RegionCase& c, std::ostream* out) { *out << c.about; }

class ReduceChromaRegion : public testing::TestWithParam<RegionCase> {};

TEST_P(ReduceChromaRegion, RecolourInsideAndLeavesEveryOtherByteAlone) {
  const RegionCase& c = GetParam();
  // Width 7 leaves 3 padding bytes per row.
  PackedImage image(7, 5);
  image.FillPattern();
  for (int32_t y = c.region.top; y < c.region.bottom; ++y) {
    for (int32_t x = c.region.left; x < c.region.right; ++x) image.Set(x, y, kPureRed);
  }
  PackedImage expected = image;
  for (int32_t i = 0; i < 3; ++i) {
    for (int32_t k = 0; k < 3; ++k) {
      expected.Set(c.region.left + k, c.region.top + i, PureRedUnder(kRegionMask[i][k]));
    }
  }
  TImage mask;
  MakeMask(mask, kRegionMask, c.topDownMask);

  ReduceChroma(image.Width(), image.Height(), image.Data(), mask, &c.region);
  EXPECT_EQ(image.Bytes(), expected.Bytes()) << c.about;
}

INSTANTIATE_TEST_SUITE_P(
    Regions, ReduceChromaRegion,
    testing::Values(RegionCase{"inside the image, bottom-up mask", {2, 1, 5, 4}, false},
                    RegionCase{"inside the image, top-down mask", {2, 1, 5, 4}, true},
                    RegionCase{"top-left corner: the last buffer rows", {0, 0, 3, 3}, false},
                    RegionCase{"bottom-right corner: the first buffer row", {4, 2, 7, 5}, true}));

TEST(ReduceChroma, EmptyRegionChangesNothing) {
  const RECT regions[] = {{2, 1, 2, 4}, {2, 1, 5, 1}, {5, 1, 2, 4}, {2, 4, 5, 1}};
  for (const RECT& region : regions) {
    PackedImage image(7, 5);
    image.FillPattern();
    const std::vector<uint8_t> before = image.Bytes();
    TImage mask;
    MakeMask(mask, kRegionMask, false);
    ReduceChroma(image.Width(), image.Height(), image.Data(), mask, &region);
    EXPECT_EQ(image.Bytes(), before) << region.left << "," << region.top << "," << region.right << ","
                                     << region.bottom;
  }
}

TEST(ReduceChroma, OverlappingRegionsRecolourSharedPixelsTwice) {
  PackedImage image(6, 3);
  for (int32_t y = 0; y < 3; ++y) {
    for (int32_t x = 0; x < 6; ++x) image.Set(x, y, kPureRed);
  }
  TImage mask;
  MakeMask(mask, {{128, 128, 128}, {128, 128, 128}, {128, 128, 128}}, false);
  const RECT first{0, 0, 3, 3};
  const RECT second{2, 0, 5, 3};
  ReduceChroma(image.Width(), image.Height(), image.Data(), mask, &first);
  ReduceChroma(image.Width(), image.Height(), image.Data(), mask, &second);

  const Colour once{57, 57, 121};
  const Colour twice{71, 71, 87};
  const Colour expectedRow[] = {once, once, twice, once, once, kPureRed};
  for (int32_t y = 0; y < 3; ++y) {
    for (int32_t x = 0; x < 6; ++x) EXPECT_EQ(image.At(x, y), expectedRow[x]) << x << "," << y;
  }
}

// The whole picture recoloured under each kind of row loops gives the plain
// loops' bytes; `what` names the case in a failure.
void ExpectEveryKindOfRowLoopsGivesThePlainBytes(const PackedImage& picture, TImage& mask, const std::string& what) {
  const RECT whole{0, 0, picture.Width(), picture.Height()};
  std::vector<uint8_t> plain;
  for (const redeye::RowLoops kind : rowloops::Available()) {
    const rowloops::Using loops(kind);
    PackedImage image = picture;
    ReduceChroma(image.Width(), image.Height(), image.Data(), mask, &whole);
    if (kind == redeye::RowLoops::kPlain) plain = image.Bytes();
    else EXPECT_TRUE(image.Bytes() == plain) << rowloops::Name(kind) << what;
  }
  ASSERT_FALSE(plain.empty()) << what;
}

// The wide loops take a shortcut under mask 255 (every channel becomes the
// luma's grey) and the AVX2 loops recolour sixteen pixels a round; the plain
// loops work the whole arithmetic one pixel at a time. Every colour of a
// grid of steps of 5 in each channel, under every mask value (255 for a
// third of them), gives the same bytes all ways.
TEST(ReduceChroma, EveryKindOfRowLoopsGivesThePlainBytes) {
  constexpr int32_t kSide = 52;  // 0, 5, ..., 255
  constexpr int32_t kWidth = kSide * kSide, kHeight = kSide;
  PackedImage picture(kWidth, kHeight);
  for (int32_t y = 0; y < kHeight; ++y)
    for (int32_t x = 0; x < kWidth; ++x)
      picture.Set(x, y, Colour{static_cast<uint8_t>(5 * (x % kSide)), static_cast<uint8_t>(5 * (x / kSide)),
                               static_cast<uint8_t>(5 * y)});
  TImage mask;
  ASSERT_NE(mask.Create(kWidth, kHeight, 8), nullptr);
  for (int32_t y = 0; y < kHeight; ++y)
    for (int32_t x = 0; x < kWidth; ++x) mask.GetLine(y)[x] = (x + y) % 3 == 0 ? 255 : (x * 7 + y * 13) % 256;
  ExpectEveryKindOfRowLoopsGivesThePlainBytes(picture, mask, "");
}

// The wide loops' rounding points and byte conversions are their own (the
// AVX2 rows round to 24 bits within double by splitting, and take the grey
// alone under 255): every one of the 16.7 million colours,
// under a mask value that changes from pixel to pixel (each of the first two
// patterns gives every colour another value, 255 among them), and under 255
// in whole rounds of sixteen and in fours within mixed rounds (the last two
// patterns, each colour under a whole round in one of them), gives the
// plain loops' bytes.
TEST(ReduceChroma, EveryColourGivesThePlainBytes) {
  constexpr int32_t kWidth = 4096, kHeight = 4096;
  PackedImage picture(kWidth, kHeight);
  for (int32_t y = 0; y < kHeight; ++y)
    for (int32_t x = 0; x < kWidth; ++x)
      picture.Set(x, y, Colour{static_cast<uint8_t>(x % 256), static_cast<uint8_t>(x / 256 + 16 * (y % 16)),
                               static_cast<uint8_t>(y / 16)});
  for (int pattern = 0; pattern < 4; ++pattern) {
    TImage mask;
    ASSERT_NE(mask.Create(kWidth, kHeight, 8), nullptr);
    for (int32_t y = 0; y < kHeight; ++y)
      for (int32_t x = 0; x < kWidth; ++x) {
        const int32_t place = (x + 16 * (pattern - 2)) % 32;  // 0-15 a whole round, 16-19 and 24-27 fours
        const bool full = pattern >= 2 && (place < 20 || (place >= 24 && place < 28));
        mask.GetLine(y)[x] = full ? 255
                                  : static_cast<uint8_t>(1 + (pattern == 0   ? x + y
                                                              : pattern == 1 ? 7 * x + 3 * y + 100
                                                                             : x + y) %
                                                                 (pattern < 2 ? 255 : 254));
      }
    ExpectEveryKindOfRowLoopsGivesThePlainBytes(picture, mask, " pattern " + std::to_string(pattern));
  }
}

// The AVX2 loops work each row from its first pixel under the mask to its
// last, sixteen a round, rounds wholly under 255 by the grey alone, and the
// last few pixels as a round of their own. Each row here holds one run of
// mask values starting at every eighth column with every length up to 40 (runs of
// 255, runs of 255 with one softer pixel, mixed values, zeros inside), in a
// region placed off the picture's left edge so that a stray write beyond a
// row's run would show; all must give the plain loops' bytes.
TEST(ReduceChroma, RowRunsOfEveryPlaceAndLengthGiveThePlainBytes) {
  constexpr int32_t kRegionWidth = 60, kLongest = 40;
  constexpr int32_t kRows = 4 * (kRegionWidth / 8 + 1) * kLongest;
  PackedImage picture(kRegionWidth + 7, kRows + 2);
  picture.FillPattern();
  TImage mask;
  ASSERT_NE(mask.Create(kRegionWidth, kRows, 8), nullptr);
  int32_t row = 0;
  for (int kind = 0; kind < 4; ++kind)
    for (int32_t start = 0; start < kRegionWidth; start += 8)
      for (int32_t length = 1; length <= kLongest && row < kRows; ++length, ++row) {
        uint8_t* line = mask.GetLine(row);
        for (int32_t x = start; x < start + length && x < kRegionWidth; ++x) {
          const int32_t i = x - start;
          line[x] = kind == 0   ? 255
                    : kind == 1 ? (i == length / 2 ? 200 : 255)
                    : kind == 2 ? static_cast<uint8_t>(1 + (i * 37 + row) % 255)
                                : (i % 5 == 2 ? 0 : 255);
        }
      }
  const RECT region{3, 1, 3 + kRegionWidth, 1 + kRows};
  // Told a box that holds every non-zero mask byte (tight, or with a margin
  // beyond the mask), the reduction gives the same bytes.
  RECT tight{kRegionWidth, kRows, 0, 0};
  for (int32_t y = 0; y < kRows; ++y)
    for (int32_t x = 0; x < kRegionWidth; ++x)
      if (mask.GetLine(y)[x] != 0) {
        tight = {std::min(tight.left, x), std::min(tight.top, y), std::max(tight.right, x + 1),
                 std::max(tight.bottom, y + 1)};
      }
  const RECT loose{tight.left - 5, tight.top - 3, tight.right + 9, tight.bottom + 4};
  std::vector<uint8_t> plain;
  for (const redeye::RowLoops kind : rowloops::Available()) {
    const rowloops::Using loops(kind);
    const RECT* const boxes[] = {nullptr, &tight, &loose};
    for (const RECT* box : boxes) {
      PackedImage image = picture;
      ReduceChroma(image.Width(), image.Height(), image.Data(), mask, &region, box);
      if (plain.empty()) plain = image.Bytes();
      else
        EXPECT_TRUE(image.Bytes() == plain)
            << rowloops::Name(kind) << (box == &tight ? " tight box" : box == &loose ? " loose box" : "");
    }
  }
  ASSERT_FALSE(plain.empty());
}

} // namespace

// The correction pass: seeds, regions, the disc fallback, the result flag and
// the buffers, end to end on Packed DIB images built here (bottom-up, BGR).
#include "redeye/CorrectEye.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "host/EffectImage.h"
#include "host/Gdi.h"
#include "host/Image.h"
#include "redeye/ImageFilter.h"
#include "redeye/ReduceChroma.h"
#include "row_loops.h"
#include "test_support.h"

namespace {

using redeye::EyeOutcome;
using redeye::EyePoint;
using redeye::EyeReport;

using test_support::Bgr;
using test_support::FromRgb;
using test_support::InDisc;
using test_support::kBrightRed;
using test_support::kDarkIris;
using test_support::kDarkRed;
using test_support::kPaleIris;

// A Packed DIB image: picture row y starts at (height - 1 - y) * stride.
// Padding bytes hold a pattern of their own so that copies of them show.
class Dib {
public:
  Dib(int width, int height, const std::function<Bgr(int, int)>& paint)
      : width(width), height(height), stride(redeye::PackedDibStride(width)),
        bytes(static_cast<size_t>(stride) * static_cast<size_t>(height), 0xc3) {
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) Set(x, y, paint(x, y));
  }

  uint8_t* At(int x, int y) {
    return bytes.data() + static_cast<size_t>(height - 1 - y) * stride + 3 * static_cast<size_t>(x);
  }
  Bgr Get(int x, int y) const { return Get(bytes, x, y); }
  Bgr Get(const std::vector<uint8_t>& buffer, int x, int y) const {
    const uint8_t* p = buffer.data() + static_cast<size_t>(height - 1 - y) * stride + 3 * static_cast<size_t>(x);
    return {p[0], p[1], p[2]};
  }
  void Set(int x, int y, Bgr p) {
    uint8_t* q = At(x, y);
    q[0] = p.blue;
    q[1] = p.green;
    q[2] = p.red;
  }

  // The point whose seed is pixel (x, y).
  EyePoint PointAt(int x, int y) const {
    return {(static_cast<float>(x) + 0.5f) / static_cast<float>(width),
            (static_cast<float>(y) + 0.5f) / static_cast<float>(height), 3.0f};
  }

  // Runs the pass into a fresh destination, filled with a sentinel first.
  std::vector<uint8_t> Pass(const std::vector<EyePoint>& points, EyeReport* reports = nullptr,
                            int32_t* result = nullptr) const {
    std::vector<uint8_t> destination(bytes.size(), 0x77);
    const int32_t flag = redeye::RunCorrectionPass(width, height, bytes.data(), destination.data(), points.data(),
                                                   static_cast<uint32_t>(points.size()), reports);
    if (result != nullptr) *result = flag;
    return destination;
  }

  int width, height;
  uint32_t stride;
  std::vector<uint8_t> bytes;
};

bool InRect(int x, int y, const host::RECT& r) { return x >= r.left && x < r.right && y >= r.top && y < r.bottom; }

// Every byte outside the given regions, padding included, equals the source.
void ExpectUnchangedOutside(const Dib& source, const std::vector<uint8_t>& destination,
                            const std::vector<host::RECT>& regions) {
  ASSERT_EQ(destination.size(), source.bytes.size());
  int differing = 0;
  for (int y = 0; y < source.height; ++y) {
    const size_t row = static_cast<size_t>(source.height - 1 - y) * source.stride;
    for (size_t i = 0; i < source.stride; ++i) {
      const int x = static_cast<int>(i / 3);
      bool inside = false;
      if (i < 3 * static_cast<size_t>(source.width))
        for (const host::RECT& r : regions) inside = inside || InRect(x, y, r);
      if (!inside && destination[row + i] != source.bytes[row + i]) ++differing;
    }
  }
  EXPECT_EQ(differing, 0);
}

// Red - max(green, blue): how far a pixel is from grey on the red side.
int RedExcess(Bgr p) { return int{p.red} - std::max(int{p.green}, int{p.blue}); }

// Every pixel of the disc lost at least half of its red excess.
void ExpectPupilLostRed(const Dib& source, const std::vector<uint8_t>& destination, int cx, int cy, int r) {
  int keptRed = 0;
  for (int y = cy - r; y <= cy + r; ++y)
    for (int x = cx - r; x <= cx + r; ++x) {
      if (!InDisc(x, y, cx, cy, r)) continue;
      const Bgr before = source.Get(x, y);
      const Bgr after = source.Get(destination, x, y);
      if (2 * RedExcess(after) > RedExcess(before) + 2) ++keptRed;
    }
  EXPECT_EQ(keptRed, 0);
}

// Applies a captured softened mask to `buffer` as the pass does.
void ApplyMask(const Dib& image, std::vector<uint8_t>& buffer, const EyeReport& report) {
  const host::RECT& region = report.region;
  const int width = region.right - region.left;
  const int height = region.bottom - region.top;
  host::TImage mask;
  mask.Create(width, height, 8);
  for (int i = 0; i < height; ++i)
    std::memcpy(mask.GetLine(i), report.softenedMask.data() + static_cast<size_t>(i) * width, width);
  redeye::ReduceChroma(image.width, image.height, buffer.data(), mask, &region);
}

std::vector<EyeReport> CapturingReports(size_t count) {
  std::vector<EyeReport> reports(count);
  for (EyeReport& r : reports) r.captureMasks = true;
  return reports;
}

bool SameRect(const host::RECT& a, const host::RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// ---------------------------------------------------------------------------
// Constants

TEST(PackedDibStride, PadsRowsOfThreeBytesToFour) {
  struct Case {
    int32_t width;
    uint32_t stride;
  };
  const Case cases[] = {{1, 4}, {2, 8}, {3, 12}, {4, 12}, {5, 16}, {201, 604}, {640, 1920}, {1919, 5760}};
  for (const Case& c : cases) EXPECT_EQ(redeye::PackedDibStride(c.width), c.stride) << c.width;
}

// The fallback's stop rule at its edge, per radius: the most red pixels with
// which a disc still stops (one more and the disc grows on).
TEST(DiscFallback, StopsWhenTheDiscHoldsLessThanSeventyPercentOfItsExpectedRed) {
  struct Case {
    int32_t radius;
    int32_t stopsUpTo;
  };
  const Case cases[] = {
      {1, 2},       {3, 26},      {5, 73},      {7, 143},     {9, 237},     {11, 354},    {13, 495},   {15, 659},
      {17, 847},    {19, 1058},   {21, 1293},   {23, 1551},   {25, 1832},   {27, 2137},   {29, 2465},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.radius);
    const float expected = redeye::DiscExpectedCount(c.radius);
    EXPECT_TRUE(redeye::DiscHoldsTooLittleRed(0, expected));
    EXPECT_TRUE(redeye::DiscHoldsTooLittleRed(c.stopsUpTo, expected));
    EXPECT_FALSE(redeye::DiscHoldsTooLittleRed(c.stopsUpTo + 1, expected));
  }
}

// The disc kept is the one the host's ellipse gives, white pen and brush on
// its square, clipped to the mask: for every radius the red lets the disc
// grow to (red within a circle of each size), centres inside, on and next to
// the mask's edges, masks narrower and lower than the largest disc, and any
// bytes the mask held before outside the disc left as they were.
TEST(DiscFallback, DrawsTheDiscTheHostEllipseDraws) {
  for (const auto& [width, height] : {std::pair{100, 100}, std::pair{37, 61}, std::pair{64, 20}}) {
    for (int redRadius = 0; redRadius <= 32; redRadius += 4) {
      host::TImage colour;
      colour.Create(width, height, 24);
      for (int centre = 0; centre < 9; ++centre) {
        const int32_t cx = (centre % 3) * (width - 1) / 2 + (centre % 3 == 1 ? 3 : 0);
        const int32_t cy = (centre / 3) * (height - 1) / 2;
        for (int y = 0; y < height; ++y)
          for (int x = 0; x < width; ++x) {
            const Bgr pixel = InDisc(x, y, cx, cy, redRadius) ? kBrightRed : kDarkIris;
            std::memcpy(colour.GetLine(y) + 3 * x, &pixel, 3);
          }
        host::TImage mask, expected;
        mask.Create(width, height, 8);
        expected.Create(width, height, 8);
        for (int y = 0; y < height; ++y)
          for (int x = 0; x < width; ++x) mask.GetLine(y)[x] = expected.GetLine(y)[x] = static_cast<uint8_t>(x ^ y);
        int32_t radius = 0, red = 0;
        ASSERT_TRUE(redeye::GrowFallbackDisc(colour, mask, cx, cy, &radius, &red));
        const host::HDC dc = expected.GetDC();
        host::SelectObject(dc, host::GetStockObject(host::WHITE_PEN));
        host::SelectObject(dc, host::GetStockObject(host::WHITE_BRUSH));
        host::Ellipse(dc, cx - radius, cy - radius, cx + radius, cy + radius);
        for (int y = 0; y < height; ++y)
          ASSERT_EQ(std::memcmp(mask.GetLine(y), expected.GetLine(y), static_cast<std::size_t>(width)), 0)
              << width << "x" << height << " centre " << cx << "," << cy << " radius " << radius << " row " << y;
      }
    }
  }
}

// The softened disc from the table is the blur of the disc the host's
// ellipse draws on a cleared mask, for every radius the fallback keeps, on
// masks of both storage orders; it is taken only while no window of the blur
// around the disc is clipped (centres at that reach from each edge and one
// closer), and refused leaves the mask as it was.
TEST(DiscFallback, SoftenedDiscFromTheTableIsTheBlurOfTheDisc) {
  constexpr int kReach = 2 * redeye::kMaskBlurRadius;
  for (const int32_t signedHeight : {70, -70}) {
    for (int32_t radius = redeye::kFirstDiscRadius; radius <= redeye::kLastDiscRadius; radius += 2) {
      const int32_t width = 2 * (radius + kReach) + 7, height = 2 * (radius + kReach) + 5;
      const int32_t high = signedHeight > 0 ? height : -height;
      const std::pair<int32_t, int32_t> centres[] = {
          {radius + kReach, radius + kReach},   {width - radius - kReach, height - radius - kReach},
          {width / 2, height / 2},              {radius + kReach - 1, height / 2},
          {width / 2, radius + kReach - 1},     {width - radius - kReach + 1, height / 2},
          {width / 2, height - radius - kReach + 1}};
      for (const auto& [cx, cy] : centres) {
        SCOPED_TRACE("radius " + std::to_string(radius) + " centre " + std::to_string(cx) + "," +
                     std::to_string(cy) + (signedHeight > 0 ? " bottom-up" : " top-down"));
        host::TImage blurred, table;
        blurred.Create(width, high, 8);
        table.Create(width, high, 8);
        std::memset(table.GetBits(), 0, static_cast<std::size_t>(table.GetSize()));
        std::memset(blurred.GetBits(), 0, static_cast<std::size_t>(blurred.GetSize()));
        const host::HDC dc = blurred.GetDC();
        host::SelectObject(dc, host::GetStockObject(host::WHITE_PEN));
        host::SelectObject(dc, host::GetStockObject(host::WHITE_BRUSH));
        host::Ellipse(dc, cx - radius, cy - radius, cx + radius, cy + radius);
        // The table writes over its box whatever the mask held there.
        for (int y = 0; y < height; ++y)
          for (int x = 0; x < width; ++x)
            if (blurred.GetLine(y)[x] != 0) table.GetLine(y)[x] = 0x5a;
        host::RECT box{};
        ASSERT_EQ(host::TEffectImage::Blur(blurred, redeye::kMaskBlurRadius, redeye::kMaskBlurRadius, &box), 1);
        const std::vector<uint8_t> before(table.GetBits(), table.GetBits() + table.GetSize());
        host::RECT softened{};
        const bool inside = cx - radius - kReach >= 0 && cy - radius - kReach >= 0 &&
                            cx + radius + kReach <= width && cy + radius + kReach <= height;
        ASSERT_EQ(redeye::SoftenDiscFromTable(table, cx, cy, radius, &softened), inside);
        if (!inside) {
          EXPECT_TRUE(std::equal(before.begin(), before.end(), table.GetBits()));
          continue;
        }
        for (int y = 0; y < height; ++y)
          ASSERT_EQ(std::memcmp(table.GetLine(y), blurred.GetLine(y), static_cast<std::size_t>(width)), 0)
              << "row " << y;
        // The box given holds every pixel the blur left non-zero.
        EXPECT_LE(softened.left, box.left);
        EXPECT_LE(softened.top, box.top);
        EXPECT_GE(softened.right, box.right);
        EXPECT_GE(softened.bottom, box.bottom);
      }
    }
  }
  // Radii the fallback never keeps are refused.
  host::TImage mask;
  mask.Create(100, 100, 8);
  host::RECT softened{};
  for (const int32_t radius : {0, 2, 31, -1}) EXPECT_FALSE(redeye::SoftenDiscFromTable(mask, 50, 50, radius, &softened));
}

// ---------------------------------------------------------------------------
// No points

TEST(CorrectionPass, WithoutPointsReturnsZeroAndWritesNothing) {
  const Dib image(20, 10, [](int, int) { return kDarkRed; });
  std::vector<uint8_t> destination(image.bytes.size(), 0x77);
  const EyePoint point = image.PointAt(10, 5);
  EyeReport report;
  report.discRadius = 77;
  EXPECT_EQ(redeye::RunCorrectionPass(20, 10, image.bytes.data(), destination.data(), &point, 0, &report), 0);
  EXPECT_EQ(redeye::RunCorrectionPass(20, 10, image.bytes.data(), destination.data(), nullptr, 3, &report), 0);
  EXPECT_EQ(std::vector<uint8_t>(image.bytes.size(), 0x77), destination);
  EXPECT_EQ(report.discRadius, 77);
}

// ---------------------------------------------------------------------------
// Pupils found by the search and by the disc

TEST(CorrectionPass, DarkPupilIsFoundBySearchAndLosesItsRed) {
  const Dib image(201, 151, [](int x, int y) { return InDisc(x, y, 80, 70, 8) ? kDarkRed : kPaleIris; });
  EyeReport report;
  report.captureMasks = true;
  int32_t result = -1;
  const std::vector<uint8_t> destination = image.Pass({image.PointAt(80, 70)}, &report, &result);

  EXPECT_EQ(result, 1);
  EXPECT_EQ(report.outcome, EyeOutcome::PupilFound);
  EXPECT_TRUE(report.seedValid);
  EXPECT_EQ(report.seedColumn, 80);
  EXPECT_EQ(report.seedRow, 70);
  EXPECT_TRUE(SameRect(report.region, {30, 20, 130, 120}));
  EXPECT_TRUE(report.search.accepted);
  EXPECT_EQ(report.search.attempt, 0);
  EXPECT_EQ(report.discRadius, 0);
  ASSERT_EQ(report.pupilMask.size(), 100u * 100u);
  ASSERT_EQ(report.softenedMask.size(), 100u * 100u);
  ExpectPupilLostRed(image, destination, 80, 70, 8);
  ExpectUnchangedOutside(image, destination, {report.region});
  // The iris away from the pupil is not touched.
  EXPECT_EQ(image.Get(destination, 80, 82), kPaleIris);
}

TEST(CorrectionPass, BrightPupilIsRefusedEverywhereAndCoveredByTheDisc) {
  const Dib image(201, 151, [](int x, int y) { return InDisc(x, y, 80, 70, 8) ? kBrightRed : kDarkIris; });
  EyeReport report;
  report.captureMasks = true;
  int32_t result = -1;
  const std::vector<uint8_t> destination = image.Pass({image.PointAt(80, 70)}, &report, &result);

  EXPECT_EQ(result, 1);
  EXPECT_EQ(report.outcome, EyeOutcome::DiscFallback);
  EXPECT_FALSE(report.search.accepted);
  EXPECT_EQ(report.search.attemptsTried, redeye::kSearchAttempts);
  // Discs up to radius 7 lie within the red; radius 9 reaches beyond it.
  EXPECT_EQ(report.discRadius, 9);
  EXPECT_TRUE(redeye::DiscHoldsTooLittleRed(report.discRedCount, redeye::DiscExpectedCount(9)));
  ASSERT_EQ(report.pupilMask.size(), 100u * 100u);
  int uncovered = 0;
  for (int y = 62; y <= 78; ++y)
    for (int x = 72; x <= 88; ++x)
      if (InDisc(x, y, 80, 70, 8) && report.pupilMask[static_cast<size_t>(y - 20) * 100 + (x - 30)] != 255)
        ++uncovered;
  EXPECT_EQ(uncovered, 0);
  ExpectPupilLostRed(image, destination, 80, 70, 8);
  ExpectUnchangedOutside(image, destination, {report.region});
}

struct BrightPupilCase {
  int pupilRadius;
  int32_t discRadius;  // the disc that stays
  int32_t redCount;    // red pixels under it
};

class BrightPupils : public ::testing::TestWithParam<BrightPupilCase> {};

TEST_P(BrightPupils, DiscStopsAtTheFirstRadiusHoldingTooLittleRed) {
  // Discs are drawn in the box (cx - r, cy - r, cx + r, cy + r): centred half a
  // pixel up and left of the seed. Radii 3, 5 and 7 stop with N exactly at
  // their bound (26, 73, 143); a pupil of radius 30 never stops the loop.
  const BrightPupilCase& c = GetParam();
  const Dib image(201, 151, [&c](int x, int y) { return InDisc(x, y, 100, 75, c.pupilRadius) ? kBrightRed : kDarkIris; });
  EyeReport report;
  image.Pass({image.PointAt(100, 75)}, &report);
  EXPECT_EQ(report.outcome, EyeOutcome::DiscFallback);
  EXPECT_EQ(report.search.attemptsTried, redeye::kSearchAttempts);
  EXPECT_EQ(report.discRadius, c.discRadius);
  EXPECT_EQ(report.discRedCount, c.redCount);
}

INSTANTIATE_TEST_SUITE_P(Radii, BrightPupils,
                         ::testing::Values(BrightPupilCase{1, 3, 5}, BrightPupilCase{3, 3, 26},
                                           BrightPupilCase{5, 5, 73}, BrightPupilCase{7, 7, 143},
                                           BrightPupilCase{8, 9, 197}, BrightPupilCase{10, 11, 317},
                                           BrightPupilCase{20, 21, 1257}, BrightPupilCase{28, 29, 2453},
                                           BrightPupilCase{30, 29, 2644}),
                         [](const ::testing::TestParamInfo<BrightPupilCase>& info) {
                           return "PupilRadius" + std::to_string(info.param.pupilRadius);
                         });

TEST(CorrectionPass, DiscCountsOnlyPixelsRedderThanRatioOne) {
  // (3, 2, 2): 9 = 4 + 4 + 1, ratio exactly 1, not red; (4, 2, 2) is red.
  const Dib ratioOne(101, 101, [](int, int) { return FromRgb(3, 2, 2); });
  EyeReport report;
  ratioOne.Pass({ratioOne.PointAt(50, 50)}, &report);
  EXPECT_EQ(report.outcome, EyeOutcome::DiscFallback);
  EXPECT_EQ(report.discRadius, 1);
  EXPECT_EQ(report.discRedCount, 0);

  const Dib aboveOne(101, 101, [](int, int) { return FromRgb(4, 2, 2); });
  aboveOne.Pass({aboveOne.PointAt(50, 50)}, &report);
  EXPECT_EQ(report.outcome, EyeOutcome::DiscFallback);
  EXPECT_EQ(report.discRadius, 29);
}

TEST(CorrectionPass, SofteningFadesThePupilsRimOnly) {
  for (const Bgr pupil : {kDarkRed, kBrightRed}) {
    const Dib image(201, 151, [pupil](int x, int y) { return InDisc(x, y, 80, 70, 8) ? pupil : kPaleIris; });
    EyeReport report;
    report.captureMasks = true;
    const std::vector<uint8_t> destination = image.Pass({image.PointAt(80, 70)}, &report);
    ASSERT_EQ(report.outcome, EyeOutcome::PupilFound);
    // Before softening the mask is two-valued.
    for (uint8_t m : report.pupilMask) ASSERT_TRUE(m == 0 || m == 255);
    const int regionWidth = report.region.right - report.region.left;
    auto softened = [&](int x, int y) {
      return report.softenedMask[static_cast<size_t>(y - report.region.top) * regionWidth + (x - report.region.left)];
    };
    EXPECT_EQ(softened(80, 70), 255);
    // Along each ray from the centre the mask fades, over more than one pixel, to 0 a few pixels past the rim.
    const int rays[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
    for (const auto& ray : rays) {
      int between = 0;
      for (int step = 1; step <= 20; ++step) {
        const uint8_t here = softened(80 + ray[0] * step, 70 + ray[1] * step);
        EXPECT_LE(here, softened(80 + ray[0] * (step - 1), 70 + ray[1] * (step - 1))) << step;
        between += here > 0 && here < 255;
        if (step > 8 + 3) {
          EXPECT_EQ(here, 0) << step;
        }
      }
      EXPECT_GE(between, 2);
    }
    // Where the mask is 0 nothing changes, under 255 the red is gone, in between it is partly gone.
    for (int y = report.region.top; y < report.region.bottom; ++y)
      for (int x = report.region.left; x < report.region.right; ++x) {
        const uint8_t m = softened(x, y);
        const Bgr before = image.Get(x, y), after = image.Get(destination, x, y);
        if (m == 0) {
          ASSERT_EQ(after, before) << x << "," << y;
        } else if (m == 255 && RedExcess(before) > 0) {
          ASSERT_LE(RedExcess(after), 1) << x << "," << y;
        } else if (m < 255 && RedExcess(before) > 20) {
          ASSERT_LT(RedExcess(after), RedExcess(before)) << x << "," << y;
          ASSERT_GT(RedExcess(after), 0) << x << "," << y;
        }
      }
  }
}

// A red band across the whole region: the search refuses it (it reaches the
// region's frame), and the fallback disc grows while it lies within the red,
// then stops at the first disc that holds too little red, which is kept.
TEST(CorrectionPass, FallbackDiscOutgrowsTheRedAndStops) {
  int previousRadius = 0;
  for (const int halfHeight : {2, 4, 6, 9, 12}) {
    SCOPED_TRACE(halfHeight);
    const Dib image(201, 151, [halfHeight](int, int y) { return std::abs(y - 70) <= halfHeight ? kDarkRed : kPaleIris; });
    EyeReport report;
    report.captureMasks = true;
    const std::vector<uint8_t> destination = image.Pass({image.PointAt(80, 70)}, &report);
    ASSERT_EQ(report.outcome, EyeOutcome::DiscFallback);
    EXPECT_GT(report.discRadius, halfHeight);  // discs within the band hold nothing but red
    EXPECT_LT(report.discRadius, redeye::kLastDiscRadius);
    EXPECT_GE(report.discRadius, previousRadius);  // a wider band never stops the disc sooner
    previousRadius = report.discRadius;
    // The kept disc is the corrected area; its red pixels are what it counted.
    int maskRed = 0;
    const int regionWidth = report.region.right - report.region.left;
    for (int y = report.region.top; y < report.region.bottom; ++y)
      for (int x = report.region.left; x < report.region.right; ++x) {
        const bool inMask =
            report.pupilMask[static_cast<size_t>(y - report.region.top) * regionWidth + (x - report.region.left)] != 0;
        EXPECT_EQ(inMask, InDisc(x, y, 80, 70, report.discRadius + 1) && inMask) << x << "," << y;
        maskRed += inMask && std::abs(y - 70) <= halfHeight;
        // The softening reaches two pixels across and down beyond the drawn disc.
        if (std::abs(y - 70) <= halfHeight && !InDisc(x, y, 80, 70, report.discRadius + 4)) {
          ASSERT_EQ(image.Get(destination, x, y), kDarkRed) << "red beyond the disc stays: " << x << "," << y;
        }
      }
    EXPECT_EQ(report.discRedCount, maskRed);
    ExpectPupilLostRed(image, destination, 80, 70, std::min(halfHeight, report.discRadius - 3));
  }
}

TEST(CorrectionPass, RedLargerThanTheRegionKeepsTheLargestDisc) {
  const Dib image(201, 151, [](int x, int y) { return InDisc(x, y, 80, 70, 70) ? kDarkRed : kPaleIris; });
  EyeReport report;
  report.captureMasks = true;
  const std::vector<uint8_t> destination = image.Pass({image.PointAt(80, 70)}, &report);

  EXPECT_EQ(report.outcome, EyeOutcome::DiscFallback);
  EXPECT_EQ(report.discRadius, 29);
  int maskPixels = 0;
  for (uint8_t m : report.pupilMask) maskPixels += m == 255;
  // Every pixel under the disc is red; a full disc holds about 3/4 of the expected count.
  EXPECT_EQ(report.discRedCount, maskPixels);
  EXPECT_FALSE(redeye::DiscHoldsTooLittleRed(report.discRedCount, redeye::DiscExpectedCount(29)));
  ExpectPupilLostRed(image, destination, 80, 70, 27);
}

TEST(CorrectionPass, IrregularRedFallsBackToTheFirstDiscReachingBeyondIt) {
  const Dib image(201, 151, [](int x, int y) {
    const bool horizontal = x >= 50 && x <= 110 && y >= 66 && y <= 73;
    const bool vertical = y >= 40 && y <= 100 && x >= 76 && x <= 83;
    return horizontal || vertical ? kDarkRed : kPaleIris;
  });
  EyeReport report;
  image.Pass({image.PointAt(80, 70)}, &report);
  EXPECT_EQ(report.outcome, EyeOutcome::DiscFallback);
  EXPECT_EQ(report.search.attemptsTried, redeye::kSearchAttempts);
  EXPECT_GT(report.discRadius, 1);
  EXPECT_LT(report.discRadius, 29);
  EXPECT_TRUE(redeye::DiscHoldsTooLittleRed(report.discRedCount, redeye::DiscExpectedCount(report.discRadius)));
}

TEST(CorrectionPass, DiscOfRadiusOneStaysWhenItHoldsLittleRed) {
  // A single red pixel at the seed: the first disc already holds too little red.
  const Dib image(101, 101, [](int x, int y) { return x == 50 && y == 50 ? kDarkRed : kPaleIris; });
  EyeReport report;
  report.captureMasks = true;
  image.Pass({image.PointAt(50, 50)}, &report);
  EXPECT_EQ(report.outcome, EyeOutcome::DiscFallback);
  EXPECT_EQ(report.discRadius, 1);
  EXPECT_EQ(report.discRedCount, 1);
  int maskPixels = 0;
  for (uint8_t m : report.pupilMask) maskPixels += m == 255;
  EXPECT_EQ(maskPixels, 4);
}

// Speckled red in which the discs stop at many radii, with seeds at the
// corners and edges, where the discs are clipped: every reported count is
// the bright red under the disc that was drawn and kept.
TEST(CorrectionPass, FallbackCountIsTheBrightRedUnderTheKeptDisc) {
  for (const int paleInThousand : {5, 30, 70}) {
    const Dib image(90, 70, [paleInThousand](int x, int y) {
      const unsigned hash = (static_cast<unsigned>(x) * 2654435761u) ^ (static_cast<unsigned>(y) * 40503u + 977u);
      const unsigned draw = (hash >> 7) % 1000;
      if (draw < static_cast<unsigned>(paleInThousand)) return kPaleIris;
      // Some at the bright-red bound (R^2 = G^2 + B^2 + 1 is not bright) and some just above it.
      if (draw >= 990) return FromRgb(3, 2, 2);
      // Bright green and blue whose squares sum past 16 bits, beside pure red (bright, and not).
      if (draw >= 980) return draw % 2 == 0 ? FromRgb(255, 200, 200) : FromRgb(255, 120, 120);
      return draw % 2 == 0 ? FromRgb(2, 1, 1) : kDarkRed;
    });
    for (const redeye::RowLoops kind : rowloops::Available()) {
      for (const auto& [x, y] :
           std::vector<std::pair<int, int>>{{0, 0}, {89, 69}, {3, 35}, {86, 2}, {45, 68}, {45, 35}}) {
        const rowloops::Using loops(kind);
        SCOPED_TRACE(std::to_string(paleInThousand) + " in 1000 pale, seed " + std::to_string(x) + "," +
                     std::to_string(y) + ", " + rowloops::Name(kind));
        EyeReport report;
        report.captureMasks = true;
        image.Pass({image.PointAt(x, y)}, &report);
        ASSERT_EQ(report.outcome, EyeOutcome::DiscFallback);
        int underDisc = 0;
        const int regionWidth = report.region.right - report.region.left;
        for (int py = report.region.top; py < report.region.bottom; ++py)
          for (int px = report.region.left; px < report.region.right; ++px) {
            const size_t at = static_cast<size_t>(py - report.region.top) * regionWidth + (px - report.region.left);
            const Bgr p = image.Get(px, py);
            underDisc += report.pupilMask[at] != 0 && p.red * p.red > p.green * p.green + p.blue * p.blue + 1;
          }
        EXPECT_EQ(report.discRedCount, underDisc);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Seeds

struct SeedCase {
  const char* what;
  int width, height;
  float x, y;
  bool corrected;
  int32_t seedColumn, seedRow;  // when corrected
  host::RECT region;            // when corrected
};

class Seeds : public ::testing::TestWithParam<SeedCase> {};

TEST_P(Seeds, TruncatedProductsInsideTheImageAreCorrected) {
  const SeedCase& c = GetParam();
  const Dib image(c.width, c.height, [](int, int) { return kDarkRed; });
  EyeReport report;
  int32_t result = -1;
  const std::vector<uint8_t> destination = image.Pass({EyePoint{c.x, c.y, 3.0f}}, &report, &result);
  if (!c.corrected) {
    EXPECT_EQ(result, 0);
    EXPECT_EQ(report.outcome, EyeOutcome::SeedOutside);
    EXPECT_EQ(destination, image.bytes);
    return;
  }
  EXPECT_EQ(result, 1);
  EXPECT_EQ(report.seedColumn, c.seedColumn);
  EXPECT_EQ(report.seedRow, c.seedRow);
  EXPECT_TRUE(SameRect(report.region, c.region))
      << report.region.left << "," << report.region.top << "," << report.region.right << "," << report.region.bottom;
  EXPECT_EQ(report.outcome, EyeOutcome::DiscFallback);
  EXPECT_LT(RedExcess(image.Get(destination, c.seedColumn, c.seedRow)), RedExcess(kDarkRed) / 2);
  ExpectUnchangedOutside(image, destination, {report.region});
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfinity = std::numeric_limits<float>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Points, Seeds,
    ::testing::Values(
        SeedCase{"TopLeftCorner", 200, 150, 0.0f, 0.0f, true, 0, 0, {0, 0, 50, 50}},
        SeedCase{"BottomRightCorner", 200, 150, 199.5f / 200, 149.5f / 150, true, 199, 149, {149, 99, 200, 150}},
        SeedCase{"LastColumn", 200, 150, 199.5f / 200, 0.5f, true, 199, 75, {149, 25, 200, 125}},
        SeedCase{"LastRow", 200, 150, 0.5f, 149.5f / 150, true, 100, 149, {50, 99, 150, 150}},
        SeedCase{"JustBelowOneIsLastColumn", 640, 60, 0.9999f, 0.5f, true, 639, 30, {589, 0, 640, 60}},
        SeedCase{"OneIsOutside", 640, 60, 1.0f, 0.5f, false, 0, 0, {}},
        SeedCase{"OneAndAHalfIsOutside", 640, 60, 1.5f, 0.5f, false, 0, 0, {}},
        SeedCase{"RowOneIsOutside", 640, 60, 0.5f, 1.0f, false, 0, 0, {}},
        // Sizes of 256 by 128 keep the fractions exact: the products are -0.5, -0.9999, -1.
        SeedCase{"NegativeAboveMinusOneTruncatesToZero", 256, 128, -0.5f / 256, 0.5f, true, 0, 64, {0, 14, 50, 114}},
        SeedCase{"JustAboveMinusOneTruncatesToZero", 256, 128, -0.9999f / 256, -0.9999f / 128, true, 0, 0,
                 {0, 0, 50, 50}},
        SeedCase{"MinusOneIsOutside", 256, 128, -1.0f / 256, 0.5f, false, 0, 0, {}},
        SeedCase{"MinusOneRowIsOutside", 256, 128, 0.5f, -1.0f / 128, false, 0, 0, {}},
        SeedCase{"FarNegativeIsOutside", 200, 150, -0.75f, 0.5f, false, 0, 0, {}},
        SeedCase{"NaNIsOutside", 200, 150, kNaN, 0.5f, false, 0, 0, {}},
        SeedCase{"NaNRowIsOutside", 200, 150, 0.5f, kNaN, false, 0, 0, {}},
        SeedCase{"InfinityIsOutside", 200, 150, kInfinity, 0.5f, false, 0, 0, {}},
        SeedCase{"MinusInfinityIsOutside", 200, 150, -kInfinity, 0.5f, false, 0, 0, {}},
        SeedCase{"BeyondThirtyTwoBitsIsOutside", 200, 150, 1e30f, 0.5f, false, 0, 0, {}},
        SeedCase{"BeyondThirtyTwoBitsNegativeIsOutside", 200, 150, 0.5f, -1e30f, false, 0, 0, {}},
        SeedCase{"ThreeBillionIsOutside", 200, 150, 3e9f / 200, 0.5f, false, 0, 0, {}},
        // 2^32 would wrap to column 0 in 32 bits; it must not be taken for it.
        SeedCase{"ProductOfTwoToTheThirtyTwoIsOutside", 200, 150, 4294967296.0f / 200, 0.5f, false, 0, 0, {}}),
    [](const ::testing::TestParamInfo<SeedCase>& info) { return info.param.what; });

TEST(CorrectionPass, SeedsThatAreNotNumbersAreReportedInvalid) {
  const Dib image(20, 20, [](int, int) { return kDarkRed; });
  EyeReport reports[2];
  image.Pass({EyePoint{kNaN, 0.5f, 3.0f}, EyePoint{1.0f, 0.5f, 3.0f}}, reports);
  EXPECT_FALSE(reports[0].seedValid);
  EXPECT_TRUE(reports[1].seedValid);
  EXPECT_EQ(reports[1].seedColumn, 20);
}

struct SmallImageCase {
  const char* what;
  int width, height;
};

class SmallImages : public ::testing::TestWithParam<SmallImageCase> {};

TEST_P(SmallImages, AlwaysUseTheDisc) {
  const SmallImageCase& c = GetParam();
  const Dib image(c.width, c.height, [](int, int) { return kDarkRed; });
  EyeReport report;
  int32_t result = -1;
  const std::vector<uint8_t> destination = image.Pass({image.PointAt(c.width / 2, c.height / 2)}, &report, &result);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(report.outcome, EyeOutcome::DiscFallback);
  EXPECT_FALSE(report.search.accepted);
  EXPECT_LT(RedExcess(image.Get(destination, c.width / 2, c.height / 2)), RedExcess(kDarkRed) / 2);
  ExpectUnchangedOutside(image, destination, {report.region});
}

INSTANTIATE_TEST_SUITE_P(Sizes, SmallImages,
                         ::testing::Values(SmallImageCase{"FiveWide", 5, 40}, SmallImageCase{"FiveHigh", 40, 5},
                                           SmallImageCase{"OnePixel", 1, 1}, SmallImageCase{"ThreeWide", 3, 200}),
                         [](const ::testing::TestParamInfo<SmallImageCase>& info) { return info.param.what; });

// ---------------------------------------------------------------------------
// Several eyes and the buffers

// Two dark pupils 30 pixels apart: their regions overlap over 70 columns.
Bgr TwoPupils(int x, int y) { return InDisc(x, y, 60, 60, 8) || InDisc(x, y, 90, 60, 8) ? kDarkRed : kPaleIris; }

TEST(CorrectionPass, OverlappingEyesAreAnalysedOnTheSourceAndRecolouredTwice) {
  const Dib image(200, 150, TwoPupils);
  const EyePoint first = image.PointAt(60, 60);
  const EyePoint second = image.PointAt(90, 60);
  std::vector<EyeReport> alone = CapturingReports(2);
  image.Pass({first}, &alone[0]);
  image.Pass({second}, &alone[1]);
  std::vector<EyeReport> both = CapturingReports(2);
  int32_t result = -1;
  const std::vector<uint8_t> destination = image.Pass({first, second}, both.data(), &result);

  EXPECT_EQ(result, 1);
  ASSERT_EQ(both[0].outcome, EyeOutcome::PupilFound);
  ASSERT_EQ(both[1].outcome, EyeOutcome::PupilFound);
  // The second eye's analysis does not see the first eye's correction.
  EXPECT_EQ(both[0].softenedMask, alone[0].softenedMask);
  EXPECT_EQ(both[1].softenedMask, alone[1].softenedMask);
  std::vector<uint8_t> expected = image.bytes;
  ApplyMask(image, expected, alone[0]);
  ApplyMask(image, expected, alone[1]);
  EXPECT_EQ(destination, expected);
  ExpectUnchangedOutside(image, destination, {both[0].region, both[1].region});
}

TEST(CorrectionPass, SameEyeTwiceFindsTheSameMaskAndRecoloursTwice) {
  const Dib image(200, 150, TwoPupils);
  const EyePoint eye = image.PointAt(60, 60);
  std::vector<EyeReport> reports = CapturingReports(2);
  const std::vector<uint8_t> twice = image.Pass({eye, eye}, reports.data());
  const std::vector<uint8_t> once = image.Pass({eye});
  // Both analyses see the source: the same attempt finds the same pupil.
  EXPECT_EQ(reports[0].search.attempt, 0);
  EXPECT_EQ(reports[1].search.attempt, 0);
  EXPECT_EQ(reports[0].softenedMask, reports[1].softenedMask);
  EXPECT_EQ(reports[0].search.area, reports[1].search.area);
  std::vector<uint8_t> expected = image.bytes;
  ApplyMask(image, expected, reports[0]);
  ApplyMask(image, expected, reports[0]);
  EXPECT_EQ(twice, expected);
  EXPECT_NE(twice, once);
}

TEST(CorrectionPass, SameBufferIsCorrectedInPlaceWithEachEyeSeeingTheEarlierOnes) {
  const Dib image(200, 150, TwoPupils);
  const EyePoint eye = image.PointAt(60, 60);
  const EyePoint other = image.PointAt(90, 60);

  std::vector<uint8_t> inPlace = image.bytes;
  const std::vector<EyePoint> one = {eye, other};
  EXPECT_EQ(redeye::RunCorrectionPass(image.width, image.height, inPlace.data(), inPlace.data(), one.data(), 2), 1);
  EXPECT_EQ(inPlace, image.Pass(one));

  // The same eye twice in place: the second analysis sees the first correction.
  std::vector<uint8_t> twiceInPlace = image.bytes;
  const std::vector<EyePoint> twice = {eye, eye};
  EyeReport reports[2];
  redeye::RunCorrectionPass(image.width, image.height, twiceInPlace.data(), twiceInPlace.data(), twice.data(), 2,
                            reports);
  EXPECT_EQ(reports[0].search.attempt, 0);
  // The pupil is grey by now: red enough only for a low threshold, if any.
  EXPECT_NE(reports[1].search.attempt, 0);
  Dib corrected = image;
  corrected.bytes = image.Pass({eye});
  EXPECT_EQ(twiceInPlace, corrected.Pass({eye}));
}

TEST(CorrectionPass, PartlyOverlappingBuffersAreCopiedWhole) {
  // Destination one row before or after the source in one block: the copy
  // must behave as if the buffers were apart.
  const Dib image(21, 12, [](int x, int y) { return FromRgb(uint8_t(x * 11), uint8_t(y * 13), uint8_t(x ^ y)); });
  const size_t size = image.bytes.size();
  const EyePoint outside{2.0f, 0.5f, 3.0f};
  for (const bool destinationFirst : {true, false}) {
    SCOPED_TRACE(destinationFirst);
    std::vector<uint8_t> block(size + image.stride, 0);
    uint8_t* source = block.data() + (destinationFirst ? image.stride : 0);
    uint8_t* destination = block.data() + (destinationFirst ? 0 : image.stride);
    std::memcpy(source, image.bytes.data(), size);
    EXPECT_EQ(redeye::RunCorrectionPass(image.width, image.height, source, destination, &outside, 1), 0);
    EXPECT_EQ(std::memcmp(destination, image.bytes.data(), size), 0);
  }
}

TEST(CorrectionPass, SeedsOutsideLeaveAnExactCopy) {
  const Dib image(21, 12, [](int x, int y) { return FromRgb(uint8_t(x * 11), uint8_t(y * 13), 200); });
  int32_t result = -1;
  const std::vector<uint8_t> destination =
      image.Pass({EyePoint{1.0f, 0.5f, 3.0f}, EyePoint{0.5f, 1.0f, 3.0f}, EyePoint{-1.0f, 0.5f, 3.0f}}, nullptr,
                 &result);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(destination, image.bytes);
}

TEST(CorrectionPass, ResultIsOneWhenAnyEyeWasInside) {
  const Dib image(60, 60, [](int, int) { return kDarkRed; });
  int32_t result = -1;
  image.Pass({EyePoint{2.0f, 0.5f, 3.0f}, image.PointAt(30, 30), EyePoint{-2.0f, 0.5f, 3.0f}}, nullptr, &result);
  EXPECT_EQ(result, 1);
}

TEST(CorrectionPass, ThirdValueOfAPointHasNoEffect) {
  const Dib image(200, 150, TwoPupils);
  const EyePoint eye = image.PointAt(60, 60);
  const std::vector<uint8_t> reference = image.Pass({eye});
  for (const float extra : {-7.0f, 0.0f, 1e30f, kNaN, kInfinity}) {
    EyePoint changed = eye;
    changed.extra = extra;
    EXPECT_EQ(image.Pass({changed}), reference) << extra;
  }
}

// ---------------------------------------------------------------------------
// Region images that cannot be made, and exceptions

int eightBitCreates = 0;
int twentyFourBitCreates = 0;
int FailColourImages(long, long, unsigned short bitsPerPixel) { return bitsPerPixel == 24 ? 1 : 0; }
int FailFirstMaskImage(long, long, unsigned short bitsPerPixel) {
  return bitsPerPixel == 8 && ++eightBitCreates == 1 ? 1 : 0;
}
int ThrowOnSecondColourImage(long, long, unsigned short bitsPerPixel) {
  return bitsPerPixel == 24 && ++twentyFourBitCreates == 2 ? 2 : 0;
}
int ThrowInSearchOfSecondEye(long, long, unsigned short bitsPerPixel) {
  if (bitsPerPixel == 24) ++twentyFourBitCreates;
  return bitsPerPixel == 8 && twentyFourBitCreates == 2 && ++eightBitCreates == 3 ? 2 : 0;
}

class ImageFailure : public ::testing::Test {
protected:
  void SetUp() override { eightBitCreates = twentyFourBitCreates = 0; }
  void TearDown() override { host::testing::SetCreateHook(nullptr); }
};

TEST_F(ImageFailure, EyeIsSkippedWhenItsColourImageCannotBeMade) {
  const Dib image(200, 150, TwoPupils);
  host::testing::SetCreateHook(FailColourImages);
  EyeReport report;
  int32_t result = -1;
  const std::vector<uint8_t> destination = image.Pass({image.PointAt(60, 60)}, &report, &result);
  host::testing::SetCreateHook(nullptr);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(report.outcome, EyeOutcome::ImagesFailed);
  EXPECT_EQ(destination, image.bytes);
}

TEST_F(ImageFailure, EyeIsSkippedWhenItsMaskCannotBeMadeAndTheNextIsCorrected) {
  const Dib image(200, 150, TwoPupils);
  host::testing::SetCreateHook(FailFirstMaskImage);
  EyeReport reports[2];
  int32_t result = -1;
  const std::vector<uint8_t> destination =
      image.Pass({image.PointAt(60, 60), image.PointAt(90, 60)}, reports, &result);
  host::testing::SetCreateHook(nullptr);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(reports[0].outcome, EyeOutcome::ImagesFailed);
  EXPECT_EQ(reports[1].outcome, EyeOutcome::PupilFound);
  EXPECT_EQ(destination, image.Pass({image.PointAt(90, 60)}));
}

TEST_F(ImageFailure, ExceptionLeavesTheCopyAndTheEyesCorrectedSoFar) {
  for (const auto hook : {ThrowOnSecondColourImage, ThrowInSearchOfSecondEye}) {
    SetUp();
    const Dib image(200, 150, TwoPupils);
    const std::vector<EyePoint> points = {image.PointAt(60, 60), image.PointAt(90, 60)};
    std::vector<uint8_t> destination(image.bytes.size(), 0x77);
    host::testing::SetCreateHook(hook);
    EXPECT_THROW(redeye::RunCorrectionPass(image.width, image.height, image.bytes.data(), destination.data(),
                                           points.data(), 2),
                 std::bad_alloc);
    host::testing::SetCreateHook(nullptr);
    EXPECT_EQ(destination, image.Pass({points[0]}));
  }
}

// ---------------------------------------------------------------------------
// Through the filter

struct FilterDeleter {
  void operator()(TParamFilter* filter) const { delete filter; }
};

TEST(FilterProcess, CorrectsThePointsSetAsText) {
  const Dib image(200, 150, TwoPupils);
  std::unique_ptr<TParamFilter, FilterDeleter> filter(CreateInstance());
  ASSERT_NE(filter, nullptr);

  std::vector<uint8_t> untouched(image.bytes.size(), 0x77);
  EXPECT_EQ(filter->Process(image.width, image.height, image.bytes.data(), untouched.data(), 0), 0);
  EXPECT_EQ(untouched, std::vector<uint8_t>(image.bytes.size(), 0x77));

  // 60.5 / 200 and 60.5 / 150 to three decimals: seeds (60, 60) and (90, 60).
  filter->SetParams("REDE NUM2 PT0.303,0.403,3.00 PT0.453,0.403,3.00;");
  const std::string before = filter->GetParams();
  std::vector<uint8_t> destination(image.bytes.size(), 0x77);
  EXPECT_EQ(filter->Process(image.width, image.height, image.bytes.data(), destination.data(), 12345), 1);
  EXPECT_EQ(destination,
            image.Pass({EyePoint{0.303f, 0.403f, 3.0f}, EyePoint{0.453f, 0.403f, 3.0f}}));
  EXPECT_NE(destination, image.bytes);
  // Process changes nothing of the filter.
  EXPECT_EQ(before, filter->GetParams());
}

TEST(FilterProcess, SkipsPointsOutsideAndLeavesTheCopy) {
  const Dib image(64, 48, [](int, int) { return kDarkRed; });
  std::unique_ptr<TParamFilter, FilterDeleter> filter(CreateInstance());
  ASSERT_NE(filter, nullptr);
  filter->SetParams("REDE NUM1 PT1.000,0.500,3.00;");
  std::vector<uint8_t> destination(image.bytes.size(), 0x77);
  EXPECT_EQ(filter->Process(image.width, image.height, image.bytes.data(), destination.data(), 0), 0);
  EXPECT_EQ(destination, image.bytes);
}

} // namespace

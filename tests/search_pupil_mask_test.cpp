// The pupil mask search: the threshold schedule, the redness and circularity
// tests, and whole searches over small hand-made eye regions.
#include "redeye/SearchPupilMask.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "host/Image.h"
#include "test_support.h"

namespace {

using redeye::kSearchAttempts;

// ---------------------------------------------------------------------------
// Threshold schedule

TEST(SearchThreshold, FollowsTheScheduleAsThirtyTwoBitFloats) {
  // 2.0 + 0.2f m summed in double, then rounded: 0.199999973 (not 0.2f) at m = -9.
  const float expected[kSearchAttempts] = {
      2.0f,       2.20000005f, 1.79999995f,  2.4000001f,   1.60000002f,
      2.5999999f, 1.39999998f, 2.79999995f,  1.20000005f,  3.0f,
      1.0f,       3.20000005f, 0.799999952f, 3.4000001f,   0.599999964f,
      3.5999999f, 0.399999976f, 3.79999995f, 0.199999973f, 4.0f};
  for (int attempt = 0; attempt < kSearchAttempts; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_EQ(redeye::SearchThreshold(attempt), expected[attempt]);
  }
  EXPECT_NE(redeye::SearchThreshold(18), 0.2f);
  EXPECT_NE(redeye::SearchThreshold(12), 0.8f);
}

// ---------------------------------------------------------------------------
// Redness

TEST(RednessRatio, IsExactQuotientOfIntegerSquares) {
  EXPECT_EQ(redeye::RednessRatio(10, 7, 0), 2.0);
  EXPECT_EQ(redeye::RednessRatio(200, 100, 100), 40000.0 / 20001.0);
  EXPECT_EQ(redeye::RednessRatio(0, 0, 0), 0.0);
  EXPECT_EQ(redeye::RednessRatio(255, 0, 0), 65025.0);
  EXPECT_EQ(redeye::RednessRatio(0, 255, 255), 0.0);
  EXPECT_EQ(redeye::RednessRatio(255, 255, 255), 65025.0 / 130051.0);
}

struct RednessTieCase {
  const char* what;
  uint8_t red, green, blue;
  // Attempts whose mask holds the pixel as 255; every other attempt gives 0.
  std::vector<int> redAttempts;
};

class RednessTies : public ::testing::TestWithParam<RednessTieCase> {};

TEST_P(RednessTies, MaskValueFollowsThresholdOfEachAttempt) {
  const RednessTieCase& c = GetParam();
  for (int attempt = 0; attempt < kSearchAttempts; ++attempt) {
    SCOPED_TRACE(attempt);
    bool red = false;
    for (int a : c.redAttempts) red = red || a == attempt;
    EXPECT_EQ(redeye::RednessMaskValue(c.red, c.green, c.blue, redeye::SearchThreshold(attempt)),
              red ? 255 : 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Pixels, RednessTies,
    ::testing::Values(
        // Ratio exactly 2.0: a tie with attempt 0 is red; above 2 it is not.
        RednessTieCase{"ExactlyTwo", 10, 7, 0, {0, 2, 4, 6, 8, 10, 12, 14, 16, 18}},
        // Ratio 1.9999: just below 2.0, red only under the thresholds below 2.
        RednessTieCase{"JustBelowTwo", 200, 100, 100, {2, 4, 6, 8, 10, 12, 14, 16, 18}},
        // Ratio exactly 0.25 lies between 0.399999976 and 0.199999973.
        RednessTieCase{"Quarter", 1, 1, 1, {18}},
        // Pure blue never reaches the lowest threshold.
        RednessTieCase{"PureBlue", 0, 0, 255, {}},
        // Pure red passes every threshold.
        RednessTieCase{"PureRed", 255, 0, 0,
                       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}}),
    [](const ::testing::TestParamInfo<RednessTieCase>& info) { return info.param.what; });

// ---------------------------------------------------------------------------
// Circularity

struct CircularityCase {
  const char* what;
  int32_t area;
  float length;
  bool accepted;
  double q;  // expected q, exactly: the constants are 3.141592 and 6.283184, not pi
};

class Circularity : public ::testing::TestWithParam<CircularityCase> {};

TEST_P(Circularity, AcceptsOnlyStrictlyInsideTheBounds) {
  const CircularityCase& c = GetParam();
  double q = -1.0;
  EXPECT_EQ(redeye::IsCircular(c.area, c.length, &q), c.accepted);
  EXPECT_EQ(q, c.q);
  EXPECT_EQ(redeye::IsCircular(c.area, c.length, nullptr), c.accepted);
}

INSTANTIATE_TEST_SUITE_P(
    Values, Circularity,
    ::testing::Values(
        CircularityCase{"Area100Length40", 100, 40.0f, true, 0.8862268058559419},
        CircularityCase{"Area100Length30", 100, 30.0f, true, 1.181635741141256},
        CircularityCase{"Area100Length50", 100, 50.0f, false, 0.7089814446847534},
        // A perfect circle of radius 10 as the constants see it.
        CircularityCase{"PerfectCircle", 314, 62.83184f, true, 0.9997466005375512},
        CircularityCase{"NoArea", 0, 40.0f, false, 0.0},
        // A failed trace: the length is not positive, no division is made.
        CircularityCase{"NoLength", 100, 0.0f, false, 0.0},
        CircularityCase{"NegativeLength", 100, -40.0f, false, 0.0},
        CircularityCase{"NaNLength", 100, std::numeric_limits<float>::quiet_NaN(), false, 0.0}),
    [](const ::testing::TestParamInfo<CircularityCase>& info) { return info.param.what; });

TEST(CircularityBounds, AreTheThirtyTwoBitFloatsAndStrict) {
  const double lower = 0.800000011920929;   // 0.8f
  const double upper = 1.2000000476837158;  // 1.2f
  EXPECT_FALSE(redeye::WithinCircularityBounds(lower));
  EXPECT_TRUE(redeye::WithinCircularityBounds(std::nextafter(lower, 2.0)));
  EXPECT_FALSE(redeye::WithinCircularityBounds(upper));
  EXPECT_TRUE(redeye::WithinCircularityBounds(std::nextafter(upper, 0.0)));
  // The double 0.8 lies below the float bound and is refused; the double 1.2
  // lies below the float bound too and is accepted.
  EXPECT_FALSE(redeye::WithinCircularityBounds(0.8));
  EXPECT_TRUE(redeye::WithinCircularityBounds(1.2));
  EXPECT_TRUE(redeye::WithinCircularityBounds(1.0));
  EXPECT_FALSE(redeye::WithinCircularityBounds(std::numeric_limits<double>::quiet_NaN()));
}

// ---------------------------------------------------------------------------
// Whole searches over hand-made regions

using test_support::Bgr;
using test_support::FromRgb;
using test_support::InDisc;
using test_support::kBrightRed;
using test_support::kDarkIris;
using test_support::kDarkRed;
using test_support::kPaleIris;

// Four colours of luma 60, so that no edge lies between them:
constexpr Bgr kRedAbove2_6 = FromRgb(100, 43, 43);  // ratio 2.703
constexpr Bgr kRed2_087 = FromRgb(94, 46, 46);      // red at 2.0, not at 2.2
constexpr Bgr kRed2_275 = FromRgb(96, 45, 45);      // red at 2.2, not at 2.4
constexpr Bgr kRed1_874 = FromRgb(91, 47, 47);      // red at 1.8, not at 2.0

using Painter = Bgr (*)(int x, int y);

// A region image and an untouched mask, both made as the correction pass makes them.
class RegionImages {
public:
  RegionImages(int width, int height, Painter paint) {
    colour.Create(width, height, 24);
    mask.Create(width, height, 8);
    for (int y = 0; y < height; ++y) {
      unsigned char* row = colour.GetLine(y);
      for (int x = 0; x < width; ++x) {
        const Bgr p = paint(x, y);
        row[3 * x] = p.blue;
        row[3 * x + 1] = p.green;
        row[3 * x + 2] = p.red;
      }
    }
  }

  int32_t CountMask(uint8_t value) {
    int32_t count = 0;
    for (long y = 0; y < mask.GetHeight(); ++y)
      for (long x = 0; x < mask.GetWidth(); ++x) count += mask.GetLine(y)[x] == value;
    return count;
  }

  host::TImage colour;
  host::TImage mask;
};

struct SearchCase {
  const char* what;
  int width, height;
  Painter paint;
  int seedX, seedY;
  int acceptedAttempt;        // -1: refused at every threshold
  int32_t minArea, maxArea;   // of the accepted pupil
};

class WholeSearch : public ::testing::TestWithParam<SearchCase> {};

TEST_P(WholeSearch, AcceptsAtTheExpectedAttemptOrRefusesAll) {
  const SearchCase& c = GetParam();
  RegionImages images(c.width, c.height, c.paint);
  redeye::SearchReport report;
  const bool accepted = redeye::SearchPupilMask(images.colour, images.mask, c.seedX, c.seedY, &report);

  EXPECT_EQ(accepted, c.acceptedAttempt >= 0);
  EXPECT_EQ(report.accepted, accepted);
  EXPECT_EQ(report.attempt, c.acceptedAttempt);
  if (!accepted) {
    EXPECT_EQ(report.attemptsTried, kSearchAttempts);
    for (int attempt = 0; attempt < kSearchAttempts; ++attempt) {
      SCOPED_TRACE(attempt);
      const redeye::AttemptReport& a = report.attempts[attempt];
      EXPECT_EQ(a.threshold, redeye::SearchThreshold(attempt));
      EXPECT_FALSE(redeye::IsCircular(a.area, a.contourLength, nullptr));
    }
    return;
  }
  EXPECT_EQ(report.attemptsTried, c.acceptedAttempt + 1);
  EXPECT_EQ(report.threshold, redeye::SearchThreshold(c.acceptedAttempt));
  EXPECT_GE(report.area, c.minArea);
  EXPECT_LE(report.area, c.maxArea);
  EXPECT_TRUE(redeye::WithinCircularityBounds(report.circularity));
  const redeye::AttemptReport& last = report.attempts[c.acceptedAttempt];
  EXPECT_EQ(last.area, report.area);
  EXPECT_EQ(last.contourLength, report.contourLength);
  EXPECT_EQ(last.circularity, report.circularity);
  // Every earlier attempt was refused.
  for (int attempt = 0; attempt < c.acceptedAttempt; ++attempt)
    EXPECT_FALSE(redeye::IsCircular(report.attempts[attempt].area, report.attempts[attempt].contourLength, nullptr))
        << attempt;
  // The accepted pupil is 255 on 0, as the component selection left it.
  EXPECT_EQ(images.CountMask(255), report.area);
  EXPECT_EQ(images.CountMask(0), c.width * c.height - report.area);
  EXPECT_EQ(images.mask.GetLine(c.seedY)[c.seedX], 255);
}

Bgr DarkPupilOnPaleIris(int x, int y) { return InDisc(x, y, 50, 50, 8) ? kDarkRed : kPaleIris; }
Bgr BrightPupilOnDarkIris(int x, int y) { return InDisc(x, y, 50, 50, 8) ? kBrightRed : kDarkIris; }
Bgr RatioTwoPupil(int x, int y) { return InDisc(x, y, 50, 50, 8) ? FromRgb(10, 7, 0) : FromRgb(50, 50, 50); }
Bgr RatioJustBelowTwoPupil(int x, int y) {
  return InDisc(x, y, 50, 50, 8) ? FromRgb(200, 100, 100) : FromRgb(200, 200, 200);
}
Bgr AllRed(int, int) { return kDarkRed; }
Bgr AllBlue(int, int) { return FromRgb(0, 0, 255); }
Bgr AllGreen(int, int) { return FromRgb(0, 255, 0); }
Bgr RedCross(int x, int y) {
  const bool horizontal = x >= 20 && x <= 80 && y >= 46 && y <= 53;
  const bool vertical = y >= 20 && y <= 80 && x >= 46 && x <= 53;
  return horizontal || vertical ? kDarkRed : kPaleIris;
}
// A small disc with an arm that is red down to `armColour`'s ratio, inside a
// large disc that turns red only at 1.8: the component at the seed is round at
// the highest and the lowest of the thresholds involved, irregular between.
Bgr Nested(int x, int y, Bgr armColour) {
  if (InDisc(x, y, 50, 50, 10)) return kRedAbove2_6;
  if (x >= 58 && x <= 88 && y >= 47 && y <= 52) return armColour;
  if (InDisc(x, y, 50, 50, 42)) return kRed1_874;
  return kPaleIris;
}
Bgr NestedArmRedFrom2_0(int x, int y) { return Nested(x, y, kRed2_087); }
Bgr NestedArmRedFrom2_2(int x, int y) { return Nested(x, y, kRed2_275); }

INSTANTIATE_TEST_SUITE_P(
    Regions, WholeSearch,
    ::testing::Values(
        // A pupil darker than its iris: the edges fall outside it, found at once.
        SearchCase{"DarkPupilFoundAtFirstThreshold", 100, 100, DarkPupilOnPaleIris, 50, 50, 0, 150, 210},
        // The pupil's ratio is exactly 2.0: a tie is red, so attempt 0 finds it.
        SearchCase{"RatioTieIsRedAtFirstThreshold", 100, 100, RatioTwoPupil, 50, 50, 0, 150, 210},
        // Ratio 1.9999: empty masks at 2.0 and 2.2, found at 1.8.
        SearchCase{"RatioJustBelowTwoFoundAtThirdThreshold", 100, 100, RatioJustBelowTwoPupil, 50, 50, 2, 150,
                   210},
        // Irregular at 2.0, round at 2.2 and at 1.8: 2.2 is tried first and wins.
        SearchCase{"HigherThresholdTriedBeforeLower", 100, 100, NestedArmRedFrom2_0, 50, 50, 1, 250, 330},
        // Irregular at 2.0 and 2.2, round at 1.8 and 2.4: 1.8 is tried first and wins.
        SearchCase{"LowerThresholdTriedBeforeNextHigher", 100, 100, NestedArmRedFrom2_2, 50, 50, 2, 5200, 5700},
        // A pupil brighter than its iris keeps a ring of edge values (neither
        // 0 nor 255) that the component selection treats as foreign labels.
        SearchCase{"BrightPupilRefusedAtEveryThreshold", 100, 100, BrightPupilOnDarkIris, 50, 50, -1, 0, 0},
        SearchCase{"AllBlueRefused", 100, 100, AllBlue, 50, 50, -1, 0, 0},
        SearchCase{"AllGreenRefused", 100, 100, AllGreen, 50, 50, -1, 0, 0},
        // Red beyond the window reaches the rejection frame.
        SearchCase{"RedLargerThanRegionRefused", 100, 100, AllRed, 50, 50, -1, 0, 0},
        SearchCase{"IrregularRedRefused", 100, 100, RedCross, 50, 50, -1, 0, 0},
        // Regions narrower or lower than 6 pixels hold no component.
        SearchCase{"NarrowRegionRefused", 5, 40, AllRed, 2, 20, -1, 0, 0},
        SearchCase{"LowRegionRefused", 40, 5, AllRed, 20, 2, -1, 0, 0},
        // A seed on the iris beside the pupil finds nothing.
        SearchCase{"SeedOffThePupilRefused", 100, 100, DarkPupilOnPaleIris, 20, 20, -1, 0, 0}),
    [](const ::testing::TestParamInfo<SearchCase>& info) { return info.param.what; });

TEST(WholeSearch, BrightPupilKeepsMaskValuesBetweenTheTwoLevelsAfterEdgeRemoval) {
  // Why the bright pupil is refused: its rim is not 255 after the edges are
  // taken off, and that breaks it into pieces the labelling keeps apart.
  RegionImages images(100, 100, BrightPupilOnDarkIris);
  redeye::SearchReport report;
  ASSERT_FALSE(redeye::SearchPupilMask(images.colour, images.mask, 50, 50, &report));
  for (int attempt = 0; attempt < kSearchAttempts; ++attempt) EXPECT_EQ(report.attempts[attempt].area, 0) << attempt;
}

TEST(WholeSearch, DarkPupilMaskCoversThePupilCore) {
  RegionImages images(100, 100, DarkPupilOnPaleIris);
  ASSERT_TRUE(redeye::SearchPupilMask(images.colour, images.mask, 50, 50, nullptr));
  for (int y = 0; y < 100; ++y)
    for (int x = 0; x < 100; ++x) {
      if (InDisc(x, y, 50, 50, 6)) {
        EXPECT_EQ(images.mask.GetLine(y)[x], 255) << x << "," << y;
      }
      if (!InDisc(x, y, 50, 50, 9)) {
        EXPECT_EQ(images.mask.GetLine(y)[x], 0) << x << "," << y;
      }
    }
}

TEST(WholeSearch, ReadsTheColourImageOnly) {
  RegionImages images(100, 100, DarkPupilOnPaleIris);
  host::TImage before(images.colour);
  ASSERT_TRUE(redeye::SearchPupilMask(images.colour, images.mask, 50, 50, nullptr));
  EXPECT_EQ(std::memcmp(before.GetBits(), images.colour.GetBits(), static_cast<size_t>(before.GetSize())), 0);
}

TEST(WholeSearch, SameResultOnTopDownImages) {
  // The search reaches rows through GetLine only, so the storage order is irrelevant.
  RegionImages bottomUp(100, 100, DarkPupilOnPaleIris);
  host::TImage colour;
  colour.Create(100, -100, 24);
  host::TImage mask;
  mask.Create(100, -100, 8);
  for (int y = 0; y < 100; ++y) std::memcpy(colour.GetLine(y), bottomUp.colour.GetLine(y), 300);
  redeye::SearchReport a, b;
  ASSERT_TRUE(redeye::SearchPupilMask(bottomUp.colour, bottomUp.mask, 50, 50, &a));
  ASSERT_TRUE(redeye::SearchPupilMask(colour, mask, 50, 50, &b));
  EXPECT_EQ(a.attempt, b.attempt);
  EXPECT_EQ(a.area, b.area);
  for (int y = 0; y < 100; ++y) EXPECT_EQ(std::memcmp(bottomUp.mask.GetLine(y), mask.GetLine(y), 100), 0) << y;
}

// ---------------------------------------------------------------------------
// Working images that cannot be made

int failingCreates = 0;
int FailEightBitImages(long, long, unsigned short bitsPerPixel) {
  if (bitsPerPixel != 8) return 0;
  ++failingCreates;
  return 1;
}
int ThrowOnThirdEightBitImage(long, long, unsigned short bitsPerPixel) {
  if (bitsPerPixel != 8) return 0;
  return ++failingCreates == 3 ? 2 : 0;
}

class WorkingImageFailure : public ::testing::Test {
protected:
  void SetUp() override { failingCreates = 0; }
  void TearDown() override { host::testing::SetCreateHook(nullptr); }
};

TEST_F(WorkingImageFailure, RefusesWithoutTouchingTheMask) {
  RegionImages images(100, 100, DarkPupilOnPaleIris);
  std::memset(images.mask.GetBits(), 0x5a, static_cast<size_t>(images.mask.GetSize()));
  host::testing::SetCreateHook(FailEightBitImages);
  redeye::SearchReport report;
  EXPECT_FALSE(redeye::SearchPupilMask(images.colour, images.mask, 50, 50, &report));
  host::testing::SetCreateHook(nullptr);
  EXPECT_EQ(failingCreates, 3);
  EXPECT_EQ(report.attemptsTried, 0);
  EXPECT_EQ(images.CountMask(0x5a), 100 * 100);
}

TEST_F(WorkingImageFailure, ExceptionPassesWithTheWorkingImagesReleased) {
  // Leaks of the two images made before the throw would show under the leak checker.
  RegionImages images(100, 100, DarkPupilOnPaleIris);
  host::testing::SetCreateHook(ThrowOnThirdEightBitImage);
  EXPECT_THROW(redeye::SearchPupilMask(images.colour, images.mask, 50, 50, nullptr), std::bad_alloc);
}

} // namespace

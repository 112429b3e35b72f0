// The pupil search against a plain transcription of its steps: every
// attempt builds the redness mask pixel by pixel, takes the edges off and
// calls the host's dilation and erosion through IPL headers, as the steps
// are described, with no shared per-eye data, no skipped attempts and no
// cropping. On many generated regions of both storage orders the search
// must give the same answer, the same mask and the same per-attempt results.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "golden_cases.h"
#include "plain_steps.h"
#include "row_loops.h"
#include "host/Image.h"
#include "host/Ipl.h"
#include "redeye/FindPupilComponent.h"
#include "redeye/MeasureContourLength.h"
#include "redeye/SearchPupilMask.h"

namespace {

using host::TImage;

struct Outcome {
  bool accepted = false;
  std::vector<uint8_t> mask;  // picture rows, top first
  std::vector<redeye::AttemptReport> attempts;
};

std::vector<uint8_t> Rows(TImage& image) {
  std::vector<uint8_t> rows;
  for (long row = 0; row < image.GetHeight(); ++row) {
    const uint8_t* line = image.GetLine(row);
    rows.insert(rows.end(), line, line + image.GetWidth());
  }
  return rows;
}

Outcome Reference(TImage& colour, TImage& mask, int32_t seedX, int32_t seedY) {
  Outcome outcome;
  TImage scratch(mask), edge(mask), luma(mask);
  const long width = mask.GetWidth(), height = mask.GetHeight();
  for (long row = 0; row < height; ++row) {
    const uint8_t* pixel = colour.GetLine(row);
    for (long x = 0; x < width; ++x, pixel += 3)
      luma.GetLine(row)[x] = static_cast<uint8_t>((19595u * pixel[2] + 38469u * pixel[1] + 7471u * pixel[0]) >> 16);
  }
  {
    host::TIplImage lumaHeader(&luma), edgeHeader(&edge);
    host::iplFixedFilter(lumaHeader, edgeHeader, host::IPL_LAPLACIAN_3x3);
  }
  for (int attempt = 0; attempt < redeye::kSearchAttempts; ++attempt) {
    const float threshold = redeye::SearchThreshold(attempt);
    for (long row = 0; row < height; ++row) {
      const uint8_t* pixel = colour.GetLine(row);
      for (long x = 0; x < width; ++x, pixel += 3) {
        const int value = redeye::RednessMaskValue(pixel[2], pixel[1], pixel[0], threshold) - edge.GetLine(row)[x];
        mask.GetLine(row)[x] = static_cast<uint8_t>(value > 0 ? value : 0);
      }
    }
    {
      host::TIplImage maskHeader(&mask), scratchHeader(&scratch);
      host::iplDilate(maskHeader, scratchHeader, 2);
      host::iplErode(scratchHeader, maskHeader, 2);
      host::iplErode(maskHeader, scratchHeader, 2);
      host::iplDilate(scratchHeader, maskHeader, 2);
    }
    const int32_t area = redeye::FindPupilComponent(mask, seedX, seedY);
    const float length = redeye::MeasureContourLength(mask);
    double q = 0.0;
    const bool accepted = redeye::IsCircular(area, length, &q);
    outcome.attempts.push_back({threshold, area, length, q});
    if (accepted) {
      outcome.accepted = true;
      break;
    }
  }
  outcome.mask = Rows(mask);
  return outcome;
}

// A region with a few red blobs of assorted redness, flat or grainy, on
// skin or on noise; some blobs reach the border. The seed is mostly the
// first blob's centre, else anywhere.
golden::Picture MakeRegion(int width, int height, uint64_t seed, int32_t* seedX, int32_t* seedY) {
  golden::Random random(seed);
  *seedX = random.Between(0, width - 1);
  *seedY = random.Between(0, height - 1);
  golden::Picture picture = golden::Skin(width, height, seed, random.Between(0, 1) ? golden::kSkin : golden::kWarmSkin);
  if (random.Between(0, 3) == 0) golden::Fill(picture, {100, 100, 120}, random, 60);
  const int blobs = random.Between(0, 4);
  const bool seedOnBlob = random.Between(0, 3) != 0;
  const golden::Colour reds[] = {golden::kPupil, golden::kPaleRed, golden::kDullRed, {30, 40, 160}, {60, 30, 230}};
  for (int i = 0; i < blobs; ++i) {
    const int x = random.Between(0, width - 1), y = random.Between(0, height - 1);
    if (i == 0 && seedOnBlob) {
      *seedX = x;
      *seedY = y;
    }
    golden::Disc(picture, x, y, random.Between(1, 25), reds[random.Between(0, 4)], random,
                 random.Between(0, 2) == 0 ? random.Between(0, 12) : 0);
  }
  if (random.Between(0, 4) == 0) golden::Pinwheel(picture, width / 2, height / 2, random);
  return picture;
}

// Compares the search on one region, stored both ways up, with its plain
// transcription, with RefusedMask::kAnything and under every kind of row
// loops; `*accepted` tells the answer.
void CompareWithPlainSteps(const golden::Picture& picture, int width, int height, int32_t seedX, int32_t seedY,
                           const std::string& name, bool* accepted) {
  for (bool topDown : {false, true}) {
    const long signedHeight = topDown ? -height : height;
    TImage colour;
    colour.Create(width, signedHeight, 24);
    for (int row = 0; row < height; ++row)
      std::memcpy(colour.GetLine(row), const_cast<golden::Picture&>(picture).At(0, row),
                  static_cast<std::size_t>(width) * 3);
    TImage referenceMask, searchMask;
    referenceMask.Create(width, signedHeight, 8);
    searchMask.Create(width, signedHeight, 8);

    const Outcome expected = Reference(colour, referenceMask, seedX, seedY);
    // The plain steps of the fuzz target (own filters, no host calls) agree.
    {
      std::vector<uint8_t> rows;
      for (int row = 0; row < height; ++row)
        rows.insert(rows.end(), colour.GetLine(row), colour.GetLine(row) + 3 * width);
      const plain::SearchResult fromPlain = plain::Search(rows.data(), width, height, seedX, seedY, !topDown);
      ASSERT_EQ(fromPlain.accepted, expected.accepted) << name << (topDown ? " top-down" : " bottom-up");
      ASSERT_EQ(fromPlain.mask, expected.mask) << name << (topDown ? " top-down" : " bottom-up");
      ASSERT_EQ(fromPlain.attempts.size(), expected.attempts.size()) << name;
      for (std::size_t k = 0; k < expected.attempts.size(); ++k) {
        ASSERT_EQ(fromPlain.attempts[k].area, expected.attempts[k].area) << name << " attempt " << k;
        ASSERT_EQ(std::bit_cast<uint32_t>(fromPlain.attempts[k].length),
                  std::bit_cast<uint32_t>(expected.attempts[k].contourLength))
            << name << " attempt " << k;
        ASSERT_EQ(fromPlain.attempts[k].q, expected.attempts[k].circularity) << name << " attempt " << k;
      }
    }
    redeye::SearchReport report;
    const bool result = redeye::SearchPupilMask(colour, searchMask, seedX, seedY, &report);

    const std::string where = name + " " + std::to_string(width) + "x" + std::to_string(height) +
                              (topDown ? " top-down" : " bottom-up");
    ASSERT_EQ(result, expected.accepted) << where;
    ASSERT_EQ(Rows(searchMask), expected.mask) << where;
    ASSERT_EQ(report.attemptsTried, static_cast<int>(expected.attempts.size())) << where;
    for (int k = 0; k < report.attemptsTried; ++k) {
      EXPECT_EQ(report.attempts[k].area, expected.attempts[k].area) << where << " attempt " << k;
      EXPECT_EQ(std::bit_cast<uint32_t>(report.attempts[k].contourLength),
                std::bit_cast<uint32_t>(expected.attempts[k].contourLength))
          << where << " attempt " << k;
      EXPECT_EQ(report.attempts[k].circularity, expected.attempts[k].circularity) << where << " attempt " << k;
    }
    // A caller that overwrites a refused search's mask gets the same answer
    // and attempts, and on acceptance the same mask.
    TImage anyMask;
    anyMask.Create(width, signedHeight, 8);
    redeye::SearchReport anyReport;
    ASSERT_EQ(redeye::SearchPupilMask(colour, anyMask, seedX, seedY, &anyReport, redeye::RefusedMask::kAnything),
              result)
        << where;
    if (result) {
      EXPECT_EQ(Rows(anyMask), expected.mask) << where;
    }
    ASSERT_EQ(anyReport.attemptsTried, report.attemptsTried) << where;
    for (int k = 0; k < report.attemptsTried; ++k) {
      EXPECT_EQ(anyReport.attempts[k].area, report.attempts[k].area) << where << " attempt " << k;
      EXPECT_EQ(std::bit_cast<uint32_t>(anyReport.attempts[k].contourLength),
                std::bit_cast<uint32_t>(report.attempts[k].contourLength))
          << where << " attempt " << k;
    }
    // Every kind of row loops gives the same answer, mask and attempts, on a
    // mask that held other bytes before (the search writes every pixel
    // before it reads one).
    for (redeye::RowLoops kind : rowloops::Available()) {
      rowloops::Using use(kind);
      TImage kindMask;
      kindMask.Create(width, signedHeight, 8);
      for (long i = 0; i < kindMask.GetSize(); ++i) kindMask.GetBits()[i] = static_cast<uint8_t>(i * 37 + 101);
      redeye::SearchReport kindReport;
      ASSERT_EQ(redeye::SearchPupilMask(colour, kindMask, seedX, seedY, &kindReport), result)
          << where << " " << rowloops::Name(kind);
      ASSERT_EQ(Rows(kindMask), expected.mask) << where << " " << rowloops::Name(kind);
      ASSERT_EQ(kindReport.attemptsTried, report.attemptsTried) << where << " " << rowloops::Name(kind);
      for (int k = 0; k < report.attemptsTried; ++k)
        ASSERT_EQ(kindReport.attempts[k].area, report.attempts[k].area) << where << " " << rowloops::Name(kind);
    }
    *accepted = result;
  }
}

TEST(SearchAgainstPlainSteps, SameAnswerMaskAndAttemptsOnGeneratedRegions) {
  golden::Random sizes(2718);
  int accepted = 0, refused = 0;
  for (int trial = 0; trial < 400; ++trial) {
    const int width = trial < 20 ? 1 + trial % 10 : sizes.Between(1, 100);
    const int height = trial < 20 ? 1 + trial / 2 : sizes.Between(1, 100);
    int32_t seedX = 0, seedY = 0;
    const golden::Picture picture = MakeRegion(width, height, 1000 + trial, &seedX, &seedY);
    bool result = false;
    CompareWithPlainSteps(picture, width, height, seedX, seedY, "trial " + std::to_string(trial), &result);
    if (HasFatalFailure()) return;
    (result ? accepted : refused) += 2;
  }
  // The regions must exercise both outcomes to mean anything.
  EXPECT_GT(accepted, 15);
  EXPECT_GT(refused, 20);
}

// Regions where every threshold gives a different mask, so that most
// attempts are worked from the redness ranks: rings, wedges and slopes of
// redness spanning the thresholds' range, centred anywhere (also cut by
// the region's edges). The green and blue noise sets the edge response:
// faint noise leaves red pixels keeping close to 255, strong noise or a
// checked pattern of luma keeps little (grey masks, down to 1..30), none
// leaves 255 alone. Several seeds a region, both storage orders and every
// kind of row loops, against the plain transcription.
TEST(SearchAgainstPlainSteps, SameAnswerMaskAndAttemptsWhereEveryLevelDiffers) {
  golden::Random random(6021);
  for (int trial = 0; trial < 60; ++trial) {
    const int width = random.Between(20, 100), height = random.Between(20, 100);
    const int centreX = random.Between(-10, width + 10), centreY = random.Between(-10, height + 10);
    const int shape = trial % 3;  // ring, wedge, slope
    const int noise = std::array<int, 4>{0, 3, 12, 40}[static_cast<std::size_t>(random.Between(0, 3))];
    const bool checked = random.Between(0, 3) == 0;
    const int reach = random.Between(8, 60);
    golden::Picture picture(width, height);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const int dx = x - centreX, dy = y - centreY;
        int redness = 0;  // hundredths, 120 .. 440: the thresholds lie between
        if (shape == 0) {
          const int distance = static_cast<int>(std::sqrt(static_cast<double>(dx * dx + dy * dy)));
          redness = 440 - std::min(320, 320 * distance / reach);
        } else if (shape == 1) {
          const double turn = std::atan2(static_cast<double>(dy), static_cast<double>(dx)) / 6.283185307179586 + 0.5;
          redness = 120 + static_cast<int>(320.0 * turn);
        } else {
          redness = 120 + std::clamp(320 * (dx + dy + reach) / (2 * reach + 1), 0, 320);
        }
        int green = 60 + (noise > 0 ? random.Between(-noise, noise) : 0);
        int blue = 60 + (noise > 0 ? random.Between(-noise, noise) : 0);
        if (checked && ((x / 3 + y / 3) % 2 == 0)) green += 50, blue += 30;
        const long long target = static_cast<long long>(redness) * (green * green + blue * blue + 1);
        int red = 0;
        while (red < 255 && static_cast<long long>(red) * red * 100 < target) ++red;
        picture.Set(x, y, {blue, green, red});
      }
    for (int seed = 0; seed < 3; ++seed) {
      const int32_t seedX = seed == 0 ? std::clamp(centreX, 0, width - 1) : random.Between(0, width - 1);
      const int32_t seedY = seed == 0 ? std::clamp(centreY, 0, height - 1) : random.Between(0, height - 1);
      bool result = false;
      CompareWithPlainSteps(picture, width, height, seedX, seedY,
                            "trial " + std::to_string(trial) + " seed " + std::to_string(seed), &result);
      if (HasFatalFailure()) return;
    }
  }
}

// Every level differing on regions of widths around the search's rounds of
// sixteen bytes (the ranks' column maxima are kept in registers up to seven
// whole rounds and a partial one; the mask beside each crop is cleared a
// round at a time, the last round placed within the row): rings of redness
// centred anywhere, so each level's box, and the strips beside it, change.
TEST(SearchAgainstPlainSteps, SameAnswerMaskAndAttemptsAtWidthsAroundTheRounds) {
  golden::Random random(4477);
  for (int width : {15, 16, 17, 31, 32, 33, 48, 63, 64, 65, 100, 111, 112, 113, 127, 128, 129, 150}) {
    const int height = random.Between(20, 48);
    const int centreX = random.Between(0, width - 1), centreY = random.Between(0, height - 1);
    const int reach = random.Between(10, std::max(12, width / 2));
    golden::Picture picture(width, height);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const int dx = x - centreX, dy = y - centreY;
        const int distance = static_cast<int>(std::sqrt(static_cast<double>(dx * dx + dy * dy)));
        const int redness = 440 - std::min(320, 320 * distance / reach);  // hundredths
        const int green = 60 + random.Between(-3, 3), blue = 60 + random.Between(-3, 3);
        const long long target = static_cast<long long>(redness) * (green * green + blue * blue + 1);
        int red = 0;
        while (red < 255 && static_cast<long long>(red) * red * 100 < target) ++red;
        picture.Set(x, y, {blue, green, red});
      }
    bool result = false;
    CompareWithPlainSteps(picture, width, height, centreX, centreY, "width " + std::to_string(width), &result);
    if (HasFatalFailure()) return;
  }
}

// Regions whose pixels lie beyond the thresholds' range, where the search
// tells from one counting pass that every threshold gives the same mask:
// red all over (every ratio above 4), or cold all over (blue and green,
// every ratio below 0.2) with or without deep red blobs; and the near
// misses, where one pixel or a noisy patch crosses a threshold and the
// masks differ after all.
TEST(SearchAgainstPlainSteps, SameAnswerMaskAndAttemptsBeyondTheThresholds) {
  golden::Random random(5150);
  const golden::Colour deepReds[] = {golden::kPupil, {30, 40, 160}, {60, 30, 230}, {0, 0, 255}};
  const golden::Colour colds[] = {{200, 150, 20}, {40, 220, 10}, {255, 0, 0}, {120, 90, 0}};
  int found = 0;
  for (int trial = 0; trial < 120; ++trial) {
    const int kind = trial % 4;
    // Mostly room for a pupil around the seed; sometimes a tiny region.
    const bool tiny = trial % 10 == 9;
    const int width = tiny ? random.Between(1, 8) : random.Between(40, 100);
    const int height = tiny ? random.Between(1, 8) : random.Between(40, 100);
    const int32_t seedX = tiny ? random.Between(0, width - 1) : random.Between(width / 3, width - width / 3);
    const int32_t seedY = tiny ? random.Between(0, height - 1) : random.Between(height / 3, height - height / 3);
    golden::Picture picture = golden::Skin(width, height, 7000 + static_cast<uint64_t>(trial),
                                           kind < 2 ? deepReds[random.Between(0, 3)] : colds[random.Between(0, 3)]);
    if (kind == 1 || kind == 3) {
      // Near misses: colour red at 2.0 but not at 4.0 (redness 2.99) in a
      // red window, red at 1.8 but not at 2.0 (1.9999) in a cold one: one
      // pixel anywhere, or around the seed a ring (red window: the disc
      // inside is a pupil from threshold 3.0 on) or a disc (cold window: a
      // pupil at 1.8).
      const golden::Colour between = kind == 1 ? golden::Colour{0, 100, 173} : golden::kPaleRed;
      if (random.Between(0, 2) == 0) {
        uint8_t* pixel = picture.At(random.Between(0, width - 1), random.Between(0, height - 1));
        pixel[0] = static_cast<uint8_t>(between.blue);
        pixel[1] = static_cast<uint8_t>(between.green);
        pixel[2] = static_cast<uint8_t>(between.red);
      } else {
        const int radius = random.Between(4, 12);
        golden::Disc(picture, seedX, seedY, radius + (kind == 1 ? 6 : 0), between, random, 0);
        if (kind == 1) golden::Disc(picture, seedX, seedY, radius, deepReds[random.Between(0, 3)], random, 0);
      }
    }
    if (kind == 2)
      for (int blobs = random.Between(0, 3); blobs > 0; --blobs)
        golden::Disc(picture, random.Between(0, width - 1), random.Between(0, height - 1), random.Between(1, 25),
                     deepReds[random.Between(0, 3)], random, 0);
    bool accepted = false;
    CompareWithPlainSteps(picture, width, height, seedX, seedY, "beyond " + std::to_string(trial), &accepted);
    if (HasFatalFailure()) return;
    found += accepted ? 1 : 0;
  }
  // The near misses' pupils must be found for the comparison to mean anything.
  EXPECT_GT(found, 5);
}

} // namespace

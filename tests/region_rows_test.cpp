// The search's row loops against their one-pixel definitions, for every row
// length around the sixteen- and thirty-two-pixel rounds (so both the wide
// paths and the remainder are covered) and for pixels that sit on a
// threshold; each kind of loop (plain, SSE2, AVX2) the machine can run.
#include "redeye/RegionRows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "golden_cases.h"
#include "row_loops.h"
#include "host/Image.h"
#include "host/Ipl.h"
#include "redeye/ReduceChroma.h"
#include "redeye/SearchPupilMask.h"

namespace {

std::vector<uint8_t> RandomBytes(std::size_t count, uint64_t seed) {
  golden::Random random(seed);
  std::vector<uint8_t> bytes(count);
  for (auto& byte : bytes) byte = static_cast<uint8_t>(random.Next() & 0xff);
  return bytes;
}

TEST(MeasureLumaRow, GivesTheIntegerLumaOfEveryPixel) {
  for (redeye::RowLoops kind : rowloops::Available()) {
    SCOPED_TRACE(rowloops::Name(kind));
    rowloops::Using use(kind);
    for (long count = 0; count <= 70; ++count) {
      const std::vector<uint8_t> pixels = RandomBytes(static_cast<std::size_t>(3 * count), 100 + count);
      std::vector<uint8_t> luma(static_cast<std::size_t>(count) + 1, 0xcc);
      redeye::MeasureLumaRow(pixels.data(), luma.data(), count);
      for (long x = 0; x < count; ++x) {
        const uint32_t blue = pixels[3 * x], green = pixels[3 * x + 1], red = pixels[3 * x + 2];
        EXPECT_EQ(luma[x], (19595u * red + 38469u * green + 7471u * blue) >> 16) << count << " " << x;
      }
      EXPECT_EQ(luma[count], 0xcc) << "wrote past the row";
    }
  }
}

TEST(MeasureLumaRow, WhiteAndPrimariesGiveTheirLuma) {
  const uint8_t pixels[] = {255, 255, 255, 0, 0, 255, 0, 255, 0, 255, 0, 0};
  uint8_t luma[4];
  redeye::MeasureLumaRow(pixels, luma, 4);
  EXPECT_EQ(luma[0], 254);
  EXPECT_EQ(luma[1], 76);
  EXPECT_EQ(luma[2], 149);
  EXPECT_EQ(luma[3], 29);
}

// Pixels (blue, green, red) for the redness tests and their double ratios:
// random ones, and for every threshold of the schedule those whose ratio is
// the threshold itself or next to it on either side.
struct RednessPixels {
  std::vector<uint8_t> pixels;
  std::vector<double> ratios;
};

RednessPixels ThresholdPixels() {
  RednessPixels made;
  std::vector<uint8_t>& pixels = made.pixels;
  std::vector<double>& ratios = made.ratios;
  auto add = [&](uint32_t red, uint32_t green, uint32_t blue) {
    pixels.push_back(static_cast<uint8_t>(blue));
    pixels.push_back(static_cast<uint8_t>(green));
    pixels.push_back(static_cast<uint8_t>(red));
    ratios.push_back(
        redeye::RednessRatio(static_cast<uint8_t>(red), static_cast<uint8_t>(green), static_cast<uint8_t>(blue)));
  };
  add(10, 7, 0);       // exactly 2.0
  add(200, 100, 100);  // 1.9999
  add(255, 0, 0);
  add(0, 0, 0);
  add(255, 255, 255);
  golden::Random random(7);
  for (int i = 0; i < 4000; ++i) add(random.Between(0, 255), random.Between(0, 255), random.Between(0, 255));
  // Pixels near each threshold: for every red and green, the blue that
  // brings the ratio closest from either side.
  for (int attempt = 0; attempt < redeye::kSearchAttempts; ++attempt) {
    const double t = redeye::SearchThreshold(attempt);
    for (uint32_t red = 1; red < 256; red += 7)
      for (uint32_t green = 0; green < 256; green += 9) {
        for (uint32_t blue = 0; blue < 256; ++blue) {
          const double ratio = static_cast<double>(red * red) / (green * green + blue * blue + 1.0);
          if (ratio < t) {
            add(red, green, blue);
            if (blue > 0) add(red, green, blue - 1);
            break;
          }
        }
      }
  }
  // Runs past either end of the thresholds, which the wide ranking takes
  // four at a time, with the largest threshold 4.0 met exactly (2^2 / 1)
  // and one pixel just short of an end in some of the fours.
  for (int run = 0; run < 24; ++run) {
    for (int i = 0; i < 20; ++i) {
      if (run % 2 == 0) add(i == run % 5 ? 2 : 255, 0, 0);  // at or above 4.0
      else add(i == run % 7 ? 161 : 1, 255, 255);           // below 0.2 (161: 0.1993)
    }
    if (run % 3 == 0) add(199, 100, 0);  // 3.96: just short of 4.0
    if (run % 3 == 1) add(51, 80, 80);   // 0.2032: just above 0.2
  }
  return made;
}

// Every threshold of the schedule, on random pixels and on pixels whose
// ratio is the threshold itself or next to it; pixels ranked against all
// thresholds at once and compared by rank give the same marks and counts.
TEST(MarkRedPixels, AgreesWithTheDoubleRatioAtEveryThreshold) {
  const RednessPixels made = ThresholdPixels();
  const std::vector<uint8_t>& pixels = made.pixels;
  const std::vector<double>& ratios = made.ratios;
  for (redeye::RowLoops kind : rowloops::Available()) {
    SCOPED_TRACE(rowloops::Name(kind));
    rowloops::Using use(kind);
    const auto count = static_cast<long>(ratios.size());
    const std::vector<uint8_t> keep = RandomBytes(ratios.size(), 11);
    std::vector<double> ascending;
    for (int attempt = 0; attempt < redeye::kSearchAttempts; ++attempt)
      ascending.push_back(redeye::SearchThreshold(attempt));
    std::sort(ascending.begin(), ascending.end());
    for (int attempt = 0; attempt < redeye::kSearchAttempts; ++attempt) {
      const float threshold = redeye::SearchThreshold(attempt);
      const auto level = static_cast<uint8_t>(
          std::find(ascending.begin(), ascending.end(), static_cast<double>(threshold)) - ascending.begin());
      for (long length : {count, 15L, 16L, 17L, 31L, 32L, 33L, 47L, 48L, 65L}) {
        std::vector<uint8_t> out(static_cast<std::size_t>(length), 0x5a);
        const int32_t red = redeye::MarkRedPixels(pixels.data(), keep.data(), out.data(), length, threshold);
        std::vector<uint8_t> ranks(static_cast<std::size_t>(length), 0xa5);
        redeye::RankRedPixels(pixels.data(), ranks.data(), length, ascending.data(), redeye::kSearchAttempts);
        std::vector<uint8_t> ranked(static_cast<std::size_t>(length), 0x5a);
        const int32_t redByRank = redeye::MarkRankedPixels(ranks.data(), keep.data(), ranked.data(), length, level);
        int32_t expected = 0;
        for (long x = 0; x < length; ++x) {
          const bool isRed = ratios[x] >= static_cast<double>(threshold);
          expected += isRed;
          ASSERT_EQ(out[x], isRed ? keep[x] : 0) << "attempt " << attempt << " pixel " << x;
          ASSERT_EQ(ranked[x], out[x]) << "by rank, attempt " << attempt << " pixel " << x;
        }
        EXPECT_EQ(red, expected) << "attempt " << attempt << " length " << length;
        EXPECT_EQ(redByRank, expected) << "by rank, attempt " << attempt << " length " << length;
      }
    }
  }
}

// The marks of a block against each pixel's double ratio: the bytes, the
// count and the box of the non-zero bytes written, with rows at steps of
// either sign, a keep row repeated (step 0) or one of its own per row, keep
// bytes of 0 under red pixels (not in the box), nothing written beyond a
// row; and the same while copying the pixels elsewhere. Thresholds: the
// schedule's and a few more powers of two and dyadics (integer paths of
// their own).
void ExpectBlockMarks(const std::vector<uint8_t>& pixels, const std::vector<double>& ratios, long first, long width,
                      long height, float threshold, bool repeatKeep, bool bottomUp, uint64_t seed) {
  const long pixelStep = 3 * width + 5, outStep = width + 3;
  // Bottom-up: the block's row 0 is the buffers' last row.
  auto at = [&](long row) { return bottomUp ? height - 1 - row : row; };
  std::vector<uint8_t> source(static_cast<std::size_t>(pixelStep * height), 0xee);
  for (long row = 0; row < height; ++row)
    std::copy_n(pixels.begin() + 3 * (first + row * width), 3 * width, source.begin() + at(row) * pixelStep);
  std::vector<uint8_t> keep = RandomBytes(static_cast<std::size_t>(width * height), seed);
  for (std::size_t i = 0; i < keep.size(); i += 3) keep[i] = 0;
  std::vector<uint8_t> out(static_cast<std::size_t>(outStep * height), 0x5a);
  const long sign = bottomUp ? -1 : 1;
  long top = 0, bottom = 0, left = 0, right = 0;
  const int32_t red = redeye::MarkRedBlock(source.data() + at(0) * pixelStep, sign * pixelStep,
                                           keep.data() + (repeatKeep ? 0 : at(0) * width),
                                           repeatKeep ? 0 : sign * width, out.data() + at(0) * outStep, sign * outStep,
                                           width, height, threshold, &top, &bottom, &left, &right);
  int32_t expected = 0;
  long wantTop = -1, wantBottom = -1, wantLeft = width, wantRight = -1;
  for (long row = 0; row < height; ++row) {
    const uint8_t* outRow = out.data() + at(row) * outStep;
    const uint8_t* keepRow = keep.data() + (repeatKeep ? 0 : at(row) * width);
    for (long x = 0; x < width; ++x) {
      const bool isRed = ratios[static_cast<std::size_t>(first + row * width + x)] >= static_cast<double>(threshold);
      expected += isRed;
      const uint8_t want = isRed ? keepRow[x] : 0;
      ASSERT_EQ(outRow[x], want) << "threshold " << threshold << " width " << width << " row " << row << " x " << x;
      if (want == 0) continue;
      if (wantTop < 0) wantTop = row;
      wantBottom = row;
      wantLeft = std::min(wantLeft, x);
      wantRight = std::max(wantRight, x);
    }
    for (long x = width; x < outStep; ++x) ASSERT_EQ(outRow[x], 0x5a) << "wrote past the row, width " << width;
  }
  EXPECT_EQ(red, expected) << "threshold " << threshold << " width " << width;
  EXPECT_EQ(top, wantTop) << "threshold " << threshold << " width " << width;
  EXPECT_EQ(bottom, wantBottom) << "threshold " << threshold << " width " << width;
  if (wantTop >= 0) {
    EXPECT_EQ(left, wantLeft) << "threshold " << threshold << " width " << width;
    EXPECT_EQ(right, wantRight) << "threshold " << threshold << " width " << width;
  }

  // Copying the pixels on the way: the same marks, count and box, and each
  // row's pixel bytes in the copy, nothing beyond them.
  const long copyStep = 3 * width + 7;
  std::vector<uint8_t> copy(static_cast<std::size_t>(copyStep * height), 0xc3);
  std::vector<uint8_t> copyOut(out.size(), 0x5a);
  long copyTop = 0, copyBottom = 0, copyLeft = 0, copyRight = 0;
  const int32_t copyRed = redeye::MarkRedBlock(
      source.data() + at(0) * pixelStep, sign * pixelStep, keep.data() + (repeatKeep ? 0 : at(0) * width),
      repeatKeep ? 0 : sign * width, copyOut.data() + at(0) * outStep, sign * outStep, width, height, threshold,
      &copyTop, &copyBottom, &copyLeft, &copyRight, copy.data() + at(0) * copyStep, sign * copyStep);
  EXPECT_EQ(copyRed, red) << "copying, threshold " << threshold << " width " << width;
  EXPECT_TRUE(copyOut == out) << "copying, threshold " << threshold << " width " << width;
  EXPECT_TRUE(copyTop == top && copyBottom == bottom && (top < 0 || (copyLeft == left && copyRight == right)))
      << "copying, threshold " << threshold << " width " << width;
  for (long row = 0; row < height; ++row) {
    const uint8_t* copied = copy.data() + at(row) * copyStep;
    ASSERT_TRUE(std::equal(copied, copied + 3 * width, source.data() + at(row) * pixelStep))
        << "copy of row " << row << ", threshold " << threshold << " width " << width;
    for (long i = 3 * width; i < copyStep; ++i) ASSERT_EQ(copied[i], 0xc3) << "copied past the row, width " << width;
  }
}

std::vector<float> BlockThresholds() {
  std::vector<float> thresholds;
  for (int attempt = 0; attempt < redeye::kSearchAttempts; ++attempt)
    thresholds.push_back(redeye::SearchThreshold(attempt));
  for (float more : {0.5f, 1.5f, 8.0f, 32768.0f}) thresholds.push_back(more);
  return thresholds;
}

TEST(MarkRedBlock, EveryColourNextToEachThresholdGivesItsMarks) {
  for (redeye::RowLoops kind : rowloops::Available()) {
    SCOPED_TRACE(rowloops::Name(kind));
    rowloops::Using use(kind);
    for (float threshold : BlockThresholds()) {
      // For every red and green, the last blue at which the pixel is red
      // and the first at which it is not.
      std::vector<uint8_t> pixels;
      std::vector<double> ratios;
      for (int red = 0; red < 256; ++red)
        for (int green = 0; green < 256; ++green)
          for (int blue = 0; blue < 256; ++blue) {
            const auto r = static_cast<uint8_t>(red), g = static_cast<uint8_t>(green);
            if (redeye::RednessRatio(r, g, static_cast<uint8_t>(blue)) >= static_cast<double>(threshold)) continue;
            for (int b = std::max(0, blue - 1); b <= blue; ++b) {
              pixels.insert(pixels.end(), {static_cast<uint8_t>(b), g, r});
              ratios.push_back(redeye::RednessRatio(r, g, static_cast<uint8_t>(b)));
            }
            break;
          }
      const long width = 100, height = static_cast<long>(ratios.size()) / width;
      ExpectBlockMarks(pixels, ratios, 0, width, height, threshold, false, false, 31);
    }
  }
}

// For every red and green, the last blue at which the pixel is red at a
// threshold and the first at which it is not, for every threshold of the
// schedule: among them ratios that equal a threshold's nearest fraction
// (18, 10, 13 has 1.2 exactly, below the float 1.20000005) and float
// quotients that round onto a threshold. Ranked against all thresholds, and
// against the lowest few, as the double ratios count them.
TEST(RankRedPixels, EveryColourNextToEachThresholdGetsItsRank) {
  std::vector<double> ascending;
  for (int attempt = 0; attempt < redeye::kSearchAttempts; ++attempt)
    ascending.push_back(redeye::SearchThreshold(attempt));
  std::sort(ascending.begin(), ascending.end());
  std::vector<uint8_t> pixels;
  std::vector<double> ratios;
  for (double threshold : ascending)
    for (int red = 0; red < 256; ++red)
      for (int green = 0; green < 256; ++green)
        for (int blue = 0; blue < 256; ++blue) {
          const auto r = static_cast<uint8_t>(red), g = static_cast<uint8_t>(green);
          if (redeye::RednessRatio(r, g, static_cast<uint8_t>(blue)) >= threshold) continue;
          for (int b = std::max(0, blue - 1); b <= blue; ++b) {
            pixels.insert(pixels.end(), {static_cast<uint8_t>(b), g, r});
            ratios.push_back(redeye::RednessRatio(r, g, static_cast<uint8_t>(b)));
          }
          break;
        }
  const long width = 256, height = static_cast<long>(ratios.size()) / width;
  for (redeye::RowLoops kind : rowloops::Available()) {
    SCOPED_TRACE(rowloops::Name(kind));
    rowloops::Using use(kind);
    for (int levels : {redeye::kSearchAttempts, 7, 1}) {
      std::vector<uint8_t> ranks(static_cast<std::size_t>(width * height), 0xa5);
      // And which ranks were met.
      uint32_t present = 0, expectedPresent = 0;
      redeye::RankRedPixels(pixels.data(), 3 * width, ranks.data(), width, width, height, ascending.data(), levels,
                            &present);
      long wrong = 0;
      for (long i = 0; i < width * height; ++i) {
        int expected = 0;
        for (int k = 0; k < levels; ++k) expected += ratios[static_cast<std::size_t>(i)] >= ascending[k];
        expectedPresent |= 1u << expected;
        if (ranks[static_cast<std::size_t>(i)] != expected && ++wrong <= 5)
          ADD_FAILURE() << "levels " << levels << " pixel " << i << " (" << int{pixels[3 * i + 2]} << ", "
                        << int{pixels[3 * i + 1]} << ", " << int{pixels[3 * i]} << "): rank "
                        << int{ranks[static_cast<std::size_t>(i)]} << ", not " << expected;
      }
      EXPECT_EQ(wrong, 0) << "levels " << levels;
      EXPECT_EQ(present, expectedPresent) << "levels " << levels;
      // One row of a single colour: only its rank is met.
      for (int red : {0, 18, 200, 255}) {
        const std::vector<uint8_t> row(3 * 40, 0);
        std::vector<uint8_t> flat = row;
        for (long x = 0; x < 40; ++x) flat[3 * x + 2] = static_cast<uint8_t>(red);
        std::vector<uint8_t> rank(40);
        uint32_t met = 0;
        redeye::RankRedPixels(flat.data(), 0, rank.data(), 0, 40, 1, ascending.data(), levels, &met);
        EXPECT_EQ(met, 1u << rank[0]) << "levels " << levels << " red " << red;
      }
    }
  }
}

// Thresholds spread unevenly (the float bounds' look-up decides, not the
// guess's fraction) and evenly but for one moved a little: every pixel of
// the threshold pixels and random ones gets the number of thresholds at or
// below its ratio.
TEST(RankRedPixels, UnevenThresholdsRankAsTheRatiosCount) {
  const RednessPixels made = ThresholdPixels();
  std::vector<uint8_t> pixels = made.pixels;
  std::vector<double> ratios = made.ratios;
  // Pixels next to each threshold tried below, either side.
  std::vector<std::vector<double>> sets = {{0.2, 0.3, 0.5, 1.1, 2.0, 4.0}, {}};
  for (int attempt = 0; attempt < redeye::kSearchAttempts; ++attempt)
    sets[1].push_back(redeye::SearchThreshold(attempt));
  std::sort(sets[1].begin(), sets[1].end());
  sets[1][7] = static_cast<float>(1.6001);  // between 1.6 and 1.8, off the grid by 0.0005 times the scale
  for (auto& set : sets)
    for (double& threshold : set) threshold = static_cast<float>(threshold);
  for (const auto& set : sets)
    for (double threshold : set)
      for (int green = 0; green < 256; green += 5)
        for (int red = 0; red < 256; ++red) {
          const auto r = static_cast<uint8_t>(red), g = static_cast<uint8_t>(green);
          if (redeye::RednessRatio(r, g, g) < threshold) continue;
          for (int b = g; b <= std::min(255, g + 1); ++b) {
            pixels.insert(pixels.end(), {static_cast<uint8_t>(b), g, r});
            ratios.push_back(redeye::RednessRatio(r, g, static_cast<uint8_t>(b)));
          }
          break;
        }
  const auto count = static_cast<long>(ratios.size());
  for (redeye::RowLoops kind : rowloops::Available()) {
    SCOPED_TRACE(rowloops::Name(kind));
    rowloops::Using use(kind);
    for (const auto& set : sets) {
      const int levels = static_cast<int>(set.size());
      std::vector<uint8_t> ranks(static_cast<std::size_t>(count), 0xa5);
      redeye::RankRedPixels(pixels.data(), ranks.data(), count, set.data(), levels);
      long wrong = 0;
      for (long i = 0; i < count; ++i) {
        int expected = 0;
        for (double threshold : set) expected += ratios[static_cast<std::size_t>(i)] >= threshold;
        if (ranks[static_cast<std::size_t>(i)] != expected && ++wrong <= 5)
          ADD_FAILURE() << "levels " << levels << " pixel " << i << ": rank " << int{ranks[static_cast<std::size_t>(i)]}
                        << ", not " << expected;
      }
      EXPECT_EQ(wrong, 0) << "levels " << levels;
    }
  }
}

// A block ranks as its rows one by one, whether its rows follow one another
// without padding (top-down or bottom-up: one long row) or not, and nothing
// beyond a row is written.
TEST(RankRedPixels, BlocksOfEveryLayoutRankAsTheirRows) {
  const RednessPixels made = ThresholdPixels();
  const auto total = static_cast<long>(made.ratios.size());
  std::vector<double> ascending;
  for (int attempt = 0; attempt < redeye::kSearchAttempts; ++attempt)
    ascending.push_back(redeye::SearchThreshold(attempt));
  std::sort(ascending.begin(), ascending.end());
  for (redeye::RowLoops kind : rowloops::Available()) {
    SCOPED_TRACE(rowloops::Name(kind));
    rowloops::Using use(kind);
    for (long width : {1L, 15L, 16L, 17L, 33L, 100L})
      for (long height : {1L, 2L, 7L})
        for (long padding : {0L, 4L})
          for (bool bottomUp : {false, true}) {
            const long rankStep = width + padding, pixelStep = 3 * rankStep;
            std::vector<uint8_t> pixels(static_cast<std::size_t>(pixelStep * height), 0x33);
            for (long row = 0; row < height; ++row) {
              const long from = (row * 131 + width * 7) % (total - width);
              std::copy_n(made.pixels.begin() + 3 * from, 3 * width, pixels.begin() + row * pixelStep);
            }
            std::vector<uint8_t> ranks(pixels.size() / 3, 0xa5);
            const long firstRow = bottomUp ? height - 1 : 0;
            const long sign = bottomUp ? -1 : 1;
            uint32_t present = 0;
            redeye::RankRedPixels(pixels.data() + firstRow * pixelStep, sign * pixelStep,
                                  ranks.data() + firstRow * rankStep, sign * rankStep, width, height, ascending.data(),
                                  redeye::kSearchAttempts, &present);
            uint32_t expectedPresent = 0;
            for (long row = 0; row < height; ++row) {
              std::vector<uint8_t> expected(static_cast<std::size_t>(width));
              redeye::RankRedPixels(pixels.data() + row * pixelStep, expected.data(), width, ascending.data(),
                                    redeye::kSearchAttempts);
              for (uint8_t rank : expected) expectedPresent |= 1u << rank;
              const auto line = ranks.begin() + row * rankStep;
              EXPECT_TRUE(std::equal(expected.begin(), expected.end(), line))
                  << "width " << width << " height " << height << " padding " << padding << " row " << row;
              EXPECT_TRUE(std::all_of(line + width, line + rankStep, [](uint8_t b) { return b == 0xa5; }))
                  << "padding written, width " << width << " row " << row;
            }
            EXPECT_EQ(present, expectedPresent) << "width " << width << " height " << height;
          }
  }
}

TEST(MarkRedBlock, EveryWidthStepAndKeepGivesTheMarksAndBox) {
  const RednessPixels made = ThresholdPixels();
  const auto total = static_cast<long>(made.ratios.size());
  for (redeye::RowLoops kind : rowloops::Available()) {
    SCOPED_TRACE(rowloops::Name(kind));
    rowloops::Using use(kind);
    for (float threshold : BlockThresholds())
      for (long width = 1; width <= 70; ++width) {
        const long height = 1 + width % 4;
        const long first = (width * 613) % (total - width * height);
        ExpectBlockMarks(made.pixels, made.ratios, first, width, height, threshold, width % 2 == 0, width % 3 == 0,
                         static_cast<uint64_t>(width));
      }
    // No red pixel, and red pixels that keep nothing: a count, an empty box.
    const std::vector<uint8_t> blue(3 * 40, 200);
    const std::vector<uint8_t> redPixels = {0, 0, 255, 0, 0, 255, 0, 0, 255};
    const uint8_t keepNothing[20] = {};
    uint8_t out[40];
    long top = 0, bottom = 0, left = 0, right = 0;
    EXPECT_EQ(redeye::MarkRedBlock(blue.data(), 60, keepNothing, 0, out, 20, 20, 2, 2.0f, &top, &bottom, &left, &right),
              0);
    EXPECT_LT(top, 0);
    EXPECT_EQ(
        redeye::MarkRedBlock(redPixels.data(), 0, keepNothing, 0, out, 3, 3, 5, 2.0f, &top, &bottom, &left, &right),
        15);
    EXPECT_LT(top, 0);
  }
}

// Whether every pixel of a block is red at twice a power-of-two threshold,
// from the same pass: blocks red all over at twice the threshold (with
// ratios on it and next to it), and the same with one pixel, at each place
// in turn, red at the threshold but not at twice it, or not red at all.
// Any other threshold says false. Every loop's marks and count stay those
// of the pass without it.
TEST(MarkRedBlock, TellsWhetherEveryPixelIsRedAtTwiceThePowerOfTwo) {
  const RednessPixels made = ThresholdPixels();
  for (redeye::RowLoops kind : rowloops::Available()) {
    SCOPED_TRACE(rowloops::Name(kind));
    rowloops::Using use(kind);
    for (float threshold : {2.0f, 1.0f, 0.5f, 2.2f, 32768.0f}) {
      const double twice = 2.0 * static_cast<double>(threshold);
      const bool power = threshold == 2.0f || threshold == 1.0f || threshold == 32768.0f;
      // Pixels red at twice the threshold, one red at it alone, one not red.
      std::vector<std::size_t> redAtTwice;
      std::size_t redAtOnce = 0, notRed = 0;
      for (std::size_t i = 0; i < made.ratios.size(); ++i) {
        if (made.ratios[i] >= twice) redAtTwice.push_back(i);
        else if (made.ratios[i] >= static_cast<double>(threshold) && made.ratios[i] >= 0.99 * twice) redAtOnce = i;
        else if (made.ratios[i] < static_cast<double>(threshold)) notRed = i;
      }
      if (redAtTwice.empty()) redAtTwice.push_back(notRed);  // 32768: nothing is red at twice it
      for (long width = 1; width <= 70; width += width < 40 ? 1 : 3) {
        const long height = 1 + width % 4;
        auto block = [&](long odd, std::size_t oddPixel) {
          std::vector<uint8_t> pixels;
          for (long i = 0; i < width * height; ++i) {
            const std::size_t from = i == odd ? oddPixel : redAtTwice[(i * 7 + width) % redAtTwice.size()];
            pixels.insert(pixels.end(), made.pixels.begin() + 3 * from, made.pixels.begin() + 3 * from + 3);
          }
          return pixels;
        };
        for (long odd = -1; odd < width * height; ++odd)
          for (std::size_t oddPixel : {redAtOnce, notRed}) {
            if (odd < 0 && oddPixel == notRed) continue;
            const std::vector<uint8_t> pixels = block(odd, oddPixel);
            bool want = power && twice <= 255.0 * 255.0;
            for (long i = 0; i < width * height && want; ++i)
              want = redeye::RednessRatio(pixels[3 * i + 2], pixels[3 * i + 1], pixels[3 * i]) >= twice;
            const std::vector<uint8_t> keep(static_cast<std::size_t>(width), 255);
            std::vector<uint8_t> out(static_cast<std::size_t>(width * height)), plainOut(out.size());
            long top = 0, bottom = 0, left = 0, right = 0;
            bool every = !want;
            const int32_t red =
                redeye::MarkRedBlock(pixels.data(), 3 * width, keep.data(), 0, out.data(), width, width, height,
                                     threshold, &top, &bottom, &left, &right, nullptr, 0, &every);
            ASSERT_EQ(every, want) << "threshold " << threshold << " width " << width << " odd pixel at " << odd;
            EXPECT_EQ(red, redeye::MarkRedBlock(pixels.data(), 3 * width, keep.data(), 0, plainOut.data(), width,
                                                width, height, threshold, &top, &bottom, &left, &right));
            EXPECT_TRUE(out == plainOut) << "threshold " << threshold << " width " << width;
          }
      }
    }
  }
}

TEST(CountBrightRedUnder, CountsMaskedPixelsRedderThanGreenAndBlue) {
  for (redeye::RowLoops kind : rowloops::Available()) {
    SCOPED_TRACE(rowloops::Name(kind));
    rowloops::Using use(kind);
    golden::Random random(17);
    for (long count = 0; count <= 70; ++count) {
      std::vector<uint8_t> pixels = RandomBytes(static_cast<std::size_t>(3 * count), 300 + count);
      std::vector<uint8_t> mask = RandomBytes(static_cast<std::size_t>(count), 400 + count);
      for (auto& byte : mask) byte = byte < 128 ? 0 : byte;
      // Every fourth pixel on the boundary red^2 = green^2 + blue^2 + 1 or one past it.
      for (long x = 0; x < count; x += 4) {
        const int green = random.Between(0, 150), blue = random.Between(0, 150);
        int red = 0;
        while (red < 255 && red * red < green * green + blue * blue + 1) ++red;
        pixels[3 * x] = static_cast<uint8_t>(blue);
        pixels[3 * x + 1] = static_cast<uint8_t>(green);
        pixels[3 * x + 2] = static_cast<uint8_t>(std::min(255, red + random.Between(0, 1)));
      }
      int32_t expected = 0;
      for (long x = 0; x < count; ++x) {
        const int blue = pixels[3 * x], green = pixels[3 * x + 1], red = pixels[3 * x + 2];
        expected += mask[x] != 0 && red * red > green * green + blue * blue + 1;
      }
      EXPECT_EQ(redeye::CountBrightRedUnder(pixels.data(), mask.data(), count), expected) << count;
    }
  }
}

TEST(BrightRedBits, SetsTheBitOfEachPixelRedderThanGreenAndBlue) {
  for (redeye::RowLoops kind : rowloops::Available()) {
    SCOPED_TRACE(rowloops::Name(kind));
    rowloops::Using use(kind);
    golden::Random random(23);
    for (long count = 0; count <= 64; ++count) {
      std::vector<uint8_t> pixels = RandomBytes(static_cast<std::size_t>(3 * count), 500 + count);
      for (long x = 0; x < count; ++x) {
        uint8_t* pixel = &pixels[static_cast<std::size_t>(3 * x)];
        if (x % 3 == 0) {
          // On the boundary red^2 = green^2 + blue^2 + 1 or one past it.
          const int green = random.Between(0, 150), blue = random.Between(0, 150);
          int red = 0;
          while (red < 255 && red * red < green * green + blue * blue + 1) ++red;
          pixel[0] = static_cast<uint8_t>(blue);
          pixel[1] = static_cast<uint8_t>(green);
          pixel[2] = static_cast<uint8_t>(std::min(255, red + random.Between(0, 1)));
        } else if (x % 3 == 1) {
          // Sums of squares past 16 bits: pure red against bright green and blue.
          pixel[0] = static_cast<uint8_t>(random.Between(180, 255));
          pixel[1] = static_cast<uint8_t>(random.Between(180, 255));
          pixel[2] = 255;
        }
      }
      uint64_t expected = 0;
      for (long x = 0; x < count; ++x) {
        const int blue = pixels[3 * x], green = pixels[3 * x + 1], red = pixels[3 * x + 2];
        if (red * red > green * green + blue * blue + 1) expected |= uint64_t{1} << x;
      }
      EXPECT_EQ(redeye::BrightRedBits(pixels.data(), count), expected) << count;
      // Tallied into rings: each ring counts the bright red pixels its bits
      // hold, the pixels' bits shifted up as far as the word allows.
      const int shift = static_cast<int>((count * 7) % (65 - count));
      uint64_t rings[5] = {0, ~uint64_t{0}};
      for (int ring = 2; ring < 5; ++ring)
        for (int bit = 0; bit < 64; ++bit) rings[ring] |= uint64_t{random.Between(0, 1) != 0} << bit;
      int32_t tallies[5] = {1, 2, 3, 4, 5}, want[5] = {1, 2, 3, 4, 5};
      for (int ring = 0; ring < 5; ++ring)
        for (long x = 0; x < count; ++x)
          want[ring] += (expected >> x & 1) != 0 && (rings[ring] >> (x + shift) & 1) != 0;
      redeye::TallyBrightRed(pixels.data(), count, shift, rings, 5, tallies);
      EXPECT_TRUE(std::equal(tallies, tallies + 5, want)) << count << " shift " << shift;
    }
  }
}

TEST(LargerAndSmallerOf, PickEachByteForEveryLength) {
  for (redeye::RowLoops kind : rowloops::Available()) {
    SCOPED_TRACE(rowloops::Name(kind));
    rowloops::Using use(kind);
    for (long count = 0; count <= 100; ++count) {
      const std::vector<uint8_t> a = RandomBytes(static_cast<std::size_t>(count), 20 + count);
      const std::vector<uint8_t> b = RandomBytes(static_cast<std::size_t>(count), 90 + count);
      std::vector<uint8_t> larger(static_cast<std::size_t>(count) + 1, 0x77);
      std::vector<uint8_t> smaller(static_cast<std::size_t>(count) + 1, 0x77);
      redeye::LargerOf(larger.data(), a.data(), b.data(), count);
      redeye::SmallerOf(smaller.data(), a.data(), b.data(), count);
      for (long x = 0; x < count; ++x) {
        EXPECT_EQ(larger[x], std::max(a[x], b[x]));
        EXPECT_EQ(smaller[x], std::min(a[x], b[x]));
      }
      EXPECT_EQ(larger[count], 0x77);
      EXPECT_EQ(smaller[count], 0x77);
    }
  }
}

// The host's dilation and erosion (2 iterations each: dilate, erode,
// erode, dilate) of a width by height block given top row first.
std::vector<uint8_t> HostCloseAndOpen(const std::vector<uint8_t>& block, long width, long height, bool topDown) {
  host::TImage image, scratch;
  image.Create(width, topDown ? -height : height, 8);
  scratch.Create(width, topDown ? -height : height, 8);
  for (long row = 0; row < height; ++row)
    std::copy_n(block.data() + row * width, width, image.GetLine(row));
  {
    host::TIplImage imageHeader(&image), scratchHeader(&scratch);
    host::iplDilate(imageHeader, scratchHeader, 2);
    host::iplErode(scratchHeader, imageHeader, 2);
    host::iplErode(imageHeader, scratchHeader, 2);
    host::iplDilate(scratchHeader, imageHeader, 2);
  }
  std::vector<uint8_t> result;
  for (long row = 0; row < height; ++row) result.insert(result.end(), image.GetLine(row), image.GetLine(row) + width);
  return result;
}

// The closing and opening worked row by row, on a block inside a larger
// mask as the search crops it, against the host's dilation and erosion of
// the block alone: from the block itself in place (CloseAndOpenRows) and
// from ranks and what red pixels keep at a level (CloseAndOpenRankedRows,
// the block then holding keep where the rank is above the level). Masks of
// random grey, sparse grey, 0/255 wedges with a few grey bytes; sizes
// around the 16- and 32-byte rounds and the squares' reach; both storage
// orders. Nothing outside the block is written. The plain loops decline
// (their caller works whole planes). Every width up to past three 32-byte
// rounds, so each way a row's last vector meets its end is met; the scratch
// holds another block's leftovers (random bytes), which no result may read.
TEST(CloseAndOpenRows, MatchesTheHostDilationAndErosionOnEveryBlock) {
  golden::Random random(47);
  const long heights[] = {1, 2, 3, 5, 8, 9, 10, 17, 18, 40, 100};
  for (redeye::RowLoops kind : rowloops::Available()) {
    SCOPED_TRACE(rowloops::Name(kind));
    rowloops::Using use(kind);
    for (long width = 1; width <= 104; ++width)
      for (long height : heights)
        for (int pattern = 0; pattern < 3; ++pattern)
          for (bool ranked : {false, true}) {
            const bool topDown = random.Between(0, 1) == 1;
            const long left = random.Between(0, 5), top = random.Between(0, 5);
            const long right = random.Between(0, 5), bottom = random.Between(0, 5);
            const auto level = static_cast<uint8_t>(random.Between(0, 126));  // ranks are below 128
            const long maskWidth = left + width + right, maskHeight = top + height + bottom;
            host::TImage mask, ranks, keep;
            for (host::TImage* image : {&mask, &ranks, &keep}) image->Create(maskWidth, topDown ? -maskHeight : maskHeight, 8);
            std::vector<uint8_t> block;
            for (long row = 0; row < maskHeight; ++row)
              for (long x = 0; x < maskWidth; ++x) {
                const bool inside = x >= left && x < left + width && row >= top && row < top + height;
                const long bx = x - left, by = row - top;
                uint8_t value = 0;
                if (pattern == 0) value = static_cast<uint8_t>(random.Next() & 0xff);
                else if (pattern == 1) value = random.Between(0, 9) == 0 ? static_cast<uint8_t>(random.Between(1, 255)) : 0;
                else value = (bx * 7 + by * 3) % 23 < 12 ? (random.Between(0, 30) == 0 ? 200 : 255) : 0;
                // Ranked: red above the level where the value is not 0, what is kept the value or, where
                // it is 0, any byte (an unranked pixel keeps nothing whatever its keep byte).
                const auto rank = static_cast<uint8_t>(value != 0 ? random.Between(level + 1, 127) : random.Between(0, level));
                ranks.GetLine(row)[x] = rank;
                keep.GetLine(row)[x] = value != 0 ? value : static_cast<uint8_t>(random.Next() & 0xff);
                mask.GetLine(row)[x] = ranked || !inside ? 0x5a : value;  // 0x5a outside the block must stay
                if (inside) block.push_back(value);
              }
            const std::vector<uint8_t> expected = HostCloseAndOpen(block, width, height, topDown);
            std::vector<uint8_t> rows(redeye::CloseAndOpenScratchBytes(width, height));
            for (uint8_t& byte : rows) byte = static_cast<uint8_t>(random.Next() & 0xff);
            auto step = [&](host::TImage& image) { return maskHeight > 1 ? image.GetLine(1) - image.GetLine(0) : 0; };
            const bool worked =
                ranked ? redeye::CloseAndOpenRankedRows(ranks.GetLine(top) + left, step(ranks), keep.GetLine(top) + left,
                                                        step(keep), level, mask.GetLine(top) + left, step(mask), width,
                                                        height, rows.data())
                       : redeye::CloseAndOpenRows(mask.GetLine(top) + left, step(mask), width, height, rows.data());
            ASSERT_EQ(worked, kind != redeye::RowLoops::kPlain);
            if (!worked) continue;
            for (long row = 0; row < maskHeight; ++row)
              for (long x = 0; x < maskWidth; ++x) {
                const bool inside = x >= left && x < left + width && row >= top && row < top + height;
                ASSERT_EQ(mask.GetLine(row)[x], inside ? expected[(row - top) * width + (x - left)] : 0x5a)
                    << width << "x" << height << " pattern " << pattern << (ranked ? " ranked" : " in place")
                    << (topDown ? " top-down" : " bottom-up") << " at " << x << "," << row;
              }
          }
  }
}

// The edge filter reads a distinct destination's source rows directly and
// works from a copy when the two share memory; both ways give the same bytes.
TEST(LaplacianPaths, DistinctDestinationMatchesInPlaceFiltering) {
  golden::Random random(31);
  for (int trial = 0; trial < 60; ++trial) {
    const long width = random.Between(1, 40), height = random.Between(1, 12);
    const long signedHeight = random.Between(0, 1) ? height : -height;
    host::TImage source, apart;
    source.Create(width, signedHeight, 8);
    apart.Create(width, signedHeight, 8);
    for (long row = 0; row < height; ++row)
      for (long x = 0; x < width; ++x) source.GetLine(row)[x] = static_cast<uint8_t>(random.Between(0, 3) * 85);
    host::TImage inPlace(source);
    {
      host::TIplImage sourceHeader(&source), apartHeader(&apart), inPlaceHeader(&inPlace);
      host::iplFixedFilter(sourceHeader, apartHeader, host::IPL_LAPLACIAN_3x3);
      host::iplFixedFilter(inPlaceHeader, inPlaceHeader, host::IPL_LAPLACIAN_3x3);
    }
    for (long row = 0; row < height; ++row)
      for (long x = 0; x < width; ++x)
        ASSERT_EQ(apart.GetLine(row)[x], inPlace.GetLine(row)[x]) << width << "x" << height << " at " << x << "," << row;
  }
}

// What a red pixel keeps is worked out on parts of rows only; on any span it
// is 255 minus the host edge filter's byte, and nothing beyond the span is written.
TEST(KeepFromEdgeRow, MatchesTheHostEdgeFilterOnEverySpan) {
  for (redeye::RowLoops kind : rowloops::Available()) {
    SCOPED_TRACE(rowloops::Name(kind));
    rowloops::Using use(kind);
    golden::Random random(47);
    for (int trial = 0; trial < 40; ++trial) {
      const long width = random.Between(1, 40), height = random.Between(1, 6);
      host::TImage luma, edge;
      luma.Create(width, height, 8);
      edge.Create(width, height, 8);
      for (long row = 0; row < height; ++row)
        for (long x = 0; x < width; ++x) luma.GetLine(row)[x] = static_cast<uint8_t>(random.Between(0, 255) / (1 + trial % 4));
      {
        host::TIplImage lumaHeader(&luma), edgeHeader(&edge);
        host::iplFixedFilter(lumaHeader, edgeHeader, host::IPL_LAPLACIAN_3x3);
      }
      for (long row = 0; row < height; ++row) {
        const uint8_t* up = luma.GetLine(std::max(row - 1, 0L));
        const uint8_t* down = luma.GetLine(std::min(row + 1, height - 1));
        for (long begin = 0; begin < width; ++begin) {
          for (long end = begin + 1; end <= width; ++end) {
            std::vector<uint8_t> out(static_cast<std::size_t>(width), 0xcc);
            redeye::KeepFromEdgeRow(up, luma.GetLine(row), down, out.data(), begin, end, width);
            for (long x = 0; x < width; ++x) {
              const int expected = x >= begin && x < end ? 255 - edge.GetLine(row)[x] : 0xcc;
              ASSERT_EQ(out[static_cast<std::size_t>(x)], expected)
                  << width << "x" << height << " row " << row << " span " << begin << ".." << end << " at " << x;
            }
          }
        }
      }
    }
  }
}

// The block forms give each row what the row forms give it, with rows at
// steps of either sign (bottom-up images), on spans that reach the first and
// last columns and on spans within, nothing beyond the rows asked for.
TEST(LumaAndEdgeRows, GiveWhatTheRowFormsGive) {
  for (redeye::RowLoops kind : rowloops::Available()) {
    SCOPED_TRACE(rowloops::Name(kind));
    rowloops::Using use(kind);
    golden::Random random(53);
    for (int trial = 0; trial < 60; ++trial) {
      const long width = random.Between(1, 70), height = random.Between(1, 7);
      const std::ptrdiff_t pixelStep = 3 * width + 2, lumaStep = width + 5;
      const std::vector<uint8_t> pixels = RandomBytes(static_cast<std::size_t>(pixelStep * height), 900 + trial);
      const bool upward = trial % 2 == 1;
      // Row i of each at its first + i * step, the first at the buffer's end when upward.
      auto first = [&](std::ptrdiff_t step) { return upward ? (height - 1) * step : 0; };
      const std::ptrdiff_t sign = upward ? -1 : 1;
      const long begin = trial % 3 == 0 ? 0 : random.Between(0, static_cast<int>(width - 1));
      const long end = trial % 3 == 1 ? width : random.Between(static_cast<int>(begin + 1), static_cast<int>(width));
      const long top = random.Between(0, static_cast<int>(height - 1));
      const long bottom = random.Between(static_cast<int>(top), static_cast<int>(height - 1));
      std::vector<uint8_t> luma(static_cast<std::size_t>(lumaStep * height), 0xcc), lumaByRow = luma;
      redeye::MeasureLumaRows(pixels.data() + first(pixelStep), sign * pixelStep, luma.data() + first(lumaStep),
                              sign * lumaStep, width, height);
      for (long row = 0; row < height; ++row)
        redeye::MeasureLumaRow(pixels.data() + first(pixelStep) + sign * row * pixelStep,
                               lumaByRow.data() + first(lumaStep) + sign * row * lumaStep, width);
      ASSERT_TRUE(luma == lumaByRow) << width << "x" << height;
      std::vector<uint8_t> kept(luma.size(), 0x5a), keptByRow = kept;
      redeye::KeepFromEdgeRows(luma.data() + first(lumaStep), sign * lumaStep, kept.data() + first(lumaStep),
                               sign * lumaStep, begin, end, width, top, bottom, height);
      for (long row = top; row <= bottom; ++row) {
        auto line = [&](long at) { return luma.data() + first(lumaStep) + sign * at * lumaStep; };
        redeye::KeepFromEdgeRow(line(std::max(row - 1, 0L)), line(row), line(std::min(row + 1, height - 1)),
                                keptByRow.data() + first(lumaStep) + sign * row * lumaStep, begin, end, width);
      }
      ASSERT_TRUE(kept == keptByRow) << width << "x" << height << " rows " << top << ".." << bottom << " span "
                                     << begin << ".." << end;
      // Marks ANDed with what they keep on the way: the same kept bytes, the
      // marks in the rows and span worked ANDed with them, the rest as it was.
      const std::vector<uint8_t> marksBefore = RandomBytes(luma.size(), 1900 + trial);
      std::vector<uint8_t> marks = marksBefore, keptAnding(luma.size(), 0x5a);
      redeye::KeepFromEdgeRows(luma.data() + first(lumaStep), sign * lumaStep, keptAnding.data() + first(lumaStep),
                               sign * lumaStep, begin, end, width, top, bottom, height, marks.data() + first(lumaStep),
                               sign * lumaStep);
      ASSERT_TRUE(keptAnding == kept) << "anding, " << width << "x" << height;
      for (long row = 0; row < height; ++row)
        for (long x = 0; x < lumaStep; ++x) {
          const std::size_t i = static_cast<std::size_t>(first(lumaStep) + sign * row * lumaStep + x);
          const bool worked = row >= top && row <= bottom && x >= begin && x < end;
          ASSERT_EQ(marks[i], worked ? marksBefore[i] & kept[i] : marksBefore[i])
              << width << "x" << height << " row " << row << " x " << x;
        }
    }
  }
}

// Chroma reduction takes the pixels of a row two at a time where it can; a
// pixel recoloured alone (a one-pixel region) must come out the same.
TEST(ReduceChromaPairs, PixelsRecolouredInPairsMatchPixelsRecolouredAlone) {
  constexpr int kWidth = 257, kHeight = 64;
  golden::Picture picture(kWidth, kHeight);
  golden::Random random(41);
  for (auto& byte : picture.pixels) byte = static_cast<uint8_t>(random.Next() & 0xff);
  host::TImage mask;
  mask.Create(kWidth, kHeight, 8);
  for (int row = 0; row < kHeight; ++row)
    for (int x = 0; x < kWidth; ++x)
      mask.GetLine(row)[x] = static_cast<uint8_t>(random.Between(0, 4) ? random.Between(1, 255) : 0);

  golden::Picture together = picture;
  const host::RECT whole{0, 0, kWidth, kHeight};
  redeye::ReduceChroma(kWidth, kHeight, together.pixels.data(), mask, &whole);

  golden::Picture alone = picture;
  host::TImage one;
  one.Create(1, 1, 8);
  for (int row = 0; row < kHeight; ++row)
    for (int x = 0; x < kWidth; ++x) {
      one.GetLine(0)[0] = mask.GetLine(row)[x];
      const host::RECT pixel{x, row, x + 1, row + 1};
      redeye::ReduceChroma(kWidth, kHeight, alone.pixels.data(), one, &pixel);
    }
  EXPECT_TRUE(together.pixels == alone.pixels);
}

} // namespace

#include "redeye/SearchPupilMask.h"

#include <cmath>

#include "host/Ipl.h"
#include "redeye/FindPupilComponent.h"
#include "redeye/MeasureContourLength.h"

namespace redeye {

namespace {

constexpr float kThresholdStep = 0.2f;
constexpr double kInversePi = 0.3183099524062959;      // 1 / 3.141592
constexpr double kInverseTwoPi = 0.15915497620314795;  // 1 / 6.283184
constexpr float kLowerCircularity = 0.8f;
constexpr float kUpperCircularity = 1.2f;
constexpr int kMorphologyIterations = 2;

// Integer luma with weights summing to 65535: white gives 254, pure red 76.
void BuildLuma(host::TImage& colour, host::TImage& luma) {
  const long width = luma.GetWidth();
  const long height = luma.GetHeight();
  for (long row = 0; row < height; ++row) {
    const unsigned char* pixel = colour.GetLine(row);
    unsigned char* out = luma.GetLine(row);
    for (long column = 0; column < width; ++column, pixel += 3) {
      const uint32_t blue = pixel[0], green = pixel[1], red = pixel[2];
      out[column] = static_cast<unsigned char>((19595u * red + 38469u * green + 7471u * blue) >> 16);
    }
  }
}

// The redness mask at `threshold` with the edge response taken off, clamped at 0.
void BuildCandidateMask(host::TImage& colour, host::TImage& edge, host::TImage& mask, float threshold) {
  const long width = mask.GetWidth();
  const long height = mask.GetHeight();
  for (long row = 0; row < height; ++row) {
    const unsigned char* pixel = colour.GetLine(row);
    const unsigned char* edgeRow = edge.GetLine(row);
    unsigned char* out = mask.GetLine(row);
    for (long column = 0; column < width; ++column, pixel += 3) {
      const int value = RednessMaskValue(pixel[2], pixel[1], pixel[0], threshold) - edgeRow[column];
      out[column] = static_cast<unsigned char>(value > 0 ? value : 0);
    }
  }
}

} // namespace

float SearchThreshold(int attempt) {
  int step = 0;
  if (attempt > 0) {
    const int sign = (attempt % 2 == 1) ? 1 : -1;
    step = sign * ((attempt - 1) / 2 + 1);
  }
  return static_cast<float>(2.0 + static_cast<double>(kThresholdStep) * step);
}

double RednessRatio(uint8_t red, uint8_t green, uint8_t blue) {
  const int32_t numerator = int32_t{red} * red;
  const int32_t denominator = int32_t{green} * green + int32_t{blue} * blue + 1;
  return static_cast<double>(numerator) / static_cast<double>(denominator);
}

uint8_t RednessMaskValue(uint8_t red, uint8_t green, uint8_t blue, float threshold) {
  return RednessRatio(red, green, blue) >= static_cast<double>(threshold) ? 255 : 0;
}

bool WithinCircularityBounds(double q) {
  return q > static_cast<double>(kLowerCircularity) && q < static_cast<double>(kUpperCircularity);
}

bool IsCircular(int32_t area, float length, double* q) {
  const float radiusFromArea = static_cast<float>(std::sqrt(static_cast<double>(area) * kInversePi));
  const double radiusFromLength = static_cast<double>(length) * kInverseTwoPi;
  // Also refuses a NaN length; no division by a non-positive radius.
  if (!(radiusFromLength > 0.0)) {
    if (q != nullptr) *q = 0.0;
    return false;
  }
  const double ratio = static_cast<double>(radiusFromArea) / radiusFromLength;
  if (q != nullptr) *q = ratio;
  return WithinCircularityBounds(ratio);
}

bool SearchPupilMask(host::TImage& colour, host::TImage& mask, int32_t seedX, int32_t seedY,
                     SearchReport* report) {
  if (report != nullptr) *report = SearchReport{};

  // Working images, copied from the mask before anything is written into it.
  host::TImage scratch(mask);
  host::TImage edge(mask);
  host::TImage luma(mask);
  // Without its working images the search cannot look: it refuses.
  if (scratch.GetBits() == nullptr || edge.GetBits() == nullptr || luma.GetBits() == nullptr) return false;

  BuildLuma(colour, luma);
  {
    host::TIplImage lumaHeader(&luma);
    host::TIplImage edgeHeader(&edge);
    host::iplFixedFilter(lumaHeader, edgeHeader, host::IPL_LAPLACIAN_3x3);
  }

  for (int attempt = 0; attempt < kSearchAttempts; ++attempt) {
    const float threshold = SearchThreshold(attempt);
    BuildCandidateMask(colour, edge, mask, threshold);

    // A closing followed by an opening; the result ends in the mask.
    {
      host::TIplImage maskHeader(&mask);
      host::TIplImage scratchHeader(&scratch);
      host::iplDilate(maskHeader, scratchHeader, kMorphologyIterations);
      host::iplErode(scratchHeader, maskHeader, kMorphologyIterations);
      host::iplErode(maskHeader, scratchHeader, kMorphologyIterations);
      host::iplDilate(scratchHeader, maskHeader, kMorphologyIterations);
    }

    const int32_t area = FindPupilComponent(mask, seedX, seedY);
    const float length = MeasureContourLength(mask);
    double q = 0.0;
    const bool accepted = IsCircular(area, length, &q);

    if (report != nullptr) {
      report->attempts[attempt] = AttemptReport{threshold, area, length, q};
      report->attemptsTried = attempt + 1;
      if (accepted) {
        report->accepted = true;
        report->attempt = attempt;
        report->threshold = threshold;
        report->area = area;
        report->contourLength = length;
        report->circularity = q;
      }
    }
    if (accepted) return true;
  }
  return false;
}

} // namespace redeye

#include "tools/eyes/SeedTrial.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace redeye::tool {

namespace {

// A fraction whose filter seed along an axis of `size` pixels is `pixel`.
float FractionFor(int32_t pixel, int32_t size) {
  float fraction = (static_cast<float>(pixel) + 0.5f) / static_cast<float>(size);
  // The product is formed in double and truncated, as the filter does.
  for (int step = 0; step < 8; ++step) {
    const double seed = std::trunc(static_cast<double>(static_cast<float>(size)) * static_cast<double>(fraction));
    if (seed == pixel) break;
    fraction = std::nextafter(fraction, seed < pixel ? 2.0f : -1.0f);
  }
  return fraction;
}

}  // namespace

const uint8_t* SeedTrial::OutputAt(int32_t x, int32_t y) const {
  const uint32_t stride = PackedDibStride(RegionWidth());
  return output.data() + static_cast<size_t>(RegionHeight() - 1 - (y - report.region.top)) * stride +
         3 * static_cast<size_t>(x - report.region.left);
}

SeedTrial TrySeed(const PixelGrid& picture, int32_t column, int32_t row) {
  SeedTrial trial;
  trial.column = column;
  trial.row = row;
  const int32_t left = std::max(column - kRegionMargin, 0), top = std::max(row - kRegionMargin, 0);
  const int32_t right = std::min(column + kRegionMargin, picture.width);
  const int32_t bottom = std::min(row + kRegionMargin, picture.height);
  const int32_t width = right - left, height = bottom - top;
  const uint32_t stride = PackedDibStride(width);

  // The square as its own Packed DIB picture, bottom row first.
  std::vector<uint8_t> square(static_cast<size_t>(stride) * static_cast<size_t>(height), 0);
  for (int32_t y = 0; y < height; ++y)
    std::memcpy(square.data() + static_cast<size_t>(height - 1 - y) * stride, picture.At(left, top + y),
                3 * static_cast<size_t>(width));
  trial.output.assign(square.size(), 0);
  const EyePoint point{FractionFor(column - left, width), FractionFor(row - top, height), 3.0f};
  trial.report.captureMasks = true;
  RunCorrectionPass(width, height, square.data(), trial.output.data(), &point, 1, &trial.report);
  trial.corrected =
      trial.report.outcome == EyeOutcome::PupilFound || trial.report.outcome == EyeOutcome::DiscFallback;

  // Back to picture pixels.
  trial.report.region = host::RECT{left, top, right, bottom};
  trial.report.seedColumn += left;
  trial.report.seedRow += top;
  return trial;
}

}  // namespace redeye::tool

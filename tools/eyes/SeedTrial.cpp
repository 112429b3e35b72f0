#include "tools/eyes/SeedTrial.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "host/EffectImage.h"
#include "host/Image.h"
#include "redeye/ReduceChroma.h"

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

// The seed's square of the picture, clipped to it.
host::RECT SeedSquare(const PixelGrid& picture, int32_t column, int32_t row) {
  return host::RECT{std::max(column - kRegionMargin, 0), std::max(row - kRegionMargin, 0),
                    std::min(column + kRegionMargin, picture.width), std::min(row + kRegionMargin, picture.height)};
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
  trial.changed = trial.report.region;
  trial.report.seedColumn += left;
  trial.report.seedRow += top;
  return trial;
}

SeedTrial TryFallbackDisc(const PixelGrid& picture, int32_t column, int32_t row) {
  SeedTrial trial;
  trial.column = column;
  trial.row = row;
  const host::RECT square = SeedSquare(picture, column, row);
  const int32_t width = square.right - square.left, height = square.bottom - square.top;
  trial.report.region = square;
  trial.report.seedColumn = column;
  trial.report.seedRow = row;
  trial.report.seedValid = true;
  trial.report.captureMasks = true;
  trial.report.outcome = EyeOutcome::ImagesFailed;

  // The filter's steps after a refused search, on its own images: the
  // region's colour (row 0 at the top), a mask cleared, the growing disc,
  // the mask's blur, the chroma reduction.
  host::TImage colour, mask;
  colour.Create(width, height, 24);
  mask.Create(width, height, 8);
  if (colour.GetBits() == nullptr || mask.GetBits() == nullptr) return trial;
  for (int32_t y = 0; y < height; ++y)
    std::memcpy(colour.GetLine(y), picture.At(square.left, square.top + y), 3 * static_cast<size_t>(width));
  std::memset(mask.GetBits(), 0, static_cast<size_t>(mask.GetSize()));
  if (!GrowFallbackDisc(colour, mask, column - square.left, row - square.top, &trial.report.discRadius,
                        &trial.report.discRedCount))
    return trial;
  CaptureMaskRows(mask, trial.report.pupilMask);
  if (host::TEffectImage::Blur(mask, kMaskBlurRadius, kMaskBlurRadius) == 0) return trial;
  CaptureMaskRows(mask, trial.report.softenedMask);

  // The square as its own Packed DIB picture, bottom row first, recoloured in place.
  const uint32_t stride = PackedDibStride(width);
  trial.output.assign(static_cast<size_t>(stride) * static_cast<size_t>(height), 0);
  for (int32_t y = 0; y < height; ++y)
    std::memcpy(trial.output.data() + static_cast<size_t>(height - 1 - y) * stride,
                picture.At(square.left, square.top + y), 3 * static_cast<size_t>(width));
  const host::RECT whole{0, 0, width, height};
  ReduceChroma(width, height, trial.output.data(), mask, &whole);
  trial.report.outcome = EyeOutcome::DiscFallback;
  trial.corrected = true;
  // The disc's box, grown by the blur's reach, is all the recolouring touches.
  const int32_t reach = trial.report.discRadius + 1 + kMaskBlurRadius;
  trial.changed = host::RECT{std::max(column - reach, square.left), std::max(row - reach, square.top),
                             std::min(column + reach + 1, square.right), std::min(row + reach + 1, square.bottom)};
  return trial;
}

}  // namespace redeye::tool

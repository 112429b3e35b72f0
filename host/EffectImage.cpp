#include "host/EffectImage.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace host {

namespace {

// Box mean of one image, channel by channel, with sums of type Sum (wide
// enough for 255 times the whole image). Horizontal window sums of every row
// are formed first with a running sum, so the pixels may then be overwritten
// while column running sums of those run down the image.
template <typename Sum>
bool BoxMean(TImage& image, int channels, long radiusX, long radiusY) {
  const long width = image.GetWidth();
  const long height = image.GetHeight();
  const auto samples = static_cast<std::size_t>(width) * static_cast<std::size_t>(channels);
  const std::size_t rowSums = samples * static_cast<std::size_t>(height);
  std::unique_ptr<Sum[]> horizontal(new (std::nothrow) Sum[rowSums + samples]);
  if (horizontal == nullptr) return false;
  Sum* column = horizontal.get() + rowSums;

  // A radius beyond the image clips to the same window as the image's size.
  radiusX = std::min(radiusX, width - 1);
  radiusY = std::min(radiusY, height - 1);
  unsigned char* bits = image.GetBits();
  const long stride = image.GetWidthBytes();

  for (long y = 0; y < height; ++y) {
    const unsigned char* line = bits + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride);
    Sum* sums = horizontal.get() + static_cast<std::size_t>(y) * samples;
    for (int c = 0; c < channels; ++c) {
      Sum sum = 0;
      for (long x = 0; x < radiusX; ++x) sum += line[x * channels + c];
      for (long x = 0; x < width; ++x) {
        if (x + radiusX < width) sum += line[(x + radiusX) * channels + c];
        if (x - radiusX - 1 >= 0) sum -= line[(x - radiusX - 1) * channels + c];
        sums[static_cast<std::size_t>(x) * static_cast<std::size_t>(channels) + c] = sum;
      }
    }
  }

  // Storage rows suffice: the window is symmetric, so the order does not matter.
  std::fill(column, column + samples, Sum{0});
  auto addRow = [&](long y, bool add) {
    const Sum* sums = horizontal.get() + static_cast<std::size_t>(y) * samples;
    for (std::size_t s = 0; s < samples; ++s) column[s] = add ? column[s] + sums[s] : column[s] - sums[s];
  };
  for (long y = 0; y < radiusY; ++y) addRow(y, true);
  for (long y = 0; y < height; ++y) {
    if (y + radiusY < height) addRow(y + radiusY, true);
    if (y - radiusY - 1 >= 0) addRow(y - radiusY - 1, false);
    const long rows = std::min(y + radiusY, height - 1) - std::max(y - radiusY, 0L) + 1;
    unsigned char* line = bits + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride);
    for (long x = 0; x < width; ++x) {
      const long columns = std::min(x + radiusX, width - 1) - std::max(x - radiusX, 0L) + 1;
      const auto count = static_cast<Sum>(rows * columns);
      for (int c = 0; c < channels; ++c) {
        const std::size_t s = static_cast<std::size_t>(x) * static_cast<std::size_t>(channels) + c;
        // Nearest, halves up: floor((sum + count / 2) / count) without fractions.
        line[s] = static_cast<unsigned char>((2 * column[s] + count) / (2 * count));
      }
    }
  }
  return true;
}

} // namespace

long TEffectImage::Blur(TImage& image, int radiusX, int radiusY) {
  if (image.GetBits() == nullptr || radiusX < 0 || radiusY < 0) return 0;
  const long bitsPerPixel = image.GetBitsPerPixel();
  if (bitsPerPixel != 8 && bitsPerPixel != 24) return 0;
  const int channels = static_cast<int>(bitsPerPixel / 8);
  if (radiusX == 0 && radiusY == 0) return 1;
  // 2 * 255 * pixels + pixels must fit the sum type (the rounding doubles it).
  const auto samples = static_cast<std::uint64_t>(image.GetWidth()) * static_cast<std::uint64_t>(image.GetHeight());
  const bool narrow = samples <= (std::uint64_t{UINT32_MAX} / 511);
  const bool blurred = narrow ? BoxMean<std::uint32_t>(image, channels, radiusX, radiusY)
                              : BoxMean<std::uint64_t>(image, channels, radiusX, radiusY);
  return blurred ? 1 : 0;
}

} // namespace host

#include "host/EffectImage.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

namespace host {

namespace {

// The first and last non-zero byte of `bytes` bytes, or false when all are 0.
// Runs of zeros are passed a word at a time.
bool NonZeroSpan(const unsigned char* bytes, std::size_t size, std::size_t* first, std::size_t* last) {
  std::size_t begin = 0;
  while (begin + 8 <= size) {
    std::uint64_t word;
    std::memcpy(&word, bytes + begin, sizeof word);
    if (word != 0) break;
    begin += 8;
  }
  while (begin < size && bytes[begin] == 0) ++begin;
  if (begin == size) return false;
  std::size_t end = size;
  while (end >= begin + 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes + end - 8, sizeof word);
    if (word != 0) break;
    end -= 8;
  }
  while (bytes[end - 1] == 0) --end;
  *first = begin;
  *last = end - 1;
  return true;
}

// The largest radius whose windows' quotients come from a table of reciprocals.
constexpr long kQuickRadius = 7;

// The rounded means of every window shape of radii up to kQuickRadius. The
// mean of a window of n pixels summing to s is floor(N / D) with N = 2 s + n
// and D = 2 n. With M = floor(2^32 / D) + 1, M D = 2^32 + e for some
// 0 < e <= D, and N M / 2^32 = N / D + N e / (D 2^32); writing N = q D + r,
// the floor is q as long as r + N e / 2^32 < D, which holds when N D < 2^32.
// Here N <= 511 n and D = 2 n, so N D <= 1022 n^2, below 2^32 for any
// n <= 225 (radii up to 7), and N M stays below 2^41.
class Quotients {
public:
  struct Divisor {
    std::uint64_t multiplier;
    std::uint32_t count;
    unsigned char Rounded(std::uint32_t sum) const {
      return static_cast<unsigned char>(((2 * std::uint64_t{sum} + count) * multiplier) >> 32);
    }
  };

  void Make(long radiusX, long radiusY) {
    for (long rows = 1; rows <= 2 * radiusY + 1; ++rows)
      for (long columns = 1; columns <= 2 * radiusX + 1; ++columns) {
        const auto count = static_cast<std::uint32_t>(rows * columns);
        table_[rows - 1][columns - 1] = {((std::uint64_t{1} << 32) / (2 * std::uint64_t{count})) + 1, count};
      }
  }

  const Divisor& Of(long rows, long columns) const { return table_[rows - 1][columns - 1]; }

private:
  Divisor table_[2 * kQuickRadius + 1][2 * kQuickRadius + 1];
};
static_assert(1022ull * (2 * kQuickRadius + 1) * (2 * kQuickRadius + 1) * (2 * kQuickRadius + 1) *
                      (2 * kQuickRadius + 1) <
                  (1ull << 32),
              "the reciprocals are exact only while N D < 2^32");

// Box mean of one image, channel by channel, with sums of type Sum (wide
// enough for 255 times the whole image). Only pixels whose window reaches a
// non-zero pixel can change, so the work is confined to the box of the
// non-zero pixels grown by the radii; everything else is 0 and stays 0.
// Window sums come from prefix sums of the rows (across) and of those row
// sums (down), all read before any pixel is written.
template <typename Sum>
bool BoxMean(TImage& image, int channels, long radiusX, long radiusY) {
  const long width = image.GetWidth();
  const long height = image.GetHeight();
  // A radius beyond the image clips to the same window as the image's size.
  radiusX = std::min(radiusX, width - 1);
  radiusY = std::min(radiusY, height - 1);
  unsigned char* bits = image.GetBits();
  const long stride = image.GetWidthBytes();
  auto line = [&](long y) { return bits + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride); };
  const auto rowBytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(channels);

  // Storage rows suffice: the window is symmetric, so the order does not matter.
  long top = -1, bottom = -1, left = width, right = -1;
  for (long y = 0; y < height; ++y) {
    std::size_t first = 0, last = 0;
    if (!NonZeroSpan(line(y), rowBytes, &first, &last)) continue;
    if (top < 0) top = y;
    bottom = y;
    left = std::min(left, static_cast<long>(first / static_cast<std::size_t>(channels)));
    right = std::max(right, static_cast<long>(last / static_cast<std::size_t>(channels)));
  }
  if (top < 0) return true;

  const long outLeft = std::max(0L, left - radiusX);
  const long outRight = std::min(width - 1, right + radiusX);
  const long outTop = std::max(0L, top - radiusY);
  const long outBottom = std::min(height - 1, bottom + radiusY);
  const auto outColumns = static_cast<std::size_t>(outRight - outLeft + 1);
  const std::size_t samples = outColumns * static_cast<std::size_t>(channels);
  const auto rows = static_cast<std::size_t>(bottom - top + 1);

  // down[k] holds, per output sample, the sum of the row window sums of
  // rows top .. top + k - 1; across is one row's prefix sums.
  std::unique_ptr<Sum[]> down(new (std::nothrow) Sum[(rows + 1) * samples + static_cast<std::size_t>(width) + 1]);
  if (down == nullptr) return false;
  Sum* across = down.get() + (rows + 1) * samples;
  // 1 / columns of the window of every output column, for the quotient estimate.
  std::unique_ptr<double[]> inverseColumns(new (std::nothrow) double[outColumns]);
  if (inverseColumns == nullptr) return false;
  for (long x = outLeft; x <= outRight; ++x) {
    const long columns = std::min(x + radiusX, width - 1) - std::max(x - radiusX, 0L) + 1;
    inverseColumns[static_cast<std::size_t>(x - outLeft)] = 1.0 / static_cast<double>(columns);
  }
  std::fill(down.get(), down.get() + samples, Sum{0});
  // The windows of the output columns cover columns first .. last only;
  // window sums are differences of prefix sums, so those may start there.
  const long first = std::max(0L, outLeft - radiusX);
  const long last = std::min(width - 1, outRight + radiusX);
  for (std::size_t k = 0; k < rows; ++k) {
    const unsigned char* source = line(top + static_cast<long>(k));
    const Sum* above = down.get() + k * samples;
    Sum* sums = down.get() + (k + 1) * samples;
    if (channels == 1) {
      across[first] = 0;
      for (long x = first; x <= last; ++x) across[x + 1] = across[x] + source[x];
      auto clipped = [&](long x) {
        const auto s = static_cast<std::size_t>(x - outLeft);
        sums[s] = above[s] + (across[std::min(width - 1, x + radiusX) + 1] - across[std::max(0L, x - radiusX)]);
      };
      // Columns whose window neither edge clips.
      const long innerLeft = std::max(outLeft, radiusX), innerRight = std::min(outRight, width - 1 - radiusX);
      long x = outLeft;
      for (; x <= outRight && x < innerLeft; ++x) clipped(x);
      for (; x <= innerRight; ++x) {
        const auto s = static_cast<std::size_t>(x - outLeft);
        sums[s] = above[s] + (across[x + radiusX + 1] - across[x - radiusX]);
      }
      for (; x <= outRight; ++x) clipped(x);
      continue;
    }
    for (int c = 0; c < channels; ++c) {
      across[first] = 0;
      for (long x = first; x <= last; ++x) across[x + 1] = across[x] + source[x * channels + c];
      for (long x = outLeft; x <= outRight; ++x) {
        const std::size_t s = static_cast<std::size_t>(x - outLeft) * static_cast<std::size_t>(channels) + c;
        const Sum window = across[std::min(width - 1, x + radiusX) + 1] - across[std::max(0L, x - radiusX)];
        sums[s] = above[s] + window;
      }
    }
  }

  // Windows of up to kQuickRadius across and down: each quotient is one
  // multiplication by the reciprocal of its window's divisor (see Quotients).
  const bool quick = radiusX <= kQuickRadius && radiusY <= kQuickRadius;
  Quotients quotients;
  if (quick) quotients.Make(radiusX, radiusY);

  for (long y = outTop; y <= outBottom; ++y) {
    const long windowRows = std::min(y + radiusY, height - 1) - std::max(y - radiusY, 0L) + 1;
    // The window's rows that hold non-zero pixels, as indices into down.
    const long from = std::max(y - radiusY, top) - top;
    const long to = std::min(y + radiusY, bottom) - top + 1;
    unsigned char* out = line(y);
    if (from >= to) {
      std::fill(out + outLeft * channels, out + (outRight + 1) * channels, static_cast<unsigned char>(0));
      continue;
    }
    const Sum* upper = down.get() + static_cast<std::size_t>(from) * samples;
    const Sum* lower = down.get() + static_cast<std::size_t>(to) * samples;
    if (quick && channels == 1) {
      auto clipped = [&](long x) {
        const long columns = std::min(x + radiusX, width - 1) - std::max(x - radiusX, 0L) + 1;
        const auto s = static_cast<std::size_t>(x - outLeft);
        out[x] = quotients.Of(windowRows, columns).Rounded(static_cast<std::uint32_t>(lower[s] - upper[s]));
      };
      // Columns whose window neither edge clips share one divisor.
      const long innerLeft = std::max(outLeft, radiusX), innerRight = std::min(outRight, width - 1 - radiusX);
      const Quotients::Divisor& inner = quotients.Of(windowRows, 2 * radiusX + 1);
      long x = outLeft;
      for (; x <= outRight && x < innerLeft; ++x) clipped(x);
      for (; x <= innerRight; ++x) {
        const auto s = static_cast<std::size_t>(x - outLeft);
        out[x] = inner.Rounded(static_cast<std::uint32_t>(lower[s] - upper[s]));
      }
      for (; x <= outRight; ++x) clipped(x);
      continue;
    }
    if (quick) {
      for (long x = outLeft; x <= outRight; ++x) {
        const long columns = std::min(x + radiusX, width - 1) - std::max(x - radiusX, 0L) + 1;
        const Quotients::Divisor& divisor = quotients.Of(windowRows, columns);
        for (int c = 0; c < channels; ++c) {
          const std::size_t s = static_cast<std::size_t>(x - outLeft) * static_cast<std::size_t>(channels) + c;
          out[x * channels + c] = divisor.Rounded(static_cast<std::uint32_t>(lower[s] - upper[s]));
        }
      }
      continue;
    }
    const double inverseRows = 1.0 / static_cast<double>(2 * windowRows);
    for (long x = outLeft; x <= outRight; ++x) {
      const long columns = std::min(x + radiusX, width - 1) - std::max(x - radiusX, 0L) + 1;
      const auto count = static_cast<std::uint64_t>(windowRows * columns);
      const double inverseCount = inverseRows * inverseColumns[static_cast<std::size_t>(x - outLeft)];
      for (int c = 0; c < channels; ++c) {
        const std::size_t s = static_cast<std::size_t>(x - outLeft) * static_cast<std::size_t>(channels) + c;
        const Sum sum = lower[s] - upper[s];
        if (sum == 0) {
          out[x * channels + c] = 0;
          continue;
        }
        // Nearest, halves up: floor((sum + count / 2) / count) without
        // fractions. The quotient is estimated in double and then put right
        // in 64-bit integers, which is exact and spares a division.
        const std::uint64_t numerator = 2 * static_cast<std::uint64_t>(sum) + count;
        const std::uint64_t denominator = 2 * count;
        auto quotient = static_cast<std::uint64_t>(static_cast<double>(numerator) * inverseCount);
        while (quotient * denominator > numerator) --quotient;
        while ((quotient + 1) * denominator <= numerator) ++quotient;
        out[x * channels + c] = static_cast<unsigned char>(quotient);
      }
    }
  }
  return true;
}

}  // namespace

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

}  // namespace host

#include "host/EffectImage.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#include "host/RowSpan.h"
#include "host/Sse2.h"

namespace host {

namespace {

bool generalBlurOnly = false;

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

// A copy of a few dozen bytes, inline: a library call costs more than the copy.
inline void CopyShort(unsigned char* to, const unsigned char* from, std::size_t bytes) {
#if REDEYE_SSE2
  for (; bytes >= 16; bytes -= 16, to += 16, from += 16)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_loadu_si128(reinterpret_cast<const __m128i*>(from)));
#endif
  for (; bytes >= 8; bytes -= 8, to += 8, from += 8) std::memcpy(to, from, 8);
  for (; bytes > 0; --bytes) *to++ = *from++;
}

// The largest radius of the small-window path (see SmallWindowMean).
constexpr long kSmallRadius = 7;

// floor(x / n) for every x up to 255 n + n / 2, as (x * multiplier) >> 16
// >> shift in 16-bit lanes, when such a pair exists (n <= 225 here, where it
// mostly does). With 2^k < n, M = floor(2^(16+k) / n) + 1 < 2^16 and M n =
// 2^(16+k) + e, 0 < e <= n: x M / 2^(16+k) = x / n + x e / (n 2^(16+k)),
// whose floor is floor(x / n) as long as x e < 2^(16+k). A power of two 2^k
// is M = 2^(16-k) with no error.
struct ShortQuotient {
  std::uint16_t multiplier = 0;
  int shift = 0;
  bool exact = false;

  ShortQuotient() = default;
  explicit ShortQuotient(std::uint32_t n) {
    if (n < 2 || n > 256) return;
    int k = 0;
    while ((2u << k) <= n) ++k;  // 2^k <= n < 2^(k+1)
    if ((n & (n - 1)) == 0) {
      multiplier = static_cast<std::uint16_t>(1u << (16 - k));
      exact = true;
      return;
    }
    const std::uint64_t scale = std::uint64_t{1} << (16 + k);
    const std::uint64_t m = scale / n + 1;
    const std::uint64_t error = m * n - scale;
    const std::uint64_t largest = 255 * std::uint64_t{n} + n / 2;
    multiplier = static_cast<std::uint16_t>(m);
    shift = k;
    exact = m < 65536 && largest * error < scale;
  }
};

// The box mean of an 8-bit image for radii up to kSmallRadius, on the box of
// the non-zero pixels grown by the radii. A window holds at most 225 pixels,
// so every sum fits 16 bits, and the rounded mean floor((2 s + n) / 2 n) is
// floor((s + floor(n / 2)) / n) (for odd n, 2 s + n = 2 u + 1 with u = s +
// (n - 1) / 2, and the extra half never reaches the next multiple of 2 n).
// The box's pixels are copied into a zero-margined block first, so window
// sums need no clipping (pixels beyond the image are 0) and the pixels are
// written in place after their windows are read; only the divisor knows
// about the image's edges. Column sums slide down the rows, window sums add
// 2 radiusX + 1 column sums, and the quotient of the columns no edge clips
// is a 16-bit multiplication shared by the row.
bool SmallWindowMean(TImage& image, long radiusX, long radiusY, long top, long bottom, long left, long right) {
  const long width = image.GetWidth();
  const long height = image.GetHeight();
  unsigned char* bits = image.GetBits();
  const long stride = image.GetWidthBytes();
  auto line = [&](long y) { return bits + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride); };
  const long outLeft = std::max(0L, left - radiusX), outRight = std::min(width - 1, right + radiusX);
  const long outTop = std::max(0L, top - radiusY), outBottom = std::min(height - 1, bottom + radiusY);
  const long outColumns = outRight - outLeft + 1, outRows = outBottom - outTop + 1;
  // Block column c is image column outLeft - radiusX + c, block row r image
  // row outTop - radiusY + r; rounded up for whole rounds of eight lanes,
  // and the block's rows for whole rounds of sixteen bytes (the column sums
  // slide down sixteen columns a step).
  constexpr long kLanes = 8;
  const long rounded = (outColumns + kLanes - 1) / kLanes * kLanes;
  const long pitch = (rounded + 2 * radiusX + 15) / 16 * 16;
  const long blockRows = outRows + 2 * radiusY;
  const std::size_t blockBytes = static_cast<std::size_t>(pitch) * static_cast<std::size_t>(blockRows);
  // The pixels, then column sums, window sums (16 bits each) and one row of means.
  const std::size_t total = blockBytes + 16 + 4 * static_cast<std::size_t>(pitch) + static_cast<std::size_t>(rounded);
  std::unique_ptr<unsigned char[]> scratch(new (std::nothrow) unsigned char[total]);
  if (scratch == nullptr) return false;
  unsigned char* block = scratch.get();
  auto* columnSums = reinterpret_cast<std::uint16_t*>(block + ((blockBytes + 15) & ~std::size_t{15}));
  std::uint16_t* windowSums = columnSums + pitch;
  unsigned char* means = reinterpret_cast<unsigned char*>(windowSums + pitch);
  std::memset(block, 0, blockBytes);
  const long boxColumns = right - left + 1;
  for (long y = top; y <= bottom; ++y)
    CopyShort(block + static_cast<std::size_t>(y - outTop + radiusY) * static_cast<std::size_t>(pitch) +
                  (left - outLeft + radiusX),
              line(y) + left, static_cast<std::size_t>(boxColumns));
  auto blockRow = [&](long r) { return block + static_cast<std::size_t>(r) * static_cast<std::size_t>(pitch); };

  // Column sums of block rows 0 .. 2 radiusY: the window rows of output row outTop.
  std::fill(columnSums, columnSums + pitch, std::uint16_t{0});
  for (long r = 0; r <= 2 * radiusY; ++r) {
    const unsigned char* row = blockRow(r);
    for (long c = 0; c < pitch; ++c) columnSums[c] = static_cast<std::uint16_t>(columnSums[c] + row[c]);
  }
  const long innerColumns = 2 * radiusX + 1;
  // One quotient per window height (only rows near the image's top and
  // bottom have clipped windows), made once: each takes a division.
  ShortQuotient quotients[2 * kSmallRadius + 1];
  for (long rows = 1; rows <= 2 * radiusY + 1; ++rows)
    quotients[rows - 1] = ShortQuotient(static_cast<std::uint32_t>(rows * innerColumns));
  // Output columns whose window neither edge clips, as indices from outLeft.
  const long innerFrom = std::max(outLeft, radiusX) - outLeft;
  const long innerTo = std::min(outRight, width - 1 - radiusX) - outLeft;  // inclusive
  for (long i = 0; i < outRows; ++i) {
    const long y = outTop + i;
    const long windowRows = std::min(y + radiusY, height - 1) - std::max(y - radiusY, 0L) + 1;
    long x = 0;
#if REDEYE_SSE2
    // Of a known width (the engine's radius 2) the sum is unrolled.
    auto sumRounds = [&](auto columns) {
      for (; x < rounded; x += kLanes) {
        __m128i sum = _mm_loadu_si128(reinterpret_cast<const __m128i*>(columnSums + x));
        for (long j = 1; j < columns; ++j)
          sum = _mm_add_epi16(sum, _mm_loadu_si128(reinterpret_cast<const __m128i*>(columnSums + x + j)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(windowSums + x), sum);
      }
    };
    if (innerColumns == 5) sumRounds(std::integral_constant<long, 5>{});
    else sumRounds(innerColumns);
#endif
    for (; x < rounded; ++x) {
      std::uint32_t sum = 0;
      for (long j = 0; j < innerColumns; ++j) sum += columnSums[x + j];
      windowSums[x] = static_cast<std::uint16_t>(sum);
    }
    const auto n = static_cast<std::uint32_t>(windowRows * innerColumns);
    const ShortQuotient& quotient = quotients[windowRows - 1];
    x = 0;
    if (quotient.exact) {
#if REDEYE_SSE2
      const __m128i half = _mm_set1_epi16(static_cast<short>(n / 2));
      const __m128i multiplier = _mm_set1_epi16(static_cast<short>(quotient.multiplier));
      const __m128i shift = _mm_cvtsi32_si128(quotient.shift);
      for (; x < rounded; x += 2 * kLanes) {
        auto mean = [&](long at) {
          const __m128i sums = _mm_loadu_si128(reinterpret_cast<const __m128i*>(windowSums + at));
          return _mm_srl_epi16(_mm_mulhi_epu16(_mm_add_epi16(sums, half), multiplier), shift);
        };
        const __m128i low = mean(x);
        const __m128i high = x + kLanes < rounded ? mean(x + kLanes) : _mm_setzero_si128();
        const __m128i packed = _mm_packus_epi16(low, high);
        if (x + kLanes < rounded) _mm_storeu_si128(reinterpret_cast<__m128i*>(means + x), packed);
        else _mm_storel_epi64(reinterpret_cast<__m128i*>(means + x), packed);
      }
#endif
      for (; x < rounded; ++x)
        means[x] = static_cast<unsigned char>(((std::uint32_t{windowSums[x]} + n / 2) * quotient.multiplier >> 16) >>
                                              quotient.shift);
    } else {
      for (; x < rounded; ++x) means[x] = static_cast<unsigned char>((windowSums[x] + n / 2) / n);
    }
    // Columns an edge clips have a smaller window.
    for (long c = 0; c < outColumns; ++c) {
      if (c >= innerFrom && c <= innerTo) {
        c = innerTo;
        continue;
      }
      const long xImage = outLeft + c;
      const long columns = std::min(xImage + radiusX, width - 1) - std::max(xImage - radiusX, 0L) + 1;
      const auto count = static_cast<std::uint32_t>(windowRows * columns);
      means[c] = static_cast<unsigned char>((windowSums[c] + count / 2) / count);
    }
    CopyShort(line(y) + outLeft, means, static_cast<std::size_t>(outColumns));
    // Slide the column sums one row down.
    if (i + 1 < outRows) {
      const unsigned char* leaving = blockRow(i);
      const unsigned char* entering = blockRow(i + 2 * radiusY + 1);
      long c = 0;
#if REDEYE_SSE2
      const __m128i zero = _mm_setzero_si128();
      for (; c + 16 <= pitch; c += 16) {
        const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(entering + c));
        const __m128i out = _mm_loadu_si128(reinterpret_cast<const __m128i*>(leaving + c));
        auto* sums = reinterpret_cast<__m128i*>(columnSums + c);
        _mm_storeu_si128(sums, _mm_sub_epi16(_mm_add_epi16(_mm_loadu_si128(sums), _mm_unpacklo_epi8(in, zero)),
                                             _mm_unpacklo_epi8(out, zero)));
        _mm_storeu_si128(sums + 1, _mm_sub_epi16(_mm_add_epi16(_mm_loadu_si128(sums + 1), _mm_unpackhi_epi8(in, zero)),
                                                 _mm_unpackhi_epi8(out, zero)));
      }
#endif
      for (; c < pitch; ++c) columnSums[c] = static_cast<std::uint16_t>(columnSums[c] + entering[c] - leaving[c]);
    }
  }
  return true;
}

// Box mean of one image, channel by channel, with sums of type Sum (wide
// enough for 255 times the whole image). Only pixels whose window reaches a
// non-zero pixel can change, so the work is confined to the box of the
// non-zero pixels grown by the radii; everything else is 0 and stays 0.
// Window sums come from prefix sums of the rows (across) and of those row
// sums (down), all read before any pixel is written.
// Storage rows top .. bottom, columns left .. right, inclusive; empty when top > bottom.
struct StorageBox {
  long left = 0, top = 0, right = -1, bottom = -1;
};

template <typename Sum>
bool BoxMean(TImage& image, int channels, long radiusX, long radiusY, StorageBox* changed, const StorageBox& scan) {
  const long width = image.GetWidth();
  const long height = image.GetHeight();
  // A radius beyond the image clips to the same window as the image's size.
  radiusX = std::min(radiusX, width - 1);
  radiusY = std::min(radiusY, height - 1);
  unsigned char* bits = image.GetBits();
  const long stride = image.GetWidthBytes();
  auto line = [&](long y) { return bits + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride); };

  // Storage rows suffice: the window is symmetric, so the order does not matter.
  // Only the scanned box can hold non-zero pixels.
  long top = -1, bottom = -1, left = width, right = -1;
  const auto scanFrom = static_cast<std::size_t>(scan.left) * static_cast<std::size_t>(channels);
  const std::size_t scanBytes =
      static_cast<std::size_t>(scan.right - scan.left + 1) * static_cast<std::size_t>(channels);
  for (long y = scan.top; y <= scan.bottom && scan.left <= scan.right; ++y) {
    std::size_t first = 0, last = 0;
    if (!NonZeroSpan(line(y) + scanFrom, scanBytes, &first, &last)) continue;
    if (top < 0) top = y;
    bottom = y;
    left = std::min(left, static_cast<long>((scanFrom + first) / static_cast<std::size_t>(channels)));
    right = std::max(right, static_cast<long>((scanFrom + last) / static_cast<std::size_t>(channels)));
  }
  if (top < 0) return true;
  // Every pixel that can become non-zero: the box grown by the radii.
  *changed = {std::max(0L, left - radiusX), std::max(0L, top - radiusY), std::min(width - 1, right + radiusX),
              std::min(height - 1, bottom + radiusY)};
  if (channels == 1 && radiusX <= kSmallRadius && radiusY <= kSmallRadius && !generalBlurOnly)
    return SmallWindowMean(image, radiusX, radiusY, top, bottom, left, right);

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

namespace testing {
void UseGeneralBlur(bool general) { generalBlurOnly = general; }
}  // namespace testing

long TEffectImage::Blur(TImage& image, int radiusX, int radiusY) { return Blur(image, radiusX, radiusY, nullptr); }

long TEffectImage::Blur(TImage& image, int radiusX, int radiusY, RECT* nonZero) {
  return Blur(image, radiusX, radiusY, nonZero,
              RECT{0, 0, static_cast<int32_t>(image.GetWidth()), static_cast<int32_t>(image.GetHeight())});
}

long TEffectImage::Blur(TImage& image, int radiusX, int radiusY, RECT* nonZero, const RECT& within) {
  if (image.GetBits() == nullptr || radiusX < 0 || radiusY < 0) return 0;
  const long bitsPerPixel = image.GetBitsPerPixel();
  if (bitsPerPixel != 8 && bitsPerPixel != 24) return 0;
  const int channels = static_cast<int>(bitsPerPixel / 8);
  const long width = image.GetWidth(), height = image.GetHeight();
  StorageBox changed;
  bool blurred = true;
  if (radiusX == 0 && radiusY == 0) {
    changed = {0, 0, width - 1, height - 1};  // left as it is: anything may be non-zero
  } else {
    // 2 * 255 * pixels + pixels must fit the sum type (the rounding doubles it).
    const auto samples = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
    const bool narrow = samples <= (std::uint64_t{UINT32_MAX} / 511);
    // The box to search, in storage rows, clipped to the image.
    const long firstRow = std::max<long>(0, within.top), lastRow = std::min<long>(height, within.bottom) - 1;
    const bool bottomUp = image.GetSignedHeight() > 0;
    const StorageBox scan{std::max<long>(0, within.left), bottomUp ? height - 1 - lastRow : firstRow,
                          std::min<long>(width, within.right) - 1, bottomUp ? height - 1 - firstRow : lastRow};
    blurred = narrow ? BoxMean<std::uint32_t>(image, channels, radiusX, radiusY, &changed, scan)
                     : BoxMean<std::uint64_t>(image, channels, radiusX, radiusY, &changed, scan);
  }
  if (nonZero != nullptr) {
    if (changed.top > changed.bottom) {
      *nonZero = RECT{0, 0, 0, 0};
    } else {
      // Picture rows count from the top; bottom-up storage keeps the top row last.
      const bool bottomUp = image.GetSignedHeight() > 0;
      const long firstRow = bottomUp ? height - 1 - changed.bottom : changed.top;
      const long lastRow = bottomUp ? height - 1 - changed.top : changed.bottom;
      *nonZero = RECT{static_cast<int32_t>(changed.left), static_cast<int32_t>(firstRow),
                      static_cast<int32_t>(changed.right + 1), static_cast<int32_t>(lastRow + 1)};
    }
  }
  return blurred ? 1 : 0;
}

}  // namespace host

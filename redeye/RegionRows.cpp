#include "redeye/RegionRows.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>

#include "host/Ipl.h"
#include "host/Sse2.h"
#include "redeye/RegionRowsAvx2.h"
#include "redeye/SquareRows.h"

namespace redeye {

namespace {

bool HasAvx2() {
#if defined(REDEYE_AVX2_LOOPS)
  __builtin_cpu_init();  // also right when first asked before the constructors have run
  return avx2::Built() && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
         __builtin_cpu_supports("popcnt");
#else
  return false;
#endif
}

bool Available(RowLoops loops) {
  switch (loops) {
    case RowLoops::kPlain: return true;
    case RowLoops::kSse2: return REDEYE_SSE2 != 0;
    case RowLoops::kAvx2: return REDEYE_SSE2 != 0 && HasAvx2();
  }
  return false;
}

std::atomic<RowLoops>& Active() {
  static std::atomic<RowLoops> active{Available(RowLoops::kAvx2)   ? RowLoops::kAvx2
                                      : Available(RowLoops::kSse2) ? RowLoops::kSse2
                                                                   : RowLoops::kPlain};
  return active;
}

} // namespace

RowLoops ActiveRowLoops() { return Active().load(std::memory_order_relaxed); }

bool UseRowLoops(RowLoops loops) {
  if (!Available(loops)) return false;
  Active().store(loops, std::memory_order_relaxed);
  return true;
}

#if REDEYE_SSE2
namespace {

// Sixteen pixels, 48 bytes from `pixels`, sorted into their blue, green and
// red bytes: four rounds of the same byte interleave do it.
inline void LoadSixteen(const uint8_t* pixels, __m128i* blue, __m128i* green, __m128i* red) {
  __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels));
  __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels + 16));
  __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels + 32));
  for (int round = 0; round < 4; ++round) {
    const __m128i nextA = _mm_unpacklo_epi8(a, _mm_unpackhi_epi64(b, b));
    const __m128i nextB = _mm_unpacklo_epi8(_mm_unpackhi_epi64(a, a), c);
    const __m128i nextC = _mm_unpacklo_epi8(b, _mm_unpackhi_epi64(c, c));
    a = nextA;
    b = nextB;
    c = nextC;
  }
  *blue = a;
  *green = b;
  *red = c;
}

// The two sides of the redness test for eight pixels of 16-bit channels:
// R^2 and G^2 + B^2 + 1 in 32-bit lanes (a byte's square fits 16 bits, the
// sum does not), pixels 0-3 in the low lanes and 4-7 in the high ones.
struct RednessSides {
  __m128i numeratorLow, numeratorHigh, denominatorLow, denominatorHigh;
};

inline RednessSides RednessSidesOfEight(__m128i blue, __m128i green, __m128i red) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i one32 = _mm_set1_epi32(1);
  const __m128i redSquared = _mm_mullo_epi16(red, red);
  const __m128i greenSquared = _mm_mullo_epi16(green, green);
  const __m128i blueSquared = _mm_mullo_epi16(blue, blue);
  return {_mm_unpacklo_epi16(redSquared, zero), _mm_unpackhi_epi16(redSquared, zero),
          _mm_add_epi32(_mm_add_epi32(_mm_unpacklo_epi16(greenSquared, zero), _mm_unpacklo_epi16(blueSquared, zero)),
                        one32),
          _mm_add_epi32(_mm_add_epi32(_mm_unpackhi_epi16(greenSquared, zero), _mm_unpackhi_epi16(blueSquared, zero)),
                        one32)};
}

} // namespace
#endif

void MeasureLumaRow(const uint8_t* pixels, uint8_t* luma, long count) {
  long x = 0;
  if (ActiveRowLoops() == RowLoops::kAvx2) x = avx2::MeasureLumaRow(pixels, luma, count);
#if REDEYE_SSE2
  if (ActiveRowLoops() != RowLoops::kPlain) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i weightRed = _mm_set1_epi16(static_cast<short>(19595));
  const __m128i weightGreen = _mm_set1_epi16(static_cast<short>(38469));
  const __m128i weightBlue = _mm_set1_epi16(static_cast<short>(7471));
  // The weighted sum of eight pixels of 16-bit channels as 32-bit lanes,
  // shifted down: the luma, packed to 16-bit lanes.
  auto eight = [&](__m128i blue, __m128i green, __m128i red) {
    __m128i sums[2] = {zero, zero};
    const __m128i values[3] = {red, green, blue};
    const __m128i weights[3] = {weightRed, weightGreen, weightBlue};
    for (int channel = 0; channel < 3; ++channel) {
      const __m128i productLow = _mm_mullo_epi16(values[channel], weights[channel]);
      const __m128i productHigh = _mm_mulhi_epu16(values[channel], weights[channel]);
      sums[0] = _mm_add_epi32(sums[0], _mm_unpacklo_epi16(productLow, productHigh));
      sums[1] = _mm_add_epi32(sums[1], _mm_unpackhi_epi16(productLow, productHigh));
    }
    // Luma is at most 254: the signed pack keeps it.
    return _mm_packs_epi32(_mm_srli_epi32(sums[0], 16), _mm_srli_epi32(sums[1], 16));
  };
  for (; x + 16 <= count; x += 16) {
    __m128i blue, green, red;
    LoadSixteen(pixels + 3 * x, &blue, &green, &red);
    const __m128i low = eight(_mm_unpacklo_epi8(blue, zero), _mm_unpacklo_epi8(green, zero),
                              _mm_unpacklo_epi8(red, zero));
    const __m128i high = eight(_mm_unpackhi_epi8(blue, zero), _mm_unpackhi_epi8(green, zero),
                               _mm_unpackhi_epi8(red, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(luma + x), _mm_packus_epi16(low, high));
  }
  }
#endif
  for (; x < count; ++x) {
    const uint32_t blue = pixels[3 * x], green = pixels[3 * x + 1], red = pixels[3 * x + 2];
    luma[x] = static_cast<uint8_t>((19595u * red + 38469u * green + 7471u * blue) >> 16);
  }
}

void MeasureLumaRows(const uint8_t* pixels, std::ptrdiff_t pixelStep, uint8_t* luma, std::ptrdiff_t lumaStep,
                     long count, long rows) {
  const bool widest = ActiveRowLoops() == RowLoops::kAvx2;
  for (long row = 0; row < rows; ++row) {
    const uint8_t* from = pixels + row * pixelStep;
    uint8_t* to = luma + row * lumaStep;
    if (!widest || avx2::MeasureLumaRow(from, to, count) < count) MeasureLumaRow(from, to, count);
  }
}

namespace {

// e when the threshold is 2^e with 0 <= e <= 15, else -1: the test is then
// floor(R^2 / 2^e) >= G^2 + B^2 + 1 in 16-bit integers.
int PowerOfTwo(float threshold) {
  for (int power = 0; power <= 15; ++power)
    if (threshold == static_cast<float>(1 << power)) return power;
  return -1;
}

// Whether each of `count` colour pixels is red at 2^power: R^2 >= 2^power D.
bool EveryRedAtPowerOfTwo(const uint8_t* pixels, long count, int power) {
  for (long x = 0; x < count; ++x) {
    const uint32_t blue = pixels[3 * x], green = pixels[3 * x + 1], red = pixels[3 * x + 2];
    if (uint64_t{red * red} < (uint64_t{green * green + blue * blue + 1} << power)) return false;
  }
  return true;
}

}  // namespace

namespace {

// MarkRedPixels, and the columns of the first and last byte of out it made
// non-zero (*first > *last when none).
int32_t MarkRedPixelsAndSpan(const uint8_t* pixels, const uint8_t* keep, uint8_t* out, long count, float threshold,
                             long* first, long* last) {
  const double t = threshold;
  int32_t red = 0;
  long spanFirst = count, spanLast = -1;
  long x = 0;
  const RowLoops loops = ActiveRowLoops();
  if (loops == RowLoops::kAvx2)
    x = avx2::MarkRedPixels(pixels, keep, out, count, threshold, &red, &spanFirst, &spanLast);
#if REDEYE_SSE2
  if (loops != RowLoops::kPlain && x + 16 <= count) {
    // Sixteen pixels a round: squares in 16-bit lanes (a byte's square fits);
    // the compare masks are packed down to one byte each and red pixels
    // counted as bytes of 1.
    const __m128i zero = _mm_setzero_si128();
    const int power = PowerOfTwo(threshold);
    // At 2^e in 16-bit lanes: G^2 + B^2 + 1 added with unsigned saturation is
    // exact or 65535, above every floor(R^2 / 2^e); unsigned order by the sign flip.
    const __m128i one16 = _mm_set1_epi16(1);
    const __m128i flip = _mm_set1_epi16(static_cast<short>(0x8000));
    const __m128i shiftBy = _mm_cvtsi32_si128(power);
    auto eightByPower = [&](__m128i blue, __m128i green, __m128i redValue) {
      const __m128i bound = _mm_srl_epi16(_mm_mullo_epi16(redValue, redValue), shiftBy);
      const __m128i d =
          _mm_adds_epu16(_mm_adds_epu16(_mm_mullo_epi16(green, green), _mm_mullo_epi16(blue, blue)), one16);
      return _mm_cmpgt_epi16(_mm_xor_si128(d, flip), _mm_xor_si128(bound, flip));  // not red
    };
    // Otherwise numerator and denominator in 32-bit lanes, two doubles per
    // compare. Four pixels to a 32-bit mask each.
    const __m128d scale = _mm_set1_pd(t);
    auto four = [&](__m128i n, __m128i d) {
      const __m128d low = _mm_cmpge_pd(_mm_cvtepi32_pd(n), _mm_mul_pd(scale, _mm_cvtepi32_pd(d)));
      const __m128d high = _mm_cmpge_pd(_mm_cvtepi32_pd(_mm_shuffle_epi32(n, 0xee)),
                                        _mm_mul_pd(scale, _mm_cvtepi32_pd(_mm_shuffle_epi32(d, 0xee))));
      return _mm_castps_si128(_mm_shuffle_ps(_mm_castpd_ps(low), _mm_castpd_ps(high), _MM_SHUFFLE(2, 0, 2, 0)));
    };
    // Eight pixels of 16-bit channels to eight 16-bit masks.
    auto eight = [&](__m128i blue, __m128i green, __m128i redValue) {
      const RednessSides sides = RednessSidesOfEight(blue, green, redValue);
      return _mm_packs_epi32(four(sides.numeratorLow, sides.denominatorLow),
                             four(sides.numeratorHigh, sides.denominatorHigh));
    };
    const __m128i one = _mm_set1_epi8(1);
    __m128i counted = _mm_setzero_si128();
    for (; x + 16 <= count; x += 16) {
      __m128i blue, green, redValue;
      LoadSixteen(pixels + 3 * x, &blue, &green, &redValue);
      const __m128i blueLow = _mm_unpacklo_epi8(blue, zero), greenLow = _mm_unpacklo_epi8(green, zero),
                    redLow = _mm_unpacklo_epi8(redValue, zero);
      const __m128i blueHigh = _mm_unpackhi_epi8(blue, zero), greenHigh = _mm_unpackhi_epi8(green, zero),
                    redHigh = _mm_unpackhi_epi8(redValue, zero);
      const __m128i marks =
          power >= 0 ? _mm_xor_si128(_mm_packs_epi16(eightByPower(blueLow, greenLow, redLow),
                                                     eightByPower(blueHigh, greenHigh, redHigh)),
                                     _mm_set1_epi8(static_cast<char>(-1)))
                     : _mm_packs_epi16(eight(blueLow, greenLow, redLow), eight(blueHigh, greenHigh, redHigh));
      const __m128i kept = _mm_loadu_si128(reinterpret_cast<const __m128i*>(keep + x));
      const __m128i marked = _mm_and_si128(kept, marks);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), marked);
      counted = _mm_add_epi64(counted, _mm_sad_epu8(_mm_and_si128(marks, one), zero));
      const auto nonZero = ~static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(marked, zero))) & 0xffffu;
      if (nonZero != 0) {
        spanFirst = std::min(spanFirst, x + std::countr_zero(nonZero));
        spanLast = std::max(spanLast, x + 31 - std::countl_zero(nonZero));
      }
    }
    red += _mm_cvtsi128_si32(counted) + _mm_cvtsi128_si32(_mm_srli_si128(counted, 8));
  }
#endif
  for (; x < count; ++x) {
    const uint32_t blue = pixels[3 * x], green = pixels[3 * x + 1], redValue = pixels[3 * x + 2];
    const bool isRed = static_cast<double>(redValue * redValue) >=
                       t * static_cast<double>(green * green + blue * blue + 1);
    out[x] = isRed ? keep[x] : 0;
    red += isRed;
    if (out[x] != 0) {
      spanFirst = std::min(spanFirst, x);
      spanLast = x;
    }
  }
  *first = spanFirst;
  *last = spanLast;
  return red;
}

}  // namespace

int32_t MarkRedPixels(const uint8_t* pixels, const uint8_t* keep, uint8_t* out, long count, float threshold) {
  long first = 0, last = 0;
  return MarkRedPixelsAndSpan(pixels, keep, out, count, threshold, &first, &last);
}

int32_t MarkRedBlock(const uint8_t* pixels, std::ptrdiff_t pixelStep, const uint8_t* keep, std::ptrdiff_t keepStep,
                     uint8_t* out, std::ptrdiff_t outStep, long width, long height, float threshold, long* top,
                     long* bottom, long* left, long* right, uint8_t* copy, std::ptrdiff_t copyStep,
                     bool* everyRedAtDouble) {
  int32_t red = 0;
  *top = *bottom = -1;
  *left = width;
  *right = -1;
  if (ActiveRowLoops() == RowLoops::kAvx2 && avx2::MarkRedBlock(pixels, pixelStep, keep, keepStep, out, outStep, width,
                                                                height, threshold, &red, top, bottom, left, right,
                                                                copy, copyStep, everyRedAtDouble))
    return red;
  if (everyRedAtDouble != nullptr) {
    const int power = PowerOfTwo(threshold);
    *everyRedAtDouble = power >= 0;
    for (long row = 0; row < height && *everyRedAtDouble; ++row)
      *everyRedAtDouble = EveryRedAtPowerOfTwo(pixels + row * pixelStep, width, power + 1);
  }
  for (long row = 0; row < height; ++row) {
    long first = 0, last = -1;
    if (copy != nullptr)
      std::memcpy(copy + row * copyStep, pixels + row * pixelStep, 3 * static_cast<std::size_t>(width));
    red += MarkRedPixelsAndSpan(pixels + row * pixelStep, keep + row * keepStep, out + row * outStep, width, threshold,
                                &first, &last);
    if (first > last) continue;
    if (*top < 0) *top = row;
    *bottom = row;
    *left = std::min(*left, first);
    *right = std::max(*right, last);
  }
  return red;
}

namespace {

// The number of thresholds at or below the ratio, from a guess corrected
// with exact comparisons: right for any guess, quick for a good one.
inline uint8_t RankOfRatio(double ratio, const double* thresholds, int levels, double scale) {
  const double estimate = ratio * scale;
  int rank = estimate >= static_cast<double>(levels) ? levels : static_cast<int>(estimate);
  while (rank < levels && ratio >= thresholds[rank]) ++rank;
  while (rank > 0 && ratio < thresholds[rank - 1]) --rank;
  return static_cast<uint8_t>(rank);
}

} // namespace

void RankRedPixels(const uint8_t* pixels, uint8_t* ranks, long count, const double* thresholds, int levels) {
  RankRedPixels(pixels, 0, ranks, 0, count, 1, thresholds, levels);
}

void RankRedPixels(const uint8_t* pixels, std::ptrdiff_t pixelsStep, uint8_t* ranks, std::ptrdiff_t ranksStep,
                   long count, long rows, const double* thresholds, int levels, uint32_t* present) {
  uint32_t seen = 0;
  // Rows that follow one another in both (no padding, either order) are one
  // long row from the lowest: no partial round at the end of each. A
  // pixel's rank depends on that pixel alone.
  if (rows > 1 && count > 0 && pixelsStep == 3 * ranksStep && (ranksStep == count || ranksStep == -count)) {
    if (ranksStep < 0) {
      pixels += (rows - 1) * pixelsStep;
      ranks += (rows - 1) * ranksStep;
    }
    count *= rows;
    rows = 1;
  }
  // The ratio R^2 / (G^2 + B^2 + 1) in double gives the same answer against
  // each threshold as the product test of MarkRedPixels. A ratio times
  // levels / (largest threshold) guesses its rank for evenly spread thresholds.
  const double scale =
      levels > 0 && thresholds[levels - 1] > 0.0 ? static_cast<double>(levels) / thresholds[levels - 1] : 0.0;
  const bool widest = ActiveRowLoops() == RowLoops::kAvx2 && levels >= 0 && levels <= 127;
  double padded[129];
  float sureFrom[24], sureBelow[24];
  bool sure = false;
  if (widest) {
    padded[0] = -std::numeric_limits<double>::infinity();
    for (int level = 0; level < levels; ++level) padded[level + 1] = thresholds[level];
    padded[levels + 1] = std::numeric_limits<double>::infinity();
    // A float quotient of the two exact sides lies within 2^-24 of the
    // ratio; one at least 2^-21 above a threshold (relatively) is above it,
    // one as far below is below. Bounds rounded outward from those.
    sure = levels <= 23;  // and every threshold finite and above 0 (the margins' direction)
    for (int level = 1; sure && level <= levels; ++level)
      sure = padded[level] > 0.0 && padded[level] < std::numeric_limits<double>::infinity();
    for (int level = 0; sure && level < 24; ++level) {
      constexpr double kMargin = 1.0 / (1 << 21);
      const float infinity = std::numeric_limits<float>::infinity();
      if (level > levels) {
        sureFrom[level] = infinity;  // never guessed
        sureBelow[level] = -infinity;
        continue;
      }
      if (level == 0) {
        sureFrom[level] = -infinity;
      } else {
        const double bound = padded[level] * (1.0 + kMargin);
        float value = static_cast<float>(bound);
        if (static_cast<double>(value) < bound) value = std::nextafter(value, infinity);
        sureFrom[level] = value;
      }
      if (level == levels) {
        sureBelow[level] = infinity;
      } else {
        const double bound = padded[level + 1] * (1.0 - kMargin);
        float value = static_cast<float>(bound);
        if (static_cast<double>(value) > bound) value = std::nextafter(value, -infinity);
        sureBelow[level] = value;
      }
    }
  }
  // Evenly spread thresholds (the schedule's are): each threshold times the
  // float scale, exact in double (24 by 24 bits), lies so near its level k
  // that a guess u = quotient * scale whose fraction is kEvenlyMargin clear
  // of 0 and 1 is the rank: the quotient's and the product's roundings move
  // u by less than u 2^-22 (u < 24 there), and that with the distance of
  // k from threshold k times the scale stays below the margin.
  bool evenly = sure;
  const float scaleFloat = static_cast<float>(scale);
  for (int level = 1; evenly && level <= levels; ++level)
    evenly = std::fabs(padded[level] * static_cast<double>(scaleFloat) - level) <
             static_cast<double>(avx2::kEvenlyMargin) - 24.0 / (1 << 22);
  for (long row = 0; row < rows; ++row, pixels += pixelsStep, ranks += ranksStep) {
    long x = 0;
    if (widest)
      x = avx2::RankRedPixels(pixels, ranks, count, padded, levels, scale, sure ? sureFrom : nullptr,
                              sure ? sureBelow : nullptr, evenly, present != nullptr ? &seen : nullptr);
#if REDEYE_SSE2
    if (ActiveRowLoops() != RowLoops::kPlain) {
    // Sixteen ratios a round, two per division.
    const __m128i zero = _mm_setzero_si128();
    for (; x + 16 <= count; x += 16) {
      __m128i blue, green, red;
      LoadSixteen(pixels + 3 * x, &blue, &green, &red);
      alignas(16) double ratios[16];
      for (int half = 0; half < 2; ++half) {
        const __m128i b = half == 0 ? _mm_unpacklo_epi8(blue, zero) : _mm_unpackhi_epi8(blue, zero);
        const __m128i g = half == 0 ? _mm_unpacklo_epi8(green, zero) : _mm_unpackhi_epi8(green, zero);
        const __m128i r = half == 0 ? _mm_unpacklo_epi8(red, zero) : _mm_unpackhi_epi8(red, zero);
        const RednessSides sides = RednessSidesOfEight(b, g, r);
        const __m128i nLanes[2] = {sides.numeratorLow, sides.numeratorHigh};
        const __m128i dLanes[2] = {sides.denominatorLow, sides.denominatorHigh};
        for (int quarter = 0; quarter < 2; ++quarter) {
          double* out = ratios + 8 * half + 4 * quarter;
          _mm_store_pd(out, _mm_div_pd(_mm_cvtepi32_pd(nLanes[quarter]), _mm_cvtepi32_pd(dLanes[quarter])));
          _mm_store_pd(out + 2, _mm_div_pd(_mm_cvtepi32_pd(_mm_shuffle_epi32(nLanes[quarter], 0xee)),
                                           _mm_cvtepi32_pd(_mm_shuffle_epi32(dLanes[quarter], 0xee))));
        }
      }
      for (int i = 0; i < 16; ++i) {
        ranks[x + i] = RankOfRatio(ratios[i], thresholds, levels, scale);
        seen |= 1u << (ranks[x + i] & 31);
      }
    }
    }
#endif
    for (; x < count; ++x) {
      const uint32_t blue = pixels[3 * x], green = pixels[3 * x + 1], red = pixels[3 * x + 2];
      const double ratio = static_cast<double>(red * red) / static_cast<double>(green * green + blue * blue + 1);
      ranks[x] = RankOfRatio(ratio, thresholds, levels, scale);
      seen |= 1u << (ranks[x] & 31);
    }
  }
  if (present != nullptr) *present |= seen;
}

int32_t MarkRankedPixels(const uint8_t* ranks, const uint8_t* keep, uint8_t* out, long count, uint8_t level) {
  int32_t red = 0;
  long x = 0;
  const RowLoops loops = ActiveRowLoops();
  if (loops == RowLoops::kAvx2) x = avx2::MarkRankedPixels(ranks, keep, out, count, level, &red);
#if REDEYE_SSE2
  if (loops != RowLoops::kPlain) {
  // Ranks are below 128, so the signed byte compare orders them.
  const __m128i zero = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi8(1);
  const __m128i bound = _mm_set1_epi8(static_cast<char>(level));
  __m128i counted = zero;
  for (; x + 16 <= count; x += 16) {
    const __m128i marks =
        _mm_cmpgt_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(ranks + x)), bound);
    const __m128i kept = _mm_loadu_si128(reinterpret_cast<const __m128i*>(keep + x));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_and_si128(kept, marks));
    counted = _mm_add_epi64(counted, _mm_sad_epu8(_mm_and_si128(marks, one), zero));
  }
  red += _mm_cvtsi128_si32(counted) + _mm_cvtsi128_si32(_mm_srli_si128(counted, 8));
  }
#endif
  for (; x < count; ++x) {
    const bool isRed = ranks[x] > level;
    out[x] = isRed ? keep[x] : 0;
    red += isRed;
  }
  return red;
}

int32_t CountBrightRedUnder(const uint8_t* pixels, const uint8_t* mask, long count) {
  int32_t red = 0;
  long x = 0;
#if REDEYE_SSE2
  if (ActiveRowLoops() != RowLoops::kPlain) {
  // Squares in 16-bit lanes, sums and the compare in 32-bit lanes (both
  // sides below 2^31), the four masks of 32 bits packed to bytes.
  const __m128i zero = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi8(1);
  auto eight = [&](__m128i blue, __m128i green, __m128i redValue) {
    const RednessSides sides = RednessSidesOfEight(blue, green, redValue);
    return _mm_packs_epi32(_mm_cmpgt_epi32(sides.numeratorLow, sides.denominatorLow),
                           _mm_cmpgt_epi32(sides.numeratorHigh, sides.denominatorHigh));
  };
  __m128i counted = zero;
  for (; x + 16 <= count; x += 16) {
    __m128i blue, green, redValue;
    LoadSixteen(pixels + 3 * x, &blue, &green, &redValue);
    const __m128i marks = _mm_packs_epi16(
        eight(_mm_unpacklo_epi8(blue, zero), _mm_unpacklo_epi8(green, zero), _mm_unpacklo_epi8(redValue, zero)),
        eight(_mm_unpackhi_epi8(blue, zero), _mm_unpackhi_epi8(green, zero), _mm_unpackhi_epi8(redValue, zero)));
    const __m128i unmasked = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(mask + x)), zero);
    counted = _mm_add_epi64(counted, _mm_sad_epu8(_mm_and_si128(_mm_andnot_si128(unmasked, marks), one), zero));
  }
  red += _mm_cvtsi128_si32(counted) + _mm_cvtsi128_si32(_mm_srli_si128(counted, 8));
  }
#endif
  for (; x < count; ++x) {
    const int32_t blue = pixels[3 * x], green = pixels[3 * x + 1], redValue = pixels[3 * x + 2];
    red += mask[x] != 0 && IsBrightRed(redValue, green, blue);
  }
  return red;
}

uint64_t BrightRedBits(const uint8_t* pixels, long count) {
  if (count >= 16 && ActiveRowLoops() == RowLoops::kAvx2) return avx2::BrightRedBits(pixels, count);
  uint64_t bits = 0;
  long x = 0;
#if REDEYE_SSE2
  if (ActiveRowLoops() != RowLoops::kPlain) {
  // In 16-bit lanes: a byte's square fits, and green^2 + blue^2 + 1 added
  // with unsigned saturation is either exact or 65535, above every red^2
  // (65025), so the test keeps its answer. Unsigned order by the sign flip.
  const __m128i zero = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi16(1);
  const __m128i flip = _mm_set1_epi16(static_cast<short>(0x8000));
  auto eight = [&](__m128i blue, __m128i green, __m128i red) {
    const __m128i sum =
        _mm_adds_epu16(_mm_adds_epu16(_mm_mullo_epi16(green, green), _mm_mullo_epi16(blue, blue)), one);
    return _mm_cmpgt_epi16(_mm_xor_si128(_mm_mullo_epi16(red, red), flip), _mm_xor_si128(sum, flip));
  };
  for (; x + 16 <= count; x += 16) {
    __m128i blue, green, red;
    LoadSixteen(pixels + 3 * x, &blue, &green, &red);
    const __m128i marks = _mm_packs_epi16(
        eight(_mm_unpacklo_epi8(blue, zero), _mm_unpacklo_epi8(green, zero), _mm_unpacklo_epi8(red, zero)),
        eight(_mm_unpackhi_epi8(blue, zero), _mm_unpackhi_epi8(green, zero), _mm_unpackhi_epi8(red, zero)));
    bits |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(marks))) << x;
  }
  }
#endif
  for (; x < count; ++x) {
    const int32_t blue = pixels[3 * x], green = pixels[3 * x + 1], red = pixels[3 * x + 2];
    bits |= static_cast<uint64_t>(IsBrightRed(red, green, blue)) << x;
  }
  return bits;
}

namespace {

// The set bits of a word, without a library call or a processor instruction
// the build may not assume.
inline int32_t Ones(uint64_t bits) {
  bits -= (bits >> 1) & 0x5555555555555555ull;
  bits = (bits & 0x3333333333333333ull) + ((bits >> 2) & 0x3333333333333333ull);
  bits = (bits + (bits >> 4)) & 0x0f0f0f0f0f0f0f0full;
  return static_cast<int32_t>((bits * 0x0101010101010101ull) >> 56);
}

} // namespace

void TallyBrightRed(const uint8_t* pixels, long count, int shift, const uint64_t* rings, int ringCount,
                    int32_t* tallies) {
  if (count >= 16 && ActiveRowLoops() == RowLoops::kAvx2) {
    avx2::TallyBrightRed(pixels, count, shift, rings, ringCount, tallies);
    return;
  }
  const uint64_t red = BrightRedBits(pixels, count) << shift;
  if (red == 0) return;
  for (int ring = 0; ring < ringCount; ++ring)
    if (rings[ring] != 0) tallies[ring] += Ones(red & rings[ring]);
}

namespace {

inline uint8_t KeepAt(const uint8_t* up, const uint8_t* centre, const uint8_t* down, long x, long width) {
  return static_cast<uint8_t>(255 - host::LaplacianAt(up, centre, down, x, width));
}

} // namespace

void KeepFromEdgeRow(const uint8_t* up, const uint8_t* centre, const uint8_t* down, uint8_t* out, long begin,
                     long end, long width) {
  long x = begin;
  if (ActiveRowLoops() == RowLoops::kAvx2) x = avx2::KeepFromEdgeRow(up, centre, down, out, x, end, width);
  // The first column repeats its neighbour on the left.
  if (x == 0 && x < end) {
    out[0] = KeepAt(up, centre, down, 0, width);
    ++x;
  }
#if REDEYE_SSE2
  if (ActiveRowLoops() != RowLoops::kPlain) {
  // Eight pixels a round in 16-bit lanes: the response lies within
  // -2040..2040, the unsigned pack saturates it to 0..255, and 255 minus a
  // byte is its complement.
  const __m128i zero = _mm_setzero_si128();
  const __m128i all = _mm_set1_epi8(static_cast<char>(-1));
  auto load = [&](const uint8_t* row, long at) {
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + at)), zero);
  };
  // Columns x - 1 .. x + 8 are read: x + 8 stays within end and width - 1.
  for (; x + 8 <= end && x + 8 <= width - 1; x += 8) {
    const __m128i neighbours = _mm_add_epi16(
        _mm_add_epi16(_mm_add_epi16(load(up, x - 1), load(up, x)), _mm_add_epi16(load(up, x + 1), load(centre, x - 1))),
        _mm_add_epi16(_mm_add_epi16(load(centre, x + 1), load(down, x - 1)),
                      _mm_add_epi16(load(down, x), load(down, x + 1))));
    const __m128i difference = _mm_sub_epi16(_mm_slli_epi16(load(centre, x), 3), neighbours);
    const __m128i edge = _mm_packus_epi16(difference, difference);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x), _mm_xor_si128(edge, all));
  }
  }
#endif
  for (; x < end; ++x) out[x] = KeepAt(up, centre, down, x, width);
}

void KeepFromEdgeRows(const uint8_t* luma, std::ptrdiff_t lumaStep, uint8_t* out, std::ptrdiff_t outStep, long begin,
                      long end, long width, long top, long bottom, long height, uint8_t* marks,
                      std::ptrdiff_t marksStep) {
  const bool widest = ActiveRowLoops() == RowLoops::kAvx2;
  if (widest && avx2::KeepFromEdgeBlock(luma, lumaStep, out, outStep, begin, end, width, top, bottom, height, marks,
                                        marksStep))
    return;
  for (long row = top; row <= bottom; ++row) {
    const uint8_t* up = luma + std::max(row - 1, 0L) * lumaStep;
    const uint8_t* centre = luma + row * lumaStep;
    const uint8_t* down = luma + std::min(row + 1, height - 1) * lumaStep;
    uint8_t* kept = out + row * outStep;
    uint8_t* marked = marks != nullptr ? marks + row * marksStep : nullptr;
    // The wide loops do the whole span or none of it.
    if (widest && avx2::KeepFromEdgeRow(up, centre, down, kept, begin, end, width, marked) == end) continue;
    KeepFromEdgeRow(up, centre, down, kept, begin, end, width);
    for (long x = begin; x < end && marked != nullptr; ++x) marked[x] &= kept[x];
  }
}

namespace {

template <bool kLarger>
void PickEach(uint8_t* out, const uint8_t* a, const uint8_t* b, long count) {
  long x = 0;
  const RowLoops loops = ActiveRowLoops();
  if (loops == RowLoops::kAvx2 && avx2::PickEach(out, a, b, count, kLarger) == count) return;
#if REDEYE_SSE2
  if (loops != RowLoops::kPlain && count >= 16) {
    auto pick = [&](long at) {
      const __m128i left = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + at));
      const __m128i right = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + at));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at),
                       kLarger ? _mm_max_epu8(left, right) : _mm_min_epu8(left, right));
    };
    for (; x + 16 <= count; x += 16) pick(x);
    // The last bytes as one more vector ending at count: bytes done twice get
    // the same value again, since out overlaps neither input.
    if (x < count) pick(count - 16);
    return;
  }
#endif
  for (; x < count; ++x) {
    if constexpr (kLarger) out[x] = a[x] > b[x] ? a[x] : b[x];
    else out[x] = a[x] < b[x] ? a[x] : b[x];
  }
}

} // namespace

namespace {

#if REDEYE_SSE2
struct Sse2Lanes {
  using V = __m128i;
  static constexpr int kWidth = 16;
  static V Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static void Store(uint8_t* p, V v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
  static V Larger(V a, V b) { return _mm_max_epu8(a, b); }
  static V Smaller(V a, V b) { return _mm_min_epu8(a, b); }
  static V Ranked(V rank, V keep, uint8_t level) {
    return _mm_and_si128(_mm_cmpgt_epi8(rank, _mm_set1_epi8(static_cast<char>(level))), keep);
  }
};
#endif

// Lanes of one byte: only the scratch size is asked of them.
struct ByteLanes {
  using V = uint8_t;
};

} // namespace

std::size_t CloseAndOpenScratchBytes(long width, long height) {
  return rows::SquareRows<ByteLanes>::ScratchBytes(width, height);
}

bool CloseAndOpenRows(uint8_t* first, std::ptrdiff_t step, long width, long height, uint8_t* scratch) {
  const RowLoops loops = ActiveRowLoops();
  if (loops == RowLoops::kAvx2 && avx2::CloseAndOpenRows(first, step, width, height, scratch)) return true;
#if REDEYE_SSE2
  if (loops != RowLoops::kPlain) {
    rows::SquareRows<Sse2Lanes>::CloseAndOpen(first, step, width, height, scratch);
    return true;
  }
#endif
  return false;
}

bool CloseAndOpenRankedRows(const uint8_t* ranks, std::ptrdiff_t ranksStep, const uint8_t* keep,
                            std::ptrdiff_t keepStep, uint8_t level, uint8_t* out, std::ptrdiff_t outStep, long width,
                            long height, uint8_t* scratch) {
  const RowLoops loops = ActiveRowLoops();
  if (loops == RowLoops::kAvx2 && avx2::CloseAndOpenRankedRows(ranks, ranksStep, keep, keepStep, level, out, outStep,
                                                               width, height, scratch))
    return true;
#if REDEYE_SSE2
  if (loops != RowLoops::kPlain) {
    rows::SquareRows<Sse2Lanes>::CloseAndOpenRanked(ranks, ranksStep, keep, keepStep, level, out, outStep, width,
                                                    height, scratch);
    return true;
  }
#endif
  return false;
}

void LargerOf(uint8_t* out, const uint8_t* a, const uint8_t* b, long count) { PickEach<true>(out, a, b, count); }

void SmallerOf(uint8_t* out, const uint8_t* a, const uint8_t* b, long count) { PickEach<false>(out, a, b, count); }

} // namespace redeye

#include "redeye/RegionRows.h"

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#define REDEYE_REGION_ROWS_SSE2 1
#include <emmintrin.h>
#endif

namespace redeye {

int32_t MarkRedPixels(const int32_t* numerator, const int32_t* denominator, const uint8_t* keep, uint8_t* out,
                      long count, float threshold) {
  const double t = threshold;
  int32_t red = 0;
  long x = 0;
#if REDEYE_REGION_ROWS_SSE2
  // Sixteen pixels a round: two doubles per compare, the compare masks
  // packed down to one byte each; red pixels are counted as bytes of 1.
  const __m128d scale = _mm_set1_pd(t);
  auto four = [&](long at) {
    const __m128i n = _mm_loadu_si128(reinterpret_cast<const __m128i*>(numerator + at));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(denominator + at));
    const __m128d low = _mm_cmpge_pd(_mm_cvtepi32_pd(n), _mm_mul_pd(scale, _mm_cvtepi32_pd(d)));
    const __m128d high = _mm_cmpge_pd(_mm_cvtepi32_pd(_mm_shuffle_epi32(n, 0xee)),
                                      _mm_mul_pd(scale, _mm_cvtepi32_pd(_mm_shuffle_epi32(d, 0xee))));
    // The low 32 bits of each 64-bit mask, in pixel order.
    return _mm_castps_si128(_mm_shuffle_ps(_mm_castpd_ps(low), _mm_castpd_ps(high), _MM_SHUFFLE(2, 0, 2, 0)));
  };
  const __m128i one = _mm_set1_epi8(1);
  __m128i counted = _mm_setzero_si128();
  for (; x + 16 <= count; x += 16) {
    const __m128i marks = _mm_packs_epi16(_mm_packs_epi32(four(x), four(x + 4)),
                                          _mm_packs_epi32(four(x + 8), four(x + 12)));
    const __m128i kept = _mm_loadu_si128(reinterpret_cast<const __m128i*>(keep + x));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_and_si128(kept, marks));
    counted = _mm_add_epi64(counted, _mm_sad_epu8(_mm_and_si128(marks, one), _mm_setzero_si128()));
  }
  red += _mm_cvtsi128_si32(counted) + _mm_cvtsi128_si32(_mm_srli_si128(counted, 8));
#endif
  for (; x < count; ++x) {
    const bool isRed = static_cast<double>(numerator[x]) >= t * static_cast<double>(denominator[x]);
    out[x] = isRed ? keep[x] : 0;
    red += isRed;
  }
  return red;
}

namespace {

template <bool kLarger>
void PickEach(uint8_t* out, const uint8_t* a, const uint8_t* b, long count) {
  long x = 0;
#if REDEYE_REGION_ROWS_SSE2
  if (count >= 16) {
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

void LargerOf(uint8_t* out, const uint8_t* a, const uint8_t* b, long count) { PickEach<true>(out, a, b, count); }

void SmallerOf(uint8_t* out, const uint8_t* a, const uint8_t* b, long count) { PickEach<false>(out, a, b, count); }

} // namespace redeye

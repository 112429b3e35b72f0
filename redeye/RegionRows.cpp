#include "redeye/RegionRows.h"

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#define REDEYE_REGION_ROWS_SSE2 1
#include <emmintrin.h>
#endif

namespace redeye {

void MeasureColourRow(const uint8_t* pixels, uint8_t* luma, uint32_t* terms, long count) {
  long x = 0;
#if REDEYE_REGION_ROWS_SSE2
  const __m128i zero = _mm_setzero_si128();
  const __m128i weightRed = _mm_set1_epi16(static_cast<short>(19595));
  const __m128i weightGreen = _mm_set1_epi16(static_cast<short>(38469));
  const __m128i weightBlue = _mm_set1_epi16(static_cast<short>(7471));
  // 32-bit products of 16-bit lanes and a 16-bit weight, low and high four.
  auto products = [](__m128i value, __m128i weight, __m128i* low, __m128i* high) {
    const __m128i productLow = _mm_mullo_epi16(value, weight);
    const __m128i productHigh = _mm_mulhi_epu16(value, weight);
    *low = _mm_unpacklo_epi16(productLow, productHigh);
    *high = _mm_unpackhi_epi16(productLow, productHigh);
  };
  // Eight pixels of 16-bit channels: luma as 16-bit lanes, terms stored.
  auto eight = [&](__m128i blue, __m128i green, __m128i red, uint32_t* out) {
    __m128i redLow, redHigh, greenLow, greenHigh, blueLow, blueHigh;
    products(red, weightRed, &redLow, &redHigh);
    products(green, weightGreen, &greenLow, &greenHigh);
    products(blue, weightBlue, &blueLow, &blueHigh);
    const __m128i lumaLow = _mm_srli_epi32(_mm_add_epi32(_mm_add_epi32(redLow, greenLow), blueLow), 16);
    const __m128i lumaHigh = _mm_srli_epi32(_mm_add_epi32(_mm_add_epi32(redHigh, greenHigh), blueHigh), 16);
    // Squares of bytes fit 16 bits unsigned; their sum needs 17.
    const __m128i greenSquared = _mm_mullo_epi16(green, green);
    const __m128i blueSquared = _mm_mullo_epi16(blue, blue);
    const __m128i sumLow = _mm_add_epi32(_mm_unpacklo_epi16(greenSquared, zero), _mm_unpacklo_epi16(blueSquared, zero));
    const __m128i sumHigh = _mm_add_epi32(_mm_unpackhi_epi16(greenSquared, zero), _mm_unpackhi_epi16(blueSquared, zero));
    const __m128i termsLow = _mm_or_si128(_mm_slli_epi32(_mm_unpacklo_epi16(red, zero), 24), sumLow);
    const __m128i termsHigh = _mm_or_si128(_mm_slli_epi32(_mm_unpackhi_epi16(red, zero), 24), sumHigh);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), termsLow);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4), termsHigh);
    // Luma is at most 254: the signed pack keeps it.
    return _mm_packs_epi32(lumaLow, lumaHigh);
  };
  for (; x + 16 <= count; x += 16) {
    // Sixteen pixels, 48 bytes: four rounds of the same byte interleave
    // sort them into blue, green and red.
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels + 3 * x));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels + 3 * x + 16));
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels + 3 * x + 32));
    for (int round = 0; round < 4; ++round) {
      const __m128i nextA = _mm_unpacklo_epi8(a, _mm_unpackhi_epi64(b, b));
      const __m128i nextB = _mm_unpacklo_epi8(_mm_unpackhi_epi64(a, a), c);
      const __m128i nextC = _mm_unpacklo_epi8(b, _mm_unpackhi_epi64(c, c));
      a = nextA;
      b = nextB;
      c = nextC;
    }
    const __m128i low = eight(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero), _mm_unpacklo_epi8(c, zero),
                              terms + x);
    const __m128i high = eight(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero),
                               _mm_unpackhi_epi8(c, zero), terms + x + 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(luma + x), _mm_packus_epi16(low, high));
  }
#endif
  for (; x < count; ++x) {
    const uint32_t blue = pixels[3 * x], green = pixels[3 * x + 1], red = pixels[3 * x + 2];
    luma[x] = static_cast<uint8_t>((19595u * red + 38469u * green + 7471u * blue) >> 16);
    terms[x] = RednessTerms(red, green, blue);
  }
}

int32_t MarkRedPixels(const uint32_t* terms, const uint8_t* keep, uint8_t* out, long count, float threshold) {
  const double t = threshold;
  int32_t red = 0;
  long x = 0;
#if REDEYE_REGION_ROWS_SSE2
  // Sixteen pixels a round: two doubles per compare, the compare masks
  // packed down to one byte each; red pixels are counted as bytes of 1.
  const __m128d scale = _mm_set1_pd(t);
  const __m128i lowBits = _mm_set1_epi32(0x1ffff);
  const __m128i one32 = _mm_set1_epi32(1);
  auto four = [&](long at) {
    const __m128i word = _mm_loadu_si128(reinterpret_cast<const __m128i*>(terms + at));
    const __m128i redValue = _mm_srli_epi32(word, 24);
    // red^2 fits the low 16 bits of each 32-bit lane, whose high half is 0.
    const __m128i n = _mm_mullo_epi16(redValue, redValue);
    const __m128i d = _mm_add_epi32(_mm_and_si128(word, lowBits), one32);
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
    const uint32_t redValue = terms[x] >> 24;
    const uint32_t denominator = (terms[x] & 0x1ffffu) + 1;
    const bool isRed = static_cast<double>(redValue * redValue) >= t * static_cast<double>(denominator);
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

#include "redeye/ReduceChroma.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "host/RowSpan.h"
#include "host/Sse2.h"
#include "redeye/PackedDib.h"
#include "redeye/RegionRows.h"
#include "redeye/RegionRowsAvx2.h"

namespace redeye {

namespace {

// The weights are stored as 32-bit floats and used at exactly those values;
// the bit patterns pin them against any edit of the decimal literals.
constexpr float kLumaWeightBlue = 0.00044705881737172604f;   // 0.114 / 255
constexpr float kLumaWeightGreen = 0.0023019607178866863f;   // 0.587 / 255
constexpr float kLumaWeightRed = 0.0011725489748641849f;     // 0.299 / 255
constexpr float kHalfWeight = 0.0019607844296842813f;        // 0.5 / 255
constexpr float kGreenWeightInCb = 0.0012990745017305017f;   // 0.331264 / 255
constexpr float kRedWeightInCb = 0.0006617098115384579f;     // 0.168736 / 255
// One float step below the float nearest to 0.418688 / 255.
constexpr float kGreenWeightInCr = 0.0016419136663898826f;
constexpr float kBlueWeightInCr = 0.00031887058867141604f;   // 0.081312 / 255
constexpr float kMaskScale = 0.003921568859368563f;          // 1 / 255
constexpr float kChromaFactor = 0.5f;
constexpr float kRedFromCr = 1.4019999504089355f;
constexpr float kGreenFromCb = 0.34413599967956543f;
constexpr float kGreenFromCr = 0.714136004447937f;
constexpr float kBlueFromCb = 1.7719999551773071f;
constexpr float kOutputScale = 255.0f;
// The AVX2 rows fold the factor into the weight, exact for a power of two.
static_assert(kChromaFactor == 0.5f);

static_assert(std::bit_cast<uint32_t>(kLumaWeightBlue) == 0x39ea6338u);
static_assert(std::bit_cast<uint32_t>(kLumaWeightGreen) == 0x3b16dc7eu);
static_assert(std::bit_cast<uint32_t>(kLumaWeightRed) == 0x3a99b037u);
static_assert(std::bit_cast<uint32_t>(kHalfWeight) == 0x3b008081u);
static_assert(std::bit_cast<uint32_t>(kGreenWeightInCb) == 0x3aaa45b5u);
static_assert(std::bit_cast<uint32_t>(kRedWeightInCb) == 0x3a2d7698u);
static_assert(std::bit_cast<uint32_t>(kGreenWeightInCr) == 0x3ad7357bu);
static_assert(std::bit_cast<uint32_t>(kBlueWeightInCr) == 0x39a72e16u);
static_assert(std::bit_cast<uint32_t>(kMaskScale) == 0x3b808081u);
static_assert(std::bit_cast<uint32_t>(kRedFromCr) == 0x3fb374bcu);
static_assert(std::bit_cast<uint32_t>(kGreenFromCb) == 0x3eb03298u);
static_assert(std::bit_cast<uint32_t>(kGreenFromCr) == 0x3f36d19eu);
static_assert(std::bit_cast<uint32_t>(kBlueFromCb) == 0x3fe2d0e5u);

// Each float constant enters the arithmetic as a double.
constexpr double d(float value) { return static_cast<double>(value); }

// A 32-bit rounding point of the arithmetic.
inline float ToFloat(double value) { return static_cast<float>(value); }

// Rounds to the nearest integer, halves to even, as lrint does in the
// default rounding mode, without a library call: adding 1.5 * 2^23 leaves no
// fraction bits, so the float sum is the rounded value plus that constant,
// and taking the constant off again is exact. Holds for |value| < 2^22; the
// value lies within 0..255 for every pixel and mask value, so the byte holds
// the result exactly.
inline uint8_t ToByte(float value) {
  constexpr float kRoundingConstant = 12582912.0f;  // 1.5 * 2^23
  volatile float shifted = value + kRoundingConstant;  // kept apart: the sum must be rounded to float
  return static_cast<uint8_t>(static_cast<int32_t>(shifted - kRoundingConstant));
}

// Pulls one pixel (blue, green, red) towards the grey of its own luma,
// keeping the fraction 0.5 (255 - m) / 255 of its colour differences.
inline void RecolourPixel(uint8_t* pixel, uint8_t m) {
  // All three bytes are read before any is written.
  const double blue = pixel[0];
  const double green = pixel[1];
  const double red = pixel[2];

  const float luma = ToFloat((blue * d(kLumaWeightBlue) + green * d(kLumaWeightGreen)) +
                             red * d(kLumaWeightRed));
  const float cb = ToFloat(blue * d(kHalfWeight) -
                           (green * d(kGreenWeightInCb) + red * d(kRedWeightInCb)));
  // Cr stays in double; rounding it to float changes some bytes.
  const double cr = (red * d(kHalfWeight) - green * d(kGreenWeightInCr)) - blue * d(kBlueWeightInCr);

  const double weight = static_cast<double>(255 - m) * d(kMaskScale);
  const float cbScaled = ToFloat(d(cb) * weight * d(kChromaFactor));
  const float crScaled = ToFloat(weight * cr * d(kChromaFactor));

  const float redOut = ToFloat((d(crScaled) * d(kRedFromCr) + d(luma)) * d(kOutputScale));
  const float greenOut = ToFloat(((d(luma) - d(cbScaled) * d(kGreenFromCb)) - d(crScaled) * d(kGreenFromCr)) *
                                 d(kOutputScale));
  const float blueOut = ToFloat((d(cbScaled) * d(kBlueFromCb) + d(luma)) * d(kOutputScale));

  pixel[2] = ToByte(redOut);
  pixel[1] = ToByte(greenOut);
  pixel[0] = ToByte(blueOut);
}

// RecolourPixel under mask 255: the kept fraction is 0, so both scaled
// differences are zeros (of either sign), adding or taking off a zero leaves
// the non-negative luma as it is, and every channel becomes the byte of
// luma * 255 rounded to float.
inline void GreyPixel(uint8_t* pixel) {
  const double blue = pixel[0];
  const double green = pixel[1];
  const double red = pixel[2];
  const float luma = ToFloat((blue * d(kLumaWeightBlue) + green * d(kLumaWeightGreen)) +
                             red * d(kLumaWeightRed));
  const uint8_t grey = ToByte(ToFloat(d(luma) * d(kOutputScale)));
  pixel[0] = grey;
  pixel[1] = grey;
  pixel[2] = grey;
}

#if REDEYE_SSE2
// Two pixels at once, one in each double lane: the same operations in the
// same order, rounded to float at the same points, so each lane gives
// exactly the bytes RecolourPixel gives. The pixels must differ.
inline void RecolourTwo(uint8_t* first, uint8_t firstMask, uint8_t* second, uint8_t secondMask) {
  auto lanes = [](int a, int b) { return _mm_set_pd(static_cast<double>(b), static_cast<double>(a)); };
  auto k = [](float value) { return _mm_set1_pd(static_cast<double>(value)); };
  auto toFloat = [](__m128d value) { return _mm_cvtps_pd(_mm_cvtpd_ps(value)); };
  const __m128d blue = lanes(first[0], second[0]);
  const __m128d green = lanes(first[1], second[1]);
  const __m128d red = lanes(first[2], second[2]);

  const __m128d luma = toFloat(_mm_add_pd(
      _mm_add_pd(_mm_mul_pd(blue, k(kLumaWeightBlue)), _mm_mul_pd(green, k(kLumaWeightGreen))),
      _mm_mul_pd(red, k(kLumaWeightRed))));
  const __m128d cb = toFloat(_mm_sub_pd(
      _mm_mul_pd(blue, k(kHalfWeight)),
      _mm_add_pd(_mm_mul_pd(green, k(kGreenWeightInCb)), _mm_mul_pd(red, k(kRedWeightInCb)))));
  const __m128d cr = _mm_sub_pd(_mm_sub_pd(_mm_mul_pd(red, k(kHalfWeight)), _mm_mul_pd(green, k(kGreenWeightInCr))),
                                _mm_mul_pd(blue, k(kBlueWeightInCr)));

  const __m128d weight = _mm_mul_pd(lanes(255 - firstMask, 255 - secondMask), k(kMaskScale));
  const __m128d cbScaled = toFloat(_mm_mul_pd(_mm_mul_pd(cb, weight), k(kChromaFactor)));
  const __m128d crScaled = toFloat(_mm_mul_pd(_mm_mul_pd(weight, cr), k(kChromaFactor)));

  const __m128d redOut = _mm_mul_pd(_mm_add_pd(_mm_mul_pd(crScaled, k(kRedFromCr)), luma), k(kOutputScale));
  const __m128d greenOut = _mm_mul_pd(
      _mm_sub_pd(_mm_sub_pd(luma, _mm_mul_pd(cbScaled, k(kGreenFromCb))), _mm_mul_pd(crScaled, k(kGreenFromCr))),
      k(kOutputScale));
  const __m128d blueOut = _mm_mul_pd(_mm_add_pd(_mm_mul_pd(cbScaled, k(kBlueFromCb)), luma), k(kOutputScale));

  // To float, then to the nearest integer with halves to even (the default
  // rounding mode, as in ToByte).
  const __m128i redBytes = _mm_cvtps_epi32(_mm_cvtpd_ps(redOut));
  const __m128i greenBytes = _mm_cvtps_epi32(_mm_cvtpd_ps(greenOut));
  const __m128i blueBytes = _mm_cvtps_epi32(_mm_cvtpd_ps(blueOut));
  first[2] = static_cast<uint8_t>(_mm_cvtsi128_si32(redBytes));
  first[1] = static_cast<uint8_t>(_mm_cvtsi128_si32(greenBytes));
  first[0] = static_cast<uint8_t>(_mm_cvtsi128_si32(blueBytes));
  second[2] = static_cast<uint8_t>(_mm_cvtsi128_si32(_mm_srli_si128(redBytes, 4)));
  second[1] = static_cast<uint8_t>(_mm_cvtsi128_si32(_mm_srli_si128(greenBytes, 4)));
  second[0] = static_cast<uint8_t>(_mm_cvtsi128_si32(_mm_srli_si128(blueBytes, 4)));
}

// GreyPixel of two pixels at once, one in each double lane, rounded at the
// same points. The pixels must differ.
inline void GreyTwo(uint8_t* first, uint8_t* second) {
  auto lanes = [](int a, int b) { return _mm_set_pd(static_cast<double>(b), static_cast<double>(a)); };
  auto k = [](float value) { return _mm_set1_pd(static_cast<double>(value)); };
  const __m128d luma = _mm_cvtps_pd(_mm_cvtpd_ps(_mm_add_pd(
      _mm_add_pd(_mm_mul_pd(lanes(first[0], second[0]), k(kLumaWeightBlue)),
                 _mm_mul_pd(lanes(first[1], second[1]), k(kLumaWeightGreen))),
      _mm_mul_pd(lanes(first[2], second[2]), k(kLumaWeightRed)))));
  const __m128i grey = _mm_cvtps_epi32(_mm_cvtpd_ps(_mm_mul_pd(luma, k(kOutputScale))));
  const auto firstGrey = static_cast<uint8_t>(_mm_cvtsi128_si32(grey));
  const auto secondGrey = static_cast<uint8_t>(_mm_cvtsi128_si32(_mm_srli_si128(grey, 4)));
  first[0] = first[1] = first[2] = firstGrey;
  second[0] = second[1] = second[2] = secondGrey;
}
#endif

// True when the eight bytes from `p` are all 0.
inline bool EightZeros(const unsigned char* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word == 0;
}

} // namespace

void ReduceChroma(int32_t imageWidth, int32_t imageHeight, uint8_t* destination,
                  host::TImage& mask, const host::RECT* region) {
  ReduceChroma(imageWidth, imageHeight, destination, mask, region, nullptr);
}

void ReduceChroma(int32_t imageWidth, int32_t imageHeight, uint8_t* destination, host::TImage& mask,
                  const host::RECT* region, const host::RECT* maskBox) {
  const uint32_t stride = PackedDibStride(imageWidth);
  const int32_t regionWidth = region->right - region->left;
  const int32_t regionHeight = region->bottom - region->top;
  // Rows and columns of the mask beyond the box are all 0: nothing to do there.
  const int32_t firstRow = maskBox != nullptr ? std::max(0, maskBox->top) : 0;
  const int32_t endRow = maskBox != nullptr ? std::min(regionHeight, maskBox->bottom) : regionHeight;
  const int32_t firstColumn = maskBox != nullptr ? std::max(0, maskBox->left) : 0;
  const int32_t endColumn = maskBox != nullptr ? std::min(regionWidth, maskBox->right) : regionWidth;
  // The plain loops keep the whole arithmetic for every pixel, as the reference.
  const RowLoops loops = ActiveRowLoops();
  const bool greyUnderFull = loops != RowLoops::kPlain;
  static constexpr avx2::ChromaConstants kConstants{
      d(kLumaWeightBlue),  d(kLumaWeightGreen), d(kLumaWeightRed),  d(kHalfWeight),     d(kGreenWeightInCb),
      d(kRedWeightInCb),   d(kGreenWeightInCr), d(kBlueWeightInCr), d(kMaskScale),      d(kChromaFactor),
      d(kRedFromCr),       d(kGreenFromCb),     d(kGreenFromCr),    d(kBlueFromCb),     d(kOutputScale)};

  for (int32_t i = firstRow; i < endRow; ++i) {
    // Image row top + i of the bottom-up buffer, at column left. The region
    // lies inside the image, so the row index and left are not negative.
    const int64_t bufferRow = static_cast<int64_t>(imageHeight) - region->top - i - 1;
    uint8_t* row = destination + static_cast<size_t>(bufferRow) * stride +
                   3 * static_cast<size_t>(region->left);
    const unsigned char* maskRow = mask.GetLine(i);
#if REDEYE_SSE2
    // Pixels are independent: they are recoloured two at a time as they
    // come, those under 255 and the others apart.
    uint8_t* waiting = nullptr;
    uint8_t waitingMask = 0;
    uint8_t* waitingGrey = nullptr;
#endif
    if (loops == RowLoops::kAvx2) {
      // Sixteen pixels a round, from the row's first pixel under the mask to its last.
      std::size_t first = 0, last = 0;
      if (endColumn > firstColumn &&
          host::NonZeroSpan(maskRow + firstColumn, static_cast<std::size_t>(endColumn - firstColumn), &first, &last))
        avx2::ReduceChromaRow(row, maskRow, regionWidth, firstColumn + static_cast<long>(first),
                              firstColumn + static_cast<long>(last + 1), kConstants);
      continue;
    }
    for (int32_t k = 0; k < regionWidth; ++k) {
      const uint8_t m = maskRow[k];
      if (m == 0) {
        // Most of a softened mask is 0: pass it eight pixels at a time.
        while (k + 9 <= regionWidth && EightZeros(maskRow + k + 1)) k += 8;
        continue;
      }
      uint8_t* pixel = row + 3 * static_cast<size_t>(k);
      if (m == 255 && greyUnderFull) {
#if REDEYE_SSE2
        if (waitingGrey == nullptr) {
          waitingGrey = pixel;
        } else {
          GreyTwo(waitingGrey, pixel);
          waitingGrey = nullptr;
        }
#else
        GreyPixel(pixel);
#endif
        continue;
      }
#if REDEYE_SSE2
      if (waiting == nullptr) {
        waiting = pixel;
        waitingMask = m;
      } else {
        RecolourTwo(waiting, waitingMask, pixel, m);
        waiting = nullptr;
      }
#else
      RecolourPixel(pixel, m);
#endif
    }
#if REDEYE_SSE2
    if (waiting != nullptr) RecolourPixel(waiting, waitingMask);
    if (waitingGrey != nullptr) GreyPixel(waitingGrey);
#endif
  }
}

} // namespace redeye

#include "redeye/RegionRowsAvx2.h"

#include "redeye/LabelRuns.h"
#include "redeye/SquareRows.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>

#if defined(REDEYE_AVX2_LOOPS)
#include <immintrin.h>
#endif

namespace redeye::avx2 {

#if defined(REDEYE_AVX2_LOOPS)

bool Built() { return true; }

namespace {

// Byte shuffles that gather one channel of sixteen pixels from each of the
// three 16-byte loads (-1 leaves a zero, filled in from another load).
struct ChannelShuffles {
  alignas(16) int8_t from[3][3][16];  // channel, load, byte
  constexpr ChannelShuffles() : from{} {
    for (int channel = 0; channel < 3; ++channel)
      for (int load = 0; load < 3; ++load)
        for (int pixel = 0; pixel < 16; ++pixel) {
          const int at = 3 * pixel + channel - 16 * load;
          from[channel][load][pixel] = static_cast<int8_t>(at >= 0 && at < 16 ? at : -1);
        }
  }
};
constexpr ChannelShuffles kShuffles;

// The same for thirty-two pixels a round in 256-bit vectors: each 128-bit
// lane sorts the sixteen pixels of its own three parts.
struct WideChannels {
  __m256i from[3][3];  // channel, load
  WideChannels() {
    for (int channel = 0; channel < 3; ++channel)
      for (int load = 0; load < 3; ++load)
        from[channel][load] =
            _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(kShuffles.from[channel][load])));
  }
  __m256i Of(__m256i a, __m256i b, __m256i c, int channel) const {
    return _mm256_or_si256(
        _mm256_or_si256(_mm256_shuffle_epi8(a, from[channel][0]), _mm256_shuffle_epi8(b, from[channel][1])),
        _mm256_shuffle_epi8(c, from[channel][2]));
  }
};

inline __m128i Channel(__m128i a, __m128i b, __m128i c, int channel) {
  auto mask = [&](int load) { return _mm_load_si128(reinterpret_cast<const __m128i*>(kShuffles.from[channel][load])); };
  return _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, mask(0)), _mm_shuffle_epi8(b, mask(1))),
                      _mm_shuffle_epi8(c, mask(2)));
}

// Sixteen bits, one per byte, to sixteen bytes of 0 or 255.
inline __m128i BitsToBytes(uint32_t bits) {
  const __m128i spread = _mm_shuffle_epi8(_mm_set1_epi16(static_cast<short>(bits)),
                                          _mm_set_epi8(1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0));
  const __m128i select = _mm_set1_epi64x(static_cast<long long>(0x8040201008040201ull));
  return _mm_cmpeq_epi8(_mm_and_si128(spread, select), select);
}

// The squares of the channels of sixteen pixels (48 bytes from `pixels`),
// in 16-bit lanes: a byte's square fits.
struct SquaresOfSixteen {
  __m256i red, green, blue;
};

inline SquaresOfSixteen SquaresAt(const uint8_t* pixels) {
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels + 16));
  const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels + 32));
  const __m256i blue = _mm256_cvtepu8_epi16(Channel(a, b, c, 0));
  const __m256i green = _mm256_cvtepu8_epi16(Channel(a, b, c, 1));
  const __m256i red = _mm256_cvtepu8_epi16(Channel(a, b, c, 2));
  return {_mm256_mullo_epi16(red, red), _mm256_mullo_epi16(green, green), _mm256_mullo_epi16(blue, blue)};
}

// The two sides of the redness test, R^2 and G^2 + B^2 + 1, in 32-bit lanes
// for pixels 0-7 (half 0) or 8-15 (half 1).
inline void RednessSidesOfHalf(const SquaresOfSixteen& squares, int half, __m256i* numerator,
                               __m256i* denominator) {
  auto halfOf = [half](__m256i lanes) {
    return _mm256_cvtepu16_epi32(half == 0 ? _mm256_castsi256_si128(lanes) : _mm256_extracti128_si256(lanes, 1));
  };
  *numerator = halfOf(squares.red);
  *denominator = _mm256_add_epi32(_mm256_add_epi32(halfOf(squares.green), halfOf(squares.blue)),
                                  _mm256_set1_epi32(1));
}

// The byte shuffles of the redness sides, eight pixels a 256-bit load (as
// the luma's: pixels 0-3 in the low lane from bytes 0-11 of the load at the
// group, 4-7 in the high one from bytes 4-15 of the load 8 bytes on): each
// pixel's red alone in its 32-bit lane, and its green and blue as two 16-bit
// words, so that a pair multiply-add of a lane with itself gives R^2 and
// G^2 + B^2.
struct SidesShuffles {
  alignas(32) int8_t red[32];
  alignas(32) int8_t greenBlue[32];
  constexpr SidesShuffles() : red{}, greenBlue{} {
    for (int lane = 0; lane < 2; ++lane)
      for (int pixel = 0; pixel < 4; ++pixel) {
        const int at = 3 * pixel + 4 * lane, to = 16 * lane + 4 * pixel;
        red[to] = static_cast<int8_t>(at + 2);
        greenBlue[to] = static_cast<int8_t>(at + 1);
        greenBlue[to + 2] = static_cast<int8_t>(at);
        red[to + 1] = red[to + 2] = red[to + 3] = greenBlue[to + 1] = greenBlue[to + 3] = -1;
      }
  }
};
constexpr SidesShuffles kSidesShuffles;

// RednessSidesOfHalf for the eight pixels (24 bytes) from `pixels`, straight
// from their bytes: the same integers in the same lanes, in fewer steps.
struct RednessSidesOfEight {
  __m256i toRed = _mm256_load_si256(reinterpret_cast<const __m256i*>(kSidesShuffles.red));
  __m256i toGreenBlue = _mm256_load_si256(reinterpret_cast<const __m256i*>(kSidesShuffles.greenBlue));
  __m256i one = _mm256_set1_epi32(1);
  void operator()(const uint8_t* pixels, __m256i* numerator, __m256i* denominator) const {
    const __m256i bytes = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels + 8)), 1);
    const __m256i red = _mm256_shuffle_epi8(bytes, toRed);
    const __m256i greenBlue = _mm256_shuffle_epi8(bytes, toGreenBlue);
    *numerator = _mm256_madd_epi16(red, red);
    *denominator = _mm256_add_epi32(_mm256_madd_epi16(greenBlue, greenBlue), one);
  }
};

// Runs `round(at, from)` over sixteen pixels at a time; the last pixels as
// one more round ending at count, whose pixels before `from` were done in
// the round before. Returns how many pixels were done (0 below sixteen).
template <class Round>
inline long InRoundsOfSixteen(long count, Round&& round) {
  long x = 0;
  for (; x + 16 <= count; x += 16) round(x, x);
  if (x < count && count >= 16) {
    round(count - 16, x);
    x = count;
  }
  return x;
}

// The columns of the first and last non-zero byte written so far; a round
// at `at` adds the bits of its non-zero bytes.
struct Span {
  long first, last;
  void Note(long at, uint32_t nonZero) {
    if (nonZero == 0) return;
    first = std::min(first, at + std::countr_zero(nonZero));
    last = std::max(last, at + 31 - std::countl_zero(nonZero));
  }
};

// The rows top .. bottom (top < 0: none) and columns left .. right of the
// non-zero bytes written so far, one row's span at a time.
struct Box {
  long top, bottom, left, right;
  void Note(long row, const Span& span) {
    if (span.first > span.last) return;
    if (top < 0) top = row;
    bottom = row;
    left = std::min(left, span.first);
    right = std::max(right, span.last);
  }
};

// A block of rows: row i of each at its first row + i * its step.
struct Block {
  const uint8_t* pixels;
  std::ptrdiff_t pixelStep;
  const uint8_t* keep;
  std::ptrdiff_t keepStep;
  uint8_t* out;
  std::ptrdiff_t outStep;
  long rows;
  uint8_t* copy = nullptr;  // where the pixels' rows are copied as they are read, if anywhere
  std::ptrdiff_t copyStep = 0;
};

// The bits of the non-zero bytes of sixteen.
inline uint32_t NonZeroBits(__m128i bytes) {
  return ~static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_setzero_si128()))) & 0xffffu;
}

} // namespace

namespace {

// A threshold that is k / 2^shift exactly with k at most 16383 and shift
// at most 15 (2.0, the first attempt's, is 2 / 2^0; also 1.0, 3.0 and 4.0):
// R^2 2^shift >= k (G^2 + B^2 + 1) is then the same test in 32-bit
// integers, both sides below 2^31. False for any other threshold.
bool SmallDyadic(float threshold, int32_t* k, int* shift) {
  for (int s = 0; s <= 15; ++s) {
    const double scaled = static_cast<double>(threshold) * static_cast<double>(1 << s);
    if (scaled >= 1.0 && scaled <= 16383.0 && scaled == static_cast<double>(static_cast<int32_t>(scaled))) {
      *k = static_cast<int32_t>(scaled);
      *shift = s;
      return true;
    }
  }
  return false;
}

// The integer form of the test for such a threshold, sixteen pixels a round.
long MarkRedPixelsExactly(const uint8_t* pixels, const uint8_t* keep, uint8_t* out, long count, int32_t k, int shift,
                          int32_t* red, Span* span) {
  const __m256i factor = _mm256_set1_epi32(k);
  const __m128i shiftBy = _mm_cvtsi32_si128(shift);
  int32_t counted = 0;
  auto sixteen = [&](long at, long from) {
    const SquaresOfSixteen squares = SquaresAt(pixels + 3 * at);
    uint32_t bits = 0;
    for (int half = 0; half < 2; ++half) {
      __m256i n, d;
      RednessSidesOfHalf(squares, half, &n, &d);
      const __m256i lhs = _mm256_sll_epi32(n, shiftBy);
      const __m256i rhs = _mm256_mullo_epi32(d, factor);
      const __m256i notRed = _mm256_cmpgt_epi32(rhs, lhs);
      bits |= (~static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(notRed))) & 0xffu) << (8 * half);
    }
    const __m128i kept = _mm_loadu_si128(reinterpret_cast<const __m128i*>(keep + at));
    const __m128i marked = _mm_and_si128(kept, BitsToBytes(bits));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at), marked);
    counted += __builtin_popcount(bits >> (from - at));
    span->Note(at, NonZeroBits(marked));
  };
  const long done = InRoundsOfSixteen(count, sixteen);
  *red += counted;
  return done;
}

// The test at a threshold 2^e, e >= 0 (1.0, 2.0, 4.0): R^2 >= 2^e D holds
// exactly when floor(R^2 / 2^e) >= D for the integer D = G^2 + B^2 + 1, and
// both fit 16-bit lanes (D saturated at 65535 stays above any such floor).
// Thirty-two pixels a round: each 128-bit lane sorts sixteen of them out of
// its own three parts, so one shuffle serves sixteen pixels.
// kCopy: the pixel bytes loaded also go to block.copy. kDouble: *everyRed
// takes whether every pixel is red at 2^(e+1) too (the same floor test one
// bit further down; a shift by 16 leaves 0, below every D, as R^2 < 2^16 D),
// tested row by row only while every pixel so far is (so a block that is
// not red all over pays for a row or so).
template <bool kCopy, bool kDouble>
void MarkRedPixelsByPowerOfTwo(const Block& block, long count, int power, int32_t* red, Box* box,
                               bool* everyRed = nullptr) {
  const __m256i one16 = _mm256_set1_epi16(1);
  const __m256i zero = _mm256_setzero_si256();
  const __m128i shiftBy = _mm_cvtsi32_si128(power);
  const __m128i doubleShiftBy = _mm_cvtsi32_si128(power + 1);
  // 16-bit lanes of -1 while every pixel so far is red at 2^(e+1).
  __m256i redAtDouble = _mm256_set1_epi16(-1);
  int32_t counted = 0;
  const uint8_t* pixels = block.pixels;
  const uint8_t* keep = block.keep;
  uint8_t* out = block.out;
  uint8_t* copy = block.copy;
  // The pixel bytes just loaded, to the copy too.
  auto copied = [&](long offset, __m128i bytes) {
    if constexpr (kCopy) _mm_storeu_si128(reinterpret_cast<__m128i*>(copy + offset), bytes);
  };
  Span span{};
  // Red marks, 16-bit lanes of 0 or -1, from the three channels' squares.
  auto marksOf = [&](__m256i blueSquared, __m256i greenSquared, __m256i redSquared, bool check)
                     __attribute__((always_inline)) {
    const __m256i bound = _mm256_srl_epi16(redSquared, shiftBy);
    const __m256i d = _mm256_adds_epu16(_mm256_adds_epu16(greenSquared, blueSquared), one16);
    if (kDouble && check) {
      const __m256i doubleBound = _mm256_srl_epi16(redSquared, doubleShiftBy);
      redAtDouble = _mm256_and_si256(redAtDouble, _mm256_cmpeq_epi16(_mm256_max_epu16(doubleBound, d), doubleBound));
    }
    // Unsigned bound >= d exactly when the larger of the two is the bound.
    return _mm256_cmpeq_epi16(_mm256_max_epu16(bound, d), bound);
  };
  // Sixteen pixels from `at`, counting those from `from` on.
  auto sixteen = [&](long at, long from, bool check) __attribute__((always_inline)) {
    const uint8_t* p = pixels + 3 * at;
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
    copied(3 * at, a);
    copied(3 * at + 16, b);
    copied(3 * at + 32, c);
    const __m128i blue = Channel(a, b, c, 0), green = Channel(a, b, c, 1), redValue = Channel(a, b, c, 2);
    // Sure not to be red (see thirtyTwo): no squares.
    const __m128i sure = power >= 1 ? _mm_adds_epu8(green, blue) : _mm_max_epu8(green, blue);
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(redValue, sure), sure)) == 0xffff) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at), _mm_setzero_si128());
      if (kDouble && check) redAtDouble = zero;
      return;
    }
    auto square = [](__m128i bytes) {
      const __m256i words = _mm256_cvtepu8_epi16(bytes);
      return _mm256_mullo_epi16(words, words);
    };
    const __m256i isRed = marksOf(square(blue), square(green), square(redValue), check);
    const __m128i marks = _mm_packs_epi16(_mm256_castsi256_si128(isRed), _mm256_extracti128_si256(isRed, 1));
    const __m128i kept = _mm_loadu_si128(reinterpret_cast<const __m128i*>(keep + at));
    const __m128i marked = _mm_and_si128(kept, marks);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at), marked);
    counted += __builtin_popcount(static_cast<uint32_t>(_mm_movemask_epi8(marks)) >> (from - at));
    span.Note(at, NonZeroBits(marked));
  };
  // The row at pixels, keep and out, then the next.
  auto nextRow = [&](long row) {
    box->Note(row, span);
    pixels += block.pixelStep;
    keep += block.keepStep;
    out += block.outStep;
    if constexpr (kCopy) copy += block.copyStep;
  };
  bool checking = kDouble;
  if (count < 32) {
    for (long row = 0; row < block.rows; ++row) {
      span = Span{count, -1};
      if (checking) {
        InRoundsOfSixteen(count, [&](long at, long from) { sixteen(at, from, true); });
        checking = _mm256_movemask_epi8(redAtDouble) == -1;
      } else {
        InRoundsOfSixteen(count, [&](long at, long from) { sixteen(at, from, false); });
      }
      nextRow(row);
    }
    *red += counted;
    if constexpr (kDouble) *everyRed = checking;
    return;
  }
  const WideChannels channels;
  // Thirty-two pixels from `at`: pixels 0-15 in the low lanes, 16-31 in the high ones.
  auto thirtyTwo = [&](long at, long from, bool check) __attribute__((always_inline)) {
    const uint8_t* p = pixels + 3 * at;
    auto parts = [&](long offset) {
      const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + offset));
      const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48 + offset));
      copied(3 * at + offset, low);
      copied(3 * at + 48 + offset, high);
      return _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
    };
    const __m256i a = parts(0), b = parts(16), c = parts(32);
    const __m256i blue = channels.Of(a, b, c, 0), green = channels.Of(a, b, c, 1), redValue = channels.Of(a, b, c, 2);
    // A pixel with R <= G + B is not red at 2^e, e >= 1: R^2 <= (G + B)^2 <=
    // 2 (G^2 + B^2) < 2 D. At 1.0 one with R <= max(G, B): R^2 < D. Rounds
    // of such pixels alone (skin, white, grey) need no squares.
    const __m256i sure = power >= 1 ? _mm256_adds_epu8(green, blue) : _mm256_max_epu8(green, blue);
    if (_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_max_epu8(redValue, sure), sure)) == -1) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + at), zero);
      if (kDouble && check) redAtDouble = zero;
      return;
    }
    auto square = [](__m256i v) { return _mm256_mullo_epi16(v, v); };
    auto low = [&](__m256i bytes) { return square(_mm256_unpacklo_epi8(bytes, zero)); };
    auto high = [&](__m256i bytes) { return square(_mm256_unpackhi_epi8(bytes, zero)); };
    // The unpacks and the pack work within lanes: pixels 0-7, 8-15 | 16-23,
    // 24-31, in order.
    const __m256i marks = _mm256_packs_epi16(marksOf(low(blue), low(green), low(redValue), check),
                                             marksOf(high(blue), high(green), high(redValue), check));
    const __m256i kept = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(keep + at));
    const __m256i marked = _mm256_and_si256(kept, marks);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + at), marked);
    counted += __builtin_popcount(static_cast<uint32_t>(_mm256_movemask_epi8(marks)) >> (from - at));
    span.Note(at, ~static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(marked, zero))));
  };
  // One row; the last pixels as one more round ending at count, of sixteen
  // when that reaches back far enough; pixels done twice get the same byte
  // again (out overlaps neither input) and count once.
  auto rowOf = [&](bool check) __attribute__((always_inline)) {
    long x = 0;
    for (; x + 32 <= count; x += 32) thirtyTwo(x, x, check);
    if (x < count) {
      if (count - x <= 16) sixteen(count - 16, x, check);
      else thirtyTwo(count - 32, x, check);
    }
  };
  for (long row = 0; row < block.rows; ++row) {
    span = Span{count, -1};
    if (checking) {
      rowOf(true);
      checking = _mm256_movemask_epi8(redAtDouble) == -1;
    } else {
      rowOf(false);
    }
    nextRow(row);
  }
  *red += counted;
  if constexpr (kDouble) *everyRed = checking;
}

// Any threshold but a power of two (see MarkRedRows).
long MarkRedRow(const uint8_t* pixels, const uint8_t* keep, uint8_t* out, long count, float threshold, int32_t* red,
                Span* span) {
  int32_t k = 0;
  int shift = 0;
  if (SmallDyadic(threshold, &k, &shift)) return MarkRedPixelsExactly(pixels, keep, out, count, k, shift, red, span);
  // Sixteen pixels a round: squares in 16-bit lanes, sums in 32-bit lanes,
  // four doubles per compare (the same exact product and compare as the
  // narrower loops), one bit per pixel.
  const __m256d scale = _mm256_set1_pd(static_cast<double>(threshold));
  int32_t counted = 0;
  // Sixteen pixels from `at`, counting those from `from` on.
  auto sixteen = [&](long at, long from) {
    const SquaresOfSixteen squares = SquaresAt(pixels + 3 * at);
    uint32_t bits = 0;
    for (int half = 0; half < 2; ++half) {
      __m256i n32, d32;
      RednessSidesOfHalf(squares, half, &n32, &d32);
      for (int quarter = 0; quarter < 2; ++quarter) {
        const __m128i nq = quarter == 0 ? _mm256_castsi256_si128(n32) : _mm256_extracti128_si256(n32, 1);
        const __m128i dq = quarter == 0 ? _mm256_castsi256_si128(d32) : _mm256_extracti128_si256(d32, 1);
        const __m256d isRed = _mm256_cmp_pd(_mm256_cvtepi32_pd(nq), _mm256_mul_pd(scale, _mm256_cvtepi32_pd(dq)), _CMP_GE_OQ);
        bits |= static_cast<uint32_t>(_mm256_movemask_pd(isRed)) << (8 * half + 4 * quarter);
      }
    }
    const __m128i kept = _mm_loadu_si128(reinterpret_cast<const __m128i*>(keep + at));
    const __m128i marked = _mm_and_si128(kept, BitsToBytes(bits));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at), marked);
    counted += __builtin_popcount(bits >> (from - at));
    span->Note(at, NonZeroBits(marked));
  };
  // Pixels done twice by the last round get the same byte again (out
  // overlaps neither input) and count once.
  const long done = InRoundsOfSixteen(count, sixteen);
  *red += counted;
  return done;
}

}  // namespace

namespace {

// The exponent e when the threshold is 2^e with 0 <= e <= 15, else -1.
int PowerOfTwo(float threshold) {
  int32_t k = 0;
  int shift = 0;
  if (SmallDyadic(threshold, &k, &shift) && shift == 0 && (k & (k - 1)) == 0 && k <= 1 << 15)
    return std::countr_zero(static_cast<uint32_t>(k));
  return -1;
}

// Every row of the block; the work per threshold is worked out once. With
// `everyRedAtDouble`, see redeye::MarkRedBlock.
long MarkRedRows(const Block& block, long count, float threshold, int32_t* red, Box* box,
                 bool* everyRedAtDouble = nullptr) {
  if (count < 16) return 0;
  const int power = PowerOfTwo(threshold);
  if (power >= 0) {
    const bool copying = block.copy != nullptr;
    if (everyRedAtDouble != nullptr) {
      if (copying) MarkRedPixelsByPowerOfTwo<true, true>(block, count, power, red, box, everyRedAtDouble);
      else MarkRedPixelsByPowerOfTwo<false, true>(block, count, power, red, box, everyRedAtDouble);
    } else if (copying) {
      MarkRedPixelsByPowerOfTwo<true, false>(block, count, power, red, box);
    } else {
      MarkRedPixelsByPowerOfTwo<false, false>(block, count, power, red, box);
    }
    return count;
  }
  if (everyRedAtDouble != nullptr) *everyRedAtDouble = false;
  for (long row = 0; row < block.rows; ++row) {
    Span span{count, -1};
    if (block.copy != nullptr)
      std::memcpy(block.copy + row * block.copyStep, block.pixels + row * block.pixelStep,
                  3 * static_cast<std::size_t>(count));
    MarkRedRow(block.pixels + row * block.pixelStep, block.keep + row * block.keepStep, block.out + row * block.outStep,
               count, threshold, red, &span);
    box->Note(row, span);
  }
  return count;
}

}  // namespace

long MarkRedPixels(const uint8_t* pixels, const uint8_t* keep, uint8_t* out, long count, float threshold, int32_t* red,
                   long* first, long* last) {
  Box box{-1, -1, *first, *last};
  const long done = MarkRedRows(Block{pixels, 0, keep, 0, out, 0, 1}, count, threshold, red, &box);
  *first = box.left;
  *last = box.right;
  return done;
}

bool MarkRedBlock(const uint8_t* pixels, std::ptrdiff_t pixelStep, const uint8_t* keep, std::ptrdiff_t keepStep,
                  uint8_t* out, std::ptrdiff_t outStep, long width, long height, float threshold, int32_t* red,
                  long* top, long* bottom, long* left, long* right, uint8_t* copy, std::ptrdiff_t copyStep,
                  bool* everyRedAtDouble) {
  Box box{-1, -1, width, -1};
  if (MarkRedRows(Block{pixels, pixelStep, keep, keepStep, out, outStep, height, copy, copyStep}, width, threshold, red,
                  &box, everyRedAtDouble) == 0)
    return false;
  *top = box.top;
  *bottom = box.bottom;
  *left = box.left;
  *right = box.right;
  return true;
}

long RankRedPixels(const uint8_t* pixels, uint8_t* ranks, long count, const double* padded, int levels,
                   double scale, const float* sureFrom, const float* sureBelow, bool evenly, uint32_t* present) {
  // Sixteen pixels a round, four ratios per division; each rank guessed
  // from its ratio and moved a step at a time, in all lanes together, until
  // padded[rank] <= ratio < padded[rank + 1]: the number of thresholds at or
  // below the ratio, as the narrower loops find it.
  const __m256d scaleAll = _mm256_set1_pd(scale);
  const __m256d most = _mm256_set1_pd(static_cast<double>(levels));
  const __m128i step = _mm_set1_epi32(1);
  const __m256d allLanes = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
  // padded[levels] is the largest threshold and padded[1] the smallest (with
  // no thresholds, -inf and +inf: every rank is then 0 either way).
  const __m256d largest = _mm256_set1_pd(padded[levels]);
  const __m256d smallest = _mm256_set1_pd(padded[1]);
  // The float bounds in registers, 24 a table (see avx2::RankRedPixels).
  __m256 from[3], below[3];
  const bool sure = sureFrom != nullptr;
  if (sure)
    for (int i = 0; i < 3; ++i) {
      from[i] = _mm256_loadu_ps(sureFrom + 8 * i);
      below[i] = _mm256_loadu_ps(sureBelow + 8 * i);
    }
  const __m256 scaleFloat = _mm256_set1_ps(static_cast<float>(scale));
  const __m256 mostFloat = _mm256_set1_ps(static_cast<float>(levels));
  const __m256i seven = _mm256_set1_epi32(7), fifteen = _mm256_set1_epi32(15);
  auto look = [&](const __m256* table, __m256i index) {
    const __m256 low = _mm256_permutevar8x32_ps(table[0], index);
    const __m256 middle = _mm256_permutevar8x32_ps(table[1], index);
    const __m256 high = _mm256_permutevar8x32_ps(table[2], index);
    const __m256 lower = _mm256_blendv_ps(low, middle, _mm256_castsi256_ps(_mm256_cmpgt_epi32(index, seven)));
    return _mm256_blendv_ps(lower, high, _mm256_castsi256_ps(_mm256_cmpgt_epi32(index, fifteen)));
  };
  // Bit r set for each rank r met (ranks above 31 shift out: not asked for).
  __m128i seen = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi32(1);
  __m256i seenWide = _mm256_setzero_si256();  // the same, eight lanes
  const __m256i oneWide = _mm256_set1_epi32(1);
  // Eight ratios in float (both sides exact, the quotient within 2^-24 of
  // the ratio), each rank guessed, and the lanes whose quotient lies clear
  // of the bounds either side by more than its rounding: their guess is
  // their rank.
  // Evenly spread thresholds: the guess's fraction tells (see the header).
  const __m256 clampAt = _mm256_set1_ps(static_cast<float>(levels) + 0.5f);
  const __m256 margin = _mm256_set1_ps(kEvenlyMargin), marginBelowOne = _mm256_set1_ps(1.0f - kEvenlyMargin);
  const __m256i noRank = _mm256_setzero_si256();
  auto guess = [&](__m256i n32, __m256i d32, __m256i* rank) __attribute__((always_inline)) {
    const __m256 ratio = _mm256_div_ps(_mm256_cvtepi32_ps(n32), _mm256_cvtepi32_ps(d32));
    if (evenly) {
      const __m256 u = _mm256_min_ps(_mm256_mul_ps(ratio, scaleFloat), clampAt);
      *rank = _mm256_cvttps_epi32(u);
      const __m256 fraction = _mm256_sub_ps(u, _mm256_cvtepi32_ps(*rank));
      const __m256 clearOfLower = _mm256_or_ps(_mm256_cmp_ps(fraction, margin, _CMP_GE_OQ),
                                               _mm256_castsi256_ps(_mm256_cmpeq_epi32(*rank, noRank)));
      return _mm256_and_ps(clearOfLower, _mm256_cmp_ps(fraction, marginBelowOne, _CMP_LE_OQ));
    }
    *rank = _mm256_cvttps_epi32(_mm256_min_ps(_mm256_mul_ps(ratio, scaleFloat), mostFloat));
    return _mm256_and_ps(_mm256_cmp_ps(ratio, look(from, *rank), _CMP_GE_OQ),
                         _mm256_cmp_ps(ratio, look(below, *rank), _CMP_LT_OQ));
  };
  // Sixteen pixels whose guesses are all sure, in one straight line: true
  // when they were, with their ranks stored and noted.
  auto sureSixteen = [&](const __m256i (&n)[2], const __m256i (&d)[2], long at) __attribute__((always_inline)) {
    __m256i rank0, rank1;
    const __m256i n0 = n[0], d0 = d[0], n1 = n[1], d1 = d[1];
    const __m256 inside = _mm256_and_ps(guess(n0, d0, &rank0), guess(n1, d1, &rank1));
    if (_mm256_movemask_ps(inside) != 0xff) return false;
    // The packs work within 128-bit lanes: words 0-3, 8-11 | 4-7, 12-15.
    const __m256i words = _mm256_permute4x64_epi64(_mm256_packs_epi32(rank0, rank1), 0xd8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(ranks + at),
                     _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1)));
    if (present != nullptr)
      seenWide = _mm256_or_si256(seenWide, _mm256_or_si256(_mm256_sllv_epi32(oneWide, rank0),
                                                           _mm256_sllv_epi32(oneWide, rank1)));
    return true;
  };
  const RednessSidesOfEight sidesOfEight;
  auto sixteen = [&](long at) __attribute__((always_inline)) {
    __m256i n[2], d[2];
    sidesOfEight(pixels + 3 * at, &n[0], &d[0]);
    sidesOfEight(pixels + 3 * at + 24, &n[1], &d[1]);
    if (sure && sureSixteen(n, d, at)) return;
    __m128i quarters[4];
    for (int half = 0; half < 2; ++half) {
      const __m256i n32 = n[half], d32 = d[half];
      if (sure) {
        // A half whose guesses are all sure takes them.
        __m256i rank;
        if (_mm256_movemask_ps(guess(n32, d32, &rank)) == 0xff) {
          quarters[2 * half] = _mm256_castsi256_si128(rank);
          quarters[2 * half + 1] = _mm256_extracti128_si256(rank, 1);
          continue;
        }
      }
      for (int quarter = 0; quarter < 2; ++quarter) {
        const __m128i nq = quarter == 0 ? _mm256_castsi256_si128(n32) : _mm256_extracti128_si256(n32, 1);
        const __m128i dq = quarter == 0 ? _mm256_castsi256_si128(d32) : _mm256_extracti128_si256(d32, 1);
        const __m256d numerator = _mm256_cvtepi32_pd(nq), denominator = _mm256_cvtepi32_pd(dq);
        // Four ratios at or above the largest threshold, or all below the
        // smallest, have their rank without a division or a look-up: the
        // ratio is at least a float threshold t exactly when R^2 >= t D.
        if (_mm256_movemask_pd(_mm256_cmp_pd(numerator, _mm256_mul_pd(largest, denominator), _CMP_GE_OQ)) == 0xf) {
          quarters[2 * half + quarter] = _mm_set1_epi32(levels);
          continue;
        }
        if (_mm256_movemask_pd(_mm256_cmp_pd(numerator, _mm256_mul_pd(smallest, denominator), _CMP_LT_OQ)) == 0xf) {
          quarters[2 * half + quarter] = _mm_setzero_si128();
          continue;
        }
        const __m256d ratio = _mm256_div_pd(numerator, denominator);
        __m128i rank = _mm256_cvttpd_epi32(_mm256_min_pd(_mm256_mul_pd(ratio, scaleAll), most));
        for (;;) {
          // The masked form, all lanes on: the same loads without an undefined source.
          const __m256d below = _mm256_mask_i32gather_pd(_mm256_setzero_pd(), padded, rank, allLanes, 8);
          const __m256d above =
              _mm256_mask_i32gather_pd(_mm256_setzero_pd(), padded, _mm_add_epi32(rank, step), allLanes, 8);
          const __m256d up = _mm256_cmp_pd(ratio, above, _CMP_GE_OQ);
          const __m256d down = _mm256_cmp_pd(ratio, below, _CMP_LT_OQ);
          if (_mm256_movemask_pd(_mm256_or_pd(up, down)) == 0) break;
          // A lane's 64-bit all-ones compare packed to 32 bits is -1.
          const __m128i upBy = _mm256_cvtpd_epi32(_mm256_and_pd(up, _mm256_set1_pd(1.0)));
          const __m128i downBy = _mm256_cvtpd_epi32(_mm256_and_pd(down, _mm256_set1_pd(1.0)));
          rank = _mm_sub_epi32(_mm_add_epi32(rank, upBy), downBy);
        }
        quarters[2 * half + quarter] = rank;
      }
    }
    const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(quarters[0], quarters[1]),
                                            _mm_packs_epi32(quarters[2], quarters[3]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(ranks + at), packed);
    if (present != nullptr)
      for (const __m128i& quarter : quarters) seen = _mm_or_si128(seen, _mm_sllv_epi32(one, quarter));
  };
  // Ranks done twice by the last round are the same again (ranks overlaps no pixel).
  const long done = InRoundsOfSixteen(count, [&](long at, long) __attribute__((always_inline)) { sixteen(at); });
  if (present != nullptr) {
    seen = _mm_or_si128(seen, _mm_or_si128(_mm256_castsi256_si128(seenWide), _mm256_extracti128_si256(seenWide, 1)));
    seen = _mm_or_si128(seen, _mm_shuffle_epi32(seen, 0x4e));
    seen = _mm_or_si128(seen, _mm_shuffle_epi32(seen, 0xb1));
    *present |= static_cast<uint32_t>(_mm_cvtsi128_si32(seen));
  }
  return done;
}

long MarkRankedPixels(const uint8_t* ranks, const uint8_t* keep, uint8_t* out, long count, uint8_t level,
                      int32_t* red) {
  // Ranks are below 128, so the signed byte compare orders them.
  const __m256i zero = _mm256_setzero_si256();
  const __m256i one = _mm256_set1_epi8(1);
  const __m256i bound = _mm256_set1_epi8(static_cast<char>(level));
  __m256i counted = zero;
  // Thirty-two pixels from `at`, counting those whose lane is at least `skip`.
  auto thirtyTwo = [&](long at, __m256i counting) {
    const __m256i marks = _mm256_cmpgt_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(ranks + at)), bound);
    const __m256i kept = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(keep + at));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + at), _mm256_and_si256(kept, marks));
    counted = _mm256_add_epi64(counted, _mm256_sad_epu8(_mm256_and_si256(marks, counting), zero));
  };
  long x = 0;
  for (; x + 32 <= count; x += 32) thirtyTwo(x, one);
  // The last pixels as one more round ending at count: pixels done twice
  // get the same byte again (out overlaps neither input) and count once.
  if (x < count && count >= 32) {
    const __m256i lane = _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                                          21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31);
    const __m256i fresh = _mm256_cmpgt_epi8(lane, _mm256_set1_epi8(static_cast<char>(x - (count - 32) - 1)));
    thirtyTwo(count - 32, _mm256_and_si256(fresh, one));
    x = count;
  }
  const __m128i sum = _mm_add_epi64(_mm256_castsi256_si128(counted), _mm256_extracti128_si256(counted, 1));
  *red += _mm_cvtsi128_si32(sum) + _mm_cvtsi128_si32(_mm_srli_si128(sum, 8));
  return x;
}

namespace {

template <bool kLarger>
long Pick(uint8_t* out, const uint8_t* a, const uint8_t* b, long count) {
  if (count < 32) return 0;
  auto pick = [&](long at) {
    const __m256i left = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + at));
    const __m256i right = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + at));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + at),
                        kLarger ? _mm256_max_epu8(left, right) : _mm256_min_epu8(left, right));
  };
  long x = 0;
  for (; x + 32 <= count; x += 32) pick(x);
  // Bytes done twice get the same value again: out overlaps neither input.
  if (x < count) pick(count - 32);
  return count;
}

} // namespace

long PickEach(uint8_t* out, const uint8_t* a, const uint8_t* b, long count, bool larger) {
  return larger ? Pick<true>(out, a, b, count) : Pick<false>(out, a, b, count);
}

namespace {

struct Lanes {
  using V = __m256i;
  static constexpr int kWidth = 32;
  static V Load(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static void Store(uint8_t* p, V v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
  static V Larger(V a, V b) { return _mm256_max_epu8(a, b); }
  static V Smaller(V a, V b) { return _mm256_min_epu8(a, b); }
  static V Ranked(V rank, V keep, uint8_t level) {
    return _mm256_and_si256(_mm256_cmpgt_epi8(rank, _mm256_set1_epi8(static_cast<char>(level))), keep);
  }
  template <int n>
  static V Spliced(V hi, V lo) {
    return _mm256_alignr_epi8(hi, lo, n);
  }
};

} // namespace

bool CloseAndOpenRows(uint8_t* first, std::ptrdiff_t step, long width, long height, uint8_t* scratch) {
  rows::SquareRows<Lanes>::CloseAndOpen(first, step, width, height, scratch);
  return true;
}

bool CloseAndOpenRankedRows(const uint8_t* ranks, std::ptrdiff_t ranksStep, const uint8_t* keep,
                            std::ptrdiff_t keepStep, uint8_t level, uint8_t* out, std::ptrdiff_t outStep, long width,
                            long height, uint8_t* scratch) {
  rows::SquareRows<Lanes>::CloseAndOpenRanked(ranks, ranksStep, keep, keepStep, level, out, outStep, width, height,
                                              scratch);
  return true;
}

long LabelRun(uint8_t* row, uint8_t* below, long x, long last, labelling::LabelTable& table) {
  return labelling::LabelRun<32>(row, below, x, last, table);
}

long FillDeadRows(uint8_t* first, std::ptrdiff_t step, long rows, long from, long last) {
  return labelling::FillDeadRows<32>(first, step, rows, from, last);
}

int32_t KeepLabels(uint8_t* first, std::ptrdiff_t step, long rows, long x, long end, const uint8_t* labels,
                   int listed) {
  return labelling::KeepLabels<32>(first, step, rows, x, end, labels, listed);
}

namespace {

// Byte shuffles that lay three channels of sixteen pixels back out as
// blue, green, red bytes (-1 leaves a zero, filled in from another channel).
struct InterleaveShuffles {
  alignas(16) int8_t from[3][3][16];  // store, channel, byte
  constexpr InterleaveShuffles() : from{} {
    for (int store = 0; store < 3; ++store)
      for (int channel = 0; channel < 3; ++channel)
        for (int byte = 0; byte < 16; ++byte) {
          const int at = 16 * store + byte;
          from[store][channel][byte] = static_cast<int8_t>(at % 3 == channel ? at / 3 : -1);
        }
  }
};
constexpr InterleaveShuffles kInterleave;

inline __m128i Interleaved(__m128i blue, __m128i green, __m128i red, int store) {
  auto mask = [&](int channel) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(kInterleave.from[store][channel]));
  };
  return _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(blue, mask(0)), _mm_shuffle_epi8(green, mask(1))),
                      _mm_shuffle_epi8(red, mask(2)));
}

} // namespace

namespace {

// Sixteen pixels (48 bytes at `at`) under their sixteen mask bytes, at least
// one of them not 0; fours all under 0 are not worked out.
inline void ReduceChromaRound(uint8_t* at, __m128i masks, const ChromaConstants& k) {
  auto all = [](double value) { return _mm256_set1_pd(value); };
  // A 32-bit rounding point, the value rounded to 24 bits within double by
  // splitting (c = 2^29 + 1 times it, less c minus it): cheaper than to
  // float and back, and the same value (halves to even; checked on every
  // colour under every mask value against the plain loops).
  const __m256d splitter = _mm256_set1_pd(536870913.0);  // 2^29 + 1
  auto toFloat = [&](__m256d value) {
    const __m256d c = _mm256_mul_pd(value, splitter);
    return _mm256_sub_pd(c, _mm256_sub_pd(c, value));
  };
  const __m128i zero = _mm_setzero_si128();
  const __m128i full = _mm_set1_epi32(255);
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 16));
  const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 32));
  const __m128i blue = Channel(a, b, c, 0), green = Channel(a, b, c, 1), red = Channel(a, b, c, 2);
  auto quarterOf = [](__m128i bytes, int quarter) {
    switch (quarter) {
      case 0: return bytes;
      case 1: return _mm_srli_si128(bytes, 4);
      case 2: return _mm_srli_si128(bytes, 8);
      default: return _mm_srli_si128(bytes, 12);
    }
  };
  // Every product that is added or taken off below is exact in double (a
  // byte times a float, or two floats), so a fused multiply-add rounds the
  // sum exactly as the product and the sum one after the other do.
  auto lumaOf = [&](__m256d bd, __m256d gd, __m256d rd) {
    return toFloat(
        _mm256_fmadd_pd(rd, all(k.lumaRed), _mm256_fmadd_pd(gd, all(k.lumaGreen), _mm256_mul_pd(bd, all(k.lumaBlue)))));
  };
  auto widened = [&](__m128i bytes, int quarter) { return _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(quarterOf(bytes, quarter))); };
  // All sixteen under 255: the kept fraction is 0, so the scaled colour
  // differences are zeros and every channel is the byte of luma * 255 (as
  // the general arithmetic gives: adding or taking off a zero leaves the
  // non-negative luma as it is).
  const int fullBits = _mm_movemask_epi8(_mm_cmpeq_epi8(masks, _mm_set1_epi8(static_cast<char>(-1))));
  if (fullBits == 0xffff) {
    __m128i greys[4];
    for (int quarter = 0; quarter < 4; ++quarter) {
      const __m256d luma = lumaOf(widened(blue, quarter), widened(green, quarter), widened(red, quarter));
      greys[quarter] = _mm_cvtps_epi32(_mm256_cvtpd_ps(_mm256_mul_pd(luma, all(k.outputScale))));
    }
    const __m128i grey = _mm_packus_epi16(_mm_packus_epi32(greys[0], greys[1]), _mm_packus_epi32(greys[2], greys[3]));
    for (int store = 0; store < 3; ++store)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(at + 16 * store), Interleaved(grey, grey, grey, store));
    return;
  }
  const __m128i under = _mm_cmpeq_epi8(masks, zero);
  const int zeroBits = _mm_movemask_epi8(under);
  // Channel, quarter: four 32-bit results. Set quarter by quarter, not as
  // one array fill: that became a string store costing more than a quarter's work.
  __m128i outs[3][4];
  for (int quarter = 0; quarter < 4; ++quarter) {
    if (((zeroBits >> (4 * quarter)) & 0xf) == 0xf) {  // all keep their bytes
      outs[0][quarter] = outs[1][quarter] = outs[2][quarter] = zero;
      continue;
    }
    const __m256d bd = widened(blue, quarter), gd = widened(green, quarter), rd = widened(red, quarter);
    const __m256d luma = lumaOf(bd, gd, rd);
    // Four under 255 take the grey alone, as a whole round would.
    if (((fullBits >> (4 * quarter)) & 0xf) == 0xf) {
      const __m128i grey = _mm_cvtps_epi32(_mm256_cvtpd_ps(_mm256_mul_pd(luma, all(k.outputScale))));
      outs[0][quarter] = outs[1][quarter] = outs[2][quarter] = grey;
      continue;
    }
    // The weight and the factor 0.5 at once: scaling by a power of two
    // commutes with every rounding here, so (c w) 0.5 is c (w 0.5), and w
    // 0.5 is (255 - m) (scale 0.5).
    const __m256d halfWeight =
        _mm256_mul_pd(_mm256_cvtepi32_pd(_mm_sub_epi32(full, _mm_cvtepu8_epi32(quarterOf(masks, quarter)))),
                      all(k.maskScale * k.chromaFactor));

    const __m256d cb = toFloat(_mm256_fmsub_pd(
        bd, all(k.half), _mm256_fmadd_pd(rd, all(k.redInCb), _mm256_mul_pd(gd, all(k.greenInCb)))));
    const __m256d cr = _mm256_fnmadd_pd(bd, all(k.blueInCr),
                                        _mm256_fnmadd_pd(gd, all(k.greenInCr), _mm256_mul_pd(rd, all(k.half))));
    const __m256d cbScaled = toFloat(_mm256_mul_pd(cb, halfWeight));
    const __m256d crScaled = toFloat(_mm256_mul_pd(halfWeight, cr));

    const __m256d redOut = _mm256_mul_pd(_mm256_fmadd_pd(crScaled, all(k.redFromCr), luma), all(k.outputScale));
    const __m256d greenOut = _mm256_mul_pd(
        _mm256_fnmadd_pd(crScaled, all(k.greenFromCr), _mm256_fnmadd_pd(cbScaled, all(k.greenFromCb), luma)),
        all(k.outputScale));
    const __m256d blueOut = _mm256_mul_pd(_mm256_fmadd_pd(cbScaled, all(k.blueFromCb), luma), all(k.outputScale));
    // To float and to the nearest integer (halves to even); every result
    // lies within 0..255 (checked on every colour under every mask value),
    // so the saturating packs give the byte a cast of the integer gives.
    outs[0][quarter] = _mm_cvtps_epi32(_mm256_cvtpd_ps(blueOut));
    outs[1][quarter] = _mm_cvtps_epi32(_mm256_cvtpd_ps(greenOut));
    outs[2][quarter] = _mm_cvtps_epi32(_mm256_cvtpd_ps(redOut));
  }
  __m128i channels[3];
  const __m128i before[3] = {blue, green, red};
  for (int channel = 0; channel < 3; ++channel) {
    const __m128i bytes = _mm_packus_epi16(_mm_packus_epi32(outs[channel][0], outs[channel][1]),
                                           _mm_packus_epi32(outs[channel][2], outs[channel][3]));
    // Pixels under 0 keep their bytes.
    channels[channel] = _mm_blendv_epi8(bytes, before[channel], under);
  }
  for (int store = 0; store < 3; ++store)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at + 16 * store),
                     Interleaved(channels[0], channels[1], channels[2], store));
}

} // namespace

long ReduceChromaRow(uint8_t* row, const uint8_t* mask, long width, long first, long end, const ChromaConstants& k) {
  const __m128i zero = _mm_setzero_si128();
  long x = first;
  for (; x + 16 <= end; x += 16) {
    const __m128i masks = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mask + x));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(masks, zero)) == 0xffff) continue;
    ReduceChromaRound(row + 3 * x, masks, k);
  }
  if (x >= end) return end;
  if (width >= 16) {
    // The last few as one round placed within the row, its other pixels
    // taken as under 0 (they keep their bytes).
    const long at = x < width - 16 ? x : width - 16;
    const __m128i lane = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m128i inside =
        _mm_and_si128(_mm_cmpgt_epi8(lane, _mm_set1_epi8(static_cast<char>(x - at - 1))),
                      _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(end - at)), lane));
    const __m128i masks =
        _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(mask + at)), inside);
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(masks, zero)) != 0xffff) ReduceChromaRound(row + 3 * at, masks, k);
    return end;
  }
  // A row narrower than a round: a copy padded with pixels under 0, so
  // nothing beyond the row is read or written.
  alignas(16) uint8_t tailMask[16] = {};
  uint8_t tail[48] = {};
  const auto left = static_cast<std::size_t>(end - x);
  std::memcpy(tailMask, mask + x, left);
  const __m128i masks = _mm_load_si128(reinterpret_cast<const __m128i*>(tailMask));
  if (_mm_movemask_epi8(_mm_cmpeq_epi8(masks, zero)) == 0xffff) return end;
  std::memcpy(tail, row + 3 * x, 3 * left);
  ReduceChromaRound(tail, masks, k);
  std::memcpy(row + 3 * x, tail, 3 * left);
  return end;
}

// The lane-wise byte shuffles of the luma: eight pixels a 256-bit load,
// pixels 0-3 in the low lane (bytes 0-11 of the load at the group) and 4-7
// in the high one (bytes 4-15 of the load 8 bytes on, so no load reaches past
// the group's 24 bytes), each as 16-bit (red, green) and (blue, green) pairs.
struct LumaShuffles {
  alignas(32) int8_t redGreen[32];
  alignas(32) int8_t blueGreen[32];
  constexpr LumaShuffles() : redGreen{}, blueGreen{} {
    for (int lane = 0; lane < 2; ++lane)
      for (int pixel = 0; pixel < 4; ++pixel) {
        const int at = 3 * pixel + 4 * lane, to = 16 * lane + 4 * pixel;
        redGreen[to] = static_cast<int8_t>(at + 2);
        blueGreen[to] = static_cast<int8_t>(at);
        redGreen[to + 2] = blueGreen[to + 2] = static_cast<int8_t>(at + 1);
        redGreen[to + 1] = redGreen[to + 3] = blueGreen[to + 1] = blueGreen[to + 3] = -1;
      }
  }
};
constexpr LumaShuffles kLumaShuffles;

long MeasureLumaRow(const uint8_t* pixels, uint8_t* luma, long count) {
  if (count < 16) return 0;
  // 19595 R + 38469 G + 7471 B as two signed pair products, (R, G) by
  // (19595, 19235) and (B, G) by (7471, 19234): exact in 32 bits.
  const __m256i redGreen = _mm256_set1_epi32((19235 << 16) | 19595);
  const __m256i blueGreen = _mm256_set1_epi32((19234 << 16) | 7471);
  const __m256i toRedGreen = _mm256_load_si256(reinterpret_cast<const __m256i*>(kLumaShuffles.redGreen));
  const __m256i toBlueGreen = _mm256_load_si256(reinterpret_cast<const __m256i*>(kLumaShuffles.blueGreen));
  // The luma of the eight pixels at x in 32-bit lanes: 0-3 low, 4-7 high.
  auto eight = [&](long x) __attribute__((always_inline)) {
    const uint8_t* at = pixels + 3 * x;
    const __m256i bytes = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 8)), 1);
    return _mm256_srli_epi32(_mm256_add_epi32(_mm256_madd_epi16(_mm256_shuffle_epi8(bytes, toRedGreen), redGreen),
                                              _mm256_madd_epi16(_mm256_shuffle_epi8(bytes, toBlueGreen), blueGreen)),
                             16);
  };
  // Luma is at most 254, so the packs keep it; they work within lanes, and
  // leave groups of four pixels in the order 0, 2, 4, 6 | 1, 3, 5, 7.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  auto thirtyTwo = [&](long x) {
    const __m256i words = _mm256_packs_epi32(eight(x), eight(x + 8));
    const __m256i more = _mm256_packs_epi32(eight(x + 16), eight(x + 24));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(luma + x),
                        _mm256_permutevar8x32_epi32(_mm256_packus_epi16(words, more), order));
  };
  auto sixteen = [&](long x) {
    const __m256i words = _mm256_packs_epi32(eight(x), eight(x + 8));
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(words, words), order);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(luma + x), _mm256_castsi256_si128(bytes));
  };
  long x = 0;
  for (; x + 32 <= count; x += 32) thirtyTwo(x);
  for (; x + 16 <= count; x += 16) sixteen(x);
  if (x < count) sixteen(count - 16);  // overlaps: the same bytes again
  return count;
}

namespace {

// Where the edge response of columns x .. end - 1 (at least 16) of a
// width-wide row goes sixteen columns a round: work(at, leftEdge,
// rightEdge) for a first round at the row's first column, the rounds
// between, whose loads stay within the row, and a last round overlapping
// the one before (the same bytes again), at the row's last column when the
// span ends there. The edge flags are constants in each call.
template <class Work>
__attribute__((always_inline)) inline void EdgeRounds(long x, long end, long width, Work& work) {
  if (x == 0) {
    if (width == 16) work(0, true, true);
    else work(0, true, false);
    x = 16;
  }
  for (; x + 16 <= end && x + 16 < width; x += 16) work(x, false, false);
  if (x < end) {
    if (end == width) work(end - 16, false, true);
    else work(end - 16, false, false);
  }
}

} // namespace

long KeepFromEdgeRow(const uint8_t* up, const uint8_t* centre, const uint8_t* down, uint8_t* out, long x, long end,
                     long width, uint8_t* marks) {
  if (end - x < 16) return x;
  const __m128i all = _mm_set1_epi8(static_cast<char>(-1));
  // A row's sixteen bytes from `at` and those one column to the left and to
  // the right; at the row's first and last columns the edge column repeated
  // (the edge filter's border), shuffled from the same load.
  const __m128i repeatFirst = _mm_setr_epi8(0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14);
  const __m128i repeatLast = _mm_setr_epi8(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 15);
  auto widened = [](__m128i bytes) { return _mm256_cvtepu8_epi16(bytes); };
  auto load = [](const uint8_t* row, long at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + at)); };
  // The response lies within -2040..2040; the unsigned pack saturates it to
  // 0..255, and 255 minus a byte is its complement.
  auto round = [&](long at, bool leftEdge, bool rightEdge) __attribute__((always_inline)) {
    // (The rows may be one and the same at the top and bottom.)
    __m256i neighbours = _mm256_setzero_si256(), middle = neighbours;
    const uint8_t* rows[3] = {up, centre, down};
    for (int i = 0; i < 3; ++i) {
      const __m128i here = load(rows[i], at);
      const __m128i left = leftEdge ? _mm_shuffle_epi8(here, repeatFirst) : load(rows[i], at - 1);
      const __m128i right = rightEdge ? _mm_shuffle_epi8(here, repeatLast) : load(rows[i], at + 1);
      neighbours = _mm256_add_epi16(neighbours, _mm256_add_epi16(widened(left), widened(right)));
      if (i == 1) middle = widened(here);
      else neighbours = _mm256_add_epi16(neighbours, widened(here));
    }
    const __m256i difference = _mm256_sub_epi16(_mm256_slli_epi16(middle, 3), neighbours);
    const __m128i edge = _mm_packus_epi16(_mm256_castsi256_si128(difference), _mm256_extracti128_si256(difference, 1));
    const __m128i kept = _mm_xor_si128(edge, all);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at), kept);
    // (Again on the bytes an overlapping round did: the same bytes.)
    if (marks != nullptr)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(marks + at), _mm_and_si128(load(marks, at), kept));
  };
  EdgeRounds(x, end, width, round);
  return end;
}

bool KeepFromEdgeBlock(const uint8_t* luma, std::ptrdiff_t lumaStep, uint8_t* out, std::ptrdiff_t outStep, long begin,
                       long end, long width, long top, long bottom, long height, uint8_t* marks,
                       std::ptrdiff_t marksStep) {
  if (end - begin < 16) return false;
  const __m128i all = _mm_set1_epi8(static_cast<char>(-1));
  const __m128i repeatFirst = _mm_setr_epi8(0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14);
  const __m128i repeatLast = _mm_setr_epi8(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 15);
  auto widened = [](__m128i bytes) { return _mm256_cvtepu8_epi16(bytes); };
  auto load = [](const uint8_t* row, long at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + at)); };
  auto lumaRow = [&](long row) { return luma + std::clamp(row, 0L, height - 1) * lumaStep; };
  // Sixteen columns from `at` down rows top .. bottom. Each luma row's three
  // columns' sum (the edge column repeated at the first and last) is formed
  // once and kept for the two rows below: the 3 by 3 sum is three of them,
  // and the eight neighbours' sum that less the centre.
  auto strip = [&](long at, bool leftEdge, bool rightEdge) __attribute__((always_inline)) {
    auto across = [&](const uint8_t* row, __m256i* centre) __attribute__((always_inline)) {
      const __m128i here = load(row, at);
      const __m128i left = leftEdge ? _mm_shuffle_epi8(here, repeatFirst) : load(row, at - 1);
      const __m128i right = rightEdge ? _mm_shuffle_epi8(here, repeatLast) : load(row, at + 1);
      *centre = widened(here);
      return _mm256_add_epi16(_mm256_add_epi16(widened(left), widened(right)), *centre);
    };
    __m256i centre, next, unused;
    __m256i above = across(lumaRow(top - 1), &unused);
    __m256i here = across(lumaRow(top), &centre);
    for (long row = top; row <= bottom; ++row) {
      const __m256i below = across(lumaRow(row + 1), &next);
      const __m256i neighbours = _mm256_sub_epi16(_mm256_add_epi16(_mm256_add_epi16(above, here), below), centre);
      const __m256i difference = _mm256_sub_epi16(_mm256_slli_epi16(centre, 3), neighbours);
      const __m128i edge =
          _mm_packus_epi16(_mm256_castsi256_si128(difference), _mm256_extracti128_si256(difference, 1));
      const __m128i kept = _mm_xor_si128(edge, all);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + row * outStep + at), kept);
      if (marks != nullptr) {
        uint8_t* marked = marks + row * marksStep + at;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(marked), _mm_and_si128(load(marked, 0), kept));
      }
      above = here;
      here = below;
      centre = next;
    }
  };
  // The strips where KeepFromEdgeRow puts its rounds (marks ANDed again
  // with the same bytes where the last overlaps).
  EdgeRounds(begin, end, width, strip);
  return true;
}

uint64_t BrightRedBits(const uint8_t* pixels, long count) {
  // In 16-bit lanes: green^2 + blue^2 + 1 added with unsigned saturation
  // is exact or 65535, above every red^2, so red^2 > it keeps its answer.
  const __m256i one16 = _mm256_set1_epi16(1);
  auto sixteen = [&](long at) {
    const SquaresOfSixteen squares = SquaresAt(pixels + 3 * at);
    const __m256i sum = _mm256_adds_epu16(_mm256_adds_epu16(squares.green, squares.blue), one16);
    const __m256i notRed = _mm256_cmpeq_epi16(_mm256_max_epu16(squares.red, sum), sum);
    const __m128i marks = _mm_packs_epi16(_mm256_castsi256_si128(notRed), _mm256_extracti128_si256(notRed, 1));
    return static_cast<uint64_t>(~static_cast<uint32_t>(_mm_movemask_epi8(marks)) & 0xffffu);
  };
  uint64_t bits = 0;
  long x = 0;
  if (count < 32) {
    for (; x + 16 <= count; x += 16) bits |= sixteen(x) << x;
    // The last few as a round ending at count; its first bits are known already.
    if (x < count) bits |= sixteen(count - 16) >> (x - (count - 16)) << x;
    return bits;
  }
  // Thirty-two pixels a round: each 128-bit lane sorts sixteen of them out
  // of its own three parts (pixels 0-15 low, 16-31 high), and the unpacks
  // and the pack work within lanes, so the marks come out in order.
  const WideChannels channels;
  const __m256i zero = _mm256_setzero_si256();
  auto thirtyTwo = [&](long at) {
    const uint8_t* p = pixels + 3 * at;
    auto parts = [&](long offset) {
      return _mm256_inserti128_si256(
          _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + offset))),
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48 + offset)), 1);
    };
    const __m256i a = parts(0), b = parts(16), c = parts(32);
    const __m256i blue = channels.Of(a, b, c, 0), green = channels.Of(a, b, c, 1), red = channels.Of(a, b, c, 2);
    auto square = [](__m256i v) { return _mm256_mullo_epi16(v, v); };
    auto notRedOf = [&](auto half) {
      const __m256i sum = _mm256_adds_epu16(_mm256_adds_epu16(square(half(green)), square(half(blue))), one16);
      return _mm256_cmpeq_epi16(_mm256_max_epu16(square(half(red)), sum), sum);
    };
    const __m256i notRed = _mm256_packs_epi16(notRedOf([&](__m256i v) { return _mm256_unpacklo_epi8(v, zero); }),
                                              notRedOf([&](__m256i v) { return _mm256_unpackhi_epi8(v, zero); }));
    return static_cast<uint64_t>(~static_cast<uint32_t>(_mm256_movemask_epi8(notRed)));
  };
  for (; x + 32 <= count; x += 32) bits |= thirtyTwo(x) << x;
  if (x < count) bits |= thirtyTwo(count - 32) >> (x - (count - 32)) << x;
  return bits;
}

void TallyBrightRed(const uint8_t* pixels, long count, int shift, const uint64_t* rings, int ringCount,
                    int32_t* tallies) {
  const uint64_t red = BrightRedBits(pixels, count) << shift;
  if (red == 0) return;
  for (int ring = 0; ring < ringCount; ++ring) tallies[ring] += static_cast<int32_t>(_mm_popcnt_u64(red & rings[ring]));
}

#else

bool Built() { return false; }
long MarkRedPixels(const uint8_t*, const uint8_t*, uint8_t*, long, float, int32_t*, long*, long*) { return 0; }
bool MarkRedBlock(const uint8_t*, std::ptrdiff_t, const uint8_t*, std::ptrdiff_t, uint8_t*, std::ptrdiff_t, long, long,
                  float, int32_t*, long*, long*, long*, long*, uint8_t*, std::ptrdiff_t, bool*) {
  return false;
}
long MarkRankedPixels(const uint8_t*, const uint8_t*, uint8_t*, long, uint8_t, int32_t*) { return 0; }
long RankRedPixels(const uint8_t*, uint8_t*, long, const double*, int, double, const float*, const float*, bool,
                   uint32_t*) {
  return 0;
}
long PickEach(uint8_t*, const uint8_t*, const uint8_t*, long, bool) { return 0; }
bool CloseAndOpenRows(uint8_t*, std::ptrdiff_t, long, long, uint8_t*) { return false; }
bool CloseAndOpenRankedRows(const uint8_t*, std::ptrdiff_t, const uint8_t*, std::ptrdiff_t, uint8_t, uint8_t*,
                            std::ptrdiff_t, long, long, uint8_t*) {
  return false;
}
long LabelRun(uint8_t* row, uint8_t* below, long x, long last, labelling::LabelTable& table) {
  return labelling::LabelRun<0>(row, below, x, last, table);
}
long FillDeadRows(uint8_t* first, std::ptrdiff_t step, long rows, long from, long last) {
  return labelling::FillDeadRows<0>(first, step, rows, from, last);
}
int32_t KeepLabels(uint8_t* first, std::ptrdiff_t step, long rows, long x, long end, const uint8_t* labels,
                   int listed) {
  return labelling::KeepLabels<0>(first, step, rows, x, end, labels, listed);
}
long ReduceChromaRow(uint8_t*, const uint8_t*, long, long first, long, const ChromaConstants&) { return first; }
bool KeepFromEdgeBlock(const uint8_t*, std::ptrdiff_t, uint8_t*, std::ptrdiff_t, long, long, long, long, long, long,
                       uint8_t*, std::ptrdiff_t) {
  return false;
}
long MeasureLumaRow(const uint8_t*, uint8_t*, long) { return 0; }
uint64_t BrightRedBits(const uint8_t*, long) { return 0; }
void TallyBrightRed(const uint8_t*, long, int, const uint64_t*, int, int32_t*) {}
long KeepFromEdgeRow(const uint8_t*, const uint8_t*, const uint8_t*, uint8_t*, long x, long, long, uint8_t*) {
  return x;
}

#endif

} // namespace redeye::avx2

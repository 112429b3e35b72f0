// One run of the labelling pass of FindPupilComponent: from a current pixel
// that holds its label to the run's end, labels spread right and down with
// whole rounds of pixels where no table entry can change, pixel by pixel
// elsewhere. Included by redeye/FindPupilComponent.cpp (SSE2 and plain
// rounds) and redeye/RegionRowsAvx2.cpp (AVX2 rounds): each file compiles
// its own copy, in an unnamed namespace, for its own instructions.
#ifndef REDEYE_LABELRUNS_H
#define REDEYE_LABELRUNS_H

#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "host/Sse2.h"
#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace redeye::labelling {

namespace {

constexpr uint8_t kUnlabelled = 255;

// How many of the sixteen pixels from the current one, all taking the
// current label c, spread it without touching the table: while the right
// neighbours are unlabelled or c and the pixels below 0, unlabelled or c,
// each such neighbour is left as it is or takes c, and c's group stays. The
// neighbours of those pixels are written; returns their number, 0 to 16.
inline int SpreadSixteen(unsigned char* right, unsigned char* below, uint8_t c) {
#if REDEYE_SSE2
  const __m128i label = _mm_set1_epi8(static_cast<char>(c));
  const __m128i unlabelled = _mm_set1_epi8(static_cast<char>(kUnlabelled));
  const __m128i zero = _mm_setzero_si128();
  const __m128i across = _mm_loadu_si128(reinterpret_cast<const __m128i*>(right));
  const __m128i down = _mm_loadu_si128(reinterpret_cast<const __m128i*>(below));
  const __m128i downZero = _mm_cmpeq_epi8(down, zero);
  const __m128i fits = _mm_and_si128(
      _mm_or_si128(_mm_cmpeq_epi8(across, label), _mm_cmpeq_epi8(across, unlabelled)),
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(down, label), _mm_cmpeq_epi8(down, unlabelled)), downZero));
  const unsigned misfits = ~static_cast<unsigned>(_mm_movemask_epi8(fits)) & 0xffffu;
  if ((misfits & 1u) != 0) return 0;  // the first pixel already has a neighbour to look at
  const int count = std::countr_zero(misfits | 0x10000u);
  // The first `count` bytes take the new values, the others keep theirs.
  const __m128i index = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m128i inRun = _mm_cmplt_epi8(index, _mm_set1_epi8(static_cast<char>(count)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(right),
                   _mm_or_si128(_mm_and_si128(inRun, label), _mm_andnot_si128(inRun, across)));
  const __m128i downLabel = _mm_andnot_si128(downZero, label);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(below),
                   _mm_or_si128(_mm_and_si128(inRun, downLabel), _mm_andnot_si128(inRun, down)));
  return count;
#else
  (void)right;
  (void)below;
  (void)c;
  return 0;
#endif
}

#if defined(__AVX2__)
// The same for thirty-two pixels, 0 to 32.
inline int SpreadThirtyTwo(unsigned char* right, unsigned char* below, uint8_t c) {
  const __m256i label = _mm256_set1_epi8(static_cast<char>(c));
  const __m256i unlabelled = _mm256_set1_epi8(static_cast<char>(kUnlabelled));
  const __m256i across = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(right));
  const __m256i down = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(below));
  const __m256i downZero = _mm256_cmpeq_epi8(down, _mm256_setzero_si256());
  const __m256i fits = _mm256_and_si256(
      _mm256_or_si256(_mm256_cmpeq_epi8(across, label), _mm256_cmpeq_epi8(across, unlabelled)),
      _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(down, label), _mm256_cmpeq_epi8(down, unlabelled)),
                      downZero));
  const uint32_t misfits = ~static_cast<uint32_t>(_mm256_movemask_epi8(fits));
  if ((misfits & 1u) != 0) return 0;
  const int count = misfits == 0 ? 32 : std::countr_zero(misfits);
  const __m256i index = _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                                         21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31);
  const __m256i inRun = _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(count)), index);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(right), _mm256_blendv_epi8(across, label, inRun));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(below),
                      _mm256_blendv_epi8(down, _mm256_andnot_si256(downZero, label), inRun));
  return count;
}
#endif

// From the current pixel x of a row (not 0, already labelled) on to the
// end of its run: the first column after x that is 0, or last + 1. Rounds
// of kRound pixels (32: AVX2, then 16; 16: SSE2; 0: none) while a whole
// round fits before last. The current label c and its group g = entry c
// are carried from pixel to pixel; only entry c ever changes. `live`, the
// number of entries that are not 0, follows every change.
template <int kRound>
long LabelRun(unsigned char* row, unsigned char* below, long x, long last, int32_t* entry, long* live) {
  uint8_t c = row[x];
  int32_t group = entry[c];
  for (;;) {
    if constexpr (kRound > 0) {
      int run = 16;
#if defined(__AVX2__)
      if constexpr (kRound == 32) {
        int wide = 32;
        while (wide == 32 && x + 31 <= last) {
          wide = SpreadThirtyTwo(row + x + 1, below + x, c);
          x += wide;
        }
        if (wide != 32) run = 0;  // a pixel to look at, or the row's end
      }
#endif
      while (run == 16 && x + 15 <= last) {
        run = SpreadSixteen(row + x + 1, below + x, c);
        x += run;
      }
      if (x > last) break;
    }
    // Right neighbour, then the pixel below: a neighbour of another group
    // (or still unlabelled) takes label c, and unless it was unlabelled,
    // entry c takes the neighbour's group.
    const uint8_t right = row[x + 1];
    if (right != 0 && entry[right] != group) {
      if (right != kUnlabelled) {
        *live += static_cast<long>(entry[right] != 0) - static_cast<long>(group != 0);
        group = entry[c] = entry[right];
      }
      row[x + 1] = c;
    }
    const uint8_t down = below[x];
    if (down != 0 && entry[down] != group) {
      if (down != kUnlabelled) {
        *live += static_cast<long>(entry[down] != 0) - static_cast<long>(group != 0);
        group = entry[c] = entry[down];
      }
      below[x] = c;
    }
    ++x;
    // The right neighbour is the next current pixel: 0 ends the run, an
    // unlabelled one cannot be left (it took c), another label brings its own group.
    if (x > last || row[x] == 0) break;
    if (row[x] != c) {
      c = row[x];
      group = entry[c];
    }
  }
  return x;
}

// Rows where every table entry is 0: a current pixel c spreads only into
// unlabelled neighbours, which take c, until an unlabelled pixel is the
// current one and gets a new label. So an unlabelled pixel of a row's
// current columns (from .. last) takes the value of its left neighbour as
// that is left, and a new label is given out exactly where that value is 0
// (or at `from`); of the columns after `last` only the right neighbour of
// `last` changes; and each pixel below takes the value above it when it is
// unlabelled and that value is not 0 (no pixel of a row's current columns
// is unlabelled once it has been worked). Works `rows` rows from `first`
// (the next `step` bytes on) and returns how many it worked, stopping before
// one that gives out a label, which it leaves as it was.
// kRound 32: AVX2, then SSE2 for rows narrower than 32; 16: SSE2; 0: none.
template <int kRound>
long FillDeadRows(unsigned char* first, std::ptrdiff_t step, long rows, long from, long last) {
  const long span = last - from + 1;
  // The rows go through vectors a width apart from `from`, and a last one
  // ending at `last` when the span is not whole vectors (it overlaps the
  // one before: both are loaded before either is stored). A row's vectors
  // are the ones the row before stored into it: with up to four whole
  // vectors they stay in registers, so a row waits only for the one before
  // it to be worked out, not for its stores to be read back. The rare rows
  // with unlabelled pixels are filled from the left in memory, pixel by
  // pixel, and read back.
  [[maybe_unused]] auto rowsOf = [&](auto width, auto load, auto store, auto spread, auto unlabelledBits,
                                     auto freshBits, auto lastLane) -> long {
    constexpr long kWidth = decltype(width)::value;
    using Vector = decltype(load(first));
    const long whole = span / kWidth;  // vectors at from + k kWidth
    const bool overlap = span % kWidth != 0;
    const long lastAt = from + (whole - 1) * kWidth, tailAt = overlap ? last + 1 - kWidth : lastAt;
    const int shared = static_cast<int>(from + whole * kWidth - tailAt);  // the tail's lanes that others cover
    auto work = [&](auto held) -> long {
      constexpr long kCount = decltype(held)::value;  // vectors kept, 0: none
      Vector kept[kCount > 0 ? kCount : 1];
      const long count = kCount > 0 ? kCount : whole;
      unsigned char* row = first;
      Vector tail = load(row + tailAt);
      uint32_t unlabelled = unlabelledBits(tail);
      for (long k = 0; k < count; ++k) {
        const Vector v = load(row + from + k * kWidth);
        unlabelled |= unlabelledBits(v);
        if constexpr (kCount > 0) kept[k] = v;
      }
      for (long done = 0; done < rows; ++done, row += step) {
        if (unlabelled != 0) {
          // A label is given out where the left neighbour is 0 (or at `from`).
          uint32_t fresh = 0;
          Vector before = tail;  // not read for the first vector: 0 is shifted in
          for (long k = 0; k < count; ++k) {
            const Vector v = kCount > 0 ? kept[k] : load(row + from + k * kWidth);
            fresh |= freshBits(v, before, k == 0);
            before = v;
          }
          if (overlap) fresh |= freshBits(tail, tail, false) >> shared;  // its lane 0 is shared
          if (fresh != 0) return done;
          // Else each takes its left neighbour's value, left to right.
          for (long k = 0; k < whole; ++k)
            for (uint32_t bits = unlabelledBits(load(row + from + k * kWidth)); bits != 0; bits &= bits - 1) {
              const long x = from + k * kWidth + std::countr_zero(bits);
              row[x] = row[x - 1];
            }
          if (overlap)
            for (uint32_t bits = unlabelledBits(load(row + tailAt)) >> shared; bits != 0; bits &= bits - 1) {
              const long x = from + whole * kWidth + std::countr_zero(bits);
              row[x] = row[x - 1];
            }
          tail = load(row + tailAt);
          if constexpr (kCount > 0)
            for (long k = 0; k < kCount; ++k) kept[k] = load(row + from + k * kWidth);
        }
        const uint8_t end = lastLane(tail);
        if (row[last + 1] == kUnlabelled && end != 0) row[last + 1] = end;
        unsigned char* below = row + step;
        const Vector tailBelow = load(below + tailAt), lastBelow = load(below + lastAt);
        unlabelled = 0;
        Vector lower;
        for (long k = 0; k < count; ++k) {
          unsigned char* at = below + from + k * kWidth;
          if constexpr (kCount > 0) {
            lower = spread(kept[k], k == count - 1 ? lastBelow : load(at));
            kept[k] = lower;
          } else {
            lower = spread(load(row + from + k * kWidth), k == count - 1 ? lastBelow : load(at));
          }
          if (k == count - 1 && overlap) {
            // The tail first: the next row reads the last whole vector back where one store wrote it.
            tail = spread(tail, tailBelow);
            store(below + tailAt, tail);
            unlabelled |= unlabelledBits(tail);
          }
          store(at, lower);
          unlabelled |= unlabelledBits(lower);
        }
        if (!overlap) tail = lower;
      }
      return rows;
    };
    switch (whole) {
      case 1: return work(std::integral_constant<long, 1>{});
      case 2: return work(std::integral_constant<long, 2>{});
      case 3: return work(std::integral_constant<long, 3>{});
      case 4: return work(std::integral_constant<long, 4>{});
      default: return work(std::integral_constant<long, 0>{});
    }
  };
#if defined(__AVX2__)
  if constexpr (kRound == 32) {
    if (span >= 32) {
      const __m256i full = _mm256_set1_epi8(static_cast<char>(kUnlabelled));
      const __m256i zero = _mm256_setzero_si256();
      return rowsOf(
          std::integral_constant<long, 32>{},
          [](const unsigned char* at) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)); },
          [](unsigned char* at, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), v); },
          [&](__m256i above, __m256i down) {
            // An unlabelled pixel below takes the value above, unless that is 0.
            return _mm256_blendv_epi8(down, _mm256_or_si256(above, _mm256_cmpeq_epi8(above, zero)),
                                      _mm256_cmpeq_epi8(down, full));
          },
          [&](__m256i v) { return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, full))); },
          [&](__m256i v, __m256i before, bool first) {
            // Unlabelled lanes whose left neighbour (lane 31 of `before` for lane 0, or 0 when first) is 0.
            const __m256i shifted = _mm256_permute2x128_si256(v, first ? zero : before, 0x03);
            const __m256i left = _mm256_alignr_epi8(v, shifted, 15);
            return static_cast<uint32_t>(
                _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(v, full), _mm256_cmpeq_epi8(left, zero))));
          },
          [](__m256i v) { return static_cast<uint8_t>(_mm256_extract_epi8(v, 31)); });
    }
  }
#endif
#if REDEYE_SSE2
  if constexpr (kRound >= 16) {
    if (span >= 16) {
      const __m128i full = _mm_set1_epi8(static_cast<char>(kUnlabelled));
      const __m128i zero = _mm_setzero_si128();
      return rowsOf(
          std::integral_constant<long, 16>{},
          [](const unsigned char* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); },
          [](unsigned char* at, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(at), v); },
          [&](__m128i above, __m128i down) {
            // Unlabelled below and not 0 above: the lanes that take the value above.
            const __m128i takes = _mm_andnot_si128(_mm_cmpeq_epi8(above, zero), _mm_cmpeq_epi8(down, full));
            return _mm_or_si128(_mm_and_si128(takes, above), _mm_andnot_si128(takes, down));
          },
          [&](__m128i v) { return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, full))); },
          [&](__m128i v, __m128i before, bool first) {
            const __m128i carried = first ? zero : _mm_srli_si128(before, 15);
            const __m128i left = _mm_or_si128(_mm_slli_si128(v, 1), carried);
            return static_cast<uint32_t>(
                _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(v, full), _mm_cmpeq_epi8(left, zero))));
          },
          [](__m128i v) { return static_cast<uint8_t>(_mm_extract_epi16(v, 7) >> 8); });
    }
  }
#endif
  if constexpr (kRound == 0) return 0;
  unsigned char* row = first;
  for (long done = 0; done < rows; ++done, row += step) {
    for (long x = from; x <= last; ++x)
      if (row[x] == kUnlabelled && (x == from || row[x - 1] == 0)) return done;
    for (long x = from; x <= last; ++x)
      if (row[x] == kUnlabelled) row[x] = row[x - 1];
    unsigned char* below = row + step;
    for (long x = from; x <= last; ++x)
      if (below[x] == kUnlabelled && row[x] != 0) below[x] = row[x];
    if (row[last + 1] == kUnlabelled && row[last] != 0) row[last + 1] = row[last];
  }
  return rows;
}

// The most labels a kept group may have for KeepLabels; a group with more
// is kept by a look-up per pixel.
constexpr int kListedLabels = 8;

// The labelling's last pass on columns x .. end - 1 of `rows` rows, the
// first at `first`, the next `step` bytes on: bytes equal to one of the
// `listed` labels (1 to kListedLabels, none 0) become 255, every other byte
// 0; returns the 255s. Rounds of 32 (kRound 32, AVX2) or 16 bytes; a span
// that is not whole rounds ends on one more round placed to end at `end`,
// loaded before the rounds it overlaps are stored and stored after them
// (the pass is not idempotent: 255 is not a label, so it must see the
// bytes as they were). Single bytes when the span is narrower than 16.
template <int kRound>
int32_t KeepLabels(unsigned char* first, std::ptrdiff_t step, long rows, long x, long end, const uint8_t* labels,
                   int listed) {
  int32_t area = 0;
  [[maybe_unused]] const long span = end - x;
#if defined(__AVX2__)
  if constexpr (kRound == 32) {
    if (span >= 32) {
      __m256i wanted[kListedLabels];
      for (int i = 0; i < kListedLabels; ++i)
        wanted[i] = _mm256_set1_epi8(static_cast<char>(labels[i < listed ? i : 0]));
      auto hits = [&](const unsigned char* at) {
        const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
        __m256i hit = _mm256_cmpeq_epi8(bytes, wanted[0]);
        for (int i = 1; i < kListedLabels; ++i)
          if (i < listed) hit = _mm256_or_si256(hit, _mm256_cmpeq_epi8(bytes, wanted[i]));
        return hit;
      };
      const long whole = span / 32 * 32, tailAt = end - 32;
      // The tail's lanes that no whole round covers.
      const uint32_t fresh = span == whole ? 0u : ~0u << (32 - (span - whole));
      for (long i = 0; i < rows; ++i) {
        unsigned char* row = first + static_cast<std::ptrdiff_t>(i) * step;
        const __m256i tail = hits(row + tailAt);
        for (long at = x; at < x + whole; at += 32) {
          const __m256i hit = hits(row + at);
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + at), hit);
          area += std::popcount(static_cast<uint32_t>(_mm256_movemask_epi8(hit)));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + tailAt), tail);
        area += std::popcount(static_cast<uint32_t>(_mm256_movemask_epi8(tail)) & fresh);
      }
      return area;
    }
  }
#endif
#if REDEYE_SSE2
  if constexpr (kRound >= 16) {
    if (span >= 16) {
      __m128i wanted[kListedLabels];
      for (int i = 0; i < kListedLabels; ++i) wanted[i] = _mm_set1_epi8(static_cast<char>(labels[i < listed ? i : 0]));
      auto hits = [&](const unsigned char* at) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        __m128i hit = _mm_cmpeq_epi8(bytes, wanted[0]);
        for (int i = 1; i < kListedLabels; ++i)
          if (i < listed) hit = _mm_or_si128(hit, _mm_cmpeq_epi8(bytes, wanted[i]));
        return hit;
      };
      const long whole = span / 16 * 16, tailAt = end - 16;
      const unsigned fresh = span == whole ? 0u : (0xffffu << (16 - (span - whole))) & 0xffffu;
      for (long i = 0; i < rows; ++i) {
        unsigned char* row = first + static_cast<std::ptrdiff_t>(i) * step;
        const __m128i tail = hits(row + tailAt);
        for (long at = x; at < x + whole; at += 16) {
          const __m128i hit = hits(row + at);
          _mm_storeu_si128(reinterpret_cast<__m128i*>(row + at), hit);
          area += std::popcount(static_cast<unsigned>(_mm_movemask_epi8(hit)));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row + tailAt), tail);
        area += std::popcount(static_cast<unsigned>(_mm_movemask_epi8(tail)) & fresh);
      }
      return area;
    }
  }
#endif
  for (long i = 0; i < rows; ++i) {
    unsigned char* row = first + static_cast<std::ptrdiff_t>(i) * step;
    for (long at = x; at < end; ++at) {
      const uint8_t value = row[at];
      if (value == 0) continue;
      bool kept = false;
      for (int k = 0; k < listed; ++k) kept |= value == labels[k];
      row[at] = kept ? 255 : 0;
      area += kept ? 1 : 0;
    }
  }
  return area;
}

} // namespace

} // namespace redeye::labelling

#endif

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
#include "redeye/LabelTable.h"
#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace redeye::labelling {

namespace {

constexpr uint8_t kUnlabelled = 255;

// Vector lanes for LabelBlocks: Fits gives one bit per lane whose
// right neighbour is unlabelled or the label and whose pixel below is 0,
// unlabelled or the label (kAllLanes: all of them); Between the lanes
// lo .. hi - 1 (0 <= lo <= hi <= 32); Select a where the mask is set, else
// b; UnlessZero the label where `down` is not 0.

// Loaded at kFrom + 32 - k: 255 on lanes k and up, 0 below.
alignas(32) inline constexpr uint8_t kFrom[64] = {
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255};
#if REDEYE_SSE2
struct SixteenLanes {
  using V = __m128i;
  static constexpr int kWidth = 16;
  static constexpr uint32_t kAllLanes = 0xffffu;
  static constexpr bool kLooksUp = false;  // its table look-up needs a byte shuffle
  static constexpr bool kTail = false;
  static V Load(const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static void Store(unsigned char* p, V v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
  static V Set(uint8_t c) { return _mm_set1_epi8(static_cast<char>(c)); }
  static uint32_t Fits(V across, V down, V label) {
    const V unlabelled = _mm_set1_epi8(static_cast<char>(kUnlabelled));
    const V fits = _mm_and_si128(
        _mm_or_si128(_mm_cmpeq_epi8(across, label), _mm_cmpeq_epi8(across, unlabelled)),
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(down, label), _mm_cmpeq_epi8(down, unlabelled)),
                     _mm_cmpeq_epi8(down, _mm_setzero_si128())));
    return static_cast<uint32_t>(_mm_movemask_epi8(fits));
  }
  static V Between(int lo, int hi) { return _mm_andnot_si128(Load(kFrom + 32 - hi), Load(kFrom + 32 - lo)); }
  static V Select(V mask, V a, V b) { return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b)); }
  static V UnlessZero(V down, V label) { return _mm_andnot_si128(_mm_cmpeq_epi8(down, _mm_setzero_si128()), label); }
};
#endif

#if defined(__AVX2__)
struct ThirtyTwoLanes {
  using V = __m256i;
  static constexpr int kWidth = 32;
  static constexpr uint32_t kAllLanes = 0xffffffffu;
  static constexpr bool kLooksUp = true;
  static constexpr bool kTail = true;
  static V Load(const unsigned char* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static void Store(unsigned char* p, V v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
  static V Set(uint8_t c) { return _mm256_set1_epi8(static_cast<char>(c)); }
  static uint32_t Fits(V across, V down, V label) {
    const V unlabelled = _mm256_set1_epi8(static_cast<char>(kUnlabelled));
    const V fits = _mm256_and_si256(
        _mm256_or_si256(_mm256_cmpeq_epi8(across, label), _mm256_cmpeq_epi8(across, unlabelled)),
        _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(down, label), _mm256_cmpeq_epi8(down, unlabelled)),
                        _mm256_cmpeq_epi8(down, _mm256_setzero_si256())));
    return static_cast<uint32_t>(_mm256_movemask_epi8(fits));
  }
  static V Between(int lo, int hi) { return _mm256_andnot_si256(Load(kFrom + 32 - hi), Load(kFrom + 32 - lo)); }
  static V Select(V mask, V a, V b) { return _mm256_blendv_epi8(b, a, mask); }
  static V UnlessZero(V down, V label) {
    return _mm256_andnot_si256(_mm256_cmpeq_epi8(down, _mm256_setzero_si256()), label);
  }
  static V Unlabelled(V v) { return _mm256_cmpeq_epi8(v, _mm256_set1_epi8(static_cast<char>(kUnlabelled))); }
  // Lanes whose byte's bit is 0 in the 32 bytes of bits, given as bytes
  // 0 .. 15 in both halves of `low` and 16 .. 31 in `high`.
  static V NotIn(V v, V low, V high) {
    const V byteAt = _mm256_and_si256(_mm256_srli_epi16(v, 3), _mm256_set1_epi8(0x1f));
    const V bits = _mm256_blendv_epi8(_mm256_shuffle_epi8(low, byteAt), _mm256_shuffle_epi8(high, byteAt),
                                      _mm256_slli_epi16(byteAt, 3));
    const V bit = _mm256_shuffle_epi8(_mm256_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128, 1,
                                                       2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128),
                                      _mm256_and_si256(v, _mm256_set1_epi8(7)));
    return _mm256_cmpeq_epi8(_mm256_and_si256(bits, bit), _mm256_setzero_si256());
  }
  // Bits of the lanes that a current pixel of group g passes by (see
  // LabelBlocks): right neighbours unlabelled or of g, pixels below 0,
  // unlabelled or of g; the labels of g are the bits set in `ofGroup`.
  // `ends`: the lanes whose right neighbour is 0 and whose pixel below
  // would pass, where a run ends without touching the table.
  static uint32_t PassesBy(V across, V down, V ofGroup, uint32_t* ends) {
    const V low = _mm256_permute2x128_si256(ofGroup, ofGroup, 0x00);
    const V high = _mm256_permute2x128_si256(ofGroup, ofGroup, 0x11);
    const V zero = _mm256_setzero_si256();
    const V acrossZero = _mm256_cmpeq_epi8(across, zero);
    const V acrossMisfits = _mm256_or_si256(acrossZero, _mm256_andnot_si256(Unlabelled(across), NotIn(across, low, high)));
    const V downMisfits =
        _mm256_andnot_si256(_mm256_or_si256(_mm256_cmpeq_epi8(down, zero), Unlabelled(down)), NotIn(down, low, high));
    *ends = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_andnot_si256(downMisfits, acrossZero)));
    return ~static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(acrossMisfits, downMisfits)));
  }
  static uint32_t UnlabelledBits(V v) { return static_cast<uint32_t>(_mm256_movemask_epi8(Unlabelled(v))); }
  // Each unlabelled lane takes the nearest lane to its left that is not
  // unlabelled, or the label's when there is none.
  static V FillForward(V v, V label) {
    auto fillFrom = [&](V from) { return _mm256_blendv_epi8(v, from, Unlabelled(v)); };
    const V carried = _mm256_permute2x128_si256(v, label, 0x02);  // lanes 0 .. 15 the label's, 16 .. 31 v's 0 .. 15
    v = fillFrom(_mm256_alignr_epi8(v, carried, 15));
    v = fillFrom(_mm256_alignr_epi8(v, _mm256_permute2x128_si256(v, label, 0x02), 14));
    v = fillFrom(_mm256_alignr_epi8(v, _mm256_permute2x128_si256(v, label, 0x02), 12));
    v = fillFrom(_mm256_alignr_epi8(v, _mm256_permute2x128_si256(v, label, 0x02), 8));
    return fillFrom(_mm256_permute2x128_si256(v, label, 0x02));
  }
  // The labels of `group` as bits: for 0, those whose entry is 0; for
  // another, the group bits, made afresh when they hold another group
  // (SetEntry keeps them up after that).
  static V GroupBits(LabelTable& table, int32_t group) {
    if (group == 0) return _mm256_xor_si256(Load(table.liveBits), _mm256_set1_epi8(-1));
    if (table.bitsGroup == group) return Load(table.groupBits);
    // Thirty-two entries a round, packed to bytes in order, one bit each;
    // the bits are kept in a register for this look-up (reading back the
    // stores just made would wait on them) and stored for later ones.
    const __m256i wanted = _mm256_set1_epi32(group);
    const __m256i inOrder = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    auto ofGroup = [&](int at) {
      return _mm256_cmpeq_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(table.entry + at)), wanted);
    };
    uint32_t words[8];
    for (int round = 0; round < 8; ++round) {
      const int at = 32 * round;
      const __m256i bytes = _mm256_packs_epi16(_mm256_packs_epi32(ofGroup(at), ofGroup(at + 8)),
                                               _mm256_packs_epi32(ofGroup(at + 16), ofGroup(at + 24)));
      words[round] = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_permutevar8x32_epi32(bytes, inOrder)));
    }
    const V bits = _mm256_setr_epi32(static_cast<int>(words[0]), static_cast<int>(words[1]), static_cast<int>(words[2]),
                                     static_cast<int>(words[3]), static_cast<int>(words[4]), static_cast<int>(words[5]),
                                     static_cast<int>(words[6]), static_cast<int>(words[7]));
    Store(table.groupBits, bits);
    table.bitsGroup = group;
    return bits;
  }
  // Lane i: lane i - 1 of `across`, lane 0: the label's.
  static V ShiftIn(V across, V label) {
    return _mm256_alignr_epi8(across, _mm256_permute2x128_si256(across, label, 0x02), 15);
  }
  static V And(V a, V b) { return _mm256_and_si256(a, b); }
};
#endif

inline void NoteBit(uint8_t* bits, uint8_t label, bool set) {
  const auto bit = static_cast<uint8_t>(1u << (label & 7u));
  bits[label >> 3] = static_cast<uint8_t>(set ? bits[label >> 3] | bit : bits[label >> 3] & ~bit);
}

// Entry `label` (1 to 254) takes `value`; the count and the bits follow.
inline void SetEntry(LabelTable& table, uint8_t label, int32_t value) {
  const int32_t old = table.entry[label];
  table.live += static_cast<long>(value != 0) - static_cast<long>(old != 0);
  table.entry[label] = value;
  if (!table.keepBits) return;
  NoteBit(table.liveBits, label, value != 0);
  if (table.bitsGroup != 0 && (old == table.bitsGroup || value == table.bitsGroup))
    NoteBit(table.groupBits, label, value == table.bitsGroup);
}

// One step of the pass at a current pixel with label c and group g =
// entry c, its right neighbour and the pixel below given: a neighbour of
// another group (or still unlabelled) takes label c, and unless it was
// unlabelled, entry c takes the neighbour's group. Tells which of the two
// took c.
struct Stepped {
  bool right;
  bool down;
};
inline Stepped StepPixel(uint8_t c, int32_t& group, uint8_t right, uint8_t down, LabelTable& table) {
  Stepped took{false, false};
  if (right != 0 && table.entry[right] != group) {
    if (right != kUnlabelled) {
      group = table.entry[right];
      SetEntry(table, c, group);
    }
    took.right = true;
  }
  if (down != 0 && table.entry[down] != group) {
    if (down != kUnlabelled) {
      group = table.entry[down];
      SetEntry(table, c, group);
    }
    took.down = true;
  }
  return took;
}

// A run worked a block of Lanes::kWidth pixels at a time while a whole
// block fits before `last`: the block's right neighbours and pixels below
// are loaded once, the pixels that spread c without touching the table are
// worked a stretch at a time and the others one by one, all in registers,
// and the block is stored once when the run leaves it. So no load waits on
// a store the run has just made (a block's loads start where the stores
// before them end). A pixel's neighbours are changed only at that pixel, so
// a single step reads them from memory as they were loaded. Carries x, the
// current label c and its group; true when the run has ended (x then as
// LabelRun returns it), false when fewer than a block's columns are left.
template <class Lanes>
bool LabelBlocks(unsigned char* row, unsigned char* below, long& x, long last, uint8_t& c, int32_t& group,
                 LabelTable& table) {
  using V = typename Lanes::V;
  constexpr int kWidth = Lanes::kWidth;
  // A run's last columns, fewer than a block, are worked (kTail) as a
  // block placed to end at `last`, its lanes before x the block before's:
  // that block is stored after it, so its values win where the two meet,
  // and the last block is loaded before that store is made.
  bool pending = false;
  V pendingAcross{}, pendingDown{};
  long pendingStart = 0;
  auto finish = [&](long start, V across, V down, bool ended) {
    const bool tailNext = Lanes::kTail && !ended && !pending && x <= last && x + kWidth - 1 > last;
    if (tailNext) {
      pending = true;
      pendingAcross = across;
      pendingDown = down;
      pendingStart = start;
      return;
    }
    Lanes::Store(row + start + 1, across);
    Lanes::Store(below + start, down);
    if (pending) {
      Lanes::Store(row + pendingStart + 1, pendingAcross);
      Lanes::Store(below + pendingStart, pendingDown);
      pending = false;
    }
  };
  while (x <= last) {
    long start = x;
    int lane = 0;
    if (x + kWidth - 1 > last) {
      if (!pending) break;
      start = last + 1 - kWidth;
      lane = static_cast<int>(x - start);
    }
    V across = Lanes::Load(row + start + 1);
    V down = Lanes::Load(below + start);
    V label = Lanes::Set(c);
    // Lanes before x hold c, as the current pixel's does: the stretches read
    // the lane left of theirs.
    if (lane > 0) across = Lanes::Select(Lanes::Between(0, lane), label, across);
    uint32_t fits = Lanes::Fits(across, down, label);
    if ((fits | ((1u << lane) - 1u)) == Lanes::kAllLanes) {
      // A whole block that spreads c, the common case, without the stretch's lane masks.
      x = start + kWidth;
      finish(start, label, Lanes::UnlessZero(down, label), false);
      continue;
    }
    bool ended = false;
    // With the table looked up, the lanes a current pixel passes by without
    // touching the table, a stretch at a time (PassesBy), and which of them
    // hold an unlabelled right neighbour; stale once the table changes.
    [[maybe_unused]] const bool looksUp = Lanes::kLooksUp && table.keepBits;
    [[maybe_unused]] bool passesKnown = false;
    [[maybe_unused]] uint32_t passes = 0, ends = 0;
    for (;;) {
      if constexpr (Lanes::kLooksUp) {
        if (looksUp) {
          // A current pixel whose right neighbour is unlabelled or of its
          // group and whose pixel below is 0, unlabelled or of its group
          // changes nothing in the table; an unlabelled neighbour takes its
          // label, and the right neighbour, of the same group, is the next
          // current pixel. So over a stretch of such pixels each unlabelled
          // right neighbour takes the nearest label to its left (or c) and
          // each unlabelled pixel below the label of the pixel above it.
          if (!passesKnown) {
            passes = Lanes::PassesBy(across, down, Lanes::GroupBits(table, group), &ends);
            passesKnown = true;
          }
          const uint32_t ahead = ~passes >> lane;
          int count = ahead == 0 ? kWidth - lane : std::countr_zero(ahead);
          // A right neighbour 0 whose pixel below passes ends the run with the stretch.
          ended = lane + count < kWidth && ((ends >> (lane + count)) & 1u) != 0;
          count += ended ? 1 : 0;
          if (count > 0) {
            const uint32_t stretch = (count == 32 ? ~0u : (1u << count) - 1u) << lane;
            const uint32_t holes = Lanes::UnlabelledBits(across);
            const V filled = (holes & stretch) != 0 ? Lanes::FillForward(across, label) : across;
            const V inRun = Lanes::Between(lane, lane + count);
            down = Lanes::Select(Lanes::And(inRun, Lanes::Unlabelled(down)), Lanes::ShiftIn(filled, label), down);
            across = Lanes::Select(inRun, filled, across);
            lane += count;
            if (ended) break;
            // The next current pixel: the last right neighbour that was
            // not unlabelled, as loaded, or c.
            const uint32_t labelled = ~holes & stretch;
            if (labelled != 0) c = row[start + 1 + (31 - std::countl_zero(labelled))];
            label = Lanes::Set(c);
            if (lane == kWidth) break;
          }
        }
      }
      if (!looksUp) {
        // The stretch from `lane` on whose right neighbours are unlabelled or
        // c and whose pixels below are 0, unlabelled or c: each such neighbour
        // takes c or keeps it, and c's group stays. Its last right neighbour,
        // the next current pixel, holds c.
        const uint32_t misfits = ~fits >> lane;
        const int count = misfits == 0 ? kWidth - lane : std::countr_zero(misfits);
        if (count > 0) {
          const V inRun = Lanes::Between(lane, lane + count);
          across = Lanes::Select(inRun, label, across);
          down = Lanes::Select(inRun, Lanes::UnlessZero(down, label), down);
          lane += count;
          if (lane == kWidth) break;
        }
      }
      const uint8_t right = row[start + lane + 1];
      const int32_t groupBefore = group;
      const Stepped took = StepPixel(c, group, right, below[start + lane], table);
      if (took.right || took.down) {
        const V here = Lanes::Between(lane, lane + 1);
        if (took.right) across = Lanes::Select(here, label, across);
        if (took.down) down = Lanes::Select(here, label, down);
      }
      ++lane;
      // The right neighbour is the next current pixel: 0 ends the run,
      // another label brings its own group.
      const uint8_t next = took.right ? c : right;
      if (group != groupBefore) passesKnown = false;  // a merge: the table has changed
      if (next != c) {
        if (next == 0) {
          ended = true;
          break;
        }
        c = next;
        if (table.entry[c] != group) passesKnown = false;
        group = table.entry[c];
        if (lane == kWidth) break;
        label = Lanes::Set(c);
        if (!looksUp) fits = Lanes::Fits(across, down, label);
      } else if (lane == kWidth) {
        break;
      }
    }
    x = start + lane;
    finish(start, across, down, ended);
    if (ended) return true;
  }
  return x > last;
}

// From the current pixel x of a row (not 0, already labelled) on to the
// end of its run: the first column after x that is 0, or last + 1. Blocks
// of 32 (kRound 32, AVX2), then 16 pixels (kRound 16 or 32, SSE2) while the
// columns up to last hold one; the rest, or all with kRound 0, pixel by
// pixel. The current label c and its group g = entry c are carried from
// pixel to pixel; only entry c ever changes (SetEntry).
template <int kRound>
long LabelRun(unsigned char* row, unsigned char* below, long x, long last, LabelTable& table) {
  uint8_t c = row[x];
  int32_t group = table.entry[c];
#if defined(__AVX2__)
  if constexpr (kRound == 32)
    if (LabelBlocks<ThirtyTwoLanes>(row, below, x, last, c, group, table)) return x;
#endif
#if REDEYE_SSE2
  if constexpr (kRound >= 16)
    if (LabelBlocks<SixteenLanes>(row, below, x, last, c, group, table)) return x;
#endif
  for (;;) {
    const Stepped took = StepPixel(c, group, row[x + 1], below[x], table);
    if (took.right) row[x + 1] = c;
    if (took.down) below[x] = c;
    ++x;
    // The right neighbour is the next current pixel: 0 ends the run, an
    // unlabelled one cannot be left (it took c), another label brings its own group.
    if (x > last || row[x] == 0) break;
    if (row[x] != c) {
      c = row[x];
      group = table.entry[c];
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
        Vector lower = tail;  // set by the loop below (count is at least 1)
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

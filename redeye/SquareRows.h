// The closing and opening of the pupil search: a maximum over the 5 by 5
// square, a minimum over 9 by 9, a maximum over 5 by 5, each a row pass and
// a column pass, on two planes of the block that stay in the first-level
// cache. Each square is worked down one vector-wide column at a time: the
// row pass reads its row from the plane before, and the column pass keeps
// the rows in flight in registers, as maxima (minima) of row pairs that the
// next two output rows share. Included by the row-loop files, each giving
// its own vector lanes; everything here is a template of the lanes, so the
// AVX2 copy never stands in for another.
#ifndef REDEYE_SQUAREROWS_H
#define REDEYE_SQUAREROWS_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

namespace redeye::rows {

// 0 on bytes 0 .. 31 and 64 .. 95, 255 on 32 .. 63: neutral rows and the
// masks of a row's first bytes.
alignas(32) inline constexpr uint8_t kRamp[96] = {
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0};

// Lanes gives V, kWidth (bytes a vector, at most 32), Load and Store (any
// alignment), Larger and Smaller (bytewise, unsigned), Ranked(rank, keep,
// level): keep where rank > level (ranks below 128), else 0.
template <class Lanes>
struct SquareRows {
  using V = typename Lanes::V;
  // A plane row: kLead bytes, the width, the neutral bytes the widest
  // square's vectors read beyond it, rounded to whole cache lines, so a
  // 100-byte row takes two lines and both planes of a 100-row block stay in
  // the first-level cache.
  static constexpr long kLead = 8;
  static long Frame(long width) { return (kLead + (width + 4 > 36 ? width + 4 : 36) + 63) / 64 * 64; }
  static std::size_t ScratchBytes(long width, long height) {
    const long rows = height > 0 ? height : 1;
    // + 64 to align the first row, + 32 for the last row's margin
    return static_cast<std::size_t>(Frame(width)) * static_cast<std::size_t>(2 * rows) + 96;
  }

  // Lanes that also give Spliced<n>(hi, lo), in each half of the vector
  // bytes n .. of lo's half then hi's (0 < n < kWidth / 2), can shift a row
  // pass's taps out of whole vectors.
  static constexpr bool kJoins = requires(V v) { Lanes::template Spliced<1>(v, v); };
  static constexpr int kJoinAt = 3;

  template <bool kLarger>
  static V Pick(V a, V b) {
    if constexpr (kLarger) return Lanes::Larger(a, b);
    else return Lanes::Smaller(a, b);
  }

  // The extreme of the bytes within kAcross of each of the vector's at p,
  // shifted out of it and the vectors half a vector before and after it.
  template <bool kLarger, int kAcross, int... i, class L = Lanes>
  __attribute__((always_inline)) static V Joined(const uint8_t* p, std::integer_sequence<int, i...>) {
    constexpr int kHalf = L::kWidth / 2;
    const V low = L::Load(p - kHalf), here = L::Load(p), high = L::Load(p + kHalf);
    V v = here;
    ((v = Pick<kLarger>(Pick<kLarger>(v, L::template Spliced<i + 1>(high, here)),
                        L::template Spliced<kHalf - 1 - i>(here, low))),
     ...);
    return v;
  }

  // 32 bytes of `from` (a row of kRamp) at p.
  static void Put32(uint8_t* p, const uint8_t* from) {
    for (int i = 0; i < 32; i += Lanes::kWidth) Lanes::Store(p + i, Lanes::Load(from + i));
  }

  // The square of radius kAcross by kDown over a height-row plane whose row
  // i starts at in + i * pitch, holding the neutral value on kAcross bytes
  // either side of the width (a narrow row's vector reads further, into
  // lanes whose results are not used); rows
  // before the first and after the last read as neutral. Gives every result
  // vector to emit(row, x, v): columns x .. x + kWidth - 1, x a multiple of
  // the vector width or the last vector ending at the width; x = 0 alone
  // when the width is under one vector (bytes beyond the width then
  // unspecified).
  template <bool kLarger, int kAcross, int kDown, class Emit>
  __attribute__((always_inline)) static void Square(const uint8_t* in, std::ptrdiff_t pitch, long width, long height,
                                                    Emit emit) {
    const V neutral = Lanes::Load(kRamp + (kLarger ? 0 : 32));
    // A row pass: 2 kAcross + 1 loads, or, where most of them would cross a
    // cache line (each such load costs two), three loads half a vector apart
    // and the taps shifted out of them in registers.
    auto across = [&](long row, long x, auto joined) __attribute__((always_inline)) {
      if constexpr (decltype(joined)::value) {
        return Joined<kLarger, kAcross>(in + row * pitch + x, std::make_integer_sequence<int, kAcross>{});
      } else {
        const uint8_t* p = in + row * pitch + x - kAcross;
        V v = Lanes::Load(p);
        for (int i = 1; i <= 2 * kAcross; ++i) v = Pick<kLarger>(v, Lanes::Load(p + i));
        return v;
      }
    };
    auto column = [&](long x, auto joined) __attribute__((always_inline)) {
      // At output row r: h[i] is row r - kDown + i's row pass, pair[j] the
      // extreme of h[2j + 1] and h[2j + 2]; rows r and r + 1 share the pairs.
      constexpr int kSpan = 2 * kDown + 2;
      V h[kSpan];
      V pair[kDown];
      for (int i = 0; i < kSpan; ++i) {
        const long row = i - kDown;
        h[i] = row >= 0 && row < height ? across(row, x, joined) : neutral;
      }
      for (int j = 0; j < kDown; ++j) pair[j] = Pick<kLarger>(h[2 * j + 1], h[2 * j + 2]);
      // Two output rows a step; the new rows' passes are in range on all
      // but the last few steps, which check them.
      auto step = [&](long r, auto checked) __attribute__((always_inline)) {
        for (int i = 0; i + 2 < kSpan; ++i) h[i] = h[i + 2];
        for (int j = 0; j + 1 < kDown; ++j) pair[j] = pair[j + 1];
        const long next = r + kDown;  // the row of h[kSpan - 2] now
        if constexpr (decltype(checked)::value) {
          h[kSpan - 2] = next < height ? across(next, x, joined) : neutral;
          h[kSpan - 1] = next + 1 < height ? across(next + 1, x, joined) : neutral;
        } else {
          h[kSpan - 2] = across(next, x, joined);
          h[kSpan - 1] = across(next + 1, x, joined);
        }
        pair[kDown - 1] = Pick<kLarger>(h[kSpan - 3], h[kSpan - 2]);
      };
      auto give = [&](long r) __attribute__((always_inline)) {
        V shared = pair[0];
        for (int j = 1; j < kDown; ++j) shared = Pick<kLarger>(shared, pair[j]);
        emit(r, x, Pick<kLarger>(shared, h[0]));
        emit(r + 1, x, Pick<kLarger>(shared, h[kSpan - 1]));
      };
      long r = 0;
      for (; r + 2 + kDown + 1 < height; r += 2) {
        give(r);
        step(r + 2, std::false_type{});
      }
      for (;; r += 2) {
        V shared = pair[0];
        for (int j = 1; j < kDown; ++j) shared = Pick<kLarger>(shared, pair[j]);
        emit(r, x, Pick<kLarger>(shared, h[0]));
        if (r + 1 >= height) break;
        emit(r + 1, x, Pick<kLarger>(shared, h[kSpan - 1]));
        if (r + 2 >= height) break;
        step(r + 2, std::true_type{});
      }
    };
    auto work = [&](long x) __attribute__((always_inline)) {
      if constexpr (kJoins) {
        // Rows start kLead bytes into a cache line; a column whose taps
        // mostly cross one (and with half a vector before it) is joined.
        int crossing = 0;
        for (int j = 0; j <= 2 * kAcross; ++j) crossing += ((kLead + x - kAcross + j) & 63) + Lanes::kWidth > 64;
        if (x >= Lanes::kWidth / 2 && crossing >= kJoinAt) return column(x, std::true_type{});
      }
      column(x, std::false_type{});
    };
    long x = 0;
    for (; x + Lanes::kWidth <= width; x += Lanes::kWidth) work(x);
    if (x < width) work(width >= Lanes::kWidth ? width - Lanes::kWidth : 0);
  }

  // In place on a width by height block whose row i starts at
  // first + i * step. REQUIRES: scratch of ScratchBytes(width, height) bytes.
  static void CloseAndOpen(uint8_t* first, std::ptrdiff_t step, long width, long height, uint8_t* scratch) {
    Work(width, height, scratch, [&](uint8_t* in, long i) {
      const uint8_t* source = first + i * step;
      long x = 0;
      for (; x + Lanes::kWidth <= width; x += Lanes::kWidth) Lanes::Store(in + x, Lanes::Load(source + x));
      if (x < width && width >= Lanes::kWidth) x = width - Lanes::kWidth;
      for (; x + Lanes::kWidth <= width; x += Lanes::kWidth) Lanes::Store(in + x, Lanes::Load(source + x));
      if (x < width) std::memcpy(in + x, source + x, static_cast<std::size_t>(width - x));
    }, first, step);
  }

  // The same from the redness ranks: the block's row i is taken to hold
  // keep where the rank is above `level` and 0 elsewhere (rows i of ranks
  // and keep start at ranks + i * ranksStep, keep + i * keepStep); the
  // result goes to the block at out, out + outStep, ...
  static void CloseAndOpenRanked(const uint8_t* ranks, std::ptrdiff_t ranksStep, const uint8_t* keep,
                                 std::ptrdiff_t keepStep, uint8_t level, uint8_t* out, std::ptrdiff_t outStep,
                                 long width, long height, uint8_t* scratch) {
    Work(width, height, scratch, [&](uint8_t* in, long i) {
      const uint8_t* rank = ranks + i * ranksStep;
      const uint8_t* kept = keep + i * keepStep;
      auto mark = [&](long at) {
        Lanes::Store(in + at, Lanes::Ranked(Lanes::Load(rank + at), Lanes::Load(kept + at), level));
      };
      long x = 0;
      for (; x + Lanes::kWidth <= width; x += Lanes::kWidth) mark(x);
      if (x < width && width >= Lanes::kWidth) {
        mark(width - Lanes::kWidth);
        x = width;
      }
      // Narrow rows eight bytes a step (the last step overlapping the one
      // before), a byte's rank above the level read off its top bit: ranks
      // and the level are below 128, so (rank | 128) - (level + 1) borrows
      // from no other byte.
      if (x < width && width >= 8) {
        constexpr uint64_t kTops = 0x8080808080808080u, kOnes = 0x0101010101010101u;
        const uint64_t above = kOnes * (level + 1u);
        auto eight = [&](long at) {
          uint64_t ranked, kept8;
          std::memcpy(&ranked, rank + at, 8);
          std::memcpy(&kept8, kept + at, 8);
          const uint64_t marked = kept8 & ((((ranked | kTops) - above) & kTops) >> 7) * 0xff;
          std::memcpy(in + at, &marked, 8);
        };
        for (; x + 8 <= width; x += 8) eight(x);
        if (x < width) eight(width - 8);
        x = width;
      }
      // no branch on the rank (it would follow the pixels)
      for (; x < width; ++x) in[x] = static_cast<uint8_t>(kept[x] & -static_cast<int>(rank[x] > level));
    }, out, outStep);
  }

  // Row i of the input is put in a plane row by fill(row, i), width bytes;
  // row i of the result goes to first + i * step. Every input row is read
  // before the first result is written, so the two may be one block. The
  // two planes' rows alternate in the scratch; a plane's bytes beyond the
  // width are only ever written here, to the next square's neutral value.
  template <class Fill>
  __attribute__((always_inline)) static void Work(long width, long height, uint8_t* scratch, Fill fill, uint8_t* first,
                                                  std::ptrdiff_t step) {
    const long frame = Frame(width);
    uint8_t* const base = scratch + ((64 - reinterpret_cast<std::uintptr_t>(scratch) % 64) % 64);
    uint8_t* const grown = base + kLead;               // the input, then the shrunk rows (neutral 0)
    uint8_t* const shrinking = base + frame + kLead;  // the grown rows (neutral 255)
    const std::ptrdiff_t pitch = 2 * frame;
    // Neutral bytes before and after each row (the squares' reach), set
    // before the row is written: the store after the width may reach into
    // the next row's frame, which is set after it.
    auto margins = [&](uint8_t* row, const uint8_t* neutral) {
      Put32(row - kLead, neutral);
      Put32(row + width, neutral);
    };
    for (long i = 0; i < height; ++i) {
      margins(grown + i * pitch, kRamp);
      margins(shrinking + i * pitch, kRamp + 32);
      fill(grown + i * pitch, i);
    }
    const bool narrow = width < Lanes::kWidth;
    Square<true, 2, 2>(grown, pitch, width, height, [&](long row, long x, V v) {
      if (narrow) v = Lanes::Larger(v, Lanes::Load(kRamp + 32 - width));  // 255 beyond the width
      Lanes::Store(shrinking + row * pitch + x, v);
    });
    Square<false, 4, 4>(shrinking, pitch, width, height, [&](long row, long x, V v) {
      if (narrow) v = Lanes::Smaller(v, Lanes::Load(kRamp + 64 - width));  // 0 beyond the width
      Lanes::Store(grown + row * pitch + x, v);
    });
    Square<true, 2, 2>(grown, pitch, width, height, [&](long row, long x, V v) {
      uint8_t* to = first + row * step + x;
      if (!narrow) {
        Lanes::Store(to, v);
        return;
      }
      alignas(32) uint8_t last[32];
      Lanes::Store(last, v);
      // width bytes as two overlapping copies of a fixed size (a call to
      // copy a few bytes costs more than the row's squares)
      auto copy = [&](auto size) {
        constexpr long kSize = decltype(size)::value;
        std::memcpy(to, last, kSize);
        std::memcpy(to + width - kSize, last + width - kSize, kSize);
      };
      if (width >= 16) copy(std::integral_constant<long, 16>{});
      else if (width >= 8) copy(std::integral_constant<long, 8>{});
      else if (width >= 4) copy(std::integral_constant<long, 4>{});
      else
        for (long x = 0; x < width; ++x) to[x] = last[x];
    });
  }
};

} // namespace redeye::rows

#endif

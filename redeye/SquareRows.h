// The closing and opening of the pupil search worked row by row: a maximum
// over the 5 by 5 square, a minimum over 9 by 9, a maximum over 5 by 5, each
// a row pass and a column pass, with the few rows in flight in a small
// scratch block that stays in the first-level cache, instead of twenty
// sweeps over whole planes. Included by the row-loop files, each giving its
// own vector lanes; everything here is a template of the lanes, so the AVX2
// copy never stands in for another.
#ifndef REDEYE_SQUAREROWS_H
#define REDEYE_SQUAREROWS_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace redeye::rows {

// Lanes gives V, kWidth (bytes a vector), Load and Store (any alignment),
// Larger and Smaller (bytewise, unsigned), Ranked(rank, keep, level): keep
// where rank > level (ranks below 128), else 0.
template <class Lanes>
struct SquareRows {
  using V = typename Lanes::V;
  // Bytes before column 0 and after the last rounded column of every row
  // buffer: room for the widest window's reach and one vector.
  static constexpr long kMargin = 32;
  static constexpr int kRows = 25;  // row buffers in the scratch block

  static long Stride(long width) { return 2 * kMargin + (width + 31) / 32 * 32; }
  static std::size_t ScratchBytes(long width) {
    return static_cast<std::size_t>(Stride(width)) * kRows + 32;  // + 32 to align the first row
  }

  template <bool kLarger>
  static V Pick(V a, V b) {
    if constexpr (kLarger) return Lanes::Larger(a, b);
    else return Lanes::Smaller(a, b);
  }

  // out[x] = extreme of in[x - radius .. x + radius] for x in 0 .. width - 1
  // (and up to the next whole vector); in holds the neutral value on the
  // radius bytes either side.
  template <bool kLarger, int kRadius>
  static void Across(uint8_t* out, const uint8_t* in, long width) {
    for (long x = 0; x < width; x += Lanes::kWidth) {
      V v = Lanes::Load(in + x - kRadius);
      for (int i = 1; i <= 2 * kRadius; ++i) v = Pick<kLarger>(v, Lanes::Load(in + x - kRadius + i));
      Lanes::Store(out + x, v);
    }
  }

  // The column pass of one square: rows arrive in order into a ring of
  // 2 radius + 1; once radius rows beyond a row have arrived, its window is
  // complete. Rows before the first and after the last read as neutral.
  template <bool kLarger, int kRadius>
  class Down {
  public:
    static constexpr int kSize = 2 * kRadius + 1;

    // Takes its row buffers from `next` on; each row starts kMargin bytes in.
    uint8_t* Make(uint8_t* next, long stride, long width, uint8_t neutral) {
      width_ = width;
      for (int i = 0; i < kSize; ++i) {
        std::memset(next, neutral, static_cast<std::size_t>(stride));
        ring_[i] = next + kMargin;
        next += stride;
      }
      return next;
    }

    // The buffer the next row is to be written into.
    uint8_t* Next() { return ring_[arrived_ % kSize]; }

    // After the row is in Next(): once radius rows beyond a row have
    // arrived, writes that row's window into `out`; false while none is due.
    bool Arrive(uint8_t* out) {
      if (++arrived_ <= kRadius) return false;
      const uint8_t* rows[kSize];
      for (int i = 0; i < kSize; ++i) rows[i] = ring_[i];
      for (long x = 0; x < width_; x += Lanes::kWidth) {
        V v = Lanes::Load(rows[0] + x);
        for (int i = 1; i < kSize; ++i) v = Pick<kLarger>(v, Lanes::Load(rows[i] + x));
        Lanes::Store(out + x, v);
      }
      return true;
    }

    // The same, writing the row's window straight into `out`, width bytes
    // only: whole vectors, the last one ending at the width (bytes done
    // twice get the same value), or one at a time when the row is narrower.
    bool ArriveExactly(uint8_t* out) {
      if (++arrived_ <= kRadius) return false;
      const uint8_t* rows[kSize];
      for (int i = 0; i < kSize; ++i) rows[i] = ring_[i];
      auto window = [&](long x) {
        V v = Lanes::Load(rows[0] + x);
        for (int i = 1; i < kSize; ++i) v = Pick<kLarger>(v, Lanes::Load(rows[i] + x));
        return v;
      };
      long x = 0;
      for (; x + Lanes::kWidth <= width_; x += Lanes::kWidth) Lanes::Store(out + x, window(x));
      if (x < width_ && width_ >= Lanes::kWidth) {
        Lanes::Store(out + width_ - Lanes::kWidth, window(width_ - Lanes::kWidth));
      } else if (x < width_) {
        alignas(32) uint8_t last[32];
        Lanes::Store(last, window(x));
        std::memcpy(out + x, last, static_cast<std::size_t>(width_ - x));  // not byte by byte: every narrow row
      }
      return true;
    }

  private:
    uint8_t* ring_[kSize] = {};
    long width_ = 0;
    int arrived_ = 0;
  };

  // In place on a width by height block whose row i starts at
  // first + i * step. REQUIRES: scratch of ScratchBytes(width) bytes.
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
      for (; x < width; ++x) in[x] = rank[x] > level ? kept[x] : 0;
    }, out, outStep);
  }

  // Row i of the input is put in a buffer by fill(buffer, i); row i of the
  // result goes to first + i * step. Row i is read before row i - 8 is
  // written, so the two may be one block. Each row pass reads its row one
  // row after it was written (two buffers a pass): read back at once,
  // across the just-stored vectors, it would wait for the stores to reach
  // the cache.
  template <class Fill>
  static void Work(long width, long height, uint8_t* scratch, Fill fill, uint8_t* first, std::ptrdiff_t step) {
    const long stride = Stride(width);
    uint8_t* next = scratch + ((32 - reinterpret_cast<std::uintptr_t>(scratch) % 32) % 32);
    auto buffer = [&](uint8_t neutral) {
      std::memset(next, neutral, static_cast<std::size_t>(stride));
      uint8_t* row = next + kMargin;
      next += stride;
      return row;
    };
    // The row passes' inputs, their margins neutral for the pass.
    uint8_t* const in[2] = {buffer(0), buffer(0)};
    uint8_t* const middle[2] = {buffer(255), buffer(255)};
    uint8_t* const opened[2] = {buffer(0), buffer(0)};
    Down<true, 2> grow;
    Down<false, 4> shrink;
    Down<true, 2> regrow;
    next = grow.Make(next, stride, width, 0);
    next = shrink.Make(next, stride, width, 255);
    next = regrow.Make(next, stride, width, 0);

    // Each stage takes a row (null: one beyond the block, neutral).
    long written = 0, middles = 0, openings = 0;
    auto toRegrow = [&](const uint8_t* source) {
      uint8_t* row = regrow.Next();
      if (source == nullptr) std::memset(row, 0, static_cast<std::size_t>(width));
      else Across<true, 2>(row, source, width);
      if (regrow.ArriveExactly(first + written * step)) ++written;
    };
    auto toShrink = [&](const uint8_t* source) {
      uint8_t* row = shrink.Next();
      if (source == nullptr) std::memset(row, 255, static_cast<std::size_t>(width));
      else Across<false, 4>(row, source, width);
      uint8_t* emitted = opened[openings & 1];
      if (shrink.Arrive(emitted)) {
        std::memset(emitted + width, 0, 4);  // the column pass wrote past the row
        if (openings > 0) toRegrow(opened[(openings - 1) & 1]);
        ++openings;
      }
    };
    auto toGrow = [&](const uint8_t* source) {
      uint8_t* row = grow.Next();
      if (source == nullptr) std::memset(row, 0, static_cast<std::size_t>(width));
      else Across<true, 2>(row, source, width);
      uint8_t* emitted = middle[middles & 1];
      if (grow.Arrive(emitted)) {
        std::memset(emitted + width, 255, 4);
        if (middles > 0) toShrink(middle[(middles - 1) & 1]);
        ++middles;
      }
    };
    for (long i = 0; i < height; ++i) {
      fill(in[i & 1], i);
      if (i > 0) toGrow(in[(i - 1) & 1]);
    }
    toGrow(in[(height - 1) & 1]);
    for (int i = 0; i < 2; ++i) toGrow(nullptr);
    toShrink(middle[(middles - 1) & 1]);
    for (int i = 0; i < 4; ++i) toShrink(nullptr);
    toRegrow(opened[(openings - 1) & 1]);
    for (int i = 0; i < 2; ++i) toRegrow(nullptr);
  }
};

} // namespace redeye::rows

#endif

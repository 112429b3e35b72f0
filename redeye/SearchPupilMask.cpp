#include "redeye/SearchPupilMask.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

#include "host/Sse2.h"
#include "redeye/FindPupilComponent.h"
#include "redeye/MeasureContourLength.h"
#include "redeye/RegionRows.h"

namespace redeye {

namespace {

constexpr float kThresholdStep = 0.2f;
constexpr double kInversePi = 0.3183099524062959;      // 1 / 3.141592
constexpr double kInverseTwoPi = 0.15915497620314795;  // 1 / 6.283184
constexpr float kLowerCircularity = 0.8f;
constexpr float kUpperCircularity = 1.2f;
constexpr int kMorphologyIterations = 2;

// Row addresses of an image with pixels, without a call per row: its rows
// are evenly spaced in memory.
class RowsOf {
public:
  explicit RowsOf(host::TImage& image)
      : first_(image.GetLine(0)), step_(image.GetHeight() > 1 ? image.GetLine(1) - first_ : 0) {}
  unsigned char* operator[](long row) const { return first_ + static_cast<std::ptrdiff_t>(row) * step_; }
  std::ptrdiff_t Step() const { return step_; }

private:
  unsigned char* first_;
  std::ptrdiff_t step_;
};

// The first and last non-zero byte of `count` bytes, found eight bytes at a
// time; false when all are 0.
bool NonZeroSpan(const unsigned char* bytes, long count, long* first, long* last) {
  long begin = 0;
  while (begin + 8 <= count) {
    uint64_t word;
    std::memcpy(&word, bytes + begin, sizeof word);
    if (word != 0) break;
    begin += 8;
  }
  while (begin < count && bytes[begin] == 0) ++begin;
  if (begin == count) return false;
  long end = count;  // one past the last non-zero byte
  while (end - 8 >= begin) {
    uint64_t word;
    std::memcpy(&word, bytes + end - 8, sizeof word);
    if (word != 0) break;
    end -= 8;
  }
  while (bytes[end - 1] == 0) --end;
  *first = begin;
  *last = end - 1;
  return true;
}

#if REDEYE_SSE2
inline __m128i Load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void Store16(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
// The largest of the sixteen bytes.
inline uint8_t LargestByte(__m128i v) {
  v = _mm_max_epu8(v, _mm_srli_si128(v, 8));
  v = _mm_max_epu8(v, _mm_srli_si128(v, 4));
  v = _mm_max_epu8(v, _mm_srli_si128(v, 2));
  v = _mm_max_epu8(v, _mm_srli_si128(v, 1));
  return static_cast<uint8_t>(_mm_cvtsi128_si32(v));
}
#endif

// Four planes for the morphology of every attempt of one eye, in one block.
// A plane holds the region with kPad bytes of margin on every side, so windows near the border read margin bytes instead of
// testing for the border; the margin is set to the neutral value of each
// operation (0 for the maximum, 255 for the minimum), which is the same as
// clipping the window to the region.
class SearchPlanes {
public:
  bool Make(long width, long height) {
    width_ = width;
    height_ = height;
    pitch_ = width + 2 * kPad;
    planeBytes_ = static_cast<std::size_t>(pitch_) * (static_cast<std::size_t>(height) + 2 * kPad);
    // The wide loops' closing and opening and the plain loops' planes never
    // both run on one eye: they share their bytes.
    const std::size_t planesBytes = std::max(4 * planeBytes_, CloseAndOpenScratchBytes(width, height));
    const std::size_t maximaBytes = static_cast<std::size_t>(width) + static_cast<std::size_t>(height);
    block_.reset(new (std::nothrow) uint8_t[planesBytes + static_cast<std::size_t>(width) + maximaBytes]);
    if (block_ == nullptr) return false;
    rows_ = block_.get();
    rowRankMax_ = block_.get() + planesBytes + static_cast<std::size_t>(width);
    columnRankMax_ = rowRankMax_ + height;
    work_ = block_.get();
    across_ = work_ + planeBytes_;
    first_ = across_ + planeBytes_;
    second_ = first_ + planeBytes_;
    allKept_ = block_.get() + planesBytes;
    std::memset(allKept_, 255, static_cast<std::size_t>(width));
    return true;
  }

  // Makes `keep` hold 255 - edge (what a red pixel keeps) at least on the
  // box left .. right, top .. bottom, from the luma of the colour, and the
  // luma and edge response only where the box needs them: a red pixel's
  // edge value is the only one the search ever reads. The first box is
  // worked alone; a later one beyond it has the whole region worked. With
  // `marks`, whose bytes beyond the box are 0, the box worked ANDs them with
  // what they keep as it is made; false when nothing was worked (nor ANDed).
  bool CoverKeep(host::TImage& colour, host::TImage& luma, host::TImage& keep, long left, long top, long right,
                 long bottom, host::TImage* marks = nullptr) {
    if (keepRight_ >= keepLeft_ && left >= keepLeft_ && right <= keepRight_ && top >= keepTop_ &&
        bottom <= keepBottom_)
      return false;
    if (keepRight_ >= keepLeft_) {
      left = 0;
      top = 0;
      right = width_ - 1;
      bottom = height_ - 1;
    }
    // The Laplacian reads one pixel around each, the edge repeated at the border.
    const long lumaLeft = std::max(0L, left - 1), lumaRight = std::min(width_ - 1, right + 1);
    const long lumaTop = std::max(0L, top - 1), lumaBottom = std::min(height_ - 1, bottom + 1);
    const RowsOf colourRows(colour), lumaRows(luma), keepRows(keep);
    MeasureLumaRows(colourRows[lumaTop] + 3 * lumaLeft, colourRows.Step(), lumaRows[lumaTop] + lumaLeft,
                    lumaRows.Step(), lumaRight - lumaLeft + 1, lumaBottom - lumaTop + 1);
    const RowsOf markRows(marks != nullptr ? *marks : keep);
    KeepFromEdgeRows(lumaRows[0], lumaRows.Step(), keepRows[0], keepRows.Step(), left, right + 1, width_, top, bottom,
                     height_, marks != nullptr ? markRows[0] : nullptr, markRows.Step());
    keepLeft_ = left;
    keepTop_ = top;
    keepRight_ = right;
    keepBottom_ = bottom;
    return true;
  }

  // The redness mask at `threshold` with the edge response taken off
  // (`keep` holds 255 - edge, what a red pixel keeps) into the mask; returns
  // the number of red pixels, and notes the box of the non-zero pixels for
  // the morphology. The ratio R^2 / D in double is at least the float t
  // exactly when R^2 >= t * D: t * D is exact in double (24 by 17 bits), and
  // a quotient that is not t itself lies farther from t (by at least
  // t 2^-41) than its rounding can move it (t 2^-53), so the comparison is
  // the same without dividing.
  // With `ranks` (see RankRedPixels) the pixels red at the threshold are
  // those of rank above `level`, the threshold's place among all of them.
  // With ranks, what they keep known for the whole region and the wide
  // loops, nothing is written yet: the box comes from the ranks' maxima
  // (NoteRanks), the morphology reads the ranks and what red pixels keep
  // itself (CloseAndOpen), and the count is not formed (-1: the ranks'
  // histogram holds it).
  // With `unfilled`, the colour image's pixels are not set yet: its rows
  // are copied in from there as this attempt's marks read them. Without
  // ranks, `everyRedAtDouble` is set as MarkRedBlock sets it.
  int32_t Candidate(host::TImage& colour, host::TImage& luma, host::TImage& keep, host::TImage& mask,
                    float threshold, host::TImage* ranks, int level, const ColourRows* unfilled = nullptr,
                    bool* everyRedAtDouble = nullptr) {
    int32_t count = 0;
    long top = -1, bottom = -1, left = width_, right = -1;
    // Once the keep image holds the whole region, red pixels take what they
    // keep at once; before, they are marked 255 first and take it on their box.
    const bool keepWhole = keepLeft_ == 0 && keepTop_ == 0 && keepRight_ == width_ - 1 && keepBottom_ == height_ - 1;
    if (ranks != nullptr && keepWhole && ActiveRowLoops() != RowLoops::kPlain) {
      const auto above = static_cast<uint8_t>(level);
      if (level <= kSearchAttempts) {
        top = levelTop_[level];
        bottom = levelBottom_[level];
        left = levelLeft_[level];
        right = levelRight_[level];
      }
      SetCrop(top, bottom, left, right);
      if (cropWidth_ == 0) ClearMaskOutsideCrop(mask);
      fromRanks_ = ranks;
      fromKeep_ = &keep;
      fromLevel_ = above;
      return -1;
    }
    fromRanks_ = nullptr;
    const RowsOf maskRows(mask), keepRows(keep), sourceRows(ranks != nullptr ? *ranks : colour);
    if (ranks == nullptr) {
      // The box through a copy: with their addresses taken, the loop below
      // would reread its bounds after every byte it writes.
      long box[4];
      const bool copying = unfilled != nullptr;
      count = MarkRedBlock(copying ? unfilled->first : sourceRows[0], copying ? unfilled->step : sourceRows.Step(),
                           keepWhole ? keepRows[0] : allKept_, keepWhole ? keepRows.Step() : 0, maskRows[0],
                           maskRows.Step(), width_, height_, threshold, &box[0], &box[1], &box[2], &box[3],
                           copying ? sourceRows[0] : nullptr, sourceRows.Step(), everyRedAtDouble);
      top = box[0], bottom = box[1], left = box[2], right = box[3];
    }
    for (long row = 0; row < height_ && ranks != nullptr; ++row) {
      unsigned char* out = maskRows[row];
      const unsigned char* kept = keepWhole ? keepRows[row] : allKept_;
      const int32_t red = MarkRankedPixels(sourceRows[row], kept, out, width_, static_cast<uint8_t>(level));
      count += red;
      if (red == 0) continue;
      long first = 0, last = 0;
      if (!NonZeroSpan(out, width_, &first, &last)) continue;
      if (top < 0) top = row;
      bottom = row;
      left = std::min(left, first);
      right = std::max(right, last);
    }
    // Marked before what they keep was known: ANDed with it as it is made,
    // or after when it was known already.
    if (top >= 0 && !keepWhole && !CoverKeep(colour, luma, keep, left, top, right, bottom, &mask)) {
      for (long row = top; row <= bottom; ++row) {
        unsigned char* out = mask.GetLine(row);
        const unsigned char* kept = keep.GetLine(row);
        for (long x = left; x <= right; ++x) out[x] &= kept[x];
      }
    }
    SetCrop(top, bottom, left, right);
    // The whole mask was written: its non-zero pixels lie in the box.
    maskLeft_ = cropLeft_;
    maskTop_ = cropTop_;
    maskRight_ = cropLeft_ + cropWidth_ - 1;
    maskBottom_ = cropTop_ + cropHeight_ - 1;
    return count;
  }

  // The closing and opening of each attempt leaves a pixel non-zero exactly
  // when it does so for the set of the attempt's non-zero pixels (maximum
  // and minimum commute with a threshold), and the pixels of rank above the
  // attempt's level that keep something are that set. So the closing and
  // opening of the ranks of those pixels (0 elsewhere), taken at the
  // pixels the seed's choice counts, is the highest level at which one of
  // them is left non-zero: an attempt at that level or above has nothing to
  // choose from. A pixel's result reads only pixels within 2 + 4 + 2 of
  // it, so the window 9 around the seed is all it takes.
  int ProbeLevel(host::TImage& colour, host::TImage& luma, host::TImage& keep, host::TImage& ranks, long seedX,
                 long seedY) {
    constexpr long kReach = 9;
    constexpr long kSide = 2 * kReach + 1;
    const long left = std::max(0L, seedX - kReach), right = std::min(width_ - 1, seedX + kReach);
    const long top = std::max(0L, seedY - kReach), bottom = std::min(height_ - 1, seedY + kReach);
    CoverKeep(colour, luma, keep, left, top, right, bottom);
    // The largest of the results at the pixels the seed's choice counts
    // (those strictly inside the one-pixel border), read by valueAt(x, y).
    auto highestAtProbes = [&](auto valueAt) {
      static constexpr int kProbe[5][2] = {{0, 0}, {0, -1}, {0, 1}, {-1, 0}, {1, 0}};
      int highest = 0;
      for (const auto& offset : kProbe) {
        const long x = seedX + offset[0], y = seedY + offset[1];
        if (x <= 0 || x >= width_ - 1 || y <= 0 || y >= height_ - 1) continue;
        highest = std::max<int>(highest, valueAt(x, y));
      }
      return highest;
    };
    // The wide loops close and open the window clipped to the region as a
    // block of its own: each probe's result reads only places within 8 of
    // it, which the block holds as the region does, and a square clipped
    // to the block is clipped to the region there.
    if (ActiveRowLoops() != RowLoops::kPlain) {
      uint8_t block[kSide * kSide];
      const long blockWidth = right - left + 1, blockHeight = bottom - top + 1;
      for (long y = top; y <= bottom; ++y) {
        const uint8_t* rank = ranks.GetLine(y) + left;
        const uint8_t* kept = keep.GetLine(y) + left;
        uint8_t* line = block + (y - top) * kSide;
        for (long x = 0; x < blockWidth; ++x) line[x] = kept[x] != 0 ? rank[x] : 0;
      }
      if (CloseAndOpenRows(block, kSide, blockWidth, blockHeight, rows_))
        return highestAtProbes([&](long x, long y) { return block[(y - top) * kSide + (x - left)]; });
    }
    // Window arrays indexed from (seedX - kReach, seedY - kReach); only
    // places inside the region are read.
    uint8_t level[kSide][kSide], across[kSide][kSide], stage[kSide][kSide];
    for (long y = top; y <= bottom; ++y) {
      const uint8_t* rank = ranks.GetLine(y);
      const uint8_t* kept = keep.GetLine(y);
      for (long x = left; x <= right; ++x)
        level[y - seedY + kReach][x - seedX + kReach] = kept[x] != 0 ? rank[x] : 0;
    }
    // One square's row and column passes over the window places within
    // `reach` of the seed, from places within reach + radius.
    auto square = [&](uint8_t (*in)[kSide], uint8_t (*out)[kSide], long reach, long radius, bool larger) {
      auto pick = [larger](uint8_t a, uint8_t b) { return larger ? std::max(a, b) : std::min(a, b); };
      const long y0 = std::max(top, seedY - reach - radius), y1 = std::min(bottom, seedY + reach + radius);
      const long x0 = std::max(left, seedX - reach), x1 = std::min(right, seedX + reach);
      for (long y = y0; y <= y1; ++y)
        for (long x = x0; x <= x1; ++x) {
          uint8_t value = larger ? 0 : 255;
          for (long nx = std::max(0L, x - radius); nx <= std::min(width_ - 1, x + radius); ++nx)
            value = pick(value, in[y - seedY + kReach][nx - seedX + kReach]);
          across[y - seedY + kReach][x - seedX + kReach] = value;
        }
      for (long y = std::max(top, seedY - reach); y <= std::min(bottom, seedY + reach); ++y)
        for (long x = x0; x <= x1; ++x) {
          uint8_t value = larger ? 0 : 255;
          for (long ny = std::max(0L, y - radius); ny <= std::min(height_ - 1, y + radius); ++ny)
            value = pick(value, across[ny - seedY + kReach][x - seedX + kReach]);
          out[y - seedY + kReach][x - seedX + kReach] = value;
        }
    };
    square(level, stage, kReach - 2, 2, true);
    square(stage, level, kReach - 6, 4, false);
    square(level, stage, kReach - 8, 2, true);
    return highestAtProbes([&](long x, long y) { return stage[y - seedY + kReach][x - seedX + kReach]; });
  }

  // The maxima of the ranks along every row and every column, for the
  // boxes of the red pixels at each level.
  void NoteRanks(host::TImage& ranks) {
    // Apart from the rows, and the sizes in locals (a store could change a
    // member), so the compiler may work the loops in vectors.
    uint8_t* __restrict columns = columnRankMax_;
    const long width = width_, height = height_;
    std::memset(columns, 0, static_cast<std::size_t>(width));
    const RowsOf rows(ranks);
    NoteMaxima(rows, width, height, columns);
    FirstAndLastAbove(rowRankMax_, height, levelTop_, levelBottom_);
    FirstAndLastAbove(columns, width, levelLeft_, levelRight_);
  }

#if REDEYE_SSE2
  // Regions up to this many whole rounds wide keep their column maxima in
  // registers down the rows: in memory, each row's rounds were loaded
  // again and stored, waiting on the row before's stores.
  static constexpr int kChunksInRegisters = 7;

  // NoteMaxima for widths 16 .. 16 (kChunks + 1) - 1: the first width / 16
  // whole rounds (at most kChunks) in registers, a last partial round
  // overlapping the one before.
  template <int kChunks>
  void ChunksInRegisters(const RowsOf& rows, long width, long height, uint8_t* __restrict columns) {
    if (width / 16 < kChunks) {
      if constexpr (kChunks > 1) ChunksInRegisters<kChunks - 1>(rows, width, height, columns);
      return;
    }
    __m128i column[kChunks];
    for (__m128i& chunk : column) chunk = _mm_setzero_si128();
    __m128i tail = _mm_setzero_si128();
    const bool partial = width > 16 * kChunks;
    for (long row = 0; row < height; ++row) {
      const uint8_t* line = rows[row];
      __m128i largest = _mm_setzero_si128();
      for (int chunk = 0; chunk < kChunks; ++chunk) {
        const __m128i values = Load16(line + 16 * chunk);
        largest = _mm_max_epu8(largest, values);
        column[chunk] = _mm_max_epu8(column[chunk], values);
      }
      if (partial) {
        const __m128i values = Load16(line + width - 16);
        largest = _mm_max_epu8(largest, values);
        tail = _mm_max_epu8(tail, values);
      }
      rowRankMax_[row] = LargestByte(largest);
    }
    for (int chunk = 0; chunk < kChunks; ++chunk) Store16(columns + 16 * chunk, column[chunk]);
    // The overlapped bytes take the larger of both: each is a maximum of the same column.
    if (partial) Store16(columns + width - 16, _mm_max_epu8(Load16(columns + width - 16), tail));
  }
#endif

  // Each row's largest rank into rowRankMax_, and the columns' into
  // `columns` (zeroed).
  void NoteMaxima(const RowsOf& rows, long width, long height, uint8_t* __restrict columns) {
#if REDEYE_SSE2
    // Sixteen bytes a round; a last partial round overlaps the one before
    // (a byte seen twice changes no maximum), its column maxima kept in a
    // register till the end: stored at once, they would be loaded again
    // overlapping a store still in flight, which stalls.
    if (width >= 16 && width < 16 * (kChunksInRegisters + 1) && ActiveRowLoops() != RowLoops::kPlain) {
      ChunksInRegisters<kChunksInRegisters>(rows, width, height, columns);
      return;
    }
    if (width >= 16 && ActiveRowLoops() != RowLoops::kPlain) {
      const long whole = width / 16 * 16;
      __m128i tail = _mm_setzero_si128();
      for (long row = 0; row < height; ++row) {
        const uint8_t* line = rows[row];
        __m128i largest = _mm_setzero_si128();
        for (long x = 0; x < whole; x += 16) {
          const __m128i values = Load16(line + x);
          largest = _mm_max_epu8(largest, values);
          Store16(columns + x, _mm_max_epu8(Load16(columns + x), values));
        }
        if (whole < width) {
          const __m128i values = Load16(line + width - 16);
          largest = _mm_max_epu8(largest, values);
          tail = _mm_max_epu8(tail, values);
        }
        rowRankMax_[row] = LargestByte(largest);
      }
      if (whole < width) Store16(columns + width - 16, _mm_max_epu8(Load16(columns + width - 16), tail));
      return;
    }
#endif
    for (long row = 0; row < height; ++row) {
      const uint8_t* __restrict line = rows[row];
      uint8_t largest = 0;
      for (long x = 0; x < width; ++x) largest = std::max(largest, line[x]);
      for (long x = 0; x < width; ++x) columns[x] = std::max(columns[x], line[x]);
      rowRankMax_[row] = largest;
    }
  }

  // first[l] and last[l]: the first and last of `count` maxima above l, for
  // each level l, or -1 when none is.
  static void FirstAndLastAbove(const uint8_t* maxima, long count, long* first, long* last) {
    constexpr int kLevels = kSearchAttempts + 1;
    std::fill(first, first + kLevels, -1L);
    std::fill(last, last + kLevels, -1L);
    int reached = 0;  // the levels below it have their first
    for (long i = 0; i < count && reached < kLevels; ++i)
      for (const int above = std::min<int>(maxima[i], kLevels); reached < above;) first[reached++] = i;
    reached = 0;
    for (long i = count - 1; i >= 0 && reached < kLevels; --i)
      for (const int above = std::min<int>(maxima[i], kLevels); reached < above;) last[reached++] = i;
  }

  // The closing and opening of the search, in the mask: dilation, erosion,
  // erosion and dilation of kMorphologyIterations 3 by 3 passes each, the
  // neighbourhood clipped at the border. Repeated clipped 3 by 3 passes give
  // the clipped square of the summed radius, and the square is separable,
  // so this is a dilation of radius 2, an erosion of radius 4 and a dilation
  // of radius 2, each a row and a column pass, on the box Candidate noted:
  // row by row in the mask with SSE2 or AVX2 (CloseAndOpenRows), pass after
  // pass over the planes with the plain loops.
  void CloseAndOpen(host::TImage& mask) {
    if (cropWidth_ == 0) return;  // all 0, and so it stays
    const RowsOf rows(mask);
    if (fromRanks_ != nullptr) {
      // Straight from the ranks into the box; the mask beyond it becomes 0.
      ClearMaskOutsideCrop(mask, true);
      const RowsOf rankRows(*fromRanks_), keepRows(*fromKeep_);
      CloseAndOpenRankedRows(rankRows[cropTop_] + cropLeft_, rankRows.Step(), keepRows[cropTop_] + cropLeft_,
                             keepRows.Step(), fromLevel_, rows[cropTop_] + cropLeft_, rows.Step(), cropWidth_,
                             cropHeight_, rows_);
      fromRanks_ = nullptr;
      return;
    }
    if (CloseAndOpenRows(rows[cropTop_] + cropLeft_, rows.Step(), cropWidth_, cropHeight_, rows_)) return;
    const auto bytes = static_cast<std::size_t>(cropWidth_);
    for (long row = 0; row < cropHeight_; ++row)
      std::memcpy(Pixel(work_, 0, row), rows[cropTop_ + row] + cropLeft_, bytes);
    Square<true>(kMorphologyIterations);
    Square<false>(2 * kMorphologyIterations);
    Square<true>(kMorphologyIterations);
    for (long row = 0; row < cropHeight_; ++row)
      std::memcpy(rows[cropTop_ + row] + cropLeft_, Pixel(work_, 0, row), bytes);
  }

  // A box holding every non-zero pixel of the mask after CloseAndOpen.
  host::RECT NonZeroBox() const {
    return host::RECT{static_cast<int32_t>(cropLeft_), static_cast<int32_t>(cropTop_),
                      static_cast<int32_t>(cropLeft_ + cropWidth_), static_cast<int32_t>(cropTop_ + cropHeight_)};
  }

private:
  static constexpr long kPad = 2 * kMorphologyIterations;  // the largest radius
  static_assert((kPad & (kPad - 1)) == 0, "window doubling needs a power of two");

  // The box of the red pixels, rows top .. bottom and columns left ..
  // right (top < 0: none), holds every non-zero pixel, which is what the
  // morphology needs. Grown by 4 (within the region) it holds all of the
  // work, windows clipped to it: the first dilation is 0 beyond 2 of the
  // box, so is the erosion (never above it), and the last dilation beyond 4,
  // which the grown box holds. A dilation's window reaching past the grown
  // box finds only zeros there; an erosion's window that does so belongs to
  // a pixel whose own value is 0, or, for a pixel within 2 of the box, also
  // covers a pixel 3 from the box in its row or column, inside the grown
  // box and 0: either way the clipped minimum is the whole window's.
  void SetCrop(long top, long bottom, long left, long right) {
    if (top < 0) {
      cropLeft_ = cropTop_ = cropWidth_ = cropHeight_ = 0;
      return;
    }
    constexpr long kReach = 2 * kMorphologyIterations;
    cropLeft_ = std::max(0L, left - kReach);
    cropTop_ = std::max(0L, top - kReach);
    cropWidth_ = std::min(width_ - 1, right + kReach) - cropLeft_ + 1;
    cropHeight_ = std::min(height_ - 1, bottom + kReach) - cropTop_ + 1;
  }

  // Clears what the mask may hold beyond the crop (the last attempt left
  // its non-zero pixels in its own box); the crop is the new such box.
  // `cropRewritten`: every crop pixel is written next, before anything
  // reads the mask, so the rows beside the crop may take sixteen-byte
  // stores reaching into it.
  void ClearMaskOutsideCrop(host::TImage& mask, [[maybe_unused]] bool cropRewritten = false) {
    // An empty crop has top 0 and bottom -1: every row lies below it.
    const long cropRight = cropLeft_ + cropWidth_ - 1, cropBottom = cropTop_ + cropHeight_ - 1;
    const RowsOf rows(mask);
    long insideTop = std::max(maskTop_, cropTop_);
    const long insideBottom = std::min(maskBottom_, cropBottom);
#if REDEYE_SSE2
    if (width_ >= 16) {
      // Bytes from .. to of a row become 0, and with them some others of
      // the row (never beyond it) that are 0 already, lie outside the old
      // box or, with cropRewritten, in the crop: a call of memset a row
      // cost more than the stores.
      // (The bounds in locals: the stores could change the members.)
      const long lastStore = width_ - 16, maskLeft = maskLeft_, maskRight = maskRight_, cropLeft = cropLeft_;
      const long maskTop = maskTop_, maskBottom = maskBottom_;
      auto clear = [lastStore](uint8_t* row, long from, long to) {
        for (long x = from; x <= to; x += 16) Store16(row + std::min(x, lastStore), _mm_setzero_si128());
      };
      for (long row = maskTop; row <= std::min(maskBottom, cropTop_ - 1); ++row) clear(rows[row], maskLeft, maskRight);
      for (long row = std::max(maskTop, cropBottom + 1); row <= maskBottom; ++row) clear(rows[row], maskLeft, maskRight);
      if (cropRewritten) {
        if (maskLeft < cropLeft)
          for (long row = insideTop; row <= insideBottom; ++row) clear(rows[row], maskLeft, cropLeft - 1);
        if (maskRight > cropRight)
          for (long row = insideTop; row <= insideBottom; ++row) clear(rows[row], cropRight + 1, maskRight);
        insideTop = insideBottom + 1;  // done
      }
    } else
#endif
    {
      const auto whole = static_cast<std::size_t>(maskRight_ - maskLeft_ + 1);
      for (long row = maskTop_; row <= std::min(maskBottom_, cropTop_ - 1); ++row)
        std::memset(rows[row] + maskLeft_, 0, whole);
      for (long row = std::max(maskTop_, cropBottom + 1); row <= maskBottom_; ++row)
        std::memset(rows[row] + maskLeft_, 0, whole);
    }
    if (maskLeft_ < cropLeft_)
      for (long row = insideTop; row <= insideBottom; ++row)
        std::memset(rows[row] + maskLeft_, 0, static_cast<std::size_t>(cropLeft_ - maskLeft_));
    if (maskRight_ > cropRight)
      for (long row = insideTop; row <= insideBottom; ++row)
        std::memset(rows[row] + cropRight + 1, 0, static_cast<std::size_t>(maskRight_ - cropRight));
    maskLeft_ = cropLeft_;
    maskTop_ = cropTop_;
    maskRight_ = cropRight;
    maskBottom_ = cropBottom;
  }

  uint8_t* Pixel(uint8_t* plane, long x, long y) const {
    return plane + static_cast<std::ptrdiff_t>(y + kPad) * pitch_ + (x + kPad);
  }

  // out[j] = extreme of source[j + i unit] for i = -radius .. radius, for j
  // in [begin, end), by doubling: a stage of span s holds the extreme of s
  // consecutive elements, and the span 2 radius stage with one more element
  // gives the window. Each stage is formed only where later ones need it.
  // REQUIRES: radius a power of two no larger than kPad.
  template <bool kDilate>
  void Window(uint8_t* out, const uint8_t* source, std::ptrdiff_t unit, long radius, std::ptrdiff_t begin,
              std::ptrdiff_t end) {
    auto pick = kDilate ? LargerOf : SmallerOf;
    const uint8_t* current = source;
    uint8_t* stages[2] = {first_, second_};
    int next = 0;
    for (long span = 1; span < 2 * radius; span *= 2) {
      const std::ptrdiff_t from = begin - radius * unit;
      const std::ptrdiff_t to = end - radius * unit + (2 * radius - 2 * span) * unit;
      uint8_t* stage = stages[next];
      pick(stage + from, current + from, current + from + span * unit, static_cast<long>(to - from));
      current = stage;
      next ^= 1;
    }
    pick(out + begin, current + begin - radius * unit, source + begin + radius * unit,
         static_cast<long>(end - begin));
  }

  // Maximum (dilate) or minimum (erode) over the (2 radius + 1) square of
  // the work plane, in place: rows into `across_`, then columns back.
  template <bool kDilate>
  void Square(long radius) {
    const unsigned char neutral = kDilate ? 0 : 255;
    static_assert(kPad == 4, "the margins are set as one 32-bit word each");
    const uint32_t margin = neutral * 0x01010101u;
    for (long row = 0; row < cropHeight_; ++row) {
      std::memcpy(Pixel(work_, -kPad, row), &margin, sizeof margin);
      std::memcpy(Pixel(work_, cropWidth_, row), &margin, sizeof margin);
    }
    // Whole rows of the planes: margins between rows hold bytes of no use,
    // which only ever reach margin positions of the results.
    const std::ptrdiff_t begin = kPad * pitch_;
    const std::ptrdiff_t end = (kPad + cropHeight_) * pitch_;
    Window<kDilate>(across_, work_, 1, radius, begin, end);
    // The column pass reads up to kPad rows above and below the rows.
    std::memset(across_, neutral, static_cast<std::size_t>(begin));
    std::memset(across_ + end, neutral, static_cast<std::size_t>(kPad * pitch_));
    Window<kDilate>(work_, across_, pitch_, radius, begin, end);
  }

  long width_ = 0;
  long height_ = 0;
  long pitch_ = 0;
  // The part of the region the morphology works on (see Candidate).
  long cropLeft_ = 0;
  long cropTop_ = 0;
  long cropWidth_ = 0;
  long cropHeight_ = 0;
  std::size_t planeBytes_ = 0;
  // The box on which the keep image holds 255 - edge; empty at first.
  long keepLeft_ = 0;
  long keepTop_ = 0;
  long keepRight_ = -1;
  long keepBottom_ = -1;
  std::unique_ptr<uint8_t[]> block_;
  uint8_t* work_ = nullptr;
  uint8_t* across_ = nullptr;
  uint8_t* first_ = nullptr;
  uint8_t* second_ = nullptr;
  uint8_t* allKept_ = nullptr;  // a row of 255: red pixels marked before what they keep is known
  uint8_t* rows_ = nullptr;     // the rows in flight of CloseAndOpenRows
  uint8_t* rowRankMax_ = nullptr;     // NoteRanks
  uint8_t* columnRankMax_ = nullptr;
  // The box of the pixels of rank above each level (NoteRanks): rows top ..
  // bottom, columns left .. right, -1 when there are none.
  long levelTop_[kSearchAttempts + 1] = {};
  long levelBottom_[kSearchAttempts + 1] = {};
  long levelLeft_[kSearchAttempts + 1] = {};
  long levelRight_[kSearchAttempts + 1] = {};
  // The box beyond which the mask is 0 (empty: right < left).
  long maskLeft_ = 0;
  long maskTop_ = 0;
  long maskRight_ = -1;
  long maskBottom_ = -1;
  // The ranks, what red pixels keep and the level CloseAndOpen works from,
  // when Candidate wrote nothing.
  host::TImage* fromRanks_ = nullptr;
  host::TImage* fromKeep_ = nullptr;
  uint8_t fromLevel_ = 0;
};

} // namespace

float SearchThreshold(int attempt) {
  int step = 0;
  if (attempt > 0) {
    const int sign = (attempt % 2 == 1) ? 1 : -1;
    step = sign * ((attempt - 1) / 2 + 1);
  }
  return static_cast<float>(2.0 + static_cast<double>(kThresholdStep) * step);
}

double RednessRatio(uint8_t red, uint8_t green, uint8_t blue) {
  const int32_t numerator = int32_t{red} * red;
  const int32_t denominator = int32_t{green} * green + int32_t{blue} * blue + 1;
  return static_cast<double>(numerator) / static_cast<double>(denominator);
}

uint8_t RednessMaskValue(uint8_t red, uint8_t green, uint8_t blue, float threshold) {
  return RednessRatio(red, green, blue) >= static_cast<double>(threshold) ? 255 : 0;
}

bool WithinCircularityBounds(double q) {
  return q > static_cast<double>(kLowerCircularity) && q < static_cast<double>(kUpperCircularity);
}

bool IsCircular(int32_t area, float length, double* q) {
  const float radiusFromArea = static_cast<float>(std::sqrt(static_cast<double>(area) * kInversePi));
  const double radiusFromLength = static_cast<double>(length) * kInverseTwoPi;
  // Also refuses a NaN length; no division by a non-positive radius.
  if (!(radiusFromLength > 0.0)) {
    if (q != nullptr) *q = 0.0;
    return false;
  }
  const double ratio = static_cast<double>(radiusFromArea) / radiusFromLength;
  if (q != nullptr) *q = ratio;
  return WithinCircularityBounds(ratio);
}

bool SearchPupilMask(host::TImage& colour, host::TImage& mask, int32_t seedX, int32_t seedY,
                     SearchReport* report, RefusedMask refusedMask) {
  return SearchPupilMask(colour, mask, seedX, seedY, report, refusedMask, nullptr);
}

bool SearchPupilMask(host::TImage& colour, host::TImage& mask, int32_t seedX, int32_t seedY, SearchReport* report,
                     RefusedMask refusedMask, const ColourRows* unfilled) {
  if (report != nullptr) *report = SearchReport{};

  // Working images of the mask's geometry, made before anything is written
  // into it. What they would copy is never read (each byte is written
  // before it is read), so it is not copied.
  host::TImage scratch(mask, host::TImage::UnsetPixels{});
  host::TImage edge(mask, host::TImage::UnsetPixels{});
  host::TImage luma(mask, host::TImage::UnsetPixels{});
  // Without its working memory the search cannot look: it refuses, and says why.
  if (scratch.GetBits() == nullptr || edge.GetBits() == nullptr || luma.GetBits() == nullptr) {
    if (report != nullptr) report->workingImagesFailed = true;
    return false;
  }

  // The integer luma (weights summing to 65535: white gives 254, pure red
  // 76), its 3 by 3 Laplacian and from that what a red pixel keeps, 255 -
  // edge, are worked out by the planes as the red pixels need them (the
  // edge image holds them).
  SearchPlanes planes;
  if (!planes.Make(mask.GetWidth(), mask.GetHeight())) {
    if (report != nullptr) report->workingImagesFailed = true;
    return false;
  }

  // The redness masks of the thresholds are nested, so two attempts with as
  // many red pixels have the same mask and the same outcome: a later one is
  // not worked through again but takes the earlier one's results.
  int32_t redCounts[kSearchAttempts];
  AttemptReport results[kSearchAttempts];
  int maskHolds = -1;  // the attempt whose final mask the mask image holds
  // A mask that keeps no group is left with its labels (no attempt reads
  // them: the next one overwrites the box, the outline of a cleared mask is
  // known) and cleared only when it is what the search leaves.
  bool maskLabelled = false;
  auto work = [&](int attempt) {
    planes.CloseAndOpen(mask);
    const int32_t area = FindPupilComponent(mask, seedX, seedY, planes.NonZeroBox(), NoGroup::kLeaveLabels);
    maskHolds = attempt;
    maskLabelled = area == 0 && mask.GetWidth() >= 6 && mask.GetHeight() >= 6;
    return area;
  };

  // Once the first attempt is refused, each pixel's redness is ranked
  // against all thresholds at once (in the scratch image): the red count of
  // every attempt comes from the ranks' histogram, and an attempt whose count
  // is new marks its red pixels with a byte compare of the ranks.
  double ascending[kSearchAttempts];
  for (int attempt = 0; attempt < kSearchAttempts; ++attempt) ascending[attempt] = SearchThreshold(attempt);
  std::sort(ascending, ascending + kSearchAttempts);
  auto levelOf = [&](int attempt) {
    return static_cast<int>(std::lower_bound(ascending, ascending + kSearchAttempts,
                                             static_cast<double>(SearchThreshold(attempt))) -
                            ascending);
  };
  host::TImage* ranks = nullptr;
  int32_t redAbove[kSearchAttempts + 1] = {};  // pixels of rank above each level, or (ranked) the ranks met above it
  auto rankAll = [&] {
    // The masks are nested: two levels give the same mask exactly when no
    // pixel's rank lies between them, so the number of ranks met above a
    // level tells masks apart as well as the count of their red pixels.
    uint32_t present = 0;
    const long width = scratch.GetWidth(), height = scratch.GetHeight();
    const RowsOf colourRows(colour), rankRows(scratch);
    RankRedPixels(colourRows[0], colourRows.Step(), rankRows[0], rankRows.Step(), width, height, ascending,
                  kSearchAttempts, &present);
    for (int level = 0; level <= kSearchAttempts; ++level)
      redAbove[level] = std::popcount(level < 31 ? present >> (level + 1) : 0u);
    redCounts[0] = redAbove[levelOf(0)];  // the first attempt's count, in the same terms
    planes.NoteRanks(scratch);
    ranks = &scratch;
  };
  // From the ranks, once; on a region narrower or lower than 6 the
  // labelling leaves the mask as it is, and its outline counts.
  int probeLevelOnce = -1;
  auto probeLevel = [&] {
    if (mask.GetWidth() < 6 || mask.GetHeight() < 6) return kSearchAttempts + 1;
    if (probeLevelOnce < 0) probeLevelOnce = planes.ProbeLevel(colour, luma, edge, *ranks, seedX, seedY);
    return probeLevelOnce;
  };
  auto candidate = [&](int attempt) {
    return planes.Candidate(colour, luma, edge, mask, SearchThreshold(attempt), ranks, levelOf(attempt));
  };
  // When the first attempt finds every pixel red (a window red all over)
  // and so does the highest threshold, or finds none and neither does the
  // lowest, every mask is the same (they are nested) and every count is
  // known: no ranking is needed. The highest threshold is twice the first
  // one's, a power of two, so the first attempt's pass tells whether every
  // pixel is red there too. Else the check stops at the first row that
  // differs; the counts go through the scratch image, which the ranking
  // would overwrite.
  bool countsKnown = false;
  const bool highestIsDouble = ascending[kSearchAttempts - 1] == 2.0 * static_cast<double>(SearchThreshold(0));
  bool everyRedAtHighest = false;
  auto sameAtEveryThreshold = [&] {
    const long width = scratch.GetWidth(), height = scratch.GetHeight();
    const int32_t first = redCounts[0];
    const bool allRed = first == static_cast<int32_t>(width * height);
    if (!allRed && first != 0) return false;
    if (allRed && highestIsDouble) {
      if (!everyRedAtHighest) return false;
    } else {
      const float threshold = static_cast<float>(ascending[allRed ? kSearchAttempts - 1 : 0]);
      for (long row = 0; row < height; ++row) {
        // Only the count is of use: any bytes do as what red pixels keep.
        const uint8_t* pixels = colour.GetLine(row);
        const int32_t red = MarkRedPixels(pixels, pixels, scratch.GetLine(row), width, threshold);
        if (red != (allRed ? width : 0)) return false;
      }
    }
    std::fill(redAbove, redAbove + kSearchAttempts + 1, first);
    countsKnown = true;
    return true;
  };

  for (int attempt = 0; attempt < kSearchAttempts; ++attempt) {
    const float threshold = SearchThreshold(attempt);
    if (attempt == 1 && !sameAtEveryThreshold()) rankAll();
    redCounts[attempt] = ranks != nullptr || countsKnown ? redAbove[levelOf(attempt)]
                         : attempt == 0
                             ? planes.Candidate(colour, luma, edge, mask, threshold, ranks, levelOf(0), unfilled,
                                                highestIsDouble ? &everyRedAtHighest : nullptr)
                             : candidate(attempt);
    int same = -1;
    for (int earlier = 0; earlier < attempt && same < 0; ++earlier)
      if (redCounts[earlier] == redCounts[attempt]) same = earlier;

    AttemptReport& result = results[attempt];
    bool accepted = false;
    if (same >= 0) {
      result = results[same];  // refused then, refused now
      result.threshold = threshold;
    } else if (ranks != nullptr && probeLevel() <= levelOf(attempt)) {
      // Nothing the seed's choice counts is left non-zero: no group, a
      // cleared mask and no outline, as the steps would find.
      result = AttemptReport{threshold, 0, 0.0f, 0.0};
    } else {
      if (ranks != nullptr) candidate(attempt);
      const int32_t area = work(attempt);
      // No group kept on a mask of 6 by 6 or more clears the mask, which has
      // no outline: the trace would give 0.
      const float length = maskLabelled ? 0.0f : MeasureContourLength(mask, planes.NonZeroBox());
      double q = 0.0;
      accepted = IsCircular(area, length, &q);
      result = AttemptReport{threshold, area, length, q};
    }

    if (report != nullptr) {
      report->attempts[attempt] = result;
      report->attemptsTried = attempt + 1;
      if (accepted) {
        report->accepted = true;
        report->attempt = attempt;
        report->threshold = threshold;
        report->area = result.area;
        report->contourLength = result.contourLength;
        report->circularity = result.circularity;
        report->pupilBox = planes.NonZeroBox();
      }
    }
    if (accepted) return true;
  }

  // Refused: the mask holds what the last attempt leaves, as if every
  // attempt had been worked through, unless the caller has no use for it.
  // An attempt with as many red pixels left the same mask.
  const bool holdsLast = maskHolds >= 0 && redCounts[maskHolds] == redCounts[kSearchAttempts - 1];
  if (refusedMask == RefusedMask::kLastAttempt) {
    if (!holdsLast) {
      candidate(kSearchAttempts - 1);
      work(kSearchAttempts - 1);
    }
    if (maskLabelled) std::memset(mask.GetBits(), 0, static_cast<std::size_t>(mask.GetSize()));
  }
  return false;
}

} // namespace redeye

#include "redeye/FindPupilComponent.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "host/Sse2.h"
#include "redeye/LabelRuns.h"
#include "redeye/RegionRows.h"
#include "redeye/RegionRowsAvx2.h"

namespace redeye {

namespace {

constexpr int kLastLabel = 254;
using labelling::kUnlabelled;

// The first column from x on, before end, whose byte is not 0 (end when
// none), passing background eight bytes at a time. (Sixteen at a time is
// slower here: the wide load would often cover a byte just written.)
inline long NextNonZero(const unsigned char* row, long x, long end) {
  for (; x + 8 <= end; x += 8) {
    uint64_t word;
    std::memcpy(&word, row + x, sizeof word);
    if (word == 0) continue;
    // On little-endian machines the first non-zero byte is the lowest set bit's.
    if constexpr (std::endian::native == std::endian::little) return x + std::countr_zero(word) / 8;
    break;
  }
  while (x < end && row[x] == 0) ++x;
  return x;
}

// Whether the pass gives out a new label in `row`, from column `from` (whose
// left neighbour is 0) to `last`: at a 255 pixel whose left and upper
// neighbours are 0, as the pixels are before the pass (a non-zero neighbour
// writes its label into a 255 pixel before it is current, and a pixel that
// is 0 stays 0). Row `above` may have been labelled already. Only the plain
// loops look ahead so; the wide loops find the row as they fill (FillDeadRows).
bool GivesNewLabel(const unsigned char* row, const unsigned char* above, long from, long last) {
  for (long x = from; x <= last; ++x)
    if (row[x] == kUnlabelled && above[x] == 0 && (x == from || row[x - 1] == 0)) return true;
  return false;
}

// The labelling on a width by height plane whose picture row i starts at
// top + i * rowStep. Returns -1, leaving the plane to be cleared by the
// caller, when no group is chosen.
// Only rows boxTop .. boxBottom - 1 and columns boxLeft .. boxRight - 1 can
// hold non-zero pixels (within the plane).
int32_t FindPupilComponentInPlane(uint8_t* top, std::ptrdiff_t rowStep, long width, long height, int32_t seedX,
                                  int32_t seedY, long boxLeft, long boxTop, long boxRight, long boxBottom) {
  if (width < 6 || height < 6) return 0;
  auto line = [&](long i) { return top + static_cast<std::ptrdiff_t>(i) * rowStep; };

  // The labelling never writes 0 and never clears a pixel, so when every
  // pixel the seed's choice looks at is 0 no group can be chosen.
  static constexpr int kProbe[5][2] = {{0, 0}, {0, -1}, {0, 1}, {-1, 0}, {1, 0}};
  auto probed = [&](const int* offset) -> const unsigned char* {
    const long x = static_cast<long>(seedX) + offset[0];
    const long y = static_cast<long>(seedY) + offset[1];
    if (x <= 0 || x >= width - 1 || y <= 0 || y >= height - 1) return nullptr;
    return line(y) + x;
  };
  bool anyProbe = false;
  for (const auto& offset : kProbe) {
    const unsigned char* pixel = probed(offset);
    if (pixel != nullptr && *pixel != 0) anyProbe = true;
  }
  if (!anyProbe) return -1;

  // Group value per byte value; 0 means the label belongs to no group.
  // `live` counts the entries that are not 0 (entry 255 aside). A merge
  // only copies an entry, so once all are 0 only a new label brings a group
  // back: with no new label in the rows left, nothing can be chosen.
  labelling::LabelTable table{};
  int32_t* const entry = table.entry;
  const long& live = table.live;
  entry[kUnlabelled] = kUnlabelled;
  int counter = 1;
  const bool wide = ActiveRowLoops() != RowLoops::kPlain;
  const bool widest = ActiveRowLoops() == RowLoops::kAvx2;
  table.keepBits = widest;  // the AVX2 runs look labels up in bits
  long nextNewLabel = -1;  // the first row after the last looked at that gives out a label

  // Labels spread right and down; the last row and column are never the
  // current pixel. Background neither labels nor spreads, so the passes keep
  // to the box of the non-zero pixels. A merge rewrites one table entry only, so one region may
  // end up in several groups (see LabelRun).
  const long last = std::min(width - 2, boxRight - 1);  // the last current column
  const long lastRow = std::min(height - 2, boxBottom - 1);
  for (long i = boxTop; i <= lastRow; ++i) {
    unsigned char* row = line(i);
    unsigned char* below = row + rowStep;
    long x = boxLeft;
    while (x <= last) {
      if (row[x] == 0) {
        // Background neither labels nor spreads.
        x = NextNonZero(row, x + 1, last + 1);
        continue;
      }
      uint8_t c = row[x];
      if (c == kUnlabelled) {
        c = static_cast<uint8_t>(counter);
        row[x] = c;
        labelling::SetEntry(table, c, counter);
        // Every region after the 253rd shares label 254; giving it out
        // again resets its entry.
        if (++counter > kLastLabel) counter = kLastLabel;
      }
      x = widest ? avx2::LabelRun(row, below, x, last, table)
          : wide ? labelling::LabelRun<16>(row, below, x, last, table)
                 : labelling::LabelRun<0>(row, below, x, last, table);
    }
    if (live == 0 && wide) {
      // No entry changes up to a row that gives out a label (see
      // FillDeadRows), which is worked as any other; with none left nothing
      // can be chosen.
      const long rows = lastRow - i;
      const long done = widest ? avx2::FillDeadRows(line(i + 1), rowStep, rows, boxLeft, last)
                               : labelling::FillDeadRows<16>(line(i + 1), rowStep, rows, boxLeft, last);
      if (done == rows) return -1;
      i += done;
    } else if (live == 0) {
      if (nextNewLabel <= i) {
        nextNewLabel = i + 1;
        while (nextNewLabel <= lastRow && !GivesNewLabel(line(nextNewLabel), line(nextNewLabel - 1), boxLeft, last))
          ++nextNewLabel;
      }
      if (nextNewLabel > lastRow) return -1;
    }
  }

  // Border rejection on the frame two pixels inside the edge. The frame pixel
  // (width - 3, height - 3) is examined by neither pass. Rejecting a frame
  // pixel's group clears every entry holding it; one after another or all
  // at once from the groups the frame pixels had, the entries end the same.
  // The entries are not cleared: a pixel's group is kept when it is not 0
  // and not rejected, and the chosen group is neither, so the pixels of the
  // chosen group are those whose entry holds it, cleared or not.
  // Frame pixels that are 0 reject group 0, which is never chosen anyway:
  // they are passed over.
  bool rejected[256] = {};
  for (long i = 2; i <= height - 4; ++i) {
    const unsigned char* row = line(i);
    const uint8_t first = row[2], second = row[width - 3];
    if ((first | second) == 0) continue;
    rejected[entry[first]] = true;
    rejected[entry[second]] = true;
  }
  for (const unsigned char* side : {line(2), line(height - 3)})
    for (long x = NextNonZero(side, 2, width - 3); x <= width - 4; x = NextNonZero(side, x + 1, width - 3))
      rejected[entry[side[x]]] = true;
  rejected[0] = true;

  // The group at the seed, else above, below, left or right of it; only
  // pixels strictly inside the one-pixel border count.
  int32_t chosen = 0;
  for (const auto& offset : kProbe) {
    const unsigned char* pixel = probed(offset);
    if (pixel == nullptr) continue;
    const int32_t group = entry[*pixel];
    if (!rejected[group]) {
      chosen = group;
      break;
    }
  }
  if (chosen == 0) return -1;

  // Keep the chosen group as 255, clear everything else, leftover
  // unlabelled pixels of the last row and column included. A group has few
  // labels, so with wide loops each row's bytes are compared with those.
  if (wide) {
    uint8_t labels[labelling::kListedLabels];
    int listed = 0;
    auto list = [&](int value) {
      if (listed < labelling::kListedLabels) labels[listed] = static_cast<uint8_t>(value);
      ++listed;
    };
    int value = 1;
#if REDEYE_SSE2
    // Four entries a step; entry 0 (never the chosen group) is among the first four.
    const __m128i wanted = _mm_set1_epi32(chosen);
    for (value = 0; value < 256 && listed <= labelling::kListedLabels; value += 4) {
      auto hits = static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(
          _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(entry + value)), wanted))));
      for (; hits != 0; hits &= hits - 1) list(value + std::countr_zero(hits));
    }
#endif
    for (; value < 256 && listed <= labelling::kListedLabels; ++value)
      if (entry[value] == chosen) list(value);
    if (listed <= labelling::kListedLabels)
      return widest ? avx2::KeepLabels(line(boxTop), rowStep, boxBottom - boxTop, boxLeft, boxRight, labels, listed)
                    : labelling::KeepLabels<16>(line(boxTop), rowStep, boxBottom - boxTop, boxLeft, boxRight, labels,
                                                listed);
  }
  int32_t area = 0;
  for (long i = boxTop; i < boxBottom; ++i) {
    unsigned char* row = line(i);
    for (long x = NextNonZero(row, boxLeft, boxRight); x < boxRight;
         x = NextNonZero(row, x + 1, boxRight)) {
      if (entry[row[x]] == chosen) {
        row[x] = 255;
        ++area;
      } else {
        row[x] = 0;
      }
    }
  }
  return area;
}

} // namespace

int32_t FindPupilComponent(host::TImage& mask, int32_t seedX, int32_t seedY) {
  return FindPupilComponent(mask, seedX, seedY, host::RECT{0, 0, static_cast<int32_t>(mask.GetWidth()),
                                                           static_cast<int32_t>(mask.GetHeight())});
}

int32_t FindPupilComponent(host::TImage& mask, int32_t seedX, int32_t seedY, const host::RECT& nonZero,
                           NoGroup noGroup) {
  const long width = mask.GetWidth();
  const long height = mask.GetHeight();
  if (width < 6 || height < 6) return 0;
  const long boxLeft = std::max<long>(0, nonZero.left), boxRight = std::min<long>(width, nonZero.right);
  const long boxTop = std::max<long>(0, nonZero.top), boxBottom = std::min<long>(height, nonZero.bottom);

  // Byte distance to the pixel below, following the storage order.
  const long signedHeight = mask.GetSignedHeight();
  const long rowStep = signedHeight > 0 ? -mask.GetWidthBytes() : signedHeight < 0 ? mask.GetWidthBytes() : 0;

  const int32_t area = boxLeft < boxRight && boxTop < boxBottom
                           ? FindPupilComponentInPlane(mask.GetLine(0), rowStep, width, height, seedX, seedY,
                                                       boxLeft, boxTop, boxRight, boxBottom)
                           : -1;  // all 0: nothing at the seed
  if (area >= 0 || noGroup == NoGroup::kLeaveLabels) return std::max(area, 0);
  // No group at the seed: the whole pixel memory is cleared, row padding
  // included. Without padding, the rows of the box are all that can hold a
  // non-zero byte, and they lie together in memory.
  if (mask.GetWidthBytes() != width) {
    std::memset(mask.GetBits(), 0, static_cast<size_t>(mask.GetSize()));
  } else if (boxLeft < boxRight && boxTop < boxBottom) {
    unsigned char* first = rowStep > 0 ? mask.GetLine(boxTop) : mask.GetLine(boxBottom - 1);
    std::memset(first, 0, static_cast<size_t>(boxBottom - boxTop) * static_cast<size_t>(width));
  }
  return 0;
}

} // namespace redeye

#include "redeye/FindPupilComponent.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace redeye {

namespace {

constexpr int kLastLabel = 254;
constexpr uint8_t kUnlabelled = 255;

// Group value per byte value; 0 means the label belongs to no group.
struct LabelTable {
  int32_t entry[256];
  // No entry above this index, other than entry 255, was ever written, so
  // those all still hold 0 and never belong to a group.
  int highest = 0;

  LabelTable() {
    for (int32_t& value : entry) value = 0;
    entry[kUnlabelled] = kUnlabelled;
  }

  void Set(uint8_t index, int32_t value) {
    entry[index] = value;
    if (index > highest && index != kUnlabelled) highest = index;
  }

  // Removes the group of value v: every entry holding v's group value.
  void Reject(uint8_t v) {
    const int32_t group = entry[v];
    if (group == 0) return;
    for (int i = 1; i <= highest; ++i) {
      if (entry[i] == group) entry[i] = 0;
    }
    if (entry[kUnlabelled] == group) entry[kUnlabelled] = 0;
  }
};

// The current pixel c meets a neighbour: a neighbour of another group (or
// still unlabelled) takes label c, and unless it was unlabelled, c's entry
// takes the neighbour's group. Only entry c changes.
// `group` is entry c on entry; returns entry c on the way out.
inline int32_t Spread(LabelTable& table, uint8_t c, int32_t group, unsigned char* neighbour) {
  const uint8_t n = *neighbour;
  if (n == 0) return group;
  const int32_t neighbourGroup = table.entry[n];
  if (neighbourGroup != group) {
    if (n != kUnlabelled) {
      table.Set(c, neighbourGroup);
      group = neighbourGroup;
    }
    *neighbour = c;
  }
  return group;
}

// True when the eight bytes from `p` are all 0: runs of background are
// passed over a word at a time.
inline bool EightZeros(const unsigned char* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word == 0;
}

// The labelling on a width by height plane whose picture row i starts at
// top + i * rowStep. Returns -1, leaving the plane to be cleared by the
// caller, when no group is chosen.
int32_t FindPupilComponentInPlane(uint8_t* top, std::ptrdiff_t rowStep, long width, long height, int32_t seedX,
                                  int32_t seedY) {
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

  LabelTable table;
  int counter = 1;

  // Labels spread right and down; the last row and column are never the
  // current pixel. A merge rewrites one table entry only, so one region may
  // end up in several groups.
  for (long i = 0; i <= height - 2; ++i) {
    unsigned char* row = line(i);
    for (long x = 0; x <= width - 2; ++x) {
      unsigned char* pixel = row + x;
      if (*pixel == 0) {
        // Background neither labels nor spreads: skip it eight pixels at a time.
        while (x + 9 <= width - 1 && EightZeros(row + x + 1)) x += 8;
        continue;
      }
      if (*pixel == kUnlabelled) {
        *pixel = static_cast<unsigned char>(counter);
        table.Set(static_cast<uint8_t>(counter), counter);
        // Every region after the 253rd shares label 254; giving it out
        // again resets its entry.
        if (++counter > kLastLabel) counter = kLastLabel;
      }
      const uint8_t c = *pixel;
      // Right neighbour, then the pixel below; the second comparison uses
      // entry c as the first left it (held here, as only entry c changes).
      int32_t group = table.entry[c];
      group = Spread(table, c, group, pixel + 1);
      Spread(table, c, group, pixel + rowStep);
    }
  }

  // Border rejection on the frame two pixels inside the edge. The frame pixel
  // (width - 3, height - 3) is examined by neither pass.
  for (long i = 2; i <= height - 4; ++i) {
    const unsigned char* row = line(i);
    table.Reject(row[2]);
    table.Reject(row[width - 3]);
  }
  {
    const unsigned char* upper = line(2);
    const unsigned char* lower = line(height - 3);
    for (long x = 2; x <= width - 4; ++x) {
      table.Reject(upper[x]);
      table.Reject(lower[x]);
    }
  }

  // The group at the seed, else above, below, left or right of it; only
  // pixels strictly inside the one-pixel border count.
  int32_t chosen = 0;
  for (const auto& offset : kProbe) {
    const unsigned char* pixel = probed(offset);
    if (pixel == nullptr) continue;
    const int32_t group = table.entry[*pixel];
    if (group != 0) {
      chosen = group;
      break;
    }
  }
  if (chosen == 0) return -1;

  // Keep the chosen group as 255, clear everything else, leftover
  // unlabelled pixels of the last row and column included.
  int32_t area = 0;
  for (long i = 0; i < height; ++i) {
    unsigned char* row = line(i);
    for (long x = 0; x < width; ++x) {
      if (row[x] == 0) {
        while (x + 9 <= width && EightZeros(row + x + 1)) x += 8;
        continue;
      }
      if (table.entry[row[x]] == chosen) {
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
  const long width = mask.GetWidth();
  const long height = mask.GetHeight();
  if (width < 6 || height < 6) return 0;

  // Byte distance to the pixel below, following the storage order.
  const long signedHeight = mask.GetSignedHeight();
  const long rowStep = signedHeight > 0 ? -mask.GetWidthBytes() : signedHeight < 0 ? mask.GetWidthBytes() : 0;

  const int32_t area = FindPupilComponentInPlane(mask.GetLine(0), rowStep, width, height, seedX, seedY);
  if (area >= 0) return area;
  // No group at the seed: the whole pixel memory is cleared, row padding included.
  std::memset(mask.GetBits(), 0, static_cast<size_t>(mask.GetSize()));
  return 0;
}

} // namespace redeye

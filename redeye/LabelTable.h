// The labelling's table of FindPupilComponent, shared by the row-loop files.
#ifndef REDEYE_LABELTABLE_H
#define REDEYE_LABELTABLE_H

#include <cstdint>

namespace redeye::labelling {

// The group of each byte value (0: none), how many entries are not 0, and
// bits that the wide loops look a vector of labels up in. Data only, set up
// by value-initialising it: each row-loop file works it with its own
// instructions (redeye/LabelRuns.h).
struct LabelTable {
  int32_t entry[256];
  long live;                          // entries that are not 0, entry 255 aside
  alignas(32) uint8_t liveBits[32];   // bit v (byte v / 8): entry v is not 0, for labels 1 to 254
  alignas(32) uint8_t groupBits[32];  // bit v: entry v is bitsGroup
  int32_t bitsGroup;                  // 0: groupBits hold no group yet
  bool keepBits;                      // whether the bits are kept up
};

} // namespace redeye::labelling

#endif

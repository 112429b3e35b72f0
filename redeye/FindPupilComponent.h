// FindPupilComponent: reduces a candidate pupil mask to the one group of
// pixels at the seed, by a single raster labelling pass.
#ifndef REDEYE_FINDPUPILCOMPONENT_H
#define REDEYE_FINDPUPILCOMPONENT_H

#include <cstdint>

#include "host/Image.h"
#include "host/Rect.h"

namespace redeye {

// Labels the foreground of the 8-bit `mask` (0 background, 255 foreground,
// other bytes taken as labels already given) with a 256-entry table, rejects
// every group reaching the frame two pixels inside the edge (all but its
// pixel (W-3, H-3), which is not examined), and keeps the group found at the
// seed or else above, below, left or right of it, in that order, counting
// only pixels strictly inside the one-pixel border. On return the mask
// holds the kept group as 255 on 0 and the result is its pixel count; 0 when
// nothing is kept (the mask is then cleared), or when the mask is narrower or
// lower than 6 pixels (the mask is then left untouched).
// The pass is not a complete connected-components labelling: a merge
// rewrites one table entry only and label 254 is shared by every region after
// the 253rd. Results depend on exactly these rules.
int32_t FindPupilComponent(host::TImage& mask, int32_t seedX, int32_t seedY);

// What the mask holds when no group is kept (on a mask of 6 by 6 or more).
enum class NoGroup {
  kClear,        // all 0
  kLeaveLabels,  // any bytes inside the box, 0 beyond it: for a caller that
                 // overwrites the box and clears what it needs to
};

// The same on a mask whose non-zero pixels all lie inside `nonZero` (left,
// top, right, bottom, picture rows, right and bottom excluded; may reach
// beyond the mask): the same result and mask, with the labelling passes
// kept to that box, except that with NoGroup::kLeaveLabels a mask that
// keeps no group is not cleared. REQUIRES: no non-zero pixel outside
// `nonZero`.
int32_t FindPupilComponent(host::TImage& mask, int32_t seedX, int32_t seedY, const host::RECT& nonZero,
                           NoGroup noGroup = NoGroup::kClear);

} // namespace redeye

#endif

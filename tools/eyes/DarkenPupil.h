// The optional darker pupil: after the filter, the pixels under the filter's
// own softened mask are pulled towards a dark pupil.
//
// The filter keeps the luma of the pixels it desaturates, so a corrected
// pupil comes out mid-grey where a real pupil is nearly black. This is a look
// applied on the tool's side only: a host replaying the parameter text gets
// the filter's undarkened result.
#ifndef REDEYE_TOOLS_EYES_DARKENPUPIL_H
#define REDEYE_TOOLS_EYES_DARKENPUPIL_H

#include <cstdint>
#include <vector>

#include "redeye/CorrectEye.h"
#include "tools/eyes/RedRegion.h"

namespace redeye::tool {

// Darkens one eye: `reports` are the filter's reports of the eye's points,
// their softened masks captured. Each pixel under a mask has its colour
// scaled towards a fifth of itself by amount% times its strength, except
// bright pixels (the glint, luma 150 and up, fully kept from 200): they keep
// their light. The strength is the strongest mask value over the points (so
// points that overlap darken once), raised inside `pupil` (when given) to the
// pupil's own softened outline, so that where the discs of several marks meet
// inside one pupil no lighter seam is left.
// `pixels` is the width by height Packed DIB picture after the filter.
// REQUIRES: 0 <= amount <= 100; each report's region inside the picture.
void DarkenPupil(int32_t width, int32_t height, uint8_t* pixels, const std::vector<const EyeReport*>& reports,
                 int amount, const RedRegion* pupil = nullptr);

}  // namespace redeye::tool

#endif

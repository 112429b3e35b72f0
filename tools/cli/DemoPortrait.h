// The built-in example of `redeye demo`: a flash portrait drawn in code, with
// two red-eyed pupils (each with a white glint) and red things that are not
// eyes (lips, a red jumper), and the sheet that compares it before and after.
#ifndef REDEYE_TOOLS_DEMOPORTRAIT_H
#define REDEYE_TOOLS_DEMOPORTRAIT_H

#include <cstdint>
#include <vector>

#include "tools/cli/Canvas.h"

namespace redeye::tool {

struct PixelPoint {
  int32_t column;
  int32_t row;
};

struct DemoPortrait {
  Canvas picture{0, 0, {0, 0, 0}};
  std::vector<PixelPoint> eyes;  // the pupil centres, as a user would mark them
};

// Always the same picture, 640 by 480.
DemoPortrait DrawDemoPortrait();

// The two pictures side by side, labelled, and under them each eye's
// surroundings before and after, enlarged.
Canvas ComposeComparison(const Canvas& before, const Canvas& after, const std::vector<PixelPoint>& eyes);

}  // namespace redeye::tool

#endif

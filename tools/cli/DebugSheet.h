// The per-eye picture of `fix --debug`: the eye's region as the filter saw
// it, the pupil mask it settled on, that mask softened (the strengths the
// recolouring used) and the corrected region, side by side and enlarged.
#ifndef REDEYE_TOOLS_DEBUGSHEET_H
#define REDEYE_TOOLS_DEBUGSHEET_H

#include <cstdint>
#include <vector>

#include "redeye/CorrectEye.h"
#include "tools/cli/Canvas.h"

namespace redeye::tool {

// `before` and `after` are the whole picture before and after the run; the
// report must carry the captured masks. The seed pixel is framed in cyan.
Canvas EyeDebugSheet(const Canvas& before, const Canvas& after, const EyeReport& report);

}  // namespace redeye::tool

#endif

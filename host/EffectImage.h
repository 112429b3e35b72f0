// Whole-image effects of the host's imaging library.
#ifndef REDEYE_HOST_EFFECTIMAGE_H
#define REDEYE_HOST_EFFECTIMAGE_H

#include "host/Image.h"
#include "host/Rect.h"

namespace host {

class TEffectImage {
public:
  // Box blur in place: every pixel becomes the mean of the original values in
  // the (2 radiusX + 1) by (2 radiusY + 1) window around it, clipped to the
  // image (divided by the pixels inside), rounded to nearest with halves up.
  // 8-bit images, and 24-bit images channel by channel. A pixel whose whole
  // window is 0 stays 0. Returns 1 when it blurred, 0 when the image has no
  // pixels or another depth, a radius is negative, or scratch memory cannot
  // be had (the image is then unchanged). Radii of 0 and 0 leave it as it is.
  static long Blur(TImage& image, int radiusX, int radiusY);
  // Engine-internal: Blur that also gives, in picture rows from the top, a
  // box holding every pixel that is not 0 afterwards (all zeros when the
  // image is all 0). Meaningful only when it returns 1.
  static long Blur(TImage& image, int radiusX, int radiusY, RECT* nonZero);
  // Engine-internal: the same for an image whose non-zero pixels all lie
  // inside `within` (picture rows from the top, right and bottom excluded;
  // may reach beyond the image): only that box is searched for them.
  static long Blur(TImage& image, int radiusX, int radiusY, RECT* nonZero, const RECT& within);
};

// For tests only: true makes Blur take its general path for every image
// (false, the default, lets small windows of 8-bit images take the 16-bit
// one). A plain global, set while no blur runs.
namespace testing {
void UseGeneralBlur(bool general);
}  // namespace testing

}  // namespace host

#endif

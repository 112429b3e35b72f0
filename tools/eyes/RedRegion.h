// The red of a pupil as the tool measures it, independently of the filter's
// own search: which pixels are strongly red, the red connected region around
// a point, and how pupil-like that region is.
//
// The filter decides what to recolour; these measures decide whether a mark
// points at a pupil at all and, on the result, how much of the pupil's red is
// gone. Pictures are Packed DIB (bottom-up BGR rows padded to 4 bytes);
// coordinates are column and row from the top-left.
#ifndef REDEYE_TOOLS_EYES_REDREGION_H
#define REDEYE_TOOLS_EYES_REDREGION_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace redeye::tool {

// Read-only access to a Packed DIB picture by top-left coordinates.
struct PixelGrid {
  int32_t width = 0;
  int32_t height = 0;
  uint32_t stride = 0;
  const uint8_t* pixels = nullptr;

  PixelGrid(int32_t width, int32_t height, const uint8_t* pixels);
  // Blue, green, red of pixel (x, y). REQUIRES: inside the picture.
  const uint8_t* At(int32_t x, int32_t y) const {
    return pixels + static_cast<size_t>(height - 1 - y) * stride + 3 * static_cast<size_t>(x);
  }
};

// Strong red, the red of a flash-lit pupil: red at least 50, red^2 at least
// 1.5 times green^2 + blue^2, and a hue between magenta and about 15 degrees
// towards orange (green - blue at most a quarter of red - min(green, blue)).
// Skin (even pink or flushed skin, below about 1.3), brown irises, hair and
// grey are not; lips and red clothing may be.
bool IsStrongRed(uint8_t red, uint8_t green, uint8_t blue);
inline bool IsStrongRed(const uint8_t* bgr) { return IsStrongRed(bgr[2], bgr[1], bgr[0]); }

// Red above green and blue together: red at least 40, red^2 at least 1.1
// times green^2 + blue^2, with the hue of strong red. A pupil's darker or
// pinker edge is reddish; iris (brown too), sclera and most skin are not.
bool IsReddish(const uint8_t* bgr);

// Colourfulness: the largest channel minus the smallest.
inline int Chroma(const uint8_t* bgr) {
  int high = bgr[0], low = bgr[0];
  for (int i = 1; i < 3; ++i) {
    high = bgr[i] > high ? bgr[i] : high;
    low = bgr[i] < low ? bgr[i] : low;
  }
  return high - low;
}

// A red connected region (4-neighbours) of strong-red pixels, found inside a
// bounding search box.
struct RedRegion {
  // The box the region was looked for in (left, top inclusive; right, bottom exclusive).
  int32_t boxLeft = 0, boxTop = 0, boxRight = 0, boxBottom = 0;
  // Box-sized masks, row-major from the box's top-left: 1 for the region's
  // red pixels; `filled` adds the holes (a glint inside the pupil).
  std::vector<uint8_t> red;
  std::vector<uint8_t> filled;
  // `filled` grown by rimPixels in every direction (a square): the pupil and
  // its rim, which the filter's softened mask may touch. rimPixels is the
  // width asked for plus 0.6 of the pupil's radius (at most 6 more).
  std::vector<uint8_t> rim;
  int32_t rimPixels = 0;
  int64_t redPixels = 0;
  int64_t filledPixels = 0;
  // Bounding rectangle of the region in picture pixels (right, bottom exclusive).
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  double centreX = 0.0, centreY = 0.0;  // centroid of the filled region
  bool touchesBox = false;   // reaches a side of the search box that is not the picture's edge
  // Share of the ring around the filled region (from 2 pixels away, 2 pixels
  // wide or half the region's radius) that is reddish (red^2 >= 1.1 (green^2 + blue^2)): low
  // round a pupil (iris, sclera, lashes), high for a speck of red in a lip,
  // red clothing or a reddish background.
  double ringReddish = 0.0;
  double ringLuma = 0.0;  // mean luma of that ring: skin is light, an iris darker
  // Share of that ring in vivid colours that are not red (chroma 100 or more):
  // an iris, sclera, lashes and skin are muted; a print or fabric is not.
  double ringVivid = 0.0;
  // The region's mean hue towards magenta: (blue - green) / (red - min(green,
  // blue)) over its red pixels; about 0 for the red of a retina lit by a
  // flash, 0.3 and more for pink and magenta dyes.
  double magentaHue = 0.0;
  // The region's mean redness (red^2 / (green^2 + blue^2 + 1) over its red
  // pixels) over the ring's: a pupil is far redder than the iris round it; a
  // red speck in hair, an ear or a lip shades off into red-brown.
  double redContrast = 0.0;
  // A glint (a bright, nearly white pixel: luma 200 or more, chroma at most
  // 70) in the region's holes or within the ring: the flash's reflection on
  // the eye.
  bool glintBeside = false;
  // The filled region against the ellipse of the same second moments: its
  // area over the ellipse's (1 for an ellipse, less for a ragged or bent
  // shape), and the ellipse's short axis over its long one.
  double ellipseFill = 0.0;
  double ellipseAspect = 0.0;

  int32_t BoxWidth() const { return boxRight - boxLeft; }
  int32_t BoxHeight() const { return boxBottom - boxTop; }
  bool IsRed(int32_t x, int32_t y) const { return Inside(x, y) && red[Index(x, y)] != 0; }
  bool IsFilled(int32_t x, int32_t y) const { return Inside(x, y) && filled[Index(x, y)] != 0; }
  bool IsRim(int32_t x, int32_t y) const { return Inside(x, y) && rim[Index(x, y)] != 0; }
  bool Inside(int32_t x, int32_t y) const { return x >= boxLeft && x < boxRight && y >= boxTop && y < boxBottom; }
  size_t Index(int32_t x, int32_t y) const {
    return static_cast<size_t>(y - boxTop) * static_cast<size_t>(BoxWidth()) + static_cast<size_t>(x - boxLeft);
  }
};

// The red region holding strong-red pixel (x, y), looked for inside the box
// (clipped to the picture), its rim at least `rimPixels` wide.
// REQUIRES: (x, y) strong red and inside the box.
RedRegion FindRedRegion(const PixelGrid& picture, int32_t x, int32_t y, int32_t boxLeft, int32_t boxTop,
                        int32_t boxRight, int32_t boxBottom, int32_t rimPixels);

// Why a red region is or is not taken for a pupil.
enum class PupilShape { Round, TooLarge, Elongated, Ragged, InRed, NotInAnEye, Magenta };

// A pupil is a compact spot of red on what is not red (iris, sclera, lashes):
// - not cut off by the search box, no wider than `largestDiameter`;
// - at most 2.2 times as long as it is wide, filling at least half its
//   bounding rectangle (a disc fills 79%, a lid-cut disc about as much) and
//   at least 80% of the ellipse of its moments;
// - its moments' ellipse no flatter than 0.45 (short over long axis); without
//   a glint beside it, the bound rises from 0.45 for a spot 12 pixels across
//   to 0.78 from 40 pixels on (an oval red patch of that size with no glint
//   is more likely clothing than a pupil seen from the side);
// - less than 30% of the ring around it reddish (see RedRegion::ringReddish),
//   and at least 1.8 times as red as that ring (RedRegion::redContrast): a
//   speck of strong red inside a lip, red clothing, hair or a reddish
//   background is not a pupil; without a glint beside it (the flash's
//   reflection on the eye), at least 3 times as red;
// - ringed by what an eye has round a pupil: not by white (a ring's mean
//   luma of 200 or more) nor by vivid colours (a quarter of the ring or more):
//   a red patch in a print, a fabric or a toy is not a pupil (NotInAnEye);
// - of a pupil's red, not past halfway to magenta (RedRegion::magentaHue
//   below 0.55): pink and magenta dyes are bluer than a retina's red.
PupilShape ClassifyPupilShape(const RedRegion& region, int32_t largestDiameter);

}  // namespace redeye::tool

#endif

// The correction pass: copies the image and corrects every marked eye.
// CorrectEye is the per-eye step, shared by the filter's Process and by tools
// that want to report what happened to each eye.
#ifndef REDEYE_CORRECTEYE_H
#define REDEYE_CORRECTEYE_H

#include <cstdint>
#include <vector>

#include "host/Image.h"
#include "host/Rect.h"
#include "redeye/EyePoint.h"
#include "redeye/PackedDib.h"
#include "redeye/SearchPupilMask.h"

namespace redeye {

// The whole image of one pass: Packed DIB buffers (bottom-up, BGR, rows padded to 4 bytes).
struct PassImage {
  int32_t width = 0;
  int32_t height = 0;
  uint32_t stride = 0;          // PackedDibStride(width)
  float widthAsFloat = 0.0f;
  float heightAsFloat = 0.0f;
  const uint8_t* source = nullptr;
  uint8_t* destination = nullptr;
};

// The seed along one axis: size * fraction formed in double and truncated
// toward zero. False when the product is NaN, infinite or beyond the 32-bit
// range, where a plain conversion is undefined. Tools that place marks use
// it to know which pixel a fraction seeds at.
bool TruncatedProduct(float size, float fraction, int32_t* result);

// The pass's view of one image: the stride and the width and height as floats.
PassImage MakePassImage(int32_t width, int32_t height, const uint8_t* source, uint8_t* destination);

// Half the side of an eye's region: the seed's rectangle is enlarged by this
// much on every side and clipped to the image.
inline constexpr int32_t kRegionMargin = 50;

// The disc fallback draws radii kFirstDiscRadius, +2, ..., kLastDiscRadius.
inline constexpr int32_t kFirstDiscRadius = 1;
inline constexpr int32_t kLastDiscRadius = 29;

// The red pixels a disc of `radius` is expected to hold: radius^2 times the
// 32-bit float 4.1887894, the product rounded to a 32-bit float.
float DiscExpectedCount(int32_t radius);

// The fallback's stop test: true when redCount / expected, in double, is
// below the 32-bit float 0.7, i.e. the disc already reaches beyond the red.
bool DiscHoldsTooLittleRed(int32_t redCount, float expected);

// The fallback on an eye's colour image (row 0 at the top) and its cleared
// mask of the same size: discs of radius kFirstDiscRadius, +2, ... about
// (centreX, centreY), each counting the bright red it covers, grow until one
// holds too little red, or to kLastDiscRadius; the disc kept is drawn white
// on the mask, its radius and red count written to *keptRadius and
// *keptRedCount. False, with nothing drawn, when the mask has no drawing context.
bool GrowFallbackDisc(host::TImage& colour, host::TImage& mask, int32_t centreX, int32_t centreY,
                      int32_t* keptRadius, int32_t* keptRedCount);

// The radius of the box blur that softens an eye's mask before the recolouring.
inline constexpr int kMaskBlurRadius = 2;

// The blur of a mask holding only the fallback disc of `radius` about
// (centreX, centreY), drawn as GrowFallbackDisc draws it on a cleared mask,
// from a table: false, with nothing written, when any window of the blur
// around the softened disc would be clipped by the mask's edges (or the
// radius is not one the fallback draws). Else the softened disc is written
// over its box, which goes to *softened (picture rows, right and bottom
// excluded), and the mask holds what the blur gives it.
bool SoftenDiscFromTable(host::TImage& mask, int32_t centreX, int32_t centreY, int32_t radius, host::RECT* softened);

enum class EyeOutcome {
  SeedOutside,     // seed not inside the image (or not a number): skipped
  ImagesFailed,    // memory for the eye's images or working buffers could not be had: skipped
  PupilFound,      // the search accepted a pupil
  DiscFallback,    // the search refused; a disc was drawn
};

// What happened to one eye; filled when the caller asks for it.
struct EyeReport {
  EyeOutcome outcome = EyeOutcome::SeedOutside;
  int32_t seedColumn = 0;
  int32_t seedRow = 0;
  bool seedValid = false;        // false when the product was NaN, infinite or out of range
  host::RECT region{0, 0, 0, 0};
  SearchReport search;
  int32_t discRadius = 0;        // radius the fallback kept, 0 when the search accepted
  int32_t discRedCount = 0;      // red pixels under that disc
  // Filled only when captureMasks is set: the mask before and after softening,
  // region width by region height, row 0 at the top.
  bool captureMasks = false;
  std::vector<uint8_t> pupilMask;
  std::vector<uint8_t> softenedMask;
};

// Copies the mask row by row into out, row 0 at the top, width by height
// bytes, as the report's captured masks are laid out.
void CaptureMaskRows(host::TImage& mask, std::vector<uint8_t>& out);

// Runs the per-eye steps for one point: seed, region, region images, search,
// disc fallback, blur and chroma reduction into image.destination. Returns
// true when the eye's seed lay inside the image and the eye was corrected (the
// pass then sets its result flag).
// - The seed is width * x and height * y, each product formed in double and
//   truncated toward zero; a product that is NaN, infinite or outside the
//   32-bit range, or a seed not below width or height (compared unsigned, so
//   negative seeds fail) skips the eye: nothing is made or written, false.
// - The region is the seed's empty rectangle enlarged by kRegionMargin and
//   clipped to the image; its colour is always read from image.source, so
//   earlier eyes' corrections are not seen (unless source is destination).
// - When the region's colour or mask image, the search's working memory, the
//   mask's drawing context or the blur's memory cannot be had, the eye is
//   skipped without touching the destination or an image without pixels, and
//   the result is false.
// - Only destination pixels inside the region are written.
// Exceptions from the host library pass through with the eye's images
// released; the destination keeps what was written before.
// REQUIRES: image from MakePassImage with positive width and height and
// buffers of at least stride * height bytes.
bool CorrectEye(const PassImage& image, const EyePoint& point, EyeReport* report = nullptr);

// Asks for the source rows of a point's region (which CorrectEye copies
// for its analysis) ahead of their use; nothing for a seed outside the image.
// The pass calls it for each next eye before the eye ahead of it.
// REQUIRES: image with positive width and height.
void PrefetchRegion(const PassImage& image, const EyePoint& point);

// The whole pass: with no points (count 0 or null array) returns 0 and writes
// nothing, reports included. Otherwise copies stride * height bytes from
// source to destination (nothing to copy when they are the same buffer;
// partially overlapping buffers are copied as by memmove), corrects each point
// in order with CorrectEye, and returns 1 when any eye was corrected, else 0.
// A width or height of 0 or below is an image without pixels: nothing is
// copied and every eye is skipped. `reports`, when given, holds pointCount
// entries and receives one per point (each entry's captureMasks is kept).
int32_t RunCorrectionPass(int32_t width, int32_t height, const uint8_t* source, uint8_t* destination,
                          const EyePoint* points, uint32_t pointCount, EyeReport* reports = nullptr);

} // namespace redeye

#endif

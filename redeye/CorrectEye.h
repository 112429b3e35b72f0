// The correction pass: copies the image and corrects every marked eye.
// CorrectEye is the per-eye step, shared by the filter's Process and by tools
// that want to report what happened to each eye.
#ifndef REDEYE_CORRECTEYE_H
#define REDEYE_CORRECTEYE_H

#include <cstdint>
#include <vector>

#include "host/Rect.h"
#include "redeye/EyePoint.h"
#include "redeye/SearchPupilMask.h"

namespace redeye {

// The whole image of one pass: Packed DIB buffers (bottom-up, BGR, rows padded to 4 bytes).
struct PassImage {
  int32_t width = 0;
  int32_t height = 0;
  uint32_t stride = 0;          // ((width * 24 + 31) >> 3) & ~3, unsigned 32-bit
  float widthAsFloat = 0.0f;
  float heightAsFloat = 0.0f;
  const uint8_t* source = nullptr;
  uint8_t* destination = nullptr;
};

// The Packed DIB row length of an image `width` pixels wide.
uint32_t PackedDibStride(int32_t width);

PassImage MakePassImage(int32_t width, int32_t height, const uint8_t* source, uint8_t* destination);

enum class EyeOutcome {
  SeedOutside,     // seed not inside the image (or not a number): skipped
  ImagesFailed,    // the region's images could not be made: skipped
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

// Runs the per-eye steps for one point: seed, region, region images, search,
// disc fallback, blur and chroma reduction into image.destination. Returns
// true when the eye's seed lay inside the image and the eye was corrected (the
// pass then sets its result flag). The colour is always read from
// image.source. Exceptions from the host library pass through with the eye's
// images released.
bool CorrectEye(const PassImage& image, const EyePoint& point, EyeReport* report = nullptr);

// The whole pass: with no points returns 0 and writes nothing; otherwise copies
// source to destination (nothing to copy when they are the same buffer),
// corrects each point in order, and returns 1 when any eye was corrected.
// `reports`, when given, receives one entry per point.
int32_t RunCorrectionPass(int32_t width, int32_t height, const uint8_t* source, uint8_t* destination,
                          const EyePoint* points, uint32_t pointCount, EyeReport* reports = nullptr);

} // namespace redeye

#endif

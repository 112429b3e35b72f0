// Generated flash-portrait scenes and the measures of a mark sweep, shared by
// the snapping tests and the bench/eye_sweep program.
//
// A scene is skin with eyes (iris, red pupil darker towards its edge, white
// glints, optionally cut by a lid) and optional red things that are no eye (a
// lip, a sweater). An eye counts as fixed when at least 90% of its pupil's
// strong-red pixels are gone and nothing around the pupil (iris, lid, skin)
// was greyed.
#ifndef REDEYE_TESTS_EYE_SCENES_H
#define REDEYE_TESTS_EYE_SCENES_H

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "redeye/PackedDib.h"
#include "tools/edit/PhotoEdit.h"
#include "tools/eyes/RedRegion.h"

namespace eyescenes {

struct Glint {
  double dx, dy, radius;  // from the pupil's centre
};

struct SceneEye {
  double x, y;             // pupil centre
  double pupilRadius;
  double irisRadius;
  std::vector<Glint> glints;
  double squash = 1.0;     // vertical radius / horizontal radius of the pupil
  double lidCut = 1e9;     // rows above y - lidCut are skin (an eyelid over the pupil)
  std::array<double, 3> iris{86, 122, 160};  // red, green, blue (blue by default)
};

// A thing that is no eye: an ellipse (a lip) or a rectangle (clothing), red
// unless told (a print's other colours, white paper).
struct RedThing {
  double x, y, halfWidth, halfHeight;
  bool rectangle = false;
  std::array<double, 3> colour{196, 48, 58};  // red, green, blue; things are drawn in order
};

struct Scene {
  int32_t width = 0, height = 0;
  std::vector<SceneEye> eyes;
  std::vector<RedThing> things;
  std::array<double, 3> skin{222, 178, 150};
};

struct Picture {
  int32_t width = 0, height = 0;
  std::vector<uint8_t> pixels;  // Packed DIB
  redeye::tool::PictureView View() const { return {width, height, pixels.data()}; }
  uint8_t* At(int32_t x, int32_t y) {
    return pixels.data() + static_cast<size_t>(height - 1 - y) * redeye::PackedDibStride(width) + 3 * x;
  }
};

inline uint8_t Clamp(double value) { return static_cast<uint8_t>(std::clamp(std::lround(value), 0L, 255L)); }

// Draws the scene; a small fixed noise keeps colours from being flat.
inline Picture Draw(const Scene& scene) {
  Picture picture;
  picture.width = scene.width;
  picture.height = scene.height;
  picture.pixels.assign(static_cast<size_t>(redeye::PackedDibStride(scene.width)) * scene.height, 0);
  // How far each eye reaches from its centre, so far pixels skip it.
  std::vector<double> reach;
  for (const SceneEye& eye : scene.eyes) {
    double r = std::max(eye.irisRadius, eye.pupilRadius * std::max(1.0, eye.squash));
    for (const Glint& glint : eye.glints) r = std::max(r, std::hypot(glint.dx, glint.dy) + glint.radius);
    reach.push_back(r + 1.0);
  }
  uint32_t noise = 12345;
  for (int32_t y = 0; y < scene.height; ++y)
    for (int32_t x = 0; x < scene.width; ++x) {
      noise = noise * 1664525u + 1013904223u;
      const double n = static_cast<double>((noise >> 24) % 9) - 4.0;
      const double px = x + 0.5, py = y + 0.5;
      double r = scene.skin[0] + n, g = scene.skin[1] + n, b = scene.skin[2] + n;
      for (const RedThing& thing : scene.things) {
        const double u = (px - thing.x) / thing.halfWidth, v = (py - thing.y) / thing.halfHeight;
        const bool inside = thing.rectangle ? std::fabs(u) <= 1 && std::fabs(v) <= 1 : u * u + v * v <= 1;
        if (inside) r = thing.colour[0] + n, g = thing.colour[1] + n, b = thing.colour[2] + n;
      }
      for (size_t e = 0; e < scene.eyes.size(); ++e) {
        const SceneEye& eye = scene.eyes[e];
        const double dx = px - eye.x, dy = py - eye.y;
        if (py < eye.y - eye.lidCut || std::fabs(dx) > reach[e] || std::fabs(dy) > reach[e]) continue;
        const double irisDistance = std::hypot(dx, dy);
        if (irisDistance <= eye.irisRadius) r = eye.iris[0] + n, g = eye.iris[1] + n, b = eye.iris[2] + n;
        const double pupilDistance = std::hypot(dx, dy / eye.squash) / eye.pupilRadius;
        if (pupilDistance <= 1.0) {
          // Brightest red in the middle, darker towards the edge, as a flash lights the retina.
          r = 212 - 60 * pupilDistance * pupilDistance + n, g = 42 + n / 2, b = 40 + n / 2;
        }
        for (const Glint& glint : eye.glints)
          if (std::hypot(dx - glint.dx, dy - glint.dy) <= glint.radius) r = 250, g = 250, b = 248;
      }
      uint8_t* pixel = picture.At(x, y);
      pixel[0] = Clamp(b), pixel[1] = Clamp(g), pixel[2] = Clamp(r);
    }
  return picture;
}

// The pupil an eye's true centre means: the strong-red region nearest it.
inline bool PupilAt(const redeye::tool::PixelGrid& picture, double x, double y, redeye::tool::RedRegion* pupil) {
  using namespace redeye::tool;
  const int32_t cx = static_cast<int32_t>(std::floor(x)), cy = static_cast<int32_t>(std::floor(y));
  double best = 1e18;
  int32_t bx = -1, by = -1;
  for (int32_t yy = std::max(cy - 12, 0); yy <= std::min(cy + 12, picture.height - 1); ++yy)
    for (int32_t xx = std::max(cx - 12, 0); xx <= std::min(cx + 12, picture.width - 1); ++xx)
      if (IsStrongRed(picture.At(xx, yy)) && std::hypot(xx - cx, yy - cy) < best)
        best = std::hypot(xx - cx, yy - cy), bx = xx, by = yy;
  if (bx < 0) return false;
  *pupil = FindRedRegion(picture, bx, by, cx - 400, cy - 400, cx + 401, cy + 401, 3);
  return true;
}

// How one eye came out of a run, measured independently of the run's report.
struct EyeMeasure {
  double redGone = 0.0;      // share of the pupil's strong-red pixels no longer strong red
  int64_t greyedAround = 0;  // non-reddish pixels within 20 px beyond the rim whose colour fell by 16+
  int64_t allowedAround = 0;
  bool Fixed() const { return redGone >= 0.90 && greyedAround <= allowedAround; }
};

inline bool Reddish(const uint8_t* bgr) {
  const int32_t r = bgr[2], g = bgr[1], b = bgr[0];
  return r >= 40 && 10 * r * r >= 11 * (g * g + b * b) && 4 * (g - b) <= r - std::min(g, b);
}

inline EyeMeasure MeasureEye(const redeye::tool::PixelGrid& before, const redeye::tool::PixelGrid& after,
                             const redeye::tool::RedRegion& pupil) {
  using namespace redeye::tool;
  EyeMeasure measure;
  int64_t gone = 0;
  for (int32_t y = pupil.top; y < pupil.bottom; ++y)
    for (int32_t x = pupil.left; x < pupil.right; ++x)
      if (pupil.IsRed(x, y) && !IsStrongRed(after.At(x, y))) ++gone;
  measure.redGone = static_cast<double>(gone) / static_cast<double>(pupil.redPixels);
  const int32_t reach = pupil.rimPixels + 20;
  for (int32_t y = std::max(pupil.top - reach, 0); y < std::min(pupil.bottom + reach, before.height); ++y)
    for (int32_t x = std::max(pupil.left - reach, 0); x < std::min(pupil.right + reach, before.width); ++x) {
      if (pupil.IsRim(x, y) || Reddish(before.At(x, y))) continue;
      if (Chroma(before.At(x, y)) - Chroma(after.At(x, y)) >= 16) ++measure.greyedAround;
    }
  measure.allowedAround = 5 + pupil.filledPixels / 10;
  return measure;
}

// Pixels that changed at all.
inline int64_t ChangedPixels(const redeye::tool::PixelGrid& before, const redeye::tool::PixelGrid& after) {
  int64_t changed = 0;
  for (int32_t y = 0; y < before.height; ++y)
    for (int32_t x = 0; x < before.width; ++x) {
      const uint8_t* a = before.At(x, y);
      const uint8_t* b = after.At(x, y);
      if (a[0] != b[0] || a[1] != b[1] || a[2] != b[2]) ++changed;
    }
  return changed;
}

// The offsets of the sweep: none, then 3, 6 and 10 px in 8 directions.
struct Offset {
  int distance;
  double dx, dy;
};

inline std::vector<Offset> SweepOffsets() {
  std::vector<Offset> offsets{{0, 0.0, 0.0}};
  for (int distance : {3, 6, 10})
    for (int direction = 0; direction < 8; ++direction) {
      const double angle = direction * 3.141592653589793 / 4.0;
      offsets.push_back({distance, std::round(distance * std::cos(angle)), std::round(distance * std::sin(angle))});
    }
  return offsets;
}

// Glints of a pupil: bright (luma 200 and up), nearly white (chroma at most
// 70) pixels in the pupil's holes or within 2 px of its red; one pixel per
// bright blob.
inline std::vector<std::pair<int32_t, int32_t>> GlintsOf(const redeye::tool::PixelGrid& picture,
                                                         const redeye::tool::RedRegion& pupil) {
  using redeye::tool::Chroma;
  std::vector<std::pair<int32_t, int32_t>> bright;
  for (int32_t y = std::max(pupil.top - 2, 0); y < std::min(pupil.bottom + 2, picture.height); ++y)
    for (int32_t x = std::max(pupil.left - 2, 0); x < std::min(pupil.right + 2, picture.width); ++x) {
      const uint8_t* p = picture.At(x, y);
      const double luma = 0.114 * p[0] + 0.587 * p[1] + 0.299 * p[2];
      if (pupil.IsRed(x, y) || luma < 200 || Chroma(p) > 70) continue;
      bool nearRed = pupil.IsFilled(x, y);
      for (int32_t dy = -2; dy <= 2 && !nearRed; ++dy)
        for (int32_t dx = -2; dx <= 2 && !nearRed; ++dx) nearRed = pupil.IsRed(x + dx, y + dy);
      if (nearRed) bright.push_back({x, y});
    }
  // One per blob: pixels within 3 px of a kept one are the same glint.
  std::vector<std::pair<int32_t, int32_t>> glints;
  for (const auto& pixel : bright) {
    bool near = false;
    for (const auto& kept : glints)
      near = near || (std::abs(kept.first - pixel.first) <= 3 && std::abs(kept.second - pixel.second) <= 3);
    if (!near) glints.push_back(pixel);
  }
  return glints;
}

}  // namespace eyescenes

#endif

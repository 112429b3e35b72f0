#include "tools/cli/DemoPortrait.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace redeye::tool {

namespace {

constexpr int32_t kWidth = 640;
constexpr int32_t kHeight = 480;
constexpr int kSamplesPerAxis = 4;  // 16 samples per pixel smooth every outline

struct Shade {
  double red, green, blue;
};

Shade Mix(Shade a, Shade b, double amount) {
  return {a.red + (b.red - a.red) * amount, a.green + (b.green - a.green) * amount,
          a.blue + (b.blue - a.blue) * amount};
}

// Inside-ness of an ellipse: below 1 inside.
double EllipseDistance(double x, double y, double centreX, double centreY, double radiusX, double radiusY) {
  double dx = (x - centreX) / radiusX;
  double dy = (y - centreY) / radiusY;
  return dx * dx + dy * dy;
}

struct EyeShape {
  double centreX, centreY;
};

constexpr EyeShape kEyes[] = {{262.0, 212.0}, {378.0, 212.0}};
constexpr double kScleraRadiusX = 31.0;
constexpr double kScleraRadiusY = 15.5;
constexpr double kIrisRadius = 14.0;
constexpr double kPupilRadius = 8.0;
constexpr double kGlintRadius = 2.0;
constexpr double kGlintOffsetX = -3.0;
constexpr double kGlintOffsetY = -3.0;

// The colour of the scene at one point: painted back to front.
Shade SceneColour(double x, double y) {
  // Wall behind: a cool grey-blue, darker towards the corners as a flash leaves it.
  double vignette = std::hypot((x - 320.0) / 420.0, (y - 240.0) / 380.0);
  Shade colour = Mix({118, 132, 150}, {62, 70, 84}, std::min(vignette, 1.0));

  // Hair behind the head.
  if (EllipseDistance(x, y, 320, 190, 172, 200) < 1.0) colour = {58, 38, 28};
  // Neck.
  if (x > 272 && x < 368 && y > 320) colour = {205, 158, 128};
  // A red jumper: red, but not an eye.
  if (EllipseDistance(x, y, 320, 575, 290, 190) < 1.0) {
    double fold = 0.5 + 0.5 * std::sin(x / 23.0 + y / 41.0);
    colour = Mix({196, 26, 36}, {150, 16, 26}, fold * 0.6);
  }
  // The neckline of the jumper shows skin again.
  if (EllipseDistance(x, y, 320, 392, 52, 22) < 1.0 && y > 380) colour = {205, 158, 128};
  // Face, lit from the front: brighter in the middle.
  double face = EllipseDistance(x, y, 320, 232, 128, 162);
  if (face < 1.0) colour = Mix({236, 194, 164}, {206, 152, 120}, face * face);
  // Fringe over the forehead.
  if (EllipseDistance(x, y, 320, 88, 150, 70) < 1.0 && y < 128 + 10 * std::sin(x / 17.0)) colour = {58, 38, 28};
  // Cheeks, slightly pink.
  for (double cheekX : {252.0, 388.0}) {
    double cheek = EllipseDistance(x, y, cheekX, 272, 30, 20);
    if (cheek < 1.0 && face < 1.0) colour = Mix(colour, {222, 150, 136}, 0.35 * (1.0 - cheek));
  }
  // Eyebrows.
  for (const EyeShape& eye : kEyes) {
    double arch = eye.centreY - 30.0 + 0.012 * (x - eye.centreX) * (x - eye.centreX);
    if (std::abs(x - eye.centreX) < 34 && std::abs(y - arch) < 3.5) colour = {70, 46, 34};
  }
  // Nose: a soft shadow line and nostrils.
  if (std::abs(x - 332 + (y - 230) * 0.08) < 2.0 && y > 225 && y < 282) colour = Mix(colour, {170, 120, 95}, 0.5);
  for (double nostrilX : {306.0, 334.0})
    if (EllipseDistance(x, y, nostrilX, 288, 7, 3.5) < 1.0) colour = {150, 96, 80};
  // Lips: red, but not an eye.
  double upperLip = EllipseDistance(x, y, 320, 322, 40, 9);
  double lowerLip = EllipseDistance(x, y, 320, 328, 34, 11);
  if ((upperLip < 1.0 && y < 324) || (lowerLip < 1.0 && y >= 324)) colour = {192, 48, 62};
  if (std::abs(y - 324) < 1.0 && std::abs(x - 320) < 36) colour = {120, 30, 40};

  // Eyes: white, a blue iris, a red pupil (the flash) with a white glint.
  for (const EyeShape& eye : kEyes) {
    double sclera = EllipseDistance(x, y, eye.centreX, eye.centreY, kScleraRadiusX, kScleraRadiusY);
    if (sclera >= 1.0) {
      // Eyelid line just outside the white.
      if (sclera < 1.25 && y < eye.centreY) colour = {60, 40, 32};
      continue;
    }
    colour = Mix({246, 244, 240}, {214, 206, 200}, sclera);
    double distance = std::hypot(x - eye.centreX, y - eye.centreY);
    if (distance < kIrisRadius) {
      // A flat blue, brighter than the red pupil, darkening only at its outer rim.
      double ring = (distance - kIrisRadius + 3.0) / 3.0;
      colour = Mix({84, 124, 170}, {44, 72, 112}, std::clamp(ring, 0.0, 1.0));
    }
    if (distance < kPupilRadius) colour = {220, 50, 45};
    if (std::hypot(x - eye.centreX - kGlintOffsetX, y - eye.centreY - kGlintOffsetY) < kGlintRadius)
      colour = {255, 255, 252};
  }
  return colour;
}

// Inside a pupil the picture is drawn with one sample per pixel: a pupil with a
// crisp rim of one flat red, darker than the iris around it, is what a flash
// photo of a dilated pupil looks like and what the filter finds best.
bool InsidePupil(double x, double y) {
  for (const EyeShape& eye : kEyes)
    if (std::hypot(x - eye.centreX, y - eye.centreY) < kPupilRadius) return true;
  return false;
}

uint8_t ToByte(double value) {
  return static_cast<uint8_t>(std::clamp(std::lrint(value), 0L, 255L));
}

}  // namespace

DemoPortrait DrawDemoPortrait() {
  DemoPortrait portrait;
  portrait.picture = Canvas(kWidth, kHeight, {0, 0, 0});
  for (int32_t y = 0; y < kHeight; ++y)
    for (int32_t x = 0; x < kWidth; ++x) {
      if (InsidePupil(x + 0.5, y + 0.5)) {
        Shade sample = SceneColour(x + 0.5, y + 0.5);
        portrait.picture.Set(x, y, {ToByte(sample.red), ToByte(sample.green), ToByte(sample.blue)});
        continue;
      }
      Shade sum{0, 0, 0};
      for (int sampleY = 0; sampleY < kSamplesPerAxis; ++sampleY)
        for (int sampleX = 0; sampleX < kSamplesPerAxis; ++sampleX) {
          Shade sample = SceneColour(x + (sampleX + 0.5) / kSamplesPerAxis, y + (sampleY + 0.5) / kSamplesPerAxis);
          sum.red += sample.red;
          sum.green += sample.green;
          sum.blue += sample.blue;
        }
      const double count = kSamplesPerAxis * kSamplesPerAxis;
      portrait.picture.Set(x, y, {ToByte(sum.red / count), ToByte(sum.green / count), ToByte(sum.blue / count)});
    }
  for (const EyeShape& eye : kEyes)
    portrait.eyes.push_back({static_cast<int32_t>(eye.centreX), static_cast<int32_t>(eye.centreY)});
  return portrait;
}

Canvas ComposeComparison(const Canvas& before, const Canvas& after, const std::vector<PixelPoint>& eyes) {
  constexpr Colour kBackground{32, 32, 36};
  constexpr Colour kLabel{235, 235, 235};
  constexpr int32_t kGap = 16;
  constexpr int32_t kLabelScale = 3;
  constexpr int32_t kLabelHeight = 7 * kLabelScale + 10;
  constexpr int32_t kCropSize = 64;
  constexpr int32_t kCropScale = 4;
  const int32_t tile = kCropSize * kCropScale;

  const int32_t topWidth = kGap + 2 * (before.Width() + kGap);
  const int32_t tilesWidth = kGap + static_cast<int32_t>(eyes.size()) * 2 * (tile + kGap);
  const int32_t width = std::max(topWidth, tilesWidth);
  const int32_t height = kGap + kLabelHeight + before.Height() + kGap + (eyes.empty() ? 0 : kLabelHeight + tile + kGap);
  Canvas sheet(width, height, kBackground);

  sheet.DrawText("BEFORE", kGap, kGap, kLabelScale, kLabel);
  sheet.DrawText("AFTER", kGap + before.Width() + kGap, kGap, kLabelScale, kLabel);
  sheet.Paste(before, kGap, kGap + kLabelHeight);
  sheet.Paste(after, kGap + before.Width() + kGap, kGap + kLabelHeight);

  const int32_t tilesTop = kGap + kLabelHeight + before.Height() + kGap;
  for (size_t i = 0; i < eyes.size(); ++i) {
    const int32_t cropLeft = eyes[i].column - kCropSize / 2;
    const int32_t cropTop = eyes[i].row - kCropSize / 2;
    for (int side = 0; side < 2; ++side) {
      const Canvas& source = side == 0 ? before : after;
      int32_t left = kGap + static_cast<int32_t>(2 * i + side) * (tile + kGap);
      std::string label = "EYE " + std::to_string(i + 1) + (side == 0 ? " BEFORE" : " AFTER");
      sheet.DrawText(label, left, tilesTop, 2, kLabel);
      sheet.Paste(source.Crop(cropLeft, cropTop, kCropSize, kCropSize, kBackground), left, tilesTop + kLabelHeight,
                  kCropScale);
    }
  }
  return sheet;
}

}  // namespace redeye::tool

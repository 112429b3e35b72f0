/*
 * Builds one sheet for one eye report by cropping the eye's region from both pictures, turning the
 * two masks into canvases of the same size, and pasting the four enlarged panels in a row under
 * their labels.
 */
#include "tools/cli/DebugSheet.h"

#include <algorithm>
#include <string>

namespace redeye::tool {

namespace {

constexpr Colour kBackground{40, 40, 40};
constexpr Colour kLabel{230, 230, 230};
constexpr Colour kSeedFrame{0, 230, 230};
constexpr int32_t kGap = 12;
constexpr int32_t kLabelScale = 2;
constexpr int32_t kLabelHeight = 7 * kLabelScale + 8;

}  // namespace

Canvas EyeDebugSheet(const Canvas& before, const Canvas& after, const EyeReport& report) {
  const host::RECT& region = report.region;
  // At least 1, so an empty region cannot cause a division by zero below.
  const int32_t regionWidth = std::max(region.right - region.left, 1);
  const int32_t regionHeight = std::max(region.bottom - region.top, 1);
  // Whole-number enlargement: a 60x40 region gets 5 and panels of 300x200, a side of 400 gives 0
  // and is raised to 1, and a side of 20 gives 15 and is cut to 8.
  const int32_t scale = std::clamp(300 / std::max(regionWidth, regionHeight), 1, 8);
  const int32_t panelWidth = regionWidth * scale;
  const int32_t panelHeight = regionHeight * scale;

  Canvas regionBefore = before.Crop(region.left, region.top, regionWidth, regionHeight, kBackground);
  Canvas regionAfter = after.Crop(region.left, region.top, regionWidth, regionHeight, kBackground);
  const Canvas panels[] = {regionBefore, CanvasFromMask(report.pupilMask, regionWidth, regionHeight),
                           CanvasFromMask(report.softenedMask, regionWidth, regionHeight), regionAfter};
  const char* labels[] = {"REGION", "PUPIL MASK", "SOFTENED MASK", "CORRECTED"};

  Canvas sheet(kGap + 4 * (panelWidth + kGap), kGap + kLabelHeight + panelHeight + kGap, kBackground);
  for (int panel = 0; panel < 4; ++panel) {
    int32_t left = kGap + panel * (panelWidth + kGap);
    sheet.DrawText(labels[panel], left, kGap, kLabelScale, kLabel);
    sheet.Paste(panels[panel], left, kGap + kLabelHeight, scale);
    if (panel == 0 || panel == 3) {
      int32_t seedX = report.seedColumn - region.left;
      int32_t seedY = report.seedRow - region.top;
      int32_t thickness = std::max(1, scale / 4);
      // The frame starts outside the enlarged seed pixel: at scale 8 the thickness is 2, giving a
      // 12x12 frame around an 8x8 block.
      sheet.FrameRectangle(left + seedX * scale - thickness, kGap + kLabelHeight + seedY * scale - thickness,
                           scale + 2 * thickness, scale + 2 * thickness, thickness, kSeedFrame);
    }
  }
  return sheet;
}

}  // namespace redeye::tool

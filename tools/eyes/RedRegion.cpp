#include "tools/eyes/RedRegion.h"

#include <algorithm>
#include <cmath>

#include "redeye/CorrectEye.h"

namespace redeye::tool {

namespace {

// The region's filled mask grown by a square of `radius`, rows then columns,
// on the box (only around the region's bounding rectangle): a pixel is set
// when a filled one lies within `radius` along the row, then along the column.
std::vector<uint8_t> GrowSquare(const RedRegion& region, int32_t radius) {
  const int32_t width = region.BoxWidth(), height = region.BoxHeight();
  std::vector<uint8_t> across(region.filled.size(), 0), grown(region.filled.size(), 0);
  const int32_t rowFrom = std::max(region.top - radius, region.boxTop) - region.boxTop;
  const int32_t rowTo = std::min(region.bottom + radius, region.boxBottom) - region.boxTop;
  const int32_t columnFrom = std::max(region.left - radius, region.boxLeft) - region.boxLeft;
  const int32_t columnTo = std::min(region.right + radius, region.boxRight) - region.boxLeft;
  const int32_t columns = columnTo - columnFrom;
  if (columns <= 0) return grown;
  // Along the rows: each run of filled cells widened by `radius` each side.
  for (int32_t ly = region.top - region.boxTop; ly < region.bottom - region.boxTop; ++ly) {
    const uint8_t* in = &region.filled[static_cast<size_t>(ly) * width];
    uint8_t* out = &across[static_cast<size_t>(ly) * width];
    for (int32_t lx = region.left - region.boxLeft; lx < region.right - region.boxLeft;) {
      if (!in[lx]) {
        ++lx;
        continue;
      }
      int32_t end = lx;
      while (end < region.right - region.boxLeft && in[end]) ++end;
      const int32_t from = std::max(lx - radius, columnFrom), to = std::min(end + radius, columnTo);
      std::fill(out + from, out + to, uint8_t{1});
      lx = end;
    }
  }
  // Down the columns: a count of set cells in the rows ly - radius .. ly +
  // radius, slid a row at a time (in memory order).
  std::vector<uint16_t> count(static_cast<size_t>(columns), 0);
  auto add = [&](int32_t ly) {
    if (ly < 0 || ly >= height) return;
    const uint8_t* row = &across[static_cast<size_t>(ly) * width + columnFrom];
    for (int32_t k = 0; k < columns; ++k) count[k] = static_cast<uint16_t>(count[k] + row[k]);
  };
  auto subtract = [&](int32_t ly) {
    if (ly < 0 || ly >= height) return;
    const uint8_t* row = &across[static_cast<size_t>(ly) * width + columnFrom];
    for (int32_t k = 0; k < columns; ++k) count[k] = static_cast<uint16_t>(count[k] - row[k]);
  };
  for (int32_t ly = rowFrom - radius; ly < rowFrom + radius; ++ly) add(ly);
  for (int32_t ly = rowFrom; ly < rowTo; ++ly) {
    add(ly + radius);
    uint8_t* out = &grown[static_cast<size_t>(ly) * width + columnFrom];
    for (int32_t k = 0; k < columns; ++k) out[k] = count[k] != 0;
    subtract(ly - radius);
  }
  return grown;
}

}  // namespace

PixelGrid::PixelGrid(int32_t width, int32_t height, const uint8_t* pixels)
    : width(width), height(height), stride(PackedDibStride(width)), pixels(pixels) {}

bool IsStrongRed(uint8_t red, uint8_t green, uint8_t blue) {
  const int32_t r = red, g = green, b = blue;
  // red^2 >= 1.5 (green^2 + blue^2), in integers, and a hue from magenta to
  // at most about 15 degrees towards orange (brown and skin are more orange).
  return r >= 50 && 2 * r * r >= 3 * (g * g + b * b) && 4 * (g - b) <= r - std::min(g, b);
}

bool IsReddish(const uint8_t* bgr) {
  const int32_t r = bgr[2], g = bgr[1], b = bgr[0];
  return r >= 40 && 10 * r * r >= 11 * (g * g + b * b) && 4 * (g - b) <= r - std::min(g, b);
}

RedRegion FindRedRegion(const PixelGrid& picture, int32_t x, int32_t y, int32_t boxLeft, int32_t boxTop,
                        int32_t boxRight, int32_t boxBottom, int32_t rimPixels) {
  RedRegion region;
  const int32_t searchLeft = std::max(boxLeft, 0), searchTop = std::max(boxTop, 0);
  const int32_t searchRight = std::min(boxRight, picture.width), searchBottom = std::min(boxBottom, picture.height);
  const int32_t searchWidth = searchRight - searchLeft;
  region.left = x, region.top = y, region.right = x + 1, region.bottom = y + 1;

  // Flood the strong red from the start pixel (four neighbours) a row's run
  // at a time. The search box can be far larger than the region: one bit a
  // pixel for the red taken.
  std::vector<uint64_t> taken(
      (static_cast<size_t>(searchWidth) * static_cast<size_t>(searchBottom - searchTop) + 63) / 64, 0);
  auto bit = [&](int32_t px, int32_t py) {
    return static_cast<size_t>(py - searchTop) * static_cast<size_t>(searchWidth) +
           static_cast<size_t>(px - searchLeft);
  };
  auto isTaken = [&](int32_t px, int32_t py) {
    const size_t b = bit(px, py);
    return ((taken[b / 64] >> (b % 64)) & 1) != 0;
  };
  auto untakenRed = [&](int32_t px, int32_t py) { return !isTaken(px, py) && IsStrongRed(picture.At(px, py)); };
  struct Run {
    int32_t y, from, to;  // columns from .. to - 1
  };
  std::vector<Run> runs;
  std::vector<std::pair<int32_t, int32_t>> stack{{x, y}};
  while (!stack.empty()) {
    const auto [sx, sy] = stack.back();
    stack.pop_back();
    if (isTaken(sx, sy)) continue;
    int32_t from = sx, to = sx + 1;
    while (from > searchLeft && untakenRed(from - 1, sy)) --from;
    while (to < searchRight && untakenRed(to, sy)) ++to;
    for (int32_t px = from; px < to; ++px) {
      const size_t b = bit(px, sy);
      taken[b / 64] |= uint64_t{1} << (b % 64);
    }
    runs.push_back({sy, from, to});
    region.redPixels += to - from;
    region.left = std::min(region.left, from), region.right = std::max(region.right, to);
    region.top = std::min(region.top, sy), region.bottom = std::max(region.bottom, sy + 1);
    // A seed for each stretch of untaken red above and below the run.
    for (const int32_t ny : {sy - 1, sy + 1}) {
      if (ny < searchTop || ny >= searchBottom) continue;
      bool inStretch = false;
      for (int32_t px = from; px < to; ++px) {
        const bool red = untakenRed(px, ny);
        if (red && !inStretch) stack.push_back({px, ny});
        inStretch = red;
      }
    }
  }
  region.touchesBox =
      (region.left == searchLeft && searchLeft > 0) || (region.right == searchRight && searchRight < picture.width) ||
      (region.top == searchTop && searchTop > 0) || (region.bottom == searchBottom && searchBottom < picture.height);

  // The masks cover the region and what its rim and ring reach (at most
  // rimPixels + 6 and 7 pixels beyond it), inside the search box.
  const int32_t margin = std::max(rimPixels + 6, 7) + 2;
  region.boxLeft = std::max(region.left - margin, searchLeft);
  region.boxTop = std::max(region.top - margin, searchTop);
  region.boxRight = std::min(region.right + margin, searchRight);
  region.boxBottom = std::min(region.bottom + margin, searchBottom);
  region.red.assign(static_cast<size_t>(region.BoxWidth()) * static_cast<size_t>(region.BoxHeight()), 0);
  for (const Run& run : runs)
    std::fill_n(region.red.begin() + static_cast<std::ptrdiff_t>(region.Index(run.from, run.y)), run.to - run.from, 1);

  // Holes: whatever in the bounding rectangle the outside cannot reach.
  region.filled.assign(region.red.size(), 0);
  const int32_t rw = region.right - region.left, rh = region.bottom - region.top;
  std::vector<uint8_t> outside(static_cast<size_t>(rw) * static_cast<size_t>(rh), 0);
  auto local = [&](int32_t lx, int32_t ly) { return static_cast<size_t>(ly) * static_cast<size_t>(rw) + lx; };
  std::vector<std::pair<int32_t, int32_t>> open;
  auto reach = [&](int32_t lx, int32_t ly) {
    if (lx < 0 || ly < 0 || lx >= rw || ly >= rh || outside[local(lx, ly)]) return;
    if (region.red[region.Index(region.left + lx, region.top + ly)]) return;
    outside[local(lx, ly)] = 1;
    open.push_back({lx, ly});
  };
  for (int32_t lx = 0; lx < rw; ++lx) reach(lx, 0), reach(lx, rh - 1);
  for (int32_t ly = 0; ly < rh; ++ly) reach(0, ly), reach(rw - 1, ly);
  while (!open.empty()) {
    auto [lx, ly] = open.back();
    open.pop_back();
    reach(lx - 1, ly), reach(lx + 1, ly), reach(lx, ly - 1), reach(lx, ly + 1);
  }
  double sumX = 0.0, sumY = 0.0;
  for (int32_t ly = 0; ly < rh; ++ly)
    for (int32_t lx = 0; lx < rw; ++lx) {
      if (outside[local(lx, ly)]) continue;
      region.filled[region.Index(region.left + lx, region.top + ly)] = 1;
      ++region.filledPixels;
      sumX += region.left + lx + 0.5;
      sumY += region.top + ly + 0.5;
    }
  region.centreX = sumX / static_cast<double>(region.filledPixels);
  region.centreY = sumY / static_cast<double>(region.filledPixels);

  // The ellipse of the same second moments.
  {
    double xx = 0.0, yy = 0.0, xy = 0.0;
    for (int32_t py = region.top; py < region.bottom; ++py)
      for (int32_t px = region.left; px < region.right; ++px) {
        if (!region.IsFilled(px, py)) continue;
        const double dx = px + 0.5 - region.centreX, dy = py + 0.5 - region.centreY;
        xx += dx * dx, yy += dy * dy, xy += dx * dy;
      }
    const double n = static_cast<double>(region.filledPixels);
    // Pixels are unit squares: each adds 1/12 to the variance along each axis.
    xx = xx / n + 1.0 / 12.0, yy = yy / n + 1.0 / 12.0, xy /= n;
    const double mean = 0.5 * (xx + yy), spread = std::sqrt(0.25 * (xx - yy) * (xx - yy) + xy * xy);
    const double major = 2.0 * std::sqrt(mean + spread), minor = 2.0 * std::sqrt(std::max(mean - spread, 0.0));
    region.ellipseFill = major > 0.0 && minor > 0.0 ? n / (3.141592653589793 * major * minor) : 0.0;
    region.ellipseAspect = major > 0.0 ? minor / major : 0.0;
  }

  // The ring around the region, from 2 pixels away: the pixel next to the
  // region shares its colour through the file's colour subsampling and blur.
  {
    const double regionRadius = std::sqrt(static_cast<double>(region.filledPixels) / 3.141592653589793);
    const int32_t ring = std::clamp(static_cast<int32_t>(std::lround(0.5 * regionRadius)), 2, 6);
    const std::vector<uint8_t> touching = GrowSquare(region, 1), near = GrowSquare(region, ring + 1);
    int64_t ringPixels = 0, reddish = 0, vivid = 0;
    double lumaSum = 0.0, ringRedness = 0.0, regionRedness = 0.0, magenta = 0.0;
    auto redness = [](const uint8_t* pixel) {
      const double r = pixel[2], g = pixel[1], b = pixel[0];
      return r * r / (g * g + b * b + 1.0);
    };
    for (int32_t py = std::max(region.top - ring - 1, region.boxTop);
         py < std::min(region.bottom + ring + 1, region.boxBottom); ++py)
      for (int32_t px = std::max(region.left - ring - 1, region.boxLeft);
           px < std::min(region.right + ring + 1, region.boxRight); ++px) {
        const size_t index = region.Index(px, py);
        if (region.red[index]) {
          const uint8_t* pixel = picture.At(px, py);
          regionRedness += redness(pixel);
          const int spread = pixel[2] - std::min(pixel[0], pixel[1]);
          if (spread > 0) magenta += static_cast<double>(pixel[0] - pixel[1]) / spread;
        }
        if (!near[index]) continue;
        if (!region.red[index]) {
          const uint8_t* pixel = picture.At(px, py);
          if (0.114 * pixel[0] + 0.587 * pixel[1] + 0.299 * pixel[2] >= 200.0 && Chroma(pixel) <= 70)
            region.glintBeside = true;
        }
        if (touching[index]) continue;
        ++ringPixels;
        const uint8_t* pixel = picture.At(px, py);
        if (IsReddish(pixel)) ++reddish;
        else if (Chroma(pixel) >= 100) ++vivid;
        lumaSum += 0.114 * pixel[0] + 0.587 * pixel[1] + 0.299 * pixel[2];
        ringRedness += redness(pixel);
      }
    region.ringReddish = ringPixels ? static_cast<double>(reddish) / static_cast<double>(ringPixels) : 0.0;
    region.ringLuma = ringPixels ? lumaSum / static_cast<double>(ringPixels) : 0.0;
    region.magentaHue = magenta / static_cast<double>(region.redPixels);
    region.ringVivid = ringPixels ? static_cast<double>(vivid) / static_cast<double>(ringPixels) : 0.0;
    region.redContrast = ringPixels ? (regionRedness / static_cast<double>(region.redPixels)) /
                                          std::max(ringRedness / static_cast<double>(ringPixels), 1e-3)
                                    : 1e9;
  }

  // The rim: the filled region grown by a square, rows then columns; wider
  // round a larger pupil, whose darker edge the filter's search may take in.
  const double radius = std::sqrt(static_cast<double>(region.filledPixels) / 3.141592653589793);
  rimPixels += std::min(6, static_cast<int>(std::lround(0.6 * radius)));
  region.rimPixels = rimPixels;
  region.rim = GrowSquare(region, rimPixels);
  return region;
}

PupilShape ClassifyPupilShape(const RedRegion& region, int32_t largestDiameter) {
  const int32_t width = region.right - region.left, height = region.bottom - region.top;
  if (region.touchesBox || std::max(width, height) > largestDiameter) return PupilShape::TooLarge;
  const int32_t longer = std::max(width, height), shorter = std::min(width, height);
  // Tiny regions are too coarse to judge their outline; a few pixels of red
  // is a small pupil when nothing red is around it.
  // The least contrast with the ring: a flash's glint beside the red is the
  // eye's own mark; without one, the red must stand out more.
  const double leastContrast = region.glintBeside ? 1.8 : 3.0;
  const bool eyeRing = region.ringLuma < 200.0 && region.ringVivid < 0.25;
  if (longer <= 4) {
    if (region.ringReddish >= 0.3 || region.redContrast < leastContrast) return PupilShape::InRed;
    if (!eyeRing) return PupilShape::NotInAnEye;
    return region.magentaHue < 0.55 ? PupilShape::Round : PupilShape::Magenta;
  }
  if (longer * 10 > shorter * 22) return PupilShape::Elongated;
  if (region.filledPixels * 2 < static_cast<int64_t>(width) * height || region.ellipseFill < 0.8)
    return PupilShape::Ragged;
  // A flash lights a glint on the eye; without one, a wide red spot must be
  // round to be taken for a pupil (a red patch of clothing is often oval).
  const double flattest =
      region.glintBeside ? 0.45 : 0.45 + (0.78 - 0.45) * std::clamp((longer - 12) / 28.0, 0.0, 1.0);
  if (region.ellipseAspect < flattest) return PupilShape::Elongated;
  if (region.ringReddish >= 0.3 || region.redContrast < leastContrast) return PupilShape::InRed;
  if (!eyeRing) return PupilShape::NotInAnEye;
  if (region.magentaHue >= 0.55) return PupilShape::Magenta;
  return PupilShape::Round;
}

}  // namespace redeye::tool

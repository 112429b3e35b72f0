#include "tools/eyes/SuggestPupils.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "redeye/CorrectEye.h"
#include "tools/eyes/PupilSnap.h"
#include "tools/eyes/SeedTrial.h"
#include "tools/eyes/SuggestReduced.h"

namespace redeye::tool {

namespace {

constexpr double kRednessCap = 16.0;
// Eye boxes wider than this are looked at reduced to it.
constexpr double kEyeBoxSide = 96.0;
// Blobs of a larger radius are checked reduced to it.
constexpr double kBlobCheckRadius = 10.0;
// How far outside its eye box (a fraction of the box's size) a pupil may lie.
constexpr double kBoxMargin = 0.15;
// A pupil whose ring is red for more than this fraction is only part of one.
constexpr double kPartRingRed = 0.2;

double Clamp01(double value) { return std::clamp(value, 0.0, 1.0); }

// Reads the Packed DIB picture by viewer rows.
class PixelReader {
public:
  explicit PixelReader(const PictureView& picture)
      : picture(picture), stride(PackedDibStride(picture.width)) {}
  // Blue, green, red of the pixel at (column, row) from the top-left.
  const uint8_t* At(int64_t column, int64_t row) const {
    return picture.pixels + static_cast<size_t>(picture.height - 1 - row) * stride + 3 * static_cast<size_t>(column);
  }
  bool Inside(int64_t column, int64_t row) const {
    return column >= 0 && row >= 0 && column < picture.width && row < picture.height;
  }

private:
  const PictureView& picture;
  uint32_t stride;
};

double Redness(const uint8_t* bgr) {
  const double blue = bgr[0], green = bgr[1], red = bgr[2];
  return std::min(kRednessCap, red * red / (green * green + blue * blue + 1.0));
}

double Luma(const uint8_t* bgr) { return 0.114 * bgr[0] + 0.587 * bgr[1] + 0.299 * bgr[2]; }

// A bright spot with little colour: the flash's reflection on the cornea.
bool IsGlintPixel(const uint8_t* bgr, double around) {
  const int low = std::min({bgr[0], bgr[1], bgr[2]});
  const int high = std::max({bgr[0], bgr[1], bgr[2]});
  return Luma(bgr) >= std::max(170.0, around + 50.0) && high - low <= 90 && low >= 130;
}

double Median(std::vector<double>& values) {
  if (values.empty()) return 0.0;
  auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

bool DebugWanted() {
  static const bool wanted = std::getenv("REDEYE_SUGGEST_DEBUG") != nullptr;
  return wanted;
}

void DebugPrint(const char* what, const PupilCheck& check, double score) {
  if (!DebugWanted()) return;
  std::fprintf(stderr,
               "%s at %.1f,%.1f r=%.1f conf=%d acc=%d edge=%d circ=%.2f in=%.2f ring=%.2f ringRed=%.2f "
               "luma %.0f/%.0f glint=%d g-b=%.2f -> %.2f\n",
               what, check.column, check.row, check.radius, check.confirmed, check.searchAccepted,
               check.reachesRegionEdge, check.circularity, check.innerRedness, check.ringRedness,
               check.ringRedFraction, check.innerLuma, check.ringLuma, check.glint, check.innerGreenOverBlue, score);
}

// A glint is a small bright spot on the pupil or at its rim: bright pixels
// joined to (column, row) that spread past 1.6 radii of the centre are the
// white of the eye or pale skin beside it. `seen` (empty at first) keeps the
// pixels already followed, so a large bright area is followed once.
bool IsSmallBrightSpot(const PixelReader& reader, int64_t column, int64_t row, double around, const PupilCheck& check,
                       std::vector<uint8_t>* seen) {
  const double limit = 1.6 * std::max(check.radius, 1.0) + 1.0;
  const int64_t half = static_cast<int64_t>(std::ceil(limit)) + 1;
  const int64_t centreColumn = static_cast<int64_t>(std::floor(check.column));
  const int64_t centreRow = static_cast<int64_t>(std::floor(check.row));
  const int64_t side = 2 * half + 1, left = centreColumn - half, top = centreRow - half;
  if (seen->empty()) seen->assign(static_cast<size_t>(side * side), 0);
  auto index = [&](int64_t x, int64_t y) { return static_cast<size_t>((y - top) * side + (x - left)); };
  auto far = [&](int64_t x, int64_t y) {
    const double dx = x + 0.5 - check.column, dy = y + 0.5 - check.row;
    return dx * dx + dy * dy > limit * limit;
  };
  if (far(column, row) || (*seen)[index(column, row)] != 0) return false;
  std::vector<std::pair<int64_t, int64_t>> stack{{column, row}};
  (*seen)[index(column, row)] = 1;
  bool small = true;
  while (!stack.empty()) {
    const auto [x, y] = stack.back();
    stack.pop_back();
    for (int64_t dy = -1; dy <= 1; ++dy)
      for (int64_t dx = -1; dx <= 1; ++dx) {
        const int64_t nx = x + dx, ny = y + dy;
        if (!reader.Inside(nx, ny) || !IsGlintPixel(reader.At(nx, ny), around)) continue;
        if (far(nx, ny)) {
          small = false;
          continue;
        }
        if ((*seen)[index(nx, ny)] != 0) continue;
        (*seen)[index(nx, ny)] = 1;
        stack.emplace_back(nx, ny);
      }
  }
  return small;
}

// The colour statistics of a found pupil (mask pixels) and the ring around it.
void MeasureSurroundings(const PictureView& picture, const std::vector<std::pair<int64_t, int64_t>>& pupil,
                         PupilCheck* check) {
  const PixelReader reader(picture);
  std::vector<double> inner, hue;
  inner.reserve(pupil.size());
  hue.reserve(pupil.size());
  double lumaSum = 0.0;
  for (const auto& [column, row] : pupil) {
    const uint8_t* pixel = reader.At(column, row);
    inner.push_back(Redness(pixel));
    hue.push_back((pixel[1] - pixel[0]) / std::max(1.0, static_cast<double>(pixel[2])));
    lumaSum += Luma(pixel);
  }
  check->innerRedness = Median(inner);
  check->innerGreenOverBlue = Median(hue);
  check->innerLuma = pupil.empty() ? 0.0 : lumaSum / static_cast<double>(pupil.size());

  const double radius = std::max(check->radius, 1.0);
  const double innerRing = 1.6 * radius, outerRing = 2.6 * radius;
  const double glintReach = 1.3 * radius + 1.0;
  const double innerSquared = innerRing * innerRing, outerSquared = outerRing * outerRing;
  const double glintSquared = glintReach * glintReach;
  const int64_t reach = static_cast<int64_t>(std::ceil(outerRing));
  const int64_t centreColumn = static_cast<int64_t>(std::floor(check->column));
  const int64_t centreRow = static_cast<int64_t>(std::floor(check->row));
  // Large pupils: every other pixel of the ring is enough.
  const int64_t step = radius > 12.0 ? 2 : 1;
  std::vector<double> ring;
  double ringLumaSum = 0.0;
  int64_t ringRed = 0;
  const double redBar = std::max(1.0, 0.5 * check->innerRedness);
  bool glint = false;
  std::vector<uint8_t> spotSeen;
  for (int64_t dy = -reach; dy <= reach; dy += step) {
    for (int64_t dx = -reach; dx <= reach; dx += step) {
      const int64_t column = centreColumn + dx, row = centreRow + dy;
      if (!reader.Inside(column, row)) continue;
      const double x = column + 0.5 - check->column, y = row + 0.5 - check->row;
      const double squared = x * x + y * y;
      const uint8_t* pixel = reader.At(column, row);
      if (squared <= glintSquared && !glint && IsGlintPixel(pixel, check->innerLuma))
        glint = radius > 24.0 || IsSmallBrightSpot(reader, column, row, check->innerLuma, *check, &spotSeen);
      if (squared < innerSquared || squared > outerSquared) continue;
      const double redness = Redness(pixel);
      ring.push_back(redness);
      ringLumaSum += Luma(pixel);
      if (redness >= redBar) ++ringRed;
    }
  }
  check->glint = glint;
  if (!ring.empty()) {
    check->ringLuma = ringLumaSum / static_cast<double>(ring.size());
    check->ringRedFraction = static_cast<double>(ringRed) / static_cast<double>(ring.size());
  }
  check->ringRedness = Median(ring);
}

struct Point {
  double column, row;
};

// Picture pixels of a box clipped to the picture, as an OpenCV rectangle; empty when outside.
cv::Rect ClippedRect(const PictureView& picture, const PixelBox& box) {
  const int left = std::max(0, static_cast<int>(std::floor(box.left)));
  const int top = std::max(0, static_cast<int>(std::floor(box.top)));
  const int right = std::min(picture.width, static_cast<int>(std::ceil(box.left + box.width)));
  const int bottom = std::min(picture.height, static_cast<int>(std::ceil(box.top + box.height)));
  if (right <= left || bottom <= top) return {};
  return {left, top, right - left, bottom - top};
}

// Redness of every pixel of a BGR image, capped.
cv::Mat RednessMap(const cv::Mat& bgr) {
  cv::Mat redness(bgr.size(), CV_32F);
  for (int y = 0; y < bgr.rows; ++y) {
    const uint8_t* from = bgr.ptr<uint8_t>(y);
    float* to = redness.ptr<float>(y);
    for (int x = 0; x < bgr.cols; ++x, from += 3) to[x] = static_cast<float>(Redness(from));
  }
  return redness;
}

bool InsideAny(const std::vector<PixelBox>& boxes, double column, double row) {
  for (const PixelBox& box : boxes)
    if (column >= box.left && column < box.left + box.width && row >= box.top && row < box.top + box.height)
      return true;
  return false;
}

// Whether the filter would count the pixel as red under its disc.
bool CountsAsRed(const uint8_t* bgr) { return bgr[2] * bgr[2] > bgr[1] * bgr[1] + bgr[0] * bgr[0] + 1; }

// Whether the circle of `radius` about the centre is mostly red (70%, the
// filter's disc bar): the red goes on beyond a disc of that size.
bool RedGoesOn(const PictureView& picture, double centreColumn, double centreRow, double radius) {
  // 128 directions: enough for a 70% test on circles of a few hundred pixels.
  static const std::vector<std::pair<double, double>> directions = [] {
    std::vector<std::pair<double, double>> unit(128);
    for (size_t k = 0; k < unit.size(); ++k)
      unit[k] = {std::cos(6.283185307179586 * k / unit.size()), std::sin(6.283185307179586 * k / unit.size())};
    return unit;
  }();
  const PixelReader reader(picture);
  int64_t inside = 0, red = 0;
  for (const auto& [across, down] : directions) {
    const int64_t column = static_cast<int64_t>(std::floor(centreColumn + radius * across));
    const int64_t row = static_cast<int64_t>(std::floor(centreRow + radius * down));
    if (!reader.Inside(column, row)) continue;
    ++inside;
    if (CountsAsRed(reader.At(column, row))) ++red;
  }
  return inside > 0 && red >= 0.7 * static_cast<double>(inside);
}

// A pupil wider than the filter's discs reach: the red is followed outwards
// ring by ring from its centre (re-centred on the red each time) until a ring
// holds less than 70% red, as the filter's own discs stop.
void MeasureLargePupil(const PictureView& picture, PupilCheck* check, std::vector<std::pair<int64_t, int64_t>>* pupil) {
  const PixelReader reader(picture);
  // As wide as a pupil can be: a third of the shorter side, 300 pixels at most.
  const double limit = std::clamp<double>(std::min(picture.width, picture.height) / 3.0, kLastDiscRadius, 300.0);
  const double start = check->radius;
  double radius = start;
  for (int pass = 0; pass < 4; ++pass) {
    // Centre on the red within reach (the ring around a pupil is not red).
    double sumColumn = 0.0, sumRow = 0.0;
    int64_t count = 0;
    const int64_t reach = static_cast<int64_t>(std::ceil(1.5 * radius)) + 2;
    const int64_t centreColumn = static_cast<int64_t>(check->column), centreRow = static_cast<int64_t>(check->row);
    for (int64_t row = centreRow - reach; row <= centreRow + reach; row += 2)
      for (int64_t column = centreColumn - reach; column <= centreColumn + reach; column += 2) {
        if (!reader.Inside(column, row) || !CountsAsRed(reader.At(column, row))) continue;
        const double x = column + 0.5 - check->column, y = row + 0.5 - check->row;
        if (x * x + y * y > static_cast<double>(reach * reach)) continue;
        sumColumn += column + 0.5;
        sumRow += row + 0.5;
        ++count;
      }
    if (count > 0) {
      check->column = sumColumn / static_cast<double>(count);
      check->row = sumRow / static_cast<double>(count);
    }
    radius = start;
    for (double outer = start + 2; outer < limit && RedGoesOn(picture, check->column, check->row, outer); outer += 2)
      radius = outer;
  }
  check->radius = radius;
  pupil->clear();
  const int64_t reach = static_cast<int64_t>(std::ceil(radius));
  const int64_t step = std::max<int64_t>(1, reach / 16);
  for (int64_t dy = -reach; dy <= reach; dy += step)
    for (int64_t dx = -reach; dx <= reach; dx += step) {
      const int64_t column = static_cast<int64_t>(check->column) + dx, row = static_cast<int64_t>(check->row) + dy;
      if (reader.Inside(column, row) && static_cast<double>(dx * dx + dy * dy) <= radius * radius)
        pupil->emplace_back(column, row);
    }
}

// The filter's disc is centred on its seed, which may be off the pupil's
// centre: the centre moves to that of the red within a third beyond the
// disc (twice, as the red around the moved centre differs).
void CentreOnRed(const PictureView& picture, PupilCheck* check) {
  const PixelReader reader(picture);
  const double reach = 1.35 * check->radius + 1.0;
  for (int pass = 0; pass < 2; ++pass) {
    double sumColumn = 0.0, sumRow = 0.0;
    int64_t count = 0;
    const int64_t centreColumn = static_cast<int64_t>(std::floor(check->column));
    const int64_t centreRow = static_cast<int64_t>(std::floor(check->row));
    const int64_t span = static_cast<int64_t>(std::ceil(reach));
    for (int64_t row = centreRow - span; row <= centreRow + span; ++row)
      for (int64_t column = centreColumn - span; column <= centreColumn + span; ++column) {
        const double x = column + 0.5 - check->column, y = row + 0.5 - check->row;
        if (x * x + y * y > reach * reach || !reader.Inside(column, row) || !CountsAsRed(reader.At(column, row)))
          continue;
        sumColumn += column + 0.5;
        sumRow += row + 0.5;
        ++count;
      }
    if (count == 0) return;
    check->column = sumColumn / static_cast<double>(count);
    check->row = sumRow / static_cast<double>(count);
  }
}

// Part of the picture, reduced, as a picture of its own.
struct LocalView {
  std::vector<uint8_t> pixels;  // Packed DIB
  PictureView view;
  double left = 0.0, top = 0.0;      // the part's top-left, picture pixels
  double scaleX = 1.0, scaleY = 1.0; // local pixels per picture pixel

  Suggestion ToPicture(Suggestion local) const {
    local.column = left + local.column / scaleX;
    local.row = top + local.row / scaleY;
    local.radius /= std::sqrt(scaleX * scaleY);
    return local;
  }
};

// `area` of the picture (clipped) shrunk by `scale` (area averaging).
LocalView MakeLocalView(const PictureView& picture, const PixelBox& area, double scale) {
  LocalView local;
  const cv::Rect part = ClippedRect(picture, area);
  if (part.empty()) return local;
  const cv::Mat stored(picture.height, picture.width, CV_8UC3, const_cast<uint8_t*>(picture.pixels),
                       PackedDibStride(picture.width));
  // Stored rows run bottom-up, and stay so in the shrunk part.
  cv::Mat shrunk;
  const cv::Size size(std::max(1, static_cast<int>(std::lround(part.width * scale))),
                      std::max(1, static_cast<int>(std::lround(part.height * scale))));
  cv::resize(stored(cv::Rect(part.x, picture.height - part.y - part.height, part.width, part.height)), shrunk, size,
             0, 0, cv::INTER_AREA);
  const uint32_t stride = PackedDibStride(size.width);
  local.pixels.assign(static_cast<size_t>(stride) * size.height, 0);
  for (int y = 0; y < size.height; ++y)
    std::copy_n(shrunk.ptr<uint8_t>(y), 3 * static_cast<size_t>(size.width), local.pixels.data() + static_cast<size_t>(y) * stride);
  local.view = {size.width, size.height, local.pixels.data()};
  local.left = part.x;
  local.top = part.y;
  local.scaleX = static_cast<double>(size.width) / part.width;
  local.scaleY = static_cast<double>(size.height) / part.height;
  return local;
}

// The pupil of the edit's plan (its red region, holes filled), measured as CheckPupilAt measures.
PupilCheck CheckPlannedPupil(const PictureView& picture, const EyePlan& plan) {
  PupilCheck check;
  const RedRegion& region = *plan.pupil;
  std::vector<std::pair<int64_t, int64_t>> pupil;
  for (int32_t y = region.top; y < region.bottom; ++y)
    for (int32_t x = region.left; x < region.right; ++x)
      if (region.IsFilled(x, y)) pupil.emplace_back(x, y);
  if (pupil.empty()) return check;
  check.confirmed = true;
  check.snapped = true;
  for (const SeedTrial& seed : plan.seeds)
    if (seed.report.outcome == EyeOutcome::PupilFound) {
      check.searchAccepted = true;
      check.circularity = seed.report.search.circularity;
    }
  check.reachesRegionEdge = region.touchesBox;
  check.column = region.centreX + 0.5;
  check.row = region.centreY + 0.5;
  check.radius = std::sqrt(static_cast<double>(pupil.size()) / 3.141592653589793);
  MeasureSurroundings(picture, pupil, &check);
  return check;
}

}  // namespace

PupilCheck CheckPupilAt(const PictureView& picture, int64_t column, int64_t row, bool onlyRoundPupils) {
  PupilCheck check;
  check.column = column + 0.5;
  check.row = row + 0.5;
  // The filter's work at this seed, on a copy of just its region (the same
  // pixels it would see in the whole picture).
  const SeedTrial trial = TrySeed(PixelGrid(picture.width, picture.height, picture.pixels),
                                  static_cast<int32_t>(column), static_cast<int32_t>(row));
  if (!trial.corrected) return check;
  const EyeReport& report = trial.report;

  // What the filter would correct: the pupil it found or the disc it kept.
  const int32_t regionWidth = report.region.right - report.region.left;
  const int32_t regionHeight = report.region.bottom - report.region.top;
  std::vector<std::pair<int64_t, int64_t>> pupil;
  double sumColumn = 0.0, sumRow = 0.0;
  for (int32_t y = 0; y < regionHeight; ++y) {
    for (int32_t x = 0; x < regionWidth; ++x) {
      if (report.pupilMask[static_cast<size_t>(y) * regionWidth + x] == 0) continue;
      const int64_t pictureColumn = report.region.left + x, pictureRow = report.region.top + y;
      pupil.emplace_back(pictureColumn, pictureRow);
      sumColumn += pictureColumn + 0.5;
      sumRow += pictureRow + 0.5;
      // An edge of the region that is not the picture's edge.
      if ((x == 0 && pictureColumn > 0) || (y == 0 && pictureRow > 0) ||
          (x == regionWidth - 1 && pictureColumn < picture.width - 1) ||
          (y == regionHeight - 1 && pictureRow < picture.height - 1))
        check.reachesRegionEdge = true;
    }
  }
  if (pupil.empty()) return check;
  check.searchAccepted = report.outcome == EyeOutcome::PupilFound;
  if (onlyRoundPupils && !check.searchAccepted) return check;
  if (check.searchAccepted) {
    check.circularity = report.search.circularity;
    check.confirmed = true;
  } else {
    // The last disc is the first that held too little red (unless it reached
    // the largest radius): the red reaches about one step less.
    const bool stoppedEarly = DiscHoldsTooLittleRed(report.discRedCount, DiscExpectedCount(report.discRadius));
    check.confirmed = report.discRadius - (stoppedEarly ? 2 : 0) >= 3;
  }
  check.column = sumColumn / static_cast<double>(pupil.size());
  check.row = sumRow / static_cast<double>(pupil.size());
  check.radius = std::sqrt(static_cast<double>(pupil.size()) / 3.141592653589793);
  const bool discReachedLast = report.discRadius >= kLastDiscRadius &&
                               !DiscHoldsTooLittleRed(report.discRedCount, DiscExpectedCount(report.discRadius));
  const bool large =
      !check.searchAccepted && (discReachedLast || RedGoesOn(picture, check.column, check.row, report.discRadius + 2));
  if (large) MeasureLargePupil(picture, &check, &pupil);
  MeasureSurroundings(picture, pupil, &check);
  if (!check.searchAccepted && !large) {
    // A disc re-centred on its red, where red inside and none around say the
    // pupil is at least as well.
    PupilCheck moved = check;
    CentreOnRed(picture, &moved);
    MeasureSurroundings(picture, pupil, &moved);
    if (moved.ringRedFraction <= check.ringRedFraction) check = moved;
  }
  return check;
}

namespace {

// The flash's red from the back of the eye is red to crimson; red of an
// orange hue (green more than a tenth of red above blue) is skin, hair, a
// brown iris around a dark pupil, or a flame.
constexpr double kMostGreenOverBlue = 0.1;

bool RedEyeHue(const PupilCheck& check) { return check.innerGreenOverBlue <= kMostGreenOverBlue; }

}  // namespace

double ScoreInEyeBox(const PupilCheck& check, const EyeBox& eye) {
  if (!check.confirmed) return 0.0;
  const double boxSize = std::max(1.0, std::min(eye.box.width, eye.box.height));
  // A pupil is a small part of an eye box, and lies in it.
  const double relativeRadius = check.radius / boxSize;
  if (relativeRadius < 0.02 || relativeRadius > 0.3) return 0.0;
  const double marginX = kBoxMargin * eye.box.width, marginY = kBoxMargin * eye.box.height;
  if (check.column < eye.box.left - marginX || check.column > eye.box.left + eye.box.width + marginX ||
      check.row < eye.box.top - marginY || check.row > eye.box.top + eye.box.height + marginY)
    return 0.0;
  if (check.reachesRegionEdge && check.searchAccepted) return 0.0;
  if (!RedEyeHue(check)) return 0.0;
  const double contrast = check.innerRedness / std::max(check.ringRedness, 0.3);
  // Red that goes on around it (lips, a flushed cheek, clothing) is no pupil.
  if (contrast < 1.5 || check.innerRedness < 0.8 || check.ringRedFraction > 0.5) return 0.0;
  // A disc the search fell back to must be clearly red against a ring that is
  // not (a small pupil the search could not outline, or one wider than its window).
  if (!check.searchAccepted && (check.innerRedness < 1.5 || contrast < 2.0 || check.ringRedFraction > 0.2))
    return 0.0;
  double score = eye.fromEyeDetector ? 0.35 : 0.25;
  score += check.searchAccepted ? 0.2 : 0.05;
  score += 0.2 * Clamp01((contrast - 1.5) / 1.5);
  score += 0.1 * Clamp01(1.0 - check.ringRedFraction / 0.4);
  score += 0.1 * Clamp01((check.innerRedness - 0.8) / 1.2);
  if (check.glint) score += 0.05;
  // The flash leaves its glint on nearly every red pupil: red without one (a
  // shadowed eye corner, a lash line) ranks below a pupil with one.
  return Clamp01(score) * (check.glint ? 1.0 : 0.85);
}

namespace {

// A pixel of a dimly red pupil: red as the filter counts red, not too dark
// to tell, and of a red eye's hue.
bool IsDimPupilRed(const uint8_t* bgr) {
  return CountsAsRed(bgr) && bgr[2] >= 60 && bgr[1] - bgr[0] <= kMostGreenOverBlue * bgr[2];
}

// A pupil too faintly red for the filter's search to outline (it corrects
// only a pixel or two there), inside an eye the detector found: the dim red
// pixels joined to the seed, with the holes they enclose (the glint), must be
// small and round, set in a ring that is not red and brighter, hold a glint,
// and enclose nothing darker than themselves (a brown iris around a dark
// pupil encloses the pupil). The red itself must be among the darkest
// twentieth of the eye box (`boxLuma`, sorted): a pupil is darker than the
// iris around it, a pink eye corner is not. Measured as CheckPupilAt
// measures; `confirmed` when all of that holds and the filter's dry run there
// corrects red.
PupilCheck CheckDimPupilAt(const PictureView& picture, int64_t seedColumn, int64_t seedRow, double boxSize,
                           const std::vector<double>& boxLuma) {
  PupilCheck check;
  const PixelReader reader(picture);
  // The seed on the nearest dim red pixel within two pixels.
  bool onRed = false;
  for (int64_t distance = 0; distance <= 2 && !onRed; ++distance)
    for (int64_t dy = -distance; dy <= distance && !onRed; ++dy)
      for (int64_t dx = -distance; dx <= distance && !onRed; ++dx)
        if (reader.Inside(seedColumn + dx, seedRow + dy) && IsDimPupilRed(reader.At(seedColumn + dx, seedRow + dy))) {
          seedColumn += dx;
          seedRow += dy;
          onRed = true;
        }
  if (!onRed) return check;
  // The window the pupil must fit in: a pupil is at most a fifth of its eye box.
  const int64_t reach = std::max<int64_t>(3, static_cast<int64_t>(std::ceil(0.2 * boxSize)));
  const int64_t side = 2 * reach + 1, left = seedColumn - reach, top = seedRow - reach;
  enum : uint8_t { kOutside = 0, kRed = 1 };
  std::vector<uint8_t> cell(static_cast<size_t>(side * side), kOutside);
  auto index = [&](int64_t x, int64_t y) { return static_cast<size_t>((y - top) * side + (x - left)); };
  std::vector<std::pair<int64_t, int64_t>> stack{{seedColumn, seedRow}}, red;
  cell[index(seedColumn, seedRow)] = kRed;
  int64_t minX = seedColumn, maxX = seedColumn, minY = seedRow, maxY = seedRow;
  while (!stack.empty()) {
    const auto [x, y] = stack.back();
    stack.pop_back();
    red.emplace_back(x, y);
    minX = std::min(minX, x), maxX = std::max(maxX, x), minY = std::min(minY, y), maxY = std::max(maxY, y);
    for (int64_t dy = -1; dy <= 1; ++dy)
      for (int64_t dx = -1; dx <= 1; ++dx) {
        const int64_t nx = x + dx, ny = y + dy;
        if (!reader.Inside(nx, ny) || !IsDimPupilRed(reader.At(nx, ny))) continue;
        // Red that reaches the window's edge goes on beyond a pupil's size.
        if (nx <= left || ny <= top || nx >= left + side - 1 || ny >= top + side - 1) return check;
        if (cell[index(nx, ny)] != kOutside) continue;
        cell[index(nx, ny)] = kRed;
        stack.emplace_back(nx, ny);
      }
  }
  // The pupil: the red closed (a ring of red around a glint is often open
  // on one side) and its holes filled.
  const int64_t width = maxX - minX + 1, height = maxY - minY + 1;
  cv::Mat mask = cv::Mat::zeros(static_cast<int>(height + 4), static_cast<int>(width + 4), CV_8U);
  for (const auto& [x, y] : red) mask.at<uint8_t>(static_cast<int>(y - minY + 2), static_cast<int>(x - minX + 2)) = 255;
  cv::morphologyEx(mask, mask, cv::MORPH_CLOSE, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3)));
  cv::Mat outside = mask.clone();
  cv::floodFill(outside, cv::Point(0, 0), 128);
  std::vector<std::pair<int64_t, int64_t>> pupil = red;
  double redLuma = 0.0, holeLuma = 0.0;
  for (const auto& [x, y] : red) redLuma += Luma(reader.At(x, y));
  size_t holes = 0;
  for (int y = 0; y < outside.rows; ++y)
    for (int x = 0; x < outside.cols; ++x) {
      const int64_t column = minX + x - 2, row = minY + y - 2;
      if (outside.at<uint8_t>(y, x) == 128 || !reader.Inside(column, row)) continue;
      const bool isRed = column >= left && row >= top && column < left + side && row < top + side &&
                         cell[index(column, row)] == kRed;
      if (isRed) continue;
      pupil.emplace_back(column, row);
      holeLuma += Luma(reader.At(column, row));
      ++holes;
    }
  redLuma /= static_cast<double>(red.size());
  const auto darker = std::lower_bound(boxLuma.begin(), boxLuma.end(), redLuma) - boxLuma.begin();
  if (static_cast<double>(darker) > 0.05 * static_cast<double>(boxLuma.size())) return check;
  const double area = static_cast<double>(pupil.size());
  // Big enough to be more than noise, round, and enclosing only brighter pixels (a glint).
  if (area < 6 || std::max(width, height) > 1.6 * std::min(width, height) + 1 || area < 0.55 * width * height)
    return check;
  if (holes > 0 && (holeLuma / static_cast<double>(holes) < redLuma + 20 || holes > 0.4 * area)) return check;
  double sumColumn = 0.0, sumRow = 0.0;
  for (const auto& [x, y] : pupil) sumColumn += x + 0.5, sumRow += y + 0.5;
  check.column = sumColumn / area;
  check.row = sumRow / area;
  check.radius = std::sqrt(area / 3.141592653589793);
  MeasureSurroundings(picture, pupil, &check);
  const double contrast = check.innerRedness / std::max(check.ringRedness, 0.3);
  if (!check.glint || contrast < 1.4 || check.ringRedFraction > 0.15 || check.innerLuma > 0.9 * check.ringLuma)
    return check;
  // The filter, seeded there, corrects red of this pupil.
  const int64_t centreColumn = static_cast<int64_t>(check.column), centreRow = static_cast<int64_t>(check.row);
  const SeedTrial trial = TrySeed(PixelGrid(picture.width, picture.height, picture.pixels),
                                  static_cast<int32_t>(centreColumn), static_cast<int32_t>(centreRow));
  bool correctsRed = false;
  if (trial.corrected)
    for (const auto& [x, y] : red)
      correctsRed = correctsRed || (trial.InRegion(static_cast<int32_t>(x), static_cast<int32_t>(y)) &&
                                    trial.OutputAt(static_cast<int32_t>(x), static_cast<int32_t>(y))[2] !=
                                        reader.At(x, y)[2]);
  check.confirmed = correctsRed;
  return check;
}

// Confidence of a dim pupil inside an eye box the detector found: above the
// default bar, below every pupil the filter's search outlines.
double ScoreDimPupil(const PupilCheck& check, const EyeBox& eye) {
  if (!check.confirmed || !eye.fromEyeDetector) return 0.0;
  const double boxSize = std::max(1.0, std::min(eye.box.width, eye.box.height));
  if (check.radius / boxSize < 0.04) return 0.0;
  const double marginX = kBoxMargin * eye.box.width, marginY = kBoxMargin * eye.box.height;
  if (check.column < eye.box.left - marginX || check.column > eye.box.left + eye.box.width + marginX ||
      check.row < eye.box.top - marginY || check.row > eye.box.top + eye.box.height + marginY)
    return 0.0;
  const double contrast = check.innerRedness / std::max(check.ringRedness, 0.3);
  return 0.5 + 0.1 * Clamp01((contrast - 1.4) / 1.4) + 0.05 * Clamp01(1.0 - check.ringRedFraction / 0.15);
}

// The best confirmed pupil of one eye box, in the picture's pixels; confidence 0 when none.
// `partial`: set when the best is only part of a pupil (red around it).
Suggestion FindPupilInEyeBox(const PictureView& picture, const EyeBox& eye, bool* partial) {
  *partial = false;
  const cv::Mat stored(picture.height, picture.width, CV_8UC3, const_cast<uint8_t*>(picture.pixels),
                       PackedDibStride(picture.width));
  const PixelGrid grid(picture.width, picture.height, picture.pixels);
  const SnapSettings snap = SnapSettingsFor(picture.width, picture.height);
  Suggestion best;
  {
    // Seeds come from the box grown by the margin a pupil may stand outside
    // it (an eye box is often off the pupil by a fraction of its size).
    const PixelBox grown{eye.box.left - kBoxMargin * eye.box.width, eye.box.top - kBoxMargin * eye.box.height,
                         (1 + 2 * kBoxMargin) * eye.box.width, (1 + 2 * kBoxMargin) * eye.box.height};
    const cv::Rect box = ClippedRect(picture, grown);
    if (box.empty()) return best;
    if (DebugWanted())
      std::fprintf(stderr, "box %d,%d %dx%d detector=%d\n", box.x, box.y, box.width, box.height, eye.fromEyeDetector);
    // The eye box at about 48 pixels across: enough to tell a pupil, cheap to scan.
    const double scale = std::min(1.0, 62.0 / std::max(box.width, box.height));
    const cv::Rect storedBox(box.x, picture.height - box.y - box.height, box.width, box.height);
    cv::Mat patch;
    if (scale < 1.0)
      cv::resize(stored(storedBox), patch, cv::Size(), scale, scale, cv::INTER_AREA);
    else
      patch = stored(storedBox).clone();
    cv::flip(patch, patch, 0);
    const double scaleX = static_cast<double>(box.width) / patch.cols;
    const double scaleY = static_cast<double>(box.height) / patch.rows;
    cv::Mat redness = RednessMap(patch);
    const double sigma = std::max(0.8, patch.cols / 42.0);
    cv::GaussianBlur(redness, redness, cv::Size(0, 0), sigma);
    // Seeds: local maxima of the smoothed redness away from the box's border.
    cv::Mat widest;
    cv::dilate(redness, widest, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(5, 5)));
    struct Seed {
      float value;
      int x, y;
    };
    std::vector<Seed> seeds;
    // Away from the grown box's border, where a maximum is only the edge of something larger.
    const int marginX = std::max(1, patch.cols / 20), marginY = std::max(1, patch.rows / 20);
    for (int y = marginY; y < patch.rows - marginY; ++y)
      for (int x = marginX; x < patch.cols - marginX; ++x)
        if (redness.at<float>(y, x) >= widest.at<float>(y, x)) seeds.push_back({redness.at<float>(y, x), x, y});
    std::sort(seeds.begin(), seeds.end(), [](const Seed& a, const Seed& b) { return a.value > b.value; });
    if (seeds.size() > 6) seeds.resize(6);
    const PixelReader reader(picture);
    std::vector<std::pair<int64_t, int64_t>> tried;
    std::vector<PupilCheck> scored;  // the seeds' pupils that scored
    PupilCheck bestCheck;
    const int64_t nudge = 1 + box.width / 16;
    for (const Seed& seed : seeds) {
      int64_t column = std::min<int64_t>(picture.width - 1, box.x + static_cast<int64_t>((seed.x + 0.5) * scaleX));
      int64_t row = std::min<int64_t>(picture.height - 1, box.y + static_cast<int64_t>((seed.y + 0.5) * scaleY));
      // The reddest full-size pixel close by (the nearest of equals): the
      // search wants its seed on the pupil.
      double reddest = -1.0;
      const int64_t fromColumn = column, fromRow = row;
      for (int64_t y = fromRow - nudge; y <= fromRow + nudge; ++y)
        for (int64_t x = fromColumn - nudge; x <= fromColumn + nudge; ++x) {
          if (!reader.Inside(x, y)) continue;
          const double value = Redness(reader.At(x, y)) - 0.01 * std::hypot(x - fromColumn, y - fromRow);
          if (value > reddest) {
            reddest = value;
            column = x;
            row = y;
          }
        }
      PupilCheck check = CheckPupilAt(picture, column, row);
      double score = ScoreInEyeBox(check, eye);
      // A seed just off a small pupil: the search may take it from a neighbour.
      if (!check.confirmed && reddest >= 1.0) {
        for (const auto& [dx, dy] : {std::pair{2, 0}, std::pair{-2, 0}, std::pair{0, 2}, std::pair{0, -2}}) {
          if (!reader.Inside(column + dx, row + dy)) continue;
          const PupilCheck moved = CheckPupilAt(picture, column + dx, row + dy);
          const double movedScore = ScoreInEyeBox(moved, eye);
          if (movedScore > score) {
            check = moved;
            score = movedScore;
          }
        }
      }
      DebugPrint("eye", check, score);
      if (score > best.confidence) {
        best = {check.column, check.row, check.radius, score, SuggestionSource::EyeBox};
        bestCheck = check;
      }
      if (score > 0.0) scored.push_back(check);
      tried.push_back({column, row});
    }
    // Red around the best (its ring partly red) says it is only part of a
    // pupil: the larger pupil holding its centre, with a ring that is not
    // red, is the whole one (a soft large pupil the search outlines in part).
    if (best.confidence > 0.0 && bestCheck.ringRedFraction > kPartRingRed) {
      *partial = true;
      for (const PupilCheck& whole : scored)
        if (whole.ringRedFraction <= 0.1 && whole.radius > bestCheck.radius &&
            std::hypot(whole.column - bestCheck.column, whole.row - bestCheck.row) <= whole.radius) {
          best = {whole.column, whole.row, whole.radius, best.confidence, SuggestionSource::EyeBox};
          *partial = false;
          break;
        }
    }
    // No seed gave a pupil the filter outlines: a dimly red one, in an eye the detector found.
    if (best.confidence == 0.0 && eye.fromEyeDetector) {
      std::vector<double> boxLuma;
      boxLuma.reserve(static_cast<size_t>(patch.cols) * patch.rows);
      for (int y = 0; y < patch.rows; ++y)
        for (int x = 0; x < patch.cols; ++x) boxLuma.push_back(Luma(patch.ptr<uint8_t>(y) + 3 * x));
      std::sort(boxLuma.begin(), boxLuma.end());
      for (const auto& [column, row] : tried) {
        const PupilCheck check =
            CheckDimPupilAt(picture, column, row, std::min(eye.box.width, eye.box.height), boxLuma);
        const double score = ScoreDimPupil(check, eye);
        DebugPrint("eye(dim)", check, score);
        if (score > best.confidence) best = {check.column, check.row, check.radius, score, SuggestionSource::EyeBox};
      }
    }
    // No seed of its own worked: where the edit would snap the reddest seed
    // to (the seeds that make the filter correct the red pupil near it).
    if (best.confidence == 0.0 && !seeds.empty()) {
      const int64_t column = std::min<int64_t>(picture.width - 1, box.x + static_cast<int64_t>((seeds[0].x + 0.5) * scaleX));
      const int64_t row = std::min<int64_t>(picture.height - 1, box.y + static_cast<int64_t>((seeds[0].y + 0.5) * scaleY));
      const EyePlan plan = PlanEye(grid, column + 0.5, row + 0.5, snap);
      if (plan.kind == PlanKind::Pupil && plan.pupil) {
        const PupilCheck check = CheckPlannedPupil(picture, plan);
        const double score = ScoreInEyeBox(check, eye);
        DebugPrint("eye(snapped)", check, score);
        if (score > 0.0) best = {check.column, check.row, check.radius, score, SuggestionSource::EyeBox};
      }
    }
  }
  return best;
}

}  // namespace

std::vector<Suggestion> FindPupilsInEyeBoxes(const PictureView& picture, const std::vector<EyeBox>& eyes) {
  std::vector<Suggestion> found;
  for (const EyeBox& eye : eyes) {
    const double side = std::max(eye.box.width, eye.box.height);
    Suggestion best;
    bool partial = false;
    if (side <= kEyeBoxSide) best = FindPupilInEyeBox(picture, eye, &partial);
    // A large eye (a close-up, or any eye of a photo of many megapixels):
    // looked at reduced until the box is kEyeBoxSide across, where a wide
    // pupil suits the filter's window; where that finds only part of a pupil,
    // or none in a box the eye detector found, at half that, where a small
    // soft pupil is as sharp as in a small photo.
    LocalView previous;  // the view at kEyeBoxSide, once made
    for (const double target : {kEyeBoxSide, kEyeBoxSide / 2}) {
      if ((best.confidence > 0.0 && !partial) || side <= target) break;
      if (target < kEyeBoxSide && !partial && !eye.fromEyeDetector) break;
      const double margin = 0.75 * side;
      LocalView local;
      if (previous.view.width > 0) {
        // Half of the view already made (far less to read than the picture),
        // its place and scale then given against the picture.
        local = MakeLocalView(previous.view, {0, 0, 1.0 * previous.view.width, 1.0 * previous.view.height},
                              target / kEyeBoxSide);
        local.left = previous.left + local.left / previous.scaleX;
        local.top = previous.top + local.top / previous.scaleY;
        local.scaleX *= previous.scaleX;
        local.scaleY *= previous.scaleY;
      } else {
        local = MakeLocalView(
            picture,
            {eye.box.left - margin, eye.box.top - margin, eye.box.width + 2 * margin, eye.box.height + 2 * margin},
            target / side);
      }
      if (local.view.width == 0) break;
      EyeBox localEye = eye;
      localEye.box = {(eye.box.left - local.left) * local.scaleX, (eye.box.top - local.top) * local.scaleY,
                      eye.box.width * local.scaleX, eye.box.height * local.scaleY};
      bool localPartial = false;
      const Suggestion here = local.ToPicture(FindPupilInEyeBox(local.view, localEye, &localPartial));
      // A whole pupil over part of one; else the first found.
      if (here.confidence > 0.0 && (best.confidence == 0.0 || (partial && !localPartial))) {
        best = here;
        partial = localPartial;
      }
      previous = std::move(local);
    }
    if (best.confidence > 0.0) found.push_back(best);
  }
  return found;
}

namespace {

// A round red blob of the reduced copy, before the filter's check.
struct Blob {
  double column, row;  // centre, picture pixels
  double radius;       // picture pixels
  int area;            // reduced-copy pixels
  bool inPattern = false;  // one of several alike blobs close together (beads, dots of a print)
};

// Without a face around it, a blob must look like a pupil on its own: the
// search accepts it as round, it is clearly red against a ring that is not,
// and it shows the flash's glint.
bool LooksLikePupil(const PupilCheck& check, const Blob& blob) {
  if (!(check.searchAccepted || check.snapped) || check.reachesRegionEdge || blob.inPattern || !check.glint ||
      !RedEyeHue(check))
    return false;
  const double contrast = check.innerRedness / std::max(check.ringRedness, 0.5);
  return check.innerRedness >= 2.0 && contrast >= 3.0 && check.ringRedFraction <= 0.15;
}

// Confidence of a blob that looks like a pupil; a partner (the other eye)
// is what lifts it over the default bar.
double BlobScore(const PupilCheck& check, bool partner) {
  const double contrast = check.innerRedness / std::max(check.ringRedness, 0.5);
  double score = 0.3;
  score += 0.1 * Clamp01((contrast - 3.0) / 4.0);
  score += 0.05 * Clamp01(1.0 - check.ringRedFraction / 0.15);
  score += partner ? 0.3 : 0.0;
  return Clamp01(score);
}

}  // namespace

std::vector<Suggestion> FindRedBlobPupils(const ReducedPicture& reduced, const PictureView& picture,
                                          const std::vector<PixelBox>& skip) {
  const cv::Mat& copy = reduced.bgr;
  const double toPicture = 1.0 / reduced.scale;
  // Strongly red pixels that are not too dark to tell.
  cv::Mat red(copy.size(), CV_8U);
  for (int y = 0; y < copy.rows; ++y) {
    const uint8_t* from = copy.ptr<uint8_t>(y);
    uint8_t* to = red.ptr<uint8_t>(y);
    for (int x = 0; x < copy.cols; ++x, from += 3) {
      const int blue = from[0], green = from[1], redValue = from[2];
      to[x] = redValue >= 60 && redValue * redValue >= 2 * (green * green + blue * blue + 1) ? 255 : 0;
    }
  }
  cv::Mat labels, stats, centroids;
  const int count = cv::connectedComponentsWithStats(red, labels, stats, centroids, 8, CV_32S);
  const double largestArea = std::pow(std::max(copy.cols, copy.rows) / 10.0, 2.0);
  std::vector<Blob> blobs;
  for (int label = 1; label < count; ++label) {
    const int area = stats.at<int>(label, cv::CC_STAT_AREA);
    const int width = stats.at<int>(label, cv::CC_STAT_WIDTH), height = stats.at<int>(label, cv::CC_STAT_HEIGHT);
    if (area < 2 || area > largestArea) continue;
    // Round: about as wide as tall and filling most of its box.
    if (std::max(width, height) > 2 * std::min(width, height) + 1) continue;
    if (area < 0.45 * width * height) continue;
    // The seed: the blob's red pixel nearest its centre (the centre itself
    // may be the glint, which is not red).
    const double centreX = centroids.at<double>(label, 0), centreY = centroids.at<double>(label, 1);
    const int left = stats.at<int>(label, cv::CC_STAT_LEFT), top = stats.at<int>(label, cv::CC_STAT_TOP);
    double nearest = 1e300, seedX = centreX, seedY = centreY;
    for (int y = top; y < top + height; ++y)
      for (int x = left; x < left + width; ++x) {
        if (labels.at<int>(y, x) != label) continue;
        const double distance = (x - centreX) * (x - centreX) + (y - centreY) * (y - centreY);
        if (distance < nearest) {
          nearest = distance;
          seedX = x;
          seedY = y;
        }
      }
    const double column = (seedX + 0.5) * toPicture, row = (seedY + 0.5) * toPicture;
    if (InsideAny(skip, column, row)) continue;
    blobs.push_back({column, row, std::sqrt(area / 3.141592653589793) * toPicture, area});
  }
  // Several alike blobs close together are a pattern, not a pair of eyes.
  for (Blob& blob : blobs) {
    int alike = 0;
    for (const Blob& other : blobs) {
      if (&other == &blob) continue;
      const double ratio = other.radius / blob.radius;
      if (ratio < 0.6 || ratio > 1.7) continue;
      if (std::hypot(other.column - blob.column, other.row - blob.row) < 6.0 * blob.radius + 2.0 * toPicture) ++alike;
    }
    blob.inPattern = alike >= 2;
  }
  // Before the filter's check, what the copy already tells: the search only
  // accepts pupils that fit its window, and a pupil's ring is not red.
  std::erase_if(blobs, [&](const Blob& blob) {
    // Wider than a pupil can be in this picture (an eighth of its shorter
    // side, and 160 pixels: a close-up's pupil at 24 MP).
    if (blob.inPattern || blob.radius > std::min(std::min(picture.width, picture.height) / 8.0, 160.0)) return true;
    const double copyRadius = blob.radius * reduced.scale;
    const double inner = std::max(1.6 * copyRadius, copyRadius + 1.0), outer = std::max(2.6 * copyRadius, copyRadius + 2.5);
    const int centreX = static_cast<int>(blob.column * reduced.scale), centreY = static_cast<int>(blob.row * reduced.scale);
    const int reach = static_cast<int>(std::ceil(outer));
    int ring = 0, redInRing = 0;
    for (int y = std::max(0, centreY - reach); y <= std::min(red.rows - 1, centreY + reach); ++y)
      for (int x = std::max(0, centreX - reach); x <= std::min(red.cols - 1, centreX + reach); ++x) {
        const double squared = (x - centreX) * (x - centreX) + (y - centreY) * (y - centreY);
        if (squared < inner * inner || squared > outer * outer) continue;
        ++ring;
        if (red.at<uint8_t>(y, x) != 0) ++redInRing;
      }
    return ring == 0 || redInRing > 0.3 * ring;
  });
  // The largest first; bounded work on photos full of red.
  std::sort(blobs.begin(), blobs.end(), [](const Blob& a, const Blob& b) { return a.area > b.area; });
  if (blobs.size() > 32) blobs.resize(32);

  std::vector<PupilCheck> checks;
  int plansLeft = 16;
  // The check of a blob on the picture reduced by `scale`, given in picture
  // pixels; with `plans`, where the search refuses the seed, the pupil the
  // edit would snap it to (while `plans` last).
  auto checkReduced = [&](const Blob& blob, double scale, int* plans) {
    const double reach = (kRegionMargin + 10) / scale;
    const LocalView local = MakeLocalView(picture, {blob.column - reach, blob.row - reach, 2 * reach, 2 * reach}, scale);
    PupilCheck check;
    if (local.view.width == 0) return check;
    const int64_t column =
        std::clamp<int64_t>(static_cast<int64_t>((blob.column - local.left) * local.scaleX), 0, local.view.width - 1);
    const int64_t row =
        std::clamp<int64_t>(static_cast<int64_t>((blob.row - local.top) * local.scaleY), 0, local.view.height - 1);
    check = CheckPupilAt(local.view, column, row, true);
    if (!check.searchAccepted && plans != nullptr && *plans > 0) {
      --*plans;
      const EyePlan planned = PlanEye(PixelGrid(local.view.width, local.view.height, local.view.pixels), column + 0.5,
                                      row + 0.5, SnapSettingsFor(local.view.width, local.view.height));
      if (planned.kind == PlanKind::Pupil && planned.pupil) check = CheckPlannedPupil(local.view, planned);
    }
    const Suggestion where = local.ToPicture({check.column, check.row, check.radius, 0.0, SuggestionSource::RedBlob});
    check.column = where.column;
    check.row = where.row;
    check.radius = where.radius;
    return check;
  };
  for (const Blob& blob : blobs) {
    if (blob.radius <= kBlobCheckRadius) {
      const int64_t column = std::clamp<int64_t>(static_cast<int64_t>(blob.column), 0, picture.width - 1);
      const int64_t row = std::clamp<int64_t>(static_cast<int64_t>(blob.row), 0, picture.height - 1);
      PupilCheck check = CheckPupilAt(picture, column, row, true);
      // A soft pupil the search refuses at this size may be taken at half of it.
      if (!check.searchAccepted && blob.radius >= kBlobCheckRadius / 2) check = checkReduced(blob, 0.5, nullptr);
      checks.push_back(check);
      continue;
    }
    // A large blob is checked reduced, so that it suits the filter's window
    // as a small one does; a seed off the centre of a large soft pupil goes
    // where the edit would snap it (for the largest blobs, checked first).
    checks.push_back(checkReduced(blob, kBlobCheckRadius / blob.radius, &plansLeft));
  }
  std::vector<bool> pupilLike(blobs.size());
  for (size_t i = 0; i < blobs.size(); ++i) pupilLike[i] = LooksLikePupil(checks[i], blobs[i]);
  std::vector<Suggestion> found;
  for (size_t i = 0; i < blobs.size(); ++i) {
    const PupilCheck& check = checks[i];
    if (!pupilLike[i]) {
      DebugPrint(blobs[i].inPattern ? "blob(pattern)" : "blob", check, 0.0);
      if (DebugWanted())
        std::fprintf(stderr, "  (blob radius %.1f at %.1f,%.1f)\n", blobs[i].radius, blobs[i].column, blobs[i].row);
      continue;
    }
    // A partner: another confirmed red pupil of about the same size, as far as
    // eyes of one face are apart and not steeply above or below. A pupil's
    // size is the larger of what the check found and the blob's: on a soft
    // large pupil the check may outline only part of it.
    bool partner = false;
    const double size = std::max(check.radius, blobs[i].radius);
    for (size_t j = 0; j < blobs.size() && !partner; ++j) {
      if (j == i || !pupilLike[j]) continue;
      const PupilCheck& other = checks[j];
      const double ratio = std::max(other.radius, blobs[j].radius) / std::max(size, 0.5);
      const double dx = other.column - check.column, dy = other.row - check.row;
      const double distance = std::hypot(dx, dy);
      partner = ratio > 0.6 && ratio < 1.7 && distance > 5.0 * size && distance < 30.0 * size &&
                std::abs(dy) < 0.7 * std::abs(dx);
    }
    const double score = BlobScore(check, partner);
    DebugPrint(partner ? "blob(pair)" : "blob(alone)", check, score);
    if (DebugWanted())
      std::fprintf(stderr, "  (blob radius %.1f at %.1f,%.1f)\n", blobs[i].radius, blobs[i].column, blobs[i].row);
    if (score > 0.0) found.push_back({check.column, check.row, check.radius, score, SuggestionSource::RedBlob});
  }
  return found;
}

std::vector<Suggestion> MergeSuggestions(std::vector<Suggestion> suggestions, double minConfidence) {
  std::stable_sort(suggestions.begin(), suggestions.end(),
                   [](const Suggestion& a, const Suggestion& b) { return a.confidence > b.confidence; });
  std::vector<Suggestion> kept;
  for (const Suggestion& suggestion : suggestions) {
    if (suggestion.confidence < minConfidence) continue;
    bool same = false;
    for (const Suggestion& better : kept)
      same = same || std::hypot(better.column - suggestion.column, better.row - suggestion.row) <=
                         std::max({better.radius, suggestion.radius, 2.0});
    if (!same) kept.push_back(suggestion);
  }
  return kept;
}

}  // namespace redeye::tool

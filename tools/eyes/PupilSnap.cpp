#include "tools/eyes/PupilSnap.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace redeye::tool {

namespace {


// Strong-red pixels within `radius` of the mark, nearest first.
std::vector<std::pair<int32_t, int32_t>> RedNearMark(const PixelGrid& picture, double markX, double markY,
                                                     int32_t radius) {
  struct Found {
    double distance;
    int32_t x, y;
  };
  std::vector<Found> found;
  const int32_t cx = static_cast<int32_t>(std::floor(markX)), cy = static_cast<int32_t>(std::floor(markY));
  for (int32_t y = std::max(cy - radius, 0); y <= std::min(cy + radius, picture.height - 1); ++y)
    for (int32_t x = std::max(cx - radius, 0); x <= std::min(cx + radius, picture.width - 1); ++x) {
      const double distance = std::hypot(x - cx, y - cy);
      if (distance <= radius && IsStrongRed(picture.At(x, y))) found.push_back({distance, x, y});
    }
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.distance < b.distance; });
  std::vector<std::pair<int32_t, int32_t>> result;
  result.reserve(found.size());
  for (const Found& f : found) result.push_back({f.x, f.y});
  return result;
}

// The red regions met within the radius, nearest first; at most `limit`.
std::vector<RedRegion> RegionsNearMark(const PixelGrid& picture, double markX, double markY,
                                       const SnapSettings& settings, size_t limit) {
  const int32_t cx = static_cast<int32_t>(std::floor(markX)), cy = static_cast<int32_t>(std::floor(markY));
  std::vector<RedRegion> regions;
  for (const auto& [x, y] : RedNearMark(picture, markX, markY, settings.radius)) {
    bool known = false;
    for (const RedRegion& region : regions) known = known || region.IsRed(x, y);
    if (known) continue;
    regions.push_back(FindRedRegion(picture, x, y, cx - settings.searchBox, cy - settings.searchBox,
                                    cx + settings.searchBox + 1, cy + settings.searchBox + 1, kRimPixels));
    if (regions.size() >= limit) break;
  }
  return regions;
}

// The red pixel of `remaining` deepest inside it (farthest from anything
// else, by a 3-4 chamfer distance), ties to the one nearest (towardX, towardY).
// Returns false when `remaining` is empty.
bool DeepestPixel(const RedRegion& region, const std::vector<uint8_t>& remaining, double towardX, double towardY,
                  int32_t* bestX, int32_t* bestY) {
  const int32_t left = std::max(region.left - 1, region.boxLeft), right = std::min(region.right + 1, region.boxRight);
  const int32_t top = std::max(region.top - 1, region.boxTop), bottom = std::min(region.bottom + 1, region.boxBottom);
  const int32_t w = right - left, h = bottom - top;
  constexpr int32_t kFar = std::numeric_limits<int32_t>::max() / 4;
  std::vector<int32_t> distance(static_cast<size_t>(w) * h);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x)
      distance[static_cast<size_t>(y) * w + x] = remaining[region.Index(left + x, top + y)] ? kFar : 0;
  auto at = [&](int32_t x, int32_t y) -> int32_t {
    return x < 0 || y < 0 || x >= w || y >= h ? 0 : distance[static_cast<size_t>(y) * w + x];
  };
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      int32_t& d = distance[static_cast<size_t>(y) * w + x];
      if (d == 0) continue;
      d = std::min({d, at(x - 1, y) + 3, at(x, y - 1) + 3, at(x - 1, y - 1) + 4, at(x + 1, y - 1) + 4});
    }
  int32_t best = 0;
  double bestToward = 0.0;
  for (int32_t y = h - 1; y >= 0; --y)
    for (int32_t x = w - 1; x >= 0; --x) {
      int32_t& d = distance[static_cast<size_t>(y) * w + x];
      if (d == 0) continue;
      d = std::min({d, at(x + 1, y) + 3, at(x, y + 1) + 3, at(x + 1, y + 1) + 4, at(x - 1, y + 1) + 4});
    }
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      const int32_t d = distance[static_cast<size_t>(y) * w + x];
      if (d == 0) continue;
      const double toward = std::hypot(left + x + 0.5 - towardX, top + y + 0.5 - towardY);
      if (d > best || (d == best && toward < bestToward)) {
        best = d, bestToward = toward;
        *bestX = left + x, *bestY = top + y;
      }
    }
  return best > 0;
}

// The red pixel of the region nearest (x, y).
std::pair<int32_t, int32_t> NearestRed(const RedRegion& region, double x, double y) {
  std::pair<int32_t, int32_t> best{region.left, region.top};
  double bestDistance = std::numeric_limits<double>::infinity();
  for (int32_t py = region.top; py < region.bottom; ++py)
    for (int32_t px = region.left; px < region.right; ++px) {
      if (!region.IsRed(px, py)) continue;
      const double distance = std::hypot(px + 0.5 - x, py + 0.5 - y);
      if (distance < bestDistance) bestDistance = distance, best = {px, py};
    }
  return best;
}

// Pupil red pixels, not yet in `fixed`, that the trial leaves without their red.
int64_t RedGained(const RedRegion& pupil, const SeedTrial& trial, const std::vector<uint8_t>& fixed) {
  if (!trial.corrected) return 0;
  int64_t gained = 0;
  const int32_t left = std::max<int32_t>(pupil.left, trial.report.region.left);
  const int32_t right = std::min<int32_t>(pupil.right, trial.report.region.right);
  const int32_t top = std::max<int32_t>(pupil.top, trial.report.region.top);
  const int32_t bottom = std::min<int32_t>(pupil.bottom, trial.report.region.bottom);
  for (int32_t y = top; y < bottom; ++y)
    for (int32_t x = left; x < right; ++x)
      if (pupil.IsRed(x, y) && !fixed[pupil.Index(x, y)] && !IsStrongRed(trial.OutputAt(x, y))) ++gained;
  return gained;
}

// Marks the pupil red pixels the trial leaves without their red as fixed
// (and no longer candidates for a seed).
void MarkFixed(const RedRegion& pupil, const SeedTrial& trial, std::vector<uint8_t>& fixed,
               std::vector<uint8_t>* candidates = nullptr) {
  const int32_t left = std::max<int32_t>(pupil.left, trial.report.region.left);
  const int32_t right = std::min<int32_t>(pupil.right, trial.report.region.right);
  const int32_t top = std::max<int32_t>(pupil.top, trial.report.region.top);
  const int32_t bottom = std::min<int32_t>(pupil.bottom, trial.report.region.bottom);
  for (int32_t y = top; y < bottom; ++y)
    for (int32_t x = left; x < right; ++x)
      if (pupil.IsRed(x, y) && !IsStrongRed(trial.OutputAt(x, y))) {
        fixed[pupil.Index(x, y)] = 1;
        if (candidates != nullptr) (*candidates)[pupil.Index(x, y)] = 0;
      }
}

}  // namespace

SnapSettings SnapSettingsFor(int32_t width, int32_t height) {
  SnapSettings settings;
  const int32_t longer = std::max(width, height);
  const int32_t shorter = std::min(width, height);
  settings.radius = std::max<int32_t>(12, longer / 150);
  // A pupil is at most two thirds of the picture's shorter side (a close-up),
  // and never more than 600 pixels, which bounds the work per mark.
  settings.largestDiameter = std::clamp<int32_t>(shorter * 2 / 3, 160, 600);
  settings.searchBox = std::max<int32_t>(settings.radius * 12, settings.largestDiameter / 2 + settings.radius + 2);
  return settings;
}

int64_t GreyedOutside(const PixelGrid& picture, const SeedTrial& trial, const RedRegion* pupil) {
  if (!trial.corrected) return 0;
  int64_t greyed = 0;
  const host::RECT& region = trial.report.region;
  for (int32_t y = region.top; y < region.bottom; ++y)
    for (int32_t x = region.left; x < region.right; ++x) {
      if (pupil != nullptr && pupil->IsRim(x, y)) continue;
      // The pupil's own darker or pinker edge is reddish; iris, lid and skin are not.
      const uint8_t* before = picture.At(x, y);
      if (pupil != nullptr && IsReddish(before)) continue;
      if (Chroma(before) - Chroma(trial.OutputAt(x, y)) >= 16) ++greyed;
    }
  return greyed;
}

int64_t GreyedOutsideAllowance(const RedRegion& pupil) { return 10 + pupil.filledPixels / 4; }

// Seeds for one pupil (see the header). A speck of red under 12 pixels that
// the mark does not touch must be taken by the filter's search as a round
// pupil, or be a faint pupil (a pixel or two of strong red beside a glint)
// where the filter keeps its smallest disc: a larger disc drawn there means
// reddish skin around the speck, which it would grey.
EyePlan PlanPupil(const PixelGrid& picture, const RedRegion& pupil, int32_t cx, int32_t cy,
                  const SnapSettings& settings) {
  EyePlan plan;
  plan.shape = PupilShape::Round;
  bool touched = false;
  for (int32_t dy = -2; dy <= 2; ++dy)
    for (int32_t dx = -2; dx <= 2; ++dx) touched = touched || pupil.IsFilled(cx + dx, cy + dy);
  const bool searchOnly = pupil.redPixels < 12 && !touched;
  auto Acceptable = [&](const SeedTrial& trial) {
    return !searchOnly || trial.report.outcome == EyeOutcome::PupilFound ||
           (pupil.glintBeside && trial.report.outcome == EyeOutcome::DiscFallback &&
            trial.report.discRadius <= kFirstDiscRadius);
  };
  const int64_t allowance = GreyedOutsideAllowance(pupil);
  std::vector<uint8_t> fixed(pupil.red.size(), 0);

  // The first seed: the best of the click (when on red), the pupil's deepest
  // red pixel and the red pixel nearest its centre.
  std::vector<std::pair<int32_t, int32_t>> firstSeeds;
  if (pupil.IsRed(cx, cy)) firstSeeds.push_back({cx, cy});
  int32_t deepX = 0, deepY = 0;
  if (DeepestPixel(pupil, pupil.red, pupil.centreX, pupil.centreY, &deepX, &deepY)) firstSeeds.push_back({deepX, deepY});
  firstSeeds.push_back(NearestRed(pupil, pupil.centreX, pupil.centreY));
  // When none of those lets the filter's search take the pupil (a seed beside
  // a glint's edge can fall out of its mask), red pixels halfway to the
  // pupil's edge on four sides are tried as well.
  const size_t usualSeeds = firstSeeds.size();
  const double halfRadius = 0.5 * std::sqrt(static_cast<double>(pupil.filledPixels) / 3.141592653589793);
  std::optional<SeedTrial> best;
  int64_t bestGain = 0;
  for (size_t i = 0; i < firstSeeds.size(); ++i) {
    if (i == usualSeeds && halfRadius >= 1.5 && (!best || best->report.outcome != EyeOutcome::PupilFound))
      for (const auto& [dx, dy] : {std::pair{1, 0}, std::pair{0, 1}, std::pair{-1, 0}, std::pair{0, -1}})
        firstSeeds.push_back(NearestRed(pupil, pupil.centreX + dx * halfRadius, pupil.centreY + dy * halfRadius));
    if (std::find(firstSeeds.begin(), firstSeeds.begin() + i, firstSeeds[i]) != firstSeeds.begin() + i) continue;
    SeedTrial trial = TrySeed(picture, firstSeeds[i].first, firstSeeds[i].second);
    ++plan.trials;
    plan.memoryFailed |= trial.report.outcome == EyeOutcome::ImagesFailed;
    const int64_t greyed = GreyedOutside(picture, trial, &pupil);
    const int64_t gain = RedGained(pupil, trial, fixed);
    if (greyed <= allowance && gain > bestGain && Acceptable(trial)) {
      bestGain = gain;
      best = std::move(trial);
      plan.greyedOutside = greyed;
    }
  }
  if (best) {
    MarkFixed(pupil, *best, fixed);
    plan.redFixed = bestGain;
    plan.seeds.push_back(std::move(*best));
  }

  // More seeds where the most red is left, until little is. Candidates are
  // the red pixels neither fixed nor near a refused seed.
  std::vector<uint8_t> candidates(pupil.red.size(), 0);
  for (int32_t y = pupil.top; y < pupil.bottom; ++y)
    for (int32_t x = pupil.left; x < pupil.right; ++x) {
      const size_t i = pupil.Index(x, y);
      candidates[i] = pupil.red[i] && !fixed[i];
    }
  const int64_t enough = pupil.redPixels - pupil.redPixels * 3 / 100;
  const int64_t smallestGain = std::max<int64_t>(2, pupil.redPixels / 200);
  // The filter's largest disc holds about 2600 pixels: a wide pupil may need a seed per 1500 of its red.
  const int maxSeeds = std::max<int>(settings.maxSeeds, static_cast<int>(std::min<int64_t>(pupil.redPixels / 1500, 200)));
  const int maxTrials = std::max(settings.maxTrials, 2 * maxSeeds);
  while (plan.redFixed < enough && static_cast<int>(plan.seeds.size()) < maxSeeds && plan.trials < maxTrials) {
    int32_t x = 0, y = 0;
    if (!DeepestPixel(pupil, candidates, pupil.centreX, pupil.centreY, &x, &y)) break;
    SeedTrial trial = TrySeed(picture, x, y);
    ++plan.trials;
    plan.memoryFailed |= trial.report.outcome == EyeOutcome::ImagesFailed;
    const int64_t greyed = GreyedOutside(picture, trial, &pupil);
    const int64_t gain = RedGained(pupil, trial, fixed);
    if (greyed <= allowance && gain >= smallestGain && Acceptable(trial)) {
      MarkFixed(pupil, trial, fixed, &candidates);
      plan.redFixed += gain;
      plan.greyedOutside += greyed;
      plan.seeds.push_back(std::move(trial));
    } else {
      // Seeds near a refused one would be refused alike.
      for (int32_t dy = -3; dy <= 3; ++dy)
        for (int32_t dx = -3; dx <= 3; ++dx)
          if (pupil.Inside(x + dx, y + dy)) candidates[pupil.Index(x + dx, y + dy)] = 0;
    }
  }
  plan.kind = plan.seeds.empty() ? PlanKind::Refused : PlanKind::Pupil;
  return plan;
}

EyePlan PlanEye(const PixelGrid& picture, double markX, double markY, const SnapSettings& settings) {
  EyePlan plan;
  std::vector<RedRegion> regions = RegionsNearMark(picture, markX, markY, settings, 16);
  if (regions.empty()) {
    plan.kind = PlanKind::NoRed;
    return plan;
  }
  // Pupil-like regions: the one holding the mark first, then the nearest;
  // specks of red far smaller than the largest candidate (in lashes, a lid
  // or a JPEG block beside the pupil) are passed over.
  const int32_t cx = static_cast<int32_t>(std::floor(markX)), cy = static_cast<int32_t>(std::floor(markY));
  std::vector<RedRegion*> round;
  int64_t largest = 0;
  for (RedRegion& region : regions)
    if (ClassifyPupilShape(region, settings.largestDiameter) == PupilShape::Round) {
      round.push_back(&region);
      largest = std::max(largest, region.redPixels);
    }
  std::erase_if(round, [&](const RedRegion* region) { return region->redPixels * 4 < largest; });
  std::stable_partition(round.begin(), round.end(), [&](const RedRegion* region) { return region->IsFilled(cx, cy); });
  if (round.empty()) {
    plan.kind = PlanKind::NotAPupil;
    plan.shape = ClassifyPupilShape(regions.front(), settings.largestDiameter);
    plan.pupil = std::move(regions.front());
    return plan;
  }
  // The first candidate the filter's own search takes for a pupil wins; else
  // the first that can be corrected at all.
  std::optional<EyePlan> fallback;
  int trials = 0;
  bool memoryFailed = false;
  for (size_t i = 0; i < round.size() && i < 3; ++i) {
    EyePlan candidate = PlanPupil(picture, *round[i], cx, cy, settings);
    trials += candidate.trials;
    memoryFailed |= candidate.memoryFailed;
    const bool searched = candidate.kind == PlanKind::Pupil &&
                          candidate.seeds.front().report.outcome == EyeOutcome::PupilFound;
    if (searched || (!fallback && candidate.kind == PlanKind::Pupil) || (!fallback && i + 1 == round.size())) {
      candidate.pupil = std::move(*round[i]);
      if (searched) {
        candidate.trials = trials;
        candidate.memoryFailed = memoryFailed;
        return candidate;
      }
      fallback = std::move(candidate);
    }
  }
  if (!fallback) {
    fallback = EyePlan{};
    fallback->kind = PlanKind::Refused;
    fallback->pupil = std::move(*round.front());
  }
  fallback->trials = trials;
  fallback->memoryFailed = memoryFailed;
  return std::move(*fallback);
}

EyePlan PlanExact(const PixelGrid& picture, double markX, double markY, const SnapSettings& settings) {
  EyePlan plan;
  const int32_t cx = static_cast<int32_t>(std::floor(markX)), cy = static_cast<int32_t>(std::floor(markY));
  std::vector<RedRegion> regions = RegionsNearMark(picture, markX, markY, settings, 1);
  if (!regions.empty()) {
    plan.shape = ClassifyPupilShape(regions.front(), settings.largestDiameter);
    plan.pupil = std::move(regions.front());
  }
  SeedTrial trial = TrySeed(picture, cx, cy);
  ++plan.trials;
  plan.memoryFailed |= trial.report.outcome == EyeOutcome::ImagesFailed;
  plan.greyedOutside = GreyedOutside(picture, trial, plan.pupil ? &*plan.pupil : nullptr);
  if (plan.pupil) {
    std::vector<uint8_t> fixed(plan.pupil->red.size(), 0);
    plan.redFixed = RedGained(*plan.pupil, trial, fixed);
  }
  plan.kind = !plan.pupil ? PlanKind::NoRed : plan.shape == PupilShape::Round ? PlanKind::Pupil : PlanKind::NotAPupil;
  plan.seeds.push_back(std::move(trial));
  return plan;
}

}  // namespace redeye::tool

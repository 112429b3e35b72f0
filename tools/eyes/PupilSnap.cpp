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

// The pixels of a mask over a region deepest inside it: farthest from
// anything else by a 3-4 chamfer distance (the shortest path over the 8
// neighbours, 3 a step along a side, 4 across a corner), the box around the
// region's bounding rectangle counting as outside. Pixels leave the mask one
// by one; the distances are then mended from them outwards, which gives the
// same distances as computing them afresh.
class DeepestInside {
public:
  DeepestInside(const RedRegion& region, const std::vector<uint8_t>& remaining)
      : left_(std::max(region.left - 1, region.boxLeft)), top_(std::max(region.top - 1, region.boxTop)),
        width_(std::min(region.right + 1, region.boxRight) - left_),
        height_(std::min(region.bottom + 1, region.boxBottom) - top_), pitch_(width_ + 2),
        // A border of zeros all round: outside the box counts as outside the mask.
        distance_(static_cast<size_t>(pitch_) * (height_ + 2), 0) {
    constexpr int32_t kFar = std::numeric_limits<int32_t>::max() / 4;
    for (int32_t y = 0; y < height_; ++y)
      for (int32_t x = 0; x < width_; ++x)
        distance_[Index(x, y)] = remaining[region.Index(left_ + x, top_ + y)] ? kFar : 0;
    for (int32_t y = 0; y < height_; ++y)
      for (int32_t x = 0; x < width_; ++x) {
        const size_t i = Index(x, y);
        int32_t& d = distance_[i];
        if (d == 0) continue;
        d = std::min(std::min(std::min(d, distance_[i - 1] + 3),
                              std::min(distance_[i - pitch_] + 3, distance_[i - pitch_ - 1] + 4)),
                     distance_[i - pitch_ + 1] + 4);
      }
    for (int32_t y = height_ - 1; y >= 0; --y)
      for (int32_t x = width_ - 1; x >= 0; --x) {
        const size_t i = Index(x, y);
        int32_t& d = distance_[i];
        if (d == 0) continue;
        d = std::min(std::min(std::min(d, distance_[i + 1] + 3),
                              std::min(distance_[i + pitch_] + 3, distance_[i + pitch_ + 1] + 4)),
                     distance_[i + pitch_ - 1] + 4);
      }
  }

  // Takes picture pixel (x, y) out of the mask; Mend() updates the rest.
  void Remove(int32_t x, int32_t y) {
    x -= left_, y -= top_;
    if (x < 0 || y < 0 || x >= width_ || y >= height_ || distance_[Index(x, y)] == 0) return;
    distance_[Index(x, y)] = 0;
    stale_[y + 1] = 1;
    open_.push_back(static_cast<int32_t>(Index(x, y)));
  }

  void Mend() {
    const int32_t steps[8][2] = {{-pitch_ - 1, 4}, {-pitch_, 3},    {-pitch_ + 1, 4}, {-1, 3},
                                 {1, 3},           {pitch_ - 1, 4}, {pitch_, 3},      {pitch_ + 1, 4}};
    // First in, first out: each pixel is lowered in few steps. The border's
    // zeros are never lowered.
    for (size_t next = 0; next < open_.size(); ++next) {
      const int32_t i = open_[next];
      const int32_t d = distance_[static_cast<size_t>(i)];
      for (const auto& [offset, cost] : steps) {
        int32_t& n = distance_[static_cast<size_t>(i + offset)];
        if (d + cost < n) {
          n = d + cost;
          stale_[static_cast<size_t>((i + offset) / pitch_)] = 1;
          open_.push_back(i + offset);
        }
      }
    }
    open_.clear();
  }

  // The deepest pixel left, ties to the one nearest (towardX, towardY), then
  // the first by rows. Returns false when none is left.
  bool Deepest(double towardX, double towardY, int32_t* bestX, int32_t* bestY) {
    // Each row's largest distance, found again only for rows that changed.
    int32_t deepest = 0;
    for (int32_t y = 0; y < height_; ++y) {
      if (stale_[y + 1]) {
        const int32_t* row = &distance_[Index(0, y)];
        int32_t high = 0;
        for (int32_t x = 0; x < width_; ++x) high = std::max(high, row[x]);
        rowDeepest_[y] = high;
        stale_[y + 1] = 0;
      }
      deepest = std::max(deepest, rowDeepest_[y]);
    }
    if (deepest <= 0) return false;
    double bestToward = std::numeric_limits<double>::infinity();
    for (int32_t y = 0; y < height_; ++y) {
      if (rowDeepest_[y] != deepest) continue;
      for (int32_t x = 0; x < width_; ++x) {
        if (distance_[Index(x, y)] != deepest) continue;
        const double toward = std::hypot(left_ + x + 0.5 - towardX, top_ + y + 0.5 - towardY);
        if (toward < bestToward) bestToward = toward, *bestX = left_ + x, *bestY = top_ + y;
      }
    }
    return true;
  }

private:
  size_t Index(int32_t x, int32_t y) const { return static_cast<size_t>(y + 1) * pitch_ + static_cast<size_t>(x + 1); }

  int32_t left_, top_, width_, height_, pitch_;
  std::vector<int32_t> distance_;
  std::vector<int32_t> rowDeepest_ = std::vector<int32_t>(static_cast<size_t>(height_), 0);
  std::vector<uint8_t> stale_ = std::vector<uint8_t>(static_cast<size_t>(height_) + 2, 1);
  std::vector<int32_t> open_;
};

// The red pixel of the region nearest (x, y), ties to the first by rows.
std::pair<int32_t, int32_t> NearestRed(const RedRegion& region, double x, double y) {
  std::pair<int32_t, int32_t> best{region.left, region.top};
  double bestDistance = std::numeric_limits<double>::infinity();
  for (int32_t py = region.top; py < region.bottom; ++py) {
    const double dy = py + 0.5 - y;
    for (int32_t px = region.left; px < region.right; ++px) {
      if (!region.IsRed(px, py)) continue;
      const double dx = px + 0.5 - x;
      const double distance = dx * dx + dy * dy;
      if (distance < bestDistance) bestDistance = distance, best = {px, py};
    }
  }
  return best;
}

// Pupil red pixels, not yet in `fixed`, that the trial leaves without their
// red. They are marked in `markFixed` and taken out of `candidates` when
// those are given. Only pixels the trial changed can lose their red.
int64_t RedGained(const PixelGrid& picture, const RedRegion& pupil, const SeedTrial& trial,
                  const std::vector<uint8_t>& fixed, std::vector<uint8_t>* markFixed = nullptr,
                  DeepestInside* candidates = nullptr,
                  std::vector<std::pair<int32_t, int32_t>>* gainedPixels = nullptr) {
  if (!trial.corrected) return 0;
  int64_t gained = 0;
  const int32_t left = std::max<int32_t>(pupil.left, trial.changed.left);
  const int32_t right = std::min<int32_t>(pupil.right, trial.changed.right);
  const int32_t top = std::max<int32_t>(pupil.top, trial.changed.top);
  const int32_t bottom = std::min<int32_t>(pupil.bottom, trial.changed.bottom);
  for (int32_t y = top; y < bottom && left < right; ++y) {
    const uint8_t* before = picture.At(left, y);
    const uint8_t* after = trial.OutputAt(left, y);
    const size_t row = pupil.Index(left, y);
    for (int32_t x = left; x < right; ++x, before += 3, after += 3) {
      const size_t i = row + static_cast<size_t>(x - left);
      if (!pupil.red[i] || fixed[i] || (before[0] == after[0] && before[1] == after[1] && before[2] == after[2]) ||
          IsStrongRed(after))
        continue;
      ++gained;
      if (gainedPixels != nullptr) gainedPixels->push_back({x, y});
      if (markFixed != nullptr) (*markFixed)[i] = 1;
      if (candidates != nullptr) candidates->Remove(x, y);
    }
  }
  if (candidates != nullptr) candidates->Mend();
  return gained;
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
  const host::RECT& region = trial.changed;
  for (int32_t y = region.top; y < region.bottom; ++y) {
    const uint8_t* before = picture.At(region.left, y);
    const uint8_t* after = trial.OutputAt(region.left, y);
    for (int32_t x = region.left; x < region.right; ++x, before += 3, after += 3) {
      // Only a changed pixel can have been greyed.
      if (before[0] == after[0] && before[1] == after[1] && before[2] == after[2]) continue;
      if (pupil != nullptr && pupil->IsRim(x, y)) continue;
      // The pupil's own darker or pinker edge is reddish; iris, lid and skin are not.
      if (pupil != nullptr && IsReddish(before)) continue;
      if (Chroma(before) - Chroma(after) >= 16) ++greyed;
    }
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
  // The distances inside the red, kept for the later seeds (the red fixed leaves them).
  DeepestInside candidates(pupil, pupil.red);
  if (candidates.Deepest(pupil.centreX, pupil.centreY, &deepX, &deepY)) firstSeeds.push_back({deepX, deepY});
  firstSeeds.push_back(NearestRed(pupil, pupil.centreX, pupil.centreY));
  // When none of those lets the filter's search take the pupil (a seed beside
  // a glint's edge can fall out of its mask), red pixels halfway to the
  // pupil's edge on four sides are tried as well.
  const size_t usualSeeds = firstSeeds.size();
  // A pupil as wide as the filter's window is never taken by its search.
  const bool fitsWindow = std::max(pupil.right - pupil.left, pupil.bottom - pupil.top) < 2 * kRegionMargin;
  const double halfRadius = 0.5 * std::sqrt(static_cast<double>(pupil.filledPixels) / 3.141592653589793);
  std::optional<SeedTrial> best;
  int64_t bestGain = 0;
  for (size_t i = 0; i < firstSeeds.size(); ++i) {
    if (i == usualSeeds && fitsWindow && halfRadius >= 1.5 && (!best || best->report.outcome != EyeOutcome::PupilFound))
      for (const auto& [dx, dy] : {std::pair{1, 0}, std::pair{0, 1}, std::pair{-1, 0}, std::pair{0, -1}})
        firstSeeds.push_back(NearestRed(pupil, pupil.centreX + dx * halfRadius, pupil.centreY + dy * halfRadius));
    if (std::find(firstSeeds.begin(), firstSeeds.begin() + i, firstSeeds[i]) != firstSeeds.begin() + i) continue;
    SeedTrial trial = TrySeed(picture, firstSeeds[i].first, firstSeeds[i].second);
    ++plan.trials;
    plan.memoryFailed |= trial.report.outcome == EyeOutcome::ImagesFailed;
    const int64_t greyed = GreyedOutside(picture, trial, &pupil);
    const int64_t gain = RedGained(picture, pupil, trial, fixed);
    if (greyed <= allowance && gain > bestGain && Acceptable(trial)) {
      bestGain = gain;
      best = std::move(trial);
      plan.greyedOutside = greyed;
    }
  }
  if (best) {
    RedGained(picture, pupil, *best, fixed, &fixed, &candidates);
    plan.redFixed = bestGain;
    plan.seeds.push_back(std::move(*best));
  }

  // More seeds where the most red is left, until little is. Candidates are
  // the red pixels neither fixed nor near a refused seed.
  const int64_t enough = pupil.redPixels - pupil.redPixels * 3 / 100;
  const int64_t smallestGain = std::max<int64_t>(2, pupil.redPixels / 200);
  // The filter's largest disc holds about 2600 pixels: a wide pupil may need a seed per 1500 of its red.
  const int maxSeeds = std::max<int>(settings.maxSeeds, static_cast<int>(std::min<int64_t>(pupil.redPixels / 1500, 200)));
  const int maxTrials = std::max(settings.maxTrials, 2 * maxSeeds);
  // Red left in specks between the discs already placed: once several seeds
  // in a row gain too little, further ones would too.
  constexpr int kRefusedInARow = 4;
  int refusedInARow = 0;
  while (plan.redFixed < enough && static_cast<int>(plan.seeds.size()) < maxSeeds && plan.trials < maxTrials &&
         refusedInARow < kRefusedInARow) {
    int32_t x = 0, y = 0;
    if (!candidates.Deepest(pupil.centreX, pupil.centreY, &x, &y)) break;
    // Inside a pupil wider than the filter's window its search refuses (the
    // red fills the window): the fallback disc is what it writes.
    SeedTrial trial = fitsWindow ? TrySeed(picture, x, y) : TryFallbackDisc(picture, x, y);
    ++plan.trials;
    plan.memoryFailed |= trial.report.outcome == EyeOutcome::ImagesFailed;
    const int64_t greyed = GreyedOutside(picture, trial, &pupil);
    const bool acceptable = greyed <= allowance && Acceptable(trial);
    std::vector<std::pair<int32_t, int32_t>> gained;
    const int64_t gain = RedGained(picture, pupil, trial, fixed, nullptr, nullptr, &gained);
    if (acceptable && gain >= smallestGain) {
      for (const auto& [gx, gy] : gained) fixed[pupil.Index(gx, gy)] = 1, candidates.Remove(gx, gy);
      candidates.Mend();
      plan.redFixed += gain;
      plan.greyedOutside += greyed;
      plan.seeds.push_back(std::move(trial));
      refusedInARow = 0;
      continue;
    }
    ++refusedInARow;
    // Seeds near a refused one would be refused alike; one that gained too
    // little also rules out the red it would have taken (another seed in
    // that speck gains as little).
    if (acceptable)
      for (const auto& [gx, gy] : gained) candidates.Remove(gx, gy);
    for (int32_t dy = -3; dy <= 3; ++dy)
      for (int32_t dx = -3; dx <= 3; ++dx) candidates.Remove(x + dx, y + dy);
    candidates.Mend();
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
    plan.redFixed = RedGained(picture, *plan.pupil, trial, fixed);
  }
  plan.kind = !plan.pupil ? PlanKind::NoRed : plan.shape == PupilShape::Round ? PlanKind::Pupil : PlanKind::NotAPupil;
  plan.seeds.push_back(std::move(trial));
  return plan;
}

}  // namespace redeye::tool

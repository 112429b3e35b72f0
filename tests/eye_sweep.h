// The mark sweep: every eye's mark moved 0, 3, 6 and 10 px in 8 directions
// and placed on each glint, run through the edit, each eye measured on the
// result (eye_scenes.h). Shared by the photo check and bench/eye_sweep.
#ifndef REDEYE_TESTS_EYE_SWEEP_H
#define REDEYE_TESTS_EYE_SWEEP_H

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "eye_scenes.h"
#include "shared_photos.h"
#include "tools/edit/PhotoEdit.h"

namespace eyescenes {

struct Mark {
  double x, y;
};

// Tallies of a sweep.
struct SweepTally {
  std::map<int, int> tried, fixed;  // by offset distance; -1 is "on a glint"
  int glintsTried = 0, glintsFixed = 0;
  int falseCorrected = 0;   // eyes reported corrected that keep more than 10% of their red
  int falseExitZero = 0;    // runs whose overall status was corrected while an eye kept more than 10%
  int runs = 0;
  double worstRedGone = 1.0;
  std::vector<std::string> failures;  // a line per eye not fixed

  void Add(const SweepTally& other) {
    for (const auto& [d, n] : other.tried) tried[d] += n;
    for (const auto& [d, n] : other.fixed) fixed[d] += n;
    falseCorrected += other.falseCorrected;
    falseExitZero += other.falseExitZero;
    runs += other.runs;
    worstRedGone = std::min(worstRedGone, other.worstRedGone);
    failures.insert(failures.end(), other.failures.begin(), other.failures.end());
  }
  double Share(int distance) const {
    auto t = tried.find(distance);
    auto f = fixed.find(distance);
    if (t == tried.end() || t->second == 0) return 1.0;
    return static_cast<double>(f == fixed.end() ? 0 : f->second) / t->second;
  }
};

inline std::string MarkText(double x, double y) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%g,%g", x, y);
  return buffer;
}

// Runs the edit with `marks` and measures the eyes `measured` (indices into
// `pupils`, which are the true pupils of `marks` in order).
inline void RunAndMeasure(const Picture& picture, const std::vector<Mark>& marks,
                          const std::vector<redeye::tool::RedRegion>& pupils, const std::vector<size_t>& measured,
                          int distance, const std::string& label, SweepTally* tally) {
  using namespace redeye::tool;
  EditRequest request;
  for (const Mark& mark : marks) {
    const double x = std::clamp(mark.x, 0.0, picture.width - 1.0), y = std::clamp(mark.y, 0.0, picture.height - 1.0);
    request.marks.push_back({x, y, MarkText(x, y)});
  }
  EditResult result = RunEdit(picture.View(), request);
  const PixelGrid before(picture.width, picture.height, picture.pixels.data());
  const PixelGrid after(picture.width, picture.height, result.pixels.data());
  ++tally->runs;
  bool anyLeft = false;
  for (size_t i : measured) {
    const EyeMeasure measure = MeasureEye(before, after, pupils[i]);
    tally->tried[distance]++;
    if (measure.Fixed()) tally->fixed[distance]++;
    tally->worstRedGone = std::min(tally->worstRedGone, measure.redGone);
    if (measure.redGone < 0.90) {
      anyLeft = true;
      if (result.eyes[i].status == EyeStatus::Corrected) tally->falseCorrected++;
    }
    if (!measure.Fixed()) {
      char line[256];
      std::snprintf(line, sizeof line, "%s eye %zu mark %s: red gone %.0f%%, greyed around %lld (allowed %lld), status %s",
                    label.c_str(), i + 1, request.marks[i].text.c_str(), 100.0 * measure.redGone,
                    static_cast<long long>(measure.greyedAround), static_cast<long long>(measure.allowedAround),
                    StatusName(result.eyes[i].status));
      tally->failures.push_back(line);
    }
  }
  if (anyLeft && result.status == EyeStatus::Corrected) tally->falseExitZero++;
}

// The whole sweep on one picture with its true marks.
inline SweepTally Sweep(const Picture& picture, const std::vector<Mark>& truth, const std::string& label) {
  using namespace redeye::tool;
  SweepTally tally;
  const PixelGrid grid(picture.width, picture.height, picture.pixels.data());
  std::vector<RedRegion> pupils;
  std::vector<size_t> all;
  for (size_t i = 0; i < truth.size(); ++i) {
    RedRegion pupil;
    if (!PupilAt(grid, truth[i].x, truth[i].y, &pupil)) {
      tally.failures.push_back(label + ": no strong red at true mark " + MarkText(truth[i].x, truth[i].y));
      continue;
    }
    pupils.push_back(pupil);
    all.push_back(pupils.size() - 1);
  }
  std::vector<Mark> present;
  for (size_t i = 0; i < truth.size(); ++i) {
    RedRegion unused;
    if (PupilAt(grid, truth[i].x, truth[i].y, &unused)) present.push_back(truth[i]);
  }
  for (const Offset& offset : SweepOffsets()) {
    std::vector<Mark> moved;
    for (const Mark& mark : present) moved.push_back({mark.x + offset.dx, mark.y + offset.dy});
    RunAndMeasure(picture, moved, pupils, all, offset.distance,
                  label + " offset " + MarkText(offset.dx, offset.dy), &tally);
  }
  for (size_t i = 0; i < pupils.size(); ++i)
    for (const auto& [gx, gy] : GlintsOf(grid, pupils[i])) {
      std::vector<Mark> marks = present;
      marks[i] = {gx + 0.5, gy + 0.5};
      RunAndMeasure(picture, marks, pupils, {i}, -1, label + " on glint", &tally);
    }
  return tally;
}

// Marks on red that is no eye (lips, clothing) and on skin, at least `away`
// px from every true mark: how many of them changed a pixel's colour.
struct NonEyeTally {
  int redMarks = 0, redChanged = 0, otherMarks = 0, otherChanged = 0;
  std::vector<std::string> failures;
};

inline NonEyeTally NonEyeMarks(const Picture& picture, const std::vector<Mark>& truth, const std::string& label,
                               double away = 40.0, int step = 23) {
  using namespace redeye::tool;
  NonEyeTally tally;
  const PixelGrid grid(picture.width, picture.height, picture.pixels.data());
  std::vector<RedRegion> pupils;
  for (const Mark& mark : truth) {
    RedRegion pupil;
    if (PupilAt(grid, mark.x, mark.y, &pupil)) pupils.push_back(pupil);
  }
  for (int32_t y = step / 2; y < picture.height; y += step)
    for (int32_t x = step / 2; x < picture.width; x += step) {
      bool nearEye = false;
      for (const Mark& mark : truth) nearEye = nearEye || std::hypot(mark.x - x, mark.y - y) < away;
      // Nor within `away` of a true pupil's red.
      for (const RedRegion& pupil : pupils)
        nearEye = nearEye || (x >= pupil.left - away && x < pupil.right + away && y >= pupil.top - away &&
                              y < pupil.bottom + away);
      if (nearEye) continue;
      const bool red = IsStrongRed(grid.At(x, y));
      // All red points, and one in nine of the others (skin, hair, background).
      if (!red && ((x / step + y / step) % 9) != 0) continue;
      EditRequest request;
      request.marks.push_back({static_cast<double>(x), static_cast<double>(y), MarkText(x, y)});
      EditResult result = RunEdit(picture.View(), request);
      const PixelGrid after(picture.width, picture.height, result.pixels.data());
      const int64_t changed = ChangedPixels(grid, after);
      (red ? tally.redMarks : tally.otherMarks)++;
      if (changed > 0) {
        (red ? tally.redChanged : tally.otherChanged)++;
        tally.failures.push_back(label + " mark " + MarkText(x, y) + (red ? " (red)" : "") + ": " +
                                 std::to_string(changed) + " pixels changed, status " +
                                 StatusName(result.eyes[0].status));
      }
    }
  return tally;
}

// eyes.json of the shared photos: file name -> marks at the pupils' pixel centres.
inline std::map<std::string, std::vector<Mark>> ReadEyesJson(const std::string& path) {
  std::map<std::string, std::vector<Mark>> photos;
  for (const shared_photos::Photo& photo : shared_photos::ReadEyesJson(path))
    for (const auto& [x, y] : photo.eyes) photos[photo.file].push_back({x + 0.5, y + 0.5});
  return photos;
}

}  // namespace eyescenes

#endif

#include "tools/edit/PhotoEdit.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>

#include "tools/edit/FilterRun.h"
#include "tools/eyes/DarkenPupil.h"
#include "tools/eyes/EyeMarks.h"
#include "tools/eyes/PupilSnap.h"
#include "tools/eyes/RedRegion.h"

namespace redeye::tool {

namespace {

constexpr double kPi = 3.141592653589793;

std::string SizeText(int32_t width, int32_t height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

std::string Percent(double fraction) {
  return std::to_string(static_cast<int>(std::lround(fraction * 100.0))) + "%";
}

bool SameRegion(const RedRegion& a, const RedRegion& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom &&
         a.redPixels == b.redPixels;
}

// No pixel around the mark has any colour to speak of: a grey picture.
bool NoColourAround(const PixelGrid& picture, int32_t column, int32_t row, int32_t radius) {
  for (int32_t y = std::max(row - radius, 0); y <= std::min(row + radius, picture.height - 1); ++y)
    for (int32_t x = std::max(column - radius, 0); x <= std::min(column + radius, picture.width - 1); ++x)
      if (Chroma(picture.At(x, y)) > 12) return false;
  return true;
}

const char* ShapeWords(PupilShape shape) {
  switch (shape) {
    case PupilShape::TooLarge: return "it spreads wider than a pupil, like clothing or a red background";
    case PupilShape::Elongated: return "it is long and narrow, like a lip or a fold of clothing";
    case PupilShape::Ragged: return "it is not round, like skin, a lip or clothing";
    case PupilShape::InRed: return "it lies in more red, like a lip, clothing or a reddish background";
    case PupilShape::NotInAnEye: return "it is ringed by white or vivid colours, not an iris, like a print or fabric";
    case PupilShape::Magenta: return "it is pink or magenta, like a dye, where a pupil is red";
    case PupilShape::Round: return "it is round";
  }
  return "";
}

// What each eye became before the filter runs.
struct PlannedEye {
  EyePlan plan;
  size_t firstPoint = 0;  // index of its first point in the text
  size_t pointCount = 0;
};

// Measures one eye on the result and words its status.
void MeasureEye(const PixelGrid& input, const PixelGrid& output, const PlannedEye& planned, bool exact,
                const SnapSettings& settings, EyeResult& eye) {
  const EyePlan& plan = planned.plan;
  eye.greyedOutside = plan.greyedOutside;
  if (plan.pupil) {
    const RedRegion& pupil = *plan.pupil;
    int64_t left = 0;
    for (int32_t y = pupil.top; y < pupil.bottom; ++y)
      for (int32_t x = pupil.left; x < pupil.right; ++x)
        if (pupil.IsRed(x, y) && IsStrongRed(output.At(x, y))) ++left;
    eye.pupilRedPixels = pupil.redPixels;
    eye.redLeft = static_cast<double>(left) / static_cast<double>(pupil.redPixels);
    // The circle a face draws: the pupil, or what the filter took when more.
    eye.radius = std::sqrt(static_cast<double>(pupil.filledPixels) / kPi);
    if (!eye.reports.empty()) {
      const EyeReport& first = eye.reports.front();
      if (first.outcome == EyeOutcome::PupilFound)
        eye.radius = std::max(eye.radius, std::sqrt(first.search.area / kPi));
      else if (first.outcome == EyeOutcome::DiscFallback)
        eye.radius = std::max(eye.radius, static_cast<double>(first.discRadius));
    }
  } else {
    eye.pupilRedPixels = 0;
    eye.redLeft = 0.0;
  }
  const std::string radiusText = std::to_string(settings.radius);
  const bool greyed = plan.pupil ? plan.greyedOutside > GreyedOutsideAllowance(*plan.pupil) : plan.greyedOutside > 0;
  const bool filtered = planned.pointCount > 0;

  if (!plan.pupil || plan.kind == PlanKind::NoRed) {
    eye.status = EyeStatus::NotCorrected;
    eye.noColour = NoColourAround(input, static_cast<int32_t>(eye.column), static_cast<int32_t>(eye.row),
                                  settings.radius);
    eye.reason = eye.noColour ? "the picture is grey around the mark, so there is no red to remove"
                              : "there is no red within " + radiusText + " pixels of the mark";
    if (filtered && greyed)
      eye.reason += "; as asked (--exact), the filter still greyed " + std::to_string(plan.greyedOutside) +
                    " pixels there";
    else if (!filtered)
      eye.reason += "; nothing was changed there";
    if (!eye.noColour)
      eye.advice.push_back("if this eye is red in the picture, mark the centre of its pupil; an eye that is not "
                           "red needs no correction");
    return;
  }
  if (!filtered) {
    eye.status = EyeStatus::NotCorrected;
    if (plan.memoryFailed) {
      eye.reason = "the filter could not get memory for this eye's working images, so it was left untouched";
      eye.advice.push_back("try again with fewer programs running");
    } else if (plan.kind == PlanKind::NotAPupil) {
      eye.reason = std::string("the red near the mark is not a pupil (") + ShapeWords(plan.shape) +
                   "), so it was left untouched";
      eye.advice.push_back("mark the centre of the red pupil; --exact corrects at the mark as given");
    } else {
      eye.reason = "the filter could not correct the red pupil near the mark without greying the iris or skin "
                   "around it, so it was left untouched";
      eye.advice.push_back("--exact corrects at the mark as given");
    }
    return;
  }
  if (eye.redLeft <= 0.10 && !greyed) {
    eye.status = EyeStatus::Corrected;
    return;
  }
  eye.status = eye.redLeft >= 0.90 && !greyed ? EyeStatus::NotCorrected : EyeStatus::Partly;
  std::string why;
  if (eye.redLeft > 0.10) {
    why = Percent(eye.redLeft) + " of the pupil's red is left";
    const int32_t span = std::max(plan.pupil->right - plan.pupil->left, plan.pupil->bottom - plan.pupil->top);
    if (exact && span > 2 * kRegionMargin)
      why += " (the pupil is " + std::to_string(span) + " pixels wide, wider than the filter's 100-pixel window; "
             "without --exact the tool covers it with several marks)";
    else if (exact && plan.kind == PlanKind::NotAPupil)
      why += std::string(" (the red at the mark is not a round pupil: ") + ShapeWords(plan.shape) + ")";
    else if (exact)
      why += " (the filter's search did not take the whole pupil at this mark; without --exact the tool looks "
             "for a better seed)";
    else
      why += " (the filter's search does not take the rest of the red at any seed tried)";
  }
  if (greyed) {
    if (!why.empty()) why += "; ";
    why += "the correction also greyed " + std::to_string(plan.greyedOutside) + " pixels around the pupil";
    if (exact) eye.advice.push_back("without --exact the tool keeps the correction to the pupil");
  }
  eye.reason = why;
}

}  // namespace

const char* StatusName(EyeStatus status) {
  switch (status) {
    case EyeStatus::Corrected: return "corrected";
    case EyeStatus::Partly: return "partly";
    case EyeStatus::NotCorrected: return "not corrected";
  }
  return "not corrected";
}

EyeStatus WorseStatus(EyeStatus a, EyeStatus b) { return static_cast<int>(a) > static_cast<int>(b) ? a : b; }

class EditPlanCache {
public:
  struct Key {
    double column, row;
    bool exact;
    int32_t width, height, radius, searchBox, largestDiameter;
    int maxSeeds, maxTrials;
    auto operator<=>(const Key&) const = default;
  };
  std::optional<EyePlan> Find(const Key& key) {
    std::lock_guard lock(mutex_);
    auto found = plans_.find(key);
    if (found == plans_.end()) return std::nullopt;
    return found->second;
  }
  void Store(const Key& key, const EyePlan& plan) {
    std::lock_guard lock(mutex_);
    if (plans_.size() >= kMaxPlans) plans_.clear();  // a long session: start again rather than grow
    plans_.emplace(key, plan);
  }

private:
  static constexpr size_t kMaxPlans = 1024;
  std::mutex mutex_;
  std::map<Key, EyePlan> plans_;
};

std::shared_ptr<EditPlanCache> MakeEditPlanCache() { return std::make_shared<EditPlanCache>(); }

namespace {

// The plan for one mark, from the request's cache when an earlier run made it.
EyePlan PlanMark(const EditRequest& request, const PixelGrid& input, const EditMark& mark,
                 const SnapSettings& settings) {
  auto make = [&] {
    return request.exact ? PlanExact(input, mark.column, mark.row, settings)
                         : PlanEye(input, mark.column, mark.row, settings);
  };
  if (!request.planCache) return make();
  const EditPlanCache::Key key{mark.column,       mark.row,         request.exact,
                               input.width,       input.height,     settings.radius,
                               settings.searchBox, settings.largestDiameter, settings.maxSeeds,
                               settings.maxTrials};
  if (std::optional<EyePlan> found = request.planCache->Find(key)) return *found;
  EyePlan plan = make();
  if (!plan.memoryFailed) request.planCache->Store(key, plan);  // a later run may get the memory
  return plan;
}

}  // namespace

EditResult RunEdit(const PictureView& picture, const EditRequest& request) {
  if (request.darken < 0 || request.darken > 100)
    throw EditError("--darken " + std::to_string(request.darken) + ": give an amount from 0 to 100.");
  if (request.exact && request.paramText)
    throw EditError("--exact and --params: a parameter text is always replayed as it is; leave out --exact.");

  EditResult result;
  result.width = picture.width;
  result.height = picture.height;
  const PixelGrid input(picture.width, picture.height, picture.pixels);
  SnapSettings settings = SnapSettingsFor(picture.width, picture.height);
  if (request.snapRadius > 0) settings.radius = request.snapRadius;

  std::vector<PlannedEye> planned;
  std::vector<EyePoint> expected;
  if (request.paramText) {
    if (!ReadParamTextAsFilter(*request.paramText, &expected))
      throw EditError("the parameter text \"" + *request.paramText + "\" is not a well-formed entry the filter "
                      "would take.");
    result.paramText = *request.paramText;
    for (size_t i = 0; i < expected.size(); ++i) {
      EyeResult eye;
      eye.index = i + 1;
      eye.markText = "PT" + FractionPairText(expected[i]);
      int32_t column = 0, row = 0;
      PlannedEye plannedEye;
      plannedEye.firstPoint = i;
      plannedEye.pointCount = 1;
      if (EngineSeed(picture.width, expected[i].x, &column) && EngineSeed(picture.height, expected[i].y, &row) &&
          column >= 0 && column < picture.width && row >= 0 && row < picture.height) {
        eye.column = column, eye.row = row;
        eye.markColumn = column, eye.markRow = row;
        plannedEye.plan = PlanExact(input, column, row, settings);
      }
      planned.push_back(std::move(plannedEye));
      result.eyes.push_back(eye);
    }
  } else {
    std::vector<StoredPixel> pixels;
    for (size_t i = 0; i < request.marks.size(); ++i) {
      const EditMark& mark = request.marks[i];
      if (!(mark.column >= 0.0 && mark.column < picture.width && mark.row >= 0.0 && mark.row < picture.height))
        throw EditError("--eye " + mark.text + " (eye " + std::to_string(i + 1) + ") lies outside the " +
                        SizeText(picture.width, picture.height) + " picture (columns 0 to " +
                        std::to_string(picture.width - 1) + ", rows 0 to " + std::to_string(picture.height - 1) +
                        "); give a mark inside the picture.");
    }
    for (size_t i = 0; i < request.marks.size(); ++i) {
      const EditMark& mark = request.marks[i];
      EyeResult eye;
      eye.index = i + 1;
      eye.fromMark = true;
      eye.markText = mark.text;
      eye.markColumn = mark.column;
      eye.markRow = mark.row;
      eye.column = static_cast<int64_t>(std::floor(mark.column));
      eye.row = static_cast<int64_t>(std::floor(mark.row));
      PlannedEye plannedEye;
      plannedEye.plan = PlanMark(request, input, mark, settings);
      // One pupil marked twice is corrected once, under the first mark.
      for (size_t j = 0; j < planned.size() && !request.exact; ++j)
        if (planned[j].plan.pupil && plannedEye.plan.pupil && planned[j].pointCount > 0 &&
            SameRegion(*planned[j].plan.pupil, *plannedEye.plan.pupil)) {
          eye.duplicate = true;
          eye.duplicateOf = j + 1;
          break;
        }
      if (request.exact) {
        // The same pixel twice would only correct it twice.
        for (size_t j = 0; j < i; ++j)
          if (result.eyes[j].column == eye.column && result.eyes[j].row == eye.row && !result.eyes[j].duplicate) {
            eye.duplicate = true;
            eye.duplicateOf = j + 1;
            break;
          }
      }
      const bool correct = !eye.duplicate && (request.exact || plannedEye.plan.kind == PlanKind::Pupil);
      if (correct) {
        plannedEye.firstPoint = pixels.size();
        plannedEye.pointCount = plannedEye.plan.seeds.size();
        for (const SeedTrial& seed : plannedEye.plan.seeds) pixels.push_back({seed.column, seed.row});
        eye.column = plannedEye.plan.seeds.front().column;
        eye.row = plannedEye.plan.seeds.front().row;
        eye.moved = eye.column != static_cast<int64_t>(std::floor(mark.column)) ||
                    eye.row != static_cast<int64_t>(std::floor(mark.row));
      }
      planned.push_back(std::move(plannedEye));
      result.eyes.push_back(eye);
    }
    size_t failed = 0;
    if (!BuildParamText(pixels, picture.width, picture.height, &result.paramText, &failed))
      throw EditError("--eye " + request.marks[std::min(failed, request.marks.size() - 1)].text +
                      ": the filter cannot reach this pixel in a picture " + SizeText(picture.width, picture.height) +
                      " large.");
    if (!ReadParamTextAsFilter(result.paramText, &expected))
      throw EditError("internal: the marks gave an unreadable parameter text.");
  }

  const size_t bytes = static_cast<size_t>(PackedDibStride(picture.width)) * static_cast<size_t>(picture.height);
  FilterRunResult run;
  if (expected.empty()) {
    run.pixels.assign(picture.pixels, picture.pixels + bytes);
  } else {
    run = RunFilter(picture.width, picture.height, picture.pixels, bytes, result.paramText, expected,
                    request.createInstance);
  }
  if (run.reportsDiffer)
    result.notes.push_back("the loaded module's pixels differ from this program's filter: it may be another "
                           "version, and the statuses below describe this program's filter.");
  result.pixels = std::move(run.pixels);
  result.filterParams = run.filterParams;

  const PixelGrid output(picture.width, picture.height, result.pixels.data());
  for (size_t i = 0; i < result.eyes.size(); ++i) {
    EyeResult& eye = result.eyes[i];
    const PlannedEye& plannedEye = planned[i];
    for (size_t p = plannedEye.firstPoint; p < plannedEye.firstPoint + plannedEye.pointCount && p < run.reports.size();
         ++p) {
      eye.points.push_back(run.points[p]);
      eye.reports.push_back(run.reports[p]);
      const EyeReport& report = run.reports[p];
      if (report.outcome == EyeOutcome::PupilFound || report.outcome == EyeOutcome::DiscFallback)
        result.changed.push_back(report.region);
    }
    if (eye.duplicate) continue;
    if (!eye.fromMark && !eye.reports.empty() && eye.reports.front().outcome != EyeOutcome::PupilFound &&
        eye.reports.front().outcome != EyeOutcome::DiscFallback) {
      eye.status = EyeStatus::NotCorrected;
      eye.reason = "the filter skipped this point (it gives no pixel of the picture)";
      continue;
    }
    MeasureEye(input, output, plannedEye, request.exact || !eye.fromMark, settings, eye);
  }
  // A duplicate reads as the eye it repeats.
  for (EyeResult& eye : result.eyes) {
    if (eye.duplicate) {
      const EyeResult& first = result.eyes[eye.duplicateOf - 1];
      eye.status = first.status;
      eye.redLeft = first.redLeft;
      eye.pupilRedPixels = first.pupilRedPixels;
      eye.radius = first.radius;
      eye.column = first.column;
      eye.row = first.row;
      eye.moved = false;
    }
    result.status = WorseStatus(result.status, eye.status);
  }

  if (request.darken > 0) {
    for (size_t i = 0; i < result.eyes.size(); ++i) {
      std::vector<const EyeReport*> reports;
      for (const EyeReport& report : result.eyes[i].reports)
        if (report.outcome == EyeOutcome::PupilFound || report.outcome == EyeOutcome::DiscFallback)
          reports.push_back(&report);
      const std::optional<RedRegion>& pupil = planned[i].plan.pupil;
      DarkenPupil(picture.width, picture.height, result.pixels.data(), reports, request.darken,
                  pupil && planned[i].plan.shape == PupilShape::Round ? &*pupil : nullptr);
    }
  }
  return result;
}

}  // namespace redeye::tool

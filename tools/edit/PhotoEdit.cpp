#include "tools/edit/PhotoEdit.h"

#include <charconv>
#include <cmath>

#include "tools/edit/FilterRun.h"
#include "tools/eyes/EyeMarks.h"

namespace redeye::tool {

namespace {

std::string FractionPairText(const EyePoint& point) {
  char buffer[96];
  char* end = std::to_chars(buffer, buffer + 40, point.x).ptr;
  *end++ = ',';
  end = std::to_chars(end, buffer + sizeof buffer, point.y).ptr;
  return std::string(buffer, end);
}

std::string SizeText(int32_t width, int32_t height) {
  return std::to_string(width) + "x" + std::to_string(height);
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

EditResult RunEdit(const PictureView& picture, const EditRequest& request) {
  if (request.darken < 0 || request.darken > 100)
    throw EditError("--darken " + std::to_string(request.darken) + ": give an amount from 0 to 100.");
  if (request.exact && request.paramText)
    throw EditError("--exact and --params: a parameter text is always replayed as it is; leave out --exact.");

  EditResult result;
  result.width = picture.width;
  result.height = picture.height;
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
      EyeResult eye;
      eye.index = i + 1;
      eye.fromMark = true;
      eye.markText = mark.text;
      eye.markColumn = mark.column;
      eye.markRow = mark.row;
      eye.column = static_cast<int64_t>(std::floor(mark.column));
      eye.row = static_cast<int64_t>(std::floor(mark.row));
      pixels.push_back({eye.column, eye.row});
      result.eyes.push_back(eye);
    }
    size_t failed = 0;
    if (!BuildParamText(pixels, picture.width, picture.height, &result.paramText, &failed))
      throw EditError("--eye " + request.marks[failed].text + ": the filter cannot reach this pixel in a picture " +
                      SizeText(picture.width, picture.height) + " large.");
    if (!ReadParamTextAsFilter(result.paramText, &expected))
      throw EditError("internal: the marks gave an unreadable parameter text.");
  }

  const size_t bytes = static_cast<size_t>(PackedDibStride(picture.width)) * static_cast<size_t>(picture.height);
  std::vector<uint8_t> input(picture.pixels, picture.pixels + bytes);
  if (expected.empty()) {
    result.pixels = std::move(input);
    return result;
  }
  FilterRunResult run =
      RunFilter(picture.width, picture.height, input, result.paramText, expected, request.createInstance);
  if (run.reportsDiffer)
    result.notes.push_back("the loaded module's pixels differ from this program's filter: it may be another "
                           "version, and the statuses below describe this program's filter.");
  result.pixels = std::move(run.pixels);
  result.filterParams = run.filterParams;
  for (size_t i = 0; i < result.eyes.size() && i < run.reports.size(); ++i) {
    EyeResult& eye = result.eyes[i];
    const EyeReport& report = run.reports[i];
    eye.points.push_back(run.points[i]);
    eye.reports.push_back(report);
    if (!eye.fromMark) {
      eye.column = report.seedColumn;
      eye.row = report.seedRow;
    }
    switch (report.outcome) {
      case EyeOutcome::PupilFound:
        eye.status = EyeStatus::Corrected;
        eye.redLeft = 0.0;
        eye.radius = std::sqrt(report.search.area / 3.141592653589793);
        break;
      case EyeOutcome::DiscFallback:
        eye.status = EyeStatus::Partly;
        eye.radius = report.discRadius;
        eye.reason = "no round red pupil was found at the mark; a disc was drawn instead";
        break;
      default:
        eye.status = EyeStatus::NotCorrected;
        eye.reason = "the filter skipped this eye";
        break;
    }
    if (report.outcome == EyeOutcome::PupilFound || report.outcome == EyeOutcome::DiscFallback)
      result.changed.push_back(report.region);  // regions are top-left based, like the picture
    result.status = WorseStatus(result.status, eye.status);
  }
  return result;
}

}  // namespace redeye::tool

/*
 * Builds the text and JSON accounts of a run from facts measured elsewhere; no picture is changed
 * and no stream is written. TakeEditResult copies the edit's facts into a RunReport whose file
 * names, orientation and darkening are left to the caller. TextReport, JsonReport and EyeWarnings
 * then read that struct independently of each other. Text figures are rounded for reading, while
 * the JSON keeps more digits.
 */
#include "tools/cli/Report.h"

#include <cmath>

#include "tools/cli/NumberText.h"

namespace redeye::tool {

namespace {

// Rounds to the nearest whole percent with halves away from zero: 0.125 gives "13%". A small
// remainder such as 0.004 therefore reads "0%", and the JSON's four decimals are the place to see
// it.
std::string Percent(double fraction) { return std::to_string(static_cast<int>(std::lround(fraction * 100.0))) + "%"; }

// These names are values in the JSON, so changing one changes what a reader of the report has to
// match. The return after the switch is reached only by a value outside the enumeration.
const char* OutcomeName(EyeOutcome outcome) {
  switch (outcome) {
    case EyeOutcome::SeedOutside: return "skipped";
    case EyeOutcome::ImagesFailed: return "images-failed";
    case EyeOutcome::PupilFound: return "pupil";
    case EyeOutcome::DiscFallback: return "disc";
  }
  return "unknown";
}

// Written as left,top and then size. Right and bottom are exclusive edges, so plain subtraction
// gives the size: left 10, top 20, right 74, bottom 84 becomes "10,20 64x64".
std::string RegionText(const host::RECT& region) {
  return std::to_string(region.left) + "," + std::to_string(region.top) + " " +
         std::to_string(region.right - region.left) + "x" + std::to_string(region.bottom - region.top);
}

// What the filter did at one point.
std::string PointText(const EyeReport& report) {
  switch (report.outcome) {
    case EyeOutcome::SeedOutside: return "skipped by the filter";
    case EyeOutcome::ImagesFailed: return "skipped by the filter (no memory for its images)";
    case EyeOutcome::PupilFound:
      // The attempt is counted from 0 and shown from 1, here and in JsonPoint, so the two reports
      // agree.
      return "region " + RegionText(report.region) + ", pupil found at attempt " +
             std::to_string(report.search.attempt + 1) + " (threshold " + FixedText(report.search.threshold, 1) + "), " +
             std::to_string(report.search.area) + " pixels, circularity " + FixedText(report.search.circularity, 3);
    case EyeOutcome::DiscFallback:
      return "region " + RegionText(report.region) + ", no round pupil found; disc of radius " +
             std::to_string(report.discRadius) + " kept (" + std::to_string(report.discRedCount) +
             " red pixels under it)";
  }
  return "";
}

std::string Position(int64_t column, int64_t row) { return std::to_string(column) + "," + std::to_string(row); }

}  // namespace

// Copies rather than moves, so the edit result stays usable afterwards. Calling it overwrites the
// eye facts but leaves input, output, orientation and darken as they were.
void TakeEditResult(const EditResult& edit, RunReport* run) {
  run->width = edit.width;
  run->height = edit.height;
  run->eyes = edit.eyes;
  run->paramText = edit.paramText;
  run->filterParams = edit.filterParams;
  run->status = edit.status;
  // Appended, not assigned: notes already gathered about the files stay and come first.
  run->notes.insert(run->notes.end(), edit.notes.begin(), edit.notes.end());
}

std::string TextReport(const RunReport& run) {
  std::string text;
  for (const EyeResult& eye : run.eyes) {
    text += std::string(StatusName(eye.status)) + ": eye " + std::to_string(eye.index) + " at " + eye.markText + ": ";
    // A duplicate has no findings of its own to print, so its line ends here and points to the eye
    // that was corrected.
    if (eye.duplicate) {
      text += "the same pupil as eye " + std::to_string(eye.duplicateOf) + ", corrected once\n";
      continue;
    }
    // The mark may be fractional and is floored to the pixel it lies in, so 248.9 reads 248; the
    // new position is already a whole pixel.
    if (eye.moved)
      text += "mark moved from " + Position(static_cast<int64_t>(std::floor(eye.markColumn)),
                                            static_cast<int64_t>(std::floor(eye.markRow))) +
              " to " + Position(eye.column, eye.row) + "; ";
    // With no red pixels counted in the pupil there is nothing to take a percentage of, so the
    // phrase is dropped.
    if (eye.pupilRedPixels > 0) text += "red left " + Percent(eye.redLeft) + "; ";
    // No filter report means the filter was not run for this eye, and the reason, if one was
    // given, takes the place of the findings.
    if (eye.reports.empty()) {
      text += eye.reason.empty() ? "left untouched" : eye.reason;
    } else {
      text += PointText(eye.reports.front());
      if (eye.reports.size() > 1)
        text += "; " + std::to_string(eye.reports.size()) + " marks cover this pupil together";
    }
    text += "\n";
    // Starts at 1 because the first point's findings are already on the eye's own line.
    for (size_t p = 1; p < eye.reports.size(); ++p)
      text += "  also at " + Position(eye.reports[p].seedColumn, eye.reports[p].seedRow) + ": " +
              PointText(eye.reports[p]) + "\n";
  }
  for (const std::string& note : run.notes) text += "note: " + note + "\n";
  if (run.darken > 0)
    text += "note: pupils darkened by " + std::to_string(run.darken) +
            "% after the filter; replaying the parameter text gives the undarkened result\n";
  text += "params: " + run.paramText + "\n";
  return text;
}

// Gives an empty string when no eye needs a warning, so the result can be written without a check.
std::string EyeWarnings(const RunReport& run) {
  std::string text;
  for (const EyeResult& eye : run.eyes) {
    // A duplicate is skipped whatever its status, since the eye it repeats is warned about under
    // its own number.
    if (eye.status == EyeStatus::Corrected || eye.duplicate) continue;
    text += "redeye: warning: eye " + std::to_string(eye.index) + " at " + eye.markText + " " +
            StatusName(eye.status) + (eye.reason.empty() ? std::string() : ": " + eye.reason) + ".\n";
    for (const std::string& advice : eye.advice) text += "redeye: advice: " + advice + ".\n";
  }
  return text;
}

// Expects the run's worst status; given that, one eye short of Corrected is enough for 1.
int ExitStatusFor(EyeStatus status) { return status == EyeStatus::Corrected ? 0 : 1; }

// Returns the text with its surrounding quotes, so callers add none. Bytes from 0x80 up pass
// through unchanged, which keeps UTF-8 text as UTF-8.
std::string JsonString(const std::string& text) {
  std::string result = "\"";
  // The unsigned type matters: where char is signed, a byte such as 0xC3 would be negative, test
  // as less than 0x20 and be escaped as a control character.
  for (unsigned char c : text) {
    switch (c) {
      case '"': result += "\\\""; break;
      case '\\': result += "\\\\"; break;
      case '\n': result += "\\n"; break;
      case '\r': result += "\\r"; break;
      case '\t': result += "\\t"; break;
      default:
        if (c < 0x20) {
          const char digits[] = "0123456789abcdef";
          result += "\\u00";
          result += digits[c >> 4];
          result += digits[c & 15];
        } else {
          result += static_cast<char>(c);
        }
    }
  }
  return result + "\"";
}

namespace {

// The keys present depend on the outcome. A skipped point has its fraction and outcome, plus the
// seed when that is valid; region and search figures appear only where the filter produced them,
// so a reader has to test for them.
std::string JsonPoint(const EyePoint& point, const EyeReport& report) {
  std::string json = "{\"fraction\": [" + ShortestText(point.x) + ", " + ShortestText(point.y) + "]";
  json += ", \"outcome\": \"" + std::string(OutcomeName(report.outcome)) + "\"";
  if (report.seedValid)
    json += ", \"seed\": [" + std::to_string(report.seedColumn) + ", " + std::to_string(report.seedRow) + "]";
  if (report.outcome == EyeOutcome::PupilFound || report.outcome == EyeOutcome::DiscFallback)
    json += ", \"region\": {\"left\": " + std::to_string(report.region.left) +
            ", \"top\": " + std::to_string(report.region.top) + ", \"right\": " + std::to_string(report.region.right) +
            ", \"bottom\": " + std::to_string(report.region.bottom) + "}";
  if (report.outcome == EyeOutcome::PupilFound)
    json += ", \"attempt\": " + std::to_string(report.search.attempt + 1) +
            ", \"threshold\": " + ShortestText(report.search.threshold) +
            ", \"area\": " + std::to_string(report.search.area) +
            ", \"contour_length\": " + ShortestText(report.search.contourLength) +
            ", \"circularity\": " + FixedText(report.search.circularity, 6);
  if (report.outcome == EyeOutcome::DiscFallback)
    json += ", \"disc_radius\": " + std::to_string(report.discRadius) +
            ", \"disc_red_pixels\": " + std::to_string(report.discRedCount);
  return json + "}";
}

}  // namespace

// The JSON is put together by hand, so free text such as names, marks, reasons and notes has to go
// through JsonString, or a quote in a file name would break the document.
std::string JsonReport(const RunReport& run) {
  std::string json = "{\n";
  json += "  \"input\": " + JsonString(run.input) + ",\n";
  json += "  \"output\": " + JsonString(run.output) + ",\n";
  json += "  \"width\": " + std::to_string(run.width) + ",\n";
  json += "  \"height\": " + std::to_string(run.height) + ",\n";
  json += "  \"orientation\": " + std::to_string(run.orientation) + ",\n";
  json += "  \"status\": " + JsonString(StatusName(run.status)) + ",\n";
  json += "  \"corrected\": " + std::string(run.status == EyeStatus::Corrected ? "true" : "false") + ",\n";
  json += "  \"darken\": " + std::to_string(run.darken) + ",\n";
  json += "  \"eyes\": [";
  for (size_t i = 0; i < run.eyes.size(); ++i) {
    const EyeResult& eye = run.eyes[i];
    // The comma goes in front of an entry, not behind it, so the last one leaves no trailing
    // comma, which JSON forbids.
    json += i == 0 ? "\n" : ",\n";
    json += "    {\"index\": " + std::to_string(eye.index);
    json += ", \"mark\": " + JsonString(eye.markText);
    json += ", \"status\": " + JsonString(StatusName(eye.status));
    // Written even when pupil_red_pixels is 0; the text report leaves the figure out in that case.
    json += ", \"red_left\": " + FixedText(eye.redLeft, 4);
    json += ", \"pupil_red_pixels\": " + std::to_string(eye.pupilRedPixels);
    json += ", \"greyed_outside\": " + std::to_string(eye.greyedOutside);
    json += ", \"position\": [" + std::to_string(eye.column) + ", " + std::to_string(eye.row) + "]";
    json += ", \"moved\": " + std::string(eye.moved ? "true" : "false");
    if (eye.fromMark)
      json += ", \"mark_pixel\": [" + ShortestText(eye.markColumn) + ", " + ShortestText(eye.markRow) + "]";
    json += ", \"radius\": " + FixedText(eye.radius, 2);
    if (eye.duplicate) json += ", \"duplicate_of\": " + std::to_string(eye.duplicateOf);
    json += ", \"reason\": " + JsonString(eye.reason);
    json += ", \"advice\": [";
    for (size_t a = 0; a < eye.advice.size(); ++a) json += (a ? ", " : "") + JsonString(eye.advice[a]);
    json += "], \"points\": [";
    // Points and reports are matched by index. Stopping at the shorter list keeps a difference in
    // length from reading past the end.
    for (size_t p = 0; p < eye.reports.size() && p < eye.points.size(); ++p)
      json += (p ? ", " : "") + JsonPoint(eye.points[p], eye.reports[p]);
    json += "]}";
  }
  // An empty list closes on the line it was opened on, giving "eyes": [].
  json += run.eyes.empty() ? "],\n" : "\n  ],\n";
  json += "  \"notes\": [";
  for (size_t n = 0; n < run.notes.size(); ++n) json += (n ? ", " : "") + JsonString(run.notes[n]);
  json += "],\n";
  json += "  \"params\": " + JsonString(run.paramText) + ",\n";
  json += "  \"filter_params\": " + JsonString(run.filterParams) + "\n";
  json += "}\n";
  return json;
}

}  // namespace redeye::tool

#include "tools/cli/Report.h"

#include <charconv>

namespace redeye::tool {

namespace {

std::string Number(double value, int decimals) {
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  return std::string(buffer, result.ptr);
}

std::string ShortestFloat(float value) {
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

const char* OutcomeName(EyeOutcome outcome) {
  switch (outcome) {
    case EyeOutcome::SeedOutside: return "skipped";
    case EyeOutcome::ImagesFailed: return "images-failed";
    case EyeOutcome::PupilFound: return "pupil";
    case EyeOutcome::DiscFallback: return "disc";
  }
  return "unknown";
}

std::string RegionText(const host::RECT& region) {
  return std::to_string(region.left) + "," + std::to_string(region.top) + " " +
         std::to_string(region.right - region.left) + "x" + std::to_string(region.bottom - region.top);
}

// True when the pupil mask reaches a side of the window that the image border did not cut.
bool PupilReachesOpenWindowEdge(const EyeReport& report, int32_t width, int32_t height) {
  const host::RECT& region = report.region;
  const int32_t regionWidth = region.right - region.left;
  const int32_t regionHeight = region.bottom - region.top;
  if (report.pupilMask.size() != static_cast<size_t>(regionWidth) * static_cast<size_t>(regionHeight)) return false;
  auto at = [&](int32_t x, int32_t y) { return report.pupilMask[static_cast<size_t>(y) * regionWidth + x] != 0; };
  for (int32_t x = 0; x < regionWidth; ++x) {
    if (region.top > 0 && at(x, 0)) return true;
    if (region.bottom < height && at(x, regionHeight - 1)) return true;
  }
  for (int32_t y = 0; y < regionHeight; ++y) {
    if (region.left > 0 && at(0, y)) return true;
    if (region.right < width && at(regionWidth - 1, y)) return true;
  }
  return false;
}

}  // namespace

void AddEyeWarnings(EyeSummary& eye, int32_t width, int32_t height) {
  const EyeReport& report = eye.report;
  switch (report.outcome) {
    case EyeOutcome::SeedOutside:
      if (!report.seedValid)
        eye.warnings.push_back("skipped: the point's fractions give no usable pixel (too large or not a "
                               "number), so the filter left this eye alone. Give fractions between 0 and 1.");
      else
        eye.warnings.push_back("skipped: the mark lies outside the image (it falls on column " +
                               std::to_string(report.seedColumn) + ", row " + std::to_string(report.seedRow) +
                               " of a " + std::to_string(width) + "x" + std::to_string(height) +
                               " picture), so the filter left this eye alone. Mark a point inside the picture.");
      return;
    case EyeOutcome::ImagesFailed:
      eye.warnings.push_back("skipped: the filter could not get memory for this eye's working images; "
                             "nothing was corrected for it. Try again with fewer programs running.");
      return;
    case EyeOutcome::PupilFound:
      if (PupilReachesOpenWindowEdge(report, width, height))
        eye.warnings.push_back("the red pupil reaches the edge of the filter's 100 by 100 pixel window "
                               "around the mark: it is wider than the window, and the filter cannot cover "
                               "the part outside it.");
      return;
    case EyeOutcome::DiscFallback:
      if (report.discRadius <= 3)
        eye.warnings.push_back("barely corrected: no round red pupil was found and there is little or no red "
                               "right at the mark (the filter's disc stopped at radius " +
                               std::to_string(report.discRadius) + ", " + std::to_string(report.discRedCount) +
                               " red pixel(s) under it), so only a tiny spot was recoloured. The mark probably "
                               "sits on the white glint or beside the pupil: mark the red a little beside the glint.");
      else if (report.discRadius >= kLastDiscRadius)
        // Reaching the largest disc means the red went on past every smaller one.
        eye.warnings.push_back("the red around the mark reaches the largest disc the filter draws (radius " +
                               std::to_string(kLastDiscRadius) + ", " + std::to_string(2 * kLastDiscRadius + 1) +
                               " pixels across): the pupil, or the red area, is wider than the filter can "
                               "cover within its 100-pixel window, and red may remain around the corrected "
                               "disc. The filter cannot do more for so large a pupil.");
      return;
  }
}

std::string TextReport(const RunReport& run) {
  std::string text;
  for (const EyeSummary& eye : run.eyes) {
    const EyeReport& report = eye.report;
    text += "eye " + std::to_string(eye.index) + " at " + eye.markText;
    if (eye.fromMark && run.orientation != 1)
      text += " (stored pixel " + std::to_string(eye.storedColumn) + "," + std::to_string(eye.storedRow) + ")";
    text += ": ";
    switch (report.outcome) {
      case EyeOutcome::SeedOutside:
      case EyeOutcome::ImagesFailed:
        text += "not corrected";
        break;
      case EyeOutcome::PupilFound:
        text += "region " + RegionText(report.region) + ", pupil found at attempt " +
                std::to_string(report.search.attempt + 1) + " (threshold " + Number(report.search.threshold, 1) +
                "), " + std::to_string(report.search.area) + " pixels, circularity " +
                Number(report.search.circularity, 3);
        break;
      case EyeOutcome::DiscFallback:
        text += "region " + RegionText(report.region) + ", no round pupil found; disc of radius " +
                std::to_string(report.discRadius) + " kept (" + std::to_string(report.discRedCount) +
                " red pixels under it)";
        break;
    }
    text += "\n";
    for (const std::string& warning : eye.warnings) text += "  warning: " + warning + "\n";
  }
  for (const std::string& note : run.notes) text += "note: " + note + "\n";
  text += "params: " + run.filterParams + "\n";
  return text;
}

std::string JsonString(const std::string& text) {
  std::string result = "\"";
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

std::string JsonReport(const RunReport& run) {
  std::string json = "{\n";
  json += "  \"input\": " + JsonString(run.input) + ",\n";
  json += "  \"output\": " + JsonString(run.output) + ",\n";
  json += "  \"width\": " + std::to_string(run.width) + ",\n";
  json += "  \"height\": " + std::to_string(run.height) + ",\n";
  json += "  \"orientation\": " + std::to_string(run.orientation) + ",\n";
  json += "  \"corrected\": " + std::string(run.anyCorrected ? "true" : "false") + ",\n";
  json += "  \"eyes\": [";
  for (size_t i = 0; i < run.eyes.size(); ++i) {
    const EyeSummary& eye = run.eyes[i];
    const EyeReport& report = eye.report;
    json += i == 0 ? "\n" : ",\n";
    json += "    {\"index\": " + std::to_string(eye.index);
    json += ", \"mark\": " + JsonString(eye.markText);
    if (eye.fromMark)
      json += ", \"stored_pixel\": [" + std::to_string(eye.storedColumn) + ", " + std::to_string(eye.storedRow) + "]";
    json += ", \"fraction\": [" + ShortestFloat(eye.point.x) + ", " + ShortestFloat(eye.point.y) + "]";
    json += ", \"outcome\": \"" + std::string(OutcomeName(report.outcome)) + "\"";
    if (report.seedValid)
      json += ", \"seed\": [" + std::to_string(report.seedColumn) + ", " + std::to_string(report.seedRow) + "]";
    if (report.outcome == EyeOutcome::PupilFound || report.outcome == EyeOutcome::DiscFallback)
      json += ", \"region\": {\"left\": " + std::to_string(report.region.left) +
              ", \"top\": " + std::to_string(report.region.top) + ", \"right\": " + std::to_string(report.region.right) +
              ", \"bottom\": " + std::to_string(report.region.bottom) + "}";
    if (report.outcome == EyeOutcome::PupilFound)
      json += ", \"attempt\": " + std::to_string(report.search.attempt + 1) +
              ", \"threshold\": " + ShortestFloat(report.search.threshold) +
              ", \"area\": " + std::to_string(report.search.area) +
              ", \"contour_length\": " + ShortestFloat(report.search.contourLength) +
              ", \"circularity\": " + Number(report.search.circularity, 6);
    if (report.outcome == EyeOutcome::DiscFallback)
      json += ", \"disc_radius\": " + std::to_string(report.discRadius) +
              ", \"disc_red_pixels\": " + std::to_string(report.discRedCount);
    if (report.outcome == EyeOutcome::PupilFound || report.outcome == EyeOutcome::DiscFallback) {
      json += ", \"attempts\": [";
      for (int a = 0; a < report.search.attemptsTried && a < kSearchAttempts; ++a) {
        const AttemptReport& attempt = report.search.attempts[a];
        json += (a ? ", " : "") + std::string("{\"threshold\": ") + ShortestFloat(attempt.threshold) +
                ", \"area\": " + std::to_string(attempt.area) + ", \"contour_length\": " +
                ShortestFloat(attempt.contourLength) + ", \"circularity\": " + Number(attempt.circularity, 6) + "}";
      }
      json += "]";
    }
    json += ", \"warnings\": [";
    for (size_t w = 0; w < eye.warnings.size(); ++w) json += (w ? ", " : "") + JsonString(eye.warnings[w]);
    json += "]}";
  }
  json += run.eyes.empty() ? "],\n" : "\n  ],\n";
  json += "  \"notes\": [";
  for (size_t n = 0; n < run.notes.size(); ++n) json += (n ? ", " : "") + JsonString(run.notes[n]);
  json += "],\n";
  json += "  \"params\": " + JsonString(run.filterParams) + "\n";
  json += "}\n";
  return json;
}

}  // namespace redeye::tool

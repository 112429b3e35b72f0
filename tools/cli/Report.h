// What a run did to each eye, as text lines for a person or as JSON.
//
// The facts come from the filter's own per-eye report (redeye::EyeReport);
// this file only turns them into words, and adds plain-words warnings where
// an eye came out barely corrected, with the likely cause and what to do.
#ifndef REDEYE_TOOLS_REPORT_H
#define REDEYE_TOOLS_REPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include "redeye/CorrectEye.h"
#include "redeye/EyePoint.h"

namespace redeye::tool {

struct EyeSummary {
  size_t index = 0;          // 1-based, in the order of the marks
  bool fromMark = false;     // an --eye mark (else a point of a parameter text)
  std::string markText;      // the mark as given, or the point's fractions
  int64_t storedColumn = 0;  // the stored pixel the mark means (marks only)
  int64_t storedRow = 0;
  EyePoint point{0.0f, 0.0f, 3.0f};  // the fractions the filter was given
  EyeReport report;
  std::vector<std::string> warnings;
};

struct RunReport {
  std::string input;
  std::string output;
  int32_t width = 0;   // stored pixels
  int32_t height = 0;
  int orientation = 1;
  std::vector<EyeSummary> eyes;
  std::string filterParams;        // GetParams after the run
  std::vector<std::string> notes;  // about the files: what a format could not keep, and so on
  bool anyCorrected = false;
};

// Adds the warnings that the eye's outcome calls for (skipped, tiny disc,
// red wider than the window). Reads the captured pupil mask when there is one.
void AddEyeWarnings(EyeSummary& eye, int32_t width, int32_t height);

// One line per eye (and its warnings, indented), the notes, then "params: <text>".
std::string TextReport(const RunReport& run);

// The same facts as one JSON object, ending with a newline.
std::string JsonReport(const RunReport& run);

// A JSON string literal for `text`.
std::string JsonString(const std::string& text);

}  // namespace redeye::tool

#endif

// What a run did to each eye, as text lines for a person or as JSON, and the
// warnings about eyes that did not come out corrected.
//
// The facts come from the edit (EyeResult: the status measured on the result,
// where the mark was moved, the filter's own report per point); this file
// only turns them into words. The report goes to standard output; warnings
// and advice go to standard error, so --quiet and --json never hide them.
#ifndef REDEYE_TOOLS_REPORT_H
#define REDEYE_TOOLS_REPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include "tools/edit/PhotoEdit.h"

namespace redeye::tool {

struct RunReport {
  std::string input;
  std::string output;
  int32_t width = 0;   // pixels of the picture the edit ran on
  int32_t height = 0;
  int orientation = 1;
  std::vector<EyeResult> eyes;
  std::string paramText;           // the text given to the filter (all points, full precision)
  std::string filterParams;        // GetParams after the run
  EyeStatus status = EyeStatus::Corrected;  // the worst of the eyes
  int darken = 0;
  std::vector<std::string> notes;  // about the files: what a format could not keep, and so on
};

// Fills the eye facts of a report from an edit's result.
void TakeEditResult(const EditResult& edit, RunReport* run);

// One line per eye, status first ("corrected: eye 1 at 248,89: ..."), the
// notes, then "params: <text>".
std::string TextReport(const RunReport& run);

// The same facts as one JSON object, ending with a newline: "status" at the
// top (the worst eye) and per eye, with the measured "red_left".
std::string JsonReport(const RunReport& run);

// The lines for standard error about eyes not corrected: one warning per such
// eye with its reason, then its advice. Each line ends with a newline.
std::string EyeWarnings(const RunReport& run);

// 0 when every eye is corrected, 1 otherwise (the output was written).
int ExitStatusFor(EyeStatus status);

// A JSON string literal for `text`.
std::string JsonString(const std::string& text);

}  // namespace redeye::tool

#endif

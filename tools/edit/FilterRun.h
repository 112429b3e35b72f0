// Driving the filter as a host does: CreateInstance, SetParams with the
// parameter text, Process (with the engine's per-eye report), GetParams.
// Nothing here corrects anything by itself.
#ifndef REDEYE_TOOLS_FILTERRUN_H
#define REDEYE_TOOLS_FILTERRUN_H

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "redeye/CorrectEye.h"
#include "redeye/EyePoint.h"

namespace redeye::tool {

class FilterRunError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

struct FilterRunResult {
  std::vector<uint8_t> pixels;      // the corrected Packed DIB pixels
  std::vector<EyeReport> reports;   // one per point, masks captured
  std::vector<EyePoint> points;     // the points the filter took
  std::string filterParams;         // GetParams after the run
  bool anyCorrected = false;        // Process returned 1
};

// Runs a new filter over a width by height Packed DIB image with `paramText`.
// `expectedPoints` are the points the text must give the filter; a filter that
// took anything else (the text was ignored) raises FilterRunError.
FilterRunResult RunFilter(int32_t width, int32_t height, const std::vector<uint8_t>& pixels,
                          const std::string& paramText, const std::vector<EyePoint>& expectedPoints);

}  // namespace redeye::tool

#endif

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
#include "redeye/ImageFilter.h"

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
  // With a host's module: its pixels differ from the built-in filter's, so the
  // reports (always the built-in filter's) may not describe them.
  bool reportsDiffer = false;
};

// Runs a new filter over a width by height Packed DIB image with `paramText`.
// `expectedPoints` are the points the text must give the filter; a filter that
// took anything else (the text was ignored) raises FilterRunError.
//
// `createInstance` null: the filter linked into this program does everything.
// Otherwise it is a loaded module's CreateInstance (a host such as the GIMP
// plug-in dlopens the installed redeye.so): that filter, driven only through
// its five operations, gives the pixels, the points and the parameter text it
// took; the per-eye reports, which no module hands out, come from the
// built-in filter run on the same input, and reportsDiffer says when its
// pixels are not the module's.
FilterRunResult RunFilter(int32_t width, int32_t height, const std::vector<uint8_t>& pixels,
                          const std::string& paramText, const std::vector<EyePoint>& expectedPoints,
                          CreateInstanceFunction createInstance = nullptr);

// The same over `size` bytes at `pixels`, without a copy of them.
FilterRunResult RunFilter(int32_t width, int32_t height, const uint8_t* pixels, size_t size,
                          const std::string& paramText, const std::vector<EyePoint>& expectedPoints,
                          CreateInstanceFunction createInstance = nullptr);

}  // namespace redeye::tool

#endif

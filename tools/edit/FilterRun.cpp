#include "tools/edit/FilterRun.h"

#include <memory>

#include "redeye/ImageFilter.h"
#include "shell/RedEyeFilter.h"

namespace redeye::tool {

namespace {

bool SamePoint(const EyePoint& a, const EyePoint& b) {
  // Compared as stored bits would be too strict for -0; equal floats are what matters here.
  return a.x == b.x && a.y == b.y && (a.extra == b.extra || (a.extra != a.extra && b.extra != b.extra));
}

}  // namespace

FilterRunResult RunFilter(int32_t width, int32_t height, const std::vector<uint8_t>& pixels,
                          const std::string& paramText, const std::vector<EyePoint>& expectedPoints) {
  std::unique_ptr<TParamFilter> filter(CreateInstance());
  if (!filter) throw FilterRunError("the filter could not be created (out of memory).");
  auto* redEye = dynamic_cast<TRedEyeFilter*>(filter.get());
  if (!redEye) throw FilterRunError("the filter object is not a red-eye filter.");

  filter->SetParams(paramText.c_str());
  bool tookExpected = redEye->GetPointCount() == expectedPoints.size();
  for (uint32_t i = 0; tookExpected && i < redEye->GetPointCount(); ++i)
    tookExpected = SamePoint(redEye->GetPoints()[i], expectedPoints[i]);
  if (!tookExpected) throw FilterRunError("the filter did not take the parameter text \"" + paramText + "\".");

  FilterRunResult result;
  result.points.assign(redEye->GetPoints(), redEye->GetPoints() + redEye->GetPointCount());
  result.pixels.assign(pixels.size(), 0);
  result.reports.resize(result.points.size());
  for (EyeReport& report : result.reports) report.captureMasks = true;
  result.anyCorrected =
      redEye->ProcessWithReport(width, height, pixels.data(), result.pixels.data(), result.reports.data()) == 1;
  const char* text = filter->GetParams();
  if (!text) throw FilterRunError("the filter could not build its parameter text (out of memory).");
  result.filterParams = text;
  return result;
}

}  // namespace redeye::tool

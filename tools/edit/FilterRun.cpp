/*
 * Runs the linked filter over a picture and, when a host's factory is given, that module's filter
 * over the same input as well. The built-in pass comes first because it supplies the reports; the
 * second then replaces the pixels, parameter text and corrected flag in the same result. Ahead of
 * each pass the points the filter took are compared with the expected ones, because SetParams is
 * not asked for success: exactly for the built-in filter, within rounding for the module.
 */
#include "tools/edit/FilterRun.h"

#include <cmath>
#include <memory>

#include "redeye/ImageFilter.h"
#include "shell/RedEyeFilter.h"
#include "tools/eyes/EyeMarks.h"
#include "tools/files/PictureBuffer.h"

namespace redeye::tool {

namespace {

// Two NaN values of `extra` count as equal here; a plain == would call them different. A NaN in x
// or y still makes the points differ.
bool SamePoint(const EyePoint& a, const EyePoint& b) {
  // Compared as stored bits would be too strict for -0; equal floats are what matters here.
  return a.x == b.x && a.y == b.y && (a.extra == b.extra || (a.extra != a.extra && b.extra != b.extra));
}

// Checks, through GetParams alone, that a loaded filter took the expected
// points: its text keeps three decimals, so each point only within half a thousandth.
bool TookAbout(TParamFilter& filter, const std::vector<EyePoint>& expectedPoints) {
  const char* text = filter.GetParams();
  if (!text) throw FilterRunError("the loaded filter could not build its parameter text (out of memory).");
  std::vector<EyePoint> taken;
  // The count is compared first, so the loop below can index both lists together.
  if (!ReadParamTextAsFilter(text, &taken) || taken.size() != expectedPoints.size()) return false;
  // The tolerance is half of the last decimal plus a little slack: 0.1234 comes back as 0.123,
  // which is 0.0004 off and passes. The test is written as "not within" so that a NaN also fails
  // it.
  for (size_t i = 0; i < taken.size(); ++i)
    if (!(std::fabs(taken[i].x - expectedPoints[i].x) <= 0.00051 &&
          std::fabs(taken[i].y - expectedPoints[i].y) <= 0.00051))
      return false;
  return true;
}

}  // namespace

FilterRunResult RunFilter(int32_t width, int32_t height, const std::vector<uint8_t>& pixels,
                          const std::string& paramText, const std::vector<EyePoint>& expectedPoints,
                          CreateInstanceFunction createInstance) {
  return RunFilter(width, height, pixels.data(), pixels.size(), paramText, expectedPoints, createInstance);
}

FilterRunResult RunFilter(int32_t width, int32_t height, const uint8_t* pixels, size_t size,
                          const std::string& paramText, const std::vector<EyePoint>& expectedPoints,
                          CreateInstanceFunction createInstance) {
  // This is the CreateInstance linked into the program, not the parameter of nearly the same name.
  std::unique_ptr<TParamFilter> filter(CreateInstance());
  if (!filter) throw FilterRunError("the filter could not be created (out of memory).");
  // The concrete type is needed for GetPoints and ProcessWithReport, which go beyond the interface
  // a host sees.
  auto* redEye = dynamic_cast<TRedEyeFilter*>(filter.get());
  if (!redEye) throw FilterRunError("the filter object is not a red-eye filter.");

  filter->SetParams(paramText.c_str());
  // The count guards the loop, which also stops at the first point that differs.
  bool tookExpected = redEye->GetPointCount() == expectedPoints.size();
  for (uint32_t i = 0; tookExpected && i < redEye->GetPointCount(); ++i)
    tookExpected = SamePoint(redEye->GetPoints()[i], expectedPoints[i]);
  if (!tookExpected) throw FilterRunError("the filter did not take the parameter text \"" + paramText + "\".");

  FilterRunResult result;
  result.points.assign(redEye->GetPoints(), redEye->GetPoints() + redEye->GetPointCount());
  AssignZeroedPicture(result.pixels, size);
  result.reports.resize(result.points.size());
  // Has to be set before ProcessWithReport, which receives these entries and fills one for each
  // point.
  for (EyeReport& report : result.reports) report.captureMasks = true;
  result.anyCorrected =
      redEye->ProcessWithReport(width, height, pixels, result.pixels.data(), result.reports.data()) == 1;
  const char* text = filter->GetParams();
  if (!text) throw FilterRunError("the filter could not build its parameter text (out of memory).");
  // Copied into the result, so nothing in it refers to the filter, which is destroyed on return.
  result.filterParams = text;
  if (!createInstance) return result;

  // The host's module: only its five operations, as any host drives it.
  std::unique_ptr<TParamFilter> loaded(createInstance());
  if (!loaded) throw FilterRunError("the loaded module could not create a filter (out of memory).");
  if (loaded->GetTypeCode() != filter->GetTypeCode())
    throw FilterRunError("the loaded module's filter is not a red-eye filter (type code differs).");
  loaded->SetParams(paramText.c_str());
  if (!TookAbout(*loaded, expectedPoints))
    throw FilterRunError("the loaded module's filter did not take the parameter text \"" + paramText + "\".");
  std::vector<uint8_t> loadedPixels(size, 0);
  result.anyCorrected = loaded->Process(width, height, pixels, loadedPixels.data(), 0) == 1;
  const char* loadedText = loaded->GetParams();
  if (!loadedText) throw FilterRunError("the loaded filter could not build its parameter text (out of memory).");
  result.filterParams = loadedText;
  // Compared before the next line moves the module's pixels over the built-in filter's, the last
  // moment both exist.
  result.reportsDiffer = loadedPixels != result.pixels;
  result.pixels = std::move(loadedPixels);
  return result;
}

}  // namespace redeye::tool

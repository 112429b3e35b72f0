#include "shell/RedEyeFilter.h"

#include <cstdlib>

#include "redeye/CorrectEye.h"
#include "shell/ParamText.h"

TRedEyeFilter::~TRedEyeFilter() {
  // The points go first; the base then frees the text.
  std::free(points);
  points = nullptr;
}

uint32_t TRedEyeFilter::GetTypeCode() { return kTypeCode; }

int32_t TRedEyeFilter::Process(int32_t width, int32_t height, const uint8_t* source, uint8_t* destination,
                               int32_t /*reserved*/) {
  return ProcessWithReport(width, height, source, destination, nullptr);
}

int32_t TRedEyeFilter::ProcessWithReport(int32_t width, int32_t height, const uint8_t* source, uint8_t* destination,
                                         redeye::EyeReport* reports) const {
  // Without points nothing is read or written.
  if (pointCount == 0 || points == nullptr) return 0;
  return redeye::RunCorrectionPass(width, height, source, destination, points, pointCount, reports);
}

char* TRedEyeFilter::GetParams() {
  char* text = shell::WriteParamText(GetTypeCode(), points, pointCount);
  // Without storage the earlier text stays in place (and valid).
  if (text == nullptr) return nullptr;
  std::free(paramText);
  paramText = text;
  return paramText;
}

const char* TRedEyeFilter::SetParams(const char* text) {
  redeye::EyePoint* newPoints = nullptr;
  uint32_t newCount = 0;
  if (shell::ReadParamText(text, GetTypeCode(), &newPoints, &newCount)) {
    std::free(points);
    points = newPoints;
    pointCount = newCount;
  }
  return shell::SetParamsResult(text);
}

// TRedEyeFilter: the red-eye correction filter the module hands out.
#ifndef REDEYE_SHELL_REDEYEFILTER_H
#define REDEYE_SHELL_REDEYEFILTER_H

#include <cstdint>

#include "redeye/CorrectEye.h"
#include "redeye/EyePoint.h"
#include "redeye/ImageFilter.h"

class TRedEyeFilter : public TParamFilter {
public:
  static constexpr uint32_t kTypeCode = 0x45444552;  // "REDE"

  TRedEyeFilter() = default;
  REDEYE_FILTER_DESTRUCTOR(TRedEyeFilter)

  uint32_t GetTypeCode() override;
  int32_t Process(int32_t width, int32_t height, const uint8_t* source, uint8_t* destination,
                  int32_t reserved) override;
  // Writes "REDE NUM<n>" and one " PT<x>,<y>,<extra>" per point, then ';'.
  char* GetParams() override;
  // Reads one entry; replaces the points only when it is well formed.
  const char* SetParams(const char* text) override;

  // For tools: the points in force, and Process with one report per point.
  uint32_t GetPointCount() const { return pointCount; }
  const redeye::EyePoint* GetPoints() const { return points; }
  int32_t ProcessWithReport(int32_t width, int32_t height, const uint8_t* source, uint8_t* destination,
                            redeye::EyeReport* reports) const;

private:
  uint32_t pointCount = 0;
  redeye::EyePoint* points = nullptr;
};

#endif

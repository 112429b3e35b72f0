// Any bytes as parameter text: SetParams, then GetParams.
//
// Checks: nothing crashes or reads past the text's terminating zero; SetParams
// returns the position of the first ';' by the return rule; the written text is
// accepted by the reader and reads back to the same points to the written
// precision (unless a value is infinite or not a number); writing twice, and
// writing after one write and read, gives the same text.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "shell/RedEyeFilter.h"

namespace {

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "fuzz_params: %s\n", what);
    std::abort();
  }
}

// The bytes in an allocation of exactly their size plus the zero, so that a
// read past the terminator is caught.
std::unique_ptr<char[]> ZeroTerminated(const uint8_t* data, size_t size) {
  std::unique_ptr<char[]> text(new char[size + 1]);
  if (size != 0) std::memcpy(text.get(), data, size);
  text[size] = '\0';
  return text;
}

bool AllFinite(const TRedEyeFilter& filter) {
  for (uint32_t i = 0; i < filter.GetPointCount(); ++i) {
    const redeye::EyePoint& point = filter.GetPoints()[i];
    if (!std::isfinite(point.x) || !std::isfinite(point.y) || !std::isfinite(point.extra)) return false;
  }
  return true;
}

// A value written with `decimals` decimals and read back as a 32-bit float.
bool ReadsBackClose(float original, float readBack, int decimals) {
  const double written = decimals == 3 ? 0.0005 : 0.005;
  const float larger = std::fabs(original) > std::fabs(readBack) ? original : readBack;
  const double step = std::nextafter(std::fabs(larger), INFINITY) - std::fabs(larger);
  return std::fabs(double(original) - double(readBack)) <= written + 2.0 * step;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<char[]> text = ZeroTerminated(data, size);
  const char* firstSemicolon = std::strchr(text.get(), ';');
  const char* expected =
      (firstSemicolon == nullptr || firstSemicolon[1] == '\0') ? nullptr : firstSemicolon;

  TRedEyeFilter filter;
  Check(filter.SetParams(text.get()) == expected, "SetParams broke the return rule");
  Check(filter.GetPointCount() == 0 || filter.GetPoints() != nullptr, "points missing for a count");

  const char* first = filter.GetParams();
  Check(first != nullptr, "GetParams gave no text");
  const std::string written = first;
  Check(written.compare(0, 8, "REDE NUM") == 0 && written.back() == ';' &&
            written.find(';') == written.size() - 1,
        "written text is not one entry");
  Check(written == filter.GetParams(), "writing twice gave different texts");

  // The filter's own text handed straight back leaves everything as it was.
  Check(filter.SetParams(filter.GetParams()) == nullptr, "own text did not end at its ';'");
  Check(written == filter.GetParams(), "own text read back changed the points");

  if (!AllFinite(filter)) return 0;

  TRedEyeFilter again;
  Check(again.SetParams(written.c_str()) == nullptr, "written text did not end at its ';'");
  Check(again.GetPointCount() == filter.GetPointCount(), "written text was not accepted");
  for (uint32_t i = 0; i < filter.GetPointCount(); ++i) {
    const redeye::EyePoint& original = filter.GetPoints()[i];
    const redeye::EyePoint& readBack = again.GetPoints()[i];
    Check(ReadsBackClose(original.x, readBack.x, 3) && ReadsBackClose(original.y, readBack.y, 3) &&
              ReadsBackClose(original.extra, readBack.extra, 2),
          "written text read back to other points");
  }
  Check(written == again.GetParams(), "text changed after one write and read");
  return 0;
}

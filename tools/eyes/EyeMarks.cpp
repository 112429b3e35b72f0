/*
 * Turns pixel marks into parameter text by trying candidates and checking them with the filter's
 * own arithmetic. A fraction is accepted only if EngineSeed lands on the wanted pixel, and its
 * text only if the filter's number reader returns the same float. BuildParamText does this for
 * both axes of every eye, while ReadParamTextAsFilter goes the other way, through the filter's
 * parser.
 */
#include "tools/eyes/EyeMarks.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "redeye/CorrectEye.h"
#include "shell/ParamText.h"
#include "shell/RedEyeFilter.h"

namespace redeye::tool {

bool EngineSeed(int32_t size, float fraction, int32_t* seed) {
  return TruncatedProduct(static_cast<float>(size), fraction, seed);
}

namespace {

// The float the filter's reader makes of `text`.
float ReadAsFilter(const std::string& text) {
  return shell::RoundToFloat(shell::ReadDouble(text.c_str()));
}

bool SeedsAt(int32_t size, float fraction, int64_t pixel) {
  int32_t seed = 0;
  return EngineSeed(size, fraction, &seed) && seed == pixel;
}

// Fixed notation, shortest digits that give back `value` when read as a float
// through double, as the filter's reader does; more digits when the shortest do not.
bool FixedText(float value, std::string* text) {
  char buffer[128];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (result.ec == std::errc()) {
    std::string candidate(buffer, result.ptr);
    if (ReadAsFilter(candidate) == value) {
      *text = candidate;
      return true;
    }
  }
  // The shortest digits identify the float when read directly, but reading through double rounds
  // twice and may give a neighbour. Widening to double is exact, so 60 decimals of it are tried
  // next and checked too, since a very small value can need more.
  result = std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(value), std::chars_format::fixed, 60);
  if (result.ec != std::errc()) return false;
  std::string candidate(buffer, result.ptr);
  if (ReadAsFilter(candidate) != value) return false;
  *text = candidate;
  return true;
}

}  // namespace

bool FractionTextForPixel(int64_t pixel, int32_t size, std::string* text) {
  if (size <= 0 || pixel < 0 || pixel >= size) return false;
  // The pixel's centre, then its float neighbours on either side, nearest first.
  float centre = static_cast<float>((static_cast<double>(pixel) + 0.5) / static_cast<double>(size));
  float below = centre;
  float above = centre;
  // The first round tests the centre itself, and later rounds move one float outwards on each
  // side. For pixel 2 of 4 the centre is 2.5 / 4 = 0.625, and 4 * 0.625 = 2.5 truncates to 2, so
  // it is taken at once.
  for (int step = 0; step < 64; ++step) {
    for (float candidate : {above, below}) {
      if (SeedsAt(size, candidate, pixel)) return FixedText(candidate, text);
    }
    above = std::nextafter(above, 2.0f);
    below = std::nextafter(below, -1.0f);
  }
  return false;
}

// Column 2, row 1 in a 4 by 2 picture gives "REDE NUM1 PT0.625,0.75;". On failure *text is left
// untouched and *failedEye is a zero-based index.
bool BuildParamText(const std::vector<StoredPixel>& eyes, int32_t width, int32_t height, std::string* text,
                    size_t* failedEye) {
  std::string result = "REDE NUM" + std::to_string(eyes.size());
  for (size_t i = 0; i < eyes.size(); ++i) {
    std::string x, y;
    if (!FractionTextForPixel(eyes[i].column, width, &x) || !FractionTextForPixel(eyes[i].row, height, &y)) {
      *failedEye = i;
      return false;
    }
    result += " PT" + x + "," + y;
  }
  result += ";";
  *text = result;
  return true;
}

bool ReadParamTextAsFilter(const std::string& text, std::vector<EyePoint>* points) {
  EyePoint* array = nullptr;
  uint32_t count = 0;
  if (!shell::ReadParamText(text.c_str(), TRedEyeFilter::kTypeCode, &array, &count)) return false;
  points->assign(array, array + count);
  // The reader hands over an array that the caller must release, so the points are copied out
  // first.
  std::free(array);
  return true;
}

std::string FractionPairText(const EyePoint& point) {
  char buffer[96];
  // Capping x at 40 characters, ample for a shortest float, keeps space for the comma and y.
  // Unlike FixedText, this form may use an exponent.
  char* end = std::to_chars(buffer, buffer + 40, point.x).ptr;
  *end++ = ',';
  end = std::to_chars(end, buffer + sizeof buffer, point.y).ptr;
  return std::string(buffer, end);
}

}  // namespace redeye::tool

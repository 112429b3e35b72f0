// Numbers as text for reports, messages and mark texts. std::to_chars, so the
// text is the same in every locale and reads back to the same value.
#ifndef REDEYE_TOOLS_NUMBER_TEXT_H
#define REDEYE_TOOLS_NUMBER_TEXT_H

#include <charconv>
#include <string>

namespace redeye::tool {

// `decimals` digits after the point ("0.50" for 0.5 with 2).
inline std::string FixedText(double value, int decimals) {
  char buffer[400];  // DBL_MAX in fixed notation with a few decimals
  return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals).ptr);
}

// The fewest digits that read back as the same value ("0.25", "1e-07").
inline std::string ShortestText(double value) {
  char buffer[64];
  return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
}

// The same for a float: its own shortest digits, not those of the double it widens to.
inline std::string ShortestText(float value) {
  char buffer[64];
  return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
}

}  // namespace redeye::tool

#endif

// What several test programs build their cases from: colour pixels and the
// eye colours of the hand-made regions, and small host images written as
// grids of samples. One definition here instead of a copy per test.
#ifndef REDEYE_TESTS_TEST_SUPPORT_H
#define REDEYE_TESTS_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <vector>

#include "host/Image.h"

namespace test_support {

// One pixel of a Packed DIB or a 24-bit host image, in storage order.
struct Bgr {
  uint8_t blue, green, red;
  bool operator==(const Bgr&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Bgr& c) {
  return out << "(blue " << int{c.blue} << ", green " << int{c.green} << ", red " << int{c.red} << ")";
}

constexpr Bgr FromRgb(uint8_t red, uint8_t green, uint8_t blue) { return {blue, green, red}; }

// Never red at any threshold, brighter than every pupil colour below (luma 146).
constexpr Bgr kPaleIris = FromRgb(20, 200, 200);
// A dark saturated red pupil (luma 87, ratio 12.5): red at every threshold.
constexpr Bgr kDarkRed = FromRgb(200, 40, 40);
// A bright red pupil (luma 118) and a dark iris (luma 29, never red).
constexpr Bgr kBrightRed = FromRgb(255, 60, 60);
constexpr Bgr kDarkIris = FromRgb(20, 40, 40);

inline bool InDisc(int x, int y, int cx, int cy, int r) { return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r; }

// A host image as rows of samples from the top (bytes across a row: one per
// pixel for 8-bit images, three for 24-bit ones).
using Samples = std::vector<std::vector<int>>;

// Makes `image` from the samples, `bits` per pixel, stored bottom-up or top-down.
inline void LoadSamples(host::TImage& image, const Samples& samples, unsigned short bits, bool bottomUp) {
  const auto height = static_cast<long>(samples.size());
  const auto across = static_cast<long>(samples[0].size());
  ASSERT_NE(image.Create(across / (bits / 8), bottomUp ? height : -height, bits), nullptr);
  for (long y = 0; y < height; ++y)
    for (long x = 0; x < across; ++x) image.GetLine(y)[x] = static_cast<unsigned char>(samples[y][x]);
}

inline Samples ReadSamples(const host::TImage& image) {
  const long across = image.GetWidth() * image.GetBitsPerPixel() / 8;
  Samples samples(static_cast<std::size_t>(image.GetHeight()), std::vector<int>(static_cast<std::size_t>(across)));
  for (long y = 0; y < image.GetHeight(); ++y)
    for (long x = 0; x < across; ++x) samples[y][x] = image.GetLine(y)[x];
  return samples;
}

}  // namespace test_support

#endif

#include "tools/files/FileChecks.h"

#include <climits>
#include <cstdio>

namespace redeye::tool {

// a * b, or UINT64_MAX when the product does not fit.
uint64_t SaturatingMultiply(uint64_t a, uint64_t b) {
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}

uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

// The Packed DIB size of a width by height image, saturating.
uint64_t PackedDibBytes(uint64_t width, uint64_t height) {
  uint64_t stride = (SaturatingAdd(SaturatingMultiply(width, 3), 3)) & ~uint64_t{3};
  return SaturatingMultiply(stride, height);
}

namespace {

std::string MegabytesText(uint64_t bytes) {
  char text[64];
  std::snprintf(text, sizeof text, "%llu MiB",
                static_cast<unsigned long long>((bytes + (uint64_t{1} << 20) - 1) >> 20));
  return text;
}

[[noreturn]] void RefuseTooLarge(const std::string& path, uint64_t width, uint64_t height,
                                 uint64_t needed, const ReadLimits& limits) {
  throw ImageFileError(path + ": the image is " + std::to_string(width) + " by " +
                       std::to_string(height) + " pixels, whose pixels would need " +
                       (needed == UINT64_MAX ? std::string("more memory than can be counted")
                                             : "about " + MegabytesText(needed)) +
                       ", more than the limit of " + MegabytesText(limits.maxPixelBytes) +
                       ". Raise the limit with --max-megabytes if the file is genuine.");
}

}  // namespace

// Checks the dimensions (positive, within the filter's signed 32-bit range)
// and the memory estimate against the limit.
void CheckDimensions(const std::string& path, uint64_t width, uint64_t height, uint64_t needed,
                     const ReadLimits& limits) {
  if (width == 0 || height == 0)
    throw ImageFileError(path + ": the image has no pixels (" + std::to_string(width) + " by " +
                         std::to_string(height) + "); the file is damaged.");
  if (needed > limits.maxPixelBytes) RefuseTooLarge(path, width, height, needed, limits);
  if (width > INT32_MAX || height > INT32_MAX || PackedDibBytes(width, 1) > UINT32_MAX)
    RefuseTooLarge(path, width, height, needed, limits);
}

}  // namespace redeye::tool

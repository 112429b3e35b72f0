// Checks every reader makes before it allocates: sizes that cannot wrap, and
// an image's dimensions against the caller's memory limit. Internal to files/.
#ifndef REDEYE_TOOLS_FILES_FILECHECKS_H
#define REDEYE_TOOLS_FILES_FILECHECKS_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "tools/files/ImageFile.h"

namespace redeye::tool {

// a * b, or UINT64_MAX when the product does not fit.
uint64_t SaturatingMultiply(uint64_t a, uint64_t b);
// a + b, or UINT64_MAX when the sum does not fit.
uint64_t SaturatingAdd(uint64_t a, uint64_t b);
// The Packed DIB size of a width by height image, saturating.
uint64_t PackedDibBytes(uint64_t width, uint64_t height);

// Throws ImageFileError unless the dimensions are positive, within the
// filter's signed 32-bit range, and `needed` bytes are within the limit.
void CheckDimensions(const std::string& path, uint64_t width, uint64_t height, uint64_t needed,
                     const ReadLimits& limits);

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<FILE, FileCloser>;

}  // namespace redeye::tool

#endif

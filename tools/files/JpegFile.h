// JPEG: decoded to blue, green, red with EXIF and ICC; the full re-encode
// (quality, 4:4:4). The lossless save of corrected blocks is JpegPatch.h.
// Internal to files/: callers use ReadImageFile and EncodeImage.
#ifndef REDEYE_TOOLS_FILES_JPEGFILE_H
#define REDEYE_TOOLS_FILES_JPEGFILE_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tools/files/ImageFile.h"

namespace redeye::tool {

// Decodes the open file (positioned at its start). Throws ImageFileError naming `path`.
DecodedImage ReadJpeg(FILE* file, const std::string& path, const ReadLimits& limits);

// DecodeJpegBands (ImageFile.h) for a file held in memory.
std::optional<DecodedImage> ReadJpegBands(
    const std::vector<uint8_t>& source, const std::string& path, const ReadLimits& limits,
    const std::function<std::vector<host::RECT>(int32_t width, int32_t height, int orientation)>& wanted);

// Encodes into memory. Throws ImageFileError naming `path` when it cannot.
// `exif` is written in place of image.exif (which may be it).
std::vector<uint8_t> EncodeJpeg(const DecodedImage& image, const std::vector<uint8_t>& exif, const WriteOptions& options,
                                const std::string& path);

}  // namespace redeye::tool

#endif

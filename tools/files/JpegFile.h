// JPEG: decoded to blue, green, red with EXIF and ICC; the full re-encode
// (quality, 4:4:4). The lossless save of corrected blocks is JpegPatch.h.
// Internal to files/: callers use ReadImageFile and EncodeImage.
#ifndef REDEYE_TOOLS_FILES_JPEGFILE_H
#define REDEYE_TOOLS_FILES_JPEGFILE_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/files/ImageFile.h"

namespace redeye::tool {

// Decodes the open file (positioned at its start). Throws ImageFileError naming `path`.
DecodedImage ReadJpeg(FILE* file, const std::string& path, const ReadLimits& limits);

// Encodes into memory. Throws ImageFileError naming `path` when it cannot.
// `exif` is written in place of image.exif (which may be it).
std::vector<uint8_t> EncodeJpeg(const DecodedImage& image, const std::vector<uint8_t>& exif, const WriteOptions& options,
                                const std::string& path);

}  // namespace redeye::tool

#endif

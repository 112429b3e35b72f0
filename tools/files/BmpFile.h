// BMP: 24-bit uncompressed only, read bottom-up or top-down, written bottom-up.
// Internal to files/: callers use ReadImageFile and EncodeImage.
#ifndef REDEYE_TOOLS_FILES_BMPFILE_H
#define REDEYE_TOOLS_FILES_BMPFILE_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/files/ImageFile.h"

namespace redeye::tool {

// Decodes the open file (positioned at its start). Throws ImageFileError naming `path`.
DecodedImage ReadBmp(FILE* file, const std::string& path, const ReadLimits& limits);

// Encodes into memory. Throws ImageFileError naming `path` when it cannot.
std::vector<uint8_t> EncodeBmp(const DecodedImage& image, const std::string& path);

}  // namespace redeye::tool

#endif

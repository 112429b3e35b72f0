// PNG: 8-bit colour and alpha read; written as 8-bit RGB or RGBA with ICC and EXIF.
// Internal to files/: callers use ReadImageFile and EncodeImage.
#ifndef REDEYE_TOOLS_FILES_PNGFILE_H
#define REDEYE_TOOLS_FILES_PNGFILE_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/files/ImageFile.h"

namespace redeye::tool {

// Decodes the open file (positioned at its start). Throws ImageFileError naming `path`.
DecodedImage ReadPng(FILE* file, const std::string& path, const ReadLimits& limits);

// Encodes into memory. Throws ImageFileError naming `path` when it cannot.
// `exif` is written in place of image.exif (which may be it).
// A picture read from a PNG goes back with its bit depth, colour type,
// interlacing and ancillary chunks where the result allows; `notes` (may be
// null) hears of what could not be kept.
std::vector<uint8_t> EncodePng(const DecodedImage& image, const std::vector<uint8_t>& exif, const std::string& path,
                               std::vector<std::string>* notes);

}  // namespace redeye::tool

#endif

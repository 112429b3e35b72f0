#include "tools/files/PngFile.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <png.h>

#include "redeye/CorrectEye.h"
#include "tools/files/Exif.h"
#include "tools/files/FileChecks.h"

namespace redeye::tool {

namespace {


struct PngErrorState {
  std::jmp_buf jump;
  char message[256] = "";
};

[[noreturn]] void PngErrorHandler(png_structp png, png_const_charp message) {
  auto* state = static_cast<PngErrorState*>(png_get_error_ptr(png));
  std::snprintf(state->message, sizeof state->message, "%s", message ? message : "unknown error");
  std::longjmp(state->jump, 1);
}

void PngWarningHandler(png_structp, png_const_charp) {
  // Warnings concern ancillary chunks that libpng drops; the pixels are whole.
}

// libpng asks for a chunk's whole declared length before reading it, and for
// eXIf it does so even after finding the length beyond its chunk limit: a tiny
// file could make it take a gigabyte. No block of the reader's may exceed the
// chunk limit, or, once the header has passed the size check, what this
// image's pixels were allowed.
struct PngMemoryLimit {
  uint64_t largestBlock;
};

png_voidp PngAllocate(png_structp png, png_alloc_size_t size) {
  const auto* limit = static_cast<const PngMemoryLimit*>(png_get_mem_ptr(png));
  if (limit != nullptr && size > limit->largestBlock) return nullptr;
  return std::malloc(size);
}

void PngRelease(png_structp, png_voidp block) { std::free(block); }

constexpr png_alloc_size_t kPngChunkLimit = png_alloc_size_t{64} << 20;

struct PngReadStructs {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngReadStructs() {
    if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  }
};

// The reader works in phases. Each phase function holds the setjmp that a
// libpng error returns to, and touches only plain values and memory the
// caller owns; every message and allocation is made between the phases, in
// frames with no setjmp, so no C++ object is live across a longjmp.

[[noreturn]] void ThrowPngDamage(const std::string& path, const PngErrorState& errorState) {
  throw ImageFileError(path + ": the PNG file is truncated or corrupt (" + errorState.message +
                       "). Check that the file was copied completely, or export it again.");
}

struct PngHeaderFacts {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int bitDepth = 0;
  int colourType = 0;
  int interlace = 0;
  bool hasTransparency = false;
};

bool ReadPngHeader(png_structp png, png_infop info, PngErrorState& errorState, FILE* file, PngHeaderFacts* facts) {
  if (setjmp(errorState.jump)) return false;
  png_init_io(png, file);
  // Our own limit decides on the size; libpng's defaults would refuse sooner with a vaguer text.
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_set_chunk_malloc_max(png, kPngChunkLimit);
  png_read_info(png, info);
  facts->width = png_get_image_width(png, info);
  facts->height = png_get_image_height(png, info);
  facts->bitDepth = png_get_bit_depth(png, info);
  facts->colourType = png_get_color_type(png, info);
  facts->interlace = png_get_interlace_type(png, info);
  facts->hasTransparency = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  return true;
}

struct PngLayoutFacts {
  int passes = 1;
  png_size_t rowBytes = 0;
  int channels = 0;
};

// Asks for 8-bit blue, green, red (and alpha) whatever the file holds.
bool SetPngTransforms(png_structp png, png_infop info, PngErrorState& errorState, const PngHeaderFacts& header,
                      PngLayoutFacts* layout) {
  if (setjmp(errorState.jump)) return false;
  if (header.colourType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (header.colourType == PNG_COLOR_TYPE_GRAY && header.bitDepth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (header.hasTransparency) png_set_tRNS_to_alpha(png);
  if (header.colourType == PNG_COLOR_TYPE_GRAY || header.colourType == PNG_COLOR_TYPE_GRAY_ALPHA)
    png_set_gray_to_rgb(png);
  png_set_bgr(png);
  layout->passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  layout->rowBytes = png_get_rowbytes(png, info);
  layout->channels = png_get_channels(png, info);
  return true;
}

// Where the decoded rows go: all memory the caller made.
struct PngPixelTarget {
  png_uint_32 width;
  png_uint_32 height;
  int channels;
  uint8_t* pixels;      // Packed DIB, bottom-up
  uint32_t stride;
  uint8_t* alpha;       // width * height, top-down; null without alpha
  uint8_t* rowBuffer;   // one decoded row, or the whole image when interlaced
  png_bytep* rowPointers;  // height entries when interlaced
  png_size_t rowBytes;
  int passes;
};

void StorePngRow(const PngPixelTarget& target, const uint8_t* row, png_uint_32 y) {
  uint8_t* destination = target.pixels + static_cast<size_t>(target.height - 1 - y) * target.stride;
  if (target.channels == 3) {
    std::memcpy(destination, row, static_cast<size_t>(target.width) * 3);
    return;
  }
  uint8_t* alphaRow = target.alpha + static_cast<size_t>(y) * target.width;
  for (png_uint_32 x = 0; x < target.width; ++x) {
    std::memcpy(destination + 3 * static_cast<size_t>(x), row + 4 * static_cast<size_t>(x), 3);
    alphaRow[x] = row[4 * static_cast<size_t>(x) + 3];
  }
}

bool ReadPngPixels(png_structp png, png_infop info, PngErrorState& errorState, const PngPixelTarget& target) {
  if (setjmp(errorState.jump)) return false;
  if (target.passes == 1) {
    for (png_uint_32 y = 0; y < target.height; ++y) {
      png_read_row(png, target.rowBuffer, nullptr);
      StorePngRow(target, target.rowBuffer, y);
    }
  } else {
    // Interlaced rows are built up over seven passes: they need the whole image at once.
    for (png_uint_32 y = 0; y < target.height; ++y) target.rowPointers[y] = target.rowBuffer + target.rowBytes * y;
    png_read_image(png, target.rowPointers);
    for (png_uint_32 y = 0; y < target.height; ++y) StorePngRow(target, target.rowPointers[y], y);
  }
  // Reading to the end catches a file cut off after its last pixel data.
  png_read_end(png, info);
  return true;
}

}  // namespace

DecodedImage ReadPng(FILE* file, const std::string& path, const ReadLimits& limits) {
  PngErrorState errorState;
  PngReadStructs structs;
  PngMemoryLimit memoryLimit{kPngChunkLimit};
  structs.png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &errorState, PngErrorHandler, PngWarningHandler,
                                         &memoryLimit, PngAllocate, PngRelease);
  if (!structs.png) throw ImageFileError(path + ": out of memory while starting the PNG reader.");
  structs.info = png_create_info_struct(structs.png);
  if (!structs.info) throw ImageFileError(path + ": out of memory while starting the PNG reader.");
  png_structp png = structs.png;
  png_infop info = structs.info;

  PngHeaderFacts header;
  if (!ReadPngHeader(png, info, errorState, file, &header)) ThrowPngDamage(path, errorState);
  if (header.bitDepth == 16)
    throw ImageFileError(path + ": the PNG has 16 bits per channel; the filter works on 8 bits per channel "
                                "and this program does not reduce it silently. Convert the file to 8 bits "
                                "per channel first.");
  bool hasAlpha = (header.colourType & PNG_COLOR_MASK_ALPHA) != 0 || header.hasTransparency;
  uint64_t rowBytes = SaturatingMultiply(header.width, hasAlpha ? 4 : 3);
  uint64_t needed = PackedDibBytes(header.width, header.height);
  if (hasAlpha) needed = SaturatingAdd(needed, SaturatingMultiply(header.width, header.height));
  if (header.interlace != PNG_INTERLACE_NONE)
    needed = SaturatingAdd(needed, SaturatingMultiply(SaturatingAdd(rowBytes, sizeof(png_bytep)), header.height));
  else
    needed = SaturatingAdd(needed, rowBytes);
  CheckDimensions(path, header.width, header.height, needed, limits);
  memoryLimit.largestBlock = std::max<uint64_t>(kPngChunkLimit, needed);

  PngLayoutFacts layout;
  if (!SetPngTransforms(png, info, errorState, header, &layout)) ThrowPngDamage(path, errorState);
  if ((layout.channels != 3 && layout.channels != 4) ||
      layout.rowBytes != static_cast<png_size_t>(header.width) * static_cast<png_size_t>(layout.channels))
    throw ImageFileError(path + ": this kind of PNG could not be expanded to 8-bit colour; convert it to an "
                                "8-bit RGB PNG first.");

  DecodedImage image;
  image.format = ImageFormat::Png;
  // The ancillary data worth carrying: the ICC profile and the EXIF block.
  png_charp profileName = nullptr;
  int compression = 0;
  png_bytep profile = nullptr;
  png_uint_32 profileLength = 0;
  if (png_get_iCCP(png, info, &profileName, &compression, &profile, &profileLength) && profile)
    image.icc.assign(profile, profile + profileLength);
  png_bytep exif = nullptr;
  png_uint_32 exifLength = 0;
  if (png_get_eXIf_1(png, info, &exifLength, &exif) && exif) image.exif.assign(exif, exif + exifLength);

  image.width = static_cast<int32_t>(header.width);
  image.height = static_cast<int32_t>(header.height);
  const uint32_t stride = PackedDibStride(image.width);
  image.pixels.assign(static_cast<size_t>(stride) * header.height, 0);
  if (layout.channels == 4) image.alpha.assign(static_cast<size_t>(header.width) * header.height, 255);
  std::vector<uint8_t> rowBuffer(layout.passes == 1 ? layout.rowBytes : layout.rowBytes * header.height);
  std::vector<png_bytep> rowPointers(layout.passes == 1 ? 0 : header.height);

  PngPixelTarget target{header.width, header.height, layout.channels, image.pixels.data(), stride,
                        image.alpha.empty() ? nullptr : image.alpha.data(), rowBuffer.data(), rowPointers.data(),
                        layout.rowBytes, layout.passes};
  if (!ReadPngPixels(png, info, errorState, target)) ThrowPngDamage(path, errorState);
  if (image.exif.empty() && png_get_eXIf_1(png, info, &exifLength, &exif) && exif)
    image.exif.assign(exif, exif + exifLength);
  image.orientation = ParseExifOrientation(image.exif);
  return image;
}

namespace {

struct PngWriteTarget {
  std::vector<uint8_t>* bytes;
  bool outOfMemory = false;
};

void PngWriteData(png_structp png, png_bytep data, png_size_t length) {
  auto* target = static_cast<PngWriteTarget*>(png_get_io_ptr(png));
  try {
    target->bytes->insert(target->bytes->end(), data, data + length);
  } catch (const std::bad_alloc&) {
    target->outOfMemory = true;
    png_error(png, "out of memory");
  }
}

void PngFlush(png_structp) {}

struct PngWriteStructs {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngWriteStructs() {
    if (png) png_destroy_write_struct(&png, info ? &info : nullptr);
  }
};

bool EncodePngRows(png_structp png, png_infop info, PngErrorState& errorState, const DecodedImage& image,
                   const std::vector<uint8_t>& exif, PngWriteTarget& target, std::vector<uint8_t>& row) {
  if (setjmp(errorState.jump)) return false;
  png_set_write_fn(png, &target, PngWriteData, PngFlush);
  bool hasAlpha = !image.alpha.empty();
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height), 8,
               hasAlpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!image.icc.empty())
    png_set_iCCP(png, info, "ICC profile", PNG_COMPRESSION_TYPE_BASE, image.icc.data(),
                 static_cast<png_uint_32>(image.icc.size()));
  if (!exif.empty())
    png_set_eXIf_1(png, info, static_cast<png_uint_32>(exif.size()), const_cast<png_bytep>(exif.data()));
  png_write_info(png, info);
  png_set_bgr(png);
  uint32_t stride = PackedDibStride(image.width);
  size_t width = static_cast<size_t>(image.width);
  row.assign(width * (hasAlpha ? 4 : 3), 0);
  for (int32_t y = 0; y < image.height; ++y) {
    const uint8_t* source = image.pixels.data() + static_cast<size_t>(image.height - 1 - y) * stride;
    if (hasAlpha) {
      const uint8_t* alphaRow = image.alpha.data() + static_cast<size_t>(y) * width;
      for (size_t x = 0; x < width; ++x) {
        std::memcpy(&row[4 * x], source + 3 * x, 3);
        row[4 * x + 3] = alphaRow[x];
      }
    } else {
      std::memcpy(row.data(), source, width * 3);
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, info);
  return true;
}

}  // namespace

std::vector<uint8_t> EncodePng(const DecodedImage& image, const std::vector<uint8_t>& exif, const std::string& path) {
  PngErrorState errorState;
  PngWriteStructs structs;
  structs.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &errorState, PngErrorHandler, PngWarningHandler);
  if (!structs.png) throw ImageFileError(path + ": out of memory while starting the PNG writer.");
  structs.info = png_create_info_struct(structs.png);
  if (!structs.info) throw ImageFileError(path + ": out of memory while starting the PNG writer.");
  // A profile libpng finds fault with is dropped with a warning rather than failing the write.
  png_set_benign_errors(structs.png, 1);
  std::vector<uint8_t> bytes;
  PngWriteTarget target{&bytes};
  std::vector<uint8_t> row;
  if (!EncodePngRows(structs.png, structs.info, errorState, image, exif, target, row))
    throw ImageFileError(path + ": the PNG could not be encoded (" + errorState.message + ").");
  return bytes;
}

}  // namespace redeye::tool

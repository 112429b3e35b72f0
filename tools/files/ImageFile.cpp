#include "tools/files/ImageFile.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <jpeglib.h>
#include <png.h>

#include "redeye/CorrectEye.h"

namespace redeye::tool {

namespace {

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr char kExifPrefix[6] = {'E', 'x', 'i', 'f', 0, 0};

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

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<FILE, FileCloser>;

// ---------------------------------------------------------------------------
// PNG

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
                   PngWriteTarget& target, std::vector<uint8_t>& row) {
  if (setjmp(errorState.jump)) return false;
  png_set_write_fn(png, &target, PngWriteData, PngFlush);
  bool hasAlpha = !image.alpha.empty();
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height), 8,
               hasAlpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!image.icc.empty())
    png_set_iCCP(png, info, "ICC profile", PNG_COMPRESSION_TYPE_BASE, image.icc.data(),
                 static_cast<png_uint_32>(image.icc.size()));
  if (!image.exif.empty())
    png_set_eXIf_1(png, info, static_cast<png_uint_32>(image.exif.size()), const_cast<png_bytep>(image.exif.data()));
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

std::vector<uint8_t> EncodePng(const DecodedImage& image, const std::string& path) {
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
  if (!EncodePngRows(structs.png, structs.info, errorState, image, target, row))
    throw ImageFileError(path + ": the PNG could not be encoded (" + errorState.message + ").");
  return bytes;
}

// ---------------------------------------------------------------------------
// JPEG

struct JpegErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = "";
  bool ignoreWarnings = false;
};

[[noreturn]] void JpegErrorExit(j_common_ptr info) {
  auto* manager = reinterpret_cast<JpegErrorManager*>(info->err);
  (*info->err->format_message)(info, manager->message);
  std::longjmp(manager->jump, 1);
}

// A warning means damaged data that libjpeg would paper over with grey; we refuse instead.
void JpegEmitMessage(j_common_ptr info, int level) {
  auto* manager = reinterpret_cast<JpegErrorManager*>(info->err);
  if (level >= 0 || manager->ignoreWarnings) return;
  (*info->err->format_message)(info, manager->message);
  std::longjmp(manager->jump, 1);
}

struct JpegDecompressGuard {
  jpeg_decompress_struct* info;
  ~JpegDecompressGuard() { jpeg_destroy_decompress(info); }
};

struct IccBuffer {
  JOCTET* data = nullptr;
  ~IccBuffer() { std::free(data); }
};

// As for PNG: phase functions hold the setjmp and touch plain values only.

[[noreturn]] void ThrowJpegDamage(const std::string& path, const JpegErrorManager& errors) {
  throw ImageFileError(path + ": the JPEG file is truncated or corrupt (" + errors.message +
                       "). Check that the file was copied completely, or export it again.");
}

bool ReadJpegHeader(jpeg_decompress_struct& info, JpegErrorManager& errors, FILE* file) {
  if (setjmp(errors.jump)) return false;
  jpeg_stdio_src(&info, file);
  jpeg_save_markers(&info, JPEG_APP0 + 1, 0xFFFF);
  jpeg_save_markers(&info, JPEG_APP0 + 2, 0xFFFF);
  jpeg_read_header(&info, TRUE);
  return true;
}

// Starts decoding to blue, green, red; collects the ICC profile (whose
// storage, from libjpeg's malloc, the caller frees).
bool StartJpegDecoding(jpeg_decompress_struct& info, JpegErrorManager& errors, uint64_t memoryLimit,
                       JOCTET** icc, unsigned int* iccLength) {
  if (setjmp(errors.jump)) return false;
  // The decoder's own working memory (a progressive file keeps every coefficient) is bounded too.
  info.mem->max_memory_to_use = static_cast<long>(std::min<uint64_t>(memoryLimit, LONG_MAX));
  errors.ignoreWarnings = true;  // a damaged profile is left behind, not a reason to refuse the photo
  jpeg_read_icc_profile(&info, icc, iccLength);
  errors.ignoreWarnings = false;
  info.out_color_space = JCS_EXT_BGR;
  jpeg_start_decompress(&info);
  return true;
}

bool ReadJpegPixels(jpeg_decompress_struct& info, JpegErrorManager& errors, uint8_t* pixels, uint32_t stride) {
  if (setjmp(errors.jump)) return false;
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = pixels + static_cast<size_t>(info.output_height - 1 - info.output_scanline) * stride;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  return true;
}

DecodedImage ReadJpeg(FILE* file, const std::string& path, const ReadLimits& limits) {
  jpeg_decompress_struct info;
  JpegErrorManager errors;
  info.err = jpeg_std_error(&errors.base);
  errors.base.error_exit = JpegErrorExit;
  errors.base.emit_message = JpegEmitMessage;
  jpeg_create_decompress(&info);
  JpegDecompressGuard guard{&info};

  if (!ReadJpegHeader(info, errors, file)) ThrowJpegDamage(path, errors);
  uint64_t needed = SaturatingAdd(PackedDibBytes(info.image_width, info.image_height),
                                  SaturatingMultiply(info.image_width, 3));
  CheckDimensions(path, info.image_width, info.image_height, needed, limits);
  if (info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK)
    throw ImageFileError(path + ": the JPEG holds CMYK colour, which the filter cannot work on; convert it to RGB first.");

  IccBuffer icc;
  unsigned int iccLength = 0;
  if (!StartJpegDecoding(info, errors, limits.maxPixelBytes, &icc.data, &iccLength)) ThrowJpegDamage(path, errors);
  if (info.output_components != 3)
    throw ImageFileError(path + ": this JPEG could not be decoded to 3-channel colour.");

  DecodedImage image;
  image.format = ImageFormat::Jpeg;
  if (icc.data) image.icc.assign(icc.data, icc.data + iccLength);
  for (jpeg_saved_marker_ptr marker = info.marker_list; marker; marker = marker->next) {
    if (marker->marker == JPEG_APP0 + 1 && marker->data_length > sizeof kExifPrefix &&
        std::memcmp(marker->data, kExifPrefix, sizeof kExifPrefix) == 0 && image.exif.empty())
      image.exif.assign(marker->data + sizeof kExifPrefix, marker->data + marker->data_length);
  }
  image.width = static_cast<int32_t>(info.output_width);
  image.height = static_cast<int32_t>(info.output_height);
  const uint32_t stride = PackedDibStride(image.width);
  image.pixels.assign(static_cast<size_t>(stride) * image.height, 0);
  if (!ReadJpegPixels(info, errors, image.pixels.data(), stride)) ThrowJpegDamage(path, errors);
  image.orientation = ParseExifOrientation(image.exif);
  return image;
}

struct JpegCompressGuard {
  jpeg_compress_struct* info;
  unsigned char** buffer;
  ~JpegCompressGuard() {
    jpeg_destroy_compress(info);
    std::free(*buffer);
  }
};

bool EncodeJpegRows(jpeg_compress_struct& info, JpegErrorManager& errors, const DecodedImage& image, int quality,
                    const std::vector<uint8_t>& exifMarker, unsigned char** buffer, unsigned long* size) {
  if (setjmp(errors.jump)) return false;
  jpeg_mem_dest(&info, buffer, size);
  info.image_width = static_cast<JDIMENSION>(image.width);
  info.image_height = static_cast<JDIMENSION>(image.height);
  info.input_components = 3;
  info.in_color_space = JCS_EXT_BGR;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  // Full-resolution colour: a corrected pupil a few pixels across keeps its own chroma.
  for (int component = 0; component < info.num_components; ++component) {
    info.comp_info[component].h_samp_factor = 1;
    info.comp_info[component].v_samp_factor = 1;
  }
  jpeg_start_compress(&info, TRUE);
  if (!exifMarker.empty())
    jpeg_write_marker(&info, JPEG_APP0 + 1, exifMarker.data(), static_cast<unsigned int>(exifMarker.size()));
  if (!image.icc.empty())
    jpeg_write_icc_profile(&info, image.icc.data(), static_cast<unsigned int>(image.icc.size()));
  uint32_t stride = PackedDibStride(image.width);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(image.pixels.data() +
                                        static_cast<size_t>(image.height - 1 - static_cast<int32_t>(info.next_scanline)) * stride);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  return true;
}

std::vector<uint8_t> EncodeJpeg(const DecodedImage& image, const WriteOptions& options, const std::string& path) {
  if (image.width > 65500 || image.height > 65500)
    throw ImageFileError(path + ": a JPEG file holds at most 65500 by 65500 pixels; this image is " +
                         std::to_string(image.width) + " by " + std::to_string(image.height) +
                         ". Write a PNG instead.");
  if (image.exif.size() + sizeof kExifPrefix > 65533)
    throw ImageFileError(path + ": the EXIF block (" + std::to_string(image.exif.size()) +
                         " bytes) does not fit in a JPEG marker. Write a PNG instead.");
  jpeg_compress_struct info;
  JpegErrorManager errors;
  info.err = jpeg_std_error(&errors.base);
  errors.base.error_exit = JpegErrorExit;
  errors.base.emit_message = JpegEmitMessage;
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  JpegCompressGuard guard{&info, &buffer};
  int quality = std::clamp(options.jpegQuality, 1, 100);
  // The APP1 payload is made here, outside the function a libjpeg error jumps back into.
  std::vector<uint8_t> exifMarker;
  if (!image.exif.empty()) {
    exifMarker.assign(kExifPrefix, kExifPrefix + sizeof kExifPrefix);
    exifMarker.insert(exifMarker.end(), image.exif.begin(), image.exif.end());
  }
  if (!EncodeJpegRows(info, errors, image, quality, exifMarker, &buffer, &size))
    throw ImageFileError(path + ": the JPEG could not be encoded (" + errors.message + ").");
  return std::vector<uint8_t>(buffer, buffer + size);
}

// ---------------------------------------------------------------------------
// BMP

uint32_t ReadLittle32(const uint8_t* bytes) {
  return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
}

uint16_t ReadLittle16(const uint8_t* bytes) {
  return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
}

void PutLittle32(std::vector<uint8_t>& bytes, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<uint8_t>(value >> shift));
}

void PutLittle16(std::vector<uint8_t>& bytes, uint16_t value) {
  bytes.push_back(static_cast<uint8_t>(value));
  bytes.push_back(static_cast<uint8_t>(value >> 8));
}

bool ReadExactly(FILE* file, uint8_t* target, size_t size) {
  return std::fread(target, 1, size, file) == size;
}

DecodedImage ReadBmp(FILE* file, const std::string& path, const ReadLimits& limits) {
  uint8_t header[54];
  if (!ReadExactly(file, header, 18))
    throw ImageFileError(path + ": the BMP file is truncated (its header is incomplete).");
  uint32_t pixelOffset = ReadLittle32(header + 10);
  uint32_t infoSize = ReadLittle32(header + 14);
  if (infoSize < 40) {
    throw ImageFileError(path + ": this BMP uses an old OS/2-style header, which is not read; only "
                                "24-bit uncompressed BMP files are. Convert it to a 24-bit BMP or a PNG.");
  }
  if (!ReadExactly(file, header + 18, 36))
    throw ImageFileError(path + ": the BMP file is truncated (its header is incomplete).");
  int32_t width = static_cast<int32_t>(ReadLittle32(header + 18));
  int32_t signedHeight = static_cast<int32_t>(ReadLittle32(header + 22));
  uint16_t planes = ReadLittle16(header + 26);
  uint16_t bitsPerPixel = ReadLittle16(header + 28);
  uint32_t compression = ReadLittle32(header + 30);
  if (bitsPerPixel != 24 || compression != 0 || planes != 1) {
    throw ImageFileError(path + ": this BMP has " + std::to_string(bitsPerPixel) + " bits per pixel" +
                         (compression != 0 ? " and is compressed" : "") +
                         "; only 24-bit uncompressed BMP files are read. Convert it to a 24-bit BMP or a PNG.");
  }
  if (width <= 0 || signedHeight == 0 || signedHeight == INT32_MIN)
    throw ImageFileError(path + ": the BMP header gives impossible dimensions (" + std::to_string(width) + " by " +
                         std::to_string(signedHeight) + "); the file is damaged.");
  bool topDown = signedHeight < 0;
  int32_t height = topDown ? -signedHeight : signedHeight;
  CheckDimensions(path, static_cast<uint64_t>(width), static_cast<uint64_t>(height),
                  PackedDibBytes(static_cast<uint64_t>(width), static_cast<uint64_t>(height)), limits);
  uint64_t pixelBytes = PackedDibBytes(static_cast<uint64_t>(width), static_cast<uint64_t>(height));

  // Check that the file holds all the rows before allocating for them.
  if (std::fseek(file, 0, SEEK_END) != 0)
    throw ImageFileError(path + ": the BMP file cannot be read to its end.");
  long fileSize = std::ftell(file);
  if (fileSize < 0 || static_cast<uint64_t>(fileSize) < uint64_t{pixelOffset} + pixelBytes || pixelOffset < 14 + infoSize)
    throw ImageFileError(path + ": the BMP file is truncated or corrupt (it holds fewer pixel bytes than its "
                                "header promises). Check that the file was copied completely.");
  if (std::fseek(file, static_cast<long>(pixelOffset), SEEK_SET) != 0)
    throw ImageFileError(path + ": the BMP file cannot be read.");

  DecodedImage image;
  image.format = ImageFormat::Bmp;
  image.width = width;
  image.height = height;
  image.pixels.assign(static_cast<size_t>(pixelBytes), 0);
  uint32_t stride = PackedDibStride(width);
  if (!topDown) {
    if (!ReadExactly(file, image.pixels.data(), image.pixels.size()))
      throw ImageFileError(path + ": the BMP file could not be read completely.");
  } else {
    for (int32_t row = 0; row < height; ++row) {
      if (!ReadExactly(file, image.pixels.data() + static_cast<size_t>(height - 1 - row) * stride, stride))
        throw ImageFileError(path + ": the BMP file could not be read completely.");
    }
  }
  return image;
}

std::vector<uint8_t> EncodeBmp(const DecodedImage& image, const std::string& path) {
  uint64_t pixelBytes = PackedDibBytes(static_cast<uint64_t>(image.width), static_cast<uint64_t>(image.height));
  if (pixelBytes + 54 > UINT32_MAX)
    throw ImageFileError(path + ": the image is too large for a BMP file (4 GiB at most). Write a PNG instead.");
  std::vector<uint8_t> bytes;
  bytes.reserve(static_cast<size_t>(pixelBytes) + 54);
  bytes.push_back('B');
  bytes.push_back('M');
  PutLittle32(bytes, static_cast<uint32_t>(pixelBytes + 54));
  PutLittle32(bytes, 0);
  PutLittle32(bytes, 54);
  PutLittle32(bytes, 40);
  PutLittle32(bytes, static_cast<uint32_t>(image.width));
  PutLittle32(bytes, static_cast<uint32_t>(image.height));  // positive: bottom-up, as the pixels are
  PutLittle16(bytes, 1);
  PutLittle16(bytes, 24);
  PutLittle32(bytes, 0);
  PutLittle32(bytes, static_cast<uint32_t>(pixelBytes));
  PutLittle32(bytes, 2835);  // 72 dots per inch
  PutLittle32(bytes, 2835);
  PutLittle32(bytes, 0);
  PutLittle32(bytes, 0);
  bytes.insert(bytes.end(), image.pixels.begin(), image.pixels.end());
  return bytes;
}

std::string LowerCase(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace

const char* FormatName(ImageFormat format) {
  switch (format) {
    case ImageFormat::Png: return "PNG";
    case ImageFormat::Jpeg: return "JPEG";
    case ImageFormat::Bmp: return "BMP";
  }
  return "?";
}

bool DetectFormat(const uint8_t* bytes, size_t size, ImageFormat* format) {
  if (size >= 8 && std::memcmp(bytes, kPngSignature, 8) == 0) {
    *format = ImageFormat::Png;
    return true;
  }
  if (size >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) {
    *format = ImageFormat::Jpeg;
    return true;
  }
  if (size >= 2 && bytes[0] == 'B' && bytes[1] == 'M') {
    *format = ImageFormat::Bmp;
    return true;
  }
  return false;
}

bool FormatFromExtension(const std::string& path, ImageFormat* format) {
  size_t slash = path.find_last_of('/');
  size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  std::string extension = LowerCase(path.substr(dot + 1));
  if (extension == "png") {
    *format = ImageFormat::Png;
  } else if (extension == "jpg" || extension == "jpeg" || extension == "jpe") {
    *format = ImageFormat::Jpeg;
  } else if (extension == "bmp" || extension == "dib") {
    *format = ImageFormat::Bmp;
  } else {
    return false;
  }
  return true;
}

DecodedImage ReadImageFile(const std::string& path, const ReadLimits& limits) {
  FileHandle file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    int error = errno;
    throw ImageFileError(path + ": cannot open the file (" + std::strerror(error) + "). Check the name and that you may read it.");
  }
  uint8_t magic[8] = {};
  size_t got = std::fread(magic, 1, sizeof magic, file.get());
  if (std::ferror(file.get()))
    throw ImageFileError(path + ": cannot read the file (is it a folder?). Give a PNG, JPEG or BMP file.");
  ImageFormat format;
  if (!DetectFormat(magic, got, &format)) {
    std::string kind;
    if (got >= 6 && std::memcmp(magic, "GIF8", 4) == 0) kind = " (it looks like a GIF)";
    else if (got >= 4 && (std::memcmp(magic, "II*\0", 4) == 0 || std::memcmp(magic, "MM\0*", 4) == 0)) kind = " (it looks like a TIFF)";
    else if (got >= 4 && std::memcmp(magic, "RIFF", 4) == 0) kind = " (it looks like a RIFF/WebP file)";
    else if (got == 0) kind = " (the file is empty)";
    throw ImageFileError(path + ": unsupported format" + kind +
                         "; the filter reads PNG, JPEG and 24-bit BMP files. Convert it to one of those.");
  }
  std::rewind(file.get());
  switch (format) {
    case ImageFormat::Png: return ReadPng(file.get(), path, limits);
    case ImageFormat::Jpeg: return ReadJpeg(file.get(), path, limits);
    case ImageFormat::Bmp: return ReadBmp(file.get(), path, limits);
  }
  throw ImageFileError(path + ": unsupported format.");
}

std::vector<uint8_t> EncodeImage(const DecodedImage& image, ImageFormat format, const WriteOptions& options,
                                 const std::string& pathForMessages) {
  switch (format) {
    case ImageFormat::Png: return EncodePng(image, pathForMessages);
    case ImageFormat::Jpeg: return EncodeJpeg(image, options, pathForMessages);
    case ImageFormat::Bmp: return EncodeBmp(image, pathForMessages);
  }
  throw ImageFileError(pathForMessages + ": unsupported output format.");
}

int ParseExifOrientation(const std::vector<uint8_t>& exif) {
  const size_t size = exif.size();
  if (size < 8) return 1;
  const uint8_t* data = exif.data();
  bool little;
  if (data[0] == 'I' && data[1] == 'I') little = true;
  else if (data[0] == 'M' && data[1] == 'M') little = false;
  else return 1;
  auto read16 = [&](size_t offset) -> uint32_t {
    return little ? uint32_t{data[offset]} | uint32_t{data[offset + 1]} << 8
                  : uint32_t{data[offset]} << 8 | uint32_t{data[offset + 1]};
  };
  auto read32 = [&](size_t offset) -> uint32_t {
    return little ? read16(offset) | read16(offset + 2) << 16 : read16(offset) << 16 | read16(offset + 2);
  };
  if (read16(2) != 42) return 1;
  uint32_t ifdOffset = read32(4);
  if (ifdOffset < 8 || ifdOffset > size - 2) return 1;
  uint32_t entryCount = read16(ifdOffset);
  for (uint32_t entry = 0; entry < entryCount; ++entry) {
    uint64_t at = uint64_t{ifdOffset} + 2 + uint64_t{entry} * 12;
    if (at + 12 > size) return 1;
    uint32_t tag = read16(static_cast<size_t>(at));
    if (tag != 0x0112) continue;
    uint32_t type = read16(static_cast<size_t>(at) + 2);
    uint32_t count = read32(static_cast<size_t>(at) + 4);
    if (type != 3 || count != 1) return 1;  // a SHORT, one value, stored in the entry itself
    uint32_t value = read16(static_cast<size_t>(at) + 8);
    return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
  }
  return 1;
}

void DisplayedSize(int orientation, int32_t storedWidth, int32_t storedHeight, int32_t* displayedWidth,
                   int32_t* displayedHeight) {
  bool swapped = orientation >= 5 && orientation <= 8;
  *displayedWidth = swapped ? storedHeight : storedWidth;
  *displayedHeight = swapped ? storedWidth : storedHeight;
}

void DisplayedToStored(int orientation, int32_t storedWidth, int32_t storedHeight, int64_t displayedColumn,
                       int64_t displayedRow, int64_t* storedColumn, int64_t* storedRow) {
  const int64_t lastColumn = storedWidth - 1;
  const int64_t lastRow = storedHeight - 1;
  int64_t column = displayedColumn;
  int64_t row = displayedRow;
  switch (orientation) {
    case 2: column = lastColumn - displayedColumn; break;                                   // mirrored left-right
    case 3: column = lastColumn - displayedColumn; row = lastRow - displayedRow; break;    // turned 180
    case 4: row = lastRow - displayedRow; break;                                           // mirrored top-bottom
    case 5: column = displayedRow; row = displayedColumn; break;                           // transposed
    case 6: column = displayedRow; row = lastRow - displayedColumn; break;                 // shown turned 90 clockwise
    case 7: column = lastColumn - displayedRow; row = lastRow - displayedColumn; break;    // transverse
    case 8: column = lastColumn - displayedRow; row = displayedColumn; break;              // shown turned 90 anticlockwise
    default: break;
  }
  *storedColumn = column;
  *storedRow = row;
}

}  // namespace redeye::tool

#include "tools/files/PngFile.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <png.h>

#include "redeye/CorrectEye.h"
#include "tools/files/Exif.h"
#include "tools/files/FileChecks.h"
#include "tools/files/PictureBuffer.h"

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

// Known ancillary chunks kept raw (iCCP and eXIf are read, tRNS becomes alpha).
constexpr png_byte kKeptChunks[] = "tEXt\0zTXt\0iTXt\0tIME\0pHYs\0gAMA\0cHRM\0sRGB\0sBIT\0bKGD\0hIST\0sPLT\0oFFs\0pCAL\0sCAL\0sTER";
constexpr int kKeptChunkCount = 16;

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
  // Ancillary chunks come back byte for byte: all unknown ones, and these known ones as if unknown.
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, nullptr, 0);
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, kKeptChunks, kKeptChunkCount);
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
  uint16_t* deep;       // 16-bit files: width * height * channels samples, top-down; else null
  uint8_t* pixels;      // Packed DIB, bottom-up
  uint32_t stride;
  uint8_t* alpha;       // width * height, top-down; null without alpha
  uint8_t* rowBuffer;   // one decoded row, or the whole image when interlaced
  png_bytep* rowPointers;  // height entries when interlaced
  png_size_t rowBytes;
  int passes;
};

// 16 bits to 8, rounded: the value the filter works on.
uint8_t NarrowSample(uint32_t value) { return static_cast<uint8_t>((value * 255 + 32767) / 65535); }

void StorePngRow(const PngPixelTarget& target, const uint8_t* row, png_uint_32 y) {
  if (target.deep != nullptr) {
    // Big-endian samples: kept whole, and narrowed into the 8-bit picture.
    const size_t samples = static_cast<size_t>(target.width) * target.channels;
    uint16_t* deepRow = target.deep + static_cast<size_t>(y) * samples;
    for (size_t i = 0; i < samples; ++i) deepRow[i] = static_cast<uint16_t>(row[2 * i] << 8 | row[2 * i + 1]);
    uint8_t* destination = target.pixels + static_cast<size_t>(target.height - 1 - y) * target.stride;
    for (png_uint_32 x = 0; x < target.width; ++x) {
      const uint16_t* pixel = deepRow + static_cast<size_t>(x) * target.channels;
      for (int channel = 0; channel < 3; ++channel) destination[3 * static_cast<size_t>(x) + channel] = NarrowSample(pixel[channel]);
      if (target.channels == 4) target.alpha[static_cast<size_t>(y) * target.width + x] = NarrowSample(pixel[3]);
    }
    return;
  }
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
  bool hasAlpha = (header.colourType & PNG_COLOR_MASK_ALPHA) != 0 || header.hasTransparency;
  const int sampleBytes = header.bitDepth == 16 ? 2 : 1;
  uint64_t rowBytes = SaturatingMultiply(header.width, (hasAlpha ? 4 : 3) * sampleBytes);
  uint64_t needed = PackedDibBytes(header.width, header.height);
  if (hasAlpha) needed = SaturatingAdd(needed, SaturatingMultiply(header.width, header.height));
  // A 16-bit file keeps its samples beside the 8-bit picture.
  if (sampleBytes == 2) needed = SaturatingAdd(needed, SaturatingMultiply(rowBytes, header.height));
  if (header.interlace != PNG_INTERLACE_NONE)
    needed = SaturatingAdd(needed, SaturatingMultiply(SaturatingAdd(rowBytes, sizeof(png_bytep)), header.height));
  else
    needed = SaturatingAdd(needed, rowBytes);
  CheckDimensions(path, header.width, header.height, needed, limits);
  memoryLimit.largestBlock = std::max<uint64_t>(kPngChunkLimit, needed);

  PngLayoutFacts layout;
  if (!SetPngTransforms(png, info, errorState, header, &layout)) ThrowPngDamage(path, errorState);
  if ((layout.channels != 3 && layout.channels != 4) ||
      layout.rowBytes != static_cast<png_size_t>(header.width) * static_cast<png_size_t>(layout.channels) * sampleBytes)
    throw ImageFileError(path + ": this kind of PNG could not be expanded to colour; convert it to an "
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
  AssignZeroedPicture(image.pixels, static_cast<size_t>(stride) * header.height);
  if (layout.channels == 4) image.alpha.assign(static_cast<size_t>(header.width) * header.height, 255);
  auto source = std::make_shared<PngSource>();
  source->bitDepth = header.bitDepth;
  source->colourType = header.colourType;
  source->interlaced = header.interlace != PNG_INTERLACE_NONE;
  if (sampleBytes == 2) {
    source->deepChannels = layout.channels;
    source->deep.assign(static_cast<size_t>(header.width) * header.height * layout.channels, 0);
  }
  std::vector<uint8_t> rowBuffer(layout.passes == 1 ? layout.rowBytes : layout.rowBytes * header.height);
  std::vector<png_bytep> rowPointers(layout.passes == 1 ? 0 : header.height);

  PngPixelTarget target{header.width, header.height, layout.channels, source->deep.empty() ? nullptr : source->deep.data(),
                        image.pixels.data(), stride,
                        image.alpha.empty() ? nullptr : image.alpha.data(), rowBuffer.data(), rowPointers.data(),
                        layout.rowBytes, layout.passes};
  if (!ReadPngPixels(png, info, errorState, target)) ThrowPngDamage(path, errorState);
  if (image.exif.empty() && png_get_eXIf_1(png, info, &exifLength, &exif) && exif)
    image.exif.assign(exif, exif + exifLength);
  image.orientation = ParseExifOrientation(image.exif);
  png_unknown_chunkp chunks = nullptr;
  int chunkCount = png_get_unknown_chunks(png, info, &chunks);
  for (int i = 0; i < chunkCount; ++i)
    source->chunks.push_back({std::string(reinterpret_cast<const char*>(chunks[i].name), 4),
                              std::vector<uint8_t>(chunks[i].data, chunks[i].data + chunks[i].size), chunks[i].location});
  image.pngSource = std::move(source);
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

// How the picture goes out: as the source PNG stored it where the result allows.
struct PngOutputPlan {
  int bitDepth = 8;
  int colourType = PNG_COLOR_TYPE_RGB;
  int interlace = PNG_INTERLACE_NONE;
  bool grey = false;
  bool alpha = false;
  const PngSource* source = nullptr;       // the source's samples and chunks, or null
  std::vector<png_unknown_chunk> chunks;   // pointing into source->chunks
};

bool IsGrey(const DecodedImage& image) {
  const uint32_t stride = PackedDibStride(image.width);
  for (int32_t y = 0; y < image.height; ++y) {
    const uint8_t* row = image.pixels.data() + static_cast<size_t>(y) * stride;
    for (int32_t x = 0; x < image.width; ++x)
      if (row[3 * x] != row[3 * x + 1] || row[3 * x] != row[3 * x + 2]) return false;
  }
  return true;
}

// True when every grey value is one a bitDepth-bit sample expands to.
bool FitsBitDepth(const DecodedImage& image, int bitDepth) {
  const int step = 255 / ((1 << bitDepth) - 1);
  const uint32_t stride = PackedDibStride(image.width);
  for (int32_t y = 0; y < image.height; ++y) {
    const uint8_t* row = image.pixels.data() + static_cast<size_t>(y) * stride;
    for (int32_t x = 0; x < image.width; ++x)
      if (row[3 * x] % step != 0) return false;
  }
  return true;
}

PngOutputPlan PlanPngOutput(const DecodedImage& image, std::vector<std::string>* notes) {
  PngOutputPlan plan;
  plan.alpha = !image.alpha.empty();
  const PngSource* source = image.pngSource.get();
  const size_t pixels = static_cast<size_t>(image.width) * static_cast<size_t>(image.height);
  if (source != nullptr && !source->deep.empty() &&
      source->deep.size() != pixels * static_cast<size_t>(source->deepChannels))
    source = nullptr;
  plan.source = source;
  if (source == nullptr) {
    plan.colourType = plan.alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB;
    return plan;
  }
  plan.interlace = source->interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE;
  plan.grey = (source->colourType & ~PNG_COLOR_MASK_ALPHA) == PNG_COLOR_TYPE_GRAY && IsGrey(image);
  if (source->bitDepth == 16) plan.bitDepth = 16;
  else if (plan.grey && source->bitDepth < 8 && !plan.alpha && FitsBitDepth(image, source->bitDepth))
    plan.bitDepth = source->bitDepth;
  plan.colourType = plan.grey ? (plan.alpha ? PNG_COLOR_TYPE_GRAY_ALPHA : PNG_COLOR_TYPE_GRAY)
                              : (plan.alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB);
  const bool sameKind = plan.colourType == source->colourType && plan.bitDepth == source->bitDepth;
  if (!sameKind && notes) {
    notes->push_back(std::string("the PNG was written as ") + std::to_string(plan.bitDepth) + "-bit " +
                     (plan.grey ? "grey" : "colour") + (plan.alpha ? " with alpha" : "") +
                     (source->colourType == PNG_COLOR_TYPE_PALETTE ? " instead of with a palette"
                                                                  : ", the nearest kind the corrected picture allows"));
  }
  for (const PngChunk& chunk : source->chunks) {
    // These describe samples of the stored kind; with another kind they would be wrong.
    bool kindBound = chunk.name == "bKGD" || chunk.name == "sBIT" || chunk.name == "hIST";
    if (kindBound && !sameKind) {
      if (notes) notes->push_back("the PNG's " + chunk.name + " chunk was left out: it describes the source's kind of samples.");
      continue;
    }
    png_unknown_chunk entry{};
    std::memcpy(entry.name, chunk.name.data(), 4);
    entry.data = const_cast<png_byte*>(chunk.data.data());
    entry.size = chunk.data.size();
    entry.location = chunk.location;
    plan.chunks.push_back(entry);
  }
  return plan;
}

// One output row (row 0 at the top) in the plan's layout.
void BuildPngRow(const DecodedImage& image, const PngOutputPlan& plan, int32_t y, std::vector<uint8_t>& row) {
  const uint32_t stride = PackedDibStride(image.width);
  const uint8_t* pixels = image.pixels.data() + static_cast<size_t>(image.height - 1 - y) * stride;
  const size_t width = static_cast<size_t>(image.width);
  const uint8_t* alphaRow = plan.alpha ? image.alpha.data() + static_cast<size_t>(y) * width : nullptr;
  const bool deep = plan.source != nullptr && !plan.source->deep.empty();
  const int deepChannels = deep ? plan.source->deepChannels : 0;
  const uint16_t* deepRow = deep ? plan.source->deep.data() + static_cast<size_t>(y) * width * deepChannels : nullptr;
  size_t at = 0;
  auto put = [&](uint32_t value) {
    if (plan.bitDepth == 16) {
      row[at++] = static_cast<uint8_t>(value >> 8);
      row[at++] = static_cast<uint8_t>(value);
    } else {
      row[at++] = static_cast<uint8_t>(value);
    }
  };
  // A sample the filter left alone keeps its 16-bit value; a changed one is scaled up.
  auto sample = [&](size_t x, int channel) -> uint32_t {
    uint8_t value = pixels[3 * x + channel];
    if (plan.bitDepth < 8) return value / (255 / ((1u << plan.bitDepth) - 1));
    if (plan.bitDepth != 16) return value;
    if (deep) {
      uint16_t stored = deepRow[x * deepChannels + channel];
      if (NarrowSample(stored) == value) return stored;
    }
    return value * 257u;
  };
  auto alphaSample = [&](size_t x) -> uint32_t {
    if (plan.bitDepth != 16) return alphaRow[x];
    if (deep && deepChannels == 4) return deepRow[x * 4 + 3];
    return alphaRow[x] * 257u;
  };
  for (size_t x = 0; x < width; ++x) {
    if (plan.grey) {
      put(sample(x, 2));
    } else {
      put(sample(x, 2));  // the picture is blue, green, red
      put(sample(x, 1));
      put(sample(x, 0));
    }
    if (plan.alpha) put(alphaSample(x));
  }
}

bool EncodePngRows(png_structp png, png_infop info, PngErrorState& errorState, const DecodedImage& image,
                   const std::vector<uint8_t>& exif, const PngOutputPlan& plan, PngWriteTarget& target,
                   std::vector<uint8_t>& row) {
  if (setjmp(errorState.jump)) return false;
  png_set_write_fn(png, &target, PngWriteData, PngFlush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height),
               plan.bitDepth, plan.colourType, plan.interlace, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!image.icc.empty())
    png_set_iCCP(png, info, "ICC profile", PNG_COMPRESSION_TYPE_BASE, image.icc.data(),
                 static_cast<png_uint_32>(image.icc.size()));
  if (!exif.empty())
    png_set_eXIf_1(png, info, static_cast<png_uint_32>(exif.size()), const_cast<png_bytep>(exif.data()));
  if (!plan.chunks.empty()) {
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, nullptr, 0);
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, kKeptChunks, kKeptChunkCount);
    png_set_unknown_chunks(png, info, plan.chunks.data(), static_cast<int>(plan.chunks.size()));
  }
  png_write_info(png, info);
  if (plan.bitDepth < 8) png_set_packing(png);
  const int passes = plan.interlace == PNG_INTERLACE_NONE ? 1 : png_set_interlace_handling(png);
  for (int pass = 0; pass < passes; ++pass)
    for (int32_t y = 0; y < image.height; ++y) {
      BuildPngRow(image, plan, y, row);
      png_write_row(png, row.data());
    }
  png_write_end(png, info);
  return true;
}

}  // namespace

std::vector<uint8_t> EncodePng(const DecodedImage& image, const std::vector<uint8_t>& exif, const std::string& path,
                               std::vector<std::string>* notes) {
  PngOutputPlan plan = PlanPngOutput(image, notes);
  const int samples = (plan.grey ? 1 : 3) + (plan.alpha ? 1 : 0);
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
  std::vector<uint8_t> row(static_cast<size_t>(image.width) * samples * (plan.bitDepth == 16 ? 2 : 1));
  if (!EncodePngRows(structs.png, structs.info, errorState, image, exif, plan, target, row))
    throw ImageFileError(path + ": the PNG could not be encoded (" + errorState.message + ").");
  return bytes;
}

}  // namespace redeye::tool

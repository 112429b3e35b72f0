// One image decoder of the redeye command on any bytes: fuzz_png, fuzz_jpeg and
// fuzz_bmp build this file for their format. The input is given the format's
// signature when it lacks one, so every run reaches that decoder.
//
// Checks: nothing crashes or reads out of bounds; no allocation beyond the
// decoder's memory limit (the run sets -malloc_limit_mb above it); a refused
// file gives an ImageFileError whose message names the file, never another
// exception; an accepted one has consistent dimensions and buffers, and
// encodes and decodes again to the same picture (PNG and BMP exactly, JPEG to
// the same size); a JPEG rectangle decoded alone (the band decode) gives exactly
// the whole decode's pixels where it says it decoded.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "redeye/CorrectEye.h"
#include "tools/files/ImageFile.h"

namespace {

using redeye::tool::DecodedImage;
using redeye::tool::ImageFileError;
using redeye::tool::ImageFormat;

#if defined(REDEYE_FUZZ_FORMAT_png)
constexpr ImageFormat kFormat = ImageFormat::Png;
const std::vector<uint8_t> kSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
#elif defined(REDEYE_FUZZ_FORMAT_jpeg)
constexpr ImageFormat kFormat = ImageFormat::Jpeg;
const std::vector<uint8_t> kSignature = {0xFF, 0xD8, 0xFF};
#elif defined(REDEYE_FUZZ_FORMAT_bmp)
constexpr ImageFormat kFormat = ImageFormat::Bmp;
const std::vector<uint8_t> kSignature = {'B', 'M'};
#else
#error "define REDEYE_FUZZ_FORMAT_png, _jpeg or _bmp"
#endif

// Small enough that every accepted input decodes quickly.
constexpr uint64_t kMaxPixelBytes = uint64_t{8} << 20;

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "fuzz_decoder: %s\n", what);
    std::abort();
  }
}

// The decoders read files; an in-memory file under /proc/self/fd serves.
class MemoryFile {
public:
  MemoryFile() : descriptor(memfd_create("fuzz-image", 0)) {
    Check(descriptor >= 0, "memfd_create failed");
    path = "/proc/self/fd/" + std::to_string(descriptor);
  }
  void Fill(const uint8_t* data, size_t size) {
    Check(ftruncate(descriptor, 0) == 0, "ftruncate failed");
    size_t written = 0;
    while (written < size) {
      ssize_t step = pwrite(descriptor, data + written, size - written, off_t(written));
      Check(step > 0, "pwrite failed");
      written += size_t(step);
    }
  }
  const std::string& Path() const { return path; }

private:
  int descriptor;
  std::string path;
};

void CheckDecoded(const DecodedImage& image) {
  Check(image.width > 0 && image.height > 0, "accepted an image without pixels");
  Check(image.format == kFormat, "reported another format");
  const uint64_t bytes = uint64_t(redeye::PackedDibStride(image.width)) * uint64_t(image.height);
  Check(image.pixels.size() == bytes, "pixel buffer does not match the dimensions");
  Check(bytes <= kMaxPixelBytes, "accepted an image beyond the memory limit");
  Check(image.alpha.empty() || image.alpha.size() == uint64_t(image.width) * uint64_t(image.height),
        "alpha plane does not match the dimensions");
  Check(image.orientation >= 1 && image.orientation <= 8, "orientation out of 1..8");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MemoryFile file;
  std::vector<uint8_t> bytes;
  if (size < kSignature.size() || std::memcmp(data, kSignature.data(), kSignature.size()) != 0)
    bytes = kSignature;
  bytes.insert(bytes.end(), data, data + size);
  file.Fill(bytes.data(), bytes.size());

  redeye::tool::ReadLimits limits;
  limits.maxPixelBytes = kMaxPixelBytes;
  DecodedImage image;
  try {
    image = redeye::tool::ReadImageFile(file.Path(), limits);
  } catch (const ImageFileError& error) {
    const std::string message = error.what();
    Check(message.rfind(file.Path(), 0) == 0 && message.size() > file.Path().size() + 2,
          "refusal does not name the file and say why");
    return 0;
  }
  CheckDecoded(image);

#if defined(REDEYE_FUZZ_FORMAT_jpeg)
  // The lossless save on the same source: a rectangle chosen by the input's
  // last bytes is changed and patched in. It writes a JPEG of the same size
  // or refuses with a message naming the file.
  {
    const uint8_t* tail = data + (size >= 4 ? size - 4 : 0);
    const int32_t left = size >= 4 ? tail[0] % image.width : 0, top = size >= 4 ? tail[1] % image.height : 0;
    const host::RECT rect{left, top, std::min(image.width, left + 1 + (size >= 4 ? tail[2] : 7)),
                          std::min(image.height, top + 1 + (size >= 4 ? tail[3] : 7))};
    DecodedImage changed = image;
    const uint32_t stride = redeye::PackedDibStride(image.width);
    for (int32_t y = rect.top; y < rect.bottom; ++y)
      for (int32_t x = rect.left; x < rect.right; ++x)
        changed.pixels[size_t(image.height - 1 - y) * stride + 3 * size_t(x) + 2] ^= 0x80;
    redeye::tool::WriteOptions options;
    options.changedStored = std::vector<host::RECT>{rect};
    std::vector<std::string> notes;
    options.notes = &notes;
    std::vector<uint8_t> patched;
    try {
      patched = redeye::tool::EncodeImage(changed, kFormat, options, file.Path());
    } catch (const ImageFileError& error) {
      Check(std::string(error.what()).rfind(file.Path(), 0) == 0, "patch refusal does not name the file");
    }
    if (!patched.empty()) {
      file.Fill(patched.data(), patched.size());
      const DecodedImage again = redeye::tool::ReadImageFile(file.Path(), limits);
      CheckDecoded(again);
      Check(again.width == image.width && again.height == image.height, "patched image changed size");
    }

    // The same rectangle decoded alone: what the band decode calls decoded is
    // exactly the whole decode's pixels.
    auto wanted = [&](int32_t, int32_t, int) { return std::vector<host::RECT>{rect}; };
    const std::optional<DecodedImage> bands = redeye::tool::DecodeJpegBands(bytes, file.Path(), limits, wanted);
    if (bands) {
      Check(bands->partial != nullptr && bands->width == image.width && bands->height == image.height &&
                bands->pixels.size() == image.pixels.size(),
            "band decode of another size");
      for (const host::RECT& part : bands->partial->decoded)
        for (int32_t y = part.top; y < part.bottom; ++y) {
          const size_t at = size_t(image.height - 1 - y) * stride + 3 * size_t(part.left);
          Check(std::memcmp(&bands->pixels[at], &image.pixels[at], 3 * size_t(part.right - part.left)) == 0,
                "band decode differs from the whole decode");
        }
    }
  }
#endif

  // What was read can be written and read again.
  const std::vector<uint8_t> encoded = redeye::tool::EncodeImage(image, kFormat, {}, file.Path());
  file.Fill(encoded.data(), encoded.size());
  const DecodedImage again = redeye::tool::ReadImageFile(file.Path(), limits);
  CheckDecoded(again);
  Check(again.width == image.width && again.height == image.height, "re-encoded image changed size");
  if (kFormat != ImageFormat::Jpeg) {
    // Row padding carries nothing; compare the pixels only.
    const uint32_t stride = redeye::PackedDibStride(image.width);
    for (int32_t row = 0; row < image.height; ++row)
      Check(std::memcmp(&image.pixels[size_t(row) * stride], &again.pixels[size_t(row) * stride],
                        size_t(image.width) * 3) == 0,
            "re-encoded image changed its pixels");
  }
  if (kFormat == ImageFormat::Png) Check(again.alpha == image.alpha, "re-encoded image changed its alpha");
  return 0;
}

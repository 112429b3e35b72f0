// The redeye command's file code: PNG, JPEG and BMP reading and writing, the
// EXIF orientation, and pixel marks turned into fractions the filter maps back.
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include "redeye/CorrectEye.h"
#include "shell/ParamText.h"
#include "tools/eyes/EyeMarks.h"
#include "tools/files/ImageFile.h"

// The replacement below pairs malloc with free throughout; GCC cannot see that across inlining.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The largest single request made through operator new, to show that a
// refused image header never leads to a pixel-sized allocation.
static std::atomic<size_t> gLargestAllocation{0};

// The compare-exchange reloads seen when another thread got in first, so the loop ends as soon as
// the stored maximum is at least size. A smaller request thus never lowers the mark. The counter
// belongs to the whole process, so a test that measures must reset it just before the call it
// watches.
void* operator new(size_t size) {
  size_t seen = gLargestAllocation.load();
  while (size > seen && !gLargestAllocation.compare_exchange_weak(seen, size)) {
  }
  // malloc(0) may return null, which would look like a failure here, while operator new has to
  // return a usable pointer for size 0; hence the one byte.
  if (void* memory = std::malloc(size ? size : 1)) return memory;
  throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, size_t) noexcept { std::free(memory); }

namespace {

// Every option other than the JPEG quality keeps its default.
redeye::tool::WriteOptions Quality(int quality) {
  redeye::tool::WriteOptions options;
  options.jpegQuality = quality;
  return options;
}

using redeye::tool::DecodedImage;
using redeye::tool::ImageFileError;
using redeye::tool::ImageFormat;

namespace fs = std::filesystem;

// Gives each test a folder of its own. The helpers build paths inside it, so tests can reuse file
// names such as "deep.png" without meeting one another's files.
class ImageFileTest : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp writes the final name over the six X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/redeye-image-file-XXXXXX";
    // A fatal failure here keeps the test body from running, so no test writes to a path built on
    // an empty folder name.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder = pattern;
  }
  void TearDown() override { fs::remove_all(folder); }

  std::string PathFor(const std::string& name) const { return folder + "/" + name; }

  // Writes the bytes as they are and returns the full path, ready for ReadImageFile. A second
  // write under the same name replaces the first, and an empty vector leaves an empty file.
  std::string WriteBytes(const std::string& name, const std::vector<uint8_t>& bytes) const {
    std::string path = PathFor(name);
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before the path goes back to a caller that reads it at once.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  // Full path without a trailing slash; PathFor adds the separator. One test also passes it to the
  // reader directly, as something that exists but is no file.
  std::string folder;
};

// A width by height picture whose every pixel differs from its neighbours.
DecodedImage PatternImage(int32_t width, int32_t height) {
  DecodedImage image;
  image.width = width;
  image.height = height;
  uint32_t stride = redeye::PackedDibStride(width);
  // Filling with 0 also sets the padding bytes at the end of each row, so two pictures made with
  // the same size are equal byte for byte.
  image.pixels.assign(static_cast<size_t>(stride) * height, 0);
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x) {
      // Rows are stored bottom-up and each pixel as blue, green, red. In a 7 by 5 picture with a
      // stride of 24, pixel (2, 1) starts at (5 - 1 - 1) * 24 + 3 * 2 = 78.
      uint8_t* pixel = image.pixels.data() + static_cast<size_t>(height - 1 - y) * stride + 3 * x;
      // The casts keep the value modulo 256, so any size works: x = 6, y = 4 gives 222 + 44 = 266,
      // stored as 10. The red formula goes below zero in large pictures and wraps the same way.
      pixel[0] = static_cast<uint8_t>(x * 37 + y * 11);
      pixel[1] = static_cast<uint8_t>(x * 5 + y * 71);
      pixel[2] = static_cast<uint8_t>(200 - x * 3 - y);
    }
  return image;
}

// Colour of the picture pixel (x, y), y from the top, as red, green, blue.
std::array<uint8_t, 3> PixelAt(const DecodedImage& image, int32_t x, int32_t y) {
  // Undoes the bottom-up row order and the blue-first byte order, so tests can state colours as
  // seen. Coordinates are not checked; callers must stay inside the picture.
  const uint8_t* pixel =
      image.pixels.data() + static_cast<size_t>(image.height - 1 - y) * redeye::PackedDibStride(image.width) + 3 * x;
  return {pixel[2], pixel[1], pixel[0]};
}

// A PNG written directly with libpng, for kinds the tool itself never writes.
std::vector<uint8_t> WritePngWithLibpng(uint32_t width, uint32_t height, int bitDepth, int colourType,
                                        const std::vector<std::vector<uint8_t>>& rows,
                                        const std::vector<png_color>& palette = {},
                                        const std::vector<uint8_t>& transparency = {}) {
  // The rows must already be packed for the bit depth and colour type, one vector for each of the
  // height rows, since libpng takes the row length from the header and not from the vector. At 2
  // bits, four pixels share one byte.
  std::vector<uint8_t> bytes;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng hands &bytes back through png_get_io_ptr, so the callback needs no capture and can
  // convert to the plain function pointer the library expects.
  png_set_write_fn(
      png, &bytes,
      [](png_structp p, png_bytep data, png_size_t length) {
        auto* target = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(p));
        target->insert(target->end(), data, data + length);
      },
      nullptr);
  png_set_IHDR(png, info, width, height, bitDepth, colourType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // Palette and transparency have to be set before png_write_info, which writes the chunks that go
  // ahead of the pixel data.
  if (!palette.empty()) png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
  // The last argument is null because the single transparent colour belongs to grey and RGB
  // images. The bytes given here are alpha values for palette entries, starting at entry 0.
  if (!transparency.empty())
    png_set_tRNS(png, info, transparency.data(), static_cast<int>(transparency.size()), nullptr);
  png_write_info(png, info);
  for (const auto& row : rows) png_write_row(png, row.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return bytes;
}

// Appends the most significant byte first, the order PNG uses for its integers: 100000, or
// 0x000186A0, becomes 00 01 86 A0.
void PutBig32(std::vector<uint8_t>& bytes, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(value >> shift));
}

// Appends one complete PNG chunk: length, four-letter type, data, checksum. The type must have at
// least four characters; an empty data vector gives a valid chunk of 12 bytes.
void PutChunk(std::vector<uint8_t>& bytes, const char* type, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> chunk(type, type + 4);
  chunk.insert(chunk.end(), data.begin(), data.end());
  // The length counts the data alone, while the checksum below covers type and data together. That
  // is why the two are joined in chunk first and the length is kept out of it.
  PutBig32(bytes, static_cast<uint32_t>(data.size()));
  bytes.insert(bytes.end(), chunk.begin(), chunk.end());
  PutBig32(bytes, static_cast<uint32_t>(crc32(0, chunk.data(), static_cast<uInt>(chunk.size()))));
}

// A header announcing width by height pixels, followed by a few bytes of
// pixel data only: a file that claims far more than it holds.
std::vector<uint8_t> PngWithLyingHeader(uint32_t width, uint32_t height) {
  // All chunks get correct checksums through PutChunk, so a reader cannot turn the file down for a
  // damaged header and has to judge the announced size itself.
  std::vector<uint8_t> bytes = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<uint8_t> header;
  PutBig32(header, width);
  PutBig32(header, height);
  header.insert(header.end(), {8, 2, 0, 0, 0});  // 8-bit RGB, no interlace
  PutChunk(bytes, "IHDR", header);
  PutChunk(bytes, "IDAT", {0x78, 0x9c, 0x63, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01});
  PutChunk(bytes, "IEND", {});
  return bytes;
}

// A TIFF-form EXIF block holding one IFD0 entry, the orientation.
std::vector<uint8_t> ExifWithOrientation(bool littleEndian, uint16_t orientation) {
  // Both writers follow the byte order chosen for the block. The tag 0x0112 becomes 12 01 in
  // little-endian form and 01 12 in big-endian form.
  auto put16 = [&](std::vector<uint8_t>& bytes, uint16_t value) {
    if (littleEndian) {
      bytes.push_back(static_cast<uint8_t>(value));
      bytes.push_back(static_cast<uint8_t>(value >> 8));
    } else {
      bytes.push_back(static_cast<uint8_t>(value >> 8));
      bytes.push_back(static_cast<uint8_t>(value));
    }
  };
  // The two halves change places as well as the bytes within them, so 8 is written as 08 00 00 00
  // or as 00 00 00 08.
  auto put32 = [&](std::vector<uint8_t>& bytes, uint32_t value) {
    if (littleEndian) {
      put16(bytes, static_cast<uint16_t>(value));
      put16(bytes, static_cast<uint16_t>(value >> 16));
    } else {
      put16(bytes, static_cast<uint16_t>(value >> 16));
      put16(bytes, static_cast<uint16_t>(value));
    }
  };
  std::vector<uint8_t> exif;
  // The same letter twice, "II" or "MM", tells the reader the byte order of everything that
  // follows.
  exif.push_back(littleEndian ? 'I' : 'M');
  exif.push_back(littleEndian ? 'I' : 'M');
  put16(exif, 42);
  // The offset of IFD0, counted from the start of the block: it follows directly after this 8-byte
  // header. Tests that damage the block rely on the resulting layout: offset at 4, entry count at
  // 8, tag at 10, type at 12.
  put32(exif, 8);
  put16(exif, 1);       // one entry
  put16(exif, 0x0112);  // orientation
  put16(exif, 3);       // SHORT
  // The number of values in the entry, not their size in bytes.
  put32(exif, 1);
  // The value field is four bytes wide and a SHORT takes its first two in either byte order, so
  // the filler goes after the value.
  put16(exif, orientation);
  put16(exif, 0);
  put32(exif, 0);  // no next IFD
  return exif;
}

// A small ICC profile: a well-formed header with an empty tag table.
std::vector<uint8_t> MinimalIccProfile() {
  // 128 header bytes plus a 4-byte tag count, left at zero for the empty table.
  std::vector<uint8_t> profile(132, 0);
  auto put = [&](size_t at, const char* text) { std::memcpy(&profile[at], text, 4); };
  // Sizes in a profile are big-endian, so the fourth byte is the lowest one and must agree with
  // the length of the vector.
  profile[3] = 132;                  // size
  profile[8] = 4;                    // version 4.0
  put(12, "mntr");
  put(16, "RGB ");
  put(20, "XYZ ");
  put(36, "acsp");
  // D50 illuminant, as the header requires.
  const uint8_t d50[12] = {0x00, 0x00, 0xF6, 0xD6, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0xD3, 0x2D};
  std::memcpy(&profile[68], d50, sizeof d50);
  return profile;
}

// Compares visible pixels through PixelAt, so row padding plays no part. The fatal checks leave
// this helper at the first difference, but the calling test goes on.
void ExpectSamePixels(const DecodedImage& expected, const DecodedImage& actual) {
  // Sizes come first because the loop indexes both pictures with the expected size and could run
  // past the end of a smaller actual one.
  ASSERT_EQ(expected.width, actual.width);
  ASSERT_EQ(expected.height, actual.height);
  for (int32_t y = 0; y < expected.height; ++y)
    for (int32_t x = 0; x < expected.width; ++x) ASSERT_EQ(PixelAt(expected, x, y), PixelAt(actual, x, y)) << x << "," << y;
}

// Turns a refusal into its message so tests can search it for words. Other exception types are not
// caught and fail the test by escaping.
std::string ReadFailure(const std::string& path, const redeye::tool::ReadLimits& limits = {}) {
  try {
    redeye::tool::ReadImageFile(path, limits);
  } catch (const ImageFileError& error) {
    return error.what();
  }
  // None of the expected phrases occurs in this text, so a file that is read without complaint
  // fails the check and the test output shows why.
  return "(no error)";
}

// ---------------------------------------------------------------------------

TEST_F(ImageFileTest, LosslessFormatsGiveBackEveryPixelAtOddWidths) {
  // 7 pixels wide: every Packed DIB row carries 3 bytes of padding.
  DecodedImage image = PatternImage(7, 5);
  for (ImageFormat format : {ImageFormat::Png, ImageFormat::Bmp}) {
    std::string path = WriteBytes(std::string("pattern.") + redeye::tool::FormatName(format),
                                  redeye::tool::EncodeImage(image, format, {}, "pattern"));
    DecodedImage back = redeye::tool::ReadImageFile(path);
    EXPECT_EQ(back.format, format);
    ExpectSamePixels(image, back);
    // A picture without alpha must not come back with an opaque plane added.
    EXPECT_TRUE(back.alpha.empty());
  }
}

TEST_F(ImageFileTest, JpegKeepsThePictureCloseAtHighQuality) {
  DecodedImage image = PatternImage(16, 16);
  // A smooth picture: the pattern above is all edges, which no JPEG keeps.
  for (int32_t y = 0; y < 16; ++y)
    for (int32_t x = 0; x < 16; ++x) {
      uint8_t* pixel = image.pixels.data() + static_cast<size_t>(15 - y) * redeye::PackedDibStride(16) + 3 * x;
      // All three channels are overwritten and change by at most 4 from one pixel to the next. The
      // largest value is 200 and the smallest 40, so nothing wraps and no hard edge is left.
      pixel[0] = static_cast<uint8_t>(40 + 4 * x);
      pixel[1] = static_cast<uint8_t>(60 + 3 * y);
      pixel[2] = static_cast<uint8_t>(200 - 2 * x);
    }
  std::string path = WriteBytes("smooth.jpg", redeye::tool::EncodeImage(image, ImageFormat::Jpeg, Quality(98), "smooth"));
  DecodedImage back = redeye::tool::ReadImageFile(path);
  EXPECT_EQ(back.format, ImageFormat::Jpeg);
  // JPEG loses detail even at quality 98, so each channel may be off by up to 6 levels instead of
  // having to match.
  for (int32_t y = 0; y < 16; ++y)
    for (int32_t x = 0; x < 16; ++x)
      for (int channel = 0; channel < 3; ++channel)
        EXPECT_NEAR(PixelAt(image, x, y)[channel], PixelAt(back, x, y)[channel], 6);
}

TEST_F(ImageFileTest, TopDownBmpIsReadTheRightWayUp) {
  DecodedImage image = PatternImage(5, 3);
  std::vector<uint8_t> bytes = redeye::tool::EncodeImage(image, ImageFormat::Bmp, {}, "pattern");
  // Make it top-down: negative height, rows in picture order.
  int32_t negative = -3;
  // The height sits at offset 22: 14 bytes of file header, then 8 bytes into the info header. The
  // copy uses the host's byte order, which matches BMP's on little-endian machines.
  std::memcpy(&bytes[22], &negative, 4);
  uint32_t stride = redeye::PackedDibStride(5);
  // The pixel rows start at 54, after 14 and 40 header bytes. They are copied out first because
  // the loop writes over the same area; without the copy, row 0 would be lost before it moves to
  // row 2.
  std::vector<uint8_t> rows(bytes.begin() + 54, bytes.end());
  // With a stride of 16, picture row 0 is taken from offset 32 of the copy, where the bottom-up
  // file kept its top row, and goes to offset 54.
  for (int32_t y = 0; y < 3; ++y)
    std::memcpy(&bytes[54 + y * stride], &rows[static_cast<size_t>(2 - y) * stride], stride);
  DecodedImage back = redeye::tool::ReadImageFile(WriteBytes("topdown.bmp", bytes));
  ExpectSamePixels(image, back);
}

TEST_F(ImageFileTest, GreyAndPalettePngAreExpandedToColour) {
  std::string grey = WriteBytes("grey.png", WritePngWithLibpng(3, 1, 8, PNG_COLOR_TYPE_GRAY, {{0, 128, 255}}));
  DecodedImage greyImage = redeye::tool::ReadImageFile(grey);
  EXPECT_EQ(PixelAt(greyImage, 1, 0), (std::array<uint8_t, 3>{128, 128, 128}));
  EXPECT_EQ(PixelAt(greyImage, 2, 0), (std::array<uint8_t, 3>{255, 255, 255}));

  // 0x1B is 00 01 10 11 in binary, four 2-bit pixels in one byte. Expanded to 8 bits, the value 1
  // of 3 becomes 255 / 3 = 85.
  std::string lowGrey = WriteBytes("grey2.png", WritePngWithLibpng(4, 1, 2, PNG_COLOR_TYPE_GRAY, {{0x1B}}));
  DecodedImage lowGreyImage = redeye::tool::ReadImageFile(lowGrey);  // values 0, 1, 2, 3 of 3
  EXPECT_EQ(PixelAt(lowGreyImage, 3, 0), (std::array<uint8_t, 3>{255, 255, 255}));
  EXPECT_EQ(PixelAt(lowGreyImage, 1, 0), (std::array<uint8_t, 3>{85, 85, 85}));

  std::vector<png_color> palette = {{200, 10, 20}, {5, 250, 6}};
  // The indices run against the palette order, so a reader that gave out palette entries in
  // sequence would fail.
  std::string indexed = WriteBytes("palette.png", WritePngWithLibpng(2, 1, 8, PNG_COLOR_TYPE_PALETTE, {{1, 0}}, palette));
  DecodedImage paletteImage = redeye::tool::ReadImageFile(indexed);
  EXPECT_EQ(PixelAt(paletteImage, 0, 0), (std::array<uint8_t, 3>{5, 250, 6}));
  EXPECT_EQ(PixelAt(paletteImage, 1, 0), (std::array<uint8_t, 3>{200, 10, 20}));
  EXPECT_TRUE(paletteImage.alpha.empty());
}

TEST_F(ImageFileTest, AlphaIsCarriedThroughPngUnchanged) {
  std::string rgba = WriteBytes(
      "rgba.png", WritePngWithLibpng(2, 2, 8, PNG_COLOR_TYPE_RGB_ALPHA, {{10, 20, 30, 0, 40, 50, 60, 77}, {1, 2, 3, 255, 4, 5, 6, 128}}));
  DecodedImage image = redeye::tool::ReadImageFile(rgba);
  // The alpha plane has one byte per pixel, with the top row first and no padding, unlike the
  // bottom-up colour rows. The values 0 and 77 belong to the upper row.
  ASSERT_EQ(image.alpha, (std::vector<uint8_t>{0, 77, 255, 128}));
  EXPECT_EQ(PixelAt(image, 1, 0), (std::array<uint8_t, 3>{40, 50, 60}));
  DecodedImage back = redeye::tool::ReadImageFile(
      WriteBytes("back.png", redeye::tool::EncodeImage(image, ImageFormat::Png, {}, "back")));
  EXPECT_EQ(back.alpha, image.alpha);
  // This includes the pixel with alpha 0: its colour 10, 20, 30 has to survive although it cannot
  // be seen.
  ExpectSamePixels(image, back);

  // A palette with a transparent entry gives an alpha plane too.
  std::vector<png_color> palette = {{200, 10, 20}, {5, 250, 6}};
  // The one transparency byte covers entry 0, and entries past the end of the list count as
  // opaque. The pixels 1, 0 therefore give 255, 90.
  std::string indexed = WriteBytes(
      "palette-alpha.png", WritePngWithLibpng(2, 1, 8, PNG_COLOR_TYPE_PALETTE, {{1, 0}}, palette, {90}));
  EXPECT_EQ(redeye::tool::ReadImageFile(indexed).alpha, (std::vector<uint8_t>{255, 90}));
}

// The samples of a 16-bit PNG as libpng reads them, big-endian pairs made whole.
std::vector<uint16_t> ReadDeepSamples(const std::string& path, int* bitDepth, int* colourType) {
  // Reads with plain libpng and asks for no conversion, so the test sees the samples as stored and
  // does not depend on the reader it is checking. Meant for 16-bit files that are not interlaced.
  std::vector<uint16_t> samples;
  FILE* file = std::fopen(path.c_str(), "rb");
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, file);
  png_read_info(png, info);
  *bitDepth = png_get_bit_depth(png, info);
  *colourType = png_get_color_type(png, info);
  png_uint_32 width = png_get_image_width(png, info), height = png_get_image_height(png, info);
  size_t rowBytes = png_get_rowbytes(png, info);
  std::vector<uint8_t> row(rowBytes);
  for (png_uint_32 y = 0; y < height; ++y) {
    png_read_row(png, row.data(), nullptr);
    // The high byte comes first: 0x12, 0x34 gives 0x1234. Testing i + 1 keeps the second byte of
    // the pair inside the row.
    for (size_t i = 0; i + 1 < rowBytes; i += 2) samples.push_back(static_cast<uint16_t>(row[i] << 8 | row[i + 1]));
  }
  (void)width;
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(file);
  return samples;
}

TEST_F(ImageFileTest, SixteenBitPngKeepsTheSamplesTheFilterLeftAlone) {
  // Two pixels: red, green, blue of 16 bits each, big-endian.
  std::string path = WriteBytes("deep.png", WritePngWithLibpng(2, 1, 16, PNG_COLOR_TYPE_RGB,
                                                               {{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xFE, 0xDC, 0x80, 0x01, 0x00, 0x07}}));
  DecodedImage image = redeye::tool::ReadImageFile(path);
  ASSERT_EQ(image.width, 2);
  // The filter sees 8 bits, rounded: 0x1234 -> 0x12, 0x5678 -> 0x56, 0x9ABC -> 0x9A.
  EXPECT_EQ(image.pixels[2], 0x12);
  EXPECT_EQ(image.pixels[1], 0x56);
  EXPECT_EQ(image.pixels[0], 0x9A);
  // Index 3 skips the first pixel and 2 is red within blue, green, red. Its old value came from
  // 0xFEDC, so 0x10 is a real change; green and blue of the same pixel are left as read.
  image.pixels[3 + 2] = 0x10;  // the second pixel's red changed by the "filter"
  std::string saved = WriteBytes("deep-saved.png", redeye::tool::EncodeImage(image, ImageFormat::Png, {}, "deep"));
  int bitDepth = 0, colourType = 0;
  std::vector<uint16_t> samples = ReadDeepSamples(saved, &bitDepth, &colourType);
  EXPECT_EQ(bitDepth, 16);
  EXPECT_EQ(colourType, PNG_COLOR_TYPE_RGB);
  // The choice is made per sample, not per pixel: red becomes 0x10 * 257 = 0x1010, while 0x8001
  // and 0x0007 beside it keep their low bytes, which the 8-bit picture cannot hold.
  EXPECT_EQ(samples, (std::vector<uint16_t>{0x1234, 0x5678, 0x9ABC, 0x1010, 0x8001, 0x0007}))
      << "untouched samples keep their 16 bits; the changed one is its 8-bit value scaled up";
}

// The chunk names of a PNG file in order, with the data of the ancillary ones.
std::vector<std::pair<std::string, std::vector<uint8_t>>> ChunkList(const std::vector<uint8_t>& bytes) {
  // Expects a well-formed PNG: the lengths are used as they stand, without comparing them with the
  // end of the file.
  std::vector<std::pair<std::string, std::vector<uint8_t>>> chunks;
  // Starts after the 8-byte signature. Each chunk takes 12 bytes besides its data: length, type
  // and checksum.
  for (size_t at = 8; at + 12 <= bytes.size();) {
    uint32_t length = uint32_t{bytes[at]} << 24 | uint32_t{bytes[at + 1]} << 16 | uint32_t{bytes[at + 2]} << 8 | bytes[at + 3];
    std::string name(bytes.begin() + static_cast<long>(at) + 4, bytes.begin() + static_cast<long>(at) + 8);
    // PNG marks ancillary chunks by a lower-case first letter, and in ASCII the capitals all lie
    // below 'a'.
    bool ancillary = name[0] >= 'a';
    // Critical chunks get empty data, since the same pixels can be compressed into different bytes
    // and a comparison of those would mean nothing.
    chunks.emplace_back(name, ancillary ? std::vector<uint8_t>(bytes.begin() + static_cast<long>(at) + 8,
                                                               bytes.begin() + static_cast<long>(at) + 8 + length)
                                        : std::vector<uint8_t>());
    at += 12 + length;
  }
  return chunks;
}

TEST_F(ImageFileTest, PngAncillaryChunksComeBackInTheirPlaces) {
  // Text, time, physical size, gamma, chromaticities, sRGB and a private chunk, some after the pixels.
  std::vector<uint8_t> png = WritePngWithLibpng(2, 2, 8, PNG_COLOR_TYPE_RGB, {{1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}});
  // 33 is the 8-byte signature plus 25 for IHDR, whose 13 data bytes have 12 around them.
  std::vector<uint8_t> withChunks(png.begin(), png.begin() + 33);  // signature and IHDR
  PutChunk(withChunks, "gAMA", {0, 0, 0xB1, 0x8F});
  PutChunk(withChunks, "cHRM", std::vector<uint8_t>(32, 7));
  PutChunk(withChunks, "sRGB", {0});
  PutChunk(withChunks, "pHYs", {0, 0, 0x0B, 0x13, 0, 0, 0x0B, 0x13, 1});
  PutChunk(withChunks, "prVt", {'k', 'e', 'e', 'p'});
  // The 12 bytes left off at the end are the empty IEND. It is added again after the text and time
  // chunks, because it has to be the last chunk.
  std::vector<uint8_t> tail(png.begin() + 33, png.end() - 12);  // IDAT
  withChunks.insert(withChunks.end(), tail.begin(), tail.end());
  PutChunk(withChunks, "tEXt", {'T', 'i', 't', 'l', 'e', 0, 'e', 'y', 'e', 's'});
  PutChunk(withChunks, "tIME", {0x07, 0xEA, 12, 23, 16, 0, 0});
  PutChunk(withChunks, "IEND", {});
  std::string path = WriteBytes("chunks.png", withChunks);
  DecodedImage image = redeye::tool::ReadImageFile(path);
  std::vector<uint8_t> saved = redeye::tool::EncodeImage(image, ImageFormat::Png, {}, "chunks");
  auto before = ChunkList(withChunks), after = ChunkList(saved);
  auto ancillary = [](auto list) {
    decltype(list) kept;
    for (auto& chunk : list)
      if (chunk.first[0] >= 'a') kept.push_back(chunk);
    return kept;
  };
  // Compares names, contents and order among the ancillary chunks, but not on which side of the
  // pixel data they stand; the two position checks below settle that.
  EXPECT_EQ(ancillary(before), ancillary(after));
  // Before and after the pixel data as in the source.
  auto position = [](const auto& list, const std::string& name) {
    for (size_t i = 0; i < list.size(); ++i)
      if (list[i].first == name) return static_cast<long>(i);
    // A name that does not occur gives -1, which would count as being before everything. The
    // comparison above has already shown that both chunks are there.
    return -1L;
  };
  EXPECT_LT(position(after, "pHYs"), position(after, "IDAT"));
  EXPECT_GT(position(after, "tEXt"), position(after, "IDAT"));
}

TEST_F(ImageFileTest, PngKeepsItsKindWhereTheResultAllows) {
  struct Case {
    const char* about;
    std::vector<uint8_t> file;
    int bitDepth, colourType;
  };
  std::vector<png_color> palette = {{10, 20, 30}, {200, 40, 40}};
  // Each entry gives the source file and the depth and colour type the saved file must have. The
  // palette is the one case where the kind changes, from indexed to RGB.
  const Case cases[] = {
      {"8-bit grey stays grey", WritePngWithLibpng(3, 1, 8, PNG_COLOR_TYPE_GRAY, {{0, 128, 255}}), 8, PNG_COLOR_TYPE_GRAY},
      {"2-bit grey stays 2-bit", WritePngWithLibpng(4, 1, 2, PNG_COLOR_TYPE_GRAY, {{0x1B}}), 2, PNG_COLOR_TYPE_GRAY},
      {"16-bit grey with alpha stays so",
       WritePngWithLibpng(1, 1, 16, PNG_COLOR_TYPE_GRAY_ALPHA, {{0x12, 0x34, 0xFF, 0xFF}}), 16, PNG_COLOR_TYPE_GRAY_ALPHA},
      {"a palette becomes 8-bit colour", WritePngWithLibpng(2, 1, 8, PNG_COLOR_TYPE_PALETTE, {{1, 0}}, palette), 8,
       PNG_COLOR_TYPE_RGB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.about);
    DecodedImage image = redeye::tool::ReadImageFile(WriteBytes("kind.png", c.file));
    // Nothing is edited between reading and writing, so any change of kind comes from the writer
    // alone.
    std::string saved = WriteBytes("kind-saved.png", redeye::tool::EncodeImage(image, ImageFormat::Png, {}, "kind"));
    FILE* file = std::fopen(saved.c_str(), "rb");
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, file);
    // Reads up to the pixel data, which is enough for depth and colour type, so the rows are left
    // unread.
    png_read_info(png, info);
    EXPECT_EQ(png_get_bit_depth(png, info), c.bitDepth);
    EXPECT_EQ(png_get_color_type(png, info), c.colourType);
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
    DecodedImage again = redeye::tool::ReadImageFile(saved);
    EXPECT_EQ(again.pixels, image.pixels) << "the picture reads back the same";
  }
}

TEST_F(ImageFileTest, TwelveBitJpegIsRefusedAsSuchNotAsDamage) {
  std::vector<uint8_t> jpeg = redeye::tool::EncodeImage(PatternImage(8, 8), ImageFormat::Jpeg, {}, "twelve");
  // The search starts after the two-byte start marker and takes the first baseline frame header,
  // 0xFF 0xC0. The bound keeps at + 4 inside the file.
  for (size_t at = 2; at + 4 < jpeg.size(); ++at)
    if (jpeg[at] == 0xFF && jpeg[at + 1] == 0xC0) {
      // Two marker bytes and two length bytes come before the precision, hence the 4. Nothing else
      // changes, so the file claims 12 bits while its data is still 8-bit.
      jpeg[at + 4] = 12;  // the frame's sample precision
      break;
    }
  std::string path = WriteBytes("twelve.jpg", jpeg);
  std::string message = ReadFailure(path);
  EXPECT_NE(message.find(path + ": the JPEG stores 12 bits per sample"), std::string::npos) << message;
}

TEST_F(ImageFileTest, HugePngHeaderIsRefusedBeforeAnyPixelAllocation) {
  std::string path = WriteBytes("huge.png", PngWithLyingHeader(100000, 100000));
  // Reset after the file has been built, so earlier allocations do not count. At 3 bytes a pixel
  // the announced picture needs about 30 GB, far above the 1 MiB allowed below.
  gLargestAllocation = 0;
  std::string message = ReadFailure(path);
  EXPECT_NE(message.find("100000 by 100000"), std::string::npos) << message;
  EXPECT_NE(message.find("--max-megabytes"), std::string::npos) << message;
  EXPECT_LT(gLargestAllocation.load(), size_t{1} << 20);
}

TEST_F(ImageFileTest, PixelLimitIsTheCallersChoice) {
  DecodedImage image = PatternImage(600, 600);  // a little over 1 MiB of pixels
  std::string path = WriteBytes("big.png", redeye::tool::EncodeImage(image, ImageFormat::Png, {}, "big"));
  redeye::tool::ReadLimits tight;
  // The picture needs 1800 bytes for each of its 600 rows, 1,080,000 in all, against a limit of
  // 1,048,576.
  tight.maxPixelBytes = 1u << 20;
  EXPECT_NE(ReadFailure(path, tight).find("more than the limit of 1 MiB"), std::string::npos);
  // The same file is read without trouble under the default limits, so the refusal came from the
  // limit and not from the file.
  EXPECT_EQ(redeye::tool::ReadImageFile(path).width, 600);
}

// One way to damage a freshly encoded picture and the words the refusal must contain. The file
// name also becomes the test's name, so it has to differ between cases.
struct DamagedFileCase {
  const char* about;
  const char* name;
  ImageFormat format;
  size_t keepBytes;    // cut the file to this many bytes (0: keep all)
  long flipAt;         // invert the byte at this offset from the end (-1: none)
  const char* expected;
};

// Takes the folder and helpers from ImageFileTest and adds the parameter, so each case runs as a
// test with its own folder.
class DamagedFileTest : public ImageFileTest, public ::testing::WithParamInterface<DamagedFileCase> {};

TEST_P(DamagedFileTest, IsRefusedWithAMessageNamingTheFile) {
  const DamagedFileCase& test = GetParam();
  DecodedImage image = PatternImage(40, 30);
  std::vector<uint8_t> bytes = redeye::tool::EncodeImage(image, test.format, {}, "damaged");
  // keepBytes must be below the encoded size, because resize would otherwise add zeros instead of
  // cutting.
  if (test.keepBytes) bytes.resize(test.keepBytes);
  // Inverts 16 bytes in a row, counted from the middle of the file: with flipAt 0 and 2000 bytes,
  // those at 1000 to 1015. The middle lies well past the headers, in the pixel data.
  if (test.flipAt >= 0)
    for (long i = 0; i < 16; ++i) bytes[bytes.size() / 2 + static_cast<size_t>(test.flipAt + i)] ^= 0xFF;
  std::string path = WriteBytes(test.name, bytes);
  std::string message = ReadFailure(path);
  EXPECT_NE(message.find(test.expected), std::string::npos) << test.about << ": " << message;
  // A search from the back limited to position 0 can match there alone, so this demands that the
  // message begins with the path.
  EXPECT_EQ(message.rfind(path, 0), 0u) << test.about << ": " << message;
}

// The cut lengths choose the part that is hit. The 40 by 30 BMP has 54 header bytes and rows of
// 120, so 1000 bytes leave seven whole rows, while 30 bytes end inside the header. 20 bytes of a
// PNG end after the width.
INSTANTIATE_TEST_SUITE_P(
    Files, DamagedFileTest,
    ::testing::Values(
        DamagedFileCase{"PNG cut in its pixel data", "cut.png", ImageFormat::Png, 200, -1, "truncated or corrupt"},
        DamagedFileCase{"PNG cut inside its header", "header.png", ImageFormat::Png, 20, -1, "truncated or corrupt"},
        DamagedFileCase{"PNG with damaged pixel data", "flipped.png", ImageFormat::Png, 0, 0, "truncated or corrupt"},
        DamagedFileCase{"JPEG cut in its scan", "cut.jpg", ImageFormat::Jpeg, 700, -1, "truncated or corrupt"},
        DamagedFileCase{"JPEG cut in its header", "header.jpg", ImageFormat::Jpeg, 30, -1, "truncated or corrupt"},
        DamagedFileCase{"JPEG with damaged scan data", "flipped.jpg", ImageFormat::Jpeg, 0, 0, "truncated or corrupt"},
        DamagedFileCase{"BMP missing pixel rows", "cut.bmp", ImageFormat::Bmp, 1000, -1, "truncated or corrupt"},
        DamagedFileCase{"BMP cut inside its header", "header.bmp", ImageFormat::Bmp, 30, -1, "truncated"}),
    [](const auto& info) {
      // Test names may not contain a dot, so "cut.png" becomes "cut_png".
      std::string name = info.param.name;
      for (char& c : name)
        if (c == '.') c = '_';
      return name;
    });

TEST_F(ImageFileTest, OtherKindsAreRefusedClearly) {
  struct Case {
    const char* about;
    std::vector<uint8_t> bytes;
    const char* expected;
  };
  // Both BMP variants start from a valid file and change one header field, so each message can be
  // traced to that field.
  std::vector<uint8_t> paletteBmp = redeye::tool::EncodeImage(PatternImage(4, 4), ImageFormat::Bmp, {}, "x");
  // Offset 28 is the bit count, 14 bytes into the info header; the compression field follows at
  // 30. Setting the low byte is enough, as the fields are little-endian.
  paletteBmp[28] = 8;  // 8 bits per pixel
  std::vector<uint8_t> compressedBmp = redeye::tool::EncodeImage(PatternImage(4, 4), ImageFormat::Bmp, {}, "x");
  compressedBmp[30] = 1;  // run-length compressed
  const Case cases[] = {
      {"a GIF", {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0}, "it looks like a GIF"},
      {"plain text", {'h', 'e', 'l', 'l', 'o', '\n'}, "unsupported format"},
      {"an empty file", {}, "the file is empty"},
      {"a palette BMP", paletteBmp, "only 24-bit uncompressed BMP"},
      {"a compressed BMP", compressedBmp, "is compressed"},
  };
  for (const Case& test : cases) {
    // The name has no extension, so the kind can be told from the content alone.
    std::string path = WriteBytes("other", test.bytes);
    std::string message = ReadFailure(path);
    EXPECT_NE(message.find(test.expected), std::string::npos) << test.about << ": " << message;
  }
  EXPECT_NE(ReadFailure(PathFor("missing.png")).find("cannot open the file"), std::string::npos);
  // A folder exists but has no bytes to read, so it must give the reading error, unlike the
  // missing file above, which cannot be opened.
  EXPECT_NE(ReadFailure(folder).find("cannot read the file"), std::string::npos);
}

TEST_F(ImageFileTest, JpegCarriesExifAndIccProfile) {
  DecodedImage image = PatternImage(8, 8);
  // Only the EXIF block is set, not image.orientation. The 6 checked at the end must therefore
  // come from the block as it was read back.
  image.exif = ExifWithOrientation(true, 6);
  image.icc = MinimalIccProfile();
  DecodedImage back = redeye::tool::ReadImageFile(
      WriteBytes("meta.jpg", redeye::tool::EncodeImage(image, ImageFormat::Jpeg, {}, "meta")));
  EXPECT_EQ(back.exif, image.exif);
  EXPECT_EQ(back.icc, image.icc);
  EXPECT_EQ(back.orientation, 6);
}

TEST_F(ImageFileTest, LargeIccProfileIsSplitAcrossMarkersAndJoinedAgain) {
  DecodedImage image = PatternImage(8, 8);
  // A JPEG marker segment holds less than 64 KiB, so 150000 bytes need at least three.
  image.icc.resize(150000);
  // A running pattern, unlike a constant fill, lets the comparison notice pieces joined in the
  // wrong order.
  for (size_t i = 0; i < image.icc.size(); ++i) image.icc[i] = static_cast<uint8_t>(i * 7);
  DecodedImage back = redeye::tool::ReadImageFile(
      WriteBytes("bigicc.jpg", redeye::tool::EncodeImage(image, ImageFormat::Jpeg, {}, "bigicc")));
  EXPECT_EQ(back.icc, image.icc);
}

TEST_F(ImageFileTest, PngCarriesExif) {
  DecodedImage image = PatternImage(8, 8);
  // Big-endian here and little-endian in the JPEG test, so both byte orders pass through a file.
  image.exif = ExifWithOrientation(false, 3);
  DecodedImage back = redeye::tool::ReadImageFile(
      WriteBytes("meta.png", redeye::tool::EncodeImage(image, ImageFormat::Png, {}, "meta")));
  EXPECT_EQ(back.exif, image.exif);
  EXPECT_EQ(back.orientation, 3);
}

TEST(ExifOrientationTest, ReadsTheTagInEitherByteOrderAndIgnoresDamage) {
  for (uint16_t value = 1; value <= 8; ++value) {
    EXPECT_EQ(redeye::tool::ParseExifOrientation(ExifWithOrientation(true, value)), value);
    EXPECT_EQ(redeye::tool::ParseExifOrientation(ExifWithOrientation(false, value)), value);
  }
  struct Case {
    const char* about;
    std::vector<uint8_t> exif;
  };
  std::vector<uint8_t> cutEntry = ExifWithOrientation(true, 6);
  // 16 bytes keep the header, the entry count and six of the entry's twelve bytes; the value
  // itself is gone.
  cutEntry.resize(16);
  std::vector<uint8_t> farOffset = ExifWithOrientation(true, 6);
  // Together with the 0x7F below, the little-endian offset becomes 0x7F0000F0. That is close to
  // the largest signed 32-bit number, so it also tests the arithmetic of the bounds check.
  farOffset[4] = 0xF0;
  farOffset[7] = 0x7F;
  std::vector<uint8_t> manyEntries = ExifWithOrientation(true, 6);
  // Claims 65535 entries where there is room for one. With the first tag changed, the search has
  // to go on and must stop at the end of the block.
  manyEntries[8] = 0xFF;
  manyEntries[9] = 0xFF;
  manyEntries[10] = 0x00;  // first entry is no longer the orientation
  std::vector<uint8_t> wrongType = ExifWithOrientation(true, 6);
  wrongType[12] = 4;  // LONG
  const Case damaged[] = {
      {"empty", {}},
      {"not TIFF", {'X', 'X', 42, 0, 8, 0, 0, 0}},
      {"value out of range", ExifWithOrientation(true, 9)},
      {"entry cut off", cutEntry},
      {"IFD offset beyond the block", farOffset},
      {"entry count beyond the block", manyEntries},
      {"wrong value type", wrongType},
  };
  // 1 means the picture is shown as stored, so a damaged block leaves it unturned instead of
  // making the file unreadable.
  for (const Case& test : damaged) EXPECT_EQ(redeye::tool::ParseExifOrientation(test.exif), 1) << test.about;
}

TEST(ExifOrientationTest, MapsShownPixelsOntoStoredPixels) {
  // A stored picture 4 wide and 3 high; the shown top-left pixel and its right-hand neighbour.
  struct Case {
    int orientation;
    int64_t cornerColumn, cornerRow, nextColumn, nextRow;
  };
  // The corner and the step to its right together tell all eight orientations apart. For 6, the
  // shown corner is the stored bottom-left pixel (0, 2), and moving right on screen goes up the
  // stored column to (0, 1).
  const Case cases[] = {
      {1, 0, 0, 1, 0}, {2, 3, 0, 2, 0}, {3, 3, 2, 2, 2}, {4, 0, 2, 1, 2},
      {5, 0, 0, 0, 1}, {6, 0, 2, 0, 1}, {7, 3, 2, 3, 1}, {8, 3, 0, 3, 1},
  };
  for (const Case& test : cases) {
    // -1 is no valid position, so a result that was not written shows up as a mismatch.
    int64_t column = -1, row = -1;
    // The size passed is that of the stored picture, while the two numbers after it are the shown
    // column and row.
    redeye::tool::DisplayedToStored(test.orientation, 4, 3, 0, 0, &column, &row);
    EXPECT_EQ(column, test.cornerColumn) << "orientation " << test.orientation;
    EXPECT_EQ(row, test.cornerRow) << "orientation " << test.orientation;
    redeye::tool::DisplayedToStored(test.orientation, 4, 3, 1, 0, &column, &row);
    EXPECT_EQ(column, test.nextColumn) << "orientation " << test.orientation;
    EXPECT_EQ(row, test.nextRow) << "orientation " << test.orientation;
    int32_t shownWidth = 0, shownHeight = 0;
    redeye::tool::DisplayedSize(test.orientation, 4, 3, &shownWidth, &shownHeight);
    // Orientations 5 to 8 exchange the sides, so the stored height of 3 becomes the shown width.
    EXPECT_EQ(shownWidth, test.orientation >= 5 ? 3 : 4);
  }
}

// The seed the filter computes from the text, read exactly as its reader reads it.
int32_t SeedFromText(const std::string& text, int32_t size) {
  // The text is read as a double and then rounded to float before the seed is computed. Keeping
  // both steps matters, because the rounding decides which pixel a fraction near a boundary lands
  // on.
  int32_t seed = -1;
  float fraction = shell::RoundToFloat(shell::ReadDouble(text.c_str()));
  // A fatal check cannot be used in a function that returns a value, so a failure is recorded here
  // and the caller still compares the seed.
  EXPECT_TRUE(redeye::tool::EngineSeed(size, fraction, &seed));
  return seed;
}

TEST(FractionTextTest, EveryPixelOfSmallAndOddSizesIsReachedExactly) {
  for (int32_t size : {1, 2, 3, 7, 100, 615, 1919}) {
    for (int32_t pixel = 0; pixel < size; ++pixel) {
      std::string text;
      ASSERT_TRUE(redeye::tool::FractionTextForPixel(pixel, size, &text)) << size << " " << pixel;
      // No sign and no exponent may appear, even for very small fractions; the filter's reader
      // turns down a sign before x, as the last test shows.
      ASSERT_EQ(text.find_first_not_of("0123456789."), std::string::npos) << text;
      ASSERT_EQ(SeedFromText(text, size), pixel) << size << " " << pixel << " " << text;
    }
  }
}

TEST(FractionTextTest, LargeSizesReachTheirLastPixelsOrSaySo) {
  // Wide images: the pixel centre's fraction alone would round to a neighbour.
  for (int32_t size : {65500, 1000003, 16777215, 16777216}) {
    // Takes both ends and the middle. The upper end is the hardest: just below 1 floats lie 2^-24
    // apart, which at a size of 16777216 is exactly one pixel.
    for (int32_t pixel : {0, 1, size / 2, size - 2, size - 1}) {
      std::string text;
      ASSERT_TRUE(redeye::tool::FractionTextForPixel(pixel, size, &text)) << size << " " << pixel;
      EXPECT_EQ(SeedFromText(text, size), pixel) << size << " " << pixel << " " << text;
    }
  }
  // Beyond 2^24 a float width can no longer name every column: the odd ones are refused, not moved.
  std::string text;
  // 33554431 is 2^25 - 1 and needs 25 significant bits, one more than a float has. Between 2^24
  // and 2^25 floats step by 2, so the odd column has no value of its own.
  EXPECT_FALSE(redeye::tool::FractionTextForPixel(33554431, 33554433, &text));
}

TEST(FractionTextTest, ParamTextFromPixelsIsTakenByTheFilterReader) {
  std::string text;
  size_t failed = 99;
  // The whole path is tried here: pixel marks to text, text to points, and points back to pixels,
  // which must be the ones given.
  ASSERT_TRUE(redeye::tool::BuildParamText({{248, 89}, {378, 92}}, 615, 390, &text, &failed));
  std::vector<redeye::EyePoint> points;
  ASSERT_TRUE(redeye::tool::ReadParamTextAsFilter(text, &points)) << text;
  ASSERT_EQ(points.size(), 2u);
  int32_t column = 0, row = 0;
  // x is a fraction of the width and y of the height, so each needs its own size to get back to a
  // pixel.
  ASSERT_TRUE(redeye::tool::EngineSeed(615, points[1].x, &column));
  ASSERT_TRUE(redeye::tool::EngineSeed(390, points[1].y, &row));
  EXPECT_EQ(column, 378);
  EXPECT_EQ(row, 92);
  // The marks had no third value, yet the point read back must carry 3.
  EXPECT_EQ(points[0].extra, 3.0f);
}

TEST(FractionTextTest, TextsTheFilterWouldIgnoreAreTold) {
  struct Case {
    const char* text;
    bool accepted;
  };
  // The accepted entries show what may be left out: the third number of an item, and with a count
  // of 0 the items themselves. Each refused entry differs from an accepted form in one detail.
  const Case cases[] = {
      {"REDE NUM2 PT0.250,0.400,3.00 PT0.700,0.350,3.00;", true},
      {"REDE NUM1 PT0.5,0.45;", true},
      {"REDE NUM1 PT0.5,0.45", false},       // no ';'
      {"REDE NUM2 PT0.5,0.45;", false},      // fewer items than the count
      {"ABCD NUM1 PT0.5,0.45;", false},      // another filter's entry
      {"REDE NUM1 PT-0.5,0.45;", false},     // a sign before x
      {"REDE  NUM1 PT0.5,0.45;", false},     // second blank
      {"REDE NUM0;", true},
  };
  for (const Case& test : cases) {
    std::vector<redeye::EyePoint> points;
    EXPECT_EQ(redeye::tool::ReadParamTextAsFilter(test.text, &points), test.accepted) << test.text;
  }
}

}  // namespace

/*
 * Converts between BMP files and the in-memory Packed DIB layout, whose rows run bottom-up and are
 * padded to a multiple of four bytes. ReadBmp takes the header in two steps, refuses forms it
 * cannot represent, checks the dimensions against the limits and the file's length against the
 * pixels, and only then allocates and reads. EncodeBmp goes the other way, building a 54-byte
 * header and appending the pixels unchanged. Both take their sizes from PackedDibBytes, so file
 * rows and memory rows agree byte for byte.
 */
#include "tools/files/BmpFile.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "redeye/CorrectEye.h"
#include "tools/files/FileChecks.h"
#include "tools/files/PictureBuffer.h"

namespace redeye::tool {

namespace {


// Each byte is widened to uint32_t before its shift; as a plain int, a top byte of 0x80 or more
// shifted by 24 would reach the sign bit.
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

}  // namespace

DecodedImage ReadBmp(FILE* file, const std::string& path, const ReadLimits& limits) {
  uint8_t header[54];
  // Eighteen bytes reach just past the info header's size field, so a short header can be refused
  // before anything at the later offsets is interpreted.
  if (!ReadExactly(file, header, 18))
    throw ImageFileError(path + ": the BMP file is truncated (its header is incomplete).");
  uint32_t pixelOffset = ReadLittle32(header + 10);
  uint32_t infoSize = ReadLittle32(header + 14);
  if (infoSize < 40) {
    throw ImageFileError(path + ": this BMP uses an old OS/2-style header, which is not read; only "
                                "24-bit uncompressed BMP files are. Convert it to a 24-bit BMP or a PNG.");
  }
  // Info headers longer than 40 bytes pass as well: their extra bytes are skipped by the later
  // seek to pixelOffset.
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
  // INT32_MIN has no positive counterpart in int32_t, so it must be refused before the height is
  // negated below.
  if (width <= 0 || signedHeight == 0 || signedHeight == INT32_MIN)
    throw ImageFileError(path + ": the BMP header gives impossible dimensions (" + std::to_string(width) + " by " +
                         std::to_string(signedHeight) + "); the file is damaged.");
  bool topDown = signedHeight < 0;
  int32_t height = topDown ? -signedHeight : signedHeight;
  CheckDimensions(path, static_cast<uint64_t>(width), static_cast<uint64_t>(height),
                  PackedDibBytes(static_cast<uint64_t>(width), static_cast<uint64_t>(height)), limits);
  // A 5 by 2 image has rows of 15 bytes padded to 16, so 32 bytes in all.
  uint64_t pixelBytes = PackedDibBytes(static_cast<uint64_t>(width), static_cast<uint64_t>(height));

  // Check that the file holds all the rows before allocating for them.
  if (std::fseek(file, 0, SEEK_END) != 0)
    throw ImageFileError(path + ": the BMP file cannot be read to its end.");
  long fileSize = std::ftell(file);
  // The offset and the pixel size are added in 64 bits, so a huge offset cannot wrap round to a
  // small sum and pass.
  if (fileSize < 0 || static_cast<uint64_t>(fileSize) < uint64_t{pixelOffset} + pixelBytes || pixelOffset < 14 + infoSize)
    throw ImageFileError(path + ": the BMP file is truncated or corrupt (it holds fewer pixel bytes than its "
                                "header promises). Check that the file was copied completely.");
  // The cast fits, because the check above leaves pixelOffset no larger than fileSize, itself a
  // long. Measuring the size left the position at the end of the file.
  if (std::fseek(file, static_cast<long>(pixelOffset), SEEK_SET) != 0)
    throw ImageFileError(path + ": the BMP file cannot be read.");

  DecodedImage image;
  image.format = ImageFormat::Bmp;
  image.width = width;
  image.height = height;
  AssignZeroedPicture(image.pixels, static_cast<size_t>(pixelBytes));
  uint32_t stride = PackedDibStride(width);
  if (!topDown) {
    if (!ReadExactly(file, image.pixels.data(), image.pixels.size()))
      throw ImageFileError(path + ": the BMP file could not be read completely.");
  } else {
    // The first row in the file is the top one, which belongs last in memory: with height 3, rows
    // 0, 1 and 2 go to slots 2, 1 and 0.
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
  // For a 5 by 2 image this is 32 + 54 = 86. The field has 32 bits, hence the limit checked above.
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
  // The header's sizes come from the dimensions alone, so image.pixels must hold exactly
  // pixelBytes bytes for the file to agree with them.
  bytes.insert(bytes.end(), image.pixels.begin(), image.pixels.end());
  return bytes;
}


}  // namespace redeye::tool

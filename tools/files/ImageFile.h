// Reading and writing photo files for the redeye command: PNG, JPEG and 24-bit BMP.
//
// A file is decoded into a DecodedImage whose colour lives in the filter's own
// pixel layout (a Packed DIB buffer: rows bottom-up, blue, green, red, rows
// padded to 4 bytes), so it can go to the filter as it is. What the filter does
// not touch rides along: an alpha plane, the EXIF block and the ICC profile.
//
// Every reader checks the image's dimensions against a limit on the memory
// its pixels would need BEFORE allocating anything of that size, and turns
// every fault of the file (truncated, corrupt, unsupported kind) into an
// ImageFileError whose message names the file and says what to do. No reader
// reduces data silently: a 16-bit PNG, a CMYK JPEG or a BMP of another kind is
// refused rather than converted.
#ifndef REDEYE_TOOLS_IMAGEFILE_H
#define REDEYE_TOOLS_IMAGEFILE_H

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/Rect.h"
#include "tools/files/Exif.h"

namespace redeye::tool {

enum class ImageFormat { Png, Jpeg, Bmp };

// "PNG", "JPEG" or "BMP".
const char* FormatName(ImageFormat format);

// One ancillary PNG chunk, kept byte for byte: its four-letter name, its
// data, and where it stood (libpng's PNG_HAVE_IHDR / PNG_HAVE_PLTE / PNG_AFTER_IDAT).
struct PngChunk {
  std::string name;
  std::vector<uint8_t> data;
  uint8_t location = 0;
};

// What a PNG save needs beyond the 8-bit picture to give the file back as it was.
struct PngSource {
  int bitDepth = 8;    // 1, 2, 4, 8 or 16, as stored
  int colourType = 2;  // PNG_COLOR_TYPE_*, as stored
  bool interlaced = false;
  // 16-bit files: the stored samples, blue, green, red (and alpha), row 0 at
  // the top, deepChannels per pixel. Pixels the filter leaves alone keep these.
  std::vector<uint16_t> deep;
  int deepChannels = 0;
  // The ancillary chunks other than iCCP and eXIf (kept in DecodedImage):
  // text, time, physical size, gamma, chromaticities, sRGB and any others.
  std::vector<PngChunk> chunks;
};

// The parts of a JPEG decoded, each exactly the pixels a whole decode gives:
// rectangles of stored pixels (top-left origin, right/bottom exclusive).
struct BaselineScan;
struct DecodedImage;
struct PartialDecode {
  std::vector<host::RECT> decoded;
  std::string name;  // the file's, for messages of a later whole decode
  // The source's one baseline scan as read for the bands, kept for the save
  // (see JpegSplice.h); null when the bands came from the library's decoder.
  std::shared_ptr<const BaselineScan> baselineScan;
  // With an EXIF thumbnail: the whole source at 1/8 scale (its DC
  // coefficients), which the new thumbnail is drawn from; null otherwise.
  std::shared_ptr<const DecodedImage> reduced;
};

struct DecodedImage {
  int32_t width = 0;
  int32_t height = 0;
  // Packed DIB pixels: PackedDibStride(width) * height bytes, bottom-up, BGR.
  std::vector<uint8_t> pixels;
  // Either empty or width * height bytes, row 0 at the top, 255 opaque.
  std::vector<uint8_t> alpha;
  // The EXIF block as TIFF data (starting "II*\0" or "MM\0*"), without the
  // "Exif\0\0" prefix a JPEG's APP1 marker carries. Empty when absent.
  std::vector<uint8_t> exif;
  // The ICC colour profile, whole. Empty when absent.
  std::vector<uint8_t> icc;
  // EXIF orientation 1..8 (1 when absent or unreadable): how the stored
  // pixels are turned for display.
  int orientation = 1;
  ImageFormat format = ImageFormat::Png;  // the format the file was read from
  // A JPEG's whole file, kept so a lossless save can copy its coefficients,
  // tables and markers; null for other formats and for pictures made in memory.
  std::shared_ptr<const std::vector<uint8_t>> jpegSource;
  bool greyscale = false;  // a one-component JPEG: decoded to equal red, green and blue
  // A PNG's bit depth, colour type, 16-bit samples and ancillary chunks; null for other formats.
  std::shared_ptr<const PngSource> pngSource;
  // Set when only parts of a JPEG were decoded (see DecodeJpegBands): the
  // rest of `pixels` is black and must never be read nor encoded.
  std::shared_ptr<const PartialDecode> partial;
};

// `image` without its pixels (pixels empty, everything else copied): the
// start of a corrected picture, without a copy of the pixels it will replace.
DecodedImage MetadataOf(const DecodedImage& image);

// A file that cannot be read or written; the message is ready to show.
class ImageFileError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

struct ReadLimits {
  // Refuse an image whose decoded pixels (colour, alpha and any whole-image
  // working buffer of the decoder) would need more bytes than this.
  uint64_t maxPixelBytes = uint64_t{1} << 30;
};

struct WriteOptions {
  int jpegQuality = 95;  // 1..100, for a full JPEG encode
  // JPEG from a JPEG (the image's jpegSource set): when given, the rectangles
  // of stored pixels (top-left origin, right/bottom exclusive) that may differ
  // from the source. The save then copies every block outside them from the
  // source and re-encodes only the blocks around them (see JpegPatch.h). When
  // absent, or with `reencode`, the whole picture is encoded at jpegQuality.
  std::optional<std::vector<host::RECT>> changedStored;
  bool reencode = false;
  // When set, receives plain-words notes on what the save did with the
  // metadata (a thumbnail regenerated or removed, a fallback to a full encode).
  std::vector<std::string>* notes = nullptr;
};

// Tells the format from the first bytes of a file; false when none fits.
bool DetectFormat(const uint8_t* bytes, size_t size, ImageFormat* format);

// Tells the output format from a file name's extension (.png, .jpg/.jpeg/.jpe,
// .bmp, any case); false when the extension is none of them.
bool FormatFromExtension(const std::string& path, ImageFormat* format);

// Reads and decodes the file at `path`, the format told by its content.
// Throws ImageFileError on every failure.
DecodedImage ReadImageFile(const std::string& path, const ReadLimits& limits = {});

// Each of `candidates` (stored pixels, top-left origin, right/bottom
// exclusive) shrunk to the bounding box of the pixels in it where `before`
// and `after` (Packed DIB pixels of the same size) differ; rectangles without
// such a pixel are left out; pixels that differ outside every candidate add
// the 64-pixel tiles that hold them. What a lossless save then needs to re-encode.
std::vector<host::RECT> ShrinkToChanged(int32_t width, int32_t height, const std::vector<uint8_t>& before,
                                        const std::vector<uint8_t>& after, const std::vector<host::RECT>& candidates);

// The same for a file held in memory (standard input, an upload); `name` is
// used in messages.
DecodedImage DecodeImageBytes(const std::vector<uint8_t>& bytes, const std::string& name,
                              const ReadLimits& limits = {});

// A JPEG decoded only where an edit will read: `wanted(width, height,
// orientation)` gives those rectangles of stored pixels from the header. Each
// is decoded (grown to whole iMCUs and one iMCU more, so the decoder's
// upsampling sees what it sees in a whole decode) and recorded in
// image.partial; every other pixel is left black. Returns nothing (the caller
// decodes the whole picture) when `bytes` is no JPEG, when `wanted` gives no
// rectangle, when an EXIF thumbnail would have to be drawn again from the
// whole corrected picture, and on any fault (the whole decode then reports it).
std::optional<DecodedImage> DecodeJpegBands(
    const std::vector<uint8_t>& bytes, const std::string& name, const ReadLimits& limits,
    const std::function<std::vector<host::RECT>(int32_t width, int32_t height, int orientation)>& wanted);

// Thrown by EncodeImage for a partly decoded picture (DecodedImage::partial)
// that cannot be saved block by block inside its decoded parts alone: the
// caller decodes the whole picture and saves again.
class PartialPictureError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Encodes `image` in `format` into memory. Throws ImageFileError when it
// cannot (the message then uses `pathForMessages`). Carries what the format
// can hold: PNG keeps alpha, EXIF and ICC; JPEG keeps EXIF (APP1) and ICC
// (APP2); BMP keeps only the colour.
std::vector<uint8_t> EncodeImage(const DecodedImage& image, ImageFormat format,
                                 const WriteOptions& options, const std::string& pathForMessages);

}  // namespace redeye::tool

#endif

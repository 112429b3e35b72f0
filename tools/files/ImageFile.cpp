/*
 * Tells a photo's format from its first bytes or its file name, passes it to the matching reader
 * or encoder, and works out which pixels a correction changed. Reading from disk and from memory
 * both end in one open stream given to ReadOpenImage, which detects the format, rewinds and calls
 * the reader. EncodeImage brings the EXIF thumbnail into line with the new pixels, then prefers
 * patching the source JPEG to encoding the whole picture. A partly decoded picture can only be
 * patched; if that fails, PartialPictureError tells the caller to decode it whole.
 */
#include "tools/files/ImageFile.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "redeye/CorrectEye.h"
#include "tools/files/BmpFile.h"
#include "tools/files/ExifThumbnail.h"
#include "tools/files/FileChecks.h"
#include "tools/files/JpegFile.h"
#include "tools/files/JpegPatch.h"
#include "tools/files/PngFile.h"

namespace redeye::tool {

namespace {

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// Changes only A to Z, so the result does not depend on the locale and the bytes of a UTF-8 name
// pass through untouched.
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
  // Reached only by a value outside the enum. Without a default case, a compiler can warn when a
  // new format has no name here.
  return "?";
}

// Each test checks the size before it touches the bytes, so a short or empty buffer is simply no
// match. *format is left unchanged when the result is false.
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
  // The dot must come after the last slash: in "scans.v2/photo" the dot is at 5 and the slash at
  // 8, so it belongs to the folder and the name has no extension.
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

namespace {

DecodedImage ReadOpenImage(FileHandle file, const std::string& path, const ReadLimits& limits) {
  uint8_t magic[8] = {};
  // A file shorter than 8 bytes is not an error here: got holds the real count, and the
  // comparisons below are guarded by it.
  size_t got = std::fread(magic, 1, sizeof magic, file.get());
  // On Linux a folder can be opened for reading and fails only at the first read, so the error
  // flag is tested before the bytes are judged.
  if (std::ferror(file.get()))
    throw ImageFileError(path + ": cannot read the file (is it a folder?). Give a PNG, JPEG or BMP file.");
  ImageFormat format;
  if (!DetectFormat(magic, got, &format)) {
    std::string kind;
    // These guesses only make the message more helpful. The TIFF marks contain a zero byte, hence
    // memcmp over four bytes and not a string comparison.
    if (got >= 6 && std::memcmp(magic, "GIF8", 4) == 0) kind = " (it looks like a GIF)";
    else if (got >= 4 && (std::memcmp(magic, "II*\0", 4) == 0 || std::memcmp(magic, "MM\0*", 4) == 0)) kind = " (it looks like a TIFF)";
    else if (got >= 4 && std::memcmp(magic, "RIFF", 4) == 0) kind = " (it looks like a RIFF/WebP file)";
    else if (got == 0) kind = " (the file is empty)";
    throw ImageFileError(path + ": unsupported format" + kind +
                         "; the filter reads PNG, JPEG and 24-bit BMP files. Convert it to one of those.");
  }
  // Detection has consumed up to 8 bytes, signature included, so the reader gets the stream back
  // at its start.
  std::rewind(file.get());
  switch (format) {
    case ImageFormat::Png: return ReadPng(file.get(), path, limits);
    case ImageFormat::Jpeg: return ReadJpeg(file.get(), path, limits);
    case ImageFormat::Bmp: return ReadBmp(file.get(), path, limits);
  }
  throw ImageFileError(path + ": unsupported format.");
}

}  // namespace

// Copies field by field so that the pixel buffer is not duplicated. A field added to DecodedImage
// must be added here too, or corrected pictures lose it. The JPEG bytes, PNG data and partial
// decode are shared with the original, while alpha, EXIF and ICC are real copies.
DecodedImage MetadataOf(const DecodedImage& image) {
  DecodedImage metadata;
  metadata.width = image.width;
  metadata.height = image.height;
  metadata.alpha = image.alpha;
  metadata.exif = image.exif;
  metadata.icc = image.icc;
  metadata.orientation = image.orientation;
  metadata.format = image.format;
  metadata.jpegSource = image.jpegSource;
  metadata.greyscale = image.greyscale;
  metadata.pngSource = image.pngSource;
  metadata.partial = image.partial;
  return metadata;
}

// Works in two passes: the first tightens each candidate around its changed pixels, the second
// scans the whole picture for changes that no tightened box covers. Both buffers must hold stride
// * height bytes for the given size. The returned rectangles may overlap.
std::vector<host::RECT> ShrinkToChanged(int32_t width, int32_t height, const std::vector<uint8_t>& before,
                                        const std::vector<uint8_t>& after, const std::vector<host::RECT>& candidates) {
  std::vector<host::RECT> shrunk;
  const uint32_t stride = PackedDibStride(width);
  for (const host::RECT& candidate : candidates) {
    // Clamped to the picture, so a candidate that sticks out cannot index outside the buffers. One
    // that lies wholly outside gives an empty range and the loops do nothing.
    host::RECT bounds{std::max(candidate.left, 0), std::max(candidate.top, 0), std::min(candidate.right, width),
                      std::min(candidate.bottom, height)};
    // Starts inside out, so the first differing pixel sets all four sides. If none differs, right
    // stays below left and the test after the loops drops the rectangle.
    host::RECT found{INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN};
    for (int32_t y = bounds.top; y < bounds.bottom; ++y) {
      // Rows are stored bottom-up: with height 10, picture row 0 starts at 9 * stride.
      size_t row = static_cast<size_t>(height - 1 - y) * stride;
      for (int32_t x = bounds.left; x < bounds.right; ++x) {
        size_t at = row + 3 * static_cast<size_t>(x);
        if (std::memcmp(&before[at], &after[at], 3) == 0) continue;
        // Right and bottom are exclusive, hence the + 1: a single change at (5, 7) gives left 5,
        // top 7, right 6, bottom 8.
        found = {std::min(found.left, x), std::min(found.top, y), std::max(found.right, x + 1),
                 std::max(found.bottom, y + 1)};
      }
    }
    if (found.right > found.left) shrunk.push_back(found);
  }
  // A change outside every candidate (a caller's rectangles too small) is not
  // lost: the 64-pixel tiles holding such changes are added.
  constexpr int32_t kTile = 64;
  // Rounds up so that a partial last column gets a tile: width 100 gives (100 + 63) / 64 = 2.
  const int32_t tileColumns = (width + kTile - 1) / kTile;
  std::vector<uint8_t> tiles;
  // Only a row's pixel bytes are compared; the padding after them may differ without counting as a
  // change.
  const size_t rowBytes = 3 * static_cast<size_t>(width);
  for (int32_t y = 0; y < height; ++y) {
    size_t row = static_cast<size_t>(height - 1 - y) * stride;
    if (std::memcmp(&before[row], &after[row], rowBytes) == 0) continue;
    for (int32_t x = 0; x < width; ++x) {
      size_t at = row + 3 * static_cast<size_t>(x);
      if (std::memcmp(&before[at], &after[at], 3) == 0) continue;
      bool covered = false;
      for (const host::RECT& rect : shrunk)
        if (x >= rect.left && x < rect.right && y >= rect.top && y < rect.bottom) covered = true;
      if (covered) continue;
      // Allocated at the first uncovered change. When there is none, the vector stays empty and
      // the loop over the tiles adds nothing.
      if (tiles.empty()) tiles.assign(static_cast<size_t>(tileColumns) * ((height + kTile - 1) / kTile), 0);
      tiles[static_cast<size_t>(y / kTile) * tileColumns + static_cast<size_t>(x / kTile)] = 1;
    }
  }
  for (size_t tile = 0; tile < tiles.size(); ++tile) {
    if (!tiles[tile]) continue;
    // Turns the index back into a position: with 2 columns, tile 3 is column 1, row 1 and starts
    // at (64, 64). In a picture 100 wide its right side is cut from 128 to 100.
    int32_t left = static_cast<int32_t>(tile % static_cast<size_t>(tileColumns)) * kTile;
    int32_t top = static_cast<int32_t>(tile / static_cast<size_t>(tileColumns)) * kTile;
    shrunk.push_back({left, top, std::min(left + kTile, width), std::min(top + kTile, height)});
  }
  return shrunk;
}

DecodedImage ReadImageFile(const std::string& path, const ReadLimits& limits) {
  FileHandle file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    // Saved first, because building the message may allocate and overwrite errno.
    int error = errno;
    throw ImageFileError(path + ": cannot open the file (" + std::strerror(error) + "). Check the name and that you may read it.");
  }
  return ReadOpenImage(std::move(file), path, limits);
}

// The stream reads the caller's bytes in place and is closed by the time this returns, so they
// need to live only through the call. An empty buffer is refused before fmemopen, which may reject
// a size of zero and would then be reported as a lack of memory.
DecodedImage DecodeImageBytes(const std::vector<uint8_t>& bytes, const std::string& name, const ReadLimits& limits) {
  if (bytes.empty())
    throw ImageFileError(name + ": unsupported format (the file is empty); the filter reads PNG, JPEG and 24-bit "
                         "BMP files.");
  // The readers work on a FILE; a read-only stream over the bytes is one.
  FileHandle file(fmemopen(const_cast<uint8_t*>(bytes.data()), bytes.size(), "rb"));
  if (!file) throw ImageFileError(name + ": out of memory while opening the picture.");
  return ReadOpenImage(std::move(file), name, limits);
}

std::optional<DecodedImage> DecodeJpegBands(
    const std::vector<uint8_t>& bytes, const std::string& name, const ReadLimits& limits,
    const std::function<std::vector<host::RECT>(int32_t width, int32_t height, int orientation)>& wanted) {
  ImageFormat format;
  if (!DetectFormat(bytes.data(), bytes.size(), &format) || format != ImageFormat::Jpeg) return std::nullopt;
  return ReadJpegBands(bytes, name, limits, wanted);
}

std::vector<uint8_t> EncodeImage(const DecodedImage& image, ImageFormat format, const WriteOptions& options,
                                 const std::string& pathForMessages) {
  if (image.partial) {
    // Only the block patch reads nothing beyond the decoded parts (it checks
    // that itself); a thumbnail is drawn from the 1/8 picture kept for it.
    std::vector<uint8_t> bytes;
    std::string reason;
    ExifThumbnailPlace place;
    const bool thumbnail = FindExifThumbnail(image.exif, &place);
    // Pixels outside the decoded parts are black, so every route that would encode them is shut
    // off: another format, no source JPEG, no list of changes, a forced encode. An EXIF thumbnail
    // also needs the 1/8 picture to be drawn from.
    if (format != ImageFormat::Jpeg || !image.jpegSource || !options.changedStored || options.reencode ||
        (thumbnail && !image.partial->reduced))
      throw PartialPictureError(pathForMessages + ": the picture was decoded in part only and cannot be saved so.");
    std::vector<uint8_t> refreshed;
    // An empty list means nothing changed, so the old thumbnail still fits; refreshed stays empty
    // and PatchJpeg gets a null EXIF pointer.
    if (thumbnail && !options.changedStored->empty()) {
      refreshed = image.exif;
      std::string why;
      DecodedImage small;
      ThumbnailOutcome outcome = RefreshExifThumbnail(&refreshed, ThumbnailPicture(image, *options.changedStored, &small), &why);
      if (options.notes && outcome == ThumbnailOutcome::Redrawn)
        options.notes->push_back("the EXIF thumbnail was drawn again from the corrected picture.");
      if (options.notes && outcome == ThumbnailOutcome::Removed)
        options.notes->push_back("the EXIF thumbnail was removed: " + why + ".");
    }
    if (!PatchJpeg(*image.jpegSource, image, *options.changedStored, refreshed.empty() ? nullptr : &refreshed,
                   pathForMessages, &bytes, &reason))
      throw PartialPictureError(pathForMessages + ": the picture was decoded in part only and cannot be saved so.");
    return bytes;
  }
  // A thumbnail drawn before the correction would show the red eyes again.
  const std::vector<uint8_t>* exif = &image.exif;
  std::vector<uint8_t> refreshed;
  // Without a list nothing is known about the edits, so the picture counts as changed. Only a list
  // that is present and empty leaves the thumbnail alone.
  bool changed = !options.changedStored || !options.changedStored->empty();
  if (format != ImageFormat::Bmp && changed && !image.exif.empty()) {
    refreshed = image.exif;
    std::string why;
    ThumbnailOutcome outcome = RefreshExifThumbnail(&refreshed, image, &why);
    // The JPEG branch later compares this pointer with &image.exif to tell whether PatchJpeg must
    // be given a new EXIF block, so it moves only when there was a thumbnail to deal with.
    if (outcome != ThumbnailOutcome::Absent) exif = &refreshed;
    if (options.notes && outcome == ThumbnailOutcome::Redrawn)
      options.notes->push_back("the EXIF thumbnail was drawn again from the corrected picture.");
    if (options.notes && outcome == ThumbnailOutcome::Removed)
      options.notes->push_back("the EXIF thumbnail was removed: " + why + ".");
  }
  switch (format) {
    case ImageFormat::Png: return EncodePng(image, *exif, pathForMessages, options.notes);
    case ImageFormat::Jpeg: {
      // A false result from PatchJpeg is not an error here: control goes on to EncodeJpeg, which
      // encodes every block anew, and the note tells the user why.
      if (image.jpegSource && options.changedStored && !options.reencode) {
        std::vector<uint8_t> bytes;
        std::string reason;
        if (PatchJpeg(*image.jpegSource, image, *options.changedStored, exif == &image.exif ? nullptr : exif,
                      pathForMessages, &bytes, &reason))
          return bytes;
        if (options.notes)
          options.notes->push_back("the JPEG could not be saved block by block (" + reason +
                                   "); the whole picture was encoded again at quality " +
                                   std::to_string(options.jpegQuality) + ".");
      }
      return EncodeJpeg(image, *exif, options, pathForMessages);
    }
    case ImageFormat::Bmp: return EncodeBmp(image, pathForMessages);
  }
  throw ImageFileError(pathForMessages + ": unsupported output format.");
}


}  // namespace redeye::tool

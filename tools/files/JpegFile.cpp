/*
 * Decodes JPEGs to bottom-up BGR pixels, whole or only where an edit needs them, and encodes whole
 * pictures. The libjpeg work is split into phase functions, each with its own setjmp, that report
 * failure as false; their callers own the C++ objects and turn false into an exception or an empty
 * result. The phases run in a fixed order: header, checks on size and colour, start, rows.
 * ReadJpegBands first tries to cut the wanted blocks out of a single baseline scan, then lets the
 * library crop and skip, and returns nothing when neither will do.
 */
#include "tools/files/JpegFile.h"

#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "redeye/CorrectEye.h"
#include "tools/files/Exif.h"
#include "tools/files/ExifThumbnail.h"
#include "tools/files/FileChecks.h"
#include "tools/files/JpegErrors.h"
#include "tools/files/JpegSplice.h"
#include "tools/files/PictureBuffer.h"

namespace redeye::tool {

namespace {

// Frees the profile on every way out of the function that holds it, thrown exceptions included. A
// null pointer, when the file has no profile, is fine for free.
struct IccBuffer {
  JOCTET* data = nullptr;
  ~IccBuffer() { std::free(data); }
};

// As for PNG: phase functions hold the setjmp and touch plain values only.

[[noreturn]] void ThrowJpegDamage(const std::string& path, const JpegErrorManager& errors) {
  // A sound file of a kind the library does not decode is not damage.
  if (errors.base.msg_code == JERR_BAD_PRECISION)
    throw ImageFileError(path + ": the JPEG stores " + std::to_string(errors.base.msg_parm.i[0]) +
                         " bits per sample; only 8-bit JPEGs are read. Convert it to an 8-bit JPEG or a PNG first.");
  throw ImageFileError(path + ": the JPEG file is truncated or corrupt (" + errors.message +
                       "). Check that the file was copied completely, or export it again.");
}

// setjmp returns 0 when first called and nonzero when a libjpeg error jumps back, which becomes
// the false result. The markers must be requested before jpeg_read_header, which otherwise skips
// them: APP1 carries EXIF, APP2 the ICC profile, and 0xFFFF keeps each one whole. jpeg_mem_src
// does not copy, so bytes must outlive the decoding.
bool ReadJpegHeader(jpeg_decompress_struct& info, JpegErrorManager& errors, const std::vector<uint8_t>& bytes) {
  if (setjmp(errors.jump)) return false;
  jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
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
  // Set after jpeg_read_header, which fills in a default output colour, and before
  // jpeg_start_decompress, which chooses the converter from it.
  info.out_color_space = JCS_EXT_BGR;
  jpeg_start_decompress(&info);
  return true;
}

// The library delivers rows from the top while the buffer is bottom-up, so the first row goes to
// the last stride. A file that ends early raises a warning, which jumps back here and gives false
// instead of a picture with made-up rows.
bool ReadJpegPixels(jpeg_decompress_struct& info, JpegErrorManager& errors, uint8_t* pixels, uint32_t stride) {
  if (setjmp(errors.jump)) return false;
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = pixels + static_cast<size_t>(info.output_height - 1 - info.output_scanline) * stride;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  return true;
}

// The whole file, refused when it is larger than the pixel limit (no photo's
// compressed data is).
std::vector<uint8_t> ReadWholeFile(FILE* file, const std::string& path, const ReadLimits& limits) {
  // The size is found by seeking to the end, so the stream must be seekable. It is then checked
  // against the limit before a buffer of that size is allocated.
  if (std::fseek(file, 0, SEEK_END) != 0) throw ImageFileError(path + ": the JPEG file cannot be read to its end.");
  long size = std::ftell(file);
  if (size < 0 || std::fseek(file, 0, SEEK_SET) != 0) throw ImageFileError(path + ": the JPEG file cannot be read.");
  if (static_cast<uint64_t>(size) > limits.maxPixelBytes)
    throw ImageFileError(path + ": the JPEG file is " + std::to_string(size) + " bytes, more than the limit of " +
                         std::to_string(limits.maxPixelBytes) + " bytes; raise it with --max-megabytes if the file "
                         "is genuine.");
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  if (std::fread(bytes.data(), 1, bytes.size(), file) != bytes.size())
    throw ImageFileError(path + ": the JPEG file could not be read completely.");
  return bytes;
}

}  // namespace

// Throws ImageFileError for every fault it finds. The guard destroys the decompressor on each way
// out, and the checks on size and colour stand between reading the header and starting the
// decoder, so that a refused file costs no picture-sized memory.
DecodedImage ReadJpeg(FILE* file, const std::string& path, const ReadLimits& limits) {
  jpeg_decompress_struct info;
  JpegErrorManager errors;
  UseJpegErrors(info, errors);
  jpeg_create_decompress(&info);
  DecompressGuard guard{&info};

  // The file's bytes stay with the picture: a lossless save copies its coefficients and markers.
  auto bytes = std::make_shared<std::vector<uint8_t>>(ReadWholeFile(file, path, limits));
  if (!ReadJpegHeader(info, errors, *bytes)) ThrowJpegDamage(path, errors);
  // Counts one row of 3 * width bytes on top of the picture, 12,000 bytes at a width of 4000. The
  // sums saturate, so huge dimensions end up above the limit and do not wrap to a small number.
  uint64_t needed = SaturatingAdd(PackedDibBytes(info.image_width, info.image_height),
                                  SaturatingMultiply(info.image_width, 3));
  CheckDimensions(path, info.image_width, info.image_height, needed, limits);
  // YCCK is the transformed form of CMYK in a JPEG, so both are turned away together.
  if (info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK)
    throw ImageFileError(path + ": the JPEG holds CMYK colour, which the filter cannot work on; convert it to RGB first.");

  IccBuffer icc;
  unsigned int iccLength = 0;
  if (!StartJpegDecoding(info, errors, limits.maxPixelBytes, &icc.data, &iccLength)) ThrowJpegDamage(path, errors);
  // The row writer assumes 3 bytes a pixel; any other count would not match the stride computed
  // below.
  if (info.output_components != 3)
    throw ImageFileError(path + ": this JPEG could not be decoded to 3-channel colour.");

  DecodedImage image;
  image.format = ImageFormat::Jpeg;
  // Moving the shared pointer leaves the byte vector where it is, so the decoder's pointer into it
  // stays valid for the rows still to be read.
  image.jpegSource = std::move(bytes);
  image.greyscale = info.num_components == 1;
  if (icc.data) image.icc.assign(icc.data, icc.data + iccLength);
  // APP1 is used for other data as well, so the prefix decides. The first EXIF marker with data
  // after the prefix wins and later ones are ignored.
  for (jpeg_saved_marker_ptr marker = info.marker_list; marker; marker = marker->next) {
    if (marker->marker == JPEG_APP0 + 1 && marker->data_length > sizeof kExifPrefix &&
        std::memcmp(marker->data, kExifPrefix, sizeof kExifPrefix) == 0 && image.exif.empty())
      image.exif.assign(marker->data + sizeof kExifPrefix, marker->data + marker->data_length);
  }
  image.width = static_cast<int32_t>(info.output_width);
  image.height = static_cast<int32_t>(info.output_height);
  const uint32_t stride = PackedDibStride(image.width);
  AssignZeroedPicture(image.pixels, static_cast<size_t>(stride) * image.height);
  if (!ReadJpegPixels(info, errors, image.pixels.data(), stride)) ThrowJpegDamage(path, errors);
  image.orientation = ParseExifOrientation(image.exif);
  return image;
}

namespace {

// The length is tested before the prefix is compared, and must exceed it so that at least one byte
// of TIFF data follows.
bool IsExifMarker(const jpeg_saved_marker_ptr marker) {
  return marker->marker == JPEG_APP0 + 1 && marker->data_length > sizeof kExifPrefix &&
         std::memcmp(marker->data, kExifPrefix, sizeof kExifPrefix) == 0;
}

// Rows [top, bottom) of the picture to decode, in order, apart.
struct RowBand {
  int64_t top, bottom;
};

// The jump target set in StartJpegDecoding is dead once that function returns, so a second setjmp
// is needed before the crop. Cropping is allowed only between the start and the first row. The
// library may move the left edge back to an iMCU boundary and widen the crop to match; the values
// actually used go back through the pointers.
bool StartBandDecoding(jpeg_decompress_struct& info, JpegErrorManager& errors, uint64_t memoryLimit, JOCTET** icc,
                       unsigned int* iccLength, JDIMENSION* cropLeft, JDIMENSION* cropWidth) {
  if (!StartJpegDecoding(info, errors, memoryLimit, icc, iccLength)) return false;
  if (setjmp(errors.jump)) return false;
  if (*cropLeft > 0 || *cropWidth < info.output_width) jpeg_crop_scanline(&info, cropLeft, cropWidth);
  return true;
}

// Bands must be sorted and apart, since the decoder only moves forward. output_scanline counts
// skipped rows too, so it stays the picture's row number and places each row directly; cropped
// rows start at cropLeft. The end is an abort, because jpeg_finish_decompress raises an error when
// rows are left unread.
bool ReadBands(jpeg_decompress_struct& info, JpegErrorManager& errors, const std::vector<RowBand>& bands,
               JDIMENSION cropLeft, uint8_t* pixels, uint32_t stride) {
  if (setjmp(errors.jump)) return false;
  for (const RowBand& band : bands) {
    if (info.output_scanline < band.top)
      jpeg_skip_scanlines(&info, static_cast<JDIMENSION>(band.top) - info.output_scanline);
    while (info.output_scanline < band.bottom) {
      JSAMPROW row = pixels + static_cast<size_t>(info.output_height - 1 - info.output_scanline) * stride +
                     3 * static_cast<size_t>(cropLeft);
      jpeg_read_scanlines(&info, &row, 1);
    }
  }
  // The rows below are never decoded.
  jpeg_abort_decompress(&info);
  return true;
}

// Needed when the pixels come from the indexed scan and this decompressor is never started. It
// works on the markers saved with the header, so that must have been read.
bool ReadIcc(jpeg_decompress_struct& info, JpegErrorManager& errors, JOCTET** icc, unsigned int* iccLength) {
  if (setjmp(errors.jump)) return false;
  errors.ignoreWarnings = true;  // a damaged profile is left behind, not a reason to refuse the photo
  jpeg_read_icc_profile(&info, icc, iccLength);
  errors.ignoreWarnings = false;
  return true;
}

// Decodes a band's own JPEG (ExtractMcus) into the picture at (left, top).
bool ReadExtract(jpeg_decompress_struct& info, JpegErrorManager& errors, const std::vector<uint8_t>& file,
                 J_COLOR_SPACE colourSpace, int64_t left, int64_t top, int64_t width, int64_t height,
                 uint8_t* pixels, int32_t pictureHeight, uint32_t stride) {
  if (setjmp(errors.jump)) return false;
  jpeg_mem_src(&info, file.data(), static_cast<unsigned long>(file.size()));
  jpeg_read_header(&info, TRUE);
  // Replaces the guess made by jpeg_read_header and must come before the start, which picks the
  // colour conversion.
  info.jpeg_color_space = colourSpace;  // as the source's markers say it
  info.out_color_space = JCS_EXT_BGR;
  jpeg_start_decompress(&info);
  // The rows are written straight into the full picture, so an extract of any size other than the
  // expected one could write outside its place and is refused.
  if (info.output_width != width || info.output_height != height || info.output_components != 3) return false;
  while (info.output_scanline < info.output_height) {
    // Places the extract inside the bottom-up picture: with a picture height of 100 and top 16,
    // its first row goes to stored row 100 - 1 - 16 - 0 = 83.
    JSAMPROW row = pixels + static_cast<size_t>(pictureHeight - 1 - top - info.output_scanline) * stride +
                   3 * static_cast<size_t>(left);
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  return true;
}

// The source at 1/8 scale from its DC coefficients, stored pixels, with the
// source's EXIF and orientation; null when it cannot be made.
bool ReadReducedRows(jpeg_decompress_struct& info, JpegErrorManager& errors, const std::vector<uint8_t>& file,
                     J_COLOR_SPACE colourSpace, DecodedImage* picture) {
  if (setjmp(errors.jump)) return false;
  jpeg_mem_src(&info, file.data(), static_cast<unsigned long>(file.size()));
  jpeg_read_header(&info, TRUE);
  info.jpeg_color_space = colourSpace;
  info.out_color_space = JCS_EXT_BGR;
  // At 1/8 each 8 by 8 block gives one pixel, for which its DC coefficient is enough. The library
  // rounds the size up, so a width of 4001 becomes 501.
  info.scale_num = 1;
  info.scale_denom = 8;
  jpeg_start_decompress(&info);
  if (info.output_components != 3) return false;
  picture->width = static_cast<int32_t>(info.output_width);
  picture->height = static_cast<int32_t>(info.output_height);
  const uint32_t stride = PackedDibStride(picture->width);
  // The vector belongs to the caller's picture, so an error that jumps back from the rows below
  // skips no destructor in this function.
  picture->pixels.assign(static_cast<size_t>(stride) * picture->height, 0);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = picture->pixels.data() + static_cast<size_t>(picture->height - 1 - info.output_scanline) * stride;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  return true;
}

// Gives null when the DC data cannot be extracted or decoded, and the caller then gives up on a
// partial decode.
std::shared_ptr<DecodedImage> ReadReducedPicture(const BaselineScan& scan, J_COLOR_SPACE colourSpace,
                                                 const DecodedImage& source) {
  std::vector<uint8_t> file;
  if (!ExtractDcPicture(scan, &file)) return nullptr;
  auto picture = std::make_shared<DecodedImage>();
  picture->format = ImageFormat::Jpeg;
  picture->exif = source.exif;
  picture->orientation = source.orientation;
  picture->greyscale = source.greyscale;
  jpeg_decompress_struct info;
  JpegErrorManager errors;
  UseJpegErrors(info, errors);
  jpeg_create_decompress(&info);
  DecompressGuard guard{&info};
  if (!ReadReducedRows(info, errors, file, colourSpace, picture.get())) return nullptr;
  return picture;
}

// The bands from the source's scan as read once: each band's MCUs become a
// JPEG of their own, which the library decodes.
bool ReadBandsFromScan(const BaselineScan& scan, J_COLOR_SPACE colourSpace, const std::vector<RowBand>& bands,
                       int64_t left, int64_t right, int64_t mcuWidth, int64_t mcuHeight, DecodedImage* image) {
  const uint32_t stride = PackedDibStride(image->width);
  std::vector<uint8_t> file;
  for (const RowBand& band : bands) {
    const int mcuTop = static_cast<int>(band.top / mcuHeight);
    // Band tops are multiples of the MCU height, but the last band may end at the picture's edge,
    // so the bottom is rounded up. With height 1000 and 16-row MCUs it is (1000 + 15) / 16 = 63;
    // the extract's height is then min(63 * 16, 1000) less the band's top.
    const int mcuBottom = static_cast<int>((band.bottom + mcuHeight - 1) / mcuHeight);
    if (!ExtractMcus(scan, static_cast<int>(left / mcuWidth), mcuTop, static_cast<int>((right + mcuWidth - 1) / mcuWidth),
                     mcuBottom, &file))
      return false;
    // Each band is a JPEG of its own and gets a fresh decompressor, destroyed at the end of the
    // turn. A failure may leave earlier bands already written into the image.
    jpeg_decompress_struct info;
    JpegErrorManager errors;
    UseJpegErrors(info, errors);
    jpeg_create_decompress(&info);
    DecompressGuard guard{&info};
    if (!ReadExtract(info, errors, file, colourSpace, left, band.top, right - left,
                     std::min<int64_t>(int64_t{mcuBottom} * mcuHeight, image->height) - band.top,
                     image->pixels.data(), image->height, stride))
      return false;
  }
  return true;
}

}  // namespace

// Reads the header, asks wanted for rectangles, grows and merges them into bands, decodes those,
// and records only the part that matches a whole decode. Faults give an empty result and no
// message, since the caller's whole decode will report them.
std::optional<DecodedImage> ReadJpegBands(
    const std::vector<uint8_t>& source, const std::string& path, const ReadLimits& limits,
    const std::function<std::vector<host::RECT>(int32_t width, int32_t height, int orientation)>& wanted) {
  jpeg_decompress_struct info;
  JpegErrorManager errors;
  UseJpegErrors(info, errors);
  jpeg_create_decompress(&info);
  DecompressGuard guard{&info};
  if (!ReadJpegHeader(info, errors, source)) return std::nullopt;
  uint64_t needed = SaturatingAdd(PackedDibBytes(info.image_width, info.image_height),
                                  SaturatingMultiply(info.image_width, 3));
  // The same limits as a whole decode, but tested without throwing. Other precisions and colour
  // spaces, CMYK included, are left to ReadJpeg and its messages.
  if (info.image_width < 1 || info.image_height < 1 || info.image_width > 65500 || info.image_height > 65500 ||
      needed > limits.maxPixelBytes || info.data_precision != 8 ||
      (info.jpeg_color_space != JCS_YCbCr && info.jpeg_color_space != JCS_GRAYSCALE && info.jpeg_color_space != JCS_RGB))
    return std::nullopt;

  DecodedImage image;
  image.format = ImageFormat::Jpeg;
  image.greyscale = info.num_components == 1;
  bool thumbnail = false;
  for (jpeg_saved_marker_ptr marker = info.marker_list; marker; marker = marker->next) {
    if (!IsExifMarker(marker)) continue;
    std::vector<uint8_t> exif(marker->data + sizeof kExifPrefix, marker->data + marker->data_length);
    ExifThumbnailPlace place;
    // A thumbnail in any EXIF marker counts, although image.exif keeps only the first block, as
    // ReadJpeg does.
    if (FindExifThumbnail(exif, &place)) thumbnail = true;
    if (image.exif.empty()) image.exif = std::move(exif);
  }
  image.orientation = ParseExifOrientation(image.exif);
  image.width = static_cast<int32_t>(info.image_width);
  image.height = static_cast<int32_t>(info.image_height);
  std::vector<host::RECT> rects = wanted(image.width, image.height, image.orientation);

  // Grown by one iMCU beyond whole iMCUs: the upsampling of the decoder at a
  // band's edge then works on what a whole decode gives it. A progressive
  // file's blocks may be smoothed from their neighbours two blocks away
  // (coefficients its scans left coarse), then upsampled: three iMCUs.
  const int64_t mcuWidth = int64_t{8} * info.max_h_samp_factor, mcuHeight = int64_t{8} * info.max_v_samp_factor;
  const int64_t margin = info.progressive_mode ? 3 : 1;
  // One left and right edge serves all the bands, because the library's crop holds for the whole
  // decode. They start inside out so that the first rectangle sets both.
  int64_t left = image.width, right = 0;
  std::vector<RowBand> bands;
  for (const host::RECT& rect : rects) {
    if (rect.right <= rect.left || rect.bottom <= rect.top) continue;
    left = std::min<int64_t>(left, std::max<int64_t>(rect.left, 0));
    right = std::max<int64_t>(right, std::min<int64_t>(rect.right, image.width));
    // With 16-row MCUs and margin 1, a rectangle from row 100 to 130 gives top (100 / 16 - 1) * 16
    // = 80 and bottom ((130 + 15) / 16 + 1) * 16 = 160. Signed 64-bit arithmetic lets a top above
    // the picture go negative and be clamped to 0.
    int64_t top = std::max<int64_t>((std::max<int64_t>(rect.top, 0) / mcuHeight - margin) * mcuHeight, 0);
    int64_t bottom = std::min<int64_t>(
        ((std::min<int64_t>(rect.bottom, image.height) + mcuHeight - 1) / mcuHeight + margin) * mcuHeight, image.height);
    if (bottom > top) bands.push_back({top, bottom});
  }
  if (bands.empty() || right <= left) return std::nullopt;
  // Sorting by top lets one pass join bands that overlap or touch: 80 to 160 and 144 to 240 become
  // 80 to 240. The later bottom is kept because a band can end inside the one before it. ReadBands
  // depends on this order.
  std::sort(bands.begin(), bands.end(), [](const RowBand& a, const RowBand& b) { return a.top < b.top; });
  std::vector<RowBand> merged;
  for (const RowBand& band : bands) {
    if (!merged.empty() && band.top <= merged.back().bottom) merged.back().bottom = std::max(merged.back().bottom, band.bottom);
    else merged.push_back(band);
  }
  // Grown only now, after the rectangles have been joined into one column range, by the same
  // rounding as the rows.
  left = std::max<int64_t>((left / mcuWidth - margin) * mcuWidth, 0);
  right = std::min<int64_t>(((right + mcuWidth - 1) / mcuWidth + margin) * mcuWidth, image.width);
  JDIMENSION cropLeft = static_cast<JDIMENSION>(left), cropWidth = static_cast<JDIMENSION>(right - left);

  // One baseline scan: read once, for the bands and again for the save;
  // otherwise the library decodes the bands, skipping the rows between.
  std::shared_ptr<const BaselineScan> scan = IndexBaselineScan(source, info);
  // A thumbnail is drawn again from the corrected picture: here from the
  // scan's 1/8 picture with the corrected pixels averaged in. That needs the
  // reading of the scan, and a picture large enough that the 1/8 picture has
  // its shape; otherwise the whole photo is decoded.
  std::shared_ptr<DecodedImage> reduced;
  if (thumbnail) {
    // The new thumbnail depends on the reduced picture, which can only come from the indexed scan,
    // so without the scan there is no point in going on.
    if (!scan || image.width < 2048 || image.height < 2048) return std::nullopt;
    reduced = ReadReducedPicture(*scan, info.jpeg_color_space, image);
    if (!reduced) return std::nullopt;
  }
  IccBuffer icc;
  unsigned int iccLength = 0;
  const uint32_t stride = PackedDibStride(image.width);
  if (scan) {
    if (!ReadIcc(info, errors, &icc.data, &iccLength)) return std::nullopt;
    AssignZeroedPicture(image.pixels, static_cast<size_t>(stride) * image.height);
    if (!ReadBandsFromScan(*scan, info.jpeg_color_space, merged, left, right, mcuWidth, mcuHeight, &image)) {
      // With a thumbnail there is no second try through the library. Otherwise the profile is
      // freed and cleared here, because StartJpegDecoding reads it again into the same pointer.
      if (thumbnail) return std::nullopt;
      scan = nullptr;
      std::free(icc.data);
      icc.data = nullptr;
      iccLength = 0;
    }
  }
  if (!scan) {
    // Also reached after a failed attempt on the scan: that used decompressors of its own, so info
    // has still only read its header and can be started.
    if (!StartBandDecoding(info, errors, limits.maxPixelBytes, &icc.data, &iccLength, &cropLeft, &cropWidth) ||
        info.output_components != 3)
      return std::nullopt;
    // Starts from black again, since the attempt on the scan may have written some bands.
    AssignZeroedPicture(image.pixels, static_cast<size_t>(stride) * image.height);
    if (!ReadBands(info, errors, merged, cropLeft, image.pixels.data(), stride)) return std::nullopt;
  }
  if (icc.data) image.icc.assign(icc.data, icc.data + iccLength);

  // What is exact: the crop (moved left to an iMCU edge by the library) and
  // the bands, less their added iMCUs where it is not the picture's edge.
  const int64_t exactLeft = cropLeft > 0 ? int64_t{cropLeft} + margin * mcuWidth : 0;
  const int64_t cropRight = int64_t{cropLeft} + cropWidth;
  // The margin is taken off only where the crop ends inside the picture. At the picture's own edge
  // there are no missing neighbours and the pixels are exact right up to it.
  const int64_t exactRight = cropRight < image.width ? cropRight - margin * mcuWidth : image.width;
  auto partial = std::make_shared<PartialDecode>();
  for (const RowBand& band : merged) {
    // The band from 80 to 160 above is recorded as 96 to 144: the extra MCU row at each end was
    // decoded for its neighbours' sake and may differ from a whole decode. The recorded part still
    // covers rows 100 to 130.
    const int64_t top = band.top > 0 ? band.top + margin * mcuHeight : 0;
    const int64_t bottom = band.bottom < image.height ? band.bottom - margin * mcuHeight : image.height;
    if (bottom > top && exactRight > exactLeft)
      partial->decoded.push_back({static_cast<int32_t>(exactLeft), static_cast<int32_t>(top),
                                  static_cast<int32_t>(exactRight), static_cast<int32_t>(bottom)});
  }
  if (partial->decoded.empty()) return std::nullopt;
  partial->name = path;
  // Null when the library decoded the bands, which tells the save that no indexed scan is at hand.
  partial->baselineScan = std::move(scan);
  partial->reduced = std::move(reduced);
  image.partial = std::move(partial);
  // A copy, because the caller keeps its own vector and the picture may outlive it.
  image.jpegSource = std::make_shared<std::vector<uint8_t>>(source);
  return image;
}

namespace {

// The order is fixed by libjpeg: defaults, then quality and sampling, which the defaults would
// overwrite, then the start, then the markers, then the rows. Nothing with a destructor is created
// here, as an error would jump past it.
bool EncodeJpegRows(jpeg_compress_struct& info, JpegErrorManager& errors, const DecodedImage& image, int quality,
                    const std::vector<uint8_t>& exifMarker, unsigned char** buffer, unsigned long* size) {
  if (setjmp(errors.jump)) return false;
  SetUpBgrEncoder(info, image.width, image.height, buffer, size);
  jpeg_set_quality(&info, quality, TRUE);
  // Full-resolution colour: a corrected pupil a few pixels across keeps its own chroma.
  for (int component = 0; component < info.num_components; ++component) {
    // The library's defaults store colour at half resolution in both directions; a factor of 1 for
    // each component turns that off.
    info.comp_info[component].h_samp_factor = 1;
    info.comp_info[component].v_samp_factor = 1;
  }
  jpeg_start_compress(&info, TRUE);
  if (!exifMarker.empty())
    jpeg_write_marker(&info, JPEG_APP0 + 1, exifMarker.data(), static_cast<unsigned int>(exifMarker.size()));
  // Must follow jpeg_start_compress and precede the first row. The library splits a profile too
  // large for one APP2 marker over several.
  if (!image.icc.empty())
    jpeg_write_icc_profile(&info, image.icc.data(), static_cast<unsigned int>(image.icc.size()));
  WritePackedDibRows(info, image.pixels.data());
  jpeg_finish_compress(&info);
  return true;
}

}  // namespace

// Checks what the format can hold before any encoding, so that these refusals carry a clear
// message and a way out. exif is passed apart from the image because the caller may have a
// refreshed block to write in place of image.exif.
std::vector<uint8_t> EncodeJpeg(const DecodedImage& image, const std::vector<uint8_t>& exif, const WriteOptions& options,
                                const std::string& path) {
  if (image.width > 65500 || image.height > 65500)
    throw ImageFileError(path + ": a JPEG file holds at most 65500 by 65500 pixels; this image is " +
                         std::to_string(image.width) + " by " + std::to_string(image.height) +
                         ". Write a PNG instead.");
  // A marker's 16-bit length counts its own two bytes, which leaves 65535 - 2 = 65533 for the
  // prefix and the EXIF data together.
  if (exif.size() + sizeof kExifPrefix > 65533)
    throw ImageFileError(path + ": the EXIF block (" + std::to_string(exif.size()) +
                         " bytes) does not fit in a JPEG marker. Write a PNG instead.");
  MemoryEncoder encoder;
  // Out-of-range settings are pulled in without an error: 0 becomes 1 and 150 becomes 100.
  int quality = std::clamp(options.jpegQuality, 1, 100);
  // The APP1 payload is made here, outside the function a libjpeg error jumps back into.
  std::vector<uint8_t> exifMarker;
  if (!exif.empty()) {
    exifMarker.assign(kExifPrefix, kExifPrefix + sizeof kExifPrefix);
    exifMarker.insert(exifMarker.end(), exif.begin(), exif.end());
  }
  if (!EncodeJpegRows(encoder.info, encoder.errors, image, quality, exifMarker, &encoder.buffer, &encoder.size))
    throw ImageFileError(path + ": the JPEG could not be encoded (" + encoder.errors.message + ").");
  // Copied out because the encoder's destructor frees its buffer on return.
  return std::vector<uint8_t>(encoder.buffer, encoder.buffer + encoder.size);
}

}  // namespace redeye::tool

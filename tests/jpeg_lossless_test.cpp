// JPEG to JPEG without loss outside the corrected eyes. A checker reads both
// files' coefficients and markers: outside the touched iMCUs every block of
// every component is identical; quantisation tables, sampling, progressive
// scans, arithmetic coding and restart interval are the source's; every APPn
// and COM segment is byte-identical and in order, except the EXIF thumbnail's
// bytes, which are drawn again. It runs on a table of generated JPEGs and on
// the shared photos (skipped when absent).
#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <jpeglib.h>

#include "redeye/CorrectEye.h"
#include "tools/edit/FilterRun.h"
#include "tools/edit/FixPhoto.h"
#include "tools/eyes/EyeMarks.h"
#include "tools/files/ExifThumbnail.h"
#include "tools/files/ImageFile.h"
#include "tools/files/JpegPatch.h"
#include "shared_photos.h"

namespace {

using redeye::tool::DecodedImage;
using redeye::tool::ImageFormat;

// ---------------------------------------------------------------------------
// Reading a JPEG's coefficients and markers

struct ErrorJump {
  // Must stay the first member: the library is handed a pointer to it as info->err, and
  // JumpOnError casts that pointer back to the whole ErrorJump to reach the jump buffer.
  jpeg_error_mgr base;
  std::jmp_buf jump;
};

// Replaces the library's error_exit, which would end the test process. Control lands in the setjmp
// of ReadFacts or EncodeVariant with the value 1, so info->err has to point into an ErrorJump
// whose setjmp is still on the stack.
[[noreturn]] void JumpOnError(j_common_ptr info) { std::longjmp(reinterpret_cast<ErrorJump*>(info->err)->jump, 1); }

// One SOS header as CheckLossless compares it. Ss to Se is the range of coefficients the scan
// codes, and Ah and Al are the bit positions of successive approximation; a sequential scan has 0,
// 63, 0, 0.
struct Scan {
  std::vector<int> componentIds;
  int Ss, Se, Ah, Al;
  bool operator==(const Scan&) const = default;
};

// The data starts after the marker and its two length bytes, so an EXIF block's data begins with
// the six bytes "Exif\0\0" and its TIFF offsets count from data[6].
struct Marker {
  int code;
  std::vector<uint8_t> data;
};

struct JpegFacts {
  // Stays false when the library raised an error on the way. The other fields may then be half
  // filled, which is why CheckLossless tests this one first.
  bool read = false;
  int width = 0, height = 0, components = 0;
  int colourSpace = 0;
  bool progressive = false, arithmetic = false;
  unsigned restartInterval = 0;
  int maxHorizontal = 1, maxVertical = 1;
  std::vector<std::pair<int, int>> sampling;
  std::vector<std::vector<uint16_t>> quantisation;     // per component, natural order
  // Real blocks, not those padding the last MCU: a 4:2:0 picture 333 pixels wide has 42 luma
  // columns (333 / 8 rounded up) and 21 chroma columns (333 / 16 rounded up).
  std::vector<int> blockColumns, blockRows;             // per component, without padding
  // Quantised values as stored in the file, so equality here means no rounding happened at all.
  // The block at (row, column) starts at (row * blockColumns + column) * 64.
  std::vector<std::vector<JCOEF>> blocks;               // per component, 64 per block, row by row
  bool standardHuffman = false;                         // the first AC table is the standard luma one
  std::vector<Marker> markers;                          // APPn and COM, in order
  std::vector<Scan> scans;
};

// The SOS headers, read from the bytes (the library does not keep them).
std::vector<Scan> ReadScans(const std::vector<uint8_t>& bytes) {
  std::vector<Scan> scans;
  // Skips the two bytes of SOI, which has no length field; the walk then goes from segment to
  // segment.
  size_t at = 2;
  while (at + 4 <= bytes.size()) {
    // The walk has lost its place, so no scan found so far is reported either.
    if (bytes[at] != 0xFF) return {};
    uint8_t marker = bytes[at + 1];
    if (marker == 0xD9) break;
    // Big-endian, and it counts its own two bytes but not the marker's two; hence the steps of 2 +
    // length below.
    size_t length = size_t{bytes[at + 2]} << 8 | bytes[at + 3];
    if (marker == 0xDA) {
      // s[0] is the number of components, followed by two bytes for each and then the three
      // parameters. With three components the identifiers are s[1], s[3] and s[5], Ss is s[7], Se
      // is s[8], and s[9] holds Ah in its high half and Al in its low half.
      const uint8_t* s = bytes.data() + at + 4;
      Scan scan;
      // The byte after each identifier names the entropy tables. It is left out, so a scan that
      // differs only in its choice of tables counts as equal.
      for (int i = 0; i < s[0]; ++i) scan.componentIds.push_back(s[1 + 2 * i]);
      scan.Ss = s[1 + 2 * s[0]];
      scan.Se = s[2 + 2 * s[0]];
      scan.Ah = s[3 + 2 * s[0]] >> 4;
      scan.Al = s[3 + 2 * s[0]] & 15;
      scans.push_back(scan);
      // The header's length does not cover the coded data behind it, so the loop below looks for
      // the next marker byte by byte. FF 00 is a data byte and FF D0 to FF D7 are restart markers
      // (0xD3 & 0xF8 is 0xD0); both belong to the scan and are passed over.
      at += 2 + length;
      while (at + 1 < bytes.size() && !(bytes[at] == 0xFF && bytes[at + 1] != 0 && (bytes[at + 1] & 0xF8) != 0xD0)) ++at;
      continue;
    }
    at += 2 + length;
  }
  return scans;
}

// Reads the coefficients through the library without an inverse transform, so two files compare
// exactly and not within a rounding error. A library error ends in `read` staying false instead of
// an exception; the scan list is read from the bytes in either case.
JpegFacts ReadFacts(const std::vector<uint8_t>& bytes) {
  // Counts of codes by length, as the library keeps them in `bits`: entry 0 is unused and entry n
  // belongs to codes of n bits.
  static const uint8_t kStandardAcBits[17] = {0, 0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
  JpegFacts facts;
  jpeg_decompress_struct info;
  ErrorJump errors;
  info.err = jpeg_std_error(&errors.base);
  errors.base.error_exit = JumpOnError;
  jpeg_create_decompress(&info);
  // Returns 0 on the first pass and 1 when JumpOnError comes back here; the block is then skipped
  // and the decompressor is still destroyed below.
  if (setjmp(errors.jump) == 0) {
    jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
    // Markers are kept only if asked for before jpeg_read_header. The limit 0xFFFF is more than a
    // segment can hold, so none is cut short.
    jpeg_save_markers(&info, JPEG_COM, 0xFFFF);
    for (int app = 0; app < 16; ++app) jpeg_save_markers(&info, JPEG_APP0 + app, 0xFFFF);
    jpeg_read_header(&info, TRUE);
    // Reads the file through to its end, all scans included. The quantisation tables of the
    // components and the Huffman tables used below are filled in by then; after the header alone
    // they need not be.
    jvirt_barray_ptr* arrays = jpeg_read_coefficients(&info);
    facts.width = static_cast<int>(info.image_width);
    facts.height = static_cast<int>(info.image_height);
    facts.components = info.num_components;
    facts.colourSpace = info.jpeg_color_space;
    facts.progressive = info.progressive_mode;
    facts.arithmetic = info.arith_code;
    facts.restartInterval = info.restart_interval;
    facts.maxHorizontal = info.max_h_samp_factor;
    facts.maxVertical = info.max_v_samp_factor;
    // The pointer is null when no such table was set. Only the code counts are compared, not the
    // symbols: enough to tell a table optimised for one picture from the standard one.
    facts.standardHuffman = info.ac_huff_tbl_ptrs[0] != nullptr &&
                            std::memcmp(info.ac_huff_tbl_ptrs[0]->bits, kStandardAcBits, 17) == 0;
    for (int c = 0; c < info.num_components; ++c) {
      jpeg_component_info& component = info.comp_info[c];
      facts.sampling.emplace_back(component.h_samp_factor, component.v_samp_factor);
      // Copied out as 64 values, because the table's memory belongs to the decompressor and goes
      // with it.
      facts.quantisation.emplace_back(component.quant_table->quantval, component.quant_table->quantval + 64);
      // These are the component's own sizes; the library's array is padded to whole MCUs, and the
      // padding blocks are left out since they show no pixel of the picture.
      int columns = static_cast<int>(component.width_in_blocks), rows = static_cast<int>(component.height_in_blocks);
      facts.blockColumns.push_back(columns);
      facts.blockRows.push_back(rows);
      std::vector<JCOEF> blocks(static_cast<size_t>(columns) * rows * 64);
      for (int row = 0; row < rows; ++row) {
        // One block row at a time, read-only. The pointer is good until the next access to the
        // array, so the row is copied at once.
        JBLOCKARRAY line = (*info.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&info), arrays[c],
                                                           static_cast<JDIMENSION>(row), 1, FALSE);
        // JBLOCK is 64 coefficients in a row, so the columns of one block row lie next to each
        // other and one copy takes them all.
        std::memcpy(&blocks[static_cast<size_t>(row) * columns * 64], line[0], sizeof(JBLOCK) * columns);
      }
      facts.blocks.push_back(std::move(blocks));
    }
    // The list is in file order, which CheckLossless relies on when it compares markers by index.
    // Its data is copied here because destroying the decompressor frees it.
    for (jpeg_saved_marker_ptr marker = info.marker_list; marker; marker = marker->next)
      facts.markers.push_back({marker->marker, std::vector<uint8_t>(marker->data, marker->data + marker->data_length)});
    facts.read = true;
  }
  // Reached both after a good read and after a jump; it frees the virtual arrays, the saved
  // markers and the tables.
  jpeg_destroy_decompress(&info);
  facts.scans = ReadScans(bytes);
  return facts;
}

// The marker code is not enough, because XMP is stored in APP1 too; the six-byte prefix decides. A
// block holding the prefix and nothing else does not count as EXIF.
bool IsExif(const Marker& marker) {
  return marker.code == JPEG_APP0 + 1 && marker.data.size() > 6 && std::memcmp(marker.data.data(), "Exif\0\0", 6) == 0;
}

// The checker. `mayChange` are stored-pixel rectangles the correction
// changed; blocks of the iMCUs within two chroma samples of them may differ.
// Returns the faults found, empty when the save was lossless elsewhere.
std::vector<std::string> CheckLossless(const JpegFacts& before, const JpegFacts& after,
                                       const std::vector<host::RECT>& mayChange) {
  // Faults are collected as text so that one run can report several. The order matters: the header
  // facts come first, as the block comparison indexes both files with the sizes of `before`.
  std::vector<std::string> faults;
  if (!before.read || !after.read) return {"a file could not be read as a JPEG"};
  if (before.width != after.width || before.height != after.height) faults.push_back("size differs");
  if (before.components != after.components || before.colourSpace != after.colourSpace)
    faults.push_back("components or colour space differ");
  if (before.sampling != after.sampling) faults.push_back("sampling factors differ");
  if (before.quantisation != after.quantisation) faults.push_back("quantisation tables differ");
  if (before.progressive != after.progressive) faults.push_back("progressive/sequential differs");
  if (before.arithmetic != after.arithmetic) faults.push_back("arithmetic/Huffman coding differs");
  if (before.restartInterval != after.restartInterval) faults.push_back("restart interval differs");
  if (before.standardHuffman != after.standardHuffman) faults.push_back("standard/optimised Huffman tables differ");
  if (before.scans != after.scans) faults.push_back("scan script differs");
  // With other sizes, sampling or component counts the block indexes below would not match between
  // the files, so the comparison ends here.
  if (!faults.empty()) return faults;

  // An iMCU covers 8 pixels times the largest sampling factor each way: 16 by 16 for 4:2:0, 16 by
  // 8 for 4:2:2, 8 by 8 for 4:4:4.
  const int mcuWidth = 8 * before.maxHorizontal, mcuHeight = 8 * before.maxVertical;
  // Rounded up, so a partial MCU at the edge has its own entry: 333 by 245 in 4:2:0 gives 21
  // columns and 16 rows.
  const int mcuColumns = (before.width + mcuWidth - 1) / mcuWidth, mcuRows = (before.height + mcuHeight - 1) / mcuHeight;
  std::vector<bool> allowed(static_cast<size_t>(mcuColumns) * mcuRows, false);
  for (const host::RECT& rect : mayChange) {
    // An empty rectangle allows nothing; without this test the widening below would turn it into a
    // few pixels and excuse the blocks under them.
    if (rect.right <= rect.left || rect.bottom <= rect.top) continue;
    // Two chroma samples are 2 * maxHorizontal pixels across. In 4:2:0 a rectangle from 100 to 120
    // grows to 96 and 124, which allows the MCU columns 96 / 16 = 6 to 123 / 16 = 7.
    int left = std::max(0, rect.left - 2 * before.maxHorizontal), top = std::max(0, rect.top - 2 * before.maxVertical);
    int right = std::min(before.width, rect.right + 2 * before.maxHorizontal);
    int bottom = std::min(before.height, rect.bottom + 2 * before.maxVertical);
    // The right and bottom edges are exclusive, so the last pixel is one before them; without the
    // - 1 an edge on an MCU border would allow one MCU too many.
    for (int row = top / mcuHeight; row <= (bottom - 1) / mcuHeight; ++row)
      for (int column = left / mcuWidth; column <= (right - 1) / mcuWidth; ++column)
        allowed[static_cast<size_t>(row) * mcuColumns + column] = true;
  }
  for (int c = 0; c < before.components; ++c) {
    // Counted rather than reported one by one, so a save that encoded everything again gives one
    // line for each component and not thousands.
    int differing = 0;
    for (int row = 0; row < before.blockRows[c]; ++row)
      for (int column = 0; column < before.blockColumns[c]; ++column) {
        size_t at = (static_cast<size_t>(row) * before.blockColumns[c] + column) * 64;
        // All 64 coefficients have to match; one that is off by a single step makes the block
        // differ.
        if (std::equal(&before.blocks[c][at], &before.blocks[c][at] + 64, &after.blocks[c][at])) continue;
        // A component has sampling.first blocks across in each MCU. Luma column 13 in 4:2:0 is in
        // MCU column 13 / 2 = 6, while chroma column 6 is in MCU column 6 / 1 = 6.
        int mcuColumn = column / before.sampling[c].first, mcuRow = row / before.sampling[c].second;
        // A differing block inside an allowed MCU is no fault, and neither is an unchanged one
        // there: the checker shows what was kept, and CheckDecoded looks at whether the eyes came
        // out right.
        if (!allowed[static_cast<size_t>(mcuRow) * mcuColumns + mcuColumn]) ++differing;
      }
    if (differing > 0)
      faults.push_back("component " + std::to_string(c) + ": " + std::to_string(differing) +
                       " blocks outside the corrected iMCUs differ");
  }

  // Markers are compared by index, so after one is lost or added each later pair would be a false
  // fault.
  if (before.markers.size() != after.markers.size()) {
    faults.push_back("the number of APPn/COM markers differs");
    return faults;
  }
  for (size_t i = 0; i < before.markers.size(); ++i) {
    const Marker& a = before.markers[i];
    const Marker& b = after.markers[i];
    if (a.code != b.code) {
      faults.push_back("marker " + std::to_string(i) + " changed kind or order");
      continue;
    }
    if (a.data == b.data) continue;
    // Only the thumbnail's bytes and its length entry may differ in the EXIF block.
    redeye::tool::ExifThumbnailPlace place;
    // Without the six bytes of prefix, because the places FindExifThumbnail gives are offsets from
    // the start of the TIFF data.
    std::vector<uint8_t> exif(a.data.begin() + 6, a.data.end());
    // The size has to be the same too: a redrawn thumbnail must fit in the room of the old one,
    // since a longer or shorter block would shift what other offsets in it point at.
    if (!IsExif(a) || a.data.size() != b.data.size() || !redeye::tool::FindExifThumbnail(exif, &place)) {
      faults.push_back("marker " + std::to_string(i) + " changed");
      continue;
    }
    for (size_t at = 0; at < exif.size(); ++at) {
      // The range is the source's thumbnail. A shorter new one leaves bytes over at its end, and
      // those may hold anything.
      bool inThumbnail = at >= place.offset && at < place.offset + place.length;
      // The four bytes of the length entry's value, which change when the new thumbnail has
      // another size.
      bool inLength = at >= place.lengthValueAt && at < place.lengthValueAt + 4;
      // exif[at] is the byte a.data[6 + at], so the other block is read with the same shift.
      if (!inThumbnail && !inLength && exif[at] != b.data[6 + at]) {
        faults.push_back("the EXIF block changed outside its thumbnail at byte " + std::to_string(at));
        // The first changed byte is enough to find the place; the rest of this block is not
        // reported.
        break;
      }
    }
  }
  return faults;
}

// ---------------------------------------------------------------------------
// Generated photos

struct EyeAt {
  // Stored pixels with row 0 at the top, before an EXIF orientation turns the picture.
  int column, row;
};

// Skin with texture (so blocks hold real detail), eyes with a red pupil, a dark iris and a white.
DecodedImage DrawFace(int width, int height, const std::vector<EyeAt>& eyes) {
  DecodedImage image;
  image.width = width;
  image.height = height;
  // Rows are padded to the stride and lie bottom-up, as in a DIB; the padding bytes keep the 0
  // they are given here.
  const uint32_t stride = redeye::PackedDibStride(width);
  image.pixels.assign(static_cast<size_t>(stride) * height, 0);
  // A fixed seed, so each run draws the same picture and the limits on file size and error can be
  // tight.
  uint32_t noise = 12345;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // A linear congruential step; its low bits repeat quickly, so the grain is taken from the
      // top ones.
      noise = noise * 1664525u + 1013904223u;
      // The top five bits are 0 to 31, which gives a grain from -16 to 15. The same grain goes to
      // all three channels, so it changes the brightness and hardly the colour.
      int grain = static_cast<int>(noise >> 27) - 16;
      int red = 200 + grain + (x * 20) / width, green = 150 + grain - (y * 20) / height, blue = 120 + grain;
      for (const EyeAt& eye : eyes) {
        // Rings round the centre: the red pupil within 6.5 pixels, the iris up to 10.5 and the
        // white up to 15.5. The white is cut to fewer than 7 rows above and below, so it lies
        // mostly to the left and right of the iris.
        double distance = std::hypot(x - eye.column, y - eye.row);
        if (distance < 6.5) red = 215 + grain / 2, green = 35, blue = 40;
        else if (distance < 10.5) red = 80, green = 55, blue = 40;
        else if (distance < 15.5 && std::abs(y - eye.row) < 7) red = 235, green = 230, blue = 225;
      }
      // y counts from the top while the buffer starts with the bottom row, hence height - 1 - y.
      // The bytes of a pixel are blue, green, red.
      uint8_t* pixel = image.pixels.data() + static_cast<size_t>(height - 1 - y) * stride + 3 * static_cast<size_t>(x);
      pixel[0] = static_cast<uint8_t>(std::clamp(blue, 0, 255));
      pixel[1] = static_cast<uint8_t>(std::clamp(green, 0, 255));
      pixel[2] = static_cast<uint8_t>(std::clamp(red, 0, 255));
    }
  return image;
}

// Describes one source file for EncodeVariant. Fields left out of a table entry keep their
// defaults, which give a baseline file with standard Huffman tables and no metadata of its own.
struct Variant {
  const char* name;
  int width, height;
  int lumaHorizontal, lumaVertical;  // 2,2 = 4:2:0; 2,1 = 4:2:2; 1,1 = 4:4:4; 1,2 = 4:4:0
  bool progressive = false, optimise = false, arithmetic = false, grey = false;
  unsigned restartInterval = 0;
  int orientation = 0;  // 0: no EXIF
  // The thumbnail is written only when orientation is not 0, because it lives inside the EXIF
  // block.
  bool thumbnail = false, xmpIptcComment = false;
  // Needs an orientation other than 0 as well: the second block is written without asking whether
  // there is one to repeat.
  bool secondExif = false;  // the EXIF block twice, as some editors leave it
  bool coarseScans = false;  // progressive, with the DC scan alone (the decoder smooths the blocks)
  std::vector<EyeAt> eyes;  // stored pixels
};

// Low byte first, to match the "II" byte order MakeExif declares; Put32 builds on it with the low
// half first.
void Put16(std::vector<uint8_t>& bytes, uint32_t value) {
  bytes.push_back(static_cast<uint8_t>(value));
  bytes.push_back(static_cast<uint8_t>(value >> 8));
}
void Put32(std::vector<uint8_t>& bytes, uint32_t value) {
  Put16(bytes, value & 0xFFFF);
  Put16(bytes, value >> 16);
}
// One IFD entry of 12 bytes: tag, type, a count of 1, and the value itself in the last four.
// MakeExif computes its offsets from this size.
void PutEntry(std::vector<uint8_t>& bytes, uint32_t tag, uint32_t type, uint32_t value) {
  Put16(bytes, tag);
  Put16(bytes, type);
  Put32(bytes, 1);
  // A SHORT fills the first two bytes of the value field and the other two are zero; a LONG takes
  // all four.
  if (type == 3) {
    Put16(bytes, value);
    Put16(bytes, 0);
  } else {
    Put32(bytes, value);
  }
}

// A little-endian EXIF block: IFD0 with the orientation and a maker-style tag, IFD1 with a JPEG thumbnail.
std::vector<uint8_t> MakeExif(int orientation, const std::vector<uint8_t>& thumbnail) {
  std::vector<uint8_t> exif = {'I', 'I', 42, 0};
  // IFD0 starts right behind this 8-byte header.
  Put32(exif, 8);
  Put16(exif, 2);
  PutEntry(exif, 0x0112, 3, static_cast<uint32_t>(orientation));
  PutEntry(exif, 0x0131, 4, 0x12345678);  // stands for any tag the save must not touch
  // Place of the link to the next IFD: 8 + 2 + 2 * 12 = 34. It is written as 0, meaning no further
  // IFD, and filled in once IFD1's place is known.
  size_t nextAt = exif.size();
  Put32(exif, 0);
  if (!thumbnail.empty()) {
    uint32_t ifd1 = static_cast<uint32_t>(exif.size());
    // One byte is enough, because IFD1 starts at 38 and the other three bytes of the link are
    // already 0. More entries in IFD0 that took it past 255 would need the higher bytes too.
    exif[nextAt] = static_cast<uint8_t>(ifd1);
    Put16(exif, 3);
    // Compression 6 marks the thumbnail as a JPEG; the next two entries are its offset and its
    // length.
    PutEntry(exif, 0x0103, 3, 6);
    // Behind the entry count, three entries and the closing link: 38 + 2 + 36 + 4 = 80. Offsets
    // count from "II", so the "Exif\0\0" that EncodeVariant puts in front does not move them.
    PutEntry(exif, 0x0201, 4, ifd1 + 2 + 3 * 12 + 4);
    PutEntry(exif, 0x0202, 4, static_cast<uint32_t>(thumbnail.size()));
    Put32(exif, 0);
    exif.insert(exif.end(), thumbnail.begin(), thumbnail.end());
  }
  return exif;
}

// Writes the picture with the library itself, not with the code under test, so the source's
// structure is just what the variant asks for. An error in the library gives an empty result,
// which the callers can assert on.
std::vector<uint8_t> EncodeVariant(const Variant& variant, const DecodedImage& picture) {
  std::vector<uint8_t> exif;
  if (variant.orientation != 0) {
    std::vector<uint8_t> thumbnail;
    if (variant.thumbnail) {
      // Drawn without eyes on purpose: if the save left it as it was, the place of the pupil would
      // still show skin. For 320 by 240 it is 160 by 120.
      DecodedImage small = DrawFace(160, 160 * variant.height / variant.width, {});
      thumbnail = redeye::tool::EncodeImage(small, ImageFormat::Jpeg, {}, "thumbnail");
    }
    exif = MakeExif(variant.orientation, thumbnail);
    exif.insert(exif.begin(), {'E', 'x', 'i', 'f', 0, 0});
  }
  jpeg_compress_struct info;
  ErrorJump errors;
  info.err = jpeg_std_error(&errors.base);
  errors.base.error_exit = JumpOnError;
  jpeg_create_compress(&info);
  // A null buffer makes jpeg_mem_dest allocate one and grow it with malloc, so it is released with
  // free here and not by the compressor.
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  std::vector<uint8_t> bytes;
  if (setjmp(errors.jump) == 0) {
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = static_cast<JDIMENSION>(picture.width);
    info.image_height = static_cast<JDIMENSION>(picture.height);
    info.input_components = 3;
    // The picture's own byte order, an extension of libjpeg-turbo, so rows go in without swapping
    // channels. It has to be set before jpeg_set_defaults, which derives the file's colour space
    // from it.
    info.in_color_space = JCS_EXT_BGR;
    jpeg_set_defaults(&info);
    // Must follow jpeg_set_defaults, which picks YCbCr for colour input, and come before the
    // sampling factors, because choosing a colour space resets them.
    if (variant.grey) jpeg_set_colorspace(&info, JCS_GRAYSCALE);
    jpeg_set_quality(&info, 90, TRUE);
    // The chroma components keep 1 by 1, so the luma factors alone decide the subsampling: 2 and 2
    // make each chroma sample cover 2 by 2 pixels.
    info.comp_info[0].h_samp_factor = variant.lumaHorizontal;
    info.comp_info[0].v_samp_factor = variant.lumaVertical;
    info.optimize_coding = variant.optimise;
    info.arith_code = variant.arithmetic;
    info.restart_interval = variant.restartInterval;
    // Builds its scan script from the components set up so far, so the colour space has to be
    // final by now.
    if (variant.progressive) jpeg_simple_progression(&info);
    // The DC coefficients alone: the decoder draws the AC ones from the DC of the blocks around.
    static const jpeg_scan_info kCoarse[] = {{3, {0, 1, 2}, 0, 0, 0, 0}};
    if (variant.coarseScans) {
      // Takes the place of the script jpeg_simple_progression made. The library keeps the pointer
      // and reads the script later, so the array is static. It names components 0 to 2 and
      // therefore does not suit a grey variant.
      info.scan_info = kCoarse;
      info.num_scans = 1;
    }
    jpeg_start_compress(&info, TRUE);
    // Extra markers may be written only between jpeg_start_compress and the first scanline; the
    // order of these calls is the order in the file.
    if (!exif.empty()) jpeg_write_marker(&info, JPEG_APP0 + 1, exif.data(), static_cast<unsigned>(exif.size()));
    if (variant.secondExif) jpeg_write_marker(&info, JPEG_APP0 + 1, exif.data(), static_cast<unsigned>(exif.size()));
    if (variant.xmpIptcComment) {
      // The zero byte is appended as a character, because it would end the text if it stood inside
      // the string literal.
      std::string xmp = std::string("http://ns.adobe.com/xap/1.0/") + '\0' + "<x:xmpmeta><rdf:RDF/></x:xmpmeta>";
      jpeg_write_marker(&info, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(xmp.data()), static_cast<unsigned>(xmp.size()));
      std::string iptc = std::string("Photoshop 3.0") + '\0' + "8BIM\x04\x04" + std::string(6, '\0') + "\x1c\x02\x78" +
                         std::string(1, '\0') + "\x05" + "hello";
      jpeg_write_marker(&info, JPEG_APP0 + 13, reinterpret_cast<const JOCTET*>(iptc.data()), static_cast<unsigned>(iptc.size()));
      const char comment[] = "a comment the save keeps";
      // Without the literal's closing zero, which is not part of the comment.
      jpeg_write_marker(&info, JPEG_COM, reinterpret_cast<const JOCTET*>(comment), sizeof comment - 1);
    }
    const uint32_t stride = redeye::PackedDibStride(picture.width);
    while (info.next_scanline < info.image_height) {
      // The library wants the top row first and the buffer holds it last, so scanline 0 is read
      // from row height - 1. The cast only satisfies the library's type; compressing does not
      // write to the row.
      JSAMPROW row = const_cast<JSAMPROW>(picture.pixels.data() +
                                          static_cast<size_t>(picture.height - 1 - static_cast<int>(info.next_scanline)) * stride);
      jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    // Taken after jpeg_finish_compress, which flushes the last bytes and sets the final buffer and
    // size.
    bytes.assign(buffer, buffer + size);
  }
  jpeg_destroy_compress(&info);
  std::free(buffer);
  return bytes;
}

// A file that cannot be opened gives an empty vector and no error.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream stream(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(stream), {});
}

// What one run of decode, filter and save leaves behind, so that the checks can compare the saved
// file with the source as well as with the pixels the filter wanted.
struct SaveOutcome {
  DecodedImage source;                  // the source as decoded
  redeye::tool::FilterRunResult result; // the filter's corrected pixels and per-eye reports
  // Already narrowed by ShrinkToChanged to the pixels that really differ; an eye that was not
  // corrected has none.
  std::vector<host::RECT> changed;      // the corrected eyes' regions
  std::vector<uint8_t> saved;
  std::vector<std::string> notes;
};

// Decodes `sourceBytes`, runs the filter with `paramText`, saves block by block.
SaveOutcome FixAndSave(const std::vector<uint8_t>& sourceBytes, const std::string& name, const std::string& paramText) {
  SaveOutcome outcome;
  outcome.source = redeye::tool::DecodeImageBytes(sourceBytes, name);
  std::vector<redeye::EyePoint> points;
  // EXPECT and not ASSERT, because an ASSERT returns without a value and this function has one to
  // return.
  EXPECT_TRUE(redeye::tool::ReadParamTextAsFilter(paramText, &points));
  outcome.result = redeye::tool::RunFilter(outcome.source.width, outcome.source.height, outcome.source.pixels, paramText, points);
  std::vector<host::RECT> regions;
  // The other outcomes are left out, so their regions do not excuse changed blocks in
  // CheckLossless.
  for (const redeye::EyeReport& report : outcome.result.reports)
    if (report.outcome == redeye::EyeOutcome::PupilFound || report.outcome == redeye::EyeOutcome::DiscFallback)
      regions.push_back(report.region);
  // This list is both what the save is told to write and what the checks allow to differ, so it is
  // computed once and kept.
  outcome.changed = redeye::tool::ShrinkToChanged(outcome.source.width, outcome.source.height, outcome.source.pixels,
                                                  outcome.result.pixels, regions);
  // A copy of the decoded source with the new pixels, so that all else the decoder stored with the
  // picture goes into the save unchanged.
  DecodedImage corrected = outcome.source;
  corrected.pixels = outcome.result.pixels;
  redeye::tool::WriteOptions options;
  options.changedStored = outcome.changed;
  options.notes = &outcome.notes;
  outcome.saved = redeye::tool::EncodeImage(corrected, ImageFormat::Jpeg, options, name + ".out");
  return outcome;
}

// The decoded save against the corrected pixels: inside the eyes' regions
// within one re-encode's error, elsewhere (beyond the touched iMCUs and the
// decoder's upsampling reach) exactly the source's decoded pixels.
void CheckDecoded(const SaveOutcome& outcome, int mcuWidth, int mcuHeight) {
  // Decoded by the same function as the source, so unchanged coefficients must give equal bytes
  // and no tolerance is needed away from the eyes.
  DecodedImage again = redeye::tool::DecodeImageBytes(outcome.saved, "saved.jpg");
  ASSERT_EQ(again.width, outcome.source.width);
  const int width = again.width, height = again.height;
  const uint32_t stride = redeye::PackedDibStride(width);
  // Three zones: outside `near` the source's pixels are expected exactly, in `inside` the
  // corrected ones within a tolerance. The pixels between them, near but not inside, are not
  // judged: their blocks may have been encoded again, or the upsampling may mix in changed chroma.
  std::vector<bool> near(static_cast<size_t>(width) * height, false), inside(static_cast<size_t>(width) * height, false);
  for (const host::RECT& rect : outcome.changed) {
    // Rounded out to whole MCUs, then one more before and two more after. With MCUs of 16 a
    // rectangle from 100 to 120 covers 80 to 159: 96 - 16 on one side and 128 + 32, exclusive, on
    // the other.
    for (int y = std::max(0, rect.top / mcuHeight * mcuHeight - mcuHeight);
         y < std::min(height, (rect.bottom + mcuHeight - 1) / mcuHeight * mcuHeight + 2 * mcuHeight); ++y)
      for (int x = std::max(0, rect.left / mcuWidth * mcuWidth - mcuWidth);
           x < std::min(width, (rect.right + mcuWidth - 1) / mcuWidth * mcuWidth + 2 * mcuWidth); ++x)
        near[static_cast<size_t>(y) * width + x] = true;
    // Clipped to the picture, so a rectangle that reaches over the edge does not index outside the
    // map.
    for (int y = std::max(0, rect.top); y < std::min(height, rect.bottom); ++y)
      for (int x = std::max(0, rect.left); x < std::min(width, rect.right); ++x) inside[static_cast<size_t>(y) * width + x] = true;
  }
  int64_t elsewhereDiffering = 0, insideCount = 0;
  double insideError = 0.0;
  int insideWorst = 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      size_t at = static_cast<size_t>(height - 1 - y) * stride + 3 * static_cast<size_t>(x);
      for (int channel = 0; channel < 3; ++channel) {
        int saved = again.pixels[at + channel];
        if (!near[static_cast<size_t>(y) * width + x]) {
          // Adds 1 for each channel that differs, so the total counts samples and not pixels.
          elsewhereDiffering += saved != outcome.source.pixels[at + channel];
        } else if (inside[static_cast<size_t>(y) * width + x]) {
          // Measured against the filter's result and not the source, so a save that kept the red
          // eye would show up as a large error.
          int error = std::abs(saved - outcome.result.pixels[at + channel]);
          insideError += error;
          insideWorst = std::max(insideWorst, error);
          ++insideCount;
        }
      }
    }
  EXPECT_EQ(elsewhereDiffering, 0) << "pixels away from the eyes decode differently";
  // With nothing corrected there is no region to measure, and the mean would divide by zero.
  if (insideCount > 0) {
    // The mean over all samples shows that the right picture was written; the looser limit on the
    // worst sample leaves room for hard colour edges, where the transform and subsampled chroma
    // err most.
    EXPECT_LE(insideError / insideCount, 3.5) << "the eyes' regions are far from the corrected pixels";
    EXPECT_LE(insideWorst, 48);
  }
}

// One coding feature or edge case in each entry. 333 by 245 in 4:2:0 ends in an MCU column 13
// pixels wide, starting at 320, and an MCU row 5 pixels high, starting at 240; the eyes at 322,
// 325, 236 and 238 reach into them. The names become test names, so they must differ and hold only
// letters, digits and underscores.
const Variant kVariants[] = {
    {.name = "Subsampled420", .width = 320, .height = 240, .lumaHorizontal = 2, .lumaVertical = 2, .eyes = {{110, 100}, {210, 100}}},
    {.name = "Subsampled422", .width = 320, .height = 240, .lumaHorizontal = 2, .lumaVertical = 1, .eyes = {{110, 100}, {210, 100}}},
    {.name = "Full444", .width = 320, .height = 240, .lumaHorizontal = 1, .lumaVertical = 1, .eyes = {{110, 100}, {210, 100}}},
    {.name = "Progressive", .width = 320, .height = 240, .lumaHorizontal = 2, .lumaVertical = 2, .progressive = true, .eyes = {{110, 100}, {210, 100}}},
    {.name = "RestartInterval", .width = 320, .height = 240, .lumaHorizontal = 2, .lumaVertical = 2, .restartInterval = 3, .eyes = {{110, 100}, {210, 100}}},
    {.name = "OptimisedHuffman", .width = 320, .height = 240, .lumaHorizontal = 2, .lumaVertical = 2, .optimise = true, .eyes = {{110, 100}, {210, 100}}},
    {.name = "ArithmeticCoding", .width = 320, .height = 240, .lumaHorizontal = 2, .lumaVertical = 2, .arithmetic = true, .eyes = {{110, 100}, {210, 100}}},
    {.name = "ProgressiveArithmetic", .width = 320, .height = 240, .lumaHorizontal = 2, .lumaVertical = 1, .progressive = true, .arithmetic = true, .eyes = {{110, 100}}},
    {.name = "OddSizeEyesAtRightAndBottomEdges", .width = 333, .height = 245, .lumaHorizontal = 2, .lumaVertical = 2, .eyes = {{322, 120}, {150, 236}, {325, 238}}},
    {.name = "OddSize422EyeInLastPartialMcu", .width = 301, .height = 199, .lumaHorizontal = 2, .lumaVertical = 1, .restartInterval = 1, .eyes = {{293, 192}}},
    {.name = "ExifOrientation6", .width = 240, .height = 320, .lumaHorizontal = 2, .lumaVertical = 2, .orientation = 6, .eyes = {{120, 110}, {120, 210}}},
    {.name = "TwoExifBlocksBothThumbnailsRedrawn", .width = 320, .height = 240, .lumaHorizontal = 2, .lumaVertical = 2,
     .orientation = 1, .thumbnail = true, .secondExif = true, .eyes = {{110, 100}, {210, 100}}},
    {.name = "XmpIptcCommentAndExifThumbnail", .width = 320, .height = 240, .lumaHorizontal = 2, .lumaVertical = 2, .orientation = 1, .thumbnail = true, .xmpIptcComment = true,
     .eyes = {{110, 100}, {210, 100}}},
};

// Found by the test library through the argument's type; without it a failure would print the
// struct as raw bytes.
void PrintTo(const Variant& variant, std::ostream* stream) { *stream << variant.name; }

class LosslessSave : public testing::TestWithParam<Variant> {};

// The whole path in one test: draw, encode, mark, filter and save, then compare the coefficients,
// the markers and the decoded pixels.
TEST_P(LosslessSave, ChangesOnlyTheCorrectedBlocksAndKeepsEveryMarker) {
  const Variant& variant = GetParam();
  DecodedImage picture = DrawFace(variant.width, variant.height, variant.eyes);
  std::vector<uint8_t> sourceBytes = EncodeVariant(variant, picture);
  ASSERT_FALSE(sourceBytes.empty());
  const std::string name = std::string(variant.name) + ".jpg";

  std::vector<redeye::tool::StoredPixel> pixels;
  for (const EyeAt& eye : variant.eyes) pixels.push_back({eye.column, eye.row});
  std::string paramText;
  size_t failed = 0;
  // The marks go through the same text form the filter reads, so the test also covers the
  // conversion from pixels to parameters.
  ASSERT_TRUE(redeye::tool::BuildParamText(pixels, variant.width, variant.height, &paramText, &failed));
  SaveOutcome outcome = FixAndSave(sourceBytes, name, paramText);
  for (const redeye::EyeReport& report : outcome.result.reports)
    EXPECT_TRUE(report.outcome == redeye::EyeOutcome::PupilFound || report.outcome == redeye::EyeOutcome::DiscFallback)
        << "an eye was not corrected";
  // One rectangle for each eye: fewer would mean that an eye changed nothing, more that the filter
  // changed pixels outside the reported regions.
  ASSERT_EQ(outcome.changed.size(), variant.eyes.size());

  JpegFacts before = ReadFacts(sourceBytes), after = ReadFacts(outcome.saved);
  // Each fault is reported as a failure of its own, so one run shows all that the checker found.
  for (const std::string& fault : CheckLossless(before, after, outcome.changed)) ADD_FAILURE() << fault;
  if (variant.thumbnail) {
    // Every EXIF block's thumbnail was drawn again, none left as it was.
    for (size_t i = 0; i < before.markers.size() && i < after.markers.size(); ++i)
      if (IsExif(before.markers[i])) {
        // CheckLossless allows the thumbnail bytes to differ but does not demand it, so this has
        // to be asked separately. With the block written twice, both copies must have changed.
        EXPECT_NE(before.markers[i].data, after.markers[i].data) << "EXIF block " << i;
      }
  }
  double sizeRatio = static_cast<double>(outcome.saved.size()) / sourceBytes.size();
  // Within two percent, because only the blocks round the eyes are coded anew; a full encode with
  // other settings would miss this.
  EXPECT_NEAR(sizeRatio, 1.0, 0.02) << "file size " << sourceBytes.size() << " -> " << outcome.saved.size();
  CheckDecoded(outcome, 8 * before.maxHorizontal, 8 * before.maxVertical);

  DecodedImage again = redeye::tool::DecodeImageBytes(outcome.saved, name);
  // Without EXIF the decoder reports 1, the upright orientation.
  EXPECT_EQ(again.orientation, variant.orientation == 0 ? 1 : variant.orientation);
  if (variant.thumbnail) {
    // The thumbnail now shows the corrected picture, not the old one.
    redeye::tool::ExifThumbnailPlace place;
    // Asserted, because the slice below is cut with the offsets found here.
    ASSERT_TRUE(redeye::tool::FindExifThumbnail(again.exif, &place));
    std::vector<uint8_t> thumbnail(again.exif.begin() + static_cast<std::ptrdiff_t>(place.offset),
                                   again.exif.begin() + static_cast<std::ptrdiff_t>(place.offset + place.length));
    DecodedImage small = redeye::tool::DecodeImageBytes(thumbnail, name + " thumbnail");
    EXPECT_EQ(small.width, 160);
    // A pupil's place in the thumbnail is dark now (the old thumbnail had no eyes at all).
    const EyeAt& eye = variant.eyes[0];
    // Scaled from the photo to the thumbnail: an eye at (110, 100) in 320 by 240 is at (55, 50) in
    // 160 by 120.
    int x = eye.column * small.width / variant.width, y = eye.row * small.height / variant.height;
    const uint8_t* pixel = small.pixels.data() + static_cast<size_t>(small.height - 1 - y) * redeye::PackedDibStride(small.width) + 3 * x;
    // The red channel. Both the skin (about 200) and the uncorrected pupil (about 215) are
    // brighter than 150, so a low value here means the corrected pupil is what was drawn.
    EXPECT_LT(pixel[2], 150) << "the thumbnail was not drawn from the corrected picture";
    EXPECT_NE(std::find(outcome.notes.begin(), outcome.notes.end(),
                        "the EXIF thumbnail was drawn again from the corrected picture."),
              outcome.notes.end());
  }
}

INSTANTIATE_TEST_SUITE_P(GeneratedJpegs, LosslessSave, testing::ValuesIn(kVariants),
                         [](const testing::TestParamInfo<Variant>& info) { return std::string(info.param.name); });

TEST(LosslessSave, GreyscaleWithNothingCorrectedComesBackIdentical) {
  Variant variant{.name = "Grey", .width = 200, .height = 150, .lumaHorizontal = 1, .lumaVertical = 1, .grey = true, .xmpIptcComment = true, .eyes = {{100, 70}}};
  DecodedImage picture = DrawFace(variant.width, variant.height, variant.eyes);
  std::vector<uint8_t> sourceBytes = EncodeVariant(variant, picture);
  // The point is a fraction of the size: 0.5 * 200 = 100 and 0.47 * 150 = 70.5, on the eye drawn
  // at (100, 70).
  SaveOutcome outcome = FixAndSave(sourceBytes, "grey.jpg", "REDE NUM1 PT0.5,0.47;");
  EXPECT_TRUE(outcome.source.greyscale);
  EXPECT_TRUE(outcome.changed.empty()) << "a grey picture has no red to correct";
  JpegFacts before = ReadFacts(sourceBytes), after = ReadFacts(outcome.saved);
  EXPECT_EQ(after.components, 1);
  // An empty list allows no MCU, so each block of the file has to be the same as before.
  for (const std::string& fault : CheckLossless(before, after, {})) ADD_FAILURE() << fault;
}

// The library's arithmetic coder wrote a patched file it could not read back
// (a fuzz finding, kept as a seed: 65474 by 29 pixels): the save reads such a
// file first and encodes the whole picture instead, with a note.
TEST(LosslessSave, AnArithmeticFileTheLibraryCannotReadBackIsEncodedWhole) {
  const std::vector<uint8_t> sourceBytes =
      ReadFile(std::string(REDEYE_SOURCE_DIR) + "/fuzz/corpus/fuzz_jpeg/patched-arithmetic-unreadable");
  ASSERT_FALSE(sourceBytes.empty());
  DecodedImage changed = redeye::tool::DecodeImageBytes(sourceBytes, "wide.jpg");
  // Asserted before the pixels are touched, because the rectangle below lies far to the right and
  // would be outside a narrower picture.
  ASSERT_EQ(changed.width, 65474);
  const host::RECT rect{40000, 3, 40200, 20};
  const uint32_t stride = redeye::PackedDibStride(changed.width);
  // Flips the top bit of the red byte, a step of 128, so the blocks under the rectangle are
  // certain to need new coefficients.
  for (int32_t y = rect.top; y < rect.bottom; ++y)
    for (int32_t x = rect.left; x < rect.right; ++x) changed.pixels[size_t(changed.height - 1 - y) * stride + 3 * size_t(x) + 2] ^= 0x80;
  redeye::tool::WriteOptions options;
  options.changedStored = std::vector<host::RECT>{rect};
  std::vector<std::string> notes;
  options.notes = &notes;
  const std::vector<uint8_t> saved = redeye::tool::EncodeImage(changed, ImageFormat::Jpeg, options, "wide-saved.jpg");
  EXPECT_NO_THROW(redeye::tool::DecodeImageBytes(saved, "wide-saved.jpg")) << "the save does not read back";
  // Asserted before notes[0] is read: there must be just the one note about the fallback.
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("reads back"), std::string::npos) << notes[0];
}

TEST(LosslessSave, ChangesOutsideTheGivenRectanglesAreNotLost) {
  DecodedImage before = DrawFace(200, 150, {});
  std::vector<uint8_t> after = before.pixels;
  const uint32_t stride = redeye::PackedDibStride(200);
  // Pixel (30, 20), counted from the top; the exclusive or changes its blue byte by 64.
  after[static_cast<size_t>(150 - 1 - 20) * stride + 3 * 30] ^= 0x40;    // inside the given rectangle
  after[static_cast<size_t>(150 - 1 - 140) * stride + 3 * 190] ^= 0x40;  // far outside it
  // The given rectangle covers the first change and not the second at (190, 140), which the result
  // still has to report.
  std::vector<host::RECT> rects =
      redeye::tool::ShrinkToChanged(200, 150, before.pixels, after, {{0, 0, 100, 100}});
  ASSERT_EQ(rects.size(), 2u);
  // The first rectangle is narrowed from 100 columns to the single one that changed; right is
  // exclusive, hence 31.
  EXPECT_EQ(rects[0].left, 30);
  EXPECT_EQ(rects[0].right, 31);
  // For the change nobody announced only containment is asked, so how closely the extra rectangle
  // fits is left open.
  EXPECT_TRUE(rects[1].left <= 190 && rects[1].right > 190 && rects[1].top <= 140 && rects[1].bottom > 140);
}

TEST(LosslessSave, ReencodeGivesAFullEncodeAtTheQuality) {
  Variant variant{.name = "Reencode", .width = 320, .height = 240, .lumaHorizontal = 2, .lumaVertical = 2, .progressive = true, .eyes = {{110, 100}}};
  std::vector<uint8_t> sourceBytes = EncodeVariant(variant, DrawFace(320, 240, variant.eyes));
  DecodedImage image = redeye::tool::DecodeImageBytes(sourceBytes, "reencode.jpg");
  redeye::tool::WriteOptions options;
  options.changedStored = std::vector<host::RECT>{{60, 50, 160, 150}};
  // The changed rectangles are given as well, so this shows that the flag wins over the
  // block-by-block save.
  options.reencode = true;
  options.jpegQuality = 80;
  JpegFacts after = ReadFacts(redeye::tool::EncodeImage(image, ImageFormat::Jpeg, options, "reencode.jpg"));
  EXPECT_FALSE(after.progressive);
  // The source was 2 by 2 and progressive; neither survives, which shows that its structure was
  // not reused.
  EXPECT_EQ(after.sampling[0], std::make_pair(1, 1)) << "a full encode is 4:4:4";
  // The source was written at quality 90 and the save asks for 80, so the tables must differ.
  EXPECT_NE(after.quantisation, ReadFacts(sourceBytes).quantisation);
}

// The shared flash photos (skipped when absent): each photo's marks from eyes.json.
TEST(LosslessSave, SharedPhotos) {
  const std::string folder = shared_photos::Folder();
  // Skipped rather than failed, so the suite runs on a machine without the photos.
  if (folder.empty()) GTEST_SKIP() << "no shared photos beside " << REDEYE_SOURCE_DIR;
  int photos = 0;
  for (const shared_photos::Photo& photo : shared_photos::ReadEyesJson(folder + "/eyes.json")) {
    // Adds the photo's name to each failure in this round of the loop, as the checks below do not
    // print it.
    SCOPED_TRACE(photo.file);
    const std::string path = folder + "/" + photo.file;
    std::vector<uint8_t> sourceBytes = ReadFile(path);
    SaveOutcome outcome = FixAndSave(sourceBytes, path, photo.params);
    JpegFacts before = ReadFacts(sourceBytes), after = ReadFacts(outcome.saved);
    for (const std::string& fault : CheckLossless(before, after, outcome.changed)) ADD_FAILURE() << fault;
    EXPECT_NEAR(static_cast<double>(outcome.saved.size()) / sourceBytes.size(), 1.0, 0.02);
    CheckDecoded(outcome, 8 * before.maxHorizontal, 8 * before.maxVertical);
    ++photos;
  }
  // A folder whose list is empty would otherwise pass without testing anything.
  EXPECT_GT(photos, 0);
}

// ---------------------------------------------------------------------------
// Copying the coded data of a baseline scan where no block changed: the file
// holds exactly the coefficients the library's full write gives, every real
// block of every component, and the same markers.

struct CopyCase {
  Variant variant;
  bool copies = true;  // the coded data is copied (else the tables lack a code and the library writes)
};

// The inner braces are the Variant, and a value behind them sets `copies`. The sizes repeat the
// partial-MCU cases because the copy has to join old and new coded data there too: 203 by 197 in
// 4:4:0 ends in an MCU 3 pixels wide and 5 high.
const CopyCase kCopyCases[] = {
    {{.name = "Copy420", .width = 320, .height = 240, .lumaHorizontal = 2, .lumaVertical = 2, .eyes = {{110, 100}, {210, 100}}}},
    {{.name = "Copy422", .width = 320, .height = 240, .lumaHorizontal = 2, .lumaVertical = 1, .eyes = {{110, 100}, {210, 100}}}},
    {{.name = "Copy444", .width = 320, .height = 240, .lumaHorizontal = 1, .lumaVertical = 1, .eyes = {{110, 100}}}},
    {{.name = "Copy440", .width = 320, .height = 240, .lumaHorizontal = 1, .lumaVertical = 2, .eyes = {{110, 100}}}},
    // Eyes in the last, partial MCUs: their blocks beyond the edge are the library's.
    {{.name = "CopyOdd420EyesAtEdges", .width = 333, .height = 245, .lumaHorizontal = 2, .lumaVertical = 2, .eyes = {{322, 120}, {150, 236}, {325, 238}}}},
    {{.name = "CopyOdd422EyeInCorner", .width = 301, .height = 199, .lumaHorizontal = 2, .lumaVertical = 1, .eyes = {{293, 192}}}},
    {{.name = "CopyOdd440EyeInCorner", .width = 203, .height = 197, .lumaHorizontal = 1, .lumaVertical = 2, .eyes = {{196, 190}}}},
    {{.name = "CopyRestartEveryMcu", .width = 301, .height = 199, .lumaHorizontal = 2, .lumaVertical = 1, .restartInterval = 1, .eyes = {{293, 192}, {40, 30}}}},
    {{.name = "CopyRestartEvery7", .width = 320, .height = 240, .lumaHorizontal = 2, .lumaVertical = 2, .restartInterval = 7, .eyes = {{110, 100}, {210, 100}}}},
    {{.name = "CopyExifThumbnailRedrawn", .width = 320, .height = 240, .lumaHorizontal = 2, .lumaVertical = 2, .orientation = 1, .thumbnail = true, .xmpIptcComment = true, .secondExif = true,
      .eyes = {{110, 100}}}},
    {{.name = "CopyGrey", .width = 203, .height = 150, .lumaHorizontal = 1, .lumaVertical = 1, .grey = true, .eyes = {{100, 70}}}},
    // Optimised tables: copied when they code the new blocks, else made again by the library.
    {{.name = "CopyOptimisedTables", .width = 320, .height = 240, .lumaHorizontal = 2, .lumaVertical = 2, .optimise = true, .eyes = {{110, 100}}}, false},
};

void PrintTo(const CopyCase& copy, std::ostream* stream) { *stream << copy.variant.name; }

class CodedDataCopy : public testing::TestWithParam<CopyCase> {};

// Runs the same correction through PatchJpeg twice, copying the coded data and having the library
// write it, and compares both with each other and with the normal save.
TEST_P(CodedDataCopy, GivesTheCoefficientsOfTheLibrarysWrite) {
  const Variant& variant = GetParam().variant;
  DecodedImage picture = DrawFace(variant.width, variant.height, variant.eyes);
  const std::vector<uint8_t> sourceBytes = EncodeVariant(variant, picture);
  ASSERT_FALSE(sourceBytes.empty());
  std::vector<redeye::tool::StoredPixel> pixels;
  for (const EyeAt& eye : variant.eyes) pixels.push_back({eye.column, eye.row});
  std::string paramText;
  size_t failed = 0;
  ASSERT_TRUE(redeye::tool::BuildParamText(pixels, variant.width, variant.height, &paramText, &failed));
  SaveOutcome outcome = FixAndSave(sourceBytes, variant.name, paramText);
  // A grey picture has nothing red, so it is the one kind that ends with no changed rectangle;
  // then the copy has to reproduce the source's blocks throughout.
  EXPECT_EQ(outcome.changed.empty(), variant.grey);

  DecodedImage corrected = outcome.source;
  corrected.pixels = outcome.result.pixels;
  std::vector<uint8_t> copied, written;
  std::string reason;
  // Both calls get the same source bytes, pixels and rectangles, so a difference between their
  // results comes from the way of writing alone.
  ASSERT_TRUE(redeye::tool::PatchJpeg(sourceBytes, corrected, outcome.changed, nullptr, "copy.jpg", &copied, &reason,
                                      redeye::tool::PatchWay::CopyCodedData)) << reason;
  ASSERT_TRUE(redeye::tool::PatchJpeg(sourceBytes, corrected, outcome.changed, nullptr, "write.jpg", &written, &reason,
                                      redeye::tool::PatchWay::LibraryWrite)) << reason;
  // The save (its thumbnails redrawn, which these calls leave) takes the default way.
  if (!variant.thumbnail) {
    // Compared inside EXPECT_TRUE, so a failure does not print two whole files.
    EXPECT_TRUE(outcome.saved == copied) << "the save did not take the default way";
  }

  // The copy keeps the source's segments byte for byte up to its first
  // thumbnail; the library writes its own table segments.
  size_t sameStart = 0;
  while (sameStart < std::min(sourceBytes.size(), copied.size()) && sourceBytes[sameStart] == copied[sameStart]) ++sameStart;
  // Start of the first SOS, searched as the bytes FF DA. An embedded thumbnail has an SOS of its
  // own that would be found first, which is one reason the check below leaves those variants out.
  size_t scanStart = 0;
  for (size_t at = 2; at + 1 < sourceBytes.size(); ++at)
    if (sourceBytes[at] == 0xFF && sourceBytes[at + 1] == 0xDA) {
      scanStart = at;
      break;
    }
  if (GetParam().copies && !variant.thumbnail) {
    // The files agree from the first byte past the start of the scan header, so all table segments
    // are the source's own. With optimised tables the library may have made new ones, hence the
    // `copies` flag.
    EXPECT_GT(sameStart, scanStart) << "the coded data was not copied";
  }

  JpegFacts source = ReadFacts(sourceBytes), fromCopy = ReadFacts(copied), fromLibrary = ReadFacts(written);
  ASSERT_TRUE(fromCopy.read && fromLibrary.read);
  for (const std::string& fault : CheckLossless(source, fromCopy, outcome.changed)) ADD_FAILURE() << fault;
  const JpegFacts fromSave = ReadFacts(outcome.saved);
  // Stricter than CheckLossless, which lets the blocks round the eyes differ: here the changed
  // blocks must be equal too, whichever way wrote them.
  for (int c = 0; c < source.components; ++c) {
    EXPECT_TRUE(fromCopy.blocks[c] == fromLibrary.blocks[c]) << "component " << c;
    EXPECT_TRUE(fromSave.blocks[c] == fromLibrary.blocks[c]) << "component " << c;
  }
  ASSERT_EQ(fromCopy.markers.size(), fromLibrary.markers.size());
  // Marker kinds and order of the copy were checked against the source above; this adds that both
  // ways write the same contents.
  for (size_t i = 0; i < fromCopy.markers.size(); ++i) EXPECT_EQ(fromCopy.markers[i].data, fromLibrary.markers[i].data);
  EXPECT_TRUE(redeye::tool::DecodeImageBytes(copied, "copy.jpg").pixels ==
              redeye::tool::DecodeImageBytes(written, "write.jpg").pixels);
  EXPECT_NEAR(static_cast<double>(copied.size()) / sourceBytes.size(), 1.0, 0.02);
}

INSTANTIATE_TEST_SUITE_P(GeneratedJpegs, CodedDataCopy, testing::ValuesIn(kCopyCases),
                         [](const testing::TestParamInfo<CopyCase>& info) { return std::string(info.param.variant.name); });

// Coded data cut short after the eyes, or with a bad code there: refused as
// the library refuses it, never written.
TEST(CodedDataCopy, DamageAfterTheEyesIsRefused) {
  // The eye is high in the picture, so its coded data comes well before the damage, which is near
  // the end of the file. 0.344 * 320 = 110 and 0.25 * 240 = 60 put the mark on it.
  const Variant variant{.name = "Damaged", .width = 320, .height = 240, .lumaHorizontal = 2, .lumaVertical = 2, .eyes = {{110, 60}}};
  const std::vector<uint8_t> good = EncodeVariant(variant, DrawFace(variant.width, variant.height, variant.eyes));
  SaveOutcome outcome = FixAndSave(good, "good.jpg", "REDE NUM1 PT0.344,0.25;");
  // Without a changed rectangle there would be nothing to patch, and the refusal below would prove
  // little.
  ASSERT_FALSE(outcome.changed.empty());
  DecodedImage corrected = outcome.source;
  corrected.pixels = outcome.result.pixels;
  // Nine tenths of the file, closed with an EOI marker so that it still ends like a whole JPEG;
  // the lack shows only when the coded data is read to its end.
  std::vector<uint8_t> truncated(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() * 9 / 10));
  truncated.insert(truncated.end(), {0xFF, 0xD9});
  // The bytes overwritten below are the last 198 before the EOI marker, which stays, so the file
  // keeps its length and its end.
  std::vector<uint8_t> badCode = good;
  // 0xFE 0xFE ...: the longest codes of the standard tables, none of which is a whole code here.
  std::fill(badCode.end() - 200, badCode.end() - 2, 0xFE);
  for (const std::vector<uint8_t>* damaged : {&truncated, &badCode}) {
    std::vector<uint8_t> output;
    std::string reason;
    EXPECT_THROW(redeye::tool::PatchJpeg(*damaged, corrected, outcome.changed, nullptr, "damaged.jpg", &output, &reason),
                 redeye::tool::ImageFileError);
    // The caller's buffer must still be empty after the exception, so a half-written file cannot
    // be mistaken for a result.
    EXPECT_TRUE(output.empty());
  }
}

// ---------------------------------------------------------------------------
// Decoding only the bands around the marks: the saved file is byte for byte
// the one a whole decode gives, and an edit that reads beyond the bands falls
// back to the whole decode.

// A red pupil with a dark grey-blue iris round it (the snapping takes it for a pupil).
void PaintPupil(DecodedImage& image, int column, int row, int radius) {
  // The loops cover the box round the circle and are clipped to the picture, so an eye may lie on
  // the edge.
  const uint32_t stride = redeye::PackedDibStride(image.width);
  for (int y = std::max(0, row - radius - 12); y < std::min(image.height, row + radius + 12); ++y)
    for (int x = std::max(0, column - radius - 12); x < std::min(image.width, column + radius + 12); ++x) {
      const double distance = std::hypot(x - column, y - row);
      // The corners of the box are outside the iris and keep the skin drawn before.
      if (distance >= radius + 12) continue;
      uint8_t* pixel = image.pixels.data() + static_cast<size_t>(image.height - 1 - y) * stride + 3 * static_cast<size_t>(x);
      const bool red = distance < radius;
      // In the order blue, green, red: (45, 40, 210) for the pupil and (90, 70, 50) for the iris.
      pixel[0] = red ? 45 : 90, pixel[1] = red ? 40 : 70, pixel[2] = red ? 210 : 50;
    }
}

// One photo and one edit for the comparison of a band decode with a whole decode. The edit is
// given either as marks or as parameter text.
struct BandCase {
  Variant variant;
  // In the picture as shown, while variant.eyes is in stored pixels; the two differ once an
  // orientation turns the picture.
  std::vector<std::pair<double, double>> marks;  // shown pixels
  const char* paramText = nullptr;                 // instead of marks
  int firstPupilRadius = 7;                        // the other pupils' radius is 7
  // False where the whole picture has to be decoded; the test then checks that no partial decode
  // is handed out and still compares the saves.
  bool bands = true;                               // decoded in part (else the whole picture)
  bool grain = false;                              // fine noise everywhere, so that every block differs
};

// The pictures are large against their eyes, so that bands leave out a good part. Some marks are a
// pixel or two beside the pupil's centre, as a click would be. In the parameter text 0.25 * 1200 =
// 300 and 0.2778 * 900 = 250, the eye's place.
const BandCase kBandCases[] = {
    {.variant = {.name = "Bands420", .width = 1200, .height = 900, .lumaHorizontal = 2, .lumaVertical = 2, .eyes = {{300, 250}, {420, 253}}},
     .marks = {{301, 251}, {418, 252}}},
    {.variant = {.name = "Bands444", .width = 1200, .height = 900, .lumaHorizontal = 1, .lumaVertical = 1, .eyes = {{700, 600}}},
     .marks = {{702, 598}}},
    {.variant = {.name = "Bands422Restart", .width = 1200, .height = 900, .lumaHorizontal = 2, .lumaVertical = 1, .restartInterval = 5, .eyes = {{500, 300}}},
     .marks = {{500, 300}}},
    {.variant = {.name = "BandsProgressive", .width = 1200, .height = 900, .lumaHorizontal = 2, .lumaVertical = 2, .progressive = true, .eyes = {{300, 700}, {400, 250}}},
     .marks = {{300, 700}, {400, 250}}},
    // The decoder smooths coarse blocks from neighbours two blocks away, and
    // not across a crop's left edge (a fuzz finding).
    {.variant = {.name = "BandsProgressiveCoarseScans444", .width = 1200, .height = 900, .lumaHorizontal = 1, .lumaVertical = 1, .progressive = true, .coarseScans = true,
                 .eyes = {{900, 700}}},
     .marks = {{900, 700}}, .firstPupilRadius = 24, .grain = true},
    // Stored (column, row) shows at (height - 1 - row, column) under orientation 6.
    {.variant = {.name = "BandsOrientation6", .width = 1200, .height = 900, .lumaHorizontal = 2, .lumaVertical = 2, .orientation = 6, .eyes = {{300, 250}, {420, 250}}},
     .marks = {{649, 300}, {649, 420}}},
    {.variant = {.name = "BandsEyesAtRightAndBottomEdges", .width = 1203, .height = 901, .lumaHorizontal = 2, .lumaVertical = 2, .eyes = {{1192, 450}, {600, 890}}},
     .marks = {{1192, 450}, {600, 890}}},
    {.variant = {.name = "BandsParameterText", .width = 1200, .height = 900, .lumaHorizontal = 2, .lumaVertical = 2, .eyes = {{300, 250}}},
     .marks = {}, .paramText = "REDE NUM1 PT0.25,0.2778;"},
    {.variant = {.name = "BandsLargePupilSeveralSeeds", .width = 1600, .height = 1200, .lumaHorizontal = 2, .lumaVertical = 2, .eyes = {{500, 500}}},
     .marks = {{500, 500}}, .firstPupilRadius = 75},
    // The thumbnail is drawn from the whole corrected picture.
    {.variant = {.name = "BandsNotWithExifThumbnail", .width = 1200, .height = 900, .lumaHorizontal = 2, .lumaVertical = 2, .orientation = 1, .thumbnail = true, .eyes = {{300, 250}}},
     .marks = {{300, 250}}, .bands = false},
};

class BandDecode : public testing::TestWithParam<BandCase> {};

void PrintTo(const BandCase& band, std::ostream* stream) { *stream << band.variant.name; }

// Turns a case into the request both decodes share; with the same request, a difference in the
// saved bytes can come only from how the photo was decoded.
redeye::tool::PhotoFixRequest RequestFor(const BandCase& band) {
  redeye::tool::PhotoFixRequest request;
  for (const auto& [column, row] : band.marks)
    request.edit.marks.push_back({column, row, std::to_string(column) + "," + std::to_string(row)});
  if (band.paramText) request.edit.paramText = band.paramText;
  return request;
}

// Decodes the photo both ways, compares the decoded pixels inside the bands, then applies the same
// edit to both and compares the files and reports.
TEST_P(BandDecode, SavesTheBytesOfTheWholeDecode) {
  const BandCase& band = GetParam();
  // Drawn without eyes: PaintPupil adds them afterwards, since its pupils can be larger and their
  // iris is the colour the snapping looks for.
  DecodedImage picture = DrawFace(band.variant.width, band.variant.height, {});
  if (band.grain) {
    uint32_t state = 12345;
    for (uint8_t& sample : picture.pixels) {
      // The same generator as in DrawFace, but here each channel gets its own noise of -8 to 7
      // from the top four bits. The pupils are painted after it and stay even.
      state = state * 1664525u + 1013904223u;
      sample = static_cast<uint8_t>(std::clamp(int{sample} + static_cast<int>(state >> 28) - 8, 0, 255));
    }
  }
  for (size_t i = 0; i < band.variant.eyes.size(); ++i)
    PaintPupil(picture, band.variant.eyes[i].column, band.variant.eyes[i].row, i == 0 ? band.firstPupilRadius : 7);
  const std::vector<uint8_t> bytes = EncodeVariant(band.variant, picture);
  ASSERT_FALSE(bytes.empty());
  const redeye::tool::PhotoFixRequest request = RequestFor(band);

  DecodedImage whole = redeye::tool::DecodePhoto(bytes, "photo.jpg", request.limits);
  DecodedImage partial = redeye::tool::DecodePhotoForFix(bytes, "photo.jpg", request, true);
  // Asserted, because the block below reads through partial.partial.
  ASSERT_EQ(partial.partial != nullptr, band.bands);
  if (band.bands) {
    // The decoded parts are exactly the whole decode's pixels (crop and skipped rows included).
    const uint32_t stride = redeye::PackedDibStride(whole.width);
    int64_t compared = 0;
    for (const host::RECT& rect : partial.partial->decoded)
      for (int y = rect.top; y < rect.bottom; ++y) {
        // The partial picture has the full size and stride, so one offset serves both buffers.
        // Only the decoded rectangles are compared; outside them the partial picture does not hold
        // the photo.
        const size_t at = static_cast<size_t>(whole.height - 1 - y) * stride + 3 * static_cast<size_t>(rect.left);
        const size_t length = 3 * static_cast<size_t>(rect.right - rect.left);
        // Fatal, so a wrong band stops at its first bad row instead of reporting hundreds.
        ASSERT_EQ(std::memcmp(partial.pixels.data() + at, whole.pixels.data() + at, length), 0) << "row " << y;
        compared += rect.right - rect.left;
      }
    // Keeps the test honest: a band decode that quietly read the whole picture would pass each
    // other comparison. Overlapping rectangles are counted twice.
    EXPECT_LT(compared, int64_t{whole.width} * whole.height * 3 / 4) << "the bands are most of the picture";
    // A baseline scan's bands come from its one reading, which the save uses again.
    EXPECT_EQ(partial.partial->baselineScan != nullptr, !band.variant.progressive);
  }
  EXPECT_EQ(partial.orientation, whole.orientation);

  redeye::tool::PhotoFix fromBands = redeye::tool::FixDecodedPhoto(partial, bytes, request, ImageFormat::Jpeg, "out.jpg");
  redeye::tool::PhotoFix fromWhole = redeye::tool::FixDecodedPhoto(whole, bytes, request, ImageFormat::Jpeg, "out.jpg");
  // FixDecodedPhoto replaces the original when an edit reads beyond the bands. The files would
  // still be equal then, so the fallback has to be asked for by itself.
  EXPECT_EQ(fromBands.original.partial != nullptr, band.bands) << "the band decode fell back to the whole";
  EXPECT_TRUE(fromBands.bytes == fromWhole.bytes) << "the saved files differ";
  EXPECT_EQ(fromBands.edit.paramText, fromWhole.edit.paramText);
  EXPECT_EQ(fromBands.notes, fromWhole.notes);
  // Asserted before both lists are walked with one index.
  ASSERT_EQ(fromBands.edit.eyes.size(), fromWhole.edit.eyes.size());
  for (size_t i = 0; i < fromWhole.edit.eyes.size(); ++i) {
    EXPECT_EQ(fromBands.edit.eyes[i].status, fromWhole.edit.eyes[i].status);
    // Two edits that failed alike would also give equal files, so the whole decode's eyes must
    // really be corrected.
    EXPECT_EQ(fromWhole.edit.eyes[i].status, redeye::tool::EyeStatus::Corrected)
        << "eye " << i + 1 << ": " << fromWhole.edit.eyes[i].reason;
  }
  // A pupil of radius 75 is too large for one starting point; equal results from both decodes
  // would not show whether several were used.
  if (band.firstPupilRadius > 50) {
    EXPECT_GT(fromWhole.edit.eyes[0].points.size(), 1u) << "one seed for a large pupil";
  }
}

INSTANTIATE_TEST_SUITE_P(GeneratedJpegs, BandDecode, testing::ValuesIn(kBandCases),
                         [](const testing::TestParamInfo<BandCase>& info) { return std::string(info.param.variant.name); });

// A large photo with an EXIF thumbnail is decoded in bands too: the thumbnail
// is drawn from the scan's 1/8 picture with the corrected pixels averaged in.
// The blocks and other markers are those of the whole decode's save; the
// thumbnail is close to the one drawn from the whole corrected picture.
TEST(BandDecode, ThumbnailDrawnFromTheEighthScalePicture) {
  // Much larger than the 1200 by 900 thumbnail case above, which expects a whole decode. At 1/8
  // scale 2400 by 2112 is 300 by 264.
  const BandCase band{.variant = {.name = "Thumbnail", .width = 2400, .height = 2112, .lumaHorizontal = 2, .lumaVertical = 2,
                                  .orientation = 1, .thumbnail = true, .eyes = {{1100, 1000}, {1300, 1003}}},
                      .marks = {{1100, 1000}, {1300, 1003}}, .firstPupilRadius = 40};
  DecodedImage picture = DrawFace(band.variant.width, band.variant.height, {});
  for (size_t i = 0; i < band.variant.eyes.size(); ++i)
    PaintPupil(picture, band.variant.eyes[i].column, band.variant.eyes[i].row, 40);
  const std::vector<uint8_t> bytes = EncodeVariant(band.variant, picture);
  const redeye::tool::PhotoFixRequest request = RequestFor(band);
  DecodedImage partial = redeye::tool::DecodePhotoForFix(bytes, "photo.jpg", request, true);
  // Both pointers are needed: a partial decode alone would not have the small picture that the
  // thumbnail is drawn from.
  ASSERT_TRUE(partial.partial && partial.partial->reduced);
  EXPECT_EQ(partial.partial->reduced->width, 300);
  redeye::tool::PhotoFix fromBands = redeye::tool::FixDecodedPhoto(partial, bytes, request, ImageFormat::Jpeg, "out.jpg");
  redeye::tool::PhotoFix fromWhole = redeye::tool::FixDecodedPhoto(redeye::tool::DecodePhoto(bytes, "photo.jpg", request.limits),
                                                                   bytes, request, ImageFormat::Jpeg, "out.jpg");
  ASSERT_NE(fromBands.original.partial, nullptr) << "the band decode fell back to the whole";
  EXPECT_EQ(fromBands.notes, fromWhole.notes);
  JpegFacts a = ReadFacts(fromBands.bytes), b = ReadFacts(fromWhole.bytes);
  ASSERT_TRUE(a.read && b.read);
  // The photo's own coefficients get no tolerance; only the thumbnail may differ between the two
  // saves.
  for (int c = 0; c < a.components; ++c) EXPECT_TRUE(a.blocks[c] == b.blocks[c]) << "component " << c;
  ASSERT_EQ(a.markers.size(), b.markers.size());
  // Index 0 is the save from the bands, index 1 the one from the whole decode.
  std::vector<uint8_t> thumbnails[2];
  for (size_t i = 0; i < a.markers.size(); ++i) {
    if (!IsExif(a.markers[i])) {
      EXPECT_EQ(a.markers[i].data, b.markers[i].data);
      continue;
    }
    const Marker* markers[2] = {&a.markers[i], &b.markers[i]};
    for (int k = 0; k < 2; ++k) {
      std::vector<uint8_t> exif(markers[k]->data.begin() + 6, markers[k]->data.end());
      redeye::tool::ExifThumbnailPlace place;
      // Asserted for each file, because the bytes are cut out with the places found here, and the
      // two thumbnails may differ in length.
      ASSERT_TRUE(redeye::tool::FindExifThumbnail(exif, &place));
      thumbnails[k].assign(exif.begin() + static_cast<std::ptrdiff_t>(place.offset),
                           exif.begin() + static_cast<std::ptrdiff_t>(place.offset + place.length));
    }
  }
  const DecodedImage small = redeye::tool::DecodeImageBytes(thumbnails[0], "bands thumbnail");
  const DecodedImage reference = redeye::tool::DecodeImageBytes(thumbnails[1], "whole thumbnail");
  // Same size first, as the loop reads both with one index.
  ASSERT_EQ(small.pixels.size(), reference.pixels.size());
  double difference = 0.0;
  for (size_t i = 0; i < small.pixels.size(); ++i) difference += std::abs(small.pixels[i] - reference.pixels[i]);
  // Mean difference per sample, below 2 of 255 levels. The two are drawn from different scales of
  // the photo, so equal bytes cannot be asked for.
  EXPECT_LT(difference / static_cast<double>(small.pixels.size()), 2.0) << "the thumbnails differ";
  // The pupils are dark in the new thumbnail, as in the whole decode's.
  const EyeAt& eye = band.variant.eyes[0];
  // In a thumbnail 160 by 140 the eye at (1100, 1000) is at (73, 66). The pupil's radius of 40
  // shrinks to about 2.7 pixels, so the sample is inside it.
  const int x = eye.column * small.width / band.variant.width, y = eye.row * small.height / band.variant.height;
  const uint8_t* pixel = small.pixels.data() + static_cast<size_t>(small.height - 1 - y) * redeye::PackedDibStride(small.width) + 3 * x;
  EXPECT_LT(pixel[2], 150) << "the thumbnail shows the red pupil";
}

// 0xFF fill bytes before a stuffed zero (not before a marker): decoders
// differ on them, so the one reading of the scan leaves such a file to the
// library, whose pixels the bands then are (a fuzz finding).
TEST(BandDecode, FillBytesBeforeAStuffedZeroGiveTheLibrarysPixels) {
  const Variant variant{.name = "Fill", .width = 400, .height = 300, .lumaHorizontal = 2, .lumaVertical = 1, .eyes = {{200, 150}}};
  DecodedImage picture = DrawFace(variant.width, variant.height, variant.eyes);
  // Strong noise of -16 to 15 in each channel gives long coded data, in which a byte 0xFF, and
  // with it a stuffed zero, is almost sure to occur.
  uint32_t state = 7;
  for (uint8_t& sample : picture.pixels) {
    state = state * 1664525u + 1013904223u;
    sample = static_cast<uint8_t>(std::clamp(int{sample} + static_cast<int>(state >> 27) - 16, 0, 255));
  }
  std::vector<uint8_t> bytes = EncodeVariant(variant, picture);
  size_t scan = 0;
  for (size_t at = 2; at + 1 < bytes.size() && scan == 0; ++at)
    if (bytes[at] == 0xFF && bytes[at + 1] == 0xDA) scan = at;
  size_t stuffed = 0;
  // Starts behind the scan marker and takes the first FF 00 of the coded data; a value still 0
  // afterwards means that none was found.
  for (size_t at = scan + 2; at + 1 < bytes.size() && stuffed == 0; ++at)
    if (bytes[at] == 0xFF && bytes[at + 1] == 0x00) stuffed = at;
  ASSERT_GT(stuffed, 0u) << "no stuffed byte in the coded data";
  // FF 00 becomes FF FF FF 00: two fill bytes in front of the stuffed pair.
  bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(stuffed), {0xFF, 0xFF});
  const DecodedImage whole = redeye::tool::DecodeImageBytes(bytes, "fill.jpg");
  // Asks for the full picture as one band, so the comparison at the end can cover all pixels and
  // not just a part.
  auto everything = [](int32_t width, int32_t height, int) { return std::vector<host::RECT>{{0, 0, width, height}}; };
  std::optional<DecodedImage> bands = redeye::tool::DecodeJpegBands(bytes, "fill.jpg", {}, everything);
  ASSERT_TRUE(bands && bands->partial);
  // Null here shows that the scan's own reader gave the file up; the pixels must then be the
  // library's.
  EXPECT_EQ(bands->partial->baselineScan, nullptr);
  EXPECT_TRUE(bands->pixels == whole.pixels);
}

// Bands narrower than what the edit reads (as a wrong reach would give):
// the check after the edit finds it and the whole photo is decoded instead.
TEST(BandDecode, AnEditReadingBeyondTheBandsFallsBackToTheWholeDecode) {
  const BandCase band{.variant = {.name = "Narrow", .width = 1200, .height = 900, .lumaHorizontal = 2, .lumaVertical = 2,
                                  .eyes = {{300, 250}, {420, 250}}},
                      .marks = {{300, 250}, {420, 250}}};
  // Drawn without eyes, since PaintPupil adds them in the next line with a radius of 7 and an iris
  // reaching 19 pixels from the centre.
  DecodedImage picture = DrawFace(band.variant.width, band.variant.height, {});
  for (const EyeAt& eye : band.variant.eyes) PaintPupil(picture, eye.column, eye.row, 7);
  const std::vector<uint8_t> bytes = EncodeVariant(band.variant, picture);
  const redeye::tool::PhotoFixRequest request = RequestFor(band);
  // Boxes of 40 by 40 pixels, 20 to each side of an eye. They hold the painted pupil and iris, but
  // not the surroundings the edit reads as well.
  auto narrow = [](int32_t, int32_t, int) { return std::vector<host::RECT>{{280, 230, 320, 270}, {400, 230, 440, 270}}; };
  std::optional<DecodedImage> partial = redeye::tool::DecodeJpegBands(bytes, "photo.jpg", request.limits, narrow);
  ASSERT_TRUE(partial && partial->partial);
  redeye::tool::PhotoFix fromBands = redeye::tool::FixDecodedPhoto(*partial, bytes, request, ImageFormat::Jpeg, "out.jpg");
  redeye::tool::PhotoFix fromWhole = redeye::tool::FixDecodedPhoto(redeye::tool::DecodePhoto(bytes, "photo.jpg", request.limits),
                                                                   bytes, request, ImageFormat::Jpeg, "out.jpg");
  // A null `partial` means that the original in the result is a whole decode; equal bytes alone
  // would not tell whether the fallback took place.
  EXPECT_EQ(fromBands.original.partial, nullptr) << "the narrow bands were kept";
  EXPECT_TRUE(fromBands.bytes == fromWhole.bytes);
  // Nor is a part-decoded picture ever saved whole: that would write black beyond the bands.
  EXPECT_THROW(redeye::tool::EncodeImage(*partial, ImageFormat::Jpeg, {}, "out.jpg"), redeye::tool::PartialPictureError);
}

}  // namespace

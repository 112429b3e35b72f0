#include "tools/files/JpegPatch.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "redeye/CorrectEye.h"
#include "tools/files/Exif.h"
#include "tools/files/ExifThumbnail.h"
#include "tools/files/JpegErrors.h"
#include "tools/files/JpegSplice.h"

namespace redeye::tool {

namespace {

[[noreturn]] void ThrowDamage(const std::string& path, const JpegErrorManager& errors) {
  throw ImageFileError(path + ": the JPEG file is truncated or corrupt (" + errors.message +
                       "). Check that the file was copied completely, or export it again.");
}

// How the source stores its colour, as far as the patch needs it.
struct SourceLayout {
  int components = 0;
  J_COLOR_SPACE colourSpace = JCS_UNKNOWN;
  int maxHorizontal = 1;  // largest sampling factors: the iMCU is 8 times these, in pixels
  int maxVertical = 1;
  int horizontal[MAX_COMPONENTS] = {};
  int vertical[MAX_COMPONENTS] = {};
  int blockColumns[MAX_COMPONENTS] = {};  // the coefficient arrays' widths, in blocks
  int blockRows[MAX_COMPONENTS] = {};
  const JQUANT_TBL* quantisation[MAX_COMPONENTS] = {};
  int mcuColumns = 0;
  int mcuRows = 0;
};

// Phase functions hold the setjmp a libjpeg error returns to and touch plain
// values only; allocation and messages happen between them.

bool ReadSourceHeader(jpeg_decompress_struct& info, JpegErrorManager& errors, const std::vector<uint8_t>& bytes) {
  if (setjmp(errors.jump)) return false;
  jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_save_markers(&info, JPEG_COM, 0xFFFF);
  for (int app = 0; app < 16; ++app) jpeg_save_markers(&info, JPEG_APP0 + app, 0xFFFF);
  jpeg_read_header(&info, TRUE);
  return true;
}

bool ReadSourceCoefficients(jpeg_decompress_struct& info, JpegErrorManager& errors, jvirt_barray_ptr** coefficients) {
  if (setjmp(errors.jump)) return false;
  *coefficients = jpeg_read_coefficients(&info);
  return true;
}

// Fills `layout`; false with `reason` when the patch cannot handle this source.
bool DescribeSource(const jpeg_decompress_struct& info, const DecodedImage& picture, SourceLayout* layout,
                    std::string* reason) {
  if (static_cast<int32_t>(info.image_width) != picture.width ||
      static_cast<int32_t>(info.image_height) != picture.height) {
    *reason = "the corrected picture is not the size of the source";
    return false;
  }
  layout->components = info.num_components;
  layout->colourSpace = info.jpeg_color_space;
  bool known = (info.jpeg_color_space == JCS_YCbCr && info.num_components == 3) ||
               (info.jpeg_color_space == JCS_RGB && info.num_components == 3) ||
               (info.jpeg_color_space == JCS_GRAYSCALE && info.num_components == 1);
  if (!known || info.data_precision != 8) {
    *reason = "its colour space or precision is not one the block patch handles";
    return false;
  }
  layout->maxHorizontal = info.max_h_samp_factor;
  layout->maxVertical = info.max_v_samp_factor;
  for (int c = 0; c < info.num_components; ++c) {
    const jpeg_component_info& component = info.comp_info[c];
    if (layout->maxHorizontal % component.h_samp_factor != 0 || layout->maxVertical % component.v_samp_factor != 0) {
      *reason = "its chroma sampling is not a whole fraction of the luma's";
      return false;
    }
    layout->horizontal[c] = component.h_samp_factor;
    layout->vertical[c] = component.v_samp_factor;
    // The decoder's arrays are padded to whole MCUs.
    layout->blockColumns[c] = static_cast<int>((component.width_in_blocks + component.h_samp_factor - 1) /
                                               component.h_samp_factor * component.h_samp_factor);
    layout->blockRows[c] = static_cast<int>((component.height_in_blocks + component.v_samp_factor - 1) /
                                            component.v_samp_factor * component.v_samp_factor);
    // The decoder checks a table number only for components a scan coded.
    const bool tableNumberKnown = component.quant_tbl_no >= 0 && component.quant_tbl_no < NUM_QUANT_TBLS;
    layout->quantisation[c] = component.quant_table   ? component.quant_table
                              : tableNumberKnown      ? info.quant_tbl_ptrs[component.quant_tbl_no]
                                                      : nullptr;
    if (layout->quantisation[c] == nullptr) {
      *reason = "a quantisation table is missing";
      return false;
    }
  }
  layout->mcuColumns = static_cast<int>((info.image_width + 8 * layout->maxHorizontal - 1) / (8 * layout->maxHorizontal));
  layout->mcuRows = static_cast<int>((info.image_height + 8 * layout->maxVertical - 1) / (8 * layout->maxVertical));
  return true;
}

// Marks the iMCUs a changed rectangle reaches, one chroma sample around it included.
std::vector<uint8_t> TouchedMcus(const SourceLayout& layout, const std::vector<host::RECT>& changed, int32_t width,
                                 int32_t height) {
  std::vector<uint8_t> touched(static_cast<size_t>(layout.mcuColumns) * layout.mcuRows, 0);
  const int64_t mcuWidth = 8 * layout.maxHorizontal;
  const int64_t mcuHeight = 8 * layout.maxVertical;
  for (const host::RECT& rect : changed) {
    int64_t left = std::max<int64_t>(int64_t{rect.left} - layout.maxHorizontal, 0);
    int64_t top = std::max<int64_t>(int64_t{rect.top} - layout.maxVertical, 0);
    int64_t right = std::min<int64_t>(int64_t{rect.right} + layout.maxHorizontal, width);
    int64_t bottom = std::min<int64_t>(int64_t{rect.bottom} + layout.maxVertical, height);
    if (rect.right <= rect.left || rect.bottom <= rect.top || right <= left || bottom <= top) continue;
    for (int64_t row = top / mcuHeight; row <= (bottom - 1) / mcuHeight; ++row)
      for (int64_t column = left / mcuWidth; column <= (right - 1) / mcuWidth; ++column)
        touched[static_cast<size_t>(row) * layout.mcuColumns + static_cast<size_t>(column)] = 1;
  }
  return touched;
}

// True when every touched iMCU (its pixels clipped to the picture) lies in one decoded rectangle.
bool McusDecoded(const SourceLayout& layout, const std::vector<uint8_t>& touched, int32_t width, int32_t height,
                 const PartialDecode& partial) {
  const int32_t mcuWidth = 8 * layout.maxHorizontal, mcuHeight = 8 * layout.maxVertical;
  for (int row = 0; row < layout.mcuRows; ++row)
    for (int column = 0; column < layout.mcuColumns; ++column) {
      if (!touched[static_cast<size_t>(row) * layout.mcuColumns + column]) continue;
      const int32_t left = column * mcuWidth, top = row * mcuHeight;
      const int32_t right = std::min(left + mcuWidth, width), bottom = std::min(top + mcuHeight, height);
      bool inside = false;
      for (const host::RECT& rect : partial.decoded)
        inside = inside || (left >= rect.left && right <= rect.right && top >= rect.top && bottom <= rect.bottom);
      if (!inside) return false;
    }
  return true;
}

// cos((2x + 1) u pi / 16) * C(u) / 2, C(0) = 1/sqrt(2): the DCT's basis.
struct DctBasis {
  double value[8][8];
  DctBasis() {
    for (int x = 0; x < 8; ++x)
      for (int u = 0; u < 8; ++u)
        value[x][u] = (u == 0 ? std::sqrt(0.5) : 1.0) / 2.0 * std::cos((2 * x + 1) * u * M_PI / 16.0);
  }
};

// The forward DCT of 8x8 samples (centred on 0), quantised with `table`.
void EncodeBlock(const double samples[64], const JQUANT_TBL& table, JCOEF* block) {
  static const DctBasis basis;
  double rows[64];
  for (int y = 0; y < 8; ++y)
    for (int u = 0; u < 8; ++u) {
      double sum = 0.0;
      for (int x = 0; x < 8; ++x) sum += samples[y * 8 + x] * basis.value[x][u];
      rows[y * 8 + u] = sum;
    }
  for (int v = 0; v < 8; ++v)
    for (int u = 0; u < 8; ++u) {
      double sum = 0.0;
      for (int y = 0; y < 8; ++y) sum += rows[y * 8 + u] * basis.value[y][v];
      double quantised = std::round(sum / std::max<int>(table.quantval[v * 8 + u], 1));
      double limit = (u == 0 && v == 0) ? 2047.0 : 1023.0;  // what 8-bit Huffman categories can code
      block[v * 8 + u] = static_cast<JCOEF>(std::clamp(quantised, -limit, limit));
    }
}

// One iMCU of the picture as the source's components, at full resolution:
// plane c holds mcuWidth * mcuHeight samples (edge pixels repeated beyond the picture).
void ConvertMcu(const DecodedImage& picture, const SourceLayout& layout, int64_t mcuColumn, int64_t mcuRow,
                double* planes) {
  const int mcuWidth = 8 * layout.maxHorizontal;
  const int mcuHeight = 8 * layout.maxVertical;
  const uint32_t stride = PackedDibStride(picture.width);
  const size_t planeSize = static_cast<size_t>(mcuWidth) * mcuHeight;
  for (int y = 0; y < mcuHeight; ++y) {
    int64_t row = std::min<int64_t>(mcuRow * mcuHeight + y, picture.height - 1);
    const uint8_t* line = picture.pixels.data() + static_cast<size_t>(picture.height - 1 - row) * stride;
    for (int x = 0; x < mcuWidth; ++x) {
      int64_t column = std::min<int64_t>(mcuColumn * mcuWidth + x, picture.width - 1);
      const uint8_t* pixel = line + 3 * column;
      double blue = pixel[0], green = pixel[1], red = pixel[2];
      size_t at = static_cast<size_t>(y) * mcuWidth + x;
      if (layout.colourSpace == JCS_YCbCr) {
        planes[at] = 0.299 * red + 0.587 * green + 0.114 * blue;
        planes[planeSize + at] = -0.168735892 * red - 0.331264108 * green + 0.5 * blue + 128.0;
        planes[2 * planeSize + at] = 0.5 * red - 0.418687589 * green - 0.081312411 * blue + 128.0;
      } else if (layout.colourSpace == JCS_RGB) {
        planes[at] = red;
        planes[planeSize + at] = green;
        planes[2 * planeSize + at] = blue;
      } else {
        planes[at] = 0.299 * red + 0.587 * green + 0.114 * blue;
      }
    }
  }
}

// Encodes one iMCU of the corrected picture: each block goes where
// `target(component, blockY, blockX)` says (null: left out).
template <typename Target>
void EncodeMcu(const DecodedImage& picture, const SourceLayout& layout, int mcuColumn, int mcuRow, double* planes,
               Target target) {
  const int mcuWidth = 8 * layout.maxHorizontal;
  const size_t planeSize = static_cast<size_t>(mcuWidth) * 8 * layout.maxVertical;
  ConvertMcu(picture, layout, mcuColumn, mcuRow, planes);
  for (int c = 0; c < layout.components; ++c) {
    const int stepX = layout.maxHorizontal / layout.horizontal[c];
    const int stepY = layout.maxVertical / layout.vertical[c];
    const double* plane = planes + c * planeSize;
    for (int blockY = 0; blockY < layout.vertical[c]; ++blockY)
      for (int blockX = 0; blockX < layout.horizontal[c]; ++blockX) {
        JCOEF* block = target(c, blockY, blockX);
        if (block == nullptr) continue;
        // Each sample is the mean of the pixels it covers, as the encoder's downsampling makes it.
        double samples[64];
        for (int y = 0; y < 8; ++y)
          for (int x = 0; x < 8; ++x) {
            double sum = 0.0;
            for (int dy = 0; dy < stepY; ++dy)
              for (int dx = 0; dx < stepX; ++dx)
                sum += plane[static_cast<size_t>((blockY * 8 + y) * stepY + dy) * mcuWidth +
                             static_cast<size_t>((blockX * 8 + x) * stepX + dx)];
            samples[y * 8 + x] = sum / (stepX * stepY) - 128.0;
          }
        EncodeBlock(samples, *layout.quantisation[c], block);
      }
  }
}

// Re-encodes the touched iMCUs into the source's coefficient arrays.
bool PatchBlocks(jpeg_decompress_struct& info, JpegErrorManager& errors, jvirt_barray_ptr* coefficients,
                 const SourceLayout& layout, const std::vector<uint8_t>& touched, const DecodedImage& picture,
                 double* planes) {
  if (setjmp(errors.jump)) return false;
  for (int mcuRow = 0; mcuRow < layout.mcuRows; ++mcuRow) {
    const uint8_t* rowFlags = touched.data() + static_cast<size_t>(mcuRow) * layout.mcuColumns;
    if (std::find(rowFlags, rowFlags + layout.mcuColumns, 1) == rowFlags + layout.mcuColumns) continue;
    JBLOCKARRAY rows[MAX_COMPONENTS] = {};
    for (int c = 0; c < layout.components; ++c) {
      JDIMENSION first = static_cast<JDIMENSION>(mcuRow * layout.vertical[c]);
      rows[c] = (*info.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&info), coefficients[c], first,
                                                static_cast<JDIMENSION>(layout.vertical[c]), TRUE);
    }
    for (int mcuColumn = 0; mcuColumn < layout.mcuColumns; ++mcuColumn) {
      if (!rowFlags[mcuColumn]) continue;
      EncodeMcu(picture, layout, mcuColumn, mcuRow, planes, [&](int c, int blockY, int blockX) -> JCOEF* {
        const int column = mcuColumn * layout.horizontal[c] + blockX;
        return column < layout.blockColumns[c] ? rows[c][blockY][column] : nullptr;
      });
    }
  }
  return true;
}

// The scans of the source, read from its SOS markers; false when they cannot be read.
bool ReadScanScript(const std::vector<uint8_t>& bytes, const jpeg_decompress_struct& info,
                    std::vector<jpeg_scan_info>* scans) {
  size_t at = 2;
  const size_t size = bytes.size();
  while (at + 2 <= size) {
    if (bytes[at] != 0xFF) return false;
    uint8_t marker = bytes[at + 1];
    if (marker == 0xFF) { ++at; continue; }
    if (marker == 0xD9) return !scans->empty();
    if (at + 4 > size) return false;
    size_t length = size_t{bytes[at + 2]} << 8 | bytes[at + 3];
    if (length < 2 || at + 2 + length > size) return false;
    if (marker == 0xDA) {
      const uint8_t* segment = bytes.data() + at + 4;
      size_t count = segment[0];
      if (count < 1 || count > MAX_COMPS_IN_SCAN || length != 6 + 2 * count || scans->size() >= 1000) return false;
      jpeg_scan_info scan{};
      scan.comps_in_scan = static_cast<int>(count);
      for (size_t i = 0; i < count; ++i) {
        int index = -1;
        for (int c = 0; c < info.num_components; ++c)
          if (info.comp_info[c].component_id == segment[1 + 2 * i]) index = c;
        if (index < 0) return false;
        scan.component_index[i] = index;
      }
      scan.Ss = segment[1 + 2 * count];
      scan.Se = segment[2 + 2 * count];
      scan.Ah = segment[3 + 2 * count] >> 4;
      scan.Al = segment[3 + 2 * count] & 15;
      scans->push_back(scan);
      // Skip the entropy-coded data: up to a marker that is not a stuffed zero or a restart.
      at += 2 + length;
      while (at + 1 < size && !(bytes[at] == 0xFF && bytes[at + 1] != 0 && (bytes[at + 1] < 0xD0 || bytes[at + 1] > 0xD7)))
        ++at;
      continue;
    }
    at += 2 + length;
  }
  return false;
}

// True when the Huffman table has a code for every symbol a block may need,
// so any re-encoded block can be coded with it.
bool CodesEverySymbol(const JHUFF_TBL* table, bool ac) {
  if (table == nullptr) return false;
  bool present[256] = {};
  int count = 0;
  for (int length = 1; length <= 16; ++length) count += table->bits[length];
  if (count > 256) return false;
  for (int i = 0; i < count; ++i) present[table->huffval[i]] = true;
  if (!ac) {
    for (int category = 0; category <= 11; ++category)
      if (!present[category]) return false;
    return true;
  }
  if (!present[0x00] || !present[0xF0]) return false;
  for (int run = 0; run < 16; ++run)
    for (int category = 1; category <= 10; ++category)
      if (!present[run << 4 | category]) return false;
  return true;
}

// True when every component names Huffman tables in range. A component that
// no scan of the file coded never gets its numbers set by the decoder.
bool HuffmanTableNumbersKnown(const jpeg_decompress_struct& info) {
  for (int c = 0; c < info.num_components; ++c) {
    const int dc = info.comp_info[c].dc_tbl_no, ac = info.comp_info[c].ac_tbl_no;
    if (dc < 0 || dc >= NUM_HUFF_TBLS || ac < 0 || ac >= NUM_HUFF_TBLS) return false;
  }
  return true;
}

struct WritePlan {
  bool keepHuffmanTables = false;   // copy the source's tables (they code every symbol)
  const std::vector<jpeg_scan_info>* scans = nullptr;  // the source's scan script, or null
  bool standardProgression = false;  // progressive with the library's standard script
  const std::vector<uint8_t>* exifMarker = nullptr;  // replaces the first EXIF APP1, or null
  // Later EXIF APP1 blocks with their thumbnails redrawn too (viewers differ in which they read).
  std::vector<std::pair<jpeg_saved_marker_ptr, std::vector<uint8_t>>> laterExif;
};

bool IsExifMarker(const jpeg_saved_marker_ptr marker) {
  return marker->marker == JPEG_APP0 + 1 && marker->data_length > sizeof kExifPrefix &&
         std::memcmp(marker->data, kExifPrefix, sizeof kExifPrefix) == 0;
}

bool WritePatched(jpeg_decompress_struct& source, jpeg_compress_struct& target, JpegErrorManager& errors,
                  jvirt_barray_ptr* coefficients, const WritePlan& plan, unsigned char** buffer,
                  unsigned long* size) {
  if (setjmp(errors.jump)) return false;
  jpeg_mem_dest(&target, buffer, size);
  jpeg_copy_critical_parameters(&source, &target);
  // The source's own markers are copied below, JFIF and Adobe included.
  target.write_JFIF_header = FALSE;
  target.write_Adobe_marker = FALSE;
  target.restart_interval = source.restart_interval;
  target.arith_code = source.arith_code;
  std::memcpy(target.arith_dc_L, source.arith_dc_L, sizeof target.arith_dc_L);
  std::memcpy(target.arith_dc_U, source.arith_dc_U, sizeof target.arith_dc_U);
  std::memcpy(target.arith_ac_K, source.arith_ac_K, sizeof target.arith_ac_K);
  if (plan.keepHuffmanTables) {
    target.optimize_coding = FALSE;
    for (int slot = 0; slot < NUM_HUFF_TBLS; ++slot) {
      const JHUFF_TBL* tables[2] = {source.dc_huff_tbl_ptrs[slot], source.ac_huff_tbl_ptrs[slot]};
      JHUFF_TBL** targets[2] = {&target.dc_huff_tbl_ptrs[slot], &target.ac_huff_tbl_ptrs[slot]};
      for (int kind = 0; kind < 2; ++kind) {
        if (tables[kind] == nullptr) continue;
        if (*targets[kind] == nullptr) *targets[kind] = jpeg_alloc_huff_table(reinterpret_cast<j_common_ptr>(&target));
        std::memcpy((*targets[kind])->bits, tables[kind]->bits, sizeof tables[kind]->bits);
        std::memcpy((*targets[kind])->huffval, tables[kind]->huffval, sizeof tables[kind]->huffval);
        (*targets[kind])->sent_table = FALSE;
      }
    }
    for (int c = 0; c < source.num_components; ++c) {
      target.comp_info[c].dc_tbl_no = source.comp_info[c].dc_tbl_no;
      target.comp_info[c].ac_tbl_no = source.comp_info[c].ac_tbl_no;
    }
  } else {
    target.optimize_coding = !source.arith_code;  // arithmetic coding adapts by itself
  }
  if (plan.scans != nullptr) {
    target.scan_info = plan.scans->data();
    target.num_scans = static_cast<int>(plan.scans->size());
  } else if (plan.standardProgression) {
    jpeg_simple_progression(&target);
  }
  jpeg_write_coefficients(&target, coefficients);
  bool exifReplaced = false;
  for (jpeg_saved_marker_ptr marker = source.marker_list; marker; marker = marker->next) {
    if (plan.exifMarker != nullptr && !exifReplaced && IsExifMarker(marker)) {
      exifReplaced = true;
      jpeg_write_marker(&target, marker->marker, plan.exifMarker->data(),
                        static_cast<unsigned int>(plan.exifMarker->size()));
      continue;
    }
    auto later = std::find_if(plan.laterExif.begin(), plan.laterExif.end(),
                              [&](const auto& entry) { return entry.first == marker; });
    if (later != plan.laterExif.end()) {
      jpeg_write_marker(&target, marker->marker, later->second.data(), static_cast<unsigned int>(later->second.size()));
      continue;
    }
    jpeg_write_marker(&target, marker->marker, marker->data, marker->data_length);
  }
  jpeg_finish_compress(&target);
  return true;
}

bool ReadAllCoefficients(jpeg_decompress_struct& info, JpegErrorManager& errors, const unsigned char* bytes,
                         unsigned long size) {
  if (setjmp(errors.jump)) return false;
  jpeg_mem_src(&info, bytes, size);
  jpeg_read_header(&info, TRUE);
  jpeg_read_coefficients(&info);
  jpeg_finish_decompress(&info);
  return true;
}

// True when the library reads every coefficient of the file without a warning.
bool ReadsBack(const unsigned char* bytes, unsigned long size) {
  jpeg_decompress_struct info;
  JpegErrorManager errors;
  UseJpegErrors(info, errors);
  jpeg_create_decompress(&info);
  DecompressGuard guard{&info};
  return ReadAllCoefficients(info, errors, bytes, size);
}

}  // namespace

bool PatchJpeg(const std::vector<uint8_t>& source, const DecodedImage& corrected,
               const std::vector<host::RECT>& changedStored, const std::vector<uint8_t>* replacementExif,
               const std::string& path, std::vector<uint8_t>* output, std::string* reason, PatchWay way) {
  jpeg_decompress_struct info;
  JpegErrorManager errors;
  UseJpegErrors(info, errors);
  jpeg_create_decompress(&info);
  DecompressGuard guard{&info};
  if (!ReadSourceHeader(info, errors, source)) ThrowDamage(path, errors);

  SourceLayout layout;
  if (!DescribeSource(info, corrected, &layout, reason)) return false;
  std::vector<uint8_t> touched = TouchedMcus(layout, changedStored, corrected.width, corrected.height);
  if (corrected.partial && !McusDecoded(layout, touched, corrected.width, corrected.height, *corrected.partial)) {
    *reason = "a block to encode again lies beyond the decoded parts of the picture";
    return false;
  }
  std::vector<double> planes(static_cast<size_t>(64) * layout.maxHorizontal * layout.maxVertical * 3);

  WritePlan plan;
  std::vector<uint8_t> exifMarker;
  if (replacementExif != nullptr) {
    exifMarker.resize(sizeof kExifPrefix + replacementExif->size());
    std::memcpy(exifMarker.data(), kExifPrefix, sizeof kExifPrefix);
    std::copy(replacementExif->begin(), replacementExif->end(), exifMarker.begin() + sizeof kExifPrefix);
    plan.exifMarker = &exifMarker;
  }
  DecodedImage small;
  const DecodedImage& thumbnailPicture = ThumbnailPicture(corrected, changedStored, &small);
  if (!changedStored.empty()) {
    bool first = true;
    for (jpeg_saved_marker_ptr marker = info.marker_list; marker; marker = marker->next) {
      if (!IsExifMarker(marker)) continue;
      if (first) {
        first = false;
        continue;
      }
      std::vector<uint8_t> exif(marker->data + sizeof kExifPrefix, marker->data + marker->data_length);
      std::string why;
      if (RefreshExifThumbnail(&exif, thumbnailPicture, &why) == ThumbnailOutcome::Absent) continue;
      std::vector<uint8_t> payload(kExifPrefix, kExifPrefix + sizeof kExifPrefix);
      payload.insert(payload.end(), exif.begin(), exif.end());
      plan.laterExif.emplace_back(marker, std::move(payload));
    }
  }

  // One baseline scan: only the touched MCUs are coded again, the rest of the
  // coded data is copied (no pass over every coefficient).
  if (way == PatchWay::CopyCodedData && !info.progressive_mode && !info.arith_code) {
    std::vector<const std::vector<uint8_t>*> exifPayloads;
    for (jpeg_saved_marker_ptr marker = info.marker_list; marker; marker = marker->next) {
      if (!IsExifMarker(marker)) continue;
      const std::vector<uint8_t>* payload = exifPayloads.empty() ? plan.exifMarker : nullptr;
      for (const auto& [later, bytes] : plan.laterExif)
        if (later == marker) payload = &bytes;
      exifPayloads.push_back(payload);
    }
    auto encode = [&](int mcuColumn, int mcuRow, McuBlocks* blocks) {
      EncodeMcu(corrected, layout, mcuColumn, mcuRow, planes.data(), [&](int c, int blockY, int blockX) -> JCOEF* {
        return blocks->block[c][blockY * layout.horizontal[c] + blockX];
      });
    };
    std::shared_ptr<const BaselineScan> scan = corrected.partial ? corrected.partial->baselineScan : nullptr;
    if (!scan) scan = IndexBaselineScan(source, info);
    if (scan && SpliceBaselineScan(*scan, source, touched, encode, exifPayloads, output)) return true;
  }

  jvirt_barray_ptr* coefficients = nullptr;
  if (!ReadSourceCoefficients(info, errors, &coefficients)) ThrowDamage(path, errors);
  if (!PatchBlocks(info, errors, coefficients, layout, touched, corrected, planes.data())) ThrowDamage(path, errors);

  std::vector<jpeg_scan_info> scans;
  bool scriptRead = ReadScanScript(source, info, &scans);
  bool singleScan = scriptRead && scans.size() == 1;
  plan.keepHuffmanTables = !info.progressive_mode && !info.arith_code && singleScan && HuffmanTableNumbersKnown(info);
  bool everySymbol = plan.keepHuffmanTables;
  for (int c = 0; everySymbol && c < info.num_components; ++c)
    everySymbol = CodesEverySymbol(info.dc_huff_tbl_ptrs[info.comp_info[c].dc_tbl_no], false) &&
                  CodesEverySymbol(info.ac_huff_tbl_ptrs[info.comp_info[c].ac_tbl_no], true);
  // Tables that leave symbols out (optimised for the source's blocks) are made
  // again for the patched ones; a check that the new blocks need none of the
  // missing symbols wrote unreadable files for some sampling layouts.
  if (!everySymbol) plan.keepHuffmanTables = false;
  if (scriptRead && !singleScan) plan.scans = &scans;
  plan.standardProgression = info.progressive_mode && plan.scans == nullptr;

  // The source's scan script first; a script the encoder will not take gets the standard one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt == 1) {
      if (plan.scans == nullptr) break;
      plan.scans = nullptr;
      plan.standardProgression = info.progressive_mode != 0;
    }
    MemoryEncoder target;
    if (WritePatched(info, target.info, target.errors, coefficients, plan, &target.buffer, &target.size)) {
      // The library's arithmetic coder has written files it cannot read back
      // (a fuzz finding, 65474 pixels wide): such a file is read before it is
      // given out, and the whole picture is encoded again instead.
      if (info.arith_code && !ReadsBack(target.buffer, target.size)) {
        *reason = "the library could not write this arithmetic-coded file so that it reads back";
        return false;
      }
      output->assign(target.buffer, target.buffer + target.size);
      return true;
    }
    std::strcpy(errors.message, target.errors.message);
  }
  throw ImageFileError(path + ": the JPEG could not be written (" + std::string(errors.message) + ").");
}

}  // namespace redeye::tool

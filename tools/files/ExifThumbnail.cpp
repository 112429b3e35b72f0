/*
 * Keeps an EXIF block's embedded thumbnail in step with the edited picture without changing the
 * block's length. RefreshExifThumbnail locates the old JPEG with FindExifThumbnail, reads its
 * encoding settings, shrinks the picture to the same size and encodes it, trying coarser
 * quantisation until the result fits the old space. If a step after the search fails, Remove
 * clears the bytes and cuts the link to IFD1. ThumbnailPicture supplies the source picture,
 * patching a reduced copy when the photo was decoded in bands.
 */
#include "tools/files/ExifThumbnail.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "redeye/CorrectEye.h"
#include "tools/files/JpegErrors.h"

namespace redeye::tool {

namespace {

// Reads numbers in the block's byte order without checking bounds, so callers compare offsets with
// the size first. It refers to the vector rather than copying it, and must not outlive it.
struct TiffReader {
  const std::vector<uint8_t>& data;
  bool little;
  uint32_t Read16(size_t at) const {
    return little ? uint32_t{data[at]} | uint32_t{data[at + 1]} << 8 : uint32_t{data[at]} << 8 | uint32_t{data[at + 1]};
  }
  uint32_t Read32(size_t at) const {
    return little ? Read16(at) | Read16(at + 2) << 16 : Read16(at) << 16 | Read16(at + 2);
  }
};

// Overwrites four existing bytes, so the block never grows and no offset in it shifts. In
// big-endian order the first byte written is the one shifted by 24.
void Write32(std::vector<uint8_t>& data, size_t at, uint32_t value, bool little) {
  for (int i = 0; i < 4; ++i) {
    int shift = little ? 8 * i : 8 * (3 - i);
    data[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> shift);
  }
}

// What the old thumbnail was made with.
struct ThumbnailFacts {
  int width = 0;
  int height = 0;
  int components = 0;
  J_COLOR_SPACE colourSpace = JCS_UNKNOWN;
  int horizontal[MAX_COMPONENTS] = {};
  int vertical[MAX_COMPONENTS] = {};
  // Quantisation table slot used by each component; several components may share one.
  int tableOf[MAX_COMPONENTS] = {};
  bool hasTable[NUM_QUANT_TBLS] = {};
  unsigned int tables[NUM_QUANT_TBLS][DCTSIZE2] = {};
};

// Reads just the JPEG header, which already carries the size, sampling factors and quantisation
// tables; no pixels are decoded. On false, the facts may be partly filled and must not be used.
bool ReadThumbnailFacts(const uint8_t* bytes, size_t size, ThumbnailFacts* facts) {
  jpeg_decompress_struct info;
  JpegErrorManager errors;
  UseJpegErrors(info, errors);
  jpeg_create_decompress(&info);
  DecompressGuard guard{&info};
  bool read = false;
  // A jump to errors.jump returns here with a nonzero value, which skips the block and leaves read
  // false.
  if (setjmp(errors.jump) == 0) {
    jpeg_mem_src(&info, bytes, static_cast<unsigned long>(size));
    jpeg_read_header(&info, TRUE);
    facts->width = static_cast<int>(info.image_width);
    facts->height = static_cast<int>(info.image_height);
    facts->components = info.num_components;
    facts->colourSpace = info.jpeg_color_space;
    for (int c = 0; c < info.num_components && c < MAX_COMPONENTS; ++c) {
      facts->horizontal[c] = info.comp_info[c].h_samp_factor;
      facts->vertical[c] = info.comp_info[c].v_samp_factor;
      facts->tableOf[c] = info.comp_info[c].quant_tbl_no;
    }
    for (int slot = 0; slot < NUM_QUANT_TBLS; ++slot) {
      if (info.quant_tbl_ptrs[slot] == nullptr) continue;
      facts->hasTable[slot] = true;
      for (int i = 0; i < DCTSIZE2; ++i) facts->tables[slot][i] = info.quant_tbl_ptrs[slot]->quantval[i];
    }
    read = true;
  }
  return read;
}

// The picture shrunk to width by height by averaging boxes, Packed DIB.
std::vector<uint8_t> Shrink(const DecodedImage& picture, int width, int height) {
  const uint32_t sourceStride = PackedDibStride(picture.width);
  const uint32_t stride = PackedDibStride(width);
  std::vector<uint8_t> pixels(static_cast<size_t>(stride) * height, 0);
  for (int y = 0; y < height; ++y) {
    // Boxes meet without gaps or overlap: shrinking 10 rows to 4 gives the rows 0-1, 2-4, 5-6 and
    // 7-9.
    int64_t top = int64_t{y} * picture.height / height;
    // Where the thumbnail is larger than the picture, a box could come out empty; taking at least
    // one row here, and one column below, keeps count above zero.
    int64_t bottom = std::max(top + 1, int64_t{y + 1} * picture.height / height);
    for (int x = 0; x < width; ++x) {
      int64_t left = int64_t{x} * picture.width / width;
      int64_t right = std::max(left + 1, int64_t{x + 1} * picture.width / width);
      uint64_t sums[3] = {};
      for (int64_t row = top; row < bottom; ++row) {
        const uint8_t* line = picture.pixels.data() + static_cast<size_t>(picture.height - 1 - row) * sourceStride;
        for (int64_t column = left; column < right; ++column)
          for (int channel = 0; channel < 3; ++channel) sums[channel] += line[3 * column + channel];
      }
      uint64_t count = static_cast<uint64_t>((bottom - top) * (right - left));
      uint8_t* target = pixels.data() + static_cast<size_t>(height - 1 - y) * stride + 3 * static_cast<size_t>(x);
      // Adding half the count rounds to nearest: a sum of 7 over 4 pixels gives (7 + 2) / 4 = 2,
      // not 1.
      for (int channel = 0; channel < 3; ++channel) target[channel] = static_cast<uint8_t>((sums[channel] + count / 2) / count);
    }
  }
  return pixels;
}

// Holds the setjmp in a function that creates no object with a destructor, so a jump back skips no
// cleanup here. The encoder and its buffer belong to the caller and outlast the jump.
bool EncodeThumbnailRows(jpeg_compress_struct& info, JpegErrorManager& errors, const ThumbnailFacts& facts,
                         const std::vector<uint8_t>& pixels, double coarseness, unsigned char** buffer,
                         unsigned long* size) {
  if (setjmp(errors.jump)) return false;
  SetUpBgrEncoder(info, facts.width, facts.height, buffer, size);
  // This call resets each component's sampling and table number and turns the JFIF header on for
  // these colour spaces, so it must come before the lines that set them.
  jpeg_set_colorspace(&info, facts.colourSpace);
  info.write_JFIF_header = FALSE;
  // Huffman tables fitted to this thumbnail make it smaller, and so more likely to fit the old
  // space.
  info.optimize_coding = TRUE;
  for (int slot = 0; slot < NUM_QUANT_TBLS; ++slot) {
    if (!facts.hasTable[slot]) continue;
    unsigned int table[DCTSIZE2];
    // Scales each old divisor: 3 at coarseness 1.25 is 3.75, rounded to 4. The floor of 1 rules
    // out a zero divisor.
    for (int i = 0; i < DCTSIZE2; ++i)
      table[i] = static_cast<unsigned int>(std::lround(std::max(1.0, facts.tables[slot][i] * coarseness)));
    // A scale of 100 leaves the table as computed, and TRUE caps its entries at 255 for baseline
    // JPEG.
    jpeg_add_quant_table(&info, slot, table, 100, TRUE);
  }
  for (int c = 0; c < facts.components; ++c) {
    info.comp_info[c].h_samp_factor = facts.horizontal[c];
    info.comp_info[c].v_samp_factor = facts.vertical[c];
    info.comp_info[c].quant_tbl_no = facts.tableOf[c];
  }
  jpeg_start_compress(&info, TRUE);
  WritePackedDibRows(info, pixels.data());
  jpeg_finish_compress(&info);
  return true;
}

bool EncodeThumbnail(const ThumbnailFacts& facts, const std::vector<uint8_t>& pixels, double coarseness,
                     std::vector<uint8_t>* output) {
  MemoryEncoder encoder;
  if (!EncodeThumbnailRows(encoder.info, encoder.errors, facts, pixels, coarseness, &encoder.buffer, &encoder.size))
    return false;
  // The bytes are copied out while the encoder still exists; on failure the output keeps its
  // earlier content.
  output->assign(encoder.buffer, encoder.buffer + encoder.size);
  return true;
}

ThumbnailOutcome Remove(std::vector<uint8_t>* exif, const ExifThumbnailPlace& place, std::string* why,
                        const std::string& reason) {
  std::fill(exif->begin() + static_cast<std::ptrdiff_t>(place.offset),
            exif->begin() + static_cast<std::ptrdiff_t>(place.offset + place.length), 0);
  // A next-IFD pointer of zero ends the chain, so readers no longer reach IFD1, although its
  // entries stay in the block.
  Write32(*exif, place.nextIfdPointerAt, 0, place.little);
  *why = reason;
  return ThumbnailOutcome::Removed;
}

}  // namespace

// Walks from the TIFF header through IFD0 to IFD1 and collects the thumbnail's offset and length.
// The place is filled in only when every check has passed.
bool FindExifThumbnail(const std::vector<uint8_t>& exif, ExifThumbnailPlace* place) {
  const size_t size = exif.size();
  if (size < 8) return false;
  bool little;
  if (exif[0] == 'I' && exif[1] == 'I') little = true;
  else if (exif[0] == 'M' && exif[1] == 'M') little = false;
  else return false;
  TiffReader tiff{exif, little};
  if (tiff.Read16(2) != 42) return false;
  // Offsets are held in 64 bits, so adding to a value near the 32-bit maximum cannot wrap past the
  // size checks.
  uint64_t ifd0 = tiff.Read32(4);
  if (ifd0 < 8 || ifd0 + 2 > size) return false;
  // The pointer to the next IFD follows the last entry: IFD0 at 8 with 10 entries puts it at 8 + 2
  // + 120 = 130.
  uint64_t nextAt = ifd0 + 2 + uint64_t{tiff.Read16(static_cast<size_t>(ifd0))} * 12;
  if (nextAt + 4 > size) return false;
  uint64_t ifd1 = tiff.Read32(static_cast<size_t>(nextAt));
  // This also catches a pointer of zero, which means there is no IFD1.
  if (ifd1 < 8 || ifd1 + 2 > size) return false;
  uint32_t entries = tiff.Read16(static_cast<size_t>(ifd1));
  uint64_t offset = 0, length = 0, lengthValueAt = 0;
  bool haveOffset = false, haveLength = false;
  for (uint32_t entry = 0; entry < entries; ++entry) {
    uint64_t at = ifd1 + 2 + uint64_t{entry} * 12;
    if (at + 12 > size) return false;
    uint32_t tag = tiff.Read16(static_cast<size_t>(at));
    uint32_t type = tiff.Read16(static_cast<size_t>(at) + 2);
    uint32_t count = tiff.Read32(static_cast<size_t>(at) + 4);
    // Both tags must be a single LONG, whose value sits in the entry itself, so the length can
    // later be rewritten in place.
    if ((tag == 0x0201 || tag == 0x0202) && (type != 4 || count != 1)) return false;
    if (tag == 0x0201) {
      offset = tiff.Read32(static_cast<size_t>(at) + 8);
      haveOffset = true;
    } else if (tag == 0x0202) {
      length = tiff.Read32(static_cast<size_t>(at) + 8);
      lengthValueAt = at + 8;
      haveLength = true;
    }
  }
  // Both tags may come in either order, and of duplicates the last counts. The thumbnail must lie
  // wholly inside the block and clear of the eight-byte header.
  if (!haveOffset || !haveLength || offset < 8 || length < 4 || offset + length > size) return false;
  place->offset = static_cast<size_t>(offset);
  place->length = static_cast<size_t>(length);
  place->lengthValueAt = static_cast<size_t>(lengthValueAt);
  place->nextIfdPointerAt = static_cast<size_t>(nextAt);
  place->little = little;
  return true;
}

ThumbnailOutcome RefreshExifThumbnail(std::vector<uint8_t>* exif, const DecodedImage& picture, std::string* why) {
  ExifThumbnailPlace place;
  if (!FindExifThumbnail(*exif, &place)) return ThumbnailOutcome::Absent;
  ThumbnailFacts facts;
  const uint8_t* old = exif->data() + place.offset;
  // The facts are looked at only after a successful read. Requiring a width and height of at least
  // 1 also keeps the divisions below and in Shrink valid.
  if (!ReadThumbnailFacts(old, place.length, &facts) || facts.width < 1 || facts.height < 1 ||
      facts.width > 1024 || facts.height > 1024 || facts.components < 1 || facts.components > 3 ||
      (facts.colourSpace != JCS_YCbCr && facts.colourSpace != JCS_GRAYSCALE))
    return Remove(exif, place, why, "it is not a JPEG thumbnail this program can draw again");
  // A thumbnail of another shape has bars or a crop whose layout is unknown.
  double pictureShape = static_cast<double>(picture.width) / picture.height;
  double thumbnailShape = static_cast<double>(facts.width) / facts.height;
  // Allows 3 percent for rounding: 160 by 107 passes for a 3:2 picture, while 160 by 120 is about
  // 11 percent off and is removed.
  if (std::abs(thumbnailShape / pictureShape - 1.0) > 0.03)
    return Remove(exif, place, why, "its shape (" + std::to_string(facts.width) + "x" + std::to_string(facts.height) +
                                        ") is not the picture's, so it cannot be drawn again the same way");
  std::vector<uint8_t> pixels = Shrink(picture, facts.width, facts.height);
  std::vector<uint8_t> encoded;
  // Same tables first; coarser ones only when the old bytes would not hold the new thumbnail.
  for (double coarseness : {1.0, 1.25, 1.6, 2.0, 2.6, 3.4, 4.5}) {
    // A failed encode ends the attempts, and the thumbnail is removed below.
    if (!EncodeThumbnail(facts, pixels, coarseness, &encoded)) break;
    if (encoded.size() <= place.length) {
      std::copy(encoded.begin(), encoded.end(), exif->begin() + static_cast<std::ptrdiff_t>(place.offset));
      // Clears what is left of the old thumbnail: if 5200 bytes replace 6000, the last 800 become
      // zero and the length entry becomes 5200.
      std::fill(exif->begin() + static_cast<std::ptrdiff_t>(place.offset + encoded.size()),
                exif->begin() + static_cast<std::ptrdiff_t>(place.offset + place.length), 0);
      Write32(*exif, place.lengthValueAt, static_cast<uint32_t>(encoded.size()), place.little);
      return ThumbnailOutcome::Redrawn;
    }
  }
  return Remove(exif, place, why, "a new thumbnail would not fit in the old one's place");
}

// The result refers to one of the two arguments, not to a new picture, so that argument must stay
// alive while the result is used. Without a reduced picture, the storage is left untouched.
const DecodedImage& ThumbnailPicture(const DecodedImage& corrected, const std::vector<host::RECT>& changedStored,
                                     DecodedImage* storage) {
  if (!corrected.partial || !corrected.partial->reduced) return corrected;
  *storage = *corrected.partial->reduced;
  DecodedImage& small = *storage;
  const uint32_t stride = PackedDibStride(corrected.width), smallStride = PackedDibStride(small.width);
  for (const host::RECT& rect : changedStored) {
    // Rectangles may reach past the picture; they are clipped to it, and those left empty are
    // skipped. Right and bottom are exclusive.
    const int32_t left = std::max(rect.left, 0), top = std::max(rect.top, 0);
    const int32_t right = std::min(rect.right, corrected.width), bottom = std::min(rect.bottom, corrected.height);
    if (right <= left || bottom <= top) continue;
    // Each small pixel stands for an 8 by 8 block, and every block the rectangle touches is redone
    // whole: columns 7 to 16 touch blocks 0, 1 and 2. Pixels of those blocks outside the rectangle
    // are therefore read from the corrected picture too.
    for (int32_t y = top / 8; y <= (bottom - 1) / 8 && y < small.height; ++y)
      for (int32_t x = left / 8; x <= (right - 1) / 8 && x < small.width; ++x) {
        uint32_t sums[3] = {};
        uint32_t count = 0;
        // Blocks at the right and bottom edges may be cut short: in a picture 20 wide, block 2 has
        // only columns 16 to 19, so the pixels are counted rather than taken as 64.
        for (int32_t row = 8 * y; row < std::min(8 * y + 8, corrected.height); ++row)
          for (int32_t column = 8 * x; column < std::min(8 * x + 8, corrected.width); ++column) {
            const uint8_t* pixel = corrected.pixels.data() + static_cast<size_t>(corrected.height - 1 - row) * stride +
                                   3 * static_cast<size_t>(column);
            for (int channel = 0; channel < 3; ++channel) sums[channel] += pixel[channel];
            ++count;
          }
        uint8_t* target = small.pixels.data() + static_cast<size_t>(small.height - 1 - y) * smallStride +
                          3 * static_cast<size_t>(x);
        for (int channel = 0; channel < 3; ++channel) target[channel] = static_cast<uint8_t>((sums[channel] + count / 2) / count);
      }
  }
  return small;
}

}  // namespace redeye::tool

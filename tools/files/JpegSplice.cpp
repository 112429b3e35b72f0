#include "tools/files/JpegSplice.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "tools/files/JpegErrors.h"

namespace redeye::tool {

namespace {

// Zig-zag position -> natural position, as the format orders AC coefficients.
constexpr int kNaturalOrder[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                   12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                   35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                   58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

constexpr int kLookBits = 9;
constexpr size_t kPadding = 512;

// One Huffman table, for reading and for writing.
struct Huffman {
  uint16_t fast[1 << kLookBits] = {};  // next kLookBits bits -> length << 8 | symbol; 0: a longer code
  int32_t maxCode[18] = {};            // largest code of each length, -1 when none
  int32_t valueOffset[18] = {};
  uint8_t values[256] = {};
  uint32_t code[256] = {};  // symbol -> code
  uint8_t size[256] = {};   // symbol -> code length, 0 when the table has no code for it
  // For stepping over AC codes: next kLookBits bits -> the bits the code and
  // its value take (low 5 bits) and how far it moves along the block (above:
  // 0 ends the block); 0 for a longer code or one the block cannot take.
  uint16_t step[1 << kLookBits] = {};

  // The canonical codes of `table`; false for a table whose codes do not fit
  // their lengths (the library refuses those too).
  bool Build(const JHUFF_TBL& table, bool dc) {
    int count = 0;
    for (int length = 1; length <= 16; ++length) count += table.bits[length];
    if (count > 256) return false;
    std::memcpy(values, table.huffval, sizeof values);
    uint32_t next = 0;
    int p = 0;
    for (int length = 1; length <= 16; ++length) {
      const int n = table.bits[length];
      if (n == 0) {
        maxCode[length] = -1;
      } else {
        valueOffset[length] = p - static_cast<int32_t>(next);
        for (int i = 0; i < n; ++i, ++p, ++next) {
          const uint8_t symbol = values[p];
          if (dc && symbol > 15) return false;
          if (size[symbol] != 0) return false;  // a symbol coded twice
          code[symbol] = next;
          size[symbol] = static_cast<uint8_t>(length);
          if (length <= kLookBits) {
            const uint32_t first = next << (kLookBits - length), span = 1u << (kLookBits - length);
            const int run = symbol >> 4, bits = symbol & 15;
            const int advance = bits != 0 ? run + 1 : run == 15 ? 16 : 0;
            const uint16_t stepEntry =
                bits > 10 ? 0 : static_cast<uint16_t>(advance << 5 | (length + bits));
            for (uint32_t j = 0; j < span; ++j) {
              fast[first + j] = static_cast<uint16_t>(length << 8 | symbol);
              step[first + j] = stepEntry;
            }
          }
        }
        maxCode[length] = static_cast<int32_t>(next) - 1;
      }
      if (next >= (1u << length)) return false;
      next <<= 1;
    }
    maxCode[17] = 0x7FFFFFFF;
    return true;
  }
};

// Bits of the coded data with the stuffed zero bytes taken out; reads up to 8
// bytes past a position (the buffer is padded).
struct BitReader {
  const uint8_t* data = nullptr;
  uint64_t position = 0;  // in bits

  uint32_t Peek32() const {
    uint64_t word;
    std::memcpy(&word, data + (position >> 3), 8);
    word = __builtin_bswap64(word) << (position & 7);
    return static_cast<uint32_t>(word >> 32);
  }
};

// Eight bytes from `at`, the first at the top.
inline uint64_t Load64(const uint8_t* at) {
  uint64_t word;
  std::memcpy(&word, at, 8);
  return __builtin_bswap64(word);
}

// The same bits through a 64-bit buffer, for the pass over every block: at
// least 56 bits are buffered after Refill, which never branches (the bits
// below them are the data's next bits already).
struct FastReader {
  const uint8_t* data;
  const uint8_t* next;
  uint64_t buffer = 0;  // the next bits, from the top
  int available = 0;

  FastReader(const uint8_t* start) : data(start), next(start) { Refill(); }
  void Refill() {
    buffer |= Load64(next) >> available;
    next += (63 - available) >> 3;
    available |= 56;
  }
  uint64_t Position() const { return static_cast<uint64_t>(next - data) * 8 - static_cast<uint64_t>(available); }
  void Skip(int count) {
    buffer <<= count;
    available -= count;
  }
  // -1 for a code the table does not have. Needs 16 bits buffered.
  int Symbol(const Huffman& table) {
    const uint16_t entry = table.fast[buffer >> (64 - kLookBits)];
    if (entry != 0) {
      Skip(entry >> 8);
      return entry & 0xFF;
    }
    for (int length = kLookBits + 1; length <= 16; ++length) {
      const int32_t code = static_cast<int32_t>(buffer >> (64 - length));
      if (code <= table.maxCode[length]) {
        Skip(length);
        const int index = code + table.valueOffset[length];
        return index >= 0 && index < 256 ? table.values[index] : -1;
      }
    }
    return -1;
  }
  // `count` (1..16) bits as the signed value they code.
  int Value(int count) {
    const int bits = static_cast<int>(buffer >> (64 - count));
    Skip(count);
    return bits < (1 << (count - 1)) ? bits - (1 << count) + 1 : bits;
  }
};

// Coded bits out, a zero byte stuffed after every 0xFF; staged in a small
// buffer and appended to `out` by the kilobyte.
struct BitWriter {
  std::vector<uint8_t>* out;
  uint64_t pending = 0;  // the low `count` bits are not yet written
  int count = 0;
  uint8_t stage[4096];
  size_t staged = 0;

  explicit BitWriter(std::vector<uint8_t>* target) : out(target) {}
  BitWriter(const BitWriter&) = delete;
  BitWriter& operator=(const BitWriter&) = delete;

  void Byte(uint8_t byte) {
    stage[staged++] = byte;
    if (byte == 0xFF) stage[staged++] = 0;
  }
  void Flush() {
    out->insert(out->end(), stage, stage + staged);
    staged = 0;
  }
  void Put(uint32_t bits, int length) {  // length 0..32
    if (staged > sizeof stage - 16) Flush();
    if (length == 32) {
      pending = pending << 32 | bits;
      const uint32_t word = static_cast<uint32_t>(pending >> count);
      // Four bytes at once unless one of them is 0xFF (then stuffed byte by byte).
      const uint32_t inverted = ~word;
      if (((inverted - 0x01010101u) & ~inverted & 0x80808080u) == 0) {
        const uint32_t bigEndian = __builtin_bswap32(word);
        std::memcpy(stage + staged, &bigEndian, 4);
        staged += 4;
        return;
      }
      for (int shift = 24; shift >= 0; shift -= 8) Byte(static_cast<uint8_t>(word >> shift));
      return;
    }
    if (length == 0) return;
    pending = pending << length | (bits & ((1u << length) - 1));
    count += length;
    while (count >= 8) {
      count -= 8;
      Byte(static_cast<uint8_t>(pending >> count));
    }
  }
  // As an encoder ends a run of coded data: padded with one bits to a byte.
  void Finish() {
    if (count > 0) Put(0xFF, 8 - count);
    pending = 0;
    Flush();
  }
  void Copy(const uint8_t* data, uint64_t from, uint64_t to) {
    BitReader reader{data, from};
    while (reader.position + 32 <= to) {
      Put(reader.Peek32(), 32);
      reader.position += 32;
    }
    const int rest = static_cast<int>(to - reader.position);
    if (rest > 0) Put(reader.Peek32() >> (32 - rest), rest);
  }
};

int BitLength(int value) {
  unsigned magnitude = static_cast<unsigned>(value < 0 ? -value : value);
  return magnitude == 0 ? 0 : 32 - __builtin_clz(magnitude);
}

// One block of the scan; false when a table lacks a code it needs or a value
// is beyond what 8-bit samples code.
bool EncodeBlock(BitWriter& writer, const JCOEF* block, int* predictor, const Huffman& dc, const Huffman& ac) {
  const int difference = block[0] - *predictor;
  *predictor = block[0];
  int bits = BitLength(difference);
  if (bits > 11 || dc.size[bits] == 0) return false;
  writer.Put(dc.code[bits], dc.size[bits]);
  writer.Put(static_cast<uint32_t>(difference < 0 ? difference - 1 : difference), bits);
  int run = 0;
  for (int k = 1; k < 64; ++k) {
    const int value = block[kNaturalOrder[k]];
    if (value == 0) {
      ++run;
      continue;
    }
    for (; run > 15; run -= 16) {
      if (ac.size[0xF0] == 0) return false;
      writer.Put(ac.code[0xF0], ac.size[0xF0]);
    }
    bits = BitLength(value);
    const int symbol = run << 4 | bits;
    if (bits > 10 || ac.size[symbol] == 0) return false;
    writer.Put(ac.code[symbol], ac.size[symbol]);
    writer.Put(static_cast<uint32_t>(value < 0 ? value - 1 : value), bits);
    run = 0;
  }
  if (run > 0) {
    if (ac.size[0] == 0) return false;
    writer.Put(ac.code[0], ac.size[0]);
  }
  return true;
}

// A block's AC codes from coefficient k on, kept in `block` or, without it,
// stepped over (short codes a table step each); false for codes or values the
// data cannot hold.
bool AcCodes(FastReader& reader, JCOEF* block, int k, const Huffman& ac) {
  while (k < 64) {
    reader.Refill();
    if (block == nullptr) {
      const uint16_t entry = ac.step[reader.buffer >> (64 - kLookBits)];
      if (entry != 0) {
        reader.Skip(entry & 31);
        if (entry >> 5 == 0) break;
        k += entry >> 5;
        if (k > 64) return false;
        continue;
      }
    }
    const int symbol = reader.Symbol(ac);
    if (symbol < 0) return false;
    const int run = symbol >> 4, size = symbol & 15;
    if (size == 0) {
      if (run != 15) break;  // the end of the block
      k += 16;
      if (k > 64) return false;
      continue;
    }
    k += run;
    if (k > 63 || size > 10) return false;
    if (block != nullptr)
      block[kNaturalOrder[k]] = static_cast<JCOEF>(reader.Value(size));
    else
      reader.Skip(size);
    ++k;
  }
  return true;
}

// A block as coded; false for codes or values the data cannot hold. Without
// `block` only the DC is kept (the AC codes are stepped over).
bool DecodeBlock(FastReader& reader, JCOEF* block, int* predictor, const Huffman& dc, const Huffman& ac) {
  reader.Refill();
  const int bits = reader.Symbol(dc);
  if (bits < 0 || bits > 11) return false;
  *predictor += bits == 0 ? 0 : reader.Value(bits);
  if (*predictor < -32768 || *predictor > 32767) return false;
  if (block != nullptr) {
    std::memset(block, 0, 64 * sizeof(JCOEF));
    block[0] = static_cast<JCOEF>(*predictor);
    return AcCodes(reader, block, 1, ac);
  }
  // The reader's state in locals: this loop is the pass over the whole scan.
  uint64_t buffer = reader.buffer;
  int available = reader.available;
  const uint8_t* next = reader.next;
  int k = 1;
  while (k < 64) {
    buffer |= Load64(next) >> available;
    next += (63 - available) >> 3;
    available |= 56;
    // Two steps of at most 19 bits each per refill of at least 56.
    uint16_t entry = ac.step[buffer >> (64 - kLookBits)];
    if (entry == 0) break;  // a longer code: AcCodes takes it
    buffer <<= entry & 31;
    available -= entry & 31;
    if (entry >> 5 == 0) {
      k = 64;
      break;
    }
    k += entry >> 5;
    if (k >= 64) {
      if (k > 64) return false;
      break;
    }
    entry = ac.step[buffer >> (64 - kLookBits)];
    if (entry == 0) break;
    buffer <<= entry & 31;
    available -= entry & 31;
    if (entry >> 5 == 0) {
      k = 64;
      break;
    }
    k += entry >> 5;
    if (k > 64) return false;
  }
  reader.buffer = buffer;
  reader.available = available;
  reader.next = next;
  return k == 64 || AcCodes(reader, nullptr, k, ac);
}

// One run of coded data between restart markers.
struct Interval {
  size_t rawBegin = 0, rawEnd = 0;  // in the source, the marker after it excluded
  size_t cleanBegin = 0, cleanEnd = 0;  // in the unstuffed bytes
  uint8_t marker = 0;  // the restart marker after it, 0 for the last
  uint64_t endBit = 0;  // where its last MCU ends, in bits of the unstuffed bytes
};

struct ScanComponent {
  int frameIndex = 0;
  int horizontal = 1, vertical = 1;
  int widthInBlocks = 0, heightInBlocks = 0;
  int dc = 0, ac = 0;  // the table numbers
  int id = 0, quantisationTable = 0;
};

// The source's marker segments up to and with the scan header, in order, the
// k-th EXIF APP1 payload replaced where asked; false for anything unexpected.
bool CopyHeader(const std::vector<uint8_t>& source, const std::vector<const std::vector<uint8_t>*>& exifPayloads,
                std::vector<uint8_t>* output, size_t* entropyStart) {
  static const uint8_t kExif[6] = {'E', 'x', 'i', 'f', 0, 0};
  if (source.size() < 4 || source[0] != 0xFF || source[1] != 0xD8) return false;
  output->assign(source.begin(), source.begin() + 2);
  size_t at = 2, exifIndex = 0;
  while (at + 4 <= source.size()) {
    if (source[at] != 0xFF) return false;
    const uint8_t marker = source[at + 1];
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    // Only segments with a length may stand here.
    if (marker == 0xD8 || marker == 0xD9 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x00)
      return false;
    const size_t length = size_t{source[at + 2]} << 8 | source[at + 3];
    if (length < 2 || at + 2 + length > source.size()) return false;
    const uint8_t* payload = source.data() + at + 4;
    const size_t payloadLength = length - 2;
    if (marker == 0xE1 && payloadLength > sizeof kExif && std::memcmp(payload, kExif, sizeof kExif) == 0) {
      const std::vector<uint8_t>* replacement = exifIndex < exifPayloads.size() ? exifPayloads[exifIndex] : nullptr;
      ++exifIndex;
      if (replacement != nullptr) {
        if (replacement->size() + 2 > 0xFFFF) return false;
        const size_t newLength = replacement->size() + 2;
        output->insert(output->end(), {0xFF, 0xE1, static_cast<uint8_t>(newLength >> 8), static_cast<uint8_t>(newLength)});
        output->insert(output->end(), replacement->begin(), replacement->end());
        at += 2 + length;
        continue;
      }
    }
    output->insert(output->end(), source.begin() + static_cast<std::ptrdiff_t>(at),
                   source.begin() + static_cast<std::ptrdiff_t>(at + 2 + length));
    at += 2 + length;
    if (marker == 0xDA) {
      *entropyStart = at;
      return true;
    }
  }
  return false;
}

// Splits the coded data at its restart markers and takes out the stuffing.
// False unless it ends with the end-of-image marker.
bool ReadIntervals(const std::vector<uint8_t>& source, size_t start, std::vector<Interval>* intervals,
                   std::vector<uint8_t>* clean) {
  const size_t size = source.size();
  clean->reserve(size - start + 8);
  Interval current;
  current.rawBegin = start;
  size_t at = start;
  while (at < size) {
    const uint8_t* from = source.data() + at;
    const uint8_t* stop = static_cast<const uint8_t*>(std::memchr(from, 0xFF, size - at));
    const size_t plain = stop ? static_cast<size_t>(stop - from) : size - at;
    clean->insert(clean->end(), from, from + plain);
    at += plain;
    if (at >= size) return false;
    size_t next = at + 1;
    while (next < size && source[next] == 0xFF) ++next;
    if (next >= size) return false;
    const uint8_t code = source[next];
    if (code == 0x00) {
      // Fill bytes belong before a marker only; decoders differ on them before a stuffed zero.
      if (next != at + 1) return false;
      clean->push_back(0xFF);
      at = next + 1;
      continue;
    }
    current.rawEnd = at;
    current.cleanEnd = clean->size();
    if (code >= 0xD0 && code <= 0xD7) {
      current.marker = code;
      intervals->push_back(current);
      current = Interval{};
      current.rawBegin = next + 1;
      current.cleanBegin = clean->size();
      at = next + 1;
      continue;
    }
    if (code != 0xD9) return false;  // a second scan, or a marker the splice does not carry
    intervals->push_back(current);
    clean->insert(clean->end(), kPadding, 0);  // room for the reader's look-ahead and one block's overrun
    return true;
  }
  return false;
}

// The standard tables the format suggests: they code every symbol of 8-bit samples.
struct StandardTables {
  Huffman dc, ac;
  JHUFF_TBL dcTable{}, acTable{};
  bool ready = false;
  StandardTables() {
    MemoryEncoder encoder;
    if (!SetDefaults(encoder.info, encoder.errors)) return;
    dcTable = *encoder.info.dc_huff_tbl_ptrs[0];
    acTable = *encoder.info.ac_huff_tbl_ptrs[0];
    ready = dc.Build(dcTable, true) && ac.Build(acTable, false);
  }
  static bool SetDefaults(jpeg_compress_struct& info, JpegErrorManager& errors) {
    if (setjmp(errors.jump)) return false;
    info.in_color_space = JCS_RGB;
    info.input_components = 3;
    jpeg_set_defaults(&info);
    return info.dc_huff_tbl_ptrs[0] != nullptr && info.ac_huff_tbl_ptrs[0] != nullptr;
  }
};

const StandardTables& Standard() {
  static const StandardTables tables;
  return tables;
}

void Put16(std::vector<uint8_t>* out, size_t value) {
  out->push_back(static_cast<uint8_t>(value >> 8));
  out->push_back(static_cast<uint8_t>(value));
}

}  // namespace

struct BaselineScan {
  size_t sourceSize = 0;
  int width = 0, height = 0;
  int components = 0;
  ScanComponent scan[3];
  Huffman tables[2][NUM_HUFF_TBLS];
  uint16_t quantisation[NUM_QUANT_TBLS][64] = {};  // natural order
  bool quantisationUsed[NUM_QUANT_TBLS] = {};
  int maxHorizontal = 1, maxVertical = 1;
  size_t mcuColumns = 0, mcuRows = 0, perInterval = 0;
  size_t entropyStart = 0;
  std::vector<Interval> intervals;
  std::vector<uint8_t> clean;
  std::vector<uint64_t> mcuBegin;      // bits into `clean`
  std::vector<int16_t> mcuPredictor;   // 3 per MCU, in scan order of the components
  std::vector<int16_t> dc[3];          // every block's DC, per component (frame order), mcuColumns * h wide

  const Huffman& Dc(int i) const { return tables[0][scan[i].dc]; }
  const Huffman& Ac(int i) const { return tables[1][scan[i].ac]; }
  size_t IntervalOf(size_t mcu) const { return mcu / perInterval; }

  // The MCU's blocks as the source codes them; the reader ends after it.
  bool Decode(size_t mcu, McuBlocks* blocks, uint64_t* end) const {
    const uint64_t begin = mcuBegin[mcu];
    FastReader reader(clean.data() + begin / 8);
    reader.Skip(static_cast<int>(begin % 8));
    for (int i = 0; i < components; ++i) {
      int predictor = mcuPredictor[mcu * 3 + static_cast<size_t>(i)];
      for (int b = 0; b < scan[i].horizontal * scan[i].vertical; ++b)
        if (!DecodeBlock(reader, blocks->block[scan[i].frameIndex][b], &predictor, Dc(i), Ac(i))) return false;
    }
    *end = begin - begin % 8 + reader.Position();
    return true;
  }
};

std::shared_ptr<const BaselineScan> IndexBaselineScan(const std::vector<uint8_t>& source,
                                                      const jpeg_decompress_struct& header) {
  if (header.progressive_mode || header.arith_code || header.data_precision != 8 || header.Ss != 0 ||
      header.Se != 63 || header.Ah != 0 || header.Al != 0 || header.comps_in_scan != header.num_components)
    return nullptr;
  const int components = header.num_components;
  if (components != 3 && components != 1) return nullptr;
  if (header.jpeg_color_space != (components == 1 ? JCS_GRAYSCALE : JCS_YCbCr) &&
      !(components == 3 && header.jpeg_color_space == JCS_RGB))
    return nullptr;
  auto index = std::make_shared<BaselineScan>();
  BaselineScan& scan = *index;
  scan.sourceSize = source.size();
  scan.width = static_cast<int>(header.image_width);
  scan.height = static_cast<int>(header.image_height);
  scan.components = components;
  scan.maxHorizontal = header.max_h_samp_factor;
  scan.maxVertical = header.max_v_samp_factor;
  bool built[2][NUM_HUFF_TBLS] = {};
  int blocksInMcu = 0;
  for (int i = 0; i < components; ++i) {
    const jpeg_component_info* component = header.cur_comp_info[i];
    if (component == nullptr) return nullptr;
    ScanComponent& entry = scan.scan[i];
    entry.frameIndex = component->component_index;
    if (entry.frameIndex < 0 || entry.frameIndex >= components) return nullptr;
    if (components == 1 && (component->h_samp_factor != 1 || component->v_samp_factor != 1)) return nullptr;
    entry.horizontal = component->h_samp_factor;
    entry.vertical = component->v_samp_factor;
    if (entry.horizontal * entry.vertical > 10) return nullptr;
    entry.widthInBlocks = static_cast<int>(component->width_in_blocks);
    entry.heightInBlocks = static_cast<int>(component->height_in_blocks);
    entry.id = component->component_id;
    entry.quantisationTable = component->quant_tbl_no;
    const int q = entry.quantisationTable;
    if (q < 0 || q >= NUM_QUANT_TBLS || header.quant_tbl_ptrs[q] == nullptr) return nullptr;
    std::copy(header.quant_tbl_ptrs[q]->quantval, header.quant_tbl_ptrs[q]->quantval + 64, scan.quantisation[q]);
    scan.quantisationUsed[q] = true;
    blocksInMcu += entry.horizontal * entry.vertical;
    const int numbers[2] = {component->dc_tbl_no, component->ac_tbl_no};
    JHUFF_TBL* const* sources[2] = {header.dc_huff_tbl_ptrs, header.ac_huff_tbl_ptrs};
    for (int kind = 0; kind < 2; ++kind) {
      const int n = numbers[kind];
      if (n < 0 || n >= NUM_HUFF_TBLS || sources[kind][n] == nullptr) return nullptr;
      if (!built[kind][n]) {
        if (!scan.tables[kind][n].Build(*sources[kind][n], kind == 0)) return nullptr;
        built[kind][n] = true;
      }
      (kind == 0 ? entry.dc : entry.ac) = n;
    }
  }
  if (blocksInMcu > 10) return nullptr;
  const int mcuWidth = 8 * scan.maxHorizontal, mcuHeight = 8 * scan.maxVertical;
  if (components == 1 && (mcuWidth != 8 || mcuHeight != 8)) return nullptr;
  scan.mcuColumns = (header.image_width + mcuWidth - 1) / mcuWidth;
  scan.mcuRows = (header.image_height + mcuHeight - 1) / mcuHeight;
  const size_t mcus = scan.mcuColumns * scan.mcuRows;
  if (mcus == 0) return nullptr;

  std::vector<uint8_t> head;
  if (!CopyHeader(source, {}, &head, &scan.entropyStart)) return nullptr;
  if (!ReadIntervals(source, scan.entropyStart, &scan.intervals, &scan.clean)) return nullptr;
  scan.perInterval = header.restart_interval > 0 ? header.restart_interval : mcus;
  if (scan.intervals.size() != (mcus + scan.perInterval - 1) / scan.perInterval) return nullptr;

  // Every block is read: damage anywhere refuses this way.
  scan.mcuBegin.resize(mcus);
  scan.mcuPredictor.resize(mcus * 3);
  for (int i = 0; i < components; ++i)
    scan.dc[scan.scan[i].frameIndex].resize(mcus * static_cast<size_t>(scan.scan[i].horizontal * scan.scan[i].vertical));
  size_t m = 0;
  for (size_t k = 0; k < scan.intervals.size(); ++k) {
    Interval& interval = scan.intervals[k];
    const uint8_t expectedMarker = static_cast<uint8_t>(0xD0 + k % 8);
    if (k + 1 < scan.intervals.size() ? interval.marker != expectedMarker : interval.marker != 0) return nullptr;
    FastReader reader(scan.clean.data() + interval.cleanBegin);
    const uint64_t start = uint64_t{interval.cleanBegin} * 8;
    const uint64_t limit = uint64_t{interval.cleanEnd - interval.cleanBegin} * 8;
    int predictor[3] = {};
    for (size_t inInterval = 0; inInterval < scan.perInterval && m < mcus; ++inInterval, ++m) {
      scan.mcuBegin[m] = start + reader.Position();
      for (int i = 0; i < components; ++i) {
        scan.mcuPredictor[m * 3 + static_cast<size_t>(i)] = static_cast<int16_t>(predictor[i]);
        const ScanComponent& entry = scan.scan[i];
        // Checked after each block: one block reads at most 240 bytes, well inside the padding.
        const size_t columns = scan.mcuColumns * static_cast<size_t>(entry.horizontal);
        const size_t firstRow = m / scan.mcuColumns * static_cast<size_t>(entry.vertical);
        const size_t firstColumn = m % scan.mcuColumns * static_cast<size_t>(entry.horizontal);
        for (int b = 0; b < entry.horizontal * entry.vertical; ++b) {
          if (!DecodeBlock(reader, nullptr, &predictor[i], scan.Dc(i), scan.Ac(i)) || reader.Position() > limit)
            return nullptr;
          scan.dc[entry.frameIndex][(firstRow + static_cast<size_t>(b / entry.horizontal)) * columns + firstColumn +
                                    static_cast<size_t>(b % entry.horizontal)] = static_cast<int16_t>(predictor[i]);
        }
      }
    }
    interval.endBit = start + reader.Position();
    // The data ends with this interval's last MCU (padding to a byte only).
    if ((reader.Position() + 7) / 8 != limit / 8) return nullptr;
  }
  if (m != mcus) return nullptr;
  return index;
}

namespace {

bool WriteMcus(const BaselineScan& scan, int left, int top, int right, int bottom, bool dcOnly,
               std::vector<uint8_t>* file) {
  const StandardTables& standard = Standard();
  if (!standard.ready || left < 0 || top < 0 || right > static_cast<int>(scan.mcuColumns) ||
      bottom > static_cast<int>(scan.mcuRows) || left >= right || top >= bottom)
    return false;
  const int mcuWidth = 8 * scan.maxHorizontal, mcuHeight = 8 * scan.maxVertical;
  const int width = std::min(right * mcuWidth, scan.width) - left * mcuWidth;
  const int height = std::min(bottom * mcuHeight, scan.height) - top * mcuHeight;
  std::vector<uint8_t>& out = *file;
  out = {0xFF, 0xD8};
  for (int q = 0; q < NUM_QUANT_TBLS; ++q) {
    if (!scan.quantisationUsed[q]) continue;
    const bool wide = *std::max_element(scan.quantisation[q], scan.quantisation[q] + 64) > 255;
    out.insert(out.end(), {0xFF, 0xDB});
    Put16(&out, 2 + 1 + 64 * (wide ? 2 : 1));
    out.push_back(static_cast<uint8_t>((wide ? 0x10 : 0) | q));
    for (int k = 0; k < 64; ++k) {
      const uint16_t value = scan.quantisation[q][kNaturalOrder[k]];
      if (wide) out.push_back(static_cast<uint8_t>(value >> 8));
      out.push_back(static_cast<uint8_t>(value));
    }
  }
  // The frame in the source's component order, extended sequential (any quantisation precision).
  out.insert(out.end(), {0xFF, 0xC1});
  Put16(&out, 8 + 3 * static_cast<size_t>(scan.components));
  out.push_back(8);
  Put16(&out, static_cast<size_t>(height));
  Put16(&out, static_cast<size_t>(width));
  out.push_back(static_cast<uint8_t>(scan.components));
  for (int c = 0; c < scan.components; ++c)
    for (int i = 0; i < scan.components; ++i) {
      const ScanComponent& entry = scan.scan[i];
      if (entry.frameIndex != c) continue;
      out.push_back(static_cast<uint8_t>(entry.id));
      out.push_back(static_cast<uint8_t>(entry.horizontal << 4 | entry.vertical));
      out.push_back(static_cast<uint8_t>(entry.quantisationTable));
    }
  for (int kind = 0; kind < 2; ++kind) {
    const JHUFF_TBL& table = kind == 0 ? standard.dcTable : standard.acTable;
    size_t count = 0;
    for (int length = 1; length <= 16; ++length) count += table.bits[length];
    out.insert(out.end(), {0xFF, 0xC4});
    Put16(&out, 2 + 1 + 16 + count);
    out.push_back(static_cast<uint8_t>(kind << 4));
    out.insert(out.end(), table.bits + 1, table.bits + 17);
    out.insert(out.end(), table.huffval, table.huffval + count);
  }
  out.insert(out.end(), {0xFF, 0xDA});
  Put16(&out, 6 + 2 * static_cast<size_t>(scan.components));
  out.push_back(static_cast<uint8_t>(scan.components));
  for (int i = 0; i < scan.components; ++i) {
    out.push_back(static_cast<uint8_t>(scan.scan[i].id));
    out.push_back(0x00);
  }
  out.insert(out.end(), {0x00, 0x3F, 0x00});

  BitWriter writer(&out);
  int predictor[3] = {};
  McuBlocks blocks;
  for (int row = top; row < bottom; ++row)
    for (int column = left; column < right; ++column) {
      uint64_t end = 0;
      const size_t mcu = static_cast<size_t>(row) * scan.mcuColumns + static_cast<size_t>(column);
      if (dcOnly) {
        for (int i = 0; i < scan.components; ++i) {
          const ScanComponent& entry = scan.scan[i];
          const size_t columns = scan.mcuColumns * static_cast<size_t>(entry.horizontal);
          for (int b = 0; b < entry.horizontal * entry.vertical; ++b) {
            JCOEF* block = blocks.block[entry.frameIndex][b];
            std::memset(block, 0, 64 * sizeof(JCOEF));
            block[0] = scan.dc[entry.frameIndex][(static_cast<size_t>(row) * static_cast<size_t>(entry.vertical) +
                                                  static_cast<size_t>(b / entry.horizontal)) * columns +
                                                 static_cast<size_t>(column) * static_cast<size_t>(entry.horizontal) +
                                                 static_cast<size_t>(b % entry.horizontal)];
          }
        }
      } else if (!scan.Decode(mcu, &blocks, &end)) {
        return false;
      }
      for (int i = 0; i < scan.components; ++i)
        for (int b = 0; b < scan.scan[i].horizontal * scan.scan[i].vertical; ++b)
          if (!EncodeBlock(writer, blocks.block[scan.scan[i].frameIndex][b], &predictor[i], standard.dc, standard.ac))
            return false;
    }
  writer.Finish();
  out.insert(out.end(), {0xFF, 0xD9});
  return true;
}

}  // namespace

bool ExtractMcus(const BaselineScan& scan, int left, int top, int right, int bottom, std::vector<uint8_t>* file) {
  return WriteMcus(scan, left, top, right, bottom, false, file);
}

bool ExtractDcPicture(const BaselineScan& scan, std::vector<uint8_t>* file) {
  return WriteMcus(scan, 0, 0, static_cast<int>(scan.mcuColumns), static_cast<int>(scan.mcuRows), true, file);
}

bool SpliceBaselineScan(const BaselineScan& scan, const std::vector<uint8_t>& source,
                        const std::vector<uint8_t>& touched, const McuEncoder& encode,
                        const std::vector<const std::vector<uint8_t>*>& exifPayloads, std::vector<uint8_t>* output) {
  const size_t mcus = scan.mcuColumns * scan.mcuRows;
  if (source.size() != scan.sourceSize || touched.size() != mcus) return false;
  std::vector<uint8_t> head;
  size_t entropyStart = 0;
  if (!CopyHeader(source, exifPayloads, &head, &entropyStart)) return false;

  // Coded again: the touched MCUs, and the one after each in its interval
  // (its first DC differences change).
  struct Recoded {
    size_t index = 0;
    uint64_t end = 0;
    bool touched = false;
    McuBlocks blocks;
  };
  std::vector<Recoded> kept;
  for (size_t m = 0; m < mcus; ++m) {
    const bool after = m > 0 && touched[m - 1] && m % scan.perInterval != 0;
    if (!touched[m] && !after) continue;
    kept.emplace_back();
    Recoded& record = kept.back();
    record.index = m;
    record.touched = touched[m] != 0;
    if (!scan.Decode(m, &record.blocks, &record.end)) return false;
  }

  // New blocks for the touched MCUs; blocks beyond the picture's edge are
  // made as the library makes them (the DC of the block before, no AC).
  for (Recoded& record : kept) {
    if (!record.touched) continue;
    const int column = static_cast<int>(record.index % scan.mcuColumns);
    const int row = static_cast<int>(record.index / scan.mcuColumns);
    encode(column, row, &record.blocks);
    for (int i = 0; i < scan.components; ++i) {
      const ScanComponent& entry = scan.scan[i];
      for (int by = 0; by < entry.vertical; ++by)
        for (int bx = 0; bx < entry.horizontal; ++bx) {
          const int b = by * entry.horizontal + bx;
          if (column * entry.horizontal + bx < entry.widthInBlocks && row * entry.vertical + by < entry.heightInBlocks)
            continue;
          JCOEF* block = record.blocks.block[entry.frameIndex][b];
          const JCOEF dc = b > 0 ? record.blocks.block[entry.frameIndex][b - 1][0] : block[0];
          std::memset(block, 0, 64 * sizeof(JCOEF));
          block[0] = dc;
        }
    }
  }

  output->clear();
  output->reserve(source.size() + 1024);
  output->insert(output->end(), head.begin(), head.end());
  size_t next = 0;  // the first kept MCU not yet written
  for (size_t k = 0; k < scan.intervals.size(); ++k) {
    const Interval& interval = scan.intervals[k];
    if (next >= kept.size() || scan.IntervalOf(kept[next].index) != k) {
      output->insert(output->end(), source.begin() + static_cast<std::ptrdiff_t>(interval.rawBegin),
                     source.begin() + static_cast<std::ptrdiff_t>(interval.rawEnd));
    } else {
      BitWriter writer(output);
      uint64_t copied = uint64_t{interval.cleanBegin} * 8;
      int last[3] = {};  // the DCs of the MCU coded last, when it was a touched one
      bool lastTouched = false;
      size_t lastIndex = 0;
      for (; next < kept.size() && scan.IntervalOf(kept[next].index) == k; ++next) {
        const Recoded& record = kept[next];
        writer.Copy(scan.clean.data(), copied, scan.mcuBegin[record.index]);
        int predictor[3];
        const bool afterNew = lastTouched && lastIndex + 1 == record.index;
        for (int i = 0; i < scan.components; ++i)
          predictor[i] = afterNew ? last[i] : scan.mcuPredictor[record.index * 3 + static_cast<size_t>(i)];
        for (int i = 0; i < scan.components; ++i) {
          const ScanComponent& entry = scan.scan[i];
          for (int b = 0; b < entry.horizontal * entry.vertical; ++b)
            if (!EncodeBlock(writer, record.blocks.block[entry.frameIndex][b], &predictor[i], scan.Dc(i), scan.Ac(i)))
              return false;
        }
        std::copy(predictor, predictor + 3, last);
        lastIndex = record.index;
        lastTouched = record.touched;
        copied = record.end;
      }
      writer.Copy(scan.clean.data(), copied, interval.endBit);
      writer.Finish();
    }
    if (interval.marker != 0) output->insert(output->end(), {0xFF, interval.marker});
  }
  output->insert(output->end(), {0xFF, 0xD9});
  return true;
}

}  // namespace redeye::tool

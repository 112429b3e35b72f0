/*
 * Finds how a picture must be turned or mirrored for display, and translates sizes and pixel
 * positions accordingly. The number ParseExifOrientation returns is what the two mapping functions
 * take; they keep no state and treat a number outside 2 to 8 as upright.
 */
#include "tools/files/Exif.h"

#include <cstddef>

namespace redeye::tool {

int ParseExifOrientation(const std::vector<uint8_t>& exif) {
  const size_t size = exif.size();
  if (size < 8) return 1;
  const uint8_t* data = exif.data();
  bool little;
  if (data[0] == 'I' && data[1] == 'I') little = true;
  else if (data[0] == 'M' && data[1] == 'M') little = false;
  else return 1;
  // Neither reader checks bounds, so each offset must be proved to lie inside the block before the
  // call.
  auto read16 = [&](size_t offset) -> uint32_t {
    return little ? uint32_t{data[offset]} | uint32_t{data[offset + 1]} << 8
                  : uint32_t{data[offset]} << 8 | uint32_t{data[offset + 1]};
  };
  auto read32 = [&](size_t offset) -> uint32_t {
    return little ? read16(offset) | read16(offset + 2) << 16 : read16(offset) << 16 | read16(offset + 2);
  };
  if (read16(2) != 42) return 1;
  uint32_t ifdOffset = read32(4);
  // The size is at least 8 here, so size - 2 cannot wrap, and the two bytes of the entry count are
  // sure to exist.
  if (ifdOffset < 8 || ifdOffset > size - 2) return 1;
  uint32_t entryCount = read16(ifdOffset);
  for (uint32_t entry = 0; entry < entryCount; ++entry) {
    // Entries are 12 bytes long and follow the two-byte count: with the IFD at 8, entry 1 starts
    // at 8 + 2 + 12 = 22.
    uint64_t at = uint64_t{ifdOffset} + 2 + uint64_t{entry} * 12;
    if (at + 12 > size) return 1;
    uint32_t tag = read16(static_cast<size_t>(at));
    if (tag != 0x0112) continue;
    uint32_t type = read16(static_cast<size_t>(at) + 2);
    uint32_t count = read32(static_cast<size_t>(at) + 4);
    if (type != 3 || count != 1) return 1;  // a SHORT, one value, stored in the entry itself
    // A SHORT fills the first two bytes of the four-byte value field in either byte order; a
    // 32-bit read of a big-endian 6 would give 0x60000.
    uint32_t value = read16(static_cast<size_t>(at) + 8);
    return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
  }
  return 1;
}

void DisplayedSize(int orientation, int32_t storedWidth, int32_t storedHeight, int32_t* displayedWidth,
                   int32_t* displayedHeight) {
  bool swapped = orientation >= 5 && orientation <= 8;
  *displayedWidth = swapped ? storedHeight : storedWidth;
  *displayedHeight = swapped ? storedWidth : storedHeight;
}

void DisplayedToStored(int orientation, int32_t storedWidth, int32_t storedHeight, int64_t displayedColumn,
                       int64_t displayedRow, int64_t* storedColumn, int64_t* storedRow) {
  const int64_t lastColumn = storedWidth - 1;
  const int64_t lastRow = storedHeight - 1;
  int64_t column = displayedColumn;
  int64_t row = displayedRow;
  switch (orientation) {
    case 2: column = lastColumn - displayedColumn; break;                                   // mirrored left-right
    case 3: column = lastColumn - displayedColumn; row = lastRow - displayedRow; break;    // turned 180
    case 4: row = lastRow - displayedRow; break;                                           // mirrored top-bottom
    case 5: column = displayedRow; row = displayedColumn; break;                           // transposed
    // For a stored picture of 4 by 3, the displayed top-left pixel comes from column 0, row 2, the
    // stored bottom-left.
    case 6: column = displayedRow; row = lastRow - displayedColumn; break;                 // shown turned 90 clockwise
    case 7: column = lastColumn - displayedRow; row = lastRow - displayedColumn; break;    // transverse
    case 8: column = lastColumn - displayedRow; row = displayedColumn; break;              // shown turned 90 anticlockwise
    default: break;
  }
  *storedColumn = column;
  *storedRow = row;
}


}  // namespace redeye::tool

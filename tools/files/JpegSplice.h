// The block patch at the level of the coded data, for the common camera file:
// one baseline Huffman scan of every component. Only the MCUs that hold
// corrected blocks (and the MCU after each, whose first DC difference
// changes) are coded again, with the source's own Huffman tables; every other
// bit of the scan is copied, and so are the source's marker segments (tables,
// APPn, COM) in their order. Internal to files/ (JpegPatch.cpp).
#ifndef REDEYE_TOOLS_FILES_JPEGSPLICE_H
#define REDEYE_TOOLS_FILES_JPEGSPLICE_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

#include <jpeglib.h>

namespace redeye::tool {

// The blocks of one MCU: block[c][by * h + bx] is block (bx, by) of the h by
// v blocks of component c (frame order), coefficients in natural order.
struct McuBlocks {
  JCOEF block[3][10][64];
};

// Fills the new blocks of MCU (column, row).
using McuEncoder = std::function<void(int mcuColumn, int mcuRow, McuBlocks* blocks)>;

// `header` has read `source`'s header (jpeg_read_header) and nothing more.
// `touched` flags the MCUs to code again (row-major, mcuColumns * mcuRows of
// the interleaved scan). `exifPayloads[k]`, when not null, replaces the
// payload of the k-th EXIF APP1 segment. Returns false, writing nothing, when
// the source is not such a scan, when its coded data is not exactly as the
// format wants it, or when a new block needs a code the source's tables lack:
// the caller then takes the library's way.
bool SpliceBaselineScan(const std::vector<uint8_t>& source, const jpeg_decompress_struct& header,
                        const std::vector<uint8_t>& touched, const McuEncoder& encode,
                        const std::vector<const std::vector<uint8_t>*>& exifPayloads, std::vector<uint8_t>* output);

}  // namespace redeye::tool

#endif

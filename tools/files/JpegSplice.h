// The block patch at the level of the coded data, for the common camera file:
// one baseline Huffman scan of every component. Only the MCUs that hold
// corrected blocks (and the MCU after each, whose first DC difference
// changes) are coded again, with the source's own Huffman tables; every other
// bit of the scan is copied, and so are the source's marker segments (tables,
// APPn, COM) in their order. The same reading of the scan gives the band
// decode its MCUs (JpegFile.cpp). Internal to files/.
#ifndef REDEYE_TOOLS_FILES_JPEGSPLICE_H
#define REDEYE_TOOLS_FILES_JPEGSPLICE_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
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

// Where every MCU of one baseline Huffman scan starts and the DC predictors
// there, with the coded data unstuffed: read once, used by the band decode
// and by the patch.
struct BaselineScan;

// Reads every block of `source`'s scan (`header` has read its header with
// jpeg_read_header and nothing more). Null when the source is not one baseline
// Huffman scan of its one or three components, or when anything in its coded
// data is not exactly as the format wants it (damage included): the caller
// then takes the library's way, which words the fault.
std::shared_ptr<const BaselineScan> IndexBaselineScan(const std::vector<uint8_t>& source,
                                                      const jpeg_decompress_struct& header);

// The MCUs [left, right) x [top, bottom) of the scan as a JPEG of their own:
// the same coefficients, quantisation and sampling, standard Huffman tables.
// Its decoded pixels are the source's, away from its own edges. False when a
// DC difference at a new neighbour cannot be coded.
bool ExtractMcus(const BaselineScan& scan, int left, int top, int right, int bottom, std::vector<uint8_t>* file);

// The whole scan with every block's AC coefficients left out, as a JPEG of
// its own: decoded at 1/8 scale it gives what the library's 1/8 decode of the
// source gives (that decode reads the DC coefficients alone).
bool ExtractDcPicture(const BaselineScan& scan, std::vector<uint8_t>* file);

// The source with the `touched` MCUs (row-major over the scan's MCUs) coded
// again from `encode`, and the k-th EXIF APP1 payload replaced by
// `exifPayloads[k]` where that is not null. False, writing nothing, when the
// scan was not read from `source` or a new block needs a code the source's
// tables lack.
bool SpliceBaselineScan(const BaselineScan& scan, const std::vector<uint8_t>& source,
                        const std::vector<uint8_t>& touched, const McuEncoder& encode,
                        const std::vector<const std::vector<uint8_t>*>& exifPayloads, std::vector<uint8_t>* output);

}  // namespace redeye::tool

#endif

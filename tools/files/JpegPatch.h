// Saving a corrected JPEG without loss outside the corrected eyes.
//
// A JPEG stores its picture as 8x8 blocks of quantised DCT coefficients, in
// groups of one iMCU (16x16 pixels for 4:2:0, 16x8 for 4:2:2, 8x8 for 4:4:4
// and greyscale). The patch reads the source's coefficients, re-encodes only
// the iMCUs that hold a changed pixel (or lie within one chroma sample of one,
// since the decoder's upsampling reads one sample beyond a block) from the
// corrected pixels, with the source's own quantisation tables and sampling,
// and writes the rest back unchanged. Also kept: the restart interval,
// arithmetic coding, the progressive scan script (or a standard progressive
// one where the source's cannot be replayed), Huffman tables that can code any
// block (otherwise the tables are optimised again, as the source's must have
// been), and every APPn and COM marker in its order. Internal to files/.
#ifndef REDEYE_TOOLS_FILES_JPEGPATCH_H
#define REDEYE_TOOLS_FILES_JPEGPATCH_H

#include <cstdint>
#include <string>
#include <vector>

#include "host/Rect.h"
#include "tools/files/ImageFile.h"

namespace redeye::tool {

// Returns the new file. `corrected` is the picture as stored in `source`
// (same dimensions), `changedStored` the rectangles of stored pixels that may
// differ from the source's decoded pixels; rectangles are clipped to the
// picture and may be empty. `replacementExif`, when not null, takes the place
// of the source's first EXIF APP1 block (the "Exif\0\0" prefix is added).
// Returns false with `*reason` set when this source cannot be patched (a
// colour space or sampling the patch does not handle): the caller then
// encodes the whole picture. Throws ImageFileError naming `path` when the
// source is damaged or the new file cannot be written.
//
// A source of one baseline Huffman scan has its coded data copied where no
// block changed (JpegSplice.h); `way` LibraryWrite writes every coefficient
// through the library instead, as for every other source.
enum class PatchWay { CopyCodedData, LibraryWrite };
bool PatchJpeg(const std::vector<uint8_t>& source, const DecodedImage& corrected,
               const std::vector<host::RECT>& changedStored, const std::vector<uint8_t>* replacementExif,
               const std::string& path, std::vector<uint8_t>* output, std::string* reason,
               PatchWay way = PatchWay::CopyCodedData);

}  // namespace redeye::tool

#endif

// EXIF blocks: the orientation tag and how it maps displayed pixels onto
// stored ones. The block is TIFF data ("II*\0" or "MM\0*"), without the
// "Exif\0\0" prefix a JPEG's APP1 marker carries.
#ifndef REDEYE_TOOLS_FILES_EXIF_H
#define REDEYE_TOOLS_FILES_EXIF_H

#include <cstdint>
#include <vector>

namespace redeye::tool {

// What a JPEG APP1 marker holding EXIF begins with.
inline constexpr char kExifPrefix[6] = {'E', 'x', 'i', 'f', 0, 0};

// Reads the orientation tag (0x0112) of IFD0 of a TIFF-form EXIF block.
// Returns 1 when the block is absent, malformed or holds no valid value.
int ParseExifOrientation(const std::vector<uint8_t>& exif);

// Maps a pixel of the picture as a viewer shows it (after EXIF orientation)
// onto the stored pixel. storedWidth and storedHeight are the file's own
// dimensions. REQUIRES: the pixel inside the displayed picture.
void DisplayedToStored(int orientation, int32_t storedWidth, int32_t storedHeight,
                       int64_t displayedColumn, int64_t displayedRow,
                       int64_t* storedColumn, int64_t* storedRow);

// The picture's dimensions as a viewer shows it: swapped for orientations 5 to 8.
void DisplayedSize(int orientation, int32_t storedWidth, int32_t storedHeight,
                   int32_t* displayedWidth, int32_t* displayedHeight);

}  // namespace redeye::tool

#endif

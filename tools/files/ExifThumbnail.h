// The JPEG thumbnail an EXIF block carries in IFD1, redrawn from the corrected
// picture so viewers that show the thumbnail do not show the red eyes again.
//
// The block is edited in place: the new thumbnail takes the old one's bytes
// (the rest zeroed) and only IFD1's length entry changes, so every offset,
// maker note and unknown tag stays byte for byte as it was. That is why our
// own reader suffices here: a library that re-lays out the block would move
// data that maker notes point into by absolute offsets.
#ifndef REDEYE_TOOLS_FILES_EXIFTHUMBNAIL_H
#define REDEYE_TOOLS_FILES_EXIFTHUMBNAIL_H

#include <cstdint>
#include <string>
#include <vector>

#include "tools/files/ImageFile.h"

namespace redeye::tool {

// Where IFD1's JPEG thumbnail lies in a TIFF-form EXIF block: the bytes
// [offset, offset + length) and the place of the length entry's value.
struct ExifThumbnailPlace {
  size_t offset = 0;
  size_t length = 0;
  size_t lengthValueAt = 0;
  size_t nextIfdPointerAt = 0;  // IFD0's pointer to IFD1
  bool little = true;
};

// False when the block has no IFD1 thumbnail (or none that can be located safely).
bool FindExifThumbnail(const std::vector<uint8_t>& exif, ExifThumbnailPlace* place);

enum class ThumbnailOutcome { Absent, Redrawn, Removed };

// Redraws the thumbnail of `*exif` from `picture` (its stored pixels, the
// orientation the thumbnail shares), at the old thumbnail's size, sampling
// and quantisation tables, coarser only where the old bytes would not hold
// it. Where that cannot be done (a thumbnail that is not a readable JPEG, of
// another shape than the picture, or one the old bytes cannot hold), the
// thumbnail is removed: its bytes zeroed and IFD1 unlinked. `*why` then says
// why in plain words.
ThumbnailOutcome RefreshExifThumbnail(std::vector<uint8_t>* exif, const DecodedImage& picture, std::string* why);

// The picture a thumbnail is drawn from: `corrected` itself, or, for a photo
// decoded in bands (DecodedImage::partial with its 1/8 picture), that 1/8
// picture with the pixels of every changed rectangle (stored pixels) averaged
// in from `corrected`, made in `*storage`.
const DecodedImage& ThumbnailPicture(const DecodedImage& corrected, const std::vector<host::RECT>& changedStored,
                                     DecodedImage* storage);

}  // namespace redeye::tool

#endif

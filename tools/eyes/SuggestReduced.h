// The reduced copy the suggestions search (OpenCV; included by the
// suggestion sources only).
#ifndef REDEYE_TOOLS_EYES_SUGGESTREDUCED_H
#define REDEYE_TOOLS_EYES_SUGGESTREDUCED_H

#include <vector>

#include <opencv2/core.hpp>

#include "tools/edit/PhotoEdit.h"
#include "tools/eyes/SuggestPupils.h"

namespace redeye::tool {

// The longest side of the copy the whole-photo search for red blobs scans.
inline constexpr int kBlobCopyLongSide = 1600;

// A picture shrunk by area averaging, rows from the top, blue-green-red.
struct ReducedPicture {
  cv::Mat bgr;
  double scale = 1.0;  // copy pixels per picture pixel (at most 1)
};

// The picture itself when its longer side is at most `longSide`, else shrunk to it.
ReducedPicture ReduceForSuggestions(const PictureView& picture, int longSide = kBlobCopyLongSide);

// Round red blobs over the whole picture with an eye's surroundings (a ring
// not red, darker or iris-coloured, a glint, a partner pupil nearby), scored
// strictly. Blobs whose centre lies in one of `skip` are not looked at. The
// blobs are found on `reduced` (a copy of `picture`); the seeds are then
// checked at full size.
std::vector<Suggestion> FindRedBlobPupils(const ReducedPicture& reduced, const PictureView& picture,
                                          const std::vector<PixelBox>& skip);

}  // namespace redeye::tool

#endif

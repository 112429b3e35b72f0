// The pupil half of the suggestions: given where eyes are (or nothing), find
// the red pupils and say how sure we are. The face and eye detector is in
// SuggestEyes.cpp; everything here works on the picture alone, so drawn
// scenes test it whether or not a detector would see a face in them.
//
// Every candidate is confirmed by the filter itself: CheckPupilAt runs the
// filter's per-eye step at the candidate on a scratch copy of its region and
// measures the colour of what it would correct against a ring around it.
#ifndef REDEYE_TOOLS_EYES_SUGGESTPUPILS_H
#define REDEYE_TOOLS_EYES_SUGGESTPUPILS_H

#include <cstdint>
#include <vector>

#include "tools/edit/PhotoEdit.h"
#include "tools/eyes/Suggest.h"

namespace redeye::tool {

// A rectangle of the picture, pixels from the top-left.
struct PixelBox {
  double left = 0.0;
  double top = 0.0;
  double width = 0.0;
  double height = 0.0;
};

// Where an eye probably is: a box from the eye detector, or the place of an
// eye in a face box where the eye detector found none.
struct EyeBox {
  PixelBox box;
  bool fromEyeDetector = true;
};

// What the filter's dry run at one seed found, and the colour around it.
struct PupilCheck {
  bool confirmed = false;       // a round red pupil found, or a disc of radius 3 or more that stayed in red
  bool searchAccepted = false;  // the filter's search found a round pupil (not its disc fallback)
  bool snapped = false;         // measured on the pupil of the edit's snapping plan (a round red
                                // region its seeds correct), not at one seed
  bool reachesRegionEdge = false;  // what it found touches the edge of the filter's region
  double column = 0.0;          // the centre of what it found (picture pixels)
  double row = 0.0;
  double radius = 0.0;          // its radius, from its area
  double circularity = 0.0;     // the search's outline test (1 is a circle), 0 for a disc
  // Redness R^2 / (G^2 + B^2 + 1), capped at 16; luma 0..255.
  double innerRedness = 0.0;    // median over what it found
  double ringRedness = 0.0;     // median over the ring from 1.6 to 2.6 radii
  double ringRedFraction = 0.0; // ring pixels at least half as red as the inside
  double innerGreenOverBlue = 0.0;  // median of (green - blue) / red inside: above 0 is orange (skin, a brown iris)
  double innerLuma = 0.0;
  double ringLuma = 0.0;
  bool glint = false;           // a bright, nearly white spot inside or on its edge
};

// Runs the filter's per-eye step at (column, row) on a copy of its region and
// measures what it would correct. Never changes the picture. With
// onlyRoundPupils, a seed the search refuses is left unmeasured (confirmed false).
// REQUIRES: 0 <= column < width, 0 <= row < height.
PupilCheck CheckPupilAt(const PictureView& picture, int64_t column, int64_t row, bool onlyRoundPupils = false);

// Confidence 0..1 of a checked candidate inside an eye box (0: not a pupil).
double ScoreInEyeBox(const PupilCheck& check, const EyeBox& eye);

// Red pupils inside the given eye boxes: the reddest compact spots of each box
// tried as seeds, the best confirmed one kept per box. Confidence unfiltered.
std::vector<Suggestion> FindPupilsInEyeBoxes(const PictureView& picture, const std::vector<EyeBox>& eyes);

// The whole-picture search for round red blobs is FindRedBlobPupils
// (SuggestReduced.h), on the reduced copy the face search shares.

// One suggestion per pupil (a weaker one whose centre lies within the radius
// of a stronger one is dropped), those below minConfidence removed, best first.
std::vector<Suggestion> MergeSuggestions(std::vector<Suggestion> suggestions, double minConfidence);

}  // namespace redeye::tool

#endif

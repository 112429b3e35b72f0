// Where a rough mark really points: the red pupil near it, and the seeds that
// make the filter correct that pupil.
//
// A mark means "the pupil is about here". Within the snapping radius of the
// mark the tool looks for strong red and follows each red region it meets
// (RedRegion). Regions that are no pupil (ClassifyPupilShape: cut off, too
// wide, elongated, ragged, sitting in more red) are passed over, and so are
// specks far smaller than the largest candidate. The candidates, the one
// holding the mark first, then nearest first, are tried in turn: for each the
// tool tries seeds with the filter's own search on a copy of their region
// (SeedTrial) and keeps the seed whose correction removes the most red
// without greying anything beyond the pupil's rim. The first candidate the
// filter's search takes for a round pupil wins, else the first that could be
// corrected at all. When one seed leaves red (a pupil wider than the filter's
// window), more seeds are added where the most red is left, until at most 3%
// of it remains or four seeds in a row gain too little. Inside a pupil as
// wide as the filter's window its search refuses, so those seeds are tried
// with the filter's fallback disc alone (TryFallbackDisc), at a fraction of a
// full trial's cost; the edit then measures what the filter really did.
#ifndef REDEYE_TOOLS_EYES_PUPILSNAP_H
#define REDEYE_TOOLS_EYES_PUPILSNAP_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/eyes/RedRegion.h"
#include "tools/eyes/SeedTrial.h"

namespace redeye::tool {

struct SnapSettings {
  int32_t radius = 12;           // how far from the mark red is looked for
  int32_t searchBox = 160;       // half side of the box a red region is followed in
  int32_t largestDiameter = 300; // a red region wider than this is not a pupil
  int maxSeeds = 24;             // seeds for one pupil at most (more for a pupil of over 36000 red pixels:
                                 // one per 1500)
  int maxTrials = 48;            // filter trials for one pupil at most (at least twice the seeds)
};

// The settings for a picture: a radius of 12 pixels, or 1/150 of the longer
// side when larger (a click a few screen pixels off, on a picture shown to
// fit the screen); a pupil at most two thirds of the shorter side across
// (160 to 600 pixels), and a box that holds such a pupil around the mark.
SnapSettings SnapSettingsFor(int32_t width, int32_t height);

// The narrowest rim around a pupil (holes filled) where the filter may grey:
// its softened mask reaches 2 pixels beyond the mask it found.
inline constexpr int32_t kRimPixels = 3;

enum class PlanKind {
  Pupil,      // seeds found: the filter corrects the pupil with them
  NoRed,      // no strong red within the radius
  NotAPupil,  // red near the mark, but no region of it is pupil-like
  Refused,    // a pupil, but no seed corrects it without greying around it
};

struct EyePlan {
  PlanKind kind = PlanKind::NoRed;
  std::optional<RedRegion> pupil;       // the pupil (or, for NotAPupil, the red nearest the mark)
  PupilShape shape = PupilShape::Round; // of `pupil`
  std::vector<SeedTrial> seeds;         // in the order they are given to the filter
  int64_t redFixed = 0;                 // pupil red pixels no longer red after the trials
  int64_t greyedOutside = 0;            // pixels greyed beyond the rim by the seeds kept
  int trials = 0;                       // filter trials made
  bool memoryFailed = false;            // a trial could not get the filter's working memory
};

// Plans one mark at (markX, markY), picture pixels inside the picture.
EyePlan PlanEye(const PixelGrid& picture, double markX, double markY, const SnapSettings& settings);

// The mark as given, one seed at floor(markX), floor(markY): what the filter
// does there, and the red region at or nearest the mark for measuring it.
EyePlan PlanExact(const PixelGrid& picture, double markX, double markY, const SnapSettings& settings);

// Pixels greyed by `trial` beyond the rim of `pupil` (see RedRegion::rim)
// that were not reddish (the pupil's own darker edge): their chroma fell by
// 16 or more. Without a pupil, every pixel greyed.
int64_t GreyedOutside(const PixelGrid& picture, const SeedTrial& trial, const RedRegion* pupil);

// How many greyed pixels beyond the rim a correction may leave: the blur of
// the filter's mask softens a few pixels of iris.
int64_t GreyedOutsideAllowance(const RedRegion& pupil);

}  // namespace redeye::tool

#endif

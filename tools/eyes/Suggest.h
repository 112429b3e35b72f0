// Suggested marks: where the red pupils of a photo probably are, for the user
// (or `fix --auto`) to confirm. A suggestion is an ordinary mark; correcting it
// goes through the same edit as a mark the user clicked.
//
// How: faces are found with a cascade detector on a reduced copy of the photo,
// eyes inside each face with the eye cascades (plain and behind glasses). In
// every eye box the reddest compact spots are tried as seeds of the filter's
// own search (a dry run on a scratch copy): a round red pupil found there, or
// a disc that stays inside red, becomes a suggestion whose confidence says
// how red, round and set apart from its surroundings it is. Red pupils of
// faces the detector misses (turned, tilted, small faces) are looked for over
// the whole photo as round red blobs with a dark or iris-coloured ring and a
// glint, scored more strictly since nothing says a face is there.
//
// Only this part of the tool uses OpenCV; a build without it still has the
// declarations, and SuggestEyes then throws SuggestUnavailable.
#ifndef REDEYE_TOOLS_EYES_SUGGEST_H
#define REDEYE_TOOLS_EYES_SUGGEST_H

#include <stdexcept>
#include <string>
#include <vector>

#include "tools/edit/PhotoEdit.h"

namespace redeye::tool {

// What the shipped suggestions keep by default (0..1).
inline constexpr double kDefaultMinConfidence = 0.5;

struct SuggestOptions {
  double minConfidence = kDefaultMinConfidence;  // suggestions below this are dropped
  // Folder holding the cascade files. Empty: $REDEYE_CASCADES when set, else
  // /usr/share/opencv4 (where Debian's opencv-data puts them); the files are
  // looked for there and in its haarcascades/ and lbpcascades/ subfolders.
  std::string cascadeFolder;
  bool useDetector = true;  // false: only the whole-photo search for red pupils (tests, faces-free scenes)
};

// Which search found a suggestion.
enum class SuggestionSource {
  EyeBox,   // inside an eye (or a face) the detector found
  RedBlob,  // the whole-photo search for round red pupils
};

// "eye" or "blob", the words of the JSON and the reports.
const char* SuggestionSourceName(SuggestionSource source);

struct Suggestion {
  double column = 0.0;      // the pupil's centre, picture pixels (as a viewer shows it)
  double row = 0.0;
  double radius = 0.0;      // about the pupil's radius in pixels
  double confidence = 0.0;  // 0..1: how sure the tool is that this is a red pupil
  SuggestionSource source = SuggestionSource::EyeBox;
};

// The build has no suggestions (made without OpenCV).
class SuggestUnavailable : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// The detector could not be set up (cascade files missing or unreadable); the
// message names the folder and the setting that moves it.
class SuggestError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// True when this build can make suggestions.
bool SuggestionsAvailable();

// The worker threads the detector may use (OpenCV's pool, process-wide); 1
// runs everything on the calling thread. Without suggestions, nothing.
void SetSuggestionThreads(int threads);

// The message a face of the tool shows when the build has none.
inline constexpr const char* kNoSuggestionsMessage =
    "this build has no suggested marks (it was made without OpenCV); give the eyes with --eye instead";

// Suggested marks for a picture, best first, at most one per pupil, each at
// least options.minConfidence. An empty list for a photo without red pupils
// (or a grey one). Time and memory are bounded whatever the picture's size:
// the detector and the whole-photo search work on reduced copies.
// Throws SuggestUnavailable (no OpenCV) and SuggestError (cascades missing).
// REQUIRES: picture as for RunEdit.
std::vector<Suggestion> SuggestEyes(const PictureView& picture, const SuggestOptions& options = {});

}  // namespace redeye::tool

#endif

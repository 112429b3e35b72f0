// The edit at the centre of every face of the tool (fix, batch, the page, the
// GIMP and Python hosts): a picture, the user's marks and options in; the
// corrected picture, one outcome per eye and the parameter text that replays
// the filter's part out.
//
// Everything the edit decides (where a rough mark really points, extra marks
// for a pupil wider than the filter's window) reaches the filter as an
// ordinary parameter text, so any host replaying that text gets the same
// pixels. Only --darken is applied after the filter, and a replay does not
// repeat it.
//
// Coordinates are pixels of the picture as a viewer shows it (EXIF orientation
// already applied by the caller): column and row from the top-left.
#ifndef REDEYE_TOOLS_EDIT_PHOTOEDIT_H
#define REDEYE_TOOLS_EDIT_PHOTOEDIT_H

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/Rect.h"
#include "redeye/CorrectEye.h"
#include "redeye/EyePoint.h"
#include "redeye/ImageFilter.h"

namespace redeye::tool {

// Where RunEdit keeps the plan it made for each mark (where the pupil is, the
// seeds it gets), for later runs on the same picture: the edit page runs the
// whole edit again on every click, and only the new mark needs planning.
// Reusing a plan gives exactly the result of making it again. Safe to share
// between threads. Only for runs on one and the same picture.
class EditPlanCache;
std::shared_ptr<EditPlanCache> MakeEditPlanCache();

// How one eye came out, measured on the result.
enum class EyeStatus { Corrected, Partly, NotCorrected };

// "corrected", "partly" or "not corrected": the words of the reports and the JSON.
const char* StatusName(EyeStatus status);

// The worse of two statuses (NotCorrected is the worst).
EyeStatus WorseStatus(EyeStatus a, EyeStatus b);

// A picture in the filter's layout: Packed DIB (rows bottom-up, blue, green,
// red, rows padded to 4 bytes), PackedDibStride(width) * height bytes.
struct PictureView {
  int32_t width = 0;
  int32_t height = 0;
  const uint8_t* pixels = nullptr;
};

// One mark: "the pupil is about here", in picture pixels (decimals allowed).
struct EditMark {
  double column = 0.0;
  double row = 0.0;
  std::string text;  // as the user gave it, for messages ("248,89")
};

struct EditRequest {
  std::vector<EditMark> marks;
  // A stored edit (a host's parameter text): replayed exactly, never moved,
  // its points fractions of this picture. Not together with `exact`.
  std::optional<std::string> paramText;
  bool exact = false;  // keep marks where given: no snapping, no extra marks, a disc where no pupil is
  int darken = 0;      // 0..100: pull the corrected pupils towards a dark pupil by this much
  // A host's loaded module (its CreateInstance, looked up with dlsym): the
  // corrected pixels and the filter's text are then that module's. Null: the
  // filter built into this program. See RunFilter.
  CreateInstanceFunction createInstance = nullptr;
  // How far from a mark the pupil is looked for; 0: the default for the
  // picture's size (12 pixels, more on large pictures).
  int32_t snapRadius = 0;
  // Plans of earlier runs on this same picture (see EditPlanCache); null: none kept.
  std::shared_ptr<EditPlanCache> planCache;
};

// A request that cannot be carried out (mark outside the picture, a darken
// amount out of range, --exact with a parameter text, an unreadable text).
// The message names the argument and says what to do; nothing was corrected.
class EditError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

struct EyeResult {
  size_t index = 0;            // 1-based, in the order of the marks (or of the text's points)
  bool fromMark = false;       // a mark (else a point of a parameter text)
  std::string markText;        // the mark as given, or "PT<x>,<y>"
  double markColumn = 0.0;     // the mark as given, picture pixels
  double markRow = 0.0;
  int64_t column = 0;          // where the filter was seeded for this eye (after snapping)
  int64_t row = 0;
  bool moved = false;          // snapping moved the mark
  double radius = 0.0;         // about the corrected pupil's radius in pixels (for drawing a circle)
  // The filter points this eye became (one, or several for a pupil wider than
  // the window; none when the tool left the eye alone) and the engine's report
  // for each.
  std::vector<EyePoint> points;
  std::vector<EyeReport> reports;
  EyeStatus status = EyeStatus::NotCorrected;
  double redLeft = 1.0;        // fraction of the pupil's red pixels still red on the result
  int64_t pupilRedPixels = 0;  // red pixels of the pupil measured in the input
  std::string reason;          // why partly or not corrected, in plain words; empty when corrected
  std::vector<std::string> advice;  // what the user could do, in plain words
  bool duplicate = false;      // the same pupil as an earlier mark: corrected once, reported there
  size_t duplicateOf = 0;      // that earlier eye's index, when duplicate
  int64_t greyedOutside = 0;   // pixels the correction greyed beyond the pupil's rim (iris, lid, skin)
  bool noColour = false;       // the picture has no colour around the mark (a grey picture)
};

struct EditResult {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> pixels;   // the corrected picture, same layout as the input
  std::vector<EyeResult> eyes;
  std::string paramText;         // the parameter text given to the filter: replays the edit (without darken)
  std::string filterParams;      // the filter's own GetParams after the run
  EyeStatus status = EyeStatus::Corrected;  // the worst of the eyes (Corrected when there are none)
  // Rectangles of the picture (top-left origin, right/bottom exclusive) that
  // hold every pixel the edit changed; lossless savers re-encode only these.
  std::vector<host::RECT> changed;
  std::vector<std::string> notes;
};

// Runs the edit. Throws EditError for a request that cannot be carried out
// and FilterRunError when the filter itself fails; never changes `picture`.
// REQUIRES: picture.pixels holds PackedDibStride(width) * height bytes, width and height positive.
EditResult RunEdit(const PictureView& picture, const EditRequest& request);

}  // namespace redeye::tool

#endif

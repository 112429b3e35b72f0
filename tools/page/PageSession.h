// One editing session of `redeye edit`: the photo the user named, the marks
// and darken amount placed on it, their undo and redo history, and the
// corrected preview of the current marks.
//
// The photo is read once, at the start, and shown as a viewer shows it (EXIF
// orientation applied); marks are pixels of that picture. Every change runs
// the shared edit (RunEdit) on the whole picture, exactly as `redeye fix`
// does, and keeps the outcome; the page gets a screen-sized rendition of the
// photo once and then, per change, only the corrected tiles around the eyes.
//
// The session reads no file but the photo and writes no file but the output
// named at the start (through the fix command's own code, so the saved file
// is the one `redeye fix PHOTO OUTPUT --eye ...` writes). All members lock
// one mutex: two tabs on one session see the later action win.
#ifndef REDEYE_TOOLS_PAGE_PAGESESSION_H
#define REDEYE_TOOLS_PAGE_PAGESESSION_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/edit/PhotoEdit.h"
#include "tools/files/ImageFile.h"
#include "tools/page/PageRequests.h"

namespace redeye::tool::page {

// The longer side of the rendition the page first shows.
inline constexpr int32_t kRenditionSide = 2048;

struct SessionOptions {
  std::string photo;   // the file to edit (read once)
  std::string output;  // where Save writes; empty: DefaultOutputPath of the photo
  bool force = false;  // Save may replace an existing output
};

struct SaveOutcome {
  bool saved = false;
  std::string message;  // what was written where, or why nothing was
};

class PageSession {
public:
  // Reads the photo. Throws ImageFileError when it cannot be read.
  explicit PageSession(SessionOptions options);

  int32_t Width() const { return width_; }
  int32_t Height() const { return height_; }
  const std::string& Output() const { return options_.output; }

  // The whole state as JSON: picture size, marks, darken, per-eye outcomes,
  // parameter text, undo/redo availability and the corrected tiles.
  std::string StateJson();
  uint64_t Version();

  // A new set of marks and darken amount (the previous one goes on the undo
  // list). False with a message when the edit refuses it; nothing changes then.
  bool Apply(const EditBody& edit, std::string* error);
  bool Undo();
  bool Redo();

  // Writes the output for the current marks.
  SaveOutcome Save();

  // A rectangle of the photo as shown, uncorrected and at full resolution, as
  // JPEG bytes: what the page lays under the corrected tiles when zoomed in.
  // REQUIRES: the rectangle inside the picture.
  std::vector<uint8_t> ViewJpeg(const ViewRect& rect) const;

  // The photo, screen-sized, as JPEG bytes, and its size.
  const std::vector<uint8_t>& Rendition() const { return rendition_; }

  // The suggested marks of the photo as a JSON array of {"column","row",
  // "radius","confidence"} (picture pixels); worked out on the first call and
  // kept. "[]" in a build without suggestions or when they cannot be made.
  std::string SuggestionsJson();

private:
  struct EditState {
    std::vector<MarkPosition> marks;
    int darken = 0;
    bool exact = false;
  };

  void Compute(const EditState& state, EditResult* result) const;
  void BuildStateJson();

  SessionOptions options_;
  int32_t width_ = 0;
  int32_t height_ = 0;
  std::vector<uint8_t> picture_;  // the displayed picture, Packed DIB
  std::shared_ptr<EditPlanCache> plans_ = MakeEditPlanCache();  // only the new mark is planned per click
  std::vector<uint8_t> rendition_;

  std::mutex mutex_;
  EditState state_;
  EditResult result_;
  std::vector<EditState> undo_;
  std::vector<EditState> redo_;
  uint64_t version_ = 1;
  bool wroteOutput_ = false;  // this session's own output may be replaced by a later save
  std::string stateJson_;
  std::once_flag suggested_;
  std::string suggestionsJson_ = "[]";
};

// Returns `photo` with "-fixed" before its extension ("dir/a.jpg" -> "dir/a-fixed.jpg");
// a name without a writable extension gets the extension of `format`.
std::string DefaultOutputPath(const std::string& photo, ImageFormat format);

}  // namespace redeye::tool::page

#endif

/*
 * Holds one photo being edited: its pixels, the current marks and settings, the undo and redo
 * stacks, and the JSON that describes it all to the page. Every change follows the same order:
 * compute the new result from the untouched picture, move the states between the stacks, raise the
 * version, rebuild the JSON. The mutex covers what changes; the picture is fixed after
 * construction and is read without it. Save does not write the computed preview but runs the fix
 * command on the photo's path with the current marks.
 */
#include "tools/page/PageSession.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>

#include <sys/stat.h>

#include "redeye/CorrectEye.h"
#include "tools/cli/Commands.h"
#include "tools/edit/FixPhoto.h"
#include "tools/eyes/EyeMarks.h"
#include "tools/eyes/Suggest.h"
#include "tools/page/PageJson.h"

namespace redeye::tool::page {

namespace {

// Undo reaches back this many changes.
constexpr size_t kHistoryDepth = 500;
// Tiles reach this far past the changed pixels, so their edges never show.
constexpr int32_t kTileMargin = 4;

// Three bytes become four digits of 6 bits each: 77, 97, 110 give the values 19, 22, 5, 46, so
// "TWFu". A shorter last group is filled with zero bits and padded: 77, 97 gives "TWE=" and 77
// alone gives "TQ==".
std::string Base64(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // The group has 24 bits, so the shift by 18 below leaves 6 and needs no mask.
    uint32_t group = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kDigits[group >> 18];
    out += kDigits[(group >> 12) & 63];
    out += kDigits[(group >> 6) & 63];
    out += kDigits[group & 63];
  }
  if (i < bytes.size()) {
    uint32_t group = uint32_t{bytes[i]} << 16;
    if (i + 1 < bytes.size()) group |= uint32_t{bytes[i + 1]} << 8;
    out += kDigits[group >> 18];
    out += kDigits[(group >> 12) & 63];
    out += i + 1 < bytes.size() ? kDigits[(group >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// A box-filtered reduction of the picture whose longer side is at most kRenditionSide, as JPEG.
std::vector<uint8_t> MakeRendition(const std::vector<uint8_t>& pixels, int32_t width, int32_t height) {
  const int32_t longer = std::max(width, height);
  DecodedImage small;
  // A picture that is small enough is never enlarged; its pixels are taken over with the same row
  // layout.
  if (longer <= kRenditionSide) {
    small.width = width;
    small.height = height;
    small.pixels = pixels;
  } else {
    // The product is formed in 64 bits to avoid overflow, and the minimum of 1 keeps a very narrow
    // picture from shrinking to nothing.
    small.width = std::max<int32_t>(1, static_cast<int32_t>(int64_t{width} * kRenditionSide / longer));
    small.height = std::max<int32_t>(1, static_cast<int32_t>(int64_t{height} * kRenditionSide / longer));
    const size_t stride = PackedDibStride(width);
    const size_t smallStride = PackedDibStride(small.width);
    small.pixels.assign(smallStride * static_cast<size_t>(small.height), 0);
    std::vector<uint32_t> sums(3 * static_cast<size_t>(small.width));
    std::vector<uint32_t> counts(static_cast<size_t>(small.width));
    for (int32_t smallRow = 0; smallRow < small.height; ++smallRow) {
      // Rows from the top; the buffers run bottom-up.
      const int32_t top = static_cast<int32_t>(int64_t{smallRow} * height / small.height);
      // Each box ends where the next begins, so every row is used exactly once: 10 rows reduced to
      // 4 give the ranges 0-2, 2-5, 5-7 and 7-10, with the end excluded.
      const int32_t bottom = std::max(top + 1, static_cast<int32_t>(int64_t{smallRow + 1} * height / small.height));
      std::fill(sums.begin(), sums.end(), 0u);
      std::fill(counts.begin(), counts.end(), 0u);
      for (int32_t row = top; row < bottom; ++row) {
        const uint8_t* line = pixels.data() + stride * static_cast<size_t>(height - 1 - row);
        int32_t smallColumn = 0;
        int32_t nextEdge = static_cast<int32_t>(int64_t{1} * width / small.width);
        for (int32_t column = 0; column < width; ++column) {
          // Moves on to the box that holds this column, using the same edges as for rows. The
          // second condition keeps the index within sums and counts.
          while (column >= nextEdge && smallColumn + 1 < small.width) {
            ++smallColumn;
            nextEdge = static_cast<int32_t>(int64_t{smallColumn + 1} * width / small.width);
          }
          uint32_t* sum = &sums[3 * static_cast<size_t>(smallColumn)];
          sum[0] += line[3 * column];
          sum[1] += line[3 * column + 1];
          sum[2] += line[3 * column + 2];
          ++counts[static_cast<size_t>(smallColumn)];
        }
      }
      uint8_t* out = small.pixels.data() + smallStride * static_cast<size_t>(small.height - 1 - smallRow);
      for (int32_t smallColumn = 0; smallColumn < small.width; ++smallColumn) {
        // Adding half the count below rounds to nearest instead of down: a sum of 7 over 2 pixels
        // gives (7 + 1) / 2 = 4.
        uint32_t count = std::max(1u, counts[static_cast<size_t>(smallColumn)]);
        for (int channel = 0; channel < 3; ++channel)
          out[3 * smallColumn + channel] =
              static_cast<uint8_t>((sums[3 * static_cast<size_t>(smallColumn) + channel] + count / 2) / count);
      }
    }
  }
  WriteOptions options;
  options.jpegQuality = 90;
  return EncodeImage(small, ImageFormat::Jpeg, options, "(rendition)");
}

// The changed rectangles widened by the margin, clipped, overlapping ones merged.
std::vector<host::RECT> TileRects(const std::vector<host::RECT>& changed, int32_t width, int32_t height) {
  std::vector<host::RECT> tiles;
  for (const host::RECT& rect : changed) {
    // Clipping comes with the widening, so a tile never reaches outside the picture and TilePng
    // can copy without checks of its own.
    host::RECT tile{std::max<int32_t>(0, rect.left - kTileMargin), std::max<int32_t>(0, rect.top - kTileMargin),
                    std::min<int32_t>(width, rect.right + kTileMargin),
                    std::min<int32_t>(height, rect.bottom + kTileMargin)};
    if (tile.right > tile.left && tile.bottom > tile.top) tiles.push_back(tile);
  }
  // A merged tile may now overlap one it was already compared with, so the search starts afresh
  // after each merge. It ends because each merge leaves one tile fewer.
  for (bool merged = true; merged;) {
    merged = false;
    for (size_t i = 0; i < tiles.size() && !merged; ++i) {
      for (size_t k = i + 1; k < tiles.size() && !merged; ++k) {
        host::RECT& a = tiles[i];
        const host::RECT& b = tiles[k];
        // Right and bottom are exclusive, so tiles that merely touch stay apart. For example,
        // columns 10-20 and 26-36 widen to 6-24 and 22-40, which overlap and, if their rows do
        // too, become 6-40; 30-40 would widen to 26-44 and stay separate.
        if (a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom) {
          a = {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
               std::max(a.bottom, b.bottom)};
          tiles.erase(tiles.begin() + static_cast<std::ptrdiff_t>(k));
          merged = true;
        }
      }
    }
  }
  return tiles;
}

// Cuts the tile out of the edited pixels, not the original ones. PNG is lossless, so the tile
// shows exactly what the edit produced.
std::vector<uint8_t> TilePng(const EditResult& result, const host::RECT& tile) {
  DecodedImage crop;
  crop.width = tile.right - tile.left;
  crop.height = tile.bottom - tile.top;
  const size_t stride = PackedDibStride(result.width);
  const size_t cropStride = PackedDibStride(crop.width);
  crop.pixels.assign(cropStride * static_cast<size_t>(crop.height), 0);
  for (int32_t row = 0; row < crop.height; ++row) {
    // tile.top counts from the top while the buffer runs bottom-up, so the row is flipped here and
    // again for the crop, each with its own height and stride.
    const uint8_t* in = result.pixels.data() + stride * static_cast<size_t>(result.height - 1 - (tile.top + row)) +
                        3 * static_cast<size_t>(tile.left);
    uint8_t* out = crop.pixels.data() + cropStride * static_cast<size_t>(crop.height - 1 - row);
    std::memcpy(out, in, 3 * static_cast<size_t>(crop.width));
  }
  return EncodeImage(crop, ImageFormat::Png, {}, "(tile)");
}

// Compute and Save both label marks with this, so the preview and the written file get identical
// mark entries.
std::string MarkText(const MarkPosition& mark) { return JsonNumber(mark.column) + "," + JsonNumber(mark.row); }

bool FileExists(const std::string& path) {
  struct stat info {};
  // lstat does not follow links, so a symbolic link counts as existing even when its target is
  // gone.
  return lstat(path.c_str(), &info) == 0;
}

}  // namespace

std::string DefaultOutputPath(const std::string& photo, ImageFormat format) {
  size_t slash = photo.rfind('/');
  size_t dot = photo.rfind('.');
  ImageFormat named;
  // The dot must belong to the file name and not be its first character after the slash:
  // "a/photo.jpg" gives "a/photo-fixed.jpg", while in "dir.v1/photo" the dot is part of the
  // directory and the ending is chosen from the format below.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1) &&
      FormatFromExtension(photo, &named))
    return photo.substr(0, dot) + "-fixed" + photo.substr(dot);
  const char* extension = format == ImageFormat::Jpeg ? ".jpg" : format == ImageFormat::Bmp ? ".bmp" : ".png";
  return photo + "-fixed" + extension;
}

PageSession::PageSession(SessionOptions options) : options_(std::move(options)) {
  // The steps build on one another: the default output name needs the decoded format, the
  // rendition and Compute need the picture and its size, and BuildStateJson needs the result.
  DecodedImage shown = ShownPicture(ReadPhoto(options_.photo, ReadLimits{}));
  if (options_.output.empty()) options_.output = DefaultOutputPath(options_.photo, shown.format);
  width_ = shown.width;
  height_ = shown.height;
  picture_ = std::move(shown.pixels);
  rendition_ = MakeRendition(picture_, width_, height_);
  Compute(state_, &result_);
  BuildStateJson();
}

// Always starts from picture_, never from an earlier result, so edits do not pile up and a state
// alone is enough to recreate its result. It writes only to *result, which lets callers try a
// state before adopting it.
void PageSession::Compute(const EditState& state, EditResult* result) const {
  EditRequest request;
  for (const MarkPosition& mark : state.marks) request.marks.push_back({mark.column, mark.row, MarkText(mark)});
  request.darken = state.darken;
  request.exact = state.exact;
  request.planCache = plans_;
  PictureView view{width_, height_, picture_.data()};
  *result = RunEdit(view, request);
}

// Reads the version, state, result and both stacks, so it must come after all of them are updated.
// Apart from the constructor, callers hold the mutex.
void PageSession::BuildStateJson() {
  std::string json = "{\"version\":" + std::to_string(version_) + ",\"width\":" + std::to_string(width_) +
                     ",\"height\":" + std::to_string(height_) + ",\"output\":" + JsonString(options_.output) +
                     ",\"darken\":" + std::to_string(state_.darken) +
                     ",\"exact\":" + (state_.exact ? "true" : "false") + ",\"marks\":[";
  for (size_t i = 0; i < state_.marks.size(); ++i)
    json += (i ? ",[" : "[") + JsonNumber(state_.marks[i].column) + "," + JsonNumber(state_.marks[i].row) + "]";
  json += "],\"eyes\":[";
  bool first = true;
  for (const EyeResult& eye : result_.eyes) {
    if (!first) json += ",";
    first = false;
    // Where to draw the eye's circle: amid the filter points it became (several for a large pupil).
    double centreColumn = eye.column + 0.5, centreRow = eye.row + 0.5;
    // The centre is the mean of the seed pixels' middles: seeds in columns 10 and 13 give (10.5 +
    // 13.5) / 2 = 12. An eye without points keeps the middle of its own pixel.
    if (!eye.points.empty()) {
      double sumX = 0, sumY = 0;
      for (const EyePoint& point : eye.points) {
        int32_t seedColumn = 0, seedRow = 0;
        EngineSeed(width_, point.x, &seedColumn);
        EngineSeed(height_, point.y, &seedRow);
        sumX += seedColumn + 0.5;
        sumY += seedRow + 0.5;
      }
      centreColumn = sumX / static_cast<double>(eye.points.size());
      centreRow = sumY / static_cast<double>(eye.points.size());
    }
    json += "{\"index\":" + std::to_string(eye.index) + ",\"markColumn\":" + JsonNumber(eye.markColumn) +
            ",\"markRow\":" + JsonNumber(eye.markRow) + ",\"column\":" + std::to_string(eye.column) +
            ",\"row\":" + std::to_string(eye.row) + ",\"centreColumn\":" + JsonNumber(centreColumn) + ",\"centreRow\":" + JsonNumber(centreRow) +
            ",\"moved\":" + (eye.moved ? "true" : "false") +
            ",\"radius\":" + JsonNumber(eye.radius) + ",\"status\":" + JsonString(StatusName(eye.status)) +
            ",\"redLeft\":" + JsonNumber(eye.redLeft) + ",\"duplicate\":" + (eye.duplicate ? "true" : "false") +
            ",\"reason\":" + JsonString(eye.reason) + ",\"advice\":[";
    for (size_t k = 0; k < eye.advice.size(); ++k) json += (k ? "," : "") + JsonString(eye.advice[k]);
    json += "]}";
  }
  json += "],\"status\":" + JsonString(result_.eyes.empty() ? "" : StatusName(result_.status)) +
          ",\"paramText\":" + JsonString(result_.eyes.empty() ? "" : result_.paramText) +
          ",\"canUndo\":" + (undo_.empty() ? "false" : "true") + ",\"canRedo\":" + (redo_.empty() ? "false" : "true") +
          ",\"tiles\":[";
  first = true;
  // Tile positions and sizes are in pixels of the full picture, not of the reduced rendition. The
  // pixels travel inside the JSON, so a state and its tiles always belong together.
  for (const host::RECT& tile : TileRects(result_.changed, width_, height_)) {
    if (!first) json += ",";
    first = false;
    json += "{\"x\":" + std::to_string(tile.left) + ",\"y\":" + std::to_string(tile.top) +
            ",\"w\":" + std::to_string(tile.right - tile.left) + ",\"h\":" + std::to_string(tile.bottom - tile.top) +
            ",\"src\":\"data:image/png;base64," + Base64(TilePng(result_, tile)) + "\"}";
  }
  json += "]}";
  stateJson_ = std::move(json);
}

// The rectangle must lie inside the picture, as ReadViewQuery ensures; the row copies below rely
// on it. The crop comes from the original picture, without the edits.
std::vector<uint8_t> PageSession::ViewJpeg(const ViewRect& rect) const {
  // picture_ is only read after construction, so no lock is needed.
  DecodedImage crop;
  crop.width = rect.width;
  crop.height = rect.height;
  const size_t stride = PackedDibStride(width_);
  const size_t cropStride = PackedDibStride(crop.width);
  crop.pixels.assign(cropStride * static_cast<size_t>(crop.height), 0);
  for (int32_t row = 0; row < crop.height; ++row)
    std::memcpy(crop.pixels.data() + cropStride * static_cast<size_t>(crop.height - 1 - row),
                picture_.data() + stride * static_cast<size_t>(height_ - 1 - (rect.y + row)) + 3 * size_t(rect.x),
                3 * static_cast<size_t>(crop.width));
  WriteOptions options;
  options.jpegQuality = 92;
  return EncodeImage(crop, ImageFormat::Jpeg, options, "(view)");
}

std::string PageSession::StateJson() {
  // The text is copied while locked, because Apply, Undo and Redo replace it.
  std::lock_guard lock(mutex_);
  return stateJson_;
}

// Undo and Redo raise the version as well, so it tells that something changed, not which step of
// the history is current.
uint64_t PageSession::Version() {
  std::lock_guard lock(mutex_);
  return version_;
}

bool PageSession::Apply(const EditBody& edit, std::string* error) {
  std::lock_guard lock(mutex_);
  EditState next{edit.marks, edit.darken, edit.exact};
  EditResult result;
  try {
    // Computed before anything is changed: if this throws, the state, stacks and version are as
    // before. Only EditError becomes a message; other exceptions go on to the caller.
    Compute(next, &result);
  } catch (const EditError& refusal) {
    *error = refusal.what();
    return false;
  }
  undo_.push_back(std::move(state_));
  // Drops the oldest state once there are more than 500, so memory stays bounded in a long
  // session.
  if (undo_.size() > kHistoryDepth) undo_.erase(undo_.begin());
  // The undone states followed from the state just replaced, so they no longer continue the new
  // one.
  redo_.clear();
  state_ = std::move(next);
  result_ = std::move(result);
  ++version_;
  BuildStateJson();
  return true;
}

// With states A, B, C and C current, undo_ holds A, B. Afterwards B is current, undo_ holds A and
// redo_ holds C.
bool PageSession::Undo() {
  std::lock_guard lock(mutex_);
  if (undo_.empty()) return false;
  EditResult result;
  Compute(undo_.back(), &result);  // it was carried out before, so it is carried out again
  // Compute has to be finished by now, since it read the state that is moved out next; had it
  // thrown, both stacks would be intact.
  redo_.push_back(std::move(state_));
  state_ = std::move(undo_.back());
  undo_.pop_back();
  result_ = std::move(result);
  ++version_;
  BuildStateJson();
  return true;
}

bool PageSession::Redo() {
  std::lock_guard lock(mutex_);
  if (redo_.empty()) return false;
  EditResult result;
  Compute(redo_.back(), &result);
  // No trimming is needed: Undo and Redo only move states between the stacks, so their total never
  // exceeds what Apply allowed.
  undo_.push_back(std::move(state_));
  state_ = std::move(redo_.back());
  redo_.pop_back();
  result_ = std::move(result);
  ++version_;
  BuildStateJson();
  return true;
}

SaveOutcome PageSession::Save() {
  // Held for the whole run, so the marks cannot change while the file is written; calls that need
  // the lock wait until then.
  std::lock_guard lock(mutex_);
  SaveOutcome outcome;
  if (state_.marks.empty()) {
    outcome.message = "Nothing to save yet: click the red eyes first.";
    return outcome;
  }
  // Once this session has written the output, later saves may replace it without force, since the
  // file is then its own.
  if (!options_.force && !wroteOutput_ && FileExists(options_.output)) {
    outcome.message = options_.output + " already exists and was left as it is. Start redeye edit again with "
                      "another OUTPUT name, or with --force to replace it.";
    return outcome;
  }
  // The fix command's own run, so the file is the one `redeye fix` writes for these marks.
  FixOptions fix;
  fix.input = options_.photo;
  fix.output = options_.output;
  fix.quiet = true;
  fix.force = true;  // whether the output may be replaced was decided above
  fix.darken = state_.darken;
  fix.exact = state_.exact;
  for (const MarkPosition& mark : state_.marks) fix.marks.push_back({mark.column, mark.row, MarkText(mark)});
  std::ostringstream report, errors;
  int status = RunFix(fix, report, errors);
  // Every status other than kExitFailure counts as saved, so a run that ends with a different
  // non-zero status still reports success.
  if (status == kExitFailure) {
    std::string message = errors.str();
    const std::string prefix = "redeye: error: ";
    // The command's prefix is meant for a terminal: "redeye: error: cannot write" becomes "Not
    // saved: cannot write".
    if (message.compare(0, prefix.size(), prefix) == 0) message.erase(0, prefix.size());
    while (!message.empty() && message.back() == '\n') message.pop_back();
    outcome.message = "Not saved: " + message;
    return outcome;
  }
  // Set only after a successful run, so a failed save does not give the right to replace an
  // existing file.
  wroteOutput_ = true;
  outcome.saved = true;
  outcome.message = "Saved " + options_.output + ".";
  return outcome;
}

std::string PageSession::SuggestionsJson() {
  // The picture never changes after the photo is read: no session lock needed.
  std::call_once(suggested_, [this] {
    // Returning normally completes the call_once, so the check is not repeated and
    // suggestionsJson_ keeps its initial value.
    if (!SuggestionsAvailable()) return;
    try {
      std::string json = "[";
      for (const Suggestion& suggestion : SuggestEyes({width_, height_, picture_.data()})) {
        // A size of 1 means only the opening bracket is there, so the first entry gets no comma.
        // The floor turns a position such as 12.7 into pixel 12.
        json += (json.size() > 1 ? ",{" : "{") + std::string("\"column\":") + JsonNumber(std::floor(suggestion.column)) +
                ",\"row\":" + JsonNumber(std::floor(suggestion.row)) + ",\"radius\":" + JsonNumber(suggestion.radius) +
                ",\"confidence\":" + JsonNumber(suggestion.confidence) + "}";
      }
      // Assigned only when the list is complete, so a failure halfway leaves no partial JSON.
      // Because the exception is caught inside the call_once, the search is not tried again.
      suggestionsJson_ = json + "]";
    } catch (const std::exception&) {
      // No detector files, out of memory: the page simply shows no suggestions.
    }
  });
  return suggestionsJson_;
}

}  // namespace redeye::tool::page

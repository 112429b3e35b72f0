// The file-level fix every face of the tool calls (fix, batch, the page's
// save, the Python host): a photo file or its bytes in; the corrected photo's
// bytes, or a written file, out.
//
//   read / decode -> turn to the picture as a viewer shows it (EXIF
//   orientation) -> RunEdit -> turn back to the stored layout -> encode ->
//   write whole (a temporary file renamed into place) or to standard output.
//
// Marks and parameter-text fractions therefore always refer to the shown
// picture, and the parameter text of the result replays the edit exactly on
// it. Turning is lossless, so pixels the edit did not change come back as
// they were read. An output format that cannot hold the orientation (BMP) gets
// the shown picture instead, so viewers still show it the right way up.
#ifndef REDEYE_TOOLS_EDIT_FIXPHOTO_H
#define REDEYE_TOOLS_EDIT_FIXPHOTO_H

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/Rect.h"
#include "tools/edit/PhotoEdit.h"
#include "tools/files/ImageFile.h"

namespace redeye::tool {

// Suggestions were asked for, none was found and no mark was given: nothing
// to correct (the photo has no red pupil the tool could find).
class NothingSuggestedError : public EditError {
public:
  using EditError::EditError;
};

// "-" as a path: standard input for a photo read, standard output for a write.
inline constexpr const char* kStandardStream = "-";

struct PhotoFixRequest {
  EditRequest edit;        // marks and texts in pixels / fractions of the shown picture
  // Add the marks suggested for the shown picture (at least minConfidence)
  // to edit.marks before the edit: fix --auto, a batch row without eye
  // positions. A build without suggestions refuses with an EditError; no
  // suggestion and no mark given is a NothingSuggestedError.
  bool suggestMarks = false;
  double minConfidence = 0.5;
  ReadLimits limits;
  WriteOptions write;
  // The output format; unset: told by the output name's extension, else the input's format.
  std::optional<ImageFormat> format;
};

struct PhotoFix {
  DecodedImage original;         // as read: stored pixels, metadata
  DecodedImage corrected;        // as it is encoded (stored layout, or shown for a format without orientation)
  int32_t shownWidth = 0;        // the picture as a viewer shows it, where the edit ran
  int32_t shownHeight = 0;
  // The edit on the shown picture: marks, regions and rectangles in shown
  // pixels; its pixels are moved into `corrected` (left empty here).
  EditResult edit;
  std::vector<host::RECT> changedStored;  // edit.changed in the layout of `corrected`
  ImageFormat format = ImageFormat::Png;  // the output's format
  std::vector<uint8_t> bytes;             // the encoded output
  std::vector<std::string> notes;         // what the output format could not keep, and the like
};

// A problem of the files or the request before any pixel is touched (output
// exists, no format can be told); the message names the file and what to do.
class PhotoFixError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// The bytes of `path` ("-": standard input), at most `maxBytes` of them.
// Throws ImageFileError naming the file.
std::vector<uint8_t> ReadPhotoBytes(const std::string& path, uint64_t maxBytes);

// Decodes a photo held in memory, the format told by its content. `name` is
// used in messages. Throws ImageFileError.
DecodedImage DecodePhoto(const std::vector<uint8_t>& bytes, const std::string& name, const ReadLimits& limits);

// Decodes a photo for FixDecodedPhoto with `request`. A JPEG that will be
// written as a JPEG block by block (`writesJpeg`, no --reencode), with marks
// or a parameter text and no suggestions or loaded module, is decoded only in
// the bands around its marks the edit can read (the snapping box and the
// filter's window around every seed it may choose); FixDecodedPhoto then
// checks that the edit read and changed nothing beyond them, else decodes the
// whole photo and runs again, so the result is always the whole decode's.
DecodedImage DecodePhotoForFix(const std::vector<uint8_t>& bytes, const std::string& name,
                               const PhotoFixRequest& request, bool writesJpeg);

// Reads and decodes `path` ("-": standard input).
DecodedImage ReadPhoto(const std::string& path, const ReadLimits& limits);

// The picture turned the way a viewer shows it (pixels and alpha; orientation
// set to 1, metadata kept): what a face shows and where marks are taken.
DecodedImage ShownPicture(const DecodedImage& image);

// The format for an output named `outputPath` ("-" for standard output):
// `requested` when given (an extension saying otherwise is refused), else the
// extension's, else for "-" the input's. Throws PhotoFixError.
ImageFormat OutputFormatFor(const std::string& outputPath, std::optional<ImageFormat> requested,
                            ImageFormat inputFormat);

// Reads "png", "jpg"/"jpeg" or "bmp" (any case); false otherwise.
bool ParseFormatName(const std::string& text, ImageFormat* format);

// Decoded photo in, corrected photo (encoded as `format`) out. `originalFile`
// holds the bytes `image` was decoded from (empty when there are none), for
// savers that keep what the edit did not touch. `outputName` is used in
// messages. Throws EditError, FilterRunError, ImageFileError.
PhotoFix FixDecodedPhoto(DecodedImage image, const std::vector<uint8_t>& originalFile,
                         const PhotoFixRequest& request, ImageFormat format, const std::string& outputName);

// The encoding of every corrected photo, in one place: `original` as read
// (and `originalFile`, its bytes, possibly empty), `corrected` the same
// picture after the edit, `changed` the rectangles of `corrected` that may
// differ. A JPEG from a JPEG of the same layout re-encodes only the blocks
// around them (unless options.reencode). Notes on what the save did with the
// metadata go to `notes`. Throws ImageFileError.
std::vector<uint8_t> EncodeCorrectedPhoto(const DecodedImage& original, const std::vector<uint8_t>& originalFile,
                                          const DecodedImage& corrected, const std::vector<host::RECT>& changed,
                                          ImageFormat format, const WriteOptions& options,
                                          const std::string& outputName, std::vector<std::string>* notes);

enum class ExistingOutput {
  Refuse,        // refuse (the default of every face)
  Replace,       // replace it, but never the input photo
  ReplaceInput,  // replace it, even when it is the input (fix in place)
};

// Refuses (PhotoFixError naming the file and what to add) an output that
// exists and may not be replaced, or that is the input photo without
// ReplaceInput. Nothing for "-".
void CheckOutputAllowed(const std::string& inputPath, const std::string& outputPath, ExistingOutput existing);

// Writes the bytes to `path` whole or not at all ("-": standard output).
// Throws PhotoFixError when the output exists and `existing` is Refuse,
// OutputFileError when it cannot be written.
void WritePhoto(const std::string& path, const std::vector<uint8_t>& bytes, ExistingOutput existing);

// The whole round: check the output, read `inputPath`, fix, write
// `outputPath` (either may be "-"). Throws PhotoFixError, EditError,
// FilterRunError, ImageFileError, OutputFileError.
PhotoFix FixPhotoFile(const std::string& inputPath, const std::string& outputPath, const PhotoFixRequest& request,
                      ExistingOutput existing);

}  // namespace redeye::tool

#endif

/*
 * Takes a photo from file bytes to corrected file bytes: read, decode, turn upright, edit, turn
 * back, encode, write. FixPhotoFile runs the chain, and other public functions give its steps
 * singly. When a JPEG is to be written, only bands around the marks may be decoded; the edit's
 * actual reach is then checked against them, and a miss starts FixDecodedPhoto again on the whole
 * picture. Two coordinate systems meet here: marks, seeds and edit results are in shown pixels,
 * the decoded picture in stored ones.
 */
#include "tools/edit/FixPhoto.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include "tools/edit/Orientation.h"
#include "tools/eyes/EyeMarks.h"
#include "tools/eyes/PupilSnap.h"
#include "tools/eyes/Suggest.h"
#include "tools/files/AtomicFile.h"

namespace redeye::tool {

namespace {

// lstat does not follow links, so a symbolic link whose target is gone still counts as existing
// and is not replaced unasked.
bool Exists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

// Changes ASCII letters only, whatever the locale; other bytes stay as they are.
std::string LowerCase(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Notes about what the output format cannot keep.
void AddFormatNotes(const DecodedImage& image, ImageFormat format, const std::string& input,
                    std::vector<std::string>* notes) {
  const char* name = FormatName(format);
  if (!image.alpha.empty() && format != ImageFormat::Png)
    notes->push_back(std::string("the transparency (alpha channel) of ") + input + " cannot be stored in a " + name +
                     " file and was left out; write a .png output to keep it.");
  if (format == ImageFormat::Bmp) {
    if (!image.exif.empty())
      notes->push_back("the EXIF data of " + input + " cannot be stored in a BMP file and was left out" +
                       (image.orientation != 1 ? std::string(" (the picture is written turned the way a viewer "
                                                             "shows it)")
                                               : std::string()) +
                       "; write a .jpg or .png output to keep it.");
    if (!image.icc.empty())
      notes->push_back("the colour profile (ICC) of " + input +
                       " cannot be stored in a BMP file and was left out; write a .jpg or .png output to keep it.");
  }
}

// write may take fewer bytes than it was given, so the loop goes on from where it stopped. A call
// interrupted by a signal is repeated.
void WriteToStandardOutput(const std::vector<uint8_t>& bytes) {
  const uint8_t* data = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t written = write(STDOUT_FILENO, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      // Saved first, because building the message may itself change errno.
      int error = errno;
      throw OutputFileError(std::string("standard output: cannot write the picture (") + std::strerror(error) + ").");
    }
    data += written;
    left -= static_cast<size_t>(written);
  }
}

// How far from a mark (or a parameter text's seed) the edit may read, in
// shown pixels: the box a red region is followed in, then the filter's window
// around any seed inside it, or the colour check's radius around the mark.
int32_t ReadReach(const SnapSettings& settings) {
  // The reaches add up because a seed may lie at the edge of the search box and the window then
  // extends from there. With a box of 40, a margin of 30 and a radius of 12 the result is 40 + 30
  // + 2 = 72.
  return settings.searchBox + std::max<int32_t>(kRegionMargin, settings.radius) + 2;
}

// A radius of 0 or less in the request keeps the one derived from the picture's size.
SnapSettings SettingsFor(const EditRequest& request, int32_t shownWidth, int32_t shownHeight) {
  SnapSettings settings = SnapSettingsFor(shownWidth, shownHeight);
  if (request.snapRadius > 0) settings.radius = request.snapRadius;
  return settings;
}

// The shown pixels the edit may read around each mark or text point; empty
// when a point cannot be told (the edit then reports it on the whole picture).
std::vector<host::RECT> ReadAreas(const EditRequest& request, int32_t shownWidth, int32_t shownHeight) {
  std::vector<std::pair<int64_t, int64_t>> centres;
  // A parameter text takes precedence: when there is one, the marks are not looked at.
  if (request.paramText) {
    std::vector<EyePoint> points;
    if (!ReadParamTextAsFilter(*request.paramText, &points)) return {};
    for (const EyePoint& point : points) {
      int32_t column = 0, row = 0;
      if (!EngineSeed(shownWidth, point.x, &column) || !EngineSeed(shownHeight, point.y, &row)) return {};
      centres.push_back({column, row});
    }
  } else {
    for (const EditMark& mark : request.marks) {
      // Written as "not inside" so that a NaN position is refused too. One bad mark empties the
      // whole list, which callers take as "areas unknown".
      if (!(mark.column >= 0.0 && mark.column < shownWidth && mark.row >= 0.0 && mark.row < shownHeight)) return {};
      centres.push_back({static_cast<int64_t>(std::floor(mark.column)), static_cast<int64_t>(std::floor(mark.row))});
    }
  }
  // Held in 64 bits so adding and subtracting the reach cannot overflow before the clamp. The
  // rectangles are half-open: column 10 with a reach of 72 in a picture 640 wide gives left 0
  // (from -62) and right 83.
  const int64_t reach = ReadReach(SettingsFor(request, shownWidth, shownHeight));
  std::vector<host::RECT> areas;
  for (const auto& [column, row] : centres)
    areas.push_back({static_cast<int32_t>(std::clamp<int64_t>(column - reach, 0, shownWidth)),
                     static_cast<int32_t>(std::clamp<int64_t>(row - reach, 0, shownHeight)),
                     static_cast<int32_t>(std::clamp<int64_t>(column + reach + 1, 0, shownWidth)),
                     static_cast<int32_t>(std::clamp<int64_t>(row + reach + 1, 0, shownHeight))});
  return areas;
}

// The area has to fit in a single decoded rectangle. One that is covered only by two rectangles
// together counts as outside, which costs a full decode but never accepts missing pixels.
bool InsideDecoded(const host::RECT& stored, const PartialDecode& partial) {
  for (const host::RECT& rect : partial.decoded)
    if (stored.left >= rect.left && stored.right <= rect.right && stored.top >= rect.top && stored.bottom <= rect.bottom)
      return true;
  return false;
}

// True when everything the edit read on a partly decoded picture lay in its
// decoded parts: each mark's area as ReadAreas gives it for the settings the
// edit used, and the filter's window of every seed it ran.
bool EditStayedInside(const EditRequest& request, const EditResult& edit, const DecodedImage& image,
                      int orientation) {
  // Takes a rectangle in shown pixels and turns it into stored ones, the layout the decoded parts
  // are kept in. It needs image.partial to be set.
  auto inside = [&](const host::RECT& shown) {
    // An empty rectangle, such as the region of a point the filter skipped, reads nothing and so
    // counts as inside.
    if (shown.right <= shown.left || shown.bottom <= shown.top) return true;
    return InsideDecoded(RectToStored(shown, image.width, image.height, orientation), *image.partial);
  };
  std::vector<host::RECT> areas = ReadAreas(request, edit.width, edit.height);
  // No areas means the reach could not be told, so the answer is no and the photo is decoded
  // whole.
  if (areas.empty()) return false;
  for (const host::RECT& area : areas)
    if (!inside(area)) return false;
  // The regions actually used are checked as well as the predicted ones, since a seed may have
  // been moved away from its mark.
  for (const EyeResult& eye : edit.eyes)
    for (const EyeReport& report : eye.reports)
      if (!inside(report.region)) return false;
  for (const host::RECT& rect : edit.changed)
    if (!inside(rect)) return false;
  return true;
}

}  // namespace

DecodedImage DecodePhotoForFix(const std::vector<uint8_t>& bytes, const std::string& name,
                               const PhotoFixRequest& request, bool writesJpeg) {
  // Bands are tried only when the places to be read are known beforehand. A search for eyes looks
  // at the whole picture, re-encoding writes all of it, and ReadAreas does not describe what a
  // host's own filter reads.
  const bool bands = writesJpeg && !request.write.reencode && !request.suggestMarks &&
                     request.edit.createInstance == nullptr && (!request.edit.marks.empty() || request.edit.paramText);
  if (bands) {
    // Called by the decoder once it knows the stored size and orientation. The marks are in shown
    // pixels, so the areas are worked out in the shown size and then turned back to the stored
    // layout.
    auto wanted = [&](int32_t width, int32_t height, int orientation) {
      // EXIF defines the values 1 to 8; anything else is treated as not turned.
      const int shown = orientation >= 1 && orientation <= 8 ? orientation : 1;
      int32_t shownWidth = 0, shownHeight = 0;
      ShownSize(shown, width, height, &shownWidth, &shownHeight);
      std::vector<host::RECT> stored;
      for (const host::RECT& area : ReadAreas(request.edit, shownWidth, shownHeight))
        stored.push_back(RectToStored(area, width, height, shown));
      return stored;
    };
    // Without a value the bands could not be used, and the full decode below takes over.
    if (std::optional<DecodedImage> image = DecodeJpegBands(bytes, name, request.limits, wanted))
      return std::move(*image);
  }
  return DecodePhoto(bytes, name, request.limits);
}

// Reads the file or standard input whole, up to maxBytes. More than that, a failed open or a
// failed read is thrown as ImageFileError, so a returned vector is never a cut-off file.
std::vector<uint8_t> ReadPhotoBytes(const std::string& path, uint64_t maxBytes) {
  const bool standardInput = path == kStandardStream;
  const std::string name = standardInput ? std::string("standard input") : path;
  FILE* file = standardInput ? stdin : std::fopen(path.c_str(), "rb");
  if (!file) {
    int error = errno;
    throw ImageFileError(path + ": cannot open the file (" + std::strerror(error) +
                         "). Check the name and that you may read it.");
  }
  std::vector<uint8_t> bytes;
  // A regular file's size is known: one allocation instead of a doubling vector.
  struct stat info {};
  // The size is only a hint for the allocation; the loop still counts what it reads, so a file
  // that grows meanwhile is held to the limit.
  if (!standardInput && fstat(fileno(file), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0 &&
      static_cast<uint64_t>(info.st_size) <= maxBytes)
    bytes.reserve(static_cast<size_t>(info.st_size));
  uint8_t buffer[1 << 16];
  size_t got = 0;
  bool tooLong = false;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    // Checked before the block is added, so `bytes` never holds more than maxBytes. A file of
    // exactly that size is accepted.
    if (bytes.size() + got > maxBytes) {
      tooLong = true;
      break;
    }
    bytes.insert(bytes.end(), buffer, buffer + got);
  }
  // Has to be asked before fclose, after which the stream may no longer be used. Standard input
  // does not belong to this function and stays open.
  bool failed = std::ferror(file) != 0;
  if (!standardInput) std::fclose(file);
  if (failed) throw ImageFileError(name + ": cannot read the file (is it a folder?). Give a PNG, JPEG or BMP file.");
  if (tooLong)
    throw ImageFileError(name + ": the file is larger than " + std::to_string(maxBytes >> 20) +
                         " MiB; raise --max-megabytes to read it.");
  return bytes;
}

DecodedImage DecodePhoto(const std::vector<uint8_t>& bytes, const std::string& name, const ReadLimits& limits) {
  return DecodeImageBytes(bytes, name, limits);
}

DecodedImage ReadPhoto(const std::string& path, const ReadLimits& limits) {
  if (path != kStandardStream) return ReadImageFile(path, limits);
  // The pixel limit also bounds the encoded bytes taken from standard input.
  return DecodeImageBytes(ReadPhotoBytes(path, limits.maxPixelBytes), "standard input", limits);
}

// Returns a copy in either case and leaves the given picture alone. An orientation of 1, or one
// outside 1 to 8, gives the copy unchanged.
DecodedImage ShownPicture(const DecodedImage& image) {
  DecodedImage shown = image;
  const int orientation = image.orientation;
  if (orientation < 2 || orientation > 8) return shown;
  // Orientations 5 to 8 swap the sides, so a stored 640 by 480 is shown as 480 by 640.
  ShownSize(orientation, image.width, image.height, &shown.width, &shown.height);
  shown.pixels = PackedDibToShown(image.pixels.data(), image.width, image.height, orientation);
  if (!image.alpha.empty()) shown.alpha = PlaneToShown(image.alpha.data(), image.width, image.height, orientation);
  // The pixels are upright now; keeping the old value would have the picture turned a second time
  // by whoever reads it next.
  shown.orientation = 1;
  return shown;
}

// On false, *format keeps its former value.
bool ParseFormatName(const std::string& text, ImageFormat* format) {
  std::string name = LowerCase(text);
  if (name == "png") *format = ImageFormat::Png;
  else if (name == "jpg" || name == "jpeg") *format = ImageFormat::Jpeg;
  else if (name == "bmp") *format = ImageFormat::Bmp;
  else return false;
  return true;
}

// A requested format and the file name's ending have to agree when both are there: photo.png with
// --format jpg throws. A name without a known ending is accepted only with a requested format. The
// input's format counts only for standard output, which has no name to go by.
ImageFormat OutputFormatFor(const std::string& outputPath, std::optional<ImageFormat> requested,
                            ImageFormat inputFormat) {
  if (outputPath == kStandardStream) return requested ? *requested : inputFormat;
  ImageFormat byName;
  bool named = FormatFromExtension(outputPath, &byName);
  if (requested) {
    if (named && byName != *requested)
      throw PhotoFixError(outputPath + ": the name says " + FormatName(byName) + " but --format asks for " +
                          FormatName(*requested) + "; give a name ending in the format's extension, or leave out "
                          "--format.");
    return *requested;
  }
  if (!named)
    throw PhotoFixError(outputPath + ": cannot tell the output format from the file name; end it with .png, .jpg "
                        "(or .jpeg) or .bmp, or give --format png|jpg|bmp.");
  return byName;
}

std::vector<uint8_t> EncodeCorrectedPhoto(const DecodedImage& original, const std::vector<uint8_t>& originalFile,
                                          const DecodedImage& corrected, const std::vector<host::RECT>& changed,
                                          ImageFormat format, const WriteOptions& options,
                                          const std::string& outputName, std::vector<std::string>* notes) {
  (void)originalFile;  // a JPEG's reader keeps its file in the picture (jpegSource)
  // Copied because the note list and the changed rectangles are filled in for this one picture,
  // while the caller's options are const.
  WriteOptions write = options;
  write.notes = notes;
  // Only the edit's rectangles differ: a JPEG is patched there alone. A picture
  // written turned (no orientation in the format) is encoded whole.
  if (corrected.orientation == original.orientation && corrected.width == original.width &&
      corrected.height == original.height &&
      corrected.pixels.size() == original.pixels.size())
    write.changedStored = ShrinkToChanged(original.width, original.height, original.pixels, corrected.pixels, changed);
  return EncodeImage(corrected, format, write, outputName);
}

// Edits a decoded photo and encodes the result without touching a file. It may call itself once
// more with the whole photo. The work so far is then simply dropped, as it lives in local
// variables, so notes are not doubled.
PhotoFix FixDecodedPhoto(DecodedImage image, const std::vector<uint8_t>& originalFile,
                         const PhotoFixRequest& request, ImageFormat format, const std::string& outputName) {
  // A partly decoded photo whose edit reached beyond the decoded parts: the
  // whole photo is decoded and the edit run again.
  auto whole = [&](const DecodedImage& partial) {
    // The picture kept its own file bytes, so the second decode needs no second read. This copy of
    // the pointer keeps them alive for the call.
    std::shared_ptr<const std::vector<uint8_t>> source = partial.jpegSource;
    return FixDecodedPhoto(DecodePhoto(*source, partial.partial->name, request.limits), originalFile, request, format,
                           outputName);
  };
  // These cases need pixels from all over the picture, which a partly decoded one does not have,
  // so the switch is made before any work is spent.
  if (image.partial && (format != ImageFormat::Jpeg || request.write.reencode || request.suggestMarks))
    return whole(image);
  PhotoFix fix;
  fix.format = format;
  const int orientation = image.orientation >= 1 && image.orientation <= 8 ? image.orientation : 1;
  ShownSize(orientation, image.width, image.height, &fix.shownWidth, &fix.shownHeight);

  // The edit runs on the picture as a viewer shows it.
  std::vector<uint8_t> shown;
  // The view owns nothing: it points into image.pixels, or into `shown` for a turned picture, and
  // both have to stay unchanged until RunEdit returns.
  PictureView view{fix.shownWidth, fix.shownHeight, image.pixels.data()};
  if (orientation != 1) {
    shown = PackedDibToShown(image.pixels.data(), image.width, image.height, orientation);
    view.pixels = shown.data();
  }
  if (request.suggestMarks) {
    if (!SuggestionsAvailable()) throw EditError(kNoSuggestionsMessage + std::string("."));
    // Suggestions are added to a copy of the request, behind marks the user gave, so both kinds
    // are edited in one run.
    EditRequest edit = request.edit;
    SuggestOptions suggestOptions;
    suggestOptions.minConfidence = request.minConfidence;
    for (const Suggestion& suggestion : SuggestEyes(view, suggestOptions)) {
      // Floored first, so the number and the mark's text name the same pixel: 248.7 and 89.2
      // become "248,89".
      const double column = std::floor(suggestion.column), row = std::floor(suggestion.row);
      edit.marks.push_back(EditMark{column, row, std::to_string(static_cast<int64_t>(column)) + "," +
                                                     std::to_string(static_cast<int64_t>(row))});
    }
    // Marks given by the user are enough to go on; this throws only when there are none from
    // either source.
    if (edit.marks.empty())
      throw NothingSuggestedError("no red pupil was found to suggest (no face with red eyes, nor a round red pupil "
                                  "with a glint); nothing was written.");
    fix.edit = RunEdit(view, edit);
  } else {
    fix.edit = RunEdit(view, request.edit);
  }
  // Frees the turned copy before the picture is turned back, which needs another buffer of that
  // size. The view must not be used from here on.
  shown = {};
  // The original request is enough for this check: with suggestMarks set, a partial picture has
  // already been sent back above.
  if (image.partial && !EditStayedInside(request.edit, fix.edit, image, orientation)) return whole(image);

  // Back to the stored layout, unless the format cannot say how to turn it.
  const bool writeShown = orientation != 1 && format == ImageFormat::Bmp;
  fix.corrected = MetadataOf(image);  // every branch below gives it its pixels
  // Shown and output layout are the same in these two cases, so pixels and rectangles are taken
  // over as they are.
  if (orientation == 1 || writeShown) {
    fix.corrected.pixels = std::move(fix.edit.pixels);
    fix.changedStored = fix.edit.changed;
  } else {
    // The pixels go back to the layout the orientation value describes, and the changed rectangles
    // have to follow them, or the encoder would be pointed at the wrong places.
    fix.corrected.pixels = PackedDibToStored(fix.edit.pixels.data(), image.width, image.height, orientation);
    for (const host::RECT& rect : fix.edit.changed)
      fix.changedStored.push_back(RectToStored(rect, image.width, image.height, orientation));
  }
  // The pixels now belong to fix.corrected; callers find them there and not in the edit result.
  fix.edit.pixels = {};
  if (writeShown) {
    fix.corrected.width = fix.shownWidth;
    fix.corrected.height = fix.shownHeight;
    if (!image.alpha.empty())
      fix.corrected.alpha = PlaneToShown(image.alpha.data(), image.width, image.height, orientation);
    // BMP has no place for an orientation, so the upright size, alpha and value are set together
    // to describe what is written.
    fix.corrected.orientation = 1;
  }
  AddFormatNotes(image, format, outputName, &fix.notes);
  try {
    fix.bytes = EncodeCorrectedPhoto(image, originalFile, fix.corrected, fix.changedStored, format, request.write,
                                     outputName, &fix.notes);
  } catch (const PartialPictureError&) {
    // The encoder turned out to need parts that were not decoded.
    return whole(image);
  } catch (const ImageFileError&) {
    // A picture that was decoded whole has no second chance, so its error goes on to the caller.
    if (!image.partial) throw;
    return whole(image);  // damage in rows never decoded: refused as the whole decode words it
  }
  // Moved last, because the encoding and the retries above still read from `image`.
  fix.original = std::move(image);
  return fix;
}

// Throws when the output may not be written and returns quietly otherwise. Nothing is created, so
// it can run before the costly work.
void CheckOutputAllowed(const std::string& inputPath, const std::string& outputPath, ExistingOutput existing) {
  if (outputPath == kStandardStream) return;
  // Comparing the names alone would miss a second path to the same file, such as a link or a
  // different spelling.
  const bool isInput =
      inputPath != kStandardStream && (outputPath == inputPath || IsSameFile(inputPath, outputPath));
  // Permission to replace existing files is not enough here; the input is written over only with
  // ReplaceInput.
  if (isInput && existing != ExistingOutput::ReplaceInput)
    throw PhotoFixError(outputPath + " is the input file " + inputPath + "; refusing to write over it. Give another "
                        "output name, or add --in-place to replace the input.");
  struct stat info {};
  // Unlike Exists, stat follows links, so a link to a folder is refused as well.
  if (stat(outputPath.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
    throw PhotoFixError(outputPath + ": this is a folder; give a file name for the output.");
  if (existing == ExistingOutput::Refuse && Exists(outputPath))
    throw PhotoFixError(outputPath + " exists already; refusing to replace it. Give another output name, or add "
                        "--force to replace it.");
}

void WritePhoto(const std::string& path, const std::vector<uint8_t>& bytes, ExistingOutput existing) {
  if (path == kStandardStream) {
    WriteToStandardOutput(bytes);
    return;
  }
  // Asked again although CheckOutputAllowed did so, because the file may have appeared while the
  // photo was being edited.
  if (existing == ExistingOutput::Refuse && Exists(path))
    throw PhotoFixError(path + " exists already; refusing to replace it. Give another output name, or add --force "
                        "to replace it.");
  WriteFileAtomically(path, bytes);
}

// The checks that need no pixels come first, so a wrong name or format costs no decoding, and the
// output is written last, after encoding has succeeded.
PhotoFix FixPhotoFile(const std::string& inputPath, const std::string& outputPath, const PhotoFixRequest& request,
                      ExistingOutput existing) {
  CheckOutputAllowed(inputPath, outputPath, existing);
  // The result is thrown away; the call is made for its exceptions. PNG merely fills the argument,
  // which does not matter for a named output.
  if (outputPath != kStandardStream) OutputFormatFor(outputPath, request.format, ImageFormat::Png);  // fail before reading
  const std::string inputName = inputPath == kStandardStream ? std::string("standard input") : inputPath;
  const std::string outputName = outputPath == kStandardStream ? std::string("standard output") : outputPath;
  std::vector<uint8_t> file = ReadPhotoBytes(inputPath, request.limits.maxPixelBytes);
  // The input's format is not known yet, so JPEG is assumed for standard output without a
  // requested format. A wrong guess does no harm: the real format is settled after decoding, and
  // FixDecodedPhoto decodes again if a partial picture does not suit it.
  const bool writesJpeg = OutputFormatFor(outputPath, request.format, ImageFormat::Jpeg) == ImageFormat::Jpeg;
  DecodedImage image = DecodePhotoForFix(file, inputName, request, writesJpeg);
  ImageFormat format = OutputFormatFor(outputPath, request.format, image.format);
  PhotoFix fix = FixDecodedPhoto(std::move(image), file, request, format, outputName);
  WritePhoto(outputPath, fix.bytes, existing);
  return fix;
}

}  // namespace redeye::tool

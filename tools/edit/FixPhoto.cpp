#include "tools/edit/FixPhoto.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include "tools/edit/Orientation.h"
#include "tools/eyes/Suggest.h"
#include "tools/files/AtomicFile.h"

namespace redeye::tool {

namespace {

bool Exists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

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

void WriteToStandardOutput(const std::vector<uint8_t>& bytes) {
  const uint8_t* data = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t written = write(STDOUT_FILENO, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      throw OutputFileError(std::string("standard output: cannot write the picture (") + std::strerror(error) + ").");
    }
    data += written;
    left -= static_cast<size_t>(written);
  }
}

}  // namespace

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
  uint8_t buffer[1 << 16];
  size_t got = 0;
  bool tooLong = false;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    if (bytes.size() + got > maxBytes) {
      tooLong = true;
      break;
    }
    bytes.insert(bytes.end(), buffer, buffer + got);
  }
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
  return DecodeImageBytes(ReadPhotoBytes(path, limits.maxPixelBytes), "standard input", limits);
}

DecodedImage ShownPicture(const DecodedImage& image) {
  DecodedImage shown = image;
  const int orientation = image.orientation;
  if (orientation < 2 || orientation > 8) return shown;
  ShownSize(orientation, image.width, image.height, &shown.width, &shown.height);
  shown.pixels = PackedDibToShown(image.pixels.data(), image.width, image.height, orientation);
  if (!image.alpha.empty()) shown.alpha = PlaneToShown(image.alpha.data(), image.width, image.height, orientation);
  shown.orientation = 1;
  return shown;
}

bool ParseFormatName(const std::string& text, ImageFormat* format) {
  std::string name = LowerCase(text);
  if (name == "png") *format = ImageFormat::Png;
  else if (name == "jpg" || name == "jpeg") *format = ImageFormat::Jpeg;
  else if (name == "bmp") *format = ImageFormat::Bmp;
  else return false;
  return true;
}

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

PhotoFix FixDecodedPhoto(DecodedImage image, const std::vector<uint8_t>& originalFile,
                         const PhotoFixRequest& request, ImageFormat format, const std::string& outputName) {
  PhotoFix fix;
  fix.format = format;
  const int orientation = image.orientation >= 1 && image.orientation <= 8 ? image.orientation : 1;
  ShownSize(orientation, image.width, image.height, &fix.shownWidth, &fix.shownHeight);

  // The edit runs on the picture as a viewer shows it.
  std::vector<uint8_t> shown;
  PictureView view{fix.shownWidth, fix.shownHeight, image.pixels.data()};
  if (orientation != 1) {
    shown = PackedDibToShown(image.pixels.data(), image.width, image.height, orientation);
    view.pixels = shown.data();
  }
  if (request.suggestMarks) {
    if (!SuggestionsAvailable()) throw EditError(kNoSuggestionsMessage + std::string("."));
    EditRequest edit = request.edit;
    SuggestOptions suggestOptions;
    suggestOptions.minConfidence = request.minConfidence;
    for (const Suggestion& suggestion : SuggestEyes(view, suggestOptions)) {
      const double column = std::floor(suggestion.column), row = std::floor(suggestion.row);
      edit.marks.push_back(EditMark{column, row, std::to_string(static_cast<int64_t>(column)) + "," +
                                                     std::to_string(static_cast<int64_t>(row))});
    }
    if (edit.marks.empty())
      throw NothingSuggestedError("no red pupil was found to suggest (no face with red eyes, nor a round red pupil "
                                  "with a glint); nothing was written.");
    fix.edit = RunEdit(view, edit);
  } else {
    fix.edit = RunEdit(view, request.edit);
  }
  shown = {};

  // Back to the stored layout, unless the format cannot say how to turn it.
  const bool writeShown = orientation != 1 && format == ImageFormat::Bmp;
  fix.corrected = MetadataOf(image);  // every branch below gives it its pixels
  if (orientation == 1 || writeShown) {
    fix.corrected.pixels = std::move(fix.edit.pixels);
    fix.changedStored = fix.edit.changed;
  } else {
    fix.corrected.pixels = PackedDibToStored(fix.edit.pixels.data(), image.width, image.height, orientation);
    for (const host::RECT& rect : fix.edit.changed)
      fix.changedStored.push_back(RectToStored(rect, image.width, image.height, orientation));
  }
  fix.edit.pixels = {};
  if (writeShown) {
    fix.corrected.width = fix.shownWidth;
    fix.corrected.height = fix.shownHeight;
    if (!image.alpha.empty())
      fix.corrected.alpha = PlaneToShown(image.alpha.data(), image.width, image.height, orientation);
    fix.corrected.orientation = 1;
  }
  AddFormatNotes(image, format, outputName, &fix.notes);
  fix.bytes = EncodeCorrectedPhoto(image, originalFile, fix.corrected, fix.changedStored, format, request.write,
                                   outputName, &fix.notes);
  fix.original = std::move(image);
  return fix;
}

void CheckOutputAllowed(const std::string& inputPath, const std::string& outputPath, ExistingOutput existing) {
  if (outputPath == kStandardStream) return;
  const bool isInput =
      inputPath != kStandardStream && (outputPath == inputPath || IsSameFile(inputPath, outputPath));
  if (isInput && existing != ExistingOutput::ReplaceInput)
    throw PhotoFixError(outputPath + " is the input file " + inputPath + "; refusing to write over it. Give another "
                        "output name, or add --in-place to replace the input.");
  struct stat info {};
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
  if (existing == ExistingOutput::Refuse && Exists(path))
    throw PhotoFixError(path + " exists already; refusing to replace it. Give another output name, or add --force "
                        "to replace it.");
  WriteFileAtomically(path, bytes);
}

PhotoFix FixPhotoFile(const std::string& inputPath, const std::string& outputPath, const PhotoFixRequest& request,
                      ExistingOutput existing) {
  CheckOutputAllowed(inputPath, outputPath, existing);
  if (outputPath != kStandardStream) OutputFormatFor(outputPath, request.format, ImageFormat::Png);  // fail before reading
  const std::string inputName = inputPath == kStandardStream ? std::string("standard input") : inputPath;
  const std::string outputName = outputPath == kStandardStream ? std::string("standard output") : outputPath;
  std::vector<uint8_t> file = ReadPhotoBytes(inputPath, request.limits.maxPixelBytes);
  DecodedImage image = DecodePhoto(file, inputName, request.limits);
  ImageFormat format = OutputFormatFor(outputPath, request.format, image.format);
  PhotoFix fix = FixDecodedPhoto(std::move(image), file, request, format, outputName);
  WritePhoto(outputPath, fix.bytes, existing);
  return fix;
}

}  // namespace redeye::tool

#include "tools/cli/Commands.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include <sys/stat.h>

#include "tools/files/AtomicFile.h"
#include "tools/cli/Canvas.h"
#include "tools/cli/DebugSheet.h"
#include "tools/cli/DemoPortrait.h"
#include "tools/eyes/EyeMarks.h"
#include "tools/edit/FilterRun.h"
#include "tools/files/ImageFile.h"
#include "tools/cli/Report.h"
#include "tools/cli/FindCommand.h"

namespace redeye::tool {

namespace {

// An error of the run; its message is printed as it is.
class RunError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// fix --auto on a photo where nothing was suggested: no eye corrected, nothing written (exit 1).
class NothingSuggested : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// The marks of --eye plus, with --auto, the suggested ones (picture as a viewer shows it).
FixOptions WithSuggestedMarks(const FixOptions& options, const PictureView& shown) {
  if (!options.autoMarks) return options;
  if (!SuggestionsAvailable()) throw RunError(std::string("--auto: ") + kNoSuggestionsMessage + ".");
  SuggestOptions suggestOptions;
  suggestOptions.minConfidence = options.minConfidence;
  FixOptions marked = options;
  for (const Suggestion& suggestion : SuggestEyes(shown, suggestOptions)) {
    EyeMark mark;
    mark.column = std::floor(suggestion.column);
    mark.row = std::floor(suggestion.row);
    mark.text = SuggestionMarkText(suggestion);
    marked.marks.push_back(mark);
  }
  if (marked.marks.empty())
    throw NothingSuggested(options.input + ": not corrected: no red pupil was found to suggest (no face with red "
                           "eyes, nor a round red pupil with a glint); nothing was written. Mark the eyes with "
                           "--eye X,Y, or try a lower --min-confidence.");
  return marked;
}

std::string SizeText(int32_t width, int32_t height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

// Makes the folder and any missing parents.
void MakeFolders(const std::string& path) {
  std::string partial;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    partial = path.substr(0, slash);
    start = slash + 1;
    if (partial.empty()) continue;
    if (mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) {
      int error = errno;
      throw RunError(path + ": cannot create the folder (" + std::strerror(error) +
                     "). Choose a folder you may write to.");
    }
  }
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    throw RunError(path + ": this is not a folder. Give a folder name.");
}

std::string ReadParamsFile(const std::string& path) {
  std::ifstream stream(path, std::ios::binary);
  if (!stream)
    throw RunError("--params-file " + path + ": cannot open the file (" + std::strerror(errno) +
                   "). Check the name and that you may read it.");
  std::string text;
  char buffer[4096];
  while (stream.read(buffer, sizeof buffer) || stream.gcount() > 0) {
    text.append(buffer, static_cast<size_t>(stream.gcount()));
    if (text.size() > (16u << 20)) throw RunError("--params-file " + path + ": the file is too long for a parameter text.");
  }
  if (stream.bad()) throw RunError("--params-file " + path + ": cannot read the file.");
  // A text file usually ends with a line break; the parameter text itself holds none.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// The fractions as the shortest decimals that give back the same floats.
std::string FractionPairText(const EyePoint& point) {
  char buffer[96];
  char* end = std::to_chars(buffer, buffer + 40, point.x).ptr;
  *end++ = ',';
  end = std::to_chars(end, buffer + sizeof buffer, point.y).ptr;
  return std::string(buffer, end);
}

// The picture as a viewer shows it: stored pixels turned by the EXIF orientation.
std::vector<uint8_t> DisplayedPixels(const DecodedImage& image, int32_t* shownWidth, int32_t* shownHeight) {
  DisplayedSize(image.orientation, image.width, image.height, shownWidth, shownHeight);
  const uint32_t shownStride = PackedDibStride(*shownWidth), storedStride = PackedDibStride(image.width);
  std::vector<uint8_t> shown(static_cast<size_t>(shownStride) * static_cast<size_t>(*shownHeight), 0);
  for (int32_t y = 0; y < *shownHeight; ++y)
    for (int32_t x = 0; x < *shownWidth; ++x) {
      int64_t column = 0, row = 0;
      DisplayedToStored(image.orientation, image.width, image.height, x, y, &column, &row);
      std::memcpy(shown.data() + static_cast<size_t>(*shownHeight - 1 - y) * shownStride + 3 * static_cast<size_t>(x),
                  image.pixels.data() + static_cast<size_t>(image.height - 1 - row) * storedStride + 3 * column, 3);
    }
  return shown;
}

// The shown picture's pixels put back in their stored places.
void StorePixels(const std::vector<uint8_t>& shown, int32_t shownWidth, int32_t shownHeight, DecodedImage* image) {
  const uint32_t shownStride = PackedDibStride(shownWidth), storedStride = PackedDibStride(image->width);
  for (int32_t y = 0; y < shownHeight; ++y)
    for (int32_t x = 0; x < shownWidth; ++x) {
      int64_t column = 0, row = 0;
      DisplayedToStored(image->orientation, image->width, image->height, x, y, &column, &row);
      std::memcpy(image->pixels.data() + static_cast<size_t>(image->height - 1 - row) * storedStride + 3 * column,
                  shown.data() + static_cast<size_t>(shownHeight - 1 - y) * shownStride + 3 * static_cast<size_t>(x), 3);
    }
}

// Checks a given parameter text the way the filter reads it.
void CheckGivenParamText(const std::string& text, const std::string& argument, const std::string& input,
                         const DecodedImage& image, std::vector<EyePoint>* points) {
  if (!ReadParamTextAsFilter(text, points)) {
    throw RunError(argument + " \"" + text + "\": the filter would ignore this parameter text (it is not a "
                   "well-formed entry). Write it as \"REDE NUM2 PT0.250,0.400,3.00 PT0.700,0.350,3.00;\": "
                   "the count, then one PT<x>,<y> per eye (plain fractions of the width and height), "
                   "ending with ';'.");
  }
  if (points->empty())
    throw RunError(argument + " \"" + text + "\": the parameter text holds no eye points, so there is nothing "
                   "to correct. Give at least one PT<x>,<y>.");
  for (size_t i = 0; i < points->size(); ++i) {
    const EyePoint& point = (*points)[i];
    int32_t column = 0, row = 0;
    bool usable = EngineSeed(image.width, point.x, &column) && EngineSeed(image.height, point.y, &row);
    if (!usable || column < 0 || column >= image.width || row < 0 || row >= image.height) {
      throw RunError(argument + ": point " + std::to_string(i + 1) + " (" + FractionPairText(point) + ") " +
                     (usable ? "falls on column " + std::to_string(column) + ", row " + std::to_string(row) +
                                   ", outside the " + SizeText(image.width, image.height) + " picture of " + input
                             : std::string("gives no usable pixel")) +
                     "; the filter would skip it. Nothing was written; give fractions from 0 up to (not "
                     "including) 1.");
    }
  }
}

// The edit, its refusals worded for the command line.
EditResult RunEditOrFail(const PictureView& picture, const EditRequest& request, const std::string& input = "",
                         bool turned = false) {
  try {
    return RunEdit(picture, request);
  } catch (const EditError& error) {
    throw RunError(std::string(error.what()) +
                   (input.empty() ? "" : " (" + input + (turned ? " as a viewer shows it" : "") + ")") +
                   " Nothing was written.");
  }
}

// Notes about what the output format cannot keep.
void AddFormatNotes(const DecodedImage& image, ImageFormat format, const std::string& input, RunReport* run) {
  const char* name = FormatName(format);
  if (!image.alpha.empty() && format != ImageFormat::Png)
    run->notes.push_back(std::string("the transparency (alpha channel) of ") + input + " cannot be stored in a " +
                         name + " file and was left out; write a .png output to keep it.");
  if (format == ImageFormat::Bmp) {
    if (!image.exif.empty())
      run->notes.push_back("the EXIF data of " + input + " cannot be stored in a BMP file and was left out" +
                           (image.orientation != 1 ? std::string(", with its orientation: viewers will show the "
                                                                 "picture as stored, turned")
                                                   : std::string()) +
                           "; write a .jpg or .png output to keep it.");
    if (!image.icc.empty())
      run->notes.push_back("the colour profile (ICC) of " + input +
                           " cannot be stored in a BMP file and was left out; write a .jpg or .png output to keep it.");
  }
}

// Rectangles of the displayed picture as rectangles of the stored one.
std::vector<host::RECT> StoredRectangles(const DecodedImage& image, const std::vector<host::RECT>& shown) {
  int32_t shownWidth = 0, shownHeight = 0;
  DisplayedSize(image.orientation, image.width, image.height, &shownWidth, &shownHeight);
  std::vector<host::RECT> stored;
  for (const host::RECT& rect : shown) {
    int64_t left = std::max(rect.left, 0), top = std::max(rect.top, 0);
    int64_t right = std::min(rect.right, shownWidth) - 1, bottom = std::min(rect.bottom, shownHeight) - 1;
    if (right < left || bottom < top) continue;
    int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    DisplayedToStored(image.orientation, image.width, image.height, left, top, &x0, &y0);
    DisplayedToStored(image.orientation, image.width, image.height, right, bottom, &x1, &y1);
    stored.push_back({static_cast<int32_t>(std::min(x0, x1)), static_cast<int32_t>(std::min(y0, y1)),
                      static_cast<int32_t>(std::max(x0, x1) + 1), static_cast<int32_t>(std::max(y0, y1) + 1)});
  }
  return stored;
}

RunReport Fix(const FixOptions& options) {
  const std::string outputPath = options.output.empty() ? options.input : options.output;
  ImageFormat outputFormat;
  if (!FormatFromExtension(outputPath, &outputFormat))
    throw RunError(outputPath + ": cannot tell the output format from the file name; end it with .png, .jpg "
                   "(or .jpeg) or .bmp.");
  if (!options.inPlace && (outputPath == options.input || IsSameFile(options.input, outputPath)))
    throw RunError(outputPath + " is the input file " + options.input + "; refusing to write over it. Give "
                   "another output name, or add --in-place to replace the input.");

  std::optional<std::string> givenText = options.params;
  std::string argument = "--params";
  if (options.paramsFile) {
    givenText = ReadParamsFile(*options.paramsFile);
    argument = "--params-file " + *options.paramsFile;
  }

  ReadLimits limits;
  limits.maxPixelBytes = options.maxMegabytes << 20;
  DecodedImage image = ReadImageFile(options.input, limits);

  RunReport run;
  run.input = options.input;
  run.output = outputPath;
  run.orientation = image.orientation;
  run.darken = options.darken;
  EditRequest request;
  request.exact = options.exact;
  request.darken = options.darken;
  DecodedImage corrected = image;
  std::vector<host::RECT> changedStored;  // what the edit changed, in stored pixels
  if (givenText) {
    // A stored text holds fractions of the stored picture, as a host replays it.
    std::vector<EyePoint> points;
    CheckGivenParamText(*givenText, argument, options.input, image, &points);
    request.paramText = *givenText;
    EditResult edit = RunEditOrFail(PictureView{image.width, image.height, image.pixels.data()}, request);
    TakeEditResult(edit, &run);
    changedStored = edit.changed;
    corrected.pixels = std::move(edit.pixels);
  } else {
    int32_t shownWidth = 0, shownHeight = 0;
    std::vector<uint8_t> shown =
        image.orientation == 1 ? std::vector<uint8_t>() : DisplayedPixels(image, &shownWidth, &shownHeight);
    if (image.orientation == 1) shownWidth = image.width, shownHeight = image.height;
    const PictureView shownView{shownWidth, shownHeight, image.orientation == 1 ? image.pixels.data() : shown.data()};
    const FixOptions marked = WithSuggestedMarks(options, shownView);
    for (size_t i = 0; i < marked.marks.size(); ++i) {
      const EyeMark& mark = marked.marks[i];
      if (!(mark.column >= 0.0 && mark.column < shownWidth && mark.row >= 0.0 && mark.row < shownHeight))
        throw RunError("--eye " + mark.text + " (eye " + std::to_string(i + 1) + ") lies outside the picture of " +
                       options.input + ", which is " + SizeText(shownWidth, shownHeight) +
                       (image.orientation != 1 ? " as a viewer shows it" : "") + " (columns 0 to " +
                       std::to_string(shownWidth - 1) + ", rows 0 to " + std::to_string(shownHeight - 1) +
                       "). The mark was refused and nothing was written; give a mark inside the picture.");
      request.marks.push_back(EditMark{mark.column, mark.row, mark.text});
    }
    EditResult edit = RunEditOrFail(shownView, request, options.input, image.orientation != 1);
    TakeEditResult(edit, &run);
    changedStored = StoredRectangles(image, edit.changed);
    if (image.orientation == 1)
      corrected.pixels = std::move(edit.pixels);
    else
      StorePixels(edit.pixels, shownWidth, shownHeight, &corrected);
  }
  AddFormatNotes(image, outputFormat, options.input, &run);

  WriteOptions writeOptions;
  writeOptions.jpegQuality = options.jpegQuality;
  writeOptions.reencode = options.reencode;
  writeOptions.notes = &run.notes;
  // Only the edit's rectangles differ (mapped to stored pixels): a JPEG is patched there alone.
  writeOptions.changedStored =
      ShrinkToChanged(image.width, image.height, image.pixels, corrected.pixels, changedStored);
  std::vector<uint8_t> bytes = EncodeImage(corrected, outputFormat, writeOptions, outputPath);

  if (options.debugFolder) {
    MakeFolders(*options.debugFolder);
    Canvas before = CanvasFromImage(image);
    Canvas after = CanvasFromImage(corrected);
    for (const EyeResult& eye : run.eyes) {
      for (size_t p = 0; p < eye.reports.size(); ++p) {
        const EyeReport& report = eye.reports[p];
        if (report.outcome != EyeOutcome::PupilFound && report.outcome != EyeOutcome::DiscFallback) continue;
        std::string path = *options.debugFolder + "/eye-" + std::to_string(eye.index) +
                           (p == 0 ? std::string() : "-" + std::to_string(p + 1)) + ".png";
        WriteFileAtomically(path, EncodeImage(ImageFromCanvas(EyeDebugSheet(before, after, report)),
                                              ImageFormat::Png, {}, path));
        run.notes.push_back("wrote " + path);
      }
    }
  }
  WriteFileAtomically(outputPath, bytes);
  return run;
}

RunReport Demo(const DemoOptions& options) {
  DemoPortrait portrait = DrawDemoPortrait();
  DecodedImage image = ImageFromCanvas(portrait.picture);
  RunReport run;
  run.input = "(built-in portrait)";
  run.output = options.outFolder;
  EditRequest request;
  for (const auto& eye : portrait.eyes)
    request.marks.push_back(EditMark{static_cast<double>(eye.column), static_cast<double>(eye.row),
                                     std::to_string(eye.column) + "," + std::to_string(eye.row)});
  EditResult edit = RunEditOrFail(PictureView{image.width, image.height, image.pixels.data()}, request);
  TakeEditResult(edit, &run);
  DecodedImage corrected = image;
  corrected.pixels = std::move(edit.pixels);
  Canvas after = CanvasFromImage(corrected);
  Canvas comparison = ComposeComparison(portrait.picture, after, portrait.eyes);

  MakeFolders(options.outFolder);
  const std::pair<const char*, const DecodedImage*> pictures[] = {{"before.png", &image}, {"after.png", &corrected}};
  DecodedImage comparisonImage = ImageFromCanvas(comparison);
  for (const auto& [name, picture] : pictures) {
    std::string path = options.outFolder + "/" + name;
    WriteFileAtomically(path, EncodeImage(*picture, ImageFormat::Png, {}, path));
    run.notes.push_back("wrote " + path);
  }
  std::string comparePath = options.outFolder + "/compare.png";
  WriteFileAtomically(comparePath, EncodeImage(comparisonImage, ImageFormat::Png, {}, comparePath));
  run.notes.push_back("wrote " + comparePath);
  return run;
}

template <typename Options, typename Body>
int RunReporting(const Options& options, Body body, std::ostream& output, std::ostream& errors) {
  try {
    RunReport run = body(options);
    if (!options.quiet) output << (options.json ? JsonReport(run) : TextReport(run));
    output.flush();
    errors << EyeWarnings(run);
    return ExitStatusFor(run.status);
  } catch (const NothingSuggested& nothing) {
    errors << "redeye: " << nothing.what() << "\n";
    return 1;
  } catch (const std::bad_alloc&) {
    errors << "redeye: error: out of memory. Nothing was written; try a smaller picture.\n";
  } catch (const std::exception& error) {
    errors << "redeye: error: " << error.what() << "\n";
  }
  return kExitFailure;
}

}  // namespace

int RunFix(const FixOptions& options, std::ostream& output, std::ostream& errors) {
  return RunReporting(options, Fix, output, errors);
}

int RunDemo(const DemoOptions& options, std::ostream& output, std::ostream& errors) {
  return RunReporting(options, Demo, output, errors);
}

}  // namespace redeye::tool

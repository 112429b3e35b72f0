/*
 * Runs the fix and demo commands and turns what happens into a printed report and an exit status.
 * RunFix and RunDemo hand their options to RunReporting, which calls Fix or Demo and is where
 * exceptions become exit codes. Both bodies obtain a picture, correct it, fill a RunReport and
 * write files. Fix tests the output name before reading the photo, checks marks and parameter
 * texts once the decoded size is known, and writes the output photo as its last step. State passes
 * through arguments and return values; nothing is kept between runs.
 */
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
#include "tools/edit/FixPhoto.h"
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

std::string SizeText(int32_t width, int32_t height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

// Makes the folder and any missing parents.
void MakeFolders(const std::string& path) {
  // Each pass creates one longer prefix: "a/b/c" makes "a", then "a/b", then "a/b/c". A leading
  // slash gives an empty prefix, which is skipped, and a trailing slash only repeats a folder that
  // exists by then.
  std::string partial;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    partial = path.substr(0, slash);
    start = slash + 1;
    if (partial.empty()) continue;
    // EEXIST is accepted because a parent may already be there. It is also reported when the name
    // belongs to an ordinary file, so the stat below decides whether the result is a folder.
    if (mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) {
      // Copied first, because building the message may change errno.
      int error = errno;
      throw RunError(path + ": cannot create the folder (" + std::strerror(error) +
                     "). Choose a folder you may write to.");
    }
  }
  // stat follows links, so a link to a folder passes. An empty path creates nothing above and is
  // refused here.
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
  // The last read is usually short: it fails at the end of the file yet leaves its bytes in
  // gcount, so the second test keeps them. The next read on the failed stream counts 0 and ends
  // the loop. An empty file yields an empty text.
  while (stream.read(buffer, sizeof buffer) || stream.gcount() > 0) {
    text.append(buffer, static_cast<size_t>(stream.gcount()));
    // Tested after each block, so at most 4096 bytes beyond the limit of 16777216 are held before
    // the refusal; a file of exactly that length passes.
    if (text.size() > (16u << 20)) throw RunError("--params-file " + path + ": the file is too long for a parameter text.");
  }
  if (stream.bad()) throw RunError("--params-file " + path + ": cannot read the file.");
  // A text file usually ends with a line break; the parameter text itself holds none.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// Checks a given parameter text the way the filter reads it.
void CheckGivenParamText(const std::string& text, const std::string& argument, const std::string& input,
                         int32_t width, int32_t height, std::vector<EyePoint>* points) {
  if (!ReadParamTextAsFilter(text, points)) {
    throw RunError(argument + " \"" + text + "\": the filter would ignore this parameter text (it is not a "
                   "well-formed entry). Write it as \"REDE NUM2 PT0.250,0.400,3.00 PT0.700,0.350,3.00;\": "
                   "the count, then one PT<x>,<y> per eye (plain fractions of the width and height), "
                   "ending with ';'.");
  }
  // A text can be well formed and still name no eye, so this is a separate refusal.
  if (points->empty())
    throw RunError(argument + " \"" + text + "\": the parameter text holds no eye points, so there is nothing "
                   "to correct. Give at least one PT<x>,<y>.");
  for (size_t i = 0; i < points->size(); ++i) {
    const EyePoint& point = (*points)[i];
    int32_t column = 0, row = 0;
    // The row is worked out only if the column succeeded. When either fails the numbers may mean
    // nothing, so usable is tested first and also chooses the wording of the message.
    bool usable = EngineSeed(width, point.x, &column) && EngineSeed(height, point.y, &row);
    if (!usable || column < 0 || column >= width || row < 0 || row >= height) {
      throw RunError(argument + ": point " + std::to_string(i + 1) + " (" + FractionPairText(point) + ") " +
                     (usable ? "falls on column " + std::to_string(column) + ", row " + std::to_string(row) +
                                   ", outside the " + SizeText(width, height) + " picture of " + input
                             : std::string("gives no usable pixel")) +
                     "; the filter would skip it. Nothing was written; give fractions from 0 up to (not "
                     "including) 1.");
    }
  }
}

// The edit, its refusals worded for the command line.
EditResult RunEditOrFail(const PictureView& picture, const EditRequest& request, const std::string& input = "",
                         bool turned = false) {
  // Rethrows an EditError as a RunError that names the picture. With no input name, as in Demo,
  // the bracketed part is left out.
  try {
    return RunEdit(picture, request);
  } catch (const EditError& error) {
    throw RunError(std::string(error.what()) +
                   (input.empty() ? "" : " (" + input + (turned ? " as a viewer shows it" : "") + ")") +
                   " Nothing was written.");
  }
}

RunReport Fix(const FixOptions& options) {
  // With --in-place the output name is empty and the input's name stands in, so the checks, the
  // report and the write below share one path.
  const std::string outputPath = options.output.empty() ? options.input : options.output;
  // In-place is tested first, so it decides even when force is set too.
  const ExistingOutput existing = options.inPlace ? ExistingOutput::ReplaceInput
                                  : options.force ? ExistingOutput::Replace
                                                  : ExistingOutput::Refuse;
  PhotoFixRequest request;
  // The shift turns megabytes into bytes: the default 1024 gives 1073741824.
  request.limits.maxPixelBytes = options.maxMegabytes << 20;
  request.write.jpegQuality = options.jpegQuality;
  request.write.reencode = options.reencode;
  request.edit.exact = options.exact;
  request.suggestMarks = options.autoMarks;
  request.minConfidence = options.minConfidence;
  request.edit.darken = options.darken;
  if (options.format) {
    ImageFormat format;
    if (!ParseFormatName(*options.format, &format))
      throw RunError("--format " + *options.format + ": give png, jpg or bmp.");
    request.format = format;
  }
  // Done before the photo is read and decoded, so a refused output costs no work.
  CheckOutputAllowed(options.input, outputPath, existing);
  // The result is dropped here; the format for writing is chosen after decoding, when the photo's
  // own format can serve as the fallback.
  if (outputPath != kStandardStream) OutputFormatFor(outputPath, request.format, ImageFormat::Png);

  std::string argument = "--params";
  // The file wins if both options are set. argument records which option the error messages must
  // name.
  if (options.paramsFile) {
    request.edit.paramText = ReadParamsFile(*options.paramsFile);
    argument = "--params-file " + *options.paramsFile;
  } else if (options.params) {
    request.edit.paramText = *options.params;
  }

  const std::string inputName = options.input == kStandardStream ? std::string("standard input") : options.input;
  const std::string outputName = outputPath == kStandardStream ? std::string("standard output") : outputPath;
  std::vector<uint8_t> file = ReadPhotoBytes(options.input, request.limits.maxPixelBytes);
  // A JPEG saved as a JPEG is decoded only around the marks (the debug sheets show the whole picture).
  PhotoFixRequest decodeRequest = request;
  // The marks enter this copy unchecked, because the picture's size is unknown before decoding.
  // request itself receives them only after the bounds test below.
  for (const EyeMark& mark : options.marks) decodeRequest.edit.marks.push_back(EditMark{mark.column, mark.row, mark.text});
  const bool writesJpeg =
      !options.debugFolder && OutputFormatFor(outputPath, request.format, ImageFormat::Jpeg) == ImageFormat::Jpeg;
  DecodedImage image = DecodePhotoForFix(file, inputName, decodeRequest, writesJpeg);

  // Marks and texts are both taken on the picture as a viewer shows it.
  int32_t shownWidth = 0, shownHeight = 0;
  DisplayedSize(image.orientation, image.width, image.height, &shownWidth, &shownHeight);
  const std::string shownWords = image.orientation != 1 ? " as a viewer shows it" : "";
  if (request.edit.paramText) {
    // These points serve only the check; the edit gets the text itself.
    std::vector<EyePoint> points;
    CheckGivenParamText(*request.edit.paramText, argument, inputName + shownWords, shownWidth, shownHeight, &points);
  }
  for (size_t i = 0; i < options.marks.size(); ++i) {
    const EyeMark& mark = options.marks[i];
    // Written as a negated range so that NaN is refused too. The upper ends are excluded: in a
    // picture 640 wide, column 639.9 passes and 640 does not.
    if (!(mark.column >= 0.0 && mark.column < shownWidth && mark.row >= 0.0 && mark.row < shownHeight))
      throw RunError("--eye " + mark.text + " (eye " + std::to_string(i + 1) + ") lies outside the picture of " +
                     inputName + ", which is " + SizeText(shownWidth, shownHeight) + shownWords + " (columns 0 to " +
                     std::to_string(shownWidth - 1) + ", rows 0 to " + std::to_string(shownHeight - 1) +
                     "). The mark was refused and nothing was written; give a mark inside the picture.");
    request.edit.marks.push_back(EditMark{mark.column, mark.row, mark.text});
  }

  const ImageFormat format = OutputFormatFor(outputPath, request.format, image.format);
  PhotoFix fix;
  try {
    // image is moved away here, so later steps take the picture from fix.original.
    fix = FixDecodedPhoto(std::move(image), file, request, format, outputName);
  } catch (const NothingSuggestedError&) {
    // A type of its own lets RunReporting answer with status 1 instead of 2.
    throw NothingSuggested(inputName + ": not corrected: no red pupil was found to suggest (no face with red "
                           "eyes, nor a round red pupil with a glint); nothing was written. Mark the eyes with "
                           "--eye X,Y, or try a lower --min-confidence.");
  } catch (const EditError& error) {
    throw RunError(std::string(error.what()) + " (" + inputName + shownWords + ") Nothing was written.");
  }
  file = {};

  RunReport run;
  run.input = inputName;
  run.output = outputName;
  run.orientation = fix.original.orientation;
  run.darken = options.darken;
  TakeEditResult(fix.edit, &run);
  // Assigned, not appended, so this must come before the debug sheets add their notes.
  run.notes = fix.notes;

  if (options.debugFolder) {
    MakeFolders(*options.debugFolder);
    Canvas before = CanvasFromImage(ShownPicture(fix.original));
    Canvas after = CanvasFromImage(ShownPicture(fix.corrected));
    for (const EyeResult& eye : run.eyes) {
      for (size_t p = 0; p < eye.reports.size(); ++p) {
        const EyeReport& report = eye.reports[p];
        // EyeDebugSheet needs a report with captured masks; reports with other outcomes get no
        // sheet.
        if (report.outcome != EyeOutcome::PupilFound && report.outcome != EyeOutcome::DiscFallback) continue;
        // Eye 3 gives eye-3.png for its first report and eye-3-2.png for its second. Skipped
        // reports still count, so the numbers may have gaps.
        std::string path = *options.debugFolder + "/eye-" + std::to_string(eye.index) +
                           (p == 0 ? std::string() : "-" + std::to_string(p + 1)) + ".png";
        WriteFileAtomically(path, EncodeImage(ImageFromCanvas(EyeDebugSheet(before, after, report)),
                                              ImageFormat::Png, {}, path));
        run.notes.push_back("wrote " + path);
      }
    }
  }
  // Comes last, so an exception while making the folder or the sheets leaves the output untouched.
  WritePhoto(outputPath, fix.bytes, existing);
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
  // The view holds a bare pointer into image.pixels, so image must stay alive and unchanged during
  // the call. It is also needed later as the "before" picture.
  EditResult edit = RunEditOrFail(PictureView{image.width, image.height, image.pixels.data()}, request);
  TakeEditResult(edit, &run);
  // The copy keeps the size and the other fields; only the pixels are replaced. TakeEditResult has
  // to read edit before its pixels are moved out.
  DecodedImage corrected = image;
  corrected.pixels = std::move(edit.pixels);
  Canvas after = CanvasFromImage(corrected);
  Canvas comparison = ComposeComparison(portrait.picture, after, portrait.eyes);

  // Reached only after the drawing and the correction succeed, so a refused edit leaves no new
  // folder.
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

// Works for any options type with quiet and json members. Exceptions not derived from
// std::exception pass through to the caller.
template <typename Options, typename Body>
int RunReporting(const Options& options, Body body, std::ostream& output, std::ostream& errors) {
  try {
    RunReport run = body(options);
    // quiet hides the report only; the eye warnings below are still printed.
    if (!options.quiet) output << (options.json ? JsonReport(run) : TextReport(run));
    // Flushed before the warnings so that the report comes first when both streams reach the same
    // terminal.
    output.flush();
    errors << EyeWarnings(run);
    return ExitStatusFor(run.status);
  } catch (const NothingSuggested& nothing) {
    // Must be caught before std::exception, which would match as well and give status 2.
    errors << "redeye: " << nothing.what() << "\n";
    return 1;
  } catch (const std::bad_alloc&) {
    // std::bad_alloc also derives from std::exception, so this handler has to precede the general
    // one.
    errors << "redeye: error: out of memory. Nothing was written; try a smaller picture.\n";
  } catch (const std::exception& error) {
    errors << "redeye: error: " << error.what() << "\n";
  }
  return kExitFailure;
}

}  // namespace

int RunFix(const FixOptions& options, std::ostream& output, std::ostream& errors) {
  // With the picture on standard output, the report goes to standard error.
  const bool pictureOnOutput = options.output == kStandardStream;
  return RunReporting(options, Fix, pictureOnOutput ? errors : output, errors);
}

// The pictures go to files, so the report can use the normal output in every case.
int RunDemo(const DemoOptions& options, std::ostream& output, std::ostream& errors) {
  return RunReporting(options, Demo, output, errors);
}

}  // namespace redeye::tool

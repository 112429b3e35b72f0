// `import redeye`: the red-eye edit for NumPy pictures and photo files.
//
// fix() converts the array to the filter's layout, runs the edit every face of
// the tool shares (snapping, statuses, darken) with the GIL released, and hands
// back a new array; fix_file() is the command's own `redeye fix`; find() the
// command's suggested marks where the build has them.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <utility>
#include <sstream>
#include <string>
#include <vector>

#include "hosts/common/InterleavedPicture.h"
#include "redeye/PackedDib.h"
#include "tools/cli/CommandLine.h"
#include "tools/cli/NumberText.h"
#include "tools/cli/Report.h"
#include "tools/cli/Commands.h"
#include "tools/edit/FilterRun.h"
#include "tools/edit/PhotoEdit.h"
#include "tools/edit/FixPhoto.h"
#include "tools/files/ImageFile.h"

#if __has_include("tools/eyes/Suggest.h")
#include "tools/eyes/Suggest.h"
// Decides at compile time which body Find gets; the function is bound in both builds, so callers
// meet a ValueError rather than a missing name.
#define REDEYE_PYTHON_HAS_SUGGEST 1
#endif

namespace py = pybind11;
using namespace redeye;
using namespace redeye::tool;

namespace {

// The command's own limit on decoded pixels (its --max-megabytes default).
const uint64_t kMaxPictureBytes = FixOptions{}.maxMegabytes << 20;

// A checked view of the caller's array: uint8, H x W x 3 or 4, C-contiguous.
hosts::InterleavedPicture CheckedPicture(const py::array& pixels) {
  // Nothing is cast here: a float or wider integer array is refused, and the caller chooses how to
  // convert it.
  if (!py::isinstance<py::array_t<uint8_t>>(pixels) || pixels.dtype().kind() != 'u' || pixels.itemsize() != 1)
    throw py::type_error("pixels: expected a numpy array of dtype uint8, got dtype " +
                         std::string(py::str(pixels.dtype())) + "; convert it with pixels.astype(numpy.uint8).");
  // The axis count is tested first because shape(2) is only valid on an array with three axes.
  if (pixels.ndim() != 3 || (pixels.shape(2) != 3 && pixels.shape(2) != 4)) {
    std::string shape;
    for (py::ssize_t i = 0; i < pixels.ndim(); ++i) shape += (i ? ", " : "") + std::to_string(pixels.shape(i));
    throw py::value_error("pixels: expected an array of shape (height, width, 3) for RGB or (height, width, 4) "
                          "for RGBA, got shape (" + shape + ").");
  }
  // The picture is described by one pointer and a row length, so gaps between rows or swapped axes
  // could not be expressed.
  if (!(pixels.flags() & py::array::c_style))
    throw py::value_error("pixels: the array is not C-contiguous (a slice or a transposed view); pass "
                          "numpy.ascontiguousarray(pixels).");
  const py::ssize_t height = pixels.shape(0), width = pixels.shape(1);
  if (width < 1 || height < 1)
    throw py::value_error("pixels: the picture is empty (" + std::to_string(width) + "x" + std::to_string(height) +
                          "); give at least one pixel.");
  // The side limits come first so that the casts to int32_t keep their values; the byte count is
  // then multiplied in 64 bits, where it cannot wrap.
  if (width > INT32_MAX / 4 || height > INT32_MAX / 4 ||
      static_cast<uint64_t>(PackedDibStride(static_cast<int32_t>(width))) * static_cast<uint64_t>(height) >
          kMaxPictureBytes)
    throw py::value_error("pixels: the picture is " + std::to_string(width) + "x" + std::to_string(height) +
                          ", larger than the " + std::to_string(kMaxPictureBytes >> 20) +
                          " MB of pixels the filter is given at most; correct it in tiles around the eyes.");
  hosts::InterleavedPicture picture;
  picture.width = static_cast<int32_t>(width);
  picture.height = static_cast<int32_t>(height);
  picture.channels = static_cast<int>(pixels.shape(2));
  // Rows have no padding, which the contiguity check above guarantees: 100 RGBA pixels take 400
  // bytes.
  picture.rowBytes = static_cast<size_t>(width) * static_cast<size_t>(picture.channels);
  // Borrowed, not copied: the view is valid only while the caller's array is alive, so it must not
  // outlive the call that made it.
  picture.pixels = static_cast<const uint8_t*>(pixels.data());
  return picture;
}

// Each eye an (x, y) pair of finite numbers, picture pixels from the top-left.
std::vector<EditMark> CheckedMarks(const py::object& eyes) {
  // A str is itself a Python sequence and has to be ruled out by name. Sets and generators fail
  // the sequence test.
  if (py::isinstance<py::str>(eyes) || !py::isinstance<py::sequence>(eyes))
    throw py::type_error("eyes: expected a list of (x, y) pairs, got " +
                         std::string(py::str(py::type::of(eyes).attr("__name__"))) + ".");
  std::vector<EditMark> marks;
  size_t index = 0;
  for (py::handle item : eyes) {
    ++index;
    // Messages count from 0, as the caller would index the list, while the index of an Eye counts
    // from 1.
    const std::string which = "eyes[" + std::to_string(index - 1) + "]";
    if (py::isinstance<py::str>(item) || !py::isinstance<py::sequence>(item) || py::len(item) != 2)
      throw py::type_error(which + ": expected an (x, y) pair of numbers, got " + std::string(py::repr(item)) + ".");
    py::sequence pair = py::reinterpret_borrow<py::sequence>(item);
    double x = 0, y = 0;
    // The conversion is Python's own float(), so integers and NumPy scalars pass too. Its error is
    // replaced by one that names the offending item.
    try {
      x = py::float_(pair[0]);
      y = py::float_(pair[1]);
    } catch (const py::error_already_set&) {
      throw py::type_error(which + ": expected an (x, y) pair of numbers, got " + std::string(py::repr(item)) + ".");
    }
    // float() accepts nan and inf, so they have to be caught separately.
    if (!std::isfinite(x) || !std::isfinite(y))
      throw py::value_error(which + " = (" + ShortestText(x) + ", " + ShortestText(y) +
                            "): the coordinates must be finite numbers (pixels from the top-left).");
    // The text form travels with the numbers because FixFile passes it on as the value of --eye.
    marks.push_back({x, y, ShortestText(x) + "," + ShortestText(y)});
  }
  return marks;
}

// One eye's outcome, as Python sees it.
struct Eye {
  size_t index = 0;
  std::optional<std::pair<double, double>> mark;  // as given; None for a point of a parameter text
  std::pair<int64_t, int64_t> position;           // where the filter was seeded (after snapping)
  bool moved = false;
  std::string status;
  double redLeft = 1.0;
  double radius = 0.0;
  std::string reason;
  std::vector<std::string> advice;
  bool duplicate = false;
};

// Turns a result of the edit into plain values Python can read: the status becomes text, and
// column goes before row so that pairs read as (x, y).
Eye EyeFrom(const EyeResult& result) {
  Eye eye;
  eye.index = result.index;
  // Left unset otherwise, which pybind11 shows to Python as None.
  if (result.fromMark) eye.mark = std::make_pair(result.markColumn, result.markRow);
  eye.position = {result.column, result.row};
  eye.moved = result.moved;
  eye.status = StatusName(result.status);
  eye.redLeft = result.redLeft;
  eye.radius = result.radius;
  eye.reason = result.reason;
  eye.advice = result.advice;
  eye.duplicate = result.duplicate;
  return eye;
}

// Holds a Python object, so a Result may only be made, copied or destroyed with the GIL held; Fix
// builds it after the run for that reason.
struct Result {
  py::array pixels;
  std::vector<Eye> eyes;
  std::string paramText;
  std::string filterParams;
  std::string status;
  int exitCode = 0;
  std::vector<std::string> notes;
};

// Runs the body and maps the tool's exceptions to ones pybind11 knows: EditError becomes
// ValueError, FilterRunError becomes RuntimeError, and others pass through. A GIL release inside
// the body is undone by unwinding before a handler here runs.
template <typename Body>
auto Translated(Body body) {
  try {
    return body();
  } catch (const EditError& error) {
    throw py::value_error(error.what());
  } catch (const FilterRunError& error) {
    throw std::runtime_error(error.what());
  }
}

// Checks everything that needs Python first, runs the edit on C++ data alone, then builds the
// Python result. Keep that order when adding steps, because the middle part runs without the GIL.
Result Fix(const py::array& pixels, const py::object& eyes, bool snap, int darken,
           const std::optional<std::string>& params) {
  hosts::InterleavedPicture picture = CheckedPicture(pixels);
  EditRequest request;
  request.marks = CheckedMarks(eyes);
  // Since eyes has no default in fix(), a replay passes an empty list, as in fix(picture, [],
  // params=text).
  if (params && !request.marks.empty())
    throw py::value_error("give either eyes or params, not both: a parameter text is replayed as it is.");
  request.paramText = params;
  // snap only matters for marks: snap=False sets exact, but with a parameter text exact stays
  // false whatever snap says.
  request.exact = !snap && !params;
  request.darken = darken;

  // A separate buffer, filled while the GIL is held, so other Python threads writing to the array
  // during the run do not disturb what the filter reads.
  std::vector<uint8_t> packed = hosts::ToPackedDib(picture);
  EditResult edit = Translated([&] {
    // From here to the end of the lambda no Python object may be touched. It uses only the
    // picture's sizes, the packed buffer and the request, all plain C++ data.
    py::gil_scoped_release released;
    return RunEdit({picture.width, picture.height, packed.data()}, request);
  });

  Result result;
  // A new array, the caller's alpha copied; the caller's array is only read.
  py::array_t<uint8_t> corrected({static_cast<py::ssize_t>(picture.height), static_cast<py::ssize_t>(picture.width),
                                  static_cast<py::ssize_t>(picture.channels)});
  // The copy must come before FromPackedDib; the other way round it would put the uncorrected
  // colours back. For a 4x3 RGBA picture it is 16 * 3 = 48 bytes.
  std::memcpy(corrected.mutable_data(), picture.pixels, picture.rowBytes * static_cast<size_t>(picture.height));
  hosts::FromPackedDib(edit.pixels, picture, corrected.mutable_data());
  result.pixels = corrected;
  for (const EyeResult& eye : edit.eyes) result.eyes.push_back(EyeFrom(eye));
  result.paramText = edit.paramText;
  result.filterParams = edit.filterParams;
  // The text and the exit code below both derive from edit.status, so they cannot disagree.
  result.status = StatusName(edit.status);
  result.exitCode = ExitStatusFor(edit.status);  // as the command exits
  result.notes = edit.notes;
  return result;
}

// The command itself: the same options, checks, messages, report and exit status as `redeye fix`.
py::dict FixFile(const std::string& input, const std::string& output, const py::object& eyes, bool snap, int darken,
                 const std::optional<std::string>& params, bool inPlace, bool force, bool autoMarks) {
  // Builds a real argument list, program name first, so that ParseCommandLine judges the options
  // exactly as it would for the command.
  std::vector<std::string> arguments = {"redeye", "fix", input};
  if (!inPlace) arguments.push_back(output);
  // Marks get the same checks as in fix(). Joining with '=' keeps a value that starts with a minus
  // attached to its option, as in --eye=-3,5.
  for (const EditMark& mark : CheckedMarks(eyes)) arguments.push_back("--eye=" + mark.text);
  if (params) arguments.push_back("--params=" + *params);
  if (!snap) arguments.push_back("--exact");
  // Zero is the default and is left out; any other amount, negative ones included, goes to the
  // parser to judge.
  if (darken != 0) arguments.push_back("--darken=" + std::to_string(darken));
  if (inPlace) arguments.push_back("--in-place");
  if (force) arguments.push_back("--force");
  if (autoMarks) arguments.push_back("--auto");
  std::vector<const char*> argv;
  // These pointers refer to the strings in arguments, so nothing may be added to or changed in
  // that vector from here until parsing is done.
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());

  CommandLine line;
  try {
    line = ParseCommandLine(static_cast<int>(argv.size()), argv.data());
  } catch (const UsageError& error) {
    throw py::value_error(error.what());
  }
  // Set after parsing, since the assignment above replaces the whole of line. The report has to be
  // JSON because json.loads reads it below.
  line.fix.quiet = false;
  line.fix.json = true;
  std::ostringstream report, errors;
  int status = 0;
  {
    // The inner block ends the release before the Python calls further down; RunFix works only on
    // the parsed options and two local streams.
    py::gil_scoped_release released;
    status = RunFix(line.fix, report, errors);
  }
  // Only this status raises. Any other one, such as 1 for an eye left red, is a normal return and
  // reaches the caller as exit_code.
  if (status == kExitFailure) {
    std::string message = errors.str();
    // The exception type already says it is an error, so the command's lead-in and its trailing
    // newlines are cut: "redeye: error: no such file\n" becomes "no such file". rfind with
    // position 0 matches only at the start.
    const std::string prefix = "redeye: error: ";
    if (message.rfind(prefix, 0) == 0) message.erase(0, prefix.size());
    while (!message.empty() && message.back() == '\n') message.pop_back();
    throw std::runtime_error(message);
  }
  py::dict result = py::module_::import("json").attr("loads")(report.str());
  // Added after loading, so it is the status RunFix returned even if the report had a key of that
  // name.
  result["exit_code"] = status;
  return result;
}

// The photo as the command reads it: its own decoders, RGB or RGBA rows from the top.
py::array ReadImage(const std::string& path) {
  // Declared outside the try block so that decoding can run without the GIL, while the array below
  // is created with it held again.
  DecodedImage image;
  try {
    py::gil_scoped_release released;
    image = ShownPicture(ReadPhoto(path, ReadLimits{}));
  } catch (const ImageFileError& error) {
    throw std::runtime_error(error.what());
  }
  // Describes only the layout of the output here; its pixels member is not set, as the source is
  // image.pixels.
  hosts::InterleavedPicture picture;
  picture.width = image.width;
  picture.height = image.height;
  // The alpha plane decides the shape: a file without one gives three channels, not four with a
  // constant alpha.
  picture.channels = image.alpha.empty() ? 3 : 4;
  picture.rowBytes = static_cast<size_t>(image.width) * static_cast<size_t>(picture.channels);
  py::array_t<uint8_t> pixels({static_cast<py::ssize_t>(image.height), static_cast<py::ssize_t>(image.width),
                               static_cast<py::ssize_t>(picture.channels)});
  uint8_t* out = pixels.mutable_data();
  hosts::FromPackedDib(image.pixels, picture, out);
  // A new array starts uninitialised, so the fourth byte of each pixel has to be written here.
  // Alpha holds one byte a pixel: the one for pixel 2 goes to byte 2 * 4 + 3 = 11. It must not
  // have more entries than the picture has pixels.
  if (!image.alpha.empty())
    for (size_t i = 0; i < image.alpha.size(); ++i) out[i * 4 + 3] = image.alpha[i];
  return pixels;
}

py::list Find(const py::array& pixels, double minConfidence) {
  // Runs in both builds, so a bad array raises the same error whether or not suggestions are built
  // in.
  hosts::InterleavedPicture picture = CheckedPicture(pixels);
#ifdef REDEYE_PYTHON_HAS_SUGGEST
  std::vector<uint8_t> packed = hosts::ToPackedDib(picture);
  SuggestOptions options;
  options.minConfidence = minConfidence;
  std::vector<Suggestion> suggestions;
  try {
    // SuggestEyes sees only the packed copy and the options, so it can run without the GIL;
    // leaving the try block takes the GIL back before the list is made.
    py::gil_scoped_release released;
    suggestions = SuggestEyes({picture.width, picture.height, packed.data()}, options);
  } catch (const SuggestUnavailable& error) {
    // ValueError, as in a build without suggestions, so a caller can handle both cases with one
    // except clause. A search that fails is a RuntimeError instead.
    throw py::value_error(error.what());
  } catch (const SuggestError& error) {
    throw std::runtime_error(error.what());
  }
  py::list found;
  // The order of SuggestEyes is kept, not sorted again; callers are told the best come first.
  for (const Suggestion& suggestion : suggestions) {
    py::dict fields;
    fields["x"] = suggestion.column;
    fields["y"] = suggestion.row;
    fields["radius"] = suggestion.radius;
    fields["confidence"] = suggestion.confidence;
    fields["source"] = SuggestionSourceName(suggestion.source);
    found.append(fields);
  }
  return found;
#else
  (void)picture;
  (void)minConfidence;
  throw py::value_error("this build has no suggested marks; give the eyes to fix() instead");
#endif
}

}  // namespace

// The name given here must match both the extension's file name and the name in the import
// statement, or Python cannot load it.
PYBIND11_MODULE(redeye, module) {
  module.doc() =
      "Red-eye correction of NumPy pictures and photo files.\n\n"
      "fix() corrects the eyes of an RGB or RGBA uint8 array at marked positions,\n"
      "fix_file() is the `redeye fix` command on files, find() suggests marks.\n"
      "Marks are (x, y) pixels of the picture as shown, from the top-left.";

  // Fields are read-only from Python. Eye has no constructor there, so objects come only out of a
  // Result.
  py::class_<Eye>(module, "Eye", "How one marked eye came out.")
      .def_readonly("index", &Eye::index, "1-based, in the order of the marks.")
      .def_readonly("mark", &Eye::mark, "The mark (x, y) as given; None for a point of a parameter text.")
      .def_readonly("position", &Eye::position, "The pixel (x, y) where the filter looked for the pupil, after snapping.")
      .def_readonly("moved", &Eye::moved, "True when snapping moved the mark.")
      .def_readonly("status", &Eye::status, "'corrected', 'partly' or 'not corrected'.")
      .def_readonly("red_left", &Eye::redLeft, "Fraction of the pupil's red pixels still red in the result (0..1).")
      .def_readonly("radius", &Eye::radius, "About the corrected pupil's radius in pixels.")
      .def_readonly("reason", &Eye::reason, "Why partly or not corrected, in plain words; empty when corrected.")
      .def_readonly("advice", &Eye::advice, "What could be done about a poorly corrected eye, in plain words.")
      .def_readonly("duplicate", &Eye::duplicate, "The same pupil as an earlier mark (corrected once).")
      .def("__repr__", [](const Eye& eye) {
        // Gives, for example, <redeye.Eye 1 status='corrected' position=(120, 80)>.
        return "<redeye.Eye " + std::to_string(eye.index) + " status='" + eye.status + "' position=(" +
               std::to_string(eye.position.first) + ", " + std::to_string(eye.position.second) + ")>";
      });

  // Relies on Eye being registered, since reading eyes converts the vector to a list of Eye
  // objects. That list is made anew at each read, so appending to it leaves the Result as it was.
  py::class_<Result>(module, "Result", "What fix() gives back.")
      .def_readonly("pixels", &Result::pixels, "The corrected picture: a new array, same shape and dtype as the input.")
      .def_readonly("eyes", &Result::eyes, "One Eye per mark (or per point of the parameter text), in order.")
      .def_readonly("param_text", &Result::paramText,
                    "The parameter text given to the filter: replays the edit (without darken) in any host.")
      .def_readonly("filter_params", &Result::filterParams, "The filter's own parameter text after the run.")
      .def_readonly("status", &Result::status, "The worst eye's status: 'corrected', 'partly' or 'not corrected'.")
      .def_readonly("exit_code", &Result::exitCode,
                    "What `redeye fix` would exit with: 0 every eye corrected, 1 some eye left red.")
      .def_readonly("notes", &Result::notes, "Remarks about the run, in plain words.")
      .def("__repr__", [](const Result& result) {
        return "<redeye.Result status='" + result.status + "' eyes=" + std::to_string(result.eyes.size()) + ">";
      });

  // A params of None arrives as an empty optional, which Fix tells apart from an empty string: the
  // latter still counts as a text to replay.
  module.def("fix", &Fix, py::arg("pixels"), py::arg("eyes"), py::arg("snap") = true, py::arg("darken") = 0,
             py::arg("params") = py::none(),
             "fix(pixels, eyes, snap=True, darken=0, params=None) -> Result\n\n"
             "Corrects the red eyes marked in `pixels`, a C-contiguous numpy uint8 array of\n"
             "shape (height, width, 3) (RGB) or (height, width, 4) (RGBA; alpha kept).\n"
             "`eyes` lists (x, y) marks in pixels from the top-left. snap=False keeps the\n"
             "marks where given; darken (0..100) darkens the corrected pupils. `params`\n"
             "replays a stored parameter text instead of marks. The input is never\n"
             "modified. The GIL is released while correcting.\n\n"
             "Raises TypeError or ValueError for a bad array or marks (a mark outside the\n"
             "picture, a darken amount out of range), with the command's messages.");
  // Options after output must be given by name, and output has a default so that in_place=True
  // works with the input alone. The default for eyes is one list shared by all calls, which is
  // harmless only because FixFile just reads it.
  module.def("fix_file", &FixFile, py::arg("input"), py::arg("output") = "", py::kw_only(),
             py::arg("eyes") = py::list(), py::arg("snap") = true, py::arg("darken") = 0,
             py::arg("params") = py::none(), py::arg("in_place") = false, py::arg("force") = false,
             py::arg("auto") = false,
             "fix_file(input, output, *, eyes=[], snap=True, darken=0, params=None, in_place=False, force=False,\n"
             "         auto=False) -> dict\n\n"
             "Runs `redeye fix` on a photo file: the same checks, output rules, messages\n"
             "and report. force=True replaces an existing output (never the input unless\n"
             "in_place); auto=True adds the suggested marks. Returns the command's JSON report as a dict, with 'exit_code'\n"
             "(0 every eye corrected, 1 some eye left red). Raises ValueError for bad\n"
             "arguments and RuntimeError when the command fails; nothing is written then.");
  // The path is taken as a std::string, so a pathlib.Path has to be passed through str() first.
  module.def("read_image", &ReadImage, py::arg("path"),
             "read_image(path) -> numpy.ndarray\n\n"
             "Reads a PNG, JPEG or BMP photo with the command's own decoders, turned as a\n"
             "viewer shows it (EXIF orientation), so marks on it are the command's: a uint8 array\n"
             "(height, width, 3), or (height, width, 4) when the file has transparency.\n"
             "Raises RuntimeError with the command's message when the file cannot be read.");
  module.def("find", &Find, py::arg("pixels"), py::arg("min_confidence") = 0.5,
             "find(pixels, min_confidence=0.5) -> list[dict]\n\n"
             "Suggested marks for the picture, best first: dicts with x, y, radius,\n"
             "confidence and source. Raises ValueError when the build has no suggestions.");
}

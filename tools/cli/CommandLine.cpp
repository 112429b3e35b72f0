#include "tools/cli/CommandLine.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace redeye::tool {

namespace {

const char kMainHelp[] =
    "redeye: corrects red eyes in flash photos.\n"
    "\n"
    "Usage:\n"
    "  redeye fix INPUT OUTPUT --eye X,Y [--eye X,Y ...] [options]\n"
    "  redeye fix INPUT OUTPUT --params TEXT [options]\n"
    "  redeye fix INPUT OUTPUT --auto [options]\n"
    "  redeye find PHOTO [--json] [--min-confidence C]\n"
    "  redeye demo [--out DIR]\n"
    "  redeye --help | redeye COMMAND --help | redeye --version\n"
    "\n"
    "Commands:\n"
    "  fix    correct the marked eyes of a PNG, JPEG or 24-bit BMP photo\n"
    "  find   print the suggested marks of a photo (where red pupils probably are)\n"
    "  demo   draw a flash portrait, correct its eyes and write before/after pictures\n"
    "\n"
    "Run 'redeye fix --help' for the options of fix.\n";

const char kFixHelp[] =
    "Usage: redeye fix INPUT OUTPUT --eye X,Y [--eye X,Y ...] [options]\n"
    "       redeye fix INPUT OUTPUT (--params TEXT | --params-file FILE) [options]\n"
    "       redeye fix INPUT --in-place --eye X,Y ...\n"
    "\n"
    "Reads INPUT (PNG, JPEG or 24-bit BMP, told by its content), corrects the\n"
    "marked eyes and writes OUTPUT (format told by its extension: .png, .jpg,\n"
    ".jpeg, .bmp). OUTPUT is written completely or not at all.\n"
    "\n"
    "Marks:\n"
    "  --eye X,Y            a red pupil, about its centre, in pixels of the picture\n"
    "                       as a viewer shows it (column, row from the top-left;\n"
    "                       decimals allowed). Repeat for every eye. The mark\n"
    "                       moves to the round red pupil nearest it (within 12\n"
    "                       pixels, more on large pictures); red that is no\n"
    "                       pupil (skin, lips, clothing) is left untouched. A\n"
    "                       pupil wider than the filter's window gets several\n"
    "                       marks. In a JPEG whose EXIF says the camera was\n"
    "                       turned, the marks are taken on the turned picture.\n"
    "  --exact              keep the marks where given: no moving, no extra\n"
    "                       marks, and the filter's disc where it finds no pupil\n"
    "  --params TEXT        a stored parameter text, used as it is, e.g.\n"
    "                       \"REDE NUM2 PT0.250,0.400,3.00 PT0.700,0.350,3.00;\"\n"
    "                       (fractions of the stored width and height)\n"
    "  --params-file FILE   the same, read from FILE\n"
    "  --auto               also correct the suggested marks (see 'redeye find');\n"
    "                       with --eye marks, both\n"
    "  --min-confidence C   with --auto: only suggestions at least this sure\n"
    "                       (0 to 1, default 0.5)\n"
    "\n"
    "Options:\n"
    "  --darken P           after the filter, pull the corrected pupils towards a\n"
    "                       dark pupil by P per cent (0 to 100, default 0), the\n"
    "                       glint kept; replaying the parameter text does not\n"
    "                       darken\n"
    "  --quality N          JPEG quality of a full encode, 1 to 100 (default 95)\n"
    "  --reencode           JPEG to JPEG: encode the whole picture again at --quality instead of\n"
    "                       re-encoding only the blocks around the corrected eyes\n"
    "  --in-place           allow OUTPUT to be INPUT (or leave OUTPUT out)\n"
    "  --debug DIR          write, per eye, the region, its masks and the\n"
    "                       corrected region, enlarged, as DIR/eye-N.png\n"
    "  --max-megabytes N    refuse images whose pixels need more than N MiB\n"
    "                       (default 1024)\n"
    "  --quiet              print no report (warnings about eyes still go to\n"
    "                       standard error)\n"
    "  --json               print the report as JSON\n"
    "\n"
    "Files:\n"
    "  PNG output keeps transparency, EXIF and the ICC profile; JPEG output keeps\n"
    "  EXIF and the ICC profile and stores colour at full resolution; BMP output\n"
    "  keeps the colour only (the report says what was left out). Grey and\n"
    "  palette PNGs are read as colour; 16-bit PNGs, CMYK JPEGs and BMPs other\n"
    "  than 24-bit uncompressed are refused, as is any file the decoder finds\n"
    "  damaged (even where it could fill the damage with grey).\n"
    "  The output keeps the stored pixel layout and the EXIF orientation, so a\n"
    "  viewer shows it turned the same way as the input.\n"
    "\n"
    "After a run, fix prints one line per eye, its status first: corrected,\n"
    "partly (with the share of the pupil's red left) or not corrected, measured\n"
    "on the result; then where a mark was moved and what the filter did, and the\n"
    "parameter text that replays the edit (all marks, moved and added). Warnings\n"
    "and advice about eyes go to standard error.\n"
    "Exit status: 0 when every eye is corrected; 1 when the output was written\n"
    "but some eye is partly or not corrected; 2 on any error (nothing written).\n";

const char kFindHelp[] =
    "Usage: redeye find PHOTO [--json] [--min-confidence C] [--max-megabytes N]\n"
    "\n"
    "Prints where the red pupils of PHOTO probably are: one line per suggested\n"
    "mark, \"X,Y CONFIDENCE\" (pixels of the picture as a viewer shows it, column\n"
    "and row from the top-left; confidence 0 to 1), best first. Faces and eyes\n"
    "are found by OpenCV's cascade detectors, and every candidate is confirmed\n"
    "by the filter's own search; red pupils of faces the detector misses are\n"
    "looked for over the whole photo, more strictly. A photo without any prints\n"
    "nothing. The marks can be given to 'redeye fix --eye', or corrected at once\n"
    "with 'redeye fix --auto'.\n"
    "\n"
    "Options:\n"
    "  --json               print {\"eyes\": [{\"x\": X, \"y\": Y, \"confidence\": C,\n"
    "                       \"radius\": R, \"source\": \"eye\" or \"blob\"}]}\n"
    "  --min-confidence C   leave out suggestions less sure than C (default 0.5)\n"
    "  --max-megabytes N    refuse images whose pixels need more than N MiB\n"
    "\n"
    "The detector files come from /usr/share/opencv4 (Debian's opencv-data);\n"
    "set REDEYE_CASCADES to another folder holding them.\n"
    "Exit status: 0 when the photo was searched (even if nothing was found), 2 on\n"
    "any error, and when this build has no suggestions (made without OpenCV).\n";

const char kDemoHelp[] =
    "Usage: redeye demo [--out DIR] [--quiet] [--json]\n"
    "\n"
    "Draws a flash portrait with red eyes (and red lips and clothes, which are\n"
    "not eyes), marks the eyes, corrects them and writes before.png, after.png\n"
    "and compare.png (the two side by side, the eyes enlarged) into DIR\n"
    "(default redeye-demo/), then prints the report.\n";

bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

bool ParseNumber(const std::string& text, double* value) {
  if (text.empty()) return false;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  if (*begin == '+') ++begin;
  auto result = std::from_chars(begin, end, *value, std::chars_format::fixed);
  return result.ec == std::errc() && result.ptr == end && std::isfinite(*value);
}

bool ParseWholeNumber(const std::string& text, uint64_t* value) {
  if (text.empty()) return false;
  auto result = std::from_chars(text.data(), text.data() + text.size(), *value);
  return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

double ParseConfidence(const std::string& value) {
  double confidence = 0.0;
  if (!ParseNumber(value, &confidence) || confidence < 0.0 || confidence > 1.0)
    throw UsageError("--min-confidence " + value + ": give a number from 0 to 1 (e.g. 0.5).");
  return confidence;
}

// Walks the arguments of one command, splitting "--name=value".
class ArgumentReader {
public:
  ArgumentReader(int argc, const char* const* argv, int first) : argc(argc), argv(argv), next(first) {}

  bool AtEnd() const { return next >= argc; }
  std::string Take() { return argv[next++]; }

  // The value of option `name`: the part after '=' or the next argument.
  std::string Value(const std::string& name, const std::optional<std::string>& inlineValue) {
    if (inlineValue) return *inlineValue;
    if (AtEnd()) throw UsageError("option " + name + " needs a value; see 'redeye " + command + " --help'.");
    return Take();
  }

  std::string command;

private:
  int argc;
  const char* const* argv;
  int next;
};

void SplitOption(const std::string& argument, std::string* name, std::optional<std::string>* inlineValue) {
  size_t equals = argument.find('=');
  if (StartsWith(argument, "--") && equals != std::string::npos) {
    *name = argument.substr(0, equals);
    *inlineValue = argument.substr(equals + 1);
  } else {
    *name = argument;
    inlineValue->reset();
  }
}

void RefuseInlineValue(const std::string& name, const std::optional<std::string>& inlineValue) {
  if (inlineValue) throw UsageError("option " + name + " takes no value (remove '=" + *inlineValue + "').");
}

FixOptions ParseFix(ArgumentReader& reader, bool* wantsHelp) {
  FixOptions options;
  std::vector<std::string> positional;
  bool optionsEnded = false;
  while (!reader.AtEnd()) {
    std::string argument = reader.Take();
    if (optionsEnded || argument == "-" || !StartsWith(argument, "-")) {
      positional.push_back(argument);
      continue;
    }
    std::string name;
    std::optional<std::string> inlineValue;
    SplitOption(argument, &name, &inlineValue);
    if (name == "--") {
      optionsEnded = true;
    } else if (name == "--help" || name == "-h") {
      *wantsHelp = true;
      return options;
    } else if (name == "--eye") {
      std::string value = reader.Value(name, inlineValue);
      EyeMark mark;
      if (!ParseEyeMark(value, &mark))
        throw UsageError("--eye " + value + ": a mark is two numbers X,Y (pixel column and row from the "
                         "top-left, e.g. --eye 248,89).");
      options.marks.push_back(mark);
    } else if (name == "--params") {
      if (options.params) throw UsageError("--params given twice; give one parameter text.");
      options.params = reader.Value(name, inlineValue);
    } else if (name == "--params-file") {
      if (options.paramsFile) throw UsageError("--params-file given twice; give one file.");
      options.paramsFile = reader.Value(name, inlineValue);
    } else if (name == "--quality") {
      std::string value = reader.Value(name, inlineValue);
      uint64_t quality = 0;
      if (!ParseWholeNumber(value, &quality) || quality < 1 || quality > 100)
        throw UsageError("--quality " + value + ": the JPEG quality is a whole number from 1 to 100.");
      options.jpegQuality = static_cast<int>(quality);
    } else if (name == "--max-megabytes") {
      std::string value = reader.Value(name, inlineValue);
      uint64_t megabytes = 0;
      if (!ParseWholeNumber(value, &megabytes) || megabytes < 1 || megabytes > (uint64_t{1} << 40))
        throw UsageError("--max-megabytes " + value + ": give a whole number of MiB, at least 1.");
      options.maxMegabytes = megabytes;
    } else if (name == "--debug") {
      options.debugFolder = reader.Value(name, inlineValue);
      if (options.debugFolder->empty()) throw UsageError("--debug needs a folder name.");
    } else if (name == "--exact") {
      RefuseInlineValue(name, inlineValue);
      options.exact = true;
    } else if (name == "--darken") {
      std::string value = reader.Value(name, inlineValue);
      uint64_t amount = 0;
      if (!ParseWholeNumber(value, &amount) || amount > 100)
        throw UsageError("--darken " + value + ": the darkening is a whole number from 0 to 100 (per cent).");
      options.darken = static_cast<int>(amount);
    } else if (name == "--reencode") {
      RefuseInlineValue(name, inlineValue);
      options.reencode = true;
    } else if (name == "--auto") {
      RefuseInlineValue(name, inlineValue);
      options.autoMarks = true;
    } else if (name == "--min-confidence") {
      options.minConfidence = ParseConfidence(reader.Value(name, inlineValue));
    } else if (name == "--in-place") {
      RefuseInlineValue(name, inlineValue);
      options.inPlace = true;
    } else if (name == "--quiet" || name == "-q") {
      RefuseInlineValue(name, inlineValue);
      options.quiet = true;
    } else if (name == "--json") {
      RefuseInlineValue(name, inlineValue);
      options.json = true;
    } else {
      throw UsageError("unknown option " + name + " for fix; see 'redeye fix --help'.");
    }
  }

  if (positional.empty())
    throw UsageError("fix needs an INPUT and an OUTPUT file: redeye fix INPUT OUTPUT --eye X,Y.");
  if (positional.size() > 2)
    throw UsageError("fix takes two files, INPUT and OUTPUT; '" + positional[2] +
                     "' is one too many (a mark is given with --eye X,Y).");
  options.input = positional[0];
  if (positional.size() == 2) {
    options.output = positional[1];
  } else if (!options.inPlace) {
    throw UsageError("fix needs an OUTPUT file after " + options.input + " (or --in-place to replace the input).");
  }
  int sources = (options.marks.empty() ? 0 : 1) + (options.params ? 1 : 0) + (options.paramsFile ? 1 : 0);
  if (options.autoMarks && (options.params || options.paramsFile))
    throw UsageError("--auto adds marks; it does not go with a stored parameter text (--params).");
  if (sources == 0 && !options.autoMarks)
    throw UsageError("fix needs the eyes to correct: --eye X,Y for each eye, --params TEXT, or --auto.");
  if (sources > 1)
    throw UsageError("give the eyes one way only: --eye marks, --params or --params-file.");
  if (options.exact && sources == 1 && options.marks.empty())
    throw UsageError("--exact keeps --eye marks where given; a parameter text is always replayed as it is, so "
                     "leave out --exact.");
  return options;
}

FindOptions ParseFind(ArgumentReader& reader, bool* wantsHelp) {
  FindOptions options;
  std::vector<std::string> positional;
  bool optionsEnded = false;
  while (!reader.AtEnd()) {
    std::string argument = reader.Take();
    if (optionsEnded || argument == "-" || !StartsWith(argument, "-")) {
      positional.push_back(argument);
      continue;
    }
    std::string name;
    std::optional<std::string> inlineValue;
    SplitOption(argument, &name, &inlineValue);
    if (name == "--") {
      optionsEnded = true;
    } else if (name == "--help" || name == "-h") {
      *wantsHelp = true;
      return options;
    } else if (name == "--json") {
      RefuseInlineValue(name, inlineValue);
      options.json = true;
    } else if (name == "--min-confidence") {
      options.minConfidence = ParseConfidence(reader.Value(name, inlineValue));
    } else if (name == "--max-megabytes") {
      std::string value = reader.Value(name, inlineValue);
      uint64_t megabytes = 0;
      if (!ParseWholeNumber(value, &megabytes) || megabytes < 1 || megabytes > (uint64_t{1} << 40))
        throw UsageError("--max-megabytes " + value + ": give a whole number of MiB, at least 1.");
      options.maxMegabytes = megabytes;
    } else {
      throw UsageError("unknown option " + name + " for find; see 'redeye find --help'.");
    }
  }
  if (positional.size() != 1)
    throw UsageError(positional.empty() ? std::string("find needs a PHOTO: redeye find PHOTO.")
                                        : "find takes one PHOTO; '" + positional[1] + "' is one too many.");
  options.input = positional[0];
  return options;
}

DemoOptions ParseDemo(ArgumentReader& reader, bool* wantsHelp) {
  DemoOptions options;
  while (!reader.AtEnd()) {
    std::string argument = reader.Take();
    std::string name;
    std::optional<std::string> inlineValue;
    SplitOption(argument, &name, &inlineValue);
    if (name == "--help" || name == "-h") {
      *wantsHelp = true;
      return options;
    } else if (name == "--out") {
      options.outFolder = reader.Value(name, inlineValue);
      if (options.outFolder.empty()) throw UsageError("--out needs a folder name.");
    } else if (name == "--quiet" || name == "-q") {
      RefuseInlineValue(name, inlineValue);
      options.quiet = true;
    } else if (name == "--json") {
      RefuseInlineValue(name, inlineValue);
      options.json = true;
    } else if (StartsWith(name, "-")) {
      throw UsageError("unknown option " + name + " for demo; see 'redeye demo --help'.");
    } else {
      throw UsageError("demo takes no file names ('" + argument + "'); the folder is given with --out DIR.");
    }
  }
  return options;
}

}  // namespace

bool ParseEyeMark(const std::string& text, EyeMark* mark) {
  size_t comma = text.find(',');
  if (comma == std::string::npos || text.find(',', comma + 1) != std::string::npos) return false;
  auto trim = [](std::string part) {
    size_t first = part.find_first_not_of(' ');
    size_t last = part.find_last_not_of(' ');
    return first == std::string::npos ? std::string() : part.substr(first, last - first + 1);
  };
  double column = 0.0, row = 0.0;
  if (!ParseNumber(trim(text.substr(0, comma)), &column) || !ParseNumber(trim(text.substr(comma + 1)), &row))
    return false;
  mark->column = column;
  mark->row = row;
  mark->text = text;
  return true;
}

std::string HelpText(const std::string& topic) {
  if (topic == "fix") return kFixHelp;
  if (topic == "demo") return kDemoHelp;
  if (topic == "find") return kFindHelp;
  return kMainHelp;
}

CommandLine ParseCommandLine(int argc, const char* const* argv) {
  CommandLine line;
  if (argc < 2) throw UsageError("no command given; run 'redeye --help' to see the commands.");
  std::string first = argv[1];
  if (first == "--help" || first == "-h") {
    line.command = Command::Help;
    return line;
  }
  if (first == "help") {
    line.command = Command::Help;
    if (argc > 2) line.helpTopic = argv[2];
    if (!line.helpTopic.empty() && line.helpTopic != "fix" && line.helpTopic != "demo" && line.helpTopic != "find")
      throw UsageError("no command named '" + line.helpTopic + "'; the commands are fix, find and demo.");
    return line;
  }
  if (first == "--version" || first == "-V") {
    line.command = Command::Version;
    return line;
  }
  ArgumentReader reader(argc, argv, 2);
  reader.command = first;
  bool wantsHelp = false;
  if (first == "fix") {
    line.fix = ParseFix(reader, &wantsHelp);
    line.command = wantsHelp ? Command::Help : Command::Fix;
  } else if (first == "find") {
    line.find = ParseFind(reader, &wantsHelp);
    line.command = wantsHelp ? Command::Help : Command::Find;
  } else if (first == "demo") {
    line.demo = ParseDemo(reader, &wantsHelp);
    line.command = wantsHelp ? Command::Help : Command::Demo;
  } else if (StartsWith(first, "-")) {
    throw UsageError("unknown option " + first + "; run 'redeye --help' to see the commands.");
  } else {
    throw UsageError("unknown command '" + first + "'; the commands are fix, find and demo (see 'redeye --help').");
  }
  if (wantsHelp) line.helpTopic = first;
  return line;
}

}  // namespace redeye::tool

/*
 * Turns the program's arguments into a CommandLine holding one command and its options, or throws
 * UsageError with a message for the user. ParseCommandLine picks the command from argv[1] and
 * hands the rest to that command's parser. Each parser passes its option table to ReadArguments,
 * which splits options from file names, then converts the values in the order given and checks the
 * file names and required settings. A help request travels back through the wantsHelp flag and
 * skips those checks. Nothing here opens a file, so errors found here come before any photo is
 * touched.
 */
#include "tools/cli/CommandLine.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace redeye::tool {

namespace {

// HelpText falls back to this text when the topic is empty or is not one it knows.
const char kMainHelp[] =
    "redeye: corrects red eyes in flash photos.\n"
    "\n"
    "Usage:\n"
    "  redeye fix INPUT OUTPUT --eye X,Y [--eye X,Y ...] [options]\n"
    "  redeye fix INPUT OUTPUT --params TEXT [options]\n"
    "  redeye fix INPUT OUTPUT --auto [options]\n"
    "  redeye find PHOTO [--json] [--min-confidence C]\n"
    "  redeye batch MARKS.csv --out-dir DIR [-j N] [--force] [--json] [--shard K/N]\n"
    "  redeye edit PHOTO [OUTPUT] [--port N] [--no-browser] [--force]\n"
    "  redeye demo [--out DIR]\n"
    "  redeye --help | redeye COMMAND --help | redeye --version\n"
    "\n"
    "Commands:\n"
    "  fix    correct the marked eyes of a PNG, JPEG or 24-bit BMP photo\n"
    "  find   print the suggested marks of a photo (where red pupils probably are)\n"
    "  batch  correct a whole list of photos, the eyes given in a CSV file\n"
    "  edit   fix a photo by clicking its eyes, on a page served to your browser\n"
    "  demo   draw a flash portrait, correct its eyes and write before/after pictures\n"
    "\n"
    "Options:\n"
    "  -h, --help       this text (after a command: that command's options)\n"
    "  -V, --version    the program's version\n"
    "\n"
    "Run 'redeye fix --help' for the options of fix.\n";

// The ranges quoted here are enforced in ParseFix and its helpers, so change both together. The
// defaults are not set there: a field whose option is missing keeps the value FixOptions gives it.
const char kFixHelp[] =
    "Usage: redeye fix INPUT OUTPUT --eye X,Y [--eye X,Y ...] [options]\n"
    "       redeye fix INPUT OUTPUT (--params TEXT | --params-file FILE) [options]\n"
    "       redeye fix INPUT --in-place --eye X,Y ...\n"
    "\n"
    "Reads INPUT (PNG, JPEG or 24-bit BMP, told by its content), corrects the\n"
    "marked eyes and writes OUTPUT (format told by its extension: .png, .jpg,\n"
    ".jpeg, .bmp, or by --format). OUTPUT is written completely or not at all,\n"
    "and an existing OUTPUT is never replaced without --force.\n"
    "'-' as INPUT reads the photo from standard input; '-' as OUTPUT writes it\n"
    "to standard output (then the report goes to standard error).\n"
    "\n"
    "Marks (all in pixels or fractions of the picture as a viewer shows it,\n"
    "that is with the EXIF orientation of a turned camera applied):\n"
    "  --eye X,Y            a red pupil, about its centre: column, row from the\n"
    "                       top-left, decimals allowed. Repeat for every eye.\n"
    "                       The mark moves to the round red pupil nearest it\n"
    "                       (within 12 pixels, more on large pictures); red\n"
    "                       that is no pupil (skin, lips, clothing) is left\n"
    "                       untouched. A pupil wider than the filter's window\n"
    "                       gets several marks.\n"
    "  --exact              keep the marks where given: no moving, no extra\n"
    "                       marks, and the filter's disc where it finds no pupil\n"
    "  --params TEXT        a stored parameter text, used as it is, e.g.\n"
    "                       \"REDE NUM2 PT0.250,0.400,3.00 PT0.700,0.350,3.00;\"\n"
    "                       (fractions of the shown width and height)\n"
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
    "  -f, --force          replace OUTPUT when it exists (never the input)\n"
    "  --in-place           replace INPUT itself (leave out OUTPUT)\n"
    "  --format FMT         write png, jpg or bmp (default: told by OUTPUT's\n"
    "                       extension; for '-' the input's format)\n"
    "  --quality N          JPEG quality of a full encode, 1 to 100 (default 95)\n"
    "  --reencode           JPEG to JPEG: encode the whole picture again at\n"
    "                       --quality instead of re-encoding only the blocks\n"
    "                       around the corrected eyes\n"
    "  --debug DIR          write, per eye, the region, its masks and the\n"
    "                       corrected region, enlarged, as DIR/eye-N.png\n"
    "  --max-megabytes N    refuse images whose pixels need more than N MiB\n"
    "                       (default 1024)\n"
    "  -q, --quiet          print no report (warnings about eyes still go to\n"
    "                       standard error)\n"
    "  --json               print the report as JSON\n"
    "  -h, --help           this text\n"
    "Long options take their value as the next argument or after '='\n"
    "(--eye=248,89) and may be shortened while unambiguous (--qual 90);\n"
    "'--' ends the options.\n"
    "\n"
    "Files:\n"
    "  JPEG to JPEG re-encodes only the blocks around the corrected eyes and\n"
    "  keeps every other block and marker as it was; a full encode (--reencode,\n"
    "  or from PNG or BMP) stores colour at full resolution. PNG output keeps\n"
    "  transparency, EXIF, the ICC profile and, from a PNG, its bit depth (16\n"
    "  bits too) and chunks; BMP output keeps the colour only (the report says\n"
    "  what was left out). CMYK JPEGs and BMPs other than 24-bit uncompressed\n"
    "  are refused, as is any file the decoder finds damaged (even where it\n"
    "  could fill the damage with grey).\n"
    "  The filter runs on the picture as a viewer shows it; the output keeps the\n"
    "  stored pixel layout and the EXIF orientation, so a viewer shows it turned\n"
    "  the same way as the input (a BMP, which cannot say how to turn it, gets\n"
    "  the shown picture).\n"
    "\n"
    "After a run, fix prints one line per eye, its status first: corrected,\n"
    "partly (with the share of the pupil's red left) or not corrected, measured\n"
    "on the result; then where a mark was moved and what the filter did, and the\n"
    "parameter text that replays the edit (all marks, moved and added). Warnings\n"
    "and advice about eyes go to standard error.\n"
    "Exit status: 0 when every eye is corrected; 1 when some eye is partly or\n"
    "not corrected (the output is written, except with --auto and nothing\n"
    "suggested); 2 on any error (nothing written).\n";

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
    "  -h, --help           this text\n"
    "\n"
    "The detector files come from /usr/share/opencv4 (Debian's opencv-data);\n"
    "set REDEYE_CASCADES to another folder holding them.\n"
    "Exit status: 0 when the photo was searched (even if nothing was found), 2 on\n"
    "any error, and when this build has no suggestions (made without OpenCV).\n";
// The rule that K runs from 0 to N-1 is checked by ParseShard.
const char kBatchHelp[] =
    "Usage: redeye batch MARKS.csv --out-dir DIR [-j N] [-f] [--json] [--shard K/N]\n"
    "\n"
    "Corrects every photo listed in MARKS.csv and writes each into DIR under its\n"
    "own file name (DIR is made when missing; two photos with the same name are\n"
    "refused before anything is written).\n"
    "\n"
    "MARKS.csv: CSV rows path,x,y, one eye per row, several rows per photo; an\n"
    "optional first row path,x,y names the columns. x,y are pixels of the\n"
    "picture as a viewer shows it. Relative paths are taken from the CSV file's\n"
    "folder. Fields may be quoted (\"a, b.jpg\"), a quote inside doubled. A row\n"
    "with a path only asks for suggested marks. '-' reads the list from\n"
    "standard input (relative paths then from the current folder).\n"
    "\n"
    "Options:\n"
    "  --out-dir DIR        the folder for the corrected photos\n"
    "  -j, --jobs N         correct N photos at once (default: one per core);\n"
    "                       the files are the same whatever N\n"
    "  --shard K/N          take only photos K, K+N, K+2N, ... of the list (K from\n"
    "                       0): N runs with K = 0 .. N-1 cover every photo once\n"
    "  -f, --force          replace photos that exist in DIR already\n"
    "  --json               one JSON object per photo per line on standard output\n"
    "                       (input, output, status, eyes, error)\n"
    "  --quality N          JPEG quality, 1 to 100 (default 95)\n"
    "  --max-megabytes N    refuse images whose pixels need more than N MiB\n"
    "  -q, --quiet          no summary, no line per photo, no progress bar\n"
    "  -h, --help           this text\n"
    "\n"
    "Each photo is independent: a missing or damaged photo, a bad row or an\n"
    "output that cannot be written is reported and the others are still\n"
    "written. The summary on standard error counts photos by status\n"
    "(corrected, partly, not corrected, failed); a progress bar is drawn there\n"
    "when it is a terminal. Ctrl-C finishes the photos in progress, writes no\n"
    "partial file and prints the summary so far.\n"
    "A long list is spread over machines by N runs with --shard 0/N to\n"
    "--shard N-1/N, e.g. from GNU parallel or a cluster's indexed job:\n"
    "  parallel redeye batch marks.csv --out-dir out --shard {}/8 ::: 0 1 2 3 4 5 6 7\n"
    "Exit status: 0 every photo corrected, 1 some photo not fully corrected or\n"
    "failed, 2 MARKS.csv unreadable, DIR cannot be made or two photos would\n"
    "write one output name (nothing written), 130 interrupted.\n";

const char kDemoHelp[] =
    "Usage: redeye demo [--out DIR] [--quiet] [--json]\n"
    "\n"
    "Draws a flash portrait with red eyes (and red lips and clothes, which are\n"
    "not eyes), marks the eyes, corrects them and writes before.png, after.png\n"
    "and compare.png (the two side by side, the eyes enlarged) into DIR\n"
    "(default redeye-demo/), then prints the report.\n"
    "\n"
    "Options:\n"
    "  --out DIR            the folder (default redeye-demo)\n"
    "  -q, --quiet          print nothing on success\n"
    "  --json               print the report as JSON\n"
    "  -h, --help           this text\n";

// compare() shortens the range to the text's own length, so a text shorter than the prefix is
// simply unequal and nothing is read past its end.
bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// Reads a plain decimal number that must fill the whole text. On false, *value may already have
// been overwritten (for "12abc" it holds 12), so callers must not use it then.
bool ParseNumber(const std::string& text, double* value) {
  if (text.empty()) return false;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  // from_chars takes a leading minus but no plus, so the plus is skipped here. A lone "+" leaves
  // an empty range, which from_chars rejects.
  if (*begin == '+') ++begin;
  // from_chars ignores the locale, so the decimal separator is a point on every machine. With the
  // fixed format, "1e3" stops at the e and fails the end test. It does accept "inf" and "nan",
  // which is why isfinite is asked as well.
  auto result = std::from_chars(begin, end, *value, std::chars_format::fixed);
  return result.ec == std::errc() && result.ptr == end && std::isfinite(*value);
}

// Accepts digits only: a sign, a space, "3.5" and "0x10" fail, as does a number too large for 64
// bits. Because a minus is refused, callers with a lower limit of 0 need to check only the upper
// one. As with ParseNumber, *value is meaningful only on true.
bool ParseWholeNumber(const std::string& text, uint64_t* value) {
  if (text.empty()) return false;
  auto result = std::from_chars(text.data(), text.data() + text.size(), *value);
  return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

// Both ends of the range are allowed. Shared by fix and find, so the option behaves the same in
// each.
double ParseConfidence(const std::string& value) {
  double confidence = 0.0;
  if (!ParseNumber(value, &confidence) || confidence < 0.0 || confidence > 1.0)
    throw UsageError("--min-confidence " + value + ": give a number from 0 to 1 (e.g. 0.5).");
  return confidence;
}

// One option a command takes: its long name, its short letter (0: none), and
// whether it needs a value.
struct OptionSpec {
  // Written with its two dashes, because FindLong compares it with the argument as typed.
  const char* longName;
  char shortName;
  bool takesValue;
};

// `name` comes from the OptionSpec, so the parsers can compare it with the full name even when the
// user shortened the option. `value` is set exactly when the spec has takesValue, which is why the
// parsers dereference it without a test; a table entry changed to false would break that.
struct GivenOption {
  std::string name;                  // the long name, e.g. "--eye"
  std::string spelled;               // as written, for messages ("-j")
  std::optional<std::string> value;  // for options that take one
};

struct GivenArguments {
  // The order matters: --eye marks are kept in it, and for repeatable settings such as --quality
  // the last one wins.
  std::vector<GivenOption> options;  // in the order given
  std::vector<std::string> files;    // the other arguments
  // When true, reading stopped early and the two lists may be incomplete; the parsers return
  // before looking at them.
  bool wantsHelp = false;
};

// The option named exactly, or the one option `name` abbreviates (as
// getopt_long allows: "--qual" for "--quality"); null when none. Throws when
// the abbreviation fits several.
const OptionSpec* FindLong(const std::vector<OptionSpec>& specs, const std::string& name,
                           const std::string& command) {
  // The exact match has to come first: "--params" is also the beginning of "--params-file" and
  // would otherwise be reported as ambiguous.
  for (const OptionSpec& spec : specs)
    if (name == spec.longName) return &spec;
  std::vector<const OptionSpec*> matches;
  // A bare "--" reaches this point from an argument such as "--=x". It is the beginning of every
  // long name, so it is left without matches and reported as unknown.
  if (name.size() > 2)
    for (const OptionSpec& spec : specs)
      if (std::string(spec.longName).compare(0, name.size(), name) == 0) matches.push_back(&spec);
  // For fix, "--ex" fits only --exact, but "--e" fits --eye and --exact and the message names
  // both. Adding an option can therefore make an abbreviation that used to work ambiguous.
  if (matches.size() > 1) {
    std::string candidates;
    for (const OptionSpec* match : matches) candidates += (candidates.empty() ? "" : ", ") + std::string(match->longName);
    throw UsageError("option " + name + " is ambiguous for " + command + " (" + candidates +
                     "); write more of its name.");
  }
  // The pointer leads into `specs` and is valid only while that vector lives unchanged.
  return matches.empty() ? nullptr : matches.front();
}

const OptionSpec* FindShort(const std::vector<OptionSpec>& specs, char letter) {
  // A shortName of 0 means the option has no letter, so such entries are skipped.
  for (const OptionSpec& spec : specs)
    if (spec.shortName != 0 && spec.shortName == letter) return &spec;
  return nullptr;
}

// Splits one command's arguments into options and file names, the GNU way.
// --help (-h) is every command's; it stops the reading.
GivenArguments ReadArguments(int argc, const char* const* argv, int first, const std::string& command,
                             std::vector<OptionSpec> specs) {
  // `specs` is a copy, so --help can be added without touching the caller's table. It has to
  // happen before the loop, since FindLong and FindShort return pointers into the vector and
  // growing it could move the entries. Being in the table, --help can be abbreviated like the
  // others.
  specs.push_back({"--help", 'h', false});
  const std::string seeHelp = "see 'redeye " + command + " --help'.";
  GivenArguments given;
  bool optionsEnded = false;
  for (int next = first; next < argc; ++next) {
    const std::string argument = argv[next];
    // A single "-" is a file name, standing for standard input or output, and so is an empty
    // argument. After "--" whatever follows is a file name, even if it starts with a dash.
    if (optionsEnded || argument == "-" || argument.empty() || argument[0] != '-') {
      given.files.push_back(argument);
      continue;
    }
    // Only the first "--" is dropped; a second one meets optionsEnded above and becomes a file
    // name.
    if (argument == "--") {
      optionsEnded = true;
      continue;
    }
    // Takes the next argument as the value and moves `next` past it, so the loop does not read it
    // again as a file name. `next` is captured by reference for that. The value may itself start
    // with a dash: "--eye -3,10" gives "-3,10", and "--params --json" takes "--json" as the text.
    auto valueFor = [&](const std::string& spelled) -> std::string {
      if (next + 1 >= argc) throw UsageError("option " + spelled + " needs a value; " + seeHelp);
      return argv[++next];
    };
    if (StartsWith(argument, "--")) {
      // Only the first '=' separates, so "--params=a=b" has the value "a=b". Without one, `equals`
      // is npos and substr returns the whole argument.
      size_t equals = argument.find('=');
      std::string name = argument.substr(0, equals);
      const OptionSpec* spec = FindLong(specs, name, command);
      if (spec == nullptr) throw UsageError("unknown option " + name + " for " + command + "; " + seeHelp);
      GivenOption option{spec->longName, name, std::nullopt};
      if (spec->takesValue) {
        // "--out=" gives an empty value and does not reach for the next argument. Where an empty
        // text makes no sense, the command's parser has to refuse it.
        option.value = equals != std::string::npos ? argument.substr(equals + 1) : valueFor(name);
      } else if (equals != std::string::npos) {
        throw UsageError("option " + name + " takes no value (remove '=" + argument.substr(equals + 1) + "').");
      }
      // Returning at once means that mistakes after --help are not reported, while those before it
      // have already thrown.
      if (option.name == "--help") {
        given.wantsHelp = true;
        return given;
      }
      given.options.push_back(option);
      continue;
    }
    // A group of short options: flags may be grouped, and the last may take
    // the rest of the group (or the next argument) as its value.
    for (size_t at = 1; at < argument.size(); ++at) {
      const std::string spelled = std::string("-") + argument[at];
      const OptionSpec* spec = FindShort(specs, argument[at]);
      if (spec == nullptr)
        throw UsageError("unknown option " + spelled + (at > 1 ? " (in " + argument + ")" : std::string()) +
                         " for " + command + "; " + seeHelp);
      GivenOption option{spec->longName, spelled, std::nullopt};
      if (spec->takesValue) {
        option.value = at + 1 < argument.size() ? argument.substr(at + 1) : valueFor(spelled);
        // The rest of the group was the value, so this ends the loop before its characters are
        // taken for more options.
        at = argument.size();
      }
      if (option.name == "--help") {
        given.wantsHelp = true;
        return given;
      }
      given.options.push_back(option);
    }
  }
  return given;
}

// The option must be one declared with a value. The range is checked on the 64-bit number before
// the cast, so a huge input cannot wrap round into 1 to 100. The message uses the spelling the
// user typed.
int ParseQuality(const GivenOption& option) {
  uint64_t quality = 0;
  if (!ParseWholeNumber(*option.value, &quality) || quality < 1 || quality > 100)
    throw UsageError(option.spelled + " " + *option.value + ": the JPEG quality is a whole number from 1 to 100.");
  return static_cast<int>(quality);
}

uint64_t ParseMegabytes(const GivenOption& option) {
  uint64_t megabytes = 0;
  // The upper limit of 2^40 MiB equals 2^60 bytes, so a conversion to bytes still fits in 64 bits.
  if (!ParseWholeNumber(*option.value, &megabytes) || megabytes < 1 || megabytes > (uint64_t{1} << 40))
    throw UsageError(option.spelled + " " + *option.value + ": give a whole number of MiB, at least 1.");
  return megabytes;
}

// Only checks the name, ignoring the case of ASCII letters. ParseFix stores the text as typed, so
// "PNG" passes and stays in capitals; code that reads options.format has to allow for that.
void CheckFormatName(const GivenOption& option) {
  std::string name;
  for (char c : *option.value) name += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (name != "png" && name != "jpg" && name != "jpeg" && name != "bmp")
    throw UsageError(option.spelled + " " + *option.value + ": give png, jpg or bmp.");
}

// Works in two passes: first each option on its own, then the rules between options and files. The
// second pass has to wait for the first because options may come in any order, before or after the
// files. *wantsHelp is only ever set to true, so the caller must start it as false.
FixOptions ParseFix(int argc, const char* const* argv, bool* wantsHelp) {
  GivenArguments given = ReadArguments(argc, argv, 2, "fix",
                                       {{"--eye", 0, true},
                                        {"--params", 0, true},
                                        {"--params-file", 0, true},
                                        {"--quality", 0, true},
                                        {"--max-megabytes", 0, true},
                                        {"--debug", 0, true},
                                        {"--format", 0, true},
                                        {"--darken", 0, true},
                                        {"--exact", 0, false},
                                        {"--reencode", 0, false},
                                        {"--auto", 0, false},
                                        {"--min-confidence", 0, true},
                                        {"--in-place", 0, false},
                                        {"--force", 'f', false},
                                        {"--quiet", 'q', false},
                                        {"--json", 0, false}});
  // On a help request the options go back with their defaults and unchecked, so "redeye fix
  // --help" works without any file.
  FixOptions options;
  if (given.wantsHelp) {
    *wantsHelp = true;
    return options;
  }
  for (const GivenOption& option : given.options) {
    const std::string& name = option.name;
    if (name == "--eye") {
      EyeMark mark;
      if (!ParseEyeMark(*option.value, &mark))
        throw UsageError("--eye " + *option.value + ": a mark is two numbers X,Y (pixel column and row from the "
                         "top-left, e.g. --eye 248,89).");
      // Marks add up over repeated --eye options, unlike the single settings below.
      options.marks.push_back(mark);
    } else if (name == "--params") {
      // The test is whether the option was given, not whether its text is empty, so an empty text
      // still counts as given here and in the checks further down.
      if (options.params) throw UsageError("--params given twice; give one parameter text.");
      options.params = option.value;
    } else if (name == "--params-file") {
      if (options.paramsFile) throw UsageError("--params-file given twice; give one file.");
      options.paramsFile = option.value;
    } else if (name == "--quality") {
      options.jpegQuality = ParseQuality(option);
    } else if (name == "--max-megabytes") {
      options.maxMegabytes = ParseMegabytes(option);
    } else if (name == "--debug") {
      options.debugFolder = option.value;
      // Caught here so that "--debug=" is reported at once as a missing folder name.
      if (options.debugFolder->empty()) throw UsageError("--debug needs a folder name.");
    } else if (name == "--exact") {
      options.exact = true;
    } else if (name == "--darken") {
      const std::string& value = *option.value;
      uint64_t amount = 0;
      // No test for a negative amount is needed, because ParseWholeNumber refuses a minus sign.
      if (!ParseWholeNumber(value, &amount) || amount > 100)
        throw UsageError("--darken " + value + ": the darkening is a whole number from 0 to 100 (per cent).");
      options.darken = static_cast<int>(amount);
    } else if (name == "--reencode") {
      options.reencode = true;
    } else if (name == "--auto") {
      options.autoMarks = true;
    } else if (name == "--min-confidence") {
      options.minConfidence = ParseConfidence(*option.value);
    } else if (name == "--format") {
      CheckFormatName(option);
      options.format = option.value;
    } else if (name == "--in-place") {
      options.inPlace = true;
    } else if (name == "--force") {
      options.force = true;
    } else if (name == "--quiet") {
      options.quiet = true;
    } else if (name == "--json") {
      options.json = true;
    }
  }

  const std::vector<std::string>& positional = given.files;
  if (positional.empty())
    throw UsageError("fix needs an INPUT and an OUTPUT file: redeye fix INPUT OUTPUT --eye X,Y.");
  // More than two files often means a mark typed without its option, as in "fix a.jpg b.jpg
  // 248,89", hence the hint in the message.
  if (positional.size() > 2)
    throw UsageError("fix takes two files, INPUT and OUTPUT; '" + positional[2] +
                     "' is one too many (a mark is given with --eye X,Y).");
  options.input = positional[0];
  // With --in-place and one file, options.output stays empty.
  if (positional.size() == 2) {
    options.output = positional[1];
  } else if (!options.inPlace) {
    throw UsageError("fix needs an OUTPUT file after " + options.input + " (or --in-place to replace the input).");
  }
  if (options.inPlace && options.input == "-")
    throw UsageError("--in-place needs a file to replace; standard input ('-') is none.");
  // Naming the input again as OUTPUT is accepted. The two are compared as text, so "a.jpg" and
  // "./a.jpg" count as different and are refused.
  if (options.inPlace && !options.output.empty() && options.output != options.input)
    throw UsageError("--in-place replaces the input; leave out OUTPUT (" + options.output + ") or --in-place.");
  // Counts the ways the eyes were given, not the eyes: three --eye marks make 1, and one --eye
  // together with --params makes 2. --auto is left out because it may be combined with --eye
  // marks.
  int sources = (options.marks.empty() ? 0 : 1) + (options.params ? 1 : 0) + (options.paramsFile ? 1 : 0);
  // Tested before the counts below so that --auto with --params gets the message that explains the
  // conflict.
  if (options.autoMarks && (options.params || options.paramsFile))
    throw UsageError("--auto adds marks; it does not go with a stored parameter text (--params).");
  if (sources == 0 && !options.autoMarks)
    throw UsageError("fix needs the eyes to correct: --eye X,Y for each eye, --params TEXT, or --auto.");
  if (sources > 1)
    throw UsageError("give the eyes one way only: --eye marks, --params or --params-file.");
  // One source without marks can only be --params or --params-file. --exact with --auto alone has
  // zero sources and passes.
  if (options.exact && sources == 1 && options.marks.empty())
    throw UsageError("--exact keeps --eye marks where given; a parameter text is always replayed as it is, so "
                     "leave out --exact.");
  return options;
}

// Follows the pattern of ParseFix, with exactly one file. "-" arrives as an ordinary file name and
// is not treated specially here.
FindOptions ParseFind(int argc, const char* const* argv, bool* wantsHelp) {
  GivenArguments given = ReadArguments(argc, argv, 2, "find",
                                       {{"--json", 0, false}, {"--min-confidence", 0, true},
                                        {"--max-megabytes", 0, true}});
  FindOptions options;
  if (given.wantsHelp) {
    *wantsHelp = true;
    return options;
  }
  for (const GivenOption& option : given.options) {
    if (option.name == "--json") {
      options.json = true;
    } else if (option.name == "--min-confidence") {
      options.minConfidence = ParseConfidence(*option.value);
    } else if (option.name == "--max-megabytes") {
      options.maxMegabytes = ParseMegabytes(option);
    }
  }
  const std::vector<std::string>& positional = given.files;
  // The message depends on the direction of the error; positional[1] is read only when at least
  // two files are there.
  if (positional.size() != 1)
    throw UsageError(positional.empty() ? std::string("find needs a PHOTO: redeye find PHOTO.")
                                        : "find takes one PHOTO; '" + positional[1] + "' is one too many.");
  options.input = positional[0];
  return options;
}

// "K/N" with 0 <= K < N.
bool ParseShard(const std::string& text, uint64_t* index, uint64_t* count) {
  size_t slash = text.find('/');
  if (slash == std::string::npos) return false;
  return ParseWholeNumber(text.substr(0, slash), index) && ParseWholeNumber(text.substr(slash + 1), count) &&
         *count >= 1 && *index < *count;
}

// The output folder is required but is an option, so its absence can be noticed only after the
// loop, by outFolder still being empty.
BatchOptions ParseBatch(int argc, const char* const* argv, bool* wantsHelp) {
  GivenArguments given = ReadArguments(argc, argv, 2, "batch",
                                       {{"--out-dir", 0, true},
                                        {"--jobs", 'j', true},
                                        {"--shard", 0, true},
                                        {"--quality", 0, true},
                                        {"--max-megabytes", 0, true},
                                        {"--force", 'f', false},
                                        {"--quiet", 'q', false},
                                        {"--json", 0, false}});
  BatchOptions options;
  if (given.wantsHelp) {
    *wantsHelp = true;
    return options;
  }
  for (const GivenOption& option : given.options) {
    const std::string& name = option.name;
    if (name == "--out-dir") {
      options.outFolder = *option.value;
      // An empty name is refused here so that the test after the loop can take an empty outFolder
      // to mean that the option was missing.
      if (options.outFolder.empty()) throw UsageError("--out-dir needs a folder name.");
    } else if (name == "--jobs") {
      uint64_t jobs = 0;
      if (!ParseWholeNumber(*option.value, &jobs) || jobs < 1 || jobs > 1024)
        throw UsageError(option.spelled + " " + *option.value + ": give the number of photos to correct at once, "
                         "1 to 1024.");
      // The limit of 1024 makes this cast lossless. Without --jobs the field keeps its default
      // from BatchOptions.
      options.jobs = static_cast<unsigned>(jobs);
    } else if (name == "--shard") {
      // Writes straight into the options. A refused text may leave them half filled, but the
      // exception keeps them from being returned.
      if (!ParseShard(*option.value, &options.shardIndex, &options.shardCount))
        throw UsageError("--shard " + *option.value + ": give K/N, this run's share K (0 to N-1) of N runs, "
                         "e.g. --shard 0/4.");
    } else if (name == "--quality") {
      options.jpegQuality = ParseQuality(option);
    } else if (name == "--max-megabytes") {
      options.maxMegabytes = ParseMegabytes(option);
    } else if (name == "--force") {
      options.force = true;
    } else if (name == "--quiet") {
      options.quiet = true;
    } else if (name == "--json") {
      options.json = true;
    }
  }
  if (given.files.empty())
    throw UsageError("batch needs a MARKS.csv file: redeye batch MARKS.csv --out-dir DIR.");
  if (given.files.size() > 1)
    throw UsageError("batch takes one MARKS.csv file; '" + given.files[1] + "' is one too many.");
  options.marksFile = given.files[0];
  if (options.outFolder.empty())
    throw UsageError("batch needs the folder for the corrected photos: --out-dir DIR.");
  return options;
}

// The only command here that takes no files; a stray name is refused because it was probably meant
// for --out.
DemoOptions ParseDemo(int argc, const char* const* argv, bool* wantsHelp) {
  GivenArguments given = ReadArguments(argc, argv, 2, "demo",
                                       {{"--out", 0, true}, {"--quiet", 'q', false}, {"--json", 0, false}});
  DemoOptions options;
  if (given.wantsHelp) {
    *wantsHelp = true;
    return options;
  }
  for (const GivenOption& option : given.options) {
    if (option.name == "--out") {
      options.outFolder = *option.value;
      if (options.outFolder.empty()) throw UsageError("--out needs a folder name.");
    } else if (option.name == "--quiet") {
      options.quiet = true;
    } else if (option.name == "--json") {
      options.json = true;
    }
  }
  if (!given.files.empty())
    throw UsageError("demo takes no file names ('" + given.files[0] + "'); the folder is given with --out DIR.");
  return options;
}

}  // namespace

// Exactly one comma is allowed, so "248,89" and "10.5, 20" pass, while "1,2,3" and a decimal comma
// as in "248,5,89" fail. The numbers are not checked against a picture size, which is unknown at
// this point, and negative ones pass. *mark is changed only on success.
bool ParseEyeMark(const std::string& text, EyeMark* mark) {
  size_t comma = text.find(',');
  if (comma == std::string::npos || text.find(',', comma + 1) != std::string::npos) return false;
  // Removes spaces only, not tabs. A part made of nothing but spaces becomes empty, which
  // ParseNumber refuses.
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
  // The text is kept untrimmed, as it was given.
  mark->text = text;
  return true;
}

// Does not report an unknown topic but returns the main text. ParseCommandLine has already refused
// unknown names after "help".
std::string HelpText(const std::string& topic) {
  if (topic == "fix") return kFixHelp;
  if (topic == "batch") return kBatchHelp;
  if (topic == "demo") return kDemoHelp;
  if (topic == "find") return kFindHelp;
  return kMainHelp;
}

// The first argument alone decides what happens; --help and --version are recognised here only in
// that place. A new command needs a branch here, a text in HelpText, and its name in the topic
// test and both lists of commands in the messages.
CommandLine ParseCommandLine(int argc, const char* const* argv) {
  CommandLine line;
  // Has to come before argv[1] is read.
  if (argc < 2) throw UsageError("no command given; run 'redeye --help' to see the commands.");
  std::string first = argv[1];
  if (first == "--help" || first == "-h") {
    line.command = Command::Help;
    return line;
  }
  if (first == "help") {
    line.command = Command::Help;
    // Plain "redeye help" leaves the topic empty, which HelpText answers with the main text.
    if (argc > 2) line.helpTopic = argv[2];
    if (!line.helpTopic.empty() && line.helpTopic != "fix" && line.helpTopic != "batch" && line.helpTopic != "find" &&
        line.helpTopic != "demo")
      throw UsageError("no command named '" + line.helpTopic + "'; the commands are fix, batch, find and demo.");
    return line;
  }
  if (first == "--version" || first == "-V") {
    line.command = Command::Version;
    return line;
  }
  // Shared by the four parsers, of which at most one runs. When it comes back true, the options
  // just stored are mere defaults, and the command becomes Help so that they are not acted on.
  bool wantsHelp = false;
  if (first == "fix") {
    line.fix = ParseFix(argc, argv, &wantsHelp);
    line.command = wantsHelp ? Command::Help : Command::Fix;
  } else if (first == "find") {
    line.find = ParseFind(argc, argv, &wantsHelp);
    line.command = wantsHelp ? Command::Help : Command::Find;
  } else if (first == "batch") {
    line.batch = ParseBatch(argc, argv, &wantsHelp);
    line.command = wantsHelp ? Command::Help : Command::Batch;
  } else if (first == "demo") {
    line.demo = ParseDemo(argc, argv, &wantsHelp);
    line.command = wantsHelp ? Command::Help : Command::Demo;
  } else if (StartsWith(first, "-")) {
    throw UsageError("unknown option " + first + "; run 'redeye --help' to see the commands.");
  } else {
    throw UsageError("unknown command '" + first + "'; the commands are fix, batch, find and demo (see 'redeye --help').");
  }
  // Makes "redeye fix --help" end up the same as "redeye help fix": the command is Help and the
  // topic is "fix".
  if (wantsHelp) line.helpTopic = first;
  return line;
}

}  // namespace redeye::tool

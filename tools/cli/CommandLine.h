// The redeye command line: commands, options and their values.
//
//   redeye fix INPUT OUTPUT --eye X,Y [--eye X,Y ...] [options]
//   redeye fix INPUT OUTPUT --params TEXT | --params-file FILE [options]
//   redeye fix INPUT OUTPUT --auto [--eye X,Y ...] [options]
//   redeye find PHOTO [--json] [--min-confidence C]
//   redeye batch MARKS.csv --out-dir DIR [-j N] [--force] [--json] [--shard K/N]
//   redeye demo [--out DIR] [--quiet] [--json]
//   redeye --help | redeye COMMAND --help | redeye --version
//
// GNU conventions: long options take their value as the next argument or
// after '=' ("--eye=10,20") and may be abbreviated while unambiguous; short
// ones take it as the next argument or attached ("-j8"), and those without a
// value may be grouped ("-qf"); options and file names may come in any
// order; "--" ends the options; "-" is a file name (standard input or
// output). Every short option is listed in the
// command's --help; any other is refused. Numbers are read the same in every
// locale.
#ifndef REDEYE_TOOLS_COMMANDLINE_H
#define REDEYE_TOOLS_COMMANDLINE_H

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/eyes/Suggest.h"

namespace redeye::tool {

// A mark as the user typed it: a pixel of the picture as a viewer shows it,
// column and row from the top-left, decimals allowed.
struct EyeMark {
  double column = 0.0;
  double row = 0.0;
  std::string text;  // as given, for messages
};

struct FixOptions {
  std::string input;
  std::string output;              // empty with --in-place: the input is replaced
  std::vector<EyeMark> marks;
  std::optional<std::string> params;
  std::optional<std::string> paramsFile;
  int jpegQuality = 95;
  bool reencode = false;           // JPEG to JPEG: a full encode instead of patching the corrected blocks
  bool inPlace = false;
  bool force = false;                 // replace an existing OUTPUT
  std::optional<std::string> format;  // png, jpg or bmp (needed to choose for "-")
  bool quiet = false;
  bool json = false;
  std::optional<std::string> debugFolder;
  uint64_t maxMegabytes = 1024;
  bool exact = false;  // marks as given: no snapping, no extra marks
  int darken = 0;      // 0..100
  bool autoMarks = false;  // --auto: correct the suggested marks too
  double minConfidence = kDefaultMinConfidence;
};

// redeye find: the suggested marks of one photo.
struct FindOptions {
  std::string input;
  bool json = false;
  double minConfidence = kDefaultMinConfidence;
  uint64_t maxMegabytes = 1024;
};

struct BatchOptions {
  std::string marksFile;           // MARKS.csv
  std::string outFolder;           // --out-dir
  unsigned jobs = 0;               // -j N; 0: one per core
  bool force = false;
  bool json = false;
  bool quiet = false;
  uint64_t shardIndex = 0;         // --shard K/N: photos K, K+N, K+2N, ... (from 0)
  uint64_t shardCount = 1;
  int jpegQuality = 95;
  uint64_t maxMegabytes = 1024;
};

struct DemoOptions {
  std::string outFolder = "redeye-demo";
  bool quiet = false;
  bool json = false;
};

enum class Command { Help, Version, Fix, Batch, Demo, Find };

struct CommandLine {
  Command command = Command::Help;
  std::string helpTopic;  // "", "fix" or "demo" for Command::Help
  FixOptions fix;
  BatchOptions batch;
  DemoOptions demo;
  FindOptions find;
};

// A command line that cannot be run; the message says what is wrong and what to do.
class UsageError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Parses argv[1..argc-1]. Throws UsageError.
CommandLine ParseCommandLine(int argc, const char* const* argv);

// The text of `redeye --help` (topic "") or `redeye COMMAND --help`.
std::string HelpText(const std::string& topic);

// Reads "X,Y" (two finite numbers, decimals allowed, no blanks needed).
bool ParseEyeMark(const std::string& text, EyeMark* mark);

}  // namespace redeye::tool

#endif

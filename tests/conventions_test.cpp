// The command's manners, run as a user runs it: files are never lost, '-'
// for standard input and output, GNU-style options with every short option
// listed in --help or refused, and marks, parameter texts and the printed
// text all taken on the picture as a viewer shows it.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <sstream>

#include "tool_process.h"
#include "tools/edit/FixPhoto.h"
#include "tools/edit/Orientation.h"

namespace {

namespace fs = std::filesystem;
using namespace tool_process;
using redeye::tool::DecodedImage;
using redeye::tool::ImageFormat;

// Column and row of the two pupil centres that the marks below name. In a picture 121 pixels wide
// they mirror each other, as 120 - 40 = 80, so a left-right mix-up cannot show while both eyes are
// marked.
const std::vector<Eye> kEyes = {{40, 45}, {80, 45}};

class ConventionsTest : public ToolProcessTest {
protected:
  // The base class sets up first, because the picture is written with its help. A skip inside the
  // base SetUp only returns from that function, so this one has to ask IsSkipped() before it goes
  // on.
  void SetUp() override {
    ToolProcessTest::SetUp();
    if (IsSkipped()) return;
    input = WriteImage("in.png", PortraitImage(121, 90, kEyes), ImageFormat::Png);
  }
  // Puts the work folder in place of '@', so that the static tables can name files in a folder
  // known only at run time. The search starts again from the front after a replacement, which
  // requires a folder path without '@'. An argument without the sign comes back as it was.
  std::string Substituted(std::string argument) const {
    for (size_t at = argument.find('@'); at != std::string::npos; at = argument.find('@'))
      argument.replace(at, 1, folder);
    return argument;
  }
  std::string input;
};

// ---------------------------------------------------------------------------
// Files are never lost.

struct FileCase {
  // Also becomes the test's name, so it must stay distinct within the table once punctuation has
  // turned into underscores.
  const char* about;
  std::vector<std::string> existing;   // files made first: "out.png" holds the text "old", "other.png" a picture
  std::vector<std::string> arguments;  // "@" stands for the work folder
  // 0 when the picture was written, 2 when the command refused.
  int exitStatus;
  const char* message;                 // in standard error ("" when the run succeeds)
  std::vector<std::string> unchanged;  // files that must keep their bytes
  std::vector<std::string> changed;    // files that must hold a new picture
};

// Takes WithParamInterface rather than TestWithParam because the fixture already brings the
// GoogleTest base class, and a second copy of it would make the calls ambiguous.
class FileSafetyTest : public ConventionsTest, public ::testing::WithParamInterface<FileCase> {};

// Prepares the folder, records the bytes of the files in it, runs the command once and compares
// the folder with the record. The tables decide which files had to stay and which had to change.
TEST_P(FileSafetyTest, NoFileIsReplacedUnlessAskedFor) {
  const FileCase& test = GetParam();
  // Only "other.png" becomes a real picture, since a case uses it as input. The rest hold three
  // bytes that no decoder accepts, so an output that can be read afterwards must come from the
  // run.
  for (const std::string& name : test.existing) {
    if (name == "other.png") WriteImage(name, PortraitImage(60, 40, {{20, 20}}), ImageFormat::Png);
    else WriteWholeFile(PathFor(name), "old");
  }
  // Taken after the case's files are made and before the run, so it covers in.png as well. Looking
  // up a name that did not exist yet gives an empty string.
  std::map<std::string, std::string> before;
  for (const auto& entry : fs::directory_iterator(folder))
    before[entry.path().filename().string()] = ReadWholeFile(entry.path().string());
  std::vector<std::string> arguments;
  for (const std::string& argument : test.arguments) arguments.push_back(Substituted(argument));
  RunResult run = Run(arguments);
  EXPECT_EQ(run.exitStatus, test.exitStatus) << run.err;
  // An empty message is found at position 0 in whatever text there is, so successful cases pass
  // here without a branch of their own.
  EXPECT_NE(run.err.find(test.message), std::string::npos) << run.err;
  for (const std::string& name : test.unchanged) EXPECT_EQ(ReadWholeFile(PathFor(name)), before[name]) << name;
  for (const std::string& name : test.changed) {
    EXPECT_NE(ReadWholeFile(PathFor(name)), before[name]) << name;
    // Different bytes alone would also be seen after a half-written file, so the new content has
    // to decode as a picture too.
    EXPECT_NO_THROW(redeye::tool::ReadImageFile(PathFor(name))) << name;
  }
  // Never a temporary file left behind.
  for (const auto& entry : fs::directory_iterator(folder))
    EXPECT_EQ(entry.path().filename().string().find(".redeye-"), std::string::npos) << entry.path();
}

// In the first swapped case the named input does not exist, yet the message must be about the
// existing output: that refusal has to win over the missing file. The bad mark case passes -f, so
// that column 400 in a picture 121 wide is the only reason left to refuse, and the old output must
// survive even then.
const FileCase kFileCases[] = {
    {"existing output refused", {"out.png"}, {"fix", "@/in.png", "@/out.png", "--eye", "40,45"}, 2,
     "out.png exists already; refusing to replace it", {"out.png", "in.png"}, {}},
    {"refusal names the option", {"out.png"}, {"fix", "@/in.png", "@/out.png", "--eye", "40,45"}, 2, "--force",
     {"out.png"}, {}},
    {"force replaces", {"out.png"}, {"fix", "@/in.png", "@/out.png", "--eye", "40,45", "--force"}, 0, "",
     {"in.png"}, {"out.png"}},
    {"short force replaces", {"out.png"}, {"fix", "-f", "@/in.png", "@/out.png", "--eye", "40,45"}, 0, "",
     {"in.png"}, {"out.png"}},
    {"swapped arguments, output not there yet", {}, {"fix", "@/out.png", "@/in.png", "--eye", "40,45"}, 2,
     "in.png exists already", {"in.png"}, {}},
    {"swapped arguments, both there", {"other.png"}, {"fix", "@/other.png", "@/in.png", "--eye", "20,20"}, 2,
     "in.png exists already", {"in.png", "other.png"}, {}},
    {"output is the input", {}, {"fix", "@/in.png", "@/in.png", "--eye", "40,45"}, 2, "refusing to write over it",
     {"in.png"}, {}},
    {"force does not allow the input", {}, {"fix", "@/in.png", "@/in.png", "--eye", "40,45", "--force"}, 2,
     "--in-place", {"in.png"}, {}},
    {"in place replaces the input", {}, {"fix", "@/in.png", "--in-place", "--eye", "40,45"}, 0, "", {}, {"in.png"}},
    {"bad mark writes nothing", {"out.png"}, {"fix", "@/in.png", "@/out.png", "--eye", "400,45", "-f"}, 2,
     "lies outside the picture", {"out.png"}, {}},
};

// GoogleTest accepts only letters, digits and underscores in these names. A comma and a space give
// one underscore each: "swapped arguments, both there" becomes "swapped_arguments__both_there".
INSTANTIATE_TEST_SUITE_P(Cases, FileSafetyTest, ::testing::ValuesIn(kFileCases), [](const auto& info) {
  std::string name = info.param.about;
  // The loop variable is a reference, so the name is edited in place. The cast matters because
  // isalnum is undefined for negative char values.
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
});

// ---------------------------------------------------------------------------
// '-' for standard input and output.

TEST_F(ConventionsTest, StandardInputAndOutputGiveTheBytesOfAFileRun) {
  // The run from file to file sets the reference. The later comparisons are byte for byte, so they
  // rely on the encoder giving the same bytes for the same picture.
  RunResult byFiles = Run({"fix", input, PathFor("file.png"), "--eye", "40,45", "--eye", "80,45"});
  ASSERT_EQ(byFiles.exitStatus, 0) << byFiles.err;
  const std::string expected = ReadWholeFile(PathFor("file.png"));

  // The second argument of Run is the file fed to standard input. With the picture on standard
  // output, a single line of report there would corrupt it, hence the checks on both streams.
  RunResult piped = Run({"fix", "-", "-", "--eye", "40,45", "--eye", "80,45"}, input);
  ASSERT_EQ(piped.exitStatus, 0) << piped.err;
  EXPECT_EQ(piped.out, expected) << "standard output holds exactly the picture";
  EXPECT_NE(piped.err.find("params: "), std::string::npos) << "the report goes to standard error";
  EXPECT_NE(piped.err.find("eye 1 at 40,45"), std::string::npos) << piped.err;

  RunResult fromStdin = Run({"fix", "-", PathFor("stdin.png"), "--eye", "40,45", "--eye", "80,45"}, input);
  ASSERT_EQ(fromStdin.exitStatus, 0) << fromStdin.err;
  EXPECT_EQ(ReadWholeFile(PathFor("stdin.png")), expected);
  EXPECT_NE(fromStdin.out.find("params: "), std::string::npos) << "with a file output the report stays on stdout";

  // Asking for JSON must not bring the report back to standard output. The brace has to be the
  // very first character, so nothing may be printed to standard error ahead of the object.
  RunResult toStdout = Run({"fix", input, "-", "--eye", "40,45", "--eye", "80,45", "--json"});
  ASSERT_EQ(toStdout.exitStatus, 0) << toStdout.err;
  EXPECT_EQ(toStdout.out, expected);
  EXPECT_EQ(toStdout.err.front(), '{') << toStdout.err;

  // A broken picture on standard input is named as such.
  WriteWholeFile(PathFor("junk"), "not a picture");
  // Standard output must stay empty on failure, or the next program in a pipe would receive part
  // of a picture.
  RunResult junk = Run({"fix", "-", "-", "--eye", "1,1"}, PathFor("junk"));
  EXPECT_EQ(junk.exitStatus, 2);
  EXPECT_EQ(junk.out, "");
  EXPECT_NE(junk.err.find("standard input: unsupported format"), std::string::npos) << junk.err;
}

struct FormatCase {
  const char* about;
  std::vector<std::string> arguments;  // after "fix", "@" the work folder; standard input is in.png
  int exitStatus;
  const char* outputFile;              // where the picture goes ("-": standard output)
  // Read in two ways: with exit status 0 it is compared with the start of the picture, with status
  // 2 it is searched for in standard error.
  const char* begins;                  // the picture's first bytes, or the message
};

class FormatOptionTest : public ConventionsTest, public ::testing::WithParamInterface<FormatCase> {};

// The option decides first, then the extension of the output name, then the format of the input
// when the output is standard output. An option and an extension that contradict each other are
// refused rather than ranked.
TEST_P(FormatOptionTest, FormatIsTheOptionsOrTheNamesOrTheInputs) {
  const FormatCase& test = GetParam();
  std::vector<std::string> arguments = {"fix"};
  for (const std::string& argument : test.arguments) arguments.push_back(Substituted(argument));
  // The mark is added last, after the files and the format option, so table rows hold only what
  // differs between them.
  arguments.insert(arguments.end(), {"--eye", "40,45"});
  RunResult run = Run(arguments, input);
  ASSERT_EQ(run.exitStatus, test.exitStatus) << run.err;
  if (test.exitStatus == 2) {
    EXPECT_NE(run.err.find(test.begins), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    return;
  }
  std::string bytes = std::string(test.outputFile) == "-" ? run.out : ReadWholeFile(Substituted(test.outputFile));
  // strlen gives the right length because none of the expected beginnings contains a zero byte. A
  // picture shorter than the beginning compares unequal instead of being read past its end.
  EXPECT_EQ(bytes.compare(0, std::strlen(test.begins), test.begins), 0) << test.about;
}

// A hex escape takes in as many hex digits as follow it. "\x89PNG" works because P is not one; a
// letter from A to F in that place would need the string split in two.
const FormatCase kFormatCases[] = {
    {"stdout keeps the input's format", {"-", "-"}, 0, "-", "\x89PNG"},
    {"stdout as BMP", {"-", "-", "--format", "bmp"}, 0, "-", "BM"},
    {"stdout as JPEG", {"-", "-", "--format=jpg"}, 0, "-", "\xFF\xD8\xFF"},
    {"a name without extension", {"-", "@/picture", "--format", "jpeg"}, 0, "@/picture", "\xFF\xD8\xFF"},
    {"name and option agree", {"-", "@/out.BMP", "--format", "BMP"}, 0, "@/out.BMP", "BM"},
    {"name and option disagree", {"-", "@/out.png", "--format", "jpg"}, 2, "", "the name says PNG"},
    {"no format to tell", {"-", "@/picture"}, 2, "", "cannot tell the output format"},
    {"unknown format", {"-", "-", "--format", "gif"}, 2, "", "--format gif: give png, jpg or bmp"},
};

INSTANTIATE_TEST_SUITE_P(Cases, FormatOptionTest, ::testing::ValuesIn(kFormatCases), [](const auto& info) {
  std::string name = info.param.about;
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
});

// ---------------------------------------------------------------------------
// GNU-style options.

TEST_F(ConventionsTest, OptionSpellingsGiveTheSameRun) {
  // The reference run passes a quality while two of the spellings below leave it out. They can
  // still match because the output is PNG, where the quality must have no effect on the bytes.
  RunResult spaced = Run({"fix", input, PathFor("a.png"), "--eye", "40,45", "--quality", "80"});
  ASSERT_EQ(spaced.exitStatus, 0) << spaced.err;
  const std::string expected = ReadWholeFile(PathFor("a.png"));
  const std::vector<std::vector<std::string>> spellings = {
      {"fix", "--eye=40,45", input, "--quality=80", PathFor("b.png")},  // options before, between and after files
      {"fix", "-qf", input, PathFor("b.png"), "--eye", "40,45"},        // grouped short flags
      {"fix", "--eye", "40,45", "--", input, PathFor("b.png")},          // '--' before the files
      {"fix", input, PathFor("b.png"), "--ey=40,45", "--qual", "80"},     // unambiguous abbreviations
  };
  for (const auto& arguments : spellings) {
    // Without this the second spelling would be refused for an existing output, and a file left by
    // an earlier spelling could pass for a fresh result. Removing a file that is not there is no
    // error, which covers the first round.
    std::filesystem::remove(PathFor("b.png"));
    RunResult run = Run(arguments);
    ASSERT_EQ(run.exitStatus, 0) << arguments[1] << ": " << run.err;
    EXPECT_EQ(ReadWholeFile(PathFor("b.png")), expected) << arguments[1];
  }
  // After '--' a name starting with '-' is a file.
  std::filesystem::copy_file(input, PathFor("-dash.png"));
  RunResult dashed = Run({"fix", "--eye", "40,45", "--", PathFor("-dash.png"), PathFor("c.png")});
  EXPECT_EQ(dashed.exitStatus, 0) << dashed.err;
  // The input and -x.png fill the two file places, so --eye arrives as a third file. Only the
  // message is checked.
  RunResult late = Run({"fix", input, "--", "-x.png", "--eye", "40,45"});
  EXPECT_NE(late.err.find("is one too many"), std::string::npos) << "after '--' even --eye is a file: " << late.err;
}

struct RefusedCase {
  std::vector<std::string> arguments;
  const char* message;
};

TEST_F(ConventionsTest, MisspelledOptionsAreRefusedWithTheirName) {
  // These names are not placed in the work folder, and no m.csv is made: the complaint must be
  // about the option, not about a file. "--e" fits both --eye and --exact, whereas "--ey" above
  // fits one. The expected text stops without a closing bracket, so further matches may follow. A
  // shard K equal to N is refused.
  const RefusedCase cases[] = {
      {{"fix", "in.png", "out.png", "--eye"}, "option --eye needs a value"},
      {{"fix", "in.png", "out.png", "--eye", "1,1", "--quiet=yes"}, "--quiet takes no value"},
      {{"fix", "in.png", "out.png", "--eye", "1,1", "--frobnicate"}, "unknown option --frobnicate for fix"},
      {{"fix", "in.png", "out.png", "--eye", "1,1", "-qz"}, "unknown option -z (in -qz) for fix"},
      {{"fix", "in.png", "out.png", "--e", "1,1"}, "option --e is ambiguous for fix (--eye, --exact"},
      {{"batch", "m.csv", "--out-dir", "d", "-j"}, "option -j needs a value"},
      {{"batch", "m.csv", "--out-dir", "d", "-j0"}, "-j 0: give the number of photos"},
      {{"batch", "m.csv", "--out-dir", "d", "--shard", "3/3"}, "--shard 3/3: give K/N"},
      {{"batch", "m.csv"}, "--out-dir DIR"},
  };
  for (const RefusedCase& test : cases) {
    RunResult run = Run(test.arguments);
    EXPECT_EQ(run.exitStatus, 2) << test.message;
    EXPECT_NE(run.err.find(test.message), std::string::npos) << run.err;
  }
}

// The short options a help text lists: "  -x, --long".
std::set<char> ListedShortOptions(const std::string& help) {
  std::set<char> letters;
  std::istringstream lines(help);
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find_first_not_of(' ');
    // For "  -h, --help" the dash is at 2, and the line needs at least 8 characters to hold "-h,
    // --". Text at the left margin is skipped. The blank-line test must come before compare, which
    // throws when its start lies past the end.
    if (at == 0 || at == std::string::npos || line.compare(at, 1, "-") != 0 || line.size() < at + 6) continue;
    const char letter = line[at + 1];
    if (std::isalpha(static_cast<unsigned char>(letter)) && line.compare(at + 2, 4, ", --") == 0) letters.insert(letter);
  }
  return letters;
}

// Tries the letters one by one on each command and holds the answer against the help text, in both
// directions: a listed letter must be taken, an unlisted one refused. The empty name stands for
// the tool without a command.
TEST_F(ConventionsTest, EveryShortOptionIsListedInHelpOrRefused) {
  for (const std::string command : {"", "fix", "batch", "find", "edit", "demo"}) {
    RunResult help = Run(command.empty() ? std::vector<std::string>{"--help"}
                                         : std::vector<std::string>{command, "--help"});
    ASSERT_EQ(help.exitStatus, 0) << command;
    std::set<char> listed = ListedShortOptions(help.out);
    EXPECT_TRUE(listed.count('h')) << command << " lists -h";
    // In ASCII six punctuation characters lie between 'Z' and 'a'; isalpha drops them.
    for (char letter = 'A'; letter <= 'z'; ++letter) {
      if (!std::isalpha(static_cast<unsigned char>(letter))) continue;
      const std::string option = std::string("-") + letter;
      RunResult run = Run(command.empty() ? std::vector<std::string>{option} : std::vector<std::string>{command, option});
      // Status 2 alone proves little, since a known option given without files can end with it
      // too. Only together with the message does it mean that the letter itself was unknown.
      const bool refused = run.exitStatus == 2 && run.err.find("unknown option " + option) != std::string::npos;
      EXPECT_EQ(refused, !listed.count(letter))
          << "redeye " << command << " " << option << (listed.count(letter) ? " is listed" : " is not listed")
          << " but " << (refused ? "was refused" : "was taken") << ": " << run.err;
    }
  }
}

// ---------------------------------------------------------------------------
// Orientation: the edit runs on the picture as a viewer shows it.

class OrientationRunTest : public ConventionsTest, public ::testing::WithParamInterface<int> {};

// An EXIF block holding only the orientation tag.
std::vector<uint8_t> OrientationExif(int orientation) {
  // The cast is required: a plain int inside a braced list of bytes is a narrowing conversion and
  // does not compile. The value must fit in one byte.
  return {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, static_cast<uint8_t>(orientation),
          0, 0, 0, 0, 0, 0};
}

// Edits one turned file in three ways, by marks, by the text that run printed and by hand-made
// fractions, and expects identical files. An upright copy then shows that the result matches what
// a viewer displays.
TEST_P(OrientationRunTest, MarksParamsAndThePrintedTextGiveTheSamePixels) {
  const int orientation = GetParam();
  // The shown picture, and the file that stores it turned with the EXIF saying how to show it.
  DecodedImage shown = PortraitImage(121, 90, kEyes);
  DecodedImage stored = shown;
  // Orientations from 5 up exchange rows and columns, so the 121 by 90 picture is stored as 90 by
  // 121. The swap comes before the conversion because that call takes the stored size.
  if (orientation >= 5) std::swap(stored.width, stored.height);
  stored.pixels = redeye::tool::PackedDibToStored(shown.pixels.data(), stored.width, stored.height, orientation);
  stored.exif = OrientationExif(orientation);
  std::string turned = WriteImage("turned.png", stored, ImageFormat::Png);
  std::string upright = WriteImage("upright.png", shown, ImageFormat::Png);

  RunResult byMarks = Run({"fix", turned, PathFor("marks.png"), "--eye", "40,45", "--eye", "80,45"});
  ASSERT_EQ(byMarks.exitStatus, 0) << byMarks.err;
  size_t at = byMarks.out.find("params: ");
  ASSERT_NE(at, std::string::npos) << byMarks.out;
  // The 8 is the length of "params: ". With the label at 10 and the line end at 50, the text
  // starts at 18 and is 50 - 10 - 8 = 32 characters long.
  const std::string printed = byMarks.out.substr(at + 8, byMarks.out.find('\n', at) - at - 8);
  RunResult byPrinted = Run({"fix", turned, PathFor("printed.png"), "--params", printed});
  ASSERT_EQ(byPrinted.exitStatus, 0) << byPrinted.err;
  // Fractions of the shown picture, as a host that shows it turned stores them.
  RunResult byFractions = Run({"fix", turned, PathFor("fractions.png"), "--params",
                               "REDE NUM2 PT0.3347,0.5056 PT0.6653,0.5056;"});
  // The fractions above are the pixel centres of the same eyes in the shown picture: 40.5 / 121 =
  // 0.3347, 80.5 / 121 = 0.6653 and 45.5 / 90 = 0.5056. Fractions of the stored picture would
  // differ once it is turned.
  ASSERT_EQ(byFractions.exitStatus, 0) << byFractions.err;
  RunResult onUpright = Run({"fix", upright, PathFor("upright-out.png"), "--eye", "40,45", "--eye", "80,45"});
  ASSERT_EQ(onUpright.exitStatus, 0) << onUpright.err;

  const std::string marks = ReadWholeFile(PathFor("marks.png"));
  EXPECT_EQ(ReadWholeFile(PathFor("printed.png")), marks) << "the printed text replays the edit: " << printed;
  EXPECT_EQ(ReadWholeFile(PathFor("fractions.png")), marks);
  // The upright file prints the same text as the turned one, so the text does not depend on how
  // the pixels are stored.
  EXPECT_NE(onUpright.out.find("params: " + printed + "\n"), std::string::npos) << onUpright.out;

  DecodedImage fixed = redeye::tool::ReadImageFile(PathFor("marks.png"));
  // A PNG output stays turned as its input was and keeps its orientation. Losing either one alone
  // would make a viewer show it wrongly.
  EXPECT_EQ(fixed.orientation, orientation);
  EXPECT_EQ(fixed.width, stored.width);
  DecodedImage fixedUpright = redeye::tool::ReadImageFile(PathFor("upright-out.png"));
  EXPECT_TRUE(redeye::tool::ShownPicture(fixed).pixels == fixedUpright.pixels)
      << "a viewer shows the same corrected picture whichever way it is stored";
  for (const Eye& eye : kEyes) EXPECT_FALSE(LooksRed(PixelAt(fixedUpright, eye.column, eye.row)));
}

// The four orientations without mirroring: upright, half a turn and the two quarter turns. Of
// these, 6 and 8 exchange width and height.
INSTANTIATE_TEST_SUITE_P(Orientations, OrientationRunTest, ::testing::Values(1, 3, 6, 8));

TEST_F(ConventionsTest, BmpOfATurnedPictureIsWrittenAsShown) {
  DecodedImage shown = PortraitImage(121, 90, kEyes);
  DecodedImage stored = shown;
  std::swap(stored.width, stored.height);
  // Reads the pixels of the shown picture and not the copy in stored, which is being overwritten.
  // The sizes must already be swapped here.
  stored.pixels = redeye::tool::PackedDibToStored(shown.pixels.data(), stored.width, stored.height, 6);
  stored.exif = OrientationExif(6);
  std::string turned = WriteImage("turned.png", stored, ImageFormat::Png);
  RunResult run = Run({"fix", turned, PathFor("out.bmp"), "--eye", "40,45"});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_NE(run.out.find("written turned the way a viewer shows it"), std::string::npos) << run.out;
  DecodedImage bmp = redeye::tool::ReadImageFile(PathFor("out.bmp"));
  EXPECT_EQ(bmp.width, 121);
  // Stored as 90 by 121, written as 121 by 90: the turn has gone into the pixels themselves, so
  // the BMP needs no orientation to be shown correctly.
  EXPECT_EQ(bmp.height, 90);
  EXPECT_FALSE(LooksRed(PixelAt(bmp, 40, 45)));
  // The eye left unmarked must still be red. As the two columns mirror each other, a correction
  // placed in a mirrored picture would land here and be caught.
  EXPECT_TRUE(LooksRed(PixelAt(bmp, 80, 45)));
}

}  // namespace

namespace {

// The same rules for the hosts that call the file-level fix directly.
TEST_F(ConventionsTest, FileLevelFixRefusesWhatTheCommandRefuses) {
  using redeye::tool::ExistingOutput;
  using redeye::tool::FixPhotoFile;
  using redeye::tool::PhotoFixError;
  // The request is reused for the calls below, whose order matters: the first creates the output
  // that the second must refuse, and the input may be replaced only after the comparisons that
  // need it unchanged.
  redeye::tool::PhotoFixRequest request;
  request.edit.marks = {{40, 45, "40,45"}, {80, 45, "80,45"}};
  const std::string output = PathFor("out.png");
  redeye::tool::PhotoFix fix = FixPhotoFile(input, output, request, ExistingOutput::Refuse);
  EXPECT_EQ(fix.edit.status, redeye::tool::EyeStatus::Corrected);
  // The bytes handed back to the caller are the ones written to the file.
  EXPECT_EQ(Bytes(fix.bytes), ReadWholeFile(output));
  RunResult byCommand = Run({"fix", input, PathFor("command.png"), "--eye", "40,45", "--eye", "80,45"});
  ASSERT_EQ(byCommand.exitStatus, 0) << byCommand.err;
  EXPECT_EQ(ReadWholeFile(PathFor("command.png")), ReadWholeFile(output)) << "the command writes the same bytes";

  EXPECT_THROW(FixPhotoFile(input, output, request, ExistingOutput::Refuse), PhotoFixError);
  EXPECT_NO_THROW(FixPhotoFile(input, output, request, ExistingOutput::Replace));
  // Recorded before the refused call, then used twice: to show that Replace does not extend to the
  // input itself, and that ReplaceInput really changes it.
  const std::string before = ReadWholeFile(input);
  EXPECT_THROW(FixPhotoFile(input, input, request, ExistingOutput::Replace), PhotoFixError);
  EXPECT_EQ(ReadWholeFile(input), before);
  EXPECT_NO_THROW(FixPhotoFile(input, input, request, ExistingOutput::ReplaceInput));
  EXPECT_NE(ReadWholeFile(input), before);
  // Column 500 lies outside the 121 columns. This arrives as an EditError, not a PhotoFixError,
  // and must be raised before an output file appears.
  request.edit.marks = {{500, 45, "500,45"}};
  EXPECT_THROW(FixPhotoFile(input, PathFor("outside.png"), request, ExistingOutput::Refuse),
               redeye::tool::EditError);
  EXPECT_FALSE(fs::exists(PathFor("outside.png")));
}

}  // namespace

// The redeye command, run as a user runs it: a separate process with
// arguments, reading and writing files, judged by its exit status, its
// output and the files it leaves.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/Image.h"
#include "redeye/CorrectEye.h"
#include "tools/cli/CommandLine.h"
#include "tools/cli/Commands.h"
#include "tools/files/ImageFile.h"
#include "tool_process.h"

namespace {

namespace fs = std::filesystem;
using redeye::tool::DecodedImage;
using redeye::tool::ImageFormat;
using tool_process::Bytes;
using tool_process::Eye;
using tool_process::LooksRed;
using tool_process::PixelAt;
using tool_process::PortraitImage;
using tool_process::ReadWholeFile;
using tool_process::RunResult;
using tool_process::SetPixel;
using tool_process::WriteWholeFile;

// Adds a listing of the work folder, with which tests prove that a run left exactly the files it
// should. Captured output lives in another folder, so it does not show up in the list.
class ToolTest : public tool_process::ToolProcessTest {
protected:
  std::vector<std::string> FolderEntries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    // directory_iterator gives no fixed order; sorting lets a test compare the list with a literal
    // one.
    std::sort(names.begin(), names.end());
    return names;
  }
};

// Pupil centres for the 120 by 90 portraits. They lie 40 columns apart, so two irises of radius 10
// do not touch, and no iris reaches an edge.
const std::vector<Eye> kEyes = {{40, 45}, {80, 45}};

// ---------------------------------------------------------------------------

struct FormatCase {
  const char* inputName;
  ImageFormat inputFormat;
  const char* outputName;
  const char* quality = nullptr;  // --quality, when given
  int tolerance = -1;             // far from the eyes; -1: exact, or 4 through a JPEG
  int quantiser = 0;              // when given: the first entry of the JPEG's first quantisation table
};

// Turns one FormatCase into a whole run: encode the portrait, fix both eyes, decode the output and
// compare.
class FixFormatTest : public ToolTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(FixFormatTest, CorrectsBothPupilsAndReportsEachEye) {
  const FormatCase& test = GetParam();
  DecodedImage portrait = PortraitImage(120, 90, kEyes);
  std::string input = WriteImage(test.inputName, portrait, test.inputFormat);
  std::string output = PathFor(test.outputName);
  // The second mark has a fraction on purpose. The expected params below hold 0.67083335, which is
  // (80 + 0.5) / 120, so 80.7 counts as column 80; rounding it to 81 would give 0.67916667.
  std::vector<std::string> arguments = {"fix", input, output, "--eye", "40,45", "--eye", "80.7,45.2"};
  if (test.quality != nullptr) arguments.insert(arguments.end(), {"--quality", test.quality});
  RunResult run = Run(arguments);
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // The region is the 100-pixel window around the mark, cut at the picture's edges. Around 40,45
  // it would run from -10 to 90 and from -5 to 95, which leaves 0,0 and 90x90. The second eye's
  // columns 30 to 130 end at 120, hence 30,0 and 90x90.
  EXPECT_NE(run.out.find("corrected: eye 1 at 40,45: red left 0%; region 0,0 90x90, pupil found at attempt 1 (threshold 2.0)"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("corrected: eye 2 at 80.7,45.2: red left 0%; region 30,0 90x90, pupil found at attempt 1"), std::string::npos)
      << run.out;
  // The points are pixel centres as fractions of the size: 40.5 / 120 = 0.3375 and 45.5 / 90 =
  // 0.50555557 in single precision.
  EXPECT_NE(run.out.find("\nparams: REDE NUM2 PT0.3375,0.50555557 PT0.67083335,0.50555557;\n"), std::string::npos)
      << run.out;

  DecodedImage fixed = redeye::tool::ReadImageFile(output);
  // The size is asserted, not merely expected, because PixelAt reads without a bounds check.
  ASSERT_EQ(fixed.width, 120);
  ASSERT_EQ(fixed.height, 90);
  for (const Eye& eye : kEyes) {
    // Checking that the source pupil is red keeps the next check from passing on a portrait that
    // never had a red eye.
    EXPECT_TRUE(LooksRed(PixelAt(portrait, eye.column, eye.row)));
    EXPECT_FALSE(LooksRed(PixelAt(fixed, eye.column, eye.row))) << test.outputName << " eye at " << eye.column;
  }
  // Far from the eyes nothing changes (within what a JPEG keeps).
  ImageFormat outputFormat = ImageFormat::Png;
  ASSERT_TRUE(redeye::tool::FormatFromExtension(output, &outputFormat));
  // An explicit tolerance wins. Otherwise a JPEG on either side allows 4 levels for its loss, and
  // a run between lossless formats must match exactly.
  int tolerance = test.tolerance >= 0 ? test.tolerance
                  : (test.inputFormat == ImageFormat::Jpeg || outputFormat == ImageFormat::Jpeg) ? 4 : 0;
  // Pixel 5,85 lies inside the first eye's region but about 53 pixels from its centre, so this
  // also shows that a correction does not spread over its region.
  for (int channel = 0; channel < 3; ++channel)
    EXPECT_NEAR(PixelAt(fixed, 5, 85)[channel], PixelAt(portrait, 5, 85)[channel], tolerance);
  // The quality reaches the encoder: its tables are scaled by it (1 at 100, the baseline limit at 1).
  if (test.quantiser != 0) {
    std::string bytes = ReadWholeFile(output);
    // FF DB opens a quantisation table segment. Two length bytes and one byte of precision and
    // table number follow, so the first entry stands 5 bytes after the marker's start.
    size_t table = bytes.find("\xFF\xDB");
    ASSERT_NE(table, std::string::npos);
    // The cast matters where char is signed: the entry 255 would otherwise compare as -1.
    EXPECT_EQ(static_cast<uint8_t>(bytes.at(table + 5)), test.quantiser);
  }
}

// Covers each format onto itself, conversions between them, an extension in capitals and both ends
// of the quality range. Quality 1 loses so much detail that its skin tolerance is widened to 32.
INSTANTIATE_TEST_SUITE_P(Formats, FixFormatTest,
                         ::testing::Values(FormatCase{"in.png", ImageFormat::Png, "out.png"},
                                           FormatCase{"in.jpg", ImageFormat::Jpeg, "out.jpg"},
                                           FormatCase{"in.bmp", ImageFormat::Bmp, "out.bmp"},
                                           FormatCase{"in.png", ImageFormat::Png, "out.jpeg"},
                                           FormatCase{"in.jpg", ImageFormat::Jpeg, "out.png"},
                                           FormatCase{"in.bmp", ImageFormat::Bmp, "OUT.PNG"},
                                           // The ends of the quality range are taken.
                                           FormatCase{"in.png", ImageFormat::Png, "out.jpg", "1", 32, 255},
                                           FormatCase{"in.png", ImageFormat::Png, "out.jpg", "100", -1, 1}),
                         [](const auto& info) {
                           // Test names must be unique and hold only letters, digits and
                           // underscores. The quality suffix keeps the last two cases apart, since
                           // both go from in.png to out.jpg: the first becomes
                           // in_png_to_out_jpg_quality_1.
                           std::string name = std::string(info.param.inputName) + "_to_" + info.param.outputName;
                           if (info.param.quality != nullptr) name += std::string("_quality_") + info.param.quality;
                           for (char& c : name)
                             if (c == '.') c = '_';
                           return name;
                         });

TEST_F(ToolTest, FormatIsToldByContentNotByName) {
  // A PNG named .jpg is read as the PNG it is.
  std::string input = WriteImage("really-a-png.jpg", PortraitImage(120, 90, kEyes), ImageFormat::Png);
  RunResult run = Run({"fix", input, PathFor("out.bmp"), "--eye", "40,45"});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  // The reader reports the format it found in the bytes, so this shows the output really is a BMP
  // and not a PNG under another name.
  EXPECT_EQ(redeye::tool::ReadImageFile(PathFor("out.bmp")).format, ImageFormat::Bmp);
}

// The same two eyes are given as marks, as a parameter text and as a stored file. The rounded
// decimals must still land on the same pixels: 0.67083 * 120 = 80.4996 is in column 80, and
// 0.50556 * 90 = 45.5004 is in row 45.
TEST_F(ToolTest, ParamsGiveTheSameBytesAsTheMarksTheyDescribe) {
  std::string input = WriteImage("in.png", PortraitImage(120, 90, kEyes), ImageFormat::Png);
  // (column + 0.5) / width and (row + 0.5) / height, with more decimals than the filter writes.
  const std::string params = "REDE NUM2 PT0.3375,0.50556 PT0.67083,0.50556;";
  RunResult byMarks = Run({"fix", input, PathFor("marks.png"), "--eye", "40,45", "--eye", "80,45"});
  RunResult byParams = Run({"fix", input, PathFor("params.png"), "--params", params});
  // The stored text ends with a newline, as a text file would, and the command has to accept it.
  WriteWholeFile(PathFor("stored.txt"), params + "\n");
  RunResult byFile = Run({"fix", input, PathFor("file.png"), "--params-file", PathFor("stored.txt")});
  ASSERT_EQ(byMarks.exitStatus, 0) << byMarks.err;
  ASSERT_EQ(byParams.exitStatus, 0) << byParams.err;
  ASSERT_EQ(byFile.exitStatus, 0) << byFile.err;
  std::string marksBytes = ReadWholeFile(PathFor("marks.png"));
  EXPECT_EQ(marksBytes, ReadWholeFile(PathFor("params.png")));
  EXPECT_EQ(marksBytes, ReadWholeFile(PathFor("file.png")));
  // Without this, three untouched copies of the input would pass the two comparisons above.
  EXPECT_NE(marksBytes, ReadWholeFile(input));
  // An eye given by params is reported by its own PT text and not by a pixel position.
  EXPECT_NE(byParams.out.find("corrected: eye 1 at PT0.3375,0.50556: red left 0%; region 0,0 90x90, pupil found"), std::string::npos)
      << byParams.out;
}

TEST_F(ToolTest, QuietPrintsNothingAndJsonCarriesTheSameFacts) {
  std::string input = WriteImage("in.png", PortraitImage(120, 90, kEyes), ImageFormat::Png);
  RunResult quiet = Run({"fix", input, PathFor("quiet.png"), "--eye", "40,45", "--quiet"});
  EXPECT_EQ(quiet.exitStatus, 0);
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.err, "");
  // --quiet silences the report but the picture is still written.
  EXPECT_TRUE(fs::exists(PathFor("quiet.png")));

  RunResult json = Run({"fix", input, PathFor("json.png"), "--eye", "40,45", "--json"});
  ASSERT_EQ(json.exitStatus, 0) << json.err;
  EXPECT_EQ(json.out.front(), '{');
  EXPECT_EQ(json.out.substr(json.out.size() - 2), "}\n");
  // Right and bottom are exclusive, so 0 to 90 is the 90x90 of the text report. "params" keeps the
  // point in full, while "filter_params" shows it rounded to three decimals: 0.3375 becomes 0.338
  // and 0.50555557 becomes 0.506.
  for (const char* fact : {"\"mark\": \"40,45\"", "\"outcome\": \"pupil\"", "\"seed\": [40, 45]",
                           "\"region\": {\"left\": 0, \"top\": 0, \"right\": 90, \"bottom\": 90}", "\"attempt\": 1",
                           "\"params\": \"REDE NUM1 PT0.3375,0.50555557;\"", "\"filter_params\": \"REDE NUM1 PT0.338,0.506,3.00;\"", "\"status\": \"corrected\"", "\"red_left\": 0.0000"})
    EXPECT_NE(json.out.find(fact), std::string::npos) << fact << "\n" << json.out;
}

// Goes through the ways a mark can miss or exceed a pupil, and ties each to its exit status: 0
// when the pupil is corrected, 1 when red is left although a picture was written.
TEST_F(ToolTest, MarksSnapToThePupilAndStatusesSayWhatIsLeft) {
  DecodedImage portrait = PortraitImage(120, 90, kEyes);
  // A white glint where the user clicks: the red ends at once.
  for (int32_t y = 43; y <= 47; ++y)
    for (int32_t x = 38; x <= 42; ++x) SetPixel(portrait, x, y, {250, 250, 250});
  // The glint is a 5 by 5 white square at the very centre of a pupil of radius 6, so a ring of red
  // stays around it and there is still a pupil for the mark to move to.
  std::string glint = WriteImage("glint.png", portrait, ImageFormat::Png);
  RunResult snapped = Run({"fix", glint, PathFor("out.png"), "--eye", "40,45"});
  ASSERT_EQ(snapped.exitStatus, 0) << snapped.err;
  // rfind with position 0 can match only at the start, so a result of 0 means the report begins
  // with this text.
  EXPECT_EQ(snapped.out.rfind("corrected: eye 1 at 40,45: mark moved from 40,45 to ", 0), 0u) << snapped.out;
  EXPECT_EQ(snapped.err, "");

  // Kept on the glint, the filter's disc covers a spot: exit 1, the warning on stderr even with --quiet.
  RunResult exact = Run({"fix", glint, PathFor("exact.png"), "--eye", "40,45", "--exact", "--quiet"});
  // Status 1 tells a finished run with an uncorrected eye from a refused one, which ends with 2
  // and writes nothing.
  EXPECT_EQ(exact.exitStatus, 1) << exact.err;
  EXPECT_EQ(exact.out, "");
  EXPECT_NE(exact.err.find("redeye: warning: eye 1 at 40,45 not corrected: "), std::string::npos) << exact.err;
  EXPECT_TRUE(fs::exists(PathFor("exact.png")));
  // exact.png is still there from the run before, so this run passes --force.
  RunResult exactJson = Run({"fix", glint, PathFor("exact.png"), "--eye", "40,45", "--exact", "--json", "--force"});
  EXPECT_EQ(exactJson.exitStatus, 1);
  EXPECT_NE(exactJson.out.find("\"status\": \"not corrected\""), std::string::npos) << exactJson.out;
  EXPECT_NE(exactJson.out.find("\"corrected\": false"), std::string::npos) << exactJson.out;

  // A pupil far wider than the window: several marks cover it; --exact says why one cannot.
  std::string wide = WriteImage("wide.png", PortraitImage(300, 300, {{150, 150}}, 90.0), ImageFormat::Png);
  // At radius 90 the pupil is about 180 pixels across, while one window spans 100, so a single
  // mark cannot cover it.
  RunResult onWide = Run({"fix", wide, PathFor("wide-out.png"), "--eye", "150,150"});
  ASSERT_EQ(onWide.exitStatus, 0) << onWide.err;
  EXPECT_NE(onWide.out.find("marks cover this pupil together"), std::string::npos) << onWide.out;
  RunResult exactWide = Run({"fix", wide, PathFor("wide-out.png"), "--eye", "150,150", "--exact", "--force"});
  EXPECT_EQ(exactWide.exitStatus, 1);
  // An eye that is only partly corrected still counts against the run and gives status 1.
  EXPECT_EQ(exactWide.out.rfind("partly: eye 1 at 150,150: red left ", 0), 0u) << exactWide.out;
  EXPECT_NE(exactWide.err.find("wider than the filter's 100-pixel window"), std::string::npos) << exactWide.err;
}

// The input must be recognised as the same file under whatever name the output uses, and a refused
// run must leave its bytes alone.
TEST_F(ToolTest, RefusesToWriteOverItsInputUnlessAskedTo) {
  std::string input = WriteImage("in.png", PortraitImage(120, 90, kEyes), ImageFormat::Png);
  const std::string original = ReadWholeFile(input);
  ASSERT_EQ(link(input.c_str(), PathFor("hard-link.png").c_str()), 0);
  ASSERT_EQ(symlink(input.c_str(), PathFor("soft-link.png").c_str()), 0);
  // Four names for one file: the path itself, the path with a "./" in it, a hard link and a
  // symbolic link. Comparing the path strings would catch just the first of them.
  for (const std::string& output : {input, PathFor("./in.png"), PathFor("hard-link.png"), PathFor("soft-link.png")}) {
    RunResult run = Run({"fix", input, output, "--eye", "40,45"});
    EXPECT_EQ(run.exitStatus, 2) << output;
    EXPECT_NE(run.err.find("refusing to write over it"), std::string::npos) << output << ": " << run.err;
    EXPECT_NE(run.err.find("--in-place"), std::string::npos) << run.err;
    EXPECT_EQ(ReadWholeFile(input), original) << output;
  }

  // --in-place takes the place of the OUTPUT name and is the explicit consent that the refusal
  // message points to.
  RunResult inPlace = Run({"fix", input, "--in-place", "--eye", "40,45"});
  ASSERT_EQ(inPlace.exitStatus, 0) << inPlace.err;
  EXPECT_NE(ReadWholeFile(input), original);
  EXPECT_FALSE(LooksRed(PixelAt(redeye::tool::ReadImageFile(input), 40, 45)));
}

// Each failure is tried where it could do harm: a broken input with a new output name, the same
// input with a name already in use, and a sound input with a mark that is out of range.
TEST_F(ToolTest, FailedRunLeavesNoPartialOutputAndNoTemporaryFile) {
  std::string good = WriteImage("good.png", PortraitImage(120, 90, kEyes), ImageFormat::Png);
  std::string bytes = ReadWholeFile(good);
  // Half of the bytes keep the PNG signature and header, so the file is taken for a PNG and fails
  // later, while it is decoded.
  WriteWholeFile(PathFor("cut.png"), bytes.substr(0, bytes.size() / 2));
  WriteWholeFile(PathFor("existing.png"), "what was there before");

  RunResult fresh = Run({"fix", PathFor("cut.png"), PathFor("new.png"), "--eye", "40,45"});
  EXPECT_EQ(fresh.exitStatus, 2);
  EXPECT_NE(fresh.err.find("truncated or corrupt"), std::string::npos) << fresh.err;
  RunResult over = Run({"fix", PathFor("cut.png"), PathFor("existing.png"), "--eye", "40,45"});
  EXPECT_EQ(over.exitStatus, 2);
  EXPECT_EQ(ReadWholeFile(PathFor("existing.png")), "what was there before");
  // A mark outside the picture is refused before anything is written, too.
  RunResult outside = Run({"fix", good, PathFor("existing.png"), "--eye", "400,45"});
  EXPECT_EQ(outside.exitStatus, 2);
  EXPECT_EQ(ReadWholeFile(PathFor("existing.png")), "what was there before");

  // The full list is compared, so new.png, or a temporary file under whatever name, would fail the
  // test.
  EXPECT_EQ(FolderEntries(), (std::vector<std::string>{"cut.png", "existing.png", "good.png"}));
}

// In process, so the filter's images can be made to fail: the run must not
// pass for a success, and the picture it writes is the input's.
TEST_F(ToolTest, FilterOutOfMemoryIsNoSuccessAndChangesNoPixel) {
  DecodedImage portrait = PortraitImage(120, 90, kEyes);
  std::string input = WriteImage("in.png", portrait, ImageFormat::Png);
  std::string output = PathFor("out.png");
  const char* argv[] = {"redeye", "fix", input.c_str(), output.c_str(), "--eye", "40,45", "--quiet", "--force"};
  // The count must match the eight entries of argv, which has no null pointer at its end.
  redeye::tool::CommandLine line = redeye::tool::ParseCommandLine(8, argv);
  std::ostringstream out, err;
  // The hook makes each image creation report failure. It acts on this process alone, which is why
  // the test calls RunFix directly instead of starting the command.
  host::testing::SetCreateHook([](long, long, unsigned short) { return 1; });
  int status = redeye::tool::RunFix(line.fix, out, err);
  // The hook is global state, so it is removed before the first check; left in place it would also
  // break the second run below and later tests in this process.
  host::testing::SetCreateHook(nullptr);
  EXPECT_NE(status, redeye::tool::kExitSuccess) << err.str();
  EXPECT_NE(err.str().find("eye 1 at 40,45 not corrected"), std::string::npos) << err.str();
  EXPECT_NE(err.str().find("could not get memory"), std::string::npos) << err.str();
  // Both outcomes are accepted, no file at all or a file with the input's exact pixels. PNG is
  // lossless, so equality is a fair demand.
  if (fs::exists(output)) {
    EXPECT_EQ(redeye::tool::ReadImageFile(output).pixels, portrait.pixels);
  }
  // The same run with memory corrects the eye.
  EXPECT_EQ(redeye::tool::RunFix(line.fix, out, err), redeye::tool::kExitSuccess) << err.str();
  EXPECT_FALSE(LooksRed(PixelAt(redeye::tool::ReadImageFile(output), 40, 45)));
}

TEST_F(ToolTest, ReplacedOutputKeepsItsPermissionsAndIsComplete) {
  std::string input = WriteImage("in.bmp", PortraitImage(120, 90, kEyes), ImageFormat::Bmp);
  WriteWholeFile(PathFor("out.bmp"), "old");
  // 0640 differs from the 0644 a new file commonly gets, so a replacement that lost the old mode
  // would show.
  ASSERT_EQ(chmod(PathFor("out.bmp").c_str(), 0640), 0);
  RunResult run = Run({"fix", input, PathFor("out.bmp"), "--eye", "40,45", "--force"});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  struct stat info {};
  ASSERT_EQ(stat(PathFor("out.bmp").c_str(), &info), 0);
  // The mask 07777 drops the file type bits of st_mode and keeps the permissions.
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  // A 24-bit BMP is 54 bytes of headers and then its rows. With 360 bytes a row this is 54 + 360 *
  // 90 = 32454, so a short write would be noticed.
  EXPECT_EQ(static_cast<size_t>(info.st_size), 54 + redeye::PackedDibStride(120) * 90u);
  EXPECT_EQ(FolderEntries(), (std::vector<std::string>{"in.bmp", "out.bmp"}));
}

// ---------------------------------------------------------------------------
// Bad input: exit status 2, a message naming what is wrong, nothing written.

struct BadInputCase {
  const char* about;
  std::vector<std::string> arguments;  // "@" stands for the work folder
  const char* expected;                // in the error message
};

// Fills the work folder with one sound picture and a set of damaged, unsupported or misleading
// files, which the cases name through "@".
class BadInputTest : public ToolTest, public ::testing::WithParamInterface<BadInputCase> {
protected:
  void SetUp() override {
    ToolTest::SetUp();
    // A skip in the base SetUp returns from that function only. Without this line the set-up would
    // go on with an empty folder name and write to the root folder.
    if (IsSkipped()) return;
    DecodedImage portrait = PortraitImage(120, 90, kEyes);
    WriteImage("in.png", portrait, ImageFormat::Png);
    std::string png = Bytes(redeye::tool::EncodeImage(portrait, ImageFormat::Png, {}, "x"));
    std::string jpeg = Bytes(redeye::tool::EncodeImage(portrait, ImageFormat::Jpeg, {}, "x"));
    std::string bmp = Bytes(redeye::tool::EncodeImage(portrait, ImageFormat::Bmp, {}, "x"));
    // 40 bytes reach past the closing IEND chunk, which takes 12, into the chunk before it.
    WriteWholeFile(PathFor("cut.png"), png.substr(0, png.size() - 40));
    WriteWholeFile(PathFor("cut.jpg"), jpeg.substr(0, jpeg.size() / 2));
    // The headers stay whole and promise 90 rows of 360 bytes; 100 bytes of the pixel data are
    // missing.
    WriteWholeFile(PathFor("cut.bmp"), bmp.substr(0, bmp.size() - 100));
    std::string corrupt = jpeg;
    // Inverting 64 bytes in the middle leaves the length and the headers as they were, so this
    // file is damaged without being short.
    for (size_t i = 0; i < 64; ++i) corrupt[corrupt.size() / 2 + i] = static_cast<char>(~corrupt[corrupt.size() / 2 + i]);
    WriteWholeFile(PathFor("corrupt.jpg"), corrupt);
    WriteWholeFile(PathFor("picture.gif"), "GIF89a\x01\x00\x01\x00");
    WriteWholeFile(PathFor("notes.txt"), "not a picture");
    std::string palette = bmp;
    // Byte 28 of a BMP is the low byte of its bits per pixel: 14 bytes of file header, then 14
    // into the info header. The value 8 makes it claim a palette picture.
    palette[28] = 8;
    WriteWholeFile(PathFor("palette.bmp"), palette);
    WriteWholeFile(PathFor("deep.png"), SixteenBitPng());
    WriteWholeFile(PathFor("huge.png"), LyingPngHeader(100000, 100000));
    WriteWholeFile(PathFor("huge.jpg"), WithJpegSize(jpeg, 60000, 60000));
    // A folder with a picture's name, so the extension is accepted and the command must find out
    // for itself that it cannot write there.
    fs::create_directory(PathFor("folder.png"));
  }

  // A 1 by 1 PNG with 16 bits per channel, bytes laid out by hand.
  static std::string SixteenBitPng() {
    DecodedImage one = PortraitImage(1, 1, {});
    std::string png = Bytes(redeye::tool::EncodeImage(one, ImageFormat::Png, {}, "x"));
    // Only the header changes. The image data stays as it was encoded for 8 bits, too little for
    // the depth now claimed.
    return PatchIhdr(png, 1, 1, 16);
  }

  // Makes a tiny file that claims a huge size. Its checksum is right, so it is not turned away as
  // corrupt before its size is considered: 100000 by 100000 at 3 bytes a pixel would need 30 GB.
  static std::string LyingPngHeader(uint32_t width, uint32_t height) {
    DecodedImage one = PortraitImage(1, 1, {});
    return PatchIhdr(Bytes(redeye::tool::EncodeImage(one, ImageFormat::Png, {}, "x")), width, height, 8);
  }

  // Rewrites the IHDR of a PNG (its first chunk) and its CRC.
  static std::string PatchIhdr(std::string png, uint32_t width, uint32_t height, uint8_t bitDepth) {
    // PNG stores its numbers with the high byte first, so the first step shifts by 24 and the last
    // by 0.
    auto put32 = [&](size_t at, uint32_t value) {
      for (int i = 0; i < 4; ++i) png[at + i] = static_cast<char>(value >> (24 - 8 * i));
    };
    // The signature takes 8 bytes, the chunk length 4 and the chunk type 4, so the width starts at
    // 16, the height at 20 and the bit depth is at 24.
    put32(16, width);
    put32(20, height);
    png[24] = static_cast<char>(bitDepth);
    uint32_t crc = 0xFFFFFFFFu;
    // The CRC covers the chunk's type and data but not its length: 4 + 13 = 17 bytes, from 12 to
    // 28. It is stored right behind them, at 29.
    for (size_t i = 12; i < 29; ++i) {
      crc ^= static_cast<uint8_t>(png[i]);
      // 0 - (crc & 1) is all ones when the lowest bit is set and zero otherwise, so the polynomial
      // is applied exactly when a one is shifted out.
      for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    put32(29, ~crc);
    return png;
  }

  // Rewrites the frame size of a baseline JPEG.
  static std::string WithJpegSize(std::string jpeg, uint16_t width, uint16_t height) {
    // FF C0 opens the frame header of a baseline JPEG. After the marker come two length bytes and
    // one precision byte, then the height at offset 5 and the width at offset 7.
    size_t frame = jpeg.find("\xFF\xC0");
    // Without a baseline frame the JPEG comes back unchanged.
    if (frame == std::string::npos) return jpeg;
    // High byte first: 60000 is 0xEA60, stored as EA 60.
    jpeg[frame + 5] = static_cast<char>(height >> 8);
    jpeg[frame + 6] = static_cast<char>(height);
    jpeg[frame + 7] = static_cast<char>(width >> 8);
    jpeg[frame + 8] = static_cast<char>(width);
    return jpeg;
  }
};

// Holds every bad input to the same contract: status 2, an error line at the start of stderr with
// the expected words in it, nothing on stdout and an unchanged folder.
TEST_P(BadInputTest, FailsWithStatusTwoAndSaysWhatIsWrong) {
  const BadInputCase& test = GetParam();
  std::vector<std::string> arguments;
  for (std::string argument : test.arguments) {
    // Replaces each "@" in turn, searching from the start again. It ends because the folder's name
    // contains no "@" of its own.
    for (size_t at = argument.find('@'); at != std::string::npos; at = argument.find('@'))
      argument.replace(at, 1, folder);
    arguments.push_back(argument);
  }
  // The listing is taken after SetUp has made its files, so whatever appears later comes from the
  // command.
  std::vector<std::string> before = FolderEntries();
  RunResult run = Run(arguments);
  EXPECT_EQ(run.exitStatus, 2) << test.about << "\n" << run.err;
  EXPECT_EQ(run.err.rfind("redeye: error: ", 0), 0u) << test.about << "\n" << run.err;
  EXPECT_NE(run.err.find(test.expected), std::string::npos) << test.about << "\n" << run.err;
  EXPECT_EQ(run.out, "") << test.about;
  EXPECT_EQ(FolderEntries(), before) << test.about << ": a file was left behind";
}

// Each case should have a single fault, so that the expected words can come only from that check.
// Marks sit at the limits where possible: column 120 is the first one outside a picture 120 wide,
// and the 1 by 1 deep.png is marked at 0,0 so that the mark is not the fault. The first field also
// becomes the test's name, so it must stay unique once its punctuation is replaced.
const BadInputCase kBadInputs[] = {
    {"no command", {}, "no command given"},
    {"unknown command", {"mend", "@/in.png"}, "unknown command 'mend'"},
    {"unknown option", {"fix", "@/in.png", "@/out.png", "--eye", "40,45", "--frobnicate"}, "unknown option --frobnicate"},
    {"option missing its value", {"fix", "@/in.png", "@/out.png", "--eye"}, "option --eye needs a value"},
    {"a mark that is not two numbers", {"fix", "@/in.png", "@/out.png", "--eye", "40"}, "a mark is two numbers"},
    {"a mark with words", {"fix", "@/in.png", "@/out.png", "--eye", "left,eye"}, "--eye left,eye"},
    {"a mark that is not a number", {"fix", "@/in.png", "@/out.png", "--eye", "nan,5"}, "a mark is two numbers"},
    {"no marks at all", {"fix", "@/in.png", "@/out.png"}, "fix needs the eyes to correct"},
    {"no output file", {"fix", "@/in.png", "--eye", "40,45"}, "fix needs an OUTPUT file"},
    {"a third file name", {"fix", "@/in.png", "@/out.png", "40,45"}, "is one too many"},
    {"marks given two ways", {"fix", "@/in.png", "@/out.png", "--eye", "40,45", "--params", "REDE NUM0;"}, "one way only"},
    {"quality out of range", {"fix", "@/in.png", "@/out.jpg", "--eye", "40,45", "--quality", "0"}, "from 1 to 100"},
    {"quality above 100", {"fix", "@/in.png", "@/out.jpg", "--eye", "40,45", "--quality", "101"}, "from 1 to 100"},
    {"darken above 100", {"fix", "@/in.png", "@/out.png", "--eye", "40,45", "--darken", "101"}, "from 0 to 100"},
    {"darken below 0", {"fix", "@/in.png", "@/out.png", "--eye", "40,45", "--darken=-5"}, "from 0 to 100"},
    {"exact with params", {"fix", "@/in.png", "@/out.png", "--exact", "--params", "REDE NUM1 PT0.3,0.5;"},
     "leave out --exact"},
    {"mark beyond the right edge", {"fix", "@/in.png", "@/out.png", "--eye", "40,45", "--eye", "120,45"},
     "--eye 120,45 (eye 2) lies outside the picture of"},
    {"mark above the top", {"fix", "@/in.png", "@/out.png", "--eye", "40,-0.5"}, "was refused and nothing was written"},
    {"params the filter would ignore", {"fix", "@/in.png", "@/out.png", "--params", "REDE NUM2 PT0.3,0.5;"},
     "the filter would ignore this parameter text"},
    {"params without ';'", {"fix", "@/in.png", "@/out.png", "--params", "REDE NUM1 PT0.3,0.5"}, "would ignore"},
    {"params of another filter", {"fix", "@/in.png", "@/out.png", "--params", "BLUR NUM1 PT0.3,0.5;"}, "would ignore"},
    {"params with a sign", {"fix", "@/in.png", "@/out.png", "--params", "REDE NUM1 PT-0.3,0.5;"}, "would ignore"},
    {"params with no points", {"fix", "@/in.png", "@/out.png", "--params", "REDE NUM0;"}, "holds no eye points"},
    {"params point outside", {"fix", "@/in.png", "@/out.png", "--params", "REDE NUM1 PT1.5,0.5;"},
     "the filter would skip it"},
    {"params file missing", {"fix", "@/in.png", "@/out.png", "--params-file", "@/none.txt"}, "--params-file"},
    {"input missing", {"fix", "@/none.png", "@/out.png", "--eye", "1,1"}, "none.png: cannot open the file"},
    {"input is a folder", {"fix", "@", "@/out.png", "--eye", "1,1"}, "cannot read the file"},
    {"truncated PNG", {"fix", "@/cut.png", "@/out.png", "--eye", "40,45"}, "cut.png: the PNG file is truncated or corrupt"},
    {"truncated JPEG", {"fix", "@/cut.jpg", "@/out.png", "--eye", "40,45"}, "cut.jpg: the JPEG file is truncated or corrupt"},
    {"corrupt JPEG", {"fix", "@/corrupt.jpg", "@/out.png", "--eye", "40,45"}, "corrupt.jpg: the JPEG file is truncated or corrupt"},
    {"truncated BMP", {"fix", "@/cut.bmp", "@/out.png", "--eye", "40,45"}, "cut.bmp: the BMP file is truncated"},
    {"GIF input", {"fix", "@/picture.gif", "@/out.png", "--eye", "1,1"}, "unsupported format (it looks like a GIF)"},
    {"text input", {"fix", "@/notes.txt", "@/out.png", "--eye", "1,1"}, "notes.txt: unsupported format"},
    {"palette BMP input", {"fix", "@/palette.bmp", "@/out.png", "--eye", "1,1"}, "only 24-bit uncompressed BMP"},
    {"PNG claiming 16 bits over 8-bit data", {"fix", "@/deep.png", "@/out.png", "--eye", "0,0"},
     "deep.png: the PNG file is truncated or corrupt"},
    {"PNG header of 100000 by 100000", {"fix", "@/huge.png", "@/out.png", "--eye", "1,1"},
     "the image is 100000 by 100000 pixels"},
    {"JPEG header of 60000 by 60000", {"fix", "@/huge.jpg", "@/out.png", "--eye", "1,1"}, "--max-megabytes"},
    {"image above a lowered limit", {"fix", "@/in.png", "@/out.png", "--eye", "1,1", "--max-megabytes", "0"},
     "give a whole number of MiB"},
    {"output of unknown kind", {"fix", "@/in.png", "@/out.tiff", "--eye", "40,45"}, "cannot tell the output format"},
    {"output folder missing", {"fix", "@/in.png", "@/missing/out.png", "--eye", "40,45"}, "cannot create a file in the folder"},
    {"output is a folder", {"fix", "@/in.png", "@/folder.png", "--eye", "40,45"}, "this is a folder"},
    {"demo with a file name", {"demo", "here"}, "demo takes no file names"},
};

INSTANTIATE_TEST_SUITE_P(Cases, BadInputTest, ::testing::ValuesIn(kBadInputs), [](const auto& info) {
  std::string name;
  // isalnum is undefined for negative values, hence the cast. Other characters turn into
  // underscores: "params without ';'" becomes params_without____.
  for (char c : std::string(info.param.about)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
});

// ---------------------------------------------------------------------------

TEST_F(ToolTest, JpegOutputCarriesTheInputsExifAndIccProfile) {
  DecodedImage portrait = PortraitImage(120, 90, kEyes);
  // A little-endian EXIF block with one IFD0 entry (orientation 1) and a made-up profile.
  portrait.exif = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  portrait.icc.assign(3000, 0);
  // 13 is odd, so the bytes run through all 256 values before they repeat; a lost, moved or
  // repeated piece of the profile would change the comparison.
  for (size_t i = 0; i < portrait.icc.size(); ++i) portrait.icc[i] = static_cast<uint8_t>(i * 13 + 1);
  for (const char* inputName : {"in.jpg", "in.png"}) {
    ImageFormat format = std::string(inputName) == "in.jpg" ? ImageFormat::Jpeg : ImageFormat::Png;
    DecodedImage withoutIcc = portrait;
    if (format == ImageFormat::Png) withoutIcc.icc.clear();  // a PNG profile must be a real one
    std::string input = WriteImage(inputName, withoutIcc, format);
    // The name ends up as out-from-in.png.jpg, and the last extension decides the output format.
    std::string output = PathFor(std::string("out-from-") + inputName + ".jpg");
    RunResult run = Run({"fix", input, output, "--eye", "40,45", "--quality", "90"});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    DecodedImage fixed = redeye::tool::ReadImageFile(output);
    EXPECT_EQ(fixed.exif, portrait.exif) << inputName;
    // For the PNG input both sides are empty, which checks that no profile is invented.
    EXPECT_EQ(fixed.icc, withoutIcc.icc) << inputName;
  }
  // A BMP cannot hold them: the report says so.
  RunResult toBmp = Run({"fix", PathFor("in.jpg"), PathFor("out.bmp"), "--eye", "40,45"});
  // Losing the metadata is a note and not a failure, so the status stays 0.
  ASSERT_EQ(toBmp.exitStatus, 0) << toBmp.err;
  EXPECT_NE(toBmp.out.find("note: the EXIF data of"), std::string::npos) << toBmp.out;
  EXPECT_NE(toBmp.out.find("note: the colour profile (ICC)"), std::string::npos) << toBmp.out;
}

TEST_F(ToolTest, MarksFollowTheExifOrientationOfTheShownPicture) {
  // Stored 90 wide and 120 high with the pupil at stored (30, 70); EXIF 6 shows it turned
  // a quarter clockwise, 120 wide and 90 high, the pupil at shown (120 - 1 - 70, 30) = (49, 30).
  DecodedImage stored = PortraitImage(90, 120, {{30, 70}});
  // A big-endian EXIF block with a single entry: tag 0x0112, orientation, as one 16-bit number
  // with the value 6.
  stored.exif = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, 6, 0, 0, 0, 0, 0, 0};
  std::string input = WriteImage("turned.jpg", stored, ImageFormat::Jpeg);
  RunResult run = Run({"fix", input, PathFor("out.jpg"), "--eye", "49,30"});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_NE(run.out.find("corrected: eye 1 at 49,30: red left 0%"), std::string::npos)
      << run.out;
  DecodedImage fixed = redeye::tool::ReadImageFile(PathFor("out.jpg"));
  // The picture is not turned on the way through: the tag still says 6, and the pupil is looked up
  // at its stored place, 30,70.
  EXPECT_EQ(fixed.orientation, 6);
  EXPECT_FALSE(LooksRed(PixelAt(fixed, 30, 70)));
  // The shown picture is 120 wide and 90 high: column 100 is inside it, row 100 is not.
  RunResult outside = Run({"fix", input, PathFor("out2.jpg"), "--eye", "49,100"});
  EXPECT_EQ(outside.exitStatus, 2);
  EXPECT_NE(outside.err.find("which is 120x90 as a viewer shows it"), std::string::npos) << outside.err;
}

TEST_F(ToolTest, AlphaIsCarriedIntoPngAndItsLossToJpegIsReported) {
  DecodedImage portrait = PortraitImage(120, 90, kEyes);
  portrait.alpha.resize(120 * 90);
  // The period of 251 does not divide the row length of 120, so neighbouring rows differ and a
  // shifted or flipped alpha plane would not compare equal.
  for (size_t i = 0; i < portrait.alpha.size(); ++i) portrait.alpha[i] = static_cast<uint8_t>(i % 251);
  std::string input = WriteImage("in.png", portrait, ImageFormat::Png);
  RunResult toPng = Run({"fix", input, PathFor("out.png"), "--eye", "40,45"});
  ASSERT_EQ(toPng.exitStatus, 0) << toPng.err;
  DecodedImage fixed = redeye::tool::ReadImageFile(PathFor("out.png"));
  EXPECT_EQ(fixed.alpha, portrait.alpha);
  EXPECT_FALSE(LooksRed(PixelAt(fixed, 40, 45)));
  // A note appears only when something is lost; PNG to PNG keeps the alpha.
  EXPECT_EQ(toPng.out.find("note:"), std::string::npos) << toPng.out;

  RunResult toJpeg = Run({"fix", input, PathFor("out.jpg"), "--eye", "40,45"});
  ASSERT_EQ(toJpeg.exitStatus, 0) << toJpeg.err;
  EXPECT_NE(toJpeg.out.find("note: the transparency (alpha channel) of"), std::string::npos) << toJpeg.out;
}

TEST_F(ToolTest, DebugWritesOneSheetPerEye) {
  std::string input = WriteImage("in.png", PortraitImage(120, 90, kEyes), ImageFormat::Png);
  // Neither debug nor debug/eyes exists yet, so the command has to create both levels.
  RunResult run = Run({"fix", input, PathFor("out.png"), "--eye", "40,45", "--eye", "80,45", "--debug",
                       PathFor("debug/eyes")});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  for (const char* name : {"eye-1.png", "eye-2.png"}) {
    DecodedImage sheet = redeye::tool::ReadImageFile(PathFor(std::string("debug/eyes/") + name));
    // Four panels of the 90 by 90 region, enlarged three times.
    EXPECT_GT(sheet.width, 4 * 270);
    // One panel is 90 * 3 = 270 pixels on a side; the sheet must be larger than its panels in both
    // directions.
    EXPECT_GT(sheet.height, 270);
  }
}

// The eyes are far enough from the edges for whole windows: 262 - 50 = 212 and 212 - 50 = 162 give
// the region 212,162 with its full 100x100.
TEST_F(ToolTest, DemoWritesThreePicturesAndCorrectsBothEyes) {
  RunResult run = Run({"demo", "--out", PathFor("demo")});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_NE(run.out.find("corrected: eye 1 at 262,212: red left 0%; region 212,162 100x100, pupil found"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("corrected: eye 2 at 378,212: red left 0%; region 328,162 100x100, pupil found"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("warning"), std::string::npos) << run.out;
  DecodedImage before = redeye::tool::ReadImageFile(PathFor("demo/before.png"));
  DecodedImage after = redeye::tool::ReadImageFile(PathFor("demo/after.png"));
  DecodedImage compare = redeye::tool::ReadImageFile(PathFor("demo/compare.png"));
  // The picture before must really show a red eye, or the checks on the one after would prove
  // nothing.
  EXPECT_TRUE(LooksRed(PixelAt(before, 262, 212)));
  EXPECT_FALSE(LooksRed(PixelAt(after, 262, 212)));
  EXPECT_FALSE(LooksRed(PixelAt(after, 378, 212)));
  // The red lips and jumper are not eyes and stay red.
  EXPECT_TRUE(LooksRed(PixelAt(after, 320, 318)));
  // Far below the eyes the pixel has to be identical, not just red.
  EXPECT_EQ(PixelAt(after, 320, 460), PixelAt(before, 320, 460));
  // The comparison holds more than two pictures side by side could fill, in width and in height.
  EXPECT_GT(compare.width, 2 * before.width);
  EXPECT_GT(compare.height, before.height);
}

// Asking for help or the version is a success: status 0, the text on stdout and an empty stderr,
// unlike the errors above.
TEST_F(ToolTest, HelpAndVersionAnswerOnStandardOutput) {
  struct Case {
    std::vector<std::string> arguments;
    const char* expected;
  };
  const Case cases[] = {
      {{"--help"}, "Usage:\n  redeye fix INPUT OUTPUT --eye X,Y"},
      {{"fix", "--help"}, "--params-file FILE"},
      {{"demo", "--help"}, "Usage: redeye demo [--out DIR]"},
      {{"help", "fix"}, "--max-megabytes N"},
      {{"--version"}, "redeye "},
  };
  for (const Case& test : cases) {
    RunResult run = Run(test.arguments);
    EXPECT_EQ(run.exitStatus, 0) << test.arguments[0];
    EXPECT_NE(run.out.find(test.expected), std::string::npos) << run.out;
    EXPECT_EQ(run.err, "");
  }
  RunResult version = Run({"--version"});
  // "redeye " takes 7 characters, so index 7 is the first of the version and must be a digit. The
  // length is tested first, so that index exists.
  EXPECT_TRUE(version.out.size() > 8 && std::isdigit(static_cast<unsigned char>(version.out[7]))) << version.out;
}

}  // namespace

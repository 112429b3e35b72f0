// redeye batch: the list of photos (RFC 4180 CSV) and the command run as a
// user runs it on folders of photos: each photo on its own, outputs the same
// whatever -j, shards that cover the list once, and Ctrl-C leaving no
// partial file.
#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "tool_process.h"
#include "tools/cli/Batch.h"

namespace {

namespace fs = std::filesystem;
using namespace tool_process;
using redeye::tool::BatchPhoto;
using redeye::tool::DecodedImage;
using redeye::tool::ImageFormat;

// ---------------------------------------------------------------------------
// The list.

struct CsvCase {
  // Doubles as the test's name once the suite's name function has replaced its punctuation, so two
  // cases must not share one description or differ in punctuation alone.
  const char* about;
  const char* text;
  // Expected photos: "listed|path|marks|flags" with marks "x,y;x,y", flags
  // "s" for suggestions wanted and "e:<words>" for a row error.
  std::vector<std::string> photos;
};

// Flattens a photo into one string, so a case can state its expectation as plain text and a
// mismatch prints readably. Two marks on a.jpg read from folder "dir" give
// "a.jpg|dir/a.jpg|1,2;5,6|". Flags come last, "s" before "e:", and a photo with neither ends in a
// bare '|'.
std::string Describe(const BatchPhoto& photo) {
  std::string text = photo.listed + "|" + photo.path + "|";
  for (size_t i = 0; i < photo.marks.size(); ++i) text += (i ? ";" : "") + photo.marks[i].text;
  text += "|";
  if (photo.wantsSuggestions) text += "s";
  if (!photo.rowError.empty()) text += "e:" + photo.rowError;
  return text;
}

// The reader is given "dir" as folder and "m.csv" as list name, hence the "dir/" before relative
// paths and "m.csv line N" in errors, with lines counted from 1. A bad row does not discard the
// marks of the photo's good rows. A row whose path cannot be had becomes an entry of its own,
// listed by its line and with an empty path, so it cannot merge with a real photo.
const CsvCase kCsvCases[] = {
    {"rows gathered per photo in first-seen order", "a.jpg,1,2\nb.jpg,3,4\na.jpg,5,6\n",
     {"a.jpg|dir/a.jpg|1,2;5,6|", "b.jpg|dir/b.jpg|3,4|"}},
    {"header, CRLF and no final line break", "path,x,y\r\na.jpg,1.5,2\r\nb.jpg,3,4",
     {"a.jpg|dir/a.jpg|1.5,2|", "b.jpg|dir/b.jpg|3,4|"}},
    {"header in other case, blanks around numbers", "Path, X ,Y\na.jpg, 1 , 2\n", {"a.jpg|dir/a.jpg|1,2|"}},
    {"quoted path with comma, doubled quote and line break", "\"a, \"\"b\"\".jpg\",1,2\n\"two\nlines.jpg\",3,4\n",
     {"a, \"b\".jpg|dir/a, \"b\".jpg|1,2|", "two\nlines.jpg|dir/two\nlines.jpg|3,4|"}},
    {"absolute path kept, blank lines skipped", "\n/x/a.jpg,1,2\n\n", {"/x/a.jpg|/x/a.jpg|1,2|"}},
    {"byte-order mark before the header", "\xEF\xBB\xBFpath,x,y\na.jpg,1,2\n", {"a.jpg|dir/a.jpg|1,2|"}},
    {"path alone asks for suggestions", "a.jpg\na.jpg,1,2\n", {"a.jpg|dir/a.jpg|1,2|s"}},
    {"a coordinate that is no number", "a.jpg,1,2\na.jpg,x,2\nb.jpg,3,4\n",
     {"a.jpg|dir/a.jpg|1,2|e:m.csv line 2: x,y must be two numbers (pixel column and row of the shown picture), "
      "not \"x,2\".",
      "b.jpg|dir/b.jpg|3,4|"}},
    {"two fields", "a.jpg,1\n", {"a.jpg|dir/a.jpg||e:m.csv line 1: a row is path,x,y (or path alone), but this one "
                                  "has 2 fields."}},
    {"no path: the row stands for itself", ",1,2\nb.jpg,3,4\n",
     {"m.csv line 1||"
      "|e:m.csv line 1: the row names no photo (the first field, path, is empty).",
      "b.jpg|dir/b.jpg|3,4|"}},
    {"unterminated quote", "a.jpg,1,2\n\"b.jpg,3,4\n",
     {"a.jpg|dir/a.jpg|1,2|", "m.csv line 2||" "|e:m.csv line 2: a quoted field has no closing quote."}},
    {"infinite and negative-free numbers", "a.jpg,inf,2\n",
     {"a.jpg|dir/a.jpg||e:m.csv line 1: x,y must be two numbers (pixel column and row of the shown picture), not "
      "\"inf,2\"."}},
};

class MarksCsvTest : public ::testing::TestWithParam<CsvCase> {};

TEST_P(MarksCsvTest, ReadsRowsAsTheStandardSays) {
  const CsvCase& test = GetParam();
  // The list is passed as text and the photos it names are not created by this test, so reading is
  // checked apart from opening pictures. Comparing the whole vectors checks number and order as
  // well as content.
  std::vector<BatchPhoto> photos = redeye::tool::ReadMarksCsv(test.text, "dir", "m.csv");
  std::vector<std::string> described;
  for (const BatchPhoto& photo : photos) described.push_back(Describe(photo));
  EXPECT_EQ(described, test.photos);
}

// GoogleTest accepts letters, digits and '_' in a parameter name, so any other character is
// replaced: "two fields" becomes "two_fields". The cast matters because isalnum is undefined for a
// negative char.
INSTANTIATE_TEST_SUITE_P(Cases, MarksCsvTest, ::testing::ValuesIn(kCsvCases), [](const auto& info) {
  std::string name = info.param.about;
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
});

// ---------------------------------------------------------------------------
// The command.

class BatchTest : public ToolProcessTest {
protected:
  // Photos p00.png ... with two eyes each, different skins; returns the CSV rows.
  std::string MakePhotos(int count, int32_t width = 160, int32_t height = 100, const std::string& prefix = "p") {
    // Each photo yields two rows, one per eye, and no header, so a caller that counts list lines
    // must add its own header to the sum. The rows carry bare file names, which the command
    // resolves against the list's folder; the list therefore has to be written beside the photos.
    std::string rows;
    for (int i = 0; i < count; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "%s%02d.png", prefix.c_str(), i);
      // The remainders shift the eyes from photo to photo, so that mixed-up outputs would show. At
      // 160 by 100, photo 0 has eyes at columns 40 and 110 and photo 8 at 41 and 113, all on row
      // 50.
      const int32_t left = 40 + i % 7, right = width - 50 + i % 5, row = height / 2;
      WriteImage(name, PortraitImage(width, height, {{left, row}, {right, row}}, 6.0, i % 11), ImageFormat::Png);
      rows += std::string(name) + "," + std::to_string(left) + "," + std::to_string(row) + "\n";
      rows += std::string(name) + "," + std::to_string(right) + "," + std::to_string(row) + "\n";
    }
    return rows;
  }

  // Maps file name to content, one level deep. A folder that does not exist gives an empty map
  // instead of an exception, and the map's order makes lists of names come out sorted.
  std::map<std::string, std::string> FolderBytes(const std::string& path) const {
    std::map<std::string, std::string> files;
    if (!fs::exists(path)) return files;
    for (const auto& entry : fs::directory_iterator(path))
      files[entry.path().filename().string()] = ReadWholeFile(entry.path().string());
    return files;
  }

  // A line counts once its '\n' is there; text after the last '\n' is dropped, so "a\nb" gives
  // just "a". An unfinished JSON line is thus not taken for a reported photo.
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
      lines.push_back(text.substr(start, end - start));
    return lines;
  }
};

// One list mixes sound photos with each way a single photo can go wrong here, to show that a
// failure stays with its photo and the rest are still written.
TEST_F(BatchTest, EachPhotoOnItsOwnAndTheSummaryCountsThem) {
  std::string rows = "path,x,y\n" + MakePhotos(3);
  fs::create_directory(PathFor("sub"));
  WriteImage("sub/deep.png", PortraitImage(160, 100, {{60, 50}}), ImageFormat::Png);
  std::string jpeg = Bytes(redeye::tool::EncodeImage(PortraitImage(160, 100, {{60, 50}}), ImageFormat::Jpeg, {}, "x"));
  // Inverting 64 bytes in the middle leaves the file's start and length alone, so it still begins
  // as a JPEG and the damage lies further in. The encoded picture must be at least 127 bytes long
  // for the range to fit.
  for (size_t i = 0; i < 64; ++i) jpeg[jpeg.size() / 2 + i] = static_cast<char>(~jpeg[jpeg.size() / 2 + i]);
  WriteWholeFile(PathFor("corrupt.jpg"), jpeg);
  // This picture has no eyes, so its mark points at plain skin: the photo is read without error
  // but there is nothing to correct.
  WriteImage("skin.png", PortraitImage(160, 100, {}), ImageFormat::Png);
  rows += "sub/deep.png,60,50\ncorrupt.jpg,60,50\nmissing.png,60,50\np01.png,oops,3\nskin.png,60,50\n";
  WriteWholeFile(PathFor("marks.csv"), rows);

  RunResult run = Run({"batch", PathFor("marks.csv"), "--out-dir", PathFor("out"), "--json", "-j", "3"});
  // Across these tests the exit status is 0 when all photos are corrected, 1 when the run went
  // through but some failed, 2 when the whole run is refused and 130 after an interrupt.
  EXPECT_EQ(run.exitStatus, 1) << run.err;
  std::vector<std::string> lines = Lines(run.out);
  // Has to be an ASSERT: the checks below index both the lines and the seven expectations, and
  // would run past the end on any other count.
  ASSERT_EQ(lines.size(), 7u) << run.out;
  const std::pair<const char*, const char*> expected[] = {
      {"\"input\": \"p00.png\"", "\"status\": \"corrected\""},
      {"\"input\": \"p01.png\"", "\"status\": \"failed\""},  // its bad row fails the photo
      {"\"input\": \"p02.png\"", "\"status\": \"corrected\""},
      {"\"input\": \"sub/deep.png\"", "\"status\": \"corrected\""},
      {"\"input\": \"corrupt.jpg\"", "\"status\": \"failed\""},
      {"\"input\": \"missing.png\"", "\"status\": \"failed\""},
      {"\"input\": \"skin.png\"", "\"status\": \"not corrected\""},
  };
  // Matching by index also checks that lines follow the list's first-seen order although three
  // jobs run at once. Failed photos must carry an "eyes" array too, so a consumer can rely on the
  // key.
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_NE(lines[i].find(expected[i].first), std::string::npos) << lines[i];
    EXPECT_NE(lines[i].find(expected[i].second), std::string::npos) << lines[i];
    EXPECT_NE(lines[i].find("\"eyes\": ["), std::string::npos) << lines[i];
  }
  EXPECT_NE(lines[1].find("marks.csv line 11"), std::string::npos) << lines[1];
  EXPECT_NE(lines[4].find("\"output\": null"), std::string::npos) << lines[4];
  EXPECT_NE(lines[5].find("cannot open the file"), std::string::npos) << lines[5];
  EXPECT_NE(run.err.find("7 of 7 photos: 3 corrected, 0 partly, 1 not corrected, 3 failed"), std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find("\r"), std::string::npos) << "no progress bar when standard error is no terminal";
  std::map<std::string, std::string> written = FolderBytes(PathFor("out"));
  std::vector<std::string> names;
  for (const auto& [name, bytes] : written) names.push_back(name);
  // Outputs take the bare file name, so sub/deep.png lands as deep.png. skin.png is written
  // although nothing was corrected, while the three failed photos leave no file.
  EXPECT_EQ(names, (std::vector<std::string>{"deep.png", "p00.png", "p02.png", "skin.png"}));
  // The comparison counts as 1 for p00.png, giving column 60 - 20 = 40, its left eye; for deep.png
  // it is 0 and the column stays 60.
  for (const char* name : {"p00.png", "deep.png"})
    EXPECT_FALSE(LooksRed(PixelAt(redeye::tool::ReadImageFile(PathFor("out/") + name), 60 - (name[0] == 'p') * 20, 50)));

  // A second run refuses the outputs now there, photo by photo; --force replaces them.
  RunResult again = Run({"batch", PathFor("marks.csv"), "--out-dir", PathFor("out")});
  EXPECT_EQ(again.exitStatus, 1);
  EXPECT_NE(again.err.find("p00.png exists already"), std::string::npos) << again.err;
  EXPECT_EQ(FolderBytes(PathFor("out")), written);
  RunResult forced = Run({"batch", PathFor("marks.csv"), "--out-dir", PathFor("out"), "-f", "-q"});
  // Forcing lifts the refusal to overwrite, but the three photos that cannot be processed still
  // fail, so the status remains 1.
  EXPECT_EQ(forced.exitStatus, 1);
  EXPECT_EQ(forced.err, "") << "--quiet: no summary, no per-photo lines";
  EXPECT_EQ(FolderBytes(PathFor("out")), written);
}

TEST_F(BatchTest, AllCorrectedIsExitZero) {
  WriteWholeFile(PathFor("marks.csv"), MakePhotos(2));
  // None of the output path's folders exist yet, so the command has to make the parents as well.
  RunResult run = Run({"batch", PathFor("marks.csv"), "--out-dir", PathFor("made/on/the/way")});
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_NE(run.err.find("2 of 2 photos: 2 corrected"), std::string::npos) << run.err;
  EXPECT_EQ(FolderBytes(PathFor("made/on/the/way")).size(), 2u);
}

struct RefusedRunCase {
  const char* about;
  const char* csv;         // nullptr: no CSV file at all
  const char* outDir;      // under the work folder
  const char* message;
};

TEST_F(BatchTest, WholeRunRefusalsAreExitTwoAndWriteNothing) {
  fs::create_directories(PathFor("a"));
  fs::create_directories(PathFor("b"));
  WriteImage("a/same.png", PortraitImage(160, 100, {{60, 50}}), ImageFormat::Png);
  WriteImage("b/same.png", PortraitImage(160, 100, {{60, 50}}), ImageFormat::Png);
  // A regular file cannot have children, so making "blocker/out" fails whatever rights the user
  // running the test has.
  WriteWholeFile(PathFor("blocker"), "a file where the folder should go");
  const RefusedRunCase cases[] = {
      {"two photos, one output name", "a/same.png,60,50\nb/same.png,60,50\n", "out",
       "would be written by two photos each: same.png"},
      {"the same photo twice is no clash", nullptr, "", ""},
      {"no CSV file", nullptr, "out", "cannot open the file"},
      {"the CSV is a folder", "", "out", ""},
      {"output folder cannot be made", "a/same.png,60,50\n", "blocker/out", "cannot make the folder"},
  };
  for (const RefusedRunCase& test : cases) {
    // The case is picked out by its description, so rewording that text in the table must be
    // matched here. Its two rows spell one photo differently, and it writes to a folder of its own
    // so that "out" stays absent for the later checks.
    if (std::string(test.about) == "the same photo twice is no clash") {
      WriteWholeFile(PathFor("twice.csv"), "a/same.png,60,50\n./a/same.png,60,50\n");
      RunResult run = Run({"batch", PathFor("twice.csv"), "--out-dir", PathFor("twice")});
      EXPECT_NE(run.exitStatus, 2) << run.err;
      continue;
    }
    std::string csv = PathFor("list.csv");
    // Clears what the previous case left, be it file or folder; otherwise the case without a list
    // would find an old one.
    fs::remove_all(csv);
    if (std::string(test.about) == "the CSV is a folder") fs::create_directory(csv);
    else if (test.csv) WriteWholeFile(csv, test.csv);
    RunResult run = Run({"batch", csv, "--out-dir", PathFor(test.outDir)});
    EXPECT_EQ(run.exitStatus, 2) << test.about << ": " << run.err;
    EXPECT_NE(run.err.find(test.message), std::string::npos) << test.about << ": " << run.err;
    EXPECT_FALSE(fs::exists(PathFor("out"))) << test.about;
  }
}

TEST_F(BatchTest, OutputsAreTheSameWhateverTheNumberOfJobs) {
  WriteWholeFile(PathFor("marks.csv"), MakePhotos(16));
  RunResult one = Run({"batch", PathFor("marks.csv"), "--out-dir", PathFor("one"), "-j1", "--json"});
  // The two runs also spell the option differently, "-j1" and "--jobs=8", so both forms are
  // exercised.
  RunResult eight = Run({"batch", PathFor("marks.csv"), "--out-dir", PathFor("eight"), "--jobs=8", "--json"});
  ASSERT_EQ(one.exitStatus, 0) << one.err;
  ASSERT_EQ(eight.exitStatus, 0) << eight.err;
  std::map<std::string, std::string> first = FolderBytes(PathFor("one"));
  EXPECT_EQ(first.size(), 16u);
  // Compared inside EXPECT_TRUE so that a failure does not print the bytes of whole pictures.
  EXPECT_TRUE(first == FolderBytes(PathFor("eight")));
  // The JSON lines come in the list's order either way (only the folder in them differs).
  auto withoutFolder = [](std::string text, const std::string& folder) {
    // Searches from the start after each removal, so repeated mentions all go. The folder must not
    // be empty, or the search would match without end.
    for (size_t at; (at = text.find(folder)) != std::string::npos;) text.erase(at, folder.size());
    return text;
  };
  EXPECT_EQ(withoutFolder(one.out, PathFor("one")), withoutFolder(eight.out, PathFor("eight")));
}

TEST_F(BatchTest, ShardsCoverEveryPhotoOnce) {
  WriteWholeFile(PathFor("marks.csv"), "path,x,y\n" + MakePhotos(10));
  std::map<std::string, std::string> all;
  // A multiset keeps repeats, so a photo reported by two shards raises the total, while the set
  // built from it later shows whether all ten are different.
  std::multiset<std::string> inputs;
  for (int shard = 0; shard < 3; ++shard) {
    const std::string out = PathFor("shard" + std::to_string(shard));
    RunResult run = Run({"batch", PathFor("marks.csv"), "--out-dir", out, "--shard",
                         std::to_string(shard) + "/3", "--json"});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    for (const std::string& line : Lines(run.out)) inputs.insert(line.substr(0, line.find(',')));
    for (const auto& [name, bytes] : FolderBytes(out)) {
      EXPECT_FALSE(all.count(name)) << name << " written by two shards";
      all[name] = bytes;
    }
  }
  EXPECT_EQ(all.size(), 10u);
  EXPECT_EQ(inputs.size(), 10u);
  EXPECT_EQ(std::set<std::string>(inputs.begin(), inputs.end()).size(), 10u);
  RunResult whole = Run({"batch", PathFor("marks.csv"), "--out-dir", PathFor("whole")});
  ASSERT_EQ(whole.exitStatus, 0) << whole.err;
  // Byte equality with an unsharded run shows that splitting the list changes neither which photos
  // are written nor their content.
  EXPECT_TRUE(FolderBytes(PathFor("whole")) == all);
}

TEST_F(BatchTest, InterruptFinishesPhotosInProgressAndLeavesNoPartialFile) {
  // Large enough that the run is still going when the signal comes.
  WriteWholeFile(PathFor("marks.csv"), MakePhotos(40, 1200, 900));
  // Standard output goes to a file in the capture folder, which lets the test watch it while the
  // command is still running.
  Process process({"batch", PathFor("marks.csv"), "--out-dir", PathFor("out"), "-j2", "--json"}, captureFolder);
  // Wait for the first photo to be done, then interrupt.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The first output means a photo is finished and others are pending. The deadline keeps a silent
  // command from hanging the test; the signal is then sent anyway and the checks below decide.
  while (ReadWholeFile(captureFolder + "/stdout").empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  process.Signal(SIGINT);
  RunResult run = process.Wait();
  // By shell convention, 128 plus the signal's number, and SIGINT is 2.
  EXPECT_EQ(run.exitStatus, 130) << run.err;
  EXPECT_NE(run.err.find("interrupted"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("no partial files"), std::string::npos) << run.err;
  std::vector<std::string> lines = Lines(run.out);
  EXPECT_LT(lines.size(), 40u) << "the run stopped early";
  size_t written = 0;
  for (const auto& entry : fs::directory_iterator(PathFor("out"))) {
    const std::string name = entry.path().filename().string();
    EXPECT_EQ(name.find(".redeye-"), std::string::npos) << "a temporary file was left: " << name;
    // Decoding each picture catches a truncated file under its final name, which the check for
    // temporary names would miss.
    EXPECT_NO_THROW(redeye::tool::ReadImageFile(entry.path().string())) << name << " is not complete";
    ++written;
  }
  // Every photo the JSON reports as written is there, and no other.
  EXPECT_EQ(written, lines.size());
}

}  // namespace

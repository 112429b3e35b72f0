// The edit every face shares (RunEdit): rough marks land on the pupil, wide
// pupils get several marks, red that is no pupil is left alone, and each
// eye's status is what is measured on the result.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "eye_scenes.h"
#include "eye_sweep.h"
#include "tools/edit/PhotoEdit.h"
#include "tools/eyes/PupilSnap.h"
#include "tools/files/ImageFile.h"

namespace {

using namespace eyescenes;
using redeye::tool::EditError;
using redeye::tool::EditRequest;
using redeye::tool::EditResult;
using redeye::tool::EyeStatus;
using redeye::tool::PixelGrid;
using redeye::tool::RunEdit;

// Offsets from the pupil's centre and a size: on an eye at (60, 60) this glint sits at (58, 58),
// well inside a pupil of radius 8.
const Glint kGlint{-2, -2, 1.5};

// Fills in only the marks, each with its coordinates and the text MarkText makes of them. The rest
// of the request keeps its defaults, so a test sets exact or darken on the returned value.
EditRequest Marks(std::initializer_list<std::pair<double, double>> marks) {
  EditRequest request;
  for (const auto& [x, y] : marks) request.marks.push_back({x, y, MarkText(x, y)});
  return request;
}

// ---------------------------------------------------------------------------
// The sweep on generated scenes: every mark 0, 3, 6, 10 px off in 8
// directions and on each glint fixes its eye (90% of the red gone, nothing
// around greyed), no eye is reported corrected that is not, and marks on the
// red things that are no eye change nothing.

struct SweepCase {
  // Serves as the label passed to the sweep and also as the source of the test's name, so it has
  // to stay unique among the cases.
  const char* about;
  Scene scene;
};

class SceneSweep : public ::testing::TestWithParam<SweepCase> {};

TEST_P(SceneSweep, EveryRoughMarkFixesItsEyeAndNothingElse) {
  const SweepCase& test = GetParam();
  Picture picture = Draw(test.scene);
  std::vector<Mark> marks;
  // The true centres are the reference. Sweep is handed these and not the rough marks, which it
  // derives from them.
  for (const SceneEye& eye : test.scene.eyes) marks.push_back({eye.x, eye.y});
  SweepTally tally = Sweep(picture, marks, test.about);
  // The distance -1 stands for the marks placed on glints. Scenes without a glint go through this
  // check too, so Share has to give 1.0 for a distance at which no mark was tried.
  for (int distance : {0, 3, 6, 10, -1}) EXPECT_EQ(tally.Share(distance), 1.0) << "distance " << distance;
  EXPECT_EQ(tally.falseCorrected, 0);
  EXPECT_EQ(tally.falseExitZero, 0);
  for (const std::string& line : tally.failures) ADD_FAILURE() << line;
  if (!test.scene.things.empty()) {
    NonEyeTally other = NonEyeMarks(picture, marks, test.about, 25.0, 7);
    // Guards the next check, which would hold without proving anything if hardly a mark had landed
    // on red.
    EXPECT_GT(other.redMarks, 10);
    EXPECT_EQ(other.redChanged, 0);
    for (const std::string& line : other.failures) ADD_FAILURE() << line;
  }
}

// Small dots of `dot` colour on a `ground` rectangle, each on a point of the
// non-eye marks' grid, with a white highlight when `glossy`.
std::vector<RedThing> PrintedDots(std::array<double, 3> ground, std::array<double, 3> dot, bool glossy) {
  // The ground goes in first and each highlight after its dot, so that what is listed later can
  // cover what came before. With 40 and 30 as half sizes the ground spans x 131 to 211 and y 78 to
  // 138, which leaves a margin around the outermost dots at 143 and 199, 94 and 122.
  std::vector<RedThing> things{{171, 108, 40, 30, true, ground}};
  for (double y : {94, 108, 122})
    for (double x : {143, 157, 171, 185, 199}) {
      // The half puts the centre of the dot in the middle of pixel (x, y), so a mark on that grid
      // point hits the dot squarely. Moving these coordinates off the grid would leave the dots
      // untested.
      things.push_back({x + 0.5, y + 0.5, 3, 3, false, dot});
      // Lies 1.5 px right of and 1.5 px above the dot's centre, so most of the dot keeps its own
      // colour.
      if (glossy) things.push_back({x + 2, y - 1, 1, 1, false, {250, 250, 250}});
    }
  return things;
}

// An eye is written as centre, pupil radius, iris radius and glints, then optionally an oval
// ratio, the lid's cut and the iris colour. A radius of 8 gives the 16 px pupil and 70 the 140 px
// one. The lid value 1e9 cuts nothing and is there only so that the iris colour after it can be
// given. Colours here are red first, unlike the bytes of a drawn picture, which are blue first.
const SweepCase kSweepCases[] = {
    {"two eyes with 16 px pupils", {200, 120, {{60, 60, 8, 16, {kGlint}}, {140, 60, 8, 16, {kGlint}}}, {}}},
    {"a 6 px pupil", {120, 90, {{60, 45, 3, 8, {}}}, {}}},
    {"a 140 px pupil, wider than the filter's window", {400, 400, {{200, 200, 70, 110, {{-20, -20, 6}}}}, {}}},
    {"a pupil with two glints", {160, 120, {{80, 60, 10, 20, {{-4, -3, 2}, {4, 3, 1.5}}}}, {}}},
    {"a pupil cut by the lid", {160, 120, {{80, 60, 10, 20, {{-3, 2, 1.5}}, 1.0, 5}}, {}}},
    {"an oval pupil", {160, 120, {{80, 60, 11, 20, {}, 0.65}}, {}}},
    {"a red lip 20 px from the mark", {200, 160, {{80, 60, 7, 14, {kGlint}}}, {{100, 100, 30, 9}}}},
    {"a red sweater 20 px from the mark", {220, 200, {{80, 50, 7, 14, {}}}, {{110, 150, 110, 50, true}}}},
    {"an eye at the picture's edge", {120, 90, {{4, 45, 7, 14, {kGlint}}}, {}}},
    {"a brown iris", {160, 120, {{80, 60, 8, 18, {kGlint}, 1.0, 1e9, {130, 85, 60}}}, {}}},
    {"a brown iris in dark skin", {160, 120, {{80, 60, 8, 18, {kGlint}, 1.0, 1e9, {130, 85, 60}}}, {}, {128, 82, 58}}},
    {"a wide oval pupil with a glint", {360, 300, {{180, 150, 55, 90, {{-10, -8, 4}}, 0.7}}, {}}},
    {"an oval red patch of clothing beside an eye", {300, 200, {{50, 50, 7, 14, {kGlint}}}, {{190, 130, 45, 31}}}},
    // Round red with a glossy highlight, ringed by a print's vivid colours.
    {"a round red patch in a glossy colour print",
     {300,
      200,
      {{50, 50, 7, 14, {kGlint}}},
      {{190, 120, 40, 40, true, {40, 170, 60}},
       {190, 120, 14, 14, false},
       {182, 112, 2.5, 2.5, false, {250, 250, 248}}}}},
    {"red dots printed on white paper",
     {240, 160, {{50, 50, 7, 14, {kGlint}}}, PrintedDots({244, 244, 238}, {196, 48, 58}, false)}},
    {"glossy magenta dots on a dusky pink fabric",
     {240, 160, {{50, 50, 7, 14, {kGlint}}}, PrintedDots({150, 110, 130}, {200, 40, 150}, true)}},
};

// GoogleTest accepts only letters, digits and underscores in these names and needs them distinct.
// "a 6 px pupil" becomes "a_6_px_pupil", so two labels that differ only in punctuation would
// clash. The cast is needed because isalnum is undefined for negative char values.
INSTANTIATE_TEST_SUITE_P(Scenes, SceneSweep, ::testing::ValuesIn(kSweepCases), [](const auto& info) {
  std::string name;
  for (char c : std::string(info.param.about)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
});

// ---------------------------------------------------------------------------
// Seeds inside a pupil wider than the filter's window are planned with the
// filter's fallback disc alone: wherever the filter's search refuses, that is
// exactly what the filter writes.

TEST(SeedTrials, TheFallbackDiscAloneIsWhatTheFilterWritesWhereItsSearchRefuses) {
  const Scene scene{400, 400, {{200, 200, 70, 110, {{-20, -20, 6}}}}, {}};
  Picture picture = Draw(scene);
  const PixelGrid grid(picture.width, picture.height, picture.pixels.data());
  int refused = 0;
  // Eleven steps each way give 121 seeds. The pupil covers 130 to 270 along its axes, while a
  // corner seed such as (120, 120) is about 113 px from the centre and so just beyond the iris
  // radius of 110.
  for (int32_t y = 120; y <= 280; y += 16)
    for (int32_t x = 120; x <= 280; x += 16) {
      const redeye::tool::SeedTrial real = redeye::tool::TrySeed(grid, x, y);
      // Where the search succeeds the filter writes something other than the disc, so there is
      // nothing to compare. The count of refusals keeps the test from passing with every seed
      // skipped.
      if (real.report.outcome != redeye::EyeOutcome::DiscFallback) continue;
      ++refused;
      const redeye::tool::SeedTrial disc = redeye::tool::TryFallbackDisc(grid, x, y);
      EXPECT_EQ(disc.report.outcome, redeye::EyeOutcome::DiscFallback);
      EXPECT_EQ(disc.report.discRadius, real.report.discRadius) << x << "," << y;
      EXPECT_EQ(disc.report.discRedCount, real.report.discRedCount) << x << "," << y;
      EXPECT_EQ(disc.report.softenedMask, real.report.softenedMask) << x << "," << y;
      EXPECT_EQ(disc.output, real.output) << x << "," << y;
      // Nothing beyond the rectangle it says it changed.
      for (int32_t py = disc.report.region.top; py < disc.report.region.bottom; ++py)
        for (int32_t px = disc.report.region.left; px < disc.report.region.right; ++px)
          if (px < disc.changed.left || px >= disc.changed.right || py < disc.changed.top ||
              py >= disc.changed.bottom) {
            // The rectangle is half open: right and bottom are the first column and row outside
            // it. An assertion that stops the test is used here because one wrong rectangle would
            // otherwise report a failure for every pixel.
            ASSERT_EQ(std::memcmp(disc.OutputAt(px, py), grid.At(px, py), 3), 0) << px << "," << py;
          }
    }
  // Seeds in the red and on the iris and skin around it, several disc sizes.
  EXPECT_GT(refused, 40);
}

// ---------------------------------------------------------------------------
// Statuses and reasons.

TEST(EditStatus, MarkOnSkinOrLipChangesNothingAndSaysWhy) {
  // The first mark, (150, 40), is about 90 px from the eye and 70 px above the top of the lip, far
  // outside the 12 px reach. The second is the centre of the lip.
  const Scene scene{200, 160, {{60, 50, 7, 14, {kGlint}}}, {{120, 120, 30, 9}}};
  Picture picture = Draw(scene);
  struct Case {
    double x, y;
    // Only the beginning of the expected message. The second one stops inside an open parenthesis,
    // because what follows it is not pinned down here.
    const char* reason;
  } cases[] = {
      {150, 40, "there is no red within 12 pixels of the mark"},
      {120, 120, "the red near the mark is not a pupil (it is long and narrow"},
  };
  for (const Case& test : cases) {
    EditResult result = RunEdit(picture.View(), Marks({{test.x, test.y}}));
    ASSERT_EQ(result.eyes.size(), 1u);
    EXPECT_EQ(result.eyes[0].status, EyeStatus::NotCorrected) << test.x;
    EXPECT_EQ(result.status, EyeStatus::NotCorrected);
    // Searching backwards from position 0 can match only at the start, which makes this a "starts
    // with" check.
    EXPECT_EQ(result.eyes[0].reason.rfind(test.reason, 0), 0u) << result.eyes[0].reason;
    EXPECT_FALSE(result.eyes[0].advice.empty());
    EXPECT_TRUE(result.eyes[0].points.empty());
    EXPECT_EQ(result.pixels, picture.pixels) << test.x;
    // An edit that corrects nothing still yields a parameter text, one that names zero points.
    EXPECT_EQ(result.paramText, "REDE NUM0;");
  }
  // --exact corrects at the mark as asked, and says what that did.
  EditRequest exact = Marks({{120, 120}});
  exact.exact = true;
  EditResult onLip = RunEdit(picture.View(), exact);
  EXPECT_NE(onLip.pixels, picture.pixels);
  EXPECT_NE(onLip.eyes[0].status, EyeStatus::Corrected);
  EXPECT_FALSE(onLip.eyes[0].reason.empty());
}

TEST(EditStatus, PupilTheFilterCannotTakeWithoutItsIrisIsLeftAndSaidSo) {
  // A dark, slightly red iris: the filter's search refuses the pupil alone at
  // its higher thresholds and takes pupil and iris together at a lower one.
  Picture picture = Draw({160, 120, {{80, 60, 8, 18, {kGlint}, 1.0, 1e9, {60, 45, 36}}}, {}});
  EditResult result = RunEdit(picture.View(), Marks({{80, 60}}));
  EXPECT_EQ(result.eyes[0].status, EyeStatus::NotCorrected);
  EXPECT_NE(result.eyes[0].reason.find("without greying the iris"), std::string::npos) << result.eyes[0].reason;
  EXPECT_EQ(result.pixels, picture.pixels);
  // The same mark without the check for the iris: the filter then runs where it was told to, and
  // the result has to own up to the grey it left around the pupil.
  EditRequest exact = Marks({{80, 60}});
  exact.exact = true;
  EditResult asAsked = RunEdit(picture.View(), exact);
  EXPECT_EQ(asAsked.eyes[0].status, EyeStatus::Partly);
  EXPECT_GT(asAsked.eyes[0].greyedOutside, 100);
}

TEST(EditStatus, GreyPictureIsNotCorrectedBecauseItHasNoRed) {
  Picture picture = Draw({120, 90, {{60, 45, 8, 16, {kGlint}}}, {}});
  // Stepping by three through the whole buffer relies on rows that follow each other without
  // padding.
  for (size_t i = 0; i < picture.pixels.size(); i += 3) {
    // The sum is taken as int, so it cannot overflow a byte before the division: 196, 48 and 58
    // add up to 302 and give 100 in all three channels.
    const uint8_t luma = static_cast<uint8_t>((picture.pixels[i] + picture.pixels[i + 1] + picture.pixels[i + 2]) / 3);
    picture.pixels[i] = picture.pixels[i + 1] = picture.pixels[i + 2] = luma;
  }
  EditResult result = RunEdit(picture.View(), Marks({{60, 45}}));
  EXPECT_EQ(result.eyes[0].status, EyeStatus::NotCorrected);
  EXPECT_TRUE(result.eyes[0].noColour);
  EXPECT_NE(result.eyes[0].reason.find("grey around the mark"), std::string::npos) << result.eyes[0].reason;
  // No advice that blames the mark: there is nothing wrong with it.
  EXPECT_TRUE(result.eyes[0].advice.empty());
  EXPECT_EQ(result.pixels, picture.pixels);
}

TEST(EditStatus, OneSeedOnAWidePupilIsPartlyWithTheShareOfRedLeft) {
  // A pupil of radius 70 covers about 15,394 pixels and a 100 px square window at most 10,000, so
  // a single seed must leave at least a third of the red. This is why the share left is expected
  // above 0.10.
  Picture picture = Draw({400, 400, {{200, 200, 70, 110, {}}}, {}});
  EditRequest exact = Marks({{200, 200}});
  exact.exact = true;
  EditResult result = RunEdit(picture.View(), exact);
  const auto& eye = result.eyes[0];
  EXPECT_EQ(eye.status, EyeStatus::Partly);
  EXPECT_GT(eye.redLeft, 0.10);
  EXPECT_LT(eye.redLeft, 0.90);
  EXPECT_NE(eye.reason.find("wider than the filter's 100-pixel window"), std::string::npos) << eye.reason;
  EXPECT_FALSE(eye.moved);
  EXPECT_EQ(eye.points.size(), 1u);
}

TEST(EditStatus, DuplicateMarksOnOnePupilAreCorrectedOnce) {
  Picture picture = Draw({200, 120, {{60, 60, 8, 16, {kGlint}}, {140, 60, 8, 16, {kGlint}}}, {}});
  // The second mark is about 3.6 px from the first, well inside the same pupil of radius 8, while
  // the third is on the other eye.
  EditResult result = RunEdit(picture.View(), Marks({{60, 60}, {63, 58}, {140, 60}}));
  ASSERT_EQ(result.eyes.size(), 3u);
  EXPECT_FALSE(result.eyes[0].duplicate);
  EXPECT_TRUE(result.eyes[1].duplicate);
  // Counted from 1, as a user would number the marks, so 1 means eyes[0].
  EXPECT_EQ(result.eyes[1].duplicateOf, 1u);
  EXPECT_TRUE(result.eyes[1].points.empty());
  // The duplicate has no points of its own but shares the outcome of its pupil. Otherwise a
  // repeated mark would pull down the status of the whole edit.
  EXPECT_EQ(result.eyes[1].status, EyeStatus::Corrected);
  // Three marks, two pupils, two points. The space after the number keeps a count such as 20 from
  // matching.
  EXPECT_EQ(result.paramText.rfind("REDE NUM2 ", 0), 0u) << result.paramText;
  EXPECT_EQ(result.status, EyeStatus::Corrected);
}

TEST(EditStatus, MovedMarksSayWhereTheyWent) {
  Picture picture = Draw({160, 120, {{80, 60, 10, 20, {{0, 0, 2}}}}, {}});
  EditResult result = RunEdit(picture.View(), Marks({{80.5, 60.5}}));  // on the glint
  const auto& eye = result.eyes[0];
  EXPECT_EQ(eye.status, EyeStatus::Corrected);
  EXPECT_TRUE(eye.moved);
  // The pair is compared as a whole, since a move along one axis leaves the other coordinate as it
  // was.
  EXPECT_NE(std::make_pair(eye.column, eye.row), std::make_pair(int64_t{80}, int64_t{60}));
  // The bound is the pupil's radius: the mark may leave the glint but not the pupil.
  EXPECT_LE(std::hypot(eye.column - 80.0, eye.row - 60.0), 10.0);
  EditRequest exact = Marks({{80.5, 60.5}});
  exact.exact = true;
  EXPECT_FALSE(RunEdit(picture.View(), exact).eyes[0].moved);
}

// ---------------------------------------------------------------------------
// Whatever the edit decided reaches the filter as a parameter text, so a host
// replaying the printed text gets the same pixels (without --darken).

TEST(EditReplay, ThePrintedTextReplaysSeveralMarksToTheSamePixels) {
  Picture picture = Draw({400, 400, {{200, 200, 70, 110, {{-20, -20, 6}}}}, {}});
  EditResult edited = RunEdit(picture.View(), Marks({{205, 196}}));
  // Without several points the replay below would not show that a list of them survives the trip
  // through the text.
  ASSERT_GT(edited.eyes[0].points.size(), 1u);
  EXPECT_EQ(edited.eyes[0].status, EyeStatus::Corrected);
  EXPECT_LE(edited.eyes[0].redLeft, 0.10);
  EditRequest replay;
  replay.paramText = edited.paramText;
  EditResult replayed = RunEdit(picture.View(), replay);
  EXPECT_EQ(replayed.pixels, edited.pixels);
  // The text holds points but not which mark they came from, so the replay reports each point as
  // an eye of its own, where the edit had one eye with several points.
  EXPECT_EQ(replayed.eyes.size(), edited.eyes[0].points.size());
  // Outside the regions the edit names as changed, nothing is.
  const PixelGrid before(picture.width, picture.height, picture.pixels.data());
  const PixelGrid after(picture.width, picture.height, edited.pixels.data());
  for (int32_t y = 0; y < picture.height; ++y)
    for (int32_t x = 0; x < picture.width; ++x) {
      bool inside = false;
      // The regions are half open and may be several, so a pixel counts as inside when at least
      // one of them holds it.
      for (const auto& rect : edited.changed)
        inside = inside || (x >= rect.left && x < rect.right && y >= rect.top && y < rect.bottom);
      if (!inside) {
        ASSERT_EQ(std::memcmp(before.At(x, y), after.At(x, y), 3), 0) << x << "," << y;
      }
    }
}

TEST(EditDarken, PullsThePupilTowardsDarkKeepingTheGlintAndTheRest) {
  Picture picture = Draw({160, 120, {{80, 60, 12, 22, {{-4, -4, 2}}}}, {}});
  EditResult plain = RunEdit(picture.View(), Marks({{80, 60}}));
  EditRequest dark = Marks({{80, 60}});
  dark.darken = 80;
  EditResult darker = RunEdit(picture.View(), dark);
  // Darkening is not part of the parameter text, so the two texts agree although the pixels
  // differ.
  EXPECT_EQ(darker.paramText, plain.paramText);
  const PixelGrid a(picture.width, picture.height, plain.pixels.data());
  const PixelGrid b(picture.width, picture.height, darker.pixels.data());
  // Pixels are stored blue, green, red, hence the blue weight 0.114 on the first byte.
  auto luma = [](const uint8_t* p) { return 0.114 * p[0] + 0.587 * p[1] + 0.299 * p[2]; };
  // (82, 62) is in the pupil, away from the glint at (76, 56). It has to be fairly light after the
  // plain edit, or the halving checked next would say little.
  EXPECT_GT(luma(a.At(82, 62)), 70.0);
  EXPECT_LT(luma(b.At(82, 62)), 0.5 * luma(a.At(82, 62)));
  EXPECT_GT(luma(b.At(76, 56)), 200.0);  // the glint keeps its light
  EXPECT_EQ(std::memcmp(a.At(5, 5), b.At(5, 5), 3), 0);
  EXPECT_EQ(std::memcmp(a.At(80, 40), b.At(80, 40), 3), 0);  // skin above the iris
}

// Each request breaks one rule. Column 120 is the first outside a picture 120 wide, darken ends at
// 100, a text that is valid by itself may not be combined with exact, and NUM2 announces two
// points where one follows.
TEST(EditErrors, RequestsThatCannotBeCarriedOutAreRefused) {
  Picture picture = Draw({120, 90, {{60, 45, 6, 12, {}}}, {}});
  EditRequest outside = Marks({{120, 10}});
  EditRequest darkTooMuch = Marks({{60, 45}});
  darkTooMuch.darken = 101;
  EditRequest exactWithText;
  exactWithText.paramText = "REDE NUM1 PT0.5,0.5;";
  exactWithText.exact = true;
  EditRequest badText;
  badText.paramText = "REDE NUM2 PT0.5,0.5;";
  for (const EditRequest* request : {&outside, &darkTooMuch, &exactWithText, &badText})
    EXPECT_THROW(RunEdit(picture.View(), *request), EditError);
}

// ---------------------------------------------------------------------------
// The shared flash photos (outside the repository; skipped without them).

std::string PhotoFolder() {
  // A variable that is set but empty still counts as set, and the photos are then looked for from
  // the root folder.
  if (const char* folder = std::getenv("REDEYE_PHOTOS")) return folder;
  return REDEYE_SOURCE_DIR "/../shared/photos";
}

TEST(SharedPhotos, RoughMarksFixTheEyesAndWidePupilsLoseTheirRed) {
  const std::string folder = PhotoFolder();
  if (!std::filesystem::exists(folder + "/eyes.json")) GTEST_SKIP() << "no photos at " << folder;
  // One tally for all photos, so the shares below are over every mark and not per photo. A single
  // weak photo can be outweighed there, but not in the checks on the worst case and on false
  // reports.
  SweepTally all;
  for (const auto& [name, marks] : ReadEyesJson(folder + "/eyes.json")) {
    redeye::tool::DecodedImage image = redeye::tool::ReadImageFile(folder + "/" + name);
    Picture picture{image.width, image.height, std::move(image.pixels)};
    all.Add(Sweep(picture, marks, name));
  }
  // Real photos are allowed a few misses, where the generated scenes must reach 1.0, and marks 10
  // px off are allowed more than closer ones.
  EXPECT_GE(all.Share(0), 0.95);
  EXPECT_GE(all.Share(3), 0.95);
  EXPECT_GE(all.Share(6), 0.95);
  EXPECT_GE(all.Share(-1), 0.95);
  EXPECT_GE(all.Share(10), 0.90);
  EXPECT_GE(all.worstRedGone, 0.90);
  EXPECT_EQ(all.falseCorrected, 0);
  EXPECT_EQ(all.falseExitZero, 0);
  // Printed and not raised as failures, because the limits above tolerate some misses.
  for (const std::string& line : all.failures) std::printf("  %s\n", line.c_str());
}

}  // namespace

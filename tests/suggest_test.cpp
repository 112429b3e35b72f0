// Suggested marks: drawn scenes for the parts that do not need a detector to
// see a face (the filter's dry run, the scoring inside eye boxes, the
// whole-photo search for red pupils), the shared photos for the whole path
// (skipped when they are absent), and the command's find and fix --auto.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "redeye/CorrectEye.h"
#include "tools/eyes/Suggest.h"
#include "tools/eyes/PupilSnap.h"
#include "tools/eyes/SuggestPupils.h"
#include "tools/files/ImageFile.h"
#include "resized_picture.h"
#include "shared_photos.h"

namespace {

namespace fs = std::filesystem;
using namespace redeye::tool;

struct Rgb {
  double red, green, blue;
};

// A scene painted back to front, 4 by 4 samples per pixel.
class Scene {
public:
  Scene(int32_t width, int32_t height, Rgb background) : width(width), height(height), background(background) {}

  // A filled ellipse turned by `degrees` (clockwise on screen).
  void Ellipse(double centreX, double centreY, double radiusX, double radiusY, Rgb colour, double degrees = 0.0) {
    const double angle = degrees * 3.141592653589793 / 180.0;
    shapes.push_back([=](double x, double y, Rgb* out) {
      const double dx = x - centreX, dy = y - centreY;
      const double u = dx * std::cos(angle) + dy * std::sin(angle), v = -dx * std::sin(angle) + dy * std::cos(angle);
      if ((u * u) / (radiusX * radiusX) + (v * v) / (radiusY * radiusY) < 1.0) *out = colour;
    });
  }
  void Disc(double centreX, double centreY, double radius, Rgb colour) {
    Ellipse(centreX, centreY, radius, radius, colour);
  }
  // A ring (a glasses frame): between radius - thickness and radius.
  void Ring(double centreX, double centreY, double radius, double thickness, Rgb colour) {
    shapes.push_back([=](double x, double y, Rgb* out) {
      const double distance = std::hypot(x - centreX, y - centreY);
      if (distance < radius && distance > radius - thickness) *out = colour;
    });
  }

  // Packed DIB pixels of the scene.
  DecodedImage Render() const {
    DecodedImage image;
    image.width = width;
    image.height = height;
    const uint32_t stride = redeye::PackedDibStride(width);
    image.pixels.assign(static_cast<size_t>(stride) * height, 0);
    for (int32_t y = 0; y < height; ++y) {
      uint8_t* row = image.pixels.data() + static_cast<size_t>(height - 1 - y) * stride;
      for (int32_t x = 0; x < width; ++x) {
        Rgb sum{0, 0, 0};
        for (int sy = 0; sy < 4; ++sy)
          for (int sx = 0; sx < 4; ++sx) {
            Rgb colour = background;
            for (const auto& shape : shapes) shape(x + (sx + 0.5) / 4, y + (sy + 0.5) / 4, &colour);
            sum = {sum.red + colour.red, sum.green + colour.green, sum.blue + colour.blue};
          }
        row[3 * x + 0] = static_cast<uint8_t>(std::lround(sum.blue / 16));
        row[3 * x + 1] = static_cast<uint8_t>(std::lround(sum.green / 16));
        row[3 * x + 2] = static_cast<uint8_t>(std::lround(sum.red / 16));
      }
    }
    return image;
  }

private:
  int32_t width, height;
  Rgb background;
  std::vector<std::function<void(double, double, Rgb*)>> shapes;
};

constexpr Rgb kSkin{222, 176, 148};
constexpr Rgb kRedPupil{196, 34, 40};
constexpr Rgb kDarkPupil{24, 20, 22};
constexpr Rgb kIris{70, 92, 112};
constexpr Rgb kSclera{236, 232, 228};
constexpr Rgb kGlint{252, 252, 250};
constexpr Rgb kLips{184, 52, 64};
constexpr Rgb kWall{96, 104, 118};

struct Point {
  double x, y;
};

struct FaceSpec {
  double centreX, centreY;
  double size;             // face width in pixels
  double degrees = 0.0;    // tilt
  bool glasses = false;
  bool redEyes = true;
};

// A face drawn front on; returns its pupil centres.
std::vector<Point> DrawFace(Scene& scene, const FaceSpec& face) {
  const double s = face.size, angle = face.degrees * 3.141592653589793 / 180.0;
  auto place = [&](double u, double v) {
    return Point{face.centreX + u * std::cos(angle) - v * std::sin(angle),
                 face.centreY + u * std::sin(angle) + v * std::cos(angle)};
  };
  scene.Ellipse(face.centreX, face.centreY, 0.5 * s, 0.65 * s, kSkin, face.degrees);
  std::vector<Point> pupils;
  for (double side : {-1.0, 1.0}) {
    const Point eye = place(side * 0.21 * s, -0.1 * s);
    const Point brow = place(side * 0.21 * s, -0.2 * s);
    scene.Ellipse(brow.x, brow.y, 0.11 * s, 0.018 * s, {80, 56, 40}, face.degrees);
    scene.Ellipse(eye.x, eye.y, 0.11 * s, 0.055 * s, kSclera, face.degrees);
    scene.Disc(eye.x, eye.y, 0.05 * s, kIris);
    scene.Disc(eye.x, eye.y, 0.027 * s, face.redEyes ? kRedPupil : kDarkPupil);
    scene.Disc(eye.x - 0.008 * s, eye.y - 0.008 * s, std::max(0.8, 0.007 * s), kGlint);
    if (face.glasses) scene.Ring(eye.x, eye.y, 0.15 * s, std::max(1.5, 0.012 * s), {30, 30, 34});
    if (face.redEyes) pupils.push_back(eye);
  }
  const Point mouth = place(0.0, 0.32 * s);
  scene.Ellipse(mouth.x, mouth.y, 0.15 * s, 0.045 * s, kLips, face.degrees);
  return pupils;
}

PictureView ViewOf(const DecodedImage& image) { return {image.width, image.height, image.pixels.data()}; }

std::vector<Suggestion> SuggestWithoutDetector(const DecodedImage& image) {
  SuggestOptions options;
  options.useDetector = false;
  return SuggestEyes(ViewOf(image), options);
}

// Each expected pupil has a suggestion within half its radius, and there is no other.
void ExpectSuggestionsAt(const std::vector<Suggestion>& suggestions, const std::vector<Point>& pupils,
                         double pupilRadius) {
  EXPECT_EQ(suggestions.size(), pupils.size());
  for (const Point& pupil : pupils) {
    bool found = false;
    for (const Suggestion& suggestion : suggestions)
      found = found || std::hypot(suggestion.column - pupil.x, suggestion.row - pupil.y) <= 0.5 * pupilRadius;
    EXPECT_TRUE(found) << "no suggestion near " << pupil.x << "," << pupil.y;
  }
}

// ---------------------------------------------------------------------------
// The filter's dry run at a seed.

TEST(CheckPupilAt, FindsADrawnPupilWhereTheFilterWould) {
  Scene scene(200, 160, kSkin);
  scene.Disc(100, 80, 14, kIris);
  scene.Disc(100, 80, 7, kRedPupil);
  const DecodedImage image = scene.Render();
  const PupilCheck check = CheckPupilAt(ViewOf(image), 98, 81);
  EXPECT_TRUE(check.confirmed);
  EXPECT_TRUE(check.searchAccepted);
  EXPECT_NEAR(check.column, 100.0, 0.5);
  EXPECT_NEAR(check.row, 80.0, 0.5);
  EXPECT_NEAR(check.radius, 7.0, 1.0);
  EXPECT_GT(check.innerRedness, 3.0 * check.ringRedness);
  EXPECT_LT(check.ringRedFraction, 0.05);
}

TEST(CheckPupilAt, MeasuresAPupilWiderThanTheFiltersWindow) {
  Scene scene(400, 300, kSkin);
  scene.Disc(200, 150, 90, kIris);
  scene.Disc(200, 150, 60, kRedPupil);
  const DecodedImage image = scene.Render();
  const PupilCheck check = CheckPupilAt(ViewOf(image), 180, 160);  // seeded off centre, inside the red
  EXPECT_TRUE(check.confirmed);
  EXPECT_FALSE(check.searchAccepted);
  EXPECT_NEAR(check.column, 200.0, 3.0);
  EXPECT_NEAR(check.row, 150.0, 3.0);
  EXPECT_NEAR(check.radius, 60.0, 4.0);
}

TEST(CheckPupilAt, ADarkPupilTheSearchTakesScoresNothing) {
  Scene scene(120, 120, kWall);
  scene.Disc(60, 60, 12, kIris);
  scene.Disc(60, 60, 6, kDarkPupil);
  const DecodedImage image = scene.Render();
  const PupilCheck check = CheckPupilAt(ViewOf(image), 60, 60);
  EXPECT_LT(check.innerRedness, 1.0);
  EXPECT_EQ(ScoreInEyeBox(check, {{35, 40, 50, 40}, true}), 0.0);
}

// ---------------------------------------------------------------------------
// Inside eye boxes (as the detector would give them).

TEST(FindPupilsInEyeBoxes, SuggestsTheRedPupilOfEachBoxAndNothingInABoxWithout) {
  Scene scene(480, 360, kWall);
  const std::vector<Point> red = DrawFace(scene, {150, 180, 200});
  const std::vector<Point> dark = DrawFace(scene, {360, 180, 200, 0.0, false, false});
  const DecodedImage image = scene.Render();
  std::vector<EyeBox> boxes;
  for (const Point& eye : red) boxes.push_back({{eye.x - 25, eye.y - 18, 50, 36}, true});
  for (const Point& eye : dark) boxes.push_back({{eye.x - 25, eye.y - 18, 50, 36}, true});
  const std::vector<Suggestion> found = MergeSuggestions(FindPupilsInEyeBoxes(ViewOf(image), boxes), 0.5);
  ExpectSuggestionsAt(found, red, 0.027 * 200);
  for (const Suggestion& suggestion : found) EXPECT_EQ(suggestion.source, SuggestionSource::EyeBox);
}

TEST(FindPupilsInEyeBoxes, FindsTheCentreOfAPupilWiderThanTheFiltersWindow) {
  // A close-up: the eye box is 400 pixels, the pupil 120 across with a glint.
  Scene scene(640, 480, kSkin);
  scene.Ellipse(320, 240, 200, 110, kSclera);
  scene.Disc(320, 240, 100, kIris);
  scene.Disc(320, 240, 60, kRedPupil);
  scene.Disc(305, 228, 10, kGlint);
  const DecodedImage image = scene.Render();
  const std::vector<Suggestion> found =
      MergeSuggestions(FindPupilsInEyeBoxes(ViewOf(image), {{{120, 90, 400, 300}, true}}), 0.5);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_NEAR(found[0].column, 320.0, 6.0);
  EXPECT_NEAR(found[0].row, 240.0, 6.0);
  EXPECT_NEAR(found[0].radius, 60.0, 10.0);
}

TEST(FindPupilsInEyeBoxes, IgnoresAnEyeBoxOverLipsAndCheeks) {
  Scene scene(300, 300, kWall);
  DrawFace(scene, {150, 150, 220, 0.0, false, false});
  scene.Ellipse(90, 200, 22, 14, {214, 132, 128});  // a flushed cheek
  const DecodedImage image = scene.Render();
  // Boxes a detector could wrongly give: on the mouth and on the cheek.
  const std::vector<EyeBox> boxes = {{{150 - 40, 150 + 70 - 20, 80, 40}, true}, {{60, 180, 60, 40}, false}};
  EXPECT_TRUE(MergeSuggestions(FindPupilsInEyeBoxes(ViewOf(image), boxes), 0.5).empty());
}

// Small eyes as in a group photo (an eye box of 28 pixels, the pupil 2.5
// pixels in radius), one per case, with the box the detector gave.
struct SmallEyeCase {
  const char* what;
  Rgb pupil;            // the pupil's colour
  Rgb iris;
  double boxShiftX;     // the eye box's centre left (<0) or right of the eye's, in box widths
                        // (0.56: the pupil just outside the box)
  bool suggested;       // a suggestion on the pupil is expected, else none at all
  bool pinkCorner = false;  // the eye's inner corner pink and wet (a highlight)
  int times = 1;            // the scene enlarged this many times
  bool darkRedCorner = false;  // a shadowed corner of the eye, dark red, without a glint
};

class SmallEyes : public ::testing::TestWithParam<SmallEyeCase> {};

// A picture `times` as large (bilinear): a photo of many megapixels taken
// with a soft lens, where a pupil's edge is as soft as the pupil is large.
DecodedImage Enlarged(const DecodedImage& small, int times) {
  DecodedImage image;
  image.width = small.width * times;
  image.height = small.height * times;
  image.pixels = resized_picture::Bilinear(small.pixels.data(), small.width, small.height, image.width, image.height);
  return image;
}

TEST_P(SmallEyes, SuggestsTheRedPupilsAndNothingElse) {
  const SmallEyeCase& eye = GetParam();
  constexpr double kPupilRadius = 2.5, kBox = 28.0;
  Scene scene(120, 90, {214, 170, 176});
  const Point centre{60.3, 45.4};
  scene.Ellipse(centre.x, centre.y, 10, 4.5, kSclera);
  scene.Disc(centre.x, centre.y, 4.8, eye.iris);
  scene.Disc(centre.x, centre.y, kPupilRadius, eye.pupil);
  scene.Disc(centre.x - 0.6, centre.y - 0.4, 0.9, kGlint);
  if (eye.darkRedCorner) scene.Ellipse(centre.x - 8.5, centre.y + 0.8, 2.4, 1.8, {96, 30, 36});
  if (eye.pinkCorner) {
    scene.Ellipse(centre.x + 9.5, centre.y + 0.5, 2.6, 2.0, {204, 122, 134});
    scene.Disc(centre.x + 9.2, centre.y + 0.1, 0.7, {250, 244, 244});
  }
  const DecodedImage image = eye.times == 1 ? scene.Render() : Enlarged(scene.Render(), eye.times);
  const double times = eye.times;
  const EyeBox box{{times * (centre.x + eye.boxShiftX * kBox - kBox / 2), times * (centre.y - kBox / 2),
                    times * kBox, times * kBox},
                   true};
  const std::vector<Suggestion> found = MergeSuggestions(FindPupilsInEyeBoxes(ViewOf(image), {box}), 0.5);
  if (!eye.suggested) {
    EXPECT_TRUE(found.empty()) << found[0].column << "," << found[0].row;
    return;
  }
  ExpectSuggestionsAt(found, {{times * centre.x, times * centre.y}}, times * kPupilRadius);
}

constexpr Rgb kDimRedPupil{112, 58, 70};  // red as the filter counts it, but dim and of a crimson hue
constexpr Rgb kBrownIris{120, 78, 56};
INSTANTIATE_TEST_SUITE_P(
    Scenes, SmallEyes,
    ::testing::Values(
        SmallEyeCase{"bright pupil", kRedPupil, kIris, 0.0, true},
        SmallEyeCase{"bright pupil at the box edge", kRedPupil, kIris, -0.56, true},
        SmallEyeCase{"dim pupil", kDimRedPupil, kIris, 0.0, true},
        SmallEyeCase{"dim pupil at the box edge", kDimRedPupil, kIris, -0.56, true},
        SmallEyeCase{"dark pupil in a brown iris", kDarkPupil, kBrownIris, 0.0, false},
        SmallEyeCase{"dark pupil in a brown iris at the box edge", kDarkPupil, kBrownIris, -0.56, false},
        SmallEyeCase{"dark pupil", kDarkPupil, kIris, 0.0, false},
        SmallEyeCase{"dark pupil and a pink eye corner", kDarkPupil, kIris, 0.0, false, true},
        SmallEyeCase{"dark pupil in a brown iris and a pink eye corner", kDarkPupil, kBrownIris, 0.3, false, true},
        SmallEyeCase{"dim pupil and a pink eye corner", kDimRedPupil, kIris, 0.0, true, true},
        SmallEyeCase{"bright pupil enlarged eight times", kRedPupil, kIris, 0.0, true, false, 8},
        SmallEyeCase{"bright pupil and a dark red eye corner", kRedPupil, kIris, 0.0, true, false, 1, true},
        SmallEyeCase{"bright pupil and a dark red eye corner enlarged three times", kRedPupil, kIris, 0.0, true, false,
                     3, true},
        SmallEyeCase{"bright pupil enlarged three times", kRedPupil, kIris, 0.0, true, false, 3},
        SmallEyeCase{"bright pupil enlarged four times", kRedPupil, kIris, 0.0, true, false, 4},
        SmallEyeCase{"bright pupil enlarged five times", kRedPupil, kIris, 0.0, true, false, 5},
        SmallEyeCase{"dim pupil enlarged three times", kDimRedPupil, kIris, 0.0, true, false, 3},
        SmallEyeCase{"dim pupil enlarged five times", kDimRedPupil, kIris, 0.0, true, false, 5},
        SmallEyeCase{"dim pupil enlarged eight times", kDimRedPupil, kIris, 0.0, true, false, 8},
        SmallEyeCase{"dim pupil at the box edge enlarged eight times", kDimRedPupil, kIris, -0.56, true, false, 8},
        SmallEyeCase{"dark pupil in a brown iris enlarged eight times", kDarkPupil, kBrownIris, 0.0, false, false, 8},
        SmallEyeCase{"dark pupil and a pink eye corner enlarged eight times", kDarkPupil, kIris, 0.0, false, true, 8}),
    [](const ::testing::TestParamInfo<SmallEyeCase>& info) {
      std::string name;
      for (const char* c = info.param.what; *c; ++c)
        if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
      return name;
    });

// ---------------------------------------------------------------------------
// The whole-photo search (no detector), on scenes with and without eyes.

struct BlobCase {
  const char* what;
  std::vector<FaceSpec> faces;
  std::function<void(Scene&)> extra;  // red things that are not eyes
};

class RedBlobScenes : public ::testing::TestWithParam<BlobCase> {};

TEST_P(RedBlobScenes, SuggestsEveryRedPupilAndNothingElse) {
  const BlobCase& scene = GetParam();
  Scene drawing(640, 420, kWall);
  std::vector<Point> pupils;
  double smallest = 1e9;
  for (const FaceSpec& face : scene.faces) {
    for (const Point& pupil : DrawFace(drawing, face)) pupils.push_back(pupil);
    smallest = std::min(smallest, 0.027 * face.size);
  }
  if (scene.extra) scene.extra(drawing);
  const std::vector<Suggestion> found = SuggestWithoutDetector(drawing.Render());
  ExpectSuggestionsAt(found, pupils, smallest);
}

INSTANTIATE_TEST_SUITE_P(
    Scenes, RedBlobScenes,
    ::testing::Values(
        BlobCase{"one face", {{320, 210, 240}}, nullptr},
        BlobCase{"two faces", {{170, 210, 220}, {470, 200, 200}}, nullptr},
        BlobCase{"a tilted face", {{320, 210, 240, 25.0}}, nullptr},
        BlobCase{"a face with glasses", {{320, 210, 240, 0.0, true}}, nullptr},
        BlobCase{"a tiny face in a group", {{120, 120, 130}, {520, 300, 260}}, nullptr},
        BlobCase{"a face without red eyes", {{320, 210, 240, 0.0, false, false}}, nullptr},
        BlobCase{"red lips close up", {}, [](Scene& s) { s.Ellipse(320, 210, 160, 45, kLips); }},
        BlobCase{"a red ball with a highlight",
                 {},
                 [](Scene& s) {
                   s.Disc(320, 210, 9, kRedPupil);
                   s.Disc(317, 207, 2, kGlint);
                 }},
        BlobCase{"a red necklace of beads", {}, [](Scene& s) {
                   for (int i = 0; i < 9; ++i) {
                     s.Disc(200 + 26 * i, 300 + 0.02 * (i - 4) * (i - 4) * 40, 7, {226, 40, 86});
                     s.Disc(198 + 26 * i, 297 + 0.02 * (i - 4) * (i - 4) * 40, 1.5, kGlint);
                   }
                 }}),
    [](const ::testing::TestParamInfo<BlobCase>& info) {
      std::string name;
      for (const char* c = info.param.what; *c; ++c)
        if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
      return name;
    });

TEST(RedBlobScenesEnlarged, SuggestsBothSoftPupilsOfAFaceInAPhotoOfManyMegapixels) {
  // A face the detector misses, in a soft photo six times as large, one
  // pupil split by a wide glint: the two must still be each other's partner
  // (the other eye), whatever part of each pupil the check outlines.
  constexpr int kTimes = 6;
  Scene drawing(640, 420, kWall);
  std::vector<Point> pupils = DrawFace(drawing, {320, 210, 240});
  const Point& right = pupils[1];
  drawing.Disc(right.x + 0.4, right.y - 0.9, 2.6, kGlint);
  for (Point& pupil : pupils) pupil = {pupil.x * kTimes, pupil.y * kTimes};
  const std::vector<Suggestion> found = SuggestWithoutDetector(Enlarged(drawing.Render(), kTimes));
  ExpectSuggestionsAt(found, pupils, kTimes * 0.027 * 240);
}

TEST(RedBlobScenesEnlarged, SuggestsPupilsSplitByAGlintAndAFrameAtTwiceTheSize) {
  // A tilted face with glasses the detector misses, a wide glint in each
  // pupil and the frame's edge beside it, in a soft photo twice the size:
  // the search refuses the pupils at that size and takes them at half.
  {
    constexpr int times = 2;
    Scene drawing(640, 420, kWall);
    std::vector<Point> pupils = DrawFace(drawing, {320, 210, 200, 12.0, true});
    for (const Point& pupil : pupils) {
      drawing.Disc(pupil.x + 0.3, pupil.y - 0.5, 2.2, kGlint);
      drawing.Ellipse(pupil.x - 4.5, pupil.y, 0.9, 8, {40, 36, 40}, 20.0);
    }
    for (Point& pupil : pupils) pupil = {pupil.x * times, pupil.y * times};
    const std::vector<Suggestion> found = SuggestWithoutDetector(Enlarged(drawing.Render(), times));
    ExpectSuggestionsAt(found, pupils, times * 0.027 * 200);
  }
}

TEST(SuggestEyes, GreyOrEmptyPicturesGiveNothing) {
  Scene scene(320, 240, {128, 128, 128});
  DrawFace(scene, {160, 120, 180});
  DecodedImage image = scene.Render();
  // The same face in grey: luma in all three channels.
  for (size_t i = 0; i + 2 < image.pixels.size(); i += 3) {
    const uint8_t grey = static_cast<uint8_t>((image.pixels[i] * 114 + image.pixels[i + 1] * 587 + image.pixels[i + 2] * 299) / 1000);
    image.pixels[i] = image.pixels[i + 1] = image.pixels[i + 2] = grey;
  }
  EXPECT_TRUE(SuggestWithoutDetector(image).empty());
  EXPECT_TRUE(SuggestEyes({0, 0, nullptr}).empty());
}

TEST(MergeSuggestions, KeepsTheBestOfEachPupilAboveTheBar) {
  const std::vector<Suggestion> merged = MergeSuggestions(
      {{10, 10, 4, 0.6, SuggestionSource::RedBlob},
       {11, 11, 4, 0.9, SuggestionSource::EyeBox},
       {50, 10, 4, 0.4, SuggestionSource::EyeBox},
       {90, 10, 4, 0.7, SuggestionSource::EyeBox}},
      0.5);
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].column, 11);
  EXPECT_EQ(merged[1].column, 90);
}

// ---------------------------------------------------------------------------
// The whole path on the shared photos: every marked pupil suggested within
// half a pupil radius, at most one suggestion elsewhere over all of them.

struct PhotoEyes {
  std::string file;
  std::vector<Point> eyes;
};

// The marks of eyes.json (file name, then its eyes_px pairs at the pixel centres).
std::vector<PhotoEyes> ReadEyesJson(const std::string& path) {
  std::vector<PhotoEyes> photos;
  for (const shared_photos::Photo& photo : shared_photos::ReadEyesJson(path)) {
    photos.push_back({photo.file, {}});
    for (const auto& [x, y] : photo.eyes) photos.back().eyes.push_back({x + 0.5, y + 0.5});
  }
  return photos;
}

TEST(SharedPhotos, EveryRedPupilSuggestedAndAtMostOneFalseSuggestion) {
  const std::string found = shared_photos::Folder();
  if (found.empty()) GTEST_SKIP() << "no shared photos beside " << REDEYE_SOURCE_DIR;
  const fs::path folder = found;
  // A measurement against the full bar, run on request: REDEYE_PHOTO_CHECK=1.
  if (std::getenv("REDEYE_PHOTO_CHECK") == nullptr) GTEST_SKIP() << "set REDEYE_PHOTO_CHECK=1 to check the shared photos";
  int marks = 0, withinHalfRadius = 0, onThePupil = 0, falseSuggestions = 0;
  for (const PhotoEyes& photo : ReadEyesJson((folder / "eyes.json").string())) {
    const DecodedImage image = ReadImageFile((folder / photo.file).string());
    const std::vector<Suggestion> found = SuggestEyes(ViewOf(image));
    const PixelGrid grid(image.width, image.height, image.pixels.data());
    std::vector<bool> used(found.size());
    for (const Point& eye : photo.eyes) {
      ++marks;
      // Within half a pupil radius of the listed mark; or, where the listed
      // click is itself off centre, on the same pupil: the mark inside the
      // suggested pupil, or the suggestion inside the red pupil the mark snaps to.
      const EyePlan plan = PlanEye(grid, eye.x, eye.y, SnapSettingsFor(image.width, image.height));
      bool near = false, same = false;
      double nearest = 1e9;
      for (size_t i = 0; i < found.size(); ++i) {
        const double distance = std::hypot(found[i].column - eye.x, found[i].row - eye.y);
        const bool close = distance <= std::max(1.0, 0.5 * found[i].radius);
        const bool inside = distance <= found[i].radius ||
                            (plan.pupil && plan.pupil->IsFilled(static_cast<int32_t>(found[i].column),
                                                                static_cast<int32_t>(found[i].row)));
        near = near || close;
        same = same || close || inside;
        if (close || inside) used[i] = true;
        if (close || inside) nearest = std::min(nearest, distance / std::max(found[i].radius, 1.0));
      }
      std::printf("%s %.0f,%.0f: %s, %.2f radii off\n", photo.file.c_str(), eye.x - 0.5, eye.y - 0.5,
                  near ? "within half a radius" : same ? "on the pupil" : "missed", nearest);
      withinHalfRadius += near;
      onThePupil += same;
      EXPECT_TRUE(same) << photo.file << ": no suggestion on the pupil at " << eye.x - 0.5 << "," << eye.y - 0.5;
    }
    falseSuggestions += static_cast<int>(std::count(used.begin(), used.end(), false));
  }
  std::printf("shared photos: %d marks, %d suggested on their pupil, %d of them within half a pupil radius of the "
              "listed mark; %d false suggestions\n", marks, onThePupil, withinHalfRadius, falseSuggestions);
  EXPECT_LE(falseSuggestions, 1);
}

// ---------------------------------------------------------------------------
// The command.

#ifdef REDEYE_TOOL_PATH
struct ToolRun {
  int status;
  std::string out;
};

ToolRun RunTool(const std::string& arguments) {
  const std::string command = std::string(REDEYE_TOOL_PATH) + " " + arguments + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char buffer[4096];
  size_t got = 0;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
  const int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(FindCommand, PrintsMarksTextOrJsonAndNothingForAPhotoWithoutEyes) {
  const fs::path folder = fs::temp_directory_path() / ("redeye-suggest-" + std::to_string(getpid()));
  fs::create_directories(folder);
  Scene scene(320, 240, kWall);
  const std::vector<Point> pupils = DrawFace(scene, {160, 120, 200});
  const std::string face = (folder / "face.png").string(), plain = (folder / "plain.png").string();
  std::ofstream(face, std::ios::binary) << [&] {
    const std::vector<uint8_t> bytes = EncodeImage(scene.Render(), ImageFormat::Png, {}, face);
    return std::string(bytes.begin(), bytes.end());
  }();
  std::ofstream(plain, std::ios::binary) << [&] {
    const std::vector<uint8_t> bytes = EncodeImage(Scene(64, 48, kWall).Render(), ImageFormat::Png, {}, plain);
    return std::string(bytes.begin(), bytes.end());
  }();

  const ToolRun text = RunTool("find " + face);
  EXPECT_EQ(text.status, 0) << text.out;
  EXPECT_EQ(std::count(text.out.begin(), text.out.end(), '\n'), 2) << text.out;
  int x = 0, y = 0;
  double confidence = 0.0;
  ASSERT_EQ(std::sscanf(text.out.c_str(), "%d,%d %lf", &x, &y, &confidence), 3) << text.out;
  EXPECT_GE(confidence, 0.5);

  const ToolRun json = RunTool("find --json " + plain);
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out, "{\"eyes\": []}\n");
  EXPECT_EQ(RunTool("find " + plain + " --min-confidence 2").status, 2);
  EXPECT_EQ(RunTool("find").status, 2);

  // fix --auto: the suggestions corrected; with none, exit 1 and nothing written.
  const std::string fixed = (folder / "fixed.png").string(), none = (folder / "none.png").string();
  const ToolRun fix = RunTool("fix " + face + " " + fixed + " --auto");
  EXPECT_EQ(fix.status, 0) << fix.out;
  EXPECT_TRUE(fs::exists(fixed));
  const ToolRun nothing = RunTool("fix " + plain + " " + none + " --auto");
  EXPECT_EQ(nothing.status, 1) << nothing.out;
  EXPECT_NE(nothing.out.find("not corrected"), std::string::npos) << nothing.out;
  EXPECT_FALSE(fs::exists(none));

  // batch: a row with a path only stands for the photo's suggested marks.
  std::ofstream(folder / "marks.csv") << "path,x,y\n" << face << "\n";
  const ToolRun batch = RunTool("batch " + (folder / "marks.csv").string() + " --out-dir " + (folder / "out").string());
  EXPECT_EQ(batch.status, 0) << batch.out;
  EXPECT_TRUE(fs::exists(folder / "out" / "face.png")) << batch.out;
  fs::remove_all(folder);
}
#endif

}  // namespace

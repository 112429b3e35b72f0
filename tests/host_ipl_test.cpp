// The IPL header over a TImage, and the Laplacian, dilation and erosion on
// small hand-made images in both storage orders.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "host/Image.h"
#include "host/Ipl.h"
#include "plain_steps.h"
#include "test_support.h"

namespace {

using host::TImage;
using host::TIplImage;
using Picture = test_support::Samples;  // rows from the top, one sample per pixel
using test_support::ReadSamples;

// The depth is fixed at 8 bits because TIplImage gives no header for a 24-bit image.
void Load(TImage& image, const Picture& picture, bool bottomUp) {
  test_support::LoadSamples(image, picture, 8, bottomUp);
}

// The outer vector holds the rows, so a sample is addressed as [y][x] although the arguments come
// width first.
Picture Uniform(int width, int height, int level) {
  return Picture(static_cast<std::size_t>(height), std::vector<int>(static_cast<std::size_t>(width), level));
}

// Failure messages print the number: 0 for Laplacian, 1 for Dilate, 2 for Erode.
enum class Operation { Laplacian, Dilate, Erode };

// The headers last just for this call, yet the result stays in destination because the filters
// write to the image's own pixels. The Laplacian takes no iteration count and ignores the
// argument.
void Apply(Operation operation, TImage& source, TImage& destination, int iterations) {
  const TIplImage sourceHeader(&source);
  const TIplImage destinationHeader(&destination);
  switch (operation) {
    case Operation::Laplacian: host::iplFixedFilter(sourceHeader, destinationHeader, host::IPL_LAPLACIAN_3x3); break;
    case Operation::Dilate: host::iplDilate(sourceHeader, destinationHeader, iterations); break;
    case Operation::Erode: host::iplErode(sourceHeader, destinationHeader, iterations); break;
  }
}

// Both pictures list their rows from the top, so one case serves all storage orders. For the
// Laplacian, iterations has no effect and is given as 0.
struct FilterCase {
  Operation operation;
  int iterations;
  Picture source;
  Picture expected;
  const char* about;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FilterCase. Without it a failing case would be shown as raw bytes.
void PrintTo(const FilterCase& c, std::ostream* out) { *out << c.about; }

class FilterOnHandMadeImages : public ::testing::TestWithParam<FilterCase> {};

// Source and destination vary independently, giving four combinations per case, so a filter that
// mixed up the row direction of one image would turn its output upside down in some of them.
TEST_P(FilterOnHandMadeImages, GivesTheExpectedPixelsInEveryStorageOrder) {
  const FilterCase& c = GetParam();
  for (const bool sourceBottomUp : {true, false})
    for (const bool destinationBottomUp : {true, false}) {
      TImage source, destination;
      Load(source, c.source, sourceBottomUp);
      // The destination starts at 77, a level that no expected picture contains, so a pixel the
      // filter failed to write is noticed.
      Load(destination, Uniform(static_cast<int>(c.source[0].size()), static_cast<int>(c.source.size()), 77),
           destinationBottomUp);
      Apply(c.operation, source, destination, c.iterations);
      EXPECT_EQ(ReadSamples(destination), c.expected)
          << c.about << " (source " << (sourceBottomUp ? "bottom-up" : "top-down") << ", destination "
          << (destinationBottomUp ? "bottom-up" : "top-down") << ")";
      EXPECT_EQ(ReadSamples(source), c.source) << c.about << ": the source is only read";
    }
}

const Operation L = Operation::Laplacian;
const Operation D = Operation::Dilate;
const Operation E = Operation::Erode;

// The response is 8 times the pixel minus its eight neighbours, held to 0..255, with positions
// outside the picture taking the nearest edge pixel. For {0, 0, 9} the right pixel has five
// neighbours of 9 and three of 0, so 72 - 45 = 27. In the 2 x 2 case the lower left pixel gives
// 800 - 650 = 150, and the lower right 1200 - 750 = 450, cut to 255.
INSTANTIATE_TEST_SUITE_P(
    Laplacian, FilterOnHandMadeImages,
    ::testing::Values(
        FilterCase{L, 0, Uniform(4, 3, 90), Uniform(4, 3, 0),
                   "flat image, edges replicated: no response at the border"},
        FilterCase{L,
                   0,
                   {{0, 0, 0}, {0, 10, 0}, {0, 0, 0}},
                   {{0, 0, 0}, {0, 80, 0}, {0, 0, 0}},
                   "bright spot gives 8 times its level; the negative ring saturates at 0"},
        FilterCase{L, 0, {{0, 0, 0}, {0, 255, 0}, {0, 0, 0}}, {{0, 0, 0}, {0, 255, 0}, {0, 0, 0}}, "saturates at 255"},
        FilterCase{L, 0, {{0, 0, 9}}, {{0, 0, 27}}, "one row: the right edge pixel is replicated, not zero"},
        FilterCase{L, 0, {{0, 50}, {100, 150}}, {{0, 0}, {150, 255}}, "every pixel is a border pixel"},
        FilterCase{L,
                   0,
                   {{100, 100, 100}, {100, 0, 100}, {100, 100, 100}},
                   {{100, 100, 100}, {100, 0, 100}, {100, 100, 100}},
                   "dark spot: the centre saturates at 0, each ring pixel sees it once (800 - 700)"},
        FilterCase{L, 0, {{7}}, {{0}}, "a single pixel is flat"}));

// An iteration replaces each pixel by the maximum of its 3x3 square, leaving out positions beyond
// the border, so n iterations reach n pixels. In the last case the 8 at x = 7 arrives at x = 4
// after three. In the grey case x = 2 sees columns 1 to 3 and takes the 6, while x = 1 sees
// columns 0 to 2 and takes the 5.
INSTANTIATE_TEST_SUITE_P(
    Dilate, FilterOnHandMadeImages,
    ::testing::Values(
        FilterCase{
            D,
            1,
            {{0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 255, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}},
            {{0, 0, 0, 0, 0}, {0, 255, 255, 255, 0}, {0, 255, 255, 255, 0}, {0, 255, 255, 255, 0}, {0, 0, 0, 0, 0}},
            "a spot grows into the 3x3 square, diagonals included"},
        FilterCase{D,
                   2,
                   {{0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 255, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}},
                   Uniform(5, 5, 255),
                   "two iterations reach two pixels out"},
        FilterCase{D,
                   1,
                   {{9, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}},
                   {{9, 9, 0, 0}, {9, 9, 0, 0}, {0, 0, 0, 0}},
                   "at the corner nothing wraps to the other side"},
        FilterCase{D, 1, {{1, 5, 3, 2}, {4, 0, 0, 6}}, {{5, 5, 6, 6}, {5, 5, 6, 6}}, "grey levels take the maximum"},
        FilterCase{D, 0, {{1, 5}, {4, 0}}, {{1, 5}, {4, 0}}, "no iterations copy the source"},
        FilterCase{D, 3, {{0, 0, 0, 0, 0, 0, 0, 8}}, {{0, 0, 0, 0, 8, 8, 8, 8}}, "one row, three iterations"}));

// The mirror of dilation, taking the minimum. Positions beyond the border must not count as 0, or
// the full image would lose its outer pixels. In the grey case x = 1 sees the 1 in column 0, while
// x = 2 sees columns 1 to 3, whose minimum is 2.
INSTANTIATE_TEST_SUITE_P(
    Erode, FilterOnHandMadeImages,
    ::testing::Values(
        FilterCase{E, 1, Uniform(5, 4, 255), Uniform(5, 4, 255),
                   "the border is not a dark frame: a full image stays full"},
        FilterCase{
            E,
            1,
            {{0, 0, 0, 0, 0}, {0, 255, 255, 255, 0}, {0, 255, 255, 255, 0}, {0, 255, 255, 255, 0}, {0, 0, 0, 0, 0}},
            {{0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 255, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}},
            "a 3x3 square shrinks to its centre"},
        FilterCase{
            E,
            2,
            {{0, 0, 0, 0, 0}, {0, 255, 255, 255, 0}, {0, 255, 255, 255, 0}, {0, 255, 255, 255, 0}, {0, 0, 0, 0, 0}},
            Uniform(5, 5, 0),
            "and vanishes with a second iteration"},
        FilterCase{E,
                   1,
                   {{9, 9, 9, 9}, {9, 9, 9, 9}, {9, 9, 9, 0}},
                   {{9, 9, 9, 9}, {9, 9, 0, 0}, {9, 9, 0, 0}},
                   "a dark corner pixel spreads only inwards"},
        FilterCase{E, 1, {{1, 5, 3, 2}, {4, 7, 8, 6}}, {{1, 1, 2, 2}, {1, 1, 2, 2}}, "grey levels take the minimum"}));

// The neighbourhood written out directly (plain_steps.h), for random images.
Picture Reference(Operation operation, const Picture& source, int iterations) {
  // The width comes from the first row, so the picture must have at least one row and all its rows
  // the same length.
  const long height = static_cast<long>(source.size()), width = static_cast<long>(source[0].size());
  plain::Plane plane;
  // Rows are joined from the top without padding, so the plane has no storage order and its stride
  // is the width.
  for (const auto& row : source) plane.insert(plane.end(), row.begin(), row.end());
  // The last argument of Square selects the maximum for dilation and the minimum otherwise. The
  // iteration count is not used for the Laplacian.
  const plain::Plane out = operation == Operation::Laplacian
                               ? plain::Laplacian(plane, width, height)
                               : plain::Square(plane, width, height, iterations, operation == Operation::Dilate);
  // Copied for its shape; the loop overwrites all its samples.
  Picture picture = source;
  for (long y = 0; y < height; ++y)
    for (long x = 0; x < width; ++x) picture[y][x] = out[plain::Index(x, y, width)];
  return picture;
}

TEST(Filters, MatchTheNeighbourhoodOnRandomImages) {
  // The fixed seed makes std::mt19937 deliver the same numbers on every run, so a failure can be
  // repeated.
  std::mt19937 random(12345);
  // Width, then height. In the first four sizes every pixel touches the border, where the edge
  // rules matter most.
  const int sizes[][2] = {{1, 1}, {1, 7}, {7, 1}, {2, 2}, {5, 3}, {13, 11}, {100, 100}};
  for (const auto& size : sizes)
    for (const Operation operation : {Operation::Laplacian, Operation::Dilate, Operation::Erode})
      for (const int iterations : {1, 2}) {
        Picture picture = Uniform(size[0], size[1], 0);
        for (auto& row : picture)
          for (int& value : row) value = static_cast<int>(random() % 256);
        TImage source, destination;
        // The two images use opposite storage orders, so rows must be matched by picture position
        // and not by memory position.
        Load(source, picture, true);
        Load(destination, Uniform(size[0], size[1], 0), false);
        Apply(operation, source, destination, iterations);
        // ASSERT ends the test at the first mismatch; the message names the size, operation and
        // iteration count, which is enough to find the case.
        ASSERT_EQ(ReadSamples(destination), Reference(operation, picture, iterations))
            << size[0] << "x" << size[1] << " operation " << static_cast<int>(operation) << " x" << iterations;
      }
}

// A filter that read neighbours it had already overwritten would go wrong here: a dilation
// maximum, for example, would run on along the scan beyond its two steps. The expected result is
// computed from picture, which the filters never touch.
TEST(Filters, SourceAsItsOwnDestinationGivesTheSameResult) {
  const Picture picture = {{0, 40, 0, 0}, {0, 0, 200, 0}, {90, 0, 0, 10}};
  for (const Operation operation : {Operation::Laplacian, Operation::Dilate, Operation::Erode}) {
    TImage image;
    Load(image, picture, true);
    const TIplImage header(&image);
    switch (operation) {
      case Operation::Laplacian: host::iplFixedFilter(header, header, host::IPL_LAPLACIAN_3x3); break;
      case Operation::Dilate: host::iplDilate(header, header, 2); break;
      case Operation::Erode: host::iplErode(header, header, 2); break;
    }
    EXPECT_EQ(ReadSamples(image), Reference(operation, picture, 2)) << static_cast<int>(operation);
  }
}

// A refused call returns without writing. The 255 in the source means that a dilation or Laplacian
// carried out by mistake would change the 77s, and checking once after all the calls is enough to
// catch any of them.
TEST(Filters, RefuseMismatchedOrMissingImagesAndOtherFilterCodes) {
  TImage source, destination, smaller;
  Load(source, {{0, 255, 0}, {0, 0, 0}}, true);
  Load(destination, Uniform(3, 2, 77), true);
  Load(smaller, Uniform(2, 2, 77), true);
  const TIplImage sourceHeader(&source), destinationHeader(&destination), smallerHeader(&smaller);
  // A filter code other than the Laplacian leaves the destination as it was, even though both
  // images match.
  host::iplFixedFilter(sourceHeader, destinationHeader, host::IPL_SOBEL_3x3_V);
  host::iplFixedFilter(sourceHeader, smallerHeader, host::IPL_LAPLACIAN_3x3);
  host::iplDilate(sourceHeader, smallerHeader, 1);
  // Here the source is the smaller image, the reverse of the two calls above, so a size check in
  // one direction would not do.
  host::iplErode(smallerHeader, destinationHeader, 1);
  // A negative count is refused, whereas a count of 0 copies the source.
  host::iplDilate(sourceHeader, destinationHeader, -1);
  host::iplFixedFilter(nullptr, destinationHeader, host::IPL_LAPLACIAN_3x3);
  host::iplDilate(sourceHeader, nullptr, 1);
  EXPECT_EQ(ReadSamples(destination), Uniform(3, 2, 77));
  EXPECT_EQ(ReadSamples(smaller), Uniform(2, 2, 77));
}

// The parameter is the signed height, as for TImage::Create, so its sign picks the storage order.
class Wrapper : public ::testing::TestWithParam<long> {};

TEST_P(Wrapper, HeaderStartsAtTheTopRowAndStepsDownThePicture) {
  TImage image;
  ASSERT_NE(image.Create(5, GetParam(), 8), nullptr);
  const TIplImage wrapper(&image);
  // The wrapper converts implicitly to a header pointer, which is also how it is passed to the
  // filters.
  const host::IplImage* header = wrapper;
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(header->width, 5);
  EXPECT_EQ(header->height, 3);
  EXPECT_EQ(header->imageData, image.GetLine(0));
  // The step leads one row down the picture, not forward in memory: for width 5 it is -8 when the
  // image is bottom-up and 8 when top-down. Code that walks the header has to treat widthStep as
  // signed.
  EXPECT_EQ(header->imageData + header->widthStep, image.GetLine(1));
  EXPECT_EQ(header->imageData + 2 * header->widthStep, image.GetLine(2));
}

TEST_P(Wrapper, OutputIsVisibleThroughGetLineWhileTheWrapperLivesAndAfter) {
  TImage source, destination;
  // The two images get opposite storage orders whichever parameter is used. The 60 sits in the
  // bottom right corner, so one dilation fills the 2 x 2 block there, and a flipped row order
  // would move that block to the top.
  Load(source, {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 60}}, GetParam() > 0);
  Load(destination, Uniform(4, 3, 0), GetParam() < 0);
  // Checked inside the block and again after it: the first shows that no copying back waits for
  // the wrapper's destructor, the second that the destructor leaves the pixels alone.
  const Picture expected = {{0, 0, 0, 0}, {0, 0, 60, 60}, {0, 0, 60, 60}};
  {
    const TIplImage sourceHeader(&source);
    const TIplImage destinationHeader(&destination);
    host::iplDilate(sourceHeader, destinationHeader, 1);
    EXPECT_EQ(ReadSamples(destination), expected) << "at once";
  }
  EXPECT_EQ(ReadSamples(destination), expected) << "after the wrappers are gone";
}

// Three rows are needed because the header test reads GetLine(2) and expects a height of 3.
INSTANTIATE_TEST_SUITE_P(BottomUpAndTopDown, Wrapper, ::testing::Values(3L, -3L));

// The conversion gives null for a 24-bit image, an image without pixels and a null image pointer.
// As the filters do nothing when given a null header, a filter call on such an image has no effect
// and reports no error.
TEST(Wrapper, NoHeaderForColourImagesOrImagesWithoutPixels) {
  TImage colour, empty;
  ASSERT_NE(colour.Create(4, 4, 24), nullptr);
  EXPECT_EQ(static_cast<host::IplImage*>(TIplImage(&colour)), nullptr);
  EXPECT_EQ(static_cast<host::IplImage*>(TIplImage(&empty)), nullptr);
  EXPECT_EQ(static_cast<host::IplImage*>(TIplImage(nullptr)), nullptr);
}

}  // namespace

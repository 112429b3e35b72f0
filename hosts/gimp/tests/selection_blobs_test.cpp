// Marks from selections: one per separate piece, at its (weighted) centre.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hosts/gimp/SelectionBlobs.h"

namespace redeye::hosts {
namespace {

// A mask drawn in text: '.' not selected, '#' fully, '+' half selected.
std::vector<uint8_t> Mask(const std::vector<std::string>& rows) {
  std::vector<uint8_t> mask;
  // Rows are appended end to end, so they must all be as long as the first, whose size is taken as
  // the width below.
  for (const std::string& row : rows)
    for (char c : row) mask.push_back(c == '#' ? 255 : c == '+' ? 128 : 0);
  return mask;
}

struct Case {
  const char* about;
  std::vector<std::string> rows;
  std::vector<BlobCentre> expected;
};

TEST(SelectionBlobCentres, OneMarkPerPieceAtItsCentre) {
  // In the two-eye case the scan meets the right-hand piece first, in row 0, and the sort has to
  // put centre 1.0 ahead of 6.0. In the feathered case the centre is (127.5 + 192) / 383, about
  // 0.834, where equal weights would give 1.0.
  const Case cases[] = {
      {"nothing selected", {"....", "...."}, {}},
      {"one pixel: its centre", {"....", ".#.."}, {{1.5, 1.5, 1}}},
      {"a 3x3 disc centred on a pixel gives that pixel's centre",
       {".....", "..#..", ".###.", "..#..", "....."}, {{2.5, 2.5, 5}}},
      {"diagonal neighbours are one piece", {"#...", ".#..", "..#."}, {{1.5, 1.5, 3}}},
      {"two eyes, ordered left to right whatever the raster order",
       {".....##", "##...##", "##....."}, {{1.0, 2.0, 4}, {6.0, 1.0, 4}}},
      {"a feathered edge weighs less", {"#+"}, {{(0.5 * 255 + 1.5 * 128) / 383.0, 0.5, 2}}},
  };
  for (const Case& testCase : cases) {
    const int32_t width = static_cast<int32_t>(testCase.rows[0].size());
    const int32_t height = static_cast<int32_t>(testCase.rows.size());
    std::vector<BlobCentre> blobs = SelectionBlobCentres(Mask(testCase.rows), width, height);
    // Stops the test on a wrong count, since the loop below indexes both lists with the same i.
    ASSERT_EQ(blobs.size(), testCase.expected.size()) << testCase.about;
    for (size_t i = 0; i < blobs.size(); ++i) {
      EXPECT_DOUBLE_EQ(blobs[i].column, testCase.expected[i].column) << testCase.about;
      EXPECT_DOUBLE_EQ(blobs[i].row, testCase.expected[i].row) << testCase.about;
      EXPECT_EQ(blobs[i].pixels, testCase.expected[i].pixels) << testCase.about;
    }
  }
}

}  // namespace
}  // namespace redeye::hosts

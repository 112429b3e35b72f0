// TImage: geometry, both storage orders, copies, failed making and the
// failure-injection hook.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "host/Image.h"

namespace {

using host::TImage;

// The sign of height picks the storage order, and widthBytes is the row length expected after
// padding to a multiple of four: width 5 at 24 bits needs 15 bytes and so expects 16.
struct GeometryCase {
  long width;
  long height;
  unsigned short bits;
  long widthBytes;
  const char* about;
};

class ImageGeometry : public ::testing::TestWithParam<GeometryCase> {};

// For 5 x -3 at 8 bits this expects height 3, signed height -3, rows of 8 bytes and a size of 8 *
// 3 = 24. The size is built from the magnitude, so it stays positive for top-down images.
TEST_P(ImageGeometry, PadsRowsToFourBytesAndKeepsTheHeightSign) {
  const GeometryCase& c = GetParam();
  TImage image;
  ASSERT_NE(image.Create(c.width, c.height, c.bits), nullptr) << c.about;
  const long height = c.height < 0 ? -c.height : c.height;
  EXPECT_EQ(image.GetWidth(), c.width) << c.about;
  EXPECT_EQ(image.GetHeight(), height) << c.about;
  EXPECT_EQ(image.GetSignedHeight(), c.height) << c.about;
  EXPECT_EQ(image.GetBitsPerPixel(), c.bits) << c.about;
  EXPECT_EQ(image.GetWidthBytes(), c.widthBytes) << c.about;
  EXPECT_EQ(image.GetSize(), c.widthBytes * height) << c.about;
}

// The comparison runs over GetSize() bytes and so takes in the row padding too: 5 x 2 at 24 bits
// is 32 bytes, of which 2 are padding.
TEST_P(ImageGeometry, NewPixelsAreZero) {
  const GeometryCase& c = GetParam();
  TImage image;
  ASSERT_NE(image.Create(c.width, c.height, c.bits), nullptr);
  const std::vector<unsigned char> zeros(static_cast<std::size_t>(image.GetSize()), 0);
  EXPECT_EQ(std::memcmp(image.GetBits(), zeros.data(), zeros.size()), 0) << c.about;
}

// The row lengths before padding are chosen so that 0, 1, 2 and 3 bytes of padding all occur, for
// example 4, 3, 6 and 5 bytes.
INSTANTIATE_TEST_SUITE_P(Sizes, ImageGeometry,
                         ::testing::Values(GeometryCase{1, 1, 8, 4, "one grey pixel still takes a 4-byte row"},
                                           GeometryCase{3, 2, 8, 4, "3 bytes pad to 4"},
                                           GeometryCase{4, 2, 8, 4, "4 bytes need no padding"},
                                           GeometryCase{5, -3, 8, 8, "5 bytes pad to 8, top-down"},
                                           GeometryCase{1, 1, 24, 4, "one colour pixel pads 3 to 4"},
                                           GeometryCase{2, -1, 24, 8, "6 bytes pad to 8, top-down"},
                                           GeometryCase{4, 3, 24, 12, "12 bytes need no padding"},
                                           GeometryCase{5, 2, 24, 16, "15 bytes pad to 16"},
                                           GeometryCase{100, -100, 8, 100, "an eye region's mask"}));

// The parameter is the signed height handed to Create: positive stores the bottom row first,
// negative the top row first.
class StorageOrder : public ::testing::TestWithParam<long> {};

TEST_P(StorageOrder, GetLineCountsRowsFromTheTop) {
  const long signedHeight = GetParam();
  TImage image;
  ASSERT_NE(image.Create(5, signedHeight, 8), nullptr);
  const long height = image.GetHeight();
  const long stride = image.GetWidthBytes();
  for (long row = 0; row < height; ++row) {
    // With 4 rows and a stride of 8, picture row 0 lies at offset 24 when bottom-up and at offset
    // 0 when top-down.
    const long storageRow = signedHeight > 0 ? height - 1 - row : row;
    EXPECT_EQ(image.GetLine(row), image.GetBits() + storageRow * stride) << "row " << row;
  }
  // The next picture row is one stride before the current one when bottom-up, after it when top-down.
  EXPECT_EQ(image.GetLine(1) - image.GetLine(0), signedHeight > 0 ? -stride : stride);
}

TEST_P(StorageOrder, WritesThroughGetLineLandInTheMatchingStorageRow) {
  const long signedHeight = GetParam();
  TImage image;
  ASSERT_NE(image.Create(3, signedHeight, 24), nullptr);
  const long height = image.GetHeight();
  for (long row = 0; row < height; ++row) image.GetLine(row)[0] = static_cast<unsigned char>(10 + row);
  // This is the first row in memory, which is the bottom of the picture only for a bottom-up
  // image; for a top-down one it is the top row.
  const unsigned char* bottomStorageRow = image.GetBits();
  // The rows were marked 10, 11, 12 and 13 from the top, so the first byte in memory is 13 when
  // bottom-up and 10 when top-down.
  EXPECT_EQ(bottomStorageRow[0], signedHeight > 0 ? 10 + height - 1 : 10);
}

// Valid rows run from 0 to GetHeight() - 1. The two nearest indexes outside that range are tried,
// and they must give null in both orders instead of an address computed past the pixels.
TEST_P(StorageOrder, GetLineOutsideThePictureIsNull) {
  TImage image;
  ASSERT_NE(image.Create(2, GetParam(), 8), nullptr);
  EXPECT_EQ(image.GetLine(-1), nullptr);
  EXPECT_EQ(image.GetLine(image.GetHeight()), nullptr);
}

// The samples run from 1 to 12, distinct and non-zero, so a copy left at zero or with its rows
// swapped would fail the byte comparison.
TEST_P(StorageOrder, CopyHasTheSameGeometryAndPixels) {
  TImage source;
  ASSERT_NE(source.Create(3, GetParam(), 8), nullptr);
  for (long row = 0; row < source.GetHeight(); ++row)
    for (int x = 0; x < 3; ++x) source.GetLine(row)[x] = static_cast<unsigned char>(row * 3 + x + 1);
  const TImage copy(source);
  // Different addresses show that the copy holds pixel memory of its own.
  EXPECT_NE(copy.GetBits(), source.GetBits());
  EXPECT_EQ(copy.GetWidth(), source.GetWidth());
  EXPECT_EQ(copy.GetSignedHeight(), source.GetSignedHeight());
  EXPECT_EQ(copy.GetBitsPerPixel(), source.GetBitsPerPixel());
  EXPECT_EQ(copy.GetWidthBytes(), source.GetWidthBytes());
  ASSERT_EQ(copy.GetSize(), source.GetSize());
  EXPECT_EQ(std::memcmp(copy.GetBits(), source.GetBits(), static_cast<std::size_t>(copy.GetSize())), 0);
}

// Writes after the copy go to different positions in the two images, so a failing check points to
// the one write that leaked through. The 7 is written before the copy and must stay in the source
// when the copy's pixel becomes 200.
TEST_P(StorageOrder, CopyAndSourceAreIndependentBothWays) {
  TImage source;
  ASSERT_NE(source.Create(4, GetParam(), 8), nullptr);
  source.GetLine(0)[0] = 7;
  TImage copy(source);
  copy.GetLine(0)[0] = 200;
  copy.GetLine(1)[2] = 201;
  EXPECT_EQ(source.GetLine(0)[0], 7);
  EXPECT_EQ(source.GetLine(1)[2], 0);
  source.GetLine(2)[3] = 99;
  EXPECT_EQ(copy.GetLine(2)[3], 0);
  EXPECT_EQ(copy.GetLine(0)[0], 200);
}

// The tests above index rows up to 2, so the height needs a magnitude of at least three.
INSTANTIATE_TEST_SUITE_P(BottomUpAndTopDown, StorageOrder, ::testing::Values(4L, -4L));

// An image on which Create was never called reports zeros and nulls, and copying it must work and
// give another empty image.
TEST(Image, EmptyImageHasNoPixels) {
  TImage image;
  EXPECT_EQ(image.GetBits(), nullptr);
  EXPECT_EQ(image.GetSize(), 0);
  EXPECT_EQ(image.GetWidth(), 0);
  EXPECT_EQ(image.GetHeight(), 0);
  EXPECT_EQ(image.GetSignedHeight(), 0);
  EXPECT_EQ(image.GetLine(0), nullptr);
  EXPECT_EQ(image.GetDC(), nullptr);
  const TImage copy(image);
  EXPECT_EQ(copy.GetBits(), nullptr);
  EXPECT_EQ(copy.GetSize(), 0);
}

// The second call changes width, depth and storage order at once, and grows the memory from 2 rows
// of 4 bytes to 3 rows of 20. The 55 must not survive it.
TEST(Image, CreateAgainReplacesThePixelsWithZeros) {
  TImage image;
  ASSERT_NE(image.Create(2, 2, 8), nullptr);
  image.GetLine(0)[0] = 55;
  ASSERT_NE(image.Create(6, -3, 24), nullptr);
  EXPECT_EQ(image.GetWidth(), 6);
  EXPECT_EQ(image.GetSignedHeight(), -3);
  EXPECT_EQ(image.GetLine(0)[0], 0);
}

// A handle fetched once remains the image's handle after a successful Create with another size, so
// a caller may keep it across such calls. The test never releases it.
TEST(Image, DeviceContextIsOwnedByTheImageAndStaysTheSame) {
  TImage image;
  ASSERT_NE(image.Create(3, 3, 8), nullptr);
  const host::HDC dc = image.GetDC();
  ASSERT_NE(dc, nullptr);
  EXPECT_EQ(image.GetDC(), dc);
  ASSERT_NE(image.Create(5, 5, 8), nullptr);
  EXPECT_EQ(image.GetDC(), dc);
}

// There is no expected result here because all these requests must end in the same state.
struct FailureCase {
  long width;
  long height;
  unsigned short bits;
  const char* about;
};

class CreateFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(CreateFailure, LeavesNoPixelsAndReturnsNull) {
  const FailureCase& c = GetParam();
  TImage image;
  // A successful Create comes first so that the checks below prove the failed call dropped
  // existing pixels; on a fresh image they would hold without it.
  ASSERT_NE(image.Create(8, 8, 8), nullptr);
  EXPECT_EQ(image.Create(c.width, c.height, c.bits), nullptr) << c.about;
  EXPECT_EQ(image.GetBits(), nullptr) << c.about;
  EXPECT_EQ(image.GetSize(), 0) << c.about;
  EXPECT_EQ(image.GetWidth(), 0) << c.about;
  EXPECT_EQ(image.GetHeight(), 0) << c.about;
  EXPECT_EQ(image.GetWidthBytes(), 0) << c.about;
  EXPECT_EQ(image.GetLine(0), nullptr) << c.about;
  // Unlike after a successful second Create, the device context is not available once a Create has
  // failed.
  EXPECT_EQ(image.GetDC(), nullptr) << c.about;
}

// The large cases guard the arithmetic. 65536 * 65536 is 2^32, which wraps to 0 in 32 bits and
// would look like a tiny request; LONG_MIN has no positive counterpart; and kMaxSize / 3 + 1
// pixels of 3 bytes come out just above the limit.
INSTANTIATE_TEST_SUITE_P(
    BadRequests, CreateFailure,
    ::testing::Values(FailureCase{0, 5, 8, "no width"}, FailureCase{5, 0, 8, "no height"},
                      FailureCase{-1, 5, 8, "negative width"}, FailureCase{5, 5, 16, "16 bits is not offered"},
                      FailureCase{5, 5, 32, "32 bits is not offered"}, FailureCase{5, 5, 0, "no depth"},
                      FailureCase{5, 5, 1, "one bit is not offered"},
                      FailureCase{LONG_MAX, 1, 8, "width beyond any row computation"},
                      FailureCase{1, LONG_MIN, 8, "height whose magnitude does not exist"},
                      FailureCase{1, LONG_MAX, 24, "height beyond any size computation"},
                      FailureCase{TImage::kMaxSize, 2, 24, "row bytes times height past the limit"},
                      FailureCase{65536, -65536, 8, "four gigabytes of grey"},
                      FailureCase{TImage::kMaxSize / 3 + 1, 1, 24, "one colour row past the limit"}));

class CreateHook : public ::testing::Test {
protected:
  // The hook is global state, and TearDown runs even after a failed ASSERT, so a failing hook
  // can't leak into later tests.
  void TearDown() override { host::testing::SetCreateHook(nullptr); }

  // The value Hook returns: 0 lets Create go on, 1 makes it return null, 2 makes it throw
  // std::bad_alloc. As a static it keeps its value between tests, so a test sets it before relying
  // on the hook.
  static int failWith;
  static long seenWidth;
  static long seenHeight;
  static unsigned short seenBits;
  // A static member has no object behind it, which is why the settings and the recorded geometry
  // are static too. The request is recorded before the answer, so failed requests can be inspected
  // as well.
  static int Hook(long width, long height, unsigned short bits) {
    seenWidth = width;
    seenHeight = height;
    seenBits = bits;
    return failWith;
  }
};
int CreateHook::failWith = 0;
long CreateHook::seenWidth = 0;
long CreateHook::seenHeight = 0;
unsigned short CreateHook::seenBits = 0;

// The hook gets the height with its sign, -9 and not 9, so it can tell the storage orders apart.
TEST_F(CreateHook, SeesTheRequestedGeometry) {
  failWith = 0;
  host::testing::SetCreateHook(&Hook);
  TImage image;
  EXPECT_NE(image.Create(7, -9, 24), nullptr);
  EXPECT_EQ(seenWidth, 7);
  EXPECT_EQ(seenHeight, -9);
  EXPECT_EQ(seenBits, 24);
}

TEST_F(CreateHook, ReportedShortageLeavesNoPixels) {
  failWith = 1;
  TImage image;
  ASSERT_NE(image.Create(4, 4, 8), nullptr);
  // Installed after the first Create, so that call succeeds although failWith is already 1, and
  // the second one has pixels to lose.
  host::testing::SetCreateHook(&Hook);
  EXPECT_EQ(image.Create(4, 4, 8), nullptr);
  EXPECT_EQ(image.GetBits(), nullptr);
  EXPECT_EQ(image.GetSize(), 0);
}

// The exception must leave the image empty, not holding its former 4 x 4 pixels, so code that
// catches it can still query the object.
TEST_F(CreateHook, ThrownShortagePassesOnAndLeavesNoPixels) {
  failWith = 2;
  TImage image;
  ASSERT_NE(image.Create(4, 4, 8), nullptr);
  host::testing::SetCreateHook(&Hook);
  EXPECT_THROW(image.Create(4, 4, 8), std::bad_alloc);
  EXPECT_EQ(image.GetBits(), nullptr);
  EXPECT_EQ(image.GetSize(), 0);
}

// A constructor can't return null, so a reported shortage shows up as a copy without pixels.
// Whoever copies has to test GetBits(); the source keeps its pixels.
TEST_F(CreateHook, CopyWithoutMemoryHasNoPixels) {
  TImage source;
  ASSERT_NE(source.Create(4, 4, 8), nullptr);
  failWith = 1;
  host::testing::SetCreateHook(&Hook);
  const TImage copy(source);
  EXPECT_EQ(copy.GetBits(), nullptr);
  EXPECT_EQ(copy.GetSize(), 0);
  EXPECT_NE(source.GetBits(), nullptr);
}

TEST_F(CreateHook, CopyPassesOnAThrownShortage) {
  TImage source;
  ASSERT_NE(source.Create(4, 4, 8), nullptr);
  failWith = 2;
  host::testing::SetCreateHook(&Hook);
  EXPECT_THROW({ const TImage copy(source); }, std::bad_alloc);
}

// The engine's working images with unset pixels: the same geometry as the
// copy constructor and Create give, made through the same allocation (so
// failing and throwing alike), and pixel memory of their own.
TEST_F(CreateHook, UnsetPixelImagesMatchTheirOrdinaryCounterparts) {
  struct Geometry {
    long width, height;
    unsigned short bits;
  };
  // All of these have at least two rows, because the loop subtracts GetLine(0) from GetLine(1).
  for (const Geometry g :
       {Geometry{7, 5, 8}, Geometry{7, -5, 8}, Geometry{5, 3, 24}, Geometry{1, -2, 24}, Geometry{100, 100, 8}}) {
    SCOPED_TRACE(std::to_string(g.width) + " x " + std::to_string(g.height) + " at " + std::to_string(g.bits));
    TImage source;
    ASSERT_NE(source.Create(g.width, g.height, g.bits), nullptr);
    // A non-zero fill makes the later ownership check meaningful: clearing the copy would turn
    // these bytes to 0 if the memory were shared.
    std::memset(source.GetBits(), 0x3c, static_cast<std::size_t>(source.GetSize()));
    TImage made;
    ASSERT_NE(made.Create(g.width, g.height, g.bits, TImage::UnsetPixels{}), nullptr);
    const TImage copy(source, TImage::UnsetPixels{});
    // The pixel contents of these two images are never compared, since they are unset; geometry is
    // all they promise. The cast gives both pointers one type, which the braced list needs.
    for (const TImage* image : {static_cast<const TImage*>(&made), &copy}) {
      EXPECT_EQ(image->GetWidth(), source.GetWidth());
      EXPECT_EQ(image->GetSignedHeight(), source.GetSignedHeight());
      EXPECT_EQ(image->GetBitsPerPixel(), source.GetBitsPerPixel());
      EXPECT_EQ(image->GetWidthBytes(), source.GetWidthBytes());
      EXPECT_EQ(image->GetSize(), source.GetSize());
      // The signed distance between rows reveals the storage order: 7 x 5 at 8 bits gives -8, and
      // 7 x -5 gives 8.
      EXPECT_EQ(image->GetLine(1) - image->GetLine(0), source.GetLine(1) - source.GetLine(0));
    }
    std::memset(const_cast<TImage&>(copy).GetBits(), 0, static_cast<std::size_t>(copy.GetSize()));
    EXPECT_EQ(source.GetBits()[0], 0x3c) << "a copy's memory is its own";

    failWith = 1;
    host::testing::SetCreateHook(&Hook);
    TImage failed;
    EXPECT_EQ(failed.Create(g.width, g.height, g.bits, TImage::UnsetPixels{}), nullptr);
    EXPECT_EQ(failed.GetBits(), nullptr);
    const TImage failedCopy(source, TImage::UnsetPixels{});
    EXPECT_EQ(failedCopy.GetBits(), nullptr);
    EXPECT_EQ(failedCopy.GetSize(), 0);
    // These hold the hook's latest call, the one from the failed copy, so they show that the copy
    // constructor passes on the signed height as well.
    EXPECT_EQ(seenWidth, g.width);
    EXPECT_EQ(seenHeight, g.height);
    failWith = 2;
    EXPECT_THROW(failed.Create(g.width, g.height, g.bits, TImage::UnsetPixels{}), std::bad_alloc);
    EXPECT_THROW({ const TImage thrown(source, TImage::UnsetPixels{}); }, std::bad_alloc);
    // Must be removed before the next pass, whose first Create would otherwise throw because
    // failWith is still 2.
    host::testing::SetCreateHook(nullptr);
  }
  const TImage empty;
  EXPECT_EQ(TImage(empty, TImage::UnsetPixels{}).GetBits(), nullptr);
}

}  // namespace

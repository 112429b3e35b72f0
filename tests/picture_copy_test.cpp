// The pass's copy of the whole picture: the streamed copy against memcpy, when
// it is chosen, and whole passes over pictures large enough to stream against
// the plain order (memmove, then every eye in turn).
#include "redeye/PictureCopy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "golden_cases.h"
#include "redeye/CorrectEye.h"
#include "row_loops.h"

namespace {

using redeye::EyePoint;

std::vector<uint8_t> RandomBytes(std::size_t size, uint64_t seed) {
  golden::Random random(seed);
  std::vector<uint8_t> bytes(size);
  for (auto& byte : bytes) byte = static_cast<uint8_t>(random.Next());
  return bytes;
}

TEST(StreamBytes, CopiesEveryByteAndNoOtherWithEachKindOfLoops) {
  // Lengths around the 64-byte lines and destinations at every kind of
  // misalignment: the parts before the first whole line and after the last
  // are copied apart from the streamed lines.
  const std::size_t lengths[] = {0, 1, 15, 63, 64, 65, 127, 128, 129, 191, 200, 1000, 4096 + 17};
  const std::size_t destinationOffsets[] = {0, 1, 15, 16, 31, 33, 48, 63};
  const std::size_t sourceOffsets[] = {0, 5, 32};
  constexpr std::size_t kGuard = 80;
  for (const auto kind : rowloops::Available()) {
    SCOPED_TRACE(rowloops::Name(kind));
    const rowloops::Using using_(kind);
    for (const std::size_t length : lengths)
      for (const std::size_t to : destinationOffsets)
        for (const std::size_t from : sourceOffsets) {
          SCOPED_TRACE("length " + std::to_string(length) + ", destination +" + std::to_string(to) +
                       ", source +" + std::to_string(from));
          const std::vector<uint8_t> source = RandomBytes(length + 64, length * 131 + from);
          // 64-byte aligned storage, so `to` is the destination's place in its line.
          std::vector<uint8_t> block(2 * kGuard + length + 64 + 64, 0x5a);
          uint8_t* aligned = block.data() + (64 - reinterpret_cast<uintptr_t>(block.data()) % 64) % 64;
          uint8_t* destination = aligned + kGuard + to;
          const std::vector<uint8_t> before = block;
          redeye::StreamBytes(destination, source.data() + from, length);
          EXPECT_EQ(std::memcmp(destination, source.data() + from, length), 0);
          const std::size_t start = static_cast<std::size_t>(destination - block.data());
          for (std::size_t i = 0; i < block.size(); ++i) {
            if (i < start || i >= start + length) {
              ASSERT_EQ(block[i], before[i]) << "byte " << i << " outside";
            }
          }
        }
  }
}

TEST(CopyStreams, OnlyLargeCopiesBetweenBlocksApart) {
  std::vector<uint8_t> block(1000);
  uint8_t* base = block.data();
  struct Case {
    const char* name;
    std::size_t destination, source, bytes, streamFrom;
    bool streams;
  };
  const Case cases[] = {
      {"apart", 0, 500, 400, 100, true},
      {"touching, destination first", 0, 400, 400, 100, true},
      {"touching, source first", 400, 0, 400, 100, true},
      {"one byte shared, destination first", 0, 399, 400, 100, false},
      {"one byte shared, source first", 399, 0, 400, 100, false},
      {"one row apart in one block", 0, 40, 400, 100, false},
      {"the same buffer", 100, 100, 400, 100, false},
      {"below the size", 0, 500, 99, 100, false},
      {"at the size", 0, 500, 100, 100, true},
      {"nothing to copy", 0, 500, 0, 0, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(redeye::CopyStreams(base + c.destination, base + c.source, c.bytes, c.streamFrom), c.streams) << c.name;
}

// A picture just large enough for the streamed copy, rows padded (2401 * 3 =
// 7203 bytes a row, 7204 with the padding), with red pupils at its corners
// and edges, two whose regions overlap, one marked twice and a red patch
// that falls back to the disc.
class LargePicture : public ::testing::Test {
protected:
  static constexpr int kWidth = 2401;
  static constexpr int kHeight = 2400;

  static void SetUpTestSuite() {
    auto* made = new golden::Picture(kWidth, kHeight);
    golden::Random random(16);
    // The padding bytes get values too, so a copy that loses them shows.
    for (std::size_t i = 0; i < made->pixels.size(); ++i) made->pixels[i] = static_cast<uint8_t>(i * 37 + 11);
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        uint8_t* pixel = made->At(x, y);
        pixel[0] = static_cast<uint8_t>(golden::kSkin.blue + (x * 7 + y * 3) % 9 - 4);
        pixel[1] = static_cast<uint8_t>(golden::kSkin.green + (x * 5 + y * 11) % 9 - 4);
        pixel[2] = static_cast<uint8_t>(golden::kSkin.red + (x * 3 + y * 7) % 9 - 4);
      }
    const golden::Mark pupils[] = {{4, 4}, {kWidth - 3, kHeight - 4}, {0, 1200}, {1300, 0},
                                   {kWidth - 1, 700}, {900, kHeight - 1}, {800, 800}, {835, 815}, {1600, 1600}};
    for (const auto& [x, y] : pupils) golden::Eye(*made, x, y, random.Between(6, 12), golden::kPupil, random);
    golden::Box(*made, 400, 1850, 470, 1920, golden::kWarmSkin, random, 4);
    picture = made;
    // First a mark outside the picture, so the first eye inside is not the first point.
    points = {EyePoint{2.0f, 0.5f, 0.0f}};
    for (const auto& [x, y] : pupils) points.push_back(PointAt(x, y));
    points.push_back(PointAt(1600, 1600));
    points.push_back(PointAt(435, 1885));
  }
  static void TearDownTestSuite() { delete picture; }

  static EyePoint PointAt(int x, int y) {
    return {(static_cast<float>(x) + 0.5f) / kWidth, (static_cast<float>(y) + 0.5f) / kHeight, 3.0f};
  }
  static std::size_t Bytes() { return picture->pixels.size(); }

  // The plain order on the given buffers: memmove, then each eye in list order.
  static int32_t PlainPass(const uint8_t* source, uint8_t* destination) {
    if (source != destination) std::memmove(destination, source, Bytes());
    const redeye::PassImage image = redeye::MakePassImage(kWidth, kHeight, source, destination);
    int32_t flag = 0;
    for (const EyePoint& point : points)
      if (redeye::CorrectEye(image, point)) flag = 1;
    return flag;
  }
  static int32_t Pass(const uint8_t* source, uint8_t* destination) {
    return redeye::RunCorrectionPass(kWidth, kHeight, source, destination, points.data(),
                                     static_cast<uint32_t>(points.size()));
  }

  static golden::Picture* picture;
  static std::vector<EyePoint> points;
};

golden::Picture* LargePicture::picture = nullptr;
std::vector<EyePoint> LargePicture::points;

TEST_F(LargePicture, StreamedCopyGivesTheBytesOfThePlainOrderWithEachKindOfLoops) {
  const uint8_t* source = picture->pixels.data();
  std::vector<uint8_t> reference(Bytes(), 0);
  ASSERT_EQ(PlainPass(source, reference.data()), 1);
  ASSERT_NE(reference, picture->pixels);
  for (const auto kind : rowloops::Available()) {
    SCOPED_TRACE(rowloops::Name(kind));
    const rowloops::Using using_(kind);
    std::vector<uint8_t> destination(Bytes(), 0x77);
    ASSERT_TRUE(redeye::CopyStreams(destination.data(), source, Bytes()));
    EXPECT_EQ(Pass(source, destination.data()), 1);
    EXPECT_TRUE(destination == reference);
  }
}

TEST_F(LargePicture, SameBufferSeesEachEyesCorrectionsAsThePlainOrder) {
  std::vector<uint8_t> inPlace = picture->pixels;
  std::vector<uint8_t> reference = picture->pixels;
  EXPECT_EQ(Pass(inPlace.data(), inPlace.data()), 1);
  PlainPass(reference.data(), reference.data());
  EXPECT_TRUE(inPlace == reference);
}

TEST_F(LargePicture, PartlyOverlappingBuffersGiveTheBytesOfThePlainOrder) {
  // Destination some rows before or after the source in one block: the copy
  // overwrites source rows that later eyes read, as memmove does.
  const std::size_t shift = 300 * static_cast<std::size_t>(picture->stride) + 12;
  for (const bool destinationFirst : {true, false}) {
    SCOPED_TRACE(destinationFirst ? "destination first" : "source first");
    std::vector<uint8_t> block(Bytes() + shift, 0x3c);
    const std::size_t sourceAt = destinationFirst ? shift : 0, destinationAt = destinationFirst ? 0 : shift;
    std::memcpy(block.data() + sourceAt, picture->pixels.data(), Bytes());
    std::vector<uint8_t> reference = block;
    EXPECT_FALSE(redeye::CopyStreams(block.data() + destinationAt, block.data() + sourceAt, Bytes()));
    EXPECT_EQ(Pass(block.data() + sourceAt, block.data() + destinationAt), 1);
    PlainPass(reference.data() + sourceAt, reference.data() + destinationAt);
    EXPECT_TRUE(block == reference);
  }
}

} // namespace

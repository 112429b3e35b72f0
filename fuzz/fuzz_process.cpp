// The correction pass on small images of any size and content, with eye points
// of any value (not-a-number, infinities, negatives, huge values) and regions
// that overlap.
//
// Checks: nothing crashes or touches memory outside the two buffers (each
// allocated to exactly stride * height bytes); the source is not written; every
// byte outside every eye's region, row padding included, equals the source; a
// grey pixel stays grey; the result is 1 exactly when some seed lies inside the
// image; for one eye, the pass in place gives the same bytes as out of place.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "fuzz/xorshift.h"
#include "redeye/CorrectEye.h"

namespace {

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "fuzz_process: %s\n", what);
    std::abort();
  }
}

struct Region {
  int32_t left, top, right, bottom;
};

// Values that tend to break seed arithmetic.
const float kAwkwardValues[] = {
    std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
    INFINITY, -INFINITY, FLT_MAX, -FLT_MAX, FLT_MIN, -FLT_MIN, 1e-45f, -0.0f, 0.0f,
    -0.5f, -0.9999f, -1.0f, -1.0000001f, 0.9999f, 0.99999994f, 1.0f, 1.0000001f, 1.5f,
    2147483648.0f, -2147483648.0f, 4294967296.0f, 1e9f, -1e9f, 1e30f};

float ConsumeCoordinate(FuzzedDataProvider& input, const std::vector<float>& earlier) {
  switch (input.ConsumeIntegralInRange<int>(0, 4)) {
    case 0:
      return input.PickValueInArray(kAwkwardValues);
    case 1: {  // near an earlier eye, so that regions overlap
      if (earlier.empty()) return 0.5f;
      const float base = earlier[input.ConsumeIntegralInRange<size_t>(0, earlier.size() - 1)];
      return base + input.ConsumeFloatingPointInRange<float>(-0.3f, 0.3f);
    }
    case 2: {
      uint32_t bits = input.ConsumeIntegral<uint32_t>();
      float value;
      std::memcpy(&value, &bits, sizeof value);
      return value;
    }
    default:
      return input.ConsumeFloatingPointInRange<float>(-0.1f, 1.1f);
  }
}

// The region an eye at (x, y) covers, worked out here from the seed rule alone;
// false when the seed lies outside the image.
bool EyeRegion(int32_t width, int32_t height, const redeye::EyePoint& point, Region* region) {
  const double column = double(float(width)) * double(point.x);
  const double row = double(float(height)) * double(point.y);
  if (!(column > -1.0 && column < width && row > -1.0 && row < height)) return false;
  const int32_t seedColumn = int32_t(column);
  const int32_t seedRow = int32_t(row);
  *region = {std::max(0, seedColumn - 50), std::max(0, seedRow - 50),
             std::min(width, seedColumn + 50), std::min(height, seedRow + 50)};
  return true;
}

void PaintImage(FuzzedDataProvider& input, int32_t width, int32_t height, uint32_t stride,
                std::vector<uint8_t>& image) {
  struct Disc {
    int32_t x, y, radius;
    uint8_t blue, green, red;
  };
  const uint8_t backgroundBlue = input.ConsumeIntegral<uint8_t>();
  const bool greyBackground = input.ConsumeBool();
  const uint8_t backgroundGreen = greyBackground ? backgroundBlue : input.ConsumeIntegral<uint8_t>();
  const uint8_t backgroundRed = greyBackground ? backgroundBlue : input.ConsumeIntegral<uint8_t>();
  const int noise = input.ConsumeIntegralInRange<int>(0, 255);
  std::vector<Disc> discs(input.ConsumeIntegralInRange<size_t>(0, 3));
  for (Disc& disc : discs) {
    disc.x = input.ConsumeIntegralInRange<int32_t>(-5, width + 5);
    disc.y = input.ConsumeIntegralInRange<int32_t>(-5, height + 5);
    disc.radius = input.ConsumeIntegralInRange<int32_t>(0, 40);
    disc.blue = input.ConsumeIntegral<uint8_t>();
    disc.green = input.ConsumeIntegral<uint8_t>();
    disc.red = input.ConsumeIntegral<uint8_t>();
  }
  fuzzing::Xorshift32 next(input.ConsumeIntegral<uint32_t>());
  for (int32_t y = 0; y < height; ++y) {
    uint8_t* row = image.data() + size_t(height - 1 - y) * stride;
    for (int32_t x = 0; x < width; ++x) {
      uint8_t pixel[3] = {backgroundBlue, backgroundGreen, backgroundRed};
      for (const Disc& disc : discs) {
        const int64_t dx = x - disc.x, dy = y - disc.y;
        if (dx * dx + dy * dy <= int64_t(disc.radius) * disc.radius) {
          pixel[0] = disc.blue;
          pixel[1] = disc.green;
          pixel[2] = disc.red;
        }
      }
      if (noise != 0) {
        const uint32_t random = next();
        if (random % 5 == 0) {  // a grey speck
          pixel[1] = pixel[2] = pixel[0];
        } else {
          for (int c = 0; c < 3; ++c)
            pixel[c] = uint8_t(std::clamp(int(pixel[c]) + int(next() % (2 * noise + 1)) - noise, 0, 255));
        }
      }
      std::memcpy(row + 3 * x, pixel, 3);
    }
    for (uint32_t pad = uint32_t(width) * 3; pad < stride; ++pad) row[pad] = uint8_t(next());
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  // Mostly small sides, where every eye's region is cut by the borders; now and
  // then one past a whole region (slow: a full search per eye).
  auto consumeSide = [&input] {
    const int kind = input.ConsumeIntegralInRange<int>(0, 15);
    if (kind < 8) return input.ConsumeIntegralInRange<int32_t>(1, 7);
    if (kind < 15) return input.ConsumeIntegralInRange<int32_t>(8, 40);
    return input.ConsumeIntegralInRange<int32_t>(41, 130);
  };
  const int32_t width = consumeSide();
  const int32_t height = consumeSide();
  const uint32_t stride = redeye::PackedDibStride(width);
  Check(stride % 4 == 0 && stride >= uint32_t(width) * 3 && stride < uint32_t(width) * 3 + 4,
        "stride is not the padded row length");
  const size_t bytes = size_t(stride) * size_t(height);

  std::vector<redeye::EyePoint> points(input.ConsumeIntegralInRange<size_t>(1, 4));
  std::vector<float> earlierX, earlierY;
  for (redeye::EyePoint& point : points) {
    point.x = ConsumeCoordinate(input, earlierX);
    point.y = ConsumeCoordinate(input, earlierY);
    point.extra = input.PickValueInArray(kAwkwardValues);
    earlierX.push_back(point.x);
    earlierY.push_back(point.y);
  }

  std::vector<uint8_t> source(bytes);
  PaintImage(input, width, height, stride, source);
  const std::vector<uint8_t> original = source;

  std::vector<Region> regions;
  for (const redeye::EyePoint& point : points) {
    Region region;
    if (EyeRegion(width, height, point, &region)) regions.push_back(region);
  }

  std::vector<uint8_t> destination(bytes, 0xA5);
  const int32_t result = redeye::RunCorrectionPass(width, height, source.data(), destination.data(),
                                                   points.data(), uint32_t(points.size()));
  Check(result == (regions.empty() ? 0 : 1), "result does not say whether an eye was inside");
  Check(source == original, "the source was written");

  for (int32_t y = 0; y < height; ++y) {
    const size_t rowStart = size_t(height - 1 - y) * stride;
    for (uint32_t byte = 0; byte < stride; ++byte) {
      const int32_t x = int32_t(byte / 3);
      const bool padding = byte >= uint32_t(width) * 3;
      bool inRegion = false;
      for (const Region& region : regions)
        inRegion = inRegion || (!padding && x >= region.left && x < region.right && y >= region.top &&
                                y < region.bottom);
      if (!inRegion)
        Check(destination[rowStart + byte] == source[rowStart + byte], "byte outside every region changed");
    }
    for (int32_t x = 0; x < width; ++x) {
      const uint8_t* in = &source[rowStart + 3 * size_t(x)];
      const uint8_t* out = &destination[rowStart + 3 * size_t(x)];
      if (in[0] == in[1] && in[1] == in[2])
        Check(out[0] == out[1] && out[1] == out[2], "a grey pixel took on colour");
    }
  }

  // One eye, in place and out of place.
  std::vector<uint8_t> outOfPlace(bytes, 0x5A);
  redeye::RunCorrectionPass(width, height, source.data(), outOfPlace.data(), points.data(), 1);
  std::vector<uint8_t> inPlace = source;
  redeye::RunCorrectionPass(width, height, inPlace.data(), inPlace.data(), points.data(), 1);
  Check(inPlace == outOfPlace, "in place and out of place differ for one eye");
  return 0;
}

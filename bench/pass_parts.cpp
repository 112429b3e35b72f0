// Where the eyes' time goes in Process on a 24-megapixel picture. The same
// picture and 20 eyes as redeye_bench's Process rows; each pass first makes
// the pass's streamed copy (untimed), then times every eye's CorrectEye call
// in one of four settings, the settings taking turns pass by pass:
//   after the copy    every eye in turn, its region only in memory;
//   regions at hand   each eye's region read just before it (not timed);
//   regions read      the same reading, timed alone;
//   in cache          each eye run twice before its timed third run;
//   as the pass       every eye in turn after the next one's region was
//                     asked for, as the pass does (the asking timed too).
// What the eyes add to Process beyond the copy lies between "after the copy"
// and "in cache"; "regions at hand" shows how much of it is the reading of
// the regions from memory, and its first eye what else the copy left cold.
// Usage: redeye_pass_parts [PASSES] (default 41); one pinned core, e.g.
// taskset -c 5 build/bench/bench/redeye_pass_parts
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "golden_cases.h"
#include "redeye/CorrectEye.h"
#include "redeye/PictureCopy.h"

namespace {

constexpr int kWidth = 6000;
constexpr int kHeight = 4000;
using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Reads one byte of every cache line of an eye's region in the source and the
// destination, as the eye's own steps will.
uint32_t ReadRegion(const redeye::PassImage& image, const golden::Mark& eye) {
  uint32_t sum = 0;
  const int left = std::max(0, eye.x - redeye::kRegionMargin), right = std::min(kWidth, eye.x + redeye::kRegionMargin);
  for (int row = std::max(0, eye.y - redeye::kRegionMargin); row < std::min(kHeight, eye.y + redeye::kRegionMargin);
       ++row) {
    const std::size_t at = static_cast<std::size_t>(kHeight - 1 - row) * image.stride + 3 * static_cast<std::size_t>(left);
    const std::size_t bytes = 3 * static_cast<std::size_t>(right - left);
    for (std::size_t k = 0; k < bytes + 64; k += 64) {
      const std::size_t byte = at + std::min(k, bytes - 1);
      sum += image.source[byte] + image.destination[byte];
    }
  }
  return sum;
}

struct Setting {
  const char* name;
  std::vector<double> all, first;
};

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
  const int passes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 41;
  golden::Picture source(kWidth, kHeight);
  golden::Random random(2024);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      uint8_t* pixel = source.At(x, y);
      pixel[0] = static_cast<uint8_t>(golden::kSkin.blue + (x * 7 + y * 3) % 9 - 4);
      pixel[1] = static_cast<uint8_t>(golden::kSkin.green + (x * 5 + y * 11) % 9 - 4);
      pixel[2] = static_cast<uint8_t>(golden::kSkin.red + (x * 3 + y * 7) % 9 - 4);
    }
  std::vector<golden::Mark> eyes;
  for (int row = 0; row < 4; ++row)
    for (int column = 0; column < 5; ++column) {
      const int x = 600 + column * 1200 + random.Between(-100, 100);
      const int y = 500 + row * 1000 + random.Between(-100, 100);
      golden::Box(source, x - 60, y - 60, x + 60, y + 60, golden::kSkin, random, 5);
      golden::Eye(source, x, y, random.Between(6, 14), golden::kPupil, random);
      eyes.push_back({x, y});
    }
  std::vector<uint8_t> destination(source.pixels.size(), 0);
  const redeye::PassImage image = redeye::MakePassImage(kWidth, kHeight, source.pixels.data(), destination.data());
  std::vector<redeye::EyePoint> points;
  for (const auto& [x, y] : eyes)
    points.push_back({(static_cast<float>(x) + 0.5f) / kWidth, (static_cast<float>(y) + 0.5f) / kHeight, 3.0f});

  Setting settings[] = {{"after the copy", {}, {}}, {"regions at hand", {}, {}}, {"regions read", {}, {}},
                        {"in cache", {}, {}}, {"as the pass", {}, {}}};
  volatile uint32_t sink = 0;
  for (int pass = 0; pass < passes; ++pass)
    for (int kind = 0; kind < 4; ++kind) {
      redeye::StreamBytes(destination.data(), source.pixels.data(), destination.size());
      double sum = 0.0, first = 0.0, readSum = 0.0, readFirst = 0.0;
      for (std::size_t i = 0; i < points.size(); ++i) {
        if (kind == 1) {
          const auto start = Clock::now();
          sink = sink + ReadRegion(image, eyes[i]);
          const double seconds = Since(start);
          readSum += seconds;
          if (i == 0) readFirst = seconds;
        } else if (kind == 2) {
          redeye::CorrectEye(image, points[i]);
          redeye::CorrectEye(image, points[i]);
        }
        const auto start = Clock::now();
        if (kind == 3 && i + 1 < points.size()) redeye::PrefetchRegion(image, points[i + 1]);
        redeye::CorrectEye(image, points[i]);
        const double seconds = Since(start);
        sum += seconds;
        if (i == 0) first = seconds;
      }
      Setting& setting = settings[kind == 2 ? 3 : kind == 3 ? 4 : kind];
      setting.all.push_back(sum);
      setting.first.push_back(first);
      if (kind == 1) {
        settings[2].all.push_back(readSum);
        settings[2].first.push_back(readFirst);
      }
    }
  std::printf("%zu eyes on %d x %d, %d passes a setting: median (fastest) of the sums, and of the first eye\n",
              points.size(), kWidth, kHeight, passes);
  for (const Setting& setting : settings)
    std::printf("  %-16s %8.1f us (%6.1f)   first eye %6.1f us (%5.1f)\n", setting.name, Median(setting.all) * 1e6,
                *std::min_element(setting.all.begin(), setting.all.end()) * 1e6, Median(setting.first) * 1e6,
                *std::min_element(setting.first.begin(), setting.first.end()) * 1e6);
  return 0;
}

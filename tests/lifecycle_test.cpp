// A host that makes a filter for every photo: 100000 create / set / get /
// process / destroy cycles give back every byte they took (heap in use and
// resident size before and after), and every cycle gives the same output.
// The asan run adds LeakSanitizer's check at exit.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "golden_cases.h"
#include "heap_usage.h"
#include "redeye/ImageFilter.h"

namespace {

constexpr int kCycles = 100000;

long ResidentKilobytes() {
  long pages = 0, resident = 0;
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(statm);
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

struct Cycle {
  std::string text;
  int32_t result = 0;
  std::vector<uint8_t> output;
};

// Small pictures with an eye, marked in turn at a few places (one outside).
const char* const kTexts[] = {
    "REDE NUM1 PT0.5,0.5;",
    "REDE NUM2 PT0.300,0.600,3.00 PT0.700,0.400,1.50;",
    "REDE NUM1 PT1.5,0.5;",
    "REDE NUM0;",
};

Cycle RunCycle(const golden::Picture& picture, const char* text, std::vector<uint8_t>& output) {
  Cycle cycle;
  TParamFilter* filter = CreateInstance();
  filter->SetParams(text);
  cycle.text = filter->GetParams();
  cycle.result = filter->Process(picture.width, picture.height, picture.pixels.data(), output.data(), 0);
  delete filter;
  return cycle;
}

TEST(Lifecycle, HundredThousandCyclesGiveBackEverything) {
  golden::Picture picture = golden::Skin(12, 9, 7);
  golden::Random random(8);
  golden::Disc(picture, 6, 4, 2, golden::kPupil, random, 4);

  std::vector<uint8_t> output(picture.pixels.size(), 0);
  std::vector<Cycle> expected;
  for (const char* text : kTexts) {
    std::fill(output.begin(), output.end(), 0);
    Cycle cycle = RunCycle(picture, text, output);
    cycle.output = output;
    expected.push_back(cycle);
  }
  ASSERT_EQ(expected[0].result, 1);
  ASSERT_EQ(expected[2].result, 0);

  const std::size_t heapBefore = heap::InUse();
  const long residentBefore = ResidentKilobytes();
  int mismatches = 0;
  for (int i = 0; i < kCycles; ++i) {
    const std::size_t which = static_cast<std::size_t>(i) % std::size(kTexts);
    std::fill(output.begin(), output.end(), 0);
    const Cycle cycle = RunCycle(picture, kTexts[which], output);
    const Cycle& want = expected[which];
    if (cycle.text != want.text || cycle.result != want.result || output != want.output) ++mismatches;
  }
  const std::size_t heapAfter = heap::InUse();
  const long residentAfter = ResidentKilobytes();

  EXPECT_EQ(mismatches, 0);
  // One small block kept per cycle would be megabytes.
  EXPECT_LE(heapAfter, heapBefore + heap::kCacheSlack) << "heap bytes in use grew over " << kCycles << " cycles";
#if !defined(REDEYE_HEAP_FROM_SANITIZER)
  // A sanitizer holds freed blocks back; only a plain build can judge the resident size.
  EXPECT_LT(residentAfter - residentBefore, 1024)
      << "resident size grew by " << residentAfter - residentBefore << " KiB";
#else
  (void)residentBefore;
  (void)residentAfter;
#endif
}

}  // namespace

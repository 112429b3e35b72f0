// Memory of one Process call beyond the caller's buffers: every heap block
// the pass asks for (host images, IPL scratch, anything from operator new,
// which takes its memory from malloc) is counted by replacing the C
// allocator of this program, and the peak of live bytes during the call must
// stay under 256 KB whatever the size of the picture.
//
// The replacement forwards to the C library's own entry points, so it only
// works where those exist (glibc) and no sanitizer owns the allocator.
#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "golden_cases.h"
#include "redeye/ImageFilter.h"

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Left undefined the name counts as 0 in an #if, which removes the replacement functions and makes
// the tests skip. The second block repeats the sanitizer test for compilers that report sanitizers
// through __has_feature.
#define REDEYE_COUNTING_ALLOCATOR 1
#endif

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#undef REDEYE_COUNTING_ALLOCATOR
#endif
#endif

namespace {

// The allocator below may run before main, so these are atomics with constant initial values,
// ready before any constructor runs. While the flag is false, blocks pass through uncounted.
std::atomic<bool> counting{false};
std::atomic<long long> liveBytes{0};
std::atomic<long long> peakBytes{0};
std::atomic<long long> blocks{0};

// Used only by the counting allocator, which a sanitizer build leaves out.
[[maybe_unused]] void Counted(void* block) {
  if (block == nullptr || !counting.load(std::memory_order_relaxed)) return;
  // fetch_add returns the total before the addition, so the size is added once more to get the new
  // total. The usable size is counted instead of the requested one because free receives only a
  // pointer and has to subtract the same number.
  const long long live = liveBytes.fetch_add(static_cast<long long>(malloc_usable_size(block))) +
                         static_cast<long long>(malloc_usable_size(block));
  long long peak = peakBytes.load();
  // A failed exchange loads the current peak into `peak`, so the loop ends either when this total
  // is stored or when another thread has already recorded one at least as large.
  while (live > peak && !peakBytes.compare_exchange_weak(peak, live)) {
  }
  blocks.fetch_add(1);
}

// Must run before the block is released, since malloc_usable_size may only be asked about a live
// block.
[[maybe_unused]] void Uncounted(void* block) {
  if (block == nullptr || !counting.load(std::memory_order_relaxed)) return;
  liveBytes.fetch_sub(static_cast<long long>(malloc_usable_size(block)));
}

} // namespace

#if REDEYE_COUNTING_ALLOCATOR
extern "C" {
// The replacements have to call these names. A call to malloc from inside malloc would come
// straight back to itself.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* block);

void* malloc(std::size_t size) {
  void* block = __libc_malloc(size);
  Counted(block);
  return block;
}
void* calloc(std::size_t count, std::size_t size) {
  void* block = __libc_calloc(count, size);
  Counted(block);
  return block;
}
// The old block is taken off the count first, because it may no longer exist after the call. If
// the call fails, the old block is still live and is counted again. A null result for size 0 means
// the block was freed, so nothing is added.
void* realloc(void* block, std::size_t size) {
  Uncounted(block);
  void* moved = __libc_realloc(block, size);
  Counted(moved != nullptr ? moved : (size == 0 ? nullptr : block));
  return moved;
}
void* memalign(std::size_t alignment, std::size_t size) {
  void* block = __libc_memalign(alignment, size);
  Counted(block);
  return block;
}
// Goes through memalign above, which does the counting, so the block is counted exactly once.
void* aligned_alloc(std::size_t alignment, std::size_t size) { return memalign(alignment, size); }
int posix_memalign(void** result, std::size_t alignment, std::size_t size) {
  void* block = __libc_memalign(alignment, size);
  // The error is the return value here, and `*result` is left untouched on failure.
  if (block == nullptr) return 12;  // ENOMEM
  Counted(block);
  *result = block;
  return 0;
}
void free(void* block) {
  Uncounted(block);
  __libc_free(block);
}
}
#endif

namespace {

// The highest number of live bytes, the number of successful allocations whether or not they were
// freed since, and what Process returned.
struct Usage {
  long long peak;
  long long blockCount;
  int32_t result;
};

// Everything the call needs, from the picture to the filter and its parameters, is allocated
// before counting starts, so only what Process itself asks for is measured.
[[maybe_unused]] Usage MeasureProcess(int width, int height, const std::vector<golden::Mark>& marks, bool inPlace,
                     void (*paint)(golden::Picture&, const std::vector<golden::Mark>&)) {
  golden::Picture picture = golden::Skin(width, height, 5);
  paint(picture, marks);
  std::vector<uint8_t> destination(picture.pixels.size());
  std::unique_ptr<TParamFilter> filter(CreateInstance());
  filter->SetParams(golden::ParamText(marks, width, height).c_str());
  liveBytes = 0;
  peakBytes = 0;
  blocks = 0;
  counting = true;
  const int32_t result = filter->Process(width, height, picture.pixels.data(),
                                         inPlace ? picture.pixels.data() : destination.data(), 0);
  counting = false;
  // The total also goes wrong when Process frees a block that existed before counting began: its
  // size is subtracted without ever having been added, and the result is negative.
  EXPECT_EQ(liveBytes.load(), 0) << "blocks left allocated after Process";
  return {peakBytes.load(), blocks.load(), result};
}

[[maybe_unused]] void PaintEyes(golden::Picture& picture, const std::vector<golden::Mark>& marks) {
  golden::Random random(6);
  // The fourth argument runs through 5..14 and then starts again, so a picture with 20 marks uses
  // each value twice.
  for (std::size_t i = 0; i < marks.size(); ++i)
    golden::Eye(picture, marks[i].x, marks[i].y, 5 + static_cast<int>(i % 10), golden::kPupil, random);
}

[[maybe_unused]] void PaintPinwheels(golden::Picture& picture, const std::vector<golden::Mark>& marks) {
  golden::Random random(7);
  for (const auto& mark : marks) golden::Pinwheel(picture, mark.x, mark.y, random);
}

// Spreads the marks evenly across the width and over three heights. For 320 by 240 and two marks
// the columns are 106 and 212 and the rows 120 - 48 = 72 and 120. On a picture one row high the
// integer divisions all give 0, so the marks stay on that row.
[[maybe_unused]] std::vector<golden::Mark> Grid(int width, int height, int count) {
  std::vector<golden::Mark> marks;
  for (int i = 0; i < count; ++i)
    marks.push_back({(width / (count + 1)) * (i + 1), height / 2 + (i % 3 - 1) * height / 5});
  return marks;
}

constexpr long long kLimit = 256 * 1024;

struct SizeCase {
  const char* about;
  int width;
  int height;
  int eyes;
  bool pinwheel;
  bool inPlace;
};

class ProcessMemory : public testing::TestWithParam<SizeCase> {};

TEST_P(ProcessMemory, StaysUnderLimitWhateverThePictureSize) {
#if !REDEYE_COUNTING_ALLOCATOR
  GTEST_SKIP() << "needs the C library's own allocator entry points (not under a sanitizer)";
#else
  const SizeCase& size = GetParam();
  const Usage usage = MeasureProcess(size.width, size.height, Grid(size.width, size.height, size.eyes),
                                     size.inPlace, size.pinwheel ? PaintPinwheels : PaintEyes);
  EXPECT_EQ(usage.result, 1);
  // Without this check the test would pass with a peak of 0 if the replacement functions were not
  // being used at all.
  EXPECT_GT(usage.blockCount, 0) << "the counting allocator saw nothing";
  EXPECT_LT(usage.peak, kLimit) << usage.peak << " bytes at the peak";
  RecordProperty("peak_bytes", std::to_string(usage.peak));
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, ProcessMemory,
    testing::Values(SizeCase{"small picture, typical eyes", 320, 240, 2, false, false},
                    SizeCase{"24 megapixels, typical eyes", 6000, 4000, 20, false, false},
                    SizeCase{"24 megapixels, worst-case eyes", 6000, 4000, 4, true, false},
                    SizeCase{"24 megapixels in place", 6000, 4000, 2, false, true},
                    SizeCase{"one long row", 20000, 1, 3, false, false}),
    [](const testing::TestParamInfo<SizeCase>& info) {
      std::string name = info.param.about;
      // GoogleTest accepts only letters, digits and underscores in these names, so "one long row"
      // becomes one_long_row. The cast is needed because isalnum is undefined for negative values.
      for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return name;
    });

// The peak does not grow with the picture: the same eyes on a picture 75
// times larger ask for the same memory.
TEST(ProcessMemoryGrowth, PeakIsTheSameOnSmallAndLargePictures) {
#if !REDEYE_COUNTING_ALLOCATOR
  GTEST_SKIP() << "needs the C library's own allocator entry points (not under a sanitizer)";
#else
  // The marks are pixel positions that fit in both pictures, and PaintEyes draws the same eyes for
  // them, so the picture size is the only thing that differs. The peaks must then be equal to the
  // byte.
  const std::vector<golden::Mark> marks = {{200, 150}, {500, 150}};
  const Usage small = MeasureProcess(800, 400, marks, false, PaintEyes);
  const Usage large = MeasureProcess(6000, 4000, marks, false, PaintEyes);
  EXPECT_EQ(small.peak, large.peak);
#endif
}

} // namespace

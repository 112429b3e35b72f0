// Image creation that fails or throws, at every call a Process with several
// eyes makes. When making an image fails, the pass skips that eye and goes on
// with the others; when it throws, the exception reaches the caller. Either
// way nothing is left allocated, and the destination holds exactly what a run
// without that eye (failure), or with only the eyes before it (throw), gives:
// nothing is written outside the regions of the eyes that were corrected.
// The pass's other allocations (the search's planes, the blur's sums, the
// mask's drawing context) come from nothrow new; made to fail one at a time,
// each skips its eye the same way.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "golden_cases.h"
#include "heap_usage.h"
#include "host/Image.h"
#include "redeye/ImageFilter.h"

// Nothrow allocations fail on demand while counting is on; everything else,
// and the throwing forms, behave as usual.
namespace {
bool countingNothrow = false;
int nothrowCalls = 0;
int failingNothrowCall = 0;  // 1-based; 0 never fails

bool NothrowFails() { return countingNothrow && ++nothrowCalls == failingNothrowCall; }
} // namespace

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (NothrowFails()) return nullptr;
  try {
    return ::operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  if (NothrowFails()) return nullptr;
  try {
    return ::operator new[](size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

namespace {

int callsMade = 0;
int failingCall = 0;   // 1-based; 0 never fails
int failingAction = 0; // what the hook answers at that call: 1 fail, 2 throw

int CountingHook(long, long, unsigned short) {
  ++callsMade;
  return callsMade == failingCall ? failingAction : 0;
}

struct Outcome {
  int32_t result = 0;
  std::vector<uint8_t> output;
  bool threw = false;
};

Outcome RunFilter(const golden::Case& c, const std::string& params) {
  Outcome out;
  TParamFilter* filter = CreateInstance();
  filter->SetParams(params.c_str());
  const bool none = std::string(filter->GetParams()) == "REDE NUM0;";
  out.output = c.inPlace || none ? c.picture.pixels : std::vector<uint8_t>(c.picture.pixels.size(), 0x5C);
  const uint8_t* source = c.inPlace ? out.output.data() : c.picture.pixels.data();
  countingNothrow = true;
  try {
    out.result = filter->Process(c.picture.width, c.picture.height, source, out.output.data(), 0);
  } catch (const std::bad_alloc&) {
    out.threw = true;
  }
  countingNothrow = false;
  delete filter;
  return out;
}

// Failures recorded so far in the running test.
int RecordedParts() { return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count(); }

std::string Params(const golden::Case& c, const std::vector<golden::Mark>& marks) {
  return golden::ParamText(marks, c.picture.width, c.picture.height);
}

// For each call counted in `counter` during a pass over all eyes, the eye that
// makes it: the pass over the first k + 1 eyes makes the calls of the pass over
// the first k and then those of eye k (in place too, where an eye sees what
// the eyes before it wrote).
std::vector<std::size_t> EyeOfEachCall(const golden::Case& c, int& counter) {
  std::vector<std::size_t> eyeOfCall;
  for (std::size_t eye = 0; eye < c.marks.size(); ++eye) {
    counter = 0;
    RunFilter(c, Params(c, std::vector<golden::Mark>(c.marks.begin(), c.marks.begin() + eye + 1)));
    eyeOfCall.resize(static_cast<std::size_t>(counter), eye);
  }
  return eyeOfCall;
}

class ImageCreationFailure : public ::testing::TestWithParam<const char*> {
protected:
  void SetUp() override {
    for (golden::Case& c : golden::MakeCases())
      if (c.name == GetParam()) subject = std::move(c);
    ASSERT_FALSE(subject.marks.empty()) << "no case named " << GetParam();
    failingCall = 0;
    host::testing::SetCreateHook(CountingHook);
  }
  void TearDown() override { host::testing::SetCreateHook(nullptr); }

  golden::Case subject;
};

TEST_P(ImageCreationFailure, SkipsTheEyeOrPassesTheExceptionAndLeaksNothing) {
  const std::vector<golden::Mark>& marks = subject.marks;
  const std::size_t eyes = marks.size();

  // Which eye makes each call, from passes over the first eyes only.
  const std::vector<std::size_t> eyeOfCall = EyeOfEachCall(subject, callsMade);
  callsMade = 0;
  const Outcome whole = RunFilter(subject, subject.params);
  ASSERT_EQ(static_cast<std::size_t>(callsMade), eyeOfCall.size());
  ASSERT_GE(eyeOfCall.size(), 2 * eyes) << "each eye makes at least its colour and mask images";

  // References: the pass without eye k, and with only the eyes before k.
  std::vector<Outcome> without, before;
  for (std::size_t eye = 0; eye < eyes; ++eye) {
    std::vector<golden::Mark> others = marks;
    others.erase(others.begin() + static_cast<std::ptrdiff_t>(eye));
    without.push_back(RunFilter(subject, Params(subject, others)));
    before.push_back(RunFilter(subject, Params(subject, std::vector<golden::Mark>(marks.begin(), marks.begin() + eye))));
  }

  for (int action : {1, 2}) {
    for (std::size_t call = 1; call <= eyeOfCall.size(); ++call) {
      const std::size_t eye = eyeOfCall[call - 1];
      SCOPED_TRACE((action == 1 ? "failing call " : "throwing call ") + std::to_string(call) + ", eye " +
                   std::to_string(eye));
      callsMade = 0;
      failingCall = static_cast<int>(call);
      failingAction = action;
      const int partsBefore = RecordedParts();
      const std::size_t heapBefore = heap::InUse();
      {
        const Outcome got = RunFilter(subject, subject.params);
        failingCall = 0;
        if (action == 1) {
          EXPECT_FALSE(got.threw);
          // The other eyes are corrected; the result says whether any was.
          EXPECT_EQ(got.result, without[eye].result);
          EXPECT_TRUE(got.output == without[eye].output) << "not the pass without that eye";
        } else {
          EXPECT_TRUE(got.threw);
          EXPECT_TRUE(got.output == before[eye].output) << "not the copy with the eyes before it corrected";
        }
      }
      // A failure recorded above takes memory of its own.
      if (RecordedParts() == partsBefore) {
        EXPECT_LE(heap::InUse(), heapBefore + heap::kCacheSlack) << "memory left behind";
      }
    }
  }
  // And with nothing failing, the whole pass as before.
  EXPECT_TRUE(RunFilter(subject, subject.params).output == whole.output);
}

TEST_P(ImageCreationFailure, FailedNothrowAllocationSkipsTheEye) {
  host::testing::SetCreateHook(nullptr);
  const std::vector<golden::Mark>& marks = subject.marks;
  const std::vector<std::size_t> eyeOfCall = EyeOfEachCall(subject, nothrowCalls);
  nothrowCalls = 0;
  RunFilter(subject, subject.params);
  ASSERT_EQ(static_cast<std::size_t>(nothrowCalls), eyeOfCall.size());
  ASSERT_GE(eyeOfCall.size(), 2 * marks.size()) << "each eye allocates at least its planes and blur sums";

  for (std::size_t call = 1; call <= eyeOfCall.size(); ++call) {
    const std::size_t eye = eyeOfCall[call - 1];
    SCOPED_TRACE("failing allocation " + std::to_string(call) + ", eye " + std::to_string(eye));
    std::vector<golden::Mark> others = marks;
    others.erase(others.begin() + static_cast<std::ptrdiff_t>(eye));
    const Outcome want = RunFilter(subject, Params(subject, others));
    const int partsBefore = RecordedParts();
    const std::size_t heapBefore = heap::InUse();
    {
      nothrowCalls = 0;
      failingNothrowCall = static_cast<int>(call);
      const Outcome got = RunFilter(subject, subject.params);
      failingNothrowCall = 0;
      EXPECT_FALSE(got.threw);
      EXPECT_EQ(got.result, want.result);
      EXPECT_TRUE(got.output == want.output) << "not the pass without that eye";
    }
    if (RecordedParts() == partsBefore) {
      EXPECT_LE(heap::InUse(), heapBefore + heap::kCacheSlack) << "memory left behind";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ImageCreationFailure,
                         ::testing::Values("overlapping_regions", "small_and_large_pupils", "banded_pupil_8",
                                           "eyes_at_borders", "overlapping_in_place", "same_eye_twice"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

} // namespace

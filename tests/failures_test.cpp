// Image creation that fails or throws, at every call a Process with several
// eyes makes. When making an image fails, the pass skips that eye and goes on
// with the others; when it throws, the exception reaches the caller. Either
// way nothing is left allocated, and the destination holds exactly what a run
// without that eye (failure), or with only the eyes before it (throw), gives:
// nothing is written outside the regions of the eyes that were corrected.
#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "golden_cases.h"
#include "heap_usage.h"
#include "host/Image.h"
#include "redeye/ImageFilter.h"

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
  try {
    out.result = filter->Process(c.picture.width, c.picture.height, source, out.output.data(), 0);
  } catch (const std::bad_alloc&) {
    out.threw = true;
  }
  delete filter;
  return out;
}

// Failures recorded so far in the running test.
int RecordedParts() { return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count(); }

std::string Params(const golden::Case& c, const std::vector<golden::Mark>& marks) {
  return golden::ParamText(marks, c.picture.width, c.picture.height);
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

  // Which eye makes each call: the calls of the eyes before it come first.
  std::vector<std::size_t> eyeOfCall;
  for (std::size_t eye = 0; eye < eyes; ++eye) {
    callsMade = 0;
    RunFilter(subject, Params(subject, {marks[eye]}));
    eyeOfCall.insert(eyeOfCall.end(), static_cast<std::size_t>(callsMade), eye);
  }
  callsMade = 0;
  const Outcome whole = RunFilter(subject, subject.params);
  ASSERT_EQ(static_cast<std::size_t>(callsMade), eyeOfCall.size()) << "eyes do not make their images alone";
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

INSTANTIATE_TEST_SUITE_P(Cases, ImageCreationFailure,
                         ::testing::Values("overlapping_regions", "small_and_large_pupils", "banded_pupil_8",
                                           "eyes_at_borders", "overlapping_in_place", "same_eye_twice"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

} // namespace

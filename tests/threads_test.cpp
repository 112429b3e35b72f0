// Separate filters share nothing: several threads drive filters of their own
// through every operation at the same time, reading one shared source picture,
// and every text, result and output equals what the same calls give on one
// thread. Run under ThreadSanitizer in CI (.ci/tsan.sh), where any shared
// state written by two filters shows as a race.
#include <gtest/gtest.h>

#include <cstdint>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "golden_cases.h"
#include "redeye/ImageFilter.h"

namespace {

struct Expected {
  std::string text;              // GetParams after SetParams
  int32_t result = 0;            // Process
  std::vector<uint8_t> output;   // the destination after Process
};

// The pictures, each processed once as the host would.
class ThreadsTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    cases = new std::vector<golden::Case>();
    expected = new std::vector<Expected>();
    for (golden::Case& c : golden::MakeCases()) {
      // The largest pictures add time, not sharing.
      if (c.picture.width * c.picture.height > 50000) continue;
      cases->push_back(std::move(c));
    }
    for (const golden::Case& c : *cases) expected->push_back(Run(c));
  }
  static void TearDownTestSuite() {
    delete cases;
    delete expected;
  }

  // One filter's life: create, set, get, process, destroy.
  static Expected Run(const golden::Case& c) {
    Expected out;
    TParamFilter* filter = CreateInstance();
    filter->SetParams(c.params.c_str());
    out.text = filter->GetParams();
    if (c.inPlace) {
      out.output = c.picture.pixels;
      out.result = filter->Process(c.picture.width, c.picture.height, out.output.data(), out.output.data(), 0);
    } else {
      out.output.assign(c.picture.pixels.size(), 0);
      out.result = filter->Process(c.picture.width, c.picture.height, c.picture.pixels.data(), out.output.data(), 0);
    }
    delete filter;
    return out;
  }

  static std::vector<golden::Case>* cases;
  static std::vector<Expected>* expected;
};

std::vector<golden::Case>* ThreadsTest::cases = nullptr;
std::vector<Expected>* ThreadsTest::expected = nullptr;

constexpr int kThreads = 8;

TEST_F(ThreadsTest, FiltersOnSeveralThreadsGiveTheSingleThreadedResults) {
  ASSERT_GE(cases->size(), static_cast<std::size_t>(kThreads));
  std::vector<std::vector<std::string>> mismatches(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      // Each thread walks the cases from its own place, so different points
      // and pictures are in work at any moment.
      for (std::size_t step = 0; step < cases->size(); ++step) {
        const std::size_t index = (static_cast<std::size_t>(t) * 3 + step) % cases->size();
        const Expected got = Run((*cases)[index]);
        const Expected& want = (*expected)[index];
        if (got.text != want.text || got.result != want.result || got.output != want.output)
          mismatches[t].push_back((*cases)[index].name);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(mismatches[t].empty()) << "thread " << t << " differs on "
                                                                         << ::testing::PrintToString(mismatches[t]);
}

// One long-lived filter per thread whose points are replaced again and again
// while the other threads do the same with theirs.
TEST_F(ThreadsTest, LongLivedFiltersKeepTheirOwnPoints) {
  std::vector<std::vector<std::string>> mismatches(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      TParamFilter* filter = CreateInstance();
      start.arrive_and_wait();
      for (std::size_t step = 0; step < cases->size(); ++step) {
        const std::size_t index = (static_cast<std::size_t>(t) * 5 + step) % cases->size();
        const golden::Case& c = (*cases)[index];
        // A refused text would leave the earlier case's points in force.
        if (c.inPlace || (*expected)[index].text == "REDE NUM0;") continue;
        filter->SetParams(c.params.c_str());
        std::vector<uint8_t> output(c.picture.pixels.size(), 0);
        const int32_t result =
            filter->Process(c.picture.width, c.picture.height, c.picture.pixels.data(), output.data(), 0);
        const Expected& want = (*expected)[index];
        if (filter->GetParams() != want.text || result != want.result || output != want.output)
          mismatches[t].push_back(c.name);
      }
      delete filter;
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(mismatches[t].empty()) << "thread " << t << " differs on "
                                                                         << ::testing::PrintToString(mismatches[t]);
}

} // namespace

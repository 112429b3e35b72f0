// Golden outputs: generated pictures with marks are corrected through the
// filter's own interface and every output byte is hashed. The hashes were
// taken from the engine before any speed work and must never move; a change
// here means some output byte changed. The steps are also run on their own
// with host images of both storage orders, since the pass itself only makes
// bottom-up images.
//
// To print the hashes of the current build (for a port, or after a deliberate
// change of behaviour): REDEYE_GOLDEN_PRINT=1 ./golden_test
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "golden_cases.h"
#include "plain_steps.h"
#include "row_loops.h"
#include "host/EffectImage.h"
#include "host/Image.h"
#include "redeye/FindPupilComponent.h"
#include "redeye/ImageFilter.h"
#include "redeye/MeasureContourLength.h"
#include "redeye/ReduceChroma.h"
#include "redeye/SearchPupilMask.h"
#include "shell/RedEyeFilter.h"

namespace golden {
// Test names carry the case; the parameter itself is not worth printing.
void PrintTo(const Case& goldenCase, std::ostream* out) { *out << goldenCase.name; }
} // namespace golden

namespace {

// Expected hashes, by case and by what was hashed.
const std::map<std::string, uint64_t>& ExpectedHashes() {
  static const std::map<std::string, uint64_t> hashes = {
      {"process/banded_pupil_14", 0xebf7da9d3aed2d93ull},
      {"process/banded_pupil_22", 0x9e30470cbdc6191bull},
      {"process/banded_pupil_3", 0xed189f148ff498e8ull},
      {"process/banded_pupil_8", 0xee8137219c712258ull},
      {"process/dull_pupil", 0xc4c69aec4daca9f3ull},
      {"process/eye_grid", 0x6a1f57d95802eeecull},
      {"process/eyes_at_borders", 0x9a5e46a802c82009ull},
      {"process/marks_outside", 0xc4ee5ba1b44fcf25ull},
      {"process/noisy_blotches", 0x0cf5efc35e3845d2ull},
      {"process/noisy_pupil", 0x973c83865f2a2b0aull},
      {"process/overlapping_in_place", 0x6b9af903c10255a5ull},
      {"process/overlapping_regions", 0x97bf2658052a1b48ull},
      {"process/pale_pupil", 0xb36d59331f66705bull},
      {"process/pinwheel", 0x2ecc6bb9010386b8ull},
      {"process/row_padding_201", 0x2070c72a2dec22e1ull},
      {"process/row_padding_202", 0x981953628ac881b6ull},
      {"process/row_padding_203", 0xcc6883e5249f7d60ull},
      {"process/same_eye_twice", 0xa609ab0c759a4066ull},
      {"process/seed_on_skin", 0x0341ebe3acbeda97ull},
      {"process/single_eye", 0x1d461e2c41320737ull},
      {"process/small_and_large_pupils", 0x5c03b45b84402601ull},
      {"process/tiny_1x1", 0x9f4dda46610e1528ull},
      {"process/tiny_3x9", 0x623579a5f8d7901full},
      {"process/tiny_5x5", 0xaf91b04c9d78ccebull},
      {"process/tiny_61x5", 0x037b9850e81f9fb3ull},
      {"process/tiny_6x6", 0xbf9449b4f34caf4dull},
      {"process/tiny_7x40", 0xdae6b9c0f57f5fc0ull},
      {"process/warm_skin_everywhere", 0x1c95ebb3fc9838ebull},
      {"steps_bottom_up/banded_pupil_14", 0x9740854cdf237f6bull},
      {"steps_bottom_up/banded_pupil_22", 0xf2b16b7b778248f2ull},
      {"steps_bottom_up/banded_pupil_3", 0x9c51866004cb2107ull},
      {"steps_bottom_up/banded_pupil_8", 0x1f9bb4316616b4b6ull},
      {"steps_bottom_up/dull_pupil", 0x975a71662e331cdbull},
      {"steps_bottom_up/eye_grid", 0xb6a78183c4fe3cf3ull},
      {"steps_bottom_up/eyes_at_borders", 0xa6141834b4c103b2ull},
      {"steps_bottom_up/marks_outside", 0xdc4cce99da3b50b4ull},
      {"steps_bottom_up/noisy_blotches", 0x963ac729c153d541ull},
      {"steps_bottom_up/noisy_pupil", 0xb0d26b6dfe23b56full},
      {"steps_bottom_up/overlapping_in_place", 0xf7a62899666146e0ull},
      {"steps_bottom_up/overlapping_regions", 0xe2a788749129f8a5ull},
      {"steps_bottom_up/pale_pupil", 0xbdeef5d475a47fe5ull},
      {"steps_bottom_up/pinwheel", 0xf35428951ad01ccbull},
      {"steps_bottom_up/row_padding_201", 0xb6937013026e0fd9ull},
      {"steps_bottom_up/row_padding_202", 0x09b4cdfa6d255cceull},
      {"steps_bottom_up/row_padding_203", 0xfb4fe67bcc3483f8ull},
      {"steps_bottom_up/same_eye_twice", 0xcd0362e904311299ull},
      {"steps_bottom_up/seed_on_skin", 0x7410fff307df5bb6ull},
      {"steps_bottom_up/single_eye", 0x4ed92d29827f917aull},
      {"steps_bottom_up/small_and_large_pupils", 0x067c5306bee5f8c6ull},
      {"steps_bottom_up/tiny_1x1", 0xde1b680cc12c9a10ull},
      {"steps_bottom_up/tiny_3x9", 0x2d8cdf9184cecd1dull},
      {"steps_bottom_up/tiny_5x5", 0x96c292b6e0e4c926ull},
      {"steps_bottom_up/tiny_61x5", 0x0173f9b19dea164eull},
      {"steps_bottom_up/tiny_6x6", 0x940c6f7025ee246full},
      {"steps_bottom_up/tiny_7x40", 0xb6a8dad359e65db6ull},
      {"steps_bottom_up/warm_skin_everywhere", 0x6d12e90f88a6d1acull},
      {"steps_top_down/banded_pupil_14", 0x9740854cdf237f6bull},
      {"steps_top_down/banded_pupil_22", 0xf2b16b7b778248f2ull},
      {"steps_top_down/banded_pupil_3", 0x9c51866004cb2107ull},
      {"steps_top_down/banded_pupil_8", 0x1f9bb4316616b4b6ull},
      {"steps_top_down/dull_pupil", 0x975a71662e331cdbull},
      {"steps_top_down/eye_grid", 0xf6b1294819dacb4cull},
      {"steps_top_down/eyes_at_borders", 0xa6141834b4c103b2ull},
      {"steps_top_down/marks_outside", 0xdc4cce99da3b50b4ull},
      {"steps_top_down/noisy_blotches", 0xc8f2ccf6347861f4ull},
      {"steps_top_down/noisy_pupil", 0xb0d26b6dfe23b56full},
      {"steps_top_down/overlapping_in_place", 0xf7a62899666146e0ull},
      {"steps_top_down/overlapping_regions", 0xe2a788749129f8a5ull},
      {"steps_top_down/pale_pupil", 0xbdeef5d475a47fe5ull},
      {"steps_top_down/pinwheel", 0xf35428951ad01ccbull},
      {"steps_top_down/row_padding_201", 0xb6937013026e0fd9ull},
      {"steps_top_down/row_padding_202", 0x09b4cdfa6d255cceull},
      {"steps_top_down/row_padding_203", 0xfb4fe67bcc3483f8ull},
      {"steps_top_down/same_eye_twice", 0xcd0362e904311299ull},
      {"steps_top_down/seed_on_skin", 0x7410fff307df5bb6ull},
      {"steps_top_down/single_eye", 0x4ed92d29827f917aull},
      {"steps_top_down/small_and_large_pupils", 0x067c5306bee5f8c6ull},
      {"steps_top_down/tiny_1x1", 0xde1b680cc12c9a10ull},
      {"steps_top_down/tiny_3x9", 0x2d8cdf9184cecd1dull},
      {"steps_top_down/tiny_5x5", 0x96c292b6e0e4c926ull},
      {"steps_top_down/tiny_61x5", 0x0173f9b19dea164eull},
      {"steps_top_down/tiny_6x6", 0x940c6f7025ee246full},
      {"steps_top_down/tiny_7x40", 0xb6a8dad359e65db6ull},
      {"steps_top_down/warm_skin_everywhere", 0x6d12e90f88a6d1acull},
  };
  return hashes;
}

// Hash input in a fixed byte order, whatever the platform.
class Hasher {
public:
  void Bytes(const void* data, std::size_t size) { hash = golden::Fnv1a64(data, size, hash); }
  void Int(int64_t value) {
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
    Bytes(bytes, 8);
  }
  void Float(float value) { Int(std::bit_cast<uint32_t>(value)); }
  // The picture rows of an image, top to bottom, without the row padding.
  void Rows(host::TImage& image) {
    const std::size_t rowBytes = static_cast<std::size_t>(image.GetWidth() * image.GetBitsPerPixel() / 8);
    for (long row = 0; row < image.GetHeight(); ++row) Bytes(image.GetLine(row), rowBytes);
  }
  uint64_t Value() const { return hash; }

private:
  uint64_t hash = 14695981039346656037ull;
};

struct Outcome {
  std::string key;
  uint64_t hash;
};

std::vector<Outcome>& Computed() {
  static std::vector<Outcome> computed;
  return computed;
}

void CheckHash(const std::string& key, uint64_t hash) {
  Computed().push_back({key, hash});
  const auto& expected = ExpectedHashes();
  const auto found = expected.find(key);
  ASSERT_NE(found, expected.end()) << "no golden hash for " << key;
  char text[64];
  std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(hash));
  EXPECT_EQ(found->second, hash) << key << " now hashes to " << text;
}

// The whole pass through the module's interface: CreateInstance, SetParams, Process.
uint64_t ProcessHash(const golden::Case& goldenCase) {
  std::unique_ptr<TParamFilter> filter(CreateInstance());
  EXPECT_NE(filter, nullptr);
  if (!filter) return 0;
  filter->SetParams(goldenCase.params.c_str());
  const golden::Picture& picture = goldenCase.picture;
  std::vector<uint8_t> source = picture.pixels;
  std::vector<uint8_t> destination(source.size(), 0xa5);
  int32_t result;
  if (goldenCase.inPlace) {
    result = filter->Process(picture.width, picture.height, source.data(), source.data(), 0);
    destination = source;
  } else {
    result = filter->Process(picture.width, picture.height, source.data(), destination.data(), 0);
    EXPECT_EQ(source, picture.pixels) << "the source was written";
  }
  Hasher hasher;
  hasher.Int(result);
  hasher.Bytes(destination.data(), destination.size());
  return hasher.Value();
}

// The region the pass cuts around a mark, as left, top, right, bottom.
host::RECT RegionAround(const golden::Picture& picture, golden::Mark mark) {
  return {std::max(0, mark.x - 50), std::max(0, mark.y - 50), std::min(picture.width, mark.x + 50),
          std::min(picture.height, mark.y + 50)};
}

// The steps on their own, with every image stored bottom-up (positive signed
// height) or top-down (negative), for every mark inside the picture:
// SearchPupilMask and the mask it leaves; FindPupilComponent and
// MeasureContourLength on raw redness masks at three thresholds; the blur
// and ReduceChroma on the search's mask.
uint64_t StepsHash(const golden::Case& goldenCase, bool topDown) {
  golden::Picture picture = goldenCase.picture;
  Hasher hasher;
  for (const golden::Mark& mark : goldenCase.marks) {
    if (!picture.Inside(mark.x, mark.y)) continue;
    const host::RECT region = RegionAround(picture, mark);
    const long width = region.right - region.left, height = region.bottom - region.top;
    const long signedHeight = topDown ? -height : height;
    const int32_t seedX = mark.x - region.left, seedY = mark.y - region.top;

    host::TImage colour;
    colour.Create(width, signedHeight, 24);
    for (long row = 0; row < height; ++row)
      std::memcpy(colour.GetLine(row), picture.At(region.left, region.top + static_cast<int>(row)),
                  static_cast<std::size_t>(width) * 3);

    host::TImage mask;
    mask.Create(width, signedHeight, 8);
    const bool accepted = redeye::SearchPupilMask(colour, mask, seedX, seedY);
    hasher.Int(accepted);
    hasher.Rows(mask);

    // Raw masks hold 255 where the redness reaches the threshold and, to
    // exercise labels given on input, 100 where it lies just below.
    for (float threshold : {2.0f, 1.0f, 0.4f}) {
      host::TImage raw;
      raw.Create(width, signedHeight, 8);
      for (long row = 0; row < height; ++row) {
        const uint8_t* pixel = colour.GetLine(row);
        uint8_t* out = raw.GetLine(row);
        for (long x = 0; x < width; ++x, pixel += 3) {
          const double redness = redeye::RednessRatio(pixel[2], pixel[1], pixel[0]);
          out[x] = redness >= threshold ? 255 : (redness >= threshold * 0.9f ? 100 : 0);
        }
      }
      hasher.Float(redeye::MeasureContourLength(raw));
      hasher.Int(redeye::FindPupilComponent(raw, seedX, seedY));
      hasher.Rows(raw);
      hasher.Float(redeye::MeasureContourLength(raw));
    }

    host::TEffectImage::Blur(mask, 2, 2);
    hasher.Rows(mask);
    redeye::ReduceChroma(picture.width, picture.height, picture.pixels.data(), mask, &region);
  }
  hasher.Bytes(picture.pixels.data(), picture.pixels.size());
  return hasher.Value();
}

class GoldenOutput : public testing::TestWithParam<golden::Case> {};

TEST_P(GoldenOutput, ProcessOutputKeepsItsHash) {
  CheckHash("process/" + GetParam().name, ProcessHash(GetParam()));
}

TEST_P(GoldenOutput, StepsKeepTheirHashOnBottomUpImages) {
  CheckHash("steps_bottom_up/" + GetParam().name, StepsHash(GetParam(), false));
}

TEST_P(GoldenOutput, StepsKeepTheirHashOnTopDownImages) {
  CheckHash("steps_top_down/" + GetParam().name, StepsHash(GetParam(), true));
}

// The plain, SSE2 and AVX2 row loops (those this build and processor have)
// give the same outputs.
TEST_P(GoldenOutput, EveryKindOfRowLoopsKeepsTheHashes) {
  for (redeye::RowLoops kind : rowloops::Available()) {
    SCOPED_TRACE(rowloops::Name(kind));
    rowloops::Using use(kind);
    CheckHash("process/" + GetParam().name, ProcessHash(GetParam()));
    CheckHash("steps_bottom_up/" + GetParam().name, StepsHash(GetParam(), false));
    CheckHash("steps_top_down/" + GetParam().name, StepsHash(GetParam(), true));
  }
}

// The pass written out plainly (plain_steps.h), which the fuzz target holds
// the engine to, gives the hashed bytes on every case: so its transcription
// is checked where the bytes are known.
TEST_P(GoldenOutput, PlainStepsGiveTheSameBytes) {
  const golden::Case& goldenCase = GetParam();
  TRedEyeFilter filter;
  filter.SetParams(goldenCase.params.c_str());
  std::vector<plain::Point> points;
  for (uint32_t i = 0; i < filter.GetPointCount(); ++i)
    points.push_back({filter.GetPoints()[i].x, filter.GetPoints()[i].y});
  const golden::Picture& picture = goldenCase.picture;
  std::vector<uint8_t> engine(picture.pixels.size()), plainBytes(picture.pixels.size());
  if (goldenCase.inPlace) {
    engine = plainBytes = picture.pixels;
    filter.Process(picture.width, picture.height, engine.data(), engine.data(), 0);
    plain::CorrectionPass(picture.width, picture.height, plainBytes.data(), plainBytes.data(), points);
  } else {
    filter.Process(picture.width, picture.height, picture.pixels.data(), engine.data(), 0);
    plain::CorrectionPass(picture.width, picture.height, picture.pixels.data(), plainBytes.data(), points);
  }
  EXPECT_TRUE(engine == plainBytes);
}

// The cases are meant to reach particular paths (accepted at a given
// attempt, the fallback at a given radius); this keeps a change of the
// generator or the engine from quietly losing one.
TEST_P(GoldenOutput, CaseReachesTheIntendedPath) {
  const golden::Case& goldenCase = GetParam();
  TRedEyeFilter filter;
  filter.SetParams(goldenCase.params.c_str());
  std::vector<redeye::EyeReport> reports(filter.GetPointCount());
  std::vector<uint8_t> destination(goldenCase.picture.pixels.size());
  filter.ProcessWithReport(goldenCase.picture.width, goldenCase.picture.height, goldenCase.picture.pixels.data(),
                           destination.data(), reports.data());
  int accepted = 0, fallback = 0;
  for (std::size_t i = 0; i < reports.size(); ++i) {
    const redeye::EyeReport& report = reports[i];
    if (i < goldenCase.marks.size()) {
      EXPECT_EQ(report.seedColumn, goldenCase.marks[i].x) << "mark " << i;
      EXPECT_EQ(report.seedRow, goldenCase.marks[i].y) << "mark " << i;
    }
    if (report.outcome == redeye::EyeOutcome::PupilFound) {
      ++accepted;
      if (goldenCase.acceptedAttempt >= 0) {
        EXPECT_EQ(report.search.attempt, goldenCase.acceptedAttempt) << i;
      }
    } else if (report.outcome == redeye::EyeOutcome::DiscFallback) {
      ++fallback;
      if (goldenCase.fallbackRadius > 0) {
        EXPECT_EQ(report.discRadius, goldenCase.fallbackRadius) << i;
      }
    }
  }
  switch (goldenCase.expect) {
  case golden::Expect::Any: break;
  case golden::Expect::Accepted: EXPECT_EQ(fallback, 0); EXPECT_GT(accepted, 0); break;
  case golden::Expect::Fallback: EXPECT_EQ(accepted, 0); EXPECT_GT(fallback, 0); break;
  case golden::Expect::Mixed: EXPECT_GT(accepted, 0); EXPECT_GT(fallback, 0); break;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, GoldenOutput, testing::ValuesIn(golden::MakeCases()),
                         [](const testing::TestParamInfo<golden::Case>& info) { return info.param.name; });

// Together the cases reach every fallback radius class and both ends of the
// schedule, so an optimisation of any of these paths is checked.
TEST(GoldenCoverage, CasesReachAcceptedAndFallbackAtSeveralRadii) {
  std::map<int, int> radii;
  std::map<int, int> attempts;
  for (const golden::Case& goldenCase : golden::MakeCases()) {
    TRedEyeFilter filter;
    filter.SetParams(goldenCase.params.c_str());
    std::vector<redeye::EyeReport> reports(filter.GetPointCount());
    std::vector<uint8_t> destination(goldenCase.picture.pixels.size());
    filter.ProcessWithReport(goldenCase.picture.width, goldenCase.picture.height,
                             goldenCase.picture.pixels.data(), destination.data(), reports.data());
    for (const auto& report : reports) {
      if (report.outcome == redeye::EyeOutcome::DiscFallback) ++radii[report.discRadius];
      if (report.outcome == redeye::EyeOutcome::PupilFound) ++attempts[report.search.attempt];
    }
  }
  EXPECT_GE(radii.size(), 4u);
  EXPECT_TRUE(radii.count(1));
  EXPECT_TRUE(radii.count(29));
  EXPECT_GE(attempts.size(), 3u);
  EXPECT_TRUE(attempts.count(0));
}

class PrintHashes : public testing::Environment {
public:
  void TearDown() override {
    if (std::getenv("REDEYE_GOLDEN_PRINT") == nullptr) return;
    for (const Outcome& outcome : Computed())
      std::printf("{\"%s\", 0x%016llxull},\n", outcome.key.c_str(), static_cast<unsigned long long>(outcome.hash));
  }
};

const auto* const printHashes = testing::AddGlobalTestEnvironment(new PrintHashes);

} // namespace

// Benchmarks of the correction pass and its steps. Run through bench/run,
// which prints the medians of repeated runs as a short table; any Google
// Benchmark flag may be added (--benchmark_filter, --benchmark_out, ...).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "golden_cases.h"
#include "host/EffectImage.h"
#include "host/Image.h"
#include "host/Ipl.h"
#include "redeye/CorrectEye.h"
#include "redeye/FindPupilComponent.h"
#include "redeye/MeasureContourLength.h"
#include "redeye/ReduceChroma.h"
#include "redeye/SearchPupilMask.h"
#include "shell/RedEyeFilter.h"

namespace {

using golden::Picture;

// ---- The 24-megapixel picture -------------------------------------------

constexpr int kLargeWidth = 6000;
// A row of 6000 pixels takes 18000 bytes, already a multiple of four, so a DIB needs no padding.
// The buffer comes to 72,000,000 bytes, far more than common caches hold, so the large rows mostly
// measure memory traffic.
constexpr int kLargeHeight = 4000;

// One scene serves all large benchmarks. They read the source and overwrite the same destination,
// so no benchmark may rely on what an earlier one left there.
struct LargeScene {
  Picture source;
  std::vector<uint8_t> destination;
  std::vector<golden::Mark> eyes;  // 20 eyes; the 2-eye run uses the first two
};

// The scene is built on the first call and then shared. It is never deleted, so references to it
// stay valid until the program ends. The fixed seed gives the same picture in every run, which
// keeps results comparable. main calls this before it registers anything, so the building never
// falls into a timed loop.
LargeScene& Large() {
  static LargeScene* scene = [] {
    auto* made = new LargeScene;
    made->source = Picture(kLargeWidth, kLargeHeight);
    golden::Random random(2024);
    // Skin without per-pixel noise for speed, then noisy patches around the eyes.
    for (int y = 0; y < kLargeHeight; ++y)
      for (int x = 0; x < kLargeWidth; ++x) {
        uint8_t* pixel = made->source.At(x, y);
        // The remainder lies between 0 and 8, so each channel varies by -4 to 4 around the skin
        // colour: at x 1, y 2 the blue term is 13 % 9 - 4 = 0. The cast wraps instead of clamping,
        // so the skin's channels need at least 4 levels of room at both ends.
        pixel[0] = static_cast<uint8_t>(golden::kSkin.blue + (x * 7 + y * 3) % 9 - 4);
        pixel[1] = static_cast<uint8_t>(golden::kSkin.green + (x * 5 + y * 11) % 9 - 4);
        pixel[2] = static_cast<uint8_t>(golden::kSkin.red + (x * 3 + y * 7) % 9 - 4);
      }
    for (int row = 0; row < 4; ++row)
      for (int column = 0; column < 5; ++column) {
        // Centres lie 1200 apart across and 1000 down before a shift of up to 100 px, so
        // neighbours stay at least 800 px apart and their regions of 100 by 100 pixels never
        // overlap. Columns stay within 500 to 5500 and rows within 400 to 3600, so no region is
        // cut by the border.
        const int x = 600 + column * 1200 + random.Between(-100, 100);
        const int y = 500 + row * 1000 + random.Between(-100, 100);
        // The patch must be painted before the eye, or it would cover it. All draws come from one
        // generator, so adding, removing or reordering a draw changes every eye after it, and with
        // it the figures of the large rows.
        golden::Box(made->source, x - 60, y - 60, x + 60, y + 60, golden::kSkin, random, 5);
        golden::Eye(made->source, x, y, random.Between(6, 14), golden::kPupil, random);
        made->eyes.push_back({x, y});
      }
    // Filling the buffer writes to all of its memory pages, so the first timed copy does not pay
    // for the system handing them out.
    made->destination.assign(made->source.pixels.size(), 0);
    return made;
  }();
  return *scene;
}

// The marks are in pixels of the large picture, so its size has to go along with them; the text
// fits no other picture.
std::string PointText(const std::vector<golden::Mark>& marks) {
  return golden::ParamText(marks, kLargeWidth, kLargeHeight);
}

void BareCopy(benchmark::State& state) {
  LargeScene& scene = Large();
  for (auto _ : state) {
    // The two calls after the copy make the compiler assume that the destination is read, so it
    // may not drop or shorten a copy whose result nobody uses.
    std::memcpy(scene.destination.data(), scene.source.pixels.data(), scene.source.pixels.size());
    benchmark::DoNotOptimize(scene.destination.data());
    benchmark::ClobberMemory();
  }
  // Gives the library the total bytes of all iterations, from which it derives a throughput.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(scene.source.pixels.size()));
}

// An empty text leaves SetParams uncalled, which gives the row without points. The filter is set
// up once before the loop, so parsing the text is not part of the time. Process is called through
// a reference to the base class.
void ProcessLarge(benchmark::State& state, const std::string& params) {
  LargeScene& scene = Large();
  TRedEyeFilter filter;
  if (!params.empty()) filter.SetParams(params.c_str());
  TImageFilter& asHost = filter;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        asHost.Process(kLargeWidth, kLargeHeight, scene.source.pixels.data(), scene.destination.data(), 0));
    benchmark::ClobberMemory();
  }
}

// Process and the bare copy timed back to back in every iteration; the
// median of the per-iteration ratios is robust against the machine's load
// changing over the run, which shifts both halves of a pair alike.
void PairedRatio(benchmark::State& state, const std::string& params) {
  // Each iteration yields one ratio: a copy of 10.0 ms followed by a Process of 10.4 ms gives
  // 1.04. Both write the same destination, so they meet the same memory.
  LargeScene& scene = Large();
  TRedEyeFilter filter;
  filter.SetParams(params.c_str());
  TImageFilter& asHost = filter;
  std::vector<double> ratios;
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    const auto start = Clock::now();
    std::memcpy(scene.destination.data(), scene.source.pixels.data(), scene.source.pixels.size());
    // Keeps the stores of the copy in front of the next clock reading. Without it the compiler
    // could move work from one half of the pair into the other.
    benchmark::ClobberMemory();
    // One reading ends the copy and starts Process, so no time between the halves goes uncounted.
    const auto copied = Clock::now();
    benchmark::DoNotOptimize(
        asHost.Process(kLargeWidth, kLargeHeight, scene.source.pixels.data(), scene.destination.data(), 0));
    benchmark::ClobberMemory();
    const auto processed = Clock::now();
    const double copySeconds = std::chrono::duration<double>(copied - start).count();
    const double processSeconds = std::chrono::duration<double>(processed - copied).count();
    ratios.push_back(processSeconds / copySeconds);
    // The benchmark is registered with manual time, so the library takes this sum as the
    // iteration's length when it decides how many iterations to run.
    state.SetIterationTime(copySeconds + processSeconds);
  }
  std::sort(ratios.begin(), ratios.end());
  // For an even number of ratios this is the upper of the two middle ones. The reporter looks the
  // counter up by the name "ratio", so both places must change together.
  state.counters["ratio"] = ratios.empty() ? 0.0 : ratios[ratios.size() / 2];
}

// Process with eyes and Process with a mark outside (its own copy alone)
// timed back to back, in turns first and second: a streamed copy right
// after another one is slower than one after other work, which would
// otherwise count against the second call. The ratio and the time the eyes
// add are the means of the two orders' medians.
void PairedOverOwnCopy(benchmark::State& state, const std::string& params) {
  LargeScene& scene = Large();
  TRedEyeFilter copyOnly;
  // The horizontal position 1.000 is the right edge, one step past the last column, so this filter
  // makes its copy and has no eye to correct.
  copyOnly.SetParams("REDE NUM1 PT1.000,0.500,3.00;");
  TRedEyeFilter filter;
  filter.SetParams(params.c_str());
  TImageFilter& copyHost = copyOnly;
  TImageFilter& asHost = filter;
  // The index is eyesFirst turned into 0 or 1, so the two orders are kept apart until their
  // medians are taken.
  std::vector<double> ratios[2], added[2];
  using Clock = std::chrono::steady_clock;
  bool eyesFirst = false;
  for (auto _ : state) {
    // The references only swap the order of the calls; both filters always work on the same source
    // and destination.
    TImageFilter& first = eyesFirst ? asHost : copyHost;
    TImageFilter& second = eyesFirst ? copyHost : asHost;
    const auto start = Clock::now();
    benchmark::DoNotOptimize(
        first.Process(kLargeWidth, kLargeHeight, scene.source.pixels.data(), scene.destination.data(), 0));
    benchmark::ClobberMemory();
    const auto between = Clock::now();
    benchmark::DoNotOptimize(
        second.Process(kLargeWidth, kLargeHeight, scene.source.pixels.data(), scene.destination.data(), 0));
    benchmark::ClobberMemory();
    const auto end = Clock::now();
    double copySeconds = std::chrono::duration<double>(between - start).count();
    double processSeconds = std::chrono::duration<double>(end - between).count();
    state.SetIterationTime(copySeconds + processSeconds);
    // When the eyes ran first, the first interval is theirs. The swap puts the times back under
    // the right names before ratio and difference are formed. The sum passed on above is the same
    // either way.
    if (eyesFirst) std::swap(copySeconds, processSeconds);
    ratios[eyesFirst].push_back(processSeconds / copySeconds);
    added[eyesFirst].push_back(processSeconds - copySeconds);
    // Switching after each iteration spreads both orders evenly over the run, so a slow drift of
    // the machine reaches them alike.
    eyesFirst = !eyesFirst;
  }
  // Sorts the caller's list in place, which is harmless here because the order of the samples is
  // no longer needed.
  auto median = [](std::vector<double>& values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
  };
  // Medians of 1.02 and 1.04 for the two orders give 1.03, so an extra cost that falls on
  // whichever call comes second largely cancels out.
  state.counters["ratio"] = (median(ratios[0]) + median(ratios[1])) / 2.0;
  state.counters["added"] = (median(added[0]) + median(added[1])) / 2.0;
}

// ---- One eye --------------------------------------------------------------

struct EyeScene {
  // The source, the buffer to correct and the mark belong together: the point is given as
  // fractions of this source's size, and the destination must be as large as the source.
  Picture source;
  std::vector<uint8_t> destination;
  redeye::EyePoint point{};
};

EyeScene MakeTypicalEye() {
  EyeScene scene;
  scene.source = golden::Skin(200, 200, 7);
  golden::Random random(8);
  golden::Eye(scene.source, 100, 100, 10, golden::kPupil, random);
  // CorrectEye is called here without the pass around it, so the copy that the pass would make is
  // made by hand.
  scene.destination = scene.source.pixels;
  // The half pixel aims at the middle of pixel 100: 100.5 / 200 is 0.5025, which leads back to
  // 100.5 and not to a value that rounding could push down to 99.
  scene.point = {100.5f / 200.0f, 100.5f / 200.0f, 3.0f};
  return scene;
}

// Differs from the typical eye only in the seeds and in the pinwheel drawn in place of an eye, so
// the two rows compare the same work on different contents.
EyeScene MakeWorstEye() {
  EyeScene scene;
  scene.source = golden::Skin(200, 200, 9);
  golden::Random random(10);
  golden::Pinwheel(scene.source, 100, 100, random);
  scene.destination = scene.source.pixels;
  scene.point = {100.5f / 200.0f, 100.5f / 200.0f, 3.0f};
  return scene;
}

// Other windows where all 20 masks differ and every attempt is refused:
// redness (in hundredths, 10 to 450) falling off from the centre in rings,
// and rising along the diagonal. Their masks are wider than the pinwheel's
// and keep grey bytes through them, so each attempt's labelling has more
// rows with live entries.
EyeScene MakeSlopedEye(int (*redness)(int dx, int dy), uint32_t seed) {
  // Only the window from 50 to 149 is repainted, the 100 by 100 pixels around the mark; the skin
  // outside it stays. redness receives offsets from the mark, from -50 to 49 on both axes.
  EyeScene scene;
  scene.source = golden::Skin(200, 200, seed);
  golden::Random random(seed + 1);
  for (int y = 50; y < 150; ++y)
    for (int x = 50; x < 150; ++x) {
      // Green is drawn before blue, as declarators are evaluated from left to right, so a seed
      // always gives the same picture.
      const int green = 60 + random.Between(-3, 3), blue = 60 + random.Between(-3, 3);
      // red = sqrt(redness * (green^2 + blue^2 + 1)), rounded up, as the pinwheel's
      const long long target = static_cast<long long>(redness(x - 100, y - 100)) * (green * green + blue * blue + 1);
      // Finds the smallest red that reaches the wanted redness. With green and blue at 60 the sum
      // is 7201; redness 100 then needs red squared of at least 7201, and 85 is the first to do
      // so, as 84 squared is 7056. Even redness 450 needs only 181 there, so the stop at 255 does
      // not flatten the slope.
      int red = 0;
      while (red < 255 && static_cast<long long>(red) * red * 100 < target) ++red;
      scene.source.Set(x, y, {blue, green, red});
    }
  scene.destination = scene.source.pixels;
  scene.point = {100.5f / 200.0f, 100.5f / 200.0f, 3.0f};
  return scene;
}

// At the centre the value is 450. At the corner -50, -50 the squared distance is 5000, which takes
// off the full 440 and leaves 10. The lambda must capture nothing, or it would not convert to the
// function pointer.
EyeScene MakeRingsEye() {
  return MakeSlopedEye([](int dx, int dy) { return 450 - (dx * dx + dy * dy) * 440 / 5000; }, 13);
}

// dx + dy + 100 runs from 0 in one corner to 198 in the opposite one, so the value runs from 10 to
// 450, with 232 at the mark.
EyeScene MakeDiagonalEye() {
  return MakeSlopedEye([](int dx, int dy) { return 10 + (dx + dy + 100) * 440 / 198; }, 15);
}

// A window red all over (a close-up of the pupil): every threshold gives the
// same mask, all 20 are refused, and the disc grows to its last radius.
EyeScene MakeAllRedEye() {
  EyeScene scene;
  scene.source = golden::Skin(200, 200, 11);
  golden::Random random(12);
  // The window's far corner is about 71 px from the mark, so a disc of radius 80 covers all of it
  // and no skin shows.
  golden::Disc(scene.source, 100, 100, 80, golden::kPupil, random, 0);
  scene.destination = scene.source.pixels;
  scene.point = {100.5f / 200.0f, 100.5f / 200.0f, 3.0f};
  return scene;
}

// The scene is a local that owns both buffers, and the image only points into them, so it must
// outlive the loop. The destination is not restored between iterations: from the second call on it
// already holds the previous result.
void PerEye(benchmark::State& state, EyeScene (*make)()) {
  EyeScene scene = make();
  const redeye::PassImage image = redeye::MakePassImage(scene.source.width, scene.source.height,
                                                        scene.source.pixels.data(), scene.destination.data());
  for (auto _ : state) benchmark::DoNotOptimize(redeye::CorrectEye(image, scene.point));
}

// ---- Steps on a 100 by 100 region -----------------------------------------

// The region around the typical eye as the pass makes it: colour and mask
// images of 100 by 100 pixels, bottom-up.
struct RegionScene {
  // Cut from the source once and only read by the steps.
  host::TImage colour;
  // Scratch space that several steps write to, so a step that needs certain contents must fill it
  // first and may not expect what another left.
  host::TImage mask;
  host::TImage pupil;     // the accepted pupil mask, 255 on 0
  host::TImage softened;  // the pupil after the blur
  // Owns the whole 200 by 200 picture, which ReduceChroma needs, as it works on the picture and
  // not on the cut-out.
  EyeScene eye;
  // Right and bottom are exclusive, so this is 100 by 100 pixels. With 50 rows left over on either
  // side, the numbers are the same whether rows are counted from the top or from the bottom.
  host::RECT region{50, 50, 150, 150};
};

// The cache is keyed by the maker's address, so each kind of eye is built and searched once,
// however many benchmarks or repetitions ask for it. The scenes sit behind pointers, so a returned
// reference stays valid when others are added.
RegionScene& Region(EyeScene (*make)()) {
  static std::map<EyeScene (*)(), std::unique_ptr<RegionScene>> scenes;
  auto& slot = scenes[make];
  if (slot) return *slot;
  slot = std::make_unique<RegionScene>();
  RegionScene& scene = *slot;
  scene.eye = make();
  scene.colour.Create(100, 100, 24);
  // 300 bytes are 100 pixels of three channels. Starting at column 50 and row 50 puts the mark at
  // 50, 50 of the region, the position passed to the steps.
  for (int row = 0; row < 100; ++row)
    std::memcpy(scene.colour.GetLine(row), scene.eye.source.At(50, 50 + row), 300);
  scene.mask.Create(100, 100, 8);
  scene.pupil.Create(100, 100, 8);
  // The search fills the pupil mask that the later steps take as input, so it has to run before
  // the mask is copied and blurred.
  redeye::SearchPupilMask(scene.colour, scene.pupil, 50, 50);
  scene.softened.Create(100, 100, 8);
  // Blur works in place, so it gets a copy; the unblurred mask is still needed by the component,
  // contour and blur steps.
  std::memcpy(scene.softened.GetBits(), scene.pupil.GetBits(), static_cast<std::size_t>(scene.pupil.GetSize()));
  host::TEffectImage::Blur(scene.softened, 2, 2);
  return scene;
}

// The region is fetched before the loop, so building it is not timed. The result goes to the
// scratch mask, which leaves the accepted pupil mask untouched.
void StepSearch(benchmark::State& state, EyeScene (*make)()) {
  RegionScene& scene = Region(make);
  for (auto _ : state) benchmark::DoNotOptimize(redeye::SearchPupilMask(scene.colour, scene.mask, 50, 50));
}

// The step changes its mask, so every iteration must start from a fresh copy, or later ones would
// measure an already processed mask. The copy of 100 by 100 bytes is inside the timed part, as the
// row's label says.
void StepFindPupilComponent(benchmark::State& state) {
  RegionScene& scene = Region(MakeTypicalEye);
  const std::size_t size = static_cast<std::size_t>(scene.pupil.GetSize());
  for (auto _ : state) {
    std::memcpy(scene.mask.GetBits(), scene.pupil.GetBits(), size);  // restores the input
    benchmark::DoNotOptimize(redeye::FindPupilComponent(scene.mask, 50, 50));
  }
}

void StepMeasureContourLength(benchmark::State& state) {
  RegionScene& scene = Region(MakeTypicalEye);
  for (auto _ : state) benchmark::DoNotOptimize(redeye::MeasureContourLength(scene.pupil));
}

// ReduceChroma changes the picture in place, and a second pass would meet colours already reduced.
// The whole picture is therefore put back each time, 200 by 200 pixels of three bytes or 120,000
// bytes, which is timed too.
void StepReduceChroma(benchmark::State& state) {
  RegionScene& scene = Region(MakeTypicalEye);
  EyeScene& eye = scene.eye;
  for (auto _ : state) {
    std::memcpy(eye.destination.data(), eye.source.pixels.data(), eye.source.pixels.size());  // restores
    redeye::ReduceChroma(eye.source.width, eye.source.height, eye.destination.data(), scene.softened,
                         &scene.region);
    benchmark::ClobberMemory();
  }
}

void StepBlur(benchmark::State& state) {
  RegionScene& scene = Region(MakeTypicalEye);
  const std::size_t size = static_cast<std::size_t>(scene.pupil.GetSize());
  for (auto _ : state) {
    std::memcpy(scene.mask.GetBits(), scene.pupil.GetBits(), size);
    benchmark::DoNotOptimize(host::TEffectImage::Blur(scene.mask, 2, 2));
  }
}

void StepDilate(benchmark::State& state) {
  RegionScene& scene = Region(MakeTypicalEye);
  // The wrappers are made before the loop, so only the dilation is timed. It reads the softened
  // mask and writes to the scratch mask, so its input stays the same and needs no restoring.
  host::TIplImage source(&scene.softened);
  host::TIplImage destination(&scene.mask);
  for (auto _ : state) {
    host::iplDilate(source, destination, 2);
    benchmark::ClobberMemory();
  }
}

// ---- Parameter text ---------------------------------------------------------

std::string HundredEyeText() {
  std::vector<golden::Mark> marks;
  // The steps 37 and 53 share no factor with 1000, so the hundred marks are all different and
  // scattered: mark 30 lands on 110, 590.
  for (int i = 0; i < 100; ++i) marks.push_back({(i * 37) % 1000, (i * 53) % 1000});
  return golden::ParamText(marks, 1000, 1000);
}

// The text is made once outside the loop, and the same filter takes it again in each iteration.
void TextSetParams(benchmark::State& state) {
  const std::string text = HundredEyeText();
  TRedEyeFilter filter;
  for (auto _ : state) benchmark::DoNotOptimize(filter.SetParams(text.c_str()));
}

void TextGetParams(benchmark::State& state) {
  const std::string text = HundredEyeText();
  TRedEyeFilter filter;
  // The text must be set first, so that there are a hundred eyes to write out; this is not timed.
  filter.SetParams(text.c_str());
  for (auto _ : state) benchmark::DoNotOptimize(filter.GetParams());
}

// ---- The table --------------------------------------------------------------

// What the scenes reach, so the table says when a scene no longer measures
// what its label claims.
std::string DescribeEye(EyeScene (*make)()) {
  // Makes a fresh scene and runs one untimed CorrectEye with a report, so the label tells what
  // this build does with the scene, not what was expected of it.
  EyeScene scene = make();
  const redeye::PassImage image = redeye::MakePassImage(scene.source.width, scene.source.height,
                                                        scene.source.pixels.data(), scene.destination.data());
  redeye::EyeReport report;
  redeye::CorrectEye(image, scene.point, &report);
  char text[96];
  if (report.outcome == redeye::EyeOutcome::PupilFound)
    std::snprintf(text, sizeof text, "accepted at attempt %d", report.search.attempt);
  else if (report.outcome == redeye::EyeOutcome::DiscFallback)
    std::snprintf(text, sizeof text, "20 refused, disc radius %d", report.discRadius);
  else
    std::snprintf(text, sizeof text, "skipped");
  return text;
}

// eyeCount may not exceed the 20 eyes of the scene. The report array gets exactly one entry per
// mark in the text, since ProcessWithReport is handed only its address and no length.
std::string DescribeLarge(std::size_t eyeCount) {
  LargeScene& scene = Large();
  std::vector<golden::Mark> marks(scene.eyes.begin(), scene.eyes.begin() + static_cast<long>(eyeCount));
  TRedEyeFilter filter;
  filter.SetParams(PointText(marks).c_str());
  std::vector<redeye::EyeReport> reports(eyeCount);
  filter.ProcessWithReport(kLargeWidth, kLargeHeight, scene.source.pixels.data(), scene.destination.data(),
                           reports.data());
  int accepted = 0, fallback = 0;
  for (const auto& report : reports) {
    // A comparison adds 1 or 0. An eye with neither outcome is in neither count, so the two
    // numbers may add up to less than eyeCount.
    accepted += report.outcome == redeye::EyeOutcome::PupilFound;
    fallback += report.outcome == redeye::EyeOutcome::DiscFallback;
  }
  return std::to_string(accepted) + " accepted, " + std::to_string(fallback) + " fallback";
}

struct Row {
  // Must equal the name under which the benchmark is registered, as the table finds the results by
  // it.
  std::string name;
  std::string label;
  double seconds = -1.0;
};

// Collects results while the benchmarks run and prints nothing itself; main reads the figures
// afterwards through the methods below. Each of them answers -1 for a name that never ran, which
// is how main recognises rows left out by a filter.
class TableReporter : public benchmark::BenchmarkReporter {
public:
  // Returning false would make the library stop before the first benchmark.
  bool ReportContext(const Context&) override { return true; }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const bool aggregate = run.run_type == Run::RT_Aggregate;
      // Leaves before an entry is made, so a failed benchmark looks like one that did not run.
      if (run.error_occurred) continue;
      // function_name is the registered name without the endings the library adds, such as the one
      // for real time, so it matches the names used in main.
      Sample& sample = samples[run.run_name.function_name];
      // The spread of the repetitions: their coefficient of variation.
      if (aggregate && run.aggregate_name == "cv") sample.spread = run.real_accumulated_time;
      // The adjusted time is in the benchmark's own unit, so dividing by the units per second
      // gives seconds: 12.5 in microseconds becomes 0.0000125. The spread above is a plain
      // fraction and needs no such step.
      if (aggregate && run.aggregate_name == "fastest")
        sample.fastest = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      // Of the aggregates only the median goes further, so mean and deviation cannot overwrite it.
      // The spread and the fastest time have to be taken before this line.
      if (aggregate && run.aggregate_name != "median") continue;
      const double seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      const auto ratio = run.counters.find("ratio");
      const auto added = run.counters.find("added");
      if (aggregate) {
        // With repetitions the library also condenses the counters, so the ratio taken here is the
        // median over the repetitions and replaces any value from a single run.
        sample.median = seconds;
        if (ratio != run.counters.end()) sample.ratio = ratio->second.value;
        if (added != run.counters.end()) sample.added = added->second.value;
      } else {
        // Each repetition overwrites the last one's time, while the ratio keeps the first value
        // that arrived. Both matter only until a median comes in.
        sample.single = seconds;
        if (ratio != run.counters.end() && sample.ratio < 0.0) sample.ratio = ratio->second.value;
        if (added != run.counters.end() && sample.added < 0.0) sample.added = added->second.value;
      }
    }
  }
  double Ratio(const std::string& name) const {
    auto found = samples.find(name);
    return found == samples.end() ? -1.0 : found->second.ratio;
  }
  // The seconds a paired row's second call adds to its first; -1 when unknown.
  double Added(const std::string& name) const {
    auto found = samples.find(name);
    return found == samples.end() ? -1.0 : found->second.added;
  }
  // The repetitions' coefficient of variation, as a fraction; -1 when unknown.
  double Spread(const std::string& name) const {
    auto found = samples.find(name);
    return found == samples.end() ? -1.0 : found->second.spread;
  }
  // The fastest repetition's time; -1 when unknown.
  double Fastest(const std::string& name) const {
    auto found = samples.find(name);
    return found == samples.end() ? -1.0 : found->second.fastest;
  }
  // Without repetitions the library sends no median, so the time of the single run stands in for
  // it.
  double Seconds(const std::string& name) const {
    auto found = samples.find(name);
    if (found == samples.end()) return -1.0;
    return found->second.median >= 0.0 ? found->second.median : found->second.single;
  }

private:
  // The -1 marks a figure that has not arrived; a measured time, ratio or spread is not negative.
  struct Sample {
    double median = -1.0;
    double single = -1.0;
    double ratio = -1.0;
    double spread = -1.0;
    double fastest = -1.0;
    double added = -1.0;
  };
  std::map<std::string, Sample> samples;
};

// Both forms are eleven characters wide, so the columns line up: 0.0124 s prints as 12.400 ms and
// 0.0000125 s as 12.50 us. The change comes at one millisecond.
std::string Time(double seconds) {
  char text[32];
  if (seconds < 0.0) return "-";
  if (seconds >= 1e-3) std::snprintf(text, sizeof text, "%8.3f ms", seconds * 1e3);
  else std::snprintf(text, sizeof text, "%8.2f us", seconds * 1e6);
  return text;
}

} // namespace

int main(int argc, char** argv) {
  // Initialize takes the flags it knows out of argv, so whatever the next check still finds is a
  // mistake, and the program ends with 1 before any work.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  LargeScene& scene = Large();
  const std::vector<golden::Mark> two(scene.eyes.begin(), scene.eyes.begin() + 2);
  const std::string outsideText = "REDE NUM1 PT1.000,0.500,3.00;";

  // Real time is used for the large rows, so they are compared by elapsed time and not by
  // processor time.
  benchmark::RegisterBenchmark("copy/memcpy", BareCopy)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("process/no_points", ProcessLarge, std::string())
      ->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("process/copy_only", ProcessLarge, outsideText)
      ->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("process/2_eyes", ProcessLarge, PointText(two))
      ->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("process/20_eyes", ProcessLarge, PointText(scene.eyes))
      ->Unit(benchmark::kMillisecond)->UseRealTime();
  // Writing out the pair type in the first entry fixes the element type, so the others can be
  // plain braces.
  for (auto [name, params] : {std::pair{"paired/copy_only", outsideText}, {"paired/2_eyes", PointText(two)},
                               {"paired/20_eyes", PointText(scene.eyes)}})
    benchmark::RegisterBenchmark(name, PairedRatio, params)->UseManualTime()->Unit(benchmark::kMillisecond);
  for (auto [name, params] : {std::pair{"paired_own/2_eyes", PointText(two)}, {"paired_own/20_eyes", PointText(scene.eyes)}})
    benchmark::RegisterBenchmark(name, PairedOverOwnCopy, params)->UseManualTime()->Unit(benchmark::kMillisecond);
  // On a shared machine the fastest repetition is the steadier per-eye figure: load only ever adds time.
  auto fastest = [](const std::vector<double>& times) { return *std::min_element(times.begin(), times.end()); };
  // The statistic is computed over the repetitions, so it is missing when there is only one. The
  // reporter looks for the name "fastest", so the two must agree.
  benchmark::RegisterBenchmark("eye/typical", PerEye, MakeTypicalEye)
      ->Unit(benchmark::kMicrosecond)->ComputeStatistics("fastest", fastest);
  benchmark::RegisterBenchmark("eye/worst_case", PerEye, MakeWorstEye)
      ->Unit(benchmark::kMicrosecond)->ComputeStatistics("fastest", fastest);
  benchmark::RegisterBenchmark("eye/rings", PerEye, MakeRingsEye)
      ->Unit(benchmark::kMicrosecond)->ComputeStatistics("fastest", fastest);
  benchmark::RegisterBenchmark("eye/diagonal", PerEye, MakeDiagonalEye)
      ->Unit(benchmark::kMicrosecond)->ComputeStatistics("fastest", fastest);
  benchmark::RegisterBenchmark("eye/all_red", PerEye, MakeAllRedEye)
      ->Unit(benchmark::kMicrosecond)->ComputeStatistics("fastest", fastest);
  benchmark::RegisterBenchmark("step/SearchPupilMask_typical", StepSearch, MakeTypicalEye)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("step/SearchPupilMask_worst", StepSearch, MakeWorstEye)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("step/FindPupilComponent", StepFindPupilComponent)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("step/MeasureContourLength", StepMeasureContourLength)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("step/ReduceChroma", StepReduceChroma)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("host/Blur", StepBlur)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("host/iplDilate", StepDilate)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("text/SetParams_100", TextSetParams)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("text/GetParams_100", TextGetParams)->Unit(benchmark::kMicrosecond);

  TableReporter table;
  // Passing the table replaces the library's own display, so nothing but the table below is
  // printed to the console.
  benchmark::RunSpecifiedBenchmarks(&table);

  // This is -1 when a filter left the copy out; the helpers below then give empty text in place of
  // a ratio.
  const double copy = table.Seconds("copy/memcpy");
  // A Process of 10.4 ms over a copy of 10.0 ms gives 1.040x.
  auto ratio = [&](const std::string& name) -> std::string {
    const double seconds = table.Seconds(name);
    if (seconds < 0.0 || copy <= 0.0) return "";
    char text[32];
    std::snprintf(text, sizeof text, "%6.3fx", seconds / copy);
    return text;
  };
  // The limit itself still counts as met. A negative value means unknown: with the copy left out,
  // seconds / copy is a positive time over -1, so no verdict is given.
  auto verdict = [](double value, double limit) -> std::string {
    if (value < 0.0) return "";
    return value <= limit ? "met" : "NOT met";
  };

  // Building the labels runs the scenes once more, after all measuring is done and whether or not
  // a filter left their rows out.
  const std::vector<Row> rows = {
      {"copy/memcpy", "bare memcpy of the buffer"},
      {"process/no_points", "Process, no points (returns at once)"},
      {"process/copy_only", "Process, one mark outside (copy only)"},
      {"process/2_eyes", "Process, 2 eyes (" + DescribeLarge(2) + ")"},
      {"process/20_eyes", "Process, 20 eyes (" + DescribeLarge(20) + ")"},
      {"eye/typical", "typical eye (" + DescribeEye(MakeTypicalEye) + ")"},
      {"eye/worst_case", "worst-case eye (" + DescribeEye(MakeWorstEye) + ")"},
      {"eye/rings", "rings, every mask differs (" + DescribeEye(MakeRingsEye) + ")"},
      {"eye/diagonal", "diagonal slope, likewise (" + DescribeEye(MakeDiagonalEye) + ")"},
      {"eye/all_red", "all-red window (" + DescribeEye(MakeAllRedEye) + ")"},
      {"step/SearchPupilMask_typical", "SearchPupilMask, typical region"},
      {"step/SearchPupilMask_worst", "SearchPupilMask, worst-case region"},
      {"step/FindPupilComponent", "FindPupilComponent (incl. 10 KB restore)"},
      {"step/MeasureContourLength", "MeasureContourLength"},
      {"step/ReduceChroma", "ReduceChroma (incl. 120 KB restore)"},
      {"host/Blur", "TEffectImage::Blur 2,2 (incl. 10 KB restore)"},
      {"host/iplDilate", "iplDilate, 2 iterations"},
      {"text/SetParams_100", "SetParams, 100-eye text"},
      {"text/GetParams_100", "GetParams, 100-eye text"},
  };
  std::printf("\nMedians of the repetitions (real time), +- their coefficient of variation\n\n");
  std::printf("Process on %dx%d Packed DIB (%.0f MB)\n", kLargeWidth, kLargeHeight,
              static_cast<double>(scene.source.pixels.size()) / 1e6);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    // Index 5 is the first row for one eye, so the paired figures, which have no entries in rows,
    // come right after the Process rows. A row added further up would shift this place.
    if (i == 5) {
      std::printf("\n  Paired: the copy and Process timed back to back, median of per-pair ratios\n");
      // An empty third text means that the row has no target, which the test on its first
      // character picks up below.
      const char* paired[][3] = {{"paired/copy_only", "one mark outside (copy only)", ""},
                                 {"paired/2_eyes", "2 eyes", "1.01"},
                                 {"paired/20_eyes", "20 eyes", "1.04"}};
      for (const auto& [name, label, target] : paired) {
        const double value = table.Ratio(name);
        if (value < 0.0) continue;
        std::string extra;
        // The printed target and the limit come from the same text, so they cannot drift apart:
        // 1.012 against "1.01" is not met.
        if (*target != 0) extra = std::string("  target <= ") + target + "x: " + verdict(value, std::atof(target));
        std::printf("  %-58s %8.3fx%s\n", label, value, extra.c_str());
      }
      const char* own[][2] = {{"paired_own/2_eyes", "2 eyes"}, {"paired_own/20_eyes", "20 eyes"}};
      bool ownHeading = false;
      for (const auto& [name, label] : own) {
        const double value = table.Ratio(name);
        if (value < 0.0) continue;
        // The heading waits for the first figure that exists, so it does not stand alone when a
        // filter left both rows out.
        if (!ownHeading) std::printf("\n  Paired with Process's own copy (a mark outside): ratio, time the eyes add\n");
        ownHeading = true;
        std::printf("  %-58s %8.3fx %8.1f us\n", label, value, table.Added(name) * 1e6);
      }
      std::printf("\nPer eye (one CorrectEye call, 100x100 region)\n");
    }
    if (i == 8) std::printf("\nSteps on a 100x100 region\n");
    if (i == 15) std::printf("\nParameter text\n");
    const double seconds = table.Seconds(row.name);
    std::string extra;
    // The two exact names are tested before the general "process/" prefix, which would match them
    // too and lose their targets.
    if (row.name == "process/2_eyes") extra = ratio(row.name) + "  target <= 1.01x: " +
                                              verdict(seconds / copy, 1.01);
    else if (row.name == "process/20_eyes") extra = ratio(row.name) + "  target <= 1.04x: " +
                                                    verdict(seconds / copy, 1.04);
    else if (row.name.rfind("process/", 0) == 0 || row.name == "copy/memcpy") extra = ratio(row.name);
    else if (row.name == "eye/typical") extra = "target <= 12 us: " + verdict(seconds, 12e-6);
    else if (row.name == "eye/worst_case" || row.name == "eye/rings" || row.name == "eye/diagonal")
      extra = "target <= 70 us: " + verdict(seconds, 70e-6);
    else if (row.name == "eye/all_red") extra = "target <= 45 us: " + verdict(seconds, 45e-6);
    if (seconds < 0.0) continue;  // filtered out
    const double spread = table.Spread(row.name);
    char spreadText[24] = "";
    // The spread exists only with repetitions; otherwise the text stays empty and takes no room.
    if (spread >= 0.0) std::snprintf(spreadText, sizeof spreadText, " +-%4.1f%%", 100.0 * spread);
    const double fastestSeconds = table.Fastest(row.name);
    if (fastestSeconds >= 0.0) {
      const std::string text = Time(fastestSeconds);
      // Time pads its number for the columns, so the leading blanks are cut here, where the figure
      // stands inside a sentence.
      extra += " (fastest repetition " + text.substr(text.find_first_not_of(' ')) + ")";
    }
    std::printf("  %-58s %s%s  %s\n", row.label.c_str(), Time(seconds).c_str(), spreadText, extra.c_str());
  }
  benchmark::Shutdown();
  return 0;
}

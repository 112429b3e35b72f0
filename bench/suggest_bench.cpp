// Suggested marks on a 24-megapixel photo, one thread: what `redeye find`
// costs once the photo is decoded. The photos are portrait-3 and portrait-4
// of the shared photos enlarged to 6000 x 4000 when they are there
// (../shared/photos), else a drawn group of faces of the same size. Built
// with the tool and OpenCV:
//   cmake --preset default -DREDEYE_BUILD_BENCH=ON
//   cmake --build build/default --target redeye_suggest_bench
//   build/default/bench/redeye_suggest_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "redeye/CorrectEye.h"
#include "resized_picture.h"
#include "tools/eyes/Suggest.h"
#include "tools/files/ImageFile.h"

namespace {

using namespace redeye::tool;

constexpr int32_t kWidth = 6000;
constexpr int32_t kHeight = 4000;

struct Photo {
  std::vector<uint8_t> pixels;
  const char* what = "";
};

// Bilinear enlargement of a decoded photo to kWidth x kHeight.
std::vector<uint8_t> Enlarge(const DecodedImage& image) {
  return resized_picture::Bilinear(image.pixels.data(), image.width, image.height, kWidth, kHeight);
}

// A wall with eight faces, each with two red pupils and a red mouth.
std::vector<uint8_t> DrawnGroup() {
  const uint32_t stride = redeye::PackedDibStride(kWidth);
  std::vector<uint8_t> pixels(static_cast<size_t>(stride) * kHeight);
  auto set = [&](int32_t x, int32_t y, int r, int g, int b) {
    uint8_t* pixel = &pixels[static_cast<size_t>(kHeight - 1 - y) * stride + 3 * static_cast<size_t>(x)];
    pixel[0] = static_cast<uint8_t>(b), pixel[1] = static_cast<uint8_t>(g), pixel[2] = static_cast<uint8_t>(r);
  };
  for (int32_t y = 0; y < kHeight; ++y)
    for (int32_t x = 0; x < kWidth; ++x) set(x, y, 96 + (x * 7 + y * 3) % 9, 104, 118);
  auto ellipse = [&](double cx, double cy, double rx, double ry, int r, int g, int b) {
    for (int32_t y = std::max(0, int(cy - ry)); y <= std::min(kHeight - 1, int(cy + ry)); ++y)
      for (int32_t x = std::max(0, int(cx - rx)); x <= std::min(kWidth - 1, int(cx + rx)); ++x)
        if ((x - cx) * (x - cx) / (rx * rx) + (y - cy) * (y - cy) / (ry * ry) < 1.0) set(x, y, r, g, b);
  };
  for (int face = 0; face < 8; ++face) {
    const double s = 500 + 60 * (face % 3), cx = 700 + (face % 4) * 1500, cy = 1100 + (face / 4) * 1800;
    ellipse(cx, cy, 0.5 * s, 0.65 * s, 222, 176, 148);
    for (double side : {-1.0, 1.0}) {
      const double ex = cx + side * 0.21 * s, ey = cy - 0.1 * s;
      ellipse(ex, ey, 0.11 * s, 0.055 * s, 236, 232, 228);
      ellipse(ex, ey, 0.05 * s, 0.05 * s, 70, 92, 112);
      ellipse(ex, ey, 0.027 * s, 0.027 * s, 196, 34, 40);
      ellipse(ex - 0.008 * s, ey - 0.008 * s, 0.007 * s, 0.007 * s, 252, 252, 250);
    }
    ellipse(cx, cy + 0.32 * s, 0.15 * s, 0.045 * s, 184, 52, 64);
  }
  return pixels;
}

// A shared photo enlarged to 24 MP, or the drawn group where the photos are absent.
Photo& SharedOrDrawn(int which) {
  static Photo* photos[2] = {nullptr, nullptr};
  if (photos[which] != nullptr) return *photos[which];
  const char* const names[2] = {"portrait-3", "portrait-4"};
  auto* made = new Photo;
  // ../shared/photos beside the checkout (or beside the folder of worktrees).
  const std::string file = std::string(names[which]) + ".jpg";
  std::filesystem::path shared = std::filesystem::path(REDEYE_SOURCE_DIR).parent_path() / "shared" / "photos" / file;
  if (!std::filesystem::exists(shared))
    shared = std::filesystem::path(REDEYE_SOURCE_DIR).parent_path().parent_path() / "shared" / "photos" / file;
  if (std::filesystem::exists(shared)) {
    made->pixels = Enlarge(ReadImageFile(shared.string()));
    made->what = which == 0 ? "portrait-3 enlarged" : "portrait-4 enlarged";
  } else {
    made->pixels = DrawnGroup();
    made->what = "drawn group of 8 faces";
  }
  photos[which] = made;
  return *made;
}

// Argument 0: portrait-3 (four eyes, two behind glasses, candle and cake);
// 1: portrait-4 (six small eyes, one dim).
void SuggestOn24Megapixels(benchmark::State& state) {
  SetSuggestionThreads(1);
  Photo& photo = SharedOrDrawn(static_cast<int>(state.range(0)));
  const PictureView view{kWidth, kHeight, photo.pixels.data()};
  size_t found = SuggestEyes(view).size();  // the detector files are read once, before timing
  for (auto _ : state) {
    found = SuggestEyes(view).size();
    benchmark::DoNotOptimize(found);
  }
  state.SetLabel(std::string(photo.what) + ", " + std::to_string(found) + " suggested");
}
BENCHMARK(SuggestOn24Megapixels)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

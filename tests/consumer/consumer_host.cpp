// A minimal host built against the installed package: loads the module from
// where the package says it is, corrects two red pupils on a made-up face and
// checks that they lost their red and that nothing else changed.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "redeye/ImageFilter.h"

namespace {

constexpr int32_t kWidth = 80;
constexpr int32_t kHeight = 40;
constexpr int32_t kStride = ((kWidth * 24 + 31) / 32) * 4;

// Skin everywhere, a red disc of radius 5 around each eye.
std::vector<uint8_t> Face() {
  std::vector<uint8_t> image(static_cast<size_t>(kStride) * kHeight, 0);
  for (int32_t y = 0; y < kHeight; ++y) {
    for (int32_t x = 0; x < kWidth; ++x) {
      uint8_t* pixel = &image[static_cast<size_t>(y) * kStride + x * 3];
      pixel[0] = 120, pixel[1] = 150, pixel[2] = 200;  // blue, green, red
      for (int32_t eyeX : {20, 60}) {
        int32_t dx = x - eyeX, dy = y - 20;
        if (dx * dx + dy * dy <= 25) pixel[0] = 30, pixel[1] = 20, pixel[2] = 210;
      }
    }
  }
  return image;
}

int Redness(const std::vector<uint8_t>& image, int32_t x, int32_t y) {
  const uint8_t* pixel = &image[static_cast<size_t>(y) * kStride + x * 3];
  return pixel[2] - (pixel[0] + pixel[1]) / 2;
}

}  // namespace

int main() {
  void* module = dlopen(REDEYE_MODULE_FILE, RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    std::fprintf(stderr, "cannot load %s: %s\n", REDEYE_MODULE_FILE, dlerror());
    return 1;
  }
  auto create = reinterpret_cast<CreateInstanceFunction>(dlsym(module, "CreateInstance"));
  TParamFilter* filter = create ? create() : nullptr;
  if (!filter) {
    std::fprintf(stderr, "%s: no CreateInstance or no filter\n", REDEYE_MODULE_FILE);
    return 1;
  }

  filter->SetParams("REDE NUM2 PT0.25,0.5 PT0.75,0.5;");
  std::vector<uint8_t> source = Face();
  std::vector<uint8_t> destination(source.size());
  int32_t changed = filter->Process(kWidth, kHeight, source.data(), destination.data(), 0);
  std::printf("module %s\nProcess returned %d; parameter text %s\n", REDEYE_MODULE_FILE, changed, filter->GetParams());
  delete filter;
  dlclose(module);

  bool ok = changed == 1;
  for (int32_t eyeX : {20, 60}) {
    std::printf("eye at %d,20: redness %d -> %d\n", eyeX, Redness(source, eyeX, 20), Redness(destination, eyeX, 20));
    ok = ok && Redness(destination, eyeX, 20) < Redness(source, eyeX, 20) / 4;
  }
  // Far from both eyes the picture is copied as it was.
  for (int32_t y : {0, kHeight - 1})
    for (int32_t x : {0, kWidth / 2, kWidth - 1})
      for (int channel = 0; channel < 3; ++channel) {
        size_t at = static_cast<size_t>(y) * kStride + x * 3 + channel;
        ok = ok && destination[at] == source[at];
      }
  std::printf(ok ? "ok: both eyes corrected, the rest untouched\n" : "FAIL\n");
  return ok ? 0 : 1;
}

// A fixed set of generated images and eye marks, the same on every build: the
// hosts under tests/windows run Process on each and write what comes out, and
// the outputs of the Linux module and of redeye.dll must agree byte for byte.
//
// Integer arithmetic only and no library calls, so the freestanding host built
// like the real Windows host can use it too.
#ifndef REDEYE_TESTS_WINDOWS_GENERATEDCASES_H
#define REDEYE_TESTS_WINDOWS_GENERATEDCASES_H

#include <stddef.h>
#include <stdint.h>

namespace generated {

// One painted eye: a pupil disc of the given colour inside an iris ring, with
// a small white catch-light up and left of the centre (pupilRadius >= 4).
struct Eye {
  int32_t centreX;
  int32_t centreY;
  int32_t pupilRadius;
  int32_t irisRadius;
  uint8_t red;
  uint8_t green;
  uint8_t blue;
};

// A bar of flat colour, for red shapes that are far from round.
struct Bar {
  int32_t left;
  int32_t top;
  int32_t right;   // exclusive
  int32_t bottom;  // exclusive
  uint8_t red;
  uint8_t green;
  uint8_t blue;
};

struct Case {
  const char* name;   // what the case is about
  int32_t width;
  int32_t height;
  uint32_t noiseSeed;
  int32_t noiseAmplitude;  // skin noise, 0 to 127
  const Eye* eyes;
  int32_t eyeCount;
  const Bar* bars;
  int32_t barCount;
  const char* params;  // handed to SetParams before Process
};

inline constexpr Eye kPortraitEyes[] = {
    {72, 72, 7, 14, 210, 40, 45},
    {168, 72, 7, 14, 205, 45, 50},
};
inline constexpr Eye kLargeEye[] = {{100, 100, 22, 34, 200, 35, 40}};
inline constexpr Eye kBorderEyes[] = {
    {4, 6, 5, 9, 215, 40, 40},
    {155, 116, 6, 10, 200, 50, 45},
};
inline constexpr Eye kCloseEyes[] = {
    {80, 70, 8, 12, 210, 45, 40},
    {100, 70, 8, 12, 190, 40, 50},
};
inline constexpr Eye kOddWidthEye[] = {{48, 30, 6, 11, 220, 50, 55}};
inline constexpr Eye kSmallImageEye[] = {{11, 8, 4, 6, 210, 40, 40}};
inline constexpr Eye kCentreEye[] = {{60, 45, 6, 12, 205, 40, 45}};
inline constexpr Eye kNoisyEyes[] = {
    {64, 96, 9, 16, 200, 30, 30},
    {192, 96, 9, 16, 230, 80, 70},
};
inline constexpr Eye kPaleEye[] = {{64, 48, 8, 14, 170, 95, 95}};
inline constexpr Eye kWideEyes[] = {
    {75, 50, 6, 12, 210, 40, 45},
    {225, 50, 6, 12, 210, 40, 45},
};
inline constexpr Bar kRedBar[] = {{20, 56, 108, 64, 215, 35, 40}};
inline constexpr Bar kRedCross[] = {
    {30, 46, 98, 52, 210, 40, 40},
    {61, 16, 67, 84, 210, 40, 40},
};

inline constexpr Case kCases[] = {
    {"two round pupils, one mark on each", 240, 160, 1u, 12, kPortraitEyes, 2, nullptr, 0,
     "REDE NUM2 PT0.300,0.450,3.00 PT0.700,0.450,3.00;"},
    {"large pupil filling much of the region", 200, 200, 2u, 10, kLargeEye, 1, nullptr, 0,
     "REDE NUM1 PT0.500,0.500,3.00;"},
    {"marks near opposite corners: regions clipped", 160, 120, 3u, 12, kBorderEyes, 2, nullptr, 0,
     "REDE NUM2 PT0.025,0.050,3.00 PT0.969,0.967,3.00;"},
    {"close eyes and a repeated mark: overlapping regions", 180, 140, 4u, 8, kCloseEyes, 2, nullptr, 0,
     "REDE NUM3 PT0.444,0.500,3.00 PT0.556,0.500,3.00 PT0.444,0.500,3.00;"},
    {"odd width: padded rows", 97, 61, 5u, 14, kOddWidthEye, 1, nullptr, 0,
     "REDE NUM1 PT0.500,0.500,3.00;"},
    {"image smaller than a region", 23, 17, 6u, 6, kSmallImageEye, 1, nullptr, 0,
     "REDE NUM1 PT0.500,0.500,3.00;"},
    {"one mark outside, one inside", 120, 90, 7u, 12, kCentreEye, 1, nullptr, 0,
     "REDE NUM2 PT1.500,0.500,3.00 PT0.500,0.500,3.00;"},
    {"all marks outside: copy only, result 0", 120, 90, 8u, 12, kCentreEye, 1, nullptr, 0,
     "REDE NUM2 PT1.000,0.500,3.00 PT0.500,1.000,3.00;"},
    {"heavy noise around two differently red pupils", 256, 192, 9u, 60, kNoisyEyes, 2, nullptr, 0,
     "REDE NUM2 PT0.250,0.500,3.00 PT0.750,0.500,3.00;"},
    {"pale pupil: weak redness", 128, 96, 10u, 10, kPaleEye, 1, nullptr, 0,
     "REDE NUM1 PT0.500,0.500,3.00;"},
    {"long red bar: no round component", 128, 120, 11u, 10, nullptr, 0, kRedBar, 1,
     "REDE NUM1 PT0.500,0.500,3.00;"},
    {"red cross: no round component", 128, 100, 12u, 10, nullptr, 0, kRedCross, 2,
     "REDE NUM1 PT0.500,0.500,3.00;"},
    {"mark on plain skin", 100, 100, 13u, 20, nullptr, 0, nullptr, 0,
     "REDE NUM1 PT0.400,0.600,3.00;"},
    {"extra values other than 3, written back", 300, 100, 14u, 12, kWideEyes, 2, nullptr, 0,
     "REDE NUM2 PT0.250,0.500,1.50 PT0.750,0.500,-2.25;"},
    {"halfway decimals and a large extra", 240, 160, 15u, 12, kPortraitEyes, 2, nullptr, 0,
     "REDE NUM2 PT0.3125,0.4375,2.125 PT0.6875,0.4375,340282346638528859811704183484516925440;"},
    {"infinite extra in the last item", 240, 160, 16u, 12, kPortraitEyes, 1, nullptr, 0,
     "REDE NUM1 PT0.300,0.450,1e39;"},
    {"infinite and huge x: seeds skipped", 120, 90, 17u, 12, kCentreEye, 1, nullptr, 0,
     "REDE NUM3 PT400000000000000000000000000000000000000000,0.5 PT3000000000.0,0.5 PT0.5,0.5;"},
    {"x and y with many decimals, extra left out", 120, 90, 18u, 12, kCentreEye, 1, nullptr, 0,
     "REDE NUM1 PT0.50000000001,0.4999999999;"},
};

inline constexpr int32_t kCaseCount = static_cast<int32_t>(sizeof(kCases) / sizeof(kCases[0]));

// Bytes in one row of a Packed DIB buffer `width` pixels wide.
constexpr uint32_t Stride(int32_t width) {
  return ((static_cast<uint32_t>(width) * 24u + 31u) >> 3) & ~3u;
}

inline uint32_t BufferSize(const Case& item) {
  return Stride(item.width) * static_cast<uint32_t>(item.height);
}

// A small linear congruential generator: the same numbers everywhere.
struct Noise {
  uint32_t state;
  int32_t Next(int32_t amplitude) {
    state = state * 1664525u + 1013904223u;
    if (amplitude == 0) return 0;
    return static_cast<int32_t>((state >> 16) % static_cast<uint32_t>(2 * amplitude + 1)) - amplitude;
  }
};

inline uint8_t Clamp(int32_t value) {
  return static_cast<uint8_t>(value < 0 ? 0 : (value > 255 ? 255 : value));
}

// Paints the case's picture into `pixels` (BufferSize bytes, bottom-up rows).
inline void Paint(const Case& item, uint8_t* pixels) {
  Noise noise{item.noiseSeed};
  const uint32_t stride = Stride(item.width);
  for (int32_t y = 0; y < item.height; ++y) {
    uint8_t* row = pixels + static_cast<uint32_t>(item.height - 1 - y) * stride;
    for (int32_t x = 0; x < item.width; ++x) {
      // Skin with a gentle left-to-right gradient.
      int32_t red = 200 + (x * 30) / item.width - 15;
      int32_t green = 150 + (y * 20) / item.height - 10;
      int32_t blue = 120;
      for (int32_t e = 0; e < item.eyeCount; ++e) {
        const Eye& eye = item.eyes[e];
        const int32_t dx = x - eye.centreX;
        const int32_t dy = y - eye.centreY;
        const int32_t distance = dx * dx + dy * dy;
        const int32_t highlightX = dx + eye.pupilRadius / 3;
        const int32_t highlightY = dy + eye.pupilRadius / 3;
        if (highlightX >= 0 && highlightX < 2 && highlightY >= 0 && highlightY < 2) {
          red = green = blue = 250;
        } else if (distance <= eye.pupilRadius * eye.pupilRadius) {
          red = eye.red;
          green = eye.green;
          blue = eye.blue;
        } else if (distance <= eye.irisRadius * eye.irisRadius) {
          red = 95;
          green = 65;
          blue = 45;
        }
      }
      for (int32_t b = 0; b < item.barCount; ++b) {
        const Bar& bar = item.bars[b];
        if (x >= bar.left && x < bar.right && y >= bar.top && y < bar.bottom) {
          red = bar.red;
          green = bar.green;
          blue = bar.blue;
        }
      }
      row[3 * x + 0] = Clamp(blue + noise.Next(item.noiseAmplitude));
      row[3 * x + 1] = Clamp(green + noise.Next(item.noiseAmplitude));
      row[3 * x + 2] = Clamp(red + noise.Next(item.noiseAmplitude));
    }
    // Row padding carries a pattern too, so a write past the pixels shows.
    for (uint32_t k = 3u * static_cast<uint32_t>(item.width); k < stride; ++k) row[k] = 0xA5;
  }
}

// What the destination holds before Process, so untouched bytes show.
inline constexpr uint8_t kDestinationFill = 0x5A;

// FNV-1a over a block of bytes, to print short fingerprints of the outputs.
inline uint32_t Fingerprint(const uint8_t* bytes, size_t count, uint32_t hash = 2166136261u) {
  for (size_t i = 0; i < count; ++i) {
    hash ^= bytes[i];
    hash *= 16777619u;
  }
  return hash;
}

}  // namespace generated

#endif

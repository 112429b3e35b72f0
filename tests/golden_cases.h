// Generated eye pictures with marks, for the golden-output test and the
// benchmarks. Everything is made from integer arithmetic and a fixed
// pseudo-random sequence, so every build on every platform makes the same
// bytes; a port can reuse this header to check that its output is identical.
// Standard library only.
#ifndef REDEYE_TESTS_GOLDEN_CASES_H
#define REDEYE_TESTS_GOLDEN_CASES_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace golden {

// FNV-1a, 64 bits: small, fixed and the same everywhere.
inline uint64_t Fnv1a64(const void* data, std::size_t size, uint64_t hash = 14695981039346656037ull) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) {
    hash ^= bytes[i];
    hash *= 1099511628211ull;
  }
  return hash;
}

// splitmix64: a fixed sequence from a seed.
class Random {
public:
  explicit Random(uint64_t seed) : state(seed) {}
  uint64_t Next() {
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  // Uniform in [low, high], both inclusive.
  int Between(int low, int high) {
    return low + static_cast<int>(Next() % static_cast<uint64_t>(high - low + 1));
  }

private:
  uint64_t state;
};

struct Colour {
  int blue;
  int green;
  int red;
};

// A Packed DIB picture: bottom-up rows of blue, green, red, padded to 4 bytes.
struct Picture {
  int32_t width = 0;
  int32_t height = 0;
  uint32_t stride = 0;
  std::vector<uint8_t> pixels;

  Picture() = default;
  Picture(int32_t pictureWidth, int32_t pictureHeight)
      : width(pictureWidth), height(pictureHeight),
        stride(((static_cast<uint32_t>(pictureWidth) * 24u + 31u) >> 3) & ~3u),
        pixels(static_cast<std::size_t>(stride) * static_cast<std::size_t>(pictureHeight), 0) {}

  // Pixel (x, y), y counted from the top.
  uint8_t* At(int x, int y) {
    return pixels.data() + static_cast<std::size_t>(height - 1 - y) * stride + 3u * static_cast<uint32_t>(x);
  }
  bool Inside(int x, int y) const { return x >= 0 && y >= 0 && x < width && y < height; }
  void Set(int x, int y, Colour colour) {
    if (!Inside(x, y)) return;
    uint8_t* pixel = At(x, y);
    pixel[0] = static_cast<uint8_t>(std::clamp(colour.blue, 0, 255));
    pixel[1] = static_cast<uint8_t>(std::clamp(colour.green, 0, 255));
    pixel[2] = static_cast<uint8_t>(std::clamp(colour.red, 0, 255));
  }
};

inline Colour Noisy(Colour colour, Random& random, int amplitude) {
  if (amplitude == 0) return colour;
  return {colour.blue + random.Between(-amplitude, amplitude), colour.green + random.Between(-amplitude, amplitude),
          colour.red + random.Between(-amplitude, amplitude)};
}

// The padding bytes get values too, so a pass that loses them shows.
inline void Fill(Picture& picture, Colour colour, Random& random, int amplitude) {
  for (auto& byte : picture.pixels) byte = static_cast<uint8_t>(random.Next() & 0xff);
  for (int y = 0; y < picture.height; ++y)
    for (int x = 0; x < picture.width; ++x) picture.Set(x, y, Noisy(colour, random, amplitude));
}

// Filled disc: the pixels with dx^2 + dy^2 <= radius^2 + radius.
inline void Disc(Picture& picture, int centreX, int centreY, int radius, Colour colour, Random& random,
                 int amplitude) {
  const int limit = radius * radius + radius;
  for (int y = centreY - radius; y <= centreY + radius; ++y)
    for (int x = centreX - radius; x <= centreX + radius; ++x) {
      const int dx = x - centreX, dy = y - centreY;
      if (dx * dx + dy * dy <= limit) picture.Set(x, y, Noisy(colour, random, amplitude));
    }
}

inline void Box(Picture& picture, int left, int top, int right, int bottom, Colour colour, Random& random,
                int amplitude) {
  for (int y = top; y < bottom; ++y)
    for (int x = left; x < right; ++x) picture.Set(x, y, Noisy(colour, random, amplitude));
}

inline constexpr Colour kSkin{130, 160, 205};       // redness 0.99: just below the fallback's count
inline constexpr Colour kWarmSkin{105, 135, 215};   // redness 1.5: counts as red in the fallback
inline constexpr Colour kIris{90, 130, 150};     // brighter than the pupil, redness 0.9
inline constexpr Colour kSclera{225, 228, 235};
inline constexpr Colour kPupil{45, 50, 200};        // redness 8.8
inline constexpr Colour kPaleRed{95, 95, 190};      // redness 1.9999: below 2.0, above 1.8
inline constexpr Colour kDullRed{80, 85, 140};      // redness 1.45: first red at 1.4
inline constexpr Colour kHighlight{250, 250, 250};

// A flash-lit eye: sclera, iris ring, red pupil and a small catch-light.
// The pupil is flat unless noise is asked for: a pupil pixel brighter than
// its neighbours keeps a Laplacian response, which the labelling treats as a
// foreign label, so noisy pupils are mostly refused.
inline void Eye(Picture& picture, int centreX, int centreY, int pupilRadius, Colour pupil, Random& random,
                bool catchLight = true, int pupilNoise = 0) {
  Disc(picture, centreX, centreY, pupilRadius * 2 + 6, kSclera, random, 6);
  Disc(picture, centreX, centreY, pupilRadius + 5, kIris, random, 6);
  Disc(picture, centreX, centreY, pupilRadius, pupil, random, pupilNoise);
  if (catchLight && pupilRadius >= 6)
    Disc(picture, centreX + pupilRadius / 3, centreY - pupilRadius / 3, 1, kHighlight, random, 0);
}

// A red area whose redness depends on the direction from the centre: every
// threshold gives another wedge-shaped mask reaching the region's frame, so
// every attempt is refused, while the inner 31 pixels all count as red and
// the fallback disc grows to its largest size. The outer part also holds
// rednesses below 1, so no two thresholds see the same mask.
inline void Pinwheel(Picture& picture, int centreX, int centreY, Random& random) {
  for (int y = centreY - 50; y < centreY + 50; ++y)
    for (int x = centreX - 50; x < centreX + 50; ++x) {
      const int dx = x - centreX, dy = y - centreY;
      // A cheap integer angle: the octant and the position inside it, 0..799.
      const int ax = dx < 0 ? -dx : dx, ay = dy < 0 ? -dy : dy;
      const int big = std::max(ax, ay), small = std::min(ax, ay);
      int octant = (dx < 0 ? 4 : 0) + (dy < 0 ? 2 : 0) + (ax < ay ? 1 : 0);
      const int angle = octant * 100 + (big == 0 ? 0 : small * 100 / big);
      const bool inner = dx * dx + dy * dy <= 31 * 31;
      // Redness target in hundredths: 105..450 inside, 10..450 outside.
      const int low = inner ? 105 : 10;
      const int redness = low + (450 - low) * angle / 799;
      const int green = 60 + random.Between(-3, 3);
      const int blue = 60 + random.Between(-3, 3);
      // red = sqrt(redness * (green^2 + blue^2 + 1)), rounded up so the target holds.
      const long long target = static_cast<long long>(redness) * (green * green + blue * blue + 1);
      int red = 0;
      while (red < 255 && static_cast<long long>(red) * red * 100 < target) ++red;
      picture.Set(x, y, {blue, green, red});
    }
}

// The parameter text for eye marks at pixel centres, as the filter reads it.
// Fractions carry three decimals, so on pictures up to 500 pixels wide and
// high the mark's seed is exactly the pixel given.
struct Mark {
  int x;
  int y;
};

inline std::string Fraction(int pixel, int size) {
  // (pixel + 0.5) / size rounded to three decimals, in integers.
  const long long thousandths = (static_cast<long long>(2 * pixel + 1) * 1000 + size) / (2LL * size);
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%03lld", thousandths / 1000, thousandths % 1000);
  return text;
}

inline std::string ParamText(const std::vector<Mark>& marks, int width, int height) {
  std::string text = "REDE NUM" + std::to_string(marks.size());
  for (const Mark& mark : marks)
    text += " PT" + Fraction(mark.x, width) + "," + Fraction(mark.y, height) + ",3.00";
  return text + ";";
}

// What a case is meant to reach, checked by the test from the per-eye reports
// so that a change of the generator cannot quietly lose a path.
enum class Expect {
  Any,
  Accepted,       // every eye inside the image: the search accepts
  Fallback,       // every eye inside the image: the disc fallback
  Mixed,          // at least one of each
};

struct Case {
  std::string name;
  std::string about;
  Picture picture;
  std::vector<Mark> marks;  // the marks as pixels (empty when the text is written by hand)
  std::string params;
  bool inPlace = false;   // source and destination are the same buffer
  Expect expect = Expect::Any;
  int acceptedAttempt = -1;  // when >= 0: the attempt every accepted eye was found at
  int fallbackRadius = 0;    // when > 0: the radius every fallback eye kept
};

inline Case MakeCase(std::string name, std::string about, Picture picture, const std::vector<Mark>& marks,
                     Expect expect = Expect::Any) {
  Case result;
  result.name = std::move(name);
  result.about = std::move(about);
  result.marks = marks;
  result.params = ParamText(marks, picture.width, picture.height);
  result.picture = std::move(picture);
  result.expect = expect;
  return result;
}

inline Picture Skin(int width, int height, uint64_t seed, Colour colour = kSkin) {
  Picture picture(width, height);
  Random random(seed);
  Fill(picture, colour, random, 5);
  return picture;
}

// A red pupil joined to a red band that runs off to the left beyond the
// region's frame: the component is rejected at every threshold, and the
// fallback disc grows until it leaves the pupil.
inline Picture BandedPupil(int width, int height, int centreX, int centreY, int pupilRadius, uint64_t seed) {
  Picture picture = Skin(width, height, seed);
  Random random(seed + 1);
  Disc(picture, centreX, centreY, pupilRadius, kPupil, random, 6);
  Box(picture, 0, centreY - 4, centreX, centreY + 4, kPupil, random, 6);
  return picture;
}

inline std::vector<Case> MakeCases() {
  std::vector<Case> cases;

  {
    Picture picture = Skin(200, 160, 11);
    Random random(12);
    Eye(picture, 100, 80, 10, kPupil, random);
    Case c = MakeCase("single_eye", "one flash-lit eye; accepted at the first threshold", std::move(picture),
                      {{100, 80}}, Expect::Accepted);
    c.acceptedAttempt = 0;
    cases.push_back(std::move(c));
  }
  {
    Picture picture = Skin(240, 180, 21);
    Random random(22);
    Eye(picture, 60, 90, 4, kPupil, random);
    Eye(picture, 180, 90, 15, kPupil, random);
    cases.push_back(MakeCase("small_and_large_pupils", "pupils of radius 4 and 15", std::move(picture),
                             {{60, 90}, {180, 90}}));
  }
  {
    Picture picture = Skin(200, 160, 25);
    Random random(26);
    Eye(picture, 100, 80, 10, kPupil, random, true, 10);
    cases.push_back(MakeCase("noisy_pupil", "a grainy pupil", std::move(picture), {{100, 80}}));
  }
  {
    Picture picture = Skin(200, 160, 31);
    Random random(32);
    Eye(picture, 100, 80, 9, kPaleRed, random, false, 0);
    Case c = MakeCase("pale_pupil", "redness just below 2.0: refused at 2.0 and 2.2, accepted at 1.8",
                      std::move(picture), {{100, 80}}, Expect::Accepted);
    c.acceptedAttempt = 2;
    cases.push_back(std::move(c));
  }
  {
    Picture picture = Skin(200, 160, 41);
    Random random(42);
    Eye(picture, 100, 80, 9, kDullRed, random, false, 0);
    Case c = MakeCase("dull_pupil", "redness 1.45: first seen at threshold 1.4", std::move(picture),
                      {{100, 80}}, Expect::Accepted);
    c.acceptedAttempt = 6;
    cases.push_back(std::move(c));
  }
  for (int radius : {3, 8, 14, 22}) {
    Case c = MakeCase("banded_pupil_" + std::to_string(radius),
                      "pupil joined to a band off the frame: refused, disc grows past radius " +
                          std::to_string(radius),
                      BandedPupil(220, 200, 110, 100, radius, 50 + radius), {{110, 100}}, Expect::Fallback);
    cases.push_back(std::move(c));
  }
  {
    Case c = MakeCase("seed_on_skin", "no red under the mark: fallback stops at radius 1", Skin(160, 120, 61),
                      {{80, 60}}, Expect::Fallback);
    c.fallbackRadius = 1;
    cases.push_back(std::move(c));
  }
  {
    Case c = MakeCase("warm_skin_everywhere", "every pixel counts as red: fallback ends at radius 29",
                      Skin(180, 180, 71, kWarmSkin), {{90, 90}}, Expect::Fallback);
    c.fallbackRadius = 29;
    cases.push_back(std::move(c));
  }
  {
    Picture picture = Skin(200, 200, 81);
    Random random(82);
    Pinwheel(picture, 100, 100, random);
    Case c = MakeCase("pinwheel", "a different wedge at every threshold, all refused; fallback radius 29",
                      std::move(picture), {{100, 100}}, Expect::Fallback);
    c.fallbackRadius = 29;
    cases.push_back(std::move(c));
  }
  {
    Picture picture = Skin(300, 200, 91);
    Random random(92);
    Eye(picture, 3, 4, 8, kPupil, random);
    Eye(picture, 296, 195, 8, kPupil, random);
    Eye(picture, 150, 0, 7, kPupil, random);
    Eye(picture, 0, 100, 6, kPupil, random);
    Eye(picture, 299, 199, 5, kPupil, random);
    cases.push_back(MakeCase("eyes_at_borders", "pupils cut by the picture's edges and corners",
                             std::move(picture), {{3, 4}, {296, 195}, {150, 0}, {0, 100}, {299, 199}, {0, 0}}));
  }
  {
    Picture picture = Skin(220, 160, 101);
    Random random(102);
    Eye(picture, 90, 80, 8, kPupil, random);
    Eye(picture, 125, 85, 8, kPupil, random);
    cases.push_back(MakeCase("overlapping_regions", "two eyes 35 pixels apart: regions overlap",
                             std::move(picture), {{90, 80}, {125, 85}}));
  }
  {
    Picture picture = Skin(220, 160, 111);
    Random random(112);
    Eye(picture, 90, 80, 8, kPupil, random);
    Eye(picture, 125, 85, 8, kPupil, random);
    Case c = MakeCase("overlapping_in_place", "the same as above with source and destination one buffer",
                      std::move(picture), {{90, 80}, {125, 85}, {90, 80}});
    c.inPlace = true;
    cases.push_back(std::move(c));
  }
  {
    Picture picture = Skin(160, 120, 121);
    Random random(122);
    Eye(picture, 80, 60, 9, kPupil, random);
    cases.push_back(MakeCase("same_eye_twice", "one eye marked twice: recoloured twice", std::move(picture),
                             {{80, 60}, {80, 60}}, Expect::Accepted));
  }
  for (auto [width, height] : {std::pair{1, 1}, {5, 5}, {3, 9}, {6, 6}, {7, 40}, {61, 5}}) {
    Picture picture = Skin(width, height, 130 + width * 7 + height);
    Random random(131);
    Disc(picture, width / 2, height / 2, 2, kPupil, random, 4);
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    cases.push_back(MakeCase("tiny_" + size, "a " + size + " picture", std::move(picture),
                             {{width / 2, height / 2}, {0, 0}, {width - 1, height - 1}}));
  }
  for (int width : {201, 202, 203}) {
    Picture picture = Skin(width, 90, 140 + width);
    Random random(141);
    Eye(picture, width / 2, 45, 7, kPupil, random);
    cases.push_back(MakeCase("row_padding_" + std::to_string(width), "rows padded by 1 to 3 bytes",
                             std::move(picture), {{width / 2, 45}}));
  }
  {
    Picture picture = Skin(120, 100, 151);
    Case c = MakeCase("marks_outside", "every mark outside the picture: an exact copy", std::move(picture), {});
    c.params = "REDE NUM3 PT1.000,0.500,3.00 PT0.500,1.500,3.00 PT-1.000,0.500,3.00;";
    cases.push_back(std::move(c));
  }
  {
    // A grid of eyes of many sizes and rednesses, some on warm skin.
    Picture picture = Skin(480, 360, 161);
    Random random(162);
    Box(picture, 240, 0, 480, 180, kWarmSkin, random, 5);
    std::vector<Mark> marks;
    const Colour pupils[] = {kPupil, kPaleRed, kDullRed, {30, 40, 160}, {60, 30, 230}};
    for (int row = 0; row < 4; ++row)
      for (int column = 0; column < 6; ++column) {
        const int x = 40 + column * 80, y = 45 + row * 90;
        const int radius = 3 + random.Between(0, 14);
        Eye(picture, x, y, radius, pupils[random.Between(0, 4)], random, random.Between(0, 1) == 1,
            random.Between(0, 2) * 4);
        marks.push_back({x + random.Between(-2, 2), y + random.Between(-2, 2)});
      }
    cases.push_back(MakeCase("eye_grid", "24 eyes of varied size, redness and noise", std::move(picture), marks));
  }
  {
    // Red blotches on noise: marks land on all kinds of shapes.
    Picture picture(256, 256);
    Random random(171);
    Fill(picture, {100, 100, 100}, random, 60);
    for (int i = 0; i < 40; ++i)
      Disc(picture, random.Between(0, 255), random.Between(0, 255), random.Between(1, 12),
           {random.Between(0, 90), random.Between(0, 90), random.Between(120, 255)}, random, 20);
    std::vector<Mark> marks;
    for (int i = 0; i < 16; ++i) marks.push_back({random.Between(0, 255), random.Between(0, 255)});
    cases.push_back(MakeCase("noisy_blotches", "red blotches on noise, marks anywhere", std::move(picture),
                             marks));
  }
  return cases;
}

} // namespace golden

#endif

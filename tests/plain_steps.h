// The engine's steps written out plainly, pixel by pixel, with no shared
// per-eye data, no skipped work, no boxes and no vectors: the labelling, the
// 3 by 3 filters, the box mean, the outline trace, the ellipse's coverage,
// the recolouring, and from them the whole pupil search and correction pass.
// Tests and the differential fuzz target hold the fast paths against these.
// No test framework here, so that the fuzz targets can use it too.
#ifndef REDEYE_TESTS_PLAIN_STEPS_H
#define REDEYE_TESTS_PLAIN_STEPS_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace plain {

// A plane of bytes, row y at y * width, rows from the top unless said otherwise.
using Plane = std::vector<uint8_t>;

inline std::size_t Index(long x, long y, long width) {
  return static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x);
}

// The component selection's rules transcribed pixel by pixel, with no
// skipping, no carried state and groups rejected one frame pixel at a time,
// on a picture-row-ordered plane; returns the area, -1 for "nothing kept"
// (the plane cleared), 0 with the plane untouched below 6 pixels a side.
inline int32_t Labelling(Plane& plane, long width, long height, long seedX, long seedY) {
  if (width < 6 || height < 6) return 0;
  auto at = [&](long x, long y) -> uint8_t& { return plane[Index(x, y, width)]; };
  int32_t entry[256] = {};
  entry[255] = 255;
  int counter = 1;
  auto spread = [&](uint8_t c, uint8_t& neighbour) {
    if (neighbour == 0 || entry[neighbour] == entry[c]) return;
    if (neighbour != 255) entry[c] = entry[neighbour];
    neighbour = c;
  };
  for (long y = 0; y <= height - 2; ++y)
    for (long x = 0; x <= width - 2; ++x) {
      if (at(x, y) == 0) continue;
      if (at(x, y) == 255) {
        at(x, y) = static_cast<uint8_t>(counter);
        entry[counter] = counter;
        if (++counter > 254) counter = 254;
      }
      const uint8_t c = at(x, y);
      spread(c, at(x + 1, y));
      spread(c, at(x, y + 1));
    }
  auto reject = [&](uint8_t v) {
    const int32_t group = entry[v];
    if (group == 0) return;
    for (int32_t& value : entry)
      if (value == group) value = 0;
  };
  for (long y = 2; y <= height - 4; ++y) {
    reject(at(2, y));
    reject(at(width - 3, y));
  }
  for (long x = 2; x <= width - 4; ++x) {
    reject(at(x, 2));
    reject(at(x, height - 3));
  }
  int32_t chosen = 0;
  for (const auto& [dx, dy] : {std::pair{0, 0}, {0, -1}, {0, 1}, {-1, 0}, {1, 0}}) {
    const long x = seedX + dx, y = seedY + dy;
    if (x <= 0 || x >= width - 1 || y <= 0 || y >= height - 1) continue;
    if (entry[at(x, y)] != 0) {
      chosen = entry[at(x, y)];
      break;
    }
  }
  if (chosen == 0) {
    std::fill(plane.begin(), plane.end(), 0);
    return -1;
  }
  int32_t area = 0;
  for (uint8_t& value : plane) {
    const bool kept = value != 0 && entry[value] == chosen;
    value = kept ? 255 : 0;
    area += kept;
  }
  return area;
}

// The 3 by 3 Laplacian, 8 c minus the eight neighbours, saturated to 0..255,
// with the border rows and columns repeated beyond the edge.
inline Plane Laplacian(const Plane& source, long width, long height) {
  Plane out(source.size());
  for (long y = 0; y < height; ++y)
    for (long x = 0; x < width; ++x) {
      int sum = 0;
      for (long dy = -1; dy <= 1; ++dy)
        for (long dx = -1; dx <= 1; ++dx)
          if (dx != 0 || dy != 0)
            sum += source[Index(std::clamp(x + dx, 0L, width - 1), std::clamp(y + dy, 0L, height - 1), width)];
      out[Index(x, y, width)] = static_cast<uint8_t>(std::clamp(8 * source[Index(x, y, width)] - sum, 0, 255));
    }
  return out;
}

// `iterations` passes of the 3 by 3 maximum (dilation) or minimum (erosion),
// the square clipped to the plane: the same as one pass over the square of
// side 2 iterations + 1, clipped, which is worked as its rows, then columns.
template <bool kLarger>
Plane SquareOf(const Plane& source, long width, long height, long reach) {
  auto pick = [](uint8_t a, uint8_t b) { return kLarger ? std::max(a, b) : std::min(a, b); };
  Plane across(source.size()), out(source.size());
  for (long y = 0; y < height; ++y) {
    const uint8_t* in = source.data() + Index(0, y, width);
    uint8_t* to = across.data() + Index(0, y, width);
    for (long x = 0; x < width; ++x) {
      uint8_t value = in[x];
      for (long nx = std::max(x - reach, 0L); nx <= std::min(x + reach, width - 1); ++nx) value = pick(value, in[nx]);
      to[x] = value;
    }
  }
  for (long y = 0; y < height; ++y) {
    uint8_t* to = out.data() + Index(0, y, width);
    std::memcpy(to, across.data() + Index(0, y, width), static_cast<std::size_t>(width));
    for (long ny = std::max(y - reach, 0L); ny <= std::min(y + reach, height - 1); ++ny) {
      const uint8_t* in = across.data() + Index(0, ny, width);
      for (long x = 0; x < width; ++x) to[x] = pick(to[x], in[x]);
    }
  }
  return out;
}

inline Plane Square(const Plane& source, long width, long height, int iterations, bool larger) {
  return larger ? SquareOf<true>(source, width, height, iterations)
                : SquareOf<false>(source, width, height, iterations);
}

// The mean of the window of radii (radiusX, radiusY) clipped to the plane,
// rounded to nearest with halves up, channel by channel; `across` samples a
// row, `channels` of them a pixel.
inline Plane BoxMean(const Plane& source, long across, long height, int channels, int radiusX, int radiusY) {
  const long width = across / channels;
  Plane out = source;
  for (long y = 0; y < height; ++y)
    for (long x = 0; x < width; ++x)
      for (int c = 0; c < channels; ++c) {
        long sum = 0, count = 0;
        for (long ny = std::max(y - radiusY, 0L); ny <= std::min(y + radiusY, height - 1); ++ny)
          for (long nx = std::max(x - radiusX, 0L); nx <= std::min(x + radiusX, width - 1); ++nx) {
            sum += source[Index(nx * channels + c, ny, across)];
            ++count;
          }
        out[Index(x * channels + c, y, across)] = static_cast<uint8_t>((2 * sum + count) / (2 * count));
      }
  return out;
}

// The outline trace on a plane of storage rows (row r at r * width): the
// leftmost boundary pixel of the last storage row holding one, then the
// eight-direction walk; 0 when no closed outline within 999 steps. Pixels
// beyond the plane read as background.
inline float ContourLength(const Plane& storage, long width, long height) {
  if (height <= 2 || width <= 2) return 0.0f;
  auto at = [&](long x, long r) -> int {
    return x < 0 || x >= width || r < 0 || r >= height ? 0 : storage[Index(x, r, width)];
  };
  auto boundary = [&](long x, long r) {
    return at(x, r) != 0 && (at(x - 1, r) == 0 || at(x + 1, r) == 0 || at(x, r - 1) == 0 || at(x, r + 1) == 0);
  };
  long startX = -1, startR = -1;
  for (long r = 1; r <= height - 2; ++r)
    for (long x = 1; x <= width - 2; ++x)
      if (boundary(x, r)) {
        startX = x;
        startR = r;
        break;
      }
  if (startX < 0) return 0.0f;
  const int dxs[8] = {-1, 0, +1, +1, +1, 0, -1, -1};
  const int dys[8] = {+1, +1, +1, 0, -1, -1, -1, 0};
  long x = startX, r = startR;
  int d = 0, steps = 0;
  float length = 0.0f;
  for (;;) {
    int k = 0;
    while (k < 8 && !boundary(x + dxs[(d + k) % 8], r + dys[(d + k) % 8])) ++k;
    if (k == 8) return 0.0f;
    d = (d + k) % 8;
    length = length + (d % 2 == 0 ? 1.414f : 1.0f);
    x += dxs[d];
    r += dys[d];
    if (x == 0 || x == width - 1 || r == 0 || r == height - 1) return 0.0f;
    d = (d + 6) % 8;
    ++steps;
    if (x == startX && r == startR) return steps < 1000 ? length : 0.0f;
    if (steps == 1000) return 0.0f;
  }
}

// The ellipse's coverage rule, for rectangles small enough for 64 bits: the
// pixel centre lies inside the ellipse inscribed in (left, top, right, bottom).
inline bool EllipseCovers(long long x, long long y, long long left, long long top, long long right, long long bottom) {
  const long long w = right - left, h = bottom - top;
  const long long dx = 2 * x + 1 - left - right, dy = 2 * y + 1 - top - bottom;
  return dx * dx * h * h + dy * dy * w * w <= w * w * h * h;
}

// One pixel (blue, green, red) recoloured under mask value m (1..255): the
// luma and colour differences in the floats and doubles of the recipe, the
// differences scaled by (255 - m) / 255 / 2, back to bytes rounded halves to even.
inline void Recolour(uint8_t* pixel, uint8_t m) {
  const double b = pixel[0], g = pixel[1], r = pixel[2];
  const float y = static_cast<float>((b * double{0.00044705881737172604f} + g * double{0.0023019607178866863f}) +
                                     r * double{0.0011725489748641849f});
  const float cb = static_cast<float>(b * double{0.0019607844296842813f} -
                                      (g * double{0.0012990745017305017f} + r * double{0.0006617098115384579f}));
  const double cr =
      (r * double{0.0019607844296842813f} - g * double{0.0016419136663898826f}) - b * double{0.00031887058867141604f};
  const double w = (255.0 - m) * double{0.003921568859368563f};
  const float cbScaled = static_cast<float>(double{cb} * w * double{0.5f});
  const float crScaled = static_cast<float>(w * cr * double{0.5f});
  auto toByte = [](double value) {
    return static_cast<uint8_t>(std::nearbyint(static_cast<float>(value * double{255.0f})));
  };
  const uint8_t red = toByte(double{crScaled} * double{1.4019999504089355f} + double{y});
  const uint8_t green = toByte((double{y} - double{cbScaled} * double{0.34413599967956543f}) -
                               double{crScaled} * double{0.714136004447937f});
  const uint8_t blue = toByte(double{cbScaled} * double{1.7719999551773071f} + double{y});
  pixel[2] = red;
  pixel[1] = green;
  pixel[0] = blue;
}

// The threshold of attempt k of the search's schedule: 2.0, 2.2, 1.8, 2.4, ...
inline float Threshold(int k) {
  const int m = k == 0 ? 0 : (k % 2 == 1 ? 1 : -1) * ((k - 1) / 2 + 1);
  return static_cast<float>(2.0 + double{0.2f} * m);
}

inline bool Red(const uint8_t* pixel, float threshold) {
  const double ratio =
      static_cast<double>(pixel[2] * pixel[2]) / static_cast<double>(pixel[1] * pixel[1] + pixel[0] * pixel[0] + 1);
  return ratio >= double{threshold};
}

struct Attempt {
  float threshold = 0.0f;
  int32_t area = 0;
  float length = 0.0f;
  double q = 0.0;
};

struct SearchResult {
  bool accepted = false;
  Plane mask;  // picture rows from the top; what the last attempt left when refused
  std::vector<Attempt> attempts;
};

// The pupil search on a region of `colour` (picture rows from the top, 3
// width bytes each); `bottomUp` tells the mask's storage order, which the
// outline trace follows. Every attempt builds its mask from scratch.
inline SearchResult Search(const uint8_t* colour, long width, long height, long seedX, long seedY, bool bottomUp) {
  SearchResult result;
  Plane luma(static_cast<std::size_t>(width * height));
  for (long i = 0; i < width * height; ++i) {
    const uint8_t* p = colour + 3 * i;
    luma[static_cast<std::size_t>(i)] = static_cast<uint8_t>((19595u * p[2] + 38469u * p[1] + 7471u * p[0]) >> 16);
  }
  const Plane edge = Laplacian(luma, width, height);
  Plane mask(luma.size());
  for (int k = 0; k < 20; ++k) {
    const float threshold = Threshold(k);
    for (long i = 0; i < width * height; ++i) {
      const int value = (Red(colour + 3 * i, threshold) ? 255 : 0) - edge[static_cast<std::size_t>(i)];
      mask[static_cast<std::size_t>(i)] = static_cast<uint8_t>(value > 0 ? value : 0);
    }
    mask =
        Square(Square(Square(Square(mask, width, height, 2, true), width, height, 2, false), width, height, 2, false),
               width, height, 2, true);
    const int32_t area = std::max(0, Labelling(mask, width, height, seedX, seedY));
    Plane storage(mask.size());
    for (long r = 0; r < height; ++r)
      std::memcpy(&storage[Index(0, r, width)], &mask[Index(0, bottomUp ? height - 1 - r : r, width)],
                  static_cast<std::size_t>(width));
    const float length = ContourLength(storage, width, height);
    Attempt attempt{threshold, area, length, 0.0};
    bool accepted = false;
    const float radiusFromArea = static_cast<float>(std::sqrt(area * 0.3183099524062959));
    const double radiusFromLength = length * 0.15915497620314795;
    if (radiusFromLength > 0) {
      attempt.q = radiusFromArea / radiusFromLength;
      accepted = attempt.q > double{0.8f} && attempt.q < double{1.2f};
    }
    result.attempts.push_back(attempt);
    if (accepted) {
      result.accepted = true;
      break;
    }
  }
  result.mask = std::move(mask);
  return result;
}

// A point of the pass: fractions of the width and height.
struct Point {
  float x = 0.0f, y = 0.0f;
};

// The correction pass on Packed DIB buffers (bottom-up, rows padded to four
// bytes): the copy (as by memmove), then per point in order the seed, the
// region, the search on the source pixels as they are then, the disc
// fallback, the box mean and the recolouring. `bottomUp` is the storage
// order of the eye's mask. Returns 1 when any seed lay inside.
inline int32_t CorrectionPass(int32_t width, int32_t height, const uint8_t* source, uint8_t* destination,
                              const std::vector<Point>& points, bool bottomUp = true) {
  if (points.empty()) return 0;
  const uint32_t stride = ((static_cast<uint32_t>(width) * 24u + 31u) >> 3) & ~3u;
  auto row = [&](const uint8_t* buffer, long y) { return buffer + static_cast<std::size_t>(height - 1 - y) * stride; };
  std::memmove(destination, source, static_cast<std::size_t>(stride) * static_cast<std::size_t>(height));
  int32_t flag = 0;
  for (const Point& point : points) {
    const double column = std::trunc(double{static_cast<float>(width)} * double{point.x});
    const double line = std::trunc(double{static_cast<float>(height)} * double{point.y});
    if (!(column >= 0 && column < width && line >= 0 && line < height)) continue;
    const long seedX = static_cast<long>(column), seedY = static_cast<long>(line);
    const long left = std::max(0L, seedX - 50), top = std::max(0L, seedY - 50);
    const long right = std::min(long{width}, seedX + 50), bottom = std::min(long{height}, seedY + 50);
    const long w = right - left, h = bottom - top;
    Plane colour(static_cast<std::size_t>(3 * w * h));
    for (long i = 0; i < h; ++i)
      std::memcpy(&colour[Index(0, i, 3 * w)], row(source, top + i) + 3 * left, static_cast<std::size_t>(3 * w));
    const long cx = seedX - left, cy = seedY - top;
    SearchResult search = Search(colour.data(), w, h, cx, cy, bottomUp);
    Plane mask = std::move(search.mask);
    if (!search.accepted) {
      for (long radius = 1; radius <= 29; radius += 2) {
        int32_t red = 0;
        for (long y = 0; y < h; ++y)
          for (long x = 0; x < w; ++x) {
            const bool covered = EllipseCovers(x, y, cx - radius, cy - radius, cx + radius, cy + radius);
            mask[Index(x, y, w)] = covered ? 255 : 0;
            const uint8_t* p = &colour[Index(3 * x, y, 3 * w)];
            red += covered && p[2] * p[2] > p[1] * p[1] + p[0] * p[0] + 1;
          }
        const float expected = static_cast<float>(static_cast<double>(radius * radius) * double{4.1887894f});
        if (static_cast<double>(red) / double{expected} < double{0.7f}) break;
      }
    }
    mask = BoxMean(mask, w, h, 1, 2, 2);
    for (long i = 0; i < h; ++i)
      for (long k = 0; k < w; ++k)
        if (const uint8_t m = mask[Index(k, i, w)]; m != 0)
          Recolour(const_cast<uint8_t*>(row(destination, top + i)) + 3 * (left + k), m);
    flag = 1;
  }
  return flag;
}

}  // namespace plain

#endif
